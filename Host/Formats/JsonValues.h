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

// A description error; what() is "<place>: <problem>", with the place as
// a JSON pointer, e.g. "/regions/1/offset: expected a number or a \"0x\"
// string".
class DescriptionError : public InputError {
 public:
  using InputError::InputError;
};

[[noreturn]] void ThrowAt(const std::string &place, const std::string &problem);

// JSON pointers: "place/key" / "place/index" ("" is the document).
std::string Member(const std::string &place, std::string_view key);
std::string Element(const std::string &place, std::size_t index);

// A non-negative integer: JSON number or a string "0x..." / decimal; at
// most `max`.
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

// Parses JSON text; a syntax error is "<name>:<line>:<column>: not valid
// JSON".
nlohmann::json ParseJsonText(const std::string &text, const std::string &name);
// Throws FileError when the file cannot be read ("<path>: cannot read
// <what>: no such file").
nlohmann::json ReadJsonFile(const std::filesystem::path &path, std::string_view what = "the file");
// "line:column" of a JSON parse error at `byte` (nlohmann's parse_error::byte).
std::string JsonErrorPosition(const std::string &text, std::size_t byte);

// Throws FileError (bad input) when the file cannot be read.
std::vector<std::uint8_t> ReadBinaryFile(const std::filesystem::path &path, std::string_view what = "the file");
void WriteBinaryFile(const std::filesystem::path &path, const std::vector<std::uint8_t> &bytes);

std::string ToHex(const std::uint8_t *bytes, std::size_t size);

}  // namespace pelorin::host
