// Task groups: fair-class time is divided between groups by their shares
// first, then between a group's tasks by weight. On every CPU the root
// queue holds one entity per group, weighted by the group's shares, and each
// group entity owns the queue its tasks are queued on. The fair-share
// scheduler creates, weights and destroys groups and moves tasks between
// them with the calls here; every task not in one of its groups is in
// init_task_group.
//
// A group's queue and entity on a CPU change only under that CPU's
// runqueue lock; each CPU's list of group queues is walked under RCU, so a
// destroyed group is freed only after a grace period.
#include <kavix/sched.h>
#include <kavix/sched_rq.h>
#include <kavix/slab.h>
#include <kavix/err.h>
#include <kavix/rculist.h>
#include <kavix/smp.h>
#include <kavix/cpumask.h>
#include <kavix/errno.h>

#define MIN_SHARES 2

unsigned long init_task_group_load = NICE_0_LOAD;

// The root group's queues and entities are static, one per CPU.
DEFINE_PER_CPU(struct cfs_rq, init_cfs_rq);
DEFINE_PER_CPU(struct sched_entity, init_sched_entity);
static struct cfs_rq *init_cfs_rq_p[NR_CPUS];
static struct sched_entity *init_sched_entity_p[NR_CPUS];

struct task_group init_task_group = {
	.se = init_sched_entity_p,
	.cfs_rq = init_cfs_rq_p,
	.shares = NICE_0_LOAD,
	.lock = __SPIN_LOCK_UNLOCKED(init_task_group.lock),
	.rcu = {},
};

namespace {

inline unsigned long inverse_weight(unsigned long weight) { return (unsigned long)((1ULL << 32) / weight); }

// The group's entity sits on the CPU's root queue and owns the group's
// queue there.
void init_tg_cfs_entry(struct task_group *tg, struct cfs_rq *cfs_rq, struct sched_entity *se, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	tg->cfs_rq[cpu] = cfs_rq;
	init_cfs_rq(cfs_rq);
	cfs_rq->runqueue = rq;
	cfs_rq->group = tg;
	tg->se[cpu] = se;
	se->owned_queue = cfs_rq;
	se->load.weight = tg->shares;
	se->load.inverse_weight = inverse_weight(tg->shares);
	se->queue = &rq->cfs;
	se->parent = nullptr;
}

void free_sched_group(struct task_group *tg)
{
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (tg->cfs_rq)
			kfree(tg->cfs_rq[cpu]);
		if (tg->se)
			kfree(tg->se[cpu]);
	}
	kfree(tg->cfs_rq);
	kfree(tg->se);
	kfree(tg);
}

void free_sched_group_rcu(struct rcu_head *rhp) { free_sched_group(container_of(rhp, struct task_group, rcu)); }

// Puts each CPU's queue of the group on (or takes it off) that CPU's list
// of group queues, which the balancer walks under RCU.
void link_group_queues(struct task_group *tg, bool link)
{
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		struct rq *rq = cpu_rq(cpu);
		SpinIrqSaveGuard guard(&rq->lock);
		if (link)
			list_add_rcu(&tg->cfs_rq[cpu]->group_link, &rq->group_queues);
		else
			list_del_rcu(&tg->cfs_rq[cpu]->group_link);
	}
}

} // namespace

KAPI void init_task_group_cpu(int cpu)
{
	per_cpu(init_sched_entity, cpu) = {};
	init_tg_cfs_entry(&init_task_group, &per_cpu(init_cfs_rq, cpu), &per_cpu(init_sched_entity, cpu), cpu);
	list_add(&per_cpu(init_cfs_rq, cpu).group_link, &cpu_rq(cpu)->group_queues);
}

KAPI struct task_group *sched_create_group(void)
{
	auto *tg = (struct task_group *)kzalloc(sizeof(struct task_group), GFP_KERNEL);
	if (!tg)
		return (struct task_group *)ERR_PTR(-ENOMEM);
	tg->cfs_rq = (struct cfs_rq **)kzalloc(sizeof(struct cfs_rq *) * NR_CPUS, GFP_KERNEL);
	tg->se = (struct sched_entity **)kzalloc(sizeof(struct sched_entity *) * NR_CPUS, GFP_KERNEL);
	if (!tg->cfs_rq || !tg->se)
		goto err;
	tg->shares = NICE_0_LOAD;
	spin_lock_init(&tg->lock);
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		auto *cfs_rq = (struct cfs_rq *)kzalloc(sizeof(struct cfs_rq), GFP_KERNEL);
		auto *se = (struct sched_entity *)kzalloc(sizeof(struct sched_entity), GFP_KERNEL);
		// Set before the check so a failure frees both.
		tg->cfs_rq[cpu] = cfs_rq;
		tg->se[cpu] = se;
		if (!cfs_rq || !se)
			goto err;
		init_tg_cfs_entry(tg, cfs_rq, se, cpu);
	}
	// Linked only once complete: a balancer walking the lists never sees
	// a half-made group, and a failure has nothing to unlink.
	link_group_queues(tg, true);
	return tg;
err:
	free_sched_group(tg);
	return (struct task_group *)ERR_PTR(-ENOMEM);
}

// The group must have no tasks left.
KAPI void sched_destroy_group(struct task_group *tg)
{
	link_group_queues(tg, false);
	call_rcu(&tg->rcu, free_sched_group_rcu);
}

// The task's fair-share node already names its new group. Its virtual
// runtime stays what it was.
KAPI void sched_move_task(struct task_struct *p)
{
	unsigned long flags;
	struct rq *rq = task_rq_lock(p, &flags);
	struct task_group *tg = task_group_of(p);
	int cpu = task_cpu(p);

	if (p->sched_class != &fair_sched_class) {
		p->se.queue = tg->cfs_rq[cpu];
		p->se.parent = tg->se[cpu];
		task_rq_unlock(rq, &flags);
		return;
	}
	update_rq_clock(rq);
	int running = rq->curr == p;
	int queued = p->se.queued;
	if (queued)
		dequeue_task(rq, p, 0);
	if (running)
		p->sched_class->put_prev_task(rq, p);
	p->se.queue = tg->cfs_rq[cpu];
	p->se.parent = tg->se[cpu];
	if (running)
		p->sched_class->set_curr_task(rq);
	if (queued)
		enqueue_task(rq, p, 0);
	task_rq_unlock(rq, &flags);
}

KAPI int sched_group_set_shares(struct task_group *tg, unsigned long shares)
{
	if (shares < MIN_SHARES)
		shares = MIN_SHARES;
	SpinGuard guard(&tg->lock);
	if (tg->shares == shares)
		return 0;
	tg->shares = shares;
	// One CPU at a time: CPUs may briefly disagree on the weight.
	for (int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (!cpu_possible(cpu))
			continue;
		struct rq *rq = cpu_rq(cpu);
		struct sched_entity *se = tg->se[cpu];
		unsigned long flags;
		spin_lock_irqsave(&rq->lock, flags);
		int queued = se->queued;
		if (queued)
			dequeue_entity(se->queue, se, 0, rq->clock);
		se->load.weight = shares;
		se->load.inverse_weight = inverse_weight(shares);
		if (queued)
			enqueue_entity(se->queue, se, 0, rq->clock);
		spin_unlock_irqrestore(&rq->lock, flags);
	}
	return 0;
}

KAPI unsigned long sched_group_shares(struct task_group *tg) { return tg->shares; }
