// Signal queues and sending: the pending sets of threads and thread groups,
// queued records charged to the receiving user and beancounter, every way of
// sending (one thread, a thread group, a process group, all processes, the
// kill family of calls), the permission and container rules that decide
// whether a signal may be sent or is dropped, the choice of the thread that
// takes a group signal, and dequeueing for delivery. All of it runs under
// the receiving action table's siglock with interrupts off.
#include <kavix/signal.h>
#include <kavix/sched.h>
#include <kavix/pid.h>
#include <kavix/pid_namespace.h>
#include <kavix/user_namespace.h>
#include <kavix/ptrace.h>
#include <kavix/capability.h>
#include <kavix/beancounter.h>
#include <kavix/ve.h>
#include <kavix/slab.h>
#include <kavix/init.h>
#include <kavix/errno.h>
#include <kavix/string.h>
#include <kavix/rcupdate.h>
#include <kavix/start_kernel.h>
#include <kavix/syscalls.h>
#include <kavix/posix-timers.h>
#include <asm/uaccess.h>
#include <asm/irqflags.h>
#include <asm/bug.h>

static struct kmem_cache *sigqueue_cachep;

static inline bool is_si_special(const struct siginfo *info) { return info <= SEND_SIG_FORCED; }
static inline struct siginfo *si_special(int priv) { return priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO; }
// A classic signal is pending at most once per set.
static inline bool legacy_queue(struct sigpending *sigptr, int sig)
{
	return sig < SIGRTMIN && sigismember(&sigptr->signal, sig);
}

static int sig_handler_ignored(struct task_struct *t, int sig)
{
	__sighandler_t handler = t->sighand->action[sig - 1].sa.sa_handler;
	return handler == SIG_IGN || (handler == SIG_DFL && sig_kernel_ignore(sig));
}

// A tracer sees every signal, and a blocked one may be unblocked before it
// would act, so neither is dropped.
KAPI int sig_ignored(struct task_struct *t, int sig)
{
	if (t->ptrace & PT_PTRACED)
		return 0;
	if (sigismember(&t->blocked, sig) || sigismember(&t->real_blocked, sig))
		return 0;
	return sig_handler_ignored(t, sig);
}

static inline int recalc_sigpending_tsk_ret(struct task_struct *t)
{
	if (signal_wanted(t)) {
		set_tsk_thread_flag(t, TIF_SIGPENDING);
		return 1;
	}
	return 0;
}

// Only ever sets the flag: another task's flag may be set for a reason
// this test does not see, and only the task itself may clear it.
KAPI void recalc_sigpending_tsk(struct task_struct *t) { recalc_sigpending_tsk_ret(t); }

KAPI void recalc_sigpending_and_wake(struct task_struct *t)
{
	if (recalc_sigpending_tsk_ret(t))
		signal_wake_up(t, 0);
}

KAPI void recalc_sigpending(void) { __recalc_sigpending(); }

// In place on the send paths, whose common case (a running sender
// signalling itself) is two tests.
static __always_inline void __signal_wake_up(struct task_struct *t, int resume)
{
	set_tsk_thread_flag(t, TIF_SIGPENDING);
	// A running sender signalling itself sees the flag on its way back to
	// user mode: there is nobody to wake and no other processor to kick.
	if (t == current && t->state == TASK_RUNNING)
		return;
	// A killed task leaves stopped and traced states too.
	unsigned int mask = TASK_INTERRUPTIBLE | (resume ? TASK_STOPPED | TASK_TRACED : 0);
	if (!wake_up_state(t, mask))
		kick_process(t);
}

KAPI void signal_wake_up(struct task_struct *t, int resume) { __signal_wake_up(t, resume); }

// ---- queued records ---------------------------------------------------------------

// The kernel's records carry their class in the code; the first 32 bytes
// hold every field a kernel-made record uses.
static constexpr size_t SIGINFO_SHORT = 12 + sizeof(siginfo_t::_sifields._sigchld);

static inline void copy_siginfo(siginfo_t *to, const siginfo_t *from)
{
	// Fixed sizes: the short copy is a few moves, not a call.
	if (from->si_code < 0)
		__builtin_memcpy(to, from, sizeof(*to));
	else
		__builtin_memcpy(to, from, SIGINFO_SHORT);
}

// The beancounter's charge and uncharge run with interrupts off: under the
// siglock they are off already, elsewhere they are turned off around them.
static __always_inline int charge_siginfo(struct sigqueue *q, struct user_beancounter *ub, bool siglocked)
{
	if (siglocked)
		return ub_siginfo_charge(q, ub);
	IrqSaveGuard irq;
	return ub_siginfo_charge(q, ub);
}

static __always_inline void uncharge_siginfo(struct sigqueue *q, bool siglocked)
{
	if (siglocked) {
		ub_siginfo_uncharge(q);
		return;
	}
	IrqSaveGuard irq;
	ub_siginfo_uncharge(q);
}

static __always_inline struct sigqueue *__sigqueue_alloc(struct task_struct *t, gfp_t flags, int override_rlimit,
							 bool siglocked)
{
	struct user_struct *user = t->user;
	struct sigqueue *q = nullptr;
	atomic_inc(&user->sigpending);
	if (override_rlimit || (unsigned long)atomic_read(&user->sigpending) <= t->signal->rlim[RLIMIT_SIGPENDING].rlim_cur)
		q = (struct sigqueue *)kmem_cache_alloc(sigqueue_cachep, flags);
	if (!q) {
		atomic_dec(&user->sigpending);
		return nullptr;
	}
	if (charge_siginfo(q, t->task_bc.exec_bc, siglocked)) {
		kmem_cache_free(sigqueue_cachep, q);
		atomic_dec(&user->sigpending);
		return nullptr;
	}
	q->flags = 0;
	INIT_LIST_HEAD(&q->list);
	q->queued_on = nullptr;
	q->user = get_uid(user);
	return q;
}

static __always_inline void __sigqueue_free(struct sigqueue *q, bool siglocked)
{
	if (q->flags & SIGQUEUE_PREALLOC)
		return;
	atomic_dec(&q->user->sigpending);
	free_uid(q->user);
	uncharge_siginfo(q, siglocked);
	kmem_cache_free(sigqueue_cachep, q);
}

KAPI void flush_sigqueue(struct sigpending *queue)
{
	sigemptyset(&queue->signal);
	while (!list_empty(&queue->list)) {
		struct sigqueue *q = list_first_entry(&queue->list, struct sigqueue, list);
		list_del_init(&q->list);
		__sigqueue_free(q, false);
	}
}

KAPI void __flush_signals(struct task_struct *t)
{
	clear_tsk_thread_flag(t, TIF_SIGPENDING);
	flush_sigqueue(&t->pending);
	flush_sigqueue(&t->signal->shared_pending);
}

KAPI void flush_signals(struct task_struct *t)
{
	SpinIrqSaveGuard guard(&t->sighand->siglock);
	__flush_signals(t);
}

KAPI void ignore_signals(struct task_struct *t)
{
	for (int sig = 1; sig <= _NSIG; sig++)
		set_sighandler(t->sighand, sig, SIG_IGN);
	flush_signals(t);
}

// Only lowers actions, so those outside the range stay zero; the range
// shrinks to the ones still set (an ignored handler, a restorer). The exec
// that calls it has the table to itself.
KAPI void flush_signal_handlers(struct task_struct *t, int force_default)
{
	struct sighand_struct *sighand = t->sighand;
	unsigned int lo = _NSIG, hi = 0;
	for (unsigned int i = sighand->actions_lo; i < sighand->actions_hi; i++) {
		struct k_sigaction &ka = sighand->action[i];
		if (force_default || ka.sa.sa_handler != SIG_IGN)
			ka.sa.sa_handler = SIG_DFL;
		ka.sa.sa_flags = 0;
		sigemptyset(&ka.sa.sa_mask);
		if (!sigaction_is_zero(&ka)) {
			if (lo == _NSIG)
				lo = i;
			hi = i + 1;
		}
	}
	sighand->actions_lo = lo;
	sighand->actions_hi = hi;
}

// Removes the classic signals of a one-word mask, with their records.
KAPI int rm_from_queue(unsigned long mask, struct sigpending *s)
{
	if (!(s->signal.sig[0] & mask))
		return 0;
	sigdelsetmask(&s->signal, mask);
	struct sigqueue *q, *n;
	list_for_each_entry_safe(q, n, &s->list, list) {
		if (q->info.si_signo < SIGRTMIN && (mask & sigmask(q->info.si_signo))) {
			list_del_init(&q->list);
			__sigqueue_free(q, true);
		}
	}
	return 1;
}

KAPI int rm_from_queue_full(sigset_t *mask, struct sigpending *s)
{
	sigset_t m;
	sigandsets(&m, mask, &s->signal);
	if (sigisemptyset(&m))
		return 0;
	signandsets(&s->signal, &s->signal, mask);
	struct sigqueue *q, *n;
	list_for_each_entry_safe(q, n, &s->list, list) {
		if (sigismember(mask, q->info.si_signo)) {
			list_del_init(&q->list);
			__sigqueue_free(q, true);
		}
	}
	return 1;
}

// ---- dequeueing ---------------------------------------------------------------------

static inline int next_signal(struct sigpending *pending, sigset_t *mask)
{
	unsigned long w0 = pending->signal.sig[0] & ~mask->sig[0];
	if (w0 & sigmask(SIGKILL))
		return SIGKILL;
	if (w0)
		return __builtin_ctzl(w0) + 1;
	unsigned long w1 = pending->signal.sig[1] & ~mask->sig[1];
	if (w1)
		return __builtin_ctzl(w1) + 1 + _NSIG_BPW;
	return 0;
}

static inline void collect_signal(int sig, struct sigpending *list, siginfo_t *info)
{
	struct sigqueue *first = nullptr;
	bool still_pending = false;
	struct sigqueue *q;
	list_for_each_entry(q, &list->list, list) {
		if (q->info.si_signo == sig) {
			if (first) {
				still_pending = true;
				break;
			}
			first = q;
		}
	}
	if (first) {
		list_del_init(&first->list);
		copy_siginfo(info, &first->info);
		__sigqueue_free(first, true);
		if (!still_pending)
			sigdelset(&list->signal, sig);
	} else {
		// Sent without a record, or the queue was full.
		sigdelset(&list->signal, sig);
		memset(info, 0, sizeof(*info));
		info->si_signo = sig;
	}
}

// The signal to take from one set, or 0 (a driver's notifier may hold it
// back, which also clears the pending flag).
static inline int pick_signal(struct task_struct *tsk, struct sigpending *pending, sigset_t *mask)
{
	int sig = next_signal(pending, mask);
	if (sig && unlikely(tsk->notifier) && sigismember(tsk->notifier_mask, sig) &&
	    !tsk->notifier(tsk->notifier_data)) {
		clear_tsk_thread_flag(tsk, TIF_SIGPENDING);
		return 0;
	}
	return sig;
}

// A periodic POSIX timer waits for its signal to be taken before it runs
// again. Re-arming takes the timer's lock, which comes before the signal
// lock the caller holds: it is dropped around the call.
static void rearm_posix_timer(struct task_struct *tsk, siginfo_t *info) __no_lock_analysis
{
	spin_unlock(&tsk->sighand->siglock);
	do_schedule_next_timer(info);
	spin_lock(&tsk->sighand->siglock);
}

// The thread's own signals go first, then the group's.
KAPI int dequeue_signal(struct task_struct *tsk, sigset_t *mask, siginfo_t *info)
{
	struct sigpending *pending = &tsk->pending;
	int signr = pick_signal(tsk, pending, mask);
	if (!signr) {
		pending = &tsk->signal->shared_pending;
		signr = pick_signal(tsk, pending, mask);
	}
	if (signr) {
		collect_signal(signr, pending, info);
		if (unlikely(signr == SIGALRM) && pending != &tsk->pending)
			it_real_rearm(tsk->signal);
	}
	if (tsk == current)
		__recalc_sigpending();
	else
		recalc_sigpending_tsk(tsk);
	if (!signr)
		return 0;
	// The stop is acted on later, in the delivery loop; a SIGCONT or
	// SIGKILL arriving meanwhile clears this mark and cancels it.
	if (unlikely(sig_kernel_stop(signr)) && !(tsk->signal->flags & SIGNAL_GROUP_EXIT))
		tsk->signal->flags |= SIGNAL_STOP_DEQUEUED;
	if (unlikely((info->si_code & __SI_MASK) == __SI_TIMER) && info->si_sys_private)
		rearm_posix_timer(tsk, info);
	return signr;
}

// ---- permission and the container rule -----------------------------------------

KAPI int check_kill_permission(int sig, struct siginfo *info, struct task_struct *t)
{
	if (!valid_signal(sig))
		return -EINVAL;
	if (info != SEND_SIG_NOINFO && (is_si_special(info) || SI_FROMKERNEL(info)))
		return 0;
	// A container sees its own tasks only, whatever numbering it uses:
	// another's task is not there for it.
	struct ve_struct *env = get_exec_env();
	if (!ve_is_super(env) && t->ve_task_info.owner_env != env)
		return -ESRCH;
	if (sig == SIGCONT && task_session(current) == task_session(t))
		return 0;
	if (current->euid == t->suid || current->euid == t->uid || current->uid == t->suid || current->uid == t->uid)
		return 0;
	return capable(CAP_KILL) ? 0 : -EPERM;
}

// Inside a container, its init gets only the signals it handles, and never
// SIGKILL or SIGSTOP, from the container's own processes.
KAPI int sig_ve_ignored(int sig, struct siginfo *info, struct task_struct *t)
{
	if (info == SEND_SIG_FORCED || (!is_si_special(info) && info->si_code > 0))
		return 0;
	if (ve_is_super(get_exec_env()))
		return 0;
	if (t != task_active_pid_ns(current)->child_reaper)
		return 0;
	__sighandler_t handler = t->sighand->action[sig - 1].sa.sa_handler;
	return handler == SIG_DFL || handler == SIG_IGN || sig == SIGKILL || sig == SIGSTOP;
}

// The host's own processes are never under the rule: no call for them.
static inline bool ve_drops(int sig, struct siginfo *info, struct task_struct *t)
{
	return !ve_is_super(get_exec_env()) && sig_ve_ignored(sig, info, t);
}

// ---- sending ------------------------------------------------------------------------

static int send_signal(int sig, struct siginfo *info, struct task_struct *t, struct sigpending *signals)
{
	if (waitqueue_active(&t->sighand->signalfd_wqh))
		wake_up(&t->sighand->signalfd_wqh);
	if (info == SEND_SIG_FORCED)
		goto out_set;

	{
		// kill() of a classic signal cannot fail for want of queue space.
		int override = sig < SIGRTMIN && (is_si_special(info) || info->si_code >= 0);
		struct sigqueue *q = __sigqueue_alloc(t, GFP_ATOMIC, override, true);
		if (q) {
			list_add_tail(&q->list, &signals->list);
			if (info == SEND_SIG_NOINFO) {
				memset(&q->info, 0, sizeof(q->info));
				q->info.si_signo = sig;
				q->info.si_code = SI_USER;
				q->info.si_pid = task_pid_vnr(current);
				q->info.si_uid = current->uid;
			} else if (info == SEND_SIG_PRIV) {
				memset(&q->info, 0, sizeof(q->info));
				q->info.si_signo = sig;
				q->info.si_code = SI_KERNEL;
			} else {
				copy_siginfo(&q->info, info);
			}
		} else if (!is_si_special(info) && sig >= SIGRTMIN && info->si_code != SI_USER) {
			// A real-time signal with data must not be lost silently.
			return -EAGAIN;
		}
	}
out_set:
	sigaddset(&signals->signal, sig);
	return 0;
}

KAPI int specific_send_sig_info(int sig, struct siginfo *info, struct task_struct *t)
{
	BUG_ON(!irqs_disabled());
	BUG_ON(!spin_is_locked(&t->sighand->siglock));
	if (sig_ignored(t, sig))
		return 0;
	if (legacy_queue(&t->pending, sig))
		return 0;
	int ret = send_signal(sig, info, t, &t->pending);
	if (!ret && !sigismember(&t->blocked, sig))
		__signal_wake_up(t, sig == SIGKILL);
	return ret;
}

// Holds the lock only when it returns a table: beyond the lock analysis, as
// is its partner below.
KAPI __no_lock_analysis struct sighand_struct *lock_task_sighand(struct task_struct *tsk, unsigned long *flags)
{
	struct sighand_struct *sighand;
	for (;;) {
		rcu_read_lock();
		sighand = rcu_dereference(tsk->sighand);
		if (!sighand) {
			rcu_read_unlock();
			break;
		}
		spin_lock_irqsave(&sighand->siglock, *flags);
		// The table may have been swapped (exec) or released meanwhile;
		// tables are freed only after a grace period, so the lock is
		// still a lock.
		if (likely(sighand == tsk->sighand)) {
			rcu_read_unlock();
			break;
		}
		spin_unlock_irqrestore(&sighand->siglock, *flags);
		rcu_read_unlock();
	}
	return sighand;
}

KAPI __no_lock_analysis void unlock_task_sighand(struct task_struct *tsk, unsigned long *flags)
{
	spin_unlock_irqrestore(&tsk->sighand->siglock, *flags);
}

KAPI int send_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
	if (!valid_signal(sig))
		return -EINVAL;
	unsigned long flags;
	if (!lock_task_sighand(p, &flags))
		return -ESRCH;
	int ret = specific_send_sig_info(sig, info, p);
	unlock_task_sighand(p, &flags);
	return ret;
}

KAPI int send_sig(int sig, struct task_struct *p, int priv) { return send_sig_info(sig, si_special(priv), p); }

// The target can neither ignore nor block it: an ignored action goes back
// to the default and the signal is unblocked.
KAPI void force_sig_info(int sig, struct siginfo *info, struct task_struct *t)
{
	unsigned long flags;
	spin_lock_irqsave(&t->sighand->siglock, flags);
	struct k_sigaction *action = &t->sighand->action[sig - 1];
	if (action->sa.sa_handler == SIG_IGN || sigismember(&t->blocked, sig)) {
		if (action->sa.sa_handler == SIG_IGN)
			set_sighandler(t->sighand, sig, SIG_DFL);
		if (sigismember(&t->blocked, sig)) {
			sigdelset(&t->blocked, sig);
			recalc_sigpending_and_wake(t);
		}
	}
	specific_send_sig_info(sig, info, t);
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
}

KAPI void force_sig(int sig, struct task_struct *p) { force_sig_info(sig, SEND_SIG_PRIV, p); }
KAPI void force_sig_specific(int sig, struct task_struct *p) { force_sig_info(sig, SEND_SIG_FORCED, p); }

// A fault while a SIGSEGV handler was being set up: the handler would fault
// again, so the default action takes over.
KAPI int force_sigsegv(int sig, struct task_struct *p)
{
	if (sig == SIGSEGV) {
		unsigned long flags;
		spin_lock_irqsave(&p->sighand->siglock, flags);
		set_sighandler(p->sighand, sig, SIG_DFL);
		spin_unlock_irqrestore(&p->sighand->siglock, flags);
	}
	force_sig(SIGSEGV, p);
	return 0;
}

// ---- stop and continue side effects ---------------------------------------------------

static bool sig_user_defined(struct task_struct *t, int sig)
{
	__sighandler_t h = t->sighand->action[sig - 1].sa.sa_handler;
	return h != SIG_DFL && h != SIG_IGN;
}

// Runs before a group signal is queued; drops the siglock around the
// parent's notification (the caller holds tasklist_lock for reading), a
// lock of the caller's that the analysis cannot name here.
KAPI __no_lock_analysis void handle_stop_signal(int sig, struct task_struct *p)
{
	struct signal_struct *signal = p->signal;
	if (signal->flags & SIGNAL_GROUP_EXIT)
		return;

	if (sig_kernel_stop(sig)) {
		rm_from_queue(sigmask(SIGCONT), &signal->shared_pending);
		struct task_struct *t = p;
		do {
			rm_from_queue(sigmask(SIGCONT), &t->pending);
			t = next_thread(t);
		} while (t != p);
	} else if (sig == SIGCONT) {
		if (unlikely(signal->group_stop_count > 0)) {
			// The stop in progress counts as finished for the parent.
			signal->group_stop_count = 0;
			signal->flags = SIGNAL_STOP_CONTINUED;
			spin_unlock(&p->sighand->siglock);
			do_notify_parent_cldstop(p, CLD_STOPPED);
			spin_lock(&p->sighand->siglock);
		}
		rm_from_queue(SIG_KERNEL_STOP_MASK, &signal->shared_pending);
		struct task_struct *t = p;
		do {
			rm_from_queue(SIG_KERNEL_STOP_MASK, &t->pending);
			unsigned int state = TASK_STOPPED;
			if (sig_user_defined(t, SIGCONT) && !sigismember(&t->blocked, SIGCONT)) {
				set_tsk_thread_flag(t, TIF_SIGPENDING);
				state |= TASK_INTERRUPTIBLE;
			}
			wake_up_state(t, state);
			t = next_thread(t);
		} while (t != p);

		if (signal->flags & SIGNAL_STOP_STOPPED) {
			signal->flags = SIGNAL_STOP_CONTINUED;
			signal->group_exit_code = 0;
			spin_unlock(&p->sighand->siglock);
			do_notify_parent_cldstop(p, CLD_CONTINUED);
			spin_lock(&p->sighand->siglock);
		} else {
			// A stop dequeued but not yet acted on is cancelled.
			signal->flags = 0;
		}
	} else if (sig == SIGKILL) {
		signal->flags = 0;
	}
}

// ---- the thread group ---------------------------------------------------------------

static bool wants_signal(int sig, struct task_struct *p)
{
	if (sigismember(&p->blocked, sig))
		return false;
	if (p->flags & PF_EXITING)
		return false;
	if (sig == SIGKILL)
		return true;
	if (p->state & (TASK_STOPPED | TASK_TRACED))
		return false;
	return task_curr(p) || !signal_pending(p);
}

static void __group_complete_signal(int sig, struct task_struct *p)
{
	struct signal_struct *signal = p->signal;
	struct task_struct *t;

	if (wants_signal(sig, p)) {
		t = p;
	} else if (thread_group_empty(p)) {
		return; // the one thread sees it when it unblocks it
	} else {
		t = signal->curr_target;
		if (!t)
			t = signal->curr_target = p;
		while (!wants_signal(sig, t)) {
			t = next_thread(t);
			if (t == signal->curr_target)
				return; // nobody wants it now; it waits in the shared set
		}
		signal->curr_target = t;
	}

	if (sig_fatal(p, sig) && !(signal->flags & SIGNAL_GROUP_EXIT) && !sigismember(&t->real_blocked, sig) &&
	    (sig == SIGKILL || !(t->ptrace & PT_PTRACED))) {
		if (!sig_kernel_coredump(sig)) {
			// The whole group dies at once.
			signal->flags = SIGNAL_GROUP_EXIT;
			signal->group_exit_code = sig;
			signal->group_stop_count = 0;
			t = p;
			do {
				sigaddset(&t->pending.signal, SIGKILL);
				signal_wake_up(t, 1);
				t = next_thread(t);
			} while (t != p);
			return;
		}
		// A core dump: the other threads stop so that it sees a quiet group.
		rm_from_queue(SIG_KERNEL_STOP_MASK, &t->pending);
		rm_from_queue(SIG_KERNEL_STOP_MASK, &signal->shared_pending);
		signal->group_stop_count = 0;
		signal->group_exit_task = t;
		struct task_struct *chosen = t;
		do {
			signal->group_stop_count++;
			signal_wake_up(t, t == chosen);
			t = next_thread(t);
		} while (t != chosen);
		return;
	}
	__signal_wake_up(t, sig == SIGKILL);
}

// The signals with side effects on stops and continues; the others skip
// the call.
static constexpr unsigned long SIG_STOP_SIDE_MASK = SIG_KERNEL_STOP_MASK | sigmask(SIGCONT) | sigmask(SIGKILL);

KAPI int __group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
	BUG_ON(!spin_is_locked(&p->sighand->siglock));
	if (unlikely(sig_in_class(sig, SIG_STOP_SIDE_MASK)))
		handle_stop_signal(sig, p);
	if (sig_ignored(p, sig))
		return 0;
	if (legacy_queue(&p->signal->shared_pending, sig))
		return 0;
	int ret = send_signal(sig, info, p, &p->signal->shared_pending);
	if (unlikely(ret))
		return ret;
	__group_complete_signal(sig, p);
	return 0;
}

KAPI void zap_other_threads(struct task_struct *p)
{
	p->signal->flags = SIGNAL_GROUP_EXIT;
	p->signal->group_stop_count = 0;
	for (struct task_struct *t = next_thread(p); t != p; t = next_thread(t)) {
		if (t->exit_state)
			continue;
		sigaddset(&t->pending.signal, SIGKILL);
		signal_wake_up(t, 1);
	}
}

KAPI int group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
	int ret = check_kill_permission(sig, info, p);
	if (ret || !sig)
		return ret;
	unsigned long flags;
	ret = -ESRCH;
	if (lock_task_sighand(p, &flags)) {
		ret = ve_drops(sig, info, p) ? 0 : __group_send_sig_info(sig, info, p);
		unlock_task_sighand(p, &flags);
	}
	return ret;
}

KAPI int send_group_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
	ReadIrqSaveGuard guard(&tasklist_lock);
	return group_send_sig_info(sig, info, p);
}

// ---- by pid, process group, number, and to everyone --------------------------------

KAPI int __kill_pgrp_info(int sig, struct siginfo *info, struct pid *pgrp)
{
	int retval = -ESRCH;
	bool success = false;
	for (struct task_struct *p = pid_task(pgrp, PIDTYPE_PGID); p; p = next_pid_task(p, PIDTYPE_PGID)) {
		int err = group_send_sig_info(sig, info, p);
		success |= !err;
		retval = err;
	}
	return success ? 0 : retval;
}

KAPI int kill_pgrp_info(int sig, struct siginfo *info, struct pid *pgrp)
{
	read_lock(&tasklist_lock);
	int retval = __kill_pgrp_info(sig, info, pgrp);
	read_unlock(&tasklist_lock);
	return retval;
}

// Only SIGCONT needs the task list: it may tell the parent (a conditional
// lock, beyond the lock analysis).
KAPI __no_lock_analysis int kill_pid_info(int sig, struct siginfo *info, struct pid *pid)
{
	rcu_read_lock();
	bool needs_tasklist = sig == SIGCONT;
	if (needs_tasklist)
		read_lock(&tasklist_lock);
	int error = -ESRCH;
	struct task_struct *p = pid_task(pid, PIDTYPE_PID);
	if (p)
		error = group_send_sig_info(sig, info, p);
	if (needs_tasklist)
		read_unlock(&tasklist_lock);
	rcu_read_unlock();
	return error;
}

KAPI int kill_proc_info(int sig, struct siginfo *info, pid_t pid)
{
	rcu_read_lock();
	int error = kill_pid_info(sig, info, find_vpid(pid));
	rcu_read_unlock();
	return error;
}

KAPI int kill_pid(struct pid *pid, int sig, int priv) { return kill_pid_info(sig, si_special(priv), pid); }
KAPI int kill_pgrp(struct pid *pgrp, int sig, int priv) { return kill_pgrp_info(sig, si_special(priv), pgrp); }

KAPI int kill_proc(pid_t pid, int sig, int priv)
{
	rcu_read_lock();
	int error = kill_pid_info(sig, si_special(priv), find_pid(pid));
	rcu_read_unlock();
	return error;
}

// Asynchronous I/O completes on behalf of its submitter, whose ids decide.
KAPI int kill_pid_info_as_uid(int sig, struct siginfo *info, struct pid *pid, uid_t uid, uid_t euid, u32)
{
	if (!valid_signal(sig))
		return -EINVAL;
	ReadIrqSaveGuard guard(&tasklist_lock);
	struct task_struct *p = pid_task(pid, PIDTYPE_PID);
	if (!p)
		return -ESRCH;
	if ((info == SEND_SIG_NOINFO || (!is_si_special(info) && SI_FROMUSER(info))) && euid != p->suid &&
	    euid != p->uid && uid != p->suid && uid != p->uid)
		return -EPERM;
	if (sig && p->sighand) {
		SpinGuard siglock(&p->sighand->siglock);
		return __group_send_sig_info(sig, info, p);
	}
	return 0;
}

KAPI int kill_something_info(int sig, struct siginfo *info, int pid)
{
	if (!pid) {
		read_lock(&tasklist_lock);
		int ret = __kill_pgrp_info(sig, info, task_pgrp(current));
		read_unlock(&tasklist_lock);
		return ret;
	}
	if (pid == -1) {
		// Everyone the caller's environment can see, but init and itself.
		int retval = 0, count = 0;
		read_lock(&tasklist_lock);
		for (struct task_struct *p = first_task_ve(); p; p = next_task_ve(p)) {
			if (p->pid > 1 && !same_thread_group(p, current)) {
				int err = group_send_sig_info(sig, info, p);
				++count;
				if (err != -EPERM)
					retval = err;
			}
		}
		read_unlock(&tasklist_lock);
		return count ? retval : -ESRCH;
	}
	if (pid < 0) {
		read_lock(&tasklist_lock);
		int ret = __kill_pgrp_info(sig, info, find_vpid(-pid));
		read_unlock(&tasklist_lock);
		return ret;
	}
	return kill_proc_info(sig, info, pid);
}

// ---- POSIX timers' preallocated entries -------------------------------------------

KAPI struct sigqueue *sigqueue_alloc(void)
{
	struct sigqueue *q = __sigqueue_alloc(current, GFP_KERNEL, 0, false);
	if (q)
		q->flags |= SIGQUEUE_PREALLOC;
	return q;
}

// A deleted timer takes back the signal it still has queued, and its bit
// with it unless another entry of that signal stays queued in the same set
// (the rule dequeueing follows): a bit left behind would later be taken as
// a signal without the timer's record. True when the bit went.
static bool unqueue_timer_entry(struct sigqueue *q)
{
	struct sigpending *set = q->queued_on;
	int sig = q->info.si_signo;
	list_del_init(&q->list);
	struct sigqueue *other;
	list_for_each_entry(other, &set->list, list) {
		if (other->info.si_signo == sig)
			return false;
	}
	sigdelset(&set->signal, sig);
	return true;
}

KAPI void sigqueue_free(struct sigqueue *q)
{
	BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));
	// The entry may still be queued on the caller's thread group (a timer
	// signals only its own process): unlink it under the lock that guards
	// those sets before freeing it.
	if (!list_empty(&q->list)) {
		spinlock_t *lock = &current->sighand->siglock;
		unsigned long flags;
		read_lock(&tasklist_lock);
		spin_lock_irqsave(lock, flags);
		// Another thread's flag may stay set: it finds nothing and
		// clears it itself.
		if (!list_empty(&q->list) && unqueue_timer_entry(q))
			recalc_sigpending();
		spin_unlock_irqrestore(lock, flags);
		read_unlock(&tasklist_lock);
	}
	q->flags &= ~SIGQUEUE_PREALLOC;
	__sigqueue_free(q, false);
}

// 0 queued (or counted as an overrun), 1 ignored, -1 the task let go of its
// action table (the timer code then tries the group leader).
KAPI int send_sigqueue(int sig, struct sigqueue *q, struct task_struct *p)
{
	BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));
	unsigned long flags;
	if (!lock_task_sighand(p, &flags))
		return -1;
	int ret = 0;
	if (unlikely(!list_empty(&q->list))) {
		// Still queued from the last expiry: only the overrun grows.
		BUG_ON((q->info.si_code & __SI_MASK) != __SI_TIMER);
		q->info.si_overrun++;
	} else if (sig_ignored(p, sig)) {
		ret = 1;
	} else {
		if (waitqueue_active(&p->sighand->signalfd_wqh))
			wake_up(&p->sighand->signalfd_wqh);
		list_add_tail(&q->list, &p->pending.list);
		q->queued_on = &p->pending;
		sigaddset(&p->pending.signal, sig);
		if (!sigismember(&p->blocked, sig))
			signal_wake_up(p, sig == SIGKILL);
	}
	unlock_task_sighand(p, &flags);
	return ret;
}

KAPI int send_group_sigqueue(int sig, struct sigqueue *q, struct task_struct *p)
{
	BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));
	ReadIrqSaveGuard tasklist(&tasklist_lock);
	SpinGuard siglock(&p->sighand->siglock);
	handle_stop_signal(sig, p);
	if (unlikely(!list_empty(&q->list))) {
		BUG_ON((q->info.si_code & __SI_MASK) != __SI_TIMER);
		q->info.si_overrun++;
		return 0;
	}
	if (sig_ignored(p, sig))
		return 1;
	if (waitqueue_active(&p->sighand->signalfd_wqh))
		wake_up(&p->sighand->signalfd_wqh);
	list_add_tail(&q->list, &p->signal->shared_pending.list);
	q->queued_on = &p->signal->shared_pending;
	sigaddset(&p->signal->shared_pending.signal, sig);
	__group_complete_signal(sig, p);
	return 0;
}

// ---- a driver's say over signals ----------------------------------------------------

// While the mask's signals arrive, the notifier decides whether each may
// be dequeued (returning 0 keeps it pending).
KAPI void block_all_signals(int (*notifier)(void *priv), void *priv, sigset_t *mask)
{
	SpinIrqSaveGuard guard(&current->sighand->siglock);
	current->notifier_mask = mask;
	current->notifier_data = priv;
	current->notifier = notifier;
}

KAPI void unblock_all_signals(void)
{
	SpinIrqSaveGuard guard(&current->sighand->siglock);
	current->notifier = nullptr;
	current->notifier_data = nullptr;
	recalc_sigpending();
}

// ---- the system calls that send ---------------------------------------------------

// A leader's process number, as it sees it, is its own innermost number.
static inline pid_t caller_tgid_vnr(void)
{
	struct task_struct *tsk = current;
	struct pid *pid = task_pid(tsk);
	if (tsk == tsk->group_leader && pid)
		return pid->numbers[pid->level].nr;
	return task_tgid_vnr(tsk);
}

// The record of a signal sent by the caller from user space. A record
// whose code is not negative is only ever copied by its first 32 bytes
// (copy_siginfo), so kill's needs no more zeroed; tkill's negative code
// makes every byte count.
static void user_sent_info(struct siginfo *info, int sig, int code)
{
	if (code >= 0)
		memset(info, 0, SIGINFO_SHORT);
	else
		memset(info, 0, sizeof(*info));
	info->si_signo = sig;
	info->si_code = code;
	info->si_pid = caller_tgid_vnr();
	info->si_uid = current->uid;
}

// kill() of the caller's own number by a single-threaded process or a
// group's leader (raise(), abort()): the number names the caller, whose ids
// are the target's, so only the signal's range is checked; and its action
// table stays while it runs, so it is locked without the lookup's retry.
// SIGCONT takes the general path, which holds the task list for the parent.
static int kill_self(int sig, struct siginfo *info)
{
	if (!valid_signal(sig))
		return -EINVAL;
	if (!sig)
		return 0;
	struct task_struct *p = current;
	SpinIrqSaveGuard guard(&p->sighand->siglock);
	return ve_drops(sig, info, p) ? 0 : __group_send_sig_info(sig, info, p);
}

KAPI long sys_kill(int pid, int sig)
{
	struct siginfo info;
	user_sent_info(&info, sig, SI_USER);
	if (pid > 0 && pid == info.si_pid && current == current->group_leader && sig != SIGCONT)
		return kill_self(sig, &info);
	return kill_something_info(sig, &info, pid);
}

static int do_tkill(int tgid, int pid, int sig)
{
	struct siginfo info;
	user_sent_info(&info, sig, SI_TKILL);

	int error = -ESRCH;
	read_lock(&tasklist_lock);
	struct task_struct *p = find_task_by_vpid(pid);
	if (p && (tgid <= 0 || task_tgid_vnr(p) == tgid)) {
		error = check_kill_permission(sig, &info, p);
		// The task may have released its action table while exiting.
		if (!error && sig && p->sighand) {
			spin_lock_irq(&p->sighand->siglock);
			if (!sig_ve_ignored(sig, &info, p)) {
				handle_stop_signal(sig, p);
				error = specific_send_sig_info(sig, &info, p);
			}
			spin_unlock_irq(&p->sighand->siglock);
		}
	}
	read_unlock(&tasklist_lock);
	return error;
}

KAPI long sys_tgkill(int tgid, int pid, int sig)
{
	if (pid <= 0 || tgid <= 0)
		return -EINVAL;
	return do_tkill(tgid, pid, sig);
}

KAPI long sys_tkill(int pid, int sig)
{
	if (pid <= 0)
		return -EINVAL;
	return do_tkill(0, pid, sig);
}

KAPI long sys_rt_sigqueueinfo(int pid, int sig, siginfo_t *uinfo)
{
	siginfo_t info;
	if (copy_from_user(&info, uinfo, sizeof(info)))
		return -EFAULT;
	// User space may not pose as the kernel, as kill() or as tkill():
	// their records carry the sender's true ids.
	if (info.si_code >= 0 || info.si_code == SI_TKILL)
		return -EPERM;
	info.si_signo = sig;
	return kill_proc_info(sig, &info, pid);
}

KAPI void __init signals_init(void)
{
	sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(struct sigqueue), __alignof__(struct sigqueue),
					    SLAB_PANIC, nullptr);
}
