// The same scenarios on the emulated platform and in real firmware (OVMF
// under QEMU), compared part by part: entry status, unloading, decoded log
// texts, PCDs, the driver's protocols and the ApeiSsdt tables.
//
// Every boot of the suite runs once, all boots in parallel, before the
// first test; each test then compares its pair of reports.
//
// Where the two differ for a reason of the platform, the comparison says so
// and checks the firmware's side of the difference:
//   - OVMF has no flash-map HOB, and its boot mode is not recovery, so the
//     flash-map library's constructor reports "((BOOLEAN)(0==1))" and the
//     constructor list asserts on its EFI_NOT_FOUND. When the emulated
//     scenario has a map, those records appear in firmware only.
//   - Raw status-code data holds pointers into each platform's memory and
//     header bytes the debug library leaves unwritten, so only the records'
//     type, value, instance, caller and data type are compared, and the
//     decoded texts.
//   - The emulated platform keeps every protocol the driver installed; the
//     harness looks for the three the driver publishes. Handle numbers are
//     each platform's own; "on the image handle" and "NULL interface" are
//     compared.
//   - Pool and event accounting exist only on the emulated platform.
//   - With the DXE dispatcher loading the driver, its entry status is not
//     observable in firmware.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Host/Runners/QemuRunner.h"
#include "Host/Base/Guid.h"
#include "Host/Base/Names.h"
#include "Host/Scenario/Report.h"
#include "Host/Scenario/Scenario.h"
#include "Tests/Qemu/BootSchedule.h"
#include "Tests/Qemu/DifferentialCompare.h"

namespace pelorin::host {
namespace {

using ::testing::HasSubstr;
using namespace differential;

const std::filesystem::path kScenarioDir = std::filesystem::path(PELORIN_SOURCE_DIR) / "Scenarios" / "Differential";
const std::filesystem::path kQemuDir = std::filesystem::path(PELORIN_BINARY_DIR) / "Qemu";

// ---------------------------------------------------------------------------
// The boots of the suite.
// ---------------------------------------------------------------------------

struct BootRequest {
  std::string key;       // name of the boot
  std::string scenario;  // file in Scenarios/Differential, or a JSON text for the probes
  QemuLoad load = QemuLoad::StartImage;
  std::string image;  // a probe image in build/Qemu instead of the variant's
};

struct BootResult {
  std::optional<Report> report;
  QemuBoot boot;
  std::string error;
};

const std::vector<BootRequest> &Requests() {
  static const std::vector<BootRequest> requests = {
      {"apei-enabled", "apei-enabled.json", QemuLoad::StartImage, ""},
      {"apei-enabled/dispatcher", "apei-enabled.json", QemuLoad::Dispatcher, ""},
      {"apei-enable-2", "apei-enable-2.json", QemuLoad::StartImage, ""},
      {"apeiconfig-absent", "apeiconfig-absent.json", QemuLoad::StartImage, ""},
      {"setup-absent", "setup-absent.json", QemuLoad::StartImage, ""},
      {"uefi-version-select", "uefi-version-select.json", QemuLoad::StartImage, ""},
      {"debug-errors-only", "debug-errors-only.json", QemuLoad::StartImage, ""},
      {"third-of-four-volumes", "third-of-four-volumes.json", QemuLoad::StartImage, ""},
      {"mask27-dead-loop", "mask27-dead-loop.json", QemuLoad::StartImage, ""},
      {"probe", "{}", QemuLoad::StartImage, "Probe.efi"},
      {"probe/dispatcher", "{}", QemuLoad::Dispatcher, "Probe.efi"},
      {"probe-fail", "{}", QemuLoad::StartImage, "Probe-Fail.efi"},
  };
  return requests;
}

QemuOptions OptionsFor(const BootRequest &r) {
  QemuOptions options;
  options.baseDir = kScenarioDir;
  options.load = r.load;
  options.label = r.key;
  if (!r.image.empty()) {
    options.image = kQemuDir / r.image;
  }
  return options;
}

class Boots {
 public:
  static Boots &Get() {
    static Boots boots;
    return boots;
  }

  const BootResult &Result(const std::string &key) {
    std::call_once(once_, [this] { RunAll(); });
    return results_.at(key);
  }

  const std::string &Unavailable() {
    std::call_once(checked_, [this] {
      std::string why;
      if (!QemuAvailable(QemuOptions{}, &why)) {
        unavailable_ = why;
      }
    });
    return unavailable_;
  }

 private:
  void RunAll() {
    const std::vector<BootRequest> &requests = Requests();
    std::vector<BootResult> results(requests.size());
    const unsigned parallel = BootParallelism(4);
    const auto started = std::chrono::steady_clock::now();
    RunBoots(requests.size(), parallel, [&](std::size_t i) {
      const BootRequest &request = requests[i];
      BootResult &result = results[i];
      std::ostringstream progress;
      QemuOptions options = OptionsFor(request);
      options.progress = &progress;
      try {
        const nlohmann::json json = request.scenario.front() == '{' ? nlohmann::json::parse(request.scenario)
                                                                    : LoadJson(kScenarioDir / request.scenario);
        result.report = RunScenarioInQemu(json, options, &result.boot);
      } catch (const std::exception &e) {
        result.error = e.what();
      }
      return result.error.empty() ? progress.str() : "qemu: " + request.key + ": " + result.error + "\n";
    });
    std::vector<long long> times;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (results[i].error.empty()) {
        times.push_back(results[i].boot.elapsed.count());
      }
      results_.emplace(requests[i].key, std::move(results[i]));
    }
    std::sort(times.begin(), times.end());
    const auto wall =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (!times.empty()) {
      std::cout << "qemu: " << times.size() << " boots, median boot-to-result " << times[times.size() / 2]
                << " ms, longest " << times.back() << " ms, wall " << wall << " ms (" << parallel << " at a time)\n";
    }
  }

  std::once_flag once_;
  std::once_flag checked_;
  std::map<std::string, BootResult> results_;
  std::string unavailable_;
};

#define SKIP_WITHOUT_QEMU()                                        \
  do {                                                             \
    if (!Boots::Get().Unavailable().empty()) {                     \
      GTEST_SKIP() << "QEMU/OVMF: " << Boots::Get().Unavailable(); \
    }                                                              \
  } while (0)

const Report &QemuReport(const std::string &key) {
  const BootResult &r = Boots::Get().Result(key);
  if (!r.report) {
    throw std::runtime_error("boot " + key + " failed: " + r.error);
  }
  return *r.report;
}

Report EmulatedReport(const std::string &file) {
  const Scenario s = ParseScenario(LoadJson(kScenarioDir / file), kScenarioDir);
  return RunScenario(s, RunOptions{});
}

// ---------------------------------------------------------------------------
// The matrix.
// ---------------------------------------------------------------------------

struct DifferentialCase {
  const char *boot;      // key of the boot
  const char *scenario;  // scenario file
  bool entryObservable;
  // Facts of the scenario itself, so that two equally wrong platforms
  // cannot agree unnoticed.
  const char *entryStatus;
  bool unloaded;
  size_t apeiSsdtTables;
  bool apeiProtocol;
};

const DifferentialCase kMatrix[] = {
    {"apei-enabled", "apei-enabled.json", true, "EFI_SUCCESS", false, 2, true},
    {"apei-enabled/dispatcher", "apei-enabled.json", false, "EFI_SUCCESS", false, 2, true},
    {"apei-enable-2", "apei-enable-2.json", true, "EFI_SUCCESS", false, 2, true},
    {"apeiconfig-absent", "apeiconfig-absent.json", true, "EFI_NOT_FOUND", true, 0, false},
    {"setup-absent", "setup-absent.json", true, "EFI_NOT_FOUND", true, 0, false},
    {"uefi-version-select", "uefi-version-select.json", true, "EFI_SUCCESS", false, 0, false},
    {"debug-errors-only", "debug-errors-only.json", true, "EFI_SUCCESS", false, 2, true},
    {"third-of-four-volumes", "third-of-four-volumes.json", true, "EFI_SUCCESS", false, 1, true},
};

class QemuDifferentialTest : public ::testing::TestWithParam<DifferentialCase> {};

TEST_P(QemuDifferentialTest, FirmwareAndEmulatedPlatformAgree) {
  SKIP_WITHOUT_QEMU();
  const auto &c = GetParam();
  const Report &firmware = QemuReport(c.boot);
  const Report emulated = EmulatedReport(c.scenario);

  // The scenario's own facts, on the emulated platform.
  ASSERT_TRUE(emulated.entryStatusValue.has_value());
  EXPECT_EQ(StatusName(*emulated.entryStatusValue), c.entryStatus);
  EXPECT_EQ(emulated.unloaded, c.unloaded);
  EXPECT_EQ(Tables(emulated).size(), c.apeiSsdtTables);
  const auto protocols = Protocols(emulated);
  EXPECT_EQ(std::count(protocols.begin(), protocols.end(), std::string(kReportedProtocols[0]) + " NULL own"),
            c.apeiProtocol ? 1 : 0);

  // In firmware the flash-map library finds no map: its assertion is
  // always there.
  EXPECT_TRUE(std::any_of(firmware.log.begin(), firmware.log.end(), IsFlashMapAssertion))
      << "OVMF has no flash map, so the flash-map constructor must assert";

  ExpectSameBehaviour(c.boot, emulated, firmware, c.entryObservable);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, QemuDifferentialTest, ::testing::ValuesIn(kMatrix), [](const auto &param) {
  std::string name = param.param.boot;
  std::replace_if(
      name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
  return name;
});

// The 0x27 variant: the first failed assertion (in OVMF, the flash-map
// constructor's) is reported, the notice is printed, and CpuDeadLoop names
// the real image it found by its DOS header: Pelorin.efi, at the base the
// firmware loaded it, with the caller's offset inside the image. The
// harness ends the spinning machine after its bound.
TEST(QemuDeadLoopTest, NoticeNamesTheImageWithBaseAndOffset) {
  SKIP_WITHOUT_QEMU();
  const Report &r = QemuReport("mask27-dead-loop");
  KeepReport("mask27-dead-loop", r);
  EXPECT_TRUE(r.deadLoop);
  EXPECT_FALSE(r.entryStatusValue.has_value()) << "the entry point never returned";

  uint64_t base = 0, size = 0;
  for (const auto &n : r.notes) {
    unsigned long long b = 0, s = 0;
    if (std::sscanf(n.c_str(), "qemu: driver image at 0x%llX, 0x%llX bytes", &b, &s) == 2) {
      base = b;
      size = s;
    }
  }
  ASSERT_NE(base, 0u) << "the harness reported no image";

  const auto lines = LogLines(r);
  ASSERT_FALSE(r.log.empty());
  auto assertion = std::find_if(r.log.begin(), r.log.end(), [](const LogT &e) { return e.kind == LogT::Kind::Assert; });
  ASSERT_NE(assertion, r.log.end());
  EXPECT_TRUE(IsFlashMapAssertion(*assertion)) << Describe(*assertion);

  std::optional<uint64_t> caller;
  std::optional<std::pair<uint64_t, uint64_t>> module;
  bool notice = false;
  const std::regex callerLine(R"(CpuDeadLoop, Caller address: 0x([0-9A-F]+)\n)");
  const std::regex moduleLine(R"(Module\[Pelorin\.efi\], 0x([0-9A-F]+):0x([0-9A-F]+)\n)");
  for (auto it = assertion; it != r.log.end(); ++it) {
    std::smatch m;
    if (it->kind != LogT::Kind::Debug) {
      continue;
    }
    notice = notice || it->text == "\n Line:(371)--Funname:[DebugAssert] PcdGet8(PcdDebugPropertyMask) == 27!!!!";
    if (std::regex_match(it->text, m, callerLine)) {
      caller = std::stoull(m[1].str(), nullptr, 16);
    }
    if (std::regex_match(it->text, m, moduleLine)) {
      module = std::make_pair(std::stoull(m[1].str(), nullptr, 16), std::stoull(m[2].str(), nullptr, 16));
    }
  }
  EXPECT_TRUE(notice) << testing::PrintToString(lines);
  ASSERT_TRUE(caller.has_value()) << testing::PrintToString(lines);
  ASSERT_TRUE(module.has_value()) << "no \"Module[Pelorin.efi], base:offset\" notice in "
                                  << testing::PrintToString(lines);
  // "%x" carries the low 32 bits; OVMF loads drivers below 4 GiB.
  EXPECT_EQ(module->first, base & 0xFFFFFFFF) << "the base is the loaded image's";
  EXPECT_LT(module->second, size) << "the offset lies inside the image";
  EXPECT_EQ((module->first + module->second) & 0xFFFFFFFF, *caller) << "base + offset is the caller's address";
}

// The harness pipeline on its own, with a probe driver instead of Pelorin:
// a debug record with a string argument captured from firmware memory, an
// assertion record, the entry status, unloading, a NULL-interface protocol
// on a handle of its own; through StartImage and through the dispatcher.
TEST(QemuHarnessTest, ProbeDriverIsObservedCompletely) {
  SKIP_WITHOUT_QEMU();
  struct Case {
    const char *boot;
    bool entryKnown;
    const char *entryStatus;
    bool unloaded;
  } cases[] = {
      {"probe", true, "EFI_SUCCESS", false},
      {"probe/dispatcher", false, "", false},
      {"probe-fail", true, "EFI_NOT_FOUND", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.boot);
    const Report &r = QemuReport(c.boot);
    EXPECT_EQ(r.platform, "qemu");
    ASSERT_EQ(r.entryStatusValue.has_value(), c.entryKnown);
    if (c.entryKnown) {
      EXPECT_EQ(StatusName(*r.entryStatusValue), c.entryStatus);
    }
    EXPECT_EQ(r.unloaded, c.unloaded);
    EXPECT_FALSE(r.deadLoop);
    EXPECT_THAT(LogLines(r),
                ::testing::ElementsAre("debug 00000040 \"Probe probe started\\n\"", "assert Probe.c:42 \"FALSE\""));
    EXPECT_THAT(Protocols(r), ::testing::ElementsAre(std::string(kReportedProtocols[0]) + " NULL own"));
  }
}

}  // namespace
}  // namespace pelorin::host
