/** @file
  APEI platform support protocol: a marker protocol without interface.
  Its presence in the handle database announces APEI support.
**/

#ifndef APEI_PLATFORM_SUPPORT_PROTOCOL_H_
#define APEI_PLATFORM_SUPPORT_PROTOCOL_H_

#define APEI_PLATFORM_SUPPORT_PROTOCOL_GUID \
  { 0x7520E2BF, 0x3A02, 0x49C0, { 0xA0, 0x3E, 0x57, 0xB0, 0x6D, 0x16, 0xA9, 0xFE } }

extern EFI_GUID  gApeiPlatformSupportProtocolGuid;

#endif
