// Per-CPU kernel statistics: CPU time by kind (filled by the time accounting)
// and the count of every interrupt line (filled by the flow handlers).
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/irq.h>
#include <kavix/cpumask.h>
#include <asm/percpu.h>

struct cpu_usage_stat {
	u64 user;
	u64 nice;
	u64 system;
	u64 softirq;
	u64 irq;
	u64 idle;
	u64 iowait;
	u64 steal;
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
