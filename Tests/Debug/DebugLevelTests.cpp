// The module's debug print level: the build-time start, the
// "DebugMessageConfig" variable and its HOB stand-in, the TPL probe, the
// debug-mask protocol and the library's constructor and destructor.

#include "Tests/Debug/DebugTestSupport.h"

#include <Guid/DebugMask.h>

#include <optional>

namespace pelorin::test {
namespace {

using GetDebugMaskFn = EFI_STATUS(EFIAPI *)(EFI_DEBUG_MASK_PROTOCOL *, UINTN *);
using SetDebugMaskFn = EFI_STATUS(EFIAPI *)(EFI_DEBUG_MASK_PROTOCOL *, UINTN);
using SetLevelFn = BOOLEAN(EFIAPI *)(UINT32);

// Starts from `size` zero bytes and then writes the listed offset and value pairs, so a test names
// just the bytes it cares about: Record({{0, 2}}) is 44 bytes with 2 in byte 0. Another size makes
// an oversized or a short record. at() throws when an offset lies beyond the size, so a wrong
// offset in a short record fails the test instead of writing out of bounds.
std::vector<uint8_t> Record(std::initializer_list<std::pair<size_t, uint8_t>> bytes, size_t size = 44) {
  std::vector<uint8_t> record(size, 0);
  for (auto [offset, value] : bytes) {
    record.at(offset) = value;
  }
  return record;
}

// ConstructServices() and ConstructLevel() are separate steps in most of these tests, so that
// variables, HOBs and faults can be put in place before the constructor makes its first read.
// Where that start does not matter, BootConstructed() is used instead.
class DebugLevelTest : public DebugFixture {
 protected:
  void SetVariable(std::vector<uint8_t> data) {
    platform().Variables().Set("DebugMessageConfig", kDebugMessageConfigGuid, std::move(data));
  }
  // Counts attempts, including reads that fail. The count grows over the whole test, so a test
  // that begins with an unsettled level takes a baseline first and compares against it.
  unsigned VariableReads() const { return platform_->CallCount("RT.GetVariable"); }
  // Looks at the module global directly. Level() can itself read the variable and settle the
  // level, so a check of this flag has to come before the next Level() call to say anything about
  // the steps before it.
  bool Settled() { return module().Global<BOOLEAN>("mErrorLevelSettled") != 0; }
  // The stored value, fetched without the variable read that Level() can trigger.
  UINT32 ModuleLevel() { return module().Global<UINT32>("mModuleErrorLevel"); }
  // Searches the module's own image handle, so null means that the protocol is not installed
  // there.
  EFI_DEBUG_MASK_PROTOCOL *MaskProtocol() {
    return static_cast<EFI_DEBUG_MASK_PROTOCOL *>(platform().InterfaceOn(module().Handle(), kDebugMaskProtocolGuid));
  }
  // Calls the function by its symbol with a null protocol pointer. That works without an installed
  // instance, and it means the function has to reach the level without using its first argument.
  EFI_STATUS GetMask(UINTN *mask) {
    auto fn = module().image().Symbol<GetDebugMaskFn>("GetDebugMask");
    return fn(nullptr, mask);
  }
  EFI_STATUS SetMask(UINTN mask) {
    auto fn = module().image().Symbol<SetDebugMaskFn>("SetDebugMask");
    return fn(nullptr, mask);
  }
};

// --- Before the constructor ---------------------------------------------

TEST_F(DebugLevelTest, BeforeTheConstructorTheBuildLevelFiltersWithoutAnyRead) {
  module().ConstructServices();
  // The module global is still zero: the answer is the PCD itself.
  EXPECT_EQ(ModuleLevel(), 0u);
  EXPECT_EQ(module().Level(), kBuildLevel);

  module().Print(0x00000040, "info\n");
  module().Print(0x00000010, "pool\n");
  // Passes on bit 31 alone: the next message carries just the other bit, 0x00100000, and is
  // dropped.
  module().Print(0x80100000, "notice\n");
  module().Print(0x00100000, "gcd\n");
  EXPECT_EQ(Messages(), (std::vector<std::string>{"info\n", "notice\n"}));
  EXPECT_EQ(VariableReads(), 0u);
  EXPECT_FALSE(Settled());
}

// --- Constructor -------------------------------------------------------------

TEST_F(DebugLevelTest, ConstructorInstallsTheMaskProtocolJoinsExitBootServicesAndSettles) {
  module().ConstructServices();
  // Taken after ConstructServices(), so events that are already open do not enter the comparison
  // below.
  size_t eventsBefore = platform().OpenEventCount();
  ASSERT_EQ(module().ConstructLevel(), EFI_SUCCESS);

  EXPECT_EQ(module().Global<EFI_SYSTEM_TABLE *>("mDebugLevelSystemTable"), platform().SystemTable());
  EXPECT_EQ(ModuleLevel(), kBuildLevel);
  // No variable: the read settles the level at the build value.
  EXPECT_TRUE(Settled());
  EXPECT_EQ(VariableReads(), 1u);

  // The protocol sits on the image handle itself, and is the module's instance.
  auto *protocol = MaskProtocol();
  ASSERT_NE(protocol, nullptr);
  EXPECT_EQ(protocol, &module().Global<EFI_DEBUG_MASK_PROTOCOL>("mDebugMaskProtocol"));
  EXPECT_EQ(protocol->Revision, 0x00010000);
  EXPECT_EQ(reinterpret_cast<void *>(protocol->GetDebugMask), module().image().RawSymbol("GetDebugMask"));
  EXPECT_EQ(reinterpret_cast<void *>(protocol->SetDebugMask), module().image().RawSymbol("SetDebugMask"));

  EXPECT_EQ(platform().OpenEventCount(), eventsBefore + 1);
  EFI_EVENT event = module().Global<EFI_EVENT>("mDebugLevelExitBootServicesEvent");
  // Without this flag the loop would pass when no open event matches the handle kept by the
  // module, because none of the checks inside it would run.
  bool found = false;
  for (const auto &info : platform().OpenEvents()) {
    if (info.event == event) {
      found = true;
      EXPECT_EQ(info.type, static_cast<uint32_t>(EVT_NOTIFY_SIGNAL));
      EXPECT_EQ(info.notifyTpl, static_cast<EFI_TPL>(TPL_CALLBACK));
      EXPECT_EQ(info.notifyFunction, module().image().RawSymbol("DebugMessageConfigOnExitBootServices"));
      // Has to stop the test when the group is missing, since the next line dereferences the
      // optional.
      ASSERT_TRUE(info.group.has_value());
      EXPECT_TRUE(SameGuid(*info.group, host::guids::kEventExitBootServices));
    }
  }
  EXPECT_TRUE(found);

  // Settled: later queries read nothing.
  EXPECT_EQ(module().Level(), kBuildLevel);
  module().Print(0x40, "x\n");
  EXPECT_EQ(VariableReads(), 1u);
}

TEST_F(DebugLevelTest, FailedProtocolInstallCreatesNoEventButTheLevelStillWorks) {
  module().ConstructServices();
  // Preset 2 gives 0x80000000, which differs from the build level. The level checks below
  // therefore prove that the variable was read even though the constructor fails.
  SetVariable(Record({{0, 2}}));
  platform().Faults().Fail("BS.InstallMultipleProtocolInterfaces", 1, EFI_OUT_OF_RESOURCES);
  size_t eventsBefore = platform().OpenEventCount();

  EXPECT_EQ(module().ConstructLevel(), EFI_OUT_OF_RESOURCES);
  // The event comes after the protocol in the constructor, so a failed install leaves neither
  // behind.
  EXPECT_EQ(platform().OpenEventCount(), eventsBefore);
  EXPECT_EQ(platform().CallCount("BS.CreateEventEx"), 0u);
  EXPECT_EQ(MaskProtocol(), nullptr);
  EXPECT_TRUE(Settled());
  EXPECT_EQ(module().Level(), 0x80000000u);

  // The destructor copes with the missing event and reports the failed
  // uninstall of a protocol that was never installed.
  EXPECT_EQ(module().DestructLevel(), EFI_INVALID_PARAMETER);
  EXPECT_EQ(module().Level(), 0x80000000u);
}

TEST_F(DebugLevelTest, FailedEventCreationIsReturnedAndTheProtocolStays) {
  module().ConstructServices();
  platform().Faults().Fail("BS.CreateEventEx", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(module().ConstructLevel(), EFI_OUT_OF_RESOURCES);
  // There is no rollback: the protocol installed before the failing event creation remains on the
  // handle, and the level has been settled as well.
  EXPECT_NE(MaskProtocol(), nullptr);
  EXPECT_TRUE(Settled());
}

// --- The variable record ----------------------------------------------------

struct RecordCase {
  // Becomes the test's name suffix, so it must be unique within the suite and hold only characters
  // that GoogleTest accepts in names.
  const char *name;
  std::vector<uint8_t> record;
  uint32_t level;
};

class DebugLevelRecordTest : public DebugLevelTest, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(DebugLevelRecordTest, VariableRecordGivesTheLevel) {
  module().ConstructServices();
  SetVariable(GetParam().record);
  ASSERT_EQ(module().ConstructLevel(), EFI_SUCCESS);
  // Checked ahead of Level(), which would hide an unsettled constructor by doing the read itself.
  EXPECT_TRUE(Settled());
  EXPECT_EQ(module().Level(), GetParam().level);
  EXPECT_EQ(ModuleLevel(), GetParam().level);
}

std::vector<uint8_t> AllCustomBytes() {
  // Byte 4 is non-zero here, so the custom bytes decide and the 0xFF in the preset byte has no
  // effect.
  std::vector<uint8_t> record(44, 0xFF);  // every byte set, reserved ones too
  return record;
}

// Byte 0 selects a preset, and a non-zero byte 4 switches to the custom bytes 5 to 21, each of
// which adds one bit. Byte 5 gives 0x1, byte 6 gives 0x2, byte 9 gives 0x40, byte 20 gives
// 0x00400000 and byte 21 gives 0x80000000, so bytes 4, 9 and 21 together make 0x80000040. All
// seventeen add up to 0x807B55CF. Preset 4 is 0xFFFFFFCF, every bit except 0x10 and 0x20, and
// presets above 4 give zero.
INSTANTIATE_TEST_SUITE_P(
    Records, DebugLevelRecordTest,
    ::testing::Values(RecordCase{"Preset0IsTheBuildLevel", Record({}), kBuildLevel},
                      RecordCase{"Preset1Info", Record({{0, 1}}), 0x00000040},
                      RecordCase{"Preset2Error", Record({{0, 2}}), 0x80000000},
                      RecordCase{"Preset3Warn", Record({{0, 3}}), 0x00000002},
                      RecordCase{"Preset4AllButPoolAndPage", Record({{0, 4}}), 0xFFFFFFCF},
                      RecordCase{"Preset5Nothing", Record({{0, 5}}), 0},
                      RecordCase{"Preset7Nothing", Record({{0, 7}}), 0},
                      RecordCase{"Preset255Nothing", Record({{0, 255}}), 0},
                      RecordCase{"PresetIgnoresBytesOtherThan0And4",
                                 Record({{0, 1}, {1, 9}, {3, 9}, {9, 1}, {21, 1}, {43, 1}}), 0x40},
                      RecordCase{"CustomWithNoBitsIsZero", Record({{4, 1}}), 0},
                      RecordCase{"CustomIgnoresThePreset", Record({{0, 4}, {4, 1}, {9, 1}}), 0x40},
                      RecordCase{"CustomInfoAndError", Record({{4, 1}, {9, 1}, {21, 1}}), 0x80000040},
                      RecordCase{"CustomAnyNonZeroByteCounts", Record({{4, 0x80}, {5, 0x02}, {6, 0xFF}}), 0x00000003},
                      RecordCase{"CustomEachBit",
                                 Record({{4, 1},
                                         {5, 1},
                                         {6, 1},
                                         {7, 1},
                                         {8, 1},
                                         {9, 1},
                                         {10, 1},
                                         {11, 1},
                                         {12, 1},
                                         {13, 1},
                                         {14, 1},
                                         {15, 1},
                                         {16, 1},
                                         {17, 1},
                                         {18, 1},
                                         {19, 1},
                                         {20, 1},
                                         {21, 1}}),
                                 0x807B55CF},
                      // Reserved bytes set do not add POOL, PAGE or any other bit.
                      RecordCase{"CustomAllBytesSet", AllCustomBytes(), 0x807B55CF},
                      RecordCase{"CustomOnlyVerbose", Record({{4, 1}, {20, 1}}), 0x00400000},
                      // A record shorter than 44 bytes: the bytes it does not carry read as zero.
                      RecordCase{"ShortCustomRecord", Record({{4, 1}, {9, 1}}, 10), 0x40},
                      RecordCase{"ShortPresetRecord", Record({{0, 3}}, 1), 0x00000002}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DebugLevelTest, VariableLargerThanTheRecordSettlesUnchanged) {
  module().ConstructServices();
  // One byte more than the 44-byte record. Its preset byte would give 0x80000000 if the data were
  // used, so the build level below shows that the whole variable was turned down.
  SetVariable(Record({{0, 2}}, 45));
  ASSERT_EQ(module().ConstructLevel(), EFI_SUCCESS);
  EXPECT_TRUE(Settled());
  EXPECT_EQ(module().Level(), kBuildLevel);
  // Once settled, a fitting record written later is not read.
  SetVariable(Record({{0, 2}}));
  EXPECT_EQ(module().Level(), kBuildLevel);
  EXPECT_EQ(VariableReads(), 1u);
}

TEST_F(DebugLevelTest, FailedReadSettlesUnchanged) {
  module().ConstructServices();
  SetVariable(Record({{0, 2}}));
  // A device error settles the level just as a missing variable does, and the read is not tried
  // again: the count is still 1 after the Level() call. Unavailable variable services are treated
  // differently and leave the level open.
  platform().Faults().Fail("RT.GetVariable", 1, EFI_DEVICE_ERROR);
  ASSERT_EQ(module().ConstructLevel(), EFI_SUCCESS);
  EXPECT_TRUE(Settled());
  EXPECT_EQ(module().Level(), kBuildLevel);
  EXPECT_EQ(VariableReads(), 1u);
}

TEST_F(DebugLevelTest, ReadsTheVariableByNameAndVendorWith44Bytes) {
  module().ConstructServices();
  ASSERT_EQ(module().ConstructLevel(), EFI_SUCCESS);
  // Makes the test fail when no read was traced at all, a case in which the checks in the loop
  // would not run.
  bool seen = false;
  for (const auto &call : platform().Trace()) {
    if (std::string(call.service) == "RT.GetVariable") {
      seen = true;
      EXPECT_NE(call.args.find("DebugMessageConfig"), std::string::npos) << call.args;
      EXPECT_NE(call.args.find(host::GuidToString(kDebugMessageConfigGuid)), std::string::npos) << call.args;
    }
  }
  EXPECT_TRUE(seen);
}

// --- Variable services not yet installed: the HOB ---------------------------

struct HobCase {
  const char *name;
  // The length is passed to AddGuidHob apart from the data. A GUID HOB starts with an 8-byte
  // generic header and a 16-byte GUID, so length 32 leaves 8 bytes of data, 28 leaves 4 and 40
  // leaves 16.
  std::optional<uint16_t> hobLength;  // nullopt: no HOB
  bool settles;
};

class DebugLevelHobTest : public DebugLevelTest, public ::testing::WithParamInterface<HobCase> {};

TEST_P(DebugLevelHobTest, HobStandsInOnlyWithLength32) {
  const auto &c = GetParam();
  if (c.hobLength) {
    // Two little-endian words, 0x80000000 and 0x40. The expected level is the first one, and the
    // second differs so that a read from the wrong offset shows.
    const uint8_t data[16] = {0x00, 0x00, 0x00, 0x80, 0x40, 0x00, 0x00, 0x00};
    platform().Hobs().AddGuidHob(kDebugMessageConfigGuid, std::span(data, 16), c.hobLength);
  }
  // Has to precede ConstructLevel(), whose read must find the services missing before the HOB is
  // considered.
  platform().Variables().SetAvailable(false);
  module().ConstructServices();
  ASSERT_EQ(module().ConstructLevel(), EFI_SUCCESS);

  EXPECT_EQ(Settled(), c.settles);
  EXPECT_EQ(module().Level(), c.settles ? 0x80000000u : kBuildLevel);
  // Level() above has already made its own attempt, so the baseline is taken after it. One more
  // query then adds exactly one read while the level is unsettled and none once the HOB has
  // settled it.
  unsigned reads = VariableReads();
  module().Level();
  EXPECT_EQ(VariableReads(), c.settles ? reads : reads + 1) << "an unsettled level reads again";

  // Variable services arrive: an unsettled level now takes the variable.
  SetVariable(Record({{0, 3}}));
  platform().Variables().SetAvailable(true);
  // Preset 3 gives 0x2, which matches neither the HOB value nor the build level, so the result
  // tells which source won. A level settled by the HOB ignores the variable that arrives later.
  EXPECT_EQ(module().Level(), c.settles ? 0x80000000u : 0x00000002u);
  EXPECT_TRUE(Settled());
}

// The length must match exactly: a HOB that is shorter or longer than 32 bytes counts the same as
// no HOB.
INSTANTIATE_TEST_SUITE_P(Hobs, DebugLevelHobTest,
                         ::testing::Values(HobCase{"NoHob", std::nullopt, false},
                                           HobCase{"Length32", uint16_t{32}, true},
                                           HobCase{"Length28", uint16_t{28}, false},
                                           HobCase{"Length40", uint16_t{40}, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// --- The TPL probe -------------------------------------------------------------

TEST_F(DebugLevelTest, AboveTplCallbackNothingIsReadAndNothingSettles) {
  module().ConstructServices();
  // Constructing without variable services and without a HOB is the way to get a constructed
  // module whose level is still open.
  platform().Variables().SetAvailable(false);
  ASSERT_EQ(module().ConstructLevel(), EFI_SUCCESS);
  SetVariable(Record({{0, 2}}));
  platform().Variables().SetAvailable(true);
  // From here on the variable is present and readable, so the TPL is the one thing that can hold
  // back a read.
  unsigned reads = VariableReads();

  UINT32 level = 0;
  platform().RunAtTpl(TPL_NOTIFY, [&] { level = module().Level(); });
  EXPECT_EQ(level, kBuildLevel);
  EXPECT_EQ(VariableReads(), reads);
  EXPECT_FALSE(Settled());
  // The probe has to leave the TPL as it found it, so nothing may stay raised after the query.
  EXPECT_EQ(platform().CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));

  // The limit is inclusive: at TPL_CALLBACK itself the query reads the variable and settles the
  // level.
  platform().RunAtTpl(TPL_CALLBACK, [&] { level = module().Level(); });
  EXPECT_EQ(level, 0x80000000u);
  EXPECT_EQ(VariableReads(), reads + 1);
  EXPECT_TRUE(Settled());
}

// --- After ExitBootServices -------------------------------------------------

TEST_F(DebugLevelTest, AfterExitBootServicesAnUnsettledLevelCallsNoService) {
  module().ConstructServices();
  platform().Variables().SetAvailable(false);
  ASSERT_EQ(module().ConstructLevel(), EFI_SUCCESS);
  ASSERT_FALSE(Settled());

  // Runs the handler that the constructor registered, which sets the flag checked next. Level()
  // depends on that flag to know that boot services are gone.
  platform().SignalExitBootServices();
  EXPECT_NE(module().Global<BOOLEAN>("mDebugLevelBootServicesEnded"), 0);

  // The TPL probe uses RaiseTPL, itself a boot service, so after ExitBootServices the query must
  // give up before the probe and not merely before the variable read.
  unsigned raises = platform().CallCount("BS.RaiseTPL");
  unsigned reads = VariableReads();
  // With the services back and a usable record written, the ended flag alone keeps the query from
  // reading.
  platform().Variables().SetAvailable(true);
  SetVariable(Record({{0, 2}}));
  EXPECT_EQ(module().Level(), kBuildLevel);
  EXPECT_EQ(platform().CallCount("BS.RaiseTPL"), raises);
  EXPECT_EQ(VariableReads(), reads);
  // Messages still pass the current level.
  module().Print(0x40, "late\n");
  EXPECT_EQ(Messages(), (std::vector<std::string>{"late\n"}));
  EXPECT_EQ(VariableReads(), reads);
  EXPECT_FALSE(Settled());
}

TEST_F(DebugLevelTest, AfterExitBootServicesASettledLevelStays) {
  module().ConstructServices();
  // Preset 1 gives 0x40, which is not the build level, so a fall back to the build value would
  // show at the end.
  SetVariable(Record({{0, 1}}));
  ASSERT_EQ(module().ConstructLevel(), EFI_SUCCESS);
  platform().SignalExitBootServices();
  EXPECT_EQ(module().Level(), 0x40u);
}

// --- SetDebugMask / GetDebugMask ------------------------------------------------

TEST_F(DebugLevelTest, SetDebugMaskBeforeSettlingIsReplacedByTheVariable) {
  module().ConstructServices();
  platform().Variables().SetAvailable(false);
  ASSERT_EQ(module().ConstructLevel(), EFI_SUCCESS);
  // Changes the stored level but does not settle it. The set value therefore lasts until a read
  // succeeds, and preset 2 then overwrites it with 0x80000000.
  EXPECT_EQ(SetMask(0x40), EFI_SUCCESS);
  EXPECT_FALSE(Settled());
  EXPECT_EQ(module().Level(), 0x40u);  // still unsettled: the set value answers

  SetVariable(Record({{0, 2}}));
  platform().Variables().SetAvailable(true);
  EXPECT_EQ(module().Level(), 0x80000000u);
}

TEST_F(DebugLevelTest, SetDebugMaskAfterSettlingStays) {
  module().ConstructServices();
  SetVariable(Record({{0, 2}}));
  ASSERT_EQ(module().ConstructLevel(), EFI_SUCCESS);
  ASSERT_TRUE(Settled());
  // With the level settled no later read can replace the set value, so the mask wins over the
  // variable's 0x80000000 and the error message below is dropped.
  EXPECT_EQ(SetMask(0x40), EFI_SUCCESS);
  EXPECT_EQ(module().Level(), 0x40u);
  module().Print(0x40, "info\n");
  module().Print(0x80000000, "error\n");
  EXPECT_EQ(Messages(), (std::vector<std::string>{"info\n"}));
}

TEST_F(DebugLevelTest, WideMaskKeepsTheLow32BitsAndReadsBackZeroExtended) {
  BootConstructed();
  // The low half is 0x80000040. Its top bit is set on purpose, because a sign-extending read back
  // would give 0xFFFFFFFF80000040.
  EXPECT_EQ(SetMask(0x1234567880000040ULL), EFI_SUCCESS);
  EXPECT_EQ(ModuleLevel(), 0x80000040u);
  // Starts as all ones, so a store of just 32 bits would leave the high half set and fail the
  // comparison.
  UINTN mask = ~UINTN{0};
  EXPECT_EQ(GetMask(&mask), EFI_SUCCESS);
  EXPECT_EQ(mask, 0x0000000080000040ULL);
}

TEST_F(DebugLevelTest, GetDebugMaskWithNullIsInvalidParameter) {
  BootConstructed();
  EXPECT_EQ(GetMask(nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(DebugLevelTest, GetDebugMaskReportsTheGlobalWithoutReading) {
  module().ConstructServices();
  platform().Variables().SetAvailable(false);
  ASSERT_EQ(module().ConstructLevel(), EFI_SUCCESS);
  SetVariable(Record({{0, 2}}));
  platform().Variables().SetAvailable(true);
  unsigned reads = VariableReads();
  UINTN mask = 0;
  // Level() would read the variable at this point and return 0x80000000. GetDebugMask reports the
  // stored build value and leaves the level unsettled.
  EXPECT_EQ(GetMask(&mask), EFI_SUCCESS);
  EXPECT_EQ(mask, kBuildLevel);
  EXPECT_EQ(VariableReads(), reads);
  EXPECT_FALSE(Settled());
}

TEST_F(DebugLevelTest, ProtocolMembersWorkThroughTheInstalledInstance) {
  BootConstructed();
  auto *protocol = MaskProtocol();
  ASSERT_NE(protocol, nullptr);
  // Uses the member pointers of the installed instance, and the final Level() shows that they act
  // on the same stored level as the module's own filter.
  EXPECT_EQ(protocol->SetDebugMask(protocol, 0x00000002), EFI_SUCCESS);
  UINTN mask = 0;
  EXPECT_EQ(protocol->GetDebugMask(protocol, &mask), EFI_SUCCESS);
  EXPECT_EQ(mask, 2u);
  EXPECT_EQ(module().Level(), 2u);
}

TEST_F(DebugLevelTest, SetDebugPrintErrorLevelActsLikeSetDebugMask) {
  module().ConstructServices();
  platform().Variables().SetAvailable(false);
  ASSERT_EQ(module().ConstructLevel(), EFI_SUCCESS);
  auto set = module().image().Symbol<SetLevelFn>("SetDebugPrintErrorLevel");
  // Returns a BOOLEAN rather than a status. The value holds while the level is unsettled, gives
  // way to preset 1 when the variable becomes readable, and stays once the level is settled.
  EXPECT_TRUE(set(0x2));
  EXPECT_EQ(module().Level(), 2u);
  EXPECT_FALSE(Settled());
  SetVariable(Record({{0, 1}}));
  platform().Variables().SetAvailable(true);
  EXPECT_EQ(module().Level(), 0x40u);
  EXPECT_TRUE(set(0x80000000));
  EXPECT_EQ(module().Level(), 0x80000000u);
}

// --- Destructor ---------------------------------------------------------------------

TEST_F(DebugLevelTest, DestructorRemovesProtocolAndEventButKeepsTheLevel) {
  module().ConstructServices();
  SetVariable(Record({{0, 2}}));
  ASSERT_EQ(module().ConstructLevel(), EFI_SUCCESS);
  // Saved before the destructor runs, so the handle can still be checked afterwards whatever the
  // module does with its global.
  EFI_EVENT event = module().Global<EFI_EVENT>("mDebugLevelExitBootServicesEvent");
  ASSERT_TRUE(platform().EventIsOpen(event));

  EXPECT_EQ(module().DestructLevel(), EFI_SUCCESS);
  EXPECT_EQ(MaskProtocol(), nullptr);
  EXPECT_FALSE(platform().EventIsOpen(event));
  EXPECT_TRUE(Settled());
  EXPECT_EQ(module().Global<EFI_SYSTEM_TABLE *>("mDebugLevelSystemTable"), platform().SystemTable());

  // Messages after the destructor are filtered as before.
  module().Print(0x40, "info\n");
  module().Print(0x80000000, "error\n");
  EXPECT_EQ(Messages(), (std::vector<std::string>{"error\n"}));
  // The closed event no longer fires.
  platform().SignalExitBootServices();
  EXPECT_EQ(module().Global<BOOLEAN>("mDebugLevelBootServicesEnded"), 0);
}

}  // namespace
}  // namespace pelorin::test
