#!/usr/bin/env python3
"""Writes the firmware an ES7000 boot test gives QEMU, into OUTDIR:

  oem1.dat      the body of an ACPI "OEM1" table (loaded with -acpitable):
                the physical address and length of the Unisys OEM table
  answers.bin   the OEM table, the host command area and a MIP register area
                whose reply block is valid with status 0 (loaded with
                -device loader at BASE)
  silent.bin    the same with a MIP that never answers (no valid flag)

The OEM table names the MIP (port, host and MIP areas) and a processor
start-up area of 0, between entries of an unknown type.
"""
import struct
import sys

BASE = 0x4000000
HOST, MIP = 0x100, 0x200
MIP_PORT = 0x80
VALID = 1 << 56


def oem_table():
    mip = bytearray(28)
    mip[0], mip[1] = 1, 28
    struct.pack_into("<H", mip, 4, MIP_PORT)
    struct.pack_into("<Q", mip, 16, BASE + HOST)
    struct.pack_into("<I", mip, 24, BASE + MIP)
    psai = bytearray(16)
    psai[0], psai[1] = 4, 16
    unknown = bytes([9, 6, 0, 0, 0, 0])
    entries = [unknown, bytes(mip), unknown, bytes(psai)] + [unknown] * 3
    return b"OEMTABLE" + b"".join(entries)


def image(answers):
    table = oem_table()
    blob = bytearray(MIP + 64)
    blob[: len(table)] = table
    # The reply: status 0 in word 0, the valid flag in word 7.
    struct.pack_into("<Q", blob, MIP + 56, VALID if answers else 0)
    return bytes(blob)


def main(out):
    with open(f"{out}/oem1.dat", "wb") as f:
        f.write(struct.pack("<II", BASE, len(oem_table())))
    with open(f"{out}/answers.bin", "wb") as f:
        f.write(image(True))
    with open(f"{out}/silent.bin", "wb") as f:
        f.write(image(False))


if __name__ == "__main__":
    main(sys.argv[1])
