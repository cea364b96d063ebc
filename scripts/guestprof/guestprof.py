#!/usr/bin/env python3
"""Profile a benchmark of the image by guest instructions, per function.

  guestprof.py [--kernel build/orvane] [--map build/kernel/System.map]
               [--append "bench=sched"] [--segment N] [--ops N] [--top N]
               [--memory MB] [--smp N] [--initrd FILE] [--out FILE]

Boots the image under -icount shift=0 with the guestprof plugin (built here
from guestprof.c on first use), which splits the run at every call of
bench_report: segment N holds what ran between the N-th report and the one
after it, i.e. the (N+1)-th figure's loop. Prints that segment's functions by
self cost with their inclusive cost and calls, per operation when --ops is
given (warm-up lives included, so divide by all the lives the loop ran).
"""
import argparse, bisect, os, re, subprocess, sys

INSN = re.compile(r"^\s*([0-9a-f]+):\t")
HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def build_plugin(build_dir):
    so = os.path.join(build_dir, "guestprof.so")
    src = os.path.join(HERE, "guestprof.c")
    if not os.path.exists(so) or os.path.getmtime(so) < os.path.getmtime(src):
        os.makedirs(build_dir, exist_ok=True)
        subprocess.check_call(["gcc", "-O2", "-shared", "-fPIC", "-Wall", "-o", so, src])
    return so


def symbol(map_path, name):
    with open(map_path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[2] == name:
                return int(parts[0], 16)
    sys.exit(f"guestprof: {name} not in {map_path}")


def segments(path):
    segs, cur = [], None
    with open(path) as f:
        for line in f:
            if line.startswith("segment "):
                cur = (int(line.split()[3]), [], [], [])
            elif line.startswith("end"):
                segs.append(cur)
            elif line.startswith("tb "):
                _, pc, n, execs = line.split()
                cur[3].append((int(pc, 16), int(n), int(execs)))
            elif line.startswith("edge "):
                _, i, c, caller, callee = line.split()
                cur[2].append((int(i), int(c), caller, callee))
            else:
                s, i, c, n = line.split(None, 3)
                cur[1].append((int(s), int(i), int(c), n.strip()))
    return segs


def function_starts(map_path):
    starts = []
    with open(map_path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[1] in "tTwW":
                starts.append((int(parts[0], 16), parts[2]))
    return sorted(starts)


def by_line(kernel, starts, fn, blocks):
    """The function's instructions run, by the source line each came from."""
    addrs = [s for s, _ in starts]
    lo = next((s for s, n in starts if n == fn), None)
    if lo is None:
        return []
    hi = addrs[bisect.bisect_right(addrs, lo)] if bisect.bisect_right(addrs, lo) < len(addrs) else lo + 0x10000
    # Each instruction of each block inside the function, from the disassembly.
    dis = subprocess.run(["objdump", "-d", "--no-show-raw-insn", f"--start-address={lo:#x}",
                          f"--stop-address={hi:#x}", kernel], capture_output=True, text=True).stdout
    insns = sorted(int(m.group(1), 16) for m in map(INSN.match, dis.splitlines()) if m)
    counts = {}
    for pc, n, execs in blocks:
        if lo <= pc < hi:
            i = bisect.bisect_left(insns, pc)
            for a in insns[i:i + n]:
                counts[a] = counts.get(a, 0) + execs
    if not counts:
        return []
    lines = subprocess.run(["addr2line", "-e", kernel] + [f"{a:#x}" for a in counts],
                           capture_output=True, text=True).stdout.splitlines()
    per = {}
    for a, l in zip(counts, lines):
        l = l.replace(ROOT + "/", "")
        per[l] = per.get(l, 0) + counts[a]
    return sorted(per.items(), key=lambda x: -x[1])


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--kernel", default=os.path.join(ROOT, "build/orvane"))
    p.add_argument("--map", default=os.path.join(ROOT, "build/kernel/System.map"))
    p.add_argument("--append", default="bench=sched")
    p.add_argument("--memory", default="512")
    p.add_argument("--smp", default="1")
    p.add_argument("--initrd", default=None, help="boot with this initramfs (a benchmark's files)")
    p.add_argument("--segment", type=int, default=None, help="print only this segment")
    p.add_argument("--ops", type=float, default=1.0, help="divide the counts by this")
    p.add_argument("--top", type=int, default=40)
    p.add_argument("--mark", type=lambda v: int(v, 0), action="append", default=[],
                   help="split at this address instead of bench_report's (a user program's own report);"
                        " a second one splits there too (where the program's loop starts)")
    p.add_argument("--qemu-arg", action="append", default=[],
                   help="pass this to QEMU too (say -rtc base=...,clock=vm to fix the guest's wall clock)")
    p.add_argument("--out", default=os.path.join(ROOT, "build/guestprof.out"))
    p.add_argument("--reuse", action="store_true", help="report an earlier run's output")
    p.add_argument("--callers", action="append", default=[], help="also list who calls this function")
    p.add_argument("--callees", action="append", default=[], help="also list what this function calls")
    p.add_argument("--lines", action="append", default=[],
                   help="also list this function's instructions by source line (needs a run with blocks)")
    a = p.parse_args()

    if not a.reuse:
        so = build_plugin(os.path.join(ROOT, "build/guestprof"))
        marks = a.mark or [symbol(a.map, "bench_report")]
        plugin = f"{so},map={a.map},mark={marks[0]:#x},out={a.out},blocks=on"
        if len(marks) > 1:
            plugin += f",mark2={marks[1]:#x}"
        cmd = [sys.executable, os.path.join(ROOT, "scripts/boottest.py"), "--kernel", a.kernel,
               "--append", f"earlyprintk=serial,ttyS0,115200 {a.append} panic=1", "--memory", a.memory, "--smp", a.smp,
               "--qemu-arg=-icount", "--qemu-arg=shift=0,sleep=off",
               # the benches' fixed start of the wall clock (tests/boot/CMakeLists.txt)
               "--qemu-arg=-rtc", "--qemu-arg=base=2026-01-01T00:00:00,clock=vm",
               "--qemu-arg=-plugin", f"--qemu-arg={plugin}",
               "--timeout", "1800", "--show"]
        if a.initrd:
            cmd += ["--initrd", a.initrd]
        cmd += [f"--qemu-arg={q}" for q in a.qemu_arg]
        subprocess.call(cmd, stdout=subprocess.DEVNULL)
    starts = function_starts(a.map) if a.lines else []
    for n, (total, rows, edges, blocks) in enumerate(segments(a.out)):
        if a.segment is not None and n != a.segment:
            continue
        print(f"segment {n}: {total / a.ops:.1f} instructions per op")
        print(f"{'self':>10} {'incl':>10} {'calls':>8}  function")
        for s, i, c, name in rows[:a.top]:
            print(f"{s / a.ops:10.1f} {i / a.ops:10.1f} {c / a.ops:8.2f}  {name}")
        for fn in a.callers:
            print(f"callers of {fn}:")
            for i, c, caller, callee in sorted(edges, reverse=True):
                if callee == fn:
                    print(f"{i / a.ops:10.1f} {c / a.ops:8.2f}  {caller}")
        for fn in a.callees:
            print(f"callees of {fn}:")
            for i, c, caller, callee in sorted(edges, reverse=True):
                if caller == fn:
                    print(f"{i / a.ops:10.1f} {c / a.ops:8.2f}  {callee}")
        for fn in a.lines:
            print(f"{fn} by source line:")
            for line, count in by_line(a.kernel, starts, fn, blocks):
                print(f"{count / a.ops:10.1f}  {line}")


if __name__ == "__main__":
    main()
