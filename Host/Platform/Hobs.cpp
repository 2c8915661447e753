// PI HOB list: PHIT, then the HOBs added, then the end-of-list HOB.
#include <PiDxe.h>
#include <Pi/PiHob.h>

#include <cstring>

#include "Host/Platform/Platform.h"

namespace pelorin::host {

// Building at once means even an empty list has its PHIT and end HOB.
HobList::HobList() {
  Rebuild();
}

void HobList::SetBootMode(uint32_t bootMode) {
  bootMode_ = bootMode;
  Rebuild();
}

// The GUID leads the body, so a given hobLength has to count the generic header and the GUID as
// well as the data.
void HobList::AddGuidHob(const EFI_GUID &guid, std::span<const uint8_t> data, std::optional<uint16_t> hobLength) {
  std::vector<uint8_t> body(sizeof(EFI_GUID) + data.size());
  std::memcpy(body.data(), &guid, sizeof(EFI_GUID));
  if (!data.empty()) {
    std::memcpy(body.data() + sizeof(EFI_GUID), data.data(), data.size());
  }
  AddRawHob(EFI_HOB_TYPE_GUID_EXTENSION, body, hobLength);
}

void HobList::AddRawHob(uint16_t type, std::span<const uint8_t> body, std::optional<uint16_t> hobLength) {
  size_t natural = sizeof(EFI_HOB_GENERIC_HEADER) + body.size();
  // Without an explicit length the size is rounded up to 8: 5 data bytes behind a GUID make 8 + 16
  // + 5 = 29, stored as 32. An explicit length is taken as it is, without rounding.
  size_t length = hobLength.has_value() ? *hobLength : (natural + 7) & ~size_t(7);
  if (length < sizeof(EFI_HOB_GENERIC_HEADER) || length > 0xFFFF) {
    throw std::invalid_argument("HOB length out of range");
  }
  std::vector<uint8_t> stored(body.begin(), body.end());
  // Cuts or zero-pads the body to fit the length. Rebuild relies on this when it copies the whole
  // body and then advances by hobLength.
  stored.resize(length - sizeof(EFI_HOB_GENERIC_HEADER), 0);
  items_.push_back({type, std::move(stored), static_cast<uint16_t>(length)});
  Rebuild();
}

namespace {

bool IsGuidHobOf(uint16_t type, const std::vector<uint8_t> &body, const EFI_GUID &guid) {
  return type == EFI_HOB_TYPE_GUID_EXTENSION && body.size() >= sizeof(EFI_GUID) &&
         std::memcmp(body.data(), &guid, sizeof(EFI_GUID)) == 0;
}

}  // namespace

size_t HobList::RemoveGuidHobs(const EFI_GUID &guid) {
  const size_t before = items_.size();
  std::erase_if(items_, [&](const Item &item) { return IsGuidHobOf(item.type, item.body, guid); });
  const size_t removed = before - items_.size();
  if (removed != 0) {
    Rebuild();
  }
  return removed;
}

std::vector<std::vector<uint8_t>> HobList::GuidHobData(const EFI_GUID &guid) const {
  std::vector<std::vector<uint8_t>> out;
  for (const auto &item : items_) {
    if (IsGuidHobOf(item.type, item.body, guid)) {
      out.emplace_back(item.body.begin() + sizeof(EFI_GUID), item.body.end());
    }
  }
  return out;
}

void HobList::Clear() {
  items_.clear();
  Rebuild();
}

// Lays the whole list out afresh after each change. The storage may move, so addresses taken from
// an earlier list can't be kept, and the absolute addresses in the PHIT are computed again.
void HobList::Rebuild() {
  size_t total = sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_GENERIC_HEADER);
  for (const auto &item : items_) {
    total += item.hobLength;
  }
  storage_.assign((total + 7) / 8, 0);
  size_ = total;
  auto *base = reinterpret_cast<uint8_t *>(storage_.data());
  size_t offset = sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  for (const auto &item : items_) {
    EFI_HOB_GENERIC_HEADER header{item.type, item.hobLength, 0};
    std::memcpy(base + offset, &header, sizeof(header));
    if (!item.body.empty()) {
      std::memcpy(base + offset + sizeof(header), item.body.data(), item.body.size());
    }
    offset += item.hobLength;
  }
  EFI_HOB_GENERIC_HEADER end{EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  std::memcpy(base + offset, &end, sizeof(end));

  EFI_HOB_HANDOFF_INFO_TABLE phit{};
  phit.Header = {EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0};
  phit.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  phit.BootMode = bootMode_;
  phit.EfiMemoryBottom = reinterpret_cast<uintptr_t>(base);
  phit.EfiMemoryTop = reinterpret_cast<uintptr_t>(base) + storage_.size() * 8;
  // Free memory starts and ends at the top, so the PHIT reports no room for further HOBs.
  phit.EfiFreeMemoryBottom = phit.EfiMemoryTop;
  phit.EfiFreeMemoryTop = phit.EfiMemoryTop;
  // Points at the end-of-list HOB itself, not past it.
  phit.EfiEndOfHobList = reinterpret_cast<uintptr_t>(base + offset);
  std::memcpy(base, &phit, sizeof(phit));
  // Called last, so the callback receives a complete list at its new address.
  if (onRebuild_) {
    onRebuild_(base);
  }
}

}  // namespace pelorin::host
