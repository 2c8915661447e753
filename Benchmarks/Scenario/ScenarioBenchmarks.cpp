// One scenario run, as a fault sweep or a fuzzer repeats it: a fresh
// platform, a private load of the module image, the entry point, the
// report.
#include <benchmark/benchmark.h>

#include "Host/Scenario/Scenario.h"

namespace {

using namespace pelorin::host;

// The smallest meaningful run: "Setup" is missing, so the driver stops
// after its first read and the image is unloaded.
void BM_SmallScenario(benchmark::State &state) {
  Scenario scenario = ParseScenario(nlohmann::json::object(), ".");
  for (auto _ : state) {
    Report report = RunScenario(scenario, RunOptions{});
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_SmallScenario)->Unit(benchmark::kMicrosecond);

// The default platform: both tables installed, the flash map published
// and verified.
void BM_DefaultPlatform(benchmark::State &state) {
  Scenario scenario = ParseScenario(nlohmann::json{{"default", true}}, ".");
  for (auto _ : state) {
    Report report = RunScenario(scenario, RunOptions{});
    benchmark::DoNotOptimize(report);
  }
}
BENCHMARK(BM_DefaultPlatform)->Unit(benchmark::kMicrosecond);

}  // namespace
