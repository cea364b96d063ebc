// Delay accounting: how long each task waited for a processor (the
// scheduler's sched_info), for block I/O and for swap-in (its delay record),
// added up into task statistics. On unless "nodelayacct" is given.
#pragma once
#include <kavix/compiler.h>
#include <kavix/types.h>
#include <kavix/spinlock.h>
#include <kavix/time.h>
#include <kavix/sched.h>
#include <kavix/task_delay_info.h>

struct taskstats;
KAPI void __delayacct_tsk_init(struct task_struct *tsk);
KAPI void __delayacct_blkio_start(void);
KAPI void __delayacct_blkio_end(void);
KAPI int __delayacct_add_tsk(struct taskstats *d, struct task_struct *tsk);
KAPI u64 __delayacct_blkio_ticks(struct task_struct *tsk);

// For a task whose record and pointer are still clear, as creation leaves
// them.
static inline void delayacct_tsk_init(struct task_struct *tsk)
{
	if (delayacct_on)
		__delayacct_tsk_init(tsk);
}
static inline void delayacct_set_flag(int flag)
{
	if (current->delays)
		current->delays->flags |= flag;
}
static inline void delayacct_clear_flag(int flag)
{
	if (current->delays)
		current->delays->flags &= ~flag;
}
static inline void delayacct_blkio_start(void)
{
	if (current->delays)
		__delayacct_blkio_start();
}
static inline void delayacct_blkio_end(void)
{
	if (current->delays)
		__delayacct_blkio_end();
}
static inline int delayacct_add_tsk(struct taskstats *d, struct task_struct *tsk)
{
	if (!delayacct_on || !tsk->delays)
		return 0;
	return __delayacct_add_tsk(d, tsk);
}
static inline bool delayacct_is_task_waiting_on_io(const struct task_struct *tsk)
{
	return tsk->delays && (tsk->delays->flags & DELAYACCT_PF_BLKIO);
}
static inline u64 delayacct_blkio_ticks(struct task_struct *tsk)
{
	return tsk->delays ? __delayacct_blkio_ticks(tsk) : 0;
}
