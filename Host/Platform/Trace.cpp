// Fault injection, the call trace and call counting.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Host/Platform/Platform.h"

namespace pelorin::host {

namespace {

// Every name a ServiceCall is made with, sorted: what the trace prints and
// what a fault may name.
constexpr std::string_view kServiceNames[] = {
    "ACPI.InstallAcpiTable",
    "ACPI.UninstallAcpiTable",
    "BOARDID.GetBoardId",
    "BS.AllocatePages",
    "BS.AllocatePool",
    "BS.CalculateCrc32",
    "BS.CheckEvent",
    "BS.CloseEvent",
    "BS.CloseProtocol",
    "BS.ConnectController",
    "BS.CopyMem",
    "BS.CreateEvent",
    "BS.CreateEventEx",
    "BS.DisconnectController",
    "BS.Exit",
    "BS.ExitBootServices",
    "BS.FreePages",
    "BS.FreePool",
    "BS.GetMemoryMap",
    "BS.GetNextMonotonicCount",
    "BS.HandleProtocol",
    "BS.InstallConfigurationTable",
    "BS.InstallMultipleProtocolInterfaces",
    "BS.InstallProtocolInterface",
    "BS.LoadImage",
    "BS.LocateDevicePath",
    "BS.LocateHandle",
    "BS.LocateHandleBuffer",
    "BS.LocateProtocol",
    "BS.OpenProtocol",
    "BS.OpenProtocolInformation",
    "BS.ProtocolsPerHandle",
    "BS.RaiseTPL",
    "BS.RegisterProtocolNotify",
    "BS.ReinstallProtocolInterface",
    "BS.RestoreTPL",
    "BS.SetMem",
    "BS.SetTimer",
    "BS.SetWatchdogTimer",
    "BS.SignalEvent",
    "BS.Stall",
    "BS.StartImage",
    "BS.UninstallMultipleProtocolInterfaces",
    "BS.UninstallProtocolInterface",
    "BS.UnloadImage",
    "BS.WaitForEvent",
    "DS.ProcessFirmwareVolume",
    "FV2.GetInfo",
    "FV2.GetNextFile",
    "FV2.GetVolumeAttributes",
    "FV2.ReadFile",
    "FV2.ReadSection",
    "FV2.SetInfo",
    "FV2.SetVolumeAttributes",
    "FV2.WriteFile",
    "HASH.GetHashSize",
    "HASH.Hash",
    "PCD.CallbackOnSet",
    "PCD.CancelCallback",
    "PCD.Get16",
    "PCD.Get32",
    "PCD.Get64",
    "PCD.Get8",
    "PCD.GetBool",
    "PCD.GetNextToken",
    "PCD.GetNextTokenSpace",
    "PCD.GetPtr",
    "PCD.GetSize",
    "PCD.Set16",
    "PCD.Set32",
    "PCD.Set64",
    "PCD.Set8",
    "PCD.SetBool",
    "PCD.SetPtr",
    "PCD.SetSku",
    "QUEN.RegisterRuntimePointer",
    "QUEN.RemoveRuntimePointer",
    "RT.ConvertPointer",
    "RT.GetNextHighMonotonicCount",
    "RT.GetNextVariableName",
    "RT.GetTime",
    "RT.GetVariable",
    "RT.GetWakeupTime",
    "RT.QueryCapsuleCapabilities",
    "RT.QueryVariableInfo",
    "RT.ResetSystem",
    "RT.SetTime",
    "RT.SetVariable",
    "RT.SetVirtualAddressMap",
    "RT.SetWakeupTime",
    "RT.UpdateCapsule",
    "SC.ReportStatusCode",
    "SMMBASE2.GetSmstLocation",
    "SMMBASE2.InSmm",
    "SMMVAR.SmmGetNextVariableName",
    "SMMVAR.SmmGetVariable",
    "SMMVAR.SmmQueryVariableInfo",
    "SMMVAR.SmmSetVariable",
    "SMST.SmiHandlerRegister",
    "SMST.SmiHandlerUnRegister",
    "SMST.SmiManage",
    "SMST.SmmAllocatePages",
    "SMST.SmmAllocatePool",
    "SMST.SmmFreePages",
    "SMST.SmmFreePool",
    "SMST.SmmHandleProtocol",
    "SMST.SmmInstallConfigurationTable",
    "SMST.SmmInstallProtocolInterface",
    "SMST.SmmIo",
    "SMST.SmmLocateHandle",
    "SMST.SmmLocateProtocol",
    "SMST.SmmRegisterProtocolNotify",
    "SMST.SmmStartupThisAp",
    "SMST.SmmUninstallProtocolInterface",
};
// IsKnownServiceName does a binary search, so a name added out of order could be missed at run
// time; this check stops the build instead. The order is by character code, not by number:
// "PCD.Get64" comes before "PCD.Get8", and "BS.CreateEvent" before "BS.CreateEventEx".
static_assert(std::is_sorted(std::begin(kServiceNames), std::end(kServiceNames)));

}  // namespace

std::span<const std::string_view> KnownServiceNames() {
  return kServiceNames;
}

bool IsKnownServiceName(std::string_view service) {
  return std::binary_search(std::begin(kServiceNames), std::end(kServiceNames), service);
}

// An nth of 0 fires on each matching call, any other value only on that one match, counted from 1.
// Matches are counted from the moment the rule is added, and when two rules want the same call,
// the one added first decides.
void Faults::Fail(std::string service, unsigned nth, EFI_STATUS status) {
  FaultRule rule;
  rule.service = std::move(service);
  rule.nth = nth;
  rule.status = status;
  rules_.push_back(std::move(rule));
}

void Faults::Fail(std::string service, unsigned nth, EFI_STATUS status, const EFI_GUID &guid) {
  Fail(std::move(service), nth, status);
  // The call above has just appended the rule, so back() is that rule. With a GUID set, nth counts
  // only the calls made with that GUID.
  rules_.back().guid = guid;
}

// The matched and fired counts go with the rules, so a rule added again starts from zero. The
// platform's own call counts are kept elsewhere and go on.
void Faults::Clear() {
  rules_.clear();
  hits_.clear();
}

// Walks all the rules even once one has decided the result, so that the match counts of the later
// ones stay right. With rules for nth 1 and nth 2 on one service, the first call fires the first
// rule and brings the second to 1; the next call brings it to 2 and fires it.
std::optional<EFI_STATUS> Faults::Check(const char *service, const EFI_GUID *guid, unsigned callNumber) {
  std::optional<EFI_STATUS> result;
  for (auto &rule : rules_) {
    if (rule.service != service) {
      continue;
    }
    // A rule with a GUID does not match a call that carries none.
    if (rule.guid.has_value() && (guid == nullptr || !GuidEqual(*rule.guid, *guid))) {
      continue;
    }
    ++rule.matched;
    if (!result.has_value() && (rule.nth == 0 || rule.nth == rule.matched)) {
      ++rule.fired;
      result = rule.status;
      // The call number is the platform's count for the service, not the rule's: a GUID rule with
      // nth 1 may fire on the third call of the service and is then recorded with 3.
      hits_.push_back({service, callNumber, rule.status});
    }
  }
  return result;
}

// Opens a scope around one service call, which the destructor closes. The index is -1 while
// tracing is off, and the other methods then find no record and do nothing. A fired fault is only
// stored and marked here; nothing in this constructor makes the service return it.
ServiceCall::ServiceCall(Platform &platform, const char *service, const EFI_GUID *guid) : platform_(platform) {
  index_ = platform_.BeginCall(service, guid, fault_);
  if (fault_.has_value() && index_ >= 0) {
    platform_.Record(index_)->faulted = true;
  }
}

ServiceCall::~ServiceCall() {
  platform_.EndCall(index_);
}

void ServiceCall::Args(std::string text) {
  if (auto *record = platform_.Record(index_)) {
    record->args = std::move(text);
  }
}

// Hands the status back, so that recording it and returning it can be one statement. A later call
// overwrites the recorded status.
EFI_STATUS ServiceCall::Return(EFI_STATUS status) {
  if (auto *record = platform_.Record(index_)) {
    record->status = status;
    record->hasStatus = true;
  }
  return status;
}

// Text set here wins over the status, since EndCall fills in the status name only when the result
// is still empty.
void ServiceCall::ReturnText(std::string text) {
  if (auto *record = platform_.Record(index_)) {
    record->result = std::move(text);
  }
}

void ServiceCall::MarkUnsupported() {
  if (auto *record = platform_.Record(index_)) {
    record->unsupported = true;
  }
}

// Counts the call before it asks for a fault, because the fault check needs the call's number.
// Counting and faults work with tracing off too; only the record depends on it.
long Platform::BeginCall(const char *service, const EFI_GUID *guid, std::optional<EFI_STATUS> &fault) {
  unsigned number = 0;
  bool counted = false;
  for (auto &[name, count] : callCounts_) {
    // Comparing the pointers first settles the usual case of the same literal; the text comparison
    // catches an equal name stored at another address.
    if (name == service || std::strcmp(name, service) == 0) {
      number = ++count;
      counted = true;
      break;
    }
  }
  // Only the first call of a name gets here, so the list is searched once for each name.
  if (!counted) {
    // A name faults cannot reach is a fault of the platform itself.
    if (!IsKnownServiceName(service)) {
      std::fprintf(stderr, "platform: service \"%s\" is missing from KnownServiceNames\n", service);
      std::abort();
    }
    // Only the pointer is stored, so the name must outlive the counts, as a string literal does.
    callCounts_.emplace_back(service, 1);
    number = 1;
  }
  if (!faults_.Empty()) {
    fault = faults_.Check(service, guid, number);
  }
  long index = -1;
  if (traceEnabled_) {
    CallRecord record;
    record.service = service;
    // Taken before the depth is raised: an outermost call has depth 0, a call made inside it 1.
    record.depth = callDepth_;
    trace_.push_back(std::move(record));
    // An index stays right while nested calls append more records.
    index = static_cast<long>(trace_.size()) - 1;
  }
  ++callDepth_;
  return index;
}

void Platform::EndCall(long index) {
  // Lowered with tracing off as well, to match the raise at the end of BeginCall.
  --callDepth_;
  if (index >= 0) {
    CallRecord &record = trace_[static_cast<size_t>(index)];
    // Without hasStatus, a service that returns nothing would show the name of a status it did not
    // give.
    if (record.hasStatus && record.result.empty()) {
      record.result = StatusName(record.status);
    }
  }
}

unsigned Platform::CallCount(std::string_view service) const {
  for (const auto &[name, count] : callCounts_) {
    if (service == name) {
      return count;
    }
  }
  return 0;
}

// Prints one line for each record in the order the calls began, so nested calls stand below their
// caller, two spaces further in for each level. A call at depth 1 with a status and a fault reads
// as two spaces, the name, the arguments in parentheses, " = ", the status name and " [fault]".
std::string Platform::TraceText() const {
  std::string out;
  for (const auto &record : trace_) {
    out.append(record.depth * 2, ' ');
    out += record.service;
    out += '(';
    out += record.args;
    out += ")";
    if (!record.result.empty()) {
      out += " = ";
      out += record.result;
    }
    if (record.faulted) {
      out += " [fault]";
    }
    if (record.unsupported) {
      out += " [unsupported]";
    }
    out += '\n';
  }
  return out;
}

void Platform::NoteAnomaly(std::string kind, std::string detail) {
  anomalies_.push_back({std::move(kind), std::move(detail)});
}

}  // namespace pelorin::host
