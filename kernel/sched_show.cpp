// The scheduler's emergency views and repairs for the SysRq keys: the task
// list with each task's state, numbers and stack, and turning every
// real-time task of user space back into a normal one.
#include <kavix/sched.h>
#include <kavix/sched_rq.h>
#include <kavix/pid.h>
#include <kavix/nmi.h>
#include <kavix/printk.h>
#include <kavix/spinlock.h>
#include <kavix/bitops.h>
#include <asm/traps.h>

KAPI void show_task(struct task_struct *p)
{
	static const char stat_nam[] = "RSDTtZX";
	unsigned state = p->state ? __ffs(p->state) + 1 : 0;
	printk(KERN_INFO "%-13.13s %c", p->comm, state < sizeof(stat_nam) - 1 ? stat_nam[state] : '?');
	printk(" %p ", p);
	printk("%5lu %5d %6d\n", 0UL, task_pid_nr(p), task_pid_nr(p->real_parent));
	// A task off the processor left its frames at its saved stack pointer.
	if (p->state != TASK_RUNNING)
		show_stack(p, (unsigned long *)p->thread.esp);
}

KAPI void show_state_filter(unsigned long state_filter)
{
	printk(KERN_INFO "  task          taskaddr stack   pid father\n");
	ReadGuard guard(&tasklist_lock);
	for (struct task_struct *g = &init_task; g; g = g == &init_task ? first_task_ve() : next_task_ve(g)) {
		struct task_struct *p = g;
		do {
			// A long list printed to a slow console must not look
			// like a locked-up processor.
			touch_nmi_watchdog();
			if (!state_filter || (p->state & state_filter))
				show_task(p);
		} while ((p = next_thread(p)) != g);
	}
}

// The fair clock and its start stamps are left alone: putting them back
// to zero on a live runqueue would charge the running task for all the
// time before.
KAPI void normalize_rt_tasks(void)
{
	ReadIrqSaveGuard guard(&tasklist_lock);
	for (struct task_struct *g = first_task_ve(); g; g = next_task_ve(g)) {
		struct task_struct *p = g;
		do {
			if (!p->mm)
				continue;
			if (!task_has_rt_policy(p)) {
				if (TASK_NICE(p) < 0)
					set_user_nice(p, 0);
				continue;
			}
			struct sched_param param = {.sched_priority = 0};
			(void)sched_setscheduler(p, SCHED_NORMAL, &param);
		} while ((p = next_thread(p)) != g);
	}
}
