// The fault sweep: every scenario is run once with the call trace, then
// once more for every traced call that returns a status, with that call
// (by service name and occurrence) made to fail with each status its
// contract allows. Each faulted run is checked against the rules that
// hold whatever fails:
//   - pool: nothing stays allocated but the published flash-map copy
//     (one EfiRuntimeServicesData block, of the map's size, and only when
//     the fault-free run leaves it too); no double or foreign free;
//   - an error status unloads the image, and then nothing the image owned
//     stays behind (events, protocols other than the shared flash map),
//     unless the fault hit the very call that would have released it;
//   - a failure is never turned into success: a failed read of "Setup"
//     ends the entry with an error, a failed install of the APEI platform
//     support protocol is returned, and EFI_SUCCESS with the enable PCD
//     TRUE always comes with the protocol installed;
//   - the failure lines the driver prints for those faults are in the log;
//   - no record the module sent is undecodable.
#pragma once

#include <Uefi.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Host/Scenario/Scenario.h"

namespace pelorin::sweep {

struct Fault {
  std::string service;
  unsigned nth = 0;  // 1-based occurrence of the service in the trace
  EFI_STATUS status = EFI_SUCCESS;
  std::string arguments;  // the traced arguments of that call
};

struct Violation {
  std::string scenario;
  std::optional<Fault> fault;  // empty: the fault-free run
  std::string rule;
};

struct ScenarioSummary {
  std::string name;
  size_t tracedCalls = 0;                  // calls with a status in the fault-free run
  size_t runs = 0;                         // faulted runs
  std::map<std::string, size_t> outcomes;  // entry status name -> runs
  size_t faultsFired = 0;                  // runs in which the fault actually fired
  size_t designLeftovers = 0;              // runs whose fault hit a release call (left by design)
  std::vector<Violation> violations;
  std::string skipped;  // why the scenario was not swept, if it was not
};

// The statuses a call of `service` may fail with under its contract.
std::vector<EFI_STATUS> StatusesFor(const std::string &service);

// Sweeps one scenario.
ScenarioSummary SweepScenario(const std::string &name, const host::Scenario &scenario);

// The scenarios of the tree: the default platform ("default"), then every
// Scenarios/**/*.json under `root`, sorted by path.
std::vector<std::pair<std::string, host::Scenario>> LoadScenarios(const std::filesystem::path &root);

}  // namespace pelorin::sweep
