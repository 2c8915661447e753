// Writer of flash device maps: the 28-byte "ZFDM" header with its 8-bit
// checksum, entries at EntrySize stride with SHA-256 digests of their
// regions, and the flash contents the regions describe. Knobs make the
// malformed maps the library must refuse. A JSON description of the same
// (documented in docs/Tools.md, "Flash map descriptions") serves
// `pelorin-sim flashmap build` and the scenarios' "hobs.flashMap". The
// inspection below checks a map as `pelorin-sim flashmap dump` shows it.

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

// A map taken apart: header fields, entries, and what does not hold.
// `problems` are faults of the map itself (a truncated map, a bad
// signature or checksum, an entry size under the 84 bytes an entry needs,
// ...); `mismatches` are entries whose digest does not match the flash
// given (or whose region lies outside it). Never reads outside `map`.
struct FlashMapInspection {
  enum class Check { NoFlash, Matches, DoesNotMatch, OutsideFlash, Skipped };
  struct Entry {
    std::uint32_t index = 0;  // 1-based
    std::uint64_t at = 0;     // offset in the map
    EFI_GUID type{};
    std::uint16_t boardId = 0, id = 0, idFlags = 0;
    std::uint64_t regionOffset = 0, regionSize = 0;
    std::uint32_t attributes = 0;
    std::array<std::uint8_t, 32> digest{};
    Check check = Check::NoFlash;
  };
  std::size_t mapBytes = 0;
  bool headerPresent = false;
  std::string signature;  // printable form
  bool signatureValid = false;
  std::uint32_t size = 0, entryOffset = 0, entrySize = 0;
  std::uint8_t hashMethod = 0;
  std::uint64_t flashBase = 0;
  std::uint8_t checksum = 0;  // the sum of the header bytes
  bool countable = false;     // EntrySize not 0 and EntryOffset within Size
  std::uint64_t entryCount = 0;
  std::vector<Entry> entries;  // the entries that lie in the bytes given
  std::vector<std::string> problems;
  std::vector<std::string> mismatches;
};
FlashMapInspection InspectFlashMap(std::span<const std::uint8_t> map, std::span<const std::uint8_t> flash = {},
                                   std::uint64_t flashBase = 0);
std::string FlashMapInspectionText(const FlashMapInspection &inspection);
nlohmann::json FlashMapInspectionJson(const FlashMapInspection &inspection);

// The text of InspectFlashMap.
std::string DumpFlashMap(std::span<const std::uint8_t> map, std::span<const std::uint8_t> flash = {},
                         std::uint64_t flashBase = 0);

}  // namespace pelorin::host
