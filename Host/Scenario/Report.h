// The report of one run: what a module did on a platform, in a form that
// both the emulated platform and the real-firmware harness fill, and that
// pelorin-sim prints as text or JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Host/Formats/LogEntry.h"

namespace pelorin::host {

// One raw status-code record as the status code protocol received it.
struct ReportStatusCode {
  uint32_t type = 0;
  uint32_t value = 0;
  uint32_t instance = 0;
  std::string callerId;       // registry form, upper case; empty when NULL
  std::string dataType;       // the EFI_STATUS_CODE_DATA header's Type GUID
  std::vector<uint8_t> data;  // the extended data after that header
};

struct ReportPcd {
  std::string tokenSpace;  // registry form
  uint32_t token = 0;
  std::string name;  // known name, or empty
  std::string type;  // "BOOLEAN", "UINT8", "UINT16", "UINT32", "UINT64"
  uint64_t value = 0;
};

struct ReportProtocol {
  std::string guid;
  std::string name;     // known name, or empty
  uint64_t handle = 0;  // a stable small number per handle, not an address
  bool interfaceNull = false;
  bool onImageHandle = false;
};

struct ReportAcpiTable {
  std::string signature;   // 4 characters
  std::string oemTableId;  // 8 characters, printable form
  uint32_t length = 0;
  std::string sha256;  // hex of the installed bytes
};

struct ReportPool {
  std::string memoryType;  // "EfiBootServicesData", ...
  uint64_t blocks = 0;
  uint64_t bytes = 0;
};

struct ReportCall {
  std::string service;  // "BS.LocateProtocol", ...
  std::string arguments;
  std::string result;     // status name, or a value
  bool injected = false;  // the failure was injected by a scenario fault
};

// One address handed to the runtime-interface service, or withdrawn.
struct ReportRuntimePointer {
  bool registered = true;  // false: withdrawn
  std::string symbol;      // the module global, when it has a name
  std::string result;      // the service's status name
};

struct Report {
  std::string platform = "emulated";  // "emulated", "qemu" or "edk2"
  std::string variant;
  std::optional<uint64_t> entryStatusValue;  // empty when the entry never returned
  bool unloaded = false;
  uint64_t breakpoints = 0;
  bool deadLoop = false;  // the run ended in a dead loop
  bool stopped = false;   // the run was stopped: only the log was collected
  std::vector<LogEntry> log;
  // edk2: each record of `log` as the platform's own status-code handler
  // printed it on the serial port, byte for byte, in the same order.
  std::vector<std::string> printedLog;
  std::vector<ReportStatusCode> statusCodes;
  std::vector<ReportPcd> pcds;
  std::vector<ReportProtocol> protocols;
  std::vector<ReportAcpiTable> acpiTables;
  std::vector<ReportPool> pool;
  uint64_t openEvents = 0;
  std::vector<ReportRuntimePointer> runtimePointers;
  std::vector<ReportCall> calls;   // only with tracing
  std::vector<std::string> notes;  // things the platform wants to say
  // What the platform could observe: firmware knows no entry status when
  // its dispatcher started the image, keeps no pool or event accounting
  // and no call trace.
  bool entryObservable = true;
  bool accountingObservable = true;
  bool callsObservable = true;
  // Why the run failed before the module's entry point returned, as the
  // platform saw it: the image could not be loaded or started, the firmware
  // or the harness did not get that far. Empty when nothing of that kind.
  std::string runFailure;
  // What the scenario asked that did not hold ("<place>: <difference>"):
  // expectations, faults that never fired, and a run that failed (see
  // CheckExpectations). A run with problems fails.
  std::vector<std::string> problems;
};

// Status names ("EFI_SUCCESS", ...) come from StatusName in Host/Base/Names.h.

// The names a report gives to the protocols and PCDs it knows; empty for
// others. GUIDs in registry form.
std::string KnownProtocolName(const std::string &guid);
std::string KnownPcdName(const std::string &tokenSpace, uint32_t token);
// The other way round: the GUID of a known protocol name (empty when
// unknown), the token space and token of a known PCD name; and the known
// names as a list for messages.
std::string KnownProtocolGuid(const std::string &name);
std::optional<std::pair<std::string, uint32_t>> KnownPcdToken(const std::string &name);
std::string KnownProtocolNameList();
std::string KnownPcdNameList();

// The report's entry for an ACPI table as installed (at least 36 bytes).
ReportAcpiTable AcpiTableEntry(const std::vector<uint8_t> &bytes);

nlohmann::json ToJson(const Report &report, bool withCalls);
std::string ToText(const Report &report, bool withCalls);
// The log as the text report prints it: one line per message line, each
// after `indent` and its level tag ("[INFO ] ", "[ERROR] ", "[ASSERT] ").
std::string LogToText(const std::vector<LogEntry> &log, const std::string &indent);

}  // namespace pelorin::host
