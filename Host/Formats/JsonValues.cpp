#include "Host/Formats/JsonValues.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <map>
#include <optional>

#include "Host/Base/Guid.h"

namespace pelorin::host {

namespace {

// Returns -1 for any other character, which the callers test for before using the value.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Never returns. Callers depend on that: GuidAt, for one, dereferences its result right after the
// check. An empty place is the document root, so the message then stands alone.
void ThrowAt(const std::string &place, const std::string &problem) {
  throw DescriptionError(place.empty() ? problem : place + ": " + problem);
}

// Place "/files" with key "a/b" gives "/files/a~1b". Going through the key once keeps the "~" of
// an inserted escape from being escaped again.
std::string Member(const std::string &place, std::string_view key) {
  // RFC 6901: "~" and "/" in a key are written "~0" and "~1".
  std::string out = place + "/";
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string Element(const std::string &place, std::size_t index) {
  return place + "/" + std::to_string(index);
}

// Hex is added only where it differs from the decimal form: 9 gives "0 to 9", and 255 gives "0 to
// 255 (0xFF)".
std::string NumberRange(std::uint64_t max) {
  std::string range = "0 to " + std::to_string(max);
  if (max > 9) {
    char hex[24];
    std::snprintf(hex, sizeof hex, " (0x%llX)", static_cast<unsigned long long>(max));
    range += hex;
  }
  return range;
}

// Accepts whole numbers and decimal or 0x strings. Each branch only makes sure that the value fits
// 64 bits; the limit `max`, itself allowed, is tested once at the end.
std::uint64_t NumberAt(const nlohmann::json &value, const std::string &place, std::uint64_t max) {
  const std::string expected = "expected a number such as 42 or \"0x2A\"";
  const auto outOfRange = [&](const std::string &found) {
    ThrowAt(place, "out of range: " + found + " is not in " + NumberRange(max));
  };
  std::uint64_t result = 0;
  if (value.is_number_unsigned()) {
    result = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    // The sign must be tested before the conversion, which would turn -1 into a huge unsigned
    // value.
    if (value.get<std::int64_t>() < 0) outOfRange(value.dump());
    result = value.get<std::uint64_t>();
  } else if (value.is_number_float()) {
    // JSON has one kind of number: 1.5 is not a whole number, and a whole
    // number too large for 64 bits arrives here as well.
    const double number = value.get<double>();
    if (std::isfinite(number) && std::trunc(number) != number) {
      ThrowAt(place, "expected a whole number, found " + value.dump());
    }
    // Written as a negated range so that NaN fails too. The bound is 2^64, which a double holds
    // exactly; without it the cast would be undefined for larger values. A whole value such as 1e3
    // is accepted as 1000.
    if (!(number >= 0 && number < 18446744073709551616.0)) outOfRange(value.dump());
    result = static_cast<std::uint64_t>(number);
  } else if (value.is_string()) {
    const std::string &text = value.get_ref<const std::string &>();
    // A bare "0x" is not taken as hex and then fails on the "x" as a decimal digit. A leading zero
    // has no special meaning: "010" is ten.
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    std::string_view digits = hex ? std::string_view(text).substr(2) : std::string_view(text);
    const std::string notANumber = expected + ", found \"" + text + "\"";
    if (digits.empty()) ThrowAt(place, notANumber);
    bool tooLarge = false;
    for (char c : digits) {
      int d = hex ? HexDigit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
      if (d < 0) ThrowAt(place, notANumber);
      std::uint64_t radix = hex ? 16 : 10;
      // Tests whether the next step would pass 64 bits before doing it. For 18446744073709551616,
      // the digits before the last give 1844674407370955161, above (UINT64_MAX - 6) / 10 =
      // 1844674407370955160. The loop goes on so that a later bad digit is reported as not a
      // number, not as out of range.
      if (result > (UINT64_MAX - static_cast<std::uint64_t>(d)) / radix) tooLarge = true;
      result = result * radix + static_cast<std::uint64_t>(d);
    }
    if (tooLarge) outOfRange("\"" + text + "\"");
  } else {
    ThrowAt(place, expected + ", found " + std::string(value.type_name()));
  }
  // A string is quoted as the user wrote it, so hex input appears as hex in the message.
  if (result > max) outOfRange(value.is_string() ? "\"" + value.get<std::string>() + "\"" : std::to_string(result));
  return result;
}

// Nothing is converted: 0, 1 and "true" are rejected.
bool BoolAt(const nlohmann::json &value, const std::string &place) {
  if (!value.is_boolean()) ThrowAt(place, "expected true or false");
  return value.get<bool>();
}

std::string StringAt(const nlohmann::json &value, const std::string &place) {
  if (!value.is_string()) ThrowAt(place, "expected a string");
  return value.get<std::string>();
}

EFI_GUID GuidAt(const nlohmann::json &value, const std::string &place) {
  std::string text = StringAt(value, place);
  auto guid = ParseGuid(text);
  if (!guid) ThrowAt(place, "\"" + text + "\" is not a GUID in registry form");
  return *guid;
}

std::vector<std::uint8_t> HexAt(const nlohmann::json &value, const std::string &place) {
  std::string text = StringAt(value, place);
  std::vector<std::uint8_t> bytes;
  // Holds the first digit of an unfinished byte, or -1 between bytes. "0A 1b" gives 0x0A and 0x1B,
  // and an empty string gives no bytes.
  int high = -1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Spaces may separate bytes but not split one: in "0 A" the space is reported as a bad digit
    // at character 1.
    if (c == ' ' && high < 0) continue;
    int d = HexDigit(c);
    if (d < 0) ThrowAt(place, "bad hex digit '" + std::string(1, c) + "' at character " + std::to_string(i));
    if (high < 0) {
      high = d;
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  if (high >= 0) ThrowAt(place, "odd number of hex digits");
  return bytes;
}

std::vector<std::uint8_t> FileAt(const nlohmann::json &value, const std::string &place,
                                 const std::filesystem::path &baseDir) {
  std::filesystem::path path = StringAt(value, place);
  // Relative paths are resolved against baseDir, not the working directory of the process.
  if (path.is_relative()) path = baseDir / path;
  try {
    return ReadWholeBinaryFile(path);
  } catch (const FileError &e) {
    // A file error is turned into a description error, so the message also names the JSON value
    // that gave the path.
    ThrowAt(place, "cannot read file " + path.string() + ": " + e.Reason());
  }
}

// Expects a value already known to be an object, since key() is not available for arrays. The
// error's place includes the unknown key itself.
void CheckKeys(const nlohmann::json &object, const std::string &place,
               std::initializer_list<std::string_view> allowed) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool known = false;
    for (auto key : allowed) known = known || key == it.key();
    if (!known) ThrowAt(Member(place, it.key()), "unknown key");
  }
}

// Returns the same reference it was given, so the check can be used inline; it is valid only as
// long as the caller's value.
const nlohmann::json &ObjectAt(const nlohmann::json &value, const std::string &place) {
  if (!value.is_object()) ThrowAt(place, "expected an object");
  return value;
}

const nlohmann::json &ArrayAt(const nlohmann::json &value, const std::string &place) {
  if (!value.is_array()) ThrowAt(place, "expected an array");
  return value;
}

namespace {

// "<name>:<line>:<column>" of the byte at `offset` (0-based).
std::string TextPlace(const std::string &text, const std::string &name, std::size_t offset) {
  // Both count from 1, and columns count bytes, so a multi-byte UTF-8 character advances the
  // column by more than one.
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return name + ":" + std::to_string(line) + ":" + std::to_string(column);
}

// The offset of the bracket that opens level kMaxJsonDepth + 1, if any.
// Brackets inside strings do not count.
std::optional<std::size_t> TooDeepAt(const std::string &text) {
  // Looks only at brackets and strings and does not check that brackets match; other syntax errors
  // are left to the parser.
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so the quote in \" does not end the string.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // A stray closing bracket must not take the unsigned depth below 0, hence the test in the
      // next branch.
      if (++depth > kMaxJsonDepth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

// Reads text through the parser while keeping the offset of the last
// character the parser took: at a key, that is the key's closing quote.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char *;
  using reference = const char &;

  CountingIterator(const char *at, const char **last) : at_(at), last_(last) {}
  reference operator*() const { return *at_; }
  CountingIterator &operator++() {
    *last_ = at_++;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator &other) const { return at_ == other.at_; }
  bool operator!=(const CountingIterator &other) const { return at_ != other.at_; }

 private:
  const char *at_;
  const char **last_;
};

// Finds the first key given twice in one object: a SAX pass that keeps,
// per open object, where each key was given, and the JSON pointer of the
// value being read.
class DuplicateKeys : public nlohmann::json_sax<nlohmann::json> {
 public:
  DuplicateKeys(const std::string &text, const char **last) : text_(text), last_(last) {}

  struct Found {
    std::string pointer;
    std::string key;
    std::size_t first = 0, second = 0;  // offsets of the keys' opening quotes
  };
  const std::optional<Found> &Duplicate() const { return found_; }

  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t) override { return Value(); }
  bool number_unsigned(number_unsigned_t) override { return Value(); }
  bool number_float(number_float_t, const string_t &) override { return Value(); }
  bool string(string_t &) override { return Value(); }
  bool binary(binary_t &) override { return Value(); }
  bool start_object(std::size_t) override {
    open_.push_back({true, {}, 0, {}});
    return true;
  }
  bool key(string_t &key) override {
    Level &level = open_.back();
    const std::size_t at = OpeningQuote(static_cast<std::size_t>(*last_ - text_.data()));
    level.token = Escape(key);
    const auto [it, added] = level.keys.emplace(key, at);
    if (!added) {
      found_ = Found{Pointer(), key, it->second, at};
      return false;  // the first duplicate is enough
    }
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override {
    open_.push_back({false, {}, 0, {}});
    return true;
  }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) override { return false; }

 private:
  struct Level {
    bool object;
    std::string token;  // the current key (escaped for a pointer)
    std::size_t index;  // the current element of an array
    std::map<std::string, std::size_t> keys;
  };

  static std::string Escape(const std::string &key) { return Member("", key).substr(1); }
  std::string Pointer() const {
    std::string out;
    for (const Level &level : open_) out += "/" + (level.object ? level.token : std::to_string(level.index));
    return out;
  }
  // A value ends an element of the array it is in.
  bool Value() {
    if (!open_.empty() && !open_.back().object) ++open_.back().index;
    return true;
  }
  bool Close() {
    open_.pop_back();
    return Value();
  }
  // The quote that opens the key whose closing quote is at `closing`.
  std::size_t OpeningQuote(std::size_t closing) const {
    for (std::size_t i = closing; i-- > 0;) {
      if (text_[i] != '"') continue;
      std::size_t slashes = 0;
      while (i > slashes && text_[i - 1 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 0) return i;
    }
    return 0;
  }

  const std::string &text_;
  const char **last_;
  std::vector<Level> open_;
  std::optional<Found> found_;
};

// "line 3, column 5" of the byte at `offset`.
std::string LineColumn(const std::string &text, std::size_t offset) {
  const std::string place = TextPlace(text, "", offset);  // ":<line>:<column>"
  const std::size_t colon = place.rfind(':');
  return "line " + place.substr(1, colon - 1) + ", column " + place.substr(colon + 1);
}

}  // namespace

nlohmann::json ParseJsonText(const std::string &text, const std::string &name) {
  if (auto at = TooDeepAt(text)) {
    throw JsonTextError(TextPlace(text, name, *at),
                        "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels of arrays and objects");
  }
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error &e) {
    // e.byte counts the bytes read, the offending one included.
    throw JsonTextError(TextPlace(text, name, e.byte > 0 ? e.byte - 1 : 0), "not valid JSON");
  }
  // The parser keeps the last of a key given twice; a second pass refuses
  // it, naming both places.
  const char *last = text.data();
  DuplicateKeys keys(text, &last);
  nlohmann::json::sax_parse(CountingIterator(text.data(), &last), CountingIterator(text.data() + text.size(), &last),
                            &keys);
  if (const auto &found = keys.Duplicate()) {
    throw JsonTextError(TextPlace(text, name, found->second), found->pointer + ": the key \"" + found->key +
                                                                  "\" is given twice in one object (first at " +
                                                                  LineColumn(text, found->first) + ", again here at " +
                                                                  LineColumn(text, found->second) + "); give it once");
  }
  return value;
}

// Keeps its own stack instead of recursing, so deep values do not use up the call stack. A scalar
// has depth 0, [] has 1 and [[1]] has 2. It stops once the limit is passed, so a result of limit +
// 1 means "deeper than limit", not the exact depth.
std::size_t JsonDepth(const nlohmann::json &value, std::size_t limit) {
  std::size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json *, std::size_t>> pending = {{&value, 0}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    if (deepest > limit) break;
    for (const auto &child : *node) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

nlohmann::json ReadJsonFile(const std::filesystem::path &path, std::string_view what) {
  return ParseJsonText(ReadWholeFile(path, what, kMaxJsonBytes), path.string());
}

std::vector<std::uint8_t> ReadBinaryFile(const std::filesystem::path &path, std::string_view what,
                                         std::uint64_t maxBytes) {
  return ReadWholeBinaryFile(path, what, maxBytes);
}

void WriteBinaryFile(const std::filesystem::path &path, const std::vector<std::uint8_t> &bytes) {
  WriteWholeFile(path, bytes);
}

// Two lowercase digits per byte, high half first: 0x0A gives "0a". HexAt reads this form back.
std::string ToHex(const std::uint8_t *bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0xF]);
  }
  return out;
}

}  // namespace pelorin::host
