// User-mode costs in guest time, printed as the kernel's benchmarks print
// theirs: a null system call through int $0x80 and through sysenter, an
// anonymous page fault, mmap and munmap of one page, fork, exit and wait of
// a small process and of one with 16 MB of touched memory, and a switch
// between two processes; a futex wake with nobody waiting, a futex
// ping-pong between two threads, and a read of the monotonic clock.
// argv[1] is the counter's rate in kHz, optionally followed by ",SUITE"
// to report under another suite name than "usermode".
#include "runtime/ulib.h"
#include <kavix/mman.h>
#include <kavix/futex.h>
#include <kavix/time.h>
#include <kavix/posix-timers.h>

#define PAGE 4096L

static void null_calls(enum syscall_path path, const char *what)
{
	const unsigned long n = 20000;
	unsigned long long t = urdtsc();
	for (unsigned long i = 0; i < n; i++)
		sc6_via(path, 17, 0, 0, 0, 0, 0, 0);
	bench_report(what, n, urdtsc() - t);
}

static void faults_and_maps(void)
{
	const unsigned long pages = 2048;
	long a = sc(__NR_mmap2, 0, pages * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	unsigned long long t = urdtsc();
	for (unsigned long i = 0; i < pages; i++)
		*(volatile char *)(a + (long)i * PAGE) = 1;
	bench_report("anonymous fault", pages, urdtsc() - t);
	sc(__NR_munmap, a, pages * PAGE);

	const unsigned long n = 5000;
	t = urdtsc();
	for (unsigned long i = 0; i < n; i++) {
		long m = sc(__NR_mmap2, 0, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		sc(__NR_munmap, m, PAGE);
	}
	bench_report("mmap+munmap", n, urdtsc() - t);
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
	unsigned long long t = urdtsc();
	for (unsigned long i = 0; i < n; i++)
		run_child(nothing, nullptr);
	bench_report(what, n, urdtsc() - t);
	if (a)
		sc(__NR_munmap, a, megabytes << 20);
}

// The same with process accounting on: every exit appends its record to a
// file in a tmpfs (whose free space keeps accounting from pausing).
static void forks_accounted(void)
{
	constexpr long O_WRONLY = 1, O_CREAT = 0100;
	sc(__NR_mkdir, (long)"/acctbench", 0755);
	long r = sc(__NR_mount, (long)"tmpfs", (long)"/acctbench", (long)"tmpfs", 0, 0);
	long fd = r ? r : sc(__NR_open, (long)"/acctbench/pacct", O_WRONLY | O_CREAT, 0600);
	if (fd >= 0) {
		sc(__NR_close, fd);
		r = sc(__NR_acct, (long)"/acctbench/pacct");
	}
	if (fd < 0 || r) {
		uprintf("bench usermode: accounting not started: %ld\n", fd < 0 ? fd : r);
		return;
	}
	forks("fork+exit+wait small, accounting on", 0, 500);
	sc(__NR_acct, 0);
}

// Two processes hand a turn back and forth through sched_yield. Any
// kernel thread woken meanwhile joins the turns and its whole work lands
// in the figure, and which periodic job falls inside the window moves
// with every change to the boot; so the figure is the cheapest of five
// runs, of which a job can spoil only one.
static void switches(void)
{
	const unsigned long n = 4000, runs = 5;
	long pid = ufork();
	if (pid == 0) {
		for (unsigned long i = 0; i < n * runs; i++)
			sc(__NR_sched_yield);
		uexit(0);
	}
	unsigned long long best = ~0ULL;
	for (unsigned long r = 0; r < runs; r++) {
		unsigned long long t = urdtsc();
		for (unsigned long i = 0; i < n; i++)
			sc(__NR_sched_yield);
		unsigned long long cycles = urdtsc() - t;
		if (cycles < best)
			best = cycles;
	}
	uwait(pid, nullptr);
	// Each round is two switches.
	bench_report("process switch", 2 * n, best);
}

static void futex_wakes(void)
{
	static volatile u32 word;
	const unsigned long n = 20000;
	unsigned long long t = urdtsc();
	for (unsigned long i = 0; i < n; i++)
		ufutex(&word, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1);
	bench_report("futex wake no waiter", n, urdtsc() - t);
}

// 0: the main thread's turn, 1: the other thread's; each hand-over wakes
// the other side when it sleeps.
static volatile u32 turn;
static const unsigned long ping_pongs = 5000;

static int pong(void *)
{
	for (unsigned long i = 0; i < ping_pongs; i++) {
		while (turn != 1)
			ufutex(&turn, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 0);
		turn = 0;
		ufutex(&turn, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1);
	}
	return 0;
}

static void futex_ping_pong(void)
{
	static struct uthread t;
	turn = 0;
	if (uthread_start(&t, pong, nullptr))
		return;
	bench_settle_pair();
	unsigned long long c = urdtsc();
	for (unsigned long i = 0; i < ping_pongs; i++) {
		turn = 1;
		ufutex(&turn, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, 1);
		while (turn != 0)
			ufutex(&turn, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 1);
	}
	unsigned long long cycles = urdtsc() - c;
	uthread_join(&t);
	bench_report("futex ping-pong", ping_pongs, cycles);
}

static void monotonic_reads(void)
{
	const unsigned long n = 20000;
	struct timespec ts;
	unsigned long long t = urdtsc();
	for (unsigned long i = 0; i < n; i++)
		sc(__NR_clock_gettime, CLOCK_MONOTONIC, (long)&ts);
	bench_report("clock_gettime monotonic", n, urdtsc() - t);
}

int test_main(int argc, char **argv)
{
	bench_start("usermode", argc, argv);
	null_calls(SYSCALL_INT80, "null call int80");
	null_calls(SYSCALL_VDSO, "null call sysenter");
	faults_and_maps();
	forks("fork+exit+wait small", 0, 5000);
	forks("fork+exit+wait 16MB", 16, 50);
	forks_accounted();
	switches();
	futex_wakes();
	futex_ping_pong();
	monotonic_reads();
	return 0;
}
