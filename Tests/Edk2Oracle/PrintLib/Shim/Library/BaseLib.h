/** @file
  The base library functions the print library calls; Oracle.c defines
  them.
**/

#ifndef PELORIN_EDK2_ORACLE_BASE_LIB_H_
#define PELORIN_EDK2_ORACLE_BASE_LIB_H_

UINT64
EFIAPI
DivU64x32Remainder (
  IN  UINT64  Dividend,
  IN  UINT32  Divisor,
  OUT UINT32  *Remainder OPTIONAL
  );

UINT16
EFIAPI
ReadUnaligned16 (
  IN CONST UINT16  *Buffer
  );

UINT32
EFIAPI
ReadUnaligned32 (
  IN CONST UINT32  *Buffer
  );

UINTN
EFIAPI
StrnLenS (
  IN CONST CHAR16  *String,
  IN UINTN         MaxSize
  );

UINTN
EFIAPI
AsciiStrnLenS (
  IN CONST CHAR8  *String,
  IN UINTN        MaxSize
  );

#endif
