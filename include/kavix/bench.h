// In-kernel benchmarks: suites compiled into the image from tests/bench/,
// chosen with "bench=name,name" (or "bench=all") and run after the
// self-tests. Time is the processor's time-stamp counter; under qemu's
// -icount it counts guest instructions, so figures repeat run to run.
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>
#include <asm/msr.h>

struct bench_suite {
	const char *name;
	void (*run)(void);
	bool needs_threads; // run from the init thread, not before rest_init
};

// The registered suites, bounds set by the linker script.
KAPI const struct bench_suite __start_kbench[], __stop_kbench[];

KAPI void run_benchmarks(void);
KAPI bool bench_selected(const char *name);

static inline u64 bench_cycles(void) { return __native_read_tsc(); }

// Prints "bench <suite> <what>: <ops> ops, <ns> ns/op, <rate> ops/s" from a
// count of operations and the cycles they took.
KAPI void bench_report(const char *suite, const char *what, unsigned long ops, u64 cycles);
// The same with bytes as the operations, then "bench <suite> <what>: <r>
// bytes per instruction" (guest instructions under -icount shift=0); the
// rate in thousandths comes back.
KAPI u64 bench_report_rate(const char *suite, const char *what, unsigned long bytes, u64 cycles);

// Prints "bench <suite> target <what>: <got> (at most|at least <bound>):
// met|missed", both in thousandths.
KAPI void bench_target(const char *suite, const char *what, u64 got_milli, u64 bound_milli, bool at_most);
// Guest instructions per operation, in thousandths: nanoseconds of the
// virtual clock under -icount shift=0.
KAPI u64 bench_milli_instructions(u64 cycles, unsigned ops);

// Copies the file at `from` (an initrd image) onto `to` (a RAM disk's node)
// through buf of `chunk` bytes, with the caller's address limit set to the
// kernel's: false when either is missing or a copy falls short.
KAPI bool bench_copy_file(const char *from, const char *to, char *buf, unsigned chunk);

// KBENCH(name) { ... bench_report(...); } defines and registers a suite.
// KBENCH_THREADS(name) suites start threads or sleep: they run as a late
// initialisation call in the init thread.
#define __KBENCH(bname, threads)                                                      \
	static void __kbench_fn_##bname(void);                                         \
	static const struct bench_suite __kbench_##bname __table_entry __section("kbench") \
		__aligned(4) = { #bname, __kbench_fn_##bname, threads };               \
	static void __kbench_fn_##bname(void)
#define KBENCH(bname) __KBENCH(bname, false)
#define KBENCH_THREADS(bname) __KBENCH(bname, true)
