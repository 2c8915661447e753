/** @file
  Base library class: processor helpers, ASCII strings and unaligned
  access.

  The ASCII functions bound every string by PcdMaximumAsciiStringLength.
  The safe-string functions return RETURN_STATUS values:
  RETURN_INVALID_PARAMETER for NULL pointers and out-of-range sizes,
  RETURN_BUFFER_TOO_SMALL when the result does not fit, and
  RETURN_ACCESS_DENIED when source and destination overlap.
**/

#ifndef KIT_LIBRARY_BASE_LIB_H_
#define KIT_LIBRARY_BASE_LIB_H_

#include <Base.h>

#ifdef __cplusplus
extern "C" {
#endif

//
// Processor.
//

/**
  Executes a software breakpoint instruction.
**/
VOID
EFIAPI
CpuBreakpoint (
  VOID
  );

/**
  Stops the caller for ever.
**/
VOID
EFIAPI
CpuDeadLoop (
  VOID
  );

/**
  Tells the processor that the caller is in a spin loop.
**/
VOID
EFIAPI
CpuPause (
  VOID
  );

//
// ASCII strings.
//

/**
  Length of a NUL-terminated string, not counting the NUL; 0 for NULL or
  for a string longer than PcdMaximumAsciiStringLength.
**/
UINTN
EFIAPI
AsciiStrLen (
  IN CONST CHAR8  *String
  );

/**
  Size of a NUL-terminated string in bytes, NUL included; 0 for NULL or
  for a string longer than PcdMaximumAsciiStringLength.
**/
UINTN
EFIAPI
AsciiStrSize (
  IN CONST CHAR8  *String
  );

/**
  Length of a string within MaxSize bytes: 0 for NULL or MaxSize 0,
  MaxSize when no NUL occurs in the first MaxSize bytes.
**/
UINTN
EFIAPI
AsciiStrnLenS (
  IN CONST CHAR8  *String,
  IN UINTN        MaxSize
  );

/**
  Copies Source, NUL included, into the DestMax bytes at Destination.
**/
RETURN_STATUS
EFIAPI
AsciiStrCpyS (
  OUT CHAR8        *Destination,
  IN  UINTN        DestMax,
  IN  CONST CHAR8  *Source
  );

/**
  Copies at most Length characters of Source and a NUL into the DestMax
  bytes at Destination.
**/
RETURN_STATUS
EFIAPI
AsciiStrnCpyS (
  OUT CHAR8        *Destination,
  IN  UINTN        DestMax,
  IN  CONST CHAR8  *Source,
  IN  UINTN        Length
  );

/**
  Compares two strings; 0 when equal, otherwise the difference of the
  first differing characters.
**/
INTN
EFIAPI
AsciiStrCmp (
  IN CONST CHAR8  *FirstString,
  IN CONST CHAR8  *SecondString
  );

/**
  Compares at most Length characters of two strings.
**/
INTN
EFIAPI
AsciiStrnCmp (
  IN CONST CHAR8  *FirstString,
  IN CONST CHAR8  *SecondString,
  IN UINTN        Length
  );

//
// Unaligned access.
//

UINT16 EFIAPI ReadUnaligned16 (IN CONST UINT16 *Buffer);
UINT32 EFIAPI ReadUnaligned32 (IN CONST UINT32 *Buffer);
UINT64 EFIAPI ReadUnaligned64 (IN CONST UINT64 *Buffer);
UINT16 EFIAPI WriteUnaligned16 (OUT UINT16 *Buffer, IN UINT16 Value);
UINT32 EFIAPI WriteUnaligned32 (OUT UINT32 *Buffer, IN UINT32 Value);
UINT64 EFIAPI WriteUnaligned64 (OUT UINT64 *Buffer, IN UINT64 Value);

#ifdef __cplusplus
}
#endif

#endif
