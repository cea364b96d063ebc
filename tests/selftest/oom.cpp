// The out-of-memory killer handed a victim that exited after it was
// chosen: the task-list lock does not hold back an exit, so a victim may
// have let its address space go by the time of the kill. That is no
// internal error and no kill to wait for: nothing is marked or counted,
// and nothing is warned about.
#include "user_env.h"
#include <kavix/selftest.h>
#include <kavix/sched.h>
#include <kavix/oom.h>
#include <kavix/gfp.h>
#include <kavix/syscalls.h>
#include "klog.h"

namespace {

// A process with an address space of its own that ends at once.
int leaves(void *)
{
	return ut_enter_new_mm() ? 0 : 1;
}

// The child once it is a zombie (referenced), or null.
struct task_struct *zombie_of(long pid)
{
	for (int i = 0; i < 2000; i++) {
		read_lock(&tasklist_lock);
		struct task_struct *t = find_task_by_pid(pid);
		const bool zombie = t && t->exit_state == EXIT_ZOMBIE;
		if (zombie)
			get_task_struct(t);
		read_unlock(&tasklist_lock);
		if (zombie)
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
	struct task_struct *p = zombie_of(pid);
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

} // namespace

KSELFTEST_THREADS(oom)
{
	ut_run_in_thread(KT_CTX, check_exited_victim);
}
