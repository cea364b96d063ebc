// The process calls between kernel-created processes: process groups and
// sessions, the system names in the host and in a UTS namespace of its own,
// the namespace copy's privilege check, limits, usage and times (also from
// inside an environment), prctl, umask, getcpu, personalities and execution
// domains, priorities, and the reboot call's refusals and container
// behaviour.
#include <kavix/selftest.h>
#include <asm/processor.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/pid.h>
#include <kavix/pid_namespace.h>
#include <kavix/nsproxy.h>
#include <kavix/utsname.h>
#include <kavix/sysctl.h>
#include <kavix/resource.h>
#include <kavix/prctl.h>
#include <kavix/personality.h>
#include <kavix/reboot.h>
#include <kavix/kmod.h>
#include <kavix/capability.h>
#include <kavix/fs_struct.h>
#include <kavix/ve.h>
#include <kavix/jiffies.h>
#include <kavix/time.h>
#include <kavix/hrtimer.h>
#include <kavix/init.h>
#include <kavix/syscalls.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include "ktask.h"

static void drop_cap(int cap) { current->cap_effective = cap_drop(current->cap_effective, CAP_TO_MASK(cap)); }
static void raise_cap(int cap) { cap_raise(current->cap_effective, cap); }

// ---- process groups and sessions ---------------------------------------------------

static long session_result;
static int starts_session(void *arg)
{
	session_result = sys_setsid();
	session_result = session_result * 1000 + (sys_setsid() == -EPERM);
	return take_signals(arg);
}

static void test_groups_and_sessions(struct selftest_ctx *__kt)
{
	pid_t me = task_tgid_vnr(current);
	KT_EXPECT_EQ(sys_setpgid(0, -1), -EINVAL);
	KT_EXPECT_EQ(sys_setpgid(0x7ffffff0, 0), -ESRCH);
	KT_EXPECT_EQ(sys_setpgid(1, 1), -ESRCH); // neither us nor our child
	KT_EXPECT_EQ(sys_setpgid(0, 0x7ffffff0), -EPERM); // no such group
	KT_EXPECT_EQ(sys_getpgrp(), 1);
	KT_EXPECT_EQ(sys_setpgid(0, 0), 0); // we lead a group of our own
	KT_EXPECT(sys_getpgrp() == me && sys_getpgid(0) == me && sys_getpgid(me) == me);
	KT_EXPECT_EQ(current->signal->pgrp, me);
	KT_EXPECT_EQ(sys_setsid(), -EPERM); // a group leader cannot start a session
	KT_EXPECT_EQ(sys_getsid(0), 1);
	KT_EXPECT_EQ(sys_getpgid(0x7ffffff0), -ESRCH);

	// A child moves between groups of our session, but not once it has
	// executed a program, nor into another session's group.
	struct taker *t = new_taker();
	long pid = start_taker(t);
	KT_EXPECT_EQ(sys_getpgid(pid), me);
	KT_EXPECT_EQ(sys_setpgid(pid, pid), 0);
	KT_EXPECT_EQ(sys_getpgid(pid), pid);
	KT_EXPECT_EQ(sys_setpgid(pid, me), 0);
	struct task_struct *p;
	read_lock(&tasklist_lock);
	p = find_task_by_vpid(pid);
	read_unlock(&tasklist_lock);
	p->did_exec = 1;
	KT_EXPECT_EQ(sys_setpgid(pid, pid), -EACCES);
	p->did_exec = 0;

	// A child that starts a session leads it and its group, once.
	struct taker *u = new_taker();
	session_result = 0;
	long spid = ut_spawn(starts_session, u, SIGCHLD | CLONE_UNTRACED);
	wait_for_completion(&u->ready);
	KT_EXPECT_EQ(session_result, spid * 1000 + 1);
	KT_EXPECT(sys_getsid(spid) == spid && sys_getpgid(spid) == spid);
	KT_EXPECT_EQ(sys_setpgid(spid, spid), -EPERM); // another session
	KT_EXPECT_EQ(sys_setpgid(pid, spid), -EPERM);  // a group of another session
	KT_EXPECT_EQ(end_taker(u, spid), 1 << 8);
	KT_EXPECT_EQ(end_taker(t, pid), 1 << 8);
}

// ---- names and namespaces -----------------------------------------------------------

// A child that switches away voluntarily a few times, and whose own
// accounting shows arg ticks of system and twice that of user time.
static int sleeps_and_ran(void *arg)
{
	for (int i = 0; i < 5; i++)
		schedule_timeout_uninterruptible(1);
	current->stime = (unsigned long)arg;
	current->utime = 2 * (unsigned long)arg;
	return 0;
}

static void test_names(struct selftest_ctx *__kt)
{
	struct new_utsname *u = (struct new_utsname *)kmalloc(sizeof(*u), GFP_KERNEL);
	KT_EXPECT_EQ(sys_newuname(u), 0);
	KT_EXPECT(!strcmp(u->sysname, "Kavix") && !strcmp(u->release, "2.6.24-qsr006.2") &&
		  !strcmp(u->nodename, "(none)") && !strncmp(u->machine, "i", 1) && !strcmp(u->domainname, "(none)"));
	KT_EXPECT_EQ(sys_newuname((struct new_utsname *)0xffffff00), -EFAULT);
	KT_EXPECT_EQ(strcmp(virt_utsname.release, "2.6.24-qsr006.2"), 0);

	KT_EXPECT_EQ(sys_sethostname((char *)"kavixbox!", 8), 0);
	KT_EXPECT_EQ(sys_setdomainname((char *)"example", 7), 0);
	sys_newuname(u);
	KT_EXPECT(!strcmp(u->nodename, "kavixbox") && !strcmp(u->domainname, "example"));
	char buf[16];
	memset(buf, 'x', sizeof(buf));
	KT_EXPECT_EQ(sys_gethostname(buf, 3), 0);
	KT_EXPECT(!memcmp(buf, "kav", 3) && buf[3] == 'x'); // a prefix, no NUL
	KT_EXPECT_EQ(sys_gethostname(buf, 16), 0);
	KT_EXPECT_EQ(strcmp(buf, "kavixbox"), 0);
	KT_EXPECT_EQ(sys_gethostname(buf, -1), -EINVAL);
	char long_name[66];
	memset(long_name, 'n', sizeof(long_name));
	KT_EXPECT_EQ(sys_sethostname(long_name, 65), -EINVAL);
	KT_EXPECT_EQ(sys_sethostname(long_name, 64), 0);
	KT_EXPECT_EQ(sys_sethostname((char *)0xfffffff0, 20), -EFAULT); // the name stays
	sys_newuname(u);
	KT_EXPECT(strlen(u->nodename) == 64 && u->nodename[63] == 'n');
	drop_cap(CAP_VE_ADMIN);
	KT_EXPECT_EQ(sys_sethostname((char *)"x", 1), -EPERM);
	KT_EXPECT_EQ(sys_setdomainname((char *)"x", 1), -EPERM);
	raise_cap(CAP_VE_ADMIN);

	// A UTS namespace of our own: our names change, the host's stay.
	struct nsproxy *n = create_new_namespaces(CLONE_NEWUTS, current, current->fs);
	KT_EXPECT(!IS_ERR(n));
	if (!IS_ERR(n)) {
		KT_EXPECT(n->uts_ns != &init_uts_ns && n->pid_ns == &init_pid_ns);
		struct nsproxy *old = current->nsproxy;
		get_nsproxy(old);
		switch_task_namespaces(current, n);
		KT_EXPECT_EQ(sys_sethostname((char *)"inside", 6), 0);
		sys_newuname(u);
		KT_EXPECT_EQ(strcmp(u->nodename, "inside"), 0);
		KT_EXPECT_EQ(init_utsname()->nodename[0], 'n');
		// The old layouts read the same namespace.
		struct old_utsname *ou = (struct old_utsname *)u;
		memset(u, 'x', sizeof(*u));
		KT_EXPECT_EQ(sys_uname(ou), 0);
		KT_EXPECT_EQ(strcmp(ou->nodename, "inside"), 0);
		struct oldold_utsname *oo = (struct oldold_utsname *)u;
		memset(u, 'x', sizeof(*u));
		KT_EXPECT_EQ(sys_olduname(oo), 0);
		KT_EXPECT_EQ(strcmp(oo->nodename, "inside"), 0);
		// So do the sysctl entries, which are registered once for all.
		int hostname[2] = {CTL_KERN, 7};
		char out[16];
		size_t len = sizeof(out);
		KT_EXPECT_EQ(do_sysctl(hostname, 2, out, &len, nullptr, 0), 0);
		KT_EXPECT(len == 6 && !strcmp(out, "inside"));
		KT_EXPECT_EQ(do_sysctl(hostname, 2, nullptr, nullptr, (void *)"entry", 5), 0);
		sys_newuname(u);
		KT_EXPECT_EQ(strcmp(u->nodename, "entry"), 0);
		KT_EXPECT_EQ(init_utsname()->nodename[0], 'n');
		switch_task_namespaces(current, old);
		sys_newuname(u);
		KT_EXPECT_EQ(u->nodename[0], 'n');
	}
	sys_sethostname((char *)"(none)", 6);
	sys_setdomainname((char *)"(none)", 6);

	// Asking for a new namespace needs CAP_SYS_ADMIN, through fork as well;
	// a refused request leaves the caller's namespaces as they were, and
	// nothing is held afterwards.
	struct nsproxy *mine = current->nsproxy;
	int count = atomic_read(&mine->count);
	drop_cap(CAP_SYS_ADMIN);
	KT_EXPECT_EQ(copy_namespaces(CLONE_NEWUTS, current), -EPERM);
	KT_EXPECT(current->nsproxy == mine);
	KT_EXPECT_EQ(ut_spawn(sleeps_and_ran, nullptr, CLONE_NEWNS | SIGCHLD | CLONE_UNTRACED), -EPERM);
	raise_cap(CAP_SYS_ADMIN);
	long pid = ut_spawn(sleeps_and_ran, nullptr, CLONE_NEWNS | SIGCHLD | CLONE_UNTRACED);
	KT_EXPECT(pid > 0);
	if (pid > 0)
		KT_EXPECT_EQ(sys_wait4(pid, nullptr, 0, nullptr), pid);
	KT_EXPECT_EQ(atomic_read(&current->nsproxy->count), count);
	kfree(u);
}

// ---- limits, usage and times ---------------------------------------------------------


static void test_limits_and_usage(struct selftest_ctx *__kt)
{
	struct rlimit r, saved;
	KT_EXPECT_EQ(sys_getrlimit(RLIM_NLIMITS, &r), -EINVAL);
	KT_EXPECT_EQ(sys_getrlimit(RLIMIT_NOFILE, (struct rlimit *)0xfffffffc), -EFAULT);
	KT_EXPECT_EQ(sys_getrlimit(RLIMIT_CORE, &saved), 0);
	KT_EXPECT(saved.rlim_cur == 0 && saved.rlim_max == RLIM_INFINITY);
	KT_EXPECT_EQ(sys_old_getrlimit(RLIMIT_CORE, &r), 0);
	KT_EXPECT_EQ(r.rlim_max, 0x7fffffffUL);

	r = {10, 5};
	KT_EXPECT_EQ(sys_setrlimit(RLIMIT_CORE, &r), -EINVAL);
	r = {5, 10};
	KT_EXPECT_EQ(sys_setrlimit(RLIMIT_CORE, &r), 0);
	drop_cap(CAP_SYS_RESOURCE);
	r = {5, 11};
	KT_EXPECT_EQ(sys_setrlimit(RLIMIT_CORE, &r), -EPERM); // raising the hard limit
	r = {5, 9};
	KT_EXPECT_EQ(sys_setrlimit(RLIMIT_CORE, &r), 0);      // lowering is free
	raise_cap(CAP_SYS_RESOURCE);
	r = {1024, NR_OPEN + 1};
	KT_EXPECT_EQ(sys_setrlimit(RLIMIT_NOFILE, &r), -EPERM);
	KT_EXPECT_EQ(sys_setrlimit(RLIMIT_NOFILE, (struct rlimit *)0xfffffffc), -EFAULT);
	r = {0, 50};
	unsigned long prof_before = current->utime + current->stime;
	KT_EXPECT_EQ(sys_setrlimit(RLIMIT_CPU, &r), 0);
	unsigned long prof_after = current->utime + current->stime;
	KT_EXPECT_EQ(current->signal->rlim[RLIMIT_CPU].rlim_cur, 1ul); // 0 would mean never set
	// The limit is checked from one second of CPU time on, through the
	// threads' profiling check; the process's profiling timer, which would
	// send SIGPROF, stays unset. The call reads the process clock before
	// it takes the locks, so each tick charged to this lone thread during
	// the call may make the check come that much later, never earlier.
	KT_EXPECT(current->it_prof_expires >= HZ && current->it_prof_expires <= HZ + (prof_after - prof_before));
	KT_EXPECT_EQ(current->signal->it_prof_expires, 0ul);

	// Children's usage counts once they are reaped.
	struct rusage ru;
	KT_EXPECT_EQ(sys_getrusage(1, &ru), -EINVAL);
	KT_EXPECT_EQ(sys_getrusage(RUSAGE_SELF, (struct rusage *)0xffffffc0), -EFAULT);
	KT_EXPECT_EQ(sys_getrusage(RUSAGE_CHILDREN, &ru), 0);
	KT_EXPECT(ru.ru_utime.tv_usec == 0 && ru.ru_stime.tv_usec == 0 && ru.ru_nvcsw == 0);
	long pid = ut_spawn(sleeps_and_ran, (void *)1500, SIGCHLD | CLONE_UNTRACED);
	KT_EXPECT_EQ(sys_wait4(pid, nullptr, 0, nullptr), pid);
	KT_EXPECT_EQ(sys_getrusage(RUSAGE_CHILDREN, &ru), 0);
	KT_EXPECT(ru.ru_nvcsw >= 5);
	// Ticks may still land between the child's store and its exit, so its
	// system time is 1500 ticks plus what its exit path was charged: one
	// tick usually, a few when the host keeps stalling the guest.
	KT_EXPECT(ru.ru_stime.tv_sec == 1 && ru.ru_stime.tv_usec > 490000 && ru.ru_stime.tv_usec < 600000);
	KT_EXPECT(ru.ru_utime.tv_sec == 2 && ru.ru_utime.tv_usec > 990000);
	KT_EXPECT_EQ(sys_getrusage(RUSAGE_SELF, &ru), 0);
	KT_EXPECT(ru.ru_nvcsw >= 1 && ru.ru_stime.tv_sec == 0);
	struct tms tms;
	// The result is the monotonic clock in hundredths: between the readings
	// taken around the call, however long the host keeps the guest waiting.
	struct timespec mono;
	ktime_get_ts(&mono);
	long before = (long)nsec_to_clock_t((u64)mono.tv_sec * NSEC_PER_SEC + mono.tv_nsec);
	long now = sys_times(&tms);
	ktime_get_ts(&mono);
	long after = (long)nsec_to_clock_t((u64)mono.tv_sec * NSEC_PER_SEC + mono.tv_nsec);
	KT_EXPECT(tms.tms_cstime >= 149 && tms.tms_cstime < 160 && tms.tms_cutime == 299 && tms.tms_utime == 0);
	KT_EXPECT(now > 0 && now >= before && now <= after);
	KT_EXPECT_EQ(sys_times((struct tms *)0xfffffff8), -EFAULT);

	// Inside an environment started ten seconds ago, times() counts from
	// its start; one that starts later counts 0.
	static struct ve_struct ve;
	memset(&ve, 0, sizeof(ve));
	struct timespec ts;
	ktime_get_ts(&ts);
	ve.start_timespec = ts;
	ve.start_timespec.tv_sec -= 10;
	set_exec_env(&ve);
	now = sys_times(nullptr);
	KT_EXPECT(now >= 1000 && now < 1050);
	ve.start_timespec.tv_sec += 100;
	KT_EXPECT_EQ(sys_times(nullptr), 0);
	set_exec_env(&ve0);
}

// ---- prctl, umask, getcpu, pids -----------------------------------------------------------

static void test_prctl(struct selftest_ctx *__kt)
{
	int sig = -1;
	KT_EXPECT_EQ(sys_prctl(PR_SET_PDEATHSIG, 65, 0, 0, 0), -EINVAL);
	KT_EXPECT_EQ(sys_prctl(PR_SET_PDEATHSIG, SIGUSR1, 0, 0, 0), 0);
	KT_EXPECT_EQ(sys_prctl(PR_GET_PDEATHSIG, (unsigned long)&sig, 0, 0, 0), 0);
	KT_EXPECT_EQ(sig, SIGUSR1);
	KT_EXPECT_EQ(sys_prctl(PR_GET_PDEATHSIG, 0xfffffffe, 0, 0, 0), -EFAULT);
	KT_EXPECT_EQ(sys_prctl(PR_SET_DUMPABLE, 2, 0, 0, 0), -EINVAL);
	KT_EXPECT_EQ(sys_prctl(PR_SET_KEEPCAPS, 2, 0, 0, 0), -EINVAL);
	KT_EXPECT_EQ(sys_prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0), 0);
	KT_EXPECT_EQ(sys_prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0), 1);
	KT_EXPECT_EQ(sys_prctl(PR_GET_TIMING, 0, 0, 0, 0), 0);
	KT_EXPECT_EQ(sys_prctl(PR_SET_TIMING, 1, 0, 0, 0), -EINVAL);
	KT_EXPECT_EQ(sys_prctl(PR_SET_TIMING, 0, 0, 0, 0), 0);
	static const int refused[] = {PR_GET_UNALIGN, PR_SET_UNALIGN, PR_GET_FPEMU, PR_SET_FPEMU, PR_GET_FPEXC,
				      PR_SET_FPEXC, 17, 18, PR_GET_ENDIAN, PR_SET_ENDIAN, 0, 99};
	for (int option : refused)
		KT_EXPECT_EQ(sys_prctl(option, 0, 0, 0, 0), -EINVAL);

	// Names: at most 15 bytes are kept.
	char name[16];
	KT_EXPECT_EQ(sys_prctl(PR_SET_NAME, (unsigned long)"abcdefghijklmnopqrst", 0, 0, 0), 0);
	KT_EXPECT_EQ(sys_prctl(PR_GET_NAME, (unsigned long)name, 0, 0, 0), 0);
	KT_EXPECT_EQ(strcmp(name, "abcdefghijklmno"), 0);
	KT_EXPECT_EQ(sys_prctl(PR_SET_NAME, 0xffffffff, 0, 0, 0), -EFAULT);
	KT_EXPECT_EQ(sys_prctl(PR_GET_NAME, 0xfffffff8, 0, 0, 0), -EFAULT);

	// Secure computing can be set once, to mode 1 only.
	KT_EXPECT_EQ(sys_prctl(PR_GET_SECCOMP, 0, 0, 0, 0), 0);
	KT_EXPECT_EQ(sys_prctl(PR_SET_SECCOMP, 2, 0, 0, 0), -EINVAL);
	KT_EXPECT_EQ(sys_prctl(PR_SET_SECCOMP, 1, 0, 0, 0), 0);
	KT_EXPECT(test_tsk_thread_flag(current, TIF_SECCOMP));
	KT_EXPECT_EQ(sys_prctl(PR_GET_SECCOMP, 0, 0, 0, 0), 1);
	KT_EXPECT_EQ(sys_prctl(PR_SET_SECCOMP, 1, 0, 0, 0), -EPERM);
	// Nor can the mode read the time-stamp counter in user mode.
	KT_EXPECT(test_tsk_thread_flag(current, TIF_NOTSC));
	KT_EXPECT(read_cr4() & X86_CR4_TSD);
	clear_tsk_thread_flag(current, TIF_SECCOMP); // a kernel thread makes no system calls to check
	{
		IrqSaveGuard irqs;
		clear_tsk_thread_flag(current, TIF_NOTSC);
		write_cr4(read_cr4() & ~X86_CR4_TSD);
	}

	// The mask keeps its permission bits only.
	int old = current->fs->umask;
	KT_EXPECT_EQ(sys_umask(01777), old);
	KT_EXPECT_EQ(sys_umask(old), 0777);

	unsigned cpu = 99, node = 99;
	KT_EXPECT_EQ(sys_getcpu(&cpu, &node, nullptr), 0);
	KT_EXPECT(cpu == smp_processor_id() && node == 0);
	KT_EXPECT_EQ(sys_getcpu(nullptr, nullptr, nullptr), 0);
	KT_EXPECT_EQ(sys_getcpu((unsigned *)0xfffffffe, nullptr, nullptr), -EFAULT);
	KT_EXPECT(sys_getpid() == current->tgid && sys_gettid() == current->pid && sys_getppid() == 1);
}

// ---- personalities and execution domains ------------------------------------------

static struct exec_domain other_domain = {
	"Other", default_handler, 8, 9, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

static void test_personality(struct selftest_ctx *__kt)
{
	char *page = (char *)kmalloc(4096, GFP_KERNEL);
	get_exec_domain_list(page);
	KT_EXPECT_EQ(strcmp(page, "0-0\tKavix           \t[kernel]\n"), 0);
	KT_EXPECT_EQ(sys_personality(0xffffffff), 0);
	// No domain serves 8: the default one does, the personality is kept.
	KT_EXPECT_EQ(sys_personality(8), 0);
	KT_EXPECT(current->personality == 8 && current_thread_info()->exec_domain == &default_exec_domain);
	KT_EXPECT_EQ(sys_personality(0xffffffff), 8);

	KT_EXPECT_EQ(register_exec_domain(&other_domain), 0);
	KT_EXPECT_EQ(register_exec_domain(&other_domain), -EBUSY);
	KT_EXPECT_EQ(register_exec_domain(nullptr), -EINVAL);
	// Our file-system context, shared with a child, becomes our own for
	// the new domain.
	struct taker *t = new_taker();
	long pid = start_taker(t, SIGCHLD | CLONE_FS);
	struct fs_struct *shared = current->fs;
	KT_EXPECT_EQ(atomic_read(&shared->count), 2);
	KT_EXPECT_EQ(sys_personality(9 | ADDR_NO_RANDOMIZE), 8);
	KT_EXPECT(current_thread_info()->exec_domain == &other_domain);
	KT_EXPECT(current->fs != shared && atomic_read(&current->fs->count) == 1 && atomic_read(&shared->count) == 1);
	KT_EXPECT_EQ(current->fs->umask, shared->umask);
	KT_EXPECT_EQ(end_taker(t, pid), 1 << 8);
	get_exec_domain_list(page);
	KT_EXPECT_EQ(strcmp(page, "8-9\tOther           \t[kernel]\n0-0\tKavix           \t[kernel]\n"), 0);
	KT_EXPECT_EQ(sys_personality(0), (long)(9 | ADDR_NO_RANDOMIZE));
	KT_EXPECT(current_thread_info()->exec_domain == &default_exec_domain);
	KT_EXPECT_EQ(unregister_exec_domain(&other_domain), 0);
	KT_EXPECT_EQ(unregister_exec_domain(&other_domain), -EINVAL);
	kfree(page);
}

// ---- priorities --------------------------------------------------------------------

static void test_priorities(struct selftest_ctx *__kt)
{
	KT_EXPECT_EQ(sys_getpriority(3, 0), -EINVAL);
	KT_EXPECT_EQ(sys_setpriority(-1, 0, 0), -EINVAL);
	KT_EXPECT_EQ(sys_setpriority(PRIO_PROCESS, 0, 100), 0); // clamped to 19
	KT_EXPECT_EQ(TASK_NICE(current), 19);
	KT_EXPECT_EQ(sys_getpriority(PRIO_PROCESS, 0), 1);
	KT_EXPECT_EQ(sys_setpriority(PRIO_USER, 4321, 0), -ESRCH); // no such user
	KT_EXPECT_EQ(sys_getpriority(PRIO_PROCESS, 0x7ffffff0), -ESRCH);

	// A group: every member changes; the highest 20 - nice is reported.
	struct taker *t = new_taker(), *u = new_taker();
	long a = start_taker(t), b = start_taker(u);
	sys_setpgid(a, a);
	sys_setpgid(b, a);
	KT_EXPECT_EQ(sys_setpriority(PRIO_PGRP, a, 5), 0);
	KT_EXPECT_EQ(sys_getpriority(PRIO_PGRP, a), 15);
	KT_EXPECT_EQ(sys_setpriority(PRIO_PROCESS, b, -3), 0);
	KT_EXPECT_EQ(sys_getpriority(PRIO_PGRP, a), 23);

	// Without CAP_SYS_NICE: another's task is refused, and a stronger nice
	// beyond the nice limit too.
	drop_cap(CAP_SYS_NICE);
	current->euid = 55;
	KT_EXPECT_EQ(sys_setpriority(PRIO_PROCESS, a, 10), -EPERM);
	current->euid = 0;
	KT_EXPECT_EQ(sys_setpriority(PRIO_PROCESS, 0, 0), -EACCES);
	KT_EXPECT_EQ(sys_nice(-1), -EPERM);
	KT_EXPECT_EQ(sys_nice(-100 + 200), 0); // clamped at 19
	KT_EXPECT_EQ(TASK_NICE(current), 19);
	raise_cap(CAP_SYS_NICE);
	KT_EXPECT_EQ(sys_nice(-40), 0);
	KT_EXPECT_EQ(TASK_NICE(current), -20);
	set_user_nice(current, 0);
	KT_EXPECT_EQ(end_taker(t, a), 1 << 8);
	KT_EXPECT_EQ(end_taker(u, b), 1 << 8);
}

// ---- the reboot call that does not reboot ------------------------------------------

static struct completion stand_in_go;
static int waits_for_go(void *)
{
	wait_for_completion(&stand_in_go);
	return 0;
}

static void test_reboot_call(struct selftest_ctx *__kt)
{
	const int m1 = (int)REBOOT_MAGIC1, m2 = REBOOT_MAGIC2;
	drop_cap(CAP_SYS_BOOT);
	KT_EXPECT_EQ(sys_reboot(m1, m2, REBOOT_CMD_CAD_ON, nullptr), -EPERM);
	raise_cap(CAP_SYS_BOOT);
	KT_EXPECT_EQ(sys_reboot(m1 + 1, m2, REBOOT_CMD_CAD_ON, nullptr), -EINVAL);
	KT_EXPECT_EQ(sys_reboot(m1, 12345, REBOOT_CMD_CAD_ON, nullptr), -EINVAL);
	static const int magics[] = {REBOOT_MAGIC2, REBOOT_MAGIC2A, REBOOT_MAGIC2B, REBOOT_MAGIC2C};
	for (int magic2 : magics) {
		KT_EXPECT_EQ(sys_reboot(m1, magic2, REBOOT_CMD_CAD_OFF, nullptr), 0);
		KT_EXPECT_EQ(C_A_D, 0);
		KT_EXPECT_EQ(sys_reboot(m1, magic2, REBOOT_CMD_CAD_ON, nullptr), 0);
		KT_EXPECT_EQ(C_A_D, 1);
	}
	KT_EXPECT_EQ(sys_reboot(m1, m2, REBOOT_CMD_KEXEC, nullptr), -EINVAL); // nothing loaded
	KT_EXPECT_EQ(sys_reboot(m1, m2, REBOOT_CMD_SW_SUSPEND, nullptr), -ENOSYS);
	KT_EXPECT_EQ(sys_reboot(m1, m2, 0x12345678, nullptr), -EINVAL);
	KT_EXPECT_EQ(sys_reboot(m1, m2, REBOOT_CMD_RESTART2, (void *)0xffffffff), -EFAULT);

	// Ctrl-Alt-Del with the immediate restart off: SIGINT, from the
	// kernel, to the process cad_pid names (here a stand-in for init).
	struct taker *t = new_taker(sigmask(SIGINT));
	long pid = start_taker(t);
	struct pid *saved_cad = cad_pid;
	cad_pid = find_get_pid(pid);
	KT_EXPECT_EQ(sys_reboot(m1, m2, REBOOT_CMD_CAD_OFF, nullptr), 0);
	ctrl_alt_del();
	KT_EXPECT(wait_until([&] { return t->n == 1; }));
	KT_EXPECT(t->got[0].sig == SIGINT && t->got[0].code == SI_KERNEL);
	KT_EXPECT_EQ(sys_reboot(m1, m2, REBOOT_CMD_CAD_ON, nullptr), 0);
	put_pid(cad_pid);
	cad_pid = saved_cad;
	KT_EXPECT_EQ(end_taker(t, pid), 1 << 8);

	// Inside a container the machine stays: the container's init is killed
	// (a stand-in for it here, which sleeps through the kill until it is
	// no longer the reaper).
	init_completion(&stand_in_go);
	pid = ut_spawn(waits_for_go, nullptr, SIGCHLD | CLONE_UNTRACED);
	struct task_struct *real_reaper = init_pid_ns.child_reaper, *stand_in;
	read_lock(&tasklist_lock);
	stand_in = find_task_by_vpid(pid);
	read_unlock(&tasklist_lock);
	init_pid_ns.child_reaper = stand_in;
	static struct ve_struct ve;
	memset(&ve, 0, sizeof(ve));
	stand_in->ve_task_info.owner_env = &ve; // the container's own init
	set_exec_env(&ve);
	KT_EXPECT_EQ(sys_reboot(m1, m2, REBOOT_CMD_CAD_OFF, nullptr), 0);
	KT_EXPECT_EQ(C_A_D, 1);
	KT_EXPECT_EQ(sys_reboot(m1, m2, REBOOT_CMD_KEXEC, nullptr), -EINVAL);
	KT_EXPECT_EQ(sys_reboot(m1, m2, REBOOT_CMD_SW_SUSPEND, nullptr), -EINVAL);
	KT_EXPECT_EQ(sys_reboot(m1, m2, REBOOT_CMD_RESTART, nullptr), 0);
	set_exec_env(&ve0);
	KT_EXPECT(sigismember(&stand_in->pending.signal, SIGKILL));
	init_pid_ns.child_reaper = real_reaper;
	stand_in->ve_task_info.owner_env = &ve0;
	complete(&stand_in_go);
	KT_EXPECT_EQ(sys_wait4(pid, nullptr, 0, nullptr), pid);
	KT_EXPECT(system_state != SYSTEM_RESTART && system_state != SYSTEM_HALT);

	// An orderly power-off only asks user space; unforced, a helper that
	// cannot be started is just reported.
	char saved_cmd[POWEROFF_CMD_PATH_LEN];
	strlcpy(saved_cmd, poweroff_cmd, sizeof(saved_cmd));
	strlcpy(poweroff_cmd, "/no/such/poweroff -f now", sizeof(poweroff_cmd));
	KT_EXPECT_EQ(orderly_poweroff(false), 0);
	usermodehelper_disabled = 1;
	KT_EXPECT_EQ(orderly_poweroff(false), -EBUSY);
	usermodehelper_disabled = 0;
	strlcpy(poweroff_cmd, " \t", sizeof(poweroff_cmd));
	KT_EXPECT_EQ(orderly_poweroff(false), -ENOENT);
	strlcpy(poweroff_cmd, saved_cmd, sizeof(poweroff_cmd));
	KT_EXPECT(system_state != SYSTEM_POWER_OFF);
}

KSELFTEST_THREADS(sysproc)
{
	run_in_process(__kt, test_groups_and_sessions);
	run_in_process(__kt, test_names);
	run_in_process(__kt, test_limits_and_usage);
	run_in_process(__kt, test_prctl);
	run_in_process(__kt, test_personality);
	run_in_process(__kt, test_priorities);
	run_in_process(__kt, test_reboot_call);
}
