#!/usr/bin/env python3
"""Builds Pelorin.efi a second time, from a copy of the source tree at
another path (a fresh temporary directory) and at another time, and
fails unless it is byte for byte the image of this build. The copy is
configured for the firmware image alone (PELORIN_HOST=OFF) with the same
tools. The image report's SHA-256 must be the image's.

  CheckReproducibleImage.py --source SRC --build BUILD --image IMAGE
      --report-json JSON --cmake CMAKE --generator GEN [--make-program P]
      [--tool VAR=PATH ...] [--jobs N] [--keep]

On a difference, the differing byte ranges are listed with the PE field
they lie in, and any absolute path of either tree found in an image.
Everything is written under one temporary directory, removed at the end
(kept with --keep).
"""

import argparse
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time


def ignore_build_trees(skip):
    """copytree filter: version control, and every build directory (one
    holding CMakeCache.txt, or the given one)."""

    def ignore(directory, names):
        left_out = {".git"} & set(names)
        for name in names:
            path = os.path.join(directory, name)
            if os.path.realpath(path) == skip or os.path.isfile(os.path.join(path, "CMakeCache.txt")):
                left_out.add(name)
        return left_out

    return ignore


def pe_fields(data):
    """(start, end, name) of the fields of a PE image that a build's time
    or path would show in: the COFF time stamp, the checksum, each debug
    directory entry and the record it points to."""
    fields = []
    try:
        lfanew = struct.unpack_from("<I", data, 0x3C)[0]
        fields.append((lfanew + 8, lfanew + 12, "COFF header TimeDateStamp"))
        _, nsections, _, _, _, optsize, _ = struct.unpack_from("<HHIIIHH", data, lfanew + 4)
        opt = lfanew + 24
        fields.append((opt + 64, opt + 68, "optional header CheckSum"))
        debug_rva, debug_size = struct.unpack_from("<II", data, opt + 112 + 8 * 6)
        table = opt + optsize
        for i in range(nsections):
            vsize, va, _, rawptr = struct.unpack_from("<IIII", data, table + 40 * i + 8)
            if va <= debug_rva < va + vsize:
                base = rawptr + debug_rva - va
                for e in range(debug_size // 28):
                    entry = base + 28 * e
                    fields.append((entry + 4, entry + 8, f"debug directory entry {e} TimeDateStamp"))
                    kind, size, _, pointer = struct.unpack_from("<IIII", data, entry + 12)
                    if kind == 2 and data[pointer:pointer + 4] == b"RSDS":
                        fields.append((pointer + 4, pointer + 20, "CodeView record GUID"))
                        fields.append((pointer + 24, pointer + size, "CodeView record PDB path"))
                    else:
                        fields.append((pointer, pointer + size, f"debug directory entry {e} data (type {kind})"))
    except struct.error:
        pass
    return fields


def differences(a, b):
    """Lines naming the byte ranges where a and b differ."""
    ranges = []
    for i in range(max(len(a), len(b))):
        same = i < len(a) and i < len(b) and a[i] == b[i]
        if not same:
            if ranges and ranges[-1][1] == i:
                ranges[-1][1] = i + 1
            else:
                ranges.append([i, i + 1])
    fields = pe_fields(a)
    lines = [f"{sum(e - s for s, e in ranges)} bytes differ in {len(ranges)} ranges"
             + (f" (sizes {len(a)} and {len(b)})" if len(a) != len(b) else "")]
    for start, end in ranges[:20]:
        names = [n for s, e, n in fields if s < end and start < e]
        lines.append(f"  0x{start:05X}..0x{end - 1:05X} ({end - start} bytes)"
                     + (": " + ", ".join(names) if names else ""))
    if len(ranges) > 20:
        lines.append(f"  ... and {len(ranges) - 20} more ranges")
    return lines


def run(args, log):
    with open(log, "ab") as f:
        f.write(("$ " + " ".join(args) + "\n").encode())
        f.flush()
        result = subprocess.run(args, stdout=f, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        with open(log, encoding="utf-8", errors="replace") as f:
            sys.stderr.write(f.read()[-4000:])
        raise SystemExit(f"failed ({result.returncode}): {' '.join(args)}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--source", required=True)
    ap.add_argument("--build", required=True, help="this build's directory (left out of the copy)")
    ap.add_argument("--image", required=True)
    ap.add_argument("--report-json", required=True)
    ap.add_argument("--cmake", required=True)
    ap.add_argument("--generator", required=True)
    ap.add_argument("--make-program")
    ap.add_argument("--tool", action="append", default=[], metavar="VAR=PATH",
                    help="a tool of this build, passed to the copy's configuration")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()

    with open(args.image, "rb") as f:
        image = f.read()
    digest = hashlib.sha256(image).hexdigest()
    with open(args.report_json, encoding="utf-8") as f:
        reported = json.load(f).get("sha256")
    if reported != digest:
        print(f"{args.report_json}: SHA-256 {reported}, but {args.image} has {digest}", file=sys.stderr)
        return 1

    scratch = tempfile.mkdtemp(prefix="pelorin-reproducible-")
    try:
        t0 = time.monotonic()
        # A longer path than most checkouts, so a path that leaks into the
        # image also moves what follows it.
        copy = os.path.join(scratch, "another", "checkout", "of", "pelorin")
        shutil.copytree(args.source, copy, symlinks=True,
                        ignore=ignore_build_trees(os.path.realpath(args.build)))
        build = os.path.join(copy, "build")
        log = os.path.join(scratch, "build.log")
        configure = [args.cmake, "-S", copy, "-B", build, "-G", args.generator,
                     "-DPELORIN_HOST=OFF", "-DPELORIN_FIRMWARE=ON"]
        if args.make_program:
            configure.append(f"-DCMAKE_MAKE_PROGRAM={args.make_program}")
        configure += [f"-D{t}" for t in args.tool]
        run(configure, log)
        t1 = time.monotonic()
        run([args.cmake, "--build", build, "--target", "pelorin_firmware_image", "-j", str(args.jobs)], log)
        t2 = time.monotonic()
        with open(os.path.join(build, "Firmware", "Pelorin.efi"), "rb") as f:
            again = f.read()
        print(f"copy and configure {t1 - t0:.1f} s, image build {t2 - t1:.1f} s (-j{args.jobs})")
        print(f"{args.image}: SHA-256 {digest}")
        print(f"{copy}: SHA-256 {hashlib.sha256(again).hexdigest()}")
        if again == image:
            return 0
        print("the image built from the copy differs:", file=sys.stderr)
        for line in differences(image, again):
            print(line, file=sys.stderr)
        for label, data, tree in (("this build's", image, args.source), ("the copy's", again, copy)):
            if os.path.realpath(tree).encode() in data or tree.encode() in data:
                print(f"{label} image holds the path of its tree ({tree})", file=sys.stderr)
        return 1
    finally:
        if args.keep:
            print(f"kept {scratch}")
        else:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
