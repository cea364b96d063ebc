#!/usr/bin/env python3
"""What each test costs, for ctest's scheduler: tests/costs.txt.

Reads the output of `ORVANE_BOOT_USAGE=1 ctest -V ...` (one run or several)
and writes a line per test that is long or does not keep a processor busy:
its wall seconds (ctest's COST: the long ones start first, so that none of
them is left to run alone at the end) and the share of a processor it keeps
busy, in quarters (ctest's PROCESSORS under `make test`'s -j of four times
the processors). A boot test whose guest mostly waits takes one or two,
one that keeps a processor busy four, and so does one that keeps more
busy (see quarters()).

Usage: test_costs.py LOG... > tests/costs.txt
"""
import re
import sys

START = re.compile(r"^\s+Start\s+(\d+): (\S+)")
USAGE = re.compile(r"^(\d+): boottest-usage: cpu ([\d.]+) wall ([\d.]+)")
RESULT = re.compile(r"Test\s+#(\d+): (\S+) \.+\**\s*Passed\s+([\d.]+) sec")

# Tests shorter than this are placed anywhere; their order costs nothing.
LONG = 5.0


def read(paths):
    names, cpu, qwall, wall = {}, {}, {}, {}
    for path in paths:
        with open(path, errors="replace") as f:
            for line in f:
                m = START.match(line)
                if m:
                    names[m.group(1)] = m.group(2)
                    continue
                m = USAGE.match(line)
                if m:
                    n = names.get(m.group(1))
                    if n:
                        cpu[n] = cpu.get(n, 0.0) + float(m.group(2))
                        qwall[n] = qwall.get(n, 0.0) + float(m.group(3))
                    continue
                m = RESULT.search(line)
                if m:
                    wall[m.group(2)] = float(m.group(3))
    return cpu, qwall, wall


def quarters(cpu, qwall):
    """Quarters of a processor the test keeps busy, 1 to 4. ctest starts a
    test only once that many slots are free at the same time, and passes
    over it to the shorter ones meanwhile: a test asking for more than one
    processor's four waited behind them to the end of the run (stress_ng,
    whose guest keeps one and a half busy, ran last and alone), so it
    counts as one."""
    if qwall <= 0:
        return 4
    return max(1, min(4, int(4 * cpu / qwall + 0.5)))


def main(paths):
    if not paths:
        sys.exit(__doc__)
    cpu, qwall, wall = read(paths)
    print("# test, wall seconds, quarters of a processor kept busy: written by")
    print("# scripts/test_costs.py from a quiet `ORVANE_BOOT_USAGE=1 ctest -V` run;")
    print("# a test not listed is short and counts as one processor.")
    for name in sorted(wall):
        h = quarters(cpu[name], qwall[name]) if name in cpu else 4
        if wall[name] >= LONG or h != 4:
            print(f"{name} {wall[name]:.0f} {h}")


if __name__ == "__main__":
    main(sys.argv[1:])
