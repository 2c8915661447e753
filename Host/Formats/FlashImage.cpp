#include "Host/Base/Hex.h"
#include "Host/Formats/FlashImage.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <sstream>

#include "Host/Base/Files.h"
#include "Host/Base/Guid.h"
#include "Host/Formats/EfiDecompress.h"
#include "Host/Formats/FfsWalk.h"
#include "Host/Formats/FvFormat.h"
#include "Host/Formats/JsonValues.h"
#include "Host/Formats/LeBytes.h"
#include "Host/Formats/SectionCodecs.h"

namespace pelorin::host {

namespace {

// Signed sections whose contents sit in place after the signature
// (EFI_CERT_TYPE_RSA2048_SHA256_GUID, EFI_CERT_TYPE_PKCS7_GUID).
constexpr EFI_GUID kRsa2048Sha256Guid = {0xA7717414, 0xC616, 0x4977, {0x94, 0x20, 0x84, 0x47, 0x12, 0xA7, 0x35, 0xBF}};
constexpr EFI_GUID kPkcs7Guid = {0x4AAFD29D, 0x68DF, 0x49EE, {0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7}};

// The fixed fields up to the block map plus one map entry, since even an empty map needs room for
// its terminator. A shorter span is refused before a field is read.
constexpr std::size_t kMinVolumeHeader = fv::kHdrBlockMap + fv::kBlockMapEntrySize;
constexpr std::size_t kVolumeScanStep = 8;

// Hex is called without a width, so offset 72 reads "offset 0x48: ...".
std::string At(std::size_t offset, const std::string &what) {
  return "offset " + Hex(offset) + ": " + what;
}

// Copies the GUID out because an image offset need not be aligned for EFI_GUID. There is no bounds
// check here; callers must have shown that it lies inside `b`.
EFI_GUID GuidAtOffset(std::span<const std::uint8_t> b, std::size_t at) {
  EFI_GUID g;
  std::memcpy(&g, b.data() + at, sizeof g);
  return g;
}

// A UCS-2 string up to its terminator or the end of the data, non-ASCII
// characters as '?'.
std::string Ucs2Text(std::span<const std::uint8_t> data) {
  std::string s;
  // Two bytes are taken while both exist, so an odd last byte is ignored. Control characters
  // become '?' too: 41 00 0A 00 00 00 gives "A?".
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    std::uint16_t c = Get16(data, i);
    if (c == 0) break;
    s.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  }
  return s;
}

// Checks a volume header at the start of `b` and fills the header fields
// of `v`; the reason when it is not a volume.
std::optional<std::string> ReadVolumeHeader(std::span<const std::uint8_t> b, FlashVolume &v) {
  // The order of the checks matters: the size allows the fixed fields to be read, and HeaderLength
  // is bounded before the checksum loop uses it. On failure `v` may be partly filled, so callers
  // drop it.
  if (b.size() < kMinVolumeHeader) return "too short for a volume header";
  if (Get32(b, fv::kHdrSignature) != fv::kFvSignature) return "signature is not \"_FVH\"";
  v.length = Get64(b, fv::kHdrFvLength);
  v.headerLength = Get16(b, fv::kHdrHeaderLength);
  if (v.headerLength < kMinVolumeHeader || v.headerLength % 2 != 0 || v.headerLength > b.size()) {
    return "HeaderLength " + std::to_string(v.headerLength) + " is not valid";
  }
  // The block map and the extended header offset are later read from `v.bytes`, which is cut to
  // FvLength, so a length shorter than the header must not get through.
  if (v.length < v.headerLength) return "FvLength " + std::to_string(v.length) + " is shorter than its header";
  std::uint16_t sum = 0;
  // A valid header's 16-bit words, checksum included, add up to zero modulo 0x10000: the words
  // 0x1234 and 0xEDCC give 0x10000, which is cut to 0. The even HeaderLength keeps the last read
  // inside the header.
  for (std::size_t i = 0; i < v.headerLength; i += 2) sum = static_cast<std::uint16_t>(sum + Get16(b, i));
  if (sum != 0) return "header checksum is wrong";
  v.fileSystem = GuidAtOffset(b, fv::kHdrFileSystemGuid);
  v.ffs3 = GuidEqual(v.fileSystem, fv::kFileSystem3Guid);
  v.ffs = v.ffs3 || GuidEqual(v.fileSystem, fv::kFileSystem2Guid);
  v.attributes = Get32(b, fv::kHdrAttributes);
  v.erasePolarity = (v.attributes & fv::kFvbErasePolarity) != 0;
  return std::nullopt;
}

class Reader {
 public:
  Reader(FlashImage &out, const FlashReadLimits &limits) : out_(out), limits_(limits) {}

  void Scan(std::span<const std::uint8_t> image) {
    std::size_t at = 0;
    while (at + kMinVolumeHeader <= image.size()) {
      if (Get32(image, at + fv::kHdrSignature) != fv::kFvSignature) {
        at += kVolumeScanStep;
        continue;
      }
      FlashVolume v;
      // A chance "_FVH" in other data ends up here, so the scan notes it and moves one step on
      // instead of skipping by a length that was not validated.
      if (auto why = ReadVolumeHeader(image.subspan(at), v)) {
        out_.problems.push_back(At(at, "\"_FVH\" without a valid volume header (" + *why + "): skipped"));
        at += kVolumeScanStep;
        continue;
      }
      ReadVolume(image.subspan(at), at, 0, v);
      const std::uint64_t next = at + v.length;
      out_.volumes.push_back(std::move(v));
      if (next >= image.size()) break;
      at = AlignUp(static_cast<std::size_t>(next), kVolumeScanStep);
    }
  }

  // The volume at the start of `b` (whose header was read into `v`), at
  // `base` in the current address space.
  void ReadVolume(std::span<const std::uint8_t> b, std::size_t base, unsigned depth, FlashVolume &v) {
    v.offset = base;
    if (v.length > b.size()) {
      v.problems.push_back(At(base + fv::kHdrFvLength, "volume of " + std::to_string(v.length) + " bytes has only " +
                                                           std::to_string(b.size()) + " bytes here: truncated"));
      v.bytes = b;
    } else {
      v.bytes = b.first(static_cast<std::size_t>(v.length));
    }
    CheckBlockMap(v);
    const std::uint16_t extOffset = Get16(v.bytes, fv::kHdrExtHeaderOffset);
    if (extOffset != 0) {
      if (extOffset < v.headerLength || extOffset + fv::kExtHdrMinSize > v.bytes.size()) {
        v.problems.push_back(At(base + fv::kHdrExtHeaderOffset,
                                "extended header offset " + std::to_string(extOffset) + " is not valid"));
      } else {
        v.fvName = GuidAtOffset(v.bytes, extOffset + fv::kExtHdrFvName);
      }
    }
    if (v.ffs && (v.attributes & fv::kFvbReadStatus) == 0) {
      v.problems.push_back(At(base + fv::kHdrAttributes, kReadStatusClear));
    }
    if (v.ffs) ReadFiles(v, depth);
  }

 private:
  // Adds up blocks times length over the map and compares the sum with FvLength: 16 blocks of
  // 0x1000 bytes cover 0x10000. A mismatch or a missing end is only recorded, and the volume is
  // read on.
  void CheckBlockMap(FlashVolume &v) {
    std::uint64_t mapped = 0;
    for (std::size_t at = fv::kHdrBlockMap;; at += fv::kBlockMapEntrySize) {
      // The map is part of the header, so HeaderLength bounds it; otherwise a map lacking its zero
      // entry would run on into file data.
      if (at + fv::kBlockMapEntrySize > v.headerLength) {
        v.problems.push_back(At(v.offset + at, "block map has no terminating entry"));
        return;
      }
      const std::uint32_t numBlocks = Get32(v.bytes, at);
      const std::uint32_t length = Get32(v.bytes, at + 4);
      if (numBlocks == 0 && length == 0) break;
      // Widened first, since the product can exceed 32 bits: 0x10000 blocks of 0x10000 bytes would
      // otherwise give 0.
      mapped += static_cast<std::uint64_t>(numBlocks) * length;
    }
    if (mapped != v.length) {
      v.problems.push_back(At(v.offset + fv::kHdrBlockMap, "block map covers " + std::to_string(mapped) +
                                                               " bytes, FvLength is " + std::to_string(v.length)));
    }
  }

  // The DXE core's walk (Host/Formats/FfsWalk.h): what it steps over is
  // noted, the first fault that makes the volume corrupted is `corrupted`,
  // the faults after it are problems (a wrong checksum is flagged on its
  // file instead).
  void ReadFiles(FlashVolume &v, unsigned depth) {
    const std::span<const std::uint8_t> b = v.bytes;
    const FfsWalk walk = WalkFfsFiles(b, v.erasePolarity, v.ffs3);
    for (const FfsWalkStep &step : walk.steps) {
      const std::size_t offset = v.offset + step.offset;
      FlashFile f;
      f.guid = GuidAtOffset(b, step.offset + fv::kFileName);
      f.type = b[step.offset + fv::kFileType];
      f.attributes = b[step.offset + fv::kFileAttributes];
      f.offset = offset;
      f.size = step.size;
      f.headerSize = step.headerSize;
      f.headerChecksumOk = step.headerChecksumOk;
      f.dataChecksumOk = step.dataChecksumOk;
      f.stateByte = step.state;
      const std::string file = "file " + GuidToString(f.guid) + " (" + std::to_string(step.size) + " bytes)";
      switch (step.kind) {
        case FfsWalkStep::Kind::kHeaderNotValid:
          v.skipped.push_back(At(offset, "file header in state " + FfsStateText(step.state) + ": " +
                                             std::to_string(step.size) + " bytes stepped over"));
          f.state = fv::HighestStateBit(step.state) == fv::kFileHeaderConstruction ? FlashFileState::kUnderConstruction
                                                                                   : FlashFileState::kHeaderInvalid;
          f.size = DeclaredFileSize(b, step);
          v.unlisted.push_back(std::move(f));
          continue;
        case FfsWalkStep::Kind::kDeleted:
          v.skipped.push_back(At(offset, "deleted " + file + ": stepped over"));
          f.state = FlashFileState::kDeleted;
          break;
        case FfsWalkStep::Kind::kLargeFileNotFfs3:
          v.skipped.push_back(At(offset, "large " + file + " in a volume that is not FFS3: stepped over"));
          f.state = FlashFileState::kLargeFileNotFfs3;
          break;
        case FfsWalkStep::Kind::kDataNotValid:
          f.state = FlashFileState::kDataNotValid;  // a fault, below
          break;
        case FfsWalkStep::Kind::kFile:
          break;
      }
      f.data = b.subspan(step.offset + f.headerSize, f.size - f.headerSize);
      // Types 0x02..0x0F hold sections; RAW, PAD, OEM, debug and FFS
      // types hold data of their own.
      if (f.type >= fv::kFileTypeFreeform && f.type <= 0x0F) {
        ReadSections(f.data, f.offset + f.headerSize, depth, f.sections, f.problems);
        f.name = FindName(f.sections);
      }
      (f.state == FlashFileState::kListed ? v.files : v.unlisted).push_back(std::move(f));
    }
    if (walk.Corrupted()) {
      const FfsWalkFault &first = walk.faults.front();
      v.corrupted = At(v.offset + first.offset, first.message);
      for (const FfsWalkFault &fault : walk.faults) {
        // A wrong data checksum of a listed file is flagged on the file.
        bool flagged = false;
        for (const FfsWalkStep &step : walk.steps) {
          flagged = flagged || (step.kind == FfsWalkStep::Kind::kFile &&
                                ((!step.dataChecksumOk && fault.offset == step.offset + fv::kFileChecksumFile) ||
                                 (!step.headerChecksumOk && fault.offset == step.offset + fv::kFileChecksumHeader)));
        }
        if (!flagged && &fault != &first) v.problems.push_back(At(v.offset + fault.offset, fault.message));
      }
      if (!walk.freeSpace && walk.end + fv::kFileHeaderSize <= b.size()) {
        v.problems.push_back(At(v.offset + walk.end, "the walk stops here: the " + std::to_string(b.size() - walk.end) +
                                                         " bytes to the end of the volume are not read"));
      }
      return;
    }
    if (walk.freeSpace) {
      const std::uint8_t erase = v.erasePolarity ? 0xFF : 0x00;
      for (std::size_t i = walk.end; i < b.size(); ++i) {
        if (b[i] != erase) {
          v.problems.push_back(At(v.offset + i, "data in the free space of the volume"));
          break;
        }
      }
    }
  }

  // The size a header the walk stepped over declares, when the whole
  // header lies in the volume (else its header size).
  static std::size_t DeclaredFileSize(std::span<const std::uint8_t> b, const FfsWalkStep &step) {
    if (step.headerSize > b.size() - step.offset) return step.headerSize;
    return step.headerSize == fv::kFileHeader2Size
               ? static_cast<std::size_t>(Get64(b, step.offset + fv::kFileExtendedSize))
               : Get24(b, step.offset + fv::kFileSize);
  }

  // Goes depth first in stored order, into opened encapsulations but not into nested volumes,
  // whose files have names of their own.
  static std::optional<std::string> FindName(const std::vector<FlashSection> &sections) {
    for (const auto &s : sections) {
      if (s.type == fv::kSectionUserInterface && s.text) return s.text;
      if (auto inner = FindName(s.sections)) return inner;
    }
    return std::nullopt;
  }

  // The sections of a stream at `base` in the current address space;
  // they are 4-byte aligned from the start of the stream.
  void ReadSections(std::span<const std::uint8_t> b, std::size_t base, unsigned depth, std::vector<FlashSection> &out,
                    std::vector<std::string> &problems) {
    std::size_t at = 0;
    for (;;) {
      // `at` is relative to the stream, so `base` plays no part in the alignment: after a section
      // of 13 bytes at 0 the next starts at 16. Aligning can pass the end when only padding is
      // left, which the `>=` test takes as a normal end.
      at = AlignUp(at, fv::kSectionAlignment);
      if (at >= b.size()) return;
      const std::size_t left = b.size() - at;
      if (left < fv::kSectionHeaderSize) {
        problems.push_back(At(base + at, "truncated section header"));
        return;
      }
      FlashSection s;
      s.offset = base + at;
      s.type = b[at + fv::kSectionType];
      std::uint32_t size = Get24(b, at + fv::kSectionSize);
      s.headerSize = fv::kSectionHeaderSize;
      // A marker in the 24-bit size says that the real size is in the extended header, so the room
      // for that header must be checked before the field is read.
      if (size == fv::kSectionSizeExtended) {
        if (left < fv::kSectionHeader2Size) {
          problems.push_back(At(s.offset, "truncated extended section header"));
          return;
        }
        size = Get32(b, at + fv::kSectionExtendedSize);
        s.headerSize = fv::kSectionHeader2Size;
      }
      // The lower bound also guarantees progress: a size of 0 would keep the loop at the same
      // place.
      if (size < s.headerSize || size > left) {
        problems.push_back(At(s.offset, "section of " + std::to_string(size) + " bytes does not fit " +
                                            std::to_string(left) + " bytes; the sections after it are not read"));
        return;
      }
      s.length = size;
      s.data = b.subspan(at + s.headerSize, size - s.headerSize);
      // The whole section goes along because a GUID-defined section measures DataOffset from its
      // start. The call may move `s.data` and `s.headerSize` on to the payload.
      ReadContents(s, b.subspan(at, size), depth);
      out.push_back(std::move(s));
      at += size;
    }
  }

  // What a section holds, by type.
  void ReadContents(FlashSection &s, std::span<const std::uint8_t> whole, unsigned depth) {
    switch (s.type) {
      case fv::kSectionGuidDefined:
        OpenGuided(s, whole, depth);
        break;
      case fv::kSectionCompression:
        OpenCompression(s, depth);
        break;
      case fv::kSectionFirmwareVolumeImage:
        ReadNestedVolume(s, depth);
        break;
      case fv::kSectionRaw:
        s.acpi = AcpiTableAt(s.data);
        break;
      case fv::kSectionUserInterface:
        s.text = Ucs2Text(s.data);
        break;
      case 0x14:  // VERSION: BuildNumber, then the string
        if (s.data.size() >= 2) s.text = Ucs2Text(s.data.subspan(2));
        break;
      default:
        break;
    }
  }

  // An encapsulation whose own data keeps it shut (as opposed to one in a
  // form this reader does not decode).
  static void Unreadable(FlashSection &s, std::string why) {
    // SectionFaults looks for `unreadable`. A form without a decoder gets `opened` false and a
    // reason but not this flag, so it is shown in the reports and not counted as a fault.
    s.opened = false;
    s.unreadable = true;
    s.reason = std::move(why);
  }

  bool TooDeep(FlashSection &s, unsigned depth) {
    if (depth < limits_.depth) return false;
    Unreadable(s, "nested more than " + std::to_string(limits_.depth) + " levels deep");
    return true;
  }

  // For contents stored as they are: their offsets continue the current address space through
  // `base`, and nothing is copied or charged to the output budget.
  void OpenInPlace(FlashSection &s, std::span<const std::uint8_t> contents, std::size_t base, unsigned depth,
                   std::string how) {
    s.opened = true;
    s.reason = std::move(how);
    ReadSections(contents, base, depth + 1, s.sections, s.problems);
  }

  void OpenDecoded(FlashSection &s, DecodeResult decoded, unsigned depth) {
    if (!decoded.ok) {
      Unreadable(s, decoded.error);
      return;
    }
    out_.decodedBytes += decoded.data.size();
    out_.buffers.push_back(std::make_unique<std::vector<std::uint8_t>>(std::move(decoded.data)));
    const auto &bytes = *out_.buffers.back();
    s.opened = true;
    s.decodedSize = bytes.size();
    s.decoded = bytes;
    ReadSections(bytes, 0, depth + 1, s.sections, s.problems);
  }

  // The most the next decoded section may declare.
  std::uint64_t OutputLimit() const {
    // The comparison avoids an unsigned wrap once the total is used up. With 100 bytes allowed in
    // total, 70 used and 50 allowed per section, the next section may give 30.
    const std::uint64_t left = limits_.totalOutput > out_.decodedBytes ? limits_.totalOutput - out_.decodedBytes : 0;
    return std::min(limits_.sectionOutput, left);
  }

  void OpenGuided(FlashSection &s, std::span<const std::uint8_t> whole, unsigned depth) {
    const std::size_t h = s.headerSize;
    if (whole.size() < h + fv::kGuidedHeaderSize) {
      Unreadable(s, "too short for a GUID-defined section header");
      return;
    }
    s.guidDefinition = GuidAtOffset(whole, h + fv::kGuidedDefinition);
    s.guidAttributes = Get16(whole, h + fv::kGuidedAttributes);
    const std::uint16_t dataOffset = Get16(whole, h + fv::kGuidedDataOffset);
    // DataOffset counts from the section's start, header included, so it may point neither into
    // the header nor past the end. If it equals the section size, the contents are empty.
    if (dataOffset < h + fv::kGuidedHeaderSize || dataOffset > whole.size()) {
      Unreadable(s, "DataOffset " + std::to_string(dataOffset) + " is not inside the section");
      return;
    }
    // From here on the header includes the fields specific to the GUID, such as a CRC, and `data`
    // is the payload alone.
    s.headerSize = dataOffset;
    s.data = whole.subspan(dataOffset);
    if (TooDeep(s, depth)) return;
    // Known GUIDs are tested before the processing-required attribute, so LZMA and Brotli data is
    // decoded whatever that attribute says. An unknown GUID without the attribute is read in
    // place, since its contents are usable as stored.
    const EFI_GUID &g = *s.guidDefinition;
    const std::size_t contentsAt = s.offset + dataOffset;
    if (GuidEqual(g, fv::kLzmaCustomDecompressGuid)) {
      OpenDecoded(s, DecodeLzma(s.data, OutputLimit()), depth);
    } else if (GuidEqual(g, fv::kBrotliCustomDecompressGuid)) {
      OpenDecoded(s, DecodeBrotli(s.data, OutputLimit()), depth);
    } else if (GuidEqual(g, fv::kCrc32GuidedSectionGuid)) {
      if (dataOffset < h + fv::kCrc32SectionHeaderSize) {
        Unreadable(s, "CRC32 section without its CRC");
        return;
      }
      // The CRC sits between the common header and the payload. A wrong one is recorded and the
      // contents are opened anyway, so the tree still shows what is inside.
      const bool crcOk = Get32(whole, h + fv::kGuidedHeaderSize) == Crc32(s.data);
      if (!crcOk) s.problems.push_back(At(s.offset, "CRC32 of the contents is wrong"));
      OpenInPlace(s, s.data, contentsAt, depth, crcOk ? "CRC32 checked" : "CRC32 is wrong");
    } else if (GuidEqual(g, kRsa2048Sha256Guid) || GuidEqual(g, kPkcs7Guid)) {
      OpenInPlace(s, s.data, contentsAt, depth, "signed; the signature is not checked");
    } else if ((s.guidAttributes & fv::kGuidedProcessingRequired) == 0) {
      OpenInPlace(s, s.data, contentsAt, depth, "processing not required: read in place");
    } else if (GuidEqual(g, fv::kTianoCustomDecompressGuid)) {
      s.opened = false;
      s.reason = "Tiano compression is not decoded by this reader";
    } else {
      s.opened = false;
      s.reason = "no decoder for this GUID";
    }
  }

  void OpenCompression(FlashSection &s, unsigned depth) {
    if (s.data.size() < fv::kCompressionHeaderSize) {
      Unreadable(s, "too short for a compression section header");
      return;
    }
    const std::uint32_t uncompressed = Get32(s.data, fv::kCompressionUncompressedLength);
    s.compressionType = s.data[fv::kCompressionType];
    const std::span<const std::uint8_t> contents = s.data.subspan(fv::kCompressionHeaderSize);
    const std::size_t contentsAt = s.offset + s.headerSize + fv::kCompressionHeaderSize;
    s.headerSize += fv::kCompressionHeaderSize;
    s.data = contents;
    if (TooDeep(s, depth)) return;
    if (*s.compressionType == fv::kNotCompressed) {
      if (uncompressed != contents.size()) {
        s.problems.push_back(At(s.offset, "UncompressedLength " + std::to_string(uncompressed) + " is not the " +
                                              std::to_string(contents.size()) + " bytes that follow"));
      }
      OpenInPlace(s, contents, contentsAt, depth, "not compressed");
    } else if (*s.compressionType == fv::kStandardCompression) {
      // The firmware opens it only when both sizes agree.
      const std::uint64_t declared = EfiCompressedDeclaredSize(contents);
      if (contents.size() >= kEfiCompressedHeaderSize && declared != uncompressed) {
        Unreadable(s, "UncompressedLength " + std::to_string(uncompressed) + " is not the " + std::to_string(declared) +
                          " bytes its compressed data declares");
        return;
      }
      OpenDecoded(s, DecodeEfiCompressed(contents, OutputLimit()), depth);
    } else {
      Unreadable(s, "unknown compression type " + std::to_string(*s.compressionType));
    }
  }

  // A bad volume header becomes a problem of the section and leaves `volumes` empty, whereas the
  // depth limit marks the section unreadable. `opened` stays unset for a volume that is read, so
  // the reports go by `volumes`.
  void ReadNestedVolume(FlashSection &s, unsigned depth) {
    if (TooDeep(s, depth)) return;
    FlashVolume v;
    if (auto why = ReadVolumeHeader(s.data, v)) {
      s.problems.push_back(At(s.offset + s.headerSize, "no volume in the section: " + *why));
      return;
    }
    ReadVolume(s.data, s.offset + s.headerSize, depth + 1, v);
    s.volumes.push_back(std::move(v));
  }

  FlashImage &out_;
  const FlashReadLimits &limits_;
};

}  // namespace

FlashImage ReadFlashImage(std::span<const std::uint8_t> image, const FlashReadLimits &limits) {
  FlashImage out;
  Reader(out, limits).Scan(image);
  return out;
}

namespace {

// Looks through opened encapsulations but not into nested volumes: a depex inside a volume's own
// files must not count as one of the file that carries the volume.
bool HasSection(const std::vector<FlashSection> &sections, std::uint8_t type) {
  for (const auto &s : sections) {
    if (s.type == type || HasSection(s.sections, type)) return true;
  }
  return false;
}

// The volumes of a file's FIRMWARE_VOLUME_IMAGE sections, in the order FV2
// ReadSection gives their instances (depth first through encapsulations).
void VolumeSections(const std::vector<FlashSection> &sections, std::vector<const FlashVolume *> &out) {
  // Collects only the volumes carried by this file; those inside their files are reached when
  // DxeVolumeOrder takes these volumes in turn.
  for (const auto &s : sections) {
    for (const auto &v : s.volumes) out.push_back(&v);
    VolumeSections(s.sections, out);
  }
}

const FlashVolume *FindInVolumes(const std::vector<FlashVolume> &volumes, const EFI_GUID &fvName);

const FlashVolume *FindInSections(const std::vector<FlashSection> &sections, const EFI_GUID &fvName) {
  for (const auto &s : sections) {
    if (const FlashVolume *v = FindInVolumes(s.volumes, fvName)) return v;
    if (const FlashVolume *v = FindInSections(s.sections, fvName)) return v;
  }
  return nullptr;
}

// A volume is compared before its contents, and its subtree is searched before the next sibling,
// so a name used twice gives the first in that order. The pointer leads into the tree and is valid
// only as long as the tree is.
const FlashVolume *FindInVolumes(const std::vector<FlashVolume> &volumes, const EFI_GUID &fvName) {
  for (const auto &v : volumes) {
    if (v.fvName && GuidEqual(*v.fvName, fvName)) return &v;
    for (const auto &f : v.files) {
      if (const FlashVolume *inner = FindInSections(f.sections, fvName)) return inner;
    }
  }
  return nullptr;
}

}  // namespace

const FlashVolume *FindVolumeByName(const FlashImage &image, const EFI_GUID &fvName) {
  return FindInVolumes(image.volumes, fvName);
}

// Works through a queue: the volume at the front joins the order, and volumes carried in its files
// go to the back. Images with a DXE depex are held until the queue runs dry. If A carries B with a
// depex and C without one, the order is A, C, B.
std::vector<const FlashVolume *> DxeVolumeOrder(const FlashImage &image, std::span<const EFI_GUID> hobVolumes) {
  std::deque<const FlashVolume *> waiting;
  std::deque<const FlashVolume *> withDepex;  // FV images the dispatcher extracts later
  std::vector<const FlashVolume *> order;
  // Without HOB names the top-level volumes fill the queue in image order. With names only those
  // volumes do, and a name not found in the image is passed over.
  if (hobVolumes.empty()) {
    for (const auto &v : image.volumes) waiting.push_back(&v);
  }
  for (const auto &name : hobVolumes) {
    if (const FlashVolume *v = FindVolumeByName(image, name)) waiting.push_back(v);
  }
  while (!waiting.empty() || !withDepex.empty()) {
    if (waiting.empty()) {
      waiting.swap(withDepex);
    }
    const FlashVolume *v = waiting.front();
    waiting.pop_front();
    if (!v->ffs) continue;  // a volume without FFS gets no FV2
    order.push_back(v);
    for (const auto &file : v->files) {
      if (file.type != fv::kFileTypeFirmwareVolumeImage) continue;
      std::vector<const FlashVolume *> inner;
      VolumeSections(file.sections, inner);
      auto &to = HasSection(file.sections, fv::kSectionDxeDepex) ? withDepex : waiting;
      to.insert(to.end(), inner.begin(), inner.end());
    }
  }
  return order;
}

// Gives an empty string for a GUID not in the table; TextSections then prints the GUID alone.
std::string GuidedSectionName(const EFI_GUID &definition) {
  struct Known {
    const EFI_GUID *guid;
    const char *name;
  };
  static constexpr EFI_GUID kRsa = kRsa2048Sha256Guid;
  static constexpr EFI_GUID kPkcs = kPkcs7Guid;
  const Known known[] = {{&fv::kLzmaCustomDecompressGuid, "LZMA"},
                         {&fv::kBrotliCustomDecompressGuid, "Brotli"},
                         {&fv::kTianoCustomDecompressGuid, "Tiano"},
                         {&fv::kCrc32GuidedSectionGuid, "CRC32"},
                         {&kRsa, "RSA2048/SHA-256"},
                         {&kPkcs, "PKCS7"}};
  for (const auto &k : known) {
    if (GuidEqual(*k.guid, definition)) return k.name;
  }
  return {};
}

namespace {

std::string FileSystemName(const FlashVolume &v) {
  if (v.ffs) return v.ffs3 ? "FFS3" : "FFS2";
  if (GuidEqual(v.fileSystem, fv::kSystemNvDataFvGuid)) return "NV data";
  return GuidToString(v.fileSystem);
}

std::string Indent(unsigned level) {
  return std::string(static_cast<std::size_t>(level) * 2, ' ');
}

// What a listing adds to the tree: names, and the files the DXE core does
// not list.
class Renderer {
 public:
  explicit Renderer(const FlashListing &listing) : listing_(listing) {}

  std::string Name(const EFI_GUID &guid) const { return listing_.names ? listing_.names->Name(guid) : std::string(); }

  // " (name)" after a GUID in the text, when it has one other than `shown`.
  std::string TextName(const EFI_GUID &guid, const std::optional<std::string> &shown = std::nullopt) const {
    const std::string name = Name(guid);
    return name.empty() || name == shown ? std::string() : " (" + name + ")";
  }

  void JsonName(nlohmann::json &j, const char *key, const EFI_GUID &guid) const {
    const std::string name = Name(guid);
    if (!name.empty()) j[key] = name;
  }

  // The files a listing shows, in volume order.
  std::vector<const FlashFile *> Files(const FlashVolume &v) const {
    std::vector<const FlashFile *> files;
    for (const auto &f : v.files) files.push_back(&f);
    if (!listing_.all) return files;
    for (const auto &f : v.unlisted) files.push_back(&f);
    std::stable_sort(files.begin(), files.end(),
                     [](const FlashFile *a, const FlashFile *b) { return a->offset < b->offset; });
    return files;
  }

  void TextVolume(std::ostringstream &out, const FlashVolume &v, unsigned level) const {
    out << Indent(level) << "Volume at " << Hex(v.offset) << "  " << v.length << " bytes, " << FileSystemName(v);
    if (!v.ffs) out << TextName(v.fileSystem);
    if (v.ffs) out << ", erase polarity " << (v.erasePolarity ? 1 : 0);
    out << ", attributes " << Hex(v.attributes) << "\n";
    if (v.fvName) out << Indent(level + 1) << "FvName " << GuidToString(*v.fvName) << TextName(*v.fvName) << "\n";
    if (v.corrupted) {
      out << Indent(level + 1) << "CORRUPTED, the DXE core installs no FV2 for it: " << *v.corrupted << "\n";
    }
    for (const auto &p : v.problems) out << Indent(level + 1) << "problem: " << p << "\n";
    for (const auto &p : v.skipped) out << Indent(level + 1) << "skipped: " << p << "\n";
    if (!v.ffs) return;
    out << Indent(level + 1) << "Files " << v.files.size();
    if (listing_.all && !v.unlisted.empty()) out << ", and " << v.unlisted.size() << " the DXE core does not list";
    out << "\n";
    for (const FlashFile *pf : Files(v)) {
      const FlashFile &f = *pf;
      out << Indent(level + 1) << GuidToString(f.guid) << TextName(f.guid, f.name) << "  " << FileTypeName(f.type);
      if (f.name) out << "  \"" << *f.name << "\"";
      out << "  " << f.size << " bytes at " << Hex(f.offset);
      if (!f.headerChecksumOk) out << "  HEADER CHECKSUM WRONG";
      if (!f.dataChecksumOk) out << "  DATA CHECKSUM WRONG";
      if (f.state != FlashFileState::kListed) {
        out << "  " << StateLabel(f.state) << " (state " << FfsStateText(f.stateByte)
            << "), not in the DXE core's file list";
      }
      out << "\n";
      for (const auto &p : f.problems) out << Indent(level + 3) << "problem: " << p << "\n";
      TextSections(out, f.sections, level + 2);
    }
  }

  void TextSections(std::ostringstream &out, const std::vector<FlashSection> &sections, unsigned level) const {
    std::size_t index = 0;
    for (const auto &s : sections) {
      out << Indent(level) << "[" << index++ << "] " << SectionTypeName(s.type) << "  " << s.length << " bytes";
      if (s.guidDefinition) {
        std::string name = GuidedSectionName(*s.guidDefinition);
        out << "  " << (name.empty() ? "" : name + " ") << GuidToString(*s.guidDefinition)
            << TextName(*s.guidDefinition);
      }
      if (s.compressionType) out << "  compression type " << static_cast<unsigned>(*s.compressionType);
      if (s.opened) {
        if (*s.opened) {
          out << (s.decodedSize ? ", decoded to " + std::to_string(*s.decodedSize) + " bytes" : std::string());
          if (!s.reason.empty()) out << ", " << s.reason;
        } else {
          out << ", not opened: " << s.reason;
        }
      }
      if (s.acpi) {
        out << "  ACPI " << s.acpi->signature << " \"" << s.acpi->oemTableId << "\" length " << s.acpi->length;
        if (s.acpi->length > s.data.size()) out << " (longer than the section)";
      }
      if (s.text) out << "  \"" << *s.text << "\"";
      if (s.image) {
        const SectionImageFacts &pe = *s.image;
        out << "  " << pe.format << " " << PeMachineName(pe.machine) << " " << PeSubsystemName(pe.subsystem)
            << ", entry point " << Hex(pe.entryPoint) << ", image size " << Hex(pe.imageSize);
        if (pe.sectionAlignment) out << ", section alignment " << Hex(*pe.sectionAlignment);
      } else if (!s.imageProblem.empty()) {
        out << "  image not read: " << s.imageProblem;
      }
      out << "\n";
      for (const auto &p : s.problems) out << Indent(level + 2) << "problem: " << p << "\n";
      TextSections(out, s.sections, level + 1);
      for (const auto &v : s.volumes) TextVolume(out, v, level + 1);
    }
  }

  nlohmann::json JsonSections(const std::vector<FlashSection> &sections) const {
    nlohmann::json out = nlohmann::json::array();
    for (const auto &s : sections) {
      nlohmann::json j{{"type", SectionTypeName(s.type)}, {"offset", s.offset}, {"length", s.length}};
      if (s.guidDefinition) {
        j["guidDefinition"] = GuidToString(*s.guidDefinition);
        JsonName(j, "guidDefinitionName", *s.guidDefinition);
      }
      if (s.compressionType) j["compressionType"] = *s.compressionType;
      if (s.opened) {
        j["opened"] = *s.opened;
        if (!s.reason.empty()) j["reason"] = s.reason;
        if (s.decodedSize) j["decodedSize"] = *s.decodedSize;
      }
      if (s.opened.value_or(false) || !s.sections.empty()) j["sections"] = JsonSections(s.sections);
      if (s.type == fv::kSectionFirmwareVolumeImage) {
        j["volumes"] = nlohmann::json::array();
        for (const auto &v : s.volumes) j["volumes"].push_back(JsonVolume(v));
      }
      if (s.acpi) {
        j["acpi"] = {{"signature", s.acpi->signature}, {"oemTableId", s.acpi->oemTableId}, {"length", s.acpi->length}};
      }
      if (s.text) j["text"] = *s.text;
      if (s.image) {
        const SectionImageFacts &pe = *s.image;
        j["pe"] = {{"format", pe.format},
                   {"machine", PeMachineName(pe.machine)},
                   {"subsystem", PeSubsystemName(pe.subsystem)},
                   {"entryPoint", pe.entryPoint},
                   {"imageSize", pe.imageSize},
                   {"sectionAlignment", pe.sectionAlignment ? nlohmann::json(*pe.sectionAlignment) : nlohmann::json()},
                   {"te", pe.te}};
      } else if (!s.imageProblem.empty()) {
        j["peProblem"] = s.imageProblem;
      }
      if (!s.problems.empty()) j["problems"] = s.problems;
      out.push_back(std::move(j));
    }
    return out;
  }

  nlohmann::json JsonVolume(const FlashVolume &v) const {
    nlohmann::json files = nlohmann::json::array();
    for (const FlashFile *pf : Files(v)) {
      const FlashFile &f = *pf;
      nlohmann::json j{{"guid", GuidToString(f.guid)},
                       {"type", FileTypeName(f.type)},
                       {"name", f.name ? nlohmann::json(*f.name) : nlohmann::json(nullptr)},
                       {"offset", f.offset},
                       {"size", f.size},
                       {"checksumOk", f.ChecksumOk()},
                       {"sections", JsonSections(f.sections)}};
      JsonName(j, "guidName", f.guid);
      if (!f.ChecksumOk()) j["checksums"] = {{"header", f.headerChecksumOk}, {"data", f.dataChecksumOk}};
      if (f.state != FlashFileState::kListed) {
        j["state"] = FlashFileStateName(f.state);
        j["stateByte"] = Hex(f.stateByte, 2);
      }
      if (!f.problems.empty()) j["problems"] = f.problems;
      files.push_back(std::move(j));
    }
    nlohmann::json j{{"offset", v.offset},
                     {"length", v.length},
                     {"fileSystem", FileSystemName(v)},
                     {"fvName", v.fvName ? nlohmann::json(GuidToString(*v.fvName)) : nlohmann::json(nullptr)},
                     {"attributes", Hex(v.attributes)},
                     {"files", std::move(files)}};
    if (!v.ffs) JsonName(j, "fileSystemName", v.fileSystem);
    if (v.fvName) JsonName(j, "fvNameName", *v.fvName);
    if (!v.problems.empty()) j["problems"] = v.problems;
    if (!v.skipped.empty()) j["skipped"] = v.skipped;
    if (v.corrupted) j["corrupted"] = *v.corrupted;
    return j;
  }

 private:
  static const char *StateLabel(FlashFileState state) {
    switch (state) {
      case FlashFileState::kDeleted:
        return "DELETED";
      case FlashFileState::kHeaderInvalid:
        return "HEADER INVALID";
      case FlashFileState::kUnderConstruction:
        return "HEADER UNDER CONSTRUCTION";
      case FlashFileState::kDataNotValid:
        return "DATA NOT VALID";
      case FlashFileState::kLargeFileNotFfs3:
        return "LARGE FILE OUTSIDE FFS3";
      case FlashFileState::kListed:
        break;
    }
    return "LISTED";
  }

  const FlashListing &listing_;
};

}  // namespace

const char *FlashFileStateName(FlashFileState state) {
  switch (state) {
    case FlashFileState::kDeleted:
      return "deleted";
    case FlashFileState::kHeaderInvalid:
      return "header-invalid";
    case FlashFileState::kUnderConstruction:
      return "under-construction";
    case FlashFileState::kDataNotValid:
      return "data-not-valid";
    case FlashFileState::kLargeFileNotFfs3:
      return "large-file-not-ffs3";
    case FlashFileState::kListed:
      break;
  }
  return "listed";
}

std::string PeMachineName(std::uint16_t machine) {
  switch (machine) {
    case 0x014C:
      return "IA32";
    case 0x0200:
      return "IA64";
    case 0x8664:
      return "X64";
    case 0x0EBC:
      return "EBC";
    case 0x01C2:
      return "ARM";
    case 0xAA64:
      return "AARCH64";
    case 0x5032:
      return "RISCV32";
    case 0x5064:
      return "RISCV64";
    case 0x5128:
      return "RISCV128";
    case 0x6232:
      return "LOONGARCH32";
    case 0x6264:
      return "LOONGARCH64";
    default:
      return Hex(machine, 4);
  }
}

std::string PeSubsystemName(std::uint16_t subsystem) {
  switch (subsystem) {
    case 10:
      return "EFI_APPLICATION";
    case 11:
      return "EFI_BOOT_SERVICE_DRIVER";
    case 12:
      return "EFI_RUNTIME_DRIVER";
    case 13:
      return "EFI_ROM";
    default:
      return "subsystem " + std::to_string(subsystem);
  }
}

namespace {

void SectionFaults(const std::vector<FlashSection> &sections, std::vector<std::string> &out);

void VolumeFaults(const FlashVolume &v, std::vector<std::string> &out) {
  if (v.corrupted) {
    out.push_back(*v.corrupted + " (the volume at " + Hex(v.offset) +
                  " is corrupted: the DXE core installs no FV2 for it)");
  }
  out.insert(out.end(), v.problems.begin(), v.problems.end());
  for (const auto &f : v.files) {
    const std::string file = "file " + GuidToString(f.guid);
    if (!f.headerChecksumOk) out.push_back(At(f.offset, file + ": header checksum is wrong"));
    if (!f.dataChecksumOk) out.push_back(At(f.offset, file + ": data checksum is wrong"));
    out.insert(out.end(), f.problems.begin(), f.problems.end());
    SectionFaults(f.sections, out);
  }
}

void SectionFaults(const std::vector<FlashSection> &sections, std::vector<std::string> &out) {
  for (const auto &s : sections) {
    if (s.unreadable) out.push_back(At(s.offset, SectionTypeName(s.type) + " section not opened: " + s.reason));
    out.insert(out.end(), s.problems.begin(), s.problems.end());
    SectionFaults(s.sections, out);
    for (const auto &v : s.volumes) VolumeFaults(v, out);
  }
}

}  // namespace

// An empty result means no recorded problem, wrong checksum or unreadable section. An image
// without volumes adds nothing by itself, nor does a section in a form this reader does not
// decode.
std::vector<std::string> FlashImageFaults(const FlashImage &image) {
  std::vector<std::string> out = image.problems;
  for (const auto &v : image.volumes) VolumeFaults(v, out);
  return out;
}

std::string FlashImageText(const FlashImage &image, const FlashListing &listing) {
  const Renderer render(listing);
  std::ostringstream out;
  for (const auto &p : image.problems) out << "problem: " << p << "\n";
  if (image.volumes.empty()) out << "No firmware volume found\n";
  for (const auto &v : image.volumes) render.TextVolume(out, v, 0);
  return out.str();
}

nlohmann::json FlashImageJson(const FlashImage &image, const FlashListing &listing) {
  const Renderer render(listing);
  nlohmann::json volumes = nlohmann::json::array();
  for (const auto &v : image.volumes) volumes.push_back(render.JsonVolume(v));
  nlohmann::json j{{"volumes", std::move(volumes)}};
  if (!image.problems.empty()) j["problems"] = image.problems;
  return j;
}

// The bytes go into the loaded object first, and the tree is built over them there. The unique_ptr
// keeps both at one address, so the tree's spans stay valid when the result is passed on.
std::unique_ptr<LoadedFlashImage> LoadFlashImage(const std::filesystem::path &path, const FlashReadLimits &limits) {
  auto loaded = std::make_unique<LoadedFlashImage>();
  loaded->bytes = ReadWholeBinaryFile(path, "the firmware volume");
  loaded->tree = ReadFlashImage(loaded->bytes, limits);
  return loaded;
}

}  // namespace pelorin::host
