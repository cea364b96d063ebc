// Signal costs in guest time: a signal sent to oneself and handled (the
// handler installed once; each round is kill, the frame, the handler and
// rt_sigreturn), and a block and unblock of the mask. argv[1] is the
// counter's rate in kHz.
#include "runtime/ulib.h"
#include <asm/siginfo.h>

static volatile unsigned long handled;
static void on_signal(int) { handled = handled + 1; }

static void round_trips(void)
{
	struct {
		void (*handler)(int);
		unsigned long flags;
		void *restorer;
		unsigned long mask[2];
	} sa = {on_signal, 0, nullptr, {0, 0}};
	sc(__NR_rt_sigaction, SIGUSR1, (long)&sa, 0, 8);
	const unsigned long n = 20000;
	long pid = sc(__NR_getpid);
	unsigned long long t = urdtsc();
	for (unsigned long i = 0; i < n; i++)
		sc(__NR_kill, pid, SIGUSR1);
	unsigned long long cycles = urdtsc() - t;
	if (handled == n)
		bench_report("kill+handler+sigreturn", n, cycles);
	else
		uprintf("bench signals: %lu of %lu signals handled\n", handled, n);
}

static void mask_changes(void)
{
	const unsigned long n = 20000;
	unsigned long set[2] = {1UL << (SIGUSR2 - 1), 0};
	unsigned long long t = urdtsc();
	for (unsigned long i = 0; i < n; i++) {
		sc(__NR_rt_sigprocmask, 0 /* SIG_BLOCK */, (long)set, 0, 8);
		sc(__NR_rt_sigprocmask, 1 /* SIG_UNBLOCK */, (long)set, 0, 8);
	}
	bench_report("sigprocmask block+unblock", n, urdtsc() - t);
}

int test_main(int argc, char **argv)
{
	bench_start("signals", argc, argv);
	round_trips();
	mask_changes();
	return 0;
}
