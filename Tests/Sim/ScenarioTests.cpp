// Scenario files: checking, running, reporting; and the pelorin-sim
// command line around them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "Host/Base/Guid.h"
#include "Host/Formats/FvFormat.h"
#include "Host/Formats/FvWriter.h"
#include "Host/Formats/JsonValues.h"
#include "Host/Scenario/DefaultPlatform.h"
#include "Host/Scenario/Scenario.h"

namespace pelorin::host {
namespace {

namespace fs = std::filesystem;

constexpr const char *kApeiConfigGuid = "5D8A3D77-98C5-4548-B168-E516F936C310";
constexpr const char *kApeiSpace = "AB7F4F3F-6859-4BB3-BD23-17EB2C82FAE6";

Scenario Parse(const std::string &text) {
  return ParseScenario(nlohmann::json::parse(text), fs::temp_directory_path());
}

struct BadCase {
  const char *name;
  const char *json;
  const char *where;     // the place the error must name
  const char *expected;  // part of the message
};

class BadScenario : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadScenario, IsRefusedWithThePlaceOfTheFault) {
  const BadCase &c = GetParam();
  try {
    Parse(c.json);
    FAIL() << "accepted";
  } catch (const ScenarioError &e) {
    EXPECT_EQ(e.Where(), c.where) << e.what();
    EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, BadScenario,
    ::testing::Values(
        BadCase{"UnknownTopKey", R"({"variabels": {}})", "/variabels", "unknown key \"variabels\""},
        BadCase{"UnknownNestedKey", R"({"protocols": {"acpi": false}})", "/protocols/acpi", "unknown key"},
        BadCase{"WrongType", R"({"variables": {"store": {}}})", "/variables/store", "expected an array"},
        BadCase{"BadGuid", R"({"variables": {"store": [{"name": "Setup", "guid": "A04A27F4-DF00", "hex": "00"}]}})",
                "/variables/store/0/guid", "expected a GUID"},
        BadCase{
            "MissingFile",
            R"({"variables": {"store": [{"name": "Setup", "guid": "A04A27F4-DF00-4D42-B552-39511302113D", "file": "no-such-file.bin"}]}})",
            "/variables/store/0/file", "cannot read file"},
        BadCase{
            "TwoDataForms",
            R"({"variables": {"store": [{"name": "Setup", "guid": "A04A27F4-DF00-4D42-B552-39511302113D", "hex": "00", "size": 4}]}})",
            "/variables/store/0", "exactly one of"},
        BadCase{"OddHex", R"({"hobs": {"guid": [{"guid": "77F7A464-7409-4A19-8AAE-3F36A2028B93", "hex": "123"}]}})",
                "/hobs/guid/0/hex", "odd number"},
        BadCase{
            "PatchBeyondData",
            R"({"variables": {"store": [{"name": "Setup", "guid": "A04A27F4-DF00-4D42-B552-39511302113D", "size": 4, "patch": {"4": 1}}]}})",
            "/variables/store/0/patch/4", "beyond the data"},
        BadCase{
            "PcdValueTooWide",
            R"({"pcds": [{"tokenSpace": "AB7F4F3F-6859-4BB3-BD23-17EB2C82FAE6", "token": 1, "type": "UINT8", "value": 256}]})",
            "/pcds/0/value", "out of range"},
        BadCase{"PcdType",
                R"({"pcds": [{"tokenSpace": "AB7F4F3F-6859-4BB3-BD23-17EB2C82FAE6", "token": 1, "type": "INT8"}]})",
                "/pcds/0/type", "expected one of"},
        BadCase{"BadNumber", R"({"hobs": {"bootMode": "0x2G"}})", "/hobs/bootMode", "expected a number"},
        BadCase{
            "SectionType",
            R"({"firmwareVolumes": [{"files": [{"guid": "E778FF4C-980B-4BC5-B278-22590221F735", "sections": [{"type": "RAWW", "hex": "00"}]}]}]})",
            "/firmwareVolumes/0/files/0/sections/0/type", "unknown section type"},
        BadCase{"ImageAndFlashImage", R"({"firmwareVolumes": [{"image": "a.fv", "flashImage": "b.fd"}]})",
                "/firmwareVolumes/0", "either an \"image\" file, a \"flashImage\""},
        BadCase{"FvHobsWithoutFlashImage",
                R"({"firmwareVolumes": [{"files": [], "fvHobs": ["01010101-0101-0101-0101-010101010101"]}]})",
                "/firmwareVolumes/0/fvHobs", "names volumes of a \"flashImage\""},
        BadCase{"UnknownStatus", R"({"faults": [{"service": "BS.AllocatePool", "status": "EFI_NOPE"}]})",
                "/faults/0/status", "unknown status name"},
        BadCase{"UnknownAction", R"({"after": ["ExitBootService"]})", "/after/0", "unknown action"},
        BadCase{"Variant", R"({"variant": "../evil"})", "/variant", "name of a module image"}),
    [](const auto &info) { return info.param.name; });

TEST(ScenarioFile, BadJsonNamesLineAndColumn) {
  const fs::path path = fs::temp_directory_path() / "pelorin-bad-json.json";
  std::ofstream(path) << "{\n  \"variables\": {\n    \"store\": [,]\n}\n";
  try {
    LoadScenarioFile(path);
    FAIL() << "accepted";
  } catch (const ScenarioError &e) {
    EXPECT_EQ(e.Where(), path.string() + ":3:15") << e.what();
  }
  fs::remove(path);
}

TEST(ScenarioFile, ValuesTakeNumbersStringsAndNames) {
  Scenario s = Parse(R"({
    "pcds": [{"tokenSpace": "ab7f4f3f-6859-4bb3-bd23-17eb2c82fae6", "token": "0x000A0102", "type": "BOOLEAN", "value": true},
             {"tokenSpace": "{AB7F4F3F-6859-4BB3-BD23-17EB2C82FAE6}", "token": 656642, "type": "UINT16", "value": "4660"}],
    "faults": [{"service": "RT.GetVariable", "nth": "2", "status": "EFI_NOT_FOUND"},
               {"service": "BS.AllocatePool", "status": "0x8000000000000009"}],
    "image": {"codeType": "EfiRuntimeServicesCode"}
  })");
  ASSERT_EQ(s.pcds.size(), 2u);
  EXPECT_EQ(s.pcds[0].token, 0x000A0102u);
  EXPECT_EQ(s.pcds[0].value, 1u);
  EXPECT_EQ(s.pcds[1].token, 0x000A0502u);
  EXPECT_EQ(s.pcds[1].value, 0x1234u);
  ASSERT_EQ(s.faults.size(), 2u);
  EXPECT_EQ(s.faults[0].nth, 2u);
  EXPECT_EQ(s.faults[0].status, EFI_NOT_FOUND);
  EXPECT_EQ(s.faults[1].status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(s.codeType, 5u);
}

TEST(ScenarioRun, DefaultPlatformPublishesAndInstallsBothTables) {
  Scenario s;
  s.defaultPlatform = true;
  Report r = RunScenario(s, RunOptions{});
  ASSERT_TRUE(r.entryStatusValue.has_value());
  EXPECT_EQ(*r.entryStatusValue, EFI_SUCCESS);
  EXPECT_FALSE(r.unloaded);
  ASSERT_EQ(r.acpiTables.size(), 2u);
  for (const auto &t : r.acpiTables) {
    EXPECT_EQ(t.signature, "SSDT");
    EXPECT_EQ(t.oemTableId, "ApeiSsdt");
  }
  ASSERT_FALSE(r.log.empty());
  EXPECT_EQ(r.log.front().text, "[APEI] INFO: TavrinWheaPelorin() Start\n");
  EXPECT_EQ(r.log.back().text, "[APEI] INFO: TavrinWheaPelorin() End\n");
  bool apeiProtocol = false;
  for (const auto &p : r.protocols) {
    apeiProtocol |= p.name == "APEI platform support" && p.interfaceNull && !p.onImageHandle;
  }
  EXPECT_TRUE(apeiProtocol);
  // Only the published flash-map copy stays in the pool.
  ASSERT_EQ(r.pool.size(), 1u);
  EXPECT_EQ(r.pool[0].memoryType, "EfiRuntimeServicesData");
  EXPECT_EQ(r.pool[0].blocks, 1u);
}

// A flash image: erased space, then a volume whose FV image file holds,
// inside a GUID-defined section read in place, the volume of the default
// platform's tables; the outer volume is named 01..., the inner one is
// the default volume (no FvName).
std::vector<uint8_t> FlashWithNestedTables() {
  std::vector<std::vector<uint8_t>> tables;
  for (auto name : defaults::DefaultSsdtFixtures()) tables.push_back(defaults::AcpiFixture(name));
  const std::vector<uint8_t> inner = defaults::ApeiSsdtVolume(tables);
  FvSectionSpec volumeSection;
  volumeSection.type = fv::kSectionFirmwareVolumeImage;
  volumeSection.data = inner;
  // A definition with no decoder; DataOffset 24; processing not required.
  std::vector<uint8_t> guided(20, 0x77);
  guided[16] = 24;
  guided[17] = guided[18] = guided[19] = 0;
  const std::vector<uint8_t> stream = BuildSections({volumeSection});
  guided.insert(guided.end(), stream.begin(), stream.end());
  FvFileSpec file;
  file.name = *ParseGuid("9E21FD93-9C72-4C15-8C4B-E77F1DB2D792");
  file.type = fv::kFileTypeFirmwareVolumeImage;
  FvSectionSpec guidedSection;
  guidedSection.type = fv::kSectionGuidDefined;
  guidedSection.data = guided;
  file.sections.push_back(guidedSection);
  FvSpec outer;
  outer.fvName = *ParseGuid("01010101-0101-0101-0101-010101010101");
  outer.files.push_back(file);
  std::vector<uint8_t> flash(0x2000, 0xFF);
  const std::vector<uint8_t> volume = BuildFv(outer);
  flash.insert(flash.end(), volume.begin(), volume.end());
  return flash;
}

TEST(ScenarioRun, FlashImageGivesTheNestedVolumesToTheModule) {
  const fs::path dir = fs::temp_directory_path() / ("pelorin-flash-" + std::to_string(getpid()));
  fs::create_directories(dir);
  WriteBinaryFile(dir / "flash.fd", FlashWithNestedTables());
  Scenario s = ParseScenario(
      nlohmann::json::parse(R"({"default": true, "firmwareVolumes": [{"flashImage": "flash.fd"}]})"), dir);
  Report r = RunScenario(s, RunOptions{});
  EXPECT_EQ(r.entryStatusValue.value_or(1), EFI_SUCCESS);
  ASSERT_EQ(r.acpiTables.size(), 2u) << "both ApeiSsdt tables, from the nested volume";
  for (const auto &t : r.acpiTables) EXPECT_EQ(t.oemTableId, "ApeiSsdt");

  // PEI reporting only the outer volume changes nothing: the DXE core
  // extracts the inner one. A name no volume has is refused.
  s = ParseScenario(nlohmann::json::parse(R"({"default": true, "firmwareVolumes": [{"flashImage": "flash.fd",
      "fvHobs": ["01010101-0101-0101-0101-010101010101"]}]})"),
                    dir);
  EXPECT_EQ(RunScenario(s, RunOptions{}).acpiTables.size(), 2u);
  s = ParseScenario(nlohmann::json::parse(R"({"default": true, "firmwareVolumes": [{"flashImage": "flash.fd",
      "fvHobs": ["02020202-0101-0101-0101-010101010101"]}]})"),
                    dir);
  try {
    RunScenario(s, RunOptions{});
    ADD_FAILURE() << "an unknown FV HOB volume was accepted";
  } catch (const ScenarioError &e) {
    EXPECT_EQ(e.Where(), "/firmwareVolumes/0/fvHobs/0") << e.what();
  }
  fs::remove_all(dir);
}

TEST(ScenarioRun, ScenarioKeysOverrideTheDefaultPlatform) {
  Scenario s = Parse(std::string(R"({"default": true, "variables": {"store": [{"name": "ApeiConfig", "guid": ")") +
                     kApeiConfigGuid + R"(", "hex": "00 34 12 05 01"}]}})");
  Report r = RunScenario(s, RunOptions{});
  EXPECT_EQ(r.entryStatusValue.value_or(1), EFI_SUCCESS);
  EXPECT_TRUE(r.acpiTables.empty()) << "APEI disabled in ApeiConfig";
  std::map<std::string, uint64_t> pcds;
  for (const auto &p : r.pcds) {
    if (p.tokenSpace == kApeiSpace) {
      pcds[p.name] = p.value;
    }
  }
  EXPECT_EQ(pcds["PcdZylApeiEnable"], 0u);
  EXPECT_EQ(pcds["PcdZylApeiErrorInjectType"], 0x1234u);
  EXPECT_EQ(pcds["PcdZylApeiDefrag"], 5u);
  EXPECT_EQ(pcds["PcdZylApeiUefiVersion"], 0x203u);
}

TEST(ScenarioRun, EfivarfsFileGivesNameGuidAttributesAndData) {
  const fs::path dir = fs::temp_directory_path() / "pelorin-efivars";
  fs::create_directories(dir);
  const fs::path file = dir / "ApeiConfig-5d8a3d77-98c5-4548-b168-e516f936c310";
  {
    std::ofstream out(file, std::ios::binary);
    const unsigned char bytes[] = {0x07, 0, 0, 0, 0x01, 0x22, 0x11, 0x03, 0x00};
    out.write(reinterpret_cast<const char *>(bytes), sizeof bytes);
  }
  Scenario s = ParseScenario(
      nlohmann::json::parse(
          R"({"variables": {"store": [{"efivarfs": "ApeiConfig-5d8a3d77-98c5-4548-b168-e516f936c310"}]}})"),
      dir);
  ASSERT_EQ(s.variables.size(), 1u);
  EXPECT_EQ(s.variables[0].name, "ApeiConfig");
  EXPECT_TRUE(GuidEqual(*ParseGuid(s.variables[0].guid), *ParseGuid(kApeiConfigGuid)));
  EXPECT_EQ(s.variables[0].attributes, 7u);
  EXPECT_EQ(s.variables[0].data, (std::vector<uint8_t>{0x01, 0x22, 0x11, 0x03, 0x00}));
  fs::remove_all(dir);
}

TEST(ScenarioRun, FaultsAndActionsReachThePlatform) {
  // The first "Setup" read fails: the entry returns that error, the image
  // is unloaded, and nothing of the image stays in the pool but the
  // published flash-map copy.
  Scenario s = Parse(R"({"default": true,
    "faults": [{"service": "RT.GetVariable", "nth": 1, "status": "EFI_DEVICE_ERROR", "guid": "A04A27F4-DF00-4D42-B552-39511302113D"}],
    "after": ["ExitBootServices"]})");
  RunOptions options;
  options.trace = true;
  Report r = RunScenario(s, options);
  EXPECT_EQ(r.entryStatusValue.value_or(0), EFI_DEVICE_ERROR);
  EXPECT_TRUE(r.unloaded);
  EXPECT_EQ(r.log.back().text, "[APEI] INFO: Get Kernel setup fail\n");
  EXPECT_FALSE(r.calls.empty());
  EXPECT_EQ(r.openEvents, 0u) << "the destructors closed their events";
}

// Every scenario in the repository runs, and the expectation it carries
// (entryStatus, when it has one) holds.
TEST(RepositoryScenarios, AllRun) {
  const fs::path root = fs::path(PELORIN_SOURCE_DIR) / "Scenarios";
  unsigned count = 0;
  for (const auto &entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().extension() != ".json" || entry.path().parent_path().filename() == "Differential") {
      continue;
    }
    SCOPED_TRACE(entry.path().string());
    Scenario s = LoadScenarioFile(entry.path());
    Report r = RunScenario(s, RunOptions{});
    EXPECT_TRUE(r.entryStatusValue.has_value());
    for (const auto &e : r.log) {
      EXPECT_NE(e.kind, LogEntry::Kind::Undecodable) << e.text;
    }
    count++;
  }
  EXPECT_GT(count, 0u);
}

int RunSim(const std::string &arguments, std::string *output) {
  const std::string command = std::string(PELORIN_SIM) + " " + arguments + " 2>&1";
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return -1;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    output->append(buffer, n);
  }
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PelorinSim, DefaultRunPrintsLogAndSummary) {
  std::string out;
  ASSERT_EQ(RunSim("run --default", &out), 0) << out;
  EXPECT_NE(out.find("[APEI] INFO: TavrinWheaPelorin() Start"), std::string::npos) << out;
  EXPECT_NE(out.find("Entry status   EFI_SUCCESS"), std::string::npos) << out;
  EXPECT_NE(out.find("PcdZylApeiUefiVersion"), std::string::npos) << out;
}

TEST(PelorinSim, JsonReportHasTheDocumentedKeys) {
  std::string out;
  ASSERT_EQ(RunSim("run --default --json --trace", &out), 0) << out;
  nlohmann::json j = nlohmann::json::parse(out);
  for (const char *key : {"entryStatus", "entryStatusValue", "unloaded", "log", "statusCodes", "pcds", "protocols",
                          "acpiTables", "pool", "events", "calls", "runtimePointers"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
  EXPECT_EQ(j["entryStatus"], "EFI_SUCCESS");
  EXPECT_EQ(j["statusCodes"].size(), j["log"].size());
}

TEST(PelorinSim, RunThatEndsInTheDeadLoopIsStoppedAndReportsItsLog) {
  // No flash map on an empty platform: the flash-map constructor asserts,
  // and the 0x27 build follows the assertion into CpuDeadLoop.
  const fs::path path = fs::temp_directory_path() / "pelorin-empty.json";
  std::ofstream(path) << "{}";
  std::string out;
  ASSERT_EQ(RunSim("run --json --variant Pelorin-Mask27 " + path.string(), &out), 0) << out;
  nlohmann::json j = nlohmann::json::parse(out);
  EXPECT_TRUE(j["deadLoop"].get<bool>());
  EXPECT_TRUE(j["stopped"].get<bool>());
  EXPECT_TRUE(j["entryStatus"].is_null());
  ASSERT_GE(j["log"].size(), 3u);
  EXPECT_EQ(j["log"][0]["description"], "((BOOLEAN)(0==1))");
  EXPECT_EQ(j["log"].back()["text"].get<std::string>().rfind("CpuDeadLoop", 0) == 0 ||
                j["log"][2]["text"].get<std::string>().rfind("CpuDeadLoop", 0) == 0,
            true)
      << out;
  fs::remove(path);
}

TEST(PelorinSim, SilentDeadLoopIsReportedAndStoppedAtOnce) {
  // The flash-map constructor's assertion on a platform without a map ends
  // in CpuDeadLoop, which prints no notice here: the 0x25 build has
  // messages disabled, and preset 1 of "DebugMessageConfig" (DEBUG_INFO
  // alone) drops the notices' level 0x80100000. The run is stopped on the
  // entry into CpuDeadLoop itself, far within the 30 s timeout.
  struct Case {
    const char *label;
    const char *variant;
    const char *scenario;
  };
  const Case cases[] = {
      {"messages disabled", "Pelorin-Mask25", "{}"},
      {"level without the notices' bits", "Pelorin-Mask27",
       R"({"variables": {"store": [{"name": "DebugMessageConfig", "guid": "091AAE73-6D75-479E-8D16-8E38D8C858C6",
                                    "attributes": 7, "size": 44, "patch": {"0": 1}}]}})"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path path = fs::temp_directory_path() / "pelorin-silent-dead-loop.json";
    std::ofstream(path) << c.scenario;
    std::string out;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(RunSim("run --json --variant " + std::string(c.variant) + " " + path.string(), &out), 0) << out;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    fs::remove(path);
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    nlohmann::json j = nlohmann::json::parse(out);
    EXPECT_TRUE(j["deadLoop"].get<bool>()) << out;
    EXPECT_TRUE(j["stopped"].get<bool>());
    EXPECT_TRUE(j["entryStatus"].is_null());
    ASSERT_EQ(j["log"].size(), 1u) << out;
    EXPECT_EQ(j["log"][0]["description"], "((BOOLEAN)(0==1))");
    ASSERT_EQ(j["notes"].size(), 1u);
    EXPECT_EQ(j["notes"][0].get<std::string>().rfind(
                  "the module entered CpuDeadLoop (called from " + std::string(c.variant) + "+0x", 0),
              0u)
        << j["notes"][0];
  }
}

TEST(PelorinSim, BadInputExitsWithTwoAndNamesThePlace) {
  const fs::path path = fs::temp_directory_path() / "pelorin-bad-guid.json";
  std::ofstream(path) << R"({"hobs": {"guid": [{"guid": "nope", "hex": "00"}]}})";
  std::string out;
  EXPECT_EQ(RunSim("run " + path.string(), &out), 2);
  EXPECT_NE(out.find(path.string() + ": /hobs/guid/0/guid: expected a GUID"), std::string::npos) << out;
  fs::remove(path);
  out.clear();
  EXPECT_EQ(RunSim("run /no/such/scenario.json", &out), 2) << out;
}

}  // namespace
}  // namespace pelorin::host
