// See lock_fakes.h.
#include "lock_fakes.h"
#include "hosted.h"
#include <kavix/spinlock.h>
#include <kavix/sched.h>
#include <asm/paravirt.h>
#include <asm/thread_info.h>

namespace fakes {
int spin_depth, bh_depth;
thread_info caller;
void set_current(task_struct *t, int cpu)
{
	caller.task = t;
	caller.cpu = cpu;
}
} // namespace fakes

namespace {
unsigned long flags_word = 0x200;
unsigned long save_fl() { return flags_word; }
void restore_fl(unsigned long f) { flags_word = f; }
void irq_disable() { flags_word &= ~0x200UL; }
void irq_enable() { flags_word |= 0x200UL; }
void nop() {}
} // namespace

extern "C" {
struct pv_irq_ops pv_irq_ops = {nop, save_fl, restore_fl, irq_disable, irq_enable, nop, nop};
struct thread_info *kt_current_thread_info = &fakes::caller;

void _spin_lock(spinlock_t *l) { fakes::spin_depth++; l->slock = 0; }
void _spin_unlock(spinlock_t *l) { fakes::spin_depth--; l->slock = 1; }
unsigned long _spin_lock_irqsave(spinlock_t *l)
{
	unsigned long f = save_fl();
	irq_disable();
	_spin_lock(l);
	return f;
}
void _spin_unlock_irqrestore(spinlock_t *l, unsigned long f)
{
	_spin_unlock(l);
	restore_fl(f);
}
void _spin_lock_irq(spinlock_t *l) { irq_disable(); _spin_lock(l); }
void _spin_unlock_irq(spinlock_t *l) { _spin_unlock(l); irq_enable(); }
void local_bh_disable(void) { fakes::bh_depth++; }
void local_bh_enable(void) { fakes::bh_depth--; }
}
