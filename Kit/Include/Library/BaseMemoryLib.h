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

#if defined (PELORIN_HOST_BUILD) && defined (__GNUC__) && !defined (KIT_BASE_MEMORY_LIB_IMPLEMENTATION)
//
// Host build of a module: a copy or fill into an object whose size the
// compiler knows (a local array or structure, a global) stops the run at
// once, with a trap, when it would go past that object's end, so that the
// ordinary build sees what only a sanitizer would otherwise report. The
// bound is the compiler's object size; a pointer to memory of unknown
// size is not checked. Each argument is evaluated once.
//
static inline VOID *
KitCheckedDestination (
  VOID   *Buffer,
  UINTN  Length,
  UINTN  ObjectSize
  )
{
  if (Length > ObjectSize) {
    __builtin_trap ();
  }

  return Buffer;
}

#define KIT_CHECKED(Buffer, Length)  KitCheckedDestination ((Buffer), (Length), __builtin_object_size ((Buffer), 0))
#define CopyMem(Destination, Source, Length) \
  ({ UINTN KitLength_ = (Length); (CopyMem) (KIT_CHECKED (Destination, KitLength_), (Source), KitLength_); })
#define SetMem(Buffer, Length, Value) \
  ({ UINTN KitLength_ = (Length); (SetMem) (KIT_CHECKED (Buffer, KitLength_), KitLength_, (Value)); })
#define ZeroMem(Buffer, Length) \
  ({ UINTN KitLength_ = (Length); (ZeroMem) (KIT_CHECKED (Buffer, KitLength_), KitLength_); })
#endif

#endif
