// DxePcdLib over the emulated PI PCD protocol, the pool library and the
// host physical-memory reads.

#include <gtest/gtest.h>

#include <cstring>

#include "Host/Platform/Platform.h"
#include "Tests/Kit/KitTestSupport.h"

extern "C" {
#include <PiDxe.h>
#include <Library/PcdLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PhysicalMemoryLib.h>
#include <Library/KitHostHooks.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/UefiRuntimeServicesTableLib.h>

// Runs the PCD, pool, service table and physical memory libraries on an emulated platform. Each
// test gets a new Platform; SetUp forgets any PCD protocol found earlier and hands the platform's
// system table to the boot services constructor, after which library calls reach that platform.
// Tests then compare results with the platform's own counts, snapshots and memory. The library
// pointers outlive the platform, so TearDown clears the PCD protocol and the hooks before it is
// destroyed.
extern VOID *mPiPcd;
}

namespace {

const EFI_GUID kTokenSpace = {0xAB7F4F3F, 0x6859, 0x4BB3, {0xBD, 0x23, 0x17, 0xEB, 0x2C, 0x82, 0xFA, 0xE6}};

class KitOnPlatformTest : public ::testing::Test {
 protected:
  // The options are fixed when the platform is built, so a derived fixture has to choose them
  // through this argument; the default lets the test framework construct the fixture itself.
  explicit KitOnPlatformTest(bool pcdProtocol = true) : platform_(Options(pcdProtocol)) {}
  // Static because it runs in the initializer list, before platform_ exists.
  static pelorin::host::PlatformOptions Options(bool pcdProtocol) {
    pelorin::host::PlatformOptions options;
    options.pcdProtocol = pcdProtocol;
    return options;
  }
  void SetUp() override {
    kittest::ResetAll();
    // A pointer kept from an earlier platform would skip the lookup and call into a destroyed
    // object.
    mPiPcd = nullptr;
    ASSERT_EQ(UefiBootServicesTableLibConstructor(reinterpret_cast<EFI_HANDLE>(1), platform_.SystemTable()),
              EFI_SUCCESS);
  }
  void TearDown() override {
    mPiPcd = nullptr;
    gKitHostHooks = nullptr;
  }
  pelorin::host::Platform platform_;
};

TEST_F(KitOnPlatformTest, TableConstructorsSetTheGlobals) {
  EXPECT_EQ(gImageHandle, reinterpret_cast<EFI_HANDLE>(1));
  EXPECT_EQ(gST, platform_.SystemTable());
  EXPECT_EQ(gBS, platform_.BootServices());
  // SetUp runs only the boot services constructor, so gRT has to be set here before it is checked.
  EXPECT_EQ(UefiRuntimeServicesTableLibConstructor(nullptr, platform_.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(gRT, platform_.RuntimeServices());
  EXPECT_TRUE(kittest::Debug().assertions.empty());
}

TEST_F(KitOnPlatformTest, PcdSetAndGetGoThroughTheProtocolFoundOnce) {
  // Tokens are defined with their type before use, and they start at 0, so the values read back
  // below can only come from the set calls.
  platform_.Pcds().Define(kTokenSpace, 0x000A0102, pelorin::host::PcdType::Bool, 0);
  platform_.Pcds().Define(kTokenSpace, 0x000A0302, pelorin::host::PcdType::Uint16, 0);
  platform_.Pcds().Define(kTokenSpace, 0x000A0403, pelorin::host::PcdType::Uint8, 0);
  platform_.Pcds().Define(kTokenSpace, 0x30000017, pelorin::host::PcdType::Uint64, 0);

  EXPECT_EQ(LibPcdSetExBoolS(&kTokenSpace, 0x000A0102, TRUE), EFI_SUCCESS);
  EXPECT_EQ(LibPcdSetEx16S(&kTokenSpace, 0x000A0302, 0x1234), EFI_SUCCESS);
  EXPECT_EQ(LibPcdSetEx8S(&kTokenSpace, 0x000A0403, 0x56), EFI_SUCCESS);
  // Both halves of the value are nonzero, so a cut to 32 bits would show.
  EXPECT_EQ(LibPcdSetEx64S(&kTokenSpace, 0x30000017, 0xFFEE000011223344ULL), EFI_SUCCESS);

  EXPECT_EQ(LibPcdGetExBool(&kTokenSpace, 0x000A0102), TRUE);
  EXPECT_EQ(LibPcdGetEx16(&kTokenSpace, 0x000A0302), 0x1234);
  EXPECT_EQ(LibPcdGetEx8(&kTokenSpace, 0x000A0403), 0x56);
  EXPECT_EQ(LibPcdGetEx64(&kTokenSpace, 0x30000017), 0xFFEE000011223344ULL);

  // A token that is not in the database: the protocol's status.
  EXPECT_EQ(LibPcdSetEx8S(&kTokenSpace, 0x0000BEEF, 1), EFI_NOT_FOUND);

  // Nine library calls, the failed one included, share a single lookup.
  EXPECT_EQ(platform_.CallCount("BS.LocateProtocol"), 1u);
  EXPECT_TRUE(kittest::Debug().assertions.empty());
}

class KitWithoutPcdTest : public KitOnPlatformTest {
 protected:
  // Leaves the protocol out, so lookups fail until a test installs it.
  KitWithoutPcdTest() : KitOnPlatformTest(false) {}
};

TEST_F(KitWithoutPcdTest, PcdWithoutProtocolAssertsAndDoesNotCrash) {
  EXPECT_EQ(LibPcdSetEx8S(&kTokenSpace, 0x000A0403, 1), EFI_NOT_FOUND);
  // A get has no status to return, so a failed lookup shows as 0 or FALSE plus an assertion.
  EXPECT_EQ(LibPcdGetEx8(&kTokenSpace, 0x000A0403), 0);
  EXPECT_EQ(LibPcdGetExBool(&kTokenSpace, 0x000A0102), FALSE);
  EXPECT_EQ(kittest::Debug().assertions.size(), 3u);  // one failed lookup per call

  // Installed later, it is found.
  platform_.InstallPcdProtocol();
  // The default of 7 tells a real read from the 0 given after a failed lookup.
  platform_.Pcds().Define(kTokenSpace, 0x000A0403, pelorin::host::PcdType::Uint8, 7);
  EXPECT_EQ(LibPcdGetEx8(&kTokenSpace, 0x000A0403), 7);
}

TEST_F(KitOnPlatformTest, PoolAllocationsAndFree) {
  auto before = platform_.PoolSnapshot();
  UINT8 *zero = static_cast<UINT8 *>(AllocateZeroPool(24));
  ASSERT_NE(zero, nullptr);
  for (int i = 0; i < 24; i++) {
    EXPECT_EQ(zero[i], 0);
  }
  const char text[] = "copy";
  // sizeof(text) is 5 and includes the terminator, without which the string comparison would run
  // past the copy.
  char *copy = static_cast<char *>(AllocateCopyPool(sizeof(text), text));
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, text);
  VOID *runtime = AllocateRuntimePool(8);
  ASSERT_NE(runtime, nullptr);
  // The other two blocks are still allocated, so a count of 1 shows that only the runtime request
  // used this memory type.
  EXPECT_EQ(platform_.BootPool().Outstanding(EfiRuntimeServicesData).blocks, 1u);

  FreePool(zero);
  FreePool(copy);
  FreePool(runtime);
  EXPECT_EQ(platform_.PoolSnapshot(), before);
  EXPECT_TRUE(kittest::Debug().assertions.empty());

  // Both requests below fail, and AllocateZeroPool must pass the null on without trying to clear
  // it.
  platform_.Faults().FailAllocation(0);
  EXPECT_EQ(AllocatePool(8), nullptr);
  EXPECT_EQ(AllocateZeroPool(8), nullptr);
}

TEST_F(KitOnPlatformTest, FreePoolOfAForeignBufferAsserts) {
  // Static storage never came from the pool, so the boot service refuses to free it and the
  // library asserts on that status.
  static UINT8 notPool[16];
  FreePool(notPool);
  ASSERT_EQ(kittest::Debug().assertions.size(), 1u);
  EXPECT_EQ(kittest::Debug().assertions[0].description, "!EFI_ERROR (Status)");
  ASSERT_EQ(kittest::Debug().messages.size(), 1u);
  EXPECT_EQ(kittest::Debug().messages[0].format, "\nASSERT_EFI_ERROR (Status = %r)\n");
}

TEST_F(KitOnPlatformTest, PhysicalReadsGoThroughTheHooks) {
  // Without hooks everything reads as 0.
  UINT8 buffer[4] = {1, 2, 3, 4};
  EXPECT_EQ(PhysicalRead16(0x400), 0);
  // A failed read clears the buffer, so the 1 stored in its first byte becomes 0 and stale data
  // cannot pass for a result.
  EXPECT_FALSE(PhysicalReadBuffer(0x400, sizeof(buffer), buffer));
  EXPECT_EQ(buffer[0], 0);

  gKitHostHooks = platform_.HostHooks();
  platform_.WriteLowMemory16(0x40E, 0x9FC0);
  // The base 0x9FC00 is the word just stored at 0x40E, 0x9FC0, shifted left by four bits.
  platform_.WriteLowMemory8(0x9FC00 + 0x116, 0x5A);
  platform_.WriteLowMemory16(0x400, 0x3F8);
  EXPECT_EQ(PhysicalRead16(0x40E), 0x9FC0);
  EXPECT_EQ(PhysicalRead8(0x9FC00 + 0x116), 0x5A);
  // Only two bytes were written at 0x400; the two above them read as 0, which leaves 0x3F8.
  EXPECT_EQ(PhysicalRead32(0x400), 0x3F8u);
  EXPECT_TRUE(PhysicalReadBuffer(0x400, 2, buffer));
  // The low byte comes first: 0x03F8 is stored as F8, then 03.
  EXPECT_EQ(buffer[0], 0xF8);
  EXPECT_EQ(buffer[1], 0x03);

  // Memory the platform does not know is not readable.
  EXPECT_FALSE(PhysicalReadBuffer(0x7FFF00000000ULL, 4, buffer));
  EXPECT_EQ(PhysicalRead64(0x7FFF00000000ULL), 0u);
}

}  // namespace
