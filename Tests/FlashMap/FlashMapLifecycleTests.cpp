// Location, publication and lifecycle of the flash device map: the
// library's constructor, its ExitBootServices notification and its
// destructor, each run inside a loaded module image.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tests/FlashMap/FlashMapSupport.h"

namespace pelorin::test {
namespace {

namespace guids = host::guids;

// The text that an ASSERT (FALSE) leaves once the preprocessor has expanded FALSE. Tests compare
// it whole, so it must match the expression's spelling character for character.
constexpr const char *kAssertFalse = "((BOOLEAN)(0==1))";

// Shared fixture for the constructor, event and destructor tests. A test first sets up the map
// sources (HOBs, boot mode, PCD), then calls Load, arms its faults, and only then runs the
// library's constructor itself, since Load stops short of that.
class FlashLifecycleTest : public ::testing::Test {
 protected:
  // Builds the reference map before any test body runs. Placing it publishes nothing: each test
  // chooses whether the library can reach it through a HOB, a pointer HOB or the PCD.
  FlashLifecycleTest() : placed(p, TwoRegionSpec()) {}

  // Two regions with the default entry layout: the variable type at offset 0, and the id type at
  // 0x1000 with board 0 and id 0xFFFF. ExpectQueries relies on exactly this shape: a count of 2,
  // the first address at the base and the by-id address at base + 0x1000.
  static FlashMapSpec TwoRegionSpec() {
    FlashMapSpec spec;
    spec.regions = {Region(kVariableLibRegionTypeGuid, 0x0000), Region(kFlashMapIdRegionTypeGuid, 0x1000, 0, 0xFFFF)};
    return spec;
  }

  // Loads one more image with the services libraries constructed.
  FlashLib &Load() {
    // Each call loads a separate image with its own library globals, which is how the sharing
    // tests get a first and a second user of the map.
    Image &image = p.LoadImage("Pelorin");
    // The vector holds pointers, so a reference returned by an earlier Load stays valid when a
    // later one makes the vector grow.
    libs.push_back(std::make_unique<FlashLib>(p, image));
    libs.back()->ConstructServices();
    return *libs.back();
  }

  // Puts the map's own bytes into the HOB, unlike AddPointerHob, whose data is just the 8-byte
  // address of a map that lies elsewhere.
  void AddMapHob(const std::vector<uint8_t> &bytes) { p.Hobs().AddGuidHob(kFlashMapHobGuid, bytes); }
  void AddPointerHob(const void *map) {
    const uint64_t address = reinterpret_cast<uintptr_t>(map);
    std::vector<uint8_t> data(8);
    std::memcpy(data.data(), &address, 8);
    p.Hobs().AddGuidHob(kFlashMapPointerHobGuid, data);
  }
  void DefineMapPcd(const void *map) {
    // The address goes into a 64-bit PCD. A null map is stored as 0, which the tests use for a PCD
    // that is present but names no map.
    p.Pcds().Define(kFlashMapPcdTokenSpaceGuid, FLASH_MAP_PCD_TOKEN_ADDRESS, host::PcdType::Uint64,
                    reinterpret_cast<uintptr_t>(map));
  }

  // Inside the HOB list (the located map, not a copy).
  bool InHobList(const void *address) {
    auto *a = static_cast<const uint8_t *>(address);
    // Half-open range: the first byte of the list counts as inside, the address just past its last
    // byte does not.
    return a >= p.Hobs().Data() && a < p.Hobs().Data() + p.Hobs().Size();
  }

  // Calls naming `guid` among the recorded calls of `service`.
  unsigned CallsFor(const char *service, const EFI_GUID &guid) const {
    // Matches on the GUID's text within the recorded arguments, so lookups of other protocols
    // through the same service are left out of the count.
    const std::string text = host::GuidToString(guid);
    unsigned n = 0;
    for (const auto &call : p.Trace()) {
      if (std::string(call.service) == service && call.args.find(text) != std::string::npos) ++n;
    }
    return n;
  }

  unsigned PcdReads() const {
    // Adds up the getters of every width counted here, so that a result of 0 also rules out a read
    // of the map address through an unexpected width.
    return p.CallCount("PCD.Get64") + p.CallCount("PCD.Get32") + p.CallCount("PCD.Get8") + p.CallCount("PCD.GetPtr");
  }

  bool ExitBootServicesEventOpen(const FlashLib &) const {
    for (const auto &event : p.OpenEvents()) {
      if (event.group && host::GuidEqual(*event.group, guids::kEventExitBootServices) &&
          event.notifyTpl == TPL_NOTIFY) {
        return true;
      }
    }
    return false;
  }

  // Every query answers from the map (TRUE) or refuses in the way `refusal`
  // says: EFI_UNSUPPORTED at runtime, EFI_NOT_FOUND without a map.
  void ExpectQueries(FlashLib &lib, bool answer, EFI_STATUS refusal, const PlacedMap &map) {
    // Runs the whole query set once. It expects a map built from TwoRegionSpec, because the count,
    // the types, the id and the offsets are fixed below.
    UINT8 count = 0;
    UINT64 address = 0, size = 0;
    if (answer) {
      EXPECT_EQ(lib.FlashBase(), map.Base());
      EXPECT_EQ(lib.EntryCount(&count), EFI_SUCCESS);
      EXPECT_EQ(count, 2);
      EXPECT_EQ(lib.Entry(kVariableLibRegionTypeGuid, 1), EFI_SUCCESS);
      EXPECT_EQ(lib.Region(kVariableLibRegionTypeGuid, 1, &address, &size), EFI_SUCCESS);
      EXPECT_EQ(lib.RegionAddress(kVariableLibRegionTypeGuid, 1), map.Base());
      EXPECT_EQ(lib.RegionSize(kVariableLibRegionTypeGuid, 1), kRegionSize);
      EXPECT_EQ(lib.RegionById(0xFFFF, 1, &address, &size), EFI_SUCCESS);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(lib.RegionAddressById(0xFFFF, 1)), map.Base() + 0x1000);
      return;
    }
    // Queries that return a value have no status to give, so a refusal shows as 0 or a null
    // pointer; the others must return exactly `refusal`. Both kinds are checked because callers
    // may use either.
    EXPECT_EQ(lib.FlashBase(), 0u);
    EXPECT_EQ(lib.EntryCount(&count), refusal);
    EXPECT_EQ(lib.Entry(kVariableLibRegionTypeGuid, 1), refusal);
    EXPECT_EQ(lib.Region(kVariableLibRegionTypeGuid, 1, &address, &size), refusal);
    EXPECT_EQ(lib.RegionAddress(kVariableLibRegionTypeGuid, 1), 0u);
    EXPECT_EQ(lib.RegionSize(kVariableLibRegionTypeGuid, 1), 0u);
    EXPECT_EQ(lib.RegionById(0xFFFF, 1, &address, &size), refusal);
    EXPECT_EQ(lib.RegionAddressById(0xFFFF, 1), nullptr);
  }

  // The map in use is a published copy of `bytes` in the boot-services
  // pool, installed as the flash map protocol's interface.
  void ExpectPublishedCopy(FlashLib &lib, const std::vector<uint8_t> &bytes) {
    // Checks the whole chain: the pointer the library uses, the pool block behind it, the block's
    // contents and the protocol's interface must all be the same copy. Boot-services path only;
    // the SMM tests check their own pool and database.
    const FLASH_MAP_HEADER *map = lib.Map();
    // A fatal assertion in a helper ends just the helper. The calling test goes on, so its later
    // checks still run after a failure here.
    ASSERT_NE(map, nullptr);
    EXPECT_FALSE(InHobList(map));
    const auto *block = p.BootPool().Find(reinterpret_cast<uintptr_t>(map), bytes.size());
    ASSERT_NE(block, nullptr);
    // The lookup could also succeed for an address inside a larger block; the map has to start the
    // block and, by the next check, fill it exactly.
    EXPECT_EQ(block->address, static_cast<const void *>(map));
    EXPECT_EQ(block->size, bytes.size());
    // Runtime services data stays reserved after ExitBootServices, while boot services memory is
    // handed to the operating system.
    EXPECT_EQ(block->type, EfiRuntimeServicesData);
    EXPECT_EQ(std::memcmp(map, bytes.data(), bytes.size()), 0);
    EXPECT_EQ(ProtocolCount(p, kFlashMapProtocolGuid), 1u);
    EXPECT_EQ(p.LocateInterface(kFlashMapProtocolGuid), static_cast<const void *>(map));
  }

  // Declaration order matters: `placed` is built from `p`, and destruction runs in reverse, so the
  // libraries go first and the platform they refer to goes last.
  Platform p;
  PlacedMap placed;
  std::vector<std::unique_ptr<FlashLib>> libs;
};

// ---------------------------------------------------------------------------
// Where the map comes from
// ---------------------------------------------------------------------------
class MapHobTest : public FlashLifecycleTest, public ::testing::WithParamInterface<uint32_t> {};

// Offers all three sources at once. The map HOB has to win in both a normal and a recovery boot,
// and the bytes of the published copy show which source was taken.
TEST_P(MapHobTest, MapHobWinsWhateverTheBootMode) {
  // Recovery sources that point elsewhere must not be consulted.
  PlacedMap decoy(p, TwoRegionSpec());
  p.Hobs().SetBootMode(GetParam());
  AddMapHob(placed.Bytes());
  AddPointerHob(decoy.Header());
  DefineMapPcd(decoy.Header());
  FlashLib &lib = Load();

  EXPECT_EQ(lib.Constructor(), EFI_SUCCESS);
  ExpectPublishedCopy(lib, placed.Bytes());
  // The copy alone would not reveal a PCD that was read and then ignored; the call count does.
  EXPECT_EQ(PcdReads(), 0u);
  EXPECT_TRUE(AssertionTexts(p).empty());
  EXPECT_FALSE(lib.InSmm());
  EXPECT_EQ(lib.Smst(), nullptr);
  ASSERT_NE(lib.ExitBootServicesEvent(), nullptr);
  // Kept in a local so that begin, end and the iterator found below all belong to one container.
  const auto events = p.OpenEvents();
  auto it =
      std::find_if(events.begin(), events.end(), [&](const auto &e) { return e.event == lib.ExitBootServicesEvent(); });
  ASSERT_NE(it, events.end());
  // The library must have asked for a signalled notification in the ExitBootServices group at
  // TPL_NOTIFY. With another group it would not be told of the end of boot services.
  EXPECT_EQ(it->type, static_cast<uint32_t>(EVT_NOTIFY_SIGNAL));
  EXPECT_EQ(it->notifyTpl, static_cast<EFI_TPL>(TPL_NOTIFY));
  ASSERT_TRUE(it->group.has_value());
  EXPECT_TRUE(host::GuidEqual(*it->group, guids::kEventExitBootServices));
  ExpectQueries(lib, true, EFI_SUCCESS, placed);
}

// Boot mode 0 stands for a boot outside recovery; the other value is the mode in which the pointer
// HOB and the PCD come into play.
INSTANTIATE_TEST_SUITE_P(BootModes, MapHobTest, ::testing::Values(0u, kBootInRecoveryMode));

// With no HOB and no recovery boot the constructor gives up at the first step, and the zero counts
// below show that none of the later steps ran.
TEST_F(FlashLifecycleTest, NoMapOutsideRecoveryBootAssertsAndStopsThere) {
  FlashLib &lib = Load();
  // Loading the image and constructing its services may already have made calls; clearing the
  // trace leaves only the constructor's.
  p.ClearTrace();
  EXPECT_EQ(lib.Constructor(), EFI_NOT_FOUND);
  // Compares the full list, so exactly one assertion is expected; a second one from a later step
  // would fail the test.
  EXPECT_EQ(AssertionTexts(p), std::vector<std::string>{kAssertFalse});
  EXPECT_EQ(lib.Map(), nullptr);
  EXPECT_EQ(CallsFor("BS.LocateProtocol", guids::kSmmBase2Protocol), 0u);
  EXPECT_EQ(p.CallCount("BS.CreateEventEx"), 0u);
  EXPECT_EQ(lib.ExitBootServicesEvent(), nullptr);
  EXPECT_EQ(CallsFor("BS.LocateProtocol", kFlashMapProtocolGuid), 0u);
  EXPECT_EQ(PcdReads(), 0u);

  // Without an event the library never learns of ExitBootServices: it keeps
  // reporting the missing map.
  p.SignalExitBootServices();
  EXPECT_FALSE(lib.AtRuntime());
  ExpectQueries(lib, false, EFI_NOT_FOUND, placed);
}

// Both recovery sources are present and name different maps. The pointer HOB must be taken, and
// the PCD must not even be read.
TEST_F(FlashLifecycleTest, RecoveryBootTakesThePointerHobBeforeThePcd) {
  PlacedMap decoy(p, TwoRegionSpec());
  p.Hobs().SetBootMode(kBootInRecoveryMode);
  AddPointerHob(placed.Header());
  DefineMapPcd(decoy.Header());
  FlashLib &lib = Load();
  EXPECT_EQ(lib.Constructor(), EFI_SUCCESS);
  EXPECT_EQ(PcdReads(), 0u);
  EXPECT_TRUE(AssertionTexts(p).empty());
  ExpectPublishedCopy(lib, placed.Bytes());
  ExpectQueries(lib, true, EFI_SUCCESS, placed);
}

TEST_F(FlashLifecycleTest, RecoveryBootWithoutPointerHobTakesThePcd) {
  p.Hobs().SetBootMode(kBootInRecoveryMode);
  DefineMapPcd(placed.Header());
  FlashLib &lib = Load();
  EXPECT_EQ(lib.Constructor(), EFI_SUCCESS);
  // One read in total, and the next line shows it was the 64-bit getter, so the address cannot
  // have been cut to 32 bits.
  EXPECT_EQ(PcdReads(), 1u);
  EXPECT_EQ(p.CallCount("PCD.Get64"), 1u);
  ExpectPublishedCopy(lib, placed.Bytes());
  ExpectQueries(lib, true, EFI_SUCCESS, placed);
}

// In a recovery boot a missing map is tolerated: success and no assertion, where a normal boot
// returns EFI_NOT_FOUND and asserts. There is nothing to copy, so neither the pool nor the
// protocol database is touched.
TEST_F(FlashLifecycleTest, RecoveryBootWithoutAnyMapPublishesNothing) {
  p.Hobs().SetBootMode(kBootInRecoveryMode);
  DefineMapPcd(nullptr);
  FlashLib &lib = Load();
  EXPECT_EQ(lib.Constructor(), EFI_SUCCESS);
  EXPECT_TRUE(AssertionTexts(p).empty());
  EXPECT_EQ(lib.Map(), nullptr);
  EXPECT_EQ(p.CallCount("BS.AllocatePool"), 0u);
  EXPECT_EQ(p.CallCount("BS.InstallProtocolInterface"), 0u);
  EXPECT_EQ(ProtocolCount(p, kFlashMapProtocolGuid), 0u);
  ExpectQueries(lib, false, EFI_NOT_FOUND, placed);
}

// Even an image that finds no map of its own must still look for a published one. The first image
// publishes, then the source is taken away before the second starts.
TEST_F(FlashLifecycleTest, RecoveryBootWithoutAnyMapStillAdoptsAPublishedCopy) {
  p.Hobs().SetBootMode(kBootInRecoveryMode);
  DefineMapPcd(placed.Header());
  FlashLib &first = Load();
  ASSERT_EQ(first.Constructor(), EFI_SUCCESS);
  // From here on the PCD reads as 0, so the second image can get its map through the protocol
  // alone.
  p.Pcds().Find(kFlashMapPcdTokenSpaceGuid, FLASH_MAP_PCD_TOKEN_ADDRESS)->value = 0;

  FlashLib &second = Load();
  // Counted after Load, so allocations made while loading the image are not blamed on the
  // constructor.
  const unsigned allocations = p.CallCount("BS.AllocatePool");
  EXPECT_EQ(second.Constructor(), EFI_SUCCESS);
  // Same pointer, not merely equal contents: both images read one shared copy.
  EXPECT_EQ(second.Map(), first.Map());
  EXPECT_EQ(p.CallCount("BS.AllocatePool"), allocations);
  EXPECT_EQ(ProtocolCount(p, kFlashMapProtocolGuid), 1u);
  ExpectQueries(second, true, EFI_SUCCESS, placed);
}

// A pointer HOB that is present but too short ends the search. The valid PCD is not used as a
// fallback, which the PcdReads check proves.
TEST_F(FlashLifecycleTest, PointerHobTooShortForAnAddressGivesNoMap) {
  p.Hobs().SetBootMode(kBootInRecoveryMode);
  const std::vector<uint8_t> shortData = {1, 2, 3, 4};
  // The explicit HOB length is 24 + 4 = 28: an 8-byte HOB header, a 16-byte GUID and 4 data bytes.
  // That is half of the 8 bytes an address needs.
  p.Hobs().AddGuidHob(kFlashMapPointerHobGuid, shortData, static_cast<uint16_t>(24 + shortData.size()));
  DefineMapPcd(placed.Header());
  FlashLib &lib = Load();
  EXPECT_EQ(lib.Constructor(), EFI_SUCCESS);
  EXPECT_EQ(lib.Map(), nullptr);
  EXPECT_EQ(PcdReads(), 0u);
  ExpectQueries(lib, false, EFI_NOT_FOUND, placed);
}

// A map HOB whose data cannot hold what the header claims is not a map.
struct TruncatedHobCase {
  const char *name;
  // Example: two regions make 28 + 2 * 84 = 196 bytes, padded to 200 in the HOB. A value of 1
  // makes the header claim 201 bytes, a value of 0 exactly 200.
  int sizeBeyondHobData;  // header Size minus the HOB's data size
  size_t dataBytes;       // data bytes handed to the HOB (0: the whole map)
  bool used;
};

class TruncatedHobTest : public FlashLifecycleTest, public ::testing::WithParamInterface<TruncatedHobCase> {};

// The bound is the HOB's padded data size, not the map's true length, so a Size that reaches into
// the padding is still accepted.
TEST_P(TruncatedHobTest, MapIsUsedOnlyWhenTheHobHoldsAllOfIt) {
  const auto &c = GetParam();
  std::vector<uint8_t> bytes = placed.Bytes();
  if (c.dataBytes) bytes.resize(c.dataBytes);
  const size_t dataSize = (bytes.size() + 7) & ~size_t{7};  // the HOB pads its data to 8 bytes
  // Size occupies bytes 4 to 7, so the buffer must have at least 8 bytes before it is written.
  if (bytes.size() >= 8) {
    const uint32_t size = static_cast<uint32_t>(static_cast<int>(dataSize) + c.sizeBeyondHobData);
    // The header checksum is not recomputed. The accepted case therefore checks location and
    // publication without running the queries, which would stumble over the checksum.
    std::memcpy(bytes.data() + 4, &size, 4);
  }
  AddMapHob(bytes);
  FlashLib &lib = Load();
  EXPECT_EQ(lib.Constructor(), EFI_SUCCESS);
  // A HOB that is present but unusable gives success without an assertion, unlike a boot with no
  // map HOB at all, which asserts.
  EXPECT_TRUE(AssertionTexts(p).empty());
  if (c.used) {
    ASSERT_NE(lib.Map(), nullptr);
    // The copy keeps the claimed Size of 200, padding included.
    EXPECT_EQ(lib.Map()->Size, dataSize);
    EXPECT_EQ(ProtocolCount(p, kFlashMapProtocolGuid), 1u);
  } else {
    EXPECT_EQ(lib.Map(), nullptr);
    EXPECT_EQ(p.CallCount("BS.AllocatePool"), 0u);
    EXPECT_EQ(ProtocolCount(p, kFlashMapProtocolGuid), 0u);
    ExpectQueries(lib, false, EFI_NOT_FOUND, placed);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TruncatedHobTest,
                         ::testing::Values(TruncatedHobCase{"SizeOneBeyondTheHob", 1, 0, false},
                                           TruncatedHobCase{"SizeFillsTheHobExactly", 0, 0, true},
                                           TruncatedHobCase{"HobShorterThanTheHeader", 0, 16, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(FlashLifecycleTest, HeaderSizeBelowTheHeaderIsNotCopied) {
  // A map found through the PCD cannot be bounded; its header claims 20 bytes.
  std::vector<uint8_t> &bytes = placed.Bytes();
  // 20 is below the 28 bytes of the header, so a copy of that length could not even hold the
  // header.
  const uint32_t size = 20;
  std::memcpy(bytes.data() + 4, &size, 4);
  p.Hobs().SetBootMode(kBootInRecoveryMode);
  DefineMapPcd(placed.Header());
  FlashLib &lib = Load();
  EXPECT_EQ(lib.Constructor(), EFI_SUCCESS);
  // The library keeps the pointer it found but neither copies nor publishes it. The queries then
  // treat the map as absent, so a non-null Map() does not by itself mean a usable map.
  EXPECT_EQ(lib.Map(), placed.Header());
  EXPECT_EQ(p.CallCount("BS.AllocatePool"), 0u);
  EXPECT_EQ(ProtocolCount(p, kFlashMapProtocolGuid), 0u);
  ExpectQueries(lib, false, EFI_NOT_FOUND, placed);
}

// ---------------------------------------------------------------------------
// Sharing
// ---------------------------------------------------------------------------
TEST_F(FlashLifecycleTest, SecondImageAdoptsTheFirstImagesCopy) {
  // Two images, one copy: the first publishes, and the second must find the protocol and drop the
  // map it located itself.
  AddMapHob(placed.Bytes());
  FlashLib &first = Load();
  ASSERT_EQ(first.Constructor(), EFI_SUCCESS);

  // The second image's own HOB now carries a different map; it must still
  // read the first image's copy.
  FlashMapSpec other = TwoRegionSpec();
  // The third region makes the maps tell apart: the second image would count 3 entries if it read
  // its own HOB, while ExpectQueries wants 2.
  other.regions.push_back(Region(kOtherRegionTypeGuid, 0x2000));
  PlacedMap otherMap(p, other);
  // The first image works from its pool copy by now, so emptying the HOB list does not pull the
  // map from under it.
  p.Hobs().Clear();
  AddMapHob(otherMap.Bytes());
  FlashLib &second = Load();
  const unsigned allocations = p.CallCount("BS.AllocatePool");
  const unsigned installs = p.CallCount("BS.InstallProtocolInterface");
  EXPECT_EQ(second.Constructor(), EFI_SUCCESS);
  EXPECT_EQ(second.Map(), first.Map());
  EXPECT_EQ(p.CallCount("BS.AllocatePool"), allocations);
  EXPECT_EQ(p.CallCount("BS.InstallProtocolInterface"), installs);
  EXPECT_EQ(ProtocolCount(p, kFlashMapProtocolGuid), 1u);
  // One block still allocated shows that the second image did not make a copy and leave it behind.
  EXPECT_EQ(p.BootPool().Outstanding(EfiRuntimeServicesData).blocks, 1u);
  ExpectQueries(first, true, EFI_SUCCESS, placed);
  ExpectQueries(second, true, EFI_SUCCESS, placed);
}

// When the copy cannot be made, the constructor asserts but still succeeds, and the queries answer
// from the HOB itself.
TEST_F(FlashLifecycleTest, AllocationFailureKeepsTheLocatedMap) {
  AddMapHob(placed.Bytes());
  FlashLib &lib = Load();
  // Armed after Load, so the failure hits the constructor's first allocation and not one made
  // while loading. It is used up there; the digest buffers of the queries below are allocated
  // normally.
  p.Faults().FailAllocation(1);
  EXPECT_EQ(lib.Constructor(), EFI_SUCCESS);
  EXPECT_EQ(AssertionTexts(p), std::vector<std::string>{kAssertFalse});
  ASSERT_NE(lib.Map(), nullptr);
  EXPECT_TRUE(InHobList(lib.Map()));
  EXPECT_EQ(std::memcmp(lib.Map(), placed.Bytes().data(), placed.Bytes().size()), 0);
  // The HOB's map must not be published: other images would adopt a pointer into the HOB list
  // instead of a runtime copy.
  EXPECT_EQ(p.CallCount("BS.InstallProtocolInterface"), 0u);
  EXPECT_EQ(ProtocolCount(p, kFlashMapProtocolGuid), 0u);
  ExpectQueries(lib, true, EFI_SUCCESS, placed);
}

// A copy that could not be published still serves its owner. The library neither frees it nor
// falls back to the HOB, and does not assert.
TEST_F(FlashLifecycleTest, InstallFailureKeepsTheOwnCopy) {
  AddMapHob(placed.Bytes());
  FlashLib &lib = Load();
  p.Faults().Fail("BS.InstallProtocolInterface", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(lib.Constructor(), EFI_SUCCESS);
  EXPECT_TRUE(AssertionTexts(p).empty());
  ASSERT_NE(lib.Map(), nullptr);
  EXPECT_FALSE(InHobList(lib.Map()));
  EXPECT_TRUE(p.BootPool().Owns(lib.Map()));
  EXPECT_EQ(ProtocolCount(p, kFlashMapProtocolGuid), 0u);
  ExpectQueries(lib, true, EFI_SUCCESS, placed);
}

// ---------------------------------------------------------------------------
// ExitBootServices and the destructor
// ---------------------------------------------------------------------------
TEST_F(FlashLifecycleTest, AfterExitBootServicesEveryQueryRefuses) {
  AddMapHob(placed.Bytes());
  FlashLib &lib = Load();
  ASSERT_EQ(lib.Constructor(), EFI_SUCCESS);
  // The handle is saved first, so that the event itself can be checked after the notification,
  // whatever the library then does with its variable.
  const EFI_EVENT event = lib.ExitBootServicesEvent();
  ASSERT_TRUE(p.EventIsOpen(event));
  ExpectQueries(lib, true, EFI_SUCCESS, placed);

  p.SignalExitBootServices();
  EXPECT_TRUE(lib.AtRuntime());
  EXPECT_FALSE(p.EventIsOpen(event));
  // The count must stand still across the refused queries: the runtime check comes before any hash
  // service is called.
  const unsigned hashes = p.CallCount("HASH.Hash");
  ExpectQueries(lib, false, EFI_UNSUPPORTED, placed);
  EXPECT_EQ(p.CallCount("HASH.Hash"), hashes);
}

// The notification is the library's only sign of runtime. If the event cannot be created, the
// constructor still succeeds and the queries keep answering after ExitBootServices.
TEST_F(FlashLifecycleTest, WithoutTheEventQueriesGoOnAfterExitBootServices) {
  AddMapHob(placed.Bytes());
  FlashLib &lib = Load();
  p.Faults().Fail("BS.CreateEventEx", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(lib.Constructor(), EFI_SUCCESS);
  ExpectPublishedCopy(lib, placed.Bytes());
  p.SignalExitBootServices();
  EXPECT_FALSE(lib.AtRuntime());
  ExpectQueries(lib, true, EFI_SUCCESS, placed);
}

// Other images may have adopted the published copy, so unloading one image closes its own event
// but leaves the protocol and its memory in place.
TEST_F(FlashLifecycleTest, DestructorClosesTheEventAndLeavesTheCopy) {
  AddMapHob(placed.Bytes());
  FlashLib &lib = Load();
  ASSERT_EQ(lib.Constructor(), EFI_SUCCESS);
  const EFI_EVENT event = lib.ExitBootServicesEvent();
  EXPECT_EQ(lib.Destructor(), EFI_SUCCESS);
  EXPECT_FALSE(p.EventIsOpen(event));
  ExpectPublishedCopy(lib, placed.Bytes());
  EXPECT_TRUE(p.Anomalies().empty());
}

// A constructor that stopped early leaves no event. The destructor must then skip CloseEvent and
// still report success.
TEST_F(FlashLifecycleTest, DestructorWithoutEventClosesNothing) {
  FlashLib &lib = Load();
  EXPECT_EQ(lib.Constructor(), EFI_NOT_FOUND);
  EXPECT_EQ(lib.Destructor(), EFI_SUCCESS);
  EXPECT_EQ(p.CallCount("BS.CloseEvent"), 0u);
}

// ---------------------------------------------------------------------------
// SMM
// ---------------------------------------------------------------------------
class FlashSmmTest : public FlashLifecycleTest {
 protected:
  // SMM has its own protocol database, so the hash protocol must be installed there as well; the
  // same interface serves both. It is taken from the boot database, where the platform already
  // provides it.
  void SetUp() override {
    p.InstallSmmBase2(true);
    p.InstallSmmProtocol(guids::kHashProtocol, p.LocateInterface(guids::kHashProtocol));
    AddMapHob(placed.Bytes());
  }

  // The flash map protocols of the SMM protocol database.
  std::vector<host::ProtocolRecord> SmmMapProtocols() const {
    std::vector<host::ProtocolRecord> out;
    for (const auto &record : const_cast<Platform &>(p).SmmProtocols().Records()) {
      if (host::GuidEqual(record.guid, kFlashMapProtocolGuid)) out.push_back(record);
    }
    return out;
  }
};

// In SMM the copy goes to the SMM pool and the SMM database, and nothing is left on the
// boot-services side. No event is created, so ExitBootServices does not stop the queries.
TEST_F(FlashSmmTest, ConstructedInSmmPublishesInSmmAndKeepsAnswering) {
  FlashLib &lib = Load();
  EXPECT_EQ(lib.Constructor(), EFI_SUCCESS);
  EXPECT_TRUE(lib.InSmm());
  EXPECT_EQ(lib.Smst(), static_cast<void *>(p.Smst()));
  EXPECT_EQ(lib.ExitBootServicesEvent(), nullptr);
  EXPECT_EQ(p.CallCount("BS.CreateEventEx"), 0u);

  const FLASH_MAP_HEADER *map = lib.Map();
  ASSERT_NE(map, nullptr);
  EXPECT_TRUE(p.SmmPool().Owns(map));
  EXPECT_EQ(std::memcmp(map, placed.Bytes().data(), placed.Bytes().size()), 0);
  const auto records = SmmMapProtocols();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].interface, static_cast<const void *>(map));
  EXPECT_EQ(ProtocolCount(p, kFlashMapProtocolGuid), 0u);
  EXPECT_EQ(p.CallCount("BS.AllocatePool"), 0u);

  p.SignalExitBootServices();
  EXPECT_FALSE(lib.AtRuntime());
  // Drops the constructor's lookups, so that the two counts at the end of the test describe the
  // queries alone.
  p.ClearTrace();
  ExpectQueries(lib, true, EFI_SUCCESS, placed);
  // The queries look up their services in the SMM protocol database.
  EXPECT_GT(CallsFor("SMST.SmmLocateProtocol", guids::kHashProtocol), 0u);
  EXPECT_EQ(CallsFor("BS.LocateProtocol", guids::kHashProtocol), 0u);
}

// The sharing rule holds in SMM too: one protocol record and one outstanding pool block after two
// constructors.
TEST_F(FlashSmmTest, SecondSmmImageAdoptsTheSmmCopy) {
  FlashLib &first = Load();
  ASSERT_EQ(first.Constructor(), EFI_SUCCESS);
  FlashLib &second = Load();
  EXPECT_EQ(second.Constructor(), EFI_SUCCESS);
  EXPECT_EQ(second.Map(), first.Map());
  EXPECT_EQ(SmmMapProtocols().size(), 1u);
  EXPECT_EQ(p.SmmPool().Outstanding(EfiRuntimeServicesData).blocks, 1u);
}

// Without the SMM system table there is nowhere to publish. The error is returned, the located map
// stays in use, and neither pool is touched as a substitute.
TEST_F(FlashSmmTest, GetSmstLocationFailureStopsBeforePublication) {
  FlashLib &lib = Load();
  p.Faults().Fail("SMMBASE2.GetSmstLocation", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(lib.Constructor(), EFI_DEVICE_ERROR);
  ASSERT_NE(lib.Map(), nullptr);
  EXPECT_TRUE(InHobList(lib.Map()));
  EXPECT_TRUE(SmmMapProtocols().empty());
  EXPECT_EQ(ProtocolCount(p, kFlashMapProtocolGuid), 0u);
  EXPECT_EQ(p.CallCount("SMST.SmmAllocatePool") + p.CallCount("BS.AllocatePool"), 0u);
  EXPECT_EQ(lib.ExitBootServicesEvent(), nullptr);
}

// The presence of the SMM base protocol is not enough to choose the SMM path; its answer decides.
// Here it says "outside", so the event and the boot-services copy are expected.
TEST_F(FlashLifecycleTest, SmmBaseReportingOutsideSmmTakesTheBootPath) {
  p.InstallSmmBase2(false);
  AddMapHob(placed.Bytes());
  FlashLib &lib = Load();
  EXPECT_EQ(lib.Constructor(), EFI_SUCCESS);
  EXPECT_FALSE(lib.InSmm());
  EXPECT_EQ(lib.Smst(), nullptr);
  EXPECT_NE(lib.ExitBootServicesEvent(), nullptr);
  ExpectPublishedCopy(lib, placed.Bytes());
}

// ---------------------------------------------------------------------------
// The whole driver
// ---------------------------------------------------------------------------
TEST_F(FlashLifecycleTest, DriverStartPublishesTheMapOnce) {
  // Runs the image's real entry point instead of calling the library's constructor through
  // FlashLib, so the map is published as part of a normal driver start.
  AddMapHob(placed.Bytes());
  Image &image = p.LoadImage("Pelorin");
  image.KeepLoadedOnError(true);
  // The outcome of the start is not checked. What counts is what it leaves behind: one protocol, a
  // true copy, and the image's own mFlashMap pointing at it.
  image.Start();
  EXPECT_EQ(ProtocolCount(p, kFlashMapProtocolGuid), 1u);
  const void *copy = p.LocateInterface(kFlashMapProtocolGuid);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::memcmp(copy, placed.Bytes().data(), placed.Bytes().size()), 0);
  EXPECT_EQ(*image.Symbol<FLASH_MAP_HEADER **>("mFlashMap"), copy);
  // Other assertions of the driver are tolerated; just the one that the map code raises when it
  // finds no map or no memory must be absent.
  for (const auto &text : AssertionTexts(p)) EXPECT_NE(text, kAssertFalse);
}

}  // namespace
}  // namespace pelorin::test
