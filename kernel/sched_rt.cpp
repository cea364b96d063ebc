// The real-time class: FIFO and round-robin tasks run strictly by priority
// from 100 queues, one per priority, with a bitmap of the non-empty ones;
// round-robin tasks rotate within their queue every DEF_TIMESLICE ticks.
#include <kavix/sched_rq.h>
#include <kavix/cgroup.h>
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
	rt_rq->rt_nr_running = 0;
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
	if (cpuacct_bound())
		cpuacct_charge(curr, delta);
	curr->se.run_start = rq->clock;
}

static void enqueue_task_rt(struct rq *rq, struct task_struct *p, int wakeup)
{
	struct rt_prio_array *array = &rq->rt.active;
	list_add_tail(&p->rt_link, array->queue + p->prio);
	__set_bit(p->prio, array->bitmap);
	rq->rt.rt_nr_running++;
}

static void dequeue_task_rt(struct rq *rq, struct task_struct *p, int sleep)
{
	struct rt_prio_array *array = &rq->rt.active;
	update_curr_rt(rq);
	list_del(&p->rt_link);
	if (list_empty(array->queue + p->prio))
		__clear_bit(p->prio, array->bitmap);
	rq->rt.rt_nr_running--;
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

// ---- Load balancing ----
// The balancer sees the most urgent non-empty queue first, each queue from
// its tail (the task that would run last) towards its head.

static struct task_struct *load_balance_start_rt(void *arg)
{
	struct rq *rq = (struct rq *)arg;
	struct rt_prio_array *array = &rq->rt.active;
	int idx = (int)find_first_bit(array->bitmap, MAX_RT_PRIO);
	if (idx >= MAX_RT_PRIO)
		return nullptr;
	struct list_head *head = array->queue + idx;
	struct list_head *curr = head->prev;
	struct task_struct *p = list_entry(curr, struct task_struct, rt_link);
	rq->rt.rt_load_balance_idx = idx;
	rq->rt.rt_load_balance_head = head;
	rq->rt.rt_load_balance_curr = curr->prev;
	return p;
}

static struct task_struct *load_balance_next_rt(void *arg)
{
	struct rq *rq = (struct rq *)arg;
	struct rt_prio_array *array = &rq->rt.active;
	int idx = rq->rt.rt_load_balance_idx;
	struct list_head *head = rq->rt.rt_load_balance_head;
	struct list_head *curr = rq->rt.rt_load_balance_curr;
	// Back at the head: on to the next non-empty queue.
	if (unlikely(head == curr)) {
		int next_idx = (int)find_next_bit(array->bitmap, MAX_RT_PRIO, idx + 1);
		if (next_idx >= MAX_RT_PRIO)
			return nullptr;
		idx = next_idx;
		head = array->queue + idx;
		curr = head->prev;
		rq->rt.rt_load_balance_idx = idx;
		rq->rt.rt_load_balance_head = head;
	}
	struct task_struct *p = list_entry(curr, struct task_struct, rt_link);
	rq->rt.rt_load_balance_curr = curr->prev;
	return p;
}

static unsigned long load_balance_rt(struct rq *this_rq, int this_cpu_id, struct rq *busiest,
				     unsigned long max_load_move, struct sched_domain *sd, enum cpu_idle_type idle,
				     int *all_pinned, int *this_best_prio)
	__requires(this_rq->lock, busiest->lock)
{
	struct rq_iterator it = {busiest, load_balance_start_rt, load_balance_next_rt};
	return balance_tasks(this_rq, this_cpu_id, busiest, max_load_move, sd, idle, all_pinned, this_best_prio, &it);
}

static int move_one_task_rt(struct rq *this_rq, int this_cpu_id, struct rq *busiest, struct sched_domain *sd,
			    enum cpu_idle_type idle)
	__requires(this_rq->lock, busiest->lock)
{
	struct rq_iterator it = {busiest, load_balance_start_rt, load_balance_next_rt};
	return iter_move_one_task(this_rq, this_cpu_id, busiest, sd, idle, &it);
}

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
