#!/usr/bin/env python3
"""Gives a workspace's build rules a rule of their own for C++ sources, so
that the CXX_FLAGS of a module's [BuildOptions] reach the compile line of
its .cpp files and of nothing else.

EDK II's build_rule.txt (2022.11 and 2025.02 alike) lists .cc and .cpp
under [C-Code-File], whose commands pass $(CC_FLAGS) only: no option meant
for C++ alone can reach a .cpp file through it, and one put into CC_FLAGS
also reaches the module's generated AutoGen.c, where GCC and clang reject
-std=gnu++17 (and GCC, under -Werror, -fno-rtti and
-fno-threadsafe-statics). This script rewrites the build rule file:

  - the C++ extensions leave [C-Code-File];
  - a [Cpp-Code-File] section follows it: the same input handling, output
    and commands for every tool chain family, each command with
    $(CXX_FLAGS) after $(CC_FLAGS).

Modules without CXX_FLAGS compile their C++ as before (make expands an
undefined macro to nothing); C files are not touched. The file is the
workspace's own ($(WORKSPACE)/Conf/build_rule.txt, or whatever
BUILD_RULE_CONF in Conf/target.txt names), so no file of EDK II changes:

    python3 PelorinPkg/Edk2/Conf/AddCxxBuildRule.py Conf/build_rule.txt

With one argument the file is rewritten in place; with --template T the
rules are taken from T (EDK II's BaseTools/Conf/build_rule.template) and
written to the argument. A file that already has the section is left as
it is. Exit status 1 when the input has no [C-Code-File] section of the
expected form (another EDK II release?).
"""

import argparse
import os
import re
import sys

SECTION = "Cpp-Code-File"
CXX_EXTENSIONS = ["cc", "CC", "cpp", "Cpp", "CPP", "cxx", "CXX"]
MARK = "# C++ sources: added by PelorinPkg/Edk2/Conf/AddCxxBuildRule.py"


def fail(text):
    print(f"AddCxxBuildRule: error: {text}", file=sys.stderr)
    sys.exit(1)


def add_rule(text, where="build rule file"):
    """`text` with the C++ rule; unchanged if it has one already."""
    if re.search(rf"^\[{re.escape(SECTION)}\]", text, re.M):
        return text
    m = re.search(r"^\[C-Code-File\][ \t]*\n", text, re.M)
    if m is None:
        fail(f"{where}: no [C-Code-File] section")
    nxt = re.search(r"^\[", text[m.end():], re.M)
    end = m.end() + (nxt.start() if nxt else len(text) - m.end())
    body = text[m.end():end]
    cxx_line = re.compile(r"^[ \t]*\?\.(" + "|".join(CXX_EXTENSIONS) + r")[ \t]*\n", re.M)
    found = cxx_line.findall(body)
    if not found:
        fail(f"{where}: [C-Code-File] lists no C++ extension")
    if "$(CC_FLAGS)" not in body:
        fail(f"{where}: [C-Code-File] commands do not pass $(CC_FLAGS)")
    c_body = cxx_line.sub("", body)
    # The C++ section: the C section's input block with the C++ extensions
    # only, and every command given CXX_FLAGS.
    first = re.search(r"^[ \t]*<InputFile>[ \t]*\n", body, re.M)
    if first is None:
        fail(f"{where}: [C-Code-File] has no <InputFile> block")
    inputs = "".join(f"        ?.{ext}\n" for ext in found)
    rest = re.sub(r"^[ \t]*<InputFile>[ \t]*\n(?:[ \t]*\?\.\w+[ \t]*\n)*", "", body, count=1, flags=re.M)
    cxx_body = "    <InputFile>\n" + inputs + rest.replace("$(CC_FLAGS)", "$(CC_FLAGS) $(CXX_FLAGS)")
    return (text[:m.end()] + c_body.rstrip("\n") + "\n\n" + MARK + "\n[" + SECTION + "]\n" + cxx_body.rstrip("\n")
            + "\n\n" + text[end:])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("file", help="the workspace's build rule file (rewritten)")
    ap.add_argument("--template", help="take the rules from this file (EDK II's build_rule.template)")
    args = ap.parse_args()
    source = args.template or args.file
    try:
        with open(source, "rb") as f:
            data = f.read()
    except OSError as e:
        fail(f"{source}: {e.strerror}")
    # EDK II's templates have CR LF line ends; the output keeps the input's.
    crlf = b"\r\n" in data
    text = data.decode("utf-8").replace("\r\n", "\n")
    new = add_rule(text, source)
    if crlf:
        new = new.replace("\n", "\r\n")
    new = new.encode("utf-8")
    try:
        with open(args.file, "rb") as f:
            if f.read() == new:
                return 0
    except OSError:
        pass
    os.makedirs(os.path.dirname(os.path.abspath(args.file)), exist_ok=True)
    with open(args.file + ".tmp", "wb") as f:
        f.write(new)
    os.replace(args.file + ".tmp", args.file)
    return 0


if __name__ == "__main__":
    sys.exit(main())
