// The EFI standard compression decoder over arbitrary bytes: the whole
// input is the compressed data (the 8-byte header, then the bit stream),
// decoded with a 4 MiB limit.
//
// Properties: the decoder reads nothing past the compressed size (it is
// given a copy of exactly the header and that many bytes, and must agree
// with itself over the whole input); a success decodes exactly the
// declared size, within the limit; a failure gives no data and a reason;
// the same stream with a smaller declared size decodes to the prefix, or
// fails because a match crosses the new end; a limit below the declared
// size is refused; and the volume reader, given the data as a COMPRESSION
// section, opens it exactly when the decoder succeeds, to the same size.
#include <algorithm>
#include <cstring>

#include "Fuzz/Harness/FuzzSupport.h"
#include "Fuzz/Harness/FuzzTargets.h"
#include "Host/Formats/EfiDecompress.h"
#include "Host/Formats/FlashImage.h"
#include "Host/Formats/FvFormat.h"
#include "Host/Formats/FvWriter.h"

namespace pelorin::fuzz {

namespace {

namespace fv = host::fv;
using host::DecodeResult;

constexpr std::uint64_t kLimit = 4u << 20;

bool Same(const DecodeResult &a, const DecodeResult &b) {
  return a.ok == b.ok && a.data == b.data && a.error == b.error;
}

std::uint32_t Get32(std::span<const uint8_t> b, size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// A volume with one file whose only section is a COMPRESSION section of
// EFI standard compression around `payload`.
std::vector<uint8_t> InVolume(std::span<const uint8_t> payload, std::uint32_t uncompressed) {
  host::FvSectionSpec section;
  section.type = fv::kSectionCompression;
  section.data.resize(fv::kCompressionHeaderSize);
  std::memcpy(section.data.data() + fv::kCompressionUncompressedLength, &uncompressed, 4);
  section.data[fv::kCompressionType] = fv::kStandardCompression;
  section.data.insert(section.data.end(), payload.begin(), payload.end());
  host::FvFileSpec file;
  file.name = {0xEF1C0DE5, 0x25, 0x25, {1, 2, 3, 4, 5, 6, 7, 8}};
  file.sections.push_back(std::move(section));
  host::FvSpec spec;
  spec.files.push_back(std::move(file));
  return host::BuildFv(spec);
}

}  // namespace

int FuzzEfiCompress(const uint8_t *data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  const DecodeResult whole = host::DecodeEfiCompressed(in, kLimit);
  FUZZ_CHECK(whole.ok != !whole.error.empty(), "a result with both or neither of data and reason");
  FUZZ_CHECK(whole.ok || whole.data.empty(), "data from a failed decoding");
  if (!host::EfiCompressedHeaderFits(in)) {
    FUZZ_CHECK(!whole.ok, "a header that does not fit was decoded");
    return 0;
  }

  // Exactly the bytes the header covers, in an allocation of their own.
  const std::vector<uint8_t> exact(in.begin(), in.begin() + host::kEfiCompressedHeaderSize + Get32(in, 0));
  const DecodeResult bounded = host::DecodeEfiCompressed(exact, kLimit);
  FUZZ_CHECK(Same(whole, bounded), "bytes past the compressed size changed the result");
  const std::uint32_t declared = Get32(exact, 4);
  if (whole.ok) FUZZ_CHECK(whole.data.size() == declared, "a success of another size than declared");
  if (declared > kLimit) FUZZ_CHECK(!whole.ok, "decoded past the limit");

  if (whole.ok && declared > 0) {
    std::vector<uint8_t> shorter = exact;
    const std::uint32_t prefix = declared / 2;
    std::memcpy(shorter.data() + 4, &prefix, 4);
    const DecodeResult part = host::DecodeEfiCompressed(shorter, kLimit);
    if (part.ok) {
      FUZZ_CHECK(std::equal(part.data.begin(), part.data.end(), whole.data.begin()) && part.data.size() == prefix,
                 "a smaller declared size decoded to other than the prefix");
    } else {
      FUZZ_CHECK(part.error.find("runs past the declared size") != std::string::npos,
                 "a smaller declared size failed for another reason than a match crossing it");
    }
    FUZZ_CHECK(!host::DecodeEfiCompressed(exact, declared - 1).ok, "decoded past a limit below the declared size");
  }

  const host::FlashReadLimits limits{kLimit, 4 * kLimit, 24};
  const std::vector<uint8_t> volume = InVolume(in, declared);
  const host::FlashImage image = host::ReadFlashImage(volume, limits);
  FUZZ_CHECK(
      image.volumes.size() == 1 && image.volumes[0].files.size() == 1 && image.volumes[0].files[0].sections.size() == 1,
      "the volume around the section is not read");
  const host::FlashSection &section = image.volumes[0].files[0].sections[0];
  FUZZ_CHECK(section.opened.value_or(false) == whole.ok, "the reader and the decoder disagree");
  if (whole.ok) FUZZ_CHECK(section.decodedSize == whole.data.size(), "the reader decoded another size");
  return 0;
}

}  // namespace pelorin::fuzz
