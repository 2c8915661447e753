// Declarations shared between the platform's source files only.
#pragma once

#include <cstdio>
#include <string>

#include "Host/Base/Hex.h"
#include "Host/Platform/Platform.h"

namespace pelorin::host {

// Trace text of a number and of a pointer ("NULL" for none).

inline std::string Ptr(const void *p) {
  return p == nullptr ? std::string("NULL") : Hex(reinterpret_cast<uintptr_t>(p));
}

// The platform every thunk serves.
inline Platform &P() {
  return Platform::Current();
}

// A member the platform does not emulate: traced, recorded, EFI_UNSUPPORTED
// (or the fault a test asked for).
inline EFI_STATUS Unsupported(const char *service) {
  Platform &p = P();
  ServiceCall call(p, service);
  call.MarkUnsupported();
  p.NoteAnomaly("unsupported-service", service);
  if (call.Faulted()) {
    return call.Return(call.FaultStatus());
  }
  return call.Return(EFI_UNSUPPORTED);
}

EFI_STATUS VariableGet(const char *service, CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 *Attributes,
                       UINTN *DataSize, VOID *Data);
EFI_STATUS VariableGetNext(const char *service, UINTN *VariableNameSize, CHAR16 *VariableName, EFI_GUID *VendorGuid);
EFI_STATUS VariableSet(const char *service, CHAR16 *VariableName, EFI_GUID *VendorGuid, UINT32 Attributes,
                       UINTN DataSize, VOID *Data);
uint32_t HostCrc32(const uint8_t *data, size_t size);

}  // namespace pelorin::host
