// pelorin-flashmap build --out MAP [--flash FLASH] DESCRIPTION.json
// pelorin-flashmap dump MAP [--flash FLASH --flash-base ADDRESS]

#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>

#include "Host/Data/FlashMapWriter.h"
#include "Host/Data/JsonValues.h"

using namespace pelorin::host;

// Builds a flash device map from a JSON description, or prints an existing map and checks it
// against flash contents. Build parses the description, resolving against its directory, and
// writes the map and, if asked, the flash. Dump reads the files and settles the flash's base
// address before printing. Exceptions end up in one handler that prints the message and returns 1.
int main(int argc, char **argv) {
  CLI::App app{"Flash device maps"};
  app.require_subcommand(1);

  std::string out;
  std::string flashOut;
  std::string description;
  auto *build = app.add_subcommand("build", "Build a map from a JSON description");
  build->add_option("--out", out, "Map file to write")->required();
  build->add_option("--flash", flashOut, "Also write the flash contents (mapped at flashBase)");
  build->add_option("description", description, "JSON description")->required();

  std::string map;
  std::string flashIn;
  std::string flashBase;
  auto *dump = app.add_subcommand("dump", "Print a map's header and entries");
  dump->add_option("map", map, "Map file")->required();
  dump->add_option("--flash", flashIn, "Flash contents to check the digests against");
  dump->add_option("--flash-base", flashBase, "Address of the flash contents (default: the map's FlashBase)");

  CLI11_PARSE(app, argc, argv);

  try {
    if (*build) {
      std::filesystem::path path(description);
      nlohmann::json json = ReadJsonFile(path);
      FlashMapImage image;
      try {
        image = BuildFlashMap(ParseFlashMapDescription(json, "", path.parent_path()));
      } catch (const DescriptionError &e) {
        // Puts the description's file name in front, as the parser was given only the JSON and a
        // directory.
        throw DescriptionError(description + ": " + e.what());
      }
      WriteBinaryFile(out, image.map);
      if (!flashOut.empty()) WriteBinaryFile(flashOut, image.flash);
      return 0;
    }
    std::vector<std::uint8_t> bytes = ReadBinaryFile(map);
    std::vector<std::uint8_t> flash;
    std::uint64_t base = 0;
    if (!flashIn.empty()) {
      flash = ReadBinaryFile(flashIn);
      if (!flashBase.empty()) {
        // Wrapped as a JSON string so that NumberAt can read the address.
        base = NumberAt(nlohmann::json(flashBase), "--flash-base");
      } else if (bytes.size() >= kFlashMapHeaderSize) {
        // Reads the little-endian 64-bit base at bytes 20 to 27, highest byte first: 00 00 80 FF
        // 00 00 00 00 gives 0xFF800000. A map shorter than its header leaves base at 0.
        for (int i = 7; i >= 0; --i) base = (base << 8) | bytes[20 + static_cast<std::size_t>(i)];
      }
    }
    std::cout << DumpFlashMap(bytes, flash, base);
    return 0;
  } catch (const std::exception &e) {
    std::cerr << "pelorin-flashmap: " << e.what() << "\n";
    return 1;
  }
}
