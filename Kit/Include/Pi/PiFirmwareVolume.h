/** @file
  Firmware volume format.
**/

#ifndef KIT_PI_FIRMWARE_VOLUME_H_
#define KIT_PI_FIRMWARE_VOLUME_H_

#include <Uefi/UefiBaseType.h>

///
/// Attributes of a firmware volume block device.
///
typedef UINT32  EFI_FVB_ATTRIBUTES_2;

// CAP bits tell what the volume can be switched to, STATUS bits what is in force now; test the
// STATUS bit before relying on an access.
#define EFI_FVB2_READ_DISABLED_CAP   0x00000001
#define EFI_FVB2_READ_ENABLED_CAP    0x00000002
#define EFI_FVB2_READ_STATUS         0x00000004
#define EFI_FVB2_WRITE_DISABLED_CAP  0x00000008
#define EFI_FVB2_WRITE_ENABLED_CAP   0x00000010
#define EFI_FVB2_WRITE_STATUS        0x00000020
#define EFI_FVB2_LOCK_CAP            0x00000040
#define EFI_FVB2_LOCK_STATUS         0x00000080
#define EFI_FVB2_STICKY_WRITE        0x00000200
#define EFI_FVB2_MEMORY_MAPPED       0x00000400
// The value of an erased bit. It decides whether a file's State byte must be complemented before
// its bits are tested.
#define EFI_FVB2_ERASE_POLARITY      0x00000800
#define EFI_FVB2_READ_LOCK_CAP       0x00001000
#define EFI_FVB2_READ_LOCK_STATUS    0x00002000
#define EFI_FVB2_WRITE_LOCK_CAP      0x00004000
#define EFI_FVB2_WRITE_LOCK_STATUS   0x00008000
// Mask of a five-bit exponent in bits 16 to 20; the alignment is 1 shifted left by it.
// EFI_FVB2_ALIGNMENT_4K is 0x000C0000, so the exponent is 12 and the alignment 4096. Compare the
// masked value as a whole, because the named alignments share bits.
#define EFI_FVB2_ALIGNMENT           0x001F0000
#define EFI_FVB2_WEAK_ALIGNMENT      0x80000000
#define EFI_FVB2_ALIGNMENT_1         0x00000000
#define EFI_FVB2_ALIGNMENT_2         0x00010000
#define EFI_FVB2_ALIGNMENT_4         0x00020000
#define EFI_FVB2_ALIGNMENT_8         0x00030000
#define EFI_FVB2_ALIGNMENT_16        0x00040000
#define EFI_FVB2_ALIGNMENT_32        0x00050000
#define EFI_FVB2_ALIGNMENT_64        0x00060000
#define EFI_FVB2_ALIGNMENT_128       0x00070000
#define EFI_FVB2_ALIGNMENT_256       0x00080000
#define EFI_FVB2_ALIGNMENT_512       0x00090000
#define EFI_FVB2_ALIGNMENT_1K        0x000A0000
#define EFI_FVB2_ALIGNMENT_2K        0x000B0000
#define EFI_FVB2_ALIGNMENT_4K        0x000C0000
#define EFI_FVB2_ALIGNMENT_8K        0x000D0000
#define EFI_FVB2_ALIGNMENT_16K       0x000E0000
#define EFI_FVB2_ALIGNMENT_32K       0x000F0000
#define EFI_FVB2_ALIGNMENT_64K       0x00100000

///
/// One run of equally sized blocks; a {0, 0} entry ends the map.
///
typedef struct {
  // The run covers NumBlocks * Length bytes, for example 16 blocks of 0x1000 for 0x10000. Widen to
  // 64 bits before multiplying, as the product of two UINT32 values can wrap.
  UINT32    NumBlocks;
  UINT32    Length;
} EFI_FV_BLOCK_MAP_ENTRY;

STATIC_ASSERT (sizeof (EFI_FV_BLOCK_MAP_ENTRY) == 8, "EFI_FV_BLOCK_MAP_ENTRY is 8 bytes");

#define EFI_FVH_SIGNATURE  SIGNATURE_32 ('_', 'F', 'V', 'H')
#define EFI_FVH_REVISION   0x02

///
/// Firmware volume header. The block map runs on past the one entry
/// declared here, up to and including its {0, 0} terminator; HeaderLength
/// covers it. The 16-bit words of the header (HeaderLength bytes) sum to 0.
///
typedef struct {
  UINT8                     ZeroVector[16];
  EFI_GUID                  FileSystemGuid;
  UINT64                    FvLength;
  // Lies 40 bytes into the header, so a scan that finds the signature must step back by 40 to
  // reach the volume start.
  UINT32                    Signature;
  EFI_FVB_ATTRIBUTES_2      Attributes;
  // With one run and the terminator this is 56 + 8 + 8 = 72, more than the structure's 64 bytes.
  // Use this field, not sizeof, to checksum or skip the header.
  UINT16                    HeaderLength;
  // Computed with this field at 0, then negated in 16 bits: if the other words sum to 0x1234, it
  // holds 0xEDCC. A change to any header field calls for a new value.
  UINT16                    Checksum;
  // Zero means that the volume has no extended header, so check it before adding it to the volume
  // start.
  UINT16                    ExtHeaderOffset;
  UINT8                     Reserved[1];
  UINT8                     Revision;
  // Walk by index past the declared entry until both fields are 0, keeping within HeaderLength.
  EFI_FV_BLOCK_MAP_ENTRY    BlockMap[1];
} EFI_FIRMWARE_VOLUME_HEADER;

STATIC_ASSERT (OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid) == 16, "FileSystemGuid at 16");
STATIC_ASSERT (OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 32, "FvLength at 32");
STATIC_ASSERT (OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, Signature) == 40, "Signature at 40");
STATIC_ASSERT (OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, Attributes) == 44, "Attributes at 44");
STATIC_ASSERT (OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 48, "HeaderLength at 48");
STATIC_ASSERT (OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, Checksum) == 50, "Checksum at 50");
STATIC_ASSERT (OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset) == 52, "ExtHeaderOffset at 52");
STATIC_ASSERT (OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, Revision) == 55, "Revision at 55");
STATIC_ASSERT (OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, BlockMap) == 56, "BlockMap at 56");
STATIC_ASSERT (sizeof (EFI_FIRMWARE_VOLUME_HEADER) == 64, "EFI_FIRMWARE_VOLUME_HEADER is 64 bytes");

///
/// Extended header, at ExtHeaderOffset from the volume start.
///
typedef struct {
  EFI_GUID    FvName;
  // Counts the extension entries as well as this structure; the first entry follows at offset 20.
  UINT32      ExtHeaderSize;
} EFI_FIRMWARE_VOLUME_EXT_HEADER;

STATIC_ASSERT (sizeof (EFI_FIRMWARE_VOLUME_EXT_HEADER) == 20, "EFI_FIRMWARE_VOLUME_EXT_HEADER is 20 bytes");

typedef struct {
  // Includes this 4-byte header and leads to the next entry. A walk must stop on a size below 4,
  // since 0 would keep it in place.
  UINT16    ExtEntrySize;
  UINT16    ExtEntryType;
} EFI_FIRMWARE_VOLUME_EXT_ENTRY;

STATIC_ASSERT (sizeof (EFI_FIRMWARE_VOLUME_EXT_ENTRY) == 4, "EFI_FIRMWARE_VOLUME_EXT_ENTRY is 4 bytes");

#define EFI_FV_EXT_TYPE_OEM_TYPE   0x01
#define EFI_FV_EXT_TYPE_GUID_TYPE  0x02
#define EFI_FV_EXT_TYPE_USED_SIZE_TYPE  0x03

//
// File systems of a firmware volume (FileSystemGuid).
//
#define EFI_FIRMWARE_FILE_SYSTEM2_GUID \
  { 0x8C8CE578, 0x8A3D, 0x4F1C, { 0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3 } }
// Marks volumes that may hold files with the large header, which the format 2 GUID does not allow
// for.
#define EFI_FIRMWARE_FILE_SYSTEM3_GUID \
  { 0x5473C07A, 0x3DCB, 0x4DCA, { 0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A } }

#ifdef __cplusplus
extern "C" {
#endif

// Objects to compare FileSystemGuid with: the macros above are brace initialisers and have no
// address to pass.
extern EFI_GUID  gEfiFirmwareFileSystem2Guid;
extern EFI_GUID  gEfiFirmwareFileSystem3Guid;

#ifdef __cplusplus
}
#endif

#endif
