#!/usr/bin/env python3
"""The integrator's check with EDK II's own tools (docs/Integrating.md,
"Checking it with EDK II's tools"): one boot of the test platform with
"ApeiConfig" and "Setup" written offline into a copy of its OVMF_VARS.fd,
no boot option and no \\EFI\\BOOT\\BOOTX64.EFI, so that the boot manager
starts OVMF's built-in UEFI Shell, which runs startup.nsh from a FAT drive:
`dmpstore` of both variables and AcpiViewApp (built from ShellPkg) with
`-l` and `-s SSDT`, on the console (COM1, captured), then `reset -s`.

  CheckShellTools.py --firmware FV_DIR --acpiview AcpiViewApp.efi
      --sim pelorin-sim --acpi ACPI_DIR --work DIR [--qemu QEMU]

Checks: the built-in shell has no acpiview command; dmpstore shows both variables with the attributes and bytes
written; acpiview lists two SSDTs and dumps exactly the two ApeiSsdt
tables of the platform's volume (ACPI_DIR/ApeiSsdt1.aml and ApeiSsdt2.aml,
byte for byte, in that order, checksums OK, no error), and not OtherSsdt.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys

APEI_CONFIG_GUID = "5D8A3D77-98C5-4548-B168-E516F936C310"
SETUP_GUID = "A04A27F4-DF00-4D42-B552-39511302113D"
APEI_CONFIG = bytes.fromhex("0134120201")
SETUP = bytes(0x60) + b"\x06" + bytes(230 - 0x61)

# The commands' output goes to the console, which the platform mirrors to
# COM1 (captured in a file): QEMU's fat:rw drive does not keep every file
# the shell writes (a redirected acpiview output of more than one cluster,
# written after other files, was seen by the shell and lost on the host).
# Each command is preceded by a line that starts its part.
COMMANDS = [
    ("builtin", "acpiview -l"),
    ("vars", f"dmpstore ApeiConfig -guid {APEI_CONFIG_GUID}"),
    ("vars", f"dmpstore Setup -guid {SETUP_GUID}"),
    ("tables", "fs0:\\AcpiViewApp.efi -l"),
    ("ssdt", "fs0:\\AcpiViewApp.efi -s SSDT"),
]
MARK = "@@ part "
STARTUP = "".join(f"echo {MARK}{part}\r\n{command}\r\n" for part, command in COMMANDS) + f"echo {MARK}end\r\nreset -s\r\n"


def fail(what):
    print(f"CheckShellTools: {what}", file=sys.stderr)
    sys.exit(1)


def read_parts(serial):
    """{part: text} of the console output on COM1, escape sequences
    removed, from each part's mark to the next."""
    with open(serial, encoding="latin-1") as f:
        text = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", f.read()).replace("\r\n", "\n").replace("\r", "\n")
    if not re.search(r'starting Boot[0-9A-F]{4} "EFI Internal Shell"', text):
        fail(f"the boot manager did not start the built-in shell; see {serial}")
    parts = {}
    pieces = re.split(r"^" + re.escape(MARK) + r"(\w+)$", text, flags=re.M)
    for part, body in zip(pieces[1::2], pieces[2::2]):
        # The echoed command lines ("Shell> ...") are not output.
        body = "\n".join(line for line in body.splitlines() if not line.startswith("Shell> "))
        parts[part] = parts.get(part, "") + body + "\n"
    if "end" not in parts:
        fail(f"the shell did not run startup.nsh to its end; see {serial}")
    return parts


def dumped_bytes(lines):
    """The bytes of dmpstore's or acpiview's hex dump lines
    ("OFFSET: 01 02 ... *text*" or "OFFSET : 01 02 - 03 ... text")."""
    out = bytearray()
    for line in lines:
        m = re.match(r"\s*([0-9A-F]{8})\s?:\s((?:[0-9A-F]{2}[ -]+)+)", line + " ")
        if not m:
            continue
        if int(m.group(1), 16) != len(out):
            fail(f"dump line at 0x{m.group(1)} after 0x{len(out):X} bytes: {line!r}")
        out += bytes.fromhex(m.group(2).replace("-", " "))
    return bytes(out)


def check_variables(text):
    """dmpstore's blocks: a 'Variable ATTRS 'GUID:NAME' DataSize = 0xN'
    line, then the hex dump."""
    blocks = {}
    current = None
    for line in text.splitlines():
        m = re.match(r"Variable (\S+) '([0-9A-F-]+):(\w+)' DataSize = 0x([0-9A-F]+)$", line)
        if m:
            current = (m.group(3), m.group(2))
            blocks[current] = (m.group(1), int(m.group(4), 16), [])
        elif current:
            blocks[current][2].append(line)
    for name, guid, data in (("ApeiConfig", APEI_CONFIG_GUID, APEI_CONFIG), ("Setup", SETUP_GUID, SETUP)):
        if (name, guid) not in blocks:
            fail(f"dmpstore shows no {name} {guid}:\n{text}")
        attributes, size, lines = blocks[(name, guid)]
        if attributes != "NV+RT+BS" or size != len(data) or dumped_bytes(lines) != data:
            fail(f"dmpstore shows {name} as {attributes}, {size} bytes, {dumped_bytes(lines).hex()}; "
                 f"written NV+RT+BS, {len(data)} bytes, {data.hex()}")


def check_tables(listing, ssdt, acpi_dir):
    listed = re.findall(r"^\s*\d+\. (\w{4})$", listing, re.M)
    if listed.count("SSDT") != 2:
        fail(f"acpiview -l lists {listed.count('SSDT')} SSDTs, expected 2:\n{listing}")
    tables = ssdt.split("--------------- SSDT Table ---------------")[1:]
    expected = []
    for name in ("ApeiSsdt1.aml", "ApeiSsdt2.aml"):
        with open(os.path.join(acpi_dir, name), "rb") as f:
            expected.append(f.read())
    if len(tables) != len(expected):
        fail(f"acpiview -s SSDT dumps {len(tables)} tables, expected the two ApeiSsdt ones:\n{ssdt}")
    for index, (table, aml) in enumerate(zip(tables, expected), 1):
        lines = table.splitlines()
        got = dumped_bytes(lines)
        if got != aml:
            fail(f"SSDT {index}: the dump ({len(got)} bytes) is not the volume's table ({len(aml)} bytes)")
        fields = dict(re.findall(r"^\s+([A-Za-z ]+?)\s+: (.*)$", table, re.M))
        if fields.get("Oem Table ID") != "ApeiSsdt" or fields.get("Length") != str(len(aml)):
            fail(f"SSDT {index}: header fields {fields}")
        if "Table Checksum : OK" not in table:
            fail(f"SSDT {index}: checksum not OK")
    if not re.search(r"^\s*0 Error\(s\)$", ssdt, re.M):
        fail(f"acpiview reports errors:\n{ssdt}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for name in ("firmware", "acpiview", "sim", "acpi", "work"):
        ap.add_argument("--" + name, required=True)
    ap.add_argument("--qemu", default="qemu-system-x86_64")
    ap.add_argument("--timeout", type=int, default=120)
    args = ap.parse_args()

    shutil.rmtree(args.work, ignore_errors=True)
    drive = os.path.join(args.work, "drive")
    os.makedirs(drive)
    vars_file = os.path.join(args.work, "vars.fd")
    shutil.copyfile(os.path.join(args.firmware, "OVMF_VARS.fd"), vars_file)
    for name, guid, data in (("ApeiConfig", APEI_CONFIG_GUID, APEI_CONFIG), ("Setup", SETUP_GUID, SETUP)):
        subprocess.run([args.sim, "vars", "set", vars_file, "--name", name, "--guid", guid, "--hex", data.hex()],
                       check=True, stdout=subprocess.DEVNULL)
    shutil.copyfile(args.acpiview, os.path.join(drive, "AcpiViewApp.efi"))
    with open(os.path.join(drive, "startup.nsh"), "w", newline="") as f:
        f.write(STARTUP)

    serial = os.path.join(args.work, "serial.txt")
    command = [
        "timeout", "--kill-after=5", str(args.timeout), args.qemu, "-machine", "q35,accel=tcg", "-display", "none",
        "-monitor", "none", "-no-reboot", "-net", "none",
        "-drive", "if=pflash,format=raw,readonly=on,file=" + os.path.join(args.firmware, "OVMF_CODE.fd"),
        "-drive", "if=pflash,format=raw,file=" + vars_file,
        "-drive", "format=raw,file=fat:rw:" + drive, "-serial", "file:" + serial,
    ]
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if result.returncode != 0:
        fail(f"QEMU ended with {result.returncode} (124: the shell did not reset within {args.timeout} s); "
             f"see {serial}\n{result.stdout}")
    parts = read_parts(serial)
    if "is not recognized" not in parts["builtin"]:
        fail(f"the built-in shell has an acpiview command:\n{parts['builtin']}")
    check_variables(parts["vars"])
    check_tables(parts["tables"], parts["ssdt"], args.acpi)
    print("CheckShellTools: dmpstore shows ApeiConfig and Setup as written; acpiview shows the two ApeiSsdt tables")


if __name__ == "__main__":
    main()
