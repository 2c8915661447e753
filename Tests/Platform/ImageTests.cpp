// Module images: private copies, entry, unload, symbols and module-side calls.
#include "Support.h"

namespace pelorin::host::test {
namespace {

using Increment = UINT32(EFIAPI *)(VOID);
using CreateEventFn = EFI_STATUS(EFIAPI *)(UINT32, EFI_TPL, const EFI_GUID *, UINTN, EFI_EVENT *);
using AllocateFn = VOID *(EFIAPI *)(UINTN);
using TwoFn = EFI_STATUS(EFIAPI *)(EFI_HANDLE *, EFI_GUID *, VOID *, EFI_GUID *, VOID *);
using UninstallTwoFn = EFI_STATUS(EFIAPI *)(EFI_HANDLE, EFI_GUID *, VOID *, EFI_GUID *, VOID *);
using VoidFn = VOID(EFIAPI *)(VOID);

int gA, gB;

TEST_F(PlatformTest, EmptyModuleLoadsAndStarts) {
  Image &image = p.LoadImage("EmptyModule");
  EXPECT_EQ(image.Start(), EFI_SUCCESS);
  EXPECT_FALSE(image.Unloaded());
  auto *loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(p.InterfaceOn(image.Handle(), guids::kLoadedImageProtocol));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->Revision, EFI_LOADED_IMAGE_PROTOCOL_REVISION);
  EXPECT_EQ(loaded->ImageBase, reinterpret_cast<void *>(image.Base()));
  EXPECT_GT(loaded->ImageSize, 0u);
  EXPECT_EQ(loaded->ImageCodeType, EfiBootServicesCode);
  EXPECT_EQ(loaded->SystemTable, p.SystemTable());
  EXPECT_TRUE(p.InstalledProtocols().empty());
  EXPECT_EQ(p.PoolSnapshot().total.blocks, 0u);
  EXPECT_EQ(p.OpenEventCount(), 0u);
}

TEST_F(PlatformTest, EachLoadHasFreshGlobals) {
  Image &first = p.LoadImage("ProbeModule");
  Image &second = p.LoadImage("ProbeModule");
  auto inc1 = first.Symbol<Increment>("ProbeIncrement");
  auto inc2 = second.Symbol<Increment>("ProbeIncrement");
  EXPECT_NE(reinterpret_cast<void *>(inc1), reinterpret_cast<void *>(inc2));
  EXPECT_EQ(inc1(), 1u);
  EXPECT_EQ(inc1(), 2u);
  EXPECT_EQ(inc2(), 1u);
  EXPECT_EQ(*first.Symbol<UINT32 *>("mProbeCounter"), 2u);
  EXPECT_NE(first.Handle(), second.Handle());
  p.UnloadImage(first);
  Image &third = p.LoadImage("ProbeModule");
  EXPECT_EQ(third.Symbol<Increment>("ProbeIncrement")(), 1u);
}

TEST_F(PlatformTest, ErrorFromEntryUnloadsUnlessKept) {
  for (bool keep : {false, true}) {
    Image &image = p.LoadImage("ProbeModule");
    *image.Symbol<EFI_STATUS *>("mProbeEntryStatus") = EFI_UNSUPPORTED;
    image.KeepLoadedOnError(keep);
    EXPECT_EQ(image.Start(), EFI_UNSUPPORTED);
    EXPECT_EQ(image.Unloaded(), !keep);
    EXPECT_EQ(p.InterfaceOn(image.Handle(), guids::kLoadedImageProtocol) == nullptr, !keep);
    if (keep) {
      EXPECT_EQ(*image.Symbol<EFI_HANDLE *>("mProbeImageHandle"), image.Handle());
    } else {
      EXPECT_THROW(image.Symbol<UINT32 *>("mProbeCounter"), std::runtime_error);
    }
  }
}

TEST_F(PlatformTest, SymbolLookupFailsClearly) {
  Image &image = p.LoadImage("EmptyModule");
  try {
    image.Symbol<UINT32 *>("NoSuchSymbol");
    FAIL() << "no exception";
  } catch (const std::runtime_error &e) {
    EXPECT_NE(std::string(e.what()).find("NoSuchSymbol"), std::string::npos);
  }
  EXPECT_THROW(p.LoadImage("NoSuchModule"), std::runtime_error);
}

TEST_F(PlatformTest, CodeTypeIsSettableBeforeStart) {
  Image &image = p.LoadImage("EmptyModule");
  image.SetCodeType(EfiRuntimeServicesCode);
  auto *loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(p.InterfaceOn(image.Handle(), guids::kLoadedImageProtocol));
  EXPECT_EQ(loaded->ImageCodeType, EfiRuntimeServicesCode);
}

class ProbeTest : public PlatformTest {
 protected:
  void SetUp() override { ASSERT_EQ(probe.Start(), EFI_SUCCESS); }
  Image &probe = p.LoadImage("ProbeModule");
};

TEST_F(ProbeTest, InstallMultipleFromModuleCode) {
  auto install = probe.Symbol<TwoFn>("ProbeInstallTwo");
  auto uninstall = probe.Symbol<UninstallTwoFn>("ProbeUninstallTwo");
  EFI_HANDLE h = nullptr;
  EXPECT_EQ(install(&h, G(kGuidA), &gA, G(kGuidB), &gB), EFI_SUCCESS);
  EXPECT_EQ(p.InterfaceOn(h, kGuidA), &gA);
  EXPECT_EQ(p.InterfaceOn(h, kGuidB), &gB);
  EFI_HANDLE other = nullptr;
  EXPECT_EQ(install(&other, G(kGuidC), &gA, G(kGuidC), &gB), EFI_INVALID_PARAMETER);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(uninstall(h, G(kGuidA), &gA, G(kGuidB), &gB), EFI_SUCCESS);
  EXPECT_FALSE(p.Protocols().ValidHandle(h));
  ASSERT_FALSE(p.Trace().empty());
  EXPECT_STREQ(p.Trace().back().service, "BS.UninstallMultipleProtocolInterfaces");
}

// The host build bounds every copy and fill into an object of known size:
// one byte past a module's local array stops the run (the guard is on).
TEST_F(ProbeTest, FillPastALocalArrayStopsTheRun) {
  auto zero = probe.Symbol<UINTN(EFIAPI *)(UINTN)>("ProbeZeroLocal");
  EXPECT_EQ(zero(8), 8u * 0x5A);
  EXPECT_EQ(zero(16), 0u);
  EXPECT_DEATH(zero(17), "");
}

TEST_F(ProbeTest, PoolIsCountedToTheImageWhoseCodeRuns) {
  auto allocate = probe.Symbol<AllocateFn>("ProbeAllocate");
  void *outside = allocate(8);  // called by the test: no image
  void *inside = probe.Invoke([&] { return allocate(16); });
  EXPECT_EQ(p.BootPool().OutstandingForImage(nullptr), (PoolUsage{1, 8}));
  EXPECT_EQ(p.BootPool().OutstandingForImage(probe.Handle()), (PoolUsage{1, 16}));
  bs->FreePool(outside);
  bs->FreePool(inside);
}

TEST_F(ProbeTest, NotifyFunctionsRunAsTheirImage) {
  auto create = probe.Symbol<CreateEventFn>("ProbeCreateEvent");
  *probe.Symbol<UINTN *>("mProbeNotifyAllocation") = 4;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(probe.Invoke([&] { return create(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &kGuidA, 5, &event); }), EFI_SUCCESS);
  p.SignalEventGroup(kGuidA);
  EXPECT_EQ(*probe.Symbol<UINT32 *>("mProbeNotifyCount"), 1u);
  EXPECT_EQ(probe.Symbol<UINTN *>("mProbeNotifyLog")[0], 5u);
  EXPECT_EQ(probe.Symbol<EFI_TPL *>("mProbeNotifyTpl")[0], static_cast<EFI_TPL>(TPL_CALLBACK));
  EXPECT_EQ(p.BootPool().OutstandingForImage(probe.Handle()), (PoolUsage{1, 4}));
  EXPECT_EQ(p.OpenEvents()[0].owner, probe.Handle());
}

TEST_F(ProbeTest, NotifyIntoUnloadedImageIsNotCalled) {
  auto create = probe.Symbol<CreateEventFn>("ProbeCreateEvent");
  EFI_EVENT event = nullptr;
  ASSERT_EQ(create(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, nullptr, 1, &event), EFI_SUCCESS);
  p.UnloadImage(probe);
  p.SignalExitBootServices();
  ASSERT_FALSE(p.Anomalies().empty());
  EXPECT_EQ(p.Anomalies().back().kind, "notify-into-unloaded-image");
  EXPECT_EQ(p.NotifyDispatchCount(), 0u);
}

TEST_F(ProbeTest, BreakpointInModuleCodeIsCountedAndReturns) {
  auto breakpoint = probe.Symbol<VoidFn>("ProbeBreakpoint");
  breakpoint();
  breakpoint();
  EXPECT_EQ(p.BreakpointCount(), 2u);
}

TEST_F(ProbeTest, ReadPhysicalServesImageSegments) {
  auto *counter = probe.Symbol<UINT32 *>("mProbeCounter");
  *counter = 0x1234;
  UINT32 value = 0;
  EXPECT_TRUE(p.ReadPhysical(reinterpret_cast<uintptr_t>(counter), sizeof(value), &value));
  EXPECT_EQ(value, 0x1234u);
  EXPECT_TRUE(probe.Contains(reinterpret_cast<uintptr_t>(counter)));
}

TEST_F(ProbeTest, KitHostHooksPointAtThePlatform) {
  if (!probe.HasSymbol("gKitHostHooks")) {
    GTEST_SKIP() << "the kit's host physical-memory library is not linked";
  }
  auto *hooks = *probe.Symbol<KIT_HOST_HOOKS **>("gKitHostHooks");
  ASSERT_EQ(hooks, p.HostHooks());
  p.WriteLowMemory16(0x40E, 0x9FC0);
  UINT16 segment = 0;
  EXPECT_TRUE(hooks->ReadPhysical(0x40E, &segment, sizeof(segment)));
  EXPECT_EQ(segment, 0x9FC0);
}

}  // namespace
}  // namespace pelorin::host::test
