// Compile-time GUID constants of the services and protocols the emulated
// platform serves, from the kit's and the package's headers (the module's
// g...Guid globals live in the module images, not in the host).
#pragma once

#include <Uefi.h>
#include <Guid/DxeServices.h>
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

namespace pelorin::host::guids {

inline constexpr EFI_GUID kHobList = HOB_LIST_GUID;
inline constexpr EFI_GUID kDxeServicesTable = DXE_SERVICES_TABLE_GUID;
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

}  // namespace pelorin::host::guids
