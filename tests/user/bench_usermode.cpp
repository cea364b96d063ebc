// User-mode costs in guest time, printed as the kernel's benchmarks print
// theirs: a null system call through int $0x80 and through sysenter, an
// anonymous page fault, mmap and munmap of one page, fork, exit and wait of
// a small process and of one with 16 MB of touched memory, and a switch
// between two processes. argv[1] is the counter's rate in kHz.
#include "runtime/ulib.h"
#include <kavix/mman.h>

#define PAGE 4096L

static unsigned long long rdtsc(void)
{
	unsigned lo, hi;
	__asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
	return ((unsigned long long)hi << 32) | lo;
}

static unsigned long khz = 1000000;

static unsigned long parse(const char *s)
{
	unsigned long v = 0;
	while (*s >= '0' && *s <= '9')
		v = v * 10 + (unsigned long)(*s++ - '0');
	return v;
}

// "bench usermode <what>: <ops> ops, <ns> ns/op, <rate> ops/s"
static void report(const char *what, unsigned long ops, unsigned long long cycles)
{
	unsigned long long per_us = khz / 1000 ? khz / 1000 : 1;
	unsigned long long ns_total = cycles * 1000 / per_us;
	unsigned long long ns_x10 = ns_total * 10 / ops;
	unsigned long long rate = ns_total ? (unsigned long long)ops * 1000000000ULL / ns_total : 0;
	uprintf("bench usermode %s: %lu ops, %lu.%lu ns/op, %lu ops/s\n", what, ops, (unsigned long)(ns_x10 / 10),
		(unsigned long)(ns_x10 % 10), (unsigned long)rate);
}

static void null_calls(enum syscall_path path, const char *what)
{
	const unsigned long n = 20000;
	unsigned long long t = rdtsc();
	for (unsigned long i = 0; i < n; i++)
		sc6_via(path, 17, 0, 0, 0, 0, 0, 0);
	report(what, n, rdtsc() - t);
}

static void faults_and_maps(void)
{
	const unsigned long pages = 2048;
	long a = sc(__NR_mmap2, 0, pages * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	unsigned long long t = rdtsc();
	for (unsigned long i = 0; i < pages; i++)
		*(volatile char *)(a + (long)i * PAGE) = 1;
	report("anonymous fault", pages, rdtsc() - t);
	sc(__NR_munmap, a, pages * PAGE);

	const unsigned long n = 5000;
	t = rdtsc();
	for (unsigned long i = 0; i < n; i++) {
		long m = sc(__NR_mmap2, 0, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		sc(__NR_munmap, m, PAGE);
	}
	report("mmap+munmap", n, rdtsc() - t);
}

static int nothing(void *) { return 0; }

static void forks(const char *what, long megabytes, unsigned long n)
{
	long a = 0;
	if (megabytes) {
		a = sc(__NR_mmap2, 0, megabytes << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		for (long off = 0; off < megabytes << 20; off += PAGE)
			*(volatile char *)(a + off) = 1;
	}
	unsigned long long t = rdtsc();
	for (unsigned long i = 0; i < n; i++)
		run_child(nothing, nullptr);
	report(what, n, rdtsc() - t);
	if (a)
		sc(__NR_munmap, a, megabytes << 20);
}

// Two processes hand a turn back and forth through sched_yield.
static void switches(void)
{
	const unsigned long n = 10000;
	long pid = ufork();
	if (pid == 0) {
		for (unsigned long i = 0; i < n; i++)
			sc(__NR_sched_yield);
		uexit(0);
	}
	unsigned long long t = rdtsc();
	for (unsigned long i = 0; i < n; i++)
		sc(__NR_sched_yield);
	unsigned long long cycles = rdtsc() - t;
	uwait(pid, nullptr);
	// Each round is two switches.
	report("process switch", 2 * n, cycles);
}

int test_main(int argc, char **argv)
{
	if (argc > 1)
		khz = parse(argv[1]);
	null_calls(SYSCALL_INT80, "null call int80");
	null_calls(SYSCALL_VDSO, "null call sysenter");
	faults_and_maps();
	forks("fork+exit+wait small", 0, 500);
	forks("fork+exit+wait 16MB", 16, 50);
	switches();
	return 0;
}
