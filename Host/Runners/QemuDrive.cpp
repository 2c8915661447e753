// The part of a QEMU run that needs no QEMU: refusing what firmware cannot
// express, and laying a scenario out as the harness's drive and plan.
#include <cstdio>
#include <set>
#include <sstream>

#include "Host/Base/Hex.h"
#include "Host/Formats/FvWriter.h"
#include "Host/Base/Guid.h"
#include "Host/Scenario/DefaultPlatform.h"
#include "Host/Runners/HarnessPlan.h"
#include "Host/Runners/QemuRunner.h"

namespace pelorin::host {
namespace {

using namespace plan;

constexpr const char *kVariableArchProtocol = "1E5668E2-8481-11D4-BCF1-0080C73C8881";
constexpr const char *kPcdProtocol = "13A3F0F6-264A-3EF0-F2E0-DEC512342F34";

constexpr uint32_t kNonVolatile = 0x1;
constexpr uint32_t kBootServiceAccess = 0x2;
constexpr uint32_t kAuthenticatedAttributes = 0x10 | 0x20;

// Empty data becomes "-", because the plan's fields are separated by spaces and an empty field
// would vanish from its line.
std::string PlanBytes(const std::vector<uint8_t> &bytes) {
  return bytes.empty() ? "-" : HexBytes(bytes, HexCase::Upper);
}

// Parsing and printing again gives each GUID one spelling, so that plain string comparison works
// in the PCD merge and in the set of token spaces below. `where` is the key path the refusal
// names.
std::string CanonicalGuid(const std::string &text, const std::string &where) {
  auto guid = ParseGuid(text);
  if (!guid) {
    throw QemuRefusal(where, "not a GUID");
  }
  return GuidToString(*guid);
}

// Accepts 0x21 to 0x7E only. The space is left out because the name is one field of the VAR line,
// and an empty name fails because its field would be missing.
bool PrintableAscii(const std::string &text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7F) {
      return false;
    }
  }
  return !text.empty();
}

// Appends the 16 bytes as they lie in memory, the layout a dependency expression expects. The text
// must be a valid GUID, as the parse result is dereferenced without a test; the callers pass
// constants of this file.
void AppendGuidBytes(std::vector<uint8_t> &out, const char *text) {
  const EFI_GUID guid = *ParseGuid(text);
  const auto *bytes = reinterpret_cast<const uint8_t *>(&guid);
  out.insert(out.end(), bytes, bytes + sizeof guid);
}

// A volume that holds the driver as a DXE driver: a DRIVER file named by
// the module's file GUID with a dependency expression (variable services
// and the PCD protocol, the module's real needs) and the PE32 image.
std::vector<uint8_t> DriverVolume(const std::vector<uint8_t> &image) {
  // The expression is a small stack program: push one GUID, push the other, AND them, end. With 16
  // bytes for each GUID that makes 1 + 16 + 1 + 16 + 1 + 1 = 36 bytes.
  constexpr uint8_t kDepexPush = 0x02, kDepexAnd = 0x03, kDepexEnd = 0x08;
  std::vector<uint8_t> depex;
  depex.push_back(kDepexPush);
  AppendGuidBytes(depex, kVariableArchProtocol);
  depex.push_back(kDepexPush);
  AppendGuidBytes(depex, kPcdProtocol);
  depex.push_back(kDepexAnd);
  depex.push_back(kDepexEnd);

  FvFileSpec file;
  // BuildQemuDrive writes this same GUID in its DISPATCH line, so the file's name and the plan
  // must stay equal.
  file.name = *ParseGuid(kPelorinFileGuid);
  file.type = fv::kFileTypeDriver;
  FvSectionSpec depexSection;
  depexSection.type = 0x13;  // DXE_DEPEX
  depexSection.data = depex;
  FvSectionSpec pe32;
  pe32.type = 0x10;  // PE32
  pe32.data = image;
  file.sections = {depexSection, pe32};

  FvSpec spec;
  spec.files.push_back(std::move(file));
  return BuildFv(spec);
}

}  // namespace

// Works on unparsed JSON, so it tests each value's type before reading it and mostly leaves
// wrongly shaped values to ParseScenario. The first key that cannot be expressed ends the check.
void CheckExpressibleInFirmware(const nlohmann::json &s) {
  if (!s.is_object()) {
    return;  // the scenario parser names that fault
  }
  if (s.contains("hobs")) {
    const auto &hobs = s["hobs"];
    if (hobs.is_object()) {
      // The body throws at once, so the loop serves only to name the first key; an empty object
      // passes.
      for (const auto &[key, value] : hobs.items()) {
        throw QemuRefusal("/hobs/" + key, "the HOB list is produced by the firmware's earlier phases");
      }
    }
  }
  if (s.contains("biosDataArea")) {
    throw QemuRefusal("/biosDataArea", "the BIOS data area is the machine's own");
  }
  // An empty list asks for nothing and passes, here and for "after" below.
  if (s.contains("faults") && s["faults"].is_array() && !s["faults"].empty()) {
    throw QemuRefusal("/faults", "firmware services cannot be made to fail on demand");
  }
  if (s.contains("after") && s["after"].is_array() && !s["after"].empty()) {
    throw QemuRefusal("/after", "the harness performs no actions after the entry point");
  }
  if (s.contains("image") && s["image"].is_object() && s["image"].contains("codeType")) {
    const auto &t = s["image"]["codeType"];
    // Both spellings of the memory type pass: the name, and 3, its number in the UEFI memory type
    // enumeration.
    if (!(t.is_string() && t.get<std::string>() == "EfiBootServicesCode") && !(t.is_number() && t.get<int>() == 3)) {
      throw QemuRefusal("/image/codeType", "the firmware loads a boot-service driver as EfiBootServicesCode");
    }
  }
  if (s.contains("variables") && s["variables"].is_object()) {
    const auto &v = s["variables"];
    if (v.contains("services") && v["services"].is_string() && v["services"].get<std::string>() != "ready") {
      throw QemuRefusal("/variables/services", "variable services are always ready when the harness runs");
    }
  }
  if (s.contains("protocols") && s["protocols"].is_object()) {
    const auto &p = s["protocols"];
    // What OVMF has: the PCD, ACPI table and status code protocols and the
    // HOB list; no SMM, no board id, no runtime-interface service.
    for (const char *key : {"pcd", "acpiTable", "statusCode", "hobList"}) {
      // Only an explicit false asks for the protocol's removal; a missing key or true agrees with
      // the firmware.
      if (p.contains(key) && p[key].is_boolean() && !p[key].get<bool>()) {
        throw QemuRefusal(std::string("/protocols/") + key, "the firmware has this protocol and it cannot be removed");
      }
    }
    for (const char *key : {"smmBase2", "smmVariable", "quenServices"}) {
      // The reverse of the loop above: only a missing key or a literal false agrees with the
      // firmware, so true, an object or null is refused.
      if (p.contains(key) && !(p[key].is_boolean() && !p[key].get<bool>())) {
        throw QemuRefusal(std::string("/protocols/") + key, "the firmware has no SMM and no runtime-interface service");
      }
    }
    // The key's presence is enough for a refusal, whatever its value.
    if (p.contains("boardId")) {
      throw QemuRefusal("/protocols/boardId", "the firmware has no board-id protocol");
    }
  }
}

// The check comes before the parse, so a scenario that is both inexpressible and malformed is
// reported as a refusal.
Scenario CheckScenarioForFirmware(const nlohmann::json &scenario, const std::filesystem::path &baseDir) {
  CheckExpressibleInFirmware(scenario);
  return ParseScenario(scenario, baseDir);
}

std::vector<ScenarioVariable> FirmwareVariables(const Scenario &scenario) {
  std::vector<ScenarioVariable> variables;
  if (scenario.defaultPlatform) {
    using namespace defaults;
    variables.push_back(
        {std::string(kApeiConfigName), GuidToString(kApeiConfigVariable), 0x7,
         ApeiConfigBytes(kSetupApeiEnable, kSetupApeiErrorInjectType, kSetupApeiDefrag, kSetupApeiUefiVersionSelect)});
    variables.push_back(
        {std::string(kSetupName), GuidToString(kKernelSetupVariable), 0x7, SetupBytes(kSetupAcpiVersion)});
  }
  variables.insert(variables.end(), scenario.variables.begin(), scenario.variables.end());
  return variables;
}

std::string VariablePlan(const Scenario &scenario, bool mustPersist) {
  std::ostringstream plan;
  const std::vector<ScenarioVariable> variables = FirmwareVariables(scenario);
  const size_t firstOwn = variables.size() - scenario.variables.size();
  for (size_t i = 0; i < variables.size(); i++) {
    const auto &v = variables[i];
    const std::string where = i >= firstOwn ? "/variables/store/" + std::to_string(i - firstOwn) : "/default";
    if (!PrintableAscii(v.name)) {
      throw QemuRefusal(where + "/name", "the harness sets variables with printable ASCII names only");
    }
    if ((v.attributes & kBootServiceAccess) == 0) {
      throw QemuRefusal(where + "/attributes", "firmware keeps no variable without boot-service access");
    }
    if ((v.attributes & kAuthenticatedAttributes) != 0) {
      throw QemuRefusal(where + "/attributes", "authenticated variables need signed data");
    }
    if (v.data.empty()) {
      throw QemuRefusal(where, "a variable of zero bytes cannot exist in firmware (SetVariable deletes it)");
    }
    if (mustPersist && (v.attributes & kNonVolatile) == 0) {
      throw QemuRefusal(where + "/attributes",
                        "only a non-volatile variable outlives the reset between writing it and the run");
    }
    plan << "VAR " << CanonicalGuid(v.guid, where + "/guid") << " " << HexDigits(v.attributes) << " " << v.name << " "
         << PlanBytes(v.data) << "\n";
  }

  return plan.str();
}

QemuDrive BuildQemuDrive(const Scenario &scenario, const std::vector<uint8_t> &driverImage,
                         const std::vector<uint8_t> &harness, const QemuOptions &options) {
  QemuDrive drive;
  drive.files["EFI/BOOT/BOOTX64.EFI"] = harness;
  drive.files["Pelorin.efi"] = driverImage;
  if (scenario.defaultPlatform) {
    // A scenario that names hobs.flashMap is refused; the default
    // platform's map is left out, and the report says so.
    drive.notes.push_back(
        "qemu: the default platform's flash map is not given to firmware (OVMF builds its own HOB list), so the "
        "flash-map constructor asserts and no flash-map protocol is installed");
  }

  std::ostringstream plan;
  plan << "# Pelorin harness plan\n";
  plan << "CALLER " << kPelorinFileGuid << "\n";
  plan << "LISTEN\n";

  plan << VariablePlan(scenario, false);

  // PCDs: the harness serves the APEI token space (and any other space the
  // scenario names) from its own table, as the platform's database would.
  const std::vector<ScenarioPcd> pcds = ScenarioPcdDatabase(scenario);
  std::set<std::string> spaces = {kApeiTokenSpace};
  for (size_t i = 0; i < pcds.size(); i++) {
    spaces.insert(CanonicalGuid(pcds[i].tokenSpace, "/pcds/" + std::to_string(i) + "/tokenSpace"));
  }
  for (const auto &space : spaces) {
    plan << "PCDSPACE " << space << "\n";
  }
  for (size_t i = 0; i < pcds.size(); i++) {
    const auto &p = pcds[i];
    const char *type = PlanPcdType(p.type);
    if (type == nullptr) {
      throw QemuRefusal("/pcds/" + std::to_string(i) + "/type", "the harness serves scalar PCDs only");
    }
    plan << "PCD " << CanonicalGuid(p.tokenSpace, "/pcds") << " " << HexDigits(p.token) << " " << type << " "
         << HexDigits(p.value) << "\n";
  }
  plan << "PCDWRAP\n";

  // Firmware volumes, in the scenario's order, after those the firmware
  // already has.
  std::vector<std::vector<uint8_t>> volumes;
  if (scenario.defaultPlatform && !scenario.volumesGiven) {
    std::vector<std::vector<uint8_t>> sections;
    for (std::string_view name : defaults::DefaultSsdtFixtures()) {
      sections.push_back(defaults::AcpiFixture(name));
    }
    volumes.push_back(defaults::ApeiSsdtVolume(sections));
  }
  for (const auto &v : scenario.volumes) {
    volumes.push_back(v.image);
  }
  for (size_t i = 0; i < volumes.size(); i++) {
    const std::string name = "FV" + std::to_string(i) + ".FV";
    drive.files[name] = std::move(volumes[i]);
    plan << "FV " << name << "\n";
  }

  plan << "BOUND " << HexDigits(options.deadLoopBoundMs) << "\n";
  if (options.load == QemuLoad::Dispatcher) {
    drive.files["DRIVER.FV"] = DriverVolume(driverImage);
    plan << "FV DRIVER.FV\n";
    plan << "DISPATCH " << kPelorinFileGuid << "\n";
  } else {
    plan << "LOAD Pelorin.efi\n";
  }
  for (const char *guid : kReportedProtocols) {
    plan << "PROTO " << guid << "\n";
  }
  plan << "REPORT\n";
  plan << "SHUTDOWN\n";
  drive.plan = plan.str();
  drive.files["PLAN.TXT"] = std::vector<uint8_t>(drive.plan.begin(), drive.plan.end());
  return drive;
}

}  // namespace pelorin::host
