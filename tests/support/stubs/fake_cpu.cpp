// See fake_cpu.h.
#include "hosted.h"
#include "fake_cpu.h"
#include <asm/paravirt.h>
#include <asm/irqflags.h>

#ifndef __pvop
#define __pvop
#endif

namespace fakecpu {
struct thread_info thread;
static unsigned long flags = X86_EFLAGS_IF;
bool irqs_enabled() { return flags & X86_EFLAGS_IF; }
void set_irqs(bool on) { flags = on ? (flags | X86_EFLAGS_IF) : (flags & ~X86_EFLAGS_IF); }

static unsigned long __pvop save_fl() { return flags; }
// Puts back the whole saved word, not just a set bit: a section entered with interrupts off leaves
// them off, so nested save and restore pairs unwind in order.
static void __pvop restore_fl(unsigned long f) { flags = f; }
static void __pvop irq_disable() { flags &= ~X86_EFLAGS_IF; }
static void __pvop irq_enable() { flags |= X86_EFLAGS_IF; }
static void __pvop nop() {}
} // namespace fakecpu

extern "C" {
// Filled by position, so the order must follow the struct's members; the slots given nop change no
// flag.
struct pv_irq_ops pv_irq_ops = {fakecpu::nop, fakecpu::save_fl, fakecpu::restore_fl, fakecpu::irq_disable,
				fakecpu::irq_enable, fakecpu::nop, fakecpu::nop};
struct thread_info *kt_current_thread_info = &fakecpu::thread;
char __lock_text_start[1], __lock_text_end[1];
}
