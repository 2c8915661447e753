// Where the host tools' parts are: found from the running executable's own
// place (/proc/self/exe), so the build tree and an installed copy (a
// prefix, moved or not, or the Debian package) work alike and no path is
// fixed when the tools are compiled. With <root> the parent of the
// executable's directory, each part is looked for in the installed layout
// first, then in the build tree's:
//
//   part                   installed                               build tree                 override
//   module images          <root>/lib/pelorin/Modules              <root>/Modules             PELORIN_MODULE_DIR
//   ACPI fixtures          <root>/share/pelorin/Fixtures/Acpi      <root>/Fixtures/Acpi       PELORIN_FIXTURE_DIR
//   firmware images        <root>/lib/pelorin/Firmware, .../Qemu   <root>/Firmware, <root>/Qemu
//   EDK II test platform   <root>/lib/pelorin/edk2/{FV,Acpi}       <root>/edk2/workspace/...
//   scenarios              <root>/share/pelorin/Scenarios          (the source tree's)
//
// An override in the environment (non-empty) is taken as it is.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace pelorin::host {

// A part of the tools: where it is, and every place that was looked in.
struct Located {
  std::filesystem::path path;                // the first place that exists; else the first looked in
  bool found = false;                        // path exists
  std::vector<std::filesystem::path> tried;  // in the order looked in
  std::string override;                      // the environment variable that overrides it, or empty

  // "looked in A, B (PELORIN_X overrides)" for an error message.
  std::string Looked() const;
};

// The directory of the running executable, symbolic links resolved.
std::filesystem::path ExecutableDirectory();

Located ModuleDirectory();
Located AcpiFixtureDirectory();
// The directories that hold firmware (PE32+) images of the variants and the
// harness, installed first.
std::vector<std::filesystem::path> FirmwareImageDirectories();
Located HarnessImage();
// The EDK II test platform's flash images (OVMF_CODE.fd, OVMF_VARS.fd) and
// the tables its ApeiSsdt file was built from.
Located Edk2FirmwareDirectory();
Located Edk2TablesDirectory();
// The installed tree that holds Scenarios/ (the sweep's default root).
Located InstalledScenarioRoot();

}  // namespace pelorin::host
