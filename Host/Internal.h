// Declarations shared between the platform's source files only.
#pragma once

#include "Host/Platform.h"

namespace pelorin::host {

// After service, the parameters of this and the next two functions are those of UEFI's
// GetVariable, GetNextVariableName and SetVariable in the same order, so such a service can
// forward its arguments unchanged.
EFI_STATUS VariableGet(const char *service, CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 *Attributes,
                       UINTN *DataSize, VOID *Data);
EFI_STATUS VariableGetNext(const char *service, UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid);
EFI_STATUS VariableSet(const char *service, CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 Attributes,
                       UINTN DataSize, VOID *Data);
uint32_t HostCrc32(const uint8_t *data, size_t size);

}  // namespace pelorin::host
