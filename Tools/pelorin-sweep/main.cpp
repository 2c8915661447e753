// pelorin-sweep: runs every scenario of the tree (and the default
// platform) once per traced platform call with that call failing, and
// checks each run against the rules in Sweep.h. Prints one line per
// scenario and a summary; exits 1 when any rule is broken.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <iostream>

#include "Host/Base/Guid.h"
#include "Host/Base/Layout.h"
#include "Host/Base/Names.h"
#include "Tools/pelorin-sweep/Sweep.h"

namespace {

// Joins the counts in key order: a map of A to 3 and B to 12 gives "A 3, B 12", and an empty map
// gives an empty string.
std::string Outcomes(const std::map<std::string, size_t> &outcomes) {
  std::string text;
  for (const auto &[status, count] : outcomes) {
    text += (text.empty() ? "" : ", ") + status + " " + std::to_string(count);
  }
  return text;
}

}  // namespace

namespace {

int Sweep(int argc, char **argv) {
  CLI::App app{"pelorin-sweep: every scenario with each platform call failing in turn"};
  // The installed copy sweeps the scenarios installed with it; a build
  // tree's, those of the tree it is run in (scripts/sweep.sh gives --root).
  const pelorin::host::Located installed = pelorin::host::InstalledScenarioRoot();
  std::string root = installed.found ? installed.path.string() : std::string(".");
  std::vector<std::string> only;
  bool verbose = false;
  app.add_option("--root", root,
                 "tree whose Scenarios/ are swept (default: the installed scenarios, else the current directory)")
      ->capture_default_str();
  app.add_option("--scenario", only, "sweep only scenarios whose name contains this (repeatable)");
  app.add_flag("-v,--verbose", verbose, "print every violation, not just the first ten");
  CLI11_PARSE(app, argc, argv);

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::pair<std::string, pelorin::host::Scenario>> scenarios;
  try {
    scenarios = pelorin::sweep::LoadScenarios(root);
  } catch (const std::exception &e) {
    std::cerr << "pelorin-sweep: " << e.what() << "\n";
    return 2;
  }

  size_t swept = 0, traced = 0, runs = 0, fired = 0, leftovers = 0;
  std::map<std::string, size_t> outcomes;
  std::vector<pelorin::sweep::Violation> violations;
  for (const auto &entry : scenarios) {
    const std::string &name = entry.first;
    const pelorin::host::Scenario &scenario = entry.second;
    if (!only.empty() && std::none_of(only.begin(), only.end(),
                                      [&](const std::string &o) { return name.find(o) != std::string::npos; })) {
      continue;
    }
    const auto summary = pelorin::sweep::SweepScenario(name, scenario);
    if (!summary.skipped.empty()) {
      std::cout << "  " << name << ": skipped (" << summary.skipped << ")" << std::endl;
      continue;
    }
    swept++;
    traced += summary.tracedCalls;
    runs += summary.runs;
    fired += summary.faultsFired;
    leftovers += summary.designLeftovers;
    for (const auto &[status, count] : summary.outcomes) {
      outcomes[status] += count;
    }
    violations.insert(violations.end(), summary.violations.begin(), summary.violations.end());
    std::cout << "  " << name << ": " << summary.tracedCalls << " calls, " << summary.runs << " faulted runs ("
              << Outcomes(summary.outcomes) << "), " << summary.violations.size() << " violations" << std::endl;
  }

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::cout << "\nFault sweep: " << swept << " scenarios, " << traced << " traced calls, " << runs << " faulted runs ("
            << fired << " faults fired), " << seconds << " s\n";
  std::cout << "Entry status of the faulted runs: " << Outcomes(outcomes) << "\n";
  std::cout << "Left by design (the failed call was a release): " << leftovers << " runs\n";
  std::cout << "Violations: " << violations.size() << "\n";
  size_t shown = 0;
  for (const auto &v : violations) {
    if (!verbose && shown++ >= 10) {
      std::cout << "  ... (" << violations.size() - 10 << " more; --verbose shows all)\n";
      break;
    }
    std::cout << "  " << v.scenario << ": ";
    if (v.fault) {
      std::cout << v.fault->service << " #" << v.fault->nth << " -> " << pelorin::host::StatusName(v.fault->status)
                << " [" << v.fault->arguments << "]: ";
    } else {
      std::cout << "fault-free run: ";
    }
    std::cout << v.rule << "\n";
  }
  return violations.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  // Catches what escapes Sweep, such as an exception during a run, and returns 2 so that it can't
  // be mistaken for a broken rule, which returns 1.
  try {
    return Sweep(argc, argv);
  } catch (const std::exception &e) {
    std::cerr << "pelorin-sweep: " << e.what() << "\n";
    return 2;
  }
}
