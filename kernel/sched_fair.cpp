// The fair class's entity level: weighted virtual runtime, the period and
// slice arithmetic, the timeline with its cached leftmost entity, placement of
// new and waking entities, picking, and the tick and wake-up preemption tests.
// The class operations on tasks and runqueues build on these.
#include <kavix/sched_fair.h>
#include <kavix/bitops.h>
#include <asm/div64.h>

// Starting values for one CPU. sched_init_granularity multiplies this and the wake-up granularity
// in place, so a second call would scale them again.
unsigned int sysctl_sched_latency = 20000000U;
unsigned int sched_nr_latency = 5;
unsigned int sysctl_sched_wakeup_granularity = 10000000U;
const unsigned int sysctl_sched_child_runs_first = 1;
unsigned int sysctl_sched_compat_yield;

#define SCHED_LATENCY_MAX 200000000U

using cfs::entity_of;

KAPI void sched_init_granularity(unsigned int ncpus)
{
	// The factor is one plus the whole part of log2 of ncpus: 1 CPU gives 1, 4 give 3, 8 give 4.
	// Zero is handled apart because fls(0) - 1 would make the factor 0.
	unsigned int factor = 1 + (ncpus ? fls(ncpus) - 1 : 0);
	// Widened so the product cannot wrap before it is compared with the cap. From the starting
	// value, 4 CPUs give 60000000; 1024 give a factor of 11, and 220000000 is cut to the cap.
	u64 latency = (u64)sysctl_sched_latency * factor;
	sysctl_sched_latency = latency > SCHED_LATENCY_MAX ? SCHED_LATENCY_MAX : (unsigned int)latency;
	sysctl_sched_wakeup_granularity *= factor;
}

KAPI void init_cfs_rq(struct cfs_rq *cfs_rq)
{
	*cfs_rq = {};
	cfs_rq->timeline = RB_ROOT;
	cfs_rq->min_virtual_runtime = CFS_MIN_VRUNTIME_INIT;
	// An empty list head points at itself, so the zeroing above is not enough for it.
	INIT_LIST_HEAD(&cfs_rq->group_link);
}

KAPI unsigned long calc_delta_mine(unsigned long delta, unsigned long weight, struct load_weight *lw)
{
	return cfs::calc_delta(delta, weight, lw);
}

KAPI u64 __sched_period(unsigned long nr_running) { return cfs::period(nr_running); }

KAPI u64 sched_slice(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	// The entity's share of the period by weight: with weights 1024 and 3072 queued, the first
	// gets a quarter. Multiplying before dividing keeps the fraction.
	u64 slice = __sched_period(cfs_rq->nr_running) * se->load.weight;
	// do_div leaves the quotient in slice and returns the remainder, which is dropped. The queue's
	// weight must not be zero.
	do_div(slice, cfs_rq->load.weight);
	return slice;
}

KAPI u64 __sched_vslice(unsigned long rq_weight, unsigned long nr_running) { return cfs::vslice(rq_weight, nr_running); }

KAPI u64 sched_vslice_add(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	// Counts se as if already queued, so this must run before its weight and count are added to
	// the queue, or it would be counted twice.
	return cfs::vslice(cfs_rq->load.weight + se->load.weight, cfs_rq->nr_running + 1);
}

// ---- the timeline, charging, placement, picking -------------------------------
// The bodies are the header's hot paths.

KAPI void __enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se) { cfs::insert_entity(cfs_rq, se); }
KAPI void __dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se) { cfs::erase_entity(cfs_rq, se); }
KAPI struct sched_entity *__pick_next_entity(struct cfs_rq *cfs_rq) { return cfs::first_entity(cfs_rq); }
KAPI void update_curr(struct cfs_rq *cfs_rq, u64 now) { cfs::charge_curr(cfs_rq, now); }

KAPI void place_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int initial)
{
	if (!initial) {
		cfs::place_woken(cfs_rq, se);
		return;
	}
	// The newcomer starts one virtual slice after the floor, so the
	// entities already queued keep the period promised to them.
	se->virtual_runtime = cfs_rq->min_virtual_runtime + sched_vslice_add(cfs_rq, se);
}

KAPI void enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int wakeup, u64 now)
{
	cfs::enqueue(cfs_rq, se, wakeup, now);
}

KAPI void dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int sleep, u64 now)
{
	cfs::dequeue(cfs_rq, se, now);
}

KAPI void set_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, u64 now) { cfs::set_next(cfs_rq, se, now); }
KAPI struct sched_entity *pick_next_entity(struct cfs_rq *cfs_rq, u64 now) { return cfs::pick_next(cfs_rq, now); }
KAPI void put_prev_entity(struct cfs_rq *cfs_rq, struct sched_entity *prev, u64 now) { cfs::put_prev(cfs_rq, prev, now); }

// ---- preemption -----------------------------------------------------------------

KAPI int check_preempt_tick(struct cfs_rq *cfs_rq, struct sched_entity *curr)
{
	unsigned long ran = (unsigned long)(curr->total_runtime - curr->slice_start_runtime);
	// An entity that has run exactly its slice may stay; only going beyond it asks for a switch.
	return ran > sched_slice(cfs_rq, curr);
}

KAPI int entity_tick(struct cfs_rq *cfs_rq, struct sched_entity *curr, u64 now)
{
	// Charged first, since the test below reads total_runtime and would otherwise miss the time
	// since the last charge.
	update_curr(cfs_rq, now);
	// A lone entity has no rival, so its slice is not even computed.
	return cfs_rq->nr_running > 1 && check_preempt_tick(cfs_rq, curr);
}

KAPI int wakeup_preempt_entity(struct sched_entity *curr, struct sched_entity *se)
{
	// With either entity missing there is nothing to compare, and the answer is no preemption.
	if (!curr || !se)
		return 0;
	return cfs::wakeup_preempt(curr, se);
}

KAPI noinline __cold int wakeup_preempt_heavier(struct sched_entity *curr, const struct sched_entity *se)
{
	// The margin is scaled by the load of curr, not of se, and follows the current granularity
	// setting on each call.
	return cfs::leads_by(curr, se, cfs::calc_delta_nice0(sysctl_sched_wakeup_granularity, &curr->load));
}

KAPI void yield_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int batch, u64 now)
{
	cfs::yield(cfs_rq, se, batch, now);
}

KAPI void task_new_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int on_this_cpu, u64 now)
{
	cfs::new_entity(cfs_rq, se, on_this_cpu, now);
}
