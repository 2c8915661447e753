/** @file
  Status code reporting in DXE, through the status code runtime protocol.

  Extended data is sent behind a 20-byte EFI_STATUS_CODE_DATA header, in
  pool at or below TPL_NOTIFY and in a fixed local buffer above it (or
  when the pool is exhausted). Only the classes enabled in
  PcdReportStatusCodePropertyMask are forwarded. The protocol is looked
  up on first use and kept; while it is absent every report looks again
  and returns EFI_UNSUPPORTED.
**/

extern "C" {
#include <PiDxe.h>
#include <Protocol/StatusCode.h>
#include <Guid/StatusCodeDataTypeId.h>
#include <Library/ReportStatusCodeLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PcdLib.h>
#include <Library/DebugLib.h>
}

//
// Size of the local buffer: header plus at most 492 bytes of data.
//
#define STATUS_CODE_LOCAL_BUFFER_SIZE  512

extern "C" {

EFI_STATUS_CODE_PROTOCOL  *mStatusCodeProtocol = nullptr;

/**
  TRUE when the class of Type is enabled for reporting.
**/
static
BOOLEAN
StatusCodeClassEnabled (
  IN EFI_STATUS_CODE_TYPE  Type
  )
{
  switch (Type & EFI_STATUS_CODE_TYPE_MASK) {
    case EFI_PROGRESS_CODE:
      return ReportProgressCodeEnabled ();
    case EFI_ERROR_CODE:
      return ReportErrorCodeEnabled ();
    case EFI_DEBUG_CODE:
      return ReportDebugCodeEnabled ();
    default:
      return FALSE;
  }
}

/**
  Hands one status code to the protocol, when its class is enabled and
  the protocol is there.
**/
static
EFI_STATUS
InternalReportStatusCode (
  IN EFI_STATUS_CODE_TYPE   Type,
  IN EFI_STATUS_CODE_VALUE  Value,
  IN UINT32                 Instance,
  IN CONST EFI_GUID         *CallerId,
  IN EFI_STATUS_CODE_DATA   *Data OPTIONAL
  )
{
  EFI_STATUS                Status;
  EFI_STATUS_CODE_PROTOCOL  *Protocol;

  if (!StatusCodeClassEnabled (Type)) {
    return EFI_UNSUPPORTED;
  }

  if (mStatusCodeProtocol == nullptr) {
    Protocol = nullptr;
    Status   = gBS->LocateProtocol (&gEfiStatusCodeRuntimeProtocolGuid, nullptr, (VOID **)&Protocol);
    if (EFI_ERROR (Status) || (Protocol == nullptr)) {
      return EFI_UNSUPPORTED;
    }

    mStatusCodeProtocol = Protocol;
  }

  return mStatusCodeProtocol->ReportStatusCode (Type, Value, Instance, (EFI_GUID *)CallerId, Data);
}

EFI_STATUS
EFIAPI
ReportStatusCode (
  IN EFI_STATUS_CODE_TYPE   Type,
  IN EFI_STATUS_CODE_VALUE  Value
  )
{
  if (gBS == nullptr) {
    return EFI_UNSUPPORTED;
  }

  return InternalReportStatusCode (Type, Value, 0, &gEfiCallerIdGuid, nullptr);
}

EFI_STATUS
EFIAPI
ReportStatusCodeEx (
  IN EFI_STATUS_CODE_TYPE   Type,
  IN EFI_STATUS_CODE_VALUE  Value,
  IN UINT32                 Instance,
  IN CONST EFI_GUID         *CallerId OPTIONAL,
  IN CONST EFI_GUID         *ExtendedDataGuid OPTIONAL,
  IN CONST VOID             *ExtendedData OPTIONAL,
  IN UINTN                  ExtendedDataSize
  )
{
  EFI_STATUS            Status;
  EFI_TPL               Tpl;
  EFI_STATUS_CODE_DATA  *StatusCodeData;
  UINT64                LocalBuffer[STATUS_CODE_LOCAL_BUFFER_SIZE / sizeof (UINT64)];

  if ((gBS == nullptr) || (gBS->AllocatePool == nullptr) || (gBS->FreePool == nullptr)) {
    return EFI_UNSUPPORTED;
  }

  //
  // Pool may be allocated only at or below TPL_NOTIFY: probe the TPL.
  //
  Tpl = gBS->RaiseTPL (TPL_HIGH_LEVEL);
  gBS->RestoreTPL (Tpl);

  StatusCodeData = nullptr;
  if (Tpl <= TPL_NOTIFY) {
    Status = gBS->AllocatePool (EfiBootServicesData, sizeof (EFI_STATUS_CODE_DATA) + ExtendedDataSize, (VOID **)&StatusCodeData);
    if (EFI_ERROR (Status)) {
      StatusCodeData = nullptr;
    }
  }

  if (StatusCodeData == nullptr) {
    if (ExtendedDataSize > sizeof (LocalBuffer) - sizeof (EFI_STATUS_CODE_DATA)) {
      DEBUG ((DEBUG_ERROR, "Status code extended data is too large to be reported!\n"));
      return EFI_OUT_OF_RESOURCES;
    }

    StatusCodeData = (EFI_STATUS_CODE_DATA *)LocalBuffer;
  }

  //
  // Header, then the extended data.
  //
  StatusCodeData->HeaderSize = (UINT16)sizeof (EFI_STATUS_CODE_DATA);
  StatusCodeData->Size       = (UINT16)ExtendedDataSize;
  if (ExtendedDataGuid == nullptr) {
    ExtendedDataGuid = &gEfiStatusCodeSpecificDataGuid;
  }

  CopyGuid (&StatusCodeData->Type, ExtendedDataGuid);
  if ((ExtendedData != nullptr) && (ExtendedDataSize != 0)) {
    CopyMem (StatusCodeData + 1, ExtendedData, ExtendedDataSize);
  }

  if (CallerId == nullptr) {
    CallerId = &gEfiCallerIdGuid;
  }

  Status = InternalReportStatusCode (Type, Value, Instance, CallerId, StatusCodeData);

  if (StatusCodeData != (EFI_STATUS_CODE_DATA *)LocalBuffer) {
    gBS->FreePool (StatusCodeData);
  }

  return Status;
}

BOOLEAN
EFIAPI
ReportProgressCodeEnabled (
  VOID
  )
{
  return (BOOLEAN)((PcdGet8 (PcdReportStatusCodePropertyMask) & REPORT_STATUS_CODE_PROPERTY_PROGRESS_CODE_ENABLED) != 0);
}

BOOLEAN
EFIAPI
ReportErrorCodeEnabled (
  VOID
  )
{
  return (BOOLEAN)((PcdGet8 (PcdReportStatusCodePropertyMask) & REPORT_STATUS_CODE_PROPERTY_ERROR_CODE_ENABLED) != 0);
}

BOOLEAN
EFIAPI
ReportDebugCodeEnabled (
  VOID
  )
{
  return (BOOLEAN)((PcdGet8 (PcdReportStatusCodePropertyMask) & REPORT_STATUS_CODE_PROPERTY_DEBUG_CODE_ENABLED) != 0);
}

}  // extern "C"
