// libFuzzer entry of one target; PELORIN_FUZZ_TARGET names its function.
#include <cstddef>
#include <cstdint>

#include "Fuzz/Harness/FuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return pelorin::fuzz::PELORIN_FUZZ_TARGET(data, size);
}
