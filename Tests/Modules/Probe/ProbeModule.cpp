/** @file
  Probe module of the platform tests: module code that calls the boot
  services the way a driver does, with functions the tests call by name.
**/

extern "C" {
#include <Uefi.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include "../Empty/TestDebugLib.h"
}

extern "C" {

EFI_HANDLE         mProbeImageHandle;
EFI_SYSTEM_TABLE   *mProbeSystemTable;
EFI_BOOT_SERVICES  *mProbeBootServices;

///
/// Status the entry function returns; tests set it before Start.
///
EFI_STATUS  mProbeEntryStatus = EFI_SUCCESS;

///
/// Counts calls of ProbeIncrement; starts at 0 in every load.
///
UINT32  mProbeCounter;

///
/// Contexts of the notify calls, in call order, with the TPL of each.
///
UINTN    mProbeNotifyLog[16];
EFI_TPL  mProbeNotifyTpl[16];
UINT32   mProbeNotifyCount;

///
/// Bytes each notify call allocates from pool (0: none).
///
UINTN  mProbeNotifyAllocation;

EFI_STATUS
EFIAPI
TestModuleEntry (
  IN EFI_HANDLE        ImageHandle,
  IN EFI_SYSTEM_TABLE  *SystemTable
  )
{
  mProbeImageHandle  = ImageHandle;
  mProbeSystemTable  = SystemTable;
  mProbeBootServices = SystemTable->BootServices;
  return mProbeEntryStatus;
}

UINT32
EFIAPI
ProbeIncrement (
  VOID
  )
{
  mProbeCounter++;
  return mProbeCounter;
}

VOID
EFIAPI
ProbeNotify (
  IN EFI_EVENT  Event,
  IN VOID       *Context
  )
{
  VOID     *Buffer;
  EFI_TPL  Tpl;

  Tpl = mProbeBootServices->RaiseTPL (TPL_HIGH_LEVEL);
  mProbeBootServices->RestoreTPL (Tpl);
  if (mProbeNotifyCount < 16) {
    mProbeNotifyLog[mProbeNotifyCount] = (UINTN)Context;
    mProbeNotifyTpl[mProbeNotifyCount] = Tpl;
    mProbeNotifyCount++;
  }
  if (mProbeNotifyAllocation != 0) {
    mProbeBootServices->AllocatePool (EfiBootServicesData, mProbeNotifyAllocation, &Buffer);
  }
}

EFI_STATUS
EFIAPI
ProbeCreateEvent (
  IN  UINT32          Type,
  IN  EFI_TPL         NotifyTpl,
  IN  CONST EFI_GUID  *Group,
  IN  UINTN           Context,
  OUT EFI_EVENT       *Event
  )
{
  return mProbeBootServices->CreateEventEx (Type, NotifyTpl, ProbeNotify, (VOID *)Context, Group, Event);
}

VOID *
EFIAPI
ProbeAllocate (
  IN UINTN  Size
  )
{
  VOID        *Buffer;
  EFI_STATUS  Status;

  Buffer = nullptr;
  Status = mProbeBootServices->AllocatePool (EfiBootServicesData, Size, &Buffer);
  if (EFI_ERROR (Status)) {
    return nullptr;
  }
  return Buffer;
}

EFI_STATUS
EFIAPI
ProbeInstallTwo (
  IN OUT EFI_HANDLE  *Handle,
  IN     EFI_GUID    *First,
  IN     VOID        *FirstInterface,
  IN     EFI_GUID    *Second,
  IN     VOID        *SecondInterface
  )
{
  return mProbeBootServices->InstallMultipleProtocolInterfaces (
                               Handle,
                               First,
                               FirstInterface,
                               Second,
                               SecondInterface,
                               nullptr
                               );
}

EFI_STATUS
EFIAPI
ProbeUninstallTwo (
  IN EFI_HANDLE  Handle,
  IN EFI_GUID    *First,
  IN VOID        *FirstInterface,
  IN EFI_GUID    *Second,
  IN VOID        *SecondInterface
  )
{
  return mProbeBootServices->UninstallMultipleProtocolInterfaces (
                               Handle,
                               First,
                               FirstInterface,
                               Second,
                               SecondInterface,
                               nullptr
                               );
}

/**
  Fills a 16-byte local array with 0x5A, then zeroes its first Length
  bytes: with more than 16, the host build's bounded fill stops the run.

  @return The sum of the array's bytes.
**/
UINTN
EFIAPI
ProbeZeroLocal (
  IN UINTN  Length
  )
{
  UINT8  Local[16];
  UINTN  Sum;
  UINTN  Index;

  SetMem (Local, sizeof (Local), 0x5A);
  ZeroMem (Local, Length);
  Sum = 0;
  for (Index = 0; Index < sizeof (Local); Index++) {
    Sum += Local[Index];
  }

  return Sum;
}

VOID
EFIAPI
ProbeBreakpoint (
  VOID
  )
{
  __asm__ __volatile__ ("int3");
}

}  // extern "C"
