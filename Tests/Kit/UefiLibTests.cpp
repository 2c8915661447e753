// EfiCreateProtocolNotifyEvent on the emulated platform: one signal at
// creation, one per later installation, and the failure paths.

#include <gtest/gtest.h>

#include "Host/Platform/Platform.h"
#include "Tests/Kit/KitTestSupport.h"

extern "C" {
#include <Uefi.h>
#include <Library/UefiLib.h>
#include <Library/UefiBootServicesTableLib.h>
}

namespace {

// Runs UefiLib helpers against an emulated platform, so that the boot service calls behind them
// can be counted or made to fail. Before each test the fixture resets the kit's shared state and
// the global log, then points the global services table at its own platform. The notify function
// is a plain callback that writes to that global log, where the tests read the call count, context
// and TPL.
EFI_GUID kNotifiedProtocol = {0x5A5A5A5A, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};

struct NotifyLog {
  unsigned calls = 0;
  EFI_TPL tplSeen = 0;
  VOID *context = nullptr;
};

NotifyLog gLog;

VOID EFIAPI CountingNotify(IN EFI_EVENT, IN VOID *Context) {
  gLog.calls++;
  gLog.context = Context;
  gLog.tplSeen = pelorin::host::Platform::Current().CurrentTpl();
}

class UefiLibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kittest::ResetAll();
    gLog = {};
    // The helpers reach boot services through gBS, so this must succeed before a test body runs.
    // The handle is just a non-null number, not a pointer to an object.
    ASSERT_EQ(UefiBootServicesTableLibConstructor(reinterpret_cast<EFI_HANDLE>(1), platform_.SystemTable()),
              EFI_SUCCESS);
  }
  pelorin::host::Platform platform_;
};

TEST_F(UefiLibTest, ConstructorDoesNothing) {
  EFI_BOOT_SERVICES *before = gBS;
  EXPECT_EQ(UefiLibConstructor(nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(gBS, before);
}

TEST_F(UefiLibTest, SignalsOnceAtCreationAndOnEachInstall) {
  VOID *registration = nullptr;
  int context = 0;
  size_t eventsBefore = platform_.OpenEventCount();

  EFI_EVENT event =
      EfiCreateProtocolNotifyEvent(&kNotifiedProtocol, TPL_CALLBACK, CountingNotify, &context, &registration);

  ASSERT_NE(event, nullptr);
  EXPECT_NE(registration, nullptr);
  EXPECT_EQ(gLog.calls, 1u);
  EXPECT_EQ(gLog.context, &context);
  EXPECT_EQ(gLog.tplSeen, static_cast<EFI_TPL>(TPL_CALLBACK));
  EXPECT_EQ(platform_.OpenEventCount(), eventsBefore + 1);
  // No instance of the protocol is installed yet, so the one notify call so far comes from this
  // explicit signal and not from the registration.
  EXPECT_EQ(platform_.CallCount("BS.SignalEvent"), 1u);

  static int interface;
  platform_.InstallProtocol(kNotifiedProtocol, &interface);
  EXPECT_EQ(gLog.calls, 2u);
  EXPECT_TRUE(kittest::Debug().assertions.empty());
}

TEST_F(UefiLibTest, FailedCreateGivesNullAndAsserts) {
  VOID *registration = nullptr;
  platform_.Faults().Fail("BS.CreateEvent", 1, EFI_OUT_OF_RESOURCES);

  EFI_EVENT event =
      EfiCreateProtocolNotifyEvent(&kNotifiedProtocol, TPL_CALLBACK, CountingNotify, nullptr, &registration);

  EXPECT_EQ(event, nullptr);
  EXPECT_EQ(gLog.calls, 0u);
  // Creation comes first, so its failure must end the helper before it registers anything.
  EXPECT_EQ(platform_.CallCount("BS.RegisterProtocolNotify"), 0u);
  ASSERT_EQ(kittest::Debug().assertions.size(), 1u);
  EXPECT_EQ(kittest::Debug().assertions[0].description, "!EFI_ERROR (Status)");
  ASSERT_EQ(kittest::Debug().messages.size(), 1u);
  EXPECT_EQ(kittest::Debug().messages[0].firstArgument, EFI_OUT_OF_RESOURCES);
}

TEST_F(UefiLibTest, FailedRegistrationClosesTheEvent) {
  VOID *registration = nullptr;
  size_t eventsBefore = platform_.OpenEventCount();
  platform_.Faults().Fail("BS.RegisterProtocolNotify", 1, EFI_OUT_OF_RESOURCES);

  EFI_EVENT event =
      EfiCreateProtocolNotifyEvent(&kNotifiedProtocol, TPL_CALLBACK, CountingNotify, nullptr, &registration);

  EXPECT_EQ(event, nullptr);
  EXPECT_EQ(gLog.calls, 0u);
  // The event already existed when registration failed; an unchanged count shows that the helper
  // closed it again.
  EXPECT_EQ(platform_.OpenEventCount(), eventsBefore);
  EXPECT_EQ(kittest::Debug().assertions.size(), 1u);
}

TEST_F(UefiLibTest, ConfigurationTableLookup) {
  static UINT8 table;
  EFI_GUID guid = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  // Starting from a non-null value proves that a failed lookup clears the pointer.
  VOID *found = reinterpret_cast<VOID *>(1);
  EXPECT_EQ(EfiGetSystemConfigurationTable(&guid, &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);

  platform_.SetConfigurationTable(guid, &table);
  EXPECT_EQ(EfiGetSystemConfigurationTable(&guid, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &table);
}

}  // namespace
