// Parser of PI firmware volume images: the volume header, its FFS files
// and their sections, with every size and offset checked against the
// image. A malformed image gives an error that names the offset; nothing
// outside the image is ever read.

#pragma once

#include <Uefi.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace pelorin::host {

struct FvSection {
  std::uint8_t type = 0;
  std::size_t offset = 0;      // of the section header, in the image
  std::size_t headerSize = 0;  // 4, or 8 with the extended size
  std::size_t size = 0;        // header included
  std::size_t dataOffset = 0;  // in the image
  std::size_t dataSize = 0;
};

struct FvFile {
  EFI_GUID name{};
  std::uint8_t type = 0;
  std::uint8_t attributes = 0;  // FFS_ATTRIB_*
  std::uint8_t state = 0;       // logical state bits (erase polarity removed)
  std::size_t offset = 0;       // of the file header, in the image
  std::size_t headerSize = 0;   // 24, or 32 for a large file
  std::size_t size = 0;         // header included
  std::size_t dataOffset = 0;
  std::size_t dataSize = 0;
  bool sectioned = false;  // every type but RAW and PAD holds sections
  std::vector<FvSection> sections;
};

struct ParsedFv {
  std::vector<std::uint8_t> image;  // FvLength bytes
  EFI_GUID fileSystem{};
  std::uint32_t attributes = 0;
  bool erasePolarity = false;
  std::uint64_t fvLength = 0;
  std::uint16_t headerLength = 0;
  std::optional<EFI_GUID> fvName;  // from the extended header, when there is one
  // The files FV2 hands out, in volume order: the DXE core's walk
  // (Host/Formats/FfsWalk.h) without pad files. A volume that walk calls
  // corrupted does not parse.
  std::vector<FvFile> files;

  const FvFile *FindFile(const EFI_GUID &name) const;
  std::span<const std::uint8_t> FileData(const FvFile &file) const;
  std::span<const std::uint8_t> SectionData(const FvSection &section) const;
};

struct FvParseError {
  std::size_t offset = 0;
  std::string message;
  std::string ToString() const;  // "offset 0x48: file header checksum is wrong"
};

std::optional<ParsedFv> ParseFv(std::span<const std::uint8_t> image, FvParseError *error = nullptr);

// The sections between `begin` and `end` of `image` (a file's data, or
// the data of an encapsulation section), each 4-byte aligned from offset 0
// of `image`. False, with `error` set, when a section does not fit.
bool ParseSectionList(std::span<const std::uint8_t> image, std::size_t begin, std::size_t end,
                      std::vector<FvSection> &sections, FvParseError *error);

// Reads and parses a volume file; a missing file or a malformed image
// throws InputError (Host/Base/Files.h) naming the file.
ParsedFv LoadFvFile(const std::filesystem::path &path);

// The FFS data alignment of a file's attributes, as a power of two
// (0 for byte alignment ... 24 for 16 MiB), the form FV2's file
// attributes carry.
std::uint32_t FfsAlignmentLog2(std::uint8_t attributes);

}  // namespace pelorin::host
