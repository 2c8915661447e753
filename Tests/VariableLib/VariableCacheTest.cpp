// The variable library's flash-map caches and pointer registrations: the
// caches are taken before the SMM test in both contexts, the registrations
// happen on the boot path only, right after mVariableRT is set and before
// the ExitBootServices event, and the destructor withdraws them in order.
#include "Tests/VariableLib/VariableHarness.h"

namespace pelorin::test {
namespace {

using ::testing::ElementsAre;

class VariableCaches : public VariableLibHarness, public ::testing::Test {
 protected:
  // The whole constructor list on a platform with the default flash map.
  void Place(FlashMapSpec spec = d::DefaultFlashMap()) {
    flashBase = d::InstallFlashMap(h.platform, std::move(spec), h.resources);
  }
  uint16_t FvHeaderLength() const {
    uint16_t length = 0;
    std::memcpy(&length, reinterpret_cast<const uint8_t *>(flashBase + d::kFvRegionOffset) + 48, 2);
    return length;
  }
  uint64_t flashBase = 0;
};

TEST_F(VariableCaches, BootContextCachesTheRegionsAndTheVolumeDataStart) {
  Place();
  ConstructAll();
  EXPECT_EQ(Global<UINT64>("mVariableLibRegionBase"), flashBase + d::kVariableRegionOffset);
  EXPECT_EQ(Global<UINT64>("mVariableLibRegionSize"), d::kVariableRegionSize);
  ASSERT_NE(FvHeaderLength(), 0);
  EXPECT_EQ(Global<UINTN>("mVariableLibFvDataStart"), flashBase + d::kFvRegionOffset + FvHeaderLength());
}

TEST_F(VariableCaches, SmmContextCachesTooAndRegistersNothing) {
  Place();
  h.platform.InstallSmmBase2(true);
  h.platform.InstallSmmVariable();
  h.platform.InstallQuenServices();
  // In SMM the flash map library verifies digests through the SMM instance
  // of the hash protocol.
  h.platform.InstallSmmProtocol(guids::kHashProtocol, h.platform.LocateInterface(guids::kHashProtocol));
  ConstructAll();
  EXPECT_NE(Global<void *>("mVariableSmst"), nullptr);
  EXPECT_EQ(Global<UINT64>("mVariableLibRegionBase"), flashBase + d::kVariableRegionOffset);
  EXPECT_EQ(Global<UINT64>("mVariableLibRegionSize"), d::kVariableRegionSize);
  EXPECT_EQ(Global<UINTN>("mVariableLibFvDataStart"), flashBase + d::kFvRegionOffset + FvHeaderLength());
  EXPECT_TRUE(h.platform.QuenCalls().empty());
  EXPECT_EQ(Destruct(), EFI_SUCCESS);
  EXPECT_TRUE(h.platform.QuenCalls().empty());
}

TEST_F(VariableCaches, CachesAreTakenBeforeTheSmmTest) {
  Place();
  ConstructAll();
  // The variable library's queries verify the regions' digests through the
  // hash protocol; the last digest is computed before the library looks for
  // the SMM base protocol.
  const auto &t = h.platform.Trace();
  long lastHash = -1;
  long smmLookup = -1;
  for (size_t i = 0; i < t.size(); i++) {
    if (std::string_view(t[i].service) == "HASH.Hash") {
      lastHash = static_cast<long>(i);
    }
    if (std::string_view(t[i].service) == "BS.LocateProtocol" &&
        t[i].args.find(GuidToString(guids::kSmmBase2Protocol)) != std::string::npos) {
      smmLookup = static_cast<long>(i);  // the last lookup is the variable library's
    }
  }
  ASSERT_GE(lastHash, 0);
  EXPECT_LT(lastHash, smmLookup);
}

TEST_F(VariableCaches, NoMapLeavesZerosAndReadsNothingThroughNull) {
  // No region of the variable type and none with id 0xFFFF: base and size
  // are 0, the volume's data start stays 0.
  FlashMapSpec spec;
  FlashRegionSpec other;
  other.type = kTestVendor;
  other.size = 0x100;
  spec.regions.push_back(other);
  Place(spec);
  ConstructAll();
  EXPECT_EQ(Global<UINT64>("mVariableLibRegionBase"), 0u);
  EXPECT_EQ(Global<UINT64>("mVariableLibRegionSize"), 0u);
  EXPECT_EQ(Global<UINTN>("mVariableLibFvDataStart"), 0u);
  EXPECT_NE(Global<EFI_EVENT>("mVariableExitBootServicesEvent"), nullptr);
}

TEST_F(VariableCaches, BootServiceImageRegistrationsAreAbortedAndIgnored) {
  Place();
  h.platform.InstallQuenServices();
  ConstructAll();
  // Not a runtime image: the registration library refuses without a call.
  EXPECT_TRUE(h.platform.QuenCalls().empty());
  EXPECT_NE(Global<EFI_EVENT>("mVariableExitBootServicesEvent"), nullptr);
  EXPECT_TRUE(h.Asserts().empty());
}

TEST_F(VariableCaches, RuntimeImageRegistersThreePointersBetweenRtAndTheEvent) {
  Place();
  h.platform.InstallQuenServices();
  image = &h.platform.LoadImage("Pelorin");
  image->SetCodeType(EfiRuntimeServicesCode);
  image->Invoke(
      [&] { image->Symbol<ListFn>("ProcessLibraryConstructorList")(image->Handle(), h.platform.SystemTable()); });

  const void *services = image->RawSymbol("mQuenServices");
  const void *rt = image->RawSymbol("mVariableRT");
  const void *base = image->RawSymbol("mVariableLibRegionBase");
  const void *data = image->RawSymbol("mVariableLibFvDataStart");
  std::vector<const void *> registered;
  for (const auto &c : h.platform.QuenCalls()) {
    EXPECT_TRUE(c.isRegister);
    registered.push_back(c.pointer);
  }
  EXPECT_THAT(registered, ElementsAre(services, rt, base, data));

  // Right before the variable library's event: the last three service calls
  // ahead of the CreateEventEx are the registrations.
  const auto &t = h.platform.Trace();
  const long event = h.IndexOf("BS.CreateEventEx", TracePointer(image->RawSymbol("DxeVariableExitBootServicesNotify")));
  ASSERT_GE(event, 3);
  for (long i = event - 3; i < event; i++) {
    EXPECT_STREQ(t[static_cast<size_t>(i)].service, "QUEN.RegisterRuntimePointer");
  }
  // mVariableRT already held gRT when the service saw its address.
  EXPECT_EQ(Global<EFI_RUNTIME_SERVICES *>("mVariableRT"), h.platform.RuntimeServices());

  // The destructor withdraws the same three, in the same order.
  h.platform.ClearTrace();
  EXPECT_EQ(Destruct(), EFI_SUCCESS);
  std::vector<std::pair<bool, const void *>> after;
  for (size_t i = 4; i < h.platform.QuenCalls().size(); i++) {
    after.emplace_back(h.platform.QuenCalls()[i].isRegister, h.platform.QuenCalls()[i].pointer);
  }
  EXPECT_THAT(after, ElementsAre(std::pair{false, rt}, std::pair{false, base}, std::pair{false, data}));
  EXPECT_THAT(h.Services(), ElementsAre("BS.CloseEvent", "QUEN.RemoveRuntimePointer", "QUEN.RemoveRuntimePointer",
                                        "QUEN.RemoveRuntimePointer"));
}

TEST_F(VariableCaches, ServiceResultsNeverChangeTheStatus) {
  Place();
  h.platform.InstallQuenServices();
  h.platform.SetQuenStatus(EFI_DEVICE_ERROR, EFI_DEVICE_ERROR);
  image = &h.platform.LoadImage("Pelorin");
  image->SetCodeType(EfiRuntimeServicesCode);
  image->Invoke(
      [&] { image->Symbol<ListFn>("ProcessLibraryConstructorList")(image->Handle(), h.platform.SystemTable()); });
  EXPECT_EQ(h.platform.QuenCalls().size(), 4u);
  EXPECT_TRUE(h.Asserts().empty());
  EXPECT_EQ(Destruct(), EFI_SUCCESS);
}

}  // namespace
}  // namespace pelorin::test
