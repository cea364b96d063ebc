// CPU-time clocks of a thread or a whole process (its live threads and
// the ones that exited), and the process-wide limits on that time checked
// on every tick: the profiling and virtual interval timers and RLIMIT_CPU.
// A process's remaining time is spread over its live threads as per-thread
// expiry caches, so the tick of one thread compares three numbers of its
// own and takes no lock unless one of them is due.
//
// POSIX timers on these clocks sit in sorted lists, per thread or per
// process and per kind; an expired one is moved to a private list under the
// signal lock and fired afterwards under its own lock. A nanosleep on such
// a clock is a timer on the sleeper's stack that wakes it.
#include <kavix/posix-timers.h>
#include <kavix/signal.h>
#include <kavix/sched.h>
#include <kavix/pid.h>
#include <kavix/jiffies.h>
#include <kavix/errno.h>
#include <kavix/string.h>
#include <kavix/spinlock.h>
#include <asm/irqflags.h>
#include <asm/div64.h>
#include <asm/siginfo.h>
#include <asm/bug.h>
#include <asm/uaccess.h>
#include <asm/thread_info.h>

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
			// Against what the tick compares: run time without the open slice.
			u64 cand = (which == CPUCLOCK_SCHED ? t->se.total_runtime : thread_sample(which, t)) + left;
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

// Timers taken per list and tick: the rest wait for the next tick, so the
// time spent under the signal lock stays bounded.
constexpr int MAXFIRE = 20;

// Moves the expired timers at the head of a sorted list to firing; returns
// the expiry of the first one left (0 when none).
u64 collect_expired(struct list_head *timers, u64 now, struct list_head *firing)
{
	int maxfire = MAXFIRE;
	while (!list_empty(timers)) {
		struct cpu_timer_list *t = list_first_entry(timers, struct cpu_timer_list, entry);
		if (!--maxfire || now < t->expires)
			return t->expires;
		t->firing = 1;
		list_move_tail(&t->entry, firing);
	}
	return 0;
}

// The thread's own timers; its caches restart from what is left armed.
// Signal lock held.
void check_thread_timers(struct task_struct *tsk, struct list_head *firing)
{
	tsk->it_prof_expires = (unsigned long)collect_expired(&tsk->cpu_timers[CPUCLOCK_PROF],
							      (u64)tsk->utime + tsk->stime, firing);
	tsk->it_virt_expires = (unsigned long)collect_expired(&tsk->cpu_timers[CPUCLOCK_VIRT], tsk->utime, firing);
	tsk->it_sched_expires = collect_expired(&tsk->cpu_timers[CPUCLOCK_SCHED], tsk->se.total_runtime, firing);
}

u64 earliest(u64 a, u64 b) { return !a || (b && b < a) ? b : a; }

// The process's timers, interval timers and CPU limit. Signal lock held.
void check_process_timers(struct task_struct *tsk, struct list_head *firing, struct tick_signals *out)
{
	struct signal_struct *sig = tsk->signal;
	unsigned long soft = sig->rlim[RLIMIT_CPU].rlim_cur;
	if (!process_cpu_timers_armed(sig))
		return;

	u64 prof = group_sample(CPUCLOCK_PROF, tsk), virt = group_sample(CPUCLOCK_VIRT, tsk);
	u64 sched = sig->sum_sched_runtime;
	struct task_struct *t = tsk;
	do {
		sched += t->se.total_runtime;
		t = next_thread(t);
	} while (t != tsk);

	u64 prof_expires = collect_expired(&sig->cpu_timers[CPUCLOCK_PROF], prof, firing);
	u64 virt_expires = collect_expired(&sig->cpu_timers[CPUCLOCK_VIRT], virt, firing);
	u64 sched_expires = collect_expired(&sig->cpu_timers[CPUCLOCK_SCHED], sched, firing);
	prof_expires = earliest(prof_expires, check_itimer(&sig->it_prof_expires, sig->it_prof_incr, prof, SIGPROF, out));
	virt_expires =
		earliest(virt_expires, check_itimer(&sig->it_virt_expires, sig->it_virt_incr, virt, SIGVTALRM, out));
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
		prof_expires = earliest(prof_expires, (u64)soft * HZ);
	}
	if (prof_expires)
		process_timer_rebalance(tsk, CPUCLOCK_PROF, prof_expires, prof);
	if (virt_expires)
		process_timer_rebalance(tsk, CPUCLOCK_VIRT, virt_expires, virt);
	if (sched_expires)
		process_timer_rebalance(tsk, CPUCLOCK_SCHED, sched_expires, sched);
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

u64 timespec_to_sample(const clockid_t which_clock, const struct timespec *tp)
{
	if (CPUCLOCK_WHICH(which_clock) == CPUCLOCK_SCHED)
		return (u64)tp->tv_sec * NSEC_PER_SEC + (u64)tp->tv_nsec;
	return timespec_to_jiffies(tp);
}

// The sample of the timer's clock: its thread's, or its process's.
// Signal lock held for a process clock.
u64 timer_clock_sample(struct k_itimer *timer)
{
	struct task_struct *p = timer->it.cpu.task;
	int which = CPUCLOCK_WHICH(timer->it_clock);
	return CPUCLOCK_PERTHREAD(timer->it_clock) ? thread_sample(which, p) : group_sample(which, p);
}

// Inserts the timer into its task's or process's list (after every timer
// due no later, so equal expiries keep their order) and, when it became
// the first, makes sure some thread's tick will look at it. Task-list read
// lock and the target's signal lock held, interrupts off.
void arm_timer(struct k_itimer *timer, u64 now)
{
	BUG_ON(!irqs_disabled());
	struct task_struct *p = timer->it.cpu.task;
	int which = CPUCLOCK_WHICH(timer->it_clock);
	struct cpu_timer_list *nt = &timer->it.cpu;
	struct list_head *head = CPUCLOCK_PERTHREAD(timer->it_clock) ? &p->cpu_timers[which] : &p->signal->cpu_timers[which];
	struct list_head *pos = head;
	for (struct cpu_timer_list *t : list_range<struct cpu_timer_list, &cpu_timer_list::entry>(head)) {
		if (nt->expires < t->expires)
			break;
		pos = &t->entry;
	}
	list_add(&nt->entry, pos);
	if (pos != head)
		return;

	if (CPUCLOCK_PERTHREAD(timer->it_clock)) {
		switch (which) {
		case CPUCLOCK_PROF:
			if (!p->it_prof_expires || p->it_prof_expires > nt->expires)
				p->it_prof_expires = (unsigned long)nt->expires;
			break;
		case CPUCLOCK_VIRT:
			if (!p->it_virt_expires || p->it_virt_expires > nt->expires)
				p->it_virt_expires = (unsigned long)nt->expires;
			break;
		default:
			if (!p->it_sched_expires || p->it_sched_expires > nt->expires)
				p->it_sched_expires = nt->expires;
			break;
		}
		return;
	}
	struct signal_struct *sig = p->signal;
	switch (which) {
	case CPUCLOCK_VIRT:
		// An interval timer due earlier already has the threads looking.
		if (sig->it_virt_expires && sig->it_virt_expires <= nt->expires)
			return;
		break;
	case CPUCLOCK_PROF: {
		if (sig->it_prof_expires && sig->it_prof_expires <= nt->expires)
			return;
		unsigned long soft = sig->rlim[RLIMIT_CPU].rlim_cur;
		u64 secs = nt->expires;
		do_div(secs, HZ);
		if (soft != RLIM_INFINITY && soft <= secs)
			return;
		break;
	}
	default:
		break;
	}
	process_timer_rebalance(p, which, nt->expires, now);
}

// Moves a periodic timer's expiry past now by whole periods, counting the
// periods skipped as overruns (doubling the step first, so a long-missed
// timer is caught up in a few steps).
void bump_cpu_timer(struct k_itimer *timer, u64 now)
{
	u64 incr = timer->it.cpu.incr;
	if (!incr || now < timer->it.cpu.expires)
		return;
	u64 delta = now + incr - timer->it.cpu.expires;
	int i = 0;
	for (; incr < delta - incr; i++)
		incr <<= 1;
	for (; i >= 0; incr >>= 1, i--) {
		if (delta < incr)
			continue;
		timer->it.cpu.expires += incr;
		timer->it_overrun += 1 << i;
		delta -= incr;
	}
}

// The timer's task has died: only what was left of the time stays.
void clear_dead_task(struct k_itimer *timer, u64 now)
{
	put_task_struct(timer->it.cpu.task);
	timer->it.cpu.task = nullptr;
	timer->it.cpu.expires = timer->it.cpu.expires > now ? timer->it.cpu.expires - now : 0;
}

void cpu_timer_fire(struct k_itimer *timer)
{
	if (!timer->sigq) {
		// A nanosleep: the sleeper sees the expiry gone and returns.
		timer->it.cpu.expires = 0;
		wake_up_process(timer->it_process);
	} else if (!timer->it.cpu.incr) {
		(void)posix_timer_event(timer, 0);
		timer->it.cpu.expires = 0;
	} else if (posix_timer_event(timer, ++timer->it_requeue_pending)) {
		// Ignored: no delivery will re-arm it, so it re-arms itself.
		posix_cpu_timer_schedule(timer);
	}
}

// Detaches the three lists of a dying thread or process; each timer keeps
// the time it still had to run.
void cleanup_timers(struct list_head *head, u64 prof, u64 virt, u64 sched)
{
	const u64 now[3] = {prof, virt, sched};
	for (int i = 0; i < 3; i++) {
		while (!list_empty(&head[i])) {
			struct cpu_timer_list *t = list_first_entry(&head[i], struct cpu_timer_list, entry);
			list_del_init(&t->entry);
			t->expires = t->expires > now[i] ? t->expires - now[i] : 0;
		}
	}
}

// Sleeps until the CPU clock reaches the request (absolute with
// TIMER_ABSTIME). On a signal, *rqtp becomes the absolute expiry and
// it->it_value what was left.
int do_cpu_nanosleep(const clockid_t which_clock, int flags, struct timespec *rqtp, struct itimerspec *it)
	__no_lock_analysis
{
	struct k_itimer timer;
	memset(&timer, 0, sizeof(timer));
	spin_lock_init(&timer.it_lock);
	timer.it_clock = which_clock;
	timer.it_overrun = -1;
	int error = posix_cpu_timer_create(&timer);
	if (error)
		return error;
	timer.it_process = current;
	memset(it, 0, sizeof(*it));
	it->it_value = *rqtp;
	spin_lock_irq(&timer.it_lock);
	error = posix_cpu_timer_set(&timer, flags, it, nullptr);
	if (!error) {
		while (!signal_pending(current)) {
			if (!timer.it.cpu.expires)
				break;
			__set_current_state(TASK_INTERRUPTIBLE);
			spin_unlock_irq(&timer.it_lock);
			schedule();
			spin_lock_irq(&timer.it_lock);
		}
		if (timer.it.cpu.expires) {
			sample_to_timespec(CPUCLOCK_WHICH(which_clock), timer.it.cpu.expires, rqtp);
			// Disarmed, reading what was left; a tick firing it right now
			// is let finish first, since the record lives on this stack.
			struct itimerspec zero_it = {};
			while (posix_cpu_timer_set(&timer, 0, &zero_it, it) == TIMER_RETRY) {
				spin_unlock_irq(&timer.it_lock);
				cpu_relax();
				spin_lock_irq(&timer.it_lock);
			}
			if (it->it_value.tv_sec || it->it_value.tv_nsec)
				error = -ERESTART_RESTARTBLOCK;
		}
	}
	while (posix_cpu_timer_del(&timer) == TIMER_RETRY) {
		spin_unlock_irq(&timer.it_lock);
		cpu_relax();
		spin_lock_irq(&timer.it_lock);
	}
	spin_unlock_irq(&timer.it_lock);
	return error;
}

void save_cpu_restart(const clockid_t which_clock, struct timespec *rmtp, const struct timespec *expiry)
{
	struct restart_block *restart_block = &current_thread_info()->restart_block;
	restart_block->fn = posix_cpu_nsleep_restart;
	restart_block->arg0 = (unsigned long)which_clock;
	restart_block->arg1 = (unsigned long)rmtp;
	restart_block->arg2 = (unsigned long)expiry->tv_sec;
	restart_block->arg3 = (unsigned long)expiry->tv_nsec;
}

int process_cpu_clock_getres(const clockid_t, struct timespec *tp)
{
	return posix_cpu_clock_getres(MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED), tp);
}
int process_cpu_clock_get(const clockid_t, struct timespec *tp)
{
	return posix_cpu_clock_get(MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED), tp);
}
int process_cpu_timer_create(struct k_itimer *timer)
{
	timer->it_clock = MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED);
	return posix_cpu_timer_create(timer);
}
int process_cpu_nsleep(const clockid_t, int flags, struct timespec *rqtp, struct timespec *rmtp)
{
	return posix_cpu_nsleep(MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED), flags, rqtp, rmtp);
}
long process_cpu_nsleep_restart(struct restart_block *) { return -EINVAL; }
int thread_cpu_clock_getres(const clockid_t, struct timespec *tp)
{
	return posix_cpu_clock_getres(MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED), tp);
}
int thread_cpu_clock_get(const clockid_t, struct timespec *tp)
{
	return posix_cpu_clock_get(MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED), tp);
}
int thread_cpu_timer_create(struct k_itimer *timer)
{
	timer->it_clock = MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED);
	return posix_cpu_timer_create(timer);
}
int thread_cpu_nsleep(const clockid_t, int, struct timespec *, struct timespec *) { return -EINVAL; }
long thread_cpu_nsleep_restart(struct restart_block *) { return -EINVAL; }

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
	// So does a CPU timer of the process due no later.
	struct list_head *head = &tsk->signal->cpu_timers[clock_idx];
	if (!list_empty(head) && list_first_entry(head, struct cpu_timer_list, entry)->expires < *newval)
		return;
	process_timer_rebalance(tsk, clock_idx, *newval, now);
}

KAPI void run_posix_cpu_timers(struct task_struct *tsk)
{
	BUG_ON(!irqs_disabled());
	if (likely(!thread_due(tsk)))
		return;
	struct tick_signals out = {};
	LIST_HEAD(firing);
	read_lock(&tasklist_lock);
	if (likely(tsk->signal)) {
		spin_lock(&tsk->sighand->siglock);
		check_thread_timers(tsk, &firing);
		check_process_timers(tsk, &firing, &out);
		spin_unlock(&tsk->sighand->siglock);
	}
	read_unlock(&tasklist_lock);
	for (int i = 0; i < out.n; i++)
		send_group_sig_info(out.sig[i], SEND_SIG_PRIV, tsk);

	// Fired outside the signal lock, each under its own; a set or delete
	// that met one here waits (firing) or cancelled it (firing -1).
	while (!list_empty(&firing)) {
		struct cpu_timer_list *ct = list_first_entry(&firing, struct cpu_timer_list, entry);
		struct k_itimer *timer = container_of(ct, struct k_itimer, it.cpu);
		SpinGuard guard(&timer->it_lock);
		list_del_init(&ct->entry);
		int was_firing = ct->firing;
		ct->firing = 0;
		if (likely(was_firing >= 0))
			cpu_timer_fire(timer);
	}
}

KAPI int posix_cpu_timer_create(struct k_itimer *new_timer)
{
	if (CPUCLOCK_WHICH(new_timer->it_clock) >= CPUCLOCK_MAX)
		return -EINVAL;
	INIT_LIST_HEAD(&new_timer->it.cpu.entry);
	new_timer->it.cpu.expires = new_timer->it.cpu.incr = 0;
	new_timer->it.cpu.firing = 0;
	ReadIrqSaveGuard guard(&tasklist_lock);
	struct task_struct *p = clock_target(new_timer->it_clock);
	if (!p)
		return -EINVAL;
	get_task_struct(p);
	new_timer->it.cpu.task = p;
	return 0;
}

KAPI int posix_cpu_timer_del(struct k_itimer *timer)
{
	struct task_struct *p = timer->it.cpu.task;
	if (!p)
		return 0;
	int ret = 0;
	{
		ReadIrqSaveGuard tasklist(&tasklist_lock);
		if (p->signal) {
			SpinGuard siglock(&p->sighand->siglock);
			if (timer->it.cpu.firing)
				ret = TIMER_RETRY;
			else
				list_del_init(&timer->it.cpu.entry);
		} else {
			// The task's lists were detached when it was released.
			BUG_ON(!list_empty(&timer->it.cpu.entry));
		}
	}
	if (!ret) {
		put_task_struct(p);
		timer->it.cpu.task = nullptr;
	}
	return ret;
}

KAPI int posix_cpu_timer_set(struct k_itimer *timer, int flags, struct itimerspec *new_setting,
			     struct itimerspec *old_setting)
{
	struct task_struct *p = timer->it.cpu.task;
	if (!p)
		return -ESRCH;
	int which = CPUCLOCK_WHICH(timer->it_clock);
	u64 new_expires = timespec_to_sample(timer->it_clock, &new_setting->it_value);
	u64 old_incr = timer->it.cpu.incr;
	bool notify = (timer->it_sigev_notify & ~SIGEV_THREAD_ID) != SIGEV_NONE;
	int ret = 0;
	u64 now;

	read_lock(&tasklist_lock);
	if (unlikely(!p->signal)) {
		// The task is gone; the record keeps no hold on it.
		read_unlock(&tasklist_lock);
		put_task_struct(p);
		timer->it.cpu.task = nullptr;
		return -ESRCH;
	}
	spin_lock(&p->sighand->siglock);
	u64 old_expires = timer->it.cpu.expires;
	if (unlikely(timer->it.cpu.firing)) {
		timer->it.cpu.firing = -1;
		ret = TIMER_RETRY;
	} else {
		list_del_init(&timer->it.cpu.entry);
	}
	now = timer_clock_sample(timer);
	if (old_setting) {
		if (!old_expires) {
			old_setting->it_value.tv_sec = old_setting->it_value.tv_nsec = 0;
		} else {
			// A due expiry not yet delivered is an overrun, and reads as
			// nearly nothing rather than off.
			bump_cpu_timer(timer, now);
			if (now < timer->it.cpu.expires) {
				sample_to_timespec(which, timer->it.cpu.expires - now, &old_setting->it_value);
			} else {
				old_setting->it_value.tv_sec = 0;
				old_setting->it_value.tv_nsec = 1;
			}
		}
	}
	if (unlikely(ret)) {
		spin_unlock(&p->sighand->siglock);
		read_unlock(&tasklist_lock);
		goto out;
	}
	if (new_expires && !(flags & TIMER_ABSTIME))
		new_expires += now;
	timer->it.cpu.expires = new_expires;
	if (new_expires && notify && now < new_expires)
		arm_timer(timer, now);
	spin_unlock(&p->sighand->siglock);
	read_unlock(&tasklist_lock);

	timer->it.cpu.incr = timespec_to_sample(timer->it_clock, &new_setting->it_interval);
	// A signal of the old setting still queued must not re-arm the new one.
	timer->it_requeue_pending = (timer->it_requeue_pending + 2) & ~REQUEUE_PENDING;
	timer->it_overrun_last = 0;
	timer->it_overrun = -1;
	if (new_expires && notify && !(now < new_expires)) {
		// Already due on this clock: the signal goes before we return.
		cpu_timer_fire(timer);
	}
out:
	// The old setting's period, not the one just installed.
	if (old_setting)
		sample_to_timespec(which, old_incr, &old_setting->it_interval);
	return ret;
}

KAPI void posix_cpu_timer_get(struct k_itimer *timer, struct itimerspec *itp)
{
	struct task_struct *p = timer->it.cpu.task;
	int which = CPUCLOCK_WHICH(timer->it_clock);
	sample_to_timespec(which, timer->it.cpu.incr, &itp->it_interval);
	itp->it_value.tv_sec = itp->it_value.tv_nsec = 0;
	if (!timer->it.cpu.expires)
		return;
	if (!p) {
		// What was left when the task died.
		sample_to_timespec(which, timer->it.cpu.expires, &itp->it_value);
		return;
	}
	u64 now;
	bool dead;
	if (CPUCLOCK_PERTHREAD(timer->it_clock)) {
		now = thread_sample(which, p);
		dead = p->exit_state != 0;
	} else {
		ReadIrqSaveGuard tasklist(&tasklist_lock);
		if (!p->signal) {
			// Reaped: nothing left to count.
			put_task_struct(p);
			timer->it.cpu.task = nullptr;
			timer->it.cpu.expires = 0;
			return;
		}
		SpinGuard siglock(&p->sighand->siglock);
		now = group_sample(which, p);
		dead = p->exit_state && thread_group_empty(p);
	}
	if ((timer->it_sigev_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE) {
		// Never armed: the expiry is brought up to date on reading.
		if (!timer->it.cpu.incr && now >= timer->it.cpu.expires) {
			timer->it.cpu.expires = 0;
			return;
		}
		bump_cpu_timer(timer, now);
	}
	if (dead) {
		clear_dead_task(timer, now);
		sample_to_timespec(which, timer->it.cpu.expires, &itp->it_value);
		return;
	}
	if (now < timer->it.cpu.expires) {
		sample_to_timespec(which, timer->it.cpu.expires - now, &itp->it_value);
	} else {
		itp->it_value.tv_sec = 0;
		itp->it_value.tv_nsec = 1;
	}
}

KAPI void posix_cpu_timer_schedule(struct k_itimer *timer)
{
	struct task_struct *p = timer->it.cpu.task;
	if (!p)
		goto out;
	if (CPUCLOCK_PERTHREAD(timer->it_clock)) {
		u64 now = thread_sample(CPUCLOCK_WHICH(timer->it_clock), p);
		bump_cpu_timer(timer, now);
		if (unlikely(p->exit_state)) {
			clear_dead_task(timer, now);
			goto out;
		}
		ReadIrqSaveGuard tasklist(&tasklist_lock);
		if (p->signal) {
			SpinGuard siglock(&p->sighand->siglock);
			arm_timer(timer, now);
		}
	} else {
		ReadIrqSaveGuard tasklist(&tasklist_lock);
		if (unlikely(!p->signal)) {
			put_task_struct(p);
			timer->it.cpu.task = nullptr;
			timer->it.cpu.expires = 0;
			goto out;
		}
		SpinGuard siglock(&p->sighand->siglock);
		u64 now = group_sample(CPUCLOCK_WHICH(timer->it_clock), p);
		if (unlikely(p->exit_state) && thread_group_empty(p)) {
			clear_dead_task(timer, now);
			goto out;
		}
		bump_cpu_timer(timer, now);
		arm_timer(timer, now);
	}
out:
	timer->it_overrun_last = timer->it_overrun;
	timer->it_overrun = -1;
	++timer->it_requeue_pending;
}

KAPI int posix_cpu_nsleep(const clockid_t which_clock, int flags, struct timespec *rqtp, struct timespec *rmtp)
{
	// The calling thread's own clock cannot advance while it sleeps.
	if (CPUCLOCK_PERTHREAD(which_clock) &&
	    (!CPUCLOCK_PID(which_clock) || CPUCLOCK_PID(which_clock) == task_pid_vnr(current)))
		return -EINVAL;
	struct itimerspec it;
	int error = do_cpu_nanosleep(which_clock, flags, rqtp, &it);
	if (error == -ERESTART_RESTARTBLOCK) {
		// An absolute sleep is simply issued again.
		if (flags & TIMER_ABSTIME)
			return -ERESTARTNOHAND;
		if (rmtp && copy_to_user(rmtp, &it.it_value, sizeof(*rmtp)))
			return -EFAULT;
		save_cpu_restart(which_clock, rmtp, rqtp);
	}
	return error;
}

KAPI long posix_cpu_nsleep_restart(struct restart_block *restart_block)
{
	clockid_t which_clock = (clockid_t)restart_block->arg0;
	struct timespec *rmtp = (struct timespec *)restart_block->arg1;
	struct timespec t = {(time_t)restart_block->arg2, (long)restart_block->arg3};
	restart_block->fn = do_no_restart_syscall;
	struct itimerspec it;
	int error = do_cpu_nanosleep(which_clock, TIMER_ABSTIME, &t, &it);
	if (error == -ERESTART_RESTARTBLOCK) {
		if (rmtp && copy_to_user(rmtp, &it.it_value, sizeof(*rmtp)))
			return -EFAULT;
		save_cpu_restart(which_clock, rmtp, &t);
	}
	return error;
}

// A thread's timers keep their absolute expiry: the thread's final times
// stay readable through the timer's reference, so a later read or re-arm
// turns it into what was left exactly once (clear_dead_task).
// Out of line, so that the test before it is small enough to be inlined
// into the exit path.
static noinline __cold void cleanup_thread_timers(struct task_struct *tsk)
{
	for (struct list_head &head : tsk->cpu_timers)
		while (!list_empty(&head))
			list_del_init(head.next);
}

KAPI void posix_cpu_timers_exit(struct task_struct *tsk)
{
	// Most threads end with no timer on their clocks.
	if (unlikely(!list_empty(&tsk->cpu_timers[0]) || !list_empty(&tsk->cpu_timers[1]) ||
		     !list_empty(&tsk->cpu_timers[2])))
		cleanup_thread_timers(tsk);
}

// Out of line, so that the usual exit without process timers does not pay
// for the registers that sampling the clocks needs.
static noinline void cleanup_group_timers(struct task_struct *tsk, struct signal_struct *sig)
{
	cleanup_timers(sig->cpu_timers, (u64)sig->utime + sig->stime + tsk->utime + tsk->stime,
		       (u64)sig->utime + tsk->utime, sig->sum_sched_runtime + tsk->se.total_runtime);
}

KAPI void posix_cpu_timers_exit_group(struct task_struct *tsk)
{
	struct signal_struct *sig = tsk->signal;
	// Most processes end with no timer on their clocks: none to sample
	// them for.
	if (unlikely(!list_empty(&sig->cpu_timers[0]) || !list_empty(&sig->cpu_timers[1]) ||
		     !list_empty(&sig->cpu_timers[2])))
		cleanup_group_timers(tsk, sig);
}

KAPI void init_posix_cpu_timers(void)
{
	struct k_clock process = {};
	process.clock_getres = process_cpu_clock_getres;
	process.clock_get = process_cpu_clock_get;
	process.clock_set = do_posix_clock_nosettime;
	process.timer_create = process_cpu_timer_create;
	process.nsleep = process_cpu_nsleep;
	process.nsleep_restart = process_cpu_nsleep_restart;
	struct k_clock thread = {};
	thread.clock_getres = thread_cpu_clock_getres;
	thread.clock_get = thread_cpu_clock_get;
	thread.clock_set = do_posix_clock_nosettime;
	thread.timer_create = thread_cpu_timer_create;
	thread.nsleep = thread_cpu_nsleep;
	thread.nsleep_restart = thread_cpu_nsleep_restart;
	register_posix_clock(CLOCK_PROCESS_CPUTIME_ID, &process);
	register_posix_clock(CLOCK_THREAD_CPUTIME_ID, &thread);
}
