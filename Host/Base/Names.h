// Names of firmware values in host code: status codes, memory types, and
// the ASCII <-> UCS-2 conversions of variable names.
#pragma once

#include <Uefi.h>

#include <optional>
#include <string>
#include <string_view>

namespace pelorin::host {

// "EFI_SUCCESS", "EFI_NOT_FOUND", "EFI_WARN_STALE_DATA", "EFI_NOT_AVAILABLE_YET", ...;
// an unnamed value gives "0x" and 16 hex digits.
std::string StatusName(EFI_STATUS status);
// Inverse of StatusName for the named values.
std::optional<EFI_STATUS> StatusFromName(std::string_view name);

// Memory type name as firmware spells it ("EfiBootServicesData").
std::string MemoryTypeName(EFI_MEMORY_TYPE type);

// ASCII <-> UCS-2 (CHAR16) helpers for variable names.
std::u16string ToUcs2(std::string_view ascii);
std::string FromUcs2(const CHAR16 *text);
std::string FromUcs2(std::u16string_view text);

}  // namespace pelorin::host
