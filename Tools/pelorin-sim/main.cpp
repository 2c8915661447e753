// pelorin-sim: runs module images on the emulated platform or in real
// firmware under QEMU from scenario files and prints what happened; builds
// and lists firmware volumes and flash device maps; decodes status-code
// records captured from firmware.
#include <CLI/CLI.hpp>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <span>
#include <sstream>

#include "Host/Base/Files.h"
#include "Host/Base/Guid.h"
#include "Host/Formats/FlashImage.h"
#include "Host/Formats/FlashMapWriter.h"
#include "Host/Formats/FvDescription.h"
#include "Host/Formats/FvFormat.h"
#include "Host/Formats/FvParser.h"
#include "Host/Formats/FvWriter.h"
#include "Host/Formats/JsonValues.h"
#include "Host/Platform/Platform.h"
#include "Host/Runners/Edk2Runner.h"
#include "Host/Runners/QemuRunner.h"
#include "Host/Scenario/Scenario.h"

namespace {

using namespace pelorin::host;

// The exit statuses of every command.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;   // what was checked does not hold, or the run failed
constexpr int kExitBadInput = 2;  // the command line or an input file

// Footer of the top-level help and of the run command's help; it has to agree with the three
// constants above.
constexpr const char *kExitRule =
    "Exit status: 0 success; 2 bad input (command line, missing or malformed files); 1 other failure (a check "
    "that does not hold, a run that failed).";

// The options of the run command as parsed. An empty string or an unset optional means "not
// given", and the run functions rely on that to refuse options that do not apply and to leave the
// runners' own defaults alone.
struct RunArgs {
  // Optional rather than preset to a number, because the default depends on where the scenario
  // runs: 30 seconds emulated, 60 under qemu, 90 per boot under edk2.
  std::optional<unsigned> timeout;
  std::string scenario;
  bool useDefault = false;
  bool json = false;
  bool trace = false;
  bool dispatcher = false;
  // When given, replaces the variant named in the scenario.
  std::string variant;
  // The command line accepts three values; Run handles qemu and edk2 by name and treats what
  // remains as the emulated platform.
  std::string firmware = "emulated";
  // Real firmware only (--firmware qemu, and edk2 where noted in Run).
  std::string image;
  std::string ovmfCode;
  std::string ovmfVars;
  std::string qemu;
  bool keep = false;
  std::string capture;
};

// Bad input found by the tool itself (exit 2).
[[noreturn]] void Refuse(const std::string &message) {
  // Main turns this exception into exit status 2.
  throw InputError(message);
}

// The variant must be one the build made.
void CheckVariant(const std::string &variant) {
  // A slash makes the argument a path: "./My.efi" is read from disk, while "My.efi" must be among
  // the built variants.
  if (variant.find('/') != std::string::npos) {
    ReadWholeBinaryFile(variant, "the module image");  // a path: it must be readable
    return;
  }
  const std::vector<std::string> known = Platform::ModuleVariants();
  if (std::find(known.begin(), known.end(), variant) != known.end()) return;
  std::string list;
  for (const auto &name : known) {
    // The message lists only names that begin with "Pelorin", although the test above accepts
    // every known variant.
    if (name.rfind("Pelorin", 0) == 0) list += (list.empty() ? "" : ", ") + name;
  }
  Refuse("unknown variant \"" + variant +
         "\"; the variants are: " + (list.empty() ? "(none built in " + Platform::ModuleDirectory() + ")" : list));
}

// A file named on the command line must be readable.
void CheckReadable(const std::string &path, const char *what) {
  // An empty path means that the option was not given and passes. The contents are thrown away,
  // since the point is to fail before a boot is started.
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
  // The dump has no indentation and JSON escapes line breaks inside strings, so an entry whose
  // text spans two lines still takes one line in the pipe. The supervisor splits on newlines and
  // depends on this. The kind travels as a number, which is sound because the reader is the same
  // program after a fork.
  nlohmann::json j{
      {"kind", static_cast<int>(e.kind)}, {"level", e.level}, {"text", e.text}, {"file", e.file}, {"line", e.line},
      {"description", e.description}};
  return j.dump();
}

// The "deadLoop" key is what tells this record from a log entry. The call site is sent relative to
// the image: 0x140001A2C in an image loaded at 0x140000000 becomes 0x1A2C, which does not vary
// with the load address.
std::string EncodeDeadLoop(const DeadLoopEntry &e) {
  return nlohmann::json{{"deadLoop", {{"image", e.image}, {"offset", e.callSite - e.imageBase}}}}.dump();
}

// Reads back the keys written by EncodeLogEntry, and the two must change together: at() throws
// when a key is absent.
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
// Upper limit for a module that keeps printing; without it, a record every 100 ms would push the
// settle time forward for ever.
constexpr std::chrono::milliseconds kDeadLoopGrace{1000};

// Runs the scenario in a child process. A module whose assertion ends in
// CpuDeadLoop never returns: the child streams each decoded record, and
// the module's entry into CpuDeadLoop (which the platform observes
// whether or not a notice is printed), to this process. It stops the child
// once the notices that follow the entry have arrived, or after `timeout`
// seconds, and reports what arrived. A run that ends normally prints its
// own report.
int RunSupervised(const Scenario &scenario, const RunOptions &base, const RunArgs &args) {
  // The child writes records to fds[1] and this process reads them from fds[0].
  int fds[2];
  if (pipe(fds) != 0) {
    throw std::runtime_error("cannot create a pipe for the run");
  }
  // Text still buffered at the fork would exist in both processes and be printed twice.
  std::cout.flush();
  const pid_t child = fork();
  if (child < 0) {
    throw std::runtime_error("cannot start the run");
  }
  if (child == 0) {
    close(fds[0]);
    FILE *out = fdopen(fds[1], "w");
    RunOptions options = base;
    // Each record is flushed at once: the child may be killed at any moment, and the supervisor
    // times the end of the notices by their arrival.
    options.onLog = [out](const LogEntry &e) {
      std::fprintf(out, "%s\n", EncodeLogEntry(e).c_str());
      std::fflush(out);
    };
    // Lets the supervisor switch from the run's timeout to the short wait for notices.
    options.onDeadLoop = [out](const DeadLoopEntry &e) {
      std::fprintf(out, "%s\n", EncodeDeadLoop(e).c_str());
      std::fflush(out);
    };
    // The child maps exceptions to exit statuses here because it leaves through _exit and never
    // gets back to the handlers in Main. The status is also how its verdict reaches the parent.
    int status = kExitSuccess;
    try {
      const Report report = RunScenario(scenario, options);
      Print(report, args.json, args.trace);
      status = report.problems.empty() ? kExitSuccess : kExitFailure;
    } catch (const ScenarioError &e) {
      std::cerr << "pelorin-sim: " << e.what() << "\n";
      status = kExitBadInput;
    } catch (const InputError &e) {
      std::cerr << "pelorin-sim: " << e.what() << "\n";
      status = kExitBadInput;
    } catch (const std::exception &e) {
      std::cerr << "pelorin-sim: " << e.what() << "\n";
      status = kExitFailure;
    }
    // _exit does not flush C++ or C streams, so the report and the last records have to be pushed
    // out by hand.
    std::cout.flush();
    std::fclose(out);
    _exit(status);
  }
  // While the parent held a copy of the write end, the pipe would never report its end and the
  // loop would run until the timeout.
  close(fds[1]);

  using Clock = std::chrono::steady_clock;
  std::vector<LogEntry> log;
  // Received bytes that do not yet form a whole line; they wait here for the next read.
  std::string pending;
  const auto start = Clock::now();
  // Set by the first dead-loop record. It selects the deadline in the loop, and afterwards the
  // wording of the note and the exit status.
  std::optional<Clock::time_point> deadLoopAt;
  Clock::time_point lastRecord = start;
  std::string deadLoopPlace;
  bool open = true;
  bool stopped = false;
  while (open) {
    const auto now = Clock::now();
    // Computed anew in each pass, since a dead loop replaces the timeout and each later record
    // moves the settle time.
    auto deadline = start + std::chrono::seconds(args.timeout.value_or(30));
    if (deadLoopAt) {
      // For an entry at 0 ms followed by one notice at 50 ms, the child is stopped at about 250
      // ms; with notices that keep coming, at 1000 ms.
      deadline = std::min(*deadLoopAt + kDeadLoopGrace, lastRecord + kNoticesSettle);
    }
    if (now >= deadline) {
      // The module spins inside the child and would not return by itself, so the child is ended
      // from outside.
      kill(child, SIGKILL);
      stopped = true;
      break;
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fds[0], POLLIN, 0};
    // At least 1 ms, because a remainder below a millisecond is truncated to 0 and would make the
    // loop spin; at most 100 ms, after which the deadline is looked at again.
    poll(&p, 1, static_cast<int>(std::clamp<long long>(wait, 1, 100)));
    // A hang-up counts as readable: the read below then returns the remaining data, or 0 once the
    // pipe is empty.
    if ((p.revents & (POLLIN | POLLHUP)) == 0) {
      continue;
    }
    char buffer[4096];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    // A result of 0 means that the child closed its end, which is how a run that finishes by
    // itself ends the loop.
    if (n <= 0) {
      open = false;
      continue;
    }
    lastRecord = Clock::now();
    pending.append(buffer, static_cast<size_t>(n));
    size_t nl;
    // One read can bring several lines or a part of one. Complete lines are taken off the front,
    // and the rest stays in pending.
    while ((nl = pending.find('\n')) != std::string::npos) {
      const nlohmann::json line = nlohmann::json::parse(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      if (!line.contains("deadLoop")) {
        log.push_back(DecodeLogEntry(line));
      } else if (!deadLoopAt) {
        // Only the first entry counts; later ones neither restart the grace period nor change the
        // reported place.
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
  // Reaps the child on both ways out of the loop, after a normal end as well as after the kill.
  waitpid(child, &status, 0);
  // The child has already printed its report, so its exit status is all that is left to pass on. A
  // child ended by a signal has none and counts as a failure.
  if (!stopped) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : kExitFailure;
  }
  // The report of a killed child is lost, so one is put together from the streamed records.
  // Platform calls are not streamed, which is why it is printed without a trace.
  Report report;
  report.variant = scenario.variant;
  report.log = std::move(log);
  report.deadLoop = deadLoopAt.has_value();
  report.stopped = true;
  report.notes.push_back(deadLoopAt ? "the module entered CpuDeadLoop (called from " + deadLoopPlace +
                                          ") and was stopped; the entry point never returned"
                                    : "the run did not end within " + std::to_string(args.timeout.value_or(30)) +
                                          " s and was stopped");
  // The scenario's expectations are judged on the records received up to the stop.
  report.problems = CheckExpectations(scenario.expect, report);
  Print(report, args.json, false);
  // Stopping in a dead loop can be the expected outcome and succeeds when no expectation is
  // broken; a run that hit the timeout fails in any case.
  return deadLoopAt && report.problems.empty() ? kExitSuccess : kExitFailure;
}

// --capture and --keep after a firmware run: the debug-port text of the
// (run) boot, and where its files stay.
void KeepAndCapture(const RunArgs &args, const std::string &capture, const std::filesystem::path &workDir) {
  // Written as raw bytes, so the file holds the text exactly as captured.
  if (!args.capture.empty()) {
    WriteWholeFile(
        args.capture,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(capture.data()), capture.size()),
        "the capture");
  }
  if (args.keep) {
    // Goes to standard error, which keeps a JSON report on standard output parseable.
    std::cerr << "pelorin-sim: the work directory is kept: " << workDir.string() << "\n";
  }
}

// Checks the scenario and the named files, boots QEMU and prints the report. The scenario stays
// JSON up to the runner, so a --variant is written into the JSON, where both the check and the run
// find it.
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
    // Skips the location and the two characters after it at the start of the message, because
    // ScenarioError is given the location as an argument of its own.
    throw InScenarioFile(scenarioPath, ScenarioError(e.Where(), e.what() + e.Where().size() + 2));
  }
  // A driver image from the command line takes the place of the variant's, so the variant need not
  // have been built.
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
  // Options that were not given are not assigned, which leaves the defaults of QemuOptions in
  // force.
  if (args.dispatcher) options.load = QemuLoad::Dispatcher;
  if (!args.image.empty()) options.image = args.image;
  if (!args.ovmfCode.empty()) options.ovmfCode = args.ovmfCode;
  if (!args.ovmfVars.empty()) options.ovmfVars = args.ovmfVars;
  if (!args.qemu.empty()) options.qemu = args.qemu;
  if (args.timeout) options.timeoutSeconds = *args.timeout;
  options.keepWorkDir = args.keep;
  std::string why;
  // A machine that cannot boot firmware is not bad input, hence status 1 and not 2.
  if (!QemuAvailable(options, &why)) {
    std::cerr << "pelorin-sim: cannot boot real firmware here: " << why << "\n";
    return kExitFailure;
  }
  QemuBoot boot;
  Report report;
  try {
    report = RunScenarioInQemu(source, options, &boot);
  } catch (const QemuRefusal &e) {
    // Names the scenario in the refusal; with --default there is no file, so a fixed phrase stands
    // in.
    Refuse((args.useDefault ? std::string("the default platform") : scenarioPath.string()) + ": " + e.what());
  }
  // Done before the report is printed and judged, so the capture is also there when checks fail.
  KeepAndCapture(args, boot.capture, boot.workDir);
  Print(report, args.json, args.trace);
  return report.problems.empty() ? kExitSuccess : kExitFailure;
}

// The EDK II test platform: OVMF built with Pelorin in its DXE volume. The
// image, the firmware and the way Pelorin is loaded are fixed when the
// platform is built, so --image, --ovmf-code, --ovmf-vars and --dispatcher
// are refused; --timeout bounds each of its two boots.
int RunOnEdk2(const RunArgs &args, const std::filesystem::path &scenarioPath, const std::filesystem::path &baseDir) {
  // Pairs each option that does not apply with whether it was given, so that the refusal can name
  // it.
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
    // Called for its checks alone and its result is dropped: the runner takes JSON, so the file is
    // read again below.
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
  // Two boots are made, each with its own directory. The capture comes from the run boot, but the
  // directory named is the parent that holds both.
  KeepAndCapture(args, boots.run.capture, boots.run.workDir.parent_path());
  Print(report, args.json, args.trace);
  return report.problems.empty() ? kExitSuccess : kExitFailure;
}

// Entry of the run command: settles the scenario and its base directory, then hands over to the
// chosen runner. What reaches the end runs on the emulated platform in a supervised child.
int Run(const RunArgs &args) {
  // True when neither or both are given: with neither, both sides are true; with both, both are
  // false. Exactly one of them passes.
  if (args.scenario.empty() == !args.useDefault) {
    Refuse("run: give a scenario file or --default");
  }
  // With --default no file of this name is opened; "default" only serves as a label.
  const std::filesystem::path scenarioPath =
      args.useDefault ? std::filesystem::path("default") : std::filesystem::path(args.scenario);
  const std::filesystem::path baseDir =
      args.useDefault ? std::filesystem::current_path() : std::filesystem::path(scenarioPath.parent_path());

  // Both firmware branches return before the table below, so its options are refused on the
  // emulated platform alone.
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
  // Checked before the fork, so an unknown variant is refused here, and after the override, so the
  // name checked is the one that runs.
  CheckVariant(scenario.variant);
  RunOptions options;
  options.trace = args.trace;
  return RunSupervised(scenario, options, args);
}

// Reads the description, builds the volume and writes it, then prints a summary line. Parsing and
// building share one try block, so faults of both get the description's name, and nothing is
// written unless both succeed.
int FvBuild(const std::string &description, const std::string &out, const std::string &baseDir) {
  std::filesystem::path path(description);
  nlohmann::json json = ReadJsonFile(path, "the volume description");
  std::filesystem::path base = baseDir.empty() ? path.parent_path() : std::filesystem::path(baseDir);
  std::vector<std::uint8_t> bytes;
  FvSpec spec;
  try {
    spec = ParseFvDescription(json, "", base);
    bytes = BuildFv(spec);
  } catch (const DescriptionError &e) {
    throw DescriptionError(description + ": " + e.what());
  } catch (const FvSpecError &e) {
    throw DescriptionError(description + ": " + e.what());
  }
  WriteBinaryFile(out, bytes);
  // Picks a display name by GUID; a volume with any other file system is still built and reported
  // as custom.
  const char *fileSystem = GuidEqual(spec.fileSystem, fv::kFileSystem3Guid)   ? "FFS3"
                           : GuidEqual(spec.fileSystem, fv::kFileSystem2Guid) ? "FFS2"
                                                                              : "custom file system";
  std::cout << "wrote " << out << ": " << fileSystem << " volume of " << bytes.size() << " bytes, " << spec.files.size()
            << (spec.files.size() == 1 ? " file" : " files") << "\n";
  return kExitSuccess;
}

// A listing is a check: a file with no volume in it is refused, and one
// whose tree shows faults is listed with each fault on standard error
// after it.
int FvList(const std::string &path, bool json) {
  const auto image = LoadFlashImage(path);
  if (image->tree.volumes.empty()) {
    std::string why = "no \"_FVH\" signature with a valid volume header at any 8-byte offset";
    // Problems met while searching are added, as they may tell why no volume was accepted.
    for (const auto &problem : image->tree.problems) why += "; " + problem;
    Refuse(path + ": not a firmware volume or flash image: " + why);
  }
  if (json) {
    std::cout << FlashImageJson(image->tree).dump(2) << "\n";
  } else {
    std::cout << FlashImageText(image->tree);
  }
  // Flushed before the faults are written, so that on a shared terminal they come after the
  // listing.
  std::cout.flush();
  const std::vector<std::string> faults = FlashImageFaults(image->tree);
  for (const auto &fault : faults) std::cerr << "pelorin-sim: " << path << ": " << fault << "\n";
  return faults.empty() ? kExitSuccess : kExitFailure;
}

// Builds the map and writes it, plus the flash contents when an output for them is named. The spec
// is kept alongside the image because the summary counts its regions.
int FlashMapBuild(const std::string &description, const std::string &out, const std::string &flashOut) {
  std::filesystem::path path(description);
  nlohmann::json json = ReadJsonFile(path, "the flash map description");
  FlashMapImage image;
  FlashMapSpec spec;
  try {
    spec = ParseFlashMapDescription(json, "", path.parent_path());
    image = BuildFlashMap(spec);
  } catch (const DescriptionError &e) {
    throw DescriptionError(description + ": " + e.what());
  }
  WriteBinaryFile(out, image.map);
  std::cout << "wrote " << out << ": flash device map of " << image.map.size() << " bytes, " << spec.regions.size()
            << (spec.regions.size() == 1 ? " entry" : " entries") << "\n";
  if (!flashOut.empty()) {
    WriteBinaryFile(flashOut, image.flash);
    // Large enough for the longest value: "0x", 16 hexadecimal digits and the terminator take 19
    // characters.
    char base[24];
    std::snprintf(base, sizeof base, "0x%llX", static_cast<unsigned long long>(image.flashBase));
    std::cout << "wrote " << flashOut << ": " << image.flash.size() << " bytes of flash at " << base << "\n";
  }
  return kExitSuccess;
}

// Prints a map and compares its digests with the flash contents if they are given. The base
// address comes from the option, else from the map's header, and stays 0 without flash contents or
// with a map shorter than a header.
int FlashMapDump(const std::string &map, const std::string &flashIn, const std::string &flashBase, bool json) {
  std::vector<std::uint8_t> bytes = ReadBinaryFile(map, "the flash map");
  std::vector<std::uint8_t> flash;
  std::uint64_t base = 0;
  // The address describes the flash contents and would have no effect without them, so it is
  // refused rather than ignored.
  if (!flashBase.empty() && flashIn.empty()) Refuse("flashmap dump: --flash-base needs --flash");
  if (!flashIn.empty()) {
    flash = ReadBinaryFile(flashIn, "the flash contents");
    if (!flashBase.empty()) {
      try {
        base = NumberAt(nlohmann::json(flashBase), "--flash-base");
      } catch (const DescriptionError &e) {
        // Rethrown as bad input with the command's name in front.
        Refuse(std::string("flashmap dump: ") + e.what());
      }
    } else if (bytes.size() >= kFlashMapHeaderSize) {
      // The base is stored little-endian at bytes 20 to 27, so the loop starts at the highest
      // byte: 00 00 00 FF 00 00 00 00 yields 0xFF000000.
      for (int i = 7; i >= 0; --i) {
        base = (base << 8) | bytes[20 + static_cast<std::size_t>(i)];
      }
    }
  }
  const FlashMapInspection inspection = InspectFlashMap(bytes, flash, base);
  if (json) {
    std::cout << FlashMapInspectionJson(inspection).dump(2) << "\n";
  } else {
    std::cout << FlashMapInspectionText(inspection);
  }
  std::cout.flush();
  for (const auto &problem : inspection.problems) std::cerr << "pelorin-sim: " << map << ": " << problem << "\n";
  for (const auto &mismatch : inspection.mismatches) std::cerr << "pelorin-sim: " << map << ": " << mismatch << "\n";
  // A malformed map outranks a digest mismatch: with both present the status is 2.
  if (!inspection.problems.empty()) return kExitBadInput;
  return inspection.mismatches.empty() ? kExitSuccess : kExitFailure;
}

// Decodes a capture and prints its records before judging it, so even a damaged or cut-off capture
// shows what could be read. The checks then run in order: no beginning gives 2, malformed lines
// give 2, a missing end gives 1.
int Decode(const std::string &capturePath, bool json) {
  std::string text;
  if (capturePath == "-") {
    std::stringstream in;
    in << std::cin.rdbuf();
    text = in.str();
  } else {
    text = ReadWholeFile(capturePath, "the capture");
  }
  CaptureCheck check;
  Report report = ParseQemuCapture(text, "", "qemu", &check);
  if (json) {
    nlohmann::json j = ToJson(report, false);
    // Only the log and the raw status codes are taken from the report, as a bare capture involves
    // no scenario whose other fields would mean something.
    std::cout << nlohmann::json{{"log", j["log"]}, {"statusCodes", j["statusCodes"]}}.dump(2) << "\n";
  } else {
    std::cout << LogToText(report.log, "");
  }
  std::cout.flush();
  const std::string name = capturePath == "-" ? "standard input" : capturePath;
  if (!check.began) {
    std::cerr << "pelorin-sim: " << name << ": not a harness capture (no \"HARNESS BEGIN\" line)\n";
    return kExitBadInput;
  }
  for (const auto &problem : check.malformed) std::cerr << "pelorin-sim: " << name << ": " << problem << "\n";
  if (!check.malformed.empty()) return kExitBadInput;
  if (!check.ended) {
    std::cerr << "pelorin-sim: " << name
              << ": the capture is cut off before its end marker (\"HARNESS END\"); the records shown are those "
                 "that arrived\n";
    return kExitFailure;
  }
  return kExitSuccess;
}

// Declares the commands, parses the command line into the locals below and calls the function of
// the command that was given. Bad-input exceptions become status 2 and other standard exceptions
// status 1.
int Main(int argc, char **argv) {
  CLI::App app{"pelorin-sim: the Pelorin driver on an emulated UEFI platform or in real firmware"};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("pelorin-sim ") + PELORIN_VERSION);
  app.footer(kExitRule);

  // The parser keeps references to these variables and fills them during parse, so they have to
  // outlive it.
  RunArgs run;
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
  runCmd->footer(kExitRule);

  CLI::App *fvCmd = app.add_subcommand("fv", "Build or list firmware volume images");
  // The fv command does nothing by itself; one of its subcommands must follow, and the same holds
  // for flashmap.
  fvCmd->require_subcommand(1);
  std::string fvDescription, fvOut, fvBaseDir, fvImage;
  bool fvJson = false;
  CLI::App *fvBuild = fvCmd->add_subcommand("build", "Build a volume image from a JSON description");
  fvBuild->add_option("description", fvDescription, "JSON description; see docs/Tools.md")->required();
  fvBuild->add_option("--out", fvOut, "Image file to write")->required();
  fvBuild->add_option("--base-dir", fvBaseDir, "Directory of relative \"file\" names (default: the description's)");
  CLI::App *fvList = fvCmd->add_subcommand(
      "list",
      "List the volumes, files and sections of a volume or whole flash image and check them (exit 2: no volume in "
      "it; 1: a damaged volume, file or section, or a wrong checksum)");
  fvList->add_option("image", fvImage, "Volume or flash image")->required();
  fvList->add_flag("--json", fvJson, "Print the tree as JSON");

  CLI::App *mapCmd = app.add_subcommand("flashmap", "Build or dump flash device maps");
  mapCmd->require_subcommand(1);
  std::string mapDescription, mapOut, mapFlashOut, mapFile, mapFlashIn, mapFlashBase;
  bool mapJson = false;
  CLI::App *mapBuild = mapCmd->add_subcommand("build", "Build a map from a JSON description");
  mapBuild->add_option("description", mapDescription, "JSON description; see docs/Tools.md")->required();
  mapBuild->add_option("--out", mapOut, "Map file to write")->required();
  mapBuild->add_option("--flash", mapFlashOut, "Also write the flash contents (mapped at flashBase)");
  CLI::App *mapDump = mapCmd->add_subcommand(
      "dump",
      "Print a map's header and entries and check them (exit 2: a malformed map; 1: a digest that does "
      "not match the flash)");
  mapDump->add_option("map", mapFile, "Map file")->required();
  mapDump->add_option("--flash", mapFlashIn, "Flash contents to check the digests against");
  mapDump->add_option("--flash-base", mapFlashBase, "Address of the flash contents (default: the map's FlashBase)");
  mapDump->add_flag("--json", mapJson, "Print the map and its checks as JSON");

  std::string capture;
  bool decodeJson = false;
  CLI::App *decodeCmd = app.add_subcommand(
      "decode",
      "Decode status-code records captured from firmware (the harness's REC/MEM lines; exit 2: not a capture or "
      "malformed lines; 1: a capture cut off before its end)");
  decodeCmd->add_option("capture", capture, "Capture file, or - for standard input")->required();
  decodeCmd->add_flag("--json", decodeJson, "Print the decoded log and the raw records as JSON");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // --help and --version end the parse with status 0; every other
    // command-line fault is bad input.
    const int status = app.exit(e);
    return status == 0 ? kExitSuccess : kExitBadInput;
  }

  try {
    // The nested commands are tested directly, since their parents are also marked as parsed.
    if (runCmd->parsed()) {
      return Run(run);
    }
    if (fvBuild->parsed()) {
      return FvBuild(fvDescription, fvOut, fvBaseDir);
    }
    if (fvList->parsed()) {
      return FvList(fvImage, fvJson);
    }
    if (mapBuild->parsed()) {
      return FlashMapBuild(mapDescription, mapOut, mapFlashOut);
    }
    if (mapDump->parsed()) {
      return FlashMapDump(mapFile, mapFlashIn, mapFlashBase, mapJson);
    }
    if (decodeCmd->parsed()) {
      return Decode(capture, decodeJson);
    }
  } catch (const ScenarioError &e) {
    std::cerr << "pelorin-sim: " << e.what() << "\n";
    return kExitBadInput;
  } catch (const InputError &e) {
    std::cerr << "pelorin-sim: " << e.what() << "\n";
    return kExitBadInput;
  } catch (const QemuRefusal &e) {
    std::cerr << "pelorin-sim: " << e.what() << "\n";
    return kExitBadInput;
  } catch (const std::exception &e) {
    std::cerr << "pelorin-sim: " << e.what() << "\n";
    return kExitFailure;
  }
  return kExitSuccess;
}

}  // namespace

// Last resort for exceptions that leave Main, such as one thrown while the options are being
// declared, or one that is not a standard exception. Each is reported, and the program ends with 1
// instead of being terminated.
int main(int argc, char **argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception &e) {
    std::cerr << "pelorin-sim: " << e.what() << "\n";
  } catch (...) {
    std::cerr << "pelorin-sim: unexpected failure\n";
  }
  return 1;
}
