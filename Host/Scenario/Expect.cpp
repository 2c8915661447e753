// Checking a scenario's "expect" against the report of its run.
#include <algorithm>
#include <cstdio>
#include <map>

#include "Host/Base/Hex.h"
#include "Host/Base/Names.h"
#include "Host/Scenario/Scenario.h"

namespace pelorin::host {
namespace {

// Compares what a scenario expects with what its run reported and returns one message per
// mismatch, so an empty result means that everything held. CheckExpectations drives it: entry
// status, dead loop and log texts are checked for any run, while unload state, PCDs, protocols and
// ACPI tables are compared only if the run was not stopped. Expectations left unset are skipped.
// Messages start with the key path of the expectation, and the helpers append theirs to the same
// list, so one mismatch does not hide later ones.
std::string EntryText(const std::optional<uint64_t> &status) {
  return status ? StatusName(*status) : "none (the entry point did not return)";
}

// The text an expected log text is looked for in: a debug message, or an
// assertion as the text report prints it.
std::string EntryLogText(const LogEntry &e) {
  switch (e.kind) {
    case LogEntry::Kind::Debug:
      return e.text;
    case LogEntry::Kind::Assert:
      // Gives text such as "File.c(12): description", so an expectation can match the file, the
      // line or the condition.
      return e.file + "(" + std::to_string(e.line) + "): " + e.description;
    case LogEntry::Kind::Undecodable:
      break;
  }
  return e.text;
}

// A plain, case-sensitive substring search within single entries: text that spans two entries is
// not found, and an empty text matches as soon as the log has one entry.
bool LogHas(const Report &report, const std::string &text) {
  return std::any_of(report.log.begin(), report.log.end(),
                     [&text](const LogEntry &e) { return EntryLogText(e).find(text) != std::string::npos; });
}

std::string ProtocolText(const std::string &guid) {
  const std::string name = KnownProtocolName(guid);
  return name.empty() ? guid : name + " {" + guid + "}";
}

void CheckProtocols(const std::vector<ScenarioExpect::Protocol> &expected, const Report &report,
                    std::vector<std::string> &out) {
  // Marks installed protocols already paired with an expectation, so a GUID expected twice needs
  // two installations.
  std::vector<bool> used(report.protocols.size(), false);
  for (const auto &want : expected) {
    bool found = false;
    for (size_t i = 0; i < report.protocols.size() && !found; i++) {
      const auto &have = report.protocols[i];
      // Pairing goes by GUID alone, in report order. The interface and handle flags are compared
      // after the pair is fixed, so a differing flag gives a message instead of a search for
      // another candidate.
      if (used[i] || have.guid != want.guid) {
        continue;
      }
      used[i] = found = true;
      // An unset flag accepts either state.
      if (want.interfaceNull && *want.interfaceNull != have.interfaceNull) {
        out.push_back(want.where + ": " + ProtocolText(want.guid) + " was installed with " +
                      (have.interfaceNull ? "a NULL" : "a non-NULL") + " interface");
      }
      if (want.onImageHandle && *want.onImageHandle != have.onImageHandle) {
        out.push_back(want.where + ": " + ProtocolText(want.guid) + " was installed " +
                      (have.onImageHandle ? "on the image handle" : "on a handle of its own"));
      }
    }
    if (!found) {
      out.push_back(want.where + ": " + ProtocolText(want.guid) + " was not installed");
    }
  }
  // The list is exhaustive: whatever was not paired above is reported, so an expected list that is
  // present but empty means no protocol may be installed.
  for (size_t i = 0; i < report.protocols.size(); i++) {
    if (!used[i]) {
      out.push_back("/expect/protocols: " + ProtocolText(report.protocols[i].guid) +
                    " was installed but is not expected");
    }
  }
}

// Tables are compared by position, not searched for: expecting A, B when B, A were installed gives
// two mismatches.
void CheckAcpiTables(const std::vector<ScenarioExpect::AcpiTable> &expected, const Report &report,
                     std::vector<std::string> &out) {
  const auto describe = [](const ReportAcpiTable &t) {
    return t.signature + " \"" + t.oemTableId + "\" of " + std::to_string(t.length) + " bytes";
  };
  for (size_t i = 0; i < expected.size(); i++) {
    const auto &want = expected[i];
    // Too few tables were installed. The loop goes on so that each missing one gets its own
    // message.
    if (i >= report.acpiTables.size()) {
      out.push_back(want.where + ": no table \"" + want.oemTableId + "\" was installed (" +
                    std::to_string(report.acpiTables.size()) + " tables in all)");
      continue;
    }
    const auto &have = report.acpiTables[i];
    // The OEM table id must always match; length and signature count only where the scenario gives
    // them.
    if (have.oemTableId != want.oemTableId || (want.length && *want.length != have.length) ||
        (want.signature && *want.signature != have.signature)) {
      // Positions are printed from one. Without an expected signature the installed one is
      // repeated, so the text shows no false difference there.
      out.push_back(want.where + ": table " + std::to_string(i + 1) + " installed is " + describe(have) +
                    ", expected " + want.signature.value_or(have.signature) + " \"" + want.oemTableId + "\"" +
                    (want.length ? " of " + std::to_string(*want.length) + " bytes" : ""));
    }
  }
  // Starts behind the last expected position, so it does nothing when fewer tables were installed
  // than expected.
  for (size_t i = expected.size(); i < report.acpiTables.size(); i++) {
    out.push_back("/expect/acpiTables: table " + std::to_string(i + 1) + ", " + describe(report.acpiTables[i]) +
                  ", was installed but is not expected");
  }
}

// Unlike protocols and tables, PCDs that the scenario does not list are not reported.
void CheckPcds(const std::vector<ScenarioExpect::Pcd> &expected, const Report &report, std::vector<std::string> &out) {
  for (const auto &want : expected) {
    std::string space = want.tokenSpace;
    uint32_t token = want.token;
    if (!want.name.empty()) {
      // A name takes precedence over a given token space and number. The lookup result is
      // dereferenced unchecked, so the name must be a known one by the time this runs.
      std::tie(space, token) = *KnownPcdToken(want.name);
    }
    const std::string label = want.name.empty() ? space + " token " + Hex(token) : want.name;
    // Token spaces are compared as strings, so both sides need the same GUID spelling.
    auto have = std::find_if(report.pcds.begin(), report.pcds.end(),
                             [&](const ReportPcd &p) { return p.tokenSpace == space && p.token == token; });
    if (have == report.pcds.end()) {
      out.push_back(want.where + ": " + label + " is not in the PCD database");
    } else if (have->value != want.value) {
      out.push_back(want.where + ": " + label + " is " + Hex(have->value) + ", expected " + Hex(want.value));
    }
  }
}

}  // namespace

std::vector<std::string> CheckExpectations(const ScenarioExpect &expect, const Report &report) {
  std::vector<std::string> out;
  const bool neverReturnExpected =
      (expect.deadLoop && *expect.deadLoop) || (expect.entryStatus && !expect.entryStatus->has_value());
  if (!report.runFailure.empty()) {
    out.push_back("/: the run failed: " + report.runFailure);
  } else if (!neverReturnExpected && !report.entryStatusValue &&
             (report.deadLoop || report.stopped || (report.platform != "edk2" && report.entryObservable))) {
    // (edk2 logs no status for an entry that returned success.)
    out.push_back(std::string("/: the run failed: ") +
                  (report.deadLoop ? "the module entered CpuDeadLoop" : "the run was stopped") +
                  " before its entry point returned (a scenario that tests this says \"expect\": {\"deadLoop\": "
                  "true})");
  }
  if (expect.entryStatus) {
    if (!report.entryObservable && !report.entryStatusValue) {
      out.push_back("/expect/entryStatus: not observable here (the DXE dispatcher started the image)");
    } else if (*expect.entryStatus != report.entryStatusValue) {
      out.push_back("/expect/entryStatus: the entry status is " + EntryText(report.entryStatusValue) + ", expected " +
                    EntryText(*expect.entryStatus));
    }
  }
  if (expect.deadLoop && *expect.deadLoop != report.deadLoop) {
    out.push_back(std::string("/expect/deadLoop: the module ") +
                  (report.deadLoop ? "entered CpuDeadLoop" : "did not enter CpuDeadLoop"));
  }
  for (size_t i = 0; i < expect.logContains.size(); i++) {
    if (!LogHas(report, expect.logContains[i])) {
      out.push_back("/expect/logContains/" + std::to_string(i) + ": no log entry contains \"" + expect.logContains[i] +
                    "\"");
    }
  }
  for (size_t i = 0; i < expect.logExcludes.size(); i++) {
    if (LogHas(report, expect.logExcludes[i])) {
      out.push_back("/expect/logExcludes/" + std::to_string(i) + ": a log entry contains \"" + expect.logExcludes[i] +
                    "\"");
    }
  }

  // A stopped run reports its log only.
  const bool summary = !report.stopped;
  const auto unobservable = [&out](const char *key) {
    out.push_back(std::string("/expect/") + key +
                  ": not observable: the run was stopped before the entry point returned");
  };
  if (expect.unloaded) {
    if (!summary) {
      unobservable("unloaded");
    } else if (*expect.unloaded != report.unloaded) {
      out.push_back(std::string("/expect/unloaded: the image was ") + (report.unloaded ? "unloaded" : "not unloaded"));
    }
  }
  if (expect.pcds) {
    summary ? CheckPcds(*expect.pcds, report, out) : unobservable("pcds");
  }
  if (expect.protocols) {
    summary ? CheckProtocols(*expect.protocols, report, out) : unobservable("protocols");
  }
  if (expect.acpiTables) {
    summary ? CheckAcpiTables(*expect.acpiTables, report, out) : unobservable("acpiTables");
  }
  return out;
}

}  // namespace pelorin::host
