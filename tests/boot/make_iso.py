#!/usr/bin/env python3
"""CD images for the iso9660 boot tests, and what the host sees in them.

  make_iso.py tree OUTDIR
      Builds a file tree (modes, owners, symbolic links, device nodes, a
      directory too deep for plain ISO 9660, a directory of many sectors,
      Unicode and long names, a multi-block file), records it with
      xorriso as Rock Ridge plus Joliet into OUTDIR/rr.iso and writes the
      host's views beside it, in the format the guest's manifest uses:
      rr.txt (from the tree itself), joliet_utf8.txt, joliet_cp437.txt and
      plain.txt (names as xorriso reads the Joliet and plain ISO trees).
  make_iso.py craft OUTDIR
      Writes OUTDIR/multi.iso byte by byte: a file in three extents, a
      hidden and an associated file; OUTDIR/multi.txt the file's "SIZE MD5".
  make_iso.py zisofs OUTDIR
      Records files through xorriso's zisofs filter into OUTDIR/z.iso:
      z.txt lists "NAME SIZE MD5" of the host files, z_shift.txt the
      image offset of text.txt's ZF block-shift byte.
  make_iso.py fuzz IMAGE OUT COUNT
      Writes COUNT lines of damage to IMAGE into OUT: "OFFSET BYTE ..."
      pairs in the descriptors' fields and in directory records (their
      lengths, extents, flags, names and system use entries), seeded so
      every build makes the same ones; the guest applies each line to a
      fresh copy of the image.

The guest's manifest line: "PATH MODE UID GID SIZE MTIME" then the md5
for files, "-> TARGET" for links and "MAJOR,MINOR" (hex) for devices;
directories leave out SIZE. Paths start with "./", sorted bytewise.
"""
import hashlib, os, random, shutil, stat, struct, subprocess, sys

MTIME = 1700000000
EURO_NAME = "café €.txt"


def build_tree(root):
    """The tree the images record; owners and devices only when root."""
    as_root = os.geteuid() == 0
    rng = random.Random(9660)

    def put(path, data, mode=0o644, uid=None, gid=None):
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        os.chmod(full, mode)
        if as_root and uid is not None:
            os.chown(full, uid, gid)

    put("README.TXT", b"iso9660 hello\n")
    put("Mixed Case Name.txt", b"mixed\n")
    put(EURO_NAME, "unicode ✓\n".encode())
    put("long_" + "n" * 90 + ".dat", b"long name\n")
    put("big.bin", bytes(rng.getrandbits(8) for _ in range(300 * 1024 + 123)))
    put("empty", b"")
    put("secret", b"owner only\n", 0o600, 1000, 100)
    put("tool", b"#!/bin/sh\n", 0o751, 0, 0)
    deep = "d1/d2/d3/d4/d5/d6/d7/d8/d9"
    put(deep + "/deep.txt", b"deep\n")
    for i in range(200):
        put("many/f%03d" % i, b"file %d\n" % i)
    links = os.path.join(root, "links")
    os.makedirs(links)
    for name, target in [("abs", "/usr/lib"), ("rel", "../README.TXT"), ("dot", "."), ("dotdot", ".."),
                         ("long", "x/" * 150 + "end")]:
        os.symlink(target, os.path.join(links, name))
    if as_root:
        dev = os.path.join(root, "dev")
        os.makedirs(dev)
        for name, kind, major, minor in [("null", stat.S_IFCHR, 1, 3), ("sda1", stat.S_IFBLK, 8, 1),
                                         ("wide", stat.S_IFCHR, 300, 70000)]:
            os.mknod(os.path.join(dev, name), kind | 0o640, os.makedev(major, minor))
        os.mkfifo(os.path.join(dev, "fifo"), 0o600)
    # Times last: adding entries changed the directories' own.
    for dirpath, dirnames, filenames in os.walk(root, topdown=False):
        for n in dirnames + filenames:
            os.utime(os.path.join(dirpath, n), (MTIME, MTIME), follow_symlinks=False)
    os.utime(root, (MTIME, MTIME))


def manifest_line(rel, st, full):
    mode = stat.filemode(st.st_mode)
    head = "%s %s %d %d" % (rel, mode, st.st_uid, st.st_gid)
    if stat.S_ISDIR(st.st_mode):
        return "%s %d" % (head, st.st_mtime)
    head += " %d %d" % (st.st_size, st.st_mtime)
    if stat.S_ISLNK(st.st_mode):
        return "%s -> %s" % (head, os.readlink(full))
    if stat.S_ISREG(st.st_mode):
        with open(full, "rb") as f:
            return "%s %s" % (head, hashlib.md5(f.read()).hexdigest())
    if stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode):
        return "%s %x,%x" % (head, os.major(st.st_rdev), os.minor(st.st_rdev))
    return head


def tree_manifest(root):
    lines = []
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames + ([] if dirpath != root else [""]):
            full = os.path.join(dirpath, n) if n else root
            rel = "." + full[len(root):]
            lines.append((rel.encode(), manifest_line(rel, os.lstat(full), full)))
    return [l for _, l in sorted(lines)]


def xorriso_names(image, read_fs, extra=()):
    out = subprocess.run(["xorriso", "-read_fs", read_fs, *extra, "-indev", image, "-find", "/"],
                         capture_output=True, check=True).stdout
    names = []
    for line in out.splitlines():
        if line.startswith(b"'/") and line.endswith(b"'"):
            names.append(b"." + line[1:-1].rstrip(b"/"))
    return sorted(names)


def write_lines(path, lines):
    with open(path, "wb") as f:
        for l in lines:
            f.write((l if isinstance(l, bytes) else l.encode()) + b"\n")


def cmd_tree(outdir):
    os.makedirs(outdir, exist_ok=True)
    root = os.path.join(outdir, "tree")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    build_tree(root)
    image = os.path.join(outdir, "rr.iso")
    subprocess.run(["xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-joliet-long", "-rr_reloc_dir", "rr_moved",
                    "-o", image, root], check=True, capture_output=True)
    write_lines(os.path.join(outdir, "rr.txt"), tree_manifest(root))
    joliet = xorriso_names(image, "norock")
    write_lines(os.path.join(outdir, "joliet_utf8.txt"), joliet)
    # Characters cp437 lacks come out as '?', as the guest's table gives.
    write_lines(os.path.join(outdir, "joliet_cp437.txt"),
                sorted(n.decode().encode("cp437", errors="replace") for n in joliet))
    write_lines(os.path.join(outdir, "plain.txt"), xorriso_names(image, "ecma119", ["-ecma119_map", "lowercase"]))
    shutil.rmtree(root)


def directory_records(data):
    """Offsets of the directory records of every directory sector (one that
    starts with a "." record), for damage aimed at what walks parse."""
    records = []
    for sector in range(19, len(data) // 2048):
        base = sector * 2048
        if data[base] < 34 or data[base + 32] != 1 or data[base + 33] != 0:
            continue
        pos = base
        while pos < base + 2048 and data[pos]:
            records.append(pos)
            pos += data[pos]
    return records


def cmd_fuzz(image, out, count):
    data = open(image, "rb").read()
    records = directory_records(data)
    rng = random.Random(1998)
    with open(out, "w") as f:
        for _ in range(count):
            edits = []
            for _ in range(rng.randint(1, 6)):
                if rng.random() < 0.2:
                    pos = rng.choice([16, 17]) * 2048 + rng.choice([0, 80, 128, 129, 156, 158, 166, 88, 90]) + rng.randrange(4)
                else:
                    rec = rng.choice(records)
                    pos = rec + rng.randrange(min(data[rec], 255))
                value = rng.choice([0, 1, 2, 3, 0xff, 0x7f, 0x80, rng.randrange(256)])
                edits.append("%d %d" % (pos, value))
            f.write(" ".join(edits) + "\n")


def cmd_zisofs(outdir):
    """z.iso: files filtered through xorriso's zisofs, z.txt their host md5
    sums, z_shift.txt the image offset of text.txt's ZF block-shift byte."""
    os.makedirs(outdir, exist_ok=True)
    root = os.path.join(outdir, "ztree")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    rng = random.Random(4096)
    files = {
        "text.txt": "".join(rng.choice("abc de\n") for _ in range(200000)).encode(),
        "zeros.bin": bytes(100000),
        "mixed.bin": b"head" * 9000 + bytes(70000) + b"tail" * 9000,
        "small.txt": b"a small compressed file\n" * 4,
    }
    for name, data in files.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(data)
    image = os.path.join(outdir, "z.iso")
    if os.path.exists(image):
        os.unlink(image)
    subprocess.run(["xorriso", "-outdev", image, "-map", root, "/", "-set_filter_r", "--zisofs", "/", "--",
                    "-commit"], check=True, capture_output=True)
    write_lines(os.path.join(outdir, "z.txt"),
                ["%s %d %s" % (n, len(d), hashlib.md5(d).hexdigest()) for n, d in sorted(files.items())])
    data = open(image, "rb").read()
    # text.txt's directory record, found by its ISO 9660 name.
    rec = data.find(b"\x0aTEXT.TXT;1") - 32
    zf = data.find(b"ZF\x10\x01pz", rec, rec + data[rec]) if rec >= 0 else -1
    if zf < 0:
        sys.exit("make_iso: no ZF entry for text.txt")
    with open(os.path.join(outdir, "z_shift.txt"), "w") as f:
        f.write("%d\n" % (zf + 7))
    shutil.rmtree(root)


def both16(v):
    return struct.pack("<H", v) + struct.pack(">H", v)


def both32(v):
    return struct.pack("<I", v) + struct.pack(">I", v)


def dir_record(name, extent, size, flags=0):
    rec = bytes([0, 0]) + both32(extent) + both32(size) + bytes([126, 1, 2, 3, 4, 5, 0]) + bytes([flags, 0, 0])
    rec += both16(1) + bytes([len(name)]) + name
    if len(rec) % 2:
        rec += b"\0"
    return bytes([len(rec)]) + rec[1:]


def cmd_craft(outdir):
    """multi.iso, made byte by byte: THREE.BIN recorded as three extents
    (4096, 2048 and 1000 bytes, out of order on the disc), a hidden and an
    associated file; multi.txt is THREE.BIN's size and md5."""
    os.makedirs(outdir, exist_ok=True)
    sectors = 48
    img = bytearray(sectors * 2048)
    parts = [bytes([0x30 + i]) * n for i, n in enumerate((4096, 2048, 1000))]
    extents = (30, 40, 35)
    for ext, data in zip(extents, parts):
        img[ext * 2048:ext * 2048 + len(data)] = data
    img[44 * 2048:44 * 2048 + 7] = b"hidden\n"
    img[45 * 2048:45 * 2048 + 6] = b"assoc\n"
    root = dir_record(b"\0", 20, 2048, 2) + dir_record(b"\1", 20, 2048, 2)
    root += dir_record(b"ASSOC.TXT;1", 45, 6, 4) + dir_record(b"HIDDEN.TXT;1", 44, 7, 1)
    for i, (ext, data) in enumerate(zip(extents, parts)):
        root += dir_record(b"THREE.BIN;1", ext, len(data), 0x80 if i < 2 else 0)
    img[20 * 2048:20 * 2048 + len(root)] = root
    pvd = bytearray(2048)
    pvd[0:7] = b"\x01CD001\x01"
    pvd[80:88] = both32(sectors)
    pvd[128:132] = both16(2048)
    pvd[156:156 + 34] = dir_record(b"\0", 20, 2048, 2)
    img[16 * 2048:17 * 2048] = pvd
    img[17 * 2048:17 * 2048 + 7] = b"\xffCD001\x01"
    with open(os.path.join(outdir, "multi.iso"), "wb") as f:
        f.write(img)
    whole = b"".join(parts)
    write_lines(os.path.join(outdir, "multi.txt"), ["%d %s" % (len(whole), hashlib.md5(whole).hexdigest())])


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "tree":
        cmd_tree(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "craft":
        cmd_craft(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "zisofs":
        cmd_zisofs(sys.argv[2])
    elif len(sys.argv) == 5 and sys.argv[1] == "fuzz":
        cmd_fuzz(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
