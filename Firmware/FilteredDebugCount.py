"""Instructions a filtered DEBUG message costs in the linked image.

The image's own code is run from DebugPrint's entry to its return, for a
message at DEBUG_POOL (0x10) with the print level settled at its build
value 0x8800004F (which drops DEBUG_POOL): the suppression test reads the
BIOS data area, the level query answers from the settled level, and the
level test returns. Every instruction executed counts, DebugPrint's own
and those of what it calls, up to and including its return; the caller's
argument setup and its call instruction do not.

The code runs on a small interpreter of the x86-64 instructions that this
path uses, over the image's sections as they lie in memory, a stack, the
BIOS data area and the library state of a settled level. It refuses what
it does not model (an instruction, an operand form, a read outside that
memory, a call through a pointer) with an error naming it, so that a
different compiler output is reported, never miscounted.
"""

import re
import struct
import subprocess

MASK64 = (1 << 64) - 1
STACK_TOP = 0x7FFF0000
STACK_SIZE = 0x10000
RETURN_SENTINEL = 0xDEAD0000
FORMAT_ADDRESS = 0x7FFE0000
FORMAT = b"filtered %d\n\0"

# The BIOS data area as a platform without debug suppression leaves it:
# the EBDA segment word, the EBDA's suppression flag byte (clear) and the
# first serial port's base.
BDA_EBDA_SEGMENT = 0x40E
EBDA_SEGMENT = 0x9FC0
EBDA_DEBUG_SUPPRESS_FLAG_OFFSET = 0x116
BDA_SERIAL_PORT_BASE = 0x400

# The debug-level library's state once its constructor has settled the
# level (name: width, value). The system table is never dereferenced on
# this path; any read through it fails the count.
SETTLED_LEVEL_STATE = {
    "mErrorLevelSettled": (1, 1),
    "mModuleErrorLevel": (4, 0x8800004F),
    "mDebugLevelSystemTable": (8, 0x7FFD0000),
}

FILTERED_LEVEL = 0x00000010

REGS64 = ["rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
          "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15"]


def _register_table():
    table = {}
    legacy = {"rax": "a", "rcx": "c", "rdx": "d", "rbx": "b"}
    for r in REGS64:
        table[r] = (r, 8)
        if r in legacy:
            x = legacy[r]
            table["e" + x + "x"] = (r, 4)
            table[x + "x"] = (r, 2)
            table[x + "l"] = (r, 1)
        elif r in ("rsp", "rbp", "rsi", "rdi"):
            table["e" + r[1:]] = (r, 4)
            table[r[1:]] = (r, 2)
            table[r[1:] + "l"] = (r, 1)
        else:
            table[r + "d"] = (r, 4)
            table[r + "w"] = (r, 2)
            table[r + "b"] = (r, 1)
    return table


REGISTERS = _register_table()
SUFFIX_SIZE = {"b": 1, "w": 2, "l": 4, "q": 8}


class CountError(Exception):
    pass


class Machine:
    def __init__(self, image_bytes, pe, symbols):
        self.regions = []   # (start, bytearray)
        base = pe["imageBase"]
        for s in pe["sections"]:
            data = bytearray(max(s["virtualSize"], s["rawSize"]))
            raw = image_bytes[s["rawPointer"]:s["rawPointer"] + min(s["rawSize"], len(data))]
            data[:len(raw)] = raw
            self.regions.append((base + s["virtualAddress"], data))
        self.regions.append((STACK_TOP - STACK_SIZE, bytearray(STACK_SIZE)))
        fmt = bytearray(64)
        fmt[:len(FORMAT)] = FORMAT
        self.regions.append((FORMAT_ADDRESS, fmt))
        low = bytearray(0x400 + 0x100)
        struct.pack_into("<H", low, BDA_EBDA_SEGMENT - 0x400 + 0x100, EBDA_SEGMENT)
        struct.pack_into("<H", low, BDA_SERIAL_PORT_BASE - 0x400 + 0x100, 0x3F8)
        self.regions.append((0x300, low))
        ebda = bytearray(0x400)
        self.regions.append((EBDA_SEGMENT << 4, ebda))
        for name, (width, value) in SETTLED_LEVEL_STATE.items():
            if name not in symbols:
                raise CountError(f"no symbol {name} in the map")
            self.write(symbols[name], width, value)
        self.reg = {r: 0 for r in REGS64}
        self.flags = {"zf": 0, "sf": 0, "cf": 0, "of": 0}

    def _find(self, address, width):
        for start, data in self.regions:
            if start <= address and address + width <= start + len(data):
                return data, address - start
        raise CountError(f"read or write of {width} bytes at 0x{address:X}, outside the modelled memory")

    def read(self, address, width):
        data, offset = self._find(address, width)
        return int.from_bytes(data[offset:offset + width], "little")

    def write(self, address, width, value):
        data, offset = self._find(address, width)
        data[offset:offset + width] = (value & ((1 << (8 * width)) - 1)).to_bytes(width, "little")

    def get_reg(self, name):
        full, width = REGISTERS[name]
        return self.reg[full] & ((1 << (8 * width)) - 1)

    def set_reg(self, name, value):
        full, width = REGISTERS[name]
        if width == 8:
            self.reg[full] = value & MASK64
        elif width == 4:
            self.reg[full] = value & 0xFFFFFFFF   # 32-bit writes clear the upper half
        else:
            mask = (1 << (8 * width)) - 1
            self.reg[full] = (self.reg[full] & ~mask & MASK64) | (value & mask)


MEMORY_RE = re.compile(r"^(-?(?:0x)?[0-9a-fA-F]*)\((%\w+)?(?:,(%\w+)(?:,(\d))?)?\)$")


def _address(m, operand, next_ip):
    mm = MEMORY_RE.match(operand)
    if mm is None:
        if re.fullmatch(r"-?\d+", operand):
            return int(operand) & MASK64          # absolute address
        raise CountError(f"operand {operand!r} not modelled")
    disp = int(mm.group(1), 0) if mm.group(1) not in ("", "-") else 0
    total = disp
    if mm.group(2):
        base = mm.group(2)[1:]
        total += next_ip if base == "rip" else m.get_reg(base)
    if mm.group(3):
        total += m.get_reg(mm.group(3)[1:]) * int(mm.group(4) or 1)
    return total & MASK64


def _read_operand(m, operand, width, next_ip):
    if operand.startswith("$"):
        return int(operand[1:], 0) & ((1 << (8 * width)) - 1)
    if operand.startswith("%"):
        return m.get_reg(operand[1:])
    return m.read(_address(m, operand, next_ip), width)


def _write_operand(m, operand, width, value, next_ip):
    if operand.startswith("%"):
        m.set_reg(operand[1:], value)
    else:
        m.write(_address(m, operand, next_ip), width, value)


def _set_logic_flags(m, result, width):
    bits = 8 * width
    result &= (1 << bits) - 1
    m.flags.update(zf=int(result == 0), sf=(result >> (bits - 1)) & 1, cf=0, of=0)


def _set_arith_flags(m, a, b, width, subtract):
    bits = 8 * width
    mask = (1 << bits) - 1
    a &= mask
    b &= mask
    raw = a - b if subtract else a + b
    result = raw & mask
    sign = 1 << (bits - 1)
    if subtract:
        of = int(((a ^ b) & (a ^ result) & sign) != 0)
        cf = int(a < b)
    else:
        of = int((~(a ^ b) & (a ^ result) & sign) != 0)
        cf = int(raw > mask)
    m.flags.update(zf=int(result == 0), sf=int((result & sign) != 0), cf=cf, of=of)
    return result


def _condition(m, cc):
    f = m.flags
    table = {
        "e": f["zf"], "z": f["zf"], "ne": 1 - f["zf"], "nz": 1 - f["zf"],
        "b": f["cf"], "c": f["cf"], "nae": f["cf"], "ae": 1 - f["cf"], "nb": 1 - f["cf"], "nc": 1 - f["cf"],
        "be": f["cf"] | f["zf"], "na": f["cf"] | f["zf"], "a": 1 - (f["cf"] | f["zf"]), "nbe": 1 - (f["cf"] | f["zf"]),
        "s": f["sf"], "ns": 1 - f["sf"],
        "l": int(f["sf"] != f["of"]), "ge": int(f["sf"] == f["of"]),
        "le": int(f["zf"] or f["sf"] != f["of"]), "g": int(not f["zf"] and f["sf"] == f["of"]),
    }
    if cc not in table:
        raise CountError(f"condition j{cc} not modelled")
    return table[cc]


ARITHMETIC = {"mov", "movabs", "add", "sub", "cmp", "and", "or", "xor", "test", "inc", "dec", "shl", "shr", "sar"}


def _width(mnemonic, operands):
    for op in operands:
        if op.startswith("%") and op[1:] in REGISTERS:
            return REGISTERS[op[1:]][1]
    raise CountError(f"operand size of {mnemonic} {','.join(operands)} unknown")


def split_operands(text):
    text = text.split("#")[0].strip()
    parts, depth, current = [], 0, ""
    for ch in text:
        if ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
        else:
            current += ch
    if current.strip():
        parts.append(current.strip())
    return parts


class Code:
    """The image's instructions by address, disassembled on demand from
    each address that execution reaches: a linear disassembly of the whole
    section loses step where data (a jump table) lies between functions."""

    WINDOW = 256

    def __init__(self, objdump, image):
        self.objdump, self.image, self.table = objdump, image, {}

    def at(self, address):
        if address not in self.table:
            self._decode(address)
        if address not in self.table:
            raise CountError(f"no instruction at 0x{address:X}")
        return self.table[address]

    def _decode(self, address):
        text = subprocess.run([self.objdump, "-d", "--no-show-raw-insn", f"--start-address=0x{address:X}",
                               f"--stop-address=0x{address + self.WINDOW:X}", self.image],
                              check=True, capture_output=True, text=True).stdout
        insn_re = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*)$")
        code = []
        for line in text.splitlines():
            m = insn_re.match(line)
            if m:
                code.append((int(m.group(1), 16), m.group(2), m.group(3)))
        # The last instruction of the window may be cut short by its end.
        for i, (at, mnemonic, operands) in enumerate(code[:-1]):
            self.table.setdefault(at, (mnemonic, operands, code[i + 1][0]))


def count_filtered_debug(objdump, image_path, pe, symbols, limit=10000):
    """Returns (instructions, trace) for one filtered DebugPrint call."""
    if "DebugPrint" not in symbols:
        raise CountError("no symbol DebugPrint in the map")
    code = Code(objdump, image_path)
    m = Machine(open(image_path, "rb").read(), pe, symbols)
    m.reg["rsp"] = STACK_TOP - 0x100
    m.reg["rsp"] -= 8
    m.write(m.reg["rsp"], 8, RETURN_SENTINEL)
    m.reg["rcx"] = FILTERED_LEVEL
    m.reg["rdx"] = FORMAT_ADDRESS
    m.reg["r8"] = 1
    ip = symbols["DebugPrint"]
    trace = []
    while ip != RETURN_SENTINEL:
        if len(trace) >= limit:
            raise CountError(f"more than {limit} instructions without returning")
        mnemonic, text, next_ip = code.at(ip)
        trace.append(f"0x{ip:X} {mnemonic} {text.split('#')[0].strip()}")
        ops = split_operands(re.sub(r"\s*<[^>]*>", "", text))
        ip = _step(m, mnemonic, ops, next_ip)
    return len(trace), trace


def _step(m, mnemonic, ops, next_ip):
    rsp = m.reg["rsp"]
    if mnemonic.startswith("nop") or mnemonic in ("endbr64",):
        return next_ip
    if mnemonic in ("pushq", "push"):
        value = _read_operand(m, ops[0], 8, next_ip)
        m.reg["rsp"] = rsp - 8
        m.write(m.reg["rsp"], 8, value)
        return next_ip
    if mnemonic in ("popq", "pop"):
        value = m.read(rsp, 8)
        m.reg["rsp"] = rsp + 8
        _write_operand(m, ops[0], 8, value, next_ip)
        return next_ip
    if mnemonic in ("retq", "ret"):
        target = m.read(rsp, 8)
        m.reg["rsp"] = rsp + 8
        return target
    if mnemonic in ("callq", "call"):
        if ops[0].startswith("*"):
            raise CountError("call through a pointer")
        m.reg["rsp"] = rsp - 8
        m.write(m.reg["rsp"], 8, next_ip)
        return int(ops[0], 16)
    if mnemonic in ("jmp", "jmpq"):
        if ops[0].startswith("*"):
            raise CountError("jump through a pointer")
        return int(ops[0], 16)
    if mnemonic.startswith("j"):
        return int(ops[0], 16) if _condition(m, mnemonic[1:]) else next_ip
    if mnemonic.startswith("set") and len(ops) == 1:
        _write_operand(m, ops[0], 1, _condition(m, mnemonic[3:]), next_ip)
        return next_ip
    mc = re.fullmatch(r"cmov(\w+?)([wlq])?", mnemonic)
    if mc and len(ops) == 2 and ops[1].startswith("%"):
        width = _width(mnemonic, ops)
        if _condition(m, mc.group(1)):
            m.set_reg(ops[1][1:], _read_operand(m, ops[0], width, next_ip))
        elif width == 4:
            m.set_reg(ops[1][1:], m.get_reg(ops[1][1:]))   # a 32-bit cmov clears the upper half either way
        return next_ip
    mz = re.fullmatch(r"mov([sz])([bwl])([wlq])", mnemonic)
    if mz:
        src_w, dst_w = SUFFIX_SIZE[mz.group(2)], SUFFIX_SIZE[mz.group(3)]
        value = _read_operand(m, ops[0], src_w, next_ip)
        if mz.group(1) == "s" and value & (1 << (8 * src_w - 1)):
            value -= 1 << (8 * src_w)
        _write_operand(m, ops[1], dst_w, value, next_ip)
        return next_ip
    if mnemonic in ("leaq", "leal"):
        _write_operand(m, ops[1], 8, _address(m, ops[0], next_ip), next_ip)
        return next_ip
    if mnemonic in ARITHMETIC:
        base, width = mnemonic, None
    elif mnemonic[:-1] in ARITHMETIC and mnemonic[-1] in SUFFIX_SIZE:
        base, width = mnemonic[:-1], SUFFIX_SIZE[mnemonic[-1]]
    else:
        raise CountError(f"instruction {mnemonic} {','.join(ops)} not modelled")
    if base == "movabs":
        base = "mov"
    if width is None:
        width = _width(mnemonic, ops)
    if base == "mov":
        _write_operand(m, ops[1], width, _read_operand(m, ops[0], width, next_ip), next_ip)
        return next_ip
    if base in ("add", "sub", "cmp"):
        a = _read_operand(m, ops[1], width, next_ip)
        b = _read_operand(m, ops[0], width, next_ip)
        result = _set_arith_flags(m, a, b, width, base != "add")
        if base != "cmp":
            _write_operand(m, ops[1], width, result, next_ip)
        return next_ip
    if base in ("and", "or", "xor", "test"):
        a = _read_operand(m, ops[1], width, next_ip)
        b = _read_operand(m, ops[0], width, next_ip)
        result = {"and": a & b, "test": a & b, "or": a | b, "xor": a ^ b}[base]
        _set_logic_flags(m, result, width)
        if base != "test":
            _write_operand(m, ops[1], width, result, next_ip)
        return next_ip
    if base in ("inc", "dec"):
        cf = m.flags["cf"]
        value = _read_operand(m, ops[0], width, next_ip)
        result = _set_arith_flags(m, value, 1, width, base == "dec")
        m.flags["cf"] = cf
        _write_operand(m, ops[0], width, result, next_ip)
        return next_ip
    if base in ("shl", "shr", "sar") and ops[0].startswith("$") and len(ops) == 2:
        count = int(ops[0][1:], 0) & 63
        value = _read_operand(m, ops[1], width, next_ip)
        if base == "shl":
            result = value << count
        elif base == "shr":
            result = value >> count
        else:
            if value & (1 << (8 * width - 1)):
                value -= 1 << (8 * width)
            result = value >> count
        _set_logic_flags(m, result, width)
        _write_operand(m, ops[1], width, result, next_ip)
        return next_ip
    raise CountError(f"instruction {mnemonic} {','.join(ops)} not modelled")
