// The platform's protocol instances: status code runtime, ACPI table,
// hash (SHA-256), SMM base 2 with its SMM system table, SMM variable,
// board id and the runtime-interface (Quen) service.
#include <dlfcn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <IndustryStandard/Acpi.h>

#include "Host/Platform/Internal.h"

namespace pelorin::host {

namespace {

// --- Status code ---------------------------------------------------------------
EFI_STATUS EFIAPI ScReportStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                     EFI_GUID *CallerId, EFI_STATUS_CODE_DATA *Data) {
  // The service functions here share one pattern. The firmware signature has no context argument,
  // so the platform comes from P(). A ServiceCall then names the service, arguments are formatted
  // only when tracing is on, and a fault is answered before the platform does any work. Results
  // leave through call.Return. New services should keep this order, or an injected fault would
  // have side effects.
  Platform &p = P();
  ServiceCall call(p, "SC.ReportStatusCode", Data != nullptr ? &Data->Type : nullptr);
  if (call.Tracing()) {
    call.Args(Hex(Type) + ", " + Hex(Value) + ", " + Hex(Instance) + ", " + GuidToString(CallerId) + ", " +
              (Data != nullptr ? GuidToString(Data->Type) + " size " + Hex(Data->Size) : std::string("NULL")));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  return call.Return(p.DoReportStatusCode(Type, Value, Instance, CallerId, Data));
}

// --- ACPI table ------------------------------------------------------------------
EFI_STATUS EFIAPI AcpiInstall(EFI_ACPI_TABLE_PROTOCOL *, VOID *Buffer, UINTN Size, UINTN *TableKey) {
  Platform &p = P();
  ServiceCall call(p, "ACPI.InstallAcpiTable");
  if (call.Tracing()) {
    call.Args(Ptr(Buffer) + ", " + Hex(Size));
  }
  // Checked before the platform is called, so a faulted install stores no table and leaves
  // TableKey unwritten.
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  return call.Return(p.DoInstallAcpiTable(Buffer, Size, TableKey));
}

EFI_STATUS EFIAPI AcpiUninstall(EFI_ACPI_TABLE_PROTOCOL *, UINTN TableKey) {
  Platform &p = P();
  ServiceCall call(p, "ACPI.UninstallAcpiTable");
  if (call.Tracing()) {
    call.Args(Hex(TableKey));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  return call.Return(p.DoUninstallAcpiTable(TableKey));
}

// --- Hash ----------------------------------------------------------------------------
EFI_STATUS EFIAPI HashGetHashSize(const EFI_HASH_PROTOCOL *, const EFI_GUID *HashAlgorithm, UINTN *HashSize) {
  Platform &p = P();
  ServiceCall call(p, "HASH.GetHashSize", HashAlgorithm);
  if (call.Tracing()) {
    call.Args(GuidToString(HashAlgorithm));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  // Null pointers and unknown algorithms are sorted out in DoGetHashSize, not here.
  return call.Return(p.DoGetHashSize(HashAlgorithm, HashSize));
}

EFI_STATUS EFIAPI HashHash(const EFI_HASH_PROTOCOL *, const EFI_GUID *HashAlgorithm, BOOLEAN Extend,
                           const UINT8 *Message, UINT64 MessageSize, EFI_HASH_OUTPUT *Hash) {
  Platform &p = P();
  ServiceCall call(p, "HASH.Hash", HashAlgorithm);
  if (call.Tracing()) {
    call.Args(GuidToString(HashAlgorithm) + ", " + (Extend ? "TRUE" : "FALSE") + ", " + Ptr(Message) + ", " +
              Hex(MessageSize));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  // DoHash checks the pointers and reads the message; up to here only the address and size have
  // been used.
  return call.Return(p.DoHash(HashAlgorithm, Extend, Message, MessageSize, Hash));
}

// --- SMM base 2 ------------------------------------------------------------------------
EFI_STATUS EFIAPI SmmBaseInSmm(const EFI_SMM_BASE2_PROTOCOL *, BOOLEAN *InSmram) {
  Platform &p = P();
  ServiceCall call(p, "SMMBASE2.InSmm");
  // A fault comes before the pointer check, so it is returned even for a null InSmram.
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  if (InSmram == nullptr) {
    return call.Return(EFI_INVALID_PARAMETER);
  }
  *InSmram = p.InSmm() ? TRUE : FALSE;
  // The trace text shows the answer, not an input, so it is set only once the result is known.
  if (call.Tracing()) {
    call.Args(p.InSmm() ? "-> TRUE" : "-> FALSE");
  }
  return call.Return(EFI_SUCCESS);
}

EFI_STATUS EFIAPI SmmBaseGetSmstLocation(const EFI_SMM_BASE2_PROTOCOL *, EFI_SMM_SYSTEM_TABLE2 **Smst) {
  Platform &p = P();
  ServiceCall call(p, "SMMBASE2.GetSmstLocation");
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  if (Smst == nullptr) {
    return call.Return(EFI_INVALID_PARAMETER);
  }
  // Outside SMM the table is withheld and the caller's pointer is left unwritten.
  if (!p.InSmm()) {
    return call.Return(EFI_UNSUPPORTED);
  }
  *Smst = p.Smst();
  return call.Return(EFI_SUCCESS);
}

// --- SMM system table --------------------------------------------------------------------
EFI_STATUS EFIAPI SmstInstallConfigurationTable(const EFI_SMM_SYSTEM_TABLE2 *, const EFI_GUID *, VOID *, UINTN) {
  // Services that are not modelled still get an entry in the table, so a driver calling one gets a
  // status back instead of jumping through a null pointer.
  return Unsupported("SMST.SmmInstallConfigurationTable");
}
EFI_STATUS EFIAPI SmstIo(const EFI_SMM_CPU_IO2_PROTOCOL *, EFI_SMM_IO_WIDTH, UINT64, UINTN, VOID *) {
  return Unsupported("SMST.SmmIo");
}

EFI_STATUS EFIAPI SmstAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  Platform &p = P();
  ServiceCall call(p, "SMST.SmmAllocatePool");
  if (call.Tracing()) {
    call.Args(MemoryTypeName(PoolType) + ", " + Hex(Size));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  // Blocks from here belong to the SMM pool and must come back through SmstFreePool; Pool::Free
  // records an address it does not hold as foreign-free or double-free.
  return call.Return(p.SmmPool().Allocate(PoolType, Size, Buffer));
}

EFI_STATUS EFIAPI SmstFreePool(VOID *Buffer) {
  Platform &p = P();
  ServiceCall call(p, "SMST.SmmFreePool");
  if (call.Tracing()) {
    call.Args(Ptr(Buffer));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  // A null or unknown buffer gives EFI_INVALID_PARAMETER and an entry in the pool's error list.
  return call.Return(p.SmmPool().Free(Buffer));
}

EFI_STATUS EFIAPI SmstAllocatePages(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS *) {
  return Unsupported("SMST.SmmAllocatePages");
}
EFI_STATUS EFIAPI SmstFreePages(EFI_PHYSICAL_ADDRESS, UINTN) {
  return Unsupported("SMST.SmmFreePages");
}
EFI_STATUS EFIAPI SmstStartupThisAp(EFI_AP_PROCEDURE, UINTN, VOID *) {
  return Unsupported("SMST.SmmStartupThisAp");
}

EFI_STATUS EFIAPI SmstInstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE Type,
                                               VOID *Interface) {
  Platform &p = P();
  ServiceCall call(p, "SMST.SmmInstallProtocolInterface", Protocol);
  if (call.Tracing()) {
    // Handle is read for the trace before Install has checked it, hence the test for null.
    call.Args(Ptr(Handle == nullptr ? nullptr : *Handle) + ", " + GuidToString(Protocol) + ", " + Ptr(Interface));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  if (Type != EFI_NATIVE_INTERFACE) {
    return call.Return(EFI_INVALID_PARAMETER);
  }
  // The false marks the record as installed by an image, so FindPlatformInstance passes over it.
  return call.Return(p.SmmProtocols().Install(Handle, Protocol, Interface, false));
}

EFI_STATUS EFIAPI SmstUninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface) {
  Platform &p = P();
  ServiceCall call(p, "SMST.SmmUninstallProtocolInterface", Protocol);
  if (call.Tracing()) {
    call.Args(Ptr(Handle) + ", " + GuidToString(Protocol) + ", " + Ptr(Interface));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  // Removes the record only if the interface is the one installed, and retires the handle along
  // with its last protocol.
  return call.Return(p.SmmProtocols().Uninstall(Handle, Protocol, Interface));
}

EFI_STATUS EFIAPI SmstHandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface) {
  Platform &p = P();
  ServiceCall call(p, "SMST.SmmHandleProtocol", Protocol);
  if (call.Tracing()) {
    call.Args(Ptr(Handle) + ", " + GuidToString(Protocol));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  return call.Return(p.SmmProtocols().HandleProtocol(Handle, Protocol, Interface));
}

EFI_STATUS EFIAPI SmstRegisterProtocolNotify(const EFI_GUID *Protocol, EFI_SMM_NOTIFY_FN Function,
                                             VOID **Registration) {
  Platform &p = P();
  ServiceCall call(p, "SMST.SmmRegisterProtocolNotify", Protocol);
  if (call.Tracing()) {
    call.Args(GuidToString(Protocol) + ", " + Ptr(reinterpret_cast<const void *>(Function)));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  if (Protocol == nullptr || Registration == nullptr) {
    return call.Return(EFI_INVALID_PARAMETER);
  }
  // A null function means cancel: Registration is then an input holding the key of an earlier
  // call. CancelNotify gets a null function as well, so it matches on the key alone.
  if (Function == nullptr) {
    return call.Return(p.SmmProtocols().CancelNotify(nullptr, *Registration) ? EFI_SUCCESS : EFI_NOT_FOUND);
  }
  *Registration = p.SmmProtocols().RegisterNotify(*Protocol, nullptr, Function);
  return call.Return(EFI_SUCCESS);
}

EFI_STATUS EFIAPI SmstLocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                                   UINTN *BufferSize, EFI_HANDLE *Buffer) {
  Platform &p = P();
  ServiceCall call(p, "SMST.SmmLocateHandle", Protocol);
  if (call.Tracing()) {
    call.Args(GuidToString(Protocol));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  // A size of zero with a null buffer is allowed; that is how a caller asks for the size it needs.
  if (BufferSize == nullptr || (*BufferSize != 0 && Buffer == nullptr)) {
    return call.Return(EFI_INVALID_PARAMETER);
  }
  std::vector<EFI_HANDLE> handles;
  // Only peeks at a notify queue. If the entry were consumed here, a caller with too small a
  // buffer would lose it before the retry.
  EFI_STATUS status = p.SmmProtocols().LocateHandles(SearchType, Protocol, SearchKey, handles, false);
  if (EFI_ERROR(status)) {
    return call.Return(status);
  }
  UINTN needed = handles.size() * sizeof(EFI_HANDLE);
  // With 8-byte handles, three matches need 24 bytes; a caller offering 16 gets 24 written back
  // and no handles.
  if (*BufferSize < needed) {
    *BufferSize = needed;
    return call.Return(EFI_BUFFER_TOO_SMALL);
  }
  if (SearchType == ByRegisterNotify) {
    // The buffer is known to be large enough, so the same search runs again to take the entry off
    // the queue. It finds the same single handle, so needed still holds.
    p.SmmProtocols().LocateHandles(SearchType, Protocol, SearchKey, handles, true);
  }
  // LocateHandles does not succeed with an empty list, so needed is above zero and the checks
  // above have ruled out a null Buffer.
  std::memcpy(Buffer, handles.data(), needed);
  *BufferSize = needed;
  return call.Return(EFI_SUCCESS);
}

EFI_STATUS EFIAPI SmstLocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  Platform &p = P();
  ServiceCall call(p, "SMST.SmmLocateProtocol", Protocol);
  if (call.Tracing()) {
    call.Args(GuidToString(Protocol) + ", " + Ptr(Registration));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  // With a Registration, each call moves that registration's queue forward; without one, the
  // oldest interface for the GUID is returned.
  return call.Return(p.SmmProtocols().LocateProtocol(Protocol, Registration, Interface));
}

EFI_STATUS EFIAPI SmstSmiManage(const EFI_GUID *, const VOID *, VOID *, UINTN *) {
  return Unsupported("SMST.SmiManage");
}
EFI_STATUS EFIAPI SmstSmiHandlerRegister(EFI_SMM_HANDLER_ENTRY_POINT2, const EFI_GUID *, EFI_HANDLE *) {
  return Unsupported("SMST.SmiHandlerRegister");
}
EFI_STATUS EFIAPI SmstSmiHandlerUnRegister(EFI_HANDLE) {
  return Unsupported("SMST.SmiHandlerUnRegister");
}

// --- SMM variable ------------------------------------------------------------------------
EFI_STATUS EFIAPI SmmVarGet(CHAR16 *Name, EFI_GUID *Guid, UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
  // The SMM variable services pass straight to shared helpers and differ only in the name they
  // give, under which the call is known.
  return VariableGet("SMMVAR.SmmGetVariable", Name, Guid, Attributes, DataSize, Data);
}
EFI_STATUS EFIAPI SmmVarGetNext(UINTN *NameSize, CHAR16 *Name, EFI_GUID *Guid) {
  return VariableGetNext("SMMVAR.SmmGetNextVariableName", NameSize, Name, Guid);
}
EFI_STATUS EFIAPI SmmVarSet(CHAR16 *Name, EFI_GUID *Guid, UINT32 Attributes, UINTN DataSize, VOID *Data) {
  return VariableSet("SMMVAR.SmmSetVariable", Name, Guid, Attributes, DataSize, Data);
}
EFI_STATUS EFIAPI SmmVarQueryInfo(UINT32, UINT64 *, UINT64 *, UINT64 *) {
  return Unsupported("SMMVAR.SmmQueryVariableInfo");
}

// --- Board id and Quen ---------------------------------------------------------------------
UINTN EFIAPI BoardIdGet(VOID) {
  Platform &p = P();
  ServiceCall call(p, "BOARDID.GetBoardId");
  if (call.Faulted()) {
    // The return type is a plain number with no room for a status, so a fault shows up as board id
    // 0.
    return 0;
  }
  UINTN value = p.DoGetBoardId();
  if (call.Tracing()) {
    // Uses ReturnText because the result is an id and not a status.
    call.ReturnText(Hex(value));
  }
  return value;
}

EFI_STATUS EFIAPI QuenRegister(VOID *Pointer) {
  Platform &p = P();
  ServiceCall call(p, "QUEN.RegisterRuntimePointer");
  if (call.Tracing()) {
    call.Args(Ptr(Pointer));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  // Register and remove share DoQuen; the flag picks the status to return and is kept in the call
  // record.
  return call.Return(p.DoQuen(true, Pointer));
}

EFI_STATUS EFIAPI QuenRemove(VOID *Pointer) {
  Platform &p = P();
  ServiceCall call(p, "QUEN.RemoveRuntimePointer");
  if (call.Tracing()) {
    call.Args(Ptr(Pointer));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  return call.Return(p.DoQuen(false, Pointer));
}

// One element each, to match the single CPU announced in the SMM system table. They have static
// storage because the table keeps pointers to them.
UINTN gSmmSaveStateSize[1] = {0};
VOID *gSmmSaveState[1] = {nullptr};

}  // namespace

// --- Platform side ---------------------------------------------------------------------------

std::string AcpiTableRecord::Signature() const {
  // Takes four bytes by count, since the signature has no terminator. Shorter data gives an empty
  // string.
  return bytes.size() >= 4 ? std::string(reinterpret_cast<const char *>(bytes.data()), 4) : std::string();
}

std::string AcpiTableRecord::OemTableId() const {
  // The field is bytes 16 to 23 of the table header, so at least 24 bytes must be there. Padding
  // inside the eight bytes is kept.
  return bytes.size() >= 24 ? std::string(reinterpret_cast<const char *>(bytes.data()) + 16, 8) : std::string();
}

uint32_t AcpiTableRecord::Length() const {
  uint32_t length = 0;
  if (bytes.size() >= 8) {
    // Copied with memcpy because the bytes have no alignment guarantee. This is the length the
    // table states about itself, which need not equal bytes.size().
    std::memcpy(&length, bytes.data() + 4, 4);
  }
  return length;
}

EFI_STATUS Platform::DoReportStatusCode(uint32_t type, uint32_t value, uint32_t instance, const EFI_GUID *callerId,
                                        const EFI_STATUS_CODE_DATA *data) {
  // The record takes copies of everything, because callerId and data belong to the caller and may
  // be gone once the call returns.
  StatusCodeRecord record;
  record.type = type;
  record.value = value;
  record.instance = instance;
  if (callerId != nullptr) {
    record.callerId = *callerId;
  }
  if (data != nullptr) {
    record.hasData = true;
    record.headerSize = data->HeaderSize;
    record.size = data->Size;
    record.dataType = data->Type;
    // The payload starts HeaderSize bytes into the structure, as stated by the caller. With
    // HeaderSize 20 and Size 4, bytes 20 to 23 are copied.
    const auto *bytes = reinterpret_cast<const uint8_t *>(data) + data->HeaderSize;
    record.data.assign(bytes, bytes + data->Size);
  }
  statusCodes_.push_back(std::move(record));
  for (const auto &listener : statusCodeListeners_) {
    // Listeners run after the record is stored and see the stored one, since the local was moved
    // from.
    listener(statusCodes_.back());
  }
  return statusCodeResult_;
}

EFI_STATUS Platform::DoInstallAcpiTable(void *buffer, UINTN size, UINTN *key) {
  // The size must cover a full header before the copy below may read one.
  if (buffer == nullptr || key == nullptr || size < sizeof(EFI_ACPI_DESCRIPTION_HEADER)) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_ACPI_DESCRIPTION_HEADER header;
  std::memcpy(&header, buffer, sizeof(header));
  // The length in the header must equal the size argument exactly; a header saying 0x40 with a
  // size of 0x44 is refused.
  if (header.Length != size) {
    return EFI_INVALID_PARAMETER;
  }
  const auto *bytes = static_cast<const uint8_t *>(buffer);
  AcpiTableRecord record;
  // Keys only count up, so the key of a removed table is not given to a later one.
  record.key = nextAcpiKey_++;
  record.bytes.assign(bytes, bytes + size);
  acpiTables_.push_back(std::move(record));
  *key = acpiTables_.back().key;
  return EFI_SUCCESS;
}

EFI_STATUS Platform::DoUninstallAcpiTable(UINTN key) {
  for (auto &record : acpiTables_) {
    if (record.key == key && record.installed) {
      // The record is kept and only marked, so the table can still be inspected afterwards.
      // Removing the same key twice gives EFI_NOT_FOUND.
      record.installed = false;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS Platform::DoGetHashSize(const EFI_GUID *algorithm, UINTN *size) {
  if (algorithm == nullptr || size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (!GuidEqual(*algorithm, guids::kHashAlgorithmSha256)) {
    return EFI_UNSUPPORTED;
  }
  *size = hashSizeOverride_ != 0 ? hashSizeOverride_ : 32;
  return EFI_SUCCESS;
}

EFI_STATUS Platform::DoHash(const EFI_GUID *algorithm, BOOLEAN extend, const UINT8 *message, UINT64 size,
                            EFI_HASH_OUTPUT *hash) {
  // A null message is accepted with size 0, which yields the digest of empty input.
  if (algorithm == nullptr || hash == nullptr || (message == nullptr && size != 0)) {
    return EFI_INVALID_PARAMETER;
  }
  if (!GuidEqual(*algorithm, guids::kHashAlgorithmSha256)) {
    return EFI_UNSUPPORTED;
  }
  if (extend) {
    // The running state of an earlier call is not kept.
    return EFI_UNSUPPORTED;
  }
  // The output union holds a pointer to the digest buffer, so that pointer needs a check of its
  // own besides hash.
  if (hash->Sha256Hash == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The message is read in place, as firmware reads memory-mapped flash;
  // here only memory the platform can serve is read (an address the
  // caller took from a flash map may point anywhere). The rest is refused
  // and recorded.
  constexpr UINT64 kMaxMessage = 256ULL * 1024 * 1024;
  std::vector<uint8_t> bytes;
  if (size != 0) {
    // Tested before the resize, so that a wild size from the caller does not turn into a huge
    // allocation.
    if (size > kMaxMessage) {
      NoteAnomaly("hash-message-too-large", std::to_string(size) + " bytes");
      return EFI_INVALID_PARAMETER;
    }
    bytes.resize(static_cast<size_t>(size));
    // The bytes are fetched through ReadPhysical instead of through the pointer, so an address
    // that cannot be served becomes an error status and not a crash.
    if (!ReadPhysical(reinterpret_cast<uintptr_t>(message), bytes.size(), bytes.data())) {
      NoteAnomaly("hash-message-unreadable", Ptr(message) + ", " + std::to_string(size) + " bytes");
      return EFI_INVALID_PARAMETER;
    }
  }
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return EFI_DEVICE_ERROR;
  }
  size_t out = hashSizeOverride_ != 0 ? hashSizeOverride_ : 32;
  // The caller's buffer must hold this many bytes. An override of 48 gives the 32 digest bytes and
  // 16 zeros; one of 20 gives the first 20 digest bytes.
  std::memset(hash->Sha256Hash, 0, out);
  std::memcpy(hash->Sha256Hash, digest, std::min<size_t>(out, length));
  return EFI_SUCCESS;
}

EFI_STATUS Platform::DoQuen(bool isRegister, void *pointer) {
  // The answer is a configured status; the pointer itself is recorded and not dereferenced.
  EFI_STATUS status = isRegister ? quenRegisterStatus_ : quenRemoveStatus_;
  // Name the variable while its image is still mapped: reports outlive
  // images that an error status unloads.
  std::string symbol;
  Dl_info info{};
  // dladdr reports the nearest symbol at or below the address, so the exact match is needed. For a
  // variable at 0x5000, a pointer to 0x5008 gets no name instead of a misleading one. The symbol
  // stays empty if nothing matches.
  if (dladdr(pointer, &info) != 0 && info.dli_sname != nullptr && info.dli_saddr == pointer) {
    // Copied into a string, because dli_sname points into the loaded image and would dangle after
    // an unload.
    symbol = info.dli_sname;
  }
  quenCalls_.push_back({isRegister, pointer, status, std::move(symbol)});
  return status;
}

void Platform::InstallStatusCodeProtocol() {
  // The structure is a member of the platform, because its address is handed out as the interface
  // and has to stay valid as long as drivers may call it.
  statusCodeProtocol_.ReportStatusCode = ScReportStatusCode;
  InstallPlatformProtocol(guids::kStatusCodeRuntimeProtocol, &statusCodeProtocol_);
}

void Platform::InstallAcpiTableProtocol() {
  // Filled by position, so the order must follow the protocol's declaration: install first, then
  // uninstall.
  acpiTableProtocol_ = {AcpiInstall, AcpiUninstall};
  InstallPlatformProtocol(guids::kAcpiTableProtocol, &acpiTableProtocol_);
}

void Platform::InstallHashProtocol() {
  // Both entries follow hashSizeOverride_ at the time of each call, so nothing about the size is
  // fixed at installation.
  hashProtocol_ = {HashGetHashSize, HashHash};
  InstallPlatformProtocol(guids::kHashProtocol, &hashProtocol_);
}

void Platform::InstallSmmBase2(bool inSmm) {
  // Sets the mode before the protocol is published, since a notify on the installation may already
  // ask for it.
  inSmm_ = inSmm;
  smmBase2_ = {SmmBaseInSmm, SmmBaseGetSmstLocation};
  EFI_SMM_SYSTEM_TABLE2 &t = smst_;
  t.Hdr.Signature = SMM_SMST_SIGNATURE;
  t.Hdr.Revision = (1 << 16) | 70;
  t.Hdr.HeaderSize = sizeof(EFI_SMM_SYSTEM_TABLE2);
  // Vendor and revision are taken from the boot system table as it stands now, so that table must
  // be filled in before this call.
  t.SmmFirmwareVendor = SystemTable()->FirmwareVendor;
  t.SmmFirmwareRevision = SystemTable()->FirmwareRevision;
  t.SmmInstallConfigurationTable = SmstInstallConfigurationTable;
  // One stub stands in for both directions, memory and I/O, as their signatures are the same.
  t.SmmIo.Mem = {SmstIo, SmstIo};
  t.SmmIo.Io = {SmstIo, SmstIo};
  t.SmmAllocatePool = SmstAllocatePool;
  t.SmmFreePool = SmstFreePool;
  t.SmmAllocatePages = SmstAllocatePages;
  t.SmmFreePages = SmstFreePages;
  t.SmmStartupThisAp = SmstStartupThisAp;
  t.CurrentlyExecutingCpu = 0;
  // A single CPU with index 0; the save state arrays have one element and must grow with this
  // number.
  t.NumberOfCpus = 1;
  t.CpuSaveStateSize = gSmmSaveStateSize;
  t.CpuSaveState = gSmmSaveState;
  t.NumberOfTableEntries = 0;
  t.SmmConfigurationTable = nullptr;
  // From here on the protocol services work on smmProtocols_, the database that InstallSmmVariable
  // and InstallSmmProtocol also fill.
  t.SmmInstallProtocolInterface = SmstInstallProtocolInterface;
  t.SmmUninstallProtocolInterface = SmstUninstallProtocolInterface;
  t.SmmHandleProtocol = SmstHandleProtocol;
  t.SmmRegisterProtocolNotify = SmstRegisterProtocolNotify;
  t.SmmLocateHandle = SmstLocateHandle;
  t.SmmLocateProtocol = SmstLocateProtocol;
  t.SmiManage = SmstSmiManage;
  t.SmiHandlerRegister = SmstSmiHandlerRegister;
  t.SmiHandlerUnRegister = SmstSmiHandlerUnRegister;
  // The checksum covers the whole table with its own field as zero. It has to come after the last
  // assignment, as any later change to a field would make it wrong.
  t.Hdr.CRC32 = 0;
  t.Hdr.CRC32 = HostCrc32(reinterpret_cast<const uint8_t *>(&t), sizeof(t));
  // Published last, so a driver notified by the installation finds a complete table.
  InstallPlatformProtocol(guids::kSmmBase2Protocol, &smmBase2_);
}

void Platform::InstallSmmVariable() {
  smmVariable_ = {SmmVarGet, SmmVarGetNext, SmmVarSet, SmmVarQueryInfo};
  // Makes repeated calls harmless: a second one refreshes the function table but adds no second
  // handle. An instance installed by an image does not count here.
  if (smmProtocols_.FindPlatformInstance(guids::kSmmVariableProtocol) != nullptr) {
    return;
  }
  // A null handle makes Install create a new one.
  EFI_HANDLE handle = nullptr;
  smmProtocols_.Install(&handle, &guids::kSmmVariableProtocol, &smmVariable_, true);
}

EFI_HANDLE Platform::InstallSmmProtocol(const EFI_GUID &guid, void *interface, EFI_HANDLE handle) {
  // Works on the by-value parameter: with a null handle Install puts the new one there, and it is
  // returned to the caller.
  EFI_STATUS status = smmProtocols_.Install(&handle, &guid, interface, true);
  if (EFI_ERROR(status)) {
    // Thrown, for example, when the handle is unknown or already carries this GUID.
    throw std::runtime_error("SMM protocol install failed: " + StatusName(status));
  }
  return handle;
}

void Platform::InstallBoardId(uint64_t boardId) {
  // Stored before the protocol is installed, so a driver notified by the installation does not
  // find an older id.
  boardId_ = boardId;
  boardIdProtocol_ = {1, nullptr, BoardIdGet};
  InstallPlatformProtocol(guids::kBoardIdProtocol, &boardIdProtocol_);
}

void Platform::InstallQuenServices() {
  // The first two members are left null; only register and remove have functions behind them.
  quenProtocol_ = {nullptr, nullptr, QuenRegister, QuenRemove};
  InstallPlatformProtocol(guids::kQuenServicesProtocol, &quenProtocol_);
}

void Platform::OnBootNotify(ProtocolDatabase::Registration &registration, const ProtocolRecord &) {
  // The event may have been closed since the registration was made, so it is looked up before it
  // is signalled. Registrations without an event are passed over.
  if (registration.event != nullptr && EventOf(registration.event) != nullptr) {
    DoSignalEvent(registration.event);
  }
}

void Platform::OnSmmNotify(ProtocolDatabase::Registration &registration, const ProtocolRecord &record) {
  if (registration.function == nullptr) {
    return;
  }
  // The function runs under the image that was current when it was registered, not the one whose
  // installation set off the notify.
  ImageScope scope(*this, registration.owner);
  // A local copy, so the function gets a pointer to a GUID that does not lead into the record.
  EFI_GUID guid = record.guid;
  // The function may itself install protocols or register notifies; Notify is written to cope with
  // that.
  registration.function(&guid, record.interface, record.handle);
}

}  // namespace pelorin::host
