// The EFI standard compression decoder over hand-made streams: the code
// forms of the format (a set's only symbol, canonical codes up to 16 bits,
// zero runs, matches that overlap themselves, several blocks) and each way
// a stream can break it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "Host/Formats/EfiDecompress.h"
#include "Tests/Data/SectionFixtures.h"

namespace pelorin::host {
namespace {

using fixtures::BitWriter;
using fixtures::Bytes;

constexpr std::uint64_t kLimit = 1u << 20;

Bytes Text(const std::string &s) {
  return Bytes(s.begin(), s.end());
}

// A block whose three sets each use one symbol: `count` times the
// character/length symbol `symbol`, at distance class `position`.
BitWriter &OnlyBlock(BitWriter &w, unsigned count, unsigned symbol, unsigned position = 0) {
  return w.Put(16, count).Put(5, 0).Put(5, 0).Put(9, 0).Put(9, symbol).Put(4, 0).Put(4, position);
}

// The extra set of the next block: symbols 0 (one zero length), 2 (20 or
// more), 3 (length 1) and 4 (length 2), each with a 2-bit code: 00, 01,
// 10, 11.
BitWriter &ExtraCode(BitWriter &w) {
  return w.Put(5, 5).Put(3, 2).Put(3, 0).Put(3, 2).Put(2, 0).Put(3, 2).Put(3, 2);
}

// The character/length code of the next block: 'a' 0, 'b' 10, a match of
// 3 bytes 11.
BitWriter &CharCode(BitWriter &w) {
  ExtraCode(w).Put(9, 257);
  w.Put(2, 1).Put(9, 97 - 20);        // 97 zero lengths
  w.Put(2, 2).Put(2, 3);              // 'a' length 1, 'b' length 2
  w.Put(2, 1).Put(9, 256 - 99 - 20);  // 157 zero lengths
  return w.Put(2, 3);                 // 256 length 2
}

// "ababaa": 'a', 'b', 3 bytes from 2 back, 'a'; the position set codes
// class 0 as 0 and class 1 (distance 2) as 1.
BitWriter AbabaaStream() {
  BitWriter w;
  w.Put(16, 4);
  CharCode(w).Put(4, 2).Put(3, 1).Put(3, 1);
  w.Put(1, 0).Put(2, 2).Put(2, 3).Put(1, 1).Put(1, 0);
  return w;
}

std::string Decoded(const DecodeResult &r) {
  return r.ok ? std::string(r.data.begin(), r.data.end()) : r.error;
}

TEST(EfiDecompress, DecodesEachFormOfTheFormat) {
  struct Case {
    const char *what;
    Bytes in;
    std::string out;
  };
  BitWriter onlyCodes;
  OnlyBlock(onlyCodes, 1, 'A');
  OnlyBlock(onlyCodes, 1, 256 + 4 - 3);  // a match of 4 bytes at distance 1, over itself
  BitWriter classes;
  OnlyBlock(classes, 4, 'x');
  OnlyBlock(classes, 1, 0x79);
  OnlyBlock(classes, 1, 256, 2).Put(1, 0);  // class 2, low bit 0: distance 3
  // Codes of every length from 1 to 16 bits: byte k has a k+1 bit code
  // (k ones, a zero), byte 16 sixteen ones. The extra set gives lengths
  // 1..16 (symbols 3..18) 4-bit codes.
  BitWriter longCodes;
  longCodes.Put(16, 17).Put(5, 19).Put(3, 0).Put(3, 0).Put(3, 0).Put(2, 0);
  for (unsigned s = 3; s < 19; ++s) longCodes.Put(3, 4);
  longCodes.Put(9, 17);
  for (unsigned len = 1; len <= 16; ++len) longCodes.Put(4, len - 1);  // symbol len + 2: code len - 1
  longCodes.Put(4, 15);                                                // byte 16: length 16 too
  longCodes.Put(4, 0).Put(4, 0);
  std::string longOut;
  for (unsigned k = 0; k < 17; ++k) {
    longCodes.Ones(k < 16 ? k : 16);
    if (k < 16) longCodes.Put(1, 0);
    longOut.push_back(static_cast<char>(k));
  }
  Bytes trailing = AbabaaStream().Compressed(6);
  trailing.insert(trailing.end(), {0xDE, 0xAD});
  const Case cases[] = {
      {"a set's only symbol takes no bits; a match over itself", onlyCodes.Compressed(5), "AAAAA"},
      {"a distance class with its low bits", classes.Compressed(8), "xxxxyxxy"},
      {"canonical codes, zero runs, a match", AbabaaStream().Compressed(6), "ababaa"},
      {"codes of 1 to 16 bits", longCodes.Compressed(17), longOut},
      {"bytes after the compressed size are not read", trailing, "ababaa"},
      {"an original size of 0 decodes nothing", Bytes{5, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, ""},
      {"literal blocks", fixtures::EfiCompressed(Text("plain")), "plain"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Decoded(DecodeEfiCompressed(c.in, kLimit)), c.out);
  }
}

TEST(EfiDecompress, RefusesStreamsThatBreakTheFormat) {
  struct Case {
    const char *what;
    std::function<Bytes()> in;
    std::string error;  // a part of the reason
  };
  auto block = [](std::function<void(BitWriter &)> codes, std::uint32_t size = 1) {
    return [=] {
      BitWriter w;
      w.Put(16, 1);
      codes(w);
      return w.Compressed(size);
    };
  };
  const Case cases[] = {
      {"no header", [] { return Bytes(7, 0); }, "of 7 bytes has no header"},
      {"a compressed size past the data", [] { return Bytes{9, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}; },
       "declares 9 compressed bytes, 8 follow it"},
      {"an original size past the limit", [] { return Bytes{0, 0, 0, 0, 1, 0, 0x10, 0}; },
       "declares 1048577 bytes, more than the 1048576 bytes allowed"},
      {"a stream cut short",
       [] {
         Bytes b = AbabaaStream().Compressed(6);
         b.resize(b.size() - 3);
         b[0] = static_cast<std::uint8_t>(b[0] - 3);
         return b;
       },
       "ends early (0 of 6 bytes decoded)"},
      {"a stream that ends before the original size", [] { return AbabaaStream().Compressed(7); },
       "ends early (6 of 7 bytes decoded)"},
      {"a stream that goes on past the compressed size",
       [] {
         Bytes b = AbabaaStream().Compressed(6);
         b[0] = static_cast<std::uint8_t>(b[0] - 1);
         return b;
       },
       "ends early (2 of 6 bytes decoded)"},
      {"a block of no symbols",
       [] {
         BitWriter w;
         OnlyBlock(w, 1, 'A');
         OnlyBlock(w, 0, 'A');
         return w.Compressed(2);
       },
       "corrupt after 1 of 2 bytes: a block of no symbols"},
      {"20 extra code lengths", block([](BitWriter &w) { w.Put(5, 20); }),
       "the extra set declares 20 code lengths, more than its 19 symbols"},
      {"an extra symbol past the set", block([](BitWriter &w) { w.Put(5, 0).Put(5, 19); }),
       "the only extra symbol is 19, past its 19 symbols"},
      {"a code length of 17 bits", block([](BitWriter &w) { w.Put(5, 1).Put(3, 7).Ones(10).Put(1, 0); }),
       "an extra code length is over 16 bits"},
      {"an over-subscribed code", block([](BitWriter &w) { w.Put(5, 3).Put(3, 1).Put(3, 1).Put(3, 1).Put(2, 0); }),
       "the extra code is not valid: its code lengths are over-subscribed"},
      {"an incomplete code", block([](BitWriter &w) { w.Put(5, 2).Put(3, 1).Put(3, 2); }),
       "the extra code is not valid: its code lengths leave codes unused"},
      {"no codes at all", block([](BitWriter &w) { w.Put(5, 1).Put(3, 0); }),
       "the extra code is not valid: no symbol has a code"},
      {"511 character lengths", block([](BitWriter &w) { w.Put(5, 0).Put(5, 0).Put(9, 511); }),
       "the character/length set declares 511 code lengths, more than its 510 symbols"},
      {"a character symbol past the set", block([](BitWriter &w) { w.Put(5, 0).Put(5, 0).Put(9, 0).Put(9, 510); }),
       "the only character/length symbol is 510, past its 510 symbols"},
      {"a zero run past the set",
       block([](BitWriter &w) { ExtraCode(w).Put(9, 300).Put(2, 3).Put(2, 1).Put(9, 511 - 20); }),
       "a run of 511 zero code lengths from symbol 1 goes past the 510 character/length symbols"},
      {"an incomplete character code",
       block([](BitWriter &w) { ExtraCode(w).Put(9, 98).Put(2, 1).Put(9, 97 - 20).Put(2, 2); }),
       "the character/length code is not valid: its code lengths leave codes unused"},
      {"15 position lengths", block([](BitWriter &w) { CharCode(w).Put(4, 15); }),
       "the position set declares 15 code lengths, more than its 14 symbols"},
      {"a position class past the window", block([](BitWriter &w) { CharCode(w).Put(4, 0).Put(4, 14); }),
       "the only position symbol is 14, past its 14 symbols"},
      {"a match before the start", block([](BitWriter &w) { CharCode(w).Put(4, 0).Put(4, 0).Put(2, 3); }, 3),
       "corrupt after 0 of 3 bytes: a match at distance 1 reaches before the start"},
      {"a match past the original size", [] { return AbabaaStream().Compressed(4); },
       "corrupt after 2 of 4 bytes: a match of 3 bytes runs past the declared size"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const DecodeResult r = DecodeEfiCompressed(c.in(), kLimit);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.data.empty());
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
  }
}

TEST(EfiDecompress, HeaderQueries) {
  const Bytes good = AbabaaStream().Compressed(6);
  EXPECT_EQ(EfiCompressedDeclaredSize(good), 6u);
  EXPECT_TRUE(EfiCompressedHeaderFits(good));
  EXPECT_FALSE(EfiCompressedHeaderFits(Bytes(good.begin(), good.end() - 1)));
  EXPECT_EQ(EfiCompressedDeclaredSize(Bytes(7, 0xFF)), 0u);
  EXPECT_FALSE(EfiCompressedHeaderFits(Bytes(7, 0)));
  // The limit is inclusive.
  EXPECT_TRUE(DecodeEfiCompressed(good, 6).ok);
  EXPECT_FALSE(DecodeEfiCompressed(good, 5).ok);
}

}  // namespace
}  // namespace pelorin::host
