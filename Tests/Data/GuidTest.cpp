// GUID text forms, GUID hashing and the PI names of file and section types.

#include <gtest/gtest.h>

#include <unordered_map>

#include "Host/Base/Guid.h"
#include "Host/Formats/FvFormat.h"

using namespace pelorin::host;

namespace {

constexpr EFI_GUID kCallerId = {0x1F4FD693, 0x73FA, 0x4374, {0x90, 0x80, 0x82, 0xC4, 0x9A, 0x04, 0x61, 0x8C}};

// The first three fields are numbers, written with the highest digit first, while Data4 follows
// byte by byte. The braced text also mixes upper and lower case within one GUID.
TEST(GuidText, ParsesRegistryFormInEitherCaseWithOrWithoutBraces) {
  for (const char *text : {"1F4FD693-73FA-4374-9080-82C49A04618C", "1f4fd693-73fa-4374-9080-82c49a04618c",
                           "{1F4FD693-73fa-4374-9080-82C49A04618C}"}) {
    SCOPED_TRACE(text);
    auto guid = ParseGuid(text);
    ASSERT_TRUE(guid.has_value());
    EXPECT_EQ(*guid, kCallerId);
  }
}

// Each text breaks one rule: empty, a digit short, a digit too many, a wrong separator, a letter
// that isn't hex, or a brace on one side only. The last has the right 36 characters but its dashes
// are misplaced, so a length check alone wouldn't refuse it.
TEST(GuidText, RejectsMalformedText) {
  for (const char *text : {"", "1F4FD693-73FA-4374-9080-82C49A04618", "1F4FD693-73FA-4374-9080-82C49A04618CC",
                           "1F4FD693_73FA-4374-9080-82C49A04618C", "1F4FD69G-73FA-4374-9080-82C49A04618C",
                           "{1F4FD693-73FA-4374-9080-82C49A04618C", "1F4FD693-73FA-4374-9080-82C49A04618C}",
                           "1F4FD69373FA437490808-2C49A04618C-xx"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseGuid(text).has_value());
  }
}

TEST(GuidText, FormatsUpperCaseRegistryFormAndRoundTrips) {
  EXPECT_EQ(GuidToString(kCallerId), "1F4FD693-73FA-4374-9080-82C49A04618C");
  // ParseGuid returns an optional, and an empty one never equals a GUID, so this fails on a
  // refused parse too.
  EXPECT_EQ(ParseGuid(GuidToString(kCallerId)), kCallerId);
}

TEST(GuidHashing, KeysAnUnorderedMap) {
  EFI_GUID other = kCallerId;
  // Flips the lowest bit of the last byte, 0x8C to 0x8D, making the two keys as alike as they can
  // be.
  other.Data4[7] ^= 1;
  std::unordered_map<EFI_GUID, int, GuidHash, GuidEq> map;
  map[kCallerId] = 1;
  map[other] = 2;
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(kCallerId), 1);
  EXPECT_EQ(map.at(other), 2);
  // A map would still work with equal hashes. This shows that the last byte takes part in the
  // hash.
  EXPECT_NE(GuidHash{}(kCallerId), GuidHash{}(other));
}

struct TypeCase {
  const char *name;
  std::uint8_t value;
};

// File and section types number the same names differently: RAW is 0x01 here and 0x19 for
// sections. The two tables must stay apart.
TEST(PiTypeNames, FileTypesBothWays) {
  const TypeCase cases[] = {
      {"RAW", 0x01},
      {"FREEFORM", 0x02},
      {"SECURITY_CORE", 0x03},
      {"PEI_CORE", 0x04},
      {"DXE_CORE", 0x05},
      {"PEIM", 0x06},
      {"DRIVER", 0x07},
      {"COMBINED_PEIM_DRIVER", 0x08},
      {"APPLICATION", 0x09},
      {"MM", 0x0A},
      {"FIRMWARE_VOLUME_IMAGE", 0x0B},
      {"COMBINED_MM_DXE", 0x0C},
      {"MM_CORE", 0x0D},
      {"MM_STANDALONE", 0x0E},
      {"MM_CORE_STANDALONE", 0x0F},
      {"PAD", 0xF0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseFileType(c.name), c.value);
    EXPECT_EQ(FileTypeName(c.value), c.name);
  }
  EXPECT_EQ(ParseFileType("freeform"), 0x02);
  // "SMM" is accepted on input only; 0x0A is written back as "MM".
  EXPECT_EQ(ParseFileType("SMM"), 0x0A);
  EXPECT_EQ(ParseFileType("0xC0"), 0xC0);
  // A value without a name becomes hex text that ParseFileType reads back.
  EXPECT_EQ(FileTypeName(0xC0), "0xC0");
  EXPECT_FALSE(ParseFileType("FREE_FORM").has_value());
  // 0x100 doesn't fit the one-byte type and must be refused, not cut down to 0x00.
  EXPECT_FALSE(ParseFileType("0x100").has_value());
}

TEST(PiTypeNames, SectionTypesBothWays) {
  const TypeCase cases[] = {
      {"COMPRESSION", 0x01},
      {"GUID_DEFINED", 0x02},
      {"DISPOSABLE", 0x03},
      {"PE32", 0x10},
      {"PIC", 0x11},
      {"TE", 0x12},
      {"DXE_DEPEX", 0x13},
      {"VERSION", 0x14},
      {"USER_INTERFACE", 0x15},
      {"COMPATIBILITY16", 0x16},
      {"FIRMWARE_VOLUME_IMAGE", 0x17},
      {"FREEFORM_SUBTYPE_GUID", 0x18},
      {"RAW", 0x19},
      {"PEI_DEPEX", 0x1B},
      {"MM_DEPEX", 0x1C},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseSectionType(c.name), c.value);
    EXPECT_EQ(SectionTypeName(c.value), c.name);
  }
  EXPECT_EQ(ParseSectionType("SMM_DEPEX"), 0x1C);
  // 0x1A has no name in the table above, so it falls back to hex.
  EXPECT_EQ(SectionTypeName(0x1A), "0x1A");
  // Names must match in full; beginning with "RAW" isn't enough.
  EXPECT_FALSE(ParseSectionType("RAWDATA").has_value());
}

}  // namespace
