#!/usr/bin/env python3
"""Writes the gzip unit test's samples into DIR: raw inputs and their
compressions by the host's gzip (never committed: made at build time)."""
import os, random, subprocess, sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rng = random.Random(1952)
words = [b"alpha", b"beta", b"gamma", b"delta", b"kernel", b"inode", b"dentry", b"\n"]
samples = {
    "empty": b"",
    "one": b"a",  # a single fixed-code block
    "text": b" ".join(rng.choice(words) for _ in range(40000)),  # dynamic blocks, > 32 KB
    "random": bytes(rng.getrandbits(8) for _ in range(70000)),  # stored blocks
    "runs": b"z" * 100000 + b"xy" * 30000,  # long matches at distance 1 and 2
}
for name, data in samples.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
    for level in ("1", "9"):
        with open(os.path.join(out, f"{name}.{level}.gz"), "wb") as f:
            # -n: no name or time stamp; the named variant below keeps them
            subprocess.run(["gzip", "-c", "-n", "-" + level, os.path.join(out, name)], stdout=f, check=True)
    with open(os.path.join(out, f"{name}.named.gz"), "wb") as f:
        subprocess.run(["gzip", "-c", "-N", os.path.join(out, name)], stdout=f, check=True)
