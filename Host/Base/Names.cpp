// Names of firmware values in host code: status codes, memory types, UCS-2 text.
#include "Host/Base/Names.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <utility>

namespace pelorin::host {

namespace {
// One table serves both directions: StatusName searches it by value and StatusFromName by text. An
// entry added here is known to both at once. The search runs from the top, so the first match
// wins.
const std::pair<EFI_STATUS, const char *> kStatusNames[] = {
    {EFI_SUCCESS, "EFI_SUCCESS"},
    {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
    {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
    {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
    {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE"},
    {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
    {EFI_NOT_READY, "EFI_NOT_READY"},
    {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
    {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED"},
    {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
    {EFI_VOLUME_CORRUPTED, "EFI_VOLUME_CORRUPTED"},
    {EFI_VOLUME_FULL, "EFI_VOLUME_FULL"},
    {EFI_NO_MEDIA, "EFI_NO_MEDIA"},
    {EFI_MEDIA_CHANGED, "EFI_MEDIA_CHANGED"},
    {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
    {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
    {EFI_NO_RESPONSE, "EFI_NO_RESPONSE"},
    {EFI_NO_MAPPING, "EFI_NO_MAPPING"},
    {EFI_TIMEOUT, "EFI_TIMEOUT"},
    {EFI_NOT_STARTED, "EFI_NOT_STARTED"},
    {EFI_ALREADY_STARTED, "EFI_ALREADY_STARTED"},
    {EFI_ABORTED, "EFI_ABORTED"},
    {EFI_ICMP_ERROR, "EFI_ICMP_ERROR"},
    {EFI_TFTP_ERROR, "EFI_TFTP_ERROR"},
    {EFI_PROTOCOL_ERROR, "EFI_PROTOCOL_ERROR"},
    {EFI_INCOMPATIBLE_VERSION, "EFI_INCOMPATIBLE_VERSION"},
    {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
    {EFI_CRC_ERROR, "EFI_CRC_ERROR"},
    {EFI_END_OF_MEDIA, "EFI_END_OF_MEDIA"},
    {EFI_END_OF_FILE, "EFI_END_OF_FILE"},
    {EFI_INVALID_LANGUAGE, "EFI_INVALID_LANGUAGE"},
    {EFI_COMPROMISED_DATA, "EFI_COMPROMISED_DATA"},
    {EFI_HTTP_ERROR, "EFI_HTTP_ERROR"},
    {EFI_WARN_UNKNOWN_GLYPH, "EFI_WARN_UNKNOWN_GLYPH"},
    {EFI_WARN_DELETE_FAILURE, "EFI_WARN_DELETE_FAILURE"},
    {EFI_WARN_WRITE_FAILURE, "EFI_WARN_WRITE_FAILURE"},
    {EFI_WARN_BUFFER_TOO_SMALL, "EFI_WARN_BUFFER_TOO_SMALL"},
    {EFI_WARN_STALE_DATA, "EFI_WARN_STALE_DATA"},
    {EFI_WARN_FILE_SYSTEM, "EFI_WARN_FILE_SYSTEM"},
    {EFI_REQUEST_UNLOAD_IMAGE, "EFI_REQUEST_UNLOAD_IMAGE"},
    {EFI_NOT_AVAILABLE_YET, "EFI_NOT_AVAILABLE_YET"},
};
}  // namespace

std::string StatusName(EFI_STATUS status) {
  for (const auto &[value, name] : kStatusNames) {
    if (value == status) {
      return name;
    }
  }
  // Values outside the table keep their full 16 digits, so 0x63 becomes "0x0000000000000063". That
  // text is 18 characters and fits the buffer with its terminator.
  char text[24];
  std::snprintf(text, sizeof(text), "0x%016llX", static_cast<unsigned long long>(status));
  return text;
}

// The comparison is exact and minds upper and lower case. The hex text that StatusName gives for
// an unnamed value is not parsed back; it yields nullopt like an unknown name.
std::optional<EFI_STATUS> StatusFromName(std::string_view name) {
  for (const auto &[value, text] : kStatusNames) {
    if (name == text) {
      return value;
    }
  }
  return std::nullopt;
}

std::string MemoryTypeName(EFI_MEMORY_TYPE type) {
  // The position in the array is the numeric memory type, so the order must follow the UEFI
  // enumeration: index 7 is EfiConventionalMemory. A name inserted in the middle would shift the
  // ones after it.
  static const char *const kNames[] = {"EfiReservedMemoryType",
                                       "EfiLoaderCode",
                                       "EfiLoaderData",
                                       "EfiBootServicesCode",
                                       "EfiBootServicesData",
                                       "EfiRuntimeServicesCode",
                                       "EfiRuntimeServicesData",
                                       "EfiConventionalMemory",
                                       "EfiUnusableMemory",
                                       "EfiACPIReclaimMemory",
                                       "EfiACPIMemoryNVS",
                                       "EfiMemoryMappedIO",
                                       "EfiMemoryMappedIOPortSpace",
                                       "EfiPalCode",
                                       "EfiPersistentMemory",
                                       "EfiUnacceptedMemoryType"};
  // The unsigned cast lets a single upper bound cover the whole range: a value such as 0x80000000
  // fails the test and is printed as "0x80000000" instead of indexing the array.
  auto index = static_cast<uint32_t>(type);
  if (index < sizeof(kNames) / sizeof(kNames[0])) {
    return kNames[index];
  }
  char text[24];
  std::snprintf(text, sizeof(text), "0x%08X", index);
  return text;
}

std::u16string ToUcs2(std::string_view ascii) {
  std::u16string out;
  out.reserve(ascii.size());
  for (char c : ascii) {
    // Going through unsigned char stops sign extension where char is signed: byte 0xE9 becomes
    // 0x00E9, not 0xFFE9. Bytes are widened one by one, so UTF-8 sequences are not decoded.
    out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string FromUcs2(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return out;
}

std::string FromUcs2(const CHAR16 *text) {
  // A null pointer gives printable text, so callers can put the result straight into a message.
  if (text == nullptr) {
    return "NULL";
  }
  std::u16string s;
  for (size_t i = 0; text[i] != 0 && i < 4096; ++i) {
    s.push_back(static_cast<char16_t>(text[i]));
  }
  return FromUcs2(std::u16string_view(s));
}

std::optional<std::u16string> Utf8ToUcs2(std::string_view text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      length = 1;
      code = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      code = lead & 0x1Fu;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code = lead & 0x0Fu;
    } else {
      return std::nullopt;  // four-byte forms lie beyond U+FFFF
    }
    if (i + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      code = (code << 6) | (next & 0x3Fu);
    }
    const std::uint32_t least = length == 1 ? 0 : length == 2 ? 0x80 : 0x800;
    if (code < least || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    out.push_back(static_cast<char16_t>(code));
    i += length;
  }
  return out;
}

std::string Ucs2ToUtf8(std::u16string_view text) {
  std::string out;
  for (char16_t c16 : text) {
    std::uint32_t c = c16;
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace pelorin::host
