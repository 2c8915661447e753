// Runs a scenario on the EDK II test platform: an OVMF built from EDK II's
// source with Pelorin in its DXE volume (scripts/edk2-build.sh ovmf, the
// overlay in Edk2/Platform). Nothing of Pelorin is loaded by a harness
// there: the platform's DXE dispatcher runs it from its volume, with the
// platform's own PCD database, variable store and status-code handler.
//
// On one copy of the platform's VARS flash, the scenario's variables are
// written as the platform's variable driver keeps them (Host/Formats/
// VarStore.h), and one boot runs:
//   run    the dispatcher runs the capture driver (Edk2/StatusCodeCapture)
//          and then Pelorin; the harness, started afterwards, reports from
//          the real platform: the PCDs through the platform's own PCD
//          protocol, the protocols Pelorin publishes (the debug-mask
//          protocol on Pelorin's image handle, found by its file GUID), the
//          ApeiSsdt tables through the XSDT, and whether the image is gone.
// Where the offline writer refuses the store or a variable (or
// Edk2Options::setupBoot asks for it), a setup boot comes first:
//   setup  the harness (build/Qemu/PelorinHarness.efi, started by the boot
//          manager) writes the scenario's variables, non-volatile, and
//          shuts the machine down; the flash keeps them. Pelorin ran in
//          this boot too, before them: its records are not reported.
// The report has the same keys as on the other platforms; `log` is decoded
// from the raw records the capture driver forwarded, `printedLog` is what
// EDK II's status-code handler printed for each of them on COM1, and the
// entry status is the one the DXE core's "start failed" line names.
//
// A scenario's flash map (hobs.flashMap) goes to the test platform's PEIM
// (Edk2/TestPlatform/FlashMapPei.cpp) as QEMU's fw_cfg file
// opt/org.pelorin/flash-map, and the PEIM hands it to DXE in the map HOB;
// protocols.boardId goes with it as opt/org.pelorin/board-id, which the
// platform's board-id protocol answers. The map's regions lie in the
// platform's own flash: OVMF_VARS.fd followed by OVMF_CODE.fd, ending at
// 4 GiB (FlashBase 0xFFC00000 for the 4 MiB build). A description gives
// them by offset and size over it, FlashBase is that base, and "auto"
// digests are taken of the flash as the run boot starts: the VARS part
// with the scenario's variables written in it.
//
// What the platform fixes when it is built is refused with the key path:
// its volume (one ApeiSsdt file with the tables ApeiSsdt1, OtherSsdt and
// ApeiSsdt2), its PCD database (the five APEI PCDs with their defaults,
// PcdFlashMapAddress 0), the image (variant Pelorin), its flash (region
// contents, another FlashBase or flash size, a binary map's "flash"), the
// boot mode, and everything else the QEMU harness refuses
// (CheckExpressibleInFirmware); variables must be non-volatile to outlive
// the reset.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Host/Base/Layout.h"
#include "Host/Runners/QemuRunner.h"
#include "Host/Scenario/Report.h"
#include "Host/Scenario/Scenario.h"

namespace pelorin::host {

struct Edk2Options {
  std::filesystem::path baseDir = ".";  // relative file names of the scenario
  // The platform's flash images (OVMF_CODE.fd, OVMF_VARS.fd) and the tables
  // its ApeiSsdt file was built from (Host/Base/Layout.h).
  std::filesystem::path firmwareDir = Edk2FirmwareDirectory().path;
  std::filesystem::path tablesDir = Edk2TablesDirectory().path;
  std::filesystem::path harness = HarnessImage().path;
  std::string qemu = "qemu-system-x86_64";
  unsigned timeoutSeconds = 90;   // hard bound of each boot
  std::filesystem::path workDir;  // empty: a fresh directory under the system temp dir
  bool keepWorkDir = false;
  bool setupBoot = false;            // write the variables in a setup boot even where they can be written offline
  std::ostream *progress = nullptr;  // one line per run
  std::string label;                 // the scenario's name in the progress line
};

// The boots of one run: the setup boot only where setupReason says why
// the variables could not be written offline.
struct Edk2Boots {
  std::string setupReason;
  QemuBoot setup;
  QemuBoot run;
};

// The ApeiSsdt tables of the platform's volume, in section order, as the
// platform was built with them.
// With the sizes of its two flash images.
struct Edk2Platform {
  std::vector<std::vector<uint8_t>> tables;
  std::string source;     // where they were read
  uint64_t varsSize = 0;  // OVMF_VARS.fd
  uint64_t codeSize = 0;  // OVMF_CODE.fd
};
Edk2Platform LoadEdk2Platform(const Edk2Options &options);

// Where QEMU maps the platform's flash: VARS, then CODE, up to 4 GiB.
uint64_t Edk2FlashBase(const Edk2Platform &platform);

// The scenario's flash map as the platform's PEIM gets it, laid over the
// platform's flash (`flash`: the VARS copy followed by OVMF_CODE.fd, as
// the run boot starts): a description built with FlashBase at the
// platform's base and each region's bytes taken from `flash`, or a binary
// map as it is. `notes` say what the report should know about it.
struct Edk2FlashMap {
  std::vector<uint8_t> map;
  std::vector<std::string> notes;
};
Edk2FlashMap BuildEdk2FlashMap(const Scenario &scenario, const Edk2Platform &platform,
                               const std::vector<uint8_t> &flash);

// QEMU's arguments that hand the map file and the scenario's board id to
// the platform.
std::vector<std::string> Edk2FlashMapArguments(const std::filesystem::path &map, const Scenario &scenario);

// Refuses (QemuRefusal, naming the key) what the platform cannot express.
void CheckExpressibleOnEdk2(const nlohmann::json &json, const Scenario &scenario, const Edk2Platform &platform);

// The plans of the two boots.
std::string Edk2SetupPlan(const Scenario &scenario);
std::string Edk2RunPlan(const Scenario &scenario);

// What the platform's status-code handler printed for each of Pelorin's
// records, cut at the capture driver's marks on COM1.
std::vector<std::string> PrintedRecords(const std::string &serial);

// Turns the run boot's debug console and COM1 texts into a report.
Report ParseEdk2Run(const std::string &debugcon, const std::string &serial);

// True when QEMU and the built platform are here; otherwise `why` says what
// is missing.
bool Edk2Available(const Edk2Options &options, std::string *why);

// Runs one scenario on the platform and reports; `boots`, when given,
// receives both boots' timings and texts.
Report RunScenarioOnEdk2(const nlohmann::json &scenario, const Edk2Options &options, Edk2Boots *boots = nullptr);

}  // namespace pelorin::host
