// Softirqs and bottom-half disabling. The handler table and the per-CPU
// pending bits are here; processing them (do_softirq at interrupt exit and
// ksoftirqd) is scaffolding until interrupt handling is built. Disabling
// bottom halves already counts in the preemption count.
#include <kavix/start_kernel.h>
#include <kavix/bottom_half.h>
#include <kavix/interrupt.h>
#include <kavix/preempt.h>
#include <kavix/smp.h>
#include <asm/irqflags.h>

KAPI void softirq_init(void) {}
KAPI void spawn_ksoftirqd(void) {}

KAPI void local_bh_disable(void) { add_preempt_count(SOFTIRQ_OFFSET); }
KAPI void local_bh_enable(void) { sub_preempt_count(SOFTIRQ_OFFSET); }
KAPI void local_bh_enable_ip(unsigned long ip) { sub_preempt_count(SOFTIRQ_OFFSET); }

struct softirq_action softirq_vec[32] __aligned(64);

// Bit n: softirq n is raised on that CPU. Changed only by its own CPU with
// interrupts off.
static unsigned int softirq_pending[NR_CPUS];

KAPI unsigned int local_softirq_pending(void) { return softirq_pending[smp_processor_id()]; }

// Boot only: no locking against a softirq that runs the entry.
KAPI void open_softirq(int nr, void (*action)(struct softirq_action *), void *data)
{
	softirq_vec[nr].data = data;
	softirq_vec[nr].action = action;
}

KAPI void raise_softirq_irqoff(unsigned int nr) { softirq_pending[smp_processor_id()] |= 1U << nr; }

KAPI void raise_softirq(unsigned int nr)
{
	IrqSaveGuard irqs;
	raise_softirq_irqoff(nr);
}
