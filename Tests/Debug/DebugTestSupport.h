// Shared helpers of the debug-pipeline tests: a loaded module image whose
// debug libraries are called directly, and views of the status-code
// records the platform received.
#pragma once

#include <Uefi.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Host/Formats/StatusCodeDecoder.h"
#include "Host/Platform/Platform.h"
#include "Tests/Edk2Oracle/Edk2PrintOracle.h"

namespace pelorin::test {

using host::Image;
using host::LogEntry;
using host::Platform;
using host::PlatformOptions;
using host::StatusCodeRecord;

inline constexpr EFI_GUID kCallerIdGuid = {
    0x1F4FD693, 0x73FA, 0x4374, {0x90, 0x80, 0x82, 0xC4, 0x9A, 0x04, 0x61, 0x8C}};
inline constexpr EFI_GUID kDebugMaskProtocolGuid = {
    0x4C8A2451, 0xC207, 0x405B, {0x96, 0x94, 0x99, 0xEA, 0x13, 0x25, 0x13, 0x41}};
inline constexpr EFI_GUID kDebugMessageConfigGuid = {
    0x091AAE73, 0x6D75, 0x479E, {0x8D, 0x16, 0x8E, 0x38, 0xD8, 0xC8, 0x58, 0xC6}};
inline constexpr EFI_GUID kDebugDataGuid = {
    0x9A4E9246, 0xD553, 0x11D5, {0x87, 0xE2, 0x00, 0x06, 0x29, 0x45, 0xC3, 0xB9}};
// The data type a record carries when ReportStatusCodeEx is called with a null data GUID; debug
// prints carry kDebugDataGuid instead.
inline constexpr EFI_GUID kSpecificDataGuid = {
    0x335984BD, 0xE805, 0x409A, {0xB8, 0xF8, 0xD2, 0x7E, 0xCE, 0x5F, 0xF7, 0xA6}};

inline constexpr uint32_t kDebugCodeType = 0x00000003;
inline constexpr uint32_t kDebugCodeValue = 0x03050000;
// The low byte is the class, EFI_ERROR_CODE (2), and the top bits are the severity, so this equals
// EFI_ERROR_CODE | EFI_ERROR_UNRECOVERED.
inline constexpr uint32_t kAssertCodeType = 0x90000002;
inline constexpr uint32_t kAssertCodeValue = 0x03050007;
inline constexpr uint32_t kBuildLevel = 0x8800004F;

inline constexpr const char *kDebugLibSource = "Library/PeiDxeDebugLibReportStatusCode/DebugLib.cpp";

using LibraryEntryFn = EFI_STATUS(EFIAPI *)(EFI_HANDLE, EFI_SYSTEM_TABLE *);
using DebugPrintFn = VOID(EFIAPI *)(UINTN, const CHAR8 *, ...);
using DebugAssertFn = VOID(EFIAPI *)(const CHAR8 *, UINTN, const CHAR8 *);
using GetLevelFn = UINT32(EFIAPI *)(VOID);

inline bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The copy allows an unaligned offset. There is no range check, so offset + 4 must not exceed
// bytes.size(). On a little-endian host the bytes 78 56 34 12 read as 0x12345678.
inline uint32_t Read32(const std::vector<uint8_t> &bytes, size_t offset) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

inline uint64_t Read64(const std::vector<uint8_t> &bytes, size_t offset) {
  uint64_t value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// A string whose NUL is the last byte before an unreadable page: a read
// past the NUL faults at once.
class GuardedText {
 public:
  explicit GuardedText(const std::string &text) {
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    base_ = static_cast<char *>(mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base_ == MAP_FAILED) {
      throw std::runtime_error("mmap");
    }
    mprotect(base_ + page_, page_, PROT_NONE);
    text_ = base_ + page_ - (text.size() + 1);
    std::memcpy(text_, text.c_str(), text.size() + 1);
  }
  ~GuardedText() { munmap(base_, 2 * page_); }
  const char *c_str() const { return text_; }

 private:
  size_t page_ = 0;
  char *base_ = nullptr;
  char *text_ = nullptr;
};

// One loaded module image whose library functions the tests call as the
// image's own code.
class Module {
 public:
  // Both members are references, so the platform must outlive this object.
  Module(Platform &platform, const std::string &variant) : platform_(platform), image_(platform.LoadImage(variant)) {}

  Image &image() { return image_; }
  EFI_HANDLE Handle() const { return image_.Handle(); }

  EFI_STATUS CallLibraryEntry(const char *name) {
    auto fn = image_.Symbol<LibraryEntryFn>(name);
    return image_.Invoke([&] { return fn(image_.Handle(), platform_.SystemTable()); });
  }

  // The services-table and HOB libraries that the debug libraries use.
  void ConstructServices() {
    // The HOB constructor comes last because it reports its own failure through the debug library,
    // which needs the boot services. A failed ASSERT_EQ leaves only this helper, and the caller
    // carries on.
    ASSERT_EQ(CallLibraryEntry("UefiBootServicesTableLibConstructor"), EFI_SUCCESS);
    ASSERT_EQ(CallLibraryEntry("UefiRuntimeServicesTableLibConstructor"), EFI_SUCCESS);
    ASSERT_EQ(CallLibraryEntry("DxeHobLibConstructor"), EFI_SUCCESS);
  }
  EFI_STATUS ConstructLevel() { return CallLibraryEntry("DebugMessageConfigLibConstructor"); }
  EFI_STATUS DestructLevel() { return CallLibraryEntry("DebugMessageConfigLibDestructor"); }

  // The arguments pass through a C variadic call, so their widths must match the format: %lx needs
  // a 64-bit value such as 0x1122334455ULL, and %a a char pointer.
  template <typename... Args>
  void Print(UINTN level, const char *format, Args... args) {
    auto fn = image_.Symbol<DebugPrintFn>("DebugPrint");
    image_.Invoke([&] { fn(level, format, args...); });
  }

  void Assert(const char *file, UINTN line, const char *description) {
    auto fn = image_.Symbol<DebugAssertFn>("DebugAssert");
    image_.Invoke([&] { fn(file, line, description); });
  }

  UINT32 Level() {
    auto fn = image_.Symbol<GetLevelFn>("GetDebugPrintErrorLevel");
    return image_.Invoke([&] { return fn(); });
  }

  // The reference points into the loaded image, so it shows later changes and ends with the image.
  // T must match the variable's real type, as nothing checks it. Tests that read a global after a
  // failing Start() first call KeepLoadedOnError(true).
  template <typename T>
  T &Global(const char *name) {
    return *image_.Symbol<T *>(name);
  }

 private:
  Platform &platform_;
  Image &image_;
};

// A platform with one module image; Boot() replaces both.
class DebugFixture : public ::testing::Test {
 protected:
  // Only loads the image; no library constructor has run yet, so a test can still watch a whole
  // Start().
  void SetUp() override { Boot(); }

  void Boot(const std::string &variant = "Pelorin", const PlatformOptions &options = {}) {
    // The module goes first because it holds references into the platform.
    module_.reset();
    platform_.reset();
    log_.clear();
    platform_ = std::make_unique<Platform>(options);
    // Decode as the listener does, while the record's pointers are live.
    // With EDK II's print library loaded, every debug record the module
    // reports is also rendered by it, and the texts must agree.
    platform_->AddStatusCodeListener([this](const StatusCodeRecord &r) {
      if (auto entry = host::DecodeStatusCode(r.type, r.value, r.dataType, r.data, host::ProcessMemoryReader())) {
        log_.push_back(*entry);
        // Get() gives null when the print library is not loaded, and the comparison is then
        // skipped. Assertion records hold a file, line and description rather than a format to
        // render, so they are left out.
        const Edk2PrintOracle *oracle = Edk2PrintOracle::Get();
        if (oracle != nullptr && entry->kind != LogEntry::Kind::Assert) {
          auto comparison = CompareWithEdk2(*oracle, r.data, host::ProcessMemoryReader());
          EXPECT_NE(comparison.verdict, Edk2Comparison::Verdict::Differ) << Describe(comparison);
        }
      }
    });
    module_ = std::make_unique<Module>(*platform_, variant);
  }

  // The platform's raw records and the decoded log are separate lists, so both are emptied to keep
  // counts taken from either in step.
  void ClearRecords() {
    platform_->ClearStatusCodes();
    log_.clear();
  }

  // Boot and construct the services and the level library.
  void BootConstructed(const std::string &variant = "Pelorin", const PlatformOptions &options = {}) {
    Boot(variant, options);
    module_->ConstructServices();
    ASSERT_EQ(module_->ConstructLevel(), EFI_SUCCESS);
  }

  Platform &platform() { return *platform_; }
  Module &module() { return *module_; }

  // Compares the whole type, severity bits included. The result is a copy, so it stays usable
  // after ClearRecords().
  std::vector<StatusCodeRecord> RecordsOfType(uint32_t type) const {
    std::vector<StatusCodeRecord> out;
    for (const auto &r : platform_->StatusCodes()) {
      if (r.type == type) {
        out.push_back(r);
      }
    }
    return out;
  }
  std::vector<StatusCodeRecord> DebugRecords() const { return RecordsOfType(kDebugCodeType); }
  std::vector<StatusCodeRecord> AssertRecords() const { return RecordsOfType(kAssertCodeType); }

  // The decoded entries, in the order reported.
  const std::vector<LogEntry> &Log() const { return log_; }

  // Assertion and undecodable entries are left out, so an index here need not match one in Log().
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto &e : Log()) {
      if (e.kind == LogEntry::Kind::Debug) {
        out.push_back(e.text);
      }
    }
    return out;
  }

  std::unique_ptr<Platform> platform_;
  // Declared after platform_ so that it is destroyed before it, the same order Boot() uses.
  std::unique_ptr<Module> module_;
  std::vector<LogEntry> log_;
};

}  // namespace pelorin::test
