// Task statistics' hooks in task exit. An exit costs a few tests here
// unless its group keeps totals (it has had more than one thread) or some
// port listens to exits.
#pragma once
#include <kavix/taskstats.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <asm/atomic.h>

// Exit listeners registered on all CPUs together.
KAPI atomic_t taskstats_listeners;
KAPI void __taskstats_exit(struct task_struct *tsk, int group_dead);
KAPI void taskstats_tgid_free(struct signal_struct *sig);

// Called by every exiting task before it lets go of its memory.
static inline void taskstats_exit(struct task_struct *tsk, int group_dead)
{
	if (unlikely(tsk->signal->stats || !thread_group_empty(tsk) || atomic_read(&taskstats_listeners)))
		__taskstats_exit(tsk, group_dead);
}
