// The runqueue of each CPU, the table of class operations and what the
// scheduling classes share with the core. Everything here runs under the
// runqueue's lock with interrupts off unless a comment says otherwise.
#pragma once

#include <kavix/sched.h>
#include <kavix/spinlock.h>
#include <asm/percpu.h>
#include <kavix/cpumask.h>
#include <kavix/rcupdate.h>
#include <kavix/fairsched.h>

// ---- Scheduling domains (load balancing) ----

#define SD_LOAD_BALANCE 1
#define SD_BALANCE_NEWIDLE 2
#define SD_BALANCE_EXEC 4
#define SD_BALANCE_FORK 8
#define SD_WAKE_IDLE 16
#define SD_WAKE_AFFINE 32
#define SD_WAKE_BALANCE 64
#define SD_SHARE_CPUPOWER 128
#define SD_POWERSAVINGS_BALANCE 256
#define SD_SHARE_PKG_RESOURCES 512
#define SD_SERIALIZE 1024

#define SCHED_LOAD_SCALE 1024UL

// A set of CPUs balanced as one unit at some level; circular list.
struct sched_group {
	struct sched_group *next;
	cpumask_t cpumask;
	unsigned int __cpu_power; // 1024 = one full CPU
	u32 reciprocal_cpu_power; // kept in step with __cpu_power
};

// One per CPU and level; readers walk a CPU's chain under RCU.
struct sched_domain {
	struct sched_domain *parent, *child;
	struct sched_group *groups;
	cpumask_t span;
	unsigned long min_interval, max_interval; // ms
	unsigned int busy_factor;
	unsigned int imbalance_pct;
	unsigned int cache_nice_tries;
	unsigned int busy_idx, idle_idx, newidle_idx, wake_idx, forkexec_idx;
	int flags;
	unsigned long last_balance; // jiffies
	unsigned int balance_interval; // ms
	unsigned int nr_balance_failed;
};

enum cpu_idle_type { CPU_IDLE, CPU_NOT_IDLE, CPU_NEWLY_IDLE, CPU_MAX_IDLE_TYPES };

struct sched_class {
	const struct sched_class *next;
	void (*enqueue_task)(struct rq *rq, struct task_struct *p, int wakeup);
	void (*dequeue_task)(struct rq *rq, struct task_struct *p, int sleep);
	void (*yield_task)(struct rq *rq);
	void (*check_preempt_curr)(struct rq *rq, struct task_struct *p);
	struct task_struct *(*pick_next_task)(struct rq *rq);
	void (*put_prev_task)(struct rq *rq, struct task_struct *p);
	unsigned long (*load_balance)(struct rq *this_rq, int this_cpu_id, struct rq *busiest, unsigned long max_load_move,
				      struct sched_domain *sd, enum cpu_idle_type idle, int *all_pinned,
				      int *this_best_prio);
	int (*move_one_task)(struct rq *this_rq, int this_cpu_id, struct rq *busiest, struct sched_domain *sd,
			     enum cpu_idle_type idle);
	void (*set_curr_task)(struct rq *rq);
	void (*task_tick)(struct rq *rq, struct task_struct *p);
	void (*task_new)(struct rq *rq, struct task_struct *p);
};

KAPI const struct sched_class rt_sched_class;
KAPI const struct sched_class fair_sched_class;
KAPI const struct sched_class idle_sched_class;

// 100 queues, one per real-time priority, and a bitmap of the non-empty ones
// whose bit 100 is always set so a search stops there.
struct rt_prio_array {
	unsigned long bitmap[4];
	struct list_head queue[MAX_RT_PRIO];
};

struct rt_rq {
	struct rt_prio_array active;
	unsigned long rt_nr_running; // queued real-time tasks, the running one included
	int rt_load_balance_idx;
	struct list_head *rt_load_balance_head, *rt_load_balance_curr;
};

struct migration_req;
struct mutex;

struct rq {
	spinlock_t lock;
	unsigned long nr_running __guarded_by(lock); // all classes, the running task included
	unsigned long cpu_load[5];
	unsigned char idle_at_last_tick;
	unsigned char nohz_recent;
	struct load_weight load; // its inverse is never computed: always 0
	unsigned long load_updates;
	u64 nr_context_switches;
	struct cfs_rq cfs;
	struct list_head group_queues;
	struct rt_rq rt;
	unsigned long nr_uninterruptible; // only the sum over CPUs means anything
	unsigned long nr_sleeping, nr_stopped;
	struct task_struct *curr, *idle;
	unsigned long next_balance_time;
	struct mm_struct *mm_to_drop;
	u64 clock, prev_raw_clock;
	s64 max_clock_step;
	u32 clock_backwards, clock_clamps;
	u64 deep_idle_time;
	u32 deep_idle_events;
	u64 last_tick_clock;
	atomic_t nr_iowait;
	struct sched_domain *domain;
	int push_requested;
	int push_target;
	int cpu;
	struct task_struct *migration_thread;
	struct list_head migration_requests;
	// Kept with every change of clock and last_tick_clock: one more than
	// the steps the clock may still take before the next tick, 0 once it
	// is past that limit, so that the common step is one compare.
	u32 clock_headroom;
};

DECLARE_PER_CPU(struct rq, runqueues);

#define cpu_rq(cpu) (&per_cpu(runqueues, (cpu)))
#define this_rq() (&__get_cpu_var(runqueues))
#define task_rq(p) cpu_rq(task_cpu(p))
#define cpu_curr(cpu) (cpu_rq(cpu)->curr)

// One tick of the programmable timer, in ns.
#define TICK_NSEC_SCHED 999848ULL

KAPI void __update_rq_clock(struct rq *rq);
KAPI void sched_clock_idle_sleep_event(void);
// The CPU a woken task goes to when the scheduling domains prefer an idle one.
KAPI int wake_idle(int cpu, struct task_struct *p);
KAPI void sched_clock_idle_wakeup_event(u64 delta_ns);
KAPI void update_rq_clock(struct rq *rq);
KAPI void update_cpu_load(struct rq *rq);
KAPI void resched_task(struct task_struct *p);
KAPI void resched_cpu(int cpu);
KAPI void wake_up_idle_cpu(int cpu);
// The lock of the runqueue returned is held (task_rq_lock, this_rq_lock): the
// analysis cannot name it, so their callers pair them with task_rq_unlock or
// an unlock of rq->lock it does not check.
KAPI struct rq *task_rq_lock(struct task_struct *p, unsigned long *flags) __no_lock_analysis;
KAPI void task_rq_unlock(struct rq *rq, unsigned long *flags) __no_lock_analysis;
KAPI struct rq *this_rq_lock(void) __no_lock_analysis;
// Says so after task_rq_lock or this_rq_lock: rq->lock is held.
static inline void rq_lock_held(struct rq *rq) __asserts_held(rq->lock) {}
KAPI void double_rq_lock(struct rq *rq1, struct rq *rq2) __acquires(rq1->lock, rq2->lock) __no_lock_analysis;
KAPI void double_rq_unlock(struct rq *rq1, struct rq *rq2) __releases(rq1->lock, rq2->lock) __no_lock_analysis;
// Takes busiest->lock with this_rq->lock held, dropping and retaking the
// latter when the order demands.
KAPI void double_lock_balance(struct rq *this_rq, struct rq *busiest) __requires(this_rq->lock)
	__acquires(busiest->lock) __no_lock_analysis;
// The fair class's put_prev_task and pick_next_task in one step, for
// schedule() when prev is a fair task and no real-time task is runnable;
// null when no fair task is.
KAPI struct task_struct *put_prev_pick_next_fair(struct rq *rq, struct task_struct *prev) __requires(rq->lock);
KAPI void activate_task(struct rq *rq, struct task_struct *p, int wakeup) __requires(rq->lock);
KAPI void deactivate_task(struct rq *rq, struct task_struct *p, int sleep) __requires(rq->lock);
KAPI void enqueue_task(struct rq *rq, struct task_struct *p, int wakeup);
KAPI void dequeue_task(struct rq *rq, struct task_struct *p, int sleep);
KAPI void inc_nr_running(struct task_struct *p, struct rq *rq) __requires(rq->lock);
KAPI void dec_nr_running(struct task_struct *p, struct rq *rq) __requires(rq->lock);
KAPI void set_load_weight(struct task_struct *p);
KAPI int effective_prio(struct task_struct *p);
// The kernel's own change of a dequeued task's policy (no checks).
KAPI void __setscheduler(struct rq *rq, struct task_struct *p, int policy, int prio);
KAPI void finish_task_switch(struct rq *rq, struct task_struct *prev);
KAPI void __sched_fork(struct task_struct *p);
KAPI void fire_sched_in_preempt_notifiers(struct task_struct *curr);
KAPI void fire_sched_out_preempt_notifiers(struct task_struct *curr, struct task_struct *next);
KAPI void init_rt_rq(struct rt_rq *rt_rq);

#define for_each_domain(cpu, __sd) \
	for (__sd = rcu_dereference(cpu_rq(cpu)->domain); __sd; __sd = __sd->parent)

// ---- Load balancing ----
KAPI unsigned int sysctl_sched_migration_cost; // ns a task stays cache-hot after it ran
// A fair task that ran within the migration cost of now: moving it would
// lose the cache it has warmed.
static inline bool task_hot(const struct task_struct *p, u64 now)
{
	return p->sched_class == &fair_sched_class && (s64)(now - p->se.run_start) < (s64)sysctl_sched_migration_cost;
}
KAPI unsigned int sysctl_sched_nr_migrate;     // tasks examined per class pass
struct softirq_action;
KAPI void run_rebalance_domains(struct softirq_action *h);
KAPI unsigned long weighted_cpuload(int cpu);
KAPI unsigned long source_load(int cpu, int type);
KAPI unsigned long target_load(int cpu, int type);
KAPI int can_migrate_task(struct task_struct *p, struct rq *rq, int this_cpu_id, struct sched_domain *sd,
			  enum cpu_idle_type idle, int *all_pinned);
KAPI void pull_task(struct rq *src_rq, struct task_struct *p, struct rq *this_rq, int this_cpu_id)
	__requires(src_rq->lock, this_rq->lock);

// A class's walk over the tasks it can offer to the balancer.
struct rq_iterator {
	void *arg;
	struct task_struct *(*start)(void *arg);
	struct task_struct *(*next)(void *arg);
};
KAPI unsigned long balance_tasks(struct rq *this_rq, int this_cpu_id, struct rq *busiest, unsigned long max_load_move,
				 struct sched_domain *sd, enum cpu_idle_type idle, int *all_pinned, int *this_best_prio,
				 struct rq_iterator *iterator) __requires(this_rq->lock, busiest->lock);
KAPI int iter_move_one_task(struct rq *this_rq, int this_cpu_id, struct rq *busiest, struct sched_domain *sd,
			    enum cpu_idle_type idle, struct rq_iterator *iterator) __requires(this_rq->lock, busiest->lock);
KAPI int move_tasks(struct rq *this_rq, int this_cpu_id, struct rq *busiest, unsigned long max_load_move,
		    struct sched_domain *sd, enum cpu_idle_type idle, int *all_pinned);
KAPI int move_one_task(struct rq *this_rq, int this_cpu_id, struct rq *busiest, struct sched_domain *sd,
		       enum cpu_idle_type idle);
KAPI int load_balance(int this_cpu_id, struct rq *this_rq, struct sched_domain *sd, enum cpu_idle_type idle,
		      int *balance);
KAPI int spread_groups(int this_cpu_id, struct rq *this_rq, struct sched_domain *sd);
KAPI int load_balance_newidle(int this_cpu_id, struct rq *this_rq, struct sched_domain *sd);
KAPI void idle_balance(int this_cpu_id, struct rq *this_rq);
KAPI void active_load_balance(struct rq *busiest_rq, int busiest_cpu);
KAPI void rebalance_domains(int cpu, enum cpu_idle_type idle);
KAPI void trigger_load_balance(struct rq *rq, int cpu);
KAPI int select_nohz_load_balancer(int stop_tick);
KAPI int sched_balance_self(int cpu, int flag);
KAPI void sched_exec(void);

// ---- Domains ----
KAPI int sched_mc_power_savings, sched_smt_power_savings;
KAPI struct mutex sched_hotcpu_mutex;
KAPI int arch_init_sched_domains(const cpumask_t *cpu_map);
KAPI int build_sched_domains(const cpumask_t *cpu_map);
KAPI void cpu_attach_domain(struct sched_domain *sd, int cpu);
KAPI int sd_degenerate(struct sched_domain *sd);
KAPI int sd_parent_degenerate(struct sched_domain *sd, struct sched_domain *parent);
KAPI void detach_destroy_domains(const cpumask_t *cpu_map);
KAPI void partition_sched_domains(int ndoms_new, cpumask_t *doms_new);
KAPI int arch_reinit_sched_domains(void);
KAPI ssize_t sched_power_savings_store(const char *buf, size_t count, int smt);
KAPI ssize_t sched_power_savings_show(char *page, int smt);
struct sysdev_class;
KAPI int sched_create_sysfs_power_savings_entries(struct sysdev_class *cls);

// ---- Migration ----
KAPI int __migrate_task(struct task_struct *p, int src_cpu, int dest_cpu);
KAPI int migrate_task(struct task_struct *p, int dest_cpu, struct migration_req *req);
KAPI void sched_migrate_task(struct task_struct *p, int dest_cpu);

// The real-time class's charge of its running task.
KAPI void update_curr_rt(struct rq *rq);

static inline struct task_struct *task_of(struct sched_entity *se) { return container_of(se, struct task_struct, se); }

// resched_task of the runqueue's running task with its lock held: the lock
// check cannot fail, and on the runqueue's own CPU the flag is all there is
// to set, so only another CPU's task takes the call. Setting the flag when
// it is set already changes nothing: no test of it first.
static __always_inline void resched_curr(struct rq *rq)
{
	struct task_struct *curr = rq->curr;
	if (unlikely(rq->cpu != (int)smp_processor_id())) {
		resched_task(curr);
		return;
	}
	set_tsk_need_resched(curr);
}

// The fair class's enqueue, dequeue and wake-up preemption test: the class
// table's operations, and inline in the wake-up and schedule() when the task
// is a fair one.
namespace cfs {
// off_queue: the caller has seen the task's own entity off its queue, as a
// wake-up has: only the group levels above need the test.
template <bool off_queue = false>
static __always_inline void enqueue_task(struct rq *rq, struct task_struct *p, int wakeup)
{
	struct sched_entity *se = &p->se;
	if (!off_queue && se->queued)
		return;
	enqueue(se->queue, se, wakeup, rq->clock);
	// Group entities above a task are always woken. Mostly the group is
	// queued already, for another of its tasks: that test first, before
	// the loop's registers are set up.
	se = se->parent;
	if (likely(!se || se->queued))
		return;
	do
		enqueue(se->queue, se, 1, rq->clock);
	while ((se = se->parent) && !se->queued);
}

static __always_inline void dequeue_task(struct rq *rq, struct task_struct *p)
{
	for (struct sched_entity *se = &p->se; se; se = se->parent) {
		struct cfs_rq *cfs_rq = se->queue;
		dequeue(cfs_rq, se, rq->clock);
		if (cfs_rq->load.weight) // others still queued: the group stays
			break;
	}
}

// task_new_fair's body: the child joins its queue, and the running task
// is asked to give way to it.
static __always_inline void task_new(struct rq *rq, struct task_struct *p)
{
	if (!p->sched_info.last_queued)
		p->sched_info.last_queued = rq->clock;
	new_entity(p->se.queue, &p->se, task_cpu(p) == smp_processor_id(), rq->clock);
	// The parent queued its group on its own CPU, which the child's need
	// not be any more: the parent may have been moved meanwhile.
	for (struct sched_entity *se = p->se.parent; se && unlikely(!se->queued); se = se->parent)
		enqueue(se->queue, se, 1, rq->clock);
	resched_curr(rq);
}

// yield_task_fair's body, inline in sched_yield for a fair task.
static __always_inline void yield_task(struct rq *rq)
{
	struct task_struct *curr = rq->curr;
	struct cfs_rq *cfs_rq = curr->se.queue;
	if (cfs_rq->nr_running == 1)
		return;
	int batch = curr->policy == SCHED_BATCH;
	if (!sysctl_sched_compat_yield && !batch)
		__update_rq_clock(rq);
	yield(cfs_rq, &curr->se, batch, rq->clock);
}

// The test for a woken task of the fair class (whose priority is never a
// real-time one) against curr, the runqueue's running fair task.
static __always_inline void check_preempt_fair_task(struct rq *rq, struct task_struct *curr, struct task_struct *p)
{
	if (p->policy != SCHED_BATCH && wakeup_preempt(&curr->se, &p->se))
		resched_curr(rq);
}

static __always_inline void check_preempt_wakeup(struct rq *rq, struct task_struct *p)
{
	struct task_struct *curr = rq->curr;
	if (unlikely(rt_prio(p->prio))) {
		update_rq_clock(rq);
		update_curr(curr->se.queue, rq->clock);
		resched_curr(rq);
		return;
	}
	check_preempt_fair_task(rq, curr, p);
}

// From cfs_rq down through the group queues to a task.
static __always_inline struct task_struct *pick_down(struct cfs_rq *cfs_rq, u64 now)
{
	struct sched_entity *se;
	do {
		se = pick_next(cfs_rq, now);
		if (!se)
			return nullptr;
		cfs_rq = se->owned_queue;
	} while (cfs_rq);
	return task_of(se);
}

// next, already out of q's timeline, becomes q's running entity, and the
// pick goes on below it. task: the caller knows next to be a task's, as
// every entity on a group's queue is (group entities sit on the root
// queue alone): no queue below.
template <bool task = false>
static __always_inline struct task_struct *run_entity(struct cfs_rq *q, struct sched_entity *next, u64 now)
{
	next->run_start = now;
	q->current_entity = next;
	next->slice_start_runtime = next->total_runtime;
	if (task || !next->owned_queue) {
		// A queued entity's task: the compiler, which may not infer it
		// from the stores above (null checks are kept), can then drop
		// schedule()'s test for no task picked on this path.
		struct task_struct *p = task_of(next);
		if (!p)
			__builtin_unreachable();
		return p;
	}
	return pick_down(next->owned_queue, now);
}

// se takes the place of the timeline's only node, which the pick removes.
static __always_inline void replace_lone_node(struct cfs_rq *q, struct sched_entity *se)
{
	link_lone_root(&q->timeline, &se->tree_node);
	q->leftmost = &se->tree_node;
}

// A group entity alone on its queue at nice-0 weight (its virtual time is
// its real time, unrounded) stays the running one there whichever of its
// tasks is picked, and its charges add up to the same runtimes and floor in
// one step as in several: the switch leaves its charge to the next enqueue,
// dequeue, tick or put on that queue, each of which charges before it reads
// anything (the tick keeps the pending time far below the 32 bits a charge
// takes), and moves only its slice start, as the charge would have.
static __always_inline bool group_charge_deferred(const struct cfs_rq *cfs_rq, const struct sched_entity *se)
{
	return cfs_rq->nr_running == 1 && se->load.weight == NICE_0_LOAD;
}

static __always_inline bool charge_deferred(const struct cfs_rq *cfs_rq, const struct sched_entity *se)
{
	return se->owned_queue && group_charge_deferred(cfs_rq, se);
}

// put_prev_task_fair and pick_next_task_fair in one, for the switch away
// from a fair task when no real-time task is runnable. From the top, a level
// whose running entity (prev's) would come back out of the timeline first
// stays as it is, without the insertion and removal; below the first level
// where another entity wins, prev's entities go back as put_prev_task_fair
// would put them. Inline in schedule(). prev_queued: the caller knows
// prev is still queued, as a task preempted on its way to user mode is,
// and with it every group entity above it.
template <bool prev_queued = false>
static __always_inline struct task_struct *put_prev_pick_next(struct rq *rq, struct task_struct *prev)
{
	u64 now = rq->clock;
	struct sched_entity *se = &prev->se;
	// The tasks of one group with nothing else runnable, as a container's
	// processes taking turns: the group's entity runs alone on the root at
	// nice-0 weight and prev's entity is the running one on the group's
	// queue. The same steps as the walk below, without its loops and its
	// second comparison of the winner: the root level only moves the
	// deferred entity's slice start, and a winner alone in the timeline
	// there is the leftmost entity just compared.
	//
	// The root's running entity being prev's group says prev's entity is
	// the running one on the group's queue: only a pick, which goes down
	// every level to the task it makes current, and set_curr_task, which
	// a change of class or group calls and which sets every level of the
	// task's own, make a group's entity the root's running one; the boot
	// task, fair before its first pick, has none running on the root.
	struct sched_entity *group = se->parent;
	struct cfs_rq *q = se->queue;
	if (likely(group && rq->cfs.current_entity == group && (prev_queued || group->queued) &&
		   group_charge_deferred(&rq->cfs, group))) {
		group->slice_start_runtime =
			group->total_runtime + ((unsigned long)now - (unsigned long)group->run_start);
		if (prev_queued || se->queued) {
			// prev's entity runs, out of the timeline: with another
			// one queued beside it, the timeline is not empty. The
			// charge's floor step and the pick compare the same two
			// entities: one load of the leftmost one serves both.
			u64 vruntime = charge_running(se, now);
			if (q->nr_running == 1) {
				raise_floor(q, vruntime);
				se->slice_start_runtime = se->total_runtime;
				return prev;
			}
			struct sched_entity *first = entity_of(q->leftmost);
			u64 first_vruntime = first->virtual_runtime;
			// One comparison for both: the entity that stays ahead
			// is the smaller of the two (equal ones are the same
			// floor).
			bool stays = (s64)(vruntime - first_vruntime) < 0; // !runs_no_later(first, se)
			raise_floor(q, stays ? vruntime : first_vruntime);
			if (stays) {
				se->slice_start_runtime = se->total_runtime;
				return prev;
			}
			struct rb_node *only = q->timeline.rb_node;
			if (!only->rb_left && !only->rb_right) {
				replace_lone_node(q, se);
				return run_entity<true>(q, first, now);
			}
			insert_entity(q, se);
		} else if (q->nr_running == 1) {
			// prev went to sleep and left one entity queued: the only
			// node of the timeline, which the pick's removal empties.
			struct sched_entity *next = entity_of(q->leftmost);
			q->timeline.rb_node = nullptr;
			q->leftmost = nullptr;
			return run_entity<true>(q, next, now);
		}
		// The group is queued: the root is not empty.
		q->current_entity = nullptr;
		return pick_down(q, now);
	}

	// The task's own level, then the group entities above it.
	if (se->queued)
		charge_curr(se->queue, now);
	for (se = se->parent; se; se = se->parent)
		if (se->queued && !group_charge_deferred(se->queue, se))
			charge_curr(se->queue, now);

	struct cfs_rq *cfs_rq = &rq->cfs;
	for (;;) {
		struct sched_entity *curr = cfs_rq->current_entity;
		if (!curr || !curr->queued)
			break;
		if (cfs_rq->nr_running == 1) {
			// Alone: nothing to compare with.
			if (charge_deferred(cfs_rq, curr))
				curr->slice_start_runtime =
					curr->total_runtime + ((unsigned long)now - (unsigned long)curr->run_start);
			else
				curr->slice_start_runtime = curr->total_runtime;
		} else {
			// It would be inserted right of an equal key.
			struct sched_entity *first = first_entity(cfs_rq);
			if (first && runs_no_later(first, curr))
				break;
			curr->slice_start_runtime = curr->total_runtime; // run_start is now since the charge
		}
		cfs_rq = curr->owned_queue;
		if (!cfs_rq)
			return prev;
	}
	// Mostly the walk stopped at prev's own queue: nothing above to put.
	se = &prev->se;
	if (unlikely(se->queue != cfs_rq)) {
		for (; se && se->queue != cfs_rq; se = se->parent) {
			if (se->queued) {
				if (unlikely(charge_deferred(se->queue, se)))
					charge_curr(se->queue, now);
				insert_entity(se->queue, se);
			}
			se->queue->current_entity = nullptr;
		}
	}
	// The winner alone in the timeline, as when two entities take turns:
	// prev's entity takes its place as the only node, which is the tree
	// the insertion and the removal of the winner would leave.
	struct rb_node *only = cfs_rq->timeline.rb_node;
	if (likely(se && se->queued && only) && !only->rb_left && !only->rb_right &&
	    runs_no_later(entity_of(only), se)) {
		replace_lone_node(cfs_rq, se);
		return run_entity(cfs_rq, entity_of(only), now);
	}
	if (se) {
		if (se->queued)
			insert_entity(cfs_rq, se);
		cfs_rq->current_entity = nullptr;
	}
	if (!prev_queued && unlikely(!rq->cfs.nr_running))
		return nullptr;
	return pick_down(cfs_rq, now);
}

} // namespace cfs

// A task group: its entity and queue on every CPU and its shares. The
// fair-share node of a task starts with its group; a task without one is
// in init_task_group.
struct task_group {
	struct sched_entity **se;
	struct cfs_rq **cfs_rq;
	unsigned long shares; // the weight of each of its entities, at least 2
	spinlock_t lock;      // shares
	struct rcu_head rcu;
};
KAPI struct task_group init_task_group;
KAPI unsigned long init_task_group_load;
DECLARE_PER_CPU(struct cfs_rq, init_cfs_rq);
DECLARE_PER_CPU(struct sched_entity, init_sched_entity);
static inline struct task_group *task_group_of(const struct task_struct *p) { return p->fsched_node->group; }
// The root group's queue and entity of a CPU, at start-up.
KAPI void init_task_group_cpu(int cpu);
