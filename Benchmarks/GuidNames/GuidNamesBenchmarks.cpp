// ReadGuidNamesTree over a made tree of 40 packages (one .dec of 100
// entries and 30 module .inf files each, in a TempDir) and, when it was
// fetched (scripts/edk2.sh), over EDK II's whole tree under
// build/edk2/edk2. Counters: Files = .dec and .inf files read, Names =
// entries read, both per pass.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "Host/Base/TempDir.h"
#include "Host/Formats/GuidNames.h"

namespace {

namespace fs = std::filesystem;
using namespace pelorin::host;

std::string GuidText(unsigned package, unsigned index) {
  char text[64];
  std::snprintf(text, sizeof text, "%08X-0000-4000-8000-%012X", package, index);
  return text;
}

void MakeTree(const fs::path &root) {
  for (unsigned p = 0; p < 40; ++p) {
    const fs::path pkg = root / ("Pkg" + std::to_string(p));
    fs::create_directories(pkg);
    std::ofstream dec(pkg / "Pkg.dec");
    dec << "## @file\n[Defines]\n  DEC_SPECIFICATION = 0x00010005\n\n[Guids]\n";
    for (unsigned i = 0; i < 100; ++i) {
      dec << "  gPkg" << p << "Guid" << i << " = { 0x" << std::hex << (0x10000000u + p) << ", 0x1234, 0x5678, { 0x9A, "
          << "0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x" << (i & 0xFF) << " }}  # entry\n"
          << std::dec;
    }
    for (unsigned m = 0; m < 30; ++m) {
      const fs::path dir = pkg / ("Module" + std::to_string(m));
      fs::create_directories(dir);
      std::ofstream(dir / "Module.inf") << "## @file\n[Defines]\n  INF_VERSION = 0x00010005\n  BASE_NAME = Module" << p
                                        << "_" << m << "\n  FILE_GUID = " << GuidText(p, m)
                                        << "\n  MODULE_TYPE = DXE_DRIVER\n\n[Sources]\n  Module.c\n";
    }
  }
}

void ReadTree(benchmark::State &state, const fs::path &root) {
  GuidNamesRead read;
  for (auto _ : state) {
    GuidNames names;
    read = ReadGuidNamesTree(root, names);
    benchmark::DoNotOptimize(names.Size());
  }
  state.counters["Files"] = static_cast<double>(read.decFiles + read.infFiles);
  state.counters["Names"] = static_cast<double>(read.entries);
}

void BM_MadeTree(benchmark::State &state) {
  TempDir temp("pelorin-guidnames-bench");
  MakeTree(temp.Path());
  ReadTree(state, temp.Path());
}
BENCHMARK(BM_MadeTree)->Unit(benchmark::kMillisecond);

void BM_Edk2Tree(benchmark::State &state) {
  const fs::path root = fs::path(PELORIN_BINARY_DIR) / "edk2/edk2";
  if (!fs::is_directory(root)) {
    state.SkipWithError("build/edk2/edk2 is not there (scripts/edk2.sh fetches it)");
    return;
  }
  ReadTree(state, root);
}
BENCHMARK(BM_Edk2Tree)->Unit(benchmark::kMillisecond);

}  // namespace
