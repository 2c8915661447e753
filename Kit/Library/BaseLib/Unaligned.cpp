/** @file
  Reads and writes of integers at any alignment, little-endian.
**/

extern "C" {
#include <Base.h>
#include <Library/BaseLib.h>
}

extern "C" {

// Builds integers from single-byte accesses with the least significant byte at the lowest address,
// so neither the pointer's alignment nor the CPU's byte order affects the result. Writers mirror
// the readers and return the value they were given. Buffer is dereferenced without a null check.
UINT16
EFIAPI
ReadUnaligned16 (
  IN CONST UINT16  *Buffer
  )
{
  CONST UINT8  *Bytes;

  Bytes = (CONST UINT8 *)Buffer;
  return (UINT16)(Bytes[0] | (Bytes[1] << 8));
}

UINT32
EFIAPI
ReadUnaligned32 (
  IN CONST UINT32  *Buffer
  )
{
  CONST UINT8  *Bytes;

  Bytes = (CONST UINT8 *)Buffer;
  // Each byte is widened before its shift: it would otherwise promote to signed int, which cannot
  // hold 0x80 << 24.
  return (UINT32)Bytes[0] | ((UINT32)Bytes[1] << 8) | ((UINT32)Bytes[2] << 16) | ((UINT32)Bytes[3] << 24);
}

UINT64
EFIAPI
ReadUnaligned64 (
  IN CONST UINT64  *Buffer
  )
{
  CONST UINT8  *Bytes;
  UINT64       Value;

  Bytes = (CONST UINT8 *)Buffer;
  Value = 0;
  for (UINTN Index = 0; Index < 8; Index++) {
    // Widening first keeps shifts of 32 and more defined; byte 7 lands in bits 56 to 63.
    Value |= (UINT64)Bytes[Index] << (8 * Index);
  }

  return Value;
}

UINT16
EFIAPI
WriteUnaligned16 (
  OUT UINT16  *Buffer,
  IN  UINT16  Value
  )
{
  UINT8  *Bytes;

  Bytes    = (UINT8 *)Buffer;
  Bytes[0] = (UINT8)Value;
  Bytes[1] = (UINT8)(Value >> 8);
  return Value;
}

UINT32
EFIAPI
WriteUnaligned32 (
  OUT UINT32  *Buffer,
  IN  UINT32  Value
  )
{
  UINT8  *Bytes;

  Bytes = (UINT8 *)Buffer;
  for (UINTN Index = 0; Index < 4; Index++) {
    // The cast keeps the low 8 bits, so 0x12345678 is stored as 78 56 34 12.
    Bytes[Index] = (UINT8)(Value >> (8 * Index));
  }

  return Value;
}

UINT64
EFIAPI
WriteUnaligned64 (
  OUT UINT64  *Buffer,
  IN  UINT64  Value
  )
{
  UINT8  *Bytes;

  Bytes = (UINT8 *)Buffer;
  for (UINTN Index = 0; Index < 8; Index++) {
    Bytes[Index] = (UINT8)(Value >> (8 * Index));
  }

  return Value;
}

}  // extern "C"
