// Test harness of the driver and variable-library tests: a platform that
// decodes every debug and assertion record as it arrives, helpers to
// describe firmware volumes and ACPI tables, and views of the trace.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Host/Formats/FvWriter.h"
#include "Host/Formats/StatusCodeDecoder.h"
#include "Host/Scenario/DefaultPlatform.h"
#include "Host/Platform/Platform.h"
#include "Host/Scenario/Scenario.h"

namespace pelorin::test {

using namespace pelorin::host;
namespace d = pelorin::host::defaults;

using EntryFn = EFI_STATUS(EFIAPI *)(EFI_HANDLE, EFI_SYSTEM_TABLE *);
using ListFn = VOID(EFIAPI *)(EFI_HANDLE, EFI_SYSTEM_TABLE *);

inline constexpr EFI_GUID kApeiSsdtFile = d::kApeiSsdtFile;
inline constexpr EFI_GUID kApeiPlatformSupport = d::kApeiPlatformSupportProtocol;
inline constexpr EFI_GUID kOtherFile = {0x0B1E5A11, 0x2222, 0x4333, {0x84, 0x44, 0x55, 0x55, 0x66, 0x66, 0x77, 0x77}};

// An ACPI table of `size` bytes: signature "SSDT", the Length field set to
// `length`, the OEM table ID `oemTableId` (8 characters), `fill` beyond
// the header. Sizes below 36 bytes give the first `size` header bytes.
inline std::vector<uint8_t> AcpiTableWithLength(std::string_view oemTableId, uint32_t length, size_t size,
                                                uint8_t fill = 0x5A) {
  std::vector<uint8_t> header(36, 0);
  std::memcpy(header.data(), "SSDT", 4);
  std::memcpy(header.data() + 4, &length, 4);
  header[8] = 2;
  std::memcpy(header.data() + 10, "PELORN", 6);
  std::memcpy(header.data() + 16, oemTableId.data(), std::min<size_t>(8, oemTableId.size()));
  std::vector<uint8_t> bytes(size, fill);
  std::memcpy(bytes.data(), header.data(), std::min(size, header.size()));
  return bytes;
}

// An ACPI table whose Length is its size.
inline std::vector<uint8_t> AcpiTable(std::string_view oemTableId, size_t size, uint8_t fill = 0x5A) {
  return AcpiTableWithLength(oemTableId, static_cast<uint32_t>(size), size, fill);
}

class Harness {
 public:
  explicit Harness(const PlatformOptions &options = {}) : platform(options) {
    platform.AddStatusCodeListener([this](const StatusCodeRecord &record) {
      std::optional<LogEntry> entry =
          DecodeStatusCode(record.type, record.value, record.dataType, record.data, ProcessMemoryReader());
      if (entry) {
        log.push_back(*entry);
      }
    });
  }

  Platform platform;
  ScenarioResources resources;
  std::vector<LogEntry> log;

  // --- Platform description ----------------------------------------------
  void UseDefaultPlatform() { ConfigureDefaultPlatform(platform, resources); }
  void SetApeiConfig(std::vector<uint8_t> bytes) {
    platform.Variables().Set(d::kApeiConfigName, d::kApeiConfigVariable, std::move(bytes));
  }
  void SetSetup(std::vector<uint8_t> bytes) {
    platform.Variables().Set(d::kSetupName, d::kKernelSetupVariable, std::move(bytes));
  }
  void RemoveVariable(std::string_view name, const EFI_GUID &guid) { platform.Variables().Remove(name, guid); }
  void AddVolume(const FvSpec &spec) { pelorin::host::AddVolume(platform, BuildFv(spec), resources, "test volume"); }
  // A volume with one file of the given raw sections.
  void AddSsdtVolume(const std::vector<std::vector<uint8_t>> &sections, const EFI_GUID &file = kApeiSsdtFile) {
    FvSpec spec;
    spec.files.push_back(RawSectionFile(file, sections));
    AddVolume(spec);
  }
  void RemoveVolumes() { pelorin::host::RemoveVolumes(platform, resources); }

  // --- Log ---------------------------------------------------------------
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto &e : log) {
      if (e.kind == LogEntry::Kind::Debug) {
        out.push_back(e.text);
      }
    }
    return out;
  }
  // The driver's own lines: progress lines and PCD failure lines.
  std::vector<std::string> DriverLines() const {
    std::vector<std::string> out;
    for (const auto &text : Lines()) {
      if (text.starts_with("[APEI] ") || text.starts_with("Set Pcd ")) {
        out.push_back(text);
      }
    }
    return out;
  }
  std::vector<std::string> Asserts() const {
    std::vector<std::string> out;
    for (const auto &e : log) {
      if (e.kind == LogEntry::Kind::Assert) {
        out.push_back(e.description);
      }
    }
    return out;
  }
  size_t AssertCount(std::string_view description) const {
    auto a = Asserts();
    return static_cast<size_t>(std::count(a.begin(), a.end(), std::string(description)));
  }

  // --- Trace -------------------------------------------------------------
  // The module's own calls (not those the platform's services make while
  // serving one), by service name.
  std::vector<std::string> Services() const {
    std::vector<std::string> out;
    for (const auto &c : platform.Trace()) {
      if (c.depth == 0) {
        out.push_back(c.service);
      }
    }
    return out;
  }
  std::vector<const CallRecord *> Calls(std::string_view service) const {
    std::vector<const CallRecord *> out;
    for (const auto &c : platform.Trace()) {
      if (c.depth == 0 && service == c.service) {
        out.push_back(&c);
      }
    }
    return out;
  }
  // Index of the first trace record of `service` whose arguments contain
  // `needle`, or -1.
  long IndexOf(std::string_view service, std::string_view needle = {}) const {
    const auto &t = platform.Trace();
    for (size_t i = 0; i < t.size(); i++) {
      if (service == t[i].service && t[i].args.find(needle) != std::string::npos) {
        return static_cast<long>(i);
      }
    }
    return -1;
  }

  // --- Results -----------------------------------------------------------
  std::optional<uint64_t> Pcd(UINTN token) const { return platform.Pcds().Value(d::kApeiPcdTokenSpace, token); }
  unsigned PcdSetCount(UINTN token) const {
    const PcdEntry *e = platform.Pcds().Find(d::kApeiPcdTokenSpace, token);
    return e == nullptr ? 0 : e->setCount;
  }
  std::vector<ProtocolRecord> ApeiProtocols() const {
    std::vector<ProtocolRecord> out;
    for (const auto &r : platform.InstalledProtocols()) {
      if (GuidEqual(r.guid, kApeiPlatformSupport)) {
        out.push_back(r);
      }
    }
    return out;
  }
  std::vector<std::vector<uint8_t>> InstalledTables() const {
    std::vector<std::vector<uint8_t>> out;
    for (const auto &t : platform.AcpiTables()) {
      if (t.installed) {
        out.push_back(t.bytes);
      }
    }
    return out;
  }
};

// The text of a pointer as the trace prints it.
inline std::string TracePointer(const void *p) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return text;
}

}  // namespace pelorin::test
