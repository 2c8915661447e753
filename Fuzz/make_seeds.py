#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into Fuzz/Corpus/<target>/.

    Fuzz/make_seeds.py BUILD_DIR

The seeds come from the repository's fixtures: the firmware volume fixtures
and the PE image of BUILD_DIR (a normal build with the firmware image), the
flash device map of the default platform, and the variables, formats and
records the default platform and the driver use. Each seed starts with the
control bytes its target reads first (see the comment at the top of each
Fuzz/Harness/*Target.cpp)."""

import pathlib
import struct
import sys
import uuid

root = pathlib.Path(__file__).resolve().parent
build = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else root.parent / "build"
corpus = root / "Corpus"


def guid(text):
    return uuid.UUID(text).bytes_le


def write(target, name, data):
    directory = corpus / target
    directory.mkdir(parents=True, exist_ok=True)
    (directory / name).write_bytes(bytes(data))


ID_REGION = guid("773C5374-81D1-4D43-B293-F3D74F181D6B")
VARIABLE_REGION = guid("D9DDACA2-0816-48F3-ADED-6B71656B248A")
DEBUG_CONFIG = guid("091AAE73-6D75-479E-8D16-8E38D8C858C6")


# --- flashmap: control, select, instance, idInstance, board, id, type GUID, map
def flash_map(entries, entry_size=84, hash_method=0):
    body = b""
    for type_guid, board, region_id, flags, offset, size, attributes in entries:
        entry = type_guid + struct.pack("<HHH10x", board, region_id, flags)
        entry += struct.pack("<QQI", offset, size, attributes) + bytes(32)
        body += entry + bytes(entry_size - len(entry))
    header = b"ZFDM" + struct.pack("<III", 28 + len(body), 28, entry_size)
    header += struct.pack("<B3xQ", hash_method, 0xFF000000)
    return header + body


default_map = flash_map([
    (ID_REGION, 0, 0xFFFF, 0, 0x0000, 0x1000, 0),
    (VARIABLE_REGION, 0, 0x0001, 0, 0x1000, 0x0800, 0),
])
boards_map = flash_map([
    (ID_REGION, 0, 0x0010, 0, 0x0000, 0x0400, 1),
    (ID_REGION, 5, 0x0010, 0, 0x0400, 0x0400, 0),
    (ID_REGION, 5, 0x0010, 0x8000, 0x0800, 0x0400, 0),
    (VARIABLE_REGION, 0, 0x0002, 0, 0x0C00, 0x0400, 0),
])
prefix = lambda control, select, board, rid: bytes([control, select, 1, 1]) + struct.pack("<HH", board, rid)
write("flashmap", "default-map", prefix(0x7C, 0x00, 0, 0xFFFF) + bytes(16) + default_map)
write("flashmap", "variable-region", prefix(0x7C, 0x01, 0, 0x0001) + bytes(16) + default_map)
write("flashmap", "board-five", prefix(0x7E, 0x12, 5, 0x0010) + bytes(16) + boards_map)
write("flashmap", "no-hash-protocol", prefix(0x7D, 0x00, 0, 0xFFFF) + bytes(16) + default_map)
write("flashmap", "wide-entries", prefix(0x7C, 0x02, 0, 0xFFFF) + bytes(16) +
      flash_map([(ID_REGION, 0, 0xFFFF, 0, 0, 0x100, 0)], entry_size=96))

# --- fv: mode, faults, then a volume image (even mode) or a script (odd mode)
for fixture in sorted((build / "Fixtures" / "Fv").glob("*.fv")):
    write("fv", fixture.stem, bytes([0x00, 0x00]) + fixture.read_bytes())
apei = build / "Fixtures" / "Fv" / "ApeiSsdt.fv"
if apei.exists():
    write("fv", "ApeiSsdt-after-decoy", bytes([0x02, 0x00]) + apei.read_bytes())


def scripted_section(select, size, fill=0x41):
    return bytes([select]) + struct.pack("<H", size) + bytes([fill]) * size


script = bytes([0x01, 0x00, 0x80])          # one volume, ReadFile succeeds
script += scripted_section(0x04, 40)        # an "ApeiSsdt" table of 40 bytes
script += scripted_section(0x00, 30)        # another table
script += scripted_section(0x44, 7)         # a section too short for a header
write("fv", "scripted-three-sections", script)
write("fv", "scripted-second-volume", bytes([0x03, 0x00, 0x01, 0x80]) + scripted_section(0x0C, 48))
# Table headers cut at every length from 8 to 24 bytes: the shorter ones
# carry as much of "ApeiSsdt" as they hold.
write("fv", "scripted-cut-headers", bytes([0x01, 0x00, 0x80]) + b"".join(scripted_section(0x44, n) for n in range(8, 25)))

# --- pecoff: name buffer size, then the image
def loaded_image(pe):
    """The image as a loader maps it: headers, then each section's raw data
    at its RVA, zero-filled up to SizeOfImage."""
    headers = struct.unpack_from("<I", pe, 0x3C)[0]
    sections, optional_size = struct.unpack_from("<H12xH", pe, headers + 6)
    optional = headers + 24
    size_of_image, size_of_headers = struct.unpack_from("<II", pe, optional + 56)
    image = bytearray(size_of_image)
    image[:size_of_headers] = pe[:size_of_headers]
    for i in range(sections):
        virtual_size, rva, raw_size, raw_offset = struct.unpack_from("<IIII", pe, optional + optional_size + 40 * i + 8)
        data = pe[raw_offset:raw_offset + min(raw_size, virtual_size)]
        image[rva:rva + len(data)] = data
    return bytes(image)


def debug_entry(size, rva):
    return struct.pack("<IIHHIIII", 0, 0, 0, 0, 2, size, rva, 0)  # IMAGE_DEBUG_TYPE_CODEVIEW


def placed(size, parts):
    image = bytearray(size)
    for offset, data in parts:
        image[offset:offset + len(data)] = data
    return bytes(image)


def pe_image(plus, dos, codeview):
    """A loaded PE32 or PE32+ image with one CodeView entry."""
    headers = 0x40 if dos else 0
    optional_size = (112 if plus else 96) + 16 * 8
    optional = struct.pack("<H", 0x20B if plus else 0x10B).ljust(56, b"\0")
    optional += struct.pack("<II", 0x1000, 0x200)  # SizeOfImage, SizeOfHeaders
    optional = optional.ljust(108 if plus else 92, b"\0") + struct.pack("<I", 16)
    optional = optional.ljust(optional_size - 16 * 8 + 6 * 8, b"\0") + struct.pack("<II", 0x400, 28)
    nt = b"PE\0\0" + struct.pack("<HHIIIHH", 0x8664 if plus else 0x14C, 0, 0, 0, 0, optional_size, 0x2022)
    parts = [(headers, nt + optional.ljust(optional_size, b"\0")),
             (0x400, debug_entry(len(codeview), 0x420)), (0x420, codeview)]
    if dos:
        parts.append((0, b"MZ" + bytes(0x3A) + struct.pack("<I", headers)))
    return placed(0x1000, parts)


def te_image(codeview):
    """A loaded TE image: 0x1F8 bytes of PE headers stripped, one section."""
    stripped, adjust = 0x1F8, 0x1F8 - 40
    header = b"VZ" + struct.pack("<HBBHIIQII", 0x8664, 1, 11, stripped, 0, 0x200, 0, 0, 0)
    header += struct.pack("<II", 0x240, 28)  # the debug directory
    section = b".text\0\0\0" + struct.pack("<IIIIIIHHI", 0x200, 0x200, 0x200, 0x200, 0, 0, 0, 0, 0x60000020)
    return placed(0x200 + 0x200 - adjust, [(0, header + section), (0x240 - adjust, debug_entry(len(codeview), 0x260)),
                                           (0x260 - adjust, codeview)])


efi = build / "Firmware" / "Pelorin.efi"
if efi.exists():
    write("pecoff", "Pelorin.efi", b"\x00" + efi.read_bytes())
    write("pecoff", "Pelorin.efi-small-buffer", b"\x14" + efi.read_bytes()[:4096])
    write("pecoff", "Pelorin.efi-loaded", b"\x00" + loaded_image(efi.read_bytes()))
write("pecoff", "pe32plus-rsds", b"\x00" + pe_image(True, True, b"RSDS" + bytes(20) + b"c:\\build\\X64\\Foo.pdb\0"))
write("pecoff", "pe32-nb10-no-dos-header", b"\x00" + pe_image(False, False, b"NB10" + bytes(12) + b"/b/Ia32/Bar.dll\0"))
write("pecoff", "te-mtoc", b"\x00" + te_image(b"MTOC" + bytes(16) + b"/b/X64/Baz.debug\0"))

# --- debugprint: control, module level, message level, 16 argument descriptors, format
def debug_print(format_text, descriptors, level=0x40, module=0x8800004F):
    data = bytes([0x00]) + struct.pack("<II", module, level)
    for d in descriptors:
        data += bytes([d[0]]) + (struct.pack("<Q", d[1]) if 0x80 <= d[0] < 0xC0 else b"")
    data += bytes([0]) * (16 - len(descriptors))
    return data + format_text


write("debugprint", "apei-start", debug_print(b"[APEI] INFO: %a() Start\n", [(0xC0, 0)]))
write("debugprint", "pcd-failure", debug_print(b"Set Pcd PcdZylApeiDefrag failure: %r\n",
                                                [(0x80, 0x800000000000000E)], level=0x80000000))
write("debugprint", "dead-loop-notice", debug_print(b"Module[%g], 0x%x:0x%x\n",
                                                     [(0xC2, 0), (0x80, 0x12345678), (0x10, 0)], level=0x80100000))
write("debugprint", "mixed", debug_print(b"%-8a|%5d|%lX|%s|%c|%t|%*d|%%|%p\n",
                                          [(0xC0, 0), (0x12, 0), (0x80, 0xFFFFFFFFFFFF), (0xC1, 0), (0x41, 0),
                                           (0xC3, 0), (0x08, 0), (0x09, 0), (0xC4, 0)]))
write("debugprint", "thirteen-arguments", debug_print(b"%d" * 13, [(i, 0) for i in range(13)]))

# --- decoder: select, type, value, arena size, arena, record
def debug_record(level, slots, format_text):
    return struct.pack("<I", level) + b"".join(struct.pack("<Q", s) for s in slots + [0] * (12 - len(slots))) + format_text + b"\x00"


arena = b"Pelorin\x00" + "UCS-2 text".encode("utf-16-le") + b"\x00\x00" + DEBUG_CONFIG
head = lambda select, t, v: bytes([select]) + struct.pack("<IIH", t, v, len(arena)) + arena
write("decoder", "debug-ascii", head(0x05, 3, 0x03050000) +
      debug_record(0x40, [0x10000], b"[APEI] INFO: %a() Start\n"))
write("decoder", "debug-guid-ucs2", head(0x05, 3, 0x03050000) +
      debug_record(0x40, [0x10008, 0x1001E, 0x1234], b"%s %g %08X %r\n"))
assert_data = struct.pack("<20xI16x", 77) + b"Whea/Pelorin/Pelorin.cpp\x00FwVol != ((void *) 0)\x00"
write("decoder", "assertion", head(0x0A, 0x90000002, 0x03050007) + assert_data)
status_data = struct.pack("<HH", 20, len(assert_data)) + guid("335984BD-E805-409A-B8F8-D27ECE5FF7A6") + assert_data
write("decoder", "whole-status-code-data", head(0x08, 0x90000002, 0x03050007) + status_data)
write("decoder", "render-format", head(0x03, 0, 0) + b"%-20a|%.3s|%5c|%lld|%X|%t\x00")

# --- debuglevel: control, state, start level, HOBs, variable
def hob(kind, length, data):
    return bytes([kind]) + struct.pack("<H", length) + bytes([len(data)]) + data


config_custom = bytes([0, 0, 0, 0, 1, 0, 0, 0, 0, 1] + [0] * 11 + [1] + [0] * 22)
write("debuglevel", "variable-custom", bytes([0x00, 0x00]) + struct.pack("<I", 0x8800004F) + b"\x00" +
      struct.pack("<H", len(config_custom)) + config_custom)
write("debuglevel", "variable-preset-4", bytes([0x00, 0x00]) + struct.pack("<I", 0x8800004F) + b"\x00" +
      struct.pack("<H", 44) + bytes([4]) + bytes(43))
write("debuglevel", "hob-before-variables", bytes([0x01, 0x00]) + struct.pack("<I", 0x8800004F) + b"\x02" +
      hob(0x05, 0, struct.pack("<Q", 0)) + hob(0x04, 32, struct.pack("<II", 0x80000000, 0)) + struct.pack("<H", 0))
write("debuglevel", "hob-length-28", bytes([0x01, 0x00]) + struct.pack("<I", 0x8800004F) + b"\x02" +
      hob(0x08, 28, struct.pack("<I", 0x80000000)) + hob(0x04, 32, struct.pack("<II", 0x40, 0)) + struct.pack("<H", 0))

# --- driverentry: control, PCD mask, 5 x (type pick, value), Setup, ApeiConfig, changed data
def driver(control, setup, config, pcd_mask=0, changed=b""):
    data = bytes([control, pcd_mask])
    for value in (0, 0, 0, 0, 0x201):
        data += bytes([0]) + struct.pack("<H", value)
    data += struct.pack("<H", len(setup)) + setup + bytes([len(config)]) + config
    return data + struct.pack("<H", len(changed)) + changed


setup = bytearray(b"\x5A" * 512)
setup[0x60] = 6
config = bytes([1, 3, 0, 2, 1]) + bytes(27)
write("driverentry", "default-platform", driver(0x00, bytes(setup), config))
write("driverentry", "apei-disabled", driver(0x00, bytes(setup), bytes([0, 0x34, 0x12, 2, 0]) + bytes(27)))
write("driverentry", "apeiconfig-absent", driver(0x02, bytes(setup), b""))
write("driverentry", "short-setup-long-config", driver(0x00, bytes(setup[:100]), bytes([2]) * 60))
write("driverentry", "defrag-pcd-missing", driver(0x00, bytes(setup), config, pcd_mask=0x04))
write("driverentry", "setup-shrinks", driver(0x10, bytes(setup), config, changed=bytes(setup[:64])))

# --- flashimage: mode (odd: the rest is an LZMA or Brotli section's contents), then the image
import lzma  # noqa: E402

LZMA_GUID = guid("EE4E5898-3914-4259-9D6E-DC7BD79403CF")
FFS2 = guid("8C8CE578-8A3D-4F1C-9935-896185C32DD3")


def align(data, n, fill=b"\x00"):
    return data + fill * (-len(data) % n)


def section(kind, body):
    return struct.pack("<I", (len(body) + 4) | (kind << 24)) + body


def ffs_file(name, kind, body):
    size = 24 + len(body)
    header = bytearray(name + bytes([0, 0, kind, 0]) + struct.pack("<I", size)[:3] + bytes([0]))
    header[16] = (-sum(header)) & 0xFF  # with State and the file checksum as zero
    header[17] = 0xAA
    header[23] = 0xF8                   # ~0x07 with erase polarity 1
    return bytes(header) + body


def volume(files, length=None):
    body = b""
    for f in files:
        body = align(body + f, 8, b"\xFF")
    length = length or (72 + len(body) + 0xFFF) // 0x1000 * 0x1000
    header = bytearray(bytes(16) + FFS2 + struct.pack("<Q", length) + b"_FVH" +
                       struct.pack("<IHHHBB", 0x0004FEFF, 72, 0, 0, 0, 2) +
                       struct.pack("<IIII", length // 0x1000, 0x1000, 0, 0))
    header[50:52] = struct.pack("<H", (-sum(struct.unpack("<36H", bytes(header)))) & 0xFFFF)
    return (bytes(header) + body).ljust(length, b"\xFF")


def lzma_section(stream):
    packed = bytearray(lzma.compress(stream, format=lzma.FORMAT_ALONE))
    packed[5:13] = struct.pack("<Q", len(stream))  # LzmaCompress writes the size
    return section(0x02, LZMA_GUID + struct.pack("<HH", 24, 1) + bytes(packed))


if apei.exists():
    inner = apei.read_bytes()
    compressed = lzma_section(section(0x19, bytes(12)) + section(0x17, inner))
    outer = volume([ffs_file(guid("9E21FD93-9C72-4C15-8C4B-E77F1DB2D792"), 0x0B, compressed)])
    write("flashimage", "lzma-nested", b"\x00" + b"\xFF" * 0x1000 + outer + inner)
    write("flashimage", "lzma-stream", b"\x01\x00" + compressed[24:])
    write("flashimage", "plain-volume", b"\x00" + inner)

    # fv: the ApeiSsdt file with RAW sections inside an LZMA section and a
    # not-compressed section in it.
    acpi = build / "Fixtures" / "Acpi"
    raw = {n: section(0x19, (acpi / f"{n}.aml").read_bytes()) for n in ("ApeiSsdt1", "OtherSsdt", "ApeiSsdt2")}
    uncompressed = section(0x01, struct.pack("<IB", len(raw["ApeiSsdt2"]), 0) + raw["ApeiSsdt2"])
    nested = align(raw["ApeiSsdt1"], 4) + lzma_section(align(raw["OtherSsdt"], 4) + uncompressed)
    apei_file = ffs_file(guid("E778FF4C-980B-4BC5-B278-22590221F735"), 0x02, nested)
    write("fv", "ApeiSsdt-nested", bytes([0x00, 0x00]) + volume([apei_file]))


# --- eficompress: EFI standard compression as EDK II writes it, made by the
# EDK II tree's TianoCompress --uefi (scripts/edk2.sh builds it into
# BUILD_DIR/edk2); without it these seeds are left as they are.
import random  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402

tiano = build / "edk2" / "edk2" / "BaseTools" / "Source" / "C" / "bin" / "TianoCompress"
if tiano.exists():
    noise = random.Random(25)
    inputs = {
        "text": b"EFI standard compression: Huffman-coded LZ77 blocks with an 8 KiB window.\n" * 3,
        "noise": bytes(noise.randrange(256) for _ in range(600)),
        "runs": b"\x00" * 3000 + b"ABCDEFG" * 300,
        "empty": b"",
    }
    ssdt = build / "Fixtures" / "Acpi" / "ApeiSsdt1.aml"
    if ssdt.exists():
        inputs["acpi"] = ssdt.read_bytes()
    with tempfile.TemporaryDirectory() as scratch:
        for name, data in inputs.items():
            source = pathlib.Path(scratch) / name
            source.write_bytes(data)
            subprocess.run([str(tiano), "-e", "--uefi", "-q", "-o", f"{source}.tc", str(source)], check=True)
            write("eficompress", f"tiano-{name}", pathlib.Path(f"{source}.tc").read_bytes())
