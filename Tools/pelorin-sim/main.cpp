// pelorin-sim: runs module images on the emulated platform or in real
// firmware under QEMU from scenario files and prints what happened; builds
// and lists firmware volumes and flash device maps; decodes status-code
// records captured from firmware. Each command lives in a file of its own
// (Command.h); this file parses the command line and maps what a command
// throws to the exit status.
#include <CLI/CLI.hpp>

#include <iostream>

#include "Host/Base/Files.h"
#include "Tools/pelorin-sim/Command.h"

namespace pelorin::sim {

void Refuse(const std::string &message) {
  throw host::InputError(message);
}

namespace {

// The command words of argv as far as they name commands ("fv list"), and
// the fault when a word where a command belongs names none: unknown command
// "frobnicate"; the commands are: run, fv, flashmap, decode, vars, test.
struct CommandWords {
  std::string path;     // "fv " or "" (with a trailing space)
  std::string fault;    // empty when the words name commands
  std::string missing;  // the words end where a command is required
};

CommandWords ReadCommandWords(CLI::App &app, int argc, char **argv) {
  CommandWords words;
  CLI::App *at = &app;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    const std::vector<CLI::App *> subcommands = at->get_subcommands([](CLI::App *) { return true; });
    if (word.empty() || word[0] == '-' || subcommands.empty()) break;
    CLI::App *next = nullptr;
    std::string names;
    for (CLI::App *sub : subcommands) {
      names += (names.empty() ? "" : ", ") + sub->get_name();
      if (sub->get_name() == word) next = sub;
    }
    if (next == nullptr) {
      words.fault = "unknown command \"" + word + "\"; the ";
      words.fault += words.path;
      words.fault += "commands are: ";
      words.fault += names;
      break;
    }
    words.path += word + " ";
    at = next;
  }
  if (words.fault.empty() && at->get_subcommands([](CLI::App *) { return true; }).size() > 0 &&
      at->get_require_subcommand_min() > 0) {
    std::string names;
    for (CLI::App *sub : at->get_subcommands([](CLI::App *) { return true; })) {
      names += (names.empty() ? "" : ", ") + sub->get_name();
    }
    words.missing = (words.path.empty() ? std::string("a command")
                                        : "a command of " + words.path.substr(0, words.path.size() - 1)) +
                    " is required: one of " + names;
  }
  return words;
}

bool JsonAsked(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--json") return true;
  }
  return false;
}

int Main(int argc, char **argv) {
  CLI::App app{"pelorin-sim: the Pelorin driver on an emulated UEFI platform or in real firmware"};
  app.require_subcommand(1);
  app.set_version_flag("--version", std::string("pelorin-sim ") + PELORIN_VERSION);
  app.footer(kExitRule);

  Commands commands;
  AddRunCommand(app, commands);
  AddFvCommands(app, commands);
  AddFlashMapCommands(app, commands);
  AddDecodeCommand(app, commands);
  AddVarsCommands(app, commands);
  AddTestCommand(app, commands);

  const bool json = JsonAsked(argc, argv);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // --help and --version end the parse with status 0; every other
    // command-line fault is bad input, told with the word at fault.
    if (e.get_exit_code() == 0) {
      app.exit(e);
      return kExitSuccess;
    }
    const CommandWords words = ReadCommandWords(app, argc, argv);
    std::string message =
        !words.fault.empty() ? words.fault
        : dynamic_cast<const CLI::RequiredError *>(&e) != nullptr && !words.missing.empty() &&
                std::string(e.what()).find("subcommand") != std::string::npos
            ? words.missing
            : (words.path.empty() ? std::string() : words.path.substr(0, words.path.size() - 1) + ": ") + e.what();
    PrintError(message + " (run with --help for more information)", json);
    return kExitBadInput;
  }

  int status = kExitSuccess;
  try {
    for (const Command &command : commands) {
      if (command.app->parsed()) {
        status = command.action();
        break;
      }
    }
    host::FinishStandardOutput();
  } catch (...) {
    return ReportCurrentError(json);
  }
  return status;
}

}  // namespace
}  // namespace pelorin::sim

int main(int argc, char **argv) {
  try {
    return pelorin::sim::Main(argc, argv);
  } catch (...) {
    return pelorin::sim::ReportCurrentError(false);
  }
}
