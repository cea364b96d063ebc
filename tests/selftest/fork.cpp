// Fork, exit and wait between kernel-created tasks, run from the init thread:
// exit codes reaped through wait4 and waitid, what each clone flag shares or
// copies, what a new task starts afresh whatever its record held before, the
// refused flag combinations and wait calls, reparenting to the reaper, a
// kernel thread that daemonizes, and the thread and numproc counts back
// where they started.
#include "user_env.h"
#include <kavix/selftest.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/mm_types.h>
#include <asm/mmu_context.h>
#include <kavix/fdtable.h>
#include <kavix/fs_struct.h>
#include <kavix/completion.h>
#include <kavix/beancounter.h>
#include <kavix/pid_namespace.h>
#include <kavix/pid.h>
#include <kavix/rcupdate.h>
#include <kavix/err.h>
#include <kavix/capability.h>
#include <kavix/errno.h>
#include <kavix/string.h>
#include <asm/ptrace.h>
#include <asm/paravirt.h>
#include <asm/asm-offsets.h>
#include <asm/irqflags.h>
#include <asm/siginfo.h>
#include <asm/switch_to.h>
#include <kavix/virtinfo.h>
#include <kavix/time.h>
#include <kavix/resource.h>
#include <kavix/kthread.h>
#include <kavix/user_namespace.h>
#include <kavix/tty.h>


static unsigned long numproc_held(void)
{
	return top_beancounter(current->task_bc.fork_bc)->parms[UB_NUMPROC].held;
}

static void wait_threads(int n)
{
	for (int i = 0; i < 100000 && nr_threads != n; i++) {
		yield();
		cpu_relax();
	}
}

static int returns_code(void *arg) { return (int)(long)arg; }

static int calls_sys_exit(void *arg)
{
	sys_exit((int)(long)arg);
	return -1; // not reached
}

static int waits_then_returns(void *arg)
{
	wait_for_completion((struct completion *)arg);
	return 7 << 8;
}

// What a child saw of its shared records.
struct seen {
	struct mm_struct *mm;
	struct files_struct *files;
	struct fs_struct *fs;
	struct sighand_struct *sighand;
	struct signal_struct *signal;
	int files_count, fs_count, mm_users;
	pid_t tgid;
	int exit_signal;
	struct task_struct *real_parent;
	unsigned long sas_ss_sp, sas_ss_size;
};
static struct seen seen;

static int records_view(void *)
{
	struct task_struct *t = current;
	seen.mm = t->mm;
	seen.files = t->files;
	seen.fs = t->fs;
	seen.sighand = t->sighand;
	seen.signal = t->signal;
	seen.files_count = atomic_read(&t->files->count);
	seen.fs_count = atomic_read(&t->fs->count);
	seen.mm_users = t->mm ? atomic_read(&t->mm->mm_users) : 0;
	seen.tgid = t->tgid;
	seen.exit_signal = t->exit_signal;
	seen.real_parent = t->real_parent;
	seen.sas_ss_sp = t->sas_ss_sp;
	seen.sas_ss_size = t->sas_ss_size;
	return 0;
}

// ---- the tests, run in a parent kernel thread that waits for its children ----

static void test_exit_codes(struct selftest_ctx *__kt)
{
	// One child at a time, by pid: the status is the code it exited with.
	static const int codes[] = { 0, 3 << 8, 255 << 8, SIGKILL, (1 << 8) | 0x80 };
	for (int code : codes) {
		long pid = ut_spawn(returns_code, (void *)(long)code, SIGCHLD);
		KT_EXPECT(pid > 0);
		int status = -1;
		KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
		KT_EXPECT_EQ(status, code);
	}

	// Several at once, reaped in any order with pid -1.
	long pids[4];
	for (int i = 0; i < 4; i++)
		pids[i] = ut_spawn(returns_code, (void *)(long)((10 + i) << 8), SIGCHLD);
	int found = 0;
	for (int i = 0; i < 4; i++) {
		int status = 0;
		long pid = sys_wait4(-1, &status, 0, nullptr);
		for (int j = 0; j < 4; j++)
			if (pid == pids[j] && status == (10 + j) << 8)
				found |= 1 << j;
	}
	KT_EXPECT_EQ(found, 0xf);
	KT_EXPECT_EQ(sys_wait4(-1, nullptr, WNOHANG, nullptr), -ECHILD);

	// exit(n) keeps the low byte of n as the status.
	long pid = ut_spawn(calls_sys_exit, (void *)0x103L, SIGCHLD);
	int status = 0;
	KT_EXPECT_EQ(sys_waitpid(pid, &status, 0), pid);
	KT_EXPECT_EQ(status, 3 << 8);
}

// A leader that exits before its thread is not reaped while the thread
// lives; its parent hears of it when the thread has been released.
static struct completion thread_go;
static int leader_with_thread(void *)
{
	if (ut_spawn(waits_then_returns, &thread_go, CLONE_VM | CLONE_SIGHAND | CLONE_THREAD) <= 0)
		return 1 << 8;
	return 6 << 8;
}

static void test_delayed_leader(struct selftest_ctx *__kt)
{
	int threads = nr_threads;
	init_completion(&thread_go);
	long pid = ut_spawn(leader_with_thread, nullptr, SIGCHLD);
	KT_EXPECT(pid > 0);
	struct task_struct *leader = nullptr;
	for (int i = 0; i < 100000; i++) {
		read_lock(&tasklist_lock);
		struct task_struct *t = find_task_by_pid(pid);
		bool zombie = t && t->exit_state == EXIT_ZOMBIE;
		if (zombie) {
			leader = t;
			get_task_struct(t);
		}
		read_unlock(&tasklist_lock);
		if (zombie)
			break;
		yield();
		cpu_relax();
	}
	KT_EXPECT(leader != nullptr);
	if (!leader)
		return;
	KT_EXPECT(!thread_group_empty(leader));
	KT_EXPECT_EQ(nr_threads, threads + 2);
	KT_EXPECT_EQ(sys_wait4(pid, nullptr, WNOHANG, nullptr), 0); // not yet
	complete(&thread_go);
	int status = 0;
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
	KT_EXPECT_EQ(status, 6 << 8);
	KT_EXPECT_EQ(nr_threads, threads);
	put_task_struct(leader);
}

// A thread's transfers stay the process's after the thread is gone: its
// exit adds them to the process, in 512-byte blocks.
static int moves_bytes(void *)
{
	current->ioac.read_bytes = 5 * 512 + 100;
	current->ioac.write_bytes = 3 * 512;
	return 0;
}

static int leader_counts_blocks(void *)
{
	if (ut_spawn(moves_bytes, nullptr, CLONE_VM | CLONE_SIGHAND | CLONE_THREAD) <= 0)
		return 1 << 8;
	while (!thread_group_empty(current))
		yield();
	struct signal_struct *sig = current->signal;
	if (sig->inblock != 5 || sig->oublock != 3)
		return 2 << 8;
	// The live thread's own count adds to the dead one's.
	current->ioac.read_bytes = 2 * 512;
	struct rusage ru;
	k_getrusage(current, RUSAGE_SELF, &ru);
	return ru.ru_inblock == 7 && ru.ru_oublock == 3 ? 7 << 8 : 3 << 8;
}

static void test_thread_blocks(struct selftest_ctx *__kt)
{
	long pid = ut_spawn(leader_counts_blocks, nullptr, SIGCHLD);
	KT_EXPECT(pid > 0);
	int status = 0;
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
	KT_EXPECT_EQ(status, 7 << 8);
}

static void test_wait_edges(struct selftest_ctx *__kt)
{
	// Nothing to wait for, or a task that is not our child.
	KT_EXPECT_EQ(sys_wait4(-1, nullptr, 0, nullptr), -ECHILD);
	KT_EXPECT_EQ(sys_wait4(1, nullptr, 0, nullptr), -ECHILD);
	KT_EXPECT_EQ(sys_wait4(current->pid, nullptr, 0, nullptr), -ECHILD);

	// Options each call refuses.
	struct {
		long got, want;
	} refused[] = {
		{ sys_wait4(-1, nullptr, WNOWAIT, nullptr), -EINVAL },
		{ sys_wait4(-1, nullptr, WEXITED, nullptr), -EINVAL },
		{ sys_waitid(P_ALL, 0, nullptr, WNOHANG, nullptr), -EINVAL },
		{ sys_waitid(P_ALL, 0, nullptr, WEXITED | __WALL, nullptr), -EINVAL },
		{ sys_waitid(P_PID, 0, nullptr, WEXITED, nullptr), -EINVAL },
		{ sys_waitid(P_PGID, -3, nullptr, WEXITED, nullptr), -EINVAL },
		{ sys_waitid(3, 1, nullptr, WEXITED, nullptr), -EINVAL },
	};
	for (auto &r : refused)
		KT_EXPECT_EQ(r.got, r.want);

	// A running child: WNOHANG answers 0, waitid's report is all zeros.
	struct completion go;
	init_completion(&go);
	long pid = ut_spawn(waits_then_returns, &go, SIGCHLD);
	KT_EXPECT(pid > 0);
	KT_EXPECT_EQ(sys_wait4(pid, nullptr, WNOHANG, nullptr), 0);
	int info[8];
	memset(info, 0x5a, sizeof(info));
	KT_EXPECT_EQ(sys_waitid(P_PID, pid, (struct siginfo *)info, WEXITED | WNOHANG, nullptr), 0);
	KT_EXPECT(info[0] == 0 && info[1] == 0 && (short)info[2] == 0 && info[3] == 0 && info[4] == 0 &&
		  info[5] == 0);
	// A signal while waiting ends the wait for a restart.
	set_tsk_thread_flag(current, TIF_SIGPENDING);
	KT_EXPECT_EQ(sys_wait4(pid, nullptr, 0, nullptr), -ERESTARTSYS);
	clear_tsk_thread_flag(current, TIF_SIGPENDING);
	complete(&go);

	// WNOWAIT reports the same zombie twice; the third call reaps it.
	for (int round = 0; round < 2; round++) {
		memset(info, 0, sizeof(info));
		KT_EXPECT_EQ(sys_waitid(P_PID, pid, (struct siginfo *)info, WEXITED | WNOWAIT, nullptr), 0);
		KT_EXPECT(info[0] == SIGCHLD && (short)info[2] == (short)CLD_EXITED && info[3] == pid && info[5] == 7);
	}
	KT_EXPECT_EQ(sys_waitid(P_ALL, 0, (struct siginfo *)info, WEXITED, nullptr), 0);
	KT_EXPECT_EQ(info[3], pid);
	KT_EXPECT_EQ(sys_waitid(P_PID, pid, (struct siginfo *)info, WEXITED, nullptr), -ECHILD);

	// A killed child reports CLD_KILLED with the signal.
	pid = ut_spawn(returns_code, (void *)(long)SIGKILL, SIGCHLD);
	KT_EXPECT_EQ(sys_waitid(P_PID, pid, (struct siginfo *)info, WEXITED, nullptr), 0);
	KT_EXPECT((short)info[2] == (short)CLD_KILLED && info[5] == SIGKILL);

	// A child whose exit signal is not SIGCHLD is seen only with __WCLONE
	// or __WALL, and a SIGCHLD child is not seen with __WCLONE.
	pid = ut_spawn(returns_code, (void *)(long)(4 << 8), CLONE_FS | CLONE_FILES);
	KT_EXPECT(pid > 0);
	KT_EXPECT_EQ(sys_wait4(-1, nullptr, 0, nullptr), -ECHILD);
	int status = 0;
	KT_EXPECT_EQ(sys_wait4(-1, &status, __WCLONE, nullptr), pid);
	KT_EXPECT_EQ(status, 4 << 8);
	pid = ut_spawn(returns_code, (void *)(long)(5 << 8), SIGCHLD);
	KT_EXPECT_EQ(sys_wait4(-1, nullptr, __WCLONE, nullptr), -ECHILD);
	KT_EXPECT_EQ(sys_wait4(-1, &status, __WALL, nullptr), pid);
	KT_EXPECT_EQ(status, 5 << 8);
}

static void test_refused_flags(struct selftest_ctx *__kt)
{
	int threads = nr_threads;
	unsigned long numproc = numproc_held();
	static const unsigned long bad[] = {
		0x4000000, 0x8000000, 0x10000000, 0x20000000, 0x40000000, 0x7c000000 | SIGCHLD,
		CLONE_THREAD | CLONE_VM,    // a thread without shared actions
		CLONE_SIGHAND,              // shared actions without shared memory
	};
	for (unsigned long flags : bad)
		KT_EXPECT_EQ(ut_spawn(returns_code, nullptr, flags), -EINVAL);

	// Without capability 21 a new mount namespace is not allowed at all.
	kernel_cap_t saved = current->cap_effective;
	current->cap_effective &= ~(1U << CAP_SYS_ADMIN);
	KT_EXPECT_EQ(ut_spawn(returns_code, nullptr, CLONE_NEWNS | SIGCHLD), -EPERM);
	KT_EXPECT_EQ(sys_unshare(CLONE_NEWNS), -EPERM);
	current->cap_effective = saved;

	// unshare: refused flags.
	KT_EXPECT_EQ(sys_unshare(CLONE_NEWUTS), -EINVAL);
	KT_EXPECT_EQ(sys_unshare(CLONE_THREAD), -EINVAL);
	KT_EXPECT_EQ(sys_unshare(CLONE_SYSVSEM), -EINVAL);
	KT_EXPECT_EQ(sys_unshare(CLONE_PTRACE), -EINVAL);

	KT_EXPECT_EQ(nr_threads, threads);
	KT_EXPECT_EQ(numproc_held(), numproc);
}

static void test_sharing(struct selftest_ctx *__kt)
{
	struct task_struct *me = current;
	int files_count = atomic_read(&me->files->count);
	int fs_count = atomic_read(&me->fs->count);

	// Shared: the creator's records, one reference more each.
	long pid = ut_spawn(records_view, nullptr, CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | SIGCHLD);
	KT_EXPECT_EQ(sys_wait4(pid, nullptr, 0, nullptr), pid);
	KT_EXPECT(seen.files == me->files && seen.fs == me->fs && seen.sighand == me->sighand);
	KT_EXPECT_EQ(seen.files_count, files_count + 1);
	KT_EXPECT_EQ(seen.fs_count, fs_count + 1);
	KT_EXPECT(seen.signal != me->signal);
	KT_EXPECT(seen.real_parent == me && seen.tgid == pid && seen.exit_signal == SIGCHLD);

	// Copied: private records of their own.
	pid = ut_spawn(records_view, nullptr, SIGCHLD);
	KT_EXPECT_EQ(sys_wait4(pid, nullptr, 0, nullptr), pid);
	KT_EXPECT(seen.files != me->files && seen.fs != me->fs && seen.sighand != me->sighand);
	KT_EXPECT(seen.files_count == 1 && seen.fs_count == 1);
	KT_EXPECT_EQ(atomic_read(&me->files->count), files_count);
	KT_EXPECT_EQ(atomic_read(&me->fs->count), fs_count);

	// Address spaces: a kernel thread has none to share or copy; give this
	// one a space for the while. It and its children stay on this
	// processor meanwhile: a child that ran the space on another one would
	// leave that processor's idle task borrowing it (one more mm_count)
	// until a user task ran there.
	struct mm_struct *mm = mm_alloc();
	KT_EXPECT(mm != nullptr);
	if (!mm)
		return;
	cpumask_t saved_allowed = me->cpus_allowed;
	set_cpus_allowed(me, cpumask_of_cpu(raw_smp_processor_id()));
	struct mm_struct *saved_active = me->active_mm;
	me->mm = me->active_mm = mm;
	switch_mm(saved_active, mm, me);
	KT_EXPECT(get_task_mm(me) == mm);
	KT_EXPECT_EQ(atomic_read(&mm->mm_users), 2);
	mmput(mm);

	pid = ut_spawn(records_view, nullptr, CLONE_VM | SIGCHLD);
	KT_EXPECT_EQ(sys_wait4(pid, nullptr, 0, nullptr), pid);
	KT_EXPECT(seen.mm == mm && seen.mm_users == 2);
	pid = ut_spawn(records_view, nullptr, SIGCHLD);
	KT_EXPECT_EQ(sys_wait4(pid, nullptr, 0, nullptr), pid);
	KT_EXPECT(seen.mm && seen.mm != mm && seen.mm_users == 1);
	KT_EXPECT_EQ(atomic_read(&mm->mm_users), 1);
	KT_EXPECT_EQ(atomic_read(&mm->mm_count), 1);

	// A signal that arrives during the fork undoes everything done so far,
	// shared or copied: no task, no references, no charge.
	{
		int threads = nr_threads;
		unsigned long numproc = numproc_held();
		int files_now = atomic_read(&me->files->count), fs_now = atomic_read(&me->fs->count);
		int sighand_now = atomic_read(&me->sighand->count);
		static const unsigned long flag_sets[] = {
			SIGCHLD, CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | SIGCHLD,
			CLONE_VM | CLONE_SIGHAND | CLONE_THREAD,
		};
		for (unsigned long flags : flag_sets) {
			send_sig(SIGUSR2, me, 1);
			KT_EXPECT_EQ(ut_spawn(returns_code, nullptr, flags), -ERESTARTNOINTR);
			flush_signals(me);
			KT_EXPECT(nr_threads == threads && numproc_held() == numproc);
			KT_EXPECT(atomic_read(&mm->mm_users) == 1 && atomic_read(&mm->mm_count) == 1);
			KT_EXPECT(atomic_read(&me->files->count) == files_now && atomic_read(&me->fs->count) == fs_now);
			KT_EXPECT_EQ(atomic_read(&me->sighand->count), sighand_now);
			KT_EXPECT(atomic_read(&me->signal->count) == 1 && atomic_read(&me->signal->live) == 1);
			KT_EXPECT(list_empty(&me->children) && thread_group_empty(me));
		}
	}

	// The clear-child-tid word of a thread sharing the space is zeroed at
	// its exit; the parent-settid word gets the pid.
	int ptid = 0, ctid = -1;
	pid = ut_spawn(returns_code, nullptr, CLONE_VM | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID | SIGCHLD, &ptid,
		    &ctid);
	KT_EXPECT_EQ(ptid, pid);
	KT_EXPECT_EQ(sys_wait4(pid, nullptr, 0, nullptr), pid);
	KT_EXPECT_EQ(ctid, 0);

	// A vfork parent sleeps until the child lets go of the space.
	pid = ut_spawn(returns_code, (void *)(long)(9 << 8), CLONE_VM | CLONE_VFORK | SIGCHLD);
	int status = 0;
	KT_EXPECT(pid > 0);
	KT_EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
	KT_EXPECT_EQ(status, 9 << 8);

	// unshare(CLONE_VM) of a space another task uses is refused; of a
	// private one it changes nothing.
	KT_EXPECT_EQ(sys_unshare(CLONE_VM), 0);
	atomic_inc(&mm->mm_users); // as if a sibling shared it
	KT_EXPECT_EQ(sys_unshare(CLONE_VM), -EINVAL);
	atomic_dec(&mm->mm_users);
	KT_EXPECT(me->mm == mm);

	switch_mm(mm, saved_active, me);
	me->mm = nullptr;
	me->active_mm = saved_active;
	KT_EXPECT_EQ(atomic_read(&mm->mm_users), 1);
	mmput(mm);
	set_cpus_allowed(me, saved_allowed);

	// A thread joins this group: our thread-group id, exit signal -1, our
	// parent; it is never our zombie.
	int threads = nr_threads;
	pid = ut_spawn(records_view, nullptr, CLONE_VM | CLONE_SIGHAND | CLONE_THREAD | SIGCHLD);
	KT_EXPECT(pid > 0);
	wait_threads(threads);
	KT_EXPECT_EQ(nr_threads, threads);
	KT_EXPECT(seen.tgid == me->tgid && seen.exit_signal == -1 && seen.real_parent == me->real_parent);
	KT_EXPECT(seen.signal == me->signal);
	KT_EXPECT_EQ(atomic_read(&me->signal->count), 1);
	KT_EXPECT_EQ(sys_wait4(-1, nullptr, __WALL, nullptr), -ECHILD);

	// unshare of a file table and context shared with a child swaps in
	// private copies and leaves the child the old ones.
	struct completion go;
	init_completion(&go);
	struct files_struct *old_files = me->files;
	struct fs_struct *old_fs = me->fs;
	pid = ut_spawn(waits_then_returns, &go, CLONE_VM | CLONE_FS | CLONE_FILES | SIGCHLD);
	KT_EXPECT(atomic_read(&old_files->count) == 2 && atomic_read(&old_fs->count) == 2);
	KT_EXPECT_EQ(sys_unshare(CLONE_FILES | CLONE_FS), 0);
	KT_EXPECT(me->files != old_files && me->fs != old_fs);
	KT_EXPECT(atomic_read(&me->files->count) == 1 && atomic_read(&me->fs->count) == 1);
	KT_EXPECT(atomic_read(&old_files->count) == 1 && atomic_read(&old_fs->count) == 1);
	KT_EXPECT_EQ(me->fs->umask, old_fs->umask);
	complete(&go);
	KT_EXPECT_EQ(sys_wait4(pid, nullptr, 0, nullptr), pid);
	// Nothing shared: nothing to do.
	old_files = me->files;
	KT_EXPECT_EQ(sys_unshare(CLONE_FILES | CLONE_FS), 0);
	KT_EXPECT(me->files == old_files);
}

// Reparenting: a grandchild whose parent exits goes to the reaper, which
// ignores SIGCHLD and so releases it when it exits.
static struct completion grandchild_go;
static long grandchild_pid;
static int forks_and_leaves(void *)
{
	grandchild_pid = ut_spawn(waits_then_returns, &grandchild_go, SIGCHLD);
	return 0;
}

static void test_reparent(struct selftest_ctx *__kt)
{
	int threads = nr_threads;
	init_completion(&grandchild_go);
	long pid = ut_spawn(forks_and_leaves, nullptr, SIGCHLD);
	KT_EXPECT_EQ(sys_wait4(pid, nullptr, 0, nullptr), pid);
	KT_EXPECT(grandchild_pid > 0);
	struct task_struct *g = nullptr;
	read_lock(&tasklist_lock);
	g = find_task_by_pid(grandchild_pid);
	if (g)
		get_task_struct(g);
	read_unlock(&tasklist_lock);
	KT_EXPECT(g != nullptr);
	if (!g)
		return;
	KT_EXPECT(g->real_parent == init_pid_ns.child_reaper && g->parent == g->real_parent);
	KT_EXPECT_EQ(g->exit_signal, SIGCHLD);
	KT_EXPECT_EQ(sys_wait4(grandchild_pid, nullptr, WNOHANG, nullptr), -ECHILD); // not ours now
	complete(&grandchild_go);
	wait_threads(threads);
	KT_EXPECT_EQ(nr_threads, threads);
	KT_EXPECT_EQ(g->exit_state, EXIT_DEAD);
	put_task_struct(g);
}

// A kernel thread started by a process with its own address space, a
// private namespace set, a lowered nice value, an own user, a raised file
// limit and a pending signal: daemonize hands all of that back and makes
// it a child of kthreadd, which reaps it.
static struct {
	struct task_struct *task;
	struct user_struct *user; // the uid it ran as before, with a reference
	bool had_mm, had_own_ns, had_pending;
	struct completion seen, go;
} dmn;

static int daemonizes(void *)
{
	struct task_struct *tsk = current;
	dmn.had_mm = tsk->mm != nullptr;
	dmn.had_own_ns = tsk->nsproxy != init_task.nsproxy;
	set_user_nice(tsk, -3);
	tsk->signal->rlim[RLIMIT_NOFILE].rlim_cur = 17;
	cap_clear(tsk->cap_effective);
	dmn.user = alloc_uid(&init_user_ns, 4321);
	if (dmn.user) {
		atomic_inc(&dmn.user->__count); // switch_uid keeps the other one
		switch_uid(dmn.user);
	}
	sigset_t usr1;
	sigemptyset(&usr1);
	sigaddset(&usr1, SIGUSR1);
	sigprocmask(SIG_BLOCK, &usr1, nullptr);
	send_sig(SIGUSR1, tsk, 0);
	dmn.had_pending =
		sigismember(&tsk->pending.signal, SIGUSR1) || sigismember(&tsk->signal->shared_pending.signal, SIGUSR1);

	daemonize("kdmn/%d", 7);
	complete(&dmn.seen);
	wait_for_completion(&dmn.go);
	return 0;
}

static void test_daemonize(struct selftest_ctx *__kt)
{
	int threads = nr_threads;
	KT_EXPECT(ut_enter_new_mm() != nullptr);
	init_completion(&dmn.seen);
	init_completion(&dmn.go);
	long pid = ut_spawn(daemonizes, nullptr, CLONE_VM | CLONE_NEWNS | SIGCHLD);
	KT_EXPECT(pid > 0);
	if (pid <= 0)
		return;
	wait_for_completion(&dmn.seen);
	read_lock(&tasklist_lock);
	struct task_struct *t = find_task_by_pid((pid_t)pid);
	if (t)
		get_task_struct(t);
	read_unlock(&tasklist_lock);
	KT_EXPECT(t != nullptr);
	if (!t) {
		complete(&dmn.go);
		return;
	}
	KT_EXPECT(dmn.had_mm && dmn.had_own_ns && dmn.had_pending && dmn.user);
	KT_EXPECT(!strcmp(t->comm, "kdmn/7"));
	KT_EXPECT(t->mm == nullptr);
	KT_EXPECT(t->flags & PF_NOFREEZE);
	KT_EXPECT(task_pgrp(t) == &init_struct_pid && task_session(t) == &init_struct_pid);
	KT_EXPECT(t->signal->tty == nullptr);
	KT_EXPECT(sigismember(&t->blocked, SIGTERM) && sigismember(&t->blocked, SIGRTMAX));
	KT_EXPECT(sigisemptyset(&t->pending.signal) && sigisemptyset(&t->signal->shared_pending.signal));
	KT_EXPECT(!signal_pending(t));
	KT_EXPECT(t->fs == init_task.fs && t->files == init_task.files && t->nsproxy == init_task.nsproxy);
	KT_EXPECT(t->real_parent == kthreadd_task && t->parent == kthreadd_task);
	KT_EXPECT_EQ(t->exit_signal, SIGCHLD);
	KT_EXPECT_EQ(task_nice(t), 0);
	KT_EXPECT(!memcmp(t->signal->rlim, init_task.signal->rlim, sizeof(t->signal->rlim)));
	KT_EXPECT(cap_raised(t->cap_effective, CAP_SYS_ADMIN));
	KT_EXPECT(t->user == &root_user);
	if (dmn.user) {
		KT_EXPECT_EQ(atomic_read(&dmn.user->processes), 0);
		free_uid(dmn.user);
	}
	KT_EXPECT_EQ(sys_wait4((pid_t)pid, nullptr, WNOHANG, nullptr), -ECHILD); // not ours now
	complete(&dmn.go);
	wait_threads(threads);
	KT_EXPECT_EQ(nr_threads, threads);
	KT_EXPECT_EQ(t->exit_state, EXIT_DEAD);
	put_task_struct(t);
}

// The container layer may refuse a fork before anything is built: its
// fork-start answer bit 1 is -ENOBUFS, bit 0 a transparent restart, and the
// fork-return event is then not raised.
static int vi_fork_answer, vi_fork_returns, vi_fork_done;
static int vi_fork(struct virtinfo_block *, unsigned long event, void *, int old)
{
	if (event == VI_EV_FORK_START)
		return old | vi_fork_answer;
	if (event == VI_EV_FORK_DONE)
		vi_fork_done++;
	if (event == VI_EV_FORK_RETURN)
		vi_fork_returns++;
	return old;
}

static void test_container_events(struct selftest_ctx *__kt)
{
	static struct virtinfo_block vb = { vi_fork, nullptr, 0 };
	int threads = nr_threads;
	virtinfo_notifier_register(VI_CHAIN_CORE, &vb);
	static const struct {
		int answer;
		long result;
	} cases[] = { { VIRTNOTIFY_FAIL, -ENOBUFS }, { VIRTNOTIFY_CHANGE, -ERESTARTNOINTR },
		      { VIRTNOTIFY_FAIL | VIRTNOTIFY_CHANGE, -ENOBUFS } };
	for (auto &c : cases) {
		vi_fork_answer = c.answer;
		vi_fork_returns = vi_fork_done = 0;
		KT_EXPECT_EQ(ut_spawn(returns_code, nullptr, SIGCHLD), c.result);
		KT_EXPECT(vi_fork_returns == 0 && vi_fork_done == 0);
	}
	vi_fork_answer = 0;
	vi_fork_returns = vi_fork_done = 0;
	long pid = ut_spawn(returns_code, nullptr, SIGCHLD);
	KT_EXPECT(pid > 0 && vi_fork_done == 1 && vi_fork_returns == 1);
	KT_EXPECT_EQ(ut_spawn(returns_code, nullptr, CLONE_SIGHAND), -EINVAL);
	KT_EXPECT_EQ(vi_fork_returns, 2); // a refused flag still returns through the event
	virtinfo_notifier_unregister(VI_CHAIN_CORE, &vb);
	KT_EXPECT_EQ(sys_wait4(pid, nullptr, 0, nullptr), pid);
	KT_EXPECT_EQ(nr_threads, threads);
}

// A task record comes from the cache holding whatever its last task left
// there, and creation copies the creator's: neither may show through in
// what a new task starts afresh. The child is created stopped, so its record
// is read before it has run and ticked.
static struct task_struct *scribbled;
static struct signal_struct *scribbled_signal;
static bool left_shared_signal;
static int scribbles_own_record(void *)
{
	struct task_struct *t = current;
	scribbled = t;
	// A signal left queued for the group: a signal record starts with
	// the lists its cache constructed, so the one this process frees must
	// be freed with its shared queue empty again.
	scribbled_signal = t->signal;
	spin_lock_irq(&t->sighand->siglock);
	sigaddset(&t->blocked, SIGUSR2);
	recalc_sigpending();
	spin_unlock_irq(&t->sighand->siglock);
	send_group_sig_info(SIGUSR2, SEND_SIG_PRIV, t);
	left_shared_signal = sigismember(&t->signal->shared_pending.signal, SIGUSR2) &&
			     !list_empty(&t->signal->shared_pending.list);
	t->min_flt = t->maj_flt = 11;
	memset(&t->ioac, 0x5a, sizeof(t->ioac));
	t->dirties.events = t->dirties.period = 12;
	t->dirties.shift = 3;
	t->utime = t->stime = t->gtime = 13;
	t->utimescaled = t->stimescaled = 14;
	t->start_time = 15;
	t->did_exec = 1;
	t->pdeath_signal = SIGUSR1;
	t->link_count = t->total_link_count = 18;
	memset(t->task_bc.spare, 0x5a, sizeof(t->task_bc.spare));
	t->task_bc.pgfault_handle = t;
	return 0;
}

// A bit per field a new task does not start with as it should.
static unsigned stale_fields(struct task_struct *p, struct task_struct *creator, u64 before, u64 after)
{
	static const struct task_io_accounting no_io = {};
	static const unsigned long no_spare[sizeof(p->task_bc.spare) / sizeof(p->task_bc.spare[0])] = {};
	const struct task_beancounter &bc = p->task_bc;
	const struct ve_task_info &ve = p->ve_task_info, &creator_ve = creator->ve_task_info;
	const bool fields[] = {
		p->exit_state == 0 && p->exit_code == 0 && p->pdeath_signal == 0,
		p->link_count == 0 && p->total_link_count == 0,
		p->last_siginfo == nullptr && p->vfork_done == nullptr && p->set_child_tid == nullptr &&
			p->clear_child_tid == nullptr,
		// Charged where the creator's children are, with empty reserves.
		bc.own_bc == creator->task_bc.fork_bc && bc.exec_bc == bc.own_bc && bc.fork_bc == bc.own_bc &&
			bc.pgfault_handle == nullptr && bc.fault_allot == 0 && memcmp(bc.spare, no_spare, sizeof(no_spare)) == 0,
		// In the creator's environments, linked into the owner's tasks, never
		// woken yet.
		ve.owner_env == creator_ve.owner_env && ve.exec_env == creator_ve.exec_env &&
			memcmp(ve.env_words, creator_ve.env_words, sizeof(ve.env_words)) == 0 &&
			(ve.owner_env == nullptr ||
			 (ve.vetask_list.next->prev == &ve.vetask_list && ve.vetask_list.prev->next == &ve.vetask_list)) &&
			ve.wakeup_cycles == 0 && ve.wakeup_seq == 0 && ve.run_start_cycles == 0,
		// A new leader joins the creator's process group and session.
		p->pids[PIDTYPE_PID].pid != nullptr &&
			p->pids[PIDTYPE_PGID].pid == creator->group_leader->pids[PIDTYPE_PGID].pid &&
			p->pids[PIDTYPE_SID].pid == creator->group_leader->pids[PIDTYPE_SID].pid,
		p->min_flt == 0 && p->maj_flt == 0 && p->nvcsw == 0 && p->nivcsw == 0,
		memcmp(&p->ioac, &no_io, sizeof(no_io)) == 0,
		p->dirties.events == 0 && p->dirties.period == 0 && p->dirties.shift == 0,
		p->utime == 0 && p->stime == 0 && p->gtime == 0,
		p->utimescaled == 0 && p->stimescaled == 0,
		p->start_time >= before && p->start_time <= after,
		p->did_exec == 0,
		p->robust_list == nullptr && p->pi_state_cache == nullptr && p->splice_pipe == nullptr,
		list_empty(&p->pi_state_list) && plist_head_empty(&p->pi_waiters) && p->pi_blocked_on == nullptr,
		p->it_prof_expires == 0 && p->it_virt_expires == 0 && p->it_sched_expires == 0,
		list_empty(&p->cpu_timers[0]) && list_empty(&p->cpu_timers[1]) && list_empty(&p->cpu_timers[2]),
		// A fresh signal record: nothing queued, no timers, no waiters.
		list_empty(&p->signal->shared_pending.list) && sigisemptyset(&p->signal->shared_pending.signal) &&
			list_empty(&p->signal->posix_timers) && list_empty(&p->signal->cpu_timers[0]) &&
			list_empty(&p->signal->cpu_timers[1]) && list_empty(&p->signal->cpu_timers[2]) &&
			!waitqueue_active(&p->signal->wait_chldexit),
		// Linked into its set's tasks once a walk of them was asked for.
		p->cgroups == creator->cgroups &&
			(list_empty(&p->cg_list) ||
			 (p->cg_list.next->prev == &p->cg_list && p->cg_list.prev->next == &p->cg_list)),
		// Kept from the creator (the child shares no space with it).
		p->sas_ss_sp == creator->sas_ss_sp && p->sas_ss_size == creator->sas_ss_size,
		p->binfmt == creator->binfmt && p->fsched_node == creator->fsched_node &&
			p->oomkilladj == creator->oomkilladj,
	};
	unsigned stale = 0;
	for (unsigned i = 0; i < sizeof(fields) / sizeof(fields[0]); i++)
		if (!fields[i])
			stale |= 1u << i;
	return stale;
}

static u64 monotonic_ns(void)
{
	struct timespec now;
	ktime_get_ts(&now);
	return (u64)now.tv_sec * NSEC_PER_SEC + (u64)now.tv_nsec;
}

static void test_fresh_record(struct selftest_ctx *__kt)
{
	struct task_struct *me = current;
	// Freed and allocated again on one processor, a record comes back from
	// the cache's per-CPU list.
	cpumask_t saved_allowed = me->cpus_allowed;
	set_cpus_allowed(me, cpumask_of_cpu(raw_smp_processor_id()));
	const unsigned long saved_sp = me->sas_ss_sp, saved_size = me->sas_ss_size;
	const signed char saved_adj = me->oomkilladj;
	me->sas_ss_sp = 0x40000000;
	me->sas_ss_size = 0x2000;
	me->oomkilladj = 5;
	me->ioac.rchar = me->ioac.syscr = 16;
	me->utimescaled = me->stimescaled = 17;
	int reused = 0, reused_signal = 0;
	for (int round = 0; round < 3; round++) {
		int dead = atomic_read(&nr_dead);
		left_shared_signal = false;
		long pid = ut_spawn(scribbles_own_record, nullptr, SIGCHLD);
		KT_EXPECT_EQ(sys_wait4(pid, nullptr, 0, nullptr), pid);
		KT_EXPECT(left_shared_signal);
		rcu_barrier();
		for (int i = 0; i < 3000 && atomic_read(&nr_dead) != dead; i++)
			schedule_timeout_uninterruptible(1);

		u64 before = monotonic_ns();
		pid = ut_spawn(returns_code, nullptr, CLONE_STOPPED | SIGCHLD);
		u64 after = monotonic_ns();
		KT_EXPECT(pid > 0);
		read_lock(&tasklist_lock);
		struct task_struct *p = find_task_by_pid(pid);
		if (p)
			get_task_struct(p);
		read_unlock(&tasklist_lock);
		KT_EXPECT(p != nullptr);
		if (!p)
			break;
		reused += p == scribbled;
		reused_signal += p->signal == scribbled_signal;
		KT_EXPECT_EQ(p->state, TASK_STOPPED);
		KT_EXPECT(sigismember(&p->pending.signal, SIGSTOP) && test_tsk_thread_flag(p, TIF_SIGPENDING));
		KT_EXPECT_EQ(stale_fields(p, me, before, after), 0u);
		// What kill(2) does: the stop and its SIGSTOP end.
		send_group_sig_info(SIGCONT, SEND_SIG_PRIV, p);
		KT_EXPECT(!sigismember(&p->pending.signal, SIGSTOP));
		KT_EXPECT_EQ(sys_wait4(pid, nullptr, 0, nullptr), pid);
		put_task_struct(p);
	}
	// Otherwise only the creator's values were tested.
	KT_EXPECT(reused > 0);
	KT_EXPECT(reused_signal > 0);

	// A thread sharing the space starts without the alternate signal stack,
	// a vfork child keeps it.
	static const struct {
		unsigned long flags;
		bool keeps;
	} stacks[] = { { CLONE_VM | SIGCHLD, false }, { CLONE_VM | CLONE_VFORK | SIGCHLD, true } };
	for (auto &c : stacks) {
		long pid = ut_spawn(records_view, nullptr, c.flags);
		KT_EXPECT_EQ(sys_wait4(pid, nullptr, 0, nullptr), pid);
		KT_EXPECT_EQ(seen.sas_ss_sp, c.keeps ? me->sas_ss_sp : 0);
		KT_EXPECT_EQ(seen.sas_ss_size, c.keeps ? me->sas_ss_size : 0);
	}
	me->sas_ss_sp = saved_sp;
	me->sas_ss_size = saved_size;
	me->oomkilladj = saved_adj;
	set_cpus_allowed(me, saved_allowed);
}

struct run {
	struct selftest_ctx *kt;
	void (*fn)(struct selftest_ctx *);
	struct completion done;
};

static int test_parent(void *arg)
{
	struct run *r = (struct run *)arg;
	allow_signal(SIGCHLD); // our children stay zombies until we wait
	// Their SIGCHLD stays queued but blocked, so it interrupts no fork.
	sigset_t chld;
	siginitset(&chld, sigmask(SIGCHLD));
	sigprocmask(SIG_BLOCK, &chld, nullptr);
	r->fn(r->kt);
	complete(&r->done);
	return 0;
}

// The numbers a child is known by: the set-child-tid word the child fills
// before it runs, the parent-settid word and fork's result, all as seen from
// the caller's pid namespace; in a nested namespace they differ from the
// global number.
static void test_pid_numbers(struct selftest_ctx *__kt)
{
	const unsigned long flags = CLONE_VM | CLONE_PARENT_SETTID | CLONE_CHILD_SETTID | SIGCHLD;
	int ptid = 0, ctid = -1;
	long pid = ut_spawn(returns_code, nullptr, flags, &ptid, &ctid);
	KT_EXPECT(pid > 0);
	KT_EXPECT_EQ(sys_wait4(pid, nullptr, 0, nullptr), pid);
	KT_EXPECT_EQ(ctid, pid);
	KT_EXPECT_EQ(ptid, pid);

	struct ut_nested_pid_ns n;
	KT_EXPECT(ut_enter_nested_pid_ns(&n));
	if (!n.nested)
		return;
	// This parent looks out of the nested namespace for the fork.
	struct task_struct *me = current;
	ptid = 0;
	ctid = -1;
	pid = ut_spawn(returns_code, nullptr, flags, &ptid, &ctid);
	KT_EXPECT(pid > 0);
	pid_t global = 0, local = 0;
	read_lock(&tasklist_lock);
	if (!list_empty(&me->children)) {
		struct task_struct *child = list_entry(me->children.next, struct task_struct, sibling);
		global = child->pid;
		local = task_pid_nr_ns(child, n.ns);
	}
	read_unlock(&tasklist_lock);
	KT_EXPECT(local > 0 && global != local);
	KT_EXPECT_EQ(pid, (long)local);
	KT_EXPECT(sys_wait4(-1, nullptr, 0, nullptr) > 0);
	KT_EXPECT_EQ(ctid, local);
	KT_EXPECT_EQ(ptid, local);
	ut_leave_nested_pid_ns(&n);
}

// The parent-settid store may fault and wait for memory, and a task that
// waits there may see the OOM killer pick a victim. The child must not be
// among the candidates yet: it is not woken until the store is done, so
// killed it would never run to die, and the wait would never end. The word
// lies in a mapping whose page comes from this fault handler, which looks
// for the child among the creator's children at the moment of the fault.
static int settid_faults, settid_children_seen;
static struct page *settid_nopage(struct vm_area_struct *, unsigned long, int *)
{
	settid_faults++;
	struct task_struct *me = current;
	read_lock(&tasklist_lock);
	if (!list_empty(&me->children))
		settid_children_seen++;
	read_unlock(&tasklist_lock);
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	return page ? page : NOPAGE_OOM;
}

static const struct vm_operations_struct settid_vmops = {
	.open = nullptr,
	.close = nullptr,
	.fault = nullptr,
	.nopage = settid_nopage,
	.nopfn = nullptr,
	.page_mkwrite = nullptr,
};

static void test_settid_before_listed(struct selftest_ctx *__kt)
{
	struct mm_struct *mm = ut_enter_new_mm();
	KT_EXPECT(mm != nullptr);
	if (!mm)
		return;
	const unsigned long base = 0x10000000UL;
	struct page *unused[1] = { nullptr };
	down_write(&mm->mmap_sem);
	int err = install_special_mapping(mm, base, 2 * PAGE_SIZE, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE,
					  unused);
	if (!err)
		find_vma(mm, base)->vm_ops = &settid_vmops;
	up_write(&mm->mmap_sem);
	KT_EXPECT_EQ(err, 0);
	if (err)
		return;
	// A private copy of the space and a shared one: each store faults a
	// fresh page of its own.
	static const unsigned long flag_cases[] = { SIGCHLD, CLONE_VM | SIGCHLD };
	for (unsigned i = 0; i < ARRAY_SIZE(flag_cases); i++) {
		int *ptid = (int *)(base + i * PAGE_SIZE);
		settid_faults = settid_children_seen = 0;
		long pid = ut_spawn(returns_code, nullptr, flag_cases[i] | CLONE_PARENT_SETTID, ptid);
		KT_EXPECT(pid > 0);
		KT_EXPECT_EQ(settid_faults, 1);
		KT_EXPECT_EQ(settid_children_seen, 0);
		int stored = 0;
		KT_EXPECT_EQ(get_user(stored, ptid), 0);
		KT_EXPECT_EQ((long)stored, pid);
		KT_EXPECT_EQ(sys_wait4(pid, nullptr, 0, nullptr), pid);
	}
}

// Each test runs in its own parent, a child of the init thread; the
// counts are checked once that parent, too, has gone.
static void run_in_parent(struct selftest_ctx *__kt, void (*fn)(struct selftest_ctx *))
{
	// A task released just before (a user-mode helper started for a
	// boot-time uevent, say) may still wait for its grace period: its record
	// is freed first, or the count of released records would fall under
	// the one taken here.
	rcu_barrier();
	int threads = nr_threads;
	unsigned long numproc = numproc_held();
	int zombies = nr_zombie;
	int processes = nr_processes();
	int dead = atomic_read(&nr_dead);
	int free_numbers = atomic_read(&init_pid_ns.pidmap[0].nr_free);
	struct run r;
	r.kt = __kt;
	r.fn = fn;
	init_completion(&r.done);
	KT_EXPECT(kernel_thread(test_parent, &r, SIGCHLD) > 0);
	wait_for_completion(&r.done);
	wait_threads(threads);
	// Another CPU may still be inside the last release: the counts it
	// updates after unhashing the task settle a moment later.
	for (int i = 0; i < 1000 && (numproc_held() != numproc || nr_zombie != zombies); i++)
		schedule_timeout_uninterruptible(1);
	KT_EXPECT_EQ(nr_threads, threads);
	KT_EXPECT_EQ(numproc_held(), numproc);
	KT_EXPECT_EQ(nr_zombie, zombies);
	KT_EXPECT_EQ(nr_processes(), processes);
	// Every pid a test made is gone: a number still taken means a pid
	// left in the hash, which lookups would walk after its memory is reused.
	KT_EXPECT_EQ(atomic_read(&init_pid_ns.pidmap[0].nr_free), free_numbers);
	// Released records are freed after a grace period.
	for (int i = 0; i < 3000 && atomic_read(&nr_dead) != dead; i++)
		schedule_timeout_uninterruptible(1);
	KT_EXPECT_EQ(atomic_read(&nr_dead), dead);
}

KSELFTEST_THREADS(fork)
{
	run_in_parent(__kt, test_exit_codes);
	run_in_parent(__kt, test_wait_edges);
	run_in_parent(__kt, test_refused_flags);
	run_in_parent(__kt, test_sharing);
	run_in_parent(__kt, test_reparent);
	run_in_parent(__kt, test_daemonize);
	run_in_parent(__kt, test_container_events);
	run_in_parent(__kt, test_pid_numbers);
	run_in_parent(__kt, test_settid_before_listed);
	run_in_parent(__kt, test_delayed_leader);
	run_in_parent(__kt, test_thread_blocks);
	run_in_parent(__kt, test_fresh_record);
}
