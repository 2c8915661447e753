// pelorin-sim decode: the status-code records of a harness capture,
// decoded into the log again.
#include <iostream>
#include <memory>
#include <sstream>

#include "Host/Base/Files.h"
#include "Host/Runners/QemuRunner.h"
#include "Host/Scenario/Report.h"
#include "Tools/pelorin-sim/Command.h"

namespace pelorin::sim {
namespace {

using namespace pelorin::host;

int Decode(const std::string &capturePath, bool json) {
  std::string text;
  if (capturePath == "-") {
    text = ReadStandardInput("the capture", kMaxCaptureBytes);
  } else {
    text = ReadWholeFile(capturePath, "the capture", kMaxCaptureBytes);
  }
  CaptureCheck check;
  Report report = ParseQemuCapture(text, "", "qemu", &check);
  if (json) {
    nlohmann::json j = ToJson(report, false);
    std::cout << nlohmann::json{{"log", j["log"]}, {"statusCodes", j["statusCodes"]}}.dump(2) << "\n";
  } else {
    std::cout << LogToText(report.log, "");
  }
  FinishStandardOutput();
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

}  // namespace

void AddDecodeCommand(CLI::App &app, Commands &commands) {
  struct DecodeArgs {
    std::string capture;
    bool json = false;
  };
  auto args = std::make_shared<DecodeArgs>();
  CLI::App *decodeCmd = app.add_subcommand(
      "decode",
      "Decode status-code records captured from firmware (the harness's REC/MEM lines; exit 2: not a capture or "
      "malformed lines; 1: a capture cut off before its end)");
  decodeCmd->add_option("capture", args->capture, "Capture file, or - for standard input")->required();
  decodeCmd->add_flag("--json", args->json, "Print the decoded log and the raw records as JSON");

  commands.push_back({decodeCmd, [args] { return Decode(args->capture, args->json); }});
}

}  // namespace pelorin::sim
