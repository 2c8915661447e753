#!/usr/bin/env python3
"""Boots the EDK II test platform with its flash device map and checks
every library path there (Edk2/TestPlatform):

  map          written by the host's map writer from the built flash image
               (Edk2/TestPlatform/write-flash-map.py), handed to PEI through
               QEMU's fw_cfg, board id 5.
  normal boot  the run boot of every platform run, on a variable store that
               `pelorin-sim vars set` gave "Setup" and "ApeiConfig", with
               the map HOB: no assertion record of Pelorin; the PEIM built
               the HOB; the hash, board-id and recorder producers pass their
               own tests; the probe adopted the copy Pelorin published (one
               protocol instance); every digest the probe took of a region
               is the SHA-256 of the flash image there; the wrong-digest
               entry answers EFI_SECURITY_VIOLATION; the variable library's
               caches are the map's values; the runtime probe's
               registration library handed the recorder its own pointer,
               then mVariableRT, mVariableLibRegionBase and
               mVariableLibFvDataStart, in that order, with their values,
               and the boot-service probe handed it nothing.
  replay       the probe's queries asked again on the emulated platform from
               the same map description and flash image
               (edk2-flashmap-replay): the same answers, addresses compared
               as offsets from the flash base.
  recovery     one run boot each with the map found through the pointer HOB
               and through PcdFlashMapAddress: the boot mode the probe sees
               is BOOT_IN_RECOVERY_MODE, no assertion, the same published
               map and the same answers as the normal boot.

Each boot is one edk2-boot run (the QEMU boot of pelorin-sim run
--firmware edk2), on a copy of the platform's variable store.

Usage: CheckFlashMapBoot.py --firmware FV --harness PelorinHarness.efi
         --sim pelorin-sim --replay edk2-flashmap-replay --boot edk2-boot
         --work DIR
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
WRITE_MAP = os.path.join(HERE, "..", "..", "Edk2", "TestPlatform", "write-flash-map.py")
BOARD_ID = 5
BAD_DIGEST_TYPE = "8E04C9B7-1F3A-4D62-B50C-279E41D86A03"
EFI_SUCCESS = 0
EFI_INVALID_PARAMETER = 0x8000000000000002
EFI_UNSUPPORTED = 0x8000000000000003
EFI_NOT_FOUND = 0x800000000000000E
EFI_SECURITY_VIOLATION = 0x800000000000001A
BOOT_IN_RECOVERY_MODE = 0x20

SETUP_GUID = "A04A27F4-DF00-4D42-B552-39511302113D"
APEI_CONFIG_GUID = "5D8A3D77-98C5-4548-B168-E516F936C310"
APEI_PLATFORM_SUPPORT = "7520E2BF-3A02-49C0-A03E-57B06D16A9FE"
RUN_PLAN = f"PROTO {APEI_PLATFORM_SUPPORT}\nREPORT\nSHUTDOWN\n"


def write_variables(sim, variables):
    """"Setup" and "ApeiConfig" (APEI enabled), non-volatile, written into
    the variable store before its first boot."""
    setup = bytearray([0x5A] * 512)
    setup[0x60] = 6
    apei = bytes([1, 0x34, 0x12, 2, 0]) + bytes(27)
    for name, guid, data in (("Setup", SETUP_GUID, setup), ("ApeiConfig", APEI_CONFIG_GUID, apei)):
        subprocess.run([sim, "vars", "set", variables, "--name", name, "--guid", guid, "--hex", data.hex()],
                       check=True, capture_output=True, text=True)


def boot(args, variables, plan, work, qemu_args=()):
    """One boot with `plan` on the variable store `variables`; returns
    edk2-boot's record with "ended" (the boot ended by itself after the
    harness's end) added."""
    os.makedirs(work, exist_ok=True)
    plan_file = os.path.join(work, "PLAN.TXT")
    with open(plan_file, "w", newline="\n") as f:
        f.write(plan)
    result = subprocess.run([args.boot, "--firmware", args.firmware, "--vars", variables, "--harness", args.harness,
                             "--plan", plan_file, "--work", work, "--timeout", str(args.timeout), "--"]
                            + list(qemu_args), stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if result.returncode == 2 or not result.stdout.strip():
        raise RuntimeError(f"edk2-boot failed ({result.returncode}): {result.stderr.strip()}")
    record = json.loads(result.stdout)
    record["ended"] = result.returncode == 0
    if result.stderr.strip():
        print(result.stderr.strip())
    return record


def run(args, work, qemu_args):
    """The run boot on a fresh copy of the platform's variable store
    (WORK/OVMF_VARS.fd, kept for later boots) with the variables in it."""
    os.makedirs(work, exist_ok=True)
    variables = os.path.join(work, "OVMF_VARS.fd")
    shutil.copyfile(os.path.join(args.firmware, "OVMF_VARS.fd"), variables)
    write_variables(args.sim, variables)
    record = boot(args, variables, RUN_PLAN, os.path.join(work, "run"), qemu_args)
    print(f"edk2 boot run: {record['elapsedMs']} ms" + ("" if record["ended"] else " (did not end)"))
    return {"run": record}


def decode(sim, capture_text, work, name):
    path = os.path.join(work, f"{name}-capture.txt")
    with open(path, "w", encoding="utf-8") as f:
        f.write(capture_text)
    out = subprocess.run([sim, "decode", "--json", path], check=True, capture_output=True, text=True).stdout
    return json.loads(out)["log"]


# The address fields of each FMQ answer (token positions after "FMQ KIND").
ADDRESS_FIELDS = {"BASE": {0}, "REGION": {3}, "ADDRESS": {2}, "BYID": {3}, "ADDRESSBYID": {2}}


def lines(text, tag):
    return [line.split() for line in text.splitlines() if line.startswith(tag + " ")]


def probe(text, *words):
    """Fields after "FMPROBE <words>" of the first such line, or None."""
    for fields in lines(text, "FMPROBE"):
        if fields[1:1 + len(words)] == list(words):
            return fields[1 + len(words):]
    return None


def normalized(fmq, base):
    """FMQ answers with numbers parsed and addresses made offsets from the
    flash base (None for 0)."""
    out = []
    for fields in fmq:
        kind, rest = fields[1], fields[2:]
        value = [kind]
        for i, token in enumerate(rest):
            if re.fullmatch(r"[0-9A-Fa-f]{8}-[0-9A-Fa-f-]{27}", token):
                value.append(token.upper())
                continue
            number = int(token, 16)
            if i in ADDRESS_FIELDS.get(kind, ()) and number != 0:
                number = ("+", number - base)
            value.append(number)
        out.append(tuple(value))
    return out


def check_no_assertions(problems, label, sim, text, work):
    log = decode(sim, text, work, label)
    asserts = [e for e in log if e["kind"] == "assert"]
    if asserts:
        problems.append(f"{label}: assertions {[(e['file'], e['line'], e['description']) for e in asserts]}")
    if re.search(r"^ASSERT ", text, re.M):
        problems.append(f"{label}: an ASSERT line on the debug console")
    return log


def check_map_published(problems, label, text):
    """Both probes adopted the one published copy."""
    dxe, rt = probe(text, "DXE", "MAP"), probe(text, "RT", "MAP")
    for name, fields in (("DXE", dxe), ("RT", rt)):
        if fields is None:
            problems.append(f"{label}: no {name} probe MAP line (probe not dispatched?)")
        elif fields[0] != fields[1] or int(fields[0], 16) == 0 or int(fields[2], 16) != 1:
            problems.append(f"{label}: {name} probe map {fields}: expected the protocol's copy in use, one instance")
    if dxe and rt and dxe[0] != rt[0]:
        problems.append(f"{label}: the two probes use different copies {dxe[0]} and {rt[0]}")
    pelorin = text.find("Loading driver 1F4FD693-73FA-4374-9080-82C49A04618C")
    first_probe = min((i for i in (text.find("Loading driver B37E5C02"), text.find("Loading driver E6A4D1F9")) if i >= 0),
                      default=-1)
    if pelorin < 0 or first_probe < pelorin:
        problems.append(f"{label}: Pelorin loaded at {pelorin}, the first probe at {first_probe}: Pelorin must publish")


def check_producers(problems, text):
    expect = {
        ("HASH", "SIZE"): [f"{EFI_SUCCESS:X}", "20"],
        ("HASH", "SIZESHA1"): [f"{EFI_UNSUPPORTED:X}"],
        ("HASH", "ABC"): [f"{EFI_SUCCESS:X}", hashlib.sha256(b"abc").hexdigest().upper()],
        ("HASH", "EMPTY"): [f"{EFI_SUCCESS:X}", hashlib.sha256(b"").hexdigest().upper()],
        ("HASH", "TWOBLOCK"): [f"{EFI_SUCCESS:X}", hashlib.sha256(
            b"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq").hexdigest().upper()],
        ("HASH", "EXTEND"): [f"{EFI_UNSUPPORTED:X}"],
        ("HASH", "NOOUTPUT"): [f"{EFI_INVALID_PARAMETER:X}"],
        ("BOARD", "GET"): [f"{BOARD_ID:X}", "1"],
        ("BOARD", "SET"): ["0", "1234"],
    }
    for words, want in expect.items():
        got = probe(text, *words)
        if got != want:
            problems.append(f"producer test {' '.join(words)}: {got}, expected {want}")
    quen = probe(text, "QUEN")
    want = [f"{EFI_SUCCESS:X}", f"{EFI_SUCCESS:X}", f"{EFI_NOT_FOUND:X}", f"{EFI_INVALID_PARAMETER:X}"]
    if quen is None or quen[1:] != want:
        problems.append(f"producer test QUEN: {quen}, expected <slot> {want}")
    elif not any(f[1:2] + f[3:] == ["REGISTER", quen[0], "5A5A", "0"] for f in lines(text, "QUEN")):
        problems.append("producer test QUEN: the recorder did not record the slot's address with its value 5A5A")


def check_digests(problems, text, flash, base, store_end):
    digests = [f for f in lines(text, "FMPROBE") if f[1] == "DIGEST"]
    if not digests:
        problems.append("no region digests from the probe")
    for fields in digests:
        address, size, status, digest = int(fields[2], 16), int(fields[3], 16), int(fields[4], 16), fields[5]
        offset = address - base
        # The variable store changes while the platform runs; its entries
        # are not digest-checked and the image's copy is not what flash holds.
        if offset < 0 or offset + size > len(flash):
            problems.append(f"digest of {address:#x}+{size:#x}: outside the flash image")
        elif status != EFI_SUCCESS:
            problems.append(f"digest of {address:#x}+{size:#x}: status {status:#x}")
        elif offset >= store_end and hashlib.sha256(flash[offset:offset + size]).hexdigest().upper() != digest:
            problems.append(f"digest of {address:#x}+{size:#x} in firmware is not the flash image's")


def check_caches_and_registration(problems, text, layout):
    base = layout["flashBase"]
    store, sec = layout["volumes"]["store"], layout["volumes"]["sec"]
    want = [base + store["offset"], store["size"], base + sec["offset"] + sec["headerLength"]]
    for build in ("DXE", "RT"):
        got = probe(text, build, "VARCACHE")
        if got is None or [int(x, 16) for x in got] != want:
            problems.append(f"{build} probe variable caches {got}, expected {[hex(x) for x in want]}")
    rt = probe(text, "RT", "POINTERS")
    dxe = probe(text, "DXE", "POINTERS")
    registered = [(int(f[3], 16), int(f[4], 16), int(f[5], 16)) for f in lines(text, "QUEN") if f[1] == "REGISTER"]
    if rt is None or dxe is None:
        problems.append("no POINTERS lines from the probes")
        return
    rt = [int(x, 16) for x in rt]
    dxe = [int(x, 16) for x in dxe]
    handed = [r for r in registered if r[0] in rt]
    if [r[0] for r in handed] != rt:
        problems.append(f"runtime probe handed {[hex(r[0]) for r in handed]}, expected mQuenServices, mVariableRT, "
                        f"mVariableLibRegionBase, mVariableLibFvDataStart {[hex(x) for x in rt]} in that order")
    else:
        values = [r[1] for r in handed]
        if values[0] == 0 or values[1] == 0 or values[2:] != [want[0], want[2]]:
            problems.append(f"values handed with the runtime probe's pointers {[hex(v) for v in values]}")
        if any(r[2] != EFI_SUCCESS for r in handed):
            problems.append(f"recorder statuses {handed}")
    if any(r[0] in dxe for r in registered):
        problems.append("the boot-service probe's registration library handed pointers to the service")


def replay(problems, args, layout, fmq, work):
    path = os.path.join(work, "fmq.txt")
    with open(path, "w") as f:
        f.write("".join(" ".join(x) + "\n" for x in fmq))
    result = subprocess.run([args.replay, "--description", layout["description"], "--flash", layout["flash"],
                             "--board-id", str(BOARD_ID), "--queries", path], capture_output=True, text=True)
    if result.returncode != 0:
        problems.append(f"replay failed: {result.stderr.strip()}")
        return
    out = [line.split() for line in result.stdout.splitlines()]
    if not out or out[0] != ["REPLAY", "1", "ADOPTED"]:
        problems.append(f"replay: {out[:1]}: expected one published map, adopted by the second image")
    emulated = [f for f in out if f and f[0] == "FMQ"]
    emulated_base = next((int(f[2], 16) for f in emulated if f[1] == "BASE"), 0)
    ours = normalized(fmq, layout["flashBase"])
    theirs = normalized(emulated, emulated_base)
    if len(ours) != len(theirs):
        problems.append(f"replay: {len(theirs)} answers for {len(ours)} queries")
    def shown(answer):
        return " ".join(f"{x:X}" if isinstance(x, int) else f"+{x[1]:X}" if isinstance(x, tuple) else x
                        for x in answer)

    for firmware, host in zip(ours, theirs):
        if firmware != host:
            problems.append(f"differs: firmware {shown(firmware)}, emulated platform {shown(host)}")
    with open(os.path.join(work, "replay.txt"), "w") as f:
        f.write(result.stdout)
    return len(ours)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--firmware", required=True)
    ap.add_argument("--harness", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--replay", required=True)
    ap.add_argument("--boot", required=True, help="edk2-boot")
    ap.add_argument("--work", required=True)
    ap.add_argument("--timeout", type=int, default=120)
    args = ap.parse_args()

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    out = subprocess.run([sys.executable, WRITE_MAP, "--firmware", args.firmware, "--sim", args.sim,
                          "--board-id", str(BOARD_ID), "--out", os.path.join(args.work, "map")],
                         check=True, capture_output=True, text=True).stdout.strip()
    layout = json.load(open(out))
    flash = open(layout["flash"], "rb").read()
    fw_cfg = ["-fw_cfg", f"name=opt/org.pelorin/flash-map,file={layout['map']}",
              "-fw_cfg", f"name=opt/org.pelorin/board-id,string={BOARD_ID}"]
    problems = []

    # --- normal boot --------------------------------------------------------
    normal = os.path.join(args.work, "normal")
    boots = run(args, normal, fw_cfg)
    if not boots["run"]["ended"]:
        print("normal run boot did not end by itself")
        return 1
    text = boots["run"]["debugcon"]
    map_size = len(open(layout["map"], "rb").read())
    pei = [f for f in lines(text, "FLASHMAPPEI")]
    if len(pei) != 1 or pei[0][1:3] != ["HOB", "0"] or int(pei[0][4], 16) != map_size:
        problems.append(f"normal: PEIM lines {pei}: expected one map HOB of {map_size} bytes")
    log = check_no_assertions(problems, "normal run (records)", args.sim, text, normal)
    if "[APEI] INFO: TavrinWheaPelorin() End\n" not in [e.get("text") for e in log]:
        problems.append("normal run: Pelorin did not run to its end")
    check_map_published(problems, "normal", text)
    check_producers(problems, text)
    store = layout["volumes"]["store"]
    check_digests(problems, text, flash, layout["flashBase"], store["offset"] + store["size"])
    check_caches_and_registration(problems, text, layout)
    fmq = lines(text, "FMQ")
    bad = [f for f in fmq if f[1] == "ENTRY" and f[2] == BAD_DIGEST_TYPE]
    if not bad or any(int(f[4], 16) != EFI_SECURITY_VIOLATION for f in bad):
        problems.append(f"the wrong-digest entry answered {bad}")
    if probe(text, "END") != [] or "HARNESS END" not in text:
        problems.append("normal run: the probe or the harness did not finish")
    answers = replay(problems, args, layout, fmq, normal) or 0

    # --- recovery boots ---------------------------------------------------------
    timings = {name: boots[name]["elapsedMs"] for name in boots}
    for mode in ("pointer", "pcd"):
        work = os.path.join(args.work, mode)
        os.makedirs(work, exist_ok=True)
        variables = os.path.join(work, "OVMF_VARS.fd")
        shutil.copyfile(os.path.join(normal, "OVMF_VARS.fd"), variables)
        b = boot(args, variables, RUN_PLAN, work,
                 fw_cfg + ["-fw_cfg", f"name=opt/org.pelorin/boot-mode,string={mode}"])
        timings[mode] = b["elapsedMs"]
        print(f"edk2 boot {mode}: {b['elapsedMs']} ms")
        if not b["ended"]:
            problems.append(f"{mode}: the recovery boot did not end by itself")
            continue
        rtext = b["debugcon"]
        check_no_assertions(problems, mode, args.sim, rtext, work)
        pei = lines(rtext, "FLASHMAPPEI")
        if [f[1:3] for f in pei] != [[mode, "0"], ["RECOVERY", "0"]]:
            problems.append(f"{mode}: PEIM lines {pei}")
        if probe(rtext, "DXE", "BOOTMODE") != [f"{BOOT_IN_RECOVERY_MODE:X}"]:
            problems.append(f"{mode}: the probe saw boot mode {probe(rtext, 'DXE', 'BOOTMODE')}")
        check_map_published(problems, mode, rtext)
        if normalized(lines(rtext, "FMQ"), layout["flashBase"]) != normalized(fmq, layout["flashBase"]):
            problems.append(f"{mode}: the queries answered otherwise than in the normal boot")
        if "HARNESS END" not in rtext:
            problems.append(f"{mode}: the boot manager did not start the harness")

    with open(os.path.join(args.work, "timings.json"), "w") as f:
        json.dump(timings, f, indent=2)
    if problems:
        print("\n".join(problems))
        print(f"captures kept in {args.work}")
        return 1
    print(f"EDK II flash-map platform: boots {timings} ms; {answers} query answers agree with the emulated "
          "platform; map published once and adopted; registration order and caches as the map says; "
          "recovery boots through the pointer HOB and PcdFlashMapAddress")
    return 0


if __name__ == "__main__":
    sys.exit(main())
