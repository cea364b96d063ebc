// Counters updated on hot paths by many processors: each processor adds to
// its own 32-bit delta and folds it into the shared 64-bit count only when it
// reaches the batch. The count is the cheap approximate value; the sum of
// count and the online processors' deltas is exact.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/spinlock.h>
#include <kavix/list.h>

struct notifier_block;

struct percpu_counter {
	spinlock_t lock;
	s64 count;
	struct list_head list; // all counters, for processor hot-unplug
	s32 *counters;         // per-CPU handle
};

#define FBC_BATCH 64 // twice the 32 processors

KAPI int percpu_counter_init(struct percpu_counter *fbc, s64 amount);
KAPI int percpu_counter_init_irq(struct percpu_counter *fbc, s64 amount);
KAPI void percpu_counter_destroy(struct percpu_counter *fbc);
KAPI void percpu_counter_set(struct percpu_counter *fbc, s64 amount);
KAPI void __percpu_counter_add(struct percpu_counter *fbc, s64 amount, s32 batch);
KAPI s64 __percpu_counter_sum(struct percpu_counter *fbc);
KAPI int percpu_counter_hotcpu_callback(struct notifier_block *nb, unsigned long action, void *hcpu);
KAPI int percpu_counter_startup(void);

static inline void percpu_counter_add(struct percpu_counter *fbc, s64 amount)
{
	__percpu_counter_add(fbc, amount, FBC_BATCH);
}
static inline void percpu_counter_inc(struct percpu_counter *fbc) { percpu_counter_add(fbc, 1); }
static inline void percpu_counter_dec(struct percpu_counter *fbc) { percpu_counter_add(fbc, -1); }
static inline s64 percpu_counter_read(struct percpu_counter *fbc) { return fbc->count; }
// Never negative: callers use it as a size.
static inline s64 percpu_counter_read_positive(struct percpu_counter *fbc)
{
	s64 ret = fbc->count;
	barrier();
	return ret >= 0 ? ret : 1;
}
static inline s64 percpu_counter_sum(struct percpu_counter *fbc) { return __percpu_counter_sum(fbc); }
static inline s64 percpu_counter_sum_positive(struct percpu_counter *fbc)
{
	s64 ret = __percpu_counter_sum(fbc);
	return ret < 0 ? 0 : ret;
}
