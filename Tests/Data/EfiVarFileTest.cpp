// Variables in the Linux efivarfs file form.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "Host/Formats/EfiVarFile.h"
#include "Host/Formats/JsonValues.h"
#include "Host/Base/Guid.h"
#include "Host/Base/TempDir.h"

using namespace pelorin::host;

namespace {

// Checks the two halves of the efivarfs form on memory alone, the file name (name, hyphen, GUID)
// and the contents (attributes, then data), and then loading from disk, which joins them. The name
// cases are table rows run by one loop. The load test writes its own files under the temporary
// directory and removes them at the end.
TEST(EfiVarFileName, SplitsNameAndGuid) {
  struct Case {
    const char *fileName;
    const char *name;  // nullptr: not the efivarfs form
    const char *guid;
  };
  // The split is at the hyphen before the 36-character GUID, so "Boot-Order" keeps its own hyphen.
  // Lower-case digits are accepted and print as upper case. An empty name, a missing hyphen or a
  // non-hex digit gives no result.
  const Case cases[] = {
      {"Setup-EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "Setup", "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9"},
      {"Boot-Order-8be4df61-93ca-11d2-aa0d-00e098032b8c", "Boot-Order", "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"},
      {"-EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", nullptr, nullptr},
      {"SetupEC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", nullptr, nullptr},
      {"Setup-EC87D643-EBA4-4BB5-A1E5-3F3E36B20DAZ", nullptr, nullptr},
      {"Setup", nullptr, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fileName);
    auto split = SplitEfiVarFileName(c.fileName);
    if (c.name == nullptr) {
      EXPECT_FALSE(split.has_value());
      continue;
    }
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->first, c.name);
    EXPECT_EQ(GuidToString(split->second), c.guid);
  }
}

TEST(EfiVarBytes, TakesFourLittleEndianAttributeBytesThenTheData) {
  const std::uint8_t bytes[] = {0x07, 0x00, 0x00, 0x80, 0xAA, 0xBB};
  EfiVarFile file = ParseEfiVarBytes(bytes);
  EXPECT_EQ(file.attributes, 0x80000007u);
  EXPECT_EQ(file.data, (std::vector<std::uint8_t>{0xAA, 0xBB}));

  // Four bytes is the shortest valid file: a variable with empty data.
  const std::uint8_t onlyAttributes[] = {0x06, 0, 0, 0};
  EXPECT_TRUE(ParseEfiVarBytes(onlyAttributes).data.empty());

  const std::uint8_t tooShort[] = {0x07, 0x00, 0x00};
  EXPECT_THROW(ParseEfiVarBytes(tooShort), std::runtime_error);
  EXPECT_EQ(EncodeEfiVar(0x80000007u, std::vector<std::uint8_t>{0xAA, 0xBB}),
            std::vector<std::uint8_t>(std::begin(bytes), std::end(bytes)));
}

TEST(EfiVarFileLoad, ReadsNameGuidAttributesAndData) {
  const TempDir dir("pelorin-efivar");
  auto path = dir / "ApeiConfig-6A4C21CD-2F59-4C4A-8B57-8C4A3C3A1D55";
  WriteBinaryFile(path, EncodeEfiVar(7, std::vector<std::uint8_t>{1, 2, 3}));
  EfiVarFile file = LoadEfiVarFile(path);
  EXPECT_EQ(file.name, "ApeiConfig");
  ASSERT_TRUE(file.guid.has_value());
  EXPECT_EQ(GuidToString(*file.guid), "6A4C21CD-2F59-4C4A-8B57-8C4A3C3A1D55");
  EXPECT_EQ(file.attributes, 7u);
  EXPECT_EQ(file.data, (std::vector<std::uint8_t>{1, 2, 3}));

  auto plain = dir / "setup.bin";
  WriteBinaryFile(plain, {3, 0, 0, 0});
  EfiVarFile unnamed = LoadEfiVarFile(plain);
  EXPECT_TRUE(unnamed.name.empty());
  EXPECT_FALSE(unnamed.guid.has_value());

  auto shortFile = dir / "short.bin";
  WriteBinaryFile(shortFile, {3, 0});
  try {
    LoadEfiVarFile(shortFile);
    FAIL() << "a 2-byte file was accepted";
  } catch (const std::runtime_error &e) {
    EXPECT_NE(std::string(e.what()).find("short.bin"), std::string::npos) << e.what();
  }
  EXPECT_THROW(LoadEfiVarFile(dir / "missing"), std::runtime_error);
}

}  // namespace
