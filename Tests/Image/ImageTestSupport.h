// Shared pieces of the image tests: a platform with one host-build module
// image whose dead-loop and PE/COFF functions are called directly, and the
// dead-loop notices decoded from its status codes.
#pragma once

#include <Uefi.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Host/Formats/StatusCodeDecoder.h"
#include "Host/Platform/Platform.h"

namespace pelorin::test {

inline constexpr uint32_t kNoticeLevel = 0x80100000;
inline constexpr const char *kCallerGuidText = "1F4FD693-73FA-4374-9080-82C49A04618C";

using PdbPointerFn = VOID *(EFIAPI *)(VOID *);
using ModuleNameFn = EFI_STATUS(EFIAPI *)(VOID *, CHAR8 *, UINTN);
using PrintModuleFn = VOID(EFIAPI *)(UINTN);
using LibraryEntryFn = EFI_STATUS(EFIAPI *)(EFI_HANDLE, EFI_SYSTEM_TABLE *);

// "Module[<name>], 0x<base>:0x<offset>\n" as the notice renders it: %x
// packs the low 32 bits and prints upper-case hex.
inline std::string Hex32(uint64_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", static_cast<uint32_t>(value));
  return text;
}

inline std::string ModuleNotice(const std::string &name, uint64_t base, uint64_t offset) {
  return "Module[" + name + "], 0x" + Hex32(base) + ":0x" + Hex32(offset) + "\n";
}

class ModuleImageFixture : public ::testing::Test {
 protected:
  void SetUp() override { Boot("Pelorin"); }

  void Boot(const std::string &variant) {
    platform_ = std::make_unique<host::Platform>();
    // Decode while the record's pointers (the name buffer on the stack) are live.
    platform_->AddStatusCodeListener([this](const host::StatusCodeRecord &r) {
      auto entry = host::DecodeStatusCode(r.type, r.value, r.dataType, r.data, host::ProcessMemoryReader());
      if (entry && entry->kind == host::LogEntry::Kind::Debug && entry->level == kNoticeLevel) {
        notices_.push_back(entry->text);
      }
    });
    image_ = &platform_->LoadImage(variant);
    for (const char *ctor : {"UefiBootServicesTableLibConstructor", "UefiRuntimeServicesTableLibConstructor",
                             "DxeHobLibConstructor", "DebugMessageConfigLibConstructor"}) {
      auto fn = image_->Symbol<LibraryEntryFn>(ctor);
      ASSERT_EQ(image_->Invoke([&] { return fn(image_->Handle(), platform_->SystemTable()); }), EFI_SUCCESS) << ctor;
    }
    pdb_ = image_->Symbol<PdbPointerFn>("PeCoffLoaderGetPdbPointer");
    name_ = image_->Symbol<ModuleNameFn>("GetModuleNameFromImage");
    print_ = image_->Symbol<PrintModuleFn>("PrintModuleOfAddress");
  }

  void *PdbPointer(void *image) {
    return image_->Invoke([&] { return pdb_(image); });
  }
  EFI_STATUS ModuleName(void *image, char *buffer, UINTN size) {
    return image_->Invoke([&] { return name_(image, buffer, size); });
  }
  std::vector<std::string> PrintModule(uint64_t address) {
    notices_.clear();
    image_->Invoke([&] { print_(static_cast<UINTN>(address)); });
    return notices_;
  }

  host::Platform &platform() { return *platform_; }
  host::Image &image() { return *image_; }

  std::unique_ptr<host::Platform> platform_;
  host::Image *image_ = nullptr;
  std::vector<std::string> notices_;
  PdbPointerFn pdb_ = nullptr;
  ModuleNameFn name_ = nullptr;
  PrintModuleFn print_ = nullptr;
};

}  // namespace pelorin::test
