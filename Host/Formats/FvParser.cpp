#include "Host/Formats/FvParser.h"

#include <cstdio>
#include <cstring>

#include "Host/Base/Files.h"
#include "Host/Formats/FfsWalk.h"
#include "Host/Formats/FvFormat.h"
#include "Host/Base/Guid.h"
#include "Host/Formats/LeBytes.h"

namespace pelorin::host {

namespace {

class Parser {
 public:
  Parser(std::span<const std::uint8_t> image, FvParseError *error) : in_(image), error_(error) {}

  std::optional<ParsedFv> Run() {
    if (!ParseHeader()) return std::nullopt;
    if (!ParseFiles()) return std::nullopt;
    // Bytes after FvLength are dropped. The recorded offsets stay valid in the copy because both
    // steps keep them within fvLength.
    out_.image.assign(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(out_.fvLength));
    return std::move(out_);
  }

 private:
  // Returns false so that a check can report and leave in one statement. With a null error pointer
  // the parse still fails, just without details.
  bool Fail(std::size_t offset, std::string message) {
    if (error_ != nullptr) {
      error_->offset = offset;
      error_->message = std::move(message);
    }
    return false;
  }

  bool ParseHeader() {
    if (in_.size() < fv::kHdrBlockMap + fv::kBlockMapEntrySize) {
      return Fail(0, "image of " + std::to_string(in_.size()) + " bytes is too short for a volume header");
    }
    if (Get32(in_, fv::kHdrSignature) != fv::kFvSignature) return Fail(fv::kHdrSignature, "signature is not \"_FVH\"");
    std::memcpy(&out_.fileSystem, in_.data() + fv::kHdrFileSystemGuid, sizeof(EFI_GUID));
    if (!GuidEqual(out_.fileSystem, fv::kFileSystem2Guid) && !GuidEqual(out_.fileSystem, fv::kFileSystem3Guid)) {
      return Fail(fv::kHdrFileSystemGuid, "file system " + GuidToString(out_.fileSystem) + " is not FFS2 or FFS3");
    }
    if (in_[fv::kHdrRevision] != fv::kFvRevision) {
      return Fail(fv::kHdrRevision, "revision " + std::to_string(in_[fv::kHdrRevision]) + " is not 2");
    }
    out_.fvLength = Get64(in_, fv::kHdrFvLength);
    out_.attributes = Get32(in_, fv::kHdrAttributes);
    out_.erasePolarity = (out_.attributes & fv::kFvbErasePolarity) != 0;
    out_.headerLength = Get16(in_, fv::kHdrHeaderLength);
    if (out_.fvLength > in_.size()) {
      return Fail(fv::kHdrFvLength, "FvLength " + std::to_string(out_.fvLength) + " exceeds the image size " +
                                        std::to_string(in_.size()));
    }
    if (out_.headerLength < fv::kHdrBlockMap + fv::kBlockMapEntrySize || out_.headerLength % 2 != 0 ||
        out_.headerLength > out_.fvLength) {
      return Fail(fv::kHdrHeaderLength, "HeaderLength " + std::to_string(out_.headerLength) + " is not valid");
    }
    std::uint16_t sum = 0;
    for (std::size_t i = 0; i < out_.headerLength; i += 2) sum = static_cast<std::uint16_t>(sum + Get16(in_, i));
    if (sum != 0) return Fail(fv::kHdrChecksum, "header checksum is wrong");
    if ((out_.attributes & fv::kFvbReadStatus) == 0) return Fail(fv::kHdrAttributes, kReadStatusClear);

    // Block map: entries up to the {0, 0} terminator, all inside the header.
    std::uint64_t mapped = 0;
    std::size_t at = fv::kHdrBlockMap;
    for (;;) {
      if (at + fv::kBlockMapEntrySize > out_.headerLength) return Fail(at, "block map has no terminating entry");
      std::uint32_t numBlocks = Get32(in_, at);
      std::uint32_t length = Get32(in_, at + 4);
      at += fv::kBlockMapEntrySize;
      if (numBlocks == 0 && length == 0) break;
      if (numBlocks == 0 || length == 0) return Fail(at - fv::kBlockMapEntrySize, "block map entry with a zero field");
      mapped += static_cast<std::uint64_t>(numBlocks) * length;
      if (mapped > out_.fvLength) break;  // reported below
    }
    if (mapped != out_.fvLength) {
      return Fail(fv::kHdrBlockMap, "block map covers " + std::to_string(mapped) + " bytes, FvLength is " +
                                        std::to_string(out_.fvLength));
    }

    std::uint16_t extOffset = Get16(in_, fv::kHdrExtHeaderOffset);
    if (extOffset != 0) {
      if (extOffset < out_.headerLength || static_cast<std::uint64_t>(extOffset) + fv::kExtHdrMinSize > out_.fvLength) {
        return Fail(fv::kHdrExtHeaderOffset, "extended header offset " + std::to_string(extOffset) + " is not valid");
      }
      std::uint32_t extSize = Get32(in_, extOffset + fv::kExtHdrSize);
      if (extSize < fv::kExtHdrMinSize || extOffset + static_cast<std::uint64_t>(extSize) > out_.fvLength) {
        return Fail(extOffset + fv::kExtHdrSize, "extended header size " + std::to_string(extSize) + " is not valid");
      }
      EFI_GUID name;
      std::memcpy(&name, in_.data() + extOffset + fv::kExtHdrFvName, sizeof name);
      out_.fvName = name;
    }
    return true;
  }

  // The DXE core's walk (Host/Formats/FfsWalk.h): a volume it calls
  // corrupted is refused at its first fault; files it steps over are left
  // out, and so are pad files, which FV2 never hands out.
  bool ParseFiles() {
    const auto volume = in_.first(static_cast<std::size_t>(out_.fvLength));
    const FfsWalk walk = WalkFfsFiles(volume, out_.erasePolarity, GuidEqual(out_.fileSystem, fv::kFileSystem3Guid));
    if (walk.Corrupted()) {
      return Fail(walk.faults.front().offset, "volume corrupted: " + walk.faults.front().message);
    }
    for (const FfsWalkStep &step : walk.steps) {
      if (step.kind != FfsWalkStep::Kind::kFile) continue;
      const std::size_t at = step.offset;
      FvFile file;
      std::memcpy(&file.name, in_.data() + at + fv::kFileName, sizeof(EFI_GUID));
      file.type = in_[at + fv::kFileType];
      if (file.type == fv::kFileTypePad) continue;
      file.attributes = in_[at + fv::kFileAttributes];
      file.state = step.state;
      file.offset = at;
      file.headerSize = step.headerSize;
      file.size = step.size;
      file.dataOffset = at + file.headerSize;
      file.dataSize = file.size - file.headerSize;
      file.sectioned = file.type != fv::kFileTypeRaw;
      if (file.sectioned && !ParseSections(file)) return false;
      out_.files.push_back(std::move(file));
    }
    return true;
  }

  // The limit is the end of this file, not of the volume, so a section cannot reach into the next
  // file.
  bool ParseSections(FvFile &file) {
    return ParseSectionList(in_, file.dataOffset, file.offset + file.size, file.sections, error_);
  }

  std::span<const std::uint8_t> in_;
  FvParseError *error_;
  ParsedFv out_;
};

}  // namespace

// Appends to `sections` without clearing it, and on failure the sections read before the bad one
// stay there.
bool ParseSectionList(std::span<const std::uint8_t> in, std::size_t begin, std::size_t end,
                      std::vector<FvSection> &sections, FvParseError *error) {
  const auto fail = [error](std::size_t offset, std::string message) {
    if (error != nullptr) {
      error->offset = offset;
      error->message = std::move(message);
    }
    return false;
  };
  // Later code computes `end - at`, which would wrap if begin lay beyond end. An empty range is
  // accepted and adds nothing.
  if (end > in.size() || begin > end) return fail(begin, "section list outside the image");
  std::size_t at = begin;
  for (;;) {
    // A section that starts at 0x60 with size 5 ends at 0x65, so the next one starts at 0x68.
    // Aligning can move past `end`, hence the >= test, and no padding is needed after the last
    // section.
    at = AlignUp(at, fv::kSectionAlignment);
    if (at >= end) break;
    if (end - at < fv::kSectionHeaderSize) return fail(at, "truncated section header");
    FvSection section;
    section.offset = at;
    section.type = in[at + fv::kSectionType];
    std::uint32_t size = Get24(in, at + fv::kSectionSize);
    section.headerSize = fv::kSectionHeaderSize;
    // This 24-bit value is a marker, not a size: the real one is in the 32-bit field of the longer
    // header, which must first be known to fit.
    if (size == fv::kSectionSizeExtended) {
      if (end - at < fv::kSectionHeader2Size) return fail(at, "truncated extended section header");
      size = Get32(in, at + fv::kSectionExtendedSize);
      section.headerSize = fv::kSectionHeader2Size;
    }
    // A size of at least one header also guarantees that the loop advances; zero would keep it on
    // the same section.
    if (size < section.headerSize) {
      return fail(at, "section size " + std::to_string(size) + " is smaller than its header");
    }
    if (size > end - at) {
      return fail(at, "section of " + std::to_string(size) + " bytes runs past the end of its file");
    }
    section.size = size;
    section.dataOffset = at + section.headerSize;
    section.dataSize = size - section.headerSize;
    sections.push_back(section);
    at += size;
  }
  return true;
}

// Returns the first match in volume order if names repeat, or null. The pointer goes into `files`,
// so changing that vector may invalidate it.
const FvFile *ParsedFv::FindFile(const EFI_GUID &name) const {
  for (const auto &file : files) {
    if (GuidEqual(file.name, name)) return &file;
  }
  return nullptr;
}

// The span points into `image` and lasts only as long as it does. Offsets are used unchecked, so
// pass a file that belongs to this volume.
std::span<const std::uint8_t> ParsedFv::FileData(const FvFile &file) const {
  return std::span<const std::uint8_t>(image).subspan(file.dataOffset, file.dataSize);
}

// Works only for sections whose offsets refer to this image. Sections that ParseSectionList read
// from another buffer have offsets into that buffer.
std::span<const std::uint8_t> ParsedFv::SectionData(const FvSection &section) const {
  return std::span<const std::uint8_t>(image).subspan(section.dataOffset, section.dataSize);
}

std::string FvParseError::ToString() const {
  // Forty bytes are enough: with a 64-bit offset the prefix takes at most 27 characters and the
  // terminator.
  char prefix[40];
  std::snprintf(prefix, sizeof prefix, "offset 0x%zX: ", offset);
  return prefix + message;
}

std::optional<ParsedFv> ParseFv(std::span<const std::uint8_t> image, FvParseError *error) {
  return Parser(image, error).Run();
}

// The local bytes may go away on return, because the parse result carries its own copy of the
// volume.
ParsedFv LoadFvFile(const std::filesystem::path &path) {
  std::vector<std::uint8_t> bytes = ReadWholeBinaryFile(path, "the firmware volume");
  FvParseError error;
  auto fv = ParseFv(bytes, &error);
  if (!fv) throw InputError(path.string() + ": not a valid firmware volume: " + error.ToString());
  return std::move(*fv);
}

// The three alignment bits index a table, and a further bit selects the table with the larger
// values. Index 3 gives 9 (512 bytes) from the first and 20 (1 MiB) from the second. The first
// table has uneven steps, so no simple formula replaces it.
std::uint32_t FfsAlignmentLog2(std::uint8_t attributes) {
  static constexpr std::uint32_t kAlign[8] = {0, 4, 7, 9, 10, 12, 15, 16};
  static constexpr std::uint32_t kAlign2[8] = {17, 18, 19, 20, 21, 22, 23, 24};
  std::uint32_t index = (attributes & fv::kFfsAttribDataAlignment) >> 3;
  return (attributes & fv::kFfsAttribDataAlignment2) != 0 ? kAlign2[index] : kAlign[index];
}

}  // namespace pelorin::host
