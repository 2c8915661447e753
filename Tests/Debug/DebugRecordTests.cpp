// Debug message records: the EFI_DEBUG_INFO bytes as the status-code
// listener receives them, the argument-slot packing, the format-size
// bound, the decoded text, the BIOS-data-area suppression and the
// status-code class filter.

#include "Tests/Debug/DebugTestSupport.h"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <optional>

namespace pelorin::test {
namespace {

constexpr size_t kSlotsOffset = 4;
// The 4-byte error level and twelve 8-byte argument slots come first: 4 + 12 * 8 = 100.
constexpr size_t kFormatOffset = 100;

class DebugRecordTest : public DebugFixture {
 protected:
  // Every test of this class starts with a constructed module in the default configuration. The
  // class filter tests at the end use DebugFixture itself because they boot a named configuration
  // instead.
  void SetUp() override { BootConstructed(); }

  // The one debug record received since the last ClearRecords.
  StatusCodeRecord OnlyDebugRecord() {
    // A wrong count is a non-fatal failure, since GoogleTest's ASSERT macros cannot be used in a
    // function that returns a value. With no record the caller gets an empty one rather than a
    // reference into an empty list.
    auto records = DebugRecords();
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? StatusCodeRecord{} : records.front();
  }
};

TEST_F(DebugRecordTest, MessageRecordLayoutAsTheListenerReceivesIt) {
  const char *format = "[APEI] INFO: %a() Start %d\n";
  module().Print(0x40, format, "GetSetupConfiguration", 7);
  auto r = OnlyDebugRecord();

  EXPECT_EQ(r.type, kDebugCodeType);
  EXPECT_EQ(r.value, kDebugCodeValue);
  EXPECT_EQ(r.instance, 0u);
  ASSERT_TRUE(r.callerId.has_value());
  EXPECT_TRUE(SameGuid(*r.callerId, kCallerIdGuid));
  ASSERT_TRUE(r.hasData);
  // The status-code data header is two 16-bit sizes and a 16-byte GUID.
  EXPECT_EQ(r.headerSize, 20u);
  EXPECT_TRUE(SameGuid(r.dataType, kDebugDataGuid));

  // Counts the NUL, which is sent as well. This format has 27 characters, so n is 28 and the
  // record is 100 + 28 + 4 = 132 bytes, the last four being trailing bytes after the text.
  size_t n = std::strlen(format) + 1;
  ASSERT_EQ(r.size, 104 + n);
  ASSERT_EQ(r.data.size(), 104 + n);
  EXPECT_EQ(Read32(r.data, 0), 0x40u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r.data[kFormatOffset])), format);
  EXPECT_EQ(r.data[kFormatOffset + n - 1], 0);
  // Undefined parts go out as zero: unused slots, the trailing four bytes.
  for (size_t slot = 2; slot < 12; slot++) {
    EXPECT_EQ(Read64(r.data, kSlotsOffset + 8 * slot), 0u) << "slot " << slot;
  }
  EXPECT_EQ(Read32(r.data, kFormatOffset + n), 0u);

  EXPECT_EQ(Messages(), (std::vector<std::string>{"[APEI] INFO: GetSetupConfiguration() Start 7\n"}));
}

TEST_F(DebugRecordTest, ErrorLevelIsTruncatedTo32Bits) {
  // Bit 32 does not fit the record's 32-bit level field, so 0x40 is what remains.
  module().Print(0x1'0000'0040ULL, "x\n");
  EXPECT_EQ(Read32(OnlyDebugRecord().data, 0), 0x40u);
}

// --- Slot packing ------------------------------------------------------------

// Arguments passed to every packing case: 64-bit values whose high halves
// differ from zero, and whose low halves have bit 31 set, so that a 32-bit
// slot written as 64 bits (or sign-extended) shows.
constexpr uint64_t Arg(unsigned i) {
  // Arg(0) is 0x80000001FFFFFF00 and Arg(1) is 0x80000002FFFFFF01. Both halves change with the
  // index, so an argument that lands in the wrong slot shows too.
  return 0x8000000000000000ULL | (uint64_t{i + 1} << 32) | (0xFFFFFF00u + i);
}
constexpr uint64_t Low(unsigned i) {
  // What a 32-bit conversion must leave in its slot: Low(0) is 0x00000000FFFFFF00, with the high
  // half cleared.
  return Arg(i) & 0xFFFFFFFFu;
}

struct PackCase {
  const char *name;
  const char *format;
  // Lists the used slots in order; the test expects zero in the rest of the twelve.
  std::optional<std::vector<uint64_t>> slots;  // nullopt: dropped with the slot-limit assertion
};

class DebugPackTest : public DebugRecordTest, public ::testing::WithParamInterface<PackCase> {};

TEST_P(DebugPackTest, ArgumentsArePackedIntoTheSlots) {
  const auto &c = GetParam();
  // All fourteen arguments are passed whatever the format consumes, because surplus variadic
  // arguments are ignored. That leaves enough for the cases that ask for thirteen.
  module().Print(0x40, c.format, Arg(0), Arg(1), Arg(2), Arg(3), Arg(4), Arg(5), Arg(6), Arg(7), Arg(8), Arg(9),
                 Arg(10), Arg(11), Arg(12), Arg(13));
  // A format that needs too many slots must produce no message at all, not a shortened one, and
  // exactly one assertion in its place.
  if (!c.slots) {
    EXPECT_TRUE(DebugRecords().empty());
    auto asserts = AssertRecords();
    ASSERT_EQ(asserts.size(), 1u);
    auto entry = host::DecodeStatusCode(asserts[0].type, asserts[0].value, asserts[0].dataType, asserts[0].data,
                                        host::ProcessMemoryReader());
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->description, "(CHAR8 *)BaseListMarker <= FormatString");
    EXPECT_EQ(entry->file, kDebugLibSource);
    return;
  }
  EXPECT_TRUE(AssertRecords().empty());
  auto r = OnlyDebugRecord();
  // The size depends on the format length alone, since all twelve slots are sent even when the
  // format uses none.
  ASSERT_EQ(r.data.size(), 104 + std::strlen(c.format) + 1);
  for (size_t slot = 0; slot < 12; slot++) {
    uint64_t expected = slot < c.slots->size() ? (*c.slots)[slot] : 0;
    EXPECT_EQ(Read64(r.data, kSlotsOffset + 8 * slot), expected) << "slot " << slot << std::hex << " 0x" << expected;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, DebugPackTest,
    ::testing::Values(PackCase{"NoConversion", "plain text\n", std::vector<uint64_t>{}},
                      PackCase{"IntLowHalfOnly", "%d", std::vector<uint64_t>{Low(0)}},
                      PackCase{"HexAndUnsignedLowHalfOnly", "%x %X %u", std::vector<uint64_t>{Low(0), Low(1), Low(2)}},
                      PackCase{"LongStoresAll8Bytes", "%ld %lx %LX %lu",
                               std::vector<uint64_t>{Arg(0), Arg(1), Arg(2), Arg(3)}},
                      PackCase{"PointerAlways8Bytes", "%p", std::vector<uint64_t>{Arg(0)}},
                      PackCase{"StringGuidTimePointers", "%a %s %S %g %t",
                               std::vector<uint64_t>{Arg(0), Arg(1), Arg(2), Arg(3), Arg(4)}},
                      PackCase{"CharIsUintn", "%c", std::vector<uint64_t>{Arg(0)}},
                      PackCase{"StatusIs8Bytes", "%r", std::vector<uint64_t>{Arg(0)}},
                      PackCase{"StarTakesAUintnSlot", "%*d", std::vector<uint64_t>{Arg(0), Low(1)}},
                      PackCase{"WidthAndPrecisionStars", "%-*.*lx", std::vector<uint64_t>{Arg(0), Arg(1), Arg(2)}},
                      PackCase{"FlagsWidthPrecisionSkipped", "% +-08.3d|%016lx", std::vector<uint64_t>{Low(0), Arg(1)}},
                      PackCase{"PercentPercentTakesNone", "100%% %d", std::vector<uint64_t>{Low(0)}},
                      PackCase{"UnknownConversionTakesNone", "%q %d", std::vector<uint64_t>{Low(0)}},
                      PackCase{"TrailingPercentTakesNone", "%d %", std::vector<uint64_t>{Low(0)}},
                      PackCase{"FormatEndsAfterLongFlag", "%d %l", std::vector<uint64_t>{Low(0)}},
                      PackCase{"FormatEndsAfterStar", "%d %*", std::vector<uint64_t>{Low(0), Arg(1)}},
                      PackCase{"TwelveArguments", "%d %d %d %d %d %d %d %d %d %d %d %d",
                               std::vector<uint64_t>{Low(0), Low(1), Low(2), Low(3), Low(4), Low(5), Low(6), Low(7),
                                                     Low(8), Low(9), Low(10), Low(11)}},
                      PackCase{"TwelveWithPercentPercent", "%%%d %d %d %d %d %d %d %d %d %d %d %lx%%",
                               std::vector<uint64_t>{Low(0), Low(1), Low(2), Low(3), Low(4), Low(5), Low(6), Low(7),
                                                     Low(8), Low(9), Low(10), Arg(11)}},
                      PackCase{"ThirteenArguments", "%d %d %d %d %d %d %d %d %d %d %d %d %d", std::nullopt},
                      // A thirteenth argument of each kind of conversion.
                      PackCase{"ThirteenthIsAPointer", "%d %d %d %d %d %d %d %d %d %d %d %d %p", std::nullopt},
                      PackCase{"ThirteenthIsAString", "%d %d %d %d %d %d %d %d %d %d %d %d %a", std::nullopt},
                      PackCase{"ThirteenthIsAChar", "%d %d %d %d %d %d %d %d %d %d %d %d %c", std::nullopt},
                      PackCase{"ThirteenthIsAStatus", "%d %d %d %d %d %d %d %d %d %d %d %d %r", std::nullopt},
                      PackCase{"ThirteenthIsLong", "%d %d %d %d %d %d %d %d %d %d %d %d %lx", std::nullopt},
                      PackCase{"StarPushesPastTwelve", "%d %d %d %d %d %d %d %d %d %d %d %*d", std::nullopt},
                      PackCase{"ManyStarsInOneConversion", "%**************************d", std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DebugRecordTest, NegativeIntKeepsAZeroHighHalf) {
  module().Print(0x40, "%d|%ld|%p", -1, static_cast<int64_t>(-1), reinterpret_cast<void *>(~uintptr_t{0}));
  auto r = OnlyDebugRecord();
  // The int is stored without sign extension, yet the listener still prints -1 because it takes
  // the low 32 bits as a signed value. The 64-bit arguments fill their whole slots.
  EXPECT_EQ(Read64(r.data, kSlotsOffset), 0x00000000FFFFFFFFULL);
  EXPECT_EQ(Read64(r.data, kSlotsOffset + 8), ~uint64_t{0});
  EXPECT_EQ(Read64(r.data, kSlotsOffset + 16), ~uint64_t{0});
  EXPECT_EQ(Messages(), (std::vector<std::string>{"-1|-1|FFFFFFFFFFFFFFFF"}));
}

// A format whose NUL is the last byte before an unreadable page: the
// walk must end at the NUL.
TEST_F(DebugRecordTest, WalkNeverReadsPastTheFormatsNul) {
  for (const char *text : {"%", "tail %", "%l", "%-08", "%*", "%%"}) {
    // OnlyDebugRecord() expects exactly one record since the last clear, so the loop has to start
    // each format afresh.
    ClearRecords();
    GuardedText format(text);
    module().Print(0x40, format.c_str(), Arg(0), Arg(1));
    auto r = OnlyDebugRecord();
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r.data[kFormatOffset])), text);
  }
}

// --- Format size bound --------------------------------------------------------------

TEST_F(DebugRecordTest, FormatOf103CharactersIsReportedAt208Bytes) {
  // The largest format that fits: 103 characters and the NUL make 104 bytes, and 104 + 104 = 208.
  // One more character would need 209.
  std::string format(103, 'A');
  module().Print(0x40, format.c_str());
  auto r = OnlyDebugRecord();
  EXPECT_EQ(r.size, 208u);
  EXPECT_EQ(r.data.size(), 208u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r.data[kFormatOffset])), format);
  EXPECT_EQ(Messages(), (std::vector<std::string>{format}));
}

TEST_F(DebugRecordTest, FormatOf104CharactersIsDroppedSilently) {
  for (size_t length : {104u, 105u, 500u}) {
    std::string format(length, 'A');
    module().Print(0x40, format.c_str());
  }
  // Checks all status codes and not just debug records, because an oversized format must not raise
  // an assertion either, unlike one that needs too many slots.
  EXPECT_TRUE(platform().StatusCodes().empty());
}

TEST_F(DebugRecordTest, NullFormatAssertsAndReportsNoMessage) {
  module().Print(0x40, static_cast<const char *>(nullptr));
  EXPECT_TRUE(DebugRecords().empty());
  auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kind, LogEntry::Kind::Assert);
  EXPECT_EQ(log[0].description, "Format != ((void *) 0)");
  EXPECT_EQ(log[0].file, kDebugLibSource);
}

TEST_F(DebugRecordTest, NullFormatAssertsEvenWhenTheLevelWouldDropIt) {
  // Level 0x10 shares no bit with the build level, so the assertion shows that the null check runs
  // before the level filter.
  module().Print(0x00000010, static_cast<const char *>(nullptr));
  ASSERT_EQ(AssertRecords().size(), 1u);
  EXPECT_TRUE(DebugRecords().empty());
}

// --- Level test against the current level ----------------------------------------

struct LevelCase {
  // Kept at 64 bits so that a case can set bits above the 32 that the filter looks at.
  uint64_t messageLevel;
  bool reported;
};

class DebugLevelFilterTest : public DebugRecordTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(DebugLevelFilterTest, MessagePassesWhenItSharesABitWithTheLevel) {
  // The expected results hold for the build level alone, so any other level stops the test here.
  ASSERT_EQ(module().Level(), kBuildLevel);
  module().Print(GetParam().messageLevel, "m\n");
  EXPECT_EQ(DebugRecords().size(), GetParam().reported ? 1u : 0u);
}

// One shared bit is enough: 0x80100000 passes although 0x00100000 alone does not. 0x7FFFFFB0 lacks
// both 0x80000000 and 0x40 but passes through other bits such as 0x08000000. Level zero shares no
// bit with anything, and bits above the low 32 do not count.
INSTANTIATE_TEST_SUITE_P(Levels, DebugLevelFilterTest,
                         ::testing::Values(LevelCase{0x80100000, true}, LevelCase{0x00100000, false},
                                           LevelCase{0x00000040, true}, LevelCase{0x00000010, false},
                                           LevelCase{0x08000000, true}, LevelCase{0x00000000, false},
                                           LevelCase{0xFFFFFFFF00000000ULL, false}, LevelCase{0x7FFFFFB0, true}));

// --- Decoded text --------------------------------------------------------------------

TEST_F(DebugRecordTest, ListenerDecodesTheMessages) {
  EFI_GUID guid = kCallerIdGuid;
  module().Print(0x40, "[APEI] INFO: %a() End\n", "TavrinWheaPelorin");
  module().Print(0x80000000, "\nASSERT_EFI_ERROR (Status = %r)\n", EFI_NOT_FOUND);
  module().Print(0x40, "%r %r\n", EFI_BUFFER_TOO_SMALL, EFI_SUCCESS);
  module().Print(0x40, "[%08x] [%-4d] [%5d] [%lx]\n", 0xBEEF, 7, -42, 0x123456789ULL);
  // %c takes a full 8-byte slot, hence the UINTN around the character.
  module().Print(0x40, "%s %g %c\n", u"Wide", &guid, UINTN{'Z'});
  // The star widths are passed as UINTN because each is read as a full slot, while the 9 is a
  // plain int. Width 4 gives three blanks before the 9, and the minus flag puts the padding after
  // "ab".
  module().Print(0x40, "%*d|%-*a|\n", UINTN{4}, 9, UINTN{3}, "ab");
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "[APEI] INFO: TavrinWheaPelorin() End\n",
                            "\nASSERT_EFI_ERROR (Status = Not Found)\n",
                            "Buffer Too Small Success\n",
                            "[0000BEEF] [7   ] [  -42] [123456789]\n",
                            "Wide 1F4FD693-73FA-4374-9080-82C49A04618C Z\n",
                            "   9|ab |\n",
                        }));
}

// --- BIOS data area suppression --------------------------------------------------------

constexpr uint16_t kEbdaSegment = 0x9FC0;
// A real-mode segment counts in units of 16 bytes: 0x9FC0 * 16 + 0x116 = 0x9FD16.
constexpr uint64_t kFlagAddress = uint64_t{kEbdaSegment} * 16 + 0x116;

struct SuppressCase {
  const char *name;
  // Any non-zero value counts as set, as the case with 0xFF shows.
  uint8_t flag;
  uint16_t serialBase;
  bool messages;
  bool asserts;
};

class DebugSuppressTest : public DebugRecordTest, public ::testing::WithParamInterface<SuppressCase> {};

TEST_P(DebugSuppressTest, BiosDataAreaSilencesMessagesAndAssertions) {
  const auto &c = GetParam();
  // The BIOS data area keeps the segment of the extended area in the word at 0x40E and the first
  // serial port's base address in the word at 0x400.
  platform().WriteLowMemory16(0x40E, kEbdaSegment);
  platform().WriteLowMemory8(kFlagAddress, c.flag);
  platform().WriteLowMemory16(0x400, c.serialBase);

  module().Print(0x40, "m\n");
  module().Assert("File.c", 1, "Expr");
  EXPECT_EQ(DebugRecords().size(), c.messages ? 1u : 0u);
  EXPECT_EQ(AssertRecords().size(), c.asserts ? 1u : 0u);
  // Holds in every case, including those where the assertion is reported.
  EXPECT_EQ(platform().BreakpointCount(), 0u);
}

// A set flag silences assertions whatever the port is, but messages only when the port is 0x3F8,
// 0x2F8, 0x3E8 or 0x2E8. With the flag clear both pass. The near misses and 0x12E8, which is 0x2E8
// plus 0x1000, require the whole 16-bit value to match.
INSTANTIATE_TEST_SUITE_P(
    BiosDataArea, DebugSuppressTest,
    ::testing::Values(
        SuppressCase{"FlagClearCom1", 0, 0x3F8, true, true}, SuppressCase{"FlagClearNoPort", 0, 0x000, true, true},
        SuppressCase{"Com1", 1, 0x3F8, false, false}, SuppressCase{"Com2", 1, 0x2F8, false, false},
        SuppressCase{"Com3", 1, 0x3E8, false, false}, SuppressCase{"Com4", 0xFF, 0x2E8, false, false},
        SuppressCase{"NoPort", 1, 0x000, true, false}, SuppressCase{"NearMiss3F0", 1, 0x3F0, true, false},
        SuppressCase{"NearMiss2E9", 1, 0x2E9, true, false}, SuppressCase{"NearMiss3F9", 1, 0x3F9, true, false},
        SuppressCase{"NearMiss2D8", 1, 0x2D8, true, false}, SuppressCase{"NearMiss4E8", 1, 0x4E8, true, false},
        SuppressCase{"WrapsIn16Bits12E8", 1, 0x12E8, true, false}, SuppressCase{"AllOnes", 1, 0xFFFF, true, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DebugRecordTest, SuppressionFlagIsReadInsideTheEbdaTheBdaNames) {
  platform().WriteLowMemory16(0x400, 0x3F8);
  platform().WriteLowMemory16(0x40E, kEbdaSegment);
  // Flag bytes next to the flag, and at the same offset of another segment.
  platform().WriteLowMemory8(kFlagAddress - 1, 1);
  platform().WriteLowMemory8(kFlagAddress + 1, 1);
  // The same offset under segment 0x9E00. It has no effect until the word at 0x40E names that
  // segment further down.
  platform().WriteLowMemory8(0x9E000 + 0x116, 1);
  module().Print(0x40, "m\n");
  EXPECT_EQ(DebugRecords().size(), 1u);

  // The segment is looked up again for each message, so the flag set at 0x9E116 now applies. The
  // records are not cleared, and a count that stays at 1 means that the second message was
  // silenced.
  platform().WriteLowMemory16(0x40E, 0x9E00);
  module().Print(0x40, "m\n");
  EXPECT_EQ(DebugRecords().size(), 1u);
}

// --- Page 0 not present (NULL pointer detection) --------------------------------------
//
// With bit 0 of PcdNullPointerDetectionPropertyMask the firmware leaves page
// 0 unmapped: the library reads nothing there and silences nothing. Without
// it (the other bits concern SMM and the detection's mode) the BIOS data
// area is read as specified. The BIOS data area of each case says
// "silence everything" (flag set, COM1 listed).

struct PageZeroCase {
  const char *name;
  const char *variant;
  bool pageZeroPresent;
  bool readsBiosDataArea;
};

class DebugPageZeroTest : public DebugFixture, public ::testing::WithParamInterface<PageZeroCase> {
 protected:
  void SetUp() override {
    const auto &c = GetParam();
    BootConstructed(c.variant);
    platform().WriteLowMemory16(0x40E, kEbdaSegment);
    platform().WriteLowMemory8(kFlagAddress, 1);
    platform().WriteLowMemory16(0x400, 0x3F8);
    platform().SetPageZeroPresent(c.pageZeroPresent);
    ClearRecords();
  }
};

TEST_P(DebugPageZeroTest, BiosDataAreaIsReadOnlyWherePageZeroIsMapped) {
  const auto &c = GetParam();
  uint64_t reads = platform().PhysicalReadCount();
  module().Print(0x40, "m\n");
  module().Assert("File.c", 1, "Expr");
  if (!c.readsBiosDataArea) {
    // No read at all, so no fault; both are reported.
    EXPECT_EQ(platform().PhysicalReadCount(), reads);
    EXPECT_TRUE(platform().PageFaults().empty());
    EXPECT_EQ(Messages(), (std::vector<std::string>{"m\n"}));
    EXPECT_EQ(AssertRecords().size(), 1u);
  } else if (c.pageZeroPresent) {
    // The specified read: the BIOS data area silences both.
    EXPECT_GT(platform().PhysicalReadCount(), reads);
    EXPECT_TRUE(DebugRecords().empty());
    EXPECT_TRUE(AssertRecords().empty());
  } else {
    // The specified read on a platform without page 0: each call faults
    // first at the EBDA segment (where NULL detection in stop mode halts
    // the platform), then at the flag of the zero segment it read.
    const auto &faults = platform().PageFaults();
    ASSERT_EQ(faults.size(), 4u);
    for (size_t i = 0; i < faults.size(); i += 2) {
      EXPECT_EQ(faults[i].address, 0x40Eu);
      EXPECT_EQ(faults[i].size, 2u);
      EXPECT_EQ(faults[i + 1].address, 0x116u);
      EXPECT_EQ(faults[i + 1].size, 1u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(NullDetection, DebugPageZeroTest,
                         ::testing::Values(PageZeroCase{"DetectionOffPageMapped", "Pelorin", true, true},
                                           PageZeroCase{"DetectionOffPageUnmapped", "Pelorin", false, true},
                                           PageZeroCase{"DetectionOnPageUnmapped", "Pelorin-NullDetect", false, false},
                                           PageZeroCase{"DetectionOnPageMapped", "Pelorin-NullDetect", true, false},
                                           PageZeroCase{"SmmOnlyAndModeBitsPageMapped", "Pelorin-NullDetectSmm", true,
                                                        true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DebugFixture, DriverRunsWithoutTouchingAnUnmappedPageZero) {
  for (const char *variant : {"Pelorin", "Pelorin-NullDetect"}) {
    SCOPED_TRACE(variant);
    Boot(variant);
    platform().SetPageZeroPresent(false);
    module().image().Start();
    // The run reports its lines and assertions (no "Setup": it fails).
    EXPECT_FALSE(Messages().empty());
    EXPECT_FALSE(AssertRecords().empty());
    EXPECT_EQ(platform().PageFaults().empty(), std::string(variant) != "Pelorin");
  }
}

// --- Status-code class filter ----------------------------------------------------

TEST_F(DebugFixture, DebugClassOffReportsNoMessagesButAssertions) {
  BootConstructed("Pelorin-DebugClassOff");
  // Baseline after boot: a message of a disabled class must be turned away before any pool is
  // allocated for its record.
  unsigned allocations = platform().CallCount("BS.AllocatePool");
  module().Print(0x40, "m %d\n", 1);
  EXPECT_TRUE(DebugRecords().empty());
  EXPECT_EQ(platform().CallCount("SC.ReportStatusCode"), 0u);
  EXPECT_EQ(platform().CallCount("BS.AllocatePool"), allocations);
  // Assertions are reported under the error class, so turning the debug class off does not affect
  // them.
  module().Assert("File.c", 3, "Expr");
  EXPECT_EQ(AssertRecords().size(), 1u);
}

TEST_F(DebugFixture, ErrorClassOffReportsNoAssertionsButMessages) {
  BootConstructed("Pelorin-ErrorClassOff");
  module().Assert("File.c", 3, "Expr");
  EXPECT_TRUE(AssertRecords().empty());
  // With the error class off the assertion leaves no trace: neither a record nor a breakpoint.
  EXPECT_EQ(platform().BreakpointCount(), 0u);
  module().Print(0x40, "m\n");
  EXPECT_EQ(Messages(), (std::vector<std::string>{"m\n"}));
}

}  // namespace
}  // namespace pelorin::test
