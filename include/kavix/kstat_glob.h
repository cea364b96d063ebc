// Latency statistics of the container layer: the global record kstat_glob
// and the per-environment copies. Each CPU has a slot of its own, written
// only on that CPU with interrupts off and read elsewhere between two equal
// even values of its sequence counter.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/cpumask.h>
#include <kavix/spinlock.h>
#include <asm/atomic.h>

struct kstat_lat_snap {
	u64 maxlat; // cycles
	u64 totlat; // cycles
	u32 count;
	u32 seq; // odd while an update is under way
} __aligned(128);
static_assert(sizeof(struct kstat_lat_snap) == 128, "one slot per 128 bytes");

struct kstat_lat_pcpu {
	struct kstat_lat_snap cur[NR_CPUS];
};

static inline void kstat_lat_pcpu_add(struct kstat_lat_pcpu *p, int cpu, u64 dur)
{
	struct kstat_lat_snap *s = &p->cur[cpu];
	s->seq++;
	smp_wmb();
	// The maximum last: its test's branches then meet at the closing
	// increment alone. (Readers see none of the order inside.)
	s->count++;
	s->totlat += dur;
	if (dur > s->maxlat)
		s->maxlat = dur;
	smp_wmb();
	s->seq++;
}

// The global statistics record.
struct kernel_stat_glob {
	// The 1, 5 and 15 minute averages of the tasks in uninterruptible
	// sleep, fixed point as the load averages; under kstat_glb_lock.
	unsigned long nr_unint_avg[3];
	struct kstat_lat_pcpu sched_lat; // from a wake-up or preemption to running again
};

KAPI struct kernel_stat_glob kstat_glob;
// Taken with interrupts off: the tick updates the averages under it.
KAPI spinlock_t kstat_glb_lock;
