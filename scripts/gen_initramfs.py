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
import gzip, hashlib, os, stat, struct, sys, zlib


def header(ino, mode, uid, gid, nlink, size, rmaj, rmin, namesize):
    fields = [ino, mode, uid, gid, nlink, 0, size, 0, 0, rmaj, rmin, namesize, 0]
    return b"070701" + b"".join(b"%08x" % f for f in fields)


def pad4(data):
    return data + b"\0" * (-len(data) % 4)


def entry(ino, name, mode, uid, gid, body=b"", rmaj=0, rmin=0, nlink=1):
    name_b = name.encode() + b"\0"
    rec = pad4(header(ino, mode, uid, gid, nlink, len(body), rmaj, rmin, len(name_b)) + name_b)
    return rec + pad4(body)


def build(entries, bodies=None):
    """The archive's bytes; BODIES, when given, gets the (offset, length)
    of every file's contents in them."""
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
                body = f.read()
            rec = entry(ino, path, stat.S_IFREG | mode, uid, gid, body)
            if bodies is not None and body:
                bodies.append((len(out) + len(rec) - len(pad4(body)), len(body)))
            out += rec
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
                    rec = entry(ino, guest + "/" + name, stat.S_IFREG | (os.stat(host).st_mode & 0o777), 0, 0, body)
                    if bodies is not None and body:
                        bodies.append((len(out) + len(rec) - len(pad4(body)), len(body)))
                    out += rec
                    ino += 1
            continue
        else:
            sys.exit("unknown entry " + kind)
        ino += 1
    return out + entry(0, "TRAILER!!!", 0, 0, 0)


# Files at least this long are compressed on their own, and kept.
CACHED_BODY = 16384


def gzip_cached(data, bodies, level, cache_dir):
    """DATA gzip-compressed, the way gzip.compress does it but for the file
    contents of BODIES (from build) of at least CACHED_BODY bytes, whose
    deflate blocks are taken from CACHE_DIR when an earlier archive held the
    same contents. The test initrds share most of their bytes (the C library,
    busybox, Python's library), and compressing them was most of their build.
    Every piece ends on a sync flush, so the pieces join into one deflate
    stream; a piece between cached ones starts with the 32 KiB before it as
    its dictionary, so the archive compresses almost as well as in one go."""
    out = [b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff"]
    pos = 0

    def deflate(start, end, zdict):
        if zdict:
            c = zlib.compressobj(level, zlib.DEFLATED, -zlib.MAX_WBITS, zdict=zdict)
        else:
            c = zlib.compressobj(level, zlib.DEFLATED, -zlib.MAX_WBITS)
        return c.compress(memoryview(data)[start:end]) + c.flush(zlib.Z_SYNC_FLUSH)

    for start, length in bodies:
        if length < CACHED_BODY:
            continue
        if start > pos:
            out.append(deflate(pos, start, bytes(data[max(0, pos - 32768):pos])))
        end = start + length
        key = "%s-%d" % (hashlib.sha256(memoryview(data)[start:end]).hexdigest(), level)
        path = os.path.join(cache_dir, key[:2], key)
        try:
            with open(path, "rb") as f:
                piece = f.read()
        except FileNotFoundError:
            piece = deflate(start, end, None)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            # Archives built side by side may make the same piece at once.
            tmp = "%s.%d" % (path, os.getpid())
            with open(tmp, "wb") as f:
                f.write(piece)
            os.replace(tmp, path)
        out.append(piece)
        pos = end
    out.append(deflate(pos, len(data), bytes(data[max(0, pos - 32768):pos])))
    out.append(zlib.compressobj(level, zlib.DEFLATED, -zlib.MAX_WBITS).flush())
    out.append(struct.pack("<II", zlib.crc32(data), len(data) & 0xffffffff))
    return b"".join(out)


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
