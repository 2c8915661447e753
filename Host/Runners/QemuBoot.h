// One QEMU boot of prepared files, and the file helpers the firmware
// runners share (QemuRunner: Debian's OVMF with the harness; Edk2Runner:
// the EDK II test platform).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Host/Runners/QemuRunner.h"

namespace pelorin::host {

struct QemuMachine {
  std::string qemu = "qemu-system-x86_64";
  std::filesystem::path code;   // read-only pflash (OVMF_CODE)
  std::filesystem::path vars;   // writable pflash: the caller's copy of OVMF_VARS
  std::filesystem::path drive;  // directory QEMU serves as a FAT drive
  std::filesystem::path work;   // debugcon.txt, serial.txt, qemu.txt
  unsigned timeoutSeconds = 60;
  unsigned deadLoopGraceSeconds = 10;
  std::vector<std::string> extraArgs;  // appended to QEMU's command line (fw_cfg files, for one)
  // The EDK II platform's capture window (Host/Formats/CaptureWindow.h):
  // WORK/capture-window.bin, zeroed, mapped as a pc-dimm at
  // kCaptureWindowAddress and named in the fw_cfg file
  // opt/pelorin/capture-window; its lines are appended to the capture.
  bool captureWindow = false;
};

// Boots once:
//   timeout --kill-after=5 T qemu-system-x86_64 -machine q35,accel=tcg
//     -display none -monitor none -no-reboot -net none
//     -drive if=pflash,...,readonly=on,file=CODE -drive if=pflash,...,file=VARS
//     -drive format=raw,file=fat:rw:DRIVE
//     -debugcon file:WORK/debugcon.txt -global isa-debugcon.iobase=0x402
//     -serial file:WORK/serial.txt [capture window] EXTRA...
// and fills `boot` (elapsed time, bounds hit, the debug console and serial
// texts; with captureWindow the window's lines follow the debug console
// text, and a window that overflowed adds the line "CAPTURE OVERFLOW").
// The host ends QEMU after the overall bound, after
// deadLoopGraceSeconds past a dead-loop notice, 10 s after HARNESS END, and
// 1 s after the firmware's CPU exception dump on COM1 (boot.cpuException:
// the processor stops there). Throws QemuError when QEMU cannot run, or
// when the harness never started and no CPU exception stopped the boot.
void BootMachine(const QemuMachine &machine, QemuBoot &boot);

std::vector<uint8_t> ReadBinary(const std::filesystem::path &path, const char *what);
void WriteBinary(const std::filesystem::path &path, const std::vector<uint8_t> &bytes);
std::string ReadText(const std::filesystem::path &path);
bool OnPath(const std::string &program);

}  // namespace pelorin::host
