// Byte layout of PI firmware volumes: the
// volume header, FFS files and sections, as the writer and the parser of
// this directory use them. Both read and write bytes at these offsets, so
// they never depend on the host compiler's structure layout.

#pragma once

#include <Uefi.h>
#include <Pi/PiFirmwareFile.h>
#include <Pi/PiFirmwareVolume.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin::host::fv {

// EFI_FIRMWARE_VOLUME_HEADER
inline constexpr std::size_t kHdrZeroVector = 0;
inline constexpr std::size_t kHdrFileSystemGuid = 16;
inline constexpr std::size_t kHdrFvLength = 32;
inline constexpr std::size_t kHdrSignature = 40;
inline constexpr std::size_t kHdrAttributes = 44;
inline constexpr std::size_t kHdrHeaderLength = 48;
inline constexpr std::size_t kHdrChecksum = 50;
inline constexpr std::size_t kHdrExtHeaderOffset = 52;
inline constexpr std::size_t kHdrReserved = 54;
inline constexpr std::size_t kHdrRevision = 55;
inline constexpr std::size_t kHdrBlockMap = 56;
inline constexpr std::size_t kBlockMapEntrySize = 8;       // NumBlocks, Length
inline constexpr std::uint32_t kFvSignature = 0x4856465F;  // "_FVH"
inline constexpr std::uint8_t kFvRevision = 2;

// EFI_FIRMWARE_VOLUME_EXT_HEADER
inline constexpr std::size_t kExtHdrFvName = 0;
inline constexpr std::size_t kExtHdrSize = 16;
inline constexpr std::size_t kExtHdrMinSize = 20;

// EFI_FVB_ATTRIBUTES_2
inline constexpr std::uint32_t kFvbReadDisabledCap = 0x00000001;
inline constexpr std::uint32_t kFvbReadEnabledCap = 0x00000002;
inline constexpr std::uint32_t kFvbReadStatus = 0x00000004;
inline constexpr std::uint32_t kFvbStickyWrite = 0x00000200;
inline constexpr std::uint32_t kFvbMemoryMapped = 0x00000400;
inline constexpr std::uint32_t kFvbErasePolarity = 0x00000800;
inline constexpr std::uint32_t kFvbAlignment8 = 0x00030000;

// EFI_FFS_FILE_HEADER / EFI_FFS_FILE_HEADER2
inline constexpr std::size_t kFileName = 0;
inline constexpr std::size_t kFileChecksumHeader = 16;
inline constexpr std::size_t kFileChecksumFile = 17;
inline constexpr std::size_t kFileType = 18;
inline constexpr std::size_t kFileAttributes = 19;
inline constexpr std::size_t kFileSize = 20;  // 3 bytes
inline constexpr std::size_t kFileState = 23;
inline constexpr std::size_t kFileExtendedSize = 24;  // UINT64, large files only
inline constexpr std::size_t kFileHeaderSize = 24;
inline constexpr std::size_t kFileHeader2Size = 32;
inline constexpr std::size_t kFileAlignment = 8;

// EFI_FFS_FILE_ATTRIBUTES
inline constexpr std::uint8_t kFfsAttribLargeFile = 0x01;
inline constexpr std::uint8_t kFfsAttribDataAlignment2 = 0x02;
inline constexpr std::uint8_t kFfsAttribFixed = 0x04;
inline constexpr std::uint8_t kFfsAttribDataAlignment = 0x38;
inline constexpr std::uint8_t kFfsAttribChecksum = 0x40;
inline constexpr std::uint8_t kFfsFixedChecksum = 0xAA;

// EFI_FFS_FILE_STATE
inline constexpr std::uint8_t kFileHeaderConstruction = 0x01;
inline constexpr std::uint8_t kFileHeaderValid = 0x02;
inline constexpr std::uint8_t kFileDataValid = 0x04;
inline constexpr std::uint8_t kFileMarkedForUpdate = 0x08;
inline constexpr std::uint8_t kFileDeleted = 0x10;
inline constexpr std::uint8_t kFileHeaderInvalid = 0x20;
inline constexpr std::uint8_t kFileStateValid = kFileHeaderConstruction | kFileHeaderValid | kFileDataValid;

// EFI_FV_FILETYPE
inline constexpr std::uint8_t kFileTypeAll = 0x00;
inline constexpr std::uint8_t kFileTypeRaw = 0x01;
inline constexpr std::uint8_t kFileTypeFreeform = 0x02;
inline constexpr std::uint8_t kFileTypeDriver = 0x07;
inline constexpr std::uint8_t kFileTypePad = 0xF0;

// EFI_COMMON_SECTION_HEADER / EFI_COMMON_SECTION_HEADER2
inline constexpr std::size_t kSectionSize = 0;  // 3 bytes
inline constexpr std::size_t kSectionType = 3;
inline constexpr std::size_t kSectionExtendedSize = 4;  // UINT32, when Size is 0xFFFFFF
inline constexpr std::size_t kSectionHeaderSize = 4;
inline constexpr std::size_t kSectionHeader2Size = 8;
inline constexpr std::size_t kSectionAlignment = 4;
inline constexpr std::uint32_t kSectionSizeExtended = 0xFFFFFF;

// EFI_SECTION_TYPE
inline constexpr std::uint8_t kSectionAll = 0x00;
inline constexpr std::uint8_t kSectionRaw = 0x19;

// EFI_FV_FILE_ATTRIBUTES as FV2 ReadFile reports them
inline constexpr std::uint32_t kFvFileAttribAlignment = 0x0000001F;
inline constexpr std::uint32_t kFvFileAttribFixed = 0x00000100;
inline constexpr std::uint32_t kFvFileAttribMemoryMapped = 0x00000200;

// EFI_FIRMWARE_FILE_SYSTEM2_GUID and EFI_FIRMWARE_FILE_SYSTEM3_GUID
inline constexpr EFI_GUID kFileSystem2Guid = {
    0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
inline constexpr EFI_GUID kFileSystem3Guid = {
    0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}};

// The largest size a 24-bit size field holds.
inline constexpr std::uint64_t kMax24 = 0xFFFFFF;

// The offsets above are those of the kit's structures.
static_assert(kHdrFileSystemGuid == OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid));
static_assert(kHdrFvLength == OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FvLength));
static_assert(kHdrSignature == OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Signature));
static_assert(kHdrAttributes == OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Attributes));
static_assert(kHdrHeaderLength == OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength));
static_assert(kHdrChecksum == OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Checksum));
static_assert(kHdrExtHeaderOffset == OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset));
static_assert(kHdrRevision == OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Revision));
static_assert(kHdrBlockMap == OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, BlockMap));
static_assert(kBlockMapEntrySize == sizeof(EFI_FV_BLOCK_MAP_ENTRY));
static_assert(kFvSignature == EFI_FVH_SIGNATURE);
static_assert(kFvRevision == EFI_FVH_REVISION);
static_assert(kExtHdrSize == OFFSET_OF(EFI_FIRMWARE_VOLUME_EXT_HEADER, ExtHeaderSize));
static_assert(kExtHdrMinSize == sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER));
static_assert(kFvbErasePolarity == EFI_FVB2_ERASE_POLARITY);
static_assert(kFvbMemoryMapped == EFI_FVB2_MEMORY_MAPPED);
static_assert(kFvbAlignment8 == EFI_FVB2_ALIGNMENT_8);
static_assert(kFileChecksumHeader == OFFSET_OF(EFI_FFS_FILE_HEADER, IntegrityCheck));
static_assert(kFileType == OFFSET_OF(EFI_FFS_FILE_HEADER, Type));
static_assert(kFileAttributes == OFFSET_OF(EFI_FFS_FILE_HEADER, Attributes));
static_assert(kFileSize == OFFSET_OF(EFI_FFS_FILE_HEADER, Size));
static_assert(kFileState == OFFSET_OF(EFI_FFS_FILE_HEADER, State));
static_assert(kFileExtendedSize == OFFSET_OF(EFI_FFS_FILE_HEADER2, ExtendedSize));
static_assert(kFileHeaderSize == sizeof(EFI_FFS_FILE_HEADER));
static_assert(kFileHeader2Size == sizeof(EFI_FFS_FILE_HEADER2));
static_assert(kFfsAttribLargeFile == FFS_ATTRIB_LARGE_FILE && kFfsAttribChecksum == FFS_ATTRIB_CHECKSUM);
static_assert(kFfsAttribDataAlignment == FFS_ATTRIB_DATA_ALIGNMENT &&
              kFfsAttribDataAlignment2 == FFS_ATTRIB_DATA_ALIGNMENT_2);
static_assert(kFfsFixedChecksum == FFS_FIXED_CHECKSUM);
static_assert(kFileDeleted == EFI_FILE_DELETED && kFileHeaderInvalid == EFI_FILE_HEADER_INVALID);
static_assert(kFileTypePad == EFI_FV_FILETYPE_FFS_PAD && kFileTypeRaw == EFI_FV_FILETYPE_RAW);
static_assert(kSectionRaw == EFI_SECTION_RAW);
static_assert(kSectionHeaderSize == sizeof(EFI_COMMON_SECTION_HEADER));
static_assert(kSectionHeader2Size == sizeof(EFI_COMMON_SECTION_HEADER2));

}  // namespace pelorin::host::fv

namespace pelorin::host {

//
// Firmware file types (EFI_FV_FILETYPE_*) by PI name without the prefix:
// "RAW", "FREEFORM", "DRIVER", ..., "PAD". Names match in either case;
// "SMM", "SMM_CORE" and "COMBINED_SMM_DXE" are accepted as the older
// names of "MM", "MM_CORE" and "COMBINED_MM_DXE". A number ("0x19",
// "25") is accepted for types without a name.
//
std::optional<std::uint8_t> ParseFileType(std::string_view name);
// The PI name, or "0xNN" for a type without one.
std::string FileTypeName(std::uint8_t type);

//
// Section types (EFI_SECTION_*) by PI name without the prefix:
// "COMPRESSION", "GUID_DEFINED", ..., "RAW", "PEI_DEPEX", "MM_DEPEX"
// ("SMM_DEPEX" accepted). Numbers accepted as for file types.
//
std::optional<std::uint8_t> ParseSectionType(std::string_view name);
std::string SectionTypeName(std::uint8_t type);

}  // namespace pelorin::host
