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
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "Host/Scenario/Report.h"

namespace pelorin::host {

class Platform;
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
};

struct ScenarioGuidHob {
  std::string guid;
  std::vector<uint8_t> data;
  std::optional<uint16_t> hobLength;
};

struct ScenarioSection {
  uint8_t type = 0;
  std::vector<uint8_t> data;
};

struct ScenarioFile {
  std::string guid;
  uint8_t type = 0;
  std::vector<ScenarioSection> sections;
};

struct ScenarioVolume {
  std::vector<uint8_t> image;       // a whole volume image, or
  std::vector<ScenarioFile> files;  // files to build one from
  bool fromImage = false;
  // `image` is a whole flash image: one FV2 instance for each volume the
  // DXE core would make one for, in its order (DxeVolumeOrder).
  bool fromFlashImage = false;
  // The volumes PEI reports in FV HOBs, by FvName; empty: every top-level
  // FFS volume of the flash image.
  std::vector<std::string> fvHobs;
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

struct Scenario {
  std::string variant = "Pelorin";
  bool defaultPlatform = false;  // start from the embedded default platform
  bool variablesReady = true;
  std::vector<ScenarioVariable> variables;
  std::vector<ScenarioPcd> pcds;
  bool pcdsGiven = false;  // the scenario lists the PCD database
  std::optional<uint32_t> bootMode;
  std::vector<ScenarioGuidHob> guidHobs;
  std::optional<nlohmann::json> flashMap;  // description for the flash-map writer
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
  nlohmann::json source;  // the scenario as read
};

// Checks and reads a scenario. Relative file names are taken relative to
// `baseDir`. Throws ScenarioError.
Scenario ParseScenario(const nlohmann::json &json, const std::filesystem::path &baseDir);
// Reads a scenario file (JSON). Throws ScenarioError naming the file.
Scenario LoadScenarioFile(const std::filesystem::path &path);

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
// module image, performs the actions that follow, and reports.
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

// Configures `platform` as the scenario says (everything but loading the
// image); used by RunScenario and by tests.
void ConfigurePlatform(Platform &platform, const Scenario &scenario, ScenarioResources &resources);

// Installs a firmware volume image as an FV2 instance on a new handle.
// Throws ScenarioError (naming `where`) when the image cannot be parsed.
void AddVolume(Platform &platform, std::vector<uint8_t> image, ScenarioResources &resources, const std::string &where);
// Installs an FV2 instance for each volume of a whole flash image that the
// DXE core would make one for, in its order.
void AddFlashImageVolumes(Platform &platform, std::span<const uint8_t> flash, const std::vector<std::string> &fvHobs,
                          ScenarioResources &resources, const std::string &where);
void RemoveVolumes(Platform &platform, ScenarioResources &resources);

// Builds a flash device map from its description, places its regions in
// emulated flash and hands the map over in the flash-map HOB.
void AddFlashMap(Platform &platform, const nlohmann::json &description, ScenarioResources &resources);

// Builds the report of what is on `platform` now; `log` holds the decoded
// records in order.
Report CollectReport(Platform &platform, const Image *image, const std::vector<LogEntry> &log, bool withCalls);

}  // namespace pelorin::host
