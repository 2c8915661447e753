// Assertion records: the EFI_DEBUG_ASSERT_DATA bytes, the cutting of
// long strings, and the follow-up that the build's debug property mask
// selects (continue, breakpoint, notice and dead loop).

#include "Tests/Debug/DebugTestSupport.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace pelorin::test {
namespace {

// The strings start at 40; the line number takes bytes 20 to 23, and the layout test expects the
// rest of the header to be zero.
constexpr size_t kHeaderSize = 40;
constexpr size_t kLineOffset = 20;

// Boots the default variant before each test. Tests that need another debug property mask use
// DebugFixture directly and boot it themselves.
class DebugAssertTest : public DebugFixture {
 protected:
  void SetUp() override { BootConstructed(); }
};

TEST_F(DebugAssertTest, AssertionRecordLayoutAsTheListenerReceivesIt) {
  // The line number has bit 32 set: of 0x1'0000'002A only 0x2A, which is 42, fits the record's
  // 32-bit field.
  module().Assert("Whea/Pelorin/Pelorin.cpp", 0x1'0000'002AULL, "Config != ((void *) 0)");
  auto records = AssertRecords();
  ASSERT_EQ(records.size(), 1u);
  const auto &r = records[0];
  EXPECT_EQ(r.type, kAssertCodeType);
  EXPECT_EQ(r.value, kAssertCodeValue);
  EXPECT_EQ(r.instance, 0u);
  ASSERT_TRUE(r.callerId.has_value());
  EXPECT_TRUE(SameGuid(*r.callerId, kCallerIdGuid));
  EXPECT_EQ(r.headerSize, 20u);
  EXPECT_TRUE(SameGuid(r.dataType, kSpecificDataGuid));

  std::string file = "Whea/Pelorin/Pelorin.cpp";
  std::string description = "Config != ((void *) 0)";
  // Here 40 + 25 + 23 = 88 bytes, each string counted with its NUL.
  ASSERT_EQ(r.size, kHeaderSize + file.size() + 1 + description.size() + 1);
  ASSERT_EQ(r.data.size(), r.size);
  EXPECT_EQ(Read32(r.data, kLineOffset), 42u) << "line number truncated to 32 bits";
  for (size_t i = 0; i < kHeaderSize; i++) {
    if (i < kLineOffset || i >= kLineOffset + 4) {
      EXPECT_EQ(r.data[i], 0) << "header byte " << i;
    }
  }
  // Both strings are read up to their NUL, so equality also shows that the NULs are in place.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r.data[kHeaderSize])), file);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r.data[kHeaderSize + file.size() + 1])), description);

  auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kind, LogEntry::Kind::Assert);
  EXPECT_EQ(log[0].file, file);
  EXPECT_EQ(log[0].line, 42u);
  EXPECT_EQ(log[0].description, description);
  EXPECT_EQ(platform().BreakpointCount(), 0u);
}

// 200 bytes less the 40-byte header and two NULs leave 158 characters. The file name takes what it
// needs of them first, and the description gets the rest.
struct CutCase {
  const char *name;
  size_t fileChars;
  size_t descriptionChars;
  size_t keptFileChars;
  size_t keptDescriptionChars;
};

class DebugAssertCutTest : public DebugAssertTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(DebugAssertCutTest, StringsAreCutToFit200Bytes) {
  const auto &c = GetParam();
  std::string file(c.fileChars, 'f');
  std::string description(c.descriptionChars, 'd');
  module().Assert(file.c_str(), 7, description.c_str());
  auto records = AssertRecords();
  ASSERT_EQ(records.size(), 1u);
  const auto &r = records[0];
  size_t expectedSize = kHeaderSize + c.keptFileChars + 1 + c.keptDescriptionChars + 1;
  // Checks the table itself: a row whose kept lengths exceed the limit is a mistake in the row.
  EXPECT_LE(expectedSize, 200u);
  ASSERT_EQ(r.size, expectedSize);
  ASSERT_EQ(r.data.size(), expectedSize);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r.data[kHeaderSize])), std::string(c.keptFileChars, 'f'));
  EXPECT_EQ(r.data[kHeaderSize + c.keptFileChars], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&r.data[kHeaderSize + c.keptFileChars + 1])),
            std::string(c.keptDescriptionChars, 'd'));
  EXPECT_EQ(r.data[expectedSize - 1], 0);
}

// Worked row: 99 and 99 keep the whole file name and 158 - 99 = 59 characters of the description,
// so 40 + 99 + 1 + 59 + 1 = 200 bytes. From a file name of 158 on, the description is empty but
// keeps its NUL.
INSTANTIATE_TEST_SUITE_P(Sizes, DebugAssertCutTest,
                         ::testing::Values(CutCase{"Short", 6, 4, 6, 4}, CutCase{"EmptyDescription", 6, 0, 6, 0},
                                           CutCase{"Exactly200", 79, 79, 79, 79},
                                           CutCase{"OneOver200CutsTheDescription", 79, 80, 79, 79},
                                           CutCase{"Hundred_Hundred", 99, 99, 99, 59},
                                           CutCase{"FileOf158LeavesAnEmptyDescription", 158, 5, 158, 0},
                                           CutCase{"FileOf159KeepsItsFirst158", 159, 5, 158, 0},
                                           CutCase{"FileOf300", 300, 20, 158, 0},
                                           CutCase{"LongDescription", 10, 500, 10, 148}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DebugAssertTest, StringsAreNotReadPastTheirNul) {
  GuardedText file("Whea/Pelorin/Pelorin.cpp");
  GuardedText description("Config != ((void *) 0)");
  module().Assert(file.c_str(), 7, description.c_str());
  auto records = AssertRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&records[0].data[kHeaderSize])), file.c_str());
  EXPECT_EQ(records[0].size, kHeaderSize + 25 + 23);
}

// A null string is treated like an empty one: only the two NULs follow the header, 42 bytes in
// all.
TEST_F(DebugAssertTest, NullStringsAreReportedEmpty) {
  module().Assert(nullptr, 5, nullptr);
  auto records = AssertRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].size, kHeaderSize + 2);
  EXPECT_EQ(records[0].data[kHeaderSize], 0);
  EXPECT_EQ(records[0].data[kHeaderSize + 1], 0);
}

TEST_F(DebugAssertTest, DefaultMaskContinuesWithoutBreakpointOrNotice) {
  module().Assert("File.c", 1, "Expr");
  // The second assertion shows that reporting still works after the first has returned.
  module().Assert("File.c", 2, "Expr");
  EXPECT_EQ(AssertRecords().size(), 2u);
  EXPECT_TRUE(DebugRecords().empty());
  EXPECT_EQ(platform().BreakpointCount(), 0u);
}

TEST_F(DebugFixture, Mask17TakesTheBreakpointAndReturns) {
  BootConstructed("Pelorin-Mask17");
  module().Assert("File.c", 1, "Expr");
  EXPECT_EQ(AssertRecords().size(), 1u);
  EXPECT_EQ(platform().BreakpointCount(), 1u);
  EXPECT_TRUE(DebugRecords().empty()) << "no notice with the breakpoint";
  // The breakpoint is taken for each assertion, not just for the first.
  module().Assert("File.c", 2, "Expr");
  EXPECT_EQ(platform().BreakpointCount(), 2u);
}

// --- Property queries by build variant ------------------------------------

struct PropertyCase {
  const char *variant;
  bool asserts;
  bool prints;
  bool code;
};

// Built on DebugFixture because each case boots its own variant.
class DebugPropertyTest : public DebugFixture, public ::testing::WithParamInterface<PropertyCase> {};

TEST_P(DebugPropertyTest, QueriesFollowTheDebugPropertyMask) {
  using QueryFn = BOOLEAN(EFIAPI *)(VOID);
  using LevelEnabledFn = BOOLEAN(EFIAPI *)(UINTN);
  Boot(GetParam().variant);
  auto &image = module().image();
  EXPECT_EQ(image.Symbol<QueryFn>("DebugAssertEnabled")() != 0, GetParam().asserts);
  EXPECT_EQ(image.Symbol<QueryFn>("DebugPrintEnabled")() != 0, GetParam().prints);
  EXPECT_EQ(image.Symbol<QueryFn>("DebugCodeEnabled")() != 0, GetParam().code);
  // No variant in the table turns memory clearing on, so PropertyCase has no column for it.
  EXPECT_EQ(image.Symbol<QueryFn>("DebugClearMemoryEnabled")(), 0);

  // The build-time level filter is 0xFFFFFFFF: any low bit passes.
  auto levelEnabled = image.Symbol<LevelEnabledFn>("DebugPrintLevelEnabled");
  EXPECT_NE(levelEnabled(0x40), 0);
  EXPECT_NE(levelEnabled(0x80100000), 0);
  EXPECT_EQ(levelEnabled(0), 0);
  // Bits above 31 lie outside the 32-bit filter, so they do not enable a level.
  EXPECT_EQ(levelEnabled(0xFFFFFFFF00000000ULL), 0);
}

// Mask25 is the only row without printing: 0x25 differs from 0x27 just in bit 0x02, EDK II's print
// flag. Mask25StopsInTheDeadLoopWithoutTheNotice depends on it.
INSTANTIATE_TEST_SUITE_P(Variants, DebugPropertyTest,
                         ::testing::Values(PropertyCase{"Pelorin", true, true, true},
                                           PropertyCase{"Pelorin-Mask17", true, true, true},
                                           PropertyCase{"Pelorin-Mask27", true, true, true},
                                           PropertyCase{"Pelorin-Mask25", true, false, true},
                                           PropertyCase{"Pelorin-Mask37", true, true, true}));

// --- Dead loop: run in a child process, watch what it reports -------------

struct ChildResult {
  std::vector<std::string> entries;    // "assert:<description>" or "debug:<level hex>:<text>"
  std::vector<std::string> debugData;  // raw EFI_DEBUG_INFO bytes of each debug entry
  bool returned = false;               // DebugAssert came back
  uint64_t breakpoints = 0;            // breakpoints the child took before it came back
  bool aliveAtEnd = false;             // still running when watched for the last time
};

// Sends a 4-byte length in host order and then the text, so texts may contain NULs and newlines:
// "returned" becomes 12 bytes. A pipe may accept only part of a write, hence the loop; on an error
// the rest is given up.
void WriteAll(int fd, const std::string &text) {
  uint32_t size = static_cast<uint32_t>(text.size());
  std::string frame(reinterpret_cast<const char *>(&size), sizeof size);
  frame += text;
  const char *p = frame.data();
  size_t left = frame.size();
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n <= 0) {
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Runs DebugAssert in a forked child whose status codes are sent back
// through a pipe. Waits until `expected` entries arrived (or a bound), then
// watches a little longer for anything more, checks the child is still
// running, and kills it.
ChildResult AssertInChild(Platform &platform, Module &module, size_t expected) {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  int writeFd = fds[1];
  // Registered before the fork so that the child inherits it. The descriptor is captured by value
  // because the listener may outlive this function. The parent holds the listener too, but closes
  // its write end, so callers must report nothing more on this platform afterwards.
  platform.AddStatusCodeListener([writeFd](const StatusCodeRecord &r) {
    auto entry = host::DecodeStatusCode(r.type, r.value, r.dataType, r.data, host::ProcessMemoryReader());
    if (!entry) {
      return;
    }
    if (entry->kind == LogEntry::Kind::Assert) {
      WriteAll(writeFd, "assert:" + entry->description);
    } else {
      char level[16];
      snprintf(level, sizeof level, "%08X", entry->level);
      WriteAll(writeFd, std::string("debug:") + level + ":" + entry->text);
      // Sent right after its debug entry, so debugData keeps the order of the debug entries.
      WriteAll(writeFd, std::string("raw:") + std::string(r.data.begin(), r.data.end()));
    }
  });

  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // In a dead loop the child never gets past this call, and neither message below is sent.
    module.Assert("File.c", 9, "Expr");
    // The child counts breakpoints in its own copy of the platform, which the parent cannot see,
    // so the count goes through the pipe.
    WriteAll(writeFd, "breakpoints:" + std::to_string(platform.BreakpointCount()));
    WriteAll(writeFd, "returned");
    // _exit leaves without running the test program's exit handlers or flushing its copied output
    // buffers a second time.
    _exit(0);
  }
  // The parent must give up its write end, or read would not report the end of the stream when the
  // child exits.
  close(fds[1]);

  ChildResult result;
  std::string buffer;
  auto start = std::chrono::steady_clock::now();
  // Unset until enough entries have come; then it marks the end of the extra watch and is not
  // moved again.
  std::optional<std::chrono::steady_clock::time_point> quietUntil;
  bool eof = false;
  while (!eof) {
    auto now = std::chrono::steady_clock::now();
    if (quietUntil && now >= *quietUntil) {
      break;
    }
    // Upper bound for a child that reports too little; the caller's checks then see the missing
    // entries.
    if (now - start > std::chrono::seconds(20)) {
      break;
    }
    pollfd pfd{fds[0], POLLIN, 0};
    // The 50 ms timeout brings the loop back to both deadlines while the child is silent.
    if (poll(&pfd, 1, 50) > 0) {
      char chunk[512];
      ssize_t n = read(fds[0], chunk, sizeof chunk);
      if (n <= 0) {
        eof = true;
      } else {
        buffer.append(chunk, static_cast<size_t>(n));
      }
    }
    // One read may bring several messages or part of one, so complete messages are taken out one
    // by one and an incomplete rest waits for the next read.
    while (buffer.size() >= 4) {
      uint32_t size;
      std::memcpy(&size, buffer.data(), 4);
      if (buffer.size() < 4 + size) {
        break;
      }
      std::string text = buffer.substr(4, size);
      buffer.erase(0, 4 + size);
      if (text == "returned") {
        result.returned = true;
      } else if (text.rfind("breakpoints:", 0) == 0) {
        result.breakpoints = std::stoull(text.substr(12));
      } else if (text.rfind("raw:", 0) == 0) {
        result.debugData.push_back(text.substr(4));
      } else {
        result.entries.push_back(text);
      }
    }
    // Only assertions and debug messages count towards expected; the raw bytes and the two closing
    // messages do not.
    if (!quietUntil && result.entries.size() >= expected) {
      quietUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    }
  }
  int status = 0;
  // Zero means the child is still running. This has to be asked before the kill, which would end
  // the child in either case.
  result.aliveAtEnd = waitpid(pid, &status, WNOHANG) == 0;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  close(fds[0]);
  return result;
}

TEST_F(DebugFixture, Mask27ReportsPrintsTheNoticeAndStopsInTheDeadLoop) {
  BootConstructed("Pelorin-Mask27");
  auto result = AssertInChild(platform(), module(), 2);
  EXPECT_FALSE(result.returned);
  EXPECT_TRUE(result.aliveAtEnd) << "the child should spin in CpuDeadLoop";
  // The assertion, then the notice; whatever CpuDeadLoop itself reports
  // follows them.
  ASSERT_GE(result.entries.size(), 2u);
  EXPECT_EQ(result.entries[0], "assert:Expr");
  EXPECT_EQ(result.entries[1],
            "debug:80100000:\n Line:(371)--Funname:[DebugAssert] PcdGet8(PcdDebugPropertyMask) == 27!!!!");
  EXPECT_EQ(platform().BreakpointCount(), 0u);

  // The notice's slots: the line as a 64-bit value, the function name's
  // pointer, the mask in the low half of its slot.
  ASSERT_GE(result.debugData.size(), 1u);
  std::vector<uint8_t> data(result.debugData[0].begin(), result.debugData[0].end());
  // Level plus three slots: 4 + 3 * 8 = 28 bytes, the range read below.
  ASSERT_GE(data.size(), 28u);
  EXPECT_EQ(Read32(data, 0), 0x80100000u);
  EXPECT_EQ(Read64(data, 4), 371u);
  EXPECT_NE(Read64(data, 12), 0u);
  // The full slot is compared, so its upper half must be zero.
  EXPECT_EQ(Read64(data, 20), 0x27u);
}

TEST_F(DebugFixture, Mask37TakesTheBreakpointBeforeTheDeadLoopAndReturns) {
  // Breakpoint and dead-loop bits both set: the breakpoint is taken and
  // DebugAssert returns; neither the notice nor the dead loop follows.
  BootConstructed("Pelorin-Mask37");
  auto result = AssertInChild(platform(), module(), 1);
  EXPECT_TRUE(result.returned) << "the child should come back from the breakpoint";
  EXPECT_EQ(result.breakpoints, 1u);
  EXPECT_EQ(result.entries, (std::vector<std::string>{"assert:Expr"}));
}

TEST_F(DebugFixture, Mask25StopsInTheDeadLoopWithoutTheNotice) {
  BootConstructed("Pelorin-Mask25");
  auto result = AssertInChild(platform(), module(), 1);
  EXPECT_FALSE(result.returned);
  EXPECT_TRUE(result.aliveAtEnd) << "the child should spin in CpuDeadLoop";
  // The 300 ms watch gives a notice time to arrive, and comparing the whole list would then catch
  // it.
  EXPECT_EQ(result.entries, (std::vector<std::string>{"assert:Expr"}));
}

TEST_F(DebugFixture, Mask25WithSuppressionReturnsAtOnce) {
  // The suppression flag stops an assertion before its follow-up.
  BootConstructed("Pelorin-Mask25");
  // The word at 0x40E is a real-mode segment: 0x9FC0 * 16 = 0x9FC00, the base to which the flag's
  // offset 0x116 is added.
  platform().WriteLowMemory16(0x40E, 0x9FC0);
  platform().WriteLowMemory8(0x9FC00 + 0x116, 1);
  // Called in the test process itself, since the flag makes it return; without the flag this mask
  // would spin here for good.
  module().Assert("File.c", 1, "Expr");
  EXPECT_TRUE(AssertRecords().empty());
}

}  // namespace
}  // namespace pelorin::test
