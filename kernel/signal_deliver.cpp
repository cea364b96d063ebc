// Signal delivery and the signal calls: the loop that, before a task
// returns to user mode, takes every signal without a user handler to its end
// (group stops, the tracer's look, ignoring, killing the group), the reports
// of stops, continues and deaths to the parent or tracer, and the calls that
// change actions, masks and the alternate stack, report pending signals and
// wait for them.
#include <kavix/signal.h>
#include <kavix/binfmts.h>
#include <kavix/sched.h>
#include <kavix/timer.h>
#include <kavix/pid.h>
#include <kavix/pid_namespace.h>
#include <kavix/ptrace.h>
#include <kavix/ve.h>
#include <kavix/mm_types.h>
#include <kavix/errno.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/time.h>
#include <kavix/syscalls.h>
#include <asm/uaccess.h>
#include <asm/ptrace.h>
#include <asm/bug.h>

int print_fatal_signals;

static inline void wake_up_parent(struct task_struct *parent)
{
	wake_up_interruptible_sync(&parent->signal->wait_chldexit);
}

// ---- reports to the parent ----------------------------------------------------------

// The record of a death, sent to the parent's group under its siglock. Out
// of line: a death the parent ignores does not pay for the record's frame.
static noinline void send_death_signal(struct task_struct *tsk, int sig)
{
	struct siginfo info;
	memset(&info, 0, sizeof(info));
	info.si_signo = sig;
	info.si_pid = task_pid_nr_ns(tsk, task_active_pid_ns(tsk->parent));
	info.si_uid = tsk->uid;
	info.si_utime = tsk->utime + tsk->signal->utime;
	info.si_stime = tsk->stime + tsk->signal->stime;
	info.si_status = tsk->exit_code & 0x7f;
	if (tsk->exit_code & 0x80) {
		info.si_code = CLD_DUMPED;
	} else if (tsk->exit_code & 0x7f) {
		info.si_code = CLD_KILLED;
	} else {
		info.si_code = CLD_EXITED;
		info.si_status = tsk->exit_code >> 8;
	}
	__group_send_sig_info(sig, &info, tsk->parent);
}

// A death, told to the parent or the tracer. The caller holds tasklist_lock
// for writing.
KAPI void do_notify_parent(struct task_struct *tsk, int sig)
{
	BUG_ON(sig == -1);
	BUG_ON(tsk->state & (TASK_STOPPED | TASK_TRACED));
	BUG_ON(!tsk->ptrace && (tsk->group_leader != tsk || !thread_group_empty(tsk)));

	// A container's process can make only SIGCHLD reach a parent outside it.
	if (sig != SIGCHLD && tsk->parent->ve_task_info.owner_env != tsk->ve_task_info.owner_env)
		sig = SIGCHLD;

	// Holding tasklist_lock for writing means interrupts are off already:
	// the siglock needs no save of the flags.
	struct sighand_struct *psig = tsk->parent->sighand;
	spin_lock(&psig->siglock);
	if (!tsk->ptrace && sig == SIGCHLD &&
	    (psig->action[SIGCHLD - 1].sa.sa_handler == SIG_IGN || (psig->action[SIGCHLD - 1].sa.sa_flags & SA_NOCLDWAIT))) {
		// Nobody will wait for it: it is released without a zombie.
		tsk->exit_signal = -1;
		if (psig->action[SIGCHLD - 1].sa.sa_handler == SIG_IGN)
			sig = 0;
	}
	if (sig > 0 && valid_signal(sig))
		send_death_signal(tsk, sig);
	// A waiter joins the queue before it takes tasklist_lock to look at
	// its children, and the caller holds that lock for writing: either
	// it is on the queue now, or its look comes after this death.
	if (waitqueue_active(&tsk->parent->signal->wait_chldexit))
		wake_up_parent(tsk->parent);
	spin_unlock(&psig->siglock);
}

// A stop, a trap or a continue: a traced task reports to its tracer, any
// other about its group leader to the real parent. The caller holds
// tasklist_lock for reading.
KAPI void do_notify_parent_cldstop(struct task_struct *tsk, int why)
{
	struct task_struct *parent;
	if (tsk->ptrace & PT_PTRACED) {
		parent = tsk->parent;
	} else {
		tsk = tsk->group_leader;
		parent = tsk->real_parent;
	}

	struct siginfo info;
	memset(&info, 0, sizeof(info));
	info.si_signo = SIGCHLD;
	info.si_code = why;
	info.si_pid = task_pid_nr_ns(tsk, task_active_pid_ns(parent));
	info.si_uid = tsk->uid;
	info.si_utime = tsk->utime;
	info.si_stime = tsk->stime;
	switch (why) {
	case CLD_CONTINUED:
		info.si_status = SIGCONT;
		break;
	case CLD_STOPPED:
		info.si_status = tsk->signal->group_exit_code & 0x7f;
		break;
	case CLD_TRAPPED:
		info.si_status = tsk->exit_code & 0x7f;
		break;
	default:
		BUG();
	}

	struct sighand_struct *sighand = parent->sighand;
	unsigned long flags;
	spin_lock_irqsave(&sighand->siglock, flags);
	if (sighand->action[SIGCHLD - 1].sa.sa_handler != SIG_IGN &&
	    !(sighand->action[SIGCHLD - 1].sa.sa_flags & SA_NOCLDSTOP))
		__group_send_sig_info(SIGCHLD, &info, parent);
	wake_up_parent(parent);
	spin_unlock_irqrestore(&sighand->siglock, flags);
}

// ---- the tracer's stops -------------------------------------------------------------

// A tracee stops only for a tracer that is really there: not one that is
// merely its real parent attached, nor one sharing an address space that a
// core dump waits on.
static bool may_ptrace_stop(void)
{
	if (!(current->ptrace & PT_PTRACED))
		return false;
	if ((current->ptrace & PT_ATTACHED) && current->parent == current->real_parent)
		return false;
	if (current->mm && current->mm->core_waiters && current->parent->mm == current->mm)
		return false;
	return true;
}

// Entered and left with the siglock held (interrupts off); it is dropped
// around the sleep, which the lock analysis cannot see through current.
KAPI __no_lock_analysis void ptrace_stop(int exit_code, int nostop_code, siginfo_t *info)
{
	if (current->signal->group_stop_count > 0)
		--current->signal->group_stop_count;
	current->last_siginfo = info;
	current->exit_code = exit_code;
	set_current_state(TASK_TRACED);
	spin_unlock_irq(&current->sighand->siglock);

	read_lock(&tasklist_lock);
	if (may_ptrace_stop()) {
		do_notify_parent_cldstop(current, CLD_TRAPPED);
		read_unlock(&tasklist_lock);
		schedule();
	} else {
		__set_current_state(TASK_RUNNING);
		current->exit_code = nostop_code;
		read_unlock(&tasklist_lock);
	}

	spin_lock_irq(&current->sighand->siglock);
	current->last_siginfo = nullptr;
	// The tracer's resume may have let a signal through.
	recalc_sigpending_tsk(current);
}

KAPI void ptrace_notify(int exit_code)
{
	BUG_ON((exit_code & (0x7f | ~0xffff)) != SIGTRAP);
	siginfo_t info;
	memset(&info, 0, sizeof(info));
	info.si_signo = SIGTRAP;
	info.si_code = exit_code;
	info.si_pid = task_pid_vnr(current);
	info.si_uid = current->uid;
	spin_lock_irq(&current->sighand->siglock);
	ptrace_stop(exit_code, 0, &info);
	spin_unlock_irq(&current->sighand->siglock);
}

// ---- job control ----------------------------------------------------------------------

// Called with the siglock released: the last thread to stop (or any traced
// one) tells the parent, then sleeps until SIGCONT or SIGKILL wakes it.
static void finish_stop(int stop_count)
{
	if (stop_count == 0 || (current->ptrace & PT_PTRACED)) {
		read_lock(&tasklist_lock);
		do_notify_parent_cldstop(current, CLD_STOPPED);
		read_unlock(&tasklist_lock);
	}
	current->stop_state = 1;
	schedule();
	current->stop_state = 0;
	current->exit_code = 0;
}

// Joins a group stop in progress (siglock held; released when it stops, so
// the lock analysis cannot follow the two outcomes).
static __no_lock_analysis int handle_group_stop(void)
{
	struct signal_struct *sig = current->signal;
	if (sig->group_exit_task == current) {
		// A core dump waits for the others; this thread is the dumper.
		sig->group_exit_task = nullptr;
		return 0;
	}
	if (sig->flags & SIGNAL_GROUP_EXIT)
		return 0;
	current->pn_state = 0;
	int stop_count = --sig->group_stop_count;
	if (stop_count == 0)
		sig->flags = SIGNAL_STOP_STOPPED;
	current->exit_code = sig->group_exit_code;
	set_current_state(TASK_STOPPED);
	spin_unlock_irq(&current->sighand->siglock);
	finish_stop(stop_count);
	return 1;
}

// Starts or joins a group stop for a dequeued stop signal (siglock held;
// released when it stops). A SIGCONT or SIGKILL since the dequeue cancels it.
static __no_lock_analysis int do_signal_stop(int signr)
{
	struct signal_struct *sig = current->signal;
	if (!(sig->flags & SIGNAL_STOP_DEQUEUED))
		return 0;
	int stop_count;
	if (sig->group_stop_count > 0) {
		stop_count = --sig->group_stop_count;
	} else {
		sig->group_exit_code = signr;
		stop_count = 0;
		for (struct task_struct *t = next_thread(current); t != current; t = next_thread(t)) {
			if (!t->exit_state && !(t->state & (TASK_STOPPED | TASK_TRACED))) {
				stop_count++;
				signal_wake_up(t, 0);
			}
		}
		sig->group_stop_count = stop_count;
	}
	if (stop_count == 0)
		sig->flags = SIGNAL_STOP_STOPPED;
	current->exit_code = sig->group_exit_code;
	__set_current_state(TASK_STOPPED);
	spin_unlock_irq(&current->sighand->siglock);
	finish_stop(stop_count);
	return 1;
}

KAPI int unhandled_signal(struct task_struct *tsk, int sig)
{
	if (is_global_init(tsk))
		return 1;
	if (tsk->ptrace & PT_PTRACED)
		return 0;
	__sighandler_t h = tsk->sighand->action[sig - 1].sa.sa_handler;
	return h == SIG_IGN || h == SIG_DFL;
}

static void print_fatal_signal(struct pt_regs *regs, int signr)
{
	printk("%s/%d: potentially unexpected fatal signal %d.\n", current->comm, task_pid_nr(current), signr);
	if (!regs)
		return;
	printk("code at %08lx: ", regs->eip);
	for (int i = 0; i < 16; i++) {
		unsigned char insn;
		if (get_user(insn, (unsigned char *)(regs->eip + i)))
			break;
		printk("%02x ", insn);
	}
	printk("\n");
	show_regs(regs);
}

// ---- the delivery loop -------------------------------------------------------------

// A signal the kernel raised for a fault of the task's own instruction (a
// sender in user space cannot give a code above zero).
static bool fault_signal(int sig, const siginfo_t *info)
{
	return (sig == SIGILL || sig == SIGFPE || sig == SIGSEGV || sig == SIGBUS) && SI_FROMKERNEL(info);
}

// The siglock is dropped by the stops and the group exit, and taken again
// after a stop: beyond the lock analysis.
KAPI __no_lock_analysis int get_signal_to_deliver(siginfo_t *info, struct k_sigaction *return_ka,
						  struct pt_regs *regs, void *)
{
	struct sighand_struct *sighand;
	int signr;
relock:
	sighand = current->sighand;
	spin_lock_irq(&sighand->siglock);
	for (;;) {
		if (current->signal->group_stop_count > 0 && handle_group_stop())
			goto relock;

		signr = dequeue_signal(current, &current->blocked, info);
		if (!signr)
			break;

		if ((current->ptrace & PT_PTRACED) && signr != SIGKILL) {
			// The tracer looks first: it may cancel or change the signal.
			ptrace_stop(signr, signr, info);
			signr = current->exit_code;
			if (signr == 0)
				continue;
			current->exit_code = 0;
			if (signr != info->si_signo) {
				memset(info, 0, sizeof(*info));
				info->si_signo = signr;
				info->si_code = SI_USER;
				info->si_pid = task_pid_vnr(current->parent);
				info->si_uid = current->parent->uid;
			}
			if (sigismember(&current->blocked, signr)) {
				specific_send_sig_info(signr, info, current);
				continue;
			}
		}

		struct k_sigaction *ka = &sighand->action[signr - 1];
		if (ka->sa.sa_handler == SIG_IGN)
			continue;
		if (ka->sa.sa_handler != SIG_DFL) {
			*return_ka = *ka;
			if (ka->sa.sa_flags & SA_ONESHOT)
				set_sighandler(sighand, signr, SIG_DFL);
			break;
		}

		// The default action.
		if (sig_kernel_ignore(signr))
			continue;
		// Init gets only the signals it handles, but not its own faults:
		// skipped, the faulting instruction would run again for ever.
		if (is_global_init(current) && !fault_signal(signr, info))
			continue;
		if (sig_kernel_stop(signr)) {
			// A terminal stop in an orphaned process group would stop it
			// for good: nobody is left to continue it. SIGSTOP still stops.
			if (signr != SIGSTOP) {
				spin_unlock_irq(&sighand->siglock);
				if (is_current_pgrp_orphaned())
					goto relock;
				spin_lock_irq(&sighand->siglock);
			}
			if (likely(do_signal_stop(signr)))
				goto relock;
			continue;
		}

		spin_unlock_irq(&sighand->siglock);
		current->flags |= PF_SIGNALED;
		if (print_fatal_signals && signr != SIGKILL)
			print_fatal_signal(regs, signr);
		// The dump, when one is written, marks the group's exit code.
		if (sig_kernel_coredump(signr))
			do_coredump(signr, signr, regs);
		do_group_exit(signr);
	}
	spin_unlock_irq(&sighand->siglock);
	return signr;
}

// ---- actions ----------------------------------------------------------------------------

KAPI int do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact)
{
	if (!valid_signal(sig) || sig < 1 || (act && sig_kernel_only(sig)))
		return -EINVAL;
	struct sighand_struct *sighand = current->sighand;
	SpinIrqSaveGuard guard(&sighand->siglock);
	if (oact)
		*oact = sighand->action[sig - 1];
	if (act) {
		sigdelsetmask(&act->sa.sa_mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
		set_sigaction(sighand, sig, act);
		// An ignored signal that is pending goes now, blocked or not.
		if (act->sa.sa_handler == SIG_IGN || (act->sa.sa_handler == SIG_DFL && sig_kernel_ignore(sig))) {
			sigset_t mask;
			sigemptyset(&mask);
			sigaddset(&mask, sig);
			rm_from_queue_full(&mask, &current->signal->shared_pending);
			struct task_struct *t = current;
			do {
				rm_from_queue_full(&mask, &t->pending);
				t = next_thread(t);
			} while (t != current);
		}
	}
	return 0;
}

KAPI long sys_rt_sigaction(int sig, const struct sigaction *act, struct sigaction *oact, size_t sigsetsize)
{
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	struct k_sigaction new_sa, old_sa;
	if (act && copy_from_user(&new_sa.sa, act, sizeof(new_sa.sa)))
		return -EFAULT;
	int ret = do_sigaction(sig, act ? &new_sa : nullptr, oact ? &old_sa : nullptr);
	if (!ret && oact && copy_to_user(oact, &old_sa.sa, sizeof(old_sa.sa)))
		return -EFAULT;
	return ret;
}

KAPI long sys_signal(int sig, __sighandler_t handler)
{
	struct k_sigaction new_sa, old_sa;
	new_sa.sa.sa_handler = handler;
	new_sa.sa.sa_flags = SA_ONESHOT | SA_NOMASK;
	new_sa.sa.sa_restorer = nullptr;
	sigemptyset(&new_sa.sa.sa_mask);
	int ret = do_sigaction(sig, &new_sa, &old_sa);
	return ret ? ret : (long)old_sa.sa.sa_handler;
}

// ---- the alternate stack ------------------------------------------------------------

KAPI int do_sigaltstack(const stack_t *uss, stack_t *uoss, unsigned long sp)
{
	stack_t oss;
	oss.ss_sp = (void *)current->sas_ss_sp;
	oss.ss_size = current->sas_ss_size;
	oss.ss_flags = sas_ss_flags(sp);

	if (uss) {
		stack_t ss;
		if (copy_from_user(&ss, uss, sizeof(ss)))
			return -EFAULT;
		// The stack in use cannot be changed under the handler's feet.
		if (on_sig_stack(sp))
			return -EPERM;
		if (ss.ss_flags != SS_DISABLE && ss.ss_flags != SS_ONSTACK && ss.ss_flags != 0)
			return -EINVAL;
		if (ss.ss_flags == SS_DISABLE) {
			ss.ss_size = 0;
			ss.ss_sp = nullptr;
		} else if (ss.ss_size < MINSIGSTKSZ) {
			return -ENOMEM;
		}
		current->sas_ss_sp = (unsigned long)ss.ss_sp;
		current->sas_ss_size = ss.ss_size;
	}
	if (uoss && copy_to_user(uoss, &oss, sizeof(oss)))
		return -EFAULT;
	return 0;
}

// ---- masks ------------------------------------------------------------------------------

KAPI int sigprocmask(int how, sigset_t *set, sigset_t *oldset)
{
	SpinIrqSaveGuard guard(&current->sighand->siglock);
	if (oldset)
		*oldset = current->blocked;
	int error = 0;
	switch (how) {
	case SIG_BLOCK:
		sigorsets(&current->blocked, &current->blocked, set);
		break;
	case SIG_UNBLOCK:
		signandsets(&current->blocked, &current->blocked, set);
		break;
	case SIG_SETMASK:
		current->blocked = *set;
		break;
	default:
		error = -EINVAL;
	}
	__recalc_sigpending();
	return error;
}

KAPI int set_temp_sigmask(const sigset_t *umask, size_t sigsetsize, sigset_t *saved)
{
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	sigset_t mask;
	if (copy_from_user(&mask, umask, sizeof(mask)))
		return -EFAULT;
	sigdelsetmask(&mask, sigmask(SIGKILL) | sigmask(SIGSTOP));
	sigprocmask(SIG_SETMASK, &mask, saved);
	return 0;
}

KAPI void end_temp_sigmask(const sigset_t *saved, bool interrupted)
{
	if (interrupted) {
		// The handler runs under the temporary mask; the signal code
		// puts the old one back once the frame is built (or at once
		// when no handler runs).
		current->saved_sigmask = *saved;
		set_thread_flag(TIF_RESTORE_SIGMASK);
	} else {
		sigset_t old = *saved;
		sigprocmask(SIG_SETMASK, &old, nullptr);
	}
}

KAPI long sys_rt_sigprocmask(int how, sigset_t *set, sigset_t *oset, size_t sigsetsize)
{
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	sigset_t old_set;
	if (set) {
		sigset_t new_set;
		if (copy_from_user(&new_set, set, sizeof(new_set)))
			return -EFAULT;
		sigdelsetmask(&new_set, sigmask(SIGKILL) | sigmask(SIGSTOP));
		int error = sigprocmask(how, &new_set, &old_set);
		if (error)
			return error;
	} else if (oset) {
		SpinIrqSaveGuard guard(&current->sighand->siglock);
		old_set = current->blocked;
	}
	if (oset && copy_to_user(oset, &old_set, sizeof(old_set)))
		return -EFAULT;
	return 0;
}

KAPI long sys_sigprocmask(int how, old_sigset_t *set, old_sigset_t *oset)
{
	old_sigset_t old_set;
	if (set) {
		old_sigset_t new_set;
		if (get_user(new_set, set))
			return -EFAULT;
		new_set &= ~(sigmask(SIGKILL) | sigmask(SIGSTOP));
		SpinIrqSaveGuard guard(&current->sighand->siglock);
		old_set = current->blocked.sig[0];
		switch (how) {
		case SIG_BLOCK:
			sigaddsetmask(&current->blocked, new_set);
			break;
		case SIG_UNBLOCK:
			sigdelsetmask(&current->blocked, new_set);
			break;
		case SIG_SETMASK:
			current->blocked.sig[0] = new_set;
			break;
		default:
			return -EINVAL;
		}
		recalc_sigpending();
	} else {
		old_set = current->blocked.sig[0];
	}
	if (oset && put_user(old_set, oset))
		return -EFAULT;
	return 0;
}

KAPI long sys_sgetmask(void) { return current->blocked.sig[0]; }

KAPI long sys_ssetmask(int newmask)
{
	SpinIrqSaveGuard guard(&current->sighand->siglock);
	int old = current->blocked.sig[0];
	siginitset(&current->blocked, newmask & ~(sigmask(SIGKILL) | sigmask(SIGSTOP)));
	recalc_sigpending();
	return old;
}

// ---- pending signals and waiting for them -----------------------------------------

KAPI int do_sigpending(void *set, unsigned long sigsetsize)
{
	if (sigsetsize > sizeof(sigset_t))
		return -EINVAL;
	sigset_t pending;
	{
		SpinIrqSaveGuard guard(&current->sighand->siglock);
		sigorsets(&pending, &current->pending.signal, &current->signal->shared_pending.signal);
	}
	sigandsets(&pending, &current->blocked, &pending);
	return copy_to_user(set, &pending, sigsetsize) ? -EFAULT : 0;
}

KAPI long sys_rt_sigpending(sigset_t *set, size_t sigsetsize) { return do_sigpending(set, sigsetsize); }
KAPI long sys_sigpending(old_sigset_t *set) { return do_sigpending(set, sizeof(*set)); }

KAPI long sys_pause(void)
{
	current->state = TASK_INTERRUPTIBLE;
	schedule();
	return -ERESTARTNOHAND;
}

// The mask is restored after the handler that ends the wait has run (the
// architecture's delivery saves it in the handler's frame).
KAPI long sys_rt_sigsuspend(sigset_t *unewset, size_t sigsetsize)
{
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	sigset_t newset;
	if (copy_from_user(&newset, unewset, sizeof(newset)))
		return -EFAULT;
	sigdelsetmask(&newset, sigmask(SIGKILL) | sigmask(SIGSTOP));
	{
		SpinIrqSaveGuard guard(&current->sighand->siglock);
		current->saved_sigmask = current->blocked;
		current->blocked = newset;
		recalc_sigpending();
	}
	current->state = TASK_INTERRUPTIBLE;
	schedule();
	set_tsk_thread_flag(current, TIF_RESTORE_SIGMASK);
	return -ERESTARTNOHAND;
}

KAPI long sys_rt_sigtimedwait(const sigset_t *uthese, siginfo_t *uinfo, const struct timespec *uts, size_t sigsetsize)
{
	if (sigsetsize != sizeof(sigset_t))
		return -EINVAL;
	sigset_t these;
	if (copy_from_user(&these, uthese, sizeof(these)))
		return -EFAULT;
	sigdelsetmask(&these, sigmask(SIGKILL) | sigmask(SIGSTOP));
	signotset(&these); // now the dequeue mask: everything outside the set
	struct timespec ts;
	if (uts) {
		if (copy_from_user(&ts, uts, sizeof(ts)))
			return -EFAULT;
		if (ts.tv_nsec >= 1000000000L || ts.tv_nsec < 0 || ts.tv_sec < 0)
			return -EINVAL;
	}

	siginfo_t info;
	long timeout = MAX_SCHEDULE_TIMEOUT;
	spin_lock_irq(&current->sighand->siglock);
	int sig = dequeue_signal(current, &these, &info);
	if (!sig) {
		if (uts)
			timeout = wait_ticks((long)timespec_to_jiffies(&ts));
		if (timeout) {
			// The waited-for signals are unblocked for the wait only;
			// real_blocked keeps the mask, so they are not taken as
			// ignored and dropped meanwhile.
			current->real_blocked = current->blocked;
			sigandsets(&current->blocked, &current->blocked, &these);
			recalc_sigpending();
			spin_unlock_irq(&current->sighand->siglock);

			timeout = schedule_timeout_interruptible(timeout);

			spin_lock_irq(&current->sighand->siglock);
			sig = dequeue_signal(current, &these, &info);
			current->blocked = current->real_blocked;
			siginitset(&current->real_blocked, 0);
			recalc_sigpending();
		}
	}
	spin_unlock_irq(&current->sighand->siglock);

	if (sig) {
		if (uinfo && copy_siginfo_to_user(uinfo, &info))
			return -EFAULT;
		return sig;
	}
	return timeout ? -EINTR : -EAGAIN;
}

KAPI long sys_restart_syscall(void)
{
	struct restart_block *restart = &current_thread_info()->restart_block;
	return restart->fn(restart);
}

KAPI long do_no_restart_syscall(struct restart_block *) { return -EINTR; }

// ---- the record as user space sees it ---------------------------------------------------

KAPI int copy_siginfo_to_user(siginfo_t *to, siginfo_t *from)
{
	if (!access_ok(VERIFY_WRITE, to, sizeof(siginfo_t)))
		return -EFAULT;
	if (from->si_code < 0)
		return __copy_to_user(to, from, sizeof(siginfo_t)) ? -EFAULT : 0;

	// Only the fields of the code's class go out: the rest of the kernel's
	// record may hold its own words.
	int err = __put_user(from->si_signo, &to->si_signo);
	err |= __put_user(from->si_errno, &to->si_errno);
	err |= __put_user((short)from->si_code, &to->si_code);
	switch (from->si_code & __SI_MASK) {
	case __SI_KILL:
		err |= __put_user(from->si_pid, &to->si_pid);
		err |= __put_user(from->si_uid, &to->si_uid);
		break;
	case __SI_TIMER:
		err |= __put_user(from->si_tid, &to->si_tid);
		err |= __put_user(from->si_overrun, &to->si_overrun);
		err |= __put_user(from->si_ptr, &to->si_ptr);
		break;
	case __SI_POLL:
		err |= __put_user(from->si_band, &to->si_band);
		err |= __put_user(from->si_fd, &to->si_fd);
		break;
	case __SI_FAULT:
		err |= __put_user(from->si_addr, &to->si_addr);
		break;
	case __SI_CHLD:
		err |= __put_user(from->si_pid, &to->si_pid);
		err |= __put_user(from->si_uid, &to->si_uid);
		err |= __put_user(from->si_status, &to->si_status);
		err |= __put_user(from->si_utime, &to->si_utime);
		err |= __put_user(from->si_stime, &to->si_stime);
		break;
	case __SI_RT:
	case __SI_MESGQ:
		err |= __put_user(from->si_pid, &to->si_pid);
		err |= __put_user(from->si_uid, &to->si_uid);
		err |= __put_user(from->si_ptr, &to->si_ptr);
		break;
	default:
		err |= __put_user(from->si_pid, &to->si_pid);
		err |= __put_user(from->si_uid, &to->si_uid);
		break;
	}
	return err ? -EFAULT : 0;
}
