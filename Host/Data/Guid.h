// GUID hashing and the PI names of firmware file and section types.

#pragma once

#include <Uefi.h>

#include "Host/Guid.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin::host {

// ParseGuid, GuidToString, GuidEqual and GuidLess live in Host/Guid.h;
// this header adds hashing and the PI type names.

struct GuidHash {
  std::size_t operator()(const EFI_GUID &guid) const noexcept;
};

struct GuidEq {
  bool operator()(const EFI_GUID &a, const EFI_GUID &b) const noexcept { return GuidEqual(a, b); }
};

// A GUID from its 16 bytes in storage order (Data1..Data3 little-endian).
EFI_GUID GuidFromBytes(const std::uint8_t *bytes);

//
// Firmware file types (EFI_FV_FILETYPE_*) by PI name without the prefix:
// "RAW", "FREEFORM", "DRIVER", ..., "PAD". Names match in either case;
// "SMM", "SMM_CORE" and "COMBINED_SMM_DXE" are accepted as the older
// names of "MM", "MM_CORE" and "COMBINED_MM_DXE". A number ("0x19",
// "25") is accepted for types without a name.
//
std::optional<std::uint8_t> ParseFileType(std::string_view name);
// The PI name, or "0xNN" for a type without one.
std::string FileTypeName(std::uint8_t type);

//
// Section types (EFI_SECTION_*) by PI name without the prefix:
// "COMPRESSION", "GUID_DEFINED", ..., "RAW", "PEI_DEPEX", "MM_DEPEX"
// ("SMM_DEPEX" accepted). Numbers accepted as for file types.
//
std::optional<std::uint8_t> ParseSectionType(std::string_view name);
std::string SectionTypeName(std::uint8_t type);

}  // namespace pelorin::host

// Equality of GUIDs for host code and tests (EXPECT_EQ on EFI_GUID).
inline bool operator==(const GUID &a, const GUID &b) {
  return pelorin::host::GuidEqual(a, b);
}
