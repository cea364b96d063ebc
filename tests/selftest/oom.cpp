// The out-of-memory killer handed a victim that exited after it was
// chosen: the task-list lock does not hold back an exit, so a victim may
// have let its address space go by the time of the kill. That is no
// internal error and no kill to wait for: nothing is marked or counted,
// and nothing is warned about. And a victim found in an uninterruptible
// sleep, which the kill signal does not end, is woken by the kill itself,
// so that its memory comes back now, not when the sleep runs out. A victim
// kept from exiting (by a lock a task waiting for memory holds) stops the
// search for the killer's wait, and no longer after it; nor is it killed
// again as the child of a later victim, which would restart that wait.
// The report of a victim's released memory names the victim, whoever let
// its address space go last.
#include "user_env.h"
#include <kavix/selftest.h>
#include <kavix/sched.h>
#include <kavix/oom.h>
#include <kavix/gfp.h>
#include <kavix/syscalls.h>
#include <kavix/compiler.h>
#include <kavix/sprintf.h>
#include "klog.h"

namespace {

// A process with an address space of its own that ends at once.
int leaves(void *)
{
	return ut_enter_new_mm() ? 0 : 1;
}

// The child once it is in the state asked (referenced), or null.
template <typename Pred> struct task_struct *child_when(long pid, Pred in_state)
{
	for (int i = 0; i < 2000; i++) {
		read_lock(&tasklist_lock);
		struct task_struct *t = find_task_by_pid(pid);
		const bool there = t && in_state(t);
		if (there)
			get_task_struct(t);
		read_unlock(&tasklist_lock);
		if (there)
			return t;
		schedule_timeout_uninterruptible(1);
	}
	return nullptr;
}

void check_exited_victim(struct selftest_ctx *__kt)
{
	const long pid = ut_spawn(leaves, nullptr, SIGCHLD);
	KT_EXPECT(pid > 0);
	if (pid <= 0)
		return;
	struct task_struct *p = child_when(pid, [](struct task_struct *t) { return t->exit_state == EXIT_ZOMBIE; });
	KT_EXPECT(p != nullptr);
	if (p) {
		// As the kill finds a victim that exited since the search.
		KT_EXPECT((p->flags & PF_EXITING) && !p->mm);
		const int warned = kt_log_count("tried to kill an mm-less task!");
		const int kills = oom_kill_counter;
		read_lock(&tasklist_lock);
		const int r = oom_kill_process(p, GFP_KERNEL, 0, "Out of memory");
		KT_EXPECT_EQ(oom_kill_task(p), 1);
		read_unlock(&tasklist_lock);
		KT_EXPECT_EQ(r, 0);
		KT_EXPECT_EQ(kt_log_count("tried to kill an mm-less task!"), warned);
		KT_EXPECT_EQ(oom_kill_counter, kills);
		KT_EXPECT(!test_tsk_thread_flag(p, TIF_MEMDIE));
		put_task_struct(p);
	}
	int status = -1;
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
	KT_EXPECT_EQ(status, 0);
}

constexpr long SLEEP_JIFFIES = 30 * HZ;
long sleeper_left = -1;

// A process with an address space of its own, in a long sleep the kill
// signal cannot end.
int sleeps(void *)
{
	if (!ut_enter_new_mm())
		return 1;
	sleeper_left = schedule_timeout_uninterruptible(SLEEP_JIFFIES);
	return 0;
}

// A child asleep in its own space, with a reference the caller drops;
// null with *pid <= 0 when it could not be made.
struct task_struct *sleeping_child(struct selftest_ctx *__kt, long *pid)
{
	*pid = ut_spawn(sleeps, nullptr, SIGCHLD);
	KT_EXPECT(*pid > 0);
	if (*pid <= 0)
		return nullptr;
	struct task_struct *p =
		child_when(*pid, [](struct task_struct *t) { return t->mm && t->state == TASK_UNINTERRUPTIBLE; });
	KT_EXPECT(p != nullptr);
	return p;
}

void check_sleeping_victim(struct selftest_ctx *__kt)
{
	sleeper_left = -1;
	long pid;
	struct task_struct *p = sleeping_child(__kt, &pid);
	if (pid <= 0)
		return;
	const int exited = kt_log_count("OOM killed process");
	if (p) {
		read_lock(&tasklist_lock);
		KT_EXPECT_EQ(oom_kill_task(p), 0);
		read_unlock(&tasklist_lock);
		KT_EXPECT(test_tsk_thread_flag(p, TIF_MEMDIE));
		put_task_struct(p);
	}
	int status = -1;
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
	// Woken at the kill: nearly all of the sleep was left.
	KT_EXPECT(sleeper_left > SLEEP_JIFFIES - 5 * HZ);
	// Its space's release was reported, and the next kill need not wait.
	KT_EXPECT_EQ(kt_log_count("OOM killed process"), exited + (p ? 1 : 0));
	KT_EXPECT_EQ(oom_kill_counter, 0);
}

// A statistics reader still holding a killed victim's address space when
// the victim exits does the last release: the report names the victim.
void check_report_names_victim(struct selftest_ctx *__kt)
{
	long pid;
	struct task_struct *p = sleeping_child(__kt, &pid);
	if (pid <= 0)
		return;
	struct mm_struct *mm = p ? get_task_mm(p) : nullptr;
	KT_EXPECT(mm != nullptr);
	char victim[64], reader[64];
	snprintf(victim, sizeof(victim), "OOM killed process %s (pid=%d,", p ? p->comm : "", p ? p->pid : 0);
	snprintf(reader, sizeof(reader), "OOM killed process %s (pid=%d,", current->comm, current->pid);
	const int named = kt_log_count(victim), misnamed = kt_log_count(reader);
	if (p) {
		read_lock(&tasklist_lock);
		KT_EXPECT_EQ(oom_kill_task(p), 0);
		read_unlock(&tasklist_lock);
		put_task_struct(p);
	}
	int status = -1;
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
	KT_EXPECT_EQ(kt_log_count(victim), named);
	if (mm)
		mmput(mm);
	KT_EXPECT_EQ(kt_log_count(victim), named + 1);
	KT_EXPECT_EQ(kt_log_count(reader), misnamed);
	KT_EXPECT_EQ(oom_kill_counter, 0);
}

DEFINE_MUTEX(held_lock);

// A process with an address space of its own, waiting for a lock.
int waits_for_lock(void *)
{
	if (!ut_enter_new_mm())
		return 1;
	mutex_lock(&held_lock);
	mutex_unlock(&held_lock);
	return 0;
}

void check_stuck_victim(struct selftest_ctx *__kt)
{
	mutex_lock(&held_lock);
	const long pid = ut_spawn(waits_for_lock, nullptr, SIGCHLD);
	KT_EXPECT(pid > 0);
	struct task_struct *p = pid > 0 ? child_when(pid, [](struct task_struct *t) {
		return t->mm && t->state == TASK_UNINTERRUPTIBLE;
	})
				       : nullptr;
	KT_EXPECT(p != nullptr);
	if (p) {
		read_lock(&tasklist_lock);
		KT_EXPECT_EQ(oom_kill_task(p), 0);
		struct oom_rank rank = {nullptr, 0};
		KT_EXPECT(oom_select_bad_process(nullptr, &rank) == OOM_SEARCH_STOP);
		// As if the killer's wait had run out with the victim still there.
		p->oom_kill_jiffies = jiffies - (unsigned long)OOM_WAIT_JIFFIES - 1;
		rank = {nullptr, 0};
		struct task_struct *next = oom_select_bad_process(nullptr, &rank);
		KT_EXPECT(next != OOM_SEARCH_STOP && next != p);
		read_unlock(&tasklist_lock);
		put_task_struct(p);
	}
	mutex_unlock(&held_lock);
	if (pid > 0) {
		int status = -1;
		KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
	}
	KT_EXPECT_EQ(oom_kill_counter, 0);
}

long kid_pids[2];

// A process with an address space of its own and two children waiting for
// the lock, which it reaps once they end.
int parent_of_two(void *)
{
	if (!ut_enter_new_mm())
		return 1;
	for (long &kid : kid_pids)
		ACCESS_ONCE(kid) = ut_spawn(waits_for_lock, nullptr, SIGCHLD);
	int left = 0;
	for (long kid : kid_pids)
		left += kid > 0;
	while (left > 0 && sys_wait4(-1, nullptr, 0, nullptr) > 0)
		left--;
	return 0;
}

void check_overdue_child_not_killed_again(struct selftest_ctx *__kt)
{
	mutex_lock(&held_lock);
	kid_pids[0] = kid_pids[1] = 0;
	const long pid = ut_spawn(parent_of_two, nullptr, SIGCHLD);
	KT_EXPECT(pid > 0);
	struct task_struct *kids[2] = {};
	for (int i = 0; i < 2 && pid > 0; i++) {
		for (int n = 0; n < 2000 && !ACCESS_ONCE(kid_pids[i]); n++)
			schedule_timeout_uninterruptible(1);
		const long kid = ACCESS_ONCE(kid_pids[i]);
		KT_EXPECT(kid > 0);
		if (kid > 0)
			kids[i] = child_when(kid, [](struct task_struct *t) {
				return t->mm && t->state == TASK_UNINTERRUPTIBLE;
			});
		KT_EXPECT(kids[i] != nullptr);
	}
	if (kids[0] && kids[1]) {
		read_lock(&tasklist_lock);
		struct task_struct *parent = find_task_by_pid(pid);
		KT_EXPECT(parent != nullptr);
		if (parent) {
			// The child the kill of the parent's family meets first, killed
			// and overdue.
			struct task_struct *first = list_first_entry(&parent->children, struct task_struct, sibling);
			struct task_struct *other = first == kids[0] ? kids[1] : kids[0];
			KT_EXPECT_EQ(oom_kill_task(first), 0);
			first->oom_kill_jiffies = jiffies - (unsigned long)OOM_WAIT_JIFFIES - 1;
			const unsigned long killed_at = first->oom_kill_jiffies;
			KT_EXPECT_EQ(oom_kill_process(parent, GFP_KERNEL, 0, "Out of memory"), 0);
			KT_EXPECT_EQ(first->oom_kill_jiffies, killed_at);
			KT_EXPECT(test_tsk_thread_flag(other, TIF_MEMDIE));
			KT_EXPECT(!test_tsk_thread_flag(parent, TIF_MEMDIE));
		}
		read_unlock(&tasklist_lock);
	}
	for (struct task_struct *kid : kids)
		if (kid)
			put_task_struct(kid);
	mutex_unlock(&held_lock);
	if (pid > 0) {
		int status = -1;
		KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
		KT_EXPECT_EQ(status, 0);
	}
	KT_EXPECT_EQ(oom_kill_counter, 0);
}

} // namespace

KSELFTEST_THREADS(oom)
{
	ut_run_in_thread(KT_CTX, check_exited_victim);
	ut_run_in_thread(KT_CTX, check_sleeping_victim);
	ut_run_in_thread(KT_CTX, check_report_names_victim);
	ut_run_in_thread(KT_CTX, check_stuck_victim);
	ut_run_in_thread(KT_CTX, check_overdue_child_not_killed_again);
}
