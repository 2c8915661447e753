// pelorin-sim: runs module images on the emulated platform (or in real
// firmware under QEMU) from scenario files, and prints what happened.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>

#include "Host/Scenario.h"

namespace {

using pelorin::host::Report;

int Run(const std::string &scenarioPath, bool useDefault, bool json, bool trace, const std::string &variant,
        const std::string &firmware) {
  pelorin::host::Scenario scenario;
  if (useDefault) {
    scenario.defaultPlatform = true;
  } else {
    scenario = pelorin::host::LoadScenarioFile(scenarioPath);
  }
  if (!variant.empty()) {
    scenario.variant = variant;
  }
  if (firmware != "emulated") {
    std::cerr << "pelorin-sim: --firmware " << firmware << " is not available in this build\n";
    return 2;
  }
  pelorin::host::RunOptions options;
  options.trace = trace;
  Report report = pelorin::host::RunScenario(scenario, options);
  if (json) {
    std::cout << pelorin::host::ToJson(report, trace).dump(2) << "\n";
  } else {
    std::cout << pelorin::host::ToText(report, trace);
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{"pelorin-sim: run the Pelorin driver on an emulated UEFI platform"};
  app.require_subcommand(1);

  std::string scenarioPath;
  bool useDefault = false;
  bool json = false;
  bool trace = false;
  std::string variant;
  std::string firmware = "emulated";
  CLI::App *run = app.add_subcommand("run", "Run a scenario and print the report");
  run->add_option("scenario", scenarioPath, "Scenario file (JSON)");
  run->add_flag("--default", useDefault, "Run on the embedded default platform");
  run->add_flag("--json", json, "Print the report as JSON");
  run->add_flag("--trace", trace, "Include every platform call in the report");
  run->add_option("--variant", variant, "Module image to load (overrides the scenario's \"variant\")");
  run->add_option("--firmware", firmware, "Where to run: emulated (default) or qemu")
      ->check(CLI::IsMember({"emulated", "qemu"}));

  CLI11_PARSE(app, argc, argv);

  try {
    if (run->parsed()) {
      if (scenarioPath.empty() == !useDefault) {
        std::cerr << "pelorin-sim run: give a scenario file or --default\n";
        return 2;
      }
      return Run(scenarioPath, useDefault, json, trace, variant, firmware);
    }
  } catch (const pelorin::host::ScenarioError &e) {
    std::cerr << "pelorin-sim: " << e.what() << "\n";
    return 2;
  } catch (const std::exception &e) {
    std::cerr << "pelorin-sim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
