// What `fv extract` and `fv find` share: the image they read, refused
// when it holds no volume, and the GUIDs and file types of their command
// lines, refused (exit 2) with the word at fault.
#pragma once

#include <Uefi.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Host/Formats/FlashImage.h"

namespace pelorin::sim {

// The image's tree; bad input when the file cannot be read or holds no
// volume.
std::unique_ptr<host::LoadedFlashImage> LoadVolumeImage(const std::string &path);

// `text` as a GUID in registry form; `what` names it in the refusal
// ("fv find: the GUID \"x\"", "fv extract: --guid \"x\"").
EFI_GUID GuidArgument(const std::string &what, const std::string &text);

// A file type as `fv list` prints it (DRIVER, DXE_CORE, ...) or a number.
std::uint8_t FileTypeArgument(const std::string &what, const std::string &text);

}  // namespace pelorin::sim
