// Fakes shared by the beancounter and environment tests (see bc_fakes.h):
// the interrupt table, the current task and the lock-text bounds.
#include <cstdlib>
#include <cstring>
#include "hosted.h"
#include "bc_fakes.h"
#include <kavix/sched.h>
#include <asm/paravirt.h>
#include <asm/thread_info.h>

namespace bcfake {
struct task_struct task;
unsigned long irq_flags = 0x200;
thread_info ti;
void reset_task()
{
	__builtin_memset(&task, 0, sizeof(task));
	ti.task = &task;
}
unsigned long save_fl() { return irq_flags; }
void restore_fl(unsigned long f) { irq_flags = f; }
void irq_disable() { irq_flags &= ~0x200UL; }
void irq_enable() { irq_flags |= 0x200UL; }
void nop() {}
} // namespace bcfake

extern "C" {
struct pv_irq_ops pv_irq_ops = {bcfake::nop, bcfake::save_fl, bcfake::restore_fl, bcfake::irq_disable,
				 bcfake::irq_enable, bcfake::nop, bcfake::nop};
struct thread_info *kt_current_thread_info = &bcfake::ti;
void local_bh_disable(void) {}
void local_bh_enable(void) {}
void local_bh_enable_ip(unsigned long) {}
char __lock_text_start[1], __lock_text_end[1];

}
