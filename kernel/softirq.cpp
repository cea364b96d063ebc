// Softirqs and bottom-half disabling. The softirq machinery itself (pending
// bits, handlers, ksoftirqd) is scaffolding until interrupt handling is built;
// disabling bottom halves already counts in the preemption count.
#include <kavix/start_kernel.h>
#include <kavix/bottom_half.h>
#include <kavix/preempt.h>

KAPI void softirq_init(void) {}
KAPI void spawn_ksoftirqd(void) {}

KAPI void local_bh_disable(void) { add_preempt_count(SOFTIRQ_OFFSET); }
KAPI void local_bh_enable(void) { sub_preempt_count(SOFTIRQ_OFFSET); }
KAPI void local_bh_enable_ip(unsigned long ip) { sub_preempt_count(SOFTIRQ_OFFSET); }
