#!/usr/bin/env python3
"""Runs the repository's flash-map scenario on the EDK II test platform
(pelorin-sim run --firmware edk2 --json) and checks the report: the
scenario's expectations hold (exit 0), the platform's PEIM built the map
HOB from the map the tool wrote, the map's FlashBase is the platform's
flash, and the probe's queries refused no entry for its digest (the
"auto" digests are of the platform's own bytes).

Usage: CheckFlashMapScenario.py --sim pelorin-sim --scenario flash-map.json
"""

import argparse
import json
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sim", required=True)
    ap.add_argument("--scenario", required=True)
    args = ap.parse_args()
    p = subprocess.run([args.sim, "run", "--firmware", "edk2", "--json", args.scenario],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=280)
    print(p.stderr.strip())
    try:
        report = json.loads(p.stdout)
    except json.JSONDecodeError:
        print(f"no JSON report (exit {p.returncode}): {p.stdout[:2000]}")
        return 1
    problems = list(report.get("problems", []))
    if p.returncode != 0:
        problems.append(f"run exited {p.returncode}")
    notes = report.get("notes", [])
    def note(text):
        return next((n for n in notes if text in n), None)
    peim = note("the platform's PEIM: FLASHMAPPEI ")
    if peim is None or " HOB 0 " not in peim:
        problems.append(f"the PEIM did not build the map HOB: {notes}")
    if note("FlashBase 0xFFC00000") is None:
        problems.append(f"the map's FlashBase is not the platform's flash at 0xFFC00000: {notes}")
    queries = note("the platform's probe asked the published map")
    if queries is None or not queries.endswith("entries refused for their digest: none"):
        problems.append(f"the probe's queries: {queries}")
    if report.get("platform") != "edk2":
        problems.append(f"platform {report.get('platform')}")
    if problems:
        print("\n".join(problems))
        print(json.dumps(report, indent=2)[:6000])
        return 1
    print("flash-map scenario on the EDK II platform: expectations hold; " + peim + "; " + queries)
    return 0


if __name__ == "__main__":
    sys.exit(main())
