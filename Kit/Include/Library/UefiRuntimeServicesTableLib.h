/** @file
  Runtime services table library: the runtime services table of the
  running image.
**/

#ifndef KIT_LIBRARY_UEFI_RUNTIME_SERVICES_TABLE_LIB_H_
#define KIT_LIBRARY_UEFI_RUNTIME_SERVICES_TABLE_LIB_H_

#include <Uefi.h>

#ifdef __cplusplus
extern "C" {
#endif

extern EFI_RUNTIME_SERVICES  *gRT;

/**
  Sets gRT from the system table.
**/
EFI_STATUS
EFIAPI
UefiRuntimeServicesTableLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

#ifdef __cplusplus
}
#endif

#endif
