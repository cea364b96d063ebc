// The i386 half of ptrace. Scaffolding: filled in when architecture ptrace is
// built; until then no tracee is stopped at system calls, and letting one go
// only clears the work bits that would do so.
#include <kavix/ptrace.h>
#include <kavix/sched.h>
#include <asm/traps.h>
#include <asm/ptrace.h>

KAPI int do_syscall_trace(struct pt_regs *, int) { return 0; }

KAPI void ptrace_disable(struct task_struct *child)
{
	clear_tsk_thread_flag(child, TIF_SINGLESTEP);
	clear_tsk_thread_flag(child, TIF_SYSCALL_EMU);
}
