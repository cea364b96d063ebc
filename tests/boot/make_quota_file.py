#!/usr/bin/env python3
"""Writes an empty format-2 quota file, as the administrator's tools would:
  make_quota_file.py OUT user|group [BLOCKS]
Block 0 holds the header (magic, version 0) and the information (grace
times of a week for blocks and a day for inodes, no flags, 2 blocks in
use, empty free lists); block 1 is the empty root of the tree. The file
is BLOCKS 1024-byte blocks long (16 by default): the blocks behind the
two in use are filled with 0xff so that an image builder which leaves
zero blocks out as holes still gives the file room to grow into."""
import struct, sys

MAGICS = {"user": 0xd9c01f11, "group": 0xd9c01927}


def main(argv):
    out, kind = argv[1], argv[2]
    blocks = int(argv[3]) if len(argv) > 3 else 16
    head = struct.pack("<8I", MAGICS[kind], 0, 7 * 86400, 86400, 0, 2, 0, 0).ljust(2 * 1024, b"\0")
    with open(out, "wb") as f:
        f.write(head + b"\xff" * ((blocks - 2) * 1024))


if __name__ == "__main__":
    main(sys.argv)
