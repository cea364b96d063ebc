// The fair class's records and arithmetic: load weights with their nice
// tables, the scheduling entity, the per-CPU (and per-group) fair queue kept as
// a red-black timeline ordered by virtual runtime, and the entity-level
// operations the class's task operations are made of. All of it runs under the
// owning runqueue's lock with interrupts off; `now` is that runqueue's clock.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/rbtree.h>
#include <kavix/bitops.h>
#include <asm/div64.h>

#define NICE_0_LOAD 1024UL
#define NICE_0_SHIFT 10
// Real-time tasks weigh twice nice -20; idle-priority tasks almost nothing.
#define WEIGHT_RT 177522UL
#define WMULT_RT 24194UL
#define WEIGHT_IDLEPRIO 2UL
#define WMULT_IDLEPRIO 0x80000000UL

// weight, and 2^32 / weight computed lazily (0: not yet).
struct load_weight {
	unsigned long weight;
	unsigned long inverse_weight;
};

struct cfs_rq;
struct rq;
struct task_group;

// One per task, and one per task group per CPU. A task's entity owns no queue.
struct sched_entity {
	struct load_weight load;
	struct rb_node tree_node; // in queue->timeline while queued and not running
	u32 queued;               // enqueue to dequeue; the running entity counts
	u64 run_start;            // clock when last charged
	u64 total_runtime;
	u64 virtual_runtime; // ns scaled by NICE_0_LOAD / weight
	u64 slice_start_runtime; // total_runtime when last picked
	struct sched_entity *parent; // the group's entity above, null at top level
	struct cfs_rq *queue;        // queued on
	struct cfs_rq *owned_queue;  // a group entity's own queue; null for a task
};

struct cfs_rq {
	// The queued entities' weights, the running one included. Nothing
	// weighs time by the queue's weight, so its inverse is never computed
	// and stays 0 from the start: a change of the weight leaves nothing
	// stale to clear.
	struct load_weight load;
	unsigned long nr_running;
	// Only moves forward. It and the virtual runtimes are compared by
	// signed difference only, so wrapping through zero is harmless.
	u64 min_virtual_runtime;
	struct rb_root timeline;
	struct rb_node *leftmost; // cached smallest key, null when empty
	struct rb_node *balance_cursor;
	struct sched_entity *current_entity; // running; not in the timeline
	struct rq *runqueue;
	struct list_head group_link; // in the CPU's group_queues
	struct task_group *group;    // null for the CPU's root queue
};

// Starts just below the wrap, so that wrapping is exercised early.
#define CFS_MIN_VRUNTIME_INIT 0xFFFFFFFFFFF00000ULL

// Index nice + 20. Each nice step is about 10% of CPU time: weights differ
// by about 1.25 per step, nice 0 = 1024.
inline constexpr unsigned long prio_to_weight[40] = {
	/* -20 */ 88761, 71755, 56483, 46273, 36291,
	/* -15 */ 29154, 23254, 18705, 14949, 11916,
	/* -10 */ 9548,  7620,  6100,  4904,  3906,
	/*  -5 */ 3121,  2501,  1991,  1586,  1277,
	/*   0 */ 1024,  820,   655,   526,   423,
	/*   5 */ 335,   272,   215,   172,   137,
	/*  10 */ 110,   87,    70,    56,    45,
	/*  15 */ 36,    29,    23,    18,    15,
};

// 2^32 / prio_to_weight, so weighting a delta is a multiply and a shift.
inline constexpr unsigned long prio_to_wmult[40] = {
	/* -20 */ 48388,     59856,     76040,     92818,     118348,
	/* -15 */ 147320,    184698,    229616,    287308,    360437,
	/* -10 */ 449829,    563644,    704093,    875809,    1099582,
	/*  -5 */ 1376151,   1717300,   2157191,   2708050,   3363326,
	/*   0 */ 4194304,   5237765,   6557202,   8165337,   10153587,
	/*   5 */ 12820798,  15790321,  19976592,  24970740,  31350126,
	/*  10 */ 39045157,  49367440,  61356676,  76695844,  95443717,
	/*  15 */ 119304647, 148102320, 186737708, 238609294, 286331153,
};

namespace sched_fair_detail {
constexpr bool wmult_matches_weight()
{
	for (int i = 0; i < 40; i++) {
		u64 product = (u64)prio_to_weight[i] * prio_to_wmult[i];
		u64 err = product > (1ULL << 32) ? product - (1ULL << 32) : (1ULL << 32) - product;
		if (err > prio_to_weight[i] || (i && prio_to_weight[i] >= prio_to_weight[i - 1]))
			return false;
	}
	return true;
}
} // namespace sched_fair_detail
static_assert(prio_to_weight[20] == NICE_0_LOAD && prio_to_weight[25] == 335);
static_assert(sched_fair_detail::wmult_matches_weight(), "wmult is 2^32 / weight, weights fall with nice");

// wakeup_preempt for a running entity heavier than nice 0.
KAPI noinline __cold int wakeup_preempt_heavier(struct sched_entity *curr, const struct sched_entity *se);

// Tunables, in ns.
KAPI unsigned int sysctl_sched_latency;             // every runnable entity runs once per period
KAPI unsigned int sched_nr_latency;                 // entities that fit in one period
KAPI unsigned int sysctl_sched_wakeup_granularity;  // lead a woken entity needs to preempt
KAPI const unsigned int sysctl_sched_child_runs_first;
KAPI unsigned int sysctl_sched_compat_yield;        // non-zero: a yield requeues the task last

// Scales latency and granularity by 1 + log2(ncpus) at SMP start-up.
KAPI void sched_init_granularity(unsigned int ncpus);

KAPI void init_cfs_rq(struct cfs_rq *cfs_rq);

// delta * weight / lw->weight, at most 0x7fffffff.
KAPI unsigned long calc_delta_mine(unsigned long delta, unsigned long weight, struct load_weight *lw);
KAPI u64 __sched_period(unsigned long nr_running);
// The entity's share of the period, in real time.
KAPI u64 sched_slice(struct cfs_rq *cfs_rq, struct sched_entity *se);
// One slice of virtual time on a queue of that weight and length.
KAPI u64 __sched_vslice(unsigned long rq_weight, unsigned long nr_running);
// ... on cfs_rq once se has joined it.
KAPI u64 sched_vslice_add(struct cfs_rq *cfs_rq, struct sched_entity *se);

// Timeline primitives.
KAPI void __enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se);
KAPI void __dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se);
KAPI struct sched_entity *__pick_next_entity(struct cfs_rq *cfs_rq);

// Charges the running entity for the time since it was last charged and
// moves the floor.
KAPI void update_curr(struct cfs_rq *cfs_rq, u64 now);
// initial: a new task, one virtual slice after the floor; else a waking
// entity, with at most one latency period of sleeper credit.
KAPI void place_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int initial);
KAPI void enqueue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int wakeup, u64 now);
KAPI void dequeue_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int sleep, u64 now);
KAPI void set_next_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, u64 now);
// The leftmost entity, made the running one; null when the timeline is empty.
KAPI struct sched_entity *pick_next_entity(struct cfs_rq *cfs_rq, u64 now);
KAPI void put_prev_entity(struct cfs_rq *cfs_rq, struct sched_entity *prev, u64 now);
// 1 when the running entity used up its slice and should be preempted.
KAPI int check_preempt_tick(struct cfs_rq *cfs_rq, struct sched_entity *curr);
KAPI int entity_tick(struct cfs_rq *cfs_rq, struct sched_entity *curr, u64 now);
// 1 when the woken entity se should preempt the running curr (both walked up
// to a common queue).
KAPI int wakeup_preempt_entity(struct sched_entity *curr, struct sched_entity *se);
// The running entity se yields. batch: its task has the batch policy.
KAPI void yield_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int batch, u64 now);
// A new task's entity joins cfs_rq; on_this_cpu: it was made on the calling
// CPU, and then runs before its parent.
KAPI void task_new_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int on_this_cpu, u64 now);

// ---- the hot paths ---------------------------------------------------------------
// Switches and wake-ups go through these bodies inlined into the class
// operations; the exported entity operations above are the same bodies out
// of line.
// The CPU-accounting group's share of each task's charge: the flag is set
// only while a mounted hierarchy carries the subsystem, so the charge path
// costs one test otherwise.
KAPI bool cpuacct_charging;
KAPI void cpuacct_charge_entity(struct sched_entity *se, u64 ns);

namespace cfs {

// Virtual runtimes are compared by signed difference only, everywhere: the
// floor starts just below the wrap, and a plain comparison would misorder
// entities on the two sides of zero.
static inline s64 entity_key(const struct cfs_rq *cfs_rq, const struct sched_entity *se)
{
	return (s64)(se->virtual_runtime - cfs_rq->min_virtual_runtime);
}

// Whether b would be inserted right of a: a's key no larger than b's, on
// their common queue. The floor drops out of the difference of the two
// keys, which differs from the keys' own order only for values 2^63 or
// more apart, as in follow_floor.
static inline bool runs_no_later(const struct sched_entity *a, const struct sched_entity *b)
{
	// b not behind a: the sign of one subtraction, where "a - b at most
	// 0" also needs its zero test.
	return (s64)(b->virtual_runtime - a->virtual_runtime) >= 0;
}

static inline struct sched_entity *entity_of(struct rb_node *node)
{
	return rb_entry(node, struct sched_entity, tree_node);
}

// calc_delta_mine's body.
static inline unsigned long calc_delta(unsigned long delta, unsigned long weight, struct load_weight *lw)
{
	if (unlikely(!lw->inverse_weight))
		lw->inverse_weight = (0xFFFFFFFFUL - lw->weight / 2) / lw->weight + 1;
	u64 tmp = (u64)delta * weight;
	// Above 32 bits the product with the inverse could overflow 64 bits:
	// split the shift around the multiplication.
	if (unlikely(tmp > 0xFFFFFFFFULL))
		tmp = (((tmp + (1ULL << 15)) >> 16) * lw->inverse_weight + (1ULL << 15)) >> 16;
	else
		tmp = ((u64)(u32)tmp * lw->inverse_weight + (1ULL << 31)) >> 32;
	return tmp > 0x7FFFFFFFULL ? 0x7FFFFFFFUL : (unsigned long)tmp;
}

// calc_delta(delta, NICE_0_LOAD, lw), bit for bit, the way every charge and
// preemption test weighs time: with the multiplier known, each branch needs
// a single 32 x 32 bit product. Below 2^22, delta << 10 fits 32 bits; above,
// ((delta << 10) + 2^15) >> 16 is (delta + 32) >> 6.
static inline unsigned long calc_delta_nice0(unsigned long delta, struct load_weight *lw)
{
	static_assert(NICE_0_LOAD == 1UL << 10);
	if (unlikely(!lw->inverse_weight))
		lw->inverse_weight = (0xFFFFFFFFUL - lw->weight / 2) / lw->weight + 1;
	u64 tmp;
	if (likely(delta < (1UL << 22)))
		tmp = ((u64)(delta << 10) * lw->inverse_weight + (1ULL << 31)) >> 32;
	else
		tmp = ((u64)(u32)(((u64)delta + 32) >> 6) * lw->inverse_weight + (1ULL << 15)) >> 16;
	return tmp > 0x7FFFFFFFULL ? 0x7FFFFFFFUL : (unsigned long)tmp;
}

// __sched_period's body.
static inline u64 period(unsigned long nr_running)
{
	u64 len = sysctl_sched_latency;
	if (unlikely(nr_running > sched_nr_latency)) {
		len *= nr_running;
		do_div(len, sched_nr_latency);
	}
	return len;
}

// __sched_vslice's body. Equal weights mostly sum to a power of two (two
// nice-0 entities: 2048), and then the quotient is a shift, to the same bit.
// Within the latency period and at least one nice-0 weight, the latency
// times NICE_0_LOAD shifted right is the latency shifted by the difference:
// 32 bits then suffice.
static inline u64 vslice(unsigned long rq_weight, unsigned long nr_running)
{
	if (likely(rq_weight && !(rq_weight & (rq_weight - 1)))) {
		unsigned int shift = __ffs(rq_weight);
		if (likely(nr_running <= sched_nr_latency && shift >= NICE_0_SHIFT))
			return sysctl_sched_latency >> (shift - NICE_0_SHIFT);
		return (period(nr_running) * NICE_0_LOAD) >> shift;
	}
	u64 vslice = period(nr_running) * NICE_0_LOAD;
	do_div(vslice, rq_weight);
	return vslice;
}

static inline struct sched_entity *first_entity(struct cfs_rq *cfs_rq)
{
	return cfs_rq->leftmost ? entity_of(cfs_rq->leftmost) : nullptr;
}

// node as the black root of an empty tree, its words stored once: linked
// and then coloured, the colour's word is read back after the link's
// store, which might have changed it.
static inline void link_lone_root(struct rb_root *root, struct rb_node *node)
{
	node->rb_parent_color = RB_BLACK;
	node->rb_left = node->rb_right = nullptr;
	root->rb_node = node;
}

// Equal keys go right, so they run in the order they were queued.
static inline void insert_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	// Alone in the timeline, as a queue of one task and the one running
	// mostly is: the black root that the rebalancing would make of it.
	if (!cfs_rq->timeline.rb_node) {
		link_lone_root(&cfs_rq->timeline, &se->tree_node);
		cfs_rq->leftmost = &se->tree_node;
		return;
	}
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

static inline void erase_entity(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	// The only node: the timeline empties, no successor to look for.
	struct rb_node *node = &se->tree_node;
	if (cfs_rq->timeline.rb_node == node && !node->rb_left && !node->rb_right) {
		cfs_rq->timeline.rb_node = nullptr;
		cfs_rq->leftmost = nullptr;
		return;
	}
	if (cfs_rq->leftmost == &se->tree_node)
		cfs_rq->leftmost = rb_next(&se->tree_node);
	rb_erase(&se->tree_node, &cfs_rq->timeline);
}

// The floor never moves back. "Ahead of the floor" is tested as the
// floor's difference being negative: the sign of one subtraction, where a
// test for positive also needs the zero test. (Only values exactly 2^63
// apart, which have no order, compare differently.)
static __always_inline void raise_floor(struct cfs_rq *cfs_rq, u64 vruntime)
{
	if ((s64)(cfs_rq->min_virtual_runtime - vruntime) < 0)
		cfs_rq->min_virtual_runtime = vruntime;
}

// The floor follows the smaller of the running entity's virtual runtime
// (curr_vruntime) and the leftmost entity's.
static __always_inline void follow_floor(struct cfs_rq *cfs_rq, u64 curr_vruntime)
{
	if (struct rb_node *left = cfs_rq->leftmost)
		if ((s64)(entity_of(left)->virtual_runtime - curr_vruntime) < 0)
			curr_vruntime = entity_of(left)->virtual_runtime;
	raise_floor(cfs_rq, curr_vruntime);
}

// charge_curr's charge of the running entity curr without the floor's
// step, for a caller that compares curr with the leftmost entity anyway:
// the new virtual runtime. Less than 4 s pass between two charges: 32
// bits of ns suffice.
static __always_inline u64 charge_running(struct sched_entity *curr, u64 now)
{
	unsigned long delta = (unsigned long)now - (unsigned long)curr->run_start;
	curr->run_start = now;
	curr->total_runtime += delta;
	if (unlikely(cpuacct_charging) && !curr->owned_queue)
		cpuacct_charge_entity(curr, delta);
	// At most 0x7fffffff weighted: one 32-bit addend to the 64-bit sum.
	unsigned long vdelta = likely(curr->load.weight == NICE_0_LOAD) ? delta : calc_delta_nice0(delta, &curr->load);
	u64 vruntime = curr->virtual_runtime + vdelta;
	curr->virtual_runtime = vruntime;
	return vruntime;
}

static __always_inline void charge_curr(struct cfs_rq *cfs_rq, u64 now)
{
	struct sched_entity *curr = cfs_rq->current_entity;
	if (unlikely(!curr))
		return;
	follow_floor(cfs_rq, charge_running(curr, now));
}

// A sleeper gains at most one latency period of credit, and never moves back.
// The credit is a latency period of running: in virtual time an entity
// heavier than nice 0 gains it in proportion less, else a group entity
// weighted by a fair-share node (shares up to 512000) would come back with
// hundreds of periods in hand and starve its neighbours that long.
static inline void place_woken(struct cfs_rq *cfs_rq, struct sched_entity *se)
{
	unsigned long credit = sysctl_sched_latency;
	if (unlikely(se->load.weight > NICE_0_LOAD))
		credit = calc_delta_nice0(credit, &se->load);
	u64 floor = cfs_rq->min_virtual_runtime - credit;
	if ((s64)(se->virtual_runtime - floor) < 0) // behind the floor, as in follow_floor
		se->virtual_runtime = floor;
}

// Inline in the wake-up, where a call would pass the clock on the stack.
static __always_inline void enqueue(struct cfs_rq *cfs_rq, struct sched_entity *se, int wakeup, u64 now)
{
	charge_curr(cfs_rq, now);
	if (wakeup)
		place_woken(cfs_rq, se);
	if (se != cfs_rq->current_entity)
		insert_entity(cfs_rq, se);
	cfs_rq->load.weight += se->load.weight;
	cfs_rq->nr_running++;
	se->queued = 1;
}

static inline void dequeue(struct cfs_rq *cfs_rq, struct sched_entity *se, u64 now)
{
	charge_curr(cfs_rq, now);
	if (se != cfs_rq->current_entity)
		erase_entity(cfs_rq, se);
	cfs_rq->load.weight -= se->load.weight;
	cfs_rq->nr_running--;
	se->queued = 0;
}

// The running entity is kept out of the timeline: its key changes while it
// runs.
static inline void set_next(struct cfs_rq *cfs_rq, struct sched_entity *se, u64 now)
{
	if (se->queued)
		erase_entity(cfs_rq, se);
	se->run_start = now;
	cfs_rq->current_entity = se;
	se->slice_start_runtime = se->total_runtime;
}

static inline struct sched_entity *pick_next(struct cfs_rq *cfs_rq, u64 now)
{
	struct sched_entity *se = first_entity(cfs_rq);
	if (se)
		set_next(cfs_rq, se, now);
	return se;
}

// A dequeued entity (gone to sleep) was already charged and stays out.
static inline void put_prev(struct cfs_rq *cfs_rq, struct sched_entity *prev, u64 now)
{
	if (prev->queued) {
		charge_curr(cfs_rq, now);
		insert_entity(cfs_rq, prev);
	}
	cfs_rq->current_entity = nullptr;
}

// task_new_entity's body. The enqueue's own charge would come at the same
// clock as the first, with nothing left to charge: of it only the floor's
// move remains, which sees the parent's value after the swap. Inline in
// the new task's wake-up, which has the queue and the clock at hand.
static __always_inline void new_entity(struct cfs_rq *cfs_rq, struct sched_entity *se, int on_this_cpu, u64 now)
{
	charge_curr(cfs_rq, now);
	se->virtual_runtime =
		cfs_rq->min_virtual_runtime + vslice(cfs_rq->load.weight + se->load.weight, cfs_rq->nr_running + 1);
	struct sched_entity *curr = cfs_rq->current_entity;
	if (curr) {
		if (sysctl_sched_child_runs_first && on_this_cpu &&
		    (s64)(curr->virtual_runtime - se->virtual_runtime) < 0) {
			// The parent is running, so not in the timeline: swapping
			// the values needs no requeue.
			u64 v = curr->virtual_runtime;
			curr->virtual_runtime = se->virtual_runtime;
			se->virtual_runtime = v;
		}
		follow_floor(cfs_rq, curr->virtual_runtime);
	}
	insert_entity(cfs_rq, se);
	cfs_rq->load.weight += se->load.weight;
	cfs_rq->nr_running++;
	se->queued = 1;
}

// yield_entity's body: with the compatible yield or for a batch task the
// entity goes behind the rightmost one, else it is only charged, out of
// line: the charge would crowd the requeue's registers in sched_yield.
static inline void yield(struct cfs_rq *cfs_rq, struct sched_entity *se, int batch, u64 now)
{
	if (cfs_rq->nr_running == 1)
		return;
	if (!sysctl_sched_compat_yield && !batch) {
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

// se trails curr by more than gran.
static inline bool leads_by(const struct sched_entity *curr, const struct sched_entity *se, unsigned long gran)
{
	return (s64)(se->virtual_runtime + gran - curr->virtual_runtime) < 0;
}

// wakeup_preempt_entity's body, for two entities.
static inline int wakeup_preempt(struct sched_entity *curr, struct sched_entity *se)
{
	// Mostly both are on one queue, as two tasks of a group are.
	if (unlikely(curr->queue != se->queue)) {
		do {
			curr = curr->parent;
			se = se->parent;
		} while (curr && se && curr->queue != se->queue);
		if (!curr || !se)
			return 0;
	}
	// Heavier running entities become easier to preempt; lighter ones do
	// not become harder. The heavier one's test is out of line: inline,
	// the granularity and both virtual runtimes went through stack slots
	// for the branch that weighs the granularity.
	if (unlikely(curr->load.weight > NICE_0_LOAD))
		return wakeup_preempt_heavier(curr, se);
	return leads_by(curr, se, sysctl_sched_wakeup_granularity);
}

} // namespace cfs
