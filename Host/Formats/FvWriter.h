// Writer of firmware volume images in the PI format: a volume header with
// block map and checksum, FFS files with header and data checksums and
// state bits, and sections. Knobs on the descriptions make deliberately broken
// images for the tests of the parser and of module code.

#pragma once

#include <Uefi.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "Host/Formats/FvFormat.h"

namespace pelorin::host {

struct FvSectionSpec {
  std::uint8_t type = fv::kSectionRaw;
  std::vector<std::uint8_t> data;  // the bytes after the section header
  // Write EFI_COMMON_SECTION_HEADER2 (Size 0xFFFFFF, ExtendedSize) even
  // for a section that fits the 24-bit size. Sections of 16 MiB or more
  // always get it.
  bool extendedHeader = false;
  // Malformed images: the value written in the size field (header
  // included) instead of the real size.
  std::optional<std::uint32_t> sizeOverride;
};

struct FvFileSpec {
  EFI_GUID name{};
  std::uint8_t type = fv::kFileTypeFreeform;
  std::uint8_t attributes = 0;  // FFS_ATTRIB_*; FFS_ATTRIB_LARGE_FILE is set as needed
  std::vector<FvSectionSpec> sections;
  // The file's data verbatim instead of sections (RAW and PAD files, or
  // hand-made section bytes).
  std::optional<std::vector<std::uint8_t>> data;
  // Logical state bits (EFI_FILE_*); stored inverted in a volume with
  // EFI_FVB2_ERASE_POLARITY set.
  std::uint8_t state = fv::kFileStateValid;
  bool largeHeader = false;  // EFI_FFS_FILE_HEADER2 even for a small file
  // Malformed images.
  std::optional<std::uint64_t> sizeOverride;  // written in Size (or ExtendedSize)
  bool badHeaderChecksum = false;
  bool badDataChecksum = false;  // with FFS_ATTRIB_CHECKSUM: wrong sum; without: not 0xAA
};

struct FvSpec {
  EFI_GUID fileSystem = fv::kFileSystem2Guid;
  bool erasePolarity = true;
  // EFI_FVB2_* attributes; the erase polarity bit is taken from
  // erasePolarity.
  std::uint32_t attributes = fv::kFvbReadEnabledCap | fv::kFvbReadStatus | fv::kFvbMemoryMapped | fv::kFvbAlignment8;
  std::uint32_t blockSize = 0x1000;
  // FvLength; by default the smallest multiple of blockSize that holds
  // the header and the files.
  std::optional<std::uint64_t> length;
  std::vector<FvFileSpec> files;
  // FvName of an extended header, which goes in a pad file in front of
  // the files.
  std::optional<EFI_GUID> fvName;
  // Malformed images.
  bool badHeaderChecksum = false;
  std::optional<std::uint64_t> fvLengthOverride;  // written in FvLength; the image keeps its real size
  std::optional<std::uint32_t> signatureOverride;
  std::optional<std::uint8_t> revisionOverride;
  std::optional<std::uint16_t> headerLengthOverride;  // written in HeaderLength (checksum over the real header)
  std::optional<std::size_t> truncateTo;              // the image is cut to this many bytes
};

// A volume that cannot be laid out (files larger than the given length,
// length not a multiple of the block size, ...). Key() is the JSON
// pointer of the description key at fault, relative to the volume's
// description ("/length", "/files/2/sections/0"); empty when none.
class FvSpecError : public std::runtime_error {
 public:
  explicit FvSpecError(const std::string &what, std::string key = "")
      : std::runtime_error(what), key_(std::move(key)) {}
  const std::string &Key() const { return key_; }

 private:
  std::string key_;
};

// The image bytes. Files start 8-byte aligned after the header; gaps and
// the free space up to FvLength hold the erase byte (0xFF with erase
// polarity set, else 0x00); padding between sections is 0.
std::vector<std::uint8_t> BuildFv(const FvSpec &spec);

// The bytes of one file's sections as they sit in the file (exposed for
// tests that want to hand-craft a file's data).
std::vector<std::uint8_t> BuildSections(const std::vector<FvSectionSpec> &sections);

// Convenience: a FREEFORM file of raw sections.
FvFileSpec RawSectionFile(const EFI_GUID &name, const std::vector<std::vector<std::uint8_t>> &rawSections);

}  // namespace pelorin::host
