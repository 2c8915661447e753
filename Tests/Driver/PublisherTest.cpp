// The APEI configuration publisher: every path of the entry function,
// with the lines it prints, the status it returns, the PCD values, the
// marker protocol and the tables it leaves, and whether the image stays.
#include "Tests/Driver/Harness.h"

namespace pelorin::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Expected lines are spelled out with their newlines because the path test compares the driver's
// output as a complete, ordered sequence.
const std::string kStart = "[APEI] INFO: TavrinWheaPelorin() Start\n";
const std::string kEnd = "[APEI] INFO: TavrinWheaPelorin() End\n";
const std::string kReaderStart = "[APEI] INFO: GetSetupConfiguration() Start\n";
// The reader prints its End line only when its first GetVariable call fails. After a good read, or
// a failure of the second call, its Start line stands alone, so the expected lists below differ in
// just this string.
const std::string kReaderEnd = "[APEI] INFO: GetSetupConfiguration() End\n";
const std::string kSetupFail = "[APEI] INFO: Get Kernel setup fail\n";
const std::string kToDefault = "[APEI] INFO: Set APEI SCU Config to Default.\n";

// Matches the driver's number format: upper-case hex without prefix or padding, so 0x203 becomes
// "203" and 0 becomes "0". The longest 32-bit result is eight digits plus the terminator, well
// within the 16 bytes.
std::string Hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%X", value);
  return text;
}

// The three lines that follow a successful read of the configuration. They show the values taken
// from setup, before any PCD write, so they stay at 3, 2 and 6 even in the rows where the writes
// fail. The UEFI version has no line here.
std::vector<std::string> Scu(unsigned inject, unsigned defrag, unsigned acpi) {
  return {"[APEI] INFO: APEI Error Injection setting in SCU (" + Hex(inject) + ")\n",
          "[APEI] INFO: APEI Defrag Level setting in SCU (" + Hex(defrag) + ")\n",
          "[APEI] INFO: ACPI Version setting in SCU (" + Hex(acpi) + ")\n"};
}

// The four lines printed after the PCD writes. Their values are read back from the PCDs, so a
// failed write shows the old value: the row where all writes but the last fail expects Scu(3, 2,
// 6) followed by Echo(0, 0, 0, 0x203).
std::vector<std::string> Echo(unsigned inject, unsigned defrag, unsigned acpi, unsigned uefi) {
  return {"[APEI] INFO: APEI Error Injection in PCD (" + Hex(inject) + ")\n",
          "[APEI] INFO: APEI Defrag Level in PCD (" + Hex(defrag) + ")\n",
          "[APEI] INFO: ACPI Version in PCD (" + Hex(acpi) + ")\n",
          "[APEI] INFO: UEFI Version in PCD (" + Hex(uefi) + ")\n"};
}

std::string ConfigFail(const char *status) {
  return std::string("[APEI] INFO: Get Setup Config fail. (") + status + ")\n";
}

// Flattens single lines and lists of lines into one list, so a row can mix kStart, string literals
// and the result of Scu or Echo. The comma fold runs left to right, which keeps the arguments in
// print order.
template <typename... Parts>
std::vector<std::string> Join(const Parts &...parts) {
  std::vector<std::string> out;
  auto add = [&out](const auto &part) {
    // Strings and literals convert to std::string and are appended whole; a vector of strings
    // doesn't convert and takes the other branch. The test must be constexpr, because push_back of
    // a vector wouldn't compile here.
    if constexpr (std::is_convertible_v<decltype(part), std::string>) {
      out.push_back(part);
    } else {
      out.insert(out.end(), part.begin(), part.end());
    }
  };
  (add(parts), ...);
  return out;
}

// One 64-bit type for all five, whatever the width of the PCD, so that the same comparison serves
// the boolean, 8-bit and 16-bit ones.
struct Pcds {
  uint64_t enable, inject, defrag, acpi, uefi;
};
// Expected wherever the driver ends without writing a PCD. The echo lines of those rows show the
// numbers: 0, 0, 0 and 0x201.
constexpr Pcds kDefaults = {d::kDefaultApeiEnable, d::kDefaultApeiErrorInjectType, d::kDefaultApeiDefrag,
                            d::kDefaultApeiAcpiVersion, d::kDefaultApeiUefiVersion};
// What the default platform's setup publishes.
constexpr Pcds kPublished = {1, d::kSetupApeiErrorInjectType, d::kSetupApeiDefrag, d::kSetupAcpiVersion, 0x203};

// One row of the path table. The first three members say how to run the driver, the others what it
// must leave behind. In each row the image stays resident exactly when the status is no error, and
// two tables are expected exactly when the marker protocol is.
struct PathCase {
  const char *name;
  const char *variant;
  std::function<void(Harness &)> setup;  // on top of the default platform
  EFI_STATUS status;
  std::vector<std::string> lines;
  Pcds pcds;
  bool resident;
  bool protocol;
  size_t tables;
};

// Clears only the enable byte. The final 1 still selects UEFI version 0x203, so the driver reads
// and publishes the other fields as usual but leaves out the marker protocol and the tables.
void EnableOff(Harness &h) {
  h.SetApeiConfig(d::ApeiConfigBytes(0, d::kSetupApeiErrorInjectType, d::kSetupApeiDefrag, 1));
}
constexpr Pcds kPublishedOff = {0, kPublished.inject, kPublished.defrag, kPublished.acpi, kPublished.uefi};

const std::vector<PathCase> &PathCases() {
  static const std::vector<PathCase> cases = {
      {"ApeiNotSupported",
       "Pelorin-ApeiUnsupported",
       [](Harness &) {},
       EFI_UNSUPPORTED,
       {},
       kDefaults,
       false,
       false,
       0},
      {"SetupUnreadable",
       "Pelorin",
       [](Harness &h) { h.RemoveVariable(d::kSetupName, d::kKernelSetupVariable); },
       EFI_NOT_FOUND,
       {kStart, kSetupFail},
       kDefaults,
       false,
       false,
       0},
      // A size probe of "Setup" that answers without an error hands out no
      // buffer: a failed read, with nothing freed and no version made up.
      {"SetupProbeSucceedsWithoutData",
       "Pelorin",
       [](Harness &h) { h.platform.Faults().Fail("RT.GetVariable", 1, EFI_SUCCESS, d::kKernelSetupVariable); },
       EFI_NOT_FOUND,
       {kStart, kSetupFail},
       kDefaults,
       false,
       false,
       0},
      {"SetupProbeWarnsWithoutData",
       "Pelorin",
       [](Harness &h) { h.platform.Faults().Fail("RT.GetVariable", 1, EFI_WARN_STALE_DATA, d::kKernelSetupVariable); },
       EFI_NOT_FOUND,
       {kStart, kSetupFail},
       kDefaults,
       false,
       false,
       0},
      {"ApeiConfigAbsentEnableFalse", "Pelorin",
       [](Harness &h) { h.RemoveVariable(d::kApeiConfigName, d::kApeiConfigVariable); }, EFI_NOT_FOUND,
       Join(kStart, kReaderStart, kReaderEnd, ConfigFail("Not Found"), kToDefault, Echo(0, 0, 0, 0x201), kEnd),
       kDefaults, false, false, 0},
      {"ApeiConfigProbeFails", "Pelorin",
       [](Harness &h) { h.platform.Faults().Fail("RT.GetVariable", 1, EFI_DEVICE_ERROR, d::kApeiConfigVariable); },
       EFI_DEVICE_ERROR,
       Join(kStart, kReaderStart, kReaderEnd, ConfigFail("Device Error"), kToDefault, Echo(0, 0, 0, 0x201), kEnd),
       kDefaults, false, false, 0},
      {"ApeiConfigSecondReadFails", "Pelorin",
       [](Harness &h) { h.platform.Faults().Fail("RT.GetVariable", 2, EFI_DEVICE_ERROR, d::kApeiConfigVariable); },
       EFI_DEVICE_ERROR, Join(kStart, kReaderStart, ConfigFail("Device Error"), kToDefault, Echo(0, 0, 0, 0x201), kEnd),
       kDefaults, false, false, 0},
      {"ApeiConfigReadEnableFalse", "Pelorin", EnableOff, EFI_SUCCESS,
       Join(kStart, kReaderStart, Scu(3, 2, 6), Echo(3, 2, 6, 0x203), kEnd), kPublishedOff, true, false, 0},
      {"UefiVersionWriteFails",
       "Pelorin",
       [](Harness &h) {
         EnableOff(h);
         h.platform.Faults().Fail("PCD.Set16", 2, EFI_DEVICE_ERROR);
       },
       EFI_DEVICE_ERROR,
       Join(kStart, kReaderStart, Scu(3, 2, 6), "Set Pcd PcdZylApeiUefiVersion failure: Device Error\n",
            Echo(3, 2, 6, 0x201), kEnd),
       {0, 3, 2, 6, 0x201},
       false,
       false,
       0},
      {"EveryWriteFailsButTheLast",
       "Pelorin",
       [](Harness &h) {
         EnableOff(h);
         h.platform.Faults().Fail("PCD.SetBool", 1, EFI_DEVICE_ERROR);
         h.platform.Faults().Fail("PCD.Set16", 1, EFI_WRITE_PROTECTED);
         h.platform.Faults().Fail("PCD.Set8", 0, EFI_OUT_OF_RESOURCES);
       },
       EFI_SUCCESS,
       Join(kStart, kReaderStart, Scu(3, 2, 6), "Set Pcd PcdZylApeiEnable failure: Device Error\n",
            "Set Pcd PcdZylApeiErrorInjectType failure: Write Protected\n",
            "Set Pcd PcdZylApeiDefrag failure: Out of Resources\n",
            "Set Pcd PcdZylApeiAcpiVersion failure: Out of Resources\n", Echo(0, 0, 0, 0x203), kEnd),
       {0, 0, 0, 0, 0x203},
       true,
       false,
       0},
      {"ProtocolInstallFails", "Pelorin",
       [](Harness &h) {
         h.platform.Faults().Fail("BS.InstallProtocolInterface", 1, EFI_OUT_OF_RESOURCES, kApeiPlatformSupport);
       },
       EFI_OUT_OF_RESOURCES,
       Join(kStart, kReaderStart, Scu(3, 2, 6),
            "[APEI] INFO: Install APEI Platform Support Protocol Out of Resources\n"),
       kPublished, false, false, 0},
      {"ProtocolInstalled", "Pelorin", [](Harness &) {}, EFI_SUCCESS,
       Join(kStart, kReaderStart, Scu(3, 2, 6), Echo(3, 2, 6, 0x203), kEnd), kPublished, true, true, 2},
      {"ApeiConfigAbsentEnableTrue",
       "Pelorin",
       [](Harness &h) {
         h.RemoveVariable(d::kApeiConfigName, d::kApeiConfigVariable);
         h.platform.Pcds().Find(d::kApeiPcdTokenSpace, d::kTokenApeiEnable)->value = 1;
       },
       EFI_SUCCESS,
       Join(kStart, kReaderStart, kReaderEnd, ConfigFail("Not Found"), kToDefault, Echo(0, 0, 0, 0x201), kEnd),
       {1, 0, 0, 0, 0x201},
       true,
       true,
       2},
  };
  return cases;
}

class PublisherPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(PublisherPath, PrintsReturnsAndLeaves) {
  const PathCase &c = GetParam();
  Harness h;
  h.UseDefaultPlatform();
  c.setup(h);
  Image &image = h.platform.LoadImage(c.variant);

  EXPECT_EQ(image.Start(), c.status);

  EXPECT_THAT(h.DriverLines(), ElementsAreArray(c.lines));
  EXPECT_EQ(h.Pcd(d::kTokenApeiEnable), c.pcds.enable);
  EXPECT_EQ(h.Pcd(d::kTokenApeiErrorInjectType), c.pcds.inject);
  EXPECT_EQ(h.Pcd(d::kTokenApeiDefrag), c.pcds.defrag);
  EXPECT_EQ(h.Pcd(d::kTokenApeiAcpiVersion), c.pcds.acpi);
  EXPECT_EQ(h.Pcd(d::kTokenApeiUefiVersion), c.pcds.uefi);
  EXPECT_EQ(image.Unloaded(), !c.resident);

  auto protocols = h.ApeiProtocols();
  ASSERT_EQ(protocols.size(), c.protocol ? 1u : 0u);
  if (c.protocol) {
    EXPECT_EQ(protocols[0].interface, nullptr);
    EXPECT_NE(protocols[0].handle, image.Handle());
  }
  EXPECT_EQ(h.InstalledTables().size(), c.tables);
  // A failed "Setup" read shows as its line alone, with no assertion.
  if (!c.lines.empty() && c.lines.back() == kSetupFail) {
    EXPECT_THAT(h.Asserts(), IsEmpty());
  }

  // The libraries' events stay armed exactly while the driver stays.
  if (c.resident) {
    EXPECT_GT(h.platform.OpenEventCount(), 0u);
  } else {
    EXPECT_EQ(h.platform.OpenEventCount(), 0u);
  }
  EXPECT_THAT(h.platform.PoolErrors(), IsEmpty());
}

// The row name becomes the test's suffix, so names must be unique and made of letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(Paths, PublisherPath, ::testing::ValuesIn(PathCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// A fixture for the cases that vary one setup value on the default platform.
class Publisher : public ::testing::Test {
 protected:
  void SetUp() override { h.UseDefaultPlatform(); }
  // Returns only the status. A test that needs the image afterwards, to call into it or to keep it
  // loaded, calls LoadImage itself. Variables and faults must be set on h before this call.
  EFI_STATUS Start(const char *variant = "Pelorin") { return h.platform.LoadImage(variant).Start(); }
  Harness h;
};

TEST_F(Publisher, UefiVersionSelectOneGives203AndAnythingElse201) {
  // The values 2 and 0xFF show that the driver compares the select byte with 1 and doesn't just
  // test it for nonzero.
  const std::pair<uint8_t, uint64_t> table[] = {{1, 0x203}, {0, 0x201}, {2, 0x201}, {0xFF, 0x201}};
  for (auto [select, version] : table) {
    // A fresh platform per value: PCDs written by one run would otherwise still be there for the
    // next, and 0x201 could be a leftover.
    Harness run;
    run.UseDefaultPlatform();
    run.SetApeiConfig(d::ApeiConfigBytes(1, 0, 0, select));
    EXPECT_EQ(run.platform.LoadImage("Pelorin").Start(), EFI_SUCCESS);
    EXPECT_EQ(run.Pcd(d::kTokenApeiUefiVersion), version) << "select " << unsigned(select);
  }
}

TEST_F(Publisher, RecordFieldsAreTakenUnalignedLittleEndian) {
  // Byte 0 is the enable flag, bytes 1 and 2 the injection type, byte 3 the defrag level and byte
  // 4 the UEFI version select. The injection type starts at an odd offset and reads as 0x34 +
  // (0x12 << 8) = 0x1234.
  h.SetApeiConfig({0x01, 0x34, 0x12, 0x07, 0x00});
  EXPECT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(h.Pcd(d::kTokenApeiEnable), 1u);
  EXPECT_EQ(h.Pcd(d::kTokenApeiErrorInjectType), 0x1234u);
  EXPECT_EQ(h.Pcd(d::kTokenApeiDefrag), 7u);
  EXPECT_THAT(h.DriverLines(), ::testing::Contains("[APEI] INFO: APEI Error Injection setting in SCU (1234)\n"));
  EXPECT_EQ(h.ApeiProtocols().size(), 1u);
}

TEST_F(Publisher, ApeiEnableTwoCountsAsTrue) {
  // The byte goes to the PCD as it is, and the PI PCD database keeps it:
  // the PCD reads back 2, which counts as TRUE.
  h.SetApeiConfig(d::ApeiConfigBytes(2, 0, 0, 0));
  EXPECT_EQ(Start(), EFI_SUCCESS);
  auto sets = h.Calls("PCD.SetBool");
  // A single write means that the 2 read back below is the record's own byte and not the outcome
  // of a second, normalizing write.
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(h.Pcd(d::kTokenApeiEnable), 2u);
  EXPECT_EQ(h.ApeiProtocols().size(), 1u);
  EXPECT_EQ(h.InstalledTables().size(), 2u);
}

TEST_F(Publisher, EnableReadBackFromThePcdNotTheRecord) {
  // The enable write fails, so the PCD keeps FALSE although the record says 1.
  h.platform.Faults().Fail("PCD.SetBool", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(h.Pcd(d::kTokenApeiEnable), 0u);
  EXPECT_TRUE(h.ApeiProtocols().empty());
  EXPECT_TRUE(h.InstalledTables().empty());
  // One read of the enable PCD decides about both the protocol and the tables; the echo lines
  // don't include the flag and add no further read.
  EXPECT_EQ(h.Calls("PCD.GetBool").size(), 1u);
}

TEST_F(Publisher, PcdWritesInTableOrderWithTheirValues) {
  EXPECT_EQ(Start(), EFI_SUCCESS);
  std::vector<std::string> writes;
  for (const auto &c : h.platform.Trace()) {
    if (std::string_view(c.service).starts_with("PCD.Set")) {
      writes.push_back(std::string(c.service) + " " + c.args);
    }
  }
  const std::string space = GuidToString(d::kApeiPcdTokenSpace);
  // Each entry is the token space, the token and the value. The fault numbers in other tests rest
  // on this order: 16-bit call 1 is the injection type, call 2 the UEFI version.
  EXPECT_THAT(writes, ElementsAre("PCD.SetBool " + space + ", 0xA0102, 0x1", "PCD.Set16 " + space + ", 0xA0302, 0x3",
                                  "PCD.Set8 " + space + ", 0xA0403, 0x2", "PCD.Set8 " + space + ", 0xA0504, 0x6",
                                  "PCD.Set16 " + space + ", 0xA0505, 0x203"));
}

TEST_F(Publisher, MissingDefragPcdReportsAndTheOtherWritesHappen) {
  // Clears the whole database and defines four of the five PCDs again, leaving out the defrag
  // level. They all start at 0, so each value checked below must come from the driver's write.
  h.platform.Pcds().Clear();
  auto &pcds = h.platform.Pcds();
  pcds.Define(d::kApeiPcdTokenSpace, d::kTokenApeiEnable, PcdType::Bool, 0);
  pcds.Define(d::kApeiPcdTokenSpace, d::kTokenApeiErrorInjectType, PcdType::Uint16, 0);
  pcds.Define(d::kApeiPcdTokenSpace, d::kTokenApeiAcpiVersion, PcdType::Uint8, 0);
  pcds.Define(d::kApeiPcdTokenSpace, d::kTokenApeiUefiVersion, PcdType::Uint16, 0);

  EXPECT_EQ(Start(), EFI_SUCCESS);
  EXPECT_THAT(h.DriverLines(), ::testing::Contains("Set Pcd PcdZylApeiDefrag failure: Not Found\n"));
  EXPECT_EQ(h.Pcd(d::kTokenApeiEnable), 1u);
  EXPECT_EQ(h.Pcd(d::kTokenApeiErrorInjectType), 3u);
  EXPECT_EQ(h.Pcd(d::kTokenApeiAcpiVersion), 6u);
  EXPECT_EQ(h.Pcd(d::kTokenApeiUefiVersion), 0x203u);
  // The failure line is a DEBUG_ERROR line.
  for (const auto &e : h.log) {
    // On its own this loop would pass with no matching line; the Contains check above makes sure
    // that there is at least one.
    if (e.text.starts_with("Set Pcd ")) {
      EXPECT_EQ(e.level, 0x80000000u);
    }
  }
}

TEST_F(Publisher, ProgressLinesAreDebugInfo) {
  EXPECT_EQ(Start(), EFI_SUCCESS);
  size_t seen = 0;
  for (const auto &e : h.log) {
    if (e.kind == LogEntry::Kind::Debug && e.text.starts_with("[APEI] ")) {
      EXPECT_EQ(e.level, 0x40u) << e.text;
      seen++;
    }
  }
  // Entry Start, reader Start, three SCU lines, four echo lines and End: 1 + 1 + 3 + 4 + 1 = 10.
  EXPECT_EQ(seen, 10u);
}

TEST_F(Publisher, EachEchoLineReadsItsPcdRightBeforeItIsSent) {
  EXPECT_EQ(Start(), EFI_SUCCESS);
  // After the marker protocol step, the trace alternates one PCD read and
  // one status code per echo line.
  std::vector<std::string> tail;
  // The enable read falls between the PCD writes and the echo lines. Recording starts there, which
  // keeps the status codes of the earlier lines out of the list.
  bool afterEnableRead = false;
  for (const auto &c : h.platform.Trace()) {
    std::string_view s = c.service;
    if (s == "PCD.GetBool") {
      afterEnableRead = true;
      continue;
    }
    if (afterEnableRead && c.depth == 0 && (s.starts_with("PCD.Get") || s == "SC.ReportStatusCode")) {
      // For a PCD read, the text after the last comma is the token, so "<space>, 0xA0302" is kept
      // as "0xA0302". Status codes are kept by name only.
      tail.push_back(std::string(s) + (s.starts_with("PCD") ? " " + c.args.substr(c.args.rfind(", ") + 2) : ""));
    }
  }
  // Installing the SSDT reports nothing; the echo lines and the End line follow.
  EXPECT_THAT(tail, ElementsAre("PCD.Get16 0xA0302", "SC.ReportStatusCode", "PCD.Get8 0xA0403", "SC.ReportStatusCode",
                                "PCD.Get8 0xA0504", "SC.ReportStatusCode", "PCD.Get16 0xA0505", "SC.ReportStatusCode",
                                "SC.ReportStatusCode"));
}

TEST_F(Publisher, EchoLinesReadNoPcdWhenDebugMessagesAreOff) {
  // Debug property mask 0x25: assertions only, no debug messages.
  EXPECT_EQ(Start("Pelorin-Mask25"), EFI_SUCCESS);
  EXPECT_TRUE(h.DriverLines().empty());
  // The reads are arguments of the debug lines and happen only when those are printed. In mask
  // 0x25 = 0x20 + 0x04 + 0x01 the print bit 0x02 is clear.
  EXPECT_TRUE(h.Calls("PCD.Get8").empty());
  EXPECT_TRUE(h.Calls("PCD.Get16").empty());
  // This read remains because it steers the driver's path and isn't part of any message.
  EXPECT_EQ(h.Calls("PCD.GetBool").size(), 1u);
  EXPECT_EQ(h.Pcd(d::kTokenApeiUefiVersion), 0x203u);
}

TEST_F(Publisher, SnapshotAcpiVersionIsPublishedOnlyWithApeiConfig) {
  h.SetSetup(d::SetupBytes(0x42));
  EXPECT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(h.Pcd(d::kTokenApeiAcpiVersion), 0x42u);

  Harness absent;
  absent.UseDefaultPlatform();
  absent.SetSetup(d::SetupBytes(0x42));
  absent.RemoveVariable(d::kApeiConfigName, d::kApeiConfigVariable);
  EXPECT_EQ(absent.platform.LoadImage("Pelorin").Start(), EFI_NOT_FOUND);
  EXPECT_EQ(absent.Pcd(d::kTokenApeiAcpiVersion), d::kDefaultApeiAcpiVersion);
  // Both reads of the setup variable took place, so the driver had 0x42 in hand and still left the
  // ACPI version PCD at its default.
  EXPECT_EQ(absent.platform.Variables().ReadCount(d::kSetupName, d::kKernelSetupVariable), 2u);
}

// --- Short and long variables --------------------------------------------

TEST_F(Publisher, ShortSetupFillsWhatItHoldsAndTheRestReadsZero) {
  // 97 bytes reach the ACPI version at 0x60; 96 don't.
  h.SetSetup(d::SetupBytes(0x42, 97));
  EXPECT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(h.Pcd(d::kTokenApeiAcpiVersion), 0x42u);
  EXPECT_THAT(h.platform.PoolErrors(), IsEmpty());

  Harness shorter;
  shorter.UseDefaultPlatform();
  shorter.SetSetup(d::SetupBytes(0x42, 96));
  EXPECT_EQ(shorter.platform.LoadImage("Pelorin").Start(), EFI_SUCCESS);
  // The PCD's default is 0 as well, so this check alone can't tell a published zero from a skipped
  // write. The SCU line below settles it, as it prints the snapshot's value.
  EXPECT_EQ(shorter.Pcd(d::kTokenApeiAcpiVersion), 0u);
  EXPECT_THAT(shorter.DriverLines(), ::testing::Contains("[APEI] INFO: ACPI Version setting in SCU (0)\n"));
  EXPECT_THAT(shorter.platform.PoolErrors(), IsEmpty());
}

TEST_F(Publisher, KernelSetupSnapshotTakesTheFirst230Bytes) {
  // The image must have started and stayed resident, so that its library constructors have run
  // before one of its functions is called on its own.
  Image &image = h.platform.LoadImage("Pelorin");
  ASSERT_EQ(image.Start(), EFI_SUCCESS);
  auto GetKernelSetup = image.Symbol<EFI_STATUS(EFIAPI *)(VOID *)>("GetKernelSetup");

  // Pairs of variable size and bytes expected from it, the smaller of the size and 230.
  const std::pair<size_t, size_t> sizes[] = {{512, 230}, {230, 230}, {100, 100}, {1, 1}};
  for (auto [size, copied] : sizes) {
    std::vector<uint8_t> setup = d::SetupBytes(0x42, size);
    h.SetSetup(setup);
    // The 0xEE fill serves two checks. The 16 bytes past the snapshot must keep it, and the bytes
    // a short variable doesn't reach must lose it: with 100 bytes, indexes 100 to 229 have to come
    // back as 0.
    std::vector<uint8_t> snapshot(230 + 16, 0xEE);
    EXPECT_EQ(image.Invoke([&] { return GetKernelSetup(snapshot.data()); }), EFI_SUCCESS);
    for (size_t i = 0; i < 230; i++) {
      ASSERT_EQ(snapshot[i], i < copied ? setup[i] : 0) << "size " << size << " byte " << i;
    }
    for (size_t i = 230; i < snapshot.size(); i++) {
      ASSERT_EQ(snapshot[i], 0xEE) << "written past the snapshot";
    }
  }
  EXPECT_EQ(image.Invoke([&] { return GetKernelSetup(nullptr); }), EFI_INVALID_PARAMETER);
  EXPECT_THAT(h.platform.PoolErrors(), IsEmpty());
}

TEST_F(Publisher, ApeiConfigIsCutToTheRecordBufferAndShortOnesReadZero) {
  Image &image = h.platform.LoadImage("Pelorin");
  ASSERT_EQ(image.Start(), EFI_SUCCESS);
  auto GetSetupConfiguration =
      image.Symbol<EFI_STATUS(EFIAPI *)(CHAR16 *, EFI_GUID *, VOID *)>("GetSetupConfiguration");
  // Name and GUID are local copies because the reader's signature takes non-const pointers.
  std::u16string name = u"ApeiConfig";
  EFI_GUID guid = d::kApeiConfigVariable;

  // Longer than the record: only 32 bytes land.
  std::vector<uint8_t> longer(100);
  for (size_t i = 0; i < longer.size(); i++) {
    // Gives the values 1 to 100, all different and none equal to the 0xEE fill, so a shifted copy
    // or an untouched byte shows up.
    longer[i] = static_cast<uint8_t>(i + 1);
  }
  h.SetApeiConfig(longer);
  std::vector<uint8_t> buffer(48, 0xEE);
  EXPECT_EQ(image.Invoke(
                [&] { return GetSetupConfiguration(reinterpret_cast<CHAR16 *>(name.data()), &guid, buffer.data()); }),
            EFI_SUCCESS);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 32, longer.begin()));
  EXPECT_TRUE(std::all_of(buffer.begin() + 32, buffer.end(), [](uint8_t b) { return b == 0xEE; }));

  // Shorter: the reader copies what there is and leaves the rest alone.
  h.SetApeiConfig({0x01, 0x02});
  // Refilled because the first call overwrote 32 bytes. Unlike GetKernelSetup, this reader doesn't
  // clear the part it has no data for, so a caller that wants zeros there must clear the buffer
  // beforehand.
  std::fill(buffer.begin(), buffer.end(), 0xEE);
  EXPECT_EQ(image.Invoke(
                [&] { return GetSetupConfiguration(reinterpret_cast<CHAR16 *>(name.data()), &guid, buffer.data()); }),
            EFI_SUCCESS);
  EXPECT_EQ(buffer[0], 0x01);
  EXPECT_EQ(buffer[1], 0x02);
  EXPECT_EQ(buffer[2], 0xEE);
  EXPECT_THAT(h.platform.PoolErrors(), IsEmpty());
}

TEST_F(Publisher, ShortApeiConfigPublishesZeroForTheMissingFields) {
  // Two bytes: ApeiEnable and the low byte of the injection type.
  h.SetApeiConfig({0x01, 0x34});
  EXPECT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(h.Pcd(d::kTokenApeiEnable), 1u);
  EXPECT_EQ(h.Pcd(d::kTokenApeiErrorInjectType), 0x34u);
  EXPECT_EQ(h.Pcd(d::kTokenApeiDefrag), 0u);
  EXPECT_EQ(h.Pcd(d::kTokenApeiUefiVersion), 0x201u);
}

TEST_F(Publisher, LongApeiConfigPublishesItsFirstFiveBytes) {
  auto bytes = d::ApeiConfigBytes(1, 0xBEEF, 9, 1, 4096);
  // The record's fields end at byte 4. The reader still copies 32 bytes, so some of this filler
  // lands in the driver's buffer, but none may show in a PCD.
  std::fill(bytes.begin() + 5, bytes.end(), 0xCC);
  h.SetApeiConfig(bytes);
  EXPECT_EQ(Start(), EFI_SUCCESS);
  EXPECT_EQ(h.Pcd(d::kTokenApeiErrorInjectType), 0xBEEFu);
  EXPECT_EQ(h.Pcd(d::kTokenApeiDefrag), 9u);
  EXPECT_EQ(h.Pcd(d::kTokenApeiUefiVersion), 0x203u);
  EXPECT_THAT(h.platform.PoolErrors(), IsEmpty());
}

// --- The configuration reader's own failures ----------------------------

TEST_F(Publisher, ReaderAssertsOnNullConfigAndOnExhaustedPool) {
  Image &image = h.platform.LoadImage("Pelorin");
  ASSERT_EQ(image.Start(), EFI_SUCCESS);
  auto GetSetupConfiguration =
      image.Symbol<EFI_STATUS(EFIAPI *)(CHAR16 *, EFI_GUID *, VOID *)>("GetSetupConfiguration");
  std::u16string name = u"ApeiConfig";
  EFI_GUID guid = d::kApeiConfigVariable;
  // Drops what the normal start logged, so the assertion counts and lines below belong to the two
  // direct calls alone.
  h.log.clear();

  EXPECT_EQ(
      image.Invoke([&] { return GetSetupConfiguration(reinterpret_cast<CHAR16 *>(name.data()), &guid, nullptr); }),
      EFI_INVALID_PARAMETER);
  // The assertion is only recorded: the function runs on and returns its error status, which is
  // why both can be checked.
  EXPECT_EQ(h.AssertCount("Config != ((void *) 0)"), 1u);

  uint8_t buffer[32];
  // Fails every allocation while the variable itself stays readable, so the reader ends where it
  // has no buffer for the data. The fault is cleared right after the call.
  h.platform.Faults().Fail("BS.AllocatePool", 0, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(image.Invoke([&] { return GetSetupConfiguration(reinterpret_cast<CHAR16 *>(name.data()), &guid, buffer); }),
            EFI_OUT_OF_RESOURCES);
  h.platform.Faults().Clear();
  EXPECT_EQ(h.AssertCount("Buffer != ((void *) 0)"), 1u);
  // Start lines, no End line on either path.
  EXPECT_THAT(h.DriverLines(), ElementsAre(kReaderStart, kReaderStart));
}

TEST_F(Publisher, FailedSecondReadAssertsAndLeavesConfigUntouched) {
  // Call 1 is the reader's probe and call 2 fetches the data, so this fails after the buffer has
  // been allocated.
  h.platform.Faults().Fail("RT.GetVariable", 2, EFI_DEVICE_ERROR, d::kApeiConfigVariable);
  Image &image = h.platform.LoadImage("Pelorin");
  image.KeepLoadedOnError(true);
  EXPECT_EQ(image.Start(), EFI_DEVICE_ERROR);
  EXPECT_THAT(h.Lines(), ::testing::Contains("\nASSERT_EFI_ERROR (Status = Device Error)\n"));
  EXPECT_EQ(h.AssertCount("!EFI_ERROR (Status)"), 1u);
  // The enable flag is the first PCD the driver writes, so no write to it means that publishing
  // never began.
  EXPECT_EQ(h.PcdSetCount(d::kTokenApeiEnable), 0u);
}

TEST_F(Publisher, NothingLeaksOnAnyPath) {
  constexpr EFI_GUID kFlashMapProtocol = {0xF50B7D57, 0x5C33, 0x40BD, {0x89, 0x32, 0xCB, 0x5E, 0xE5, 0xD5, 0xF0, 0x5F}};
  for (const PathCase &c : PathCases()) {
    Harness run;
    run.UseDefaultPlatform();
    c.setup(run);
    Image &image = run.platform.LoadImage(c.variant);
    // The status is ignored here; PublisherPath checks it for the same rows.
    image.Start();
    // The one block the image leaves, whatever the path: the published
    // flash-map copy, which belongs to every user of the map.
    const void *map = run.platform.LocateInterface(kFlashMapProtocol);
    // The map has to exist in every row, even where the entry function fails at once, because a
    // library constructor publishes it before the entry function runs.
    ASSERT_NE(map, nullptr) << c.name;
    std::vector<const void *> owned;
    for (const auto &block : run.platform.BootPool().Blocks()) {
      if (block.owner == image.Handle()) {
        owned.push_back(block.address);
        // Runtime memory outlives the boot services, and the block also outlives the image in the
        // rows where that is unloaded.
        EXPECT_EQ(block.type, EfiRuntimeServicesData) << c.name;
      }
    }
    // Exactly one block, and at the address of the published map: a leaked buffer would add an
    // element, a freed map would leave the list empty.
    EXPECT_THAT(owned, ElementsAre(map)) << c.name;
    EXPECT_THAT(run.platform.PoolErrors(), IsEmpty()) << c.name;
  }
}

}  // namespace
}  // namespace pelorin::test
