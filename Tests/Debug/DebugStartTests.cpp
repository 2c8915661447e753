// The debug pipeline during a whole start of the module: progress lines
// leave the module as decoded status codes, and the level that filters
// them follows the "DebugMessageConfig" variable once the level library
// is constructed, and the build-time level before that.

#include "Tests/Debug/DebugTestSupport.h"

#include <algorithm>

namespace pelorin::test {
namespace {

std::vector<uint8_t> Preset(uint8_t selector) {
  std::vector<uint8_t> record(44, 0);
  record[0] = selector;
  return record;
}

bool HasInfoLine(const std::vector<std::string> &messages) {
  return std::any_of(messages.begin(), messages.end(),
                     [](const std::string &m) { return m.rfind("[APEI] INFO: ", 0) == 0; });
}

TEST_F(DebugFixture, StartReportsTheEntryFunctionsProgressLines) {
  module().image().Start();
  ASSERT_FALSE(Log().empty());
  auto messages = Messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "[APEI] INFO: TavrinWheaPelorin() Start\n"), messages.end());
  for (const auto &r : DebugRecords()) {
    ASSERT_TRUE(r.callerId.has_value());
    EXPECT_TRUE(SameGuid(*r.callerId, kCallerIdGuid));
    EXPECT_TRUE(SameGuid(r.dataType, kDebugDataGuid));
    EXPECT_EQ(r.value, kDebugCodeValue);
  }
  for (const auto &e : Log()) {
    EXPECT_NE(e.kind, LogEntry::Kind::Undecodable) << e.text;
  }
}

TEST_F(DebugFixture, ErrorsOnlyPresetDropsTheProgressLines) {
  platform().Variables().Set("DebugMessageConfig", kDebugMessageConfigGuid, Preset(2));
  module().image().KeepLoadedOnError(true);
  module().image().Start();
  EXPECT_FALSE(HasInfoLine(Messages()));
  EXPECT_EQ(module().Global<UINT32>("mModuleErrorLevel"), 0x80000000u);
}

TEST_F(DebugFixture, MessagesBeforeTheLevelLibraryUseTheBuildLevel) {
  // Without a HOB list the HOB library's constructor fails; its
  // ASSERT_EFI_ERROR line is printed before the level library is
  // constructed, so the build level (which has DEBUG_ERROR) passes it,
  // although the variable selects DEBUG_INFO only.
  platform().OmitHobList();
  platform().Variables().Set("DebugMessageConfig", kDebugMessageConfigGuid, Preset(1));
  module().image().KeepLoadedOnError(true);
  module().image().Start();
  auto messages = Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "\nASSERT_EFI_ERROR (Status = Not Found)\n");
  EXPECT_EQ(module().Global<UINT32>("mModuleErrorLevel"), 0x40u);
  // After construction, error lines are dropped and progress lines pass.
  for (size_t i = 1; i < messages.size(); i++) {
    EXPECT_NE(messages[i].rfind("\nASSERT_EFI_ERROR", 0), 0u) << messages[i];
  }
}

}  // namespace
}  // namespace pelorin::test
