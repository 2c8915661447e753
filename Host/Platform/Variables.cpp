// UEFI variable store with the exact size semantics of GetVariable.
#include <cstring>
#include <fstream>
#include <iterator>

#include "Host/Formats/EfiVarFile.h"
#include "Host/Platform/Platform.h"

namespace pelorin::host {

namespace {
// Reads up to the terminating zero with no other bound, so the name must be terminated and must
// not be null.
std::u16string NameOf(const CHAR16 *name) {
  std::u16string out;
  for (size_t i = 0; name[i] != 0; ++i) {
    out.push_back(static_cast<char16_t>(name[i]));
  }
  return out;
}

// The size in bytes with the terminator, as the UEFI calls count it: "Boot" takes (4 + 1) * 2 =
// 10.
size_t NameBytes(const std::u16string &name) {
  return (name.size() + 1) * sizeof(CHAR16);
}
}  // namespace

// Name and GUID together are the key. The pointer leads into entries_, so adding or erasing an
// entry can make it invalid.
VariableEntry *VariableStore::Lookup(std::u16string_view name, const EFI_GUID &guid) {
  for (auto &entry : entries_) {
    if (entry.name == name && GuidEqual(entry.guid, guid)) {
      return &entry;
    }
  }
  return nullptr;
}

const VariableEntry *VariableStore::Find(std::u16string_view name, const EFI_GUID &guid) const {
  return const_cast<VariableStore *>(this)->Lookup(name, guid);
}

const VariableEntry *VariableStore::Find(std::string_view name, const EFI_GUID &guid) const {
  // The converted name lives until the end of this statement, which is long enough: the result
  // points to the entry, not to the name.
  return Find(std::u16string_view(ToUcs2(name)), guid);
}

// Writes past the rules of SetVariable: it checks neither availability nor attributes, and empty
// data is stored as an empty variable instead of deleting it. Replacing an entry keeps its place
// in the order of GetNextVariableName.
void VariableStore::Set(std::u16string name, const EFI_GUID &guid, std::vector<uint8_t> data, uint32_t attributes) {
  if (auto *entry = Lookup(name, guid)) {
    entry->data = std::move(data);
    entry->attributes = attributes;
    return;
  }
  entries_.push_back({std::move(name), guid, attributes, std::move(data)});
}

void VariableStore::Set(std::string_view name, const EFI_GUID &guid, std::vector<uint8_t> data, uint32_t attributes) {
  Set(ToUcs2(name), guid, std::move(data), attributes);
}

bool VariableStore::Remove(std::string_view name, const EFI_GUID &guid) {
  auto wide = ToUcs2(name);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->name == wide && GuidEqual(it->guid, guid)) {
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

// nth is compared with the total read count of the variable, not with reads since this call: after
// two reads, an nth of 3 takes effect after the next one. Counts start at 1, so 0 does not match.
// Empty data removes the variable.
void VariableStore::ChangeAfterReads(std::string_view name, const EFI_GUID &guid, unsigned nth,
                                     std::vector<uint8_t> newData) {
  changes_.push_back({ToUcs2(name), guid, nth, std::move(newData)});
}

// Includes reads that ended in EFI_NOT_FOUND or EFI_BUFFER_TOO_SMALL, so the usual size query
// followed by the real read counts as 2.
unsigned VariableStore::ReadCount(std::string_view name, const EFI_GUID &guid) const {
  auto wide = ToUcs2(name);
  for (const auto &[key, count] : reads_) {
    if (key.first == wide && GuidEqual(key.second, guid)) {
      return count;
    }
  }
  return 0;
}

void VariableStore::ImportEfivarfs(std::string_view name, const EFI_GUID &guid, const std::string &path) {
  EfiVarFile file = LoadEfiVarFile(path);
  Set(name, guid, std::move(file.data), file.attributes);
}

// Calls refused by the first checks return before the count and so are not reads. From there on
// the status is settled first and the planned changes are applied last.
EFI_STATUS VariableStore::GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize,
                                      VOID *data, bool afterExitBootServices) {
  if (!available_) {
    return EFI_NOT_AVAILABLE_YET;
  }
  if (name == nullptr || guid == nullptr || dataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (name[0] == 0) {
    return EFI_NOT_FOUND;
  }
  std::u16string wide = NameOf(name);

  // Count the read, then apply the changes that fall due after it.
  unsigned count = 0;
  bool found = false;
  for (auto &[key, n] : reads_) {
    if (key.first == wide && GuidEqual(key.second, *guid)) {
      count = ++n;
      found = true;
      break;
    }
  }
  if (!found) {
    reads_.push_back({{wide, *guid}, 1});
    count = 1;
  }

  EFI_STATUS status;
  VariableEntry *entry = Lookup(wide, *guid);
  // After ExitBootServices a variable without runtime access looks as if it did not exist.
  if (entry == nullptr || (afterExitBootServices && (entry->attributes & EFI_VARIABLE_RUNTIME_ACCESS) == 0)) {
    status = EFI_NOT_FOUND;
  } else if (*dataSize < entry->data.size()) {
    *dataSize = entry->data.size();
    // The attributes are given even though the data did not fit.
    if (attributes != nullptr) {
      *attributes = entry->attributes;
    }
    status = EFI_BUFFER_TOO_SMALL;
  } else if (data == nullptr) {
    // Tested after the size, so that a size query with a null buffer works: for a variable of 5
    // bytes, size 0 with null data gives EFI_BUFFER_TOO_SMALL and 5, while size 8 with null data
    // ends here.
    status = EFI_INVALID_PARAMETER;
  } else {
    if (!entry->data.empty()) {
      std::memcpy(data, entry->data.data(), entry->data.size());
    }
    *dataSize = entry->data.size();
    if (attributes != nullptr) {
      *attributes = entry->attributes;
    }
    status = EFI_SUCCESS;
  }

  // Applied after the result is settled, so this read still sees the old value. If a change to 8
  // bytes is due after read 1 of a 4-byte variable, the size query reports 4 and the next read
  // with that size gets EFI_BUFFER_TOO_SMALL and 8. The erase and push_back below can make entry
  // invalid, so it must not be used from here on.
  for (auto &change : changes_) {
    if (!change.done && change.nth == count && change.name == wide && GuidEqual(change.guid, *guid)) {
      change.done = true;
      if (change.data.empty()) {
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
          if (it->name == wide && GuidEqual(it->guid, *guid)) {
            entries_.erase(it);
            break;
          }
        }
      } else if (auto *target = Lookup(wide, *guid)) {
        // Only the data changes; the attributes stay as they were.
        target->data = change.data;
      } else {
        entries_.push_back({wide, *guid, kDefaultAttributes, change.data});
      }
    }
  }
  return status;
}

// Walks entries_ in their stored order. An empty name starts the walk; otherwise name and GUID
// must be those of a visible entry, and the search goes on behind it. If that entry has been
// removed in between, the walk cannot go on and the call gives EFI_INVALID_PARAMETER.
EFI_STATUS VariableStore::GetNextVariableName(UINTN *nameSize, CHAR16 *name, EFI_GUID *guid,
                                              bool afterExitBootServices) {
  if (!available_) {
    return EFI_NOT_AVAILABLE_YET;
  }
  if (nameSize == nullptr || name == nullptr || guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto visible = [&](const VariableEntry &entry) {
    return !afterExitBootServices || (entry.attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0;
  };
  size_t start = 0;
  if (name[0] != 0) {
    std::u16string wide = NameOf(name);
    bool found = false;
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].name == wide && GuidEqual(entries_[i].guid, *guid) && visible(entries_[i])) {
        start = i + 1;
        found = true;
        break;
      }
    }
    if (!found) {
      return EFI_INVALID_PARAMETER;
    }
  }
  for (size_t i = start; i < entries_.size(); ++i) {
    if (!visible(entries_[i])) {
      continue;
    }
    size_t needed = NameBytes(entries_[i].name);
    // Name and GUID are left alone when the buffer is too small, so the caller can repeat the same
    // step with a larger one.
    if (*nameSize < needed) {
      *nameSize = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    for (size_t c = 0; c < entries_[i].name.size(); ++c) {
      name[c] = static_cast<CHAR16>(entries_[i].name[c]);
    }
    name[entries_[i].name.size()] = 0;
    *guid = entries_[i].guid;
    *nameSize = needed;
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS VariableStore::SetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize,
                                      const VOID *data) {
  if (!available_) {
    return EFI_NOT_AVAILABLE_YET;
  }
  if (name == nullptr || name[0] == 0 || guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (dataSize != 0 && data == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) != 0 && (attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS) == 0) {
    return EFI_INVALID_PARAMETER;
  }
  std::u16string wide = NameOf(name);
  VariableEntry *entry = Lookup(wide, *guid);
  bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  // The append bit tells how to do this one write and is not kept. Left in, it would fail the
  // attribute comparison below.
  uint32_t stored = attributes & ~static_cast<uint32_t>(EFI_VARIABLE_APPEND_WRITE);
  // Two ways to delete: no data without append, or neither access bit set, whatever the data size.
  if ((dataSize == 0 && !append) || (stored & (EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)) == 0) {
    if (entry == nullptr) {
      return EFI_NOT_FOUND;
    }
    // The pointer is turned into an iterator by its distance from the start; it is invalid after
    // the erase.
    entries_.erase(entries_.begin() + (entry - entries_.data()));
    return EFI_SUCCESS;
  }
  const auto *bytes = static_cast<const uint8_t *>(data);
  if (entry != nullptr) {
    // An existing variable keeps its attributes; to change them, it must be deleted and written
    // again.
    if (entry->attributes != stored) {
      return EFI_INVALID_PARAMETER;
    }
    if (append) {
      entry->data.insert(entry->data.end(), bytes, bytes + dataSize);
    } else {
      entry->data.assign(bytes, bytes + dataSize);
    }
    return EFI_SUCCESS;
  }
  // Only an append gets here with size 0: appending nothing to an absent variable succeeds without
  // creating it.
  if (dataSize == 0) {
    return EFI_SUCCESS;
  }
  entries_.push_back({wide, *guid, stored, std::vector<uint8_t>(bytes, bytes + dataSize)});
  return EFI_SUCCESS;
}

}  // namespace pelorin::host
