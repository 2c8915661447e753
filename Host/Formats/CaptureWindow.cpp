#include "Host/Formats/CaptureWindow.h"

#include <algorithm>

#include "Host/Formats/LeBytes.h"

namespace pelorin::host {

namespace {
constexpr std::uint64_t kSignature = 0x504143524F4C4550ULL;  // "PELORCAP"
}

CaptureWindowText ReadCaptureWindow(std::span<const std::uint8_t> window) {
  CaptureWindowText out;
  if (window.size() < kCaptureWindowDataOffset || Get64(window, 0) != kSignature) {
    return out;
  }
  const std::uint64_t used = Get64(window, 8);
  const std::span<const std::uint8_t> data = window.subspan(kCaptureWindowDataOffset);
  if (used > data.size()) {
    return out;
  }
  out.started = true;
  out.overflow = Get64(window, 16) != 0;
  const auto tail = std::find(data.begin() + static_cast<std::ptrdiff_t>(used), data.end(), std::uint8_t{0});
  out.lines.assign(data.begin(), tail);
  return out;
}

}  // namespace pelorin::host
