// Delay accounting: how long each task waited for a processor (the
// scheduler's sched_info), for block I/O and for swap-in (its delay record),
// added up into task statistics. On unless "nodelayacct" is given.
#pragma once
#include <kavix/compiler.h>
#include <kavix/types.h>
#include <kavix/spinlock.h>
#include <kavix/time.h>
#include <kavix/sched.h>

// The task's current block-I/O wait is a swap-in; it is waiting for I/O.
#define DELAYACCT_PF_SWAPIN 0x00000001
#define DELAYACCT_PF_BLKIO 0x00000002

struct task_delay_info {
	spinlock_t lock; // the totals, against readers on other CPUs
	unsigned int flags;
	struct timespec blkio_start, blkio_end; // monotonic
	u64 blkio_delay;  // ns, swap-in waits excluded
	u64 swapin_delay; // ns
	u32 blkio_count, swapin_count;
};
static_assert(sizeof(struct task_delay_info) == 48);

struct taskstats;
KAPI void __delayacct_tsk_init(struct task_struct *tsk);
KAPI void __delayacct_tsk_free(struct task_struct *tsk);
KAPI void __delayacct_blkio_start(void);
KAPI void __delayacct_blkio_end(void);
KAPI int __delayacct_add_tsk(struct taskstats *d, struct task_struct *tsk);
KAPI u64 __delayacct_blkio_ticks(struct task_struct *tsk);

static inline void delayacct_tsk_init(struct task_struct *tsk)
{
	tsk->delays = nullptr;
	if (delayacct_on)
		__delayacct_tsk_init(tsk);
}
static inline void delayacct_tsk_free(struct task_struct *tsk)
{
	if (tsk->delays)
		__delayacct_tsk_free(tsk);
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
static inline u64 delayacct_blkio_ticks(struct task_struct *tsk)
{
	return tsk->delays ? __delayacct_blkio_ticks(tsk) : 0;
}
