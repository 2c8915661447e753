/** @file
  Token space of the APEI dynamic PCDs.
**/

#ifndef APEI_PCD_TOKEN_SPACE_H_
#define APEI_PCD_TOKEN_SPACE_H_

#define APEI_PCD_TOKEN_SPACE_GUID \
  { 0xAB7F4F3F, 0x6859, 0x4BB3, { 0xBD, 0x23, 0x17, 0xEB, 0x2C, 0x82, 0xFA, 0xE6 } }

//
// Token numbers of the APEI PCDs in this token space.
//
#define APEI_PCD_TOKEN_ENABLE              0x000A0102U
#define APEI_PCD_TOKEN_ERROR_INJECT_TYPE   0x000A0302U
#define APEI_PCD_TOKEN_DEFRAG              0x000A0403U
#define APEI_PCD_TOKEN_ACPI_VERSION        0x000A0504U
#define APEI_PCD_TOKEN_UEFI_VERSION        0x000A0505U

extern EFI_GUID  gApeiPcdTokenSpaceGuid;

#endif
