#!/usr/bin/env python3
"""Checks that every handler of the system-call table is declared asmlinkage.

The kernel passes word arguments in registers, but the table's handlers read
theirs from the saved frame on the stack (arch/x86/kernel/syscall_table.S,
entry.S). A handler declared without asmlinkage would take its arguments
from registers that hold something else, so each name in the table must have
a declaration in include/ that carries it.

Usage: check_syscall_abi.py [ROOT]   (exits 1 and lists the names on a finding)
"""
import os
import re
import sys

ENTRY = re.compile(r"^\s*\.long\s+(\w+)", re.M)
DECL = re.compile(r"\bKAPI\b([^;{(]*?)\b(\w+)\s*\(", re.S)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    with open(os.path.join(root, "arch/x86/kernel/syscall_table.S")) as f:
        handlers = set(ENTRY.findall(f.read()))
    declared = {}
    for dirpath, _, files in os.walk(os.path.join(root, "include")):
        for name in files:
            if not name.endswith(".h"):
                continue
            with open(os.path.join(dirpath, name)) as f:
                for m in DECL.finditer(f.read()):
                    if m.group(2) in handlers:
                        declared.setdefault(m.group(2), []).append("asmlinkage" in m.group(1).split())
    bad = sorted(h for h in handlers if not declared.get(h) or not all(declared[h]))
    for h in bad:
        print(f"{h}: {'declared without asmlinkage' if declared.get(h) else 'not declared in include/'}")
    if bad:
        sys.exit(1)
    print(f"system-call handlers: {len(handlers)} declared asmlinkage")


if __name__ == "__main__":
    main()
