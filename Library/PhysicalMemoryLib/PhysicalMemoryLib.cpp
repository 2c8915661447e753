/** @file
  Reads of physical memory in firmware: boot-time memory is
  identity-mapped, so an address is read in place.
**/

extern "C" {
#include <Base.h>
#include <Library/PhysicalMemoryLib.h>
}

extern "C" {

UINT8
EFIAPI
PhysicalRead8 (
  IN UINTN  Address
  )
{
  return *(volatile UINT8 *)Address;
}

UINT16
EFIAPI
PhysicalRead16 (
  IN UINTN  Address
  )
{
  return *(volatile UINT16 *)Address;
}

UINT32
EFIAPI
PhysicalRead32 (
  IN UINTN  Address
  )
{
  return *(volatile UINT32 *)Address;
}

UINT64
EFIAPI
PhysicalRead64 (
  IN UINTN  Address
  )
{
  return *(volatile UINT64 *)Address;
}

BOOLEAN
EFIAPI
PhysicalReadBuffer (
  IN  UINTN  Address,
  IN  UINTN  Size,
  OUT VOID   *Buffer
  )
{
  volatile UINT8  *Source;
  UINT8           *Destination;

  Source      = (volatile UINT8 *)Address;
  Destination = (UINT8 *)Buffer;
  for (UINTN Index = 0; Index < Size; Index++) {
    Destination[Index] = Source[Index];
  }

  return TRUE;
}

}  // extern "C"
