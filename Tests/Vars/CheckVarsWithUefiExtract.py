#!/usr/bin/env python3
"""pelorin-sim vars judged by UEFIExtract (Debian's uefitool-cli).

Writes variables with `pelorin-sim vars set` and `vars delete` into copies
of the variable stores Debian ships, then has UEFIExtract unpack each
written image: every variable UEFIExtract finds valid must be one that
`vars list` reports live, with the same attributes and data, and the
other way round; the variables written must be among them. Works in a
directory of its own.

  CheckVarsWithUefiExtract.py PELORIN_SIM [STORE...]
"""
import hashlib
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

APEI_GUID = "5D8A3D77-98C5-4548-B168-E516F936C310"
SETUP_GUID = "A04A27F4-DF00-4D42-B552-39511302113D"
DEBUG_CONFIG_GUID = "091AAE73-6D75-479E-8D16-8E38D8C858C6"
GLOBAL_GUID = "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"


def run(*args, cwd=None):
    return subprocess.run(list(map(str, args)), cwd=cwd, check=True, capture_output=True, text=True).stdout


def ours(sim, image):
    listing = json.loads(run(sim, "vars", "list", "--json", image))
    return {
        (v["name"], v["guid"]): (v["attributesValue"], bytes.fromhex(v["data"]))
        for v in listing["variables"]
        if v["live"]
    }


def uefiextract(image, work):
    """The valid VSS entries UEFIExtract finds: (name, GUID) -> (attributes, data)."""
    copy = work / ("ue-" + image.name)
    shutil.copyfile(image, copy)
    subprocess.run(["UEFIExtract", copy.name, "all"], cwd=work, capture_output=True, check=False)
    dump = work / (copy.name + ".dump")
    if not dump.is_dir():
        raise SystemExit(f"UEFIExtract wrote no dump of {image}")
    found = {}
    for info in dump.rglob("info.txt"):
        fields = {}
        # UEFIExtract writes names a byte a character (Latin-1).
        for line in info.read_text(encoding="latin-1").splitlines():
            key, sep, value = line.partition(": ")
            if sep:
                fields.setdefault(key.strip(), value.strip())
        if fields.get("Type") != "VSS entry" or fields.get("Subtype") not in ("Auth", "Standard"):
            continue
        if fields.get("State") not in ("3Fh", "3Eh"):
            continue
        attributes = int(fields["Attributes"].split("h")[0], 16)
        key = (fields["Text"], fields["Variable GUID"])
        found[key] = (attributes, (info.parent / "body.bin").read_bytes())
    return found


def main():
    sim = pathlib.Path(sys.argv[1]).resolve()
    stores = [pathlib.Path(p) for p in sys.argv[2:]] or [
        pathlib.Path("/usr/share/OVMF/OVMF_VARS_4M.fd"),
        pathlib.Path("/usr/share/OVMF/OVMF_VARS.fd"),
        pathlib.Path("/usr/share/OVMF/OVMF_VARS_4M.ms.fd"),
    ]
    if shutil.which("UEFIExtract") is None:
        raise SystemExit("UEFIExtract is not installed (Debian package uefitool-cli; scripts/bootstrap.sh installs it)")
    failures = []
    with tempfile.TemporaryDirectory(prefix="pelorin-vars-") as tmp:
        work = pathlib.Path(tmp)
        setup = work / "setup.bin"
        setup.write_bytes(bytes(0x60) + bytes([6]) + bytes(230 - 0x61))
        for store in stores:
            if not store.is_file():
                failures.append(f"{store}: missing (Debian package ovmf)")
                continue
            base = work / store.name
            shutil.copyfile(store, base)
            digest = hashlib.sha256(base.read_bytes()).hexdigest()
            first = work / ("1-" + store.name)
            written = work / ("2-" + store.name)
            run(sim, "vars", "set", base, "--name", "ApeiConfig", "--guid", APEI_GUID, "--hex", "0134120201",
                "--out", first)
            if hashlib.sha256(base.read_bytes()).hexdigest() != digest:
                failures.append(f"{store.name}: vars set --out changed its input")
            run(sim, "vars", "set", first, "--name", "Setup", "--guid", SETUP_GUID, "--file", setup)
            run(sim, "vars", "set", first, "--name", "ApeiConfig", "--guid", APEI_GUID, "--hex", "0134120203")
            run(sim, "vars", "set", first, "--name", "DebugMessageConfig", "--guid", DEBUG_CONFIG_GUID,
                "--attributes", "nv,bs", "--hex", "0100000000000080", "--out", written)
            run(sim, "vars", "set", written, "--name", "Caf\u00e9", "--guid", GLOBAL_GUID, "--hex", "ff")
            if (("Timeout", GLOBAL_GUID)) in ours(sim, written):
                run(sim, "vars", "delete", written, "--name", "Timeout", "--guid", GLOBAL_GUID)

            mine = ours(sim, written)
            theirs = uefiextract(written, work)
            expected = {
                ("ApeiConfig", APEI_GUID): (7, bytes.fromhex("0134120203")),
                ("Setup", SETUP_GUID): (7, setup.read_bytes()),
                ("DebugMessageConfig", DEBUG_CONFIG_GUID): (3, bytes.fromhex("0100000000000080")),
                ("Caf\u00e9", GLOBAL_GUID): (7, b"\xff"),
            }
            for key, value in expected.items():
                if mine.get(key) != value:
                    failures.append(f"{store.name}: vars list: {key} is {mine.get(key)}, written {value}")
                if theirs.get(key) != value:
                    failures.append(f"{store.name}: UEFIExtract: {key} is {theirs.get(key)}, written {value}")
            if ("Timeout", GLOBAL_GUID) in theirs:
                failures.append(f"{store.name}: UEFIExtract still finds the deleted Timeout")
            for key in sorted(set(mine) | set(theirs)):
                if mine.get(key) != theirs.get(key):
                    failures.append(f"{store.name}: {key}: vars list {mine.get(key)}, UEFIExtract {theirs.get(key)}")
            print(f"{store.name}: {len(mine)} live variables, UEFIExtract agrees on "
                  f"{sum(1 for k in mine if mine[k] == theirs.get(k))}")
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
