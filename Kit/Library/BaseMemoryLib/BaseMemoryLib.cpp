/** @file
  Memory copy, fill and compare, and GUID helpers.

  Byte loops only: the routines must work on any alignment and must not
  depend on a C library.
**/

extern "C" {
#include <Base.h>
#define KIT_BASE_MEMORY_LIB_IMPLEMENTATION
#include <Library/BaseMemoryLib.h>
}

extern "C" {

VOID *
EFIAPI
CopyMem (
  OUT VOID       *DestinationBuffer,
  IN  CONST VOID *SourceBuffer,
  IN  UINTN      Length
  )
{
  volatile UINT8  *Destination;
  CONST UINT8     *Source;

  if ((Length == 0) || (DestinationBuffer == SourceBuffer)) {
    return DestinationBuffer;
  }

  Destination = (volatile UINT8 *)DestinationBuffer;
  Source      = (CONST UINT8 *)SourceBuffer;

  //
  // Copy backwards when the destination starts inside the source, so
  // that overlapping bytes are read before they are overwritten.
  //
  if (((UINTN)Destination > (UINTN)Source) && ((UINTN)Destination - (UINTN)Source < Length)) {
    while (Length > 0) {
      Length--;
      Destination[Length] = Source[Length];
    }
  } else {
    for (UINTN Index = 0; Index < Length; Index++) {
      Destination[Index] = Source[Index];
    }
  }

  return DestinationBuffer;
}

VOID *
EFIAPI
SetMem (
  OUT VOID  *Buffer,
  IN  UINTN Length,
  IN  UINT8 Value
  )
{
  volatile UINT8  *Pointer;

  Pointer = (volatile UINT8 *)Buffer;
  for (UINTN Index = 0; Index < Length; Index++) {
    Pointer[Index] = Value;
  }

  return Buffer;
}

VOID *
EFIAPI
ZeroMem (
  OUT VOID  *Buffer,
  IN  UINTN Length
  )
{
  return SetMem (Buffer, Length, 0);
}

INTN
EFIAPI
CompareMem (
  IN CONST VOID  *DestinationBuffer,
  IN CONST VOID  *SourceBuffer,
  IN UINTN       Length
  )
{
  CONST UINT8  *Destination;
  CONST UINT8  *Source;

  if ((Length == 0) || (DestinationBuffer == SourceBuffer)) {
    return 0;
  }

  Destination = (CONST UINT8 *)DestinationBuffer;
  Source      = (CONST UINT8 *)SourceBuffer;
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Destination[Index] != Source[Index]) {
      return (INTN)Destination[Index] - (INTN)Source[Index];
    }
  }

  return 0;
}

BOOLEAN
EFIAPI
CompareGuid (
  IN CONST GUID  *Guid1,
  IN CONST GUID  *Guid2
  )
{
  return (BOOLEAN)(CompareMem (Guid1, Guid2, sizeof (GUID)) == 0);
}

GUID *
EFIAPI
CopyGuid (
  OUT GUID       *DestinationGuid,
  IN  CONST GUID *SourceGuid
  )
{
  CopyMem (DestinationGuid, SourceGuid, sizeof (GUID));
  return DestinationGuid;
}

BOOLEAN
EFIAPI
IsZeroGuid (
  IN CONST GUID  *Guid
  )
{
  CONST UINT8  *Bytes;

  Bytes = (CONST UINT8 *)Guid;
  for (UINTN Index = 0; Index < sizeof (GUID); Index++) {
    if (Bytes[Index] != 0) {
      return FALSE;
    }
  }

  return TRUE;
}

}  // extern "C"
