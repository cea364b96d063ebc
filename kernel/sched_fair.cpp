// The fair class's entity level: weighted virtual runtime, the period and
// slice arithmetic, the timeline with its cached leftmost entity, placement of
// new and waking entities, picking, and the tick and wake-up preemption tests.
// The class operations on tasks and runqueues build on these.
#include <kavix/sched_fair.h>
#include <kavix/sched_rq.h>
#include <kavix/cgroup.h>
#include <kavix/bitops.h>
#include <asm/div64.h>

unsigned int sysctl_sched_latency = 20000000U;
unsigned int sched_nr_latency = 5;
unsigned int sysctl_sched_wakeup_granularity = 10000000U;
const unsigned int sysctl_sched_child_runs_first = 1;
unsigned int sysctl_sched_compat_yield;

#define SCHED_LATENCY_MAX 200000000U

// Virtual runtimes are compared by signed difference only, everywhere: the
// floor starts just below the wrap, and a plain comparison would misorder
// entities on the two sides of zero.
static inline u64 max_vruntime(u64 a, u64 b) { return (s64)(b - a) > 0 ? b : a; }
static inline u64 min_vruntime(u64 a, u64 b) { return (s64)(b - a) < 0 ? b : a; }
static inline s64 entity_key(const struct cfs_rq *cfs_rq, const struct sched_entity *se)
{
	return (s64)(se->virtual_runtime - cfs_rq->min_virtual_runtime);
}

static inline struct sched_entity *entity_of(struct rb_node *node)
{
	return rb_entry(node, struct sched_entity, tree_node);
}

KAPI void sched_init_granularity(unsigned int ncpus)
{
	unsigned int factor = 1 + (ncpus ? fls(ncpus) - 1 : 0);
	u64 latency = (u64)sysctl_sched_latency * factor;
	sysctl_sched_latency = latency > SCHED_LATENCY_MAX ? SCHED_LATENCY_MAX : (unsigned int)latency;
	sysctl_sched_wakeup_granularity *= factor;
}

KAPI void init_cfs_rq(struct cfs_rq *cfs_rq)
{
	*cfs_rq = {};
	cfs_rq->timeline = RB_ROOT;
	cfs_rq->min_virtual_runtime = CFS_MIN_VRUNTIME_INIT;
	INIT_LIST_HEAD(&cfs_rq->group_link);
}

#define WMULT_CONST 0xFFFFFFFFUL
#define WMULT_SHIFT 32
// Shift right and round.
#define SRR(x, y) (((x) + (1ULL << ((y)-1))) >> (y))

KAPI unsigned long calc_delta_mine(unsigned long delta, unsigned long weight, struct load_weight *lw)
{
	if (unlikely(!lw->inverse_weight))
		lw->inverse_weight = (WMULT_CONST - lw->weight / 2) / lw->weight + 1;
	u64 tmp = (u64)delta * weight;
	// Above 32 bits the product with the inverse could overflow 64 bits:
	// split the shift around the multiplication.
	if (unlikely(tmp > WMULT_CONST))
		tmp = SRR(SRR(tmp, WMULT_SHIFT / 2) * lw->inverse_weight, WMULT_SHIFT / 2);
	else
		tmp = SRR(tmp * lw->inverse_weight, WMULT_SHIFT);
	return tmp > 0x7FFFFFFFULL ? 0x7FFFFFFFUL : (unsigned long)tmp;
}

KAPI u64 __sched_period(unsigned long nr_running)
{
	u64 period = sysctl_sched_latency;
	if (unlikely(nr_running > sched_nr_latency)) {
		period *= nr_running;
		do_div(period, sched_nr_latency);
	}
	return period;
}

KAPI u64 sched_slice(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	u64 slice = __sched_period(cfs_rq->nr_running) * se->load.weight;
	do_div(slice, cfs_rq->load.weight);
	return slice;
}

KAPI u64 __sched_vslice(unsigned long rq_weight, unsigned long nr_running)
{
	u64 vslice = __sched_period(nr_running) * NICE_0_LOAD;
	do_div(vslice, rq_weight);
	return vslice;
}

KAPI u64 sched_vslice_add(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	return __sched_vslice(cfs_rq->load.weight + se->load.weight, cfs_rq->nr_running + 1);
}

// ---- the timeline -------------------------------------------------------------

// Equal keys go right, so they run in the order they were queued.
KAPI void __enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	struct rb_node **link = &cfs_rq->timeline.rb_node;
	struct rb_node *parent = nullptr;
	s64 key = entity_key(cfs_rq, se);
	bool leftmost = true;
	while (*link) {
		parent = *link;
		if (key < entity_key(cfs_rq, entity_of(parent))) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	if (leftmost)
		cfs_rq->leftmost = &se->tree_node;
	rb_link_node(&se->tree_node, parent, link);
	rb_insert_color(&se->tree_node, &cfs_rq->timeline);
}

KAPI void __dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	if (cfs_rq->leftmost == &se->tree_node)
		cfs_rq->leftmost = rb_next(&se->tree_node);
	rb_erase(&se->tree_node, &cfs_rq->timeline);
}

KAPI struct sched_entity *__pick_next_entity(struct cfs_rq *cfs_rq)
{
	return cfs_rq->leftmost ? entity_of(cfs_rq->leftmost) : nullptr;
}

// ---- charging and placement ---------------------------------------------------

KAPI void update_curr(struct cfs_rq *cfs_rq, u64 now)
{
	struct sched_entity *curr = cfs_rq->current_entity;
	if (unlikely(!curr))
		return;
	// Less than 4 s pass between two charges: 32 bits of ns suffice.
	unsigned long delta = (unsigned long)(now - curr->run_start);
	curr->total_runtime += delta;
	if (cpuacct_bound() && !curr->owned_queue)
		cpuacct_charge(task_of(curr), delta);
	if (likely(curr->load.weight == NICE_0_LOAD))
		curr->virtual_runtime += delta;
	else
		curr->virtual_runtime += calc_delta_mine(delta, NICE_0_LOAD, &curr->load);

	u64 vruntime = curr->virtual_runtime;
	if (struct sched_entity *first = __pick_next_entity(cfs_rq))
		vruntime = min_vruntime(vruntime, first->virtual_runtime);
	cfs_rq->min_virtual_runtime = max_vruntime(cfs_rq->min_virtual_runtime, vruntime);
	curr->run_start = now;
}

KAPI void place_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int initial)
{
	u64 vruntime = cfs_rq->min_virtual_runtime;
	if (initial) {
		// The newcomer starts one virtual slice after the floor, so the
		// entities already queued keep the period promised to them.
		vruntime += sched_vslice_add(cfs_rq, se);
	} else {
		// A sleeper gains at most one latency period of credit, and
		// never moves back.
		vruntime = max_vruntime(se->virtual_runtime, vruntime - sysctl_sched_latency);
	}
	se->virtual_runtime = vruntime;
}

// The queue's weight changed: its cached inverse is stale.
static void account_entity_enqueue(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	cfs_rq->load.weight += se->load.weight;
	cfs_rq->load.inverse_weight = 0;
	cfs_rq->nr_running++;
	se->queued = 1;
}

static void account_entity_dequeue(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	cfs_rq->load.weight -= se->load.weight;
	cfs_rq->load.inverse_weight = 0;
	cfs_rq->nr_running--;
	se->queued = 0;
}

KAPI void enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int wakeup, u64 now)
{
	update_curr(cfs_rq, now);
	if (wakeup)
		place_entity(cfs_rq, se, 0);
	if (se != cfs_rq->current_entity)
		__enqueue_entity(cfs_rq, se);
	account_entity_enqueue(cfs_rq, se);
}

KAPI void dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int sleep, u64 now)
{
	update_curr(cfs_rq, now);
	if (se != cfs_rq->current_entity)
		__dequeue_entity(cfs_rq, se);
	account_entity_dequeue(cfs_rq, se);
}

// ---- picking ------------------------------------------------------------------

KAPI void set_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, u64 now)
{
	// The running entity is kept out of the timeline: its key changes
	// while it runs.
	if (se->queued)
		__dequeue_entity(cfs_rq, se);
	se->run_start = now;
	cfs_rq->current_entity = se;
	se->slice_start_runtime = se->total_runtime;
}

KAPI struct sched_entity *pick_next_entity(struct cfs_rq *cfs_rq, u64 now)
{
	struct sched_entity *se = __pick_next_entity(cfs_rq);
	if (se)
		set_next_entity(cfs_rq, se, now);
	return se;
}

KAPI void put_prev_entity(struct cfs_rq *cfs_rq, struct sched_entity *prev, u64 now)
{
	// A dequeued entity (gone to sleep) was already charged and stays out.
	if (prev->queued) {
		update_curr(cfs_rq, now);
		__enqueue_entity(cfs_rq, prev);
	}
	cfs_rq->current_entity = nullptr;
}

// ---- preemption -----------------------------------------------------------------

KAPI int check_preempt_tick(struct cfs_rq *cfs_rq, struct sched_entity *curr)
{
	unsigned long ran = (unsigned long)(curr->total_runtime - curr->slice_start_runtime);
	return ran > sched_slice(cfs_rq, curr);
}

KAPI int entity_tick(struct cfs_rq *cfs_rq, struct sched_entity *curr, u64 now)
{
	update_curr(cfs_rq, now);
	return cfs_rq->nr_running > 1 && check_preempt_tick(cfs_rq, curr);
}

KAPI int wakeup_preempt_entity(struct sched_entity *curr, struct sched_entity *se)
{
	while (curr && se && curr->queue != se->queue) {
		curr = curr->parent;
		se = se->parent;
	}
	if (!curr || !se)
		return 0;
	unsigned long gran = sysctl_sched_wakeup_granularity;
	// Heavier running entities become easier to preempt; lighter ones do
	// not become harder.
	if (unlikely(curr->load.weight > NICE_0_LOAD))
		gran = calc_delta_mine(gran, NICE_0_LOAD, &curr->load);
	return (s64)(se->virtual_runtime + gran - curr->virtual_runtime) < 0;
}

KAPI void yield_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int batch, u64 now)
{
	if (cfs_rq->nr_running == 1)
		return;
	if (!sysctl_sched_compat_yield && !batch) {
		// The entity keeps its place; charging it is all a yield does.
		update_curr(cfs_rq, now);
		return;
	}
	struct rb_node *last = rb_last(&cfs_rq->timeline);
	if (unlikely(!last))
		return;
	struct sched_entity *rightmost = entity_of(last);
	if (unlikely((s64)(rightmost->virtual_runtime - se->virtual_runtime) < 0))
		return;
	se->virtual_runtime = rightmost->virtual_runtime + 1;
}

KAPI void task_new_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int on_this_cpu, u64 now)
{
	update_curr(cfs_rq, now);
	place_entity(cfs_rq, se, 1);
	struct sched_entity *curr = cfs_rq->current_entity;
	if (sysctl_sched_child_runs_first && on_this_cpu && curr &&
	    (s64)(curr->virtual_runtime - se->virtual_runtime) < 0) {
		// The parent is running, so not in the timeline: swapping the
		// values needs no requeue.
		u64 v = curr->virtual_runtime;
		curr->virtual_runtime = se->virtual_runtime;
		se->virtual_runtime = v;
	}
	enqueue_entity(cfs_rq, se, 0, now);
}
