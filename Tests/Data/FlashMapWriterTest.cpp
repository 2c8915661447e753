// Flash device maps as the writer lays them down, their JSON description,
// and the dump of well-formed and broken maps.

#include <gtest/gtest.h>

#include <cstring>

#include "Host/Formats/FlashMapWriter.h"
#include "Host/Formats/JsonValues.h"
#include "Host/Base/Guid.h"

using namespace pelorin::host;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds flash maps from small specs and checks the bytes at fixed offsets, then checks that a
// JSON description leads to the same map and flash image, that faulty descriptions are refused
// with the path of the fault, and that the dump reports sound and damaged maps. The tests share
// TwoRegions as a starting point and change a few fields, so the expected offsets follow from its
// values: a 28-byte header, then entries 84 bytes apart unless the spec sets another stride.
// BuildFlashMap returns the map and the flash contents separately, and the digests in the map are
// checked against the flash bytes they cover.
constexpr EFI_GUID kIdType = {0x773C5374, 0x81D1, 0x4D43, {0xB2, 0x93, 0xF3, 0xD7, 0x4F, 0x18, 0x1D, 0x6B}};
constexpr EFI_GUID kVarType = {0xD9DDACA2, 0x0816, 0x48F3, {0xAD, 0xED, 0x6B, 0x71, 0x65, 0x6B, 0x24, 0x8A}};

// Known SHA-256 digests.
const char kSha256Abc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const char kSha256Empty[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Copies through memcpy because `at` need not be aligned for a 32-bit read. The value comes out in
// host byte order, and the caller must make sure that four bytes exist at `at`.
std::uint32_t Get32(const Bytes &b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
std::uint64_t Get64(const Bytes &b, std::size_t at) {
  std::uint64_t v;
  std::memcpy(&v, b.data() + at, 8);
  return v;
}
// Adds the header bytes modulo 256. The checksum byte is part of the sum, so a sound header gives
// 0; the map must hold at least 28 bytes.
std::uint8_t HeaderSum(const Bytes &map) {
  std::uint8_t s = 0;
  for (std::size_t i = 0; i < 28; ++i) s = static_cast<std::uint8_t>(s + map[i]);
  return s;
}

// Region a covers 0x10 to 0x12, and region b is empty at 0x20. Neither sets a digest, so the
// writer computes both. Tests index spec.regions in this order, which is also the order of the
// entries in the map.
FlashMapSpec TwoRegions() {
  FlashMapSpec spec;
  spec.flashBase = 0xFF000000;
  FlashRegionSpec a;
  a.type = kVarType;
  a.offset = 0x10;
  a.size = 3;
  a.contents = {'a', 'b', 'c'};
  FlashRegionSpec b;
  b.type = kIdType;
  b.boardId = 5;
  b.id = 0xFFFF;
  b.idFlags = 0x8000;
  b.offset = 0x20;
  b.size = 0;
  b.attributes = 1;
  spec.regions = {a, b};
  return spec;
}

TEST(FlashMapWriter, HeaderEntriesAndDigests) {
  FlashMapImage image = BuildFlashMap(TwoRegions());
  const Bytes &map = image.map;
  ASSERT_EQ(map.size(), 28u + 2 * 84);
  EXPECT_EQ(std::memcmp(map.data(), "ZFDM", 4), 0);
  EXPECT_EQ(Get32(map, 4), 28u + 2 * 84) << "Size";
  EXPECT_EQ(Get32(map, 8), 28u) << "EntryOffset";
  EXPECT_EQ(Get32(map, 12), 84u) << "EntrySize";
  EXPECT_EQ(map[16], 0) << "HashMethod SHA-256";
  EXPECT_EQ(Get64(map, 20), 0xFF000000u) << "FlashBase";
  EXPECT_EQ(HeaderSum(map), 0) << "the 28 header bytes sum to 0";

  // Offsets within an entry: type at 0, BoardId at 16, Id at 18, IdFlags at 20, offset at 32, size
  // at 40, attributes at 48 and the digest at 52. The 32 digest bytes end at 84, the default
  // stride.
  const std::size_t e0 = 28, e1 = 28 + 84;
  EXPECT_EQ(std::memcmp(map.data() + e0, &kVarType, 16), 0);
  EXPECT_EQ(Get64(map, e0 + 32), 0x10u);
  EXPECT_EQ(Get64(map, e0 + 40), 3u);
  EXPECT_EQ(ToHex(map.data() + e0 + 52, 32), kSha256Abc);
  EXPECT_EQ(std::memcmp(map.data() + e1, &kIdType, 16), 0);
  // The 16-bit fields are put together low byte first, so these checks pin down the byte order in
  // the map whatever the host uses.
  EXPECT_EQ(map[e1 + 16] | (map[e1 + 17] << 8), 5) << "BoardId";
  EXPECT_EQ(map[e1 + 18] | (map[e1 + 19] << 8), 0xFFFF) << "Id";
  EXPECT_EQ(map[e1 + 20] | (map[e1 + 21] << 8), 0x8000) << "IdFlags";
  EXPECT_EQ(Get32(map, e1 + 48), 1u) << "Attributes";
  EXPECT_EQ(ToHex(map.data() + e1 + 52, 32), kSha256Empty) << "a region of 0 bytes hashes the empty message";

  // Region a ends at 0x10 + 3 = 0x13 and region b at 0x20 + 0 = 0x20. The empty region thus still
  // sets the length of the flash.
  ASSERT_EQ(image.flash.size(), 0x20u) << "flash ends with the furthest region";
  EXPECT_EQ(image.flash[0x0F], 0xFF) << "flash outside regions is erased";
  EXPECT_EQ(std::memcmp(image.flash.data() + 0x10, "abc", 3), 0);
  EXPECT_EQ(image.flashBase, 0xFF000000u);
}

TEST(FlashMapWriter, EntryStrideFillAndExplicitDigests) {
  FlashMapSpec spec = TwoRegions();
  spec.entrySize = 96;
  // The contents stay three bytes long, so the remaining 8 - 3 = 5 bytes of the region come from
  // the fill value.
  spec.regions[0].size = 8;
  spec.regions[0].fill = 0x5A;
  std::array<std::uint8_t, 32> fixed;
  fixed.fill(0x11);
  // A digest in the spec replaces the computed one. Region b is empty, so without this its entry
  // would hold kSha256Empty.
  spec.regions[1].hash = fixed;
  FlashMapImage image = BuildFlashMap(spec);
  ASSERT_EQ(image.map.size(), 28u + 2 * 96);
  EXPECT_EQ(Get32(image.map, 4), 28u + 2 * 96);
  // For the first entry these are map bytes 112 to 123, between the end of its digest and the
  // start of the second entry at 124.
  for (std::size_t i = 84; i < 96; ++i) EXPECT_EQ(image.map[28 + i], 0) << "bytes beyond the 84 defined ones";
  EXPECT_EQ(std::memcmp(image.map.data() + 28 + 96, &kIdType, 16), 0) << "second entry one stride on";
  EXPECT_EQ(std::memcmp(image.flash.data() + 0x10, "abc\x5A\x5A\x5A\x5A\x5A", 8), 0);
  EXPECT_EQ(Bytes(image.map.begin() + 28 + 96 + 52, image.map.begin() + 28 + 96 + 84), Bytes(32, 0x11));
  // The first digest covers the region as it lies in flash, fill included.
  auto digest = Sha256(std::span<const std::uint8_t>(image.flash).subspan(0x10, 8));
  EXPECT_EQ(std::memcmp(image.map.data() + 28 + 52, digest.data(), 32), 0);
}

TEST(FlashMapWriter, KnobsForMalformedMaps) {
  FlashMapSpec spec = TwoRegions();
  spec.badChecksum = true;
  // With the knob set the header sums to exactly 1, so a test can tell the deliberate fault from a
  // random one.
  EXPECT_EQ(HeaderSum(BuildFlashMap(spec).map), 1);

  spec = TwoRegions();
  // Size, entry offset, signature and map length are set independently of one another, and the
  // writer stores them without making them agree. Two entries from offset 40 would need 40 + 168 =
  // 208 bytes; the cut at 60 leaves the first 20 bytes of the first entry, enough for its 16-byte
  // type.
  spec.size = 1000;
  spec.entryOffset = 40;
  spec.signature = 0x4D44465B;
  spec.mapLength = 60;
  Bytes map = BuildFlashMap(spec).map;
  ASSERT_EQ(map.size(), 60u) << "cut to mapLength";
  EXPECT_EQ(Get32(map, 0), 0x4D44465Bu);
  EXPECT_EQ(Get32(map, 4), 1000u);
  EXPECT_EQ(Get32(map, 8), 40u);
  EXPECT_EQ(HeaderSum(map), 0) << "the checksum still covers what was written";
  EXPECT_EQ(std::memcmp(map.data() + 40, &kVarType, 16), 0) << "entries start at EntryOffset";

  spec = TwoRegions();
  // With a stride of 0 the two regions add no entry bytes, and only the header remains.
  spec.entrySize = 0;
  map = BuildFlashMap(spec).map;
  EXPECT_EQ(map.size(), 28u);
  EXPECT_EQ(Get32(map, 12), 0u);

  spec = TwoRegions();
  // Region a starts at 0x10, just where this flash ends, so its three bytes have no room. The
  // writer throws rather than growing the flash.
  spec.flashSize = 0x10;
  EXPECT_THROW(BuildFlashMap(spec), DescriptionError) << "a region beyond the flash";
}

TEST(FlashMapJson, DescriptionBuildsTheSameMap) {
  // Mixes the accepted spellings on purpose: numbers as hex strings or plain decimals (32768 is
  // 0x8000, 32 is 0x20), GUIDs in either case, and "auto" for a computed digest, which must equal
  // leaving the digest out.
  auto json = nlohmann::json::parse(R"({
    "flashBase": "0xFF000000", "entrySize": 84, "hashMethod": 0,
    "regions": [
      { "type": "d9ddaca2-0816-48f3-aded-6b71656b248a", "offset": "0x10", "size": 3, "hex": "616263" },
      { "type": "773C5374-81D1-4D43-B293-F3D74F181D6B", "boardId": 5, "id": "0xFFFF", "idFlags": 32768,
        "offset": 32, "size": 0, "attributes": 1, "hash": "auto" }
    ] })");
  FlashMapImage fromJson = BuildFlashMap(ParseFlashMapDescription(json, "/flashMap", "."));
  FlashMapImage direct = BuildFlashMap(TwoRegions());
  EXPECT_EQ(fromJson.map, direct.map);
  EXPECT_EQ(fromJson.flash, direct.flash);

  auto filled = nlohmann::json::parse(R"({ "regions": [ { "type": "773C5374-81D1-4D43-B293-F3D74F181D6B",
      "size": 4, "fill": "0xAB", "place": false,
      "hash": "0000000000000000000000000000000000000000000000000000000000000000" } ] })");
  FlashMapImage unplaced = BuildFlashMap(ParseFlashMapDescription(filled, "", "."));
  EXPECT_TRUE(unplaced.flash.empty()) << "a region not placed takes no flash";
  // The digest starts at 28 + 52 = 80 and the range runs to the end of the map. A length of 32
  // therefore also shows that the entry has the default 84 bytes.
  EXPECT_EQ(Bytes(unplaced.map.begin() + 28 + 52, unplaced.map.end()), Bytes(32, 0));
}

TEST(FlashMapJson, ErrorsNameThePlace) {
  struct Case {
    const char *json;
    const char *message;
  };
  // Expected messages are prefixes, given in full only where the wording matters. 65536 is one
  // more than 16 bits hold, "abc" has an odd number of digits, and "0102" is two bytes for a size
  // of 1. The 20-digit flashBase exceeds 64 bits, so the JSON parser keeps it as a floating-point
  // number, hence 1e+20 in the message.
  const Case cases[] = {
      {R"({"regions": [{"type": "nope"}]})", "/flashMap/regions/0/type:"},
      {R"({"regions": [{}]})", "/flashMap/regions/0: missing \"type\""},
      {R"({"regions": [{"type": "773C5374-81D1-4D43-B293-F3D74F181D6B", "hex": "abc"}]})", "/flashMap/regions/0/hex:"},
      {R"({"regions": [{"type": "773C5374-81D1-4D43-B293-F3D74F181D6B", "hash": "00"}]})",
       "/flashMap/regions/0/hash: expected 64 hex digits or \"auto\""},
      {R"({"regions": [{"type": "773C5374-81D1-4D43-B293-F3D74F181D6B", "size": 1, "hex": "0102"}]})",
       "/flashMap/regions/0/size:"},
      {R"({"regions": [{"type": "773C5374-81D1-4D43-B293-F3D74F181D6B", "id": 65536}]})",
       "/flashMap/regions/0/id: out of range: 65536 is not in 0 to 65535 (0xFFFF)"},
      {R"({"regions": [{"type": "773C5374-81D1-4D43-B293-F3D74F181D6B", "offset": -1}]})",
       "/flashMap/regions/0/offset: out of range"},
      {R"({"regions": [{"type": "773C5374-81D1-4D43-B293-F3D74F181D6B", "hash": "auto!"}]})",
       "/flashMap/regions/0/hash: expected 64 hex digits or \"auto\""},
      {R"({"regions": [{"type": "773C5374-81D1-4D43-B293-F3D74F181D6B", "size": 1.5}]})",
       "/flashMap/regions/0/size: expected a whole number, found 1.5"},
      {R"({"flashBase": 99999999999999999999})",
       "/flashMap/flashBase: out of range: 1e+20 is not in 0 to 18446744073709551615 (0xFFFFFFFFFFFFFFFF)"},
      {R"({"flashBase": "0xZZ"})", "/flashMap/flashBase:"},
      {R"({"signature": "ZFD"})", "/flashMap/signature:"},
      {R"({"entrysize": 84})", "/flashMap/entrysize: unknown key"},
      {R"([])", "/flashMap: expected an object"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.json);
    try {
      ParseFlashMapDescription(nlohmann::json::parse(c.json), "/flashMap", ".");
      // FAIL returns from the test, so the first description wrongly accepted also ends the cases
      // after it.
      FAIL() << "accepted";
    } catch (const DescriptionError &e) {
      // rfind with start position 0 can match only at the beginning, which makes this a prefix
      // test.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
}

TEST(FlashMapDump, ChecksDigestsAndSurvivesBrokenMaps) {
  FlashMapImage image = BuildFlashMap(TwoRegions());
  std::string dump = DumpFlashMap(image.map, image.flash, image.flashBase);
  EXPECT_NE(dump.find("Checksum    valid"), std::string::npos) << dump;
  EXPECT_NE(dump.find("(matches the flash)"), std::string::npos) << dump;
  // Flips one bit of the 'b' at 0x11, inside region a. The map keeps its old digest, so the dump
  // must notice the difference by hashing the flash again.
  image.flash[0x11] ^= 1;
  EXPECT_NE(DumpFlashMap(image.map, image.flash, image.flashBase).find("does NOT match"), std::string::npos);

  FlashMapSpec spec = TwoRegions();
  // Only the Size field changes; the map still holds 196 bytes. The dump has to stop at the bytes
  // it was given and not trust the header.
  spec.size = 0xFFFFFFFF;  // entries far past the bytes given
  EXPECT_NE(DumpFlashMap(BuildFlashMap(spec).map).find("runs past the bytes given"), std::string::npos);
  spec = TwoRegions();
  // The number of entries can't be worked out by dividing by a stride of 0, so the dump must say
  // so instead.
  spec.entrySize = 0;
  EXPECT_NE(DumpFlashMap(BuildFlashMap(spec).map).find("none can be counted"), std::string::npos);
  EXPECT_NE(DumpFlashMap(Bytes(10, 0)).find("shorter than the 28-byte header"), std::string::npos);
}

}  // namespace
