// Task statistics and delay accounting from the kernel's side: a task's
// record, its block-I/O and swap-in waits, totals that would wrap, a
// thread group's record, what a caller inside an environment may see, the
// memory marks of a kernel thread working in another's address space, and
// who may listen to exits with which CPU lists. Booted with "nodelayacct"
// the delay fields stay 0 while the rest is filled.
#include <kavix/selftest.h>
#include <kavix/taskstats.h>
#include <kavix/delayacct.h>
#include <kavix/sched.h>
#include <kavix/capability.h>
#include <kavix/completion.h>
#include <kavix/ve.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/slab.h>
#include <kavix/jiffies.h>
#include <kavix/time.h>
#include <kavix/sprintf.h>
#include <kavix/aio.h>
#include <kavix/mman.h>
#include <kavix/err.h>
#include <asm/uaccess.h>
#include "ktask.h"

namespace {

#define T __kt

struct ve_struct other_env;

void check_own_record(struct selftest_ctx *__kt)
{
	// One uninterruptible I/O wait of 20 ticks, and one marked a swap-in,
	// counted from what the thread had before (earlier suites' waits).
	struct taskstats *st0 = (struct taskstats *)kzalloc(sizeof(*st0), GFP_KERNEL);
	KT_EXPECT_EQ(fill_pid(current->pid, nullptr, st0), 0);
	// Each wait's span on the clock delay accounting reads: a loaded host
	// can let 20 ticks pass in less than 20 ms of it.
	u64 span[2];
	for (int swapin = 0; swapin < 2; swapin++) {
		struct timespec a, b;
		ktime_get_ts(&a);
		if (swapin)
			delayacct_set_flag(DELAYACCT_PF_SWAPIN);
		__set_current_state(TASK_UNINTERRUPTIBLE);
		io_schedule_timeout(20);
		delayacct_clear_flag(DELAYACCT_PF_SWAPIN);
		ktime_get_ts(&b);
		span[swapin] = (u64)(timespec_to_ns(&b) - timespec_to_ns(&a));
	}
	struct taskstats *st = (struct taskstats *)kzalloc(sizeof(*st), GFP_KERNEL);
	KT_EXPECT_EQ(fill_pid(current->pid, nullptr, st), 0);
	KT_EXPECT_EQ(st->version, TASKSTATS_VERSION);
	KT_EXPECT_EQ(st->ac_pid, (u32)current->pid);
	KT_EXPECT(!strcmp(st->ac_comm, current->comm));
	KT_EXPECT_EQ(st->nvcsw, (u64)current->nvcsw);
	KT_EXPECT_EQ(st->ac_uid, 0u);
	KT_EXPECT(st->ac_etime > 0);
	if (delayacct_on) {
		KT_EXPECT(st->cpu_count > 0 && st->cpu_run_virtual_total > 0);
		KT_EXPECT_EQ(st->blkio_count - st0->blkio_count, 1ULL);
		KT_EXPECT_EQ(st->swapin_count - st0->swapin_count, 1ULL);
		// Each wait counted in nanoseconds within its span, and as most of
		// it: only the few steps around the sleep fall outside.
		u64 blkio = st->blkio_delay_total - st0->blkio_delay_total,
		    swap = st->swapin_delay_total - st0->swapin_delay_total;
		KT_EXPECT(blkio > 0 && blkio <= span[0] && 2 * blkio >= span[0]);
		KT_EXPECT(swap > 0 && swap <= span[1] && 2 * swap >= span[1]);
		// The block and swap waits in the 1/100 s of /proc/<pid>/stat:
		// the same totals, converted (a loaded host's ticks may give the
		// two sleeps less than their 40 ms on the clock they are read by).
		KT_EXPECT(delayacct_blkio_ticks(current) >= 1);
		KT_EXPECT_EQ(delayacct_blkio_ticks(current),
			     nsec_to_clock_t(st->blkio_delay_total + st->swapin_delay_total));
	} else {
		KT_EXPECT(!current->delays);
		KT_EXPECT(!st->cpu_count && !st->cpu_delay_total && !st->blkio_count && !st->blkio_delay_total &&
			  !st->swapin_count && !st->swapin_delay_total && !st->cpu_run_real_total);
		KT_EXPECT_EQ(delayacct_blkio_ticks(current), 0ULL);
	}

	// A total that would wrap reads 0; its count goes on.
	if (current->delays) {
		u64 saved = current->delays->blkio_delay;
		current->delays->blkio_delay = (1ULL << 63) + 5;
		memset(st, 0, sizeof(*st));
		delayacct_add_tsk(st, current);
		delayacct_add_tsk(st, current);
		KT_EXPECT_EQ(st->blkio_delay_total, 0ULL);
		KT_EXPECT_EQ(st->blkio_count, 2 * (u64)current->delays->blkio_count);
		current->delays->blkio_delay = saved;
	}

	KT_EXPECT_EQ(fill_pid(0x3ffffff, nullptr, st), -ESRCH);
	// The host's tasks are not there for an environment.
	struct ve_struct *old = get_exec_env();
	set_exec_env(&other_env);
	KT_EXPECT_EQ(fill_pid(current->pid, nullptr, st), -ESRCH);
	KT_EXPECT_EQ(fill_tgid(current->tgid, nullptr, st), -ESRCH);
	set_exec_env(old);
	kfree(st);
	kfree(st0);
}

// A process of two threads waiting for the test: the group's record sums
// both threads' switches.
struct completion go, both_up;
atomic_t up;

int thread_waits(void *)
{
	if (atomic_inc_return(&up) == 2)
		complete(&both_up);
	wait_for_completion(&go);
	return 0;
}

int leader(void *)
{
	if (ut_spawn(thread_waits, nullptr, CLONE_VM | CLONE_SIGHAND | CLONE_THREAD) <= 0)
		return 1;
	return thread_waits(nullptr);
}

void check_group_record(struct selftest_ctx *__kt)
{
	init_completion(&go);
	init_completion(&both_up);
	atomic_set(&up, 0);
	long pid = ut_spawn(leader, nullptr, SIGCHLD);
	KT_EXPECT(pid > 0);
	KT_EXPECT(wait_for_completion_timeout(&both_up, 5 * HZ) != 0);
	struct taskstats *st = (struct taskstats *)kzalloc(sizeof(*st), GFP_KERNEL);
	KT_EXPECT_EQ(fill_tgid((pid_t)pid, nullptr, st), 0);
	rcu_read_lock();
	struct task_struct *p = find_task_by_vpid((pid_t)pid);
	u64 switches = 0;
	int threads = 0;
	if (p) {
		struct task_struct *t = p;
		do {
			switches += t->nvcsw;
			threads++;
		} while ((t = next_thread(t)) != p);
	}
	rcu_read_unlock();
	KT_EXPECT_EQ(threads, 2);
	KT_EXPECT_EQ(st->nvcsw, switches);
	KT_EXPECT_EQ(st->version, TASKSTATS_VERSION);
	// Only the group's fields: no pid of its own.
	KT_EXPECT_EQ(st->ac_pid, 0u);
	complete_all(&go);
	KT_EXPECT_EQ(sys_wait4(pid, nullptr, 0, nullptr), pid);
	kfree(st);
}

// A space of four pages, one of them touched, owned by one kernel thread and lent to another
// (as an AIO worker borrows its requester's): only the owner's record
// carries the space's high-water marks.
struct {
	struct completion ready, done;
	struct mm_struct *volatile mm;
	long owner;
	int rc;
	u64 hiwater_rss, hiwater_vm;
} lent;

int owns_space(void *)
{
	if (ut_enter_new_mm()) {
		struct mm_struct *mm = current->mm;
		down_write(&mm->mmap_sem);
		unsigned long a = do_mmap_pgoff(nullptr, 0, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE,
						MAP_PRIVATE | MAP_ANONYMOUS, 0);
		up_write(&mm->mmap_sem);
		// One page touched: resident as well as mapped.
		if (!IS_ERR((void *)a) && !put_user(1u, (u32 *)a))
			lent.mm = get_task_mm(current);
	}
	complete(&lent.ready);
	wait_for_completion(&lent.done);
	return 0;
}

int borrows_space(void *)
{
	struct taskstats *st = (struct taskstats *)kzalloc(sizeof(*st), GFP_KERNEL);
	use_mm(lent.mm);
	lent.rc = st ? fill_pid(current->pid, nullptr, st) : -ENOMEM;
	unuse_mm(lent.mm);
	if (st) {
		lent.hiwater_rss = st->hiwater_rss;
		lent.hiwater_vm = st->hiwater_vm;
		kfree(st);
	}
	return 0;
}

void check_borrowed_space(struct selftest_ctx *__kt)
{
	init_completion(&lent.ready);
	init_completion(&lent.done);
	lent.mm = nullptr;
	lent.owner = ut_spawn(owns_space, nullptr, SIGCHLD);
	KT_EXPECT(lent.owner > 0);
	if (lent.owner <= 0)
		return;
	wait_for_completion(&lent.ready);
	KT_EXPECT(lent.mm != nullptr);
	if (lent.mm) {
		struct taskstats *st = (struct taskstats *)kzalloc(sizeof(*st), GFP_KERNEL);
		KT_EXPECT_EQ(fill_pid((pid_t)lent.owner, nullptr, st), 0);
		KT_EXPECT(st->hiwater_vm >= 4 * PAGE_SIZE / 1024);
		KT_EXPECT(st->hiwater_rss >= PAGE_SIZE / 1024);
		kfree(st);
		lent.rc = 1;
		long borrower = ut_spawn(borrows_space, nullptr, SIGCHLD);
		KT_EXPECT(borrower > 0);
		if (borrower > 0)
			KT_EXPECT_EQ(sys_wait4(borrower, nullptr, 0, nullptr), borrower);
		KT_EXPECT_EQ(lent.rc, 0);
		KT_EXPECT_EQ(lent.hiwater_rss, 0ULL);
		KT_EXPECT_EQ(lent.hiwater_vm, 0ULL);
		mmput(lent.mm);
	}
	complete(&lent.done);
	KT_EXPECT_EQ(sys_wait4(lent.owner, nullptr, 0, nullptr), lent.owner);
}

void check_listeners(struct selftest_ctx *__kt)
{
	char list[TASKSTATS_CPUMASK_MAXLEN + 2];
	// 292 bytes of "0,0,...,0" is the longest list taken; one more is not.
	for (size_t i = 0; i < sizeof(list); i++)
		list[i] = (i & 1) ? ',' : '0';
	KT_EXPECT_EQ(taskstats_listen(4242, list, TASKSTATS_CPUMASK_MAXLEN - 1, true), 0);
	KT_EXPECT_EQ(taskstats_listen(4242, list, TASKSTATS_CPUMASK_MAXLEN - 1, false), 0);
	KT_EXPECT_EQ(taskstats_listen(4242, list, TASKSTATS_CPUMASK_MAXLEN + 1, true), -E2BIG);
	KT_EXPECT_EQ(taskstats_listen(4242, "", 0, true), -EINVAL);
	KT_EXPECT_EQ(taskstats_listen(4242, "x", 1, true), -EINVAL);
	int beyond = num_possible_cpus();
	if (beyond < NR_CPUS) {
		char one[4];
		snprintf(one, sizeof(one), "%d", beyond);
		KT_EXPECT_EQ(taskstats_listen(4242, one, strlen(one), true), -EINVAL);
	}

	// Every exit would reach a listener: the host's administrator only.
	struct ve_struct *old = get_exec_env();
	set_exec_env(&other_env);
	KT_EXPECT_EQ(taskstats_listen(4242, "0", 1, true), -EPERM);
	set_exec_env(old);
	kernel_cap_t saved = current->cap_effective;
	cap_lower(current->cap_effective, CAP_SYS_ADMIN);
	KT_EXPECT_EQ(taskstats_listen(4242, "0", 1, true), -EPERM);
	KT_EXPECT_EQ(taskstats_listen(4242, "0", 1, false), 0);
	current->cap_effective = saved;
}

} // namespace

KSELFTEST_THREADS(taskstats)
{
	UtDefaultSigchld sigchld;
	check_own_record(T);
	check_group_record(T);
	check_borrowed_space(T);
	check_listeners(T);
}
