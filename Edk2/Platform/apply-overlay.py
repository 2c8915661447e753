#!/usr/bin/env python3
"""Writes the test platform: copies of OVMF's OvmfPkgX64.dsc and .fdf with
Pelorin's overlay (Pelorin.dsc.inc, Pelorin.fdf.inc next to this script)
applied, and the APEI tables the volume carries.

What changes in the copies, and nothing else:
  .dsc  [Defines]: OUTPUT_DIRECTORY Build/OvmfPelorinX64 (with -D
        PELORIN_HEAD_GUARD Build/OvmfPelorinX64HeadGuard), FLASH_DEFINITION
        the copied .fdf, PREBUILD (the derived BaseLib), APEI_SSDT_DIR;
        at the end: !include PelorinPkg/Edk2/Platform/Pelorin.dsc.inc,
        !include PelorinPkg/Edk2/TestPlatform/TestPlatform.dsc.inc and
        !include PelorinPkg/Edk2/Platform/Guards.dsc.inc
  .fdf  includes named relative to OvmfPkg get the OvmfPkg/ prefix (the
        copy lives elsewhere); at the end of [FV.DXEFV]:
        !include PelorinPkg/Edk2/Platform/Pelorin.fdf.inc,
        !include PelorinPkg/Edk2/TestPlatform/TestPlatformDxe.fdf.inc and
        !include PelorinPkg/Edk2/Platform/Guards.fdf.inc;
        at the end of [FV.PEIFV]:
        !include PelorinPkg/Edk2/TestPlatform/TestPlatformPei.fdf.inc

With --variant performance the copies are named OvmfPelorinPerfX64 (output
Build/OvmfPelorinPerfX64) and also include Performance.dsc.inc and
Performance.fdf.inc (EDK II's performance records, the baseline drivers and
the boot performance table reader of scripts/boot-bench.sh); with
--variant measure they are that variant named OvmfPelorinPerfMeasureX64
that also includes Measure.dsc.inc (the module's phase records).

Usage: apply-overlay.py --ovmf EDK2/OvmfPkg --out WORKSPACE/Platform/OvmfPelorin
                        --workspace WORKSPACE --acpi FIXTURES/Acpi
                        [--variant performance|measure]
Files are rewritten only when their content changes.
"""

import argparse
import os
import re
import sys

TABLES = ["ApeiSsdt1.aml", "ApeiSsdt2.aml", "OtherSsdt.aml"]
NAME = "OvmfPelorinX64"


def fail(text):
    print(f"apply-overlay: error: {text}", file=sys.stderr)
    sys.exit(1)


def replace_once(text, pattern, replacement, what):
    new, count = re.subn(pattern, replacement, text, count=1, flags=re.M)
    if count != 1:
        fail(f"{what}: no line matching {pattern!r} (another OVMF release?)")
    return new


def write_if_changed(path, data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except FileNotFoundError:
        pass
    with open(path + ".tmp", "wb") as f:
        f.write(data)
    os.replace(path + ".tmp", path)


def append_to_section(fdf, volume, includes, where):
    """`fdf` with !include lines for `includes` at the end of [FV.<volume>]."""
    m = re.search(rf"^\[FV\.{volume}\]\s*$", fdf, re.M)
    if m is None:
        fail(f"{where}: no [FV.{volume}] section")
    nxt = re.search(r"^\[", fdf[m.end():], re.M)
    at = m.end() + (nxt.start() if nxt else len(fdf) - m.end())
    lines = "".join(f"!include {name}\n" for name in includes)
    return (fdf[:at].rstrip("\n") + "\n\n#\n# Pelorin (applied by PelorinPkg/Edk2/Platform/apply-overlay.py).\n#\n"
            + lines + "\n" + fdf[at:])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ovmf", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--workspace", required=True)
    ap.add_argument("--acpi", required=True)
    ap.add_argument("--variant", choices=["performance", "measure"])
    args = ap.parse_args()
    name = NAME
    dsc_includes = ["PelorinPkg/Edk2/Platform/Pelorin.dsc.inc", "PelorinPkg/Edk2/TestPlatform/TestPlatform.dsc.inc"]
    dxe_includes = ["PelorinPkg/Edk2/Platform/Pelorin.fdf.inc", "PelorinPkg/Edk2/TestPlatform/TestPlatformDxe.fdf.inc"]
    if args.variant in ("performance", "measure"):
        name = "OvmfPelorinPerfX64"
        dsc_includes.append("PelorinPkg/Edk2/Platform/Performance.dsc.inc")
        dxe_includes.append("PelorinPkg/Edk2/Platform/Performance.fdf.inc")
        if args.variant == "measure":
            name = "OvmfPelorinPerfMeasureX64"
            dsc_includes.append("PelorinPkg/Edk2/Platform/Measure.dsc.inc")
    else:
        # The memory guards; the performance variant measures without them.
        dsc_includes.append("PelorinPkg/Edk2/Platform/Guards.dsc.inc")
        dxe_includes.append("PelorinPkg/Edk2/Platform/Guards.fdf.inc")

    out = os.path.abspath(args.out)
    rel = os.path.relpath(out, os.path.abspath(args.workspace)).replace(os.sep, "/")
    if rel.startswith(".."):
        fail(f"{out} is not inside the workspace {args.workspace}")
    os.makedirs(os.path.join(out, "Acpi"), exist_ok=True)

    dsc_in = os.path.join(args.ovmf, "OvmfPkgX64.dsc")
    fdf_in = os.path.join(args.ovmf, "OvmfPkgX64.fdf")
    dsc = open(dsc_in, encoding="utf-8").read()
    dsc = replace_once(dsc, r"^(\s*)OUTPUT_DIRECTORY(\s*=\s*)Build/OvmfX64\s*$",
                       rf"!ifdef $(PELORIN_HEAD_GUARD)\n\g<1>OUTPUT_DIRECTORY\g<2>Build/{name}HeadGuard\n"
                       rf"!else\n\g<1>OUTPUT_DIRECTORY\g<2>Build/{name}\n!endif", dsc_in)
    dsc = replace_once(dsc, r"^(\s*FLASH_DEFINITION\s*=\s*)OvmfPkg/OvmfPkgX64\.fdf\s*$",
                       rf"\g<1>{rel}/{name}.fdf\n"
                       "  PREBUILD                       = python3 PelorinPkg/Library/BaseLib/DeriveBaseLib.py\n"
                       f"  DEFINE APEI_SSDT_DIR           = {rel}/Acpi", dsc_in)
    dsc = dsc.rstrip("\n") + ("\n\n#\n# Pelorin (applied by PelorinPkg/Edk2/Platform/apply-overlay.py).\n#\n"
                              + "".join(f"!include {inc}\n" for inc in dsc_includes))

    fdf = open(fdf_in, encoding="utf-8").read()
    fdf = re.sub(r"^(\s*!include\s+)(?!\$\()(?![A-Za-z0-9_]+Pkg/)(\S+)", r"\g<1>OvmfPkg/\g<2>", fdf, flags=re.M)
    fdf = append_to_section(fdf, "DXEFV", dxe_includes, fdf_in)
    fdf = append_to_section(fdf, "PEIFV", ["PelorinPkg/Edk2/TestPlatform/TestPlatformPei.fdf.inc"], fdf_in)

    write_if_changed(os.path.join(out, f"{name}.dsc"), dsc)
    write_if_changed(os.path.join(out, f"{name}.fdf"), fdf)
    for table in TABLES:
        source = os.path.join(args.acpi, table)
        if not os.path.isfile(source):
            fail(f"{source} is missing (build the host tree first: the ACPI fixtures come from iasl)")
        write_if_changed(os.path.join(out, "Acpi", table), open(source, "rb").read())
    print(os.path.join(rel, f"{name}.dsc"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
