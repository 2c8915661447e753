// Shared helpers of the platform tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Host/Platform/Platform.h"

namespace pelorin::host::test {

inline constexpr EFI_GUID kGuidA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01}};
inline constexpr EFI_GUID kGuidB = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x02}};
inline constexpr EFI_GUID kGuidC = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x03}};

// Names parameterized cases after their `name` member.
struct CaseName {
  template <typename P>
  std::string operator()(const ::testing::TestParamInfo<P> &param) const {
    return param.param.name;
  }
};

// The services take non-const GUID pointers, as in the UEFI headers.
inline EFI_GUID *G(const EFI_GUID &guid) {
  return const_cast<EFI_GUID *>(&guid);
}

class PlatformTest : public ::testing::Test {
 protected:
  Platform p;
  EFI_BOOT_SERVICES *bs = p.BootServices();
  EFI_RUNTIME_SERVICES *rt = p.RuntimeServices();
};

}  // namespace pelorin::host::test
