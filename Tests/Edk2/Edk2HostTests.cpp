// The EDK II platform runner without QEMU: what it refuses (naming the
// key), the plans of its two boots, and how it reads the run boot's
// debug console and COM1.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "Host/Runners/Edk2Runner.h"
#include "Host/Scenario/DefaultPlatform.h"
#include "Host/Scenario/Scenario.h"
#include "Tests/Edk2/Edk2Refusals.h"

namespace pelorin::host {
namespace {

using test::ExpectRefusedByKey;
using test::FixtureEdk2Platform;
using test::RefusalCase;

const std::filesystem::path kScenarioDir = std::filesystem::path(PELORIN_SOURCE_DIR) / "Scenarios" / "Differential";

// apei-enabled.json with the platform's volume: a scenario the platform can run.
nlohmann::json Runnable() {
  std::ifstream in(kScenarioDir / "apei-enabled.json");
  nlohmann::json json = nlohmann::json::parse(in);
  nlohmann::json sections = nlohmann::json::array();
  // One RAW section per table, so section 0 is ApeiSsdt1, 1 is OtherSsdt and 2 is ApeiSsdt2. The
  // refusal cases below address the sections by these indexes.
  for (const char *name : {"ApeiSsdt1", "OtherSsdt", "ApeiSsdt2"}) {
    sections.push_back(
        {{"type", "RAW"}, {"file", (defaults::AcpiFixtureDir() / (std::string(name) + ".aml")).string()}});
  }
  // The brace depth matters: nlohmann makes an object from a list of string-keyed pairs, and the
  // extra braces around it make an array of one. That gives the pointers the refusal cases expect,
  // such as /firmwareVolumes/0/files/0/sections/1.
  json["firmwareVolumes"] = {
      {{"files", {{{"guid", "E778FF4C-980B-4BC5-B278-22590221F735"}, {"type", "FREEFORM"}, {"sections", sections}}}}}};
  return json;
}

void Check(const nlohmann::json &json) {
  CheckExpressibleOnEdk2(json, ParseScenario(json, kScenarioDir), FixtureEdk2Platform());
}

TEST(Edk2RefusalTest, RunnableScenarioPasses) {
  EXPECT_NO_THROW(Check(Runnable()));
  // The default scenario names no firmwareVolumes key and still passes, while a full scenario with
  // that key erased is refused below.
  EXPECT_NO_THROW(Check(nlohmann::json{{"default", true}}));
}

TEST(Edk2RefusalTest, WhatThePlatformFixesIsRefusedByKey) {
  const RefusalCase cases[] = {
      {"another image", [](auto &j) { j["variant"] = "Pelorin-Mask27"; }, "/variant"},
      {"another PCD default", [](auto &j) { j["pcds"][0]["value"] = 1; }, "/pcds/0/value"},
      {"another PCD type", [](auto &j) { j["pcds"][2]["type"] = "UINT16"; }, "/pcds/2/type"},
      {"a PCD the database lacks", [](auto &j) { j["pcds"][1]["token"] = "0x000A0999"; }, "/pcds/1"},
      {"an APEI PCD missing", [](auto &j) { j["pcds"].erase(2); }, "/pcds"},
      {"no volume", [](auto &j) { j.erase("firmwareVolumes"); }, "/firmwareVolumes"},
      {"two volumes", [](auto &j) { j["firmwareVolumes"].push_back(j["firmwareVolumes"][0]); }, "/firmwareVolumes"},
      {"another table",
       [](auto &j) {
         j["firmwareVolumes"][0]["files"][0]["sections"][1] = {{"type", "RAW"}, {"hex", "00112233"}};
       },
       "/firmwareVolumes/0/files/0/sections/1"},
      {"tables in another order",
       [](auto &j) {
         auto &s = j["firmwareVolumes"][0]["files"][0]["sections"];
         std::swap(s[0], s[2]);
       },
       "/firmwareVolumes/0/files/0/sections/0"},
      {"a table missing", [](auto &j) { j["firmwareVolumes"][0]["files"][0]["sections"].erase(2); },
       "/firmwareVolumes/0/files/0/sections"},
      {"another file name",
       [](auto &j) { j["firmwareVolumes"][0]["files"][0]["guid"] = "00000000-0000-0000-0000-000000000001"; },
       "/firmwareVolumes/0/files/0/guid"},
      {"a volatile variable", [](auto &j) { j["variables"]["store"][1]["attributes"] = 6; },
       "/variables/store/1/attributes"},
      {"faults",
       [](auto &j) {
         j["faults"] = {{{"service", "BS.AllocatePool"}, {"status", "EFI_OUT_OF_RESOURCES"}}};
       },
       "/faults"},
  };
  ExpectRefusedByKey(Runnable(), Check, cases);
}

TEST(Edk2PlanTest, SetupWritesNonVolatileVariablesRunReadsThePlatform) {
  const Scenario s = ParseScenario(Runnable(), kScenarioDir);
  const std::string setup = Edk2SetupPlan(s);
  // The 7 is the UEFI attribute set non-volatile, boot service and runtime access. The volatile
  // case above uses 6, the same set without the non-volatile bit.
  EXPECT_NE(setup.find("VAR A04A27F4-DF00-4D42-B552-39511302113D 7 Setup "), std::string::npos) << setup;
  EXPECT_NE(setup.find("VAR 5D8A3D77-98C5-4548-B168-E516F936C310 7 ApeiConfig 0134120200"), std::string::npos);
  EXPECT_EQ(setup.find("PCDWRAP"), std::string::npos);
  EXPECT_TRUE(setup.ends_with("SHUTDOWN\n"));

  const std::string run = Edk2RunPlan(s);
  EXPECT_EQ(run.find("VAR "), std::string::npos) << "the variables are in the NV store already";
  EXPECT_EQ(run.find("PCDWRAP"), std::string::npos) << "the platform's own PCD protocol";
  EXPECT_NE(run.find("FIND 1F4FD693-73FA-4374-9080-82C49A04618C\n"), std::string::npos);
  // Tokens are written in hexadecimal without prefix or leading zeros. The B is the type letter
  // that ParseEdk2Run turns into BOOLEAN in the capture test below.
  EXPECT_NE(run.find("PCDGET AB7F4F3F-6859-4BB3-BD23-17EB2C82FAE6 A0102 B\n"), std::string::npos) << run;
  EXPECT_NE(run.find("PCDGET AB7F4F3F-6859-4BB3-BD23-17EB2C82FAE6 A0505 2\n"), std::string::npos);
  EXPECT_NE(run.find("PROTO 4C8A2451-C207-405B-9694-99EA13251341\n"), std::string::npos);
  // This relies on the two searches above: a missing PROTO would give npos, which is greater than
  // any position, and pass here unnoticed.
  EXPECT_LT(run.find("FIND"), run.find("PROTO")) << "the image handle is known before the protocols are reported";
}

TEST(Edk2CaptureTest, SerialIsCutAtTheCaptureDriversMarks) {
  // Text up to a \x1EP mark is a printed record, and text up to a \x1E- mark is dropped. So both
  // PROGRESS CODE lines go, the assert and the APEI line stay, the two adjacent marks give an
  // empty third record, and the console text after the last mark belongs to none.
  const std::string serial = std::string("boot text PROGRESS\r\n\x1E-") + "PROGRESS CODE: V1 I0\r\n\x1E-" +
                             "\r\nDXE_ASSERT!: a.c (1): x\r\n\x1EP" + "[APEI] INFO: one\r\n\x1EP" +
                             "PROGRESS CODE: V2 I0\r\n\x1E-" + "\x1EP" + "console text after BDS";
  EXPECT_EQ(PrintedRecords(serial),
            (std::vector<std::string>{"\r\nDXE_ASSERT!: a.c (1): x\r\n", "[APEI] INFO: one\r\n", ""}));
  EXPECT_TRUE(PrintedRecords("no marks at all").empty());
  EXPECT_TRUE(PrintedRecords("text before the first mark\x1EP").empty()) << "nothing before the first mark is a record";
}

TEST(Edk2CaptureTest, RunBootReportsFromTheDxeCoresLogAndTheHarness) {
  const std::string guid = "1F4FD693-73FA-4374-9080-82C49A04618C";
  const std::string failed = "CAPTURE BEGIN 1 0\nLoading driver " + guid +
                             "\nLoading driver at 0x00006C30000 EntryPoint=0x00006C3208E Pelorin.efi\n"
                             "PCD line of OVMF's own log\n"
                             "Error: Image at 00006C30000 start failed: Not Found\n"
                             "Loading driver 00000000-0000-0000-0000-000000000001\n"
                             "Error: Image at 00007000000 start failed: Unsupported\n"
                             "HARNESS BEGIN 1\nUNLOADED 1\nHARNESS END\n";
  const Report r = ParseEdk2Run(failed, "");
  EXPECT_EQ(r.platform, "edk2");
  ASSERT_TRUE(r.entryStatusValue.has_value());
  EXPECT_EQ(*r.entryStatusValue, 0x800000000000000EULL) << "Not Found, not the next driver's Unsupported";
  EXPECT_TRUE(r.unloaded);
  EXPECT_TRUE(r.pcds.empty()) << "OVMF's own log is not read as harness lines";

  const std::string resident = "CAPTURE BEGIN 1 0\nLoading driver " + guid +
                               "\nHARNESS BEGIN 1\nIMAGE 6C30000 3D40\nUNLOADED 0\n"
                               "PCD AB7F4F3F-6859-4BB3-BD23-17EB2C82FAE6 A0102 B 2\nHARNESS END\n";
  const Report s = ParseEdk2Run(resident, "");
  EXPECT_FALSE(s.entryStatusValue.has_value()) << "a success is not logged";
  EXPECT_FALSE(s.unloaded);
  ASSERT_EQ(s.pcds.size(), 1u);
  EXPECT_EQ(s.pcds[0].type, "BOOLEAN");
  EXPECT_EQ(s.pcds[0].value, 2u);

  // The capture window's lines follow the debug console text; a window
  // that overflowed fails the run (the later records are missing).
  const std::string rec = "REC 80000003 3 0 " + guid + " NULL -\n";
  const std::string windowed = "CAPTURE BEGIN 1 0 WINDOW 100000000 200000\nLoading driver " + guid +
                               "\nHARNESS BEGIN 1\nUNLOADED 0\nHARNESS END\n" + rec;
  const Report w = ParseEdk2Run(windowed, "");
  EXPECT_EQ(w.statusCodes.size(), 1u) << "the window's record is read";
  EXPECT_TRUE(w.runFailure.empty()) << w.runFailure;
  const Report lost = ParseEdk2Run(windowed + "\nCAPTURE OVERFLOW\n", "");
  EXPECT_EQ(lost.runFailure, "the capture window overflowed");

  const Report none = ParseEdk2Run("HARNESS BEGIN 1\nHARNESS END\n", "");
  EXPECT_TRUE(std::any_of(none.notes.begin(), none.notes.end(),
                          [](const std::string &n) { return n.find("did not load Pelorin") != std::string::npos; }));
}

}  // namespace
}  // namespace pelorin::host
