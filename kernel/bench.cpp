// Runs the benchmark suites named by "bench=" and prints their figures. The
// time-stamp counter is converted with the clock rate the guest runs at
// (cpu_khz once calibrated; under -icount shift=0 one instruction is 1 ns).
#include <kavix/bench.h>
#include <kavix/selftest.h>
#include <kavix/init.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/syscalls.h>
#include <kavix/fs.h>
#include <asm/div64.h>
#include <asm/processor.h>

// Times kernel benchmark suites and prints the results to the kernel log. The boot option fills
// bench_choice, which run_suites checks against each entry between __start_kbench and
// __stop_kbench. Suites that need no threads run when run_benchmarks is called, the others from a
// late initcall. The helpers turn counter cycles into nanoseconds, rates and pass marks.
static char bench_choice[256] __initdata;

static int __init bench_setup(char *str)
{
	// A list longer than 255 characters is cut off.
	strlcpy(bench_choice, str, sizeof(bench_choice));
	return 1;
}
__setup("bench=", bench_setup);

KAPI bool bench_selected(const char *name) { return selftest_list_has(bench_choice, name); }

// Cycles per microsecond of the counter; 1000 (1 GHz) when nothing better is
// known, which is what -icount shift=0 makes the counter run at.
static u64 cycles_per_us(void)
{
	// 2400000 kHz gives 2400; a clock below 1000 kHz gives 1, so callers never divide by 0.
	if (cpu_khz)
		return cpu_khz / 1000 ? cpu_khz / 1000 : 1;
	return 1000;
}

KAPI void bench_report(const char *suite, const char *what, unsigned long ops, u64 cycles)
{
	if (!ops)
		ops = 1;
	u64 ns_total = cycles * 1000;
	do_div(ns_total, (u32)cycles_per_us());
	// Scaled by ten to keep one decimal without floating point: 2500 ns over 1000 ops gives 25,
	// printed as 2.5.
	u64 ns_x10 = ns_total * 10;
	do_div(ns_x10, (u32)ops);
	u64 rate = ns_total ? div64_64((u64)ops * 1000000000ULL, ns_total) : 0;
	u32 whole = (u32)(ns_x10 / 10), tenth = (u32)(ns_x10 % 10);
	printk(KERN_INFO "bench %s %s: %lu ops, %u.%u ns/op, %llu ops/s\n", suite, what, ops, whole, tenth,
	       (unsigned long long)rate);
}

KAPI void bench_target(const char *suite, const char *what, u64 got_milli, u64 bound_milli, bool at_most)
{
	const bool met = at_most ? got_milli <= bound_milli : got_milli >= bound_milli;
	printk(KERN_INFO "bench %s target %s: %llu.%03llu (%s %llu.%03llu): %s\n", suite, what, got_milli / 1000,
	       got_milli % 1000, at_most ? "at most" : "at least", bound_milli / 1000, bound_milli % 1000,
	       met ? "met" : "missed");
}

// Thousandths of a nanosecond per op, which equal milli-instructions only at one instruction per
// ns: 3000 cycles at 1000 per microsecond over 2 ops give 1500000. ops is a divisor and must not
// be 0.
KAPI u64 bench_milli_instructions(u64 cycles, unsigned ops)
{
	u64 per_us = cpu_khz / 1000 ? cpu_khz / 1000 : 1000;
	u64 ns_milli = cycles * 1000 * 1000;
	do_div(ns_milli, (u32)per_us);
	do_div(ns_milli, ops);
	return ns_milli;
}

KAPI u64 bench_report_rate(const char *suite, const char *what, unsigned long bytes, u64 cycles)
{
	// Bytes stand in for ops here, so this line's figures are per byte.
	bench_report(suite, what, bytes, cycles);
	u64 instr = cycles * 1000;
	do_div(instr, (u32)cycles_per_us());
	u64 milli = instr ? div64_64((u64)bytes * 1000, instr) : 0;
	printk(KERN_INFO "bench %s %s: %llu.%03llu bytes per instruction\n", suite, what, milli / 1000, milli % 1000);
	return milli;
}

static void run_suites(bool threads)
{
	if (!bench_choice[0])
		return;
	for (const bench_suite *s = __start_kbench; s < __stop_kbench; s++) {
		// The flag must match, so a suite runs in just one of the two passes.
		if (s->needs_threads != threads || !bench_selected(s->name))
			continue;
		printk(KERN_INFO "bench %s: start\n", s->name);
		s->run();
		printk(KERN_INFO "bench %s: done\n", s->name);
	}
}

KAPI bool bench_copy_file(const char *from, const char *to, char *buf, unsigned chunk)
{
	// The target must already exist, as O_CREAT is not passed.
	const long in = sys_open(from, O_RDONLY, 0), out = sys_open(to, O_WRONLY, 0);
	bool ok = in >= 0 && out >= 0;
	// A short write ends the copy as a failure.
	for (long n; ok && (n = sys_read((unsigned)in, buf, chunk)) > 0;)
		ok = sys_write((unsigned)out, buf, (size_t)n) == n;
	if (in >= 0)
		sys_close((unsigned)in);
	if (out >= 0)
		sys_close((unsigned)out);
	return ok;
}

KAPI void run_benchmarks(void) { run_suites(false); }

static int __init run_thread_benchmarks(void)
{
	run_suites(true);
	return 0;
}
late_initcall(run_thread_benchmarks);
