#!/usr/bin/env python3
"""Checks that ctest's time-out of each boot test lies past the runner's own.

boottest.py's --timeout (60 s when not given) is a boot's hang guard: when
it fires the runner stops QEMU, keeps the console in the failures folder and
names what never came. A ctest TIMEOUT at or under it kills the runner
first, on a loaded host, with no console at all, and cuts short a boot its
test gave the room to finish. So ctest's must leave the runner MARGIN
seconds to start QEMU and grade the console.

Usage: check_boot_guards.py BUILD_DIR   (the tests' build directory; exits 1
and lists the tests whose guards cross)
"""
import json
import subprocess
import sys

MARGIN = 30
RUNNER_DEFAULT = 60


def guards(build_dir):
    """(test, runner's time-out, ctest's time-out) for every boot through the runner."""
    out = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build_dir, check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    for test in json.loads(out)["tests"]:
        cmd = test.get("command", [])
        if not any(c.endswith("boottest.py") for c in cmd):
            continue
        runner = float(cmd[cmd.index("--timeout") + 1]) if "--timeout" in cmd else RUNNER_DEFAULT
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        yield test["name"], runner, float(props.get("TIMEOUT", 1500))  # ctest's default


def main():
    boots = list(guards(sys.argv[1]))
    crossed = [(n, r, c) for n, r, c in boots if c < r + MARGIN]
    for name, runner, ctest in crossed:
        print(f"{name}: ctest stops it at {ctest:.0f}s, the runner's own time-out is {runner:.0f}s")
    if not boots:
        print("check_boot_guards: no boot test found")
    elif not crossed:
        print(f"check_boot_guards: {len(boots)} boot tests, the runner's time-out fires first in each")
    return 1 if crossed or not boots else 0


if __name__ == "__main__":
    sys.exit(main())
