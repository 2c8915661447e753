// ASCII string routines: lengths bounded by PcdMaximumAsciiStringLength,
// and the safe copy with its statuses.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Tests/Kit/KitTestSupport.h"

extern "C" {
#include <Library/BaseLib.h>
}

namespace {

// The string-length bound and the recorded assertions are global, so state is reset on both sides
// of each test; a test that lowers the bound must not affect the next.
class BaseLibTest : public ::testing::Test {
 protected:
  void SetUp() override { kittest::ResetAll(); }
  void TearDown() override { kittest::ResetAll(); }
};

// NULL and the empty string differ in size: 0 for NULL, 1 for "" because of its NUL.
TEST_F(BaseLibTest, SizesCountTheNulAndStopAtTheBound) {
  EXPECT_EQ(AsciiStrLen(""), 0u);
  EXPECT_EQ(AsciiStrSize(""), 1u);
  EXPECT_EQ(AsciiStrLen("abc"), 3u);
  EXPECT_EQ(AsciiStrSize("abc"), 4u);
  EXPECT_EQ(AsciiStrLen(nullptr), 0u);
  EXPECT_EQ(AsciiStrSize(nullptr), 0u);

  // A string that reaches the bound is not read past it.
  mKitTestMaximumAsciiStringLength = 4;
  char unterminated[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(AsciiStrLen(unterminated), 4u);
  // The size is the length plus one even when the bound, not a NUL, ended the count: 4 + 1 = 5 for
  // a 4-byte array.
  EXPECT_EQ(AsciiStrSize(unterminated), 5u);
  EXPECT_EQ(AsciiStrLen("abc"), 3u);

  // No assertion from any of this: the debug library depends on these.
  EXPECT_TRUE(kittest::Debug().assertions.empty());
}

// The result is the smaller of the string length and MaxSize; NULL counts as length 0.
TEST_F(BaseLibTest, StrnLenSStopsAtMaxSize) {
  EXPECT_EQ(AsciiStrnLenS("abcdef", 3), 3u);
  EXPECT_EQ(AsciiStrnLenS("ab", 3), 2u);
  EXPECT_EQ(AsciiStrnLenS("ab", 0), 0u);
  EXPECT_EQ(AsciiStrnLenS(nullptr, 10), 0u);
}

struct CopyCase {
  const char *name;
  bool nullDestination;
  UINTN destMax;
  const char *source;  // nullptr: NULL source
  RETURN_STATUS expected;
  // Expected when the destination itself is usable, that is, not NULL and with a DestMax from 1 to
  // the bound. Otherwise the buffer must stay untouched.
  bool destinationEmptied;  // Destination[0] set to NUL on failure
};

// Deriving from BaseLibTest gives each parameter the same reset before and after.
class AsciiStrCpySTest : public BaseLibTest, public ::testing::WithParamInterface<CopyCase> {};

TEST_P(AsciiStrCpySTest, StatusAndDestination) {
  const CopyCase &c = GetParam();
  // Sixteen bytes suffice even for a DestMax of 2000000, because a successful copy writes just the
  // string and its NUL.
  char destination[16];
  std::memset(destination, 'X', sizeof(destination));

  RETURN_STATUS status = AsciiStrCpyS(c.nullDestination ? nullptr : destination, c.destMax, c.source);

  EXPECT_EQ(status, c.expected);
  if (c.expected == RETURN_SUCCESS) {
    EXPECT_STREQ(destination, c.source);
    // Nothing beyond the copy is written.
    EXPECT_EQ(destination[std::strlen(c.source) + 1], 'X');
  } else if (c.destinationEmptied) {
    EXPECT_EQ(destination[0], '\0');
    // Only the first byte is cleared. The X in the second shows that no part of the source was
    // copied before the failure.
    EXPECT_EQ(destination[1], 'X');
  } else {
    EXPECT_EQ(destination[0], 'X');
  }
  EXPECT_TRUE(kittest::Debug().assertions.empty());
}

// "hello" needs 6 bytes with its NUL, so a DestMax of 6 fits and 5 is one short. The bound itself,
// 2000000, is an accepted DestMax; one more is refused, however short the source.
INSTANTIATE_TEST_SUITE_P(
    Cases, AsciiStrCpySTest,
    ::testing::Values(CopyCase{"Fits", false, 16, "hello", RETURN_SUCCESS, false},
                      CopyCase{"ExactFit", false, 6, "hello", RETURN_SUCCESS, false},
                      CopyCase{"Empty", false, 1, "", RETURN_SUCCESS, false},
                      CopyCase{"OneShort", false, 5, "hello", RETURN_BUFFER_TOO_SMALL, true},
                      CopyCase{"NullSource", false, 16, nullptr, RETURN_INVALID_PARAMETER, true},
                      CopyCase{"NullDestination", true, 16, "hello", RETURN_INVALID_PARAMETER, false},
                      CopyCase{"ZeroDestMax", false, 0, "hello", RETURN_INVALID_PARAMETER, false},
                      CopyCase{"DestMaxOverBound", false, 2000001, "hello", RETURN_INVALID_PARAMETER, false},
                      CopyCase{"DestMaxAtBound", false, 2000000, "hello", RETURN_SUCCESS, false}),
    [](const ::testing::TestParamInfo<CopyCase> &info) { return std::string(info.param.name); });

TEST_F(BaseLibTest, StrCpySRefusesOverlap) {
  char buffer[16] = "abcdef";
  // Destination inside the source string.
  EXPECT_EQ(AsciiStrCpyS(buffer + 2, 8, buffer), RETURN_ACCESS_DENIED);
  // Emptying the destination also cuts the source to "ab", as they share the buffer, so the text
  // is written again before the next case.
  EXPECT_EQ(buffer[2], '\0');
  // Source inside the destination range.
  std::strcpy(buffer, "abcdef");
  EXPECT_EQ(AsciiStrCpyS(buffer, 16, buffer + 3), RETURN_ACCESS_DENIED);
  // Adjacent but disjoint ranges are fine.
  char pair[16] = "xyz";
  // The source takes bytes 0 to 3 with its NUL and the destination 4 to 7, so they touch but share
  // no byte.
  EXPECT_EQ(AsciiStrCpyS(pair + 4, 4, pair), RETURN_SUCCESS);
  EXPECT_STREQ(pair + 4, "xyz");
}

TEST_F(BaseLibTest, StrCpySWithSmallBound) {
  mKitTestMaximumAsciiStringLength = 8;
  char destination[16];
  // DestMax is checked against the bound before the fit matters: 9 is refused though "a" would
  // fit. With 8, seven characters and the NUL fit and eight do not.
  EXPECT_EQ(AsciiStrCpyS(destination, 9, "a"), RETURN_INVALID_PARAMETER);
  EXPECT_EQ(AsciiStrCpyS(destination, 8, "abcdefg"), RETURN_SUCCESS);
  EXPECT_EQ(AsciiStrCpyS(destination, 8, "abcdefgh"), RETURN_BUFFER_TOO_SMALL);
}

// What has to fit is the smaller of Length and the source length, plus a NUL. Length 8 needs 9
// bytes and fails in 8, while Length 100 with "ab" needs just 3.
TEST_F(BaseLibTest, StrnCpySCopiesAtMostLength) {
  char destination[8];
  EXPECT_EQ(AsciiStrnCpyS(destination, 8, "abcdefghij", 3), RETURN_SUCCESS);
  EXPECT_STREQ(destination, "abc");
  EXPECT_EQ(AsciiStrnCpyS(destination, 8, "abcdefghij", 8), RETURN_BUFFER_TOO_SMALL);
  EXPECT_EQ(destination[0], '\0');
  EXPECT_EQ(AsciiStrnCpyS(destination, 8, "ab", 100), RETURN_SUCCESS);
  EXPECT_STREQ(destination, "ab");
}

// The sign of the result gives the order, and a string sorts after its own prefix. A Length of 0
// compares nothing and so gives equality.
TEST_F(BaseLibTest, Compare) {
  EXPECT_EQ(AsciiStrCmp("abc", "abc"), 0);
  EXPECT_LT(AsciiStrCmp("abc", "abd"), 0);
  EXPECT_GT(AsciiStrCmp("abc", "ab"), 0);
  EXPECT_EQ(AsciiStrnCmp("abcX", "abcY", 3), 0);
  EXPECT_NE(AsciiStrnCmp("abcX", "abcY", 4), 0);
  EXPECT_EQ(AsciiStrnCmp("a", "b", 0), 0);
  EXPECT_GT(AsciiStrCmp("\xF0", "a"), 0);  // bytes compare unsigned
}

// The buffer is aligned to 8, so the odd offsets are truly misaligned. Values are stored
// little-endian: the low byte 0x44 lands in bytes[1] and 0x11 in bytes[4].
TEST_F(BaseLibTest, UnalignedAccess) {
  alignas(8) UINT8 bytes[16] = {};
  WriteUnaligned32(reinterpret_cast<UINT32 *>(bytes + 1), 0x11223344);
  EXPECT_EQ(bytes[1], 0x44);
  EXPECT_EQ(bytes[4], 0x11);
  EXPECT_EQ(ReadUnaligned32(reinterpret_cast<const UINT32 *>(bytes + 1)), 0x11223344u);
  // Covers bytes 3 to 10 and so overwrites part of the 32-bit value, which therefore has to be
  // checked first. The 16-bit write starts just after, at byte 11.
  WriteUnaligned64(reinterpret_cast<UINT64 *>(bytes + 3), 0x0102030405060708ULL);
  EXPECT_EQ(ReadUnaligned64(reinterpret_cast<const UINT64 *>(bytes + 3)), 0x0102030405060708ULL);
  WriteUnaligned16(reinterpret_cast<UINT16 *>(bytes + 11), 0xBEEF);
  EXPECT_EQ(ReadUnaligned16(reinterpret_cast<const UINT16 *>(bytes + 11)), 0xBEEF);
}

}  // namespace
