/** @file
  Data types of status code extended data.
**/

#ifndef KIT_GUID_STATUS_CODE_DATA_TYPE_ID_H_
#define KIT_GUID_STATUS_CODE_DATA_TYPE_ID_H_

#include <PiDxe.h>

///
/// Extended data whose meaning the status code value itself defines.
///
#define EFI_STATUS_CODE_SPECIFIC_DATA_GUID \
  { 0x335984BD, 0xE805, 0x409A, { 0xB8, 0xF8, 0xD2, 0x7E, 0xCE, 0x5F, 0xF7, 0xA6 } }

///
/// Extended data holding a string.
///
#define EFI_STATUS_CODE_DATA_TYPE_STRING_GUID \
  { 0x92D11080, 0x496F, 0x4D95, { 0xBE, 0x7E, 0x03, 0x74, 0x88, 0x38, 0x2B, 0x0A } }

// Tells which member of EFI_STATUS_CODE_STRING is valid: 0 for Ascii, 1 for Unicode, 2 for Hii.
// The values come from the order here, so reordering changes how existing records are read.
typedef enum {
  EfiStringAscii,
  EfiStringUnicode,
  EfiStringToken
} EFI_STRING_TYPE;

typedef struct {
  UINT16    Handle;
  UINT16    Token;
} EFI_STATUS_CODE_STRING_TOKEN;

// Ascii and Unicode hold pointers, so the text lies outside the record; check StringType before
// reading a member.
typedef union {
  CHAR8                           *Ascii;
  CHAR16                          *Unicode;
  EFI_STATUS_CODE_STRING_TOKEN    Hii;
} EFI_STATUS_CODE_STRING;

typedef struct {
  EFI_STATUS_CODE_DATA      DataHeader;
  EFI_STRING_TYPE           StringType;
  EFI_STATUS_CODE_STRING    String;
} EFI_STATUS_CODE_STRING_DATA;

STATIC_ASSERT (OFFSET_OF (EFI_STATUS_CODE_STRING_DATA, StringType) == 20, "StringType follows the header");
// The 4-byte StringType ends at 20 + 4 = 24, a multiple of 8, so a 64-bit pointer fits there
// without padding.
STATIC_ASSERT (OFFSET_OF (EFI_STATUS_CODE_STRING_DATA, String) == 24, "String at 24");

#ifdef __cplusplus
extern "C" {
#endif

extern EFI_GUID  gEfiStatusCodeSpecificDataGuid;
extern EFI_GUID  gEfiStatusCodeDataTypeStringGuid;

#ifdef __cplusplus
}
#endif

#endif
