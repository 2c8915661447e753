// pelorin-fv build --out FILE [--base-dir DIR] DESCRIPTION.json
// pelorin-fv list FILE

#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>

#include "Host/Data/FvDescription.h"
#include "Host/Data/JsonValues.h"

using namespace pelorin::host;

// Builds a firmware volume image from a JSON description, or lists the contents of an existing
// one. Build goes from JSON to a spec to bytes, and the output is written only after both steps
// succeeded, so a bad description leaves an earlier image alone. Errors of either step gain the
// description's name and reach the outer handler, which returns 1.
int main(int argc, char **argv) {
  CLI::App app{"Firmware volume images in the PI format"};
  app.require_subcommand(1);

  std::string out;
  std::string description;
  std::string baseDir;
  auto *build = app.add_subcommand("build", "Build a volume image from a JSON description");
  build->add_option("--out", out, "Image file to write")->required();
  build->add_option("--base-dir", baseDir, "Directory of relative \"file\" names (default: the description's)");
  build->add_option("description", description, "JSON description")->required();

  std::string image;
  auto *list = app.add_subcommand("list", "List the files and sections of a volume image");
  list->add_option("image", image, "Volume image")->required();

  CLI11_PARSE(app, argc, argv);

  try {
    if (*build) {
      std::filesystem::path path(description);
      nlohmann::json json = ReadJsonFile(path);
      // An explicit --base-dir wins; otherwise relative names are resolved from where the
      // description lies, not from the current directory.
      std::filesystem::path base = baseDir.empty() ? path.parent_path() : std::filesystem::path(baseDir);
      FvSpec spec;
      try {
        spec = ParseFvDescription(json, "", base);
      } catch (const DescriptionError &e) {
        throw DescriptionError(description + ": " + e.what());
      }
      std::vector<std::uint8_t> bytes;
      try {
        bytes = BuildFv(spec);
      } catch (const FvSpecError &e) {
        // A spec can parse and still not be buildable; both faults are reported in the same form.
        throw DescriptionError(description + ": " + e.what());
      }
      WriteBinaryFile(out, bytes);
      return 0;
    }
    ParsedFv volume = LoadFvFile(image);
    std::cout << ListFv(volume);
    return 0;
  } catch (const std::exception &e) {
    std::cerr << "pelorin-fv: " << e.what() << "\n";
    return 1;
  }
}
