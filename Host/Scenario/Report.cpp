/*
 * Gives a run's report its two output forms, JSON for programs and aligned text for people, and
 * holds the small tables that tie GUIDs and tokens to readable names. ToJson and ToText each walk
 * a finished Report without changing it; the text form shares its log layout with LogToText. Both
 * keep "could not be observed" apart from "nothing there", which rests on the report's observable
 * flags. The name tables are searched in both directions, and AcpiTableEntry condenses a raw table
 * into the few fields that both forms print.
 */
#include "Host/Base/Hex.h"
#include "Host/Scenario/Report.h"

#include "Host/Base/Guid.h"
#include "Host/Base/Names.h"

#include <openssl/evp.h>

#include <cstdio>
#include <sstream>

namespace pelorin::host {
namespace {

const char *KindName(LogEntry::Kind kind) {
  switch (kind) {
    case LogEntry::Kind::Debug:
      return "debug";
    case LogEntry::Kind::Assert:
      return "assert";
    case LogEntry::Kind::Undecodable:
      return "undecodable";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind is not handled.
  return "undecodable";
}

// Short tag for the most telling bit of a message level.
std::string LevelTag(uint32_t level) {
  // Both bits must be set, hence the comparison with the whole mask: 0x80100000 is FATAL,
  // 0x80000000 only ERROR. This test has to precede the next one, which a fatal level would also
  // pass.
  if ((level & 0x80100000U) == 0x80100000U) {
    return "FATAL";
  }
  if ((level & 0x80000000U) != 0) {
    return "ERROR";
  }
  // The order of the tests ranks the bits, so 0x42 gives WARN and not INFO. The trailing blank
  // pads the tag to the five characters of ERROR and FATAL.
  if ((level & 0x2U) != 0) {
    return "WARN ";
  }
  if ((level & 0x40U) != 0) {
    return "INFO ";
  }
  return Hex(level, 8);
}

// A message ends in its own newlines; the text form prints one line per
// line of the message and leaves empty lines out.
void AppendMessageLines(std::ostringstream &out, const std::string &prefix, const std::string &text) {
  std::string line;
  std::istringstream in(text);
  bool any = false;
  while (std::getline(in, line)) {
    if (line.empty()) {
      continue;
    }
    out << prefix << line << "\n";
    any = true;
  }
  // An empty message, or one made of newlines only, still prints its prefix, so the entry stays
  // visible in the log.
  if (!any) {
    out << prefix << "\n";
  }
}

// What did not hold comes last, where a reader of a failed run looks.
void AppendProblems(std::ostringstream &out, const Report &report) {
  if (report.problems.empty()) {
    return;
  }
  out << "\nDid not hold:\n";
  for (const auto &p : report.problems) {
    out << "  " << p << "\n";
  }
}

// A BOOLEAN other than 0 or 1 counts as TRUE but shows its raw value too: 0 gives FALSE, 1 gives
// TRUE, and 2 gives TRUE with the number in parentheses. Other types print as the number alone.
std::string PcdValueText(const ReportPcd &pcd) {
  if (pcd.type == "BOOLEAN") {
    return pcd.value != 0 ? (pcd.value == 1 ? "TRUE" : "TRUE (" + Hex(pcd.value) + ")") : "FALSE";
  }
  return Hex(pcd.value);
}

// One row for either table. Protocol rows leave token at 0, and the protocol lookups never compare
// it.
struct KnownName {
  const char *key;
  uint32_t token;
  const char *name;
};

// Lookups compare text exactly and return the first match, so keys stay in upper-case registry
// form and each key and name must be unique here. The names also serve as input to
// KnownProtocolGuid, so rewording one changes which name that lookup accepts.
constexpr KnownName kProtocolNames[] = {
    {"7520E2BF-3A02-49C0-A03E-57B06D16A9FE", 0, "APEI platform support"},
    {"4C8A2451-C207-405B-9694-99EA13251341", 0, "debug mask"},
    {"F50B7D57-5C33-40BD-8932-CB5EE5D5F05F", 0, "flash map"},
    {"5B1B31A1-9562-11D2-8E3F-00A0C969723B", 0, "loaded image"},
    {"220E73B6-6BDB-4413-8405-B974B108619A", 0, "firmware volume 2"},
};

// Rows may share a token space, as the first five do; only the pair of token space and token
// identifies a PCD.
constexpr KnownName kPcdNames[] = {
    {"AB7F4F3F-6859-4BB3-BD23-17EB2C82FAE6", 0x000A0102, "PcdZylApeiEnable"},
    {"AB7F4F3F-6859-4BB3-BD23-17EB2C82FAE6", 0x000A0302, "PcdZylApeiErrorInjectType"},
    {"AB7F4F3F-6859-4BB3-BD23-17EB2C82FAE6", 0x000A0403, "PcdZylApeiDefrag"},
    {"AB7F4F3F-6859-4BB3-BD23-17EB2C82FAE6", 0x000A0504, "PcdZylApeiAcpiVersion"},
    {"AB7F4F3F-6859-4BB3-BD23-17EB2C82FAE6", 0x000A0505, "PcdZylApeiUefiVersion"},
    {"C51F1883-DF00-4F6A-08A0-369F6098FDAF", 0x30000017, "PcdFlashMapAddress"},
};

// Replaces each byte outside 0x20 to 0x7E with a dot, so the result keeps exactly n characters.
// Bytes from 0x80 up fail the test whether char is signed or not.
std::string Printable(const uint8_t *bytes, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) {
    const char c = static_cast<char>(bytes[i]);
    out.push_back(c >= 0x20 && c < 0x7F ? c : '.');
  }
  return out;
}

}  // namespace

std::string KnownProtocolName(const std::string &guid) {
  for (const auto &k : kProtocolNames) {
    if (guid == k.key) {
      return k.name;
    }
  }
  return "";
}

std::string KnownPcdName(const std::string &tokenSpace, uint32_t token) {
  for (const auto &k : kPcdNames) {
    if (tokenSpace == k.key && token == k.token) {
      return k.name;
    }
  }
  return "";
}

std::string KnownProtocolGuid(const std::string &name) {
  for (const auto &k : kProtocolNames) {
    if (name == k.name) {
      return k.key;
    }
  }
  return "";
}

// Returns nullopt for an unknown name; the token space is copied into a string that the caller
// owns.
std::optional<std::pair<std::string, uint32_t>> KnownPcdToken(const std::string &name) {
  for (const auto &k : kPcdNames) {
    if (name == k.name) {
      return std::make_pair(std::string(k.key), k.token);
    }
  }
  return std::nullopt;
}

std::string KnownProtocolNameList() {
  std::string list;
  for (const auto &k : kProtocolNames) {
    // Names are quoted because they contain spaces. The empty list marks the first round, which
    // gets no comma: "APEI platform support", "debug mask", and so on.
    list += (list.empty() ? "\"" : ", \"") + std::string(k.name) + "\"";
  }
  return list;
}

std::string KnownPcdNameList() {
  std::string list;
  for (const auto &k : kPcdNames) {
    list += (list.empty() ? "" : ", ") + std::string(k.name);
  }
  return list;
}

// Reads each field at its fixed offset in the ACPI table header, and only if the buffer reaches
// that far; a shorter buffer leaves the field at its default.
ReportAcpiTable AcpiTableEntry(const std::vector<uint8_t> &bytes) {
  ReportAcpiTable t;
  if (bytes.size() >= 4) {
    t.signature = Printable(bytes.data(), 4);
  }
  if (bytes.size() >= 24) {
    t.oemTableId = Printable(bytes.data() + 16, 8);
  }
  if (bytes.size() >= 8) {
    // The length is stored little-endian: bytes 24 01 00 00 (hex) give 0x124, or 292. The top byte
    // is widened to unsigned first, since shifting a promoted int by 24 could reach the sign bit.
    // This is the length the header claims, not the size of the buffer.
    t.length = static_cast<uint32_t>(bytes[4] | (bytes[5] << 8) | (bytes[6] << 16) | (uint32_t{bytes[7]} << 24));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The digest covers the whole buffer, whatever length the header states. The array has room for
  // the largest digest OpenSSL makes, so only the first `length` bytes, 32 for SHA-256, are kept.
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::vector<uint8_t> d(digest, digest + length);
  t.sha256 = HexBytes(d);
  return t;
}

// A null value means the platform could not observe it or there is none to give, while an empty
// list means nothing was found. The keys printedLog, notes and calls can be absent altogether.
// Unlike the text form, a stopped run is not cut short here; its uncollected lists appear as they
// stand in the report.
nlohmann::json ToJson(const Report &report, bool withCalls) {
  using nlohmann::json;
  json j;
  j["platform"] = report.platform;
  j["variant"] = report.variant;
  // Null covers both an entry that never returned and a status that could not be seen;
  // entryStatusObservable below tells them apart.
  if (report.entryStatusValue) {
    j["entryStatus"] = StatusName(*report.entryStatusValue);
    j["entryStatusValue"] = Hex(*report.entryStatusValue, 16);
  } else {
    j["entryStatus"] = nullptr;
    j["entryStatusValue"] = nullptr;
  }
  j["entryStatusObservable"] = report.entryObservable;
  j["unloaded"] = report.unloaded;
  j["breakpoints"] = report.breakpoints;
  j["deadLoop"] = report.deadLoop;
  j["stopped"] = report.stopped;

  // Made an array explicitly, because a default json value is null and would stay null if the loop
  // added nothing.
  json log = json::array();
  for (const auto &e : report.log) {
    json o;
    o["kind"] = KindName(e.kind);
    // The kind decides which keys an entry has. An undecodable record carries its reason in the
    // text field.
    switch (e.kind) {
      case LogEntry::Kind::Debug:
        o["level"] = Hex(e.level, 8);
        o["text"] = e.text;
        break;
      case LogEntry::Kind::Assert:
        o["file"] = e.file;
        o["line"] = e.line;
        o["description"] = e.description;
        break;
      case LogEntry::Kind::Undecodable:
        o["reason"] = e.text;
        break;
    }
    log.push_back(std::move(o));
  }
  j["log"] = std::move(log);
  if (!report.printedLog.empty()) {
    j["printedLog"] = report.printedLog;
  }

  json codes = json::array();
  for (const auto &c : report.statusCodes) {
    // The library turns a braced list into an object only if every element is a pair starting with
    // a string; one element of another shape would make it an array.
    codes.push_back({{"type", Hex(c.type, 8)},
                     {"value", Hex(c.value, 8)},
                     {"instance", c.instance},
                     {"callerId", c.callerId},
                     {"dataType", c.dataType},
                     {"data", HexBytes(c.data)}});
  }
  j["statusCodes"] = std::move(codes);

  json pcds = json::array();
  for (const auto &p : report.pcds) {
    pcds.push_back({{"tokenSpace", p.tokenSpace},
                    {"token", Hex(p.token, 8)},
                    {"name", p.name},
                    {"type", p.type},
                    {"value", Hex(p.value)}});
  }
  j["pcds"] = std::move(pcds);

  json protocols = json::array();
  for (const auto &p : report.protocols) {
    protocols.push_back({{"guid", p.guid},
                         {"name", p.name},
                         {"handle", p.handle},
                         {"interfaceNull", p.interfaceNull},
                         {"onImageHandle", p.onImageHandle}});
  }
  j["protocols"] = std::move(protocols);

  json tables = json::array();
  for (const auto &t : report.acpiTables) {
    tables.push_back(
        {{"signature", t.signature}, {"oemTableId", t.oemTableId}, {"length", t.length}, {"sha256", t.sha256}});
  }
  j["acpiTables"] = std::move(tables);

  json pool = json::array();
  for (const auto &p : report.pool) {
    pool.push_back({{"memoryType", p.memoryType}, {"blocks", p.blocks}, {"bytes", p.bytes}});
  }
  // Without accounting, an empty pool and zero events would read as a run that released
  // everything, so both become null.
  if (report.accountingObservable) {
    j["pool"] = std::move(pool);
    j["events"] = report.openEvents;
  } else {
    j["pool"] = nullptr;
    j["events"] = nullptr;
  }
  json pointers = json::array();
  for (const auto &p : report.runtimePointers) {
    pointers.push_back({{"action", p.registered ? "register" : "remove"}, {"symbol", p.symbol}, {"result", p.result}});
  }
  j["runtimePointers"] = std::move(pointers);

  // Three outcomes: no key when calls were not asked for, null when they were but the platform
  // keeps no trace, otherwise an array, possibly empty.
  if (withCalls && !report.callsObservable) {
    j["calls"] = nullptr;
  } else if (withCalls) {
    json calls = json::array();
    for (const auto &c : report.calls) {
      json call = {{"service", c.service}, {"arguments", c.arguments}, {"result", c.result}};
      if (c.injected) {
        call["injected"] = true;
      }
      calls.push_back(std::move(call));
    }
    j["calls"] = std::move(calls);
  }
  if (!report.notes.empty()) {
    j["notes"] = report.notes;
  }
  j["problems"] = report.problems;
  return j;
}

// Only debug messages are split into lines; assertions and undecodable records take one output
// line unless their own text holds a newline.
std::string LogToText(const std::vector<LogEntry> &log, const std::string &indent) {
  std::ostringstream out;
  for (const auto &e : log) {
    switch (e.kind) {
      case LogEntry::Kind::Debug:
        AppendMessageLines(out, indent + "[" + LevelTag(e.level) + "] ", e.text);
        break;
      case LogEntry::Kind::Assert:
        out << indent << "[ASSERT] " << e.file << "(" << e.line << "): " << e.description << "\n";
        break;
      case LogEntry::Kind::Undecodable:
        out << indent << "[?????] undecodable record: " << e.text << "\n";
        break;
    }
  }
  return out.str();
}

std::string ToText(const Report &report, bool withCalls) {
  std::ostringstream out;
  out << "Pelorin on the " << report.platform << " platform";
  if (!report.variant.empty()) {
    out << " (image " << report.variant << ")";
  }
  out << "\n\n";

  out << "Log:\n";
  if (report.log.empty()) {
    out << "  (nothing reported)\n";
  }
  out << LogToText(report.log, "  ");

  if (!report.printedLog.empty()) {
    out << "\nAs the platform's status-code handler printed it:\n";
    // Taken by value because the next step edits the text, and the report must stay unchanged.
    for (std::string text : report.printedLog) {
      // With CR LF line ends, a blank line would otherwise reach AppendMessageLines as a lone CR,
      // count as non-empty and be printed.
      std::erase(text, '\r');
      AppendMessageLines(out, "  | ", text);
    }
  }

  out << "\nSummary:\n";
  out << "  Entry status   ";
  // A dead loop proves that the entry point did not return, even where its status is not
  // observable, so "not observable" is printed only without one.
  if (report.entryStatusValue) {
    out << StatusName(*report.entryStatusValue) << " (" << Hex(*report.entryStatusValue) << ")";
  } else if (!report.entryObservable && !report.deadLoop) {
    out << "not observable (the DXE dispatcher started the image and does not pass its status on)";
  } else {
    out << "none (the entry point did not return)";
  }
  out << "\n";
  // Only the log was collected from a stopped run, so the sections below would wrongly say
  // "(none)". Notes and problems are printed here as well because this return skips the code at
  // the end; a change to either belongs in both places.
  if (report.stopped) {
    if (report.deadLoop) {
      out << "  Dead loop      entered\n";
    }
    for (const auto &n : report.notes) {
      out << "\n  Note: " << n << "\n";
    }
    AppendProblems(out, report);
    return out.str();
  }
  out << "  Image          " << (report.unloaded ? "unloaded" : "resident") << "\n";
  if (report.breakpoints != 0) {
    out << "  Breakpoints    " << report.breakpoints << "\n";
  }
  if (report.deadLoop) {
    out << "  Dead loop      entered\n";
  }

  out << "\n  PCDs:\n";
  if (report.pcds.empty()) {
    out << "    (none)\n";
  }
  for (const auto &p : report.pcds) {
    char line[160];
    // The temporary strings behind these c_str() pointers live until the end of the full
    // statement, so the call must stay one expression. A PCD without a known name shows its token
    // space instead.
    std::snprintf(line, sizeof line, "    %-28s %-7s %-10s (token %s)\n",
                  p.name.empty() ? p.tokenSpace.c_str() : p.name.c_str(), p.type.c_str(), PcdValueText(p).c_str(),
                  Hex(p.token, 8).c_str());
    out << line;
  }

  out << "\n  Protocols installed:\n";
  if (report.protocols.empty()) {
    out << "    (none)\n";
  }
  for (const auto &p : report.protocols) {
    out << "    " << (p.name.empty() ? p.guid : p.name + " {" + p.guid + "}") << " on handle " << p.handle
        << (p.onImageHandle ? " (the image handle)" : "") << (p.interfaceNull ? ", NULL interface" : "") << "\n";
  }

  out << "\n  ACPI tables installed:\n";
  if (report.acpiTables.empty()) {
    out << "    (none)\n";
  }
  for (const auto &t : report.acpiTables) {
    // The first 16 characters are enough to compare by eye; the JSON form carries the whole
    // digest.
    out << "    " << t.signature << " \"" << t.oemTableId << "\" " << t.length << " bytes, sha256 "
        << t.sha256.substr(0, 16) << "...\n";
  }

  if (!report.accountingObservable) {
    out << "\n  Pool outstanding  not observable in firmware\n";
    out << "  Events open    not observable in firmware\n";
  } else {
    out << "\n  Pool outstanding:\n";
    // Entries with no blocks are skipped, so the total, not the size of the list, decides whether
    // "(none)" is printed.
    uint64_t blocks = 0;
    for (const auto &p : report.pool) {
      if (p.blocks == 0) {
        continue;
      }
      blocks += p.blocks;
      out << "    " << p.memoryType << ": " << p.blocks << " block(s), " << p.bytes << " bytes\n";
    }
    if (blocks == 0) {
      out << "    (none)\n";
    }
    out << "  Events open    " << report.openEvents << "\n";
  }
  if (!report.runtimePointers.empty()) {
    out << "\n  Runtime-interface service calls:\n";
    for (const auto &p : report.runtimePointers) {
      out << "    " << (p.registered ? "register " : "remove   ") << (p.symbol.empty() ? "(unnamed)" : p.symbol)
          << " -> " << p.result << "\n";
    }
  }

  for (const auto &n : report.notes) {
    out << "\n  Note: " << n << "\n";
  }

  // Says why the trace is missing instead of printing "(none)", which would claim that the module
  // made no calls.
  if (withCalls && !report.callsObservable) {
    out << "\nPlatform calls: not observable in firmware (only the emulated platform traces calls)\n";
  } else if (withCalls) {
    out << "\nPlatform calls:\n";
    if (report.calls.empty()) {
      out << "  (none)\n";
    }
    for (const auto &c : report.calls) {
      out << "  " << c.service << "(" << c.arguments << ") = " << c.result << (c.injected ? "  [injected]" : "")
          << "\n";
    }
  }
  AppendProblems(out, report);
  return out.str();
}

}  // namespace pelorin::host
