// The architecture's side of signal delivery on the way back to user mode:
// do_notify_resume, run by the exit work loop, and the restart of system
// calls that a signal interrupted. Signal frames for user handlers build on
// this; until user programs can install handlers every signal takes its
// default action here.
#include <kavix/signal.h>
#include <kavix/sched.h>
#include <kavix/errno.h>
#include <asm/ptrace.h>
#include <asm/siginfo.h>
#include <asm/traps.h>
#include <asm/irqflags.h>

#define __NR_restart_syscall 0

static void do_signal(struct pt_regs *regs)
{
	// Only returns to user mode act on signals.
	if (!user_mode_vm(regs))
		return;

	siginfo_t info;
	struct k_sigaction ka;
	get_signal_to_deliver(&info, &ka, regs, nullptr);

	// Nothing was delivered: an interrupted call starts again.
	if (regs->orig_eax >= 0) {
		switch (regs->eax) {
		case -ERESTARTNOHAND:
		case -ERESTARTSYS:
		case -ERESTARTNOINTR:
			regs->eax = regs->orig_eax;
			regs->eip -= 2;
			break;
		case -ERESTART_RESTARTBLOCK:
			regs->eax = __NR_restart_syscall;
			regs->eip -= 2;
			break;
		}
	}
}

KAPI void do_notify_resume(struct pt_regs *regs, void *unused, u32 thread_info_flags)
{
	local_irq_enable();
	// The step over a system call traps once the call is done.
	if (thread_info_flags & _TIF_SINGLESTEP) {
		regs->eflags |= X86_EFLAGS_TF;
		clear_thread_flag(TIF_SINGLESTEP);
	}
	if (thread_info_flags & (_TIF_SIGPENDING | _TIF_RESTORE_SIGMASK))
		do_signal(regs);
	clear_thread_flag(TIF_IRET);
}
