// The container side of out-of-memory kills: one kill at a time, later
// callers waiting until the victim has given its memory back, the search
// confined to the beancounter most over its guarantee, and each kill counted
// against the victim's beancounter.
#include <kavix/oom.h>
#include <kavix/oom_policy.h>
#include <kavix/beancounter.h>
#include <kavix/sched.h>
#include <kavix/mm.h>
#include <kavix/mmzone.h>
#include <kavix/pid.h>
#include <kavix/ve.h>
#include <kavix/wait.h>
#include <kavix/jiffies.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <kavix/spinlock.h>

static DEFINE_SPINLOCK(oom_lock);
static DECLARE_WAIT_QUEUE_HEAD(oom_wq);
static struct ub_ratelimit_info oom_report_limit = {5, 60000, 0, 0};


KAPI __no_lock_analysis void ub_clear_oom(void)
{
	SpinIrqSaveGuard guard(&ub_hash_lock);
	struct user_beancounter *ub;
	list_for_each_entry(ub, &ub_list_head, list)
		ub->oom_chosen = 0;
}

// Returns 0 with oom_lock held, or -EINVAL without it: the caller was chosen
// itself, or a victim died since it started reclaiming and its allocation
// should simply be tried again.
KAPI __no_lock_analysis int ub_oom_lock(void)
{
	long left = OOM_WAIT_JIFFIES;
	bool waited = false;
	spin_lock(&oom_lock);
	// Checked again after a wait even when no victim is left: the one
	// that died meanwhile freed memory this task has not tried yet, and
	// killing again would take an innocent.
	while (oom_kill_counter || waited) {
		if (test_thread_flag(TIF_MEMDIE) ||
		    current->task_bc.oom_generation != (unsigned long)oom_generation) {
			spin_unlock(&oom_lock);
			return -EINVAL;
		}
		if (!oom_kill_counter || left <= 0)
			break;
		waited = true;
		DEFINE_WAIT(wait);
		prepare_to_wait(&oom_wq, &wait, TASK_UNINTERRUPTIBLE);
		spin_unlock(&oom_lock);
		left = schedule_timeout(left);
		finish_wait(&oom_wq, &wait);
		spin_lock(&oom_lock);
	}
	ub_clear_oom();
	return 0;
}

KAPI __no_lock_analysis void ub_oom_unlock(void) { spin_unlock(&oom_lock); }

KAPI __no_lock_analysis struct user_beancounter *ub_oom_select_worst(void)
{
	oom_policy::worst_search<struct user_beancounter> search;
	SpinIrqSaveGuard guard(&ub_hash_lock);
	struct user_beancounter *ub;
	list_for_each_entry(ub, &ub_list_head, list) {
		const unsigned long bytes[5] = {
			ub->parms[UB_TCPSNDBUF].held,	  ub->parms[UB_KMEMSIZE].held,
			ub->parms[UB_TCPRCVBUF].held,	  ub->parms[UB_OTHERSOCKBUF].held,
			ub->parms[UB_DGRAMRCVBUF].held,
		};
		long over = oom_policy::overuse(bytes, ub->parms[UB_OOMGUARPAGES].held,
						ub->parms[UB_OOMGUARPAGES].barrier);
		if (!search.better(!ub->parent, ub->oom_chosen, over))
			continue;
		// One on its way to release is never chosen.
		if (!atomic_inc_not_zero(&ub->refcount))
			continue;
		if (search.chosen)
			atomic_dec(&search.chosen->refcount); // the list still holds it
		search.take(ub, over);
	}
	if (search.chosen)
		search.chosen->oom_chosen = 1;
	return search.chosen;
}

KAPI int ub_oom_task_skip(struct user_beancounter *ub, struct task_struct *tsk)
{
	if (!ub)
		return 0;
	int skip = 1;
	task_lock(tsk);
	if (tsk->mm) {
		for (struct user_beancounter *m = tsk->mm->mm_ub; m; m = m->parent)
			if (m == ub) {
				skip = 0;
				break;
			}
	}
	task_unlock(tsk);
	return skip;
}

KAPI void ub_oom_mm_killed(struct user_beancounter *ub)
{
	if (!ub)
		return;
	{
		SpinIrqSaveGuard guard(&ub->lock);
		ub->parms[UB_OOMGUARPAGES].failcnt++;
	}
	if (ub_ratelimit(&oom_report_limit))
		show_mem();
}

KAPI void ub_oom_task_dead(struct task_struct *tsk)
{
	SpinGuard guard(&oom_lock);
	oom_kill_counter = 0;
	oom_generation++;
	long free = (long)global_page_state(NR_FREE_PAGES);
	struct ve_struct *ve = tsk->ve_task_info.owner_env;
	printk("OOM killed process %s (pid=%d, ve=%d) exited, free=%lu gen=%d.\n", tsk->comm, tsk->pid,
	       ve ? (int)ve->veid : 0, (unsigned long)(free > 0 ? free : 0), oom_generation);
	wake_up_all(&oom_wq);
}

KAPI __no_lock_analysis void ub_out_of_memory(struct user_beancounter *ub)
{
	spin_lock(&oom_lock);
	ub_clear_oom();
	get_beancounter(ub);
	read_lock(&tasklist_lock);
	struct oom_rank rank = {};
	for (;;) {
		// After a refused kill: the next candidate below it.
		struct task_struct *p = oom_select_bad_process(ub, &rank);
		if (!p || p == OOM_SEARCH_STOP)
			break;
		if (!oom_kill_process(p, (gfp_t)-1, -1, "UB Out of memory"))
			break;
	}
	read_unlock(&tasklist_lock);
	spin_unlock(&oom_lock);
	put_beancounter(ub);
}
