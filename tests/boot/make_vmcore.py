#!/usr/bin/env python3
"""Write the memory a crashed kernel would leave for its crash kernel.

  make_vmcore.py OUT

OUT is a raw image of the 64 KB at physical address BASE, for QEMU's
"-device loader,force-raw=on"; the crash kernel boots with BASE reserved
and "elfcorehdr=" at one of the headers. Every byte not written otherwise
holds pattern(its physical address), so a read from the wrong place shows.

The layout is the one the vmcore self-test (tests/selftest/vmcore.cpp)
expects; the two must change together.
"""
import struct, sys

BASE = 0x4000000
ELF32_AT = BASE            # the 32-bit header
ELF64_AT = BASE + 0xD000   # the same segments described by a 64-bit header
NOMAGIC_AT = BASE + 0xE000 # a 32-bit header whose magic is wrong
CLASS3_AT = BASE + 0xF000  # a header of class 3
HOSTILE_AT = BASE + 0xC000 # one note segment whose second note claims 4 GB
HOSTILE_NOTES = BASE + 0xB400
SIZE = 0x10000

# Two note segments, the first crossing a page boundary, with slack after
# their empty note; the program headers interleave notes and loads.
NOTES = [
    (BASE + 0x1F90, 40, [("CORE", 1, 144), ("VMCOREINFO", 0, 13)]),
    (BASE + 0x3000, 0, [("CORE", 1, 144), ("AB", 7, 0)]),
]
LOADS = [(BASE + 0x5100, 0x1834), (BASE + 0x9000, 0x2000)]
ORDER = ["note", "load", "note", "load"]


def pattern(p):
    return (p * 13 + (p >> 8) * 7 + (p >> 16)) & 0xFF


def pad4(n):
    return (n + 3) & ~3


def note_segment(at, slack, notes):
    """The notes, their empty note and the slack; returns (bytes, memory size)."""
    out = b""
    for name, ntype, descsz in notes:
        nm = name.encode() + b"\0"
        desc_at = at + len(out) + 12 + pad4(len(nm))
        desc = bytes(pattern(desc_at + i) for i in range(descsz))
        out += struct.pack("<III", len(nm), descsz, ntype)
        out += nm.ljust(pad4(len(nm)), b"\0") + desc.ljust(pad4(descsz), b"\0")
    out += b"\0" * 12
    return out, len(out) + slack


def phdrs():
    """(type, offset, vaddr, paddr, size) in ORDER."""
    notes = iter(NOTES)
    loads = iter(LOADS)
    out = []
    for kind in ORDER:
        if kind == "note":
            at, slack, ns = next(notes)
            out.append((4, at, 0, 0, note_segment(at, slack, ns)[1]))
        else:
            at, size = next(loads)
            out.append((1, at, 0xC0000000 + at, at, size))
    return out


def elf32(ident_fix=b"", ph=None):
    ident = (b"\x7fELF\x01\x01\x01" + b"\0" * 9)
    ident = ident_fix + ident[len(ident_fix):]
    ph = ph or phdrs()
    hdr = ident + struct.pack("<HHIIIIIHHHHHH", 4, 3, 1, 0, 52, 0, 0, 52, 32, len(ph), 0, 0, 0)
    for t, off, va, pa, sz in ph:
        hdr += struct.pack("<IIIIIIII", t, off, va, pa, sz, sz, 7 if t == 1 else 0, 4096 if t == 1 else 0)
    return hdr


def elf64():
    ph = phdrs()
    hdr = b"\x7fELF\x02\x01\x01" + b"\0" * 9
    hdr += struct.pack("<HHIQQQIHHHHHH", 4, 62, 1, 0, 64, 0, 0, 64, 56, len(ph), 0, 0, 0)
    for t, off, va, pa, sz in ph:
        hdr += struct.pack("<IIQQQQQQ", t, 7 if t == 1 else 0, off, va, pa, sz, sz, 4096 if t == 1 else 0)
    return hdr


def main():
    img = bytearray(pattern(BASE + i) for i in range(SIZE))

    def put(at, data):
        img[at - BASE:at - BASE + len(data)] = data

    for at, slack, ns in NOTES:
        put(at, note_segment(at, slack, ns)[0])
    put(ELF32_AT, elf32())
    put(ELF64_AT, elf64())
    put(NOMAGIC_AT, elf32(b"\x7fELG"))
    put(CLASS3_AT, elf32(b"\x7fELF\x03"))
    # Its sizes add up to 2**32 in 32 bits: summed there, the walk would
    # stand still on it.
    good = note_segment(HOSTILE_NOTES, 0, [("CORE", 1, 144)])[0][:-12]
    put(HOSTILE_NOTES, good + struct.pack("<III", 5, 0xFFFFFFEC, 1) + b"CORE\0\0\0\0")
    load = LOADS[0]
    put(HOSTILE_AT, elf32(ph=[(4, HOSTILE_NOTES, 0, 0, 256), (1, load[0], 0xC0000000 + load[0], load[0], load[1])]))
    with open(sys.argv[1], "wb") as f:
        f.write(img)


if __name__ == "__main__":
    main()
