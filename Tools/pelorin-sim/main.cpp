// pelorin-sim: runs module images on the emulated platform or in real
// firmware under QEMU from scenario files and prints what happened; builds
// and lists firmware volumes and flash device maps; decodes status-code
// records captured from firmware.
#include <CLI/CLI.hpp>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "Host/Formats/FlashImage.h"
#include "Host/Formats/FlashMapWriter.h"
#include "Host/Formats/FvDescription.h"
#include "Host/Formats/FvParser.h"
#include "Host/Formats/FvWriter.h"
#include "Host/Formats/JsonValues.h"
#include "Host/Runners/QemuRunner.h"
#include "Host/Scenario/Scenario.h"

namespace {

using namespace pelorin::host;

struct RunArgs {
  unsigned timeout = 30;
  std::string scenario;
  bool useDefault = false;
  bool json = false;
  bool trace = false;
  bool dispatcher = false;
  std::string variant;
  std::string firmware = "emulated";
};

void Print(const Report &report, bool json, bool trace) {
  if (json) {
    std::cout << ToJson(report, trace).dump(2) << "\n";
  } else {
    std::cout << ToText(report, trace);
  }
}

// A log entry as one line of JSON, for the pipe between a run and its
// supervisor.
std::string EncodeLogEntry(const LogEntry &e) {
  nlohmann::json j{
      {"kind", static_cast<int>(e.kind)}, {"level", e.level}, {"text", e.text}, {"file", e.file}, {"line", e.line},
      {"description", e.description}};
  return j.dump();
}

LogEntry DecodeLogEntry(const std::string &line) {
  nlohmann::json j = nlohmann::json::parse(line);
  LogEntry e;
  e.kind = static_cast<LogEntry::Kind>(j.at("kind").get<int>());
  e.level = j.at("level").get<uint32_t>();
  e.text = j.at("text").get<std::string>();
  e.file = j.at("file").get<std::string>();
  e.line = j.at("line").get<uint32_t>();
  e.description = j.at("description").get<std::string>();
  return e;
}

// Runs the scenario in a child process. A module whose assertion ends in
// CpuDeadLoop never returns: the child streams each decoded record to this
// process, which stops the child once it has spun past the dead-loop
// notice for a second, or after `timeout` seconds, and reports what
// arrived. A run that ends normally prints its own report.
int RunSupervised(const Scenario &scenario, const RunOptions &base, const RunArgs &args) {
  int fds[2];
  if (pipe(fds) != 0) {
    throw std::runtime_error("cannot create a pipe for the run");
  }
  std::cout.flush();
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
    int status = 0;
    try {
      Print(RunScenario(scenario, options), args.json, args.trace);
    } catch (const std::exception &e) {
      std::cerr << "pelorin-sim: " << e.what() << "\n";
      status = 1;
    }
    std::cout.flush();
    std::fclose(out);
    _exit(status);
  }
  close(fds[1]);

  std::vector<LogEntry> log;
  std::string pending;
  const auto start = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> deadLoopAt;
  bool open = true;
  bool stopped = false;
  while (open) {
    pollfd p{fds[0], POLLIN, 0};
    poll(&p, 1, 100);
    if ((p.revents & (POLLIN | POLLHUP)) != 0) {
      char buffer[4096];
      const ssize_t n = read(fds[0], buffer, sizeof buffer);
      if (n <= 0) {
        open = false;
      } else {
        pending.append(buffer, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
          log.push_back(DecodeLogEntry(pending.substr(0, nl)));
          pending.erase(0, nl + 1);
          if (!deadLoopAt && log.back().kind == LogEntry::Kind::Debug &&
              log.back().text.rfind("CpuDeadLoop, Caller address", 0) == 0) {
            deadLoopAt = std::chrono::steady_clock::now();
          }
        }
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (open && ((deadLoopAt && now - *deadLoopAt > std::chrono::seconds(1)) ||
                 now - start > std::chrono::seconds(args.timeout))) {
      kill(child, SIGKILL);
      stopped = true;
      break;
    }
  }
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!stopped) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  Report report;
  report.variant = scenario.variant;
  report.log = std::move(log);
  report.deadLoop = deadLoopAt.has_value();
  report.stopped = true;
  report.notes.push_back(deadLoopAt
                             ? "the module entered CpuDeadLoop and was stopped; the entry point never returned"
                             : "the run did not end within " + std::to_string(args.timeout) + " s and was stopped");
  Print(report, args.json, false);
  return deadLoopAt ? 0 : 1;
}

int Run(const RunArgs &args) {
  if (args.scenario.empty() == !args.useDefault) {
    std::cerr << "pelorin-sim run: give a scenario file or --default\n";
    return 2;
  }
  const std::filesystem::path scenarioPath =
      args.useDefault ? std::filesystem::path("default") : std::filesystem::path(args.scenario);
  const std::filesystem::path baseDir =
      args.useDefault ? std::filesystem::current_path() : std::filesystem::path(scenarioPath.parent_path());

  if (args.firmware == "qemu") {
    nlohmann::json source = args.useDefault ? nlohmann::json{{"default", true}} : ReadJsonFile(scenarioPath);
    if (!args.variant.empty()) {
      source["variant"] = args.variant;
    }
    QemuOptions options;
    options.baseDir = baseDir;
    options.progress = &std::cerr;
    options.label = scenarioPath.filename().string();
    if (args.dispatcher) {
      options.load = QemuLoad::Dispatcher;
    }
    std::string why;
    if (!QemuAvailable(options, &why)) {
      std::cerr << "pelorin-sim: cannot boot real firmware here: " << why << "\n";
      return 1;
    }
    Print(RunScenarioInQemu(source, options), args.json, args.trace);
    return 0;
  }
  if (args.dispatcher) {
    std::cerr << "pelorin-sim run: --dispatcher applies to --firmware qemu only\n";
    return 2;
  }

  // A file is read (and its JSON errors placed by line and column) by the
  // scenario loader itself.
  Scenario scenario =
      args.useDefault ? ParseScenario(nlohmann::json{{"default", true}}, baseDir) : LoadScenarioFile(scenarioPath);
  if (!args.variant.empty()) {
    scenario.variant = args.variant;
  }
  RunOptions options;
  options.trace = args.trace;
  return RunSupervised(scenario, options, args);
}

int FvBuild(const std::string &description, const std::string &out, const std::string &baseDir) {
  std::filesystem::path path(description);
  nlohmann::json json = ReadJsonFile(path);
  std::filesystem::path base = baseDir.empty() ? path.parent_path() : std::filesystem::path(baseDir);
  std::vector<std::uint8_t> bytes;
  try {
    bytes = BuildFv(ParseFvDescription(json, "", base));
  } catch (const DescriptionError &e) {
    throw DescriptionError(description + ": " + e.what());
  } catch (const FvSpecError &e) {
    throw DescriptionError(description + ": " + e.what());
  }
  WriteBinaryFile(out, bytes);
  return 0;
}

int FlashMapBuild(const std::string &description, const std::string &out, const std::string &flashOut) {
  std::filesystem::path path(description);
  nlohmann::json json = ReadJsonFile(path);
  FlashMapImage image;
  try {
    image = BuildFlashMap(ParseFlashMapDescription(json, "", path.parent_path()));
  } catch (const DescriptionError &e) {
    throw DescriptionError(description + ": " + e.what());
  }
  WriteBinaryFile(out, image.map);
  if (!flashOut.empty()) {
    WriteBinaryFile(flashOut, image.flash);
  }
  return 0;
}

int FlashMapDump(const std::string &map, const std::string &flashIn, const std::string &flashBase) {
  std::vector<std::uint8_t> bytes = ReadBinaryFile(map);
  std::vector<std::uint8_t> flash;
  std::uint64_t base = 0;
  if (!flashIn.empty()) {
    flash = ReadBinaryFile(flashIn);
    if (!flashBase.empty()) {
      base = NumberAt(nlohmann::json(flashBase), "--flash-base");
    } else if (bytes.size() >= kFlashMapHeaderSize) {
      for (int i = 7; i >= 0; --i) {
        base = (base << 8) | bytes[20 + static_cast<std::size_t>(i)];
      }
    }
  }
  std::cout << DumpFlashMap(bytes, flash, base);
  return 0;
}

int Decode(const std::string &capturePath, bool json) {
  std::stringstream text;
  if (capturePath == "-") {
    text << std::cin.rdbuf();
  } else {
    std::ifstream in(capturePath, std::ios::binary);
    if (!in) {
      throw std::runtime_error(capturePath + ": cannot read the capture");
    }
    text << in.rdbuf();
  }
  Report report = ParseQemuCapture(text.str(), "");
  if (json) {
    nlohmann::json j = ToJson(report, false);
    std::cout << nlohmann::json{{"log", j["log"]}, {"statusCodes", j["statusCodes"]}}.dump(2) << "\n";
    return 0;
  }
  for (const auto &e : report.log) {
    switch (e.kind) {
      case LogEntry::Kind::Debug:
        std::cout << e.text;
        if (e.text.empty() || e.text.back() != '\n') {
          std::cout << "\n";
        }
        break;
      case LogEntry::Kind::Assert:
        std::cout << "ASSERT " << e.file << "(" << e.line << "): " << e.description << "\n";
        break;
      case LogEntry::Kind::Undecodable:
        std::cout << "(undecodable record: " << e.text << ")\n";
        break;
    }
  }
  return 0;
}

int Main(int argc, char **argv) {
  CLI::App app{"pelorin-sim: the Pelorin driver on an emulated UEFI platform or in real firmware"};
  app.require_subcommand(1);

  RunArgs run;
  CLI::App *runCmd = app.add_subcommand("run", "Run a scenario and print the report");
  runCmd->add_option("scenario", run.scenario, "Scenario file (JSON); see docs/Scenarios.md");
  runCmd->add_flag("--default", run.useDefault, "Run on the embedded default platform");
  runCmd->add_flag("--json", run.json, "Print the report as JSON");
  runCmd->add_flag("--trace", run.trace, "Include every platform call in the report (emulated platform)");
  runCmd->add_option("--variant", run.variant, "Module image to load (overrides the scenario's \"variant\")");
  runCmd->add_option("--firmware", run.firmware, "Where to run: emulated (default) or qemu (OVMF under QEMU)")
      ->check(CLI::IsMember({"emulated", "qemu"}));
  runCmd->add_option("--timeout", run.timeout, "Stop a run that has not ended after this many seconds (default 30)");
  runCmd->add_flag("--dispatcher", run.dispatcher,
                   "With --firmware qemu: let the DXE dispatcher load the driver from a volume");

  CLI::App *fvCmd = app.add_subcommand("fv", "Build or list firmware volume images");
  fvCmd->require_subcommand(1);
  std::string fvDescription, fvOut, fvBaseDir, fvImage;
  CLI::App *fvBuild = fvCmd->add_subcommand("build", "Build a volume image from a JSON description");
  fvBuild->add_option("description", fvDescription, "JSON description; see docs/Tools.md")->required();
  fvBuild->add_option("--out", fvOut, "Image file to write")->required();
  fvBuild->add_option("--base-dir", fvBaseDir, "Directory of relative \"file\" names (default: the description's)");
  bool fvJson = false;
  CLI::App *fvList =
      fvCmd->add_subcommand("list", "List the volumes, files and sections of a volume or whole flash image");
  fvList->add_option("image", fvImage, "Volume or flash image")->required();
  fvList->add_flag("--json", fvJson, "Print the tree as JSON");

  CLI::App *mapCmd = app.add_subcommand("flashmap", "Build or dump flash device maps");
  mapCmd->require_subcommand(1);
  std::string mapDescription, mapOut, mapFlashOut, mapFile, mapFlashIn, mapFlashBase;
  CLI::App *mapBuild = mapCmd->add_subcommand("build", "Build a map from a JSON description");
  mapBuild->add_option("description", mapDescription, "JSON description; see docs/Tools.md")->required();
  mapBuild->add_option("--out", mapOut, "Map file to write")->required();
  mapBuild->add_option("--flash", mapFlashOut, "Also write the flash contents (mapped at flashBase)");
  CLI::App *mapDump = mapCmd->add_subcommand("dump", "Print a map's header and entries");
  mapDump->add_option("map", mapFile, "Map file")->required();
  mapDump->add_option("--flash", mapFlashIn, "Flash contents to check the digests against");
  mapDump->add_option("--flash-base", mapFlashBase, "Address of the flash contents (default: the map's FlashBase)");

  std::string capture;
  bool decodeJson = false;
  CLI::App *decodeCmd =
      app.add_subcommand("decode", "Decode status-code records captured from firmware (the harness's REC/MEM lines)");
  decodeCmd->add_option("capture", capture, "Capture file, or - for standard input")->required();
  decodeCmd->add_flag("--json", decodeJson, "Print the decoded log and the raw records as JSON");

  CLI11_PARSE(app, argc, argv);

  try {
    if (runCmd->parsed()) {
      return Run(run);
    }
    if (fvBuild->parsed()) {
      return FvBuild(fvDescription, fvOut, fvBaseDir);
    }
    if (fvList->parsed()) {
      auto image = LoadFlashImage(fvImage);
      std::cout << (fvJson ? FlashImageJson(image->tree).dump(2) + "\n" : FlashImageText(image->tree));
      return 0;
    }
    if (mapBuild->parsed()) {
      return FlashMapBuild(mapDescription, mapOut, mapFlashOut);
    }
    if (mapDump->parsed()) {
      return FlashMapDump(mapFile, mapFlashIn, mapFlashBase);
    }
    if (decodeCmd->parsed()) {
      return Decode(capture, decodeJson);
    }
  } catch (const ScenarioError &e) {
    std::cerr << "pelorin-sim: " << e.what() << "\n";
    return 2;
  } catch (const DescriptionError &e) {
    std::cerr << "pelorin-sim: " << e.what() << "\n";
    return 2;
  } catch (const QemuRefusal &e) {
    std::cerr << "pelorin-sim: " << e.what() << "\n";
    return 2;
  } catch (const std::exception &e) {
    std::cerr << "pelorin-sim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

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
