#!/usr/bin/env python3
"""Compresses the build configuration text that /proc/config.gz hands out.

  mkikconfig.py TEXT OUT.gz       writes OUT.gz, gzip of TEXT
  mkikconfig.py --check IMAGE TEXT   finds the stream between the image's
                                     markers and checks it unpacks to TEXT

The stream carries no name and a zero time stamp, so the same
configuration always gives the same bytes (and the same image)."""
import gzip, sys

START, END = b"IKCFG_ST", b"IKCFG_ED"


def compress(text_path, out_path):
    with open(text_path, "rb") as f:
        data = f.read()
    with open(out_path, "wb") as f:
        f.write(gzip.compress(data, compresslevel=9, mtime=0))


def check(image_path, text_path):
    with open(image_path, "rb") as f:
        image = f.read()
    with open(text_path, "rb") as f:
        text = f.read()
    if image.count(START) != 1 or image.count(END) != 1:
        print("expected one start and one end marker, found %d and %d" % (image.count(START), image.count(END)))
        return 1
    begin = image.index(START) + len(START)
    end = image.index(END)
    if end <= begin or image[end + len(END):end + len(END) + 1] != b"\0":
        print("markers out of order or end marker not zero-terminated")
        return 1
    blob = image[begin:end]
    if blob[:3] != b"\x1f\x8b\x08":
        print("no gzip header after the start marker")
        return 1
    try:
        got = gzip.decompress(blob)
    except (OSError, EOFError) as e:
        print("the stored stream does not unpack: %s" % e)
        return 1
    if got != text:
        print("the stored configuration differs from %s" % text_path)
        return 1
    print("config.gz: %d bytes unpack to the %d-byte configuration" % (len(blob), len(text)))
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--check":
        sys.exit(check(sys.argv[2], sys.argv[3]))
    if len(sys.argv) == 3:
        compress(sys.argv[1], sys.argv[2])
        sys.exit(0)
    sys.exit(__doc__)
