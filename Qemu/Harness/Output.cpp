/** @file
  Output of the harness: text lines to the debug console port 0x402.
**/

#include "HarnessInternal.h"

#define DEBUGCON_PORT  0x402

STATIC CHAR8  mOut[512];
STATIC UINTN  mOutUsed;

STATIC
VOID
Flush (
  VOID
  )
{
  UINTN        Count = mOutUsed;
  const CHAR8  *Data = mOut;

  if (Count == 0) {
    return;
  }

  __asm__ __volatile__ ("cld; rep outsb" : "+S" (Data), "+c" (Count) : "d" ((UINT16)DEBUGCON_PORT) : "memory");
  mOutUsed = 0;
}

VOID
PutChar (
  CHAR8  Ch
  )
{
  if (mOutUsed == sizeof (mOut)) {
    Flush ();
  }

  mOut[mOutUsed++] = Ch;
  if (Ch == '\n') {
    Flush ();
  }
}

VOID
Put (
  const CHAR8  *Text
  )
{
  while (*Text != '\0') {
    PutChar (*Text++);
  }
}

STATIC const CHAR8  mHexDigits[] = "0123456789ABCDEF";

VOID
PutHex (
  UINT64  Value
  )
{
  CHAR8  Digits[16];
  UINTN  Count = 0;

  do {
    Digits[Count++] = mHexDigits[Value & 0xF];
    Value         >>= 4;
  } while (Value != 0);

  while (Count > 0) {
    PutChar (Digits[--Count]);
  }
}

VOID
PutBytes (
  const VOID  *Data,
  UINTN       Size
  )
{
  const UINT8  *Byte = (const UINT8 *)Data;
  UINTN        Index;

  if (Size == 0) {
    PutChar ('-');
    return;
  }

  for (Index = 0; Index < Size; Index++) {
    PutChar (mHexDigits[Byte[Index] >> 4]);
    PutChar (mHexDigits[Byte[Index] & 0xF]);
  }
}

STATIC
VOID
PutHexFixed (
  UINT64  Value,
  UINTN   Digits
  )
{
  while (Digits-- > 0) {
    PutChar (mHexDigits[(Value >> (Digits * 4)) & 0xF]);
  }
}

VOID
PutGuid (
  const EFI_GUID  *Guid
  )
{
  UINTN  Index;

  if (Guid == nullptr) {
    Put ("NULL");
    return;
  }

  PutHexFixed (Guid->Data1, 8);
  PutChar ('-');
  PutHexFixed (Guid->Data2, 4);
  PutChar ('-');
  PutHexFixed (Guid->Data3, 4);
  PutChar ('-');
  PutHexFixed (Guid->Data4[0], 2);
  PutHexFixed (Guid->Data4[1], 2);
  PutChar ('-');
  for (Index = 2; Index < 8; Index++) {
    PutHexFixed (Guid->Data4[Index], 2);
  }
}

VOID
PutStep (
  const CHAR8  *What,
  const CHAR8  *Argument,
  EFI_STATUS   Status
  )
{
  Put ("STEP ");
  Put (What);
  PutChar (' ');
  Put (Argument);
  PutChar (' ');
  PutHex (Status);
  PutChar ('\n');
}

VOID
PutError (
  const CHAR8  *Text,
  const CHAR8  *Argument
  )
{
  Put ("ERROR ");
  Put (Text);
  if (Argument != nullptr) {
    PutChar (' ');
    Put (Argument);
  }

  PutChar ('\n');
}
