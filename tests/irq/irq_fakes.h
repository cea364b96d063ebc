// What the interrupt units need from the rest of the kernel, faked for the
// unit tests: interrupt flag, locks, the current task, allocation, sleeping.
// Tests include this without the kernel's task headers, which clash with the
// C library's.
#pragma once

namespace irqfake {
extern int locks_held;
extern bool fail_alloc;
extern int allocations;		    // live kmalloc'd objects
extern int bad_irq_acks;	    // ack_bad_irq calls
extern unsigned int last_bad_irq;
// Runs during each msleep (probing's waits), with the slept time.
extern void (*on_msleep)(unsigned int msecs);
// The interrupted task's execution environment and beancounter, and the host's.
void set_task_context(void *env, void *ub);
void *task_env();
void *task_ub();
void *host_env();
void *host_ub();
bool irqs_on();
void set_irqs(bool on);
void reset();
} // namespace irqfake
