#!/usr/bin/env python3
"""The service probes in the EDK II-built test platform: one boot whose
harness plan processes the probe volume (Qemu/Probe/ServiceProbeVolume.json,
built with `pelorin-sim fv build`) and runs `PROBE` with Probe.efi as the
driver without an unload handler. Every "PROBE <case> <outcome>" line the
harness prints must equal the firmware outcome of the shared table
(Qemu/Probe/ServiceProbes.txt), every case of the table must be there, and
none beyond it.

  CheckServiceProbes.py --firmware FV_DIR --harness PelorinHarness.efi
      --driver Probe.efi --sim pelorin-sim --volume ServiceProbeVolume.json
      --table ServiceProbes.txt --work DIR
"""

import argparse
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "Edk2", "Platform"))
import boot  # noqa: E402


def read_table(path):
    """{case: outcome} of the firmware rows (lines "~ case outcome" are the
    emulated platform's documented differences and are not used here)."""
    table = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#") or line.startswith("~"):
                continue
            case, _, outcome = line.partition(" ")
            if case in table:
                raise SystemExit(f"{path}:{number}: case {case} twice")
            table[case] = outcome.strip()
    return table


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for name in ("firmware", "harness", "driver", "sim", "volume", "table", "work"):
        ap.add_argument("--" + name, required=True)
    ap.add_argument("--timeout", type=int, default=120)
    args = ap.parse_args()

    expected = read_table(args.table)
    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    volume = os.path.join(args.work, "PROBE.FV")
    subprocess.run([args.sim, "fv", "build", args.volume, "--out", volume], check=True, stdout=subprocess.DEVNULL)
    vars_file = os.path.join(args.work, "OVMF_VARS.fd")
    shutil.copyfile(os.path.join(args.firmware, "OVMF_VARS.fd"), vars_file)
    plan = "FV PROBE.FV\nPROBE PROBE.EFI\nSHUTDOWN\n"
    record = boot.boot(args.firmware, vars_file, args.harness, plan, args.work, args.timeout,
                       files={"PROBE.FV": volume, "PROBE.EFI": args.driver})
    print(f"service probes: boot took {record['elapsedMs']} ms")
    if record["timedOut"]:
        print("FAIL: the boot timed out")
        return 1

    seen = {}
    for line in record["debugcon"].splitlines():
        if line.startswith("STEP ") or line.startswith("ERROR "):
            print(line)
        if not line.startswith("PROBE "):
            continue
        case, _, outcome = line[len("PROBE "):].strip().partition(" ")
        seen[case] = outcome.strip()

    failures = 0
    for case, outcome in expected.items():
        got = seen.get(case)
        if got == outcome:
            print(f"agree     {case}: {outcome}")
        else:
            failures += 1
            print(f"DIFFERENT {case}: firmware gives {got!r}, the table says {outcome!r}")
    for case in seen:
        if case not in expected:
            failures += 1
            print(f"UNKNOWN   {case}: {seen[case]} (not in the table)")
    if "end" not in seen:
        failures += 1
        print("FAIL: the probes did not run to their end")
    print(f"{len(expected) - failures if failures <= len(expected) else 0} of {len(expected)} cases agree")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
