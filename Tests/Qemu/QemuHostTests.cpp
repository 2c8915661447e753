// The host side of the QEMU runner, without QEMU: what is refused, how a
// scenario becomes the harness's drive and plan, and how a capture becomes
// a report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "Host/Formats/FvParser.h"
#include "Host/Base/Guid.h"
#include "Host/Runners/QemuRunner.h"

namespace pelorin::host {
namespace {

using ::testing::HasSubstr;

// One row of the refusal table. The scenario is JSON text, and where is the JSON pointer that the
// refusal must name, such as "/hobs/bootMode". An empty where turns the expectation round: the
// scenario must be accepted.
struct RefusalCase {
  const char *name;
  const char *scenario;
  const char *where;  // empty: accepted
};

// Several rows mark where a boundary lies rather than a whole key: an empty faults list is
// accepted but one fault is refused, EfiBootServicesCode is accepted but EfiRuntimeServicesCode is
// refused, and hash may be absent while acpiTable and pcd may not. The name column becomes part of
// the test name, so it must stay unique and free of spaces and punctuation.
const RefusalCase kRefusals[] = {
    {"Plain", R"({"variant": "Pelorin"})", ""},
    {"BootModeHob", R"({"hobs": {"bootMode": 32}})", "/hobs/bootMode"},
    {"GuidHob", R"({"hobs": {"guid": []}})", "/hobs/guid"},
    {"FlashMapHob", R"({"hobs": {"flashMap": {}}})", "/hobs/flashMap"},
    {"BiosDataArea", R"({"biosDataArea": {"suppress": 1}})", "/biosDataArea"},
    {"Faults", R"({"faults": [{"service": "BS.AllocatePool", "status": "EFI_OUT_OF_RESOURCES"}]})", "/faults"},
    {"EmptyFaults", R"({"faults": []})", ""},
    {"After", R"({"after": [{"action": "ExitBootServices"}]})", "/after"},
    {"RuntimeCode", R"({"image": {"codeType": "EfiRuntimeServicesCode"}})", "/image/codeType"},
    {"BootCode", R"({"image": {"codeType": "EfiBootServicesCode"}})", ""},
    {"NotAvailableYet", R"({"variables": {"services": "not-available-yet"}})", "/variables/services"},
    {"Smm", R"({"protocols": {"smmBase2": {"inSmm": false}}})", "/protocols/smmBase2"},
    {"SmmVariable", R"({"protocols": {"smmVariable": true}})", "/protocols/smmVariable"},
    {"BoardId", R"({"protocols": {"boardId": 3}})", "/protocols/boardId"},
    {"Quen", R"({"protocols": {"quenServices": true}})", "/protocols/quenServices"},
    {"NoAcpiTable", R"({"protocols": {"acpiTable": false}})", "/protocols/acpiTable"},
    {"NoPcd", R"({"protocols": {"pcd": false}})", "/protocols/pcd"},
    {"HashAbsent", R"({"protocols": {"hash": false}})", ""},
};

class QemuRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Parses one row and hands the JSON straight to CheckExpressibleInFirmware, so no drive is built
// here. Another exception type is not caught and fails the test as well, because only a
// QemuRefusal counts as a refusal.
TEST_P(QemuRefusalTest, RefusesWhatFirmwareCannotExpress) {
  const auto &c = GetParam();
  const auto json = nlohmann::json::parse(c.scenario);
  // Accepted rows end here, since the checks below need a refusal to inspect.
  if (std::string(c.where).empty()) {
    EXPECT_NO_THROW(CheckExpressibleInFirmware(json));
    return;
  }
  try {
    CheckExpressibleInFirmware(json);
    FAIL() << "accepted " << c.scenario;
  } catch (const QemuRefusal &e) {
    // The path is compared whole through Where(), then looked for in the message, so both the
    // program's view and the user's text must point to the same place.
    EXPECT_EQ(e.Where(), c.where);
    EXPECT_THAT(e.what(), HasSubstr(c.where));
    EXPECT_THAT(e.what(), HasSubstr("not expressible in real firmware"));
  }
}

// The generator names each instance after its row. The outer param is gtest's parameter info, and
// its param member is the RefusalCase.
INSTANTIATE_TEST_SUITE_P(Table, QemuRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto &param) { return std::string(param.param.name); });

// Variables that firmware cannot hold are refused while the drive is laid out.
TEST(QemuDriveTest, RefusesVariablesFirmwareCannotHold) {
  // Each variable is put alone into the store, so the expected paths all have index 0. The first
  // two refusals name the field at fault; the third names the variable as a whole.
  struct Case {
    const char *variable;
    const char *where;
  } cases[] = {
      // (A variable without boot-service access is refused on both
      // platforms when the scenario is read: Tests/Sim.)
      {R"({"name": "Setup", "guid": "A04A27F4-DF00-4D42-B552-39511302113D", "attributes": 55, "hex": "00"})",
       "/variables/store/0/attributes"},
      {R"({"name": "Set up", "guid": "A04A27F4-DF00-4D42-B552-39511302113D", "hex": "00"})", "/variables/store/0/name"},
      {R"({"name": "Setup", "guid": "A04A27F4-DF00-4D42-B552-39511302113D", "size": 0})", "/variables/store/0"},
  };
  // Each pass wraps one variable in a complete scenario. ParseScenario stands outside the try
  // block because it has to accept all three: the refusal under test must come from
  // BuildQemuDrive.
  for (const auto &c : cases) {
    const auto json = nlohmann::json::parse(std::string(R"({"variables": {"store": [)") + c.variable + "]}}");
    const Scenario s = ParseScenario(json, ".");
    try {
      BuildQemuDrive(s, {0x4D, 0x5A}, {0x4D, 0x5A}, QemuOptions{});
      // A non-fatal failure, so the remaining cases still run after one is wrongly accepted.
      ADD_FAILURE() << "accepted " << c.variable;
    } catch (const QemuRefusal &e) {
      EXPECT_EQ(e.Where(), c.where) << c.variable;
    }
  }
}

// The default platform's flash map cannot go to firmware: the drive leaves
// it out and says so, where a scenario naming hobs.flashMap is refused.
TEST(QemuDriveTest, DefaultPlatformSaysItsFlashMapIsLeftOut) {
  // An empty scenario sets the baseline: without the default platform there is nothing to leave
  // out, so there are no notes.
  const Scenario own = ParseScenario(nlohmann::json::parse(R"({})"), ".");
  EXPECT_TRUE(BuildQemuDrive(own, {0x4D, 0x5A}, {0x4D, 0x5A}, QemuOptions{}).notes.empty());
  // The default platform passes the firmware check. Its flash map is dropped later, while the
  // drive is built, and leaves a note instead of an exception.
  const Scenario s = CheckScenarioForFirmware(nlohmann::json::parse(R"({"default": true})"), ".");
  const QemuDrive drive = BuildQemuDrive(s, {0x4D, 0x5A}, {0x4D, 0x5A}, QemuOptions{});
  // Fatal, because the next lines index the first note.
  ASSERT_EQ(drive.notes.size(), 1u);
  EXPECT_THAT(drive.notes[0], HasSubstr("the default platform's flash map is not given to firmware"));
  EXPECT_THAT(drive.notes[0], HasSubstr("the flash-map constructor asserts and no flash-map protocol is installed"));
  // Asking for the default platform does not excuse an explicit flash map: naming hobs.flashMap is
  // refused even beside "default": true.
  EXPECT_THROW(CheckScenarioForFirmware(nlohmann::json::parse(R"({"default": true, "hobs": {"flashMap": {}}})"), "."),
               QemuRefusal);
}

// Builds one drive with a variable, two PCDs and a volume, then checks the wording of the plan's
// lines, their order, and the files they refer to.
TEST(QemuDriveTest, PlanSetsVariablesServesPcdsAndLoadsAfterTheVolumes) {
  // The input spells its values differently from the plan, so the conversion shows: a lower-case
  // GUID, a token as a hex string with leading zeros, and another token as a plain number.
  const auto json = nlohmann::json::parse(R"({
    "variables": {"store": [
      {"name": "ApeiConfig", "guid": "5d8a3d77-98c5-4548-b168-e516f936c310", "attributes": 7, "hex": "0134"}]},
    "pcds": [{"tokenSpace": "AB7F4F3F-6859-4BB3-BD23-17EB2C82FAE6", "token": "0x000A0102", "type": "BOOLEAN", "value": 1},
             {"tokenSpace": "11111111-2222-3333-4444-555555555555", "token": 7, "type": "UINT64", "value": "0x1122334455"}],
    "firmwareVolumes": [{"files": [{"guid": "E778FF4C-980B-4BC5-B278-22590221F735", "sections": [{"hex": "AABB"}]}]}]
  })");
  const Scenario s = ParseScenario(json, ".");
  const std::vector<uint8_t> image = {0x4D, 0x5A, 1, 2, 3};
  QemuOptions options;
  const QemuDrive drive = BuildQemuDrive(s, image, {0x4D, 0x5A}, options);

  const std::string &plan = drive.plan;
  // The newlines on both sides pin the whole line, so an extra or missing field fails. The GUID
  // comes out in upper case and the data stays hex.
  EXPECT_THAT(plan, HasSubstr("\nVAR 5D8A3D77-98C5-4548-B168-E516F936C310 7 ApeiConfig 0134\n"));
  EXPECT_THAT(plan, HasSubstr("\nPCDSPACE AB7F4F3F-6859-4BB3-BD23-17EB2C82FAE6\n"));
  EXPECT_THAT(plan, HasSubstr("\nPCDSPACE 11111111-2222-3333-4444-555555555555\n"));
  EXPECT_THAT(plan, HasSubstr("\nPCD AB7F4F3F-6859-4BB3-BD23-17EB2C82FAE6 A0102 B 1\n"));
  EXPECT_THAT(plan, HasSubstr("\nPCD 11111111-2222-3333-4444-555555555555 7 8 1122334455\n"));
  // Order: listener and variables first, the wrapper before the volume,
  // the volume before the driver, the report last.
  const auto at = [&](const char *text) { return plan.find(text); };
  // find gives npos, the largest size_t, when a text is missing, so a missing left-hand text fails
  // its comparison. Each step from PCDWRAP to REPORT stands on the right of one comparison and on
  // the left of the next, which covers its presence too. The space in "PCD " keeps it from
  // matching PCDSPACE or PCDWRAP.
  EXPECT_LT(at("LISTEN"), at("VAR "));
  EXPECT_LT(at("PCD "), at("PCDWRAP"));
  EXPECT_LT(at("PCDWRAP"), at("FV FV0.FV"));
  EXPECT_LT(at("FV FV0.FV"), at("LOAD Pelorin.efi"));
  EXPECT_LT(at("LOAD Pelorin.efi"), at("REPORT"));
  EXPECT_LT(at("REPORT"), at("SHUTDOWN"));
  // The drive's files are keyed by the names the plan uses, and the driver goes in byte for byte.
  EXPECT_EQ(drive.files.at("Pelorin.efi"), image);
  // Fatal, since at() below would throw for a missing file.
  ASSERT_TRUE(drive.files.count("FV0.FV"));
  auto volume = ParseFv(drive.files.at("FV0.FV"));
  ASSERT_TRUE(volume.has_value());
  // Default options load the driver with LOAD, so no volume is made for the driver itself.
  EXPECT_EQ(drive.files.count("DRIVER.FV"), 0u);
}

// With QemuLoad::Dispatcher the driver travels inside a volume of its own and is started by its
// file GUID. The test parses that volume back and checks the file, its dependency section and its
// image.
TEST(QemuDriveTest, DispatcherVolumeHoldsTheDriverWithItsDependencies) {
  const Scenario s = ParseScenario(nlohmann::json::object(), ".");
  const std::vector<uint8_t> image = {0x4D, 0x5A, 9, 8, 7};
  QemuOptions options;
  options.load = QemuLoad::Dispatcher;
  const QemuDrive drive = BuildQemuDrive(s, image, {0x4D, 0x5A}, options);

  // DISPATCH must follow its FV line directly, because the GUID it names is that of the file
  // inside DRIVER.FV.
  EXPECT_THAT(drive.plan, HasSubstr("\nFV DRIVER.FV\nDISPATCH 1F4FD693-73FA-4374-9080-82C49A04618C\n"));
  // A LOAD line as well would start the driver a second time, outside the dispatcher.
  EXPECT_EQ(drive.plan.find("LOAD "), std::string::npos);
  auto volume = ParseFv(drive.files.at("DRIVER.FV"));
  ASSERT_TRUE(volume.has_value());
  ASSERT_EQ(volume->files.size(), 1u);
  const auto &file = volume->files[0];
  EXPECT_EQ(GuidToString(file.name), "1F4FD693-73FA-4374-9080-82C49A04618C");
  EXPECT_EQ(file.type, 0x07);  // DRIVER
  ASSERT_EQ(file.sections.size(), 2u);
  EXPECT_EQ(file.sections[0].type, 0x13);  // DXE_DEPEX
  const auto depexData = volume->SectionData(file.sections[0]);
  const std::vector<uint8_t> depex(depexData.begin(), depexData.end());
  // Two PUSH opcodes with a 16-byte GUID each, then AND and END: 1 + 16 + 1 + 16 + 2 = 36 bytes.
  // The opcodes therefore sit at 0, 17, 34 and 35. The expression is postfix, so AND joins the two
  // pushed results and both protocols must be present before the driver is dispatched.
  ASSERT_EQ(depex.size(), 1u + 16u + 1u + 16u + 2u);
  EXPECT_EQ(depex[0], 0x02);               // PUSH gEfiVariableArchProtocolGuid
  EXPECT_EQ(depex[17], 0x02);              // PUSH gEfiPcdProtocolGuid
  EXPECT_EQ(depex[34], 0x03);              // AND
  EXPECT_EQ(depex[35], 0x08);              // END
  EXPECT_EQ(file.sections[1].type, 0x10);  // PE32
  // Comparing with the five-byte image also shows that the section's data has neither its header
  // nor alignment padding in it.
  const auto pe32 = volume->SectionData(file.sections[1]);
  EXPECT_EQ(std::vector<uint8_t>(pe32.begin(), pe32.end()), image);
}

// A capture as the harness writes it: one debug record whose %a argument
// points into firmware memory (captured by MEM), one assertion, the entry
// status, protocols on two handles, PCDs, one ACPI table.
TEST(QemuCaptureTest, DecodesRecordsWithTheirCapturedMemory) {
  // EFI_DEBUG_INFO: level 0x40, slot 0 = 0x7F001000, format "[APEI] %a() Start\n".
  std::string info =
      "40000000"
      "0010007F00000000";
  // Eleven more argument slots of 8 bytes, 16 hex digits each, all zero. With the slot above they
  // make twelve, and the format string starts right after them.
  info += std::string(11 * 16, '0');
  const std::string format = "[APEI] %a() Start\n";
  // Turns the format into hex, two digits a character; the third element of the buffer holds
  // snprintf's terminator. The unsigned type keeps a byte above 0x7F from being sign-extended into
  // more digits.
  for (unsigned char ch : format) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", ch);
    info += hex;
  }
  // The string's terminator, then four more zero bytes that must not show up in the decoded text.
  info +=
      "00"
      "00000000";
  // EFI_DEBUG_ASSERT_DATA: line 57, "a.c", "X".
  std::string assertion = std::string(40, '0') + "39000000" + std::string(32, '0') +
                          "612E6300"
                          "5800";

  // The MEM line comes after the record that needs it, so the pointer 7F001000 can be resolved
  // only with later lines at hand; its bytes spell "Tavrin" and a terminator. The noise line is no
  // record and must be passed over. In PROTO lines the last two fields are the null-interface flag
  // and the image-handle flag. The ACPI bytes add up to the table's stated length: 4 + 4 + 1 + 1 +
  // 6 + 8 + 12 = 36, or 0x24.
  const std::string capture =
      "HARNESS BEGIN 1\n"
      "STEP PLAN PLAN.TXT 0\n"
      "noise the firmware wrote\n"
      "IMAGE 7E00000 9000\n"
      "REC 3 3050000 0 1F4FD693-73FA-4374-9080-82C49A04618C 9A4E9246-D553-11D5-87E2-00062945C3B9 " +
      info +
      "\n"
      "MEM 7F001000 54617672696E00\n"
      "REC 90000002 3050007 0 1F4FD693-73FA-4374-9080-82C49A04618C 335984BD-E805-409A-B8F8-D27ECE5FF7A6 " +
      assertion +
      "\n"
      "ENTRY 800000000000000E\n"
      "UNLOADED 1\n"
      "PROTO 7520E2BF-3A02-49C0-A03E-57B06D16A9FE 6F00000 1 0\n"
      "PROTO 4C8A2451-C207-405B-9694-99EA13251341 6E00000 0 1\n"
      "PROTO 4C8A2451-C207-405B-9694-99EA13251341 6F00000 0 0\n"
      "PCD AB7F4F3F-6859-4BB3-BD23-17EB2C82FAE6 A0505 2 203\n"
      "ACPI 53534454"
      "24000000"
      "02"
      "00"
      "5A594C544543"
      "4170656953736474" +
      std::string(24, '0') +
      "\n"
      "STEP VAR Setup 8000000000000002\n"
      "HARNESS END\n";
  const Report r = ParseQemuCapture(capture, "Pelorin");

  EXPECT_EQ(r.platform, "qemu");
  ASSERT_TRUE(r.entryStatusValue.has_value());
  // The ENTRY value is read as 64-bit hex. Its top bit marks an error, and the low part, 14, makes
  // it EFI_NOT_FOUND.
  EXPECT_EQ(*r.entryStatusValue, 0x800000000000000EULL);
  EXPECT_TRUE(r.unloaded);
  EXPECT_FALSE(r.deadLoop);

  ASSERT_EQ(r.log.size(), 2u);
  EXPECT_EQ(r.log[0].level, 0x40u);
  // Level and text come from the first record, with %a replaced by the string that the MEM line
  // supplied.
  EXPECT_EQ(r.log[0].text, "[APEI] Tavrin() Start\n");
  EXPECT_EQ(r.log[1].file, "a.c");
  // The line is stored little-endian: 39000000 is 0x39, which is 57.
  EXPECT_EQ(r.log[1].line, 57u);
  EXPECT_EQ(r.log[1].description, "X");
  // Records decoded into the log are kept as raw status codes as well.
  ASSERT_EQ(r.statusCodes.size(), 2u);
  EXPECT_EQ(r.statusCodes[1].type, 0x90000002u);
  EXPECT_EQ(r.statusCodes[1].dataType, "335984BD-E805-409A-B8F8-D27ECE5FF7A6");

  ASSERT_EQ(r.protocols.size(), 3u);
  EXPECT_EQ(r.protocols[0].name, "APEI platform support");
  EXPECT_TRUE(r.protocols[0].interfaceNull);
  EXPECT_TRUE(r.protocols[1].onImageHandle);
  // The firmware's handle addresses become report handles: entries 0 and 2 both carry 6F00000 and
  // must share one, while 6E00000 gets another.
  EXPECT_NE(r.protocols[0].handle, r.protocols[1].handle);
  EXPECT_EQ(r.protocols[0].handle, r.protocols[2].handle);  // same firmware handle, same number

  ASSERT_EQ(r.pcds.size(), 1u);
  EXPECT_EQ(r.pcds[0].name, "PcdZylApeiUefiVersion");
  // The line gives only a size of 2 bytes, from which the type name UINT16 follows. The value 203
  // is hex.
  EXPECT_EQ(r.pcds[0].type, "UINT16");
  EXPECT_EQ(r.pcds[0].value, 0x203u);

  ASSERT_EQ(r.acpiTables.size(), 1u);
  EXPECT_EQ(r.acpiTables[0].signature, "SSDT");
  EXPECT_EQ(r.acpiTables[0].oemTableId, "ApeiSsdt");
  EXPECT_EQ(r.acpiTables[0].length, 36u);
  // A SHA-256 digest is 32 bytes, so 64 hex digits.
  EXPECT_EQ(r.acpiTables[0].sha256.size(), 64u);

  // The notes are searched rather than indexed, so others may stand beside this one. Status
  // 8000000000000002 has to appear by its name, EFI_INVALID_PARAMETER.
  bool noted = false;
  for (const auto &n : r.notes) {
    noted = noted || (n.find("VAR Setup") != std::string::npos && n.find("EFI_INVALID_PARAMETER") != std::string::npos);
  }
  EXPECT_TRUE(noted) << "a failed harness step is reported";
}

// Slot 0 holds 7F002000 and the format is "%a", but no MEM line gives that address. The record
// must stay in the log, marked Undecodable, rather than be dropped or have its text made up. With
// no ENTRY line, the entry status stays empty.
TEST(QemuCaptureTest, PointerOutsideTheCapturedMemoryIsUndecodable) {
  std::string info =
      "40000000"
      "0020007F00000000" +
      std::string(11 * 16, '0') +
      "256100"
      "00000000";
  const Report r = ParseQemuCapture(
      "HARNESS BEGIN 1\nREC 3 3050000 0 1F4FD693-73FA-4374-9080-82C49A04618C 9A4E9246-D553-11D5-87E2-00062945C3B9 " +
          info + "\nHARNESS END\n",
      "Pelorin");
  ASSERT_EQ(r.log.size(), 1u);
  EXPECT_EQ(r.log[0].kind, decltype(r.log[0].kind)::Undecodable);
  EXPECT_FALSE(r.entryStatusValue.has_value());
}

TEST(QemuCaptureTest, DeadLoopAndUnfinishedRunsAreReported) {
  // A driver that spins never returns, so the capture has DEADLOOP in place of ENTRY, yet it still
  // ends with HARNESS END.
  const Report spun =
      ParseQemuCapture("HARNESS BEGIN 1\nIMAGE 1000 2000\nDEADLOOP 1388\nHARNESS END\n", "Pelorin-Mask27");
  EXPECT_TRUE(spun.deadLoop);
  EXPECT_FALSE(spun.entryStatusValue.has_value());

  // This capture stops after one record, without an end marker. That must not be taken for a dead
  // loop, and the record that did arrive is still reported.
  const Report cut = ParseQemuCapture("HARNESS BEGIN 1\nREC 3 3050000 0 NULL NULL -\n", "Pelorin");
  EXPECT_FALSE(cut.deadLoop);
  ASSERT_EQ(cut.statusCodes.size(), 1u);
  // NULL in a GUID field becomes an empty string, not the text "NULL".
  EXPECT_TRUE(cut.statusCodes[0].callerId.empty());
  bool noted = false;
  for (const auto &n : cut.notes) {
    noted = noted || n.find("did not finish") != std::string::npos;
  }
  EXPECT_TRUE(noted);
}

}  // namespace
}  // namespace pelorin::host
