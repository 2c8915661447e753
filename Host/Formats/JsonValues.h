// Reading values out of JSON descriptions (scenarios, volume and flash-map
// descriptions) with errors that name the place: numbers as JSON numbers
// or "0x" strings, GUIDs in registry form, hex byte strings.

#pragma once

#include <Uefi.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Host/Base/Files.h"

namespace pelorin::host {

// A description error (bad input); what() is "<place>: <problem>", the
// place a JSON pointer, e.g. "/regions/1/offset: expected a number such as
// 42 or \"0x2A\"".
class DescriptionError : public InputError {
 public:
  using InputError::InputError;
};

[[noreturn]] void ThrowAt(const std::string &place, const std::string &problem);

// JSON pointers: "place/key" / "place/index" ("" is the document).
std::string Member(const std::string &place, std::string_view key);
std::string Element(const std::string &place, std::size_t index);

// A non-negative integer: JSON number or a string "0x..." / decimal; at
// most `max`. A fraction is refused as not a whole number, a value past
// `max` (or past 64 bits) as out of range, naming the range.
std::string NumberRange(std::uint64_t max);  // "0 to 255 (0xFF)"
std::uint64_t NumberAt(const nlohmann::json &value, const std::string &place, std::uint64_t max = UINT64_MAX);
bool BoolAt(const nlohmann::json &value, const std::string &place);
std::string StringAt(const nlohmann::json &value, const std::string &place);
EFI_GUID GuidAt(const nlohmann::json &value, const std::string &place);
// Hex digits, pairs, optional spaces between bytes ("DE AD be ef").
std::vector<std::uint8_t> HexAt(const nlohmann::json &value, const std::string &place);
// Reads a file; a relative path is taken from `baseDir`.
std::vector<std::uint8_t> FileAt(const nlohmann::json &value, const std::string &place,
                                 const std::filesystem::path &baseDir);

// Throws for a key of `object` that is not in `allowed`.
void CheckKeys(const nlohmann::json &object, const std::string &place, std::initializer_list<std::string_view> allowed);
const nlohmann::json &ObjectAt(const nlohmann::json &value, const std::string &place);
const nlohmann::json &ArrayAt(const nlohmann::json &value, const std::string &place);

// Descriptions nest a few levels; text nested deeper than this is refused
// before it is parsed (copying or printing a deeper value would recurse
// that deep).
inline constexpr std::size_t kMaxJsonDepth = 64;

// Bad JSON text: Where() is "<name>:<line>:<column>".
class JsonTextError : public DescriptionError {
 public:
  JsonTextError(std::string where, const std::string &problem)
      : DescriptionError(where + ": " + problem), where_(std::move(where)), problem_(problem) {}
  const std::string &Where() const { return where_; }
  const std::string &Problem() const { return problem_; }

 private:
  std::string where_;
  std::string problem_;
};

// Parses JSON text; bad JSON ("<name>:<line>:<column>: not valid JSON"),
// or JSON nested deeper than kMaxJsonDepth, throws JsonTextError.
nlohmann::json ParseJsonText(const std::string &text, const std::string &name);
// The depth of a parsed value (a scalar is 0), counted without recursion
// and no further than `limit` + 1.
std::size_t JsonDepth(const nlohmann::json &value, std::size_t limit = kMaxJsonDepth);
// Throws FileError when the file cannot be read ("<path>: cannot read
// <what>: no such file"), JsonTextError when its text is not valid JSON.
nlohmann::json ReadJsonFile(const std::filesystem::path &path, std::string_view what = "the file");

// Throws FileError (bad input) when the file cannot be read.
std::vector<std::uint8_t> ReadBinaryFile(const std::filesystem::path &path, std::string_view what = "the file",
                                         std::uint64_t maxBytes = kMaxImageBytes);
void WriteBinaryFile(const std::filesystem::path &path, const std::vector<std::uint8_t> &bytes);

std::string ToHex(const std::uint8_t *bytes, std::size_t size);

}  // namespace pelorin::host
