// Floating proportions: what share of recent events each source caused,
// with old events halving every half period (2^(shift-1) events of the
// domain). Decay is applied lazily when a source is next touched.
#pragma once

#include <kavix/percpu_counter.h>
#include <kavix/mutex.h>

#define PROP_MAX_SHIFT 24

struct prop_global {
	int shift;
	struct percpu_counter events;
};

struct prop_descriptor {
	int index; // which of pg[] is current
	struct prop_global pg[2];
	struct mutex mutex; // serialises shift changes
};

struct prop_local_percpu {
	struct percpu_counter events;
	int shift;
	unsigned long period;
	spinlock_t lock;
};

struct prop_local_single {
	unsigned long events;
	int shift;
	unsigned long period;
	spinlock_t lock;
};

KAPI int prop_descriptor_init(struct prop_descriptor *pd, int shift);
KAPI void prop_change_shift(struct prop_descriptor *pd, int new_shift);
KAPI int prop_local_init_percpu(struct prop_local_percpu *pl);
KAPI void prop_local_destroy_percpu(struct prop_local_percpu *pl);
KAPI void __prop_inc_percpu(struct prop_descriptor *pd, struct prop_local_percpu *pl);
KAPI void prop_fraction_percpu(struct prop_descriptor *pd, struct prop_local_percpu *pl, long *numerator,
			       long *denominator);
KAPI int prop_local_init_single(struct prop_local_single *pl);
KAPI void prop_local_destroy_single(struct prop_local_single *pl);
KAPI void __prop_inc_single(struct prop_descriptor *pd, struct prop_local_single *pl);
KAPI void prop_fraction_single(struct prop_descriptor *pd, struct prop_local_single *pl, long *numerator,
			       long *denominator);
