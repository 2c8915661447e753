/** @file
  Firmware-volume file that carries the APEI SSDT tables.
**/

#ifndef APEI_SSDT_FILE_H_
#define APEI_SSDT_FILE_H_

#define APEI_SSDT_FILE_GUID \
  { 0xE778FF4C, 0x980B, 0x4BC5, { 0xB2, 0x78, 0x22, 0x59, 0x02, 0x21, 0xF7, 0x35 } }

///
/// OEM table ID of the tables to install (8 bytes, no terminator).
///
#define APEI_SSDT_OEM_TABLE_ID  "ApeiSsdt"

extern EFI_GUID  gApeiSsdtFileGuid;

#endif
