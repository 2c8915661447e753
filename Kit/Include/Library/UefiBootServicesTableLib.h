/** @file
  Boot services table library: the image handle, system table and boot
  services table of the running image.
**/

#ifndef KIT_LIBRARY_UEFI_BOOT_SERVICES_TABLE_LIB_H_
#define KIT_LIBRARY_UEFI_BOOT_SERVICES_TABLE_LIB_H_

#include <Uefi.h>

#ifdef __cplusplus
extern "C" {
#endif

extern EFI_HANDLE         gImageHandle;
extern EFI_SYSTEM_TABLE   *gST;
extern EFI_BOOT_SERVICES  *gBS;

/**
  Sets gImageHandle, gST and gBS from the image entry arguments.
**/
EFI_STATUS
EFIAPI
UefiBootServicesTableLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

#ifdef __cplusplus
}
#endif

#endif
