// Decoder of the EFI standard compression (COMPRESSION sections of type
// EFI_STANDARD_COMPRESSION, the form EDK II's GenSec writes for -c PI_STD):
// a header of the compressed size and the original size (32 bits each,
// little endian), then a bit stream, most significant bit first, of blocks.
// Each block starts with its symbol count and three canonical Huffman
// codes given by their code lengths: the extra set (19 symbols, which codes
// the lengths of the next), the character/length set (510 symbols: 256
// bytes and match lengths 3 to 256) and the position set (14 symbols: a
// match's distance class; the distance is below 2^13, the window).
//
// Bounds: an original size over the caller's limit is refused before
// anything is decoded; the output grows with what decodes, never past the
// declared size; only the compressed size's bytes after the header are
// read. A stream that breaks the format is refused with the reason: a code
// length or a symbol count past its set, a code that is over- or
// under-subscribed, a match that reaches before the start or past the
// declared size, a stream that ends before the output is complete.

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "Host/Formats/SectionCodecs.h"

namespace pelorin::host {

inline constexpr std::size_t kEfiCompressedHeaderSize = 8;

// The original size the header declares (0 for data too short to hold it).
std::uint64_t EfiCompressedDeclaredSize(std::span<const std::uint8_t> in);

// Whether the header is whole and its compressed size fits the bytes after
// it (what the decompress protocol's GetInfo asks).
bool EfiCompressedHeaderFits(std::span<const std::uint8_t> in);

DecodeResult DecodeEfiCompressed(std::span<const std::uint8_t> in, std::uint64_t limit);

}  // namespace pelorin::host
