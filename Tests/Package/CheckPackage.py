#!/usr/bin/env python3
"""Checks the EDK II package files (PelorinPkg.dec, every .inf, PelorinPkg.dsc)
against the code of this tree.

  - every GUID of the .dec has the value of AutoGen.cpp and of the
    `#define ..._GUID` macro of the Include/ header that declares it;
  - every PCD token of the .dec equals AutoGen.h's _PCD_TOKEN_EX_* value and
    the Include/ header's token macro, and its type fits the accessors the
    sources call; tokens are unique in their token space;
  - every source an .inf lists exists, and every module source the host
    build compiles is listed by exactly one .inf;
  - every library class an .inf uses is declared (by this package or by
    MdePkg/MdeModulePkg), every Library/*.h a source includes is a class its
    .inf lists, and the .dsc maps every class;
  - every GUID, protocol and PCD a source names is listed in its .inf and
    declared by a package the .inf lists;
  - the driver's FILE_GUID, BASE_NAME and ENTRY_POINT are those of AutoGen;
  - the library constructors and destructors of the .inf files are the ones
    of AutoGen's lists, and the declared library dependencies force
    AutoGen's constructor order.

Usage: CheckPackage.py [--root DIR]; exit status 1 with the failures.
"""

import argparse
import os
import re
import sys

# What this package relies on from MdePkg and MdeModulePkg: the library
# classes, GUIDs/protocols and PCDs the module uses, with the package that
# declares each.
EDK2_LIBRARY_CLASSES = {
    "BaseLib": "MdePkg", "BaseMemoryLib": "MdePkg", "DebugLib": "MdePkg",
    "DebugPrintErrorLevelLib": "MdePkg", "DevicePathLib": "MdePkg",
    "HobLib": "MdePkg", "MemoryAllocationLib": "MdePkg", "PcdLib": "MdePkg",
    "PeCoffGetEntryPointLib": "MdePkg", "PrintLib": "MdePkg",
    "ReportStatusCodeLib": "MdePkg", "UefiBootServicesTableLib": "MdePkg",
    "UefiDriverEntryPoint": "MdePkg", "UefiLib": "MdePkg",
    "UefiRuntimeServicesTableLib": "MdePkg",
}
EDK2_GUIDS = {
    "gEfiEventExitBootServicesGuid": ("MdePkg", "Guids"),
    "gEfiStatusCodeDataTypeDebugGuid": ("MdePkg", "Guids"),
    "gEfiStatusCodeSpecificDataGuid": ("MdePkg", "Guids"),
    "gEfiStatusCodeRuntimeProtocolGuid": ("MdePkg", "Protocols"),
    "gEfiHashAlgorithmSha256Guid": ("MdePkg", "Guids"),
    "gEfiMdePkgTokenSpaceGuid": ("MdePkg", "Guids"),
    "gEfiMdeModulePkgTokenSpaceGuid": ("MdeModulePkg", "Guids"),
    "gEfiVariableArchProtocolGuid": ("MdePkg", "Protocols"),
    "gEfiPcdProtocolGuid": ("MdePkg", "Protocols"),
    "gEfiFirmwareVolume2ProtocolGuid": ("MdePkg", "Protocols"),
    "gEfiAcpiTableProtocolGuid": ("MdePkg", "Protocols"),
    "gEfiSmmBase2ProtocolGuid": ("MdePkg", "Protocols"),
    "gEfiHashProtocolGuid": ("MdePkg", "Protocols"),
    "gEfiLoadedImageProtocolGuid": ("MdePkg", "Protocols"),
    "gEfiDebugMaskProtocolGuid": ("MdeModulePkg", "Protocols"),
    "gEfiSmmVariableProtocolGuid": ("MdeModulePkg", "Protocols"),
}
EDK2_PCDS = {
    "gEfiMdePkgTokenSpaceGuid.PcdDebugPropertyMask": "UINT8",
    "gEfiMdePkgTokenSpaceGuid.PcdDebugClearMemoryValue": "UINT8",
    "gEfiMdePkgTokenSpaceGuid.PcdFixedDebugPrintErrorLevel": "UINT32",
    "gEfiMdePkgTokenSpaceGuid.PcdDebugPrintErrorLevel": "UINT32",
    "gEfiMdePkgTokenSpaceGuid.PcdReportStatusCodePropertyMask": "UINT8",
    "gEfiMdePkgTokenSpaceGuid.PcdMaximumAsciiStringLength": "UINT32",
    "gEfiMdeModulePkgTokenSpaceGuid.PcdNullPointerDetectionPropertyMask": "UINT8",
}
# The MdePkg libraries whose constructors open AutoGen's list: the
# constructor names of this tree's stand-in, and the library class.
EDK2_CONSTRUCTOR_LIBRARIES = {
    "UefiBootServicesTableLibConstructor": "UefiBootServicesTableLib",
    "UefiRuntimeServicesTableLibConstructor": "UefiRuntimeServicesTableLib",
    "UefiLibConstructor": "UefiLib",
    "DxeHobLibConstructor": "HobLib",
}

PCD_SECTIONS = ("pcd", "pcdex", "fixedpcd", "featurepcd", "patchpcd")
ACCESSOR_TYPES = {"Bool": "BOOLEAN", "8": "UINT8", "16": "UINT16", "32": "UINT32", "64": "UINT64"}


class Failures(list):
  def check(self, condition, message):
    if not condition:
      self.append(message)
    return condition


def read(path):
  with open(path, encoding="utf-8") as handle:
    return handle.read()


def parse_sections(path):
  """Returns [(section name lower-case, full header, [(line number, text)])]
  of an EDK II description file; comments are dropped."""
  sections = []
  current = None
  for number, raw in enumerate(read(path).split("\n"), 1):
    line = raw.split("#", 1)[0].strip()
    if not line:
      continue
    if line.startswith("[") and line.endswith("]"):
      header = line[1:-1].strip()
      current = (header.split(".")[0].split(",")[0].strip().lower(), header, [])
      sections.append(current)
    elif current is not None:
      current[2].append((number, line))
  return sections


def section_lines(sections, name):
  return [text for sname, _, lines in sections if sname == name for _, text in lines]


def defines(sections):
  result = {}
  for line in section_lines(sections, "defines"):
    if "=" in line:
      key, value = line.split("=", 1)
      result[key.strip()] = value.strip()
  return result


def guid_from_c(text):
  numbers = [int(x, 16) for x in re.findall(r"0x([0-9A-Fa-f]+)", text)]
  if len(numbers) != 11:
    return None
  return "%08X-%04X-%04X-%02X%02X-%s" % (tuple(numbers[:5]) + ("".join("%02X" % b for b in numbers[5:]),))


def guid_from_registry(text):
  return text.strip().upper() if re.fullmatch(r"[0-9A-Fa-f]{8}(-[0-9A-Fa-f]{4}){3}-[0-9A-Fa-f]{12}", text.strip()) else None


def macro_name(guid_name):
  core = guid_name[1:-len("Guid")]
  return re.sub(r"(?<=[a-z0-9])(?=[A-Z])", "_", core).upper() + "_GUID"


def strip_comments(text):
  text = re.sub(r"/\*.*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.S)
  text = re.sub(r"//[^\n]*", "", text)
  return re.sub(r'"(\\.|[^"\\\n])*"', '""', text)


class Inf:
  def __init__(self, root, path):
    self.path = path
    self.rel = os.path.relpath(path, root).replace(os.sep, "/")
    self.directory = os.path.dirname(path)
    self.sections = parse_sections(path)
    self.defines = defines(self.sections)
    self.sources = [l.split("|")[0].strip() for l in section_lines(self.sections, "sources")]
    self.packages = [l.strip() for l in section_lines(self.sections, "packages")]
    self.classes = [l.split("|")[0].strip() for l in section_lines(self.sections, "libraryclasses")]
    self.guids = set(l.split("|")[0].strip() for l in section_lines(self.sections, "guids"))
    self.protocols = set(l.split("|")[0].strip() for l in section_lines(self.sections, "protocols"))
    self.pcds = {}
    for name in PCD_SECTIONS:
      for line in section_lines(self.sections, name):
        self.pcds[line.split("|")[0].strip()] = name
    self.depex = " ".join(section_lines(self.sections, "depex"))
    library = self.defines.get("LIBRARY_CLASS", "")
    self.library_class = library.split("|")[0].strip() or None
    self.constructor = self.defines.get("CONSTRUCTOR")
    self.destructor = self.defines.get("DESTRUCTOR")

  def source_texts(self):
    for source in self.sources:
      path = os.path.join(self.directory, source)
      if os.path.isfile(path) and source.endswith((".cpp", ".c", ".h")):
        yield source, read(path)


def find_infs(root):
  """The package's .inf files. Edk2/ holds the EDK II test platform's own
  modules (the status-code capture driver): not part of the package."""
  result = []
  for directory, dirs, files in os.walk(root):
    dirs[:] = sorted(d for d in dirs if not d.startswith((".", "build")) and not (directory == root and d == "Edk2"))
    for name in sorted(files):
      if name.endswith(".inf"):
        result.append(Inf(root, os.path.join(directory, name)))
  return result


def check(root):
  failures = Failures()
  dec_path = os.path.join(root, "PelorinPkg.dec")
  dsc_path = os.path.join(root, "PelorinPkg.dsc")
  autogen_c = read(os.path.join(root, "Whea/Pelorin/AutoGen/AutoGen.cpp"))
  autogen_h = read(os.path.join(root, "Whea/Pelorin/AutoGen/AutoGen.h"))
  dec = parse_sections(dec_path)
  dec_defines = defines(dec)

  # --- Defines and includes ---------------------------------------------
  failures.check(dec_defines.get("PACKAGE_NAME") == "PelorinPkg", "PelorinPkg.dec: PACKAGE_NAME is not PelorinPkg")
  failures.check(guid_from_registry(dec_defines.get("PACKAGE_GUID", "")) is not None, "PelorinPkg.dec: PACKAGE_GUID missing or malformed")
  for include in section_lines(dec, "includes"):
    failures.check(os.path.isdir(os.path.join(root, include)), "PelorinPkg.dec: include directory %s does not exist" % include)

  # --- GUIDs -------------------------------------------------------------
  autogen_guids = {m.group(1): guid_from_c(m.group(2))
                   for m in re.finditer(r"EFI_GUID\s+(g\w+)\s*=\s*(\{[^;]*\})\s*;", autogen_c)}
  headers = {}
  for directory, _, files in os.walk(os.path.join(root, "Include")):
    for name in files:
      if name.endswith(".h"):
        headers[os.path.join(directory, name)] = read(os.path.join(directory, name))
  dec_guids = {}
  for kind in ("guids", "protocols"):
    for line in section_lines(dec, kind):
      name, _, value = line.partition("=")
      name = name.strip()
      dec_guids[name] = kind
      value_text = guid_from_c(value)
      failures.check(value_text is not None, "PelorinPkg.dec: %s has no C-form GUID value" % name)
      failures.check(autogen_guids.get(name) == value_text,
                     "PelorinPkg.dec: %s = %s, AutoGen.cpp has %s" % (name, value_text, autogen_guids.get(name)))
      declaring = [p for p, t in headers.items() if re.search(r"\bextern\s+EFI_GUID\s+%s\s*;" % name, t)]
      if failures.check(len(declaring) == 1, "%s is declared by %d Include/ headers, not one" % (name, len(declaring))):
        macro = re.search(r"#define\s+%s\s*\\?\s*(\{[^}]*\{[^}]*\}\s*\})" % macro_name(name), headers[declaring[0]])
        if failures.check(macro is not None, "%s: no %s macro" % (os.path.relpath(declaring[0], root), macro_name(name))):
          failures.check(guid_from_c(macro.group(1)) == value_text,
                         "%s: %s = %s, PelorinPkg.dec has %s" % (os.path.relpath(declaring[0], root), macro_name(name),
                                                               guid_from_c(macro.group(1)), value_text))
  # Every package GUID AutoGen defines and Include/ declares is in the .dec.
  for path, text in headers.items():
    for name in re.findall(r"\bextern\s+EFI_GUID\s+(g\w+)\s*;", text):
      failures.check(name in dec_guids, "%s declares %s, which PelorinPkg.dec does not" % (os.path.relpath(path, root), name))

  # --- PCDs --------------------------------------------------------------
  dec_pcds = {}
  tokens = {}
  for kind in ("pcdsfeatureflag", "pcdsfixedatbuild", "pcdsdynamic", "pcdsdynamicex", "pcdspatchableinmodule"):
    for line in section_lines(dec, kind):
      parts = [p.strip() for p in line.split("|")]
      if not failures.check(len(parts) == 4, "PelorinPkg.dec: PCD line %r is not Name|Default|Type|Token" % line):
        continue
      name, default, pcd_type, token = parts
      space, _, pcd = name.partition(".")
      dec_pcds[name] = (kind, pcd_type, int(token, 16), default)
      failures.check(space in dec_guids, "PelorinPkg.dec: token space %s of %s is not declared" % (space, pcd))
      key = (space, int(token, 16))
      failures.check(key not in tokens, "PelorinPkg.dec: %s and %s share token 0x%08X" % (tokens.get(key), pcd, key[1]))
      tokens[key] = pcd
      if kind == "pcdsdynamicex":
        match = re.search(r"#define\s+_PCD_TOKEN_EX_%s\(Guid\)\s+(0x[0-9A-Fa-f]+)" % pcd, autogen_h)
        if failures.check(match is not None, "AutoGen.h has no _PCD_TOKEN_EX_%s" % pcd):
          failures.check(int(match.group(1), 16) == int(token, 16),
                         "%s: PelorinPkg.dec token %s, AutoGen.h %s" % (pcd, token, match.group(1)))
  # Include/ token macros of the token spaces agree.
  header_tokens = {
      "PcdZylApeiEnable": "APEI_PCD_TOKEN_ENABLE", "PcdZylApeiErrorInjectType": "APEI_PCD_TOKEN_ERROR_INJECT_TYPE",
      "PcdZylApeiDefrag": "APEI_PCD_TOKEN_DEFRAG", "PcdZylApeiAcpiVersion": "APEI_PCD_TOKEN_ACPI_VERSION",
      "PcdZylApeiUefiVersion": "APEI_PCD_TOKEN_UEFI_VERSION", "PcdFlashMapAddress": "FLASH_MAP_PCD_TOKEN_ADDRESS",
  }
  all_headers = "\n".join(headers.values())
  for pcd, macro in header_tokens.items():
    entry = [v for k, v in dec_pcds.items() if k.endswith("." + pcd)]
    match = re.search(r"#define\s+%s\s+(0x[0-9A-Fa-f]+)" % macro, all_headers)
    if failures.check(entry and match, "%s: missing from PelorinPkg.dec or no %s in Include/" % (pcd, macro)):
      failures.check(int(match.group(1), 16) == entry[0][2], "%s: Include/ %s = %s, PelorinPkg.dec 0x%08X" % (pcd, macro, match.group(1), entry[0][2]))
  supported = dec_pcds.get("gApeiPcdTokenSpaceGuid.PcdZylApeiSupported")
  failures.check(supported is not None and supported[0] == "pcdsfeatureflag" and supported[1] == "BOOLEAN" and supported[3] == "TRUE",
                 "PelorinPkg.dec: PcdZylApeiSupported is not a BOOLEAN feature flag defaulting to TRUE")

  # --- Module descriptions -------------------------------------------------
  infs = find_infs(root)
  declared_classes = {l.split("|")[0].strip(): l.split("|")[1].strip() for l in section_lines(dec, "libraryclasses")}
  for name, header in declared_classes.items():
    failures.check(os.path.isfile(os.path.join(root, header)), "PelorinPkg.dec: header %s of class %s does not exist" % (header, name))
  known_classes = dict(EDK2_LIBRARY_CLASSES, **{c: "PelorinPkg" for c in declared_classes})
  known_guids = dict(EDK2_GUIDS, **{g: ("PelorinPkg", k.capitalize()) for g, k in dec_guids.items()})
  known_pcds = dict(EDK2_PCDS, **{k: v[1] for k, v in dec_pcds.items()})
  instances = {}
  for inf in infs:
    where = inf.rel
    failures.check(inf.defines.get("INF_VERSION") and guid_from_registry(inf.defines.get("FILE_GUID", "")),
                   "%s: INF_VERSION or FILE_GUID missing" % where)
    failures.check("PelorinPkg/PelorinPkg.dec" in inf.packages, "%s: does not list PelorinPkg/PelorinPkg.dec" % where)
    packages = {p.split("/")[0] for p in inf.packages}
    for source in inf.sources:
      failures.check(os.path.isfile(os.path.join(inf.directory, source)), "%s: source %s does not exist" % (where, source))
      failures.check(".." not in source.split("/") and "AutoGen" not in source, "%s: source %s is outside the module or generated" % (where, source))
    for name in inf.classes:
      if failures.check(name in known_classes, "%s: library class %s is declared by no package" % (where, name)):
        failures.check(known_classes[name] in packages, "%s: class %s needs %s in [Packages]" % (where, name, known_classes[name]))
    if inf.library_class:
      failures.check(inf.library_class in known_classes, "%s: LIBRARY_CLASS %s is declared by no package" % (where, inf.library_class))
      failures.check(inf.library_class not in instances, "%s and %s both provide %s" % (instances.get(inf.library_class, (None,))[0], where, inf.library_class))
      instances[inf.library_class] = (where, inf)
    for name in inf.guids | inf.protocols:
      if failures.check(name in known_guids, "%s: %s is declared by no package" % (where, name)):
        package, kind = known_guids[name]
        failures.check(package in packages, "%s: %s needs %s in [Packages]" % (where, name, package))
        failures.check((name in inf.protocols) == (kind == "Protocols"), "%s: %s belongs in [%s]" % (where, name, kind))
    for name in inf.pcds:
      if failures.check(name in known_pcds, "%s: PCD %s is declared by no package" % (where, name)):
        failures.check(known_guids.get(name.split(".")[0], ("?",))[0] in packages, "%s: PCD %s needs its package" % (where, name))

    # What the sources use is listed.
    text = "\n".join(strip_comments(t) for _, t in inf.source_texts())
    for header in re.findall(r"#\s*include\s*<Library/(\w+)\.h>", text):
      failures.check(header in inf.classes or header == inf.library_class,
                     "%s: a source includes Library/%s.h but [LibraryClasses] lacks %s" % (where, header, header))
    for name in set(re.findall(r"\b(g[A-Z]\w*Guid)\b", text)) - {"gEfiCallerIdGuid"}:
      failures.check(name in inf.guids | inf.protocols, "%s: the sources use %s, which [Guids]/[Protocols] lack" % (where, name))
    for accessor, width, name in re.findall(r"\b(FeaturePcdGet|FixedPcdGet|PcdGet|PcdSet|PcdGetEx|PcdSetEx)(Bool|8|16|32|64)?S?\s*\(\s*(?:&\w+\s*,\s*)?(\w+)", text):
      listed = [k for k in inf.pcds if k.endswith("." + name)]
      if failures.check(listed, "%s: the sources use %s, which no PCD section lists" % (where, name)):
        section = inf.pcds[listed[0]]
        if accessor == "FeaturePcdGet":
          failures.check(section == "featurepcd", "%s: %s belongs in [FeaturePcd]" % (where, name))
        if accessor == "FixedPcdGet":
          failures.check(section == "fixedpcd", "%s: %s is read with FixedPcdGet, so [FixedPcd]" % (where, name))
        if accessor.endswith("Ex"):
          failures.check(section == "pcdex", "%s: %s is used with the Ex accessors, so [PcdEx]" % (where, name))
        if width:
          failures.check(known_pcds.get(listed[0]) == ACCESSOR_TYPES[width],
                         "%s: %s is read or written as %s, declared %s" % (where, name, ACCESSOR_TYPES[width], known_pcds.get(listed[0])))
    # Constructors and destructors are defined by the sources.
    for function in (inf.constructor, inf.destructor):
      if function:
        failures.check(re.search(r"\b%s\s*\([^;]*\)\s*\{" % function, text), "%s: %s is not defined by its sources" % (where, function))

  # --- Every module source of the host build has its .inf -------------------
  cmake = read(os.path.join(root, "Whea/Pelorin/CMakeLists.txt"))
  listed = {}
  for inf in infs:
    for source in inf.sources:
      listed.setdefault(os.path.relpath(os.path.join(inf.directory, source), root).replace(os.sep, "/"), []).append(inf.rel)
  for source in re.findall(r"\$\{CMAKE_SOURCE_DIR\}/(\S+\.cpp)", cmake):
    if "/AutoGen/" in source:
      continue
    failures.check(len(listed.get(source, [])) == 1, "%s is listed by %d .inf files, not one" % (source, len(listed.get(source, []))))

  # --- The driver ------------------------------------------------------------
  driver = [i for i in infs if i.rel == "Whea/Pelorin/Pelorin.inf"]
  if failures.check(driver, "Whea/Pelorin/Pelorin.inf is missing"):
    driver = driver[0]
    caller = re.search(r"#define\s+EFI_CALLER_ID_GUID\s*\\?\s*(\{[^}]*\{[^}]*\}\s*\})", autogen_h)
    failures.check(caller and guid_from_registry(driver.defines.get("FILE_GUID", "")) == guid_from_c(caller.group(1)),
                   "Pelorin.inf: FILE_GUID is not gEfiCallerIdGuid of AutoGen.h")
    failures.check(driver.defines.get("FILE_GUID", "").upper() == "1F4FD693-73FA-4374-9080-82C49A04618C", "Pelorin.inf: FILE_GUID")
    base = re.search(r'gEfiCallerBaseName\s*=\s*\(CHAR8 \*\)\(UINTN\)"(\w+)"', autogen_c)
    failures.check(base and driver.defines.get("BASE_NAME") == base.group(1), "Pelorin.inf: BASE_NAME is not AutoGen's gEfiCallerBaseName")
    entry = re.search(r"ProcessModuleEntryPointList\s*\([^)]*\)\s*\{\s*return\s+(\w+)\s*\(", autogen_c)
    failures.check(entry and driver.defines.get("ENTRY_POINT") == entry.group(1), "Pelorin.inf: ENTRY_POINT is not AutoGen's entry function")
    failures.check(driver.defines.get("MODULE_TYPE") == "DXE_DRIVER", "Pelorin.inf: MODULE_TYPE is not DXE_DRIVER")
    failures.check("UNLOAD_IMAGE" not in driver.defines and "UEFI_SPECIFICATION_VERSION" not in driver.defines,
                   "Pelorin.inf: declares an unload function or a system-table revision, AutoGen has neither")
    depex = set(re.findall(r"\b(g\w+Guid)\b", driver.depex))
    failures.check(depex == {"gEfiVariableArchProtocolGuid", "gEfiPcdProtocolGuid", "gEfiFirmwareVolume2ProtocolGuid", "gEfiAcpiTableProtocolGuid"}
                   and not re.search(r"\b(OR|NOT|BEFORE|AFTER|SOR)\b", driver.depex),
                   "Pelorin.inf: [Depex] is not the AND of the variable, PCD, FV2 and ACPI table protocols")

  # --- Constructor and destructor order ---------------------------------------
  def listed_calls(function):
    body = re.search(r"\b%s\s*\([^)]*\)\s*\{(.*?)\n\}" % function, autogen_c, re.S).group(1)
    return re.findall(r"Status\s*=\s*(\w+)\s*\(", body)

  constructors = listed_calls("ProcessLibraryConstructorList")
  destructors = listed_calls("ProcessLibraryDestructorList")
  by_constructor = {i.constructor: i for i in infs if i.constructor}
  by_destructor = {i.destructor: i for i in infs if i.destructor}
  order = []
  for function in constructors:
    if function in EDK2_CONSTRUCTOR_LIBRARIES:
      order.append(EDK2_CONSTRUCTOR_LIBRARIES[function])
    elif failures.check(function in by_constructor, "AutoGen constructor %s belongs to no .inf" % function):
      order.append(by_constructor[function].library_class)
  failures.check(set(by_constructor) <= set(constructors), "constructors of the .inf files missing from AutoGen: %s" % sorted(set(by_constructor) - set(constructors)))
  failures.check(set(by_destructor) == set(destructors), "destructors of the .inf files %s, AutoGen %s" % (sorted(by_destructor), sorted(destructors)))
  with_destructor = [c for c in order if c in {by_destructor[d].library_class for d in destructors if d in by_destructor}]
  failures.check([by_destructor[d].library_class for d in destructors if d in by_destructor] == list(reversed(with_destructor)),
                 "AutoGen's destructors are not in the reverse of the constructor order")

  # The build orders a library's constructor after those of the libraries it
  # declares. It may drop an edge into a library that has no constructor
  # of its own (to break the cycles every DebugLib has), so only declared
  # edges between libraries with constructors are firm: the order of every
  # pair that involves one of this package's libraries must follow from them.
  ours = {i.library_class: i for i in infs if i.constructor}
  firm = {c: {d for d in ours[c].classes if d in order} for c in ours}

  def reaches(start, goal):
    seen, stack = set(), [start]
    while stack:
      node = stack.pop()
      for nxt in firm.get(node, ()):
        if nxt == goal:
          return True
        if nxt not in seen:
          seen.add(nxt)
          stack.append(nxt)
    return False

  for later_index, later in enumerate(order):
    if later not in ours:
      continue
    failures.check(not reaches(later, later), "constructor dependency cycle through %s" % later)
    for earlier in order[:later_index]:
      failures.check(reaches(later, earlier),
                     "%s's constructor is not forced after %s's: no chain of declared dependencies" % (later, earlier))

  # --- The platform description ------------------------------------------------
  dsc = parse_sections(dsc_path)
  dsc_defines = defines(dsc)
  failures.check(dsc_defines.get("SUPPORTED_ARCHITECTURES") == "X64", "PelorinPkg.dsc: SUPPORTED_ARCHITECTURES is not X64")
  mapped = {}
  for line in section_lines(dsc, "libraryclasses"):
    name, _, path = line.partition("|")
    mapped[name.strip()] = path.strip()
    if path.strip().startswith("PelorinPkg/"):
      failures.check(os.path.isfile(os.path.join(root, path.strip()[len("PelorinPkg/"):])), "PelorinPkg.dsc: %s does not exist" % path.strip())
  for inf in infs:
    for name in inf.classes + ([inf.library_class] if inf.library_class else []):
      failures.check(name in mapped, "PelorinPkg.dsc: no instance of %s (used by %s)" % (name, inf.rel))
    if inf.library_class:
      failures.check(mapped.get(inf.library_class) == "PelorinPkg/" + inf.rel, "PelorinPkg.dsc: %s is not mapped to %s" % (inf.library_class, inf.rel))
  components = [l.split("{")[0].strip() for l in section_lines(dsc, "components") if l.strip().startswith("PelorinPkg/")]
  for inf in infs:
    failures.check("PelorinPkg/" + inf.rel in components, "PelorinPkg.dsc: %s is not a component" % inf.rel)
  dsc_text = read(dsc_path)
  expected_pcds = {
      "PcdDebugPropertyMask": 0x07, "PcdReportStatusCodePropertyMask": 0x07,
      "PcdFixedDebugPrintErrorLevel": 0xFFFFFFFF, "PcdDebugPrintErrorLevel": 0x8800004F,
      "PcdMaximumAsciiStringLength": 2000000,
  }
  component = re.search(r"PelorinPkg/Whea/Pelorin/Pelorin\.inf\s*\{(.*?)\n\s*\}", dsc_text, re.S)
  if failures.check(component, "PelorinPkg.dsc: the driver has no component scope"):
    scoped = strip_hash_comments(component.group(1))
    fixed = scoped.split("<PcdsFixedAtBuild>", 1)[-1].split("<", 1)[0] if "<PcdsFixedAtBuild>" in scoped else ""
    for pcd, value in expected_pcds.items():
      match = re.search(r"gEfiMdePkgTokenSpaceGuid\.%s\|(\w+)" % pcd, fixed)
      failures.check(match and int(match.group(1), 0) == value, "PelorinPkg.dsc: driver's <PcdsFixedAtBuild> %s is not %#x" % (pcd, value))
  # The C++ options: in each C++ module's own .inf (they come with the
  # module into any platform), as CXX_FLAGS only (CC_FLAGS would also reach
  # the generated AutoGen.c, a C file), not in the package's .dsc.
  for inf in infs:
    if not any(src.endswith(".cpp") for src in inf.sources):
      continue
    lines = section_lines(inf.sections, "buildoptions")
    options = " ".join(lines)
    failures.check(any(re.match(r"GCC:\*_\*_\*_CXX_FLAGS\s*=\s*-std=gnu\+\+17 -fno-rtti -fno-exceptions -fno-threadsafe-statics", line)
                       for line in lines),
                   "%s: the GCC CXX_FLAGS line is missing" % inf.rel)
    for family in ("CLANGPDB", "CLANGGCC"):
      failures.check(any(re.match(r"%s:\S*_CXX_FLAGS\s*=.*-Wno-extern-c-compat" % family, line) for line in lines),
                     "%s: %s CXX_FLAGS lack -Wno-extern-c-compat" % (inf.rel, family))
    failures.check(not re.search(r"_CC_FLAGS", options), "%s: C++ options belong in CXX_FLAGS only" % inf.rel)
  failures.check(not re.search(r"CXX_FLAGS|-std=|-fno-rtti|-fno-exceptions|-fno-threadsafe-statics",
                               " ".join(section_lines(dsc, "buildoptions"))),
                 "PelorinPkg.dsc: the C++ options belong in the modules' .inf files")
  # CC_FLAGS of the package's .dsc reach every C module of the build: they
  # may carry only the __FILE__ path maps.
  for line in section_lines(dsc, "buildoptions"):
    if re.match(r"\S+_CC_FLAGS\s*=", line):
      flags = line.split("=", 1)[1].split()
      failures.check(flags and all(f.startswith("-fmacro-prefix-map=") for f in flags),
                     "PelorinPkg.dsc: CC_FLAGS carry only -fmacro-prefix-map (C++ options belong in the modules' CXX_FLAGS): %s" % line.strip())
  return failures


def strip_hash_comments(text):
  return "\n".join(line.split("#", 1)[0] for line in text.split("\n"))


# Faults planted in a copy of the tree, and a text the check's report must
# then contain: (file, text, replacement, expected failure text).
SELF_TEST_MUTATIONS = [
  ("PelorinPkg.dsc", "CLANGPDB:*_*_*_CC_FLAGS        = ", "CLANGPDB:*_*_*_CC_FLAGS        = -fno-rtti ",
   "CC_FLAGS carry only -fmacro-prefix-map"),
  ("PelorinPkg.dec", "0x1C2E4602", "0x1C2E4603", "gQuenServicesProtocolGuid = 1C2E4603"),
  ("Include/Guid/FlashMap.h", "0x77F7A464", "0x77F7A465", "FLASH_MAP_HOB_GUID = 77F7A465"),
  ("PelorinPkg.dec", "|0x000A0403", "|0x000A0402", "PcdZylApeiDefrag: PelorinPkg.dec token"),
  ("PelorinPkg.dec", "PcdZylApeiDefrag|0x00|UINT8", "PcdZylApeiDefrag|0x00|UINT16", "as UINT8, declared UINT16"),
  ("PelorinPkg.dec", "|TRUE|BOOLEAN", "|FALSE|BOOLEAN", "PcdZylApeiSupported is not"),
  ("Library/Quen/QuenRegistrationLib/QuenRegistrationLib.inf", "  FlashRegionLib\n", "",
   "QuenRegistrationLib's constructor is not forced after FlashRegionLib's"),
  ("Library/FlashRegionLib/DxeFlashRegionLib/DxeFlashRegionLib.inf", "  DebugPrintErrorLevelLib\n",
   "  DebugPrintErrorLevelLib\n  QuenRegistrationLib\n", "constructor dependency cycle"),
  ("Library/DxeVariableLib/DxeVariableLib.inf", "  gVariableLibRegionTypeGuid", "  #", "the sources use gVariableLibRegionTypeGuid"),
  ("Library/DxeVariableLib/DxeVariableLib.inf", "  DxeVariable.cpp", "  DxeVariables.cpp", "source DxeVariables.cpp does not exist"),
  ("Library/DxeVariableLib/DxeVariableLib.inf", "  QuenRegistrationLib\n", "  QuenRegistrationLib\n  SerialPortLib\n",
   "SerialPortLib is declared by no package"),
  ("Whea/Pelorin/Pelorin.inf", "1F4FD693-73FA-4374-9080-82C49A04618C", "1F4FD693-73FA-4374-9080-82C49A04618D", "FILE_GUID is not gEfiCallerIdGuid"),
  ("Whea/Pelorin/Pelorin.inf", "[PcdEx]", "[Pcd]", "used with the Ex accessors, so [PcdEx]"),
  ("Whea/Pelorin/Pelorin.inf", "  PcdLib\n", "", "lacks PcdLib"),
  ("Whea/Pelorin/Pelorin.inf", "  gEfiAcpiTableProtocolGuid\n", "  gEfiAcpiTableProtocolGuid OR gEfiHashProtocolGuid\n", "[Depex] is not"),
  ("PelorinPkg.dsc", "PcdDebugPrintErrorLevel|0x8800004F", "PcdDebugPrintErrorLevel|0x8000004F", "PcdDebugPrintErrorLevel is not"),
  ("PelorinPkg.dsc", "  DxeVariableLib|", "  #DxeVariableLib|", "no instance of DxeVariableLib"),
  ("Library/DxeVariableLib/DxeVariableLib.inf", "_*_*_CXX_FLAGS            = -std=gnu++17 -fno-rtti",
   "_*_*_CXX_FLAGS            = -std=gnu++17", "DxeVariableLib.inf: the GCC CXX_FLAGS line is missing"),
  ("Whea/Pelorin/Pelorin.inf", "CLANGPDB:*_*_*_CXX_FLAGS", "CLANGPDB:*_*_*_CC_FLAGS", "Pelorin.inf: C++ options belong in CXX_FLAGS only"),
]


def self_test(root):
  import shutil
  import tempfile
  failed = 0
  with tempfile.TemporaryDirectory() as scratch:
    copy = os.path.join(scratch, "tree")
    shutil.copytree(root, copy, ignore=shutil.ignore_patterns(".git", "build*", "Build"), symlinks=True)
    baseline = check(copy)
    if baseline:
      print("self-test: the unchanged copy fails already: %s" % baseline[0])
      return 1
    for rel, text, replacement, expected in SELF_TEST_MUTATIONS:
      path = os.path.join(copy, rel)
      original = read(path)
      if text not in original:
        print("self-test: %r not found in %s" % (text, rel))
        failed += 1
        continue
      with open(path, "w", encoding="utf-8") as handle:
        handle.write(original.replace(text, replacement, 1))
      report = check(copy)
      with open(path, "w", encoding="utf-8") as handle:
        handle.write(original)
      if not any(expected in failure for failure in report):
        failed += 1
        print("self-test: %s: %r -> %r did not report %r; got %s" % (rel, text, replacement, expected, report))
  print("self-test: %d of %d planted faults missed" % (failed, len(SELF_TEST_MUTATIONS)))
  return 1 if failed else 0


def main():
  parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
  parser.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
  parser.add_argument("--self-test", action="store_true", help="plant faults in a copy of the tree and check each is reported")
  args = parser.parse_args()
  if args.self_test:
    return self_test(args.root)
  failures = check(args.root)
  for failure in failures:
    print(failure)
  print("package check: %d failures" % len(failures))
  return 1 if failures else 0


if __name__ == "__main__":
  sys.exit(main())
