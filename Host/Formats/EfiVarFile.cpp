/*
 * Converts between efivarfs bytes and their attributes and data, and takes the variable's name and
 * GUID from the file name. LoadEfiVarFile joins the two halves: it parses the bytes first, then
 * adds the name if it splits.
 */
#include "Host/Formats/EfiVarFile.h"

#include <algorithm>
#include <stdexcept>

#include "Host/Formats/JsonValues.h"
#include "Host/Base/Guid.h"

namespace pelorin::host {

std::optional<std::pair<std::string, EFI_GUID>> SplitEfiVarFileName(std::string_view fileName) {
  constexpr std::size_t kGuidLength = 36;
  // The extra 2 stand for the dash and a name of at least one character, so the shortest text
  // accepted has 38 characters.
  if (fileName.size() < kGuidLength + 2 || fileName[fileName.size() - kGuidLength - 1] != '-') return std::nullopt;
  auto guid = ParseGuid(fileName.substr(fileName.size() - kGuidLength));
  if (!guid) return std::nullopt;
  return std::make_pair(std::string(fileName.substr(0, fileName.size() - kGuidLength - 1)), *guid);
}

EfiVarFile ParseEfiVarBytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) {
    throw InputError("efivarfs data of " + std::to_string(bytes.size()) +
                     " bytes is shorter than its 4 attribute bytes");
  }
  EfiVarFile file;
  file.attributes = static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
                    (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
  file.data.assign(bytes.begin() + 4, bytes.end());
  return file;
}

EfiVarFile LoadEfiVarFile(const std::filesystem::path &path) {
  std::vector<std::uint8_t> bytes = ReadBinaryFile(path, "the efivarfs file");
  EfiVarFile file;
  try {
    file = ParseEfiVarBytes(bytes);
  } catch (const InputError &e) {
    // The parser knows no path, so the error is thrown again with the path in front.
    throw InputError(path.string() + ": " + e.what());
  }
  if (auto split = SplitEfiVarFileName(path.filename().string())) {
    file.name = split->first;
    file.guid = split->second;
  }
  return file;
}

std::vector<std::uint8_t> EncodeEfiVar(std::uint32_t attributes, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out(4 + data.size());
  // Lowest byte first, the reverse of ParseEfiVarBytes: attributes 7 become 07 00 00 00.
  for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(attributes >> (8 * i));
  std::copy(data.begin(), data.end(), out.begin() + 4);
  return out;
}

}  // namespace pelorin::host
