// Decoding debug-message and assertion status-code records back into log
// entries: the print rules over the packed argument slots, and records
// that cannot be decoded.

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <random>

#include "Host/Formats/StatusCodeDecoder.h"
#include "Tests/Edk2Oracle/Edk2PrintOracle.h"

using namespace pelorin::host;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A record is recognised by type, value and data GUID together; OtherRecordsAreNoLogEntries shows
// that a mismatch in one of them is enough to give no entry.
constexpr std::uint32_t kDebugType = 0x00000003;
constexpr std::uint32_t kDebugValue = 0x03050000;
constexpr std::uint32_t kAssertType = 0x90000002;
constexpr std::uint32_t kAssertValue = 0x03050007;

// Puts an address of this process into a slot; ProcessMemoryReader reads it back, so the object
// must outlive the rendering.
std::uint64_t Ptr(const void *p) {
  return reinterpret_cast<std::uint64_t>(p);
}

// EFI_DEBUG_INFO as the debug library reports it: level, twelve slots,
// the format with its NUL, four trailing bytes (size 104 + n).
Bytes DebugRecord(std::uint32_t level, const std::string &format, const std::vector<std::uint64_t> &slots) {
  // The slots end at 4 + 12 * 8 = 100, where the format starts. For "%d" that makes 107 bytes: the
  // format and its NUL at 100 to 102 and four bytes of 0xCC behind them.
  Bytes b(104 + format.size() + 1, 0xCC);
  std::memcpy(b.data(), &level, 4);
  for (std::size_t i = 0; i < 12; ++i) {
    // Slots the caller left out hold a visible pattern, so a conversion that takes one too many
    // prints something no case expects. Values after the twelfth are dropped.
    std::uint64_t v = i < slots.size() ? slots[i] : 0xCCCCCCCCCCCCCCCCULL;
    std::memcpy(b.data() + 4 + 8 * i, &v, 8);
  }
  std::memcpy(b.data() + 100, format.c_str(), format.size() + 1);
  return b;
}

// Header of 40 bytes, file name with NUL, description with NUL. The header is 0xEE except for the
// line number at 20, so a line number read from the wrong place stands out.
Bytes AssertRecord(std::uint32_t line, const std::string &file, const std::string &description) {
  Bytes b(40, 0xEE);
  std::memcpy(b.data() + 20, &line, 4);
  b.insert(b.end(), file.begin(), file.end());
  b.push_back(0);
  b.insert(b.end(), description.begin(), description.end());
  b.push_back(0);
  return b;
}

// For records that must give an entry. A missing one fails the test here, and the empty entry
// returned instead lets the caller's checks still run.
LogEntry Decode(std::uint32_t type, std::uint32_t value, const EFI_GUID &guid, const Bytes &data,
                const MemoryReader &reader = ProcessMemoryReader()) {
  auto entry = DecodeStatusCode(type, value, guid, data, reader);
  EXPECT_TRUE(entry.has_value());
  return entry.value_or(LogEntry{});
}

// Renders one format at a fixed level. A record that cannot be decoded becomes marked text that
// carries the decoder's reason, so a failed comparison shows why.
std::string Render(const std::string &format, const std::vector<std::uint64_t> &slots) {
  LogEntry e = Decode(kDebugType, kDebugValue, kStatusCodeDataTypeDebugGuid, DebugRecord(0x40, format, slots));
  if (e.kind != LogEntry::Kind::Debug) return "<undecodable: " + e.text + ">";
  return e.text;
}

// Strings the pointer conversions read from this process.
const char kHello[] = "hello";
// Zero-terminated 16-bit text for %s and %S; %a takes 8-bit text such as kHello.
const CHAR16 kSetup[] = {'S', 'e', 't', 'u', 'p', 0};
const EFI_GUID kCallerId = {0x1F4FD693, 0x73FA, 0x4374, {0x90, 0x80, 0x82, 0xC4, 0x9A, 0x04, 0x61, 0x8C}};
const EFI_TIME kTime = {2024, 3, 9, 7, 5, 0, 0, 0, 0, 0, 0};
// 0xE9 is one Latin-1 byte; the decoder's text is UTF-8, so it comes out as the two bytes C3 A9.
const char kLatin1[] = "caf\xE9";

// Declared early because the EDK II comparison below needs it before the other broken records are
// defined.
Bytes FormatWithoutNul();

// One row: the format, the slots in the order its conversions take them, and the exact text
// expected.
struct FormatCase {
  const char *format;
  std::vector<std::uint64_t> slots;
  const char *text;
};

// Each row runs through both tests below: once against its expected text, once against EDK II's
// own rendering.
class DebugFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(DebugFormat, RendersOverThePackedSlots) {
  const auto &c = GetParam();
  EXPECT_EQ(Render(c.format, c.slots), c.text) << c.format;
}

// The same records rendered by EDK II's print library (label edk2; skipped
// without PELORIN_EDK2_PRINT_ORACLE).
TEST_P(DebugFormat, AgreesWithEdk2) {
  const auto *oracle = pelorin::test::Edk2PrintOracle::Get();
  if (oracle == nullptr) GTEST_SKIP() << "PELORIN_EDK2_PRINT_ORACLE is not set";
  const auto &c = GetParam();
  auto comparison =
      pelorin::test::CompareWithEdk2(*oracle, DebugRecord(0x40, c.format, c.slots), ProcessMemoryReader());
  // Only a difference fails. Rows that EDK II would misread come back as NotCompared, for example
  // "%,d%d", and count as passed.
  EXPECT_NE(comparison.verdict, pelorin::test::Edk2Comparison::Verdict::Differ)
      << c.format << ": " << pelorin::test::Describe(comparison);
}

// The rows are built before the tests run, so the pointers in them must refer to objects with
// static lifetime; string literals qualify. "%.*a" takes its precision 3 from the first slot and
// the string from the second, which gives "hel". "%05d" gets -42 as a zero-extended 32-bit value,
// so its sign has to come from bit 31 of the slot. In "[%.5a]" the pointer kHello + 3 leaves "lo",
// and the precision of 5 puts three spaces in front. A null pointer prints a text, while an
// unreadable one makes the record undecodable.
const FormatCase kFormatCases[] = {
    // 32-bit conversions use the low half of the slot only.
    {"%d", {0xDEADBEEF00000005ULL}, "5"},
    {"%d", {0xDEADBEEFFFFFFFFFULL}, "-1"},
    {"%u", {0x12345678FFFFFFFFULL}, "4294967295"},
    {"%x", {0xABCDEF120000BEEFULL}, "BEEF"},
    {"%X", {0x1111111100001234ULL}, "1234"},
    // With 'l' or 'L' all 8 bytes count.
    {"%ld", {0xFFFFFFFFFFFFFFFFULL}, "-1"},
    {"%Ld", {0x0000000100000000ULL}, "4294967296"},
    {"%lu", {0xFFFFFFFFFFFFFFFFULL}, "18446744073709551615"},
    {"%lx", {0x123456789AULL}, "123456789A"},
    {"%lX", {0xFEDCBA9876543210ULL}, "FEDCBA9876543210"},
    // Width, '0', '-', '+', ' ', precision.
    {"%5d|", {42}, "   42|"},
    {"%-5d|", {42}, "42   |"},
    {"%05d", {static_cast<std::uint32_t>(-42)}, "-0042"},
    {"%+d %+d", {5, static_cast<std::uint32_t>(-5)}, "+5 -5"},
    {"% d", {7}, " 7"},
    {"%.3d", {7}, "007"},
    {"%8x|", {0x1F}, "      1F|"},
    {"%08x", {0x1F}, "0000001F"},
    {"%-8x|", {0x1F}, "1F      |"},
    {"%8X", {0x1F}, "0000001F"},
    {"%-8X|", {0x1F}, "1F      |"},
    {"%016lx", {0xABC}, "0000000000000ABC"},
    // '*' takes the width from its own slot (low 32 bits).
    {"%*d", {6, 42}, "    42"},
    {"%-*d|", {4, 7}, "7   |"},
    {"%-*d|", {0xFFFFFFFF00000004ULL, 7}, "7|"},  // the whole slot: no padding of 2^63 or more
    {"%0*x", {4, 0xA}, "000A"},
    {"%.*a", {3, Ptr(kHello)}, "hel"},
    // Pointers, characters.
    {"%p", {0x7E8B7000}, "7E8B7000"},
    {"%16p", {0x7E8B7000}, "000000007E8B7000"},
    {"%c%c", {'O', 0xFFFF0000004BULL}, "OK"},
    {"%c", {0xE9}, "\xC3\xA9"},
    // Strings through the reader.
    {"%a!", {Ptr(kHello)}, "hello!"},
    {"[%8a]", {Ptr(kHello)}, "[   hello]"},
    {"[%-8a]", {Ptr(kHello)}, "[hello   ]"},
    {"%a", {0}, "<null string>"},
    {"%a", {Ptr(kLatin1)}, "caf\xC3\xA9"},
    {"%s=%S", {Ptr(kSetup), Ptr(kSetup)}, "Setup=Setup"},
    {"%g", {Ptr(&kCallerId)}, "1F4FD693-73FA-4374-9080-82C49A04618C"},
    {"%g", {0}, "<null guid>"},
    {"%t", {Ptr(&kTime)}, "03/09/2024  07:05"},
    // Status texts.
    {"%r", {0}, "Success"},
    {"%r", {0x800000000000000EULL}, "Not Found"},
    {"%r", {0x8000000000000005ULL}, "Buffer Too Small"},
    {"%r", {0x0000000000000004ULL}, "Warning Buffer Too Small"},
    // A status without a text prints as "%08X" does: the low 32 bits.
    {"%r", {0x8000000000000064ULL}, "00000064"},
    {"%r", {0xA000000000000002ULL}, "00000002"},
    {"%r", {0x8000000000000023ULL}, "00000023"},
    {"%r", {0x0000000000000006ULL}, "00000006"},
    {"%r", {0x800000000000001DULL}, "Reserved (29)"},
    {"[%20r]", {0x8000000000000003ULL}, "[         Unsupported]"},
    // Characters that are no conversion take no slot.
    {"100%%", {}, "100%"},
    {"%%%d", {3}, "%3"},
    {"%q%d", {5}, "q5"},
    {"%,d%d", {7}, ",d7"},
    {"abc%", {}, "abc"},
    // A format that ends inside a conversion prints its width only.
    {"abc%-08", {}, "abc        "},
    {"abc%3", {}, "abc   "},
    // The precision of a string pads in front; '.' alone keeps 1.
    {"[%.5a]", {Ptr(kHello) + 3}, "[   lo]"},
    {"[%.a]", {Ptr(kHello)}, "[h]"},
    {"[%.0c]", {'x'}, "[]"},
    {"[%.0a|%.*s]", {Ptr(kHello), 0, Ptr(kSetup)}, "[|]"},
    {"[%c]", {0}, "[ ]"},
    {"[%.40g]", {Ptr(&kCallerId)}, "[    1F4FD693-73FA-4374-9080-82C49A04618C]"},
    {"[%.4r]", {0}, "[Succ]"},
    // Prefixes: '+' and ' ' for hex too, ' ' but not '+' for %u, none for %p.
    {"%+x % X", {0x1F, 0x1F}, "+1F  1F"},
    {"%+u % u", {5, 5}, "5  5"},
    {"%+p", {0x10}, "10"},
    {"%+8X|%-+8X|", {0x1F, 0x1F}, "+000001F|+1F     |"},
    {"%.0d|%.0x|%5.0d|", {0, 0, 0}, "||     |"},
    {"%5.3d|%05.3d|%-05d|", {7, 7, 42}, "  007|  007|42   |"},
    {"%+.3d|% 05d", {7, 7}, "+007| 0007"},
    {"%ld", {0x8000000000000000ULL}, "-9223372036854775808"},
    {"%lx|%lu", {0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFFFFFFFFFFULL}, "FFFFFFFFFFFFFFFF|18446744073709551615"},
    {"%5%|%-3q|", {}, "    %|q  |"},
    {"\n[APEI] INFO: %a() Start\n", {Ptr("TavrinWheaPelorin")}, "\n[APEI] INFO: TavrinWheaPelorin() Start\n"},
    {"%d%d%d%d%d%d%d%d%d%d%d%d", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, "123456789101112"},
};

INSTANTIATE_TEST_SUITE_P(Conversions, DebugFormat, ::testing::ValuesIn(kFormatCases));

// The cap limits the padding, not the whole field: up to 4096 spaces are added and the value comes
// on top.
TEST(StatusCodeDecoder, StarTakesTheWholeSlotUpToTheCap) {
  // A padding of 2^63 or more is none, as firmware computes it.
  EXPECT_EQ(Render("%-*d|", {0xFFFFFFFF00000004ULL, 7}), "7|");
  // The slot is 2^32 + 4. Cut to 32 bits it would be a width of 4 and give three spaces; taken
  // whole it asks for 2^32 + 3 spaces, which the cap reduces to 4096.
  EXPECT_EQ(Render("%-*d|", {0x100000004ULL, 7}), "7" + std::string(4096, ' ') + "|");
  // A string's precision pads in front and meets the same cap.
  EXPECT_EQ(Render("%.*a|", {0x100000003ULL, Ptr(kHello)}), std::string(4096, ' ') + "hello|");
  EXPECT_EQ(Render("%99999d|", {1}), std::string(4096, ' ') + "1|");
}

TEST(StatusCodeDecoder, SerialLineEndsAreTheHandlersOwn) {
  const std::string format = "a\nb\n\rc\r\nd\re%\n|%4\n\r|%a";
  const std::uint64_t slot = Ptr("x\ny");
  // RenderDebugFormat takes the bare slot bytes, without level or format; eight bytes make exactly
  // one slot, for the %a at the end.
  auto slots = std::span(reinterpret_cast<const std::uint8_t *>(&slot), 8);
  auto serial = RenderDebugFormat(format, slots, ProcessMemoryReader(), LineEnds::Serial);
  ASSERT_TRUE(serial.ok);
  // With Serial, \n, \n\r and \r\n in the format each become \r\n, while a lone \r stays. The line
  // end after %4 counts as two characters of the width, so two spaces precede it.
  EXPECT_EQ(serial.text, "a\r\nb\r\nc\r\nd\re\r\n|  \r\n|x\ny") << "an argument's own line ends stay";
  auto written = RenderDebugFormat(format, slots, ProcessMemoryReader());
  ASSERT_TRUE(written.ok);
  // By default the format's line ends stay as written. Here %4 takes only the \n, so three spaces
  // precede it and the \r follows as ordinary text.
  EXPECT_EQ(written.text, "a\nb\n\rc\r\nd\re\n|   \n\r|x\ny");
}

// Records EDK II's print library cannot render as they mean are not
// compared, and say why (label edk2).
TEST(StatusCodeDecoderEdk2, RecordsEdk2WouldMisreadAreNotCompared) {
  const auto *oracle = pelorin::test::Edk2PrintOracle::Get();
  if (oracle == nullptr) GTEST_SKIP() << "PELORIN_EDK2_PRINT_ORACLE is not set";
  using pelorin::test::Edk2Comparison;
  // Mapping a page and giving it back yields an address that no longer reads; nothing may map it
  // again before the comparisons are done.
  void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  munmap(page, 4096);
  // Each reason is a part of the text the comparison must give. With thirteen conversions the last
  // would read at 4 + 8 * 12 = 100, where the format itself starts, hence the wording of that
  // reason.
  const struct {
    const char *name;
    Bytes record;
    const char *reason;
  } cases[] = {
      {"a pointer outside readable memory", DebugRecord(0x40, "%a", {Ptr(page)}), "read outside the record"},
      {"thirteen slots", DebugRecord(0x40, "%d%d%d%d%d%d%d%d%d%d%d%d%d", {}), "format's own bytes"},
      {"a format without its NUL", FormatWithoutNul(), "read outside the record"},
      {"a ',' flag", DebugRecord(0x40, "%,d%d", {7}), "',' flag"},
      {"precision 0 on a bad pointer", DebugRecord(0x40, "[%.0a]", {Ptr(page)}), "after the precision"},
  };
  for (const auto &c : cases) {
    auto comparison = pelorin::test::CompareWithEdk2(*oracle, c.record, ProcessMemoryReader());
    EXPECT_EQ(comparison.verdict, Edk2Comparison::Verdict::NotCompared) << c.name;
    EXPECT_NE(comparison.reason.find(c.reason), std::string::npos) << c.name << ": " << comparison.reason;
  }
  // Past the cap both texts are spaces up to 4096 characters.
  auto wide =
      pelorin::test::CompareWithEdk2(*oracle, DebugRecord(0x40, "%-*d|", {0x100000004ULL, 7}), ProcessMemoryReader());
  EXPECT_EQ(wide.verdict, Edk2Comparison::Verdict::Agree) << pelorin::test::Describe(wide);
  // The judge itself: a difference is seen.
  Bytes record = DebugRecord(0x40, "%d", {5});
  auto same = pelorin::test::CompareWithEdk2(*oracle, record, ProcessMemoryReader());
  EXPECT_EQ(same.verdict, Edk2Comparison::Verdict::Agree) << pelorin::test::Describe(same);
  // The text is checked as well, so agreeing on an empty or wrong rendering would not pass.
  EXPECT_EQ(same.edk2, "5");
}

TEST(StatusCodeDecoder, StatusTextsOfEveryNamedStatus) {
  // Error codes without their top bit. 29 and 30 are absent; the conversion table expects
  // "Reserved (29)" for the first of them.
  const std::pair<std::uint64_t, const char *> named[] = {
      {1, "Load Error"},
      {2, "Invalid Parameter"},
      {3, "Unsupported"},
      {4, "Bad Buffer Size"},
      {5, "Buffer Too Small"},
      {6, "Not Ready"},
      {7, "Device Error"},
      {8, "Write Protected"},
      {9, "Out of Resources"},
      {10, "Volume Corrupt"},
      {11, "Volume Full"},
      {12, "No Media"},
      {13, "Media changed"},
      {14, "Not Found"},
      {15, "Access Denied"},
      {16, "No Response"},
      {17, "No mapping"},
      {18, "Time out"},
      {19, "Not started"},
      {20, "Already started"},
      {21, "Aborted"},
      {22, "ICMP Error"},
      {23, "TFTP Error"},
      {24, "Protocol Error"},
      {25, "Incompatible Version"},
      {26, "Security Violation"},
      {27, "CRC Error"},
      {28, "End of Media"},
      {31, "End of File"},
      {32, "Invalid Language"},
      {33, "Compromised Data"},
  };
  for (const auto &[code, text] : named) {
    // Errors carry bit 63, and the warnings below are small numbers without it, so 5 is "Buffer
    // Too Small" as an error and "Warning Stale Data" as a warning.
    EXPECT_EQ(FirmwareStatusText(0x8000000000000000ULL | code), text) << code;
  }
  const char *warnings[] = {"Warning Unknown Glyph", "Warning Delete Failure", "Warning Write Failure",
                            "Warning Buffer Too Small", "Warning Stale Data"};
  for (std::uint64_t w = 1; w <= 5; ++w) EXPECT_EQ(FirmwareStatusText(w), warnings[w - 1]);
}

// The level has its top bit set and must come back unchanged; the text keeps its leading and
// trailing newline.
TEST(StatusCodeDecoder, DebugRecordGivesLevelAndText) {
  LogEntry e = Decode(kDebugType, kDebugValue, kStatusCodeDataTypeDebugGuid,
                      DebugRecord(0x80000000, "\nASSERT_EFI_ERROR (Status = %r)\n", {0x800000000000000EULL}));
  EXPECT_EQ(e.kind, LogEntry::Kind::Debug);
  EXPECT_EQ(e.level, 0x80000000u);
  EXPECT_EQ(e.text, "\nASSERT_EFI_ERROR (Status = Not Found)\n");
}

TEST(StatusCodeDecoder, AssertRecordGivesFileLineAndDescription) {
  LogEntry e = Decode(kAssertType, kAssertValue, kStatusCodeSpecificDataGuid,
                      AssertRecord(371, "Whea/Pelorin/Pelorin.cpp", "FwVol != ((void *) 0)"));
  EXPECT_EQ(e.kind, LogEntry::Kind::Assert);
  EXPECT_EQ(e.line, 371u);
  EXPECT_EQ(e.file, "Whea/Pelorin/Pelorin.cpp");
  EXPECT_EQ(e.description, "FwVol != ((void *) 0)");

  // Two empty strings still need their NULs, so 42 bytes is the shortest valid assertion;
  // UndecodableRecordsSayWhy expects 41 to be refused.
  LogEntry empty = Decode(kAssertType, kAssertValue, kStatusCodeSpecificDataGuid, AssertRecord(1, "", ""));
  EXPECT_EQ(empty.kind, LogEntry::Kind::Assert);
  EXPECT_EQ(empty.file, "");
}

// No entry at all means the record is of another kind. A record of the right kind with broken data
// gives an Undecodable entry instead, so callers can tell the two apart.
TEST(StatusCodeDecoder, OtherRecordsAreNoLogEntries) {
  const MemoryReader reader = ProcessMemoryReader();
  Bytes debug = DebugRecord(0x40, "x", {});
  EXPECT_FALSE(DecodeStatusCode(0x00000001, 0x03051005, kStatusCodeDataTypeDebugGuid, debug, reader).has_value())
      << "a progress code";
  EXPECT_FALSE(DecodeStatusCode(kDebugType, kDebugValue, kStatusCodeSpecificDataGuid, debug, reader).has_value())
      << "a debug code with other data";
  Bytes assertion = AssertRecord(1, "f", "d");
  // Only the type differs from a valid assertion here, and only the value in the check after it.
  EXPECT_FALSE(DecodeStatusCode(0x40000002, kAssertValue, kStatusCodeSpecificDataGuid, assertion, reader).has_value())
      << "a minor error";
  EXPECT_FALSE(DecodeStatusCode(kAssertType, 0x03050006, kStatusCodeSpecificDataGuid, assertion, reader).has_value())
      << "another operation";
}

// The type also selects the value and GUID in the loop below; reason is a part of the expected
// message, not the whole of it.
struct BadRecord {
  const char *name;
  std::uint32_t type;
  Bytes data;
  const char *reason;
};

// The full record has 108 bytes with "abc" at 100 to 102 and its NUL at 103; cutting to 103 bytes
// leaves the text without an end.
Bytes FormatWithoutNul() {
  Bytes b = DebugRecord(0x40, "abc", {});
  b.resize(103);  // cut before the NUL
  return b;
}

// The last byte is the description's NUL; the file name keeps its own, so the failure is reported
// for the description.
Bytes AssertWithoutDescriptionNul() {
  Bytes b = AssertRecord(3, "file.c", "desc");
  b.pop_back();
  return b;
}

// 44 bytes are more than the shortest valid record of 42, so the length is sufficient and the
// missing NUL of the file name is what fails.
Bytes AssertWithoutFileNul() {
  Bytes b(40, 0);
  b.insert(b.end(), {'f', 'i', 'l', 'e'});
  return b;
}

TEST(StatusCodeDecoder, UndecodableRecordsSayWhy) {
  // 100 zero bytes hold the level and all twelve slots but no format, which is why that row counts
  // as too short.
  const BadRecord cases[] = {
      {"empty debug record", kDebugType, {}, "too short"},
      {"debug record without format", kDebugType, Bytes(100, 0), "too short"},
      {"format without NUL", kDebugType, FormatWithoutNul(), "no terminating NUL"},
      {"thirteen slots", kDebugType, DebugRecord(0x40, "%d%d%d%d%d%d%d%d%d%d%d%d%d", {}), "more than 12"},
      {"short assertion", kAssertType, Bytes(41, 0), "too short"},
      {"file name without NUL", kAssertType, AssertWithoutFileNul(), "file name"},
      {"description without NUL", kAssertType, AssertWithoutDescriptionNul(), "description"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The GUID has to match the type, or the decoder would return no entry rather than a reason.
    const EFI_GUID &guid = c.type == kDebugType ? kStatusCodeDataTypeDebugGuid : kStatusCodeSpecificDataGuid;
    // The bytes live in an exact-size heap copy, so a read past them is a
    // sanitizer error.
    auto copy = std::make_unique<std::uint8_t[]>(c.data.size() + (c.data.empty() ? 1 : 0));
    // An empty record gets one allocated byte that the empty span leaves out; its vector may have
    // a null data pointer, so memcpy is skipped.
    if (!c.data.empty()) std::memcpy(copy.get(), c.data.data(), c.data.size());
    auto entry = DecodeStatusCode(c.type, c.type == kDebugType ? kDebugValue : kAssertValue, guid,
                                  std::span<const std::uint8_t>(copy.get(), c.data.size()), ProcessMemoryReader());
    // The checks after this dereference the entry, so the test has to stop here if there is none.
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->kind, LogEntry::Kind::Undecodable);
    EXPECT_NE(entry->text.find(c.reason), std::string::npos) << entry->text;
  }
}

TEST(StatusCodeDecoder, UnreadableArgumentPointersAreUndecodable) {
  // A page that is mapped and then given back: its address is known bad.
  void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(page, MAP_FAILED);
  munmap(page, 4096);
  // These four conversions follow a pointer, each to a different kind of data, and each must
  // refuse the record when the read fails.
  for (const char *format : {"%a", "%s", "%g", "%t"}) {
    SCOPED_TRACE(format);
    LogEntry e = Decode(kDebugType, kDebugValue, kStatusCodeDataTypeDebugGuid, DebugRecord(0x40, format, {Ptr(page)}));
    EXPECT_EQ(e.kind, LogEntry::Kind::Undecodable);
    EXPECT_NE(e.text.find("cannot read"), std::string::npos) << e.text;
  }
  // A string that runs into the bad page ends there, unreadable.
  void *two = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(two, MAP_FAILED);
  // Only the second page goes back, so the first ends directly at unreadable memory.
  munmap(static_cast<char *>(two) + 4096, 4096);
  // Three bytes fill the page to its end with no room for a NUL, so a fourth character would lie
  // on the bad page.
  char *tail = static_cast<char *>(two) + 4096 - 3;
  std::memcpy(tail, "abc", 3);
  LogEntry e = Decode(kDebugType, kDebugValue, kStatusCodeDataTypeDebugGuid, DebugRecord(0x40, "%a", {Ptr(tail)}));
  EXPECT_EQ(e.kind, LogEntry::Kind::Undecodable);
  EXPECT_EQ(Render("%.3a", {Ptr(tail)}), "abc") << "a precision stops before the bad page";
  // The oracle is optional here: the rest of the test holds without it, so the test is not
  // skipped.
  if (const auto *oracle = pelorin::test::Edk2PrintOracle::Get()) {
    // EDK II's print library reads the fourth character, on the bad page.
    auto comparison =
        pelorin::test::CompareWithEdk2(*oracle, DebugRecord(0x40, "%.3a", {Ptr(tail)}), ProcessMemoryReader());
    EXPECT_EQ(comparison.verdict, pelorin::test::Edk2Comparison::Verdict::NotCompared);
    EXPECT_NE(comparison.reason.find("after the precision"), std::string::npos) << comparison.reason;
  }
  // Only the first page is left to unmap; the second was given back above.
  munmap(two, 4096);
}

TEST(StatusCodeDecoder, TheReaderDecidesWhatPointersMean) {
  // An emulated address space: strings served from a map, not from memory.
  MemoryReader reader = [](std::uint64_t address, void *buffer, std::size_t size) {
    static const char kText[] = "from the target";
    // kText is 16 bytes with its NUL, so addresses 0x1000 to 0x100F are readable; a read that
    // leaves this range fails as a whole.
    if (address < 0x1000 || address + size > 0x1000 + sizeof kText) return false;
    std::memcpy(buffer, kText + (address - 0x1000), size);
    return true;
  };
  LogEntry e = Decode(kDebugType, kDebugValue, kStatusCodeDataTypeDebugGuid, DebugRecord(0x40, "%a", {0x1000}), reader);
  EXPECT_EQ(e.text, "from the target");
}

TEST(StatusCodeDecoder, WholeStatusCodeDataWithHeader) {
  Bytes body = DebugRecord(0x40, "n=%d", {9});
  // Header of 20 bytes: its own size at 0, the data size at 2, the GUID at 4. The body has 104 + 5
  // = 109 bytes, so the size fits in one byte and byte 3 stays zero.
  Bytes blob(20, 0);
  blob[0] = 20;
  blob[2] = static_cast<std::uint8_t>(body.size());
  std::memcpy(blob.data() + 4, &kStatusCodeDataTypeDebugGuid, 16);
  blob.insert(blob.end(), body.begin(), body.end());
  auto ok = DecodeStatusCodeData(kDebugType, kDebugValue, blob, ProcessMemoryReader());
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->text, "n=9");

  Bytes bad = blob;
  bad[2] = static_cast<std::uint8_t>(body.size() + 1);  // Size runs past the bytes
  auto refused = DecodeStatusCodeData(kDebugType, kDebugValue, bad, ProcessMemoryReader());
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->kind, LogEntry::Kind::Undecodable);
  // Ten bytes cannot hold the header. With the debug type and value this is a broken record; with
  // others, as in the last check, there is no entry even though the bytes are just as short.
  auto tiny = DecodeStatusCodeData(kDebugType, kDebugValue, Bytes(10, 0), ProcessMemoryReader());
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(tiny->kind, LogEntry::Kind::Undecodable);
  EXPECT_FALSE(DecodeStatusCodeData(1, 0, Bytes(10, 0), ProcessMemoryReader()).has_value());
}

TEST(StatusCodeDecoder, CutAndScrambledRecordsNeverCrash) {
  // A fake reader: no pointer is dereferenced for real here.
  MemoryReader reader = [](std::uint64_t, void *buffer, std::size_t size) {
    // The fill has no NUL, so a string can end only through a failed read or a limit of the
    // decoder. Success depends on the buffer's address, which lets either outcome occur.
    std::memset(buffer, 'z', size);
    return (reinterpret_cast<std::uintptr_t>(buffer) & 1) == 0;
  };
  // Six values for six slots: %-*x takes two, one of them for the width, and %% takes none.
  const Bytes debug = DebugRecord(0x40, "%a %5d %g %r %-*x %%", {1, 2, 3, 4, 5, 6});
  const Bytes assertion = AssertRecord(3, "file.c", "x != 0");
  // A fixed seed repeats the same sequence on each run, so a failure can be reproduced.
  std::mt19937 random(99);
  for (const Bytes *record : {&debug, &assertion}) {
    const bool isDebug = record == &debug;
    // Each prefix from nothing to the full record must give an entry, because type, value and GUID
    // stay valid; a cut may only change what the entry says.
    for (std::size_t n = 0; n <= record->size(); ++n) {
      // The extra byte keeps the allocation non-empty for n = 0; the span still covers n bytes
      // only.
      auto copy = std::make_unique<std::uint8_t[]>(n + 1);
      if (n != 0) std::memcpy(copy.get(), record->data(), n);
      auto entry = DecodeStatusCode(isDebug ? kDebugType : kAssertType, isDebug ? kDebugValue : kAssertValue,
                                    isDebug ? kStatusCodeDataTypeDebugGuid : kStatusCodeSpecificDataGuid,
                                    std::span<const std::uint8_t>(copy.get(), n), reader);
      ASSERT_TRUE(entry.has_value());
    }
    for (int round = 0; round < 2000; ++round) {
      Bytes scrambled = *record;
      // Overwrites one byte at a random position. Only the data is touched, so the record is still
      // recognised and must give an entry.
      scrambled[random() % scrambled.size()] = static_cast<std::uint8_t>(random());
      auto entry =
          DecodeStatusCode(isDebug ? kDebugType : kAssertType, isDebug ? kDebugValue : kAssertValue,
                           isDebug ? kStatusCodeDataTypeDebugGuid : kStatusCodeSpecificDataGuid, scrambled, reader);
      ASSERT_TRUE(entry.has_value());
    }
  }
}

}  // namespace
