// The platform's own interface layouts (Host/Abi.h) must match the kit's
// headers that module code compiles against, member for member.
#include <Uefi.h>
#include <PiDxe.h>
#include <Pi/PiHob.h>
#include <Pi/PiSmmCis.h>
#include <Pi/PiStatusCode.h>
#include <Protocol/AcpiTable.h>
#include <Protocol/Hash.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/PiPcd.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/SmmVariable.h>
#include <Protocol/StatusCode.h>
#include <Library/KitHostHooks.h>

#include "Host/Abi.h"

namespace pelorin::host::abi {

// Evaluated while compiling, so a mismatch stops the build and nothing is left to run. Equal sizes
// alone do not show equal order, hence the offset checks beside them.
#define SAME_SIZE(Ours, Kit) static_assert(sizeof(Ours) == sizeof(Kit), #Ours " matches " #Kit)
// Takes a field name for each side, because the two structures may name the same slot differently.
#define SAME_OFFSET(Ours, Kit, OurField, KitField) \
  static_assert(OFFSET_OF(Ours, OurField) == OFFSET_OF(Kit, KitField), #Ours "." #OurField " matches " #Kit)

SAME_SIZE(HobGenericHeader, EFI_HOB_GENERIC_HEADER);
SAME_SIZE(HobHandoffInfoTable, EFI_HOB_HANDOFF_INFO_TABLE);
SAME_OFFSET(HobHandoffInfoTable, EFI_HOB_HANDOFF_INFO_TABLE, BootMode, BootMode);
SAME_OFFSET(HobHandoffInfoTable, EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList, EfiEndOfHobList);
SAME_SIZE(HobGuidType, EFI_HOB_GUID_TYPE);
// The kit defines these as macros, so the values are compared directly; no size or offset check
// would notice a differing constant.
static_assert(kHobTypeHandoff == EFI_HOB_TYPE_HANDOFF && kHobTypeGuidExtension == EFI_HOB_TYPE_GUID_EXTENSION &&
              kHobTypeEndOfHobList == EFI_HOB_TYPE_END_OF_HOB_LIST);

SAME_SIZE(StatusCodeData, EFI_STATUS_CODE_DATA);
SAME_SIZE(StatusCodeProtocol, EFI_STATUS_CODE_PROTOCOL);

SAME_SIZE(PcdProtocol, EFI_PCD_PROTOCOL);
// The checked slots are spread from the second member to the last, so a slot added or lost on one
// side shows up near the place where the tables part.
SAME_OFFSET(PcdProtocol, EFI_PCD_PROTOCOL, Get8, Get8);
SAME_OFFSET(PcdProtocol, EFI_PCD_PROTOCOL, Get64, Get64);
SAME_OFFSET(PcdProtocol, EFI_PCD_PROTOCOL, GetSize, GetSize);
SAME_OFFSET(PcdProtocol, EFI_PCD_PROTOCOL, Set8, Set8);
SAME_OFFSET(PcdProtocol, EFI_PCD_PROTOCOL, SetBool, SetBool);
SAME_OFFSET(PcdProtocol, EFI_PCD_PROTOCOL, GetNextTokenSpace, GetNextTokenSpace);

SAME_SIZE(AcpiTableProtocol, EFI_ACPI_TABLE_PROTOCOL);
SAME_SIZE(HashProtocol, EFI_HASH_PROTOCOL);
SAME_SIZE(HashOutput, EFI_HASH_OUTPUT);

SAME_SIZE(SmmBase2Protocol, EFI_SMM_BASE2_PROTOCOL);
SAME_SIZE(SmmSystemTable2, EFI_SMM_SYSTEM_TABLE2);
// The kit holds memory and port access in a single SmmIo member, where this layout has SmmIoMem
// and SmmIoIo. Only the start can be compared by name; the next line, on SmmAllocatePool, confirms
// that both forms take the same space.
SAME_OFFSET(SmmSystemTable2, EFI_SMM_SYSTEM_TABLE2, SmmIoMem, SmmIo);
SAME_OFFSET(SmmSystemTable2, EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool, SmmAllocatePool);
SAME_OFFSET(SmmSystemTable2, EFI_SMM_SYSTEM_TABLE2, SmmFreePool, SmmFreePool);
SAME_OFFSET(SmmSystemTable2, EFI_SMM_SYSTEM_TABLE2, SmmInstallProtocolInterface, SmmInstallProtocolInterface);
SAME_OFFSET(SmmSystemTable2, EFI_SMM_SYSTEM_TABLE2, SmmRegisterProtocolNotify, SmmRegisterProtocolNotify);
SAME_OFFSET(SmmSystemTable2, EFI_SMM_SYSTEM_TABLE2, SmmLocateProtocol, SmmLocateProtocol);
SAME_SIZE(SmmVariableProtocol, EFI_SMM_VARIABLE_PROTOCOL);

// The offsets below straddle the two memory-type enums, so a different enum width on either side
// would move Unload.
SAME_SIZE(LoadedImageProtocol, EFI_LOADED_IMAGE_PROTOCOL);
SAME_OFFSET(LoadedImageProtocol, EFI_LOADED_IMAGE_PROTOCOL, ImageBase, ImageBase);
SAME_OFFSET(LoadedImageProtocol, EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType, ImageCodeType);
SAME_OFFSET(LoadedImageProtocol, EFI_LOADED_IMAGE_PROTOCOL, Unload, Unload);

SAME_SIZE(KitHostHooks, KIT_HOST_HOOKS);
SAME_OFFSET(KitHostHooks, KIT_HOST_HOOKS, ReadPhysical, ReadPhysical);
// A new hook revision in the kit stops the build here until the platform's constant follows it.
static_assert(kKitHostHooksRevision == KIT_HOST_HOOKS_REVISION);

}  // namespace pelorin::host::abi
