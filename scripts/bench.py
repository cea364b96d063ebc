#!/usr/bin/env python3
"""The benchmark figures: collect them from consoles, compare two runs, and
write the README's Performance tables.

  bench.py collect LOG... [-o FILE]       the figure lines of the consoles, in order
  bench.py compare OLD NEW... [--worse P]  every figure of NEW (a figures file or
                                         consoles) more than P % (default 10)
                                         slower than in OLD, or missing from NEW,
                                         and every target (TARGETS) OLD meets
                                         that NEW misses; exit status 1 if any
  bench.py readme FIGURES README [--check] rewrite the tables marked in README from
                                         FIGURES (with --check: only say whether
                                         they already match)
  bench.py kexec LOG                     the kexec figures of a console with
                                         printk time stamps, appended to it;
                                         exit status 1 if kexec -e is slower
                                         than the cold boot

A figure is a console line "bench SUITE WHAT: N ops, X ns/op, R ops/s"; it is
named "SUITE WHAT" and compared by its ns/op (guest instructions under
-icount shift=0, so a run repeats exactly). A figures file holds such lines.
tests/bench/figures.txt holds the committed figures; `make bench` compares a
run against them and `make bench-figures` replaces them (and the README's
tables) with the run's.

README tables are marked by a line "<!-- bench table: NAME -->"; the table
that follows it (up to the next blank line) is generated, NAME being one of
the layouts below.
"""
import argparse, re, sys

FIGURE = re.compile(r"^bench (\S+) (.+): (\d+) ops, ([0-9.]+) ns/op, (\d+) ops/s\s*$")


def read_figures(paths):
    """{name: (ops, ns/op, ops/s)} in order of first appearance."""
    figs = {}
    for path in paths:
        with open(path, errors="replace") as f:
            for line in f:
                m = FIGURE.match(line.strip("\r\n"))
                if m:
                    figs[f"{m.group(1)} {m.group(2)}"] = (int(m.group(3)), float(m.group(4)), int(m.group(5)))
    return figs


def line_of(name, fig):
    suite, what = name.split(" ", 1)
    return f"bench {suite} {what}: {fig[0]} ops, {fig[1]:.1f} ns/op, {fig[2]} ops/s"


def collect(a):
    figs = read_figures(a.logs)
    if not figs:
        sys.exit("bench.py: no figures in " + " ".join(a.logs))
    text = "".join(line_of(n, f) + "\n" for n, f in figs.items())
    if a.output:
        with open(a.output, "w") as f:
            f.write(text)
    else:
        sys.stdout.write(text)


# The goals the figures are held to, in guest instructions per operation
# (the last is a ratio of two figures). A goal the committed figures meet
# is kept: a run that misses it fails the comparison, however small the
# step. Goals not met yet are only reported.
TARGETS = [
    ("exec pipe round trip 1 byte", None, 2300),
    ("exec pipe write+read 1 byte, one process", None, 700),
    ("exec context switch, from the pipe figures", None, 450),
    ("usermode brk growth 1 page", None, 250),
    ("usermode mmap+munmap", None, 1000),
    ("signals kill+handler+sigreturn", None, 1600),
    ("exec fork+exec+exit+wait", None, 62000),
    ("exec4 pipe round trip 1 byte", "exec pipe round trip 1 byte", 1.5),
    ("tcp 16 MB, no loss, instructions per segment", None, 1500),
    ("tcp 16 MB, 1 % loss with SACK, instructions per delivered segment", None, 2250),
]


def target_value(figs, name, over):
    """The figure (or its ratio to `over`), None when either is missing."""
    if name not in figs or (over and (over not in figs or not figs[over][1])):
        return None
    return figs[name][1] / figs[over][1] if over else figs[name][1]


def check_targets(old, new):
    """Prints each goal's state; returns the kept goals the run misses."""
    lost = []
    print()
    for name, over, bound in TARGETS:
        label = f"{name} / {over}" if over else name
        was, now = target_value(old, name, over), target_value(new, name, over)
        if now is None:
            continue
        met = now <= bound
        print(f"target {label}: {now:.3f} (at most {bound:g}): {'met' if met else 'missed'}")
        if not met and was is not None and was <= bound:
            lost.append(f"{label}: {was:.3f} -> {now:.3f}, over its goal {bound:g}")
    return lost


# Figures that do not repeat run to run, with the change that fails them:
# swapoff pulls back whatever the pressure before it left on swap, and
# under host load that has been 3,032 to 3,804 pages at 6,890 to 8,361
# instructions a page although the clock and the image are the same.
UNSTEADY = {"swap swapoff of 16 MB, per page": 25.0}


def compare(a):
    old, new = read_figures([a.old]), read_figures(a.new)
    if not old:
        sys.exit(f"bench.py: no figures in {a.old}")
    worse, width = [], max(len(n) for n in old)
    for name, (_, was, _) in old.items():
        if name not in new:
            worse.append(f"{name}: missing from the run")
            print(f"{name:{width}}  {was:12.1f}  {'missing':>12}")
            continue
        now = new[name][1]
        change = (now - was) / was * 100 if was else 0.0
        print(f"{name:{width}}  {was:12.1f}  {now:12.1f}  {change:+6.1f} %")
        if change > max(a.worse, UNSTEADY.get(name, 0.0)):
            worse.append(f"{name}: {was:.1f} -> {now:.1f} ns/op ({change:+.1f} %)")
    for name in new:
        if name not in old:
            print(f"{name:{width}}  {'new':>12}  {new[name][1]:12.1f}")
    lost = check_targets(old, new)
    if lost:
        print(f"\n{len(lost)} goal(s) the committed figures meet missed by this run:")
        for w in lost:
            print("  " + w)
    if worse:
        print(f"\n{len(worse)} figure(s) more than {a.worse:g} % worse than {a.old}:")
        for w in worse:
            print("  " + w)
        print("A change that costs this on purpose updates the committed figures in the same commit "
              "(make bench-figures) and says why.")
    if worse or lost:
        sys.exit(1)
    print(f"\nno figure more than {a.worse:g} % worse than {a.old}, no goal it meets missed")


# ---- README tables ----

def ns(v):
    return f"{v:,.1f}"


def rate(v):
    return f"{v:,}"


def get(figs, name):
    if name not in figs:
        sys.exit(f"bench.py: the README's tables need the figure '{name}'")
    return figs[name]


def table(head, rows):
    out = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    out += ["| " + " | ".join(r) + " |" for r in rows]
    return out


def ops_rows(figs, suite, ops):
    rows = []
    for label, what in ops:
        f = get(figs, f"{suite} {what}")
        rows.append([label, ns(f[1]), rate(f[2])])
    return table(["operation", "ns/op", "ops/s"], rows)


def page_alloc_orders(figs):
    rows = []
    for order in (0, 1, 2, 3, 4, 6, 8, 10):
        al, fr = get(figs, f"page_alloc alloc order {order}"), get(figs, f"page_alloc free order {order}")
        rows.append([str(order), ns(al[1]), rate(al[2]), ns(fr[1]), rate(fr[2])])
    return table(["order", "alloc ns/op", "alloc ops/s", "free ns/op", "free ops/s"], rows)


def page_alloc_pair(figs):
    return ops_rows(figs, "page_alloc", [("one page taken and freed straight away", "alloc+free order 0")])


def slab_sizes(figs):
    rows = []
    for size in (32, 64, 128, 256, 512, 1024):
        row = [str(size)]
        for kind in ("plain", "charged"):
            m = get(figs, f"slab kmalloc {size} {kind}")
            f = get(figs, f"slab kfree {size} {kind}")
            p = get(figs, f"slab kmalloc+kfree {size} {kind}")
            row += [ns(m[1]), ns(f[1]), ns(p[1]), rate(p[2])]
        rows.append(row)
    head = ["size", "kmalloc ns/op", "kfree ns/op", "pair ns", "plain pairs/s",
            "charged kmalloc ns/op", "charged kfree ns/op", "charged pair ns", "charged pairs/s"]
    return table(head, rows)


def slab_hot(figs):
    return ops_rows(figs, "slab", [("`kmalloc` of 32 bytes, active slab", "kmalloc 32 hot"),
                                   ("`kfree` of 32 bytes, active slab", "kfree 32 hot")])


def sched_ops(figs):
    return ops_rows(figs, "sched", [
        ("switch via completion", "switch via completion"),
        ("switch via completion, big kernel lock held", "switch via completion, big kernel lock held"),
        ("`kernel_thread` + exit", "kernel_thread+exit"),
        ("`kthread_run` + exit", "kthread_run+exit")])


def usermode_ops(figs):
    return ops_rows(figs, "usermode", [
        ("null call, `int $0x80`", "null call int80"),
        ("null call, `sysenter`", "null call sysenter"),
        ("anonymous page fault", "anonymous fault"),
        ("`mmap` + `munmap`, one page", "mmap+munmap"),
        ("`fork` + exit + `wait4`, small", "fork+exit+wait small"),
        ("`fork` + exit + `wait4`, 16 MB", "fork+exit+wait 16MB"),
        ("process switch", "process switch")])


def fs_ops(figs):
    rows = []
    for label, what in (("open + close, 5 deep", "open+close 5 deep"), ("stat64, 5 deep", "stat64 5 deep")):
        f = get(figs, f"fs {what}")
        rows.append([label, ns(f[1]), rate(f[2]) + " ops/s"])
    # The unpack figures count bytes as their operations.
    for label, what in (("unpack 16 MB cpio", "unpack 16 MB cpio"), ("unpack 16 MB gzip", "unpack 16 MB gzip")):
        f = get(figs, f"fs {what}")
        rows.append([label, ns(f[1]) + " per byte", f"{f[2] / 1e9:.3f} bytes per instruction"])
    return table(["operation", "ns/op (guest instructions)", "rate"], rows)


def smp_ops(figs):
    return ops_rows(figs, "smp", [
        ("function call on another CPU, waited for", "call function round trip"),
        ("TLB shootdown of one page to 1 other CPU", "tlb shootdown to 1 CPU"),
        ("TLB shootdown of one page to 7 other CPUs", "tlb shootdown to 7 CPUs"),
        ("wake-up round trip with a thread on another CPU", "remote wake-up round trip")])


def tty_ops(figs):
    return ops_rows(figs, "tty", [
        ("one byte from a pseudo-terminal master to its slave", "pty byte round trip"),
        ("read 1 MB of `/dev/zero`", "read 1 MB /dev/zero"),
        ("read 1 MB of `/dev/urandom`", "read 1 MB /dev/urandom")])


def module_ops(figs):
    return ops_rows(figs, "module", [
        ("a reference taken on a live module and given back", "try_module_get+module_put")])


def net_ops(figs):
    """The local-socket figures, with the pipe's round trips to compare."""
    rows = []
    for label, name in (("stream round trip, 1 byte", "net stream round trip 1 byte"),
                        ("stream round trip, 64 KB", "net stream round trip 64KB"),
                        ("datagram round trip, 1 byte", "net datagram round trip 1 byte"),
                        ("descriptor passed and received", "net descriptor passed and received"),
                        ("pipe round trip, 1 byte", "exec pipe round trip 1 byte"),
                        ("pipe round trip, 64 KB", "exec pipe round trip 64KB")):
        f = get(figs, name)
        rows.append([label, ns(f[1]), rate(f[2])])
    return table(["operation", "ns/op", "ops/s"], rows)


def ipc_ops(figs):
    return ops_rows(figs, "ipc", [
        ("`semop`, uncontended", "semop uncontended"),
        ("`msgsnd` + `msgrcv` round trip, 64 bytes", "msgsnd+msgrcv round trip 64 bytes"),
        ("`mq_timedsend` + `mq_timedreceive` round trip, 64 bytes",
         "mq_timedsend+mq_timedreceive round trip 64 bytes"),
        ("`shmat` + `shmdt`, 64 KB", "shmat+shmdt 64KB")])


LAYOUTS = {
    "page_alloc-orders": page_alloc_orders,
    "page_alloc-pair": page_alloc_pair,
    "slab-sizes": slab_sizes,
    "slab-hot": slab_hot,
    "sched": sched_ops,
    "usermode": usermode_ops,
    "fs": fs_ops,
    "smp": smp_ops,
    "tty": tty_ops,
    "module": module_ops,
    "net": net_ops,
    "ipc": ipc_ops,
}
MARK = re.compile(r"^<!-- bench table: (\S+) -->$")


def readme(a):
    figs = read_figures([a.figures])
    with open(a.readme) as f:
        lines = f.read().split("\n")
    out, i, seen = [], 0, 0
    while i < len(lines):
        out.append(lines[i])
        m = MARK.match(lines[i])
        i += 1
        if not m:
            continue
        if m.group(1) not in LAYOUTS:
            sys.exit(f"bench.py: {a.readme}: no table layout '{m.group(1)}'")
        seen += 1
        out += LAYOUTS[m.group(1)](figs)
        while i < len(lines) and lines[i].strip():
            i += 1
    if not seen:
        sys.exit(f"bench.py: {a.readme} marks no bench table")
    text = "\n".join(out)
    with open(a.readme) as f:
        same = f.read() == text
    if a.check:
        if not same:
            sys.exit(f"bench.py: the tables of {a.readme} are not those of {a.figures}: "
                     "run `make bench-figures` (or bench.py readme) instead of editing them")
        print(f"{seen} tables of {a.readme} match {a.figures}")
    elif not same:
        with open(a.readme, "w") as f:
            f.write(text)


# ---- kexec: spans between time-stamped console lines ----

STAMP = re.compile(r"^(?:<\d>)?\[\s*(\d+)\.(\d{6})\] (.*)$")


def kexec(a):
    """The counter runs on across kexec -e, so the printk stamps (guest ns at
    the microsecond) of one console give both spans: reset to the first
    kernel's "Memory:" line (a cold boot, firmware included), and the
    jump's announcement to the second kernel's."""
    cold = jump = warm = None
    with open(a.log, errors="replace") as f:
        for line in f:
            m = STAMP.match(line.strip("\r\n"))
            if not m:
                continue
            t = int(m.group(1)) * 1000000000 + int(m.group(2)) * 1000
            text = m.group(3)
            if text.startswith("Memory:"):
                if cold is None:
                    cold = t
                elif jump is not None and warm is None:
                    warm = t
            elif text.startswith("Starting new kernel") and cold is not None:
                jump = t
    if cold is None or jump is None or warm is None:
        sys.exit(f"bench.py: {a.log} lacks a cold Memory: line, the jump or the second Memory: line")
    lines = [line_of("kexec cold boot to Memory: line", (1, float(cold), int(1e9 / cold))),
             line_of("kexec kexec -e to Memory: line", (1, float(warm - jump), int(1e9 / (warm - jump))))]
    met = warm - jump <= cold
    lines.append(f"bench kexec target kexec -e at most the cold boot: {'met' if met else 'missed'}")
    with open(a.log, "a") as f:
        f.write("".join(l + "\n" for l in lines))
    print("\n".join(lines))
    if not met:
        sys.exit(1)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    c = sub.add_parser("collect")
    c.add_argument("logs", nargs="+")
    c.add_argument("-o", "--output")
    c.set_defaults(fn=collect)
    c = sub.add_parser("compare")
    c.add_argument("old")
    c.add_argument("new", nargs="+")
    c.add_argument("--worse", type=float, default=10.0, help="per cent slower that fails")
    c.set_defaults(fn=compare)
    c = sub.add_parser("readme")
    c.add_argument("figures")
    c.add_argument("readme")
    c.add_argument("--check", action="store_true")
    c.set_defaults(fn=readme)
    c = sub.add_parser("kexec")
    c.add_argument("log")
    c.set_defaults(fn=kexec)
    a = p.parse_args()
    a.fn(a)


if __name__ == "__main__":
    main()
