// Single-threaded stand-ins for interrupt flags, spinlocks, bottom halves and
// the current thread, shared by the unit tests of the core-kernel units that
// take locks but do not test them. Counters show that every lock is released.
#pragma once

struct thread_info;
struct task_struct;

namespace fakes {
extern int spin_depth;       // spinlocks held now
extern bool irqs_on_at_release; // the interrupt flag when the last spinlock was released
extern thread_info &caller;  // what current_thread_info() returns: the fake processor's thread
extern int bh_depth;
// Makes t the current task on cpu.
void set_current(task_struct *t, int cpu);
} // namespace fakes
