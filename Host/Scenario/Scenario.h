// Scenarios: a platform described in JSON, the module image to load on it
// and what happens after its entry point returned. A scenario is checked
// whole before anything runs; a bad one is refused with the place of the
// fault (a JSON pointer such as /variables/store/0/guid) and what was
// expected there.
//
// The format is documented in docs/Scenarios.md.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Host/Formats/FlashMapWriter.h"
#include "Host/Scenario/Report.h"

namespace pelorin::host {

class Platform;
struct PlatformOptions;
class Image;
class Fv2Volume;

class ScenarioError : public std::runtime_error {
 public:
  ScenarioError(std::string where, const std::string &what)
      : std::runtime_error(where.empty() ? what : where + ": " + what), where_(std::move(where)) {}
  const std::string &Where() const { return where_; }

 private:
  std::string where_;
};

struct ScenarioVariable {
  std::string name;
  std::string guid;  // registry form as written
  uint32_t attributes = 0;
  std::vector<uint8_t> data;
};

struct ScenarioPcd {
  std::string tokenSpace;
  uint32_t token = 0;
  std::string type;  // "BOOLEAN", "UINT8", "UINT16", "UINT32", "UINT64"
  uint64_t value = 0;
  bool absent = false;  // the token is taken out of the database (type and value unused)
};

struct ScenarioGuidHob {
  std::string guid;
  std::vector<uint8_t> data;
  std::optional<uint16_t> hobLength;
};

// A firmware volume: the image as given, as built from the scenario's
// files, or one of those a flash image gives the DXE core (it is built or
// found, and parsed, when the scenario is read).
struct ScenarioVolume {
  std::vector<uint8_t> image;
  std::string where;  // its place in the scenario, for messages
};

struct ScenarioFault {
  std::string service;
  unsigned nth = 1;
  uint64_t status = 0;
  std::optional<std::string> guid;
};

struct ScenarioAction {
  std::string action;  // "ExitBootServices", "InstallQuenServices", ...
  std::optional<uint64_t> value;
};

// What the report must show after the run (the "expect" key); each part
// is checked only when given. Places are JSON pointers into the scenario.
struct ScenarioExpect {
  struct Pcd {
    std::string where;
    std::string name;  // a known name, or empty: by tokenSpace and token
    std::string tokenSpace;
    uint32_t token = 0;
    uint64_t value = 0;
  };
  struct Protocol {
    std::string where;
    std::string guid;  // registry form, upper case
    std::optional<bool> interfaceNull;
    std::optional<bool> onImageHandle;
  };
  struct AcpiTable {
    std::string where;
    std::string oemTableId;
    std::optional<uint32_t> length;
    std::optional<std::string> signature;
  };
  // Outer: given; inner empty: the entry point must not return.
  std::optional<std::optional<uint64_t>> entryStatus;
  std::optional<bool> unloaded;
  std::optional<bool> deadLoop;
  std::optional<std::vector<Pcd>> pcds;              // these PCDs have these values
  std::optional<std::vector<Protocol>> protocols;    // exactly these protocols were installed
  std::optional<std::vector<AcpiTable>> acpiTables;  // exactly these tables, in order
  std::vector<std::string> logContains;              // each text occurs in a log entry
  std::vector<std::string> logExcludes;              // no log entry contains it
  bool Empty() const {
    return !entryStatus && !unloaded && !deadLoop && !pcds && !protocols && !acpiTables && logContains.empty() &&
           logExcludes.empty();
  }
};

struct Scenario {
  std::string variant = "Pelorin";
  bool defaultPlatform = false;  // start from the embedded default platform
  bool variablesReady = true;
  std::vector<ScenarioVariable> variables;
  std::vector<ScenarioPcd> pcds;  // put over the starting database token by token
  std::optional<uint32_t> bootMode;
  std::vector<ScenarioGuidHob> guidHobs;
  // The flash-map HOB's data and the emulated flash it describes, laid
  // out (a description) or read (a binary map) when the scenario is read.
  struct FlashMap {
    std::optional<FlashMapSpec> spec;  // a description, or
    std::vector<uint8_t> map;          // a binary map and
    std::vector<uint8_t> flash;        // its flash contents
  };
  std::optional<FlashMap> flashMap;
  bool volumesGiven = false;
  std::vector<ScenarioVolume> volumes;
  // Protocols of the platform.
  bool pcdProtocol = true;
  bool acpiTableProtocol = true;
  bool statusCodeProtocol = true;
  bool hashProtocol = true;
  bool hobList = true;
  std::optional<bool> smmBase2InSmm;  // present: SMM base 2 installed
  bool smmVariable = false;
  std::optional<uint64_t> boardId;
  bool quenServices = false;
  uint64_t codeType = 3;  // EfiBootServicesCode
  // BIOS data area.
  std::optional<uint16_t> serialPortBase;
  std::optional<uint16_t> ebdaSegment;
  std::optional<uint8_t> suppressFlag;
  std::vector<ScenarioFault> faults;
  std::vector<ScenarioAction> after;
  ScenarioExpect expect;
};

// Checks and reads a scenario: every key, every file (relative names are
// taken relative to `baseDir`), every volume image and flash map, before
// anything runs. Throws ScenarioError.
Scenario ParseScenario(const nlohmann::json &json, const std::filesystem::path &baseDir);
// Reads a scenario file's JSON (no deeper than kMaxJsonDepth). Throws
// ScenarioError naming the file, and the line and column of bad JSON.
nlohmann::json ReadScenarioJson(const std::filesystem::path &path);
// Reads and checks a scenario file. Throws ScenarioError naming the file.
Scenario LoadScenarioFile(const std::filesystem::path &path);
// The same error with the file's name in front of its place.
ScenarioError InScenarioFile(const std::filesystem::path &path, const ScenarioError &error);

// The differences between what the scenario expects and the report, each
// "<place>: <what differs>"; empty when everything expected holds. A run
// that failed is one of them, with or without "expect" ("/: the run
// failed: <why>"): the platform could not load or start the image
// (report.runFailure), or the entry point did not return (a dead loop, a
// run stopped at its bound) and the scenario does not expect that
// ("expect": {"deadLoop": true} or {"entryStatus": null}).
std::vector<std::string> CheckExpectations(const ScenarioExpect &expect, const Report &report);

struct DeadLoopEntry;  // Host/Platform.h

struct RunOptions {
  bool trace = false;     // keep the call trace in the report
  std::string moduleDir;  // overrides the build's module directory
  // Called with each decoded record as it arrives (a run may never return:
  // an assertion can end in CpuDeadLoop).
  std::function<void(const LogEntry &)> onLog;
  // Called when the module enters CpuDeadLoop. The run does not return:
  // the module's notices may follow, then it spins.
  std::function<void(const DeadLoopEntry &)> onDeadLoop;
};

// Configures a fresh platform from the scenario, loads and starts the
// module image, performs the actions that follow, and reports. The
// report's problems list each expectation that does not hold and each
// fault that never fired.
Report RunScenario(const Scenario &scenario, const RunOptions &options);

// What a configured platform holds on to: firmware volumes behind their
// protocol instances, emulated flash. Keep it alive as long as the platform.
struct ScenarioResources {
  struct Volume {
    std::unique_ptr<Fv2Volume> volume;
    void *handle = nullptr;
  };
  ScenarioResources();
  ~ScenarioResources();
  ScenarioResources(ScenarioResources &&) noexcept;
  ScenarioResources &operator=(ScenarioResources &&) noexcept;
  std::vector<Volume> volumes;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> memory;  // stable buffers (flash contents, maps)
};

// The options of the platform the scenario runs on: which services are
// there, the variable store's readiness and the HOB list (trace off).
PlatformOptions ScenarioPlatformOptions(const Scenario &scenario);

// The PCD database the scenario gives: the default platform's five APEI
// PCDs (with "default": true; none otherwise), each replaced by the
// scenario's entry of the same token space and token, the scenario's other
// entries after them, and the tokens of "absent" entries taken out.
std::vector<ScenarioPcd> ScenarioPcdDatabase(const Scenario &scenario);

// Configures `platform` as the scenario says (everything but loading the
// image); used by RunScenario and by tests. On top of the default platform
// a variable of the same name and GUID, a PCD of the same token, the flash
// map and the volumes replace the default's; the rest adds to it.
void ConfigurePlatform(Platform &platform, const Scenario &scenario, ScenarioResources &resources);

// Installs a firmware volume image as an FV2 instance on a new handle.
// Throws ScenarioError (naming `where`) when the image cannot be parsed.
void AddVolume(Platform &platform, std::vector<uint8_t> image, ScenarioResources &resources, const std::string &where);
void RemoveVolumes(Platform &platform, ScenarioResources &resources);

// Places the flash contents in emulated flash, points the map's FlashBase
// at them and hands the map over in the flash-map HOB.
void AddFlashMap(Platform &platform, const Scenario::FlashMap &flashMap, ScenarioResources &resources);

// Builds the report of what is on `platform` now; `log` holds the decoded
// records in order.
Report CollectReport(Platform &platform, const Image *image, const std::vector<LogEntry> &log, bool withCalls);

}  // namespace pelorin::host
