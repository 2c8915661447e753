// pelorin-sim fv extract and fv find on a small image made with the
// volume writer: a named driver, a file whose EFI standard COMPRESSION
// section hides text, a nested volume inside an LZMA section holding the
// DXE core, a RAW file. Extraction must give back each body byte for byte
// with index.json naming what it wrote, and must write nothing outside
// its directory whatever the names in the image; find must place each
// match where extract writes it. Each test works in a directory of its
// own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "Host/Base/Guid.h"
#include "Host/Base/TempDir.h"
#include "Host/Formats/FlashImagePaths.h"
#include "Host/Formats/FvFormat.h"
#include "Host/Formats/FvWriter.h"
#include "Host/Formats/JsonValues.h"
#include "Tests/Data/SectionFixtures.h"
#include "Tests/Sim/RunSim.h"

namespace pelorin::host {
namespace {

namespace fs = std::filesystem;
using namespace pelorin::host::fixtures;
using pelorin::test::RunSim;

constexpr EFI_GUID kPacked = {0xE778FF4C, 0x980B, 0x4BC5, {0xB2, 0x78, 0x22, 0x59, 0x02, 0x21, 0xF7, 0x35}};
constexpr EFI_GUID kOuterFile = {0x9E21FD93, 0x9C72, 0x4C15, {0x8C, 0x4B, 0xE7, 0x7F, 0x1D, 0xB2, 0xD7, 0x92}};
constexpr EFI_GUID kDxeCore = {0xD6A2CB7F, 0x6A18, 0x4E2F, {0xB4, 0x3B, 0x99, 0x20, 0xA7, 0x33, 0x70, 0x0A}};
constexpr EFI_GUID kRawFile = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr EFI_GUID kOuterName = {0x6938079B, 0xB503, 0x4E3D, {0x9D, 0x24, 0xB2, 0x83, 0x37, 0xA2, 0x58, 0x01}};
constexpr EFI_GUID kInnerName = {0x6938079B, 0xB503, 0x4E3D, {0x9D, 0x24, 0xB2, 0x83, 0x37, 0xA2, 0x58, 0x02}};

const char *const kVolume = "volume0-0x0-6938079B-B503-4E3D-9D24-B28337A25801";

Bytes Text(const std::string &s) {
  return Bytes(s.begin(), s.end());
}

// The bodies the fixture's sections hold, to compare with what is written.
const Bytes kPe = Text("MZ, a driver's image: PE32 body");
const Bytes kCorePe = Text("MZ, the DXE core");
const Bytes kHidden = [] {
  Bytes b = Text("plain HiddenText then wide ");
  const Bytes wide = Ucs2("WideText");
  b.insert(b.end(), wide.begin(), wide.end());
  return b;
}();
const Bytes kTe = Text("VZ, a TE image");
const Bytes kRawData = {0xDE, 0xAD, 0xBE, 0xEF, 0x01};

Bytes PackedStream() {
  return SectionStream({Section(fv::kSectionRaw, kHidden), Section(EFI_SECTION_TE, kTe)});
}

Bytes InnerVolume() {
  FvSpec spec;
  spec.fvName = kInnerName;
  spec.files = {File(kDxeCore, fv::kFileTypeDxeCore, {Section(EFI_SECTION_PE32, kCorePe), UiSection("DxeCore")})};
  return BuildFv(spec);
}

Bytes FixtureImage() {
  Bytes packed = PackedStream();
  Bytes compression(fv::kCompressionHeaderSize, 0);
  const auto length = static_cast<std::uint32_t>(packed.size());
  std::memcpy(compression.data() + fv::kCompressionUncompressedLength, &length, sizeof length);
  compression[fv::kCompressionType] = fv::kStandardCompression;
  const Bytes efi = EfiCompressed(packed);
  compression.insert(compression.end(), efi.begin(), efi.end());
  const Bytes nested = SectionStream({Section(fv::kSectionFirmwareVolumeImage, InnerVolume())});
  FvSpec spec;
  spec.fvName = kOuterName;
  spec.files = {
      File(kDriver, fv::kFileTypeDriver, {Section(EFI_SECTION_PE32, kPe), UiSection("Pelorin")}),
      File(kPacked, fv::kFileTypeFreeform, {Section(fv::kSectionCompression, compression)}),
      File(kOuterFile, fv::kFileTypeFirmwareVolumeImage,
           {Section(fv::kSectionGuidDefined, Guided(fv::kLzmaCustomDecompressGuid, 1, Lzma(nested)))}),
  };
  FvFileSpec raw;
  raw.name = kRawFile;
  raw.type = fv::kFileTypeRaw;
  raw.data = kRawData;
  spec.files.push_back(raw);
  return BuildFv(spec);
}

Bytes ReadBytes(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every entry under `dir`, relative, without following links.
std::set<std::string> Entries(const fs::path &dir) {
  std::set<std::string> out;
  for (const auto &e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

class FvTools : public ::testing::Test {
 protected:
  void SetUp() override { WriteBinaryFile(temp_ / "image.fv", FixtureImage()); }
  std::string Image() const { return (temp_ / "image.fv").string(); }
  std::string Out() const { return (temp_ / "out").string(); }
  // "@" in `text` stands for the test's directory.
  std::string Expand(const std::string &text) const {
    std::string out;
    for (char c : text) out += c == '@' ? temp_.Path().string() : std::string(1, c);
    return out;
  }
  TempDir temp_{"pelorin-fvtools"};
};

const std::string kDriverDir = std::string(kVolume) + "/Pelorin-1F4FD693-73FA-4374-9080-82C49A04618C";
const std::string kPackedDir = std::string(kVolume) + "/E778FF4C-980B-4BC5-B278-22590221F735/0-COMPRESSION";
const std::string kLzmaDir = std::string(kVolume) + "/9E21FD93-9C72-4C15-8C4B-E77F1DB2D792/0-GUID_DEFINED-LZMA";
const std::string kCoreDir = kLzmaDir +
                             "/0-FIRMWARE_VOLUME_IMAGE/volume0-0x4-6938079B-B503-4E3D-9D24-B28337A25802/"
                             "DxeCore-D6A2CB7F-6A18-4E2F-B43B-9920A733700A";
const std::string kRawDir = std::string(kVolume) + "/11111111-2222-3333-4444-555555555555";

TEST_F(FvTools, ExtractWritesEveryBodyAndDecodedContents) {
  std::string out;
  ASSERT_EQ(RunSim("fv extract " + Image() + " --out " + Out(), &out), 0) << out;
  EXPECT_NE(out.find("wrote " + Out() + ": 2 volumes, 5 files,"), std::string::npos) << out;
  const fs::path dir = Out();
  const std::pair<std::string, Bytes> bodies[] = {
      {kDriverDir + "/0-PE32.efi", kPe},
      {kDriverDir + "/1-USER_INTERFACE.bin", Put16(Ucs2("Pelorin"), 0)},
      {kPackedDir + "/decoded.bin", PackedStream()},
      {kPackedDir + "/0-RAW.bin", kHidden},
      {kPackedDir + "/1-TE.te", kTe},
      {kCoreDir + "/0-PE32.efi", kCorePe},
      {kLzmaDir + "/0-FIRMWARE_VOLUME_IMAGE/volume0-0x4-6938079B-B503-4E3D-9D24-B28337A25802/volume.fv", InnerVolume()},
      {kRawDir + "/body.bin", kRawData},
      {std::string(kVolume) + "/volume.fv", FixtureImage()},
  };
  for (const auto &[path, bytes] : bodies) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ReadBytes(dir / path), bytes);
  }
  // The compressed body as stored is there too, beside its decoding.
  EXPECT_TRUE(fs::is_regular_file(dir / kPackedDir / "body.bin"));
  EXPECT_TRUE(fs::is_regular_file(dir / kLzmaDir / "body.bin"));

  // index.json is the listing's tree with a path for each thing written,
  // and each path is there.
  nlohmann::json index = nlohmann::json::parse(ReadBytes(dir / "index.json"));
  std::size_t paths = 0;
  std::function<void(nlohmann::json &)> strip = [&](nlohmann::json &j) {
    if (j.is_object() && j.contains("path")) {
      EXPECT_TRUE(fs::exists(dir / j["path"].get<std::string>())) << j["path"];
      j.erase("path");
      ++paths;
    }
    if (j.is_structured()) {
      for (auto &child : j) strip(child);
    }
  };
  strip(index);
  // Volumes 2; files 5 (the pad file holding the extended header among
  // them); sections: 2 + 1 + 2 inside it + 1 + 1 + 2 in the core.
  EXPECT_EQ(paths, 2u + 5u + 9u);
  std::string listing;
  ASSERT_EQ(RunSim("fv list --json " + Image(), &listing, false), 0) << listing;
  EXPECT_EQ(index, nlohmann::json::parse(listing));
}

TEST_F(FvTools, ExtractSelectsFilesByGuidAndType) {
  struct Case {
    const char *arguments;
    std::vector<std::string> written;  // directories that must be there
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"--guid 1f4fd693-73fa-4374-9080-82c49a04618c", {kDriverDir}, {kPackedDir, kLzmaDir, kRawDir}},
      // A file inside a nested volume: the way to it, and only that.
      {"--type DXE_CORE", {kCoreDir + "/0-PE32.efi"}, {kDriverDir, kRawDir, kLzmaDir + "/body.bin"}},
      {"--type 0x01", {kRawDir + "/body.bin"}, {kDriverDir, kPackedDir}},
      // Any GUID, any type.
      {"--type RAW --guid E778FF4C-980B-4BC5-B278-22590221F735", {kRawDir, kPackedDir}, {kDriverDir, kLzmaDir}},
      {"--type FIRMWARE_VOLUME_IMAGE", {kCoreDir, kLzmaDir + "/decoded.bin"}, {kDriverDir}},
  };
  int n = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.arguments);
    const fs::path dir = temp_ / ("out" + std::to_string(n++));
    std::string out;
    ASSERT_EQ(RunSim("fv extract " + Image() + " --out " + dir.string() + " " + c.arguments, &out), 0) << out;
    for (const auto &p : c.written) EXPECT_TRUE(fs::exists(dir / p)) << p;
    for (const auto &p : c.absent) EXPECT_FALSE(fs::exists(dir / p)) << p;
    // The top volume holds no volume.fv when only files were asked for.
    EXPECT_FALSE(fs::exists(dir / kVolume / "volume.fv"));
    nlohmann::json index = nlohmann::json::parse(ReadBytes(dir / "index.json"));
    EXPECT_EQ(index["volumes"].size(), 1u);
  }
}

TEST_F(FvTools, ExtractRefusesBadInputAndWritesNothing) {
  fs::create_directories(temp_ / "full");
  WriteBinaryFile(temp_ / "full" / "keep.bin", {1});
  WriteBinaryFile(temp_ / "plain", {1});
  fs::create_directories(temp_ / "outside");
  fs::create_directories(temp_ / "linked");
  fs::create_symlink(temp_ / "outside", temp_ / "linked" / "volume0-0x0-6938079B-B503-4E3D-9D24-B28337A25801");
  WriteBinaryFile(temp_ / "random.bin", Bytes(100, 0x5A));
  struct Case {
    const char *arguments;  // "@" is the test's directory
    int status;
    const char *message;
  };
  const Case cases[] = {
      {"fv extract @/image.fv", 2, "--out is required"},
      {"fv extract --out @/new", 2, "image is required"},
      {"fv extract @/image.fv --out @/full", 2, "@/full: the directory is not empty"},
      // A directory holding anything, a link included, is refused before
      // the link could be followed.
      {"fv extract @/image.fv --out @/linked", 2, "@/linked: the directory is not empty"},
      {"fv extract @/image.fv --out @/plain", 2, "@/plain: exists and is not a directory"},
      {"fv extract @/random.bin --out @/new", 2, "random.bin: not a firmware volume or flash image"},
      {"fv extract @/none.fv --out @/new", 2, "none.fv: cannot read the firmware volume: no such file"},
      {"fv extract @/image.fv --out @/new --guid 1234", 2, "fv extract: --guid \"1234\" is not a GUID"},
      {"fv extract @/image.fv --out @/new --type FREE", 2, "fv extract: --type \"FREE\" is not a file type"},
      {"fv extract @/image.fv --out @/new --guid D6A2CB7F-6A18-4E2F-B43B-9920A733700B", 1,
       "no file of @/image.fv matches the --guid and --type given; nothing written"},
  };
  const std::set<std::string> before = Entries(temp_.Path());
  for (const auto &c : cases) {
    const std::string arguments = Expand(c.arguments);
    SCOPED_TRACE(arguments);
    std::string out;
    EXPECT_EQ(RunSim(arguments, &out), c.status) << out;
    EXPECT_NE(out.find(Expand(c.message)), std::string::npos) << out;
  }
  EXPECT_EQ(Entries(temp_.Path()), before);
  EXPECT_TRUE(fs::is_empty(temp_ / "outside"));
}

TEST_F(FvTools, ExtractIntoAnEmptyDirectoryAndUnderNewParents) {
  fs::create_directories(temp_ / "empty");
  for (const std::string dir : {"empty", "a/b/c"}) {
    std::string out;
    EXPECT_EQ(RunSim("fv extract " + Image() + " --out " + (temp_ / dir).string(), &out), 0) << out;
    EXPECT_TRUE(fs::is_regular_file(temp_ / dir / kDriverDir / "0-PE32.efi")) << dir;
  }
}

// A damaged image is written as far as it reads, and the faults are told
// after, as fv list tells them: exit 1.
TEST_F(FvTools, ExtractOfADamagedImageWritesWhatReadsAndFails) {
  FvSpec spec;
  spec.files = {File(kDriver, fv::kFileTypeDriver, {Section(EFI_SECTION_PE32, kPe), UiSection("Pelorin")})};
  spec.files[0].badDataChecksum = true;
  WriteBinaryFile(temp_ / "damaged.fv", BuildFv(spec));
  std::string out;
  EXPECT_EQ(RunSim("fv extract " + (temp_ / "damaged.fv").string() + " --out " + Out(), &out), 1) << out;
  EXPECT_NE(out.find("damaged.fv: offset 0x48: file 1F4FD693-73FA-4374-9080-82C49A04618C: data checksum is wrong"),
            std::string::npos)
      << out;
  EXPECT_EQ(ReadBytes(fs::path(Out()) / "volume0-0x0/Pelorin-1F4FD693-73FA-4374-9080-82C49A04618C/0-PE32.efi"), kPe);
}

// Names in the image that would climb out, be absolute, hold separators,
// be too long or clash: each file gets a directory of its own inside the
// extraction, and nothing appears anywhere else.
TEST_F(FvTools, HostileNamesStayInsideTheDirectory) {
  const std::string longName(300, 'L');
  const char *const names[] = {"../../x", "/abs", "a/b", "..", ".", ".hidden", "-rf", "tab\tand\x01", "a\\b:c*?"};
  FvSpec spec;
  std::uint8_t tag = 0;
  const auto guid = [&] {
    EFI_GUID g = kRawFile;
    g.Data4[7] = ++tag;
    return g;
  };
  for (const char *name : names) spec.files.push_back(File(guid(), fv::kFileTypeDriver, {UiSection(name)}));
  spec.files.push_back(File(guid(), fv::kFileTypeDriver, {UiSection(longName)}));
  // The same name and GUID twice, and the same name in another case.
  const EFI_GUID twice = guid();
  spec.files.push_back(File(twice, fv::kFileTypeDriver, {UiSection("Same")}));
  spec.files.push_back(File(twice, fv::kFileTypeDriver, {UiSection("Same")}));
  spec.files.push_back(File(twice, fv::kFileTypeDriver, {UiSection("SAME")}));
  WriteBinaryFile(temp_ / "hostile.fv", BuildFv(spec));

  const std::set<std::string> before = Entries(temp_.Path());
  std::string out;
  // Deep enough in the test's directory that a name climbing out of the
  // extraction would land in it.
  const fs::path dir = temp_ / "a" / "b" / "c" / "out";
  ASSERT_EQ(RunSim("fv extract " + (temp_ / "hostile.fv").string() + " --out " + dir.string(), &out), 0) << out;
  // Outside the extraction, nothing changed.
  std::set<std::string> after;
  for (const auto &e : Entries(temp_.Path())) {
    if (e.rfind("a/b/c/out/", 0) != 0) after.insert(e);
  }
  std::set<std::string> expected = before;
  expected.insert({"a", "a/b", "a/b/c", "a/b/c/out"});
  EXPECT_EQ(after, expected);
  // Inside: directories and regular files only, each name one safe
  // component, one directory per file.
  std::size_t fileDirs = 0;
  for (const auto &e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    SCOPED_TRACE(e.path().string());
    EXPECT_FALSE(e.is_symlink());
    EXPECT_TRUE(e.is_directory() || e.is_regular_file());
    EXPECT_LE(name.size(), 128u);
    EXPECT_NE(name[0], '.');
    EXPECT_NE(name[0], '-');
    EXPECT_EQ(name.find_first_of("\\:*?\t\x01"), std::string::npos);
    if (e.is_directory() && e.path().parent_path().filename().string().rfind("volume0-", 0) == 0) ++fileDirs;
  }
  EXPECT_EQ(fileDirs, std::size(names) + 4);
  const std::string volume = "volume0-0x0";
  for (const std::string name :
       {"_.._x-11111111-2222-3333-4444-555555555501", "_abs-11111111-2222-3333-4444-555555555502",
        "a_b-11111111-2222-3333-4444-555555555503", "11111111-2222-3333-4444-555555555504",
        "hidden-11111111-2222-3333-4444-555555555506", "rf-11111111-2222-3333-4444-555555555507",
        "Same-11111111-2222-3333-4444-55555555550B", "Same-11111111-2222-3333-4444-55555555550B-2",
        "SAME-11111111-2222-3333-4444-55555555550B-3"}) {
    EXPECT_TRUE(fs::is_directory(dir / volume / name)) << name;
  }
  EXPECT_TRUE(fs::is_directory(dir / volume /
                               (std::string(kMaxImageNameLength, 'L') + "-" + "11111111-2222-3333-4444-55555555550A")));
  // index.json names each one, relative and inside.
  const nlohmann::json index = nlohmann::json::parse(ReadBytes(dir / "index.json"));
  std::set<std::string> listed;
  for (const auto &f : index["volumes"][0]["files"]) {
    const std::string path = f["path"];
    EXPECT_FALSE(fs::path(path).is_absolute()) << path;
    for (const auto &part : fs::path(path)) EXPECT_NE(part, "..") << path;
    listed.insert(path);
  }
  EXPECT_EQ(listed.size(), std::size(names) + 4);
}

TEST(FvToolNames, SafeFileNameKeepsOneHarmlessComponent) {
  const std::pair<std::string, std::string> cases[] = {
      {"DxeCore", "DxeCore"},
      {"../../x", "_.._x"},
      {"/abs", "_abs"},
      {"a/b\\c", "a_b_c"},
      {"..", ""},
      {". .-x. ", "x"},
      {std::string("nul\0in", 6), "nul_in"},
      {"\x7F\x80\xFF", "___"},
      {"RSA2048/SHA-256", "RSA2048_SHA-256"},
      {std::string(100, 'n'), std::string(kMaxImageNameLength, 'n')},
  };
  for (const auto &[in, expected] : cases) EXPECT_EQ(SafeFileName(in), expected) << in;
}

TEST_F(FvTools, FindPlacesEachMatchAndExitsOneForNone) {
  struct Case {
    std::string arguments;
    int status;
    std::string message;  // part of the output
  };
  const std::string lzma = "9E21FD93-9C72-4C15-8C4B-E77F1DB2D792/0-GUID_DEFINED-LZMA";
  const Case cases[] = {
      {"D6A2CB7F-6A18-4E2F-B43B-9920A733700A", 0,
       "D6A2CB7F-6A18-4E2F-B43B-9920A733700A: file DXE_CORE \"DxeCore\" " + kCoreDir + ", offset 0x"},
      {"D6A2CB7F-6A18-4E2F-B43B-9920A733700A", 0, " in the decoded data of " + std::string(kVolume) + "/" + lzma},
      {"d6a2cb7f-6a18-4e2f-b43b-9920a733700b", 1, "pelorin-sim: fv find: nothing in @/image.fv matches"},
      {"6938079B-B503-4E3D-9D24-B28337A25802", 0, "6938079B-B503-4E3D-9D24-B28337A25802: volume " + kLzmaDir},
      {"EE4E5898-3914-4259-9D6E-DC7BD79403CF", 0, ": GUID-defined section " + kLzmaDir + ", offset 0x"},
      {"--type DRIVER", 0, "--type DRIVER: file DRIVER \"Pelorin\" " + kDriverDir + ", offset 0x"},
      {"--type PEIM", 1, "nothing in"},
      {"--text HiddenText", 0, "--text HiddenText: ASCII at 0x6 of " + kPackedDir + "/0-RAW.bin"},
      {"--text WideText", 0, "--text WideText: UCS-2 at 0x1B of " + kPackedDir + "/0-RAW.bin"},
      {"--text \"a TE\"", 0, "ASCII at 0x4 of " + kPackedDir + "/1-TE.te"},
      {"--text Nowhere", 1, "nothing in"},
      {"--hex \"de ad:BE-ef\"", 0, "hex at 0x0 of " + kRawDir + "/body.bin, offset 0x"},
      {"--hex 4D5A", 0, "hex at 0x0 of " + kCoreDir + "/0-PE32.efi"},
      // Bad input.
      {"", 2, "fv find: give at least one GUID, --type, --hex or --text"},
      {"D6A2CB7F", 2, "fv find: \"D6A2CB7F\" is not a GUID"},
      {"--hex 4D5", 2, "--hex \"4D5\" is not a whole number of bytes"},
      {"--hex zz", 2, "--hex \"zz\" is not a whole number of bytes"},
      {"--type NOPE", 2, "--type \"NOPE\" is not a file type"},
      {"--text \"\"", 2, "--text \"\" is empty"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.arguments);
    std::string out;
    EXPECT_EQ(RunSim("fv find " + Image() + " " + c.arguments, &out), c.status) << out;
    EXPECT_NE(out.find(Expand(c.message)), std::string::npos) << out;
  }
  for (const char *image : {"@/none.fv", "/dev/zero"}) {
    std::string out;
    EXPECT_EQ(RunSim("fv find " + Expand(image) + " --text x", &out), 2) << out;
    EXPECT_NE(out.find("cannot read the firmware volume"), std::string::npos) << out;
  }
}

// --names: a file without a USER_INTERFACE section takes the BASE_NAME of
// the .inf whose FILE_GUID it has, in the directory extract writes and in
// the place find prints; a directory that cannot be read is bad input.
TEST_F(FvTools, NamesFromATreeNameUnnamedFiles) {
  const fs::path tree = temp_ / "tree" / "RawPkg";
  fs::create_directories(tree);
  std::ofstream(tree / "RawThing.inf") << "[Defines]\n  BASE_NAME = RawThing\n"
                                          "  FILE_GUID = 11111111-2222-3333-4444-555555555555\n";
  const std::string names = " --names " + (temp_ / "tree").string();
  const std::string named = std::string(kVolume) + "/RawThing-11111111-2222-3333-4444-555555555555";
  std::string out;
  ASSERT_EQ(RunSim("fv extract " + Image() + " --out " + Out() + names, &out), 0) << out;
  EXPECT_TRUE(fs::is_regular_file(fs::path(Out()) / named / "body.bin")) << out;
  EXPECT_FALSE(fs::exists(fs::path(Out()) / kRawDir));
  ASSERT_EQ(RunSim("fv find " + Image() + " 11111111-2222-3333-4444-555555555555" + names, &out), 0) << out;
  EXPECT_NE(out.find(named), std::string::npos) << out;
  EXPECT_EQ(RunSim("fv find " + Image() + " --text x --names " + (temp_ / "missing").string(), &out), 2) << out;
  EXPECT_NE(out.find("cannot read the GUID names"), std::string::npos) << out;
}

// Each byte match of `fv find --json`, read back at its bodyOffset in the
// file `fv extract` wrote at its path, and at its offset in the decoded
// data it names: the pattern is there.
TEST_F(FvTools, FindJsonPointsIntoWhatExtractWrites) {
  std::string out;
  ASSERT_EQ(RunSim("fv extract " + Image() + " --out " + Out(), &out), 0) << out;
  std::string found;
  ASSERT_EQ(
      RunSim("fv find --json " + Image() + " --text Text --hex DEADBEEF --hex 4D5A --type DXE_CORE", &found, false), 0)
      << found;
  const nlohmann::json matches = nlohmann::json::parse(found)["matches"];
  std::map<std::string, int> kinds;
  for (const auto &m : matches) {
    SCOPED_TRACE(m.dump());
    ++kinds[m["kind"].get<std::string>() + " " + m.value("encoding", "")];
    EXPECT_FALSE(m["location"].empty());
    if (m["kind"] != "bytes") continue;
    const std::string query = m["query"];
    const std::size_t length = m["length"];
    const Bytes body = ReadBytes(fs::path(Out()) / m["path"].get<std::string>());
    ASSERT_LE(m["bodyOffset"].get<std::size_t>() + length, body.size());
    const Bytes at(body.begin() + m["bodyOffset"].get<std::ptrdiff_t>(),
                   body.begin() + m["bodyOffset"].get<std::ptrdiff_t>() + static_cast<std::ptrdiff_t>(length));
    const Bytes space = m["offsetIn"].is_null()
                            ? FixtureImage()
                            : ReadBytes(fs::path(Out()) / m["offsetIn"].get<std::string>() / "decoded.bin");
    ASSERT_LE(m["offset"].get<std::size_t>() + length, space.size());
    EXPECT_TRUE(std::equal(at.begin(), at.end(), space.begin() + m["offset"].get<std::ptrdiff_t>()));
    const Bytes expected = query == "--text Text"      ? (m["encoding"] == "UCS-2" ? Ucs2("Text") : Text("Text"))
                           : query == "--hex DEADBEEF" ? Bytes{0xDE, 0xAD, 0xBE, 0xEF}
                                                       : Text("MZ");
    EXPECT_EQ(at, expected);
  }
  // HiddenText and WideText; the raw file; both PE32 images; the core.
  EXPECT_EQ(kinds["bytes ASCII"], 1);
  EXPECT_EQ(kinds["bytes UCS-2"], 1);
  EXPECT_EQ(kinds["bytes hex"], 3);
  EXPECT_EQ(kinds["file "], 1);
}

}  // namespace
}  // namespace pelorin::host
