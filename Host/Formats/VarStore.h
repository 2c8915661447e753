// The non-volatile variable store of a flash image, as EDK II's variable
// driver keeps it: a firmware volume whose file system GUID is the system
// NV data GUID, holding a variable store header (authenticated or plain
// format) and the variables one after another, each header 4-byte aligned;
// after the store, the fault-tolerant-write working block and spare area,
// which are read (a pending write is refused) and never written.
//
// A variable's state byte starts at 0xFF and loses bits as it moves on
// (header valid 0x7F, added 0x3F, in deleted transition 0x3E, deleted);
// the driver sees a variable whose state is added, or added and in deleted
// transition when no added copy exists. Reads check every offset and size
// against the image; writes keep the free area erased (0xFF), as the
// driver expects it at boot.

#pragma once

#include <Uefi.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Host/Base/Files.h"

namespace pelorin::host {

namespace var {
inline constexpr std::uint16_t kStartId = 0x55AA;
inline constexpr std::uint8_t kStoreFormatted = 0x5A;
inline constexpr std::uint8_t kStoreHealthy = 0xFE;
inline constexpr std::uint8_t kStateHeaderValidOnly = 0x7F;
inline constexpr std::uint8_t kStateAdded = 0x3F;
inline constexpr std::uint8_t kStateInDeletedTransition = 0xFE;  // a bit to clear
inline constexpr std::uint8_t kStateDeleted = 0xFD;              // a bit to clear
inline constexpr std::size_t kStoreHeaderSize = 28;
inline constexpr std::size_t kPlainHeaderSize = 32;
inline constexpr std::size_t kAuthHeaderSize = 60;
inline constexpr std::size_t kHeaderAlignment = 4;

// {FFF12B8D-7696-4C8B-A985-2747075B4F50}: the volume of the NV store.
inline constexpr EFI_GUID kSystemNvDataFvGuid = {
    0xFFF12B8D, 0x7696, 0x4C8B, {0xA9, 0x85, 0x27, 0x47, 0x07, 0x5B, 0x4F, 0x50}};
// {AAF32C78-947B-439A-A180-2E144EC37792}: the authenticated store format.
inline constexpr EFI_GUID kAuthenticatedVariableGuid = {
    0xAAF32C78, 0x947B, 0x439A, {0xA1, 0x80, 0x2E, 0x14, 0x4E, 0xC3, 0x77, 0x92}};
// {DDCF3616-3275-4164-98B6-FE85707FFE7D}: the plain store format.
inline constexpr EFI_GUID kVariableGuid = {
    0xDDCF3616, 0x3275, 0x4164, {0x98, 0xB6, 0xFE, 0x85, 0x70, 0x7F, 0xFE, 0x7D}};
// {9E58292B-7C68-497D-A0CE-6500FD9F1B95}: the fault-tolerant-write working block.
inline constexpr EFI_GUID kWorkingBlockSignatureGuid = {
    0x9E58292B, 0x7C68, 0x497D, {0xA0, 0xCE, 0x65, 0x00, 0xFD, 0x9F, 0x1B, 0x95}};
}  // namespace var

// A store that is not one the variable driver would use, or a change it
// cannot hold; what() names the fault and its offset in the image. Bad
// input (exit 2).
class VarStoreError : public InputError {
 public:
  using InputError::InputError;
};

struct StoredVariable {
  std::size_t offset = 0;  // of its header, in the image
  std::uint8_t state = 0;
  std::uint32_t attributes = 0;
  std::u16string name;  // without its terminating NUL
  bool nameTerminated = true;
  EFI_GUID guid{};
  std::size_t dataOffset = 0;
  std::vector<std::uint8_t> data;
  // Authenticated format only.
  std::uint64_t monotonicCount = 0;
  std::vector<std::uint8_t> timeStamp;  // EFI_TIME, 16 bytes
  std::uint32_t pubKeyIndex = 0;
  std::size_t size = 0;  // header, name and data

  // What the variable driver reads: added, or added and in deleted
  // transition (which the driver takes only when no added copy exists).
  bool Live() const;
};

enum class VarStoreFormat { Authenticated, Plain };

struct VarStore {
  std::vector<std::uint8_t> image;
  std::size_t volumeOffset = 0;  // the NV volume in the image
  std::uint64_t volumeLength = 0;
  std::size_t storeOffset = 0;  // the variable store header
  std::size_t storeSize = 0;    // its Size: header and variables
  VarStoreFormat format = VarStoreFormat::Authenticated;
  std::vector<StoredVariable> variables;  // every header, in store order
  std::size_t freeOffset = 0;             // where the next variable goes
  // The working block after the store: where it is, and whether it holds
  // its signature (an erased block is formatted by the driver at boot).
  std::optional<std::size_t> workingBlockOffset;
  bool workingBlockFormatted = false;
  // A write of the working block's queue that is allocated and not
  // complete: the platform restarts it at its next boot, over whatever the
  // store then holds, so changes are refused while it is there.
  std::optional<std::size_t> pendingWriteAt;

  std::size_t HeaderSize() const {
    return format == VarStoreFormat::Authenticated ? var::kAuthHeaderSize : var::kPlainHeaderSize;
  }
  std::size_t StoreEnd() const { return storeOffset + storeSize; }
  std::size_t FreeBytes() const { return StoreEnd() - freeOffset; }
};

// The first NV store volume in `image` (at any 8-byte offset), checked as
// the variable driver checks it at boot; throws VarStoreError.
VarStore ParseVarStore(std::vector<std::uint8_t> image);

// The variable the driver would read for `name` and `guid`, if any.
const StoredVariable *FindLiveVariable(const VarStore &store, std::u16string_view name, const EFI_GUID &guid);

enum class SetOutcome { Added, Replaced, Unchanged };

// Adds a variable, or replaces the live one of that name and GUID as the
// driver does: the new copy is appended and the old one marked deleted.
// Data and attributes equal to the live copy's change nothing. Refuses
// (VarStoreError) a name or attributes the store cannot hold, attributes
// that differ from the live copy's, a store without room, and a store with
// a fault-tolerant write pending.
SetOutcome SetStoredVariable(VarStore &store, std::u16string_view name, const EFI_GUID &guid, std::uint32_t attributes,
                             std::span<const std::uint8_t> data);

// Marks the live variable of that name and GUID deleted; false when there
// is none. Refuses a store with a fault-tolerant write pending.
bool DeleteStoredVariable(VarStore &store, std::u16string_view name, const EFI_GUID &guid);

// "added", "in deleted transition", "deleted", "header valid only", or the
// bits in hex for another value.
std::string VariableStateName(std::uint8_t state);

// "NV,BS,RT": the attribute bits by their short names (unknown bits in hex).
std::string VariableAttributeNames(std::uint32_t attributes);

// Parses "nv,bs,rt" (names in any case, or a number); throws
// VarStoreError naming the word at fault.
std::uint32_t ParseVariableAttributes(std::string_view text);

}  // namespace pelorin::host
