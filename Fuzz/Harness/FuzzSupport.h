// Support shared by the fuzz targets: a reader of fuzz input, the check
// that stops a run on a broken property, and the platform session that
// the runs of one target share.
//
// A target runs real module code on the emulated platform. Loading an
// image costs far more than one run, so a session keeps one platform with
// one started Pelorin image and every run resets the module state it
// touches; the session is rebuilt now and then so that what accumulates
// on the platform (ACPI table copies, anomalies, handles) stays small. Only one session lives at a time: the platform
// routes every service call to the newest Platform object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Host/Platform/Platform.h"
#include "Host/Scenario/Report.h"
#include "Host/Scenario/Scenario.h"

namespace pelorin::fuzz {

// Sequential reader of a fuzz input. Reads past the end give zeros, so a
// short input is simply a run with default choices.
class FuzzInput {
 public:
  FuzzInput(const uint8_t *data, size_t size) : data_(data), size_(size) {}

  size_t Remaining() const { return size_ - offset_; }
  bool Empty() const { return offset_ >= size_; }
  uint8_t U8() { return offset_ < size_ ? data_[offset_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
  uint32_t U32() { return static_cast<uint32_t>(U16()) | (static_cast<uint32_t>(U16()) << 16); }
  uint64_t U64() { return static_cast<uint64_t>(U32()) | (static_cast<uint64_t>(U32()) << 32); }
  bool Bool() { return (U8() & 1) != 0; }
  // Up to `count` bytes (fewer at the end of the input).
  std::span<const uint8_t> Take(size_t count) {
    size_t n = std::min(count, Remaining());
    std::span<const uint8_t> out(data_ + offset_, n);
    offset_ += n;
    return out;
  }
  std::vector<uint8_t> Bytes(size_t count) {
    auto s = Take(count);
    return {s.begin(), s.end()};
  }
  std::span<const uint8_t> Rest() { return Take(Remaining()); }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t offset_ = 0;
};

// A broken property. Under libFuzzer this prints the message and aborts,
// which the fuzzer reports as a crash with the input saved; tests install
// a handler that records a failure instead.
[[noreturn]] void FuzzFailure(const std::string &message);
using FailureHandler = std::function<void(const std::string &)>;
void SetFailureHandler(FailureHandler handler);

#define FUZZ_CHECK(condition, message)                                                                             \
  do {                                                                                                             \
    if (!(condition)) {                                                                                            \
      ::pelorin::fuzz::FuzzFailure(std::string(__FILE__) + ":" + std::to_string(__LINE__) + ": " #condition ": " + \
                                   (message));                                                                     \
    }                                                                                                              \
  } while (0)

// One platform with one started image, shared by the runs of a target.
struct Session {
  explicit Session(const host::PlatformOptions &options) : platform(options) {}
  host::Platform platform;
  host::ScenarioResources resources;
  host::Image *image = nullptr;
  unsigned runs = 0;
  // Status-code records received since the last ClearRecords.
  std::vector<host::StatusCodeRecord> records;
  bool keepRecords = false;

  template <typename T>
  T Symbol(const char *name) const {
    return image->Symbol<T>(name);
  }
  // Pool blocks the image owns now.
  host::PoolUsage ImagePool() { return platform.BootPool().OutstandingForImage(image->Handle()); }
};

struct SessionSetup {
  std::string variant = "Pelorin";
  // Runs on the configured default platform before the image is loaded.
  std::function<void(Session &)> beforeStart;
  // Runs after the image's entry point returned.
  std::function<void(Session &)> afterStart;
  // Each reload maps a new copy of the image, which the fuzzer counts as
  // new code; what accumulates per run (ACPI table copies, anomalies) is
  // small, so reloads are rare.
  unsigned reloadEvery = 100000;
  bool keepRecords = false;
};

// The session of target `name`, created (or rebuilt after reloadEvery
// runs) as `setup` says. Counts the run.
Session &AcquireSession(std::string_view name, const SessionSetup &setup);
// Ends the live session (tests call this between targets).
void EndSession();

// Memory the platform serves to physical reads for as long as it lives
// (released with the session).
uint8_t *SessionMemory(Session &session, size_t size, uint8_t fill);

}  // namespace pelorin::fuzz
