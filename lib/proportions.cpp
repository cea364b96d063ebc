// Floating proportions. The domain's event count defines periods of
// 2^shift events; a source remembers the period it last saw and, when it is
// next touched, halves its own count once for every half period missed.
// Readers pick the current global under RCU; a shift change builds the
// other global and switches the index.
#include <kavix/proportions.h>
#include <kavix/rcupdate.h>
#include <kavix/bitops.h>
#include <kavix/cpumask.h>
#include <kavix/errno.h>
#include <asm/irqflags.h>
#include <asm/atomic.h>

namespace {

int prop_batch() { return 8 * fls(nr_cpu_ids); } // 8 * (1 + floor(log2(ids)))

prop_global *prop_get_global(prop_descriptor *pd)
{
	rcu_read_lock();
	int index = pd->index;
	smp_rmb();
	return &pd->pg[index];
}

void prop_put_global(prop_descriptor *, prop_global *) { rcu_read_unlock(); }

// Whether the source is behind the global period (the global count rounded
// down to a half period), which is stored in *global_period.
template <typename Local> bool behind(prop_global *pg, Local *pl, unsigned long *global_period)
{
	unsigned long period = 1UL << (pg->shift - 1);
	*global_period = (unsigned long)percpu_counter_read(&pg->events) & ~(period - 1);
	return pl->period != *global_period;
}

// With the source's lock held: adopts a changed shift and returns the half
// periods missed since the source was last normalised.
template <typename Local> unsigned long catch_up(prop_global *pg, Local *pl, unsigned long global_period)
{
	int shift = pg->shift - pl->shift;
	if (shift) {
		pl->period = shift > 0 ? pl->period << shift : pl->period >> -shift;
		pl->shift = pg->shift;
	}
	unsigned long missed = (global_period - pl->period) >> (pg->shift - 1);
	pl->period = global_period;
	return missed;
}

void prop_norm_percpu(prop_global *pg, prop_local_percpu *pl)
{
	unsigned long global_period;
	if (!behind(pg, pl, &global_period))
		return;
	SpinIrqSaveGuard g(&pl->lock);
	unsigned long missed = catch_up(pg, pl, global_period);
	if (missed < 32) {
		s64 val = percpu_counter_read(&pl->events);
		if (val < nr_cpu_ids * prop_batch())
			val = percpu_counter_sum(&pl->events);
		__percpu_counter_add(&pl->events, (val >> missed) - val, prop_batch());
	} else {
		percpu_counter_set(&pl->events, 0);
	}
}

void prop_norm_single(prop_global *pg, prop_local_single *pl)
{
	unsigned long global_period;
	if (!behind(pg, pl, &global_period))
		return;
	SpinIrqSaveGuard g(&pl->lock);
	unsigned long missed = catch_up(pg, pl, global_period);
	pl->events = missed < 32 ? pl->events >> missed : 0;
}

void fraction(prop_global *pg, s64 events, long *numerator, long *denominator)
{
	unsigned long period_2 = 1UL << (pg->shift - 1);
	unsigned long counter_mask = period_2 - 1;
	unsigned long global_count = (unsigned long)percpu_counter_read(&pg->events) & counter_mask;
	*numerator = (long)events;
	*denominator = (long)(period_2 + global_count);
}

} // namespace

KAPI int prop_descriptor_init(struct prop_descriptor *pd, int shift)
{
	if (shift > PROP_MAX_SHIFT)
		shift = PROP_MAX_SHIFT;
	pd->index = 0;
	pd->pg[0].shift = shift;
	mutex_init(&pd->mutex);
	int err = percpu_counter_init_irq(&pd->pg[0].events, 0);
	if (err)
		return err;
	err = percpu_counter_init_irq(&pd->pg[1].events, 0);
	if (err)
		percpu_counter_destroy(&pd->pg[0].events);
	return err;
}

KAPI void prop_change_shift(struct prop_descriptor *pd, int shift)
{
	if (shift > PROP_MAX_SHIFT)
		shift = PROP_MAX_SHIFT;
	MutexGuard g(&pd->mutex);
	int index = pd->index ^ 1;
	int offset = pd->pg[pd->index].shift - shift;
	if (!offset)
		return;
	pd->pg[index].shift = shift;
	unsigned long flags;
	local_irq_save(flags);
	s64 events = percpu_counter_sum(&pd->pg[pd->index].events);
	if (offset < 0)
		events <<= -offset;
	else
		events >>= offset;
	percpu_counter_set(&pd->pg[index].events, events);
	smp_wmb();
	pd->index = index;
	local_irq_restore(flags);
	synchronize_rcu();
}

KAPI int prop_local_init_percpu(struct prop_local_percpu *pl)
{
	spin_lock_init(&pl->lock);
	pl->shift = 0;
	pl->period = 0;
	return percpu_counter_init_irq(&pl->events, 0);
}

KAPI void prop_local_destroy_percpu(struct prop_local_percpu *pl) { percpu_counter_destroy(&pl->events); }

KAPI void __prop_inc_percpu(struct prop_descriptor *pd, struct prop_local_percpu *pl)
{
	prop_global *pg = prop_get_global(pd);
	prop_norm_percpu(pg, pl);
	__percpu_counter_add(&pl->events, 1, prop_batch());
	percpu_counter_add(&pg->events, 1);
	prop_put_global(pd, pg);
}

KAPI void prop_fraction_percpu(struct prop_descriptor *pd, struct prop_local_percpu *pl, long *numerator,
			       long *denominator)
{
	prop_global *pg = prop_get_global(pd);
	prop_norm_percpu(pg, pl);
	fraction(pg, percpu_counter_read_positive(&pl->events), numerator, denominator);
	prop_put_global(pd, pg);
}

KAPI int prop_local_init_single(struct prop_local_single *pl)
{
	spin_lock_init(&pl->lock);
	pl->shift = 0;
	pl->period = 0;
	pl->events = 0;
	return 0;
}

KAPI void prop_local_destroy_single(struct prop_local_single *) {}

KAPI void __prop_inc_single(struct prop_descriptor *pd, struct prop_local_single *pl)
{
	prop_global *pg = prop_get_global(pd);
	prop_norm_single(pg, pl);
	pl->events++;
	percpu_counter_add(&pg->events, 1);
	prop_put_global(pd, pg);
}

KAPI void prop_fraction_single(struct prop_descriptor *pd, struct prop_local_single *pl, long *numerator,
			       long *denominator)
{
	prop_global *pg = prop_get_global(pd);
	prop_norm_single(pg, pl);
	fraction(pg, pl->events, numerator, denominator);
	prop_put_global(pd, pg);
}
