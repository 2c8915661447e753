// GUID and status helpers of the emulated platform.
#pragma once

#include <Uefi.h>
#include <Guid/EventGroup.h>
#include <Guid/HobList.h>
#include <Protocol/AcpiTable.h>
#include <Protocol/FirmwareVolume2.h>
#include <Protocol/Hash.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/PiPcd.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/SmmVariable.h>
#include <Protocol/StatusCode.h>

// The package's protocol headers are written for module sources, which
// include them inside extern "C".
extern "C" {
#include <Protocol/BoardId.h>
#include <Protocol/QuenServices.h>
}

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
  bool operator()(const EFI_GUID &a, const EFI_GUID &b) const { return std::memcmp(&a, &b, sizeof(EFI_GUID)) < 0; }
};

// Compile-time GUID constants for host code, from the kit's and the
// package's headers (the module's g...Guid globals live in the module
// images, not in the host).
namespace guids {
inline constexpr EFI_GUID kHobList = HOB_LIST_GUID;
inline constexpr EFI_GUID kEventExitBootServices = EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;
inline constexpr EFI_GUID kEventVirtualAddressChange = EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE;
inline constexpr EFI_GUID kPcdProtocol = EFI_PCD_PROTOCOL_GUID;
inline constexpr EFI_GUID kStatusCodeRuntimeProtocol = EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID;
inline constexpr EFI_GUID kAcpiTableProtocol = EFI_ACPI_TABLE_PROTOCOL_GUID;
inline constexpr EFI_GUID kHashProtocol = EFI_HASH_PROTOCOL_GUID;
inline constexpr EFI_GUID kHashAlgorithmSha256 = EFI_HASH_ALGORITHM_SHA256_GUID;
inline constexpr EFI_GUID kSmmBase2Protocol = EFI_SMM_BASE2_PROTOCOL_GUID;
inline constexpr EFI_GUID kSmmVariableProtocol = EFI_SMM_VARIABLE_PROTOCOL_GUID;
inline constexpr EFI_GUID kLoadedImageProtocol = EFI_LOADED_IMAGE_PROTOCOL_GUID;
inline constexpr EFI_GUID kFirmwareVolume2Protocol = EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID;
inline constexpr EFI_GUID kBoardIdProtocol = BOARD_ID_PROTOCOL_GUID;
inline constexpr EFI_GUID kQuenServicesProtocol = QUEN_SERVICES_PROTOCOL_GUID;
}  // namespace guids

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
