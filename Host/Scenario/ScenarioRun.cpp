// Running scenarios on the emulated platform and reporting what happened.
#include <algorithm>
#include <map>

#include "Host/Base/Guid.h"
#include "Host/Formats/FlashMapWriter.h"
#include "Host/Formats/FvParser.h"
#include "Host/Platform/Fv2Protocol.h"
#include "Host/Formats/StatusCodeDecoder.h"
#include "Host/Scenario/DefaultPlatform.h"
#include "Host/Base/Names.h"
#include "Host/Platform/Platform.h"
#include "Host/Scenario/Scenario.h"

namespace pelorin::host {
namespace {

// Runs one scenario from start to finish. RunScenario builds a Platform, has ConfigurePlatform
// shape it from the Scenario, starts the module image, carries out the follow-up actions, and then
// has CollectReport turn the platform's state into a Report that is checked against the
// expectations. ScenarioResources holds the volumes and flash bytes the platform points at, so it
// must live as long as the platform uses them. Order matters: defaults come before the scenario's
// overrides, and listeners are attached before the image is loaded.
constexpr EFI_GUID kFirmwareVolume2Protocol = {
    0x220E73B6, 0x6BDB, 0x4413, {0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A}};

// Expects text that ParseGuid accepts, because the result is dereferenced with no error path here.
EFI_GUID Guid(const std::string &text) {
  return *ParseGuid(text);
}

PcdType PcdTypeOf(const std::string &name) {
  return *PcdTypeFromName(name);
}

}  // namespace

// Defaulting these here rather than inside the class means the members' full types are needed at
// this point, not at the class definition.
ScenarioResources::ScenarioResources() = default;
ScenarioResources::~ScenarioResources() = default;
ScenarioResources::ScenarioResources(ScenarioResources &&) noexcept = default;
ScenarioResources &ScenarioResources::operator=(ScenarioResources &&) noexcept = default;

void ConfigurePlatform(Platform &platform, const Scenario &s, ScenarioResources &resources) {
  if (s.defaultPlatform) {
    ConfigureDefaultPlatform(platform, resources);
  }

  platform.Variables().SetAvailable(s.variablesReady);
  for (const auto &v : s.variables) {
    platform.Variables().Set(std::string_view(v.name), Guid(v.guid), v.data, v.attributes);
  }

  for (const auto &p : s.pcds) {
    if (p.absent) {
      platform.Pcds().Remove(Guid(p.tokenSpace), p.token);
    } else {
      platform.Pcds().Define(Guid(p.tokenSpace), p.token, PcdTypeOf(p.type), p.value);
    }
  }

  if (s.bootMode) {
    platform.Hobs().SetBootMode(*s.bootMode);
  }
  // The scenario's map takes the place of the default platform's; GUID
  // HOBs the scenario lists add to the list.
  if (s.flashMap) {
    platform.Hobs().RemoveGuidHobs(defaults::kFlashMapHob);
  }
  for (const auto &h : s.guidHobs) {
    platform.Hobs().AddGuidHob(Guid(h.guid), h.data, h.hobLength);
  }
  if (s.flashMap) {
    AddFlashMap(platform, *s.flashMap, resources);
  }

  if (s.volumesGiven) {
    RemoveVolumes(platform, resources);
  }
  for (const auto &v : s.volumes) {
    AddVolume(platform, v.image, resources, v.where);
  }

  if (s.smmBase2InSmm) {
    platform.InstallSmmBase2(*s.smmBase2InSmm);
  }
  if (s.smmVariable) {
    platform.InstallSmmVariable();
  }
  if (s.boardId) {
    platform.InstallBoardId(*s.boardId);
  }
  if (s.quenServices) {
    platform.InstallQuenServices();
  }

  if (s.serialPortBase) {
    platform.WriteLowMemory16(0x400, *s.serialPortBase);
  }
  if (s.ebdaSegment || s.suppressFlag) {
    const uint16_t segment = s.ebdaSegment.value_or(0x9FC0);
    platform.WriteLowMemory16(0x40E, segment);
    if (s.suppressFlag) {
      platform.WriteLowMemory8(static_cast<uint64_t>(segment) * 16 + 0x116, *s.suppressFlag);
    }
  }

  for (const auto &f : s.faults) {
    if (f.guid) {
      platform.Faults().Fail(f.service, f.nth, f.status, Guid(*f.guid));
    } else {
      platform.Faults().Fail(f.service, f.nth, f.status);
    }
  }
}

std::vector<ScenarioPcd> ScenarioPcdDatabase(const Scenario &s) {
  std::vector<ScenarioPcd> database;
  if (s.defaultPlatform) {
    using namespace defaults;
    const std::string space = GuidToString(kApeiPcdTokenSpace);
    database = {{space, static_cast<uint32_t>(kTokenApeiEnable), "BOOLEAN", kDefaultApeiEnable},
                {space, static_cast<uint32_t>(kTokenApeiErrorInjectType), "UINT16", kDefaultApeiErrorInjectType},
                {space, static_cast<uint32_t>(kTokenApeiDefrag), "UINT8", kDefaultApeiDefrag},
                {space, static_cast<uint32_t>(kTokenApeiAcpiVersion), "UINT8", kDefaultApeiAcpiVersion},
                {space, static_cast<uint32_t>(kTokenApeiUefiVersion), "UINT16", kDefaultApeiUefiVersion}};
  }
  for (const auto &p : s.pcds) {
    auto same = std::find_if(database.begin(), database.end(), [&](const ScenarioPcd &q) {
      return q.token == p.token && GuidEqual(Guid(q.tokenSpace), Guid(p.tokenSpace));
    });
    if (p.absent) {
      if (same != database.end()) database.erase(same);
    } else if (same != database.end()) {
      *same = p;
    } else {
      database.push_back(p);
    }
  }
  return database;
}

// Parses the image and publishes it on a new handle; an unreadable image throws ScenarioError
// carrying where. The volume is heap-allocated so that its address stays fixed when
// resources.volumes grows, and the handle is kept for RemoveVolumes.
void AddVolume(Platform &platform, std::vector<uint8_t> image, ScenarioResources &resources, const std::string &where) {
  FvParseError error;
  std::optional<ParsedFv> parsed = ParseFv(image, &error);
  if (!parsed) {
    throw ScenarioError(where, "not a firmware volume the platform can read: " + error.ToString());
  }
  auto volume = std::make_unique<Fv2Volume>(std::move(*parsed));
  EFI_HANDLE handle = platform.InstallProtocol(kFirmwareVolume2Protocol, volume->Interface());
  resources.volumes.push_back({std::move(volume), handle});
}

void AddFlashMap(Platform &platform, const Scenario::FlashMap &flashMap, ScenarioResources &resources) {
  if (flashMap.spec) {
    defaults::InstallFlashMap(platform, *flashMap.spec, resources);
    return;
  }
  // A binary map: its flash contents go to stable host memory, and the
  // map's FlashBase is moved there. The header's byte sum stays what it
  // was, so a map with a bad checksum keeps it.
  std::vector<uint8_t> map = flashMap.map;
  // Without flash contents the map is published exactly as given, FlashBase included.
  if (!flashMap.flash.empty()) {
    auto flash = std::make_unique<std::vector<uint8_t>>(flashMap.flash);
    platform.MapRegion(flash->data(), flash->size());
    // A map shorter than its header is left unpatched, since the loops below index the whole
    // header.
    if (map.size() >= kFlashMapHeaderSize) {
      constexpr size_t kFlashBaseOffset = 20;
      uint8_t before = 0, after = 0;
      for (size_t i = 0; i < kFlashMapHeaderSize; i++) {
        before = static_cast<uint8_t>(before + map[i]);
      }
      const auto base = reinterpret_cast<uintptr_t>(flash->data());
      for (size_t i = 0; i < 8; i++) {
        // Stores the address little-endian, lowest byte first: 0x7F0012345678 becomes 78 56 34 12
        // 00 7F 00 00.
        map[kFlashBaseOffset + i] = static_cast<uint8_t>(static_cast<uint64_t>(base) >> (8 * i));
      }
      for (size_t i = 0; i < kFlashMapHeaderSize; i++) {
        after = static_cast<uint8_t>(after + map[i]);
      }
      // All sums are modulo 256. If the header summed to 0x00 before and 0x35 after, a checksum
      // byte of 0x10 becomes 0xDB, which brings the sum back to 0x00.
      map[kFlashMapChecksumOffset] = static_cast<uint8_t>(map[kFlashMapChecksumOffset] + before - after);
    }
    // Moving the pointer into resources leaves the vector's bytes where they are, so the mapped
    // region and FlashBase stay valid.
    resources.memory.push_back(std::move(flash));
  }
  platform.Hobs().AddGuidHob(defaults::kFlashMapHob, map);
}

// Uninstalls before clearing, because clear() destroys the objects whose interfaces are installed.
// Only volumes recorded in resources are affected.
void RemoveVolumes(Platform &platform, ScenarioResources &resources) {
  for (auto &v : resources.volumes) {
    platform.Protocols().Uninstall(v.handle, &kFirmwareVolume2Protocol, v.volume->Interface());
  }
  resources.volumes.clear();
}

// Reads the platform's state without starting or unloading anything. A null image leaves the
// image-related fields at their defaults.
Report CollectReport(Platform &platform, const Image *image, const std::vector<LogEntry> &log, bool withCalls) {
  Report r;
  if (image != nullptr) {
    r.variant = image->Name();
    if (image->EntryStatus()) {
      r.entryStatusValue = *image->EntryStatus();
    }
    r.unloaded = image->Unloaded();
  }
  r.breakpoints = platform.BreakpointCount();
  r.log = log;

  for (const auto &c : platform.StatusCodes()) {
    ReportStatusCode e;
    e.type = c.type;
    e.value = c.value;
    e.instance = c.instance;
    e.callerId = c.callerId ? GuidToString(*c.callerId) : "";
    e.dataType = c.hasData ? GuidToString(c.dataType) : "";
    e.data = c.data;
    r.statusCodes.push_back(std::move(e));
  }

  for (const auto &p : platform.Pcds().Entries()) {
    if (p.type == PcdType::Pointer) {
      continue;
    }
    ReportPcd e;
    e.tokenSpace = GuidToString(p.tokenSpace);
    e.token = static_cast<uint32_t>(p.token);
    e.type = PcdTypeName(p.type);
    e.value = p.value;
    e.name = KnownPcdName(e.tokenSpace, e.token);
    r.pcds.push_back(std::move(e));
  }

  std::map<EFI_HANDLE, uint64_t> handleNumbers;
  for (EFI_HANDLE h : platform.Protocols().Handles()) {
    // Numbers handles from 1 in database order, so the report shows small numbers instead of host
    // addresses. The size is read before the insertion, giving 1, 2, 3 and so on.
    handleNumbers.emplace(h, handleNumbers.size() + 1);
  }
  for (const auto &p : platform.InstalledProtocols(false)) {
    ReportProtocol e;
    e.guid = GuidToString(p.guid);
    e.name = KnownProtocolName(e.guid);
    auto it = handleNumbers.find(p.handle);
    // 0 marks a handle that is not in the database's list.
    e.handle = it != handleNumbers.end() ? it->second : 0;
    e.interfaceNull = p.interface == nullptr;
    e.onImageHandle = p.imageHandle != nullptr;
    r.protocols.push_back(std::move(e));
  }

  for (const auto &t : platform.AcpiTables()) {
    if (!t.installed) {
      continue;
    }
    r.acpiTables.push_back(AcpiTableEntry(t.bytes));
  }

  const auto snapshot = platform.PoolSnapshot();
  for (const auto &[type, usage] : snapshot.byType) {
    ReportPool e;
    // The platform's names; a type without one (an OEM or OS type) keeps
    // the report's "type N".
    const std::string name = MemoryTypeName(type);
    // rfind with position 0 is a prefix test: a name starting with "0x" counts as no name, so type
    // 0x70000000 is reported as "type 1879048192".
    e.memoryType = name.rfind("0x", 0) == 0 ? "type " + std::to_string(static_cast<size_t>(type)) : name;
    e.blocks = usage.blocks;
    e.bytes = usage.bytes;
    r.pool.push_back(std::move(e));
  }
  r.openEvents = platform.OpenEventCount();
  for (const auto &q : platform.QuenCalls()) {
    r.runtimePointers.push_back(ReportRuntimePointer{q.isRegister, q.symbol, StatusName(q.result)});
  }

  if (withCalls) {
    for (const auto &c : platform.Trace()) {
      r.calls.push_back(ReportCall{c.service, c.args, c.result, c.faulted});
    }
  }
  return r;
}

PlatformOptions ScenarioPlatformOptions(const Scenario &s) {
  PlatformOptions options;
  options.variablesReady = s.variablesReady;
  options.pcdProtocol = s.pcdProtocol;
  options.acpiTableProtocol = s.acpiTableProtocol;
  options.statusCodeProtocol = s.statusCodeProtocol;
  options.hashProtocol = s.hashProtocol;
  options.hobList = s.hobList;
  return options;
}

Report RunScenario(const Scenario &s, const RunOptions &options) {
  PlatformOptions platformOptions = ScenarioPlatformOptions(s);
  platformOptions.trace = options.trace;

  Platform platform(platformOptions);
  ScenarioResources resources;
  ConfigurePlatform(platform, s, resources);

  // Records are decoded as they arrive: the strings their arguments point
  // to live in the module image, which an error status unloads.
  std::vector<LogEntry> log;
  const MemoryReader reader = ProcessMemoryReader();
  platform.AddStatusCodeListener([&log, &reader, &options](const StatusCodeRecord &record) {
    if (!record.hasData) {
      return;
    }
    auto entry = DecodeStatusCode(record.type, record.value, record.dataType, record.data, reader);
    if (entry) {
      if (options.onLog) {
        options.onLog(*entry);
      }
      log.push_back(std::move(*entry));
    }
  });

  if (options.onDeadLoop) {
    platform.AddDeadLoopListener(options.onDeadLoop);
  }

  std::string variant = s.variant;
  if (!options.moduleDir.empty() && variant.find('/') == std::string::npos) {
    variant = options.moduleDir + "/" + variant + ".so";
  }
  Image &image = platform.LoadImage(variant);
  image.SetCodeType(static_cast<EFI_MEMORY_TYPE>(s.codeType));
  image.Start();

  for (const auto &a : s.after) {
    if (a.action == "ExitBootServices") {
      platform.SignalExitBootServices();
    } else if (a.action == "InstallQuenServices") {
      platform.InstallQuenServices();
    } else if (a.action == "InstallSmmVariable") {
      platform.InstallSmmVariable();
    } else if (a.action == "InstallBoardId") {
      platform.InstallBoardId(a.value.value_or(0));
    } else if (a.action == "Unload" && !image.Unloaded()) {  // a forced teardown, not gBS->UnloadImage
      platform.UnloadImage(image);
    }
  }

  Report report = CollectReport(platform, &image, log, options.trace);
  report.variant = s.variant;
  report.problems = CheckExpectations(s.expect, report);
  // A fault that never fired tested nothing: the run fails.
  const auto &rules = platform.Faults().Rules();
  for (size_t i = 0; i < rules.size() && i < s.faults.size(); i++) {
    if (rules[i].fired == 0) {
      const unsigned calls = platform.CallCount(rules[i].service);
      std::string why = "the run made " + std::to_string(calls) + " call(s) of " + rules[i].service;
      if (rules[i].guid) {
        why += ", " + std::to_string(rules[i].matched) + " of them naming " + GuidToString(*rules[i].guid);
      }
      report.problems.push_back("/faults/" + std::to_string(i) + ": the fault never fired (" + why + ")");
    }
  }
  return report;
}

}  // namespace pelorin::host
