// See lock_fakes.h. The interrupt flag and the current thread are the
// shared fake processor's (tests/support/fake_cpu.cpp).
#include "lock_fakes.h"
#include "hosted.h"
#include "fake_cpu.h"
#include <kavix/spinlock.h>
#include <kavix/sched.h>
#include <asm/irqflags.h>

namespace fakes {
// Acquiring adds one and releasing takes one off, with no floor, so a leaked lock leaves a depth
// above zero and a stray release one below it.
int spin_depth, bh_depth;
bool irqs_on_at_release;
thread_info &caller = fakecpu::thread;
void set_current(task_struct *t, int cpu)
{
	caller.task = t;
	caller.cpu = cpu;
}
} // namespace fakes

extern "C" {
// slock is 0 while held and 1 when free. Nothing spins here: taking a held lock succeeds at once
// and shows as a depth of 2.
void _spin_lock(spinlock_t *l) { fakes::spin_depth++; l->slock = 0; }
void _spin_unlock(spinlock_t *l)
{
	fakes::spin_depth--;
	// Sampled before _spin_unlock_irqrestore or _spin_unlock_irq touches the flag, so a caller
	// that kept interrupts off until the release leaves false here.
	fakes::irqs_on_at_release = fakecpu::irqs_enabled();
	l->slock = 1;
}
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
void _spin_lock_irq(spinlock_t *l) { local_irq_disable(); _spin_lock(l); }
void _spin_unlock_irq(spinlock_t *l) { _spin_unlock(l); local_irq_enable(); }
void _write_lock_irq(rwlock_t *) { local_irq_disable(); fakes::spin_depth++; }
void _write_unlock_irq(rwlock_t *)
{
	fakes::spin_depth--;
	local_irq_enable();
}
// A writer holds the lock alone: counted with the spinlocks.
unsigned long _write_lock_irqsave(rwlock_t *)
{
	unsigned long f;
	local_irq_save(f);
	fakes::spin_depth++;
	return f;
}
void _write_unlock_irqrestore(rwlock_t *, unsigned long f)
{
	fakes::spin_depth--;
	local_irq_restore(f);
}
void local_bh_disable(void) { fakes::bh_depth++; }
void local_bh_enable(void) { fakes::bh_depth--; }
}
