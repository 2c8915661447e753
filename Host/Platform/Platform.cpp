// Platform construction, configuration table, physical memory, breakpoints
// and dead loops.
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "Host/Platform/Fv2Protocol.h"
#include "Host/Platform/Internal.h"

namespace pelorin::host {

// Sets up and tears down an emulated platform and serves its configuration table and its view of
// physical memory. Platforms nest: a constructor saves the earlier current_ and SIGTRAP action and
// the destructor restores them, so they must be destroyed in reverse order of creation. Module
// hooks and protocol thunks reach the live platform through current_. ReadPhysical answers only
// for memory the platform knows: low memory, pools, mapped regions, the HOB list and loaded
// images.
Platform *Platform::current_ = nullptr;

// Low memory comes from calloc, so it has to go back through free.
void Platform::FreeDeleter::operator()(uint8_t *p) const {
  std::free(p);
}

namespace {

// One count for the whole process, atomic because a signal handler raises it; each Platform
// subtracts the value it started from.
std::atomic<uint64_t> gBreakpoints{0};

void OnSigtrap(int, siginfo_t *, void *) {
  // The kernel reports an int3 with the instruction pointer already past
  // the instruction: returning resumes after it.
  gBreakpoints.fetch_add(1, std::memory_order_relaxed);
}

struct SavedAction {
  struct sigaction action;
};
// Used as a stack: a constructor pushes the action it replaced, and the destructor puts the top
// one back.
std::vector<SavedAction> gSavedActions;

// Hooks are called from module code, so a missing platform is answered with FALSE here, where
// Current() would throw.
BOOLEAN EFIAPI HookReadPhysical(UINT64 Address, VOID *Buffer, UINTN Size) {
  Platform *p = Platform::CurrentOrNull();
  if (p == nullptr || Buffer == nullptr) {
    return FALSE;
  }
  return p->ReadPhysical(Address, Size, Buffer) ? TRUE : FALSE;
}

VOID EFIAPI HookFunctionEntered(VOID *Function, VOID *CallSite) {
  if (Platform *p = Platform::CurrentOrNull()) {
    p->OnFunctionEntered(Function, CallSite);
  }
}

}  // namespace

Platform::Platform(const PlatformOptions &options)
    : options_(options),
      protocols_(*this),
      smmProtocols_(*this),
      bootPool_(*this, "BS"),
      smmPool_(*this, "SMM"),
      lowMemory_(nullptr) {
  previous_ = current_;
  current_ = this;

  struct sigaction action {};
  action.sa_sigaction = OnSigtrap;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  SavedAction saved{};
  sigaction(SIGTRAP, &action, &saved.action);
  gSavedActions.push_back(saved);

  breakpointBase_ = gBreakpoints.load();
  bootPool_.SetGuarded(options.poolGuard);

  hostHooks_.Revision = KIT_HOST_HOOKS_REVISION;
  hostHooks_.ReadPhysical = HookReadPhysical;
  hostHooks_.FunctionEntered = HookFunctionEntered;

  traceEnabled_ = options.trace;
  variables_.SetAvailable(options.variablesReady);
  protocols_.SetNotifyHook(
      [this](ProtocolDatabase::Registration &r, const ProtocolRecord &rec) { OnBootNotify(r, rec); });
  smmProtocols_.SetNotifyHook(
      [this](ProtocolDatabase::Registration &r, const ProtocolRecord &rec) { OnSmmNotify(r, rec); });

  if (options.hobList) {
    configurationTable_.push_back({guids::kHobList, const_cast<uint8_t *>(hobs_.Data())});
  }
  hobs_.SetOnRebuild([this](void *list) {
    for (auto &entry : configurationTable_) {
      if (GuidEqual(entry.VendorGuid, guids::kHobList)) {
        entry.VendorTable = list;
      }
    }
    UpdateConfigurationTablePointers();
  });
  BuildTables();
  BuildDxeServices();
  if (options.dxeServices) {
    configurationTable_.push_back({guids::kDxeServicesTable, &dxeServices_});
    UpdateConfigurationTablePointers();
  }

  if (options.statusCodeProtocol) {
    InstallStatusCodeProtocol();
  }
  if (options.pcdProtocol) {
    InstallPcdProtocol();
  }
  if (options.acpiTableProtocol) {
    InstallAcpiTableProtocol();
  }
  if (options.hashProtocol) {
    InstallHashProtocol();
  }
}

Platform::~Platform() {
  // dlclose can run module finalizers, whose hook calls still need current_ and an intact images_
  // list.
  for (auto &image : images_) {
    image->Close();
  }
  images_.clear();
  if (!gSavedActions.empty()) {
    sigaction(SIGTRAP, &gSavedActions.back().action, nullptr);
    gSavedActions.pop_back();
  }
  current_ = previous_;
}

Platform &Platform::Current() {
  if (current_ == nullptr) {
    throw std::logic_error("no emulated platform is alive");
  }
  return *current_;
}

Platform *Platform::CurrentOrNull() {
  return current_;
}

uint64_t Platform::BreakpointCount() const {
  return gBreakpoints.load() - breakpointBase_;
}

// Each image has its own copy of CpuDeadLoop, so the address also tells which image entered it.
// Close clears deadLoop_, so unloaded images do not match, and other functions are ignored.
void Platform::OnFunctionEntered(void *function, void *callSite) {
  for (const auto &image : images_) {
    if (image->deadLoop_ != nullptr && image->deadLoop_ == function) {
      deadLoop_ = DeadLoopEntry{image->Name(), reinterpret_cast<uintptr_t>(callSite), image->Base()};
      for (const auto &listener : deadLoopListeners_) {
        listener(*deadLoop_);
      }
      return;
    }
  }
}

// --- Configuration table -----------------------------------------------------------

void Platform::UpdateConfigurationTablePointers() {
  // Adding an entry can move the array, so its address is published anew after each change.
  systemTable_.NumberOfTableEntries = configurationTable_.size();
  systemTable_.ConfigurationTable = configurationTable_.empty() ? nullptr : configurationTable_.data();
  // The CRC is defined over the table with this field as 0, so it is cleared before the sum is
  // taken.
  systemTable_.Hdr.CRC32 = 0;
  systemTable_.Hdr.CRC32 = HostCrc32(reinterpret_cast<const uint8_t *>(&systemTable_), sizeof(systemTable_));
}

// A null table deletes the entry, or gives EFI_NOT_FOUND if there is none. A GUID already present
// keeps its place and gets the new pointer; otherwise an entry is appended.
EFI_STATUS Platform::DoInstallConfigurationTable(const EFI_GUID *guid, void *table) {
  if (guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  for (auto it = configurationTable_.begin(); it != configurationTable_.end(); ++it) {
    if (GuidEqual(it->VendorGuid, *guid)) {
      if (table == nullptr) {
        configurationTable_.erase(it);
      } else {
        it->VendorTable = table;
      }
      UpdateConfigurationTablePointers();
      return EFI_SUCCESS;
    }
  }
  if (table == nullptr) {
    return EFI_NOT_FOUND;
  }
  configurationTable_.push_back({*guid, table});
  UpdateConfigurationTablePointers();
  return EFI_SUCCESS;
}

void Platform::SetConfigurationTable(const EFI_GUID &guid, void *table) {
  DoInstallConfigurationTable(&guid, table);
}

void *Platform::FindConfigurationTable(const EFI_GUID &guid) const {
  for (const auto &entry : configurationTable_) {
    if (GuidEqual(entry.VendorGuid, guid)) {
      return entry.VendorTable;
    }
  }
  return nullptr;
}

void Platform::OmitHobList() {
  DoInstallConfigurationTable(&guids::kHobList, nullptr);
}

// --- Protocols (platform side) ---------------------------------------------------------

void Platform::InstallPlatformProtocol(const EFI_GUID &guid, void *interface) {
  if (protocols_.FindPlatformInstance(guid) != nullptr) {
    return;  // already present: settings were updated in place
  }
  EFI_HANDLE handle = nullptr;
  protocols_.Install(&handle, &guid, interface, true);
}

EFI_HANDLE Platform::InstallProtocol(const EFI_GUID &guid, void *interface, EFI_HANDLE handle) {
  EFI_STATUS status = protocols_.Install(&handle, &guid, interface, true);
  if (EFI_ERROR(status)) {
    throw std::runtime_error("protocol install of " + GuidToString(guid) + " failed: " + StatusName(status));
  }
  return handle;
}

bool Platform::RemoveProtocol(const EFI_GUID &guid) {
  bool removed = false;
  for (const auto &record : protocols_.Records()) {
    if (record.byPlatform && GuidEqual(record.guid, guid)) {
      // Uninstall stands on the left of the || so that it still runs after an earlier success.
      removed = !EFI_ERROR(protocols_.Uninstall(record.handle, &record.guid, record.interface)) || removed;
    }
  }
  return removed;
}

std::vector<ProtocolRecord> Platform::InstalledProtocols(bool includePlatform) const {
  std::vector<ProtocolRecord> out;
  for (const auto &record : protocols_.Records()) {
    if (includePlatform || !record.byPlatform) {
      out.push_back(record);
    }
  }
  return out;
}

void *Platform::InterfaceOn(EFI_HANDLE handle, const EFI_GUID &guid) const {
  const ProtocolRecord *record = protocols_.Find(handle, guid);
  return record == nullptr ? nullptr : record->interface;
}

// The first record in the database's order wins when several handles carry the protocol.
void *Platform::LocateInterface(const EFI_GUID &guid) const {
  for (const auto &record : protocols_.Records()) {
    if (GuidEqual(record.guid, guid)) {
      return record.interface;
    }
  }
  return nullptr;
}

// --- Physical memory -------------------------------------------------------------------

void Platform::WriteLowMemory(uint64_t address, std::span<const uint8_t> bytes) {
  // Written as a subtraction so that a huge size cannot wrap a sum. At kLowMemorySize - 1 there is
  // room for 1 byte, and 2 bytes throw.
  if (address > kLowMemorySize || bytes.size() > kLowMemorySize - address) {
    throw std::out_of_range("low memory write outside the first MiB");
  }
  if (!bytes.empty()) {
    if (!lowMemory_) {
      // Allocated on first write; until then low memory reads as zeros.
      lowMemory_.reset(static_cast<uint8_t *>(std::calloc(kLowMemorySize, 1)));
      if (!lowMemory_) {
        throw std::bad_alloc();
      }
    }
    std::memcpy(lowMemory_.get() + address, bytes.data(), bytes.size());
  }
}

void Platform::WriteLowMemory16(uint64_t address, uint16_t value) {
  // Low byte first: 0x1234 is stored as 34 12.
  const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  WriteLowMemory(address, bytes);
}

void Platform::WriteLowMemory8(uint64_t address, uint8_t value) {
  WriteLowMemory(address, std::span<const uint8_t>(&value, 1));
}

std::vector<uint8_t> Platform::ReadLowMemory(uint64_t address, size_t size) const {
  if (address > kLowMemorySize || size > kLowMemorySize - address) {
    throw std::out_of_range("low memory read outside the first MiB");
  }
  if (!lowMemory_) {
    return std::vector<uint8_t>(size, 0);
  }
  return std::vector<uint8_t>(lowMemory_.get() + address, lowMemory_.get() + address + size);
}

// Only notes the range: the memory stays the caller's and has to remain readable until
// UnmapRegion. Mapping the same base again replaces the size.
void Platform::MapRegion(const void *base, size_t bytes) {
  regions_[reinterpret_cast<uintptr_t>(base)] = bytes;
}

void Platform::UnmapRegion(const void *base) {
  regions_.erase(reinterpret_cast<uintptr_t>(base));
}

namespace {

// Physical memory has no red zones: a read that spans two of an image's
// globals is a read of memory, not an overflow of either.
__attribute__((no_sanitize("address"))) void CopyPhysical(void *out, uintptr_t address, size_t size) {
  // Volatile keeps the compiler from turning the loop into a memcpy call, which the sanitizer
  // would check after all.
  auto *to = static_cast<volatile uint8_t *>(out);
  const auto *from = reinterpret_cast<const volatile uint8_t *>(address);
  for (size_t i = 0; i < size; i++) {
    to[i] = from[i];
  }
}

}  // namespace

bool Platform::ReadPhysical(uint64_t address, size_t size, void *out) const {
  ++physicalReads_;
  if (size == 0) {
    return true;
  }
  if (address + size < address) {
    return false;
  }
  if (!pageZeroPresent_ && address < kPageSize) {
    pageFaults_.push_back(PageFault{address, size});
    return false;
  }
  if (address < kLowMemorySize) {
    if (size > kLowMemorySize - address) {
      return false;
    }
    if (lowMemory_) {
      std::memcpy(out, lowMemory_.get() + address, size);
    } else {
      std::memset(out, 0, size);
    }
    return true;
  }
  auto a = static_cast<uintptr_t>(address);
  bool known = bootPool_.Find(a, size) != nullptr || smmPool_.Find(a, size) != nullptr;
  if (!known) {
    auto it = regions_.upper_bound(a);
    if (it != regions_.begin()) {
      --it;
      known = a >= it->first && size <= it->second && a - it->first <= it->second - size;
    }
  }
  if (!known) {
    auto hob = reinterpret_cast<uintptr_t>(hobs_.Data());
    known = a >= hob && size <= hobs_.Size() && a - hob <= hobs_.Size() - size;
  }
  if (!known) {
    for (const auto &image : images_) {
      if (image->Unloaded()) {
        continue;
      }
      for (const auto &[begin, end] : image->segments_) {
        if (a >= begin && size <= end - begin && a - begin <= end - begin - size) {
          known = true;
          break;
        }
      }
      if (known) {
        break;
      }
    }
  }
  if (!known) {
    return false;
  }
  CopyPhysical(out, a, size);
  return true;
}

}  // namespace pelorin::host
