#!/usr/bin/env python3
"""The figures docs/Integrating.md states per EDK II release, from what the
edk2 tests measured: the size of Pelorin.efi for each tool chain and target
(CheckEdk2Build.py --sizes) and the assertion texts the test platform
printed on COM1 (Edk2DifferentialTests, PELORIN_EDK2_FACTS). The block
between the two marker lines of the document must be the one written from
the measurements:

  Edk2Figures.py --doc docs/Integrating.md --sizes SIZES_DIR --facts FACTS_DIR
                 [--out BLOCK.md] [--update]
  Edk2Figures.py --self-test

SIZES_DIR/<release>/<TARGET>_<TOOLCHAIN>.json and FACTS_DIR/<release>.json
are the tests' outputs. An EDK II image embeds the absolute paths of its
build (the debug entry's file name; with 2022.11 the assertions' file
names), so its size depends on the length of the workspace's path: sizes
are compared only where that length is the document's, and otherwise the
document's sizes stand (a note says so). --update writes the block into
the document. Exit status 1 when the document differs, 2 on bad input.
"""

import argparse
import json
import os
import re
import shutil
import sys

BEGIN = "<!-- figures: written by Tests/Edk2/Edk2Figures.py from the edk2 tests; do not edit by hand -->"
END = "<!-- end of figures -->"
RELEASES = ["2022.11", "2025.02"]
TOOLCHAIN_ORDER = ["GCC", "GCC5", "CLANGPDB", "CLANGDWARF"]
TARGETS = ["DEBUG", "RELEASE"]


def fail(text, status=2):
    print(f"Edk2Figures: error: {text}", file=sys.stderr)
    sys.exit(status)


def load_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except OSError as e:
        fail(f"{path}: {e.strerror} (did the edk2 tests run?)")
    except json.JSONDecodeError as e:
        fail(f"{path}: not JSON: {e}")


def measured_sizes(sizes_dir, release):
    """{(toolchain, target): bytes} and the workspace path length."""
    out = {}
    lengths = set()
    folder = os.path.join(sizes_dir, release)
    if not os.path.isdir(folder):
        fail(f"{folder}: missing (did the package builds of {release} run?)")
    for name in sorted(os.listdir(folder)):
        m = re.fullmatch(r"(DEBUG|RELEASE)_(\w+)\.json", name)
        if m:
            data = load_json(os.path.join(folder, name))
            out[(m.group(2), m.group(1))] = data["fileSize"]
            lengths.add(len(data.get("workspace", "")))
    if len(lengths) != 1:
        fail(f"{folder}: sizes measured in {len(lengths)} workspaces")
    return out, lengths.pop()


def shown(printed, record):
    """A printed record as the guide shows it: one line, the build's own
    directories (2022.11's absolute paths) as `...`."""
    text = printed.replace("\r", "").strip("\n")
    # A description the record cut short (2022.11's absolute path shares
    # the record's buffer with it) is shown as the build compiled it.
    recorded, compiled = record.get("description"), record.get("compiledDescription")
    if recorded and compiled and compiled.startswith(recorded) and text.endswith(recorded):
        text = text[:len(text) - len(recorded)] + compiled
    path = record.get("file")
    if path and "/" in path:
        for anchor in ("/X64/PelorinPkg/", "/PelorinPkg/"):
            at = path.find(anchor)
            if at >= 0:
                text = text.replace(path, "..." + path[at:])
                break
    return text


def size_rows(release, sizes):
    rows = []
    for toolchain in sorted({t for t, _ in sizes}, key=TOOLCHAIN_ORDER.index):
        cells = [f"{sizes[(toolchain, t)]:,}" if (toolchain, t) in sizes else "—" for t in TARGETS]
        rows.append(f"| {release} | `{toolchain}` | " + " | ".join(cells) + " |")
    return rows


def block(releases):
    """The document's block; `releases` holds per release its size rows,
    workspace path length and shown assertion lines."""
    lines = [BEGIN, "", "| Release | Tool chain | DEBUG | RELEASE |", "|---|---|---|---|"]
    for release in RELEASES:
        lines += releases[release]["rows"]
    lengths = ", ".join(f"{releases[r]['length']} characters with {r}" for r in RELEASES)
    lines += ["", f"Sizes in bytes, measured with the workspace at a path of {lengths}."]
    for release in RELEASES:
        lines += ["", f"{release}, on COM1 at every boot of the test platform:", ""]
        lines += [f"    {line}" for line in releases[release]["asserts"]]
    lines += ["", END]
    return "\n".join(lines) + "\n"


def doc_block(text, where):
    begin = text.find(BEGIN)
    end = text.find(END)
    if begin < 0 or end < begin:
        fail(f"{where}: no figures block (the lines {BEGIN!r} ... {END!r})", 1)
    return begin, end + len(END) + 1


def doc_figures(block_text):
    """Size rows and path length per release from a block of the document."""
    out = {}
    for release in RELEASES:
        rows = [line for line in block_text.splitlines() if line.startswith(f"| {release} |")]
        m = re.search(rf"(\d+) characters with {re.escape(release)}", block_text)
        out[release] = {"rows": rows, "length": int(m.group(1)) if m else None}
    return out


def figures(doc, sizes_dir, facts_dir, update, where="document"):
    """(status, the document as it should be, the measured block, notes)."""
    begin, end = doc_block(doc, where)
    documented = doc_figures(doc[begin:end])
    releases = {}
    notes = []
    for release in RELEASES:
        sizes, length = measured_sizes(sizes_dir, release)
        facts = load_json(os.path.join(facts_dir, f"{release}.json"))
        if facts.get("release") != release:
            fail(f"{facts_dir}/{release}.json: written for release {facts.get('release')!r}")
        rows = size_rows(release, sizes)
        if not update and documented[release]["length"] not in (None, length):
            notes.append(f"{release}: sizes not compared (workspace path of {length} characters here, "
                         f"{documented[release]['length']} in the document); measured:\n  " + "\n  ".join(rows))
            rows = documented[release]["rows"]
            length = documented[release]["length"]
        releases[release] = {"rows": rows, "length": length,
                             "asserts": [shown(r["printed"], r) for r in facts["assertions"]]}
    expected = block(releases)
    if doc[begin:end] == expected:
        return 0, doc, expected, notes
    return (0 if update else 1), doc[:begin] + expected + doc[end:], expected, notes


def self_test():
    """The comparison on planted documents and measurements."""
    import tempfile

    work = tempfile.mkdtemp(prefix="edk2-figures-")
    sizes_dir = os.path.join(work, "Sizes")
    facts_dir = os.path.join(work, "Facts")
    os.makedirs(facts_dir)
    for release, workspace in (("2022.11", "/w/edk2/workspace"), ("2025.02", "/w/edk2-2025.02/workspace")):
        os.makedirs(os.path.join(sizes_dir, release))
        for target, size in (("DEBUG", 16000), ("RELEASE", 15936)):
            with open(os.path.join(sizes_dir, release, f"{target}_GCC5.json"), "w") as f:
                json.dump({"fileSize": size, "workspace": workspace}, f)
        path = "/w/edk2/packages/PelorinPkg/Library/F/F.cpp" if release == "2022.11" else "F.cpp"
        with open(os.path.join(facts_dir, f"{release}.json"), "w") as f:
            json.dump({"release": release, "assertions": [
                {"file": path, "line": 691, "description": "x", "printed": f"\r\nDXE_ASSERT!: {path} (691): x\r\n"},
                {"file": "AutoGen.c", "line": 345, "description": "!(a < ", "compiledDescription": "!(a < 0)",
                 "printed": "\r\nDXE_ASSERT!: AutoGen.c (345): !(a < \r\n"}]}, f)
    empty = "# Guide\n\n" + BEGIN + "\n" + END + "\n\ntail\n"
    _, good, measured, _ = figures(empty, sizes_dir, facts_dir, True)
    failed = 0
    cases = [
        ("as measured", good, 0),
        ("a line number", good.replace("(691)", "(649)", 1), 1),
        ("a size", good.replace("16,000", "16,064", 1), 1),
        ("a size, another path length", good.replace("16,000", "16,064", 1).replace("17 characters", "18 characters"), 0),
        ("no block", "# Guide\n", 1),
    ]
    if (".../PelorinPkg/Library/F/F.cpp (691)" not in good or "DXE_ASSERT!: F.cpp (691)" not in good
            or "AutoGen.c (345): !(a < 0)\n" not in good):
        print(f"self-test: the block does not show the assertions as expected:\n{measured}")
        failed += 1
    for name, doc, want in cases:
        try:
            got = figures(doc, sizes_dir, facts_dir, False)[0]
        except SystemExit as e:
            got = 1 if e.code else 0
        if got != want:
            print(f"self-test {name}: status {got}, expected {want}")
            failed += 1
    shutil.rmtree(work, ignore_errors=True)
    print("self-test: " + ("passed" if not failed else f"{failed} failed"))
    return 1 if failed else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--doc")
    ap.add_argument("--sizes")
    ap.add_argument("--facts")
    ap.add_argument("--out")
    ap.add_argument("--update", action="store_true")
    ap.add_argument("--self-test", action="store_true")
    args = ap.parse_args()
    if args.self_test:
        return self_test()
    if not (args.doc and args.sizes and args.facts):
        ap.error("--doc, --sizes and --facts are required")
    with open(args.doc, encoding="utf-8") as f:
        doc = f.read()
    status, new, expected, notes = figures(doc, args.sizes, args.facts, args.update, args.doc)
    if args.out:
        with open(args.out, "w", encoding="utf-8") as f:
            f.write(expected)
    for note in notes:
        print(f"note: {note}")
    if new == doc:
        print(f"{args.doc}: the EDK II figures are the measured ones")
        return 0
    if args.update:
        with open(args.doc, "w", encoding="utf-8") as f:
            f.write(new)
        print(f"{args.doc}: figures written")
        return 0
    print(f"{args.doc}: the EDK II figures differ from the measured ones; measured:\n{expected}")
    return status


if __name__ == "__main__":
    sys.exit(main())
