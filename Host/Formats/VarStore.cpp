#include "Host/Formats/VarStore.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "Host/Base/Guid.h"
#include "Host/Base/Hex.h"
#include "Host/Base/Names.h"
#include "Host/Formats/FvFormat.h"
#include "Host/Formats/LeBytes.h"

namespace pelorin::host {

namespace {

using ByteView = std::span<const std::uint8_t>;

// Field offsets of the two variable header forms.
struct HeaderLayout {
  std::size_t size, nameSize, dataSize, guid;
};
constexpr HeaderLayout kAuthLayout{var::kAuthHeaderSize, 36, 40, 44};
constexpr HeaderLayout kPlainLayout{var::kPlainHeaderSize, 8, 12, 16};
constexpr std::size_t kVarState = 2;
constexpr std::size_t kVarAttributes = 4;
constexpr std::size_t kAuthMonotonicCount = 8;
constexpr std::size_t kAuthTimeStamp = 16;
constexpr std::size_t kAuthTimeStampSize = 16;
constexpr std::size_t kAuthPubKeyIndex = 32;

// The fault-tolerant-write working block: its header, then the write
// queue, each write a header and its records. A flag bit is set when it
// reads 0 (programmed).
constexpr std::size_t kWorkingBlockHeaderSize = 32;
constexpr std::size_t kWorkingBlockFlags = 20;
constexpr std::size_t kWorkingBlockQueueSize = 24;
constexpr std::size_t kWriteHeaderSize = 40;
constexpr std::size_t kWriteHeaderWrites = 24;
constexpr std::size_t kWriteHeaderPrivateSize = 32;
constexpr std::size_t kWriteRecordSize = 40;
constexpr std::uint8_t kWriteHeaderAllocated = 0x01;
constexpr std::uint8_t kWriteComplete = 0x04;

constexpr std::uint32_t kAttrNonVolatile = 0x00000001;
constexpr std::uint32_t kAttrBootService = 0x00000002;
constexpr std::uint32_t kAttrRuntime = 0x00000004;

struct AttributeName {
  std::uint32_t bit;
  const char *name;
};
constexpr AttributeName kAttributeNames[] = {
    {0x00000001, "NV"}, {0x00000002, "BS"}, {0x00000004, "RT"}, {0x00000008, "HR"},
    {0x00000010, "AW"}, {0x00000020, "AT"}, {0x00000040, "AP"}, {0x00000080, "EA"},
};

[[noreturn]] void Fault(const std::string &message) {
  throw VarStoreError(message);
}

EFI_GUID GuidAt(ByteView b, std::size_t at) {
  return GuidFromBytes(b.data() + at);
}

bool VolumeHeaderSumsToZero(ByteView b, std::size_t at, std::size_t length) {
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i + 1 < length; i += 2) sum = static_cast<std::uint16_t>(sum + Get16(b, at + i));
  return sum == 0;
}

// The NV volume: the first "_FVH" at an 8-byte offset whose file system
// is the NV data GUID, with a header the platform's flash driver accepts
// (it formats the volume afresh, variables lost, when it does not).
void FindVolume(VarStore &store) {
  const ByteView b(store.image);
  for (std::size_t at = 0; at + fv::kHdrBlockMap + 2 * fv::kBlockMapEntrySize <= b.size(); at += 8) {
    if (Get32(b, at + fv::kHdrSignature) != fv::kFvSignature) continue;
    if (!GuidEqual(GuidAt(b, at + fv::kHdrFileSystemGuid), var::kSystemNvDataFvGuid)) continue;
    const std::uint64_t length = Get64(b, at + fv::kHdrFvLength);
    const std::size_t headerLength = Get16(b, at + fv::kHdrHeaderLength);
    const std::string where = "the NV store volume at " + Hex(at);
    if (length > b.size() - at) {
      Fault(where + " declares " + Hex(length) + " bytes, past the end of the image (" + Hex(b.size()) + " bytes)");
    }
    if (headerLength < fv::kHdrBlockMap + 2 * fv::kBlockMapEntrySize || headerLength > length ||
        headerLength % 2 != 0) {
      Fault(where + " has a header length of " + Hex(headerLength) + ", which does not hold its block map");
    }
    if (!VolumeHeaderSumsToZero(b, at, headerLength)) {
      Fault(where + " has a wrong header checksum (the platform would format the volume afresh)");
    }
    store.volumeOffset = at;
    store.volumeLength = length;
    return;
  }
  Fault("no NV variable store in the image (a firmware volume whose file system GUID is " +
        GuidToString(var::kSystemNvDataFvGuid) + ")");
}

void ReadStoreHeader(VarStore &store) {
  const ByteView b(store.image);
  store.storeOffset = store.volumeOffset + Get16(b, store.volumeOffset + fv::kHdrHeaderLength);
  const std::size_t volumeEnd = store.volumeOffset + store.volumeLength;
  const std::string where = "the variable store header at " + Hex(store.storeOffset);
  if (store.storeOffset + var::kStoreHeaderSize > volumeEnd) Fault(where + " runs past the end of its volume");
  const EFI_GUID signature = GuidAt(b, store.storeOffset);
  if (GuidEqual(signature, var::kAuthenticatedVariableGuid)) {
    store.format = VarStoreFormat::Authenticated;
  } else if (GuidEqual(signature, var::kVariableGuid)) {
    store.format = VarStoreFormat::Plain;
  } else {
    Fault(where + " has the signature " + GuidToString(signature) + ", neither the authenticated (" +
          GuidToString(var::kAuthenticatedVariableGuid) + ") nor the plain format (" +
          GuidToString(var::kVariableGuid) + ")");
  }
  const std::uint8_t format = b[store.storeOffset + 20];
  const std::uint8_t health = b[store.storeOffset + 21];
  if (format != var::kStoreFormatted || health != var::kStoreHealthy) {
    Fault(where + " is not formatted and healthy (format " + Hex(format) + ", state " + Hex(health) +
          "; the variable driver takes only " + Hex(var::kStoreFormatted) + " and " + Hex(var::kStoreHealthy) + ")");
  }
  store.storeSize = Get32(b, store.storeOffset + 16);
  if (store.storeSize < var::kStoreHeaderSize || store.storeSize > volumeEnd - store.storeOffset) {
    Fault(where + " gives a size of " + Hex(store.storeSize) + ", which its volume (" + Hex(store.volumeLength) +
          " bytes from " + Hex(store.volumeOffset) + ") cannot hold");
  }
}

void ReadVariables(VarStore &store) {
  const ByteView b(store.image);
  const HeaderLayout &layout = store.format == VarStoreFormat::Authenticated ? kAuthLayout : kPlainLayout;
  const std::size_t end = store.StoreEnd();
  std::size_t at = AlignUp(store.storeOffset + var::kStoreHeaderSize, var::kHeaderAlignment);
  while (at + layout.size <= end && Get16(b, at) == var::kStartId) {
    StoredVariable v;
    v.offset = at;
    v.state = b[at + kVarState];
    v.attributes = Get32(b, at + kVarAttributes);
    const std::uint64_t nameSize = Get32(b, at + layout.nameSize);
    const std::uint64_t dataSize = Get32(b, at + layout.dataSize);
    v.guid = GuidAt(b, at + layout.guid);
    if (layout.size + nameSize + dataSize > end - at) {
      Fault("the variable at " + Hex(at) + " (name " + std::to_string(nameSize) + " bytes, data " +
            std::to_string(dataSize) + " bytes) runs past the end of the store at " + Hex(end));
    }
    const std::size_t nameAt = at + layout.size;
    for (std::size_t i = 0; i + 1 < nameSize; i += 2) v.name.push_back(static_cast<char16_t>(Get16(b, nameAt + i)));
    v.nameTerminated = nameSize >= 2 && nameSize % 2 == 0 && !v.name.empty() && v.name.back() == 0;
    if (v.nameTerminated) v.name.pop_back();
    v.dataOffset = nameAt + nameSize;
    v.data.assign(b.begin() + static_cast<std::ptrdiff_t>(v.dataOffset),
                  b.begin() + static_cast<std::ptrdiff_t>(v.dataOffset + dataSize));
    if (store.format == VarStoreFormat::Authenticated) {
      v.monotonicCount = Get64(b, at + kAuthMonotonicCount);
      v.timeStamp.assign(b.begin() + static_cast<std::ptrdiff_t>(at + kAuthTimeStamp),
                         b.begin() + static_cast<std::ptrdiff_t>(at + kAuthTimeStamp + kAuthTimeStampSize));
      v.pubKeyIndex = Get32(b, at + kAuthPubKeyIndex);
    }
    v.size = layout.size + nameSize + dataSize;
    store.variables.push_back(std::move(v));
    at = AlignUp(at + store.variables.back().size, var::kHeaderAlignment);
  }
  store.freeOffset = std::min(at, end);
}

// The write queue of a formatted working block: a write whose header is
// allocated and not complete is restarted by the platform at its next
// boot, over whatever the store then holds.
void ReadWorkingBlock(VarStore &store) {
  const ByteView b(store.image);
  const std::size_t at = store.StoreEnd();
  const std::size_t volumeEnd = store.volumeOffset + store.volumeLength;
  if (at + kWorkingBlockHeaderSize > volumeEnd) return;
  store.workingBlockOffset = at;
  if (!GuidEqual(GuidAt(b, at), var::kWorkingBlockSignatureGuid)) return;
  store.workingBlockFormatted = true;
  if ((b[at + kWorkingBlockFlags] & 0x03) != 0x02) return;  // not the valid working block
  const std::uint64_t queueSize = Get64(b, at + kWorkingBlockQueueSize);
  const std::size_t queueEnd =
      at + kWorkingBlockHeaderSize + static_cast<std::size_t>(std::min<std::uint64_t>(queueSize, volumeEnd - at));
  std::size_t write = at + kWorkingBlockHeaderSize;
  while (write + kWriteHeaderSize <= std::min(queueEnd, volumeEnd)) {
    const std::uint8_t flags = b[write];
    if ((flags & kWriteHeaderAllocated) != 0) return;  // erased: the end of the queue
    if ((flags & kWriteComplete) != 0) {
      store.pendingWriteAt = write;
      return;
    }
    const std::uint64_t writes = Get64(b, write + kWriteHeaderWrites);
    const std::uint64_t privateSize = Get64(b, write + kWriteHeaderPrivateSize);
    if (writes > volumeEnd || privateSize > volumeEnd) return;
    write += kWriteHeaderSize + static_cast<std::size_t>(writes * (kWriteRecordSize + privateSize));
  }
}

std::size_t AlignedSize(const VarStore &store, std::size_t nameBytes, std::size_t dataBytes) {
  return AlignUp(store.HeaderSize() + nameBytes + dataBytes, var::kHeaderAlignment);
}

bool SameName(const StoredVariable &v, std::u16string_view name, const EFI_GUID &guid) {
  return v.nameTerminated && v.name == name && GuidEqual(v.guid, guid);
}

// Every copy the driver could still read, marked deleted.
void MarkDeleted(VarStore &store, std::u16string_view name, const EFI_GUID &guid) {
  for (const StoredVariable &v : store.variables) {
    if (v.Live() && SameName(v, name, guid)) {
      store.image[v.offset + kVarState] = v.state & var::kStateInDeletedTransition & var::kStateDeleted;
    }
  }
}

void CheckWritable(const VarStore &store) {
  if (store.pendingWriteAt) {
    Fault("a fault-tolerant write is pending in the working block (its header at " + Hex(*store.pendingWriteAt) +
          "): the platform completes it at its next boot, over the store; boot the image once first");
  }
  const std::size_t end = store.StoreEnd();
  for (std::size_t at = store.freeOffset; at < end; ++at) {
    if (store.image[at] != 0xFF) {
      Fault("the free area of the store is not erased (a byte " + Hex(store.image[at]) + " at " + Hex(at) +
            "): the variable driver reclaims such a store at boot; boot the image once first");
    }
  }
}

}  // namespace

bool StoredVariable::Live() const {
  return state == var::kStateAdded || state == (var::kStateAdded & var::kStateInDeletedTransition);
}

VarStore ParseVarStore(std::vector<std::uint8_t> image) {
  VarStore store;
  store.image = std::move(image);
  FindVolume(store);
  ReadStoreHeader(store);
  ReadVariables(store);
  ReadWorkingBlock(store);
  return store;
}

const StoredVariable *FindLiveVariable(const VarStore &store, std::u16string_view name, const EFI_GUID &guid) {
  const StoredVariable *inTransition = nullptr;
  for (const StoredVariable &v : store.variables) {
    if (!v.Live() || !SameName(v, name, guid)) continue;
    if (v.state == var::kStateAdded) return &v;
    if (inTransition == nullptr) inTransition = &v;
  }
  return inTransition;
}

SetOutcome SetStoredVariable(VarStore &store, std::u16string_view name, const EFI_GUID &guid, std::uint32_t attributes,
                             std::span<const std::uint8_t> data) {
  const std::string what = "the variable \"" + FromUcs2(name) + "\" " + GuidToString(guid);
  if (name.empty()) Fault("a variable needs a name");
  if (std::find(name.begin(), name.end(), u'\0') != name.end()) Fault(what + ": a name holds no NUL character");
  if (data.empty()) Fault(what + ": no data (a variable written with no data is deleted: use vars delete)");
  if ((attributes & kAttrNonVolatile) == 0) {
    Fault(what + ": attributes " + VariableAttributeNames(attributes) +
          " lack NV; the store keeps non-volatile variables only");
  }
  if ((attributes & kAttrRuntime) != 0 && (attributes & kAttrBootService) == 0) {
    Fault(what + ": attributes " + VariableAttributeNames(attributes) + " give RT without BS, which UEFI forbids");
  }
  if ((attributes & ~(kAttrNonVolatile | kAttrBootService | kAttrRuntime)) != 0) {
    Fault(what + ": attributes " + VariableAttributeNames(attributes) +
          " are not written by this tool: hardware error records and authenticated variables need the firmware's "
          "own checks, and append is a way of writing, not an attribute");
  }
  const StoredVariable *live = FindLiveVariable(store, name, guid);
  if (live != nullptr && live->attributes != attributes) {
    Fault(what + " exists with attributes " + VariableAttributeNames(live->attributes) +
          ", and a variable keeps its attributes: delete it first to give it " + VariableAttributeNames(attributes));
  }
  if (live != nullptr && live->state == var::kStateAdded &&
      std::equal(data.begin(), data.end(), live->data.begin(), live->data.end())) {
    return SetOutcome::Unchanged;
  }
  CheckWritable(store);
  const std::size_t nameBytes = 2 * (name.size() + 1);
  const std::size_t need = AlignedSize(store, nameBytes, data.size());
  if (need > store.FreeBytes()) {
    Fault(what + " needs " + std::to_string(need) + " bytes and the store has " + std::to_string(store.FreeBytes()) +
          " bytes free (deleted variables keep their room until the firmware reclaims the store)");
  }

  const HeaderLayout &layout = store.format == VarStoreFormat::Authenticated ? kAuthLayout : kPlainLayout;
  std::vector<std::uint8_t> &b = store.image;
  const std::size_t at = store.freeOffset;
  std::fill(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + layout.size),
            std::uint8_t{0});
  Put16(b, at, var::kStartId);
  b[at + kVarState] = var::kStateAdded;
  Put32(b, at + kVarAttributes, attributes);
  Put32(b, at + layout.nameSize, static_cast<std::uint32_t>(nameBytes));
  Put32(b, at + layout.dataSize, static_cast<std::uint32_t>(data.size()));
  std::memcpy(b.data() + at + layout.guid, &guid, sizeof guid);
  std::size_t p = at + layout.size;
  for (char16_t c : name) {
    Put16(b, p, static_cast<std::uint16_t>(c));
    p += 2;
  }
  Put16(b, p, 0);
  std::copy(data.begin(), data.end(), b.begin() + static_cast<std::ptrdiff_t>(p + 2));

  const SetOutcome outcome = live != nullptr ? SetOutcome::Replaced : SetOutcome::Added;
  MarkDeleted(store, name, guid);  // the copies before the new one
  store = ParseVarStore(std::move(store.image));
  return outcome;
}

bool DeleteStoredVariable(VarStore &store, std::u16string_view name, const EFI_GUID &guid) {
  if (FindLiveVariable(store, name, guid) == nullptr) return false;
  CheckWritable(store);
  MarkDeleted(store, name, guid);
  store = ParseVarStore(std::move(store.image));
  return true;
}

std::string VariableStateName(std::uint8_t state) {
  switch (state) {
    case var::kStateAdded:
      return "added";
    case var::kStateAdded &var::kStateInDeletedTransition:
      return "in deleted transition";
    case var::kStateHeaderValidOnly:
      return "header valid only";
    default:
      break;
  }
  if ((state & static_cast<std::uint8_t>(~var::kStateDeleted)) == 0) return "deleted";  // its deleted bit cleared
  return Hex(state);
}

std::string VariableAttributeNames(std::uint32_t attributes) {
  std::string out;
  std::uint32_t rest = attributes;
  for (const AttributeName &a : kAttributeNames) {
    if ((attributes & a.bit) == 0) continue;
    out += (out.empty() ? "" : ",") + std::string(a.name);
    rest &= ~a.bit;
  }
  if (rest != 0) out += (out.empty() ? "" : ",") + Hex(rest);
  return out.empty() ? "none" : out;
}

std::uint32_t ParseVariableAttributes(std::string_view text) {
  std::uint32_t attributes = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    std::string word(text.substr(start, comma - start));
    std::string upper = word;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    bool known = false;
    for (const AttributeName &a : kAttributeNames) {
      if (upper == a.name) {
        attributes |= a.bit;
        known = true;
      }
    }
    if (!known) {
      char *rest = nullptr;
      const unsigned long value = word.empty() ? 0 : std::strtoul(word.c_str(), &rest, 0);
      if (word.empty() || rest == nullptr || *rest != '\0' || value > 0xFFFFFFFFUL) {
        Fault("attributes \"" + std::string(text) + "\": \"" + word +
              "\" is not an attribute (nv, bs, rt, hr, aw, at, ap, ea, or a number)");
      }
      attributes |= static_cast<std::uint32_t>(value);
    }
    start = comma + 1;
  }
  return attributes;
}

}  // namespace pelorin::host
