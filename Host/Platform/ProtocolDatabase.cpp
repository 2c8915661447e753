// Handle and protocol database with protocol-notify registrations.
#include <algorithm>

#include "Host/Platform/Platform.h"

namespace pelorin::host {

// Keeps handles and the protocol interfaces installed on them, and tells registrations about new
// interfaces. Install and Reinstall change records_ and then call Notify, which queues the
// record's sequence number on each matching active registration and runs the hook. LocateProtocol
// and LocateHandles later turn queued numbers back into records, dropping those whose record is
// gone. Lookups scan records_ in order of installation, so the oldest match wins. A handle leaves
// handles_ when its last interface is uninstalled, and cancelled registrations stay in the list as
// inactive.
EFI_HANDLE ProtocolDatabase::NewHandle() {
  handleStorage_.push_back(std::make_unique<HandleObject>(HandleObject{nextHandleSerial_}));
  EFI_HANDLE handle = handleStorage_.back().get();
  handles_[handle] = nextHandleSerial_++;
  return handle;
}

void ProtocolDatabase::DeleteHandleIfEmpty(EFI_HANDLE handle) {
  for (const auto &record : records_) {
    if (record.handle == handle) {
      return;
    }
  }
  // Only the table entry goes. The object stays in handleStorage_, so its address is not given to
  // a later handle and an old pointer cannot come to mean a new one.
  handles_.erase(handle);
}

void ProtocolDatabase::Notify(const ProtocolRecord &record) {
  // Registrations may be added by the notify functions themselves: index, not iterators.
  for (size_t i = 0; i < registrations_.size(); ++i) {
    // The reference goes to the heap object behind the unique_ptr, so it stays valid when a hook
    // adds registrations and the vector grows. A matching registration added that way is reached
    // by this same loop.
    Registration &registration = *registrations_[i];
    if (!registration.active || !GuidEqual(registration.guid, record.guid)) {
      continue;
    }
    // Queued before the hook runs, so a notify function can already fetch the new interface with
    // its own registration.
    registration.pending.push_back(record.sequence);
    if (hook_) {
      hook_(registration, record);
    }
  }
}

EFI_STATUS ProtocolDatabase::Install(EFI_HANDLE *handle, const EFI_GUID *guid, void *interface, bool byPlatform) {
  if (handle == nullptr || guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (*handle != nullptr) {
    if (!ValidHandle(*handle)) {
      return EFI_INVALID_PARAMETER;
    }
    // A handle carries at most one interface per GUID, which is why lookups by handle and GUID
    // need no further key.
    if (Find(*handle, *guid) != nullptr) {
      return EFI_INVALID_PARAMETER;
    }
  } else {
    *handle = NewHandle();
  }
  ProtocolRecord record{*guid, *handle, interface, nullptr, platform_.CurrentImage(), byPlatform, nextSequence_++};
  records_.push_back(record);
  // Passes the local record, not the element of records_: a hook may install more protocols and
  // make that vector reallocate. The caller's handle is already filled in at this point.
  Notify(record);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::Uninstall(EFI_HANDLE handle, const EFI_GUID *guid, void *interface) {
  if (guid == nullptr || !ValidHandle(handle)) {
    return EFI_INVALID_PARAMETER;
  }
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    // The interface pointer must match as well, so a caller holding an outdated pointer gets
    // EFI_NOT_FOUND and removes nothing.
    if (it->handle == handle && GuidEqual(it->guid, *guid) && it->interface == interface) {
      records_.erase(it);
      DeleteHandleIfEmpty(handle);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS ProtocolDatabase::Reinstall(EFI_HANDLE handle, const EFI_GUID *guid, void *oldInterface,
                                       void *newInterface) {
  if (guid == nullptr || !ValidHandle(handle)) {
    return EFI_INVALID_PARAMETER;
  }
  for (auto &record : records_) {
    if (record.handle == handle && GuidEqual(record.guid, *guid) && record.interface == oldInterface) {
      record.interface = newInterface;
      // The sequence number is kept, so an entry still queued from the first installation now
      // leads to the new interface. The copy outlives any reallocation of records_ by a hook, and
      // the loop ends right after it.
      ProtocolRecord copy = record;
      Notify(copy);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

const ProtocolRecord *ProtocolDatabase::Find(EFI_HANDLE handle, const EFI_GUID &guid) const {
  for (const auto &record : records_) {
    if (record.handle == handle && GuidEqual(record.guid, guid)) {
      // The pointer goes into the records_ vector and holds only until the next install or
      // uninstall.
      return &record;
    }
  }
  return nullptr;
}

EFI_STATUS ProtocolDatabase::HandleProtocol(EFI_HANDLE handle, const EFI_GUID *guid, void **interface) {
  if (guid == nullptr || interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *interface = nullptr;
  if (!ValidHandle(handle)) {
    return EFI_INVALID_PARAMETER;
  }
  const ProtocolRecord *record = Find(handle, *guid);
  if (record == nullptr) {
    // An unknown handle gives EFI_INVALID_PARAMETER, a known one without the protocol
    // EFI_UNSUPPORTED; the output is null in both cases.
    return EFI_UNSUPPORTED;
  }
  *interface = record->interface;
  return EFI_SUCCESS;
}

bool ProtocolDatabase::ValidRegistration(void *registration) const {
  for (const auto &r : registrations_) {
    // Only addresses are compared, so the pointer is not dereferenced before it is known to be one
    // of ours.
    if (r.get() == registration) {
      return r->active;
    }
  }
  return false;
}

EFI_STATUS ProtocolDatabase::LocateProtocol(const EFI_GUID *guid, void *registration, void **interface) {
  if (guid == nullptr || interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *interface = nullptr;
  if (registration != nullptr) {
    if (!ValidRegistration(registration)) {
      return EFI_NOT_FOUND;
    }
    auto *r = static_cast<Registration *>(registration);
    // Each call consumes entries up to the first that still has a record, and guid plays no part
    // in the match. With 5 and 7 queued and 5 uninstalled, the first call drops 5 and returns 7,
    // the next returns EFI_NOT_FOUND.
    while (!r->pending.empty()) {
      uint64_t sequence = r->pending.front();
      r->pending.pop_front();
      for (const auto &record : records_) {
        if (record.sequence == sequence) {
          *interface = record.interface;
          return EFI_SUCCESS;
        }
      }
    }
    return EFI_NOT_FOUND;
  }
  for (const auto &record : records_) {
    if (GuidEqual(record.guid, *guid)) {
      *interface = record.interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS ProtocolDatabase::LocateHandles(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, void *searchKey,
                                           std::vector<EFI_HANDLE> &out, bool consume) {
  out.clear();
  switch (type) {
    case AllHandles:
      out = Handles();
      break;
    case ByProtocol:
      if (guid == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      for (const auto &record : records_) {
        // Skips handles already listed, so the output has no duplicates and keeps installation
        // order.
        if (GuidEqual(record.guid, *guid) && std::find(out.begin(), out.end(), record.handle) == out.end()) {
          out.push_back(record.handle);
        }
      }
      break;
    case ByRegisterNotify: {
      if (searchKey == nullptr || !ValidRegistration(searchKey)) {
        return EFI_INVALID_PARAMETER;
      }
      auto *r = static_cast<Registration *>(searchKey);
      // Yields at most one handle per call. With consume false the live entry stays at the front,
      // so a second call finds the same handle.
      while (!r->pending.empty() && out.empty()) {
        uint64_t sequence = r->pending.front();
        for (const auto &record : records_) {
          if (record.sequence == sequence) {
            out.push_back(record.handle);
            break;
          }
        }
        if (out.empty() || consume) {
          r->pending.pop_front();  // stale entries always go
        }
      }
      break;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
  return out.empty() ? EFI_NOT_FOUND : EFI_SUCCESS;
}

ProtocolDatabase::Registration *ProtocolDatabase::RegisterNotify(const EFI_GUID &guid, EFI_EVENT event,
                                                                 EFI_SMM_NOTIFY_FN function) {
  auto registration = std::make_unique<Registration>();
  registration->guid = guid;
  registration->event = event;
  registration->function = function;
  registration->owner = platform_.CurrentImage();
  registrations_.push_back(std::move(registration));
  // The pointer serves as the caller's registration key and stays valid because entries are not
  // erased, only marked inactive.
  return registrations_.back().get();
}

void ProtocolDatabase::CancelNotifiesOf(EFI_EVENT event) {
  for (auto &r : registrations_) {
    // Registrations made with a function carry a null event, so a null argument would match those
    // too.
    if (r->event == event) {
      r->active = false;
    }
  }
}

bool ProtocolDatabase::CancelNotify(EFI_SMM_NOTIFY_FN function, void *registration) {
  for (auto &r : registrations_) {
    // A null function matches whatever function was registered. Cancelling the same registration
    // twice returns false the second time.
    if (r.get() == registration && r->active && (function == nullptr || r->function == function)) {
      r->active = false;
      return true;
    }
  }
  return false;
}

std::vector<EFI_GUID> ProtocolDatabase::ProtocolsOn(EFI_HANDLE handle) const {
  std::vector<EFI_GUID> out;
  for (const auto &record : records_) {
    if (record.handle == handle) {
      out.push_back(record.guid);
    }
  }
  return out;
}

const ProtocolRecord *ProtocolDatabase::FindPlatformInstance(const EFI_GUID &guid) const {
  for (const auto &record : records_) {
    if (record.byPlatform && GuidEqual(record.guid, guid)) {
      return &record;
    }
  }
  return nullptr;
}

std::vector<ProtocolRecord> ProtocolDatabase::Records() const {
  std::vector<ProtocolRecord> out = records_;
  for (auto &record : out) {
    // Worked out on the copy at the time of the query; the stored records stay as they are.
    record.imageHandle = platform_.ImageOfHandle(record.handle) != nullptr ? record.handle : nullptr;
  }
  return out;
}

std::vector<EFI_HANDLE> ProtocolDatabase::Handles() const {
  std::vector<std::pair<uint64_t, EFI_HANDLE>> sorted;
  sorted.reserve(handles_.size());
  for (const auto &[handle, serial] : handles_) {
    sorted.emplace_back(serial, handle);
  }
  // Sorting by serial gives creation order, which does not depend on where the handle objects lie
  // in memory.
  std::sort(sorted.begin(), sorted.end());
  std::vector<EFI_HANDLE> out;
  out.reserve(sorted.size());
  for (const auto &[serial, handle] : sorted) {
    out.push_back(handle);
  }
  return out;
}

}  // namespace pelorin::host
