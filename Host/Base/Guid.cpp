// GUIDs in host code: registry-form text, comparison and hashing.
#include "Host/Base/Guid.h"

#include <cstdio>

namespace pelorin::host {

std::string GuidToString(const EFI_GUID &g) {
  // The text takes 36 characters and a terminator.
  char text[40];
  std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::string GuidToString(const EFI_GUID *guid) {
  return guid == nullptr ? std::string("NULL") : GuidToString(*guid);
}

std::optional<EFI_GUID> ParseGuid(std::string_view text) {
  // Braces count only as a pair: 38 characters shrink to 36, while a single brace leaves 37 and
  // fails the length check.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  if (text.size() != 36) {
    return std::nullopt;
  }
  uint8_t bytes[16];
  size_t n = 0;
  for (size_t i = 0; i < 36;) {
    // The hyphens split the text into groups of 8, 4, 4, 4 and 12 digits. All are even, so reading
    // digits in pairs never straddles a hyphen in well-formed text.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') {
        return std::nullopt;
      }
      ++i;
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(text[i]);
    int lo = i + 1 < 36 ? hex(text[i + 1]) : -1;
    if (hi < 0 || lo < 0 || n >= 16) {
      return std::nullopt;
    }
    bytes[n++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  if (n != 16) {
    return std::nullopt;
  }
  EFI_GUID g;
  // The text shows the first three fields as numbers, highest digits first, so they are assembled
  // by shifting and not copied. "7739F24C" becomes 0x7739F24C, whose first byte in memory is 4C.
  g.Data1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
  g.Data2 = static_cast<UINT16>((bytes[4] << 8) | bytes[5]);
  g.Data3 = static_cast<UINT16>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) {
    g.Data4[i] = bytes[8 + i];
  }
  return g;
}

std::size_t GuidHash::operator()(const EFI_GUID &guid) const noexcept {
  // Copied because a GUID is not necessarily aligned for 64-bit access. All 16 bytes enter the
  // hash, so GUIDs that GuidEqual accepts hash alike.
  std::uint64_t words[2];
  std::memcpy(words, &guid, sizeof words);
  std::uint64_t h = words[0] * 0x9E3779B97F4A7C15ULL;
  h ^= words[1] + 0x7F4A7C159E3779B9ULL + (h << 6) + (h >> 2);
  return static_cast<std::size_t>(h);
}

// Needs 16 readable bytes, at any alignment.
EFI_GUID GuidFromBytes(const std::uint8_t *bytes) {
  EFI_GUID guid;
  std::memcpy(&guid, bytes, sizeof guid);
  return guid;
}

}  // namespace pelorin::host
