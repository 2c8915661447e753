#!/usr/bin/env python3
"""Writes the flash device map of the test platform from its built flash
image, with the host's map writer (pelorin-sim flashmap build).

QEMU maps the two flash devices of the platform (OVMF_CODE.fd at the top
of the 4 GiB space, OVMF_VARS.fd right below it) as one flash device, so
the map's FlashBase is 4 GiB less the two sizes and a region's offset is
its offset in OVMF_VARS.fd followed by OVMF_CODE.fd. The volumes are found
by their headers ("_FVH" at offset 40, FvLength at 32, HeaderLength at 48).

Entries, in map order (BOARD is --board-id):
  1  variable-library region type      the variable store volume   no digest check (it changes)
  2  volume type                       FVMAIN_COMPACT (PEI + DXE)  digest
  3  volume type                       SECFV                       digest
  4  id type, board BOARD, id 0xFFFF   SECFV                       digest
  5  id type, board 0, id 0xFFFF       FVMAIN_COMPACT              digest
  6  id type, board 0, id 0x0001,      SECFV                       digest
     IdFlags 0x8000 (never counted)
  7  id type, board BOARD, id 0x0002   the variable store volume   no digest check
  8  bad-digest type                   SECFV                       a wrong digest

Writes into --out: description.json (the map writer's input), the region
files it names, flash-map.bin (the map), flash.bin (the flash image as the
platform maps it) and layout.json (FlashBase and the volumes' offsets,
sizes and header lengths). Prints the path of layout.json.

Usage: write-flash-map.py --firmware FV_DIR --sim pelorin-sim --board-id N --out DIR
"""

import argparse
import hashlib
import json
import os
import struct
import subprocess
import sys

VARIABLE_LIB_REGION_TYPE = "D9DDACA2-0816-48F3-ADED-6B71656B248A"
ID_REGION_TYPE = "773C5374-81D1-4D43-B293-F3D74F181D6B"
# TestPlatform.h
VOLUME_REGION_TYPE = "3B1A62D4-7C55-4E0F-9A21-6D4E830B5C17"
BAD_DIGEST_REGION_TYPE = "8E04C9B7-1F3A-4D62-B50C-279E41D86A03"
NO_HASH_CHECK = 1


def volumes(image, base):
    """(offset in the flash, length, header length) of each volume of an
    image that starts at flash offset `base`."""
    found = []
    at = 0
    while at + 56 <= len(image):
        if image[at + 40:at + 44] == b"_FVH":
            length, = struct.unpack_from("<Q", image, at + 32)
            header, = struct.unpack_from("<H", image, at + 48)
            if length == 0 or at + length > len(image):
                raise SystemExit(f"write-flash-map: a volume at {at:#x} of {length:#x} bytes does not fit its image")
            found.append((base + at, length, header))
            at += length
        else:
            at += 0x1000
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--firmware", required=True)
    ap.add_argument("--sim", required=True)
    ap.add_argument("--board-id", type=lambda t: int(t, 0), required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()

    code = open(os.path.join(args.firmware, "OVMF_CODE.fd"), "rb").read()
    variables = open(os.path.join(args.firmware, "OVMF_VARS.fd"), "rb").read()
    flash = variables + code
    flash_base = (1 << 32) - len(flash)
    store = volumes(variables, 0)
    code_volumes = volumes(code, len(variables))
    if not store or len(code_volumes) != 2:
        raise SystemExit(f"write-flash-map: expected the variable store and two code volumes, found {store} and {code_volumes}")
    store, main_volume, sec_volume = store[0], code_volumes[0], code_volumes[1]

    os.makedirs(args.out, exist_ok=True)
    files = {}
    for name, (offset, length, _) in (("store", store), ("main", main_volume), ("sec", sec_volume)):
        files[name] = f"{name}.bin"
        with open(os.path.join(args.out, files[name]), "wb") as f:
            f.write(flash[offset:offset + length])

    def region(kind, volume, **extra):
        offset, length, _ = {"store": store, "main": main_volume, "sec": sec_volume}[volume]
        entry = {"type": kind, "offset": offset, "size": length, "file": files[volume]}
        entry.update(extra)
        return entry

    wrong = bytearray(hashlib.sha256(flash[sec_volume[0]:sec_volume[0] + sec_volume[1]]).digest())
    wrong[0] ^= 0xFF
    board = args.board_id
    description = {
        "flashBase": flash_base,
        "flashSize": len(flash),
        "regions": [
            region(VARIABLE_LIB_REGION_TYPE, "store", attributes=NO_HASH_CHECK),
            region(VOLUME_REGION_TYPE, "main"),
            region(VOLUME_REGION_TYPE, "sec"),
            region(ID_REGION_TYPE, "sec", boardId=board, id=0xFFFF),
            region(ID_REGION_TYPE, "main", boardId=0, id=0xFFFF),
            region(ID_REGION_TYPE, "sec", boardId=0, id=0x0001, idFlags=0x8000),
            region(ID_REGION_TYPE, "store", boardId=board, id=0x0002, attributes=NO_HASH_CHECK),
            region(BAD_DIGEST_REGION_TYPE, "sec", hash=wrong.hex().upper()),
        ],
    }
    description_path = os.path.join(args.out, "description.json")
    with open(description_path, "w") as f:
        json.dump(description, f, indent=2)
    map_path = os.path.join(args.out, "flash-map.bin")
    # stdout carries only the layout's path (below); the tool's own
    # "wrote ..." line goes to stderr with its messages.
    subprocess.run([args.sim, "flashmap", "build", description_path, "--out", map_path], check=True,
                   stdout=sys.stderr)
    with open(os.path.join(args.out, "flash.bin"), "wb") as f:
        f.write(flash)
    layout = {
        "flashBase": flash_base,
        "boardId": board,
        "description": description_path,
        "map": map_path,
        "flash": os.path.join(args.out, "flash.bin"),
        "volumes": {name: {"offset": v[0], "size": v[1], "headerLength": v[2]}
                    for name, v in (("store", store), ("main", main_volume), ("sec", sec_volume))},
    }
    layout_path = os.path.join(args.out, "layout.json")
    with open(layout_path, "w") as f:
        json.dump(layout, f, indent=2)
    print(layout_path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
