#!/usr/bin/env python3
"""Sizes of Pelorin.efi as this tree builds it and as EDK II builds it with
each tool chain and target, side by side:

  SizeReport.py --ours build/Firmware/Pelorin.efi --out REPORT.txt
                NAME=SIZES.json ...

Each SIZES.json is what CheckEdk2Build.py --sizes wrote. The table goes to
REPORT.txt and to standard output.
"""
import argparse
import json
import os
import sys

import pefile


def ours(path):
    pe = pefile.PE(path, fast_load=True)
    return {"fileSize": os.path.getsize(path), "sizeOfImage": pe.OPTIONAL_HEADER.SizeOfImage,
            "sections": {s.Name.rstrip(b"\0").decode(): s.Misc_VirtualSize for s in pe.sections}}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ours", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("builds", nargs="+", help="NAME=SIZES.json")
    args = ap.parse_args()
    rows = [("this tree (clang, lld-link)", ours(args.ours))]
    missing = []
    for item in args.builds:
        name, _, path = item.partition("=")
        if os.path.isfile(path):
            rows.append((f"EDK II {name}", json.load(open(path))))
        else:
            missing.append(name)
    lines = ["Pelorin.efi by build (bytes; .text and .data are virtual sizes)",
             f"  {'build':<36}{'file':>8}{'image':>8}{'.text':>8}{'.data':>8}{'.rdata':>8}"]
    for name, r in rows:
        s = r["sections"]
        lines.append(f"  {name:<36}{r['fileSize']:>8}{r['sizeOfImage']:>8}{s.get('.text', 0):>8}"
                     f"{s.get('.data', 0):>8}{s.get('.rdata', 0):>8}")
    for name in missing:
        lines.append(f"  EDK II {name:<29} (not built)")
    text = "\n".join(lines) + "\n"
    with open(args.out, "w") as f:
        f.write(text)
    sys.stdout.write(text)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
