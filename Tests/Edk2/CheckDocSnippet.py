#!/usr/bin/env python3
"""The platform .dsc lines docs/Integrating.md gives an integrator are the
lines the test platform builds with (Edk2/Platform/Pelorin.dsc.inc), apart
from the test platform's own two (the capture driver and
PcdStatusCodeUseSerial):

  CheckDocSnippet.py --doc docs/Integrating.md --overlay Edk2/Platform/Pelorin.dsc.inc
  CheckDocSnippet.py --self-test

Compared are the entries, each under the section (or component scope) it
is in: library mappings (Class|Path), PCD lines, components and their
scopes' entries. Comments, `...` and blank lines do not count, nor do
section qualifiers ([LibraryClasses.common] is [LibraryClasses]). Exit
status 1 with the differences.
"""

import argparse
import re
import sys

TEST_PLATFORM_ONLY = ("PcdStatusCodeUseSerial", "StatusCodeCapture")


def entries(text):
    """(section, scope, entry) of every entry of a .dsc text."""
    out = []
    section = ""
    scope = ""
    component = ""
    for raw in text.splitlines():
        line = raw.split("#", 1)[0].strip()
        if not line or line == "...":
            continue
        m = re.fullmatch(r"\[([A-Za-z]+)[^\]]*\]", line)
        if m:
            section, scope, component = m.group(1), "", ""
            continue
        if line.endswith("{"):
            component = line[:-1].strip()
            out.append((section, "", component))
            continue
        if line == "}":
            component, scope = "", ""
            continue
        m = re.fullmatch(r"<(\w+)>", line)
        if m:
            scope = m.group(1)
            continue
        where = f"{component} <{scope}>" if component else ""
        out.append((section, where, re.sub(r"\s+", " ", line)))
    return out


def doc_snippet(doc):
    m = re.search(r"^### Platform `\.dsc`\s*\n+```ini\n(.*?)^```", doc, re.S | re.M)
    return m.group(1) if m else None


def compare(doc_text, overlay_text):
    snippet = doc_snippet(doc_text)
    if snippet is None:
        return ["docs: no ```ini block under '### Platform `.dsc`'"]
    doc = [e for e in entries(snippet) if e[0] != "Defines"]
    overlay = [e for e in entries(overlay_text) if not any(t in e[2] for t in TEST_PLATFORM_ONLY)]
    problems = [f"in the guide, not in the overlay: [{s}] {w} {e}".replace("  ", " ") for s, w, e in doc
                if (s, w, e) not in overlay]
    problems += [f"in the overlay, not in the guide: [{s}] {w} {e}".replace("  ", " ") for s, w, e in overlay
                 if (s, w, e) not in doc]
    return problems


def self_test():
    overlay = ("[LibraryClasses]\n  A|P/A.inf\n[PcdsFixedAtBuild]\n  g.PcdStatusCodeUseSerial|TRUE\n"
               "[Components.X64]\n  P/D.inf {\n    <LibraryClasses>\n      B|P/B.inf  # why\n  }\n"
               "  P/StatusCodeCapture.inf\n")
    doc = ("### Platform `.dsc`\n\n```ini\n[Defines]\n  PREBUILD = x\n[LibraryClasses.common]\n  # c\n  A|P/A.inf\n"
           "[Components.X64]\n  P/D.inf {\n    <LibraryClasses>\n      B|P/B.inf\n  }\n```\n")
    cases = [
        ("same", doc, 0),
        ("extra mapping", doc.replace("  A|P/A.inf\n", "  A|P/A.inf\n  C|P/C.inf\n"), 1),
        ("missing mapping", doc.replace("  A|P/A.inf\n", ""), 1),
        ("scope moved", doc.replace("    <LibraryClasses>\n      B|P/B.inf\n", "    <LibraryClasses>\n").replace(
            "[Components.X64]", "[LibraryClasses]\n  B|P/B.inf\n[Components.X64]"), 2),
        ("no block", "### Platform `.dsc`\n\ntext\n", 1),
    ]
    failed = 0
    for name, text, want in cases:
        got = len(compare(text, overlay))
        if got != want:
            print(f"self-test {name}: {got} differences, expected {want}: {compare(text, overlay)}")
            failed += 1
    print("self-test: " + ("passed" if not failed else f"{failed} failed"))
    return 1 if failed else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--doc")
    ap.add_argument("--overlay")
    ap.add_argument("--self-test", action="store_true")
    args = ap.parse_args()
    if args.self_test:
        return self_test()
    if not args.doc or not args.overlay:
        ap.error("--doc and --overlay are required")
    with open(args.doc, encoding="utf-8") as f:
        doc = f.read()
    with open(args.overlay, encoding="utf-8") as f:
        overlay = f.read()
    problems = compare(doc, overlay)
    print("\n".join(problems) if problems else f"{args.doc}: the .dsc lines are those of {args.overlay}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
