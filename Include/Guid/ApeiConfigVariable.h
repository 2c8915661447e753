/** @file
  The setup utility's APEI options, variable "ApeiConfig".
**/

#ifndef APEI_CONFIG_VARIABLE_H_
#define APEI_CONFIG_VARIABLE_H_

#define APEI_CONFIG_VARIABLE_GUID \
  { 0x5D8A3D77, 0x98C5, 0x4548, { 0xB1, 0x68, 0xE5, 0x16, 0xF9, 0x36, 0xC3, 0x10 } }

#define APEI_CONFIG_VARIABLE_NAME  "ApeiConfig"

///
/// Size of the buffer the driver reads "ApeiConfig" into.
///
#define APEI_CONFIGURATION_BUFFER_SIZE  32

#pragma pack(1)
typedef struct {
  UINT8     ApeiEnable;              ///< non-zero: APEI enabled
  UINT16    ApeiErrorInjectType;     ///< error-injection setting (unaligned)
  UINT8     ApeiDefrag;              ///< defrag level
  UINT8     ApeiUefiVersionSelect;   ///< 1: UEFI 0x203, else 0x201
  UINT8     Reserved[APEI_CONFIGURATION_BUFFER_SIZE - 5];
} APEI_CONFIGURATION;
#pragma pack()

STATIC_ASSERT (sizeof (APEI_CONFIGURATION) == APEI_CONFIGURATION_BUFFER_SIZE, "APEI_CONFIGURATION is 32 bytes");
STATIC_ASSERT (OFFSET_OF (APEI_CONFIGURATION, ApeiErrorInjectType) == 1, "ApeiErrorInjectType at 1");
STATIC_ASSERT (OFFSET_OF (APEI_CONFIGURATION, ApeiDefrag) == 3, "ApeiDefrag at 3");
STATIC_ASSERT (OFFSET_OF (APEI_CONFIGURATION, ApeiUefiVersionSelect) == 4, "ApeiUefiVersionSelect at 4");

#define APEI_UEFI_VERSION_SELECT_203  1
#define APEI_UEFI_VERSION_203         0x203
#define APEI_UEFI_VERSION_201         0x201

extern EFI_GUID  gApeiConfigVariableGuid;

#endif
