#include "Host/Formats/FvWriter.h"

#include <cstring>
#include <string>

#include "Host/Formats/LeBytes.h"

namespace pelorin::host {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The sum wraps at 8 bits; zero bytes give 0.
std::uint8_t Sum8(const std::uint8_t *p, std::size_t n) {
  std::uint8_t s = 0;
  for (std::size_t i = 0; i < n; ++i) s = static_cast<std::uint8_t>(s + p[i]);
  return s;
}

// If `data` is set, `sections` is ignored. The State byte is returned as 0, and BuildFv fills it
// in because only the volume knows the erase polarity.
Bytes BuildFile(const FvFileSpec &file) {
  Bytes data = file.data ? *file.data : BuildSections(file.sections);
  // A total of exactly kMax24 still takes the small header. Sections differ here, as in their size
  // field that value is the marker for the extended header.
  bool large = file.largeHeader || data.size() + fv::kFileHeaderSize > fv::kMax24;
  std::size_t headerSize = large ? fv::kFileHeader2Size : fv::kFileHeaderSize;
  std::uint64_t size = headerSize + data.size();

  Bytes out(headerSize, 0);
  out.insert(out.end(), data.begin(), data.end());
  std::memcpy(out.data() + fv::kFileName, &file.name, sizeof(EFI_GUID));
  out[fv::kFileType] = file.type;
  std::uint8_t attributes = file.attributes;
  // The attribute bit follows the header actually written, whatever the description says, because
  // a reader picks the header form by this bit.
  if (large) {
    attributes |= fv::kFfsAttribLargeFile;
  } else {
    attributes &= static_cast<std::uint8_t>(~fv::kFfsAttribLargeFile);
  }
  out[fv::kFileAttributes] = attributes;
  std::uint64_t sizeField = file.sizeOverride.value_or(size);
  if (large) {
    Put24(out, fv::kFileSize, 0);
    Put64(out, fv::kFileExtendedSize, sizeField);
  } else {
    Put24(out, fv::kFileSize, static_cast<std::uint32_t>(sizeField & fv::kMax24));
  }

  // Data checksum: over the bytes after the header when the file asks for
  // one, else the fixed value.
  std::uint8_t fileChecksum = fv::kFfsFixedChecksum;
  if ((attributes & fv::kFfsAttribChecksum) != 0) {
    // Chosen so that data and checksum add up to 0 in 8 bits: a sum of 0x34 gives 0xCC, and a sum
    // of 0 gives 0x100, which the cast turns into 0.
    fileChecksum = static_cast<std::uint8_t>(0x100 - Sum8(out.data() + headerSize, data.size()));
  }
  if (file.badDataChecksum) fileChecksum = static_cast<std::uint8_t>(fileChecksum + 1);

  // Header checksum: State and the data checksum count as zero.
  out[fv::kFileChecksumHeader] = 0;
  out[fv::kFileChecksumFile] = 0;
  out[fv::kFileState] = 0;
  // Because State counted as 0 here, BuildFv can store the real state afterwards without spoiling
  // the checksum.
  std::uint8_t headerChecksum = static_cast<std::uint8_t>(0x100 - Sum8(out.data(), headerSize));
  if (file.badHeaderChecksum) headerChecksum = static_cast<std::uint8_t>(headerChecksum + 1);
  out[fv::kFileChecksumHeader] = headerChecksum;
  out[fv::kFileChecksumFile] = fileChecksum;
  return out;
}

}  // namespace

Bytes BuildSections(const std::vector<FvSectionSpec> &sections) {
  Bytes out;
  for (std::size_t index = 0; index < sections.size(); ++index) {
    const FvSectionSpec &section = sections[index];
    // Sections are 4-byte aligned from the start of the file's data; the
    // file data itself starts 8-byte aligned.
    out.resize(AlignUp(out.size(), fv::kSectionAlignment), 0);
    bool extended = section.extendedHeader || section.data.size() + fv::kSectionHeaderSize >= fv::kMax24;
    std::size_t headerSize = extended ? fv::kSectionHeader2Size : fv::kSectionHeaderSize;
    std::uint64_t size = headerSize + section.data.size();
    if (size > 0xFFFFFFFFULL) throw FvSpecError("section larger than 4 GiB", "/sections/" + std::to_string(index));
    std::size_t at = out.size();
    out.resize(at + headerSize, 0);
    std::uint32_t sizeField = section.sizeOverride.value_or(static_cast<std::uint32_t>(size));
    if (extended) {
      Put24(out, at + fv::kSectionSize, fv::kSectionSizeExtended);
      Put32(out, at + fv::kSectionExtendedSize, sizeField);
    } else {
      Put24(out, at + fv::kSectionSize, sizeField & static_cast<std::uint32_t>(fv::kMax24));
    }
    out[at + fv::kSectionType] = section.type;
    out.insert(out.end(), section.data.begin(), section.data.end());
  }
  return out;
}

Bytes BuildFv(const FvSpec &spec) {
  const std::uint8_t erase = spec.erasePolarity ? 0xFF : 0x00;
  const std::size_t headerLength = fv::kHdrBlockMap + 2 * fv::kBlockMapEntrySize;
  if (spec.blockSize == 0) throw FvSpecError("block size 0", "/blockSize");

  // The extended header sits in the data of a pad file in front of the
  // files, as EDK II's GenFv places it.
  std::vector<FvFileSpec> files;
  std::uint16_t extHeaderOffset = 0;
  if (spec.fvName) {
    FvFileSpec pad;
    std::memset(&pad.name, 0xFF, sizeof pad.name);
    pad.type = fv::kFileTypePad;
    Bytes ext(fv::kExtHdrMinSize, 0);
    std::memcpy(ext.data() + fv::kExtHdrFvName, &*spec.fvName, sizeof(EFI_GUID));
    Put32(ext, fv::kExtHdrSize, static_cast<std::uint32_t>(fv::kExtHdrMinSize));
    pad.data = std::move(ext);
    files.push_back(std::move(pad));
    extHeaderOffset = static_cast<std::uint16_t>(headerLength + fv::kFileHeaderSize);
  }
  files.insert(files.end(), spec.files.begin(), spec.files.end());

  Bytes body;  // everything after the header
  std::size_t offset = headerLength;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::size_t aligned = AlignUp(offset, fv::kFileAlignment);
    body.resize(body.size() + (aligned - offset), erase);
    offset = aligned;
    Bytes file;
    try {
      file = BuildFile(files[i]);
    } catch (const FvSpecError &e) {
      // The description's index: the extended header's pad file is not one of its files.
      throw FvSpecError(e.what(), "/files/" + std::to_string(spec.fvName ? i - 1 : i) + e.Key());
    }
    std::uint8_t state = files[i].state;
    file[fv::kFileState] = spec.erasePolarity ? static_cast<std::uint8_t>(~state) : state;
    body.insert(body.end(), file.begin(), file.end());
    offset += file.size();
  }

  std::uint64_t length;
  if (spec.length) {
    length = *spec.length;
    if (length < offset) {
      throw FvSpecError(
          "the files need " + std::to_string(offset) + " bytes, more than the volume length " + std::to_string(length),
          "/length");
    }
  } else {
    length = AlignUp(offset, spec.blockSize);
  }
  if (length % spec.blockSize != 0) {
    throw FvSpecError("volume length " + std::to_string(length) + " is not a multiple of the block size " +
                          std::to_string(spec.blockSize),
                      spec.length ? "/length" : "/blockSize");
  }
  if (length > (std::uint64_t{1} << 32))
    throw FvSpecError("volume larger than 4 GiB", spec.length ? "/length" : "/files");

  Bytes image(headerLength, 0);
  image.insert(image.end(), body.begin(), body.end());
  image.resize(static_cast<std::size_t>(length), erase);

  std::memcpy(image.data() + fv::kHdrFileSystemGuid, &spec.fileSystem, sizeof(EFI_GUID));
  Put64(image, fv::kHdrFvLength, spec.fvLengthOverride.value_or(length));
  Put32(image, fv::kHdrSignature, spec.signatureOverride.value_or(fv::kFvSignature));
  std::uint32_t attributes = spec.attributes & ~fv::kFvbErasePolarity;
  if (spec.erasePolarity) attributes |= fv::kFvbErasePolarity;
  Put32(image, fv::kHdrAttributes, attributes);
  Put16(image, fv::kHdrHeaderLength, spec.headerLengthOverride.value_or(static_cast<std::uint16_t>(headerLength)));
  Put16(image, fv::kHdrExtHeaderOffset, extHeaderOffset);
  image[fv::kHdrRevision] = spec.revisionOverride.value_or(fv::kFvRevision);
  Put32(image, fv::kHdrBlockMap, static_cast<std::uint32_t>(length / spec.blockSize));
  Put32(image, fv::kHdrBlockMap + 4, spec.blockSize);
  // The terminating block map entry {0, 0} is already zero.

  // 16-bit checksum: the header's 16-bit words sum to 0.
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < headerLength; i += 2) {
    sum = static_cast<std::uint16_t>(sum + (image[i] | (image[i + 1] << 8)));
  }
  std::uint16_t checksum = static_cast<std::uint16_t>(0x10000 - sum);
  if (spec.badHeaderChecksum) checksum = static_cast<std::uint16_t>(checksum + 1);
  Put16(image, fv::kHdrChecksum, checksum);

  if (spec.truncateTo && *spec.truncateTo < image.size()) image.resize(*spec.truncateTo);
  return image;
}

// Makes one section per element, in the given order. An empty element still gives a section,
// consisting of a header only.
FvFileSpec RawSectionFile(const EFI_GUID &name, const std::vector<std::vector<std::uint8_t>> &rawSections) {
  FvFileSpec file;
  file.name = name;
  file.type = fv::kFileTypeFreeform;
  for (const auto &data : rawSections) {
    FvSectionSpec section;
    section.type = fv::kSectionRaw;
    section.data = data;
    file.sections.push_back(std::move(section));
  }
  return file;
}

}  // namespace pelorin::host
