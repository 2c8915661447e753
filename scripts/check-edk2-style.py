#!/usr/bin/env python3
"""Checks that the module sources build unchanged in an EDK II workspace.

The sources of the driver and its libraries (Whea/, Library/, Include/ and
every source an .inf of the package lists) are compiled there as C++ against
MdePkg's and MdeModulePkg's own headers, with the package's Include/ as the
only other include directory. This checks what can be checked without that
workspace:

  include-in-extern-c  every #include of a .cpp sits inside extern "C" { }
  include-system       <...> includes name EDK II or package headers only:
                       no C or C++ standard header, no header of our kit
                       that EDK II does not have
  include-local        "..." includes name a file next to the includer
  char16               no char16_t and no u"", U"", u8"" or L"" literal
                       (CHAR16 is an integer type there) outside Include/Ucs2.h
  cxx-runtime          no new, delete, throw, try, catch, dynamic_cast,
                       typeid (no C++ runtime in firmware)
  cxx-constructs       no class, namespace, template, virtual, operator
  c-linkage            every file-scope function or variable of a .cpp that
                       is not static has C linkage (so the host finds it by
                       plain name and the EDK II link sees C names)

Usage: check-edk2-style.py [--root DIR] [--self-test]
Exit status 1 with one line per finding (file:line: rule: text).
"""

import argparse
import os
import re
import sys

# Headers of MdePkg and MdeModulePkg (by their include-relative path) that
# the module may use. Our kit (Kit/Include) provides these under the same
# names for the host and image builds.
EDK2_HEADERS = {
    "Base.h", "Uefi.h", "PiDxe.h", "PiSmm.h", "PiPei.h", "PiMm.h",
    "Uefi/UefiBaseType.h", "Uefi/UefiServices.h", "Uefi/UefiMultiPhase.h",
    "Uefi/UefiInternalFormRepresentation.h", "Uefi/UefiGpt.h",
    "Pi/PiBootMode.h", "Pi/PiDxeCis.h", "Pi/PiFirmwareFile.h",
    "Pi/PiFirmwareVolume.h", "Pi/PiHob.h", "Pi/PiMultiPhase.h",
    "Pi/PiSmmCis.h", "Pi/PiMmCis.h", "Pi/PiStatusCode.h", "Pi/PiDependency.h",
    "Pi/PiPeiCis.h", "Pi/PiS3BootScript.h", "Pi/PiSpecificationVersion.h",
    "Guid/DebugMask.h", "Guid/EventGroup.h", "Guid/HobList.h",
    "Guid/StatusCodeDataTypeDebug.h", "Guid/StatusCodeDataTypeId.h",
    "Guid/GlobalVariable.h", "Guid/Acpi.h", "Guid/FileInfo.h",
    "Guid/MemoryAllocationHob.h", "Guid/FirmwareFileSystem2.h",
    "Guid/FirmwareFileSystem3.h", "Guid/ImageAuthentication.h",
    "Guid/VariableFormat.h",
    "IndustryStandard/Acpi.h", "IndustryStandard/PeImage.h",
    "IndustryStandard/Acpi10.h", "IndustryStandard/Acpi20.h",
    "IndustryStandard/Acpi30.h", "IndustryStandard/Acpi40.h",
    "IndustryStandard/Acpi50.h", "IndustryStandard/Acpi51.h",
    "IndustryStandard/Acpi60.h", "IndustryStandard/Acpi61.h",
    "IndustryStandard/Acpi62.h", "IndustryStandard/Acpi63.h",
    "IndustryStandard/Acpi64.h", "IndustryStandard/Acpi65.h",
    "Library/BaseLib.h", "Library/BaseMemoryLib.h", "Library/DebugLib.h",
    "Library/DebugPrintErrorLevelLib.h", "Library/HobLib.h",
    "Library/MemoryAllocationLib.h", "Library/PcdLib.h",
    "Library/PeCoffGetEntryPointLib.h", "Library/ReportStatusCodeLib.h", "Library/PerformanceLib.h",
    "Library/UefiBootServicesTableLib.h", "Library/UefiDriverEntryPoint.h",
    "Library/UefiLib.h", "Library/UefiRuntimeServicesTableLib.h",
    "Library/PrintLib.h", "Library/DevicePathLib.h", "Library/IoLib.h",
    "Library/SerialPortLib.h",
    "Library/SmmServicesTableLib.h", "Library/MmServicesTableLib.h",
    "Library/SynchronizationLib.h", "Library/TimerLib.h",
    "Protocol/AcpiTable.h", "Protocol/FirmwareVolume2.h", "Protocol/Hash.h",
    "Protocol/LoadedImage.h", "Protocol/PiPcd.h", "Protocol/Pcd.h",
    "Protocol/SmmBase2.h", "Protocol/MmBase.h", "Protocol/SmmVariable.h",
    "Protocol/StatusCode.h", "Protocol/Variable.h", "Protocol/DevicePath.h",
    "Protocol/ReportStatusCodeHandler.h",
}

# C and C++ standard library headers, and the usual system ones.
STANDARD_HEADERS = {
    "assert.h", "ctype.h", "errno.h", "float.h", "inttypes.h", "limits.h",
    "locale.h", "math.h", "setjmp.h", "signal.h", "stdalign.h", "stdarg.h",
    "stdbool.h", "stddef.h", "stdint.h", "stdio.h", "stdlib.h", "string.h",
    "time.h", "uchar.h", "wchar.h", "wctype.h", "unistd.h", "dlfcn.h",
    "algorithm", "array", "atomic", "bitset", "cassert", "cctype", "cerrno",
    "cinttypes", "climits", "cmath", "cstdarg", "cstddef", "cstdint",
    "cstdio", "cstdlib", "cstring", "cwchar", "functional", "initializer_list",
    "iostream", "iterator", "limits", "map", "memory", "new", "optional",
    "span", "string", "string_view", "tuple", "type_traits", "utility",
    "variant", "vector",
}

# Headers of the other EDK II packages that the test platform's own modules
# (Edk2/TestPlatform, built only into OVMF) use: OVMF's fw_cfg access, the
# crypto library, the PEI services.
TEST_PLATFORM_HEADERS = {
    "Library/QemuFwCfgLib.h", "Library/BaseCryptLib.h", "Library/PeiServicesLib.h",
    "Ppi/EndOfPeiPhase.h",
}
TEST_PLATFORM_DIRECTORY = ("Edk2/TestPlatform/", "Edk2/StatusCodeCapture/")

SCAN_DIRECTORIES = ("Whea", "Library", "Include")
SOURCE_SUFFIXES = (".cpp", ".c", ".h")
# The stand-in for the build-generated files is not a source of the module,
# nor is the host build's PhysicalMemoryLib instance (it reads through the
# emulated platform's hooks and no .inf lists it).
EXCLUDED_PARTS = ("/AutoGen/", "/Library/PhysicalMemoryLib/HostPhysicalMemoryLib.cpp")
UCS2_HELPER = "Include/Ucs2.h"

CXX_RUNTIME_WORDS = ("new", "delete", "throw", "try", "catch", "dynamic_cast", "typeid")
CXX_CONSTRUCT_WORDS = ("class", "namespace", "template", "virtual", "operator")

EXTERN_C_MARK = "\x01EXTERNC\x01"


def mark_extern_c(text):
  """Replaces each extern "C" by EXTERN_C_MARK, padded to the same length
  so that offsets stay the same."""
  return re.sub(r'extern\s*"C"', lambda m: EXTERN_C_MARK + " " * (len(m.group(0)) - len(EXTERN_C_MARK)), text)


def blank_comments_and_literals(text, keep_strings=False):
  """Returns text with comments (and, unless keep_strings, string and
  character literals) replaced by spaces, newlines kept, so that offsets
  and line numbers stay the same. Literal prefixes (u, U, u8, L) stay."""
  out = []
  i = 0
  n = len(text)
  while i < n:
    c = text[i]
    if text.startswith("//", i):
      j = text.find("\n", i)
      j = n if j < 0 else j
      out.append(" " * (j - i))
      i = j
    elif text.startswith("/*", i):
      j = text.find("*/", i + 2)
      j = n if j < 0 else j + 2
      out.append(re.sub(r"[^\n]", " ", text[i:j]))
      i = j
    elif c in "\"'":
      j = i + 1
      while j < n and text[j] != c and text[j] != "\n":
        j += 2 if text[j] == "\\" else 1
      j = min(j + 1, n)
      if keep_strings:
        out.append(text[i:j])
      else:
        out.append(c + " " * (j - i - 2) + c if j - i >= 2 else text[i:j])
      i = j
    else:
      out.append(c)
      i += 1
  return "".join(out)


def blank_preprocessor(text):
  """Blanks preprocessor lines (with continuations), keeping newlines."""
  lines = text.split("\n")
  result = []
  continued = False
  for line in lines:
    if continued or line.lstrip().startswith("#"):
      continued = line.endswith("\\")
      result.append(" " * len(line))
    else:
      result.append(line)
  return "\n".join(result)


def line_of(text, offset):
  return text.count("\n", 0, offset) + 1


class Findings:
  def __init__(self):
    self.items = []

  def add(self, path, line, rule, message):
    self.items.append((path, line, rule, message))


def check_includes(rel, text, code, root, findings):
  """Include rules. code: the text with comments blanked (strings kept)."""
  is_cpp = rel.endswith((".cpp", ".c"))
  # Braces opened by extern "C" are tracked on the code without literals.
  bare = blank_preprocessor(blank_comments_and_literals(mark_extern_c(code)))
  depth_at = extern_c_depth_map(bare)
  for match in re.finditer(r'^[ \t]*#[ \t]*include[ \t]*([<"])([^>"]+)[>"]', code, re.M):
    kind, name = match.group(1), match.group(2).strip()
    line = line_of(code, match.start())
    if is_cpp and depth_at(match.start()) == 0:
      findings.add(rel, line, "include-in-extern-c", "#include %s%s outside extern \"C\" { }" % (kind, name))
    if kind == "<":
      if name in STANDARD_HEADERS or "/" not in name and not name.endswith(".h"):
        findings.add(rel, line, "include-system", "<%s> is a C or C++ standard header" % name)
      elif (name not in EDK2_HEADERS and not os.path.isfile(os.path.join(root, "Include", name))
            and not (rel.startswith(TEST_PLATFORM_DIRECTORY) and name in TEST_PLATFORM_HEADERS)):
        findings.add(rel, line, "include-system",
                     "<%s> is neither an EDK II header nor one of the package's Include/" % name)
    else:
      here = os.path.dirname(os.path.join(root, rel))
      if not os.path.isfile(os.path.join(here, name)):
        findings.add(rel, line, "include-local", '"%s" is not a file next to %s' % (name, rel))


def extern_c_depth_map(bare):
  """Returns a function offset -> number of enclosing extern "C" blocks."""
  events = []  # (offset, +1/-1)
  stack = []
  i = 0
  n = len(bare)
  pending_extern = False
  while i < n:
    if bare.startswith(EXTERN_C_MARK, i):
      pending_extern = True
      i += len(EXTERN_C_MARK)
      continue
    c = bare[i]
    if c == "{":
      stack.append(pending_extern)
      if pending_extern:
        events.append((i, +1))
      pending_extern = False
    elif c == "}":
      if stack and stack.pop():
        events.append((i, -1))
    elif c == ";":
      pending_extern = False
    i += 1

  def depth(offset):
    d = 0
    for where, delta in events:
      if where >= offset:
        break
      d += delta
    return d

  return depth


def check_words(rel, bare, findings):
  if rel != UCS2_HELPER:
    for match in re.finditer(r"\bchar16_t\b", bare):
      findings.add(rel, line_of(bare, match.start()), "char16", "char16_t")
    for match in re.finditer(r'(?<![A-Za-z0-9_])(u8|u|U|L)(["\'])', bare):
      findings.add(rel, line_of(bare, match.start()), "char16",
                   "%s%s...%s literal (use UCS2 (\"...\") from Ucs2.h)" % (match.group(1), match.group(2), match.group(2)))
  for word in CXX_RUNTIME_WORDS:
    for match in re.finditer(r"\b%s\b" % word, bare):
      findings.add(rel, line_of(bare, match.start()), "cxx-runtime", word)
  for word in CXX_CONSTRUCT_WORDS:
    for match in re.finditer(r"\b%s\b" % word, bare):
      findings.add(rel, line_of(bare, match.start()), "cxx-constructs", word)


def file_scope_statements(bare):
  """Yields (offset, head, kind, in_extern_c) for each statement at file
  scope (outside functions, initialisers and type bodies). kind is
  'function' for a function definition, 'initialised' for a definition
  with a brace initialiser, 'type' for a type body and 'statement' for a
  statement ending in ';'."""
  i = 0
  n = len(bare)
  start = 0
  extern_depth = 0
  extern_stack = []
  pending_extern = False
  while i < n:
    if bare.startswith(EXTERN_C_MARK, i):
      i += len(EXTERN_C_MARK)
      # extern "C" { ... } or a single extern "C" declaration.
      j = i
      while j < n and bare[j].isspace():
        j += 1
      if j < n and bare[j] == "{":
        extern_stack.append(True)
        extern_depth += 1
        i = j + 1
        start = i
      else:
        pending_extern = True
        start = i
      continue
    c = bare[i]
    if c == "}" and extern_stack:
      extern_stack.pop()
      extern_depth -= 1
      i += 1
      start = i
      continue
    if c == ";":
      head = bare[start:i]
      if head.strip():
        yield (start, head, "statement", extern_depth > 0 or pending_extern)
      pending_extern = False
      i += 1
      start = i
      continue
    if c == "{":
      head = bare[start:i]
      stripped = head.strip()
      if re.search(r"\)\s*(const\s*)?$", stripped) and not re.search(r"=\s*", stripped.split("(")[0]):
        kind = "function"
      elif stripped.endswith("="):
        kind = "initialised"
      else:
        kind = "type"
      # Skip to the matching brace.
      level = 0
      j = i
      while j < n:
        if bare[j] == "{":
          level += 1
        elif bare[j] == "}":
          level -= 1
          if level == 0:
            break
        j += 1
      if kind == "function":
        yield (start, head, kind, extern_depth > 0 or pending_extern)
        pending_extern = False
        i = j + 1
        start = i
      else:
        # The statement goes on to its ';' (declarators after a type body,
        # or the end of an initialised definition).
        k = bare.find(";", j)
        k = n if k < 0 else k
        whole = bare[start:k]
        yield (start, whole, kind, extern_depth > 0 or pending_extern)
        pending_extern = False
        i = k + 1
        start = i
      continue
    i += 1


STORAGE_INTERNAL = re.compile(r"\b(static|STATIC)\b")


def declared_name(head, kind):
  if kind == "function":
    match = re.search(r"([A-Za-z_]\w*)\s*\([^()]*(\([^()]*\)[^()]*)*\)\s*(const\s*)?$", head.strip())
    return match.group(1) if match else None
  text = head.split("=")[0]
  text = re.sub(r"\[[^\]]*\]", "", text)
  names = re.findall(r"[A-Za-z_]\w*", text)
  return names[-1] if names else None


def check_linkage(rel, bare, findings):
  if not rel.endswith((".cpp", ".c")):
    return
  for offset, head, kind, in_extern_c in file_scope_statements(bare):
    stripped = head.strip()
    first = stripped.split(None, 1)[0] if stripped else ""
    if first in ("typedef", "TYPEDEF") or stripped.startswith(("STATIC_ASSERT", "static_assert")):
      continue
    if kind == "type" and not re.search(r"}\s*[A-Za-z_]", stripped):
      continue  # a type body without declarators
    if kind == "statement" and re.match(r"(struct|union|enum)\s+\w+\s*$", stripped):
      continue  # forward declaration of a type
    if STORAGE_INTERNAL.search(stripped.split("(")[0] if kind == "function" else stripped):
      continue
    if in_extern_c:
      continue
    name = declared_name(stripped, kind)
    what = "function" if kind == "function" or (kind == "statement" and "(" in stripped) else "variable"
    findings.add(rel, line_of(bare, offset + len(head) - len(head.lstrip())), "c-linkage",
                 "%s %s has C++ linkage (define it inside extern \"C\" { })" % (what, name))


def check_file(root, rel, findings):
  with open(os.path.join(root, rel), encoding="utf-8") as handle:
    text = handle.read()
  code = blank_comments_and_literals(text, keep_strings=True)
  check_includes(rel, text, code, root, findings)
  bare = blank_preprocessor(blank_comments_and_literals(mark_extern_c(code)))
  check_words(rel, bare, findings)
  check_linkage(rel, bare, findings)


def inf_sources(root):
  """Sources listed by every .inf of the package, relative to root."""
  result = set()
  for directory, dirs, files in os.walk(root):
    dirs[:] = [d for d in dirs if not d.startswith((".", "build"))]
    for name in files:
      if not name.endswith(".inf"):
        continue
      path = os.path.join(directory, name)
      section = None
      with open(path, encoding="utf-8") as handle:
        for raw in handle:
          line = raw.split("#", 1)[0].strip()
          if line.startswith("["):
            section = line.strip("[]").split(".")[0].strip().lower()
          elif line and section == "sources":
            source = line.split("|")[0].strip()
            result.add(os.path.relpath(os.path.join(directory, source), root).replace(os.sep, "/"))
  return result


def files_to_check(root):
  result = set()
  for top in SCAN_DIRECTORIES:
    for directory, _, files in os.walk(os.path.join(root, top)):
      for name in files:
        if name.endswith(SOURCE_SUFFIXES):
          rel = os.path.relpath(os.path.join(directory, name), root).replace(os.sep, "/")
          if not any(part in "/" + rel for part in EXCLUDED_PARTS):
            result.add(rel)
  result |= {s for s in inf_sources(root) if s.endswith(SOURCE_SUFFIXES) and os.path.isfile(os.path.join(root, s))}
  return sorted(result)


def run(root):
  findings = Findings()
  for rel in files_to_check(root):
    check_file(root, rel, findings)
  return findings.items


SELF_TEST_CASES = [
  # (file name, text, rules expected, in any order; [] for clean code)
  ("Library/A/A.cpp",
   'extern "C" {\n#include <Uefi.h>\n}\nextern "C" {\nUINTN mCount = 0;\nVOID\nEFIAPI\nFoo (\n  VOID\n  )\n{\n  mCount++;\n}\n}\n',
   []),
  ("Library/A/A.cpp", '#include <Uefi.h>\n', ["include-in-extern-c"]),
  ("Library/A/A.cpp", 'extern "C" {\n#include <string.h>\n#include <vector>\n}\n', ["include-system", "include-system"]),
  ("Library/A/A.cpp", 'extern "C" {\n#include <Library/KitHostHooks.h>\n}\n', ["include-system"]),
  ("Library/A/A.cpp", 'extern "C" {\n#include "Missing.h"\n}\n', ["include-local"]),
  # OVMF's fw_cfg library: for the test platform's modules, never the package's.
  ("Edk2/TestPlatform/A.cpp", 'extern "C" {\n#include <Library/QemuFwCfgLib.h>\n}\n', []),
  ("Library/A/A.cpp", 'extern "C" {\n#include <Library/QemuFwCfgLib.h>\n}\n', ["include-system"]),
  ("Library/A/A.cpp", 'extern "C" {\nCHAR16 *mName = (CHAR16 *)L"Setup";\nchar16_t mC;\n}\n', ["char16", "char16"]),
  ("Library/A/A.cpp", 'extern "C" {\nVOID *mP = (VOID *)u"x";\n}\n', ["char16"]),
  ("Library/A/A.cpp", 'extern "C" {\nVOID F (VOID) { int *p = new int; delete p; throw 1; }\n}\n',
   ["cxx-runtime", "cxx-runtime", "cxx-runtime"]),
  ("Library/A/A.cpp", 'extern "C" {\nnamespace x { }\n}\ntemplate <typename T> STATIC VOID G (T A) { }\n',
   ["cxx-constructs", "cxx-constructs"]),
  ("Library/A/A.cpp", 'UINTN mCount = 0;\n', ["c-linkage"]),
  ("Library/A/A.cpp", 'EFI_GUID mGuid = { 1, 2, 3, { 4 } };\n', ["c-linkage"]),
  ("Library/A/A.cpp", 'VOID\nEFIAPI\nFoo (\n  IN UINTN  A\n  )\n{\n  return;\n}\n', ["c-linkage"]),
  ("Library/A/A.cpp", 'STATIC UINTN mCount = 0;\nSTATIC\nVOID\nFoo (VOID)\n{\n}\n', []),
  ("Library/A/A.cpp", 'extern "C" UINTN mCount;\ntypedef struct { UINT8 A; } REC;\nSTATIC_ASSERT (sizeof (REC) == 1, "size");\n', []),
  ("Library/A/A.cpp", '// new delete class in a comment, u"x" too\nextern "C" {\nCHAR8 *mT = (CHAR8 *)"try new class";\n}\n', []),
]


def self_test():
  import tempfile
  failures = 0
  for name, text, expected in SELF_TEST_CASES:
    with tempfile.TemporaryDirectory() as root:
      path = os.path.join(root, name)
      os.makedirs(os.path.dirname(path))
      with open(path, "w", encoding="utf-8") as handle:
        handle.write(text)
      findings = Findings()
      check_file(root, name, findings)
      got = sorted(rule for _, _, rule, _ in findings.items)
      if got != sorted(expected):
        failures += 1
        print("self-test: %r gave %s, expected %s" % (text, got, sorted(expected)))
        for item in findings.items:
          print("  %s:%d: %s: %s" % item)
  return failures


def main():
  parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
  parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
  parser.add_argument("--self-test", action="store_true", help="check the checker on small samples")
  args = parser.parse_args()
  if args.self_test:
    failures = self_test()
    print("self-test: %d of %d cases failed" % (failures, len(SELF_TEST_CASES)))
    return 1 if failures else 0
  items = run(args.root)
  for path, line, rule, message in items:
    print("%s:%d: %s: %s" % (path, line, rule, message))
  checked = len(files_to_check(args.root))
  print("%d files checked, %d findings" % (checked, len(items)))
  return 1 if items else 0


if __name__ == "__main__":
  sys.exit(main())
