/** @file
  Status code runtime protocol: the service
  that carries status codes to their listeners.
**/

#ifndef KIT_PROTOCOL_STATUS_CODE_H_
#define KIT_PROTOCOL_STATUS_CODE_H_

#include <PiDxe.h>

#define EFI_STATUS_CODE_RUNTIME_PROTOCOL_GUID \
  { 0xD2B2B828, 0x0826, 0x48A7, { 0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0 } }

/**
  Reports one status code. Data, when present, is an EFI_STATUS_CODE_DATA
  header followed by its Size bytes of extended data.
**/
typedef
EFI_STATUS
(EFIAPI *EFI_REPORT_STATUS_CODE)(
  IN EFI_STATUS_CODE_TYPE   Type,
  IN EFI_STATUS_CODE_VALUE  Value,
  IN UINT32                 Instance,
  IN EFI_GUID               *CallerId OPTIONAL,
  IN EFI_STATUS_CODE_DATA   *Data OPTIONAL
  );

typedef struct {
  EFI_REPORT_STATUS_CODE    ReportStatusCode;
} EFI_STATUS_CODE_PROTOCOL;

STATIC_ASSERT (sizeof (EFI_STATUS_CODE_PROTOCOL) == 8, "EFI_STATUS_CODE_PROTOCOL has 1 member");

#ifdef __cplusplus
extern "C" {
#endif

extern EFI_GUID  gEfiStatusCodeRuntimeProtocolGuid;

#ifdef __cplusplus
}
#endif

#endif
