// The break grown by one page per call, in guest time, reported in the
// user-mode suite (argv[1] is "KHZ,usermode"). A program of its own: in the
// user-mode program it would move that program's layout, and with it the
// figures of its forks.
#include "runtime/ulib.h"

#define PAGE 4096L

int test_main(int argc, char **argv)
{
	bench_start("usermode", argc, argv);
	// The pages are never touched: the figure is the area's growth alone.
	const unsigned long n = 8192;
	long start = sc(__NR_brk, 0);
	unsigned long long t = urdtsc();
	for (unsigned long i = 1; i <= n; i++)
		if (sc(__NR_brk, start + (long)i * PAGE) != start + (long)i * PAGE) {
			uprintf("bench brk growth: the break stopped at page %lu\n", i);
			return 1;
		}
	bench_report("brk growth 1 page", n, urdtsc() - t);
	sc(__NR_brk, start);
	return 0;
}
