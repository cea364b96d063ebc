// Interrupt context: the per-CPU interrupt statistics whose first word is the
// softirq pending mask, and the brackets every hard-interrupt handler runs in.
#pragma once

#include <kavix/compiler.h>
#include <kavix/types.h>
#include <kavix/preempt.h>
#include <kavix/smp.h>
#include <asm/atomic.h>

// One cache line per CPU. Each counter belongs to the handler that counts it.
typedef struct {
	unsigned int __softirq_pending; // bit n: softirq n raised on this CPU
	unsigned int __nmi_count;
	unsigned int apic_timer_irqs;
	unsigned int irq0_irqs;
	unsigned int irq_resched_count;
	unsigned int irq_call_count;
	unsigned int irq_tlb_count;
	unsigned int irq_thermal_count;
	unsigned int irq_spurious_count;
} __aligned(64) irq_cpustat_t;
static_assert(sizeof(irq_cpustat_t) == 64);

KAPI irq_cpustat_t irq_stat[NR_CPUS];

#define __IRQ_STAT(cpu, member) (irq_stat[cpu].member)

// Global error counters shown by the interrupt listing.
KAPI atomic_t irq_err_count;
KAPI atomic_t irq_mis_count;

KAPI void irq_enter(void);
KAPI void irq_exit(void);
