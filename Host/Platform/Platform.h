// The emulated platform: a DXE-phase UEFI/PI environment in which module
// images of the host build run.
//
// One Platform object per test or run, single-threaded. Platform::Current()
// is the live one; the EFIAPI thunks in the services tables and protocol
// instances route every call to it. Calls that arrive through the tables
// and protocol instances are traced, counted and subject to fault
// injection; the platform's own methods (used by tests and the simulator)
// are not.
//
// Service names used by the trace and by fault injection:
//   "BS.<member>"    boot services        (BS.AllocatePool, BS.LocateProtocol, ...)
//   "RT.<member>"    runtime services     (RT.GetVariable, ...)
//   "PCD.<member>"   PI PCD protocol      (PCD.SetBool, PCD.Get64, ...)
//   "SC.ReportStatusCode"                 status code runtime protocol
//   "ACPI.InstallAcpiTable", "ACPI.UninstallAcpiTable"
//   "HASH.GetHashSize", "HASH.Hash"
//   "SMMBASE2.InSmm", "SMMBASE2.GetSmstLocation"
//   "SMST.<member>"  SMM system table     (SMST.SmmAllocatePool, SMST.SmmLocateProtocol, ...)
//   "SMMVAR.<member>" SMM variable protocol (SMMVAR.SmmGetVariable, ...)
//   "BOARDID.GetBoardId"
//   "QUEN.RegisterRuntimePointer", "QUEN.RemoveRuntimePointer"
//   "FV2.<member>"   firmware volume instances (Host/Platform/Fv2Protocol)
#pragma once

#include <Uefi.h>
#include <Pi/PiDxeCis.h>
#include <Pi/PiSmmCis.h>
#include <Pi/PiStatusCode.h>
#include <Protocol/AcpiTable.h>
#include <Protocol/Hash.h>
#include <Protocol/LoadedImage.h>
#include <Protocol/PiPcd.h>
#include <Protocol/SmmBase2.h>
#include <Protocol/SmmVariable.h>
#include <Protocol/StatusCode.h>
#include <Library/KitHostHooks.h>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Host/Base/Guid.h"
#include "Host/Base/Names.h"
#include "Host/Platform/KnownGuids.h"  // also the package's BOARD_ID_PROTOCOL and QUEN_SERVICES_PROTOCOL

namespace pelorin::host {

class Platform;
class Fv2Volume;
class Image;

// ---------------------------------------------------------------------------
// Fault injection
// ---------------------------------------------------------------------------
// The names of every emulated service ("BS.AllocatePool", "RT.GetVariable",
// "PCD.SetBool", ...), sorted: the names the call trace prints and faults
// may name.
std::span<const std::string_view> KnownServiceNames();
bool IsKnownServiceName(std::string_view service);

struct FaultRule {
  std::string service;  // e.g. "BS.LocateProtocol"
  unsigned nth = 1;     // 1-based among matching calls; 0 = every call
  EFI_STATUS status = EFI_DEVICE_ERROR;
  std::optional<EFI_GUID> guid;  // only calls whose GUID argument equals this
  unsigned matched = 0;          // matching calls seen so far
  unsigned fired = 0;            // times this rule made a call fail
};

struct FaultHit {
  std::string service;
  unsigned callNumber;  // 1-based number of the call of that service
  EFI_STATUS status;
};

class Faults {
 public:
  // Make the nth call (1-based; 0 = every call) of `service` return `status`
  // without doing anything else. With a GUID filter only calls whose GUID
  // argument (protocol, vendor or token-space GUID) equals `guid` count.
  void Fail(std::string service, unsigned nth, EFI_STATUS status);
  void Fail(std::string service, unsigned nth, EFI_STATUS status, const EFI_GUID &guid);
  // The nth BS.AllocatePool call fails with EFI_OUT_OF_RESOURCES.
  void FailAllocation(unsigned nth) { Fail("BS.AllocatePool", nth, EFI_OUT_OF_RESOURCES); }
  void Clear();
  bool Empty() const { return rules_.empty(); }
  const std::vector<FaultRule> &Rules() const { return rules_; }
  const std::vector<FaultHit> &Hits() const { return hits_; }

  // Used by the thunks: the status to fail with, if a rule fires.
  std::optional<EFI_STATUS> Check(const char *service, const EFI_GUID *guid, unsigned callNumber);

 private:
  std::vector<FaultRule> rules_;
  std::vector<FaultHit> hits_;
};

// ---------------------------------------------------------------------------
// Call trace
// ---------------------------------------------------------------------------
struct CallRecord {
  const char *service;  // static name, e.g. "BS.LocateProtocol"
  std::string args;     // short argument text (GUIDs in registry form)
  std::string result;   // status name, or the value of a non-status service
  EFI_STATUS status = EFI_SUCCESS;
  bool hasStatus = false;
  bool faulted = false;      // failed by fault injection
  bool unsupported = false;  // member not emulated
  unsigned depth = 0;        // nesting (calls made from notify functions run inside a call)
};

// Scope of one service call made through a table or protocol thunk:
// counts the call, applies fault injection, records the trace entry.
//
//   ServiceCall call (p, "BS.LocateProtocol", Protocol);
//   if (call.Tracing ()) call.Args (GuidToString (Protocol));
//   if (call.Faulted ()) return call.Return (call.FaultStatus ());
//   return call.Return (p.DoLocate (...));
//
// `service` must be a string literal (it is kept by pointer).
class ServiceCall {
 public:
  ServiceCall(Platform &platform, const char *service, const EFI_GUID *guid = nullptr);
  ~ServiceCall();
  ServiceCall(const ServiceCall &) = delete;
  ServiceCall &operator=(const ServiceCall &) = delete;

  bool Tracing() const { return index_ >= 0; }
  void Args(std::string text);
  bool Faulted() const { return fault_.has_value(); }
  EFI_STATUS FaultStatus() const { return *fault_; }
  EFI_STATUS Return(EFI_STATUS status);
  void ReturnText(std::string text);  // result of a non-status service
  void MarkUnsupported();

 private:
  Platform &platform_;
  long index_ = -1;
  std::optional<EFI_STATUS> fault_;
};

// ---------------------------------------------------------------------------
// Pool
// ---------------------------------------------------------------------------
struct PoolUsage {
  uint64_t blocks = 0;
  uint64_t bytes = 0;
  bool operator==(const PoolUsage &) const = default;
};

struct PoolBlockInfo {
  const void *address;
  size_t size;
  EFI_MEMORY_TYPE type;
  EFI_HANDLE owner;  // image executing when it was allocated (NULL: none)
  uint64_t serial;   // allocation number, 1-based
};

struct PoolSnapshot {
  PoolUsage total;
  std::map<EFI_MEMORY_TYPE, PoolUsage> byType;  // only types with outstanding blocks
  std::map<EFI_HANDLE, PoolUsage> byImage;      // only owners with outstanding blocks
  bool operator==(const PoolSnapshot &) const = default;
};

struct PoolError {
  std::string kind;  // "double-free", "foreign-free", "invalid-type", "overrun"
  const void *address;
};

// One pool (the boot-services pool, or the SMM pool). Blocks are 8-byte
// aligned (16 in fact), filled with a non-zero pattern when handed out and
// poisoned when freed; freed blocks stay quarantined for a while so that a
// use after free reads the poison.
class Pool {
 public:
  static constexpr uint8_t kFreshFill = 0xA5;
  static constexpr uint8_t kFreedFill = 0xDF;

  explicit Pool(Platform &platform, std::string name) : platform_(platform), name_(std::move(name)) {}
  ~Pool();
  Pool(const Pool &) = delete;
  Pool &operator=(const Pool &) = delete;

  // The service behaviour (EFI_INVALID_PARAMETER on a bad type or NULL Buffer).
  EFI_STATUS Allocate(EFI_MEMORY_TYPE type, size_t size, void **buffer);
  EFI_STATUS Free(void *buffer);

  // Platform-side allocation (not counted to any image when owner is NULL).
  void *AllocateFor(EFI_MEMORY_TYPE type, size_t size, EFI_HANDLE owner);

  // Guarded pool, as EDK II's pool guard places blocks (tail guard): each
  // block ends at the end of pages of its own, followed by a page that
  // cannot be read or written, so that the first access past a block (of
  // a size that is a multiple of 8; blocks stay 8-byte aligned) faults at
  // once. Freed blocks are unmapped. Set before the first allocation.
  void SetGuarded(bool guarded) { guarded_ = guarded; }

  bool Owns(const void *address) const { return blocks_.count(reinterpret_cast<uintptr_t>(address)) != 0; }
  // The block containing [address, address+size), if any.
  const PoolBlockInfo *Find(uintptr_t address, size_t size) const;

  PoolSnapshot Snapshot() const;
  PoolUsage Outstanding() const { return Snapshot().total; }
  PoolUsage Outstanding(EFI_MEMORY_TYPE type) const;
  PoolUsage OutstandingForImage(EFI_HANDLE image) const;
  std::vector<PoolBlockInfo> Blocks() const;
  const std::vector<PoolError> &Errors() const { return errors_; }
  uint64_t AllocationCount() const { return serial_; }
  const std::string &Name() const { return name_; }

 private:
  void Release(void *raw, size_t size);
  void *MapGuarded(size_t size);
  void UnmapGuarded(const void *block);
  Platform &platform_;
  std::string name_;
  bool guarded_ = false;
  std::map<uintptr_t, std::pair<void *, size_t>> mappings_;  // guarded block -> its pages
  std::map<uintptr_t, PoolBlockInfo> blocks_;
  std::deque<std::pair<void *, size_t>> quarantine_;
  std::unordered_set<uintptr_t> freed_;
  std::vector<PoolError> errors_;
  uint64_t serial_ = 0;
};

// ---------------------------------------------------------------------------
// Variables
// ---------------------------------------------------------------------------
struct VariableEntry {
  std::u16string name;
  EFI_GUID guid;
  uint32_t attributes;
  std::vector<uint8_t> data;
};

class VariableStore {
 public:
  static constexpr uint32_t kDefaultAttributes =
      EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

  // Test-side access (no trace, no faults).
  void Set(std::string_view name, const EFI_GUID &guid, std::vector<uint8_t> data,
           uint32_t attributes = kDefaultAttributes);
  void Set(std::u16string name, const EFI_GUID &guid, std::vector<uint8_t> data,
           uint32_t attributes = kDefaultAttributes);
  bool Remove(std::string_view name, const EFI_GUID &guid);
  const VariableEntry *Find(std::u16string_view name, const EFI_GUID &guid) const;
  const VariableEntry *Find(std::string_view name, const EFI_GUID &guid) const;
  const std::vector<VariableEntry> &Entries() const { return entries_; }
  void Clear() {
    entries_.clear();
    changes_.clear();
    reads_.clear();
  }

  // Variable services "ready" (default) or not yet available: then every
  // GetVariable, GetNextVariableName and SetVariable returns EFI_NOT_AVAILABLE_YET.
  void SetAvailable(bool available) { available_ = available; }
  bool Available() const { return available_; }

  // After the nth GetVariable call (1-based, counted over every call naming
  // this variable, whatever its result) the variable's data becomes
  // `newData` (an empty vector deletes it). Models a variable that changes
  // between a size query and the read that follows.
  void ChangeAfterReads(std::string_view name, const EFI_GUID &guid, unsigned nth, std::vector<uint8_t> newData);
  unsigned ReadCount(std::string_view name, const EFI_GUID &guid) const;

  // Import a file in the Linux efivarfs form: 4 bytes of attributes
  // (little endian), then the data. Throws std::runtime_error on failure.
  void ImportEfivarfs(std::string_view name, const EFI_GUID &guid, const std::string &path);

  // The services (exact UEFI semantics). `afterExitBootServices` hides
  // variables without EFI_VARIABLE_RUNTIME_ACCESS.
  EFI_STATUS GetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize, VOID *data,
                         bool afterExitBootServices);
  EFI_STATUS GetNextVariableName(UINTN *nameSize, CHAR16 *name, EFI_GUID *guid, bool afterExitBootServices);
  EFI_STATUS SetVariable(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize, const VOID *data);

 private:
  VariableEntry *Lookup(std::u16string_view name, const EFI_GUID &guid);
  struct Change {
    std::u16string name;
    EFI_GUID guid;
    unsigned nth;
    std::vector<uint8_t> data;
    bool done = false;
  };
  std::vector<VariableEntry> entries_;
  std::vector<Change> changes_;
  std::vector<std::pair<std::pair<std::u16string, EFI_GUID>, unsigned>> reads_;
  bool available_ = true;
};

// ---------------------------------------------------------------------------
// HOB list
// ---------------------------------------------------------------------------
class HobList {
 public:
  HobList();
  void SetBootMode(uint32_t bootMode);
  uint32_t BootMode() const { return bootMode_; }
  // A GUID extension HOB. HobLength defaults to 24 + data size rounded up
  // to a multiple of 8 (padding zero); an explicit `hobLength` is written
  // as given (odd values included) and the next HOB starts exactly that
  // many bytes further on; data beyond it is cut, room beyond the data is
  // zero-filled.
  void AddGuidHob(const EFI_GUID &guid, std::span<const uint8_t> data, std::optional<uint16_t> hobLength = {});
  // Any other HOB: `body` follows the 8-byte generic header.
  void AddRawHob(uint16_t type, std::span<const uint8_t> body, std::optional<uint16_t> hobLength = {});
  // Takes out every GUID extension HOB of `guid`; returns how many.
  size_t RemoveGuidHobs(const EFI_GUID &guid);
  // The data of every GUID extension HOB of `guid`, in list order.
  std::vector<std::vector<uint8_t>> GuidHobData(const EFI_GUID &guid) const;
  void Clear();  // back to PHIT + end

  const uint8_t *Data() const { return reinterpret_cast<const uint8_t *>(storage_.data()); }
  size_t Size() const { return size_; }
  void SetOnRebuild(std::function<void(void *)> callback) { onRebuild_ = std::move(callback); }

 private:
  struct Item {
    uint16_t type;
    std::vector<uint8_t> body;  // bytes after the generic header
    uint16_t hobLength;
  };
  void Rebuild();
  uint32_t bootMode_ = 0;  // BOOT_WITH_FULL_CONFIGURATION
  std::vector<Item> items_;
  std::vector<uint64_t> storage_;  // 8-byte aligned
  size_t size_ = 0;
  std::function<void(void *)> onRebuild_;
};

// ---------------------------------------------------------------------------
// PCD database
// ---------------------------------------------------------------------------
enum class PcdType { Bool, Uint8, Uint16, Uint32, Uint64, Pointer };
std::string PcdTypeName(PcdType type);  // "BOOLEAN", "UINT8", ..., "VOID*"
std::optional<PcdType> PcdTypeFromName(std::string_view name);
size_t PcdTypeSize(PcdType type);  // 1, 1, 2, 4, 8; 0 for Pointer

struct PcdEntry {
  EFI_GUID tokenSpace;
  UINTN token;
  PcdType type;
  uint64_t value = 0;          // scalar types
  std::vector<uint8_t> bytes;  // Pointer type: current value
  size_t maxSize = 0;          // Pointer type: capacity
  unsigned setCount = 0;       // successful Set* calls through the protocol
};

class PcdDatabase {
 public:
  void Define(const EFI_GUID &tokenSpace, UINTN token, PcdType type, uint64_t value = 0);
  void DefinePointer(const EFI_GUID &tokenSpace, UINTN token, std::vector<uint8_t> value, size_t maxSize);
  PcdEntry *Find(const EFI_GUID &tokenSpace, UINTN token);
  const PcdEntry *Find(const EFI_GUID &tokenSpace, UINTN token) const;
  std::optional<uint64_t> Value(const EFI_GUID &tokenSpace, UINTN token) const;
  const std::vector<PcdEntry> &Entries() const { return entries_; }
  // Takes the token out of the database; false when it was not there.
  bool Remove(const EFI_GUID &tokenSpace, UINTN token);
  void Clear() { entries_.clear(); }

 private:
  std::vector<PcdEntry> entries_;
};

// ---------------------------------------------------------------------------
// Records of the platform's protocol instances
// ---------------------------------------------------------------------------
struct StatusCodeRecord {
  uint32_t type;
  uint32_t value;
  uint32_t instance;
  std::optional<EFI_GUID> callerId;
  bool hasData = false;
  uint16_t headerSize = 0;
  uint16_t size = 0;
  EFI_GUID dataType{};        // Type GUID of the EFI_STATUS_CODE_DATA header
  std::vector<uint8_t> data;  // `size` bytes after the header (HeaderSize)
};
using StatusCodeListener = std::function<void(const StatusCodeRecord &)>;

// A module entered its CpuDeadLoop, which never returns.
struct DeadLoopEntry {
  std::string image;      // the image's name
  uintptr_t callSite{};   // the return address into CpuDeadLoop's caller
  uintptr_t imageBase{};  // where the image is loaded
};
using DeadLoopListener = std::function<void(const DeadLoopEntry &)>;

struct AcpiTableRecord {
  UINTN key;
  std::vector<uint8_t> bytes;      // copy of the table as installed
  bool installed = true;           // false after UninstallAcpiTable
  std::string Signature() const;   // 4 characters
  std::string OemTableId() const;  // 8 characters
  uint32_t Length() const;
};

struct QuenCall {
  bool isRegister;  // RegisterRuntimePointer (true) or RemoveRuntimePointer
  const void *pointer;
  EFI_STATUS result;
  std::string symbol;  // the module global at `pointer`, when it has a name
};

struct ProtocolRecord {
  EFI_GUID guid;
  EFI_HANDLE handle;
  void *interface;
  EFI_HANDLE imageHandle;  // the image whose image handle `handle` is, else NULL
  EFI_HANDLE installedBy;  // image executing at install (NULL: the platform or a test)
  bool byPlatform;         // installed by the platform itself
  uint64_t sequence;       // installation order
};

struct EventInfo {
  EFI_EVENT event;
  uint32_t type;
  EFI_TPL notifyTpl;
  const void *notifyFunction;
  const void *notifyContext;
  std::optional<EFI_GUID> group;
  EFI_HANDLE owner;  // image executing at creation
  bool signaled;
};

struct Anomaly {
  std::string kind;  // "unsupported-service", "close-unknown-event", "tpl-misuse", ...
  std::string detail;
};

// ---------------------------------------------------------------------------
// Handle and protocol database (one for boot services, one for SMM)
// ---------------------------------------------------------------------------
class ProtocolDatabase {
 public:
  struct Registration;
  // Called after each install or reinstall for every registration of that GUID.
  using NotifyHook = std::function<void(Registration &, const ProtocolRecord &)>;

  struct Registration {
    EFI_GUID guid;
    EFI_EVENT event = nullptr;             // boot services: the event to signal
    EFI_SMM_NOTIFY_FN function = nullptr;  // SMM: the function to call
    EFI_HANDLE owner = nullptr;
    std::deque<uint64_t> pending;  // sequences installed since registration, not yet returned
    bool active = true;
  };

  explicit ProtocolDatabase(Platform &platform) : platform_(platform) {}

  EFI_STATUS Install(EFI_HANDLE *handle, const EFI_GUID *guid, void *interface, bool byPlatform);
  EFI_STATUS Uninstall(EFI_HANDLE handle, const EFI_GUID *guid, void *interface);
  EFI_STATUS Reinstall(EFI_HANDLE handle, const EFI_GUID *guid, void *oldInterface, void *newInterface);
  EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID *guid, void **interface);
  EFI_STATUS LocateProtocol(const EFI_GUID *guid, void *registration, void **interface);
  // UEFI LocateHandle semantics; the result goes to `out`.
  EFI_STATUS LocateHandles(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, void *searchKey,
                           std::vector<EFI_HANDLE> &out, bool consume);
  Registration *RegisterNotify(const EFI_GUID &guid, EFI_EVENT event, EFI_SMM_NOTIFY_FN function);
  void CancelNotifiesOf(EFI_EVENT event);
  bool CancelNotify(EFI_SMM_NOTIFY_FN function, void *registration);
  bool ValidHandle(EFI_HANDLE handle) const { return handles_.count(handle) != 0; }
  bool ValidRegistration(void *registration) const;
  std::vector<EFI_GUID> ProtocolsOn(EFI_HANDLE handle) const;
  // First interface of `guid` installed by the platform, if any.
  const ProtocolRecord *FindPlatformInstance(const EFI_GUID &guid) const;
  void SetNotifyHook(NotifyHook hook) { hook_ = std::move(hook); }

  std::vector<ProtocolRecord> Records() const;  // installation order
  std::vector<EFI_HANDLE> Handles() const;      // creation order
  const ProtocolRecord *Find(EFI_HANDLE handle, const EFI_GUID &guid) const;

 private:
  struct HandleObject {
    uint64_t serial;
  };
  EFI_HANDLE NewHandle();
  void DeleteHandleIfEmpty(EFI_HANDLE handle);
  void Notify(const ProtocolRecord &record);

  Platform &platform_;
  std::vector<ProtocolRecord> records_;                       // installation order
  std::unordered_map<EFI_HANDLE, uint64_t> handles_;          // live handle -> creation serial
  std::vector<std::unique_ptr<HandleObject>> handleStorage_;  // never reused
  std::vector<std::unique_ptr<Registration>> registrations_;
  uint64_t nextSequence_ = 1;
  uint64_t nextHandleSerial_ = 1;
  NotifyHook hook_;
};

// ---------------------------------------------------------------------------
// Images
// ---------------------------------------------------------------------------
class Image {
 public:
  ~Image();
  Image(const Image &) = delete;
  Image &operator=(const Image &) = delete;

  const std::string &Name() const { return name_; }
  const std::string &Path() const { return path_; }
  EFI_HANDLE Handle() const { return handle_; }

  // Calls _ModuleEntryPoint (ImageHandle, SystemTable) and returns its
  // status. On an error status the image is unloaded as the DXE dispatcher
  // would (loaded-image protocol uninstalled, library closed) unless
  // KeepLoadedOnError(true) was set.
  EFI_STATUS Start();
  bool Started() const { return entryStatus_.has_value(); }
  std::optional<EFI_STATUS> EntryStatus() const { return entryStatus_; }
  bool Unloaded() const { return unloaded_; }
  void KeepLoadedOnError(bool keep) { keepOnError_ = keep; }

  // Loaded-image protocol settings (before Start).
  void SetCodeType(EFI_MEMORY_TYPE type);
  void SetDataType(EFI_MEMORY_TYPE type);
  EFI_LOADED_IMAGE_PROTOCOL &LoadedImage() { return loadedImage_; }

  // Typed lookup of a function or global: T is a pointer type, e.g.
  //   auto *Level = img.Symbol<UINT32 *> ("mModuleErrorLevel");
  //   auto Fn = img.Symbol<EFI_STATUS (EFIAPI *)(VOID)> ("Foo");
  // Throws std::runtime_error when the image has no such symbol or is unloaded.
  template <typename T>
  T Symbol(const char *name) const {
    static_assert(std::is_pointer_v<T>, "Symbol<T> needs a pointer type");
    void *address = RequireSymbol(name);
    if constexpr (std::is_function_v<std::remove_pointer_t<T>>) {
      return reinterpret_cast<T>(address);
    } else {
      return static_cast<T>(address);
    }
  }
  void *RawSymbol(const char *name) const;  // nullptr when absent
  bool HasSymbol(const char *name) const { return RawSymbol(name) != nullptr; }

  // Runs `f` as code of this image: allocations, events and protocols made
  // meanwhile are counted to the image, as during Start().
  template <typename F>
  decltype(auto) Invoke(F &&f);

  uintptr_t Base() const { return base_; }
  size_t Size() const { return size_; }
  bool Contains(uintptr_t address) const;  // inside a mapped segment of the image

 private:
  friend class Platform;
  Image(Platform &platform, std::string name, std::string path);
  void *RequireSymbol(const char *name) const;
  void Load();
  void Close();

  Platform &platform_;
  std::string name_;
  std::string path_;
  int memfd_ = -1;
  void *dl_ = nullptr;
  uintptr_t base_ = 0;
  size_t size_ = 0;
  std::vector<std::pair<uintptr_t, uintptr_t>> segments_;  // readable [begin, end)
  void *deadLoop_ = nullptr;                               // the image's CpuDeadLoop, if it has one
  EFI_HANDLE handle_ = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL loadedImage_{};
  std::optional<EFI_STATUS> entryStatus_;
  bool unloaded_ = false;
  bool keepOnError_ = false;
};

// ---------------------------------------------------------------------------
// Platform settings at construction
// ---------------------------------------------------------------------------
struct PlatformOptions {
  bool variablesReady = true;  // false: EFI_NOT_AVAILABLE_YET
  bool pcdProtocol = true;
  bool acpiTableProtocol = true;
  bool statusCodeProtocol = true;
  bool hashProtocol = true;
  bool hobList = true;      // the configuration table carries the HOB list
  bool dxeServices = true;  // ... and the DXE services table (Host/Platform/DxeServices.cpp)
  bool trace = true;        // record the call trace (counts are kept regardless)
  bool poolGuard = false;   // boot-services pool blocks end at a guard page (Pool::SetGuarded)
};

// ---------------------------------------------------------------------------
// The platform
// ---------------------------------------------------------------------------
class Platform {
 public:
  explicit Platform(const PlatformOptions &options = {});
  ~Platform();
  Platform(const Platform &) = delete;
  Platform &operator=(const Platform &) = delete;

  // The platform constructed most recently and still alive. Throws
  // std::logic_error if there is none.
  static Platform &Current();
  static Platform *CurrentOrNull();

  // --- Tables --------------------------------------------------------------
  EFI_SYSTEM_TABLE *SystemTable() { return &systemTable_; }
  EFI_BOOT_SERVICES *BootServices() { return &bootServices_; }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return &runtimeServices_; }
  EFI_DXE_SERVICES *DxeServices() { return &dxeServices_; }
  // Configuration table entries (test side).
  void SetConfigurationTable(const EFI_GUID &guid, void *table);  // NULL table removes
  void *FindConfigurationTable(const EFI_GUID &guid) const;
  void OmitHobList();  // remove the HOB list entry

  // --- Images --------------------------------------------------------------
  // Loads <module directory>/<variant>.so (or an absolute path / a path
  // with a '/') as a private copy with fresh globals; the directory is
  // found from the executable's place (Host/Base/Layout.h), and
  // PELORIN_MODULE_DIR in the environment overrides it. Throws
  // std::runtime_error on failure.
  Image &LoadImage(const std::string &variant);
  void UnloadImage(Image &image);
  std::string ModulePath(const std::string &variant) const;
  // The directory of the module images (Host/Base/Layout.h) and the
  // variants found there (the names of its *.so files, sorted).
  static std::string ModuleDirectory();
  static std::vector<std::string> ModuleVariants();
  const std::vector<std::unique_ptr<Image>> &Images() const { return images_; }
  Image *ImageOfHandle(EFI_HANDLE handle) const;
  Image *ImageContaining(uintptr_t address) const;
  EFI_HANDLE CurrentImage() const { return currentImage_; }
  // Scope of code running "as" an image (see Image::Invoke).
  class ImageScope {
   public:
    ImageScope(Platform &p, EFI_HANDLE image) : p_(p), saved_(p.currentImage_) { p.currentImage_ = image; }
    ~ImageScope() { p_.currentImage_ = saved_; }
    ImageScope(const ImageScope &) = delete;
    ImageScope &operator=(const ImageScope &) = delete;

   private:
    Platform &p_;
    EFI_HANDLE saved_;
  };

  // --- Protocol database (boot services) -----------------------------------
  ProtocolDatabase &Protocols() { return protocols_; }
  const ProtocolDatabase &Protocols() const { return protocols_; }
  // Platform-side install (untraced; notifications fire). Returns the handle.
  EFI_HANDLE InstallProtocol(const EFI_GUID &guid, void *interface, EFI_HANDLE handle = nullptr);
  // Uninstall every instance of `guid` that the platform installed.
  bool RemoveProtocol(const EFI_GUID &guid);
  // Installed protocols; platform instances only with includePlatform.
  std::vector<ProtocolRecord> InstalledProtocols(bool includePlatform = false) const;
  // Interface of `guid` on `handle`, NULL if none (test side).
  void *InterfaceOn(EFI_HANDLE handle, const EFI_GUID &guid) const;
  void *LocateInterface(const EFI_GUID &guid) const;  // first installed, NULL if none

  // The platform's protocol instances, installed at construction per
  // PlatformOptions, or later (notifications fire at install).
  void InstallPcdProtocol();
  void InstallAcpiTableProtocol();
  void InstallStatusCodeProtocol();
  void InstallHashProtocol();
  void InstallSmmBase2(bool inSmm);
  void InstallBoardId(uint64_t boardId);  // GetBoardId returns this value (UINTN)
  void InstallQuenServices();
  void SetBoardId(uint64_t boardId) { boardId_ = boardId; }
  void SetInSmm(bool inSmm) { inSmm_ = inSmm; }
  bool InSmm() const { return inSmm_; }

  // --- Events and TPL ------------------------------------------------------
  EFI_TPL CurrentTpl() const { return tpl_; }
  // RaiseTPL / RestoreTPL on behalf of a test (untraced; RestoreTpl
  // dispatches pending notifications above the new level).
  EFI_TPL RaiseTplForTest(EFI_TPL newTpl);
  void RestoreTplForTest(EFI_TPL oldTpl);
  // Runs `f` at `tpl` (raised from the current level), then restores.
  void RunAtTpl(EFI_TPL tpl, const std::function<void()> &f);
  EFI_STATUS SignalEventForTest(EFI_EVENT event);
  void SignalEventGroup(const EFI_GUID &group);
  // The ExitBootServices event group is signalled (from TPL_APPLICATION
  // level, as ExitBootServices does); later GetVariable calls see only
  // runtime-access variables.
  void SignalExitBootServices();
  bool BootServicesExited() const { return exitedBootServices_; }
  size_t OpenEventCount() const { return liveEvents_.size(); }
  std::vector<EventInfo> OpenEvents() const;
  bool EventIsOpen(EFI_EVENT event) const { return liveEvents_.count(event) != 0; }
  uint64_t NotifyDispatchCount() const { return notifyDispatches_; }

  // --- Pool ------------------------------------------------------------------
  Pool &BootPool() { return bootPool_; }
  Pool &SmmPool() { return smmPool_; }
  ::pelorin::host::PoolSnapshot PoolSnapshot() const { return bootPool_.Snapshot(); }
  const std::vector<PoolError> &PoolErrors() const { return bootPool_.Errors(); }

  // --- Physical memory ------------------------------------------------------
  static constexpr uint64_t kLowMemorySize = 0x100000;
  void WriteLowMemory(uint64_t address, std::span<const uint8_t> bytes);
  void WriteLowMemory16(uint64_t address, uint16_t value);
  void WriteLowMemory8(uint64_t address, uint8_t value);
  std::vector<uint8_t> ReadLowMemory(uint64_t address, size_t size) const;
  // Host memory ranges that physical reads may serve (emulated flash, ...).
  void MapRegion(const void *base, size_t bytes);
  void UnmapRegion(const void *base);
  // Serves [address, address+size): low memory from the model, any other
  // address only inside memory the platform knows (pool blocks, readable
  // segments of loaded images, mapped regions, the HOB list). False, and
  // nothing copied, otherwise.
  bool ReadPhysical(uint64_t address, size_t size, void *out) const;
  uint64_t PhysicalReadCount() const { return physicalReads_; }
  // Page 0 as firmware with NULL pointer detection leaves it: not present.
  // A read that touches it is a page fault: nothing is copied, the read
  // fails and is recorded (address and size), as a platform in non-stop
  // mode would log it.
  static constexpr uint64_t kPageSize = 0x1000;
  struct PageFault {
    uint64_t address;
    size_t size;
  };
  void SetPageZeroPresent(bool present) { pageZeroPresent_ = present; }
  bool PageZeroPresent() const { return pageZeroPresent_; }
  const std::vector<PageFault> &PageFaults() const { return pageFaults_; }

  // --- Data --------------------------------------------------------------------
  VariableStore &Variables() { return variables_; }
  const VariableStore &Variables() const { return variables_; }
  HobList &Hobs() { return hobs_; }
  const HobList &Hobs() const { return hobs_; }
  PcdDatabase &Pcds() { return pcds_; }
  const PcdDatabase &Pcds() const { return pcds_; }

  // --- Protocol records ----------------------------------------------------------
  const std::vector<StatusCodeRecord> &StatusCodes() const { return statusCodes_; }
  void ClearStatusCodes() { statusCodes_.clear(); }
  void AddStatusCodeListener(StatusCodeListener listener) { statusCodeListeners_.push_back(std::move(listener)); }
  void SetStatusCodeResult(EFI_STATUS status) { statusCodeResult_ = status; }
  const std::vector<AcpiTableRecord> &AcpiTables() const { return acpiTables_; }
  // Hash: GetHashSize reports `size` instead of 32 and Hash writes that many
  // bytes (the SHA-256 digest, cut or zero-extended). 0 = no override.
  void SetHashSizeOverride(size_t size) { hashSizeOverride_ = size; }
  const std::vector<QuenCall> &QuenCalls() const { return quenCalls_; }
  void SetQuenStatus(EFI_STATUS registerStatus, EFI_STATUS removeStatus) {
    quenRegisterStatus_ = registerStatus;
    quenRemoveStatus_ = removeStatus;
  }

  // --- SMM ---------------------------------------------------------------------
  ProtocolDatabase &SmmProtocols() { return smmProtocols_; }
  EFI_SMM_SYSTEM_TABLE2 *Smst() { return &smst_; }
  // Installs the SMM variable protocol into the SMM protocol database
  // (SMM protocol notifications fire). It reads the same variable store.
  void InstallSmmVariable();
  EFI_HANDLE InstallSmmProtocol(const EFI_GUID &guid, void *interface, EFI_HANDLE handle = nullptr);

  // --- Fault injection and trace -------------------------------------------------
  ::pelorin::host::Faults &Faults() { return faults_; }
  const std::vector<CallRecord> &Trace() const { return trace_; }
  void ClearTrace() { trace_.clear(); }
  void SetTraceEnabled(bool enabled) { traceEnabled_ = enabled; }
  unsigned CallCount(std::string_view service) const;
  std::string TraceText() const;  // one line per call
  const std::vector<Anomaly> &Anomalies() const { return anomalies_; }
  void NoteAnomaly(std::string kind, std::string detail);

  // --- Breakpoints ---------------------------------------------------------------
  // Every int3 executed while the platform exists is counted and skipped.
  uint64_t BreakpointCount() const;

  // --- Dead loops ----------------------------------------------------------------
  // The host build instruments the entry of a module's CpuDeadLoop
  // (KitHostHooks.h); the platform matches the entered function with the
  // CpuDeadLoop of each loaded image. Listeners run on the module's
  // thread, inside CpuDeadLoop: the module never gets control back from
  // there, so this is the last the platform hears of the run.
  void AddDeadLoopListener(DeadLoopListener listener) { deadLoopListeners_.push_back(std::move(listener)); }
  const std::optional<DeadLoopEntry> &DeadLoop() const { return deadLoop_; }
  void OnFunctionEntered(void *function, void *callSite);

  // --- Internals used by the thunks (Host/*.cpp) -----------------------------------
  struct Event {
    uint32_t type;
    EFI_TPL notifyTpl;
    EFI_EVENT_NOTIFY notify;
    const void *context;
    std::optional<EFI_GUID> group;
    EFI_HANDLE owner;
    bool signaled = false;
    bool queued = false;
    bool closed = false;
    uint64_t serial;
  };
  EFI_STATUS DoCreateEvent(uint32_t type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, const void *context,
                           const EFI_GUID *group, EFI_EVENT *event, bool ex);
  EFI_STATUS DoSignalEvent(EFI_EVENT event);
  EFI_STATUS DoCloseEvent(EFI_EVENT event);
  EFI_STATUS DoCheckEvent(EFI_EVENT event);
  EFI_TPL DoRaiseTpl(EFI_TPL newTpl);
  void DoRestoreTpl(EFI_TPL oldTpl);
  Event *EventOf(EFI_EVENT event) const;
  using InterfacePairs = std::vector<std::pair<const EFI_GUID *, void *>>;
  EFI_STATUS DoInstallMultiple(EFI_HANDLE *handle, const InterfacePairs &pairs);
  EFI_STATUS DoUninstallMultiple(EFI_HANDLE handle, const InterfacePairs &pairs);
  EFI_STATUS DoInstallConfigurationTable(const EFI_GUID *guid, void *table);
  EFI_STATUS DoProcessFirmwareVolume(const void *header, EFI_HANDLE *handle);
  uint64_t NextMonotonicCount() { return ++monotonicCount_; }
  EFI_STATUS DoReportStatusCode(uint32_t type, uint32_t value, uint32_t instance, const EFI_GUID *callerId,
                                const EFI_STATUS_CODE_DATA *data);
  EFI_STATUS DoInstallAcpiTable(void *buffer, UINTN size, UINTN *key);
  EFI_STATUS DoUninstallAcpiTable(UINTN key);
  EFI_STATUS DoGetHashSize(const EFI_GUID *algorithm, UINTN *size);
  EFI_STATUS DoHash(const EFI_GUID *algorithm, BOOLEAN extend, const UINT8 *message, UINT64 size,
                    EFI_HASH_OUTPUT *hash);
  EFI_STATUS DoQuen(bool isRegister, void *pointer);
  uint64_t DoGetBoardId() const { return boardId_; }
  EFI_SMM_BASE2_PROTOCOL *SmmBase2Interface() { return &smmBase2_; }
  // The hooks each loaded image's gKitHostHooks points at.
  KIT_HOST_HOOKS *HostHooks() { return &hostHooks_; }
  const KIT_HOST_HOOKS *HostHooks() const { return &hostHooks_; }
  bool TracingEnabled() const { return traceEnabled_; }
  // Trace bookkeeping (ServiceCall).
  long BeginCall(const char *service, const EFI_GUID *guid, std::optional<EFI_STATUS> &fault);
  void EndCall(long index);
  CallRecord *Record(long index) { return index >= 0 ? &trace_[static_cast<size_t>(index)] : nullptr; }

 private:
  friend class Image;
  void BuildTables();
  void BuildDxeServices();
  void QueueNotify(Event *event);
  void DispatchAbove(EFI_TPL level);
  void SignalGroupInternal(const EFI_GUID &group);
  void OnBootNotify(ProtocolDatabase::Registration &registration, const ProtocolRecord &record);
  void OnSmmNotify(ProtocolDatabase::Registration &registration, const ProtocolRecord &record);
  void InstallPlatformProtocol(const EFI_GUID &guid, void *interface);
  void UpdateConfigurationTablePointers();

  static Platform *current_;
  Platform *previous_ = nullptr;

  PlatformOptions options_;
  EFI_SYSTEM_TABLE systemTable_{};
  EFI_BOOT_SERVICES bootServices_{};
  EFI_RUNTIME_SERVICES runtimeServices_{};
  EFI_DXE_SERVICES dxeServices_{};
  std::vector<std::unique_ptr<Fv2Volume>> processedVolumes_;  // from ProcessFirmwareVolume
  std::vector<EFI_CONFIGURATION_TABLE> configurationTable_;
  std::u16string firmwareVendor_;

  ProtocolDatabase protocols_;
  ProtocolDatabase smmProtocols_;
  Pool bootPool_;
  Pool smmPool_;
  VariableStore variables_;
  HobList hobs_;
  PcdDatabase pcds_;
  ::pelorin::host::Faults faults_;

  // events
  EFI_TPL tpl_ = TPL_APPLICATION;
  std::unordered_set<EFI_EVENT> liveEvents_;
  std::vector<std::unique_ptr<Event>> eventStorage_;   // never freed before the platform
  std::array<std::vector<Event *>, 32> notifyQueues_;  // FIFO per TPL (short)
  uint64_t nextEventSerial_ = 1;
  uint64_t notifyDispatches_ = 0;
  bool exitedBootServices_ = false;
  uint64_t monotonicCount_ = 0;

  // images
  std::vector<std::unique_ptr<Image>> images_;
  EFI_HANDLE currentImage_ = nullptr;

  // memory
  struct FreeDeleter {
    void operator()(uint8_t *p) const;
  };
  std::unique_ptr<uint8_t[], FreeDeleter> lowMemory_;  // allocated on first write
  std::map<uintptr_t, size_t> regions_;
  mutable uint64_t physicalReads_ = 0;
  bool pageZeroPresent_ = true;
  mutable std::vector<PageFault> pageFaults_;
  uint64_t breakpointBase_ = 0;
  KIT_HOST_HOOKS hostHooks_{};

  // protocol instances
  EFI_PCD_PROTOCOL pcdProtocol_{};
  EFI_STATUS_CODE_PROTOCOL statusCodeProtocol_{};
  EFI_ACPI_TABLE_PROTOCOL acpiTableProtocol_{};
  EFI_HASH_PROTOCOL hashProtocol_{};
  EFI_SMM_BASE2_PROTOCOL smmBase2_{};
  EFI_SMM_SYSTEM_TABLE2 smst_{};
  EFI_SMM_VARIABLE_PROTOCOL smmVariable_{};
  BOARD_ID_PROTOCOL boardIdProtocol_{};
  QUEN_SERVICES_PROTOCOL quenProtocol_{};
  std::vector<StatusCodeRecord> statusCodes_;
  std::vector<StatusCodeListener> statusCodeListeners_;
  std::vector<DeadLoopListener> deadLoopListeners_;
  std::optional<DeadLoopEntry> deadLoop_;
  EFI_STATUS statusCodeResult_ = EFI_SUCCESS;
  std::vector<AcpiTableRecord> acpiTables_;
  UINTN nextAcpiKey_ = 1;
  size_t hashSizeOverride_ = 0;
  bool inSmm_ = false;
  uint64_t boardId_ = 0;
  std::vector<QuenCall> quenCalls_;
  EFI_STATUS quenRegisterStatus_ = EFI_SUCCESS;
  EFI_STATUS quenRemoveStatus_ = EFI_SUCCESS;
  std::vector<std::pair<std::pair<EFI_GUID, UINTN>, EFI_PCD_PROTOCOL_CALLBACK>> pcdCallbacks_;

  // trace
  bool traceEnabled_ = true;
  unsigned callDepth_ = 0;
  std::vector<CallRecord> trace_;
  std::vector<std::pair<const char *, unsigned>> callCounts_;
  std::vector<Anomaly> anomalies_;

 public:
  // PCD protocol internals (Host/Platform/Pcd.cpp).
  void RunPcdCallbacks(const PcdEntry &entry);
  std::vector<std::pair<std::pair<EFI_GUID, UINTN>, EFI_PCD_PROTOCOL_CALLBACK>> &PcdCallbacks() {
    return pcdCallbacks_;
  }
};

template <typename F>
decltype(auto) Image::Invoke(F &&f) {
  Platform::ImageScope scope(platform_, handle_);
  return std::forward<F>(f)();
}

}  // namespace pelorin::host
