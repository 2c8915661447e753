/** @file
  Memory library class: copy, fill, compare, and GUID helpers.
**/

#ifndef KIT_LIBRARY_BASE_MEMORY_LIB_H_
#define KIT_LIBRARY_BASE_MEMORY_LIB_H_

#include <Base.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
  Copies Length bytes; the buffers may overlap. Returns Destination.
**/
VOID *
EFIAPI
CopyMem (
  OUT VOID       *DestinationBuffer,
  IN  CONST VOID *SourceBuffer,
  IN  UINTN      Length
  );

/**
  Fills Length bytes with Value. Returns Buffer.
**/
VOID *
EFIAPI
SetMem (
  OUT VOID  *Buffer,
  IN  UINTN Length,
  IN  UINT8 Value
  );

/**
  Fills Length bytes with zero. Returns Buffer.
**/
VOID *
EFIAPI
ZeroMem (
  OUT VOID  *Buffer,
  IN  UINTN Length
  );

/**
  Compares Length bytes: 0 when equal, otherwise the difference of the
  first differing bytes (destination minus source).
**/
INTN
EFIAPI
CompareMem (
  IN CONST VOID  *DestinationBuffer,
  IN CONST VOID  *SourceBuffer,
  IN UINTN       Length
  );

/**
  TRUE when the two GUIDs are equal.
**/
BOOLEAN
EFIAPI
CompareGuid (
  IN CONST GUID  *Guid1,
  IN CONST GUID  *Guid2
  );

/**
  Copies a GUID. Returns DestinationGuid.
**/
GUID *
EFIAPI
CopyGuid (
  OUT GUID       *DestinationGuid,
  IN  CONST GUID *SourceGuid
  );

/**
  TRUE when every byte of the GUID is zero.
**/
BOOLEAN
EFIAPI
IsZeroGuid (
  IN CONST GUID  *Guid
  );

#ifdef __cplusplus
}
#endif

#endif
