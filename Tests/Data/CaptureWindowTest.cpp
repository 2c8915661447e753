// The capture window as the EDK II platform's capture driver leaves it:
// the lines written, a line cut short, an overflow, and windows that are
// not a capture window at all.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Host/Formats/CaptureWindow.h"

using namespace pelorin::host;

namespace {

// A window of `size` bytes holding `written` (counted in the header) and
// then `tail` (not counted: a line being written when the machine stopped).
std::vector<std::uint8_t> Window(const std::string &written, const std::string &tail, bool overflow = false,
                                 std::size_t size = 256, bool signature = true) {
  std::vector<std::uint8_t> w(size, 0);
  if (signature) std::memcpy(w.data(), "PELORCAP", 8);
  const std::uint64_t used = written.size();
  for (int i = 0; i < 8; i++) w[8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(used >> (8 * i));
  w[16] = overflow ? 1 : 0;
  const std::string data = written + tail;
  std::memcpy(w.data() + kCaptureWindowDataOffset, data.data(), std::min(data.size(), size - kCaptureWindowDataOffset));
  return w;
}

TEST(CaptureWindow, ReadsTheLinesWrittenAndTheStartOfALineCutShort) {
  struct Case {
    const char *name;
    std::vector<std::uint8_t> window;
    bool started;
    bool overflow;
    std::string lines;
  };
  const std::string rec = "REC 80000003 3 0 1F4FD693-73FA-4374-9080-82C49A04618C NULL -\n";
  const std::vector<Case> cases = {
      {"empty", Window("", ""), true, false, ""},
      {"two lines", Window(rec + "MEM 1000 41\n", ""), true, false, rec + "MEM 1000 41\n"},
      {"a line cut short", Window(rec, "REC 8000000"), true, false, rec + "REC 8000000"},
      {"overflow", Window(rec, "", true), true, true, rec},
      {"a full window", Window(std::string(256 - kCaptureWindowDataOffset, 'x'), ""), true, false,
       std::string(256 - kCaptureWindowDataOffset, 'x')},
      {"no signature (the driver never set it up)", Window(rec, "", false, 256, false), false, false, ""},
      {"a count beyond the window", Window(std::string(300, 'x'), "", false, 256), false, false, ""},
      {"shorter than its header", std::vector<std::uint8_t>(32, 0), false, false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const CaptureWindowText text = ReadCaptureWindow(c.window);
    EXPECT_EQ(text.started, c.started);
    EXPECT_EQ(text.overflow, c.overflow);
    EXPECT_EQ(text.lines, c.lines);
  }
}

}  // namespace
