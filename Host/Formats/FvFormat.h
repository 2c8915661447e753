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
#include <span>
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

// Whether a file header (24 or 32 bytes) sums to zero without its State
// and IntegrityCheck.File bytes, and whether its data checksum holds:
// the 8-bit sum with IntegrityCheck.File under FFS_ATTRIB_CHECKSUM, else
// the fixed 0xAA.
inline bool FileHeaderChecksumOk(std::span<const std::uint8_t> header) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (i != kFileState && i != kFileChecksumFile) sum = static_cast<std::uint8_t>(sum + header[i]);
  }
  return sum == 0;
}
inline bool FileDataChecksumOk(std::span<const std::uint8_t> header, std::span<const std::uint8_t> data) {
  const std::uint8_t stored = header[kFileChecksumFile];
  if ((header[kFileAttributes] & kFfsAttribChecksum) == 0) return stored == kFfsFixedChecksum;
  std::uint8_t sum = stored;
  for (std::uint8_t c : data) sum = static_cast<std::uint8_t>(sum + c);
  return sum == 0;
}

// The state a file is in: the highest logical state bit that is set.
constexpr std::uint8_t HighestStateBit(std::uint8_t state) {
  for (std::uint8_t bit = 0x80; bit != 0; bit = static_cast<std::uint8_t>(bit >> 1)) {
    if ((state & bit) != 0) return bit;
  }
  return 0;
}

// EFI_FV_FILETYPE
inline constexpr std::uint8_t kFileTypeAll = 0x00;
inline constexpr std::uint8_t kFileTypeRaw = 0x01;
inline constexpr std::uint8_t kFileTypeFreeform = 0x02;
inline constexpr std::uint8_t kFileTypeDxeCore = 0x05;
inline constexpr std::uint8_t kFileTypeDriver = 0x07;
inline constexpr std::uint8_t kFileTypeFirmwareVolumeImage = 0x0B;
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
inline constexpr std::uint8_t kSectionCompression = 0x01;
inline constexpr std::uint8_t kSectionGuidDefined = 0x02;
inline constexpr std::uint8_t kSectionDisposable = 0x03;
inline constexpr std::uint8_t kSectionDxeDepex = 0x13;
inline constexpr std::uint8_t kSectionUserInterface = 0x15;
inline constexpr std::uint8_t kSectionFirmwareVolumeImage = 0x17;
inline constexpr std::uint8_t kSectionRaw = 0x19;

// EFI_COMPRESSION_SECTION, after the common header
inline constexpr std::size_t kCompressionUncompressedLength = 0;  // UINT32
inline constexpr std::size_t kCompressionType = 4;
inline constexpr std::size_t kCompressionHeaderSize = 5;
inline constexpr std::uint8_t kNotCompressed = 0x00;
inline constexpr std::uint8_t kStandardCompression = 0x01;

// EFI_GUID_DEFINED_SECTION, after the common header
inline constexpr std::size_t kGuidedDefinition = 0;   // EFI_GUID
inline constexpr std::size_t kGuidedDataOffset = 16;  // UINT16, from the section start
inline constexpr std::size_t kGuidedAttributes = 18;  // UINT16
inline constexpr std::size_t kGuidedHeaderSize = 20;
inline constexpr std::uint16_t kGuidedProcessingRequired = 0x0001;
inline constexpr std::uint16_t kGuidedAuthStatusValid = 0x0002;
// EFI_GUID_DEFINED_SECTION of the CRC32 GUID: the CRC follows the header.
inline constexpr std::size_t kCrc32SectionHeaderSize = kGuidedHeaderSize + 4;

// EFI_FVB2_WEAK_ALIGNMENT and EFI_FVB2_ALIGNMENT
inline constexpr std::uint32_t kFvbWeakAlignment = 0x80000000;
inline constexpr std::uint32_t kFvbAlignmentMask = 0x001F0000;

// Definitions of GUID-defined sections: EDK II's LZMA and Brotli custom
// decompression, Tiano compression, and the CRC32 check.
inline constexpr EFI_GUID kLzmaCustomDecompressGuid = {
    0xEE4E5898, 0x3914, 0x4259, {0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF}};
inline constexpr EFI_GUID kBrotliCustomDecompressGuid = {
    0x3D532050, 0x5CDA, 0x4FD0, {0x87, 0x9E, 0x0F, 0x7F, 0x63, 0x0D, 0x5A, 0xFB}};
inline constexpr EFI_GUID kTianoCustomDecompressGuid = {
    0xA31280AD, 0x481E, 0x41B6, {0x95, 0xE8, 0x12, 0x7F, 0x4C, 0x98, 0x47, 0x79}};
inline constexpr EFI_GUID kCrc32GuidedSectionGuid = {
    0xFC1BCDB0, 0x7D31, 0x49AA, {0x93, 0x6A, 0xA4, 0x60, 0x0D, 0x9D, 0xD0, 0x83}};
// The file system of an NV variable store volume (EFI_SYSTEM_NV_DATA_FV_GUID).
inline constexpr EFI_GUID kSystemNvDataFvGuid = {
    0xFFF12B8D, 0x7696, 0x4C8B, {0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50}};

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
static_assert(kSectionCompression == EFI_SECTION_COMPRESSION && kSectionGuidDefined == EFI_SECTION_GUID_DEFINED);
static_assert(kSectionUserInterface == EFI_SECTION_USER_INTERFACE &&
              kSectionFirmwareVolumeImage == EFI_SECTION_FIRMWARE_VOLUME_IMAGE);
static_assert(kFileTypeFirmwareVolumeImage == EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE &&
              kFileTypeDxeCore == EFI_FV_FILETYPE_DXE_CORE);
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
