/** @file
  Helpers over the boot services: protocol notification events and the
  system configuration table.
**/

extern "C" {
#include <Uefi.h>
#include <Library/UefiLib.h>
#include <Library/UefiBootServicesTableLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
}

extern "C" {

EFI_STATUS
EFIAPI
UefiLibConstructor (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  return EFI_SUCCESS;
}

EFI_EVENT
EFIAPI
EfiCreateProtocolNotifyEvent (
  IN  EFI_GUID          *ProtocolGuid,
  IN  EFI_TPL           NotifyTpl,
  IN  EFI_EVENT_NOTIFY  NotifyFunction,
  IN  VOID              *NotifyContext OPTIONAL,
  OUT VOID              **Registration
  )
{
  EFI_STATUS  Status;
  EFI_EVENT   Event;

  ASSERT (ProtocolGuid != ((void *) 0));
  ASSERT (NotifyFunction != ((void *) 0));
  ASSERT (Registration != ((void *) 0));
  if ((ProtocolGuid == nullptr) || (NotifyFunction == nullptr) || (Registration == nullptr)) {
    return nullptr;
  }

  //
  // The event whose signal runs the notify function.
  //
  Event  = nullptr;
  Status = gBS->CreateEvent (EVT_NOTIFY_SIGNAL, NotifyTpl, NotifyFunction, NotifyContext, &Event);
  ASSERT_EFI_ERROR (Status);
  if (EFI_ERROR (Status)) {
    return nullptr;
  }

  //
  // Signal it on every installation of the protocol. An event that is
  // not registered would never fire again: close it.
  //
  Status = gBS->RegisterProtocolNotify (ProtocolGuid, Event, Registration);
  ASSERT_EFI_ERROR (Status);
  if (EFI_ERROR (Status)) {
    gBS->CloseEvent (Event);
    return nullptr;
  }

  //
  // Signal it once now, so that the function also finds an interface
  // installed before the registration.
  //
  Status = gBS->SignalEvent (Event);
  ASSERT_EFI_ERROR (Status);

  return Event;
}

EFI_STATUS
EFIAPI
EfiGetSystemConfigurationTable (
  IN  EFI_GUID  *TableGuid,
  OUT VOID      **Table
  )
{
  ASSERT (TableGuid != ((void *) 0));
  ASSERT (Table != ((void *) 0));
  if ((TableGuid == nullptr) || (Table == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }

  *Table = nullptr;
  if ((gST == nullptr) || (gST->ConfigurationTable == nullptr)) {
    return EFI_NOT_FOUND;
  }

  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; Index++) {
    if (CompareGuid (TableGuid, &gST->ConfigurationTable[Index].VendorGuid)) {
      *Table = gST->ConfigurationTable[Index].VendorTable;
      return EFI_SUCCESS;
    }
  }

  return EFI_NOT_FOUND;
}

}  // extern "C"
