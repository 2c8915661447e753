#include "Host/Base/Hex.h"
#include "Host/Formats/StatusCodeDecoder.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <Pi/PiStatusCode.h>

#include "Host/Base/Guid.h"
#include "Host/Formats/LeBytes.h"

namespace pelorin::host {

namespace {

constexpr std::int64_t kMaxField = 4096;  // padding cap
constexpr std::size_t kMaxString = 4096;  // characters read for %a %s %S

constexpr std::uint32_t kClassMask = EFI_STATUS_CODE_TYPE_MASK;
constexpr std::uint32_t kErrorClass = EFI_ERROR_CODE;
constexpr std::uint32_t kDebugClass = EFI_DEBUG_CODE;
constexpr std::uint32_t kSeverityMask = EFI_STATUS_CODE_SEVERITY_MASK;
constexpr std::uint32_t kErrorUnrecovered = EFI_ERROR_UNRECOVERED;
constexpr std::uint32_t kOperationMask = EFI_STATUS_CODE_OPERATION_MASK;
constexpr std::uint32_t kIllegalSoftwareState = EFI_SW_EC_ILLEGAL_SOFTWARE_STATE;

// Writes at most three bytes, enough because callers pass 8-bit or 16-bit units. 0xE9 becomes C3
// A9. Surrogates are not paired: each half turns into U+FFFD.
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
  // Without the cast to unsigned char, bytes from 0x80 up would be sign-extended where char is
  // signed and give wrong code points.
  for (char c : bytes) AppendUtf8(out, static_cast<unsigned char>(c));
}

// `bytes` must hold 16 readable bytes. Copying them out avoids any alignment demand on the source.
std::string GuidText(const std::uint8_t *bytes) {
  EFI_GUID guid;
  std::memcpy(&guid, bytes, sizeof guid);
  return GuidToString(guid);
}

// One conversion's flags, width and precision, as the firmware print
// library keeps them: whole 64-bit values.
struct Spec {
  bool left = false;
  bool zero = false;
  bool plus = false;
  bool space = false;
  bool isLong = false;
  // Set once a width has been given; `width` has no effect without it.
  bool padToWidth = false;
  bool hasPrecision = false;
  std::uint64_t width = 0;
  std::uint64_t precision = 1;  // '.' alone keeps it
};

// Appends `to - from` fill characters as firmware does (a difference of
// 2^63 or more is negative there: nothing), at most kMaxField of them.
void Fill(std::string &out, std::uint64_t to, std::uint64_t from, char c) {
  // The unsigned difference wraps and is read as signed: width 5 against precision 8 gives -3, so
  // nothing is appended. The cap keeps a huge width in a format from filling memory.
  const auto n = static_cast<std::int64_t>(to - from);
  if (n > 0) out.append(static_cast<std::size_t>(std::min<std::int64_t>(n, kMaxField)), c);
}

// Appends a number: the sign or blank prefix, zeros up to the precision
// (which '0' with a width and no precision raises to the width), spaces up
// to the width on the side '-' says.
void AppendNumber(std::string &out, std::uint64_t magnitude, bool hex, char prefix, Spec spec) {
  char digits[32];
  std::snprintf(digits, sizeof digits, hex ? "%llX" : "%llu", static_cast<unsigned long long>(magnitude));
  // Zero with precision 0 prints no digits at all; the default precision of 1 is what makes a
  // plain 0 appear.
  std::size_t digitCount = (magnitude == 0 && spec.precision == 0) ? 0 : std::strlen(digits);
  std::uint64_t count = digitCount;
  std::uint64_t precision = spec.precision;
  // The prefix counts as a character on both sides, so an explicit precision still means digits:
  // "%.5d" of -42 compares 6 with 3 and gives "-00042".
  if (prefix != '\0') {
    ++count;
    ++precision;
  }
  // The width replaces the precision outright, prefix included: "%05d" of -42 gives precision 5
  // against count 3, so two zeros follow the sign, "-0042". Plain "%5d" pads with two spaces
  // before the sign.
  if (spec.zero && !spec.left && spec.padToWidth && !spec.hasPrecision) precision = spec.width;
  precision = std::max(precision, count);
  if (spec.padToWidth && !spec.left) Fill(out, spec.width, precision, ' ');
  if (prefix != '\0') out.push_back(prefix);
  Fill(out, precision, count, '0');
  out.append(digits, digitCount);
  if (spec.padToWidth && spec.left) Fill(out, spec.width, precision, ' ');
}

// Appends text (code points): at most `precision` characters when one is
// given, spaces up to the precision in front of them, then spaces up to the
// width on the side '-' says.
void AppendText(std::string &out, const std::vector<std::uint32_t> &chars, const Spec &spec) {
  std::uint64_t count = chars.size();
  if (spec.hasPrecision) count = std::min<std::uint64_t>(count, spec.precision);
  // Text shorter than its precision is padded in front, even with '-'. "%10.4a" of "abcdef" gives
  // six spaces and "abcd"; "%.4a" of "ab" gives two spaces and "ab".
  std::uint64_t precision = std::max(spec.precision, count);
  if (spec.padToWidth && !spec.left) Fill(out, spec.width, precision, ' ');
  Fill(out, precision, count, ' ');
  for (std::size_t i = 0; i < count; ++i) AppendUtf8(out, chars[i]);
  if (spec.padToWidth && spec.left) Fill(out, spec.width, precision, ' ');
}

std::vector<std::uint32_t> Latin1Chars(std::string_view text) {
  std::vector<std::uint32_t> chars;
  for (char c : text) chars.push_back(static_cast<unsigned char>(c));
  return chars;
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
    // Capping at the characters still wanted means a "%.4a" argument is not read past its fourth
    // byte, so it needs no terminator.
    std::size_t want = std::min<std::size_t>({sizeof chunk, toPageEnd, (limit - out.size()) * unit});
    want -= want % unit;
    // `want` is zero when a two-byte character straddles the page end: at 0x1FFF one byte is left,
    // rounded down to none. Reading one whole unit across the boundary keeps the loop moving.
    if (want == 0 || single) want = unit;
    if (!reader(address, chunk, want)) {
      // Even a single character is unreadable, so the whole string fails; what `out` holds by then
      // is of no use to the caller.
      if (want == unit) return false;
      // Stays set for the rest of the string, so each later read asks for one character.
      single = true;
      continue;
    }
    for (std::size_t i = 0; i + unit <= want; i += unit) {
      std::uint32_t c = unit == 1 ? chunk[i] : static_cast<std::uint32_t>(chunk[i] | (chunk[i + 1] << 8));
      if (c == 0) return true;
      out.push_back(c);
      // Reaching the limit is a success, with the text simply cut there.
      if (out.size() == limit) return true;
    }
    address += want;
  }
  return true;
}

const char *StatusTextOrNull(std::uint64_t status) {
  static constexpr const char *kWarnings[] = {
      "Success",
      "Warning Unknown Glyph",
      "Warning Delete Failure",
      "Warning Write Failure",
      "Warning Buffer Too Small",
      "Warning Stale Data",
  };
  static constexpr const char *kErrors[] = {
      "Load Error",           "Invalid Parameter",  "Unsupported",
      "Bad Buffer Size",      "Buffer Too Small",   "Not Ready",
      "Device Error",         "Write Protected",    "Out of Resources",
      "Volume Corrupt",       "Volume Full",        "No Media",
      "Media changed",        "Not Found",          "Access Denied",
      "No Response",          "No mapping",         "Time out",
      "Not started",          "Already started",    "Aborted",
      "ICMP Error",           "TFTP Error",         "Protocol Error",
      "Incompatible Version", "Security Violation", "CRC Error",
      "End of Media",         "Reserved (29)",      "Reserved (30)",
      "End of File",          "Invalid Language",   "Compromised Data",
  };
  constexpr std::uint64_t kErrorBit = 0x8000000000000000ULL;
  // Error codes count from 1 and warnings from 0, so the order of both tables is significant.
  // 0x800000000000000E has code 14 and picks kErrors[13], "Not Found". Codes beyond the tables
  // give null.
  if ((status & kErrorBit) != 0) {
    std::uint64_t code = status & ~kErrorBit;
    return code >= 1 && code <= std::size(kErrors) ? kErrors[code - 1] : nullptr;
  }
  return status < std::size(kWarnings) ? kWarnings[status] : nullptr;
}

// Renders one format string. The cursors, output and error are members that are not reset, so an
// object serves a single Run(). It holds views of the slots and format and a reference to the
// reader, which must outlive it.
class Renderer {
 public:
  Renderer(std::span<const std::uint8_t> slots, const MemoryReader &reader, LineEnds lineEnds)
      : slots_(slots), reader_(reader), lineEnds_(lineEnds) {}

  RenderResult Run(std::string_view format) {
    // Cuts the format at its first NUL; find() returns npos when there is none, and min() then
    // takes the full size. No NUL remains, so '\0' can later stand for "no conversion found".
    format_ = format.substr(0, std::min(format.find('\0'), format.size()));
    while (at_ < format_.size()) {
      char c = format_[at_++];
      if (c != '%') {
        if (!AppendLineEnd(c)) AppendUtf8(out_, static_cast<unsigned char>(c));
        continue;
      }
      Spec spec;
      char conversion = '\0';
      while (at_ < format_.size()) {
        char f = format_[at_];
        if (f == '.') {
          spec.hasPrecision = true;
        } else if (f == '-') {
          spec.left = true;
        } else if (f == '+') {
          spec.plus = true;
        } else if (f == ' ') {
          spec.space = true;
        } else if (f == 'l' || f == 'L') {
          spec.isLong = true;
        } else if (f == '*') {
          std::uint64_t v;
          // The slot is taken as soon as '*' is met, so the width or precision comes before the
          // value: "%*d" uses one slot for the width and the next for the number.
          if (!NextSlot(v)) return Fail();
          SetField(spec, v);
        } else if (f >= '0' && f <= '9') {
          // Only the first digit of a run is tested here, so "%08x" sets the flag while "%10d" and
          // "%.08x" do not.
          if (f == '0' && !spec.hasPrecision) spec.zero = true;
          std::uint64_t n = 0;  // wraps at 64 bits, as in firmware
          while (at_ < format_.size() && format_[at_] >= '0' && format_[at_] <= '9') {
            n = n * 10 + static_cast<std::uint64_t>(format_[at_] - '0');
            ++at_;
          }
          SetField(spec, n);
          // The digit loop already stands on the next character; falling through to the increment
          // would skip it.
          continue;
        } else {
          conversion = f;
          ++at_;
          break;
        }
        ++at_;
      }
      if (conversion == '\0') {
        // The format ends inside the conversion: only the width is printed.
        spec.precision = 0;
        AppendText(out_, {}, spec);
        break;
      }
      // A failed conversion abandons the whole message: Fail() returns only the error, not the
      // text rendered so far.
      if (!Convert(conversion, spec)) return Fail();
    }
    RenderResult result;
    result.ok = true;
    result.text = std::move(out_);
    return result;
  }

 private:
  // The same number means width before '.' and precision after it: "%8.3d" stores 8, then 3. '*'
  // values go through here as well.
  static void SetField(Spec &spec, std::uint64_t n) {
    if (spec.hasPrecision) {
      spec.precision = n;
    } else {
      spec.padToWidth = true;
      spec.width = n;
    }
  }

  // The serial handler's line ends: "\n" and "\n\r" become "\r\n", "\r\n"
  // stays. Returns the text for a line-end character of the format, or
  // nullopt when `c` is none or line ends stay as written.
  std::optional<std::string_view> LineEnd(char c) {
    if (lineEnds_ != LineEnds::Serial || (c != '\n' && c != '\r')) return std::nullopt;
    char pair = c == '\n' ? '\r' : '\n';
    // `at_` is already past `c`, so this looks at the following character and consumes it when it
    // completes the pair; otherwise one line break would come out as two.
    if (at_ < format_.size() && format_[at_] == pair) {
      ++at_;
      return "\r\n";
    }
    return c == '\n' ? "\r\n" : "\r";
  }

  bool AppendLineEnd(char c) {
    auto text = LineEnd(c);
    if (!text) return false;
    out_ += *text;
    return true;
  }

  RenderResult Fail() {
    RenderResult result;
    result.error = error_;
    return result;
  }

  bool NextSlot(std::uint64_t &v) {
    // Two bounds apply: the record's slot count and the bytes really supplied. A trailing piece of
    // less than eight bytes is not a slot.
    if (next_ >= kDebugInfoSlots || (next_ + 1) * 8 > slots_.size()) {
      error_ = "the format needs more than " + std::to_string(std::min(kDebugInfoSlots, slots_.size() / 8)) +
               " argument slots";
      return false;
    }
    v = 0;
    // Assembled byte by byte because the slots need not be aligned; in a debug record they start
    // at offset 4.
    for (int b = 7; b >= 0; --b) v = (v << 8) | slots_[next_ * 8 + static_cast<std::size_t>(b)];
    ++next_;
    return true;
  }

  // Returns false so that Convert() can record the error and fail in one statement.
  bool ReadFailed(char conversion, std::uint64_t address) {
    error_ = std::string("cannot read the %") + conversion + " argument at " + Hex(address);
    return false;
  }

  // Takes the spec by value because the cases adjust it. False means error_ is set and rendering
  // must stop.
  bool Convert(char conversion, Spec spec) {
    std::uint64_t v = 0;
    switch (conversion) {
      case 'p':
        spec.space = spec.plus = false;
        spec.isLong = true;
        [[fallthrough]];
      case 'X':
        // 'X' implies zero padding, 'x' does not: "%8X" of 0x1F gives "0000001F", "%8x" gives six
        // spaces and "1F". Both print capital digits.
        spec.zero = true;
        [[fallthrough]];
      case 'x':
      case 'u':
      case 'd': {
        if (!NextSlot(v)) return false;
        const bool hex = conversion != 'u' && conversion != 'd';
        const bool isUnsigned = conversion == 'u';
        if (isUnsigned) spec.plus = false;
        // Without 'l' only the low 32 bits count, sign-extended. A slot of 0xFFFFFFFF prints as -1
        // with "%d" and as 4294967295 with "%ld".
        std::int64_t value =
            spec.isLong ? static_cast<std::int64_t>(v) : static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
        char prefix = spec.plus ? '+' : spec.space ? ' ' : '\0';
        std::uint64_t magnitude = static_cast<std::uint64_t>(value);
        if (!hex && !isUnsigned && value < 0) {
          prefix = '-';
          // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose
          // magnitude 2^63 has no signed form.
          magnitude = 0 - magnitude;
        } else if (!spec.isLong && value < 0) {
          // Undoes the sign extension for hex and unsigned output; otherwise "%x" of 0xFFFFFFFF
          // would show sixteen digits.
          magnitude = static_cast<std::uint32_t>(value);
        }
        AppendNumber(out_, magnitude, hex, prefix, spec);
        return true;
      }
      case 'c': {
        if (!NextSlot(v)) return false;
        std::vector<std::uint32_t> chars;
        // Only the low 16 bits are the character. NUL adds none, and AppendText then fills the
        // default precision of 1 with a space.
        if ((v & 0xFFFF) != 0) chars.push_back(static_cast<std::uint32_t>(v & 0xFFFF));
        AppendText(out_, chars, spec);
        return true;
      }
      case 'a':
      case 's':
      case 'S': {
        if (!NextSlot(v)) return false;
        // Clears the default of 1, which would otherwise make an empty string print as one space.
        if (!spec.hasPrecision) spec.precision = 0;
        std::vector<std::uint32_t> chars;
        if (v == 0) {
          chars = Latin1Chars("<null string>");
        } else {
          std::size_t limit = spec.hasPrecision
                                  ? static_cast<std::size_t>(std::min<std::uint64_t>(spec.precision, kMaxString))
                                  : kMaxString;
          // '%a' reads one-byte characters, '%s' and '%S' two-byte ones. A precision of 0 skips
          // the read, so the pointer need not be readable.
          if (limit != 0 && !ReadString(reader_, v, conversion == 'a' ? 1 : 2, limit, chars)) {
            return ReadFailed(conversion, v);
          }
        }
        AppendText(out_, chars, spec);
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
        AppendText(out_, Latin1Chars(text), spec);
        return true;
      }
      case 't': {
        if (!NextSlot(v)) return false;
        std::string text = "<null time>";
        if (v != 0) {
          std::uint8_t t[16];
          if (!reader_(v, t, sizeof t)) return ReadFailed(conversion, v);
          char buffer[48];
          // The bytes are year (low byte first), month, day, hour and minute: E8 07 03 09 0E 05
          // gives "03/09/2024  14:05". The rest of the 16 bytes is read but not printed.
          std::snprintf(buffer, sizeof buffer, "%02u/%02u/%04u  %02u:%02u", t[2], t[3],
                        static_cast<unsigned>(t[0] | (t[1] << 8)), t[4], t[5]);
          text = buffer;
        }
        AppendText(out_, Latin1Chars(text), spec);
        return true;
      }
      case 'r': {
        if (!NextSlot(v)) return false;
        AppendText(out_, Latin1Chars(FirmwareStatusText(v)), spec);
        return true;
      }
      default: {
        // An unknown conversion prints its own character with the usual padding and takes no slot,
        // which is also how "%%" yields "%". A line end after '%' is still converted.
        auto lineEnd = LineEnd(conversion);
        AppendText(out_,
                   lineEnd ? Latin1Chars(*lineEnd) : std::vector<std::uint32_t>{static_cast<unsigned char>(conversion)},
                   spec);
        return true;
      }
    }
  }

  std::span<const std::uint8_t> slots_;
  const MemoryReader &reader_;
  LineEnds lineEnds_;
  std::string_view format_;
  std::size_t at_ = 0;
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
  // A start at or past the end of the data finds nothing and gives nullopt, so callers need not
  // check `from` first.
  for (std::size_t i = from; i < data.size(); ++i) {
    if (data[i] == 0) return i - from;
  }
  return std::nullopt;
}

LogEntry DecodeDebugInfo(std::span<const std::uint8_t> data, const MemoryReader &reader) {
  // The extra byte leaves room for at least the terminating NUL of an empty format.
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
  // The two extra bytes are the terminators of two empty strings.
  if (data.size() < kAssertDataHeaderSize + 2) {
    return Undecodable("assertion record of " + std::to_string(data.size()) +
                       " bytes is too short for the 40-byte header and two strings");
  }
  auto fileLength = TerminatedLength(data, kAssertDataHeaderSize);
  if (!fileLength) return Undecodable("the file name of the assertion record has no terminating NUL");
  // The description starts right after the file name's NUL: a three-character name behind the
  // 40-byte header puts it at 44.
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
  // The class bits alone are not enough: debug codes may carry other data, so the GUID must match
  // too.
  return (type & kClassMask) == kDebugClass && GuidEqual(dataType, kStatusCodeDataTypeDebugGuid);
}

bool IsAssertRecord(std::uint32_t type, std::uint32_t value, const EFI_GUID &dataType) {
  return (type & kClassMask) == kErrorClass && (type & kSeverityMask) == kErrorUnrecovered &&
         (value & kOperationMask) == kIllegalSoftwareState && GuidEqual(dataType, kStatusCodeSpecificDataGuid);
}

}  // namespace

MemoryReader ProcessMemoryReader() {
  return [](std::uint64_t address, void *buffer, std::size_t size) -> bool {
    // An empty read succeeds for whatever address; null and ranges that wrap past the top of the
    // address space are refused before the system call.
    if (size == 0) return true;
    if (address == 0 || address + size < address) return false;
    struct iovec local = {buffer, size};
    struct iovec remote = {reinterpret_cast<void *>(static_cast<std::uintptr_t>(address)), size};
    // Reading the process's own memory through the kernel turns a bad pointer into a failed call
    // instead of a fault. A partial read counts as a failure.
    ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    return n == static_cast<ssize_t>(size);
  };
}

RenderResult RenderDebugFormat(std::string_view format, std::span<const std::uint8_t> slots, const MemoryReader &reader,
                               LineEnds lineEnds) {
  return Renderer(slots, reader, lineEnds).Run(format);
}

std::string FirmwareStatusText(std::uint64_t status) {
  if (const char *text = StatusTextOrNull(status)) return text;
  // Firmware prints "%08X" of the status, which takes its low 32 bits.
  char buffer[16];
  // The error bit is lost in this form: 0x8000000000000063, which has no text, prints as
  // "00000063".
  std::snprintf(buffer, sizeof buffer, "%08X", static_cast<unsigned>(status & 0xFFFFFFFFu));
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
  // HeaderSize and Size of two bytes each, then the 16-byte type GUID.
  constexpr std::size_t kHeader = 20;
  if (statusCodeData.size() < kHeader) {
    // The data is too short to hold the GUID, so the class alone decides: debug codes are
    // reported, everything else is passed over.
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
  // Both fields are 16-bit values, so their sum cannot overflow. This check is what keeps the
  // subspan below within bounds.
  if (headerSize < kHeader || headerSize + size > statusCodeData.size()) {
    // A damaged debug-class record is reported whatever its GUID says, an error-class one only
    // when it matches an assertion.
    if (ours || (type & kClassMask) == kDebugClass) {
      return Undecodable("status code data header (HeaderSize " + std::to_string(headerSize) + ", Size " +
                         std::to_string(size) + ") does not fit its " + std::to_string(statusCodeData.size()) +
                         " bytes");
    }
    return std::nullopt;
  }
  // The payload starts at HeaderSize, which may exceed 20, and ends after Size bytes; anything
  // behind it is ignored.
  return DecodeStatusCode(type, value, dataType, statusCodeData.subspan(headerSize, size), reader);
}

}  // namespace pelorin::host
