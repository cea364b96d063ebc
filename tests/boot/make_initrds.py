#!/usr/bin/env python3
"""Builds the boot tests' initial RAM disks in OUTDIR with the project's
archive writer (scripts/gen_initramfs.py)."""
import os, subprocess, sys

out, gen = sys.argv[1], sys.argv[2]
os.makedirs(out, exist_ok=True)
payload = os.path.join(out, "payload.txt")
with open(payload, "w") as f:
    f.write("payload\n")


def archive(name, *entries, gz=False):
    path = os.path.join(out, name)
    subprocess.run([sys.executable, gen, path] + (["--gzip"] if gz else []) + list(entries), check=True)
    with open(path, "rb") as f:
        return f.read()


def write(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


archive("init.cpio.gz", "dir /sbin 0755 0 0", f"file /init 0755 0 0 {payload}",
        f"file /sbin/other 0755 0 0 {payload}", gz=True)
# A plain archive, zero padding, then a gzip member: both unpack.
first = archive("first.cpio", "dir /first 0755 0 0")
second = archive("second.cpio.gz", f"file /second 0755 0 0 {payload}", gz=True)
write("two.img", first + bytes(12) + second)
write("notcpio.img", bytes(range(256)) * 64)
write("old.cpio", b"070707" + b"0" * 200)
# RAM-disk images kept as /initrd.image: a romfs header naming 4 KB, one
# naming 32 MB (more than a RAM disk holds), and a gzip-compressed image,
# whole and cut short.
import gzip, struct
write("romfs.img", (b"-rom1fs-" + struct.pack(">I", 4096)).ljust(4096, b"\x11"))
write("romfs_big.img", (b"-rom1fs-" + struct.pack(">I", 32 << 20)).ljust(4096, b"\x22"))
write("gzip.img", gzip.compress(bytes(range(256)) * 256, mtime=0))
# The same cut in the middle of its compressed stream.
cut = gzip.compress(bytes(range(256)) * 256, mtime=0)
write("gzip_cut.img", cut[: len(cut) // 2])
