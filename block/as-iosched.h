// The anticipatory scheduler's per-task record and the arithmetic of its
// choices: which request of a sweep comes next, when a request counts as
// close to the one anticipated, the running means of think time and seek
// distance, and the adaptation of the write batch. Kept free of the queue
// so that the numbers can be checked on their own.
#pragma once

#include <kavix/types.h>
#include <kavix/spinlock.h>
#include <asm/atomic.h>
#include "iohist.h"

// Bits of as_io_context::state.
enum { AS_TASK_RUNNING, AS_TASK_IOSTARTED, AS_TASK_IORUNNING };

struct as_io_context {
	spinlock_t lock;
	void (*dtor)(struct as_io_context *aic);
	void (*exit)(struct as_io_context *aic);
	unsigned long state;
	atomic_t nr_queued;     // requests in the scheduler
	atomic_t nr_dispatched; // requests handed towards the driver, not yet in it
	unsigned long last_end_request;
	unsigned long ttime_total, ttime_samples, ttime_mean;
	unsigned int seek_samples;
	sector_t last_request_pos;
	u64 seek_total;
	sector_t seek_mean;
};

// The instance's estimates for tasks without history, scaled by 256 where
// they are probabilities or running totals.
struct as_estimates {
	unsigned long exit_prob;
	unsigned long exit_no_coop;
	unsigned long new_ttime_total, new_ttime_mean;
	u64 new_seek_total;
	sector_t new_seek_mean;
};

// Requests this far behind the head cost twice their distance; further
// behind they wrap to the next sweep.
static constexpr sector_t AS_MAXBACK = 1024 * 1024;
// Think times are counted up to this many ticks.
static constexpr unsigned long AS_MAX_THINKTIME = 19;


// 1 when s1 should be served before s2 after a request that ended at last,
// else 2.
static inline int as_choose_sector(sector_t last, sector_t s1, sector_t s2)
{
	return iosched_choose_sector(last, s1, s2, AS_MAXBACK, 2);
}

// Whether sector lies close to last, delay ticks into an anticipation
// window of antic_expire ticks (delay 0 before the anticipated request
// completed), or within the task's mean seek distance of it.
static inline bool as_sector_close(sector_t last, sector_t sector, unsigned long delay, unsigned long antic_expire,
				   sector_t seek_mean)
{
	sector_t delta;
	if (delay == 0)
		delta = 8192;
	else if (delay <= 20 && delay <= antic_expire)
		delta = (sector_t)8192 << delay;
	else
		return true;
	if (sector + delta / 2 >= last && sector <= last + delta)
		return true;
	sector_t dist = sector > last ? sector - last : last - sector;
	return dist < seek_mean;
}

static inline void as_update_thinktime(struct as_estimates *est, struct as_io_context *aic, unsigned long ttime)
{
	if (aic->ttime_samples == 0) {
		est->new_ttime_total = iohist_decay(est->new_ttime_total, ttime);
		est->new_ttime_mean = est->new_ttime_total / 256;
		est->exit_prob = (7 * est->exit_prob) / 8;
	}
	iohist_thinktime(aic, ttime);
}

static inline void as_update_seekdist(struct as_estimates *est, struct as_io_context *aic, sector_t sdist)
{
	if (aic->seek_samples == 0) {
		est->new_seek_total = (7 * est->new_seek_total + 256 * (u64)sdist) / 8;
		est->new_seek_mean = est->new_seek_total / 256;
	}
	iohist_seekdist(aic, sdist);
}

// The write batch size after a write batch that ran write_time ticks of a
// batch_expire budget: shrunk when it overran while reads waited, grown
// when it used all its writes early.
static inline long as_adapt_write_batch(long count, long write_time, long batch_expire, bool idled, bool used_all)
{
	if (write_time < 0)
		write_time = 0;
	if (write_time > batch_expire && !idled) {
		if (write_time > batch_expire * 3)
			count /= 2;
		else
			count--;
	} else if (write_time < batch_expire && used_all) {
		if (batch_expire > write_time * 3)
			count *= 2;
		else
			count++;
	}
	return count < 1 ? 1 : count;
}
