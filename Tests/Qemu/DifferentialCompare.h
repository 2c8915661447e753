// What the differential tests compare between two reports of one scenario
// (the emulated platform and a firmware platform), and the differences of
// the platform itself that they name. Shared by the QEMU matrix
// (Tests/Qemu) and the EDK II platform's matrix (Tests/Edk2).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Host/Base/Names.h"
#include "Host/Scenario/Report.h"

namespace pelorin::host::differential {

// Turns the comparable parts of a report into lists of strings and compares the lists of two
// reports, so that a mismatch prints as readable text. The entry point saves both reports first,
// then takes the flash-map records out of its own copy of the firmware report, and only then
// compares; the log comparison depends on that order. Protocols and PCDs are sorted because their
// order carries no meaning here, while log records, status codes and tables must also agree in
// order. The QEMU tests use element 0 of this array, so its first entry must stay first.
inline constexpr const char *kReportedProtocols[] = {
    "7520E2BF-3A02-49C0-A03E-57B06D16A9FE",  // APEI platform support
    "4C8A2451-C207-405B-9694-99EA13251341",  // debug mask
    "F50B7D57-5C33-40BD-8932-CB5EE5D5F05F",  // flash map
};

inline nlohmann::json LoadJson(const std::filesystem::path &path) {
  std::ifstream in(path);
  // Checked here so that the error names the path; parsing an unopened stream would only report a
  // syntax error.
  if (!in) {
    throw std::runtime_error("missing scenario " + path.string());
  }
  return nlohmann::json::parse(in);
}

// ---------------------------------------------------------------------------
// Comparison.
// ---------------------------------------------------------------------------

using LogT = decltype(Report::log)::value_type;

// Gives one line per record: dumping the text as JSON quotes it and escapes line ends, so level
// 0x40 with a text ending in a newline becomes debug 00000040 "...\n". The QEMU harness test
// expects this exact form.
inline std::string Describe(const LogT &e) {
  std::ostringstream out;
  switch (e.kind) {
    case LogT::Kind::Debug: {
      char level[16];
      std::snprintf(level, sizeof level, "%08X", e.level);
      out << "debug " << level << " " << nlohmann::json(e.text).dump();
      break;
    }
    case LogT::Kind::Assert:
      out << "assert " << e.file << ":" << e.line << " " << nlohmann::json(e.description).dump();
      break;
    default:
      out << "undecodable " << e.text;
      break;
  }
  return out.str();
}

inline std::vector<std::string> LogLines(const Report &r) {
  std::vector<std::string> out;
  for (const auto &e : r.log) {
    out.push_back(Describe(e));
  }
  return out;
}

// The description alone is too general to identify the assertion, so the file name must match too;
// the line number is left out.
inline bool IsFlashMapAssertion(const LogT &e) {
  return e.kind == LogT::Kind::Assert && e.file.find("FlashRegionLib") != std::string::npos &&
         e.description == "((BOOLEAN)(0==1))";
}

// The records the missing flash map causes in firmware: the library's
// assertion, then the constructor list's ASSERT_EFI_ERROR line and
// assertion on the constructor's EFI_NOT_FOUND.
struct FlashMapDifference {
  bool applies = false;
  std::vector<std::string> removed;
};

// Changes the firmware report in place, and only when the emulated log lacks the assertion; if
// both have it, it is compared like any other record. At most one group is removed, so a second
// one in firmware still shows up as a log difference.
inline FlashMapDifference StripFlashMapRecords(const Report &emulated, Report &firmware) {
  FlashMapDifference d;
  const bool emulatedHas = std::any_of(emulated.log.begin(), emulated.log.end(), IsFlashMapAssertion);
  if (emulatedHas) {
    return d;
  }
  auto &log = firmware.log;
  for (size_t i = 0; i < log.size(); i++) {
    if (!IsFlashMapAssertion(log[i])) {
      continue;
    }
    d.applies = true;
    // One past the last record to remove. With the assertion at index 3 and both followers present
    // it goes from 4 to 6, and records 3 to 5 are removed; if the status line does not come next,
    // only record 3 is.
    size_t end = i + 1;
    if (end < log.size() && log[end].kind == LogT::Kind::Debug &&
        log[end].text == "\nASSERT_EFI_ERROR (Status = Not Found)\n") {
      end++;
      if (end < log.size() && log[end].kind == LogT::Kind::Assert && log[end].description == "!EFI_ERROR (Status)") {
        end++;
      }
    }
    for (size_t k = i; k < end; k++) {
      d.removed.push_back(Describe(log[k]));
    }
    log.erase(log.begin() + static_cast<long>(i), log.begin() + static_cast<long>(end));
    break;
  }
  return d;
}

// GUIDs are matched as text, so a report must spell them as the array does, in upper case, or the
// protocol is silently left out. Duplicates are kept, so a protocol installed twice on one side is
// a difference.
inline std::vector<std::string> Protocols(const Report &r) {
  std::vector<std::string> out;
  for (const auto &p : r.protocols) {
    if (std::find(std::begin(kReportedProtocols), std::end(kReportedProtocols), p.guid) !=
        std::end(kReportedProtocols)) {
      out.push_back(p.guid + (p.interfaceNull ? " NULL" : " interface") + (p.onImageHandle ? " image" : " own"));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::vector<std::string> Pcds(const Report &r) {
  std::vector<std::string> out;
  for (const auto &p : r.pcds) {
    char text[160];
    // The cast matches %llX whatever 64-bit type the value has. Text beyond the buffer is cut off,
    // not written past its end.
    std::snprintf(text, sizeof text, "%s %08X %s 0x%llX", p.tokenSpace.c_str(), p.token, p.type.c_str(),
                  static_cast<unsigned long long>(p.value));
    out.push_back(text);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Length and hash stand in for the contents, so a single changed byte makes the lists differ.
inline std::vector<std::string> Tables(const Report &r) {
  std::vector<std::string> out;
  for (const auto &t : r.acpiTables) {
    if (t.oemTableId == "ApeiSsdt") {
      out.push_back(t.signature + " " + t.oemTableId + " " + std::to_string(t.length) + " " + t.sha256);
    }
  }
  return out;
}

inline std::vector<std::string> StatusCodeShapes(const Report &r) {
  std::vector<std::string> out;
  for (const auto &c : r.statusCodes) {
    char text[160];
    std::snprintf(text, sizeof text, "%08X %08X %u %s %s", c.type, c.value, c.instance, c.callerId.c_str(),
                  c.dataType.c_str());
    out.push_back(text);
  }
  return out;
}

// With PELORIN_QEMU_REPORTS=DIR in the environment, every report a test
// looks at is written there as JSON (<boot>.<platform>.json).
inline void KeepReport(const std::string &name, const Report &report) {
  const char *dir = std::getenv("PELORIN_QEMU_REPORTS");
  if (dir == nullptr || *dir == '\0') {
    return;
  }
  std::string file = name;
  // A boot name such as "apei-enabled/dispatcher" would otherwise point into a subdirectory that
  // is not created here.
  std::replace(file.begin(), file.end(), '/', '-');
  std::filesystem::create_directories(dir);
  std::ofstream(std::filesystem::path(dir) / (file + "." + report.platform + ".json"))
      << ToJson(report, false).dump(2) << "\n";
}

// Compares the comparable parts of one pair of reports.
inline void ExpectSameBehaviour(const std::string &name, const Report &emulated, Report firmware,
                                bool entryObservable) {
  // Saved before the flash-map records are removed, so the files hold the full logs. The firmware
  // report is passed by value, which leaves the caller's report unchanged.
  KeepReport(name, emulated);
  KeepReport(name, firmware);
  const FlashMapDifference flash = StripFlashMapRecords(emulated, firmware);
  if (flash.applies) {
    ::testing::Test::RecordProperty("flashMapDifference", "the flash-map records appear in firmware only");
    std::cout << "  known difference: no flash map in OVMF; only in firmware:\n";
    for (const auto &line : flash.removed) {
      std::cout << "    " << line << "\n";
    }
  }

  if (entryObservable) {
    // A failed ASSERT returns from this function, which protects the dereferences below but also
    // skips the remaining comparisons and the printed reports.
    ASSERT_TRUE(firmware.entryStatusValue.has_value()) << "the harness saw no entry status";
    ASSERT_TRUE(emulated.entryStatusValue.has_value());
    EXPECT_EQ(StatusName(*firmware.entryStatusValue), StatusName(*emulated.entryStatusValue)) << "entry status";
  }
  EXPECT_EQ(firmware.unloaded, emulated.unloaded) << "unloaded";
  EXPECT_EQ(firmware.deadLoop, emulated.deadLoop) << "dead loop";
  EXPECT_EQ(LogLines(firmware), LogLines(emulated)) << "decoded log";
  // The flash-map records are status codes too; compare shapes only when
  // both logs are the same records.
  if (!flash.applies) {
    EXPECT_EQ(StatusCodeShapes(firmware), StatusCodeShapes(emulated)) << "status codes";
  }
  EXPECT_EQ(Pcds(firmware), Pcds(emulated)) << "PCDs";
  EXPECT_EQ(Protocols(firmware), Protocols(emulated)) << "protocols";
  EXPECT_EQ(Tables(firmware), Tables(emulated)) << "ApeiSsdt tables";
  // Looks at the whole current test, so a check that failed in the caller before this function
  // also prints both reports.
  if (::testing::Test::HasFailure()) {
    std::cout << "--- emulated platform:\n"
              << ToText(emulated, false)
              << "--- firmware (flash-map records removed: " << (flash.applies ? "yes" : "no") << "):\n"
              << ToText(firmware, false);
  }
}

}  // namespace pelorin::host::differential
