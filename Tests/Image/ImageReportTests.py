#!/usr/bin/env python3
"""Tests of the image report (Firmware/ImageReport.py) that need no EDK II
build: the comparison table and the size budgets on synthesized PE32+
images and on the shipped image against itself, and the stack frame
measure against clang's own -fstack-usage figures for the module sources.

  ImageReportTests.py --image Pelorin.efi --clangxx CLANG --objdump OBJDUMP
                      --cxx-flags "FLAG|FLAG|..." SOURCE...
"""

import argparse
import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPORT = os.path.join(HERE, "..", "..", "Firmware", "ImageReport.py")
sys.path.insert(0, os.path.dirname(REPORT))
import ImageReport  # noqa: E402

ARGS = None

CODE = 0x60000020
RDATA = 0x40000040
DATA = 0xC0000040


def synthesize_pe(path, sections, code_view=True, alignment=32):
    """Writes a PE32+ image with the given (name, raw size, characteristics)
    sections; with code_view the first read-only data section holds a debug
    directory with one RSDS entry."""
    headers = 512
    count = len(sections)
    out = bytearray(headers)
    out[0:2] = b"MZ"
    struct.pack_into("<I", out, 0x3C, 0x40)
    out[0x40:0x44] = b"PE\0\0"
    struct.pack_into("<HHIIIHH", out, 0x44, 0x8664, count, 0, 0, 0, 240, 0x22)
    opt = 0x58
    struct.pack_into("<H", out, opt, 0x20B)
    struct.pack_into("<Q", out, opt + 24, 0x140000000)
    struct.pack_into("<II", out, opt + 32, 0x1000, alignment)
    struct.pack_into("<H", out, opt + 68, 11)
    struct.pack_into("<I", out, opt + 108, 16)
    table = opt + 240
    raw_pointer, va = headers, 0x1000
    body = bytearray()
    for i, (name, raw, chars) in enumerate(sections):
        struct.pack_into("<8sIIIII", out, table + 40 * i, name.encode(), raw, va, raw, raw_pointer, 0)
        struct.pack_into("<I", out, table + 40 * i + 36, chars)
        data = bytearray(raw)
        if code_view and chars == RDATA:
            record = b"RSDS" + bytes(20) + b"Pelorin.pdb\0"
            struct.pack_into("<IIHHIIII", data, 0, 0, 0, 0, 0, 2, len(record), va + 28, raw_pointer + 28)
            data[28:28 + len(record)] = record
            struct.pack_into("<II", out, opt + 112 + 8 * 6, va, 28)
            code_view = False
        body += data
        raw_pointer += raw
        va += (raw + 0xFFF) & ~0xFFF
    struct.pack_into("<II", out, opt + 56, va, headers)
    with open(path, "wb") as f:
        f.write(out + body)
    return len(out) + len(body)


def run_report(*args):
    return subprocess.run([sys.executable, REPORT, *args], capture_output=True, text=True)


class ComparisonAndBudgets(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.ours = os.path.join(self.dir.name, "ours.efi")
        self.size = synthesize_pe(self.ours, [(".text", 4096, CODE), (".rdata", 1024, RDATA), (".data", 512, DATA)])

    def tearDown(self):
        self.dir.cleanup()

    def other(self, name, sections, code_view=False):
        path = os.path.join(self.dir.name, name + ".efi")
        return path, synthesize_pe(path, sections, code_view)

    def test_the_shipped_image_against_itself_is_within_every_budget(self):
        r = run_report("--image", ARGS.image, "--compare", f"ITSELF={ARGS.image}",
                       "--budget", str(os.path.getsize(ARGS.image)), "--budget-against", ARGS.image)
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = {line.split()[0]: line.split()[1:] for line in r.stdout.splitlines()[1:]}
        self.assertEqual(rows["file"], ["size"] + [str(os.path.getsize(ARGS.image))] * 2)
        self.assertEqual(rows[".text"][0], rows[".text"][1])
        self.assertEqual(rows["CodeView"], ["entry", "yes", "yes"])

    def test_sections_of_each_build_stand_side_by_side(self):
        # An EDK II RELEASE build merges .rdata into .data and has no debug entry.
        path, size = self.other("edk2", [(".text", 3072, CODE), (".data", 2048, DATA), (".reloc", 32, RDATA)])
        r = run_report("--image", self.ours, "--compare", f"RELEASE_CLANGPDB={path}")
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0].split(), ["bytes", "in", "the", "file", "Pelorin.efi", "RELEASE_CLANGPDB"])
        rows = {line.split()[0]: line.split()[-2:] for line in lines[1:]}
        self.assertEqual(rows["file"], [str(self.size), str(size)])
        self.assertEqual(rows[".text"], ["4096", "3072"])
        self.assertEqual(rows[".rdata"], ["1024", "-"])
        self.assertEqual(rows[".data"], ["512", "2048"])
        self.assertEqual(rows[".reloc"], ["-", "32"])
        self.assertEqual(rows["CodeView"], ["yes", "no"])

    def test_larger_than_the_image_to_budget_against_fails(self):
        smaller, size = self.other("smaller", [(".text", 4064, CODE), (".rdata", 1024, RDATA), (".data", 512, DATA)])
        r = run_report("--image", self.ours, "--budget-against", smaller)
        self.assertEqual(r.returncode, 1)
        self.assertIn(f"the image is {self.size} bytes, larger than {smaller} ({size} bytes)", r.stderr)
        same, _ = self.other("same", [(".text", 4096, CODE), (".rdata", 1024, RDATA), (".data", 512, DATA)])
        self.assertEqual(run_report("--image", self.ours, "--budget-against", same).returncode, 0)

    def test_over_the_byte_budget_fails(self):
        for budget, code in [(self.size - 1, 1), (self.size, 0)]:
            r = run_report("--image", self.ours, "--budget", str(budget))
            self.assertEqual(r.returncode, code, f"budget {budget}: {r.stderr}")
        r = run_report("--image", self.ours, "--budget", str(self.size - 1))
        self.assertIn(f"over its budget of {self.size - 1} bytes", r.stderr)

    def test_bad_comparison_arguments_are_refused(self):
        for args, text in [(["--compare", "NOPATH"], "expected NAME=PATH"),
                           (["--compare", "=x.efi"], "expected NAME=PATH"),
                           (["--compare", "GONE=" + os.path.join(self.dir.name, "gone.efi")], "no image at"),
                           (["--budget-against", os.path.join(self.dir.name, "gone.efi")], "no image at")]:
            r = run_report("--image", self.ours, *args)
            self.assertNotEqual(r.returncode, 0, args)
            self.assertIn(text, r.stderr, args)

    def test_an_image_without_code_view_entry_is_refused_by_the_guards(self):
        path, _ = self.other("nocv", [(".text", 4096, CODE), (".rdata", 1024, RDATA), (".reloc", 32, RDATA)])
        problems = ImageReport.guard(ImageReport.read_pe(path))
        self.assertTrue(any("no CodeView debug entry" in p for p in problems), problems)
        self.assertFalse(any("CodeView" in p for p in ImageReport.guard(ImageReport.read_pe(self.ours))))


class FrameMeasure(unittest.TestCase):
    """The frames read from the prologues of the generated code are the
    figures clang's -fstack-usage gives for the same code. Checked on the
    module's own sources, compiled with the image's flags but without
    link-time optimisation (which writes no -fstack-usage figures)."""

    def test_prologue_frames_equal_clangs_stack_usage(self):
        flags = [f for f in ARGS.cxx_flags.split("|") if f and f != "-flto"]
        checked = 0
        with tempfile.TemporaryDirectory() as work:
            for i, source in enumerate(ARGS.sources):
                obj = os.path.join(work, f"{i}.obj")
                subprocess.run([ARGS.clangxx, *flags, "-fstack-usage", "-c", source, "-o", obj], check=True)
                measured, _, _ = ImageReport.read_code(ARGS.objdump, obj)
                for line in open(os.path.join(work, f"{i}.su")):
                    where, size, _ = line.rstrip("\n").split("\t")
                    name = where.rsplit(":", 1)[-1]
                    candidates = [n for n in measured if n == name or n.startswith(f"?{name}@")]
                    if len(candidates) != 1:
                        continue
                    self.assertEqual(measured[candidates[0]], int(size), f"{source}: {name}")
                    checked += 1
        self.assertGreater(checked, 60, "too few functions compared")

    def test_unmodelled_stack_pointer_writes_are_refused(self):
        frames = {"F": 0}
        self.assertEqual(ImageReport.stack_step("F", "pushq", "%rbx", 0, frames), 8)
        self.assertEqual(ImageReport.stack_step("F", "subq", "$40, %rsp", 8, frames), 0)
        self.assertEqual(frames["F"], 48)
        for mnemonic, operands in [("andq", "$-16, %rsp"), ("leaq", "-64(%rsp), %rsp"), ("movq", "%rax, %rsp"),
                                   ("subq", "%rax, %rsp")]:
            with self.assertRaises(ImageReport.StackMeasureError, msg=f"{mnemonic} {operands}"):
                ImageReport.stack_step("F", mnemonic, operands, 0, frames)
        for mnemonic, operands in [("addq", "$40, %rsp"), ("popq", "%rbx"), ("movq", "%rbp, %rsp"),
                                   ("cmpq", "%rax, %rsp"), ("movq", "%rsp, %rbp")]:
            ImageReport.stack_step("F", mnemonic, operands, 0, frames)


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--clangxx", required=True)
    ap.add_argument("--objdump", required=True)
    ap.add_argument("--cxx-flags", required=True)
    ap.add_argument("sources", nargs="+")
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
