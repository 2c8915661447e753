// The embedded default platform: what `pelorin-sim run` starts from and
// what the driver tests build on. APEI is enabled in "ApeiConfig", "Setup"
// carries an ACPI version, the five APEI PCDs are in the PCD database with
// their platform defaults, and one firmware volume holds the APEI SSDT file
// with two "ApeiSsdt" tables and one other table between them.
#pragma once

#include <Uefi.h>

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "Host/Formats/FlashMapWriter.h"

namespace pelorin::host {

class Platform;
struct ScenarioResources;

namespace defaults {

// Token space and token numbers of the APEI PCDs.
inline constexpr EFI_GUID kApeiPcdTokenSpace = {
    0xAB7F4F3F, 0x6859, 0x4BB3, {0xBD, 0x23, 0x17, 0xEB, 0x2C, 0x82, 0xFA, 0xE6}};
inline constexpr UINTN kTokenApeiEnable = 0x000A0102;
inline constexpr UINTN kTokenApeiErrorInjectType = 0x000A0302;
inline constexpr UINTN kTokenApeiDefrag = 0x000A0403;
inline constexpr UINTN kTokenApeiAcpiVersion = 0x000A0504;
inline constexpr UINTN kTokenApeiUefiVersion = 0x000A0505;

// Variables the driver reads.
inline constexpr EFI_GUID kKernelSetupVariable = {
    0xA04A27F4, 0xDF00, 0x4D42, {0xB5, 0x52, 0x39, 0x51, 0x13, 0x02, 0x11, 0x3D}};
inline constexpr EFI_GUID kApeiConfigVariable = {
    0x5D8A3D77, 0x98C5, 0x4548, {0xB1, 0x68, 0xE5, 0x16, 0xF9, 0x36, 0xC3, 0x10}};
inline constexpr std::string_view kSetupName = "Setup";
inline constexpr std::string_view kApeiConfigName = "ApeiConfig";

// Firmware-volume file of the APEI SSDT, and the marker protocol.
inline constexpr EFI_GUID kApeiSsdtFile = {
    0xE778FF4C, 0x980B, 0x4BC5, {0xB2, 0x78, 0x22, 0x59, 0x02, 0x21, 0xF7, 0x35}};
inline constexpr EFI_GUID kApeiPlatformSupportProtocol = {
    0x7520E2BF, 0x3A02, 0x49C0, {0xA0, 0x3E, 0x57, 0xB0, 0x6D, 0x16, 0xA9, 0xFE}};

// PCD defaults of the platform's database: APEI off until the driver
// publishes the setup values.
inline constexpr uint64_t kDefaultApeiEnable = 0;
inline constexpr uint64_t kDefaultApeiErrorInjectType = 0;
inline constexpr uint64_t kDefaultApeiDefrag = 0;
inline constexpr uint64_t kDefaultApeiAcpiVersion = 0;
inline constexpr uint64_t kDefaultApeiUefiVersion = 0x201;

// Setup values of the default platform.
inline constexpr uint8_t kSetupApeiEnable = 1;
inline constexpr uint16_t kSetupApeiErrorInjectType = 0x0003;
inline constexpr uint8_t kSetupApeiDefrag = 0x02;
inline constexpr uint8_t kSetupApeiUefiVersionSelect = 1;  // UEFI 0x203
inline constexpr uint8_t kSetupAcpiVersion = 0x06;
inline constexpr size_t kSetupSize = 512;  // larger than the 230 bytes kept
inline constexpr size_t kAcpiVersionOffset = 0x60;

// The "ApeiConfig" record: ApeiEnable, ApeiErrorInjectType (LE), ApeiDefrag,
// ApeiUefiVersionSelect, then zeros up to `size` bytes.
std::vector<uint8_t> ApeiConfigBytes(uint8_t enable, uint16_t injectType, uint8_t defrag, uint8_t uefiSelect,
                                     size_t size = 32);
// A "Setup" variable of `size` bytes with `acpiVersion` at 0x60 and a
// recognisable pattern elsewhere.
std::vector<uint8_t> SetupBytes(uint8_t acpiVersion, size_t size = kSetupSize);

// Directory of the iasl-built ACPI fixtures (Host/Base/Layout.h; the
// environment's PELORIN_FIXTURE_DIR overrides it).
std::filesystem::path AcpiFixtureDir();
// The bytes of one fixture, e.g. AcpiFixture("ApeiSsdt1"). Throws
// std::runtime_error when the file is missing.
std::vector<uint8_t> AcpiFixture(std::string_view name);

// Fixture names of the default volume's raw sections, in section order.
std::vector<std::string_view> DefaultSsdtFixtures();

// Defines the five APEI PCDs with the platform defaults above.
void DefineApeiPcds(Platform &platform);

// A firmware volume image with the APEI SSDT file whose raw sections are
// `rawSections`, in that order.
std::vector<uint8_t> ApeiSsdtVolume(const std::vector<std::vector<uint8_t>> &rawSections);

// Flash device map of the default platform: a firmware volume region
// found by id 0xFFFF and the variable library's region.
inline constexpr EFI_GUID kFlashMapHob = {0x77F7A464, 0x7409, 0x4A19, {0x8A, 0xAE, 0x3F, 0x36, 0xA2, 0x02, 0x8B, 0x93}};
inline constexpr EFI_GUID kFlashMapIdRegionType = {
    0x773C5374, 0x81D1, 0x4D43, {0xB2, 0x93, 0xF3, 0xD7, 0x4F, 0x18, 0x1D, 0x6B}};
inline constexpr EFI_GUID kVariableLibRegionType = {
    0xD9DDACA2, 0x0816, 0x48F3, {0xAD, 0xED, 0x6B, 0x71, 0x65, 0x6B, 0x24, 0x8A}};
inline constexpr uint16_t kFvRegionId = 0xFFFF;
inline constexpr uint64_t kFvRegionOffset = 0;
inline constexpr uint64_t kFvRegionSize = 0x2000;
inline constexpr uint64_t kVariableRegionOffset = 0x2000;
inline constexpr uint64_t kVariableRegionSize = 0x4000;

// The default platform's flash map description (FlashBase is set when the
// map is placed).
FlashMapSpec DefaultFlashMap();

// Places the flash contents of `spec` in stable host memory kept by
// `resources` (FlashBase becomes their address), makes it readable for the
// platform and hands the map over in the flash-map HOB. Returns FlashBase.
uint64_t InstallFlashMap(Platform &platform, FlashMapSpec spec, ScenarioResources &resources);

}  // namespace defaults

// Variables, PCDs and the firmware volume of the default platform. The
// volume is kept in `resources`, which must live as long as the platform.
void ConfigureDefaultPlatform(Platform &platform, ScenarioResources &resources);

}  // namespace pelorin::host
