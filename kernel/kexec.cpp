// Crash kernels. Scaffolding: no crash kernel can be loaded yet, so a crash
// never hands over.
#include <kavix/kexec.h>
#include <kavix/kernel.h>
#include <kavix/preempt.h>
#include <kavix/sched.h>
#include <asm/traps.h>

KAPI void crash_kexec(struct pt_regs *regs) {}

// Whether an oops should hand over to the crash kernel: one in interrupt
// context, in the idle or first task, or with panic_on_oops set cannot be
// survived by killing the task.
KAPI int kexec_should_crash(struct task_struct *p)
{
	return in_interrupt() || !p->pid || p->pid == 1 || panic_on_oops;
}
