#include "Tools/pelorin-sweep/Sweep.h"

#include <algorithm>

#include "Host/Formats/StatusCodeDecoder.h"
#include "Host/Platform/Platform.h"

namespace pelorin::sweep {

namespace {

using host::CallRecord;
using host::Platform;

// Run leaves this protocol out of imageProtocols, so finding it after an unload breaks no rule.
constexpr EFI_GUID kFlashMapProtocol = {0xF50B7D57, 0x5C33, 0x40BD, {0x89, 0x32, 0xCB, 0x5E, 0xE5, 0xD5, 0xF0, 0x5F}};
constexpr EFI_GUID kApeiPcdTokenSpace = {0xAB7F4F3F, 0x6859, 0x4BB3, {0xBD, 0x23, 0x17, 0xEB, 0x2C, 0x82, 0xFA, 0xE6}};
constexpr EFI_GUID kApeiPlatformSupport = {
    0x7520E2BF, 0x3A02, 0x49C0, {0xA0, 0x3E, 0x57, 0xB0, 0x6D, 0x16, 0xA9, 0xFE}};
constexpr UINTN kTokenApeiEnable = 0x000A0102;
// The same GUID as kApeiPlatformSupport in text form. That one is compared with installed
// protocols, this one is searched for in traced call arguments, so the two must be changed
// together.
constexpr const char *kApeiSupportText = "7520E2BF-3A02-49C0-A03E-57B06D16A9FE";
// Serves as the sign that a scenario's driver prints debug lines at all; Check demands failure
// lines only when the baseline log has it.
constexpr const char *kStartLine = "[APEI] INFO: TavrinWheaPelorin() Start\n";

struct TracedCall {
  std::string service;
  std::string arguments;
};

// Holds copies of all that Check needs, because the Platform that produced them is local to Run.
struct Outcome {
  // Empty when the image has no entry status; the sweep then counts the run as "no return".
  std::optional<EFI_STATUS> entry;
  bool unloaded = false;
  std::vector<host::LogEntry> log;
  std::vector<TracedCall> calls;  // calls that return a status, in order
  std::vector<host::PoolBlockInfo> blocks;
  size_t poolErrors = 0;
  size_t imageEvents = 0;
  std::vector<std::string> imageProtocols;  // installed by the image and still there (flash map aside)
  size_t apeiProtocols = 0;
  std::optional<uint64_t> enablePcd;
  bool fired = false;
};

Outcome Run(const host::Scenario &s, const std::optional<Fault> &fault) {
  host::PlatformOptions options = host::ScenarioPlatformOptions(s);
  options.trace = !fault.has_value();

  Outcome out;
  Platform platform(options);
  host::ScenarioResources resources;
  host::ConfigurePlatform(platform, s, resources);
  const host::MemoryReader reader = host::ProcessMemoryReader();
  platform.AddStatusCodeListener([&out, &reader](const host::StatusCodeRecord &record) {
    if (!record.hasData) {
      return;
    }
    auto entry = host::DecodeStatusCode(record.type, record.value, record.dataType, record.data, reader);
    if (entry) {
      out.log.push_back(std::move(*entry));
    }
  });
  if (fault) {
    platform.Faults().Fail(fault->service, fault->nth, fault->status);
  }

  host::Image &image = platform.LoadImage(s.variant);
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
    } else if (a.action == "Unload" && !image.Unloaded()) {
      platform.UnloadImage(image);
    }
  }

  out.entry = image.EntryStatus();
  out.unloaded = image.Unloaded();
  for (const CallRecord &c : platform.Trace()) {
    if (c.hasStatus) {
      out.calls.push_back({c.service, c.args});
    }
  }
  out.blocks = platform.BootPool().Blocks();
  for (const auto &b : platform.SmmPool().Blocks()) {
    out.blocks.push_back(b);
  }
  out.poolErrors = platform.BootPool().Errors().size() + platform.SmmPool().Errors().size();
  const EFI_HANDLE handle = image.Handle();
  for (const auto &e : platform.OpenEvents()) {
    out.imageEvents += e.owner == handle ? 1 : 0;
  }
  for (const auto &p : platform.InstalledProtocols(false)) {
    if (host::GuidEqual(p.guid, kApeiPlatformSupport)) {
      out.apeiProtocols++;
    }
    if ((p.installedBy == handle || p.handle == handle) && !host::GuidEqual(p.guid, kFlashMapProtocol)) {
      out.imageProtocols.push_back(host::GuidToString(p.guid));
    }
  }
  out.enablePcd = platform.Pcds().Value(kApeiPcdTokenSpace, kTokenApeiEnable);
  if (fault) {
    for (const auto &hit : platform.Faults().Hits()) {
      if (hit.service == fault->service && hit.callNumber == fault->nth) {
        out.fired = true;
      }
    }
  }
  return out;
}

// Matches part of a line, so callers can pass just the fixed beginning of a message whose end
// varies.
bool HasLine(const Outcome &o, std::string_view text) {
  return std::any_of(o.log.begin(), o.log.end(), [&](const host::LogEntry &e) {
    return e.kind == host::LogEntry::Kind::Debug && e.text.find(text) != std::string::npos;
  });
}

bool IsRelease(const std::string &service) {
  return service == "BS.CloseEvent" || service == "BS.UninstallMultipleProtocolInterfaces" ||
         service == "BS.UninstallProtocolInterface" || service == "BS.FreePool" || service == "SMST.SmmFreePool";
}

// The block the design leaves: the published flash-map copy.
size_t MapCopySize(const Outcome &baseline) {
  // Takes the first runtime data block of the baseline. A result of 0 means there was none, and
  // Check then excuses no block as the copy.
  for (const auto &b : baseline.blocks) {
    if (b.type == EfiRuntimeServicesData) {
      return b.size;
    }
  }
  return 0;
}

// Adds a violation for each broken rule and carries on, so one run can report several. For the
// fault-free run, baseline and o are the same object.
void Check(const std::string &name, const Outcome &baseline, const Outcome &o, const std::optional<Fault> &fault,
           ScenarioSummary &summary) {
  auto violate = [&](std::string rule) { summary.violations.push_back({name, fault, std::move(rule)}); };
  const bool released = fault && o.fired && IsRelease(fault->service);

  // Pool.
  const size_t copySize = MapCopySize(baseline);
  size_t copies = 0;
  for (const auto &b : o.blocks) {
    // If the baseline left a runtime block of 4096 bytes, the first such block passes and a second
    // one of 4096 is reported, as is one of 4080.
    if (b.type == EfiRuntimeServicesData && copySize != 0 && b.size == copySize && copies == 0) {
      copies++;
      continue;
    }
    // Excuses every remaining block of the run, since the outcome doesn't tell which block the
    // failed free was meant for.
    if (released && (fault->service == "BS.FreePool" || fault->service == "SMST.SmmFreePool")) {
      continue;  // the free that would have released it was failed
    }
    violate("pool block of " + std::to_string(b.size) + " bytes (" + host::MemoryTypeName(b.type) + ") left allocated");
  }
  if (o.poolErrors != 0) {
    violate(std::to_string(o.poolErrors) + " double or foreign pool frees");
  }

  // Undecodable records.
  for (const auto &e : o.log) {
    if (e.kind == host::LogEntry::Kind::Undecodable) {
      violate("undecodable status-code record: " + e.text);
    }
  }

  // Without an entry status only the pool and log rules above can be judged.
  if (!o.entry) {
    return;
  }
  const EFI_STATUS entry = *o.entry;

  // Error: unloaded, and nothing of the image left behind.
  if (EFI_ERROR(entry)) {
    if (!o.unloaded) {
      violate("error status " + host::StatusName(entry) + " but the image stays loaded");
    }
    if (o.imageEvents != 0 && !released) {
      violate(std::to_string(o.imageEvents) + " events of the unloaded image still open");
    }
    // One violation is reported however many protocols remain, naming the first.
    if (!o.imageProtocols.empty() && !released) {
      violate("protocol " + o.imageProtocols.front() + " of the unloaded image still installed");
    }
  }

  // Success with the enable PCD TRUE means the marker protocol is there.
  if (entry == EFI_SUCCESS && o.enablePcd && static_cast<BOOLEAN>(*o.enablePcd) != 0 && o.apeiProtocols != 1) {
    // Both 0 and 2 protocols end up here, as exactly one is expected. The PCD value is first cut
    // to a one-byte BOOLEAN, so 0x100 would count as FALSE.
    violate("EFI_SUCCESS with PcdZylApeiEnable TRUE but " + std::to_string(o.apeiProtocols) + " APEI protocols");
  }

  if (!fault || !o.fired) {
    return;
  }
  const bool messages = HasLine(baseline, kStartLine);
  // The quotes are part of the search, so a variable whose name merely starts with Setup doesn't
  // match.
  if (fault->service == "RT.GetVariable" && fault->arguments.find("\"Setup\"") != std::string::npos) {
    if (!EFI_ERROR(entry)) {
      violate("failed read of Setup turned into " + host::StatusName(entry));
    }
    if (messages && !HasLine(o, "[APEI] INFO: Get Kernel setup fail\n")) {
      violate("failed read of Setup without its failure line");
    }
  }
  // Only the log line is demanded here; the entry status may be anything, unlike for Setup.
  if (fault->service == "RT.GetVariable" && fault->arguments.find("\"ApeiConfig\"") != std::string::npos && messages &&
      !HasLine(o, "[APEI] INFO: Get Setup Config fail.")) {
    violate("failed read of ApeiConfig without its failure line");
  }
  if (fault->service == "BS.InstallProtocolInterface" && fault->arguments.find(kApeiSupportText) != std::string::npos) {
    // Any error will do for Setup, but here the injected status itself must come back.
    if (entry != fault->status) {
      violate("failed install of the APEI platform support protocol returned " + host::StatusName(entry));
    }
    if (messages && !HasLine(o, "[APEI] INFO: Install APEI Platform Support Protocol ")) {
      violate("failed install of the APEI platform support protocol without its failure line");
    }
  }
}

}  // namespace

// Each status listed costs one more full run for every traced call of that service. A service
// missing from the table still gets one run, with EFI_DEVICE_ERROR.
std::vector<EFI_STATUS> StatusesFor(const std::string &service) {
  static const std::map<std::string, std::vector<EFI_STATUS>> kTable = {
      {"BS.AllocatePool", {EFI_OUT_OF_RESOURCES}},
      {"BS.FreePool", {EFI_INVALID_PARAMETER}},
      {"BS.LocateProtocol", {EFI_NOT_FOUND}},
      {"BS.HandleProtocol", {EFI_UNSUPPORTED}},
      {"BS.LocateHandleBuffer", {EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES}},
      {"BS.InstallProtocolInterface", {EFI_OUT_OF_RESOURCES}},
      {"BS.InstallMultipleProtocolInterfaces", {EFI_OUT_OF_RESOURCES, EFI_ALREADY_STARTED}},
      {"BS.UninstallProtocolInterface", {EFI_NOT_FOUND, EFI_ACCESS_DENIED}},
      {"BS.UninstallMultipleProtocolInterfaces", {EFI_INVALID_PARAMETER}},
      {"BS.CreateEvent", {EFI_OUT_OF_RESOURCES}},
      {"BS.CreateEventEx", {EFI_OUT_OF_RESOURCES}},
      {"BS.CloseEvent", {EFI_INVALID_PARAMETER}},
      {"BS.SignalEvent", {EFI_INVALID_PARAMETER}},
      {"BS.RegisterProtocolNotify", {EFI_OUT_OF_RESOURCES}},
      {"RT.GetVariable", {EFI_NOT_FOUND, EFI_DEVICE_ERROR, EFI_SECURITY_VIOLATION}},
      {"PCD.SetBool", {EFI_NOT_FOUND, EFI_INVALID_PARAMETER}},
      {"PCD.Set8", {EFI_NOT_FOUND, EFI_INVALID_PARAMETER}},
      {"PCD.Set16", {EFI_NOT_FOUND, EFI_INVALID_PARAMETER}},
      {"PCD.Set32", {EFI_NOT_FOUND, EFI_INVALID_PARAMETER}},
      {"PCD.Set64", {EFI_NOT_FOUND, EFI_INVALID_PARAMETER}},
      {"FV2.ReadFile", {EFI_NOT_FOUND, EFI_DEVICE_ERROR, EFI_ACCESS_DENIED}},
      {"FV2.ReadSection", {EFI_NOT_FOUND, EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES}},
      {"ACPI.InstallAcpiTable", {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER}},
      {"SC.ReportStatusCode", {EFI_DEVICE_ERROR}},
      {"HASH.GetHashSize", {EFI_UNSUPPORTED}},
      {"HASH.Hash", {EFI_UNSUPPORTED, EFI_OUT_OF_RESOURCES}},
      {"SMMBASE2.InSmm", {EFI_INVALID_PARAMETER}},
      {"SMMBASE2.GetSmstLocation", {EFI_UNSUPPORTED}},
      {"SMST.SmmAllocatePool", {EFI_OUT_OF_RESOURCES}},
      {"SMST.SmmLocateProtocol", {EFI_NOT_FOUND}},
      {"SMST.SmmInstallProtocolInterface", {EFI_OUT_OF_RESOURCES}},
      {"SMST.SmmRegisterProtocolNotify", {EFI_OUT_OF_RESOURCES}},
      {"SMMVAR.SmmGetVariable", {EFI_NOT_FOUND, EFI_DEVICE_ERROR}},
      {"QUEN.RegisterRuntimePointer", {EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR}},
      {"QUEN.RemoveRuntimePointer", {EFI_NOT_FOUND, EFI_DEVICE_ERROR}},
  };
  auto it = kTable.find(service);
  if (it != kTable.end()) {
    return it->second;
  }
  return {EFI_DEVICE_ERROR};
}

// For the traced calls BS.AllocatePool, RT.GetVariable, BS.AllocatePool the occurrences are 1, 1
// and 2, and the table gives 1 + 3 + 1 = 5 faulted runs after the baseline.
ScenarioSummary SweepScenario(const std::string &name, const host::Scenario &scenario) {
  ScenarioSummary summary;
  summary.name = name;
  if (scenario.variant == "Pelorin-Mask27") {
    // This variant stops for good in CpuDeadLoop at the first failed
    // assertion: there is no end of run to check.
    summary.skipped = "the variant dead-loops on its first assertion";
    return summary;
  }
  const Outcome baseline = Run(scenario, std::nullopt);
  summary.tracedCalls = baseline.calls.size();
  Check(name, baseline, baseline, std::nullopt, summary);

  std::map<std::string, unsigned> occurrence;
  for (const TracedCall &call : baseline.calls) {
    // Incremented before use, so the first call of a service is number 1, as Fault::nth expects.
    const unsigned nth = ++occurrence[call.service];
    for (EFI_STATUS status : StatusesFor(call.service)) {
      Fault fault{call.service, nth, status, call.arguments};
      const Outcome o = Run(scenario, fault);
      summary.runs++;
      summary.faultsFired += o.fired ? 1 : 0;
      summary.designLeftovers += o.fired && IsRelease(call.service) ? 1 : 0;
      summary.outcomes[o.entry ? host::StatusName(*o.entry) : "no return"]++;
      Check(name, baseline, o, fault, summary);
    }
  }
  return summary;
}

// A missing Scenarios directory leaves just the default entry. Parse and file errors are not
// caught here and reach the caller.
std::vector<std::pair<std::string, host::Scenario>> LoadScenarios(const std::filesystem::path &root) {
  std::vector<std::pair<std::string, host::Scenario>> out;
  out.emplace_back("default", host::ParseScenario(nlohmann::json{{"default", true}}, root));
  std::vector<std::filesystem::path> files;
  const auto dir = root / "Scenarios";
  if (std::filesystem::exists(dir)) {
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir)) {
      if (entry.is_regular_file() && entry.path().extension() == ".json") {
        files.push_back(entry.path());
      }
    }
  }
  // Directory iteration has no specified order; sorting keeps the report the same from run to run.
  std::sort(files.begin(), files.end());
  for (const auto &file : files) {
    out.emplace_back(std::filesystem::relative(file, root).string(), host::LoadScenarioFile(file));
  }
  return out;
}

}  // namespace pelorin::sweep
