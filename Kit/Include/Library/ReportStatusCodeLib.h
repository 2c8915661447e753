/** @file
  Status code library class: reports status codes to the status code
  runtime protocol, filtered by the classes enabled at build time
  (PcdReportStatusCodePropertyMask).
**/

#ifndef KIT_LIBRARY_REPORT_STATUS_CODE_LIB_H_
#define KIT_LIBRARY_REPORT_STATUS_CODE_LIB_H_

#include <PiDxe.h>

//
// Bits of PcdReportStatusCodePropertyMask.
//
#define REPORT_STATUS_CODE_PROPERTY_PROGRESS_CODE_ENABLED  0x00000001
#define REPORT_STATUS_CODE_PROPERTY_ERROR_CODE_ENABLED     0x00000002
#define REPORT_STATUS_CODE_PROPERTY_DEBUG_CODE_ENABLED     0x00000004

#ifdef __cplusplus
extern "C" {
#endif

/**
  Reports a status code without extended data.
**/
EFI_STATUS
EFIAPI
ReportStatusCode (
  IN EFI_STATUS_CODE_TYPE   Type,
  IN EFI_STATUS_CODE_VALUE  Value
  );

/**
  Reports a status code with ExtendedDataSize bytes of extended data,
  behind an EFI_STATUS_CODE_DATA header of type ExtendedDataGuid
  (gEfiStatusCodeSpecificDataGuid when NULL). A NULL CallerId stands for
  the module's own file GUID.
**/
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
  );

BOOLEAN
EFIAPI
ReportProgressCodeEnabled (
  VOID
  );

BOOLEAN
EFIAPI
ReportErrorCodeEnabled (
  VOID
  );

BOOLEAN
EFIAPI
ReportDebugCodeEnabled (
  VOID
  );

#ifdef __cplusplus
}
#endif

#define REPORT_PROGRESS_CODE(Value) \
  (ReportProgressCodeEnabled () ? ReportStatusCode (EFI_PROGRESS_CODE, Value) : EFI_UNSUPPORTED)

#define REPORT_ERROR_CODE(Type, Value) \
  (ReportErrorCodeEnabled () ? ReportStatusCode (EFI_ERROR_CODE | (Type), Value) : EFI_UNSUPPORTED)

#define REPORT_STATUS_CODE(Type, Value)                                                                     \
  ((ReportProgressCodeEnabled () && (((Type) & EFI_STATUS_CODE_TYPE_MASK) == EFI_PROGRESS_CODE)) ||        \
   (ReportErrorCodeEnabled () && (((Type) & EFI_STATUS_CODE_TYPE_MASK) == EFI_ERROR_CODE)) ||              \
   (ReportDebugCodeEnabled () && (((Type) & EFI_STATUS_CODE_TYPE_MASK) == EFI_DEBUG_CODE))                 \
   ? ReportStatusCode (Type, Value)                                                                         \
   : EFI_UNSUPPORTED)

#define REPORT_STATUS_CODE_EX(Type, Value, Instance, CallerId, ExtendedDataGuid, ExtendedData, ExtendedDataSize) \
  ((ReportProgressCodeEnabled () && (((Type) & EFI_STATUS_CODE_TYPE_MASK) == EFI_PROGRESS_CODE)) ||             \
   (ReportErrorCodeEnabled () && (((Type) & EFI_STATUS_CODE_TYPE_MASK) == EFI_ERROR_CODE)) ||                   \
   (ReportDebugCodeEnabled () && (((Type) & EFI_STATUS_CODE_TYPE_MASK) == EFI_DEBUG_CODE))                      \
   ? ReportStatusCodeEx (Type, Value, Instance, CallerId, ExtendedDataGuid, ExtendedData, ExtendedDataSize)     \
   : EFI_UNSUPPORTED)

#endif
