// Runs N filtered debug messages through a loaded module image, for an
// instruction count under callgrind (see callgrind-filtered.sh).
//
// The level is settled at the build value 0x8800004F and every message
// is at DEBUG_POOL (0x10), which that level drops: each call makes the
// suppression test, one level query and the level test, and returns.
//
//   DebugFilteredCount [N] [variant]

#include <Uefi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Host/Platform/Platform.h"

using pelorin::host::Platform;
using pelorin::host::PlatformOptions;

using LibraryEntryFn = EFI_STATUS(EFIAPI *)(EFI_HANDLE, EFI_SYSTEM_TABLE *);
using DebugPrintFn = VOID(EFIAPI *)(UINTN, const CHAR8 *, ...);

// Kept out of line: callgrind collects inside this function only.
__attribute__((noinline)) void RunFiltered(DebugPrintFn print, unsigned long count) {
  for (unsigned long i = 0; i < count; i++) {
    print(0x00000010, "filtered %d\n", static_cast<int>(i));
  }
}

int main(int argc, char **argv) {
  unsigned long count = argc > 1 ? std::strtoul(argv[1], nullptr, 0) : 100000;
  std::string variant = argc > 2 ? argv[2] : "Pelorin";

  PlatformOptions options;
  options.trace = false;
  Platform platform(options);
  auto &image = platform.LoadImage(variant);
  for (const char *name : {"UefiBootServicesTableLibConstructor", "UefiRuntimeServicesTableLibConstructor",
                           "DxeHobLibConstructor", "DebugMessageConfigLibConstructor"}) {
    auto fn = image.Symbol<LibraryEntryFn>(name);
    image.Invoke([&] { return fn(image.Handle(), platform.SystemTable()); });
  }
  if (*image.Symbol<BOOLEAN *>("mErrorLevelSettled") == 0) {
    std::fprintf(stderr, "level not settled\n");
    return 1;
  }

  // Callgrind names no function of an image loaded from memory; the
  // script matches these entry addresses instead.
  for (const char *name : {"DebugPrint", "GetDebugPrintErrorLevel", "PhysicalRead8", "PhysicalRead16"}) {
    std::printf("address %s 0x%lx\n", name, reinterpret_cast<unsigned long>(image.RawSymbol(name)));
  }

  auto print = image.Symbol<DebugPrintFn>("DebugPrint");
  uint64_t poolBefore = platform.BootPool().AllocationCount();
  RunFiltered(print, count);
  if (!platform.StatusCodes().empty() || platform.BootPool().AllocationCount() != poolBefore) {
    std::fprintf(stderr, "a filtered message was reported or allocated\n");
    return 1;
  }
  std::printf("%lu filtered calls\n", count);
  return 0;
}
