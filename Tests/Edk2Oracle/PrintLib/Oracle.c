/** @file
  EDK II's print library (BasePrintLib, compiled from the fetched EDK II
  tree) as a host test oracle: renders a debug record as the serial
  status-code handler of MdeModulePkg does, with AsciiBSPrint over the
  record's BASE_LIST.

  The handler takes the BASE_LIST right after EFI_DEBUG_INFO's level and
  the format after the twelve 8-byte slots, and prints into a buffer of its
  own; the caller here gives the buffer. The print library's assertions
  are counted rather than fatal.
**/

#include <Base.h>
#include <Library/BaseLib.h>
#include <Library/DebugLib.h>

UINTN
EFIAPI
AsciiBSPrint (
  OUT CHAR8        *StartOfBuffer,
  IN  UINTN        BufferSize,
  IN  CONST CHAR8  *FormatString,
  IN  BASE_LIST    Marker
  );

#define ORACLE_ASSERT_TEXT_SIZE  256

static UINT32  mAssertCount;
static CHAR8   mFirstAssert[ORACLE_ASSERT_TEXT_SIZE];

static
VOID
AppendText (
  IN OUT UINTN        *At,
  IN     CONST CHAR8  *Text
  )
{
  while (*Text != '\0' && *At + 1 < ORACLE_ASSERT_TEXT_SIZE) {
    mFirstAssert[(*At)++] = *Text++;
  }

  mFirstAssert[*At] = '\0';
}

VOID
PelorinOracleAssert (
  IN CONST CHAR8  *FileName,
  IN UINTN        LineNumber,
  IN CONST CHAR8  *Description
  )
{
  UINTN  At;
  CHAR8  Line[24];
  UINTN  Digits;

  if (mAssertCount++ != 0) {
    return;
  }

  At = 0;
  AppendText (&At, FileName);
  Digits   = sizeof (Line) - 1;
  Line[Digits] = '\0';
  do {
    Line[--Digits] = (CHAR8)('0' + LineNumber % 10);
    LineNumber    /= 10;
  } while (LineNumber != 0 && Digits > 1);

  Line[--Digits] = ':';
  AppendText (&At, Line + Digits);
  AppendText (&At, ": ");
  AppendText (&At, Description);
}

UINT64
EFIAPI
DivU64x32Remainder (
  IN  UINT64  Dividend,
  IN  UINT32  Divisor,
  OUT UINT32  *Remainder OPTIONAL
  )
{
  if (Remainder != NULL) {
    *Remainder = (UINT32)(Dividend % Divisor);
  }

  return Dividend / Divisor;
}

UINT16
EFIAPI
ReadUnaligned16 (
  IN CONST UINT16  *Buffer
  )
{
  CONST UINT8  *Byte = (CONST UINT8 *)Buffer;

  return (UINT16)(Byte[0] | (Byte[1] << 8));
}

UINT32
EFIAPI
ReadUnaligned32 (
  IN CONST UINT32  *Buffer
  )
{
  CONST UINT8  *Byte = (CONST UINT8 *)Buffer;

  return (UINT32)Byte[0] | ((UINT32)Byte[1] << 8) | ((UINT32)Byte[2] << 16) | ((UINT32)Byte[3] << 24);
}

UINTN
EFIAPI
StrnLenS (
  IN CONST CHAR16  *String,
  IN UINTN         MaxSize
  )
{
  UINTN  Length;

  if (String == NULL || MaxSize == 0) {
    return 0;
  }

  for (Length = 0; Length < MaxSize && String[Length] != 0; Length++) {
  }

  return Length;
}

UINTN
EFIAPI
AsciiStrnLenS (
  IN CONST CHAR8  *String,
  IN UINTN        MaxSize
  )
{
  UINTN  Length;

  if (String == NULL || MaxSize == 0) {
    return 0;
  }

  for (Length = 0; Length < MaxSize && String[Length] != '\0'; Length++) {
  }

  return Length;
}

/**
  Renders a debug record the way the serial status-code handler prints it.

  @param[in]  DebugInfo     EFI_DEBUG_INFO: the UINT32 level, twelve 8-byte
                            argument slots (8-byte aligned), the format.
  @param[out] Buffer        Receives the text and a NUL.
  @param[in]  BufferSize    Size of Buffer in bytes.
  @param[out] AssertCount   Assertions the print library raised.
  @param[out] FirstAssert   The first one as "file:line: expression", or
                            an empty string.

  @return The characters printed, as AsciiBSPrint returns them.
**/
__attribute__((visibility ("default")))
UINTN
PelorinEdk2RenderDebugInfo (
  IN  CONST VOID  *DebugInfo,
  OUT CHAR8       *Buffer,
  IN  UINTN       BufferSize,
  OUT UINT32      *AssertCount,
  OUT CONST CHAR8 **FirstAssert
  )
{
  BASE_LIST    Marker;
  CONST CHAR8  *Format;
  UINTN        Count;

  mAssertCount    = 0;
  mFirstAssert[0] = '\0';
  Marker = (BASE_LIST)((CONST UINT8 *)DebugInfo + sizeof (UINT32));
  Format = (CONST CHAR8 *)(((UINT64 *)Marker) + 12);
  Count  = AsciiBSPrint (Buffer, BufferSize, Format, Marker);
  *AssertCount = mAssertCount;
  *FirstAssert = mFirstAssert;
  return Count;
}
