// GUID names from package declarations (.dec) and module descriptions
// (.inf): the entries read, the lines skipped, trees in a TempDir, names
// that disagree, and the built-in table.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "Host/Base/Files.h"
#include "Host/Base/Guid.h"
#include "Host/Base/TempDir.h"
#include "Host/Formats/GuidNames.h"
#include "Tests/Data/SectionFixtures.h"

using namespace pelorin::host;
using pelorin::host::fixtures::WriteText;

namespace {

namespace fs = std::filesystem;

EFI_GUID G(const char *text) {
  return ParseGuid(text).value();
}

constexpr const char *kA = "11111111-2222-3333-4444-555555555555";
constexpr const char *kB = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";

struct DecCase {
  const char *name;
  const char *text;
  const char *guid;      // the GUID named, or null for nothing read
  const char *expected;  // its name
};

class DecLines : public ::testing::TestWithParam<DecCase> {};

TEST_P(DecLines, AreReadOrSkipped) {
  GuidNames names;
  const std::size_t added = ReadDecGuidNames(GetParam().text, names);
  if (GetParam().guid == nullptr) {
    EXPECT_EQ(added, 0u);
    EXPECT_EQ(names.Size(), 0u);
    return;
  }
  EXPECT_EQ(added, 1u);
  EXPECT_EQ(names.Name(G(GetParam().guid)), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecLines,
    ::testing::Values(
        DecCase{"Guids",
                "[Guids]\n  gOneGuid = { 0x11111111, 0x2222, 0x3333, { 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55 "
                "}}\n",
                kA, "gOneGuid"},
        DecCase{"ProtocolsWithArchAndComment",
                "[Protocols.X64, Protocols.IA32]\n"
                "gOneProtocolGuid={0x11111111,0x2222,0x3333,{0x44,0x44,0x55,0x55,0x55,0x55,0x55,0x55}} # the one\n",
                kA, "gOneProtocolGuid"},
        DecCase{"PpisInCapitalsAndDecimal",
                "[PPIS.common]\r\n gOnePpiGuid = { 286331153, 8738, 13107, { 68, 68, 85, 85, 85, 85, 85, 85 } }\r\n",
                kA, "gOnePpiGuid"},
        DecCase{"ValueOverTwoLines",
                "[Guids]\n gSplitGuid = { 0x11111111, 0x2222, 0x3333,\n   { 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, "
                "0x55, 0x55 } }\n",
                kA, "gSplitGuid"},
        DecCase{"RegistryForm", "[Guids]\n gTextGuid = 11111111-2222-3333-4444-555555555555\n", kA, "gTextGuid"},
        DecCase{"OutsideTheSections",
                "[PcdsFixedAtBuild]\n gX = { 0x11111111, 0x2222, 0x3333, { 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, "
                "0x55, 0x55 }}\n[Includes]\n",
                nullptr, nullptr},
        DecCase{"BeforeAnySection",
                "gX = { 0x11111111, 0x2222, 0x3333, { 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55 }}\n", nullptr,
                nullptr},
        DecCase{"TenNumbers",
                "[Guids]\n gX = { 0x11111111, 0x2222, 0x3333, { 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55 }}\n", nullptr,
                nullptr},
        DecCase{"Data2TooWide",
                "[Guids]\n gX = { 0x11111111, 0x12222, 0x3333, { 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55 }}\n",
                nullptr, nullptr},
        DecCase{"ByteTooWide",
                "[Guids]\n gX = { 0x11111111, 0x2222, 0x3333, { 0x44, 0x144, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55 }}\n",
                nullptr, nullptr},
        DecCase{"NotANumber",
                "[Guids]\n gX = { 0x11111111, 0x2222, 0x3333, { 0x44, 0xZZ, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55 }}\n",
                nullptr, nullptr},
        DecCase{"FlatBraces",
                "[Guids]\n gX = { 0x11111111, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55 }\n",
                nullptr, nullptr},
        DecCase{"BracesNeverClosed",
                "[Guids]\n gX = { 0x11111111, 0x2222, 0x3333, { 0x44, 0x44,\n[Ppis]\n 0x55, 0x55 }}\n", nullptr,
                nullptr},
        DecCase{"NameNotAnIdentifier",
                "[Guids]\n 9x = { 0x11111111, 0x2222, 0x3333, { 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55 }}\n",
                nullptr, nullptr},
        DecCase{"NoEquals", "[Guids]\n gX { 0x11111111 }\n", nullptr, nullptr},
        DecCase{"CommentedOut",
                "[Guids]\n# gX = { 0x11111111, 0x2222, 0x3333, { 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55 }}\n",
                nullptr, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(GuidNames, InfGivesBaseNameToFileGuidOfItsDefines) {
  const struct {
    const char *text;
    const char *expected;  // the name of kA, "" for none
  } cases[] = {
      {"[Defines]\n  INF_VERSION = 0x00010005\n  BASE_NAME = DxeCore\n  FILE_GUID = "
       "11111111-2222-3333-4444-555555555555\n",
       "DxeCore"},
      {"[Defines.X64]\r\nFILE_GUID=11111111-2222-3333-4444-555555555555\r\nbase_name=Lower # c\r\n", "Lower"},
      {"[Defines]\n BASE_NAME = NoGuid\n", ""},
      {"[Defines]\n FILE_GUID = 11111111-2222-3333-4444-555555555555\n", ""},
      {"[Defines]\n BASE_NAME = $(MACRO)\n FILE_GUID = 11111111-2222-3333-4444-555555555555\n", ""},
      {"[Defines]\n BASE_NAME = Bad\n FILE_GUID = 11111111-2222-3333-4444-55555555555\n", ""},
      {"[Sources]\n BASE_NAME = NotDefines\n FILE_GUID = 11111111-2222-3333-4444-555555555555\n", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    GuidNames names;
    ReadInfGuidNames(c.text, names);
    EXPECT_EQ(names.Name(G(kA)), c.expected);
  }
}

// Two trees, and a tree and the built-in table, that name one GUID
// differently: every name is kept, the first seen first; a name seen again
// is not repeated.
TEST(GuidNames, TreesAreReadRecursivelyAndDisagreementsShowEveryName) {
  TempDir temp("pelorin-guidnames");
  WriteText(temp / "one/Pkg/Pkg.dec",
            std::string("[Guids]\n  gSharedGuid = { 0x11111111, 0x2222, 0x3333, { 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, "
                        "0x55, 0x55 }}\n  gPeiAprioriFileNameGuid = { 0x1b45cc0a, 0x156a, 0x428a, { 0xAF, 0x62, 0x49, "
                        "0x86, 0x4d, 0xa0, 0xe6, 0xe6 }}\n  broken line = {\n"));
  WriteText(temp / "one/Pkg/Deep/Er/Module.inf",
            std::string("[Defines]\n BASE_NAME = Module\n FILE_GUID = ") + kB + "\n");
  WriteText(temp / "one/Pkg/readme.txt", "[Guids]\n gIgnored = 11111111-2222-3333-4444-555555555555\n");
  WriteText(temp / "two/Other.DEC", "[Guids]\n gOtherNameGuid = 11111111-2222-3333-4444-555555555555\n");
  WriteText(temp / "two/Same.dec", "[Guids]\n gSharedGuid = 11111111-2222-3333-4444-555555555555\n");
  WriteText(temp / "two/Apriori.dec", "[Ppis]\n gMyAprioriGuid = 1B45CC0A-156A-428A-AF62-49864DA0E6E6\n");

  GuidNames names;
  const GuidNamesRead one = ReadGuidNamesTree(temp / "one", names);
  EXPECT_EQ(one.decFiles, 1u);
  EXPECT_EQ(one.infFiles, 1u);
  EXPECT_EQ(one.entries, 3u);
  const GuidNamesRead two = ReadGuidNamesTree(temp / "two", names);
  EXPECT_EQ(two.decFiles, 3u);
  AddBuiltInGuidNames(names);

  EXPECT_EQ(names.Name(G(kA)), "gSharedGuid / gOtherNameGuid");
  EXPECT_EQ(names.Name(G(kB)), "Module");
  // The tree's name agrees with the table's; the second tree's does not.
  EXPECT_EQ(names.Name(G("1B45CC0A-156A-428A-AF62-49864DA0E6E6")), "gPeiAprioriFileNameGuid / gMyAprioriGuid");
  EXPECT_EQ(names.NamesOf(G("1B45CC0A-156A-428A-AF62-49864DA0E6E6")).size(), 2u);
  EXPECT_EQ(names.Name(G("00000000-0000-0000-0000-000000000001")), "");
}

// A workspace whose packages are links (as EDK II's PACKAGES_PATH trees
// often are): links are followed, a link back up the tree ends there.
TEST(GuidNames, LinksToDirectoriesAreFollowedOnce) {
  TempDir temp("pelorin-guidnames");
  WriteText(temp / "real/Pkg/Module.inf", std::string("[Defines]\n BASE_NAME = Linked\n FILE_GUID = ") + kA + "\n");
  fs::create_directories(temp / "workspace/packages");
  fs::create_directory_symlink(temp / "real", temp / "workspace/packages/RealPkg");
  fs::create_directory_symlink(temp / "workspace", temp / "workspace/packages/loop");
  fs::create_directory_symlink(temp / "real", temp / "workspace/again");
  GuidNames names;
  const GuidNamesRead read = ReadGuidNamesTree(temp / "workspace", names);
  EXPECT_EQ(read.infFiles, 1u);
  EXPECT_EQ(names.Name(G(kA)), "Linked");
}

TEST(GuidNames, ADirectoryThatCannotBeReadIsBadInput) {
  TempDir temp("pelorin-guidnames");
  WriteText(temp / "file.dec", "[Guids]\n");
  fs::create_directories(temp / "shut");
  GuidNames names;
  const auto message = [&](const fs::path &dir) {
    try {
      ReadGuidNamesTree(dir, names);
    } catch (const InputError &e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message(temp / "missing"), (temp / "missing").string() + ": cannot read the GUID names: no such directory");
  EXPECT_EQ(message(temp / "file.dec"), (temp / "file.dec").string() + ": cannot read the GUID names: not a directory");
  if (geteuid() != 0) {  // root reads a directory of mode 0 all the same
    chmod((temp / "shut").c_str(), 0);
    EXPECT_EQ(message(temp / "shut"), (temp / "shut").string() + ": cannot read the GUID names: permission denied");
    chmod((temp / "shut").c_str(), 0700);
  }
  // An empty directory is read: it just names nothing.
  EXPECT_EQ(ReadGuidNamesTree(temp / "shut", names).decFiles, 0u);
}

// The table against the registry forms the PI standard gives.
TEST(GuidNames, BuiltInTableNamesThePiStandardsGuids) {
  GuidNames names;
  AddBuiltInGuidNames(names);
  const std::pair<const char *, const char *> expected[] = {
      {"8C8CE578-8A3D-4F1C-9935-896185C32DD3", "gEfiFirmwareFileSystem2Guid"},
      {"5473C07A-3DCB-4DCA-BD6F-1E9689E7349A", "gEfiFirmwareFileSystem3Guid"},
      {"7A9354D9-0468-444A-81CE-0BF617D890DF", "gEfiFirmwareFileSystemGuid"},
      {"1B45CC0A-156A-428A-AF62-49864DA0E6E6", "gPeiAprioriFileNameGuid"},
      {"FC510EE7-FFDC-11D4-BD41-0080C73C8881", "gAprioriGuid"},
      {"1BA0062E-C779-4582-8566-336AE8F78F09", "gEfiFirmwareVolumeTopFileGuid"},
      {"FC1BCDB0-7D31-49AA-936A-A4600D9DD083", "gEfiCrc32GuidedSectionExtractionGuid"},
      {"0F9D89E8-9259-4F76-A5AF-0C89E34023DF", "gEfiFirmwareContentsSignedGuid"},
  };
  for (const auto &[guid, name] : expected) EXPECT_EQ(names.Name(G(guid)), name) << guid;
  EXPECT_EQ(names.Size(), std::size(expected));
}

}  // namespace
