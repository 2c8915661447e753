// Memory copy (with overlap), fill, compare and GUID helpers.

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <vector>

#include "Tests/Kit/KitTestSupport.h"

extern "C" {
#include <Library/BaseMemoryLib.h>
}

namespace {

// Compares CopyMem, SetMem, ZeroMem, CompareMem and the GUID helpers with results written out by
// hand or built without them. The copy test takes its offsets and length from a table of cases and
// applies them to a 64-byte buffer, so source plus length and destination plus length must both
// stay within 64. The other tests use small fixed arrays and keep no state between them.
struct OverlapCase {
  const char *name;
  size_t destination;
  size_t source;
  size_t length;
};

class CopyMemOverlapTest : public ::testing::TestWithParam<OverlapCase> {};

// Whatever the overlap, the result equals a copy through a separate buffer.
TEST_P(CopyMemOverlapTest, MatchesCopyThroughTemporary) {
  const OverlapCase &c = GetParam();
  std::array<UINT8, 64> buffer;
  // The values 1 to 64 are all different, so a byte copied from the wrong offset shows up.
  std::iota(buffer.begin(), buffer.end(), 1);
  std::array<UINT8, 64> expected = buffer;
  // The source bytes are saved before anything is written. In ForwardOverlap (source 0,
  // destination 4, length 32) bytes 4 to 31 belong to both ranges, and a plain ascending copy
  // would overwrite them before reading them.
  std::vector<UINT8> temporary(expected.begin() + c.source, expected.begin() + c.source + c.length);
  std::copy(temporary.begin(), temporary.end(), expected.begin() + c.destination);

  VOID *result = CopyMem(buffer.data() + c.destination, buffer.data() + c.source, c.length);

  EXPECT_EQ(result, buffer.data() + c.destination);
  // Comparing the whole array also catches writes outside the destination range.
  EXPECT_EQ(buffer, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyMemOverlapTest,
                         ::testing::Values(OverlapCase{"Disjoint", 40, 0, 16}, OverlapCase{"ForwardOverlap", 4, 0, 32},
                                           OverlapCase{"BackwardOverlap", 0, 4, 32}, OverlapCase{"ByOne", 1, 0, 40},
                                           OverlapCase{"Same", 8, 8, 16}, OverlapCase{"Empty", 3, 0, 0}),
                         [](const ::testing::TestParamInfo<OverlapCase> &info) {
                           // The name becomes part of the test name, so it must be unique and hold
                           // only letters, digits or underscores.
                           return std::string(info.param.name);
                         });

TEST(BaseMemoryLibTest, SetAndZeroTouchOnlyTheirRange) {
  std::array<UINT8, 8> buffer{};
  buffer.fill(0x11);
  EXPECT_EQ(SetMem(buffer.data() + 1, 3, 0xA5), buffer.data() + 1);
  EXPECT_EQ(buffer, (std::array<UINT8, 8>{0x11, 0xA5, 0xA5, 0xA5, 0x11, 0x11, 0x11, 0x11}));
  // The range, indexes 2 to 5, starts inside the 0xA5 bytes: index 1 must keep 0xA5 and index 6
  // must keep 0x11.
  EXPECT_EQ(ZeroMem(buffer.data() + 2, 4), buffer.data() + 2);
  EXPECT_EQ(buffer, (std::array<UINT8, 8>{0x11, 0xA5, 0, 0, 0, 0, 0x11, 0x11}));
}

TEST(BaseMemoryLibTest, CompareMemGivesTheFirstDifference) {
  const UINT8 a[] = {1, 2, 3, 4};
  const UINT8 b[] = {1, 2, 9, 0};
  EXPECT_EQ(CompareMem(a, b, 2), 0);
  // Index 2 decides, giving -6. The pair after it, 4 and 0, would give the opposite sign, so a
  // comparison that ran on would fail here.
  EXPECT_EQ(CompareMem(a, b, 4), 3 - 9);
  EXPECT_EQ(CompareMem(b, a, 4), 9 - 3);
  EXPECT_EQ(CompareMem(a, b, 0), 0);
  const UINT8 high[] = {0xFF};
  const UINT8 low[] = {0x01};
  EXPECT_GT(CompareMem(high, low, 1), 0);  // bytes are unsigned
}

TEST(BaseMemoryLibTest, GuidHelpers) {
  const GUID a = {0x1F4FD693, 0x73FA, 0x4374, {0x90, 0x80, 0x82, 0xC4, 0x9A, 0x04, 0x61, 0x8C}};
  // Every field matters, including the last byte.
  GUID b = a;
  EXPECT_TRUE(CompareGuid(&a, &b));
  b.Data4[7] ^= 1;
  EXPECT_FALSE(CompareGuid(&a, &b));
  b = a;
  // Flipping the top bit of the first field complements the check on the last byte.
  b.Data1 ^= 0x80000000;
  EXPECT_FALSE(CompareGuid(&a, &b));

  // Unaligned GUIDs compare too.
  alignas(8) UINT8 raw[sizeof(GUID) + 1];
  // raw is 8-byte aligned, so raw + 1 is sure to be misaligned; the extra byte in the array makes
  // room for the shift.
  CopyMem(raw + 1, &a, sizeof(GUID));
  EXPECT_TRUE(CompareGuid(&a, reinterpret_cast<const GUID *>(raw + 1)));

  GUID copy{};
  EXPECT_TRUE(IsZeroGuid(&copy));
  EXPECT_EQ(CopyGuid(&copy, &a), &copy);
  EXPECT_TRUE(CompareGuid(&copy, &a));
  EXPECT_FALSE(IsZeroGuid(&copy));
}

}  // namespace
