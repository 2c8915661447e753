#include "Host/Base/Layout.h"

#include <cstdlib>
#include <system_error>

// The installed layout's directories under the prefix, as the install
// rules place them (CMakeLists.txt).
#ifndef PELORIN_INSTALL_LIBDIR
#error "PELORIN_INSTALL_LIBDIR (the install rules' directory of the tools' parts) is not defined"
#endif
#ifndef PELORIN_INSTALL_DATADIR
#error "PELORIN_INSTALL_DATADIR (the install rules' directory of the tools' data) is not defined"
#endif

namespace pelorin::host {
namespace {

namespace fs = std::filesystem;

fs::path Root() {
  return ExecutableDirectory().parent_path();
}

bool Exists(const fs::path &path) {
  std::error_code error;
  return fs::exists(path, error);
}

// The first of `candidates` that exists, or the override's value.
Located Find(const char *variable, std::vector<fs::path> candidates) {
  Located located;
  if (variable != nullptr) {
    located.override = variable;
    if (const char *value = std::getenv(variable); value != nullptr && *value != '\0') {
      located.path = value;
      located.found = Exists(located.path);
      located.tried = {located.path};
      return located;
    }
  }
  located.tried = std::move(candidates);
  located.path = located.tried.front();
  for (const fs::path &candidate : located.tried) {
    if (Exists(candidate)) {
      located.path = candidate;
      located.found = true;
      break;
    }
  }
  return located;
}

const fs::path kLib = PELORIN_INSTALL_LIBDIR;
const fs::path kData = PELORIN_INSTALL_DATADIR;

}  // namespace

std::string Located::Looked() const {
  std::string text = "looked in ";
  for (size_t i = 0; i < tried.size(); i++) {
    text += (i == 0 ? "" : ", ") + tried[i].string();
  }
  if (!override.empty()) text += " (" + override + " overrides)";
  return text;
}

fs::path ExecutableDirectory() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::current_path() : self.parent_path();
}

Located ModuleDirectory() {
  return Find("PELORIN_MODULE_DIR", {Root() / kLib / "Modules", Root() / "Modules"});
}

Located AcpiFixtureDirectory() {
  return Find("PELORIN_FIXTURE_DIR", {Root() / kData / "Fixtures" / "Acpi", Root() / "Fixtures" / "Acpi"});
}

std::vector<fs::path> FirmwareImageDirectories() {
  const fs::path root = Root();
  return {root / kLib / "Firmware", root / kLib / "Qemu", root / "Firmware", root / "Qemu"};
}

Located HarnessImage() {
  return Find(nullptr, {Root() / kLib / "Qemu" / "PelorinHarness.efi", Root() / "Qemu" / "PelorinHarness.efi"});
}

Located Edk2FirmwareDirectory() {
  return Find(nullptr, {Root() / kLib / "edk2" / "FV", Root() / "edk2/workspace/Build/OvmfPelorinX64/DEBUG_GCC5/FV"});
}

Located Edk2TablesDirectory() {
  return Find(nullptr, {Root() / kLib / "edk2" / "Acpi", Root() / "edk2/workspace/Platform/OvmfPelorin/Acpi"});
}

Located InstalledScenarioRoot() {
  Located located = Find(nullptr, {Root() / kData / "Scenarios"});
  located.path = located.path.parent_path();
  return located;
}

}  // namespace pelorin::host
