// Section fixtures for the volume tests: sections, files, GUID-defined
// sections and the LZMA and Brotli encodings of their contents, built with
// liblzma and libbrotli and framed as EDK II's LzmaCompress and
// BrotliCompress frame them; the GUIDs and a file writer the data suites
// share.

#pragma once

#include <Uefi.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Host/Formats/FvWriter.h"
#include "Host/Scenario/DefaultPlatform.h"

namespace pelorin::host::fixtures {

using Bytes = std::vector<std::uint8_t>;

// The names of Pelorin's driver file (its FILE_GUID) and of the file that
// carries its SSDT.
inline constexpr EFI_GUID kDriver = {0x1F4FD693, 0x73FA, 0x4374, {0x90, 0x80, 0x82, 0xC4, 0x9A, 0x04, 0x61, 0x8C}};
inline constexpr EFI_GUID kTables = defaults::kApeiSsdtFile;

// Writes `text` to `path`, making its directories.
void WriteText(const std::filesystem::path &path, const std::string &text);

Bytes Put16(Bytes b, std::uint16_t v);
FvSectionSpec Section(std::uint8_t type, Bytes data);
// `s` as UCS-2LE, without a terminator.
Bytes Ucs2(const std::string &s);
// A USER_INTERFACE section: the name in UCS-2, NUL-terminated.
FvSectionSpec UiSection(const std::string &name);
FvFileSpec File(const EFI_GUID &name, std::uint8_t type, std::vector<FvSectionSpec> sections);

// The section stream of a file with these sections, as a volume lays it out.
Bytes SectionStream(std::vector<FvSectionSpec> sections);

// The data of a GUID-defined section (after its common header): the GUID,
// DataOffset, Attributes, then the payload.
Bytes Guided(const EFI_GUID &definition, std::uint16_t attributes, const Bytes &payload);

// LzmaCompress's output: 5 property bytes, the 64-bit size, LZMA1 data.
Bytes Lzma(const Bytes &in);

// BrotliCompress's output: the 64-bit size, a 64-bit scratch size, the stream.
Bytes Brotli(const Bytes &in);

// A bit stream as EFI standard compression writes it: most significant bit
// first, the last byte padded with 0 bits.
class BitWriter {
 public:
  BitWriter &Put(unsigned bits, std::uint32_t value);
  BitWriter &Ones(unsigned count);  // `count` 1 bits
  Bytes Stream() const { return bytes_; }
  // The header (compressed size, then `originalSize`) and the stream.
  Bytes Compressed(std::uint32_t originalSize) const;

 private:
  Bytes bytes_;
  unsigned used_ = 0;  // bits of the last byte
};

// EFI standard compression of `in` in its plainest form: literal blocks in
// which every byte value has an 8-bit code, the byte itself.
Bytes EfiCompressed(const Bytes &in);

}  // namespace pelorin::host::fixtures
