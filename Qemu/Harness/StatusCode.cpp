/** @file
  The status-code listener: REC lines for the records of the watched
  caller, MEM lines for the memory their debug arguments point to.
**/

#include "HarnessInternal.h"

STATIC EFI_GUID  mRscHandlerGuid = HARNESS_RSC_HANDLER_PROTOCOL_GUID;

EFI_GUID  mCaller;
BOOLEAN   mCallerSet;

STATIC
EFI_STATUS
EFIAPI
StatusCodeListener (
  IN EFI_STATUS_CODE_TYPE   CodeType,
  IN EFI_STATUS_CODE_VALUE  Value,
  IN UINT32                     Instance,
  IN EFI_GUID                   *CallerId,
  IN EFI_STATUS_CODE_DATA   *Data
  )
{
  if (mCallerSet && (CallerId == nullptr || !GuidEqual (CallerId, &mCaller))) {
    return EFI_SUCCESS;
  }

  PutStatusCode (CodeType, Value, Instance, CallerId, Data);
  return EFI_SUCCESS;
}

VOID
Listen (
  VOID
  )
{
  HARNESS_RSC_HANDLER_PROTOCOL  *Rsc = nullptr;
  EFI_STATUS                    Status;

  Status = mBs->LocateProtocol (&mRscHandlerGuid, nullptr, (VOID **)&Rsc);
  if (!EFI_ERROR (Status)) {
    Status = Rsc->Register (StatusCodeListener, TPL_HIGH_LEVEL);
  }

  PutStep ("LISTEN", "-", Status);
}
