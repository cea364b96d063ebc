// The real-time class: FIFO and round-robin tasks run strictly by priority
// from 100 queues, one per priority, with a bitmap of the non-empty ones;
// round-robin tasks rotate within their queue every DEF_TIMESLICE ticks.
#include <kavix/sched_rq.h>
#include <kavix/bitops.h>

KAPI void init_rt_rq(struct rt_rq *rt_rq)
{
	struct rt_prio_array *array = &rt_rq->active;
	for (int i = 0; i < MAX_RT_PRIO; i++) {
		INIT_LIST_HEAD(&array->queue[i]);
		__clear_bit(i, array->bitmap);
	}
	// The delimiter: a search never runs past priority 100.
	__set_bit(MAX_RT_PRIO, array->bitmap);
}

KAPI void update_curr_rt(struct rq *rq)
{
	struct task_struct *curr = rq->curr;
	if (!task_has_rt_policy(curr))
		return;
	s64 delta = (s64)(rq->clock - curr->se.run_start);
	if (delta < 0)
		delta = 0;
	curr->se.total_runtime += delta;
	curr->se.run_start = rq->clock;
}

static void enqueue_task_rt(struct rq *rq, struct task_struct *p, int wakeup)
{
	struct rt_prio_array *array = &rq->rt.active;
	list_add_tail(&p->rt_link, array->queue + p->prio);
	__set_bit(p->prio, array->bitmap);
}

static void dequeue_task_rt(struct rq *rq, struct task_struct *p, int sleep)
{
	struct rt_prio_array *array = &rq->rt.active;
	update_curr_rt(rq);
	list_del(&p->rt_link);
	if (list_empty(array->queue + p->prio))
		__clear_bit(p->prio, array->bitmap);
}

static void requeue_task_rt(struct rq *rq, struct task_struct *p)
{
	list_move_tail(&p->rt_link, rq->rt.active.queue + p->prio);
}

static void yield_task_rt(struct rq *rq) { requeue_task_rt(rq, rq->curr); }

// Equal priority never preempts.
static void check_preempt_curr_rt(struct rq *rq, struct task_struct *p)
{
	if (p->prio < rq->curr->prio)
		resched_task(rq->curr);
}

static struct task_struct *pick_next_task_rt(struct rq *rq)
{
	struct rt_prio_array *array = &rq->rt.active;
	int idx = (int)find_first_bit(array->bitmap, MAX_RT_PRIO + 1);
	if (idx >= MAX_RT_PRIO)
		return nullptr;
	// The picked task stays on its queue while it runs.
	struct task_struct *next = list_first_entry(array->queue + idx, struct task_struct, rt_link);
	next->se.run_start = rq->clock;
	return next;
}

static void put_prev_task_rt(struct rq *rq, struct task_struct *p)
{
	update_curr_rt(rq);
	p->se.run_start = 0;
}

static void set_curr_task_rt(struct rq *rq) { rq->curr->se.run_start = rq->clock; }

static void task_tick_rt(struct rq *rq, struct task_struct *p)
{
	update_curr_rt(rq);
	if (p->policy != SCHED_RR)
		return; // FIFO runs until it blocks, yields or is preempted
	if (--p->rr_slice)
		return;
	p->rr_slice = DEF_TIMESLICE;
	// A lone task at its priority keeps running.
	if (p->rt_link.prev != p->rt_link.next) {
		requeue_task_rt(rq, p);
		set_tsk_need_resched(p);
	}
}

// Balancing real-time tasks between CPUs joins with load balancing.
static unsigned long load_balance_rt(struct rq *, int, struct rq *, unsigned long, struct sched_domain *,
				     enum cpu_idle_type, int *, int *)
{
	return 0;
}

static int move_one_task_rt(struct rq *, int, struct rq *, struct sched_domain *, enum cpu_idle_type) { return 0; }

const struct sched_class rt_sched_class = {
	.next = &fair_sched_class,
	.enqueue_task = enqueue_task_rt,
	.dequeue_task = dequeue_task_rt,
	.yield_task = yield_task_rt,
	.check_preempt_curr = check_preempt_curr_rt,
	.pick_next_task = pick_next_task_rt,
	.put_prev_task = put_prev_task_rt,
	.load_balance = load_balance_rt,
	.move_one_task = move_one_task_rt,
	.set_curr_task = set_curr_task_rt,
	.task_tick = task_tick_rt,
	.task_new = nullptr,
};
