// Pool accounting, low memory, physical reads and breakpoints.
#include <cstring>

#include "Support.h"

namespace pelorin::host::test {
namespace {

class PoolTest : public PlatformTest {
 protected:
  void *Allocate(EFI_MEMORY_TYPE type, UINTN size) {
    void *buffer = nullptr;
    EXPECT_EQ(bs->AllocatePool(type, size, &buffer), EFI_SUCCESS);
    return buffer;
  }
};

TEST_F(PoolTest, AccountsBlocksAndBytesPerType) {
  void *a = Allocate(EfiBootServicesData, 10);
  void *b = Allocate(EfiRuntimeServicesData, 33);
  void *c = Allocate(EfiBootServicesData, 7);
  PoolSnapshot s = p.PoolSnapshot();
  EXPECT_EQ(s.total, (PoolUsage{3, 50}));
  EXPECT_EQ(s.byType[EfiBootServicesData], (PoolUsage{2, 17}));
  EXPECT_EQ(s.byType[EfiRuntimeServicesData], (PoolUsage{1, 33}));
  EXPECT_EQ(bs->FreePool(a), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePool(b), EFI_SUCCESS);
  EXPECT_EQ(p.PoolSnapshot().total, (PoolUsage{1, 7}));
  EXPECT_EQ(bs->FreePool(c), EFI_SUCCESS);
  EXPECT_EQ(p.PoolSnapshot(), PoolSnapshot{}) << "nothing outstanding";
}

TEST_F(PoolTest, BlocksAreAlignedAndNotZeroed) {
  for (UINTN size : {1u, 3u, 8u, 100u}) {
    auto *block = static_cast<uint8_t *>(Allocate(EfiBootServicesData, size));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 8, 0u);
    for (UINTN i = 0; i < size; ++i) {
      EXPECT_EQ(block[i], Pool::kFreshFill);
    }
    bs->FreePool(block);
  }
}

// The guarded pool: a block ends right before an inaccessible page, so the
// first byte read past it faults; the guard is shown to be on.
TEST(GuardedPool, BlocksEndAtAGuardPage) {
  PlatformOptions options;
  options.poolGuard = true;
  Platform p(options);
  EFI_BOOT_SERVICES *bs = p.BootServices();
  for (UINTN size : {8u, 16u, 4096u, 5000u}) {
    void *buffer = nullptr;
    ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, size, &buffer), EFI_SUCCESS);
    auto *block = static_cast<volatile uint8_t *>(buffer);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % 8, 0u);
    EXPECT_EQ(block[0], Pool::kFreshFill);
    EXPECT_EQ(block[size - 1], Pool::kFreshFill);
    EXPECT_DEATH((void)block[size], "") << size << " bytes";
    EXPECT_EQ(p.PoolSnapshot().total, (PoolUsage{1, size}));
    EXPECT_EQ(bs->FreePool(buffer), EFI_SUCCESS);
  }
  EXPECT_TRUE(p.PoolErrors().empty());
}

TEST_F(PoolTest, DoubleAndForeignFreesAreRejectedAndRecorded) {
  void *a = Allocate(EfiBootServicesData, 16);
  EXPECT_EQ(bs->FreePool(a), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePool(a), EFI_INVALID_PARAMETER);
  int local = 0;
  EXPECT_EQ(bs->FreePool(&local), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->FreePool(nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ(p.PoolErrors().size(), 3u);
  EXPECT_EQ(p.PoolErrors()[0].kind, "double-free");
  EXPECT_EQ(p.PoolErrors()[1].kind, "foreign-free");
}

TEST_F(PoolTest, SmmBlocksCannotBeFreedThroughBootServices) {
  void *smm = nullptr;
  ASSERT_EQ(p.SmmPool().Allocate(EfiRuntimeServicesData, 8, &smm), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePool(smm), EFI_INVALID_PARAMETER);
  EXPECT_EQ(p.SmmPool().Outstanding().blocks, 1u);
  EXPECT_EQ(p.PoolSnapshot().total.blocks, 0u);
}

TEST_F(PoolTest, BadTypeAndNullBufferAreInvalid) {
  void *buffer = nullptr;
  for (EFI_MEMORY_TYPE type : {EfiConventionalMemory, EfiPersistentMemory, EfiMaxMemoryType}) {
    EXPECT_EQ(bs->AllocatePool(type, 8, &buffer), EFI_INVALID_PARAMETER) << MemoryTypeName(type);
  }
  EXPECT_EQ(p.PoolErrors().size(), 3u);
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(PoolTest, AllocationFaultLeavesBufferAndAccountsNothing) {
  p.Faults().FailAllocation(2);
  void *first = Allocate(EfiBootServicesData, 4);
  void *buffer = &buffer;
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 4, &buffer), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(buffer, &buffer);
  EXPECT_EQ(p.PoolSnapshot().total.blocks, 1u);
  bs->FreePool(first);
}

TEST_F(PoolTest, BlocksOfPlatformCallsAreCountedToNoImage) {
  void *a = Allocate(EfiBootServicesData, 4);
  PoolSnapshot s = p.PoolSnapshot();
  ASSERT_EQ(s.byImage.size(), 1u);
  EXPECT_EQ(s.byImage.begin()->first, nullptr);
  bs->FreePool(a);
}

// --- Low memory and physical reads -------------------------------------------------------

TEST_F(PlatformTest, LowMemoryStartsZeroAndServesWrites) {
  uint16_t value = 0xFFFF;
  ASSERT_TRUE(p.ReadPhysical(0x400, 2, &value));
  EXPECT_EQ(value, 0);
  p.WriteLowMemory16(0x400, 0x03F8);
  p.WriteLowMemory16(0x40E, 0x9FC0);
  p.WriteLowMemory8(0x9FC0 * 16 + 0x116, 1);
  ASSERT_TRUE(p.ReadPhysical(0x400, 2, &value));
  EXPECT_EQ(value, 0x03F8);
  uint8_t flag = 0;
  ASSERT_TRUE(p.ReadPhysical(0x9FC0 * 16 + 0x116, 1, &flag));
  EXPECT_EQ(flag, 1);
  EXPECT_THROW(p.WriteLowMemory16(Platform::kLowMemorySize - 1, 1), std::out_of_range);
}

TEST_F(PlatformTest, PhysicalReadsServeOnlyKnownMemory) {
  uint8_t out[8] = {};
  EXPECT_FALSE(p.ReadPhysical(Platform::kLowMemorySize - 4, 8, out)) << "straddles the end of low memory";
  int local = 42;
  EXPECT_FALSE(p.ReadPhysical(reinterpret_cast<uintptr_t>(&local), sizeof(local), out));
  p.MapRegion(&local, sizeof(local));
  EXPECT_TRUE(p.ReadPhysical(reinterpret_cast<uintptr_t>(&local), sizeof(local), out));
  EXPECT_EQ(std::memcmp(out, &local, sizeof(local)), 0);
  EXPECT_FALSE(p.ReadPhysical(reinterpret_cast<uintptr_t>(&local), sizeof(local) + 1, out));
  p.UnmapRegion(&local);
  EXPECT_FALSE(p.ReadPhysical(reinterpret_cast<uintptr_t>(&local), sizeof(local), out));

  void *block = nullptr;
  bs->AllocatePool(EfiBootServicesData, 16, &block);
  auto address = reinterpret_cast<uintptr_t>(block);
  EXPECT_TRUE(p.ReadPhysical(address + 8, 8, out));
  EXPECT_FALSE(p.ReadPhysical(address + 9, 8, out)) << "runs past the block";
  bs->FreePool(block);
  EXPECT_FALSE(p.ReadPhysical(address, 8, out)) << "freed memory is unknown";
  EXPECT_TRUE(p.ReadPhysical(reinterpret_cast<uintptr_t>(p.Hobs().Data()), 8, out)) << "the HOB list";
}

TEST(BreakpointTest, Int3IsCountedAndExecutionContinues) {
  Platform p;
  EXPECT_EQ(p.BreakpointCount(), 0u);
  __asm__ __volatile__("int3");
  __asm__ __volatile__("int3");
  EXPECT_EQ(p.BreakpointCount(), 2u);
}

}  // namespace
}  // namespace pelorin::host::test
