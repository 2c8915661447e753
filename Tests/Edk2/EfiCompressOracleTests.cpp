// EDK II's own compressors as the oracle of the EFI standard compression
// decoder. The fetched tree's BaseTools (PELORIN_EDK2_DIR, built by
// scripts/edk2.sh) compress inputs of each kind: TianoCompress -e --uefi
// (its own compressor) and GenSec -c PI_STD (the one in BaseTools'
// common library), and each output must decode to its input byte for
// byte. A COMPRESSION section GenSec builds around RAW sections, put in a
// volume by GenFfs and GenFv, must be listed by `pelorin-sim fv list` with
// its sections opened, and found inside by the emulated FV2.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Host/Base/Files.h"
#include "Host/Formats/EfiDecompress.h"
#include "Host/Formats/FvFormat.h"
#include "Host/Formats/FvParser.h"
#include "Host/Platform/Fv2Protocol.h"
#include "Host/Platform/Platform.h"
#include "Tests/Sim/RunSim.h"

namespace pelorin::host {
namespace {

namespace fsys = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kLimit = 256u << 20;

class EfiCompressOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *edk2 = std::getenv("PELORIN_EDK2_DIR");
    ASSERT_NE(edk2, nullptr) << "PELORIN_EDK2_DIR is not set";
    tools_ = fsys::path(edk2) / "edk2/BaseTools/Source/C/bin";
    ASSERT_TRUE(fsys::exists(tools_ / "GenSec")) << tools_ << ": no BaseTools (scripts/edk2.sh builds them)";
    std::string dir = (fsys::path(PELORIN_BINARY_DIR) / "Tests/Edk2/efi-compress-XXXXXX").string();
    fsys::create_directories(fsys::path(dir).parent_path());
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    work_ = dir;
  }
  void TearDown() override {
    if (!HasFailure()) fsys::remove_all(work_);
  }

  // Runs a BaseTools command (its output goes to the log).
  void Tool(const std::string &program, const std::string &arguments) {
    const std::string command =
        "cd '" + work_.string() + "' && '" + (tools_ / program).string() + "' " + arguments + " >>tools.log 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command << "\n" << ReadWholeFile(work_ / "tools.log");
  }
  fsys::path Write(const std::string &name, const Bytes &bytes) {
    WriteWholeFile(work_ / name, bytes);
    return work_ / name;
  }
  Bytes Read(const std::string &name) { return ReadWholeBinaryFile(work_ / name); }

  fsys::path tools_;
  fsys::path work_;
};

// The inputs: each kind the compressor treats differently.
std::vector<std::pair<std::string, Bytes>> Inputs() {
  std::vector<std::pair<std::string, Bytes>> inputs;
  inputs.emplace_back("empty", Bytes{});
  const std::string text = "Pelorin reads what EDK II's GenSec compresses, byte for byte.\n";
  inputs.emplace_back("text", Bytes(text.begin(), text.end()));
  std::mt19937 random(25);
  Bytes noise(96 << 10);
  for (auto &b : noise) b = static_cast<std::uint8_t>(random());
  inputs.emplace_back("random", noise);
  Bytes repetitive(512 << 10, 0);
  for (std::size_t i = 0; i < repetitive.size() / 2; ++i) repetitive[i] = "ABCDEFG"[i % 7];
  inputs.emplace_back("repetitive", repetitive);
  // Words from a small vocabulary with numbers: matches near and far,
  // 300 KiB, many times the 8 KiB window.
  const char *words[] = {"error ", "source ", "table ", "HEST ", "BERT ", "EINJ ", "ERST ", "record ", "\n"};
  std::string prose;
  while (prose.size() < (300u << 10)) {
    prose += words[random() % 9];
    if (random() % 5 == 0) prose += std::to_string(random() % 100000) + " ";
  }
  inputs.emplace_back("prose", Bytes(prose.begin(), prose.end()));
  inputs.emplace_back("acpi", ReadWholeBinaryFile(fsys::path(PELORIN_BINARY_DIR) / "Fixtures/Acpi/ApeiSsdt1.aml"));
  inputs.emplace_back("pe", ReadWholeBinaryFile(fsys::path(PELORIN_BINARY_DIR) / "Firmware/Pelorin.efi"));
  return inputs;
}

TEST_F(EfiCompressOracle, WhatEdk2CompressesDecodesToItsInput) {
  for (const auto &[name, input] : Inputs()) {
    SCOPED_TRACE(name + " (" + std::to_string(input.size()) + " bytes)");
    Write(name, input);
    ASSERT_NO_FATAL_FAILURE(Tool("TianoCompress", "-e --uefi -o " + name + ".tc " + name));
    const DecodeResult tiano = DecodeEfiCompressed(Read(name + ".tc"), kLimit);
    ASSERT_TRUE(tiano.ok) << "TianoCompress --uefi: " << tiano.error;
    EXPECT_TRUE(tiano.data == input) << "TianoCompress --uefi: " << tiano.data.size() << " bytes decoded";
    if (input.empty()) continue;  // GenSec compresses no empty file
    ASSERT_NO_FATAL_FAILURE(Tool("GenSec", "-s EFI_SECTION_COMPRESSION -c PI_STD -o " + name + ".sec " + name));
    const Bytes section = Read(name + ".sec");
    ASSERT_GT(section.size(), fv::kSectionHeader2Size + fv::kCompressionHeaderSize);
    const bool extended = section[0] == 0xFF && section[1] == 0xFF && section[2] == 0xFF;
    const std::size_t header = extended ? fv::kSectionHeader2Size : fv::kSectionHeaderSize;
    EXPECT_EQ(section[fv::kSectionType], fv::kSectionCompression);
    EXPECT_EQ(section[header + fv::kCompressionType], fv::kStandardCompression);
    std::uint32_t uncompressed = 0;
    std::memcpy(&uncompressed, section.data() + header + fv::kCompressionUncompressedLength, 4);
    EXPECT_EQ(uncompressed, input.size());
    const DecodeResult genSec =
        DecodeEfiCompressed(std::span(section).subspan(header + fv::kCompressionHeaderSize), kLimit);
    ASSERT_TRUE(genSec.ok) << "GenSec -c PI_STD: " << genSec.error;
    EXPECT_TRUE(genSec.data == input) << "GenSec -c PI_STD: " << genSec.data.size() << " bytes decoded";
  }
}

TEST_F(EfiCompressOracle, CompressedSectionInAVolumeIsOpened) {
  const std::string text = "inside the compressed section";
  Write("first", Bytes(text.begin(), text.end()));
  std::mt19937 random(7);
  Bytes second(20000);
  for (auto &b : second) b = static_cast<std::uint8_t>(random() % 16);
  Write("second", second);
  ASSERT_NO_FATAL_FAILURE(Tool("GenSec", "-s EFI_SECTION_RAW -o first.sec first"));
  ASSERT_NO_FATAL_FAILURE(Tool("GenSec", "-s EFI_SECTION_RAW -o second.sec second"));
  ASSERT_NO_FATAL_FAILURE(Tool("GenSec", "-s EFI_SECTION_USER_INTERFACE -n Packed -o ui.sec"));
  ASSERT_NO_FATAL_FAILURE(Tool("GenSec", "-s EFI_SECTION_COMPRESSION -c PI_STD -o packed.sec first.sec second.sec"));
  ASSERT_NO_FATAL_FAILURE(
      Tool("GenFfs",
           "-t EFI_FV_FILETYPE_FREEFORM -g 5C0AF41B-9E8B-4A6F-8D19-6B3B2E1C0A77 -o packed.ffs -i ui.sec "
           "-i packed.sec"));
  const std::string inf =
      "[options]\nEFI_BLOCK_SIZE = 0x1000\nEFI_NUM_BLOCKS = 0x10\n[attributes]\n"
      "EFI_ERASE_POLARITY = 1\nEFI_READ_ENABLED_CAP = TRUE\nEFI_READ_STATUS = TRUE\nEFI_MEMORY_MAPPED = "
      "TRUE\n[files]\nEFI_FILE_NAME = " +
      (work_ / "packed.ffs").string() + "\n";
  Write("fv.inf", Bytes(inf.begin(), inf.end()));
  ASSERT_NO_FATAL_FAILURE(Tool("GenFv", "-i fv.inf -o packed.fv -g 8C8CE578-8A3D-4F1C-9935-896185C32DD3"));

  std::string out;
  ASSERT_EQ(test::RunSim("fv list --json '" + (work_ / "packed.fv").string() + "'", &out, false), 0) << out;
  const auto listing = nlohmann::json::parse(out);
  const auto &file = listing["volumes"][0]["files"][0];
  EXPECT_EQ(file["name"], "Packed");
  const auto &packed = file["sections"][1];
  EXPECT_EQ(packed["type"], "COMPRESSION");
  EXPECT_EQ(packed["compressionType"], 1);
  EXPECT_EQ(packed["opened"], true) << packed.dump();
  // The RAW sections, 4-byte aligned in the decoded stream.
  const std::size_t secondAt = (fv::kSectionHeaderSize + text.size() + 3) & ~std::size_t{3};
  EXPECT_EQ(packed["decodedSize"], secondAt + fv::kSectionHeaderSize + second.size());
  ASSERT_EQ(packed["sections"].size(), 2u) << packed.dump();
  EXPECT_EQ(packed["sections"][0]["type"], "RAW");
  EXPECT_EQ(packed["sections"][0]["length"], fv::kSectionHeaderSize + text.size());
  EXPECT_EQ(packed["sections"][1]["offset"], secondAt);
  EXPECT_EQ(packed["sections"][1]["length"], fv::kSectionHeaderSize + second.size());

  // The emulated FV2 finds both RAW sections inside.
  Platform platform;
  FvParseError error;
  auto parsed = ParseFv(Read("packed.fv"), &error);
  ASSERT_TRUE(parsed.has_value()) << error.ToString();
  Fv2Volume volume(std::move(*parsed));
  auto *fv2 = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(volume.Interface());
  const EFI_GUID name = {0x5C0AF41B, 0x9E8B, 0x4A6F, {0x8D, 0x19, 0x6B, 0x3B, 0x2E, 0x1C, 0x0A, 0x77}};
  const Bytes expected[] = {Bytes(text.begin(), text.end()), second};
  for (UINTN instance = 0; instance < 2; ++instance) {
    VOID *buffer = nullptr;
    UINTN size = 0;
    UINT32 authentication = 0;
    ASSERT_EQ(fv2->ReadSection(fv2, &name, EFI_SECTION_RAW, instance, &buffer, &size, &authentication), EFI_SUCCESS);
    const auto *bytes = static_cast<const std::uint8_t *>(buffer);
    EXPECT_TRUE(Bytes(bytes, bytes + size) == expected[instance]) << "RAW #" << instance;
    platform.BootServices()->FreePool(buffer);
  }
}

}  // namespace
}  // namespace pelorin::host
