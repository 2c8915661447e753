// The embedded default platform.
#include "Host/Scenario/DefaultPlatform.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "Host/Base/Files.h"
#include "Host/Base/Layout.h"
#include "Host/Formats/FvWriter.h"
#include "Host/Platform/Platform.h"
#include "Host/Scenario/Scenario.h"

namespace pelorin::host {
namespace defaults {

// Assembles the state a fresh platform starts from: setup variables, PCD defaults, a firmware
// volume built from ACPI fixtures on disk, and a flash map handed over in a HOB.
// ConfigureDefaultPlatform runs the steps in that order, and the helpers also work one by one. A
// missing fixture throws after the variables and PCDs are already set, so the platform is then
// only partly configured.
std::vector<uint8_t> ApeiConfigBytes(uint8_t enable, uint16_t injectType, uint8_t defrag, uint8_t uefiSelect,
                                     size_t size) {
  // The inject type goes in low byte first: with the default setup values the record starts 01 03
  // 00 02 01.
  std::vector<uint8_t> bytes = {enable, static_cast<uint8_t>(injectType & 0xFF), static_cast<uint8_t>(injectType >> 8),
                                defrag, uefiSelect};
  // Resizing cuts as well as pads: a size below five drops the last fields, which gives a
  // truncated record.
  bytes.resize(size, 0);
  return bytes;
}

std::vector<uint8_t> SetupBytes(uint8_t acpiVersion, size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; i++) {
    // The pattern runs 0x11, 0x18, 0x1F and wraps at 256: index 34 gives 0xFF, index 35 gives
    // 0x06.
    bytes[i] = static_cast<uint8_t>(0x11 + i * 7);
  }
  // A variable of 0x60 bytes or fewer has no version byte, so it keeps the plain pattern and
  // nothing is written past its end.
  if (size > kAcpiVersionOffset) {
    bytes[kAcpiVersionOffset] = acpiVersion;
  }
  return bytes;
}

std::filesystem::path AcpiFixtureDir() {
  return AcpiFixtureDirectory().path;
}

std::vector<uint8_t> AcpiFixture(std::string_view name) {
  const Located dir = AcpiFixtureDirectory();
  const std::filesystem::path path = dir.path / (std::string(name) + ".aml");
  try {
    return ReadWholeBinaryFile(path, "the ACPI fixture");
  } catch (const FileError &e) {
    throw std::runtime_error(
        "ACPI fixture " + std::string(name) + ".aml is missing (" +
        (dir.found ? "not in " + dir.path.string() : dir.Looked()) +
        "; the build writes them to <build>/Fixtures/Acpi, the package installs them): " + e.Reason());
  }
}

std::vector<std::string_view> DefaultSsdtFixtures() {
  return {"ApeiSsdt1", "OtherSsdt", "ApeiSsdt2"};
}

void DefineApeiPcds(Platform &platform) {
  auto &pcds = platform.Pcds();
  pcds.Define(kApeiPcdTokenSpace, kTokenApeiEnable, PcdType::Bool, kDefaultApeiEnable);
  pcds.Define(kApeiPcdTokenSpace, kTokenApeiErrorInjectType, PcdType::Uint16, kDefaultApeiErrorInjectType);
  pcds.Define(kApeiPcdTokenSpace, kTokenApeiDefrag, PcdType::Uint8, kDefaultApeiDefrag);
  pcds.Define(kApeiPcdTokenSpace, kTokenApeiAcpiVersion, PcdType::Uint8, kDefaultApeiAcpiVersion);
  pcds.Define(kApeiPcdTokenSpace, kTokenApeiUefiVersion, PcdType::Uint16, kDefaultApeiUefiVersion);
}

std::vector<uint8_t> ApeiSsdtVolume(const std::vector<std::vector<uint8_t>> &rawSections) {
  FvSpec spec;
  spec.files.push_back(RawSectionFile(kApeiSsdtFile, rawSections));
  return BuildFv(spec);
}

FlashMapSpec DefaultFlashMap() {
  FlashMapSpec spec;
  FlashRegionSpec fv;
  fv.type = kFlashMapIdRegionType;
  fv.id = kFvRegionId;
  fv.offset = kFvRegionOffset;
  fv.size = kFvRegionSize;
  FvSpec volume;
  // The volume is as long as its region, 0x2000 bytes, so it ends where the variable region
  // starts.
  volume.length = kFvRegionSize;
  fv.contents = BuildFv(volume);
  spec.regions.push_back(fv);

  FlashRegionSpec variables;
  variables.type = kVariableLibRegionType;
  variables.offset = kVariableRegionOffset;
  variables.size = kVariableRegionSize;
  spec.regions.push_back(variables);
  return spec;
}

// The spec is taken by value, so setting its base address leaves the caller's copy alone.
uint64_t InstallFlashMap(Platform &platform, FlashMapSpec spec, ScenarioResources &resources) {
  // The digests depend on the contents only, so a first layout gives the
  // size of the flash, and the second one its place.
  const FlashMapImage sized = BuildFlashMap(spec);
  // At least one byte is allocated, so even an empty layout gets a real address.
  auto flash = std::make_unique<std::vector<uint8_t>>(std::max<size_t>(sized.flash.size(), 1));
  spec.flashBase = reinterpret_cast<uintptr_t>(flash->data());
  const FlashMapImage image = BuildFlashMap(spec);
  std::copy(image.flash.begin(), image.flash.end(), flash->begin());
  platform.MapRegion(flash->data(), flash->size());
  // Moving the pointer passes on ownership without moving the bytes, so the mapped address and the
  // base stay valid while the resources live.
  resources.memory.push_back(std::move(flash));
  platform.Hobs().AddGuidHob(kFlashMapHob, image.map);
  return spec.flashBase;
}

}  // namespace defaults

void ConfigureDefaultPlatform(Platform &platform, ScenarioResources &resources) {
  using namespace defaults;
  platform.Variables().Set(
      kApeiConfigName, kApeiConfigVariable,
      ApeiConfigBytes(kSetupApeiEnable, kSetupApeiErrorInjectType, kSetupApeiDefrag, kSetupApeiUefiVersionSelect));
  platform.Variables().Set(kSetupName, kKernelSetupVariable, SetupBytes(kSetupAcpiVersion));
  DefineApeiPcds(platform);

  std::vector<std::vector<uint8_t>> sections;
  // Section order follows the fixture list, which keeps the unrelated table between the two APEI
  // ones.
  for (std::string_view name : DefaultSsdtFixtures()) {
    sections.push_back(AcpiFixture(name));
  }
  AddVolume(platform, ApeiSsdtVolume(sections), resources, "default platform");

  InstallFlashMap(platform, DefaultFlashMap(), resources);
}

}  // namespace pelorin::host
