/** @file
  GUID of the configuration table entry that holds the DXE services table
  (Pi/PiDxeCis.h).
**/

#ifndef KIT_GUID_DXE_SERVICES_H_
#define KIT_GUID_DXE_SERVICES_H_

#define DXE_SERVICES_TABLE_GUID \
  { 0x05AD34BA, 0x6F02, 0x4214, { 0x95, 0x2E, 0x4D, 0xA0, 0x39, 0x8E, 0x2B, 0xB9 } }

#endif
