// Handle database, protocol notify, fault injection and the call trace.
#include "Support.h"

namespace pelorin::host::test {
namespace {

int gIfaceA, gIfaceB, gIfaceC;

VOID EFIAPI CountNotify(EFI_EVENT, VOID *context) {
  ++*static_cast<int *>(context);
}

class ProtocolTest : public PlatformTest {
 protected:
  EFI_HANDLE Install(const EFI_GUID &guid, void *iface, EFI_HANDLE handle = nullptr) {
    EXPECT_EQ(bs->InstallProtocolInterface(&handle, G(guid), EFI_NATIVE_INTERFACE, iface), EFI_SUCCESS);
    return handle;
  }
  std::vector<EFI_HANDLE> HandlesOf(const EFI_GUID &guid) {
    UINTN count = 0;
    EFI_HANDLE *buffer = nullptr;
    std::vector<EFI_HANDLE> out;
    if (bs->LocateHandleBuffer(ByProtocol, G(guid), nullptr, &count, &buffer) == EFI_SUCCESS) {
      out.assign(buffer, buffer + count);
      EXPECT_EQ(bs->FreePool(buffer), EFI_SUCCESS);
    }
    return out;
  }
};

TEST_F(ProtocolTest, InstallOnNullHandleCreatesHandle) {
  EFI_HANDLE h = Install(kGuidA, &gIfaceA);
  ASSERT_NE(h, nullptr);
  void *iface = nullptr;
  EXPECT_EQ(bs->HandleProtocol(h, G(kGuidA), &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &gIfaceA);
  EXPECT_EQ(bs->HandleProtocol(h, G(kGuidB), &iface), EFI_UNSUPPORTED);
  EXPECT_EQ(iface, nullptr);
}

TEST_F(ProtocolTest, DuplicateInstallOnOneHandleIsInvalid) {
  EFI_HANDLE h = Install(kGuidA, &gIfaceA);
  EFI_HANDLE same = h;
  EXPECT_EQ(bs->InstallProtocolInterface(&same, G(kGuidA), EFI_NATIVE_INTERFACE, &gIfaceB), EFI_INVALID_PARAMETER);
  int bogus = 0;
  EFI_HANDLE unknown = &bogus;
  EXPECT_EQ(bs->InstallProtocolInterface(&unknown, G(kGuidB), EFI_NATIVE_INTERFACE, &gIfaceB), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->InstallProtocolInterface(nullptr, G(kGuidB), EFI_NATIVE_INTERFACE, &gIfaceB), EFI_INVALID_PARAMETER);
}

TEST_F(ProtocolTest, LocateHandleBufferFollowsInstallationOrder) {
  EFI_HANDLE h1 = Install(kGuidB, &gIfaceA);
  EFI_HANDLE h2 = Install(kGuidC, &gIfaceB);
  EFI_HANDLE h3 = Install(kGuidA, &gIfaceC);
  Install(kGuidA, &gIfaceA, h2);
  Install(kGuidA, &gIfaceB, h1);
  EXPECT_EQ(HandlesOf(kGuidA), std::vector<EFI_HANDLE>({h3, h2, h1}));
  EXPECT_EQ(p.PoolSnapshot().total.blocks, 0u) << "each buffer came from pool and went back";
  UINTN count = 7;
  EFI_HANDLE *buffer = reinterpret_cast<EFI_HANDLE *>(&count);
  EXPECT_EQ(bs->LocateHandleBuffer(ByProtocol, G(guids::kFirmwareVolume2Protocol), nullptr, &count, &buffer),
            EFI_NOT_FOUND);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(buffer, nullptr);
}

TEST_F(ProtocolTest, LocateHandleReportsNeededSize) {
  Install(kGuidA, &gIfaceA);
  Install(kGuidA, &gIfaceB);
  UINTN size = sizeof(EFI_HANDLE);
  EFI_HANDLE handles[2] = {};
  EXPECT_EQ(bs->LocateHandle(ByProtocol, G(kGuidA), nullptr, &size, handles), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EXPECT_EQ(bs->LocateHandle(ByProtocol, G(kGuidA), nullptr, &size, handles), EFI_SUCCESS);
  EXPECT_NE(handles[1], nullptr);
}

TEST_F(ProtocolTest, UninstallingTheLastProtocolDeletesTheHandle) {
  EFI_HANDLE h = Install(kGuidA, &gIfaceA);
  EXPECT_EQ(bs->UninstallProtocolInterface(h, G(kGuidA), &gIfaceB), EFI_NOT_FOUND);
  EXPECT_EQ(bs->UninstallProtocolInterface(h, G(kGuidA), &gIfaceA), EFI_SUCCESS);
  void *iface = nullptr;
  EXPECT_EQ(bs->HandleProtocol(h, G(kGuidA), &iface), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->UninstallProtocolInterface(h, G(kGuidA), &gIfaceA), EFI_INVALID_PARAMETER);
}

TEST_F(ProtocolTest, LocateProtocolFindsFirstInstalled) {
  void *iface = &gIfaceC;
  EXPECT_EQ(bs->LocateProtocol(G(kGuidA), nullptr, &iface), EFI_NOT_FOUND);
  EXPECT_EQ(iface, nullptr);
  Install(kGuidA, &gIfaceA);
  Install(kGuidA, &gIfaceB);
  EXPECT_EQ(bs->LocateProtocol(G(kGuidA), nullptr, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &gIfaceA);
  EXPECT_EQ(bs->LocateProtocol(nullptr, nullptr, &iface), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->LocateProtocol(G(kGuidA), nullptr, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(ProtocolTest, RegistrationReturnsEachNewInstanceOnce) {
  Install(kGuidA, &gIfaceA);  // before registration: never returned through it
  int signals = 0;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &signals, &event), EFI_SUCCESS);
  void *registration = nullptr;
  ASSERT_EQ(bs->RegisterProtocolNotify(G(kGuidA), event, &registration), EFI_SUCCESS);
  EXPECT_EQ(signals, 0) << "registering does not signal";
  void *iface = nullptr;
  EXPECT_EQ(bs->LocateProtocol(G(kGuidA), registration, &iface), EFI_NOT_FOUND);

  Install(kGuidB, &gIfaceC);
  EXPECT_EQ(signals, 0) << "other GUIDs do not signal";
  Install(kGuidA, &gIfaceB);
  EXPECT_EQ(signals, 1);
  Install(kGuidA, &gIfaceC);
  EXPECT_EQ(signals, 2);
  EXPECT_EQ(bs->LocateProtocol(G(kGuidA), registration, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &gIfaceB);
  EXPECT_EQ(bs->LocateProtocol(G(kGuidA), registration, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &gIfaceC);
  EXPECT_EQ(bs->LocateProtocol(G(kGuidA), registration, &iface), EFI_NOT_FOUND);
}

TEST_F(ProtocolTest, ByRegisterNotifyReturnsOneHandleAtATime) {
  int signals = 0;
  EFI_EVENT event = nullptr;
  bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &signals, &event);
  void *registration = nullptr;
  bs->RegisterProtocolNotify(G(kGuidA), event, &registration);
  EFI_HANDLE h1 = Install(kGuidA, &gIfaceA);
  EFI_HANDLE h2 = Install(kGuidA, &gIfaceB);
  EFI_HANDLE found = nullptr;
  UINTN size = 0;
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, registration, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(EFI_HANDLE)) << "one handle per call";
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, registration, &size, &found), EFI_SUCCESS);
  EXPECT_EQ(found, h1) << "a too-small buffer does not consume the handle";
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, registration, &size, &found), EFI_SUCCESS);
  EXPECT_EQ(found, h2);
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, registration, &size, &found), EFI_NOT_FOUND);
}

TEST_F(ProtocolTest, ClosingTheEventEndsTheRegistration) {
  int signals = 0;
  EFI_EVENT event = nullptr;
  bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &signals, &event);
  void *registration = nullptr;
  bs->RegisterProtocolNotify(G(kGuidA), event, &registration);
  bs->CloseEvent(event);
  Install(kGuidA, &gIfaceA);
  EXPECT_EQ(signals, 0);
  void *iface = nullptr;
  EXPECT_EQ(bs->LocateProtocol(G(kGuidA), registration, &iface), EFI_NOT_FOUND);
}

TEST_F(ProtocolTest, ReinstallSignalsAndKeepsOrder) {
  EFI_HANDLE h1 = Install(kGuidA, &gIfaceA);
  EFI_HANDLE h2 = Install(kGuidA, &gIfaceB);
  int signals = 0;
  EFI_EVENT event = nullptr;
  bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &signals, &event);
  void *registration = nullptr;
  bs->RegisterProtocolNotify(G(kGuidA), event, &registration);
  EXPECT_EQ(bs->ReinstallProtocolInterface(h1, G(kGuidA), &gIfaceB, &gIfaceC), EFI_NOT_FOUND);
  EXPECT_EQ(bs->ReinstallProtocolInterface(h1, G(kGuidA), &gIfaceA, &gIfaceC), EFI_SUCCESS);
  EXPECT_EQ(signals, 1);
  void *iface = nullptr;
  EXPECT_EQ(bs->LocateProtocol(G(kGuidA), registration, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &gIfaceC);
  EXPECT_EQ(HandlesOf(kGuidA), std::vector<EFI_HANDLE>({h1, h2}));
}

TEST_F(ProtocolTest, LaterPlatformInstallFiresNotification) {
  int signals = 0;
  EFI_EVENT event = nullptr;
  bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &signals, &event);
  void *registration = nullptr;
  bs->RegisterProtocolNotify(G(guids::kQuenServicesProtocol), event, &registration);
  p.InstallQuenServices();
  EXPECT_EQ(signals, 1);
  void *iface = nullptr;
  EXPECT_EQ(bs->LocateProtocol(G(guids::kQuenServicesProtocol), registration, &iface), EFI_SUCCESS);
  EXPECT_NE(iface, nullptr);
  EXPECT_TRUE(p.RemoveProtocol(guids::kQuenServicesProtocol));
  EXPECT_EQ(bs->LocateProtocol(G(guids::kQuenServicesProtocol), nullptr, &iface), EFI_NOT_FOUND);
}

TEST_F(ProtocolTest, InstallMultipleIsAllOrNothing) {
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&h, G(kGuidA), &gIfaceA, G(kGuidB), &gIfaceB, nullptr), EFI_SUCCESS);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(p.InterfaceOn(h, kGuidB), &gIfaceB);

  // The second pair collides with the first on the new handle: nothing stays.
  EFI_HANDLE fresh = nullptr;
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&fresh, G(kGuidC), &gIfaceC, G(kGuidC), &gIfaceA, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(fresh, nullptr);
  EXPECT_TRUE(HandlesOf(kGuidC).empty());

  // On an existing handle: kGuidC would be new, kGuidA is already there.
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&h, G(kGuidC), &gIfaceC, G(kGuidA), &gIfaceC, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(p.InterfaceOn(h, kGuidC), nullptr);
  EXPECT_EQ(p.InterfaceOn(h, kGuidA), &gIfaceA);

  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(h, G(kGuidA), &gIfaceA, G(kGuidB), &gIfaceC, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(p.InterfaceOn(h, kGuidA), &gIfaceA) << "a failed uninstall puts back what it removed";
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(h, G(kGuidA), &gIfaceA, G(kGuidB), &gIfaceB, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(p.Protocols().ValidHandle(h));
}

TEST_F(ProtocolTest, InstallMultipleHoldsNotificationsBackUntilDone) {
  int signals = 0;
  EFI_EVENT event = nullptr;
  bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &signals, &event);
  void *registration = nullptr;
  bs->RegisterProtocolNotify(G(kGuidA), event, &registration);
  EFI_HANDLE h = nullptr;
  EXPECT_EQ(bs->InstallMultipleProtocolInterfaces(&h, G(kGuidA), &gIfaceA, G(kGuidA), &gIfaceB, nullptr),
            EFI_INVALID_PARAMETER);
  // The notify ran after the rollback: the registration finds nothing.
  EXPECT_EQ(signals, 1);
  void *iface = nullptr;
  EXPECT_EQ(bs->LocateProtocol(G(kGuidA), registration, &iface), EFI_NOT_FOUND);
}

TEST_F(ProtocolTest, OpenProtocolGetProtocol) {
  EFI_HANDLE h = Install(kGuidA, &gIfaceA);
  void *iface = nullptr;
  EXPECT_EQ(bs->OpenProtocol(h, G(kGuidA), &iface, nullptr, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
  EXPECT_EQ(iface, &gIfaceA);
  EXPECT_EQ(bs->OpenProtocol(h, G(kGuidB), &iface, nullptr, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_UNSUPPORTED);
  EXPECT_EQ(bs->OpenProtocol(h, G(kGuidA), nullptr, nullptr, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL), EFI_SUCCESS);
}

TEST_F(ProtocolTest, PlatformProtocolsOfANormalDxePhase) {
  struct Expect {
    const EFI_GUID *guid;
    bool present;
  } table[] = {{&guids::kPcdProtocol, true},
               {&guids::kAcpiTableProtocol, true},
               {&guids::kStatusCodeRuntimeProtocol, true},
               {&guids::kHashProtocol, true},
               {&guids::kSmmBase2Protocol, false},
               {&guids::kBoardIdProtocol, false},
               {&guids::kQuenServicesProtocol, false},
               {&guids::kFirmwareVolume2Protocol, false}};
  for (const auto &e : table) {
    EXPECT_EQ(p.LocateInterface(*e.guid) != nullptr, e.present) << GuidToString(*e.guid);
  }
  EXPECT_TRUE(p.InstalledProtocols().empty()) << "platform instances are not reported by default";
  EXPECT_EQ(p.InstalledProtocols(true).size(), 4u);
}

// --- Fault injection ---------------------------------------------------------------

TEST_F(ProtocolTest, FaultHitsTheNthCallOnlyAndLeavesOutputs) {
  Install(kGuidA, &gIfaceA);
  p.Faults().Fail("BS.LocateProtocol", 2, EFI_DEVICE_ERROR);
  void *iface = nullptr;
  EXPECT_EQ(bs->LocateProtocol(G(kGuidA), nullptr, &iface), EFI_SUCCESS);
  void *untouched = &gIfaceC;
  EXPECT_EQ(bs->LocateProtocol(G(kGuidA), nullptr, &untouched), EFI_DEVICE_ERROR);
  EXPECT_EQ(untouched, &gIfaceC);
  EXPECT_EQ(bs->LocateProtocol(G(kGuidA), nullptr, &iface), EFI_SUCCESS);
  ASSERT_EQ(p.Faults().Hits().size(), 1u);
  EXPECT_EQ(p.Faults().Hits()[0].callNumber, 2u);
}

TEST_F(ProtocolTest, FaultEveryCallAndGuidFilter) {
  Install(kGuidA, &gIfaceA);
  Install(kGuidB, &gIfaceB);
  p.Faults().Fail("BS.LocateProtocol", 0, EFI_NOT_FOUND, kGuidB);
  void *iface = nullptr;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(bs->LocateProtocol(G(kGuidA), nullptr, &iface), EFI_SUCCESS);
    EXPECT_EQ(bs->LocateProtocol(G(kGuidB), nullptr, &iface), EFI_NOT_FOUND);
  }
  EXPECT_EQ(p.Faults().Rules()[0].fired, 3u);
}

TEST_F(ProtocolTest, FaultNthCountsOnlyMatchingGuid) {
  Install(kGuidA, &gIfaceA);
  Install(kGuidB, &gIfaceB);
  p.Faults().Fail("BS.HandleProtocol", 0, EFI_SUCCESS);  // unrelated rule
  p.Faults().Clear();
  p.Faults().Fail("BS.LocateProtocol", 2, EFI_ABORTED, kGuidB);
  void *iface = nullptr;
  EXPECT_EQ(bs->LocateProtocol(G(kGuidB), nullptr, &iface), EFI_SUCCESS);
  EXPECT_EQ(bs->LocateProtocol(G(kGuidA), nullptr, &iface), EFI_SUCCESS);
  EXPECT_EQ(bs->LocateProtocol(G(kGuidB), nullptr, &iface), EFI_ABORTED);
}

// --- Trace -----------------------------------------------------------------------------------

TEST_F(ProtocolTest, TraceRecordsTableCallsOnly) {
  p.InstallProtocol(kGuidA, &gIfaceA);  // platform side: not traced
  p.Variables().Set("X", kGuidA, {1});
  void *iface = nullptr;
  bs->LocateProtocol(G(kGuidA), nullptr, &iface);
  bs->LocateProtocol(G(kGuidC), nullptr, &iface);
  UINT8 buffer[4];
  UINTN size = sizeof(buffer);
  rt->GetVariable(const_cast<CHAR16 *>(reinterpret_cast<const CHAR16 *>(u"X")), G(kGuidA), nullptr, &size, buffer);
  ASSERT_EQ(p.Trace().size(), 3u);
  EXPECT_STREQ(p.Trace()[0].service, "BS.LocateProtocol");
  EXPECT_NE(p.Trace()[0].args.find(GuidToString(kGuidA)), std::string::npos);
  EXPECT_EQ(p.Trace()[1].status, EFI_NOT_FOUND);
  EXPECT_EQ(p.Trace()[1].result, "EFI_NOT_FOUND");
  EXPECT_STREQ(p.Trace()[2].service, "RT.GetVariable");
  EXPECT_EQ(p.CallCount("BS.LocateProtocol"), 2u);
  EXPECT_EQ(p.CallCount("BS.InstallProtocolInterface"), 0u);
}

VOID EFIAPI LocateFromNotify(EFI_EVENT, VOID *context) {
  void *iface = nullptr;
  static_cast<EFI_BOOT_SERVICES *>(context)->LocateProtocol(G(kGuidA), nullptr, &iface);
}

TEST_F(ProtocolTest, NotifyCallsNestInsideTheSignallingCall) {
  EFI_EVENT event = nullptr;
  bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, LocateFromNotify, bs, &event);
  p.ClearTrace();
  bs->SignalEvent(event);
  ASSERT_EQ(p.Trace().size(), 2u);
  EXPECT_STREQ(p.Trace()[0].service, "BS.SignalEvent");
  EXPECT_STREQ(p.Trace()[1].service, "BS.LocateProtocol");
  EXPECT_EQ(p.Trace()[1].depth, p.Trace()[0].depth + 1);
}

TEST_F(ProtocolTest, CountsKeepGoingWithTraceOff) {
  p.SetTraceEnabled(false);
  void *iface = nullptr;
  bs->LocateProtocol(G(kGuidA), nullptr, &iface);
  EXPECT_TRUE(p.Trace().empty());
  EXPECT_EQ(p.CallCount("BS.LocateProtocol"), 1u);
}

TEST_F(ProtocolTest, UnsupportedMembersAnswerAndAreRecorded) {
  EXPECT_EQ(bs->SetTimer(nullptr, TimerCancel, 0), EFI_UNSUPPORTED);
  EXPECT_EQ(rt->GetTime(nullptr, nullptr), EFI_UNSUPPORTED);
  ASSERT_GE(p.Anomalies().size(), 2u);
  EXPECT_EQ(p.Anomalies()[0].detail, "BS.SetTimer");
  EXPECT_TRUE(p.Trace()[0].unsupported);
}

TEST_F(ProtocolTest, EveryTableMemberIsPresent) {
  auto *bsMembers = reinterpret_cast<void **>(reinterpret_cast<uint8_t *>(bs) + sizeof(EFI_TABLE_HEADER));
  for (size_t i = 0; i < 44; ++i) {
    if (i != 17) {  // Reserved
      EXPECT_NE(bsMembers[i], nullptr) << "boot services member " << i;
    }
  }
  auto *rtMembers = reinterpret_cast<void **>(reinterpret_cast<uint8_t *>(rt) + sizeof(EFI_TABLE_HEADER));
  for (size_t i = 0; i < 14; ++i) {
    EXPECT_NE(rtMembers[i], nullptr) << "runtime services member " << i;
  }
  EXPECT_EQ(bs->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
  EXPECT_EQ(p.SystemTable()->BootServices, bs);
}

}  // namespace
}  // namespace pelorin::host::test
