/** @file
  Small helpers of the harness: GUID and string comparison, hex and GUID
  parsing, pool, ASCII to UCS-2. The memory routines the compiler calls
  come from the kit (Kit/Library/BaseMemoryLib/CompilerIntrinsics.cpp).
**/

#include "HarnessInternal.h"

// Compares byte by byte, so neither pointer has to be aligned. FindImageOfFile relies on this when
// it passes a GUID inside a device path node.
BOOLEAN
GuidEqual (
  const EFI_GUID  *A,
  const EFI_GUID  *B
  )
{
  const UINT8  *X = (const UINT8 *)A;
  const UINT8  *Y = (const UINT8 *)B;
  UINTN        Index;

  for (Index = 0; Index < sizeof (EFI_GUID); Index++) {
    if (X[Index] != Y[Index]) {
      return FALSE;
    }
  }

  return TRUE;
}

BOOLEAN
StrEqual (
  const CHAR8  *A,
  const CHAR8  *B
  )
{
  while (*A != '\0' && *A == *B) {
    A++;
    B++;
  }

  // Equal only if both strings ended together. For "AB" and "ABC" the loop stops at the first
  // string's terminator, which differs from 'C'.
  return (BOOLEAN)(*A == *B);
}

UINTN
StrLength (
  const CHAR8  *Text
  )
{
  UINTN  Length = 0;

  while (Text[Length] != '\0') {
    Length++;
  }

  return Length;
}

// Accepts both letter cases; -1 marks any other character, so callers must test the sign before
// using the digit.
INTN
HexDigit (
  CHAR8  Ch
  )
{
  if (Ch >= '0' && Ch <= '9') {
    return Ch - '0';
  }

  if (Ch >= 'a' && Ch <= 'f') {
    return Ch - 'a' + 10;
  }

  if (Ch >= 'A' && Ch <= 'F') {
    return Ch - 'A' + 10;
  }

  return -1;
}

// An empty string or any non-hex character fails, including the x of a 0x prefix, and Value is
// then left untouched. "1F" gives 1, then 1 * 16 + 15 = 31.
BOOLEAN
ParseHex64 (
  const CHAR8  *Text,
  UINT64       *Value
  )
{
  UINT64  Result = 0;
  INTN    Digit;

  if (*Text == '\0') {
    return FALSE;
  }

  while (*Text != '\0') {
    Digit = HexDigit (*Text++);
    if (Digit < 0) {
      return FALSE;
    }

    Result = (Result << 4) | (UINT64)Digit;
  }

  *Value = Result;
  return TRUE;
}

//
// Parses "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX".
//
BOOLEAN
ParseGuid (
  const CHAR8  *Text,
  EFI_GUID     *Guid
  )
{
  // Hex digits in each part: Data1, Data2, Data3, then the eight bytes of Data4.
  static const UINT8  Layout[] = { 8, 4, 4, 2, 2, 2, 2, 2, 2, 2, 2 };
  UINT64              Parts[11];
  UINTN               Part;
  UINTN               Index;
  INTN                Digit;

  // 32 digits and 4 dashes. Checking the length first keeps the loops below within the string.
  if (StrLength (Text) != 36) {
    return FALSE;
  }

  for (Part = 0; Part < 11; Part++) {
    Parts[Part] = 0;
    for (Index = 0; Index < Layout[Part]; Index++) {
      Digit = HexDigit (*Text++);
      if (Digit < 0) {
        return FALSE;
      }

      Parts[Part] = (Parts[Part] << 4) | (UINT64)Digit;
    }

    // Dashes follow the first three parts and the second byte of Data4; part 3 is followed
    // directly by part 4, since together they form the fourth group.
    if ((Part == 0) || (Part == 1) || (Part == 2) || (Part == 4)) {
      if (*Text++ != '-') {
        return FALSE;
      }
    }
  }

  Guid->Data1 = (UINT32)Parts[0];
  Guid->Data2 = (UINT16)Parts[1];
  Guid->Data3 = (UINT16)Parts[2];
  for (Index = 0; Index < 8; Index++) {
    Guid->Data4[Index] = (UINT8)Parts[3 + Index];
  }

  return TRUE;
}

VOID *
Allocate (
  UINTN  Size
  )
{
  VOID  *Buffer = nullptr;

  // A request for 0 bytes is raised to 1. The caller releases the buffer with FreePool.
  if (EFI_ERROR (mBs->AllocatePool (EfiBootServicesData, Size == 0 ? 1 : Size, &Buffer))) {
    return nullptr;
  }

  return Buffer;
}

//
// ASCII to a new CHAR16 string, with an optional leading backslash.
//
CHAR16 *
ToUcs2 (
  const CHAR8  *Text,
  BOOLEAN      Rooted
  )
{
  UINTN   Length = StrLength (Text);
  CHAR16  *Result;
  UINTN   Index;
  UINTN   At = 0;

  // Room for a backslash and the terminator: "PLAN.TXT" needs 8 + 2 = 10 characters, or 20 bytes.
  Result = (CHAR16 *)Allocate ((Length + 2) * sizeof (CHAR16));
  if (Result == nullptr) {
    return nullptr;
  }

  if (Rooted) {
    Result[At++] = '\\';
  }

  for (Index = 0; Index < Length; Index++) {
    // Going through UINT8 keeps a character above 0x7F from being sign-extended into a value such
    // as 0xFFE9.
    Result[At++] = (CHAR16)(UINT8)Text[Index];
  }

  Result[At] = 0;
  return Result;
}
