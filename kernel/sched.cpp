// The scheduling core: the per-CPU runqueues with their clock, activation and
// deactivation through the class chain (real-time, fair, idle), rescheduling
// requests, the scheduler's part of process creation, the tick, wake-ups,
// schedule() with the context switch, completions, timed and I/O sleeps, and
// the scheduler's start-up. Every runqueue lock is taken with interrupts off;
// two are taken in ascending address order.
#include <kavix/profile.h>
#include <kavix/delayacct.h>
#include <kavix/sched.h>
#include <kavix/mm_types.h>
#include <asm/mmu_context.h>
#include <asm/switch_mm.h>
#include <kavix/sched_rq.h>
#include <kavix/completion.h>
#include <kavix/wait.h>
#include <kavix/start_kernel.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/init.h>
#include <kavix/preempt.h>
#include <kavix/rcupdate.h>
#include <kavix/timer.h>
#include <kavix/jiffies.h>
#include <kavix/smp.h>
#include <kavix/ve.h>
#include <kavix/errno.h>
#include <kavix/cmdline.h>
#include <kavix/pid.h>
#include <kavix/console.h>
#include <kavix/smp_lock.h>
#include <kavix/bottom_half.h>
#include <kavix/interrupt.h>
#include <kavix/rtmutex.h>
#include <asm/smp.h>
#include <asm/uaccess.h>
#include <asm/irqflags.h>
#include <asm/switch_to.h>
#include <asm/tsc.h>

DEFINE_PER_CPU(struct rq, runqueues);

cpumask_t cpu_isolated_map;
int nr_cpu_ids = NR_CPUS;

static inline u64 read_cycles(void) { return paravirt_read_tsc(); }

// sched_clock() and the cycle counter together, as a switch and a wake-up
// need both: with the native scheduler clock counting the same counter
// (sched_clock_is_tsc), one read of it serves the two.
static __always_inline u64 sched_clock_cycles(u64 *cycles)
{
	if (likely(sched_clock_is_tsc)) {
		u64 c = read_cycles();
		*cycles = c;
		return tsc_cycles_2_ns(c, cyc2ns_scale);
	}
	u64 ns = sched_clock();
	*cycles = read_cycles();
	return ns;
}

// Null only when the task has no environment or it no records: the
// compiler, told that an element of the records is never null, drops the
// callers' second test of the result.
static struct ve_cpu_stats *ve_stats(struct task_struct *p, int cpu)
{
	struct ve_struct *ve = p->ve_task_info.owner_env;
	if (!ve || !ve->cpu_stats)
		return nullptr;
	struct ve_cpu_stats *st = &ve->cpu_stats[cpu];
	if (!st)
		__builtin_unreachable();
	return st;
}

// wakeup_cycles is read locklessly on other CPUs: bracket the write.
template <typename Store> static __always_inline void bracket_wakeup_write(struct task_struct *p, Store store)
{
	struct ve_task_info *ti = &p->ve_task_info;
	ti->wakeup_seq++;
	smp_wmb();
	store(ti->wakeup_cycles);
	smp_wmb();
	ti->wakeup_seq++;
}

static inline void write_wakeup_cycles(struct task_struct *p, u64 v)
{
	bracket_wakeup_write(p, [v](u64 &cycles) { cycles = v; });
}

// The end of a wait: the two words take the zero as immediates, where the
// compiler would first clear a register for each.
static __always_inline void clear_wakeup_cycles(struct task_struct *p)
{
	bracket_wakeup_write(p, [](u64 &cycles) {
		static_assert(sizeof(cycles) == 8);
		__asm__("movl $0, %0\n\tmovl $0, 4+%0" : "=m"(cycles));
	});
}

static __always_inline void account_sched_latency(struct task_struct *next, int cpu, u64 delay)
{
	kstat_lat_pcpu_add(&kstat_glob.sched_lat, cpu, delay);
	if (struct ve_struct *ve = next->ve_task_info.exec_env)
		kstat_lat_pcpu_add(&ve->sched_lat, cpu, delay);
}

// ---- the runqueue clock -----------------------------------------------------------

// What clock_headroom holds for the clock and the last tick as they are.
static inline u32 rq_clock_headroom(const struct rq *rq)
{
	s64 room = (s64)(rq->last_tick_clock + TICK_NSEC_SCHED - rq->clock);
	return room < 0 ? 0 : (u32)room + 1;
}

// Never backwards, and never more than one tick past the last tick between
// ticks: a raw clock that jumps is trusted only that far. Out of line, so
// that the common step below keeps its few values in registers; the raw
// clock's previous value is still in the runqueue.
static noinline __cold void advance_rq_clock_general(struct rq *rq, u64 now)
{
	u64 prev = rq->prev_raw_clock;
	rq->prev_raw_clock = now;
	s64 delta = (s64)(now - prev);
	u64 clock = rq->clock;
	// What the clock may still advance before the next tick; negative
	// once a backwards step or a clamp has pushed it past the limit.
	s64 room = (s64)(rq->last_tick_clock + TICK_NSEC_SCHED - clock);
	if (unlikely(delta < 0)) {
		clock++;
		rq->clock_backwards++;
	} else if (unlikely(delta > room)) {
		clock += room > 0 ? (u64)room : 1;
		rq->clock_clamps++;
	} else {
		if (delta > rq->max_clock_step)
			rq->max_clock_step = delta;
		clock += delta;
	}
	rq->clock = clock;
	rq->clock_headroom = rq_clock_headroom(rq);
}

// The common step: the raw clock moved forward by less than the headroom
// left before the next tick, which a 64-bit difference with a zero high
// word and a low word below the headroom says in one subtraction. Any
// other step takes the general path; a step within the room is the same
// step there.
//
// Every step recorded as the largest lies within a tick (the general path
// records only steps within the room left, at most a tick, since the clock
// never falls behind the last tick): the record's high word stays 0.
static __always_inline void advance_rq_clock_to(struct rq *rq, u64 now)
{
	static_assert(TICK_NSEC_SCHED < (1ULL << 32) - 1);
	u64 delta = now - rq->prev_raw_clock;
	u32 step = (u32)delta;
	if (likely(!(u32)(delta >> 32) && step < rq->clock_headroom)) {
		rq->clock_headroom -= step;
		rq->prev_raw_clock = now;
		if (unlikely(step > (u32)rq->max_clock_step))
			rq->max_clock_step = step;
		rq->clock += step;
		return;
	}
	advance_rq_clock_general(rq, now);
}

static __always_inline void advance_rq_clock(struct rq *rq) { advance_rq_clock_to(rq, sched_clock()); }

KAPI void __update_rq_clock(struct rq *rq) { advance_rq_clock(rq); }

KAPI void update_rq_clock(struct rq *rq)
{
	if (likely((int)smp_processor_id() == rq->cpu))
		advance_rq_clock(rq);
}

KAPI unsigned long long cpu_clock(int cpu)
{
	unsigned long flags;
	local_irq_save(flags);
	struct rq *rq = cpu_rq(cpu);
	if (rq->idle)
		update_rq_clock(rq);
	u64 now = rq->clock;
	local_irq_restore(flags);
	return now;
}

KAPI void sched_clock_idle_sleep_event(void)
{
	struct rq *rq = cpu_rq(smp_processor_id());
	spin_lock(&rq->lock);
	__update_rq_clock(rq);
	spin_unlock(&rq->lock);
	rq->deep_idle_events++;
}

// The raw clock's progress during deep idle is not trusted: the clock moves
// by exactly the time reported.
KAPI void sched_clock_idle_wakeup_event(u64 delta_ns)
{
	struct rq *rq = cpu_rq(smp_processor_id());
	u64 now = sched_clock();
	rq->deep_idle_time += delta_ns;
	spin_lock(&rq->lock);
	rq->prev_raw_clock = now;
	rq->clock += delta_ns;
	rq->clock_headroom = rq_clock_headroom(rq);
	spin_unlock(&rq->lock);
}

// ---- locking ------------------------------------------------------------------------

template <bool irqs_off = false>
static __always_inline __no_lock_analysis void unlock_task_rq(struct rq *rq, unsigned long flags)
{
	if (irqs_off)
		spin_unlock(&rq->lock);
	else
		spin_unlock_irqrestore(&rq->lock, flags);
}

// The task may change CPU until its runqueue is locked: recheck after.
// Each possible CPU has a runqueue of its own, so the task still has that
// runqueue exactly when it still has that CPU: the numbers are compared.
// irqs_off: the caller has interrupts off already, and no flags to save.
template <bool irqs_off = false>
static __always_inline __no_lock_analysis struct rq *lock_task_rq(struct task_struct *p, unsigned long *flags)
{
	for (;;) {
		if (!irqs_off)
			local_irq_save(*flags);
		unsigned int cpu = task_cpu(p);
		struct rq *rq = cpu_rq(cpu);
		spin_lock(&rq->lock);
		if (likely(task_cpu(p) == cpu))
			return rq;
		unlock_task_rq<irqs_off>(rq, irqs_off ? 0 : *flags);
	}
}

KAPI __no_lock_analysis struct rq *task_rq_lock(struct task_struct *p, unsigned long *flags)
{
	return lock_task_rq(p, flags);
}

KAPI void task_rq_unlock(struct rq *rq, unsigned long *flags) { spin_unlock_irqrestore(&rq->lock, *flags); }

// this_rq_lock's body, inline in the yield.
static __always_inline __no_lock_analysis struct rq *lock_this_rq(void)
{
	local_irq_disable();
	struct rq *rq = this_rq();
	spin_lock(&rq->lock);
	return rq;
}

KAPI struct rq *this_rq_lock(void) { return lock_this_rq(); }

KAPI void double_rq_lock(struct rq *rq1, struct rq *rq2)
{
	BUG_ON(!irqs_disabled());
	if (rq1 == rq2) {
		spin_lock(&rq1->lock);
	} else if (rq1 < rq2) {
		spin_lock(&rq1->lock);
		spin_lock(&rq2->lock);
	} else {
		spin_lock(&rq2->lock);
		spin_lock(&rq1->lock);
	}
	update_rq_clock(rq1);
	update_rq_clock(rq2);
}

KAPI void double_rq_unlock(struct rq *rq1, struct rq *rq2)
{
	spin_unlock(&rq1->lock);
	if (rq1 != rq2)
		spin_unlock(&rq2->lock);
}

KAPI void double_lock_balance(struct rq *this_rq, struct rq *busiest)
{
	BUG_ON(!irqs_disabled());
	if (unlikely(!spin_trylock(&busiest->lock))) {
		if (busiest < this_rq) {
			spin_unlock(&this_rq->lock);
			spin_lock(&busiest->lock);
			spin_lock(&this_rq->lock);
		} else {
			spin_lock(&busiest->lock);
		}
	}
}

// ---- weights, priorities, queueing ----------------------------------------------

KAPI void set_load_weight(struct task_struct *p)
{
	if (task_has_rt_policy(p)) {
		p->se.load.weight = WEIGHT_RT;
		p->se.load.inverse_weight = WMULT_RT;
		return;
	}
	if (p->policy == SCHED_IDLE) {
		p->se.load.weight = WEIGHT_IDLEPRIO;
		p->se.load.inverse_weight = WMULT_IDLEPRIO;
		return;
	}
	p->se.load.weight = prio_to_weight[p->static_priority - MAX_RT_PRIO];
	p->se.load.inverse_weight = prio_to_wmult[p->static_priority - MAX_RT_PRIO];
}

static int normal_prio(struct task_struct *p)
{
	return task_has_rt_policy(p) ? MAX_RT_PRIO - 1 - (int)p->realtime_priority : p->static_priority;
}

// A boosted or real-time value stays.
KAPI int effective_prio(struct task_struct *p)
{
	p->normal_priority = normal_prio(p);
	if (!rt_prio(p->prio))
		return p->normal_priority;
	return p->prio;
}

// Delay accounting as p is switched in: how long it waited since it was
// queued, and one more run.
static __always_inline void sched_info_arrive(struct rq *rq, struct task_struct *p)
{
	struct sched_info *si = &p->sched_info;
	if (si->last_queued) {
		si->run_delay += rq->clock - si->last_queued;
		si->last_queued = 0;
	}
	si->pcount++;
}

// off_queue: the caller has seen the task's entity off its queue, as a
// wake-up does. Such a task went to sleep while it ran, and the switch
// that last ran it cleared its queueing stamp (delay accounting is set at
// boot, before any task is queued): the stamp needs no test then.
template <bool off_queue = false>
static __always_inline void __enqueue(struct rq *rq, struct task_struct *p, int wakeup)
{
	if (delayacct_on && (off_queue || !p->sched_info.last_queued))
		p->sched_info.last_queued = rq->clock;
	// Most tasks are fair ones: their class's operation inline, which
	// marks the task's entity queued itself.
	if (likely(p->sched_class == &fair_sched_class)) {
		cfs::enqueue_task<off_queue>(rq, p, wakeup);
	} else {
		p->sched_class->enqueue_task(rq, p, wakeup);
		p->se.queued = 1;
	}
}

static __always_inline void __dequeue(struct rq *rq, struct task_struct *p, int sleep)
{
	if (likely(p->sched_class == &fair_sched_class)) {
		cfs::dequeue_task(rq, p);
	} else {
		p->sched_class->dequeue_task(rq, p, sleep);
		p->se.queued = 0;
	}
}

KAPI void enqueue_task(struct rq *rq, struct task_struct *p, int wakeup) { __enqueue(rq, p, wakeup); }
KAPI void dequeue_task(struct rq *rq, struct task_struct *p, int sleep) { __dequeue(rq, p, sleep); }

// The runqueue's load is a sum of task weights for the balancer, never
// divided by: its inverse is never computed and stays 0, so a change of
// the weight leaves nothing stale to clear.
KAPI void inc_nr_running(struct task_struct *p, struct rq *rq)
{
	rq->nr_running++;
	rq->load.weight += p->se.load.weight;
}

KAPI void dec_nr_running(struct task_struct *p, struct rq *rq)
{
	rq->nr_running--;
	rq->load.weight -= p->se.load.weight;
}

// The environment's CPU is busy from its first runnable task to its last;
// only the end of an idle stretch needs the time.
static inline void ve_running_inc(struct task_struct *p)
{
	struct ve_cpu_stats *st = ve_stats(p, task_cpu(p));
	if (st && st->nr_running++ == 0)
		ve_stop_idle(p->ve_task_info.owner_env, task_cpu(p), read_cycles());
}


// The environment's counters are found once per call: a task's place in
// its environment's per-CPU record is that of the runqueue it is on.
static __always_inline struct ve_cpu_stats *ve_stats_on(struct rq *rq, struct task_struct *p,
							 struct ve_cpu_stats *rq_st)
{
	return likely((int)task_cpu(p) == rq->cpu) ? rq_st : ve_stats(p, task_cpu(p));
}

// now: the cycle counter, read by the caller; own_rq: rq is known to be
// the one of p's CPU, as a wake-up finds it; off_queue: the caller has
// seen p's entity off its queue, as a wake-up has too.
template <bool off_queue = false>
static __always_inline void activate_at(struct rq *rq, struct task_struct *p, int wakeup, u64 now,
					bool own_rq = false) __requires(rq->lock)
{
	write_wakeup_cycles(p, now);
	// The environment's counters are looked up where they are counted,
	// which keeps no pointer across the enqueue: mostly the sleep was an
	// interruptible one, and the look-up is made once.
	if (p->state == TASK_UNINTERRUPTIBLE) {
		rq->nr_uninterruptible--;
		if (struct ve_cpu_stats *st = ve_stats(p, rq->cpu))
			st->nr_unint--;
	}
	__enqueue<off_queue>(rq, p, wakeup);
	rq->nr_running++;
	rq->load.weight += p->se.load.weight;
	struct ve_cpu_stats *run_st = ve_stats(p, own_rq ? rq->cpu : (int)task_cpu(p));
	if (run_st && run_st->nr_running++ == 0)
		ve_stop_idle(p->ve_task_info.owner_env, task_cpu(p), now);
}

static __always_inline void activate(struct rq *rq, struct task_struct *p, int wakeup) __requires(rq->lock)
{
	activate_at(rq, p, wakeup, read_cycles());
}

// st: ve_stats(p, rq->cpu), found by the caller; state: p's, read by the
// caller under the lock (no one else changes it then); own_rq: rq is known
// to be the one of p's CPU, as for the task running there. Only the start
// of an idle stretch reads the time.
static __always_inline void deactivate_st(struct rq *rq, struct task_struct *p, int sleep,
					  struct ve_cpu_stats *st, long state, bool own_rq = false)
	__requires(rq->lock)
{
	// Most sleeps are interruptible ones: their test first. A dying task,
	// or one in none of the other two states, counts nowhere: one test
	// passes them by.
	if (state == TASK_INTERRUPTIBLE) {
		rq->nr_sleeping++;
	} else if (state & (TASK_UNINTERRUPTIBLE | TASK_STOPPED)) {
		if (state == TASK_UNINTERRUPTIBLE) {
			if (st)
				st->nr_unint++;
			rq->nr_uninterruptible++;
		} else if (state == TASK_STOPPED) {
			rq->nr_stopped++;
		}
	}
	struct ve_cpu_stats *run_st = own_rq ? st : ve_stats_on(rq, p, st);
	if (run_st && --run_st->nr_running == 0)
		ve_strt_idle(p->ve_task_info.owner_env, task_cpu(p), read_cycles());
	__dequeue(rq, p, sleep);
	rq->nr_running--;
	rq->load.weight -= p->se.load.weight;
}

static __always_inline void deactivate(struct rq *rq, struct task_struct *p, int sleep) __requires(rq->lock)
{
	deactivate_st(rq, p, sleep, ve_stats(p, rq->cpu), p->state);
}

KAPI void activate_task(struct rq *rq, struct task_struct *p, int wakeup) { activate(rq, p, wakeup); }
KAPI void deactivate_task(struct rq *rq, struct task_struct *p, int sleep) { deactivate(rq, p, sleep); }

// Keeps the task's place relative to its group queue's floor when it
// changes CPU. Inline in fork, which sets every child's CPU.
static __always_inline void move_task_cpu(struct task_struct *p, unsigned int new_cpu)
{
	struct task_group *tg = task_group_of(p);
	unsigned int old_cpu = task_cpu(p);
	struct cfs_rq *new_cfs = tg->cfs_rq[new_cpu];
	// Staying on the CPU is no shift: the floor is the same one.
	if (old_cpu != new_cpu)
		p->se.virtual_runtime -= tg->cfs_rq[old_cpu]->min_virtual_runtime - new_cfs->min_virtual_runtime;
	p->se.queue = new_cfs;
	p->se.parent = tg->se[new_cpu];
	task_thread_info(p)->cpu = new_cpu;
}

KAPI void set_task_cpu(struct task_struct *p, unsigned int new_cpu) { move_task_cpu(p, new_cpu); }

KAPI int task_curr(const struct task_struct *p) { return cpu_curr(task_cpu(p)) == p; }
KAPI int idle_cpu(int cpu) { return cpu_curr(cpu) == cpu_rq(cpu)->idle; }
KAPI struct task_struct *idle_task(int cpu) { return cpu_rq(cpu)->idle; }

// ---- rescheduling requests ------------------------------------------------------

KAPI void resched_task(struct task_struct *p)
{
	BUG_ON(!spin_is_locked(&task_rq(p)->lock));
	if (unlikely(test_tsk_thread_flag(p, TIF_NEED_RESCHED)))
		return;
	set_tsk_thread_flag(p, TIF_NEED_RESCHED);
	int cpu = task_cpu(p);
	if (cpu == (int)smp_processor_id())
		return;
	// The flag must be visible before the polling test.
	smp_mb();
	if (!(task_thread_info(p)->status & TS_POLLING))
		smp_ops.smp_send_reschedule(cpu);
}

KAPI void resched_cpu(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long flags;
	local_irq_save(flags);
	if (spin_trylock(&rq->lock)) {
		resched_task(cpu_curr(cpu));
		spin_unlock(&rq->lock);
	}
	local_irq_restore(flags);
}

KAPI void wake_up_idle_cpu(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	if (cpu == (int)smp_processor_id() || rq->curr != rq->idle)
		return;
	set_tsk_thread_flag(rq->idle, TIF_NEED_RESCHED);
	smp_mb();
	if (!(task_thread_info(rq->idle)->status & TS_POLLING))
		smp_ops.smp_send_reschedule(cpu);
}

// ---- process creation -------------------------------------------------------------

KAPI void __sched_fork(struct task_struct *p)
{
	p->se.run_start = 0;
	p->se.total_runtime = 0;
	p->se.slice_start_runtime = 0;
	p->se.queued = 0;
	INIT_LIST_HEAD(&p->rt_link);
	INIT_LIST_HEAD(&p->preempt_notifiers);
	p->state = TASK_RUNNING;
}

// On the parent's CPU. No domain carries the fork-balancing flag, so the
// child starts where its parent runs.
KAPI void sched_fork(struct task_struct *p, int clone_flags)
{
	__sched_fork(p);
	move_task_cpu(p, smp_processor_id());
	p->prio = current->normal_priority;
	if (!rt_prio(p->prio))
		p->sched_class = &fair_sched_class;
	if (delayacct_on) {
		p->sched_info.pcount = 0;
		p->sched_info.run_delay = 0;
		p->sched_info.last_queued = 0;
	}
	p->ve_task_info.sleep_cycles = read_cycles();
}

KAPI void wake_up_new_task(struct task_struct *p, unsigned long clone_flags)
{
	unsigned long flags;
	struct rq *rq = lock_task_rq(p, &flags);
	rq_lock_held(rq);
	BUG_ON(p->state != TASK_RUNNING);
	if (likely((int)smp_processor_id() == rq->cpu))
		advance_rq_clock(rq);
	p->prio = effective_prio(p);

	const struct sched_class *curr_class = rq->curr->sched_class;
	// The fair class has its task_new: no need to look.
	bool fair = p->sched_class == &fair_sched_class;
	if (!(likely(fair) || p->sched_class->task_new) || !current->se.queued) {
		activate(rq, p, 0);
	} else {
		if (likely(fair)) {
			cfs::task_new(rq, p);
			// The fair test's only outcome, a reschedule of the
			// running task, has just been asked for.
			if (likely(curr_class == &fair_sched_class && !rt_prio(p->prio)))
				curr_class = nullptr;
		} else {
			p->sched_class->task_new(rq, p);
		}
		inc_nr_running(p, rq);
		ve_running_inc(p);
	}
	if (curr_class)
		curr_class->check_preempt_curr(rq, p);
	task_rq_unlock(rq, &flags);
}

// ---- preemption notifiers ----------------------------------------------------------

// Notifiers registered on any task: mostly none, and then a switch tests
// this instead of two tasks' lists. A task counts its own before it lists
// them, so every CPU it runs on later sees the count.
static atomic_t preempt_notifiers_in_use = ATOMIC_INIT(0);

KAPI void preempt_notifier_register(struct preempt_notifier *notifier)
{
	atomic_inc(&preempt_notifiers_in_use);
	list_add(&notifier->link, &current->preempt_notifiers);
}

KAPI void preempt_notifier_unregister(struct preempt_notifier *notifier)
{
	list_del(&notifier->link);
	atomic_dec(&preempt_notifiers_in_use);
}

KAPI void fire_sched_in_preempt_notifiers(struct task_struct *curr)
{
	if (likely(!atomic_read(&preempt_notifiers_in_use)))
		return;
	struct preempt_notifier *n;
	list_for_each_entry(n, &curr->preempt_notifiers, link) n->ops->sched_in(n, smp_processor_id());
}

KAPI void fire_sched_out_preempt_notifiers(struct task_struct *curr, struct task_struct *next)
{
	if (likely(!atomic_read(&preempt_notifiers_in_use)))
		return;
	struct preempt_notifier *n;
	list_for_each_entry(n, &curr->preempt_notifiers, link) n->ops->sched_out(n, next);
}

// ---- counters ---------------------------------------------------------------------

// The sums over CPUs read each runqueue without its lock: a moment's total.
KAPI __no_lock_analysis unsigned long nr_running(void)
{
	unsigned long sum = 0;
	for (int i = 0; i < NR_CPUS; i++)
		if (cpu_online(i))
			sum += cpu_rq(i)->nr_running;
	return sum;
}

static long sum_possible(unsigned long rq::*field)
{
	long sum = 0;
	for (int i = 0; i < NR_CPUS; i++)
		if (cpu_possible(i))
			sum += (long)(cpu_rq(i)->*field);
	return sum;
}

KAPI unsigned long nr_uninterruptible(void)
{
	long sum = sum_possible(&rq::nr_uninterruptible);
	return sum < 0 ? 0 : (unsigned long)sum;
}

KAPI unsigned long nr_stopped(void)
{
	long sum = sum_possible(&rq::nr_stopped);
	return sum < 0 ? 0 : (unsigned long)sum;
}

KAPI unsigned long nr_sleeping(void)
{
	long sum = sum_possible(&rq::nr_sleeping);
	return sum < 0 ? 0 : (unsigned long)sum;
}

KAPI unsigned long long nr_context_switches(void)
{
	unsigned long long sum = 0;
	for (int i = 0; i < NR_CPUS; i++)
		if (cpu_possible(i))
			sum += cpu_rq(i)->nr_context_switches;
	return sum;
}

KAPI unsigned long nr_iowait(void)
{
	unsigned long sum = 0;
	for (int i = 0; i < NR_CPUS; i++)
		if (cpu_possible(i))
			sum += atomic_read(&cpu_rq(i)->nr_iowait);
	return sum;
}

KAPI __no_lock_analysis unsigned long nr_active(void)
{
	long running = 0, unint = 0;
	for (int i = 0; i < NR_CPUS; i++) {
		if (!cpu_online(i))
			continue;
		running += cpu_rq(i)->nr_running;
		unint += (long)cpu_rq(i)->nr_uninterruptible;
	}
	if (unint < 0)
		unint = 0;
	return running + unint;
}

// ---- the tick -----------------------------------------------------------------------

// Entry i decays with 2^i; rounding up on increase keeps it from sticking
// one below a constant load.
KAPI void update_cpu_load(struct rq *rq)
{
	unsigned long this_load = rq->load.weight;
	rq->load_updates++;
	for (int i = 0, scale = 1; i < 5; i++, scale += scale) {
		unsigned long old_load = rq->cpu_load[i];
		unsigned long new_load = this_load;
		if (new_load > old_load)
			new_load += scale - 1;
		rq->cpu_load[i] = (old_load * (scale - 1) + new_load) >> i;
	}
}

KAPI void scheduler_tick(void)
{
	int cpu = smp_processor_id();
	struct rq *rq = cpu_rq(cpu);
	struct task_struct *curr = rq->curr;

	spin_lock(&rq->lock);
	__update_rq_clock(rq);
	if (unlikely(rq->clock < rq->last_tick_clock + TICK_NSEC_SCHED))
		rq->clock = rq->last_tick_clock + TICK_NSEC_SCHED;
	rq->last_tick_clock = rq->clock;
	rq->clock_headroom = TICK_NSEC_SCHED + 1;
	update_cpu_load(rq);
	if (curr != rq->idle)
		curr->sched_class->task_tick(rq, curr);
	spin_unlock(&rq->lock);
	rq->idle_at_last_tick = idle_cpu(cpu);
	trigger_load_balance(rq, cpu);
}

// ---- wake-ups -----------------------------------------------------------------------

// An idle CPU, or one already running more than one task, keeps the task;
// otherwise the first idle CPU of its wake-idle levels (siblings) may take it.
// The loads read here are hints, read without the runqueues' locks.
static __always_inline __no_lock_analysis int idle_sibling(int cpu, struct task_struct *p)
{
	if (idle_cpu(cpu) || cpu_rq(cpu)->nr_running > 1)
		return cpu;
	struct sched_domain *sd;
	for_each_domain(cpu, sd) {
		if (!(sd->flags & SD_WAKE_IDLE))
			break;
		cpumask_t tmp;
		cpus_and(tmp, sd->span, p->cpus_allowed);
		int i;
		for_each_cpu_mask(i, tmp)
			if (idle_cpu(i))
				return i;
	}
	return cpu;
}

KAPI __no_lock_analysis int wake_idle(int cpu, struct task_struct *p) { return idle_sibling(cpu, p); }

static __no_lock_analysis unsigned long cpu_avg_load_per_task(int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long n = rq->nr_running;
	return n ? rq->load.weight / n : SCHED_LOAD_SCALE;
}

// The waker's CPU for a task it wakes: a synchronous waker is about to
// sleep, so its CPU is as good as idle and the pair stays together there,
// sharing its cache, instead of the woken one moving to an idle sibling.
static __always_inline int waker_cpu(int this_cpu_id, struct task_struct *p, int sync)
{
	return sync ? this_cpu_id : idle_sibling(this_cpu_id, p);
}

// Where a woken task should run: the waker's CPU when the wake-affine
// test says its cache is worth little where it was and the waker's CPU is
// not busier; else its own CPU; either may then hand it to an idle sibling,
// but for the waker's own CPU after a synchronous wake-up.
static noinline int select_wakeup_cpu_other(struct rq *rq, struct task_struct *p, int sync)
{
	int cpu = task_cpu(p);
	int this_cpu_id = smp_processor_id();
	int new_cpu = cpu;

	if (cpu == this_cpu_id)
		return waker_cpu(this_cpu_id, p, sync);
	if (!cpu_isset(this_cpu_id, p->cpus_allowed))
		return idle_sibling(new_cpu, p);

	struct sched_domain *sd, *this_sd = nullptr;
	for_each_domain(this_cpu_id, sd) {
		if (cpu_isset(cpu, sd->span)) {
			this_sd = sd;
			break;
		}
	}
	if (this_sd) {
		int idx = this_sd->wake_idx;
		unsigned int imbalance = 100 + (this_sd->imbalance_pct - 100) / 2;
		unsigned long load = source_load(cpu, idx);
		unsigned long this_load = target_load(this_cpu_id, idx);

		if (this_sd->flags & SD_WAKE_AFFINE) {
			// A task that has not run for a while brings no cache along.
			if (sync && !task_hot(p, rq->clock))
				return waker_cpu(this_cpu_id, p, sync);
			unsigned long tl = this_load;
			if (sync)
				tl -= current->se.load.weight;
			if ((tl <= load && tl + target_load(cpu, idx) <= cpu_avg_load_per_task(this_cpu_id)) ||
			    100 * (tl + p->se.load.weight) <= imbalance * load)
				return waker_cpu(this_cpu_id, p, sync);
		} else if ((this_sd->flags & SD_WAKE_BALANCE) && imbalance * this_load <= 100 * load) {
			return idle_sibling(this_cpu_id, p);
		}
	}
	return idle_sibling(new_cpu, p);
}

// The synchronous wake-up on the task's own CPU, as a pipe's is mostly,
// decided before anything is saved for the rest.
static noinline int select_wakeup_cpu(struct rq *rq, struct task_struct *p, int sync)
{
	if (sync && task_cpu(p) == smp_processor_id())
		return task_cpu(p);
	return select_wakeup_cpu_other(rq, p, sync);
}

// try_to_wake_up's body. irqs_off: the caller runs with interrupts off,
// as the wait-queue walks do under their queue's lock, and the runqueue
// lock is taken and given back without saving and restoring the flags.
// Moves between runqueue locks as the task changes CPU: not analysed.
template <bool irqs_off>
static __always_inline __no_lock_analysis int wake_up_task(struct task_struct *p, unsigned int state, int sync)
{
	unsigned long flags = 0;
	int success = 0;
	struct rq *rq = lock_task_rq<irqs_off>(p, &flags);

	if (!(p->state & state))
		goto out;
	if (p->se.queued)
		goto out_running;

	// A task still switching away stays where it is; with one possible
	// CPU there is no other place to choose.
	if (nr_cpu_ids > 1 && !task_curr(p)) {
		int cpu = task_cpu(p);
		int new_cpu = select_wakeup_cpu(rq, p, sync);
		if (new_cpu != cpu) {
			set_task_cpu(p, new_cpu);
			unlock_task_rq<irqs_off>(rq, flags);
			rq = lock_task_rq<irqs_off>(p, &flags);
			if (!(p->state & state))
				goto out;
			if (p->se.queued)
				goto out_running;
		}
	}

	u64 now;
	if (likely((int)smp_processor_id() == rq->cpu))
		advance_rq_clock_to(rq, sched_clock_cycles(&now));
	else
		now = read_cycles();
	activate_at<true>(rq, p, 1, now, true);
	if (struct task_struct *curr = rq->curr;
	    likely(curr->sched_class == &fair_sched_class && p->sched_class == &fair_sched_class)) {
		// The class follows the priority: a fair task's is never a
		// real-time one, and the fair test needs no look at it.
		cfs::check_preempt_fair_task(rq, curr, p);
	} else if (curr->sched_class == &fair_sched_class) {
		cfs::check_preempt_wakeup(rq, p);
	} else {
		curr->sched_class->check_preempt_curr(rq, p);
	}
	success = 1;
out_running:
	p->state = TASK_RUNNING;
out:
	unlock_task_rq<irqs_off>(rq, flags);
	return success;
}

KAPI int try_to_wake_up(struct task_struct *p, unsigned int state, int sync) { return wake_up_task<false>(p, state, sync); }

KAPI int try_to_wake_up_irqs_off(struct task_struct *p, unsigned int state, int sync)
{
	return wake_up_task<true>(p, state, sync);
}

KAPI int wake_up_process(struct task_struct *p) { return try_to_wake_up(p, TASK_ALL, 0); }
KAPI int wake_up_state(struct task_struct *p, unsigned int state) { return try_to_wake_up(p, state, 0); }

KAPI int default_wake_function(wait_queue_t *curr, unsigned mode, int sync, void *key)
{
	return try_to_wake_up((struct task_struct *)curr->private_, mode, sync);
}

KAPI void kick_process(struct task_struct *p)
{
	int cpu = task_cpu(p);
	if (cpu != (int)smp_processor_id() && task_curr(p))
		smp_ops.smp_send_reschedule(cpu);
}

// ---- schedule() -----------------------------------------------------------------------

// this_rq() in one load and one add. Through RELOC_HIDE the runqueues'
// address becomes a value of its own, which schedule() keeps in a stack
// slot across its loop and reloads each time round.
static __always_inline struct rq *switch_rq(void)
{
#ifndef __KAVIX_HOSTED_TEST
	struct rq *rq;
	__asm__("movl %%fs:%1, %0\n\taddl %2, %0" : "=r"(rq) : "m"(per_cpu__this_cpu_off), "i"(&per_cpu__runqueues));
	return rq;
#else
	return this_rq();
#endif
}

static void __schedule_bug(struct task_struct *prev)
{
	printk(KERN_ERR "BUG: scheduling while atomic: %s/%d/0x%08x\n", prev->comm, prev->pid, preempt_count());
	dump_stack();
}

static inline struct task_struct *pick_next_task(struct rq *rq) __requires(rq->lock)
{
	// Only fair tasks runnable: ask the fair class directly. The root
	// queue counts group entities, not tasks, so it cannot tell: no
	// real-time task queued is what says so.
	if (likely(!rq->rt.rt_nr_running)) {
		if (struct task_struct *p = fair_sched_class.pick_next_task(rq))
			return p;
	}
	for (const struct sched_class *c = &rt_sched_class;; c = c->next)
		if (struct task_struct *p = c->pick_next_task(rq))
			return p;
}

// Kernel threads own no address space: they borrow the one the previous
// task left loaded, with a reference on its record that the switch away
// from them gives back once the next task runs.
// cpu: rq's, which schedule() keeps at hand.
static __always_inline void switch_address_space(struct rq *rq, int cpu, struct task_struct *prev,
						 struct task_struct *next)
{
	struct mm_struct *mm = next->mm, *oldmm = prev->active_mm;
	if (!mm) {
		next->active_mm = oldmm;
		atomic_inc(&oldmm->mm_count);
		enter_lazy_tlb(oldmm, next);
	} else {
		switch_mm_on(cpu, oldmm, mm);
	}
	if (!prev->mm) {
		prev->active_mm = nullptr;
		rq->mm_to_drop = oldmm;
	}
}

static __always_inline __no_lock_analysis void finish_switch(struct rq *rq, struct task_struct *prev)
{
	struct mm_struct *mm = rq->mm_to_drop;
	rq->mm_to_drop = nullptr;
	long prev_state = prev->state;
	// __switch_to has left the lazy CPU mode that context_switch entered.
	spin_unlock_irq(&rq->lock);
	// The count's test first: current is found only when some task has
	// notifiers at all.
	if (unlikely(atomic_read(&preempt_notifiers_in_use)))
		fire_sched_in_preempt_notifiers(current);
	if (mm)
		mmdrop(mm);
	if (unlikely(prev_state == TASK_DEAD)) {
		kprobe_flush_task(prev);
		put_task_struct(prev);
	}
}

// linked: the caller is compiled without a frame pointer (__sched_no_frame),
// so the switch pushes the address of the record its prologue left: the
// caller's ebp, saved first, right below the return address, the two words
// the wait-channel walk reads as a frame record (the boot self tests' wait
// channel of a task asleep in wait_for_completion checks the walk through
// it).
template <bool linked>
static __always_inline void context_switch(struct rq *rq, int cpu, struct task_struct *prev, struct task_struct *next)
{
	fire_sched_out_preempt_notifiers(prev, next);
	arch_enter_lazy_cpu_mode();
	switch_address_space(rq, cpu, prev, next);
	if constexpr (linked)
		switch_to_linked(prev, next, prev, (unsigned long)__builtin_dwarf_cfa() - 2 * sizeof(long));
	else
		switch_to(prev, next, prev);
	// On next's stack now; prev is the task that ran before. The
	// runqueue is this CPU's, found through the per-CPU segment.
	finish_switch(switch_rq(), prev);
}

// The runqueue lock taken here is released by the switch's finish in the
// task switched to: a hand-over the lock analysis cannot follow.
//
// to_user: prev is on its way back to user mode, so it is runnable, holds
// no big kernel lock and is no idle task, and the return path tests for a
// further reschedule itself: the tests of those, here and once prev runs
// again, cannot fire.
template <bool to_user>
static __always_inline __no_lock_analysis void schedule_body(void)
{
need_resched:
	struct rq *rq = switch_rq();
	int cpu = rq->cpu;
	rcu_qsctr_inc(cpu);
	struct task_struct *prev = rq->curr;
	// Which of prev's two switch counts this switch adds to: a flag,
	// where a pointer to the count took a register, or a stack slot,
	// from here to the switch.
	bool voluntary = false;

	if (!to_user && prev->lock_depth >= 0)
		__release_kernel_lock();
	if (unlikely((preempt_count() & ~PREEMPT_ACTIVE) && !prev->exit_state))
		__schedule_bug(prev);
	if (unlikely(prof_on == SCHED_PROFILING))
		profile_hit(SCHED_PROFILING, __builtin_return_address(0));

	// The return to user mode comes with interrupts off: the entry code
	// disables them before its test of the work flags, and again before
	// each repeat of the call.
	if (!to_user)
		local_irq_disable();
	// The counter read here ends prev's run and starts next's.
	u64 now;
	advance_rq_clock_to(rq, sched_clock_cycles(&now));
	spin_lock(&rq->lock);
	// prev is the task running here: its flags are reached from the
	// stack pointer, which the preemption count's tests have at hand,
	// one load nearer than through prev.
	struct thread_info *prev_ti = current_thread_info();
	clear_bit(TIF_NEED_RESCHED, &prev_ti->flags);
	// One look-up of the environment's counters serves the sleep and the
	// switch's accounting. On the way to user mode there is no sleep: the
	// look-up waits for the charge, and nothing is kept across the pick.
	struct ve_cpu_stats *prev_st = to_user ? nullptr : ve_stats(prev, cpu);

	// Nothing but prev itself changes its state while its runqueue is
	// locked: one read serves the test and the deactivation. (A wake-up
	// may set it once idle_balance has let the lock go.)
	long prev_state = to_user ? TASK_RUNNING : prev->state;
	if (prev_state && !(preempt_count() & PREEMPT_ACTIVE)) {
		// Most sleeps are interruptible ones, and mostly no signal is
		// pending: a hint on the signal test alone keeps the state's
		// test in line.
		bool signalled = (prev_state & TASK_INTERRUPTIBLE) && test_bit(TIF_SIGPENDING, &prev_ti->flags);
		if (likely(!signalled))
			deactivate_st(rq, prev, 1, prev_st, prev_state, true);
		else
			prev->state = TASK_RUNNING;
		voluntary = true;
	}

	// Nothing left here: try to pull work from a busier CPU first. That
	// time is still prev's.
	if (!to_user && unlikely(!rq->nr_running)) {
		idle_balance(cpu, rq);
		now = read_cycles();
	}

	// A task preempted on its way to user mode is still queued: the fair
	// class has a task to give then.
	struct task_struct *next;
	if (likely(prev->sched_class == &fair_sched_class && !rq->rt.rt_nr_running)) {
		next = cfs::put_prev_pick_next<to_user>(rq, prev);
		if (!to_user && unlikely(!next))
			next = pick_next_task(rq);
	} else {
		prev->sched_class->put_prev_task(rq, prev);
		next = pick_next_task(rq);
	}

	// The idle task is never queued, and nobody reads its count: it
	// needs no test of its own.
	if (delayacct_on)
		sched_info_arrive(rq, next);

	// prev's environment is charged for its run up to now (the idle task
	// charges none).
	bool prev_idle = !to_user && prev == rq->idle;
	auto charge_prev_env = [&] {
		if (to_user)
			prev_st = ve_stats(prev, cpu);
		if (prev_st)
			prev_st->used_time += now - prev->ve_task_info.run_start_cycles;
	};
	if (likely(prev != next)) {
		if (!prev_idle)
			charge_prev_env();
		rq->nr_context_switches++;
		rq->curr = next;
		if (voluntary)
			prev->nvcsw++;
		else
			prev->nivcsw++;

		prev->ve_task_info.sleep_cycles = now;
		if (to_user || (prev->state == TASK_RUNNING && !prev_idle))
			write_wakeup_cycles(prev, now); // preempted: waiting from now on
		// How long next waited since its wake-up or preemption, for the
		// host and for the environment it acts for.
		// A task woken from another CPU after the counter was read above
		// ends its wait and starts its run at a fresh read.
		u64 woken = next->ve_task_info.wakeup_cycles;
		if (woken) {
			if (likely(now > woken)) {
				account_sched_latency(next, cpu, now - woken);
			} else {
				now = read_cycles();
				if (now > woken)
					account_sched_latency(next, cpu, now - woken);
			}
		}
		next->ve_task_info.run_start_cycles = now;
		clear_wakeup_cycles(next);

		context_switch<!to_user>(rq, cpu, prev, next); // unlocks the runqueue
	} else {
		// Charged up to now and running on. A task switched away has
		// its stamp set again when it next runs, before anything reads
		// it: only the one that stays needs it here.
		if (!prev_idle) {
			charge_prev_env();
			prev->ve_task_info.run_start_cycles = now;
		}
		spin_unlock_irq(&rq->lock);
	}

	if (to_user)
		return;
	// Back on this task's own stack, whose thread record prev_ti still is.
	if (unlikely(prev_ti->task->lock_depth >= 0))
		__reacquire_kernel_lock();
	if (unlikely(test_bit(TIF_NEED_RESCHED, &prev_ti->flags)))
		goto need_resched;
}

KAPI __no_lock_analysis void __sched_no_frame schedule(void) { schedule_body<false>(); }
KAPI __no_lock_analysis void __sched_no_frame schedule_user_return(void) { schedule_body<true>(); }

KAPI __no_lock_analysis void finish_task_switch(struct rq *rq, struct task_struct *prev) { finish_switch(rq, prev); }

// The first code of a forked task, entered from ret_from_fork with the
// runqueue still locked by the switch that brought it here; a fault on the
// set-child-tid word only loses the store.
KAPI __no_lock_analysis void schedule_tail(struct task_struct *prev)
{
	finish_switch(this_rq(), prev);
	if (current->set_child_tid)
		(void)put_user(task_pid_vnr(current), current->set_child_tid);
}

KAPI int in_sched_functions(unsigned long addr)
{
	extern char __sched_text_start[], __sched_text_end[];
	return in_lock_functions(addr) ||
	       (addr >= (unsigned long)__sched_text_start && addr < (unsigned long)__sched_text_end);
}

// ---- voluntary rescheduling, yield, timed and I/O sleeps ----------------------------

KAPI int __sched __cond_resched(void)
{
	do {
		add_preempt_count(PREEMPT_ACTIVE);
		schedule();
		sub_preempt_count(PREEMPT_ACTIVE);
	} while (need_resched());
	return 1;
}

KAPI int __sched cond_resched(void)
{
	if (need_resched() && !(preempt_count() & PREEMPT_ACTIVE) && system_state == SYSTEM_RUNNING) {
		__cond_resched();
		return 1;
	}
	return 0;
}

KAPI __no_lock_analysis int __sched cond_resched_lock(spinlock_t *lock)
{
	if (need_resched() && system_state == SYSTEM_RUNNING) {
		spin_unlock(lock);
		__cond_resched();
		spin_lock(lock);
		return 1;
	}
	return 0;
}

KAPI int __sched cond_resched_softirq(void)
{
	BUG_ON(!in_softirq());
	if (need_resched() && system_state == SYSTEM_RUNNING) {
		local_bh_enable();
		__cond_resched();
		local_bh_disable();
		return 1;
	}
	return 0;
}

KAPI void __sched console_conditional_schedule(void)
{
	if (console_may_schedule)
		cond_resched();
}

KAPI __no_lock_analysis long sys_sched_yield(void)
{
	struct rq *rq = lock_this_rq();
	if (likely(current->sched_class == &fair_sched_class))
		cfs::yield_task(rq);
	else
		current->sched_class->yield_task(rq);
	// Drop the lock without the interrupt enable: schedule() takes both.
	spin_unlock(&rq->lock);
	local_irq_enable();
	schedule();
	return 0;
}

KAPI void __sched yield(void)
{
	set_current_state(TASK_RUNNING);
	sys_sched_yield();
}

KAPI void process_timeout(unsigned long data) { wake_up_process((struct task_struct *)data); }

KAPI signed long __sched schedule_timeout(signed long timeout)
{
	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		schedule();
		return timeout;
	}
	if (timeout < 0) {
		printk(KERN_ERR "schedule_timeout: wrong timeout value %lx\n", (unsigned long)timeout);
		dump_stack();
		current->state = TASK_RUNNING;
		return 0;
	}
	unsigned long expire = timeout + jiffies;
	struct timer_list timer;
	init_timer(&timer);
	timer.function = process_timeout;
	timer.data = (unsigned long)current;
	__mod_timer(&timer, expire);
	schedule();
	del_timer_sync(&timer);
	long left = (long)(expire - jiffies);
	return left < 0 ? 0 : left;
}

KAPI signed long __sched schedule_timeout_interruptible(signed long timeout)
{
	__set_current_state(TASK_INTERRUPTIBLE);
	return schedule_timeout(timeout);
}

KAPI signed long __sched schedule_timeout_uninterruptible(signed long timeout)
{
	__set_current_state(TASK_UNINTERRUPTIBLE);
	return schedule_timeout(timeout);
}

// The task may wake on another CPU: the count is given back to the runqueue
// it was taken from; its environment's count moves with it (only the sum
// over CPUs means anything).
template <typename Sleep> static long io_wait(Sleep sleep)
{
	struct rq *rq = cpu_rq(smp_processor_id());
	struct task_struct *p = current;
	delayacct_set_flag(DELAYACCT_PF_BLKIO);
	delayacct_blkio_start();
	atomic_inc(&rq->nr_iowait);
	if (struct ve_cpu_stats *st = ve_stats(p, task_cpu(p)))
		st->nr_iowait++;
	long ret = sleep();
	if (struct ve_cpu_stats *st = ve_stats(p, task_cpu(p)))
		st->nr_iowait--;
	atomic_dec(&rq->nr_iowait);
	delayacct_blkio_end();
	delayacct_clear_flag(DELAYACCT_PF_BLKIO);
	return ret;
}

KAPI void __sched io_schedule(void)
{
	io_wait([] {
		schedule();
		return 0L;
	});
}

KAPI long __sched io_schedule_timeout(long timeout)
{
	return io_wait([timeout] { return schedule_timeout(timeout); });
}

KAPI void wait_task_inactive(struct task_struct *p)
{
	for (;;) {
		while (task_curr(p))
			cpu_relax();
		unsigned long flags;
		struct rq *rq = task_rq_lock(p, &flags);
		int running = task_curr(p);
		int queued = p->se.queued;
		task_rq_unlock(rq, &flags);
		if (unlikely(running)) {
			cpu_relax();
			continue;
		}
		if (unlikely(queued)) {
			schedule_timeout_uninterruptible(1);
			continue;
		}
		return;
	}
}

// ---- completions ----------------------------------------------------------------------

KAPI void complete(struct completion *x)
{
	unsigned long flags;
	spin_lock_irqsave(&x->wait.lock, flags);
	x->done++;
	wake_queue_walk<false, true>(&x->wait, TASK_NORMAL, 1, 0, nullptr);
	spin_unlock_irqrestore(&x->wait.lock, flags);
}

KAPI void complete_all(struct completion *x)
{
	unsigned long flags;
	spin_lock_irqsave(&x->wait.lock, flags);
	x->done += 0x7FFFFFFFU;
	__wake_up_common(&x->wait, TASK_NORMAL, 0, 0, nullptr);
	spin_unlock_irqrestore(&x->wait.lock, flags);
}

// Returns the time left (at least 1) with one count consumed, 0 on timeout,
// -ERESTARTSYS when a signal interrupted an interruptible wait.
static __always_inline long wait_for_common(struct completion *x, long timeout, int state)
{
	if (unlikely(need_resched())) // cond_resched's own first test, without the call
		cond_resched();
	spin_lock_irq(&x->wait.lock);
	if (!x->done) {
		DECLARE_WAITQUEUE(wait, current);
		wait.flags |= WQ_FLAG_EXCLUSIVE;
		__add_wait_queue_tail(&x->wait, &wait);
		do {
			if (state == TASK_INTERRUPTIBLE && signal_pending(current)) {
				__remove_wait_queue(&x->wait, &wait);
				spin_unlock_irq(&x->wait.lock);
				return -ERESTARTSYS;
			}
			__set_current_state(state);
			spin_unlock_irq(&x->wait.lock);
			if (timeout == MAX_SCHEDULE_TIMEOUT)
				schedule(); // schedule_timeout's own shortcut, without the call
			else
				timeout = schedule_timeout(timeout);
			spin_lock_irq(&x->wait.lock);
			if (!timeout) {
				__remove_wait_queue(&x->wait, &wait);
				spin_unlock_irq(&x->wait.lock);
				return 0;
			}
		} while (!x->done);
		__remove_wait_queue(&x->wait, &wait);
	}
	x->done--;
	spin_unlock_irq(&x->wait.lock);
	return timeout ? timeout : 1;
}

KAPI void __sched wait_for_completion(struct completion *x)
{
	wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE);
}

KAPI unsigned long __sched wait_for_completion_timeout(struct completion *x, unsigned long timeout)
{
	return wait_for_common(x, timeout, TASK_UNINTERRUPTIBLE);
}

KAPI int __sched wait_for_completion_interruptible(struct completion *x)
{
	long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE);
	return t == -ERESTARTSYS ? (int)t : 0;
}

KAPI long __sched wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout)
{
	return wait_for_common(x, timeout, TASK_INTERRUPTIBLE);
}

// ---- the old sleep-on calls ----------------------------------------------------------

static long __sched sleep_on_common(wait_queue_head_t *q, int state, long timeout)
{
	wait_queue_t wait;
	init_waitqueue_entry(&wait, current);
	__set_current_state(state);
	unsigned long flags;
	spin_lock_irqsave(&q->lock, flags);
	__add_wait_queue(q, &wait);
	// Interrupts stay off until schedule() takes the runqueue lock, so a
	// wake-up cannot slip in between.
	spin_unlock(&q->lock);
	timeout = schedule_timeout(timeout);
	spin_lock_irq(&q->lock);
	__remove_wait_queue(q, &wait);
	spin_unlock_irqrestore(&q->lock, flags);
	return timeout;
}

KAPI void __sched interruptible_sleep_on(wait_queue_head_t *q)
{
	sleep_on_common(q, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

KAPI long __sched interruptible_sleep_on_timeout(wait_queue_head_t *q, signed long timeout)
{
	return sleep_on_common(q, TASK_INTERRUPTIBLE, timeout);
}

KAPI void __sched sleep_on(wait_queue_head_t *q) { sleep_on_common(q, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }

KAPI long __sched sleep_on_timeout(wait_queue_head_t *q, signed long timeout)
{
	return sleep_on_common(q, TASK_UNINTERRUPTIBLE, timeout);
}

// ---- priorities, policies and CPU masks of kernel threads ---------------------------

// Requeues p around a change of its weight or class: dequeued, changed,
// queued again, and the CPU told when the change makes it more urgent.
template <typename Change> static void requeue_changed(struct task_struct *p, Change change)
{
	unsigned long flags;
	struct rq *rq = task_rq_lock(p, &flags);
	rq_lock_held(rq);
	update_rq_clock(rq);
	int queued = p->se.queued;
	int running = task_curr(p);
	if (running)
		p->sched_class->put_prev_task(rq, p);
	if (queued) {
		dequeue_task(rq, p, 0);
		dec_nr_running(p, rq);
	}
	int old_prio = p->prio;
	change();
	if (running)
		p->sched_class->set_curr_task(rq);
	if (queued) {
		enqueue_task(rq, p, 0);
		inc_nr_running(p, rq);
		if (running) {
			if (p->prio > old_prio)
				resched_curr(rq);
		} else {
			rq->curr->sched_class->check_preempt_curr(rq, p);
		}
	}
	task_rq_unlock(rq, &flags);
}

KAPI void set_user_nice(struct task_struct *p, long nice)
{
	if (nice < -20 || nice > 19 || TASK_NICE(p) == nice)
		return;
	requeue_changed(p, [p, nice] {
		p->static_priority = NICE_TO_PRIO(nice);
		if (!task_has_rt_policy(p))
			set_load_weight(p);
		p->prio = effective_prio(p);
	});
}

// A fair task's turn is its place in virtual time: just before the first
// entity of its queue it runs next, however many tasks woke before it (a
// crowd of allocators waking from their short waits, each placed up to a
// latency period below the floor, would otherwise keep it behind them for
// as long as they churn). A task already first keeps its place. A
// round-robin task gets a second's slice.
KAPI void sched_give_full_slice(struct task_struct *p)
{
	requeue_changed(p, [p] {
		if (p->policy == SCHED_RR)
			p->rr_slice = HZ;
		if (p->sched_class != &fair_sched_class)
			return;
		struct cfs_rq *q = p->se.queue;
		u64 turn = q->min_virtual_runtime;
		const struct sched_entity *first = cfs::first_entity(q);
		if (first && (s64)(first->virtual_runtime - turn) <= 0)
			turn = first->virtual_runtime - 1;
		if ((s64)(p->se.virtual_runtime - turn) > 0)
			p->se.virtual_runtime = turn;
	});
}

KAPI int task_prio(const struct task_struct *p) { return p->prio - MAX_RT_PRIO; }
KAPI int task_nice(const struct task_struct *p) { return TASK_NICE(p); }

// A task off its queue takes the policy and real-time priority given.
KAPI void __setscheduler(struct rq *rq, struct task_struct *p, int policy, int prio)
{
	BUG_ON(p->se.queued);
	p->policy = policy;
	p->realtime_priority = prio;
	p->normal_priority = normal_prio(p);
	// A lent priority stays while it is the better one.
	p->prio = rt_mutex_getprio(p);
	p->sched_class = rt_prio(p->prio) ? &rt_sched_class : &fair_sched_class;
	if (policy == SCHED_RR && !p->rr_slice)
		p->rr_slice = DEF_TIMESLICE;
	set_load_weight(p);
}

// The kernel's own policy changes (no permission checks): 0 or -EINVAL.
KAPI int sched_setscheduler(struct task_struct *p, int policy, struct sched_param *param)
{
	int prio = param->sched_priority;
	bool rt = policy == SCHED_FIFO || policy == SCHED_RR;
	if (!rt && policy != SCHED_NORMAL && policy != SCHED_BATCH && policy != SCHED_IDLE)
		return -EINVAL;
	if (prio < 0 || prio > MAX_USER_RT_PRIO - 1 || rt != (prio != 0))
		return -EINVAL;
	{
		// A boosted task keeps the better of its boost and its new
		// priority; the locks it waits for are re-sorted afterwards.
		SpinIrqSaveGuard pi_guard(&p->pi_lock);
		requeue_changed(p, [p, policy, prio] { __setscheduler(task_rq(p), p, policy, prio); });
	}
	rt_mutex_adjust_pi(p);
	return 0;
}

// Priority inheritance: the class follows the lent priority.
KAPI void rt_mutex_setprio(struct task_struct *p, int prio)
{
	BUG_ON(prio < 0 || prio > MAX_PRIO);
	requeue_changed(p, [p, prio] {
		p->prio = prio;
		p->sched_class = rt_prio(prio) ? &rt_sched_class : &fair_sched_class;
	});
}

// ---- idle tasks and start-up ----------------------------------------------------------

KAPI void init_idle(struct task_struct *idle, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	__sched_fork(idle);
	idle->se.run_start = sched_clock();
	idle->prio = idle->normal_priority = MAX_PRIO;
	idle->cpus_allowed = cpumask_of_cpu(cpu);
	idle->se.queue = &rq->cfs;
	idle->se.parent = nullptr;
	task_thread_info(idle)->cpu = cpu;

	unsigned long flags;
	spin_lock_irqsave(&rq->lock, flags);
	rq->curr = rq->idle = idle;
	spin_unlock_irqrestore(&rq->lock, flags);

	task_thread_info(idle)->preempt_count = 0;
	idle->sched_class = &idle_sched_class;
}

KAPI void init_idle_bootup_task(struct task_struct *idle) { idle->sched_class = &idle_sched_class; }

KAPI void __init sched_init(void)
{
	int highest_cpu = 0;
	for (int i = 0; i < NR_CPUS; i++) {
		if (!cpu_possible(i))
			continue;
		struct rq *rq = cpu_rq(i);
		*rq = {};
		spin_lock_init(&rq->lock);
		rq->clock = 1;
		rq->clock_headroom = rq_clock_headroom(rq);
		init_cfs_rq(&rq->cfs);
		rq->cfs.runqueue = rq;
		INIT_LIST_HEAD(&rq->group_queues);
		rq->next_balance_time = jiffies;
		rq->cpu = i;
		INIT_LIST_HEAD(&rq->migration_requests);
		atomic_set(&rq->nr_iowait, 0);
		init_rt_rq(&rq->rt);
		init_task_group_cpu(i);
		highest_cpu = i;
	}

	set_load_weight(&init_task);
	INIT_LIST_HEAD(&init_task.preempt_notifiers);
	nr_cpu_ids = highest_cpu + 1;

	open_softirq(SCHED_SOFTIRQ, run_rebalance_domains, nullptr);

	// The boot task becomes this CPU's idle task, but runs the rest of
	// start-up in the fair class.
	init_idle(current, smp_processor_id());
	current->sched_class = &fair_sched_class;
	current->se.queue = init_task_group.cfs_rq[smp_processor_id()];
	current->se.parent = init_task_group.se[smp_processor_id()];
	fairsched_init_early();
}

static int __init isolated_cpu_setup(char *str)
{
	int ints[NR_CPUS + 1];
	get_options(str, ARRAY_SIZE(ints), ints);
	cpus_clear(cpu_isolated_map);
	for (int i = 1; i <= ints[0]; i++)
		if (ints[i] >= 0 && ints[i] < NR_CPUS)
			cpu_set(ints[i], cpu_isolated_map);
	return 1;
}
__setup("isolcpus=", isolated_cpu_setup);
