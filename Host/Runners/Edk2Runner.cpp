// Runs a scenario on the EDK II test platform: the scenario's variables
// go into the platform's VARS copy (offline, or in a setup boot), then the
// run boot lets the platform run Pelorin and reports.
#include "Host/Base/Hex.h"
#include "Host/Runners/Edk2Runner.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <cstdlib>
#include <sstream>

#include "Host/Base/Guid.h"
#include "Host/Base/Names.h"
#include "Host/Base/TempDir.h"
#include "Host/Formats/FvFormat.h"
#include "Host/Formats/FvParser.h"
#include "Host/Formats/StatusCodeDecoder.h"
#include "Host/Formats/VarStore.h"
#include "Host/Runners/HarnessPlan.h"
#include "Host/Runners/QemuBoot.h"
#include "Host/Scenario/DefaultPlatform.h"

namespace pelorin::host {
namespace {

using namespace plan;

constexpr const char *kFlashMapTokenSpace = "C51F1883-DF00-4F6A-08A0-369F6098FDAF";

// The raw sections of the platform's ApeiSsdt file, in the order of
// Edk2/Platform/Pelorin.fdf.inc (the default platform's order).
constexpr const char *kPlatformTables[] = {"ApeiSsdt1", "OtherSsdt", "ApeiSsdt2"};

// The capture driver's mark on COM1 after each record: 0x1E, then 'P' for
// one of Pelorin's records and '-' for any other.
constexpr char kMark = '\x1E';

// The DynamicEx PCDs of the platform's database that a scenario may name,
// with the defaults of Edk2/Platform/Pelorin.dsc.inc.
struct PlatformPcd {
  // Must be spelled just as GuidToString prints it, because FindPlatformPcd normalises only the
  // scenario's side.
  const char *tokenSpace;
  uint32_t token;
  const char *type;
  uint64_t value;
  const char *name;
  bool apei;  // one of the five the driver writes: a scenario must list it
};
constexpr PlatformPcd kPlatformPcds[] = {
    {kApeiTokenSpace, 0x000A0102, "BOOLEAN", defaults::kDefaultApeiEnable, "PcdZylApeiEnable", true},
    {kApeiTokenSpace, 0x000A0302, "UINT16", defaults::kDefaultApeiErrorInjectType, "PcdZylApeiErrorInjectType", true},
    {kApeiTokenSpace, 0x000A0403, "UINT8", defaults::kDefaultApeiDefrag, "PcdZylApeiDefrag", true},
    {kApeiTokenSpace, 0x000A0504, "UINT8", defaults::kDefaultApeiAcpiVersion, "PcdZylApeiAcpiVersion", true},
    {kApeiTokenSpace, 0x000A0505, "UINT16", defaults::kDefaultApeiUefiVersion, "PcdZylApeiUefiVersion", true},
    {kFlashMapTokenSpace, 0x30000017, "UINT64", 0, "PcdFlashMapAddress", false},
};

// The exception line and the lines of the dump that say where: "#PF -
// Page-Fault ..., CR2 ..., RIP ...", from COM1's text.
std::string CpuExceptionSummary(const std::string &serial) {
  std::string summary;
  std::istringstream lines(serial.substr(std::min(serial.size(), serial.find("!!!! X64 Exception Type - "))));
  for (std::string line; std::getline(lines, line);) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
      line.pop_back();
    }
    if (line.rfind("!!!! ", 0) == 0 || line.rfind("ExceptionData", 0) == 0 || line.rfind("RIP", 0) == 0 ||
        line.rfind("CR0", 0) == 0) {
      summary += (summary.empty() ? "" : "; ") + line;
    }
    if (line.rfind("CR0", 0) == 0) {
      break;
    }
  }
  return summary.empty() ? "no dump on COM1" : summary;
}

// Brings the spellings of a GUID to one form for comparing and for the plan. Text that does not
// parse comes back unchanged.
std::string Canonical(const std::string &guid) {
  auto parsed = ParseGuid(guid);
  return parsed ? GuidToString(*parsed) : guid;
}

const PlatformPcd *FindPlatformPcd(const ScenarioPcd &p) {
  for (const auto &q : kPlatformPcds) {
    if (Canonical(p.tokenSpace) == q.tokenSpace && p.token == q.token) {
      return &q;
    }
  }
  return nullptr;
}

// The PCD entries the run reports.
std::vector<ScenarioPcd> EffectivePcds(const Scenario &scenario) {
  return ScenarioPcdDatabase(scenario);
}

std::string VolumeReason(const Edk2Platform &platform) {
  return "the platform's volume is fixed when it is built: one FREEFORM file " + GuidToString(defaults::kApeiSsdtFile) +
         " with the RAW sections ApeiSsdt1, OtherSsdt and ApeiSsdt2 of " + platform.source;
}

void CheckVolumes(const Scenario &scenario, const Edk2Platform &platform) {
  // With no volumes given, the scenario means the default tables, so these are compared with the
  // platform's files: number, order and bytes must agree. This catches fixtures that changed after
  // the platform was built.
  if (!scenario.volumesGiven && scenario.defaultPlatform) {
    std::vector<std::vector<uint8_t>> sections;
    for (std::string_view name : defaults::DefaultSsdtFixtures()) {
      sections.push_back(defaults::AcpiFixture(name));
    }
    if (sections != platform.tables) {
      throw QemuRefusal("/default",
                        "the default platform's ApeiSsdt tables are not the ones this platform was built "
                        "with; " +
                            VolumeReason(platform));
    }
    return;
  }
  const std::string where = "/firmwareVolumes";
  // A scenario that is not the default platform and names no volume has zero here and is refused
  // as well.
  if (scenario.volumes.size() != 1) {
    throw QemuRefusal(where, VolumeReason(platform));
  }
  // Every volume was built (or read) and checked when the scenario was
  // read; here its one file must be the platform's ApeiSsdt file. Places
  // name the keys of a volume described by its files.
  const std::string volumeWhere = where + "/0";
  const std::optional<ParsedFv> parsed = ParseFv(scenario.volumes[0].image);
  if (!parsed) {
    throw QemuRefusal(volumeWhere, VolumeReason(platform));
  }
  if (parsed->files.size() != 1) {
    throw QemuRefusal(volumeWhere + "/files", VolumeReason(platform));
  }
  const FvFile &file = parsed->files[0];
  const std::string fileWhere = volumeWhere + "/files/0";
  if (GuidToString(file.name) != GuidToString(defaults::kApeiSsdtFile)) {
    throw QemuRefusal(fileWhere + "/guid", VolumeReason(platform));
  }
  if (file.type != fv::kFileTypeFreeform) {
    throw QemuRefusal(fileWhere + "/type", VolumeReason(platform));
  }
  // Runs to the longer of the two lists, so that a missing section is found as well as an extra
  // one. With three platform tables, a file of two sections is refused at k = 2 with the place
  // ".../sections", and a file of four at k = 3 with ".../sections/3".
  for (size_t k = 0; k < std::max(file.sections.size(), platform.tables.size()); k++) {
    const std::string sectionWhere = fileWhere + "/sections/" + std::to_string(k);
    if (k >= file.sections.size() || k >= platform.tables.size()) {
      throw QemuRefusal(k >= file.sections.size() ? fileWhere + "/sections" : sectionWhere, VolumeReason(platform));
    }
    if (file.sections[k].type != fv::kSectionRaw) {
      throw QemuRefusal(sectionWhere + "/type", VolumeReason(platform));
    }
    const auto data = parsed->SectionData(file.sections[k]);
    // With both ends given, the lengths are compared too, so a table with extra bytes at its end
    // does not pass.
    if (!std::equal(data.begin(), data.end(), platform.tables[k].begin(), platform.tables[k].end())) {
      throw QemuRefusal(sectionWhere,
                        "not the platform's " + std::string(kPlatformTables[k]) + " table; " + VolumeReason(platform));
    }
  }
}

void CheckPcds(const Scenario &scenario) {
  for (size_t i = 0; i < scenario.pcds.size(); i++) {
    const auto &p = scenario.pcds[i];
    if (p.absent) {
      continue;  // judged below, by what the database then lacks
    }
    const std::string where = "/pcds/" + std::to_string(i);
    const PlatformPcd *q = FindPlatformPcd(p);
    if (q == nullptr) {
      throw QemuRefusal(where,
                        "not a PCD of the platform's database (its DynamicEx entries for Pelorin: the five "
                        "APEI PCDs and PcdFlashMapAddress)");
    }
    if (p.type != q->type) {
      throw QemuRefusal(where + "/type", std::string(q->name) + " is " + q->type + " in the platform's database");
    }
    if (p.value != q->value) {
      throw QemuRefusal(where + "/value", std::string("the platform's default of ") + q->name + " is 0x" +
                                              HexDigits(q->value) + ", fixed when the platform is built");
    }
  }
  for (const auto &q : kPlatformPcds) {
    if (!q.apei) {
      continue;
    }
    bool listed = false;
    for (const auto &p : EffectivePcds(scenario)) {
      listed = listed || FindPlatformPcd(p) == &q;
    }
    if (!listed) {
      throw QemuRefusal(
          "/pcds", std::string("the platform's database has ") + q.name + "; a scenario without it cannot run there");
    }
  }
}

// JSON strings must be UTF-8: every byte that is not printable ASCII (or
// CR, LF, TAB) is written as \xNN.
std::string PrintableText(const std::string &bytes) {
  std::string out;
  // The byte must be unsigned: as a negative char, 0x80 would fail the range test but print as
  // FFFFFF80.
  for (unsigned char c : bytes) {
    if ((c >= 0x20 && c < 0x7F) || c == '\r' || c == '\n' || c == '\t') {
      out.push_back(static_cast<char>(c));
    } else {
      char text[8];
      std::snprintf(text, sizeof text, "\\x%02X", c);
      out += text;
    }
  }
  return out;
}

// The status a "%r" text of the firmware names.
std::optional<uint64_t> StatusOfText(const std::string &text) {
  // Turns the firmware's text back into a number by printing each candidate and comparing. Codes 0
  // to 64 are tried both plain and with the top bit set, which marks an error: EFI_NOT_FOUND,
  // 0x800000000000000E, is found at code 14. Text that fits none gives no value.
  constexpr uint64_t kError = 0x8000000000000000ULL;
  for (uint64_t code = 0; code <= 64; code++) {
    for (uint64_t status : {code, kError | code}) {
      if (FirmwareStatusText(status) == text) {
        return status;
      }
    }
  }
  return std::nullopt;
}

// The DXE core's log of Pelorin's image: from "Loading driver <guid>" to
// the next driver the dispatcher loads.
std::optional<std::string> DriverSection(const std::string &debugcon) {
  // Cuts out Pelorin's part of the log, so that a failure of another driver is not taken for its
  // own.
  const std::string start = std::string("Loading driver ") + kPelorinFileGuid;
  const size_t at = debugcon.find(start);
  if (at == std::string::npos) {
    return std::nullopt;
  }
  size_t next = at + start.size();
  for (;;) {
    next = debugcon.find("\nLoading driver ", next);
    // No other driver was loaded after it, so the section runs to the end of the log.
    if (next == std::string::npos) {
      return debugcon.substr(at);
    }
    // "Loading driver at 0x..." belongs to the same image.
    if (debugcon.compare(next + 16, 3, "at ") != 0) {
      return debugcon.substr(at, next - at);
    }
    // Steps over the 16 characters of the searched text, newline included, so the next search does
    // not find the same line again.
    next += 16;
  }
}

// The lines of the run boot's debug console that are capture lines: the
// capture driver's REC and MEM lines from CAPTURE BEGIN on, and the
// harness's lines from HARNESS BEGIN on. OVMF's own log is left out.
std::string CaptureLines(const std::string &debugcon, bool *captureStarted) {
  // Lines of the capture driver are kept only by their prefix, since the firmware's log runs
  // between them; once the harness has begun, each line is kept. The CAPTURE BEGIN line only
  // switches the state and is itself dropped if the harness has not begun. The flag is written
  // without a check, so the pointer must not be null.
  std::istringstream in(debugcon);
  std::ostringstream out;
  std::string line;
  bool capturing = false;
  bool harness = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (line.rfind("CAPTURE BEGIN 1 0", 0) == 0) {
      capturing = true;
    } else if (line.rfind("HARNESS BEGIN", 0) == 0) {
      harness = true;
    }
    // REC and MEM lines that come before CAPTURE BEGIN are left out.
    if (harness || (capturing && (line.rfind("REC ", 0) == 0 || line.rfind("MEM ", 0) == 0))) {
      out << line << "\n";
    }
  }
  *captureStarted = capturing;
  return out.str();
}

// Writes the variables firmware gets into the VARS copy as the platform's
// variable driver keeps them, so that its first boot finds them. Empty
// when they are all written; otherwise why not (the store, or a variable,
// is one the offline writer refuses), and the file is left as it was.
std::string WriteVariablesOffline(const Scenario &scenario, const std::filesystem::path &vars) {
  try {
    VarStore store = ParseVarStore(ReadBinary(vars, "variable store"));
    for (const ScenarioVariable &v : FirmwareVariables(scenario)) {
      const std::optional<std::u16string> name = Utf8ToUcs2(v.name);
      const std::optional<EFI_GUID> guid = ParseGuid(v.guid);
      if (!name || !guid) return "the variable \"" + v.name + "\" " + v.guid + " is not one the store can name";
      SetStoredVariable(store, *name, *guid, v.attributes, v.data);
    }
    WriteBinary(vars, store.image);
    return "";
  } catch (const VarStoreError &e) {
    return e.what();
  }
}

// The keys the platform takes that the QEMU harness does not: the flash
// map and, with it, the board id. The rest of the scenario goes to
// CheckExpressibleInFirmware.
nlohmann::json WithoutPlatformKeys(const nlohmann::json &json) {
  nlohmann::json out = json;
  if (!out.is_object() || !out.contains("hobs") || !out["hobs"].is_object()) {
    return out;
  }
  auto &hobs = out["hobs"];
  if (hobs.contains("bootMode")) {
    throw QemuRefusal("/hobs/bootMode",
                      "the platform's PEIM makes a recovery boot only with the map handed over through the pointer "
                      "HOB or PcdFlashMapAddress, not in the map HOB a scenario's map goes in");
  }
  if (hobs.contains("flashMap")) {
    hobs.erase("flashMap");
    if (out.contains("protocols") && out["protocols"].is_object()) {
      out["protocols"].erase("boardId");
    }
  }
  if (hobs.empty()) {
    out.erase("hobs");
  }
  return out;
}

std::string FlashReason(const Edk2Platform &platform) {
  return "the platform's flash is its own: OVMF_VARS.fd then OVMF_CODE.fd, " +
         std::to_string(platform.varsSize + platform.codeSize) + " bytes from 0x" + HexDigits(Edk2FlashBase(platform));
}

// A description's regions are places in the platform's flash, given by
// offset and size: what would write into it is refused.
void CheckFlashMap(const nlohmann::json &json, const Scenario &scenario, const Edk2Platform &platform) {
  if (!scenario.flashMap) {
    return;
  }
  const std::string where = "/hobs/flashMap";
  const nlohmann::json &map = json["hobs"]["flashMap"];
  if (!scenario.flashMap->spec) {
    if (map.contains("flash")) {
      throw QemuRefusal(where + "/flash", FlashReason(platform) + "; a binary map goes to it as it is");
    }
    return;
  }
  const FlashMapSpec &spec = *scenario.flashMap->spec;
  const uint64_t size = platform.varsSize + platform.codeSize;
  if (map.contains("flashBase") && spec.flashBase != Edk2FlashBase(platform)) {
    throw QemuRefusal(where + "/flashBase", FlashReason(platform) + "; leave flashBase out to get it");
  }
  if (map.contains("flashSize") && spec.flashSize != size) {
    throw QemuRefusal(where + "/flashSize", FlashReason(platform) + "; leave flashSize out to get it");
  }
  for (size_t i = 0; i < spec.regions.size(); i++) {
    const std::string regionWhere = where + "/regions/" + std::to_string(i);
    for (const char *key : {"hex", "file", "fill", "place"}) {
      if (map["regions"][i].contains(key)) {
        throw QemuRefusal(regionWhere + "/" + key,
                          "region contents cannot be placed in real flash; a region is given by offset and size over "
                          "the platform's flash (" +
                              FlashReason(platform) + ")");
      }
    }
    const FlashRegionSpec &r = spec.regions[i];
    if (r.offset > size || r.size > size - r.offset) {
      throw QemuRefusal(
          regionWhere + (r.offset >= size ? "/offset" : "/size"),
          "0x" + HexDigits(r.offset) + " + 0x" + HexDigits(r.size) + " lies past the end of " + FlashReason(platform));
    }
  }
}

// The platform's PEIM's line: FLASHMAPPEI <how> <status> <address> <size>.
std::string PeimLine(const std::string &debugcon) {
  const size_t at = debugcon.find("FLASHMAPPEI ");
  if (at == std::string::npos) {
    return "";
  }
  std::string line = debugcon.substr(at, debugcon.find('\n', at) - at);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
    line.pop_back();
  }
  return line;
}

// What the platform's probe driver (Edk2/TestPlatform/FlashMapProbe.cpp)
// got from the published map: its FMQ answers, and the entries of a
// region type that failed their digest (FMQ ENTRY <type> <n> <status>).
std::string ProbeQueries(const std::string &debugcon) {
  constexpr uint64_t kSecurityViolation = 0x800000000000001AULL;
  std::istringstream in(debugcon);
  size_t answers = 0;
  std::string failed;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> f;
    for (std::string w; words >> w;) f.push_back(w);
    if (f.empty() || f[0] != "FMQ") continue;
    answers++;
    if (f.size() >= 5 && f[1] == "ENTRY" && std::strtoull(f[4].c_str(), nullptr, 16) == kSecurityViolation) {
      failed += (failed.empty() ? "" : ", ") + f[2] + " #" + f[3];
    }
  }
  if (answers == 0) {
    return "edk2: the platform's probe asked the published map nothing";
  }
  return "edk2: the platform's probe asked the published map " + std::to_string(answers) +
         " queries; entries refused for their digest: " + (failed.empty() ? std::string("none") : failed);
}

}  // namespace

Edk2Platform LoadEdk2Platform(const Edk2Options &options) {
  Edk2Platform platform;
  platform.source = options.tablesDir.string();
  for (const char *name : kPlatformTables) {
    platform.tables.push_back(ReadBinary(options.tablesDir / (std::string(name) + ".aml"), "platform table"));
  }
  platform.varsSize = std::filesystem::file_size(options.firmwareDir / "OVMF_VARS.fd");
  platform.codeSize = std::filesystem::file_size(options.firmwareDir / "OVMF_CODE.fd");
  return platform;
}

uint64_t Edk2FlashBase(const Edk2Platform &platform) {
  return (uint64_t{1} << 32) - platform.varsSize - platform.codeSize;
}

Edk2FlashMap BuildEdk2FlashMap(const Scenario &scenario, const Edk2Platform &platform,
                               const std::vector<uint8_t> &flash) {
  Edk2FlashMap out;
  const Scenario::FlashMap &given = *scenario.flashMap;
  const uint64_t base = Edk2FlashBase(platform);
  if (!given.spec) {
    out.map = given.map;
    uint64_t mapBase = 0;
    for (size_t i = 0; i < 8 && 20 + i < out.map.size(); i++) {
      mapBase |= uint64_t{out.map[20 + i]} << (8 * i);
    }
    if (mapBase != base) {
      out.notes.push_back("edk2: the binary map's FlashBase is 0x" + HexDigits(mapBase) +
                          ", the platform's flash is at 0x" + HexDigits(base));
    }
    return out;
  }
  FlashMapSpec spec = *given.spec;
  spec.flashBase = base;
  spec.flashSize = flash.size();
  for (size_t i = 0; i < spec.regions.size(); i++) {
    FlashRegionSpec &r = spec.regions[i];
    r.contents.assign(flash.begin() + static_cast<std::ptrdiff_t>(r.offset),
                      flash.begin() + static_cast<std::ptrdiff_t>(r.offset + r.size));
    r.place = true;
    // The platform's variable driver writes its store while it boots.
    constexpr uint32_t kNoHashCheck = 1;
    if (r.offset < platform.varsSize && r.size != 0 && (r.attributes & kNoHashCheck) == 0) {
      out.notes.push_back("edk2: region " + std::to_string(i) +
                          " lies in the variable store, which the platform writes while it boots; its digest is of "
                          "the store as the boot started (attributes bit 0 leaves it unchecked)");
    }
  }
  out.map = BuildFlashMap(spec).map;
  out.notes.push_back(
      "edk2: the flash map went to the platform's PEIM through fw_cfg: " + std::to_string(out.map.size()) +
      " bytes, FlashBase 0x" + HexDigits(base) + ", regions over " + "the platform's own flash");
  return out;
}

std::vector<std::string> Edk2FlashMapArguments(const std::filesystem::path &map, const Scenario &scenario) {
  std::vector<std::string> args = {"-fw_cfg", "name=opt/org.pelorin/flash-map,file=" + map.string()};
  if (scenario.boardId) {
    args.insert(args.end(), {"-fw_cfg", "name=opt/org.pelorin/board-id,string=" + std::to_string(*scenario.boardId)});
  }
  return args;
}

void CheckExpressibleOnEdk2(const nlohmann::json &json, const Scenario &scenario, const Edk2Platform &platform) {
  CheckExpressibleInFirmware(WithoutPlatformKeys(json));
  CheckFlashMap(json, scenario, platform);
  if (scenario.variant != "Pelorin") {
    throw QemuRefusal("/variant",
                      "the platform is built with the shipped settings of the driver (variant \"Pelorin\")");
  }
  CheckPcds(scenario);
  CheckVolumes(scenario, platform);
  (void)VariablePlan(scenario, true);
}

// The variables are written in a boot of their own, because the dispatcher runs Pelorin before the
// harness gets its turn: values written in the run boot would come too late for the driver.
std::string Edk2SetupPlan(const Scenario &scenario) {
  return "# Pelorin on the EDK II platform: the setup boot\n" + VariablePlan(scenario, true) + "FIND " +
         kPelorinFileGuid + "\nSHUTDOWN\n";
}

std::string Edk2RunPlan(const Scenario &scenario) {
  std::ostringstream plan;
  plan << "# Pelorin on the EDK II platform: the run boot (the dispatcher ran Pelorin)\n";
  plan << "FIND " << kPelorinFileGuid << "\n";
  for (const auto &p : EffectivePcds(scenario)) {
    const char *type = PlanPcdType(p.type);
    if (type == nullptr) {
      throw QemuRefusal("/pcds", "the harness reads scalar PCDs only");
    }
    plan << "PCDGET " << Canonical(p.tokenSpace) << " " << HexDigits(p.token) << " " << type << "\n";
  }
  for (const char *guid : kReportedProtocols) {
    plan << "PROTO " << guid << "\n";
  }
  plan << "REPORT\n";
  plan << "SHUTDOWN\n";
  return plan.str();
}

// A mark stands behind its record, so a record is the text between the previous mark and its own.
// In "a", mark P, "b", mark '-', "c", mark P, only "c" is returned: "b" belongs to another sender,
// and "a" has no mark before it to show where it starts.
std::vector<std::string> PrintedRecords(const std::string &serial) {
  std::vector<std::string> out;
  size_t start = std::string::npos;
  // Comparing i + 1 keeps the look at the next character inside the string and also works when the
  // string is empty.
  for (size_t i = 0; i + 1 < serial.size(); i++) {
    if (serial[i] != kMark || (serial[i + 1] != 'P' && serial[i + 1] != '-')) {
      continue;
    }
    if (start != std::string::npos && serial[i + 1] == 'P') {
      out.push_back(serial.substr(start, i - start));
    }
    // The next record starts behind both characters of the mark; the extra step below, with the
    // loop's own, moves past them.
    start = i + 2;
    i++;
  }
  return out;
}

Report ParseEdk2Run(const std::string &debugcon, const std::string &serial) {
  bool captureStarted = false;
  Report report = ParseQemuCapture(CaptureLines(debugcon, &captureStarted), "Pelorin", "edk2");
  if (!captureStarted) {
    report.notes.push_back("edk2: the capture driver did not start: no raw records");
    report.runFailure = "the capture driver did not start";
  } else if (debugcon.find("\nCAPTURE OVERFLOW\n") != std::string::npos) {
    report.notes.push_back("edk2: the capture window overflowed: the later records are missing");
    report.runFailure = "the capture window overflowed";
  }
  for (const auto &text : PrintedRecords(serial)) {
    report.printedLog.push_back(PrintableText(text));
  }
  if (report.printedLog.size() != report.log.size()) {
    report.notes.push_back("edk2: " + std::to_string(report.log.size()) + " records captured, " +
                           std::to_string(report.printedLog.size()) + " printed by the platform's handler");
  }

  const auto section = DriverSection(debugcon);
  if (!section) {
    report.notes.push_back("edk2: the DXE dispatcher did not load Pelorin in the run boot");
    if (report.runFailure.empty()) report.runFailure = "the DXE dispatcher did not load Pelorin";
    return report;
  }
  const size_t failed = section->find("start failed: ");
  if (failed != std::string::npos) {
    std::string text = section->substr(failed + 14, section->find('\n', failed) - failed - 14);
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) {
      text.pop_back();
    }
    report.entryStatusValue = StatusOfText(text);
    report.notes.push_back("edk2: the DXE core: \"start failed: " + text + "\"");
    if (!report.unloaded) {
      report.notes.push_back("edk2: the image failed to start, yet its loaded image is still there");
    }
  } else {
    report.notes.push_back(
        "edk2: the DXE core logged no failure for Pelorin's image: its entry status is not an error (a success is not "
        "logged)");
    if (report.unloaded) {
      report.notes.push_back("edk2: no \"start failed\" line, yet Pelorin's loaded image is gone");
    }
  }
  return report;
}

// Collects everything that is missing instead of stopping at the first item, so one message is
// enough to set up the machine. Each item begins with a space, which gives for example "missing:
// timeout". The pointer why may be null.
bool Edk2Available(const Edk2Options &options, std::string *why) {
  std::string missing;
  if (!OnPath(options.qemu)) missing += " " + options.qemu + " (install qemu-system-x86)";
  if (!OnPath("timeout")) missing += " timeout";
  for (const char *name : {"OVMF_CODE.fd", "OVMF_VARS.fd"}) {
    if (!std::filesystem::exists(options.firmwareDir / name)) {
      missing += " " + (options.firmwareDir / name).string() + " (build the platform: scripts/edk2-build.sh ovmf)";
    }
  }
  if (!std::filesystem::exists(options.harness)) {
    missing += " " + options.harness.string() + " (build the host tree)";
  }
  if (why != nullptr) {
    *why = missing.empty() ? "" : "missing:" + missing;
  }
  return missing.empty();
}

Report RunScenarioOnEdk2(const nlohmann::json &json, const Edk2Options &options, Edk2Boots *bootsOut) {
  CheckExpressibleInFirmware(WithoutPlatformKeys(json));
  const Scenario scenario = ParseScenario(json, options.baseDir);
  std::string why;
  if (!Edk2Available(options, &why)) {
    throw QemuError("cannot run on the EDK II platform: " + why);
  }
  const Edk2Platform platform = LoadEdk2Platform(options);
  CheckExpressibleOnEdk2(json, scenario, platform);
  const std::vector<uint8_t> harness = ReadBinary(options.harness, "harness");

  // A directory of this run's own unless the caller gave one; removed on
  // every way out unless it is to be kept.
  std::optional<TempDir> ownWork;
  std::filesystem::path work = options.workDir;
  if (work.empty()) {
    work = ownWork.emplace("pelorin-edk2").Path();
    if (options.keepWorkDir) ownWork->Keep();
  }
  Edk2Boots boots;
  Edk2FlashMap flashMap;
  std::filesystem::create_directories(work);
  const std::filesystem::path vars = work / "OVMF_VARS.fd";
  std::filesystem::copy_file(options.firmwareDir / "OVMF_VARS.fd", vars,
                             std::filesystem::copy_options::overwrite_existing);
  boots.setupReason = options.setupBoot ? "a setup boot was asked for" : WriteVariablesOffline(scenario, vars);
  std::vector<std::pair<const char *, std::string>> plans;
  if (!boots.setupReason.empty()) plans.emplace_back("setup", Edk2SetupPlan(scenario));
  plans.emplace_back("run", Edk2RunPlan(scenario));
  for (const auto &[name, plan] : plans) {
    QemuMachine machine;
    machine.qemu = options.qemu;
    machine.code = options.firmwareDir / "OVMF_CODE.fd";
    machine.vars = vars;
    machine.work = work / name;
    machine.drive = machine.work / "drive";
    machine.timeoutSeconds = options.timeoutSeconds;
    machine.captureWindow = true;
    if (scenario.flashMap && std::string(name) == "run") {
      // The flash as the run boot starts: the variables are in it.
      std::vector<uint8_t> flash = ReadBinary(vars, "variable store");
      const std::vector<uint8_t> code = ReadBinary(machine.code, "firmware code");
      flash.insert(flash.end(), code.begin(), code.end());
      flashMap = BuildEdk2FlashMap(scenario, platform, flash);
      const std::filesystem::path mapFile = work / "flash-map.bin";
      WriteBinary(mapFile, flashMap.map);
      machine.extraArgs = Edk2FlashMapArguments(mapFile, scenario);
    }
    std::filesystem::remove_all(machine.drive);
    WriteBinary(machine.drive / "EFI/BOOT/BOOTX64.EFI", harness);
    WriteBinary(machine.drive / "PLAN.TXT", std::vector<uint8_t>(plan.begin(), plan.end()));
    QemuBoot &boot = std::string(name) == "setup" ? boots.setup : boots.run;
    BootMachine(machine, boot);
    const bool kept = !ownWork || options.keepWorkDir;
    if (boot.cpuException) {
      throw QemuError(std::string("the ") + name + " boot stopped at a CPU exception (" +
                      CpuExceptionSummary(boot.serial + boot.capture) + ")" +
                      (kept ? "; its files are in " + machine.work.string() : std::string()));
    }
    if (boot.timedOut || boot.capture.find("HARNESS END") == std::string::npos) {
      throw QemuError(std::string("the ") + name + " boot did not finish (" + std::to_string(boot.elapsed.count()) +
                      " ms" + (boot.timedOut ? ", timed out" : "") + ")" +
                      (kept ? "; its files are in " + machine.work.string() : std::string()));
    }
  }

  Report report = ParseEdk2Run(boots.run.capture, boots.run.serial);
  // A variable the setup boot could not write.
  std::istringstream setupLines(boots.setup.capture);
  for (std::string line; std::getline(setupLines, line);) {
    if (line.rfind("STEP VAR ", 0) == 0 && line.substr(line.size() - 2) != " 0") {
      report.notes.push_back("edk2: setup boot: " + line);
    }
  }
  report.notes.push_back(boots.setupReason.empty()
                             ? "edk2: the variables were written into the platform's variable store before its boot"
                             : "edk2: the variables were written in a setup boot: " + boots.setupReason);
  if (scenario.flashMap) {
    report.notes.insert(report.notes.end(), flashMap.notes.begin(), flashMap.notes.end());
    const std::string peim = PeimLine(boots.run.capture);
    report.notes.push_back(peim.empty() ? "edk2: the platform's PEIM reported no flash map"
                                        : "edk2: the platform's PEIM: " + peim);
    report.notes.push_back(ProbeQueries(boots.run.capture));
  } else if (scenario.defaultPlatform) {
    report.notes.push_back("edk2: the default platform's flash map is not on this platform (OVMF has none)");
  }
  if (options.progress != nullptr) {
    *options.progress << "edk2: " << (options.label.empty() ? std::string("scenario") : options.label) << ": "
                      << (boots.setupReason.empty()
                              ? std::string("variables written offline")
                              : "setup boot " + std::to_string(boots.setup.elapsed.count()) + " ms")
                      << ", run boot " << boots.run.elapsed.count() << " ms"
                      << (report.entryStatusValue ? ", start failed: " + StatusName(*report.entryStatusValue) : "")
                      << (report.unloaded ? ", unloaded" : "") << "\n";
    options.progress->flush();
  }

  if (options.keepWorkDir || !options.workDir.empty()) {
    if (!boots.setupReason.empty()) boots.setup.workDir = work / "setup";
    boots.run.workDir = work / "run";
  }
  if (bootsOut != nullptr) {
    *bootsOut = std::move(boots);
  }
  return report;
}

}  // namespace pelorin::host
