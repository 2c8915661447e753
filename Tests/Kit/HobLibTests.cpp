// HOB walking over hand-built lists (HobLength followed exactly, whatever
// its alignment) and the constructor's lookup of the list.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Host/Platform/Platform.h"
#include "Tests/Kit/KitTestSupport.h"

extern "C" {
#include <PiDxe.h>
#include <Guid/HobList.h>
#include <Library/HobLib.h>
#include <Library/UefiBootServicesTableLib.h>

// Points the library's list pointer at hand-built HOB lists and checks which addresses the
// searches return. HobListBuilder starts with the handoff HOB, each Add call appends one HOB and
// returns its offset, and Finish adds the end marker and gives the start address; start plus
// offset is the expected result. The builder owns the memory, so it must live as long as the list
// is searched. mHobList is a global of the library, so the fixture clears it after each test. The
// constructor tests take their list from an emulated platform instead.
extern VOID *mHobList;
}

namespace {

const EFI_GUID kFirst = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
const EFI_GUID kSecond = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};

// Builds a HOB list byte by byte: each HOB is placed at exactly the
// offset the previous HobLength gives.
class HobListBuilder {
 public:
  // The handoff HOB lies at offset 0, so it is the first one a walk meets.
  explicit HobListBuilder(UINT32 bootMode) {
    EFI_HOB_HANDOFF_INFO_TABLE phit{};
    phit.Header.HobType = EFI_HOB_TYPE_HANDOFF;
    phit.Header.HobLength = sizeof(phit);
    phit.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
    phit.BootMode = bootMode;
    Append(&phit, sizeof(phit));
  }

  // A GUID HOB with `data`, whose HobLength field says `hobLength`; the
  // next HOB starts `hobLength` bytes later.
  size_t AddGuid(const EFI_GUID &guid, std::vector<UINT8> data, UINT16 hobLength) {
    // The size before appending is the offset at which the new HOB will start.
    size_t offset = bytes_.size();
    EFI_HOB_GUID_TYPE header{};
    header.Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
    header.Header.HobLength = hobLength;
    header.Name = guid;
    // The buffer takes the larger of the stated length and header plus data, so both copies below
    // fit. The header is 24 bytes: four data bytes with length 28 fit exactly.
    std::vector<UINT8> hob(hobLength > sizeof(header) + data.size() ? hobLength : sizeof(header) + data.size(), 0);
    std::memcpy(hob.data(), &header, sizeof(header));
    // An empty vector may return a null pointer, which memcpy does not allow even for size 0.
    if (!data.empty()) {
      std::memcpy(hob.data() + sizeof(header), data.data(), data.size());
    }
    // Cuts the HOB to the stated length, so data beyond it would be dropped.
    hob.resize(hobLength);
    Append(hob.data(), hob.size());
    return offset;
  }

  size_t AddRaw(UINT16 type, UINT16 hobLength) {
    size_t offset = bytes_.size();
    // At least 8 bytes are written, the size of a generic header. With length 0 the field says 0
    // while the next HOB really starts 8 bytes later.
    std::vector<UINT8> hob(hobLength < 8 ? 8 : hobLength, 0);
    // The generic header starts with the type at offset 0, followed by the length at offset 2, two
    // bytes each.
    std::memcpy(hob.data(), &type, 2);
    std::memcpy(hob.data() + 2, &hobLength, 2);
    Append(hob.data(), hobLength < 8 ? 8 : hobLength);
    return offset;
  }

  UINT8 *Finish() {
    EFI_HOB_GENERIC_HEADER end{EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
    Append(&end, sizeof(end));
    // Rounds up to whole 8-byte words: 174 bytes need 22 words, which is 176 bytes.
    storage_.assign((bytes_.size() + 7) / 8, 0);
    std::memcpy(storage_.data(), bytes_.data(), bytes_.size());
    // The pointer stays valid until Finish is called again or the builder is destroyed.
    return reinterpret_cast<UINT8 *>(storage_.data());
  }

 private:
  void Append(const void *data, size_t size) {
    const UINT8 *p = static_cast<const UINT8 *>(data);
    bytes_.insert(bytes_.end(), p, p + size);
  }
  // Growing may move these bytes, so the Add methods return offsets and not pointers.
  std::vector<UINT8> bytes_;
  std::vector<UINT64> storage_;  // 8-byte aligned copy
};

class HobLibTest : public ::testing::Test {
 protected:
  void SetUp() override { kittest::ResetAll(); }
  // The list belongs to a builder or platform local to the test body, which is gone by now; the
  // pointer would dangle.
  void TearDown() override { mHobList = nullptr; }
};

TEST_F(HobLibTest, FindsGuidHobsAfterLengthsThatAreNotMultiplesOfEight) {
  HobListBuilder builder(BOOT_IN_RECOVERY_MODE);
  // The handoff HOB takes 56 bytes, so length 28 puts the next HOB at offset 84. A walk that
  // rounded lengths up to 8 would land on 88 and miss it.
  size_t odd = builder.AddGuid(kSecond, {1, 2, 3, 4}, 28);
  size_t first = builder.AddGuid(kFirst, {0xAA, 0xBB, 0xCC, 0xDD, 5, 6, 7, 8}, 32);
  size_t again = builder.AddGuid(kFirst, {9}, 25);
  size_t last = builder.AddGuid(kSecond, {7}, 25);
  UINT8 *list = builder.Finish();
  mHobList = list;

  EXPECT_EQ(GetFirstGuidHob(&kSecond), list + odd);
  UINT8 *hob = static_cast<UINT8 *>(GetFirstGuidHob(&kFirst));
  ASSERT_EQ(hob, list + first);
  EXPECT_EQ(GET_HOB_LENGTH(hob), 32);
  // The stated length without the 24-byte header: 32 - 24 = 8.
  EXPECT_EQ(GET_GUID_HOB_DATA_SIZE(hob), 8);
  EXPECT_EQ(*static_cast<UINT8 *>(GET_GUID_HOB_DATA(hob)), 0xAA);

  // The next search starts at the HOB after the one found.
  EXPECT_EQ(GetNextGuidHob(&kFirst, GET_NEXT_HOB(hob)), list + again);
  // The search begins with the HOB it is given, passes the two kFirst HOBs and stops at the last
  // one.
  EXPECT_EQ(GetNextGuidHob(&kSecond, list + first), list + last);
  // Only a kSecond HOB and the end marker remain from here.
  EXPECT_EQ(GetNextGuidHob(&kFirst, list + last), nullptr);

  EXPECT_EQ(GetBootModeHob(), static_cast<EFI_BOOT_MODE>(BOOT_IN_RECOVERY_MODE));
  EXPECT_EQ(GetFirstHob(EFI_HOB_TYPE_HANDOFF), list);
}

TEST_F(HobLibTest, FindsHobsByType) {
  HobListBuilder builder(BOOT_WITH_FULL_CONFIGURATION);
  size_t empty = builder.AddGuid(kFirst, {}, 24);
  size_t fv = builder.AddRaw(EFI_HOB_TYPE_FV, 24);
  size_t fv2 = builder.AddRaw(EFI_HOB_TYPE_FV, 24);
  UINT8 *list = builder.Finish();
  mHobList = list;

  // A GUID HOB of exactly its header (no data) is found by its GUID.
  EXPECT_EQ(GetFirstGuidHob(&kFirst), list + empty);
  EXPECT_EQ(GetFirstHob(EFI_HOB_TYPE_FV), list + fv);
  EXPECT_EQ(GetNextHob(EFI_HOB_TYPE_FV, list + fv + 24), list + fv2);
  EXPECT_EQ(GetFirstHob(EFI_HOB_TYPE_CPU), nullptr);
  EXPECT_EQ(GetBootModeHob(), static_cast<EFI_BOOT_MODE>(BOOT_WITH_FULL_CONFIGURATION));
}

// The boot mode is read only from a handoff table that is the first HOB and
// long enough to hold it; anything else is a full-configuration boot, even
// with the recovery value where BootMode would be.
TEST_F(HobLibTest, BootModeComesOnlyFromAWholeHandoffTableFirst) {
  constexpr UINT16 kBootModeEnd = OFFSET_OF(EFI_HOB_HANDOFF_INFO_TABLE, BootMode) + sizeof(EFI_BOOT_MODE);
  struct Case {
    const char *what;
    UINT16 type;
    UINT16 length;
  };
  const Case cases[] = {
      {"a GUID HOB first", EFI_HOB_TYPE_GUID_EXTENSION, sizeof(EFI_HOB_HANDOFF_INFO_TABLE)},
      {"a handoff table cut before BootMode's end", EFI_HOB_TYPE_HANDOFF, kBootModeEnd - 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<UINT64> storage(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) / 8 + 2, 0);
    UINT8 *list = reinterpret_cast<UINT8 *>(storage.data());
    const UINT32 recovery = BOOT_IN_RECOVERY_MODE;
    std::memcpy(list + OFFSET_OF(EFI_HOB_HANDOFF_INFO_TABLE, BootMode), &recovery, sizeof recovery);
    std::memcpy(list, &c.type, 2);
    std::memcpy(list + 2, &c.length, 2);
    const EFI_HOB_GENERIC_HEADER end{EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
    std::memcpy(list + sizeof(EFI_HOB_HANDOFF_INFO_TABLE), &end, sizeof end);
    mHobList = list;
    EXPECT_EQ(GetBootModeHob(), static_cast<EFI_BOOT_MODE>(BOOT_WITH_FULL_CONFIGURATION));
  }
}

TEST_F(HobLibTest, AHobLengthShorterThanTheHeaderEndsTheWalk) {
  HobListBuilder builder(BOOT_WITH_FULL_CONFIGURATION);
  builder.AddRaw(EFI_HOB_TYPE_MEMORY_POOL, 0);  // would loop for ever
  // This HOB would match if the walk skipped the bad length and went on, so a null result proves
  // that it stopped.
  builder.AddGuid(kFirst, {1}, 25);
  mHobList = builder.Finish();

  EXPECT_EQ(GetFirstGuidHob(&kFirst), nullptr);
  EXPECT_EQ(GetFirstHob(EFI_HOB_TYPE_CPU), nullptr);
}

TEST_F(HobLibTest, NoListMeansNothingFound) {
  mHobList = nullptr;
  EXPECT_EQ(GetFirstGuidHob(&kFirst), nullptr);
  EXPECT_EQ(GetFirstHob(EFI_HOB_TYPE_HANDOFF), nullptr);
  // With no handoff HOB to read, the boot mode falls back to full configuration.
  EXPECT_EQ(GetBootModeHob(), static_cast<EFI_BOOT_MODE>(BOOT_WITH_FULL_CONFIGURATION));
}

TEST_F(HobLibTest, ConstructorTakesTheListFromTheConfigurationTable) {
  pelorin::host::Platform platform;
  // Set to a mode other than the fallback, so the last check can succeed only by reading the
  // platform's list.
  platform.Hobs().SetBootMode(BOOT_IN_RECOVERY_MODE);
  ASSERT_EQ(UefiBootServicesTableLibConstructor(reinterpret_cast<EFI_HANDLE>(1), platform.SystemTable()), EFI_SUCCESS);

  EXPECT_EQ(DxeHobLibConstructor(reinterpret_cast<EFI_HANDLE>(1), platform.SystemTable()), EFI_SUCCESS);
  // The library keeps the address held in the configuration table and makes no copy of the list.
  EXPECT_EQ(mHobList, platform.FindConfigurationTable(gEfiHobListGuid));
  EXPECT_NE(mHobList, nullptr);
  EXPECT_EQ(GetBootModeHob(), static_cast<EFI_BOOT_MODE>(BOOT_IN_RECOVERY_MODE));
}

TEST_F(HobLibTest, ConstructorWithoutListReturnsNotFound) {
  pelorin::host::PlatformOptions options;
  options.hobList = false;
  pelorin::host::Platform platform(options);
  ASSERT_EQ(UefiBootServicesTableLibConstructor(reinterpret_cast<EFI_HANDLE>(1), platform.SystemTable()), EFI_SUCCESS);

  EXPECT_EQ(DxeHobLibConstructor(reinterpret_cast<EFI_HANDLE>(1), platform.SystemTable()), EFI_NOT_FOUND);
  EXPECT_EQ(mHobList, nullptr);
  // The status is the constructor list's to assert on.
  EXPECT_TRUE(kittest::Debug().assertions.empty());
}

}  // namespace
