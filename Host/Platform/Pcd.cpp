// PCD database and the PI PCD protocol over it (DynamicEx tokens).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Host/Platform/Internal.h"
#include "Host/Platform/Platform.h"

namespace pelorin::host {

// Holds typed configuration values keyed by token space GUID and token number, and lets modules
// read, set, watch and list them through a protocol made of plain functions. The host fills the
// database with Define and DefinePointer; each thunk then finds it through Platform::Current() and
// opens a ServiceCall for the trace. Scalars live in an entry's value and VOID* data in its bytes,
// and the entry's type decides which one counts. A successful set stores first and then runs the
// callbacks registered for that token.
std::string PcdTypeName(PcdType type) {
  switch (type) {
    case PcdType::Bool:
      return "BOOLEAN";
    case PcdType::Uint8:
      return "UINT8";
    case PcdType::Uint16:
      return "UINT16";
    case PcdType::Uint32:
      return "UINT32";
    case PcdType::Uint64:
      return "UINT64";
    case PcdType::Pointer:
      return "VOID*";
  }
  return "?";
}

// The reverse of PcdTypeName. The match is exact and case-sensitive: UINT8 is found, uint8 gives
// nullopt.
std::optional<PcdType> PcdTypeFromName(std::string_view name) {
  static const std::pair<const char *, PcdType> kNames[] = {{"BOOLEAN", PcdType::Bool},  {"UINT8", PcdType::Uint8},
                                                            {"UINT16", PcdType::Uint16}, {"UINT32", PcdType::Uint32},
                                                            {"UINT64", PcdType::Uint64}, {"VOID*", PcdType::Pointer}};
  for (const auto &[text, type] : kNames) {
    if (name == text) {
      return type;
    }
  }
  return std::nullopt;
}

size_t PcdTypeSize(PcdType type) {
  switch (type) {
    case PcdType::Bool:
    case PcdType::Uint8:
      return 1;
    case PcdType::Uint16:
      return 2;
    case PcdType::Uint32:
      return 4;
    case PcdType::Uint64:
      return 8;
    // A VOID* PCD has no fixed size. Callers that need one take the length of bytes instead, and
    // PcdSet rejects the type before it compares sizes.
    case PcdType::Pointer:
      return 0;
  }
  return 0;
}

// Creates the entry or redefines it in place; setCount then carries on and no callback runs. The
// value is not checked against the width of the type, so the caller must pass one that fits.
void PcdDatabase::Define(const EFI_GUID &tokenSpace, UINTN token, PcdType type, uint64_t value) {
  PcdEntry *entry = Find(tokenSpace, token);
  if (entry == nullptr) {
    entries_.push_back(PcdEntry{tokenSpace, token, type, 0, {}, 0, 0});
    entry = &entries_.back();
  }
  entry->type = type;
  entry->value = value;
  // A definition turns any nonzero value into 1, so 5 becomes 1, while PcdSet stores the byte as
  // given.
  if (type == PcdType::Bool) {
    entry->value = value != 0 ? 1 : 0;
  }
}

void PcdDatabase::DefinePointer(const EFI_GUID &tokenSpace, UINTN token, std::vector<uint8_t> value, size_t maxSize) {
  PcdEntry *entry = Find(tokenSpace, token);
  if (entry == nullptr) {
    entries_.push_back(PcdEntry{tokenSpace, token, PcdType::Pointer, 0, {}, 0, 0});
    entry = &entries_.back();
  }
  entry->type = PcdType::Pointer;
  // Has to come before the move below, which empties value. A limit under the initial length is
  // raised to it: 4 bytes with a maxSize of 0 give 4, with 16 they give 16.
  entry->maxSize = std::max(maxSize, value.size());
  entry->bytes = std::move(value);
}

bool PcdDatabase::Remove(const EFI_GUID &tokenSpace, UINTN token) {
  return std::erase_if(entries_, [&](const PcdEntry &entry) {
           return entry.token == token && GuidEqual(entry.tokenSpace, tokenSpace);
         }) != 0;
}

// Both halves of the key must match, since different token spaces may use the same token number.
// Null means there is no such entry.
PcdEntry *PcdDatabase::Find(const EFI_GUID &tokenSpace, UINTN token) {
  for (auto &entry : entries_) {
    if (entry.token == token && GuidEqual(entry.tokenSpace, tokenSpace)) {
      return &entry;
    }
  }
  return nullptr;
}

const PcdEntry *PcdDatabase::Find(const EFI_GUID &tokenSpace, UINTN token) const {
  return const_cast<PcdDatabase *>(this)->Find(tokenSpace, token);
}

// Nullopt stands for an unknown token or a VOID* PCD, so a stored 0 can be told from a missing
// value.
std::optional<uint64_t> PcdDatabase::Value(const EFI_GUID &tokenSpace, UINTN token) const {
  const PcdEntry *entry = Find(tokenSpace, token);
  if (entry == nullptr || entry->type == PcdType::Pointer) {
    return std::nullopt;
  }
  return entry->value;
}

// Callbacks run in the order of registration. Because the loop walks a copy, one that is cancelled
// during the round still runs this time, and one that is added waits for the next set.
void Platform::RunPcdCallbacks(const PcdEntry &entry) {
  auto callbacks = pcdCallbacks_;  // a callback may cancel itself
  for (const auto &[key, function] : callbacks) {
    if (key.second == entry.token && GuidEqual(key.first, entry.tokenSpace)) {
      // The callback gets the stored data itself, so what it writes there changes the PCD. For
      // scalars this relies on a little-endian host: a UINT16 of 0x1234 sits in the 64-bit value
      // as 34 12 followed by zeros, and the first 2 bytes are the number.
      void *data = entry.type == PcdType::Pointer ? static_cast<void *>(const_cast<uint8_t *>(entry.bytes.data()))
                                                  : static_cast<void *>(const_cast<uint64_t *>(&entry.value));
      UINTN size = entry.type == PcdType::Pointer ? entry.bytes.size() : PcdTypeSize(entry.type);
      function(&entry.tokenSpace, entry.token, data, size);
    }
  }
}

namespace {

std::string TokenArgs(const EFI_GUID *guid, UINTN token) {
  char text[32];
  // At most 4 characters of prefix, 16 hex digits and the terminator: 21 of the 32 bytes.
  std::snprintf(text, sizeof(text), ", 0x%llX", static_cast<unsigned long long>(token));
  return GuidToString(guid) + text;
}

// The getters have no status to return, so a fault, a null GUID and an unknown token all read as
// 0; the last two also note an anomaly unless a fault came first.
template <typename T>
T PcdGet(const char *service, PcdType type, const EFI_GUID *guid, UINTN token) {
  Platform &p = Platform::Current();
  ServiceCall call(p, service, guid);
  if (call.Tracing()) {
    call.Args(TokenArgs(guid, token));
  }
  T result = 0;
  const PcdEntry *entry = guid != nullptr ? p.Pcds().Find(*guid, token) : nullptr;
  if (call.Faulted()) {
    // A failed read yields 0, as for an unknown token.
  } else if (entry == nullptr) {
    p.NoteAnomaly("pcd-unknown-token", std::string(service) + " " + TokenArgs(guid, token));
  } else {
    // A read of the wrong width still answers, cut down to T: Get8 on a UINT32 PCD holding 0x1234
    // notes the mismatch and returns 0x34.
    if (entry->type != type) {
      p.NoteAnomaly("pcd-type-mismatch", std::string(service) + " " + TokenArgs(guid, token));
    }
    result = static_cast<T>(entry->value);
  }
  if (call.Tracing()) {
    call.ReturnText(Hex(static_cast<uint64_t>(result)));
  }
  return result;
}

EFI_STATUS PcdSet(const char *service, PcdType type, const EFI_GUID *guid, UINTN token, uint64_t value) {
  Platform &p = Platform::Current();
  ServiceCall call(p, service, guid);
  if (call.Tracing()) {
    call.Args(TokenArgs(guid, token) + ", " + Hex(value));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  if (guid == nullptr) {
    return call.Return(EFI_INVALID_PARAMETER);
  }
  PcdEntry *entry = p.Pcds().Find(*guid, token);
  if (entry == nullptr) {
    return call.Return(EFI_NOT_FOUND);
  }
  // The PI PCD driver checks the size of the value, not its type: Set8 on
  // a BOOLEAN PCD and SetBool on a UINT8 one are taken, Set16 on either is
  // refused and leaves the value. A VOID* PCD takes SetPtr only.
  if (entry->type == PcdType::Pointer || PcdTypeSize(entry->type) != PcdTypeSize(type)) {
    return call.Return(EFI_INVALID_PARAMETER);
  }
  // Past the size check only BOOLEAN and UINT8 can still differ, as they share size 1.
  if (entry->type != type) {
    p.NoteAnomaly("pcd-type-mismatch", std::string(service) + " " + TokenArgs(guid, token));
  }
  // Stored and counted before the callbacks, which therefore see the new value. Setting the same
  // value again counts and notifies too.
  entry->value = value;
  entry->setCount++;
  p.RunPcdCallbacks(*entry);
  return call.Return(EFI_SUCCESS);
}

VOID EFIAPI ThunkSetSku(UINTN SkuId) {
  ServiceCall call(Platform::Current(), "PCD.SetSku");
  if (call.Tracing()) {
    call.Args(Hex(SkuId));
  }
}
// In these wrappers the return type and the PcdType must have the same width: PcdGet checks the
// entry against the one and narrows to the other.
UINT8 EFIAPI ThunkGet8(const EFI_GUID *Guid, UINTN Token) {
  return PcdGet<UINT8>("PCD.Get8", PcdType::Uint8, Guid, Token);
}
UINT16 EFIAPI ThunkGet16(const EFI_GUID *Guid, UINTN Token) {
  return PcdGet<UINT16>("PCD.Get16", PcdType::Uint16, Guid, Token);
}
UINT32 EFIAPI ThunkGet32(const EFI_GUID *Guid, UINTN Token) {
  return PcdGet<UINT32>("PCD.Get32", PcdType::Uint32, Guid, Token);
}
UINT64 EFIAPI ThunkGet64(const EFI_GUID *Guid, UINTN Token) {
  return PcdGet<UINT64>("PCD.Get64", PcdType::Uint64, Guid, Token);
}
// A BOOLEAN PCD is one byte, stored and returned as it was set: like the
// PI PCD driver, SetBool (2) reads back 2, not TRUE.
BOOLEAN EFIAPI ThunkGetBool(const EFI_GUID *Guid, UINTN Token) {
  return PcdGet<UINT8>("PCD.GetBool", PcdType::Bool, Guid, Token);
}

VOID *EFIAPI ThunkGetPtr(const EFI_GUID *Guid, UINTN Token) {
  Platform &p = Platform::Current();
  ServiceCall call(p, "PCD.GetPtr", Guid);
  if (call.Tracing()) {
    call.Args(TokenArgs(Guid, Token));
  }
  PcdEntry *entry = Guid != nullptr ? p.Pcds().Find(*Guid, Token) : nullptr;
  if (entry == nullptr || entry->type != PcdType::Pointer) {
    p.NoteAnomaly(entry == nullptr ? "pcd-unknown-token" : "pcd-type-mismatch", "PCD.GetPtr " + TokenArgs(Guid, Token));
    return nullptr;
  }
  // Room for maxSize bytes keeps the returned pointer valid: a later SetPtr, say from 4 up to a
  // limit of 16 bytes, fits the capacity and reuses the buffer. DefinePointer brings in another
  // buffer, so pointers taken before it must not be used afterwards.
  entry->bytes.reserve(entry->maxSize);
  return entry->bytes.data();
}

// For a VOID* PCD this is the current length, not the maximum. An unknown token or a null GUID
// gives 0 without an anomaly.
UINTN EFIAPI ThunkGetSize(const EFI_GUID *Guid, UINTN Token) {
  Platform &p = Platform::Current();
  ServiceCall call(p, "PCD.GetSize", Guid);
  if (call.Tracing()) {
    call.Args(TokenArgs(Guid, Token));
  }
  const PcdEntry *entry = Guid != nullptr ? p.Pcds().Find(*Guid, Token) : nullptr;
  if (entry == nullptr) {
    return 0;
  }
  return entry->type == PcdType::Pointer ? entry->bytes.size() : PcdTypeSize(entry->type);
}

EFI_STATUS EFIAPI ThunkSet8(const EFI_GUID *Guid, UINTN Token, UINT8 Value) {
  return PcdSet("PCD.Set8", PcdType::Uint8, Guid, Token, Value);
}
EFI_STATUS EFIAPI ThunkSet16(const EFI_GUID *Guid, UINTN Token, UINT16 Value) {
  return PcdSet("PCD.Set16", PcdType::Uint16, Guid, Token, Value);
}
EFI_STATUS EFIAPI ThunkSet32(const EFI_GUID *Guid, UINTN Token, UINT32 Value) {
  return PcdSet("PCD.Set32", PcdType::Uint32, Guid, Token, Value);
}
EFI_STATUS EFIAPI ThunkSet64(const EFI_GUID *Guid, UINTN Token, UINT64 Value) {
  return PcdSet("PCD.Set64", PcdType::Uint64, Guid, Token, Value);
}
EFI_STATUS EFIAPI ThunkSetBool(const EFI_GUID *Guid, UINTN Token, BOOLEAN Value) {
  return PcdSet("PCD.SetBool", PcdType::Bool, Guid, Token, Value);
}

EFI_STATUS EFIAPI ThunkSetPtr(const EFI_GUID *Guid, UINTN Token, UINTN *SizeOfValue, VOID *Buffer) {
  Platform &p = Platform::Current();
  ServiceCall call(p, "PCD.SetPtr", Guid);
  if (call.Tracing()) {
    call.Args(TokenArgs(Guid, Token) + ", size " + (SizeOfValue != nullptr ? Hex(*SizeOfValue) : std::string("NULL")));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  // A null Buffer is accepted with size 0, which empties the PCD.
  if (Guid == nullptr || SizeOfValue == nullptr || (Buffer == nullptr && *SizeOfValue != 0)) {
    return call.Return(EFI_INVALID_PARAMETER);
  }
  PcdEntry *entry = p.Pcds().Find(*Guid, Token);
  if (entry == nullptr) {
    return call.Return(EFI_NOT_FOUND);
  }
  if (entry->type != PcdType::Pointer) {
    return call.Return(EFI_INVALID_PARAMETER);
  }
  // Too long a value is refused whole and the caller learns the limit: 20 bytes against a maxSize
  // of 16 leave the PCD alone and write 16 back to SizeOfValue.
  if (*SizeOfValue > entry->maxSize) {
    *SizeOfValue = entry->maxSize;
    return call.Return(EFI_INVALID_PARAMETER);
  }
  const auto *bytes = static_cast<const uint8_t *>(Buffer);
  entry->bytes.assign(bytes, bytes + *SizeOfValue);
  entry->setCount++;
  p.RunPcdCallbacks(*entry);
  return call.Return(EFI_SUCCESS);
}

EFI_STATUS EFIAPI ThunkCallbackOnSet(const EFI_GUID *Guid, UINTN Token, EFI_PCD_PROTOCOL_CALLBACK Function) {
  Platform &p = Platform::Current();
  ServiceCall call(p, "PCD.CallbackOnSet", Guid);
  if (call.Tracing()) {
    call.Args(TokenArgs(Guid, Token));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  if (Guid == nullptr || Function == nullptr) {
    return call.Return(EFI_INVALID_PARAMETER);
  }
  if (p.Pcds().Find(*Guid, Token) == nullptr) {
    return call.Return(EFI_NOT_FOUND);
  }
  // The GUID is copied into the key, so the caller's need not outlive the call. Duplicates are
  // kept: a function registered twice is called twice per set.
  p.PcdCallbacks().push_back({{*Guid, Token}, Function});
  return call.Return(EFI_SUCCESS);
}

EFI_STATUS EFIAPI ThunkCancelCallback(const EFI_GUID *Guid, UINTN Token, EFI_PCD_PROTOCOL_CALLBACK Function) {
  Platform &p = Platform::Current();
  ServiceCall call(p, "PCD.CancelCallback", Guid);
  if (call.Tracing()) {
    call.Args(TokenArgs(Guid, Token));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  if (Guid == nullptr || Function == nullptr) {
    return call.Return(EFI_INVALID_PARAMETER);
  }
  auto &callbacks = p.PcdCallbacks();
  // Removes the first match only, so a function registered twice needs two cancels. Erasing
  // invalidates the iterator, hence the immediate return.
  for (auto it = callbacks.begin(); it != callbacks.end(); ++it) {
    if (it->first.second == Token && GuidEqual(it->first.first, *Guid) && it->second == Function) {
      callbacks.erase(it);
      return call.Return(EFI_SUCCESS);
    }
  }
  return call.Return(EFI_NOT_FOUND);
}

// Tokens of one token space in ascending order; 0 starts, 0 ends.
EFI_STATUS EFIAPI ThunkGetNextToken(const EFI_GUID *Guid, UINTN *TokenNumber) {
  Platform &p = Platform::Current();
  ServiceCall call(p, "PCD.GetNextToken", Guid);
  if (call.Tracing()) {
    call.Args(GuidToString(Guid));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  if (TokenNumber == nullptr) {
    return call.Return(EFI_INVALID_PARAMETER);
  }
  std::vector<UINTN> tokens;
  for (const auto &entry : p.Pcds().Entries()) {
    if (Guid == nullptr || GuidEqual(entry.tokenSpace, *Guid)) {
      tokens.push_back(entry.token);
    }
  }
  std::sort(tokens.begin(), tokens.end());
  if (*TokenNumber != 0 && std::find(tokens.begin(), tokens.end(), *TokenNumber) == tokens.end()) {
    return call.Return(EFI_NOT_FOUND);
  }
  // With tokens 0x10 and 0x20, a start of 0 gives 0x10, 0x10 gives 0x20 and 0x20 gives 0. A null
  // Guid merges all token spaces; upper_bound steps past equal numbers, so a token used in two
  // spaces then appears once.
  auto next = std::upper_bound(tokens.begin(), tokens.end(), *TokenNumber);
  *TokenNumber = next == tokens.end() ? 0 : *next;
  return call.Return(EFI_SUCCESS);
}

// Walks the token spaces in the order of their first entries. Null starts the walk, and null with
// EFI_SUCCESS ends it; an empty database gives EFI_NOT_FOUND.
EFI_STATUS EFIAPI ThunkGetNextTokenSpace(const EFI_GUID **Guid) {
  Platform &p = Platform::Current();
  ServiceCall call(p, "PCD.GetNextTokenSpace");
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  if (Guid == nullptr) {
    return call.Return(EFI_INVALID_PARAMETER);
  }
  std::vector<const EFI_GUID *> spaces;
  for (const auto &entry : p.Pcds().Entries()) {
    bool seen = false;
    for (const auto *space : spaces) {
      seen = seen || GuidEqual(*space, entry.tokenSpace);
    }
    if (!seen) {
      // The pointers handed out lead into the database entries and hold only while those stay in
      // place.
      spaces.push_back(&entry.tokenSpace);
    }
  }
  if (*Guid == nullptr) {
    *Guid = spaces.empty() ? nullptr : spaces.front();
    return call.Return(spaces.empty() ? EFI_NOT_FOUND : EFI_SUCCESS);
  }
  for (size_t i = 0; i < spaces.size(); ++i) {
    if (GuidEqual(*spaces[i], **Guid)) {
      *Guid = i + 1 < spaces.size() ? spaces[i + 1] : nullptr;
      return call.Return(EFI_SUCCESS);
    }
  }
  return call.Return(EFI_NOT_FOUND);
}

}  // namespace

void Platform::InstallPcdProtocol() {
  // The order must follow the members of EFI_PCD_PROTOCOL. Some share a signature, such as Set8
  // and SetBool or CallbackOnSet and CancelCallback, so the compiler would accept a swap of those.
  pcdProtocol_ = {
      ThunkSetSku,  ThunkGet8,    ThunkGet16,         ThunkGet32,          ThunkGet64,        ThunkGetPtr,
      ThunkGetBool, ThunkGetSize, ThunkSet8,          ThunkSet16,          ThunkSet32,        ThunkSet64,
      ThunkSetPtr,  ThunkSetBool, ThunkCallbackOnSet, ThunkCancelCallback, ThunkGetNextToken, ThunkGetNextTokenSpace};
  InstallPlatformProtocol(guids::kPcdProtocol, &pcdProtocol_);
}

}  // namespace pelorin::host
