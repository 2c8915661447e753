// Module entry and library lifecycle: the constructors in their order,
// assertions on failing constructors, the destructors exactly once and only
// on an error status, warnings passed through, the Unload member untouched.
#include "Tests/Driver/Harness.h"

namespace pelorin::test {
namespace {

using ::testing::ElementsAre;

// The notify functions of the four libraries' events, by library.
struct LibraryEvents {
  const void *debugLevel;
  const void *flashMap;
  const void *registration;
  const void *variable;
};

LibraryEvents EventsOf(const Image &image) {
  return {image.RawSymbol("DebugMessageConfigOnExitBootServices"), image.RawSymbol("FlashMapExitBootServicesNotify"),
          image.RawSymbol("QuenServicesNotify"), image.RawSymbol("DxeVariableExitBootServicesNotify")};
}

std::string NameOf(const LibraryEvents &e, const void *notify) {
  if (notify == e.debugLevel) return "debug level";
  if (notify == e.flashMap) return "flash map";
  if (notify == e.registration) return "registration";
  if (notify == e.variable) return "variable";
  return "other";
}

// The library whose event each BS.CloseEvent of the trace closed, in order.
std::vector<std::string> ClosedEvents(const Harness &h, const LibraryEvents &e) {
  std::vector<std::string> out;
  for (const auto *c : h.Calls("BS.CloseEvent")) {
    const auto address = static_cast<uintptr_t>(std::stoull(c->args, nullptr, 16));
    // Event objects live as long as the platform.
    const auto *event = reinterpret_cast<const Platform::Event *>(address);
    out.push_back(NameOf(e, reinterpret_cast<const void *>(event->notify)));
  }
  return out;
}

class Lifecycle : public ::testing::Test {
 protected:
  explicit Lifecycle(const PlatformOptions &options = {}) : h(options) {}
  void SetUp() override { h.UseDefaultPlatform(); }
  Harness h;
};

TEST_F(Lifecycle, ConstructorsRunInOrderBeforeTheEntryFunction) {
  Image &image = h.platform.LoadImage("Pelorin");
  ASSERT_EQ(image.Start(), EFI_SUCCESS);
  const LibraryEvents e = EventsOf(image);

  // Events in creation order: one per library constructor that arms one.
  std::vector<std::string> created;
  for (const auto &info : h.platform.OpenEvents()) {
    if (info.owner == image.Handle()) {
      created.push_back(NameOf(e, info.notifyFunction));
    }
  }
  EXPECT_THAT(created, ElementsAre("debug level", "flash map", "registration", "variable"));

  // The variable library's constructor is the last one: its event is
  // created before the entry function's first line, which reads "Setup".
  const long variableEvent = h.IndexOf("BS.CreateEventEx", TracePointer(e.variable));
  const long firstSetupRead = h.IndexOf("RT.GetVariable", GuidToString(d::kKernelSetupVariable));
  ASSERT_GE(variableEvent, 0);
  EXPECT_LT(variableEvent, firstSetupRead);
  EXPECT_LT(h.IndexOf("BS.LocateProtocol", GuidToString(guids::kQuenServicesProtocol)), variableEvent);
}

TEST_F(Lifecycle, SuccessRunsNoDestructor) {
  Image &image = h.platform.LoadImage("Pelorin");
  ASSERT_EQ(image.Start(), EFI_SUCCESS);
  EXPECT_TRUE(h.Calls("BS.CloseEvent").empty());
  EXPECT_FALSE(image.Unloaded());
  EXPECT_EQ(h.platform.OpenEventCount(), 4u);
}

TEST_F(Lifecycle, ErrorRunsEachDestructorOnceInReverseOrder) {
  h.RemoveVariable(d::kSetupName, d::kKernelSetupVariable);
  Image &image = h.platform.LoadImage("Pelorin");
  image.KeepLoadedOnError(true);
  EXPECT_EQ(image.Start(), EFI_NOT_FOUND);
  EXPECT_THAT(ClosedEvents(h, EventsOf(image)), ElementsAre("variable", "registration", "flash map", "debug level"));
  EXPECT_EQ(h.platform.OpenEventCount(), 0u);
  EXPECT_TRUE(h.Asserts().empty());
}

TEST_F(Lifecycle, WarningFromTheEntryFunctionPassesUnchanged) {
  // With APEI disabled the entry function returns the result of the last
  // PCD write: here a warning.
  h.SetApeiConfig(d::ApeiConfigBytes(0, 0, 0, 1));
  h.platform.Faults().Fail("PCD.Set16", 2, EFI_WARN_STALE_DATA);
  Image &image = h.platform.LoadImage("Pelorin");
  EXPECT_EQ(image.Start(), EFI_WARN_STALE_DATA);
  EXPECT_FALSE(image.Unloaded());
  EXPECT_TRUE(h.Calls("BS.CloseEvent").empty());
  EXPECT_EQ(h.platform.OpenEventCount(), 4u);
}

TEST_F(Lifecycle, AnySystemTableRevisionIsAccepted) {
  h.platform.SystemTable()->Hdr.Revision = 0;
  EXPECT_EQ(h.platform.LoadImage("Pelorin").Start(), EFI_SUCCESS);
  EXPECT_EQ(h.InstalledTables().size(), 2u);
}

TEST_F(Lifecycle, UnloadMemberIsLeftAsTheLoaderSetIt) {
  Image &image = h.platform.LoadImage("Pelorin");
  const auto before = image.LoadedImage().Unload;
  ASSERT_EQ(image.Start(), EFI_SUCCESS);
  EXPECT_EQ(image.LoadedImage().Unload, before);
}

TEST_F(Lifecycle, RuntimeImageRegistersAndWithdrawsInLibraryOrder) {
  // In a runtime image with the runtime-interface service present the
  // registrations reach the service; an error status makes the variable
  // library withdraw its three pointers before the registration library
  // withdraws its own.
  h.platform.InstallQuenServices();
  h.RemoveVariable(d::kSetupName, d::kKernelSetupVariable);
  Image &image = h.platform.LoadImage("Pelorin");
  image.SetCodeType(EfiRuntimeServicesCode);
  image.KeepLoadedOnError(true);
  EXPECT_EQ(image.Start(), EFI_NOT_FOUND);

  const void *services = image.RawSymbol("mQuenServices");
  const void *rt = image.RawSymbol("mVariableRT");
  const void *base = image.RawSymbol("mVariableLibRegionBase");
  const void *data = image.RawSymbol("mVariableLibFvDataStart");
  std::vector<std::pair<bool, const void *>> calls;
  for (const auto &c : h.platform.QuenCalls()) {
    calls.emplace_back(c.isRegister, c.pointer);
  }
  EXPECT_THAT(calls, ElementsAre(std::pair{true, services}, std::pair{true, rt}, std::pair{true, base},
                                 std::pair{true, data}, std::pair{false, rt}, std::pair{false, base},
                                 std::pair{false, data}, std::pair{false, services}));
}

// DxeHobLib's constructor finds no HOB list in the configuration table.
class LifecycleWithoutHobs : public Lifecycle {
 protected:
  LifecycleWithoutHobs() : Lifecycle(PlatformOptions{.hobList = false}) {}
};

TEST_F(LifecycleWithoutHobs, FailingConstructorAssertsAndTheRestStillRun) {
  Image &image = h.platform.LoadImage("Pelorin");
  EXPECT_EQ(image.Start(), EFI_SUCCESS);

  // The constructor list reports the HOB library's status.
  bool listAssert = false;
  for (const auto &entry : h.log) {
    if (entry.kind == LogEntry::Kind::Assert && entry.file.ends_with("AutoGen.cpp")) {
      EXPECT_EQ(entry.description, "!EFI_ERROR (Status)");
      listAssert = true;
    }
  }
  EXPECT_TRUE(listAssert);
  EXPECT_THAT(h.Lines(), ::testing::Contains("\nASSERT_EFI_ERROR (Status = Not Found)\n"));
  // Constructors 5 to 8 and the entry function ran. Without HOBs the flash
  // map library finds no map and arms no event.
  const LibraryEvents e = EventsOf(image);
  std::vector<std::string> created;
  for (const auto &info : h.platform.OpenEvents()) {
    created.push_back(NameOf(e, info.notifyFunction));
  }
  EXPECT_THAT(created, ElementsAre("debug level", "registration", "variable"));
  EXPECT_EQ(h.AssertCount("((BOOLEAN)(0==1))"), 1u);
  EXPECT_EQ(h.InstalledTables().size(), 2u);
}

}  // namespace
}  // namespace pelorin::test
