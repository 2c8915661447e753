// The shipped image, Pelorin.efi: its headers by our own reader and by
// llvm-readobj, its size and stack figures, and the dead-loop module
// locator run on it after mapping it at its section layout.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Host/Pe/ImageMapper.h"
#include "Host/Pe/PeFile.h"
#include "Tests/Image/ImageTestSupport.h"

namespace pelorin::test {
namespace {

using host::pe::MappedImage;
using host::pe::PeFile;

// PELORIN_FIRMWARE_DIR must expand to a string literal, because the file name is joined to it by
// literal concatenation.
const std::string kImagePath = PELORIN_FIRMWARE_DIR "/Pelorin.efi";
const std::string kMapPath = PELORIN_FIRMWARE_DIR "/Pelorin.map";
const std::string kReportPath = PELORIN_FIRMWARE_DIR "/Pelorin.report.json";

// Indexes into the PE optional header's data directory table, in the order the format fixes.
constexpr uint32_t kDirImport = 1;
constexpr uint32_t kDirBaseReloc = 5;
constexpr uint32_t kDirDebug = 6;
constexpr uint32_t kDirIat = 12;

// The image is parsed on the first call and shared read-only by the tests after that. A
// function-local static also delays the load until a test runs, when kImagePath has been
// constructed.
const PeFile &Image() {
  static const PeFile file = PeFile::Load(kImagePath);
  return file;
}

// A file that cannot be opened yields an empty string and no error. MapRva then finds no symbol,
// and the JSON parser throws on the empty text.
std::string ReadText(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Returns what the command wrote to standard output. The exit status from pclose is dropped and a
// failed popen gives an empty string, so a caller can only judge success by the text.
std::string RunCommand(const std::string &command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) {
    return out;
  }
  std::array<char, 4096> chunk;
  while (size_t n = fread(chunk.data(), 1, chunk.size(), pipe.get())) {
    out.append(chunk.data(), n);
  }
  return out;
}

// The RVA of a public symbol, from the linker's map ("Rva+Base" column).
std::optional<uint32_t> MapRva(const std::string &symbol) {
  std::istringstream map(ReadText(kMapPath));
  // Group 1 is the symbol and group 2 its address, exactly 16 hex digits. The closing \s needs
  // something after the address, as getline has already removed the newline.
  std::regex line("^\\s*[0-9a-fA-F]{4}:[0-9a-fA-F]{8}\\s+(\\S+)\\s+([0-9a-fA-F]{16})\\s");
  for (std::string text; std::getline(map, text);) {
    std::smatch m;
    if (std::regex_search(text, m, line) && m[1] == symbol) {
      // The map gives addresses at the preferred base, so that base is taken off: 0x180001010 with
      // an image base of 0x180000000 gives RVA 0x1010.
      return static_cast<uint32_t>(std::stoull(m[2], nullptr, 16) - Image().imageBase);
    }
  }
  return std::nullopt;
}

// Accepts the bare file name or a path ending in it. The length is tested first so that the
// subtraction cannot wrap below zero.
bool EndsWithPdbName(const std::string &path) {
  const std::string name = "Pelorin.pdb";
  if (path.size() < name.size() || path.compare(path.size() - name.size(), name.size(), name) != 0) {
    return false;
  }
  // The name must be a whole path component: "/out/Pelorin.pdb" passes, "/out/OldPelorin.pdb" does
  // not. Both separators count, since the path may come from either kind of build host.
  return path.size() == name.size() || path[path.size() - name.size() - 1] == '/' ||
         path[path.size() - name.size() - 1] == '\\';
}

// --- Our own reader --------------------------------------------------------------

TEST(FirmwareImage, IsAPe32PlusX64EfiBootServiceDriver) {
  const PeFile &pe = Image();
  EXPECT_EQ(pe.machine, 0x8664);
  EXPECT_EQ(pe.magic, 0x20B);
  EXPECT_EQ(pe.subsystem, 11);
  EXPECT_NE(pe.fileCharacteristics & 0x0002, 0) << "executable image";
  // With this bit set the image could only be loaded at its preferred base, so it has to be clear.
  EXPECT_EQ(pe.fileCharacteristics & 0x0001, 0) << "relocations stripped";
  EXPECT_NE(pe.dllCharacteristics & 0x0040, 0) << "dynamic base";
}

TEST(FirmwareImage, EntryPointIsModuleEntryPoint) {
  auto rva = MapRva("_ModuleEntryPoint");
  ASSERT_TRUE(rva.has_value());
  EXPECT_EQ(Image().entryPoint, *rva);
  const auto *text = Image().SectionOf(Image().entryPoint);
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->Executable());
}

TEST(FirmwareImage, HasBaseRelocationsForItsAbsoluteAddresses) {
  const PeFile &pe = Image();
  ASSERT_NE(pe.Directory(kDirBaseReloc).size, 0u);
  ASSERT_FALSE(pe.relocations.empty());
  const auto *reloc = pe.SectionOf(pe.Directory(kDirBaseReloc).rva, pe.Directory(kDirBaseReloc).size);
  ASSERT_NE(reloc, nullptr);
  EXPECT_EQ(reloc->name, ".reloc");
  for (const auto &r : pe.relocations) {
    SCOPED_TRACE(r.rva);
    EXPECT_EQ(r.type, 10) << "DIR64";
    auto offset = pe.RvaToOffset(r.rva, 8);
    ASSERT_TRUE(offset.has_value());
    uint64_t value;
    // Copied bytewise because the offset into the file buffer need not be a multiple of 8.
    std::memcpy(&value, pe.bytes.data() + *offset, 8);
    // Each patched value is an address inside the image at its preferred base.
    EXPECT_GE(value, pe.imageBase);
    // If the value lies below the base, the unsigned difference wraps to a huge number and this
    // check fails too.
    EXPECT_LT(value - pe.imageBase, pe.sizeOfImage);
  }
}

TEST(FirmwareImage, HasNoImports) {
  const PeFile &pe = Image();
  EXPECT_EQ(pe.Directory(kDirImport).size, 0u);
  EXPECT_EQ(pe.Directory(kDirIat).size, 0u);
  EXPECT_TRUE(pe.imports.empty());
  for (const auto &s : pe.sections) {
    EXPECT_NE(s.name, ".idata");
  }
}

TEST(FirmwareImage, DebugDirectoryHoldsARsdsEntryNamingPelorinPdb) {
  const PeFile &pe = Image();
  ASSERT_NE(pe.Directory(kDirDebug).size, 0u);
  const auto *cv = pe.CodeView();
  ASSERT_NE(cv, nullptr);
  EXPECT_EQ(*cv->codeViewSignature, host::pe::kCodeViewRsds);
  EXPECT_TRUE(EndsWithPdbName(cv->pdbPath)) << cv->pdbPath;
  // Mapped with the image: its RVA and file offset agree.
  ASSERT_NE(cv->rva, 0u);
  EXPECT_EQ(pe.RvaToOffset(cv->rva, cv->sizeOfData), std::optional<uint32_t>(cv->fileOffset));
}

TEST(FirmwareImage, NoSectionIsWritableAndExecutable) {
  const PeFile &pe = Image();
  ASSERT_FALSE(pe.sections.empty());
  for (const auto &s : pe.sections) {
    SCOPED_TRACE(s.name);
    EXPECT_FALSE(s.Writable() && s.Executable());
    EXPECT_TRUE(s.Readable());
  }
}

TEST(FirmwareImage, HasNoDynamicInitialisersOrThreadLocals) {
  // Initialiser tables (.CRT$XC*) would never run in firmware.
  for (const auto &s : Image().sections) {
    // rfind with position 0 is a prefix test: ".CRT$XCU" gives 0 and fails, while a name that does
    // not start with ".CRT" gives npos.
    EXPECT_NE(s.name.rfind(".CRT", 0), 0u) << s.name;
    EXPECT_NE(s.name, ".tls");
  }
  EXPECT_EQ(Image().Directory(9).size, 0u) << "TLS directory";
}

TEST(FirmwareImage, SizeAndStackStayWithinBudget) {
  auto report = nlohmann::json::parse(ReadText(kReportPath));
  // Ties the report to this very file by its size; the figures below would mean nothing for
  // another build.
  EXPECT_EQ(report["fileSize"].get<size_t>(), Image().bytes.size()) << "report of another image";
  EXPECT_LE(Image().bytes.size(), 13792u);
  // The limit is written both here and in the report, so a change of budget has to be made in both
  // places.
  EXPECT_EQ(report["budget"].get<size_t>(), 13792u);
  // A DEBUG message that the settled level drops, counted on the image's code.
  ASSERT_TRUE(report["filteredDebugInstructions"].is_number()) << report["problems"];
  EXPECT_LE(report["filteredDebugInstructions"].get<int>(), 40);
  // A count of zero would also satisfy the upper limit, so the lower bound shows that something
  // was really counted.
  EXPECT_GT(report["filteredDebugInstructions"].get<int>(), 0);
  EXPECT_LE(report["largestFrame"]["bytes"].get<int>(), 1024);
  EXPECT_LE(report["worstDepth"]["bytes"].get<int>(), 4096);
  EXPECT_GT(report["worstDepth"]["bytes"].get<int>(), 0);
  EXPECT_TRUE(report["problems"].empty());
}

// --- An independent reader ----------------------------------------------------

TEST(FirmwareImage, LlvmReadobjAgrees) {
  const PeFile &pe = Image();
  std::string out = RunCommand(std::string(PELORIN_LLVM_READOBJ) +
                               " --file-headers --coff-debug-directory --coff-imports --sections " + kImagePath);
  // Fatal, unlike the checks after it: if the tool did not run, the output is empty and the test
  // stops here.
  ASSERT_NE(out.find("Machine: IMAGE_FILE_MACHINE_AMD64 (0x8664)"), std::string::npos) << out;
  EXPECT_NE(out.find("Magic: 0x20B"), std::string::npos);
  EXPECT_NE(out.find("Subsystem: IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER (0xB)"), std::string::npos);
  // The newline in the pattern makes the whole number match; without it 0x101 would also be found
  // in 0x1010.
  EXPECT_NE(out.find("AddressOfEntryPoint: 0x" + Hex32(pe.entryPoint) + "\n"), std::string::npos);
  EXPECT_NE(out.find("ImportTableSize: 0x0\n"), std::string::npos);
  EXPECT_EQ(out.find("Import {"), std::string::npos);
  // This one must be absent: a size of zero would mean that the image has no base relocations.
  EXPECT_EQ(out.find("BaseRelocationTableSize: 0x0\n"), std::string::npos);
  EXPECT_NE(out.find("PDBSignature: 0x53445352"), std::string::npos);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("PDBFileName: (.*)\n")));
  EXPECT_EQ(m[1].str(), pe.CodeView()->pdbPath);

  // Sections: the same names, addresses and sizes; never write + execute.
  std::regex section(
      "Section \\{\\s*Number: \\d+\\s*Name: (\\S+) [^\\n]*\\n\\s*VirtualSize: 0x([0-9A-F]+)\\s*"
      "VirtualAddress: 0x([0-9A-F]+)\\s*RawDataSize: (\\d+)");
  // Name, virtual size, virtual address and raw size, in the same order as the list below. The
  // tool prints the first two numbers in hex and RawDataSize in decimal, hence the different stoul
  // calls.
  std::vector<std::tuple<std::string, uint32_t, uint32_t, uint32_t>> theirs;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), section); it != std::sregex_iterator(); ++it) {
    theirs.emplace_back((*it)[1], std::stoul((*it)[2], nullptr, 16), std::stoul((*it)[3], nullptr, 16),
                        std::stoul((*it)[4]));
  }
  std::vector<std::tuple<std::string, uint32_t, uint32_t, uint32_t>> ours;
  for (const auto &s : pe.sections) {
    ours.emplace_back(s.name, s.virtualSize, s.virtualAddress, s.rawSize);
  }
  // Comparing whole vectors also checks the number of sections and their order.
  EXPECT_EQ(theirs, ours);
  // One match is one section with its flag list: it runs to the "]" and "}" that close the block,
  // and [^}] keeps it from reaching into the next section.
  std::regex blocks("Section \\{[^}]*\\]\\s*\\}");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), blocks); it != std::sregex_iterator(); ++it) {
    std::string block = (*it)[0];
    EXPECT_FALSE(block.find("IMAGE_SCN_MEM_WRITE") != std::string::npos &&
                 block.find("IMAGE_SCN_MEM_EXECUTE") != std::string::npos)
        << block;
  }
}

// --- The dead-loop module locator on the mapped image ------------------------------

class MappedFirmwareImage : public ModuleImageFixture {
 protected:
  void SetUp() override {
    ModuleImageFixture::SetUp();
    mapped_ = std::make_unique<MappedImage>(Image());
    mapped_->Register(platform());
  }
  void TearDown() override { mapped_.reset(); }
  std::unique_ptr<MappedImage> mapped_;
};

TEST_F(MappedFirmwareImage, SectionsLieAtTheirRvas) {
  for (const auto &s : Image().sections) {
    SCOPED_TRACE(s.name);
    // Raw data may be padded beyond the virtual size, or end before it. With 0x200 raw and 0x300
    // virtual bytes, 0x200 are compared and the other 0x100 must be zero; with 0x1A4 virtual bytes
    // only those are compared.
    size_t count = std::min(s.rawSize, s.virtualSize);
    EXPECT_EQ(std::memcmp(mapped_->Base() + s.virtualAddress, Image().bytes.data() + s.rawPointer, count), 0);
    for (size_t i = count; i < s.virtualSize; ++i) {
      ASSERT_EQ(mapped_->Base()[s.virtualAddress + i], 0) << "uninitialised data must be zero";
    }
  }
}

TEST_F(MappedFirmwareImage, PdbPathAndModuleNameComeFromTheImage) {
  void *path = PdbPointer(mapped_->Base());
  // In an RSDS record the path follows a 4-byte signature, a 16-byte GUID and a 4-byte age, 24
  // bytes in all.
  ASSERT_EQ(path, mapped_->Base() + Image().CodeView()->rva + 24);
  EXPECT_EQ(std::string(static_cast<const char *>(path)), Image().CodeView()->pdbPath);

  char name[256] = {};
  // The name is the last component of the PDB path with .pdb replaced by .efi.
  ASSERT_EQ(ModuleName(mapped_->Base(), name, sizeof name), EFI_SUCCESS);
  EXPECT_STREQ(name, "Pelorin.efi");
}

TEST_F(MappedFirmwareImage, AddressesInsideTheImageNameTheModuleBaseAndOffset) {
  const PeFile &pe = Image();
  const auto *text = pe.SectionOf(pe.entryPoint);
  ASSERT_NE(text, nullptr);
  const uintptr_t base = mapped_->Address();
  // The entry point, an address 7 bytes on, the first and last byte of the code section, and the
  // last byte of the image. The search rounds an address down to 16 bytes, but the notice must
  // still give the exact offset.
  for (uint64_t offset : {uint64_t{pe.entryPoint}, uint64_t{pe.entryPoint} + 7, uint64_t{text->virtualAddress},
                          uint64_t{text->virtualAddress} + text->virtualSize - 1, uint64_t{pe.sizeOfImage} - 1}) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(PrintModule(base + offset), std::vector<std::string>{ModuleNotice("Pelorin.efi", base, offset)});
  }
}

}  // namespace
}  // namespace pelorin::test
