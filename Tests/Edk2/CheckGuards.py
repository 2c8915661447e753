#!/usr/bin/env python3
"""Boots the EDK II test platform once per memory error of the guard probe
(Edk2/TestPlatform/GuardProbeDxe.cpp) and checks that the platform's guard
for it (Edk2/Platform/Guards.dsc.inc) stops the boot there: a page fault
dumped on COM1 whose CR2 is the address the probe named, with the error
code the guard gives (not present; or present and written, or fetched),
the processor stopped (stop mode: no harness afterwards), and the probe
never past the error. A probe that gets past ("SURVIVED") where a guard
should stop it is a guard that is off.

Where the pool sits depends on the build (--variant): next to the tail
guard (tail, PcdHeapGuardPropertyMask 0x0F) an overflow of a pool buffer
faults and a small underflow reads its header; next to the head guard
(head, 0x8F) the reverse. Each variant's table has both.

Each boot is one edk2-boot run with fw_cfg opt/org.pelorin/guard-probe.

Usage: CheckGuards.py --firmware FV --harness PelorinHarness.efi
         --boot edk2-boot --variant tail|head --work DIR [--jobs N]
"""

import argparse
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys

PLAN = "SHUTDOWN\n"
STACK_REACH = 1 << 20

# name -> what the guard does: None (no guard there: the probe gets past),
# or the page-fault bits expected (I fetch, W write, P present).
FAULTS = {
    "pool-overflow": {"I": 0, "W": 0, "P": 0},
    "pool-underflow": {"I": 0, "W": 0, "P": 0},
    "page-overflow": {"I": 0, "W": 0, "P": 0},
    "page-underflow": {"I": 0, "W": 0, "P": 0},
    "null-read": {"I": 0, "W": 0, "P": 0},
    "pool-execute": {"I": 1, "W": 0, "P": 1},
    "stack-execute": {"I": 1, "W": 0, "P": 1},
    "image-write": {"I": 0, "W": 1, "P": 1},
    "image-execute": {"I": 1, "W": 0, "P": 1},
    "stack-overflow": {"I": 0, "W": 1, "P": 0},
}
VARIANTS = {
    "tail": {**{name: FAULTS[name] for name in FAULTS if name != "pool-underflow"}, "pool-underflow": None},
    # The head build differs from the tail build in where pool sits only.
    "head": {"pool-underflow": FAULTS["pool-underflow"], "pool-overflow": None},
}


def boot(args, name):
    """One boot with the probe `name`; edk2-boot's record."""
    work = os.path.join(args.work, name)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    plan = os.path.join(work, "PLAN.TXT")
    with open(plan, "w") as f:
        f.write(PLAN)
    variables = os.path.join(work, "OVMF_VARS.fd")
    shutil.copyfile(os.path.join(args.firmware, "OVMF_VARS.fd"), variables)
    result = subprocess.run([args.boot, "--firmware", args.firmware, "--vars", variables, "--harness", args.harness,
                             "--plan", plan, "--work", work, "--timeout", str(args.timeout), "--",
                             "-fw_cfg", f"name=opt/org.pelorin/guard-probe,string={name}"],
                            stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if result.returncode == 2 or not result.stdout.strip():
        raise RuntimeError(f"{name}: edk2-boot failed ({result.returncode}): {result.stderr.strip()}")
    return json.loads(result.stdout)


def page_fault(serial):
    """(error-code bits, CR2) of the first page fault COM1 shows, or None."""
    at = serial.find("!!!! X64 Exception Type - 0E(")
    if at < 0:
        return None
    dump = serial[at:]
    bits = re.search(r"ExceptionData - [0-9a-fA-F]+\s+I:(\d) R:\d U:\d W:(\d) P:(\d)", dump)
    cr2 = re.search(r"CR2\s+-\s+([0-9a-fA-F]+)", dump)
    if bits is None or cr2 is None:
        return None
    return {"I": int(bits.group(1)), "W": int(bits.group(2)), "P": int(bits.group(3))}, int(cr2.group(1), 16)


def check(name, expected, record):
    """The problems of one probe boot."""
    debugcon, serial = record["debugcon"], record["serial"]
    named = re.search(rf"^GUARDPROBE {re.escape(name)} ([0-9a-fA-F]+)\s*$", debugcon, re.M)
    if named is None:
        return [f"{name}: the probe never ran (no GUARDPROBE line; is the driver in the volume?)"]
    address = int(named.group(1), 16)
    survived = f"GUARDPROBE {name} SURVIVED" in debugcon
    fault = page_fault(serial)
    if expected is None:
        problems = []
        if not survived or fault is not None or record["cpuException"]:
            problems.append(f"{name}: no guard lies there in this build, yet the boot did not get past it "
                            f"(fault {fault})")
        return problems
    if survived or fault is None:
        return [f"{name}: not caught: the guard is off (survived {survived}, CPU exception "
                f"{record['cpuException']}, {record['elapsedMs']} ms)"]
    problems = []
    bits, cr2 = fault
    if bits != expected:
        problems.append(f"{name}: page fault {bits}, expected {expected}")
    if name == "stack-overflow":
        if not (address - STACK_REACH <= cr2 < address):
            problems.append(f"{name}: CR2 {cr2:#x} is not below the stack at {address:#x}")
    elif cr2 != address:
        problems.append(f"{name}: CR2 {cr2:#x}, the probe's address {address:#x}")
    if not record["cpuException"] or "HARNESS BEGIN" in debugcon:
        problems.append(f"{name}: the boot went on after the fault (stop mode expected)")
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--firmware", required=True)
    ap.add_argument("--harness", required=True)
    ap.add_argument("--boot", required=True, help="edk2-boot")
    ap.add_argument("--variant", required=True, choices=sorted(VARIANTS))
    ap.add_argument("--work", required=True)
    ap.add_argument("--timeout", type=int, default=120)
    ap.add_argument("--jobs", type=int, default=2)
    args = ap.parse_args()
    for path in (os.path.join(args.firmware, "OVMF_CODE.fd"), args.harness, args.boot):
        if not os.path.exists(path):
            print(f"CheckGuards: error: {path} is missing", file=sys.stderr)
            return 2

    table = VARIANTS[args.variant]
    problems = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        records = dict(zip(table, pool.map(lambda name: boot(args, name), table)))
    for name, expected in table.items():
        record = records[name]
        found = check(name, expected, record)
        fault = page_fault(record["serial"])
        outcome = "got past (no guard there)" if expected is None else (
            f"page fault I:{fault[0]['I']} W:{fault[0]['W']} P:{fault[0]['P']} CR2 {fault[1]:#x}" if fault else "none")
        print(f"{args.variant:5} {name:15} {record['elapsedMs']:6} ms  {outcome}{'  FAIL' if found else ''}")
        problems += found
    for problem in problems:
        print(f"FAIL: {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
