// A scenario's flash map on the EDK II platform, without QEMU: what the
// platform refuses (naming the key), the map its PEIM gets (FlashBase at
// the platform's flash, digests of the platform's own bytes) and QEMU's
// fw_cfg arguments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "Host/Base/Guid.h"
#include "Host/Base/TempDir.h"
#include "Host/Formats/FlashMapWriter.h"
#include "Host/Runners/Edk2Runner.h"
#include "Host/Scenario/DefaultPlatform.h"
#include "Host/Scenario/Scenario.h"
#include "Tests/Edk2/Edk2Refusals.h"

namespace pelorin::host {
namespace {

using test::ExpectRefusedByKey;
using test::FixtureEdk2Platform;
using test::RefusalCase;

using ::testing::HasSubstr;
using ::testing::Not;

const std::filesystem::path kScenarioDir = std::filesystem::path(PELORIN_SOURCE_DIR) / "Scenarios" / "Edk2";
constexpr uint64_t kVarsSize = 0x84000;   // the 4 MiB build's OVMF_VARS.fd
constexpr uint64_t kCodeSize = 0x37C000;  // and OVMF_CODE.fd
constexpr const char *kVariableRegion = "D9DDACA2-0816-48F3-ADED-6B71656B248A";

// The platform as built from the host build's fixtures, with the 4 MiB
// build's flash sizes.
Edk2Platform FixturePlatform() {
  Edk2Platform platform = FixtureEdk2Platform();
  platform.varsSize = kVarsSize;
  platform.codeSize = kCodeSize;
  return platform;
}

// The repository's flash-map scenario for the platform.
nlohmann::json FlashMapScenario() {
  std::ifstream in(kScenarioDir / "flash-map.json");
  return nlohmann::json::parse(in);
}

void Check(const nlohmann::json &json) {
  CheckExpressibleOnEdk2(json, ParseScenario(json, kScenarioDir), FixturePlatform());
}

TEST(Edk2FlashMapTest, TheScenarioRunsThereAndFlashBaseIsBelowFourGiB) {
  EXPECT_NO_THROW(Check(FlashMapScenario()));
  EXPECT_EQ(Edk2FlashBase(FixturePlatform()), 0xFFC00000u);
  nlohmann::json json = FlashMapScenario();
  json["hobs"]["flashMap"]["flashBase"] = "0xFFC00000";
  json["hobs"]["flashMap"]["flashSize"] = "0x400000";
  EXPECT_NO_THROW(Check(json)) << "the platform's own base and size may be given";
}

TEST(Edk2FlashMapTest, WhatCannotGoToRealFlashIsRefusedByKey) {
  const std::string table = (defaults::AcpiFixtureDir() / "ApeiSsdt1.aml").string();
  const RefusalCase cases[] = {
      {"hex contents", [](auto &j) { j["hobs"]["flashMap"]["regions"][0]["hex"] = "00"; },
       "/hobs/flashMap/regions/0/hex"},
      {"file contents", [&](auto &j) { j["hobs"]["flashMap"]["regions"][1]["file"] = table; },
       "/hobs/flashMap/regions/1/file"},
      {"a fill", [](auto &j) { j["hobs"]["flashMap"]["regions"][1]["fill"] = "0xAB"; },
       "/hobs/flashMap/regions/1/fill"},
      {"a region not placed", [](auto &j) { j["hobs"]["flashMap"]["regions"][0]["place"] = false; },
       "/hobs/flashMap/regions/0/place"},
      {"another FlashBase", [](auto &j) { j["hobs"]["flashMap"]["flashBase"] = "0xFF000000"; },
       "/hobs/flashMap/flashBase"},
      {"another flash size", [](auto &j) { j["hobs"]["flashMap"]["flashSize"] = "0x800000"; },
       "/hobs/flashMap/flashSize"},
      {"a region past the flash's end", [](auto &j) { j["hobs"]["flashMap"]["regions"][1]["size"] = "0x400000"; },
       "/hobs/flashMap/regions/1/size"},
      {"a region after the flash", [](auto &j) { j["hobs"]["flashMap"]["regions"][0]["offset"] = "0x400000"; },
       "/hobs/flashMap/regions/0/offset"},
      {"a boot mode", [](auto &j) { j["hobs"]["bootMode"] = "0x20"; }, "/hobs/bootMode"},
      {"another HOB",
       [](auto &j) {
         j["hobs"]["guid"] = {{{"guid", kVariableRegion}, {"hex", "00"}}};
       },
       "/hobs/guid"},
      {"a board id without a map", [](auto &j) { j.erase("hobs"); }, "/protocols/boardId"},
  };
  ExpectRefusedByKey(FlashMapScenario(), Check, cases);
}

TEST(Edk2FlashMapTest, ABinaryMapGoesAsItIsButNotItsFlash) {
  const TempDir temp("pelorin-edk2-map");
  const std::filesystem::path dir = temp.Path();
  FlashMapSpec spec;
  spec.flashBase = 0xFFC00000;
  FlashRegionSpec region;
  region.type = *ParseGuid(kVariableRegion);
  region.size = 16;
  spec.regions = {region};
  const FlashMapImage image = BuildFlashMap(spec);
  {
    std::ofstream(dir / "map.bin", std::ios::binary)
        .write(reinterpret_cast<const char *>(image.map.data()), static_cast<std::streamsize>(image.map.size()));
    std::ofstream(dir / "flash.bin", std::ios::binary).write("\xFF\xFF", 2);
  }
  nlohmann::json json = FlashMapScenario();
  json["hobs"]["flashMap"] = {{"binary", (dir / "map.bin").string()}};
  EXPECT_NO_THROW(Check(json));
  const Scenario s = ParseScenario(json, kScenarioDir);
  const Edk2FlashMap built = BuildEdk2FlashMap(s, FixturePlatform(), std::vector<uint8_t>(kVarsSize + kCodeSize));
  EXPECT_EQ(built.map, image.map) << "a binary map is handed over byte for byte";
  json["hobs"]["flashMap"]["flash"] = (dir / "flash.bin").string();
  try {
    Check(json);
    ADD_FAILURE() << "a binary map's flash was taken";
  } catch (const QemuRefusal &e) {
    EXPECT_EQ(e.Where(), "/hobs/flashMap/flash");
  }
}

// The map the PEIM gets: FlashBase at the platform's flash, each entry
// over the platform's bytes, "auto" digests of those bytes, a given digest
// kept; a digest-checked region in the variable store is noted.
TEST(Edk2FlashMapTest, TheMapDigestsThePlatformsOwnFlash) {
  nlohmann::json json = FlashMapScenario();
  auto &regions = json["hobs"]["flashMap"]["regions"];
  regions.push_back({{"type", kVariableRegion}, {"id", 7}, {"offset", "0x100"}, {"size", "0x20"}});
  regions.push_back(
      {{"type", kVariableRegion}, {"id", 8}, {"offset", "0x84000"}, {"size", "0x10"}, {"hash", std::string(64, 'A')}});
  const Scenario s = ParseScenario(json, kScenarioDir);
  ASSERT_NO_THROW(CheckExpressibleOnEdk2(json, s, FixturePlatform()));
  std::vector<uint8_t> flash(kVarsSize + kCodeSize);
  for (size_t i = 0; i < flash.size(); i++) flash[i] = static_cast<uint8_t>(i * 31 + (i >> 12));

  const Edk2FlashMap built = BuildEdk2FlashMap(s, FixturePlatform(), flash);
  const FlashMapInspection map = InspectFlashMap(built.map, flash, 0xFFC00000);
  EXPECT_TRUE(map.problems.empty()) << FlashMapInspectionText(map);
  EXPECT_EQ(map.flashBase, 0xFFC00000u);
  ASSERT_EQ(map.entries.size(), regions.size());
  const size_t n = map.entries.size();
  for (size_t i = 0; i + 1 < n; i++) {
    SCOPED_TRACE(i);
    const auto &e = map.entries[i];
    const auto bytes = std::span(flash).subspan(e.regionOffset, e.regionSize);
    EXPECT_EQ(e.digest, Sha256(bytes)) << "the digest of the platform's bytes at 0x" << std::hex << e.regionOffset;
  }
  EXPECT_EQ(map.entries[n - 1].check, FlashMapInspection::Check::DoesNotMatch) << "a given digest is kept";
  EXPECT_EQ(map.entries[n - 2].regionOffset, 0x100u);
  const std::string notes = ::testing::PrintToString(built.notes);
  EXPECT_THAT(notes, HasSubstr("region " + std::to_string(n - 2) + " lies in the variable store"));
  EXPECT_THAT(notes, Not(HasSubstr("region 0 lies"))) << "the scenario's store region is not digest-checked";
  EXPECT_THAT(notes, Not(HasSubstr("region " + std::to_string(n - 1) + " lies"))) << "in the code, not the store";
  EXPECT_THAT(notes, HasSubstr("FlashBase 0xFFC00000"));
}

TEST(Edk2FlashMapTest, TheMapAndTheBoardIdGoThroughFwCfg) {
  const Scenario s = ParseScenario(FlashMapScenario(), kScenarioDir);
  ASSERT_TRUE(s.boardId);
  EXPECT_EQ(Edk2FlashMapArguments("/w/flash-map.bin", s),
            (std::vector<std::string>{"-fw_cfg", "name=opt/org.pelorin/flash-map,file=/w/flash-map.bin", "-fw_cfg",
                                      "name=opt/org.pelorin/board-id,string=" + std::to_string(*s.boardId)}));
  nlohmann::json json = FlashMapScenario();
  json["protocols"].erase("boardId");
  EXPECT_EQ(Edk2FlashMapArguments("/w/m.bin", ParseScenario(json, kScenarioDir)).size(), 2u)
      << "no board id: the platform's board-id protocol answers 0, as a platform without one";
}

}  // namespace
}  // namespace pelorin::host
