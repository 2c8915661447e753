// Decoders of the compressed sections firmware images carry: EDK II's
// LZMA custom decompression (LzmaCompress's "alone" stream: 5 property
// bytes, the 64-bit uncompressed size, then LZMA1 data) and its Brotli
// custom decompression (the 64-bit decompressed size, the 64-bit scratch
// size the firmware decoder wants, then a Brotli stream). Both are read
// with Debian's liblzma and libbrotli; every decoder refuses an output
// larger than the caller's limit before it allocates it.

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace pelorin::host {

struct DecodeResult {
  bool ok = false;
  std::vector<std::uint8_t> data;
  std::string error;  // why not, when !ok
};

// The size an LZMA or Brotli section's header declares (0 for a header too
// short to hold it).
std::uint64_t LzmaDeclaredSize(std::span<const std::uint8_t> in);
std::uint64_t BrotliDeclaredSize(std::span<const std::uint8_t> in);

DecodeResult DecodeLzma(std::span<const std::uint8_t> in, std::uint64_t limit);
DecodeResult DecodeBrotli(std::span<const std::uint8_t> in, std::uint64_t limit);

// The CRC32 of the CRC32 GUID-defined section (the IEEE 802.3 polynomial,
// as the firmware's CalculateCrc32).
std::uint32_t Crc32(std::span<const std::uint8_t> data);

}  // namespace pelorin::host
