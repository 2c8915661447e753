// Test doubles for the kit library tests: the debug library the kit
// libraries call (recording every message and assertion), the settings
// they read, and the module-side lists the driver entry glue calls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include <Uefi.h>
}

namespace kittest {

struct DebugMessage {
  UINTN level;
  std::string format;
  UINT64 firstArgument;  // the first variadic argument (e.g. the %r status)
};

struct Assertion {
  std::string file;
  UINTN line;
  std::string description;
};

// What the debug library double records and how it answers.
struct DebugState {
  bool assertEnabled = true;
  bool printEnabled = true;
  UINTN printLevelMask = 0xFFFFFFFF;
  std::vector<DebugMessage> messages;
  std::vector<Assertion> assertions;
};

DebugState &Debug();

// Settings read by the kit libraries; Reset() restores the module values.
void ResetSettings();

// The module-side lists called by _ModuleEntryPoint, as hooks.
struct EntryHooks {
  std::vector<std::string> calls;
  EFI_STATUS entryStatus = EFI_SUCCESS;
  EFI_STATUS unloadStatus = EFI_SUCCESS;
};

EntryHooks &Entry();

// Resets everything above.
void ResetAll();

}  // namespace kittest

extern "C" {
extern UINT32 mKitTestMaximumAsciiStringLength;
extern UINT8 mKitTestReportStatusCodePropertyMask;
extern UINT32 mKitTestUefiDriverRevision;
extern UINT8 mKitTestDriverUnloadImageCount;
}
