#!/bin/sh
# The lock-rule pass: every kernel source through clang++'s thread-safety
# analysis (syntax only), with the annotations of <kavix/thread_safety.h>
# switched on. Any finding fails. The lock primitives themselves
# (kernel/spinlock.cpp) are what the annotations describe: not analysed. Usage: lock_rules.sh [ROOT] (needs clang++)
#
# The driver starts a compiler process for every source, and starting
# them (loading LLVM's libraries each time) was some 40 % of the pass: the
# compiler's own command (what clang++ -### prints for it) is run instead,
# on sixteen sources at a time, each still a translation unit of its own.
# scripts/lock_rules_probe.cpp goes through with them and must give its
# one finding, or the pass is taken to check nothing.
set -e
root=$(cd "${1:-$(dirname "$0")/..}" && pwd)
cd "$root"
command -v clang++ >/dev/null || { echo "clang++ is missing (apt-get install clang)"; exit 1; }
jobs=$(nproc 2>/dev/null || echo 2)
cc1=$(mktemp)
trap 'rm -f "$cc1"' EXIT
# One argument a line, less the input and its name (the input is /dev/null
# so that no argument of ours is taken for it); the freeing the driver turns
# off is left on, as one process now parses many units.
clang++ -### -std=gnu++20 -m32 -march=i686 -ffreestanding -fno-exceptions -fno-rtti -fsyntax-only \
	-Iinclude -isystem "${ZLIB_DIR:-/var/cache/orvane/zlib-1.2.13}" -DZ_SOLO -DZ_PREFIX -DNO_GZIP -DKAVIX_LOCK_RULES \
	-Wno-everything -Wthread-safety -Wthread-safety-beta -x c++ /dev/null 2>&1 | tail -n 1 |
	python3 -c 'import shlex, sys
a = shlex.split(sys.stdin.read())
i = a.index("-main-file-name")
del a[i:i + 2]
assert a[-1] == "/dev/null" and a[1] == "-cc1", a
print("\n".join(x for x in a[:-1] if x != "-disable-free"))' > "$cc1"
# After an error the compiler analyses none of the units that follow in the
# same process: a batch with one is analysed again a unit at a time, so
# that what the error hides is reported as well.
run='cc1=$1; shift; set -f; IFS="
"; o=$($(cat "$cc1") "$@" 2>&1); case $o in *error:*) for f; do $(cat "$cc1") "$f" 2>&1; done;;
*) printf "%s\n" "$o";; esac'
sources=$(find arch init kernel mm lib fs block ipc security crypto zokelan drivers net tests/selftest tests/bench \
	-name '*.cpp' 2>/dev/null | grep -v '^kernel/spinlock.cpp$' | sort)
# The probe closes the first batch: whatever that batch prints from the
# probe's first line on is the probe's.
first=$(echo "$sources" | head -n 15 | tr '\n' ' ')
# shellcheck disable=SC2086
out1=$(sh -c "$run" lock_rules "$cc1" $first scripts/lock_rules_probe.cpp 2>&1) || true
probe=$(echo "$out1" | awk '/^scripts\/lock_rules_probe\.cpp:/ { p = 1 }
	p && /warning:.*\[-Wthread-safety/ { n++ } p && /error:/ { e++ } END { print e ? "an error" : n + 0 }')
out=$(echo "$out1" | awk '/^scripts\/lock_rules_probe\.cpp:/ { exit } { print }')
rest=$(echo "$sources" | tail -n +16 | xargs -P "$jobs" -n 16 sh -c "$run" lock_rules "$cc1" 2>&1) || true
out=$(printf '%s\n%s\n' "$out" "$rest" | sed '/^$/d')
if [ "$probe" != 1 ]; then
	echo "$out1"
	echo "lock rules: the probe (scripts/lock_rules_probe.cpp) gave $probe instead of its one finding: the pass checks nothing"
	exit 1
fi
if [ -n "$out" ]; then
	echo "$out"
	echo "lock rules: $(echo "$out" | grep -c 'warning:\|error:') findings"
	exit 1
fi
echo "lock rules: no findings"
