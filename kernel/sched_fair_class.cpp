// The fair class's task operations: tasks enter and leave the timeline of
// their queue and its group entities above it, are picked leftmost first,
// and are preempted by the tick when their slice is used up or by a woken
// task that trails them by more than the wake-up granularity. The entity
// arithmetic is in sched_fair.cpp.
#include <kavix/sched_rq.h>
#include <kavix/smp.h>

#define for_each_sched_entity(se) for (; se; se = se->parent)

static void enqueue_task_fair(struct rq *rq, struct task_struct *p, int wakeup) { cfs::enqueue_task(rq, p, wakeup); }
static void dequeue_task_fair(struct rq *rq, struct task_struct *p, int sleep) { cfs::dequeue_task(rq, p); }

static void yield_task_fair(struct rq *rq) { cfs::yield_task(rq); }

static void check_preempt_wakeup(struct rq *rq, struct task_struct *p) { cfs::check_preempt_wakeup(rq, p); }

static struct task_struct *pick_next_task_fair(struct rq *rq)
{
	struct cfs_rq *cfs_rq = &rq->cfs;
	if (unlikely(!cfs_rq->nr_running))
		return nullptr;
	return cfs::pick_down(cfs_rq, rq->clock);
}

static void put_prev_task_fair(struct rq *rq, struct task_struct *prev)
{
	struct sched_entity *se = &prev->se;
	for_each_sched_entity(se) cfs::put_prev(se->queue, se, rq->clock);
}

// The combined put and pick, out of line for the tests; schedule() has it
// inline.
KAPI struct task_struct *put_prev_pick_next_fair(struct rq *rq, struct task_struct *prev)
{
	return cfs::put_prev_pick_next(rq, prev);
}

static void set_curr_task_fair(struct rq *rq)
{
	struct sched_entity *se = &rq->curr->se;
	for_each_sched_entity(se) set_next_entity(se->queue, se, rq->clock);
}

static void task_tick_fair(struct rq *rq, struct task_struct *curr)
{
	struct sched_entity *se = &curr->se;
	for_each_sched_entity(se) {
		if (entity_tick(se->queue, se, rq->clock))
			resched_curr(rq);
	}
}

static void task_new_fair(struct rq *rq, struct task_struct *p) { cfs::task_new(rq, p); }

// ---- Load balancing ----
// The balancer walks a queue's timeline from the leftmost entity (the
// running one is not in it); only tasks move, group entities are passed
// over. The cursor advances before a task is handed out, so pulling it
// does not break the walk.

static struct task_struct *load_balance_iterate(struct cfs_rq *cfs_rq, struct rb_node *curr)
{
	while (curr) {
		struct sched_entity *se = rb_entry(curr, struct sched_entity, tree_node);
		curr = rb_next(curr);
		if (!se->owned_queue) {
			cfs_rq->balance_cursor = curr;
			return task_of(se);
		}
	}
	cfs_rq->balance_cursor = nullptr;
	return nullptr;
}

static struct task_struct *load_balance_start_fair(void *arg)
{
	struct cfs_rq *cfs_rq = (struct cfs_rq *)arg;
	return load_balance_iterate(cfs_rq, cfs_rq->leftmost);
}

static struct task_struct *load_balance_next_fair(void *arg)
{
	struct cfs_rq *cfs_rq = (struct cfs_rq *)arg;
	return load_balance_iterate(cfs_rq, cfs_rq->balance_cursor);
}

// The priority of the task that runs or runs next; MAX_PRIO when empty.
static int cfs_rq_best_prio(struct cfs_rq *cfs_rq)
{
	if (!cfs_rq->nr_running)
		return MAX_PRIO;
	struct sched_entity *se = cfs_rq->current_entity;
	if (!se)
		se = __pick_next_entity(cfs_rq);
	if (!se || se->owned_queue)
		return MAX_PRIO;
	return task_of(se)->prio;
}

// Tasks sit on their group's queue of a CPU, the root queue holds only
// the groups' entities: each group queue of the busiest CPU is balanced
// against the same group's queue here. Both runqueue locks are held, so
// the group lists cannot change underneath.
static unsigned long load_balance_fair(struct rq *this_rq, int this_cpu_id, struct rq *busiest,
				       unsigned long max_load_move, struct sched_domain *sd,
				       enum cpu_idle_type idle, int *all_pinned, int *this_best_prio)
	__requires(this_rq->lock, busiest->lock)
{
	long rem_load_move = (long)max_load_move;
	struct cfs_rq *busy_cfs_rq;
	list_for_each_entry(busy_cfs_rq, &busiest->group_queues, group_link) {
		struct cfs_rq *this_cfs_rq = busy_cfs_rq->group->cfs_rq[this_cpu_id];
		if (busy_cfs_rq->load.weight <= this_cfs_rq->load.weight)
			continue;
		unsigned long maxload = (busy_cfs_rq->load.weight - this_cfs_rq->load.weight) / 2;
		if (maxload > (unsigned long)rem_load_move)
			maxload = (unsigned long)rem_load_move;
		*this_best_prio = cfs_rq_best_prio(this_cfs_rq);
		struct rq_iterator it = {busy_cfs_rq, load_balance_start_fair, load_balance_next_fair};
		rem_load_move -= (long)balance_tasks(this_rq, this_cpu_id, busiest, maxload, sd, idle, all_pinned,
						     this_best_prio, &it);
		if (rem_load_move <= 0)
			break;
	}
	return max_load_move - (unsigned long)(rem_load_move > 0 ? rem_load_move : 0);
}

static int move_one_task_fair(struct rq *this_rq, int this_cpu_id, struct rq *busiest, struct sched_domain *sd,
			      enum cpu_idle_type idle)
	__requires(this_rq->lock, busiest->lock)
{
	struct cfs_rq *busy_cfs_rq;
	list_for_each_entry(busy_cfs_rq, &busiest->group_queues, group_link) {
		struct rq_iterator it = {busy_cfs_rq, load_balance_start_fair, load_balance_next_fair};
		if (iter_move_one_task(this_rq, this_cpu_id, busiest, sd, idle, &it))
			return 1;
	}
	return 0;
}

// ---- Spreading each group across the CPUs ----
// The balancer evens out the CPUs' task weights whatever groups the tasks
// are in, yet a group gets its shares on every CPU its tasks run on: with
// the totals even, a heavy group's tasks may still crowd one CPU and a
// light group's the other, and each group then has a CPU to itself. Once
// the totals are even, a task of a group heavier over there is exchanged
// for a task of the same weight of a group heavier here: the totals stay,
// and every exchange narrows two groups' differences, so exchanges stop
// once each group is spread as evenly as its tasks allow.

// A task of the queue that may move to dst_cpu, weighing at most half the
// group's difference, or exactly the given weight when one is given.
static struct task_struct *spread_candidate(struct cfs_rq *cfs_rq, struct rq *src, int dst_cpu,
					    unsigned long max_weight, unsigned long weight, struct sched_domain *sd)
	__requires(src->lock)
{
	unsigned int loops = 0;
	for (struct rb_node *n = cfs_rq->leftmost; n && loops++ <= sysctl_sched_nr_migrate; n = rb_next(n)) {
		struct sched_entity *se = rb_entry(n, struct sched_entity, tree_node);
		if (se->owned_queue)
			continue;
		struct task_struct *p = task_of(se);
		if (weight ? se->load.weight != weight : se->load.weight > max_weight)
			continue;
		int pinned;
		if (can_migrate_task(p, src, dst_cpu, sd, CPU_NOT_IDLE, &pinned))
			return p;
	}
	return nullptr;
}

// Difference of the group's weight on a over its weight on b, 0 when not
// heavier.
static unsigned long heavier_by(struct cfs_rq *a, struct cfs_rq *b)
{
	return a->load.weight > b->load.weight ? a->load.weight - b->load.weight : 0;
}

static int spread_one_pair(struct rq *this_rq, int this_cpu_id, struct rq *rq, struct sched_domain *sd)
	__requires(this_rq->lock, rq->lock)
{
	struct cfs_rq *there;
	list_for_each_entry(there, &rq->group_queues, group_link) {
		unsigned long over = heavier_by(there, there->group->cfs_rq[this_cpu_id]);
		if (!over)
			continue;
		struct task_struct *p = spread_candidate(there, rq, this_cpu_id, over / 2, 0, sd);
		if (!p)
			continue;
		unsigned long w = p->se.load.weight;
		struct cfs_rq *here;
		list_for_each_entry(here, &this_rq->group_queues, group_link) {
			if (heavier_by(here, here->group->cfs_rq[rq->cpu]) < 2 * w)
				continue;
			struct task_struct *q = spread_candidate(here, this_rq, rq->cpu, 0, w, sd);
			if (!q)
				continue;
			pull_task(rq, p, this_rq, this_cpu_id);
			pull_task(this_rq, q, rq, rq->cpu);
			return 1;
		}
	}
	return 0;
}

// With the CPUs' loads even in this domain: one exchange with another CPU
// of it, 1 when one was made. A CPU running one task has none to offer.
KAPI __no_lock_analysis int spread_groups(int this_cpu_id, struct rq *this_rq, struct sched_domain *sd)
{
	if (this_rq->nr_running < 2)
		return 0;
	int cpu;
	for_each_cpu_mask(cpu, sd->span) {
		struct rq *rq = cpu_rq(cpu);
		if (cpu == this_cpu_id || rq->nr_running < 2)
			continue;
		IrqSaveGuard irqs;
		double_rq_lock(this_rq, rq);
		int swapped = spread_one_pair(this_rq, this_cpu_id, rq, sd);
		double_rq_unlock(this_rq, rq);
		if (swapped)
			return 1;
	}
	return 0;
}

const struct sched_class fair_sched_class = {
	.next = &idle_sched_class,
	.enqueue_task = enqueue_task_fair,
	.dequeue_task = dequeue_task_fair,
	.yield_task = yield_task_fair,
	.check_preempt_curr = check_preempt_wakeup,
	.pick_next_task = pick_next_task_fair,
	.put_prev_task = put_prev_task_fair,
	.load_balance = load_balance_fair,
	.move_one_task = move_one_task_fair,
	.set_curr_task = set_curr_task_fair,
	.task_tick = task_tick_fair,
	.task_new = task_new_fair,
};
