// Events, event groups and TPL dispatch.
#include <utility>

#include "Support.h"

namespace pelorin::host::test {
namespace {

// Checks when, in which order and at which TPL the platform runs notify functions. Each event gets
// a Context that leads to one shared log, and the notify function appends the event's id and the
// current TPL there. Most ordering tests raise the TPL, signal events, restore the TPL and then
// compare the ids in the log with the expected order. Further tests cover group signalling,
// argument checks at creation, closing and polling.
struct Log {
  Platform *platform;
  std::vector<std::pair<int, EFI_TPL>> entries;  // (event id, TPL while its notify ran)
};

struct Context {
  // Must stay valid as long as the event can be dispatched, since the notify function follows it
  // without a check.
  Log *log;
  int id;
};

VOID EFIAPI RecordNotify(EFI_EVENT, VOID *context) {
  auto *c = static_cast<Context *>(context);
  c->log->entries.emplace_back(c->id, c->log->platform->CurrentTpl());
}

class EventTest : public PlatformTest {
 protected:
  Log log{&p, {}};
  // The events keep raw pointers to these objects. Holding each one through a unique_ptr keeps its
  // address fixed when the vector grows.
  std::vector<std::unique_ptr<Context>> contexts;

  // A failed creation marks the test as failed but does not stop it; the caller then gets a null
  // event.
  EFI_EVENT Create(int id, EFI_TPL tpl, const EFI_GUID *group = nullptr, UINT32 type = EVT_NOTIFY_SIGNAL) {
    contexts.push_back(std::make_unique<Context>(Context{&log, id}));
    EFI_EVENT event = nullptr;
    EXPECT_EQ(bs->CreateEventEx(type, tpl, RecordNotify, contexts.back().get(), group, &event), EFI_SUCCESS);
    return event;
  }
  std::vector<int> Order() const {
    std::vector<int> ids;
    for (const auto &[id, tpl] : log.entries) {
      ids.push_back(id);
    }
    return ids;
  }
};

struct DispatchCase {
  const char *name;
  std::vector<std::pair<int, EFI_TPL>> events;  // signalled in this order at TPL_HIGH_LEVEL
  std::vector<int> expected;                    // order of the notify calls after RestoreTPL
};

class DispatchOrderTest : public EventTest, public ::testing::WithParamInterface<DispatchCase> {};

// In the Mixed row, events 1 to 4 are signalled in order while everything is blocked. Restoring
// the TPL first runs the two at TPL_NOTIFY, 2 and 4, then the two at TPL_CALLBACK, 1 and 3, each
// pair in signal order.
TEST_P(DispatchOrderTest, HighestTplFirstFifoWithinTpl) {
  const DispatchCase &c = GetParam();
  std::vector<EFI_EVENT> events;
  for (const auto &[id, tpl] : c.events) {
    events.push_back(Create(id, tpl));
  }
  EFI_TPL old = bs->RaiseTPL(TPL_HIGH_LEVEL);
  for (EFI_EVENT e : events) {
    ASSERT_EQ(bs->SignalEvent(e), EFI_SUCCESS);
  }
  EXPECT_TRUE(log.entries.empty()) << "nothing runs while the TPL is at TPL_HIGH_LEVEL";
  bs->RestoreTPL(old);
  EXPECT_EQ(Order(), c.expected);
  for (size_t i = 0; i < log.entries.size(); ++i) {
    EFI_TPL want = 0;
    // Finds the TPL by event id, so ids must be unique within a row.
    for (const auto &[id, tpl] : c.events) {
      if (id == log.entries[i].first) {
        want = tpl;
      }
    }
    EXPECT_EQ(log.entries[i].second, want) << "notify " << log.entries[i].first << " runs at its own TPL";
  }
  EXPECT_EQ(p.CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
}

// Ladder also uses levels between the named ones, to show that dispatch compares the numeric TPL.
INSTANTIATE_TEST_SUITE_P(
    Cases, DispatchOrderTest,
    ::testing::Values(
        DispatchCase{"Mixed", {{1, TPL_CALLBACK}, {2, TPL_NOTIFY}, {3, TPL_CALLBACK}, {4, TPL_NOTIFY}}, {2, 4, 1, 3}},
        DispatchCase{"OneLevel", {{5, TPL_CALLBACK}, {6, TPL_CALLBACK}, {7, TPL_CALLBACK}}, {5, 6, 7}},
        DispatchCase{"Ladder",
                     {{1, TPL_CALLBACK}, {2, TPL_CALLBACK + 1}, {3, TPL_NOTIFY}, {4, TPL_HIGH_LEVEL - 1}},
                     {4, 3, 2, 1}}),
    CaseName());

TEST_F(EventTest, SignalBelowNotifyTplDispatchesAtOnce) {
  EFI_EVENT e = Create(1, TPL_CALLBACK);
  ASSERT_EQ(bs->SignalEvent(e), EFI_SUCCESS);
  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_EQ(log.entries[0].second, static_cast<EFI_TPL>(TPL_CALLBACK));
  EXPECT_EQ(p.CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
}

TEST_F(EventTest, SignalAtOrAboveNotifyTplWaitsForRestore) {
  EFI_EVENT callback = Create(1, TPL_CALLBACK);
  EFI_EVENT notify = Create(2, TPL_NOTIFY);
  EFI_TPL old = bs->RaiseTPL(TPL_CALLBACK);
  bs->SignalEvent(callback);
  EXPECT_TRUE(log.entries.empty()) << "equal TPL does not preempt";
  bs->SignalEvent(notify);
  EXPECT_EQ(Order(), std::vector<int>({2})) << "a higher notify TPL preempts at once";
  bs->RestoreTPL(old);
  EXPECT_EQ(Order(), std::vector<int>({2, 1}));
}

TEST_F(EventTest, RestoreToIntermediateLevelRunsOnlyHigherNotifies) {
  EFI_EVENT callback = Create(1, TPL_CALLBACK);
  EFI_EVENT notify = Create(2, TPL_NOTIFY);
  EFI_TPL old = bs->RaiseTPL(TPL_HIGH_LEVEL);
  bs->SignalEvent(callback);
  bs->SignalEvent(notify);
  // At TPL_CALLBACK only notifies strictly above that level may run, so event 2 runs now and event
  // 1 waits for the final restore.
  bs->RestoreTPL(TPL_CALLBACK);
  EXPECT_EQ(Order(), std::vector<int>({2}));
  bs->RestoreTPL(old);
  EXPECT_EQ(Order(), std::vector<int>({2, 1}));
}

TEST_F(EventTest, SignalWhilePendingQueuesOnce) {
  EFI_EVENT e = Create(1, TPL_CALLBACK);
  // TPL_NOTIFY holds the callback back, so the event is still pending at the second signal, which
  // adds nothing. The single notify runs once the TPL drops again.
  p.RunAtTpl(TPL_NOTIFY, [&] {
    bs->SignalEvent(e);
    bs->SignalEvent(e);
  });
  EXPECT_EQ(Order(), std::vector<int>({1}));
  bs->SignalEvent(e);
  EXPECT_EQ(Order(), std::vector<int>({1, 1})) << "a dispatched event can be signalled again";
}

TEST_F(EventTest, ClosingAPendingEventCancelsItsNotify) {
  EFI_EVENT e = Create(1, TPL_CALLBACK);
  EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  bs->SignalEvent(e);
  // Closing must also take the event out of the pending queue; otherwise the restore below would
  // run the notify of a closed event.
  EXPECT_EQ(bs->CloseEvent(e), EFI_SUCCESS);
  bs->RestoreTPL(old);
  EXPECT_TRUE(log.entries.empty());
}

TEST_F(EventTest, GroupSignalReachesEveryMemberOnce) {
  EFI_EVENT a1 = Create(1, TPL_CALLBACK, &kGuidA);
  Create(2, TPL_NOTIFY, &kGuidA);
  Create(3, TPL_CALLBACK, &kGuidB);
  Create(4, TPL_CALLBACK, &kGuidA);
  ASSERT_EQ(bs->SignalEvent(a1), EFI_SUCCESS);
  // Event 2 comes first although event 1 was the one signalled, so all members are queued before
  // any notify runs. Events 1 and 4 then follow in creation order, and event 3 belongs to another
  // group.
  EXPECT_EQ(Order(), std::vector<int>({2, 1, 4}));
}

TEST_F(EventTest, ClosedMemberIsNotSignalled) {
  EFI_EVENT a1 = Create(1, TPL_CALLBACK, &kGuidA);
  EFI_EVENT a2 = Create(2, TPL_CALLBACK, &kGuidA);
  ASSERT_EQ(bs->CloseEvent(a2), EFI_SUCCESS);
  bs->SignalEvent(a1);
  EXPECT_EQ(Order(), std::vector<int>({1}));
}

TEST_F(EventTest, ExitBootServicesGroupHasBothKindsOfMember) {
  // This event joins the group through its type and the next one through the group GUID; both must
  // be notified by the same signal.
  Create(1, TPL_CALLBACK, nullptr, EVT_SIGNAL_EXIT_BOOT_SERVICES);
  Create(2, TPL_NOTIFY, &guids::kEventExitBootServices);
  Create(3, TPL_CALLBACK, &kGuidA);
  EXPECT_FALSE(p.BootServicesExited());
  p.SignalExitBootServices();
  EXPECT_EQ(Order(), std::vector<int>({2, 1}));
  EXPECT_TRUE(p.BootServicesExited());
}

// The event type already implies a group of its own, so naming another group as well is
// contradictory.
TEST_F(EventTest, ExitBootServicesTypeWithGroupIsRejected) {
  EFI_EVENT e = nullptr;
  Context c{&log, 1};
  EXPECT_EQ(bs->CreateEventEx(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, RecordNotify, &c, &kGuidA, &e),
            EFI_INVALID_PARAMETER);
}

struct CreateCase {
  const char *name;
  UINT32 type;
  EFI_TPL tpl;
  bool withNotify;
  bool withEvent;
  EFI_STATUS expected;
};

class CreateEventTest : public EventTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(CreateEventTest, Validates) {
  const CreateCase &c = GetParam();
  Context context{&log, 1};
  EFI_EVENT e = nullptr;
  EFI_STATUS status =
      bs->CreateEvent(c.type, c.tpl, c.withNotify ? RecordNotify : nullptr, &context, c.withEvent ? &e : nullptr);
  EXPECT_EQ(status, c.expected);
  // The fixture creates no events itself, so the count is 1 after success and 0 when a rejected
  // call leaves nothing behind.
  EXPECT_EQ(p.OpenEventCount(), c.expected == EFI_SUCCESS ? 1u : 0u);
}

// A notify TPL must lie strictly between TPL_APPLICATION and TPL_HIGH_LEVEL. PlainEvent passes
// with TPL 0 because an event without a notify type does not use the level.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreateEventTest,
    ::testing::Values(
        CreateCase{"SignalAtCallback", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, true, EFI_SUCCESS},
        CreateCase{"PlainEvent", 0, 0, false, true, EFI_SUCCESS},
        CreateCase{"NoNotifyFunction", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false, true, EFI_INVALID_PARAMETER},
        CreateCase{"TplApplication", EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true, true, EFI_INVALID_PARAMETER},
        CreateCase{"TplHighLevel", EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, true, true, EFI_INVALID_PARAMETER},
        CreateCase{"WaitAndSignal", EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, true, true,
                   EFI_INVALID_PARAMETER},
        CreateCase{"NoEventPointer", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, false, EFI_INVALID_PARAMETER}),
    CaseName());

TEST_F(EventTest, CloseUnknownOrClosedEventIsInvalidAndRecorded) {
  EFI_EVENT e = Create(1, TPL_CALLBACK);
  EXPECT_EQ(p.OpenEventCount(), 1u);
  EXPECT_EQ(bs->CloseEvent(e), EFI_SUCCESS);
  EXPECT_EQ(p.OpenEventCount(), 0u);
  EXPECT_EQ(bs->CloseEvent(e), EFI_INVALID_PARAMETER);
  int notAnEvent = 0;
  EXPECT_EQ(bs->CloseEvent(&notAnEvent), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CloseEvent(nullptr), EFI_INVALID_PARAMETER);
  size_t recorded = 0;
  for (const auto &a : p.Anomalies()) {
    // The comparison adds 1 for each match. Three are expected: the repeated close, the pointer
    // that is no event and the null pointer.
    recorded += a.kind == "close-unknown-event";
  }
  EXPECT_EQ(recorded, 3u);
  EXPECT_EQ(bs->SignalEvent(e), EFI_INVALID_PARAMETER);
}

TEST_F(EventTest, CheckEventReportsAndClearsTheSignal) {
  EFI_EVENT plain = nullptr;
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &plain), EFI_SUCCESS);
  EXPECT_EQ(bs->CheckEvent(plain), EFI_NOT_READY);
  bs->SignalEvent(plain);
  EXPECT_EQ(bs->CheckEvent(plain), EFI_SUCCESS);
  // The successful check before this one consumed the signal, so the event is unsignalled again.
  EXPECT_EQ(bs->CheckEvent(plain), EFI_NOT_READY);
  EFI_EVENT signal = Create(1, TPL_CALLBACK);
  // Events of type EVT_NOTIFY_SIGNAL cannot be polled, whatever their state.
  EXPECT_EQ(bs->CheckEvent(signal), EFI_INVALID_PARAMETER);
}

TEST_F(EventTest, OpenEventsDescribeOwnerAndGroup) {
  Create(1, TPL_NOTIFY, &kGuidB);
  auto events = p.OpenEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].notifyTpl, static_cast<EFI_TPL>(TPL_NOTIFY));
  ASSERT_TRUE(events[0].group.has_value());
  EXPECT_TRUE(GuidEqual(*events[0].group, kGuidB));
  EXPECT_EQ(events[0].owner, nullptr);
}

}  // namespace
}  // namespace pelorin::host::test
