/** @file
  SMM Base 2 protocol: tells a driver whether
  it runs in SMRAM and where the SMM system table is.
**/

#ifndef KIT_PROTOCOL_SMM_BASE2_H_
#define KIT_PROTOCOL_SMM_BASE2_H_

#include <Pi/PiSmmCis.h>

#define EFI_SMM_BASE2_PROTOCOL_GUID \
  { 0xF4CCBFB7, 0xF6E0, 0x47FD, { 0x9D, 0xD4, 0x10, 0xA8, 0xF1, 0x50, 0xC1, 0x91 } }

typedef struct _EFI_SMM_BASE2_PROTOCOL  EFI_SMM_BASE2_PROTOCOL;

typedef EFI_STATUS (EFIAPI *EFI_SMM_INSIDE_OUT2)(IN CONST EFI_SMM_BASE2_PROTOCOL *This, OUT BOOLEAN *InSmram);
typedef EFI_STATUS (EFIAPI *EFI_SMM_GET_SMST_LOCATION2)(IN CONST EFI_SMM_BASE2_PROTOCOL *This, IN OUT EFI_SMM_SYSTEM_TABLE2 **Smst);

struct _EFI_SMM_BASE2_PROTOCOL {
  EFI_SMM_INSIDE_OUT2           InSmm;
  EFI_SMM_GET_SMST_LOCATION2    GetSmstLocation;
};

STATIC_ASSERT (OFFSET_OF (EFI_SMM_BASE2_PROTOCOL, GetSmstLocation) == 8, "GetSmstLocation is the second member");

#ifdef __cplusplus
extern "C" {
#endif

extern EFI_GUID  gEfiSmmBase2ProtocolGuid;

#ifdef __cplusplus
}
#endif

#endif
