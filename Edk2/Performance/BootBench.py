#!/usr/bin/env python3
"""Pelorin's boot cost on the performance platform (scripts/boot-bench.sh).

Each case boots the platform of `scripts/edk2-build.sh ovmf-perf` with its
variables written offline (`pelorin-sim vars set`); the cases with capture
get the capture window the host runner gives (Qemu/README.md, "Capture
window"), those without it the fw_cfg file opt/pelorin/no-capture. The reader
(PerfTableReader.cpp) writes the boot performance table to the debug
console and shuts down. From the table's StartImage records (GUID event
records, progress IDs 1 and 2) come Pelorin's StartImage and that of the
two baseline drivers in the same boot; from the "DXE" cross-module records
the DXE phase. Time stamps are nanoseconds of OVMF's 24-bit ACPI PM timer
(3.579545 MHz), which wraps every 4.687 s: they are unwrapped in record
order.

With --phases (the measuring build, whose module writes a record at the
start of each of its phases) each case also prints, per phase, the median
time from its record to the next one (Include/PelorinMeasure.h).

Usage: BootBench.py --firmware FV --sim PELORIN_SIM [--boots N] [--json]
                    [--phases] [--work DIR] [--case NAME]...
Exit status: 0 (figures are reported, never judged); 2 bad input; 1 when
a boot gives no table.
"""

import argparse
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import uuid

PELORIN = "1F4FD693-73FA-4374-9080-82C49A04618C"
SILENT = "6B0E5D2A-3C41-4F8E-A1B7-2E9D0C4F5A61"
RECORD = "9C3F7A12-6E84-4B0D-8F25-D14A7B3E6C90"
SETUP = ("Setup", "A04A27F4-DF00-4D42-B552-39511302113D",
         ("5A" * 0x60) + "06" + ("5A" * (512 - 0x61)))
APEI_CONFIG = ("ApeiConfig", "5D8A3D77-98C5-4548-B168-E516F936C310",
               "0134120200000000000000000000000000000000000000000000000000000000")
ERRORS_ONLY = ("DebugMessageConfig", "091AAE73-6D75-479E-8D16-8E38D8C858C6", "02" + "00" * 43)
# name, description, variables, capture
CASES = [
    ("apei-enabled", "APEI enabled, with the capture driver", [SETUP, APEI_CONFIG], True),
    ("errors-only", "errors only, with the capture driver", [SETUP, APEI_CONFIG, ERRORS_ONLY], True),
    ("apei-enabled-no-capture", "APEI enabled, no capture driver", [SETUP, APEI_CONFIG], False),
    ("errors-only-no-capture", "errors only, no capture driver", [SETUP, APEI_CONFIG, ERRORS_ONLY], False),
    ("setup-absent", "no Setup variable (the entry fails)", [APEI_CONFIG], True),
]
# The capture driver's window (Host/Formats/CaptureWindow.h).
WINDOW_ADDRESS = 0x100000000
WINDOW_SIZE = 2 << 20
PM_TIMER_HZ = 3579545
WRAP_NS = (1 << 24) * 1000000000 // PM_TIMER_HZ


def fail(text, code=1):
    print(f"boot-bench: error: {text}", file=sys.stderr)
    sys.exit(code)


def table_of(debugcon):
    """The boot performance table's bytes from the PERF lines."""
    data, inside = bytearray(), False
    for line in debugcon.splitlines():
        if line.startswith("PERF NONE"):
            return None, line[5:]
        if line.startswith("PERF BEGIN"):
            inside = True
        elif line == "PERF END":
            return bytes(data), None
        elif inside and line.startswith("PERF "):
            data += bytes.fromhex(line[5:])
    return None, "no complete PERF table on the debug console"


def records_of(table):
    """(type, progress id, unwrapped ns, guid, string) of every event record."""
    out, offset, last, at = 0, None, None, 8
    records = []
    while at + 4 <= len(table):
        rtype, length = struct.unpack_from("<HB", table, at)
        if length < 4 or at + length > len(table):
            break
        if 0x1010 <= rtype <= 0x1014 and length >= 34:
            pid, ts = struct.unpack_from("<H4xQ", table, at + 4)
            guid = str(uuid.UUID(bytes_le=table[at + 18:at + 34])).upper()
            if last is not None and ts + out < last - WRAP_NS // 2:
                out += WRAP_NS
            last = ts + out
            text = ""
            if rtype in (0x1011, 0x1012, 0x1014):
                start = {0x1011: 34, 0x1012: 50, 0x1014: 42}[rtype]
                text = table[at + start:at + length].split(b"\0")[0].decode("latin-1")
            records.append((rtype, pid, last, guid, text))
        at += length
    return records


def measure(table):
    records = records_of(table)
    starts, images = {}, []
    dxe = [None, None]
    for rtype, pid, ts, guid, text in records:
        if rtype == 0x1010 and pid == 1:
            starts.setdefault(guid, []).append(ts)
        elif rtype == 0x1010 and pid == 2 and starts.get(guid):
            begin = starts[guid].pop()
            images.append((guid, begin, ts - begin))
        elif text == "DXE" and pid == 0x50:
            dxe[0] = ts
        elif text == "DXE" and pid == 0x51:
            dxe[1] = ts
    if dxe[0] is None or dxe[1] is None:
        return None
    in_dxe = [(g, d) for g, b, d in images if dxe[0] <= b <= dxe[1]]
    # The module's phase records (the measuring build): each interval from
    # one record to the next, named by the record that opens it (END marks
    # the close of its phase); the first opens at StartImage's begin.
    phases = {}
    start = [(b, d) for g, b, d in images if g == PELORIN]
    if start:
        begin, length = start[0]
        marks = [(ts, pid, text) for rtype, pid, ts, guid, text in records
                 if pid in (0x40, 0x41) and guid == PELORIN and begin <= ts <= begin + length]
        edges = [(begin, "(StartImage to the first record)")]
        edges += [(ts, text if pid == 0x40 else f"(after {text})") for ts, pid, text in marks]
        edges.append((begin + length, None))
        for (at, name), (until, _) in zip(edges, edges[1:]):
            phases[name] = phases.get(name, 0) + (until - at) / 1000
    cost = {}
    for name, guid in (("pelorin", PELORIN), ("silent", SILENT), ("record", RECORD)):
        found = [d for g, d in in_dxe if g == guid]
        cost[name] = found[0] / 1000 if found else None
    ranked = sorted((d for _, d in in_dxe), reverse=True)
    pelorin_ns = next((d for g, d in in_dxe if g == PELORIN), None)
    return {
        **cost,
        "dxeUs": (dxe[1] - dxe[0]) / 1000,
        "images": len(in_dxe),
        "rank": ranked.index(pelorin_ns) + 1 if pelorin_ns is not None else None,
        "medianImageUs": statistics.median(ranked) / 1000 if ranked else None,
        "phases": phases,
    }


def boot(args, case, work):
    name, _, variables, capture = case
    os.makedirs(work, exist_ok=True)
    vars_fd = os.path.join(work, "OVMF_VARS.fd")
    shutil.copyfile(os.path.join(args.firmware, "OVMF_VARS.fd"), vars_fd)
    for var, guid, data in variables:
        subprocess.run([args.sim, "vars", "set", vars_fd, "--name", var, "--guid", guid, "--hex", data],
                       check=True, stdout=subprocess.DEVNULL)
    debugcon = os.path.join(work, "debugcon.txt")
    command = ["timeout", "--kill-after=5", str(args.timeout), args.qemu, "-machine", "q35,accel=tcg",
               "-display", "none", "-monitor", "none", "-no-reboot", "-net", "none",
               "-drive", f"if=pflash,format=raw,readonly=on,file={os.path.join(args.firmware, 'OVMF_CODE.fd')}",
               "-drive", f"if=pflash,format=raw,file={vars_fd}",
               "-debugcon", f"file:{debugcon}", "-global", "isa-debugcon.iobase=0x402",
               "-serial", f"file:{os.path.join(work, 'serial.txt')}"]
    if capture:
        # The capture window, as the host runner gives it
        # (Host/Runners/QemuRunner.cpp, CaptureWindowArguments).
        window = os.path.join(work, "capture-window.bin")
        with open(window, "wb") as f:
            f.truncate(WINDOW_SIZE)
        command += ["-m", f"128M,slots=1,maxmem={128 + WINDOW_SIZE // (1 << 20)}M",
                    "-object", f"memory-backend-file,id=pelorin-capture,size={WINDOW_SIZE // 1024}K,share=on,"
                    f"mem-path={window}",
                    "-device", f"pc-dimm,id=pelorin-capture-dimm,memdev=pelorin-capture,addr={WINDOW_ADDRESS:#x}",
                    "-fw_cfg", f"name=opt/pelorin/capture-window,string={WINDOW_ADDRESS:X} {WINDOW_SIZE:X}"]
    else:
        command += ["-fw_cfg", "name=opt/pelorin/no-capture,string=1"]
    t0 = time.monotonic()
    subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = time.monotonic() - t0
    table, why = table_of(open(debugcon, encoding="latin-1").read())
    if table is None:
        fail(f"{name}: {why} (see {debugcon})")
    figures = measure(table)
    if figures is None:
        fail(f"{name}: the table has no DXE phase records (see {debugcon})")
    figures["bootSeconds"] = wall
    return figures


def summary(name, description, runs):
    def stat(key):
        values = [r[key] for r in runs if r.get(key) is not None]
        if not values:
            return None
        return {"median": statistics.median(values), "min": min(values), "max": max(values)}

    out = {"case": name, "description": description, "boots": len(runs)}
    for key in ("pelorin", "silent", "record", "dxeUs", "rank", "images", "bootSeconds", "medianImageUs"):
        out[key] = stat(key)
    p, r = out["pelorin"], out["record"]
    names = []
    for run in runs:
        names += [n for n in run.get("phases", {}) if n not in names]
    out["phases"] = {n: statistics.median(run.get("phases", {}).get(n, 0) for run in runs) for n in names}
    out["ratio"] = p["median"] / r["median"] if p and r and r["median"] else None
    out["dxeShare"] = p["median"] / out["dxeUs"]["median"] if p and out["dxeUs"] else None
    return out


def us(value):
    return "-" if value is None else f"{value:.0f}"


def main():
    ap = argparse.ArgumentParser(description="Pelorin's boot cost on the performance platform")
    ap.add_argument("--firmware", required=True, help="the FV directory of scripts/edk2-build.sh ovmf-perf")
    ap.add_argument("--sim", required=True, help="pelorin-sim")
    ap.add_argument("--boots", type=int, default=5)
    ap.add_argument("--json", action="store_true")
    ap.add_argument("--phases", action="store_true",
                    help="print the module's phases (the measuring build: edk2-build.sh ovmf-perf measure)")
    ap.add_argument("--work", help="keep each boot's files here (default: a temporary directory)")
    ap.add_argument("--case", action="append", choices=[c[0] for c in CASES])
    ap.add_argument("--qemu", default="qemu-system-x86_64")
    ap.add_argument("--timeout", type=int, default=300)
    args = ap.parse_args()
    if args.boots < 1:
        fail("--boots must be 1 or more", 2)
    for f in ("OVMF_CODE.fd", "OVMF_VARS.fd"):
        if not os.path.isfile(os.path.join(args.firmware, f)):
            fail(f"{os.path.join(args.firmware, f)} is missing (build it: scripts/edk2-build.sh ovmf-perf)", 2)
    work = args.work or tempfile.mkdtemp(prefix="pelorin-bench-")
    results = []
    for case in CASES:
        if args.case and case[0] not in args.case:
            continue
        runs = [boot(args, case, os.path.join(work, f"{case[0]}-{n}")) for n in range(args.boots)]
        results.append(summary(case[0], case[1], runs))
        res = results[-1]
        if not args.json:
            p, s, r = res["pelorin"], res["silent"], res["record"]
            ratio = "-" if res["ratio"] is None else f"{res['ratio']:.2f}"
            print(f"boot cost: {res['case']}: Pelorin {us(p and p['median'])} us, silent baseline "
                  f"{us(s and s['median'])} us, record baseline {us(r and r['median'])} us, ratio {ratio}")
            print(f"  min..max over {res['boots']} boots: Pelorin {us(p and p['min'])}..{us(p and p['max'])} us, "
                  f"silent {us(s and s['min'])}..{us(s and s['max'])} us, "
                  f"record {us(r and r['min'])}..{us(r and r['max'])} us")
            rank = res["rank"]["median"] if res["rank"] else None
            share = "-" if res["dxeShare"] is None else f"{100 * res['dxeShare']:.2f}%"
            print(f"  Pelorin rank {us(rank)} of {us(res['images']['median'])} DXE images "
                  f"(median image {us(res['medianImageUs']['median'])} us), {share} of the DXE phase "
                  f"({us(res['dxeUs']['median'])} us); boot {res['bootSeconds']['median']:.1f} s")
            if args.phases:
                for name, value in res["phases"].items():
                    print(f"  phase {name}: {value:.0f} us")
            sys.stdout.flush()
    if args.json:
        print(json.dumps(results, indent=2))
    if not args.work:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
