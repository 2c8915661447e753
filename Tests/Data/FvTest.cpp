// Firmware volume images: what the writer lays down, what the parser reads
// back, and how the parser refuses broken images.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "Host/Formats/FlashImage.h"
#include "Host/Formats/FvDescription.h"
#include "Host/Formats/FvFormat.h"
#include "Host/Formats/FvParser.h"
#include "Host/Formats/FvWriter.h"
#include "Host/Formats/JsonValues.h"
#include "Host/Base/Guid.h"
#include "Host/Base/TempDir.h"
#include "Tests/Data/SectionFixtures.h"

using namespace pelorin::host;

namespace {

using fixtures::Bytes;
using fixtures::Section;

// The same GUID is spelled out as text in the JSON descriptions below and looked up in the fixture
// volumes, so changing it here alone breaks those tests. It also serves as a file system GUID that
// the parser doesn't know.
constexpr EFI_GUID kFileA = {0xE778FF4C, 0x980B, 0x4BC5, {0xB2, 0x78, 0x22, 0x59, 0x02, 0x21, 0xF7, 0x35}};
constexpr EFI_GUID kFileB = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr EFI_GUID kFileC = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};

// Values count up from start and wrap at 256, so a lost, shifted or swapped byte shows up in a
// comparison. Seq(3, 0x01) gives 01 02 03.
Bytes Seq(std::size_t n, std::uint8_t start) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

// Three files: a FREEFORM file of raw sections of odd sizes (so padding
// shows), a RAW file, and a DRIVER with two section types.
FvSpec SampleSpec(bool erasePolarity) {
  // Later tests reach into this spec by index: files[0] has three raw sections, files[1] has no
  // sections, and files[2] is the one with a computed data checksum. Reordering the files or
  // sections changes what the corruption table damages.
  FvSpec spec;
  spec.erasePolarity = erasePolarity;
  spec.files.push_back(RawSectionFile(kFileA, {Seq(5, 0x10), Seq(37, 0x40), Seq(1, 0x99)}));
  FvFileSpec raw;
  raw.name = kFileB;
  raw.type = fv::kFileTypeRaw;
  raw.data = Seq(13, 0x70);
  spec.files.push_back(raw);
  FvFileSpec driver;
  driver.name = kFileC;
  driver.type = fv::kFileTypeDriver;
  driver.attributes = fv::kFfsAttribChecksum;
  driver.sections = {Section(0x13, Seq(3, 0x01)), Section(0x10, Seq(64, 0x80))};
  spec.files.push_back(driver);
  return spec;
}

// A function that returns a value can't use ASSERT_TRUE, so a failed parse is recorded and an
// empty ParsedFv comes back. Callers therefore need their own ASSERT on the number of files before
// they index into it.
ParsedFv MustParse(const Bytes &image) {
  FvParseError error;
  auto fv = ParseFv(image, &error);
  EXPECT_TRUE(fv.has_value()) << error.ToString();
  return fv ? std::move(*fv) : ParsedFv{};
}

// Adds n bytes as little-endian 16-bit words, keeping the low 16 bits. n must be even and no
// larger than b.size(), because the loop reads b[i + 1] without a check. The bytes 34 12 count as
// 0x1234.
std::uint16_t Sum16(const Bytes &b, std::size_t n) {
  std::uint16_t s = 0;
  for (std::size_t i = 0; i < n; i += 2) s = static_cast<std::uint16_t>(s + (b[i] | (b[i + 1] << 8)));
  return s;
}

// The parameter is the erase polarity. Both values must give the same logical contents, although
// free space and the stored file state differ.
class FvRoundTrip : public ::testing::TestWithParam<bool> {};

TEST_P(FvRoundTrip, WriterLayoutParsesBackToTheSameFilesAndSections) {
  const bool polarity = GetParam();
  const FvSpec spec = SampleSpec(polarity);
  Bytes image = BuildFv(spec);

  // Volume header.
  ASSERT_EQ(image.size(), 0x1000u);
  // The 72 bytes are 56 of fixed header, 8 for one block map entry and 8 for the terminator. The
  // checksum field lies inside that range, so a correct header sums to zero with nothing left out.
  EXPECT_EQ(Sum16(image, 72), 0) << "header words sum to 0";
  EXPECT_EQ(std::memcmp(image.data() + 40, "_FVH", 4), 0);
  EXPECT_EQ(image[55], 2) << "revision";
  EXPECT_EQ(image[48] | (image[49] << 8), 72) << "header with one block map entry and the terminator";
  // The attributes are a little-endian 32-bit field at offset 44, so bit 0x800 is bit 0x08 of byte
  // 45.
  EXPECT_EQ((image[45] & 0x08) != 0, polarity) << "EFI_FVB2_ERASE_POLARITY";
  const std::uint8_t erase = polarity ? 0xFF : 0x00;
  EXPECT_EQ(image.back(), erase) << "free space holds the erase byte";

  ParsedFv fv = MustParse(image);
  EXPECT_EQ(fv.erasePolarity, polarity);
  EXPECT_EQ(fv.fvLength, 0x1000u);
  EXPECT_TRUE(GuidEqual(fv.fileSystem, fv::kFileSystem2Guid));
  // ASSERT rather than EXPECT, since the loop and the references below index files 0 to 2 and must
  // not run on a shorter list.
  ASSERT_EQ(fv.files.size(), 3u);

  for (std::size_t i = 0; i < 3; ++i) {
    const FvFile &file = fv.files[i];
    SCOPED_TRACE(i);
    EXPECT_TRUE(GuidEqual(file.name, spec.files[i].name));
    EXPECT_EQ(file.type, spec.files[i].type);
    EXPECT_EQ(file.offset % 8, 0u) << "files are 8-byte aligned";
    EXPECT_EQ(file.state, fv::kFileStateValid);
    // Reads the raw byte from the image, because file.state already has the polarity removed. The
    // valid state 0x07 is stored as it is under polarity 0 and as its complement 0xF8 under
    // polarity 1.
    const std::uint8_t stored = image[file.offset + fv::kFileState];
    EXPECT_EQ(stored, polarity ? 0xF8 : 0x07) << "state bits are stored inverted under erase polarity 1";
  }
  // The first file follows the 72-byte header directly, as 72 is already a multiple of 8.
  EXPECT_EQ(fv.files[0].offset, 72u);

  const FvFile &a = fv.files[0];
  ASSERT_EQ(a.sections.size(), 3u);
  for (std::size_t j = 0; j < 3; ++j) {
    EXPECT_EQ(a.sections[j].offset % 4, 0u) << "sections are 4-byte aligned";
    EXPECT_EQ(a.sections[j].type, fv::kSectionRaw);
    auto data = fv.SectionData(a.sections[j]);
    EXPECT_EQ(Bytes(data.begin(), data.end()), spec.files[0].sections[j].data);
  }
  // 5 data bytes + 4 header = 9, so the next section starts 3 bytes later.
  EXPECT_EQ(a.sections[1].offset - a.sections[0].offset, 12u);
  EXPECT_EQ(image[a.sections[0].offset + 9], 0) << "section padding is zero";
  // This file doesn't set kFfsAttribChecksum, so its checksum byte holds the fixed value instead
  // of a sum over the data.
  EXPECT_EQ(image[a.offset + fv::kFileChecksumFile], fv::kFfsFixedChecksum);

  const FvFile &raw = fv.files[1];
  EXPECT_FALSE(raw.sectioned);
  EXPECT_TRUE(raw.sections.empty());
  auto rawData = fv.FileData(raw);
  EXPECT_EQ(Bytes(rawData.begin(), rawData.end()), Seq(13, 0x70));

  const FvFile &driver = fv.files[2];
  ASSERT_EQ(driver.sections.size(), 2u);
  EXPECT_EQ(driver.sections[0].type, 0x13);
  EXPECT_EQ(driver.sections[1].type, 0x10);
  // Starts from the stored checksum byte and adds each data byte modulo 256. If the data summed to
  // 0x30, the stored byte would have to be 0xD0 to bring the total back to 0.
  std::uint8_t dataSum = image[driver.offset + fv::kFileChecksumFile];
  for (auto b : fv.FileData(driver)) dataSum = static_cast<std::uint8_t>(dataSum + b);
  EXPECT_EQ(dataSum, 0) << "FFS_ATTRIB_CHECKSUM: data and checksum sum to 0";
  // Compares addresses, not contents: FindFile returns a pointer into fv.files, so the result is
  // usable only while fv lives and its file list stays unchanged.
  EXPECT_EQ(fv.FindFile(kFileC), &fv.files[2]);
}

INSTANTIATE_TEST_SUITE_P(ErasePolarity, FvRoundTrip, ::testing::Bool(),
                         [](const auto &p) { return p.param ? "One" : "Zero"; });

TEST(FvWriter, LargeSectionsAndLargeFiles) {
  FvSpec spec;
  spec.fileSystem = fv::kFileSystem3Guid;
  FvFileSpec file = RawSectionFile(kFileA, {Seq(10, 1)});
  file.sections[0].extendedHeader = true;
  file.largeHeader = true;
  spec.files.push_back(file);
  ParsedFv fv = MustParse(BuildFv(spec));
  ASSERT_EQ(fv.files.size(), 1u);
  EXPECT_EQ(fv.files[0].headerSize, 32u);
  ASSERT_EQ(fv.files[0].sections.size(), 1u);
  EXPECT_EQ(fv.files[0].sections[0].headerSize, 8u);
  auto data = fv.SectionData(fv.files[0].sections[0]);
  EXPECT_EQ(Bytes(data.begin(), data.end()), Seq(10, 1));

  // In an FFS2 volume the DXE core checks a large file, then steps over it.
  spec.fileSystem = fv::kFileSystem2Guid;
  spec.files.push_back(RawSectionFile(kFileB, {Seq(4, 2)}));
  ParsedFv ffs2 = MustParse(BuildFv(spec));
  ASSERT_EQ(ffs2.files.size(), 1u);
  EXPECT_TRUE(GuidEqual(ffs2.files[0].name, kFileB));
  spec.files[0].badDataChecksum = true;
  FvParseError error;
  EXPECT_FALSE(ParseFv(BuildFv(spec), &error).has_value());
  EXPECT_NE(error.message.find("data checksum"), std::string::npos) << error.ToString();
}

TEST(FvWriter, RefusesFilesThatDoNotFitTheGivenLength) {
  FvSpec spec = SampleSpec(true);
  // 0x80 is 128 bytes. After the 72-byte volume header 56 remain, while the first file alone takes
  // 85: 24 of header, then sections of 12, 44 and 5 bytes.
  spec.length = 0x80;
  EXPECT_THROW(BuildFv(spec), FvSpecError);
  // This length has ample room for the files, so the refusal can come only from the block size
  // rule.
  spec.length = 0x1800;  // not a multiple of the block size
  EXPECT_THROW(BuildFv(spec), FvSpecError);
}

// The DXE core's walk, one file state at a time: a first file in that
// state, then a valid file. Header-invalid and under-construction headers
// are stepped over one header at a time, deleted files by their size; any
// other state, a header-valid file whose data is not, or a wrong data
// checksum (deleted files included) makes the volume corrupted, which the
// DXE core gives no FV2 for.
TEST(FvParser, FollowsTheDxeCoreWalkForEachFileState) {
  enum Outcome { kListed, kLeftOut, kCorrupted };
  struct Case {
    const char *what;
    std::uint8_t type;
    std::uint8_t state;
    Bytes raw;  // a RAW file of these bytes; else a header-only FREEFORM file
    bool badDataChecksum;
    Outcome outcome;
    const char *message;  // part of the error, for kCorrupted
  };
  const Case cases[] = {
      {"data valid", fv::kFileTypeFreeform, 0x07, {}, false, kListed, ""},
      {"marked for update", fv::kFileTypeFreeform, 0x0F, {}, false, kListed, ""},
      {"data valid, no lower bits", fv::kFileTypeFreeform, 0x04, {}, false, kListed, ""},
      {"pad file", fv::kFileTypePad, 0x07, {}, false, kLeftOut, ""},
      {"deleted", fv::kFileTypeFreeform, 0x17, {}, false, kLeftOut, ""},
      {"deleted, data never valid", fv::kFileTypeFreeform, 0x13, {}, false, kLeftOut, ""},
      {"header under construction", fv::kFileTypeFreeform, 0x01, {}, false, kLeftOut, ""},
      {"header invalid", fv::kFileTypeFreeform, 0x27, {}, false, kLeftOut, ""},
      {"header valid, data not", fv::kFileTypeFreeform, 0x03, {}, false, kCorrupted, "its data is not"},
      {"undefined state 0x47", fv::kFileTypeFreeform, 0x47, {}, false, kCorrupted, "undefined (0x47)"},
      {"undefined state 0x80", fv::kFileTypeFreeform, 0x87, {}, false, kCorrupted, "undefined (0x87)"},
      {"no state bit", fv::kFileTypeFreeform, 0x00, {}, false, kCorrupted, "undefined (0x00)"},
      {"header invalid, then bytes that are no header", fv::kFileTypeRaw, 0x27, Bytes(24, 0x47), false, kCorrupted,
       "undefined"},
      {"data checksum wrong", fv::kFileTypeFreeform, 0x07, {}, true, kCorrupted, "not 0xAA"},
      {"deleted, data checksum wrong", fv::kFileTypeFreeform, 0x17, {}, true, kCorrupted, "not 0xAA"},
      {"marked for update, data checksum wrong", fv::kFileTypeFreeform, 0x0F, {}, true, kCorrupted, "not 0xAA"},
  };
  for (bool polarity : {true, false}) {
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.what) + (polarity ? " (polarity 1)" : " (polarity 0)"));
      FvSpec spec;
      spec.erasePolarity = polarity;
      FvFileSpec first = RawSectionFile(kFileB, {});
      first.type = c.type;
      first.state = c.state;
      first.data = c.raw;
      first.badDataChecksum = c.badDataChecksum;
      spec.files.push_back(first);
      spec.files.push_back(RawSectionFile(kFileA, {Seq(4, 0x20)}));
      FvParseError error;
      auto fv = ParseFv(BuildFv(spec), &error);
      if (c.outcome == kCorrupted) {
        ASSERT_FALSE(fv.has_value());
        EXPECT_EQ(error.message.rfind("volume corrupted: ", 0), 0u) << error.ToString();
        EXPECT_NE(error.message.find(c.message), std::string::npos) << error.ToString();
        EXPECT_GE(error.offset, 0x48u) << "names the place in the first file";
        EXPECT_LT(error.offset, 0x48u + 48) << error.ToString();
        continue;
      }
      ASSERT_TRUE(fv.has_value()) << error.ToString();
      ASSERT_EQ(fv->files.size(), c.outcome == kListed ? 2u : 1u);
      EXPECT_TRUE(GuidEqual(fv->files.back().name, kFileA)) << "the file after it is still found";
      EXPECT_EQ(fv->FindFile(kFileB) != nullptr, c.outcome == kListed);
    }
  }
}

// A large file's header that is not valid is stepped over as 32 bytes;
// a valid large file in an FFS2 volume is checked, then stepped over.
TEST(FvParser, StepsOverLargeHeadersByTheirOwnSize) {
  FvSpec spec;
  spec.fileSystem = fv::kFileSystem3Guid;
  FvFileSpec invalid = RawSectionFile(kFileB, {});
  invalid.largeHeader = true;
  invalid.state = 0x27;
  spec.files.push_back(invalid);
  spec.files.push_back(RawSectionFile(kFileA, {Seq(4, 0x20)}));
  ParsedFv fv = MustParse(BuildFv(spec));
  ASSERT_EQ(fv.files.size(), 1u);
  EXPECT_EQ(fv.files[0].offset, 0x48u + 32);
}

// The volume's name lives in an extended header that the volume header points to by offset. The
// test places that header inside a pad file, then patches the finished image to point at it.
TEST(FvParser, ReadsTheExtendedHeaderName) {
  FvSpec spec;
  FvFileSpec pad;
  pad.name = EFI_GUID{};
  pad.type = fv::kFileTypePad;
  // The extended header is a 16-byte GUID followed by a 32-bit size. The size counts the header
  // itself, hence 20 in its low byte.
  Bytes ext(20, 0);
  std::memcpy(ext.data(), &kFileC, 16);
  ext[16] = 20;
  pad.data = ext;
  spec.files.push_back(pad);
  spec.files.push_back(RawSectionFile(kFileA, {Seq(4, 0)}));
  Bytes image = BuildFv(spec);
  // The extended header is the pad file's data, after its 24-byte header.
  image[fv::kHdrExtHeaderOffset] = 72 + 24;
  // The offset just written changed the header sum, so the checksum has to be made again. The old
  // value is cleared first, or it would be counted in the new sum. If the other words add up to
  // 0x1234, fix becomes 0xEDCC and the total wraps to 0.
  image[fv::kHdrChecksum] = 0;
  image[fv::kHdrChecksum + 1] = 0;
  std::uint16_t fix = static_cast<std::uint16_t>(0x10000 - Sum16(image, 72));
  image[fv::kHdrChecksum] = static_cast<std::uint8_t>(fix);
  image[fv::kHdrChecksum + 1] = static_cast<std::uint8_t>(fix >> 8);
  ParsedFv fv = MustParse(image);
  ASSERT_TRUE(fv.fvName.has_value());
  EXPECT_TRUE(GuidEqual(*fv.fvName, kFileC));
  // The pad file supplies the name but is itself left out of the list, so one file remains.
  ASSERT_EQ(fv.files.size(), 1u);
}

// One row of the refusal table. Either hook may be nullptr, which leaves the std::function empty.
// The name becomes part of the test name, so it must be unique and hold only letters, digits and
// underscores.
struct Corruption {
  const char *name;
  std::function<void(FvSpec &)> spec;  // applied before writing
  std::function<void(Bytes &)> bytes;  // applied after writing
  const char *message;                 // part of the parser's error
};

class FvCorruption : public ::testing::TestWithParam<Corruption> {};

TEST_P(FvCorruption, IsRefusedWithAnError) {
  const Corruption &c = GetParam();
  FvSpec spec = SampleSpec(true);
  // Calling an empty std::function throws std::bad_function_call, so each hook is tested before
  // use.
  if (c.spec) c.spec(spec);
  Bytes image = BuildFv(spec);
  if (c.bytes) c.bytes(image);
  FvParseError error;
  EXPECT_FALSE(ParseFv(image, &error).has_value());
  // Matching the message matters as much as the refusal: an image turned away for some other
  // reason would otherwise pass as the intended case.
  EXPECT_NE(error.message.find(c.message), std::string::npos) << error.ToString();
}

// The file indices follow SampleSpec. A wrong data checksum on files[2] fails the computed sum,
// while on files[0] it fails the fixed value. The signature override differs from "_FVH" only in
// its first byte, 0x5E for 0x5F. Section sizes are judged against their own limits: 100 bytes runs
// past the end of the file, and 3 is less than the 4-byte section header. In the last row a size
// of FF FF FF announces an extended size, but only two of its four bytes follow.
const Corruption kCorruptions[] = {
    {"ImageShorterThanHeader", nullptr, [](Bytes &b) { b.resize(40); }, "too short"},
    {"BadSignature", [](FvSpec &s) { s.signatureOverride = 0x4856465E; }, nullptr, "signature"},
    {"BadHeaderChecksum", [](FvSpec &s) { s.badHeaderChecksum = true; }, nullptr, "header checksum"},
    {"BadRevision", [](FvSpec &s) { s.revisionOverride = 1; }, nullptr, "revision"},
    {"UnknownFileSystem", [](FvSpec &s) { s.fileSystem = kFileA; }, nullptr, "not FFS2 or FFS3"},
    {"FvLengthPastImage", [](FvSpec &s) { s.truncateTo = 0x800; }, nullptr, "exceeds the image size"},
    {"BlockMapDisagreesWithFvLength", [](FvSpec &s) { s.fvLengthOverride = 0x800; }, nullptr, "block map covers"},
    {"HeaderLengthPastVolume", [](FvSpec &s) { s.headerLengthOverride = 0x2000; }, nullptr, "HeaderLength"},
    {"BadFileHeaderChecksum", [](FvSpec &s) { s.files[1].badHeaderChecksum = true; }, nullptr, "file header checksum"},
    {"BadFileDataChecksum", [](FvSpec &s) { s.files[2].badDataChecksum = true; }, nullptr, "data checksum is wrong"},
    {"FileChecksumNotFixedValue", [](FvSpec &s) { s.files[0].badDataChecksum = true; }, nullptr, "not 0xAA"},
    {"FileSizePastVolumeEnd", [](FvSpec &s) { s.files[2].sizeOverride = 0x2000; }, nullptr,
     "past the end of the volume"},
    {"FileSizeSmallerThanHeader", [](FvSpec &s) { s.files[1].sizeOverride = 10; }, nullptr, "smaller than its header"},
    {"SectionSizePastFileEnd", [](FvSpec &s) { s.files[0].sections[2].sizeOverride = 100; }, nullptr,
     "past the end of its file"},
    {"SectionSizeSmallerThanHeader", [](FvSpec &s) { s.files[0].sections[1].sizeOverride = 3; }, nullptr,
     "smaller than its header"},
    {"TruncatedSectionHeader",
     [](FvSpec &s) {
       // Valid sections come first, so the parser has to walk through them before it meets the
       // broken end.
       Bytes data = BuildSections(s.files[0].sections);
       // Pads to the next 4-byte boundary, where a section header is expected. 61 bytes get 3
       // zeros to reach 64; the outer % 4 keeps an aligned length from gaining 4. The two bytes
       // added next are then too few for a header.
       data.resize(data.size() + (4 - data.size() % 4) % 4, 0);
       data.push_back(0x05);
       data.push_back(0x00);
       s.files[0].data = data;
     },
     nullptr, "truncated section header"},
    {"TruncatedExtendedSectionHeader", [](FvSpec &s) { s.files[0].data = Bytes{0xFF, 0xFF, 0xFF, 0x19, 0x08, 0x00}; },
     nullptr, "truncated extended section header"},
};

INSTANTIATE_TEST_SUITE_P(Malformed, FvCorruption, ::testing::ValuesIn(kCorruptions),
                         [](const auto &p) { return std::string(p.param.name); });

TEST(FvParser, NeverReadsOutsideTruncatedOrScrambledImages) {
  // Under the sanitizers this shows that no cut and no flipped byte makes
  // the parser read outside the image; here it shows it never crashes and
  // always answers.
  const Bytes image = BuildFv(SampleSpec(true));
  // The header still states a length of 0x1000, so any cut below 0x200 must be refused, whether it
  // falls inside the header or in the files.
  for (std::size_t n = 0; n < 0x200; ++n) {
    Bytes cut(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(n));
    FvParseError error;
    EXPECT_FALSE(ParseFv(cut, &error).has_value()) << n;
  }
  // A fixed seed makes each run try the same changes, so a failure can be repeated.
  std::mt19937 random(1234);
  unsigned parsed = 0;
  for (int round = 0; round < 3000; ++round) {
    Bytes scrambled = image;
    // 0x180 is 384. The header and the three files, packed on 8-byte boundaries, end at about byte
    // 300, so most changes hit real structure and a few land in free space.
    std::size_t at = random() % 0x180;
    scrambled[at] = static_cast<std::uint8_t>(random());
    FvParseError error;
    auto fv = ParseFv(scrambled, &error);
    if (fv) {
      ++parsed;
      for (const auto &file : fv->files) {
        // A change may leave the image acceptable, and then what the parser reports must still
        // nest: sections within their file, files within the image. Callers slice the image by
        // these numbers.
        ASSERT_LE(file.offset + file.size, fv->image.size());
        for (const auto &section : file.sections)
          ASSERT_LE(section.dataOffset + section.dataSize, file.offset + file.size);
      }
    } else {
      EXPECT_FALSE(error.message.empty());
    }
  }
  // Guards against an empty test: if no scrambled image parsed, the bounds checks above would
  // never run. Changes to the data of the first file go unnoticed because its checksum is a fixed
  // value.
  EXPECT_GT(parsed, 0u) << "some changes (file contents) leave a valid image";
}

// The volumes `pelorin-sim fv build` wrote at build time from the iasl-built tables.
std::string FixturePath(const std::string &relative) {
  return std::string(PELORIN_BINARY_DIR) + "/Fixtures/" + relative;
}

TEST(FvFixtures, DefaultVolumeHoldsTheCompiledTablesInOrder) {
  ParsedFv fv = LoadFvFile(FixturePath("Fv/ApeiSsdt.fv"));
  EXPECT_TRUE(fv.erasePolarity);
  const FvFile *file = fv.FindFile(kFileA);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->type, fv::kFileTypeFreeform);
  ASSERT_EQ(file->sections.size(), 3u);
  // Two of the tables share the OEM table ID "ApeiSsdt", so the ID alone can't prove the order.
  // Comparing each section with the bytes of its .aml file does.
  const char *expected[][2] = {
      {"Acpi/ApeiSsdt1.aml", "ApeiSsdt"}, {"Acpi/OtherSsdt.aml", "OtherTbl"}, {"Acpi/ApeiSsdt2.aml", "ApeiSsdt"}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i][0]);
    Bytes aml = ReadBinaryFile(FixturePath(expected[i][0]));
    auto data = fv.SectionData(file->sections[i]);
    EXPECT_EQ(file->sections[i].type, fv::kSectionRaw);
    EXPECT_EQ(Bytes(data.begin(), data.end()), aml);
    auto table = AcpiTableAt(data);
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(table->signature, "SSDT");
    EXPECT_EQ(table->oemTableId, expected[i][1]);
    EXPECT_EQ(table->length, aml.size()) << "iasl's Length matches the section";
  }
  std::string listing = ListFv(fv);
  EXPECT_NE(listing.find("ACPI SSDT \"OtherTbl\""), std::string::npos) << listing;
}

// "ApeiSsdt" and "ApeiSSdt" differ only in the case of one letter. The list must keep both
// spellings, in section order, so the names can't be folded or merged on the way.
TEST(FvFixtures, CaseVariantTableCarriesItsOwnOemTableId) {
  ParsedFv fv = LoadFvFile(FixturePath("Fv/ApeiSsdtMixed.fv"));
  const FvFile *file = fv.FindFile(kFileA);
  ASSERT_NE(file, nullptr);
  std::vector<std::string> ids;
  for (const auto &section : file->sections) {
    // AcpiTableAt is asked only about raw sections, so a section of another type doesn't trip the
    // ASSERT below.
    if (section.type != fv::kSectionRaw) continue;
    auto table = AcpiTableAt(fv.SectionData(section));
    ASSERT_TRUE(table.has_value());
    ids.push_back(table->oemTableId);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"ApeiSsdt", "ApeiSSdt", "OtherTbl", "ApeiSsdt"}));
  EXPECT_EQ(LoadFvFile(FixturePath("Fv/NoApeiSsdt.fv")).FindFile(kFileA), nullptr);
}

TEST(FvDescriptionJson, BuildsTheDescribedVolume) {
  // Mixes the accepted spellings on purpose: a lower-case GUID, a section type by name and by
  // number, and hex digits with and without spaces.
  auto json = nlohmann::json::parse(R"({
    "erasePolarity": 0, "blockSize": 512,
    "files": [
      { "guid": "e778ff4c-980b-4bc5-b278-22590221f735", "type": "FREEFORM", "checksum": true,
        "sections": [ { "type": "RAW", "hex": "01 02 03" }, { "type": "0x15", "hex": "4100" } ] },
      { "guid": "11111111-2222-3333-4444-555555555555", "type": "RAW", "hex": "AABB" }
    ] })");
  ParsedFv fv = MustParse(BuildFv(ParseFvDescription(json, "", ".")));
  EXPECT_FALSE(fv.erasePolarity);
  // No length is given. The contents need about 138 bytes, so a single 512-byte block holds them.
  EXPECT_EQ(fv.fvLength, 512u);
  ASSERT_EQ(fv.files.size(), 2u);
  EXPECT_EQ(fv.files[0].attributes & fv::kFfsAttribChecksum, fv::kFfsAttribChecksum);
  ASSERT_EQ(fv.files[0].sections.size(), 2u);
  EXPECT_EQ(fv.files[0].sections[1].type, 0x15);
  EXPECT_EQ(fv.files[1].dataSize, 2u);
}

TEST(FvDescriptionJson, ErrorsNameThePlace) {
  struct Case {
    const char *json;
    const char *place;
  };
  // The expected places are paths into the JSON. A bad value is reported at its own key, and a
  // missing guid at the file that lacks it. "ABC" is refused for its odd number of digits, and
  // "0x" has no digits at all.
  const Case cases[] = {
      {R"({"files": [{"guid": "not-a-guid"}]})", "/files/0/guid"},
      {R"({"files": [{"guid": "E778FF4C-980B-4BC5-B278-22590221F735", "type": "FREE"}]})", "/files/0/type"},
      {R"({"files": [{"guid": "E778FF4C-980B-4BC5-B278-22590221F735", "sections": [{"type": "RAW", "hex": "ABC"}]}]})",
       "/files/0/sections/0/hex"},
      {R"({"files": [{"guid": "E778FF4C-980B-4BC5-B278-22590221F735", "sections": [{"type": "RAW", "file": "nope.aml"}]}]})",
       "/files/0/sections/0/file"},
      {R"({"blockSize": "0x"})", "/blockSize"},
      {R"({"colour": 1})", "/colour"},
      {R"({"files": [{"type": "RAW"}]})", "/files/0"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.json);
    try {
      ParseFvDescription(nlohmann::json::parse(c.json), "", "/nonexistent");
      // FAIL returns from the test, so the first description wrongly accepted ends the loop. An
      // exception of another type isn't caught here and fails the test as well.
      FAIL() << "accepted";
    } catch (const DescriptionError &e) {
      // rfind with start position 0 can match only at the beginning, so this asks whether the
      // message starts with the place.
      EXPECT_EQ(std::string(e.what()).rfind(c.place, 0), 0u) << e.what();
    }
  }
}

}  // namespace

namespace {

// A file of 16 MiB or more needs the large-file header of FFS3: left to
// the default the volume becomes FFS3 and reads back; declared FFS2 it is
// refused when built, not written in a form no reader accepts.
TEST(FvDescriptionJson, LargeFilesNeedFfs3) {
  const TempDir dir("pelorin-fv-large");
  WriteBinaryFile(dir / "big.bin", Bytes(20u << 20, 0x5A));
  const std::string files =
      R"("files": [{"guid": "E778FF4C-980B-4BC5-B278-22590221F735", "sections": [{"type": "RAW", "file": "big.bin"}]}])";

  ParsedFv fv = MustParse(BuildFv(ParseFvDescription(nlohmann::json::parse("{" + files + "}"), "", dir.Path())));
  EXPECT_TRUE(GuidEqual(fv.fileSystem, fv::kFileSystem3Guid));
  ASSERT_EQ(fv.files.size(), 1u);
  EXPECT_EQ(fv.files[0].headerSize, fv::kFileHeader2Size);
  ASSERT_EQ(fv.files[0].sections.size(), 1u);
  EXPECT_EQ(fv.files[0].sections[0].headerSize, fv::kSectionHeader2Size);
  EXPECT_EQ(fv.files[0].sections[0].dataSize, 20u << 20);

  try {
    ParseFvDescription(nlohmann::json::parse(R"({"fileSystem": "FFS2", )" + files + "}"), "", dir.Path());
    FAIL() << "an FFS2 volume with a 20 MiB file was accepted";
  } catch (const DescriptionError &e) {
    EXPECT_EQ(std::string(e.what()).rfind("/files/0: ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("only an FFS3 volume holds"), std::string::npos) << e.what();
  }
}

// A GUID_DEFINED section: its GUID, its 24-byte header, then its data.
Bytes GuidDefined(const EFI_GUID &definition, std::uint16_t attributes, const Bytes &inner) {
  Bytes data(20 + inner.size(), 0);
  std::memcpy(data.data(), &definition, sizeof definition);
  data[16] = 24;  // DataOffset: from the start of the section
  data[18] = static_cast<std::uint8_t>(attributes);
  std::copy(inner.begin(), inner.end(), data.begin() + 20);
  return data;
}

// Widens each character to two bytes, low byte first, and ends with a 16-bit zero. This suits
// ASCII text only. "AB" becomes 41 00 42 00 00 00.
Bytes Ucs2(const char *text) {
  Bytes out;
  for (; *text != 0; ++text) {
    out.push_back(static_cast<std::uint8_t>(*text));
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

TEST(FvListJson, HasTheDocumentedShapeAndOpensWhatNeedsNoDecoder) {
  // 36 bytes is the size of the common ACPI table header, so this is a table without a body. The
  // signature is at offset 0, the length at 4 and the OEM table ID at 16.
  Bytes table(36, 0);
  std::memcpy(table.data(), "SSDT", 4);
  table[4] = 36;
  std::memcpy(table.data() + 16, "ApeiSsdt", 8);

  // Inner volume, carried in an FV_IMAGE section.
  FvSpec inner;
  inner.files.push_back(RawSectionFile(kFileC, {table}));
  const Bytes innerImage = BuildFv(inner);

  FvSpec spec;
  FvFileSpec named = RawSectionFile(kFileA, {table});
  named.sections.push_back(Section(0x15, Ucs2("ApeiSsdt")));
  spec.files.push_back(named);
  FvFileSpec guided;
  guided.name = kFileB;
  guided.type = fv::kFileTypeFreeform;
  const Bytes rawInside = BuildSections({Section(fv::kSectionRaw, table)});
  guided.sections.push_back(Section(0x02, GuidDefined(kFileC, 0, rawInside)));    // readable as it is
  // Attribute bit 0x01 says the data must be processed before use. The listing has to report this
  // section as not opened instead of reading its bytes as sections.
  guided.sections.push_back(Section(0x02, GuidDefined(kFileA, 1, Bytes(8, 0))));  // needs processing
  guided.sections.push_back(Section(0x17, innerImage));
  spec.files.push_back(guided);
  const ParsedFv fv = MustParse(BuildFv(spec));

  const nlohmann::json j = FlashImageJson(ReadFlashImage(fv.image));
  ASSERT_EQ(j["volumes"].size(), 1u);
  const auto &volume = j["volumes"][0];
  EXPECT_EQ(volume["offset"], 0u);
  EXPECT_EQ(volume["length"], fv.fvLength);
  EXPECT_TRUE(volume["fvName"].is_null());
  ASSERT_EQ(volume["files"].size(), 2u);

  const auto &first = volume["files"][0];
  EXPECT_EQ(first["guid"], GuidToString(kFileA));
  EXPECT_EQ(first["type"], "FREEFORM");
  EXPECT_EQ(first["name"], "ApeiSsdt");
  EXPECT_EQ(first["offset"], fv.files[0].offset);
  EXPECT_EQ(first["size"], fv.files[0].size);
  EXPECT_TRUE(first["checksumOk"].get<bool>());
  ASSERT_EQ(first["sections"].size(), 2u);
  // Compares the whole object, so an extra key fails as surely as a missing one. The length 40 is
  // the 4-byte section header plus the 36-byte table.
  EXPECT_EQ(first["sections"][0],
            (nlohmann::json{{"type", "RAW"},
                            {"offset", fv.files[0].sections[0].offset},
                            {"length", 40},
                            {"acpi", {{"signature", "SSDT"}, {"oemTableId", "ApeiSsdt"}, {"length", 36}}}}));

  const auto &second = volume["files"][1];
  EXPECT_TRUE(second["name"].is_null());
  ASSERT_EQ(second["sections"].size(), 3u);
  const auto &open = second["sections"][0];
  EXPECT_EQ(open["guidDefinition"], GuidToString(kFileC));
  EXPECT_TRUE(open["opened"].get<bool>());
  ASSERT_EQ(open["sections"].size(), 1u);
  EXPECT_EQ(open["sections"][0]["acpi"]["oemTableId"], "ApeiSsdt");
  EXPECT_FALSE(second["sections"][1]["opened"].get<bool>());
  EXPECT_FALSE(second["sections"][1].contains("sections"));

  const auto &image = second["sections"][2];
  EXPECT_EQ(image["type"], "FIRMWARE_VOLUME_IMAGE");
  ASSERT_EQ(image["volumes"].size(), 1u);
  // The inner volume starts where the section's data starts, and that offset is already counted
  // from the start of the outer image.
  const std::size_t innerOffset = fv.files[1].sections[2].dataOffset;
  EXPECT_EQ(image["volumes"][0]["offset"], innerOffset);
  ASSERT_EQ(image["volumes"][0]["files"].size(), 1u);
  EXPECT_GT(image["volumes"][0]["files"][0]["offset"].get<std::size_t>(), innerOffset)
      << "offsets count from the start of the image given";
}

}  // namespace
