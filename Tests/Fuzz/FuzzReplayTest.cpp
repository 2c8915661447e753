// Replays the fuzz targets' seed corpora and the inputs of past findings
// (Tests/Fuzz/Inputs/<target>/) through the same harness the fuzzers run,
// in the normal and in the sanitizer build. A broken property or a
// sanitizer report fails the suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Fuzz/Harness/FuzzSupport.h"
#include "Fuzz/Harness/FuzzTargets.h"

namespace {

namespace fs = std::filesystem;
using pelorin::fuzz::TargetInfo;

std::vector<fs::path> InputsOf(std::string_view target) {
  std::vector<fs::path> files;
  const fs::path dirs[] = {fs::path(PELORIN_FUZZ_CORPUS_DIR) / target, fs::path(PELORIN_FUZZ_INPUTS_DIR) / target};
  for (const fs::path &dir : dirs) {
    if (!fs::exists(dir)) {
      continue;
    }
    for (const auto &entry : fs::directory_iterator(dir)) {
      if (entry.is_regular_file()) {
        files.push_back(entry.path());
      }
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

class FuzzReplay : public ::testing::TestWithParam<TargetInfo> {
 protected:
  void TearDown() override { pelorin::fuzz::EndSession(); }
};

TEST_P(FuzzReplay, EveryInputKeepsTheTargetsProperties) {
  const TargetInfo target = GetParam();
  const auto files = InputsOf(target.name);
  ASSERT_FALSE(files.empty()) << "no inputs for " << target.name;
  for (const auto &file : files) {
    SCOPED_TRACE(file.string());
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string failure;
    pelorin::fuzz::SetFailureHandler([&](const std::string &message) {
      // A broken property cannot be carried on from: report it and stop
      // the suite here, naming the input.
      ADD_FAILURE() << file << ": " << message;
      std::fprintf(stderr, "%s: %s\n", file.c_str(), message.c_str());
    });
    EXPECT_EQ(target.fn(bytes.data(), bytes.size()), 0);
    pelorin::fuzz::SetFailureHandler(nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(pelorin::fuzz::kTargets),
                         [](const ::testing::TestParamInfo<TargetInfo> &info) { return std::string(info.param.name); });

}  // namespace
