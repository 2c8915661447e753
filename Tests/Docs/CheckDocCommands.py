#!/usr/bin/env python3
"""Runs every pelorin-sim command shown in the documentation, as shown.

The commands are the lines of the fenced code blocks (```sh, ```bash,
```shell, ```console or a block without a language) of README.md and
docs/*.md that start with `pelorin-sim ` or `build/bin/`; a trailing
`# comment` is dropped, a trailing backslash joins the next line. The
commands of one block run in order, in a fresh directory that looks like the
top of the source tree (`build` is the build directory; `Scenarios`,
`Fixtures`, `docs`, ... are the source tree's), so files a command writes
land in that scratch directory. A block with a `--firmware qemu` command
needs QEMU: it runs only with --qemu (the `qemu` label); a block with a
`--firmware edk2` command needs the EDK II test platform built: it runs
only with --edk2 (the `edk2` label); the others run only without either.
Any command that exits with a status other than 0 fails the check.

Usage: CheckDocCommands.py --root SRC --build BUILD [--qemu | --edk2]
       CheckDocCommands.py --root SRC --build BUILD --self-test
"""

import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^\s*```\s*([A-Za-z]*)\s*$")
SHELL_LANGUAGES = {"", "sh", "bash", "shell", "console"}


def blocks_of(path):
    """Yields (first line number, [(line number, command)]) per code block."""
    block = None
    language = None
    pending = ""
    pending_line = 0
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            m = FENCE.match(line)
            if m:
                if block is None:
                    block, language = [], m.group(1).lower()
                    start = number
                else:
                    if language in SHELL_LANGUAGES and block:
                        yield start, block
                    block = None
                continue
            if block is None:
                continue
            text = line.rstrip("\n")
            if pending:
                text = pending + " " + text.strip()
            elif not (text.startswith("pelorin-sim ") or text.startswith("build/bin/")):
                continue
            else:
                pending_line = number
            if text.endswith("\\"):
                pending = text[:-1].rstrip()
                continue
            pending = ""
            # Drop a trailing comment (outside quotes).
            words = shlex.split(text, comments=True)
            if words:
                block.append((pending_line, words))


def documents(root):
    paths = [os.path.join(root, "README.md")]
    docs = os.path.join(root, "docs")
    paths += sorted(os.path.join(docs, n) for n in os.listdir(docs) if n.endswith(".md"))
    return paths


def scratch_tree(root, build):
    """A directory whose entries are those of the source tree, `build` the build directory."""
    root = os.path.abspath(root)
    work = tempfile.mkdtemp(prefix="pelorin-doc-")
    for name in os.listdir(root):
        if name.startswith(".") or name.startswith("build"):
            continue
        os.symlink(os.path.join(root, name), os.path.join(work, name))
    os.symlink(os.path.abspath(build), os.path.join(work, "build"))
    return work


def needs(commands):
    """What a block needs to run: "edk2", "qemu" or "" (the host alone)."""
    shown = [" ".join(w) for _, w in commands]
    for kind in ("edk2", "qemu"):
        if any("--firmware " + kind in text for text in shown):
            return kind
    return ""


def run_blocks(root, build, kind, paths):
    failures = []
    ran = 0
    for path in paths:
        for start, commands in blocks_of(path):
            if needs(commands) != kind:
                continue
            work = scratch_tree(root, build)
            try:
                for line, words in commands:
                    if words[0] == "pelorin-sim":
                        words = [os.path.join(os.path.abspath(build), "bin", "pelorin-sim")] + words[1:]
                    shown = "%s:%d: %s" % (os.path.relpath(path, root), line, " ".join(words))
                    result = subprocess.run(words, cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                            timeout=900)
                    ran += 1
                    if result.returncode != 0:
                        output = result.stdout.decode(errors="replace")[-2000:]
                        failures.append("%s\n  exit status %d\n%s" % (shown, result.returncode, output))
                        break  # the block's later commands may depend on this one
                    print("ok  " + shown)
            finally:
                shutil.rmtree(work, ignore_errors=True)
    return ran, failures


def self_test(root, build):
    with tempfile.TemporaryDirectory() as d:
        doc = os.path.join(d, "Planted.md")
        with open(doc, "w") as f:
            f.write("```sh\nbuild/bin/pelorin-sim run --default   # fine\n"
                    "build/bin/pelorin-sim run Scenarios/NoSuch.json\n```\n"
                    "```\npelorin-sim: output, not a command\n```\n"
                    "```json\n{\"not\": \"a command\"}\n```\n")
        ran, failures = run_blocks(root, build, "", [doc])
        if ran != 2 or len(failures) != 1 or "NoSuch.json" not in failures[0]:
            print("self-test: the planted failing command was not caught (ran %d, failures %r)" % (ran, failures))
            return 1
    print("self-test: the planted failing command was caught")
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--qemu", action="store_true")
    parser.add_argument("--edk2", action="store_true")
    parser.add_argument("--self-test", action="store_true")
    args = parser.parse_args()
    if args.self_test:
        return self_test(args.root, args.build)
    kind = "edk2" if args.edk2 else "qemu" if args.qemu else ""
    ran, failures = run_blocks(args.root, args.build, kind, documents(args.root))
    for f in failures:
        print("FAILED " + f)
    if ran == 0:
        print("no documented command found")
        return 1
    print("%d documented commands, %d failed" % (ran, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
