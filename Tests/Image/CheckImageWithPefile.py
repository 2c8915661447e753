#!/usr/bin/env python3
"""Checks Pelorin.efi with Debian's pefile module, a PE reader independent
of this tree and of LLVM:
  machine 0x8664, PE32+ magic 0x20B, subsystem 11, entry point at
  _ModuleEntryPoint (from the linker map), base relocations present, no
  import table, a CodeView RSDS debug entry whose path ends in Pelorin.pdb,
  no section both writable and executable.
Usage: CheckImageWithPefile.py Pelorin.efi Pelorin.map
"""
import re
import sys

import pefile

image_path, map_path = sys.argv[1], sys.argv[2]
pe = pefile.PE(image_path)
problems = []


def check(condition, text):
    if not condition:
        problems.append(text)


check(pe.FILE_HEADER.Machine == 0x8664, f"machine 0x{pe.FILE_HEADER.Machine:X}")
check(pe.OPTIONAL_HEADER.Magic == 0x20B, f"magic 0x{pe.OPTIONAL_HEADER.Magic:X}")
check(pe.OPTIONAL_HEADER.Subsystem == 11, f"subsystem {pe.OPTIONAL_HEADER.Subsystem}")

entry = None
for line in open(map_path, encoding="utf-8", errors="replace"):
    m = re.match(r"^\s*[0-9a-fA-F]{4}:[0-9a-fA-F]{8}\s+_ModuleEntryPoint\s+([0-9a-fA-F]{16})\s", line)
    if m:
        entry = int(m.group(1), 16) - pe.OPTIONAL_HEADER.ImageBase
check(entry is not None and pe.OPTIONAL_HEADER.AddressOfEntryPoint == entry,
      f"entry point 0x{pe.OPTIONAL_HEADER.AddressOfEntryPoint:X}, _ModuleEntryPoint at {entry}")

relocs = getattr(pe, "DIRECTORY_ENTRY_BASERELOC", [])
check(sum(len(block.entries) for block in relocs) > 0, "no base relocations")
check(not hasattr(pe, "DIRECTORY_ENTRY_IMPORT"), "import table present")
dirs = pe.OPTIONAL_HEADER.DATA_DIRECTORY
check(dirs[1].Size == 0, "import directory not empty")

rsds = [d for d in getattr(pe, "DIRECTORY_ENTRY_DEBUG", [])
        if d.struct.Type == 2 and d.entry is not None and d.entry.name == "CV_INFO_PDB70"]
check(len(rsds) == 1, f"{len(rsds)} RSDS entries")
if rsds:
    path = rsds[0].entry.PdbFileName.rstrip(b"\0").decode("utf-8", "replace")
    check(re.search(r"(^|[/\\])Pelorin\.pdb$", path) is not None, f"PDB path {path!r}")

for s in pe.sections:
    name = s.Name.rstrip(b"\0").decode("ascii", "replace")
    wx = s.Characteristics & 0x80000000 and s.Characteristics & 0x20000000
    check(not wx, f"section {name} is writable and executable")

if problems:
    print("\n".join(problems))
    sys.exit(1)
print("Pelorin.efi: pefile checks passed")
