// Signals, as far as the kernel itself sends them: a fault or an exception
// forces a signal on the task that caused it, and on its way back to user
// mode the task takes the signal's default action. Queued siginfo records,
// handlers, masks, stops and the signal calls build on this.
#include <kavix/signal.h>
#include <kavix/sched.h>
#include <kavix/start_kernel.h>
#include <kavix/spinlock.h>
#include <kavix/errno.h>
#include <asm/traps.h>
#include <asm/siginfo.h>
#include <asm/ptrace.h>

KAPI void signals_init(void) {}

KAPI void flush_signals(struct task_struct *t)
{
	SpinIrqSaveGuard guard(&t->sighand->siglock);
	clear_tsk_thread_flag(t, TIF_SIGPENDING);
	sigemptyset(&t->pending.signal);
}

KAPI void ignore_signals(struct task_struct *t)
{
	for (int i = 0; i < _NSIG; i++)
		t->sighand->action[i].sa.sa_handler = SIG_IGN;
	flush_signals(t);
}

KAPI void signal_wake_up(struct task_struct *t, int resume)
{
	set_tsk_thread_flag(t, TIF_SIGPENDING);
	// A killed task leaves stopped and traced states too.
	unsigned int mask = TASK_INTERRUPTIBLE | (resume ? TASK_STOPPED | TASK_TRACED : 0);
	if (!wake_up_state(t, mask))
		kick_process(t);
}

static bool has_pending(const struct task_struct *t)
{
	const sigset_t *p = &t->pending.signal, *b = &t->blocked;
	return (p->sig[0] & ~b->sig[0]) || (p->sig[1] & ~b->sig[1]);
}

KAPI void recalc_sigpending(void)
{
	if (has_pending(current))
		set_thread_flag(TIF_SIGPENDING);
	else
		clear_thread_flag(TIF_SIGPENDING);
}

// A forced signal cannot be ignored or blocked: its action goes back to the
// default if it was ignored, and it is unblocked.
KAPI void force_sig_info(int sig, siginfo_t *info, struct task_struct *t)
{
	struct sighand_struct *sighand = t->sighand;
	SpinIrqSaveGuard guard(&sighand->siglock);
	struct k_sigaction *action = &sighand->action[sig - 1];
	if (action->sa.sa_handler == SIG_IGN || sigismember(&t->blocked, sig)) {
		if (action->sa.sa_handler == SIG_IGN)
			action->sa.sa_handler = SIG_DFL;
		sigdelset(&t->blocked, sig);
	}
	sigaddset(&t->pending.signal, sig);
	signal_wake_up(t, sig == SIGKILL);
}

KAPI void force_sig(int sig, struct task_struct *t) { force_sig_info(sig, nullptr, t); }

// An ordinary signal: dropped when the task ignores it.
KAPI int send_sig(int sig, struct task_struct *t, int priv)
{
	struct sighand_struct *sighand = t->sighand;
	if (!sighand)
		return -ESRCH;
	SpinIrqSaveGuard guard(&sighand->siglock);
	if (sighand->action[sig - 1].sa.sa_handler == SIG_IGN)
		return 0;
	sigaddset(&t->pending.signal, sig);
	if (!sigismember(&t->blocked, sig))
		signal_wake_up(t, sig == SIGKILL);
	return 0;
}

// Default actions: these are ignored, the rest end the process (stopping
// comes with job control).
static bool sig_kernel_ignore(int sig)
{
	return sig == SIGCHLD || sig == SIGCONT || sig == SIGURG || sig == SIGWINCH;
}

KAPI int get_signal_to_deliver(siginfo_t *info, struct k_sigaction *return_ka, struct pt_regs *regs, void *cookie)
{
	struct task_struct *t = current;
	struct sighand_struct *sighand = t->sighand;
	for (;;) {
		int signr = 0;
		{
			SpinIrqSaveGuard guard(&sighand->siglock);
			for (int sig = 1; sig <= _NSIG; sig++) {
				if (sigismember(&t->pending.signal, sig) && !sigismember(&t->blocked, sig)) {
					sigdelset(&t->pending.signal, sig);
					signr = sig;
					break;
				}
			}
			recalc_sigpending();
			if (!signr)
				return 0;
			*return_ka = sighand->action[signr - 1];
		}
		info->si_signo = signr;
		info->si_errno = 0;
		info->si_code = SI_KERNEL;
		__sighandler_t handler = return_ka->sa.sa_handler;
		if (handler == SIG_IGN)
			continue;
		if (handler != SIG_DFL)
			return signr; // a handler of a kernel thread that allowed the signal
		if (sig_kernel_ignore(signr))
			continue;
		t->flags |= PF_SIGNALED;
		do_group_exit(signr);
	}
}
