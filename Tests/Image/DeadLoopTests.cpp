// PrintModuleOfAddress: the downward search for the image start and the
// module notice; CpuDeadLoop in a child process: its notices, and the loop
// that does not end.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Host/Pe/ImageMapper.h"
#include "Tests/Image/ImageTestSupport.h"
#include "Tests/Image/SyntheticImage.h"

namespace pelorin::test {
namespace {

using host::pe::MappedMemory;

const std::string kGuidForm = std::string("Module[") + kCallerGuidText + "]";

std::string GuidNotice(uint64_t base, uint64_t offset) {
  return ModuleNotice(kCallerGuidText, base, offset);
}

class ModuleSearchTest : public ModuleImageFixture {
 protected:
  // A synthetic image with `path` at the start of platform-readable memory
  // of `size` bytes.
  MappedMemory &MapImage(const std::string &path, size_t size = 0x4000) {
    SyntheticImage img = BuildImageWithPath(path);
    memory_ = std::make_unique<MappedMemory>(std::max(size, img.bytes.size()));
    std::memcpy(memory_->Data(), img.bytes.data(), img.bytes.size());
    memory_->Register(platform());
    return *memory_;
  }
  void TearDown() override { memory_.reset(); }

  std::unique_ptr<MappedMemory> memory_;
};

TEST_F(ModuleSearchTest, AddressInsideAnImageNamesItsModuleBaseAndOffset) {
  MappedMemory &m = MapImage("c:\\build\\X64\\Foo.pdb");
  for (uint64_t offset : {uint64_t{0}, uint64_t{0x1}, uint64_t{0x10}, uint64_t{0x3456}}) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(PrintModule(m.Address() + offset),
              std::vector<std::string>{ModuleNotice("Foo.efi", m.Address(), offset)});
  }
}

TEST_F(ModuleSearchTest, NoNameGivesTheModulesOwnGuid) {
  const std::vector<std::pair<const char *, std::vector<DebugSpec>>> cases = {
      {"no CodeView entry", {{4, 0, ""}, {16, 0, ""}}},
      {"no debug entry at all", {}},
  };
  for (const auto &[label, entries] : cases) {
    SCOPED_TRACE(label);
    SyntheticImage img = BuildImage(ImageForm::Pe32Plus, entries);
    MappedMemory m(0x2000);
    std::memcpy(m.Data(), img.bytes.data(), img.bytes.size());
    m.Register(platform());
    EXPECT_EQ(PrintModule(m.Address() + 0x1234), std::vector<std::string>{GuidNotice(m.Address(), 0x1234)});
  }
  // A name that runs into the limit falls back as well.
  MappedMemory &m = MapImage("/b/" + std::string(246, 'N') + ".pdb");
  EXPECT_EQ(PrintModule(m.Address() + 0x20), std::vector<std::string>{GuidNotice(m.Address(), 0x20)});
}

TEST_F(ModuleSearchTest, SearchCoversTwoMegabytesBelowTheRoundedAddress) {
  // The image start is found from up to 0x1FFFFF above it (rounded down,
  // 0x1FFFF0); from 0x200000 the window ends one step short of it.
  MappedMemory &m = MapImage("/b/Foo.pdb", 0x201000);
  EXPECT_EQ(PrintModule(m.Address() + 0x1FFFFF),
            std::vector<std::string>{ModuleNotice("Foo.efi", m.Address(), 0x1FFFFF)});
  EXPECT_EQ(PrintModule(m.Address() + 0x200000), std::vector<std::string>{"Cannot find Module base address...\n"});
  EXPECT_EQ(PrintModule(m.Address() + 0x20000F), std::vector<std::string>{"Cannot find Module base address...\n"});
}

TEST_F(ModuleSearchTest, AnAlignedSignatureInsideTheImageIsTakenAsItsBase) {
  MappedMemory &m = MapImage("/b/Foo.pdb");
  // Unaligned: ignored.
  m.Data()[0x808] = 'M';
  m.Data()[0x809] = 'Z';
  EXPECT_EQ(PrintModule(m.Address() + 0x900), std::vector<std::string>{ModuleNotice("Foo.efi", m.Address(), 0x900)});
  // Aligned: taken as the base; its "image" has no PE header, so the GUID form.
  m.Data()[0x800] = 'M';
  m.Data()[0x801] = 'Z';
  EXPECT_EQ(PrintModule(m.Address() + 0x900), std::vector<std::string>{GuidNotice(m.Address() + 0x800, 0x100)});
  // The signature at the rounded address itself counts.
  EXPECT_EQ(PrintModule(m.Address() + 0x80F), std::vector<std::string>{GuidNotice(m.Address() + 0x800, 0xF)});
}

TEST_F(ModuleSearchTest, AddressZeroIsNeverReadAndGivesNoNotice) {
  EXPECT_TRUE(PrintModule(0).empty());
  // A signature at physical address 0: a search from low memory stops at 0
  // without reading it.
  platform().WriteLowMemory16(0, 0x5A4D);
  EXPECT_EQ(PrintModule(0x105), std::vector<std::string>{"Cannot find Module base address...\n"});
  EXPECT_EQ(PrintModule(0xF), std::vector<std::string>{"Cannot find Module base address...\n"});
}

TEST_F(ModuleSearchTest, TheHelpersOfCpuDeadLoopAreNoDeadLoop) {
  // They are built with the same entry hook as CpuDeadLoop; only
  // CpuDeadLoop itself counts as the dead loop.
  MappedMemory &m = MapImage("/b/Foo.pdb");
  char name[256] = {};
  EXPECT_EQ(ModuleName(m.Data(), name, sizeof name), EFI_SUCCESS);
  EXPECT_EQ(PrintModule(m.Address() + 0x20).size(), 1u);
  EXPECT_FALSE(platform().DeadLoop().has_value());
}

TEST_F(ModuleSearchTest, UnreadableMemoryIsSteppedOver) {
  // Memory the platform does not serve reads as "no signature": the search
  // goes on below it and gives up at the end of its window.
  std::vector<uint8_t> unknown(0x100, 0);
  unknown[0] = 'M';
  unknown[1] = 'Z';
  auto address = reinterpret_cast<uintptr_t>(unknown.data());
  uint64_t reads = platform().PhysicalReadCount();
  EXPECT_EQ(PrintModule(address + 0x80), std::vector<std::string>{"Cannot find Module base address...\n"});
  // 0x20000 positions examined at most.
  EXPECT_LE(platform().PhysicalReadCount() - reads, 0x20000u + 16u);
}

// --- CpuDeadLoop -----------------------------------------------------------------

using DebugAssertFn = VOID(EFIAPI *)(const CHAR8 *, UINTN, const CHAR8 *);

class CpuDeadLoopTest : public ModuleImageFixture {
 protected:
  void SetUp() override { Boot("Pelorin-Mask27"); }
};

// Reads lines from `fd` until `count` have arrived or `timeout` passes.
std::vector<std::string> ReadLines(int fd, size_t count, std::chrono::milliseconds timeout) {
  std::vector<std::string> lines;
  std::string pending;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (lines.size() < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      break;
    }
    char chunk[512];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) {
      break;
    }
    pending.append(chunk, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\x1E')) != std::string::npos;) {
      lines.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  return lines;
}

TEST_F(CpuDeadLoopTest, FailedAssertionWithDeadLoopPrintsTheNoticesAndSpins) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto assertFn = image().Symbol<DebugAssertFn>("DebugAssert");

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    // The platform's report of the entry into CpuDeadLoop, then every
    // notice, go to the parent at once, one line each.
    platform().AddDeadLoopListener([&](const host::DeadLoopEntry &e) {
      std::string text = "entered " + e.image + " " + std::to_string(e.callSite) + '\x1E';
      (void)!write(fds[1], text.data(), text.size());
    });
    platform().AddStatusCodeListener([&](const host::StatusCodeRecord &r) {
      auto entry = host::DecodeStatusCode(r.type, r.value, r.dataType, r.data, host::ProcessMemoryReader());
      if (entry && entry->kind == host::LogEntry::Kind::Debug && entry->level == kNoticeLevel) {
        std::string text = entry->text + '\x1E';
        (void)!write(fds[1], text.data(), text.size());
      }
    });
    image().Invoke([&] { assertFn("Tests/Image/DeadLoopTests.cpp", 1, "FALSE"); });
    // CpuDeadLoop returned: that must not happen.
    (void)!write(fds[1], "returned\x1E", 9);
    _exit(3);
  }
  close(fds[1]);

  // The assertion's notice, the entry into CpuDeadLoop, CpuDeadLoop's
  // caller notice, the module notice.
  std::vector<std::string> lines = ReadLines(fds[0], 4, std::chrono::seconds(20));
  // Still running, well after the notices.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int status = 0;
  pid_t waited = waitpid(child, &status, WNOHANG);
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  close(fds[0]);

  EXPECT_EQ(waited, 0) << "the child left the dead loop";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "\n Line:(371)--Funname:[DebugAssert] PcdGet8(PcdDebugPropertyMask) == 27!!!!");

  // The entry is seen before CpuDeadLoop prints anything, with the return
  // address it prints.
  const std::string entered = "entered Pelorin-Mask27 ";
  ASSERT_EQ(lines[1].rfind(entered, 0), 0u) << lines[1];
  const uint64_t callSite = std::stoull(lines[1].substr(entered.size()));
  lines.erase(lines.begin() + 1);

  // The caller address is the return address inside DebugAssert, printed
  // by its low 32 bits.
  const std::string prefix = "CpuDeadLoop, Caller address: 0x";
  ASSERT_EQ(lines[1].rfind(prefix, 0), 0u) << lines[1];
  ASSERT_EQ(lines[1].back(), '\n');
  uint64_t low = std::stoull(lines[1].substr(prefix.size()), nullptr, 16);
  uint64_t caller = (image().Base() & ~uint64_t{0xFFFFFFFF}) | low;
  if (caller < image().Base()) {
    caller += uint64_t{1} << 32;
  }
  EXPECT_TRUE(image().Contains(caller)) << std::hex << caller;
  EXPECT_EQ(caller, callSite);

  // The host image has no DOS header, so the search ends without a base,
  // unless an aligned "MZ" lies in the 2 MiB below the caller; then the
  // notice names the GUID (that is no image) or a module.
  if (lines[2] != "Cannot find Module base address...\n") {
    EXPECT_EQ(lines[2].rfind("Module[", 0), 0u) << lines[2];
  }
}

}  // namespace
}  // namespace pelorin::test
