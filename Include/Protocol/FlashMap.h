/** @file
  Published flash device map: the interface pointer is the address of a
  byte-for-byte copy of the whole map. The protocol has no functions.
**/

#ifndef FLASH_MAP_PROTOCOL_H_
#define FLASH_MAP_PROTOCOL_H_

#define FLASH_MAP_PROTOCOL_GUID \
  { 0xF50B7D57, 0x5C33, 0x40BD, { 0x89, 0x32, 0xCB, 0x5E, 0xE5, 0xD5, 0xF0, 0x5F } }

extern EFI_GUID  gFlashMapProtocolGuid;

#endif
