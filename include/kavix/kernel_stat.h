// Per-CPU kernel statistics: CPU time by kind (filled by the time accounting)
// and the count of every interrupt line (filled by the flow handlers).
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/irq.h>
#include <kavix/cpumask.h>
#include <asm/percpu.h>

// Ticks of each kind.
struct cpu_usage_stat {
	u64 user;
	u64 nice;
	u64 system;
	u64 softirq;
	u64 irq;
	u64 idle;
	u64 iowait;
	u64 steal;
	u64 guest;
};

struct kernel_stat {
	struct cpu_usage_stat cpustat;
	unsigned int irqs[NR_IRQS];
};

DECLARE_PER_CPU(struct kernel_stat, kstat);

#define kstat_cpu(cpu) per_cpu(kstat, cpu)
#define kstat_this_cpu __get_cpu_var(kstat)

// Interrupts of one line, all CPUs together.
static inline unsigned int kstat_irqs(unsigned int irq)
{
	unsigned int sum = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		sum += kstat_cpu(cpu).irqs[irq];
	return sum;
}

struct task_struct;

// The tick's charge: every tick goes to the interrupted task and its CPU
// as user, nice, system, interrupt, softirq, idle, I/O-wait, steal or guest
// time, and to the task's environment (kernel/cputime.cpp; the tick's own
// entry, account_process_tick, is in kavix/timer.h). hardirq_offset
// is the hard-interrupt depth the tick itself adds.
KAPI void account_user_time(struct task_struct *p, unsigned long cputime);
KAPI void account_user_time_scaled(struct task_struct *p, unsigned long cputime);
KAPI void account_system_time(struct task_struct *p, int hardirq_offset, unsigned long cputime);
KAPI void account_system_time_scaled(struct task_struct *p, unsigned long cputime);
KAPI void account_guest_time(struct task_struct *p, unsigned long cputime);
KAPI void account_steal_time(struct task_struct *p, unsigned long cputime);
