/** @file
  ASCII string routines, bounded by PcdMaximumAsciiStringLength.

  These routines raise no assertions: the debug library itself measures
  and copies its strings with them.
**/

extern "C" {
#include <Base.h>
#include <Library/BaseLib.h>
#include <Library/PcdLib.h>
}

extern "C" {

/**
  Bound on string lengths; 0 when the build sets none.
**/
static
UINTN
AsciiStringBound (
  VOID
  )
{
  return (UINTN)PcdGet32 (PcdMaximumAsciiStringLength);
}

/**
  TRUE when the Size1 bytes at Base1 and the Size2 bytes at Base2 share
  at least one byte.
**/
static
BOOLEAN
AsciiRangesOverlap (
  IN CONST VOID  *Base1,
  IN UINTN       Size1,
  IN CONST VOID  *Base2,
  IN UINTN       Size2
  )
{
  UINTN  Start1;
  UINTN  Start2;

  Start1 = (UINTN)Base1;
  Start2 = (UINTN)Base2;
  if (Start1 <= Start2) {
    return (BOOLEAN)(Start2 - Start1 < Size1);
  }

  return (BOOLEAN)(Start1 - Start2 < Size2);
}

UINTN
EFIAPI
AsciiStrLen (
  IN CONST CHAR8  *String
  )
{
  UINTN  Bound;
  UINTN  Length;

  if (String == nullptr) {
    return 0;
  }

  //
  // A string that reaches the bound without a NUL counts as that long.
  //
  Bound = AsciiStringBound ();
  for (Length = 0; (Bound == 0) || (Length < Bound); Length++) {
    if (String[Length] == '\0') {
      break;
    }
  }

  return Length;
}

UINTN
EFIAPI
AsciiStrSize (
  IN CONST CHAR8  *String
  )
{
  if (String == nullptr) {
    return 0;
  }

  return AsciiStrLen (String) + 1;
}

UINTN
EFIAPI
AsciiStrnLenS (
  IN CONST CHAR8  *String,
  IN UINTN        MaxSize
  )
{
  UINTN  Length;

  if ((String == nullptr) || (MaxSize == 0)) {
    return 0;
  }

  for (Length = 0; Length < MaxSize; Length++) {
    if (String[Length] == '\0') {
      break;
    }
  }

  return Length;
}

RETURN_STATUS
EFIAPI
AsciiStrCpyS (
  OUT CHAR8        *Destination,
  IN  UINTN        DestMax,
  IN  CONST CHAR8  *Source
  )
{
  UINTN  Bound;
  UINTN  SourceLength;

  Bound = AsciiStringBound ();

  if (Destination == nullptr) {
    return RETURN_INVALID_PARAMETER;
  }

  if ((DestMax == 0) || ((Bound != 0) && (DestMax > Bound))) {
    return RETURN_INVALID_PARAMETER;
  }

  //
  // From here on the destination is usable: a failed copy leaves it an
  // empty string.
  //
  if (Source == nullptr) {
    Destination[0] = '\0';
    return RETURN_INVALID_PARAMETER;
  }

  SourceLength = AsciiStrnLenS (Source, DestMax);
  if (DestMax <= SourceLength) {
    Destination[0] = '\0';
    return RETURN_BUFFER_TOO_SMALL;
  }

  if (AsciiRangesOverlap (Destination, DestMax, Source, SourceLength + 1)) {
    Destination[0] = '\0';
    return RETURN_ACCESS_DENIED;
  }

  for (UINTN Index = 0; Index < SourceLength; Index++) {
    Destination[Index] = Source[Index];
  }

  Destination[SourceLength] = '\0';
  return RETURN_SUCCESS;
}

RETURN_STATUS
EFIAPI
AsciiStrnCpyS (
  OUT CHAR8        *Destination,
  IN  UINTN        DestMax,
  IN  CONST CHAR8  *Source,
  IN  UINTN        Length
  )
{
  UINTN  Bound;
  UINTN  SourceLength;

  Bound = AsciiStringBound ();

  if (Destination == nullptr) {
    return RETURN_INVALID_PARAMETER;
  }

  if ((DestMax == 0) || ((Bound != 0) && (DestMax > Bound))) {
    return RETURN_INVALID_PARAMETER;
  }

  if ((Source == nullptr) || ((Bound != 0) && (Length > Bound))) {
    Destination[0] = '\0';
    return RETURN_INVALID_PARAMETER;
  }

  SourceLength = AsciiStrnLenS (Source, MIN (DestMax, Length));
  if (DestMax <= SourceLength) {
    Destination[0] = '\0';
    return RETURN_BUFFER_TOO_SMALL;
  }

  if (AsciiRangesOverlap (Destination, DestMax, Source, SourceLength + 1)) {
    Destination[0] = '\0';
    return RETURN_ACCESS_DENIED;
  }

  for (UINTN Index = 0; Index < SourceLength; Index++) {
    Destination[Index] = Source[Index];
  }

  Destination[SourceLength] = '\0';
  return RETURN_SUCCESS;
}

INTN
EFIAPI
AsciiStrnCmp (
  IN CONST CHAR8  *FirstString,
  IN CONST CHAR8  *SecondString,
  IN UINTN        Length
  )
{
  UINTN  Index;

  if ((Length == 0) || (FirstString == SecondString)) {
    return 0;
  }

  if ((FirstString == nullptr) || (SecondString == nullptr)) {
    return (FirstString == nullptr) ? -1 : 1;
  }

  for (Index = 0; Index + 1 < Length; Index++) {
    if ((FirstString[Index] == '\0') || (FirstString[Index] != SecondString[Index])) {
      break;
    }
  }

  return (INTN)(UINT8)FirstString[Index] - (INTN)(UINT8)SecondString[Index];
}

INTN
EFIAPI
AsciiStrCmp (
  IN CONST CHAR8  *FirstString,
  IN CONST CHAR8  *SecondString
  )
{
  UINTN  Bound;

  //
  // Strings are compared up to the bound, and in full when there is none.
  //
  Bound = AsciiStringBound ();
  return AsciiStrnCmp (FirstString, SecondString, (Bound == 0) ? MAX_UINTN : Bound + 1);
}

}  // extern "C"
