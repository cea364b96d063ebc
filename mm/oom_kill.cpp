// The out-of-memory killer: when reclaim can free nothing more, pick the
// process whose death gives back the most memory for the least harm and
// kill it, one victim at a time, inside the container most over its
// guarantee first.
#include <kavix/oom.h>
#include <kavix/oom_policy.h>
#include <kavix/mm.h>
#include <kavix/mmzone.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/pid.h>
#include <kavix/capability.h>
#include <kavix/notifier.h>
#include <kavix/beancounter.h>
#include <kavix/virtinfo.h>
#include <kavix/slab.h>
#include <kavix/time.h>
#include <kavix/printk.h>
#include <kavix/kernel.h>
#include <kavix/spinlock.h>
#include <kavix/ve.h>
#include <kavix/cpuset.h>
#include <asm/bug.h>
#include <asm/div64.h>

int sysctl_panic_on_oom;
int sysctl_oom_kill_allocating_task;
int oom_kill_counter;
int oom_generation;

static BLOCKING_NOTIFIER_HEAD(oom_notify_list);
// Guards the zones' OOM bits.
static DEFINE_SPINLOCK(zone_scan_mutex);

KAPI int register_oom_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&oom_notify_list, nb);
}

KAPI int unregister_oom_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&oom_notify_list, nb);
}

static unsigned long uptime_seconds(void)
{
	struct timespec ts;
	ktime_get_ts(&ts);
	return (unsigned long)ts.tv_sec;
}

static unsigned long start_seconds(const struct task_struct *p)
{
	u64 ns = p->start_time;
	do_div(ns, 1000000000U);
	return (unsigned long)ns;
}

// Reads the task's address space and children: the caller holds the
// task-list lock.
KAPI unsigned long badness(struct task_struct *p, unsigned long uptime)
{
	oom_policy::task_facts f{};
	task_lock(p);
	struct mm_struct *mm = p->mm;
	if (mm) {
		f.has_mm = true;
		f.total_vm = mm->total_vm;
	}
	task_unlock(p);
	if (!f.has_mm)
		return 0;
	f.swapoff = p->flags & PF_SWAPOFF;
	struct task_struct *child;
	list_for_each_entry(child, &p->children, sibling) {
		task_lock(child);
		if (child->mm && child->mm != mm)
			f.children += oom_policy::child_share(child->mm->total_vm);
		task_unlock(child);
	}
	f.cpu_ticks = p->utime + p->stime;
	f.start_seconds = start_seconds(p);
	f.nice = TASK_NICE(p);
	f.privileged = cap_raised(p->cap_effective, CAP_SYS_ADMIN) || p->uid == 0 || p->euid == 0;
	f.raw_io = cap_raised(p->cap_effective, CAP_SYS_RAWIO);
	f.cpuset_disjoint = !cpuset_mems_allowed_intersects(current, p);
	f.oomkilladj = p->oomkilladj;
	return oom_policy::badness(f, uptime);
}

// Caller holds the task-list lock for reading.
KAPI struct task_struct *oom_select_bad_process(struct user_beancounter *ub, struct oom_rank *rank)
{
	unsigned long uptime = uptime_seconds();
	oom_policy::victim_search<struct task_struct> search;
	search.below = rank->task;
	search.below_points = rank->points;
	struct task_struct *g;
	list_for_each_entry(g, &init_task.tasks, tasks) {
		struct task_struct *p = g;
		do {
			BUG_ON(p->ve_task_info.owner_env != g->ve_task_info.owner_env);
			if (!p->mm || p->pid == 1 || ub_oom_task_skip(ub, p))
				continue;
			const bool victim = test_tsk_thread_flag(p, TIF_MEMDIE);
			const bool overdue =
				victim && time_after(jiffies, p->oom_kill_jiffies + (unsigned long)OOM_WAIT_JIFFIES);
			auto v = oom_policy::classify(victim, overdue, p->flags & PF_EXITING, p == current,
						      p->oomkilladj);
			if (!search.offer(p, v, [&] { return badness(p, uptime); }))
				return OOM_SEARCH_STOP;
		} while ((p = next_thread(p)) != g);
	}
	*rank = {search.chosen, search.points};
	return search.chosen;
}

// Kills a victim that was chosen while it had an address space; false,
// doing nothing, when it has let the space go since. The task-list lock
// does not keep a task from exiting: a victim may reach exit_mm at any
// point after the search, and then gives its memory back by itself. The
// mark is set under the task lock, where exit_mm clears the space and
// looks for it, so either the exit sees the mark and reports the space's
// release to the waiting allocators, or the space is already gone and no
// kill is counted that nobody would ever report.
static bool kill_victim(struct task_struct *p, int verbose)
{
	task_lock(p);
	const bool has_mm = p->mm != nullptr;
	// It may dip into the reserves on its way out.
	if (has_mm) {
		p->oom_kill_jiffies = jiffies;
		set_tsk_thread_flag(p, TIF_MEMDIE);
	}
	task_unlock(p);
	if (!has_mm)
		return false;
	if (verbose)
		printk(KERN_ERR "Killed process %d (%s)\n", p->pid, p->comm);
	// Every allocator waits on its exit: it goes first.
	sched_give_full_slice(p);
	force_sig(SIGKILL, p);
	oom_kill_counter++;
	// The signal wakes only an interruptible sleep: a victim waiting out a
	// bounded uninterruptible one (a congestion wait, the wait for the
	// previous victim) would hold its memory, and every allocator behind
	// it, for the rest of that time.
	wake_up_process(p);
	return true;
}

KAPI void __oom_kill_task(struct task_struct *p, int verbose)
{
	if (p->pid == 1) {
		WARN_ON(1);
		printk(KERN_WARNING "tried to kill init!\n");
		return;
	}
	if (!kill_victim(p, verbose)) {
		WARN_ON(1);
		printk(KERN_WARNING "tried to kill an mm-less task!\n");
	}
}

KAPI int oom_kill_task(struct task_struct *p)
{
	struct mm_struct *mm = p->mm;
	if (!mm)
		return 1;
	struct user_beancounter *ub = get_beancounter(mm->mm_ub);
	// Killing one user of the space frees nothing while an exempt one
	// keeps it alive.
	struct task_struct *g;
	list_for_each_entry(g, &init_task.tasks, tasks) {
		struct task_struct *q = g;
		do {
			if (q->mm == mm && q->oomkilladj == oom_policy::adjust_disable) {
				put_beancounter(ub);
				return 1;
			}
		} while ((q = next_thread(q)) != g);
	}
	if (p->pid == 1)
		__oom_kill_task(p, 1); // refused, with the warning
	else if (!kill_victim(p, 1)) {
		// It exited during the walk: as without a space on entry.
		put_beancounter(ub);
		return 1;
	}
	// Other processes sharing the space (CLONE_VM without a thread group)
	// hold it too.
	list_for_each_entry(g, &init_task.tasks, tasks) {
		struct task_struct *q = g;
		do {
			if (q->mm == mm && q->tgid != p->tgid)
				force_sig(SIGKILL, q);
		} while ((q = next_thread(q)) != g);
	}
	ub_oom_mm_killed(ub);
	put_beancounter(ub);
	return 0;
}

static void report_invocation(gfp_t gfp_mask, int order)
{
	printk(KERN_WARNING "%s invoked oom-killer: gfp_mask=0x%x, order=%d, oomkilladj=%d\n", current->comm,
	       gfp_mask, order, current->oomkilladj);
	dump_stack();
	show_mem();
}

KAPI int oom_kill_process(struct task_struct *p, gfp_t gfp_mask, int order, const char *message)
{
	if (printk_ratelimit())
		report_invocation(gfp_mask, order);
	// An exiting task frees its memory soon anyway: just let it use the
	// reserves to get there.
	if (p->flags & PF_EXITING) {
		// Past exit_mm it needs no reserves either.
		(void)kill_victim(p, 0);
		return 0;
	}
	printk(KERN_ERR "%s: kill process %d (%s) or a child\n", message, p->pid, p->comm);
	struct task_struct *c;
	list_for_each_entry(c, &p->children, sibling) {
		if (c->mm == p->mm)
			continue;
		// A child killed before and still not gone is past the killer's
		// wait (else the search would have stopped on it): killing it
		// again frees nothing and restarts that wait, so that a slow exit
		// is killed over and over while its siblings keep their memory.
		if (test_tsk_thread_flag(c, TIF_MEMDIE))
			continue;
		if (!oom_kill_task(c))
			return 0;
	}
	return oom_kill_task(p);
}

// Task-list lock held for reading, the OOM lock held.
static __no_lock_analysis void kill_worst(gfp_t gfp_mask, int order)
{
	if (sysctl_oom_kill_allocating_task) {
		oom_kill_process(current, gfp_mask, order, "Out of memory (oom_kill_allocating_task)");
		return;
	}
	struct user_beancounter *ub = nullptr;
	struct oom_rank rank = {};
	bool searched_all = false;
	for (;;) {
		put_beancounter(ub);
		ub = ub_oom_select_worst();
		// Each beancounter over its guarantee is searched once; the
		// search of all tasks repeats, each time below the victim whose
		// kill was refused.
		if (ub || !searched_all)
			rank = {};
		searched_all = !ub;
		struct task_struct *p = oom_select_bad_process(ub, &rank);
		if (p == OOM_SEARCH_STOP)
			break;
		if (!p) {
			if (!ub) {
				read_unlock(&tasklist_lock);
				ub_oom_unlock();
				panic("Out of memory and no killable processes...\n");
			}
			continue; // the next beancounter over its guarantee
		}
		if (!oom_kill_process(p, gfp_mask, order, "Out of memory"))
			break;
	}
	put_beancounter(ub);
}

KAPI void out_of_memory(struct zonelist *zonelist, gfp_t gfp_mask, int order)
{
	unsigned long freed = 0;
	blocking_notifier_call_chain(&oom_notify_list, 0, &freed);
	if (freed)
		return;
	if (sysctl_panic_on_oom == 2)
		panic("out of memory. Compulsory panic_on_oom is selected.\n");
	if (virtinfo_notifier_call(VI_CHAIN_CORE, VI_EV_OOM, zonelist) & 3)
		return;

	if (!ub_oom_lock()) {
		read_lock(&tasklist_lock);
		if (printk_ratelimit()) {
			report_invocation(gfp_mask, order);
			show_slab_info();
		}
		if (sysctl_panic_on_oom)
			panic("out of memory. panic_on_oom is selected\n");
		kill_worst(gfp_mask, order);
		read_unlock(&tasklist_lock);
		ub_oom_unlock();
	}
}

// Gives the victim the processor to die on before the caller tries again.
// Never with the zones' kill lock held: a task that has just searched every
// task and printed the report has used more processor than any of the
// thousands waiting beside it, and fair scheduling lets it run again only
// once they have all caught up, so with the lock held no other kill could
// start meanwhile, however many victims it took.
KAPI void oom_backoff(void)
{
	if (!test_thread_flag(TIF_MEMDIE))
		schedule_timeout_uninterruptible(1);
}

KAPI int try_set_zone_oom(struct zonelist *zonelist)
{
	SpinGuard guard(&zone_scan_mutex);
	for (struct zone **z = zonelist->zones; *z; z++)
		if (test_bit(ZONE_OOM_LOCKED, &(*z)->flags))
			return 0;
	for (struct zone **z = zonelist->zones; *z; z++)
		set_bit(ZONE_OOM_LOCKED, &(*z)->flags);
	return 1;
}

KAPI void clear_zonelist_oom(struct zonelist *zonelist)
{
	SpinGuard guard(&zone_scan_mutex);
	for (struct zone **z = zonelist->zones; *z; z++)
		clear_bit(ZONE_OOM_LOCKED, &(*z)->flags);
}
