// Signal queues, sending and the signal calls, between kernel-created
// processes: queueing of classic and real-time signals with their records
// and charges, dequeue order, the per-user limit, who may signal whom, the
// kill family's errors, group signals that kill a whole thread group, the
// delivery loop's handlers and default actions, actions, masks, pending
// sets, timed waits, the alternate stack and the actions a fork hands on.
#include <kavix/selftest.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/pid.h>
#include <kavix/user_namespace.h>
#include <kavix/beancounter.h>
#include <kavix/capability.h>
#include <kavix/syscalls.h>
#include <kavix/errno.h>
#include <kavix/time.h>
#include "ktask.h"

static unsigned long numsiginfo_held(void)
{
	return current->task_bc.exec_bc->parms[UB_NUMSIGINFO].held;
}

static siginfo_t queued_info(int sig, int value)
{
	siginfo_t info;
	memset(&info, 0, sizeof(info));
	info.si_signo = sig;
	info.si_code = SI_QUEUE;
	info.si_pid = 4242;
	info.si_int = value;
	return info;
}

static int send_to_self(int sig, siginfo_t *info)
{
	SpinIrqSaveGuard guard(&current->sighand->siglock);
	return specific_send_sig_info(sig, info, current);
}

static int dequeue_any(siginfo_t *info)
{
	sigset_t none;
	sigemptyset(&none);
	SpinIrqSaveGuard guard(&current->sighand->siglock);
	return dequeue_signal(current, &none, info);
}

// ---- queues ------------------------------------------------------------------------

static void test_queueing(struct selftest_ctx *__kt)
{
	sigset_t all;
	sigfillset(&all);
	sigprocmask(SIG_BLOCK, &all, nullptr); // nothing is taken behind our back
	flush_signals(current);
	unsigned long held = numsiginfo_held();

	// A classic signal is pending once; each real-time one is queued with
	// its own record, in order.
	KT_EXPECT_EQ(send_to_self(SIGUSR1, SEND_SIG_NOINFO), 0);
	KT_EXPECT_EQ(send_to_self(SIGUSR1, SEND_SIG_NOINFO), 0);
	siginfo_t a = queued_info(SIGRTMIN, 1), b = queued_info(SIGRTMIN, 2);
	KT_EXPECT_EQ(send_to_self(SIGRTMIN, &a), 0);
	KT_EXPECT_EQ(send_to_self(SIGRTMIN, &b), 0);
	KT_EXPECT_EQ(numsiginfo_held(), held + 3);
	KT_EXPECT(signal_pending(current) == 0); // all blocked
	// SIGKILL goes first, then the lowest number.
	KT_EXPECT_EQ(send_to_self(SIGHUP, SEND_SIG_PRIV), 0);
	sigaddset(&current->pending.signal, SIGKILL);

	siginfo_t info;
	KT_EXPECT_EQ(dequeue_any(&info), SIGKILL);
	KT_EXPECT_EQ(dequeue_any(&info), SIGHUP);
	KT_EXPECT(info.si_code == SI_KERNEL && info.si_pid == 0);
	KT_EXPECT_EQ(dequeue_any(&info), SIGUSR1);
	KT_EXPECT(info.si_code == SI_USER && info.si_pid == task_pid_vnr(current) && info.si_uid == current->uid);
	KT_EXPECT_EQ(dequeue_any(&info), SIGRTMIN);
	KT_EXPECT(info.si_code == SI_QUEUE && info.si_int == 1 && info.si_pid == 4242);
	KT_EXPECT(sigismember(&current->pending.signal, SIGRTMIN)); // the second is still there
	KT_EXPECT_EQ(dequeue_any(&info), SIGRTMIN);
	KT_EXPECT_EQ(info.si_int, 2);
	KT_EXPECT_EQ(dequeue_any(&info), 0);
	KT_EXPECT_EQ(numsiginfo_held(), held);

	// At the per-user limit a classic signal still arrives, without its
	// record, while a real-time signal with data is refused.
	struct rlimit saved = current->signal->rlim[RLIMIT_SIGPENDING];
	current->signal->rlim[RLIMIT_SIGPENDING].rlim_cur = atomic_read(&current->user->sigpending);
	siginfo_t c = queued_info(SIGUSR2, 7), d = queued_info(SIGRTMIN + 1, 8);
	KT_EXPECT_EQ(send_to_self(SIGUSR2, &c), 0);
	KT_EXPECT_EQ(send_to_self(SIGRTMIN + 1, &d), -EAGAIN);
	KT_EXPECT(!sigismember(&current->pending.signal, SIGRTMIN + 1));
	KT_EXPECT_EQ(dequeue_any(&info), SIGUSR2);
	KT_EXPECT(info.si_code == 0 && info.si_int == 0); // no record came with it
	current->signal->rlim[RLIMIT_SIGPENDING] = saved;

	// A default-ignored or ignored signal is dropped at once, unless blocked.
	sigprocmask(SIG_UNBLOCK, &all, nullptr);
	KT_EXPECT_EQ(send_to_self(SIGWINCH, SEND_SIG_NOINFO), 0);
	KT_EXPECT(!sigismember(&current->pending.signal, SIGWINCH));
	sigset_t winch;
	siginitset(&winch, sigmask(SIGWINCH));
	sigprocmask(SIG_BLOCK, &winch, nullptr);
	KT_EXPECT_EQ(send_to_self(SIGWINCH, SEND_SIG_NOINFO), 0);
	KT_EXPECT(sigismember(&current->pending.signal, SIGWINCH));

	// Setting the action to ignore discards it, blocked or not, from the
	// private and the shared set.
	sigset_t usr2;
	siginitset(&usr2, sigmask(SIGUSR2));
	sigprocmask(SIG_BLOCK, &usr2, nullptr);
	{
		SpinIrqSaveGuard guard(&current->sighand->siglock);
		__group_send_sig_info(SIGUSR2, SEND_SIG_PRIV, current);
	}
	KT_EXPECT(sigismember(&current->signal->shared_pending.signal, SIGUSR2));
	struct k_sigaction ign;
	memset(&ign, 0, sizeof(ign));
	ign.sa.sa_handler = SIG_IGN;
	KT_EXPECT_EQ(do_sigaction(SIGUSR2, &ign, nullptr), 0);
	KT_EXPECT(!sigismember(&current->signal->shared_pending.signal, SIGUSR2));
	KT_EXPECT_EQ(do_sigaction(SIGWINCH, &ign, nullptr), 0);
	KT_EXPECT(!sigismember(&current->pending.signal, SIGWINCH));
	KT_EXPECT_EQ(numsiginfo_held(), held);
	flush_signals(current);
	sigprocmask(SIG_UNBLOCK, &all, nullptr);
}

// ---- who may signal whom --------------------------------------------------------------

static void test_permission(struct selftest_ctx *__kt)
{
	struct taker *t = new_taker();
	long pid = start_taker(t);
	read_lock(&tasklist_lock);
	struct task_struct *p = find_task_by_vpid(pid);
	get_task_struct(p);
	read_unlock(&tasklist_lock);

	struct {
		uid_t uid, euid;         // ours
		uid_t t_uid, t_suid;     // the target's
		bool cap_kill;
		int sig;
		struct siginfo *info;
		int expect;
	} cases[] = {
		{100, 100, 200, 200, false, SIGUSR1, SEND_SIG_NOINFO, -EPERM},
		{100, 100, 200, 200, true, SIGUSR1, SEND_SIG_NOINFO, 0},
		{100, 300, 300, 200, false, SIGUSR1, SEND_SIG_NOINFO, 0},  // euid = uid
		{100, 300, 200, 300, false, SIGUSR1, SEND_SIG_NOINFO, 0},  // euid = suid
		{200, 300, 200, 100, false, SIGUSR1, SEND_SIG_NOINFO, 0},  // uid = uid
		{100, 300, 200, 100, false, SIGUSR1, SEND_SIG_NOINFO, 0},  // uid = suid
		{100, 100, 200, 200, false, SIGCONT, SEND_SIG_NOINFO, 0},  // same session
		{100, 100, 200, 200, false, SIGUSR1, SEND_SIG_PRIV, 0},    // from the kernel
		{100, 100, 200, 200, false, 0, SEND_SIG_NOINFO, -EPERM},   // a probe is checked too
		{100, 100, 100, 100, false, 65, SEND_SIG_NOINFO, -EINVAL},
	};
	uid_t uid = current->uid, euid = current->euid;
	kernel_cap_t eff = current->cap_effective;
	uid_t p_uid = p->uid, p_suid = p->suid;
	for (auto &c : cases) {
		current->uid = c.uid;
		current->euid = c.euid;
		p->uid = c.t_uid;
		p->suid = c.t_suid;
		current->cap_effective = c.cap_kill ? eff : cap_drop(eff, CAP_TO_MASK(CAP_KILL));
		KT_EXPECT_EQ(check_kill_permission(c.sig, c.info, p), c.expect);
	}
	// A record claiming kernel origin passes; one from a user is checked.
	siginfo_t user_made = queued_info(SIGUSR1, 0);
	current->uid = current->euid = 100;
	p->uid = p->suid = 200;
	KT_EXPECT_EQ(check_kill_permission(SIGUSR1, &user_made, p), -EPERM);
	user_made.si_code = SI_KERNEL;
	KT_EXPECT_EQ(check_kill_permission(SIGUSR1, &user_made, p), 0);
	current->uid = uid;
	current->euid = euid;
	current->cap_effective = eff;
	p->uid = p_uid;
	p->suid = p_suid;

	KT_EXPECT_EQ(end_taker(t, pid), 1 << 8);
	put_task_struct(p);
}

// ---- the kill family ---------------------------------------------------------------------

static void test_kill_calls(struct selftest_ctx *__kt)
{
	struct taker *t = new_taker(sigmask(SIGUSR1) | sigmask(SIGUSR2) | sigmask(SIGRTMIN));
	long pid = start_taker(t);

	// Probes and refusals send nothing.
	KT_EXPECT_EQ(sys_kill(pid, 0), 0);
	KT_EXPECT_EQ(sys_kill(pid, 65), -EINVAL);
	KT_EXPECT_EQ(sys_kill(pid, -1), -EINVAL);
	KT_EXPECT_EQ(sys_kill(0x7ffffff0, SIGUSR1), -ESRCH);
	KT_EXPECT_EQ(sys_tkill(0, SIGUSR1), -EINVAL);
	KT_EXPECT_EQ(sys_tgkill(pid, -1, SIGUSR1), -EINVAL);
	KT_EXPECT_EQ(sys_tgkill(0, pid, SIGUSR1), -EINVAL);
	KT_EXPECT_EQ(sys_tgkill(task_tgid_vnr(current), pid, SIGUSR1), -ESRCH); // not its group
	siginfo_t info = queued_info(SIGRTMIN, 5);
	info.si_code = SI_USER; // user space may not pose as kill()
	KT_EXPECT_EQ(sys_rt_sigqueueinfo(pid, SIGRTMIN, &info), -EPERM);
	info.si_code = SI_KERNEL;
	KT_EXPECT_EQ(sys_rt_sigqueueinfo(pid, SIGRTMIN, &info), -EPERM);
	info.si_code = SI_TKILL; // nor as tkill(), whose record names its sender
	KT_EXPECT_EQ(sys_rt_sigqueueinfo(pid, SIGRTMIN, &info), -EPERM);
	KT_EXPECT_EQ(sys_rt_sigqueueinfo(pid, SIGRTMIN, (siginfo_t *)0xfffffff0), -EFAULT);
	KT_EXPECT_EQ(t->n, 0);

	// What arrives carries its sender.
	KT_EXPECT_EQ(sys_kill(pid, SIGUSR1), 0);
	KT_EXPECT(wait_until([&] { return t->n == 1; }));
	KT_EXPECT(t->got[0].sig == SIGUSR1 && t->got[0].code == SI_USER);
	KT_EXPECT(t->got[0].pid == task_tgid_vnr(current) && t->got[0].uid == current->uid);
	KT_EXPECT_EQ(sys_tgkill(pid, pid, SIGUSR2), 0);
	KT_EXPECT(wait_until([&] { return t->n == 2; }));
	KT_EXPECT(t->got[1].sig == SIGUSR2 && t->got[1].code == SI_TKILL);
	info = queued_info(SIGRTMIN, 77);
	KT_EXPECT_EQ(sys_rt_sigqueueinfo(pid, SIGRTMIN, &info), 0);
	KT_EXPECT(wait_until([&] { return t->n == 3; }));
	KT_EXPECT(t->got[2].sig == SIGRTMIN && t->got[2].value == 77 && t->got[2].code == SI_QUEUE);

	// kill(-pgrp) reaches every member of the group.
	struct taker *u = new_taker(sigmask(SIGUSR1));
	long pid2 = start_taker(u);
	KT_EXPECT_EQ(sys_setpgid(pid, pid), 0);
	KT_EXPECT_EQ(sys_setpgid(pid2, pid), 0);
	KT_EXPECT_EQ(sys_kill(-pid, SIGUSR1), 0);
	KT_EXPECT(wait_until([&] { return t->n == 4 && u->n == 1; }));
	KT_EXPECT_EQ(sys_kill(-0x7ffffff0, SIGUSR1), -ESRCH);

	KT_EXPECT_EQ(end_taker(t, pid), 1 << 8);
	KT_EXPECT_EQ(end_taker(u, pid2), 1 << 8);
}

// ---- default actions and handlers ---------------------------------------------------

static void test_default_actions(struct selftest_ctx *__kt)
{
	// Terminating signals end the process with the signal as its status
	// (no core is written, so the core bit stays clear).
	static const int fatal[] = {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGABRT, SIGKILL, SIGSEGV,
				    SIGTERM, SIGXCPU, SIGRTMIN + 17};
	for (int sig : fatal) {
		struct taker *t = new_taker();
		long pid = start_taker(t);
		KT_EXPECT_EQ(sys_kill(pid, sig), 0);
		int status = -1;
		KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
		KT_EXPECT_EQ(status, sig);
		kfree(t);
	}

	// Default-ignored signals change nothing; a SA_ONESHOT handler runs
	// once, then the default applies.
	struct taker *t = new_taker(sigmask(SIGUSR1) | sigmask(SIGUSR2), sigmask(SIGUSR2));
	long pid = start_taker(t);
	KT_EXPECT_EQ(sys_kill(pid, SIGCHLD), 0);
	KT_EXPECT_EQ(sys_kill(pid, SIGWINCH), 0);
	KT_EXPECT_EQ(sys_kill(pid, SIGUSR2), 0);
	KT_EXPECT_EQ(sys_kill(pid, SIGUSR1), 0);
	KT_EXPECT(wait_until([&] { return t->n == 2; }));
	KT_EXPECT_EQ((1 << t->got[0].sig) | (1 << t->got[1].sig), (1 << SIGUSR1) | (1 << SIGUSR2));
	KT_EXPECT_EQ(sys_kill(pid, SIGUSR2), 0); // now the default: it dies
	int status = -1;
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
	KT_EXPECT_EQ(status, SIGUSR2);
	KT_EXPECT_EQ(t->n, 2);
	kfree(t);

	// Init gets only the signals it handles: the default action of a
	// fatal signal is skipped for it. (This test process is not init; it
	// poses as init through the global pid the delivery loop tests.)
	flush_signals(current);
	pid_t me = current->pid;
	current->pid = 1;
	send_sig(SIGTERM, current, 0);
	siginfo_t info;
	struct k_sigaction ka;
	KT_EXPECT_EQ(get_signal_to_deliver(&info, &ka, nullptr, nullptr), 0);
	KT_EXPECT(!sigismember(&current->pending.signal, SIGTERM));
	current->pid = me;
}

// A fatal signal to a thread group puts SIGKILL into every thread at once;
// a core-dump signal stops the others first for the dump.
static struct completion threads_started;
static int sleeper_thread(void *)
{
	complete(&threads_started);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (!signal_pending(current))
			schedule();
		__set_current_state(TASK_RUNNING);
		siginfo_t info;
		struct k_sigaction ka;
		get_signal_to_deliver(&info, &ka, nullptr, nullptr);
	}
}

static int threaded_process(void *)
{
	for (int i = 0; i < 2; i++)
		ut_spawn(sleeper_thread, nullptr, CLONE_VM | CLONE_SIGHAND | CLONE_THREAD | CLONE_UNTRACED);
	sleeper_thread(nullptr);
	return 0;
}

static void test_group_signals(struct selftest_ctx *__kt)
{
	static const int sigs[] = {SIGTERM, SIGSEGV};
	for (int sig : sigs) {
		int threads = nr_threads;
		init_completion(&threads_started);
		long pid = ut_spawn(threaded_process, nullptr, SIGCHLD | CLONE_UNTRACED);
		for (int i = 0; i < 3; i++)
			wait_for_completion(&threads_started);
		KT_EXPECT_EQ(nr_threads, threads + 3);
		KT_EXPECT_EQ(sys_kill(pid, sig), 0);
		int status = -1;
		KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
		KT_EXPECT_EQ(status, sig);
		KT_EXPECT(wait_until([&] { return nr_threads == threads; }));
	}
}

// ---- actions, masks and pending sets --------------------------------------------------

static void test_actions_and_masks(struct selftest_ctx *__kt)
{
	struct k_sigaction act, old;
	memset(&act, 0, sizeof(act));
	act.sa.sa_handler = SIG_KTHREAD;
	sigfillset(&act.sa.sa_mask);
	static const struct {
		int sig;
		bool with_act;
		int expect;
	} actions[] = {
		{0, true, -EINVAL}, {65, true, -EINVAL}, {-1, false, -EINVAL}, {SIGKILL, true, -EINVAL},
		{SIGSTOP, true, -EINVAL}, {SIGKILL, false, 0}, {SIGUSR1, true, 0}, {SIGRTMAX, true, 0},
	};
	for (auto &c : actions)
		KT_EXPECT_EQ(do_sigaction(c.sig, c.with_act ? &act : nullptr, &old), c.expect);
	// SIGKILL and SIGSTOP can never be in a handler's mask.
	KT_EXPECT_EQ(do_sigaction(SIGUSR1, nullptr, &old), 0);
	KT_EXPECT(old.sa.sa_handler == SIG_KTHREAD && !sigismember(&old.sa.sa_mask, SIGKILL) &&
		  !sigismember(&old.sa.sa_mask, SIGSTOP) && sigismember(&old.sa.sa_mask, SIGUSR2));

	// The rt_sigaction record: size 8 only, faults reported.
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	KT_EXPECT_EQ(sys_rt_sigaction(SIGUSR2, &sa, nullptr, 4), -EINVAL);
	KT_EXPECT_EQ(sys_rt_sigaction(SIGUSR2, (struct sigaction *)0xfffffff0, nullptr, 8), -EFAULT);
	KT_EXPECT_EQ(sys_rt_sigaction(SIGUSR2, nullptr, &sa, 8), 0);
	KT_EXPECT(sa.sa_handler == SIG_DFL);
	// signal() installs a one-shot, non-masking handler and returns the old one.
	KT_EXPECT_EQ(sys_signal(SIGUSR2, SIG_KTHREAD), (long)SIG_DFL);
	KT_EXPECT_EQ(sys_signal(SIGUSR2, SIG_DFL), (long)SIG_KTHREAD);
	KT_EXPECT_EQ(do_sigaction(SIGUSR2, nullptr, &old), 0);
	KT_EXPECT_EQ(old.sa.sa_flags, (unsigned long)(SA_ONESHOT | SA_NOMASK));
	KT_EXPECT_EQ(sys_signal(SIGKILL, SIG_IGN), -EINVAL);

	// Masks: the three operations, a bad one, and the two unblockable signals.
	sigset_t set, oldset, now;
	sigemptyset(&set);
	KT_EXPECT_EQ(sys_rt_sigprocmask(SIG_SETMASK, &set, nullptr, 8), 0);
	siginitset(&set, sigmask(SIGUSR1) | sigmask(SIGKILL) | sigmask(SIGSTOP));
	KT_EXPECT_EQ(sys_rt_sigprocmask(SIG_BLOCK, &set, &oldset, 8), 0);
	KT_EXPECT(sigisemptyset(&oldset));
	KT_EXPECT_EQ(sys_rt_sigprocmask(SIG_BLOCK, nullptr, &now, 8), 0);
	KT_EXPECT(now.sig[0] == sigmask(SIGUSR1) && now.sig[1] == 0);
	KT_EXPECT_EQ(sys_rt_sigprocmask(3, &set, nullptr, 8), -EINVAL);
	KT_EXPECT_EQ(sys_rt_sigprocmask(SIG_BLOCK, &set, nullptr, 4), -EINVAL);
	KT_EXPECT_EQ(sys_rt_sigprocmask(SIG_BLOCK, (sigset_t *)0xfffffff0, nullptr, 8), -EFAULT);
	KT_EXPECT(current->blocked.sig[0] == sigmask(SIGUSR1));
	sigemptyset(&set);
	sigaddset(&set, SIGRTMAX);
	KT_EXPECT_EQ(sys_rt_sigprocmask(SIG_SETMASK, &set, nullptr, 8), 0);
	KT_EXPECT(current->blocked.sig[0] == 0 && current->blocked.sig[1] == sigmask(SIGRTMAX - 32));
	KT_EXPECT_EQ(sys_rt_sigprocmask(SIG_UNBLOCK, &set, nullptr, 8), 0);
	KT_EXPECT(sigisemptyset(&current->blocked));

	// The old one-word calls.
	old_sigset_t w = sigmask(SIGUSR2) | sigmask(SIGKILL), ow = 1;
	KT_EXPECT_EQ(sys_sigprocmask(SIG_BLOCK, &w, &ow), 0);
	KT_EXPECT(ow == 0 && current->blocked.sig[0] == sigmask(SIGUSR2));
	KT_EXPECT_EQ(sys_sigprocmask(7, &w, nullptr), -EINVAL);
	KT_EXPECT_EQ(sys_sgetmask(), (long)sigmask(SIGUSR2));
	KT_EXPECT_EQ(sys_ssetmask(sigmask(SIGHUP) | sigmask(SIGSTOP)), (long)sigmask(SIGUSR2));
	KT_EXPECT(current->blocked.sig[0] == sigmask(SIGHUP));

	// Pending: what is pending and blocked, private or shared.
	send_sig(SIGHUP, current, 1);
	send_sig(SIGUSR2, current, 1); // unblocked: pending but not reported
	{
		SpinIrqSaveGuard guard(&current->sighand->siglock);
		sigaddset(&current->signal->shared_pending.signal, SIGHUP);
	}
	sigset_t pend;
	KT_EXPECT_EQ(sys_rt_sigpending(&pend, 8), 0);
	KT_EXPECT(pend.sig[0] == sigmask(SIGHUP) && pend.sig[1] == 0);
	KT_EXPECT_EQ(sys_rt_sigpending(&pend, 9), -EINVAL);
	old_sigset_t opend = 0;
	KT_EXPECT_EQ(sys_sigpending(&opend), 0);
	KT_EXPECT_EQ(opend, sigmask(SIGHUP));
	flush_signals(current);
	sys_ssetmask(0);
}

// ---- waiting for signals -----------------------------------------------------------------

static struct task_struct *waiter;
static int send_later(void *arg)
{
	schedule_timeout_uninterruptible(20);
	send_sig((int)(long)arg, waiter, 0);
	return 0;
}

static void test_waiting(struct selftest_ctx *__kt)
{
	sigset_t these;
	siginitset(&these, sigmask(SIGUSR1) | sigmask(SIGUSR2));
	sigprocmask(SIG_BLOCK, &these, nullptr);
	siginfo_t info;
	struct timespec zero = {0, 0}, bad = {0, 1000000000}, neg = {-1, 0}, tenth = {0, 100000000};

	KT_EXPECT_EQ(sys_rt_sigtimedwait(&these, &info, &zero, 8), -EAGAIN);
	KT_EXPECT_EQ(sys_rt_sigtimedwait(&these, &info, &bad, 8), -EINVAL);
	KT_EXPECT_EQ(sys_rt_sigtimedwait(&these, &info, &neg, 8), -EINVAL);
	KT_EXPECT_EQ(sys_rt_sigtimedwait(&these, &info, &zero, 16), -EINVAL);
	// A pending one is taken at once, with its record.
	siginfo_t q = queued_info(SIGUSR2, 3);
	send_to_self(SIGUSR2, &q);
	memset(&info, 0, sizeof(info));
	KT_EXPECT_EQ(sys_rt_sigtimedwait(&these, &info, &zero, 8), SIGUSR2);
	KT_EXPECT(info.si_signo == SIGUSR2 && info.si_int == 3 && info.si_code == SI_QUEUE);
	// The whole time passes: -EAGAIN.
	KT_EXPECT_EQ(sys_rt_sigtimedwait(&these, &info, &tenth, 8), -EAGAIN);
	// One of the set arriving during the wait ends it; another signal
	// interrupts it.
	waiter = current;
	struct timespec second = {1, 0};
	ut_spawn(send_later, (void *)SIGUSR1, CLONE_VM | CLONE_UNTRACED | SIGCHLD);
	KT_EXPECT_EQ(sys_rt_sigtimedwait(&these, &info, &second, 8), SIGUSR1);
	KT_EXPECT(info.si_code == SI_USER);
	ut_spawn(send_later, (void *)SIGHUP, CLONE_VM | CLONE_UNTRACED | SIGCHLD);
	KT_EXPECT_EQ(sys_rt_sigtimedwait(&these, &info, &second, 8), -EINTR);
	KT_EXPECT(current->blocked.sig[0] == (sigmask(SIGUSR1) | sigmask(SIGUSR2) | sigmask(SIGCHLD)));
	KT_EXPECT(sigisemptyset(&current->real_blocked));
	while (sys_wait4(-1, nullptr, 0, nullptr) > 0)
		;
	flush_signals(current);

	// pause and sigsuspend end with -ERESTARTNOHAND; sigsuspend keeps the
	// old mask for after the handler.
	send_sig(SIGHUP, current, 0);
	KT_EXPECT_EQ(sys_pause(), -ERESTARTNOHAND);
	sigset_t old = current->blocked, wide;
	sigfillset(&wide);
	sigdelset(&wide, SIGHUP);
	KT_EXPECT_EQ(sys_rt_sigsuspend(&wide, 8), -ERESTARTNOHAND);
	KT_EXPECT(test_tsk_thread_flag(current, TIF_RESTORE_SIGMASK));
	KT_EXPECT(current->saved_sigmask.sig[0] == old.sig[0] && current->saved_sigmask.sig[1] == old.sig[1]);
	KT_EXPECT(!sigismember(&current->blocked, SIGKILL) && sigismember(&current->blocked, SIGUSR1));
	KT_EXPECT_EQ(sys_rt_sigsuspend(&wide, 4), -EINVAL);
	clear_tsk_thread_flag(current, TIF_RESTORE_SIGMASK);
	current->blocked = old;
	flush_signals(current);
	sigprocmask(SIG_UNBLOCK, &these, nullptr);
}

// ---- the alternate stack and the user's view of a record -------------------------------

static void test_altstack_and_records(struct selftest_ctx *__kt)
{
	static char stack_mem[4096];
	unsigned long base = (unsigned long)stack_mem;
	stack_t ss, oss;
	struct {
		unsigned long sp;
		int flags;
		size_t size;
		int expect;
	} cases[] = {
		{base, 0, 2047, -ENOMEM},
		{base, 4, 4096, -EINVAL},
		{base, SS_ONSTACK, 4096, 0},
		{base, 0, 2048, 0},
		{base, SS_DISABLE, 2047, 0}, // no size needed to disable
	};
	for (auto &c : cases) {
		ss.ss_sp = (void *)c.sp;
		ss.ss_flags = c.flags;
		ss.ss_size = c.size;
		KT_EXPECT_EQ(do_sigaltstack(&ss, nullptr, 0), c.expect);
	}
	KT_EXPECT_EQ(do_sigaltstack(nullptr, &oss, 0), 0);
	KT_EXPECT(oss.ss_flags == SS_DISABLE && oss.ss_size == 0 && oss.ss_sp == nullptr);
	ss.ss_sp = stack_mem;
	ss.ss_flags = 0;
	ss.ss_size = sizeof(stack_mem);
	KT_EXPECT_EQ(do_sigaltstack(&ss, nullptr, 0), 0);
	// While running on it, it cannot change, and reports SS_ONSTACK.
	KT_EXPECT_EQ(do_sigaltstack(&ss, &oss, base + 100), -EPERM);
	KT_EXPECT_EQ(do_sigaltstack(nullptr, &oss, base + 100), 0);
	KT_EXPECT(oss.ss_flags == SS_ONSTACK && oss.ss_size == sizeof(stack_mem));
	KT_EXPECT_EQ(do_sigaltstack(nullptr, &oss, base + sizeof(stack_mem)), 0);
	KT_EXPECT_EQ(oss.ss_flags, 0);
	KT_EXPECT_EQ(do_sigaltstack((stack_t *)0xfffffff8, nullptr, 0), -EFAULT);
	ss.ss_flags = SS_DISABLE;
	KT_EXPECT_EQ(do_sigaltstack(&ss, nullptr, 0), 0);

	// Only the fields of a code's class go out; a user-made record goes
	// out whole.
	siginfo_t from, to;
	memset(&from, 0x11, sizeof(from));
	from.si_signo = SIGSEGV;
	from.si_errno = 0;
	from.si_code = SEGV_MAPERR;
	from.si_addr = (void *)0x1234;
	memset(&to, 0xee, sizeof(to));
	KT_EXPECT_EQ(copy_siginfo_to_user(&to, &from), 0);
	KT_EXPECT(to.si_code == 1 && to.si_addr == (void *)0x1234);
	KT_EXPECT_EQ(to._sifields._pad[1], (int)0xeeeeeeee);
	memset(&from, 0x11, sizeof(from));
	from.si_code = CLD_STOPPED;
	memset(&to, 0xee, sizeof(to));
	KT_EXPECT_EQ(copy_siginfo_to_user(&to, &from), 0);
	KT_EXPECT(to.si_code == 5 && to.si_stime == 0x11111111 && to._sifields._pad[5] == (int)0xeeeeeeee);
	from.si_code = SI_QUEUE;
	KT_EXPECT_EQ(copy_siginfo_to_user(&to, &from), 0);
	KT_EXPECT_EQ(to._sifields._pad[28], 0x11111111);
	KT_EXPECT_EQ(copy_siginfo_to_user((siginfo_t *)0xffffff90, &from), -EFAULT);
}

// ---- actions a fork hands on ---------------------------------------------------------

static int ignores_all(void *)
{
	ignore_signals(current);
	return 0;
}

// A child's actions are its parent's, all 64 of them.
static int same_actions(void *parent)
{
	return memcmp(current->sighand->action, ((struct sighand_struct *)parent)->action,
		      sizeof(current->sighand->action)) ? 1 : 0;
}

static int fork_and_compare(void)
{
	int status = -1;
	long pid = kernel_thread(same_actions, current->sighand, SIGCHLD);
	if (pid <= 0 || sys_wait4(pid, &status, 0, nullptr) != pid)
		return -1;
	return status;
}

static void test_inherited_actions(struct selftest_ctx *__kt)
{
	// Tables that had every action set go back to the cache first: a new
	// table may be one of them.
	long pids[8];
	for (long &pid : pids)
		pid = kernel_thread(ignores_all, nullptr, SIGCHLD);
	for (long pid : pids) {
		int status = -1;
		KT_EXPECT(pid > 0 && sys_wait4(pid, &status, 0, nullptr) == pid && status == 0);
	}
	KT_EXPECT_EQ(fork_and_compare(), 0);
	// An action above all the others, handled and then ignored.
	allow_signal(SIGRTMAX);
	KT_EXPECT(current->sighand->action[SIGRTMAX - 1].sa.sa_handler == SIG_KTHREAD);
	KT_EXPECT_EQ(fork_and_compare(), 0);
	disallow_signal(SIGRTMAX);
	KT_EXPECT(current->sighand->action[SIGRTMAX - 1].sa.sa_handler == SIG_IGN);
	KT_EXPECT_EQ(fork_and_compare(), 0);
}

KSELFTEST_THREADS(signal)
{
	run_in_process(__kt, test_queueing);
	run_in_process(__kt, test_permission);
	run_in_process(__kt, test_kill_calls);
	run_in_process(__kt, test_default_actions);
	run_in_process(__kt, test_group_signals);
	run_in_process(__kt, test_actions_and_masks);
	run_in_process(__kt, test_waiting);
	run_in_process(__kt, test_altstack_and_records);
	run_in_process(__kt, test_inherited_actions);
}
