#include "Host/Formats/SectionCodecs.h"

#include <brotli/decode.h>
#include <lzma.h>

#include <algorithm>
#include <array>

#include "Host/Formats/LeBytes.h"

namespace pelorin::host {

namespace {

constexpr std::size_t kLzmaPropsSize = 5;
constexpr std::size_t kLzmaHeaderSize = kLzmaPropsSize + 8;
constexpr std::size_t kBrotliHeaderSize = 16;  // decompressed size, scratch size
// Decoder state liblzma may use: the largest dictionary LzmaCompress
// writes is 64 MiB; a header asking for more is refused by the decoder.
constexpr std::uint64_t kLzmaMemoryLimit = 256ull << 20;

DecodeResult Fail(std::string why) {
  DecodeResult r;
  r.error = std::move(why);
  return r;
}

// An empty string means the size is acceptable; a size equal to the limit passes. The text has no
// subject because each caller puts its own header name in front.
std::string CheckDeclared(std::uint64_t declared, std::uint64_t limit) {
  if (declared > limit) {
    return "declares " + std::to_string(declared) + " bytes, more than the " + std::to_string(limit) + " bytes allowed";
  }
  return {};
}

// Output that grows as the decoder fills it, up to the declared size, so
// that a header which lies about the size costs no more memory than the
// data really decodes to.
class OutputBuffer {
 public:
  // The first allocation is 1 MiB or four times the input, whichever is larger, but no more than
  // declared. With 100 KiB of input and 10 MiB declared, the buffer goes 1, 2, 4, 8 and then 10
  // MiB.
  OutputBuffer(std::uint64_t declared, std::size_t inputSize) : declared_(static_cast<std::size_t>(declared)) {
    const std::size_t first = std::max<std::size_t>(std::size_t{1} << 20, inputSize * 4);
    data_.resize(std::min(declared_, first));
  }
  // Where the decoder writes next; empty once the declared size is reached.
  std::span<std::uint8_t> Room() {
    // Grows only when every byte so far is used. The resize may move the storage, so a span from
    // an earlier call must not be used after this one.
    if (size_ == data_.size() && data_.size() < declared_) {
      data_.resize(std::min(declared_, data_.size() * 2));
    }
    return std::span<std::uint8_t>(data_).subspan(size_);
  }
  // `n` must not exceed the span Room() last returned, or the next subspan would start past the
  // end of the data.
  void Produced(std::size_t n) { size_ += n; }
  std::size_t Size() const { return size_; }
  DecodeResult Finish() {
    DecodeResult r;
    // Drops the unused tail before the vector is moved out; the buffer is spent afterwards.
    data_.resize(size_);
    r.data = std::move(data_);
    r.ok = true;
    return r;
  }

 private:
  std::size_t declared_;
  std::vector<std::uint8_t> data_;
  std::size_t size_ = 0;
};

}  // namespace

std::uint64_t LzmaDeclaredSize(std::span<const std::uint8_t> in) {
  return in.size() < kLzmaHeaderSize ? 0 : Get64(in, kLzmaPropsSize);
}

// Only the first eight header bytes are read; the scratch size behind them plays no part in
// decoding here.
std::uint64_t BrotliDeclaredSize(std::span<const std::uint8_t> in) {
  return in.size() < kBrotliHeaderSize ? 0 : Get64(in, 0);
}

DecodeResult DecodeLzma(std::span<const std::uint8_t> in, std::uint64_t limit) {
  if (in.size() < kLzmaHeaderSize) return Fail("LZMA data of " + std::to_string(in.size()) + " bytes has no header");
  const std::uint64_t declared = LzmaDeclaredSize(in);
  // The firmware decoder allocates what the header says: a stream of
  // unknown size (all ones) cannot be decoded there either.
  if (declared == UINT64_MAX) return Fail("LZMA header gives no uncompressed size");
  if (auto why = CheckDeclared(declared, limit); !why.empty()) return Fail("LZMA header " + why);

  lzma_stream stream = LZMA_STREAM_INIT;
  if (lzma_alone_decoder(&stream, kLzmaMemoryLimit) != LZMA_OK) return Fail("LZMA decoder did not start");
  OutputBuffer out(declared, in.size());
  // The header is passed in too, because the "alone" decoder parses the property bytes and the
  // size itself. DecodeBrotli, by contrast, must skip its header.
  stream.next_in = in.data();
  stream.avail_in = in.size();
  lzma_ret ret = LZMA_OK;
  for (;;) {
    // One byte of room past the declared size tells a stream that ends
    // there from one that goes on.
    std::uint8_t extra = 0;
    auto room = out.Room();
    stream.next_out = room.empty() ? &extra : room.data();
    stream.avail_out = room.empty() ? 1 : room.size();
    const std::uint64_t before = stream.total_out;
    // All input is present from the start, hence LZMA_FINISH. On truncated input liblzma reports
    // LZMA_BUF_ERROR only after repeated calls without progress, so the loop keeps going on
    // LZMA_OK.
    ret = lzma_code(&stream, LZMA_FINISH);
    if (room.empty()) {
      // A byte landing in `extra` means the stream runs past its declared size. It is not counted
      // in `out`, so the error reads as corrupt after N of N bytes.
      if (stream.total_out > before) ret = LZMA_DATA_ERROR;
      break;
    }
    out.Produced(static_cast<std::size_t>(stream.total_out - before));
    if (ret != LZMA_OK) break;
  }
  // Frees the decoder state before the switch, whose error cases return directly.
  lzma_end(&stream);
  const std::uint64_t produced = out.Size();
  switch (ret) {
    case LZMA_STREAM_END:
      break;
    case LZMA_MEMLIMIT_ERROR:
      return Fail("LZMA dictionary is larger than " + std::to_string(kLzmaMemoryLimit >> 20) + " MiB");
    case LZMA_FORMAT_ERROR:
    case LZMA_OPTIONS_ERROR:
      return Fail("LZMA header is not valid");
    case LZMA_BUF_ERROR:
      return Fail("LZMA data ends early (" + std::to_string(produced) + " of " + std::to_string(declared) +
                  " bytes decoded)");
    default:
      return Fail("LZMA data is corrupt after " + std::to_string(produced) + " of " + std::to_string(declared) +
                  " bytes");
  }
  if (produced != declared) {
    return Fail("LZMA data decodes to " + std::to_string(produced) + " bytes, its header says " +
                std::to_string(declared));
  }
  return out.Finish();
}

DecodeResult DecodeBrotli(std::span<const std::uint8_t> in, std::uint64_t limit) {
  if (in.size() < kBrotliHeaderSize) {
    return Fail("Brotli data of " + std::to_string(in.size()) + " bytes has no header");
  }
  const std::uint64_t declared = BrotliDeclaredSize(in);
  if (auto why = CheckDeclared(declared, limit); !why.empty()) return Fail("Brotli header " + why);

  BrotliDecoderState *state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return Fail("Brotli decoder did not start");
  OutputBuffer out(declared, in.size());
  std::size_t availableIn = in.size() - kBrotliHeaderSize;
  const std::uint8_t *nextIn = in.data() + kBrotliHeaderSize;
  BrotliDecoderResult ret;
  bool tooLong = false;
  for (;;) {
    std::uint8_t extra = 0;
    auto room = out.Room();
    std::size_t availableOut = room.empty() ? 1 : room.size();
    std::uint8_t *nextOut = room.empty() ? &extra : room.data();
    // The call moves nextIn and lowers availableIn, which therefore live outside the loop, and
    // lowers availableOut by what it wrote. A 1000-byte room with 300 left afterwards means 700
    // bytes were produced.
    ret = BrotliDecoderDecompressStream(state, &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
    if (room.empty()) {
      // The single spare byte was consumed, so the output exceeds the declared size. This is
      // tested before `ret` below, since the decoder may report success on that very byte.
      tooLong = availableOut == 0;
      break;
    }
    out.Produced(room.size() - availableOut);
    if (ret != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;
  }
  // The error code lives in the decoder state, so it has to be fetched before the instance is
  // destroyed.
  const char *why =
      ret == BROTLI_DECODER_RESULT_ERROR ? BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state)) : nullptr;
  BrotliDecoderDestroyInstance(state);
  const std::uint64_t produced = out.Size();
  if (tooLong)
    return Fail("Brotli data decodes to more than the " + std::to_string(declared) + " bytes its header says");
  if (ret == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
    return Fail("Brotli data ends early (" + std::to_string(produced) + " of " + std::to_string(declared) +
                " bytes decoded)");
  }
  if (ret != BROTLI_DECODER_RESULT_SUCCESS) {
    return Fail(std::string("Brotli data is corrupt: ") + (why != nullptr ? why : "decoder error"));
  }
  // The Brotli stream knows nothing of the size in front of it, so it can end successfully with
  // fewer bytes than declared.
  if (produced != declared) {
    return Fail("Brotli data decodes to " + std::to_string(produced) + " bytes, its header says " +
                std::to_string(declared));
  }
  return out.Finish();
}

std::uint32_t Crc32(std::span<const std::uint8_t> data) {
  // Built once, on the first call. Each entry is the effect of shifting one byte out, low bit
  // first: 128 shifts down to 1 in seven steps, and the eighth gives 0xEDB88320.
  static const std::array<std::uint32_t, 256> kTable = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    return table;
  }();
  // Starting from all ones makes leading zero bytes count. With the final inversion, empty input
  // gives 0.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::uint8_t b : data) crc = kTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

}  // namespace pelorin::host
