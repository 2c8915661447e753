/** @file
  Debug print error level library class: the level that debug messages
  are tested against.
**/

#ifndef KIT_LIBRARY_DEBUG_PRINT_ERROR_LEVEL_LIB_H_
#define KIT_LIBRARY_DEBUG_PRINT_ERROR_LEVEL_LIB_H_

#include <Base.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
  Returns the current debug print error level.
**/
UINT32
EFIAPI
GetDebugPrintErrorLevel (
  VOID
  );

/**
  Sets the debug print error level; returns TRUE when it was set.
**/
BOOLEAN
EFIAPI
SetDebugPrintErrorLevel (
  UINT32  ErrorLevel
  );

#ifdef __cplusplus
}
#endif

#endif
