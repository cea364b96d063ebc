// Helpers of the self-tests that run code in user address spaces: kernel
// threads started with any clone flags, a parent thread that reaps its
// children, and an address space of its own for the calling kernel thread
// (what exec does for a program).
#pragma once

#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/mm.h>
#include <kavix/completion.h>
#include <kavix/string.h>
#include <kavix/selftest.h>
#include <kavix/rcupdate.h>
#include <kavix/swap.h>
#include <kavix/gfp.h>
#include <kavix/workqueue.h>
#include <asm/mmu_context.h>
#include <asm/ptrace.h>
#include <asm/switch_to.h>
#include <asm/paravirt.h>
#include <asm/asm-offsets.h>
#include <asm/traps.h>
#include <asm/irqflags.h>
#include <asm/siginfo.h>
#include <kavix/pid_namespace.h>
#include <kavix/nsproxy.h>
#include <kavix/err.h>


// kernel_thread without its forced CLONE_VM, with the tid pointers.
static inline long ut_spawn(int (*fn)(void *), void *arg, unsigned long flags, int *parent_tid = nullptr,
			    int *child_tid = nullptr)
{
	struct pt_regs regs;
	kernel_thread_regs(&regs, fn, arg);
	return do_fork(flags | CLONE_UNTRACED, 0, &regs, 0, parent_tid, child_tid);
}

// Gives the calling kernel thread a fresh, empty address space of its own
// and switches to it; the thread gives it up when it exits.
static inline struct mm_struct *ut_enter_new_mm(void)
{
	struct mm_struct *mm = mm_alloc();
	if (!mm)
		return nullptr;
	if (init_new_context(current, mm)) {
		mmdrop(mm);
		return nullptr;
	}
	arch_pick_mmap_layout(mm);
	struct task_struct *tsk = current;
	struct mm_struct *old = tsk->active_mm;
	task_lock(tsk);
	local_irq_disable();
	tsk->mm = mm;
	tsk->active_mm = mm;
	activate_mm(old, mm);
	local_irq_enable();
	task_unlock(tsk);
	// The borrowed space's reference.
	mmdrop(old);
	return mm;
}

// Children stay zombies until reaped: SIGCHLD's default action, not the
// ignore a kernel thread inherits. (A handled SIGCHLD would stay pending in
// a kernel thread and make its next fork restart.)
static inline void ut_default_sigchld(struct k_sigaction *old = nullptr)
{
	struct k_sigaction dfl;
	memset(&dfl, 0, sizeof(dfl));
	dfl.sa.sa_handler = SIG_DFL;
	(void)do_sigaction(SIGCHLD, &dfl, old);
}

// The same for a suite run by the init thread itself, until the end of the
// scope: its disposition is every later suite's, whose children it would
// otherwise leave as zombies.
class UtDefaultSigchld {
	struct k_sigaction old_;

public:
	UtDefaultSigchld() { ut_default_sigchld(&old_); }
	~UtDefaultSigchld() { (void)do_sigaction(SIGCHLD, &old_, nullptr); }
	UtDefaultSigchld(const UtDefaultSigchld &) = delete;
	UtDefaultSigchld &operator=(const UtDefaultSigchld &) = delete;
};

// The calling thread looks out of a new nested pid namespace (its pid
// record and its namespace set swapped for ones made there) until
// ut_leave_nested_pid_ns: the children it forks meanwhile are born there,
// with numbers there as well as global ones.
struct ut_nested_pid_ns {
	struct pid_namespace *ns;
	struct pid *nested, *own;
	struct nsproxy *own_proxy;
};

static inline bool ut_enter_nested_pid_ns(struct ut_nested_pid_ns *n)
{
	// The set alone: unsharing would also move the caller into a group of
	// a mounted ns hierarchy, for the rest of the boot.
	n->nested = nullptr;
	struct nsproxy *proxy = create_new_namespaces(CLONE_NEWPID, current, current->fs);
	if (IS_ERR(proxy))
		return false;
	n->ns = proxy->pid_ns;
	n->nested = alloc_pid(n->ns, 0);
	if (!n->nested) {
		put_nsproxy(proxy);
		return false;
	}
	n->own = current->pids[PIDTYPE_PID].pid;
	current->pids[PIDTYPE_PID].pid = n->nested;
	n->own_proxy = current->nsproxy;
	get_nsproxy(n->own_proxy);
	switch_task_namespaces(current, proxy);
	return true;
}

static inline void ut_leave_nested_pid_ns(struct ut_nested_pid_ns *n)
{
	current->pids[PIDTYPE_PID].pid = n->own;
	// Hashed and holding numbers: only free_pid takes it out of the
	// lookups before its memory goes. The namespace set holds the
	// namespace until it is dropped.
	free_pid(n->nested);
	switch_task_namespaces(current, n->own_proxy);
}

struct ut_run {
	struct selftest_ctx *kt;
	void (*fn)(struct selftest_ctx *);
	struct completion done;
};

static inline int ut_parent(void *arg)
{
	struct ut_run *r = (struct ut_run *)arg;
	ut_default_sigchld();
	r->fn(r->kt);
	complete(&r->done);
	return 0;
}

// Runs fn in a new kernel thread, a child of the caller, and waits for it.
static inline void ut_run_in_thread(struct selftest_ctx *kt, void (*fn)(struct selftest_ctx *))
{
	int threads = nr_threads;
	struct ut_run r;
	r.kt = kt;
	r.fn = fn;
	init_completion(&r.done);
	if (kernel_thread(ut_parent, &r, SIGCHLD) > 0)
		wait_for_completion(&r.done);
	else
		selftest_check(kt, false, "kernel_thread", __FILE__, __LINE__);
	// Until the thread has gone, its address space may still be there.
	for (int i = 0; i < 100000 && nr_threads != threads; i++)
		yield();
}

// On the CPU it runs on, a kernel thread stops borrowing a user address
// space (whose last reference a lazy borrower may hold long after its
// tasks have gone) and hands that CPU's cached pages back.
static inline void ut_release_cpu_caches(struct work_struct *)
{
	struct mm_struct *old = current->active_mm;
	if (old != &init_mm) {
		atomic_inc(&init_mm.mm_count);
		local_irq_disable();
		switch_mm(old, &init_mm, current);
		current->active_mm = &init_mm;
		local_irq_enable();
		mmdrop(old);
	}
	lru_add_drain();
	drain_local_pages();
}

// Task records and the rest that exit frees go back after a grace period;
// then no CPU keeps an address space or pages of its own. A thread counts
// as gone once it is unhashed, but its record, stack and borrowed address
// space are only let go after its last switch away and a grace period that
// starts after that point, on whichever CPU it ran: wait until no released
// record is left unfreed before the barrier, or that CPU may free them
// after its lists were drained.
static inline void ut_wait_threads_settle(void)
{
	for (int i = 0; i < 3000 && atomic_read(&nr_dead) != 0; i++)
		schedule_timeout_uninterruptible(1);
	rcu_barrier();
	(void)schedule_on_each_cpu(ut_release_cpu_caches);
	lru_add_drain();
}
