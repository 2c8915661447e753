// A reader of TE (terse executable) images, the PI standard's PE
// image with its headers stripped: the TE header, then the section table;
// each section's data where the PE file had it, moved down by StrippedSize
// less the TE header's size. Anything inconsistent throws PeError
// (Host/Pe/PeFile.h) with the reason.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Host/Pe/PeFile.h"

namespace pelorin::host::pe {

inline constexpr std::uint16_t kTeSignature = 0x5A56;  // "VZ"
inline constexpr std::size_t kTeHeaderSize = 40;

struct TeFile {
  std::uint16_t machine = 0;
  std::uint8_t subsystem = 0;
  std::uint16_t strippedSize = 0;
  std::uint32_t entryPoint = 0;  // an RVA of the PE image the TE image was made from
  std::uint32_t baseOfCode = 0;
  std::uint64_t imageBase = 0;
  DataDirectory relocations;
  DataDirectory debug;
  std::vector<Section> sections;  // rawPointer as the PE file had it

  // The end of the highest section in memory (VirtualAddress +
  // VirtualSize): the TE header records no SizeOfImage.
  std::uint64_t ImageEnd() const;

  // Parses a TE image's headers; throws PeError.
  static TeFile Parse(std::span<const std::uint8_t> bytes);
};

}  // namespace pelorin::host::pe
