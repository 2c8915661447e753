/*
 * Formats integers and byte runs as hex text in fixed stack buffers or a reserved string, with no
 * shared state.
 */
#include "Host/Base/Hex.h"

#include <cstdio>

namespace pelorin::host {

std::string Hex(std::uint64_t value, int width) {
  char text[32];
  // The `*` takes its value from `width`: Hex(31, 4) gives "0x001F", Hex(31) gives "0x1F".
  std::snprintf(text, sizeof text, "0x%0*llX", width, static_cast<unsigned long long>(value));
  return text;
}

std::string HexDigits(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
  return text;
}

std::string HexBytes(std::span<const std::uint8_t> bytes, HexCase digits) {
  const char *set = digits == HexCase::Upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(set[b >> 4]);
    out.push_back(set[b & 0xF]);
  }
  return out;
}

}  // namespace pelorin::host
