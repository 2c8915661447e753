/** @file
  UEFI library class: helpers over the boot services.
**/

#ifndef KIT_LIBRARY_UEFI_LIB_H_
#define KIT_LIBRARY_UEFI_LIB_H_

#include <Uefi.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
  Creates an EVT_NOTIFY_SIGNAL event at NotifyTpl that calls
  NotifyFunction (NotifyContext), registers it for installations of
  ProtocolGuid (the registration key goes to *Registration), and signals
  it once so that the function also sees interfaces installed earlier.
  Returns the event, or NULL when it could not be created.
**/
EFI_EVENT
EFIAPI
EfiCreateProtocolNotifyEvent (
  IN  EFI_GUID          *ProtocolGuid,
  IN  EFI_TPL           NotifyTpl,
  IN  EFI_EVENT_NOTIFY  NotifyFunction,
  IN  VOID              *NotifyContext OPTIONAL,
  OUT VOID              **Registration
  );

/**
  Looks TableGuid up in the system configuration table.
  EFI_NOT_FOUND when it is not there.
**/
EFI_STATUS
EFIAPI
EfiGetSystemConfigurationTable (
  IN  EFI_GUID  *TableGuid,
  OUT VOID      **Table
  );

/**
  Constructor of the library; it has nothing to set up.
**/
EFI_STATUS
EFIAPI
UefiLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  );

#ifdef __cplusplus
}
#endif

#endif
