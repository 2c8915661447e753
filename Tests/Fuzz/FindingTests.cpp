// Regression tests of what the fuzzers found, each reproducing its input
// deterministically.
#include <gtest/gtest.h>

#include <cstring>

#include "Host/Scenario/DefaultPlatform.h"
#include "Host/Platform/Platform.h"
#include "Host/Scenario/Scenario.h"

namespace {

using namespace pelorin::host;
namespace d = pelorin::host::defaults;

using LibraryEntryFn = EFI_STATUS(EFIAPI *)(EFI_HANDLE, EFI_SYSTEM_TABLE *);

constexpr EFI_GUID kDebugMessageConfigGuid = {
    0x091AAE73, 0x6D75, 0x479E, {0x8D, 0x16, 0x8E, 0x38, 0xD8, 0xC8, 0x58, 0xC6}};

EFI_STATUS CallLibraryEntry(Platform &platform, Image &image, const char *name) {
  auto fn = image.Symbol<LibraryEntryFn>(name);
  return image.Invoke([&] { return fn(image.Handle(), platform.SystemTable()); });
}

// A HOB list whose HOBs follow each other at the lengths they state, odd
// ones included, so that the DebugMessageConfig HOB starts at an odd
// address. The level library must read its length and level without
// assuming any alignment (as the HOB library's walk does); under the
// undefined-behaviour sanitizer a typed read through the misaligned HOB
// pointer stops the run.
TEST(DebugLevelFinding, HobAfterAnOddLengthHobIsReadWithoutAlignment) {
  Platform platform;
  platform.Variables().SetAvailable(false);
  const uint8_t odd[] = {0x5A};
  platform.Hobs().AddRawHob(0x0003, odd, 9);
  const uint8_t level[] = {0x00, 0x00, 0x00, 0x80, 0, 0, 0, 0};
  platform.Hobs().AddGuidHob(kDebugMessageConfigGuid, level);

  Image &image = platform.LoadImage("Pelorin");
  ASSERT_EQ(CallLibraryEntry(platform, image, "UefiBootServicesTableLibConstructor"), EFI_SUCCESS);
  ASSERT_EQ(CallLibraryEntry(platform, image, "UefiRuntimeServicesTableLibConstructor"), EFI_SUCCESS);
  ASSERT_EQ(CallLibraryEntry(platform, image, "DxeHobLibConstructor"), EFI_SUCCESS);
  ASSERT_EQ(reinterpret_cast<uintptr_t>(platform.Hobs().Data()) % 8, 0u);
  EXPECT_EQ(CallLibraryEntry(platform, image, "DebugMessageConfigLibConstructor"), EFI_SUCCESS);

  EXPECT_EQ(*image.Symbol<UINT32 *>("mModuleErrorLevel"), 0x80000000u);
  EXPECT_TRUE(*image.Symbol<BOOLEAN *>("mErrorLevelSettled"));
  EXPECT_EQ(CallLibraryEntry(platform, image, "DebugMessageConfigLibDestructor"), EFI_SUCCESS);
}

// The same for the flash device map library: the map HOB follows a HOB of
// 10 bytes, so it starts on a 2-byte boundary. The constructor must take
// the HOB's length and the map without assuming more alignment than that.
TEST(FlashMapFinding, MapHobAfterAnOddLengthHobIsReadWithoutAlignment) {
  Platform platform;
  ScenarioResources resources;
  ConfigureDefaultPlatform(platform, resources);
  platform.Hobs().Clear();
  const uint8_t odd[] = {0x5A, 0x5A};
  platform.Hobs().AddRawHob(0x0003, odd, 10);
  d::InstallFlashMap(platform, d::DefaultFlashMap(), resources);

  Image &image = platform.LoadImage("Pelorin");
  EXPECT_EQ(image.Start(), EFI_SUCCESS);
  bool published = false;
  for (const auto &p : platform.InstalledProtocols(false)) {
    published =
        published || GuidEqual(p.guid, {0xF50B7D57, 0x5C33, 0x40BD, {0x89, 0x32, 0xCB, 0x5E, 0xE5, 0xD5, 0xF0, 0x5F}});
  }
  EXPECT_TRUE(published);
}

// A flash device map handed over in its HOB may place its regions
// anywhere: FlashBase and the offsets are the map's own. The variable
// library's constructor looks its region up, which hashes the region in
// place through EFI_HASH_PROTOCOL. The emulated hash protocol must read
// only memory the platform can serve (as physical reads do) and refuse
// the rest; hashing an address outside it must not bring the platform
// down. The run happens in a child process, so that a crash fails only
// this test.
TEST(FlashMapFinding, RegionOutsideEmulatedMemoryIsRefusedNotDereferenced) {
  // An address no process can have memory at (not canonical on x86-64).
  const uint64_t unmapped = 0xDEAD000000000000ull;

  FlashMapSpec spec = d::DefaultFlashMap();
  FlashMapImage built = BuildFlashMap(spec);
  std::vector<uint8_t> map = built.map;
  // Point FlashBase at the unmapped range and fix the header checksum.
  std::memcpy(map.data() + 20, &unmapped, sizeof(unmapped));
  uint8_t sum = 0;
  for (size_t i = 0; i < 28; i++) {
    sum = static_cast<uint8_t>(sum + (i == 17 ? 0 : map[i]));
  }
  map[17] = static_cast<uint8_t>(0 - sum);

  EXPECT_EXIT(
      {
        Platform platform;
        ScenarioResources resources;
        ConfigureDefaultPlatform(platform, resources);
        platform.Hobs().Clear();
        platform.Hobs().AddGuidHob(d::kFlashMapHob, map);
        Image &image = platform.LoadImage("Pelorin");
        image.Start();
        std::_Exit(image.EntryStatus().has_value() ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// Physical reads serve the readable segments of loaded images (the
// dead-loop search reads images that way). Those segments are plain
// memory to the module; a read of them must not trip the host's own
// sanitizer over the redzones it keeps between the image's globals.
TEST(PhysicalMemoryFinding, PhysicalReadOfImageGlobals) {
  Platform platform;
  Image &image = platform.LoadImage("Pelorin");
  const auto level = reinterpret_cast<uintptr_t>(image.RawSymbol("mModuleErrorLevel"));
  ASSERT_NE(level, 0u);
  // 64 bytes of the image's data around the global, inside its segment.
  uintptr_t start = 0;
  for (uintptr_t candidate = level - 48; candidate <= level; candidate += 8) {
    if (image.Contains(candidate) && image.Contains(candidate + 63)) {
      start = candidate;
      break;
    }
  }
  ASSERT_NE(start, 0u);
  std::vector<uint8_t> bytes(64);
  EXPECT_TRUE(platform.ReadPhysical(start, bytes.size(), bytes.data()));
}

}  // namespace
