/** @file
  Debug library class: debug messages and assertions.

  DEBUG ((Level, Format, ...)) calls DebugPrint when printing is enabled
  and the level passes; its arguments are evaluated only then.
  ASSERT (Expression) evaluates the expression only when assertions are
  enabled and reports its text, after macro expansion, with the source
  file and line. ASSERT_EFI_ERROR (Status) prints the failing status and
  reports "!EFI_ERROR (Status)". A failed assertion may return to the
  caller, which then handles the case itself.
**/

#ifndef KIT_LIBRARY_DEBUG_LIB_H_
#define KIT_LIBRARY_DEBUG_LIB_H_

#include <Base.h>

//
// Debug message levels.
//
#define DEBUG_INIT      0x00000001      ///< initialisation
#define DEBUG_WARN      0x00000002      ///< warnings
#define DEBUG_LOAD      0x00000004      ///< image loading
#define DEBUG_FS        0x00000008      ///< file systems
#define DEBUG_POOL      0x00000010      ///< pool allocations
#define DEBUG_PAGE      0x00000020      ///< page allocations
#define DEBUG_INFO      0x00000040      ///< informational
#define DEBUG_DISPATCH  0x00000080      ///< driver dispatch
#define DEBUG_VARIABLE  0x00000100      ///< variable services
#define DEBUG_BM        0x00000400      ///< boot manager
#define DEBUG_BLKIO     0x00001000      ///< block I/O
#define DEBUG_NET       0x00004000      ///< network
#define DEBUG_UNDI      0x00010000      ///< UNDI drivers
#define DEBUG_LOADFILE  0x00020000      ///< load file
#define DEBUG_EVENT     0x00080000      ///< events
#define DEBUG_GCD       0x00100000      ///< global coherency database
#define DEBUG_CACHE     0x00200000      ///< memory range cachability
#define DEBUG_VERBOSE   0x00400000      ///< detailed
#define DEBUG_ERROR     0x80000000      ///< errors

//
// Bits of the debug property mask.
//
#define DEBUG_PROPERTY_DEBUG_ASSERT_ENABLED       0x01
#define DEBUG_PROPERTY_DEBUG_PRINT_ENABLED        0x02
#define DEBUG_PROPERTY_DEBUG_CODE_ENABLED         0x04
#define DEBUG_PROPERTY_CLEAR_MEMORY_ENABLED       0x08
#define DEBUG_PROPERTY_ASSERT_BREAKPOINT_ENABLED  0x10
#define DEBUG_PROPERTY_ASSERT_DEADLOOP_ENABLED    0x20

#ifdef __cplusplus
extern "C" {
#endif

/**
  Reports a debug message whose ErrorLevel passes the current level.
  The variadic arguments follow the UEFI calling convention.
**/
VOID
EFIAPI
DebugPrint (
  IN UINTN        ErrorLevel,
  IN CONST CHAR8  *Format,
  ...
  );

/**
  Reports a debug message like DebugPrint, with its arguments in a VA_LIST.
**/
VOID
EFIAPI
DebugVPrint (
  IN UINTN        ErrorLevel,
  IN CONST CHAR8  *Format,
  IN VA_LIST      VaListMarker
  );

/**
  Fills a buffer with PcdDebugClearMemoryValue and returns it.
**/
VOID *
EFIAPI
DebugClearMemory (
  OUT VOID  *Buffer,
  IN  UINTN Length
  );

/**
  Reports a failed assertion.
**/
VOID
EFIAPI
DebugAssert (
  IN CONST CHAR8  *FileName,
  IN UINTN        LineNumber,
  IN CONST CHAR8  *Description
  );

BOOLEAN
EFIAPI
DebugAssertEnabled (
  VOID
  );

BOOLEAN
EFIAPI
DebugPrintEnabled (
  VOID
  );

BOOLEAN
EFIAPI
DebugPrintLevelEnabled (
  IN CONST UINTN  ErrorLevel
  );

BOOLEAN
EFIAPI
DebugCodeEnabled (
  VOID
  );

BOOLEAN
EFIAPI
DebugClearMemoryEnabled (
  VOID
  );

#ifdef __cplusplus
}
#endif

//
// Reports the expression's text as written at the call site of the
// outer macro, after one round of argument expansion (so ASSERT (FALSE)
// reports "((BOOLEAN)(0==1))").
//
#define _ASSERT(Expression)  DebugAssert (__FILE__, __LINE__, #Expression)

#define _DEBUG_PRINT(PrintLevel, ...)                    \
  do {                                                   \
    if (DebugPrintLevelEnabled (PrintLevel)) {           \
      DebugPrint (PrintLevel, __VA_ARGS__);              \
    }                                                    \
  } while (FALSE)

#define _DEBUG(Expression)  _DEBUG_PRINT Expression

#define ASSERT(Expression)        \
  do {                            \
    if (DebugAssertEnabled ()) {  \
      if (!(Expression)) {        \
        _ASSERT (Expression);     \
      }                           \
    }                             \
  } while (FALSE)

#define DEBUG(Expression)        \
  do {                           \
    if (DebugPrintEnabled ()) {  \
      _DEBUG (Expression);       \
    }                            \
  } while (FALSE)

#define ASSERT_EFI_ERROR(StatusParameter)                                              \
  do {                                                                                 \
    if (DebugAssertEnabled ()) {                                                       \
      if (RETURN_ERROR (StatusParameter)) {                                            \
        DEBUG ((DEBUG_ERROR, "\nASSERT_EFI_ERROR (Status = %r)\n", StatusParameter));  \
        DebugAssert (__FILE__, __LINE__, "!EFI_ERROR (Status)");                       \
      }                                                                                \
    }                                                                                  \
  } while (FALSE)

#define ASSERT_RETURN_ERROR(StatusParameter)                                              \
  do {                                                                                    \
    if (DebugAssertEnabled ()) {                                                          \
      if (RETURN_ERROR (StatusParameter)) {                                               \
        DEBUG ((DEBUG_ERROR, "\nASSERT_RETURN_ERROR (Status = %r)\n", StatusParameter));  \
        DebugAssert (__FILE__, __LINE__, "!RETURN_ERROR (Status)");                       \
      }                                                                                   \
    }                                                                                     \
  } while (FALSE)

//
// Code that runs only when debug code is enabled.
//
#define DEBUG_CODE_BEGIN()  do { if (DebugCodeEnabled ()) {
#define DEBUG_CODE_END()    } } while (FALSE)
#define DEBUG_CODE(Expression)  \
  DEBUG_CODE_BEGIN ();          \
  Expression                    \
  DEBUG_CODE_END ()

#endif
