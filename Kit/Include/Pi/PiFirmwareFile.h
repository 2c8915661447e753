/** @file
  Firmware file system: file and section headers.
**/

#ifndef KIT_PI_FIRMWARE_FILE_H_
#define KIT_PI_FIRMWARE_FILE_H_

#include <Uefi/UefiBaseType.h>

// Describes how files and their sections are laid out inside a firmware volume, and reads their
// sizes. A reader starts with the short file header, tests IS_FFS_FILE2, and takes the size from
// the 24-bit field or from ExtendedSize; the file's sections are then walked the same way with
// IS_SECTION2. In both cases the long header begins with the fields of the short one, so the test
// works before the form is known. The assertions pin the stored layout, which must not shift with
// compiler padding.
typedef UINT8  EFI_FV_FILETYPE;
typedef UINT8  EFI_FFS_FILE_ATTRIBUTES;
typedef UINT8  EFI_FFS_FILE_STATE;
typedef UINT8  EFI_SECTION_TYPE;

//
// File types.
//
#define EFI_FV_FILETYPE_ALL                    0x00
#define EFI_FV_FILETYPE_RAW                    0x01
#define EFI_FV_FILETYPE_FREEFORM               0x02
#define EFI_FV_FILETYPE_SECURITY_CORE          0x03
#define EFI_FV_FILETYPE_PEI_CORE               0x04
#define EFI_FV_FILETYPE_DXE_CORE               0x05
#define EFI_FV_FILETYPE_PEIM                   0x06
#define EFI_FV_FILETYPE_DRIVER                 0x07
#define EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER   0x08
#define EFI_FV_FILETYPE_APPLICATION            0x09
#define EFI_FV_FILETYPE_MM                     0x0A
#define EFI_FV_FILETYPE_SMM                    EFI_FV_FILETYPE_MM
#define EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE  0x0B
#define EFI_FV_FILETYPE_COMBINED_MM_DXE        0x0C
#define EFI_FV_FILETYPE_COMBINED_SMM_DXE       EFI_FV_FILETYPE_COMBINED_MM_DXE
#define EFI_FV_FILETYPE_MM_CORE                0x0D
#define EFI_FV_FILETYPE_SMM_CORE               EFI_FV_FILETYPE_MM_CORE
#define EFI_FV_FILETYPE_MM_STANDALONE          0x0E
#define EFI_FV_FILETYPE_MM_CORE_STANDALONE     0x0F
// From here the values are range bounds, to be tested with both ends included: 0xC5 lies in the
// OEM range, 0xE5 in the debug range.
#define EFI_FV_FILETYPE_OEM_MIN                0xC0
#define EFI_FV_FILETYPE_OEM_MAX                0xDF
#define EFI_FV_FILETYPE_DEBUG_MIN              0xE0
#define EFI_FV_FILETYPE_DEBUG_MAX              0xEF
#define EFI_FV_FILETYPE_FFS_MIN                0xF0
#define EFI_FV_FILETYPE_FFS_MAX                0xFF
// Shares the value of EFI_FV_FILETYPE_FFS_MIN: padding is the first type of the file system's own
// range.
#define EFI_FV_FILETYPE_FFS_PAD                0xF0

//
// File attributes.
//
#define FFS_ATTRIB_LARGE_FILE         0x01
#define FFS_ATTRIB_DATA_ALIGNMENT_2   0x02
#define FFS_ATTRIB_FIXED              0x04
// A three-bit field in bits 3 to 5, not a flag: mask, then shift right by 3. Attributes 0x58 give
// 0x18, thus code 3, with FFS_ATTRIB_CHECKSUM also set. The code is an index, not a byte count,
// and FFS_ATTRIB_DATA_ALIGNMENT_2 selects a second set of alignments for it.
#define FFS_ATTRIB_DATA_ALIGNMENT     0x38
#define FFS_ATTRIB_CHECKSUM           0x40

///
/// File checksum value of a file whose attributes have no
/// FFS_ATTRIB_CHECKSUM.
///
#define FFS_FIXED_CHECKSUM  0xAA

//
// File state bits. In a volume whose erase polarity is 1 the stored
// state is the complement of these bits.
//
#define EFI_FILE_HEADER_CONSTRUCTION  0x01
// Bits are added as a file moves through its life and earlier ones stay, so the highest one set
// gives the current state. A complete file has 0x01, 0x02 and 0x04 set, 0x07 in all, which is
// stored as 0xF8 when the erase polarity is 1.
#define EFI_FILE_HEADER_VALID         0x02
#define EFI_FILE_DATA_VALID           0x04
#define EFI_FILE_MARKED_FOR_UPDATE    0x08
#define EFI_FILE_DELETED              0x10
#define EFI_FILE_HEADER_INVALID       0x20

// Equals 0x3F. Apply it after complementing a stored state, since the two top bits have no meaning
// here: an erased byte 0xFF becomes 0x00, no state reached.
#define EFI_FILE_ALL_STATE_BITS  (EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID | \
                                  EFI_FILE_MARKED_FOR_UPDATE | EFI_FILE_DELETED | EFI_FILE_HEADER_INVALID)

///
/// Header and file checksums of a file.
///
typedef union {
  struct {
    // Chosen so that the header bytes sum to 0 modulo 256, with File and State counted as 0; State
    // can therefore change later without a new checksum.
    UINT8    Header;
    UINT8    File;
  } Checksum;
  UINT16    Checksum16;
} EFI_FFS_INTEGRITY_CHECK;

STATIC_ASSERT (sizeof (EFI_FFS_INTEGRITY_CHECK) == 2, "EFI_FFS_INTEGRITY_CHECK is 2 bytes");

///
/// File header. Size is the 24-bit little-endian size of the whole file,
/// header included. Files are 8-byte aligned in the volume.
///
typedef struct {
  EFI_GUID                   Name;
  EFI_FFS_INTEGRITY_CHECK    IntegrityCheck;
  EFI_FV_FILETYPE            Type;
  EFI_FFS_FILE_ATTRIBUTES    Attributes;
  // Three bytes rather than a wider integer, so that State fits at offset 23 and the header stays
  // at 24 bytes. The next file starts at the size rounded up to 8: a file of 0x1D bytes is
  // followed at 0x20.
  UINT8                      Size[3];
  EFI_FFS_FILE_STATE         State;
} EFI_FFS_FILE_HEADER;

STATIC_ASSERT (OFFSET_OF (EFI_FFS_FILE_HEADER, IntegrityCheck) == 16, "IntegrityCheck at 16");
STATIC_ASSERT (OFFSET_OF (EFI_FFS_FILE_HEADER, Type) == 18, "Type at 18");
STATIC_ASSERT (OFFSET_OF (EFI_FFS_FILE_HEADER, Attributes) == 19, "Attributes at 19");
STATIC_ASSERT (OFFSET_OF (EFI_FFS_FILE_HEADER, Size) == 20, "Size at 20");
STATIC_ASSERT (OFFSET_OF (EFI_FFS_FILE_HEADER, State) == 23, "State at 23");
STATIC_ASSERT (sizeof (EFI_FFS_FILE_HEADER) == 24, "EFI_FFS_FILE_HEADER is 24 bytes");

///
/// Header of a large file (FFS_ATTRIB_LARGE_FILE): Size is 0 and
/// ExtendedSize holds the size.
///
typedef struct {
  EFI_GUID                   Name;
  EFI_FFS_INTEGRITY_CHECK    IntegrityCheck;
  EFI_FV_FILETYPE            Type;
  EFI_FFS_FILE_ATTRIBUTES    Attributes;
  UINT8                      Size[3];
  EFI_FFS_FILE_STATE         State;
  // Follows the 24 bytes shared with EFI_FFS_FILE_HEADER, so file data starts 8 bytes later than
  // in a small file.
  UINT64                     ExtendedSize;
} EFI_FFS_FILE_HEADER2;

STATIC_ASSERT (OFFSET_OF (EFI_FFS_FILE_HEADER2, ExtendedSize) == 24, "ExtendedSize at 24");
STATIC_ASSERT (sizeof (EFI_FFS_FILE_HEADER2) == 32, "EFI_FFS_FILE_HEADER2 is 32 bytes");

// One more than the largest 24-bit value, 0xFFFFFF: the first size that needs the large header.
#define MAX_FFS_SIZE  0x1000000

#define IS_FFS_FILE2(FfsFileHeaderPtr) \
    (((((EFI_FFS_FILE_HEADER *) (UINTN) (FfsFileHeaderPtr))->Attributes) & FFS_ATTRIB_LARGE_FILE) == FFS_ATTRIB_LARGE_FILE)
// Loads Size and the State byte after it as one little-endian word, then masks State off. Size
// bytes 34 12 00 with State 0xF8 load as 0xF8001234 and give 0x1234. A large file gives 0, so test
// IS_FFS_FILE2 first.
#define FFS_FILE_SIZE(FfsFileHeaderPtr) \
    ((UINT32) (*((UINT32 *) ((EFI_FFS_FILE_HEADER *) (UINTN) (FfsFileHeaderPtr))->Size) & 0x00FFFFFF))
// Valid just for a file that passes IS_FFS_FILE2; otherwise offset 24 already holds file data. The
// result is the low 32 bits of ExtendedSize.
#define FFS_FILE2_SIZE(FfsFileHeaderPtr) \
    ((UINT32) (((EFI_FFS_FILE_HEADER2 *) (UINTN) (FfsFileHeaderPtr))->ExtendedSize))

//
// Section types.
//
#define EFI_SECTION_ALL                    0x00
// The types up to 0x03 wrap further sections, while those from 0x10 on are leaves that hold the
// content itself.
#define EFI_SECTION_COMPRESSION            0x01
#define EFI_SECTION_GUID_DEFINED           0x02
#define EFI_SECTION_DISPOSABLE             0x03
#define EFI_SECTION_PE32                   0x10
#define EFI_SECTION_PIC                    0x11
#define EFI_SECTION_TE                     0x12
#define EFI_SECTION_DXE_DEPEX              0x13
#define EFI_SECTION_VERSION                0x14
#define EFI_SECTION_USER_INTERFACE         0x15
#define EFI_SECTION_COMPATIBILITY16        0x16
#define EFI_SECTION_FIRMWARE_VOLUME_IMAGE  0x17
#define EFI_SECTION_FREEFORM_SUBTYPE_GUID  0x18
#define EFI_SECTION_RAW                    0x19
#define EFI_SECTION_PEI_DEPEX              0x1B
#define EFI_SECTION_MM_DEPEX               0x1C
#define EFI_SECTION_SMM_DEPEX              EFI_SECTION_MM_DEPEX

///
/// Section header. Size is the 24-bit little-endian size of the section,
/// header included. Sections are 4-byte aligned within the file.
///
typedef struct {
  UINT8               Size[3];
  EFI_SECTION_TYPE    Type;
} EFI_COMMON_SECTION_HEADER;

STATIC_ASSERT (sizeof (EFI_COMMON_SECTION_HEADER) == 4, "EFI_COMMON_SECTION_HEADER is 4 bytes");

///
/// Header of a large section: Size is 0xFFFFFF and ExtendedSize holds the
/// size.
///
typedef struct {
  UINT8               Size[3];
  EFI_SECTION_TYPE    Type;
  // 32 bits wide, unlike the 64-bit field of a large file. The marker differs too: all ones in
  // Size rather than an attribute bit, so 0xFFFFFE is the largest size a short header can state.
  UINT32              ExtendedSize;
} EFI_COMMON_SECTION_HEADER2;

STATIC_ASSERT (sizeof (EFI_COMMON_SECTION_HEADER2) == 8, "EFI_COMMON_SECTION_HEADER2 is 8 bytes");

// These sections add no fields to the common header, so their content starts at offset 4, or at 8
// in the large form.
typedef EFI_COMMON_SECTION_HEADER   EFI_RAW_SECTION;
typedef EFI_COMMON_SECTION_HEADER2  EFI_RAW_SECTION2;
typedef EFI_COMMON_SECTION_HEADER   EFI_PE32_SECTION;
typedef EFI_COMMON_SECTION_HEADER2  EFI_PE32_SECTION2;
typedef EFI_COMMON_SECTION_HEADER   EFI_DXE_DEPEX_SECTION;
typedef EFI_COMMON_SECTION_HEADER2  EFI_DXE_DEPEX_SECTION2;

#define MAX_SECTION_SIZE  0x1000000

#define IS_SECTION2(SectionHeaderPtr) \
    ((UINT32) (*((UINT32 *) ((EFI_COMMON_SECTION_HEADER *) (UINTN) (SectionHeaderPtr))->Size) & 0x00FFFFFF) == 0x00FFFFFF)
// The fourth byte loaded is Type, which the mask removes: Size 24 00 00 with Type 0x10 loads as
// 0x10000024 and gives 0x24. A large section gives 0xFFFFFF, which is the marker and not a length.
#define SECTION_SIZE(SectionHeaderPtr) \
    ((UINT32) (*((UINT32 *) ((EFI_COMMON_SECTION_HEADER *) (UINTN) (SectionHeaderPtr))->Size) & 0x00FFFFFF))
#define SECTION2_SIZE(SectionHeaderPtr) \
    (((EFI_COMMON_SECTION_HEADER2 *) (UINTN) (SectionHeaderPtr))->ExtendedSize)

#endif
