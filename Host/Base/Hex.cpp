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

std::optional<std::vector<std::uint8_t>> ParseHexBytes(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c != ' ' && c != ':' && c != '-') digits.push_back(c);
  }
  if (digits.rfind("0x", 0) == 0 || digits.rfind("0X", 0) == 0) digits.erase(0, 2);
  const auto digit = [](char c) -> int {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int hi = digit(digits[i]);
    const int lo = i + 1 < digits.size() ? digit(digits[i + 1]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return bytes;
}

}  // namespace pelorin::host
