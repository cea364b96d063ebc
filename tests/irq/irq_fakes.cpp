// See irq_fakes.h.
#include <cstdlib>
#include <cstring>

#include "irq_fakes.h"
#include "hosted.h"
#include "stubs.h"
#include <kavix/sched.h>
#include <kavix/spinlock.h>
#include <kavix/semaphore.h>
#include <kavix/interrupt.h>
#include <kavix/ve.h>
#include <kavix/beancounter.h>
#include <kavix/rcupdate.h>
#include <kavix/cpumask.h>
#include <asm/irqflags.h>
#include <asm/thread_info.h>
#include "fake_cpu.h"

namespace irqfake {
int locks_held;
bool fail_alloc;
int allocations;
int bad_irq_acks;
unsigned int last_bad_irq;
void (*on_msleep)(unsigned int msecs);
// The one task of these tests. reset() ties it to the fake CPU's thread_info in both directions,
// through ti.task and task.stack.
static task_struct task;
static thread_info &ti = fakecpu::thread;

// The pointers arrive untyped so that tests need no kernel task headers. The casts rely on the
// caller passing a ve_struct and a user_beancounter, in that order.
void set_task_context(void *env, void *ub)
{
	task.ve_task_info.exec_env = static_cast<ve_struct *>(env);
	task.task_bc.exec_bc = static_cast<user_beancounter *>(ub);
}
void *task_env() { return task.ve_task_info.exec_env; }
void *task_ub() { return task.task_bc.exec_bc; }
void *host_env();
void *host_ub();
bool irqs_on() { return fakecpu::irqs_enabled(); }
void set_irqs(bool on) { fakecpu::set_irqs(on); }

void reset()
{
	locks_held = 0;
	fail_alloc = false;
	allocations = 0;
	bad_irq_acks = 0;
	last_bad_irq = ~0u;
	stubs::dump_stack_calls = 0;
	on_msleep = nullptr;
	fakecpu::set_irqs(true);
	ti.task = &task;
	ti.cpu = 0;
	ti.preempt_count = 0;
	task.stack = &ti;
	task.ve_task_info.exec_env = nullptr;
	task.task_bc.exec_bc = nullptr;
}
} // namespace irqfake

using namespace irqfake;

extern "C" {
struct ve_struct ve0;
struct user_beancounter ub0;
struct rcu_data rcu_cpu_data[NR_CPUS], rcu_bh_cpu_data[NR_CPUS];
unsigned long __per_cpu_offset[NR_CPUS];
// Only CPU 0 is online, so an affinity mask of CPUs 0 and 1 shrinks to CPU 0 alone.
cpumask_t cpu_online_map = CPU_MASK_CPU0;
cpumask_t cpu_possible_map = CPU_MASK_CPU0;
volatile unsigned long jiffies;

// Nothing spins here. The counter must be back at 0 when a test ends, which the fixture checks in
// TearDown.
void _spin_lock(spinlock_t *l) { locks_held++; l->slock = 0; }
void _spin_unlock(spinlock_t *l) { locks_held--; l->slock = 1; }
unsigned long _spin_lock_irqsave(spinlock_t *l)
{
	unsigned long f;
	local_irq_save(f);
	_spin_lock(l);
	return f;
}
void _spin_unlock_irqrestore(spinlock_t *l, unsigned long f)
{
	_spin_unlock(l);
	local_irq_restore(f);
}

void *kmalloc(size_t size, gfp_t)
{
	if (fail_alloc)
		return nullptr;
	// Counted only past the failure switch, so a refused allocation leaves the balance with kfree
	// unchanged.
	allocations++;
	return calloc(1, size);
}
void kfree(const void *p)
{
	// Freeing null is legal and must not lower the count.
	if (p)
		allocations--;
	free(const_cast<void *>(p));
}

void __print_symbol(const char *fmt, unsigned long address) {}
void ack_bad_irq(unsigned int irq)
{
	bad_irq_acks++;
	last_bad_irq = irq;
}

// Uncontended only: one probe at a time in these tests.
void __down(struct semaphore *sem) { abort(); }
void __up(struct semaphore *sem) {}
int __down_interruptible(struct semaphore *sem) { abort(); }
int __down_trylock(struct semaphore *sem) { abort(); }
void __udelay(unsigned long usecs) {}
}

// Defined down here because ve0 and ub0 are declared only after the namespace closes.
void *irqfake::host_env() { return &ve0; }
void *irqfake::host_ub() { return &ub0; }

extern "C" {
void msleep(unsigned int msecs)
{
	// The hook lets a test fire interrupts in the middle of a wait. Without one the wait returns
	// at once, so probing costs no real time.
	if (on_msleep)
		on_msleep(msecs);
}

// The architecture's do_softirq without the stack switch.
void do_softirq(void)
{
	// Softirqs must not start inside an interrupt or another softirq. After reset() the preempt
	// count is 0, so this check lets the call through.
	if (in_interrupt())
		return;
	IrqSaveGuard irqs;
	if (local_softirq_pending())
		__do_softirq();
}

// The tick never stops here.
void tick_nohz_update_jiffies(void) {}
void tick_nohz_stop_sched_tick(void) {}
}

// The bitmap parsers' user-memory path, unused here.
extern "C" unsigned long copy_from_user(void *to, const void *from, unsigned long n) { return n; }
