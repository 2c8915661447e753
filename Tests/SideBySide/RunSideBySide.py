#!/usr/bin/env python3
"""Runs test programs several copies at a time, as runs side by side on one
machine do (two build trees, CI jobs), and passes only when every copy passes
and nothing is left behind.

For each program in turn its COPIES copies start together, in the same
current directory and with the same TMPDIR: a fresh directory of this run's
own (mkdtemp), shared by the copies. A program that writes a fixed name in
the temporary directory, or in its current directory, meets its other copies
there. When the copies have ended the shared TMPDIR must be empty again: what
a program leaves there is named as a fault too.

Usage: RunSideBySide.py [--copies N] PROGRAM...
       RunSideBySide.py --self-test
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

FAILED_TEST = re.compile(r"^\[  FAILED  \] (\S+\.\S+)", re.M)


def run_copies(program, copies, temp, logs, timeout):
    """Starts `copies` copies of `program` at once; returns (failures, seconds)."""
    env = dict(os.environ, TMPDIR=temp)
    name = os.path.basename(program)
    started = time.monotonic()
    running = []
    for copy in range(copies):
        log = open(os.path.join(logs, "%s.%d.log" % (name, copy)), "w+b")
        running.append((copy, log, subprocess.Popen([program], env=env, stdout=log, stderr=subprocess.STDOUT)))
    failures = []
    for copy, log, process in running:
        try:
            status = process.wait(timeout=max(1, timeout - (time.monotonic() - started)))
        except subprocess.TimeoutExpired:
            process.kill()
            status = "timed out after %d s" % timeout
            process.wait()
        log.seek(0)
        output = log.read().decode(errors="replace")
        log.close()
        if status != 0:
            tests = sorted(set(FAILED_TEST.findall(output)))
            what = "failed tests: " + ", ".join(tests) if tests else "last output:\n" + output[-1500:]
            failures.append("%s copy %d of %d: exit status %s; %s" % (name, copy + 1, copies, status, what))
    return failures, time.monotonic() - started


def leftovers(temp):
    """What is left in `temp`, removed, as a sorted list of names."""
    names = sorted(os.listdir(temp))
    for n in names:
        path = os.path.join(temp, n)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, ignore_errors=True)
        else:
            os.unlink(path)
    return names


def check(programs, copies, timeout, quiet=False):
    """Runs every program side by side with itself; returns the faults."""
    work = tempfile.mkdtemp(prefix="pelorin-side-by-side-")
    faults = []
    try:
        temp = os.path.join(work, "tmp")
        logs = os.path.join(work, "logs")
        os.mkdir(temp)
        os.mkdir(logs)
        for program in programs:
            failures, seconds = run_copies(program, copies, temp, logs, timeout)
            left = leftovers(temp)
            if left:
                failures.append("%s left in the temporary directory: %s" % (os.path.basename(program), ", ".join(left)))
            faults += failures
            if not quiet:
                print("%s  %s: %d copies in %.1f s" % ("FAIL" if failures else "ok  ", os.path.basename(program),
                                                       copies, seconds), flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return faults


# Planted programs for the self-test: a fixed name in the temporary
# directory, one in the current directory, a file left behind, and a
# program that does it right (its own directory, removed).
PLANTED = {
    "fixed-temp-name": 'mkdir "$TMPDIR/pelorin-fixed" || exit 1\nsleep 1\nrmdir "$TMPDIR/pelorin-fixed"\n',
    "fixed-cwd-name": 'mkdir pelorin-fixed || exit 1\nsleep 1\nrmdir pelorin-fixed\n',
    "leaves-a-file": 'd="$(mktemp -d)"\n: >"$d/kept"\n',
    "own-directory": 'd="$(mktemp -d)"\nmkdir "$d/fixed"\nsleep 1\nrm -rf "$d"\n',
}


def self_test(copies):
    with tempfile.TemporaryDirectory(prefix="pelorin-side-by-side-self-test-") as d:
        programs = {}
        for name, body in PLANTED.items():
            path = os.path.join(d, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n" + body)
            os.chmod(path, 0o755)
            programs[name] = path
        cwd = os.getcwd()
        os.chdir(d)
        try:
            problems = []
            for name, path in programs.items():
                faults = check([path], copies, 60, quiet=True)
                if name == "own-directory":
                    if faults:
                        problems.append("%s: flagged a clean program: %s" % (name, faults))
                elif name == "leaves-a-file":
                    if len(faults) != 1 or "left in the temporary directory" not in faults[0]:
                        problems.append("%s: the file left behind was not named: %s" % (name, faults))
                elif len(faults) != copies - 1:
                    problems.append("%s: %d copies failed, expected %d: %s" % (name, len(faults), copies - 1, faults))
        finally:
            os.chdir(cwd)
    for p in problems:
        print("self-test: " + p)
    if problems:
        return 1
    print("self-test: fixed names in TMPDIR and in the current directory and a file left behind were caught; "
          "a program with a directory of its own passed")
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--copies", type=int, default=4)
    parser.add_argument("--timeout", type=int, default=600, help="seconds for one program's copies")
    parser.add_argument("--self-test", action="store_true")
    parser.add_argument("programs", nargs="*")
    args = parser.parse_args()
    if args.copies < 2:
        parser.error("--copies: at least 2")
    if args.self_test:
        return self_test(args.copies)
    if not args.programs:
        parser.error("no program given")
    started = time.monotonic()
    faults = check(args.programs, args.copies, args.timeout)
    for f in faults:
        print("FAILED " + f)
    print("%d programs, %d copies each, side by side: %s in %.1f s" %
          (len(args.programs), args.copies, "%d faults" % len(faults) if faults else "all passed",
           time.monotonic() - started))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
