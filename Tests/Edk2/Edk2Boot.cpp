// One boot of the EDK II test platform for the checking scripts, through the
// same QEMU boot routine as pelorin-sim run --firmware edk2 (BootMachine):
//
//   edk2-boot --firmware FV --vars VARS.fd --harness PelorinHarness.efi
//             --plan PLAN.TXT --work DIR [--timeout SECONDS]
//             [--file NAME=PATH]... [--qemu qemu-system-x86_64]
//             [-- QEMU-ARGUMENT...]
//
// FV holds the platform's OVMF_CODE.fd; VARS.fd is the caller's writable
// copy of its variable store, kept across boots. The harness and the plan
// go on a FAT drive in DIR/drive, with each --file PATH as NAME beside
// them; the arguments after "--" are added to
// QEMU's command line (fw_cfg files, for one). Prints one JSON object:
// {"elapsedMs", "timedOut", "killedAfterDeadLoop", "cpuException",
// "debugcon", "serial"}; a boot that a CPU exception stopped before the
// harness ran is reported, not refused.
// Exit status 0 when the boot ended by itself with "HARNESS END", 1 when
// it did not or QEMU could not run, 2 for a bad command line or a missing
// file.

#include <filesystem>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Host/Runners/QemuBoot.h"

namespace {

using namespace pelorin::host;

constexpr int kBadInput = 2;

int Usage(const std::string &why) {
  std::cerr << "edk2-boot: " << why
            << "\nusage: edk2-boot --firmware FV --vars VARS.fd --harness HARNESS.efi --plan PLAN.TXT --work DIR "
               "[--timeout SECONDS] [--file NAME=PATH]... [--qemu QEMU] [-- QEMU-ARGUMENT...]\n";
  return kBadInput;
}

int Main(int argc, char **argv) {
  std::filesystem::path firmware, harness, plan;
  std::vector<std::pair<std::string, std::filesystem::path>> files;
  QemuMachine machine;
  machine.timeoutSeconds = 90;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--") {
      machine.extraArgs.assign(argv + i + 1, argv + argc);
      break;
    }
    if (i + 1 >= argc) return Usage(option + " needs a value");
    const std::string value = argv[++i];
    if (option == "--firmware") {
      firmware = value;
    } else if (option == "--vars") {
      machine.vars = value;
    } else if (option == "--harness") {
      harness = value;
    } else if (option == "--plan") {
      plan = value;
    } else if (option == "--work") {
      machine.work = value;
    } else if (option == "--file") {
      const auto equals = value.find('=');
      if (equals == std::string::npos || equals == 0) return Usage("--file: expected NAME=PATH, not \"" + value + "\"");
      files.emplace_back(value.substr(0, equals), value.substr(equals + 1));
    } else if (option == "--qemu") {
      machine.qemu = value;
    } else if (option == "--timeout") {
      try {
        machine.timeoutSeconds = static_cast<unsigned>(std::stoul(value));
      } catch (const std::exception &) {
        return Usage("--timeout: expected a number of seconds, not \"" + value + "\"");
      }
    } else {
      return Usage("unknown option " + option);
    }
  }
  if (firmware.empty() || machine.vars.empty() || harness.empty() || plan.empty() || machine.work.empty()) {
    return Usage("--firmware, --vars, --harness, --plan and --work are required");
  }
  machine.code = firmware / "OVMF_CODE.fd";
  for (const auto &file : {machine.code, machine.vars, harness, plan}) {
    if (!std::filesystem::is_regular_file(file)) return Usage(file.string() + ": no such file");
  }
  for (const auto &[name, path] : files) {
    if (!std::filesystem::is_regular_file(path)) return Usage(path.string() + ": no such file");
  }

  machine.drive = machine.work / "drive";
  std::filesystem::remove_all(machine.drive);
  WriteBinary(machine.drive / "EFI/BOOT/BOOTX64.EFI", ReadBinary(harness, "harness"));
  WriteBinary(machine.drive / "PLAN.TXT", ReadBinary(plan, "plan"));
  for (const auto &[name, path] : files) {
    WriteBinary(machine.drive / name, ReadBinary(path, "file"));
  }
  QemuBoot boot;
  BootMachine(machine, boot);
  // The texts are the firmware's bytes; what is not UTF-8 is replaced.
  const nlohmann::json result{{"elapsedMs", boot.elapsed.count()},
                              {"timedOut", boot.timedOut},
                              {"killedAfterDeadLoop", boot.killedAfterDeadLoop},
                              {"cpuException", boot.cpuException},
                              {"debugcon", boot.capture},
                              {"serial", boot.serial}};
  std::cout << result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  const bool ended =
      !boot.timedOut && !boot.killedAfterDeadLoop && boot.capture.find("HARNESS END") != std::string::npos;
  return ended ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception &e) {
    std::cerr << "edk2-boot: " << e.what() << "\n";
    return 1;
  }
}
