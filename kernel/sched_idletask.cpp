// The idle class: it holds only each CPU's idle task, is picked when nothing
// else is runnable, and any woken task preempts it.
#include <kavix/sched_rq.h>
#include <kavix/printk.h>
#include <kavix/kernel.h>

static void check_preempt_curr_idle(struct rq *rq, struct task_struct *p) { resched_task(rq->idle); }

static struct task_struct *pick_next_task_idle(struct rq *rq) { return rq->idle; }

// Reached only if the idle task tries to sleep.
static void dequeue_task_idle(struct rq *rq, struct task_struct *p, int sleep) __requires(rq->lock)
{
	spin_unlock_irq(&rq->lock);
	printk(KERN_ERR "bad: scheduling from the idle thread!\n");
	dump_stack();
	spin_lock_irq(&rq->lock);
}

static void put_prev_task_idle(struct rq *rq, struct task_struct *prev) {}

static unsigned long load_balance_idle(struct rq *, int, struct rq *, unsigned long, struct sched_domain *,
				       enum cpu_idle_type, int *, int *)
{
	return 0;
}

static int move_one_task_idle(struct rq *, int, struct rq *, struct sched_domain *, enum cpu_idle_type) { return 0; }

static void set_curr_task_idle(struct rq *rq) {}
static void task_tick_idle(struct rq *rq, struct task_struct *curr) {}

const struct sched_class idle_sched_class = {
	.next = nullptr,
	.enqueue_task = nullptr,
	.dequeue_task = dequeue_task_idle,
	.yield_task = nullptr,
	.check_preempt_curr = check_preempt_curr_idle,
	.pick_next_task = pick_next_task_idle,
	.put_prev_task = put_prev_task_idle,
	.load_balance = load_balance_idle,
	.move_one_task = move_one_task_idle,
	.set_curr_task = set_curr_task_idle,
	.task_tick = task_tick_idle,
	.task_new = nullptr,
};
