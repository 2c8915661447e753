#!/usr/bin/env python3
"""Checks that the host side's dependencies run one way.

Each room of Host/ may include its own headers and those of the rooms
below it (the same order Host/CMakeLists.txt links them in); module code
(Whea/, Library/, Include/, Kit/) includes nothing of Host/ or Tools/.

  check-host-layers.py --root DIR   check the tree
  check-host-layers.py --self-test  show that planted upward includes are caught
"""

import argparse
import pathlib
import re
import sys
import tempfile

# Room -> the rooms it may use (directly or not).
ROOMS = {
    "Base": set(),
    "Formats": {"Base"},
    "Platform": {"Formats", "Base"},
    "Pe": {"Platform", "Formats", "Base"},
    "Scenario": {"Platform", "Formats", "Base"},
    "Runners": {"Scenario", "Platform", "Formats", "Base"},
}
MODULE_DIRS = ("Whea", "Library", "Include", "Kit")
SOURCE_SUFFIXES = {".cpp", ".h"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"((?:Host|Tools)/[^"]+)"', re.MULTILINE)


def sources(root, top):
    base = root / top
    if not base.is_dir():
        return []
    return sorted(p for p in base.rglob("*") if p.suffix in SOURCE_SUFFIXES and p.is_file())


def check(root):
    problems = []
    host = root / "Host"
    for path in sources(root, "Host"):
        relative = path.relative_to(root)
        parts = relative.parts
        if len(parts) < 3 or parts[1] not in ROOMS:
            problems.append(f"{relative}: outside every room of Host/ ({', '.join(ROOMS)})")
            continue
        room = parts[1]
        allowed = ROOMS[room] | {room}
        for target in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            target_parts = target.split("/")
            if target_parts[0] != "Host":
                problems.append(f"{relative}: includes {target} (Host/ does not use Tools/)")
            elif len(target_parts) < 3 or target_parts[1] not in allowed:
                problems.append(f"{relative}: room {room} includes {target}, which is not below it")
    for top in MODULE_DIRS:
        for path in sources(root, top):
            for target in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
                problems.append(f"{path.relative_to(root)}: module code includes {target}")
    if not host.is_dir():
        problems.append("Host/ not found")
    return problems


def self_test():
    plants = [
        ("Host/Formats/Plant.cpp", '#include "Host/Platform/Platform.h"\n'),
        ("Host/Platform/Plant.cpp", '#include "Host/Scenario/Scenario.h"\n'),
        ("Host/Scenario/Plant.h", '  #  include "Host/Runners/QemuRunner.h"\n'),
        ("Host/Base/Plant.cpp", '#include "Host/Formats/FvFormat.h"\n'),
        ("Host/Plant.cpp", "int x;\n"),
        ("Host/Runners/Plant.cpp", '#include "Tools/pelorin-sim/Sim.h"\n'),
        ("Library/Plant/Plant.cpp", '#include "Host/Base/Guid.h"\n'),
    ]
    clean = [
        ("Host/Runners/Ok.cpp", '#include "Host/Scenario/Scenario.h"\n#include "Host/Base/Guid.h"\n'),
        ("Host/Base/Ok.cpp", '#include "Host/Base/Guid.h"\n#include <Uefi.h>\n'),
    ]
    failures = 0
    with tempfile.TemporaryDirectory() as temp:
        root = pathlib.Path(temp)
        for name, text in clean:
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        if check(root):
            print("self-test: a clean tree was refused:", check(root))
            failures += 1
        for name, text in plants:
            path = root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
            found = [p for p in check(root) if p.startswith(name)]
            if not found:
                print(f"self-test: planted {name} was not caught")
                failures += 1
            path.unlink()
    print("self-test:", "failed" if failures else f"{len(plants)} planted faults caught")
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", type=pathlib.Path)
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    if args.self_test:
        return self_test()
    if args.root is None:
        parser.error("--root is required")
    problems = check(args.root.resolve())
    for problem in problems:
        print(problem)
    if problems:
        return 1
    print("host layers: every include runs downward")
    return 0


if __name__ == "__main__":
    sys.exit(main())
