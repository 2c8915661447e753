// Writer of flash device maps: the 28-byte "ZFDM" header with its 8-bit
// checksum, entries at EntrySize stride with SHA-256 digests of their
// regions, and the flash contents the regions describe. Knobs make the
// malformed maps the library must refuse. A JSON description of the same
// (documented in Tools/pelorin-flashmap/README.md) serves the command-line
// tool and the scenarios' "flashMap".

#pragma once

#include <Uefi.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelorin::host {

inline constexpr std::size_t kFlashMapHeaderSize = 28;
inline constexpr std::size_t kFlashMapEntryDefinedSize = 84;
inline constexpr std::size_t kFlashMapChecksumOffset = 17;       // the byte this writer adjusts
inline constexpr std::uint32_t kFlashMapSignature = 0x4D44465A;  // "ZFDM"

struct FlashRegionSpec {
  EFI_GUID type{};
  std::uint16_t boardId = 0;
  std::uint16_t id = 0;
  std::uint16_t idFlags = 0;
  std::uint64_t offset = 0;  // from FlashBase
  std::uint64_t size = 0;
  std::uint32_t attributes = 0;
  std::vector<std::uint8_t> contents;  // the region's first bytes
  std::uint8_t fill = 0xFF;            // the rest of the region
  bool place = true;                   // written into the flash contents
  // nullopt: the SHA-256 of the region's bytes (as they lie in flash after
  // every region was placed; the described bytes for a region not placed).
  std::optional<std::array<std::uint8_t, 32>> hash;
};

struct FlashMapSpec {
  std::uint64_t flashBase = 0xFF000000;
  std::uint32_t entrySize = kFlashMapEntryDefinedSize;
  std::uint8_t hashMethod = 0;
  std::vector<FlashRegionSpec> regions;
  // Size of the flash contents; by default the end of the furthest placed
  // region.
  std::optional<std::uint64_t> flashSize;
  // Malformed maps.
  std::optional<std::uint32_t> signature;    // instead of "ZFDM"
  std::optional<std::uint32_t> size;         // header Size instead of EntryOffset + n * EntrySize
  std::optional<std::uint32_t> entryOffset;  // instead of 28
  bool badChecksum = false;                  // the header bytes sum to 1
  // Bytes of map produced, instead of max(28, EntryOffset + n * EntrySize):
  // cut, or extended with zeros.
  std::optional<std::size_t> mapLength;
};

struct FlashMapImage {
  std::vector<std::uint8_t> map;
  std::vector<std::uint8_t> flash;  // mapped at flashBase
  std::uint64_t flashBase = 0;
};

// Throws DescriptionError (Host/Formats/JsonValues.h) for a layout that cannot
// be laid out (a region past flashSize, flash larger than 1 GiB, contents
// larger than their region).
FlashMapImage BuildFlashMap(const FlashMapSpec &spec);

// From the JSON description; `place` prefixes error messages, relative
// "file" names are taken from `baseDir`. Throws DescriptionError.
FlashMapSpec ParseFlashMapDescription(const nlohmann::json &description, const std::string &place,
                                      const std::filesystem::path &baseDir);

std::array<std::uint8_t, 32> Sha256(std::span<const std::uint8_t> bytes);

// A readable dump of a map (header fields, checksum, entries); with the
// flash contents, each digest is checked. Never reads outside `map`.
std::string DumpFlashMap(std::span<const std::uint8_t> map, std::span<const std::uint8_t> flash = {},
                         std::uint64_t flashBase = 0);

}  // namespace pelorin::host
