/** @file
  Flash device map: stored format, the HOBs that carry it, the PCD token
  space of its address, and the region types this package names.

  All fields are little-endian and packed.
**/

#ifndef FLASH_MAP_H_
#define FLASH_MAP_H_

#define FLASH_MAP_HOB_GUID \
  { 0x77F7A464, 0x7409, 0x4A19, { 0x8A, 0xAE, 0x3F, 0x36, 0xA2, 0x02, 0x8B, 0x93 } }
#define FLASH_MAP_POINTER_HOB_GUID \
  { 0xCFAE18A2, 0x35E1, 0x4FF1, { 0x8F, 0x98, 0xEB, 0x84, 0xCD, 0x70, 0xFF, 0xB0 } }
#define FLASH_MAP_PCD_TOKEN_SPACE_GUID \
  { 0xC51F1883, 0xDF00, 0x4F6A, { 0x08, 0xA0, 0x36, 0x9F, 0x60, 0x98, 0xFD, 0xAF } }
#define FLASH_MAP_ID_REGION_TYPE_GUID \
  { 0x773C5374, 0x81D1, 0x4D43, { 0xB2, 0x93, 0xF3, 0xD7, 0x4F, 0x18, 0x1D, 0x6B } }
#define VARIABLE_LIB_REGION_TYPE_GUID \
  { 0xD9DDACA2, 0x0816, 0x48F3, { 0xAD, 0xED, 0x6B, 0x71, 0x65, 0x6B, 0x24, 0x8A } }

///
/// PcdFlashMapAddress in gFlashMapPcdTokenSpaceGuid (UINT64, DynamicEx).
///
#define FLASH_MAP_PCD_TOKEN_ADDRESS  0x30000017U

#define FLASH_MAP_SIGNATURE  SIGNATURE_32 ('Z', 'F', 'D', 'M')

#define FLASH_MAP_HASH_METHOD_SHA256      0
#define FLASH_MAP_ATTRIBUTE_NO_HASH_CHECK BIT0
#define FLASH_MAP_SHA256_DIGEST_SIZE      32

///
/// The by-id query never counts an entry whose IdFlags has bit 15 set.
///
#define FLASH_MAP_ID_FLAGS_EXCLUDED  0x8000

#pragma pack(1)

typedef struct {
  UINT32    Signature;       ///< "ZFDM"
  UINT32    Size;            ///< whole map, header included
  UINT32    EntryOffset;     ///< first entry, from the map start
  UINT32    EntrySize;       ///< stride of the entries
  UINT8     HashMethod;      ///< FLASH_MAP_HASH_METHOD_SHA256
  UINT8     Reserved[3];     ///< counted by the checksum only
  UINT64    FlashBase;       ///< memory address of the flash device
} FLASH_MAP_HEADER;

typedef struct {
  UINT16    BoardId;         ///< 0: region used when no board-specific one matches
  UINT16    Id;
  UINT16    IdFlags;         ///< bit 15 set: never counted by the by-id query
  UINT8     Reserved[10];
} FLASH_MAP_REGION_ID;

typedef struct {
  EFI_GUID               RegionType;
  FLASH_MAP_REGION_ID    RegionId;
  UINT64                 RegionOffset;
  UINT64                 RegionSize;
  UINT32                 Attributes;
  UINT8                  RegionHash[FLASH_MAP_SHA256_DIGEST_SIZE];
} FLASH_MAP_ENTRY;

#pragma pack()

STATIC_ASSERT (sizeof (FLASH_MAP_HEADER) == 28, "FLASH_MAP_HEADER is 28 bytes");
STATIC_ASSERT (OFFSET_OF (FLASH_MAP_HEADER, Size) == 4, "Size at 4");
STATIC_ASSERT (OFFSET_OF (FLASH_MAP_HEADER, EntryOffset) == 8, "EntryOffset at 8");
STATIC_ASSERT (OFFSET_OF (FLASH_MAP_HEADER, EntrySize) == 12, "EntrySize at 12");
STATIC_ASSERT (OFFSET_OF (FLASH_MAP_HEADER, HashMethod) == 16, "HashMethod at 16");
STATIC_ASSERT (OFFSET_OF (FLASH_MAP_HEADER, FlashBase) == 20, "FlashBase at 20");
STATIC_ASSERT (sizeof (FLASH_MAP_REGION_ID) == 16, "FLASH_MAP_REGION_ID is 16 bytes");
STATIC_ASSERT (OFFSET_OF (FLASH_MAP_REGION_ID, Id) == 2, "Id at 2");
STATIC_ASSERT (OFFSET_OF (FLASH_MAP_REGION_ID, IdFlags) == 4, "IdFlags at 4");
STATIC_ASSERT (sizeof (FLASH_MAP_ENTRY) == 84, "a SHA-256 FLASH_MAP_ENTRY defines 84 bytes");
STATIC_ASSERT (OFFSET_OF (FLASH_MAP_ENTRY, RegionId) == 16, "RegionId at 16");
STATIC_ASSERT (OFFSET_OF (FLASH_MAP_ENTRY, RegionOffset) == 32, "RegionOffset at 32");
STATIC_ASSERT (OFFSET_OF (FLASH_MAP_ENTRY, RegionSize) == 40, "RegionSize at 40");
STATIC_ASSERT (OFFSET_OF (FLASH_MAP_ENTRY, Attributes) == 48, "Attributes at 48");
STATIC_ASSERT (OFFSET_OF (FLASH_MAP_ENTRY, RegionHash) == 52, "RegionHash at 52");

extern EFI_GUID  gFlashMapHobGuid;
extern EFI_GUID  gFlashMapPointerHobGuid;
extern EFI_GUID  gFlashMapPcdTokenSpaceGuid;
extern EFI_GUID  gFlashMapIdRegionTypeGuid;
extern EFI_GUID  gVariableLibRegionTypeGuid;

#endif
