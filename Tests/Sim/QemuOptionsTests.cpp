// pelorin-sim run --firmware qemu with the runner's options: the capture
// for decode, the kept work directory, and --timeout as the bound of the
// boot. Needs QEMU and OVMF (label qemu).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "Host/Base/TempDir.h"
#include "Host/Runners/QemuRunner.h"
#include "Tests/Sim/RunSim.h"

namespace pelorin::host {
namespace {

namespace fs = std::filesystem;

using pelorin::test::KeptWorkDir;
using pelorin::test::RunSim;
using pelorin::test::RunSimWithTemp;

class QemuOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!QemuAvailable(QemuOptions{}, &why)) GTEST_SKIP() << why;
  }
};

TEST_F(QemuOptionsTest, CaptureDecodesToTheSameLogAndKeepKeepsTheWorkDirectory) {
  const TempDir dir("pelorin-capture");
  const fs::path capture = dir / "capture.txt";
  const std::string scenario = std::string(PELORIN_SOURCE_DIR) + "/Scenarios/Differential/apei-enabled.json";
  std::string out;
  ASSERT_EQ(
      RunSimWithTemp(dir.Path(), "run --firmware qemu --keep --capture " + capture.string() + " " + scenario, &out), 0)
      << out;
  EXPECT_NE(out.find("[INFO ] [APEI] INFO: TavrinWheaPelorin() Start"), std::string::npos) << out;

  // The kept work directory is the run's own, under its TMPDIR.
  const fs::path work = KeptWorkDir(out);
  ASSERT_EQ(work.parent_path(), dir.Path()) << out;
  EXPECT_TRUE(fs::exists(work / "debugcon.txt")) << work;
  EXPECT_TRUE(fs::exists(work / "drive" / "PLAN.TXT")) << work;

  std::string decoded;
  ASSERT_EQ(RunSim("decode " + capture.string(), &decoded), 0) << decoded;
  EXPECT_NE(decoded.find("[INFO ] [APEI] INFO: TavrinWheaPelorin() Start"), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("[INFO ] [APEI] INFO: TavrinWheaPelorin() End"), std::string::npos) << decoded;
}

TEST_F(QemuOptionsTest, TimeoutBoundsTheBootAndTheFailedRunLeavesNothing) {
  // One second is too short for OVMF to reach the harness.
  const TempDir temp("pelorin-qemu-timeout");
  const auto start = std::chrono::steady_clock::now();
  std::string out;
  EXPECT_EQ(RunSimWithTemp(temp.Path(), "run --firmware qemu --default --timeout 1", &out), 1) << out;
  EXPECT_NE(out.find("the harness never started in QEMU"), std::string::npos) << out;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_TRUE(fs::is_empty(temp.Path())) << "the failed run left its work directory in " << temp.Path();
}

// An image the firmware cannot load fails the run, with or without
// "expect" (one boot of about 5 s each).
TEST_F(QemuOptionsTest, ImageTheFirmwareCannotLoadFailsTheRun) {
  const fs::path dir = fs::temp_directory_path() / ("pelorin-junk-" + std::to_string(getpid()));
  fs::create_directories(dir);
  {
    std::ofstream junk(dir / "junk.bin", std::ios::binary);
    for (int i = 0; i < 4096; ++i) junk.put(static_cast<char>(i * 151 + 7));
  }
  std::ofstream(dir / "expects.json") << R"({"default": true, "expect": {"logExcludes": ["Start"]}})";
  for (const std::string &scenario : {std::string("--default"), (dir / "expects.json").string()}) {
    SCOPED_TRACE(scenario);
    std::string out;
    EXPECT_EQ(RunSim("run --firmware qemu --image " + (dir / "junk.bin").string() + " " + scenario, &out), 1) << out;
    EXPECT_NE(out.find("/: the run failed: the firmware could not load the image Pelorin.efi (EFI_UNSUPPORTED)"),
              std::string::npos)
        << out;
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pelorin::host
