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

// UTF-8 <-> UCS-2 for names users type and read: nullopt for text that is
// not UTF-8 or holds a character outside UCS-2 (beyond U+FFFF, or a
// surrogate); a surrogate in a stored name reads back as U+FFFD.
std::optional<std::u16string> Utf8ToUcs2(std::string_view text);
std::string Ucs2ToUtf8(std::u16string_view text);

}  // namespace pelorin::host
