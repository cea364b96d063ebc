// POSIX clocks and the per-process timers of timer_create: a table of
// clock operations, the wall clock (0) and the monotonic clock (1) on the
// common operations and high-resolution timers, and the negative ids of the
// CPU-time clocks sent to their own code. A timer signals its process
// through a signal record allocated with it, so an expiry never needs
// memory; a periodic timer whose signal is still queued does not run again
// until the signal is taken, and counts the periods it missed meanwhile.
#include <kavix/posix-timers.h>
#include <kavix/syscalls.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/pid.h>
#include <kavix/idr.h>
#include <kavix/jiffies.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/beancounter.h>
#include <kavix/printk.h>
#include <kavix/init.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>
#include <asm/bug.h>

namespace {

struct k_clock posix_clocks[MAX_CLOCKS];

struct kmem_cache *posix_timers_cache;
// Timer ids are system-wide; the lock is taken with interrupts off since
// the expiry path locks timers too.
struct idr posix_timers_id;
DEFINE_SPINLOCK(idr_lock);

int common_clock_getres(const clockid_t which_clock, struct timespec *tp)
{
	tp->tv_sec = 0;
	tp->tv_nsec = posix_clocks[which_clock].res;
	return 0;
}

int common_clock_get(clockid_t, struct timespec *tp)
{
	getnstimeofday(tp);
	return 0;
}

int common_clock_set(const clockid_t, struct timespec *tp) { return do_sys_settimeofday(tp, nullptr); }

int common_nsleep(const clockid_t which_clock, int flags, struct timespec *tsave, struct timespec *rmtp)
{
	return (int)hrtimer_nanosleep(tsave, rmtp, flags & TIMER_ABSTIME ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL,
				      which_clock);
}

// A negative id is a CPU clock, checked by its own code.
bool invalid_clockid(const clockid_t which_clock)
{
	if (which_clock < 0)
		return false;
	if ((unsigned)which_clock >= MAX_CLOCKS)
		return true;
	return !posix_clocks[which_clock].clock_getres && !posix_clocks[which_clock].res;
}

// The operation of the clock: the CPU clock's for a negative id, the
// registered one, else the common one.
template <typename Op, typename Cpu, typename Common>
auto dispatch(const clockid_t which_clock, Op op, Cpu cpu, Common common)
{
	if (which_clock < 0)
		return cpu;
	return posix_clocks[which_clock].*op ? posix_clocks[which_clock].*op : common;
}

bool sigev_none(const struct k_itimer *timr) { return (timr->it_sigev_notify & ~SIGEV_THREAD_ID) == SIGEV_NONE; }

// ---- timers on the high-resolution clocks ---------------------------------------------

enum hrtimer_restart posix_timer_fn(struct hrtimer *timer);

int common_timer_create(struct k_itimer *new_timer)
{
	hrtimer_init(&new_timer->it.real.timer, new_timer->it_clock, HRTIMER_MODE_ABS);
	return 0;
}

// Adds skipped periods to the overrun count, which stops at the largest
// int (as the signal's field and timer_getoverrun report it) instead of
// wrapping negative.
void add_overruns(struct k_itimer *timr, u64 skipped)
{
	constexpr int most = __INT_MAX__;
	s64 sum = (s64)timr->it_overrun + (s64)(skipped < (u64)most ? skipped : (u64)most);
	timr->it_overrun = sum < most ? (int)sum : most;
}

// The next expiry after now, the periods skipped counted as overruns.
void schedule_next_timer(struct k_itimer *timr)
{
	struct hrtimer *timer = &timr->it.real.timer;
	if (!timr->it.real.interval)
		return;
	add_overruns(timr, hrtimer_forward(timer, timer->base->get_time(), timr->it.real.interval));
	timr->it_overrun_last = timr->it_overrun;
	timr->it_overrun = -1;
	++timr->it_requeue_pending;
	hrtimer_start(timer, timer->expires, HRTIMER_MODE_ABS);
}

// A time as user space reads it: "never" (KTIME_MAX, which a huge
// absolute time or interval becomes) as the largest timespec rather than
// seconds wrapped past 32 bits.
struct timespec user_timespec(ktime_t kt) { return ktime_to_timespec(kt > KTIME_SAFE_MAX ? KTIME_SAFE_MAX : kt); }

void common_timer_get(struct k_itimer *timr, struct itimerspec *cur_setting)
{
	struct hrtimer *timer = &timr->it.real.timer;
	memset(cur_setting, 0, sizeof(*cur_setting));
	ktime_t iv = timr->it.real.interval;
	if (iv)
		cur_setting->it_interval = user_timespec(iv);
	else if (!hrtimer_active(timer) && !sigev_none(timr))
		return;
	ktime_t now = timer->base->get_time();
	// A timer waiting for its signal to be taken, or one that never
	// signals, is not queued: its expiry is brought up to date here.
	if (iv && ((timr->it_requeue_pending & REQUEUE_PENDING) || sigev_none(timr)))
		add_overruns(timr, hrtimer_forward(timer, now, iv));
	ktime_t remaining = timer->expires - now;
	if (remaining <= 0) {
		// Expired, its signal not yet delivered: not yet off.
		if (!sigev_none(timr))
			cur_setting->it_value.tv_nsec = 1;
	} else {
		cur_setting->it_value = user_timespec(remaining);
	}
}

int common_timer_set(struct k_itimer *timr, int flags, struct itimerspec *new_setting,
		     struct itimerspec *old_setting)
{
	struct hrtimer *timer = &timr->it.real.timer;
	if (old_setting)
		common_timer_get(timr, old_setting);
	timr->it.real.interval = 0;
	if (hrtimer_try_to_cancel(timer) < 0)
		return TIMER_RETRY;
	// A signal of the old setting still queued must not re-arm the new one.
	timr->it_requeue_pending = (timr->it_requeue_pending + 2) & ~REQUEUE_PENDING;
	timr->it_overrun_last = 0;
	if (!new_setting->it_value.tv_sec && !new_setting->it_value.tv_nsec) {
		// A timer that never signals is read from its expiry alone:
		// a disarmed one must not keep the old one.
		timer->expires = 0;
		return 0;
	}
	enum hrtimer_mode mode = flags & TIMER_ABSTIME ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
	hrtimer_init(timer, timr->it_clock, mode);
	timer->function = posix_timer_fn;
	timer->expires = timespec_to_ktime(new_setting->it_value);
	timr->it.real.interval = timespec_to_ktime(new_setting->it_interval);
	if (sigev_none(timr)) {
		// Never queued: only read, so it needs an absolute expiry.
		if (mode == HRTIMER_MODE_REL)
			timer->expires = ktime_add_safe(timer->expires, timer->base->get_time());
		return 0;
	}
	hrtimer_start(timer, timer->expires, mode);
	return 0;
}

int common_timer_del(struct k_itimer *timer)
{
	timer->it.real.interval = 0;
	return hrtimer_try_to_cancel(&timer->it.real.timer) < 0 ? TIMER_RETRY : 0;
}

enum hrtimer_restart posix_timer_fn(struct hrtimer *timer)
{
	struct k_itimer *timr = container_of(timer, struct k_itimer, it.real.timer);
	enum hrtimer_restart ret = HRTIMER_NORESTART;
	int si_private = 0;
	SpinIrqSaveGuard guard(&timr->it_lock);
	if (timr->it.real.interval)
		si_private = ++timr->it_requeue_pending;
	if (posix_timer_event(timr, si_private) && timr->it.real.interval) {
		// The signal is ignored, so no delivery will re-arm the timer: it
		// runs on by itself, at most once a tick when its period is shorter,
		// so an ignored fast timer does not flood the CPU.
		ktime_t now = timer->base->get_time();
		if (timr->it.real.interval < NSEC_PER_SEC / HZ)
			now = ktime_add_safe(now, NSEC_PER_SEC / HZ);
		add_overruns(timr, hrtimer_forward(timer, now, timr->it.real.interval));
		ret = HRTIMER_RESTART;
		++timr->it_requeue_pending;
	}
	return ret;
}

// ---- timer records and ids ---------------------------------------------------------------

struct k_itimer *alloc_posix_timer(void)
{
	struct k_itimer *tmr = (struct k_itimer *)kmem_cache_zalloc(posix_timers_cache, GFP_KERNEL);
	if (!tmr)
		return nullptr;
	tmr->sigq = sigqueue_alloc();
	if (!tmr->sigq) {
		kmem_cache_free(posix_timers_cache, tmr);
		return nullptr;
	}
	return tmr;
}

void release_posix_timer(struct k_itimer *tmr, bool id_set)
{
	if (id_set) {
		SpinIrqSaveGuard guard(&idr_lock);
		idr_remove(&posix_timers_id, tmr->it_id);
	}
	sigqueue_free(tmr->sigq);
	if (tmr->it_process && tmr->it_sigev_notify == (SIGEV_SIGNAL | SIGEV_THREAD_ID))
		put_task_struct(tmr->it_process);
	kmem_cache_free(posix_timers_cache, tmr);
}

// The task a sigevent names: the caller's process, or one of its threads by
// its id in the caller's own pid namespace (a process in a container must
// not reach a host thread by its global number, nor miss its own threads).
// Null when the record is bad. Task-list lock held.
struct task_struct *good_sigevent(const struct sigevent *event)
{
	struct task_struct *rtn = current->group_leader;
	if ((event->sigev_notify & SIGEV_THREAD_ID) &&
	    (!(rtn = find_task_by_vpid(event->sigev_notify_thread_id)) || !same_thread_group(rtn, current) ||
	     (event->sigev_notify & ~SIGEV_THREAD_ID) != SIGEV_SIGNAL))
		return nullptr;
	if ((event->sigev_notify & ~SIGEV_THREAD_ID) != SIGEV_NONE &&
	    (event->sigev_signo <= 0 || event->sigev_signo > SIGRTMAX))
		return nullptr;
	return rtn;
}

// The caller's timer of that id, locked, or null. The id allocator's lock
// keeps the record from being freed while its own lock is taken.
struct k_itimer *lock_timer(timer_t timer_id, unsigned long *flags) __no_lock_analysis
{
	if (timer_id < 0)
		return nullptr;
	spin_lock_irqsave(&idr_lock, *flags);
	struct k_itimer *timr = (struct k_itimer *)idr_find(&posix_timers_id, timer_id);
	if (timr) {
		spin_lock(&timr->it_lock);
		if (timr->it_id == timer_id && timr->it_process && timr->it_process->tgid == current->tgid) {
			spin_unlock(&idr_lock);
			return timr;
		}
		spin_unlock(&timr->it_lock);
	}
	spin_unlock_irqrestore(&idr_lock, *flags);
	return nullptr;
}

void unlock_timer(struct k_itimer *timr, unsigned long flags) __no_lock_analysis
{
	spin_unlock_irqrestore(&timr->it_lock, flags);
}

int timer_delete_hook(struct k_itimer *timer)
{
	return dispatch(timer->it_clock, &k_clock::timer_del, posix_cpu_timer_del, common_timer_del)(timer);
}

// Stops a locked timer, unlinks it from its process and frees it; the lock
// is dropped.
void delete_locked_timer(struct k_itimer *timer, unsigned long flags) __no_lock_analysis
{
	while (timer_delete_hook(timer) == TIMER_RETRY) {
		unlock_timer(timer, flags);
		cpu_relax();
		spin_lock_irqsave(&timer->it_lock, flags);
	}
	{
		SpinGuard guard(&current->sighand->siglock);
		list_del(&timer->list);
	}
	if (timer->it_sigev_notify == (SIGEV_SIGNAL | SIGEV_THREAD_ID))
		put_task_struct(timer->it_process);
	timer->it_process = nullptr;
	unlock_timer(timer, flags);
	release_posix_timer(timer, true);
}

int __init init_posix_timers_call(void)
{
	init_posix_timers();
	init_posix_cpu_timers();
	return 0;
}
__initcall(init_posix_timers_call);

} // namespace

KAPI void register_posix_clock(const clockid_t clock_id, struct k_clock *new_clock)
{
	if ((unsigned)clock_id >= MAX_CLOCKS) {
		printk("POSIX clock register failed for clock_id %d\n", clock_id);
		return;
	}
	posix_clocks[clock_id] = *new_clock;
}

KAPI int do_posix_clock_nosettime(const clockid_t, struct timespec *) { return -EINVAL; }

KAPI int do_posix_clock_nonanosleep(const clockid_t, int, struct timespec *, struct timespec *) { return -EOPNOTSUPP; }

KAPI int posix_ktime_get_ts(clockid_t, struct timespec *tp)
{
	ktime_get_ts(tp);
	return 0;
}

KAPI void init_posix_timers(void)
{
	struct k_clock clock_realtime = {};
	clock_realtime.clock_getres = hrtimer_get_res;
	struct k_clock clock_monotonic = {};
	clock_monotonic.clock_getres = hrtimer_get_res;
	clock_monotonic.clock_get = posix_ktime_get_ts;
	clock_monotonic.clock_set = do_posix_clock_nosettime;
	register_posix_clock(CLOCK_REALTIME, &clock_realtime);
	register_posix_clock(CLOCK_MONOTONIC, &clock_monotonic);
	// Charged: a process's timers count against its beancounter.
	posix_timers_cache = kmem_cache_create("posix_timers_cache", sizeof(struct k_itimer), 0,
					       SLAB_PANIC | SLAB_UBC, nullptr);
	idr_init(&posix_timers_id);
}

KAPI int posix_timer_event(struct k_itimer *timr, int si_private)
{
	// The signal is charged to the target's own environment and
	// beancounter, whatever task the expiry interrupted.
	struct task_struct *owner = timr->it_process;
	struct ve_struct *saved_env = set_exec_env(owner->ve_task_info.owner_env);
	struct user_beancounter *saved_ub = set_exec_ub(owner->task_bc.own_bc);
	siginfo_t *info = &timr->sigq->info;
	memset(info, 0, sizeof(*info));
	info->si_sys_private = si_private;
	info->si_signo = timr->it_sigev_signo;
	info->si_errno = 0;
	info->si_code = SI_TIMER;
	info->si_tid = timr->it_id;
	info->si_value = timr->it_sigev_value;
	int ret;
	if (timr->it_sigev_notify & SIGEV_THREAD_ID) {
		ret = send_sigqueue(timr->it_sigev_signo, timr->sigq, timr->it_process);
		if (ret >= 0)
			goto out;
		// The thread has gone: its process takes the signals from now on.
		struct task_struct *leader = timr->it_process->group_leader;
		timr->it_sigev_notify = SIGEV_SIGNAL;
		put_task_struct(timr->it_process);
		timr->it_process = leader;
	}
	ret = send_group_sigqueue(timr->it_sigev_signo, timr->sigq, timr->it_process);
out:
	set_exec_ub(saved_ub);
	set_exec_env(saved_env);
	return ret;
}

KAPI void do_schedule_next_timer(struct siginfo *info)
{
	unsigned long flags;
	struct k_itimer *timr = lock_timer(info->si_tid, &flags);
	if (!timr)
		return;
	if (timr->it_requeue_pending == info->si_sys_private) {
		if (timr->it_clock < 0)
			posix_cpu_timer_schedule(timr);
		else
			schedule_next_timer(timr);
		info->si_overrun = timr->it_overrun_last;
	}
	unlock_timer(timr, flags);
}

KAPI void exit_itimers(struct signal_struct *sig) __no_lock_analysis
{
	while (!list_empty(&sig->posix_timers)) {
		struct k_itimer *tmr = list_first_entry(&sig->posix_timers, struct k_itimer, list);
		unsigned long flags;
		spin_lock_irqsave(&tmr->it_lock, flags);
		delete_locked_timer(tmr, flags);
	}
}

// ---- the timer calls -------------------------------------------------------------------

KAPI long sys_timer_create(const clockid_t which_clock, struct sigevent *timer_event_spec, timer_t *created_timer_id)
{
	if (invalid_clockid(which_clock))
		return -EINVAL;
	struct k_itimer *new_timer = alloc_posix_timer();
	if (!new_timer)
		return -EAGAIN;
	spin_lock_init(&new_timer->it_lock);
	bool id_set = false, created = false;
	int new_timer_id, error;
	for (;;) {
		if (!idr_pre_get(&posix_timers_id, GFP_KERNEL)) {
			error = -EAGAIN;
			goto out;
		}
		{
			SpinIrqSaveGuard guard(&idr_lock);
			error = idr_get_new(&posix_timers_id, new_timer, &new_timer_id);
		}
		if (error != -EAGAIN)
			break;
	}
	if (error) {
		// The id space is full.
		error = -EAGAIN;
		goto out;
	}
	id_set = true;
	new_timer->it_id = new_timer_id;
	new_timer->it_clock = which_clock;
	new_timer->it_overrun = -1;
	error = dispatch(which_clock, &k_clock::timer_create, posix_cpu_timer_create, common_timer_create)(new_timer);
	if (error)
		goto out;
	created = true;
	if (copy_to_user(created_timer_id, &new_timer_id, sizeof(new_timer_id))) {
		error = -EFAULT;
		goto out;
	}
	{
		struct task_struct *process;
		if (timer_event_spec) {
			struct sigevent event;
			if (copy_from_user(&event, timer_event_spec, sizeof(event))) {
				error = -EFAULT;
				goto out;
			}
			new_timer->it_sigev_notify = event.sigev_notify;
			new_timer->it_sigev_signo = event.sigev_signo;
			new_timer->it_sigev_value = event.sigev_value;
			ReadIrqSaveGuard tasklist(&tasklist_lock);
			process = good_sigevent(&event);
			if (process) {
				SpinGuard siglock(&process->sighand->siglock);
				if (!(process->flags & PF_EXITING)) {
					new_timer->it_process = process;
					list_add(&new_timer->list, &process->signal->posix_timers);
					if (new_timer->it_sigev_notify == (SIGEV_SIGNAL | SIGEV_THREAD_ID))
						get_task_struct(process);
				} else {
					process = nullptr;
				}
			}
		} else {
			new_timer->it_sigev_notify = SIGEV_SIGNAL;
			new_timer->it_sigev_signo = SIGALRM;
			new_timer->it_sigev_value.sival_int = new_timer->it_id;
			process = current->group_leader;
			SpinIrqSaveGuard siglock(&current->sighand->siglock);
			new_timer->it_process = process;
			list_add(&new_timer->list, &current->signal->posix_timers);
		}
		if (!process) {
			error = -EINVAL;
			goto out;
		}
	}
	return 0;
out:
	// Not yet in any list: only the id, the clock's hold on its task and
	// the record to give back.
	if (created)
		(void)timer_delete_hook(new_timer);
	release_posix_timer(new_timer, id_set);
	return error;
}

KAPI long sys_timer_settime(timer_t timer_id, int flags, const struct itimerspec *new_setting,
			    struct itimerspec *old_setting)
{
	struct itimerspec new_spec, old_spec;
	struct itimerspec *rtn = old_setting ? &old_spec : nullptr;
	if (!new_setting)
		return -EINVAL;
	if (copy_from_user(&new_spec, new_setting, sizeof(new_spec)))
		return -EFAULT;
	if (!timespec_valid(&new_spec.it_interval) || !timespec_valid(&new_spec.it_value))
		return -EINVAL;
	int error;
	for (;;) {
		unsigned long flag;
		struct k_itimer *timr = lock_timer(timer_id, &flag);
		if (!timr)
			return -EINVAL;
		error = dispatch(timr->it_clock, &k_clock::timer_set, posix_cpu_timer_set, common_timer_set)(
			timr, flags, &new_spec, rtn);
		unlock_timer(timr, flag);
		if (error != TIMER_RETRY)
			break;
		// The old setting was read on the first pass.
		rtn = nullptr;
		cpu_relax();
	}
	if (old_setting && !error && copy_to_user(old_setting, &old_spec, sizeof(old_spec)))
		error = -EFAULT;
	return error;
}

KAPI long sys_timer_gettime(timer_t timer_id, struct itimerspec *setting)
{
	struct itimerspec cur_setting;
	unsigned long flags;
	struct k_itimer *timr = lock_timer(timer_id, &flags);
	if (!timr)
		return -EINVAL;
	dispatch(timr->it_clock, &k_clock::timer_get, posix_cpu_timer_get, common_timer_get)(timr, &cur_setting);
	unlock_timer(timr, flags);
	if (copy_to_user(setting, &cur_setting, sizeof(cur_setting)))
		return -EFAULT;
	return 0;
}

KAPI long sys_timer_getoverrun(timer_t timer_id)
{
	unsigned long flags;
	struct k_itimer *timr = lock_timer(timer_id, &flags);
	if (!timr)
		return -EINVAL;
	int overrun = timr->it_overrun_last;
	unlock_timer(timr, flags);
	return overrun;
}

KAPI long sys_timer_delete(timer_t timer_id)
{
	unsigned long flags;
	struct k_itimer *timer = lock_timer(timer_id, &flags);
	if (!timer)
		return -EINVAL;
	delete_locked_timer(timer, flags);
	return 0;
}

// ---- the clock calls -------------------------------------------------------------------

KAPI long sys_clock_settime(const clockid_t which_clock, const struct timespec *tp)
{
	struct timespec new_tp;
	if (invalid_clockid(which_clock))
		return -EINVAL;
	if (copy_from_user(&new_tp, tp, sizeof(*tp)))
		return -EFAULT;
	return dispatch(which_clock, &k_clock::clock_set, posix_cpu_clock_set, common_clock_set)(which_clock, &new_tp);
}

KAPI long sys_clock_gettime(const clockid_t which_clock, struct timespec *tp)
{
	struct timespec kernel_tp;
	if (invalid_clockid(which_clock))
		return -EINVAL;
	int error = dispatch(which_clock, &k_clock::clock_get, posix_cpu_clock_get, common_clock_get)(which_clock,
												       &kernel_tp);
	if (!error && copy_to_user(tp, &kernel_tp, sizeof(kernel_tp)))
		error = -EFAULT;
	return error;
}

KAPI long sys_clock_getres(const clockid_t which_clock, struct timespec *tp)
{
	struct timespec rtn_tp;
	if (invalid_clockid(which_clock))
		return -EINVAL;
	int error = dispatch(which_clock, &k_clock::clock_getres, posix_cpu_clock_getres, common_clock_getres)(
		which_clock, &rtn_tp);
	if (!error && tp && copy_to_user(tp, &rtn_tp, sizeof(rtn_tp)))
		error = -EFAULT;
	return error;
}

KAPI long sys_clock_nanosleep(const clockid_t which_clock, int flags, const struct timespec *rqtp,
			      struct timespec *rmtp)
{
	struct timespec t;
	if (invalid_clockid(which_clock))
		return -EINVAL;
	if (copy_from_user(&t, rqtp, sizeof(t)))
		return -EFAULT;
	if (!timespec_valid(&t))
		return -EINVAL;
	return dispatch(which_clock, &k_clock::nsleep, posix_cpu_nsleep, common_nsleep)(which_clock, flags, &t, rmtp);
}

// The restart of the clock the block names (its first argument).
KAPI long clock_nanosleep_restart(struct restart_block *restart_block)
{
	clockid_t which_clock = (clockid_t)restart_block->arg0;
	return dispatch(which_clock, &k_clock::nsleep_restart, posix_cpu_nsleep_restart, hrtimer_nanosleep_restart)(
		restart_block);
}
