// GUID and status helpers of the emulated platform.
#pragma once

#include <Uefi.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin::host {

// Registry form, upper case: "7739F24C-93D7-11D4-9A3A-0090273FC14D" (no braces).
std::string GuidToString(const EFI_GUID &guid);
// "NULL" for a null pointer, else GuidToString.
std::string GuidToString(const EFI_GUID *guid);
// Accepts the registry form in either case, with or without braces.
std::optional<EFI_GUID> ParseGuid(std::string_view text);

inline bool GuidEqual(const EFI_GUID &a, const EFI_GUID &b) {
  return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0;
}

struct GuidLess {
  bool operator()(const EFI_GUID &a, const EFI_GUID &b) const {
    return std::memcmp(&a, &b, sizeof(EFI_GUID)) < 0;
  }
};

// Compile-time GUID constants for host code (the module's g...Guid
// globals live in the module images, not in the host).
namespace guids {
inline constexpr EFI_GUID kHobList = {0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID kEventExitBootServices = {0x27ABF055, 0xB1B8, 0x4C26, {0x80, 0x48, 0x74, 0x8F, 0x37, 0xBA, 0xA2, 0xDF}};
inline constexpr EFI_GUID kEventVirtualAddressChange = {0x13FA7698, 0xC831, 0x49C7, {0x87, 0xEA, 0x8F, 0x43, 0xFC, 0xC2, 0x51, 0x96}};
inline constexpr EFI_GUID kPcdProtocol = {0x13A3F0F6, 0x264A, 0x3EF0, {0xF2, 0xE0, 0xDE, 0xC5, 0x12, 0x34, 0x2F, 0x34}};
inline constexpr EFI_GUID kStatusCodeRuntimeProtocol = {0xD2B2B828, 0x0826, 0x48A7, {0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0}};
inline constexpr EFI_GUID kAcpiTableProtocol = {0xFFE06BDD, 0x6107, 0x46A6, {0x7B, 0xB2, 0x5A, 0x9C, 0x7E, 0xC5, 0x27, 0x5C}};
inline constexpr EFI_GUID kHashProtocol = {0xC5184932, 0xDBA5, 0x46DB, {0xA5, 0xBA, 0xCC, 0x0B, 0xDA, 0x9C, 0x14, 0x35}};
inline constexpr EFI_GUID kHashAlgorithmSha256 = {0x51AA59DE, 0xFDF2, 0x4EA3, {0xBC, 0x63, 0x87, 0x5F, 0xB7, 0x84, 0x2E, 0xE9}};
inline constexpr EFI_GUID kSmmBase2Protocol = {0xF4CCBFB7, 0xF6E0, 0x47FD, {0x9D, 0xD4, 0x10, 0xA8, 0xF1, 0x50, 0xC1, 0x91}};
inline constexpr EFI_GUID kSmmVariableProtocol = {0xED32D533, 0x99E6, 0x4209, {0x9C, 0xC0, 0x2D, 0x72, 0xCD, 0xD9, 0x98, 0xA7}};
inline constexpr EFI_GUID kLoadedImageProtocol = {0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID kFirmwareVolume2Protocol = {0x220E73B6, 0x6BDB, 0x4413, {0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A}};
inline constexpr EFI_GUID kBoardIdProtocol = {0x5BE40F57, 0xFA68, 0x4610, {0xBB, 0xBF, 0xE9, 0xC5, 0xFC, 0xDA, 0xD3, 0x65}};
inline constexpr EFI_GUID kQuenServicesProtocol = {0x1C2E4602, 0xE3BA, 0x4B07, {0xE3, 0xB8, 0x35, 0x55, 0xA5, 0x1C, 0x61, 0x3A}};
}  // namespace guids

// "EFI_SUCCESS", "EFI_NOT_FOUND", "EFI_WARN_STALE_DATA", "EFI_NOT_AVAILABLE_YET", ...;
// an unnamed value gives "0x" and 16 hex digits.
std::string StatusName(EFI_STATUS status);
// Inverse of StatusName for the named values.
std::optional<EFI_STATUS> StatusFromName(std::string_view name);

// Memory type name as in the UEFI specification ("EfiBootServicesData").
std::string MemoryTypeName(EFI_MEMORY_TYPE type);

// ASCII <-> UCS-2 (CHAR16) helpers for variable names.
std::u16string ToUcs2(std::string_view ascii);
std::string FromUcs2(const CHAR16 *text);
std::string FromUcs2(std::u16string_view text);

}  // namespace pelorin::host
