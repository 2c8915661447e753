// pelorin-sim: runs module images on the emulated platform or in real
// firmware under QEMU from scenario files and prints what happened; builds
// and lists firmware volumes and flash device maps; decodes status-code
// records captured from firmware. Each command lives in a file of its own
// (Command.h); this file parses the command line and maps what a command
// throws to the exit status.
#include <CLI/CLI.hpp>

#include <iostream>

#include "Host/Base/Files.h"
#include "Host/Runners/QemuRunner.h"
#include "Host/Scenario/Scenario.h"
#include "Tools/pelorin-sim/Command.h"

namespace pelorin::sim {

void Refuse(const std::string &message) {
  throw host::InputError(message);
}

namespace {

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
  AddTestCommand(app, commands);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // --help and --version end the parse with status 0; every other
    // command-line fault is bad input.
    const int status = app.exit(e);
    return status == 0 ? kExitSuccess : kExitBadInput;
  }

  try {
    for (const Command &command : commands) {
      if (command.app->parsed()) return command.action();
    }
  } catch (const host::ScenarioError &e) {
    std::cerr << "pelorin-sim: " << e.what() << "\n";
    return kExitBadInput;
  } catch (const host::InputError &e) {
    std::cerr << "pelorin-sim: " << e.what() << "\n";
    return kExitBadInput;
  } catch (const host::QemuRefusal &e) {
    std::cerr << "pelorin-sim: " << e.what() << "\n";
    return kExitBadInput;
  } catch (const std::exception &e) {
    std::cerr << "pelorin-sim: " << e.what() << "\n";
    return kExitFailure;
  }
  return kExitSuccess;
}

}  // namespace
}  // namespace pelorin::sim

int main(int argc, char **argv) {
  try {
    return pelorin::sim::Main(argc, argv);
  } catch (const std::exception &e) {
    std::cerr << "pelorin-sim: " << e.what() << "\n";
  } catch (...) {
    std::cerr << "pelorin-sim: unexpected failure\n";
  }
  return 1;
}
