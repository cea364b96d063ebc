// Scheduler costs in guest time, from the init thread: a context switch
// between two kernel threads handing a completion back and forth, and a
// kernel thread's life from creation to the end of its exit, both directly
// through kernel_thread and through kthreadd with kthread_run, including the
// frees that wait for RCU.
#include <kavix/bench.h>
#include <kavix/sched.h>
#include <kavix/kthread.h>
#include <kavix/completion.h>
#include <kavix/start_kernel.h>

static DECLARE_COMPLETION(ping);
static DECLARE_COMPLETION(pong);

static int ponger(void *arg)
{
	unsigned long rounds = (unsigned long)arg;
	for (unsigned long i = 0; i < rounds; i++) {
		wait_for_completion(&ping);
		complete(&pong);
	}
	return 0;
}

static int returns_at_once(void *arg) { return 0; }

// Until the threads started since `threads` was read have exited.
static void wait_exits(int threads)
{
	while (nr_threads != threads)
		yield();
}

KBENCH_THREADS(sched)
{
	// A yield goes behind the other runnable threads, so waiting for an
	// exit lets the exiting thread run at once.
	unsigned int compat_yield = sysctl_sched_compat_yield;
	sysctl_sched_compat_yield = 1;

	const unsigned long rounds = 20000;
	struct task_struct *k = kthread_run(ponger, (void *)rounds, "ponger");
	if (!IS_ERR(k)) {
		// Each round is two switches: to the ponger and back. The init
		// thread holds the big kernel lock, which every switch away
		// from it gives up and takes back: measured with and without.
		u64 t0 = bench_cycles();
		for (unsigned long i = 0; i < rounds / 2; i++) {
			complete(&ping);
			wait_for_completion(&pong);
		}
		bench_report("sched", "switch via completion, big kernel lock held", rounds, bench_cycles() - t0);
		unlock_kernel();
		t0 = bench_cycles();
		for (unsigned long i = 0; i < rounds / 2; i++) {
			complete(&ping);
			wait_for_completion(&pong);
		}
		bench_report("sched", "switch via completion", rounds, bench_cycles() - t0);
		lock_kernel();
	}

	// An exit leaves the task record, its stack and its pid to be freed
	// after an RCU grace period, a tick or two later. A short run would end
	// before most of that work and leave it out. Runs of many lives, started
	// once the callbacks keep pace with the exits, have about as much of it
	// pending at the end as at the start, so each life is charged its
	// deferred work too; waiting for the callbacks instead would count the
	// idle CPU as well. What a run's ends cut is up to a tick's batch of
	// callbacks, a couple of hundred lives' frees: over 20000 lives that
	// moves the figure by a few instructions, not by tens.
	const unsigned long warm = 1000, threads = 20000;
	int before = nr_threads;
	for (unsigned long i = 0; i < warm; i++) {
		kernel_thread(returns_at_once, nullptr, CLONE_FS | CLONE_FILES);
		wait_exits(before);
	}
	u64 t0 = bench_cycles();
	for (unsigned long i = 0; i < threads; i++) {
		kernel_thread(returns_at_once, nullptr, CLONE_FS | CLONE_FILES);
		wait_exits(before);
	}
	bench_report("sched", "kernel_thread+exit", threads, bench_cycles() - t0);

	t0 = bench_cycles();
	for (unsigned long i = 0; i < threads; i++) {
		kthread_run(returns_at_once, nullptr, "bench");
		wait_exits(before);
	}
	bench_report("sched", "kthread_run+exit", threads, bench_cycles() - t0);

	sysctl_sched_compat_yield = compat_yield;
}
