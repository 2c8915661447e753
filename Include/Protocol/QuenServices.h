/** @file
  Runtime-interface services protocol of the firmware maker. The
  registration library uses its third and fourth members only.
**/

#ifndef QUEN_SERVICES_PROTOCOL_H_
#define QUEN_SERVICES_PROTOCOL_H_

#define QUEN_SERVICES_PROTOCOL_GUID \
  { 0x1C2E4602, 0xE3BA, 0x4B07, { 0xE3, 0xB8, 0x35, 0x55, 0xA5, 0x1C, 0x61, 0x3A } }

typedef EFI_STATUS (EFIAPI *QUEN_REGISTER_RUNTIME_POINTER)(IN VOID *Pointer);
typedef EFI_STATUS (EFIAPI *QUEN_REMOVE_RUNTIME_POINTER)(IN VOID *Pointer);

typedef struct {
  VOID                             *Reserved0;   ///< not used by this package
  VOID                             *Reserved1;   ///< not used by this package
  QUEN_REGISTER_RUNTIME_POINTER    RegisterRuntimePointer;
  QUEN_REMOVE_RUNTIME_POINTER      RemoveRuntimePointer;
} QUEN_SERVICES_PROTOCOL;

STATIC_ASSERT (OFFSET_OF (QUEN_SERVICES_PROTOCOL, RegisterRuntimePointer) == 16, "RegisterRuntimePointer is the third member");
STATIC_ASSERT (OFFSET_OF (QUEN_SERVICES_PROTOCOL, RemoveRuntimePointer) == 24, "RemoveRuntimePointer is the fourth member");

extern EFI_GUID  gQuenServicesProtocolGuid;

#endif
