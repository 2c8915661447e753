// ReportStatusCodeEx over the emulated status code protocol: the header it
// builds, pool or local buffer by TPL, the size limit of the local buffer,
// class filtering and the protocol lookup.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "Host/Platform/Platform.h"
#include "Tests/Kit/KitTestSupport.h"

extern "C" {
#include <PiDxe.h>
#include <Library/ReportStatusCodeLib.h>
#include <Library/UefiBootServicesTableLib.h>

// Sends reports through ReportStatusCodeEx to an emulated protocol that records what arrives, then
// checks the returned status, the record and the pool calls. The fixture's Report helper fixes
// value and instance and leaves type, GUIDs and data to the test. The library relies on globals:
// the protocol it found, gBS and the class mask. SetUp resets them for the new platform, and
// TearDown clears the two pointers before that platform is destroyed. Derived fixtures vary the
// class mask or start without the protocol.
extern VOID *mStatusCodeProtocol;
}

namespace {

// Must equal gEfiCallerIdGuid in KitTestSupport.cpp, which the library uses when no caller is
// given.
const EFI_GUID kCaller = {0x1F4FD693, 0x73FA, 0x4374, {0x90, 0x80, 0x82, 0xC4, 0x9A, 0x04, 0x61, 0x8C}};
// Must equal gEfiStatusCodeSpecificDataGuid in KitTestSupport.cpp, the type used when none is
// given.
const EFI_GUID kSpecific = {0x335984BD, 0xE805, 0x409A, {0xB8, 0xF8, 0xD2, 0x7E, 0xCE, 0x5F, 0xF7, 0xA6}};
const EFI_GUID kDebugType = {0x9A4E9246, 0xD553, 0x11D5, {0x87, 0xE2, 0x00, 0x06, 0x29, 0x45, 0xC3, 0xB9}};
const EFI_GUID kOtherCaller = {0x0BADF00D, 0x1111, 0x2222, {3, 3, 3, 3, 3, 3, 3, 3}};

bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) {
  // A GUID is 16 bytes without padding, so comparing the raw bytes is exact.
  return std::memcmp(&a, &b, sizeof(a)) == 0;
}

class StatusCodeLibTest : public ::testing::Test {
 protected:
  explicit StatusCodeLibTest(bool statusCodeProtocol = true) : platform_(Options(statusCodeProtocol)) {}
  static pelorin::host::PlatformOptions Options(bool statusCodeProtocol) {
    pelorin::host::PlatformOptions options;
    options.statusCodeProtocol = statusCodeProtocol;
    return options;
  }
  void SetUp() override {
    kittest::ResetAll();
    // Forces a new lookup; the pointer found by an earlier test would belong to another platform.
    mStatusCodeProtocol = nullptr;
    ASSERT_EQ(UefiBootServicesTableLibConstructor(reinterpret_cast<EFI_HANDLE>(1), platform_.SystemTable()),
              EFI_SUCCESS);
  }
  void TearDown() override {
    mStatusCodeProtocol = nullptr;
    // gBS points into platform_, or to a local table in one test, and neither outlives the test.
    gBS = nullptr;
  }

  EFI_STATUS Report(UINT32 type, const EFI_GUID *callerId, const EFI_GUID *dataGuid, const std::vector<UINT8> &data) {
    // Empty data is passed as a null pointer with size 0, whatever pointer the empty vector would
    // give.
    return ReportStatusCodeEx(type, 0x03050007, 5, callerId, dataGuid, data.empty() ? nullptr : data.data(),
                              data.size());
  }

  pelorin::host::Platform platform_;
};

TEST_F(StatusCodeLibTest, BuildsTheHeaderAndFreesThePool) {
  std::vector<UINT8> data = {1, 2, 3, 4, 5};
  // Taken before the report, so the comparison at the end shows whether the temporary buffer was
  // released.
  auto before = platform_.PoolSnapshot();

  EXPECT_EQ(Report(0x90000002, nullptr, nullptr, data), EFI_SUCCESS);

  ASSERT_EQ(platform_.StatusCodes().size(), 1u);
  const auto &record = platform_.StatusCodes()[0];
  EXPECT_EQ(record.type, 0x90000002u);
  EXPECT_EQ(record.value, 0x03050007u);
  EXPECT_EQ(record.instance, 5u);
  ASSERT_TRUE(record.callerId.has_value());
  EXPECT_TRUE(SameGuid(*record.callerId, kCaller));  // NULL caller: the module's own GUID
  ASSERT_TRUE(record.hasData);
  // Two 16-bit fields and a 16-byte GUID: 2 + 2 + 16 = 20.
  EXPECT_EQ(record.headerSize, 20);
  // Counts the data alone, without the header.
  EXPECT_EQ(record.size, 5);
  EXPECT_TRUE(SameGuid(record.dataType, kSpecific));  // NULL type: specific data
  EXPECT_EQ(record.data, data);

  EXPECT_EQ(platform_.CallCount("BS.AllocatePool"), 1u);
  EXPECT_EQ(platform_.PoolSnapshot(), before);
}

TEST_F(StatusCodeLibTest, PassesCallerAndDataTypeThrough) {
  EXPECT_EQ(Report(EFI_DEBUG_CODE, &kOtherCaller, &kDebugType, {9}), EFI_SUCCESS);
  ASSERT_EQ(platform_.StatusCodes().size(), 1u);
  EXPECT_TRUE(SameGuid(*platform_.StatusCodes()[0].callerId, kOtherCaller));
  EXPECT_TRUE(SameGuid(platform_.StatusCodes()[0].dataType, kDebugType));
}

TEST_F(StatusCodeLibTest, ReturnsTheProtocolStatus) {
  platform_.SetStatusCodeResult(EFI_DEVICE_ERROR);
  EXPECT_EQ(Report(EFI_ERROR_CODE, nullptr, nullptr, {1}), EFI_DEVICE_ERROR);
}

TEST_F(StatusCodeLibTest, AboveNotifyUsesTheLocalBufferUpToItsLimit) {
  // With the 20-byte header, 492 bytes make 512 and still fit; 493 make 513 and are refused.
  std::vector<UINT8> largest(492, 0x5A);
  std::vector<UINT8> tooLarge(493, 0x5A);
  EFI_STATUS fits = EFI_SUCCESS;
  EFI_STATUS refused = EFI_SUCCESS;

  // UEFI does not allow pool calls above TPL_NOTIFY, so the library has to build the record in its
  // local buffer.
  platform_.RunAtTpl(TPL_HIGH_LEVEL, [&] {
    fits = Report(EFI_ERROR_CODE, nullptr, nullptr, largest);
    refused = Report(EFI_ERROR_CODE, nullptr, nullptr, tooLarge);
  });

  EXPECT_EQ(fits, EFI_SUCCESS);
  EXPECT_EQ(refused, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(platform_.CallCount("BS.AllocatePool"), 0u);
  // The refused report never reaches the protocol; it leaves just the message checked below.
  ASSERT_EQ(platform_.StatusCodes().size(), 1u);
  EXPECT_EQ(platform_.StatusCodes()[0].data, largest);
  ASSERT_EQ(kittest::Debug().messages.size(), 1u);
  EXPECT_EQ(kittest::Debug().messages[0].level, 0x80000000u);
  EXPECT_EQ(kittest::Debug().messages[0].format, "Status code extended data is too large to be reported!\n");
}

// Fills the stack below the caller with the address of `decoy`: a local
// pointer of a function called next that is read before it is written
// then points at the decoy instead of being NULL by chance.
__attribute__((noinline)) void PoisonStack(void *decoy) {
  volatile uintptr_t slots[2048];
  for (auto &slot : slots) slot = reinterpret_cast<uintptr_t>(decoy);
}

TEST_F(StatusCodeLibTest, AboveNotifyTheLocalBufferIsUsedWhateverTheStackHeld) {
  std::vector<UINT8> decoy(1024, 0xD5);
  const std::vector<UINT8> untouched = decoy;
  EFI_STATUS status = EFI_DEVICE_ERROR;

  platform_.RunAtTpl(TPL_HIGH_LEVEL, [&] {
    PoisonStack(decoy.data());
    status = Report(EFI_ERROR_CODE, nullptr, nullptr, {1, 2, 3});
  });

  EXPECT_EQ(status, EFI_SUCCESS);
  ASSERT_EQ(platform_.StatusCodes().size(), 1u);
  EXPECT_EQ(platform_.StatusCodes()[0].data, (std::vector<UINT8>{1, 2, 3}));
  EXPECT_EQ(decoy, untouched);
  EXPECT_EQ(platform_.CallCount("BS.FreePool"), 0u);
  EXPECT_TRUE(platform_.PoolErrors().empty());
}

TEST_F(StatusCodeLibTest, AtNotifyAllocatesPool) {
  // TPL_NOTIFY is the highest level at which pool may be allocated, so this is the last one that
  // must not use the local buffer.
  platform_.RunAtTpl(TPL_NOTIFY, [&] { EXPECT_EQ(Report(EFI_ERROR_CODE, nullptr, nullptr, {1}), EFI_SUCCESS); });
  EXPECT_EQ(platform_.CallCount("BS.AllocatePool"), 1u);
}

TEST_F(StatusCodeLibTest, FailedAllocationFallsBackToTheLocalBuffer) {
  // Makes the next allocation fail; the header and two data bytes, 22 in all, fit the local buffer
  // instead.
  platform_.Faults().FailAllocation(1);
  EXPECT_EQ(Report(EFI_ERROR_CODE, nullptr, nullptr, {7, 8}), EFI_SUCCESS);
  ASSERT_EQ(platform_.StatusCodes().size(), 1u);
  EXPECT_EQ(platform_.StatusCodes()[0].data, (std::vector<UINT8>{7, 8}));
  // The local buffer did not come from the pool, so handing it to FreePool would be an error.
  EXPECT_EQ(platform_.CallCount("BS.FreePool"), 0u);

  platform_.Faults().Clear();
  platform_.Faults().FailAllocation(1);
  // 600 + 20 bytes exceed the 512-byte limit, so with the pool failing there is no buffer left to
  // use.
  EXPECT_EQ(Report(EFI_ERROR_CODE, nullptr, nullptr, std::vector<UINT8>(600, 1)), EFI_OUT_OF_RESOURCES);
}

struct ClassCase {
  UINT8 mask;
  UINT32 type;
  // Decides both the expected status and whether a record must arrive.
  bool forwarded;
};

class StatusCodeClassTest : public StatusCodeLibTest, public ::testing::WithParamInterface<ClassCase> {};

TEST_P(StatusCodeClassTest, ForwardsOnlyEnabledClasses) {
  const ClassCase &c = GetParam();
  mKitTestReportStatusCodePropertyMask = c.mask;
  // The pool must be unchanged for filtered reports as well as forwarded ones.
  auto before = platform_.PoolSnapshot();

  EFI_STATUS status = Report(c.type, nullptr, nullptr, {1, 2});

  // A filtered report returns EFI_UNSUPPORTED, so a caller can tell it from a delivered one.
  EXPECT_EQ(status, c.forwarded ? EFI_SUCCESS : EFI_UNSUPPORTED);
  EXPECT_EQ(platform_.StatusCodes().size(), c.forwarded ? 1u : 0u);
  EXPECT_EQ(platform_.PoolSnapshot(), before);
  // Mask bits 1, 2 and 4 stand for progress, error and debug.
  EXPECT_EQ(ReportProgressCodeEnabled(), (c.mask & 1) != 0);
  EXPECT_EQ(ReportErrorCodeEnabled(), (c.mask & 2) != 0);
  EXPECT_EQ(ReportDebugCodeEnabled(), (c.mask & 4) != 0);
}

// The low byte of the type selects the class, so 0x90000002 is an error code with severity bits on
// top. Mask 0x05 lacks bit 2 and stops it. Classes are numbers, not bits: debug is 3 but uses mask
// bit 4, and type 4 matches no class even with all three bits set.
INSTANTIATE_TEST_SUITE_P(Cases, StatusCodeClassTest,
                         ::testing::Values(ClassCase{0x07, EFI_PROGRESS_CODE, true}, ClassCase{0x07, 0x90000002, true},
                                           ClassCase{0x07, EFI_DEBUG_CODE, true},
                                           ClassCase{0x03, EFI_DEBUG_CODE, false}, ClassCase{0x05, 0x90000002, false},
                                           ClassCase{0x06, EFI_PROGRESS_CODE, false},
                                           ClassCase{0x07, 0x00000004, false}));

class StatusCodeWithoutProtocolTest : public StatusCodeLibTest {
 protected:
  StatusCodeWithoutProtocolTest() : StatusCodeLibTest(false) {}
};

TEST_F(StatusCodeWithoutProtocolTest, LooksAgainUntilTheProtocolArrivesThenKeepsIt) {
  EXPECT_EQ(Report(EFI_ERROR_CODE, nullptr, nullptr, {1}), EFI_UNSUPPORTED);
  EXPECT_EQ(Report(EFI_ERROR_CODE, nullptr, nullptr, {1}), EFI_UNSUPPORTED);
  // A failed lookup is not remembered, so two reports cost two searches.
  EXPECT_EQ(platform_.CallCount("BS.LocateProtocol"), 2u);

  platform_.InstallStatusCodeProtocol();
  EXPECT_EQ(Report(EFI_ERROR_CODE, nullptr, nullptr, {1}), EFI_SUCCESS);
  EXPECT_EQ(Report(EFI_ERROR_CODE, nullptr, nullptr, {2}), EFI_SUCCESS);
  // The third search succeeds and its result is kept, so the fourth report adds none.
  EXPECT_EQ(platform_.CallCount("BS.LocateProtocol"), 3u);
  EXPECT_EQ(platform_.StatusCodes().size(), 2u);
}

TEST_F(StatusCodeLibTest, MissingPoolServicesAreUnsupported) {
  // A copy is changed, so the platform's own table stays intact.
  EFI_BOOT_SERVICES services = *platform_.BootServices();
  // AllocatePool is still present, but without FreePool a buffer could not be given back, so the
  // report is refused.
  services.FreePool = nullptr;
  gBS = &services;
  EXPECT_EQ(Report(EFI_ERROR_CODE, nullptr, nullptr, {1}), EFI_UNSUPPORTED);
  // Tests the case of no boot services at all, and also drops the pointer to the local table
  // before it goes out of scope.
  gBS = nullptr;
  EXPECT_EQ(Report(EFI_ERROR_CODE, nullptr, nullptr, {1}), EFI_UNSUPPORTED);
  EXPECT_TRUE(platform_.StatusCodes().empty());
}

}  // namespace
