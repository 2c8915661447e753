// The differential matrix in three columns: the emulated platform, OVMF
// with the harness (Debian's OVMF; the harness loads the image and serves
// the APEI PCDs), and the EDK II test platform (OVMF built from source with
// Pelorin in its DXE volume, run by the platform's dispatcher with the
// platform's own PCD database, variable store and status-code handler).
//
// The platform's volume is built in: every column gets that volume (the
// ApeiSsdt file with ApeiSsdt1, OtherSsdt and ApeiSsdt2), in place of the
// scenario file's own.
//
// Differences of the EDK II build itself, named where they are compared:
//   - an assertion's file is __FILE__ of EDK II's build: the absolute path
//     of the source in the workspace (its package link); the path inside
//     the package is compared;
//   - the constructor list's ASSERT_EFI_ERROR is in the AutoGen.c that
//     EDK II generates, compiled against MdePkg's DebugLib.h, whose ASSERT
//     stringizes the expression after EFI_ERROR has expanded:
//     "!(((INTN)(RETURN_STATUS)(Status)) < 0)" at a line of AutoGen.c
//     instead of "!EFI_ERROR (Status)" in our AutoGen.cpp;
//   - a success of the entry point is not logged by the DXE core, so only
//     an error entry status is known (its "start failed" line).
// For each record, what EDK II's own status-code handler printed on COM1
// must be our decoder's text, after the handler's own rules: assertions as
// "\n\rDXE_ASSERT!: FILE (LINE): DESCRIPTION\n\r", every line break of a
// format written as CR LF by EDK II's PrintLib, at most 255 characters.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string_view>

#include "Host/Base/Guid.h"
#include "Host/Formats/FvParser.h"
#include "Host/Runners/Edk2Runner.h"
#include "Host/Runners/QemuRunner.h"
#include "Host/Scenario/Scenario.h"
#include "Tests/Qemu/BootSchedule.h"
#include "Tests/Qemu/DifferentialCompare.h"

namespace pelorin::host {
namespace {

using namespace differential;

const std::filesystem::path kScenarioDir = std::filesystem::path(PELORIN_SOURCE_DIR) / "Scenarios" / "Differential";
constexpr const char *kPelorinFileGuid = "1F4FD693-73FA-4374-9080-82C49A04618C";

// What an EDK II release's build puts into an assertion record. MdePkg's
// ASSERT_EFI_ERROR stringizes after EFI_ERROR has expanded, and EFI_ERROR
// changed between the releases; 2025.02's DebugLib.h passes __FILE_NAME__
// (the bare file name) where 2022.11 passes __FILE__ (the absolute path the
// build compiled).
struct Edk2Release {
  const char *name;
  const char *constructorListDescription;
  bool bareFileNames;
};

const Edk2Release kReleases[] = {
    {"2022.11", "!(((INTN)(RETURN_STATUS)(Status)) < 0)", false},
    {"2025.02", "!(((RETURN_STATUS)(Status)) >= 0x8000000000000000ULL)", true},
};

// The release under test: PELORIN_EDK2_RELEASE (ctest sets it with the
// release's tree in PELORIN_EDK2_DIR); 2022.11 without it.
const Edk2Release &Release() {
  const char *name = std::getenv("PELORIN_EDK2_RELEASE");
  const std::string_view wanted = name != nullptr && *name != '\0' ? name : "2022.11";
  for (const auto &r : kReleases) {
    if (wanted == r.name) {
      return r;
    }
  }
  std::fprintf(stderr, "PELORIN_EDK2_RELEASE=%s: no such EDK II release here\n", name);
  std::exit(2);
}

// The platform of the release's tree (PELORIN_EDK2_DIR, as scripts/edk2.sh
// lays it out); the runner's default, 2022.11's build/edk2, without it.
Edk2Options PlatformOptions() {
  Edk2Options options;
  const char *dir = std::getenv("PELORIN_EDK2_DIR");
  if (dir != nullptr && *dir != '\0') {
    const std::filesystem::path workspace = std::filesystem::path(dir) / "workspace";
    options.firmwareDir = workspace / "Build/OvmfPelorinX64/DEBUG_GCC5/FV";
    options.tablesDir = workspace / "Platform/OvmfPelorin/Acpi";
  }
  return options;
}

struct Edk2Case {
  const char *name;
  const char *scenario;
  // Facts of the scenario on the emulated platform, so that equally wrong
  // platforms cannot agree unnoticed.
  const char *entryStatus;
  bool unloaded;
  size_t apeiSsdtTables;
  uint64_t apeiEnable;  // PcdZylApeiEnable as read back
};

const Edk2Case kCases[] = {
    {"apei-enabled", "apei-enabled.json", "EFI_SUCCESS", false, 2, 1},
    {"apeiconfig-absent", "apeiconfig-absent.json", "EFI_NOT_FOUND", true, 0, 0},
    {"setup-absent", "setup-absent.json", "EFI_NOT_FOUND", true, 0, 0},
    {"uefi-version-select", "uefi-version-select.json", "EFI_SUCCESS", false, 0, 0},
    {"apei-enable-2", "apei-enable-2.json", "EFI_SUCCESS", false, 2, 2},
    // debug-errors-only.json lacks the defrag PCD, which the platform's
    // database has: the same "DebugMessageConfig" with all five.
    {"debug-errors-full-database", "debug-errors-full-database.json", "EFI_SUCCESS", false, 2, 1},
};

// A case in test failures: its name.
void PrintTo(const Edk2Case &c, std::ostream *out) {
  *out << c.name;
}

// The scenario file with the platform's volume.
nlohmann::json PlatformScenario(const std::string &file) {
  nlohmann::json json = LoadJson(kScenarioDir / file);
  const Edk2Options options = PlatformOptions();
  nlohmann::json sections = nlohmann::json::array();
  for (const char *table : {"ApeiSsdt1", "OtherSsdt", "ApeiSsdt2"}) {
    sections.push_back({{"type", "RAW"}, {"file", (options.tablesDir / (std::string(table) + ".aml")).string()}});
  }
  json["firmwareVolumes"] = nlohmann::json::array(
      {{{"files",
         nlohmann::json::array(
             {{{"guid", "E778FF4C-980B-4BC5-B278-22590221F735"}, {"type", "FREEFORM"}, {"sections", sections}}})}}});
  return json;
}

// The platform's whole flash image as the scenario's volumes: the image
// the run boot starts (OVMF_CODE.fd), named the two ways a user can.
//   OVMF's PEI reports one FV HOB: DXEFV, which SEC decompressed from
//     FVMAIN_COMPACT beside PEIFV (OvmfPkg/PlatformPei/Fv.c; the PEI core
//     builds FV HOBs only for volumes it extracts from FV image files
//     itself, and OVMF's PEI extracts none). So the DXE core makes one FV2
//     instance, for DXEFV.
//   Without "fvHobs", every top-level volume in image order (FVMAIN_COMPACT,
//     SECFV), then the nested ones of FVMAIN_COMPACT's FV image file in
//     section order (PEIFV, DXEFV). The ApeiSsdt file is in DXEFV alone,
//     so Pelorin installs the same tables from it.
constexpr const char *kOvmfFvMainCompact = "48DB5E17-707C-472D-91CD-1613E7EF51B0";
constexpr const char *kOvmfSecFv = "763BED0D-DE9F-48F5-81F1-3E90E1B1A015";
constexpr const char *kOvmfPeiFv = "6938079B-B503-4E3D-9D24-B28337A25806";
constexpr const char *kOvmfDxeFv = "7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1";

struct FlashImageForm {
  const char *name;
  std::vector<std::string> fvHobs;
  std::vector<std::string> volumes;  // the FV2 instances, by FvName, in order
};

const FlashImageForm kFlashImageForms[] = {
    {"ovmf-fv-hobs", {kOvmfDxeFv}, {kOvmfDxeFv}},
    {"every-volume", {}, {kOvmfFvMainCompact, kOvmfSecFv, kOvmfPeiFv, kOvmfDxeFv}},
};

nlohmann::json FlashImageScenario(const std::string &file, const FlashImageForm &form) {
  nlohmann::json json = PlatformScenario(file);
  nlohmann::json volume = {{"flashImage", (PlatformOptions().firmwareDir / "OVMF_CODE.fd").string()}};
  if (!form.fvHobs.empty()) {
    volume["fvHobs"] = form.fvHobs;
  }
  json["firmwareVolumes"] = nlohmann::json::array({volume});
  return json;
}

struct CaseResult {
  std::optional<Report> qemu;
  std::optional<Report> edk2;
  Edk2Boots boots;
  // "apei-enabled" only: the platform again, its variables written by the
  // harness in a setup boot instead of offline.
  std::optional<Report> edk2SetupBoot;
  Edk2Boots setupBoots;
  std::string qemuError;  // each written by its own boot only
  std::string edk2Error;
  std::string error;  // both, once every boot has ended
};

// Every boot of the suite runs once, a few at a time, before the first
// test: software emulation is CPU-bound.
class Runs {
 public:
  static Runs &Get() {
    static Runs runs;
    return runs;
  }

  const CaseResult &Result(const std::string &name) {
    std::call_once(once_, [this] { RunAll(); });
    return results_.at(name);
  }

  const std::string &Unavailable() {
    std::call_once(checked_, [this] {
      std::string why;
      if (!Edk2Available(PlatformOptions(), &why) || !QemuAvailable(QemuOptions{}, &why)) {
        unavailable_ = why;
      }
    });
    return unavailable_;
  }

 private:
  void RunAll() {
    for (const auto &c : kCases) {
      results_[c.name];
    }
    const unsigned parallel = BootParallelism(2);
    const auto started = std::chrono::steady_clock::now();
    // Boot 2i is case i in QEMU with the harness, 2i + 1 on the platform;
    // the last run is the first case on the platform with a setup boot.
    const std::size_t runs = std::size(kCases) * 2 + 1;
    RunBoots(runs, parallel, [this, runs](std::size_t i) {
      const bool withSetupBoot = i == runs - 1;
      const Edk2Case &c = kCases[withSetupBoot ? 0 : i / 2];
      const bool edk2 = withSetupBoot || i % 2 == 1;
      CaseResult &r = results_.at(c.name);
      std::ostringstream progress;
      std::string error;
      try {
        const nlohmann::json json = PlatformScenario(c.scenario);
        if (withSetupBoot) {
          Edk2Options options = PlatformOptions();
          options.baseDir = kScenarioDir;
          options.progress = &progress;
          options.label = std::string(c.name) + " (setup boot)";
          options.setupBoot = true;
          r.edk2SetupBoot = RunScenarioOnEdk2(json, options, &r.setupBoots);
        } else if (edk2) {
          Edk2Options options = PlatformOptions();
          options.baseDir = kScenarioDir;
          options.progress = &progress;
          options.label = c.name;
          r.edk2 = RunScenarioOnEdk2(json, options, &r.boots);
        } else {
          QemuOptions options;
          options.baseDir = kScenarioDir;
          options.progress = &progress;
          options.label = c.name;
          r.qemu = RunScenarioInQemu(json, options);
        }
      } catch (const std::exception &e) {
        error = std::string(edk2 ? "edk2: " : "qemu: ") + c.name + ": " + e.what() + "\n";
      }
      (edk2 ? r.edk2Error : r.qemuError) = error;
      return error.empty() ? progress.str() : error;
    });
    for (auto &[name, r] : results_) {
      r.error = r.qemuError + r.edk2Error;
    }
    const auto wall =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    std::cout << "edk2 matrix: " << std::size(kCases) << " scenarios, " << runs + 1 << " boots, wall " << wall
              << " ms (" << parallel << " at a time)\n";
  }

  std::once_flag once_;
  std::once_flag checked_;
  std::map<std::string, CaseResult> results_;
  std::string unavailable_;
};

#define SKIP_WITHOUT_PLATFORM()                                                 \
  do {                                                                          \
    if (!Runs::Get().Unavailable().empty()) {                                   \
      GTEST_SKIP() << "EDK II platform or QEMU: " << Runs::Get().Unavailable(); \
    }                                                                           \
  } while (0)

// What EDK II's status-code handler prints for one record.
std::string PrintedByEdk2(const LogT &e) {
  const std::string rendered =
      e.kind == LogT::Kind::Assert
          ? "\n\rDXE_ASSERT!: " + e.file + " (" + std::to_string(e.line) + "): " + e.description + "\n\r"
          : e.text;
  // PrintLib: "\n", "\n\r" and "\r\n" of a format all become CR LF. The
  // record's arguments (function names, paths, expressions) hold no line
  // break, so the whole text follows the format's rule.
  std::string out;
  for (size_t i = 0; i < rendered.size(); i++) {
    const char c = rendered[i];
    if (c == '\n' || c == '\r') {
      const char other = c == '\n' ? '\r' : '\n';
      if (c == '\r' && (i + 1 >= rendered.size() || rendered[i + 1] != '\n')) {
        out += '\r';
        continue;
      }
      out += "\r\n";
      if (i + 1 < rendered.size() && rendered[i + 1] == other) {
        i++;
      }
      continue;
    }
    out += c;
  }
  // The handler's buffer: MAX_DEBUG_MESSAGE_LENGTH (0x100) with its NUL.
  return out.substr(0, 255);
}

bool IsConstructorListAssertion(const LogT &e) {
  return e.kind == LogT::Kind::Assert &&
         (e.file == "Whea/Pelorin/AutoGen/AutoGen.cpp" || e.file.ends_with("/Whea/Pelorin/Pelorin/DEBUG/AutoGen.c") ||
          (Release().bareFileNames && e.file == "AutoGen.c"));
}

std::string BaseName(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The EDK II platform's log in the emulated platform's terms, with the
// named differences of the EDK II build taken out.
Report ComparableEdk2(const Report &emulated, Report edk2, std::vector<std::string> &differences) {
  const LogT *ours = nullptr;
  for (const auto &e : emulated.log) {
    if (IsConstructorListAssertion(e)) {
      ours = &e;
    }
  }
  for (auto &e : edk2.log) {
    if (e.kind != LogT::Kind::Assert) {
      continue;
    }
    if (IsConstructorListAssertion(e)) {
      // The assertion record holds the file name and the description in a
      // bounded buffer, and EDK II's file name is the workspace's absolute
      // path: under a long checkout path the description is cut short. What
      // is there must be the start of the text EDK II compiles.
      const std::string_view whole = Release().constructorListDescription;
      EXPECT_TRUE(!e.description.empty() && whole.starts_with(e.description))
          << "the constructor list's assertion as EDK II compiles it: " << e.description;
      differences.push_back("constructor list: " + e.file + ":" + std::to_string(e.line) + " " + e.description);
      if (ours != nullptr) {
        e.file = ours->file;
        e.line = ours->line;
        e.description = ours->description;
      }
      continue;
    }
    if (Release().bareFileNames) {
      // The bare name: the emulated record of the same file and line
      // gives the path in the package.
      EXPECT_EQ(e.file.find('/'), std::string::npos) << "not a bare file name: " << e.file;
      for (const auto &o : emulated.log) {
        if (o.kind == LogT::Kind::Assert && o.line == e.line && BaseName(o.file) == e.file) {
          e.file = o.file;
          break;
        }
      }
      continue;
    }
    const size_t package = e.file.find("/PelorinPkg/");
    EXPECT_NE(package, std::string::npos) << "an assertion outside the package: " << e.file;
    if (package != std::string::npos) {
      e.file = e.file.substr(package + 12);
    }
  }
  return edk2;
}

void ExpectPrintedAsDecoded(const std::string &label, const Report &r) {
  ASSERT_EQ(r.printedLog.size(), r.log.size()) << label << ": records captured vs printed on COM1";
  for (size_t i = 0; i < r.log.size(); i++) {
    EXPECT_EQ(r.printedLog[i], PrintedByEdk2(r.log[i])) << label << ": record " << i << " " << Describe(r.log[i]);
  }
}

std::optional<uint64_t> PcdValue(const Report &r, uint32_t token) {
  for (const auto &p : r.pcds) {
    if (p.token == token) {
      return p.value;
    }
  }
  return std::nullopt;
}

void ExpectEdk2Agrees(const std::string &name, const Report &emulated, const Report &edk2Report) {
  KeepReport(name, edk2Report);
  ExpectPrintedAsDecoded(name, edk2Report);
  std::vector<std::string> differences;
  const Report edk2 = ComparableEdk2(emulated, edk2Report, differences);
  std::cout << "  known differences of the EDK II build (" << name << "):\n";
  for (const auto &d : differences) {
    std::cout << "    " << d << "\n";
  }

  ASSERT_TRUE(emulated.entryStatusValue.has_value());
  if ((*emulated.entryStatusValue >> 63) != 0) {
    ASSERT_TRUE(edk2.entryStatusValue.has_value()) << "no \"start failed\" line for an error entry status";
    EXPECT_EQ(StatusName(*edk2.entryStatusValue), StatusName(*emulated.entryStatusValue)) << "entry status";
  } else {
    EXPECT_FALSE(edk2.entryStatusValue.has_value()) << "the DXE core says start failed";
  }
  EXPECT_EQ(edk2.unloaded, emulated.unloaded) << "unloaded";
  EXPECT_EQ(edk2.deadLoop, emulated.deadLoop) << "dead loop";
  EXPECT_EQ(LogLines(edk2), LogLines(emulated)) << "decoded log";
  EXPECT_EQ(StatusCodeShapes(edk2), StatusCodeShapes(emulated)) << "status codes";
  EXPECT_EQ(Pcds(edk2), Pcds(emulated)) << "PCDs";
  EXPECT_EQ(Protocols(edk2), Protocols(emulated)) << "protocols";
  EXPECT_EQ(Tables(edk2), Tables(emulated)) << "ApeiSsdt tables";
  if (::testing::Test::HasFailure()) {
    std::cout << "--- emulated platform:\n"
              << ToText(emulated, false) << "--- EDK II platform:\n"
              << ToText(edk2Report, false);
  }
}

class Edk2MatrixTest : public ::testing::TestWithParam<Edk2Case> {};

TEST_P(Edk2MatrixTest, ThreeColumnsAgree) {
  SKIP_WITHOUT_PLATFORM();
  const auto &c = GetParam();
  const CaseResult &r = Runs::Get().Result(c.name);
  ASSERT_TRUE(r.error.empty()) << r.error;
  ASSERT_TRUE(r.qemu && r.edk2);
  const Report emulated = RunScenario(ParseScenario(PlatformScenario(c.scenario), kScenarioDir), RunOptions{});
  KeepReport(c.name, emulated);

  ASSERT_TRUE(emulated.entryStatusValue.has_value());
  EXPECT_EQ(StatusName(*emulated.entryStatusValue), c.entryStatus);
  EXPECT_EQ(emulated.unloaded, c.unloaded);
  EXPECT_EQ(Tables(emulated).size(), c.apeiSsdtTables);
  for (const Report *report : {&emulated, &*r.qemu, &*r.edk2}) {
    EXPECT_EQ(PcdValue(*report, 0x000A0102), c.apeiEnable) << report->platform << ": PcdZylApeiEnable read back";
  }

  {
    SCOPED_TRACE("OVMF with the harness");
    ExpectSameBehaviour(std::string(c.name) + "/qemu", emulated, *r.qemu, true);
  }
  {
    SCOPED_TRACE("EDK II platform");
    ExpectEdk2Agrees(std::string(c.name) + "/edk2", emulated, *r.edk2);
  }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Edk2MatrixTest, ::testing::ValuesIn(kCases), [](const auto &param) {
  std::string name = param.param.name;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});

struct TimedRun {
  Scenario scenario;
  Report report;
  double parseMs = 0;  // reading the scenario (and its volumes)
  double runMs = 0;
};

TimedRun RunTimed(const nlohmann::json &json) {
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  TimedRun out;
  const auto start = Clock::now();
  out.scenario = ParseScenario(json, kScenarioDir);
  const auto parsed = Clock::now();
  out.report = RunScenario(out.scenario, RunOptions{});
  out.parseMs = ms(parsed - start);
  out.runMs = ms(Clock::now() - parsed);
  return out;
}

std::vector<std::string> VolumeNames(const Scenario &scenario) {
  std::vector<std::string> out;
  for (const auto &v : scenario.volumes) {
    const std::optional<ParsedFv> parsed = ParseFv(v.image);
    out.push_back(parsed && parsed->fvName ? GuidToString(*parsed->fvName) : "(no FvName) " + v.where);
  }
  return out;
}

// The emulated platform on the flash image the EDK II platform boots
// agrees with that boot, from the same run boot as the matrix.
TEST_P(Edk2MatrixTest, WholeFlashImageAgreesWithItsBoot) {
  SKIP_WITHOUT_PLATFORM();
  const auto &c = GetParam();
  const CaseResult &r = Runs::Get().Result(c.name);
  ASSERT_TRUE(r.error.empty()) << r.error;
  ASSERT_TRUE(r.edk2);
  const TimedRun small = RunTimed(PlatformScenario(c.scenario));
  for (const auto &form : kFlashImageForms) {
    SCOPED_TRACE(form.name);
    const std::string name = std::string(c.name) + "/flash-image-" + form.name;
    TimedRun flash;
    try {
      flash = RunTimed(FlashImageScenario(c.scenario, form));
    } catch (const std::exception &e) {
      ADD_FAILURE() << name << ": " << e.what();
      continue;
    }
    EXPECT_EQ(VolumeNames(flash.scenario), form.volumes) << "the volumes the DXE core makes FV2 instances for";
    ASSERT_TRUE(flash.report.entryStatusValue.has_value());
    EXPECT_EQ(StatusName(*flash.report.entryStatusValue), c.entryStatus);
    EXPECT_EQ(Tables(flash.report).size(), c.apeiSsdtTables);
    // The real boot reports the ApeiSsdt tables only; here every table
    // installed is seen: the volume's other SSDTs (OtherTbl beside the
    // ApeiSsdt ones, the RamDisk SSDT) must stay where they are.
    EXPECT_EQ(flash.report.acpiTables.size(), c.apeiSsdtTables) << "tables installed";
    ExpectEdk2Agrees(name, flash.report, *r.edk2);
    std::printf("  %s: small volume %.1f ms read + %.1f ms run; flash image (%zu volumes) %.1f ms read + %.1f ms run\n",
                name.c_str(), small.parseMs, small.runMs, flash.scenario.volumes.size(), flash.parseMs, flash.runMs);
  }
}

// The platform as a whole, from the boots of "apei-enabled". Its
// variables were written into the VARS copy offline: the one boot is the
// platform's first with them, and Pelorin acts on it. Written instead by
// the harness in a setup boot, they give the same run: in the setup boot
// Pelorin ran before "Setup" existed (the dispatcher's "start failed: Not
// Found", its records printed as decoded). The capture driver started
// before the dispatcher loaded Pelorin; OVMF has no flash map, so the
// flash-map constructor asserts once in each boot.
TEST(Edk2PlatformTest, TheFirstBootActsOnVariablesWrittenOffline) {
  SKIP_WITHOUT_PLATFORM();
  const CaseResult &r = Runs::Get().Result("apei-enabled");
  ASSERT_TRUE(r.error.empty()) << r.error;
  ASSERT_TRUE(r.edk2SetupBoot.has_value());

  EXPECT_EQ(r.boots.setupReason, "") << "the platform's store takes the variables offline";
  EXPECT_TRUE(r.boots.setup.capture.empty()) << "no setup boot";
  EXPECT_FALSE(r.edk2->entryStatusValue.has_value()) << "Pelorin's entry did not fail in the first boot";
  EXPECT_FALSE(r.edk2->unloaded);

  EXPECT_EQ(r.setupBoots.setupReason, "a setup boot was asked for");
  const Report setup = ParseEdk2Run(r.setupBoots.setup.capture, r.setupBoots.setup.serial);
  ASSERT_TRUE(setup.entryStatusValue.has_value());
  EXPECT_EQ(StatusName(*setup.entryStatusValue), "EFI_NOT_FOUND");
  EXPECT_TRUE(setup.unloaded);
  EXPECT_TRUE(std::any_of(setup.log.begin(), setup.log.end(),
                          [](const LogT &e) { return e.text == "[APEI] INFO: Get Kernel setup fail\n"; }));
  ExpectPrintedAsDecoded("setup boot", setup);
  const Report &viaSetupBoot = *r.edk2SetupBoot;
  EXPECT_EQ(viaSetupBoot.entryStatusValue, r.edk2->entryStatusValue);
  EXPECT_EQ(viaSetupBoot.unloaded, r.edk2->unloaded);
  EXPECT_EQ(LogLines(viaSetupBoot), LogLines(*r.edk2)) << "decoded log";
  EXPECT_EQ(viaSetupBoot.printedLog, r.edk2->printedLog) << "printed log";
  EXPECT_EQ(Pcds(viaSetupBoot), Pcds(*r.edk2)) << "PCDs";
  EXPECT_EQ(Protocols(viaSetupBoot), Protocols(*r.edk2)) << "protocols";
  EXPECT_EQ(Tables(viaSetupBoot), Tables(*r.edk2)) << "ApeiSsdt tables";

  for (const QemuBoot *boot : {&r.boots.run, &r.setupBoots.run}) {
    const std::string &run = boot->capture;
    const size_t capture = run.find("CAPTURE BEGIN 1 0");
    const size_t pelorin = run.find(std::string("Loading driver ") + kPelorinFileGuid);
    ASSERT_NE(capture, std::string::npos);
    ASSERT_NE(pelorin, std::string::npos);
    EXPECT_LT(capture, pelorin) << "the capture driver must run before Pelorin";
  }
  for (const Report *report : {&setup, &*r.edk2, &*r.edk2SetupBoot}) {
    EXPECT_EQ(std::count_if(report->log.begin(), report->log.end(), IsFlashMapAssertion), 1);
  }
}

// What the release's platform printed on COM1 for the assertions of the
// run boot of "apei-enabled" (and the ASSERT_EFI_ERROR line between them),
// written to PELORIN_EDK2_FACTS for docs/Integrating.md's figures
// (Edk2Figures.py); the file and line of each assertion as recorded.
TEST(Edk2PlatformTest, AssertionTextsOfTheRelease) {
  SKIP_WITHOUT_PLATFORM();
  const CaseResult &r = Runs::Get().Result("apei-enabled");
  ASSERT_TRUE(r.error.empty()) << r.error;
  ASSERT_TRUE(r.edk2);
  ASSERT_EQ(r.edk2->printedLog.size(), r.edk2->log.size());
  nlohmann::json records = nlohmann::json::array();
  size_t asserts = 0;
  for (size_t i = 0; i < r.edk2->log.size(); i++) {
    const LogT &e = r.edk2->log[i];
    const bool isAssert = e.kind == LogT::Kind::Assert;
    if (!isAssert && e.text.find("ASSERT_EFI_ERROR") == std::string::npos) {
      continue;
    }
    nlohmann::json record = {{"printed", r.edk2->printedLog[i]}};
    if (isAssert) {
      asserts++;
      record["file"] = e.file;
      record["line"] = e.line;
      record["description"] = e.description;
      if (IsConstructorListAssertion(e)) {
        // The text as compiled: under a long path the record holds only
        // its start (ComparableEdk2 checks that it is the start).
        record["compiledDescription"] = Release().constructorListDescription;
      }
      EXPECT_EQ(e.file.find('/') == std::string::npos, Release().bareFileNames) << e.file;
    }
    records.push_back(record);
  }
  // The flash-map constructor's assertion, then the constructor list's.
  EXPECT_EQ(asserts, 2u);
  const char *out = std::getenv("PELORIN_EDK2_FACTS");
  if (out != nullptr && *out != '\0') {
    std::filesystem::create_directories(std::filesystem::path(out).parent_path());
    std::ofstream(out) << nlohmann::json{{"release", Release().name}, {"assertions", records}}.dump(2) << "\n";
  }
}

}  // namespace
}  // namespace pelorin::host
