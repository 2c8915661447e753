// pelorin-sim flashmap build and flashmap dump: flash device maps from a
// JSON description, and a map's header and entries with its digests
// checked against the flash.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>

#include "Host/Base/Files.h"
#include "Host/Formats/FlashMapWriter.h"
#include "Host/Formats/JsonValues.h"
#include "Tools/pelorin-sim/Command.h"

namespace pelorin::sim {
namespace {

using namespace pelorin::host;

int FlashMapBuild(const std::string &description, const std::string &out, const std::string &flashOut) {
  std::filesystem::path path(description);
  nlohmann::json json = ReadJsonFile(path, "the flash map description");
  FlashMapImage image;
  FlashMapSpec spec;
  try {
    spec = ParseFlashMapDescription(json, "", path.parent_path());
    image = BuildFlashMap(spec);
  } catch (const DescriptionError &e) {
    throw DescriptionError(description + ": " + e.what());
  }
  WriteBinaryFile(out, image.map);
  std::cout << "wrote " << out << ": flash device map of " << image.map.size() << " bytes, " << spec.regions.size()
            << (spec.regions.size() == 1 ? " entry" : " entries") << "\n";
  if (!flashOut.empty()) {
    WriteBinaryFile(flashOut, image.flash);
    char base[24];
    std::snprintf(base, sizeof base, "0x%llX", static_cast<unsigned long long>(image.flashBase));
    std::cout << "wrote " << flashOut << ": " << image.flash.size() << " bytes of flash at " << base << "\n";
  }
  return kExitSuccess;
}

int FlashMapDump(const std::string &map, const std::string &flashIn, const std::string &flashBase, bool json) {
  std::vector<std::uint8_t> bytes = ReadBinaryFile(map, "the flash map", kMaxFlashMapBytes);
  std::vector<std::uint8_t> flash;
  std::uint64_t base = 0;
  if (!flashBase.empty() && flashIn.empty()) Refuse("flashmap dump: --flash-base needs --flash");
  if (!flashIn.empty()) {
    flash = ReadBinaryFile(flashIn, "the flash contents");
    if (flash.empty()) Refuse(flashIn + ": the flash contents are empty (0 bytes); give the flash the map describes");
    if (!flashBase.empty()) {
      try {
        base = NumberAt(nlohmann::json(flashBase), "--flash-base");
      } catch (const DescriptionError &e) {
        Refuse(std::string("flashmap dump: ") + e.what());
      }
    } else if (bytes.size() >= kFlashMapHeaderSize) {
      for (int i = 7; i >= 0; --i) {
        base = (base << 8) | bytes[20 + static_cast<std::size_t>(i)];
      }
    }
  }
  const FlashMapInspection inspection = InspectFlashMap(bytes, flash, base);
  if (json) {
    std::cout << FlashMapInspectionJson(inspection).dump(2) << "\n";
  } else {
    std::cout << FlashMapInspectionText(inspection);
  }
  FinishStandardOutput();
  for (const auto &problem : inspection.problems) std::cerr << "pelorin-sim: " << map << ": " << problem << "\n";
  for (const auto &mismatch : inspection.mismatches) std::cerr << "pelorin-sim: " << map << ": " << mismatch << "\n";
  if (!inspection.problems.empty()) return kExitBadInput;
  return inspection.mismatches.empty() ? kExitSuccess : kExitFailure;
}

}  // namespace

void AddFlashMapCommands(CLI::App &app, Commands &commands) {
  CLI::App *mapCmd = app.add_subcommand("flashmap", "Build or dump flash device maps");
  mapCmd->require_subcommand(1);
  struct MapArgs {
    std::string description, out, flashOut, map, flashIn, flashBase;
    bool json = false;
  };
  auto args = std::make_shared<MapArgs>();
  CLI::App *mapBuild = mapCmd->add_subcommand("build", "Build a map from a JSON description");
  mapBuild->add_option("description", args->description, "JSON description; see docs/Tools.md")->required();
  mapBuild->add_option("--out", args->out, "Map file to write")->required();
  mapBuild->add_option("--flash", args->flashOut, "Also write the flash contents (mapped at flashBase)");
  CLI::App *mapDump = mapCmd->add_subcommand(
      "dump",
      "Print a map's header and entries and check them (exit 2: a malformed map; 1: a digest that does "
      "not match the flash)");
  mapDump->add_option("map", args->map, "Map file")->required();
  mapDump->add_option("--flash", args->flashIn, "Flash contents to check the digests against");
  mapDump->add_option("--flash-base", args->flashBase, "Address of the flash contents (default: the map's FlashBase)");
  mapDump->add_flag("--json", args->json, "Print the map and its checks as JSON");

  commands.push_back({mapBuild, [args] { return FlashMapBuild(args->description, args->out, args->flashOut); }});
  commands.push_back({mapDump, [args] { return FlashMapDump(args->map, args->flashIn, args->flashBase, args->json); }});
}

}  // namespace pelorin::sim
