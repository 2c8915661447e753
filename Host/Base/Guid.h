// GUIDs in host code: registry-form text, comparison and hashing.
#pragma once

#include <Uefi.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace pelorin::host {

// Registry form, upper case: "7739F24C-93D7-11D4-9A3A-0090273FC14D" (no braces).
std::string GuidToString(const EFI_GUID &guid);
// "NULL" for a null pointer, else GuidToString.
std::string GuidToString(const EFI_GUID *guid);
// Accepts the registry form in either case, with or without braces.
std::optional<EFI_GUID> ParseGuid(std::string_view text);

inline bool GuidEqual(const EFI_GUID &a, const EFI_GUID &b) {
  return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0;
}

struct GuidLess {
  bool operator()(const EFI_GUID &a, const EFI_GUID &b) const { return std::memcmp(&a, &b, sizeof(EFI_GUID)) < 0; }
};

struct GuidHash {
  std::size_t operator()(const EFI_GUID &guid) const noexcept;
};

struct GuidEq {
  bool operator()(const EFI_GUID &a, const EFI_GUID &b) const noexcept { return GuidEqual(a, b); }
};

// A GUID from its 16 bytes in storage order (Data1..Data3 little-endian).
EFI_GUID GuidFromBytes(const std::uint8_t *bytes);

}  // namespace pelorin::host

// Equality of GUIDs for host code and tests (EXPECT_EQ on EFI_GUID).
inline bool operator==(const GUID &a, const GUID &b) {
  return pelorin::host::GuidEqual(a, b);
}
