// The process calls: process groups and sessions for job control, the
// system names (each container sees and sets its own), resource limits,
// resource usage and times (counted from the caller's container start), the
// file-creation mask, prctl, getcpu and the pid getters. Numbers of
// processes, groups and sessions are those of the caller's pid namespace.
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/pid.h>
#include <kavix/pid_namespace.h>
#include <kavix/utsname.h>
#include <kavix/resource.h>
#include <kavix/capability.h>
#include <kavix/binfmts.h>
#include <kavix/mm_types.h>
#include <kavix/fs_struct.h>
#include <kavix/seccomp.h>
#include <kavix/prctl.h>
#include <kavix/time.h>
#include <kavix/jiffies.h>
#include <kavix/ve.h>
#include <kavix/errno.h>
#include <kavix/string.h>
#include <kavix/syscalls.h>
#include <kavix/posix-timers.h>
#include <kavix/start_kernel.h>
#include <asm/uaccess.h>
#include <asm/bug.h>

// ---- process groups and sessions --------------------------------------------------

KAPI long sys_setpgid(pid_t pid, pid_t pgid)
{
	struct task_struct *group_leader = current->group_leader;
	// Zero stands for the caller in both arguments: setpgid(0, 0) names the caller's whole process
	// and a group with its own number. The leader's number is used, so any thread of the process
	// may make the call.
	if (!pid)
		pid = task_pid_vnr(group_leader);
	if (!pgid)
		pgid = pid;
	if (pgid < 0)
		return -EINVAL;

	// Held for writing until return, so that the lookups, the permission checks and the relinking
	// are one step; the early returns drop it through the guard.
	WriteIrqSaveGuard guard(&tasklist_lock);
	struct task_struct *p = find_task_by_vpid(pid);
	if (!p)
		return -ESRCH;
	if (!thread_group_leader(p))
		return -EINVAL;

	// The parent may be any thread of the calling process, so thread groups are compared rather
	// than tasks.
	if (same_thread_group(p->real_parent, group_leader)) {
		// A child: in our session, and not yet past an exec.
		if (task_session(p) != task_session(group_leader))
			return -EPERM;
		if (p->did_exec)
			return -EACCES;
	} else if (p != group_leader) {
		return -ESRCH;
	}
	// A session leader stays in its own group, even when it is the caller itself.
	if (p->signal->leader)
		return -EPERM;

	struct pid *pgrp = task_pid(p);
	// With pgid equal to pid the process founds or rejoins the group of its own number, and no
	// lookup is needed. Any other group must already have a member, and that member must be in the
	// caller's session, or a group would span two sessions.
	if (pgid != pid) {
		pgrp = find_vpid(pgid);
		struct task_struct *g = pid_task(pgrp, PIDTYPE_PGID);
		if (!g || task_session(g) != task_session(group_leader))
			return -EPERM;
	}
	if (task_pgrp(p) != pgrp) {
		detach_pid(p, PIDTYPE_PGID);
		attach_pid(p, PIDTYPE_PGID, pgrp);
		// The number stored in the signal struct duplicates the pid link and has to change
		// together with it.
		p->signal->pgrp = pid_nr(pgrp);
	}
	return 0;
}

static long do_getpgid(pid_t pid, bool session)
{
	if (!pid)
		return session ? task_session_vnr(current) : task_pgrp_vnr(current);
	// Keeps the task found from being released before its group or session number is read.
	ReadIrqSaveGuard guard(&tasklist_lock);
	struct task_struct *p = find_task_by_vpid(pid);
	if (!p)
		return -ESRCH;
	return session ? task_session_vnr(p) : task_pgrp_vnr(p);
}

KAPI long sys_getpgid(pid_t pid) { return do_getpgid(pid, false); }
KAPI long sys_getpgrp(void) { return sys_getpgid(0); }
KAPI long sys_getsid(pid_t pid) { return do_getpgid(pid, true); }

KAPI long sys_setsid(void)
{
	struct task_struct *group_leader = current->group_leader;
	pid_t session;
	{
		WriteIrqSaveGuard guard(&tasklist_lock);
		if (group_leader->signal->leader)
			return -EPERM;
		// A process group of our number would end up in two sessions
		// (init, pid 1 in its namespace, may always start its own).
		session = pid_vnr(task_pid(group_leader));
		// This looks for any member of a group with our number, not only the caller. A leader with
		// pid 500 in group 500 is refused; its forked child 501, still in group 500, passes
		// because no group 501 exists.
		if (session > 1 && pid_task(task_pid(group_leader), PIDTYPE_PGID))
			return -EPERM;
		// From here on both a second setsid and a setpgid on this process fail with -EPERM.
		group_leader->signal->leader = 1;
		__set_special_pids(task_pid_nr(group_leader));
		// siglock nests inside tasklist_lock, the same order sys_setrlimit uses; the new session
		// starts without a controlling terminal.
		SpinGuard siglock(&group_leader->sighand->siglock);
		group_leader->signal->tty = nullptr;
		group_leader->signal->tty_old_pgrp = nullptr;
	}
	return session;
}

// ---- names ----------------------------------------------------------------------------

KAPI long sys_newuname(struct new_utsname *name)
{
	// Held across the copy so that a rename cannot give the caller a mix of old and new names. The
	// copy may sleep on a user page, which a semaphore permits.
	down_read(&uts_sem);
	long err = copy_to_user(name, utsname(), sizeof(*name)) ? -EFAULT : 0;
	up_read(&uts_sem);
	return err;
}

// The environment's administrator sets its own names.
static long set_uts_field(char *(*field)(struct new_utsname *), const char *name, int len)
{
	if (!capable(CAP_VE_ADMIN))
		return -EPERM;
	// The cast also catches negative lengths: -1 becomes 4294967295 and is refused.
	if ((unsigned)len > __NEW_UTS_LEN)
		return -EINVAL;
	// Has no room for a terminator at full length; that byte is written into the field itself.
	// Copying here first keeps a page fault from happening with uts_sem held for writing.
	char tmp[__NEW_UTS_LEN];
	if (copy_from_user(tmp, name, len))
		return -EFAULT;
	down_write(&uts_sem);
	char *f = field(utsname());
	memcpy(f, tmp, len);
	f[len] = 0;
	up_write(&uts_sem);
	return 0;
}

KAPI long sys_sethostname(char *name, int len)
{
	return set_uts_field([](struct new_utsname *u) { return u->nodename; }, name, len);
}

KAPI long sys_setdomainname(char *name, int len)
{
	return set_uts_field([](struct new_utsname *u) { return u->domainname; }, name, len);
}

KAPI long sys_gethostname(char *name, int len)
{
	if (len < 0)
		return -EINVAL;
	down_read(&uts_sem);
	struct new_utsname *u = utsname();
	// Counts the terminator. For the name "alpha" a len of 6 or more copies all six bytes, while a
	// len of 3 copies "alp" with no terminator and still succeeds.
	int i = 1 + strlen(u->nodename);
	if (i > len)
		i = len;
	long err = copy_to_user(name, u->nodename, i) ? -EFAULT : 0;
	up_read(&uts_sem);
	return err;
}

// ---- limits ----------------------------------------------------------------------------

static struct rlimit read_rlimit(unsigned int resource)
{
	// The same lock sys_setrlimit writes under, so the soft and hard values returned belong
	// together.
	task_lock(current->group_leader);
	struct rlimit value = current->signal->rlim[resource];
	task_unlock(current->group_leader);
	return value;
}

KAPI long sys_getrlimit(unsigned int resource, struct rlimit *rlim)
{
	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	struct rlimit value = read_rlimit(resource);
	return copy_to_user(rlim, &value, sizeof(value)) ? -EFAULT : 0;
}

// Old programs take a limit as a signed value.
KAPI long sys_old_getrlimit(unsigned int resource, struct rlimit *rlim)
{
	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	struct rlimit x = read_rlimit(resource);
	// Larger values, unlimited included, would turn negative in a signed field, so they are
	// reported as the largest positive one.
	if (x.rlim_cur > 0x7FFFFFFF)
		x.rlim_cur = 0x7FFFFFFF;
	if (x.rlim_max > 0x7FFFFFFF)
		x.rlim_max = 0x7FFFFFFF;
	return copy_to_user(rlim, &x, sizeof(x)) ? -EFAULT : 0;
}

KAPI long sys_setrlimit(unsigned int resource, struct rlimit *rlim)
{
	if (resource >= RLIM_NLIMITS)
		return -EINVAL;
	struct rlimit new_rlim;
	if (copy_from_user(&new_rlim, rlim, sizeof(new_rlim)))
		return -EFAULT;
	if (new_rlim.rlim_cur > new_rlim.rlim_max)
		return -EINVAL;
	struct rlimit *old_rlim = current->signal->rlim + resource;
	// Lowering the hard limit needs no privilege, but raising it again does.
	if (new_rlim.rlim_max > old_rlim->rlim_max && !capable(CAP_SYS_RESOURCE))
		return -EPERM;
	// This ceiling binds privileged callers too, and the soft limit with it, as that is no larger
	// than the hard one.
	if (resource == RLIMIT_NOFILE && new_rlim.rlim_max > NR_OPEN)
		return -EPERM;
	// A CPU limit of 0 would read as "never set".
	if (resource == RLIMIT_CPU && new_rlim.rlim_cur == 0)
		new_rlim.rlim_cur = 1;

	task_lock(current->group_leader);
	*old_rlim = new_rlim;
	task_unlock(current->group_leader);

	if (resource == RLIMIT_CPU && new_rlim.rlim_cur != RLIM_INFINITY) {
		// The threads' profiling caches move in when the limit comes
		// before the profiling timer (or there is none); the limit is
		// absolute CPU time, the call wants it relative to now. The
		// process clock is read before the locks are taken, as reading
		// it takes the same siglock: what runs in between only makes
		// the limit's check come that much later, within a tick.
		unsigned long expires = new_rlim.rlim_cur * HZ;
		// One tick is the least that can be asked for, and it stands when the clock cannot be
		// read. With HZ at 1000 and a limit of 10 seconds, expires is 10000: after 4 seconds used
		// left is 6000, after 12 seconds it is 1.
		unsigned long left = 1;
		struct timespec used;
		if (!posix_cpu_clock_get(MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_PROF), &used)) {
			unsigned long now = timespec_to_jiffies(&used);
			left = expires > now ? expires - now : 1;
		}
		ReadIrqSaveGuard tasklist(&tasklist_lock);
		SpinGuard siglock(&current->sighand->siglock);
		// Zero means no profiling expiry is set. One that comes before the limit is left in place.
		if (!current->signal->it_prof_expires || current->signal->it_prof_expires >= expires)
			set_process_cpu_timer(current, CPUCLOCK_PROF, &left, nullptr);
	}
	return 0;
}

// ---- usage and times ------------------------------------------------------------------

static void ticks_to_timeval(unsigned long ticks, long *sec, long *usec)
{
	struct timeval tv;
	jiffies_to_timeval(ticks, &tv);
	*sec = tv.tv_sec;
	*usec = tv.tv_usec;
}

KAPI void k_getrusage(struct task_struct *p, int who, struct rusage *r)
{
	// Done before the lock, so a task whose signal handling is already gone reports all zeros. The
	// additions below also rely on this zero start for RUSAGE_SELF.
	memset(r, 0, sizeof(*r));
	unsigned long flags;
	if (!lock_task_sighand(p, &flags))
		return;
	struct signal_struct *sig = p->signal;
	unsigned long utime = 0, stime = 0;
	switch (who) {
	case RUSAGE_BOTH:
	case RUSAGE_CHILDREN:
		utime = sig->cutime;
		stime = sig->cstime;
		r->ru_nvcsw = sig->cnvcsw;
		r->ru_nivcsw = sig->cnivcsw;
		r->ru_minflt = sig->cmin_flt;
		r->ru_majflt = sig->cmaj_flt;
		r->ru_inblock = sig->cinblock;
		r->ru_oublock = sig->coublock;
		// RUSAGE_BOTH goes on into the next case, which adds the process's own usage to the
		// children's totals.
		if (who == RUSAGE_CHILDREN)
			break;
		[[fallthrough]];
	case RUSAGE_SELF: {
		// The signal struct holds what exited threads left behind; the loop below adds the living
		// ones.
		utime += sig->utime;
		stime += sig->stime;
		r->ru_nvcsw += sig->nvcsw;
		r->ru_nivcsw += sig->nivcsw;
		r->ru_minflt += sig->min_flt;
		r->ru_majflt += sig->maj_flt;
		r->ru_inblock += sig->inblock;
		r->ru_oublock += sig->oublock;
		struct task_struct *t = p;
		// The threads form a ring, so p is counted first and the walk stops on returning to it;
		// the lock keeps the ring unchanged.
		do {
			utime += t->utime;
			stime += t->stime;
			r->ru_nvcsw += t->nvcsw;
			r->ru_nivcsw += t->nivcsw;
			r->ru_minflt += t->min_flt;
			r->ru_majflt += t->maj_flt;
			// Bytes become 512-byte blocks, rounded down for each thread: 1300 bytes count as 2.
			r->ru_inblock += (long)(t->ioac.read_bytes >> 9);
			r->ru_oublock += (long)(t->ioac.write_bytes >> 9);
			t = next_thread(t);
		} while (t != p);
		break;
	}
	default:
		BUG();
	}
	unlock_task_sighand(p, &flags);
	// Ticks are converted only after summing, so rounding does not build up across threads.
	ticks_to_timeval(utime, &r->ru_utime.tv_sec, &r->ru_utime.tv_usec);
	ticks_to_timeval(stime, &r->ru_stime.tv_sec, &r->ru_stime.tv_usec);
}

KAPI int getrusage(struct task_struct *p, int who, struct rusage *ru)
{
	struct rusage r;
	// Gathered in a kernel copy first, because writing to user memory may sleep and cannot happen
	// under the lock k_getrusage takes.
	k_getrusage(p, who, &r);
	return copy_to_user(ru, &r, sizeof(r)) ? -EFAULT : 0;
}

KAPI long sys_getrusage(int who, struct rusage *ru)
{
	// RUSAGE_BOTH is for callers inside the kernel, and an unknown value must stop here, since
	// k_getrusage answers it with BUG().
	if (who != RUSAGE_SELF && who != RUSAGE_CHILDREN)
		return -EINVAL;
	return getrusage(current, who, ru);
}

// Monotonic time since the caller's environment started (since boot in
// the host), never negative.
KAPI void ve_relative_clock(struct timespec *ts)
{
	struct timespec start = get_exec_env()->start_timespec;
	if (ts->tv_sec < start.tv_sec || (ts->tv_sec == start.tv_sec && ts->tv_nsec < start.tv_nsec)) {
		ts->tv_sec = ts->tv_nsec = 0;
		return;
	}
	// The nanosecond difference may be negative, which the call normalizes: 10 s 100 ns minus 7 s
	// 300 ns is 3 s -200 ns, stored as 2 s 999999800 ns.
	set_normalized_timespec(ts, ts->tv_sec - start.tv_sec, ts->tv_nsec - start.tv_nsec);
}

KAPI long sys_times(struct tms *tbuf)
{
	// A null buffer is allowed: the caller then gets only the elapsed clock ticks.
	if (tbuf) {
		struct tms tmp;
		unsigned long utime, stime, cutime, cstime;
		{
			SpinIrqSaveGuard guard(&current->sighand->siglock);
			utime = current->signal->utime;
			stime = current->signal->stime;
			struct task_struct *t = current;
			do {
				utime += t->utime;
				stime += t->stime;
				t = next_thread(t);
			} while (t != current);
			cutime = current->signal->cutime;
			cstime = current->signal->cstime;
		}
		tmp.tms_utime = jiffies_to_clock_t(utime);
		tmp.tms_stime = jiffies_to_clock_t(stime);
		tmp.tms_cutime = jiffies_to_clock_t(cutime);
		tmp.tms_cstime = jiffies_to_clock_t(cstime);
		if (copy_to_user(tbuf, &tmp, sizeof(tmp)))
			return -EFAULT;
	}
	struct timespec now;
	ktime_get_ts(&now);
	ve_relative_clock(&now);
	// Without the cast the product would overflow a 32-bit long from 3 seconds on.
	return (long)nsec_to_clock_t((u64)now.tv_sec * NSEC_PER_SEC + now.tv_nsec);
}

// ---- the file-creation mask, prctl, getcpu, pids ------------------------------------

KAPI long sys_umask(int mask) { return xchg(&current->fs->umask, mask & 0777); }

KAPI void set_task_comm(struct task_struct *tsk, const char *buf)
{
	task_lock(tsk);
	strlcpy(tsk->comm, buf, sizeof(tsk->comm));
	task_unlock(tsk);
}

KAPI char *get_task_comm(char *buf, struct task_struct *tsk)
{
	task_lock(tsk);
	// The size is that of the task's field, so buf must be at least as large. strncpy fills the
	// rest with zeros, which lets PR_GET_NAME copy its whole array out without stale stack bytes.
	strncpy(buf, tsk->comm, sizeof(tsk->comm));
	task_unlock(tsk);
	return buf;
}

KAPI long sys_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
	switch (option) {
	case PR_SET_PDEATHSIG:
		if (!valid_signal(arg2))
			return -EINVAL;
		current->pdeath_signal = arg2;
		return 0;
	case PR_GET_PDEATHSIG:
		return put_user(current->pdeath_signal, (int *)arg2);
	case PR_GET_DUMPABLE:
		// A task without an mm, such as a kernel thread, reports 0.
		return current->mm ? get_dumpable(current->mm) : 0;
	case PR_SET_DUMPABLE:
		if (arg2 > 1)
			return -EINVAL;
		if (current->mm)
			set_dumpable(current->mm, arg2);
		return 0;
	case PR_GET_KEEPCAPS:
		return current->keep_capabilities ? 1 : 0;
	case PR_SET_KEEPCAPS:
		if (arg2 > 1)
			return -EINVAL;
		current->keep_capabilities = arg2;
		return 0;
	case PR_GET_TIMING:
		return PR_TIMING_STATISTICAL;
	case PR_SET_TIMING:
		return arg2 == PR_TIMING_STATISTICAL ? 0 : -EINVAL;
	case PR_SET_NAME: {
		char comm[sizeof(current->comm)];
		// Set beforehand because a name that fills the copy limit arrives without a terminator.
		comm[sizeof(comm) - 1] = 0;
		if (strncpy_from_user(comm, (char *)arg2, sizeof(comm) - 1) < 0)
			return -EFAULT;
		set_task_comm(current, comm);
		return 0;
	}
	case PR_GET_NAME: {
		char comm[sizeof(current->comm)];
		get_task_comm(comm, current);
		return copy_to_user((char *)arg2, comm, sizeof(comm)) ? -EFAULT : 0;
	}
	case PR_GET_SECCOMP:
		return prctl_get_seccomp();
	case PR_SET_SECCOMP:
		return prctl_set_seccomp(arg2);
	default:
		return -EINVAL;
	}
}

KAPI long sys_getcpu(unsigned *cpup, unsigned *nodep, void *unused)
{
	int err = 0;
	// Only a hint: the caller may be moved to another CPU before it sees the number.
	unsigned cpu = raw_smp_processor_id();
	if (cpup)
		err |= put_user(cpu, cpup);
	// The node is reported as 0 whatever the CPU; either pointer may be null.
	if (nodep)
		err |= put_user(0u, nodep);
	return err ? -EFAULT : 0;
}

// The thread group's number, so all threads of a process get the same answer; sys_gettid tells
// them apart.
KAPI long sys_getpid(void) { return task_tgid_vnr(current); }
KAPI long sys_gettid(void) { return task_pid_vnr(current); }

KAPI long sys_getppid(void)
{
	// The parent can exit and be replaced at any moment; RCU keeps the task read here from being
	// freed until its number is taken.
	rcu_read_lock();
	long pid = task_tgid_nr_ns(current->real_parent, task_active_pid_ns(current));
	rcu_read_unlock();
	return pid;
}
