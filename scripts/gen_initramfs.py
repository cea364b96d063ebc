#!/usr/bin/env python3
"""Writes a cpio "newc" archive, optionally gzip-compressed.

  gen_initramfs.py OUT [--gzip] ENTRY...

Each ENTRY is one of
  dir PATH MODE UID GID
  nod PATH MODE UID GID c|b MAJOR MINOR
  file PATH MODE UID GID SOURCE
  slink PATH TARGET MODE UID GID
  tree PATH SOURCE_DIR
with MODE in octal; a tree is SOURCE_DIR's files and directories under
PATH, owned by root, directories 0755, files with their own permissions. The image's built-in archive and the boot tests'
initrds are made with it."""
import gzip, os, stat, sys


def header(ino, mode, uid, gid, nlink, size, rmaj, rmin, namesize):
    fields = [ino, mode, uid, gid, nlink, 0, size, 0, 0, rmaj, rmin, namesize, 0]
    return b"070701" + b"".join(b"%08x" % f for f in fields)


def pad4(data):
    return data + b"\0" * (-len(data) % 4)


def entry(ino, name, mode, uid, gid, body=b"", rmaj=0, rmin=0, nlink=1):
    name_b = name.encode() + b"\0"
    rec = pad4(header(ino, mode, uid, gid, nlink, len(body), rmaj, rmin, len(name_b)) + name_b)
    return rec + pad4(body)


def build(entries):
    out = bytearray()
    ino = 721
    for e in entries:
        kind, path = e[0], e[1].lstrip("/")
        if kind == "dir":
            mode, uid, gid = int(e[2], 8), int(e[3]), int(e[4])
            out += entry(ino, path, stat.S_IFDIR | mode, uid, gid, nlink=2)
        elif kind == "nod":
            mode, uid, gid = int(e[2], 8), int(e[3]), int(e[4])
            kind_bit = stat.S_IFCHR if e[5] == "c" else stat.S_IFBLK
            out += entry(ino, path, kind_bit | mode, uid, gid, rmaj=int(e[6]), rmin=int(e[7]))
        elif kind == "file":
            mode, uid, gid = int(e[2], 8), int(e[3]), int(e[4])
            with open(e[5], "rb") as f:
                out += entry(ino, path, stat.S_IFREG | mode, uid, gid, f.read())
        elif kind == "slink":
            mode, uid, gid = int(e[3], 8), int(e[4]), int(e[5])
            out += entry(ino, path, stat.S_IFLNK | mode, uid, gid, e[2].encode())
        elif kind == "tree":
            # Sorted, a directory comes before what it holds.
            for top, _, files in sorted(os.walk(e[2])):
                rel = os.path.relpath(top, e[2])
                guest = path if rel == "." else path + "/" + rel
                out += entry(ino, guest, stat.S_IFDIR | 0o755, 0, 0, nlink=2)
                ino += 1
                for name in sorted(files):
                    host = os.path.join(top, name)
                    with open(host, "rb") as f:
                        body = f.read()
                    out += entry(ino, guest + "/" + name, stat.S_IFREG | (os.stat(host).st_mode & 0o777), 0, 0, body)
                    ino += 1
            continue
        else:
            sys.exit("unknown entry " + kind)
        ino += 1
    return out + entry(0, "TRAILER!!!", 0, 0, 0)


def main():
    args = sys.argv[1:]
    out_path = args.pop(0)
    compress = False
    if args and args[0] == "--gzip":
        compress = True
        args.pop(0)
    entries = [a.split() for a in args]
    data = build(entries)
    if compress:
        data = gzip.compress(data, compresslevel=9, mtime=0)
    with open(out_path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
