/*
 * Checks the project's own rendering of debug records against EDK II's print library, which is
 * loaded at run time from a shared library named by an environment variable. A comparison first
 * decodes the record and scans its format the way EDK II would, and gives up with a reason where
 * EDK II would read memory the record does not vouch for. Only then are both renderers run and
 * their texts compared character by character. The order matters because the EDK II side gets raw
 * pointers and no reader that could refuse a bad address.
 */
#include "Tests/Edk2Oracle/Edk2PrintOracle.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace pelorin::test {

namespace {

constexpr std::size_t kFieldCap = 4096;     // the decoder's padding cap
constexpr std::size_t kBufferSize = 65536;  // well past any capped rendering

// What EDK II's print library sees in a format: whether a ',' flag is
// given, the largest width or precision (from the digits or a '*' slot),
// and the string conversions with a precision: it reads the character
// after the last one it prints (the first one for a precision of 0).
struct FormatScan {
  bool comma = false;
  std::uint64_t largestField = 0;
  struct LimitedString {
    std::uint64_t pointer;
    std::size_t unit;  // character size
    std::uint64_t precision;
  };
  std::vector<LimitedString> limitedStrings;
};

// Walks the format in step with the 8-byte argument slots: each '*' and each known conversion
// takes one, in order of appearance. A slot missed or taken twice would shift all later string
// pointers.
FormatScan ScanAsEdk2(std::string_view format, std::span<const std::uint8_t> slots) {
  FormatScan scan;
  std::size_t slot = 0;
  auto take = [&]() -> std::uint64_t {
    std::uint64_t v = 0;
    // Past the end of the slots the value is 0, but the position still advances.
    if ((slot + 1) * 8 <= slots.size()) std::memcpy(&v, slots.data() + slot * 8, 8);
    ++slot;
    return v;
  };
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    bool inPrecision = false;
    // Used when a '.' has no digits or '*' after it: "%.s" is recorded with a precision of 1.
    std::uint64_t precision = 1;
    for (++i; i < format.size(); ++i) {
      char f = format[i];
      std::uint64_t field = 0;
      if (f == ',') {
        scan.comma = true;
        // No slot is taken for the flag, so later slots may not match EDK II's. That does no harm,
        // as CompareWithEdk2 stops on this flag before using the rest of the scan.
        continue;
      } else if (f == '.') {
        inPrecision = true;
        continue;
      } else if (f == '*') {
        field = take();
      } else if (f >= '0' && f <= '9') {
        // A leading 0 flag is read as a digit too, which leaves the number unchanged. For
        // "%-012.5a" the first run gives 12, a width, and the second 5, which becomes the
        // precision because '.' came before it.
        for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
          field = field * 10 + static_cast<std::uint64_t>(format[i] - '0');
        }
        // Steps back to the last digit, since the enclosing loop moves on by one itself.
        --i;
      } else if (std::strchr("-+ lL", f) != nullptr) {
        continue;
      } else {
        // "%%" and unknown letters end the conversion without taking a slot.
        if (std::strchr("pXxdusSagtcr", f) != nullptr) {
          std::uint64_t v = take();
          // A null pointer has no characters to check, and a string without a precision is not
          // limited. %a strings have 1-byte characters, %s and %S 2-byte ones.
          if (std::strchr("sSa", f) != nullptr && inPrecision && v != 0) {
            scan.limitedStrings.push_back({v, f == 'a' ? 1u : 2u, precision});
          }
        }
        break;
      }
      scan.largestField = std::max(scan.largestField, field);
      if (inPrecision) precision = field;
    }
  }
  return scan;
}

// UTF-8 text -> code points (the decoder writes valid UTF-8).
std::vector<std::uint32_t> CodePoints(std::string_view text) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length and its low bits start the code point; each
    // following byte adds six bits. E2 82 AC becomes 2, then 0x82, then 0x20AC. A sequence cut off
    // by the end of the text is not read past it.
    std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

std::string Latin1ToUtf8(std::string_view bytes) {
  std::string out;
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // Bytes from 0x80 up become two: E9 turns into C3 A9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string Shown(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      // Line ends and other control characters are spelled out, so that a difference in them is
      // visible in a failure message.
      out += "\\r";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
      out += hex;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

const Edk2PrintOracle *Edk2PrintOracle::Get() {
  // Loaded once, on the first call. An unset or empty variable means there is no oracle and gives
  // null, but a path that cannot be used aborts, so a wrong setting cannot pass for a missing one.
  static const Edk2PrintOracle *oracle = []() -> const Edk2PrintOracle * {
    const char *path = std::getenv("PELORIN_EDK2_PRINT_ORACLE");
    if (path == nullptr || *path == '\0') return nullptr;
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    void *symbol = handle != nullptr ? dlsym(handle, "PelorinEdk2RenderDebugInfo") : nullptr;
    if (symbol == nullptr) {
      std::fprintf(stderr, "PELORIN_EDK2_PRINT_ORACLE=%s: %s\n", path,
                   handle == nullptr ? dlerror() : "no PelorinEdk2RenderDebugInfo in it");
      std::abort();
    }
    // The library handle is never closed, because the stored function pointer leads into it.
    return new Edk2PrintOracle(reinterpret_cast<RenderFn>(symbol));
  }();
  return oracle;
}

Edk2PrintOracle::Rendering Edk2PrintOracle::Render(std::span<const std::uint8_t> debugInfo) const {
  // The handler's record: EFI_DEBUG_INFO right after a 20-byte header in
  // pool, so its slots sit on 8 bytes.
  std::vector<std::uint64_t> storage((debugInfo.size() + 4 + 7) / 8 + 1, 0);
  auto *record = reinterpret_cast<std::uint8_t *>(storage.data()) + 4;
  std::memcpy(record, debugInfo.data(), debugInfo.size());
  std::vector<char> buffer(kBufferSize + 1, '\0');
  Rendering out;
  std::uint32_t asserts = 0;
  const char *first = nullptr;
  std::uint64_t count = render_(record, buffer.data(), kBufferSize, &asserts, &first);
  // The count is clamped to the buffer, so a larger returned count cannot make the copy run past
  // it.
  out.bytes.assign(buffer.data(), std::min<std::uint64_t>(count, kBufferSize));
  out.asserts = asserts;
  if (first != nullptr) out.firstAssert = first;
  return out;
}

Edk2Comparison CompareWithEdk2(const Edk2PrintOracle &oracle, std::span<const std::uint8_t> debugInfo,
                               const host::MemoryReader &reader) {
  Edk2Comparison result;
  // This is the gate for all that follows: the fixed offsets below are used only once the decoder
  // has accepted the record as a debug message.
  auto entry =
      host::DecodeStatusCode(EFI_DEBUG_CODE, 0x03050000, host::kStatusCodeDataTypeDebugGuid, debugInfo, reader);
  if (!entry || entry->kind != host::LogEntry::Kind::Debug) {
    const std::string why = entry ? entry->text : "not a debug record";
    // The wording is chosen by searching the decoder's message for "more than", so a change to
    // that message changes the reason given here.
    result.reason =
        (why.find("more than") != std::string::npos ? "EDK II would take the format's own bytes as arguments: "
                                                    : "EDK II would read outside the record: ") +
        why;
    return result;
  }
  // The format follows the 4-byte error level and twelve 8-byte slots: 4 + 96 = 100.
  const std::size_t formatLength = std::strlen(reinterpret_cast<const char *>(debugInfo.data()) + 100);
  std::string_view format(reinterpret_cast<const char *>(debugInfo.data()) + 100, formatLength);
  auto slots = debugInfo.subspan(4, 96);
  const FormatScan scan = ScanAsEdk2(format, slots);
  if (scan.comma) {
    result.reason = "a ',' flag: EDK II's print library reads a slot for it that no debug library packs";
    return result;
  }
  for (const auto &string : scan.limitedStrings) {
    // Up to the character after the precision, or the NUL before it.
    for (std::uint64_t i = 0; i <= std::min<std::uint64_t>(string.precision, kFieldCap); ++i) {
      // Both bytes start at zero, so for 1-byte characters the second stays zero and the same NUL
      // test serves both sizes. With precision 3 and 2-byte characters the offsets read are 0, 2,
      // 4 and 6, unless a NUL comes first.
      std::uint8_t c[2] = {0, 0};
      if (!reader(string.pointer + i * string.unit, c, string.unit)) {
        result.reason =
            "EDK II would read outside the record: it reads the character after the precision of a string "
            "(the first one for precision 0), which is not readable here";
        return result;
      }
      if (c[0] == 0 && c[1] == 0) break;
    }
  }
  host::RenderResult ours = host::RenderDebugFormat(format, slots, reader, host::LineEnds::Serial);
  if (!ours.ok) {
    result.reason = "EDK II would read outside the record: " + ours.error;
    return result;
  }
  Edk2PrintOracle::Rendering theirs = oracle.Render(debugInfo);
  result.ours = ours.text;
  result.edk2 = Latin1ToUtf8(theirs.bytes);
  // An assert counts as a difference even if the texts are equal.
  if (theirs.asserts != 0) {
    result.verdict = Edk2Comparison::Verdict::Differ;
    result.reason = "EDK II's print library asserted: " + theirs.firstAssert;
    return result;
  }
  std::vector<std::uint32_t> mine = CodePoints(ours.text);
  std::string_view edk2 = theirs.bytes;
  std::size_t limit = SIZE_MAX;
  // Beyond the cap our padding is cut short and the lengths may rightly differ, so only the first
  // 4096 characters are compared.
  if (scan.largestField > kFieldCap) limit = kFieldCap;
  std::size_t n = std::min({mine.size(), edk2.size(), limit});
  for (std::size_t i = 0; i < n; ++i) {
    // EDK II's output has one byte per character, so only the low byte of ours is compared: U+20AC
    // matches AC. Our replacement character U+FFFD matches any byte.
    if (mine[i] != 0xFFFD && static_cast<unsigned char>(edk2[i]) != (mine[i] & 0xFF)) {
      result.verdict = Edk2Comparison::Verdict::Differ;
      result.reason = "the texts part at character " + std::to_string(i);
      return result;
    }
  }
  // Lengths count characters, not UTF-8 bytes, and are clamped first: with the limit set, 4096 and
  // 9000 count as equal.
  if (std::min(mine.size(), limit) != std::min(edk2.size(), limit)) {
    result.verdict = Edk2Comparison::Verdict::Differ;
    result.reason = "ours has " + std::to_string(mine.size()) + " characters, EDK II's " + std::to_string(edk2.size());
    return result;
  }
  result.verdict = Edk2Comparison::Verdict::Agree;
  if (limit != SIZE_MAX) result.reason = "compared up to the 4096-character cap of widths and precisions";
  return result;
}

std::string Describe(const Edk2Comparison &c) {
  switch (c.verdict) {
    case Edk2Comparison::Verdict::Agree:
      return "agrees with EDK II" + (c.reason.empty() ? "" : " (" + c.reason + ")");
    case Edk2Comparison::Verdict::NotCompared:
      return "not compared: " + c.reason;
    case Edk2Comparison::Verdict::Differ:
      break;
  }
  // Both texts go through Shown, so each stays on one line of the message.
  return "differs from EDK II (" + c.reason + ")\n  ours: \"" + Shown(c.ours) + "\"\n  EDK II: \"" + Shown(c.edk2) +
         "\"";
}

}  // namespace pelorin::test
