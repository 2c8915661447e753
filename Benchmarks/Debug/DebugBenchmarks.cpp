// Cost of DebugPrint on a loaded module image: a message the settled
// level drops, and one that is reported through the status code
// protocol.

#include <Uefi.h>

#include <benchmark/benchmark.h>

#include <memory>

#include "Host/Platform/Platform.h"

namespace {

using pelorin::host::Image;
using pelorin::host::Platform;
using pelorin::host::PlatformOptions;

using LibraryEntryFn = EFI_STATUS(EFIAPI *)(EFI_HANDLE, EFI_SYSTEM_TABLE *);
using DebugPrintFn = VOID(EFIAPI *)(UINTN, const CHAR8 *, ...);

// A platform without call tracing and an image whose level is settled
// at the build value 0x8800004F.
struct Setup {
  std::unique_ptr<Platform> platform;
  Image *image = nullptr;
  DebugPrintFn print = nullptr;

  Setup() {
    PlatformOptions options;
    options.trace = false;
    platform = std::make_unique<Platform>(options);
    image = &platform->LoadImage("Pelorin");
    for (const char *name : {"UefiBootServicesTableLibConstructor", "UefiRuntimeServicesTableLibConstructor",
                             "DxeHobLibConstructor", "DebugMessageConfigLibConstructor"}) {
      auto fn = image->Symbol<LibraryEntryFn>(name);
      image->Invoke([&] { return fn(image->Handle(), platform->SystemTable()); });
    }
    print = image->Symbol<DebugPrintFn>("DebugPrint");
  }
};

void BM_DebugPrintFiltered(benchmark::State &state) {
  Setup s;
  int i = 0;
  for (auto _ : state) {
    s.print(0x00000010, "filtered %d\n", i++);
  }
  if (!s.platform->StatusCodes().empty()) {
    state.SkipWithError("a filtered message was reported");
  }
}
BENCHMARK(BM_DebugPrintFiltered);

void BM_DebugPrintReported(benchmark::State &state) {
  Setup s;
  int i = 0;
  for (auto _ : state) {
    s.print(0x00000040, "[APEI] INFO: %a() value %d\n", "Reported", i++);
    if ((i & 4095) == 0) {
      state.PauseTiming();
      s.platform->ClearStatusCodes();
      state.ResumeTiming();
    }
  }
  if (s.platform->StatusCodes().empty() && i < 4096) {
    state.SkipWithError("the message was not reported");
  }
}
BENCHMARK(BM_DebugPrintReported);

}  // namespace
