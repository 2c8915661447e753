#include "Host/Formats/JsonValues.h"

#include "Host/Base/Guid.h"

namespace pelorin::host {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void ThrowAt(const std::string &place, const std::string &problem) {
  throw DescriptionError(place.empty() ? problem : place + ": " + problem);
}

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

std::uint64_t NumberAt(const nlohmann::json &value, const std::string &place, std::uint64_t max) {
  std::uint64_t result = 0;
  if (value.is_number_unsigned()) {
    result = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    if (value.get<std::int64_t>() < 0) ThrowAt(place, "negative number");
    result = value.get<std::uint64_t>();
  } else if (value.is_string()) {
    const std::string &text = value.get_ref<const std::string &>();
    bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    std::string_view digits = hex ? std::string_view(text).substr(2) : std::string_view(text);
    if (digits.empty()) ThrowAt(place, "expected a number or a \"0x\" string, got \"" + text + "\"");
    for (char c : digits) {
      int d = hex ? HexDigit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
      if (d < 0) ThrowAt(place, "expected a number or a \"0x\" string, got \"" + text + "\"");
      std::uint64_t radix = hex ? 16 : 10;
      if (result > (UINT64_MAX - static_cast<std::uint64_t>(d)) / radix) ThrowAt(place, "number too large");
      result = result * radix + static_cast<std::uint64_t>(d);
    }
  } else {
    ThrowAt(place, "expected a number or a \"0x\" string");
  }
  if (result > max) ThrowAt(place, "value " + std::to_string(result) + " is larger than " + std::to_string(max));
  return result;
}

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
  int high = -1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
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
  if (path.is_relative()) path = baseDir / path;
  try {
    return ReadWholeBinaryFile(path);
  } catch (const FileError &e) {
    ThrowAt(place, "cannot read file " + path.string() + ": " + e.Reason());
  }
}

void CheckKeys(const nlohmann::json &object, const std::string &place,
               std::initializer_list<std::string_view> allowed) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool known = false;
    for (auto key : allowed) known = known || key == it.key();
    if (!known) ThrowAt(Member(place, it.key()), "unknown key");
  }
}

const nlohmann::json &ObjectAt(const nlohmann::json &value, const std::string &place) {
  if (!value.is_object()) ThrowAt(place, "expected an object");
  return value;
}

const nlohmann::json &ArrayAt(const nlohmann::json &value, const std::string &place) {
  if (!value.is_array()) ThrowAt(place, "expected an array");
  return value;
}

std::string JsonErrorPosition(const std::string &text, std::size_t byte) {
  // The parser's byte counts the bytes read, the offending one included.
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i + 1 < byte && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return std::to_string(line) + ":" + std::to_string(column);
}

nlohmann::json ParseJsonText(const std::string &text, const std::string &name) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error &e) {
    throw DescriptionError(name + ":" + JsonErrorPosition(text, e.byte) + ": not valid JSON");
  }
}

nlohmann::json ReadJsonFile(const std::filesystem::path &path, std::string_view what) {
  return ParseJsonText(ReadWholeFile(path, what), path.string());
}

std::vector<std::uint8_t> ReadBinaryFile(const std::filesystem::path &path, std::string_view what) {
  return ReadWholeBinaryFile(path, what);
}

void WriteBinaryFile(const std::filesystem::path &path, const std::vector<std::uint8_t> &bytes) {
  WriteWholeFile(path, bytes);
}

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
