/** @file
  Minimal debug library of the test modules: messages and assertions
  are counted, nothing else.
**/

#ifndef TEST_DEBUG_LIB_H_
#define TEST_DEBUG_LIB_H_

extern "C" {

UINT32  mTestDebugPrintCount;
UINT32  mTestDebugAssertCount;

VOID
EFIAPI
DebugPrint (
  IN UINTN        ErrorLevel,
  IN CONST CHAR8  *Format,
  ...
  )
{
  mTestDebugPrintCount++;
}

VOID
EFIAPI
DebugAssert (
  IN CONST CHAR8  *FileName,
  IN UINTN        LineNumber,
  IN CONST CHAR8  *Description
  )
{
  mTestDebugAssertCount++;
}

BOOLEAN EFIAPI DebugAssertEnabled (VOID) { return TRUE; }
BOOLEAN EFIAPI DebugPrintEnabled (VOID) { return TRUE; }
BOOLEAN EFIAPI DebugPrintLevelEnabled (IN CONST UINTN ErrorLevel) { return TRUE; }
BOOLEAN EFIAPI DebugCodeEnabled (VOID) { return TRUE; }
BOOLEAN EFIAPI DebugClearMemoryEnabled (VOID) { return FALSE; }

}  // extern "C"

#endif
