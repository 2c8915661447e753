// Events, event groups and task priority levels.
//
// A notify function is queued when its event is signalled and runs when
// the current TPL is below its notify TPL: at once if it already is, else
// when RestoreTPL drops below it. Queued functions run highest TPL first,
// in signalling order within one TPL, each at its own notify TPL.
#include <algorithm>

#include "Host/Platform/Platform.h"

namespace pelorin::host {

namespace {
// The type must equal a whole table entry, so bits that are valid alone can still be refused
// together: EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL has no entry.
bool ValidEventType(uint32_t type) {
  static const uint32_t kTypes[] = {
      0,
      EVT_TIMER,
      EVT_NOTIFY_WAIT,
      EVT_NOTIFY_SIGNAL,
      EVT_TIMER | EVT_NOTIFY_WAIT,
      EVT_TIMER | EVT_NOTIFY_SIGNAL,
      EVT_SIGNAL_EXIT_BOOT_SERVICES,
      EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE,
      EVT_RUNTIME,
      EVT_RUNTIME | EVT_NOTIFY_SIGNAL,
      EVT_RUNTIME | EVT_TIMER | EVT_NOTIFY_SIGNAL,
  };
  return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}
}  // namespace

// The handle is looked up by address before the cast, so a closed or foreign pointer yields
// nullptr without being dereferenced.
Platform::Event *Platform::EventOf(EFI_EVENT event) const {
  if (event == nullptr || liveEvents_.count(event) == 0) {
    return nullptr;
  }
  return static_cast<Event *>(event);
}

EFI_STATUS Platform::DoCreateEvent(uint32_t type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, const void *context,
                                   const EFI_GUID *group, EFI_EVENT *event, bool ex) {
  if (event == nullptr || !ValidEventType(type)) {
    return EFI_INVALID_PARAMETER;
  }
  std::optional<EFI_GUID> eventGroup;
  // These two types imply their group. The ex form refuses an explicit one, while the plain form
  // ignores it.
  if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    if (ex && group != nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    eventGroup =
        type == EVT_SIGNAL_EXIT_BOOT_SERVICES ? guids::kEventExitBootServices : guids::kEventVirtualAddressChange;
  } else if (group != nullptr) {
    eventGroup = *group;
  }
  // Both implied-group types contain the EVT_NOTIFY_SIGNAL bit, so they need a function and a TPL
  // strictly between the two limits as well.
  if ((type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) != 0) {
    if (notify == nullptr || notifyTpl <= TPL_APPLICATION || notifyTpl >= TPL_HIGH_LEVEL) {
      return EFI_INVALID_PARAMETER;
    }
  }
  auto object = std::make_unique<Event>();
  object->type = type;
  object->notifyTpl = notifyTpl;
  object->notify = notify;
  object->context = context;
  object->group = eventGroup;
  object->owner = currentImage_;
  object->serial = nextEventSerial_++;
  Event *raw = object.get();
  // eventStorage_ owns the object and its address serves as the handle. DoCloseEvent leaves the
  // object in storage and only takes the address out of liveEvents_.
  eventStorage_.push_back(std::move(object));
  liveEvents_.insert(raw);
  *event = raw;
  return EFI_SUCCESS;
}

// The queued flag keeps an event in its queue at most once. EVT_NOTIFY_WAIT functions don't pass
// through here; DoCheckEvent calls them.
void Platform::QueueNotify(Event *event) {
  if (event->queued || (event->type & EVT_NOTIFY_SIGNAL) == 0 || event->notify == nullptr) {
    return;
  }
  event->queued = true;
  notifyQueues_[event->notifyTpl & 31].push_back(event);
}

// Runs what is queued strictly above level, then leaves tpl_ at level. The scan restarts from 31
// after each function, because that function may have queued something higher. With entries at 16
// and 8 and level 8, only the one at 16 runs.
void Platform::DispatchAbove(EFI_TPL level) {
  for (;;) {
    EFI_TPL highest = 0;
    for (EFI_TPL t = 31; t > level; --t) {
      if (!notifyQueues_[t].empty()) {
        highest = t;
        break;
      }
    }
    if (highest == 0) {
      break;
    }
    tpl_ = highest;
    Event *event = notifyQueues_[highest].front();
    notifyQueues_[highest].erase(notifyQueues_[highest].begin());
    // Both flags are cleared before the call, so a function that signals its own event gets it
    // queued again instead of having the signal ignored.
    event->queued = false;
    if ((event->type & EVT_NOTIFY_SIGNAL) != 0) {
      event->signaled = false;
    }
    auto function = reinterpret_cast<uintptr_t>(event->notify);
    Image *image = ImageContaining(function);
    // An address outside the images ImageContaining knows may lie in the former range of an
    // unloaded one. Such a call is recorded and dropped, the event being already off its queue; an
    // address matching neither is still called.
    if (image == nullptr) {
      for (const auto &candidate : images_) {
        if (candidate->Unloaded() && function >= candidate->Base() &&
            function < candidate->Base() + candidate->Size()) {
          image = candidate.get();
          break;
        }
      }
      if (image != nullptr) {
        NoteAnomaly("notify-into-unloaded-image", image->Name());
        continue;
      }
    }
    ++notifyDispatches_;
    ImageScope scope(*this, event->owner);
    event->notify(event, const_cast<void *>(event->context));
  }
  tpl_ = level;
}

// Only queues; the caller must dispatch afterwards. No notify function runs during the loop, so
// none can create an event and grow eventStorage_ under the iteration, and members run by TPL
// rather than by creation order.
void Platform::SignalGroupInternal(const EFI_GUID &group) {
  for (const auto &object : eventStorage_) {
    Event *event = object.get();
    if (event->closed || !event->group.has_value() || !GuidEqual(*event->group, group)) {
      continue;
    }
    if (!event->signaled) {
      event->signaled = true;
      QueueNotify(event);
    }
  }
}

// A grouped event is signalled as a member of its own group. One that is already signalled isn't
// queued again, but pending functions above the current TPL are still dispatched.
EFI_STATUS Platform::DoSignalEvent(EFI_EVENT handle) {
  Event *event = EventOf(handle);
  if (event == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (event->group.has_value()) {
    EFI_GUID group = *event->group;
    SignalGroupInternal(group);
  } else if (!event->signaled) {
    event->signaled = true;
    QueueNotify(event);
  }
  DispatchAbove(tpl_);
  return EFI_SUCCESS;
}

EFI_STATUS Platform::DoCloseEvent(EFI_EVENT handle) {
  Event *event = EventOf(handle);
  if (event == nullptr) {
    NoteAnomaly("close-unknown-event", handle == nullptr ? "NULL" : "not an open event");
    return EFI_INVALID_PARAMETER;
  }
  // A pending notification is withdrawn, or DispatchAbove would later call the function of a
  // closed event.
  if (event->queued) {
    auto &queue = notifyQueues_[event->notifyTpl & 31];
    queue.erase(std::remove(queue.begin(), queue.end(), event), queue.end());
    event->queued = false;
  }
  event->closed = true;
  liveEvents_.erase(handle);
  protocols_.CancelNotifiesOf(handle);
  return EFI_SUCCESS;
}

// Success consumes the signalled state, so a second check returns EFI_NOT_READY unless the event
// was signalled again. For an unsignalled EVT_NOTIFY_WAIT event the function runs first, when its
// TPL is above the current one, and may signal the event itself.
EFI_STATUS Platform::DoCheckEvent(EFI_EVENT handle) {
  Event *event = EventOf(handle);
  if (event == nullptr || (event->type & EVT_NOTIFY_SIGNAL) != 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (!event->signaled && (event->type & EVT_NOTIFY_WAIT) != 0 && event->notify != nullptr) {
    ImageScope scope(*this, event->owner);
    EFI_TPL saved = tpl_;
    if (event->notifyTpl > tpl_) {
      tpl_ = event->notifyTpl;
      event->notify(event, const_cast<void *>(event->context));
      tpl_ = saved;
    }
  }
  if (event->signaled) {
    event->signaled = false;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

// A lower TPL is recorded but still applied, without dispatching anything. A value such as 40 is
// clamped to 31, the highest queue index.
EFI_TPL Platform::DoRaiseTpl(EFI_TPL newTpl) {
  EFI_TPL old = tpl_;
  if (newTpl < old) {
    NoteAnomaly("tpl-misuse", "RaiseTPL to a lower TPL");
  }
  if (newTpl > TPL_HIGH_LEVEL) {
    NoteAnomaly("tpl-misuse", "RaiseTPL above TPL_HIGH_LEVEL");
    newTpl = TPL_HIGH_LEVEL;
  }
  tpl_ = newTpl;
  return old;
}

void Platform::DoRestoreTpl(EFI_TPL oldTpl) {
  if (oldTpl > tpl_) {
    NoteAnomaly("tpl-misuse", "RestoreTPL to a higher TPL");
  }
  if (oldTpl > TPL_HIGH_LEVEL) {
    oldTpl = TPL_HIGH_LEVEL;
  }
  // DispatchAbove sets tpl_ itself, once the functions queued above oldTpl have run.
  DispatchAbove(oldTpl);
}

EFI_TPL Platform::RaiseTplForTest(EFI_TPL newTpl) {
  return DoRaiseTpl(newTpl);
}

void Platform::RestoreTplForTest(EFI_TPL oldTpl) {
  DoRestoreTpl(oldTpl);
}

// Events signalled inside f with a notify TPL at or below tpl stay queued until the restore.
void Platform::RunAtTpl(EFI_TPL tpl, const std::function<void()> &f) {
  EFI_TPL old = DoRaiseTpl(tpl);
  f();
  DoRestoreTpl(old);
}

EFI_STATUS Platform::SignalEventForTest(EFI_EVENT event) {
  return DoSignalEvent(event);
}

void Platform::SignalEventGroup(const EFI_GUID &group) {
  SignalGroupInternal(group);
  DispatchAbove(tpl_);
}

void Platform::SignalExitBootServices() {
  SignalEventGroup(guids::kEventExitBootServices);
  // Set after the dispatch, so group functions that can run at the current TPL do so before the
  // flag changes.
  exitedBootServices_ = true;
}

std::vector<EventInfo> Platform::OpenEvents() const {
  std::vector<EventInfo> out;
  for (const auto &object : eventStorage_) {
    if (object->closed) {
      continue;
    }
    out.push_back({object.get(), object->type, object->notifyTpl, reinterpret_cast<const void *>(object->notify),
                   object->context, object->group, object->owner, object->signaled});
  }
  return out;
}

}  // namespace pelorin::host
