// The status code library as the module's debug records use it: pool at
// or below TPL_NOTIFY, the local buffer above it or when pool fails, the
// local buffer's bound, the class filter, and the status code protocol
// located on first use.

#include "Tests/Debug/DebugTestSupport.h"

namespace pelorin::test {
namespace {

using ReportStatusCodeExFn = EFI_STATUS(EFIAPI *)(UINT32, UINT32, UINT32, const EFI_GUID *, const EFI_GUID *,
                                                  const VOID *, UINTN);

constexpr const char *kFormat = "pool %d %a\n";

class ReportStatusCodeTest : public DebugFixture {
 protected:
  // The constructors run here, so their own allocations and protocol lookups fall outside the
  // counts the tests take.
  void SetUp() override { BootConstructed(); }

  void PrintOne() { module().Print(0x40, kFormat, 5, "x"); }

  // Calls the library directly, so the debug level plays no part. The instance is 0 and the caller
  // ID null.
  EFI_STATUS ReportEx(UINT32 type, UINT32 value, const EFI_GUID *dataGuid, const void *data, UINTN size) {
    auto fn = module().image().Symbol<ReportStatusCodeExFn>("ReportStatusCodeEx");
    return module().image().Invoke([&] { return fn(type, value, 0, nullptr, dataGuid, data, size); });
  }
};

TEST_F(ReportStatusCodeTest, AtOrBelowTplNotifyTheRecordTravelsInPoolThatIsFreed) {
  for (EFI_TPL tpl : {EFI_TPL{TPL_APPLICATION}, EFI_TPL{TPL_CALLBACK}, EFI_TPL{TPL_NOTIFY}}) {
    ClearRecords();
    auto before = platform().PoolSnapshot();
    // The two checks work together: a count one higher shows that the record used pool, and an
    // unchanged snapshot shows that the buffer was freed again.
    uint64_t allocations = platform().BootPool().AllocationCount();
    platform().RunAtTpl(tpl, [&] { PrintOne(); });
    EXPECT_EQ(platform().BootPool().AllocationCount(), allocations + 1) << "TPL " << tpl;
    EXPECT_EQ(platform().PoolSnapshot(), before) << "TPL " << tpl;
    EXPECT_EQ(Messages(), (std::vector<std::string>{"pool 5 x\n"})) << "TPL " << tpl;
  }
  EXPECT_TRUE(platform().PoolErrors().empty());
}

TEST_F(ReportStatusCodeTest, AboveTplNotifyTheLocalBufferCarriesTheSameBytes) {
  // Both prints go through PrintOne so that the format and arguments, including the pointer to
  // "x", are identical and the record bytes can be compared directly.
  PrintOne();
  auto viaPool = DebugRecords();
  ClearRecords();
  uint64_t allocations = platform().BootPool().AllocationCount();
  platform().RunAtTpl(TPL_HIGH_LEVEL, [&] { PrintOne(); });
  // An unchanged count shows that no pool was requested at TPL_HIGH_LEVEL.
  EXPECT_EQ(platform().BootPool().AllocationCount(), allocations);
  auto viaStack = DebugRecords();
  ASSERT_EQ(viaPool.size(), 1u);
  ASSERT_EQ(viaStack.size(), 1u);
  EXPECT_EQ(viaStack[0].data, viaPool[0].data);
  EXPECT_EQ(viaStack[0].size, viaPool[0].size);
  EXPECT_TRUE(SameGuid(viaStack[0].dataType, kDebugDataGuid));
}

TEST_F(ReportStatusCodeTest, FailedPoolFallsBackToTheLocalBuffer) {
  platform().Faults().Fail("BS.AllocatePool", 0, EFI_OUT_OF_RESOURCES);
  // Taken after the fault is set, so the final comparison covers just the print and the assertion,
  // neither of which may leave pool behind.
  auto before = platform().PoolSnapshot();
  PrintOne();
  module().Assert("File.c", 4, "Expr");
  EXPECT_EQ(Messages(), (std::vector<std::string>{"pool 5 x\n"}));
  EXPECT_EQ(AssertRecords().size(), 1u);
  EXPECT_EQ(platform().PoolSnapshot(), before);
}

TEST_F(ReportStatusCodeTest, LocalBufferTakesAtMost492Bytes) {
  // One byte over the limit. The status code data header takes 20 bytes, so 492 bytes of data make
  // 512 in all.
  std::vector<uint8_t> data(493, 0x5A);
  EFI_STATUS status = EFI_SUCCESS;
  // TPL_HIGH_LEVEL rules out pool, which leaves the local buffer as the only way to send the data.
  platform().RunAtTpl(TPL_HIGH_LEVEL,
                      [&] { status = ReportEx(EFI_DEBUG_CODE, 0x03050000, nullptr, data.data(), 493); });
  EXPECT_EQ(status, EFI_OUT_OF_RESOURCES);
  // The oversized data is not delivered. What arrives is the library's own error-level message, a
  // record small enough for the same local buffer.
  EXPECT_EQ(Messages(), (std::vector<std::string>{"Status code extended data is too large to be reported!\n"}));
  auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].level, 0x80000000u);

  ClearRecords();
  platform().RunAtTpl(TPL_HIGH_LEVEL,
                      [&] { status = ReportEx(EFI_PROGRESS_CODE, 0x03050001, nullptr, data.data(), 492); });
  EXPECT_EQ(status, EFI_SUCCESS);
  ASSERT_EQ(platform().StatusCodes().size(), 1u);
  EXPECT_EQ(platform().StatusCodes()[0].data, std::vector<uint8_t>(492, 0x5A));
  // The call passed a null data GUID, so the library filled in this one. The size checked next
  // counts the data alone, without the header.
  EXPECT_TRUE(SameGuid(platform().StatusCodes()[0].dataType, kSpecificDataGuid));
  EXPECT_EQ(platform().StatusCodes()[0].size, 492u);

  // Pool has no such bound.
  std::vector<uint8_t> large(1000, 0x33);
  ClearRecords();
  EXPECT_EQ(ReportEx(EFI_PROGRESS_CODE, 0x03050001, nullptr, large.data(), large.size()), EFI_SUCCESS);
  ASSERT_EQ(platform().StatusCodes().size(), 1u);
  EXPECT_EQ(platform().StatusCodes()[0].data, large);
}

TEST_F(ReportStatusCodeTest, ProtocolResultIsReturnedAndIgnoredByTheDebugLibrary) {
  platform().SetStatusCodeResult(EFI_DEVICE_ERROR);
  uint8_t byte = 1;
  // A direct caller gets the protocol's status back unchanged, while the print below must neither
  // assert nor report a second time.
  EXPECT_EQ(ReportEx(EFI_PROGRESS_CODE, 1, nullptr, &byte, 1), EFI_DEVICE_ERROR);
  PrintOne();
  EXPECT_EQ(DebugRecords().size(), 1u);
  EXPECT_TRUE(AssertRecords().empty());
}

TEST_F(ReportStatusCodeTest, MissingPoolServicesGiveUnsupported) {
  auto *bs = platform().BootServices();
  auto saved = bs->AllocatePool;
  // Changes the live boot services table, so the saved pointer goes back right after the one call.
  // With the service absent the library returns EFI_UNSUPPORTED and does not turn to the local
  // buffer.
  bs->AllocatePool = nullptr;
  uint8_t byte = 1;
  EFI_STATUS status = ReportEx(EFI_PROGRESS_CODE, 1, nullptr, &byte, 1);
  bs->AllocatePool = saved;
  EXPECT_EQ(status, EFI_UNSUPPORTED);
  EXPECT_TRUE(platform().StatusCodes().empty());
}

// Uses DebugFixture directly because it needs its own platform options; BootConstructed replaces
// the platform that SetUp booted.
TEST_F(DebugFixture, StatusCodeProtocolIsLocatedOnFirstUseAndRetriedWhileAbsent) {
  PlatformOptions options;
  options.statusCodeProtocol = false;
  BootConstructed("Pelorin", options);
  // Counted after construction, so that only lookups made by the prints are measured.
  unsigned locates = platform().CallCount("BS.LocateProtocol");

  module().Print(0x40, "lost 1\n");
  module().Print(0x40, "lost 2\n");
  EXPECT_TRUE(platform().StatusCodes().empty());
  EXPECT_EQ(platform().CallCount("BS.LocateProtocol"), locates + 2) << "each report tries again";

  platform().InstallStatusCodeProtocol();
  module().Print(0x40, "found\n");
  module().Print(0x40, "kept\n");
  // The two lost lines are not queued for later: only lines printed after the protocol appears
  // arrive.
  EXPECT_EQ(Messages(), (std::vector<std::string>{"found\n", "kept\n"}));
  // Two failed lookups plus the successful one for "found" make three; "kept" adds none.
  EXPECT_EQ(platform().CallCount("BS.LocateProtocol"), locates + 3) << "the pointer is kept once found";
}

struct ClassCase {
  const char *variant;
  uint32_t type;
  bool delivered;
};

class ReportClassTest : public DebugFixture, public ::testing::WithParamInterface<ClassCase> {};

TEST_P(ReportClassTest, OnlyEnabledClassesAreForwarded) {
  // SetUp has already booted the default variant, and this replaces it with the one under test.
  BootConstructed(GetParam().variant);
  auto fn = module().image().Symbol<ReportStatusCodeExFn>("ReportStatusCodeEx");
  uint8_t byte = 1;
  module().image().Invoke([&] { return fn(GetParam().type, 0x03050000, 0, nullptr, nullptr, &byte, 1); });
  EXPECT_EQ(platform().StatusCodes().size(), GetParam().delivered ? 1u : 0u);
}

// Each variant with a class switched off is also tried with a class that must still pass, so a
// filter that blocked everything would fail. The EFI_ERROR_UNRECOVERED cases show that severity
// bits do not hide the class: 0x90000002 still has 2 in its low byte.
INSTANTIATE_TEST_SUITE_P(Classes, ReportClassTest,
                         ::testing::Values(ClassCase{"Pelorin", EFI_PROGRESS_CODE, true},
                                           ClassCase{"Pelorin", EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED, true},
                                           ClassCase{"Pelorin", EFI_DEBUG_CODE, true},
                                           ClassCase{"Pelorin-DebugClassOff", EFI_PROGRESS_CODE, true},
                                           ClassCase{"Pelorin-DebugClassOff", EFI_ERROR_CODE, true},
                                           ClassCase{"Pelorin-DebugClassOff", EFI_DEBUG_CODE, false},
                                           ClassCase{"Pelorin-ErrorClassOff", EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED,
                                                     false},
                                           ClassCase{"Pelorin-ErrorClassOff", EFI_DEBUG_CODE, true}));

}  // namespace
}  // namespace pelorin::test
