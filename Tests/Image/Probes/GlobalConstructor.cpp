// A firmware-rules probe with a dynamic initialiser: must not compile.
extern "C" {
#include <Uefi.h>

UINTN
EFIAPI
ProbeValue (
  VOID
  );

UINTN  mProbeValue = ProbeValue ();

UINTN
EFIAPI
ProbeValue (
  VOID
  )
{
  return 1;
}

EFI_STATUS
EFIAPI
_ModuleEntryPoint (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  return (EFI_STATUS)mProbeValue;
}
}
