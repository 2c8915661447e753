// The service probes (Qemu/Probe/ServiceProbes.h) on the emulated platform:
// every outcome must be the one of the shared table ServiceProbes.txt, the
// table the edk2 test holds EDK II's firmware to (its "~" rows where the
// emulated platform differs on purpose).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Host/Formats/FvDescription.h"
#include "Host/Platform/Fv2Protocol.h"
#include "Host/Platform/KnownGuids.h"
#include "Host/Platform/Platform.h"
#include "Host/Scenario/DefaultPlatform.h"
#include "Qemu/Probe/ServiceProbes.h"

namespace pelorin::host {
namespace {

// Runs the probe routine once on an emulated platform and checks the printed outcomes against a
// text table. The routine writes through a callback into a process-wide list, which has to be
// emptied before the run and is split into names and outcomes after it. The comparison goes both
// ways, so a probe that did not run and a probe without a row both fail.
const std::filesystem::path kProbeDir = std::filesystem::path(PELORIN_SOURCE_DIR) / "Qemu" / "Probe";

std::vector<std::string> &Lines() {
  static std::vector<std::string> lines;
  return lines;
}

void PutLine(const CHAR8 *line) {
  Lines().emplace_back(line);
}

// {case: outcome}: the firmware rows, replaced by "~" rows.
std::map<std::string, std::string> ExpectedOutcomes() {
  std::ifstream in(kProbeDir / "ServiceProbes.txt");
  std::map<std::string, std::string> table;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    bool emulated = line.rfind("~ ", 0) == 0;
    if (emulated) line = line.substr(2);
    auto space = line.find(' ');
    std::string name = line.substr(0, space);
    std::string outcome = space == std::string::npos ? "" : line.substr(space + 1);
    // A "~ " row overwrites while a plain row only fills a gap, so the two may stand in either
    // order: "X a" and "~ X b" give b for X both ways. Of two plain rows for one name the first
    // counts.
    if (emulated || table.count(name) == 0) table[name] = outcome;
  }
  return table;
}

TEST(ServiceProbes, AgreeWithTheFirmwareTable) {
  Platform platform;
  defaults::DefineApeiPcds(platform);
  std::ifstream description(kProbeDir / "ServiceProbeVolume.json");
  auto image = BuildFv(ParseFvDescription(nlohmann::json::parse(description), "ServiceProbeVolume.json", kProbeDir));
  auto parsed = ParseFv(image);
  ASSERT_TRUE(parsed.has_value());
  Fv2Volume volume(std::move(*parsed));

  Image &started = platform.LoadImage("EmptyModule");
  ASSERT_EQ(started.Start(), EFI_SUCCESS);
  Image &loaded = platform.LoadImage("EmptyModule");

  Lines().clear();
  SERVICE_PROBE_CONTEXT context{};
  context.Bs = platform.BootServices();
  context.Rt = platform.RuntimeServices();
  context.Fv = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(volume.Interface());
  context.Pcd = static_cast<EFI_PCD_PROTOCOL *>(platform.LocateInterface(guids::kPcdProtocol));
  ASSERT_NE(context.Pcd, nullptr);
  context.Ds = static_cast<EFI_DXE_SERVICES *>(platform.FindConfigurationTable(guids::kDxeServicesTable));
  ASSERT_NE(context.Ds, nullptr);
  context.StartedImage = started.Handle();
  context.LoadedImage = loaded.Handle();
  context.Put = PutLine;
  ServiceProbeRun(&context);

  std::map<std::string, std::string> seen;
  for (std::string line : Lines()) {
    ASSERT_EQ(line.rfind("PROBE ", 0), 0u) << line;
    line = line.substr(6, line.size() - 7);
    auto space = line.find(' ');
    seen[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  auto expected = ExpectedOutcomes();
  for (const auto &[name, outcome] : expected) {
    auto it = seen.find(name);
    ASSERT_NE(it, seen.end()) << name << " did not run";
    EXPECT_EQ(it->second, outcome) << name;
  }
  for (const auto &[name, outcome] : seen) {
    EXPECT_EQ(expected.count(name), 1u) << name << " " << outcome << " is not in the table";
  }
  EXPECT_TRUE(loaded.Unloaded()) << "an image never started is unloaded";
  EXPECT_FALSE(started.Unloaded());
}

}  // namespace
}  // namespace pelorin::host
