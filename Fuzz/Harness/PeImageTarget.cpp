// PeCoffLoaderGetPdbPointer and GetModuleNameFromImage over an arbitrary
// image.
//
// Input: one byte choosing the name buffer size (0 gives the dead-loop
// notice's 256), then the image. PeCoffLoaderGetPdbPointer is handed a
// loaded image and knows no buffer size: it may read the PE or TE headers
// at the offsets they sit at, and once it has the headers, anything inside
// the image as the headers describe it (SizeOfImage; for a TE image the
// extent of its sections). The harness gives it exactly that: the input
// bytes, zero-filled up to the extent the headers claim, in a buffer that
// ends there, so any read beyond what the image declares is caught.
// Images that claim more than 8 MiB are not run.
//
// The path the function must return is worked out from the input bytes
// by a model of its rules (the image forms, the bounds it checks, the
// first CodeView entry whose path ends inside its data), and the module
// name from that path: a function that returns another string of the
// image, well terminated and inside it, is caught too.
extern "C" {
#include <Uefi.h>
#include <Library/CpuDeadLoopLib.h>
#include <Library/PeCoffGetEntryPointLib.h>
}

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "Fuzz/Harness/FuzzSupport.h"
#include "Fuzz/Harness/FuzzTargets.h"

namespace pelorin::fuzz {

namespace {

using GetPdbPointerFn = decltype(&PeCoffLoaderGetPdbPointer);
using GetModuleNameFn = decltype(&GetModuleNameFromImage);

constexpr uint64_t kMaxExtent = 8u << 20;
constexpr uint64_t kDosHeaderSize = 64;
constexpr uint64_t kTeHeaderSize = 40;
constexpr uint64_t kSectionHeaderSize = 40;
constexpr uint64_t kNtHeadersExtent = 4 + 20 + 112 + 16 * 8;  // signature, file header, PE32+ optional header
constexpr uint64_t kMaxNtHeadersOffset = 0x1000;
constexpr uint64_t kFileHeaderSize = 20;
constexpr uint64_t kPe32FixedSize = 96;
constexpr uint64_t kPe32PlusFixedSize = 112;
constexpr uint64_t kDataDirectorySize = 8;
constexpr uint64_t kDebugDirectoryIndex = 6;
constexpr uint64_t kTeDebugDirectory = 32;  // the TE header's second data directory
constexpr uint64_t kDebugEntrySize = 28;
constexpr uint32_t kDebugTypeCodeView = 2;

struct Bytes {
  std::span<const uint8_t> b;
  uint64_t U(uint64_t offset, unsigned width) const {
    uint64_t v = 0;
    for (unsigned i = 0; i < width; i++) {
      if (offset + i < b.size()) {
        v |= static_cast<uint64_t>(b[offset + i]) << (8 * i);
      }
    }
    return v;
  }
};

// The extent of memory the image's headers make the function entitled to
// read.
uint64_t ClaimedExtent(const Bytes &image) {
  uint64_t extent = image.b.size();
  if (image.U(0, 2) == 0x5A56) {  // "VZ": TE
    const uint64_t sections = image.U(4, 1);
    const uint64_t stripped = image.U(6, 2);
    extent = std::max(extent, kTeHeaderSize + sections * kSectionHeaderSize);
    if (stripped >= kTeHeaderSize) {
      const uint64_t adjust = stripped - kTeHeaderSize;
      for (uint64_t i = 0; i < sections; i++) {
        const uint64_t section = kTeHeaderSize + i * kSectionHeaderSize;
        const uint64_t va = image.U(section + 12, 4);
        const uint64_t vs = image.U(section + 8, 4);
        if (va < stripped) {
          break;
        }
        extent = std::max(extent, va + vs - adjust);
      }
    }
    return extent;
  }
  uint64_t headers = 0;
  if (image.U(0, 2) == 0x5A4D) {  // "MZ"
    extent = std::max(extent, kDosHeaderSize);
    headers = image.U(0x3C, 4);
    if (headers >= 0x1000) {
      return extent;
    }
  }
  extent = std::max(extent, headers + kNtHeadersExtent);
  if (image.U(headers, 4) == 0x00004550) {  // "PE\0\0"
    const uint64_t optional = headers + 24;
    const uint64_t magic = image.U(optional, 2);
    if (magic == 0x10B || magic == 0x20B) {
      extent = std::max(extent, image.U(optional + 56, 4));  // SizeOfImage
    }
  }
  return extent;
}

// Offset of the PDB path in the first CodeView entry (NB10, RSDS or
// MTOC) of the debug directory at `directoryRva` whose path ends inside
// its data. RVA r sits at offset r - adjust; nothing below `minimumRva`
// is present, and nothing at or past `end` may be read.
std::optional<uint64_t> CodeViewPath(const Bytes &image, uint64_t directoryRva, uint64_t directorySize, uint64_t adjust,
                                     uint64_t minimumRva, uint64_t end) {
  if (directoryRva == 0 || directorySize == 0 || directorySize % kDebugEntrySize != 0 || directoryRva < minimumRva) {
    return std::nullopt;
  }
  const uint64_t directory = directoryRva - adjust;
  if (directory > end || directorySize > end - directory) {
    return std::nullopt;
  }
  for (uint64_t entry = directory; entry < directory + directorySize; entry += kDebugEntrySize) {
    const uint64_t type = image.U(entry + 12, 4);
    const uint64_t dataSize = image.U(entry + 16, 4);
    const uint64_t rva = image.U(entry + 20, 4);
    if (type != kDebugTypeCodeView || rva == 0 || rva < minimumRva || dataSize < 4) {
      continue;
    }
    const uint64_t data = rva - adjust;
    if (data > end || dataSize > end - data) {
      continue;
    }
    uint64_t header = 0;
    switch (image.U(data, 4)) {
      case 0x3031424E:  // "NB10": signature, offset, time stamp, age
        header = 16;
        break;
      case 0x53445352:  // "RSDS": signature, GUID, age
        header = 24;
        break;
      case 0x434F544D:  // "MTOC": signature, Mach-O UUID
        header = 20;
        break;
      default:
        continue;
    }
    for (uint64_t i = header; i < dataSize; i++) {
      if (image.U(data + i, 1) == 0) {
        return data + header;
      }
    }
  }
  return std::nullopt;
}

// Offset of the PDB path PeCoffLoaderGetPdbPointer must return for the
// image, or nullopt when it must return NULL.
std::optional<uint64_t> ExpectedPdbPath(const Bytes &image) {
  if (image.U(0, 2) == 0x5A56) {  // "VZ": TE
    const uint64_t sections = image.U(4, 1);
    const uint64_t stripped = image.U(6, 2);
    if (stripped < kTeHeaderSize) {
      return std::nullopt;
    }
    const uint64_t adjust = stripped - kTeHeaderSize;
    uint64_t end = 0;
    for (uint64_t i = 0; i < sections; i++) {
      const uint64_t section = kTeHeaderSize + i * kSectionHeaderSize;
      const uint64_t va = image.U(section + 12, 4);
      if (va < stripped) {
        return std::nullopt;
      }
      end = std::max(end, va + image.U(section + 8, 4) - adjust);
    }
    if (kTeHeaderSize + sections * kSectionHeaderSize > end) {
      return std::nullopt;
    }
    return CodeViewPath(image, image.U(kTeDebugDirectory, 4), image.U(kTeDebugDirectory + 4, 4), adjust, stripped, end);
  }
  uint64_t headers = 0;
  if (image.U(0, 2) == 0x5A4D) {  // "MZ"
    headers = image.U(0x3C, 4);
    if (headers >= kMaxNtHeadersOffset) {
      return std::nullopt;
    }
  }
  if (image.U(headers, 4) != 0x00004550) {  // "PE\0\0"
    return std::nullopt;
  }
  const uint64_t optionalSize = image.U(headers + 4 + 16, 2);
  const uint64_t optional = headers + 4 + kFileHeaderSize;
  uint64_t fixed = 0;
  uint64_t count = 0;
  switch (image.U(optional, 2)) {
    case 0x10B:
      fixed = kPe32FixedSize;
      count = image.U(optional + 92, 4);
      break;
    case 0x20B:
      fixed = kPe32PlusFixedSize;
      count = image.U(optional + 108, 4);
      break;
    default:
      return std::nullopt;
  }
  const uint64_t sizeOfImage = image.U(optional + 56, 4);
  const uint64_t sizeOfHeaders = image.U(optional + 60, 4);
  if (optionalSize < fixed || sizeOfHeaders > sizeOfImage || optional + optionalSize > sizeOfHeaders ||
      count <= kDebugDirectoryIndex || fixed + count * kDataDirectorySize > optionalSize) {
    return std::nullopt;
  }
  const uint64_t debug = optional + fixed + kDebugDirectoryIndex * kDataDirectorySize;
  return CodeViewPath(image, image.U(debug, 4), image.U(debug + 4, 4), 0, 0, sizeOfImage);
}

}  // namespace

int FuzzPeImage(const uint8_t *data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t sizeChoice = in.U8();
  const auto input = in.Rest();
  const uint64_t extent = ClaimedExtent(Bytes{input});
  if (extent > kMaxExtent || extent == 0) {
    return 0;
  }
  Session &s = AcquireSession("pecoff", {});

  // calloc: large images come as fresh zero pages, without a fill pass.
  std::unique_ptr<uint8_t, decltype(&std::free)> image(static_cast<uint8_t *>(std::calloc(extent, 1)), &std::free);
  FUZZ_CHECK(image != nullptr, "no memory for the image");
  std::copy(input.begin(), input.end(), image.get());
  s.platform.MapRegion(image.get(), extent);

  const char *returned = static_cast<const char *>(s.Symbol<GetPdbPointerFn>("PeCoffLoaderGetPdbPointer")(image.get()));
  const std::optional<uint64_t> expectedPath = ExpectedPdbPath(Bytes{input});
  const char *path = expectedPath ? reinterpret_cast<const char *>(image.get() + *expectedPath) : nullptr;
  if (returned != path) {
    const auto offset = [&](const char *p) {
      return p == nullptr ? std::string("NULL")
                          : "offset " + std::to_string(reinterpret_cast<uintptr_t>(p) -
                                                       reinterpret_cast<uintptr_t>(image.get()));
    };
    FUZZ_CHECK(returned == path,
               "PeCoffLoaderGetPdbPointer returned " + offset(returned) + ", expected " + offset(path));
  }

  // The name rule over the expected path.
  const size_t bufferSize = sizeChoice == 0 ? 256 : sizeChoice;
  EFI_STATUS expected = EFI_NOT_FOUND;
  std::string name;
  if (bufferSize <= 10) {
    expected = EFI_INVALID_PARAMETER;
  } else if (path != nullptr) {
    const size_t limit = bufferSize - 10;
    size_t start = 0;
    for (size_t i = 0; i < limit && path[i] != '\0'; i++) {
      if (path[i] == '\\' || path[i] == '/') {
        start = i + 1;
      }
    }
    const size_t length = strlen(path + start) + 1;
    for (size_t i = 0; i < limit && i < length; i++) {
      const char ch = path[start + i] == '\0' ? '.' : path[start + i];
      name.push_back(ch);
      if (ch == '.') {
        name += "efi";
        expected = EFI_SUCCESS;
        break;
      }
    }
  }

  auto buffer = std::make_unique<CHAR8[]>(bufferSize);
  std::memset(buffer.get(), 0, bufferSize);
  EFI_STATUS status = s.Symbol<GetModuleNameFn>("GetModuleNameFromImage")(image.get(), buffer.get(), bufferSize);
  s.platform.UnmapRegion(image.get());
  FUZZ_CHECK(status == expected, "GetModuleNameFromImage status " + std::to_string(status));
  if (status == EFI_SUCCESS) {
    FUZZ_CHECK(strnlen(buffer.get(), bufferSize) < bufferSize, "the module name has no terminator");
    FUZZ_CHECK(std::string(buffer.get()) == name,
               "module name '" + std::string(buffer.get()) + "', expected '" + name + "'");
  }
  return 0;
}

}  // namespace pelorin::fuzz
