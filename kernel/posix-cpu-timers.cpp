// CPU-time clocks of a thread or a whole process (its live threads and
// the ones that exited), and the process-wide limits on that time checked
// on every tick: the profiling and virtual interval timers and RLIMIT_CPU.
// A process's remaining time is spread over its live threads as per-thread
// expiry caches, so the tick of one thread compares three numbers of its
// own and takes no lock unless one of them is due.
//
// Timers on these clocks (timer_create on a CPU clock, nanosleep on one)
// are filled in when the POSIX timer calls are built.
#include <kavix/posix-timers.h>
#include <kavix/signal.h>
#include <kavix/sched.h>
#include <kavix/pid.h>
#include <kavix/jiffies.h>
#include <kavix/errno.h>
#include <kavix/spinlock.h>
#include <asm/irqflags.h>
#include <asm/div64.h>
#include <asm/siginfo.h>
#include <asm/bug.h>

namespace {

// A sample of a kind: ticks for profiling and virtual time, ns for the
// scheduler clock.
u64 thread_sample(int which, struct task_struct *p)
{
	switch (which) {
	case CPUCLOCK_PROF:
		return (u64)p->utime + p->stime;
	case CPUCLOCK_VIRT:
		return p->utime;
	default:
		return task_sched_runtime(p);
	}
}

// The process's total: the dead threads' and every live thread's; the
// thread the walk starts from includes its running slice. Signal lock or
// task-list lock held, so the group does not change underneath.
u64 group_sample(int which, struct task_struct *p)
{
	struct signal_struct *sig = p->signal;
	u64 t;
	switch (which) {
	case CPUCLOCK_PROF:
		t = (u64)sig->utime + sig->stime;
		break;
	case CPUCLOCK_VIRT:
		t = sig->utime;
		break;
	default:
		t = sig->sum_sched_runtime;
		break;
	}
	struct task_struct *t0 = p;
	do {
		t += which == CPUCLOCK_SCHED && p != t0 ? p->se.total_runtime : thread_sample(which, p);
		p = next_thread(p);
	} while (p != t0);
	return t;
}

void sample_to_timespec(int which, u64 sample, struct timespec *tp)
{
	if (which == CPUCLOCK_SCHED) {
		u64 sec = sample;
		u32 rem = do_div(sec, NSEC_PER_SEC);
		tp->tv_sec = (time_t)sec;
		tp->tv_nsec = (long)rem;
	} else {
		jiffies_to_timespec((unsigned long)sample, tp);
	}
}

// Lowers each live thread's cache of the kind so that the group's
// remaining time, spread evenly, is checked no later than due. Signal
// lock held.
void process_timer_rebalance(struct task_struct *p, int which, u64 expires, u64 now)
{
	int nthreads = atomic_read(&p->signal->live);
	if (nthreads <= 0)
		return;
	u64 left = 0;
	if (expires > now) {
		left = expires - now;
		do_div(left, (u32)nthreads);
	}
	if (!left)
		left = 1;
	struct task_struct *t = p;
	do {
		if (!(t->flags & PF_EXITING)) {
			u64 cand = thread_sample(which == CPUCLOCK_SCHED ? CPUCLOCK_SCHED : which, t) + left;
			switch (which) {
			case CPUCLOCK_PROF:
				if (!t->it_prof_expires || t->it_prof_expires > cand)
					t->it_prof_expires = (unsigned long)cand;
				break;
			case CPUCLOCK_VIRT:
				if (!t->it_virt_expires || t->it_virt_expires > cand)
					t->it_virt_expires = (unsigned long)cand;
				break;
			default:
				if (!t->it_sched_expires || t->it_sched_expires > cand)
					t->it_sched_expires = cand;
				break;
			}
		}
		t = next_thread(t);
	} while (t != p);
}

bool thread_due(struct task_struct *t)
{
	if (t->it_prof_expires && t->it_prof_expires <= t->utime + t->stime)
		return true;
	if (t->it_virt_expires && t->it_virt_expires <= t->utime)
		return true;
	return t->it_sched_expires && t->it_sched_expires <= t->se.total_runtime;
}

// Signals the tick decided on, sent once the locks are dropped.
struct tick_signals {
	int sig[4];
	int n;
	void add(int s) { sig[n++] = s; }
};

// An armed process interval timer whose time has come at sample signals
// and is re-armed by its interval (or disarmed without one). Returns the
// expiry still armed, 0 for none.
u64 check_itimer(unsigned long *expires, unsigned long incr, u64 sample, int signo, struct tick_signals *out)
{
	if (!*expires)
		return 0;
	if (sample >= *expires) {
		*expires = incr ? (unsigned long)sample + incr : 0;
		out->add(signo);
	}
	return *expires;
}

// The process's interval timers and CPU limit. Signal lock held.
void check_process_timers(struct task_struct *tsk, struct tick_signals *out)
{
	struct signal_struct *sig = tsk->signal;
	unsigned long soft = sig->rlim[RLIMIT_CPU].rlim_cur;
	// Every thread's cache is rebuilt from what is still armed.
	struct task_struct *t = tsk;
	do {
		t->it_prof_expires = t->it_virt_expires = 0;
		t->it_sched_expires = 0;
		t = next_thread(t);
	} while (t != tsk);
	if (!sig->it_prof_expires && !sig->it_virt_expires && soft == RLIM_INFINITY)
		return;

	u64 prof = group_sample(CPUCLOCK_PROF, tsk), virt = group_sample(CPUCLOCK_VIRT, tsk);
	u64 prof_expires = check_itimer(&sig->it_prof_expires, sig->it_prof_incr, prof, SIGPROF, out);
	u64 virt_expires = check_itimer(&sig->it_virt_expires, sig->it_virt_incr, virt, SIGVTALRM, out);
	if (soft != RLIM_INFINITY) {
		u64 psecs64 = prof;
		do_div(psecs64, HZ);
		unsigned long psecs = (unsigned long)psecs64;
		unsigned long hard = sig->rlim[RLIMIT_CPU].rlim_max;
		if (psecs >= hard) {
			out->add(SIGKILL);
			return;
		}
		if (psecs >= soft) {
			out->add(SIGXCPU);
			// Once a second from here on, until the hard limit.
			if (soft < hard)
				sig->rlim[RLIMIT_CPU].rlim_cur = ++soft;
		}
		u64 x = (u64)soft * HZ;
		if (!prof_expires || x < prof_expires)
			prof_expires = x;
	}
	if (prof_expires)
		process_timer_rebalance(tsk, CPUCLOCK_PROF, prof_expires, prof);
	if (virt_expires)
		process_timer_rebalance(tsk, CPUCLOCK_VIRT, virt_expires, virt);
}

// The task a CPU clock names, or null: the caller for pid 0; another
// thread of the caller's process for a thread clock; a process leader for
// a process clock. Task-list lock held.
struct task_struct *clock_target(const clockid_t which_clock)
{
	pid_t pid = CPUCLOCK_PID(which_clock);
	if (!pid)
		return CPUCLOCK_PERTHREAD(which_clock) ? current : current->group_leader;
	struct task_struct *p = find_task_by_vpid(pid);
	if (!p)
		return nullptr;
	if (CPUCLOCK_PERTHREAD(which_clock))
		return p->group_leader == current->group_leader ? p : nullptr;
	return thread_group_leader(p) && p->signal ? p : nullptr;
}

} // namespace

KAPI int posix_cpu_clock_getres(const clockid_t which_clock, struct timespec *tp)
{
	if (CPUCLOCK_WHICH(which_clock) >= CPUCLOCK_MAX)
		return -EINVAL;
	{
		ReadIrqSaveGuard guard(&tasklist_lock);
		if (!clock_target(which_clock))
			return -EINVAL;
	}
	if (tp) {
		tp->tv_sec = 0;
		tp->tv_nsec = CPUCLOCK_WHICH(which_clock) == CPUCLOCK_SCHED ? 1 : NSEC_PER_SEC / HZ;
	}
	return 0;
}

KAPI int posix_cpu_clock_set(const clockid_t which_clock, struct timespec *tp)
{
	int error = posix_cpu_clock_getres(which_clock, nullptr);
	return error ? error : -EPERM;
}

KAPI int posix_cpu_clock_get(const clockid_t which_clock, struct timespec *tp)
{
	int which = CPUCLOCK_WHICH(which_clock);
	if (which >= CPUCLOCK_MAX)
		return -EINVAL;
	u64 sample;
	if (!CPUCLOCK_PID(which_clock) && CPUCLOCK_PERTHREAD(which_clock)) {
		sample = thread_sample(which, current);
	} else {
		ReadIrqSaveGuard guard(&tasklist_lock);
		struct task_struct *p = clock_target(which_clock);
		if (!p)
			return -EINVAL;
		if (CPUCLOCK_PERTHREAD(which_clock)) {
			sample = thread_sample(which, p);
		} else {
			SpinGuard sg(&p->sighand->siglock);
			sample = group_sample(which, p);
		}
	}
	sample_to_timespec(which, sample, tp);
	return 0;
}

KAPI void set_process_cpu_timer(struct task_struct *tsk, unsigned int clock_idx, unsigned long *newval,
				unsigned long *oldval)
{
	BUG_ON(clock_idx == CPUCLOCK_SCHED);
	u64 now = group_sample(clock_idx, tsk);
	if (oldval && *oldval)
		*oldval = *oldval > now ? *oldval - (unsigned long)now : 1;
	if (!*newval)
		return;
	*newval += (unsigned long)now;
	unsigned long soft = tsk->signal->rlim[RLIMIT_CPU].rlim_cur;
	// The CPU limit comes first: it is checked on the way anyway.
	if (clock_idx == CPUCLOCK_PROF && soft != RLIM_INFINITY && soft < *newval / HZ)
		return;
	process_timer_rebalance(tsk, clock_idx, *newval, now);
}

KAPI void run_posix_cpu_timers(struct task_struct *tsk)
{
	BUG_ON(!irqs_disabled());
	if (likely(!thread_due(tsk)))
		return;
	struct tick_signals out = {};
	read_lock(&tasklist_lock);
	if (likely(tsk->signal)) {
		spin_lock(&tsk->sighand->siglock);
		check_process_timers(tsk, &out);
		spin_unlock(&tsk->sighand->siglock);
	}
	read_unlock(&tasklist_lock);
	for (int i = 0; i < out.n; i++)
		send_group_sig_info(out.sig[i], SEND_SIG_PRIV, tsk);
}
