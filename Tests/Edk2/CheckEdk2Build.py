#!/usr/bin/env python3
"""Checks one EDK II build of PelorinPkg/PelorinPkg.dsc (X64):

  - the image Pelorin.efi as the project checks its own: machine 0x8664,
    PE32+ magic, subsystem 11, entry point at _ModuleEntryPoint, base
    relocations, no import table, a CodeView debug entry naming the
    module's debug file, no section both writable and executable;
  - the generated AutoGen.c: the driver's eight library constructors and
    four destructors, exactly and in order, revision 0, no unload image;
  - no compiler or linker warning that names a file of the package;
  - no absolute source path in the image (each __FILE__ relative, as the
    package's [BuildOptions] map them, whatever the workspace path);
  - the C++ options reach the compiler: in every module makefile of the
    package (GNUmakefile), each .cpp file's compile line, with the
    makefile's macros and response files expanded, carries -std=gnu++17,
    -fno-rtti, -fno-exceptions and -fno-threadsafe-statics (and
    -Wno-extern-c-compat with clang), and no C file's line carries any;
  - with --dead-loop (the PcdDebugPropertyMask 0x27 variant, the one whose
    image contains CpuDeadLoop): the image's CpuDeadLoop is the package's
    own. Its address (from the debug symbols, or from the linker map)
    resolves through the debug information to Library/BaseLib/CpuDeadLoop.cpp,
    its code loads the notice "CpuDeadLoop, Caller address: 0x%x\\n" as the
    format of its first debug call, the other notices are in the image, and
    (GNU ld) the map loads CpuDeadLoop.obj from CpuDeadLoopLib and from no
    BaseLib.

Usage:
  CheckEdk2Build.py --output BUILD_DIR --toolchain GCC5|GCC|CLANGPDB|CLANGDWARF
                    [--dead-loop] [--sizes FILE.json]
  CheckEdk2Build.py --autogen AutoGen.c   (only the AutoGen.c check: the
                    one a platform build generated for Pelorin)
  CheckEdk2Build.py --self-test
BUILD_DIR is the build's <TARGET>_<TOOLCHAIN> directory; build.log in it
is the build's output. Exit status 1 with the failures.
"""

import argparse
import json
import os
import re
import subprocess
import sys

CONSTRUCTORS = [
    "UefiBootServicesTableLibConstructor",
    "UefiRuntimeServicesTableLibConstructor",
    "UefiLibConstructor",
    "HobLibConstructor",
    "DebugMessageConfigLibConstructor",
    "DxeFlashRegionLibConstructor",
    "QuenRegistrationLibConstructor",
    "DxeVariableLibConstructor",
]
DESTRUCTORS = [
    "DxeVariableLibDestructor",
    "QuenRegistrationLibDestructor",
    "DxeFlashRegionLibDestructor",
    "DebugMessageConfigLibDestructor",
]
NOTICES = [
    b"CpuDeadLoop, Caller address: 0x%x\n",
    b"Module[%a], 0x%x:0x%x\n",
    b"Module[%g], 0x%x:0x%x\n",
    b"Cannot find Module base address...\n",
]
CXX_OPTIONS = ["-std=gnu++17", "-fno-rtti", "-fno-exceptions", "-fno-threadsafe-statics"]
CLANG_CXX_OPTIONS = CXX_OPTIONS + ["-Wno-extern-c-compat"]
# The tool chains whose images are linked from ELF (GNU ld, or ld.lld for
# CLANGDWARF) and converted by GenFw; CLANGPDB links PE/COFF with lld-link.
ELF_TOOLCHAINS = ("GCC5", "GCC", "CLANGDWARF")
GNU_LD_TOOLCHAINS = ("GCC5", "GCC")
PACKAGE_ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))


def called_in(autogen, function):
    """Functions called as `Status = Name (...)` in the body of `function`."""
    m = re.search(r"\n" + function + r"\s*\([^)]*\)\s*\{(.*?)\n\}", autogen, re.S)
    if m is None:
        return None
    return re.findall(r"Status\s*=\s*(\w+)\s*\(", m.group(1))


def check_autogen(text):
    problems = []
    constructors = called_in(text, "ProcessLibraryConstructorList")
    destructors = called_in(text, "ProcessLibraryDestructorList")
    if constructors != CONSTRUCTORS:
        problems.append(f"AutoGen.c constructors {constructors}, expected {CONSTRUCTORS}")
    if destructors != DESTRUCTORS:
        problems.append(f"AutoGen.c destructors {destructors}, expected {DESTRUCTORS}")
    if not re.search(r"_gUefiDriverRevision\s*=\s*0x0+U?;", text):
        problems.append("AutoGen.c: _gUefiDriverRevision is not 0")
    if not re.search(r"_gDriverUnloadImageCount\s*=\s*0U?;", text):
        problems.append("AutoGen.c: _gDriverUnloadImageCount is not 0")
    return problems


def package_warnings(log_text):
    """Warning lines of the build that name a source file of the package
    (through the workspace link or the tree itself). Paths in a build
    output tree (the derived BaseLib holds MdePkg's sources; the linker
    names the module's own output) do not count."""
    found = []
    paths = re.compile(r"(\S*/PelorinPkg/\S*|" + re.escape(PACKAGE_ROOT) + r"/\S*)")
    for line in log_text.splitlines():
        if line.startswith('"') or re.search(r"\bwarning:", line, re.I) is None:
            continue
        if any("/Build/" not in p and "/build/" not in p for p in paths.findall(line)):
            found.append(line.strip())
    return found


def absolute_source_paths(data):
    """The NUL-terminated strings of an image that are the absolute path of
    a source file, as __FILE__ of an unmapped build gives them."""
    found = re.findall(rb"(?<![\x21-\x7e])(/[\x21-\x7e]+\.(?:c|cpp|h))\0", data)
    return [p.decode("ascii") for p in found]


def tool(names):
    for name in names:
        for d in os.environ.get("PATH", "").split(os.pathsep) + ["/usr/bin"]:
            path = os.path.join(d, name)
            if os.access(path, os.X_OK):
                return path
    raise SystemExit(f"none of {names} found")


def makefile_macros(text):
    """The `NAME = value` lines of a generated makefile (the last wins)."""
    macros = {}
    for line in text.splitlines():
        m = re.match(r"^([A-Za-z_][A-Za-z0-9_]*)\s*=\s?(.*)$", line)
        if m:
            macros[m.group(1)] = m.group(2)
    return macros


def expand(text, macros, depth=0):
    """`text` with $(NAME) macros and @response-file arguments expanded."""
    if depth > 8:
        return text
    text = re.sub(r"\$\((\w+)\)", lambda m: expand(macros.get(m.group(1), ""), macros, depth + 1), text)
    words = []
    for word in text.split():
        path = word[1:] if word.startswith("@") else None
        if path and os.path.isfile(path):
            with open(path, errors="replace") as f:
                words.append(expand(f.read(), macros, depth + 1))
        else:
            words.append(word)
    return " ".join(words)


def compile_lines(makefile_text):
    """(source, expanded compile command) for every object rule of a
    module makefile: the rule `X.obj : SOURCE` whose recipe follows."""
    macros = makefile_macros(makefile_text)
    out = []
    lines = makefile_text.splitlines()
    for i, line in enumerate(lines):
        m = re.match(r"^\S+\.obj\s*:\s*(\S+\.(c|cpp|cc|C|CC|Cpp|CPP))\s*$", line)
        if m and i + 1 < len(lines) and lines[i + 1].startswith("\t"):
            out.append((m.group(1), expand(lines[i + 1].strip(), macros)))
    return out


def check_cxx_flags(makefiles, toolchain):
    """Problems with the C++ options on the compile lines of `makefiles`
    ({path: text}): each .cpp line must carry the options, no C line any."""
    want = CLANG_CXX_OPTIONS if toolchain.startswith("CLANG") else CXX_OPTIONS
    problems = []
    cpp_count = 0
    for path, text in sorted(makefiles.items()):
        for source, command in compile_lines(text):
            words = command.split()
            name = os.path.basename(source)
            if source.lower().endswith((".cpp", ".cc")):
                cpp_count += 1
                missing = [o for o in want if o not in words]
                if missing:
                    problems.append(f"{path}: the compile line of {name} lacks {' '.join(missing)}")
            else:
                present = [o for o in CLANG_CXX_OPTIONS if o in words]
                if present:
                    problems.append(f"{path}: the compile line of the C file {name} carries {' '.join(present)}")
    if cpp_count == 0:
        problems.append("no compile line of a .cpp file in the package's makefiles")
    return problems


def package_makefiles(output):
    found = {}
    top = os.path.join(output, "X64", "PelorinPkg")
    for base, _, files in os.walk(top):
        if "GNUmakefile" in files:
            path = os.path.join(base, "GNUmakefile")
            with open(path, errors="replace") as f:
                found[os.path.relpath(path, output)] = f.read()
    return found


def symbol_address(debug_dir, toolchain, name):
    if toolchain in ELF_TOOLCHAINS:
        out = subprocess.run([tool(["nm"]), os.path.join(debug_dir, "Pelorin.debug")],
                             check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            f = line.split()
            if len(f) == 3 and f[2] == name and f[1] in "tT":
                return int(f[0], 16)
        return None
    for line in open(os.path.join(debug_dir, "Pelorin.map"), encoding="utf-8", errors="replace"):
        f = line.split()
        if len(f) == 4 and f[3] == name and f[2] == "0":
            return int(f[0], 16)
    return None


def check_image(efi, debug_dir, toolchain, target):
    import pefile

    problems = []
    pe = pefile.PE(efi)

    def check(cond, text):
        if not cond:
            problems.append(text)

    check(pe.FILE_HEADER.Machine == 0x8664, f"machine 0x{pe.FILE_HEADER.Machine:X}")
    check(pe.OPTIONAL_HEADER.Magic == 0x20B, f"magic 0x{pe.OPTIONAL_HEADER.Magic:X}")
    check(pe.OPTIONAL_HEADER.Subsystem == 11, f"subsystem {pe.OPTIONAL_HEADER.Subsystem}")
    entry = symbol_address(debug_dir, toolchain, "_ModuleEntryPoint")
    check(entry is not None and pe.OPTIONAL_HEADER.AddressOfEntryPoint == entry,
          f"entry point 0x{pe.OPTIONAL_HEADER.AddressOfEntryPoint:X}, _ModuleEntryPoint at {entry}")
    relocs = getattr(pe, "DIRECTORY_ENTRY_BASERELOC", [])
    check(sum(len(b.entries) for b in relocs) > 0, "no base relocations")
    check(not hasattr(pe, "DIRECTORY_ENTRY_IMPORT") and pe.OPTIONAL_HEADER.DATA_DIRECTORY[1].Size == 0,
          "import table present")
    cv = [d for d in getattr(pe, "DIRECTORY_ENTRY_DEBUG", []) if d.struct.Type == 2 and d.entry is not None]
    # EDK II links CLANGPDB RELEASE images without /DEBUG: no debug
    # directory, so a dead-loop notice there names the module by its file
    # GUID. Every other pair carries one CodeView entry.
    expected = 0 if (toolchain, target) == ("CLANGPDB", "RELEASE") else 1
    check(len(cv) == expected, f"{len(cv)} CodeView debug entries, expected {expected}")
    if cv:
        path = cv[0].entry.PdbFileName.rstrip(b"\0").decode("utf-8", "replace")
        want = r"Pelorin\.dll$" if toolchain in ELF_TOOLCHAINS else r"Pelorin\.pdb$"
        check(re.search(r"(^|[/\\])" + want, path) is not None, f"debug entry names {path!r}")
    for s in pe.sections:
        name = s.Name.rstrip(b"\0").decode("ascii", "replace")
        check(not (s.Characteristics & 0x80000000 and s.Characteristics & 0x20000000),
              f"section {name} is writable and executable")
    return problems, pe


def check_dead_loop(pe, efi, debug_dir, toolchain):
    problems = []
    data = open(efi, "rb").read()
    for notice in NOTICES:
        if notice not in data:
            problems.append(f"notice {notice!r} not in the image")
    address = symbol_address(debug_dir, toolchain, "CpuDeadLoop")
    if address is None:
        return problems + ["no CpuDeadLoop symbol in the image"]

    symbols = os.path.join(debug_dir, "Pelorin.debug" if toolchain in ELF_TOOLCHAINS else "Pelorin.dll")
    where = subprocess.run([tool(["llvm-symbolizer", "llvm-symbolizer-14"]), f"--obj={symbols}", hex(address)],
                           check=True, capture_output=True, text=True).stdout.split("\n")
    if len(where) < 2 or where[0] != "CpuDeadLoop" or not re.search(r"/Library/BaseLib/CpuDeadLoop\.cpp:\d+", where[1]):
        problems.append(f"CpuDeadLoop at 0x{address:X} resolves to {where[:2]}, not to Library/BaseLib/CpuDeadLoop.cpp")

    # The first format the function loads (into the second argument
    # register of the first debug call) is its first notice.
    dis = subprocess.run([tool(["llvm-objdump", "llvm-objdump-14"]), "-d", "--no-show-raw-insn",
                          f"--start-address={address:#x}", f"--stop-address={address + 64:#x}", efi],
                         check=True, capture_output=True, text=True).stdout
    m = re.search(r"leaq\s+-?\d+\(%rip\),\s*%rdx\s+# 0x([0-9a-f]+)", dis)
    text = b""
    if m:
        text = pe.get_data(int(m.group(1), 16), 64).split(b"\0")[0]
    if text != NOTICES[0]:
        problems.append(f"CpuDeadLoop at 0x{address:X} does not load its notice first (loads {text!r})")

    if toolchain in GNU_LD_TOOLCHAINS:
        loaded = [line.strip() for line in open(os.path.join(debug_dir, "Pelorin.map"), errors="replace")
                  if line.strip().endswith("(CpuDeadLoop.obj)")]
        ours = [l for l in loaded if "/CpuDeadLoopLib/" in l]
        others = [l for l in loaded if "/CpuDeadLoopLib/" not in l]
        if len(ours) != 1 or others:
            problems.append(f"the map loads CpuDeadLoop.obj from {loaded}")
    return problems


def sizes(pe, efi, output):
    section = {s.Name.rstrip(b"\0").decode(): s.Misc_VirtualSize for s in pe.sections}
    # The workspace (BUILD_DIR is WORKSPACE/Build/<platform>/<TARGET>_<TOOLCHAIN>):
    # the image embeds paths under it, so its size depends on its length.
    workspace = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(output))))
    return {"fileSize": os.path.getsize(efi), "sizeOfImage": pe.OPTIONAL_HEADER.SizeOfImage, "sections": section,
            "workspace": workspace}


def run(args):
    debug_dir = os.path.join(args.output, "X64", "PelorinPkg", "Whea", "Pelorin", "Pelorin", "DEBUG")
    efi = os.path.join(args.output, "X64", "Pelorin.efi")
    problems = []
    for path in (efi, os.path.join(debug_dir, "AutoGen.c")):
        if not os.path.isfile(path):
            print(f"{path}: missing (did the build run?)")
            return 1
    problems += check_autogen(open(os.path.join(debug_dir, "AutoGen.c"), encoding="utf-8").read())
    log = os.path.join(args.output, "build.log")
    if os.path.isfile(log):
        problems += [f"warning from the package: {w}" for w in package_warnings(open(log, errors="replace").read())]
    else:
        problems.append(f"{log}: missing")
    target = os.path.basename(os.path.normpath(args.output)).split("_")[0]
    problems += check_cxx_flags(package_makefiles(args.output), args.toolchain)
    image_problems, pe = check_image(efi, debug_dir, args.toolchain, target)
    problems += image_problems
    problems += [f"the image holds the absolute source path {p}"
                 for p in absolute_source_paths(open(efi, "rb").read())]
    if args.dead_loop:
        problems += check_dead_loop(pe, efi, debug_dir, args.toolchain)
    elif b"CpuDeadLoop, Caller address" in open(efi, "rb").read():
        problems.append("the 0x07 image carries the dead-loop notice: something calls CpuDeadLoop")
    if args.sizes:
        os.makedirs(os.path.dirname(os.path.abspath(args.sizes)), exist_ok=True)
        with open(args.sizes, "w") as f:
            json.dump(sizes(pe, efi, args.output), f, indent=2, sort_keys=True)
    name = os.path.basename(os.path.normpath(args.output))
    if problems:
        print("\n".join(f"{name}: {p}" for p in problems))
        return 1
    print(f"{name}: Pelorin.efi {os.path.getsize(efi)} bytes; image, AutoGen.c, warnings, C++ options"
          + (", CpuDeadLoop provenance" if args.dead_loop else "") + " checked")
    return 0


def self_test():
    """The AutoGen, warning and source-path checks on planted faults."""
    body = "\n".join(f"  Status = {c} (ImageHandle, SystemTable);\n  ASSERT_EFI_ERROR (Status);" for c in CONSTRUCTORS)
    dbody = "\n".join(f"  Status = {c} (ImageHandle, SystemTable);" for c in DESTRUCTORS)
    good = ("\nProcessLibraryConstructorList (\n  IN EFI_HANDLE ImageHandle\n  )\n{\n" + body + "\n}\n"
            "\nProcessLibraryDestructorList (\n  IN EFI_HANDLE ImageHandle\n  )\n{\n" + dbody + "\n}\n"
            "const UINT32 _gUefiDriverRevision = 0x00000000U;\nconst UINT8 _gDriverUnloadImageCount = 0U;\n")
    cases = [
        ("good", good, 0),
        ("swapped", good.replace("DxeFlashRegionLibConstructor", "X").replace("QuenRegistrationLibConstructor",
                                                                              "DxeFlashRegionLibConstructor").replace("X (", "QuenRegistrationLibConstructor ("), 1),
        ("ninth", good.replace("  Status = DxeVariableLibConstructor",
                               "  Status = ReportStatusCodeLibConstructor (ImageHandle, SystemTable);\n  Status = DxeVariableLibConstructor"), 1),
        ("destructor missing", good.replace("  Status = DebugMessageConfigLibDestructor (ImageHandle, SystemTable);", ""), 1),
        ("revision", good.replace("0x00000000U", "0x0002001EU"), 1),
    ]
    failed = 0
    for name, text, want in cases:
        got = len(check_autogen(text))
        if got != want:
            print(f"self-test {name}: {got} problems, expected {want}")
            failed += 1
    logs = [
        (f"{PACKAGE_ROOT}/Whea/Pelorin/Pelorin.cpp:10:5: warning: unused variable 'x'", 1),
        ("/w/packages/PelorinPkg/Library/DxeVariableLib/DxeVariable.cpp:3: warning: shadow", 1),
        ("/w/edk2/MdePkg/Library/BaseLib/String.c:3: warning: something", 0),
        ("/w/Build/PelorinPkg/BaseLib/String.c:3: warning: something", 0),
        ("/usr/bin/ld: warning: /w/Build/PelorinPkg/DEBUG_GCC5/X64/Pelorin.dll has a LOAD segment with RWX permissions", 0),
        ('"gcc" -Wno-warnings /w/packages/PelorinPkg/Whea/Pelorin/Pelorin.cpp', 0),
    ]
    for line, want in logs:
        if len(package_warnings(line)) != want:
            print(f"self-test warning line {line!r}: expected {want}")
            failed += 1
    images = [
        (b"\0/w/packages/PelorinPkg/Whea/Pelorin/Pelorin.cpp\0", 1),
        (b"\x01/w/edk2/MdePkg/Library/BaseLib/SafeString.c\0x", 1),
        (b"\0PelorinPkg/Whea/Pelorin/Pelorin.cpp\0Build/PelorinPkg/BaseLib/String.c\0", 0),
        (b"\0AutoGen.c\0/w/Build/PelorinPkg/DEBUG_GCC5/X64/Pelorin.dll\0", 0),
    ]
    for data, want in images:
        if len(absolute_source_paths(data)) != want:
            print(f"self-test image bytes {data!r}: expected {want} absolute source paths")
            failed += 1
    failed += self_test_cxx_flags()
    print("self-test: " + ("passed" if not failed else f"{failed} failed"))
    return 1 if failed else 0


def self_test_cxx_flags():
    """The C++ option check on planted makefiles."""
    def makefile(cxx_flags, cpp_recipe, c_recipe='"$(CC)" $(DEPS_FLAGS) $(CC_FLAGS) -c -o $(OUTPUT_DIR)/AutoGen.obj $(INC) $(DEBUG_DIR)/AutoGen.c'):
        return ("CC = gcc\nCC_FLAGS = -Os -Wall -Werror -include AutoGen.h\n"
                + (f"CXX_FLAGS = {cxx_flags}\n" if cxx_flags is not None else "")
                + "\n$(OUTPUT_DIR)/AutoGen.obj : $(DEBUG_DIR)/AutoGen.c\n\t" + c_recipe + "\n"
                + "\n$(OUTPUT_DIR)/Pelorin.obj : $(MAKE_FILE)\n"
                + "$(OUTPUT_DIR)/Pelorin.obj : /w/PelorinPkg/Whea/Pelorin/Pelorin.cpp\n\t" + cpp_recipe + "\n")
    rule = '"$(CC)" $(DEPS_FLAGS) $(CC_FLAGS) $(CXX_FLAGS) -c -o $(OUTPUT_DIR)/Pelorin.obj $(INC) /w/PelorinPkg/Whea/Pelorin/Pelorin.cpp'
    c_rule = '"$(CC)" $(DEPS_FLAGS) $(CC_FLAGS) -c -o $(OUTPUT_DIR)/Pelorin.obj $(INC) /w/PelorinPkg/Whea/Pelorin/Pelorin.cpp'
    flags = " ".join(CXX_OPTIONS)
    cases = [
        ("the C++ rule", {"a": makefile(flags, rule)}, "GCC5", 0),
        ("EDK II's C rule for .cpp", {"a": makefile(flags, c_rule)}, "GCC5", 1),
        ("no CXX_FLAGS", {"a": makefile(None, rule)}, "GCC5", 1),
        ("one option short", {"a": makefile(flags.replace(" -fno-rtti", ""), rule)}, "GCC5", 1),
        ("clang without -Wno-extern-c-compat", {"a": makefile(flags, rule)}, "CLANGPDB", 1),
        ("clang", {"a": makefile(flags + " -Wno-extern-c-compat", rule)}, "CLANGDWARF", 0),
        ("C++ options on AutoGen.c", {"a": makefile(flags, rule, rule.replace("Pelorin.cpp", "AutoGen.c"))}, "GCC5", 1),
        ("no .cpp rule", {"a": "CC_FLAGS = -Os\n"}, "GCC5", 1),
    ]
    failed = 0
    for name, files, toolchain, want in cases:
        got = len(check_cxx_flags(files, toolchain))
        if got != want:
            print(f"self-test C++ options, {name}: {got} problems, expected {want}")
            failed += 1
    return failed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--output")
    ap.add_argument("--toolchain", choices=["GCC5", "GCC", "CLANGPDB", "CLANGDWARF"])
    ap.add_argument("--dead-loop", action="store_true")
    ap.add_argument("--sizes")
    ap.add_argument("--self-test", action="store_true")
    ap.add_argument("--autogen")
    args = ap.parse_args()
    if args.self_test:
        return self_test()
    if args.autogen:
        with open(args.autogen, encoding="utf-8") as f:
            problems = check_autogen(f.read())
        print("\n".join(problems) if problems else f"{args.autogen}: constructors and destructors as expected")
        return 1 if problems else 0
    if not args.output or not args.toolchain:
        ap.error("--output and --toolchain are required")
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
