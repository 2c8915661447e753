// pelorin-sim fv build and fv list: firmware volumes from a JSON
// description, and the tree of a volume or whole flash image, checked.
#include <filesystem>
#include <iostream>
#include <memory>

#include "Host/Base/Files.h"
#include "Host/Base/Guid.h"
#include "Host/Formats/FlashImage.h"
#include "Host/Formats/FvDescription.h"
#include "Host/Formats/FvFormat.h"
#include "Host/Formats/FvWriter.h"
#include "Host/Formats/JsonValues.h"
#include "Host/Pe/ImageFacts.h"
#include "Tools/pelorin-sim/Command.h"
#include "Tools/pelorin-sim/FvArguments.h"
#include "Tools/pelorin-sim/GuidNamesOption.h"

namespace pelorin::sim {
namespace {

using namespace pelorin::host;

int FvBuild(const std::string &description, const std::string &out, const std::string &baseDir) {
  std::filesystem::path path(description);
  nlohmann::json json = ReadJsonFile(path, "the volume description");
  std::filesystem::path base = baseDir.empty() ? path.parent_path() : std::filesystem::path(baseDir);
  std::vector<std::uint8_t> bytes;
  FvSpec spec;
  try {
    spec = ParseFvDescription(json, "", base);
    bytes = BuildFv(spec);
  } catch (const DescriptionError &e) {
    throw DescriptionError(description + ": " + e.what());
  } catch (const FvSpecError &e) {
    // The key at fault, as the description's own errors name it.
    throw DescriptionError(description + ": " + (e.Key().empty() ? "" : e.Key() + ": ") + e.what());
  }
  WriteBinaryFile(out, bytes);
  const char *fileSystem = GuidEqual(spec.fileSystem, fv::kFileSystem3Guid)   ? "FFS3"
                           : GuidEqual(spec.fileSystem, fv::kFileSystem2Guid) ? "FFS2"
                                                                              : "custom file system";
  std::cout << "wrote " << out << ": " << fileSystem << " volume of " << bytes.size() << " bytes, " << spec.files.size()
            << (spec.files.size() == 1 ? " file" : " files") << "\n";
  return kExitSuccess;
}

// A listing is a check: a file with no volume in it is refused, and one
// whose tree shows faults is listed with each fault on standard error
// after it.
int FvList(const std::string &path, bool json, bool all, const std::vector<std::string> &nameDirs) {
  const GuidNames names = LoadGuidNames(nameDirs);
  const auto image = LoadVolumeImage(path);
  pe::AddImageFacts(image->tree);
  const FlashListing listing{.names = &names, .all = all};
  if (json) {
    std::cout << FlashImageJson(image->tree, listing).dump(2) << "\n";
  } else {
    std::cout << FlashImageText(image->tree, listing);
  }
  FinishStandardOutput();
  const std::vector<std::string> faults = FlashImageFaults(image->tree);
  for (const auto &fault : faults) std::cerr << "pelorin-sim: " << path << ": " << fault << "\n";
  return faults.empty() ? kExitSuccess : kExitFailure;
}

}  // namespace

void AddFvCommands(CLI::App &app, Commands &commands) {
  CLI::App *fvCmd = app.add_subcommand("fv", "Build or list firmware volume images");
  fvCmd->require_subcommand(1);
  struct FvArgs {
    std::string description, out, baseDir, image;
    bool json = false;
    bool all = false;
    std::vector<std::string> names;
  };
  auto args = std::make_shared<FvArgs>();
  CLI::App *fvBuild = fvCmd->add_subcommand("build", "Build a volume image from a JSON description");
  fvBuild->add_option("description", args->description, "JSON description; see docs/Tools.md")->required();
  fvBuild->add_option("--out", args->out, "Image file to write")->required();
  fvBuild->add_option("--base-dir", args->baseDir, "Directory of relative \"file\" names (default: the description's)");
  CLI::App *fvList = fvCmd->add_subcommand(
      "list",
      "List the volumes, files and sections of a volume or whole flash image and check them (exit 2: no volume in "
      "it; 1: a volume the DXE core calls corrupted, a damaged file or section, or a wrong checksum)");
  fvList->add_option("image", args->image, "Volume or flash image")->required();
  fvList->add_flag("--json", args->json, "Print the tree as JSON");
  fvList->add_flag("--all", args->all,
                   "Also list the files the DXE core does not (deleted, header not valid, data not valid), marked "
                   "with their state");
  AddGuidNamesOption(*fvList, args->names);

  commands.push_back({fvBuild, [args] { return FvBuild(args->description, args->out, args->baseDir); }});
  commands.push_back({fvList, [args] { return FvList(args->image, args->json, args->all, args->names); }});
  AddFvExtractCommand(*fvCmd, commands);
  AddFvFindCommand(*fvCmd, commands);
}

}  // namespace pelorin::sim
