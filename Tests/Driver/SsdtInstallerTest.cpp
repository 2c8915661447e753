// The APEI SSDT installer: the volume search, the raw-section loop with
// its status rules, the exact OEM table ID match and the Length bounds.
// The installer is called on its own in a resident driver (APEI disabled
// in setup, so the entry function didn't run it).
#include <Protocol/FirmwareVolume2.h>

#include "Host/Platform/Fv2Protocol.h"
#include "Host/Formats/FvParser.h"
#include "Tests/Driver/Harness.h"

namespace pelorin::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// SetUp leaves a started, resident image, no installed table and no firmware volume. A test then
// adds its volumes and faults, calls Install and looks at the tables, the trace and the pool. The
// fixture state carries over between several Install calls of one test.
class SsdtInstaller : public ::testing::Test {
 protected:
  explicit SsdtInstaller(const PlatformOptions &options = {}) : h(options) {}

  void SetUp() override {
    h.UseDefaultPlatform();
    // The first byte turns APEI off: the entry function succeeds and the image stays, but no table
    // is installed yet. With it on, the tables of the default platform would mix with those of the
    // test.
    h.SetApeiConfig(d::ApeiConfigBytes(0, 0, 0, 0));
    image = &h.platform.LoadImage("Pelorin");
    ASSERT_EQ(image->Start(), EFI_SUCCESS);
    ASSERT_TRUE(h.InstalledTables().empty());
    // Takes away the default platform's volumes, so the installer finds only those the test adds.
    h.RemoveVolumes();
  }

  EFI_STATUS Install() {
    // Trace and log are emptied first, so call counts and assertions cover this run only.
    // Installed tables are not reset.
    h.platform.ClearTrace();
    h.log.clear();
    // The resident image already owns pool memory, so the leak check compares against this
    // snapshot and not against zero. ExpectNoLeak therefore has a meaning only after Install.
    poolBefore = h.platform.BootPool().Outstanding();
    auto InstallApeiSsdt = image->Symbol<EFI_STATUS(EFIAPI *)(VOID)>("InstallApeiSsdt");
    EFI_STATUS status = image->Invoke([&] { return InstallApeiSsdt(); });
    EXPECT_THAT(h.platform.PoolErrors(), IsEmpty());
    return status;
  }

  // Every section and handle buffer went back to the pool.
  void ExpectNoLeak() { EXPECT_EQ(h.platform.BootPool().Outstanding(), poolBefore); }

  // Counts the unsuccessful read past the last section too, so a full run over n sections gives n
  // + 1.
  unsigned ReadSections() const { return static_cast<unsigned>(h.Calls("FV2.ReadSection").size()); }

  Harness h;
  Image *image = nullptr;
  PoolUsage poolBefore;
};

// n must not exceed v.size(), as the range isn't checked.
std::vector<uint8_t> Bytes(const std::vector<uint8_t> &v, size_t n) {
  return {v.begin(), v.begin() + n};
}

TEST_F(SsdtInstaller, FixtureFileInstallsBothApeiTablesInOrderAndEndsNotFound) {
  auto first = d::AcpiFixture("ApeiSsdt1");
  auto other = d::AcpiFixture("OtherSsdt");
  auto second = d::AcpiFixture("ApeiSsdt2");
  h.AddSsdtVolume({first, other, second});

  // EFI_NOT_FOUND is the regular end of a complete run: it is the status of the read past the last
  // section, and tables may well have been installed.
  EXPECT_EQ(Install(), EFI_NOT_FOUND);
  EXPECT_THAT(h.InstalledTables(), ElementsAre(first, second));
  EXPECT_EQ(ReadSections(), 4u);  // instances 0..3; 3 is past the end
  EXPECT_TRUE(h.Asserts().empty());
  ExpectNoLeak();
}

TEST_F(SsdtInstaller, FileInTheThirdOfFourVolumes) {
  // Each volume's table has its own size, so the 48 bytes checked below identify the third volume.
  h.AddSsdtVolume({AcpiTable("ApeiSsdt", 40)}, kOtherFile);
  h.AddSsdtVolume({AcpiTable("ApeiSsdt", 44)}, kOtherFile);
  h.AddSsdtVolume({AcpiTable("ApeiSsdt", 48)});
  h.AddSsdtVolume({AcpiTable("ApeiSsdt", 52)});

  EXPECT_EQ(Install(), EFI_NOT_FOUND);
  ASSERT_EQ(h.InstalledTables().size(), 1u);
  EXPECT_EQ(h.InstalledTables()[0].size(), 48u);
  EXPECT_EQ(h.Calls("FV2.ReadFile").size(), 3u);  // the fourth volume is never probed
  EXPECT_EQ(h.IndexOf("BS.HandleProtocol", GuidToString(guids::kFirmwareVolume2Protocol)) >= 0, true);
  unsigned volumeLookups = 0;
  for (const auto *c : h.Calls("BS.HandleProtocol")) {
    // HandleProtocol may be called for other protocols, so only lookups that name the firmware
    // volume GUID count; each match adds 1.
    volumeLookups += c->args.find(GuidToString(guids::kFirmwareVolume2Protocol)) != std::string::npos;
  }
  EXPECT_EQ(volumeLookups, 3u);
  ExpectNoLeak();
}

TEST_F(SsdtInstaller, ReadFileWarningMovesOnToTheNextVolume) {
  h.AddSsdtVolume({AcpiTable("ApeiSsdt", 40)});
  h.AddSsdtVolume({AcpiTable("ApeiSsdt", 44)});
  // The first volume does hold the file, but only a plain success counts as found. The search
  // moves on and takes the 44-byte table of the second volume.
  h.platform.Faults().Fail("FV2.ReadFile", 1, EFI_WARN_STALE_DATA);
  EXPECT_EQ(Install(), EFI_NOT_FOUND);
  ASSERT_EQ(h.InstalledTables().size(), 1u);
  EXPECT_EQ(h.InstalledTables()[0].size(), 44u);
}

TEST_F(SsdtInstaller, NoVolumeHoldsTheFile) {
  h.AddSsdtVolume({AcpiTable("ApeiSsdt", 40)}, kOtherFile);
  h.AddSsdtVolume({AcpiTable("ApeiSsdt", 40)}, kOtherFile);
  EXPECT_EQ(Install(), EFI_NOT_FOUND);
  EXPECT_TRUE(h.InstalledTables().empty());
  EXPECT_EQ(ReadSections(), 0u);
  // Volumes were there and only the file was missing, so the FwVol assertion of the next test
  // stays silent here.
  EXPECT_TRUE(h.Asserts().empty());
  ExpectNoLeak();
}

TEST_F(SsdtInstaller, NoVolumeAtAllAsserts) {
  EXPECT_EQ(Install(), EFI_NOT_FOUND);
  // The assertion doesn't end the call; the installer still returns EFI_NOT_FOUND.
  EXPECT_EQ(h.AssertCount("FwVol != ((void *) 0)"), 1u);
  EXPECT_TRUE(h.InstalledTables().empty());
  ExpectNoLeak();
}

// The raw-section loop, table-driven: sections of one file, the status the
// installer returns, which sections are installed (with how many bytes)
// and how many ReadSection calls it makes.
struct SectionCase {
  const char *name;
  std::vector<std::vector<uint8_t>> sections;
  EFI_STATUS status;
  std::vector<std::pair<size_t, size_t>> installed;  // section index, bytes handed over
  // Includes the read that ended the loop: three good sections take 4 reads, while a run ended by
  // its second section takes 2.
  unsigned reads;
};

// WithParamInterface adds the parameter alone. TestWithParam would bring in a second Test base
// next to the one SsdtInstaller already has.
class SectionLoop : public SsdtInstaller, public ::testing::WithParamInterface<SectionCase> {};

TEST_P(SectionLoop, InstallsAndEnds) {
  const SectionCase &c = GetParam();
  h.AddSsdtVolume(c.sections);
  EXPECT_EQ(Install(), c.status);
  std::vector<std::vector<uint8_t>> expected;
  for (auto [index, bytes] : c.installed) {
    // Cuts the section to the bytes handed over, which follow the table's Length: a 64-byte
    // section with Length 40 is installed as its first 40 bytes.
    expected.push_back(Bytes(c.sections[index], bytes));
  }
  EXPECT_EQ(h.InstalledTables(), expected);
  EXPECT_EQ(ReadSections(), c.reads);
  ExpectNoLeak();
}

std::vector<uint8_t> Raw(size_t n) {
  // Has no table header. The seven-byte case is one byte short of the Length field, which ends at
  // byte 8 of an ACPI header.
  return std::vector<uint8_t>(n, 0x41);
}

INSTANTIATE_TEST_SUITE_P(
    Sections, SectionLoop,
    ::testing::Values(
        SectionCase{"MatchOtherMatch",
                    {AcpiTable("ApeiSsdt", 40), AcpiTable("OtherTbl", 40), AcpiTable("ApeiSsdt", 60)},
                    EFI_NOT_FOUND,
                    {{0, 40}, {2, 60}},
                    4},
        SectionCase{"LengthEqualsSection", {AcpiTableWithLength("ApeiSsdt", 64, 64)}, EFI_NOT_FOUND, {{0, 64}}, 2},
        SectionCase{"LengthOneBeyondSection",
                    {AcpiTable("ApeiSsdt", 40), AcpiTableWithLength("ApeiSsdt", 65, 64), AcpiTable("ApeiSsdt", 40)},
                    EFI_BAD_BUFFER_SIZE,
                    {{0, 40}},
                    2},
        SectionCase{"LengthShorterThanSection", {AcpiTableWithLength("ApeiSsdt", 40, 64)}, EFI_NOT_FOUND, {{0, 40}}, 2},
        SectionCase{"SevenByteSectionEndsTheRun",
                    {AcpiTable("ApeiSsdt", 40), Raw(7), AcpiTable("ApeiSsdt", 40)},
                    EFI_BUFFER_TOO_SMALL,
                    {{0, 40}},
                    2},
        // 8 to 23 bytes can't hold an OEM table ID: skipped, the run goes on.
        SectionCase{"EightByteSectionIsSkipped",
                    {AcpiTable("ApeiSsdt", 8), AcpiTable("ApeiSsdt", 40)},
                    EFI_NOT_FOUND,
                    {{1, 40}},
                    3},
        SectionCase{"TwentyThreeByteSectionIsSkipped",
                    {AcpiTable("ApeiSsdt", 23), AcpiTable("ApeiSsdt", 40)},
                    EFI_NOT_FOUND,
                    {{1, 40}},
                    3},
        // 24 bytes hold the ID: the section matches, and its Length (a whole
        // header) then exceeds it.
        SectionCase{"TwentyFourBytesHoldTheId", {AcpiTableWithLength("ApeiSsdt", 36, 24)}, EFI_BAD_BUFFER_SIZE, {}, 1},
        SectionCase{
            "CaseVariantIsSkipped", {AcpiTable("ApeiSSdt", 40), AcpiTable("apeiSsdt", 40)}, EFI_NOT_FOUND, {}, 3},
        SectionCase{"SignatureIsNotTested",
                    {[] {
                      auto t = AcpiTable("ApeiSsdt", 40);
                      // Replaces only the signature in bytes 0 to 3. The OEM table ID in bytes 16
                      // to 23 is unchanged, so the section still matches.
                      std::memcpy(t.data(), "HEST", 4);
                      return t;
                    }()},
                    EFI_NOT_FOUND,
                    {{0, 40}},
                    2}),
    [](const auto &info) { return std::string(info.param.name); });

// With the pool guarded, each section the volume hands out ends right
// before an inaccessible page: a section too short to hold the OEM table
// ID is skipped without a byte past its end being read.
class GuardedSsdtInstaller : public SsdtInstaller {
 protected:
  GuardedSsdtInstaller() : SsdtInstaller(Guarded()) {}
  static PlatformOptions Guarded() {
    PlatformOptions options;
    options.poolGuard = true;
    return options;
  }
};

TEST_F(GuardedSsdtInstaller, SectionsTooShortForTheIdAreNotReadPastTheirEnd) {
  h.AddSsdtVolume({AcpiTable("ApeiSsdt", 8), AcpiTable("ApeiSsdt", 16), AcpiTable("ApeiSsdt", 40)});
  EXPECT_EQ(Install(), EFI_NOT_FOUND);
  EXPECT_THAT(h.InstalledTables(), ElementsAre(AcpiTable("ApeiSsdt", 40)));
  ExpectNoLeak();
}

TEST_F(SsdtInstaller, CaseVariantFixtureIsNotInstalled) {
  // The non-matching table comes first, so the result also shows that a skipped section doesn't
  // end the run.
  h.AddSsdtVolume({d::AcpiFixture("ApeiSsdtCase"), d::AcpiFixture("ApeiSsdt1")});
  EXPECT_EQ(Install(), EFI_NOT_FOUND);
  EXPECT_THAT(h.InstalledTables(), ElementsAre(d::AcpiFixture("ApeiSsdt1")));
}

// The file's RAW sections are the instances FV2 counts, inside a
// not-compressed section too: its tables come where the section stands.
TEST_F(SsdtInstaller, TablesInsideAnEncapsulationAreInstalledWhereItStands) {
  auto first = d::AcpiFixture("ApeiSsdt1");
  auto other = d::AcpiFixture("OtherSsdt");
  auto second = d::AcpiFixture("ApeiSsdt2");
  FvSectionSpec raw;
  raw.data = second;
  FvSectionSpec otherRaw;
  otherRaw.data = other;
  const std::vector<uint8_t> inner = BuildSections({raw, otherRaw});
  FvSectionSpec compression;
  compression.type = 0x01;  // EFI_SECTION_COMPRESSION, EFI_NOT_COMPRESSED
  const auto length = static_cast<uint32_t>(inner.size());
  // The compression header: the uncompressed length as four little-endian bytes, then a 0 for "not
  // compressed". A length of 0x1234 gives 34 12 00 00 00. The inner sections follow it unchanged.
  compression.data = {uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24), 0};
  compression.data.insert(compression.data.end(), inner.begin(), inner.end());
  FvSectionSpec last;
  last.data = first;
  FvSpec spec;
  FvFileSpec file;
  file.name = kApeiSsdtFile;
  file.sections = {compression, last};
  spec.files.push_back(file);
  h.AddVolume(spec);

  EXPECT_EQ(Install(), EFI_NOT_FOUND);
  // The second fixture comes first because the encapsulation stands ahead of the plain section in
  // the file.
  EXPECT_THAT(h.InstalledTables(), ElementsAre(second, first));
  // Instances 0 and 1 lie inside the encapsulation, 2 is the plain section and 3 is past the end.
  EXPECT_EQ(ReadSections(), 4u);
  ExpectNoLeak();
}

TEST_F(SsdtInstaller, FileWithoutRawSectionInstallsNothing) {
  FvSpec spec;
  FvFileSpec file;
  file.name = kApeiSsdtFile;
  FvSectionSpec ui;
  ui.type = 0x15;  // EFI_SECTION_USER_INTERFACE
  // The text "Apei" in UTF-16, with its two-byte terminator.
  ui.data = {'A', 0, 'p', 0, 'e', 0, 'i', 0, 0, 0};
  file.sections.push_back(ui);
  spec.files.push_back(file);
  h.AddVolume(spec);

  EXPECT_EQ(Install(), EFI_NOT_FOUND);
  EXPECT_TRUE(h.InstalledTables().empty());
  // The file is found, but instance 0 of a RAW section already doesn't exist.
  EXPECT_EQ(ReadSections(), 1u);
  ExpectNoLeak();
}

TEST_F(SsdtInstaller, InstallFailureEndsTheRun) {
  h.AddSsdtVolume({AcpiTable("ApeiSsdt", 40), AcpiTable("ApeiSsdt", 44), AcpiTable("ApeiSsdt", 48)});
  h.platform.Faults().Fail("ACPI.InstallAcpiTable", 2, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Install(), EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(h.InstalledTables().size(), 1u);
  EXPECT_EQ(h.InstalledTables()[0].size(), 40u);
  // The third section is never read. The first table stays installed, as a later failure doesn't
  // take it back.
  EXPECT_EQ(ReadSections(), 2u);
  ExpectNoLeak();
}

// A volume whose ReadSection delivers the section but reports a warning.
struct WarningVolume {
  // The replaced functions are static and need the volume to forward to, so it must be set before
  // the wrapper is used, and only one wrapped volume can be active at a time.
  static inline const EFI_FIRMWARE_VOLUME2_PROTOCOL *real = nullptr;
  static EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *name,
                                       EFI_SECTION_TYPE type, UINTN instance, VOID **buffer, UINTN *size,
                                       UINT32 *authentication) {
    // Passes the real interface as the protocol's own pointer in place of the wrapper the caller
    // used.
    EFI_STATUS status = real->ReadSection(real, name, type, instance, buffer, size, authentication);
    // Only a success turns into the warning. Errors keep their status, so the read past the end
    // still ends the loop in the usual way.
    return status == EFI_SUCCESS ? EFI_WARN_STALE_DATA : status;
  }
  static EFI_STATUS EFIAPI ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL *, const EFI_GUID *name, VOID **buffer,
                                    UINTN *size, EFI_FV_FILETYPE *type, EFI_FV_FILE_ATTRIBUTES *attributes,
                                    UINT32 *authentication) {
    // Forwarded with its status unchanged: a warning from ReadFile would make the search pass over
    // this volume.
    return real->ReadFile(real, name, buffer, size, type, attributes, authentication);
  }
};

TEST_F(SsdtInstaller, ReadSectionWarningEndsTheRunOnlyForASkippedSection) {
  const std::pair<std::vector<std::vector<uint8_t>>, size_t> cases[] = {
      // installed sections go on despite the warning; the skipped one ends it
      {{AcpiTable("ApeiSsdt", 40), AcpiTable("ApeiSsdt", 44), AcpiTable("OtherTbl", 40), AcpiTable("ApeiSsdt", 48)}, 2},
      {{AcpiTable("OtherTbl", 40), AcpiTable("ApeiSsdt", 40)}, 0},
  };
  for (const auto &[sections, installed] : cases) {
    h.RemoveVolumes();
    std::optional<ParsedFv> parsed = ParseFv(d::ApeiSsdtVolume(sections));
    ASSERT_TRUE(parsed);
    Fv2Volume volume(std::move(*parsed));
    WarningVolume::real = static_cast<const EFI_FIRMWARE_VOLUME2_PROTOCOL *>(volume.Interface());
    // Copies the whole interface and then swaps two functions; the other members keep their
    // original values.
    EFI_FIRMWARE_VOLUME2_PROTOCOL wrapper = *WarningVolume::real;
    wrapper.ReadSection = WarningVolume::ReadSection;
    wrapper.ReadFile = WarningVolume::ReadFile;
    EFI_HANDLE handle = h.platform.InstallProtocol(guids::kFirmwareVolume2Protocol, &wrapper);
    // Tables of the first case are still installed in the second, so the check uses the
    // difference.
    const size_t before = h.InstalledTables().size();

    EXPECT_EQ(Install(), EFI_WARN_STALE_DATA);
    EXPECT_EQ(h.InstalledTables().size() - before, installed);
    ExpectNoLeak();
    // The protocol points at wrapper, a local of this pass, so it must be withdrawn before wrapper
    // and volume go out of scope.
    h.platform.Protocols().Uninstall(handle, &guids::kFirmwareVolume2Protocol, &wrapper);
  }
}

TEST_F(SsdtInstaller, FailingVolumeLookupIsPassedOver) {
  h.AddSsdtVolume({AcpiTable("ApeiSsdt", 40)});
  h.AddSsdtVolume({AcpiTable("ApeiSsdt", 44)});
  // Only the first firmware volume lookup fails. It is asserted on and passed over, so ReadFile
  // runs just once, on the second volume.
  h.platform.Faults().Fail("BS.HandleProtocol", 1, EFI_UNSUPPORTED, guids::kFirmwareVolume2Protocol);
  EXPECT_EQ(Install(), EFI_NOT_FOUND);
  EXPECT_EQ(h.AssertCount("!EFI_ERROR (Status)"), 1u);
  EXPECT_EQ(h.Calls("FV2.ReadFile").size(), 1u);
  ASSERT_EQ(h.InstalledTables().size(), 1u);
  EXPECT_EQ(h.InstalledTables()[0].size(), 44u);
  ExpectNoLeak();
}

TEST_F(SsdtInstaller, NoUsableVolumeAsserts) {
  h.AddSsdtVolume({AcpiTable("ApeiSsdt", 40)});
  // Call number 0 fails every lookup. Handles exist, but none yields an interface, which ends in
  // the same assertion as having no volume at all.
  h.platform.Faults().Fail("BS.HandleProtocol", 0, EFI_UNSUPPORTED, guids::kFirmwareVolume2Protocol);
  EXPECT_EQ(Install(), EFI_NOT_FOUND);
  EXPECT_EQ(h.AssertCount("FwVol != ((void *) 0)"), 1u);
  EXPECT_TRUE(h.Calls("FV2.ReadFile").empty());
  ExpectNoLeak();
}

TEST_F(SsdtInstaller, HandleBufferLookupFailureAssertsAndEndsNotFound) {
  h.AddSsdtVolume({AcpiTable("ApeiSsdt", 40)});
  h.platform.Faults().Fail("BS.LocateHandleBuffer", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Install(), EFI_NOT_FOUND);
  // Two separate assertions are expected: one for the failed lookup itself, and one because no
  // volume came out of it.
  EXPECT_EQ(h.AssertCount("!EFI_ERROR (Status)"), 1u);
  EXPECT_EQ(h.AssertCount("FwVol != ((void *) 0)"), 1u);
  for (const auto *c : h.Calls("BS.FreePool")) {
    EXPECT_NE(c->args, "NULL");  // no handle buffer to give back
  }
  ExpectNoLeak();
}

// The ACPI table protocol is missing: nothing can be installed, so no
// section is read.
class SsdtInstallerWithoutAcpi : public SsdtInstaller {
 protected:
  SsdtInstallerWithoutAcpi() : SsdtInstaller(PlatformOptions{.acpiTableProtocol = false}) {}
};

TEST_F(SsdtInstallerWithoutAcpi, ReturnsNotFoundBeforeReadingSections) {
  h.AddSsdtVolume({AcpiTable("ApeiSsdt", 40)});
  EXPECT_EQ(Install(), EFI_NOT_FOUND);
  // The file search still runs and finds its file; the run ends between that and the first section
  // read.
  EXPECT_EQ(h.Calls("FV2.ReadFile").size(), 1u);
  EXPECT_EQ(ReadSections(), 0u);
  EXPECT_TRUE(h.platform.AcpiTables().empty());
  ExpectNoLeak();
}

// The exact calls of one install run, in order.
TEST_F(SsdtInstaller, CallsOfOneRun) {
  h.AddSsdtVolume({AcpiTable("ApeiSsdt", 40), AcpiTable("OtherTbl", 40)});
  EXPECT_EQ(Install(), EFI_NOT_FOUND);
  // The handle buffer goes back before the first section is read, and each section's buffer before
  // the next read. The final read delivers nothing, so no FreePool follows it.
  EXPECT_THAT(h.Services(),
              ElementsAre("BS.LocateHandleBuffer", "BS.LocateProtocol", "BS.HandleProtocol", "FV2.ReadFile",
                          "BS.FreePool",  // handle buffer
                          "FV2.ReadSection", "ACPI.InstallAcpiTable", "BS.FreePool", "FV2.ReadSection",
                          "BS.FreePool",        // skipped section
                          "FV2.ReadSection"));  // past the end
}

}  // namespace
}  // namespace pelorin::test
