// Harness of the variable-library tests: the library constructed on its
// own (after the services-table libraries it relies on), and its globals.
#pragma once

#include "Tests/Driver/Harness.h"

namespace pelorin::test {

using ReadFn = EFI_STATUS(EFIAPI *)(CHAR16 *, EFI_GUID *, UINTN *, VOID **);

inline constexpr EFI_GUID kTestVendor = {0x3C0FFEE0, 0x1234, 0x4567, {0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67}};

class VariableLibHarness {
 public:
  explicit VariableLibHarness(const PlatformOptions &options = {}) : h(options) {}

  // Loads the image and runs the services-table constructors and the
  // variable library's constructor; returns the latter's status.
  EFI_STATUS Construct() {
    image = &h.platform.LoadImage("Pelorin");
    return image->Invoke([&] {
      EFI_SYSTEM_TABLE *st = h.platform.SystemTable();
      image->Symbol<EntryFn>("UefiBootServicesTableLibConstructor")(image->Handle(), st);
      image->Symbol<EntryFn>("UefiRuntimeServicesTableLibConstructor")(image->Handle(), st);
      return image->Symbol<EntryFn>("DxeVariableLibConstructor")(image->Handle(), st);
    });
  }

  // Runs the module's whole constructor list instead.
  void ConstructAll() {
    image = &h.platform.LoadImage("Pelorin");
    image->Invoke(
        [&] { image->Symbol<ListFn>("ProcessLibraryConstructorList")(image->Handle(), h.platform.SystemTable()); });
  }

  EFI_STATUS Destruct() {
    return image->Invoke(
        [&] { return image->Symbol<EntryFn>("DxeVariableLibDestructor")(image->Handle(), h.platform.SystemTable()); });
  }

  EFI_STATUS Read(std::u16string name, const EFI_GUID &guid, UINTN *size, VOID **data) {
    EFI_GUID vendor = guid;
    return image->Invoke([&] {
      return image->Symbol<ReadFn>("GetVariableToPool")(reinterpret_cast<CHAR16 *>(name.data()), &vendor, size, data);
    });
  }

  template <typename T>
  T &Global(const char *name) {
    return *image->Symbol<T *>(name);
  }

  void SetVariable(std::vector<uint8_t> data) { h.platform.Variables().Set("Test", kTestVendor, std::move(data)); }

  Harness h;
  Image *image = nullptr;
};

}  // namespace pelorin::test
