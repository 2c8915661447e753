#!/usr/bin/env python3
"""Boots the test platform (OVMF built with Pelorin, scripts/edk2-build.sh
ovmf) under QEMU: the two-boot run that every scenario on it takes.

  boot 1, setup: the boot manager starts the harness
      (build/Qemu/PelorinHarness.efi) from the FAT drive; its plan writes
      the scenario's variables (VAR lines, non-volatile) and ends with
      SHUTDOWN. The VARS flash copy keeps them.
  boot 2, run: the same VARS copy. The DXE dispatcher runs the capture
      driver and Pelorin from the platform's volume; then the boot manager
      starts the harness with the run plan (PROTO, REPORT, SHUTDOWN: what
      it reports from the real platform).

Each boot is one QEMU process:
  qemu-system-x86_64 -machine q35,accel=tcg -display none -monitor none
    -no-reboot -net none
    -drive if=pflash,format=raw,readonly=on,file=FV/OVMF_CODE.fd
    -drive if=pflash,format=raw,file=WORK/OVMF_VARS.fd   (copy of FV/OVMF_VARS.fd)
    -drive format=raw,file=fat:rw:WORK/bootN/drive
    -debugcon file:WORK/bootN/debugcon.txt -global isa-debugcon.iobase=0x402
    -serial file:WORK/bootN/com1.txt
  drive:     EFI/BOOT/BOOTX64.EFI (the harness) and PLAN.TXT
  debugcon:  OVMF's DEBUG log, the capture driver's CAPTURE/REC/MEM lines
             and the harness's lines (Qemu/README.md)
  com1:      what EDK II's status-code handler printed (Pelorin's records
             as EDK II renders them; assertions as "DXE_ASSERT!: ...")

Library use (the scenario runner): run(firmware_dir, harness, setup_plan,
run_plan, work_dir, timeout) -> dict. Command line:

  boot.py --firmware FV_DIR --harness PelorinHarness.efi
          --setup-plan PLAN1.TXT --run-plan PLAN2.TXT --work DIR
          [--timeout SECONDS] [--qemu qemu-system-x86_64]

prints the result as JSON: {"boots": [{"name", "elapsedMs", "timedOut",
"exitCode", "debugcon", "com1"}, ...]} with the captured texts, and exits
1 when a boot timed out or QEMU failed.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import time


def boot(firmware_dir, vars_file, harness, plan, work, timeout, qemu="qemu-system-x86_64", qemu_args=(),
         files=None):
    """One boot with `plan` as PLAN.TXT, and `files` ({name on the drive:
    path}) beside it; returns its record. `qemu_args` are added to QEMU's
    command line (fw_cfg files, for one)."""
    drive = os.path.join(work, "drive")
    shutil.rmtree(drive, ignore_errors=True)
    os.makedirs(os.path.join(drive, "EFI", "BOOT"))
    shutil.copyfile(harness, os.path.join(drive, "EFI", "BOOT", "BOOTX64.EFI"))
    for name, path in (files or {}).items():
        shutil.copyfile(path, os.path.join(drive, name))
    with open(os.path.join(drive, "PLAN.TXT"), "w", newline="\n") as f:
        f.write(plan if plan.endswith("\n") else plan + "\n")
    debugcon = os.path.join(work, "debugcon.txt")
    com1 = os.path.join(work, "com1.txt")
    for path in (debugcon, com1):
        if os.path.exists(path):
            os.remove(path)
    command = [
        "timeout", "--kill-after=5", str(timeout), qemu,
        "-machine", "q35,accel=tcg", "-display", "none", "-monitor", "none",
        "-no-reboot", "-net", "none",
        "-drive", "if=pflash,format=raw,readonly=on,file=" + os.path.join(firmware_dir, "OVMF_CODE.fd"),
        "-drive", "if=pflash,format=raw,file=" + vars_file,
        "-drive", "format=raw,file=fat:rw:" + drive,
        "-debugcon", "file:" + debugcon, "-global", "isa-debugcon.iobase=0x402",
        "-serial", "file:" + com1,
    ] + list(qemu_args)
    start = time.monotonic()
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    elapsed = int((time.monotonic() - start) * 1000)

    def read(path):
        try:
            with open(path, encoding="latin-1") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    return {
        "elapsedMs": elapsed,
        "timedOut": result.returncode in (124, 137),
        "exitCode": result.returncode,
        "qemuStderr": result.stderr[-2000:],
        "debugcon": read(debugcon),
        "com1": read(com1),
    }


def run(firmware_dir, harness, setup_plan, run_plan, work, timeout=90, qemu="qemu-system-x86_64", progress=None,
        qemu_args=()):
    """The two boots of one scenario run, on a fresh copy of the platform's
    VARS flash in `work`."""
    for name in ("OVMF_CODE.fd", "OVMF_VARS.fd"):
        if not os.path.isfile(os.path.join(firmware_dir, name)):
            raise FileNotFoundError(f"{firmware_dir}/{name}: build the platform first (scripts/edk2-build.sh ovmf)")
    if not os.path.isfile(harness):
        raise FileNotFoundError(f"{harness}: build the host tree first (the QEMU harness)")
    os.makedirs(work, exist_ok=True)
    vars_file = os.path.join(work, "OVMF_VARS.fd")
    shutil.copyfile(os.path.join(firmware_dir, "OVMF_VARS.fd"), vars_file)
    boots = []
    for name, plan in (("setup", setup_plan), ("run", run_plan)):
        directory = os.path.join(work, name)
        os.makedirs(directory, exist_ok=True)
        record = boot(firmware_dir, vars_file, harness, plan, directory, timeout, qemu, qemu_args)
        record["name"] = name
        boots.append(record)
        if progress:
            print(f"edk2 boot {name}: {record['elapsedMs']} ms"
                  + (" (timed out)" if record["timedOut"] else ""), file=progress)
        if record["timedOut"] or record["exitCode"] != 0:
            break
    return {"boots": boots}


def main():
    ap = argparse.ArgumentParser(description="Two-boot run of the EDK II test platform")
    ap.add_argument("--firmware", required=True, help="directory of OVMF_CODE.fd and OVMF_VARS.fd")
    ap.add_argument("--harness", required=True)
    ap.add_argument("--setup-plan", required=True)
    ap.add_argument("--run-plan", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--timeout", type=int, default=90)
    ap.add_argument("--qemu", default="qemu-system-x86_64")
    args = ap.parse_args()
    result = run(args.firmware, args.harness, open(args.setup_plan).read(), open(args.run_plan).read(),
                 args.work, args.timeout, args.qemu, progress=sys.stderr)
    json.dump(result, sys.stdout, indent=2)
    sys.stdout.write("\n")
    return 0 if all(not b["timedOut"] and b["exitCode"] == 0 for b in result["boots"]) and len(result["boots"]) == 2 else 1


if __name__ == "__main__":
    sys.exit(main())
