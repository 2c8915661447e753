// A firmware-rules probe that follows the rules: compiles and links.
extern "C" {
#include <Uefi.h>

UINTN  mProbeCounter = 0;
UINTN  *mProbePointer = &mProbeCounter;

EFI_STATUS
EFIAPI
_ModuleEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  (*mProbePointer)++;
  return EFI_SUCCESS;
}
}
