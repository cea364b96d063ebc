#!/usr/bin/env python3
"""Makes an option ROM of the VMI ROM's raw bytes: padded to whole 512-byte
blocks, with the size byte, the PCI header's image length, the PnP header's
checksum and the ROM checksum that QEMU's firmware checks.

  vmirom.py RAW ROM
"""
import struct
import sys


def main(raw, out):
    rom = bytearray(open(raw, "rb").read())
    blocks = (len(rom) + 1 + 511) // 512
    rom += bytes(blocks * 512 - len(rom))
    rom[2] = blocks
    pci = struct.unpack_from("<H", rom, 24)[0]
    struct.pack_into("<H", rom, pci + 16, blocks)
    pnp = struct.unpack_from("<H", rom, 26)[0]
    length = rom[pnp + 5] * 16
    rom[pnp + 9] = 0
    rom[pnp + 9] = (-sum(rom[pnp : pnp + length])) & 0xFF
    rom[-1] = 0
    rom[-1] = (-sum(rom)) & 0xFF
    open(out, "wb").write(rom)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
