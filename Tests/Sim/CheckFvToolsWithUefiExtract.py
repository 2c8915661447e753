#!/usr/bin/env python3
"""pelorin-sim fv extract and fv find judged by UEFIExtract (Debian's uefitool-cli).

`fv extract` of Debian's OVMF_CODE_4M.fd must write one .efi for each PE32
section UEFIExtract finds, with the same bodies (compared as a multiset of
SHA-256 digests), and an index.json whose PE32 sections name those files;
`fv find` must find the DXE core by its GUID (exit 0, inside the volume
that UEFIExtract decompresses) and exit 1 for a GUID that is not there.
Works in a directory of its own. Exits 77 (skipped) when the image or
UEFIExtract is not installed.

  CheckFvToolsWithUefiExtract.py PELORIN_SIM [IMAGE]
"""
import collections
import hashlib
import json
import pathlib
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
DXE_CORE = "D6A2CB7F-6A18-4E2F-B43B-9920A733700A"
ABSENT = "D6A2CB7F-6A18-4E2F-B43B-9920A733700B"


def digests(paths):
    return collections.Counter(hashlib.sha256(p.read_bytes()).hexdigest() for p in paths)


def uefiextract_pe32_bodies(image, work):
    copy = work / "ue.fd"
    shutil.copyfile(image, copy)
    subprocess.run(["UEFIExtract", copy.name, "all"], cwd=work, capture_output=True, check=False)
    dump = work / "ue.fd.dump"
    if not dump.is_dir():
        raise SystemExit(f"UEFIExtract wrote no dump of {image}")
    bodies = []
    for info in dump.rglob("info.txt"):
        lines = info.read_text(encoding="latin-1").splitlines()
        if "Type: Section" in lines and "Subtype: PE32 image" in lines:
            bodies.append(info.parent / "body.bin")
    return bodies


def index_paths(node, kind, out):
    """The paths index.json gives the sections of type `kind`."""
    if isinstance(node, dict):
        if node.get("type") == kind and "length" in node and "path" in node:
            out.append(node["path"])
        for value in node.values():
            index_paths(value, kind, out)
    elif isinstance(node, list):
        for value in node:
            index_paths(value, kind, out)
    return out


def main():
    sim = pathlib.Path(sys.argv[1]).resolve()
    image = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else "/usr/share/OVMF/OVMF_CODE_4M.fd")
    if not image.is_file():
        print(f"{image} is not installed (Debian package ovmf): skipped")
        return SKIP
    if shutil.which("UEFIExtract") is None:
        print("UEFIExtract is not installed (Debian package uefitool-cli; scripts/bootstrap.sh installs it): skipped")
        return SKIP
    failures = []
    with tempfile.TemporaryDirectory(prefix="pelorin-fvtools-") as tmp:
        work = pathlib.Path(tmp)
        theirs = uefiextract_pe32_bodies(image, work)
        out = work / "ours"
        run = subprocess.run([sim, "fv", "extract", image, "--out", out], capture_output=True, text=True)
        if run.returncode != 0:
            raise SystemExit(f"fv extract exited {run.returncode}: {run.stderr}")
        ours = sorted(out.rglob("*.efi"))
        print(f"PE32 sections: UEFIExtract {len(theirs)}, fv extract {len(ours)} .efi files")
        if len(ours) != len(theirs):
            failures.append(f"{len(ours)} .efi files written, UEFIExtract counts {len(theirs)} PE32 sections")
        if digests(ours) != digests(theirs):
            failures.append("the .efi files are not the PE32 bodies UEFIExtract extracts")
        indexed = index_paths(json.loads((out / "index.json").read_text()), "PE32", [])
        if sorted(out / p for p in indexed) != ours:
            failures.append(f"index.json names {len(indexed)} PE32 files, not the {len(ours)} written")

        found = subprocess.run([sim, "fv", "find", "--json", image, DXE_CORE], capture_output=True, text=True)
        matches = json.loads(found.stdout)["matches"] if found.returncode == 0 else []
        files = [m for m in matches if m["kind"] == "file"]
        if found.returncode != 0 or len(files) != 1 or files[0]["location"][-1].get("name") != "DxeCore":
            failures.append(f"fv find {DXE_CORE}: exit {found.returncode}, {len(files)} file matches: {found.stdout}")
        elif not any((out / files[0]["path"]).glob("*-PE32.efi")):
            failures.append(f"fv find places the DXE core at {files[0]['path']}, where fv extract wrote no image")
        else:
            print(f"fv find {DXE_CORE}: {files[0]['path']}")
        absent = subprocess.run([sim, "fv", "find", image, ABSENT], capture_output=True, text=True)
        if absent.returncode != 1:
            failures.append(f"fv find {ABSENT} (not in the image) exited {absent.returncode}, not 1")
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
