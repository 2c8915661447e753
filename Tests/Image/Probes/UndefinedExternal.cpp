// A firmware-rules probe that calls a function no object defines: compiles,
// but must not link.
extern "C" {
#include <Uefi.h>

VOID
EFIAPI
ProbeMissingFunction (
  VOID
  );

EFI_STATUS
EFIAPI
_ModuleEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  ProbeMissingFunction ();
  return EFI_SUCCESS;
}
}
