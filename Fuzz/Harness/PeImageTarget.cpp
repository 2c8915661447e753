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
extern "C" {
#include <Uefi.h>
#include <Library/CpuDeadLoopLib.h>
#include <Library/PeCoffGetEntryPointLib.h>
}

#include <algorithm>
#include <cstdlib>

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

  const char *path = static_cast<const char *>(s.Symbol<GetPdbPointerFn>("PeCoffLoaderGetPdbPointer")(image.get()));
  size_t pathLength = 0;
  if (path != nullptr) {
    const uintptr_t p = reinterpret_cast<uintptr_t>(path);
    const uintptr_t base = reinterpret_cast<uintptr_t>(image.get());
    FUZZ_CHECK(p >= base && p < base + extent, "the PDB path lies outside the image");
    const size_t room = base + extent - p;
    pathLength = strnlen(path, room);
    FUZZ_CHECK(pathLength < room, "the PDB path does not end inside the image");
  }

  // The name rule over that path.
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
