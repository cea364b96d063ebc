// User-mode costs, measured by a user program of their own (tests/user/
// bench_usermode.cpp) that prints its figures in the benchmarks' format: it
// is started as a process from the init thread and given the counter rate.
#include <kavix/bench.h>
#include <kavix/sprintf.h>
#include "../selftest/user_loader.h"


static int start_bench(void *)
{
	const struct user_image *img = ul_find("bench_usermode");
	char khz[16];
	// One instruction is one nanosecond under -icount shift=0.
	snprintf(khz, sizeof(khz), "%u", cpu_khz ? cpu_khz : 1000000);
	if (img)
		ul_exec(img, khz);
	return 1;
}

static DECLARE_COMPLETION(bench_done);

static int bench_parent(void *)
{
	allow_signal(SIGCHLD);
	long pid = ut_spawn(start_bench, nullptr, SIGCHLD);
	if (pid > 0)
		sys_wait4(pid, nullptr, 0, nullptr);
	complete(&bench_done);
	return 0;
}

// The init thread sleeps while the program runs: a thread spinning in
// yield would take turns with it and be counted in its figures.
KBENCH_THREADS(usermode)
{
	int threads = nr_threads;
	if (kernel_thread(bench_parent, nullptr, SIGCHLD) > 0)
		wait_for_completion(&bench_done);
	while (nr_threads != threads)
		yield();
}
