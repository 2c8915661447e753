/** @file
  QUEN_SERVICES_PROTOCOL of the flash-map test platform: a runtime-interface
  service that records what it is handed and fixes nothing up.

  RegisterRuntimePointer (Pointer): EFI_INVALID_PARAMETER for NULL,
  EFI_OUT_OF_RESOURCES when the record is full; otherwise the address is
  recorded with the pointer-sized value found there at that moment.
  RemoveRuntimePointer (Pointer): EFI_SUCCESS when the address is recorded
  (the record is dropped), EFI_NOT_FOUND otherwise.

  Every call is reported as a line, in call order:
    QUEN REGISTER <sequence> <pointer> <value> <status>
    QUEN REMOVE <sequence> <pointer> <status>
  Installed only in a boot of the test platform; first line QUENDXE <status>.
**/

extern "C" {
#include <PiDxe.h>
#include <Protocol/BoardId.h>
#include <Protocol/QuenServices.h>
#include <Library/BaseLib.h>
#include <Library/IoLib.h>
#include <Library/PrintLib.h>
#include <Library/QemuFwCfgLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include "TestPlatformDxe.h"
}

#define QUEN_RECORD_MAX  32

extern "C" {

UINTN  mQuenRecorded[QUEN_RECORD_MAX];
UINTN  mQuenRecordedCount;
UINTN  mQuenSequence;

EFI_STATUS
EFIAPI
QuenRecorderRegister (
  IN VOID  *Pointer
  )
{
  EFI_STATUS  Status;
  UINT64      Value;

  Value = 0;
  if (Pointer == NULL) {
    Status = EFI_INVALID_PARAMETER;
  } else if (mQuenRecordedCount == QUEN_RECORD_MAX) {
    Status = EFI_OUT_OF_RESOURCES;
  } else {
    Value                               = *(UINTN *)Pointer;
    mQuenRecorded[mQuenRecordedCount++] = (UINTN)Pointer;
    Status                              = EFI_SUCCESS;
  }

  TestPlatformPrint ("QUEN REGISTER %lx %lx %lx %lx", (UINT64)mQuenSequence++, (UINT64)(UINTN)Pointer, Value, (UINT64)Status);
  return Status;
}

EFI_STATUS
EFIAPI
QuenRecorderRemove (
  IN VOID  *Pointer
  )
{
  EFI_STATUS  Status;
  UINTN       Index;

  Status = EFI_NOT_FOUND;
  for (Index = 0; Index < mQuenRecordedCount; Index++) {
    if (mQuenRecorded[Index] == (UINTN)Pointer) {
      mQuenRecorded[Index] = mQuenRecorded[--mQuenRecordedCount];
      Status               = EFI_SUCCESS;
      break;
    }
  }

  TestPlatformPrint ("QUEN REMOVE %lx %lx %lx", (UINT64)mQuenSequence++, (UINT64)(UINTN)Pointer, (UINT64)Status);
  return Status;
}

QUEN_SERVICES_PROTOCOL  mQuenRecorder = {
  NULL,
  NULL,
  QuenRecorderRegister,
  QuenRecorderRemove
};

EFI_STATUS
EFIAPI
QuenRecorderEntry (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  if (!TestPlatformEnabled ()) {
    return EFI_UNSUPPORTED;
  }

  return TestPlatformInstall ("QUENDXE", &gQuenServicesProtocolGuid, &mQuenRecorder);
}

}
