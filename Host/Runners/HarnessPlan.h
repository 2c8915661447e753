// What the harness's plan (PLAN.TXT) names the same way for every firmware
// runner: the driver's file, the APEI token space, the protocols it
// reports, and the plan's letters for PCD types.
#pragma once

#include <string>

namespace pelorin::host::plan {

inline constexpr const char *kPelorinFileGuid = "1F4FD693-73FA-4374-9080-82C49A04618C";
inline constexpr const char *kApeiTokenSpace = "AB7F4F3F-6859-4BB3-BD23-17EB2C82FAE6";

// Protocols the harness reports (those the driver publishes).
inline constexpr const char *kReportedProtocols[] = {
    "7520E2BF-3A02-49C0-A03E-57B06D16A9FE",  // APEI platform support
    "4C8A2451-C207-405B-9694-99EA13251341",  // debug mask
    "F50B7D57-5C33-40BD-8932-CB5EE5D5F05F",  // flash map
};

// The plan's letter for a scalar PCD type (B, 1, 2, 4, 8); nullptr for any
// other type, which the harness cannot serve.
inline const char *PlanPcdType(const std::string &type) {
  if (type == "BOOLEAN") return "B";
  if (type == "UINT8") return "1";
  if (type == "UINT16") return "2";
  if (type == "UINT32") return "4";
  if (type == "UINT64") return "8";
  return nullptr;
}

}  // namespace pelorin::host::plan
