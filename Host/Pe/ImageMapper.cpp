/*
 * Allocates zeroed, aligned memory, copies a parsed PE file's headers and sections into it, and
 * lends it to a platform on request. The image size is computed and checked before the memory
 * member is built, so a bad size throws before anything is allocated.
 */
#include "Host/Pe/ImageMapper.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "Host/Platform/Platform.h"

namespace pelorin::host::pe {

MappedMemory::MappedMemory(size_t size, size_t alignment) : size_(size) {
  // std::aligned_alloc wants a multiple of the alignment: 0x1234 bytes at 0x1000 become 0x2000.
  // size_ keeps the requested size.
  size_t rounded = (size + alignment - 1) / alignment * alignment;
  data_ = static_cast<uint8_t *>(std::aligned_alloc(alignment, rounded == 0 ? alignment : rounded));
  if (data_ == nullptr) {
    throw std::bad_alloc();
  }
  std::memset(data_, 0, rounded == 0 ? alignment : rounded);
}

MappedMemory::~MappedMemory() {
  // Must precede the free, or the platform would keep a region over released memory.
  Unregister();
  std::free(data_);
}

void MappedMemory::Register(Platform &platform) {
  Unregister();
  platform.MapRegion(data_, size_);
  platform_ = &platform;
}

void MappedMemory::Unregister() {
  if (platform_ != nullptr) {
    platform_->UnmapRegion(data_);
    platform_ = nullptr;
  }
}

size_t MappedImage::MappedSize(const PeFile &file) {
  uint64_t alignment = file.sectionAlignment != 0 ? file.sectionAlignment : 0x1000;
  uint64_t size = (uint64_t(file.sizeOfImage) + alignment - 1) / alignment * alignment;
  if (size < file.sizeOfHeaders || size > (1ULL << 30)) {
    throw PeError("image size out of range");
  }
  return static_cast<size_t>(size);
}

MappedImage::MappedImage(const PeFile &file) : memory_(MappedSize(file)) {
  size_t headers = std::min<size_t>(file.sizeOfHeaders, file.bytes.size());
  std::memcpy(memory_.Data(), file.bytes.data(), headers);
  for (const auto &section : file.sections) {
    // Raw size 0x400 with virtual size 0x310 copies 0x310 bytes, dropping the file padding; a
    // virtual size of 0 copies all raw data.
    uint64_t count = std::min(section.rawSize, section.virtualSize == 0 ? section.rawSize : section.virtualSize);
    if (uint64_t(section.rawPointer) + count > file.bytes.size() ||
        uint64_t(section.virtualAddress) + count > memory_.Size()) {
      throw PeError("section " + section.name + " does not fit the mapped image");
    }
    std::memcpy(memory_.Data() + section.virtualAddress, file.bytes.data() + section.rawPointer, count);
  }
}

}  // namespace pelorin::host::pe
