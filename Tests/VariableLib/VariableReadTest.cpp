// The variable library's context and reads: reader selection, the size
// probe and second read, variables that change in between, the refusal
// after ExitBootServices, and the SMM path with the SMM variable protocol
// present, absent and installed later.
#include "Tests/VariableLib/VariableHarness.h"

namespace pelorin::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// These tests call the library's read function through the harness and compare its status,
// outputs, service trace and pool use with what the emulated platform was set up to do. BootReads
// constructs the library before each test with no SMM base present. SmmReads only prepares an SMM
// platform and leaves construction to the test, because what is installed or made to fail
// beforehand decides which reader the library takes. Both ReadTest helpers clear the trace first,
// so the service lists checked afterwards belong to that one read. Variable contents are bytes
// counting up from a seed, which exposes a wrong length, offset or stale copy.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed = 0x30) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) {
    v[i] = static_cast<uint8_t>(seed + i);
  }
  return v;
}

// Recognisable output values that a failed read must leave in place. The pointer is compared and
// never dereferenced; it is const rather than constexpr because reinterpret_cast is not allowed in
// a constant expression.
VOID *const kUntouched = reinterpret_cast<VOID *>(uintptr_t{0x5EED});
constexpr UINTN kUntouchedSize = 0xBAD;

class BootReads : public VariableLibHarness, public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs against a
  // half-constructed library.
  void SetUp() override { ASSERT_EQ(Construct(), EFI_SUCCESS); }

  // Reads "Test", expecting `status`; on failure, that the outputs kept
  // their values and the pool holds what it held before.
  EFI_STATUS ReadTest() {
    size = kUntouchedSize;
    data = kUntouched;
    h.platform.ClearTrace();
    // Taken right before the read, so blocks that construction left allocated do not count as a
    // leak of the read.
    const PoolUsage before = h.platform.BootPool().Outstanding();
    EFI_STATUS status = Read(u"Test", kTestVendor, &size, &data);
    // EFI_ERROR is false for warnings, so a warning status would skip the checks of untouched
    // outputs.
    if (EFI_ERROR(status)) {
      EXPECT_EQ(size, kUntouchedSize);
      EXPECT_EQ(data, kUntouched);
      EXPECT_EQ(h.platform.BootPool().Outstanding(), before);
    }
    EXPECT_THAT(h.platform.PoolErrors(), IsEmpty());
    return status;
  }

  // Valid only after a successful read: after a failed one, data still holds the marker address
  // and must not be followed.
  std::vector<uint8_t> Data() const {
    const auto *bytes = static_cast<const uint8_t *>(data);
    return {bytes, bytes + size};
  }

  UINTN size = 0;
  VOID *data = nullptr;
};

TEST_F(BootReads, BootContextReadsThroughTheRuntimeServices) {
  // On the boot path the runtime services are the one reader that is set; both SMM globals stay
  // null.
  EXPECT_EQ(Global<EFI_RUNTIME_SERVICES *>("mVariableRT"), h.platform.RuntimeServices());
  EXPECT_EQ(Global<void *>("mVariableSmst"), nullptr);
  EXPECT_EQ(Global<void *>("mSmmVariable"), nullptr);
  EXPECT_FALSE(Global<BOOLEAN>("mVariableAtRuntime"));

  SetVariable(Pattern(10));
  ASSERT_EQ(ReadTest(), EFI_SUCCESS);
  EXPECT_EQ(Data(), Pattern(10));
  // The probe learns the size, the pool supplies a buffer of that size, and the second call fills
  // it.
  EXPECT_THAT(h.Services(), ElementsAre("RT.GetVariable", "BS.AllocatePool", "RT.GetVariable"));
  const PoolBlockInfo *block = h.platform.BootPool().Find(reinterpret_cast<uintptr_t>(data), 10);
  ASSERT_NE(block, nullptr);
  // The block is exactly as long as the variable, with no room added for a terminator.
  EXPECT_EQ(block->size, 10u);
  EXPECT_EQ(block->type, EfiBootServicesData);
  EXPECT_EQ(h.platform.BootPool().Free(data), EFI_SUCCESS);
}

// Calls Read directly, since ReadTest passes two valid pointers. The allocation count is compared
// rather than the outstanding usage, so that a buffer allocated and freed again would also show.
TEST_F(BootReads, NullOutputsAreRefusedBeforeAnyRead) {
  SetVariable(Pattern(10));
  UINTN s = 0;
  VOID *p = nullptr;
  const uint64_t allocations = h.platform.BootPool().AllocationCount();
  EXPECT_EQ(Read(u"Test", kTestVendor, nullptr, &p), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Read(u"Test", kTestVendor, &s, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(h.Calls("RT.GetVariable").empty());
  EXPECT_EQ(h.platform.BootPool().AllocationCount(), allocations);
}

// No variable is set, so the probe's status is final: the trace ends there, without an allocation.
TEST_F(BootReads, MissingVariableReturnsTheProbeStatus) {
  EXPECT_EQ(ReadTest(), EFI_NOT_FOUND);
  EXPECT_THAT(h.Services(), ElementsAre("RT.GetVariable"));
}

// The number given to Fail picks the call to hit: 1 is the probe, 2 the read into the buffer. The
// variable exists, so the error can come only from the injected fault.
TEST_F(BootReads, ProbeErrorOtherThanBufferTooSmallIsReturned) {
  SetVariable(Pattern(10));
  h.platform.Faults().Fail("RT.GetVariable", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(ReadTest(), EFI_DEVICE_ERROR);
}

// The probe sees 16 bytes, then the variable becomes 6 bytes. The caller gets size 6 while the
// block stays 16 long, and bytes 6 to 15 must be zero, which shows that the buffer was cleared
// before the second read. Seed 0x80 tells the new bytes from the old ones, which start at 0x30.
TEST_F(BootReads, ShrinkBetweenReadsGivesTheNewSizeInTheProbedBuffer) {
  SetVariable(Pattern(16));
  h.platform.Variables().ChangeAfterReads("Test", kTestVendor, 1, Pattern(6, 0x80));
  ASSERT_EQ(ReadTest(), EFI_SUCCESS);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(Data(), Pattern(6, 0x80));
  const PoolBlockInfo *block = h.platform.BootPool().Find(reinterpret_cast<uintptr_t>(data), 16);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->size, 16u);
  const auto *bytes = static_cast<const uint8_t *>(data);
  EXPECT_TRUE(std::all_of(bytes + 6, bytes + 16, [](uint8_t b) { return b == 0; }));
  h.platform.BootPool().Free(data);
}

// The buffer holds 16 bytes but the variable now needs 40, so the second read fails. The library
// does not probe again: it frees the buffer and returns the status, and ReadTest checks that the
// outputs kept their values.
TEST_F(BootReads, GrowBetweenReadsFailsAndReleasesTheBuffer) {
  SetVariable(Pattern(16));
  h.platform.Variables().ChangeAfterReads("Test", kTestVendor, 1, Pattern(40));
  EXPECT_EQ(ReadTest(), EFI_BUFFER_TOO_SMALL);
  EXPECT_THAT(h.Services(), ElementsAre("RT.GetVariable", "BS.AllocatePool", "RT.GetVariable", "BS.FreePool"));
}

// The warning is not passed on: the caller sees EFI_SUCCESS and the size of 12 found by the probe.
TEST_F(BootReads, SecondReadWarningCountsAsSuccess) {
  SetVariable(Pattern(12));
  h.platform.Faults().Fail("RT.GetVariable", 2, EFI_WARN_STALE_DATA);
  ASSERT_EQ(ReadTest(), EFI_SUCCESS);
  // The failed-by-injection read copied nothing: the buffer stays zero.
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(Data(), std::vector<uint8_t>(12, 0));
  h.platform.BootPool().Free(data);
}

// The release is proved by ReadTest, which compares the pool's outstanding usage before and after
// a failed read.
TEST_F(BootReads, SecondReadErrorReleasesTheBuffer) {
  SetVariable(Pattern(12));
  h.platform.Faults().Fail("RT.GetVariable", 2, EFI_DEVICE_ERROR);
  EXPECT_EQ(ReadTest(), EFI_DEVICE_ERROR);
}

// With no buffer there is neither a second read nor a free, so the trace stops at the allocation.
TEST_F(BootReads, AllocationFailure) {
  SetVariable(Pattern(12));
  h.platform.Faults().FailAllocation(0);
  EXPECT_EQ(ReadTest(), EFI_OUT_OF_RESOURCES);
  EXPECT_THAT(h.Services(), ElementsAre("RT.GetVariable", "BS.AllocatePool"));
}

TEST_F(BootReads, ExitBootServicesEndsReadsAndClosesTheEvent) {
  SetVariable(Pattern(12));
  EFI_EVENT event = Global<EFI_EVENT>("mVariableExitBootServicesEvent");
  ASSERT_NE(event, nullptr);
  ASSERT_TRUE(h.platform.EventIsOpen(event));
  const auto *info = static_cast<const Platform::Event *>(event);
  EXPECT_EQ(info->type, static_cast<uint32_t>(EVT_NOTIFY_SIGNAL));
  EXPECT_EQ(info->notifyTpl, static_cast<EFI_TPL>(TPL_CALLBACK));
  ASSERT_TRUE(info->group.has_value());
  EXPECT_TRUE(GuidEqual(*info->group, guids::kEventExitBootServices));

  h.platform.SignalExitBootServices();
  EXPECT_TRUE(Global<BOOLEAN>("mVariableAtRuntime"));
  EXPECT_FALSE(h.platform.EventIsOpen(event));
  EXPECT_EQ(ReadTest(), EFI_OUT_OF_RESOURCES);
  // NULL outputs are refused as such first, also after ExitBootServices.
  UINTN s = 0;
  VOID *p = nullptr;
  EXPECT_EQ(Read(u"Test", kTestVendor, nullptr, &p), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Read(u"Test", kTestVendor, &s, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(h.Calls("RT.GetVariable").empty());

  // The destructor has nothing left to close.
  h.platform.ClearTrace();
  EXPECT_EQ(Destruct(), EFI_SUCCESS);
  EXPECT_TRUE(h.Calls("BS.CloseEvent").empty());
}

// The trace is not cleared between the two calls, so the count is a running total: it stays at 1
// because the second destructor run finds nothing to close.
TEST_F(BootReads, DestructorClosesTheEventOnce) {
  EFI_EVENT event = Global<EFI_EVENT>("mVariableExitBootServicesEvent");
  EXPECT_EQ(Destruct(), EFI_SUCCESS);
  EXPECT_FALSE(h.platform.EventIsOpen(event));
  EXPECT_EQ(h.Calls("BS.CloseEvent").size(), 1u);
  EXPECT_EQ(Destruct(), EFI_SUCCESS);
  EXPECT_EQ(h.Calls("BS.CloseEvent").size(), 1u);
}

// Construction outcomes on the boot path.
TEST(VariableLibBoot, NoSmmBaseMeansBootPathWithoutInSmm) {
  VariableLibHarness v;
  EXPECT_EQ(v.Construct(), EFI_SUCCESS);
  // Without the SMM base protocol there is nobody to ask, so the boot path is chosen without the
  // question.
  EXPECT_TRUE(v.h.Calls("SMMBASE2.InSmm").empty());
  EXPECT_EQ(v.Global<EFI_RUNTIME_SERVICES *>("mVariableRT"), v.h.platform.RuntimeServices());
}

// The argument is the answer InSmm gives. It has to be installed before Construct, where the
// library asks once, and a negative answer means that the SMM system table is never requested.
TEST(VariableLibBoot, SmmBaseOutsideSmmTakesTheBootPath) {
  VariableLibHarness v;
  v.h.platform.InstallSmmBase2(false);
  EXPECT_EQ(v.Construct(), EFI_SUCCESS);
  EXPECT_EQ(v.h.Calls("SMMBASE2.InSmm").size(), 1u);
  EXPECT_TRUE(v.h.Calls("SMMBASE2.GetSmstLocation").empty());
  EXPECT_EQ(v.Global<void *>("mVariableSmst"), nullptr);
  EXPECT_EQ(v.Global<EFI_RUNTIME_SERVICES *>("mVariableRT"), v.h.platform.RuntimeServices());
}

// The constructor reports the failure but has already chosen its reader, so reads work. The signal
// finds no event of the library, and the runtime flag stays FALSE.
TEST(VariableLibBoot, FailedEventCreationIsReturnedAndReadsGoOn) {
  VariableLibHarness v;
  v.h.platform.Faults().Fail("BS.CreateEventEx", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(v.Construct(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(v.Global<EFI_EVENT>("mVariableExitBootServicesEvent"), nullptr);
  v.SetVariable(Pattern(4));
  v.h.platform.SignalExitBootServices();
  EXPECT_FALSE(v.Global<BOOLEAN>("mVariableAtRuntime"));
  UINTN size = 0;
  VOID *data = nullptr;
  // Without the event the library never learns that boot services ended.
  ASSERT_EQ(v.Read(u"Test", kTestVendor, &size, &data), EFI_SUCCESS);
  EXPECT_EQ(size, 4u);
  v.h.platform.BootPool().Free(data);
}

TEST(VariableLibBoot, FailingCloseInTheDestructorAssertsAndSucceeds) {
  VariableLibHarness v;
  // Runs the whole constructor list instead of the three constructors that Construct picks. The
  // log is cleared next, so the assertion counted below is the destructor's.
  v.ConstructAll();
  v.h.log.clear();
  v.h.platform.Faults().Fail("BS.CloseEvent", 1, EFI_INVALID_PARAMETER);
  EXPECT_EQ(v.Destruct(), EFI_SUCCESS);
  EXPECT_EQ(v.h.AssertCount("!EFI_ERROR (Status)"), 1u);
  EXPECT_THAT(v.h.Lines(), ::testing::Contains("\nASSERT_EFI_ERROR (Status = Invalid Parameter)\n"));
}

// --- SMM ---------------------------------------------------------------

class SmmReads : public VariableLibHarness, public ::testing::Test {
 protected:
  // Does not construct the library: each test first installs the variable protocol, arms a fault
  // or leaves the protocol out.
  void SetUp() override {
    h.platform.InstallSmmBase2(true);
    SetVariable(Pattern(10));
  }
  // Unlike the helper of BootReads, this one checks nothing itself; the caller sets the outputs
  // beforehand and judges them afterwards.
  EFI_STATUS ReadTest(UINTN *size, VOID **data) {
    h.platform.ClearTrace();
    return Read(u"Test", kTestVendor, size, data);
  }
};

TEST_F(SmmReads, WithTheProtocolPresentReadsThroughItIntoSmmPool) {
  h.platform.InstallSmmVariable();
  EXPECT_EQ(Construct(), EFI_SUCCESS);
  EXPECT_EQ(Global<void *>("mVariableSmst"), static_cast<void *>(h.platform.Smst()));
  EXPECT_NE(Global<void *>("mSmmVariable"), nullptr);
  // The two paths exclude each other: in SMM there is no runtime services reader and no
  // ExitBootServices event.
  EXPECT_EQ(Global<void *>("mVariableRT"), nullptr);
  EXPECT_EQ(Global<EFI_EVENT>("mVariableExitBootServicesEvent"), nullptr);
  EXPECT_TRUE(h.Calls("BS.CreateEventEx").empty());
  EXPECT_TRUE(h.Calls("SMST.SmmRegisterProtocolNotify").empty());

  UINTN size = 0;
  VOID *data = nullptr;
  ASSERT_EQ(ReadTest(&size, &data), EFI_SUCCESS);
  EXPECT_THAT(h.Services(), ElementsAre("SMMVAR.SmmGetVariable", "SMST.SmmAllocatePool", "SMMVAR.SmmGetVariable"));
  const PoolBlockInfo *block = h.platform.SmmPool().Find(reinterpret_cast<uintptr_t>(data), size);
  ASSERT_NE(block, nullptr);
  // SMM buffers are of the runtime data type, where the boot path uses boot services data.
  EXPECT_EQ(block->type, EfiRuntimeServicesData);
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size), Pattern(10));
  h.platform.SmmPool().Free(data);

  // Nothing to withdraw or close in SMM.
  h.platform.ClearTrace();
  EXPECT_EQ(Destruct(), EFI_SUCCESS);
  EXPECT_TRUE(h.Calls("BS.CloseEvent").empty());
  EXPECT_TRUE(h.platform.QuenCalls().empty());
}

// Reads fail without calling any service while the protocol is absent. Installing it fires the
// registered notification, which fills mSmmVariable, and the same read then succeeds without
// constructing again.
TEST_F(SmmReads, WithoutTheProtocolReadsAreUnsupportedUntilItArrives) {
  EXPECT_EQ(Construct(), EFI_SUCCESS);  // the notification registration's status
  EXPECT_EQ(h.Calls("SMST.SmmRegisterProtocolNotify").size(), 1u);
  EXPECT_EQ(Global<void *>("mSmmVariable"), nullptr);

  UINTN size = kUntouchedSize;
  VOID *data = kUntouched;
  EXPECT_EQ(ReadTest(&size, &data), EFI_UNSUPPORTED);
  EXPECT_TRUE(h.platform.Trace().empty());
  EXPECT_EQ(size, kUntouchedSize);

  h.platform.InstallSmmVariable();
  EXPECT_NE(Global<void *>("mSmmVariable"), nullptr);
  ASSERT_EQ(ReadTest(&size, &data), EFI_SUCCESS);
  EXPECT_EQ(size, 10u);
  h.platform.SmmPool().Free(data);
}

// The variable grows from 10 to 30 bytes after the probe. The buffer must go back to the SMM pool
// it came from, not to the boot pool.
TEST_F(SmmReads, GrowReleasesTheBufferToTheSmmPool) {
  h.platform.InstallSmmVariable();
  ASSERT_EQ(Construct(), EFI_SUCCESS);
  h.platform.Variables().ChangeAfterReads("Test", kTestVendor, 1, Pattern(30));
  const PoolUsage before = h.platform.SmmPool().Outstanding();
  UINTN size = 0;
  VOID *data = nullptr;
  EXPECT_EQ(ReadTest(&size, &data), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(h.platform.SmmPool().Outstanding(), before);
  EXPECT_THAT(h.Services(), ElementsAre("SMMVAR.SmmGetVariable", "SMST.SmmAllocatePool", "SMMVAR.SmmGetVariable",
                                        "SMST.SmmFreePool"));
  EXPECT_THAT(h.platform.SmmPool().Errors(), IsEmpty());
}

// With no notification registered, the later installation goes unnoticed and reads stay
// unsupported.
TEST_F(SmmReads, FailedNotificationRegistrationIsReturned) {
  h.platform.Faults().Fail("SMST.SmmRegisterProtocolNotify", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Construct(), EFI_OUT_OF_RESOURCES);
  h.platform.InstallSmmVariable();
  UINTN size = 0;
  VOID *data = nullptr;
  EXPECT_EQ(ReadTest(&size, &data), EFI_UNSUPPORTED);
}

// There is no fallback to the boot path when InSmm says yes but the system table cannot be had:
// both readers stay null, and a read is refused without a service call or an allocation.
TEST_F(SmmReads, WithoutTheSmmSystemTableNothingIsCalled) {
  h.platform.Faults().Fail("SMMBASE2.GetSmstLocation", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(Construct(), EFI_DEVICE_ERROR);
  EXPECT_EQ(Global<void *>("mVariableSmst"), nullptr);
  EXPECT_EQ(Global<void *>("mVariableRT"), nullptr);

  UINTN size = kUntouchedSize;
  VOID *data = kUntouched;
  const uint64_t allocations = h.platform.BootPool().AllocationCount();
  EXPECT_EQ(ReadTest(&size, &data), EFI_UNSUPPORTED);
  EXPECT_TRUE(h.platform.Trace().empty());
  EXPECT_EQ(h.platform.BootPool().AllocationCount(), allocations);
  EXPECT_EQ(data, kUntouched);
}

// The second installation triggers another lookup although mSmmVariable is already set. The 32
// bytes serve only as an interface address, as no read follows.
TEST_F(SmmReads, NotificationLocatesAgainOnEveryInstallation) {
  ASSERT_EQ(Construct(), EFI_SUCCESS);
  h.platform.InstallSmmVariable();
  void *first = Global<void *>("mSmmVariable");
  ASSERT_NE(first, nullptr);
  h.platform.ClearTrace();
  static uint8_t second[32];
  h.platform.InstallSmmProtocol(guids::kSmmVariableProtocol, second);
  EXPECT_EQ(h.Calls("SMST.SmmLocateProtocol").size(), 1u);
}

}  // namespace
}  // namespace pelorin::test
