// Queries of the flash device map library on maps built by the flash-map
// writer. The library runs inside a loaded module image; its map pointer
// is aimed straight at the test's map so that each query is seen on its
// own, without the constructor's location and publication.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Tests/FlashMap/FlashMapSupport.h"

namespace pelorin::test {
namespace {

namespace guids = host::guids;

// Fixture for single queries. The service libraries are constructed but the map library's
// constructor is not run, so there is no copy, no event and no protocol: the queries read the
// test's own buffer directly.
class FlashQueryTest : public ::testing::Test {
 protected:
  void SetUp() override { lib.ConstructServices(); }

  // Builds the map, places its flash, and makes it the map in use.
  PlacedMap &Use(FlashMapSpec spec, bool relocate = true) {
    // The new map is built before the old one is released, and the library's pointer is moved
    // right after, so no query runs against a freed map. A reference returned by an earlier Use is
    // dead after the next one.
    map = std::make_unique<PlacedMap>(p, std::move(spec), relocate);
    lib.Map() = map->Header();
    return *map;
  }

  // Order matters: the image is loaded from `p` and `lib` is built from both, so they must be
  // declared in this sequence.
  Platform p;
  Image &image = p.LoadImage("Pelorin");
  FlashLib lib{p, image};
  std::unique_ptr<PlacedMap> map;
};

// Writes a 32-bit header field and makes the header sum to 0 again.
void PatchHeader(std::vector<uint8_t> &bytes, size_t offset, uint32_t value) {
  // Lets the malformed-map cases reach the check they are about: without a new checksum, every
  // patched header could be refused for its sum instead.
  std::memcpy(bytes.data() + offset, &value, sizeof value);
  uint8_t sum = 0;
  for (size_t i = 0; i < host::kFlashMapHeaderSize; ++i) {
    if (i != host::kFlashMapChecksumOffset) sum = static_cast<uint8_t>(sum + bytes[i]);
  }
  // Example: if the other 27 bytes sum to 0x30, the checksum becomes 0xD0, and 0x30 + 0xD0 =
  // 0x100, which is 0 in eight bits. A sum of 0 gives 0x100, which the cast turns into 0.
  bytes[host::kFlashMapChecksumOffset] = static_cast<uint8_t>(0x100 - sum);
}

// ---------------------------------------------------------------------------
// The status table: by the first condition that holds, in the table's order.
// ---------------------------------------------------------------------------
enum Condition : unsigned {
  // Bit flags, so that one test can switch on several conditions at once. The order from low to
  // high is the order in which the library's checks are expected to decide.
  kAtRuntime = 1u << 0,
  kNoMap = 1u << 1,
  kBadSignature = 1u << 2,
  kBadChecksum = 1u << 3,
  kNoHashProtocol = 1u << 4,
  kInstanceZero = 1u << 5,
  kTooFewMatches = 1u << 6,
  kBadDigest = 1u << 7,
};

// One row of expectations: the status of each query when `condition` is the first that holds.
// Adding `laterRows` must not change any of them, which is what proves the order of the checks.
struct StatusRow {
  const char *name;
  unsigned condition;  // the row's own condition
  unsigned laterRows;  // conditions further down that may hold at the same time
  // The entry query reports the exact reason, while the region and by-id queries turn every
  // failure but EFI_UNSUPPORTED into EFI_NOT_FOUND.
  EFI_STATUS count, entry, region, byId;
  // Reading the flash base needs a map with a valid signature, but no valid checksum and no hash
  // service.
  bool flashBaseAnswers;
};

// `laterRows` names just conditions that can be combined with the row's own. Instance zero and too
// few matches, for example, both set the instance number, so they never appear together.
const StatusRow kStatusRows[] = {
    {"AtRuntime", kAtRuntime, kBadChecksum | kNoHashProtocol | kBadDigest, EFI_UNSUPPORTED, EFI_UNSUPPORTED,
     EFI_UNSUPPORTED, EFI_UNSUPPORTED, false},
    {"NoMap", kNoMap, kNoHashProtocol | kInstanceZero, EFI_NOT_FOUND, EFI_NOT_FOUND, EFI_NOT_FOUND, EFI_NOT_FOUND,
     false},
    {"BadSignature", kBadSignature, kBadChecksum | kNoHashProtocol | kBadDigest, EFI_NOT_FOUND, EFI_NOT_FOUND,
     EFI_NOT_FOUND, EFI_NOT_FOUND, false},
    {"BadChecksum", kBadChecksum, kNoHashProtocol | kInstanceZero, EFI_SECURITY_VIOLATION, EFI_SECURITY_VIOLATION,
     EFI_NOT_FOUND, EFI_NOT_FOUND, true},
    {"NoHashProtocol", kNoHashProtocol, kInstanceZero, EFI_SUCCESS, EFI_NOT_READY, EFI_NOT_FOUND, EFI_NOT_FOUND, true},
    {"InstanceZero", kInstanceZero, kBadDigest, EFI_SUCCESS, EFI_INVALID_PARAMETER, EFI_NOT_FOUND, EFI_NOT_FOUND, true},
    {"TooFewMatches", kTooFewMatches, kBadDigest, EFI_SUCCESS, EFI_NOT_FOUND, EFI_NOT_FOUND, EFI_NOT_FOUND, true},
    {"BadDigest", kBadDigest, 0, EFI_SUCCESS, EFI_SECURITY_VIOLATION, EFI_NOT_FOUND, EFI_NOT_FOUND, true},
    {"Otherwise", 0, 0, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, true},
};

// The bool chooses between the row's condition alone and the condition together with its later
// rows.
class StatusTableTest : public FlashQueryTest, public ::testing::WithParamInterface<std::tuple<StatusRow, bool>> {};

TEST_P(StatusTableTest, FirstConditionThatHoldsDecides) {
  const auto &[row, withLaterRows] = GetParam();
  const unsigned conditions = row.condition | (withLaterRows ? row.laterRows : 0);

  // Two regions of the id type for board 0 and id 7; the entry queries ask
  // for that type, the by-id query for id 7.
  FlashMapSpec spec;
  // Both regions match in type, board and id, so instances 1 and 2 exist and instance 3 is the
  // first that does not.
  spec.regions = {Region(kFlashMapIdRegionTypeGuid, 0x0000, 0, 7), Region(kFlashMapIdRegionTypeGuid, 0x1000, 0, 7)};
  if (conditions & kBadDigest) {
    for (auto &r : spec.regions) r = WithBadDigest(r);
  }
  if (conditions & kBadSignature) spec.signature = 0x4D44465B;  // "[FDM"
  if (conditions & kBadChecksum) spec.badChecksum = true;
  PlacedMap &placed = Use(spec);
  // Has to come after Use, which aims the library's pointer at the new map.
  if (conditions & kNoMap) lib.Map() = nullptr;
  if (conditions & kNoHashProtocol) {
    ASSERT_TRUE(p.RemoveProtocol(guids::kHashProtocol));
  }
  if (conditions & kAtRuntime) lib.AtRuntime() = TRUE;
  // Zero is tested first: 0 for the instance-zero rows, 3 to ask for one more match than the map
  // has, otherwise 1.
  const UINT8 instance = (conditions & kInstanceZero) ? 0 : (conditions & kTooFewMatches) ? 3 : 1;

  // A pattern no query would return here. Finding it unchanged after a failure shows that the
  // outputs are written on success only.
  constexpr UINT64 kSentinel = 0x5A5A5A5A5A5A5A5AULL;
  UINT8 count = 0xEE;
  EXPECT_EQ(lib.EntryCount(&count), row.count);
  // On success the count is 2 even if the regions' digests are bad, because counting does not look
  // at the regions.
  EXPECT_EQ(count, row.count == EFI_SUCCESS ? 2 : 0xEE);

  FLASH_MAP_REGION_ID id;
  std::memset(&id, 0xEE, sizeof id);
  UINT64 offset = kSentinel, size = kSentinel;
  UINT32 attributes = 0xEEEEEEEE;
  EXPECT_EQ(lib.Entry(kFlashMapIdRegionTypeGuid, instance, &id, &offset, &size, &attributes), row.entry);
  if (row.entry == EFI_SUCCESS) {
    EXPECT_EQ(id.Id, 7);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(size, kRegionSize);
  } else {
    // Two bytes of the 0xEE fill read as one 16-bit field: the id was not touched.
    EXPECT_EQ(id.Id, 0xEEEE);
    EXPECT_EQ(offset, kSentinel);
    EXPECT_EQ(size, kSentinel);
    EXPECT_EQ(attributes, 0xEEEEEEEEu);
  }

  UINT64 address = kSentinel;
  // The entry query may have written the size, so it is set back before the next query is judged
  // by it.
  size = kSentinel;
  EXPECT_EQ(lib.Region(kFlashMapIdRegionTypeGuid, instance, &address, &size), row.region);
  EXPECT_EQ(address, row.region == EFI_SUCCESS ? placed.Base() : kSentinel);
  EXPECT_EQ(size, row.region == EFI_SUCCESS ? kRegionSize : kSentinel);
  // The forms without a status go through the same conditions, so they must give the value where
  // the status form succeeds and 0 where it fails.
  EXPECT_EQ(lib.RegionAddress(kFlashMapIdRegionTypeGuid, instance), row.region == EFI_SUCCESS ? placed.Base() : 0);
  EXPECT_EQ(lib.RegionSize(kFlashMapIdRegionTypeGuid, instance), row.region == EFI_SUCCESS ? kRegionSize : 0);

  address = kSentinel;
  size = kSentinel;
  EXPECT_EQ(lib.RegionById(7, instance, &address, &size), row.byId);
  EXPECT_EQ(address, row.byId == EFI_SUCCESS ? placed.Base() : kSentinel);
  EXPECT_EQ(size, row.byId == EFI_SUCCESS ? kRegionSize : kSentinel);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(lib.RegionAddressById(7, instance)),
            row.byId == EFI_SUCCESS ? placed.Base() : 0);

  EXPECT_EQ(lib.FlashBase(), row.flashBaseAnswers ? placed.Base() : 0);
}

// Nine rows times two settings give 18 tests. For the last row both settings are the same, since
// it has no later conditions.
INSTANTIATE_TEST_SUITE_P(Rows, StatusTableTest, ::testing::Combine(::testing::ValuesIn(kStatusRows), ::testing::Bool()),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_WithLaterConditions" : "_Alone");
                         });

// ---------------------------------------------------------------------------
// Header checksum and entry count
// ---------------------------------------------------------------------------
struct ChecksumCase {
  const char *name;
  // Pairs of offset and value; bytes not listed stay 0.
  std::vector<std::pair<size_t, uint8_t>> bytes;  // header bytes set on a zero header
  bool valid;
};

// Tests the sum alone on bare bytes. The wrapping cases add up to 256, such as 0x80 + 0x80 or 0xFF
// + 0x01, and so count as 0.
TEST_F(FlashQueryTest, ChecksumIsTheEightBitSumOfTheTwentyEightHeaderBytes) {
  const ChecksumCase cases[] = {
      {"all zero", {}, true},
      {"last byte 1", {{27, 1}}, false},
      {"sum wraps to 0", {{0, 0x80}, {27, 0x80}}, true},
      {"reserved bytes count", {{17, 1}}, false},
      {"reserved bytes sum to 256", {{18, 0xFF}, {19, 0x01}}, true},
      {"byte 28 is not header", {{28, 1}}, true},
  };
  for (const auto &c : cases) {
    // Four bytes longer than the header, so that byte 28 can be set to show that the sum stops at
    // byte 27.
    std::array<uint8_t, 32> header{};
    for (auto [offset, value] : c.bytes) header[offset] = value;
    EXPECT_EQ(lib.ChecksumValid(header.data()), c.valid ? TRUE : FALSE) << c.name;
  }
}

// The expected count is (Size - 28) / entrySize, cut to eight bits. With three entries of 84 bytes
// and a tail of 83 that is 335 / 84 = 3.
struct CountCase {
  const char *name;
  size_t entries;
  uint32_t entrySize;
  uint32_t tailBytes;  // bytes after the last whole entry, inside Size
  UINT8 expected;
};

TEST_F(FlashQueryTest, EntryCountIsTheLowEightBitsOfTheQuotient) {
  // 256 entries give a count of 0 and 300 give 300 - 256 = 44, so a caller cannot take the count
  // for the true number of entries in a large map.
  const CountCase cases[] = {
      {"empty", 0, 84, 0, 0},           {"three", 3, 84, 0, 3},   {"wider stride", 3, 100, 0, 3},
      {"partial tail", 3, 84, 83, 3},   {"255", 255, 84, 0, 255}, {"256 wraps", 256, 84, 0, 0},
      {"300 keeps 44", 300, 84, 0, 44},
  };
  for (const auto &c : cases) {
    FlashMapSpec spec;
    spec.entrySize = c.entrySize;
    for (size_t i = 0; i < c.entries; ++i) spec.regions.push_back(Region(kOtherRegionTypeGuid, i * kRegionSize));
    const uint32_t size = static_cast<uint32_t>(28 + c.entries * c.entrySize + c.tailBytes);
    spec.size = size;
    // The buffer is made as long as Size claims, so the tail bytes really exist behind the last
    // whole entry.
    spec.mapLength = size;
    Use(spec);
    UINT8 count = 0;
    EXPECT_EQ(lib.EntryCount(&count), EFI_SUCCESS) << c.name;
    EXPECT_EQ(count, c.expected) << c.name;
  }
}

// The map has 300 entries but reports 44. A walk limited by that count would stop long before
// instance 255.
TEST_F(FlashQueryTest, EntryWalkIsBoundedBySizeNotByTheCount) {
  FlashMapSpec spec;
  for (size_t i = 0; i < 300; ++i) spec.regions.push_back(Region(kOtherRegionTypeGuid, i * kRegionSize));
  Use(spec);
  UINT8 count = 0;
  ASSERT_EQ(lib.EntryCount(&count), EFI_SUCCESS);
  ASSERT_EQ(count, 44);
  FLASH_MAP_REGION_ID id;
  UINT64 offset = 0, size = 0;
  UINT32 attributes = 0;
  EXPECT_EQ(lib.Entry(kOtherRegionTypeGuid, 255, &id, &offset, &size, &attributes), EFI_SUCCESS);
  // Instance numbers start at 1, so instance 255 is entry 254. It is also the highest number that
  // fits the UINT8 parameter.
  EXPECT_EQ(offset, 254 * kRegionSize);
}

// ---------------------------------------------------------------------------
// The entry query
// ---------------------------------------------------------------------------
TEST_F(FlashQueryTest, InstancesCountEntriesOfTheirTypeInMapOrder) {
  // The two types are interleaved to show that entries of another type do not advance the instance
  // number.
  FlashMapSpec spec;
  spec.regions = {Region(kVariableLibRegionTypeGuid, 0x0000), Region(kOtherRegionTypeGuid, 0x1000),
                  Region(kOtherRegionTypeGuid, 0x2000), Region(kVariableLibRegionTypeGuid, 0x3000),
                  Region(kVariableLibRegionTypeGuid, 0x4000)};
  PlacedMap &placed = Use(spec);

  // Worked through: the variable type sits at 0x0000, 0x3000 and 0x4000, so its instance 2 is
  // 0x3000 although that is the fourth entry. Instance 4 and a type that does not occur are both
  // not found.
  struct {
    const EFI_GUID *type;
    UINT8 instance;
    std::optional<uint64_t> offset;
  } const cases[] = {
      {&kVariableLibRegionTypeGuid, 1, 0x0000}, {&kVariableLibRegionTypeGuid, 2, 0x3000},
      {&kVariableLibRegionTypeGuid, 3, 0x4000}, {&kVariableLibRegionTypeGuid, 4, std::nullopt},
      {&kOtherRegionTypeGuid, 2, 0x2000},       {&kFlashMapIdRegionTypeGuid, 1, std::nullopt},
  };
  for (const auto &c : cases) {
    UINT64 address = 0, size = 0;
    const EFI_STATUS status = lib.Region(*c.type, c.instance, &address, &size);
    if (c.offset) {
      EXPECT_EQ(status, EFI_SUCCESS) << "instance " << int(c.instance);
      EXPECT_EQ(address, placed.Base() + *c.offset);
    } else {
      EXPECT_EQ(status, EFI_NOT_FOUND) << "instance " << int(c.instance);
    }
  }
}

// The query must pass the stored values through: all 16 id bytes, also those without a meaning to
// the library, the raw offset, and the attributes with their unused bits.
TEST_F(FlashQueryTest, EntryHandsOutTheIdBytesTheOffsetAndTheAttributesAsStored) {
  FlashMapSpec spec;
  auto region = Region(kVariableLibRegionTypeGuid, 0x2000, 0x1234, 0x5678, 0x7ABC);
  region.attributes = 0xF0F0F0F0;  // bit 0 clear: verified
  spec.regions = {Region(kOtherRegionTypeGuid, 0x0000), region};
  PlacedMap &placed = Use(spec);
  // The ten id bytes that the library does not interpret.
  uint8_t *idBytes = placed.EntryBytes(1) + 16;
  // The id follows the 16-byte type GUID. Its first six bytes are the board, id and flags fields;
  // the rest get 0xC6 to 0xCF. The header checksum does not cover entries, so nothing has to be
  // recomputed.
  for (int i = 6; i < 16; ++i) idBytes[i] = static_cast<uint8_t>(0xC0 + i);

  FLASH_MAP_REGION_ID id;
  UINT64 offset = 0, size = 0;
  UINT32 attributes = 0;
  ASSERT_EQ(lib.Entry(kVariableLibRegionTypeGuid, 1, &id, &offset, &size, &attributes), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(&id, idBytes, sizeof id), 0);
  EXPECT_EQ(id.BoardId, 0x1234);
  EXPECT_EQ(id.IdFlags, 0x7ABC);
  EXPECT_EQ(offset, 0x2000u);  // the offset, not the address
  EXPECT_EQ(size, kRegionSize);
  EXPECT_EQ(attributes, 0xF0F0F0F0u);
  // The entry of the other type in front was passed over without hashing its region.
  EXPECT_EQ(p.CallCount("HASH.Hash"), 1u);
}

TEST_F(FlashQueryTest, AttributeBitZeroSkipsTheDigest) {
  FlashMapSpec spec;
  // Both digests are wrong, so the attribute bit is the one thing that can make the first lookup
  // succeed and the second fail.
  spec.regions = {WithNoHashCheck(WithBadDigest(Region(kVariableLibRegionTypeGuid, 0x0000))),
                  WithBadDigest(Region(kVariableLibRegionTypeGuid, 0x1000))};
  Use(spec);
  FLASH_MAP_REGION_ID id;
  UINT64 offset = 0, size = 0;
  UINT32 attributes = 0;
  EXPECT_EQ(lib.Entry(kVariableLibRegionTypeGuid, 1, &id, &offset, &size, &attributes), EFI_SUCCESS);
  EXPECT_EQ(attributes & FLASH_MAP_ATTRIBUTE_NO_HASH_CHECK, FLASH_MAP_ATTRIBUTE_NO_HASH_CHECK);
  // The check is skipped as a whole: the hash service is not even asked for its digest size.
  EXPECT_EQ(p.CallCount("HASH.GetHashSize"), 0u);
  EXPECT_EQ(p.CallCount("HASH.Hash"), 0u);
  EXPECT_EQ(lib.Entry(kVariableLibRegionTypeGuid, 2), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(p.CallCount("HASH.Hash"), 1u);
}

// No result is remembered between calls. A region that changes is refused at the next lookup and
// accepted again as soon as its bytes are restored.
TEST_F(FlashQueryTest, DigestIsVerifiedAgainAtEveryLookup) {
  FlashMapSpec spec;
  spec.regions = {Region(kVariableLibRegionTypeGuid, 0x0000)};
  PlacedMap &placed = Use(spec);
  EXPECT_EQ(lib.Entry(kVariableLibRegionTypeGuid, 1), EFI_SUCCESS);
  placed.Flash()[100] ^= 0x01;  // the region changes under the map
  EXPECT_EQ(lib.Entry(kVariableLibRegionTypeGuid, 1), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(lib.RegionAddress(kVariableLibRegionTypeGuid, 1), 0u);
  placed.Flash()[100] ^= 0x01;
  EXPECT_EQ(lib.RegionAddress(kVariableLibRegionTypeGuid, 1), placed.Base());
  // Four lookups, four digests: two through the entry query and two through the address query.
  EXPECT_EQ(p.CallCount("HASH.Hash"), 4u);
}

// With any hash method but 0 the digest cannot be checked, so an entry that needs the check is
// refused, and one with the no-check attribute is still usable.
TEST_F(FlashQueryTest, OnlyShaTwoFiftySixMapsAreVerified) {
  FlashMapSpec spec;
  spec.hashMethod = 1;
  spec.regions = {Region(kVariableLibRegionTypeGuid, 0x0000),
                  WithNoHashCheck(Region(kVariableLibRegionTypeGuid, 0x1000))};
  PlacedMap &placed = Use(spec);
  EXPECT_EQ(lib.Entry(kVariableLibRegionTypeGuid, 1), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(lib.Entry(kVariableLibRegionTypeGuid, 2), EFI_SUCCESS);
  EXPECT_EQ(lib.RegionAddress(kVariableLibRegionTypeGuid, 2), placed.Base() + 0x1000);
  EXPECT_EQ(p.CallCount("HASH.Hash"), 0u);
}

// A base of 0 plus an offset of 0 gives address 0, which the digest check rejects before hashing.
// Without the check the entry is handed out like any other.
TEST_F(FlashQueryTest, RegionAtAddressZeroFailsVerification) {
  FlashMapSpec spec;
  spec.flashBase = 0;
  auto atZero = Region(kVariableLibRegionTypeGuid, 0x0000);
  // Nothing is placed in memory for this region, as it would have to lie at address 0. For the
  // same reason the map is not relocated below.
  atZero.place = false;
  spec.regions = {atZero, WithNoHashCheck(atZero)};
  Use(spec, /*relocate=*/false);
  EXPECT_EQ(lib.Entry(kVariableLibRegionTypeGuid, 1), EFI_SECURITY_VIOLATION);
  EXPECT_EQ(lib.Entry(kVariableLibRegionTypeGuid, 2), EFI_SUCCESS);
  EXPECT_EQ(p.CallCount("HASH.Hash"), 0u);
}

// ---------------------------------------------------------------------------
// Region by id
// ---------------------------------------------------------------------------
struct ByIdCase {
  const char *name;
  std::optional<uint64_t> board;  // board-id protocol reports this; nullopt: no protocol
  // In map order, which decides both the instance numbers and how far a pass gets before a bad
  // digest.
  std::vector<FlashRegionSpec> regions;
  UINT16 id;
  UINT8 instance;
  int expected;                    // index of the region returned, -1: EFI_NOT_FOUND
  // Counts one lookup. It shows how many entries the passes visited, which the returned status
  // cannot.
  std::optional<unsigned> hashes;  // digests computed by the query, when the case is about them
};

class ByIdTest : public FlashQueryTest, public ::testing::WithParamInterface<ByIdCase> {};

// Shorthand for entries of the one type that the by-id query looks at.
FlashRegionSpec IdRegion(uint64_t offset, uint16_t board, uint16_t id, uint16_t flags = 0) {
  return Region(kFlashMapIdRegionTypeGuid, offset, board, id, flags);
}

TEST_P(ByIdTest, FindsTheRegion) {
  const auto &c = GetParam();
  // Without a value the protocol stays absent, which is a different case from a protocol that
  // reports board 0.
  if (c.board) p.InstallBoardId(*c.board);
  FlashMapSpec spec;
  spec.regions = c.regions;
  PlacedMap &placed = Use(spec);
  UINT64 address = 0, size = 0;
  const EFI_STATUS status = lib.RegionById(c.id, c.instance, &address, &size);
  // Has to be checked here: RegionAddressById further down performs a second lookup and would add
  // its own digests.
  if (c.hashes) {
    EXPECT_EQ(p.CallCount("HASH.Hash"), *c.hashes);
  }
  if (c.expected < 0) {
    EXPECT_EQ(status, EFI_NOT_FOUND);
    EXPECT_EQ(lib.RegionAddressById(c.id, c.instance), nullptr);
  } else {
    ASSERT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(address, placed.Base() + c.regions[static_cast<size_t>(c.expected)].offset);
    EXPECT_EQ(size, kRegionSize);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(lib.RegionAddressById(c.id, c.instance)), address);
  }
}

std::vector<ByIdCase> ByIdCases() {
  std::vector<FlashRegionSpec> noMatch255;
  for (uint64_t i = 0; i < 255; ++i) noMatch255.push_back(IdRegion(i * kRegionSize, 0, 1));
  return {
      {"CurrentBoardWinsOverAnEarlierBoardZeroEntry", 5, {IdRegion(0x0000, 0, 7), IdRegion(0x1000, 5, 7)}, 7, 1, 1, {}},
      {"BoardZeroEntryWhenTheBoardHasNone", 5, {IdRegion(0x0000, 3, 7), IdRegion(0x1000, 0, 7)}, 7, 1, 1, {}},
      {"LowSixteenBitsOfTheBoardId", 0x10005, {IdRegion(0x0000, 0, 7), IdRegion(0x1000, 5, 7)}, 7, 1, 1, {}},
      {"BoardReportingZeroGetsOnePass", 0, {IdRegion(0x0000, 5, 7), IdRegion(0x1000, 0, 7)}, 7, 1, 1, {}},
      {"NoBoardProtocolSeesOnlyBoardZero", std::nullopt, {IdRegion(0x0000, 5, 7)}, 7, 1, -1, {}},
      {"IdFlagsBitFifteenIsNeverCounted",
       0,
       {IdRegion(0x0000, 0, 7, 0x8000), IdRegion(0x1000, 0, 7, 0x7FFF)},
       7,
       1,
       1,
       {}},
      {"IdFlagsAboveBitFifteen", 0, {IdRegion(0x0000, 0, 7, 0xFFFF)}, 7, 1, -1, {}},
      {"SecondInstanceOfTheBoard",
       5,
       {IdRegion(0x0000, 5, 7), IdRegion(0x1000, 0, 7), IdRegion(0x2000, 5, 7)},
       7,
       2,
       2,
       {}},
      {"SecondPassCountsFromZeroAgain",
       5,
       {IdRegion(0x0000, 5, 7), IdRegion(0x1000, 0, 7), IdRegion(0x2000, 0, 7)},
       7,
       2,
       2,
       {}},
      {"OtherIdsDoNotCount", 0, {IdRegion(0x0000, 0, 8), IdRegion(0x1000, 0, 7)}, 7, 1, 1, {}},
      {"OtherTypesAreNotVerified",
       0,
       {WithBadDigest(Region(kOtherRegionTypeGuid, 0x0000, 0, 7)), IdRegion(0x1000, 0, 7)},
       7,
       1,
       1,
       1},
      {"FailingDigestEndsEachPass",
       5,
       {WithBadDigest(IdRegion(0x0000, 0, 9)), IdRegion(0x1000, 5, 7), IdRegion(0x2000, 0, 7)},
       7,
       1,
       -1,
       2},
      {"NoneOfTheIdTypeMatches", 5, {IdRegion(0x0000, 0, 1), IdRegion(0x1000, 5, 2)}, 7, 1, -1, 4},
      // The lookup after the last entry of the id type fails and hands out
      // nothing: the id of the entry found before it is not counted again.
      {"FailedLookupIsNotAMatch", 0, {IdRegion(0x0000, 0, 7), Region(kOtherRegionTypeGuid, 0x1000)}, 7, 2, -1, 1},
      {"NoEntries", 5, {}, 7, 1, -1, 0},
      {"TwoHundredFiftyFiveEntriesWithoutAMatch", 5, noMatch255, 7, 1, -1, 510},
      {"InstanceZeroIsNotFoundWithoutAWalk", 0, {IdRegion(0x0000, 0, 7)}, 7, 0, -1, 0},
  };
}

INSTANTIATE_TEST_SUITE_P(Cases, ByIdTest, ::testing::ValuesIn(ByIdCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The services a by-id lookup calls, in order, one token per call:
// "hash" and "board" for the protocol lookups, "id" for GetBoardId,
// "size", "alloc", "sha@<region offset>" and "free" for a digest check;
// "!" marks a call that failed.
std::vector<std::string> ServiceTokens(const Platform &p, uint64_t flashBase) {
  // Turns the trace into short words so that a whole lookup can be compared as a list. Services
  // without a word of their own keep their name, so an unexpected call shows up in the comparison.
  const std::string hash = host::GuidToString(guids::kHashProtocol);
  const std::string board = host::GuidToString(guids::kBoardIdProtocol);
  std::vector<std::string> out;
  for (const auto &call : p.Trace()) {
    const std::string_view service = call.service;
    std::string token;
    if (service == "BS.LocateProtocol") {
      // The same service finds both protocols; the GUID in its arguments tells which one was asked
      // for.
      token = call.args.find(hash) != std::string::npos    ? "hash"
              : call.args.find(board) != std::string::npos ? "board"
                                                           : "locate " + call.args;
    } else if (service == "BOARDID.GetBoardId") {
      token = "id";
    } else if (service == "HASH.GetHashSize") {
      token = "size";
    } else if (service == "BS.AllocatePool") {
      token = "alloc";
    } else if (service == "BS.FreePool") {
      token = "free";
    } else if (service == "HASH.Hash") {
      // Arguments: algorithm, extend, message, size.
      const size_t comma = call.args.find(", 0x");
      // Skips the comma and the space, leaving text that starts with "0x", which the base-16
      // conversion accepts.
      const uint64_t message = std::stoull(call.args.substr(comma + 2), nullptr, 16);
      std::ostringstream text;
      // The message address becomes an offset from the flash base, so the expected lists do not
      // depend on where the flash was placed.
      text << "sha@0x" << std::hex << message - flashBase;
      token = text.str();
    } else {
      token = std::string(service);
    }
    if (call.hasStatus && EFI_ERROR(call.status)) token += "!";
    out.push_back(token);
  }
  return out;
}

struct CallOrderCase {
  const char *name;
  // Arms the failures for one case; it runs before the trace is cleared.
  std::function<void(Platform &)> faults;
  std::vector<std::string> calls;
  int expected;  // index of the region returned, -1: EFI_NOT_FOUND
};

// A board-5 lookup of the second id-7 region over a map in which several
// entries of the id type stand between the candidates, one of them of
// another type and one without a digest check: each pass looks at the
// entries of the id type in map order, locating the hash service and
// verifying each selected entry's digest as it comes to it; a failure
// (here injected into a service) ends the pass.
TEST_F(FlashQueryTest, ByIdCallsItsServicesEntryByEntryInMapOrder) {
  // Makes the lookup take two passes: the map has no entry for board 5 with id 7, so board 0 is
  // tried next.
  p.InstallBoardId(5);
  FlashMapSpec spec;
  // Board 0 with id 7 occurs at index 0 and index 3, so instance 2 is index 3, the entry without a
  // digest check. The last entry belongs to board 5 but has id 8, so it is verified without being
  // a match.
  spec.regions = {IdRegion(0x0000, 0, 7), Region(kOtherRegionTypeGuid, 0x1000, 5, 7), IdRegion(0x2000, 3, 7),
                  WithNoHashCheck(IdRegion(0x3000, 0, 7)), IdRegion(0x4000, 5, 8)};
  // The full sequence for one entry whose digest is checked, including the buffer's release.
  auto verify = [](const char *offset) {
    return std::vector<std::string>{"hash", "size", "alloc", std::string("sha@") + offset, "free"};
  };
  auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto &part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  const std::vector<std::string> boardId = {"board", "id"};
  // The hash service is located for every entry asked for, also for one
  // without a digest check and for the one past the last of the type.
  const std::vector<std::string> hashOnly = {"hash"};
  // The board pass runs through all four entries of the id type and then asks for a fifth, which
  // costs a hash lookup but no digest.
  const std::vector<std::string> firstPass =
      join({boardId, verify("0x0"), verify("0x2000"), hashOnly, verify("0x4000"), hashOnly});
  auto none = [](Platform &) {};

  // Faults count across both passes. The third hash lookup belongs to index 3 of the first pass,
  // so that pass ends and the second still succeeds. The first pass makes three digests, so the
  // fourth Hash call is the first of the second pass; no pass is left after it, and the result is
  // not found.
  const CallOrderCase cases[] = {
      {"TwoPasses", none, join({firstPass, verify("0x0"), verify("0x2000"), hashOnly}), 3},
      {"HashServiceGoneForTheThirdEntry",
       [](Platform &q) { q.Faults().Fail("BS.LocateProtocol", 3, EFI_NOT_FOUND, guids::kHashProtocol); },
       join({boardId, verify("0x0"), verify("0x2000"), {"hash!"}, verify("0x0"), verify("0x2000"), hashOnly}), 3},
      {"NoPoolForTheSecondDigest", [](Platform &q) { q.Faults().FailAllocation(2); },
       join({boardId, verify("0x0"), {"hash", "size", "alloc!"}, verify("0x0"), verify("0x2000"), hashOnly}), 3},
      {"HashFailsInTheSecondPass", [](Platform &q) { q.Faults().Fail("HASH.Hash", 4, EFI_DEVICE_ERROR); },
       join({firstPass, {"hash", "size", "alloc", "sha@0x0!", "free"}}), -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    PlacedMap &placed = Use(spec);
    // Each round drops the faults of the round before, arms its own, and then clears the trace, so
    // that the list holds the lookup's calls and nothing from building the map.
    p.Faults().Clear();
    c.faults(p);
    p.ClearTrace();
    UINT64 address = 0, size = 0;
    const EFI_STATUS status = lib.RegionById(7, 2, &address, &size);
    EXPECT_EQ(ServiceTokens(p, placed.Base()), c.calls);
    if (c.expected < 0) {
      EXPECT_EQ(status, EFI_NOT_FOUND);
    } else {
      ASSERT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(address, placed.Base() + spec.regions[static_cast<size_t>(c.expected)].offset);
    }
  }
}

// The board protocol is installed, so the lookup could ask for the board. Instance 0 has to be
// turned away before that, since no entry can have that number.
TEST_F(FlashQueryTest, ByIdWithInstanceZeroAsksNoService) {
  p.InstallBoardId(5);
  FlashMapSpec spec;
  spec.regions = {IdRegion(0x0000, 5, 7)};
  Use(spec);
  UINT64 address = 0, size = 0;
  EXPECT_EQ(lib.RegionById(7, 0, &address, &size), EFI_NOT_FOUND);
  EXPECT_EQ(p.CallCount("BOARDID.GetBoardId"), 0u);
  EXPECT_EQ(p.CallCount("HASH.Hash"), 0u);
}

// ---------------------------------------------------------------------------
// Digest verification
// ---------------------------------------------------------------------------
struct VerifyCase {
  const char *name;
  EFI_STATUS expected;
  // Counts the request for a buffer, not its success, so it is true for the case in which the
  // allocation fails.
  bool allocates;                           // a digest buffer is taken
  std::function<void(Platform &)> arrange;  // faults and overrides
  // Each flag replaces one argument of the call with a special value. The table sets them by
  // position, so their order here must not change.
  bool nullProtocol = false, nullExpected = false, addressZero = false, wrongDigest = false, emptyMessage = false;
  UINT8 method = 0;
};

// Calls the digest check directly, because the queries report each of its failures as the same
// status. Every case also checks whether a buffer was requested and whether the pool ends up as it
// was.
TEST_F(FlashQueryTest, VerifyRegionHashStepByStep) {
  FlashMapSpec spec;
  spec.regions = {Region(kVariableLibRegionTypeGuid, 0x0000)};
  PlacedMap &placed = Use(spec);
  const std::vector<uint8_t> region(placed.Flash(), placed.Flash() + kRegionSize);
  const auto digest = host::Sha256(region);
  // An empty message has a digest of its own, so a length of 0 is a valid input that must match
  // it.
  const auto emptyDigest = host::Sha256({});
  auto none = [](Platform &) {};

  // Ordered by how far the check gets. Bad arguments, another hash method and a digest size other
  // than 32 bytes are refused before a buffer is requested; a failing Hash call comes after it, so
  // the buffer must then be released.
  const VerifyCase cases[] = {
      {"Match", EFI_SUCCESS, true, none},
      {"Mismatch", EFI_SECURITY_VIOLATION, true, none, false, false, false, true},
      {"EmptyMessage", EFI_SUCCESS, true, none, false, false, false, false, true},
      {"NullProtocol", EFI_INVALID_PARAMETER, false, none, true},
      {"NullExpectedHash", EFI_INVALID_PARAMETER, false, none, false, true},
      {"AddressZero", EFI_INVALID_PARAMETER, false, none, false, false, true},
      {"HashMethodOne", EFI_UNSUPPORTED, false, none, false, false, false, false, false, 1},
      {"GetHashSizeFails", EFI_DEVICE_ERROR, false,
       [](Platform &q) { q.Faults().Fail("HASH.GetHashSize", 1, EFI_DEVICE_ERROR); }},
      {"HashSizeTwenty", EFI_UNSUPPORTED, false, [](Platform &q) { q.SetHashSizeOverride(20); }},
      {"HashSizeFortyEight", EFI_UNSUPPORTED, false, [](Platform &q) { q.SetHashSizeOverride(48); }},
      {"NoPoolForTheDigest", EFI_OUT_OF_RESOURCES, true, [](Platform &q) { q.Faults().FailAllocation(1); }},
      {"HashFails", EFI_DEVICE_ERROR, true, [](Platform &q) { q.Faults().Fail("HASH.Hash", 1, EFI_DEVICE_ERROR); }},
  };
  void *hash = p.LocateInterface(guids::kHashProtocol);
  ASSERT_NE(hash, nullptr);
  for (const auto &c : cases) {
    p.Faults().Clear();
    // Puts the service's own digest size back after a case that changed it.
    p.SetHashSizeOverride(0);
    c.arrange(p);
    const auto before = p.PoolSnapshot();
    const unsigned allocations = p.CallCount("BS.AllocatePool");
    std::array<uint8_t, 32> expected = c.emptyMessage ? emptyDigest : digest;
    // Changes a single bit in the last of the 32 bytes, so a comparison that stopped early would
    // wrongly report a match.
    if (c.wrongDigest) expected[31] ^= 0x80;
    const EFI_STATUS status =
        lib.VerifyRegionHash(c.nullProtocol ? nullptr : hash, c.method, c.nullExpected ? nullptr : expected.data(),
                             c.addressZero ? 0 : placed.Base(), c.emptyMessage ? 0 : kRegionSize);
    EXPECT_EQ(status, c.expected) << c.name;
    EXPECT_EQ(p.CallCount("BS.AllocatePool") - allocations, c.allocates ? 1u : 0u) << c.name;
    // Holds for the failing cases as well: whatever was allocated on the way must be gone when the
    // call returns.
    EXPECT_EQ(p.PoolSnapshot(), before) << c.name << ": the digest buffer is freed";
  }
  EXPECT_TRUE(p.PoolErrors().empty());
}

// Repeats the pool check through the public queries, over lookups that succeed, that meet a bad
// digest, and that fail inside the hash service.
TEST_F(FlashQueryTest, DigestBuffersNeverOutliveAQuery) {
  p.InstallBoardId(5);
  FlashMapSpec spec;
  spec.regions = {IdRegion(0x0000, 0, 7), WithBadDigest(IdRegion(0x1000, 0, 8)), IdRegion(0x2000, 5, 7),
                  Region(kVariableLibRegionTypeGuid, 0x3000)};
  Use(spec);
  const auto before = p.PoolSnapshot();
  UINT64 address = 0, size = 0;
  // The board-5 pass ends at the bad digest at 0x1000, before it reaches the board-5 entry at
  // 0x2000. The second pass finds the board-0 entry at 0x0000, which is why the lookup succeeds.
  EXPECT_EQ(lib.RegionById(7, 1, &address, &size), EFI_SUCCESS);
  // Here the wanted entry is itself the one with the bad digest, so both passes end on it.
  EXPECT_EQ(lib.RegionById(8, 1, &address, &size), EFI_NOT_FOUND);
  EXPECT_EQ(lib.RegionAddress(kVariableLibRegionTypeGuid, 1), map->Base() + 0x3000);
  p.Faults().Fail("HASH.Hash", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(lib.Entry(kVariableLibRegionTypeGuid, 1), EFI_SECURITY_VIOLATION);
  p.SetHashSizeOverride(64);
  // A digest size of 64 is refused before any buffer is requested, so this lookup leaves the pool
  // alone.
  EXPECT_EQ(lib.Entry(kVariableLibRegionTypeGuid, 1), EFI_SECURITY_VIOLATION);
  // Guards against an empty proof: the unchanged pool means something just because buffers were
  // really taken.
  EXPECT_GT(p.CallCount("BS.AllocatePool"), 3u);
  EXPECT_EQ(p.PoolSnapshot(), before);
  EXPECT_TRUE(p.PoolErrors().empty());
}

// ---------------------------------------------------------------------------
// Malformed maps: never a read outside the map, never a division by zero.
// The map sits in a buffer of exactly its length.
// ---------------------------------------------------------------------------
struct MalformedCase {
  const char *name;
  // Changes the map's bytes in place or swaps in another buffer; the test fetches the header
  // pointer again afterwards.
  std::function<void(std::vector<uint8_t> &)> damage;
  std::optional<UINT8> count;  // nullopt: the map is treated as absent
  // Element 0 stands for instance 1. It may be longer than the number of usable entries, so that
  // the cut-off entry is asked for as well.
  std::vector<bool> found;     // per instance 1..n of the region type, when the map is usable
};

class MalformedMapTest : public FlashQueryTest, public ::testing::WithParamInterface<MalformedCase> {};

// Two outcomes: a header that makes no sense turns the whole map into an absent one, while a map
// that is merely cut short keeps the entries that lie wholly inside Size.
TEST_P(MalformedMapTest, IsRefusedOrWalkedOnlyWhereWholeEntriesLie) {
  const auto &c = GetParam();
  FlashMapSpec spec;
  spec.regions = {IdRegion(0x0000, 0, 7), IdRegion(0x1000, 0, 7)};
  PlacedMap &placed = Use(spec);
  c.damage(placed.Bytes());
  lib.Map() = placed.Header();  // the buffer may have moved

  UINT8 count = 0;
  UINT64 address = 0, size = 0;
  if (!c.count) {
    EXPECT_EQ(lib.FlashBase(), 0u);
    EXPECT_EQ(lib.EntryCount(&count), EFI_NOT_FOUND);
    EXPECT_EQ(lib.Entry(kFlashMapIdRegionTypeGuid, 1), EFI_NOT_FOUND);
    EXPECT_EQ(lib.Region(kFlashMapIdRegionTypeGuid, 1, &address, &size), EFI_NOT_FOUND);
    EXPECT_EQ(lib.RegionById(7, 1, &address, &size), EFI_NOT_FOUND);
    EXPECT_EQ(lib.RegionAddressById(7, 1), nullptr);
    // The refusal came from the header alone; no entry was followed to its region.
    EXPECT_EQ(p.CallCount("HASH.Hash"), 0u);
    return;
  }
  EXPECT_EQ(lib.FlashBase(), placed.Base());
  ASSERT_EQ(lib.EntryCount(&count), EFI_SUCCESS);
  EXPECT_EQ(count, *c.count);
  for (size_t i = 0; i < c.found.size(); ++i) {
    EXPECT_EQ(lib.Entry(kFlashMapIdRegionTypeGuid, static_cast<UINT8>(i + 1)), c.found[i] ? EFI_SUCCESS : EFI_NOT_FOUND)
        << "instance " << i + 1;
  }
  // Both entries have board 0 and id 7, so the by-id query must agree with the entry query on
  // whether the second one exists.
  EXPECT_EQ(lib.RegionById(7, 2, &address, &size), c.found.size() > 1 && c.found[1] ? EFI_SUCCESS : EFI_NOT_FOUND);
}

void Resize(std::vector<uint8_t> &bytes, size_t length) {
  // Builds a new vector and swaps it in, because shrinking in place would keep the old capacity,
  // and a read past the new end would still land in allocated memory.
  std::vector<uint8_t> exact(bytes.begin(), bytes.begin() + static_cast<long>(std::min(length, bytes.size())));
  exact.resize(length, 0);
  bytes.swap(exact);
}

std::vector<MalformedCase> MalformedCases() {
  auto field = [](size_t offset, uint32_t value) {
    return [=](std::vector<uint8_t> &b) { PatchHeader(b, offset, value); };
  };
  constexpr size_t kSize = 4, kEntryOffset = 8, kEntrySize = 12;
  constexpr size_t kSignature = 0;
  return {
      // Each of the four signature bytes counts (the checksum kept right).
      {"SignatureFirstByte", field(kSignature, 0x4D44465B), {}, {}},   // "[FDM"
      {"SignatureSecondByte", field(kSignature, 0x4D44475A), {}, {}},  // "ZGDM"
      {"SignatureThirdByte", field(kSignature, 0x4D45465A), {}, {}},   // "ZFEM"
      {"SignatureFourthByte", field(kSignature, 0x4E44465A), {}, {}},  // "ZFDN"
      {"EntrySizeZero", field(kEntrySize, 0), {}, {}},
      {"EntrySizeBelowAShaTwoFiftySixEntry", field(kEntrySize, 83), {}, {}},
      {"EntryOffsetBeyondSize", field(kEntryOffset, 28 + 2 * 84 + 1), {}, {}},
      {"EntryOffsetZero", field(kEntryOffset, 0), {}, {}},
      {"EntryOffsetInsideTheHeader", field(kEntryOffset, 27), {}, {}},
      {"SizeBelowTheHeader",
       [](std::vector<uint8_t> &b) {
         PatchHeader(b, kSize, 27);
         PatchHeader(b, kEntryOffset, 27);
         Resize(b, 28);
       },
       {},
       {}},
      {"EntryOffsetAtSizeIsAnEmptyMap", field(kEntryOffset, 28 + 2 * 84), 0, {false}},
      {"LastEntryRunsPastSize",
       [](std::vector<uint8_t> &b) {
         PatchHeader(b, kSize, 28 + 84 + 83);
         Resize(b, 28 + 84 + 83);
       },
       1,
       {true, false}},
      {"WiderStrideRunsPastSize",
       [](std::vector<uint8_t> &b) {
         // Stride 100: the second entry's 84 defined bytes fit, its stride does not.
         std::vector<uint8_t> wide(28 + 100 + 84, 0);
         std::copy(b.begin(), b.begin() + 28 + 84, wide.begin());
         std::copy(b.begin() + 28 + 84, b.begin() + 28 + 168, wide.begin() + 28 + 100);
         PatchHeader(wide, kEntrySize, 100);
         PatchHeader(wide, kSize, static_cast<uint32_t>(wide.size()));
         b.swap(wide);
       },
       1,
       {true, false}},
  };
}

// Each case name becomes part of the test's name, so it may hold only letters, digits and
// underscores and must not repeat.
INSTANTIATE_TEST_SUITE_P(Cases, MalformedMapTest, ::testing::ValuesIn(MalformedCases()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelorin::test
