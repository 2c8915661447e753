/** @file
  The runtime services table of the image.
**/

extern "C" {
#include <Uefi.h>
#include <Library/UefiRuntimeServicesTableLib.h>
#include <Library/DebugLib.h>
}

extern "C" {

EFI_RUNTIME_SERVICES  *gRT = nullptr;

EFI_STATUS
EFIAPI
UefiRuntimeServicesTableLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  ASSERT (SystemTable != ((void *) 0));
  if (SystemTable != nullptr) {
    gRT = SystemTable->RuntimeServices;
  }

  ASSERT (gRT != ((void *) 0));

  return EFI_SUCCESS;
}

}  // extern "C"
