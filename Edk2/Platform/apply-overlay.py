#!/usr/bin/env python3
"""Writes the test platform: copies of OVMF's OvmfPkgX64.dsc and .fdf with
Pelorin's overlay (Pelorin.dsc.inc, Pelorin.fdf.inc next to this script)
applied, and the APEI tables the volume carries.

What changes in the copies, and nothing else:
  .dsc  [Defines]: OUTPUT_DIRECTORY Build/OvmfPelorinX64, FLASH_DEFINITION
        the copied .fdf, PREBUILD (the derived BaseLib), APEI_SSDT_DIR;
        at the end: !include PelorinPkg/Edk2/Platform/Pelorin.dsc.inc,
        !include PelorinPkg/Edk2/TestPlatform/TestPlatform.dsc.inc and
        !include PelorinPkg/Edk2/Platform/Guards.dsc.inc and
        !include PelorinPkg/Edk2/Platform/TestBuild.dsc.inc (no LTO, no
        debug information), then a second
        instance of OVMF's DXE core (its own FILE_GUID, OVMF's library
        overrides, PcdHeapGuardPropertyMask 0x8F)
  .fdf  includes named relative to OvmfPkg get the OvmfPkg/ prefix (the
        copy lives elsewhere); at the end of [FV.DXEFV]:
        !include PelorinPkg/Edk2/Platform/Pelorin.fdf.inc,
        !include PelorinPkg/Edk2/TestPlatform/TestPlatformDxe.fdf.inc and
        !include PelorinPkg/Edk2/Platform/Guards.fdf.inc;
        at the end of [FV.PEIFV]:
        !include PelorinPkg/Edk2/TestPlatform/TestPlatformPei.fdf.inc;
        before the rules, the head-guard flash device: [FD.OVMF_CODE_HEAD_GUARD],
        [FV.FVMAIN_COMPACT_HEAD_GUARD] and [FV.DXEFV_HEAD_GUARD], copies of
        OVMF's OVMF_CODE, FVMAIN_COMPACT and DXEFV (the latter as Pelorin's
        overlay leaves it) with the second DXE core in place of the first:
        one build makes both OVMF_CODE.fd and OVMF_CODE_HEAD_GUARD.fd

With --variant performance the copies are named OvmfPelorinPerfX64 (output
Build/OvmfPelorinPerfX64) and also include Performance.dsc.inc and
Performance.fdf.inc (EDK II's performance records, the baseline drivers and
the boot performance table reader of scripts/boot-bench.sh), without the
memory guards, the head-guard device and TestBuild.dsc.inc; with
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
# FILE_GUID of the head-guard DXE core (head_guard_core).
HEAD_GUARD_CORE_GUID = "B1C4E0D2-5F3A-4E69-9D27-8A61C3F0B745"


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


def section(text, header, where):
    """The text of the section `header` (e.g. "FV.DXEFV"): its header line up
    to the next section's."""
    m = re.search(rf"^\[{re.escape(header)}\]\s*$", text, re.M)
    if m is None:
        fail(f"{where}: no [{header}] section")
    nxt = re.search(r"^\[", text[m.end():], re.M)
    return text[m.start():m.end() + (nxt.start() if nxt else len(text) - m.end())]


def head_guard_core(dsc, where):
    """A second instance of OVMF's DXE core, with PcdHeapGuardPropertyMask
    0x8F (pool next to the head guard), under its own FILE_GUID, as OVMF
    builds its uniprocessor CpuDxe: OVMF's own <LibraryClasses> for it, and
    the guard PCD."""
    m = re.search(r"^\s*MdeModulePkg/Core/Dxe/DxeMain\.inf\s*\{(.*?)^\s*\}", dsc, re.M | re.S)
    if m is None:
        fail(f"{where}: no MdeModulePkg/Core/Dxe/DxeMain.inf component with a {{ }} block")
    return ("\n#\n# The DXE core of OVMF_CODE_HEAD_GUARD.fd (Guards.dsc.inc; applied by apply-overlay.py).\n#\n"
            "[Components.X64]\n"
            "  MdeModulePkg/Core/Dxe/DxeMain.inf {\n"
            "    <Defines>\n"
            f"      FILE_GUID = {HEAD_GUARD_CORE_GUID}\n"
            "    <PcdsFixedAtBuild>\n"
            "      gEfiMdeModulePkgTokenSpaceGuid.PcdHeapGuardPropertyMask|0x8F"
            f"{m.group(1).rstrip()}\n"
            "  }\n")


def copy_section(fdf, header, copy, pattern, replacement, line, where):
    """A copy of section `header` named `copy`, with its single line
    matching `pattern` replaced (fails naming `line` when there is not
    exactly one)."""
    text = section(fdf, header, where)
    if len(re.findall(pattern, text, re.M)) != 1:
        fail(f"{where}: [{header}] has no single {line} line")
    text = re.sub(pattern, replacement, text, flags=re.M)
    return text.replace(f"[{header}]", f"[{copy}]", 1)


def head_guard_flash(fdf, where):
    """`fdf` with the head-guard flash device: OVMF_CODE_HEAD_GUARD, whose
    compressed volume holds a copy of DXEFV with the head-guard DXE core in
    place of OVMF's. The same PEI volume, SEC volume and layout."""
    dxefv = copy_section(fdf, "FV.DXEFV", "FV.DXEFV_HEAD_GUARD", r"^(\s*INF\s+)(MdeModulePkg/Core/Dxe/DxeMain\.inf\s*)$",
                         rf"\g<1>FILE_GUID = {HEAD_GUARD_CORE_GUID} \g<2>", "INF MdeModulePkg/Core/Dxe/DxeMain.inf", where)
    # SEC decompresses the compressed volume into the MEMFD layout and
    # checks that it fills it exactly: the copy is sized as DXEFV's region
    # there (GenFds sizes a volume of no region to its contents).
    memfd = section(fdf, "FD.MEMFD", where)
    region = re.search(r"^\s*(0x[0-9A-Fa-f]+)\s*\|\s*(0x[0-9A-Fa-f]+)\s*\n[^\n]*\n\s*FV\s*=\s*DXEFV\s*$", memfd, re.M)
    block = re.search(r"^(\s*BlockSize\s*=\s*)(0x[0-9A-Fa-f]+)\s*$", dxefv, re.M)
    if region is None or block is None or re.search(r"^\s*NumBlocks\s*=", dxefv, re.M):
        fail(f"{where}: no DXEFV region in [FD.MEMFD], or [FV.DXEFV] without a single BlockSize")
    size, block_size = int(region.group(2), 16), int(block.group(2), 16)
    if size % block_size:
        fail(f"{where}: DXEFV's region (0x{size:X}) is not a whole number of its blocks (0x{block_size:X})")
    dxefv = dxefv[:block.end()] + f"\nNumBlocks          = 0x{size // block_size:X}" + dxefv[block.end():]
    compact = copy_section(fdf, "FV.FVMAIN_COMPACT", "FV.FVMAIN_COMPACT_HEAD_GUARD",
                           r"^(\s*SECTION\s+FV_IMAGE\s*=\s*)DXEFV\s*$", r"\g<1>DXEFV_HEAD_GUARD",
                           "SECTION FV_IMAGE = DXEFV", where)
    code = copy_section(fdf, "FD.OVMF_CODE", "FD.OVMF_CODE_HEAD_GUARD", r"^(\s*FV\s*=\s*)FVMAIN_COMPACT\s*$",
                        r"\g<1>FVMAIN_COMPACT_HEAD_GUARD", "FV = FVMAIN_COMPACT", where)
    at = re.search(r"^\[Rule\.", fdf, re.M)
    if at is None:
        fail(f"{where}: no [Rule.*] section")
    added = ("#\n# The head-guard flash device (Guards.dsc.inc; applied by apply-overlay.py).\n#\n"
             + code.rstrip("\n") + "\n\n" + compact.rstrip("\n") + "\n\n" + dxefv.rstrip("\n") + "\n\n")
    return fdf[:at.start()] + added + fdf[at.start():]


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
        # The memory guards and the test platform's build options; the
        # performance variant measures without either, built as OVMF builds.
        dsc_includes.append("PelorinPkg/Edk2/Platform/Guards.dsc.inc")
        dsc_includes.append("PelorinPkg/Edk2/Platform/TestBuild.dsc.inc")
        dxe_includes.append("PelorinPkg/Edk2/Platform/Guards.fdf.inc")

    out = os.path.abspath(args.out)
    rel = os.path.relpath(out, os.path.abspath(args.workspace)).replace(os.sep, "/")
    if rel.startswith(".."):
        fail(f"{out} is not inside the workspace {args.workspace}")
    os.makedirs(os.path.join(out, "Acpi"), exist_ok=True)

    dsc_in = os.path.join(args.ovmf, "OvmfPkgX64.dsc")
    fdf_in = os.path.join(args.ovmf, "OvmfPkgX64.fdf")
    dsc = open(dsc_in, encoding="utf-8").read()
    dsc = replace_once(dsc, r"^(\s*OUTPUT_DIRECTORY\s*=\s*)Build/OvmfX64\s*$", rf"\g<1>Build/{name}", dsc_in)
    dsc = replace_once(dsc, r"^(\s*FLASH_DEFINITION\s*=\s*)OvmfPkg/OvmfPkgX64\.fdf\s*$",
                       rf"\g<1>{rel}/{name}.fdf\n"
                       "  PREBUILD                       = python3 PelorinPkg/Library/BaseLib/DeriveBaseLib.py\n"
                       f"  DEFINE APEI_SSDT_DIR           = {rel}/Acpi", dsc_in)
    dsc = dsc.rstrip("\n") + ("\n\n#\n# Pelorin (applied by PelorinPkg/Edk2/Platform/apply-overlay.py).\n#\n"
                              + "".join(f"!include {inc}\n" for inc in dsc_includes))
    if args.variant is None:
        dsc = dsc.rstrip("\n") + "\n" + head_guard_core(dsc, dsc_in)

    fdf = open(fdf_in, encoding="utf-8").read()
    fdf = re.sub(r"^(\s*!include\s+)(?!\$\()(?![A-Za-z0-9_]+Pkg/)(\S+)", r"\g<1>OvmfPkg/\g<2>", fdf, flags=re.M)
    fdf = append_to_section(fdf, "DXEFV", dxe_includes, fdf_in)
    fdf = append_to_section(fdf, "PEIFV", ["PelorinPkg/Edk2/TestPlatform/TestPlatformPei.fdf.inc"], fdf_in)
    if args.variant is None:
        fdf = head_guard_flash(fdf, fdf_in)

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
