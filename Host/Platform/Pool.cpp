// Pool memory with accounting per memory type and per image.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "Host/Platform/Platform.h"

#if defined(__SANITIZE_ADDRESS__)
// Serves pool allocations from malloc and keeps a record of each live block, so that bad frees and
// overruns can be recorded and outstanding memory counted by type or by owning image. Allocate
// checks a request, then AllocateFor writes the fill patterns and enters the block in blocks_.
// Free checks the trailer, moves the address from blocks_ to freed_ and passes the memory to
// Release, which holds it in quarantine_ before it goes back to the C library. The queries read
// blocks_ alone. Under the address sanitizer the trailer and the quarantine have size zero.
#define PELORIN_HOST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELORIN_HOST_ASAN 1
#endif
#endif

namespace pelorin::host {

namespace {
#ifdef PELORIN_HOST_ASAN
constexpr size_t kCanary = 0;  // the sanitizer watches the bounds itself
constexpr size_t kQuarantineBlocks = 0;
#else
constexpr size_t kCanary = 16;  // trailer checked at free
// While a freed block is held here malloc cannot hand its address out again, so a second free of
// it is still told apart from a free of an unknown pointer.
constexpr size_t kQuarantineBlocks = 64;
#endif
constexpr uint8_t kCanaryFill = 0xCB;
constexpr size_t kMaxPoolSize = size_t(1) << 30;

bool ValidPoolType(EFI_MEMORY_TYPE type) {
  auto value = static_cast<uint32_t>(type);
  // Values from EfiMaxMemoryType up to 0x6FFFFFFF are refused; 0x70000000 and above pass.
  if (value >= EfiMaxMemoryType && value < 0x70000000U) {
    return false;
  }
  return type != EfiConventionalMemory && type != EfiPersistentMemory && type != EfiUnacceptedMemoryType;
}
}  // namespace

Pool::~Pool() {
  for (auto &[address, info] : blocks_) {
    if (mappings_.count(address) != 0) {
      UnmapGuarded(info.address);
    } else {
      std::free(reinterpret_cast<void *>(address));
    }
  }
  for (auto &[raw, size] : quarantine_) {
    std::free(raw);
  }
}

void *Pool::MapGuarded(size_t size) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t aligned = (size + 7) & ~size_t{7};
  const size_t dataPages = (aligned + page - 1) / page;
  const size_t length = (dataPages + 1) * page;
  void *pages = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) {
    return nullptr;
  }
  auto *base = static_cast<uint8_t *>(pages);
  if (mprotect(base + dataPages * page, page, PROT_NONE) != 0) {
    munmap(pages, length);
    return nullptr;
  }
  uint8_t *block = base + dataPages * page - aligned;
  mappings_[reinterpret_cast<uintptr_t>(block)] = {pages, length};
  return block;
}

void Pool::UnmapGuarded(const void *block) {
  auto it = mappings_.find(reinterpret_cast<uintptr_t>(block));
  munmap(it->second.first, it->second.second);
  mappings_.erase(it);
}

void *Pool::AllocateFor(EFI_MEMORY_TYPE type, size_t size, EFI_HANDLE owner) {
  size_t rounded = size == 0 ? 1 : size;
  if (guarded_) {
    void *block = MapGuarded(rounded);
    if (block == nullptr) {
      return nullptr;
    }
    std::memset(block, kFreshFill, rounded);
    auto address = reinterpret_cast<uintptr_t>(block);
    blocks_[address] = PoolBlockInfo{block, size, type, owner, ++serial_};
    freed_.erase(address);
    return block;
  }
  void *raw = std::malloc(rounded + kCanary);
  if (raw == nullptr) {
    return nullptr;
  }
  std::memset(raw, kFreshFill, rounded);
  if (kCanary != 0) {
    std::memset(static_cast<uint8_t *>(raw) + size, kCanaryFill, kCanary + rounded - size);
  }
  auto address = reinterpret_cast<uintptr_t>(raw);
  blocks_[address] = PoolBlockInfo{raw, size, type, owner, ++serial_};
  freed_.erase(address);
  return raw;
}

EFI_STATUS Pool::Allocate(EFI_MEMORY_TYPE type, size_t size, void **buffer) {
  if (buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!ValidPoolType(type)) {
    errors_.push_back({"invalid-type", nullptr});
    return EFI_INVALID_PARAMETER;
  }
  if (size > kMaxPoolSize) {
    return EFI_OUT_OF_RESOURCES;
  }
  void *memory = AllocateFor(type, size, platform_.CurrentImage());
  if (memory == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  *buffer = memory;
  return EFI_SUCCESS;
}

void Pool::Release(void *raw, size_t size) {
  std::memset(raw, kFreedFill, size == 0 ? 1 : size);
  if (kQuarantineBlocks == 0) {
    std::free(raw);
    return;
  }
  quarantine_.emplace_back(raw, size);
  if (quarantine_.size() > kQuarantineBlocks) {
    auto [oldRaw, oldSize] = quarantine_.front();
    quarantine_.pop_front();
    // Once the oldest block leaves the quarantine its address is forgotten, so freeing it again is
    // recorded as foreign-free instead of double-free.
    freed_.erase(reinterpret_cast<uintptr_t>(oldRaw));
    std::free(oldRaw);
  }
}

EFI_STATUS Pool::Free(void *buffer) {
  auto address = reinterpret_cast<uintptr_t>(buffer);
  auto it = blocks_.find(address);
  if (buffer == nullptr || it == blocks_.end()) {
    errors_.push_back({freed_.count(address) != 0 ? "double-free" : "foreign-free", buffer});
    return EFI_INVALID_PARAMETER;
  }
  PoolBlockInfo info = it->second;
  if (mappings_.count(address) != 0) {
    blocks_.erase(it);
    freed_.insert(address);
    UnmapGuarded(buffer);
    return EFI_SUCCESS;
  }
  if (kCanary != 0) {
    const uint8_t *trailer = static_cast<const uint8_t *>(buffer) + info.size;
    size_t trailerSize = kCanary + (info.size == 0 ? 1 : info.size) - info.size;
    for (size_t i = 0; i < trailerSize; ++i) {
      if (trailer[i] != kCanaryFill) {
        errors_.push_back({"overrun", buffer});
        break;
      }
    }
  }
  blocks_.erase(it);
  freed_.insert(address);
  Release(buffer, info.size);
  return EFI_SUCCESS;
}

const PoolBlockInfo *Pool::Find(uintptr_t address, size_t size) const {
  // upper_bound gives the first block that starts above the address, so the one before it is the
  // only block that can contain the range.
  auto it = blocks_.upper_bound(address);
  if (it == blocks_.begin()) {
    return nullptr;
  }
  --it;
  const PoolBlockInfo &info = it->second;
  // Testing size first keeps info.size - size from wrapping. In a 16-byte block, offset 12 with
  // size 4 fits (12 <= 12), with size 5 it does not (12 > 11).
  if (address >= it->first && size <= info.size && address - it->first <= info.size - size) {
    return &info;
  }
  return nullptr;
}

PoolSnapshot Pool::Snapshot() const {
  PoolSnapshot snapshot;
  for (const auto &[address, info] : blocks_) {
    snapshot.total.blocks++;
    snapshot.total.bytes += info.size;
    auto &byType = snapshot.byType[info.type];
    byType.blocks++;
    byType.bytes += info.size;
    auto &byImage = snapshot.byImage[info.owner];
    byImage.blocks++;
    byImage.bytes += info.size;
  }
  return snapshot;
}

PoolUsage Pool::Outstanding(EFI_MEMORY_TYPE type) const {
  PoolUsage usage;
  for (const auto &[address, info] : blocks_) {
    if (info.type == type) {
      usage.blocks++;
      usage.bytes += info.size;
    }
  }
  return usage;
}

PoolUsage Pool::OutstandingForImage(EFI_HANDLE image) const {
  PoolUsage usage;
  for (const auto &[address, info] : blocks_) {
    if (info.owner == image) {
      usage.blocks++;
      usage.bytes += info.size;
    }
  }
  return usage;
}

std::vector<PoolBlockInfo> Pool::Blocks() const {
  std::vector<PoolBlockInfo> out;
  out.reserve(blocks_.size());
  // The order is by address; the serial in each entry gives the order of allocation.
  for (const auto &[address, info] : blocks_) {
    out.push_back(info);
  }
  return out;
}

}  // namespace pelorin::host
