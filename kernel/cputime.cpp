// CPU time accounting: each tick is charged to the interrupted task and to
// its CPU's statistics as one kind of time, and to the task's environment;
// the environments' per-CPU counts of running, uninterruptible and I/O-
// waiting tasks, with the idle and I/O-wait cycles of each environment as
// it sees a CPU; the exact run time of a task and delay accounting's
// arrival stamps. The tick's charges run on their own CPU with interrupts
// off; environment counts change under the runqueue lock; idle times are
// read locklessly from any CPU through each record's sequence counter.
#include <kavix/tsacct_kern.h>
#include <kavix/kernel_stat.h>
#include <kavix/timer.h>
#include <kavix/sched.h>
#include <kavix/sched_rq.h>
#include <kavix/ve.h>
#include <kavix/preempt.h>
#include <kavix/smp.h>
#include <kavix/cpumask.h>
#include <asm/paravirt.h>

namespace {

inline u64 read_cycles(void) { return pv_cpu_ops.read_tsc(); }

inline struct ve_cpu_stats *ve_stats(struct ve_struct *ve, unsigned int cpu)
{
	return ve && ve->cpu_stats ? &ve->cpu_stats[cpu] : nullptr;
}

inline struct ve_cpu_stats *task_ve_stats(struct task_struct *p)
{
	return ve_stats(p->ve_task_info.owner_env, task_cpu(p));
}

// A sum over the online CPUs; per-CPU values may be negative (a task
// slept on one CPU and woke on another), their total may not.
int sum_online(struct ve_struct *ve, int ve_cpu_stats::*field)
{
	if (!ve || !ve->cpu_stats)
		return 0;
	int sum = 0;
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_online(cpu))
			sum += ve->cpu_stats[cpu].*field;
	return sum < 0 ? 0 : sum;
}

// The cycles of the stretch in progress, when there is one and it began
// before now.
inline u64 open_stretch(const struct ve_cpu_stats *st, u64 now)
{
	if (!st->strt_idle_time)
		return 0;
	s64 d = (s64)(now - st->strt_idle_time);
	return d > 0 ? (u64)d : 0;
}

} // namespace

// ---- the tick's charges ---------------------------------------------------------------

KAPI void account_user_time(struct task_struct *p, unsigned long cputime)
{
	struct cpu_usage_stat *cpustat = &kstat_this_cpu.cpustat;
	struct ve_cpu_stats *st = task_ve_stats(p);
	p->utime += cputime;
	if (TASK_NICE(p) > 0) {
		cpustat->nice += cputime;
		if (st)
			st->nice += cputime;
	} else {
		cpustat->user += cputime;
		if (st)
			st->user += cputime;
	}
}

KAPI void account_user_time_scaled(struct task_struct *p, unsigned long cputime) { p->utimescaled += cputime; }

KAPI void account_guest_time(struct task_struct *p, unsigned long cputime)
{
	struct cpu_usage_stat *cpustat = &kstat_this_cpu.cpustat;
	p->utime += cputime;
	p->gtime += cputime;
	cpustat->user += cputime;
	cpustat->guest += cputime;
}

KAPI void account_system_time(struct task_struct *p, int hardirq_offset, unsigned long cputime)
{
	// A tick that interrupted the guest itself (no interrupt or softirq
	// of ours in between) is the guest's time.
	if ((p->flags & PF_VCPU) && irq_count() == hardirq_offset) {
		account_guest_time(p, cputime);
		return;
	}
	struct cpu_usage_stat *cpustat = &kstat_this_cpu.cpustat;
	struct rq *rq = this_rq();
	p->stime += cputime;
	acct_update_integrals(p);
	if (struct ve_cpu_stats *st = task_ve_stats(p))
		st->system += cputime;
	if (hardirq_count() - hardirq_offset)
		cpustat->irq += cputime;
	else if (softirq_count())
		cpustat->softirq += cputime;
	else if (p != rq->idle)
		cpustat->system += cputime;
	else if (atomic_read(&rq->nr_iowait) > 0)
		cpustat->iowait += cputime;
	else
		cpustat->idle += cputime;
}

KAPI void account_system_time_scaled(struct task_struct *p, unsigned long cputime) { p->stimescaled += cputime; }

// Time a hypervisor ran something else on this CPU.
KAPI void account_steal_time(struct task_struct *p, unsigned long cputime)
{
	struct cpu_usage_stat *cpustat = &kstat_this_cpu.cpustat;
	struct rq *rq = this_rq();
	if (p == rq->idle) {
		p->stime += cputime;
		if (atomic_read(&rq->nr_iowait) > 0)
			cpustat->iowait += cputime;
		else
			cpustat->idle += cputime;
	} else {
		cpustat->steal += cputime;
	}
}

KAPI void account_process_tick(struct task_struct *p, int user_tick)
{
	if (user_tick) {
		account_user_time(p, 1);
		account_user_time_scaled(p, 1);
	} else {
		account_system_time(p, HARDIRQ_OFFSET, 1);
		account_system_time_scaled(p, 1);
	}
}

// ---- environments ------------------------------------------------------------------------

KAPI int nr_running_ve(struct ve_struct *ve) { return sum_online(ve, &ve_cpu_stats::nr_running); }
KAPI int nr_uninterruptible_ve(struct ve_struct *ve) { return sum_online(ve, &ve_cpu_stats::nr_unint); }
KAPI int nr_iowait_ve(struct ve_struct *ve) { return sum_online(ve, &ve_cpu_stats::nr_iowait); }

KAPI void ve_strt_idle(struct ve_struct *ve, unsigned int cpu, u64 cycles)
{
	struct ve_cpu_stats *st = ve_stats(ve, cpu);
	if (!st)
		return;
	write_seqcount_begin(&st->seq);
	st->strt_idle_time = cycles;
	write_seqcount_end(&st->seq);
}

// The stretch is booked as I/O wait when a task of the environment waits
// for I/O anywhere, else as idle time.
KAPI void ve_stop_idle(struct ve_struct *ve, unsigned int cpu, u64 cycles)
{
	struct ve_cpu_stats *st = ve_stats(ve, cpu);
	if (!st)
		return;
	write_seqcount_begin(&st->seq);
	if (u64 d = open_stretch(st, cycles)) {
		if (nr_iowait_ve(ve) > 0)
			st->iowait_time += d;
		else
			st->idle_time += d;
	}
	st->strt_idle_time = 0;
	write_seqcount_end(&st->seq);
}

// A closed total of the environment on a CPU, plus the stretch still open
// when owns_open_stretch(ve) says it belongs to that total.
template <typename OwnsOpen>
static u64 sample_stretch_total(struct ve_struct *ve, int cpu, u64 ve_cpu_stats::*total, OwnsOpen owns_open_stretch)
{
	struct ve_cpu_stats *st = ve_stats(ve, cpu);
	if (!st)
		return 0;
	u64 val;
	unsigned seq;
	do {
		seq = read_seqcount_begin(&st->seq);
		val = st->*total;
		if (st->strt_idle_time && owns_open_stretch(ve))
			val += open_stretch(st, read_cycles());
	} while (read_seqcount_retry(&st->seq, seq));
	return val;
}

// While a task of the environment sleeps uninterruptibly the CPU is not
// idle for it: the open stretch is left out.
KAPI u64 ve_sched_get_idle_time(struct ve_struct *ve, int cpu)
{
	return sample_stretch_total(ve, cpu, &ve_cpu_stats::idle_time,
				    [](struct ve_struct *v) { return nr_uninterruptible_ve(v) == 0; });
}

KAPI u64 ve_sched_get_iowait_time(struct ve_struct *ve, int cpu)
{
	return sample_stretch_total(ve, cpu, &ve_cpu_stats::iowait_time,
				    [](struct ve_struct *v) { return nr_iowait_ve(v) > 0; });
}

KAPI void ve_sched_attach(struct ve_struct *target)
{
	struct rq *rq = this_rq_lock();
	rq_lock_held(rq);
	unsigned int cpu = smp_processor_id();
	u64 now = read_cycles();
	struct ve_struct *old = current->ve_task_info.owner_env;
	if (struct ve_cpu_stats *st = ve_stats(old, cpu))
		if (--st->nr_running == 0)
			ve_strt_idle(old, cpu, now);
	if (struct ve_cpu_stats *st = ve_stats(target, cpu))
		if (st->nr_running++ == 0)
			ve_stop_idle(target, cpu, now);
	spin_unlock_irq(&rq->lock);
}

// ---- run time ------------------------------------------------------------------------------

KAPI u64 task_sched_runtime(struct task_struct *p)
{
	unsigned long flags;
	struct rq *rq = task_rq_lock(p, &flags);
	u64 ns = p->se.total_runtime;
	if (rq->curr == p) {
		update_rq_clock(rq);
		s64 delta = (s64)(rq->clock - p->se.run_start);
		if (delta > 0)
			ns += (u64)delta;
	}
	task_rq_unlock(rq, &flags);
	return ns;
}

