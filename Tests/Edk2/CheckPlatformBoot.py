#!/usr/bin/env python3
"""Boots the EDK II test platform (OVMF built with Pelorin in its DXE
volume) twice through Edk2/Platform/boot.py and checks what the real
platform did:

  setup boot   the harness writes "Setup" (512 bytes of 0x5A, ACPI version
               6 at 0x60) and "ApeiConfig" (enable 1, error injection
               0x1234, defrag 2, UEFI version select 0). Pelorin ran before
               them, from the volume: "Get Kernel setup fail", and the DXE
               core's own "start failed: Not Found" for its image.
  run boot     the capture driver was dispatched before Pelorin; Pelorin was
               dispatched, published the PCDs (its echo reads them back
               through the platform's PCD protocol: 1234, 2, 6, 201),
               stayed resident (no "start failed"), installed the APEI
               platform support protocol (NULL interface) and exactly the
               two "ApeiSsdt" tables of the volume's file, byte for byte,
               and not the third table.
  both boots   the raw records (REC lines, decoded by pelorin-sim decode)
               are the records EDK II's own status-code handler printed on
               COM1, one for one and in order; the flash-map constructor's
               assertion is there at every boot (OVMF has no flash map).
Also: the platform's AutoGen.c of Pelorin calls exactly the driver's eight
constructors and four destructors.

Usage: CheckPlatformBoot.py --firmware FV --harness PelorinHarness.efi
         --sim pelorin-sim --acpi FIXTURES/Acpi --autogen AutoGen.c
         --work DIR [--timings FILE.json]
"""

import argparse
import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "Edk2", "Platform"))
sys.path.insert(0, HERE)
import boot  # noqa: E402
from CheckEdk2Build import check_autogen  # noqa: E402

PELORIN = "1F4FD693-73FA-4374-9080-82C49A04618C"
SETUP_GUID = "A04A27F4-DF00-4D42-B552-39511302113D"
APEI_CONFIG_GUID = "5D8A3D77-98C5-4548-B168-E516F936C310"
APEI_PLATFORM_SUPPORT = "7520E2BF-3A02-49C0-A03E-57B06D16A9FE"


def setup_plan():
    setup = bytearray([0x5A] * 512)
    setup[0x60] = 6
    apei = bytes([1, 0x34, 0x12, 2, 0]) + bytes(27)
    return (f"VAR {SETUP_GUID} 7 Setup {setup.hex().upper()}\n"
            f"VAR {APEI_CONFIG_GUID} 7 ApeiConfig {apei.hex().upper()}\n"
            "SHUTDOWN\n")


RUN_PLAN = f"PROTO {APEI_PLATFORM_SUPPORT}\nREPORT\nSHUTDOWN\n"


def decode(sim, capture_text, work, name):
    path = os.path.join(work, f"{name}-capture.txt")
    with open(path, "w", encoding="latin-1") as f:
        f.write(capture_text)
    out = subprocess.run([sim, "decode", "--json", path], check=True, capture_output=True, text=True).stdout
    return json.loads(out)["log"]


def rendered(entry):
    """How EDK II's status-code handler prints one record on the serial port."""
    if entry["kind"] == "assert":
        return f"DXE_ASSERT!: {entry['file']} ({entry['line']}): {entry['description']}"
    return entry["text"]


def driver_section(debugcon, guid):
    """The DXE core's log from 'Loading driver GUID' to the next driver."""
    start = debugcon.find(f"Loading driver {guid}")
    if start < 0:
        return None
    nxt = re.compile(r"^Loading driver [0-9A-F]{8}-", re.M).search(debugcon, start + 20)
    return debugcon[start:nxt.start() if nxt else len(debugcon)]


def check_records(problems, label, log, com1, debugcon):
    records = len(re.findall(r"^REC ", debugcon, re.M))
    if records != len(log):
        problems.append(f"{label}: {records} REC lines, {len(log)} decoded records")
    at = 0
    for entry in log:
        text = rendered(entry)
        found = com1.find(text, at)
        if found < 0:
            problems.append(f"{label}: the record {text!r} is not on COM1 (after offset {at})")
            break
        at = found + len(text)
    asserts = [e for e in log if e["kind"] == "assert" and e["description"] == "((BOOLEAN)(0==1))"
               and e["file"].endswith("/Library/FlashRegionLib/DxeFlashRegionLib/DxeFlashRegionLib.cpp")]
    if len(asserts) != 1:
        problems.append(f"{label}: the flash-map constructor's assertion appears {len(asserts)} times")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--firmware", required=True)
    ap.add_argument("--harness", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--acpi", required=True)
    ap.add_argument("--autogen", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--timings")
    ap.add_argument("--timeout", type=int, default=120)
    args = ap.parse_args()

    problems = check_autogen(open(args.autogen, encoding="utf-8").read())
    result = boot.run(args.firmware, args.harness, setup_plan(), RUN_PLAN, args.work, args.timeout, progress=sys.stdout)
    boots = {b["name"]: b for b in result["boots"]}
    for name in ("setup", "run"):
        b = boots.get(name)
        if b is None or b["timedOut"] or b["exitCode"] != 0:
            print(f"{name} boot did not end by itself: {b and {k: b[k] for k in ('timedOut', 'exitCode', 'qemuStderr')}}")
            return 1

    # --- setup boot ---------------------------------------------------------
    setup = boots["setup"]
    steps = re.findall(r"^STEP VAR (\S+) (\S+)$", setup["debugcon"], re.M)
    if [s for s in steps if s[1] != "0"] or len(steps) != 2:
        problems.append(f"setup: the harness's VAR steps {steps}")
    section = driver_section(setup["debugcon"], PELORIN)
    if section is None:
        problems.append("setup: the dispatcher did not load Pelorin")
    elif not re.search(r"start failed: Not Found", section):
        problems.append("setup: no 'start failed: Not Found' for Pelorin without \"Setup\"")
    log = decode(args.sim, setup["debugcon"], args.work, "setup")
    if "[APEI] INFO: Get Kernel setup fail\n" not in [e.get("text") for e in log]:
        problems.append("setup: no \"Get Kernel setup fail\" record")
    check_records(problems, "setup", log, setup["com1"], setup["debugcon"])

    # --- run boot -----------------------------------------------------------
    run = boots["run"]
    text = run["debugcon"]
    capture_at = text.find("CAPTURE BEGIN 1 0")
    pelorin_at = text.find(f"Loading driver {PELORIN}")
    if capture_at < 0 or pelorin_at < 0 or capture_at > pelorin_at:
        problems.append(f"run: capture driver at {capture_at}, Pelorin loaded at {pelorin_at}")
    section = driver_section(text, PELORIN)
    if section is not None and "start failed" in section:
        problems.append("run: Pelorin's image failed to start")
    log = decode(args.sim, text, args.work, "run")
    texts = [e.get("text") for e in log]
    for line in ("[APEI] INFO: TavrinWheaPelorin() Start\n",
                 "[APEI] INFO: APEI Error Injection in PCD (1234)\n",
                 "[APEI] INFO: APEI Defrag Level in PCD (2)\n",
                 "[APEI] INFO: ACPI Version in PCD (6)\n",
                 "[APEI] INFO: UEFI Version in PCD (201)\n",
                 "[APEI] INFO: TavrinWheaPelorin() End\n"):
        if line not in texts:
            problems.append(f"run: no record {line!r}")
    check_records(problems, "run", log, run["com1"], text)
    protos = re.findall(rf"^PROTO {APEI_PLATFORM_SUPPORT} (\S+) (\S+) (\S+)$", text, re.M)
    if len(protos) != 1 or protos[0][1] != "1":
        problems.append(f"run: APEI platform support protocol instances {protos} (one, NULL interface expected)")
    tables = [bytes.fromhex(h) for h in re.findall(r"^ACPI ([0-9A-F]+)$", text, re.M)]
    expected = [open(os.path.join(args.acpi, n), "rb").read() for n in ("ApeiSsdt1.aml", "ApeiSsdt2.aml")]
    if sorted(tables) != sorted(expected):
        problems.append(f"run: ApeiSsdt tables {[t[:24] for t in tables]}, expected ApeiSsdt1.aml and ApeiSsdt2.aml")
    if "HARNESS END" not in text:
        problems.append("run: the harness did not finish")

    if args.timings:
        with open(args.timings, "w") as f:
            json.dump({b["name"]: b["elapsedMs"] for b in result["boots"]}, f, indent=2)
    if problems:
        print("\n".join(problems))
        print(f"captures kept in {args.work}")
        return 1
    print(f"EDK II platform: setup boot {setup['elapsedMs']} ms, run boot {run['elapsedMs']} ms; "
          f"{len(log)} records on both channels; PCDs, protocol and 2 ApeiSsdt tables as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
