// EFI_FIRMWARE_VOLUME2_PROTOCOL instances over parsed volumes, called
// through their EFIAPI members on an emulated platform.

#include <gtest/gtest.h>

#include <cstring>

#include "Host/Platform/Fv2Protocol.h"
#include "Host/Formats/FvFormat.h"
#include "Host/Formats/FvWriter.h"
#include "Host/Platform/Platform.h"
#include "Tests/Data/SectionFixtures.h"

using namespace pelorin::host;
using namespace pelorin::host::fixtures;

namespace {

// Builds firmware volumes in memory, parses them back and reads files and sections through the
// protocol's function pointers, checking status, size, data, authentication status and pool use. A
// fixture makes the volume before each of its tests; Fv2Volume owns the parsed volume and hands
// out the interface that the calls go through. The buffer argument decides how data comes back: a
// null buffer asks for pool memory that the caller must free, while a non-null one is filled up to
// the size passed in. Tests therefore reset or free buffers between calls, or the later pool
// counts would be off.
constexpr EFI_GUID kSsdtFile = {0xE778FF4C, 0x980B, 0x4BC5, {0xB2, 0x78, 0x22, 0x59, 0x02, 0x21, 0xF7, 0x35}};
constexpr EFI_GUID kRawFile = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
// Not put into the fixture's volume. It differs from kRawFile only in its first field, so a lookup
// that compared just part of the GUID would wrongly find that file.
constexpr EFI_GUID kMissing = {0x99999999, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

// Holds one volume with two files: kSsdtFile made of sections and kRawFile made of plain bytes.
// fv_ points into what volume_ provides and is usable only while volume_ lives. Members are
// destroyed in reverse order, so the volume goes before the platform it is used with.
class Fv2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    FvSpec spec;
    // The two RAW sections differ in both length and fill, so a test can tell from the data which
    // instance it got.
    FvFileSpec file = RawSectionFile(kSsdtFile, {Bytes(40, 0xA1), Bytes(7, 0xA2)});
    FvSectionSpec ui;
    ui.type = 0x15;  // USER_INTERFACE, between the raw sections
    // The string "A" in UTF-16, low byte first, with its terminating zero.
    ui.data = {'A', 0, 0, 0};
    // The order becomes RAW, USER_INTERFACE, RAW. RAW instance 1 is then the third section, which
    // shows whether instances are counted per type or by position.
    file.sections.insert(file.sections.begin() + 1, ui);
    // The alignment code sits in bits 3 to 5, so 0x08 is code 1, meaning 16 bytes. ReadFile
    // reports alignment as a power of two instead, so the same file shows 4 there.
    file.attributes = 0x04 | 0x08;  // FFS_ATTRIB_FIXED, data alignment 16
    spec.files.push_back(file);
    FvFileSpec raw;
    raw.name = kRawFile;
    raw.type = fv::kFileTypeRaw;
    raw.data = Bytes(10, 0x5A);
    spec.files.push_back(raw);
    FvParseError error;
    auto parsed = ParseFv(BuildFv(spec), &error);
    // A fatal failure in SetUp keeps the test body from running, so no test uses a null fv_.
    ASSERT_TRUE(parsed.has_value()) << error.ToString();
    volume_ = std::make_unique<Fv2Volume>(std::move(*parsed));
    fv_ = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(volume_->Interface());
  }

  // Blocks and bytes of EfiBootServicesData not yet freed. Tests read it after a call to see
  // whether that call left an allocation behind.
  PoolUsage BootData() { return platform_.BootPool().Outstanding(EfiBootServicesData); }

  Platform platform_;
  std::unique_ptr<Fv2Volume> volume_;
  EFI_FIRMWARE_VOLUME2_PROTOCOL *fv_ = nullptr;
};

TEST_F(Fv2Test, ReadFileWithoutBufferReportsSizeTypeAndAttributesOnly) {
  UINTN size = 0;
  EFI_FV_FILETYPE type = 0;
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  // Starts out nonzero so that the 0 expected below proves that ReadFile wrote it.
  UINT32 auth = 0xFFFFFFFF;
  // The null here is the pointer to the buffer pointer, not a null buffer. It turns the call into
  // a query: size, type and attributes are filled in and no data is copied.
  EXPECT_EQ(fv_->ReadFile(fv_, &kSsdtFile, nullptr, &size, &type, &attributes, &auth), EFI_SUCCESS);
  EXPECT_EQ(size, volume_->Volume().FindFile(kSsdtFile)->dataSize);
  EXPECT_EQ(type, EFI_FV_FILETYPE_FREEFORM);
  // The file's own attribute bits are translated, not passed on: 0x04 becomes the protocol's FIXED
  // flag and alignment code 1 becomes 4. MEMORY_MAPPED is added although the file didn't set it.
  EXPECT_EQ(attributes, 4u | EFI_FV_FILE_ATTRIB_FIXED | EFI_FV_FILE_ATTRIB_MEMORY_MAPPED) << "alignment 2^4";
  EXPECT_EQ(auth, 0u);
  EXPECT_EQ(BootData().blocks, 0u) << "nothing allocated";

  EXPECT_EQ(fv_->ReadFile(fv_, &kMissing, nullptr, &size, &type, &attributes, &auth), EFI_NOT_FOUND);
}

TEST_F(Fv2Test, ReadFileAllocatesFromPoolOrFillsTheCallersBuffer) {
  UINTN size = 0;
  EFI_FV_FILETYPE type = 0;
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  UINT32 auth = 0;
  // Null asks ReadFile to allocate. The size passed in doesn't limit the result in that case: it
  // goes in as 0 and comes back as 10.
  VOID *buffer = nullptr;
  ASSERT_EQ(fv_->ReadFile(fv_, &kRawFile, &buffer, &size, &type, &attributes, &auth), EFI_SUCCESS);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(type, EFI_FV_FILETYPE_RAW);
  EXPECT_EQ(Bytes(static_cast<std::uint8_t *>(buffer), static_cast<std::uint8_t *>(buffer) + 10), Bytes(10, 0x5A));
  // One block of exactly the file's 10 bytes, with no rounding in the count.
  EXPECT_EQ(BootData(), (PoolUsage{1, 10}));
  // Must come before the second half, which expects no outstanding blocks after a read into the
  // caller's own buffer.
  EXPECT_EQ(platform_.BootServices()->FreePool(buffer), EFI_SUCCESS);

  std::uint8_t small[4] = {};
  buffer = small;
  size = sizeof small;
  // A warning and not an error: the four bytes that fit are delivered, and size changes from 4 to
  // 10 so that the caller can retry with enough room.
  EXPECT_EQ(fv_->ReadFile(fv_, &kRawFile, &buffer, &size, &type, &attributes, &auth), EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 10u) << "the size the whole file needs";
  EXPECT_EQ(Bytes(small, small + 4), Bytes(4, 0x5A));
  EXPECT_EQ(BootData().blocks, 0u);
}

TEST_F(Fv2Test, ReadSectionCountsInstancesOfTheTypeFromZero) {
  struct Case {
    EFI_SECTION_TYPE type;
    UINTN instance;
    EFI_STATUS status;
    std::size_t size;
    std::uint8_t fill;
  };
  // The file has two RAW sections, so instance 2 is the first one past the end. A type that
  // doesn't occur at all gives the same status as too high an instance.
  const Case cases[] = {
      {EFI_SECTION_RAW, 0, EFI_SUCCESS, 40, 0xA1},
      {EFI_SECTION_RAW, 1, EFI_SUCCESS, 7, 0xA2},
      {EFI_SECTION_RAW, 2, EFI_NOT_FOUND, 0, 0},
      {EFI_SECTION_PE32, 0, EFI_NOT_FOUND, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << int(c.type) << " instance " << c.instance);
    VOID *buffer = nullptr;
    UINTN size = 0;
    UINT32 auth = 0;
    EXPECT_EQ(fv_->ReadSection(fv_, &kSsdtFile, c.type, c.instance, &buffer, &size, &auth), c.status);
    // A failed read must leave the caller's null pointer alone and keep no pool block; otherwise
    // the caller would have memory it doesn't know it must free.
    if (c.status != EFI_SUCCESS) {
      EXPECT_EQ(buffer, nullptr);
      EXPECT_EQ(BootData().blocks, 0u);
      continue;
    }
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(Bytes(static_cast<std::uint8_t *>(buffer), static_cast<std::uint8_t *>(buffer) + size),
              Bytes(c.size, c.fill))
        << "the data after the section header";
    EXPECT_EQ(BootData(), (PoolUsage{1, c.size})) << "EfiBootServicesData pool the caller frees";
    EXPECT_EQ(platform_.BootServices()->FreePool(buffer), EFI_SUCCESS);
  }
}

// As the DXE core: EFI_SECTION_ALL is the file's whole section stream,
// whatever the instance.
TEST_F(Fv2Test, ReadSectionOfAllTypesIsTheWholeSectionStream) {
  VOID *file = nullptr;
  UINTN fileSize = 0;
  EFI_FV_FILETYPE type = 0;
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  UINT32 auth = 0;
  // Supplies the reference: for a file made of sections, the data ReadFile returns is the section
  // stream itself, headers included.
  ASSERT_EQ(fv_->ReadFile(fv_, &kSsdtFile, &file, &fileSize, &type, &attributes, &auth), EFI_SUCCESS);
  const auto *fileBytes = static_cast<std::uint8_t *>(file);
  // The file has only three sections, so 9 is beyond any count of them, yet the result must be the
  // same as for 0.
  for (UINTN instance : {UINTN{0}, UINTN{2}, UINTN{9}}) {
    SCOPED_TRACE(::testing::Message() << "instance " << instance);
    VOID *buffer = nullptr;
    UINTN size = 0;
    ASSERT_EQ(fv_->ReadSection(fv_, &kSsdtFile, EFI_SECTION_ALL, instance, &buffer, &size, &auth), EFI_SUCCESS);
    const auto *bytes = static_cast<std::uint8_t *>(buffer);
    EXPECT_EQ(Bytes(bytes, bytes + size), Bytes(fileBytes, fileBytes + fileSize));
    EXPECT_EQ(platform_.BootServices()->FreePool(buffer), EFI_SUCCESS);
  }
  EXPECT_EQ(platform_.BootServices()->FreePool(file), EFI_SUCCESS);
}

TEST_F(Fv2Test, ReadSectionOfMissingFileOrRawFileIsNotFound) {
  VOID *buffer = nullptr;
  UINTN size = 0;
  UINT32 auth = 0;
  EXPECT_EQ(fv_->ReadSection(fv_, &kMissing, EFI_SECTION_RAW, 0, &buffer, &size, &auth), EFI_NOT_FOUND);
  // The file exists, but its type means it has no sections. Its bytes must not be taken for
  // section headers, and the status is the same as for a missing file.
  EXPECT_EQ(fv_->ReadSection(fv_, &kRawFile, EFI_SECTION_RAW, 0, &buffer, &size, &auth), EFI_NOT_FOUND);
  EXPECT_EQ(buffer, nullptr);
}

TEST_F(Fv2Test, ReadSectionIntoAShortBufferWarnsAndCuts) {
  std::uint8_t small[5] = {};
  VOID *buffer = small;
  // Five bytes of room for the 7-byte section: the first five are copied and size is raised to 7,
  // as ReadFile does with a short buffer.
  UINTN size = sizeof small;
  UINT32 auth = 0;
  EXPECT_EQ(fv_->ReadSection(fv_, &kSsdtFile, EFI_SECTION_RAW, 1, &buffer, &size, &auth), EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(Bytes(small, small + 5), Bytes(5, 0xA2));
}

// Sections inside encapsulations, searched as the DXE core searches them:
// depth first, an encapsulation counted where it stands and then searched,
// its contents extracted (LZMA, Brotli), read in place (not compressed, a
// GUID-defined section that needs no processing) or left shut.
class Fv2NestedTest : public ::testing::Test {
 protected:
  static constexpr EFI_GUID kNested = {0x5A7E1C11, 0x0D2B, 0x4E0F, {0x9B, 0x41, 0x27, 0x6C, 0x1E, 0x70, 0x33, 0x01}};
  static constexpr EFI_GUID kBadLzma = {0x5A7E1C11, 0x0D2B, 0x4E0F, {0x9B, 0x41, 0x27, 0x6C, 0x1E, 0x70, 0x33, 0x02}};
  static constexpr EFI_GUID kStandard = {0x5A7E1C11, 0x0D2B, 0x4E0F, {0x9B, 0x41, 0x27, 0x6C, 0x1E, 0x70, 0x33, 0x03}};
  static constexpr EFI_GUID kDeep = {0x5A7E1C11, 0x0D2B, 0x4E0F, {0x9B, 0x41, 0x27, 0x6C, 0x1E, 0x70, 0x33, 0x04}};
  static constexpr EFI_GUID kTooDeep = {0x5A7E1C11, 0x0D2B, 0x4E0F, {0x9B, 0x41, 0x27, 0x6C, 0x1E, 0x70, 0x33, 0x05}};
  static constexpr EFI_GUID kShort = {0x5A7E1C11, 0x0D2B, 0x4E0F, {0x9B, 0x41, 0x27, 0x6C, 0x1E, 0x70, 0x33, 0x06}};
  static constexpr EFI_GUID kShutThenOpen = {
      0x5A7E1C11, 0x0D2B, 0x4E0F, {0x9B, 0x41, 0x27, 0x6C, 0x1E, 0x70, 0x33, 0x07}};
  static constexpr EFI_GUID kHuge = {0x5A7E1C11, 0x0D2B, 0x4E0F, {0x9B, 0x41, 0x27, 0x6C, 0x1E, 0x70, 0x33, 0x08}};
  static constexpr EFI_GUID kStandardBad[] = {
      {0x5A7E1C11, 0x0D2B, 0x4E0F, {0x9B, 0x41, 0x27, 0x6C, 0x1E, 0x70, 0x33, 0x09}},
      {0x5A7E1C11, 0x0D2B, 0x4E0F, {0x9B, 0x41, 0x27, 0x6C, 0x1E, 0x70, 0x33, 0x0A}},
      {0x5A7E1C11, 0x0D2B, 0x4E0F, {0x9B, 0x41, 0x27, 0x6C, 0x1E, 0x70, 0x33, 0x0B}},
      {0x5A7E1C11, 0x0D2B, 0x4E0F, {0x9B, 0x41, 0x27, 0x6C, 0x1E, 0x70, 0x33, 0x0C}}};
  // Names a section definition, not a file. The platform has no extractor for it, so whether its
  // contents can be read depends on the section's attributes alone.
  static constexpr EFI_GUID kUnknown = {0x0BADF00D, 0x1234, 0x5678, {0x9A, 0xBC, 0xDE, 0xF0, 0x12, 0x34, 0x56, 0x78}};

  static FvSectionSpec Raw(std::uint8_t fill, std::size_t size = 4) {
    return Section(fv::kSectionRaw, Bytes(size, fill));
  }
  // A COMPRESSION section of that type around `contents`.
  static FvSectionSpec Compression(std::uint8_t type, const Bytes &contents) {
    return Compression(type, contents, static_cast<std::uint32_t>(contents.size()));
  }
  static FvSectionSpec Compression(std::uint8_t type, const Bytes &contents, std::uint32_t length) {
    Bytes data(fv::kCompressionHeaderSize);
    std::memcpy(data.data() + fv::kCompressionUncompressedLength, &length, sizeof length);
    data[fv::kCompressionType] = type;
    data.insert(data.end(), contents.begin(), contents.end());
    return Section(fv::kSectionCompression, data);
  }
  // EFI standard compression of a section stream.
  static FvSectionSpec Standard(const Bytes &stream) {
    return Compression(fv::kStandardCompression, EfiCompressed(stream), static_cast<std::uint32_t>(stream.size()));
  }
  static FvSectionSpec GuidSection(const EFI_GUID &definition, std::uint16_t attributes, const Bytes &payload) {
    return Section(fv::kSectionGuidDefined, Guided(definition, attributes, payload));
  }
  // RAW `fill` inside `levels` nested not-compressed sections.
  static FvSectionSpec Nested(unsigned levels, std::uint8_t fill) {
    FvSectionSpec s = Raw(fill);
    for (unsigned i = 0; i < levels; ++i) s = Compression(fv::kNotCompressed, SectionStream({s}));
    return s;
  }

  void SetUp() override {
    FvSpec spec;
    // RAW A1; LZMA { RAW B1; not compressed { RAW C1 } }; Brotli { RAW C2 };
    // a GUID-defined section that needs no processing, authentication
    // status valid { RAW D1 }; one this platform can't extract, processing
    // required { RAW EE }; RAW E1.
    const Bytes lzma = Lzma(SectionStream({Raw(0xB1), Compression(fv::kNotCompressed, SectionStream({Raw(0xC1)}))}));
    spec.files.push_back(
        File(kNested, fv::kFileTypeFreeform,
             {Raw(0xA1), GuidSection(fv::kLzmaCustomDecompressGuid, fv::kGuidedProcessingRequired, lzma),
              GuidSection(fv::kBrotliCustomDecompressGuid, fv::kGuidedProcessingRequired,
                          Brotli(SectionStream({Raw(0xC2)}))),
              GuidSection(kUnknown, fv::kGuidedAuthStatusValid, SectionStream({Raw(0xD1)})),
              GuidSection(kUnknown, fv::kGuidedProcessingRequired, SectionStream({Raw(0xEE)})), Raw(0xE1)}));
    spec.files.push_back(File(kShutThenOpen, fv::kFileTypeFreeform,
                              {GuidSection(kUnknown, fv::kGuidedProcessingRequired, SectionStream({Raw(0xEE)})),
                               Compression(fv::kNotCompressed, SectionStream({Raw(0xD2)}))}));
    Bytes broken = Lzma(SectionStream({Raw(0xEE)}));
    broken.resize(broken.size() - 6);
    spec.files.push_back(File(kBadLzma, fv::kFileTypeFreeform,
                              {Raw(0xA1), GuidSection(fv::kLzmaCustomDecompressGuid, 1, broken), Raw(0xE1)}));
    Bytes huge = Lzma(SectionStream({Raw(0xEE)}));
    const std::uint64_t declared = 1ull << 40;
    std::memcpy(huge.data() + 5, &declared, sizeof declared);
    spec.files.push_back(File(kHuge, fv::kFileTypeFreeform, {GuidSection(fv::kLzmaCustomDecompressGuid, 1, huge)}));
    const Bytes standardStream = SectionStream({Raw(0xC3), Raw(0xC4)});
    const auto standardLength = static_cast<std::uint32_t>(standardStream.size());
    const Bytes standard = EfiCompressed(standardStream);
    spec.files.push_back(File(kStandard, fv::kFileTypeFreeform, {Standard(standardStream), Raw(0xE1)}));
    // EFI standard compression the decompress protocol refuses: a
    // compressed size past the section, an original size other than
    // UncompressedLength, a stream that ends early, an original size past
    // the decoding bounds.
    Bytes cut = standard;
    cut.resize(cut.size() - 4);
    std::memset(cut.data(), 0xFF, 2);
    Bytes truncated = standard;
    truncated.resize(truncated.size() - 4);
    truncated[0] = static_cast<std::uint8_t>(truncated[0] - 4);
    Bytes tooLarge = standard;
    std::memset(tooLarge.data() + 4, 0x7F, 4);
    const std::pair<Bytes, std::uint32_t> refused[] = {
        {cut, standardLength}, {standard, standardLength + 1}, {truncated, standardLength}, {tooLarge, 0x7F7F7F7Fu}};
    for (std::size_t i = 0; i < std::size(refused); ++i) {
      spec.files.push_back(
          File(kStandardBad[i], fv::kFileTypeFreeform,
               {Compression(fv::kStandardCompression, refused[i].first, refused[i].second), Raw(0xE1)}));
    }
    spec.files.push_back(File(kDeep, fv::kFileTypeFreeform, {Nested(15, 0xDD)}));
    spec.files.push_back(File(kTooDeep, fv::kFileTypeFreeform, {Nested(16, 0xEE), Raw(0xE1)}));
    spec.files.push_back(
        File(kShort, fv::kFileTypeFreeform, {Section(fv::kSectionCompression, Bytes(4, 0)), Raw(0xE1)}));
    FvParseError error;
    auto parsed = ParseFv(BuildFv(spec), &error);
    ASSERT_TRUE(parsed.has_value()) << error.ToString();
    volume_ = std::make_unique<Fv2Volume>(std::move(*parsed));
    fv_ = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(volume_->Interface());
  }

  Platform platform_;
  std::unique_ptr<Fv2Volume> volume_;
  EFI_FIRMWARE_VOLUME2_PROTOCOL *fv_ = nullptr;
};

TEST_F(Fv2NestedTest, ReadSectionCountsInstancesDepthFirstThroughEncapsulations) {
  struct Case {
    const EFI_GUID *file;
    EFI_SECTION_TYPE type;
    UINTN instance;
    EFI_STATUS status;
    Bytes data;  // the found section's data, 0xEE-free
    UINT32 auth;
  };
  constexpr UINT32 kInPlace = EFI_AUTH_STATUS_IMAGE_SIGNED | EFI_AUTH_STATUS_NOT_TESTED;
  const Case cases[] = {
      {&kNested, EFI_SECTION_RAW, 0, EFI_SUCCESS, Bytes(4, 0xA1), 0},
      {&kNested, EFI_SECTION_RAW, 1, EFI_SUCCESS, Bytes(4, 0xB1), 0},
      {&kNested, EFI_SECTION_RAW, 2, EFI_SUCCESS, Bytes(4, 0xC1), 0},
      {&kNested, EFI_SECTION_RAW, 3, EFI_SUCCESS, Bytes(4, 0xC2), 0},
      {&kNested, EFI_SECTION_RAW, 4, EFI_SUCCESS, Bytes(4, 0xD1), kInPlace},
      {&kNested, EFI_SECTION_RAW, 5, EFI_SUCCESS, Bytes(4, 0xE1), 0},
      // Past the last: the search went by a section it could not open.
      {&kNested, EFI_SECTION_RAW, 6, EFI_PROTOCOL_ERROR, {}, 0},
      {&kNested, EFI_SECTION_USER_INTERFACE, 0, EFI_PROTOCOL_ERROR, {}, 0},
      // The encapsulations themselves count: the shut one is found as such.
      {&kNested, EFI_SECTION_GUID_DEFINED, 3, EFI_SUCCESS, Guided(kUnknown, 1, SectionStream({Raw(0xEE)})), 0},
      {&kNested, EFI_SECTION_GUID_DEFINED, 4, EFI_NOT_FOUND, {}, 0},
      {&kNested, EFI_SECTION_COMPRESSION, 0, EFI_SUCCESS, Compression(0, SectionStream({Raw(0xC1)})).data, 0},
      // The outcome of the last encapsulation searched stands: one opened
      // after the shut one ends the search "not found".
      {&kShutThenOpen, EFI_SECTION_RAW, 0, EFI_SUCCESS, Bytes(4, 0xD2), 0},
      {&kShutThenOpen, EFI_SECTION_RAW, 1, EFI_NOT_FOUND, {}, 0},
      // A stream that does not decode ends the search where it stands.
      {&kBadLzma, EFI_SECTION_RAW, 0, EFI_SUCCESS, Bytes(4, 0xA1), 0},
      {&kBadLzma, EFI_SECTION_RAW, 1, EFI_PROTOCOL_ERROR, {}, 0},
      // So does one that declares more than the platform decodes.
      {&kHuge, EFI_SECTION_RAW, 0, EFI_PROTOCOL_ERROR, {}, 0},
      // EFI standard compression is decoded and searched.
      {&kStandard, EFI_SECTION_COMPRESSION, 0, EFI_SUCCESS, Standard(SectionStream({Raw(0xC3), Raw(0xC4)})).data, 0},
      {&kStandard, EFI_SECTION_RAW, 0, EFI_SUCCESS, Bytes(4, 0xC3), 0},
      {&kStandard, EFI_SECTION_RAW, 1, EFI_SUCCESS, Bytes(4, 0xC4), 0},
      {&kStandard, EFI_SECTION_RAW, 2, EFI_SUCCESS, Bytes(4, 0xE1), 0},
      // What the decompress protocol refuses ends the search with its
      // status, before the section is counted.
      {&kStandardBad[0], EFI_SECTION_RAW, 0, EFI_INVALID_PARAMETER, {}, 0},
      {&kStandardBad[1], EFI_SECTION_RAW, 0, EFI_BAD_BUFFER_SIZE, {}, 0},
      {&kStandardBad[2], EFI_SECTION_RAW, 0, EFI_INVALID_PARAMETER, {}, 0},
      {&kStandardBad[2], EFI_SECTION_COMPRESSION, 0, EFI_INVALID_PARAMETER, {}, 0},
      {&kStandardBad[3], EFI_SECTION_RAW, 0, EFI_OUT_OF_RESOURCES, {}, 0},
      // Fifteen encapsulations deep is searched; sixteen is not, and the
      // search stops there.
      {&kDeep, EFI_SECTION_RAW, 0, EFI_SUCCESS, Bytes(4, 0xDD), 0},
      {&kTooDeep, EFI_SECTION_RAW, 0, EFI_NOT_FOUND, {}, 0},
      {&kTooDeep, EFI_SECTION_COMPRESSION, 0, EFI_SUCCESS, Nested(16, 0xEE).data, 0},
      // A compression section too short for its header.
      {&kShort, EFI_SECTION_RAW, 0, EFI_NOT_FOUND, {}, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::Message() << GuidToString(*c.file) << " type " << int(c.type) << " #" << c.instance);
    VOID *buffer = nullptr;
    UINTN size = 0;
    UINT32 auth = 0xA5A5A5A5;
    ASSERT_EQ(fv_->ReadSection(fv_, c.file, c.type, c.instance, &buffer, &size, &auth), c.status);
    if (c.status != EFI_SUCCESS) {
      EXPECT_EQ(buffer, nullptr);
      EXPECT_EQ(platform_.BootPool().Outstanding(EfiBootServicesData).blocks, 0u);
      continue;
    }
    const auto *bytes = static_cast<std::uint8_t *>(buffer);
    EXPECT_EQ(Bytes(bytes, bytes + size), c.data);
    EXPECT_EQ(auth, c.auth);
    EXPECT_EQ(platform_.BootServices()->FreePool(buffer), EFI_SUCCESS);
  }
}

// An extended section header is taken only in an FFS3 volume.
TEST(Fv2ExtendedHeader, IsReadOnlyInAnFfs3Volume) {
  Platform platform;
  // Both rounds build the same file and differ only in the file system GUID, so a different
  // outcome can come only from that.
  for (const EFI_GUID &fileSystem : {fv::kFileSystem2Guid, fv::kFileSystem3Guid}) {
    const bool ffs3 = GuidEqual(fileSystem, fv::kFileSystem3Guid);
    SCOPED_TRACE(ffs3 ? "FFS3" : "FFS2");
    FvSpec spec;
    spec.fileSystem = fileSystem;
    FvSectionSpec raw = Section(fv::kSectionRaw, Bytes(6, 0x3A));
    // Forces the longer header although six bytes fit easily in an ordinary one; the test is about
    // the header's form, not about large data.
    raw.extendedHeader = true;
    spec.files.push_back(File(kSsdtFile, fv::kFileTypeFreeform, {raw}));
    auto parsed = ParseFv(BuildFv(spec));
    // Parsing must succeed for FFS2 too. The refusal belongs to ReadSection, which finds no
    // section it can read there.
    ASSERT_TRUE(parsed.has_value());
    Fv2Volume volume(std::move(*parsed));
    auto *fv = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(volume.Interface());
    VOID *buffer = nullptr;
    UINTN size = 0;
    UINT32 auth = 0;
    ASSERT_EQ(fv->ReadSection(fv, &kSsdtFile, EFI_SECTION_RAW, 0, &buffer, &size, &auth),
              ffs3 ? EFI_SUCCESS : EFI_NOT_FOUND);
    // The FFS2 round got no buffer, so there is nothing to compare or free.
    if (!ffs3) continue;
    EXPECT_EQ(Bytes(static_cast<std::uint8_t *>(buffer), static_cast<std::uint8_t *>(buffer) + size), Bytes(6, 0x3A));
    EXPECT_EQ(platform.BootServices()->FreePool(buffer), EFI_SUCCESS);
  }
}

TEST_F(Fv2Test, CallsAreTracedAndSubjectToFaultInjection) {
  // Calls are numbered from 1 here: the first read succeeds and the second gets the error.
  platform_.Faults().Fail("FV2.ReadSection", 2, EFI_DEVICE_ERROR);
  VOID *buffer = nullptr;
  UINTN size = 0;
  UINT32 auth = 0;
  ASSERT_EQ(fv_->ReadSection(fv_, &kSsdtFile, EFI_SECTION_RAW, 0, &buffer, &size, &auth), EFI_SUCCESS);
  platform_.BootServices()->FreePool(buffer);
  // The variable still holds the freed address. Passed on as it is, it would count as a caller's
  // buffer and the null check below would mean nothing.
  buffer = nullptr;
  EXPECT_EQ(fv_->ReadSection(fv_, &kSsdtFile, EFI_SECTION_RAW, 0, &buffer, &size, &auth), EFI_DEVICE_ERROR);
  EXPECT_EQ(buffer, nullptr);
  // The injected failure is counted as a call as well.
  EXPECT_EQ(platform_.CallCount("FV2.ReadSection"), 2u);

  // Unlike the call number above, this count starts at 0: the next allocation is the one that
  // fails. The section is found, but there is no memory to return it in.
  platform_.Faults().FailAllocation(0);
  EXPECT_EQ(fv_->ReadSection(fv_, &kSsdtFile, EFI_SECTION_RAW, 0, &buffer, &size, &auth), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(buffer, nullptr) << "no buffer handed out when the pool fails";

  bool traced = false;
  for (const auto &record : platform_.Trace()) {
    if (std::string(record.service) == "FV2.ReadSection") {
      traced = true;
      EXPECT_NE(record.args.find("E778FF4C-980B-4BC5-B278-22590221F735"), std::string::npos) << record.args;
    }
  }
  EXPECT_TRUE(traced);
}

// GetNextFile as the DXE core's: files in volume order (pad files never),
// filtered by type, the key counting on; types past 0x0F are never found,
// and what a search does not find is left as it was.
TEST_F(Fv2Test, GetNextFileWalksTheFilesInOrder) {
  UINT64 key = 0;
  EFI_FV_FILETYPE type = EFI_FV_FILETYPE_ALL;
  EFI_GUID name{};
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  UINTN size = 0;
  ASSERT_EQ(fv_->GetNextFile(fv_, &key, &type, &name, &attributes, &size), EFI_SUCCESS);
  EXPECT_TRUE(GuidEqual(name, kSsdtFile));
  EXPECT_EQ(type, EFI_FV_FILETYPE_FREEFORM);
  EXPECT_EQ(attributes, 4u | EFI_FV_FILE_ATTRIB_FIXED | EFI_FV_FILE_ATTRIB_MEMORY_MAPPED);
  EXPECT_EQ(size, volume_->Volume().FindFile(kSsdtFile)->dataSize);
  type = EFI_FV_FILETYPE_ALL;
  ASSERT_EQ(fv_->GetNextFile(fv_, &key, &type, &name, &attributes, &size), EFI_SUCCESS);
  EXPECT_TRUE(GuidEqual(name, kRawFile));
  EXPECT_EQ(type, EFI_FV_FILETYPE_RAW);
  EXPECT_EQ(size, 10u);
  type = EFI_FV_FILETYPE_ALL;
  EXPECT_EQ(fv_->GetNextFile(fv_, &key, &type, &name, &attributes, &size), EFI_NOT_FOUND);
  EXPECT_EQ(type, EFI_FV_FILETYPE_ALL) << "left as it was";
  EXPECT_TRUE(GuidEqual(name, kRawFile));

  key = 0;
  type = EFI_FV_FILETYPE_RAW;
  ASSERT_EQ(fv_->GetNextFile(fv_, &key, &type, &name, &attributes, &size), EFI_SUCCESS);
  EXPECT_TRUE(GuidEqual(name, kRawFile)) << "the FREEFORM file before it is passed";
  key = 0;
  type = EFI_FV_FILETYPE_DRIVER;
  EXPECT_EQ(fv_->GetNextFile(fv_, &key, &type, &name, &attributes, &size), EFI_NOT_FOUND);
  key = 0;
  type = 0x10;
  EXPECT_EQ(fv_->GetNextFile(fv_, &key, &type, &name, &attributes, &size), EFI_NOT_FOUND);
  EXPECT_EQ(key, 0u);
  EXPECT_EQ(fv_->GetNextFile(fv_, nullptr, &type, &name, &attributes, &size), EFI_INVALID_PARAMETER);
}

// A volume whose read status is clear: the DXE core gives it no FV2 (the
// parser refuses it); an FV2 whose volume's status went clear denies
// GetNextFile, and the reads, which find a file the same way, find none.
TEST(Fv2ReadStatus, ClearHidesEveryFile) {
  Platform platform;
  FvSpec spec;
  spec.attributes &= ~fv::kFvbReadStatus;
  spec.files.push_back(RawSectionFile(kSsdtFile, {Bytes(4, 0xA1)}));
  FvParseError error;
  EXPECT_FALSE(ParseFv(BuildFv(spec), &error).has_value());
  EXPECT_NE(error.message.find("EFI_FVB2_READ_STATUS is clear"), std::string::npos) << error.ToString();
  spec.attributes |= fv::kFvbReadStatus;
  auto parsed = ParseFv(BuildFv(spec));
  ASSERT_TRUE(parsed.has_value());
  parsed->attributes &= ~fv::kFvbReadStatus;
  Fv2Volume volume(std::move(*parsed));
  auto *fv = static_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL *>(volume.Interface());
  UINT64 key = 0;
  EFI_FV_FILETYPE type = EFI_FV_FILETYPE_ALL;
  EFI_GUID name{};
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  UINTN size = 0;
  UINT32 auth = 0;
  VOID *buffer = nullptr;
  EXPECT_EQ(fv->GetNextFile(fv, &key, &type, &name, &attributes, &size), EFI_ACCESS_DENIED);
  EXPECT_EQ(fv->ReadFile(fv, &kSsdtFile, nullptr, &size, &type, &attributes, &auth), EFI_NOT_FOUND);
  EXPECT_EQ(fv->ReadSection(fv, &kSsdtFile, EFI_SECTION_RAW, 0, &buffer, &size, &auth), EFI_NOT_FOUND);
}

TEST_F(Fv2Test, OtherMembersAreUnsupportedAndForeignInterfacesRefused) {
  EFI_FV_ATTRIBUTES attributes = 0;
  EXPECT_EQ(fv_->GetVolumeAttributes(fv_, &attributes), EFI_UNSUPPORTED);
  EXPECT_EQ(fv_->SetVolumeAttributes(fv_, &attributes), EFI_UNSUPPORTED);
  EXPECT_EQ(fv_->WriteFile(fv_, 0, 0, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(fv_->GetInfo(fv_, &kMissing, nullptr, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(fv_->SetInfo(fv_, &kMissing, 0, nullptr), EFI_UNSUPPORTED);

  EFI_FIRMWARE_VOLUME2_PROTOCOL copy = *fv_;
  VOID *buffer = nullptr;
  UINTN size = 0;
  UINT32 auth = 0;
  EXPECT_EQ(copy.ReadSection(&copy, &kSsdtFile, EFI_SECTION_RAW, 0, &buffer, &size, &auth), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fv2Volume::FromInterface(&copy), nullptr);
  EXPECT_EQ(Fv2Volume::FromInterface(fv_), volume_.get());
  EXPECT_EQ(fv_->ReadSection(fv_, &kSsdtFile, EFI_SECTION_RAW, 0, nullptr, &size, &auth), EFI_INVALID_PARAMETER);
}

}  // namespace
