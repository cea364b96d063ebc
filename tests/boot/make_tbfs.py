#!/usr/bin/env python3
"""Writes a tbfs image (the test image's block-mapped file system,
tests/selftest/tbfs.cpp) from gen_initramfs-style entry lines:

  make_tbfs.py OUT [--gzip] [--block-size N] ENTRY...
      dir PATH MODE UID GID
      file PATH MODE UID GID HOSTFILE
      slink PATH TARGET MODE UID GID
      nod PATH MODE UID GID c|b MAJOR MINOR
      room PATH MODE UID GID BYTES   (an empty file with BYTES of blocks
                                      behind its end to grow into)
      spare COUNT                     (COUNT free inodes, mode 0, for files
                                      made in place)

Layout (little-endian): block 0 the super block {magic "TBFS", block
size, blocks, inodes, first inode-table block}; 128-byte inodes from 1
{mode, uid, gid, size, mtime, links, rdev, blocks, 12 direct block
numbers, one indirect block}; directories hold 32-byte entries {inode,
name of up to 28 bytes} starting with "." and ".."."""
import gzip, stat, struct, sys

INODE, DIRENT, NDIRECT = 128, 32, 12


class Node:
    def __init__(self, mode, uid, gid, data=b"", rdev=0):
        self.mode, self.uid, self.gid, self.data, self.rdev = mode, uid, gid, data, rdev
        self.children = {}  # directories: name -> Node
        self.ino = 0
        self.size = len(data)
        self.links = 1


def parse(entries):
    root = Node(stat.S_IFDIR | 0o755, 0, 0)
    root.spare = 0
    nodes = {"/": root}

    def add(path, node):
        parent, name = path.rsplit("/", 1)
        parent = parent or "/"
        if parent not in nodes or len(name.encode()) > 28:
            sys.exit("make_tbfs: bad path %s" % path)
        nodes[parent].children[name] = node
        nodes[path] = node

    for e in entries:
        w = e.split()
        if w[0] == "dir":
            add(w[1], Node(stat.S_IFDIR | int(w[2], 8), int(w[3]), int(w[4])))
        elif w[0] == "file":
            with open(w[5], "rb") as f:
                add(w[1], Node(stat.S_IFREG | int(w[2], 8), int(w[3]), int(w[4]), f.read()))
        elif w[0] == "slink":
            add(w[1], Node(stat.S_IFLNK | int(w[3], 8), int(w[4]), int(w[5]), w[2].encode()))
        elif w[0] == "room":
            node = Node(stat.S_IFREG | int(w[2], 8), int(w[3]), int(w[4]), b"\xaa" * int(w[5]))
            node.size = 0
            add(w[1], node)
        elif w[0] == "spare":
            root.spare += int(w[1])
        elif w[0] == "nod":
            kind = stat.S_IFCHR if w[5] == "c" else stat.S_IFBLK
            major, minor = int(w[6]), int(w[7])
            rdev = (minor & 0xff) | (major << 8) | ((minor & ~0xff) << 12)
            add(w[1], Node(kind | int(w[2], 8), int(w[3]), int(w[4]), rdev=rdev))
        else:
            sys.exit("make_tbfs: unknown entry %s" % e)
    return root


def build(root, bs):
    order = []

    def number(node, parent):
        order.append(node)
        node.ino = len(order)
        if stat.S_ISDIR(node.mode):
            node.parent = parent or node
            for child in node.children.values():
                number(child, node)

    number(root, None)
    spare = [Node(0, 0, 0) for _ in range(root.spare)]
    for node in order:
        if stat.S_ISDIR(node.mode):
            node.links = 2 + sum(stat.S_ISDIR(c.mode) for c in node.children.values())
            ents = [(node.ino, "."), (node.parent.ino, "..")]
            ents += [(c.ino, n) for n, c in node.children.items()]
            node.data = b"".join(struct.pack("<I28s", i, n.encode()) for i, n in ents)
            node.size = len(node.data)
    itable_blocks = ((len(order) + len(spare)) * INODE + bs - 1) // bs
    blocks = [b""] * (1 + itable_blocks)  # the super block, the table
    inodes = []
    per_indirect = bs // 4
    for node in order:
        nblocks = (len(node.data) + bs - 1) // bs
        if nblocks > NDIRECT + per_indirect:
            sys.exit("make_tbfs: a file of %d bytes is too big" % len(node.data))
        numbers = []
        for i in range(nblocks):
            chunk = node.data[i * bs:(i + 1) * bs]
            if chunk.count(0) == len(chunk):
                numbers.append(0)  # a hole
            else:
                numbers.append(len(blocks))
                blocks.append(chunk)
        direct = numbers[:NDIRECT] + [0] * (NDIRECT - len(numbers[:NDIRECT]))
        indirect = 0
        if nblocks > NDIRECT:
            indirect = len(blocks)
            blocks.append(struct.pack("<%dI" % (nblocks - NDIRECT), *numbers[NDIRECT:]))
        inodes.append(struct.pack("<8I13I", node.mode, node.uid, node.gid, node.size, 0, node.links,
                                  node.rdev, (node.size + bs - 1) // bs, *direct, indirect).ljust(INODE, b"\0"))
    inodes += [b"\0" * INODE] * len(spare)
    table = b"".join(inodes)
    for i in range(itable_blocks):
        blocks[1 + i] = table[i * bs:(i + 1) * bs]
    blocks[0] = struct.pack("<4sIIII", b"TBFS", bs, len(blocks), len(order) + len(spare), 1)
    return b"".join(b.ljust(bs, b"\0") for b in blocks)


def main(argv):
    out, args = argv[1], argv[2:]
    gz, bs = False, 4096
    while args and args[0].startswith("--"):
        if args[0] == "--gzip":
            gz, args = True, args[1:]
        elif args[0] == "--block-size":
            bs, args = int(args[1]), args[2:]
        else:
            sys.exit("make_tbfs: unknown option %s" % args[0])
    image = build(parse(args), bs)
    with open(out, "wb") as f:
        f.write(gzip.compress(image, mtime=0) if gz else image)


if __name__ == "__main__":
    main(sys.argv)
