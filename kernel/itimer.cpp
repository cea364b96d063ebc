// The three interval timers of a process: the real one runs on the
// monotonic clock and signals SIGALRM; the virtual and profiling ones count
// the process's user, or user and system, ticks and are checked on the tick
// by the CPU-timer code. All of them live in the process's signal record
// under its signal lock.
#include <kavix/posix-timers.h>
#include <kavix/signal.h>
#include <kavix/sched.h>
#include <kavix/pid.h>
#include <kavix/syscalls.h>
#include <kavix/errno.h>
#include <kavix/spinlock.h>
#include <asm/uaccess.h>
#include <asm/siginfo.h>

namespace {

bool timeval_valid(const struct timeval *tv) { return tv->tv_sec >= 0 && (unsigned long)tv->tv_usec < USEC_PER_SEC; }

// Remaining time of the real timer: an expiry already due but not yet
// delivered reads as 1 microsecond, never as off.
struct timeval itimer_get_remtime(struct hrtimer *timer)
{
	ktime_t rem = hrtimer_get_remaining(timer);
	if (hrtimer_active(timer)) {
		if (rem <= 0)
			rem = NSEC_PER_USEC;
	} else {
		rem = 0;
	}
	return ktime_to_timeval(rem);
}

// The process's consumed CPU time of a kind in ticks: the dead threads'
// and every live thread's. Signal lock held.
unsigned long group_cputime(struct task_struct *tsk, int which)
{
	struct signal_struct *sig = tsk->signal;
	unsigned long t = sig->utime + (which == ITIMER_PROF ? sig->stime : 0);
	struct task_struct *p = tsk;
	do {
		t += p->utime + (which == ITIMER_PROF ? p->stime : 0);
		p = next_thread(p);
	} while (p != tsk);
	return t;
}

void get_cpu_itimer(struct task_struct *tsk, int which, struct itimerval *value)
{
	struct signal_struct *sig = tsk->signal;
	ReadIrqSaveGuard tl(&tasklist_lock);
	SpinGuard guard(&tsk->sighand->siglock);
	unsigned long expires = which == ITIMER_PROF ? sig->it_prof_expires : sig->it_virt_expires;
	unsigned long incr = which == ITIMER_PROF ? sig->it_prof_incr : sig->it_virt_incr;
	if (expires) {
		unsigned long now = group_cputime(tsk, which);
		expires = (long)(expires - now) > 0 ? expires - now : 1;
	}
	jiffies_to_timeval(expires, &value->it_value);
	jiffies_to_timeval(incr, &value->it_interval);
}

int set_cpu_itimer(struct task_struct *tsk, int which, struct itimerval *value, struct itimerval *ovalue)
{
	struct signal_struct *sig = tsk->signal;
	unsigned long nval = timeval_to_jiffies(&value->it_value);
	unsigned long ninterval = timeval_to_jiffies(&value->it_interval);
	unsigned long oval, ointerval;
	{
		ReadIrqSaveGuard tl(&tasklist_lock);
		SpinGuard guard(&tsk->sighand->siglock);
		unsigned long *expires = which == ITIMER_PROF ? &sig->it_prof_expires : &sig->it_virt_expires;
		unsigned long *incr = which == ITIMER_PROF ? &sig->it_prof_incr : &sig->it_virt_incr;
		oval = *expires;
		ointerval = *incr;
		if (oval || nval) {
			// The tick in progress is not a whole tick of this timer.
			if (nval > 0)
				nval++;
			set_process_cpu_timer(tsk, which == ITIMER_PROF ? CPUCLOCK_PROF : CPUCLOCK_VIRT, &nval, &oval);
		}
		*expires = nval;
		*incr = ninterval;
	}
	if (ovalue) {
		jiffies_to_timeval(oval, &ovalue->it_value);
		jiffies_to_timeval(ointerval, &ovalue->it_interval);
	}
	return 0;
}

} // namespace

KAPI int do_getitimer(int which, struct itimerval *value)
{
	struct task_struct *tsk = current;
	switch (which) {
	case ITIMER_REAL: {
		SpinIrqSaveGuard guard(&tsk->sighand->siglock);
		value->it_value = itimer_get_remtime(&tsk->signal->real_timer);
		value->it_interval = ktime_to_timeval(tsk->signal->it_real_incr);
		return 0;
	}
	case ITIMER_VIRTUAL:
	case ITIMER_PROF:
		get_cpu_itimer(tsk, which, value);
		return 0;
	default:
		return -EINVAL;
	}
}

KAPI long sys_getitimer(int which, struct itimerval *value)
{
	struct itimerval get_buffer;
	if (!value)
		return -EFAULT;
	int error = do_getitimer(which, &get_buffer);
	if (!error && copy_to_user(value, &get_buffer, sizeof(get_buffer)))
		error = -EFAULT;
	return error;
}

// The process's SIGALRM. A periodic timer does not run again from here:
// the dequeue of the signal starts its next period, so a process that
// leaves SIGALRM blocked (or pending) costs one expiry, not one a period.
KAPI enum hrtimer_restart it_real_fn(struct hrtimer *timer)
{
	struct signal_struct *sig = container_of(timer, struct signal_struct, real_timer);
	send_group_sig_info(SIGALRM, SEND_SIG_PRIV, sig->tsk);
	return HRTIMER_NORESTART;
}

KAPI void it_real_rearm(struct signal_struct *sig)
{
	struct hrtimer *timer = &sig->real_timer;
	if (hrtimer_is_queued(timer) || !sig->it_real_incr)
		return;
	hrtimer_forward(timer, timer->base->get_time(), sig->it_real_incr);
	hrtimer_start(timer, timer->expires, HRTIMER_MODE_ABS);
}

KAPI int do_setitimer(int which, struct itimerval *value, struct itimerval *ovalue)
{
	struct task_struct *tsk = current;
	if (!timeval_valid(&value->it_value) || !timeval_valid(&value->it_interval))
		return -EINVAL;
	switch (which) {
	case ITIMER_REAL: {
		struct hrtimer *timer = &tsk->signal->real_timer;
		for (;;) {
			unsigned long flags;
			spin_lock_irqsave(&tsk->sighand->siglock, flags);
			if (ovalue) {
				ovalue->it_value = itimer_get_remtime(timer);
				ovalue->it_interval = ktime_to_timeval(tsk->signal->it_real_incr);
			}
			// A callback running elsewhere takes this lock through the
			// signal it sends: let it finish.
			if (hrtimer_try_to_cancel(timer) >= 0) {
				ktime_t expires = timeval_to_ns(&value->it_value);
				if (expires != 0) {
					tsk->signal->it_real_incr = timeval_to_ns(&value->it_interval);
					hrtimer_start(timer, expires, HRTIMER_MODE_REL);
				} else {
					tsk->signal->it_real_incr = 0;
				}
				spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
				return 0;
			}
			spin_unlock_irqrestore(&tsk->sighand->siglock, flags);
			cpu_relax();
		}
	}
	case ITIMER_VIRTUAL:
	case ITIMER_PROF:
		return set_cpu_itimer(tsk, which, value, ovalue);
	default:
		return -EINVAL;
	}
}

KAPI long sys_setitimer(int which, struct itimerval *value, struct itimerval *ovalue)
{
	struct itimerval set_buffer, get_buffer;
	if (value) {
		if (copy_from_user(&set_buffer, value, sizeof(set_buffer)))
			return -EFAULT;
	} else {
		set_buffer = {};
	}
	int error = do_setitimer(which, &set_buffer, ovalue ? &get_buffer : nullptr);
	if (error || !ovalue)
		return error;
	if (copy_to_user(ovalue, &get_buffer, sizeof(get_buffer)))
		return -EFAULT;
	return 0;
}

KAPI unsigned int alarm_setitimer(unsigned int seconds)
{
	struct itimerval it_new = {}, it_old;
	if (seconds > (unsigned int)__INT_MAX__)
		seconds = __INT_MAX__;
	it_new.it_value.tv_sec = seconds;
	if (do_setitimer(ITIMER_REAL, &it_new, &it_old))
		return 0;
	// A pending alarm never reads as 0; half a second or more rounds up.
	if ((!it_old.it_value.tv_sec && it_old.it_value.tv_usec) || it_old.it_value.tv_usec >= 500000)
		it_old.it_value.tv_sec++;
	return it_old.it_value.tv_sec;
}

KAPI long sys_alarm(unsigned int seconds) { return alarm_setitimer(seconds); }
