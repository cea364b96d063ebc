#!/bin/sh
# The lock-rule pass: every kernel source through clang++'s thread-safety
# analysis (syntax only), with the annotations of <kavix/thread_safety.h>
# switched on. Any finding fails. The lock primitives themselves
# (kernel/spinlock.cpp) are what the annotations describe: not analysed. Usage: lock_rules.sh [ROOT] (needs clang++)
set -e
root=$(cd "${1:-$(dirname "$0")/..}" && pwd)
cd "$root"
command -v clang++ >/dev/null || { echo "clang++ is missing (apt-get install clang)"; exit 1; }
jobs=$(nproc 2>/dev/null || echo 2)
out=$(find arch init kernel mm lib fs block ipc security crypto zokelan drivers net tests/selftest tests/bench \
	-name '*.cpp' 2>/dev/null | grep -v '^kernel/spinlock.cpp$' | sort | xargs -P "$jobs" -n 8 \
	clang++ -std=gnu++20 -m32 -march=i686 -ffreestanding -fno-exceptions -fno-rtti -fsyntax-only \
		-Iinclude -isystem "${ZLIB_DIR:-/var/cache/orvane/zlib-1.2.13}" -DZ_SOLO -DZ_PREFIX -DNO_GZIP -DKAVIX_LOCK_RULES -Wno-everything -Wthread-safety -Wthread-safety-beta 2>&1) || true
if [ -n "$out" ]; then
	echo "$out"
	echo "lock rules: $(echo "$out" | grep -c 'warning:\|error:') findings"
	exit 1
fi
echo "lock rules: no findings"
