// Self-test helpers: tasks made from kernel threads with any clone flags
// (kernel_thread forces CLONE_VM), a thread that takes its signals through
// the delivery loop as a returning user task would, and bounded waits.
#pragma once

#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/string.h>
#include <kavix/completion.h>
#include <kavix/slab.h>
#include <kavix/syscalls.h>
#include <kavix/pid.h>
#include <kavix/rcupdate.h>
#include <asm/ptrace.h>
#include <asm/switch_to.h>
#include "user_env.h"
#include <asm/paravirt.h>
#include <asm/asm-offsets.h>
#include <asm/traps.h>
#include <asm/irqflags.h>

// Polls cond for up to two seconds of ticks; true when it held.
template <typename Cond> static inline bool wait_until(Cond cond)
{
	for (int i = 0; i < 2000; i++) {
		if (cond())
			return true;
		schedule_timeout_uninterruptible(1);
	}
	return cond();
}

// A thread that takes its signals the way a task returning to user mode
// does: default actions (stop, exit) happen in the delivery loop, and the
// signals of handle_mask reach its "handler" (kernel-thread handler 2),
// which records them. Setting stop ends it with exit status stop. Kept off
// the 4 KB stacks: make one with new_taker.
struct taken {
	int sig, code, pid, value;
	unsigned int uid;
};
struct taker {
	unsigned long handle_mask;  // signals 1-32 it handles (bit n-1)
	unsigned long oneshot_mask; // of those, installed with SA_ONESHOT
	struct taken got[16];
	volatile int n;
	volatile int stop;
	struct completion ready;
};

static inline struct taker *new_taker(unsigned long handle_mask = 0, unsigned long oneshot_mask = 0)
{
	struct taker *t = (struct taker *)kzalloc(sizeof(*t), GFP_KERNEL);
	t->handle_mask = handle_mask;
	t->oneshot_mask = oneshot_mask;
	init_completion(&t->ready);
	return t;
}

static inline int take_signals(void *arg)
{
	struct taker *t = (struct taker *)arg;
	for (int sig = 1; sig <= 32; sig++) {
		if (!((t->handle_mask >> (sig - 1)) & 1))
			continue;
		struct k_sigaction ka;
		memset(&ka, 0, sizeof(ka));
		ka.sa.sa_handler = SIG_KTHREAD;
		if ((t->oneshot_mask >> (sig - 1)) & 1)
			ka.sa.sa_flags = SA_ONESHOT;
		do_sigaction(sig, &ka, nullptr);
	}
	complete(&t->ready);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (!signal_pending(current) && !t->stop)
			schedule();
		__set_current_state(TASK_RUNNING);
		siginfo_t info;
		struct k_sigaction ka;
		int sig = get_signal_to_deliver(&info, &ka, nullptr, nullptr);
		if (sig && t->n < 16) {
			t->got[t->n] = {sig, info.si_code, info.si_pid, info.si_int, info.si_uid};
			t->n = t->n + 1;
		}
		if (t->stop && !signal_pending(current))
			return t->stop << 8;
	}
}

// Starts a taker as a new process (SIGCHLD to the caller) and waits until
// its handlers are in place.
static inline long start_taker(struct taker *t, unsigned long flags = SIGCHLD)
{
	long pid = ut_spawn(take_signals, t, flags | CLONE_UNTRACED);
	if (pid > 0)
		wait_for_completion(&t->ready);
	return pid;
}

// Ends the taker, reaps it and frees it; its exit status.
static inline int end_taker(struct taker *t, long pid)
{
	t->stop = 1;
	read_lock(&tasklist_lock);
	struct task_struct *p = find_task_by_vpid(pid);
	if (p)
		wake_up_process(p);
	read_unlock(&tasklist_lock);
	int status = -1;
	if (sys_wait4(pid, &status, 0, nullptr) != pid)
		status = -1;
	kfree(t);
	return status;
}

// The calling parent's children report through a SIGCHLD that it handles
// (so they stay zombies for wait) but keeps blocked (so it interrupts
// nothing); take_pending reads one such queued record.
static inline void parent_takes_sigchld(void)
{
	allow_signal(SIGCHLD);
	sigset_t chld;
	siginitset(&chld, sigmask(SIGCHLD));
	sigprocmask(SIG_BLOCK, &chld, nullptr);
}

static inline int take_pending(int sig, siginfo_t *info)
{
	sigset_t mask;
	sigfillset(&mask);
	sigdelset(&mask, sig);
	SpinIrqSaveGuard guard(&current->sighand->siglock);
	return dequeue_signal(current, &mask, info);
}

// Runs fn in a fresh process that waits for its children, so each test
// starts from a clean signal state and leaves nothing behind.
struct kt_run {
	struct selftest_ctx *kt;
	void (*fn)(struct selftest_ctx *);
	struct completion done;
};

static inline int kt_run_parent(void *arg)
{
	struct kt_run *r = (struct kt_run *)arg;
	parent_takes_sigchld();
	r->fn(r->kt);
	complete(&r->done);
	return 0;
}

// The test process is released when it exits (init takes no SIGCHLD); it
// and its children are gone, records freed, before the next test starts, so
// nothing of one test is still settling while another counts.
static inline void run_in_process(struct selftest_ctx *kt, void (*fn)(struct selftest_ctx *))
{
	struct kt_run r;
	r.kt = kt;
	r.fn = fn;
	init_completion(&r.done);
	int pid = kernel_thread(kt_run_parent, &r, SIGCHLD);
	if (pid <= 0) {
		selftest_check(kt, false, "kernel_thread for the test process", __FILE__, __LINE__);
		return;
	}
	wait_for_completion(&r.done);
	wait_until([&] {
		ReadIrqSaveGuard guard(&tasklist_lock);
		return find_task_by_pid(pid) == nullptr;
	});
	rcu_barrier();
}
