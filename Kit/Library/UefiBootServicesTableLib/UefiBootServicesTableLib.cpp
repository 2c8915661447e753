/** @file
  The image handle, system table and boot services table of the image.
**/

extern "C" {
#include <Uefi.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/DebugLib.h>
}

extern "C" {

EFI_HANDLE         gImageHandle = nullptr;
EFI_SYSTEM_TABLE   *gST         = nullptr;
EFI_BOOT_SERVICES  *gBS         = nullptr;

EFI_STATUS
EFIAPI
UefiBootServicesTableLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  gImageHandle = ImageHandle;
  ASSERT (gImageHandle != ((void *) 0));

  gST = SystemTable;
  ASSERT (gST != ((void *) 0));

  if (gST != nullptr) {
    gBS = SystemTable->BootServices;
  }

  ASSERT (gBS != ((void *) 0));

  return EFI_SUCCESS;
}

}  // extern "C"
