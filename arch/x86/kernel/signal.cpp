// The i386 side of signal delivery: on the way back to user mode
// (do_notify_resume) a handled signal gets a frame on the user stack with
// the interrupted registers, FPU state and mask, and the program resumes in
// its handler; sigreturn and rt_sigreturn undo the frame. Interrupted system
// calls restart, fail with -EINTR or go through restart_syscall here. Also
// the i386 entry points of sigsuspend, the old sigaction and sigaltstack.
#include <kavix/signal.h>
#include <kavix/sched.h>
#include <kavix/errno.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/ptrace.h>
#include <kavix/personality.h>
#include <kavix/syscalls.h>
#include <kavix/mm_types.h>
#include <asm/ptrace.h>
#include <asm/siginfo.h>
#include <asm/sigcontext.h>
#include <asm/traps.h>
#include <asm/irqflags.h>
#include <asm/uaccess.h>
#include <asm/i387.h>
#include <asm/vdso.h>
#include <asm/processor.h>
#include <asm/asm-offsets.h>

#define __NR_restart_syscall 0
#define __NR_sigreturn 119
#define __NR_rt_sigreturn 173

// Everything but SIGKILL and SIGSTOP can be blocked.
#define _BLOCKABLE (~(sigmask(SIGKILL) | sigmask(SIGSTOP)))
// The flags a frame may hand back: CF PF AF ZF SF TF DF OF RF AC. Never IF,
// IOPL, NT or VM: a forged frame gains no privilege.
#define FIX_EFLAGS 0x50dd5

struct ucontext {
	unsigned long uc_flags;
	struct ucontext *uc_link;
	stack_t uc_stack;
	struct sigcontext uc_mcontext;
	sigset_t uc_sigmask;
};
static_assert(sizeof(struct ucontext) == 116 && __builtin_offsetof(struct ucontext, uc_sigmask) == 108);

// The classic frame: the handler gets the signal number as its argument.
struct sigframe {
	char *pretcode;
	int sig;
	struct sigcontext sc;
	struct _fpstate fpstate;
	unsigned long extramask[_NSIG_WORDS - 1];
	char retcode[8];
};
static_assert(sizeof(struct sigframe) == 732 && __builtin_offsetof(struct sigframe, fpstate) == 96 &&
	      __builtin_offsetof(struct sigframe, retcode) == 724);

// The real-time frame: number, record and context.
struct rt_sigframe {
	char *pretcode;
	int sig;
	struct siginfo *pinfo;
	void *puc;
	struct siginfo info;
	struct ucontext uc;
	struct _fpstate fpstate;
	char retcode[8];
};
static_assert(sizeof(struct rt_sigframe) == 892 && __builtin_offsetof(struct rt_sigframe, uc) == 144 &&
	      __builtin_offsetof(struct rt_sigframe, fpstate) == 260 &&
	      __builtin_offsetof(struct rt_sigframe, retcode) == 884);

// pop %eax; mov $__NR_sigreturn, %eax; int $0x80
static const unsigned char sigreturn_code[8] = {0x58, 0xb8, __NR_sigreturn, 0, 0, 0, 0xcd, 0x80};
// mov $__NR_rt_sigreturn, %eax; int $0x80
static const unsigned char rt_sigreturn_code[7] = {0xb8, __NR_rt_sigreturn, 0, 0, 0, 0xcd, 0x80};

// ---- contexts --------------------------------------------------------------------------

// One word into a frame whose range was checked: a fault there leaves by
// the label, so a frame costs its stores and no copy through a buffer.
#define frame_put(val, uaddr, fault)                                                                \
	asm goto("1:	movl %1, %0\n"                                                              \
		 EXTABLE_ENTRY(1b, %l2)                                                              \
		 : "=m"(*(u32 *)(uaddr))                                                             \
		 : "ri"((u32)(val))                                                                  \
		 :                                                                                   \
		 : fault)

// The context straight into the frame, the FPU state first. Every word,
// the selectors' padding included, is written: nothing of the kernel stack
// reaches the user frame. Non-zero on a fault.
static int setup_sigcontext(struct sigcontext *sc, struct _fpstate *fpstate, struct pt_regs *regs,
			    unsigned long mask)
{
	unsigned int gs;
	savesegment(gs, gs);
	int saved = save_i387(fpstate);
	if (saved < 0)
		return 1;
	struct thread_struct *thread = &current->thread;
	frame_put(gs & 0xffff, &sc->gs, fault);
	frame_put(regs->xfs & 0xffff, &sc->fs, fault);
	frame_put(regs->xes & 0xffff, &sc->es, fault);
	frame_put(regs->xds & 0xffff, &sc->ds, fault);
	frame_put(regs->edi, &sc->edi, fault);
	frame_put(regs->esi, &sc->esi, fault);
	frame_put(regs->ebp, &sc->ebp, fault);
	frame_put(regs->esp, &sc->esp, fault);
	frame_put(regs->ebx, &sc->ebx, fault);
	frame_put(regs->edx, &sc->edx, fault);
	frame_put(regs->ecx, &sc->ecx, fault);
	frame_put(regs->eax, &sc->eax, fault);
	frame_put(thread->trap_no, &sc->trapno, fault);
	frame_put(thread->error_code, &sc->err, fault);
	frame_put(regs->eip, &sc->eip, fault);
	frame_put(regs->xcs & 0xffff, &sc->cs, fault);
	frame_put(regs->eflags, &sc->eflags, fault);
	frame_put(regs->esp, &sc->esp_at_signal, fault);
	frame_put(regs->xss & 0xffff, &sc->ss, fault);
	frame_put(saved ? fpstate : nullptr, &sc->fpstate, fault);
	frame_put(mask, &sc->oldmask, fault);
	frame_put(thread->cr2, &sc->cr2, fault);
	return 0;
fault:
	return 1;
}
static_assert(sizeof(struct sigcontext) == 22 * 4, "every word of the context is stored");

// A word of a frame whose range was checked, as frame_put.
#define frame_get(var, uaddr, fault)                                                                \
	asm goto("1:	movl %1, %0\n"                                                              \
		 EXTABLE_ENTRY(1b, %l2)                                                              \
		 : "=r"(var)                                                                         \
		 : "m"(*(const u32 *)(uaddr))                                                        \
		 :                                                                                   \
		 : fault)

// Straight from the user frame into the registers; a fault stops it there
// (the caller kills the program). Non-zero on a fault.
static int restore_sigcontext(struct pt_regs *regs, const struct sigcontext *sc, long *peax)
{
	// A restart_syscall pending from before the signal must not run now.
	current_thread_info()->restart_block.fn = do_no_restart_syscall;

	u32 v, eax;
	struct _fpstate *fpstate;
	// A selector the processor refuses faults here or on the return to
	// user mode; both load a null selector instead.
	frame_get(v, &sc->gs, fault);
	loadsegment_safe(gs, (unsigned short)v);
	frame_get(v, &sc->fs, fault);
	regs->xfs = (unsigned short)v;
	frame_get(v, &sc->es, fault);
	regs->xes = (unsigned short)v;
	frame_get(v, &sc->ds, fault);
	regs->xds = (unsigned short)v;
	frame_get(regs->edi, &sc->edi, fault);
	frame_get(regs->esi, &sc->esi, fault);
	frame_get(regs->ebp, &sc->ebp, fault);
	frame_get(regs->esp, &sc->esp, fault);
	frame_get(regs->ebx, &sc->ebx, fault);
	frame_get(regs->edx, &sc->edx, fault);
	frame_get(regs->ecx, &sc->ecx, fault);
	frame_get(regs->eip, &sc->eip, fault);
	frame_get(v, &sc->cs, fault);
	regs->xcs = (unsigned short)v | 3;
	frame_get(v, &sc->ss, fault);
	regs->xss = (unsigned short)v | 3;
	frame_get(v, &sc->eflags, fault);
	regs->eflags = (regs->eflags & ~FIX_EFLAGS) | (v & FIX_EFLAGS);
	regs->orig_eax = -1; // no restart on this return
	// Segments and stack changed: never the sysexit return.
	set_thread_flag(TIF_IRET);
	frame_get(eax, &sc->eax, fault);
	frame_get(fpstate, &sc->fpstate, fault);

	{
		int err = 0;
		if (fpstate) {
			if (!access_ok(VERIFY_READ, fpstate, sizeof(struct _fpstate)))
				err = 1;
			else
				err = restore_i387(fpstate);
		} else if (current->flags & PF_USED_MATH) {
			// The handler removed the state: the program starts the FPU afresh.
			clear_fpu(current);
			current->flags &= ~PF_USED_MATH;
		}
		*peax = (long)eax;
		return err;
	}
fault:
	return 1;
}

// ---- frames -------------------------------------------------------------------------------

// Where a frame goes: the alternate stack when asked for and not already on
// it, the old stack-switch convention of a restorer without SA_RESTORER on a
// foreign stack segment, else below the interrupted stack; aligned so that
// the handler sees ((esp + 4) & 15) == 0.
static void *get_sigframe(struct k_sigaction *ka, struct pt_regs *regs, size_t frame_size)
{
	unsigned long esp = regs->esp;
	if (ka->sa.sa_flags & SA_ONSTACK) {
		if (sas_ss_flags(esp) == 0)
			esp = current->sas_ss_sp + current->sas_ss_size;
	} else if ((regs->xss & 0xffff) != __USER_DS && !(ka->sa.sa_flags & SA_RESTORER) && ka->sa.sa_restorer) {
		esp = (unsigned long)ka->sa.sa_restorer;
	}
	esp -= frame_size;
	esp = ((esp + 4) & -16UL) - 4;
	return (void *)esp;
}

// The number the program's execution domain uses for sig.
static int domain_signal(int sig)
{
	struct exec_domain *ed = current_thread_info()->exec_domain;
	if (ed && ed->signal_out_map && sig < 32)
		return (int)ed->signal_out_map[sig];
	return sig;
}

// Where the handler returns to: the program's restorer, else the vDSO's
// sigreturn routine, else (no vDSO mapped, "vdso=0") the frame's own code.
static char *return_address(struct k_sigaction *ka, unsigned long vdso_offset, char *retcode)
{
	if (ka->sa.sa_flags & SA_RESTORER)
		return (char *)ka->sa.sa_restorer;
	unsigned long vdso = current->mm ? (unsigned long)current->mm->context.vdso : 0;
	return vdso ? (char *)(vdso + vdso_offset) : retcode;
}

static void enter_handler(struct k_sigaction *ka, struct pt_regs *regs, void *frame)
{
	regs->esp = (unsigned long)frame;
	regs->eip = (unsigned long)ka->sa.sa_handler;
	regs->xds = __USER_DS;
	regs->xes = __USER_DS;
	regs->xss = __USER_DS;
	regs->xcs = __USER_CS;
	regs->eflags &= ~(X86_EFLAGS_TF | X86_EFLAGS_DF);
	// A tracer single-stepping the program sees the handler's first step.
	if (test_thread_flag(TIF_SINGLESTEP))
		ptrace_notify(SIGTRAP);
}

static int setup_frame(int sig, struct k_sigaction *ka, sigset_t *set, struct pt_regs *regs)
{
	struct sigframe *frame = (struct sigframe *)get_sigframe(ka, regs, sizeof(*frame));
	u32 retcode[2];
	static_assert(sizeof(retcode) == sizeof(frame->retcode) && sizeof(sigreturn_code) == sizeof(retcode));
	__builtin_memcpy(retcode, sigreturn_code, sizeof(retcode));
	static_assert(_NSIG_WORDS == 2, "one extra mask word");
	if (!access_ok(VERIFY_WRITE, frame, sizeof(*frame)) ||
	    setup_sigcontext(&frame->sc, &frame->fpstate, regs, set->sig[0]))
		goto fault;
	frame_put(return_address(ka, VDSO_SIGRETURN_OFFSET, frame->retcode), &frame->pretcode, fault);
	frame_put(domain_signal(sig), &frame->sig, fault);
	frame_put(set->sig[1], &frame->extramask[0], fault);
	frame_put(retcode[0], &frame->retcode[0], fault);
	frame_put(retcode[1], &frame->retcode[4], fault);
	enter_handler(ka, regs, frame);
	regs->eax = sig;
	regs->edx = 0;
	regs->ecx = 0;
	return 0;
fault:
	force_sigsegv(sig, current);
	return -EFAULT;
}

static int setup_rt_frame(int sig, struct k_sigaction *ka, siginfo_t *info, sigset_t *set, struct pt_regs *regs)
{
	struct rt_sigframe *frame = (struct rt_sigframe *)get_sigframe(ka, regs, sizeof(*frame));
	int usig = domain_signal(sig);
	char *ret = return_address(ka, VDSO_RT_SIGRETURN_OFFSET, frame->retcode);
	struct ucontext head;
	memset(&head, 0, offsetof(struct ucontext, uc_mcontext));
	head.uc_stack.ss_sp = (void *)current->sas_ss_sp;
	head.uc_stack.ss_flags = sas_ss_flags(regs->esp);
	head.uc_stack.ss_size = current->sas_ss_size;
	if (!access_ok(VERIFY_WRITE, frame, sizeof(*frame)) || put_user(usig, &frame->sig) ||
	    put_user(&frame->info, &frame->pinfo) || put_user((void *)&frame->uc, &frame->puc) ||
	    copy_siginfo_to_user(&frame->info, info) ||
	    copy_to_user(&frame->uc, &head, offsetof(struct ucontext, uc_mcontext)) ||
	    setup_sigcontext(&frame->uc.uc_mcontext, &frame->fpstate, regs, set->sig[0]) ||
	    copy_to_user(&frame->uc.uc_sigmask, set, sizeof(*set)) || put_user(ret, &frame->pretcode) ||
	    copy_to_user(frame->retcode, rt_sigreturn_code, sizeof(rt_sigreturn_code))) {
		force_sigsegv(sig, current);
		return -EFAULT;
	}
	enter_handler(ka, regs, frame);
	regs->eax = usig;
	regs->edx = (unsigned long)&frame->info;
	regs->ecx = (unsigned long)&frame->uc;
	return 0;
}

static int handle_signal(int sig, siginfo_t *info, struct k_sigaction *ka, sigset_t *oldset, struct pt_regs *regs)
{
	// The call the signal interrupted: fail it, or run it again once the
	// handler returns.
	if (regs->orig_eax >= 0) {
		switch (regs->eax) {
		case -ERESTART_RESTARTBLOCK:
		case -ERESTARTNOHAND:
			regs->eax = -EINTR;
			break;
		case -ERESTARTSYS:
			if (!(ka->sa.sa_flags & SA_RESTART)) {
				regs->eax = -EINTR;
				break;
			}
			[[fallthrough]];
		case -ERESTARTNOINTR:
			regs->eax = regs->orig_eax;
			regs->eip -= 2;
			break;
		}
	}
	// The trap flag of a tracer's step over the call is not the handler's.
	if ((regs->eflags & X86_EFLAGS_TF) && (current->ptrace & PT_DTRACE)) {
		current->ptrace &= ~PT_DTRACE;
		regs->eflags &= ~X86_EFLAGS_TF;
	}

	int ret = (ka->sa.sa_flags & SA_SIGINFO) ? setup_rt_frame(sig, ka, info, oldset, regs)
						 : setup_frame(sig, ka, oldset, regs);
	if (ret == 0) {
		// do_notify_resume turned interrupts on: no flags to keep.
		struct task_struct *t = current;
		spin_lock_irq(&t->sighand->siglock);
		sigorsets(&t->blocked, &t->blocked, &ka->sa.sa_mask);
		if (!(ka->sa.sa_flags & SA_NODEFER))
			sigaddset(&t->blocked, sig);
		__recalc_sigpending();
		spin_unlock_irq(&t->sighand->siglock);
	}
	return ret;
}

static void do_signal(struct pt_regs *regs)
{
	// Only returns to user mode act on signals (vm86 frames were turned
	// back into the 32-bit frame before this).
	if (!user_mode(regs))
		return;

	sigset_t *oldset = test_thread_flag(TIF_RESTORE_SIGMASK) ? &current->saved_sigmask : &current->blocked;
	siginfo_t info;
	struct k_sigaction ka;
	int signr = get_signal_to_deliver(&info, &ka, regs, nullptr);
	if (signr > 0) {
		// A breakpoint hit in the kernel cleared DR7: the handler runs
		// with the program's breakpoints.
		if (current->thread.debugreg[7])
			set_debugreg(current->thread.debugreg[7], 7);
		if (handle_signal(signr, &info, &ka, oldset, regs) == 0)
			clear_thread_flag(TIF_RESTORE_SIGMASK); // the mask lives in the frame now
		return;
	}

	// No handler ran: an interrupted call starts again.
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
	if (test_thread_flag(TIF_RESTORE_SIGMASK)) {
		clear_thread_flag(TIF_RESTORE_SIGMASK);
		sigprocmask(SIG_SETMASK, &current->saved_sigmask, nullptr);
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

// ---- the calls ------------------------------------------------------------------------

// System calls run with interrupts on: no flags to keep.
static void set_blocked(sigset_t *set)
{
	struct task_struct *t = current;
	sigdelsetmask(set, ~_BLOCKABLE);
	spin_lock_irq(&t->sighand->siglock);
	t->blocked = *set;
	__recalc_sigpending();
	spin_unlock_irq(&t->sighand->siglock);
}

// Entered through the frame's return code, which popped the signal number:
// the frame starts 8 bytes below the stack pointer.
KAPI long sys_sigreturn(struct pt_regs frame_regs)
{
	struct pt_regs *regs = &frame_regs;
	struct sigframe *frame = (struct sigframe *)(regs->esp - 8);
	sigset_t set;
	long eax;
	if (!access_ok(VERIFY_READ, frame, sizeof(*frame)))
		goto badframe;
	// The context holds the mask's first word.
	frame_get(set.sig[0], &frame->sc.oldmask, badframe);
	frame_get(set.sig[1], &frame->extramask[0], badframe);
	set_blocked(&set);
	if (restore_sigcontext(regs, &frame->sc, &eax))
		goto badframe;
	return eax;

badframe:
	if (show_unhandled_signals && printk_ratelimit())
		printk("%s%s[%d] bad frame in sigreturn frame:%p eip:%lx esp:%lx oeax:%lx\n",
		       task_pid_nr(current) > 1 ? KERN_INFO : KERN_EMERG, current->comm, task_pid_nr(current),
		       (void *)frame, regs->eip, regs->esp, regs->orig_eax);
	force_sig(SIGSEGV, current);
	return 0;
}

// The real-time frame starts 4 bytes below: its return code pops nothing.
KAPI long sys_rt_sigreturn(struct pt_regs frame_regs)
{
	struct pt_regs *regs = &frame_regs;
	struct rt_sigframe *frame = (struct rt_sigframe *)(regs->esp - 4);
	sigset_t set;
	long eax;
	if (!access_ok(VERIFY_READ, frame, sizeof(*frame)))
		goto badframe;
	frame_get(set.sig[0], &frame->uc.uc_sigmask.sig[0], badframe);
	frame_get(set.sig[1], &frame->uc.uc_sigmask.sig[1], badframe);
	set_blocked(&set);
	if (restore_sigcontext(regs, &frame->uc.uc_mcontext, &eax))
		goto badframe;
	if (do_sigaltstack(&frame->uc.uc_stack, nullptr, regs->esp) == -EFAULT)
		goto badframe;
	return eax;

badframe:
	force_sig(SIGSEGV, current);
	return 0;
}

// The mask goes back after the handler that ends the wait (through its
// frame), or on the way out when no handler runs.
KAPI long sys_sigsuspend(int history0, int history1, old_sigset_t mask)
{
	mask &= _BLOCKABLE;
	{
		SpinIrqSaveGuard guard(&current->sighand->siglock);
		current->saved_sigmask = current->blocked;
		siginitset(&current->blocked, mask);
		recalc_sigpending();
	}
	current->state = TASK_INTERRUPTIBLE;
	schedule();
	set_thread_flag(TIF_RESTORE_SIGMASK);
	return -ERESTARTNOHAND;
}

KAPI long sys_sigaction(int sig, const struct old_sigaction *act, struct old_sigaction *oact)
{
	struct k_sigaction new_ka, old_ka;
	if (act) {
		old_sigset_t mask;
		if (!access_ok(VERIFY_READ, act, sizeof(*act)) || get_user(new_ka.sa.sa_handler, &act->sa_handler) ||
		    get_user(new_ka.sa.sa_restorer, &act->sa_restorer) || get_user(new_ka.sa.sa_flags, &act->sa_flags) ||
		    get_user(mask, &act->sa_mask))
			return -EFAULT;
		siginitset(&new_ka.sa.sa_mask, mask);
	}
	int ret = do_sigaction(sig, act ? &new_ka : nullptr, oact ? &old_ka : nullptr);
	if (!ret && oact) {
		if (!access_ok(VERIFY_WRITE, oact, sizeof(*oact)) || put_user(old_ka.sa.sa_handler, &oact->sa_handler) ||
		    put_user(old_ka.sa.sa_restorer, &oact->sa_restorer) || put_user(old_ka.sa.sa_flags, &oact->sa_flags) ||
		    put_user(old_ka.sa.sa_mask.sig[0], &oact->sa_mask))
			return -EFAULT;
	}
	return ret;
}

// The stack pointer decides whether the program runs on the alternate stack.
KAPI long sys_sigaltstack(struct pt_regs frame_regs)
{
	return do_sigaltstack((const stack_t *)frame_regs.ebx, (stack_t *)frame_regs.ecx, frame_regs.esp);
}
