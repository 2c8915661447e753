#!/usr/bin/env python3
"""Size, stack and filtered-message report of the firmware image, its
comparison with other builds of it, and its build-time guards.

Inputs: the linked image, lld-link's /map (symbols by address) and
/lldmap (the input sections kept in the image), the objects it was linked
from, and the native code object the image's code came from: with
link-time optimisation the one object the link generated (lld-link
/lldsavetemps writes it beside the image), otherwise the objects
themselves.

Size: every input section in the map is counted to the library its code
or data comes from (the directory of its source under Kit/Library,
Library or Whea). With link-time optimisation the input sections come
from the generated object; each is counted to the library whose object
defines the symbol it starts with, so code inlined into a function counts
to that function's library. The image's file size, SizeOfHeaders and
SizeOfImage are given as well, and the SHA-256 of the file (the same
from any checkout of the same sources: Firmware/FirmwareFlags.cmake).

Stack: the frame of a function is what its prologue reserves, read from
the disassembly of the code object: the registers it pushes and the
`sub $N, %rsp` that follows (locals and the outgoing argument area; the
return address is not included). This is the figure clang's -fstack-usage
gives for the same code, and it is read from the code the image really
holds. The call graph comes from the same disassembly: a direct call or
tail jump names its target through a relocation (or, inside one section,
through the resolved label). The depth of a function is
    D(f) = max(8 + frame(f) + max D(callee), max D(tail-jump target))
where 8 is f's own return address. Indirect calls (through a service
table or protocol pointer) leave the module and are not followed; the
report counts them. Recursion is reported and each cycle is cut once.
An instruction that moves the stack pointer in a way this measure does
not model fails the report.

Filtered message: the instructions the image's own code executes for a
DEBUG message that the settled level drops (FilteredDebugCount.py).

Comparison: `--compare NAME=PATH` (repeatable) adds other builds of the
image, shown beside this one section by section. `--budget BYTES` and
`--budget-against PATH` bound this image's file size; `--image` with
only comparison and budget options prints the table and checks the
budgets without the rest of the report.

Guards (the report fails and the image is removed): an image without base
relocations, with an import table, with a section both writable and
executable, or without its CodeView debug entry; a file size past a
budget; a filtered message past its instruction budget.
"""

import argparse
import collections
import hashlib
import json
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import FilteredDebugCount  # noqa: E402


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
    image_base = struct.unpack_from("<Q", data, opt + 24)[0]
    size_of_image, size_of_headers = struct.unpack_from("<II", data, opt + 56)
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
                         "rawSize": rawsize, "rawPointer": rawptr, "characteristics": chars})
    pe = {"fileSize": len(data), "sha256": hashlib.sha256(data).hexdigest(),
          "sizeOfImage": size_of_image, "sizeOfHeaders": size_of_headers, "imageBase": image_base,
          "machine": machine, "directories": dirs, "sections": sections}
    pe["codeView"] = code_view_signature(data, pe)
    return pe


def rva_to_offset(pe, rva, size):
    for s in pe["sections"]:
        if s["virtualAddress"] <= rva and rva + size <= s["virtualAddress"] + min(s["rawSize"], s["virtualSize"]):
            return s["rawPointer"] + rva - s["virtualAddress"]
    return None


def code_view_signature(data, pe):
    """The signature of the debug directory's CodeView entry (b"RSDS" for
    a PDB 7.0 record), or None when the image has no such entry."""
    dirs = pe["directories"]
    if len(dirs) <= 6 or dirs[6][1] == 0:
        return None
    offset = rva_to_offset(pe, dirs[6][0], dirs[6][1])
    if offset is None:
        return None
    for i in range(dirs[6][1] // 28):
        _, _, _, _, kind, size, rva, pointer = struct.unpack_from("<IIHHIIII", data, offset + 28 * i)
        if kind == 2 and size >= 4 and pointer + 4 <= len(data):
            return data[pointer:pointer + 4]
    return None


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
    if pe["codeView"] is None:
        problems.append("the image has no CodeView debug entry (the dead-loop notice names the module from it)")
    return problems


# --------------------------------------------------------------------------
# Comparison with other builds of the image, and the size budgets
# --------------------------------------------------------------------------
def compare_table(images):
    """Lines of a table of the images side by side: file size, headers,
    then the bytes each section occupies in the file (its raw size),
    sections in order of first appearance."""
    names = []
    for _, pe in images:
        for s in pe["sections"]:
            if s["name"] not in names:
                names.append(s["name"])
    width = max(12, max(len(n) for n, _ in images) + 2)
    lines = ["  " + f"{'bytes in the file':<20}" + "".join(f"{n:>{width}}" for n, _ in images)]

    def row(label, value_of):
        lines.append("  " + f"{label:<20}" + "".join(f"{value_of(pe):>{width}}" for _, pe in images))

    row("file size", lambda pe: pe["fileSize"])
    row("headers", lambda pe: pe["sizeOfHeaders"])
    for name in names:
        row(name, lambda pe, n=name: sum(s["rawSize"] for s in pe["sections"] if s["name"] == n) or "-")
    row("CodeView entry", lambda pe: "yes" if pe["codeView"] else "no")
    return lines


def budget_problems(pe, budget, against):
    problems = []
    if budget is not None and pe["fileSize"] > budget:
        problems.append(f"the image is {pe['fileSize']} bytes, over its budget of {budget} bytes")
    if against is not None:
        name, other = against
        if pe["fileSize"] > other["fileSize"]:
            problems.append(f"the image is {pe['fileSize']} bytes, larger than {name} "
                            f"({other['fileSize']} bytes)")
    return problems


def parse_compare(text):
    name, sep, path = text.partition("=")
    if not sep or not name or not path:
        raise SystemExit(f"--compare {text!r}: expected NAME=PATH")
    if not os.path.isfile(path):
        raise SystemExit(f"--compare {name}: no image at {path}")
    return name, read_pe(path)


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


def read_map_symbols(map_path, image_base):
    """Symbol name -> address and RVA -> names, from lld-link's /map."""
    by_name, by_rva = {}, collections.defaultdict(list)
    line_re = re.compile(r"^\s*[0-9a-fA-F]{4}:[0-9a-fA-F]{8}\s+(\S+)\s+([0-9a-fA-F]{16})\s")
    for line in open(map_path, encoding="utf-8", errors="replace"):
        m = line_re.match(line)
        if m:
            address = int(m.group(2), 16)
            by_name.setdefault(m.group(1), address)
            by_rva[address - image_base].append(m.group(1))
    return by_name, by_rva


def defining_objects(nm, objects):
    """Symbol -> the input object that defines it (bitcode or COFF)."""
    owner = {}
    for obj in objects:
        text = subprocess.run([nm, "--defined-only", "--format=just-symbols", obj], check=True,
                              capture_output=True, text=True).stdout
        for name in text.splitlines():
            owner.setdefault(name.strip(), obj)
    return owner


def sizes_by_library(lldmap, objects_dir, inputs, map_rvas, owner):
    """Bytes per library and output section. An input section of one of
    the link's input objects counts to that object's library; one of an
    object the link generated counts to the library of the object that
    defines the first symbol at its address."""
    per_lib = collections.defaultdict(lambda: collections.Counter())
    line_re = re.compile(r"^([0-9a-fA-F]+)\s+([0-9a-fA-F]+)\s+(\d+)\s+(\S.*?):\((\S+)\)\s*$")
    out_re = re.compile(r"^([0-9a-fA-F]+)\s+([0-9a-fA-F]+)\s+(\d+)\s+(\.\S+)\s*$")
    inputs = {os.path.abspath(o) for o in inputs}
    current_out = None
    for line in open(lldmap, encoding="utf-8", errors="replace"):
        m = out_re.match(line)
        if m:
            current_out = m.group(4)
            continue
        m = line_re.match(line)
        if not m:
            continue
        rva, size, obj = int(m.group(1), 16), int(m.group(2), 16), os.path.abspath(m.group(4).strip())
        if size == 0:
            continue
        if obj in inputs:
            lib = library_of(obj, objects_dir)
        else:
            owners = [owner[n] for n in map_rvas.get(rva, []) if n in owner]
            lib = library_of(owners[0], objects_dir) if owners else None
        if lib is not None:
            per_lib[lib][current_out] += size
    return per_lib


# --------------------------------------------------------------------------
# Stack
# --------------------------------------------------------------------------
class StackMeasureError(Exception):
    pass


def read_code(objdump, obj):
    """Per function of a code object: its frame, its direct calls and tail
    jumps (kind "call" or "tail", target), and its indirect calls.

    The frame is the largest run of register pushes together with the
    `sub $N, %rsp` right after it: the prologue. A shrink-wrapped
    prologue that does not stand at the entry is found all the same. Any
    other instruction that writes %rsp (a dynamic allocation, realignment)
    is refused, since the frame would then not be what the prologue says."""
    text = subprocess.run([objdump, "-dr", "--no-show-raw-insn", obj], check=True,
                          capture_output=True, text=True).stdout
    edges = collections.defaultdict(list)
    indirect = collections.Counter()
    frames = {}
    run = 0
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
            func, pending, run = m.group(1), None, 0
            frames.setdefault(func, 0)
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
        run = stack_step(func, mnemonic, operands, run, frames)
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
    return frames, edges, indirect


def stack_step(func, mnemonic, operands, run, frames):
    """One instruction of the prologue measure; returns the pushes so far
    in the current run."""
    operands = operands.split("#")[0].strip()
    if mnemonic in ("pushq", "push") and operands.startswith("%"):
        run += 8
        frames[func] = max(frames[func], run)
        return run
    m = re.fullmatch(r"\$(\d+), %rsp", operands)
    if mnemonic in ("subq", "sub") and m:
        frames[func] = max(frames[func], run + int(m.group(1)))
        return 0
    if mnemonic in ("movq", "mov") and operands == "%rsp, %rbp":
        return run   # a frame pointer set up between the pushes
    writes_rsp = operands.endswith("%rsp") and not mnemonic.startswith(("cmp", "test"))
    if writes_rsp and not (mnemonic in ("addq", "add") and m) and operands != "%rbp, %rsp" \
            and not (mnemonic.startswith("push") or mnemonic.startswith("pop")):
        raise StackMeasureError(f"{func}: '{mnemonic} {operands}' moves the stack pointer in a way "
                                f"the frame measure does not model")
    return 0


def stack_report(objdump, objects):
    frames = {}          # (object, name) -> bytes
    local_names = collections.defaultdict(set)
    global_of = {}
    edges = {}
    indirect = collections.Counter()
    for obj in objects:
        obj_frames, obj_edges, obj_indirect = read_code(objdump, obj)
        for name, size in obj_frames.items():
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
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--image", required=True)
    ap.add_argument("--map", help="lld-link /map of the image")
    ap.add_argument("--lldmap", help="lld-link /lldmap of the image")
    ap.add_argument("--objects-dir")
    ap.add_argument("--objdump")
    ap.add_argument("--nm")
    ap.add_argument("--code-object", help="the native object the link generated (link-time optimisation)")
    ap.add_argument("--text")
    ap.add_argument("--json")
    ap.add_argument("--compare", action="append", default=[], metavar="NAME=PATH",
                    help="another build of the image, shown beside this one")
    ap.add_argument("--budget", type=int, help="largest allowed file size in bytes")
    ap.add_argument("--budget-against", metavar="PATH", help="the image may not be larger than this one")
    ap.add_argument("--debug-budget", type=int, help="largest allowed instruction count of a filtered DEBUG")
    ap.add_argument("objects", nargs="*")
    args = ap.parse_args()

    pe = read_pe(args.image)
    compared = [parse_compare(c) for c in args.compare]
    against = None
    if args.budget_against:
        if not os.path.isfile(args.budget_against):
            raise SystemExit(f"--budget-against: no image at {args.budget_against}")
        against = (args.budget_against, read_pe(args.budget_against))
    problems = budget_problems(pe, args.budget, against)
    table = compare_table([("Pelorin.efi", pe)] + compared)

    full = [args.map, args.lldmap, args.objects_dir, args.objdump, args.nm, args.text, args.json]
    if not any(full) and not args.objects:
        # Comparison and budgets only.
        print("\n".join(table))
        for p in problems:
            print(f"Pelorin.efi: {p}", file=sys.stderr)
        return 1 if problems else 0
    if not all(full) or not args.objects:
        raise SystemExit("the full report needs --map, --lldmap, --objects-dir, --objdump, --nm, --text, "
                         "--json and the objects")

    problems = guard(pe) + problems
    symbols, map_rvas = read_map_symbols(args.map, pe["imageBase"])
    owner = defining_objects(args.nm, args.objects)
    per_lib = sizes_by_library(args.lldmap, args.objects_dir, args.objects, map_rvas, owner)
    attributed = collections.Counter()
    for counter in per_lib.values():
        attributed.update(counter)
    code_objects = [args.code_object] if args.code_object else args.objects
    try:
        frames, depth, path_of, cycles, indirect = stack_report(args.objdump, code_objects)
    except StackMeasureError as e:
        raise SystemExit(f"stack report: {e}")
    try:
        filtered, filtered_trace = FilteredDebugCount.count_filtered_debug(
            args.objdump, args.image, pe, symbols)
    except FilteredDebugCount.CountError as e:
        filtered, filtered_trace = None, []
        problems.append(f"the filtered DEBUG count failed: {e}")
    if filtered is not None and args.debug_budget is not None and filtered > args.debug_budget:
        problems.append(f"a filtered DEBUG takes {filtered} instructions, over its budget of {args.debug_budget}")

    worst_frame = max(frames.items(), key=lambda kv: kv[1], default=(("", ""), 0))
    worst_depth = max(depth.items(), key=lambda kv: kv[1], default=(("", ""), 0))
    entry = next((n for n in depth if n[1] == "_ModuleEntryPoint"), None)

    def where(obj):
        return os.path.relpath(obj, args.objects_dir) if obj.startswith(args.objects_dir) else os.path.basename(obj)

    lines = []
    lines.append("Pelorin.efi")
    lines.append(f"  file size      {pe['fileSize']} bytes ({pe['fileSize'] / 1024:.1f} KiB)"
                 + (f", budget {args.budget}" if args.budget is not None else ""))
    lines.append(f"  SHA-256        {pe['sha256']}")
    lines.append(f"  SizeOfHeaders  {pe['sizeOfHeaders']} bytes")
    lines.append(f"  SizeOfImage    {pe['sizeOfImage']} bytes")
    lines.append("  sections:")
    for s in pe["sections"]:
        lines.append(f"    {s['name']:<8} virtual {s['virtualSize']:6d}  raw {s['rawSize']:6d}  "
                     f"characteristics 0x{s['characteristics']:08X}")
    lines.append("")
    lines.append("Beside the other builds of the image:")
    lines.extend(table)
    lines.append("")
    lines.append("Contribution by library (bytes of input sections kept in the image; with")
    lines.append("link-time optimisation code inlined into a function counts to that")
    lines.append("function's library):")
    out_sections = sorted({sec for c in per_lib.values() for sec in c})
    lines.append(f"  {'library':<44}" + "".join(f"{sec:>8}" for sec in out_sections) + f"{'total':>8}")
    for lib in sorted(per_lib, key=lambda l: -sum(per_lib[l].values())):
        counter = per_lib[lib]
        lines.append(f"  {lib:<44}" + "".join(f"{counter.get(sec, 0):>8}" for sec in out_sections)
                     + f"{sum(counter.values()):>8}")
    lines.append("  not attributed to an object (merged strings, GUID constants, debug")
    lines.append("  directory and CodeView record, base relocations, padding):")
    for s in pe["sections"]:
        rest = s["virtualSize"] - attributed.get(s["name"], 0)
        if rest > 0:
            lines.append(f"    {s['name']:<8} {rest}")
    lines.append("")
    lines.append("Stack (frame from the prologue in the image's code, depth including return addresses):")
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
            lines.append(f"    {size:6d}  {name}  ({where(obj)})")
    lines.append("")
    lines.append("Filtered DEBUG (level 0x10 against the settled level 0x8800004F), instructions")
    lines.append("from DebugPrint's entry to its return, callees included: "
                 + (str(filtered) if filtered is not None else "not counted")
                 + (f" (budget {args.debug_budget})" if args.debug_budget is not None else ""))
    lines.extend("    " + t for t in filtered_trace)
    if problems:
        lines.append("")
        lines.extend("PROBLEM: " + p for p in problems)

    with open(args.text, "w") as f:
        f.write("\n".join(lines) + "\n")

    report = {
        "fileSize": pe["fileSize"],
        "sha256": pe["sha256"],
        "sizeOfImage": pe["sizeOfImage"],
        "sizeOfHeaders": pe["sizeOfHeaders"],
        "budget": args.budget,
        "sections": {s["name"]: {"virtualSize": s["virtualSize"], "rawSize": s["rawSize"]} for s in pe["sections"]},
        "compared": {name: {"fileSize": other["fileSize"],
                            "sections": {s["name"]: s["rawSize"] for s in other["sections"]}}
                     for name, other in compared},
        "libraries": {lib: dict(c) for lib, c in per_lib.items()},
        "largestFrame": {"function": worst_frame[0][1], "bytes": worst_frame[1]},
        "worstDepth": {"function": worst_depth[0][1], "bytes": worst_depth[1],
                       "path": path_of.get(worst_depth[0], [])},
        "entryDepth": depth[entry] if entry is not None else None,
        "recursion": sorted(set(cycles)),
        "indirectCalls": sum(indirect.values()),
        "frames": {f"{where(o)}:{n}": s for (o, n), s in frames.items()},
        "filteredDebugInstructions": filtered,
        "problems": problems,
    }
    with open(args.json, "w") as f:
        json.dump(report, f, indent=2, sort_keys=True)

    if problems:
        for p in problems:
            print(f"Pelorin.efi: {p}", file=sys.stderr)
        os.remove(args.image)
        return 1
    print(f"Pelorin.efi: {pe['fileSize']} bytes, SHA-256 {pe['sha256']}; worst stack depth {worst_depth[1]} bytes "
          f"({worst_depth[0][1]}); largest frame {worst_frame[1]} bytes ({worst_frame[0][1]}); "
          f"filtered DEBUG {filtered} instructions")
    return 0


if __name__ == "__main__":
    sys.exit(main())
