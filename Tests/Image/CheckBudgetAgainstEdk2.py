#!/usr/bin/env python3
"""Compares Pelorin.efi with the EDK II builds of the package that exist
when the test runs (scripts/edk2-build.sh package TOOLCHAIN TARGET) and
fails when the image is over its budget or larger than the CLANGPDB
RELEASE build. Without that build there is nothing to compare: the test
is skipped (exit status 77).

  CheckBudgetAgainstEdk2.py REPORT_SCRIPT IMAGE EDK2_PACKAGE_BUILD BUDGET
"""

import os
import subprocess
import sys

BUILDS = ["RELEASE_CLANGPDB", "DEBUG_CLANGPDB", "RELEASE_GCC5", "DEBUG_GCC5"]


def main():
    report, image, package_build, budget = sys.argv[1:5]
    found = {b: os.path.join(package_build, b, "X64", "Pelorin.efi") for b in BUILDS}
    found = {b: p for b, p in found.items() if os.path.isfile(p)}
    if "RELEASE_CLANGPDB" not in found:
        print(f"no CLANGPDB RELEASE build of the package under {package_build}: nothing to compare")
        return 77
    args = [sys.executable, report, "--image", image, "--budget", budget,
            "--budget-against", found["RELEASE_CLANGPDB"]]
    for build, path in found.items():
        args += ["--compare", f"{build}={path}"]
    return subprocess.run(args).returncode


if __name__ == "__main__":
    sys.exit(main())
