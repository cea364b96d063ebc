#!/usr/bin/env python3
"""Images corrupted from one valid module, for the loader's checks.

  corrupt.py MODULE.ko OUTDIR

Writes OUTDIR/NAME.ko for every case below and OUTDIR/index, one line
"NAME ERRNO" a case: the error the loader must refuse that image with.
Every case breaks one field of MODULE.ko (an i386 ELF relocatable module
with .text relocations, a __ksymtab and a symbol table).
"""
import os
import struct
import sys

ENOEXEC = 8

EHDR = "<16sHHIIIIIHHHHHH"
SHDR = "<IIIIIIIIII"
SHT_SYMTAB, SHT_PROGBITS, SHT_REL = 2, 1, 9


class Elf:
    def __init__(self, data):
        self.data = bytearray(data)
        h = struct.unpack_from(EHDR, self.data, 0)
        self.shoff, self.shnum, self.shstrndx = h[6], h[12], h[13]

    def shdr(self, i):
        return list(struct.unpack_from(SHDR, self.data, self.shoff + 40 * i))

    def set_shdr(self, i, fields):
        struct.pack_into(SHDR, self.data, self.shoff + 40 * i, *fields)

    def name(self, i):
        strtab = self.shdr(self.shstrndx)
        off = strtab[4] + self.shdr(i)[0]
        return bytes(self.data[off:self.data.index(0, off)]).decode()

    def find(self, name):
        for i in range(1, self.shnum):
            if self.name(i) == name:
                return i
        raise KeyError(name)

    def find_type(self, t):
        return [i for i in range(1, self.shnum) if self.shdr(i)[1] == t]

    def set_field(self, i, k, value):
        s = self.shdr(i)
        s[k] = value
        self.set_shdr(i, s)

    def word(self, off, value):
        struct.pack_into("<I", self.data, off, value)


def cases(orig):
    probe = Elf(orig)
    symtab = probe.find_type(SHT_SYMTAB)[-1]
    reltext = probe.find(".rel.text")
    nsyms = probe.shdr(symtab)[5] // 16
    sym1 = probe.shdr(symtab)[4] + 16  # the first symbol after the null one
    rel0 = probe.shdr(reltext)[4]  # the first relocation of .text
    ksymtab = probe.shdr(probe.find("__ksymtab"))[4]
    modinfo = probe.shdr(probe.find(".modinfo"))
    this_i = probe.find(".gnu.linkonce.this_module")
    this = probe.shdr(this_i)
    magic = orig.index(b"4KSTACKS \0", modinfo[4]) + len("4KSTACKS")
    shstr = probe.shdr(probe.shstrndx)
    strtab = probe.shdr(probe.shdr(symtab)[6])

    def cut(n):
        return lambda e: e.data.__delitem__(slice(n, None))

    def hdr(k, value):
        def f(e):
            h = list(struct.unpack_from(EHDR, e.data, 0))
            h[k] = value
            struct.pack_into(EHDR, e.data, 0, *h)
        return f

    def shdr(i, k, value):
        return lambda e: e.set_field(i, k, value)

    def byte(off, value):
        return lambda e: e.data.__setitem__(off, value)

    def word(off, value):
        return lambda e: e.word(off, value)

    return {
        # The header.
        "short": (cut(51), ENOEXEC),
        "bad_magic": (byte(1, ord("X")), ENOEXEC),
        "not_relocatable": (hdr(1, 2), ENOEXEC),
        "bad_machine": (hdr(2, 62), ENOEXEC),
        "bad_shentsize": (hdr(11, 39), ENOEXEC),
        # The section table and the sections' places: sums that wrap.
        "shoff_wraps": (hdr(6, 0xFFFFFFF0), ENOEXEC),
        "shnum_huge": (hdr(12, 0xFFFF), ENOEXEC),
        "shdrs_truncated": (cut(probe.shoff + 40 * probe.shnum - 20), ENOEXEC),
        "section_offset_wraps": (lambda e: (e.set_field(1, 4, 0xFFFFFF00), e.set_field(1, 5, 0x200)), ENOEXEC),
        "section_past_end": (shdr(1, 5, len(orig)), ENOEXEC),
        # Names.
        "shstrndx_out": (hdr(13, probe.shnum), ENOEXEC),
        "shstrtab_unterminated": (byte(shstr[4] + shstr[5] - 1, ord("x")), ENOEXEC),
        "section_name_out": (shdr(1, 0, 0xFFFFFFF0), ENOEXEC),
        # The symbol table and its strings.
        "symtab_link_out": (shdr(symtab, 6, 0xFFFF), ENOEXEC),
        "strtab_unterminated": (byte(strtab[4] + strtab[5] - 1, ord("x")), ENOEXEC),
        "symbol_name_out": (word(sym1, 0xFFFFFFF0), ENOEXEC),
        "symbol_section_out": (lambda e: struct.pack_into("<H", e.data, sym1 + 14, probe.shnum + 5), ENOEXEC),
        "stripped": (shdr(symtab, 1, SHT_PROGBITS), ENOEXEC),
        # Relocations.
        "reloc_symbol_out": (word(rel0 + 4, (nsyms + 10) << 8 | 1), ENOEXEC),
        "reloc_offset_out": (word(rel0, 0xFFFFFFFE), ENOEXEC),
        "reloc_bad_type": (byte(rel0 + 4, 0x2a), ENOEXEC),
        "reloc_wrong_table": (shdr(reltext, 6, 1), ENOEXEC),
        # The module record, its name and its version magic.
        "no_module_record": (byte(shstr[4] + probe.shdr(this_i)[0] + len(".gnu.linkonce."), ord("X")), ENOEXEC),
        "module_record_short": (shdr(this_i, 5, 16), ENOEXEC),
        # The name follows the state and the list link.
        "name_unterminated": (lambda e: e.data.__setitem__(slice(this[4] + 12, this[4] + 72), b"a" * 60), ENOEXEC),
        "vermagic_no_blank": (byte(magic, 0), ENOEXEC),
        "modinfo_unterminated": (byte(modinfo[4] + modinfo[5] - 1, ord("x")), ENOEXEC),
        # Layout.
        "alignment_huge": (shdr(1, 8, 0x80000000), ENOEXEC),
        "alignment_odd": (shdr(1, 8, 3), ENOEXEC),
        "bss_huge": (shdr(probe.find(".bss"), 5, 0x7FFFFFFF), ENOEXEC),
        # An export whose name its relocation places outside the module.
        "export_name_out": (word(ksymtab + 4, 0x7FFF0000), ENOEXEC),
    }


def main(argv):
    if len(argv) != 2:
        sys.exit(__doc__)
    with open(argv[0], "rb") as f:
        orig = f.read()
    os.makedirs(argv[1], exist_ok=True)
    index = []
    for name, (fn, err) in cases(orig).items():
        e = Elf(orig)
        fn(e)
        with open(os.path.join(argv[1], name + ".ko"), "wb") as f:
            f.write(bytes(e.data))
        index.append("%s %d\n" % (name, err))
    with open(os.path.join(argv[1], "index"), "w") as f:
        f.writelines(index)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
