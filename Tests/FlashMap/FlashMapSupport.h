// Helpers shared by the flash device map tests and benchmarks: maps built
// with the flash-map writer and placed in emulated flash, and typed calls
// into the DxeFlashRegionLib of a loaded module image.
#pragma once

#include <Uefi.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "Host/Formats/FlashMapWriter.h"
#include "Host/Formats/StatusCodeDecoder.h"
#include "Host/Base/Guid.h"
#include "Host/Platform/Platform.h"
#include "Include/Guid/FlashMap.h"

namespace pelorin::test {

using host::FlashMapSpec;
using host::FlashRegionSpec;
using host::Image;
using host::Platform;

inline constexpr EFI_GUID kFlashMapHobGuid = FLASH_MAP_HOB_GUID;
inline constexpr EFI_GUID kFlashMapPointerHobGuid = FLASH_MAP_POINTER_HOB_GUID;
inline constexpr EFI_GUID kFlashMapPcdTokenSpaceGuid = FLASH_MAP_PCD_TOKEN_SPACE_GUID;
inline constexpr EFI_GUID kFlashMapIdRegionTypeGuid = FLASH_MAP_ID_REGION_TYPE_GUID;
inline constexpr EFI_GUID kVariableLibRegionTypeGuid = VARIABLE_LIB_REGION_TYPE_GUID;
inline constexpr EFI_GUID kFlashMapProtocolGuid = {
    0xF50B7D57, 0x5C33, 0x40BD, {0x89, 0x32, 0xCB, 0x5E, 0xE5, 0xD5, 0xF0, 0x5F}};
inline constexpr EFI_GUID kOtherRegionTypeGuid = {
    0x0E5A7C11, 0x2B44, 0x4C9D, {0x91, 0x3E, 0x55, 0x08, 0x6A, 0x1F, 0xC2, 0x7B}};
inline constexpr uint32_t kBootInRecoveryMode = 0x20;
inline constexpr uint64_t kRegionSize = 0x1000;

// A region of `type` at `offset` (4 KiB, contents derived from the offset
// so that no two regions hash alike).
inline FlashRegionSpec Region(const EFI_GUID &type, uint64_t offset, uint16_t boardId = 0, uint16_t id = 0,
                              uint16_t idFlags = 0) {
  FlashRegionSpec r;
  r.type = type;
  r.offset = offset;
  r.size = kRegionSize;
  r.boardId = boardId;
  r.id = id;
  r.idFlags = idFlags;
  r.contents.resize(16);
  for (size_t i = 0; i < r.contents.size(); ++i) r.contents[i] = static_cast<uint8_t>((offset >> 12) * 31 + i);
  return r;
}

inline FlashRegionSpec WithBadDigest(FlashRegionSpec r) {
  r.hash = std::array<uint8_t, 32>{};
  return r;
}

inline FlashRegionSpec WithNoHashCheck(FlashRegionSpec r) {
  r.attributes |= FLASH_MAP_ATTRIBUTE_NO_HASH_CHECK;
  return r;
}

// A map and the flash it describes. The flash lives in host memory that is
// mapped into the platform; unless the map description asks otherwise (`relocate`
// false), FlashBase is the address of that memory. The map bytes sit in a
// buffer of exactly the map's length, so a read past its end is a heap
// overflow under AddressSanitizer.
class PlacedMap {
 public:
  PlacedMap(Platform &p, FlashMapSpec spec, bool relocate = true) {
    if (relocate) {
      auto probe = host::BuildFlashMap(spec);
      flash_.assign(std::max<size_t>(probe.flash.size(), 1), 0);
      spec.flashBase = reinterpret_cast<uintptr_t>(flash_.data());
    }
    auto image = host::BuildFlashMap(spec);
    if (relocate) {
      std::copy(image.flash.begin(), image.flash.end(), flash_.begin());
      p.MapRegion(flash_.data(), flash_.size());
    }
    map_ = std::move(image.map);
    base_ = spec.flashBase;
  }
  PlacedMap(const PlacedMap &) = delete;
  PlacedMap &operator=(const PlacedMap &) = delete;

  std::vector<uint8_t> &Bytes() { return map_; }
  FLASH_MAP_HEADER *Header() { return reinterpret_cast<FLASH_MAP_HEADER *>(map_.data()); }
  uint64_t Base() const { return base_; }
  uint8_t *Flash() { return flash_.data(); }
  // The entry at `index` (0-based) of a map with the writer's layout.
  uint8_t *EntryBytes(size_t index) { return map_.data() + Header()->EntryOffset + index * Header()->EntrySize; }

 private:
  std::vector<uint8_t> flash_;
  std::vector<uint8_t> map_;
  uint64_t base_ = 0;
};

// Typed calls into one image's flash map library, each run as code of the
// image.
class FlashLib {
 public:
  FlashLib(Platform &p, Image &image) : p_(p), image_(image) {}

  // The services-table and HOB libraries the flash map library builds on,
  // constructed as the module's constructor list does before it.
  // Throws when one of them fails.
  void ConstructServices() {
    for (const char *name :
         {"UefiBootServicesTableLibConstructor", "UefiRuntimeServicesTableLibConstructor", "DxeHobLibConstructor"}) {
      if (Call<EFI_STATUS>(name, image_.Handle(), p_.SystemTable()) != EFI_SUCCESS) {
        throw std::runtime_error(std::string(name) + " failed");
      }
    }
  }

  EFI_STATUS Constructor() {
    return Call<EFI_STATUS>("DxeFlashRegionLibConstructor", image_.Handle(), p_.SystemTable());
  }
  EFI_STATUS Destructor() { return Call<EFI_STATUS>("DxeFlashRegionLibDestructor", image_.Handle(), p_.SystemTable()); }

  UINT64 FlashBase() { return Call<UINT64>("FlashMapGetFlashBase"); }
  EFI_STATUS EntryCount(UINT8 *count) { return Call<EFI_STATUS>("FlashMapGetEntryCount", count); }
  EFI_STATUS Entry(const EFI_GUID &type, UINT8 instance, FLASH_MAP_REGION_ID *id, UINT64 *offset, UINT64 *size,
                   UINT32 *attributes) {
    return Call<EFI_STATUS>("FlashMapGetEntry", &type, instance, id, offset, size, attributes);
  }
  EFI_STATUS Entry(const EFI_GUID &type, UINT8 instance) {
    FLASH_MAP_REGION_ID id;
    UINT64 offset, size;
    UINT32 attributes;
    return Entry(type, instance, &id, &offset, &size, &attributes);
  }
  EFI_STATUS Region(const EFI_GUID &type, UINT8 instance, UINT64 *address, UINT64 *size) {
    return Call<EFI_STATUS>("FlashMapGetRegion", &type, instance, address, size);
  }
  UINT64 RegionAddress(const EFI_GUID &type, UINT8 instance) {
    return Call<UINT64>("FlashMapRegionAddress", &type, instance);
  }
  UINT64 RegionSize(const EFI_GUID &type, UINT8 instance) {
    return Call<UINT64>("FlashMapRegionSize", &type, instance);
  }
  EFI_STATUS RegionById(UINT16 id, UINT8 instance, UINT64 *address, UINT64 *size) {
    return Call<EFI_STATUS>("FlashMapGetRegionById", id, instance, address, size);
  }
  VOID *RegionAddressById(UINT16 id, UINT8 instance) { return Call<VOID *>("FlashMapRegionAddressById", id, instance); }
  BOOLEAN ChecksumValid(const void *header) {
    return Call<BOOLEAN>("FlashMapHeaderChecksumValid", static_cast<const FLASH_MAP_HEADER *>(header));
  }
  EFI_STATUS VerifyRegionHash(void *hashProtocol, UINT8 method, const void *expected, UINT64 address, UINT64 size) {
    return Call<EFI_STATUS>("FlashMapVerifyRegionHash", static_cast<EFI_HASH_PROTOCOL *>(hashProtocol), method,
                            expected, address, size);
  }

  FLASH_MAP_HEADER *&Map() { return *image_.Symbol<FLASH_MAP_HEADER **>("mFlashMap"); }
  BOOLEAN &AtRuntime() { return *image_.Symbol<BOOLEAN *>("mFlashMapAtRuntime"); }
  BOOLEAN &InSmm() { return *image_.Symbol<BOOLEAN *>("mFlashMapInSmm"); }
  EFI_EVENT &ExitBootServicesEvent() { return *image_.Symbol<EFI_EVENT *>("mFlashMapExitBootServicesEvent"); }
  void *&Smst() { return *image_.Symbol<void **>("mFlashMapSmst"); }

  template <typename R, typename... A>
  R Call(const char *name, A... args) {
    using Fn = R(EFIAPI *)(A...);
    Fn fn = image_.Symbol<Fn>(name);
    return image_.Invoke([&] { return fn(args...); });
  }

 private:
  Platform &p_;
  Image &image_;
};

// Descriptions of the assertions the platform received, in order.
inline std::vector<std::string> AssertionTexts(const Platform &p) {
  std::vector<std::string> out;
  for (const auto &record : p.StatusCodes()) {
    auto entry =
        host::DecodeStatusCode(record.type, record.value, record.dataType, record.data, host::ProcessMemoryReader());
    if (entry && entry->kind == host::LogEntry::Kind::Assert) out.push_back(entry->description);
  }
  return out;
}

inline size_t ProtocolCount(const Platform &p, const EFI_GUID &guid) {
  size_t n = 0;
  for (const auto &record : p.InstalledProtocols()) {
    if (host::GuidEqual(record.guid, guid)) ++n;
  }
  return n;
}

}  // namespace pelorin::test
