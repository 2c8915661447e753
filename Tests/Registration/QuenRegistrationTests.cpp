// The runtime-pointer registration library inside a loaded module image,
// against the platform's runtime-interface service, which records every
// address it is handed.

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "Host/Formats/StatusCodeDecoder.h"
#include "Host/Base/Guid.h"
#include "Host/Platform/Platform.h"

namespace pelorin::test {
namespace {

using host::Image;
using host::Platform;
namespace guids = host::guids;

// Gives each test a fresh platform with the Pelorin image loaded, and calls the library's
// functions by symbol name inside it. Results are read from three places: the returned status, the
// library's own variables in the image, and the platform's record of calls. The library
// constructor is not run by SetUp, so a test can first choose the image kind, install services or
// arrange faults.
class QuenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These two constructors store the boot and runtime services pointers that the code in the
    // image calls through, so they must run before Construct().
    for (const char *name : {"UefiBootServicesTableLibConstructor", "UefiRuntimeServicesTableLibConstructor"}) {
      ASSERT_EQ(Call<EFI_STATUS>(name, image.Handle(), p.SystemTable()), EFI_SUCCESS) << name;
    }
  }

  // The function type is built from the return type given and the types of the arguments passed,
  // so nothing checks it against the real function: an argument must already have the exact type
  // the function takes. EFIAPI selects the firmware's calling convention.
  template <typename R, typename... A>
  R Call(const char *name, A... args) {
    using Fn = R(EFIAPI *)(A...);
    Fn fn = image.Symbol<Fn>(name);
    return image.Invoke([&] { return fn(args...); });
  }

  EFI_STATUS Construct() { return Call<EFI_STATUS>("QuenRegistrationLibConstructor", image.Handle(), p.SystemTable()); }
  EFI_STATUS Destruct() { return Call<EFI_STATUS>("QuenRegistrationLibDestructor", image.Handle(), p.SystemTable()); }
  EFI_STATUS Register(void *pointer) { return Call<EFI_STATUS>("QuenRegisterRuntimePointer", pointer); }
  EFI_STATUS Remove(void *pointer) { return Call<EFI_STATUS>("QuenRemoveRuntimePointer", pointer); }

  // Returns the address of the library's variable, not its content. *Services() is the interface
  // the library found, or null; Services() itself is the address the library registers on its own
  // behalf.
  void **Services() { return image.Symbol<void **>("mQuenServices"); }
  // A reference into the image, as is RegEvent(), so each use reads what the library holds at that
  // moment.
  BOOLEAN &IsRuntimeImage() { return *image.Symbol<BOOLEAN *>("mIsRuntimeImage"); }
  EFI_EVENT &RegEvent() { return *image.Symbol<EFI_EVENT *>("mQuenRegEvent"); }

  // Counts lookups of this one protocol by finding its GUID in the recorded arguments;
  // LocateProtocol calls for other protocols do not count.
  unsigned QuenLocates() const {
    const std::string text = host::GuidToString(guids::kQuenServicesProtocol);
    unsigned n = 0;
    for (const auto &call : p.Trace()) {
      if (std::string(call.service) == "BS.LocateProtocol" && call.args.find(text) != std::string::npos) ++n;
    }
    return n;
  }

  // Collects the descriptions of all assertions so far, in order. The image runs inside this
  // process, so pointers in the records are read from process memory.
  std::vector<std::string> Assertions() const {
    std::vector<std::string> out;
    for (const auto &r : p.StatusCodes()) {
      auto entry = host::DecodeStatusCode(r.type, r.value, r.dataType, r.data, host::ProcessMemoryReader());
      if (entry && entry->kind == host::LogEntry::Kind::Assert) out.push_back(entry->description);
    }
    return out;
  }

  // The calls the service received, as (register?, address) pairs.
  std::vector<std::pair<bool, const void *>> QuenCalls() const {
    std::vector<std::pair<bool, const void *>> out;
    for (const auto &call : p.QuenCalls()) out.emplace_back(call.isRegister, call.pointer);
    return out;
  }

  // Must be declared before image: members are initialised in declaration order, and image refers
  // to what this platform loads.
  Platform p;
  Image &image = p.LoadImage("Pelorin");
};

// ---------------------------------------------------------------------------
// The states: image kind x when the service arrives.
// ---------------------------------------------------------------------------
enum class Arrival { AtConstruction, Later, Never };

// QuenTest is already a gtest fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring a second Test base.
class QuenStateTest : public QuenTest, public ::testing::WithParamInterface<std::tuple<bool, Arrival>> {};

// Walks construction, one registration, one removal and destruction for each of the six states.
// Calls reach the service only if the image is a runtime image and the service has arrived;
// otherwise the library answers EFI_ABORTED itself.
TEST_P(QuenStateTest, RegistrationsReachTheServiceOnlyInAReadyRuntimeImage) {
  const auto [runtime, arrival] = GetParam();
  const bool ready = arrival != Arrival::Never;
  const bool passes = runtime && ready;
  // Set before Construct(), which reads the image kind and keeps it in mIsRuntimeImage.
  image.SetCodeType(runtime ? EfiRuntimeServicesCode : EfiBootServicesCode);
  // Two different warnings, one for registering and one for removing. Neither is a status the
  // library gives by itself here, so seeing them returned shows that the service's answer is
  // passed through unchanged.
  p.SetQuenStatus(EFI_WARN_STALE_DATA, EFI_WARN_WRITE_FAILURE);
  if (arrival == Arrival::AtConstruction) p.InstallQuenServices();

  EXPECT_EQ(Construct(), EFI_SUCCESS);
  EXPECT_EQ(IsRuntimeImage(), runtime ? TRUE : FALSE);
  const void *own = Services();
  using Calls = std::vector<std::pair<bool, const void *>>;

  if (arrival == Arrival::AtConstruction) {
    EXPECT_EQ(RegEvent(), nullptr);
    // Found at once, so no event was needed.
    EXPECT_EQ(*Services(), p.LocateInterface(guids::kQuenServicesProtocol));
  } else {
    // Waiting: the notification ran once at its creation and found nothing.
    EXPECT_NE(RegEvent(), nullptr);
    EXPECT_TRUE(p.EventIsOpen(RegEvent()));
    EXPECT_EQ(*Services(), nullptr);
    // The creation signal runs the notification, which looks the protocol up again: one lookup by
    // the constructor and one by the notification make two.
    EXPECT_EQ(p.CallCount("BS.SignalEvent"), 1u);
    EXPECT_EQ(QuenLocates(), 2u);
    int marker = 0;
    // Until the service arrives even a runtime image is turned away, and the pointer is not
    // queued: it is absent from the calls checked later.
    EXPECT_EQ(Register(&marker), EFI_ABORTED);
    EXPECT_EQ(QuenCalls(), Calls{});
    if (arrival == Arrival::Later) {
      // Kept aside because the library clears its variable once the service is found, and the
      // handle is needed to check that the event was closed.
      const EFI_EVENT event = RegEvent();
      p.InstallQuenServices();
      EXPECT_EQ(*Services(), p.LocateInterface(guids::kQuenServicesProtocol));
      EXPECT_EQ(RegEvent(), nullptr);
      EXPECT_FALSE(p.EventIsOpen(event));
    }
  }
  // Once the service is known, a runtime image first registers the address of mQuenServices, so
  // that the library's own pointer is handled too.
  const Calls ownRegistration = passes ? Calls{{true, own}} : Calls{};
  EXPECT_EQ(QuenCalls(), ownRegistration);

  int variable = 0;
  EXPECT_EQ(Register(&variable), passes ? EFI_WARN_STALE_DATA : EFI_ABORTED);
  EXPECT_EQ(Remove(&variable), passes ? EFI_WARN_WRITE_FAILURE : EFI_ABORTED);
  const Calls afterOperations = passes ? Calls{{true, own}, {true, &variable}, {false, &variable}} : Calls{};
  EXPECT_EQ(QuenCalls(), afterOperations);

  const EFI_EVENT open = RegEvent();
  // Counted as a difference, because in the Later state the event has already been closed once.
  const unsigned closes = p.CallCount("BS.CloseEvent");
  EXPECT_EQ(Destruct(), EFI_SUCCESS);
  EXPECT_EQ(p.CallCount("BS.CloseEvent") - closes, ready ? 0u : 1u);
  if (!ready) {
    EXPECT_FALSE(p.EventIsOpen(open));
  }
  Calls expected = afterOperations;
  // The destructor takes back the library's own registration, last of all.
  if (passes) expected.emplace_back(false, own);
  EXPECT_EQ(QuenCalls(), expected);
  EXPECT_TRUE(Assertions().empty());
}

// Builds names such as RuntimeImage_ServiceLater. The table is indexed by the enumerator's value,
// so its order must follow Arrival.
std::string StateName(const ::testing::TestParamInfo<std::tuple<bool, Arrival>> &info) {
  static const char *const kArrival[] = {"ServiceAtConstruction", "ServiceLater", "ServiceNever"};
  return std::string(std::get<0>(info.param) ? "RuntimeImage_" : "BootServiceImage_") +
         kArrival[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(States, QuenStateTest,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(Arrival::AtConstruction, Arrival::Later, Arrival::Never)),
                         StateName);

// ---------------------------------------------------------------------------
// Other paths
// ---------------------------------------------------------------------------
TEST_F(QuenTest, InSmmNothingIsLocatedCreatedOrRegistered) {
  // The service is present and the image is a runtime one, so nothing but the SMM answer can be
  // what stops the constructor. It asks InSmm once and does no further lookup.
  p.InstallSmmBase2(true);
  p.InstallQuenServices();
  image.SetCodeType(EfiRuntimeServicesCode);
  EXPECT_EQ(Construct(), EFI_SUCCESS);
  EXPECT_EQ(p.CallCount("SMMBASE2.InSmm"), 1u);
  EXPECT_EQ(p.CallCount("BS.HandleProtocol"), 0u);
  EXPECT_EQ(QuenLocates(), 0u);
  EXPECT_EQ(p.CallCount("BS.CreateEvent"), 0u);
  EXPECT_EQ(*Services(), nullptr);
  EXPECT_EQ(IsRuntimeImage(), FALSE);
  EXPECT_EQ(RegEvent(), nullptr);
  int variable = 0;
  EXPECT_EQ(Register(&variable), EFI_ABORTED);
  EXPECT_EQ(Remove(&variable), EFI_ABORTED);
  EXPECT_EQ(Destruct(), EFI_SUCCESS);
  EXPECT_TRUE(p.QuenCalls().empty());
  EXPECT_EQ(p.CallCount("BS.CloseEvent"), 0u);
}

// The mere presence of the SMM base protocol must not stop the library: with InSmm answering
// false, construction goes on to register its own pointer.
TEST_F(QuenTest, SmmBaseReportingOutsideSmmTakesTheBootPath) {
  p.InstallSmmBase2(false);
  p.InstallQuenServices();
  image.SetCodeType(EfiRuntimeServicesCode);
  EXPECT_EQ(Construct(), EFI_SUCCESS);
  EXPECT_EQ(IsRuntimeImage(), TRUE);
  ASSERT_EQ(p.QuenCalls().size(), 1u);
  EXPECT_EQ(p.QuenCalls()[0].pointer, static_cast<const void *>(Services()));
}

TEST_F(QuenTest, ServiceInstalledTwiceIsTakenOnce) {
  image.SetCodeType(EfiRuntimeServicesCode);
  EXPECT_EQ(Construct(), EFI_SUCCESS);
  p.InstallQuenServices();
  void *first = *Services();
  ASSERT_NE(first, nullptr);
  // A second interface with null functions, at another address, so that the library's pointer
  // would visibly change if it took this one.
  struct {
    void *reserved[2];
    void *registerFn, *removeFn;
  } second{};
  p.InstallProtocol(guids::kQuenServicesProtocol, &second);
  EXPECT_EQ(*Services(), first);
  EXPECT_EQ(p.QuenCalls().size(), 1u);
  // A fourth lookup would mean that the second installation still reached the notification.
  EXPECT_EQ(QuenLocates(), 3u);  // construction, creation signal, first installation
}

TEST_F(QuenTest, FailedLoadedImageLookupIsNotARuntimeImage) {
  image.SetCodeType(EfiRuntimeServicesCode);
  p.InstallQuenServices();
  // Fails the first HandleProtocol call, the one that would tell the image kind. The constructor
  // still succeeds and treats the image as a boot-service one, so nothing is registered although
  // the service is there.
  p.Faults().Fail("BS.HandleProtocol", 1, EFI_UNSUPPORTED);
  EXPECT_EQ(Construct(), EFI_SUCCESS);
  EXPECT_EQ(IsRuntimeImage(), FALSE);
  int variable = 0;
  EXPECT_EQ(Register(&variable), EFI_ABORTED);
  EXPECT_TRUE(p.QuenCalls().empty());
}

TEST_F(QuenTest, EventCreationFailureAssertsAndTheServiceIsNeverLearnt) {
  image.SetCodeType(EfiRuntimeServicesCode);
  p.Faults().Fail("BS.CreateEvent", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Construct(), EFI_SUCCESS);
  const auto assertions = Assertions();
  ASSERT_FALSE(assertions.empty());
  // The asserted expression appears as the compiler saw it, with NULL expanded. The assertion does
  // not stop the code: the constructor still returned success.
  EXPECT_EQ(assertions.back(), "mQuenRegEvent != ((void *) 0)");
  EXPECT_EQ(RegEvent(), nullptr);
  // Without an event nobody tells the library of the arrival, so its pointer stays null and the
  // destructor has nothing to close.
  p.InstallQuenServices();
  EXPECT_EQ(*Services(), nullptr);
  int variable = 0;
  EXPECT_EQ(Register(&variable), EFI_ABORTED);
  const unsigned closes = p.CallCount("BS.CloseEvent");
  EXPECT_EQ(Destruct(), EFI_SUCCESS);
  EXPECT_EQ(p.CallCount("BS.CloseEvent"), closes);
  EXPECT_TRUE(p.QuenCalls().empty());
}

TEST_F(QuenTest, DestructorReportsAFailingCloseEvent) {
  EXPECT_EQ(Construct(), EFI_SUCCESS);
  ASSERT_NE(RegEvent(), nullptr);
  // No service was installed, so the event is still open and the destructor has to close it. The
  // failure is reported by one assertion, while the returned status stays success.
  p.Faults().Fail("BS.CloseEvent", 1, EFI_INVALID_PARAMETER);
  EXPECT_EQ(Destruct(), EFI_SUCCESS);
  EXPECT_EQ(Assertions(), std::vector<std::string>{"!EFI_ERROR (Status)"});
}

// Runs the image through Start() rather than calling the library directly, with its own code type
// left as built. The service is still located, but nothing is registered.
TEST_F(QuenTest, BootServiceDriverNeverRegistersAnything) {
  p.InstallQuenServices();
  // Keeps the image in memory if its entry point returns an error, since the checks below read
  // variables inside it.
  image.KeepLoadedOnError(true);
  image.Start();
  EXPECT_EQ(IsRuntimeImage(), FALSE);
  EXPECT_EQ(*Services(), p.LocateInterface(guids::kQuenServicesProtocol));
  EXPECT_TRUE(p.QuenCalls().empty());
}

}  // namespace
}  // namespace pelorin::test
