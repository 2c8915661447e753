// PeCoffLoaderGetPdbPointer and GetModuleNameFromImage on synthetic
// images: every image form and CodeView form, the name rule with its
// limits, and malformed headers. Each image sits in a buffer that ends
// exactly where the image ends, so a read past it is caught by the
// address sanitizer build.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Tests/Image/ImageTestSupport.h"
#include "Tests/Image/SyntheticImage.h"

namespace pelorin::test {
namespace {

// Each test boots its own platform through the fixture; the images built inside one test all go
// through that one loaded module by way of PdbPointer().
class PdbPointerTest : public ModuleImageFixture {};

// --- Every accepted form gives the path inside the image -------------------

struct FormCase {
  const char *label;
  ImageForm form;
  std::vector<DebugSpec> entries;
  size_t pathEntry;  // index of the entry whose path is expected
};

// Addresses are compared, not just text: the result must point into the image buffer, at the
// offset BuildImage recorded for the path, so a copy would fail. pathEntry picks the entry that
// should win. In the last case entry 0 has an unknown signature, so the search has to go on to
// entry 1.
TEST_F(PdbPointerTest, AcceptedFormsGiveThePathInsideTheImage) {
  const std::vector<FormCase> cases = {
      {"PE32+ RSDS", ImageForm::Pe32Plus, {{2, kSigRsds, "c:\\b\\Foo.pdb"}}, 0},
      {"PE32+ NB10", ImageForm::Pe32Plus, {{2, kSigNb10, "c:\\b\\Foo.pdb"}}, 0},
      {"PE32+ MTOC", ImageForm::Pe32Plus, {{2, kSigMtoc, "/b/Foo.dll"}}, 0},
      {"PE32 RSDS", ImageForm::Pe32, {{2, kSigRsds, "Foo.pdb"}}, 0},
      {"PE32+ without DOS header", ImageForm::Pe32PlusNoDos, {{2, kSigRsds, "Foo.pdb"}}, 0},
      {"TE RSDS", ImageForm::Te, {{2, kSigRsds, "/b/Foo.pdb"}}, 0},
      {"TE NB10", ImageForm::Te, {{2, kSigNb10, "/b/Foo.pdb"}}, 0},
      {"CodeView after other entries", ImageForm::Pe32Plus, {{4, 0, ""}, {16, 0, ""}, {2, kSigRsds, "Foo.pdb"}}, 2},
      {"unknown CodeView form skipped",
       ImageForm::Pe32Plus,
       {{2, 0x30314E4E, "Bad.pdb"}, {2, kSigNb10, "Good.pdb"}},
       1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    SyntheticImage img = BuildImage(c.form, c.entries);
    void *path = PdbPointer(img.Data());
    // This is an ASSERT because the next check reads through path, and a null pointer there could
    // crash the test program.
    ASSERT_EQ(path, img.Data() + img.pathOffsets[c.pathEntry]);
    EXPECT_STREQ(static_cast<const char *>(path), c.entries[c.pathEntry].path.c_str());
  }
}

TEST_F(PdbPointerTest, ImagesWithoutAUsableCodeViewEntryGiveNull) {
  struct {
    const char *label;
    std::vector<DebugSpec> entries;
    std::optional<uint32_t> declared;  // entries the directory's size covers, when not all
  } const cases[] = {
      {"no debug entries", {}, {}},
      {"only other entry types", {{4, 0, ""}, {16, 0, ""}}, {}},
      {"unknown CodeView signature", {{2, 0x12345678, "Foo.pdb"}}, {}},
      {"CodeView entry right after the directory's size", {{4, 0, ""}, {2, kSigRsds, "Foo.pdb"}}, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    SyntheticImage img = BuildImage(ImageForm::Pe32Plus, c.entries);
    if (c.declared) img.Put<uint32_t>(img.debugDirectoryEntryOffset + 4, 28 * *c.declared);
    EXPECT_EQ(PdbPointer(img.Data()), nullptr);
  }
  EXPECT_EQ(PdbPointer(nullptr), nullptr);
  std::vector<uint8_t> notAnImage(0x400, 0x11);
  EXPECT_EQ(PdbPointer(notAnImage.data()), nullptr);
}

// --- Malformed headers give NULL, with no read past the image -------------

struct Corruption {
  const char *label;
  ImageForm form;
  // Edits a valid image in place. It may also resize bytes, which can move the buffer, so hold
  // offsets rather than pointers across it.
  std::function<void(SyntheticImage &)> apply;
};

// The field lies 56 bytes into the optional header in both PE32 and PE32+: BaseOfData and the
// 4-byte ImageBase of PE32 take the same room as the 8-byte ImageBase of PE32+. It does not apply
// to TE images, whose optionalOffset stays 0.
uint32_t SizeOfImage(const SyntheticImage &img) {
  return img.Get<uint32_t>(img.optionalOffset + 56);
}

TEST_F(PdbPointerTest, MalformedImagesGiveNull) {
  const size_t ntFileHeader = 0x80 + 4;
  const std::vector<Corruption> cases = {
      {"e_lfanew past SizeOfImage (valid headers there)", ImageForm::Pe32Plus,
       [](SyntheticImage &img) {
         size_t size = SizeOfImage(img);
         size_t copyAt = (size + 0x3F) & ~size_t{0x3F};
         size_t headers = img.sectionTableOffset + 40 - img.ntOffset;
         img.bytes.resize(copyAt + headers);
         std::memmove(img.bytes.data() + copyAt, img.bytes.data() + img.ntOffset, headers);
         img.Put<uint32_t>(0x3C, static_cast<uint32_t>(copyAt));
       }},
      {"e_lfanew beyond the first page", ImageForm::Pe32Plus,
       [](SyntheticImage &img) { img.Put<uint32_t>(0x3C, 0x1000); }},
      {"e_lfanew huge", ImageForm::Pe32Plus, [](SyntheticImage &img) { img.Put<uint32_t>(0x3C, 0xFFFFFFF0); }},
      {"no PE signature", ImageForm::Pe32Plus,
       [](SyntheticImage &img) { img.Put<uint32_t>(img.ntOffset, 0x00004550 ^ 0x100); }},
      {"unknown optional header magic", ImageForm::Pe32Plus,
       [](SyntheticImage &img) { img.Put<uint16_t>(img.optionalOffset, 0x107); }},
      {"SizeOfOptionalHeader below its fixed part", ImageForm::Pe32Plus,
       [=](SyntheticImage &img) { img.Put<uint16_t>(ntFileHeader + 16, 100); }},
      {"SizeOfHeaders beyond SizeOfImage", ImageForm::Pe32Plus,
       [](SyntheticImage &img) { img.Put<uint32_t>(img.optionalOffset + 60, SizeOfImage(img) + 1); }},
      {"headers beyond SizeOfHeaders", ImageForm::Pe32Plus,
       [](SyntheticImage &img) { img.Put<uint32_t>(img.optionalOffset + 60, 0x100); }},
      {"NumberOfRvaAndSizes without the debug entry", ImageForm::Pe32Plus,
       [](SyntheticImage &img) { img.Put<uint32_t>(img.optionalOffset + 108, 6); }},
      {"NumberOfRvaAndSizes beyond the optional header", ImageForm::Pe32Plus,
       [](SyntheticImage &img) { img.Put<uint32_t>(img.optionalOffset + 108, 17); }},
      {"PE32 NumberOfRvaAndSizes without the debug entry", ImageForm::Pe32,
       [](SyntheticImage &img) { img.Put<uint32_t>(img.optionalOffset + 92, 5); }},
      {"debug directory size not a multiple of an entry", ImageForm::Pe32Plus,
       [](SyntheticImage &img) { img.Put<uint32_t>(img.debugDirectoryEntryOffset + 4, 29); }},
      {"debug directory beyond SizeOfImage", ImageForm::Pe32Plus,
       [](SyntheticImage &img) { img.Put<uint32_t>(img.debugDirectoryEntryOffset, SizeOfImage(img) - 14); }},
      {"debug directory running past SizeOfImage into readable bytes", ImageForm::Pe32Plus,
       [](SyntheticImage &img) {
         // A copy of the CodeView entry straddles the image's end: its first
         // half inside the image, the rest in bytes that follow it.
         const uint32_t size = SizeOfImage(img) + 14;
         img.Put<uint32_t>(img.optionalOffset + 56, size);
         img.bytes.resize(size + 14, 0);
         std::memcpy(img.bytes.data() + size - 14, img.bytes.data() + img.EntryOffset(0), 28);
         img.Put<uint32_t>(img.debugDirectoryEntryOffset, size - 14);
       }},
      {"CodeView data beyond SizeOfImage", ImageForm::Pe32Plus,
       [](SyntheticImage &img) {
         img.Put<uint32_t>(img.EntryOffset(0) + 16, img.Get<uint32_t>(img.EntryOffset(0) + 16) + 1);
       }},
      {"CodeView data RVA not mapped", ImageForm::Pe32Plus,
       [](SyntheticImage &img) { img.Put<uint32_t>(img.EntryOffset(0) + 20, 0); }},
      {"SizeOfData shorter than the signature", ImageForm::Pe32Plus,
       [](SyntheticImage &img) { img.Put<uint32_t>(img.EntryOffset(0) + 16, 3); }},
      {"SizeOfData without room for the path", ImageForm::Pe32Plus,
       [](SyntheticImage &img) { img.Put<uint32_t>(img.EntryOffset(0) + 16, 24); }},
      {"path without its NUL within SizeOfData", ImageForm::Pe32Plus,
       [](SyntheticImage &img) { img.bytes.back() = 'x'; }},
      {"path cut by SizeOfData", ImageForm::Pe32Plus,
       [](SyntheticImage &img) {
         img.Put<uint32_t>(img.EntryOffset(0) + 16, img.Get<uint32_t>(img.EntryOffset(0) + 16) - 1);
       }},
      {"TE StrippedSize below the TE header", ImageForm::Te, [](SyntheticImage &img) { img.Put<uint16_t>(6, 39); }},
      {"TE debug directory below StrippedSize", ImageForm::Te,
       [](SyntheticImage &img) { img.Put<uint32_t>(img.debugDirectoryEntryOffset, 0x100); }},
      {"TE CodeView data beyond the last section", ImageForm::Te,
       [](SyntheticImage &img) {
         size_t vsize = img.sectionTableOffset + 8;
         img.Put<uint32_t>(vsize, img.Get<uint32_t>(vsize) - 8);
       }},
      {"TE section below StrippedSize", ImageForm::Te,
       [](SyntheticImage &img) { img.Put<uint32_t>(img.sectionTableOffset + 12, 0x10); }},
      {"TE path without its NUL", ImageForm::Te, [](SyntheticImage &img) { img.bytes.back() = 'x'; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    SyntheticImage img = BuildImageWithPath("c:\\b\\Foo.pdb", c.form);
    ASSERT_NE(PdbPointer(img.Data()), nullptr) << "the baseline must be valid";
    c.apply(img);
    // An exact-size copy, so the sanitizer sees any read past its end.
    std::vector<uint8_t> exact(img.bytes);
    EXPECT_EQ(PdbPointer(exact.data()), nullptr);
  }
}

// --- The module name rule -------------------------------------------------------

struct NameCase {
  const char *label;
  std::string path;
  UINTN bufferSize;
  EFI_STATUS status;
  std::string name;  // expected on success
};

class ModuleNameTest : public ModuleImageFixture {};

// With 256 bytes a name has at most 245 characters, which take 250 bytes with ".efi" and the NUL;
// a 246th gives EFI_NOT_FOUND. Separators count at indexes 0 to 245. In the case with dir240 they
// are at 10 and 251, so the name starts at 11, keeps the second one and has 240 + 4 = 244
// characters.
TEST_F(ModuleNameTest, NameIsTheLastComponentUpToItsFirstDotPlusEfi) {
  const std::string dir240(240, 'y');
  const std::vector<NameCase> cases = {
      {"backslashes", "c:\\work\\Build\\Foo.pdb", 256, EFI_SUCCESS, "Foo.efi"},
      {"slashes", "/work/build/Foo.pdb", 256, EFI_SUCCESS, "Foo.efi"},
      {"mixed separators", "c:\\work/build\\x/Foo.pdb", 256, EFI_SUCCESS, "Foo.efi"},
      {"no separator", "Foo.pdb", 256, EFI_SUCCESS, "Foo.efi"},
      {"no extension", "/b/Foo", 256, EFI_SUCCESS, "Foo.efi"},
      {"first dot ends the name", "/b/Foo.Bar.pdb", 256, EFI_SUCCESS, "Foo.efi"},
      {"dot in a directory does not count", "/b.d/Foo.pdb", 256, EFI_SUCCESS, "Foo.efi"},
      {"path ending in a separator", "/work/build/", 256, EFI_SUCCESS, ".efi"},
      {"empty path", "", 256, EFI_SUCCESS, ".efi"},
      {"245-character component", std::string(245, 'A'), 256, EFI_SUCCESS, std::string(245, 'A') + ".efi"},
      {"245-character component after a directory", "/d/" + std::string(245, 'A') + ".pdb", 256, EFI_SUCCESS,
       std::string(245, 'A') + ".efi"},
      {"246-character component", std::string(246, 'A'), 256, EFI_NOT_FOUND, ""},
      {"separator at 246 or later is not seen: directories stay in the name",
       std::string(10, 'x') + "/" + dir240 + "/Foo.pdb", 256, EFI_SUCCESS, dir240 + "/Foo.efi"},
      {"separator at 246 or later, name runs into the limit", "d/" + std::string(250, 'x') + "/Foo.pdb", 256,
       EFI_NOT_FOUND, ""},
      {"last separator at 245 is seen", std::string(245, 'x') + "/Foo.pdb", 256, EFI_SUCCESS, "Foo.efi"},
      {"smallest accepted buffer, empty component", "/", 11, EFI_SUCCESS, ".efi"},
      {"smallest accepted buffer, one character", "F", 11, EFI_NOT_FOUND, ""},
      {"buffer of 12, one character", "F.pdb", 12, EFI_SUCCESS, "F.efi"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    SyntheticImage img = BuildImageWithPath(c.path);
    // The 8 extra bytes lie past the size passed in, so a write beyond BufferSize shows up as a
    // lost '#'.
    std::vector<char> buffer(c.bufferSize + 8, '#');
    EXPECT_EQ(ModuleName(img.Data(), buffer.data(), c.bufferSize), c.status);
    // After a failure the buffer may hold no NUL, so it is read as a string on success only.
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(std::string(buffer.data()), c.name);
    }
    // Nothing is ever written at or beyond BufferSize - 6.
    for (size_t i = c.bufferSize - 6; i < buffer.size(); ++i) {
      // For size 256 this covers bytes 250 to 263, in the failing cases too. A size below 6 would
      // wrap the unsigned start index; the smallest in the table is 11.
      ASSERT_EQ(buffer[i], '#') << "byte " << i;
    }
  }
}

TEST_F(ModuleNameTest, NameLimitLeavesTheCopiedCharactersUnterminated) {
  // 246 characters with the 256-byte buffer: the first 246 are copied, no
  // terminator follows, and the caller falls back to the GUID form.
  SyntheticImage img = BuildImageWithPath("/b/" + std::string(300, 'Q'));
  std::vector<char> buffer(256, '#');
  ASSERT_EQ(ModuleName(img.Data(), buffer.data(), buffer.size()), EFI_NOT_FOUND);
  // The length is given explicitly because there is no NUL to stop at.
  EXPECT_EQ(std::string(buffer.data(), 246), std::string(246, 'Q'));
  EXPECT_EQ(buffer[246], '#');
}

// The trace prints the form as its number in ImageForm: 0 Pe32Plus, 1 Pe32, 2 Pe32PlusNoDos, 3 Te.
TEST_F(ModuleNameTest, EveryImageFormGivesItsName) {
  for (ImageForm form : {ImageForm::Pe32Plus, ImageForm::Pe32, ImageForm::Pe32PlusNoDos, ImageForm::Te}) {
    SCOPED_TRACE(static_cast<int>(form));
    SyntheticImage img = BuildImageWithPath("c:\\b\\Foo.pdb", form);
    char buffer[256] = {};
    ASSERT_EQ(ModuleName(img.Data(), buffer, sizeof buffer), EFI_SUCCESS);
    EXPECT_STREQ(buffer, "Foo.efi");
  }
}

TEST_F(ModuleNameTest, NoPathGivesNotFound) {
  SyntheticImage img = BuildImage(ImageForm::Pe32Plus, {{4, 0, ""}});
  char buffer[256] = {};
  EXPECT_EQ(ModuleName(img.Data(), buffer, sizeof buffer), EFI_NOT_FOUND);
  EXPECT_EQ(buffer[0], '\0');
}

// The path ends in a separator, so the name is just ".efi", 5 bytes with its NUL. Sizes 5 to 10
// could hold that, which shows that the refusal follows from the size rule and not from a name
// that does not fit.
TEST_F(ModuleNameTest, InvalidParametersAndBuffersOfTenOrLessAreRefused) {
  SyntheticImage img = BuildImageWithPath("/b/");
  char buffer[256];
  EXPECT_EQ(ModuleName(nullptr, buffer, sizeof buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ModuleName(img.Data(), nullptr, sizeof buffer), EFI_INVALID_PARAMETER);
  for (UINTN size = 0; size <= 10; ++size) {
    SCOPED_TRACE(size);
    // Refilled for each size, so a write made in one round cannot be mistaken for one in the next.
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(ModuleName(img.Data(), buffer, size), EFI_INVALID_PARAMETER);
    EXPECT_EQ(buffer[0], '#');
  }
}

}  // namespace
}  // namespace pelorin::test
