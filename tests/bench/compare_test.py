#!/usr/bin/env python3
"""bench.py compare against a few committed/run pairs: a goal the committed
figures meet is kept even by a step far under the slowdown limit, a goal
they miss only reports, and a ratio goal follows both of its figures."""
import os, subprocess, sys, tempfile

BENCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "bench.py")


def figures(**ns):
    names = {"brk": "usermode brk growth 1 page", "rt": "exec pipe round trip 1 byte",
             "rt4": "exec4 pipe round trip 1 byte"}
    return "".join(f"bench {names[k]}: 100 ops, {v:.1f} ns/op, 1 ops/s\n" for k, v in ns.items())


# (what, committed, run, exit status expected, text expected in the output)
CASES = [
    ("kept goal missed by a small step", dict(brk=248.8), dict(brk=251.0), 1, "usermode brk growth 1 page: 248.800 -> 251.000"),
    ("kept goal still met", dict(brk=248.8), dict(brk=249.9), 0, "(at most 250): met"),
    ("goal not met yet only reports", dict(brk=253.8), dict(brk=255.0), 0, "(at most 250): missed"),
    ("ratio kept", dict(rt=2500, rt4=2600), dict(rt=2500, rt4=2700), 0, "(at most 1.5): met"),
    # The 4-CPU figure itself unchanged: the 1-CPU one got faster.
    ("ratio goal lost through its divisor", dict(rt=2500, rt4=2600), dict(rt=1700, rt4=2600), 1,
     "exec4 pipe round trip 1 byte / exec pipe round trip 1 byte: 1.040 -> 1.529"),
]

failed = 0
with tempfile.TemporaryDirectory() as d:
    for what, old, new, status, text in CASES:
        paths = []
        for tag, figs in (("old", old), ("new", new)):
            paths.append(os.path.join(d, tag))
            with open(paths[-1], "w") as f:
                f.write(figures(**figs))
        r = subprocess.run([sys.executable, BENCH, "compare", *paths], capture_output=True, text=True)
        if r.returncode != status or text not in r.stdout:
            failed += 1
            print(f"FAILED {what}: exit {r.returncode} (wanted {status}), wanted {text!r} in:\n{r.stdout}")
print(f"{len(CASES) - failed} passed, {failed} failed")
sys.exit(1 if failed else 0)
