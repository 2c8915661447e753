/** @file
  Reads of physical memory in the host build, served by the emulated
  platform through gKitHostHooks. Memory the platform does not know
  reads as 0.
**/

extern "C" {
#include <Base.h>
#include <Library/PhysicalMemoryLib.h>
#include <Library/KitHostHooks.h>
#include <Library/BaseMemoryLib.h>
}

extern "C" {

KIT_HOST_HOOKS  *gKitHostHooks = nullptr;

/**
  Reads Size bytes through the platform; zero-fills Buffer and returns
  FALSE when that is not possible.
**/
static
BOOLEAN
HostReadPhysical (
  IN  UINT64  Address,
  IN  UINTN   Size,
  OUT VOID    *Buffer
  )
{
  KIT_HOST_HOOKS  *Hooks;

  Hooks = gKitHostHooks;
  if ((Hooks != nullptr) && (Hooks->ReadPhysical != nullptr) && Hooks->ReadPhysical (Address, Buffer, Size)) {
    return TRUE;
  }

  ZeroMem (Buffer, Size);
  return FALSE;
}

UINT8
EFIAPI
PhysicalRead8 (
  IN UINTN  Address
  )
{
  UINT8  Value;

  HostReadPhysical (Address, sizeof (Value), &Value);
  return Value;
}

UINT16
EFIAPI
PhysicalRead16 (
  IN UINTN  Address
  )
{
  UINT16  Value;

  HostReadPhysical (Address, sizeof (Value), &Value);
  return Value;
}

UINT32
EFIAPI
PhysicalRead32 (
  IN UINTN  Address
  )
{
  UINT32  Value;

  HostReadPhysical (Address, sizeof (Value), &Value);
  return Value;
}

UINT64
EFIAPI
PhysicalRead64 (
  IN UINTN  Address
  )
{
  UINT64  Value;

  HostReadPhysical (Address, sizeof (Value), &Value);
  return Value;
}

BOOLEAN
EFIAPI
PhysicalReadBuffer (
  IN  UINTN  Address,
  IN  UINTN  Size,
  OUT VOID   *Buffer
  )
{
  return HostReadPhysical (Address, Size, Buffer);
}

}  // extern "C"
