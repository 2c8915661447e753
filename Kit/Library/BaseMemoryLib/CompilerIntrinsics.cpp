/** @file
  The four memory routines that the compiler may call on its own (for
  structure copies and initialisers). A firmware image has no C library,
  so they are provided here; the host build takes them from the host's
  C library.
**/

extern "C" {
#include <Base.h>
}

//
// Keep the compiler from turning these loops back into calls of
// themselves.
//
#if defined (__clang__)
#define KIT_NO_BUILTIN  __attribute__((no_builtin))
#else
#define KIT_NO_BUILTIN  __attribute__((optimize ("no-tree-loop-distribute-patterns")))
#endif

extern "C" {

KIT_NO_BUILTIN
void *
memcpy (
  void        *Destination,
  const void  *Source,
  UINTN       Length
  )
{
  volatile UINT8  *To;
  CONST UINT8     *From;

  To   = (volatile UINT8 *)Destination;
  From = (CONST UINT8 *)Source;
  for (UINTN Index = 0; Index < Length; Index++) {
    To[Index] = From[Index];
  }

  return Destination;
}

KIT_NO_BUILTIN
void *
memmove (
  void        *Destination,
  const void  *Source,
  UINTN       Length
  )
{
  volatile UINT8  *To;
  CONST UINT8     *From;

  To   = (volatile UINT8 *)Destination;
  From = (CONST UINT8 *)Source;
  if (((UINTN)To > (UINTN)From) && ((UINTN)To - (UINTN)From < Length)) {
    while (Length > 0) {
      Length--;
      To[Length] = From[Length];
    }
  } else {
    for (UINTN Index = 0; Index < Length; Index++) {
      To[Index] = From[Index];
    }
  }

  return Destination;
}

KIT_NO_BUILTIN
void *
memset (
  void   *Buffer,
  int    Value,
  UINTN  Length
  )
{
  volatile UINT8  *To;

  To = (volatile UINT8 *)Buffer;
  for (UINTN Index = 0; Index < Length; Index++) {
    To[Index] = (UINT8)Value;
  }

  return Buffer;
}

KIT_NO_BUILTIN
int
memcmp (
  const void  *Buffer1,
  const void  *Buffer2,
  UINTN       Length
  )
{
  CONST UINT8  *Left;
  CONST UINT8  *Right;

  Left  = (CONST UINT8 *)Buffer1;
  Right = (CONST UINT8 *)Buffer2;
  for (UINTN Index = 0; Index < Length; Index++) {
    if (Left[Index] != Right[Index]) {
      return (int)Left[Index] - (int)Right[Index];
    }
  }

  return 0;
}

}  // extern "C"
