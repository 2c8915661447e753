// pelorin-sim run --firmware edk2 with the runner's options: the run boot's
// capture for decode, the kept work directory with both boots, --timeout as
// the bound of each boot and --qemu as the QEMU binary. Needs the built
// test platform (label edk2).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "Host/Base/TempDir.h"
#include "Host/Runners/Edk2Runner.h"
#include "Tests/Sim/RunSim.h"

namespace pelorin::host {
namespace {

namespace fs = std::filesystem;

using pelorin::test::KeptWorkDir;
using pelorin::test::RunSim;
using pelorin::test::RunSimWithTemp;

class Edk2OptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!Edk2Available(Edk2Options{}, &why)) GTEST_SKIP() << why;
  }
};

TEST_F(Edk2OptionsTest, CaptureDecodesTheRunBootAndKeepKeepsItsFiles) {
  const TempDir dir("pelorin-edk2-capture");
  const fs::path capture = dir / "capture.txt";
  std::string out;
  ASSERT_EQ(RunSimWithTemp(dir.Path(), "run --firmware edk2 --default --keep --capture " + capture.string(), &out), 0)
      << out;
  EXPECT_NE(out.find("[INFO ] [APEI] INFO: TavrinWheaPelorin() Start"), std::string::npos) << out;

  // The kept work directory is the run's own, under its TMPDIR.
  const fs::path work = KeptWorkDir(out);
  ASSERT_EQ(work.parent_path(), dir.Path()) << out;
  // The default platform's variables go into the VARS copy before the one
  // boot: no setup boot.
  EXPECT_TRUE(fs::exists(work / "run" / "debugcon.txt")) << work;
  EXPECT_TRUE(fs::exists(work / "run" / "drive" / "PLAN.TXT")) << work;
  EXPECT_FALSE(fs::exists(work / "setup")) << work;
  EXPECT_TRUE(fs::exists(work / "OVMF_VARS.fd")) << work;
  std::string listed;
  ASSERT_EQ(RunSim("vars list " + (work / "OVMF_VARS.fd").string(), &listed), 0) << listed;
  EXPECT_NE(listed.find("ApeiConfig"), std::string::npos) << listed;
  EXPECT_NE(listed.find("Setup"), std::string::npos) << listed;

  std::string decoded;
  ASSERT_EQ(RunSim("decode " + capture.string(), &decoded), 0) << decoded;
  EXPECT_NE(decoded.find("[INFO ] [APEI] INFO: TavrinWheaPelorin() Start"), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("[INFO ] [APEI] INFO: TavrinWheaPelorin() End"), std::string::npos) << decoded;
}

TEST_F(Edk2OptionsTest, TimeoutBoundsEachBootAndTheFailedRunLeavesNothing) {
  // One second is too short for the platform to reach the harness.
  const TempDir temp("pelorin-edk2-timeout");
  const auto start = std::chrono::steady_clock::now();
  std::string out;
  EXPECT_EQ(RunSimWithTemp(temp.Path(), "run --firmware edk2 --default --timeout 1", &out), 1) << out;
  EXPECT_NE(out.find("the harness never started in QEMU"), std::string::npos) << out;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_TRUE(fs::is_empty(temp.Path())) << "the failed run left its work directory in " << temp.Path();
}

TEST_F(Edk2OptionsTest, QemuThatIsNoProgramIsBadInput) {
  std::string out;
  EXPECT_EQ(RunSim("run --firmware edk2 --default --qemu /nonexistent/qemu-system-x86_64", &out), 2) << out;
  EXPECT_NE(out.find("--qemu /nonexistent/qemu-system-x86_64: no such file"), std::string::npos) << out;
}

}  // namespace
}  // namespace pelorin::host
