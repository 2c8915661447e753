// The other entry points of the debug library class: DebugVPrint takes
// its arguments as a VA_LIST and must report exactly what DebugPrint
// reports; DebugClearMemory fills with the clear-memory value.

#include "Tests/Debug/DebugTestSupport.h"

namespace pelorin::test {
namespace {

using DebugVPrintFn = VOID(EFIAPI *)(UINTN, const CHAR8 *, VA_LIST);
using DebugClearMemoryFn = VOID *(EFIAPI *)(VOID *, UINTN);

DebugVPrintFn gVPrint = nullptr;

// A variadic caller in the firmware convention, as firmware code that
// forwards its own arguments would be.
VOID EFIAPI ForwardToVPrint(UINTN level, const CHAR8 *format, ...) {
  VA_LIST marker;
  VA_START(marker, format);
  gVPrint(level, format, marker);
  VA_END(marker);
}

class DebugVariantsTest : public DebugFixture {
 protected:
  void SetUp() override { BootConstructed(); }
};

TEST_F(DebugVariantsTest, VPrintReportsTheSameRecordAsPrint) {
  gVPrint = module().image().Symbol<DebugVPrintFn>("DebugVPrint");
  const char *text = "abc";
  module().image().Invoke([&] { ForwardToVPrint(0x40, "%a %d %lx %r\n", text, -2, 0x1122334455ULL, EFI_NOT_FOUND); });
  module().Print(0x40, "%a %d %lx %r\n", text, -2, 0x1122334455ULL, EFI_NOT_FOUND);
  auto records = DebugRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].data, records[1].data);
  ASSERT_EQ(Messages().size(), 2u);
  EXPECT_EQ(Messages()[0], "abc -2 1122334455 Not Found\n");
}

TEST_F(DebugVariantsTest, VPrintFiltersByLevelAndRefusesANullFormat) {
  gVPrint = module().image().Symbol<DebugVPrintFn>("DebugVPrint");
  module().image().Invoke([&] { ForwardToVPrint(0x00100000, "dropped\n"); });
  EXPECT_TRUE(DebugRecords().empty());
  module().image().Invoke([&] { ForwardToVPrint(0x40, nullptr); });
  EXPECT_TRUE(DebugRecords().empty());
  ASSERT_EQ(AssertRecords().size(), 1u);
  ASSERT_FALSE(Log().empty());
  EXPECT_EQ(Log().back().description, "Format != ((void *) 0)");
}

TEST_F(DebugVariantsTest, ClearMemoryFillsWithTheClearValue) {
  auto clear = module().image().Symbol<DebugClearMemoryFn>("DebugClearMemory");
  std::vector<uint8_t> buffer(17, 0x11);
  VOID *result = module().image().Invoke([&] { return clear(buffer.data(), 16); });
  EXPECT_EQ(result, buffer.data());
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 16), std::vector<uint8_t>(16, 0xAF));
  EXPECT_EQ(buffer[16], 0x11) << "nothing past Length";
}

}  // namespace
}  // namespace pelorin::test
