// The capture window of the EDK II test platform's capture driver
// (Edk2/StatusCodeCapture; Qemu/README.md, "Capture window"): a zeroed
// memory window the host maps from a file, in which the driver writes the
// REC and MEM lines it would otherwise write to port 0x402. A 64-byte
// header (the signature "PELORCAP", the bytes of lines written, an
// overflow flag) and the lines after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace pelorin::host {

// Where the host puts the window (a pc-dimm at the start of QEMU's device
// memory area, above the 4 GiB of the q35 machine's low memory) and its
// size: room for about ten thousand records.
constexpr std::uint64_t kCaptureWindowAddress = 0x100000000ULL;
constexpr std::size_t kCaptureWindowSize = 2u << 20;
constexpr std::size_t kCaptureWindowDataOffset = 64;

struct CaptureWindowText {
  bool started = false;   // the driver wrote the signature
  bool overflow = false;  // a line did not fit: it and the later ones are missing
  // The lines written, then any bytes of a line being written when the
  // machine stopped (up to the first zero byte): a record cut short shows
  // as the start of its line, as it would on the port.
  std::string lines;
};

// Reads a window's bytes; a window too short for its header, or with a
// byte count beyond its end, reads as not started.
CaptureWindowText ReadCaptureWindow(std::span<const std::uint8_t> window);

}  // namespace pelorin::host
