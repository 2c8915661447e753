// Runs a scenario inside real UEFI firmware: OVMF under QEMU, with the
// harness application of Qemu/Harness on a FAT drive that also carries the
// driver image, the scenario's firmware volumes and a plan. The harness
// writes what happens to the debug console port; the capture is decoded
// with the same status-code decoder as the emulated platform's and turned
// into the same report.
//
// Scenario parts that firmware cannot express (SMM, faults, a custom BIOS
// data area, HOBs, variables that are not available yet, an image code
// type, the board id, ...) are refused before anything boots.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Host/Base/Layout.h"
#include "Host/Scenario/Report.h"
#include "Host/Scenario/Scenario.h"

namespace pelorin::host {

// A scenario part that firmware cannot express; what() names the key path.
class QemuRefusal : public std::runtime_error {
 public:
  QemuRefusal(const std::string &where, const std::string &why)
      : std::runtime_error(where + ": " + why + " (not expressible in real firmware)"), where_(where) {}
  const std::string &Where() const { return where_; }

 private:
  std::string where_;
};

// The firmware, QEMU or the harness could not run at all.
class QemuError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class QemuLoad {
  StartImage,  // the harness calls LoadImage and StartImage: the entry status is known
  Dispatcher,  // the DXE dispatcher loads the driver from a volume (DRIVER file with depex)
};

struct QemuOptions {
  std::filesystem::path baseDir = ".";  // relative file names of the scenario
  // Where the driver images are: <dir>/<variant>/Pelorin.efi or
  // <dir>/<variant>.efi; they and the harness are found from the
  // executable's place (Host/Base/Layout.h).
  std::vector<std::filesystem::path> imageDirs = FirmwareImageDirectories();
  std::filesystem::path image;  // this image instead of the variant's
  std::filesystem::path harness = HarnessImage().path;
  std::string qemu = "qemu-system-x86_64";
  std::filesystem::path ovmfCode = "/usr/share/OVMF/OVMF_CODE_4M.fd";
  std::filesystem::path ovmfVars = "/usr/share/OVMF/OVMF_VARS_4M.fd";
  QemuLoad load = QemuLoad::StartImage;
  unsigned timeoutSeconds = 60;        // hard bound of one boot
  unsigned deadLoopBoundMs = 5000;     // the harness ends a driver that spins this long
  unsigned deadLoopGraceSeconds = 10;  // the host kills QEMU this long after a dead-loop notice
  std::filesystem::path workDir;       // empty: a fresh directory under the system temp dir
  bool keepWorkDir = false;
  std::ostream *progress = nullptr;  // one line per boot
  std::string label;                 // the scenario's name in the progress line
};

// What the boot itself looked like (for timing and diagnostics).
struct QemuBoot {
  std::chrono::milliseconds elapsed{0};
  bool timedOut = false;             // the host had to kill QEMU
  bool killedAfterDeadLoop = false;  // ... because the driver spun after its notice
  bool cpuException = false;         // ... because the firmware dumped a CPU exception (it stops there)
  std::string capture;               // the debug console text
  std::string serial;                // what the firmware wrote on COM1
  std::filesystem::path workDir;     // kept only with keepWorkDir
};

// Refuses what firmware cannot express; throws QemuRefusal.
void CheckExpressibleInFirmware(const nlohmann::json &scenario);
// Refuses what firmware cannot express, then checks and reads the
// scenario as the emulated platform would (files relative to `baseDir`).
// Throws QemuRefusal or ScenarioError.
Scenario CheckScenarioForFirmware(const nlohmann::json &scenario, const std::filesystem::path &baseDir);

// The variables firmware gets: the default platform's, then the
// scenario's (a later one of the same name replaces an earlier one).
std::vector<ScenarioVariable> FirmwareVariables(const Scenario &scenario);

// The VAR lines of the plan, for FirmwareVariables. Refuses (QemuRefusal)
// what the harness cannot set, and with mustPersist a variable that a
// reset would lose.
std::string VariablePlan(const Scenario &scenario, bool mustPersist);

// The FAT drive's files (relative path -> bytes) and the plan, for a
// parsed scenario and a driver image.
struct QemuDrive {
  std::map<std::string, std::vector<uint8_t>> files;
  std::string plan;
  std::vector<std::string> notes;  // what the drive leaves out, for the report
};
QemuDrive BuildQemuDrive(const Scenario &scenario, const std::vector<uint8_t> &driverImage,
                         const std::vector<uint8_t> &harness, const QemuOptions &options);

// What a capture itself looked like: whether the harness's BEGIN and END
// lines are there, and the harness lines between them that did not have
// their form ("line 12: REC: expected 7 fields, found 5"). Other lines are
// the firmware's own output on the same port and are passed over.
struct CaptureCheck {
  bool began = false;
  bool ended = false;
  std::size_t records = 0;
  std::vector<std::string> malformed;
};

// Turns a harness capture into a report of `platform` (its notes say so);
// `check`, when given, receives what the capture itself looked like.
Report ParseQemuCapture(const std::string &capture, const std::string &variant, const std::string &platform = "qemu",
                        CaptureCheck *check = nullptr);

// True when QEMU and the OVMF files of `options` are on this machine;
// otherwise `why` says what is missing.
bool QemuAvailable(const QemuOptions &options, std::string *why);

// The driver image file for a variant.
std::filesystem::path FindDriverImage(const std::string &variant, const QemuOptions &options);

// Runs one scenario in QEMU and reports; `boot`, when given, receives the
// boot's timing and capture.
Report RunScenarioInQemu(const nlohmann::json &scenario, const QemuOptions &options, QemuBoot *boot = nullptr);

}  // namespace pelorin::host
