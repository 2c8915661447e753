#include "Tests/Data/SectionFixtures.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <lzma.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "Host/Formats/FvFormat.h"
#include "Host/Formats/FvParser.h"

namespace pelorin::host::fixtures {

namespace {
constexpr EFI_GUID kStreamFile = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
}  // namespace

void WriteText(const std::filesystem::path &path, const std::string &text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

Bytes Put16(Bytes b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  return b;
}

FvSectionSpec Section(std::uint8_t type, Bytes data) {
  FvSectionSpec s;
  s.type = type;
  s.data = std::move(data);
  return s;
}

Bytes Ucs2(const std::string &s) {
  Bytes b;
  for (char c : s) b = Put16(std::move(b), static_cast<std::uint16_t>(c));
  return b;
}

FvSectionSpec UiSection(const std::string &name) {
  return Section(fv::kSectionUserInterface, Put16(Ucs2(name), 0));
}

FvFileSpec File(const EFI_GUID &name, std::uint8_t type, std::vector<FvSectionSpec> sections) {
  FvFileSpec f;
  f.name = name;
  f.type = type;
  f.sections = std::move(sections);
  return f;
}

Bytes SectionStream(std::vector<FvSectionSpec> sections) {
  FvSpec spec;
  spec.files.push_back(File(kStreamFile, fv::kFileTypeFreeform, std::move(sections)));
  // The sections must build a volume that parses, because the result is dereferenced at once.
  ParsedFv fv = *ParseFv(BuildFv(spec));
  auto data = fv.FileData(fv.files[0]);
  return Bytes(data.begin(), data.end());
}

Bytes Guided(const EFI_GUID &definition, std::uint16_t attributes, const Bytes &payload) {
  // DataOffset counts from the start of the section, so it includes the common header although
  // that header is not part of b.
  const std::uint16_t dataOffset = fv::kSectionHeaderSize + fv::kGuidedHeaderSize;
  Bytes b(fv::kGuidedHeaderSize + payload.size());
  std::memcpy(b.data() + fv::kGuidedDefinition, &definition, sizeof definition);
  std::memcpy(b.data() + fv::kGuidedDataOffset, &dataOffset, sizeof dataOffset);
  std::memcpy(b.data() + fv::kGuidedAttributes, &attributes, sizeof attributes);
  std::copy(payload.begin(), payload.end(), b.begin() + fv::kGuidedHeaderSize);
  return b;
}

Bytes Lzma(const Bytes &in) {
  lzma_options_lzma options;
  lzma_lzma_preset(&options, 6);
  lzma_stream stream = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_alone_encoder(&stream, &options), LZMA_OK);
  // One lzma_code call must finish, so the buffer leaves room for input that grows: 1000 bytes get
  // 5596.
  Bytes out(in.size() + in.size() / 2 + 4096);
  stream.next_in = in.data();
  stream.avail_in = in.size();
  stream.next_out = out.data();
  stream.avail_out = out.size();
  EXPECT_EQ(lzma_code(&stream, LZMA_FINISH), LZMA_STREAM_END);
  out.resize(stream.total_out);
  lzma_end(&stream);
  const std::uint64_t size = in.size();
  std::memcpy(out.data() + 5, &size, 8);  // the encoder writes "unknown"
  return out;
}

Bytes Brotli(const Bytes &in) {
  std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
  Bytes stream(size);
  EXPECT_TRUE(BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, in.size(), in.data(), &size, stream.data()));
  // The encoder has replaced the capacity in size with the real length, so out can be sized only
  // now.
  Bytes out(16 + size, 0);
  const std::uint64_t length = in.size();
  std::memcpy(out.data(), &length, 8);
  // Byte 9 is the second byte of the little-endian field at 8, so the value is 0x1000.
  out[9] = 0x10;  // a scratch size the firmware would allocate; not used here
  std::copy(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(size), out.begin() + 16);
  return out;
}

BitWriter &BitWriter::Put(unsigned bits, std::uint32_t value) {
  while (bits-- > 0) {
    if (used_ == 0) bytes_.push_back(0);
    if (((value >> bits) & 1) != 0) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> used_);
    used_ = (used_ + 1) % 8;
  }
  return *this;
}

BitWriter &BitWriter::Ones(unsigned count) {
  while (count-- > 0) Put(1, 1);
  return *this;
}

Bytes BitWriter::Compressed(std::uint32_t originalSize) const {
  const auto compressed = static_cast<std::uint32_t>(bytes_.size());
  Bytes out;
  out.reserve(8 + bytes_.size());
  for (const std::uint32_t field : {compressed, originalSize}) {
    for (unsigned i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(field >> (8 * i)));
  }
  for (const std::uint8_t b : bytes_) out.push_back(b);
  return out;
}

Bytes EfiCompressed(const Bytes &in) {
  BitWriter w;
  for (std::size_t at = 0; at < in.size();) {
    const std::size_t n = std::min<std::size_t>(in.size() - at, 0xFFFF);
    // Block size; the extra set's only symbol, 10 (code length 8); 256
    // character lengths, all 8; the position set's only symbol.
    w.Put(16, static_cast<std::uint32_t>(n)).Put(5, 0).Put(5, 10).Put(9, 256).Put(4, 0).Put(4, 0);
    for (std::size_t i = 0; i < n; ++i) w.Put(8, in[at + i]);
    at += n;
  }
  return w.Compressed(static_cast<std::uint32_t>(in.size()));
}

}  // namespace pelorin::host::fixtures
