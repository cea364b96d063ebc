// The preemption count of the current thread: preemption depth in bits 0-7,
// softirq depth in bits 8-15, hard-interrupt depth in bits 16-27.
#pragma once

#include <asm/thread_info.h>

#define PREEMPT_OFFSET 0x1
#define SOFTIRQ_OFFSET 0x100
#define HARDIRQ_OFFSET 0x10000
#define PREEMPT_MASK 0x000000ff
#define SOFTIRQ_MASK 0x0000ff00
#define HARDIRQ_MASK 0x0fff0000
#define PREEMPT_ACTIVE 0x10000000 // set by the scheduler while it preempts

#define preempt_count() (current_thread_info()->preempt_count)
#define add_preempt_count(v) (preempt_count() += (v))
#define sub_preempt_count(v) (preempt_count() -= (v))

#define hardirq_count() (preempt_count() & HARDIRQ_MASK)
#define softirq_count() (preempt_count() & SOFTIRQ_MASK)
#define irq_count() (preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK))
#define in_irq() (hardirq_count())
#define in_softirq() (softirq_count())
#define in_interrupt() (irq_count())
// Not allowed to sleep: in an interrupt, or preemption and page faults off.
#define in_atomic() ((preempt_count() & ~PREEMPT_ACTIVE) != 0)
