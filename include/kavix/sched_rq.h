// The runqueue of each CPU, the table of class operations and what the
// scheduling classes share with the core. Everything here runs under the
// runqueue's lock with interrupts off unless a comment says otherwise.
#pragma once

#include <kavix/sched.h>
#include <kavix/spinlock.h>
#include <asm/percpu.h>

struct sched_domain;

enum cpu_idle_type { CPU_IDLE, CPU_NOT_IDLE, CPU_NEWLY_IDLE, CPU_MAX_IDLE_TYPES };

struct sched_class {
	const struct sched_class *next;
	void (*enqueue_task)(struct rq *rq, struct task_struct *p, int wakeup);
	void (*dequeue_task)(struct rq *rq, struct task_struct *p, int sleep);
	void (*yield_task)(struct rq *rq);
	void (*check_preempt_curr)(struct rq *rq, struct task_struct *p);
	struct task_struct *(*pick_next_task)(struct rq *rq);
	void (*put_prev_task)(struct rq *rq, struct task_struct *p);
	unsigned long (*load_balance)(struct rq *this_rq, int this_cpu, struct rq *busiest, unsigned long max_load_move,
				      struct sched_domain *sd, enum cpu_idle_type idle, int *all_pinned,
				      int *this_best_prio);
	int (*move_one_task)(struct rq *this_rq, int this_cpu, struct rq *busiest, struct sched_domain *sd,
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
	int rt_load_balance_idx;
	struct list_head *rt_load_balance_head, *rt_load_balance_curr;
};

struct migration_req;

struct rq {
	spinlock_t lock;
	unsigned long nr_running __guarded_by(lock); // all classes, the running task included
	unsigned long cpu_load[5];
	unsigned char idle_at_last_tick;
	unsigned char nohz_recent;
	struct load_weight load;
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
KAPI void activate_task(struct rq *rq, struct task_struct *p, int wakeup) __requires(rq->lock);
KAPI void deactivate_task(struct rq *rq, struct task_struct *p, int sleep) __requires(rq->lock);
KAPI void enqueue_task(struct rq *rq, struct task_struct *p, int wakeup);
KAPI void dequeue_task(struct rq *rq, struct task_struct *p, int sleep);
KAPI void inc_nr_running(struct task_struct *p, struct rq *rq) __requires(rq->lock);
KAPI void dec_nr_running(struct task_struct *p, struct rq *rq) __requires(rq->lock);
KAPI void set_load_weight(struct task_struct *p);
KAPI int effective_prio(struct task_struct *p);
KAPI void finish_task_switch(struct rq *rq, struct task_struct *prev);
KAPI void __sched_fork(struct task_struct *p);
KAPI void fire_sched_in_preempt_notifiers(struct task_struct *curr);
KAPI void fire_sched_out_preempt_notifiers(struct task_struct *curr, struct task_struct *next);
KAPI void init_rt_rq(struct rt_rq *rt_rq);

// The real-time class's charge of its running task.
KAPI void update_curr_rt(struct rq *rq);

static inline struct task_struct *task_of(struct sched_entity *se) { return container_of(se, struct task_struct, se); }
