// POSIX clocks: a table of clock operations, the wall clock (0) and the
// monotonic clock (1) on the common operations and the high-resolution
// timers, and the negative ids of the CPU-time clocks sent to their own
// code. The per-process timers of timer_create are filled in when the
// POSIX timer calls are built.
#include <kavix/posix-timers.h>
#include <kavix/syscalls.h>
#include <kavix/sched.h>
#include <kavix/printk.h>
#include <kavix/init.h>
#include <kavix/errno.h>
#include <asm/uaccess.h>

namespace {

struct k_clock posix_clocks[MAX_CLOCKS];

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

// CPU clocks: only the calling thread's own clock is refused, since it
// cannot advance while the thread sleeps; sleeping on another thread's or
// a process's CPU time comes with the CPU timers.
int posix_cpu_nsleep(const clockid_t which_clock, int, struct timespec *, struct timespec *)
{
	if (CPUCLOCK_PERTHREAD(which_clock) &&
	    (!CPUCLOCK_PID(which_clock) || CPUCLOCK_PID(which_clock) == task_pid_vnr(current)))
		return -EINVAL;
	return -EOPNOTSUPP;
}

int process_cpu_clock_getres(const clockid_t, struct timespec *tp)
{
	return posix_cpu_clock_getres(MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED), tp);
}
int process_cpu_clock_get(const clockid_t, struct timespec *tp)
{
	return posix_cpu_clock_get(MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED), tp);
}
int thread_cpu_clock_getres(const clockid_t, struct timespec *tp)
{
	return posix_cpu_clock_getres(MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED), tp);
}
int thread_cpu_clock_get(const clockid_t, struct timespec *tp)
{
	return posix_cpu_clock_get(MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED), tp);
}
int process_cpu_nsleep(const clockid_t, int flags, struct timespec *rqtp, struct timespec *rmtp)
{
	return posix_cpu_nsleep(MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_SCHED), flags, rqtp, rmtp);
}
int thread_cpu_nsleep(const clockid_t, int, struct timespec *, struct timespec *) { return -EINVAL; }

// The operation of the clock: the CPU clock's for a negative id, the
// registered one, else the common one.
template <typename Op, typename Cpu, typename Common>
auto dispatch(const clockid_t which_clock, Op op, Cpu cpu, Common common)
{
	if (which_clock < 0)
		return cpu;
	return posix_clocks[which_clock].*op ? posix_clocks[which_clock].*op : common;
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
}

KAPI void init_posix_cpu_timers(void)
{
	struct k_clock process = {};
	process.clock_getres = process_cpu_clock_getres;
	process.clock_get = process_cpu_clock_get;
	process.clock_set = do_posix_clock_nosettime;
	process.nsleep = process_cpu_nsleep;
	struct k_clock thread = {};
	thread.clock_getres = thread_cpu_clock_getres;
	thread.clock_get = thread_cpu_clock_get;
	thread.clock_set = do_posix_clock_nosettime;
	thread.nsleep = thread_cpu_nsleep;
	register_posix_clock(CLOCK_PROCESS_CPUTIME_ID, &process);
	register_posix_clock(CLOCK_THREAD_CPUTIME_ID, &thread);
}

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

// A clock's own restart; only the high-resolution clocks sleep so far.
KAPI long clock_nanosleep_restart(struct restart_block *restart_block)
{
	return hrtimer_nanosleep_restart(restart_block);
}
