// _ModuleEntryPoint: revision check, constructor/entry/destructor order,
// status passed through, unload support only when declared.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Host/Platform/Platform.h"
#include "Tests/Kit/KitTestSupport.h"

extern "C" {
#include <Uefi.h>
#include <Protocol/LoadedImage.h>
#include <Library/UefiDriverEntryPoint.h>
#include <Library/UefiBootServicesTableLib.h>
}

namespace {

using Calls = std::vector<std::string>;

// Calls _ModuleEntryPoint and the unload handler on an emulated platform and checks statuses and
// call order. SetUp installs a loaded image protocol whose Unload starts as LoaderUnload, so a
// test can tell whether the entry point replaced it, and then sets the boot services global. The
// constructor, entry, unload and destructor lists are doubles that append their names to
// kittest::Entry().calls; the entry and unload lists return statuses chosen there. The required
// revision and the unload count are global variables that tests set before the call.
EFI_STATUS EFIAPI LoaderUnload(IN EFI_HANDLE) {
  return EFI_SUCCESS;
}

class DriverEntryPointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kittest::ResetAll();
    loadedImage_.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    loadedImage_.Unload = LoaderUnload;
    // The platform gets the address of loadedImage_, so a handler installed by the entry point can
    // be read straight from this member.
    imageHandle_ = platform_.InstallProtocol(gEfiLoadedImageProtocolGuid, &loadedImage_);
    // The constructor list of a real module sets gBS first.
    ASSERT_EQ(UefiBootServicesTableLibConstructor(imageHandle_, platform_.SystemTable()), EFI_SUCCESS);
  }
  // The revision and unload settings are globals; without this they would carry over into other
  // suites.
  void TearDown() override { kittest::ResetAll(); }

  pelorin::host::Platform platform_;
  EFI_LOADED_IMAGE_PROTOCOL loadedImage_{};
  EFI_HANDLE imageHandle_ = nullptr;
};

struct EntryCase {
  const char *name;
  // Serves both as what the entry list returns and as what _ModuleEntryPoint must return.
  EFI_STATUS entryStatus;
  Calls calls;
};

// The fixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class EntryStatusTest : public DriverEntryPointTest, public ::testing::WithParamInterface<EntryCase> {};

TEST_P(EntryStatusTest, DestructorsRunOnlyOnError) {
  kittest::Entry().entryStatus = GetParam().entryStatus;

  EXPECT_EQ(_ModuleEntryPoint(imageHandle_, platform_.SystemTable()), GetParam().entryStatus);

  EXPECT_EQ(kittest::Entry().calls, GetParam().calls);
  EXPECT_EQ(loadedImage_.Unload, &LoaderUnload);  // no unload functions: left as loaded
  EXPECT_TRUE(kittest::Debug().assertions.empty());
}

// The warning gives the same calls as success, while both errors add the destructors, so the
// cleanup depends on the error bit and not on the status being nonzero.
INSTANTIATE_TEST_SUITE_P(
    Cases, EntryStatusTest,
    ::testing::Values(EntryCase{"Success", EFI_SUCCESS, {"constructors", "entry"}},
                      EntryCase{"Warning", EFI_WARN_STALE_DATA, {"constructors", "entry"}},
                      EntryCase{"Error", EFI_UNSUPPORTED, {"constructors", "entry", "destructors"}},
                      EntryCase{"PiError", EFI_NOT_AVAILABLE_YET, {"constructors", "entry", "destructors"}}),
    [](const ::testing::TestParamInfo<EntryCase> &info) { return std::string(info.param.name); });

TEST_F(DriverEntryPointTest, AnyRevisionIsAcceptedWithoutARequirement) {
  // ResetAll left the required revision at 0, so even a table that reports 0 passes.
  platform_.SystemTable()->Hdr.Revision = 0;
  EXPECT_EQ(_ModuleEntryPoint(imageHandle_, platform_.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(kittest::Entry().calls, (Calls{"constructors", "entry"}));
}

TEST_F(DriverEntryPointTest, RevisionBelowTheRequirementRunsNothing) {
  // The major number sits in the upper 16 bits: 2.70 is 0x20046 and 2.60 is 0x2003C, so a plain
  // integer comparison orders them.
  mKitTestUefiDriverRevision = (2 << 16) | 70;
  platform_.SystemTable()->Hdr.Revision = (2 << 16) | 60;
  EXPECT_EQ(_ModuleEntryPoint(imageHandle_, platform_.SystemTable()), EFI_INCOMPATIBLE_VERSION);
  // The refusal comes before the constructors, so there is nothing for destructors to undo.
  EXPECT_TRUE(kittest::Entry().calls.empty());

  // An equal revision is enough.
  platform_.SystemTable()->Hdr.Revision = (2 << 16) | 70;
  EXPECT_EQ(_ModuleEntryPoint(imageHandle_, platform_.SystemTable()), EFI_SUCCESS);
  EXPECT_EQ(kittest::Entry().calls, (Calls{"constructors", "entry"}));
}

TEST_F(DriverEntryPointTest, UnloadFunctionsInstallTheHandler) {
  mKitTestDriverUnloadImageCount = 1;
  EXPECT_EQ(_ModuleEntryPoint(imageHandle_, platform_.SystemTable()), EFI_SUCCESS);
  // Fatal on purpose: the calls below go through this pointer, and LoaderUnload would record
  // nothing.
  ASSERT_EQ(loadedImage_.Unload, &_DriverUnloadHandler);

  // Unloading runs the module's unload functions, then the destructors.
  kittest::Entry().calls.clear();
  EXPECT_EQ(loadedImage_.Unload(imageHandle_), EFI_SUCCESS);
  EXPECT_EQ(kittest::Entry().calls, (Calls{"unload", "destructors"}));

  // A refused unload keeps the libraries.
  kittest::Entry().calls.clear();
  kittest::Entry().unloadStatus = EFI_ACCESS_DENIED;
  EXPECT_EQ(loadedImage_.Unload(imageHandle_), EFI_ACCESS_DENIED);
  EXPECT_EQ(kittest::Entry().calls, (Calls{"unload"}));
}

TEST_F(DriverEntryPointTest, UnloadSupportWithoutLoadedImageAsserts) {
  mKitTestDriverUnloadImageCount = 1;
  // This handle is valid but carries only an unrelated protocol, so the lookup of the loaded image
  // fails.
  EFI_HANDLE bare = platform_.InstallProtocol(EFI_GUID{0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}}, nullptr);
  // The recorded assertion does not stop the entry point, which still runs the module and returns
  // its status.
  EXPECT_EQ(_ModuleEntryPoint(bare, platform_.SystemTable()), EFI_SUCCESS);
  ASSERT_EQ(kittest::Debug().assertions.size(), 1u);
  EXPECT_EQ(kittest::Debug().assertions[0].description, "!EFI_ERROR (Status)");
  EXPECT_EQ(kittest::Entry().calls, (Calls{"constructors", "entry"}));
}

}  // namespace
