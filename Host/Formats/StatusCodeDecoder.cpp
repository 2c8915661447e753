#include "Host/Formats/StatusCodeDecoder.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <Pi/PiStatusCode.h>

#include "Host/Base/Guid.h"

namespace pelorin::host {

namespace {

constexpr std::size_t kMaxField = 4096;   // width and precision cap
constexpr std::size_t kMaxString = 4096;  // characters read for %a %s %S

constexpr std::uint32_t kClassMask = EFI_STATUS_CODE_TYPE_MASK;
constexpr std::uint32_t kErrorClass = EFI_ERROR_CODE;
constexpr std::uint32_t kDebugClass = EFI_DEBUG_CODE;
constexpr std::uint32_t kSeverityMask = EFI_STATUS_CODE_SEVERITY_MASK;
constexpr std::uint32_t kErrorUnrecovered = EFI_ERROR_UNRECOVERED;
constexpr std::uint32_t kOperationMask = EFI_STATUS_CODE_OPERATION_MASK;
constexpr std::uint32_t kIllegalSoftwareState = EFI_SW_EC_ILLEGAL_SOFTWARE_STATE;

std::uint32_t Get32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

void AppendUtf8(std::string &out, std::uint32_t cp) {
  if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Appends ASCII/Latin-1 bytes as UTF-8.
void AppendLatin1(std::string &out, std::string_view bytes) {
  for (char c : bytes) AppendUtf8(out, static_cast<unsigned char>(c));
}

std::string Hex64(std::uint64_t v) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%llX", static_cast<unsigned long long>(v));
  return buffer;
}

std::string GuidText(const std::uint8_t *bytes) {
  EFI_GUID guid;
  std::memcpy(&guid, bytes, sizeof guid);
  return GuidToString(guid);
}

struct Spec {
  bool left = false;
  bool zero = false;
  bool plus = false;
  bool space = false;
  bool isLong = false;
  std::size_t width = 0;
  bool hasPrecision = false;
  std::size_t precision = 0;
};

std::string Pad(std::string body, const Spec &spec, std::size_t visibleLength) {
  if (spec.width <= visibleLength) return body;
  std::string fill(spec.width - visibleLength, ' ');
  return spec.left ? body + fill : fill + body;
}

// Number of code points in UTF-8 text (for padding).
std::size_t Utf8Length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string PadText(const std::string &text, const Spec &spec) {
  return Pad(text, spec, Utf8Length(text));
}

std::string FormatNumber(std::uint64_t magnitude, bool negative, bool hex, bool isDecimalSigned, const Spec &spec) {
  char digits[32];
  if (hex) {
    std::snprintf(digits, sizeof digits, "%llX", static_cast<unsigned long long>(magnitude));
  } else {
    std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(magnitude));
  }
  std::string number = digits;
  std::string sign;
  if (negative) {
    sign = "-";
  } else if (isDecimalSigned && spec.plus) {
    sign = "+";
  } else if (isDecimalSigned && spec.space) {
    sign = " ";
  }
  if (spec.hasPrecision) {
    if (number.size() < spec.precision) number.insert(0, spec.precision - number.size(), '0');
  } else if (spec.zero && !spec.left && spec.width > sign.size() + number.size()) {
    number.insert(0, spec.width - sign.size() - number.size(), '0');
  }
  std::string body = sign + number;
  return Pad(body, spec, body.size());
}

// Reads a NUL-terminated string of `unit`-byte characters, at most `limit`
// characters. Reads go in chunks up to the end of a page; a reader that
// serves only exact ranges (memory the platform knows, a remote target)
// refuses a chunk reaching past the string's block, and the read then goes
// on one character at a time.
bool ReadString(const MemoryReader &reader, std::uint64_t address, std::size_t unit, std::size_t limit,
                std::vector<std::uint32_t> &out) {
  out.clear();
  std::uint8_t chunk[256];
  bool single = false;
  while (out.size() < limit) {
    std::size_t toPageEnd = 0x1000 - (address & 0xFFF);
    std::size_t want = std::min<std::size_t>({sizeof chunk, toPageEnd, (limit - out.size()) * unit});
    want -= want % unit;
    if (want == 0 || single) want = unit;
    if (!reader(address, chunk, want)) {
      if (want == unit) return false;
      single = true;
      continue;
    }
    for (std::size_t i = 0; i + unit <= want; i += unit) {
      std::uint32_t c = unit == 1 ? chunk[i] : static_cast<std::uint32_t>(chunk[i] | (chunk[i + 1] << 8));
      if (c == 0) return true;
      out.push_back(c);
      if (out.size() == limit) return true;
    }
    address += want;
  }
  return true;
}

const char *StatusTextOrNull(std::uint64_t status) {
  struct Entry {
    std::uint64_t value;
    const char *text;
  };
  constexpr std::uint64_t E = 0x8000000000000000ULL;
  static constexpr Entry kTexts[] = {
      {0, "Success"},
      {1, "Warning Unknown Glyph"},
      {2, "Warning Delete Failure"},
      {3, "Warning Write Failure"},
      {4, "Warning Buffer Too Small"},
      {5, "Warning Stale Data"},
      {6, "Warning File System"},
      {E | 1, "Load Error"},
      {E | 2, "Invalid Parameter"},
      {E | 3, "Unsupported"},
      {E | 4, "Bad Buffer Size"},
      {E | 5, "Buffer Too Small"},
      {E | 6, "Not Ready"},
      {E | 7, "Device Error"},
      {E | 8, "Write Protected"},
      {E | 9, "Out of Resources"},
      {E | 10, "Volume Corrupt"},
      {E | 11, "Volume Full"},
      {E | 12, "No Media"},
      {E | 13, "Media changed"},
      {E | 14, "Not Found"},
      {E | 15, "Access Denied"},
      {E | 16, "No Response"},
      {E | 17, "No mapping"},
      {E | 18, "Time out"},
      {E | 19, "Not started"},
      {E | 20, "Already started"},
      {E | 21, "Aborted"},
      {E | 22, "ICMP Error"},
      {E | 23, "TFTP Error"},
      {E | 24, "Protocol Error"},
      {E | 25, "Incompatible Version"},
      {E | 26, "Security Violation"},
      {E | 27, "CRC Error"},
      {E | 28, "End of Media"},
      {E | 31, "End of File"},
      {E | 32, "Invalid Language"},
      {E | 33, "Compromised Data"},
      {E | 35, "HTTP Error"},
  };
  for (const auto &entry : kTexts) {
    if (entry.value == status) return entry.text;
  }
  return nullptr;
}

class Renderer {
 public:
  Renderer(std::span<const std::uint8_t> slots, const MemoryReader &reader) : slots_(slots), reader_(reader) {}

  RenderResult Run(std::string_view format) {
    RenderResult result;
    std::size_t i = 0;
    while (i < format.size() && format[i] != '\0') {
      char c = format[i++];
      if (c != '%') {
        AppendLatin1(out_, std::string_view(&c, 1));
        continue;
      }
      Spec spec;
      bool inPrecision = false;
      char conversion = '\0';
      while (conversion == '\0') {
        if (i >= format.size() || format[i] == '\0') break;  // '%' at the end: nothing printed
        char f = format[i];
        if (f == ' ') {
          spec.space = true;
          ++i;
        } else if (f == '+') {
          spec.plus = true;
          ++i;
        } else if (f == '-') {
          spec.left = true;
          ++i;
        } else if (f == '.') {
          inPrecision = true;
          spec.hasPrecision = true;
          spec.precision = 0;
          ++i;
        } else if (f >= '0' && f <= '9') {
          if (f == '0' && !inPrecision) spec.zero = true;
          std::size_t n = 0;
          while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
            n = std::min<std::size_t>(n * 10 + static_cast<std::size_t>(format[i] - '0'), kMaxField);
            ++i;
          }
          (inPrecision ? spec.precision : spec.width) = n;
        } else if (f == 'l' || f == 'L') {
          spec.isLong = true;
          ++i;
        } else if (f == '*') {
          std::uint64_t v;
          if (!NextSlot(v)) return Fail();
          std::size_t n = std::min<std::size_t>(static_cast<std::uint32_t>(v), kMaxField);
          (inPrecision ? spec.precision : spec.width) = n;
          ++i;
        } else {
          conversion = f;
          ++i;
        }
      }
      if (conversion == '\0') break;
      if (!Convert(conversion, spec)) return Fail();
    }
    result.ok = true;
    result.text = std::move(out_);
    return result;
  }

 private:
  RenderResult Fail() {
    RenderResult result;
    result.error = error_;
    return result;
  }

  bool NextSlot(std::uint64_t &v) {
    if (next_ >= kDebugInfoSlots || (next_ + 1) * 8 > slots_.size()) {
      error_ = "the format needs more than " + std::to_string(std::min(kDebugInfoSlots, slots_.size() / 8)) +
               " argument slots";
      return false;
    }
    v = 0;
    for (int b = 7; b >= 0; --b) v = (v << 8) | slots_[next_ * 8 + static_cast<std::size_t>(b)];
    ++next_;
    return true;
  }

  bool ReadFailed(char conversion, std::uint64_t address) {
    error_ = std::string("cannot read the %") + conversion + " argument at " + Hex64(address);
    return false;
  }

  bool Convert(char conversion, Spec spec) {
    std::uint64_t v = 0;
    switch (conversion) {
      case 'd': {
        if (!NextSlot(v)) return false;
        std::int64_t s =
            spec.isLong ? static_cast<std::int64_t>(v) : static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
        std::uint64_t magnitude = s < 0 ? 0 - static_cast<std::uint64_t>(s) : static_cast<std::uint64_t>(s);
        out_ += FormatNumber(magnitude, s < 0, false, true, spec);
        return true;
      }
      case 'u':
      case 'x':
      case 'X': {
        if (!NextSlot(v)) return false;
        if (!spec.isLong) v = static_cast<std::uint32_t>(v);
        if (conversion == 'X') spec.zero = true;
        out_ += FormatNumber(v, false, conversion != 'u', false, spec);
        return true;
      }
      case 'p': {
        if (!NextSlot(v)) return false;
        spec.plus = spec.space = false;
        spec.zero = true;
        out_ += FormatNumber(v, false, true, false, spec);
        return true;
      }
      case 'c': {
        if (!NextSlot(v)) return false;
        std::string text;
        AppendUtf8(text, static_cast<std::uint32_t>(v & 0xFFFF));
        out_ += PadText(text, spec);
        return true;
      }
      case 'a':
      case 's':
      case 'S': {
        if (!NextSlot(v)) return false;
        std::string text;
        if (v == 0) {
          text = "<null string>";
        } else {
          std::vector<std::uint32_t> chars;
          std::size_t limit = spec.hasPrecision ? spec.precision : kMaxString;
          if (limit != 0 && !ReadString(reader_, v, conversion == 'a' ? 1 : 2, limit, chars)) {
            return ReadFailed(conversion, v);
          }
          for (std::uint32_t ch : chars) AppendUtf8(text, ch);
        }
        out_ += PadText(text, spec);
        return true;
      }
      case 'g': {
        if (!NextSlot(v)) return false;
        std::string text = "<null guid>";
        if (v != 0) {
          std::uint8_t bytes[16];
          if (!reader_(v, bytes, sizeof bytes)) return ReadFailed(conversion, v);
          text = GuidText(bytes);
        }
        out_ += PadText(text, spec);
        return true;
      }
      case 't': {
        if (!NextSlot(v)) return false;
        std::string text = "<null time>";
        if (v != 0) {
          std::uint8_t t[16];
          if (!reader_(v, t, sizeof t)) return ReadFailed(conversion, v);
          char buffer[48];
          std::snprintf(buffer, sizeof buffer, "%02u/%02u/%04u  %02u:%02u", t[2], t[3],
                        static_cast<unsigned>(t[0] | (t[1] << 8)), t[4], t[5]);
          text = buffer;
        }
        out_ += PadText(text, spec);
        return true;
      }
      case 'r': {
        if (!NextSlot(v)) return false;
        out_ += PadText(FirmwareStatusText(v), spec);
        return true;
      }
      default: {
        std::string text;
        AppendLatin1(text, std::string_view(&conversion, 1));
        out_ += PadText(text, spec);
        return true;
      }
    }
  }

  std::span<const std::uint8_t> slots_;
  const MemoryReader &reader_;
  std::size_t next_ = 0;
  std::string out_;
  std::string error_;
};

LogEntry Undecodable(std::string reason) {
  LogEntry entry;
  entry.kind = LogEntry::Kind::Undecodable;
  entry.text = std::move(reason);
  return entry;
}

// Length of the NUL-terminated string at data[from], or nullopt when the
// data ends first.
std::optional<std::size_t> TerminatedLength(std::span<const std::uint8_t> data, std::size_t from) {
  for (std::size_t i = from; i < data.size(); ++i) {
    if (data[i] == 0) return i - from;
  }
  return std::nullopt;
}

LogEntry DecodeDebugInfo(std::span<const std::uint8_t> data, const MemoryReader &reader) {
  if (data.size() < kDebugInfoFormatOffset + 1) {
    return Undecodable("debug record of " + std::to_string(data.size()) +
                       " bytes is too short for the level, the twelve argument slots and a format");
  }
  auto length = TerminatedLength(data, kDebugInfoFormatOffset);
  if (!length) return Undecodable("the format of the debug record has no terminating NUL");
  std::string_view format(reinterpret_cast<const char *>(data.data() + kDebugInfoFormatOffset), *length);
  RenderResult rendered = RenderDebugFormat(format, data.subspan(4, 8 * kDebugInfoSlots), reader);
  if (!rendered.ok) return Undecodable(rendered.error);
  LogEntry entry;
  entry.kind = LogEntry::Kind::Debug;
  entry.level = Get32(data, 0);
  entry.text = std::move(rendered.text);
  return entry;
}

LogEntry DecodeAssertData(std::span<const std::uint8_t> data) {
  if (data.size() < kAssertDataHeaderSize + 2) {
    return Undecodable("assertion record of " + std::to_string(data.size()) +
                       " bytes is too short for the 40-byte header and two strings");
  }
  auto fileLength = TerminatedLength(data, kAssertDataHeaderSize);
  if (!fileLength) return Undecodable("the file name of the assertion record has no terminating NUL");
  std::size_t descriptionAt = kAssertDataHeaderSize + *fileLength + 1;
  auto descriptionLength = TerminatedLength(data, descriptionAt);
  if (!descriptionLength) return Undecodable("the description of the assertion record has no terminating NUL");
  LogEntry entry;
  entry.kind = LogEntry::Kind::Assert;
  entry.line = Get32(data, kAssertLineNumberOffset);
  AppendLatin1(entry.file,
               std::string_view(reinterpret_cast<const char *>(data.data() + kAssertDataHeaderSize), *fileLength));
  AppendLatin1(entry.description,
               std::string_view(reinterpret_cast<const char *>(data.data() + descriptionAt), *descriptionLength));
  return entry;
}

bool IsDebugRecord(std::uint32_t type, const EFI_GUID &dataType) {
  return (type & kClassMask) == kDebugClass && GuidEqual(dataType, kStatusCodeDataTypeDebugGuid);
}

bool IsAssertRecord(std::uint32_t type, std::uint32_t value, const EFI_GUID &dataType) {
  return (type & kClassMask) == kErrorClass && (type & kSeverityMask) == kErrorUnrecovered &&
         (value & kOperationMask) == kIllegalSoftwareState && GuidEqual(dataType, kStatusCodeSpecificDataGuid);
}

}  // namespace

MemoryReader ProcessMemoryReader() {
  return [](std::uint64_t address, void *buffer, std::size_t size) -> bool {
    if (size == 0) return true;
    if (address == 0 || address + size < address) return false;
    struct iovec local = {buffer, size};
    struct iovec remote = {reinterpret_cast<void *>(static_cast<std::uintptr_t>(address)), size};
    ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    return n == static_cast<ssize_t>(size);
  };
}

RenderResult RenderDebugFormat(std::string_view format, std::span<const std::uint8_t> slots,
                               const MemoryReader &reader) {
  return Renderer(slots, reader).Run(format);
}

std::string FirmwareStatusText(std::uint64_t status) {
  if (const char *text = StatusTextOrNull(status)) return text;
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%016llX", static_cast<unsigned long long>(status));
  return buffer;
}

std::optional<LogEntry> DecodeStatusCode(std::uint32_t type, std::uint32_t value, const EFI_GUID &dataType,
                                         std::span<const std::uint8_t> data, const MemoryReader &reader) {
  if (IsDebugRecord(type, dataType)) return DecodeDebugInfo(data, reader);
  if (IsAssertRecord(type, value, dataType)) return DecodeAssertData(data);
  return std::nullopt;
}

std::optional<LogEntry> DecodeStatusCodeData(std::uint32_t type, std::uint32_t value,
                                             std::span<const std::uint8_t> statusCodeData, const MemoryReader &reader) {
  constexpr std::size_t kHeader = 20;
  if (statusCodeData.size() < kHeader) {
    if ((type & kClassMask) == kDebugClass) {
      return Undecodable("status code data of " + std::to_string(statusCodeData.size()) +
                         " bytes is shorter than its 20-byte header");
    }
    return std::nullopt;
  }
  std::size_t headerSize = static_cast<std::size_t>(statusCodeData[0] | (statusCodeData[1] << 8));
  std::size_t size = static_cast<std::size_t>(statusCodeData[2] | (statusCodeData[3] << 8));
  EFI_GUID dataType;
  std::memcpy(&dataType, statusCodeData.data() + 4, sizeof dataType);
  bool ours = IsDebugRecord(type, dataType) || IsAssertRecord(type, value, dataType);
  if (headerSize < kHeader || headerSize + size > statusCodeData.size()) {
    if (ours || (type & kClassMask) == kDebugClass) {
      return Undecodable("status code data header (HeaderSize " + std::to_string(headerSize) + ", Size " +
                         std::to_string(size) + ") does not fit its " + std::to_string(statusCodeData.size()) +
                         " bytes");
    }
    return std::nullopt;
  }
  return DecodeStatusCode(type, value, dataType, statusCodeData.subspan(headerSize, size), reader);
}

}  // namespace pelorin::host
