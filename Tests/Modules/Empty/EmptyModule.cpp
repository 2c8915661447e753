/** @file
  A module with nothing: the entry function returns EFI_SUCCESS.
**/

extern "C" {
#include <Uefi.h>
#include <Library/DebugLib.h>
#include "TestDebugLib.h"
}

extern "C" {

EFI_STATUS
EFIAPI
TestModuleEntry (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  return EFI_SUCCESS;
}

}  // extern "C"
