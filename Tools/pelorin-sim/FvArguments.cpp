#include "Tools/pelorin-sim/FvArguments.h"

#include "Host/Base/Guid.h"
#include "Host/Formats/FvFormat.h"
#include "Tools/pelorin-sim/Command.h"

namespace pelorin::sim {

using namespace pelorin::host;

std::unique_ptr<LoadedFlashImage> LoadVolumeImage(const std::string &path) {
  auto image = LoadFlashImage(path);
  if (image->tree.volumes.empty()) {
    std::string why = "no \"_FVH\" signature with a valid volume header at any 8-byte offset";
    for (const auto &problem : image->tree.problems) why += "; " + problem;
    Refuse(path + ": not a firmware volume or flash image: " + why);
  }
  return image;
}

EFI_GUID GuidArgument(const std::string &what, const std::string &text) {
  const auto guid = ParseGuid(text);
  if (!guid) Refuse(what + " \"" + text + "\" is not a GUID (registry form: D6A2CB7F-6A18-4E2F-B43B-9920A733700A)");
  return *guid;
}

std::uint8_t FileTypeArgument(const std::string &what, const std::string &text) {
  const auto type = ParseFileType(text);
  if (!type) {
    Refuse(what + " \"" + text + "\" is not a file type (a name as fv list prints it, such as DRIVER or DXE_CORE, " +
           "or a number from 0 to 0xFF)");
  }
  return *type;
}

}  // namespace pelorin::sim
