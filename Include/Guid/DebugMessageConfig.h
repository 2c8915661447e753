/** @file
  Platform-wide debug message configuration: variable "DebugMessageConfig"
  and the GUID HOB that stands in for it before variable services exist.
**/

#ifndef DEBUG_MESSAGE_CONFIG_H_
#define DEBUG_MESSAGE_CONFIG_H_

#define DEBUG_MESSAGE_CONFIG_GUID \
  { 0x091AAE73, 0x6D75, 0x479E, { 0x8D, 0x16, 0x8E, 0x38, 0xD8, 0xC8, 0x58, 0xC6 } }

#define DEBUG_MESSAGE_CONFIG_VARIABLE_NAME  "DebugMessageConfig"

#define DEBUG_MESSAGE_CONFIG_SIZE  44

///
/// HobLength of an acceptable fallback HOB: generic header, name, 8 bytes.
///
#define DEBUG_MESSAGE_CONFIG_HOB_LENGTH  32

#pragma pack(1)
typedef struct {
  UINT8    Preset;             ///< 0: preset selector, used when Custom is 0
  UINT8    Reserved1[3];       ///< 1-3
  UINT8    Custom;             ///< 4: non-zero builds the level from 5-21
  UINT8    Init;               ///< 5  DEBUG_INIT
  UINT8    Warn;               ///< 6  DEBUG_WARN
  UINT8    Load;               ///< 7  DEBUG_LOAD
  UINT8    Fs;                 ///< 8  DEBUG_FS
  UINT8    Info;               ///< 9  DEBUG_INFO
  UINT8    Dispatch;           ///< 10 DEBUG_DISPATCH
  UINT8    Variable;           ///< 11 DEBUG_VARIABLE
  UINT8    Bm;                 ///< 12 DEBUG_BM
  UINT8    BlkIo;              ///< 13 DEBUG_BLKIO
  UINT8    Net;                ///< 14 DEBUG_NET
  UINT8    Undi;               ///< 15 DEBUG_UNDI
  UINT8    LoadFile;           ///< 16 DEBUG_LOADFILE
  UINT8    Event;              ///< 17 DEBUG_EVENT
  UINT8    Gcd;                ///< 18 DEBUG_GCD
  UINT8    Cache;              ///< 19 DEBUG_CACHE
  UINT8    Verbose;            ///< 20 DEBUG_VERBOSE
  UINT8    Error;              ///< 21 DEBUG_ERROR
  UINT8    Reserved22[DEBUG_MESSAGE_CONFIG_SIZE - 22];
} DEBUG_MESSAGE_CONFIG;
#pragma pack()

STATIC_ASSERT (sizeof (DEBUG_MESSAGE_CONFIG) == DEBUG_MESSAGE_CONFIG_SIZE, "DEBUG_MESSAGE_CONFIG is 44 bytes");
STATIC_ASSERT (OFFSET_OF (DEBUG_MESSAGE_CONFIG, Custom) == 4, "Custom at 4");
STATIC_ASSERT (OFFSET_OF (DEBUG_MESSAGE_CONFIG, Init) == 5, "Init at 5");
STATIC_ASSERT (OFFSET_OF (DEBUG_MESSAGE_CONFIG, Info) == 9, "Info at 9");
STATIC_ASSERT (OFFSET_OF (DEBUG_MESSAGE_CONFIG, Error) == 21, "Error at 21");

extern EFI_GUID  gDebugMessageConfigGuid;

#endif
