// The boot services and runtime services tables: EFIAPI thunks into the
// current platform. Members that are not emulated return EFI_UNSUPPORTED
// and are recorded.
#include <cstdio>
#include <cstring>

#include "Host/Platform/Internal.h"
#include "Host/Platform/Platform.h"

namespace pelorin::host {

namespace {

// Implements the functions behind the UEFI boot and runtime services tables and fills those tables
// in. Platform::BuildTables stores the thunks' addresses, and a call through a table then finds
// its target with P(), since the UEFI signatures carry no context argument. An emulated thunk
// opens a ServiceCall, describes its arguments when tracing, gives up early if the call is to fail
// with a fault status, and otherwise works on the platform's pool, events, protocol database or
// variable store. The multi-protocol calls collect their variadic arguments first and hand them to
// Platform methods that undo partial work on failure.
const char *SearchTypeName(EFI_LOCATE_SEARCH_TYPE type) {
  switch (type) {
    case AllHandles:
      return "AllHandles";
    case ByRegisterNotify:
      return "ByRegisterNotify";
    case ByProtocol:
      return "ByProtocol";
  }
  // Trace text is built before the search type has been checked, so a value outside the enum has
  // to yield some printable string here.
  return "?";
}

// --- TPL -------------------------------------------------------------------
EFI_TPL EFIAPI BsRaiseTpl(EFI_TPL NewTpl) {
  // RaiseTPL returns a level and not a status, so there is no way to report a fault to the caller
  // and Faulted() is not consulted. BsRestoreTpl, BsCopyMem and BsSetMem skip the check for the
  // same reason.
  Platform &p = P();
  ServiceCall call(p, "BS.RaiseTPL");
  if (call.Tracing()) {
    call.Args(Hex(NewTpl));
  }
  EFI_TPL old = p.DoRaiseTpl(NewTpl);
  if (call.Tracing()) {
    call.ReturnText(Hex(old));
  }
  return old;
}

VOID EFIAPI BsRestoreTpl(EFI_TPL OldTpl) {
  Platform &p = P();
  ServiceCall call(p, "BS.RestoreTPL");
  if (call.Tracing()) {
    call.Args(Hex(OldTpl));
  }
  p.DoRestoreTpl(OldTpl);
}

// --- Memory ------------------------------------------------------------------
EFI_STATUS EFIAPI BsAllocatePages(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS *) {
  // The parameters are unnamed because nothing reads them. An unsupported service also leaves its
  // output arguments untouched, so a caller has only the status to go by.
  return Unsupported("BS.AllocatePages");
}
EFI_STATUS EFIAPI BsFreePages(EFI_PHYSICAL_ADDRESS, UINTN) {
  return Unsupported("BS.FreePages");
}
EFI_STATUS EFIAPI BsGetMemoryMap(UINTN *, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *, UINT32 *) {
  return Unsupported("BS.GetMemoryMap");
}

EFI_STATUS EFIAPI BsAllocatePool(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  Platform &p = P();
  ServiceCall call(p, "BS.AllocatePool");
  if (call.Tracing()) {
    call.Args(MemoryTypeName(PoolType) + ", " + Hex(Size));
  }
  // The order matters here and in the other thunks: the arguments are traced first, so a faulted
  // call still shows what was asked, and the check comes before the pool is used, so a faulted
  // call allocates nothing and leaves *Buffer as it was.
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  EFI_STATUS status = p.BootPool().Allocate(PoolType, Size, Buffer);
  // The result is traced only after success, because on an error Buffer may be null or *Buffer may
  // hold no valid pointer.
  if (call.Tracing() && !EFI_ERROR(status)) {
    call.Args(MemoryTypeName(PoolType) + ", " + Hex(Size) + " -> " + Ptr(*Buffer));
  }
  return call.Return(status);
}

EFI_STATUS EFIAPI BsFreePool(VOID *Buffer) {
  Platform &p = P();
  ServiceCall call(p, "BS.FreePool");
  if (call.Tracing()) {
    call.Args(Ptr(Buffer));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  return call.Return(p.BootPool().Free(Buffer));
}

// --- Events ------------------------------------------------------------------
EFI_STATUS EFIAPI BsCreateEvent(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID *NotifyContext,
                                EFI_EVENT *Event) {
  Platform &p = P();
  ServiceCall call(p, "BS.CreateEvent");
  if (call.Tracing()) {
    call.Args(Hex(Type) + ", " + Hex(NotifyTpl) + ", " + Ptr(reinterpret_cast<const void *>(NotifyFunction)));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  // Both event-creating thunks end in DoCreateEvent. This one passes a null group and false as the
  // last argument, while BsCreateEventEx passes the caller's group and true, which lets the shared
  // method tell the two entry points apart.
  return call.Return(p.DoCreateEvent(Type, NotifyTpl, NotifyFunction, NotifyContext, nullptr, Event, false));
}

EFI_STATUS EFIAPI BsCreateEventEx(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                  CONST VOID *NotifyContext, CONST EFI_GUID *EventGroup, EFI_EVENT *Event) {
  Platform &p = P();
  // The event group takes the place that the protocol GUID has in the protocol thunks. It may be
  // null, for an event that belongs to no group.
  ServiceCall call(p, "BS.CreateEventEx", EventGroup);
  if (call.Tracing()) {
    call.Args(Hex(Type) + ", " + Hex(NotifyTpl) + ", " + Ptr(reinterpret_cast<const void *>(NotifyFunction)) + ", " +
              GuidToString(EventGroup));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  return call.Return(p.DoCreateEvent(Type, NotifyTpl, NotifyFunction, NotifyContext, EventGroup, Event, true));
}

EFI_STATUS EFIAPI BsSetTimer(EFI_EVENT, EFI_TIMER_DELAY, UINT64) {
  return Unsupported("BS.SetTimer");
}
EFI_STATUS EFIAPI BsWaitForEvent(UINTN, EFI_EVENT *, UINTN *) {
  return Unsupported("BS.WaitForEvent");
}

EFI_STATUS EFIAPI BsSignalEvent(EFI_EVENT Event) {
  Platform &p = P();
  ServiceCall call(p, "BS.SignalEvent");
  if (call.Tracing()) {
    call.Args(Ptr(Event));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  return call.Return(p.DoSignalEvent(Event));
}

EFI_STATUS EFIAPI BsCloseEvent(EFI_EVENT Event) {
  Platform &p = P();
  ServiceCall call(p, "BS.CloseEvent");
  if (call.Tracing()) {
    call.Args(Ptr(Event));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  return call.Return(p.DoCloseEvent(Event));
}

EFI_STATUS EFIAPI BsCheckEvent(EFI_EVENT Event) {
  Platform &p = P();
  ServiceCall call(p, "BS.CheckEvent");
  if (call.Tracing()) {
    call.Args(Ptr(Event));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  return call.Return(p.DoCheckEvent(Event));
}

// --- Protocols -----------------------------------------------------------------
EFI_STATUS EFIAPI BsInstallProtocolInterface(EFI_HANDLE *Handle, EFI_GUID *Protocol, EFI_INTERFACE_TYPE InterfaceType,
                                             VOID *Interface) {
  Platform &p = P();
  ServiceCall call(p, "BS.InstallProtocolInterface", Protocol);
  if (call.Tracing()) {
    // Handle is an in/out argument and has not been validated at this point, so the trace must
    // test it before reading *Handle.
    call.Args(Ptr(Handle == nullptr ? nullptr : *Handle) + ", " + GuidToString(Protocol) + ", " + Ptr(Interface));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  // Native is the only interface type accepted. The test follows the fault check, so a call with a
  // bad type that is also faulted returns the fault status and not EFI_INVALID_PARAMETER.
  if (InterfaceType != EFI_NATIVE_INTERFACE) {
    return call.Return(EFI_INVALID_PARAMETER);
  }
  return call.Return(p.Protocols().Install(Handle, Protocol, Interface, false));
}

EFI_STATUS EFIAPI BsReinstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *OldInterface,
                                               VOID *NewInterface) {
  Platform &p = P();
  ServiceCall call(p, "BS.ReinstallProtocolInterface", Protocol);
  if (call.Tracing()) {
    call.Args(Ptr(Handle) + ", " + GuidToString(Protocol) + ", " + Ptr(OldInterface) + ", " + Ptr(NewInterface));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  return call.Return(p.Protocols().Reinstall(Handle, Protocol, OldInterface, NewInterface));
}

EFI_STATUS EFIAPI BsUninstallProtocolInterface(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID *Interface) {
  Platform &p = P();
  ServiceCall call(p, "BS.UninstallProtocolInterface", Protocol);
  if (call.Tracing()) {
    call.Args(Ptr(Handle) + ", " + GuidToString(Protocol) + ", " + Ptr(Interface));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  return call.Return(p.Protocols().Uninstall(Handle, Protocol, Interface));
}

EFI_STATUS EFIAPI BsHandleProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface) {
  Platform &p = P();
  ServiceCall call(p, "BS.HandleProtocol", Protocol);
  if (call.Tracing()) {
    call.Args(Ptr(Handle) + ", " + GuidToString(Protocol));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  return call.Return(p.Protocols().HandleProtocol(Handle, Protocol, Interface));
}

EFI_STATUS EFIAPI BsRegisterProtocolNotify(EFI_GUID *Protocol, EFI_EVENT Event, VOID **Registration) {
  Platform &p = P();
  ServiceCall call(p, "BS.RegisterProtocolNotify", Protocol);
  if (call.Tracing()) {
    call.Args(GuidToString(Protocol) + ", " + Ptr(Event));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  // All three arguments are checked before registering, so a rejected call neither adds a
  // registration nor writes *Registration. The event must be one that the platform can resolve
  // through EventOf; a non-null pointer alone is not enough.
  if (Protocol == nullptr || Registration == nullptr || p.EventOf(Event) == nullptr) {
    return call.Return(EFI_INVALID_PARAMETER);
  }
  *Registration = p.Protocols().RegisterNotify(*Protocol, Event, nullptr);
  return call.Return(EFI_SUCCESS);
}

// Does the work of BsLocateHandle without tracing, so that each early return passes through a
// single call.Return in the thunk. It follows the UEFI two-call pattern: the caller first asks
// with a small or zero size, learns the size needed, and calls again with a large enough buffer.
EFI_STATUS LocateHandleInto(ProtocolDatabase &db, EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol,
                            VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer) {
  // A null Buffer is allowed only together with a size of zero, which is how a caller asks for the
  // size alone.
  if (BufferSize == nullptr || (*BufferSize != 0 && Buffer == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_HANDLE> handles;
  // This first lookup passes false as its last argument and serves to measure the result. Nothing
  // has been written to the caller's memory yet, so an error can be returned directly.
  EFI_STATUS status = db.LocateHandles(SearchType, Protocol, SearchKey, handles, false);
  if (EFI_ERROR(status)) {
    return status;
  }
  // Sizes are in bytes, not handles. With three handles and 8-byte pointers needed is 24: a call
  // with *BufferSize 0 gets 24 back and EFI_BUFFER_TOO_SMALL, and a second call with 24 or more
  // receives the handles and has *BufferSize set to 24.
  UINTN needed = handles.size() * sizeof(EFI_HANDLE);
  if (*BufferSize < needed) {
    *BufferSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // The lookup with true is made only once the buffer is known to be large enough, so a call that
  // ends in EFI_BUFFER_TOO_SMALL never makes it. Moving it above the size test would make a mere
  // size query count as a real lookup.
  if (SearchType == ByRegisterNotify) {
    db.LocateHandles(SearchType, Protocol, SearchKey, handles, true);
  }
  // The byte count comes from the first lookup, so handles must still hold at least that many
  // entries after the second one.
  std::memcpy(Buffer, handles.data(), needed);
  *BufferSize = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsLocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                                 UINTN *BufferSize, EFI_HANDLE *Buffer) {
  Platform &p = P();
  ServiceCall call(p, "BS.LocateHandle", Protocol);
  if (call.Tracing()) {
    // BufferSize is both input and output. It is read here before the lookup, so the trace shows
    // the size the caller offered and not the size written back.
    call.Args(std::string(SearchTypeName(SearchType)) + ", " + GuidToString(Protocol) + ", " + Ptr(SearchKey) + ", " +
              (BufferSize != nullptr ? Hex(*BufferSize) : std::string("NULL")));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  return call.Return(LocateHandleInto(p.Protocols(), SearchType, Protocol, SearchKey, BufferSize, Buffer));
}

EFI_STATUS EFIAPI BsLocateDevicePath(EFI_GUID *, EFI_DEVICE_PATH_PROTOCOL **, EFI_HANDLE *) {
  return Unsupported("BS.LocateDevicePath");
}

EFI_STATUS EFIAPI BsInstallConfigurationTable(EFI_GUID *Guid, VOID *Table) {
  Platform &p = P();
  ServiceCall call(p, "BS.InstallConfigurationTable", Guid);
  if (call.Tracing()) {
    call.Args(GuidToString(Guid) + ", " + Ptr(Table));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  return call.Return(p.DoInstallConfigurationTable(Guid, Table));
}

EFI_STATUS EFIAPI BsLoadImage(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *, VOID *, UINTN, EFI_HANDLE *) {
  return Unsupported("BS.LoadImage");
}
EFI_STATUS EFIAPI BsStartImage(EFI_HANDLE, UINTN *, CHAR16 **) {
  return Unsupported("BS.StartImage");
}
EFI_STATUS EFIAPI BsExit(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16 *) {
  return Unsupported("BS.Exit");
}
// As the DXE core: a started image is asked to unload itself through its
// loaded image's Unload, EFI_UNSUPPORTED when it has none; an image never
// started is unloaded.
EFI_STATUS EFIAPI BsUnloadImage(EFI_HANDLE ImageHandle) {
  Platform &p = P();
  ServiceCall call(p, "BS.UnloadImage");
  if (call.Tracing()) {
    call.Args(Ptr(ImageHandle));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  Image *image = p.ImageOfHandle(ImageHandle);
  // A handle that belongs to no image and an image already unloaded get the same answer, and both
  // are turned away before any image code is called.
  if (image == nullptr || image->Unloaded()) {
    return call.Return(EFI_INVALID_PARAMETER);
  }
  // An image that was never started has had no chance to set itself up, so its Unload pointer is
  // not consulted and it goes straight to removal.
  if (image->Started()) {
    EFI_IMAGE_UNLOAD unload = image->LoadedImage().Unload;
    if (unload == nullptr) {
      return call.Return(EFI_UNSUPPORTED);
    }
    EFI_STATUS status = unload(ImageHandle);
    // The image can refuse to go: an error from its own Unload is returned unchanged and the image
    // stays loaded. The platform removes it only after the callback has succeeded, since the
    // callback's code lies in the image itself.
    if (EFI_ERROR(status)) {
      return call.Return(status);
    }
  }
  p.UnloadImage(*image);
  return call.Return(EFI_SUCCESS);
}

EFI_STATUS EFIAPI BsExitBootServices(EFI_HANDLE ImageHandle, UINTN MapKey) {
  Platform &p = P();
  ServiceCall call(p, "BS.ExitBootServices");
  if (call.Tracing()) {
    call.Args(Ptr(ImageHandle) + ", " + Hex(MapKey));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  // ImageHandle and MapKey are used only for the trace. BsGetMemoryMap is unsupported, so this
  // table hands out no map key that could be compared with the one given.
  p.SignalExitBootServices();
  return call.Return(EFI_SUCCESS);
}

EFI_STATUS EFIAPI BsGetNextMonotonicCount(UINT64 *Count) {
  Platform &p = P();
  ServiceCall call(p, "BS.GetNextMonotonicCount");
  // Count is an output pointer with no useful input value, so this thunk traces no arguments.
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  if (Count == nullptr) {
    return call.Return(EFI_INVALID_PARAMETER);
  }
  *Count = p.NextMonotonicCount();
  return call.Return(EFI_SUCCESS);
}

EFI_STATUS EFIAPI BsStall(UINTN Microseconds) {
  Platform &p = P();
  ServiceCall call(p, "BS.Stall");
  if (call.Tracing()) {
    call.Args(Hex(Microseconds));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  // The call returns at once without waiting. A polling loop that uses Stall as its delay
  // therefore runs through its retries at full speed.
  return call.Return(EFI_SUCCESS);
}

EFI_STATUS EFIAPI BsSetWatchdogTimer(UINTN Timeout, UINT64, UINTN, CHAR16 *) {
  Platform &p = P();
  ServiceCall call(p, "BS.SetWatchdogTimer");
  if (call.Tracing()) {
    call.Args(Hex(Timeout));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  // No timer is armed. The call is traced and can be made to fail, but a timeout has no later
  // effect.
  return call.Return(EFI_SUCCESS);
}

EFI_STATUS EFIAPI BsConnectController(EFI_HANDLE, EFI_HANDLE *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN) {
  return Unsupported("BS.ConnectController");
}
EFI_STATUS EFIAPI BsDisconnectController(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE) {
  return Unsupported("BS.DisconnectController");
}

EFI_STATUS EFIAPI BsOpenProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, VOID **Interface, EFI_HANDLE AgentHandle,
                                 EFI_HANDLE ControllerHandle, UINT32 Attributes) {
  Platform &p = P();
  ServiceCall call(p, "BS.OpenProtocol", Protocol);
  if (call.Tracing()) {
    call.Args(Ptr(Handle) + ", " + GuidToString(Protocol) + ", " + Ptr(AgentHandle) + ", " + Ptr(ControllerHandle) +
              ", " + Hex(Attributes));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  // Protocol is dereferenced by Find further down, so null has to be rejected first; tracing does
  // not depend on this check.
  if (Protocol == nullptr) {
    return call.Return(EFI_INVALID_PARAMETER);
  }
  // A TEST_PROTOCOL open only asks whether the protocol is present, so Interface may be null and
  // is never written. For other attributes it must be valid, and it is cleared before the
  // remaining checks so that a later failure leaves the caller with null and not a stale pointer.
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    if (Interface == nullptr) {
      return call.Return(EFI_INVALID_PARAMETER);
    }
    *Interface = nullptr;
  }
  // Attributes is compared as a whole value, not bit by bit. BY_DRIVER with EXCLUSIVE (0x10 | 0x20
  // = 0x30) is the one combination accepted; zero, or BY_DRIVER with GET_PROTOCOL (0x12), falls to
  // the default and is refused.
  switch (Attributes) {
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
      break;
    default:
      return call.Return(EFI_INVALID_PARAMETER);
  }
  // The two failures are kept apart: an unknown handle gives EFI_INVALID_PARAMETER, while a valid
  // handle that lacks the protocol gives EFI_UNSUPPORTED, which callers use as a normal probe
  // result.
  if (!p.Protocols().ValidHandle(Handle)) {
    return call.Return(EFI_INVALID_PARAMETER);
  }
  const ProtocolRecord *record = p.Protocols().Find(Handle, *Protocol);
  if (record == nullptr) {
    return call.Return(EFI_UNSUPPORTED);
  }
  // The agent and controller handles appear only in the trace and no record of the open is made
  // here, so apart from TEST_PROTOCOL each accepted attribute value gives the same result.
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    *Interface = record->interface;
  }
  return call.Return(EFI_SUCCESS);
}

EFI_STATUS EFIAPI BsCloseProtocol(EFI_HANDLE Handle, EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                                  EFI_HANDLE ControllerHandle) {
  Platform &p = P();
  ServiceCall call(p, "BS.CloseProtocol", Protocol);
  if (call.Tracing()) {
    call.Args(Ptr(Handle) + ", " + GuidToString(Protocol) + ", " + Ptr(AgentHandle) + ", " + Ptr(ControllerHandle));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  if (Protocol == nullptr || !p.Protocols().ValidHandle(Handle)) {
    return call.Return(EFI_INVALID_PARAMETER);
  }
  // Because BsOpenProtocol records no opens, there is nothing to remove. Success means only that
  // the protocol is present on the handle, so closing twice gives the same answer both times.
  return call.Return(p.Protocols().Find(Handle, *Protocol) != nullptr ? EFI_SUCCESS : EFI_NOT_FOUND);
}

EFI_STATUS EFIAPI BsOpenProtocolInformation(EFI_HANDLE, EFI_GUID *, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **, UINTN *) {
  return Unsupported("BS.OpenProtocolInformation");
}

EFI_STATUS EFIAPI BsProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer, UINTN *ProtocolBufferCount) {
  Platform &p = P();
  ServiceCall call(p, "BS.ProtocolsPerHandle");
  if (call.Tracing()) {
    call.Args(Ptr(Handle));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  // ValidHandle stands last in the condition, and both output pointers are known to be non-null
  // before anything is allocated.
  if (ProtocolBuffer == nullptr || ProtocolBufferCount == nullptr || !p.Protocols().ValidHandle(Handle)) {
    return call.Return(EFI_INVALID_PARAMETER);
  }
  std::vector<EFI_GUID> guids = p.Protocols().ProtocolsOn(Handle);
  // One allocation holds an array of pointers followed by the GUIDs they point to, so a single
  // FreePool by the caller releases everything. For three protocols with 8-byte pointers it takes
  // 3 * (8 + 16) = 72 bytes: pointers at offsets 0 to 23, GUIDs at 24 to 71.
  size_t bytes = guids.size() * (sizeof(EFI_GUID *) + sizeof(EFI_GUID));
  auto *block = static_cast<uint8_t *>(p.BootPool().AllocateFor(EfiBootServicesData, bytes, p.CurrentImage()));
  // The pointer array has to come first, because its address is what the caller receives and later
  // frees, so it must equal the start of the block.
  auto **pointers = reinterpret_cast<EFI_GUID **>(block);
  auto *copies = reinterpret_cast<EFI_GUID *>(block + guids.size() * sizeof(EFI_GUID *));
  for (size_t i = 0; i < guids.size(); ++i) {
    // The GUIDs are copied into the block because the vector they come from is destroyed on
    // return. Each pointer refers to its copy inside the same block.
    copies[i] = guids[i];
    pointers[i] = &copies[i];
  }
  *ProtocolBuffer = pointers;
  *ProtocolBufferCount = guids.size();
  return call.Return(EFI_SUCCESS);
}

EFI_STATUS EFIAPI BsLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Protocol, VOID *SearchKey,
                                       UINTN *NoHandles, EFI_HANDLE **Buffer) {
  Platform &p = P();
  ServiceCall call(p, "BS.LocateHandleBuffer", Protocol);
  if (call.Tracing()) {
    call.Args(std::string(SearchTypeName(SearchType)) + ", " + GuidToString(Protocol) + ", " + Ptr(SearchKey));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  // Both outputs are needed, and they are set to zero and null before the lookup, so a caller that
  // ignores a failed status sees an empty list.
  if (NoHandles == nullptr || Buffer == nullptr) {
    return call.Return(EFI_INVALID_PARAMETER);
  }
  *NoHandles = 0;
  *Buffer = nullptr;
  std::vector<EFI_HANDLE> handles;
  // The lookup passes true straight away, unlike LocateHandleInto. The buffer is allocated to fit
  // the result, so there is no size query that has to be kept apart from the real lookup.
  EFI_STATUS status = p.Protocols().LocateHandles(SearchType, Protocol, SearchKey, handles, true);
  if (EFI_ERROR(status)) {
    return call.Return(status);
  }
  // The block comes from the boot pool and belongs to the caller, who releases it with FreePool.
  // The current image is passed along with the request.
  auto *block = static_cast<EFI_HANDLE *>(
      p.BootPool().AllocateFor(EfiBootServicesData, handles.size() * sizeof(EFI_HANDLE), p.CurrentImage()));
  std::memcpy(block, handles.data(), handles.size() * sizeof(EFI_HANDLE));
  *Buffer = block;
  *NoHandles = handles.size();
  if (call.Tracing()) {
    call.Args(std::string(SearchTypeName(SearchType)) + ", " + GuidToString(Protocol) + ", " + Ptr(SearchKey) + " -> " +
              std::to_string(handles.size()) + " handles at " + Ptr(block));
  }
  return call.Return(EFI_SUCCESS);
}

EFI_STATUS EFIAPI BsLocateProtocol(EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  Platform &p = P();
  ServiceCall call(p, "BS.LocateProtocol", Protocol);
  if (call.Tracing()) {
    call.Args(GuidToString(Protocol) + ", " + Ptr(Registration));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  return call.Return(p.Protocols().LocateProtocol(Protocol, Registration, Interface));
}

// `args` was started by the variadic thunk that calls this; the analyzer
// does not follow an ms_abi list across the call.
Platform::InterfacePairs CollectPairs(VA_LIST &args) {
  Platform::InterfacePairs pairs;
  for (;;) {
    // The arguments carry no count, so a null GUID is the only end mark and callers must supply
    // one. It is tested before the interface is read, because no interface follows the terminator.
    auto *guid = VA_ARG(args, EFI_GUID *);  // NOLINT(clang-analyzer-valist.Uninitialized)
    if (guid == nullptr) {
      break;
    }
    auto *interface = VA_ARG(args, VOID *);
    // A null interface is kept as a normal entry; it does not end the list.
    pairs.emplace_back(guid, interface);
  }
  return pairs;
}

// Each pair begins with a separator because the text is appended to the handle's. An empty list
// adds nothing.
std::string PairsText(const Platform::InterfacePairs &pairs) {
  std::string text;
  for (const auto &[guid, interface] : pairs) {
    text += ", " + GuidToString(guid) + ", " + Ptr(interface);
  }
  return text;
}

EFI_STATUS EFIAPI BsInstallMultipleProtocolInterfaces(EFI_HANDLE *Handle, ...) {
  VA_LIST args;
  VA_START(args, Handle);
  // The variadic list is read once, into a vector, before anything else happens. The ServiceCall
  // needs the first GUID when it is constructed, and the trace and the platform then use the same
  // pairs.
  Platform::InterfacePairs pairs = CollectPairs(args);
  VA_END(args);
  Platform &p = P();
  // Only the first protocol identifies the call, even when several are given. The emptiness test
  // is required because front() on an empty vector is undefined; a list that holds just the
  // terminator reaches this case.
  ServiceCall call(p, "BS.InstallMultipleProtocolInterfaces", pairs.empty() ? nullptr : pairs.front().first);
  if (call.Tracing()) {
    call.Args(Ptr(Handle == nullptr ? nullptr : *Handle) + PairsText(pairs));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  return call.Return(p.DoInstallMultiple(Handle, pairs));
}

EFI_STATUS EFIAPI BsUninstallMultipleProtocolInterfaces(EFI_HANDLE Handle, ...) {
  VA_LIST args;
  VA_START(args, Handle);
  // Handle is passed by value here, whereas the install call takes a pointer, so the caller's own
  // variable cannot change.
  Platform::InterfacePairs pairs = CollectPairs(args);
  VA_END(args);
  Platform &p = P();
  ServiceCall call(p, "BS.UninstallMultipleProtocolInterfaces", pairs.empty() ? nullptr : pairs.front().first);
  if (call.Tracing()) {
    call.Args(Ptr(Handle) + PairsText(pairs));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  return call.Return(p.DoUninstallMultiple(Handle, pairs));
}

// Table-driven CRC-32 with the reflected polynomial, as UEFI uses for table headers. The 256-entry
// table is built on the first call and kept for later ones. The ASCII text "123456789" gives
// 0xCBF43926, and a size of zero gives 0.
uint32_t Crc32(const uint8_t *data, size_t size) {
  static uint32_t table[256];
  static bool ready = false;
  if (!ready) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) {
        // Each step shifts one bit out and folds in the polynomial if that bit was set. For i =
        // 128, seven plain shifts leave 1 and the eighth gives 0xEDB88320, so that is table[128].
        c = (c & 1) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
      }
      table[i] = c;
    }
    ready = true;
  }
  uint32_t crc = 0xFFFFFFFFU;
  for (size_t i = 0; i < size; ++i) {
    // The low byte of the running value, combined with the next data byte, selects the entry that
    // stands for eight single-bit steps, and the shift drops that byte.
    crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  }
  return crc ^ 0xFFFFFFFFU;
}

EFI_STATUS EFIAPI BsCalculateCrc32(VOID *Data, UINTN DataSize, UINT32 *Crc32Out) {
  Platform &p = P();
  ServiceCall call(p, "BS.CalculateCrc32");
  if (call.Tracing()) {
    call.Args(Ptr(Data) + ", " + Hex(DataSize));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  // A size of zero is refused as a bad argument, although Crc32 itself could handle it.
  if (Data == nullptr || DataSize == 0 || Crc32Out == nullptr) {
    return call.Return(EFI_INVALID_PARAMETER);
  }
  *Crc32Out = Crc32(static_cast<const uint8_t *>(Data), DataSize);
  return call.Return(EFI_SUCCESS);
}

VOID EFIAPI BsCopyMem(VOID *Destination, VOID *Source, UINTN Length) {
  Platform &p = P();
  ServiceCall call(p, "BS.CopyMem");
  if (call.Tracing()) {
    call.Args(Ptr(Destination) + ", " + Ptr(Source) + ", " + Hex(Length));
  }
  // Passing null to memmove is undefined even for zero bytes, so an empty copy skips the call.
  // BsSetMem guards memset in the same way.
  if (Length != 0) {
    // The source and destination of CopyMem may overlap, so memmove is needed; memcpy would be
    // undefined for such a call.
    std::memmove(Destination, Source, Length);
  }
}

VOID EFIAPI BsSetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  Platform &p = P();
  ServiceCall call(p, "BS.SetMem");
  if (call.Tracing()) {
    call.Args(Ptr(Buffer) + ", " + Hex(Size) + ", " + Hex(Value));
  }
  if (Size != 0) {
    // The UEFI service takes size before value and memset takes value before size, so the
    // arguments change places here.
    std::memset(Buffer, Value, Size);
  }
}

// --- Runtime services ------------------------------------------------------------
EFI_STATUS EFIAPI RtGetTime(EFI_TIME *, EFI_TIME_CAPABILITIES *) {
  return Unsupported("RT.GetTime");
}
EFI_STATUS EFIAPI RtSetTime(EFI_TIME *) {
  return Unsupported("RT.SetTime");
}
EFI_STATUS EFIAPI RtGetWakeupTime(BOOLEAN *, BOOLEAN *, EFI_TIME *) {
  return Unsupported("RT.GetWakeupTime");
}
EFI_STATUS EFIAPI RtSetWakeupTime(BOOLEAN, EFI_TIME *) {
  return Unsupported("RT.SetWakeupTime");
}
EFI_STATUS EFIAPI RtSetVirtualAddressMap(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *) {
  return Unsupported("RT.SetVirtualAddressMap");
}
EFI_STATUS EFIAPI RtConvertPointer(UINTN, VOID **) {
  return Unsupported("RT.ConvertPointer");
}

}  // namespace

// Shared by the runtime services and the SMM variable protocol.
EFI_STATUS VariableGet(const char *service, CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 *Attributes,
                       UINTN *DataSize, VOID *Data) {
  Platform &p = P();
  // The caller supplies the service name, so a call is recorded under the interface it came
  // through although the code is shared.
  ServiceCall call(p, service, VendorGuid);
  if (call.Tracing()) {
    call.Args("\"" + FromUcs2(VariableName) + "\", " + GuidToString(VendorGuid) + ", " +
              (DataSize != nullptr ? Hex(*DataSize) : std::string("NULL")) + ", " + Ptr(Data));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  // UEFI limits which variables can be read after ExitBootServices, so the store is given the exit
  // state with each lookup.
  EFI_STATUS status =
      p.Variables().GetVariable(VariableName, VendorGuid, Attributes, DataSize, Data, p.BootServicesExited());
  // DataSize is read only for the two statuses where it holds a meaningful size: the bytes
  // returned on success, or the bytes needed when the buffer was too small. On other errors it may
  // be null.
  if (call.Tracing() && (status == EFI_SUCCESS || status == EFI_BUFFER_TOO_SMALL)) {
    call.ReturnText(StatusName(status) + ", size " + Hex(*DataSize));
  }
  return call.Return(status);
}

EFI_STATUS VariableGetNext(const char *service, UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid) {
  Platform &p = P();
  ServiceCall call(p, service, VendorGuid);
  if (call.Tracing()) {
    // Only the size is traced, since the name buffer is overwritten with the next name as the
    // caller walks through the variables.
    call.Args(VariableNameSize != nullptr ? Hex(*VariableNameSize) : std::string("NULL"));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  return call.Return(
      p.Variables().GetNextVariableName(VariableNameSize, VariableName, VendorGuid, p.BootServicesExited()));
}

EFI_STATUS VariableSet(const char *service, CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 Attributes,
                       UINTN DataSize, VOID *Data) {
  Platform &p = P();
  ServiceCall call(p, service, VendorGuid);
  if (call.Tracing()) {
    call.Args("\"" + FromUcs2(VariableName) + "\", " + GuidToString(VendorGuid) + ", " + Hex(Attributes) + ", " +
              Hex(DataSize));
  }
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  return call.Return(p.Variables().SetVariable(VariableName, VendorGuid, Attributes, DataSize, Data));
}

namespace {

EFI_STATUS EFIAPI RtGetVariable(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 *Attributes, UINTN *DataSize,
                                VOID *Data) {
  // The runtime variable thunks add nothing but their service name; tracing, faults and the store
  // access are handled in the shared functions.
  return VariableGet("RT.GetVariable", VariableName, VendorGuid, Attributes, DataSize, Data);
}
EFI_STATUS EFIAPI RtGetNextVariableName(UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid) {
  return VariableGetNext("RT.GetNextVariableName", VariableNameSize, VariableName, VendorGuid);
}
EFI_STATUS EFIAPI RtSetVariable(CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 Attributes, UINTN DataSize,
                                VOID *Data) {
  return VariableSet("RT.SetVariable", VariableName, VendorGuid, Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI RtGetNextHighMonotonicCount(UINT32 *HighCount) {
  Platform &p = P();
  ServiceCall call(p, "RT.GetNextHighMonotonicCount");
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  if (HighCount == nullptr) {
    return call.Return(EFI_INVALID_PARAMETER);
  }
  *HighCount = static_cast<UINT32>(p.NextMonotonicCount() >> 32) + 1;
  return call.Return(EFI_SUCCESS);
}

VOID EFIAPI RtResetSystem(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN, VOID *) {
  Platform &p = P();
  ServiceCall call(p, "RT.ResetSystem");
  if (call.Tracing()) {
    call.Args(Hex(static_cast<uint64_t>(ResetType)) + ", " + StatusName(ResetStatus));
  }
  // Nothing is reset and control returns to the caller, which on real firmware it would not. The
  // request is noted as an anomaly with its status, so a run can be checked for it afterwards.
  p.NoteAnomaly("reset-system", StatusName(ResetStatus));
}

EFI_STATUS EFIAPI RtUpdateCapsule(EFI_CAPSULE_HEADER **, UINTN, EFI_PHYSICAL_ADDRESS) {
  return Unsupported("RT.UpdateCapsule");
}
EFI_STATUS EFIAPI RtQueryCapsuleCapabilities(EFI_CAPSULE_HEADER **, UINTN, UINT64 *, EFI_RESET_TYPE *) {
  return Unsupported("RT.QueryCapsuleCapabilities");
}
EFI_STATUS EFIAPI RtQueryVariableInfo(UINT32, UINT64 *, UINT64 *, UINT64 *) {
  return Unsupported("RT.QueryVariableInfo");
}

}  // namespace

EFI_STATUS Platform::DoInstallMultiple(EFI_HANDLE *handle, const InterfacePairs &pairs) {
  if (handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // All or nothing, with notifications held back until the end.
  EFI_TPL old = DoRaiseTpl(TPL_NOTIFY);
  // If *handle is null, the first Install may create a handle and store it there. The caller's
  // value is kept so that a failure can put it back.
  EFI_HANDLE original = *handle;
  EFI_STATUS status = EFI_SUCCESS;
  size_t installed = 0;
  // installed counts the pairs that succeeded and, after a failure, is also the index of the one
  // that failed. If the third of four pairs fails it stays at 2, so pairs 0 and 1 are undone. An
  // empty list succeeds and changes nothing.
  for (; installed < pairs.size(); ++installed) {
    status = protocols_.Install(handle, pairs[installed].first, pairs[installed].second, false);
    if (EFI_ERROR(status)) {
      break;
    }
  }
  if (EFI_ERROR(status)) {
    for (size_t i = 0; i < installed; ++i) {
      // The rollback uses *handle and not original, because the handle may have been created by
      // the first Install. It is reset to the caller's value only after this loop.
      protocols_.Uninstall(*handle, pairs[i].first, pairs[i].second);
    }
    *handle = original;
  }
  // This runs on both paths, and only after any rollback. Lowering the level sooner could let
  // notifications run against a half-installed set.
  DoRestoreTpl(old);
  return status;
}

EFI_STATUS Platform::DoUninstallMultiple(EFI_HANDLE handle, const InterfacePairs &pairs) {
  size_t removed = 0;
  EFI_STATUS status = EFI_SUCCESS;
  // As in DoInstallMultiple, the counter marks how many pairs were dealt with before a failure, so
  // the failing pair itself is not put back.
  for (; removed < pairs.size(); ++removed) {
    status = protocols_.Uninstall(handle, pairs[removed].first, pairs[removed].second);
    if (EFI_ERROR(status)) {
      break;
    }
  }
  if (EFI_ERROR(status)) {
    for (size_t i = 0; i < removed; ++i) {
      // Install takes a pointer to the handle and may write through it, so each pass gives it a
      // fresh copy of the original.
      EFI_HANDLE h = handle;
      protocols_.Install(&h, pairs[i].first, pairs[i].second, false);
    }
    // The status of the failing pair is replaced, so the caller sees EFI_INVALID_PARAMETER
    // whatever the cause was.
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

// Fills the three tables, which are members of this object and point to one another. The boot and
// runtime tables come first, since the system table refers to both. A new service has to be
// assigned before its table's checksum is computed.
void Platform::BuildTables() {
  EFI_BOOT_SERVICES &bs = bootServices_;
  bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  bs.Hdr.Revision = EFI_SPECIFICATION_VERSION;
  bs.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  bs.RaiseTPL = BsRaiseTpl;
  bs.RestoreTPL = BsRestoreTpl;
  bs.AllocatePages = BsAllocatePages;
  bs.FreePages = BsFreePages;
  bs.GetMemoryMap = BsGetMemoryMap;
  bs.AllocatePool = BsAllocatePool;
  bs.FreePool = BsFreePool;
  bs.CreateEvent = BsCreateEvent;
  bs.SetTimer = BsSetTimer;
  bs.WaitForEvent = BsWaitForEvent;
  bs.SignalEvent = BsSignalEvent;
  bs.CloseEvent = BsCloseEvent;
  bs.CheckEvent = BsCheckEvent;
  bs.InstallProtocolInterface = BsInstallProtocolInterface;
  bs.ReinstallProtocolInterface = BsReinstallProtocolInterface;
  bs.UninstallProtocolInterface = BsUninstallProtocolInterface;
  bs.HandleProtocol = BsHandleProtocol;
  bs.Reserved = nullptr;
  bs.RegisterProtocolNotify = BsRegisterProtocolNotify;
  bs.LocateHandle = BsLocateHandle;
  bs.LocateDevicePath = BsLocateDevicePath;
  bs.InstallConfigurationTable = BsInstallConfigurationTable;
  bs.LoadImage = BsLoadImage;
  bs.StartImage = BsStartImage;
  bs.Exit = BsExit;
  bs.UnloadImage = BsUnloadImage;
  bs.ExitBootServices = BsExitBootServices;
  bs.GetNextMonotonicCount = BsGetNextMonotonicCount;
  bs.Stall = BsStall;
  bs.SetWatchdogTimer = BsSetWatchdogTimer;
  bs.ConnectController = BsConnectController;
  bs.DisconnectController = BsDisconnectController;
  bs.OpenProtocol = BsOpenProtocol;
  bs.CloseProtocol = BsCloseProtocol;
  bs.OpenProtocolInformation = BsOpenProtocolInformation;
  bs.ProtocolsPerHandle = BsProtocolsPerHandle;
  bs.LocateHandleBuffer = BsLocateHandleBuffer;
  bs.LocateProtocol = BsLocateProtocol;
  bs.InstallMultipleProtocolInterfaces = BsInstallMultipleProtocolInterfaces;
  bs.UninstallMultipleProtocolInterfaces = BsUninstallMultipleProtocolInterfaces;
  bs.CalculateCrc32 = BsCalculateCrc32;
  bs.CopyMem = BsCopyMem;
  bs.SetMem = BsSetMem;
  bs.CreateEventEx = BsCreateEventEx;
  // The checksum covers the whole table including its own field, so that field must be zero during
  // the calculation. Any later change to an entry makes the stored value stale until both steps
  // are repeated.
  bs.Hdr.CRC32 = 0;
  bs.Hdr.CRC32 = Crc32(reinterpret_cast<const uint8_t *>(&bs), sizeof(bs));

  EFI_RUNTIME_SERVICES &rt = runtimeServices_;
  rt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  rt.Hdr.Revision = EFI_SPECIFICATION_VERSION;
  rt.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  rt.GetTime = RtGetTime;
  rt.SetTime = RtSetTime;
  rt.GetWakeupTime = RtGetWakeupTime;
  rt.SetWakeupTime = RtSetWakeupTime;
  rt.SetVirtualAddressMap = RtSetVirtualAddressMap;
  rt.ConvertPointer = RtConvertPointer;
  rt.GetVariable = RtGetVariable;
  rt.GetNextVariableName = RtGetNextVariableName;
  rt.SetVariable = RtSetVariable;
  rt.GetNextHighMonotonicCount = RtGetNextHighMonotonicCount;
  rt.ResetSystem = RtResetSystem;
  rt.UpdateCapsule = RtUpdateCapsule;
  rt.QueryCapsuleCapabilities = RtQueryCapsuleCapabilities;
  rt.QueryVariableInfo = RtQueryVariableInfo;
  // The same two steps as for the boot services, once the last runtime entry is in place.
  rt.Hdr.CRC32 = 0;
  rt.Hdr.CRC32 = Crc32(reinterpret_cast<const uint8_t *>(&rt), sizeof(rt));

  // The text is held in a member because the system table stores only a pointer into it. Changing
  // the string later could move its buffer and leave FirmwareVendor dangling.
  firmwareVendor_ = u"Pelorin emulated platform";
  EFI_SYSTEM_TABLE &st = systemTable_;
  st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  st.Hdr.Revision = EFI_SPECIFICATION_VERSION;
  st.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  st.FirmwareVendor = reinterpret_cast<CHAR16 *>(firmwareVendor_.data());
  st.FirmwareRevision = 0x00010000;
  // These are addresses of this object's own members, so the tables are valid only while the
  // Platform lives and stays where it is.
  st.RuntimeServices = &rt;
  st.BootServices = &bs;
  // Called last, when the other system table fields set here are in place.
  UpdateConfigurationTablePointers();
}

// Gives code outside the anonymous namespace access to the same CRC routine that the tables and
// BsCalculateCrc32 use, so their results agree.
uint32_t HostCrc32(const uint8_t *data, size_t size) {
  return Crc32(data, size);
}

}  // namespace pelorin::host
