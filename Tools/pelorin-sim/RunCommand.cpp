// pelorin-sim run: a scenario on the emulated platform (in a supervised
// child process, so a module that dead-loops is stopped and reported), in
// OVMF under QEMU with the harness, or on the EDK II test platform.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <span>

#include "Host/Base/Files.h"
#include "Host/Base/Layout.h"
#include "Host/Formats/JsonValues.h"
#include "Host/Platform/Platform.h"
#include "Host/Runners/Edk2Runner.h"
#include "Host/Runners/QemuRunner.h"
#include "Host/Scenario/Scenario.h"
#include "Tools/pelorin-sim/Command.h"

namespace pelorin::sim {
namespace {

using namespace pelorin::host;

struct RunArgs {
  std::optional<unsigned> timeout;
  std::string scenario;
  bool useDefault = false;
  bool json = false;
  bool trace = false;
  bool dispatcher = false;
  std::string variant;
  std::string firmware = "emulated";
  // Real firmware only (--firmware qemu, and edk2 where noted in Run).
  std::string image;
  std::string ovmfCode;
  std::string ovmfVars;
  std::string qemu;
  bool keep = false;
  std::string capture;
};

// The variant must be one the build made.
void CheckVariant(const std::string &variant) {
  if (variant.find('/') != std::string::npos) {
    ReadWholeBinaryFile(variant, "the module image");  // a path: it must be readable
    return;
  }
  const std::vector<std::string> known = Platform::ModuleVariants();
  if (std::find(known.begin(), known.end(), variant) != known.end()) return;
  std::string list;
  for (const auto &name : known) {
    if (name.rfind("Pelorin", 0) == 0) list += (list.empty() ? "" : ", ") + name;
  }
  const Located dir = ModuleDirectory();
  Refuse(
      "unknown variant \"" + variant + "\"; the variants are: " +
      (list.empty() ? "(none: " + (dir.found ? "no Pelorin*.so in " + dir.path.string() : dir.Looked()) + ")" : list));
}

// A program named on the command line must be one that can run: a path to
// an executable file, or a name found on PATH.
void CheckProgram(const std::string &program, const char *option) {
  const auto runnable = [](const std::filesystem::path &path) {
    std::error_code ignored;
    return std::filesystem::is_regular_file(path, ignored) && access(path.c_str(), X_OK) == 0;
  };
  if (program.find('/') != std::string::npos) {
    if (!runnable(program)) {
      std::error_code ignored;
      Refuse(std::string("run: ") + option + " " + program + ": " +
             (std::filesystem::exists(program, ignored) ? "not an executable file" : "no such file"));
    }
    return;
  }
  const char *path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', at), dirs.size());
    if (end > at && runnable(std::filesystem::path(dirs.substr(at, end - at)) / program)) return;
    at = end + 1;
  }
  Refuse(std::string("run: ") + option + " " + program + ": no such program on PATH");
}

// A file named on the command line must be readable.
void CheckReadable(const std::string &path, const char *what) {
  if (!path.empty()) ReadWholeBinaryFile(path, what);
}

void Print(const Report &report, bool json, bool trace) {
  if (json) {
    std::cout << ToJson(report, trace).dump(2) << "\n";
  } else {
    std::cout << ToText(report, trace);
  }
}

// A log entry, or the module's entry into CpuDeadLoop, as one line of
// JSON for the pipe between a run and its supervisor.
std::string EncodeLogEntry(const LogEntry &e) {
  nlohmann::json j{
      {"kind", static_cast<int>(e.kind)}, {"level", e.level}, {"text", e.text}, {"file", e.file}, {"line", e.line},
      {"description", e.description}};
  return j.dump();
}

std::string EncodeDeadLoop(const DeadLoopEntry &e) {
  return nlohmann::json{{"deadLoop", {{"image", e.image}, {"offset", e.callSite - e.imageBase}}}}.dump();
}

LogEntry DecodeLogEntry(const nlohmann::json &j) {
  LogEntry e;
  e.kind = static_cast<LogEntry::Kind>(j.at("kind").get<int>());
  e.level = j.at("level").get<uint32_t>();
  e.text = j.at("text").get<std::string>();
  e.file = j.at("file").get<std::string>();
  e.line = j.at("line").get<uint32_t>();
  e.description = j.at("description").get<std::string>();
  return e;
}

// After the module entered CpuDeadLoop, the supervisor still collects the
// notices it prints: until no record has come for kNoticesSettle, and no
// longer than kDeadLoopGrace after the entry.
constexpr std::chrono::milliseconds kNoticesSettle{200};
constexpr std::chrono::milliseconds kDeadLoopGrace{1000};

// Runs the scenario in a child process. A module whose assertion ends in
// CpuDeadLoop never returns: the child streams each decoded record, and
// the module's entry into CpuDeadLoop (which the platform observes
// whether or not a notice is printed), to this process. It stops the child
// once the notices that follow the entry have arrived, or after `timeout`
// seconds, and reports what arrived. A run that ends normally prints its
// own report.
int RunSupervised(const Scenario &scenario, const RunOptions &base, const RunArgs &args) {
  int fds[2];
  if (pipe(fds) != 0) {
    throw std::runtime_error("cannot create a pipe for the run");
  }
  FinishStandardOutput();
  const pid_t child = fork();
  if (child < 0) {
    throw std::runtime_error("cannot start the run");
  }
  if (child == 0) {
    close(fds[0]);
    FILE *out = fdopen(fds[1], "w");
    RunOptions options = base;
    options.onLog = [out](const LogEntry &e) {
      std::fprintf(out, "%s\n", EncodeLogEntry(e).c_str());
      std::fflush(out);
    };
    options.onDeadLoop = [out](const DeadLoopEntry &e) {
      std::fprintf(out, "%s\n", EncodeDeadLoop(e).c_str());
      std::fflush(out);
    };
    int status = kExitSuccess;
    try {
      const Report report = RunScenario(scenario, options);
      Print(report, args.json, args.trace);
      status = report.problems.empty() ? kExitSuccess : kExitFailure;
      FinishStandardOutput();
    } catch (...) {
      status = ReportCurrentError(args.json);
    }
    std::cout.flush();
    std::fclose(out);
    _exit(status);
  }
  close(fds[1]);

  using Clock = std::chrono::steady_clock;
  std::vector<LogEntry> log;
  std::string pending;
  const auto start = Clock::now();
  std::optional<Clock::time_point> deadLoopAt;
  Clock::time_point lastRecord = start;
  std::string deadLoopPlace;
  bool open = true;
  bool stopped = false;
  while (open) {
    const auto now = Clock::now();
    auto deadline = start + std::chrono::seconds(args.timeout.value_or(30));
    if (deadLoopAt) {
      deadline = std::min(*deadLoopAt + kDeadLoopGrace, lastRecord + kNoticesSettle);
    }
    if (now >= deadline) {
      kill(child, SIGKILL);
      stopped = true;
      break;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fds[0], POLLIN, 0};
    poll(&p, 1, static_cast<int>(std::clamp<long long>(wait, 1, 100)));
    if ((p.revents & (POLLIN | POLLHUP)) == 0) {
      continue;
    }
    char buffer[4096];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) {
      open = false;
      continue;
    }
    lastRecord = Clock::now();
    pending.append(buffer, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      const nlohmann::json line = nlohmann::json::parse(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      if (!line.contains("deadLoop")) {
        log.push_back(DecodeLogEntry(line));
      } else if (!deadLoopAt) {
        deadLoopAt = lastRecord;
        const nlohmann::json &where = line["deadLoop"];
        char offset[32];
        std::snprintf(offset, sizeof offset, "+0x%llX",
                      static_cast<unsigned long long>(where["offset"].get<uint64_t>()));
        deadLoopPlace = where["image"].get<std::string>() + offset;
      }
    }
  }
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!stopped) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : kExitFailure;
  }
  Report report;
  report.variant = scenario.variant;
  report.log = std::move(log);
  report.deadLoop = deadLoopAt.has_value();
  report.stopped = true;
  report.notes.push_back(deadLoopAt ? "the module entered CpuDeadLoop (called from " + deadLoopPlace +
                                          ") and was stopped; the entry point never returned"
                                    : "the run did not end within " + std::to_string(args.timeout.value_or(30)) +
                                          " s and was stopped");
  report.problems = CheckExpectations(scenario.expect, report);
  Print(report, args.json, false);
  return deadLoopAt && report.problems.empty() ? kExitSuccess : kExitFailure;
}

// --capture and --keep after a firmware run: the debug-port text of the
// (run) boot, and where its files stay.
void KeepAndCapture(const RunArgs &args, const std::string &capture, const std::filesystem::path &workDir) {
  if (!args.capture.empty()) {
    WriteWholeFile(
        args.capture,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(capture.data()), capture.size()),
        "the capture");
  }
  if (args.keep) {
    std::cerr << "pelorin-sim: the work directory is kept: " << workDir.string() << "\n";
  }
}

int RunInQemu(const RunArgs &args, const std::filesystem::path &scenarioPath, const std::filesystem::path &baseDir) {
  nlohmann::json source = args.useDefault ? nlohmann::json{{"default", true}} : ReadScenarioJson(scenarioPath);
  if (!args.variant.empty()) {
    source["variant"] = args.variant;
  }
  // Bad input is refused, naming the file, before anything boots: what
  // firmware cannot express, then the whole scenario as the emulated
  // platform checks it.
  Scenario scenario;
  try {
    scenario = CheckScenarioForFirmware(source, baseDir);
  } catch (const ScenarioError &e) {
    throw InScenarioFile(scenarioPath, e);
  } catch (const QemuRefusal &e) {
    throw InScenarioFile(scenarioPath, ScenarioError(e.Where(), e.what() + e.Where().size() + 2));
  }
  if (args.image.empty()) {
    CheckVariant(scenario.variant);
  }
  CheckReadable(args.image, "the driver image");
  CheckReadable(args.ovmfCode, "the OVMF code file");
  CheckReadable(args.ovmfVars, "the OVMF variable store");

  QemuOptions options;
  options.baseDir = baseDir;
  options.progress = &std::cerr;
  options.label = scenarioPath.filename().string();
  if (args.dispatcher) options.load = QemuLoad::Dispatcher;
  if (!args.image.empty()) options.image = args.image;
  if (!args.ovmfCode.empty()) options.ovmfCode = args.ovmfCode;
  if (!args.ovmfVars.empty()) options.ovmfVars = args.ovmfVars;
  if (!args.qemu.empty()) options.qemu = args.qemu;
  if (args.timeout) options.timeoutSeconds = *args.timeout;
  options.keepWorkDir = args.keep;
  std::string why;
  if (!QemuAvailable(options, &why)) {
    std::cerr << "pelorin-sim: cannot boot real firmware here: " << why << "\n";
    return kExitFailure;
  }
  QemuBoot boot;
  Report report;
  try {
    report = RunScenarioInQemu(source, options, &boot);
  } catch (const QemuRefusal &e) {
    Refuse((args.useDefault ? std::string("the default platform") : scenarioPath.string()) + ": " + e.what());
  }
  KeepAndCapture(args, boot.capture, boot.workDir);
  Print(report, args.json, args.trace);
  return report.problems.empty() ? kExitSuccess : kExitFailure;
}

// The EDK II test platform: OVMF built with Pelorin in its DXE volume. The
// image, the firmware and the way Pelorin is loaded are fixed when the
// platform is built, so --image, --ovmf-code, --ovmf-vars and --dispatcher
// are refused; --timeout bounds each of its boots.
int RunOnEdk2(const RunArgs &args, const std::filesystem::path &scenarioPath, const std::filesystem::path &baseDir) {
  const std::pair<const char *, bool> fixed[] = {{"--dispatcher", args.dispatcher},
                                                 {"--image", !args.image.empty()},
                                                 {"--ovmf-code", !args.ovmfCode.empty()},
                                                 {"--ovmf-vars", !args.ovmfVars.empty()}};
  for (const auto &[option, given] : fixed) {
    if (given) {
      Refuse(std::string("run: ") + option +
             " does not apply to --firmware edk2: the platform's firmware, its volume with Pelorin and the "
             "dispatcher that loads it are fixed when the platform is built (scripts/edk2-build.sh ovmf)");
    }
  }
  nlohmann::json source = nlohmann::json{{"default", true}};
  if (!args.useDefault) {
    LoadScenarioFile(scenarioPath);  // every fault named with the file's name, line and column
    source = ReadJsonFile(scenarioPath, "the scenario file");
  }
  if (!args.variant.empty()) {
    source["variant"] = args.variant;
  }
  Edk2Options options;
  options.baseDir = baseDir;
  options.progress = &std::cerr;
  options.label = scenarioPath.filename().string();
  if (!args.qemu.empty()) options.qemu = args.qemu;
  if (args.timeout) options.timeoutSeconds = *args.timeout;
  options.keepWorkDir = args.keep;
  std::string why;
  if (!Edk2Available(options, &why)) {
    std::cerr << "pelorin-sim: cannot boot the EDK II platform here: " << why << "\n";
    return kExitFailure;
  }
  Edk2Boots boots;
  Report report;
  try {
    report = RunScenarioOnEdk2(source, options, &boots);
  } catch (const QemuRefusal &e) {
    Refuse((args.useDefault ? std::string("the default platform") : scenarioPath.string()) + ": " + e.what());
  }
  KeepAndCapture(args, boots.run.capture, boots.run.workDir.parent_path());
  Print(report, args.json, args.trace);
  return report.problems.empty() ? kExitSuccess : kExitFailure;
}

int Run(const RunArgs &args) {
  if (args.scenario.empty() && !args.useDefault) {
    Refuse("run: give a scenario file or --default");
  }
  if (!args.scenario.empty() && args.useDefault) {
    Refuse("run: give a scenario file or --default, not both (" + args.scenario +
           " and --default; a scenario with \"default\": true runs on the default platform with its own keys)");
  }
  if (args.timeout && *args.timeout == 0)
    Refuse("run: --timeout 0 would stop every run at once; give 1 or more seconds");
  if (!args.qemu.empty()) CheckProgram(args.qemu, "--qemu");
  const std::filesystem::path scenarioPath =
      args.useDefault ? std::filesystem::path("default") : std::filesystem::path(args.scenario);
  const std::filesystem::path baseDir =
      args.useDefault ? std::filesystem::current_path() : std::filesystem::path(scenarioPath.parent_path());

  if (args.firmware == "qemu") {
    return RunInQemu(args, scenarioPath, baseDir);
  }
  if (args.firmware == "edk2") {
    return RunOnEdk2(args, scenarioPath, baseDir);
  }
  const std::pair<const char *, bool> firmwareOnly[] = {
      {"--dispatcher", args.dispatcher},       {"--image", !args.image.empty()},
      {"--ovmf-code", !args.ovmfCode.empty()}, {"--ovmf-vars", !args.ovmfVars.empty()},
      {"--qemu", !args.qemu.empty()},          {"--keep", args.keep},
      {"--capture", !args.capture.empty()}};
  for (const auto &[option, given] : firmwareOnly) {
    if (given) Refuse(std::string("run: ") + option + " applies to real firmware only (--firmware qemu or edk2)");
  }

  // A file is read (and its JSON errors placed by line and column) by the
  // scenario loader itself.
  Scenario scenario =
      args.useDefault ? ParseScenario(nlohmann::json{{"default", true}}, baseDir) : LoadScenarioFile(scenarioPath);
  if (!args.variant.empty()) {
    scenario.variant = args.variant;
  }
  CheckVariant(scenario.variant);
  RunOptions options;
  options.trace = args.trace;
  return RunSupervised(scenario, options, args);
}

}  // namespace

void AddRunCommand(CLI::App &app, Commands &commands) {
  auto args = std::make_shared<RunArgs>();
  RunArgs &run = *args;
  CLI::App *runCmd = app.add_subcommand("run", "Run a scenario and print the report");
  runCmd->add_option("scenario", run.scenario, "Scenario file (JSON); see docs/Scenarios.md");
  runCmd->add_flag("--default", run.useDefault, "Run on the embedded default platform");
  runCmd->add_flag("--json", run.json, "Print the report as JSON");
  runCmd->add_flag("--trace", run.trace, "Include every platform call in the report (emulated platform)");
  runCmd->add_option("--variant", run.variant, "Module image to load (overrides the scenario's \"variant\")");
  runCmd
      ->add_option("--firmware", run.firmware,
                   "Where to run: emulated (default), qemu (OVMF under QEMU with the harness) or edk2 (the OVMF "
                   "built with Pelorin, scripts/edk2-build.sh ovmf)")
      ->check(CLI::IsMember({"emulated", "qemu", "edk2"}));
  runCmd->add_option("--timeout", run.timeout,
                     "Stop a run that has not ended after this many seconds (default 30; under --firmware qemu a "
                     "boot's bound, default 60; under --firmware edk2 each boot's, default 90)");
  runCmd->add_flag("--dispatcher", run.dispatcher,
                   "With --firmware qemu: let the DXE dispatcher load the driver from a volume");
  runCmd->add_option("--image", run.image, "With --firmware qemu: boot this driver image instead of the variant's");
  runCmd->add_option("--ovmf-code", run.ovmfCode,
                     "With --firmware qemu: the OVMF code file (default /usr/share/OVMF/OVMF_CODE_4M.fd)");
  runCmd->add_option("--ovmf-vars", run.ovmfVars,
                     "With --firmware qemu: the OVMF variable store to copy (default /usr/share/OVMF/OVMF_VARS_4M.fd)");
  runCmd->add_option("--qemu", run.qemu, "With --firmware qemu or edk2: the QEMU binary (default qemu-system-x86_64)");
  runCmd->add_flag("--keep", run.keep,
                   "With --firmware qemu or edk2: keep the work directory (drive, plan, capture; edk2: one per "
                   "boot)");
  runCmd->add_option("--capture", run.capture,
                     "With --firmware qemu or edk2 (the run boot): write the debug-port capture to this file (for "
                     "decode)");
  runCmd->footer(std::string(kExitRule) +
                 "\nA run that failed (exit 1, with or without \"expect\"): the module image could not be loaded or "
                 "started (emulated: not a loadable module; qemu: the firmware's LoadImage failed, or the harness "
                 "did not start or finish; edk2: the DXE dispatcher did not load Pelorin), or the entry point did not "
                 "return (a dead loop, a run stopped at --timeout) unless the scenario expects that (\"expect\": "
                 "{\"deadLoop\": true} or {\"entryStatus\": null}). An expectation that does not hold, or a fault "
                 "that never fired, fails the run too.");

  commands.push_back({runCmd, [args] { return Run(*args); }});
}

}  // namespace pelorin::sim
