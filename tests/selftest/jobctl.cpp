// Job control and the parent's reports, between kernel-created processes:
// stops and continues seen by wait and by the SIGCHLD records, terminal
// stops discarded in orphaned process groups, a group left orphaned with a
// stopped member, the parent's SIGCHLD choices, the tracer's rendezvous
// (stops for signals, changed and cancelled signals, fork and exit events,
// detach) and the container rules for signals.
#include <kavix/selftest.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/pid.h>
#include <kavix/pid_namespace.h>
#include <kavix/ptrace.h>
#include <kavix/ve.h>
#include <kavix/syscalls.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <kavix/start_kernel.h>
#include "ktask.h"

#define STOPPED_STATUS(sig) (((sig) << 8) | 0x7f)

static struct task_struct *get_task(long pid)
{
	read_lock(&tasklist_lock);
	struct task_struct *p = find_task_by_vpid(pid);
	if (p)
		get_task_struct(p);
	read_unlock(&tasklist_lock);
	return p;
}

// ---- stop and continue -------------------------------------------------------------

static void test_stop_continue(struct selftest_ctx *__kt)
{
	struct taker *t = new_taker(sigmask(SIGUSR1));
	long pid = start_taker(t);
	KT_EXPECT_EQ(sys_setpgid(pid, pid), 0); // its own group, whose parent is in ours: not orphaned
	siginfo_t info;
	int status = 0;

	// Nothing to report yet.
	KT_EXPECT_EQ(sys_wait4(pid, &status, WNOHANG | WUNTRACED | WCONTINUED, nullptr), 0);

	KT_EXPECT_EQ(sys_kill(pid, SIGTSTP), 0);
	KT_EXPECT_EQ(sys_wait4(pid, &status, WUNTRACED, nullptr), pid);
	KT_EXPECT_EQ(status, STOPPED_STATUS(SIGTSTP));
	KT_EXPECT_EQ(take_pending(SIGCHLD, &info), SIGCHLD);
	KT_EXPECT(info.si_code == CLD_STOPPED && info.si_status == SIGTSTP && info.si_pid == pid);
	// Reported once.
	KT_EXPECT_EQ(sys_wait4(pid, &status, WNOHANG | WUNTRACED, nullptr), 0);

	// A stopped process takes no handled signal until continued; SIGCONT
	// drops the pending stops and is reported as CLD_CONTINUED.
	KT_EXPECT_EQ(sys_kill(pid, SIGUSR1), 0);
	KT_EXPECT_EQ(sys_kill(pid, SIGTTOU), 0);
	struct task_struct *p = get_task(pid);
	KT_EXPECT(p->state == TASK_STOPPED && p->stop_state);
	KT_EXPECT(sigismember(&p->signal->shared_pending.signal, SIGTTOU));
	KT_EXPECT_EQ(t->n, 0);
	KT_EXPECT_EQ(sys_kill(pid, SIGCONT), 0);
	KT_EXPECT(!sigismember(&p->signal->shared_pending.signal, SIGTTOU));
	KT_EXPECT_EQ(sys_wait4(pid, &status, WCONTINUED, nullptr), pid);
	KT_EXPECT_EQ(status, 0xffff);
	KT_EXPECT_EQ(take_pending(SIGCHLD, &info), SIGCHLD);
	KT_EXPECT(info.si_code == CLD_CONTINUED && info.si_status == SIGCONT);
	KT_EXPECT(wait_until([&] { return t->n == 1; }));

	// A stop signal removes a pending SIGCONT: block SIGCONT in the child
	// so it stays pending, then stop it.
	KT_EXPECT_EQ(sys_kill(pid, SIGSTOP), 0);
	KT_EXPECT_EQ(sys_wait4(pid, &status, WUNTRACED, nullptr), pid);
	KT_EXPECT_EQ(status, STOPPED_STATUS(SIGSTOP));
	sigaddset(&p->blocked, SIGCONT);
	KT_EXPECT_EQ(sys_kill(pid, SIGCONT), 0); // still wakes and continues the group
	KT_EXPECT_EQ(sys_wait4(pid, &status, WCONTINUED, nullptr), pid);
	KT_EXPECT(sigismember(&p->signal->shared_pending.signal, SIGCONT));
	{
		SpinIrqSaveGuard guard(&p->sighand->siglock);
		handle_stop_signal(SIGSTOP, p);
	}
	KT_EXPECT(!sigismember(&p->signal->shared_pending.signal, SIGCONT));
	// SIGKILL cancels a stop that was dequeued but not yet acted on.
	{
		SpinIrqSaveGuard guard(&p->sighand->siglock);
		p->signal->flags |= SIGNAL_STOP_DEQUEUED;
		handle_stop_signal(SIGKILL, p);
		KT_EXPECT_EQ(p->signal->flags, 0u);
	}
	put_task_struct(p);

	// With SA_NOCLDSTOP the parent gets no SIGCHLD for a stop, but wait
	// still sees it.
	flush_signals(current);
	struct k_sigaction ka, old;
	do_sigaction(SIGCHLD, nullptr, &old);
	ka = old;
	ka.sa.sa_flags |= SA_NOCLDSTOP;
	do_sigaction(SIGCHLD, &ka, nullptr);
	KT_EXPECT_EQ(sys_kill(pid, SIGSTOP), 0);
	KT_EXPECT_EQ(sys_wait4(pid, &status, WUNTRACED, nullptr), pid);
	KT_EXPECT_EQ(take_pending(SIGCHLD, &info), 0);
	do_sigaction(SIGCHLD, &old, nullptr);
	KT_EXPECT_EQ(sys_kill(pid, SIGCONT), 0);
	KT_EXPECT_EQ(end_taker(t, pid), 1 << 8);
	flush_signals(current);
}

// ---- orphaned process groups ----------------------------------------------------------

static void test_orphaned_groups(struct selftest_ctx *__kt)
{
	// In our own group (whose other members' parents are init or in the
	// group), nobody could continue it: terminal stops are discarded,
	// SIGSTOP still stops.
	struct taker *t = new_taker(sigmask(SIGUSR1));
	long pid = start_taker(t);
	KT_EXPECT_EQ(sys_kill(pid, SIGTSTP), 0);
	KT_EXPECT_EQ(sys_kill(pid, SIGUSR1), 0);
	KT_EXPECT(wait_until([&] { return t->n == 1; }));
	int status = 0;
	KT_EXPECT_EQ(sys_wait4(pid, &status, WNOHANG | WUNTRACED, nullptr), 0);
	KT_EXPECT_EQ(sys_kill(pid, SIGSTOP), 0);
	KT_EXPECT_EQ(sys_wait4(pid, &status, WUNTRACED, nullptr), pid);
	KT_EXPECT_EQ(status, STOPPED_STATUS(SIGSTOP));
	KT_EXPECT_EQ(sys_kill(pid, SIGCONT), 0);
	KT_EXPECT_EQ(end_taker(t, pid), 1 << 8);
	flush_signals(current);
}

// A parent exits leaving its child's group orphaned with the child
// stopped: the group is hung up and continued, and the child dies of the
// hang-up.
static long orphan_pid;
static struct taker *orphan;
static struct completion orphan_seen;
static int stops_child_and_leaves(void *)
{
	parent_takes_sigchld();
	orphan = new_taker();
	orphan_pid = start_taker(orphan);
	sys_setpgid(orphan_pid, orphan_pid);
	sys_kill(orphan_pid, SIGSTOP);
	int status;
	sys_wait4(orphan_pid, &status, WUNTRACED, nullptr);
	wait_for_completion(&orphan_seen);
	return 0;
}

static void test_orphaned_on_exit(struct selftest_ctx *__kt)
{
	init_completion(&orphan_seen);
	long pid = ut_spawn(stops_child_and_leaves, nullptr, SIGCHLD | CLONE_UNTRACED);
	KT_EXPECT(wait_until([&] { return orphan_pid > 0; }));
	struct task_struct *g = get_task(orphan_pid);
	KT_EXPECT(g != nullptr);
	complete(&orphan_seen);
	KT_EXPECT_EQ(sys_wait4(pid, nullptr, 0, nullptr), pid);
	if (!g)
		return;
	KT_EXPECT(wait_until([&] { return g->exit_state != 0; }));
	KT_EXPECT_EQ(g->exit_code, SIGHUP);
	put_task_struct(g);
	kfree(orphan);
}

// ---- what the parent hears of a death ---------------------------------------------------

static int exits_with(void *arg) { return (int)(long)arg; }

static void test_death_reports(struct selftest_ctx *__kt)
{
	siginfo_t info;
	flush_signals(current);
	long pid = ut_spawn(exits_with, (void *)(7 << 8), SIGCHLD | CLONE_UNTRACED);
	KT_EXPECT_EQ(sys_wait4(pid, nullptr, 0, nullptr), pid);
	KT_EXPECT_EQ(take_pending(SIGCHLD, &info), SIGCHLD);
	KT_EXPECT(info.si_code == CLD_EXITED && info.si_status == 7 && info.si_pid == pid &&
		  info.si_uid == current->uid);
	pid = ut_spawn(exits_with, (void *)SIGKILL, SIGCHLD | CLONE_UNTRACED);
	KT_EXPECT_EQ(sys_wait4(pid, nullptr, 0, nullptr), pid);
	KT_EXPECT_EQ(take_pending(SIGCHLD, &info), SIGCHLD);
	KT_EXPECT(info.si_code == CLD_KILLED && info.si_status == SIGKILL);
	// Another exit signal reaches the parent as asked.
	sigset_t usr2;
	siginitset(&usr2, sigmask(SIGUSR2));
	sigprocmask(SIG_BLOCK, &usr2, nullptr);
	pid = ut_spawn(exits_with, nullptr, SIGUSR2 | CLONE_UNTRACED);
	KT_EXPECT_EQ(sys_wait4(pid, nullptr, __WCLONE, nullptr), pid);
	KT_EXPECT_EQ(take_pending(SIGUSR2, &info), SIGUSR2);
	KT_EXPECT(info.si_code == CLD_EXITED && info.si_pid == pid);

	// SA_NOCLDWAIT: no zombie, but the signal still comes; SIG_IGN: neither.
	struct k_sigaction ka, old;
	do_sigaction(SIGCHLD, nullptr, &old);
	ka = old;
	ka.sa.sa_flags |= SA_NOCLDWAIT;
	do_sigaction(SIGCHLD, &ka, nullptr);
	int threads = nr_threads;
	pid = ut_spawn(exits_with, nullptr, SIGCHLD | CLONE_UNTRACED);
	KT_EXPECT(wait_until([&] { return nr_threads == threads; }));
	KT_EXPECT_EQ(sys_wait4(pid, nullptr, WNOHANG, nullptr), -ECHILD);
	KT_EXPECT_EQ(take_pending(SIGCHLD, &info), SIGCHLD);
	ka.sa.sa_handler = SIG_IGN;
	ka.sa.sa_flags = 0;
	do_sigaction(SIGCHLD, &ka, nullptr);
	pid = ut_spawn(exits_with, nullptr, SIGCHLD | CLONE_UNTRACED);
	KT_EXPECT(wait_until([&] { return nr_threads == threads; }));
	KT_EXPECT_EQ(sys_wait4(pid, nullptr, WNOHANG, nullptr), -ECHILD);
	KT_EXPECT_EQ(take_pending(SIGCHLD, &info), 0);
	do_sigaction(SIGCHLD, &old, nullptr);
}

// ---- the tracer's rendezvous ---------------------------------------------------------

static int traced_taker(void *arg)
{
	ptrace_traceme();
	return take_signals(arg);
}

static int traced_fork_events(void *)
{
	ptrace_traceme();
	current->ptrace |= PT_TRACE_FORK | PT_TRACE_EXIT;
	// Forked without CLONE_UNTRACED: reported to the tracer, and the child
	// is traced too, stopped before it runs.
	struct pt_regs regs;
	kernel_thread_regs(&regs, exits_with, nullptr);
	do_fork(SIGCHLD, 0, &regs, 0, nullptr, nullptr);
	return 5 << 8;
}

static void test_tracer(struct selftest_ctx *__kt)
{
	struct taker *t = new_taker(sigmask(SIGUSR1) | sigmask(SIGUSR2));
	long pid = ut_spawn(traced_taker, t, SIGCHLD | CLONE_UNTRACED);
	wait_for_completion(&t->ready);
	struct task_struct *p = get_task(pid);
	KT_EXPECT(p->ptrace == PT_PTRACED && p->parent == current);
	KT_EXPECT_EQ(ptrace_check_attach(p, 0), -ESRCH); // running: not yet

	// Every signal stops the tracee first; the tracer sees it in wait and
	// reads the record.
	KT_EXPECT_EQ(sys_kill(pid, SIGUSR1), 0);
	int status = 0;
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid); // traced stops need no WUNTRACED
	KT_EXPECT_EQ(status, STOPPED_STATUS(SIGUSR1));
	KT_EXPECT_EQ(ptrace_check_attach(p, 0), 0);
	KT_EXPECT_EQ(p->state, TASK_TRACED);
	siginfo_t info;
	KT_EXPECT_EQ(ptrace_request(p, PTRACE_GETSIGINFO, 0, (long)&info), 0);
	KT_EXPECT(info.si_signo == SIGUSR1 && (short)info.si_code == SI_USER && info.si_pid == task_tgid_vnr(current));
	KT_EXPECT_EQ(ptrace_request(p, PTRACE_SETOPTIONS, 0, 0x80 | PTRACE_O_TRACESYSGOOD), -EINVAL);
	KT_EXPECT_EQ(p->ptrace, (unsigned)(PT_PTRACED | PT_TRACESYSGOOD)); // known bits applied anyway
	KT_EXPECT_EQ(ptrace_request(p, 0x4321, 0, 0), -EIO);

	// The tracer changes the signal: the tracee's handler sees SI_USER from
	// the tracer.
	p->exit_code = SIGUSR2;
	wake_up_process(p);
	KT_EXPECT(wait_until([&] { return t->n == 1; }));
	KT_EXPECT(t->got[0].sig == SIGUSR2 && t->got[0].code == SI_USER && t->got[0].pid == task_pid_vnr(current));

	// A tracer setting 0 cancels the signal.
	KT_EXPECT_EQ(sys_kill(pid, SIGUSR1), 0);
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
	KT_EXPECT_EQ(ptrace_check_attach(p, 0), 0);
	p->exit_code = 0;
	wake_up_process(p);

	// A detach with a bad signal fails and leaves it traced; a good one
	// lets it go, resuming with that signal.
	KT_EXPECT_EQ(sys_kill(pid, SIGUSR1), 0);
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
	KT_EXPECT_EQ(ptrace_check_attach(p, 0), 0);
	KT_EXPECT_EQ(ptrace_request(p, PTRACE_DETACH, 0, 65), -EIO);
	KT_EXPECT(p->ptrace & PT_PTRACED);
	KT_EXPECT_EQ(ptrace_request(p, PTRACE_DETACH, 0, SIGUSR2), 0);
	KT_EXPECT_EQ(p->ptrace, 0u);
	KT_EXPECT(wait_until([&] { return t->n == 2; }));
	KT_EXPECT_EQ(t->got[1].sig, SIGUSR2);
	KT_EXPECT_EQ(t->n, 2); // the cancelled one never arrived
	KT_EXPECT_EQ(ptrace_check_attach(p, 1), -ESRCH);
	put_task_struct(p);
	KT_EXPECT_EQ(end_taker(t, pid), 1 << 8);

	// Attaching is refused to init, to our own thread group and to a
	// task without user memory.
	KT_EXPECT_EQ(ptrace_attach(init_pid_ns.child_reaper), -EPERM);
	KT_EXPECT_EQ(ptrace_attach(current), -EPERM);
	KT_EXPECT(IS_ERR(ptrace_get_task_struct(1)) && PTR_ERR(ptrace_get_task_struct(1)) == -EPERM);
	struct taker *u = new_taker();
	pid = start_taker(u);
	p = get_task(pid);
	KT_EXPECT_EQ(ptrace_attach(p), -EPERM); // no address space to trace
	put_task_struct(p);
	KT_EXPECT_EQ(end_taker(u, pid), 1 << 8);

	// Fork and exit events stop the tracee with the event in the status;
	// the event message holds the new child's pid or the exit code.
	pid = ut_spawn(traced_fork_events, nullptr, SIGCHLD | CLONE_UNTRACED);
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
	KT_EXPECT_EQ(status, STOPPED_STATUS(SIGTRAP | (PTRACE_EVENT_FORK << 8)));
	p = get_task(pid);
	unsigned long msg = 0;
	KT_EXPECT_EQ(ptrace_check_attach(p, 0), 0);
	KT_EXPECT_EQ(ptrace_request(p, PTRACE_GETEVENTMSG, 0, (long)&msg), 0);
	struct task_struct *g = get_task(msg);
	KT_EXPECT(g && (g->ptrace & PT_PTRACED) && g->parent == current && g->real_parent == p);
	p->exit_code = 0;
	wake_up_process(p);
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
	KT_EXPECT_EQ(status, STOPPED_STATUS(SIGTRAP | (PTRACE_EVENT_EXIT << 8)));
	KT_EXPECT_EQ(ptrace_request(p, PTRACE_GETEVENTMSG, 0, (long)&msg), 0);
	KT_EXPECT_EQ(msg, 5ul << 8);
	p->exit_code = 0;
	wake_up_process(p);
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
	KT_EXPECT_EQ(status, 5 << 8);
	put_task_struct(p);
	// The grandchild inherited the tracing options and went to init with
	// its parent gone, traced by us: it stops at its exit, then we reap it
	// and hand it back to init, which lets it go.
	if (g) {
		long gpid = task_pid_vnr(g);
		KT_EXPECT_EQ(sys_wait4(gpid, &status, __WALL, nullptr), gpid);
		KT_EXPECT_EQ(status, STOPPED_STATUS(SIGTRAP | (PTRACE_EVENT_EXIT << 8)));
		KT_EXPECT(g->real_parent == init_pid_ns.child_reaper && g->parent == current);
		KT_EXPECT_EQ(ptrace_check_attach(g, 0), 0);
		g->exit_code = 0;
		wake_up_process(g);
		KT_EXPECT_EQ(sys_wait4(gpid, &status, __WALL, nullptr), gpid);
		KT_EXPECT_EQ(status, 0);
		KT_EXPECT(wait_until([&] { return g->sighand == nullptr; })); // released
		put_task_struct(g);
	}
	flush_signals(current);
}

// ---- the container rules ---------------------------------------------------------------

static struct ve_struct fake_ve;

static void enter_fake_ve(bool owner)
{
	if (owner)
		current->ve_task_info.owner_env = &fake_ve;
	set_exec_env(&fake_ve);
}

static void leave_fake_ve(void)
{
	current->ve_task_info.owner_env = &ve0;
	set_exec_env(&ve0);
}

static void test_container_rules(struct selftest_ctx *__kt)
{
	memset(&fake_ve, 0, sizeof(fake_ve));
	fake_ve.veid = 101;
	INIT_LIST_HEAD(&fake_ve.vetask_lh);
	atomic_set(&fake_ve.counter, 1);  // never freed here
	atomic_set(&fake_ve.pcounter, 1); // never cleaned up here
	struct task_struct *reaper = task_active_pid_ns(current)->child_reaper;

	// The container's init gets only the signals it handles, never SIGKILL
	// or SIGSTOP, from inside; kernel-made and forced signals always pass.
	struct k_sigaction handled, saved;
	memset(&handled, 0, sizeof(handled));
	handled.sa.sa_handler = SIG_KTHREAD;
	saved = reaper->sighand->action[SIGHUP - 1];
	set_sigaction(reaper->sighand, SIGHUP, &handled);
	siginfo_t kern;
	memset(&kern, 0, sizeof(kern));
	kern.si_code = SI_KERNEL;
	enter_fake_ve(false);
	static const struct {
		int sig;
		struct siginfo *info;
		int dropped;
	} cases[] = {
		{SIGTERM, SEND_SIG_NOINFO, 1}, {SIGKILL, SEND_SIG_NOINFO, 1}, {SIGSTOP, SEND_SIG_NOINFO, 1},
		{SIGHUP, SEND_SIG_NOINFO, 0},  {SIGTERM, SEND_SIG_FORCED, 0}, {SIGKILL, SEND_SIG_PRIV, 1},
	};
	for (auto &c : cases)
		KT_EXPECT_EQ(sig_ve_ignored(c.sig, c.info, reaper), c.dropped);
	KT_EXPECT_EQ(sig_ve_ignored(SIGKILL, &kern, reaper), 0);
	KT_EXPECT_EQ(sig_ve_ignored(SIGKILL, SEND_SIG_NOINFO, current), 0); // not the init
	// The kill goes through and is dropped: nothing reaches init, here
	// the container's own for the call.
	reaper->ve_task_info.owner_env = &fake_ve;
	KT_EXPECT_EQ(sys_kill(1, SIGTERM), 0);
	reaper->ve_task_info.owner_env = &ve0;
	KT_EXPECT(!sigismember(&reaper->signal->shared_pending.signal, SIGTERM));
	leave_fake_ve();
	KT_EXPECT_EQ(sig_ve_ignored(SIGKILL, SEND_SIG_NOINFO, reaper), 0); // from the host
	set_sigaction(reaper->sighand, SIGHUP, &saved);

	// kill(-1) inside a container reaches only its processes.
	struct taker *host = new_taker(sigmask(SIGUSR1));
	long host_pid = start_taker(host);
	enter_fake_ve(true);
	KT_EXPECT_EQ(sys_kill(-1, SIGUSR1), -ESRCH); // none yet
	struct taker *in[2];
	long in_pid[2];
	for (int i = 0; i < 2; i++) {
		in[i] = new_taker(sigmask(SIGUSR1));
		in_pid[i] = start_taker(in[i]);
	}
	KT_EXPECT_EQ(sys_kill(-1, SIGUSR1), 0);
	KT_EXPECT(wait_until([&] { return in[0]->n == 1 && in[1]->n == 1; }));
	leave_fake_ve();
	KT_EXPECT_EQ(host->n, 0);
	for (int i = 0; i < 2; i++)
		KT_EXPECT_EQ(end_taker(in[i], in_pid[i]), 1 << 8);
	KT_EXPECT_EQ(end_taker(host, host_pid), 1 << 8);
	KT_EXPECT(list_empty(&fake_ve.vetask_lh));
}

// ---- the pid services for kernel threads --------------------------------------------

// get_pid_task hands back the task with a reference; set_special_pids
// makes the caller's process lead a pid's session and group, the boot
// task's included, and leading its own again restores what setsid gave.
static void test_pid_services(struct selftest_ctx *__kt)
{
	struct pid *own = task_pid(current);
	struct task_struct *t = get_pid_task(own, PIDTYPE_PID);
	KT_EXPECT(t == current);
	if (t)
		put_task_struct(t);
	KT_EXPECT(get_pid_task(nullptr, PIDTYPE_PID) == nullptr);
	KT_EXPECT_EQ(sys_setsid(), (long)task_pid_vnr(current));
	set_special_pids(&init_struct_pid);
	KT_EXPECT(task_session(current) == &init_struct_pid && task_pgrp(current) == &init_struct_pid);
	KT_EXPECT_EQ(sys_getsid(0), 0L);
	set_special_pids(own);
	KT_EXPECT(task_session(current) == own && task_pgrp(current) == own);
	KT_EXPECT_EQ(sys_getsid(0), (long)task_pid_vnr(current));
	KT_EXPECT_EQ(sys_getpgid(0), (long)task_pid_vnr(current));
}

KSELFTEST_THREADS(jobctl)
{
	run_in_process(__kt, test_stop_continue);
	run_in_process(__kt, test_orphaned_groups);
	run_in_process(__kt, test_orphaned_on_exit);
	run_in_process(__kt, test_death_reports);
	run_in_process(__kt, test_tracer);
	run_in_process(__kt, test_container_rules);
	run_in_process(__kt, test_pid_services);
}
