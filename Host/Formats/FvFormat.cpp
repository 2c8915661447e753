// The PI names of firmware file and section types.
#include "Host/Formats/FvFormat.h"

#include <array>
#include <cctype>
#include <cstdio>

namespace pelorin::host {

namespace {

// Returns -1 for a character that is not a hex digit, which callers must test before using the
// value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The casts to unsigned char matter: std::toupper is undefined for negative values, which a plain
// char above 0x7F can have.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Reads decimal, or hex after 0x: "0x19" becomes 1 * 16 + 9 = 25. Leading zeros do not mean octal,
// so "010" is 10. A bare "0x" takes the decimal branch and fails at the x.
std::optional<std::uint8_t> ParseSmallNumber(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  unsigned value = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    for (char c : text.substr(2)) {
      int v = HexValue(c);
      if (v < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(v);
      // Checked after every digit, so value never exceeds 255 * 16 + 15 and cannot wrap back into
      // range.
      if (value > 0xFF) return std::nullopt;
    }
  } else {
    for (char c : text) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 0xFF) return std::nullopt;
    }
  }
  return static_cast<std::uint8_t>(value);
}

struct TypeName {
  std::uint8_t type;
  const char *name;
};

// First entry of a type is its canonical name; later ones are aliases.
constexpr TypeName kFileTypes[] = {
    {0x00, "ALL"},
    {0x01, "RAW"},
    {0x02, "FREEFORM"},
    {0x03, "SECURITY_CORE"},
    {0x04, "PEI_CORE"},
    {0x05, "DXE_CORE"},
    {0x06, "PEIM"},
    {0x07, "DRIVER"},
    {0x08, "COMBINED_PEIM_DRIVER"},
    {0x09, "APPLICATION"},
    {0x0A, "MM"},
    {0x0B, "FIRMWARE_VOLUME_IMAGE"},
    {0x0C, "COMBINED_MM_DXE"},
    {0x0D, "MM_CORE"},
    {0x0E, "MM_STANDALONE"},
    {0x0F, "MM_CORE_STANDALONE"},
    {0xF0, "PAD"},
    {0xF0, "FFS_PAD"},
    {0x0A, "SMM"},
    {0x0C, "COMBINED_SMM_DXE"},
    {0x0D, "SMM_CORE"},
};

// Separate from the file types because names recur with other values: "RAW" is 0x19 here but 0x01
// for a file. MM_DEPEX must stay ahead of SMM_DEPEX to remain the name that is printed.
constexpr TypeName kSectionTypes[] = {
    {0x00, "ALL"},
    {0x01, "COMPRESSION"},
    {0x02, "GUID_DEFINED"},
    {0x03, "DISPOSABLE"},
    {0x10, "PE32"},
    {0x11, "PIC"},
    {0x12, "TE"},
    {0x13, "DXE_DEPEX"},
    {0x14, "VERSION"},
    {0x15, "USER_INTERFACE"},
    {0x16, "COMPATIBILITY16"},
    {0x17, "FIRMWARE_VOLUME_IMAGE"},
    {0x18, "FREEFORM_SUBTYPE_GUID"},
    {0x19, "RAW"},
    {0x1B, "PEI_DEPEX"},
    {0x1C, "MM_DEPEX"},
    {0x1C, "SMM_DEPEX"},
};

// Names are tried first and numbers second; text that is neither gives nullopt.
template <std::size_t N>
std::optional<std::uint8_t> LookUp(const TypeName (&table)[N], std::string_view name) {
  for (const auto &entry : table) {
    if (IEquals(entry.name, name)) return entry.type;
  }
  return ParseSmallNumber(name);
}

// The first match wins, so 0x0A prints as "MM" and not "SMM". A type without an entry prints as
// hex, for example "0x1A", which LookUp reads back to the same value.
template <std::size_t N>
std::string NameOf(const TypeName (&table)[N], std::uint8_t type) {
  for (const auto &entry : table) {
    if (entry.type == type) return entry.name;
  }
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "0x%02X", type);
  return buffer;
}

}  // namespace

std::optional<std::uint8_t> ParseFileType(std::string_view name) {
  return LookUp(kFileTypes, name);
}
std::string FileTypeName(std::uint8_t type) {
  return NameOf(kFileTypes, type);
}
std::optional<std::uint8_t> ParseSectionType(std::string_view name) {
  return LookUp(kSectionTypes, name);
}
std::string SectionTypeName(std::uint8_t type) {
  return NameOf(kSectionTypes, type);
}

}  // namespace pelorin::host
