#!/usr/bin/env python3
"""Size and stack report of the firmware image, and its build-time guards.

Inputs: the linked image, lld-link's /lldmap (sizes of the input sections
kept in the image), and the objects with the .su files clang's
-fstack-usage wrote beside them.

Size: every input section in the map is counted to the library its object
belongs to (the directory of its source under Kit/Library, Library or
Whea). The image's file size and SizeOfImage are given as well.

Stack: the frame of a function is its .su figure (pushed registers, locals
and the outgoing argument area; the return address is not included).
The call graph comes from the disassembly of the objects: a direct call
or tail jump names its target through a relocation (or, inside one
section, through the resolved label). The depth of a function is
    D(f) = max(8 + frame(f) + max D(callee), max D(tail-jump target))
where 8 is f's own return address. Indirect calls (through a service
table or protocol pointer) leave the module and are not followed; the
report counts them. Recursion is reported and each cycle is cut once.

Guards (the build fails): an image without base relocations, with an
import table, or with a section both writable and executable.
"""

import argparse
import collections
import json
import os
import re
import struct
import subprocess
import sys


# --------------------------------------------------------------------------
# PE facts of the image (only what the guards and the report need)
# --------------------------------------------------------------------------
def read_pe(path):
    data = open(path, "rb").read()
    if data[:2] != b"MZ":
        raise SystemExit(f"{path}: no DOS header")
    lfanew = struct.unpack_from("<I", data, 0x3C)[0]
    if data[lfanew:lfanew + 4] != b"PE\0\0":
        raise SystemExit(f"{path}: no PE signature")
    machine, nsections, _, _, _, optsize, _ = struct.unpack_from("<HHIIIHH", data, lfanew + 4)
    opt = lfanew + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    if magic != 0x20B:
        raise SystemExit(f"{path}: not PE32+")
    size_of_image = struct.unpack_from("<I", data, opt + 56)[0]
    count = struct.unpack_from("<I", data, opt + 108)[0]
    dirs = [struct.unpack_from("<II", data, opt + 112 + 8 * i) for i in range(min(count, 16))]
    sections = []
    table = opt + optsize
    for i in range(nsections):
        raw = data[table + 40 * i: table + 40 * (i + 1)]
        name = raw[:8].rstrip(b"\0").decode("ascii", "replace")
        vsize, va, rawsize, rawptr = struct.unpack_from("<IIII", raw, 8)
        chars = struct.unpack_from("<I", raw, 36)[0]
        sections.append({"name": name, "virtualSize": vsize, "virtualAddress": va,
                         "rawSize": rawsize, "characteristics": chars})
    return {"fileSize": len(data), "sizeOfImage": size_of_image, "machine": machine,
            "directories": dirs, "sections": sections}


def guard(pe):
    problems = []
    dirs = pe["directories"]
    if len(dirs) <= 5 or dirs[5][1] == 0:
        problems.append("the image has no base relocations (firmware loaders refuse it)")
    if len(dirs) > 1 and dirs[1][1] != 0:
        problems.append("the image has an import table")
    for s in pe["sections"]:
        if (s["characteristics"] & 0x20000000) and (s["characteristics"] & 0x80000000):
            problems.append(f"section {s['name']} is writable and executable")
    return problems


# --------------------------------------------------------------------------
# Size by library
# --------------------------------------------------------------------------
def library_of(object_path, objects_dir):
    rel = os.path.relpath(object_path, objects_dir).replace(os.sep, "/")
    parts = rel.split("/")
    if parts[0] == "Kit" and len(parts) > 2 and parts[1] == "Library":
        return "Kit/Library/" + parts[2]
    if parts[0] == "Library":
        # Library/<Name>/... or Library/<Group>/<Name>/...
        return "/".join(parts[:-1])
    if parts[0] == "Whea":
        if "AutoGen" in parts:
            return "Whea/Pelorin/AutoGen"
        return "/".join(parts[:-1])
    return "/".join(parts[:-1]) or rel


def object_constants(objdump, obj):
    """Bytes of .rdata sections (string literals, GUIDs, tables) in one
    object, before the linker drops unreferenced ones and merges strings."""
    text = subprocess.run([objdump, "-h", obj], check=True, capture_output=True, text=True).stdout
    total = 0
    for line in text.splitlines():
        fields = line.split()
        if len(fields) >= 3 and fields[1].startswith(".rdata"):
            total += int(fields[2], 16)
    return total


def sizes_by_library(lldmap, objects_dir):
    per_lib = collections.defaultdict(lambda: collections.Counter())
    line_re = re.compile(r"^([0-9a-fA-F]+)\s+([0-9a-fA-F]+)\s+(\d+)\s+(\S.*?):\((\S+)\)\s*$")
    out_re = re.compile(r"^([0-9a-fA-F]+)\s+([0-9a-fA-F]+)\s+(\d+)\s+(\.\S+)\s*$")
    current_out = None
    for line in open(lldmap, encoding="utf-8", errors="replace"):
        m = out_re.match(line)
        if m:
            current_out = m.group(4)
            continue
        m = line_re.match(line)
        if m:
            size = int(m.group(2), 16)
            obj = m.group(4).strip()
            per_lib[library_of(obj, objects_dir)][current_out] += size
    return per_lib


# --------------------------------------------------------------------------
# Stack
# --------------------------------------------------------------------------
def read_su(path):
    frames = {}
    if not os.path.exists(path):
        return frames
    for line in open(path, encoding="utf-8", errors="replace"):
        fields = line.rstrip("\n").split("\t")
        if len(fields) < 2:
            continue
        name = fields[0].rsplit(":", 1)[-1]
        frames[name] = int(fields[1])
    return frames


def read_calls(objdump, obj):
    """Function -> list of (kind, target) for direct calls ("call") and
    tail jumps ("tail"), and the number of indirect calls per function."""
    text = subprocess.run([objdump, "-dr", "--no-show-raw-insn", obj], check=True,
                          capture_output=True, text=True).stdout
    edges = collections.defaultdict(list)
    indirect = collections.Counter()
    label_re = re.compile(r"^[0-9a-f]+ <(.+)>:$")
    insn_re = re.compile(r"^\s*[0-9a-f]+:\s+(\S+)\s*(.*)$")
    reloc_re = re.compile(r"^\s*[0-9a-f]+:\s+IMAGE_REL_AMD64_\w+\s+(.+)$")
    target_re = re.compile(r"<([^>]+?)(\+0x[0-9a-f]+)?>")
    func = None
    pending = None   # (kind, label, offset) of a direct call/jmp awaiting its relocation

    def flush():
        # No relocation followed: the target was resolved inside the section.
        kind, label, offset = pending
        if label is None:
            return
        if label == func and offset is not None:
            return   # a branch inside the function (or a call to itself + n)
        if offset is None:
            edges[func].append((kind, label))

    for line in text.splitlines():
        m = label_re.match(line)
        if m:
            if pending:
                flush()
            func, pending = m.group(1), None
            continue
        if func is None:
            continue
        m = reloc_re.match(line)
        if m:
            if pending:
                edges[func].append((pending[0], m.group(1).strip()))
            pending = None
            continue
        m = insn_re.match(line)
        if not m:
            continue
        if pending:
            flush()
            pending = None
        mnemonic, operands = m.group(1), m.group(2)
        is_call = mnemonic.startswith("call")
        is_jmp = mnemonic in ("jmp", "jmpq")
        if not (is_call or is_jmp):
            continue
        if "*" in operands:
            if is_call:
                indirect[func] += 1
            continue
        t = target_re.search(operands)
        pending = ("call" if is_call else "tail", t.group(1) if t else None, t.group(2) if t else None)
    if pending:
        flush()
    return edges, indirect


def stack_report(objdump, objects):
    frames = {}          # (object, name) -> bytes
    local_names = collections.defaultdict(set)
    global_of = {}
    edges = {}
    indirect = collections.Counter()
    for obj in objects:
        su = read_su(os.path.splitext(obj)[0] + ".su")
        obj_edges, obj_indirect = read_calls(objdump, obj)
        for name, size in su.items():
            frames[(obj, name)] = size
            local_names[obj].add(name)
            global_of.setdefault(name, (obj, name))
        for name, calls in obj_edges.items():
            edges[(obj, name)] = calls
        for name, n in obj_indirect.items():
            indirect[(obj, name)] += n

    def resolve(obj, target):
        if target in local_names[obj]:
            return (obj, target)
        return global_of.get(target)

    depth = {}
    path_of = {}
    cycles = []
    state = {}

    def visit(node):
        if state.get(node) == 2:
            return depth[node]
        if state.get(node) == 1:
            cycles.append(node[1])
            return 0
        state[node] = 1
        own = frames.get(node, 0)
        best_call, best_call_path = 0, []
        best_tail, best_tail_path = 0, []
        for kind, target in edges.get(node, []):
            callee = resolve(node[0], target)
            if callee is None:
                continue
            d = visit(callee)
            if kind == "call" and d > best_call:
                best_call, best_call_path = d, path_of.get(callee, [])
            if kind == "tail" and d > best_tail:
                best_tail, best_tail_path = d, path_of.get(callee, [])
        via_call = 8 + own + best_call
        if best_tail > via_call:
            depth[node], path_of[node] = best_tail, best_tail_path
        else:
            depth[node], path_of[node] = via_call, [node[1]] + best_call_path
        state[node] = 2
        return depth[node]

    for node in list(frames):
        visit(node)
    return frames, depth, path_of, cycles, indirect


# --------------------------------------------------------------------------
def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--lldmap", required=True)
    ap.add_argument("--objects-dir", required=True)
    ap.add_argument("--objdump", required=True)
    ap.add_argument("--text", required=True)
    ap.add_argument("--json", required=True)
    ap.add_argument("objects", nargs="+")
    args = ap.parse_args()

    pe = read_pe(args.image)
    problems = guard(pe)

    per_lib = sizes_by_library(args.lldmap, args.objects_dir)
    constants = collections.Counter()
    for obj in args.objects:
        constants[library_of(obj, args.objects_dir)] += object_constants(args.objdump, obj)
    attributed = collections.Counter()
    for counter in per_lib.values():
        attributed.update(counter)
    frames, depth, path_of, cycles, indirect = stack_report(args.objdump, args.objects)

    worst_frame = max(frames.items(), key=lambda kv: kv[1], default=(("", ""), 0))
    worst_depth = max(depth.items(), key=lambda kv: kv[1], default=(("", ""), 0))
    entry = next((n for n in depth if n[1] == "_ModuleEntryPoint"), None)

    lines = []
    lines.append("Pelorin.efi")
    lines.append(f"  file size      {pe['fileSize']} bytes ({pe['fileSize'] / 1024:.1f} KiB)")
    lines.append(f"  SizeOfImage    {pe['sizeOfImage']} bytes")
    lines.append("  sections:")
    for s in pe["sections"]:
        lines.append(f"    {s['name']:<8} virtual {s['virtualSize']:6d}  raw {s['rawSize']:6d}  "
                     f"characteristics 0x{s['characteristics']:08X}")
    lines.append("")
    lines.append("Contribution by library (bytes of input sections kept in the image;")
    lines.append("'const*' = .rdata of the library's objects before the linker dropped")
    lines.append("unreferenced constants and merged string literals):")
    out_sections = sorted({sec for c in per_lib.values() for sec in c})
    header = f"  {'library':<44}" + "".join(f"{sec:>8}" for sec in out_sections) + f"{'total':>8}{'const*':>8}"
    lines.append(header)
    libs = set(per_lib) | set(constants)
    for lib in sorted(libs, key=lambda l: -sum(per_lib.get(l, {}).values())):
        counter = per_lib.get(lib, collections.Counter())
        row = f"  {lib:<44}" + "".join(f"{counter.get(sec, 0):>8}" for sec in out_sections)
        lines.append(row + f"{sum(counter.values()):>8}{constants.get(lib, 0):>8}")
    lines.append("  not attributed to an object (merged strings, GUID constants, debug")
    lines.append("  directory and CodeView record, base relocations):")
    for s in pe["sections"]:
        rest = s["virtualSize"] - attributed.get(s["name"], 0)
        if rest > 0:
            lines.append(f"    {s['name']:<8} {rest}")
    lines.append("")
    lines.append("Stack (frame from -fstack-usage, depth including return addresses):")
    lines.append(f"  largest frame  {worst_frame[1]} bytes  {worst_frame[0][1]}")
    lines.append(f"  worst depth    {worst_depth[1]} bytes  from {worst_depth[0][1]}")
    lines.append("    path: " + " -> ".join(path_of.get(worst_depth[0], [])))
    if entry is not None:
        lines.append(f"  from _ModuleEntryPoint  {depth[entry]} bytes")
        lines.append("    path: " + " -> ".join(path_of.get(entry, [])))
    lines.append(f"  indirect calls not followed: {sum(indirect.values())} "
                 f"(service tables and protocol members, outside the module)")
    lines.append("  recursion: " + (", ".join(sorted(set(cycles))) if cycles else "none"))
    lines.append("  frames over 256 bytes:")
    for (obj, name), size in sorted(frames.items(), key=lambda kv: -kv[1]):
        if size > 256:
            lines.append(f"    {size:6d}  {name}  ({os.path.relpath(obj, args.objects_dir)})")
    if problems:
        lines.append("")
        lines.extend("PROBLEM: " + p for p in problems)

    with open(args.text, "w") as f:
        f.write("\n".join(lines) + "\n")

    report = {
        "fileSize": pe["fileSize"],
        "sizeOfImage": pe["sizeOfImage"],
        "libraries": {lib: dict(c) for lib, c in per_lib.items()},
        "constantsBeforeLink": dict(constants),
        "largestFrame": {"function": worst_frame[0][1], "bytes": worst_frame[1]},
        "worstDepth": {"function": worst_depth[0][1], "bytes": worst_depth[1],
                       "path": path_of.get(worst_depth[0], [])},
        "entryDepth": depth[entry] if entry is not None else None,
        "recursion": sorted(set(cycles)),
        "indirectCalls": sum(indirect.values()),
        "frames": {f"{os.path.relpath(o, args.objects_dir)}:{n}": s for (o, n), s in frames.items()},
        "problems": problems,
    }
    with open(args.json, "w") as f:
        json.dump(report, f, indent=2, sort_keys=True)

    if problems:
        for p in problems:
            print(f"Pelorin.efi: {p}", file=sys.stderr)
        os.remove(args.image)
        return 1
    print(f"Pelorin.efi: {pe['fileSize']} bytes; worst stack depth {worst_depth[1]} bytes "
          f"({worst_depth[0][1]}); largest frame {worst_frame[1]} bytes ({worst_frame[0][1]})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
