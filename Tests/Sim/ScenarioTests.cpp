// Scenario files: checking, running, reporting; and the pelorin-sim
// command line around them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "Host/Base/Guid.h"
#include "Host/Base/TempDir.h"
#include "Host/Formats/FlashMapWriter.h"
#include "Host/Formats/FvFormat.h"
#include "Host/Formats/FvWriter.h"
#include "Host/Formats/JsonValues.h"
#include "Host/Platform/Fv2Protocol.h"
#include "Host/Platform/Platform.h"
#include "Host/Runners/QemuRunner.h"
#include "Host/Scenario/DefaultPlatform.h"
#include "Host/Scenario/Scenario.h"
#include "Tests/Sim/RunSim.h"

namespace pelorin::host {
namespace {

namespace fs = std::filesystem;

// Tests scenarios from two sides. In process, JSON text or a file becomes a Scenario through
// ParseScenario or LoadScenarioFile, and RunScenario turns that into a Report; from outside,
// RunSim starts pelorin-sim and the tests read its exit status and output. Refused input arrives
// as a ScenarioError whose Where() gives a JSON pointer, or the file's path with a pointer or a
// line and column. Input files are written under the temporary directory before they are loaded.
// Scenarios expected to end in CpuDeadLoop run in the child process, because in process they would
// never return.
constexpr const char *kApeiConfigGuid = "5D8A3D77-98C5-4548-B168-E516F936C310";
constexpr const char *kApeiSpace = "AB7F4F3F-6859-4BB3-BD23-17EB2C82FAE6";

// Scenarios given as text resolve file names in an empty directory of this
// process's own.
Scenario Parse(const std::string &text) {
  static const TempDir base("pelorin-scenario-base");
  return ParseScenario(nlohmann::json::parse(text), base.Path());
}

// The strings are held as plain pointers, which works because the table below fills them with
// literals. `name` becomes part of the test's name, so it must be unique within the table and made
// of characters GoogleTest accepts there.
struct BadCase {
  const char *name;
  const char *json;
  const char *where;     // the place the error must name
  const char *expected;  // part of the message
};

class BadScenario : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadScenario, IsRefusedWithThePlaceOfTheFault) {
  const BadCase &c = GetParam();
  // FAIL() records the failure and returns from the test body, so reaching it means that no
  // exception came. The place is compared as a whole while the message needs only to contain the
  // fragment; a message can therefore gain detail without touching the table, but a pointer cannot
  // change.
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
        // An expected PCD value its type cannot hold.
        BadCase{"ExpectedPcdPastUint8",
                R"({"default": true, "expect": {"pcds": [{"name": "PcdZylApeiDefrag", "value": 300}]}})",
                "/expect/pcds/0/value", "out of range for a UINT8 PCD: expected 0 to 255 (0xFF), found 300"},
        BadCase{"ExpectedPcdPastBoolean",
                R"({"default": true, "expect": {"pcds": [{"name": "PcdZylApeiEnable", "value": 256}]}})",
                "/expect/pcds/0/value", "out of range for a BOOLEAN PCD: expected 0 to 255 (0xFF), found 256"},
        BadCase{"ExpectedPcdPastItsDefinedType",
                R"({"pcds": [{"tokenSpace": "E778FF4C-980B-4BC5-B278-22590221F735", "token": 1, "type": "UINT16"}],
                    "expect": {"pcds": [{"tokenSpace": "E778FF4C-980B-4BC5-B278-22590221F735", "token": 1, "value": 65536}]}})",
                "/expect/pcds/0/value", "out of range for a UINT16 PCD: expected 0 to 65535 (0xFFFF), found 65536"},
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
        BadCase{
            "AbsentPcdWithAValue",
            R"({"pcds": [{"tokenSpace": "AB7F4F3F-6859-4BB3-BD23-17EB2C82FAE6", "token": 1, "absent": true, "value": 0}]})",
            "/pcds/0/value", "an absent PCD has no type or value"},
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
        BadCase{"Variant", R"({"variant": "../evil"})", "/variant", "name of a module image"},
        // Numbers.
        BadCase{"Fraction", R"({"hobs": {"bootMode": 1.5}})", "/hobs/bootMode", "expected a whole number, found 1.5"},
        BadCase{"PastSixtyFourBits", R"({"hobs": {"bootMode": 99999999999999999999}})", "/hobs/bootMode",
                "out of range: 1e+20 is not in 0 to 4294967295 (0xFFFFFFFF)"},
        BadCase{"PastSixtyFourBitsAsText",
                R"({"faults": [{"service": "BS.AllocatePool", "status": "99999999999999999999"}]})", "/faults/0/status",
                "out of range: \"99999999999999999999\" is not in 0 to 18446744073709551615"},
        BadCase{
            "SizeFraction",
            R"({"variables": {"store": [{"name": "A", "guid": "A04A27F4-DF00-4D42-B552-39511302113D", "size": 1.5}]}})",
            "/variables/store/0/size", "whole number"},
        BadCase{"Negative", R"({"protocols": {"boardId": -1}})", "/protocols/boardId",
                "out of range: -1 is not in 0 to 65535"},
        // Faults name services the trace knows.
        BadCase{"UnknownService", R"({"faults": [{"service": "RT.GetVariabel", "status": "EFI_NOT_FOUND"}]})",
                "/faults/0/service", "unknown service \"RT.GetVariabel\" (known: RT.ConvertPointer,"},
        BadCase{"UnknownServiceTable", R"({"faults": [{"service": "XX.Nope", "status": "EFI_NOT_FOUND"}]})",
                "/faults/0/service", "(known: ACPI.InstallAcpiTable,"},
        BadCase{"UnknownBootService", R"({"faults": [{"service": "BS.NoSuch", "status": 1}]})", "/faults/0/service",
                "BS.WaitForEvent)"},
        // Duplicates, and variables no firmware keeps.
        BadCase{
            "DuplicateVariable",
            R"({"variables": {"store": [{"name": "Setup", "guid": "A04A27F4-DF00-4D42-B552-39511302113D", "hex": "00"},
                                            {"name": "Setup", "guid": "a04a27f4-df00-4d42-b552-39511302113d", "hex": "01"}]}})",
            "/variables/store/1", "given twice (first at /variables/store/0)"},
        BadCase{
            "DuplicatePcdToken",
            R"({"pcds": [{"tokenSpace": "AB7F4F3F-6859-4BB3-BD23-17EB2C82FAE6", "token": "0x000A0102", "type": "BOOLEAN"},
                             {"tokenSpace": "ab7f4f3f-6859-4bb3-bd23-17eb2c82fae6", "token": 655618, "type": "UINT8"}]})",
            "/pcds/1/token",
            "token 0x000A0102 of ab7f4f3f-6859-4bb3-bd23-17eb2c82fae6 is given twice (first at /pcds/0)"},
        BadCase{
            "NoBootServiceAccess",
            R"({"variables": {"store": [{"name": "Setup", "guid": "A04A27F4-DF00-4D42-B552-39511302113D", "attributes": 5, "hex": "00"}]}})",
            "/variables/store/0/attributes", "attributes 0x5 lack boot-service access (0x2)"},
        // HOBs.
        BadCase{
            "HobLengthBelowHeader",
            R"({"hobs": {"guid": [{"guid": "77F7A464-7409-4A19-8AAE-3F36A2028B93", "hex": "00", "hobLength": 4}]}})",
            "/hobs/guid/0/hobLength", "out of range: 4 is not in 8 to 65535"},
        BadCase{
            "HobLengthPast16Bits",
            R"({"hobs": {"guid": [{"guid": "77F7A464-7409-4A19-8AAE-3F36A2028B93", "hex": "00", "hobLength": 65536}]}})",
            "/hobs/guid/0/hobLength", "out of range: 65536 is not in 0 to 65535"},
        BadCase{"HobDataTooLarge",
                R"({"hobs": {"guid": [{"guid": "77F7A464-7409-4A19-8AAE-3F36A2028B93", "size": 65505}]}})",
                "/hobs/guid/0", "65505 bytes of data do not fit a GUID HOB (at most 65504)"},
        // Flash maps: the description is laid out before the run.
        BadCase{
            "FlashMapDigest",
            R"({"hobs": {"flashMap": {"regions": [{"type": "773C5374-81D1-4D43-B293-F3D74F181D6B", "hash": "00ff"}]}}})",
            "/hobs/flashMap/regions/0/hash", "expected 64 hex digits or \"auto\""},
        BadCase{
            "FlashMapNumber",
            R"({"hobs": {"flashMap": {"regions": [{"type": "773C5374-81D1-4D43-B293-F3D74F181D6B", "offset": 0.5}]}}})",
            "/hobs/flashMap/regions/0/offset", "whole number"},
        BadCase{
            "FlashMapLayout",
            R"({"hobs": {"flashMap": {"flashSize": 16, "regions": [{"type": "773C5374-81D1-4D43-B293-F3D74F181D6B", "size": 32}]}}})",
            "/hobs/flashMap/flashSize", "the placed regions need 32 bytes of flash"},
        BadCase{"FlashMapTooLargeForItsHob", R"({"hobs": {"flashMap": {"entrySize": 70000, "regions": [
                  {"type": "773C5374-81D1-4D43-B293-F3D74F181D6B"}]}}})",
                "/hobs/flashMap", "does not fit the flash-map HOB"},
        BadCase{
            "FlashMapRegionFile",
            R"({"hobs": {"flashMap": {"regions": [{"type": "773C5374-81D1-4D43-B293-F3D74F181D6B", "file": "no-such-region.bin"}]}}})",
            "/hobs/flashMap/regions/0/file", "no-such-region.bin"},
        BadCase{"FlashMapBinaryMissing", R"({"hobs": {"flashMap": {"binary": "no-such-map.bin"}}})",
                "/hobs/flashMap/binary", "no such file"},
        BadCase{"FlashMapBinaryKey", R"({"hobs": {"flashMap": {"binary": "m.bin", "flashBase": 0}}})",
                "/hobs/flashMap/flashBase", "unknown key"},
        BadCase{"FlashWithoutBinary", R"({"hobs": {"flashMap": {"flash": "f.bin"}}})", "/hobs/flashMap/flash",
                "goes with a binary map"},
        // Volumes are built and parsed before the run.
        BadCase{"VolumeImageMissing", R"({"firmwareVolumes": [{"image": "no-such.fv"}]})", "/firmwareVolumes/0/image",
                "no such file"},
        // Expectations.
        BadCase{"ExpectKey", R"({"expect": {"entrystatus": "EFI_SUCCESS"}})", "/expect/entrystatus", "unknown key"},
        BadCase{"ExpectStatus", R"({"expect": {"entryStatus": "EFI_NOPE"}})", "/expect/entryStatus",
                "unknown status name"},
        BadCase{"ExpectPcdName", R"({"expect": {"pcds": [{"name": "PcdApeiEnable", "value": 1}]}})",
                "/expect/pcds/0/name", "unknown PCD name \"PcdApeiEnable\" (known: PcdZylApeiEnable,"},
        BadCase{"ExpectPcdValue", R"({"expect": {"pcds": [{"name": "PcdZylApeiEnable"}]}})", "/expect/pcds/0",
                "needs \"value\""},
        BadCase{"ExpectProtocol", R"({"expect": {"protocols": ["apei platform support"]}})", "/expect/protocols/0",
                "expected a protocol GUID or a known name (\"APEI platform support\""},
        BadCase{"ExpectTable", R"({"expect": {"acpiTables": [{"length": 43}]}})", "/expect/acpiTables/0",
                "needs \"oemTableId\""},
        BadCase{"ExpectLog", R"({"expect": {"logContains": "Start"}})", "/expect/logContains", "expected an array"}),
    [](const auto &info) { return info.param.name; });

TEST(ScenarioFile, BadJsonNamesLineAndColumn) {
  const TempDir dir("pelorin-bad-json");
  const fs::path path = dir / "scenario.json";
  std::ofstream(path) << "{\n  \"variables\": {\n    \"store\": [,]\n}\n";
  try {
    LoadScenarioFile(path);
    FAIL() << "accepted";
  } catch (const ScenarioError &e) {
    EXPECT_EQ(e.Where(), path.string() + ":3:15") << e.what();
  }
}

TEST(ScenarioFile, ValuesTakeNumbersStringsAndNames) {
  // The same kinds of field are given in different notations: a token as hexadecimal text and as
  // the number 656642, which is 0x000A0502; a value as `true`, which becomes 1, and as the decimal
  // text "4660", which is 0x1234; a GUID with and without braces; a status by name and as the
  // 64-bit code of EFI_OUT_OF_RESOURCES. The memory type name resolves to its UEFI number, 5.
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
  // The scenario is filled in directly instead of being parsed, so this test depends on the run
  // alone and not on the JSON reader.
  s.defaultPlatform = true;
  Report r = RunScenario(s, RunOptions{});
  // A run whose entry point did not return has no status, so the optional is checked with a fatal
  // assertion before it is dereferenced below.
  ASSERT_TRUE(r.entryStatusValue.has_value());
  EXPECT_EQ(*r.entryStatusValue, EFI_SUCCESS);
  EXPECT_FALSE(r.unloaded);
  ASSERT_EQ(r.acpiTables.size(), 2u);
  for (const auto &t : r.acpiTables) {
    EXPECT_EQ(t.signature, "SSDT");
    EXPECT_EQ(t.oemTableId, "ApeiSsdt");
  }
  // front() and back() are undefined on an empty vector, so an empty log has to end the test here.
  ASSERT_FALSE(r.log.empty());
  EXPECT_EQ(r.log.front().text, "[APEI] INFO: TavrinWheaPelorin() Start\n");
  EXPECT_EQ(r.log.back().text, "[APEI] INFO: TavrinWheaPelorin() End\n");
  bool apeiProtocol = false;
  for (const auto &p : r.protocols) {
    // The conditions are joined before they are added to the flag, so one and the same protocol
    // entry has to carry the name, have a NULL interface and sit on a handle other than the
    // image's. Three entries that each meet one condition would leave the flag false.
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
  // The nesting is built from the inside out: the tables go into the inner volume, that volume
  // becomes the data of a volume-image section, the section goes into the GUID-defined one, and
  // that into the single file of the outer volume. Each layer copies the finished bytes of the one
  // before, so the inner parts must be complete first.
  std::vector<std::vector<uint8_t>> tables;
  for (auto name : defaults::DefaultSsdtFixtures()) tables.push_back(defaults::AcpiFixture(name));
  const std::vector<uint8_t> inner = defaults::ApeiSsdtVolume(tables);
  FvSectionSpec volumeSection;
  volumeSection.type = fv::kSectionFirmwareVolumeImage;
  volumeSection.data = inner;
  // A definition with no decoder; DataOffset 24; processing not required.
  std::vector<uint8_t> guided(20, 0x77);
  // After the 16 bytes of the GUID come DataOffset and Attributes, two little-endian bytes each.
  // DataOffset counts from the start of the section, whose common header takes 4 bytes before this
  // buffer begins: 4 + 16 + 2 + 2 = 24, which is exactly where the stream appended below starts.
  // Clearing byte 17 and the two attribute bytes replaces the 0x77 fill.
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
  // The volume begins 0x2000 bytes into the image, so a reader that looked only at offset 0 would
  // find erased bytes and no volume.
  std::vector<uint8_t> flash(0x2000, 0xFF);
  const std::vector<uint8_t> volume = BuildFv(outer);
  flash.insert(flash.end(), volume.begin(), volume.end());
  return flash;
}

// Erased flash holding one volume.
std::vector<uint8_t> FlashWith(const FvSpec &spec) {
  // Like the image above, this one puts the volume behind erased space, here 0x1000 bytes, so it
  // has to be located before it can be parsed.
  std::vector<uint8_t> flash(0x1000, 0xFF);
  const std::vector<uint8_t> volume = BuildFv(spec);
  flash.insert(flash.end(), volume.begin(), volume.end());
  return flash;
}

TEST(ScenarioRun, FlashImageGivesTheNestedVolumesToTheModule) {
  const TempDir dir("pelorin-flash");
  WriteBinaryFile(dir / "flash.fd", FlashWithNestedTables());
  Scenario s = ParseScenario(
      nlohmann::json::parse(R"({"default": true, "firmwareVolumes": [{"flashImage": "flash.fd"}]})"), dir.Path());
  // The outer volume, then the one extracted from its FV image file.
  ASSERT_EQ(s.volumes.size(), 2u);
  EXPECT_EQ(s.volumes[0].where, "/firmwareVolumes/0/flashImage (volume 01010101-0101-0101-0101-010101010101)");
  EXPECT_EQ(s.volumes[1].where.rfind("/firmwareVolumes/0/flashImage (volume at offset 0x", 0), 0u)
      << s.volumes[1].where;
  Report r = RunScenario(s, RunOptions{});
  EXPECT_EQ(r.entryStatusValue.value_or(1), EFI_SUCCESS);
  ASSERT_EQ(r.acpiTables.size(), 2u) << "both ApeiSsdt tables, from the nested volume";
  for (const auto &t : r.acpiTables) EXPECT_EQ(t.oemTableId, "ApeiSsdt");

  // PEI reporting only the outer volume changes nothing: the DXE core
  // extracts the inner one.
  s = ParseScenario(nlohmann::json::parse(R"({"default": true, "firmwareVolumes": [{"flashImage": "flash.fd",
      "fvHobs": ["01010101-0101-0101-0101-010101010101"]}]})"),
                    dir.Path());
  EXPECT_EQ(RunScenario(s, RunOptions{}).acpiTables.size(), 2u);
}

// A flash image is read, and each volume the DXE core would install is
// parsed, when the scenario is read; a fault is refused with its place.
TEST(ScenarioFile, FlashImagesAreCheckedWhenTheScenarioIsRead) {
  const TempDir dir("pelorin-flash-checks");
  WriteBinaryFile(dir / "flash.fd", FlashWithNestedTables());
  WriteBinaryFile(dir / "erased.fd", std::vector<uint8_t>(0x2000, 0xFF));
  FvSpec store;  // a volume of another file system, as a variable store is
  store.fileSystem = {0xFFF12B8D, 0x7696, 0x4C8B, {0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50}};
  store.fvName = *ParseGuid("03030303-0101-0101-0101-010101010101");
  WriteBinaryFile(dir / "store.fd", FlashWith(store));
  FvSpec broken;  // a section that runs past its file
  FvFileSpec file;
  file.name = *ParseGuid("E778FF4C-980B-4BC5-B278-22590221F735");
  FvSectionSpec raw;
  raw.data = {1, 2, 3, 4};
  raw.sizeOverride = 0x40;
  file.sections = {raw};
  broken.files = {file};
  broken.fvName = *ParseGuid("04040404-0101-0101-0101-010101010101");
  WriteBinaryFile(dir / "broken.fd", FlashWith(broken));

  struct Case {
    const char *json;
    const char *where;
    const char *expected;
  };
  const Case cases[] = {
      {R"({"firmwareVolumes": [{"flashImage": "no-such.fd"}]})", "/firmwareVolumes/0/flashImage", "cannot read file"},
      {R"({"firmwareVolumes": [{"files": []}, {"flashImage": "flash.fd", "fvHobs": ["01010101-0101-0101-0101-010101010101",
          "02020202-0101-0101-0101-010101010101"]}]})",
       "/firmwareVolumes/1/fvHobs/1", "no volume of the flash image"},
      {R"({"firmwareVolumes": [{"flashImage": "flash.fd", "fvHobs": ["01010101"]}]})", "/firmwareVolumes/0/fvHobs/0",
       "expected a GUID"},
      {R"({"firmwareVolumes": [{"flashImage": "flash.fd", "fvHobs": "01010101-0101-0101-0101-010101010101"}]})",
       "/firmwareVolumes/0/fvHobs", "expected an array"},
      {R"({"firmwareVolumes": [{"flashImage": "store.fd", "fvHobs": ["03030303-0101-0101-0101-010101010101"]}]})",
       "/firmwareVolumes/0/fvHobs/0", "has no FFS file system"},
      {R"({"firmwareVolumes": [{"flashImage": "store.fd"}]})", "/firmwareVolumes/0/flashImage",
       "holds no FFS firmware volume"},
      {R"({"firmwareVolumes": [{"flashImage": "erased.fd"}]})", "/firmwareVolumes/0/flashImage",
       "holds no FFS firmware volume"},
      {R"({"firmwareVolumes": [{"flashImage": "broken.fd"}]})", "/firmwareVolumes/0/flashImage",
       "volume 04040404-0101-0101-0101-010101010101 of the flash image"},
  };
  for (const Case &c : cases) {
    const fs::path path = dir / "scenario.json";
    std::ofstream(path) << c.json;
    try {
      LoadScenarioFile(path);
      ADD_FAILURE() << "accepted " << c.json;
    } catch (const ScenarioError &e) {
      EXPECT_EQ(e.Where(), path.string() + ": " + c.where) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
  }
}

TEST(ScenarioRun, ScenarioKeysOverrideTheDefaultPlatform) {
  // The stored variable takes the place of the default platform's ApeiConfig. Its first byte, 00,
  // ends up in PcdZylApeiEnable, the pair 34 12 is read little-endian as 0x1234 for the error
  // injection type, and 05 becomes PcdZylApeiDefrag. The spaces between the hex bytes are
  // accepted.
  Scenario s = Parse(std::string(R"({"default": true, "variables": {"store": [{"name": "ApeiConfig", "guid": ")") +
                     kApeiConfigGuid + R"(", "hex": "00 34 12 05 01"}]}})");
  Report r = RunScenario(s, RunOptions{});
  EXPECT_EQ(r.entryStatusValue.value_or(1), EFI_SUCCESS);
  EXPECT_TRUE(r.acpiTables.empty()) << "APEI disabled in ApeiConfig";
  std::map<std::string, uint64_t> pcds;
  for (const auto &p : r.pcds) {
    // The names are collected from one token space, so an equally named PCD of another space
    // cannot overwrite a value. The comparison is on text, so kApeiSpace must be written in the
    // upper case the report uses.
    if (p.tokenSpace == kApeiSpace) {
      pcds[p.name] = p.value;
    }
  }
  EXPECT_EQ(pcds["PcdZylApeiEnable"], 0u);
  EXPECT_EQ(pcds["PcdZylApeiErrorInjectType"], 0x1234u);
  EXPECT_EQ(pcds["PcdZylApeiDefrag"], 5u);
  EXPECT_EQ(pcds["PcdZylApeiUefiVersion"], 0x203u);
}

// A key on top of the default platform replaces that part of it: the flash
// map, the volumes, a variable of the same name and GUID, a PCD of the same
// token; GUID HOBs add to the list.
struct OverlayCase {
  const char *name;
  std::string json;  // the keys besides "default": true
  std::function<void(const Platform &, const ScenarioResources &)> check;
};

uint32_t MapSize(const std::vector<uint8_t> &hobData) {
  uint32_t size = 0;
  std::memcpy(&size, hobData.data() + 4, sizeof size);
  return size;
}

TEST(ScenarioRun, KeysOnTopOfTheDefaultPlatformReplaceItsParts) {
  namespace d = defaults;
  const std::string apei = kApeiSpace;
  const OverlayCase cases[] = {
      {"FlashMap", R"("hobs": {"flashMap": {"regions": [{"type": "773C5374-81D1-4D43-B293-F3D74F181D6B"}]}})",
       [](const Platform &p, const ScenarioResources &) {
         const auto maps = p.Hobs().GuidHobData(d::kFlashMapHob);
         ASSERT_EQ(maps.size(), 1u);
         EXPECT_EQ(MapSize(maps[0]), 28u + 84u) << "the scenario's one-region map";
       }},
      {"GuidHobsAdd", R"("hobs": {"guid": [{"guid": "0E5A7C11-2B44-4C9D-913E-55086A1FC27B", "hex": "01"}]})",
       [](const Platform &p, const ScenarioResources &) {
         EXPECT_EQ(p.Hobs().GuidHobData(d::kFlashMapHob).size(), 1u);
         EXPECT_EQ(p.Hobs().GuidHobData(*ParseGuid("0E5A7C11-2B44-4C9D-913E-55086A1FC27B")).size(), 1u);
       }},
      {"Volumes", R"("firmwareVolumes": [{"files": []}])",
       [](const Platform &, const ScenarioResources &r) {
         ASSERT_EQ(r.volumes.size(), 1u);
         EXPECT_TRUE(r.volumes[0].volume->Volume().files.empty()) << "the scenario's empty volume alone";
       }},
      {"VariableOfTheSameNameAndGuid",
       R"("variables": {"store": [{"name": "Setup", "guid": "A04A27F4-DF00-4D42-B552-39511302113D", "hex": "01 02"}]})",
       [](const Platform &p, const ScenarioResources &) {
         ASSERT_EQ(p.Variables().Entries().size(), 2u);
         const auto *setup = p.Variables().Find(std::string_view(d::kSetupName), d::kKernelSetupVariable);
         ASSERT_NE(setup, nullptr);
         EXPECT_EQ(setup->data, (std::vector<uint8_t>{1, 2}));
         EXPECT_NE(p.Variables().Find(std::string_view(d::kApeiConfigName), d::kApeiConfigVariable), nullptr);
       }},
      {"PcdOfTheSameToken",
       R"("pcds": [{"tokenSpace": ")" + apei + R"(", "token": "0x000A0403", "type": "UINT8", "value": 9}])",
       [](const Platform &p, const ScenarioResources &) {
         EXPECT_EQ(p.Pcds().Entries().size(), 5u);
         EXPECT_EQ(p.Pcds().Value(d::kApeiPcdTokenSpace, d::kTokenApeiDefrag), 9u);
         EXPECT_EQ(p.Pcds().Value(d::kApeiPcdTokenSpace, d::kTokenApeiUefiVersion), d::kDefaultApeiUefiVersion);
       }},
      {"AbsentPcd", R"("pcds": [{"tokenSpace": ")" + apei + R"(", "token": "0x000A0403", "absent": true}])",
       [](const Platform &p, const ScenarioResources &) {
         EXPECT_EQ(p.Pcds().Entries().size(), 4u);
         EXPECT_EQ(p.Pcds().Find(d::kApeiPcdTokenSpace, d::kTokenApeiDefrag), nullptr);
         EXPECT_NE(p.Pcds().Find(d::kApeiPcdTokenSpace, d::kTokenApeiEnable), nullptr);
       }},
      {"PcdOfAnotherToken",
       R"("pcds": [{"tokenSpace": ")" + apei + R"(", "token": "0x000A0999", "type": "UINT32", "value": 7}])",
       [](const Platform &p, const ScenarioResources &) {
         EXPECT_EQ(p.Pcds().Entries().size(), 6u);
         EXPECT_EQ(p.Pcds().Value(d::kApeiPcdTokenSpace, 0x000A0999), 7u);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Scenario s = Parse(R"({"default": true, )" + c.json + "}");
    Platform platform;
    ScenarioResources resources;
    ConfigurePlatform(platform, s, resources);
    c.check(platform, resources);
    // The PCDs other platforms are given agree with the emulated database.
    const auto database = ScenarioPcdDatabase(s);
    EXPECT_EQ(database.size(), platform.Pcds().Entries().size());
    for (const auto &pcd : database) {
      EXPECT_EQ(platform.Pcds().Value(*ParseGuid(pcd.tokenSpace), pcd.token), pcd.value) << pcd.token;
    }
  }
}

TEST(ScenarioRun, EfivarfsFileGivesNameGuidAttributesAndData) {
  const TempDir dir("pelorin-efivars");
  const fs::path file = dir / "ApeiConfig-5d8a3d77-98c5-4548-b168-e516f936c310";
  {
    std::ofstream out(file, std::ios::binary);
    const unsigned char bytes[] = {0x07, 0, 0, 0, 0x01, 0x22, 0x11, 0x03, 0x00};
    out.write(reinterpret_cast<const char *>(bytes), sizeof bytes);
  }
  Scenario s = ParseScenario(
      nlohmann::json::parse(
          R"({"variables": {"store": [{"efivarfs": "ApeiConfig-5d8a3d77-98c5-4548-b168-e516f936c310"}]}})"),
      dir.Path());
  ASSERT_EQ(s.variables.size(), 1u);
  EXPECT_EQ(s.variables[0].name, "ApeiConfig");
  EXPECT_TRUE(GuidEqual(*ParseGuid(s.variables[0].guid), *ParseGuid(kApeiConfigGuid)));
  EXPECT_EQ(s.variables[0].attributes, 7u);
  EXPECT_EQ(s.variables[0].data, (std::vector<uint8_t>{0x01, 0x22, 0x11, 0x03, 0x00}));
}

TEST(ScenarioRun, FaultsAndActionsReachThePlatform) {
  // The first "Setup" read fails: the entry returns that error, the image
  // is unloaded, and nothing of the image stays in the pool but the
  // published flash-map copy.
  Scenario s = Parse(R"({"default": true,
    "faults": [{"service": "RT.GetVariable", "nth": 1, "status": "EFI_DEVICE_ERROR", "guid": "A04A27F4-DF00-4D42-B552-39511302113D"}],
    "after": ["ExitBootServices"]})");
  RunOptions options;
  // The trace is requested because the check on r.calls below needs recorded service calls.
  options.trace = true;
  Report r = RunScenario(s, options);
  // The injected error travels from the service through the module to the entry status unchanged.
  // The three checks that follow show the order of the consequences: the image is unloaded, the
  // failure message is the last log entry, and no event is left open after ExitBootServices and
  // the unload.
  EXPECT_EQ(r.entryStatusValue.value_or(0), EFI_DEVICE_ERROR);
  EXPECT_TRUE(r.unloaded);
  EXPECT_EQ(r.log.back().text, "[APEI] INFO: Get Kernel setup fail\n");
  EXPECT_FALSE(r.calls.empty());
  EXPECT_EQ(r.openEvents, 0u) << "the destructors closed their events";
}

// Every scenario in the repository runs, and the expectations it carries
// hold (the dead-loop scenarios, which never return, run through the tool
// with `pelorin-sim test` in the BatchRuns test, Tests/Batch).
TEST(RepositoryScenarios, AllRun) {
  // The directory is walked recursively and found through the source path built into the tests, so
  // a new scenario file is picked up without being listed here, whatever directory the tests start
  // in.
  const fs::path root = fs::path(PELORIN_SOURCE_DIR) / "Scenarios";
  unsigned count = 0;
  for (const auto &entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().extension() != ".json") {
      continue;
    }
    SCOPED_TRACE(entry.path().string());
    Scenario s = LoadScenarioFile(entry.path());
    // A scenario without expectations would pass by merely running, so an empty set counts as a
    // failure.
    EXPECT_FALSE(s.expect.Empty()) << "a repository scenario says what it expects";
    // This check has to come before RunScenario, which runs the module in this process and would
    // never return from a dead loop. Skipped files are not added to the count.
    if (s.expect.deadLoop.value_or(false)) {
      continue;
    }
    Report r = RunScenario(s, RunOptions{});
    EXPECT_TRUE(r.entryStatusValue.has_value());
    for (const auto &e : r.log) {
      EXPECT_NE(e.kind, LogEntry::Kind::Undecodable) << e.text;
    }
    EXPECT_TRUE(r.problems.empty()) << testing::PrintToString(r.problems);
    count++;
  }
  // An empty directory would run no iteration and so report no failure; the count makes that case
  // fail.
  EXPECT_GT(count, 0u);
}

// A scenario nested far deeper than any description: refused, from text
// and as a value, without recursing through it.
TEST(ScenarioFile, DeepNestingIsRefused) {
  nlohmann::json deep = nlohmann::json::object();
  nlohmann::json *at = &deep["description"];
  for (int i = 0; i < 90000; i++) {
    *at = nlohmann::json::array({nullptr});
    at = &(*at)[0];
  }
  try {
    ParseScenario(deep, ".");
    FAIL() << "accepted";
  } catch (const ScenarioError &e) {
    EXPECT_EQ(e.Where(), "/");
    EXPECT_NE(std::string(e.what()).find("nested deeper than 64 levels"), std::string::npos) << e.what();
  }
  const TempDir dir("pelorin-deep");
  const fs::path path = dir / "scenario.json";
  std::ofstream(path) << "{\"description\":\n " << std::string(90000, '[') << std::string(90000, ']') << "}";
  try {
    LoadScenarioFile(path);
    FAIL() << "accepted";
  } catch (const ScenarioError &e) {
    // The object is level 1; the 64th "[" (column 65 of line 2) is level 65.
    EXPECT_EQ(e.Where(), path.string() + ":2:65") << e.what();
  }
}

// Files named by a scenario are found next to it, whatever the current
// directory; a volume image the platform cannot read is refused when the
// scenario is read, naming the file.
TEST(ScenarioFile, FilesAreFoundNextToTheScenarioAndCheckedFirst) {
  const TempDir top("pelorin-relative");
  const fs::path dir = top / "scenario";
  fs::create_directories(dir);
  std::ofstream(dir / "region.bin", std::ios::binary) << "ZZZZ";
  std::ofstream(dir / "bad.fv", std::ios::binary) << std::string(100, 'x');
  {
    std::ofstream out(dir / "NoAccess-5d8a3d77-98c5-4548-b168-e516f936c310", std::ios::binary);
    const unsigned char bytes[] = {0x01, 0, 0, 0, 0x01};  // non-volatile only
    out.write(reinterpret_cast<const char *>(bytes), sizeof bytes);
  }
  std::ofstream(dir / "map.json") << R"({"hobs": {"flashMap": {"regions": [
      {"type": "773C5374-81D1-4D43-B293-F3D74F181D6B", "id": "0xFFFF", "size": 16, "file": "region.bin"}]}}})";
  std::ofstream(dir / "volume.json") << R"({"firmwareVolumes": [{"image": "bad.fv"}]})";
  std::ofstream(dir / "efivarfs.json")
      << R"({"variables": {"store": [{"efivarfs": "NoAccess-5d8a3d77-98c5-4548-b168-e516f936c310"}]}})";

  // Another current directory, given back on every way out.
  struct CurrentDirectory {
    explicit CurrentDirectory(const fs::path &path) { fs::current_path(path); }
    ~CurrentDirectory() { fs::current_path(saved); }
    const fs::path saved = fs::current_path();
  } elsewhere(top.Path());
  Scenario map = LoadScenarioFile(dir / "map.json");
  ASSERT_TRUE(map.flashMap && map.flashMap->spec);
  EXPECT_EQ(map.flashMap->spec->regions.at(0).contents, (std::vector<uint8_t>{'Z', 'Z', 'Z', 'Z'}));
  try {
    LoadScenarioFile(dir / "volume.json");
    ADD_FAILURE() << "accepted a malformed volume image";
  } catch (const ScenarioError &e) {
    EXPECT_EQ(e.Where(), (dir / "volume.json").string() + ": /firmwareVolumes/0/image");
    EXPECT_NE(std::string(e.what()).find((dir / "bad.fv").string() + "\" is not a firmware volume"), std::string::npos)
        << e.what();
  }
  // The same rule on both platforms: firmware keeps no variable without
  // boot-service access, so no scenario starts with one.
  try {
    LoadScenarioFile(dir / "efivarfs.json");
    ADD_FAILURE() << "accepted a variable without boot-service access";
  } catch (const ScenarioError &e) {
    EXPECT_EQ(e.Where(), (dir / "efivarfs.json").string() + ": /variables/store/0/efivarfs");
    EXPECT_NE(std::string(e.what()).find("lack boot-service access"), std::string::npos) << e.what();
  }
}

TEST(ScenarioRun, FaultThatNeverFiresFailsTheRunAndInjectedFailuresAreMarked) {
  // The first fault fires on the first read of a variable with that GUID. The second waits for a
  // 40th GetVariable call, which the run does not reach, and the third names a service the run
  // does not call. So exactly the faults at indexes 1 and 2 are reported.
  Scenario s = Parse(R"({"default": true, "faults": [
    {"service": "RT.GetVariable", "nth": 1, "status": "EFI_DEVICE_ERROR", "guid": "A04A27F4-DF00-4D42-B552-39511302113D"},
    {"service": "RT.GetVariable", "nth": 40, "status": "EFI_DEVICE_ERROR"},
    {"service": "SMMVAR.SmmGetVariable", "nth": 0, "status": "EFI_DEVICE_ERROR"}]})");
  RunOptions options;
  options.trace = true;
  Report r = RunScenario(s, options);
  ASSERT_EQ(r.problems.size(), 2u) << testing::PrintToString(r.problems);
  // How many GetVariable calls the run makes depends on the module, so the text is checked before
  // and after the number. For the service that is not called the count must be 0, and the whole
  // message can be compared.
  EXPECT_EQ(r.problems[0].rfind("/faults/1: the fault never fired (the run made ", 0), 0u) << r.problems[0];
  EXPECT_NE(r.problems[0].find(" call(s) of RT.GetVariable)"), std::string::npos) << r.problems[0];
  EXPECT_EQ(r.problems[1], "/faults/2: the fault never fired (the run made 0 call(s) of SMMVAR.SmmGetVariable)");

  size_t injected = 0;
  for (const auto &c : r.calls) {
    if (c.injected) {
      injected++;
      EXPECT_EQ(c.service, "RT.GetVariable");
      EXPECT_EQ(c.result, "EFI_DEVICE_ERROR");
    }
  }
  // The mark has to sit on one call only: further GetVariable calls in the same run keep their
  // real results without it.
  EXPECT_EQ(injected, 1u);
  const std::string text = ToText(r, true);
  EXPECT_NE(text.find("= EFI_DEVICE_ERROR  [injected]"), std::string::npos) << text;
  EXPECT_NE(text.find("Did not hold:\n  /faults/1: the fault never fired"), std::string::npos) << text;
  // The text report and the JSON report must both carry the problems, since either may be the one
  // that is read.
  EXPECT_EQ(ToJson(r, true)["problems"].size(), 2u);
}

// Each kind of expectation, holding and not, on the default platform (APEI
// enabled: five PCDs, the APEI platform support, debug mask and flash map
// protocols, two ApeiSsdt tables of 87 and 67 bytes).
TEST(ScenarioRun, ExpectationsAreCheckedAfterTheRun) {
  // The table also shows which lists are complete and which are samples. Protocols and ACPI tables
  // must be listed in full, and an extra one is a difference; PCDs are checked one by one, so
  // naming two of the five still holds. Tables are matched in order of installation, and messages
  // count them from 1: the entry at /expect/acpiTables/1 is compared with "table 2". An empty
  // table list gives one difference per installed table, hence the count of 2 in that case.
  struct Case {
    const char *expect;
    const char *difference;  // nullptr: holds; else the first difference
    size_t count = 1;        // differences
  } cases[] = {
      {R"({"entryStatus": "EFI_SUCCESS", "unloaded": false, "deadLoop": false})", nullptr},
      {R"({"entryStatus": "EFI_NOT_FOUND"})",
       "/expect/entryStatus: the entry status is EFI_SUCCESS, expected EFI_NOT_FOUND"},
      {R"({"entryStatus": null})",
       "/expect/entryStatus: the entry status is EFI_SUCCESS, expected none (the entry point did not return)"},
      {R"({"unloaded": true})", "/expect/unloaded: the image was not unloaded"},
      {R"({"deadLoop": true})", "/expect/deadLoop: the module did not enter CpuDeadLoop"},
      {R"({"pcds": [{"name": "PcdZylApeiEnable", "value": true}, {"name": "PcdZylApeiUefiVersion", "value": "0x203"}]})",
       nullptr},
      {R"({"pcds": [{"name": "PcdZylApeiDefrag", "value": 7}]})",
       "/expect/pcds/0: PcdZylApeiDefrag is 0x2, expected 0x7"},
      {R"({"pcds": [{"tokenSpace": "AB7F4F3F-6859-4BB3-BD23-17EB2C82FAE6", "token": 99, "value": 0}]})",
       "/expect/pcds/0: AB7F4F3F-6859-4BB3-BD23-17EB2C82FAE6 token 0x63 is not in the PCD database"},
      {R"({"protocols": ["APEI platform support", "debug mask", "F50B7D57-5C33-40BD-8932-CB5EE5D5F05F"]})", nullptr},
      {R"({"protocols": [{"name": "APEI platform support", "interfaceNull": false}, "debug mask", "flash map"]})",
       "/expect/protocols/0: APEI platform support {7520E2BF-3A02-49C0-A03E-57B06D16A9FE} was installed with a NULL "
       "interface"},
      {R"({"protocols": ["APEI platform support", "debug mask"]})",
       "/expect/protocols: flash map {F50B7D57-5C33-40BD-8932-CB5EE5D5F05F} was installed but is not expected"},
      {R"({"protocols": ["APEI platform support", "debug mask", "flash map", "firmware volume 2"]})",
       "/expect/protocols/3: firmware volume 2 {220E73B6-6BDB-4413-8405-B974B108619A} was not installed"},
      {R"({"acpiTables": [{"oemTableId": "ApeiSsdt", "length": 87}, {"oemTableId": "ApeiSsdt", "signature": "SSDT"}]})",
       nullptr},
      {R"({"acpiTables": [{"oemTableId": "ApeiSsdt", "length": 87}, {"oemTableId": "ApeiSsdt", "length": 68}]})",
       "/expect/acpiTables/1: table 2 installed is SSDT \"ApeiSsdt\" of 67 bytes, expected SSDT \"ApeiSsdt\" of 68 "
       "bytes"},
      {R"({"acpiTables": [{"oemTableId": "ApeiSsdt"}]})",
       "/expect/acpiTables: table 2, SSDT \"ApeiSsdt\" of 67 bytes, was installed but is not expected"},
      {R"({"acpiTables": []})", "/expect/acpiTables: table 1, SSDT \"ApeiSsdt\" of 87 bytes, was installed", 2},
      {R"({"logContains": ["TavrinWheaPelorin() End"], "logExcludes": ["failure", "ASSERT"]})", nullptr},
      {R"({"logContains": ["TavrinWheaPelorin() Start", "Get Kernel setup fail"]})",
       "/expect/logContains/1: no log entry contains \"Get Kernel setup fail\""},
      {R"({"logExcludes": ["INFO: TavrinWheaPelorin"]})",
       "/expect/logExcludes/0: a log entry contains \"INFO: TavrinWheaPelorin\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.expect);
    // The expectation is spliced into a scenario that is otherwise the default platform, and the
    // platform is set up and run anew for each case, so one case cannot affect the next.
    Scenario s = Parse(std::string(R"({"default": true, "expect": )") + c.expect + "}");
    const Report r = RunScenario(s, RunOptions{});
    if (c.difference == nullptr) {
      EXPECT_TRUE(r.problems.empty()) << testing::PrintToString(r.problems);
    } else {
      ASSERT_EQ(r.problems.size(), c.count) << testing::PrintToString(r.problems);
      // The match is anchored at the start, so a table entry may stop before the end of the
      // message. The one for the empty ACPI list does so.
      EXPECT_EQ(r.problems[0].rfind(c.difference, 0), 0u) << r.problems[0];
    }
  }
}

// A stopped run (the entry point never returned) shows its log only: an
// expectation of anything else cannot hold.
TEST(ScenarioRun, ExpectationsOfAStoppedRunNameWhatWasNotObserved) {
  // The expectations go through the normal parser, and the report is then made by hand, so
  // CheckExpectations can be tested on a stopped run without a module that hangs.
  ScenarioExpect expect = Parse(R"({"expect": {"entryStatus": null, "deadLoop": true, "pcds": [],
      "logContains": ["CpuDeadLoop"]}})")
                              .expect;
  Report stopped;
  stopped.stopped = true;
  stopped.deadLoop = true;
  LogEntry notice;
  notice.text = "CpuDeadLoop, Caller address: 0x1234\n";
  stopped.log.push_back(notice);
  // Three of the four expectations can be judged on a stopped run: the absent entry status matches
  // null, the dead loop is flagged, and the log has the text. An empty `pcds` list still counts as
  // an expectation, because it was given, so it is the single one reported.
  EXPECT_EQ(
      CheckExpectations(expect, stopped),
      (std::vector<std::string>{"/expect/pcds: not observable: the run was stopped before the entry point returned"}));
}

// A binary map and its flash: the flash goes to emulated flash, FlashBase
// is moved there and the header checksum keeps its state (a map with a bad
// checksum stays bad); the regions then lie where the map says.
TEST(ScenarioRun, BinaryFlashMapWithItsFlash) {
  const TempDir dir("pelorin-binary-map");
  for (bool badChecksum : {false, true}) {
    SCOPED_TRACE(badChecksum ? "bad checksum" : "good map");
    FlashMapSpec spec = defaults::DefaultFlashMap();
    spec.badChecksum = badChecksum;
    const FlashMapImage image = BuildFlashMap(spec);
    std::ofstream(dir / "map.bin", std::ios::binary)
        .write(reinterpret_cast<const char *>(image.map.data()), static_cast<std::streamsize>(image.map.size()));
    std::ofstream(dir / "flash.bin", std::ios::binary)
        .write(reinterpret_cast<const char *>(image.flash.data()), static_cast<std::streamsize>(image.flash.size()));
    const Scenario s = ParseScenario(
        nlohmann::json::parse(R"({"hobs": {"flashMap": {"binary": "map.bin", "flash": "flash.bin"}}})"), dir.Path());
    Platform platform{PlatformOptions{}};
    ScenarioResources resources;
    ConfigurePlatform(platform, s, resources);

    // The flash-map GUID HOB: header (type 4), GUID, the map.
    const uint8_t *hob = platform.Hobs().Data();
    const uint8_t *end = hob + platform.Hobs().Size();
    std::vector<uint8_t> map;
    while (hob + 8 <= end && (hob[0] | hob[1] << 8) != 0xFFFF) {
      const size_t length = hob[2] | hob[3] << 8;
      if ((hob[0] | hob[1] << 8) == 4 && std::memcmp(hob + 8, &defaults::kFlashMapHob, 16) == 0) {
        map.assign(hob + 24, hob + 24 + image.map.size());
      }
      hob += length;
    }
    ASSERT_EQ(map.size(), image.map.size());
    uint64_t flashBase = 0;
    std::memcpy(&flashBase, map.data() + 20, 8);
    ASSERT_EQ(resources.memory.size(), 1u);
    EXPECT_EQ(flashBase, reinterpret_cast<uintptr_t>(resources.memory[0]->data()));
    EXPECT_EQ(*resources.memory[0], image.flash);
    uint8_t sum = 0;
    for (size_t i = 0; i < kFlashMapHeaderSize; i++) {
      sum = static_cast<uint8_t>(sum + map[i]);
    }
    EXPECT_EQ(sum, badChecksum ? 1 : 0);
    EXPECT_EQ(std::vector<uint8_t>(map.begin() + kFlashMapHeaderSize, map.end()),
              std::vector<uint8_t>(image.map.begin() + kFlashMapHeaderSize, image.map.end()))
        << "the entries are handed over as given";
  }
  // The driver runs on such a map as on a described one.
  FlashMapImage good = BuildFlashMap(defaults::DefaultFlashMap());
  std::ofstream(dir / "map.bin", std::ios::binary)
      .write(reinterpret_cast<const char *>(good.map.data()), static_cast<std::streamsize>(good.map.size()));
  // (Without the default platform, whose own map would come first: the
  // driver then ends at the missing "Setup", after the libraries'
  // constructors took the map and its variable region without a word.)
  const Scenario s = ParseScenario(nlohmann::json::parse(R"({
      "hobs": {"flashMap": {"binary": "map.bin", "flash": "flash.bin"}},
      "expect": {"protocols": ["flash map"], "logExcludes": ["0==1", "ASSERT", "Flash"]}})"),
                                   dir.Path());
  EXPECT_THAT(RunScenario(s, RunOptions{}).problems, ::testing::IsEmpty());
}

// What firmware cannot observe is said so, not shown as empty.
TEST(ReportText, FirmwareReportsSayWhatIsNotObservable) {
  // This is a very small capture: the begin and end marks with an entry status of 0 between them.
  // Nothing in it tells of the pool, events or calls, so the report has to mark them as unknown.
  Report r = ParseQemuCapture("HARNESS BEGIN\nENTRY 0\nHARNESS END\n", "Pelorin");
  std::string text = ToText(r, true);
  EXPECT_NE(text.find("Pool outstanding  not observable in firmware"), std::string::npos) << text;
  EXPECT_NE(text.find("Events open    not observable in firmware"), std::string::npos) << text;
  EXPECT_NE(text.find("Platform calls: not observable in firmware"), std::string::npos) << text;
  // An empty pool would print "(none)" directly before the Events line, which would claim that
  // nothing was leaked when nothing was measured.
  EXPECT_EQ(text.find("(none)\n  Events"), std::string::npos) << text;
  nlohmann::json j = ToJson(r, true);
  // In JSON, null stands for what was not observed. An empty array would say that it was observed
  // and that there was nothing.
  EXPECT_TRUE(j["pool"].is_null());
  EXPECT_TRUE(j["events"].is_null());
  EXPECT_TRUE(j["calls"].is_null());

  // The dispatcher started the image: its status is unknown, which is not
  // the words of a dead loop.
  r.entryStatusValue.reset();
  r.entryObservable = false;
  text = ToText(r, false);
  EXPECT_NE(text.find("Entry status   not observable (the DXE dispatcher started the image"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("did not return"), std::string::npos) << text;
  EXPECT_FALSE(ToJson(r, false)["entryStatusObservable"].get<bool>());
  // A recorded dead loop outweighs the unobservable status. entryObservable is still false here,
  // and the text must nevertheless say that the entry point did not return.
  r.deadLoop = true;
  EXPECT_NE(ToText(r, false).find("none (the entry point did not return)"), std::string::npos);

  // A report is taken as coming from the emulated platform unless it is marked otherwise, so here
  // an empty call list prints as "(none)".
  Report emulated;
  EXPECT_NE(ToText(emulated, true).find("Platform calls:\n  (none)\n"), std::string::npos);
}

using pelorin::test::RunSim;

TEST(PelorinSim, DefaultRunPrintsLogAndSummary) {
  std::string out;
  // The output is printed with the assertion because it includes the child's standard error, where
  // the reason for a non-zero exit would otherwise be lost.
  ASSERT_EQ(RunSim("run --default", &out), 0) << out;
  EXPECT_NE(out.find("[APEI] INFO: TavrinWheaPelorin() Start"), std::string::npos) << out;
  EXPECT_NE(out.find("Entry status   EFI_SUCCESS"), std::string::npos) << out;
  EXPECT_NE(out.find("PcdZylApeiUefiVersion"), std::string::npos) << out;
}

TEST(PelorinSim, JsonReportHasTheDocumentedKeys) {
  std::string out;
  ASSERT_EQ(RunSim("run --default --json --trace", &out), 0) << out;
  // The captured text is standard output and standard error together, and the whole of it must be
  // one JSON document. A stray diagnostic line from the tool would make this parse throw.
  nlohmann::json j = nlohmann::json::parse(out);
  for (const char *key : {"entryStatus", "entryStatusValue", "unloaded", "log", "statusCodes", "pcds", "protocols",
                          "acpiTables", "pool", "events", "calls", "runtimePointers"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }
  EXPECT_EQ(j["entryStatus"], "EFI_SUCCESS");
  // The log and the status codes are two views of the same messages, so in this run the two lists
  // must be equally long.
  EXPECT_EQ(j["statusCodes"].size(), j["log"].size());
}

TEST(PelorinSim, RunThatEndsInTheDeadLoopIsStoppedAndReportsItsLog) {
  // No flash map on an empty platform: the flash-map constructor asserts,
  // and the 0x27 build follows the assertion into CpuDeadLoop.
  const TempDir dir("pelorin-empty");
  const fs::path path = dir / "empty.json";
  std::ofstream(path) << "{}";
  std::string out;
  // The scenario does not expect the dead loop: the run failed.
  ASSERT_EQ(RunSim("run --json --variant Pelorin-Mask27 " + path.string(), &out, false), 1) << out;
  nlohmann::json j = nlohmann::json::parse(out);
  ASSERT_EQ(j["problems"].size(), 1u) << out;
  EXPECT_EQ(j["problems"][0].get<std::string>().rfind(
                "/: the run failed: the module entered CpuDeadLoop before its entry point returned", 0),
            0u)
      << out;
  EXPECT_TRUE(j["deadLoop"].get<bool>());
  EXPECT_TRUE(j["stopped"].get<bool>());
  EXPECT_TRUE(j["entryStatus"].is_null());
  ASSERT_GE(j["log"].size(), 3u);
  EXPECT_EQ(j["log"][0]["description"], "((BOOLEAN)(0==1))");
  EXPECT_EQ(j["log"].back()["text"].get<std::string>().rfind("CpuDeadLoop", 0) == 0 ||
                j["log"][2]["text"].get<std::string>().rfind("CpuDeadLoop", 0) == 0,
            true)
      << out;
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
      {"messages disabled", "Pelorin-Mask25", R"({"expect": {"deadLoop": true}})"},
      {"level without the notices' bits", "Pelorin-Mask27",
       R"({"variables": {"store": [{"name": "DebugMessageConfig", "guid": "091AAE73-6D75-479E-8D16-8E38D8C858C6",
                                    "attributes": 7, "size": 44, "patch": {"0": 1}}]}, "expect": {"deadLoop": true}})"},
  };
  const TempDir dir("pelorin-silent-dead-loop");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path path = dir / "scenario.json";
    std::ofstream(path) << c.scenario;
    std::string out;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(RunSim("run --json --variant " + std::string(c.variant) + " " + path.string(), &out), 0) << out;
    const auto elapsed = std::chrono::steady_clock::now() - start;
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
  const TempDir dir("pelorin-bad-guid");
  const fs::path path = dir / "bad-guid.json";
  std::ofstream(path) << R"({"hobs": {"guid": [{"guid": "nope", "hex": "00"}]}})";
  std::string out;
  EXPECT_EQ(RunSim("run " + path.string(), &out), 2);
  EXPECT_NE(out.find(path.string() + ": /hobs/guid/0/guid: expected a GUID"), std::string::npos) << out;
  out.clear();
  EXPECT_EQ(RunSim("run /no/such/scenario.json", &out), 2) << out;
}

// Bad input exits 2 with its place; a run that does not hold what it was
// asked exits 1 and says what did not hold.
TEST(PelorinSim, ExitStatusAndMessageOfScenarioFaults) {
  struct Case {
    const char *name;
    std::string scenario;
    int status;
    const char *fragment;
  } cases[] = {
      {"unknown-service", R"({"faults": [{"service": "RT.GetVariabel", "status": "EFI_NOT_FOUND"}]})", 2,
       ": /faults/0/service: unknown service \"RT.GetVariabel\" (known: RT.ConvertPointer, "},
      {"fraction", R"({"hobs": {"guid": [{"guid": "77F7A464-7409-4A19-8AAE-3F36A2028B93", "size": 1.5}]}})", 2,
       ": /hobs/guid/0/size: expected a whole number, found 1.5"},
      {"deep", "[" + std::string(90000, '[') + std::string(90000, ']') + "]", 2,
       ":1:65: nested deeper than 64 levels of arrays and objects"},
      {"never-fires", R"({"default": true, "faults": [{"service": "BS.AllocatePages", "status": "EFI_DEVICE_ERROR"}]})",
       1, "Did not hold:\n  /faults/0: the fault never fired (the run made 0 call(s) of BS.AllocatePages)"},
      {"expectation", R"({"default": true, "expect": {"entryStatus": "EFI_NOT_FOUND", "unloaded": true}})", 1,
       "Did not hold:\n  /expect/entryStatus: the entry status is EFI_SUCCESS, expected EFI_NOT_FOUND\n"
       "  /expect/unloaded: the image was not unloaded\n"},
      {"holds", R"({"default": true, "expect": {"entryStatus": "EFI_SUCCESS"}})", 0, "Entry status   EFI_SUCCESS"},
      {"dead-loop-expected", R"({"variant": "Pelorin-Mask27", "expect": {"entryStatus": "EFI_SUCCESS"}})", 1,
       "/expect/entryStatus: the entry status is none (the entry point did not return), expected EFI_SUCCESS"},
      // A run that failed fails with or without "expect": here the entry
      // point never returns unasked (CommandLineTests: an image that
      // cannot be loaded).
      {"dead-loop-unasked", R"({"variant": "Pelorin-Mask27"})", 1,
       "Did not hold:\n  /: the run failed: the module entered CpuDeadLoop before its entry point returned"},
      {"dead-loop-asked", R"({"variant": "Pelorin-Mask27", "expect": {"deadLoop": true}})", 0, "CpuDeadLoop"},
      {"no-return-asked", R"({"variant": "Pelorin-Mask27", "expect": {"entryStatus": null}})", 0, "CpuDeadLoop"},
  };
  const TempDir dir("pelorin-exit");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / (std::string(c.name) + ".json");
    std::ofstream(path) << c.scenario;
    std::string out;
    EXPECT_EQ(RunSim("run " + path.string(), &out), c.status) << out.substr(0, 2000);
    EXPECT_NE(out.find(c.fragment), std::string::npos) << out.substr(0, 2000);
  }
}

// Under --firmware qemu bad input is refused before anything boots, with
// the file's name and the place, and never the JSON library's own text.
TEST(PelorinSim, FirmwareRunsRefuseBadInputNamingTheFile) {
  struct Case {
    const char *name;
    const char *scenario;
    const char *fragment;
  } cases[] = {
      {"bad-json", "{\n  \"variant\": ,\n}", ":2:14: not valid JSON"},
      {"bad-guid", R"({"variables": {"store": [{"name": "A", "guid": "nope", "hex": "00"}]}})",
       ": /variables/store/0/guid: expected a GUID"},
      {"flash-map", R"({"hobs": {"flashMap": {}}})", ": /hobs/flashMap: the HOB list is produced by the firmware"},
  };
  const TempDir dir("pelorin-qemu-refusals");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / (std::string(c.name) + ".json");
    std::ofstream(path) << c.scenario;
    std::string out;
    EXPECT_EQ(RunSim("run --firmware qemu " + path.string(), &out), 2) << out;
    EXPECT_NE(out.find(path.string() + c.fragment), std::string::npos) << out;
    EXPECT_EQ(out.find("json.exception"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace pelorin::host
