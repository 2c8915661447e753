#!/usr/bin/env python3
"""`pelorin-sim test`: the repository's scenarios pass through it, a failing
scenario shows in its lines and its JUnit report, and bad input exits 2.

Usage: CheckBatchRuns.py --sim PELORIN_SIM --root SOURCE_TREE
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


def run(sim, *arguments, env=None):
    p = subprocess.run([sim, "test", *arguments], capture_output=True, text=True, timeout=600, env=env)
    return p.returncode, p.stdout, p.stderr


def testcases(path):
    """{file: testcase element} of a JUnit report, and its testsuite."""
    suite = ET.parse(path).getroot().find("testsuite")
    return {c.get("file"): c for c in suite.iter("testcase")}, suite


def repository_scenarios(root):
    found = []
    for top, dirs, files in os.walk(os.path.join(root, "Scenarios")):
        for name in files:
            if name.endswith(".json"):
                path = os.path.join(top, name)
                with open(path, encoding="utf-8") as f:
                    if "expect" in json.load(f):
                        found.append(path)
    return sorted(found)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", required=True)
    parser.add_argument("--root", required=True)
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    fixtures = os.path.join(root, "Tests", "Batch", "Scenarios")
    work = tempfile.mkdtemp(prefix="pelorin-batch-")
    try:
        # The repository's scenarios, four at a time and one at a time: all
        # pass, one testcase each, the same either way.
        expected = repository_scenarios(root)
        reports = {}
        for jobs in ("4", "1"):
            report = os.path.join(work, "r%s.xml" % jobs)
            status, out, err = run(args.sim, "--junit", report, "-j", jobs, os.path.join(root, "Scenarios"))
            check(status == 0, "-j %s: the repository's scenarios exit %d\n%s%s" % (jobs, status, out, err))
            lines = out.splitlines()
            check(lines and lines[-1].startswith("%d passed, 0 failed" % len(expected)),
                  "-j %s: summary line %r" % (jobs, lines[-1:] or out))
            check(sum(line.startswith("passed ") for line in lines) == len(expected),
                  "-j %s: one 'passed' line per scenario\n%s" % (jobs, out))
            cases, suite = testcases(report)
            reports[jobs] = sorted(cases)
            check(sorted(cases) == expected, "-j %s: testcases %s, scenarios %s" % (jobs, sorted(cases), expected))
            check(suite.get("tests") == str(len(expected)) and suite.get("failures") == "0"
                  and suite.get("errors") == "0", "-j %s: testsuite counts %s" % (jobs, suite.attrib))
            check(all(len(c) == 0 for c in cases.values()), "-j %s: a passed testcase carries no failure" % jobs)
        check(reports["4"] == reports["1"], "-j 4 and -j 1 report the same testcases")

        # A failing scenario beside a passing one: exit 1, its line names
        # the first unmet expectation, its testcase lists them all.
        failing = os.path.join(fixtures, "Failing.json")
        passing = os.path.join(fixtures, "Passing.json")
        report = os.path.join(work, "f.xml")
        status, out, err = run(args.sim, "--junit", report, failing, passing)
        check(status == 1, "a failing scenario exits %d, not 1\n%s%s" % (status, out, err))
        check(any(line.startswith("FAILED ") and "Failing.json" in line and
                  "/expect/entryStatus: the entry status is EFI_SUCCESS, expected EFI_NOT_FOUND" in line
                  for line in out.splitlines()), "the FAILED line names the first unmet expectation\n" + out)
        check("1 passed, 1 failed" in out, "summary of one failing, one passing\n" + out)
        cases, suite = testcases(report)
        check(suite.get("failures") == "1" and suite.get("errors") == "0", "counts %s" % suite.attrib)
        failure = cases[failing].find("failure")
        if check(failure is not None, "the failing scenario's testcase has a <failure>"):
            check("expected EFI_NOT_FOUND" in failure.get("message"), "failure message %r" % failure.get("message"))
            text = failure.text or ""
            # Markup and a control character in an expectation come through
            # the XML: escaped, and parsed back.
            check('no log entry contains "a line <never> printed & "quoted""' in text,
                  "every unmet expectation, unescaped by the parser:\n" + text)
            check("a bell \ufffd never rung" in text, "a control character replaced:\n" + text)
            check(text.count("/expect/") == 3, "three unmet expectations listed:\n" + text)
        check(cases[failing].find("system-out") is not None, "the failing run's report is kept")
        check(len(cases[passing]) == 0, "the passing scenario has no failure")
        check(cases[failing].get("classname") == fixtures.lstrip("/").replace("/", "."),
              "classname %r" % cases[failing].get("classname"))

        # A directory: JSON that is no scenario is passed over, JSON that
        # does not parse is refused (exit 2, an <error>), the others run.
        report = os.path.join(work, "d.xml")
        status, out, err = run(args.sim, "--junit", report, fixtures)
        check(status == 2, "a directory with a broken scenario exits %d, not 2\n%s%s" % (status, out, err))
        check("1 passed, 2 failed (1 refused as bad input)" in out, "directory summary\n" + out)
        cases, suite = testcases(report)
        broken = os.path.join(fixtures, "Nested", "Broken.json")
        check(sorted(cases) == sorted([failing, passing, broken]), "directory testcases %s" % sorted(cases))
        error = cases.get(broken, ET.Element("none")).find("error")
        check(error is not None and "not valid JSON" in error.get("message"), "the broken file's <error>")

        # Bad input: nothing runs, exit 2, the reason on standard error.
        empty = os.path.join(work, "empty")
        os.mkdir(empty)
        for arguments, says in [
            ([os.path.join(work, "absent")], "no such file or directory"),
            ([empty], "no scenario found"),
            (["-j", "0", passing], "-j takes"),
            (["--timeout", "0", passing], "--timeout takes"),
            (["--junit", os.path.join(work, "absent", "r.xml"), passing], "cannot write the JUnit report"),
            (["--firmware", "elsewhere", passing], "--firmware"),
        ]:
            status, out, err = run(args.sim, *arguments)
            check(status == 2 and says in err and "passed" not in out,
                  "%s: exit %d, stderr %r, stdout %r" % (arguments, status, err, out))

        # Real firmware that is not here (QEMU off PATH): said once before
        # any run, exit 1 (the machine lacks it; the input is fine), no
        # line per scenario and no JUnit report.
        bare = dict(os.environ, PATH=empty)
        for firmware, says in (("qemu", "cannot boot real firmware here: missing: qemu-system-x86_64"),
                               ("edk2", "cannot boot the EDK II platform here: missing: qemu-system-x86_64")):
            report = os.path.join(work, "missing-%s.xml" % firmware)
            status, out, err = run(args.sim, "--firmware", firmware, "--junit", report, failing, passing, env=bare)
            check(status == 1 and says in err and err.count("pelorin-sim:") == 1 and "no scenario was run" in err
                  and out == "" and not os.path.exists(report),
                  "--firmware %s without QEMU: exit %d, stderr %r, stdout %r" % (firmware, status, err, out))
            status, out, err = run(args.sim, "--firmware", firmware, os.path.join(work, "absent"), env=bare)
            check(status == 2 and "no such file" in err, "--firmware %s, a bad path still exits 2" % firmware)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    for f in failures:
        print("FAIL:", f)
    print("%d check(s) failed" % len(failures) if failures else "batch runs: all checks hold")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
