// What `fv list` adds to the tree: GUID names (a .dec/.inf tree in a
// TempDir and the built-in table), the files the DXE core does not list
// (--all), and the PE and TE facts of image sections, malformed images
// included; Debian's OVMF when it is installed.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "Host/Base/Files.h"
#include "Host/Base/Guid.h"
#include "Host/Base/Hex.h"
#include "Host/Base/TempDir.h"
#include "Host/Formats/FlashImage.h"
#include "Host/Formats/FvFormat.h"
#include "Host/Formats/FvWriter.h"
#include "Host/Formats/GuidNames.h"
#include "Host/Pe/ImageFacts.h"
#include "Host/Pe/PeFile.h"
#include "Tests/Data/SectionFixtures.h"

using namespace pelorin::host;
using namespace pelorin::host::fixtures;

namespace {

namespace fs = std::filesystem;

constexpr EFI_GUID kVolumeName = {0x6938079B, 0xB503, 0x4E3D, {0x9D, 0x24, 0xB2, 0x83, 0x37, 0xA2, 0x58, 0x42}};
constexpr EFI_GUID kMyGuided = {0x0BADF00D, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};
constexpr EFI_GUID kPeiApriori = {0x1B45CC0A, 0x156A, 0x428A, {0xAF, 0x62, 0x49, 0x86, 0x4D, 0xA0, 0xE6, 0xE6}};
constexpr EFI_GUID kGone = {0x0BAD0BAD, 0x0001, 0x0002, {0, 1, 2, 3, 4, 5, 6, 7}};
constexpr EFI_GUID kHalf = {0x0BAD0BAD, 0x0001, 0x0002, {0, 1, 2, 3, 4, 5, 6, 8}};
constexpr EFI_GUID kTeFile = {0x7E0E0E0E, 0x0001, 0x0002, {0, 1, 2, 3, 4, 5, 6, 9}};

constexpr std::uint8_t kPe32 = 0x10;
constexpr std::uint8_t kTe = 0x12;

template <typename T>
void Put(Bytes &b, std::size_t at, T value) {
  std::memcpy(b.data() + at, &value, sizeof value);
}

// A TE image of one section: machine X64, subsystem 11, entry point
// 0x1234, the section at RVA 0x1000 of 0x800 bytes in memory, its 0x40
// bytes of data right after the section table.
Bytes TeImage(std::uint16_t strippedSize = 0x1E0) {
  Bytes b(40 + 40 + 0x40, 0xC3);
  Put<std::uint16_t>(b, 0, 0x5A56);  // "VZ"
  Put<std::uint16_t>(b, 2, 0x8664);
  b[4] = 1;   // NumberOfSections
  b[5] = 11;  // Subsystem
  Put<std::uint16_t>(b, 6, strippedSize);
  Put<std::uint32_t>(b, 8, 0x1234);
  Put<std::uint32_t>(b, 12, 0x1000);
  Put<std::uint64_t>(b, 16, 0xFFE00000);
  std::memset(b.data() + 24, 0, 16);  // no relocations, no debug entry
  std::memset(b.data() + 40, 0, 40);
  std::memcpy(b.data() + 40, ".text", 5);
  Put<std::uint32_t>(b, 48, 0x800);                             // VirtualSize
  Put<std::uint32_t>(b, 52, 0x1000);                            // VirtualAddress
  Put<std::uint32_t>(b, 56, 0x40);                              // SizeOfRawData
  Put<std::uint32_t>(b, 60, std::uint32_t{strippedSize} + 40);  // PointerToRawData: TE offset 80
  return b;
}

// The project's own driver image (the firmware build), if it was built.
std::optional<Bytes> DriverImage() {
  const fs::path path = fs::path(PELORIN_BINARY_DIR) / "Firmware/Pelorin.efi";
  if (!fs::exists(path)) return std::nullopt;
  return ReadWholeBinaryFile(path);
}

// A volume named kVolumeName: a driver with a PE32 section and its UI
// name, a file with a GUID-defined section, the PEI a priori file, a
// TE file; then files the DXE core does not list.
Bytes NamedVolume(const Bytes &pe32) {
  FvSpec spec;
  spec.fvName = kVolumeName;
  FvFileSpec gone = File(kGone, fv::kFileTypeFreeform, {UiSection("Gone")});
  gone.state = 0x17;  // DELETED
  FvFileSpec half = File(kHalf, fv::kFileTypeRaw, {});
  half.data = Bytes{};
  half.state = 0x27;  // HEADER_INVALID: the header alone is stepped over
  FvFileSpec building = half;
  building.state = 0x01;  // HEADER_CONSTRUCTION
  spec.files = {
      File(kDriver, fv::kFileTypeDriver, {Section(kPe32, pe32), UiSection("Pelorin")}),
      gone,
      File(kTables, fv::kFileTypeFreeform,
           {Section(fv::kSectionGuidDefined, Guided(kMyGuided, fv::kGuidedAuthStatusValid, SectionStream({}))),
            UiSection("Tables")}),
      half,
      File(kPeiApriori, fv::kFileTypeFreeform, {Section(fv::kSectionRaw, Bytes(16, 0))}),
      building,
      File(kTeFile, 0x06 /* PEIM */, {Section(kTe, TeImage())}),
  };
  return BuildFv(spec);
}

bool Has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// The JSON of the file with that GUID in the first volume.
nlohmann::json JsonFile(const nlohmann::json &j, const EFI_GUID &guid) {
  for (const auto &f : j["volumes"][0]["files"]) {
    if (f["guid"] == GuidToString(guid)) return f;
  }
  return nullptr;
}

TEST(FlashListing, NamesComeFromTheTreesAndTheBuiltInTable) {
  TempDir temp("pelorin-listing");
  WriteText(
      temp / "Pkg/Pkg.dec",
      "[Guids]\n  gMyVolumeGuid = { 0x6938079B, 0xB503, 0x4E3D, { 0x9D, 0x24, 0xB2, 0x83, 0x37, 0xA2, 0x58, 0x42 }}\n"
      "  gMyGuidedSectionGuid = 0BADF00D-1234-5678-9ABC-DEF012345678\n");
  WriteText(temp / "Pkg/Drv/Drv.inf",
            "[Defines]\n BASE_NAME = PelorinDxe\n FILE_GUID = 1F4FD693-73FA-4374-9080-82C49A04618C\n");
  WriteText(temp / "Pkg/Tables/Tables.inf",
            "[Defines]\n BASE_NAME = Tables\n FILE_GUID = E778FF4C-980B-4BC5-B278-22590221F735\n");
  GuidNames names;
  ReadGuidNamesTree(temp.Path(), names);
  AddBuiltInGuidNames(names);

  const Bytes bytes = NamedVolume(Bytes(64, 0xCC));
  const FlashImage image = ReadFlashImage(bytes);
  const FlashListing listing{.names = &names};
  const std::string text = FlashImageText(image, listing);
  EXPECT_TRUE(Has(text, "FvName 6938079B-B503-4E3D-9D24-B28337A25842 (gMyVolumeGuid)\n")) << text;
  EXPECT_TRUE(Has(text, "1F4FD693-73FA-4374-9080-82C49A04618C (PelorinDxe)  DRIVER  \"Pelorin\"")) << text;
  EXPECT_TRUE(Has(text, "1B45CC0A-156A-428A-AF62-49864DA0E6E6 (gPeiAprioriFileNameGuid)  FREEFORM")) << text;
  EXPECT_TRUE(Has(text, "0BADF00D-1234-5678-9ABC-DEF012345678 (gMyGuidedSectionGuid), processing not required"))
      << text;
  // A name that is the file's UI name is not said twice.
  EXPECT_TRUE(Has(text, "E778FF4C-980B-4BC5-B278-22590221F735  FREEFORM  \"Tables\"")) << text;

  const nlohmann::json j = FlashImageJson(image, listing);
  EXPECT_EQ(j["volumes"][0]["fvNameName"], "gMyVolumeGuid");
  EXPECT_EQ(JsonFile(j, kDriver)["guidName"], "PelorinDxe");
  EXPECT_EQ(JsonFile(j, kTables)["guidName"], "Tables");
  EXPECT_EQ(JsonFile(j, kTables)["sections"][0]["guidDefinitionName"], "gMyGuidedSectionGuid");
  EXPECT_EQ(JsonFile(j, kPeiApriori)["guidName"], "gPeiAprioriFileNameGuid");
  EXPECT_FALSE(JsonFile(j, kTeFile).contains("guidName"));

  // Without names the listing is the tree's alone.
  const std::string plain = FlashImageText(image);
  EXPECT_TRUE(Has(plain, "1F4FD693-73FA-4374-9080-82C49A04618C  DRIVER  \"Pelorin\"")) << plain;
  EXPECT_FALSE(Has(plain, "gPeiAprioriFileNameGuid"));
  EXPECT_FALSE(FlashImageJson(image)["volumes"][0].contains("fvNameName"));
}

TEST(FlashListing, AllShowsTheFilesTheDxeCoreDoesNotListMarkedWithTheirState) {
  const Bytes bytes = NamedVolume(Bytes(64, 0xCC));
  const FlashImage image = ReadFlashImage(bytes);
  const FlashVolume &v = image.volumes.at(0);
  ASSERT_EQ(v.files.size(), 4u) << FlashImageText(image, {.all = true});
  ASSERT_EQ(v.unlisted.size(), 3u);
  EXPECT_EQ(v.unlisted[0].state, FlashFileState::kDeleted);
  EXPECT_EQ(v.unlisted[0].name, "Gone") << "a deleted file's sections are read";
  EXPECT_EQ(v.unlisted[1].state, FlashFileState::kHeaderInvalid);
  EXPECT_TRUE(v.unlisted[1].sections.empty());
  EXPECT_EQ(v.unlisted[2].state, FlashFileState::kUnderConstruction);
  EXPECT_EQ(FlashImageFaults(image), std::vector<std::string>{}) << "what the DXE core steps over is no fault";

  const std::string plain = FlashImageText(image);
  const std::string all = FlashImageText(image, {.all = true});
  EXPECT_FALSE(Has(plain, "not in the DXE core's file list"));
  EXPECT_TRUE(Has(plain, "Files 4\n"));
  EXPECT_TRUE(Has(all, "Files 4, and 3 the DXE core does not list\n")) << all;
  const std::string gone = GuidToString(kGone) + "  FREEFORM  \"Gone\"  " + std::to_string(v.unlisted[0].size) +
                           " bytes at " + Hex(v.unlisted[0].offset) +
                           "  DELETED (state DELETED (0x17)), not in the DXE core's file list\n";
  EXPECT_TRUE(Has(all, gone)) << all;
  EXPECT_TRUE(Has(all, "  HEADER INVALID (state HEADER_INVALID (0x27))")) << all;
  EXPECT_TRUE(Has(all, "  HEADER UNDER CONSTRUCTION (state HEADER_CONSTRUCTION (0x01))")) << all;
  // In volume order: the deleted file between the driver and the tables.
  const std::size_t list = all.find("Files 4");
  EXPECT_LT(all.find(GuidToString(kDriver), list), all.find(GuidToString(kGone), list));
  EXPECT_LT(all.find(GuidToString(kGone), list), all.find(GuidToString(kTables), list));

  const nlohmann::json plainJson = FlashImageJson(image);
  const nlohmann::json allJson = FlashImageJson(image, {.all = true});
  EXPECT_EQ(plainJson["volumes"][0]["files"].size(), 4u);
  EXPECT_TRUE(JsonFile(plainJson, kGone).is_null());
  ASSERT_EQ(allJson["volumes"][0]["files"].size(), 7u);
  EXPECT_EQ(JsonFile(allJson, kGone)["state"], "deleted");
  EXPECT_EQ(JsonFile(allJson, kGone)["stateByte"], "0x17");
  EXPECT_EQ(JsonFile(allJson, kHalf)["state"], "header-invalid");
  EXPECT_FALSE(JsonFile(allJson, kDriver).contains("state"));
  for (const auto &f : plainJson["volumes"][0]["files"]) EXPECT_FALSE(f.contains("state"));
}

// A header valid whose data never was, and a large file in an FFS2 volume.
TEST(FlashListing, AllShowsDataNotValidAndLargeFilesOutsideFfs3) {
  FvSpec spec;
  FvFileSpec large = File(kDriver, fv::kFileTypeFreeform, {UiSection("Large")});
  large.largeHeader = true;
  FvFileSpec unfinished = File(kTables, fv::kFileTypeFreeform, {UiSection("Unfinished")});
  unfinished.state = 0x03;  // HEADER_VALID
  spec.fileSystem = fv::kFileSystem2Guid;
  spec.files = {large, unfinished};
  const Bytes bytes = BuildFv(spec);
  const FlashImage image = ReadFlashImage(bytes);
  const FlashVolume &v = image.volumes.at(0);
  EXPECT_TRUE(v.files.empty());
  ASSERT_EQ(v.unlisted.size(), 2u);
  EXPECT_EQ(v.unlisted[0].state, FlashFileState::kLargeFileNotFfs3);
  EXPECT_EQ(v.unlisted[0].name, "Large");
  EXPECT_EQ(v.unlisted[1].state, FlashFileState::kDataNotValid);
  EXPECT_TRUE(v.corrupted.has_value()) << "the walk's fault stays the volume's";
  const nlohmann::json j = FlashImageJson(image, {.all = true});
  EXPECT_EQ(JsonFile(j, kDriver)["state"], "large-file-not-ffs3");
  EXPECT_EQ(JsonFile(j, kTables)["state"], "data-not-valid");
  EXPECT_TRUE(Has(FlashImageText(image, {.all = true}), "\"Unfinished\"  "));
}

struct ImageCase {
  const char *name;
  std::uint8_t sectionType;
  std::function<Bytes()> image;
  const char *problem;  // part of the reason; null: facts expected
};

class ImageSections : public ::testing::TestWithParam<ImageCase> {};

// Malformed images give no facts and the reason, in the tree, the text and
// the JSON; the listing goes on.
TEST_P(ImageSections, MalformedImagesGiveTheReason) {
  const ImageCase &c = GetParam();
  const Bytes bytes = BuildFv([&] {
    FvSpec spec;
    spec.files = {File(kDriver, fv::kFileTypeDriver, {Section(c.sectionType, c.image())}),
                  File(kTables, fv::kFileTypeFreeform, {UiSection("After")})};
    return spec;
  }());
  FlashImage image = ReadFlashImage(bytes);
  pe::AddImageFacts(image);
  const FlashSection &s = image.volumes.at(0).files.at(0).sections.at(0);
  const nlohmann::json j = FlashImageJson(image)["volumes"][0]["files"][0]["sections"][0];
  const std::string text = FlashImageText(image);
  EXPECT_NO_THROW((void)j.dump());
  if (c.problem == nullptr) {
    ASSERT_TRUE(s.image.has_value()) << s.imageProblem;
    EXPECT_TRUE(j.contains("pe"));
    return;
  }
  EXPECT_FALSE(s.image.has_value());
  EXPECT_TRUE(Has(s.imageProblem, c.problem)) << s.imageProblem;
  EXPECT_FALSE(j.contains("pe"));
  EXPECT_TRUE(Has(j.value("peProblem", ""), c.problem));
  EXPECT_TRUE(Has(text, "  image not read: " + s.imageProblem + "\n")) << text;
  EXPECT_TRUE(Has(text, "\"After\"")) << "the listing goes on";
  EXPECT_EQ(FlashImageFaults(image), std::vector<std::string>{}) << "an image that does not read is not a fault";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImageSections,
    ::testing::Values(ImageCase{"Te", kTe, [] { return TeImage(); }, nullptr},
                      ImageCase{"Pe32NoDosHeader", kPe32, [] { return Bytes(64, 0xCC); }, "no DOS signature"},
                      ImageCase{"Pe32Empty", kPe32, [] { return Bytes{}; }, "lies outside the file"},
                      ImageCase{"Pe32NtHeaderOutside", kPe32,
                                [] {
                                  Bytes b(64, 0);
                                  b[0] = 'M';
                                  b[1] = 'Z';
                                  Put<std::uint32_t>(b, 0x3C, 0x10000);
                                  return b;
                                },
                                "PE signature lies outside the file"},
                      ImageCase{"TeInAPe32Section", kPe32, [] { return TeImage(); }, "no DOS signature"},
                      ImageCase{"TeTooShort", kTe, [] { return Bytes(20, 0); }, "too short for a TE header (20 bytes)"},
                      ImageCase{"TeBadSignature", kTe,
                                [] {
                                  Bytes b = TeImage();
                                  b[0] = 'M';
                                  return b;
                                },
                                "no TE signature"},
                      ImageCase{"TeStrippedSizeBelowItsHeader", kTe, [] { return TeImage(16); },
                                "StrippedSize 16 is smaller"},
                      ImageCase{"TeSectionTableOutside", kTe,
                                [] {
                                  Bytes b = TeImage();
                                  b[4] = 200;
                                  return b;
                                },
                                "section table lies outside the file"},
                      ImageCase{"TeSectionDataOutside", kTe,
                                [] {
                                  Bytes b = TeImage();
                                  Put<std::uint32_t>(b, 56, 0x41);
                                  return b;
                                },
                                "section .text lies outside the file"},
                      ImageCase{"TeSectionNameNotText", kTe,
                                [] {
                                  Bytes b = TeImage();
                                  Put<std::uint32_t>(b, 56, 0x41);
                                  b[41] = 0xE9;  // not UTF-8: the JSON takes the reason all the same
                                  return b;
                                },
                                "section .?ext lies outside the file"},
                      ImageCase{"TeSectionDataOverItsHeaders", kTe,
                                [] {
                                  Bytes b = TeImage();
                                  Put<std::uint32_t>(b, 60, 0x1E0 - 40 + 40);  // TE offset 40: the section table
                                  return b;
                                },
                                "section .text lies outside the file"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(FlashListing, TeFactsAreTheHeadersAndTheHighestSectionsEnd) {
  const SectionImageFacts te = pe::ReadImageFacts(kTe, TeImage());
  EXPECT_EQ(te.format, "TE");
  EXPECT_TRUE(te.te);
  EXPECT_EQ(te.machine, 0x8664);
  EXPECT_EQ(te.subsystem, 11);
  EXPECT_EQ(te.entryPoint, 0x1234u);
  EXPECT_EQ(te.imageSize, 0x1800u);
  EXPECT_FALSE(te.sectionAlignment.has_value());

  const Bytes bytes = NamedVolume(Bytes(64, 0xCC));
  FlashImage image = ReadFlashImage(bytes);
  pe::AddImageFacts(image);
  const nlohmann::json f = JsonFile(FlashImageJson(image), kTeFile);
  EXPECT_EQ(f["sections"][0]["pe"], (nlohmann::json{{"format", "TE"},
                                                    {"machine", "X64"},
                                                    {"subsystem", "EFI_BOOT_SERVICE_DRIVER"},
                                                    {"entryPoint", 0x1234},
                                                    {"imageSize", 0x1800},
                                                    {"sectionAlignment", nullptr},
                                                    {"te", true}}));
  EXPECT_TRUE(Has(FlashImageText(image),
                  "[0] TE  148 bytes  TE X64 EFI_BOOT_SERVICE_DRIVER, entry point 0x1234, "
                  "image size 0x1800\n"));
}

// The driver this tree builds, in a PE32 section: a PE32+ X64 boot-service
// driver, whose facts are its own headers' (read here byte by byte).
TEST(FlashListing, Pe32FactsOfTheProjectsDriverImage) {
  const auto driver = DriverImage();
  if (!driver) GTEST_SKIP() << "the firmware image was not built (PELORIN_FIRMWARE=OFF)";
  const Bytes bytes = NamedVolume(*driver);
  FlashImage image = ReadFlashImage(bytes);
  pe::AddImageFacts(image);
  const FlashSection &s = image.volumes.at(0).files.at(0).sections.at(0);
  ASSERT_EQ(s.type, kPe32);
  ASSERT_TRUE(s.image.has_value()) << s.imageProblem;
  std::uint32_t nt, entry, alignment, size;
  std::uint16_t machine, magic, subsystem;
  std::memcpy(&nt, driver->data() + 0x3C, 4);
  std::memcpy(&machine, driver->data() + nt + 4, 2);
  std::memcpy(&magic, driver->data() + nt + 24, 2);
  std::memcpy(&entry, driver->data() + nt + 24 + 16, 4);
  std::memcpy(&alignment, driver->data() + nt + 24 + 32, 4);
  std::memcpy(&size, driver->data() + nt + 24 + 56, 4);
  std::memcpy(&subsystem, driver->data() + nt + 24 + 68, 2);
  EXPECT_EQ(machine, 0x8664);
  EXPECT_EQ(magic, 0x20B);
  EXPECT_EQ(subsystem, 11);
  EXPECT_EQ(s.image->format, "PE32+");
  EXPECT_EQ(s.image->machine, machine);
  EXPECT_EQ(s.image->subsystem, subsystem);
  EXPECT_EQ(s.image->entryPoint, entry);
  EXPECT_EQ(s.image->imageSize, size);
  EXPECT_EQ(s.image->sectionAlignment, alignment);
  EXPECT_FALSE(s.image->te);
  EXPECT_TRUE(Has(FlashImageText(image), "  PE32+ X64 EFI_BOOT_SERVICE_DRIVER, entry point " + Hex(entry) +
                                             ", image size " + Hex(size) + ", section alignment " + Hex(alignment)));
  // Cut short, it is no image.
  const Bytes cut = NamedVolume(Bytes(driver->begin(), driver->begin() + 0x100));
  FlashImage cutImage = ReadFlashImage(cut);
  pe::AddImageFacts(cutImage);
  EXPECT_FALSE(cutImage.volumes.at(0).files.at(0).sections.at(0).image.has_value());
}

// Debian's OVMF (package ovmf): every PE32 section gives its facts.
TEST(FlashListing, DebianOvmfGivesFactsForEveryPe32Section) {
  const fs::path path = "/usr/share/OVMF/OVMF_CODE_4M.fd";
  if (!fs::exists(path)) GTEST_SKIP() << path << " is not installed";
  auto loaded = LoadFlashImage(path);
  pe::AddImageFacts(loaded->tree);
  std::size_t images = 0, withFacts = 0;
  std::function<void(const std::vector<FlashSection> &)> sections;
  std::function<void(const std::vector<FlashVolume> &)> volumes = [&](const std::vector<FlashVolume> &vs) {
    for (const auto &v : vs) {
      for (const auto &f : v.files) sections(f.sections);
    }
  };
  sections = [&](const std::vector<FlashSection> &ss) {
    for (const auto &s : ss) {
      if (s.type == kPe32) {
        ++images;
        if (s.image) {
          ++withFacts;
          EXPECT_TRUE(s.image->machine == 0x8664 || s.image->machine == 0x014C) << PeMachineName(s.image->machine);
          EXPECT_LT(s.image->entryPoint, s.image->imageSize);
        }
        EXPECT_EQ(s.imageProblem, "");
      }
      sections(s.sections);
      volumes(s.volumes);
    }
  };
  volumes(loaded->tree.volumes);
  EXPECT_GT(images, 100u);
  EXPECT_EQ(withFacts, images);
}

}  // namespace
