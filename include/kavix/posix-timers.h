// Interval timers, POSIX clocks and the CPU-time clocks: the user records,
// the clock ids and the calls the rest of the kernel makes into them.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/time.h>
#ifndef __KAVIX_USER
#include <kavix/ktime.h>
#include <kavix/hrtimer.h>
#else
typedef int clockid_t;
#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1
#endif

struct task_struct;
struct restart_block;

// ---- interval timers ------------------------------------------------------------

#define ITIMER_REAL 0
#define ITIMER_VIRTUAL 1
#define ITIMER_PROF 2

struct itimerval {
	struct timeval it_interval;
	struct timeval it_value;
};
static_assert(sizeof(struct itimerval) == 16, "itimerval is two timevals");

#ifndef __KAVIX_USER
KAPI int do_getitimer(int which, struct itimerval *value);
KAPI int do_setitimer(int which, struct itimerval *value, struct itimerval *ovalue);
// Seconds left of the previous alarm, rounded so a pending one never reads 0.
KAPI unsigned int alarm_setitimer(unsigned int seconds);
KAPI enum hrtimer_restart it_real_fn(struct hrtimer *timer);
#endif

// ---- POSIX clocks -----------------------------------------------------------------

#define CLOCK_PROCESS_CPUTIME_ID 2
#define CLOCK_THREAD_CPUTIME_ID 3
#define MAX_CLOCKS 16
#define TIMER_ABSTIME 0x01

struct itimerspec {
	struct timespec it_interval;
	struct timespec it_value;
};
static_assert(sizeof(struct itimerspec) == 16, "itimerspec is two timespecs");

#ifndef __KAVIX_USER

// A clock's operations; an empty slot means the common one. Timers on
// these clocks are filled in when the POSIX timer calls are built.
struct k_itimer;
struct k_clock {
	int res; // ns
	int (*clock_getres)(const clockid_t which_clock, struct timespec *tp);
	int (*clock_set)(const clockid_t which_clock, struct timespec *tp);
	int (*clock_get)(const clockid_t which_clock, struct timespec *tp);
	int (*timer_create)(struct k_itimer *timer);
	int (*nsleep)(const clockid_t which_clock, int flags, struct timespec *t, struct timespec *rmtp);
	long (*nsleep_restart)(struct restart_block *restart_block);
	int (*timer_set)(struct k_itimer *timr, int flags, struct itimerspec *new_setting,
			 struct itimerspec *old_setting);
	int (*timer_del)(struct k_itimer *timr);
	void (*timer_get)(struct k_itimer *timr, struct itimerspec *cur_setting);
};
static_assert(sizeof(struct k_clock) == 40, "ten slots of one word");

KAPI void register_posix_clock(const clockid_t clock_id, struct k_clock *new_clock);
KAPI int do_posix_clock_nosettime(const clockid_t clockid, struct timespec *tp);
KAPI int do_posix_clock_nonanosleep(const clockid_t clock, int flags, struct timespec *t, struct timespec *r);
KAPI long clock_nanosleep_restart(struct restart_block *restart_block);
KAPI int posix_ktime_get_ts(clockid_t which_clock, struct timespec *tp);
#endif

// ---- CPU-time clocks ----------------------------------------------------------------
// A negative clock id: bits 0-1 the kind, bit 2 a thread clock, the rest
// the complement of the pid (0 there: the caller).

#define CPUCLOCK_PID(clock) ((pid_t) ~((clock) >> 3))
#define CPUCLOCK_PERTHREAD(clock) (((clock) & (clockid_t)CPUCLOCK_PERTHREAD_MASK) != 0)
#define CPUCLOCK_PERTHREAD_MASK 4
#define CPUCLOCK_WHICH(clock) ((clock) & (clockid_t)CPUCLOCK_CLOCK_MASK)
#define CPUCLOCK_CLOCK_MASK 3
#define CPUCLOCK_PROF 0
#define CPUCLOCK_VIRT 1
#define CPUCLOCK_SCHED 2
#define CPUCLOCK_MAX 3
#define MAKE_PROCESS_CPUCLOCK(pid, clock) ((~(clockid_t)(pid) << 3) | (clockid_t)(clock))
#define MAKE_THREAD_CPUCLOCK(tid, clock) MAKE_PROCESS_CPUCLOCK((tid), (clock) | CPUCLOCK_PERTHREAD_MASK)

#ifndef __KAVIX_USER

KAPI int posix_cpu_clock_getres(const clockid_t which_clock, struct timespec *tp);
KAPI int posix_cpu_clock_set(const clockid_t which_clock, struct timespec *tp);
KAPI int posix_cpu_clock_get(const clockid_t which_clock, struct timespec *tp);
// The profiling or virtual interval timer (or the CPU limit) of tsk's
// process: armed at *newval ticks from now; *oldval, when given, gets
// what was left. Signal lock held.
KAPI void set_process_cpu_timer(struct task_struct *tsk, unsigned int clock_idx, unsigned long *newval,
				unsigned long *oldval);
KAPI void run_posix_cpu_timers(struct task_struct *tsk);
KAPI void init_posix_cpu_timers(void);
KAPI void init_posix_timers(void);
#endif
