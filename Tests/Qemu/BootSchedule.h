// How the differential suites run their boots: every boot once, before the
// first test, a few at a time. Software emulation is CPU-bound, so a few
// boots at a time keep each near its single-boot time and far from its
// bound. Shared by the QEMU matrix (Tests/Qemu) and the EDK II platform's
// matrix (Tests/Edk2).
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <semaphore>
#include <string>
#include <vector>

namespace pelorin::host::differential {

// The processors this process may run on (its affinity, as taskset sets it).
inline unsigned AvailableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    return 1;
  }
  return static_cast<unsigned>(CPU_COUNT(&set));
}

// Boots at a time: PELORIN_QEMU_PARALLEL when set, else one per
// `cpusPerBoot` processors, 1 to 4.
inline unsigned BootParallelism(unsigned cpusPerBoot) {
  if (const char *text = std::getenv("PELORIN_QEMU_PARALLEL"); text != nullptr && std::atoi(text) > 0) {
    return static_cast<unsigned>(std::atoi(text));
  }
  return std::clamp(AvailableCpus() / cpusPerBoot, 1u, 4u);
}

// Runs boot(0) ... boot(count - 1), `parallel` at a time. Each returns the
// text to print when it ends (its progress, or its error: a boot keeps its
// own errors and throws none); the texts of boots ending together are not
// interleaved. Returns when all have ended.
inline void RunBoots(std::size_t count, unsigned parallel, const std::function<std::string(std::size_t)> &boot) {
  std::mutex printLock;
  std::counting_semaphore<64> slots(std::clamp(parallel, 1u, 64u));
  std::vector<std::future<void>> running;
  running.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    running.push_back(std::async(std::launch::async, [i, &boot, &slots, &printLock] {
      slots.acquire();
      std::string text = boot(i);
      slots.release();
      std::lock_guard<std::mutex> lock(printLock);
      std::cout << text;
      std::cout.flush();
    }));
  }
  for (auto &f : running) {
    f.get();
  }
}

}  // namespace pelorin::host::differential
