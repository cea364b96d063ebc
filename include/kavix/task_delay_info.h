// A task's delay-accounting record: its block-I/O and swap-in waits. It
// lives in the task record, so that creation and release cost no
// allocation; the task points at it only while delay accounting is on.
#pragma once

#include <kavix/types.h>
#include <kavix/spinlock.h>
#include <kavix/time.h>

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
