// Task exit as far as kernel threads need it: the task leaves the task list
// and its pids, gives back its charges, and switches away for the last time;
// the switch drops the reference that frees it. Kernel threads are reaped at
// once. Zombies, parents' notification and wait, and releasing address
// spaces and files come with the process calls.
#include <kavix/sched.h>
#include <kavix/kernel.h>
#include <kavix/preempt.h>
#include <kavix/beancounter.h>
#include <kavix/spinlock.h>
#include <kavix/start_kernel.h>


static void unhash_task(struct task_struct *p)
{
	WriteIrqSaveGuard guard(&tasklist_lock);
	list_del_init(&p->tasks);
	list_del_init(&p->sibling);
	// Children of an exiting kernel thread go to init's reaper.
	while (!list_empty(&p->children)) {
		struct task_struct *child = list_first_entry(&p->children, struct task_struct, sibling);
		list_move_tail(&child->sibling, &init_task.children);
		child->real_parent = child->parent = &init_task;
	}
	for (int type = PIDTYPE_MAX - 1; type >= 0; type--)
		if (p->pids[type].pid)
			detach_pid(p, (enum pid_type)type);
	nr_threads--;
}

KAPI void __noreturn do_exit(long code)
{
	struct task_struct *tsk = current;

	if (unlikely(in_interrupt()))
		panic("Aiee, killing interrupt handler!");
	if (unlikely(tsk == idle_task(smp_processor_id()) || !tsk->pid))
		panic("Attempted to kill the idle task!");
	if (unlikely(tsk->pid == 1))
		panic("Attempted to kill init!");

	tsk->flags |= PF_EXITING;
	tsk->exit_code = code;
	exit_thread();
	// A thread that ends holding the big kernel lock would keep everyone
	// else out of it for good.
	while (tsk->lock_depth >= 0)
		unlock_kernel();

	ub_task_uncharge(tsk);
	unhash_task(tsk);
	tsk->exit_state = EXIT_DEAD;
	put_task_struct(tsk); // the life reference; the switch away drops the last

	__set_current_state(TASK_DEAD);
	schedule();
	BUG();
	for (;;)
		;
}
