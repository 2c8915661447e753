// FlashMapGetEntry and FlashMapGetRegionById on maps of 1, 16 and 255
// entries of 4 KiB regions, each looking up the last entry of the map
// (the longest walk). Every lookup verifies the selected region's
// SHA-256 digest through the platform's hash protocol; the "NoHashCheck"
// variants set attribute bit 0 on every entry, leaving the library's own
// work (header tests, protocol lookups, the walk) and the platform's
// service dispatch.
//
// Counters: Hashes = digests computed per lookup; EntriesWalked = map
// entries the lookup steps over (the by-id query asks for the entries of
// the id type one by one, each going on from where the last one stopped,
// so one pass steps over each of the n entries once; the board-id
// protocol is absent here, so there is one pass); ns/entry = time per
// lookup / EntriesWalked.

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>

#include "Tests/FlashMap/FlashMapSupport.h"

namespace {

using namespace pelorin::test;

struct Setup {
  explicit Setup(size_t entries, bool hashCheck)
      : p(pelorin::host::PlatformOptions{.trace = false}), image(p.LoadImage("Pelorin")), lib(p, image) {
    FlashMapSpec spec;
    for (size_t i = 0; i < entries; ++i) {
      auto r = Region(kFlashMapIdRegionTypeGuid, i * kRegionSize, 0, static_cast<uint16_t>(i + 1));
      spec.regions.push_back(hashCheck ? r : WithNoHashCheck(r));
    }
    map = std::make_unique<PlacedMap>(p, spec);
    lib.ConstructServices();
    lib.Map() = map->Header();
  }
  Platform p;
  Image &image;
  FlashLib lib;
  std::unique_ptr<PlacedMap> map;
};

void Report(benchmark::State &state, Setup &s, unsigned hashesBefore, double walked) {
  const double lookups = static_cast<double>(state.iterations());
  state.counters["Hashes"] = (s.p.CallCount("HASH.Hash") - hashesBefore) / lookups;
  state.counters["EntriesWalked"] = walked;
  state.counters["ns/entry"] =
      benchmark::Counter(walked * lookups, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void GetEntry(benchmark::State &state, bool hashCheck) {
  const auto n = static_cast<size_t>(state.range(0));
  Setup s(n, hashCheck);
  FLASH_MAP_REGION_ID id;
  UINT64 offset = 0, size = 0;
  UINT32 attributes = 0;
  const unsigned hashes = s.p.CallCount("HASH.Hash");
  for (auto _ : state) {
    EFI_STATUS status = s.lib.Entry(kFlashMapIdRegionTypeGuid, static_cast<UINT8>(n), &id, &offset, &size, &attributes);
    if (status != EFI_SUCCESS) throw std::runtime_error("FlashMapGetEntry failed");
    benchmark::DoNotOptimize(offset);
  }
  Report(state, s, hashes, static_cast<double>(n));
}

void GetRegionById(benchmark::State &state, bool hashCheck) {
  const auto n = static_cast<size_t>(state.range(0));
  Setup s(n, hashCheck);
  UINT64 address = 0, size = 0;
  const unsigned hashes = s.p.CallCount("HASH.Hash");
  for (auto _ : state) {
    EFI_STATUS status = s.lib.RegionById(static_cast<UINT16>(n), 1, &address, &size);
    if (status != EFI_SUCCESS) throw std::runtime_error("FlashMapGetRegionById failed");
    benchmark::DoNotOptimize(address);
  }
  Report(state, s, hashes, static_cast<double>(n));
}

BENCHMARK_CAPTURE(GetEntry, Sha256, true)->Arg(1)->Arg(16)->Arg(255);
BENCHMARK_CAPTURE(GetEntry, NoHashCheck, false)->Arg(1)->Arg(16)->Arg(255);
BENCHMARK_CAPTURE(GetRegionById, Sha256, true)->Arg(1)->Arg(16)->Arg(255);
BENCHMARK_CAPTURE(GetRegionById, NoHashCheck, false)->Arg(1)->Arg(16)->Arg(255);

}  // namespace
