// Variables in the Linux efivarfs file form: a file named
// "<Name>-<vendor GUID>" holding 4 bytes of attributes (little-endian)
// followed by the data.

#pragma once

#include <Uefi.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::host {

struct EfiVarFile {
  std::string name;              // empty when the file name did not carry one
  std::optional<EFI_GUID> guid;  // from the file name
  std::uint32_t attributes = 0;
  std::vector<std::uint8_t> data;
};

// Splits "Name-xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (the name may itself
// contain '-'); nullopt when the text does not end in "-<GUID>" after a
// non-empty name.
std::optional<std::pair<std::string, EFI_GUID>> SplitEfiVarFileName(std::string_view fileName);

// The contents; throws std::runtime_error when they are shorter than the
// 4 attribute bytes.
EfiVarFile ParseEfiVarBytes(std::span<const std::uint8_t> bytes);

// Reads a file; name and GUID come from its file name when it has the
// efivarfs form. Throws std::runtime_error naming the file.
EfiVarFile LoadEfiVarFile(const std::filesystem::path &path);

std::vector<std::uint8_t> EncodeEfiVar(std::uint32_t attributes, std::span<const std::uint8_t> data);

}  // namespace pelorin::host
