// Whole flash images: the volumes the scan finds, nested volumes inside
// LZMA and Brotli sections (SectionFixtures.h), what is listed
// and flagged instead of refused, the bounds on decoding, the DXE core's
// volume order, and Debian's OVMF when it is installed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

#include "Host/Base/Guid.h"
#include "Host/Base/Names.h"
#include "Host/Formats/FlashImage.h"
#include "Host/Formats/FvFormat.h"
#include "Host/Formats/FvParser.h"
#include "Host/Formats/FvWriter.h"
#include "Host/Formats/JsonValues.h"
#include "Host/Formats/SectionCodecs.h"
#include "Tests/Data/SectionFixtures.h"

using namespace pelorin::host;
using namespace pelorin::host::fixtures;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr EFI_GUID kOuterFile = {0x9E21FD93, 0x9C72, 0x4C15, {0x8C, 0x4B, 0xE7, 0x7F, 0x1D, 0xB2, 0xD7, 0x92}};
constexpr EFI_GUID kOther = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr EFI_GUID kFourth = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x56}};
constexpr EFI_GUID kUnknownGuided = {0x0BADF00D, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};

// A 36-byte ACPI header with that signature and OEM table ID, then `extra`.
Bytes AcpiTable(const char *signature, const char *oemTableId, std::size_t extra = 4) {
  Bytes t(36 + extra, 0);
  std::memcpy(t.data(), signature, 4);
  // The length field covers header and extra bytes, 40 with the default. Fields not set here, the
  // table checksum among them, stay zero.
  const std::uint32_t length = static_cast<std::uint32_t>(t.size());
  std::memcpy(t.data() + 4, &length, 4);
  // Copies exactly 8 bytes whatever the string holds, so the ID passed in must have at least 8
  // bytes to read, as "ApeiSsdt" does.
  std::memcpy(t.data() + 16, oemTableId, 8);
  return t;
}

// Only the last GUID byte varies, so a tag is enough to tell volumes apart in the expectations:
// NameOf(3) ends in 03.
EFI_GUID NameOf(std::uint8_t tag) {
  EFI_GUID g = {0x6938079B, 0xB503, 0x4E3D, {0x9D, 0x24, 0xB2, 0x83, 0x37, 0xA2, 0x58, 0x00}};
  g.Data4[7] = tag;
  return g;
}

// A volume whose extended header carries FvName `tag`.
Bytes Volume(std::vector<FvFileSpec> files, std::uint8_t tag, EFI_GUID fileSystem = fv::kFileSystem2Guid) {
  FvSpec spec;
  spec.fileSystem = fileSystem;
  spec.fvName = NameOf(tag);
  spec.files = std::move(files);
  return BuildFv(spec);
}

// The inner volume: a named driver and the tables file.
Bytes InnerVolume() {
  // The order matters to the tests that index this volume: the driver is file 0 and the tables are
  // file 1. The driver's 0x10 section holds 64 filler bytes, not an executable.
  return Volume({File(kDriver, fv::kFileTypeDriver, {Section(0x10, Bytes(64, 0xCC)), UiSection("Pelorin")}),
                 File(kTables, fv::kFileTypeFreeform,
                      {Section(fv::kSectionRaw, AcpiTable("SSDT", "ApeiSsdt")),
                       Section(fv::kSectionRaw, AcpiTable("SSDT", "OtherTbl"))})},
                3);
}

// A FIRMWARE_VOLUME_IMAGE file whose one GUID-defined section holds `payload`.
FvFileSpec FvImageFile(const EFI_GUID &definition, const Bytes &payload, std::uint16_t attributes = 1) {
  // The default attributes value 1 is the processing-required bit: the payload has to be decoded
  // before its sections can be read.
  return File(kOuterFile, fv::kFileTypeFirmwareVolumeImage,
              {Section(fv::kSectionGuidDefined, Guided(definition, attributes, payload))});
}

Bytes FvSectionStream(const Bytes &volume) {
  // The raw section in front makes the volume image section number 1, which the tests rely on. It
  // takes 4 + 12 = 16 bytes, so the image section starts at offset 16 of the stream and the volume
  // itself at 20.
  return SectionStream({Section(fv::kSectionRaw, Bytes(12, 0)), Section(fv::kSectionFirmwareVolumeImage, volume)});
}

// 0x1000 erased bytes, an outer volume with the LZMA-compressed inner one,
// erased bytes, a second volume with a Brotli-compressed tables file.
Bytes FlashWithTwoVolumes(std::size_t *secondAt = nullptr) {
  Bytes flash(0x1000, 0xFF);
  Bytes outer = Volume({FvImageFile(fv::kLzmaCustomDecompressGuid, Lzma(FvSectionStream(InnerVolume())))}, 1);
  flash.insert(flash.end(), outer.begin(), outer.end());
  flash.insert(flash.end(), 0x800, 0xFF);
  // Taken just before the second volume is appended, so it is that volume's offset. It cannot be a
  // constant because it depends on how long the LZMA output is.
  if (secondAt != nullptr) *secondAt = flash.size();
  Bytes tables = SectionStream({Section(fv::kSectionRaw, AcpiTable("SSDT", "Brotli01")), UiSection("Compressed")});
  Bytes second =
      Volume({File(kOther, fv::kFileTypeFreeform,
                   {Section(fv::kSectionGuidDefined, Guided(fv::kBrotliCustomDecompressGuid, 1, Brotli(tables)))})},
             2);
  flash.insert(flash.end(), second.begin(), second.end());
  // Erased space after the last volume must not count as damage: the first test expects no
  // image-level problems.
  flash.insert(flash.end(), 0x40, 0xFF);
  return flash;
}

// Looks at the files of this one volume, not at nested ones, and returns the first match or null.
// The pointer is into the volume, so the image must outlive it.
const FlashFile *FindFile(const FlashVolume &v, const EFI_GUID &guid) {
  for (const auto &f : v.files) {
    if (GuidEqual(f.guid, guid)) return &f;
  }
  return nullptr;
}

// Gives the whole listing as JSON, not just the problem lists, so a failed expectation shows the
// full tree.
std::string Problems(const FlashImage &image) {
  return FlashImageJson(image).dump(1);
}

TEST(FlashImage, FindsEveryVolumeAndOpensLzmaAndBrotliSections) {
  std::size_t secondAt = 0;
  const Bytes flash = FlashWithTwoVolumes(&secondAt);
  const FlashImage image = ReadFlashImage(flash);
  // An ASSERT, since the lines below index both volumes and would read past the end if one were
  // missing.
  ASSERT_EQ(image.volumes.size(), 2u) << Problems(image);
  EXPECT_TRUE(image.problems.empty()) << Problems(image);
  EXPECT_EQ(image.volumes[0].offset, 0x1000u);
  EXPECT_EQ(image.volumes[1].offset, secondAt);
  EXPECT_EQ(image.volumes[1].fvName, NameOf(2));

  // Outer volume -> FV image file -> LZMA section -> FV image section -> inner volume.
  const FlashFile &outer = image.volumes[0].files.at(0);
  EXPECT_EQ(outer.type, fv::kFileTypeFirmwareVolumeImage);
  const FlashSection &lzma = outer.sections.at(0);
  EXPECT_EQ(lzma.guidDefinition, fv::kLzmaCustomDecompressGuid);
  // The opened flag is optional, and a missing value must fail the test. Checks for success
  // therefore use value_or(false), and checks for refusal use value_or(true).
  ASSERT_TRUE(lzma.opened.value_or(false)) << lzma.reason;
  ASSERT_EQ(lzma.sections.size(), 2u);
  ASSERT_EQ(lzma.sections[1].volumes.size(), 1u);
  const FlashVolume &inner = lzma.sections[1].volumes[0];
  EXPECT_EQ(inner.fvName, NameOf(3));
  // Offsets restart at zero inside decoded data. The 4 is the section header between the section's
  // start and the volume: 16 + 4 = 20 here.
  EXPECT_EQ(inner.offset, lzma.sections[1].offset + 4) << "relative to the decoded data";
  const FlashFile *driver = FindFile(inner, kDriver);
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(driver->name, "Pelorin");
  const FlashFile *tables = FindFile(inner, kTables);
  ASSERT_NE(tables, nullptr);
  ASSERT_EQ(tables->sections.size(), 2u);
  ASSERT_TRUE(tables->sections[1].acpi.has_value());
  EXPECT_EQ(tables->sections[1].acpi->oemTableId, "OtherTbl");

  const FlashSection &brotli = image.volumes[1].files.at(0).sections.at(0);
  ASSERT_TRUE(brotli.opened.value_or(false)) << brotli.reason;
  // The name section sits inside the Brotli section, so the file gets its name only if names are
  // also looked for in decoded sections.
  EXPECT_EQ(image.volumes[1].files[0].name, "Compressed");
  ASSERT_TRUE(brotli.sections.at(0).acpi.has_value());
  EXPECT_EQ(brotli.sections[0].acpi->oemTableId, "Brotli01");

  // The JSON users' scripts read.
  const nlohmann::json j = FlashImageJson(image);
  // Reading with at() throws on a missing key, so a renamed or dropped key fails the test instead
  // of comparing against null.
  const auto &jv = j.at("volumes").at(0);
  EXPECT_EQ(jv.at("offset"), 0x1000);
  EXPECT_EQ(jv.at("fvName"), GuidToString(NameOf(1)));
  const auto &jf = jv.at("files").at(0);
  EXPECT_EQ(jf.at("type"), "FIRMWARE_VOLUME_IMAGE");
  EXPECT_EQ(jf.at("checksumOk"), true);
  // The outer file has no name section of its own. The name "Pelorin" belongs to a driver in the
  // volume nested inside it and must not be passed up to the file.
  EXPECT_TRUE(jf.at("name").is_null());
  const auto &js = jf.at("sections").at(0);
  EXPECT_EQ(js.at("type"), "GUID_DEFINED");
  EXPECT_EQ(js.at("guidDefinition"), "EE4E5898-3914-4259-9D6E-DC7BD79403CF");
  EXPECT_EQ(js.at("opened"), true);
  const auto &jinner = js.at("sections").at(1).at("volumes").at(0);
  EXPECT_EQ(jinner.at("files").at(0).at("name"), "Pelorin");
  EXPECT_EQ(jinner.at("files").at(1).at("sections").at(0).at("acpi").at("oemTableId"), "ApeiSsdt");

  const std::string text = FlashImageText(image);
  EXPECT_NE(text.find("\"Pelorin\""), std::string::npos) << text;
  EXPECT_NE(text.find("ACPI SSDT \"Brotli01\""), std::string::npos) << text;
}

TEST(FlashImage, DxeOrderIsHobVolumesThenExtractedVolumesBreadthFirst) {
  const Bytes flash = FlashWithTwoVolumes();
  const FlashImage image = ReadFlashImage(flash);
  // Reduces an order to its volume names for comparison. A volume without a name becomes the zero
  // GUID, which matches no NameOf value, so it would show up as a mismatch.
  auto names = [](const std::vector<const FlashVolume *> &order) {
    std::vector<EFI_GUID> out;
    for (const auto *v : order) out.push_back(v->fvName.value_or(EFI_GUID{}));
    return out;
  };
  // Both top-level volumes first, then the one extracted from the first.
  EXPECT_EQ(names(DxeVolumeOrder(image)), (std::vector<EFI_GUID>{NameOf(1), NameOf(2), NameOf(3)}));
  // PEI reporting only the second volume and the inner one, as OVMF's
  // reports only its decompressed DXE volume.
  const EFI_GUID hobs[] = {NameOf(3), NameOf(2)};
  // With a HOB list, its order replaces the scan order: the nested volume 3 comes before 2. Volume
  // 1 is not in the list and is left out, although it contains volume 3.
  EXPECT_EQ(names(DxeVolumeOrder(image, hobs)), (std::vector<EFI_GUID>{NameOf(3), NameOf(2)}));
  // Volume 3 exists only inside the LZMA section, so finding it shows that the lookup goes into
  // nested volumes. An unknown name gives null.
  ASSERT_NE(FindVolumeByName(image, NameOf(3)), nullptr);
  EXPECT_EQ(FindVolumeByName(image, NameOf(9)), nullptr);
}

TEST(FlashImage, FvImageFilesWithADepexAreExtractedAfterTheOthers) {
  const Bytes inner1 = Volume({File(kDriver, fv::kFileTypeDriver, {UiSection("A")})}, 4);
  const Bytes inner2 = Volume({File(kDriver, fv::kFileTypeDriver, {UiSection("B")})}, 5);
  const Bytes inner3 = Volume({File(kDriver, fv::kFileTypeDriver, {UiSection("C")})}, 6);
  // This file comes first in the volume, so file order alone would extract its inner volume 4
  // first. The depex puts it last even though the expression is simply TRUE.
  FvFileSpec withDepex = File(kOther, fv::kFileTypeFirmwareVolumeImage,
                              {Section(fv::kSectionDxeDepex, {0x06, 0x08}),  // TRUE END
                               Section(fv::kSectionFirmwareVolumeImage, inner1)});
  FvFileSpec plain =
      File(kOuterFile, fv::kFileTypeFirmwareVolumeImage,
           {Section(fv::kSectionFirmwareVolumeImage, inner2), Section(fv::kSectionFirmwareVolumeImage, inner3)});
  const Bytes flash = Volume({withDepex, plain}, 1);
  const FlashImage image = ReadFlashImage(flash);
  std::vector<EFI_GUID> order;
  for (const auto *v : DxeVolumeOrder(image)) order.push_back(v->fvName.value_or(EFI_GUID{}));
  // Volume 1 is the outer one. The file without a depex follows with its two images in section
  // order, 5 then 6, and the file with a depex gives 4 at the end.
  EXPECT_EQ(order, (std::vector<EFI_GUID>{NameOf(1), NameOf(5), NameOf(6), NameOf(4)}));
}

// Faults in one place of an image: the listing goes on and says what, and
// FlashImageFaults (what makes `fv list` fail as a gate) names each one;
// a form the reader does not decode is listed but is no fault.
enum class Gate { Fails, Passes };

// One row of the damage table: how to build the image, what the listing must show, and whether the
// fault list must be empty.
struct DamageCase {
  // Becomes the test name's suffix, so it must be unique in the table and made of letters, digits
  // or underscores.
  const char *name;
  Gate gate;
  // Called in the test body, so the image is built when the case runs and not when the table is
  // registered.
  std::function<Bytes()> build;
  // An ASSERT in here returns from this function only. The test body then carries on with the
  // fault list and the two renderings.
  std::function<void(const FlashImage &)> check;
};

class FlashImageDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(FlashImageDamage, IsListedNotFatal) {
  const Bytes flash = GetParam().build();
  FlashReadLimits limits;
  // Both limits are 1 MiB (1,048,576 bytes), small enough for the table to exceed cheaply. The
  // nesting limit keeps its default. Cases that expect "more than" in the reason depend on these
  // values.
  limits.sectionOutput = 1 << 20;
  limits.totalOutput = 1 << 20;
  const FlashImage image = ReadFlashImage(flash, limits);
  GetParam().check(image);
  const std::vector<std::string> faults = FlashImageFaults(image);
  // Compares both ways: a Fails case must report at least one fault, and a Passes case must report
  // none.
  EXPECT_EQ(faults.empty(), GetParam().gate == Gate::Passes) << ::testing::PrintToString(faults);
  // rfind with position 0 tests for a prefix, so every fault has to begin with the offset where it
  // was found.
  for (const auto &fault : faults) EXPECT_EQ(fault.rfind("offset 0x", 0), 0u) << fault;
  // Both renderings take every damaged tree.
  EXPECT_FALSE(FlashImageText(image).empty());
  EXPECT_TRUE(FlashImageJson(image).contains("volumes"));
}

// Returns a reference into the image, which must stay alive. If the volume, file or section is
// missing, at() throws and the case fails.
const FlashSection &FirstSection(const FlashImage &image) {
  return image.volumes.at(0).files.at(0).sections.at(0);
}

Bytes OneGuided(const EFI_GUID &definition, std::uint16_t attributes, const Bytes &payload) {
  // The empty second file is there to show that the reader goes on after the guided section: cases
  // can check that two files are listed.
  return Volume({FvImageFile(definition, payload, attributes), File(kTables, fv::kFileTypeFreeform, {})}, 1);
}

// Matches part of a message, so wording around the searched words can change without breaking the
// tests.
bool Mentions(const std::vector<std::string> &problems, const std::string &what) {
  return std::any_of(problems.begin(), problems.end(),
                     [&](const std::string &p) { return p.find(what) != std::string::npos; });
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashImageDamage,
    ::testing::Values(
        DamageCase{"BadDataChecksum", Gate::Fails,
                   [] {
                     FvFileSpec bad = File(kDriver, fv::kFileTypeDriver, {UiSection("Bad")});
                     // With this attribute the file carries a real checksum over its data. Without
                     // it FFS stores a fixed value there, and the data would not be covered.
                     bad.attributes = fv::kFfsAttribChecksum;
                     bad.badDataChecksum = true;
                     return Volume({bad, File(kTables, fv::kFileTypeFreeform, {UiSection("Next")})}, 1);
                   },
                   [](const FlashImage &image) {
                     const auto &files = image.volumes.at(0).files;
                     ASSERT_EQ(files.size(), 2u);
                     EXPECT_TRUE(files[0].headerChecksumOk);
                     EXPECT_FALSE(files[0].dataChecksumOk);
                     EXPECT_EQ(files[0].name, "Bad");
                     // JSON has a single flag for both checksums, so a wrong data checksum must
                     // clear it even though the header checksum is right.
                     EXPECT_FALSE(FlashImageJson(image)["volumes"][0]["files"][0]["checksumOk"].get<bool>());
                     EXPECT_TRUE(files[1].ChecksumOk());
                     EXPECT_NE(FlashImageText(image).find("DATA CHECKSUM WRONG"), std::string::npos);
                   }},
        DamageCase{"BadHeaderChecksum", Gate::Fails,
                   [] {
                     FvFileSpec bad = File(kDriver, fv::kFileTypeDriver, {UiSection("Bad")});
                     bad.badHeaderChecksum = true;
                     return Volume({bad, File(kTables, fv::kFileTypeFreeform, {})}, 1);
                   },
                   [](const FlashImage &image) {
                     const auto &files = image.volumes.at(0).files;
                     // The reader still steps over the file by its size despite the wrong header
                     // checksum, so the file after it is listed too.
                     ASSERT_EQ(files.size(), 2u);
                     EXPECT_FALSE(files[0].headerChecksumOk);
                     EXPECT_FALSE(files[0].ChecksumOk());
                   }},
        DamageCase{"UnknownGuidProcessingRequired", Gate::Passes,
                   [] { return OneGuided(kUnknownGuided, fv::kGuidedProcessingRequired, SectionStream({})); },
                   [](const FlashImage &image) {
                     const FlashSection &s = FirstSection(image);
                     EXPECT_EQ(s.guidDefinition, kUnknownGuided);
                     // A section without a decoder stays closed and says why, yet the case passes
                     // the gate: the image itself is not damaged.
                     EXPECT_FALSE(s.opened.value_or(true));
                     EXPECT_NE(s.reason.find("no decoder"), std::string::npos);
                     EXPECT_EQ(image.volumes[0].files.size(), 2u);
                     const auto j = FlashImageJson(image)["volumes"][0]["files"][0]["sections"][0];
                     EXPECT_EQ(j["guidDefinition"], GuidToString(kUnknownGuided));
                     EXPECT_EQ(j["opened"], false);
                   }},
        DamageCase{"UnknownGuidProcessingNotRequiredIsReadInPlace", Gate::Passes,
                   [] { return OneGuided(kUnknownGuided, fv::kGuidedAuthStatusValid, FvSectionStream(InnerVolume())); },
                   [](const FlashImage &image) {
                     const FlashSection &s = FirstSection(image);
                     ASSERT_TRUE(s.opened.value_or(false)) << s.reason;
                     ASSERT_EQ(s.sections.size(), 2u);
                     EXPECT_EQ(s.sections[1].volumes.size(), 1u);
                     // The payload follows a 24-byte header: 4 bytes common header, 16 GUID, 2
                     // data offset and 2 attributes. Nothing was decoded, so the offsets keep
                     // counting in the enclosing data and do not restart at zero.
                     EXPECT_EQ(s.sections[0].offset, s.offset + 24) << "in place: offsets in the image";
                   }},
        DamageCase{"TruncatedLzma", Gate::Fails,
                   [] {
                     Bytes lzma = Lzma(FvSectionStream(InnerVolume()));
                     // The header still declares the full size, but half of the stream is gone, so
                     // decoding runs out of input.
                     lzma.resize(lzma.size() / 2);
                     return OneGuided(fv::kLzmaCustomDecompressGuid, 1, lzma);
                   },
                   [](const FlashImage &image) {
                     const FlashSection &s = FirstSection(image);
                     EXPECT_FALSE(s.opened.value_or(true));
                     EXPECT_NE(s.reason.find("ends early"), std::string::npos) << s.reason;
                   }},
        DamageCase{"LzmaHeaderDeclaringTooMuch", Gate::Fails,
                   [] {
                     Bytes lzma = Lzma(Bytes(100, 0));
                     const std::uint64_t huge = 1ull << 40;
                     // An LZMA header is 5 property bytes followed by the 8-byte decoded size,
                     // hence the + 5. The declared 1 TiB is far above the 1 MiB limit, although
                     // the stream really holds 100 bytes.
                     std::memcpy(lzma.data() + 5, &huge, 8);
                     return OneGuided(fv::kLzmaCustomDecompressGuid, 1, lzma);
                   },
                   [](const FlashImage &image) {
                     const FlashSection &s = FirstSection(image);
                     EXPECT_FALSE(s.opened.value_or(true));
                     EXPECT_NE(s.reason.find("more than"), std::string::npos) << s.reason;
                   }},
        DamageCase{"LzmaLongerThanItsHeaderSays", Gate::Fails,
                   [] {
                     Bytes lzma = Lzma(Bytes(5000, 0x41));
                     const std::uint64_t less = 4000;
                     // The stream decodes to 5000 bytes but now claims 4000. The section must be
                     // refused, not opened with the first 4000 bytes.
                     std::memcpy(lzma.data() + 5, &less, 8);
                     return OneGuided(fv::kLzmaCustomDecompressGuid, 1, lzma);
                   },
                   [](const FlashImage &image) { EXPECT_FALSE(FirstSection(image).opened.value_or(true)); }},
        DamageCase{"BrotliBombStopsAtTheTotalLimit", Gate::Fails,
                   [] {
                     // Three sections of 600 KiB of zeros each, about 1 KiB
                     // compressed: the second would pass the 1 MiB total.
                     const Bytes bomb = Brotli(Bytes(600 << 10, 0));
                     std::vector<FvSectionSpec> sections(
                         3, Section(fv::kSectionGuidDefined, Guided(fv::kBrotliCustomDecompressGuid, 1, bomb)));
                     return Volume({File(kOther, fv::kFileTypeFreeform, sections)}, 1);
                   },
                   [](const FlashImage &image) {
                     const auto &sections = image.volumes.at(0).files.at(0).sections;
                     ASSERT_EQ(sections.size(), 3u);
                     EXPECT_TRUE(sections[0].opened.value_or(false)) << sections[0].reason;
                     EXPECT_FALSE(sections[1].opened.value_or(true));
                     EXPECT_NE(sections[1].reason.find("more than"), std::string::npos) << sections[1].reason;
                     // The refusal of the second section gives nothing back. The first one used
                     // 614,400 of 1,048,576 bytes, so at most 434,176 are left, too few for the
                     // third.
                     EXPECT_FALSE(sections[2].opened.value_or(true));
                     EXPECT_LE(image.decodedBytes, 1u << 20);
                   }},
        DamageCase{"CorruptBrotli", Gate::Fails,
                   [] {
                     Bytes brotli = Brotli(SectionStream({UiSection("x")}));
                     // Changes the stream but not the first 16 bytes, where EDK II keeps the
                     // sizes, so the failure has to come from the Brotli data itself.
                     for (std::size_t i = 16; i < brotli.size(); ++i) brotli[i] ^= 0x5A;
                     return OneGuided(fv::kBrotliCustomDecompressGuid, 1, brotli);
                   },
                   [](const FlashImage &image) { EXPECT_FALSE(FirstSection(image).opened.value_or(true)); }},
        DamageCase{
            "SectionRunningPastItsFile", Gate::Fails,
            [] {
              FvSectionSpec s = Section(fv::kSectionRaw, Bytes(8, 0));
              // The section claims 400 bytes but has only 8 of data. The file's own size stays
              // right, so the next file can still be found while the problem is recorded on this
              // one.
              s.sizeOverride = 400;
              return Volume({File(kDriver, fv::kFileTypeDriver, {s}), File(kTables, fv::kFileTypeFreeform, {})}, 1);
            },
            [](const FlashImage &image) {
              const auto &files = image.volumes.at(0).files;
              ASSERT_EQ(files.size(), 2u);
              EXPECT_TRUE(Mentions(files[0].problems, "does not fit"));
            }},
        DamageCase{"TruncatedImage", Gate::Fails,
                   [] {
                     Bytes v = Volume({File(kDriver, fv::kFileTypeDriver, {UiSection("First")}),
                                       File(kTables, fv::kFileTypeFreeform, {Section(0x19, Bytes(3000, 1))})},
                                      1);
                     // The cut falls inside the second file's 3000 data bytes, so the first file
                     // stays whole while the volume header declares more than the image holds.
                     v.resize(v.size() - 3000);
                     return v;
                   },
                   [](const FlashImage &image) {
                     ASSERT_EQ(image.volumes.size(), 1u);
                     const FlashVolume &v = image.volumes[0];
                     EXPECT_TRUE(Mentions(v.problems, "truncated"));
                     // Leaves open whether the file that was cut is listed. What counts is that
                     // the whole file before the cut still is.
                     ASSERT_GE(v.files.size(), 1u);
                     EXPECT_EQ(v.files[0].name, "First");
                   }},
        DamageCase{"BadVolumeHeaderChecksumIsSkipped", Gate::Fails,
                   [] {
                     Bytes flash = Volume({}, 1);
                     // One flipped bit makes the header sum wrong. The scan has to reject this
                     // volume and still find the good one directly behind it.
                     flash[fv::kHdrChecksum] ^= 1;
                     Bytes good = Volume({File(kDriver, fv::kFileTypeDriver, {UiSection("Good")})}, 2);
                     flash.insert(flash.end(), good.begin(), good.end());
                     return flash;
                   },
                   [](const FlashImage &image) {
                     ASSERT_EQ(image.volumes.size(), 1u);
                     EXPECT_EQ(image.volumes[0].fvName, NameOf(2));
                     // The rejected volume is not in the tree, so its problem is recorded on the
                     // image and not on a volume.
                     EXPECT_TRUE(Mentions(image.problems, "checksum"));
                   }},
        DamageCase{"NothingButNoise", Gate::Fails,
                   [] {
                     Bytes noise(4096);
                     for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 7 + 3);
                     // Offset 40 is where a volume header has its signature, so this makes offset
                     // 0 look like a volume. Neighbouring bytes of the pattern differ by 7 and
                     // cannot spell the signature elsewhere, hence exactly one problem below.
                     std::memcpy(noise.data() + 40, "_FVH", 4);
                     return noise;
                   },
                   [](const FlashImage &image) {
                     EXPECT_TRUE(image.volumes.empty());
                     EXPECT_EQ(image.problems.size(), 1u);
                     EXPECT_NE(FlashImageText(image).find("No firmware volume found"), std::string::npos);
                   }},
        DamageCase{"NestingDeeperThanTheLimit", Gate::Fails,
                   [] {
                     // Each level: a volume whose FV image file holds the next.
                     Bytes v = Volume({File(kDriver, fv::kFileTypeDriver, {UiSection("Bottom")})}, 0);
                     // Wraps the volume 30 times, so "Bottom" lies in the 31st volume counted from
                     // outside.
                     for (int level = 0; level < 30; ++level) {
                       v = Volume({File(kOuterFile, fv::kFileTypeFirmwareVolumeImage,
                                        {Section(fv::kSectionFirmwareVolumeImage, v)})},
                                  static_cast<std::uint8_t>(level + 1));
                     }
                     return v;
                   },
                   [](const FlashImage &image) {
                     const std::string text = FlashImageText(image);
                     EXPECT_NE(text.find("levels deep"), std::string::npos);
                     // The driver's name must be absent: reading stopped at the limit before it
                     // reached the innermost volume.
                     EXPECT_EQ(text.find("Bottom"), std::string::npos);
                   }}),
    [](const ::testing::TestParamInfo<DamageCase> &info) { return std::string(info.param.name); });

TEST(FlashImage, ReadsFfs3LargeFilesExtendedSectionsAndPadFiles) {
  FvFileSpec large = File(kDriver, fv::kFileTypeDriver, {UiSection("Large")});
  // Forces the larger FFS3 header forms on a tiny file and section. The reader must therefore go
  // by how the header is marked and not by how big the contents are.
  large.largeHeader = true;
  large.sections[0].extendedHeader = true;
  FvFileSpec pad;
  pad.name = kOther;
  pad.type = fv::kFileTypePad;
  // Pad contents are filler, not sections. Read as a section header, the 0xFF bytes would make no
  // sense, so the file must be listed with no sections.
  pad.data = Bytes(40, 0xFF);
  const Bytes flash = Volume({pad, large}, 1, fv::kFileSystem3Guid);
  const FlashImage image = ReadFlashImage(flash);
  ASSERT_EQ(image.volumes.size(), 1u);
  const auto &files = image.volumes[0].files;
  ASSERT_EQ(files.size(), 2u) << Problems(image);
  EXPECT_EQ(files[0].type, fv::kFileTypePad);
  EXPECT_TRUE(files[0].sections.empty());
  EXPECT_EQ(files[1].headerSize, fv::kFileHeader2Size);
  EXPECT_EQ(files[1].sections.at(0).headerSize, fv::kSectionHeader2Size);
  EXPECT_EQ(files[1].name, "Large");
  EXPECT_EQ(FlashImageJson(image)["volumes"][0]["fileSystem"], "FFS3");
}

TEST(FlashImage, NotCompressedAndStandardCompressionSectionsAreOpened) {
  auto compression = [](std::uint8_t type, const Bytes &contents, std::size_t uncompressed) {
    Bytes b(4);
    const auto length = static_cast<std::uint32_t>(uncompressed);
    std::memcpy(b.data(), &length, 4);
    b.push_back(type);
    b.insert(b.end(), contents.begin(), contents.end());
    return Section(fv::kSectionCompression, b);
  };
  const Bytes plain = SectionStream({UiSection("Plain")});
  const Bytes packed = SectionStream({UiSection("Packed"), Section(fv::kSectionRaw, Bytes(300, 0x3C))});
  Bytes cut = EfiCompressed(packed);
  cut.resize(cut.size() - 1);
  cut[0] = static_cast<std::uint8_t>(cut[0] - 1);
  const Bytes flash =
      Volume({File(kDriver, fv::kFileTypeDriver, {compression(fv::kNotCompressed, plain, plain.size())}),
              File(kTables, fv::kFileTypeDriver,
                   {compression(fv::kStandardCompression, EfiCompressed(packed), packed.size())}),
              File(kOther, fv::kFileTypeDriver, {compression(fv::kStandardCompression, cut, packed.size())}),
              File(kFourth, fv::kFileTypeDriver,
                   {compression(fv::kStandardCompression, EfiCompressed(packed), packed.size() + 1)})},
             1);
  const FlashImage image = ReadFlashImage(flash);
  const auto &files = image.volumes.at(0).files;
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].name, "Plain");
  const FlashSection &standard = files[1].sections.at(0);
  EXPECT_EQ(files[1].name, "Packed");
  EXPECT_TRUE(standard.opened.value_or(false)) << standard.reason;
  EXPECT_EQ(standard.decodedSize, packed.size());
  ASSERT_EQ(standard.sections.size(), 2u);
  EXPECT_EQ(standard.sections[1].data.size(), 300u);
  // A stream that does not decode, and one whose sizes disagree, are
  // kept shut by their own data: faults.
  const FlashSection &broken = files[2].sections.at(0);
  EXPECT_TRUE(broken.unreadable);
  EXPECT_NE(broken.reason.find("EFI compressed data ends early"), std::string::npos) << broken.reason;
  const FlashSection &disagreeing = files[3].sections.at(0);
  EXPECT_TRUE(disagreeing.unreadable);
  EXPECT_NE(disagreeing.reason.find("UncompressedLength " + std::to_string(packed.size() + 1) + " is not the " +
                                    std::to_string(packed.size()) + " bytes its compressed data declares"),
            std::string::npos)
      << disagreeing.reason;
  EXPECT_EQ(FlashImageFaults(image).size(), 2u);
}

TEST(FlashImage, Crc32SectionIsCheckedAndOpened) {
  const Bytes stream = SectionStream({UiSection("Checked")});
  // Builds the section by hand so that the stored CRC can be wrong while everything else is valid.
  auto crcSection = [&](bool good) {
    Bytes b(16);
    std::memcpy(b.data(), &fv::kCrc32GuidedSectionGuid, 16);
    // The data offset counts from the start of the section, with the 4-byte common header. This
    // body puts 16 + 2 + 2 + 4 = 24 bytes before the stream, so the data begins at 28.
    b = Put16(std::move(b), static_cast<std::uint16_t>(4 + fv::kCrc32SectionHeaderSize));
    b = Put16(std::move(b), fv::kGuidedProcessingRequired | fv::kGuidedAuthStatusValid);
    // Flipping the lowest bit is enough for a mismatch; the stream is the same in both files.
    std::uint32_t crc = Crc32(stream) ^ (good ? 0u : 1u);
    b.resize(b.size() + 4);
    std::memcpy(b.data() + b.size() - 4, &crc, 4);
    b.insert(b.end(), stream.begin(), stream.end());
    return Section(fv::kSectionGuidDefined, b);
  };
  const Bytes flash = Volume(
      {File(kDriver, fv::kFileTypeDriver, {crcSection(true)}), File(kTables, fv::kFileTypeDriver, {crcSection(false)})},
      1);
  const FlashImage image = ReadFlashImage(flash);
  const auto &files = image.volumes.at(0).files;
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, "Checked");
  EXPECT_TRUE(files[0].sections[0].problems.empty());
  // A wrong CRC does not close the section. Its contents are still read and name the file, and the
  // mismatch is recorded as a problem on the section.
  EXPECT_EQ(files[1].name, "Checked");
  EXPECT_TRUE(Mentions(files[1].sections[0].problems, "CRC32"));
}

TEST(SectionCodecs, Crc32IsTheIeeeCrc) {
  const std::string text = "123456789";
  // The usual check value for this CRC. A different polynomial, start value, bit order or final
  // inversion would give another number.
  EXPECT_EQ(Crc32(std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size())), 0xCBF43926u);
}

// Debian's OVMF (package ovmf): LZMA-compressed by EDK II's own tools.
TEST(FlashImage, DebianOvmfListsEveryDriverAndTheDxeCore) {
  const std::filesystem::path path = "/usr/share/OVMF/OVMF_CODE_4M.fd";
  // The package is optional on a build machine, so its absence skips the test and does not fail
  // it.
  if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is not installed";
  const Bytes bytes = ReadBinaryFile(path);
  const FlashImage image = ReadFlashImage(bytes);
  EXPECT_TRUE(image.problems.empty()) << Problems(image);
  EXPECT_EQ(FlashImageFaults(image), std::vector<std::string>{}) << "the image passes fv list as a gate";
  const auto order = DxeVolumeOrder(image);
  std::size_t drivers = 0;
  const FlashFile *dxeCore = nullptr;
  for (const FlashVolume *v : order) {
    EXPECT_TRUE(v->problems.empty()) << GuidToString(v->fvName.value_or(EFI_GUID{}));
    for (const auto &f : v->files) {
      EXPECT_TRUE(f.ChecksumOk()) << GuidToString(f.guid);
      // Has to come before the type filter below, which drops everything that is not a driver, the
      // DXE core included. The pointer stays valid because the image lives until the end of the
      // test.
      if (f.type == fv::kFileTypeDxeCore) dxeCore = &f;
      if (f.type != fv::kFileTypeDriver) continue;
      ++drivers;
      EXPECT_TRUE(f.name.has_value()) << GuidToString(f.guid);
      EXPECT_TRUE(std::any_of(f.sections.begin(), f.sections.end(), [](const FlashSection &s) {
        return s.type == 0x10;  // PE32
      })) << GuidToString(f.guid);
      // Every driver's image is found and opened by the parser the
      // platform's FV2 uses too.
    }
    // Hands the volume to ParseFv on its own, without the flash around it. For a nested volume
    // these are the decoded bytes.
    std::vector<std::uint8_t> copy(v->bytes.begin(), v->bytes.end());
    FvParseError error;
    EXPECT_TRUE(ParseFv(copy, &error).has_value()) << error.ToString();
  }
  ASSERT_NE(dxeCore, nullptr);
  EXPECT_EQ(dxeCore->name, "DxeCore");
  // A lower bound, as the exact number depends on the installed package.
  EXPECT_GT(drivers, 50u);
  // The DXE volume is nested in the compressed FV image file of the main volume.
  const EFI_GUID dxeFv = {0x7CB8BDC9, 0xF8EB, 0x4F34, {0xAA, 0xEA, 0x3E, 0xE4, 0xAF, 0x65, 0x16, 0xA1}};
  const FlashVolume *dxe = FindVolumeByName(image, dxeFv);
  ASSERT_NE(dxe, nullptr);
  // Compares pointers, not names: the lookup and the order must refer to the same volume object in
  // the image.
  EXPECT_NE(std::find(order.begin(), order.end(), dxe), order.end());
}

}  // namespace
