#include "Host/Formats/EfiDecompress.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "Host/Formats/LeBytes.h"

namespace pelorin::host {

namespace {

constexpr unsigned kMaxCodeLength = 16;
constexpr unsigned kByteSymbols = 256;
constexpr unsigned kMinMatch = 3;
constexpr unsigned kCharSymbols = kByteSymbols + 256 + 1 - kMinMatch;  // 510: bytes, match lengths 3..256
constexpr unsigned kCharCountBits = 9;
constexpr unsigned kExtraSymbols = kMaxCodeLength + 3;  // 19: three zero-run codes, lengths 1..16
constexpr unsigned kExtraCountBits = 5;
constexpr unsigned kPositionSymbols = 14;  // distances up to 2^13
constexpr unsigned kPositionCountBits = 4;
constexpr unsigned kBlockSizeBits = 16;
// After the third extra-set length, a 2-bit count of zero lengths.
constexpr unsigned kExtraZeroRunAfter = 3;
constexpr unsigned kNoZeroRun = ~0u;
// Short lengths are 3 bits; 7 there starts a run of 1 bits ended by a 0.
constexpr unsigned kShortLengthBits = 3;
constexpr unsigned kLongLength = 7;

// The compressed stream, most significant bit of each byte first. Bits may
// be looked at past the end (they read as 0) but not taken.
class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // The next 16 bits, left to right.
  std::uint32_t Peek16() {
    Fill();
    return static_cast<std::uint32_t>(buffer_ >> 48);
  }
  // Takes n (at most 16) bits; false if the stream has fewer.
  bool Skip(unsigned n) {
    if (n > Left()) return false;
    Fill();
    buffer_ <<= n;
    held_ -= n;
    used_ += n;
    return true;
  }
  bool Read(unsigned n, std::uint32_t &value) {
    value = n == 0 ? 0 : Peek16() >> (16 - n);
    return Skip(n);
  }
  std::uint64_t Left() const { return static_cast<std::uint64_t>(bytes_.size()) * 8 - used_; }

 private:
  void Fill() {
    while (held_ <= 56 && next_ < bytes_.size()) {
      buffer_ |= static_cast<std::uint64_t>(bytes_[next_++]) << (56 - held_);
      held_ += 8;
    }
  }

  std::span<const std::uint8_t> bytes_;
  std::uint64_t buffer_ = 0;  // held_ bits, left aligned
  unsigned held_ = 0;
  std::size_t next_ = 0;  // the next byte to load
  std::uint64_t used_ = 0;
};

// A canonical Huffman code over at most kCharSymbols symbols: codes are
// given out by length, then by symbol, the shorter codes numerically
// first. Codes up to kFastBits long are found with one table look-up,
// longer ones length by length.
class HuffmanCode {
 public:
  static constexpr unsigned kFastBits = 10;

  // The form for a set that uses a single symbol: it takes no bits.
  void SetOnly(std::uint16_t symbol) {
    only_ = true;
    onlySymbol_ = symbol;
  }

  // Empty, or why the lengths make no code.
  std::string Build(std::span<const std::uint8_t> lengths) {
    only_ = false;
    count_.fill(0);
    for (std::uint8_t length : lengths) ++count_[length];
    count_[0] = 0;
    std::uint32_t space = 0;  // of 2^16
    for (unsigned len = 1; len <= kMaxCodeLength; ++len) space += static_cast<std::uint32_t>(count_[len]) << (16 - len);
    if (space == 0) return "no symbol has a code";
    if (space > (1u << 16)) return "its code lengths are over-subscribed";
    if (space < (1u << 16)) return "its code lengths leave codes unused";
    std::uint32_t code = 0;
    std::uint16_t index = 0;
    for (unsigned len = 1; len <= kMaxCodeLength; ++len) {
      first_[len] = code;
      offset_[len] = index;
      index = static_cast<std::uint16_t>(index + count_[len]);
      code = (code + count_[len]) << 1;
    }
    std::array<std::uint16_t, kMaxCodeLength + 1> next = offset_;
    for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
      if (lengths[symbol] != 0) sorted_[next[lengths[symbol]]++] = static_cast<std::uint16_t>(symbol);
    }
    fast_.fill(Entry{});
    for (unsigned len = 1; len <= kFastBits; ++len) {
      for (unsigned k = 0; k < count_[len]; ++k) {
        const std::uint32_t from = (first_[len] + k) << (kFastBits - len);
        const std::uint32_t to = from + (1u << (kFastBits - len));
        std::fill(fast_.begin() + from, fast_.begin() + to,
                  Entry{sorted_[offset_[len] + k], static_cast<std::uint8_t>(len)});
      }
    }
    return {};
  }

  // False if the stream ends inside the code.
  bool Decode(BitReader &bits, std::uint16_t &symbol) const {
    if (only_) {
      symbol = onlySymbol_;
      return true;
    }
    const std::uint32_t peek = bits.Peek16();
    const Entry e = fast_[peek >> (16 - kFastBits)];
    if (e.length != 0) {
      symbol = e.symbol;
      return bits.Skip(e.length);
    }
    for (unsigned len = kFastBits + 1; len <= kMaxCodeLength; ++len) {
      const std::uint32_t v = peek >> (16 - len);
      if (v - first_[len] < count_[len]) {
        symbol = sorted_[offset_[len] + (v - first_[len])];
        return bits.Skip(len);
      }
    }
    return false;  // not reached: a complete code has every 16-bit prefix
  }

 private:
  struct Entry {
    std::uint16_t symbol = 0;
    std::uint8_t length = 0;  // 0: a longer code
  };
  bool only_ = true;
  std::uint16_t onlySymbol_ = 0;
  std::array<std::uint16_t, kMaxCodeLength + 1> count_{};
  std::array<std::uint32_t, kMaxCodeLength + 1> first_{};   // the first code of each length
  std::array<std::uint16_t, kMaxCodeLength + 1> offset_{};  // where its symbols start in sorted_
  std::array<std::uint16_t, kCharSymbols> sorted_{};
  std::array<Entry, 1u << kFastBits> fast_{};
};

class Decoder {
 public:
  Decoder(std::span<const std::uint8_t> stream, std::uint32_t size) : bits_(stream), size_(size) {
    out_.reserve(std::min<std::size_t>(size, std::size_t{1} << 20));
  }

  // Empty, or why the stream does not decode.
  std::string Run() {
    std::uint32_t blockLeft = 0;
    while (out_.size() < size_) {
      if (blockLeft == 0) {
        if (!Bits(kBlockSizeBits, blockLeft)) return ended_;
        if (blockLeft == 0) return Corrupt("a block of no symbols");
        if (auto why = ReadBlockCodes(); !why.empty()) return why;
      }
      --blockLeft;
      std::uint16_t symbol = 0;
      if (!char_.Decode(bits_, symbol)) return Ended();
      if (symbol < kByteSymbols) {
        out_.push_back(static_cast<std::uint8_t>(symbol));
        continue;
      }
      if (auto why = CopyMatch(symbol - kByteSymbols + kMinMatch); !why.empty()) return why;
    }
    return {};
  }

  std::vector<std::uint8_t> Take() { return std::move(out_); }

 private:
  std::string Corrupt(const std::string &why) const {
    return "EFI compressed data is corrupt after " + std::to_string(out_.size()) + " of " + std::to_string(size_) +
           " bytes: " + why;
  }
  std::string Ended() const {
    return "EFI compressed data ends early (" + std::to_string(out_.size()) + " of " + std::to_string(size_) +
           " bytes decoded)";
  }
  bool Bits(unsigned n, std::uint32_t &value) {
    if (bits_.Read(n, value)) return true;
    ended_ = Ended();
    return false;
  }

  std::string CopyMatch(unsigned length) {
    std::uint16_t slot = 0;
    if (!position_.Decode(bits_, slot)) return Ended();
    std::uint32_t back = slot;
    if (slot > 1) {
      std::uint32_t low = 0;
      if (!Bits(slot - 1u, low)) return ended_;
      back = (1u << (slot - 1u)) + low;
    }
    const std::size_t at = out_.size();
    if (back >= at) {
      return Corrupt("a match at distance " + std::to_string(back + 1) + " reaches before the start");
    }
    if (length > size_ - at) {
      return Corrupt("a match of " + std::to_string(length) + " bytes runs past the declared size");
    }
    out_.resize(at + length);
    for (std::size_t i = at; i < at + length; ++i) out_[i] = out_[i - back - 1];  // may overlap itself
    return {};
  }

  std::string ReadBlockCodes() {
    if (auto why = ReadShortCode(extra_, "extra", kExtraSymbols, kExtraCountBits, kExtraZeroRunAfter); !why.empty()) {
      return why;
    }
    if (auto why = ReadCharCode(); !why.empty()) return why;
    return ReadShortCode(position_, "position", kPositionSymbols, kPositionCountBits, kNoZeroRun);
  }

  // The extra or the position set: a count, then each length in 3 bits or,
  // from 7 on, as 7 plus a run of 1 bits.
  std::string ReadShortCode(HuffmanCode &code, const char *name, unsigned symbols, unsigned countBits,
                            unsigned zeroRunAfter) {
    std::uint32_t count = 0;
    if (!Bits(countBits, count)) return ended_;
    if (count == 0) {
      std::uint32_t only = 0;
      if (!Bits(countBits, only)) return ended_;
      if (only >= symbols) {
        return Corrupt(std::string("the only ") + name + " symbol is " + std::to_string(only) + ", past its " +
                       std::to_string(symbols) + " symbols");
      }
      code.SetOnly(static_cast<std::uint16_t>(only));
      return {};
    }
    if (count > symbols) {
      return Corrupt(std::string("the ") + name + " set declares " + std::to_string(count) +
                     " code lengths, more than its " + std::to_string(symbols) + " symbols");
    }
    std::array<std::uint8_t, kExtraSymbols> lengths{};
    unsigned i = 0;
    while (i < count) {
      std::uint32_t length = 0;
      if (!Bits(kShortLengthBits, length)) return ended_;
      if (length == kLongLength) {
        for (std::uint32_t more = 1; more != 0; length += more) {
          if (!Bits(1, more)) return ended_;
          if (length + more > kMaxCodeLength) {
            return Corrupt(std::string("an ") + name + " code length is over " + std::to_string(kMaxCodeLength) +
                           " bits");
          }
        }
      }
      lengths[i++] = static_cast<std::uint8_t>(length);
      if (i == zeroRunAfter) {
        std::uint32_t zeros = 0;
        if (!Bits(2, zeros)) return ended_;
        i += zeros;  // at most 6: inside every set
      }
    }
    if (auto why = code.Build(std::span(lengths).first(symbols)); !why.empty()) {
      return Corrupt(std::string("the ") + name + " code is not valid: " + why);
    }
    return {};
  }

  // The character/length set: a count, then each length coded with the
  // extra set (0, 1 and 2 are runs of zero lengths, n > 2 the length n - 2).
  std::string ReadCharCode() {
    std::uint32_t count = 0;
    if (!Bits(kCharCountBits, count)) return ended_;
    if (count == 0) {
      std::uint32_t only = 0;
      if (!Bits(kCharCountBits, only)) return ended_;
      if (only >= kCharSymbols) {
        return Corrupt("the only character/length symbol is " + std::to_string(only) + ", past its " +
                       std::to_string(kCharSymbols) + " symbols");
      }
      char_.SetOnly(static_cast<std::uint16_t>(only));
      return {};
    }
    if (count > kCharSymbols) {
      return Corrupt("the character/length set declares " + std::to_string(count) + " code lengths, more than its " +
                     std::to_string(kCharSymbols) + " symbols");
    }
    std::array<std::uint8_t, kCharSymbols> lengths{};
    unsigned i = 0;
    while (i < count) {
      std::uint16_t symbol = 0;
      if (!extra_.Decode(bits_, symbol)) return Ended();
      if (symbol > 2) {
        lengths[i++] = static_cast<std::uint8_t>(symbol - 2);
        continue;
      }
      std::uint32_t zeros = 1;
      if (symbol == 1) {
        if (!Bits(4, zeros)) return ended_;
        zeros += 3;
      } else if (symbol == 2) {
        if (!Bits(kCharCountBits, zeros)) return ended_;
        zeros += 20;
      }
      if (zeros > kCharSymbols - i) {
        return Corrupt("a run of " + std::to_string(zeros) + " zero code lengths from symbol " + std::to_string(i) +
                       " goes past the " + std::to_string(kCharSymbols) + " character/length symbols");
      }
      i += zeros;
    }
    if (auto why = char_.Build(lengths); !why.empty()) return Corrupt("the character/length code is not valid: " + why);
    return {};
  }

  BitReader bits_;
  const std::uint32_t size_;
  std::vector<std::uint8_t> out_;
  std::string ended_;
  HuffmanCode extra_;
  HuffmanCode char_;
  HuffmanCode position_;
};

DecodeResult Fail(std::string why) {
  DecodeResult r;
  r.error = std::move(why);
  return r;
}

}  // namespace

std::uint64_t EfiCompressedDeclaredSize(std::span<const std::uint8_t> in) {
  return in.size() < kEfiCompressedHeaderSize ? 0 : Get32(in, 4);
}

bool EfiCompressedHeaderFits(std::span<const std::uint8_t> in) {
  return in.size() >= kEfiCompressedHeaderSize && Get32(in, 0) <= in.size() - kEfiCompressedHeaderSize;
}

DecodeResult DecodeEfiCompressed(std::span<const std::uint8_t> in, std::uint64_t limit) {
  if (in.size() < kEfiCompressedHeaderSize) {
    return Fail("EFI compressed data of " + std::to_string(in.size()) + " bytes has no header");
  }
  const std::uint32_t compressed = Get32(in, 0);
  const std::uint32_t declared = Get32(in, 4);
  if (!EfiCompressedHeaderFits(in)) {
    return Fail("EFI compression header declares " + std::to_string(compressed) + " compressed bytes, " +
                std::to_string(in.size() - kEfiCompressedHeaderSize) + " follow it");
  }
  if (declared > limit) {
    return Fail("EFI compression header declares " + std::to_string(declared) + " bytes, more than the " +
                std::to_string(limit) + " bytes allowed");
  }
  Decoder decoder(in.subspan(kEfiCompressedHeaderSize, compressed), declared);
  if (auto why = decoder.Run(); !why.empty()) return Fail(why);
  DecodeResult r;
  r.ok = true;
  r.data = decoder.Take();
  return r;
}

}  // namespace pelorin::host
