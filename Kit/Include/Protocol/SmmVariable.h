/** @file
  SMM variable protocol: the variable services inside SMM, with the
  runtime services' argument lists.
**/

#ifndef KIT_PROTOCOL_SMM_VARIABLE_H_
#define KIT_PROTOCOL_SMM_VARIABLE_H_

#include <Uefi.h>

#define EFI_SMM_VARIABLE_PROTOCOL_GUID \
  { 0xED32D533, 0x99E6, 0x4209, { 0x9C, 0xC0, 0x2D, 0x72, 0xCD, 0xD9, 0x98, 0xA7 } }

typedef struct {
  EFI_GET_VARIABLE            SmmGetVariable;
  EFI_GET_NEXT_VARIABLE_NAME  SmmGetNextVariableName;
  EFI_SET_VARIABLE            SmmSetVariable;
  EFI_QUERY_VARIABLE_INFO     SmmQueryVariableInfo;
} EFI_SMM_VARIABLE_PROTOCOL;

STATIC_ASSERT (sizeof (EFI_SMM_VARIABLE_PROTOCOL) == 32, "EFI_SMM_VARIABLE_PROTOCOL has 4 members");

#ifdef __cplusplus
extern "C" {
#endif

extern EFI_GUID  gEfiSmmVariableProtocolGuid;

#ifdef __cplusplus
}
#endif

#endif
