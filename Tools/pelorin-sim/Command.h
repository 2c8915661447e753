// The commands of pelorin-sim: each command's file adds its subcommand to
// the command line and the action that runs it; main.cpp parses, runs the
// one parsed and turns what it throws into the exit status.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pelorin::sim {

// The exit statuses of every command.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;   // what was checked does not hold, or the run failed
constexpr int kExitBadInput = 2;  // the command line or an input file

constexpr const char *kExitRule =
    "Exit status: 0 success; 2 bad input (command line, missing or malformed files); 1 other failure (a check "
    "that does not hold, a run that failed).";

// A parsed subcommand and what runs it.
struct Command {
  CLI::App *app = nullptr;
  std::function<int()> action;
};
using Commands = std::vector<Command>;

// Bad input found by the tool itself (exit 2).
[[noreturn]] void Refuse(const std::string &message);

// "pelorin-sim: <message>" on standard error; under --json also
// {"error": {"message", "file", "pointer"}} on standard output.
void PrintError(const std::string &message, bool json, const std::optional<std::string> &file = std::nullopt);
// Tells the exception being handled (in a catch block) and returns its
// exit status: 2 for bad input, 1 otherwise (out of memory included).
int ReportCurrentError(bool json);

void AddRunCommand(CLI::App &app, Commands &commands);
void AddFvCommands(CLI::App &app, Commands &commands);
// Subcommands of `fv`, each in a file of its own.
void AddFvExtractCommand(CLI::App &fv, Commands &commands);
void AddFvFindCommand(CLI::App &fv, Commands &commands);
void AddFlashMapCommands(CLI::App &app, Commands &commands);
void AddDecodeCommand(CLI::App &app, Commands &commands);
void AddVarsCommands(CLI::App &app, Commands &commands);
void AddTestCommand(CLI::App &app, Commands &commands);

}  // namespace pelorin::sim
