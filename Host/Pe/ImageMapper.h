// Lays a PE image out in memory as a loader would (headers, then every
// section at its RVA, the rest zero) without relocating or running it,
// and makes the memory readable to the platform's physical reads, so that
// module code can search it as it would search a loaded image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "Host/Pe/PeFile.h"

namespace pelorin::host {
class Platform;
}

namespace pelorin::host::pe {

// A zero-filled block of host memory, `alignment`-aligned, optionally
// registered with a platform as readable physical memory for its lifetime.
// It must not outlive the platform it is registered with.
class MappedMemory {
 public:
  explicit MappedMemory(size_t size, size_t alignment = 0x1000);
  ~MappedMemory();
  MappedMemory(const MappedMemory &) = delete;
  MappedMemory &operator=(const MappedMemory &) = delete;

  uint8_t *Data() { return data_; }
  const uint8_t *Data() const { return data_; }
  size_t Size() const { return size_; }
  uintptr_t Address() const { return reinterpret_cast<uintptr_t>(data_); }
  std::span<uint8_t> Bytes() { return {data_, size_}; }

  void Register(Platform &platform);
  void Unregister();

 private:
  uint8_t *data_ = nullptr;
  size_t size_ = 0;
  Platform *platform_ = nullptr;
};

// The image of a PE file mapped at its section layout: SizeOfImage bytes
// (rounded up to the section alignment), headers copied from the file,
// each section's raw data at its RVA (at most VirtualSize bytes of it),
// everything else zero.
class MappedImage {
 public:
  explicit MappedImage(const PeFile &file);

  MappedMemory &Memory() { return memory_; }
  uint8_t *Base() { return memory_.Data(); }
  uintptr_t Address() const { return memory_.Address(); }
  size_t Size() const { return memory_.Size(); }
  void Register(Platform &platform) { memory_.Register(platform); }

 private:
  static size_t MappedSize(const PeFile &file);
  MappedMemory memory_;
};

}  // namespace pelorin::host::pe
