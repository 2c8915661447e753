// Test doubles for the kit library tests (see KitTestSupport.h).

#include "Tests/Kit/KitTestSupport.h"

extern "C" {
#include <Library/DebugLib.h>
}

namespace kittest {

// Provides the surroundings that the kit libraries link against in tests: a recording debug
// library, module-side lists, GUIDs and settings. Tests set flags and statuses in the objects
// behind Debug() and Entry(), the code under test calls the C functions below, and these answer
// from the same objects and append to them. The objects live as long as the process and have no
// locking, so tests call ResetAll to start from defaults.
DebugState &Debug() {
  static DebugState state;
  return state;
}

EntryHooks &Entry() {
  static EntryHooks hooks;
  return hooks;
}

// These values repeat the initializers further down; change both together, or a test that runs
// before a reset sees other settings than one that runs after it.
void ResetSettings() {
  mKitTestMaximumAsciiStringLength = 2000000;
  mKitTestReportStatusCodePropertyMask = 0x07;
  mKitTestUefiDriverRevision = 0;
  mKitTestDriverUnloadImageCount = 0;
}

void ResetAll() {
  // Assigning a new object empties the records and restores the flags in place, so references from
  // Debug() stay valid while references to recorded entries do not.
  Debug() = DebugState{};
  Entry() = EntryHooks{};
  ResetSettings();
}

}  // namespace kittest

extern "C" {

// --- Settings (KitTestAutoGen.h) --------------------------------------------
UINT32 mKitTestMaximumAsciiStringLength = 2000000;
UINT8 mKitTestReportStatusCodePropertyMask = 0x07;
UINT32 mKitTestUefiDriverRevision = 0;
UINT8 mKitTestDriverUnloadImageCount = 0;

// --- GUIDs the kit libraries refer to -----------------------------------------
GUID gEfiCallerIdGuid = {0x1F4FD693, 0x73FA, 0x4374, {0x90, 0x80, 0x82, 0xC4, 0x9A, 0x04, 0x61, 0x8C}};
EFI_GUID gEfiHobListGuid = {0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
EFI_GUID gEfiPcdProtocolGuid = {0x13A3F0F6, 0x264A, 0x3EF0, {0xF2, 0xE0, 0xDE, 0xC5, 0x12, 0x34, 0x2F, 0x34}};
EFI_GUID gEfiStatusCodeRuntimeProtocolGuid = {
    0xD2B2B828, 0x0826, 0x48A7, {0xB3, 0xDF, 0x98, 0x3C, 0x00, 0x60, 0x24, 0xF0}};
EFI_GUID gEfiStatusCodeSpecificDataGuid = {
    0x335984BD, 0xE805, 0x409A, {0xB8, 0xF8, 0xD2, 0x7E, 0xCE, 0x5F, 0xF7, 0xA6}};
EFI_GUID gEfiLoadedImageProtocolGuid = {0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

// --- Debug library double ---------------------------------------------------------
VOID EFIAPI DebugPrint(IN UINTN ErrorLevel, IN CONST CHAR8 *Format, ...) {
  VA_LIST marker;
  VA_START(marker, Format);
  // Just the first argument is kept, read as 64 bits whatever the format says. For an int, only
  // the low half is meaningful.
  UINT64 first = VA_ARG(marker, UINT64);
  VA_END(marker);
  // The format is copied into a string, so the record does not depend on the caller's buffer; a
  // null format is stored as empty text.
  kittest::Debug().messages.push_back({ErrorLevel, Format != nullptr ? Format : "", first});
}

VOID EFIAPI DebugAssert(IN CONST CHAR8 *FileName, IN UINTN LineNumber, IN CONST CHAR8 *Description) {
  // Returns to the caller, so code after a failed ASSERT keeps running. File name and description
  // become strings and must not be null.
  kittest::Debug().assertions.push_back({FileName, LineNumber, Description});
}

BOOLEAN EFIAPI DebugAssertEnabled(VOID) {
  return kittest::Debug().assertEnabled;
}
BOOLEAN EFIAPI DebugPrintEnabled(VOID) {
  return kittest::Debug().printEnabled;
}
BOOLEAN EFIAPI DebugPrintLevelEnabled(IN CONST UINTN ErrorLevel) {
  // One shared bit is enough: DEBUG_INFO (0x40) against a mask of DEBUG_ERROR (0x80000000) gives 0
  // and is refused.
  return (ErrorLevel & kittest::Debug().printLevelMask) != 0;
}
// This answer and the next are fixed; DebugState has no switch for them.
BOOLEAN EFIAPI DebugCodeEnabled(VOID) {
  return TRUE;
}
BOOLEAN EFIAPI DebugClearMemoryEnabled(VOID) {
  return FALSE;
}

// --- Module-side lists of the driver entry glue ------------------------------------
VOID EFIAPI ProcessLibraryConstructorList(IN EFI_HANDLE, IN EFI_SYSTEM_TABLE *) {
  kittest::Entry().calls.push_back("constructors");
}
VOID EFIAPI ProcessLibraryDestructorList(IN EFI_HANDLE, IN EFI_SYSTEM_TABLE *) {
  kittest::Entry().calls.push_back("destructors");
}
EFI_STATUS EFIAPI ProcessModuleEntryPointList(IN EFI_HANDLE, IN EFI_SYSTEM_TABLE *) {
  // Recorded before the status is returned, so a failing entry point still appears in the calls.
  kittest::Entry().calls.push_back("entry");
  return kittest::Entry().entryStatus;
}
EFI_STATUS EFIAPI ProcessModuleUnloadList(IN EFI_HANDLE) {
  kittest::Entry().calls.push_back("unload");
  return kittest::Entry().unloadStatus;
}

}  // extern "C"
