// Names for the volumes, files and sections of a flash image's tree
// (FlashImage.h), one path component each: the directories and files
// `pelorin-sim fv extract` writes, and the place `fv find` shows for a
// match. Each is one safe file name whatever the image holds (no '/', no
// "..", no control character, no leading dot or dash, bounded length) and
// unique among its siblings:
//
//   volume<i>-<offset>[-<FvName>]        volume1-0x84000-48DB5E17-707C-472D-91CD-1613E7EF51B0
//   [<name>-]<GUID>[-<n>]                DxeCore-D6A2CB7F-6A18-4E2F-B43B-9920A733700A
//   <i>-<type>[-<definition>][.<ext>]    0-PE32.efi, 1-TE.te, 2-USER_INTERFACE.bin, 3-GUID_DEFINED-LZMA
//
// Files take the name their USER_INTERFACE section gives them, else the
// one a GuidNamer knows for their GUID; the n-th file of a volume whose
// name another file already has (the same name and GUID, compared without
// case) gets "-<n>" after it. Sections that hold other sections or a
// volume (COMPRESSION, GUID_DEFINED, FIRMWARE_VOLUME_IMAGE) are
// directories; the rest are files: PE32 images ".efi", TE images ".te",
// anything else ".bin".

#pragma once

#include <Uefi.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Host/Formats/FlashImage.h"

namespace pelorin::host {

// The name of a GUID the image does not name itself (a file without a
// USER_INTERFACE section, a GUID-defined section's definition); empty when
// it knows none. An empty function knows none.
using GuidNamer = std::function<std::string(const EFI_GUID &)>;

// The longest name taken from an image into a path component.
inline constexpr std::size_t kMaxImageNameLength = 64;

// `text` as part of one file name: every character that is not printable
// ASCII, and '/', '\\', ':', '*', '?', '"', '<', '>', '|', becomes '_';
// dots, dashes and spaces in front and dots and spaces at the end are
// dropped; at most `maxLength` characters are kept. Can be empty.
std::string SafeFileName(std::string_view text, std::size_t maxLength = kMaxImageNameLength);

// "volume<index>-<offset>[-<FvName>]".
std::string VolumeEntryName(const FlashVolume &volume, std::size_t index);

// The name a file is known by: its USER_INTERFACE text, else what `names`
// gives for its GUID, else none.
std::optional<std::string> FileKnownName(const FlashFile &file, const GuidNamer &names = {});

// The names of a volume's files, in file order, unique in the volume.
std::vector<std::string> FileEntryNames(const FlashVolume &volume, const GuidNamer &names = {});

// Whether a file of this type holds sections (0x02..0x0F); the others
// (RAW, PAD, OEM, debug and FFS types) hold data of their own.
bool FileTypeHoldsSections(std::uint8_t type);

// Whether the section is written as a directory (it holds sections or a
// volume, or would when it is opened).
bool SectionIsContainer(const FlashSection &section);

// "<index>-<type>[-<definition>][.<ext>]".
std::string SectionEntryName(const FlashSection &section, std::size_t index, const GuidNamer &names = {});

}  // namespace pelorin::host
