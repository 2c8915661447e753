/** @file
  Firmware volume 2 protocol: file-level
  access to a firmware volume.
**/

#ifndef KIT_PROTOCOL_FIRMWARE_VOLUME2_H_
#define KIT_PROTOCOL_FIRMWARE_VOLUME2_H_

#include <PiDxe.h>

// Defines the interface for working with a firmware volume by file instead of by raw address. A
// caller either knows a file's GUID or finds it by calling GetNextFile repeatedly with a key
// buffer of KeySize bytes, then passes the GUID to ReadFile or ReadSection. Reads also return an
// authentication status, separate from the EFI_STATUS result. Volume attributes, file attributes
// and authentication bits are three distinct sets whose values overlap, so they must not be mixed.
#define EFI_FIRMWARE_VOLUME2_PROTOCOL_GUID \
  { 0x220E73B6, 0x6BDB, 0x4413, { 0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A } }

typedef struct _EFI_FIRMWARE_VOLUME2_PROTOCOL  EFI_FIRMWARE_VOLUME2_PROTOCOL;

//
// Volume attributes.
//
typedef UINT64  EFI_FV_ATTRIBUTES;

// In these groups a CAP bit says that the setting can be changed, while the matching STATUS bit
// reports its present state.
#define EFI_FV2_READ_DISABLE_CAP       0x0000000000000001ULL
#define EFI_FV2_READ_ENABLE_CAP        0x0000000000000002ULL
#define EFI_FV2_READ_STATUS            0x0000000000000004ULL
#define EFI_FV2_WRITE_DISABLE_CAP      0x0000000000000008ULL
#define EFI_FV2_WRITE_ENABLE_CAP       0x0000000000000010ULL
#define EFI_FV2_WRITE_STATUS           0x0000000000000020ULL
#define EFI_FV2_LOCK_CAP               0x0000000000000040ULL
#define EFI_FV2_LOCK_STATUS            0x0000000000000080ULL
#define EFI_FV2_WRITE_POLICY_RELIABLE  0x0000000000000100ULL
#define EFI_FV2_READ_LOCK_CAP          0x0000000000001000ULL
#define EFI_FV2_READ_LOCK_STATUS       0x0000000000002000ULL
#define EFI_FV2_WRITE_LOCK_CAP         0x0000000000004000ULL
#define EFI_FV2_WRITE_LOCK_STATUS      0x0000000000008000ULL
// A mask, not a flag: bits 16 to 20 hold a power-of-two exponent. Attributes of 0x00040000 give
// 0x00040000 >> 16 = 4, an alignment of 1 << 4 = 16 bytes.
#define EFI_FV2_ALIGNMENT              0x00000000001F0000ULL

//
// File attributes as the protocol reports them.
//
typedef UINT32  EFI_FV_FILE_ATTRIBUTES;

// Five-bit exponent in the lowest bits, so no shift is needed to extract it: a value of 12 means 1
// << 12 = 4096 bytes.
#define EFI_FV_FILE_ATTRIB_ALIGNMENT      0x0000001F
#define EFI_FV_FILE_ATTRIB_FIXED          0x00000100
#define EFI_FV_FILE_ATTRIB_MEMORY_MAPPED  0x00000200

//
// Authentication status bits.
//
#define EFI_AUTH_STATUS_PLATFORM_OVERRIDE  0x01
#define EFI_AUTH_STATUS_IMAGE_SIGNED       0x02
// Differs from TEST_FAILED: here no check was made, while TEST_FAILED means that a check was made
// and did not pass.
#define EFI_AUTH_STATUS_NOT_TESTED         0x04
#define EFI_AUTH_STATUS_TEST_FAILED        0x08
// Union of the four bits above: 0x01 + 0x02 + 0x04 + 0x08 = 0x0F. A new status bit must be added
// here too.
#define EFI_AUTH_STATUS_ALL                0x0F

//
// Write policy.
//
typedef UINT32  EFI_FV_WRITE_POLICY;

#define EFI_FV_UNRELIABLE_WRITE  0x00000000
#define EFI_FV_RELIABLE_WRITE    0x00000001

// Describes one file to write. WriteFile takes an array of these, with NumberOfFiles as its
// length.
typedef struct {
  EFI_GUID                  *NameGuid;
  EFI_FV_FILETYPE           Type;
  EFI_FV_FILE_ATTRIBUTES    FileAttributes;
  VOID                      *Buffer;
  // In bytes and 32 bits wide, unlike the UINTN sizes used for reading, so a larger size must be
  // rejected before it is narrowed.
  UINT32                    BufferSize;
} EFI_FV_WRITE_FILE_DATA;

typedef EFI_STATUS (EFIAPI *EFI_FV_GET_ATTRIBUTES)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, OUT EFI_FV_ATTRIBUTES *FvAttributes);
// FvAttributes goes both ways: it brings in the requested settings and returns the resulting ones,
// so the caller's value may change.
typedef EFI_STATUS (EFIAPI *EFI_FV_SET_ATTRIBUTES)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN OUT EFI_FV_ATTRIBUTES *FvAttributes);

/**
  Reads a whole file. With *Buffer NULL the volume allocates the buffer;
  with Buffer itself NULL only the file's size, type and attributes are
  returned.
**/
typedef
EFI_STATUS
(EFIAPI *EFI_FV_READ_FILE)(
  IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL  *This,
  IN CONST EFI_GUID                       *NameGuid,
  IN OUT VOID                             **Buffer,
  IN OUT UINTN                            *BufferSize,
  OUT EFI_FV_FILETYPE                     *FoundType,
  OUT EFI_FV_FILE_ATTRIBUTES              *FileAttributes,
  OUT UINT32                              *AuthenticationStatus
  );

/**
  Reads the data of the SectionInstance-th (0-based) section of type
  SectionType of a file, without its header. With *Buffer NULL the volume
  allocates the buffer from pool; the caller frees it.
**/
typedef
EFI_STATUS
(EFIAPI *EFI_FV_READ_SECTION)(
  IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL  *This,
  IN CONST EFI_GUID                       *NameGuid,
  IN EFI_SECTION_TYPE                     SectionType,
  IN UINTN                                SectionInstance,
  IN OUT VOID                             **Buffer,
  IN OUT UINTN                            *BufferSize,
  OUT UINT32                              *AuthenticationStatus
  );

typedef EFI_STATUS (EFIAPI *EFI_FV_WRITE_FILE)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN UINT32 NumberOfFiles, IN EFI_FV_WRITE_POLICY WritePolicy, IN EFI_FV_WRITE_FILE_DATA *FileData);
// Key holds the search position: zero its KeySize bytes before the first call, then pass it back
// unchanged. FileType is the filter on input and the type found on output, so set it again before
// each call when searching for all types.
typedef EFI_STATUS (EFIAPI *EFI_FV_GET_NEXT_FILE)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN OUT VOID *Key, IN OUT EFI_FV_FILETYPE *FileType, OUT EFI_GUID *NameGuid, OUT EFI_FV_FILE_ATTRIBUTES *Attributes, OUT UINTN *Size);
// BufferSize carries the capacity in and the data size out, whereas EFI_FV_SET_INFO takes it by
// value because nothing comes back.
typedef EFI_STATUS (EFIAPI *EFI_FV_GET_INFO)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN CONST EFI_GUID *InformationType, IN OUT UINTN *BufferSize, OUT VOID *Buffer);
typedef EFI_STATUS (EFIAPI *EFI_FV_SET_INFO)(IN CONST EFI_FIRMWARE_VOLUME2_PROTOCOL *This, IN CONST EFI_GUID *InformationType, IN UINTN BufferSize, IN CONST VOID *Buffer);

struct _EFI_FIRMWARE_VOLUME2_PROTOCOL {
  EFI_FV_GET_ATTRIBUTES    GetVolumeAttributes;
  EFI_FV_SET_ATTRIBUTES    SetVolumeAttributes;
  EFI_FV_READ_FILE         ReadFile;
  EFI_FV_READ_SECTION      ReadSection;
  EFI_FV_WRITE_FILE        WriteFile;
  EFI_FV_GET_NEXT_FILE     GetNextFile;
  // Size in bytes of the GetNextFile key, which depends on the volume's producer, so allocate it
  // from this field. Padding after these 4 bytes puts ParentHandle at 56.
  UINT32                   KeySize;
  EFI_HANDLE               ParentHandle;
  EFI_FV_GET_INFO          GetInfo;
  EFI_FV_SET_INFO          SetInfo;
};

STATIC_ASSERT (OFFSET_OF (EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadFile) == 16, "ReadFile is the third member");
STATIC_ASSERT (OFFSET_OF (EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadSection) == 24, "ReadSection is the fourth member");
STATIC_ASSERT (OFFSET_OF (EFI_FIRMWARE_VOLUME2_PROTOCOL, KeySize) == 48, "KeySize at 48");
STATIC_ASSERT (OFFSET_OF (EFI_FIRMWARE_VOLUME2_PROTOCOL, ParentHandle) == 56, "ParentHandle at 56");
// ParentHandle at 56 and the two info functions after it take 8 bytes each: 56 + 24 = 80.
STATIC_ASSERT (sizeof (EFI_FIRMWARE_VOLUME2_PROTOCOL) == 80, "EFI_FIRMWARE_VOLUME2_PROTOCOL is 80 bytes");

#ifdef __cplusplus
extern "C" {
#endif

extern EFI_GUID  gEfiFirmwareVolume2ProtocolGuid;

#ifdef __cplusplus
}
#endif

#endif
