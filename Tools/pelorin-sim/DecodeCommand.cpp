// pelorin-sim decode: the status-code records of a harness capture,
// decoded into the log again.
#include <algorithm>
#include <iostream>
#include <memory>

#include "Host/Base/Files.h"
#include "Host/Runners/QemuRunner.h"
#include "Host/Scenario/Report.h"
#include "Tools/pelorin-sim/Command.h"

namespace pelorin::sim {
namespace {

using namespace pelorin::host;

// The line number of the second "HARNESS BEGIN" line of `text`, or 0.
std::size_t SecondCaptureLine(const std::string &text) {
  std::size_t line = 0, begins = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    ++line;
    if (text.compare(at, 13, "HARNESS BEGIN") == 0 && ++begins == 2) return line;
    at = end + 1;
  }
  return 0;
}

int Decode(const std::string &capturePath, bool json) {
  std::string text;
  if (capturePath == "-") {
    text = ReadStandardInput("the capture", kMaxCaptureBytes);
  } else {
    text = ReadWholeFile(capturePath, "the capture", kMaxCaptureBytes);
  }
  const std::string name = capturePath == "-" ? "standard input" : capturePath;
  if (const std::size_t second = SecondCaptureLine(text)) {
    Refuse(name + ": line " + std::to_string(second) +
           ": a second capture begins (another \"HARNESS BEGIN\"); decode one capture at a time");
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
