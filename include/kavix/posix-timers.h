// Interval timers, POSIX clocks and the CPU-time clocks: the user records,
// the clock ids and the calls the rest of the kernel makes into them.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/time.h>
#include <asm/siginfo.h>
#ifndef __KAVIX_USER
#include <kavix/list.h>
#include <kavix/spinlock.h>
#include <kavix/ktime.h>
#include <kavix/hrtimer.h>
#else
typedef int clockid_t;
#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1
#endif

struct task_struct;
struct restart_block;
struct signal_struct;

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
struct signal_struct;
// After its SIGALRM was taken: a periodic real timer starts its next
// period, pushed past the missed ones. Signal lock held.
KAPI void it_real_rearm(struct signal_struct *sig);
#endif

// ---- POSIX clocks -----------------------------------------------------------------

#define CLOCK_PROCESS_CPUTIME_ID 2
#define CLOCK_THREAD_CPUTIME_ID 3
#define MAX_CLOCKS 16
#define TIMER_ABSTIME 0x01
#define TIMER_RETRY 1 // a timer operation met the expiry running: unlock and retry

struct itimerspec {
	struct timespec it_interval;
	struct timespec it_value;
};
static_assert(sizeof(struct itimerspec) == 16, "itimerspec is two timespecs");

// How a POSIX timer tells its process: a signal to the process, nothing
// (the timer is only read), or (with the thread-id flag) a signal to one of
// its threads.
#define SIGEV_SIGNAL 0
#define SIGEV_NONE 1
#define SIGEV_THREAD 2
#define SIGEV_THREAD_ID 4

typedef int timer_t;

struct sigevent {
	sigval_t sigev_value;
	int sigev_signo;
	int sigev_notify;
	union {
		int _pad[13];
		int _tid; // the thread of SIGEV_THREAD_ID, in the caller's pid namespace
	} _sigev_un;
};
#define sigev_notify_thread_id _sigev_un._tid
static_assert(sizeof(struct sigevent) == 64, "sigevent is 64 bytes of user ABI");
static_assert(__builtin_offsetof(struct sigevent, sigev_notify_thread_id) == 12);

#ifndef __KAVIX_USER

// The part of a timer on a CPU-time clock: its place in one of the six
// expiry lists (a thread's or its process's, one per kind), the expiry and
// period as samples of the clock (ticks, or ns for the scheduler clock; 0
// off / one-shot), the task whose clock it reads (referenced; null once
// that task is gone, expires then holding what was left), and the firing
// mark: 1 while on a tick's private list, -1 when a set collided with that.
struct cpu_timer_list {
	struct list_head entry;
	u64 expires, incr;
	struct task_struct *task;
	int firing;
};

struct sigqueue;

// A POSIX timer of a process. Bit 0 of it_requeue_pending: a signal asking
// to be re-armed on delivery is queued; the upper bits count the sets and
// re-arms, so a stale signal is recognised.
#define REQUEUE_PENDING 1
struct k_itimer {
	struct list_head list; // in the process's posix_timers, under its signal lock
	spinlock_t it_lock;
	clockid_t it_clock;
	timer_t it_id;
	int it_overrun;      // expiries not yet delivered, -1 before the first
	int it_overrun_last; // the overrun of the last delivered signal
	int it_requeue_pending;
	int it_sigev_notify; // SIGEV_*
	int it_sigev_signo;
	sigval_t it_sigev_value;
	struct task_struct *it_process; // whom to signal; the sleeper of a CPU-clock nanosleep
	struct sigqueue *sigq;          // preallocated; null for a nanosleep's timer
	union {
		struct {
			struct hrtimer timer;
			ktime_t interval;
		} real;
		struct cpu_timer_list cpu;
	} it;
};
static_assert(sizeof(struct k_itimer) == 104, "the timer record is 104 bytes");

// A clock's operations; an empty slot means the common one.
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
// Sends the timer's signal with the private re-arm value: 0 when it was
// queued (or counted as an overrun of the queued one), non-zero when not.
KAPI int posix_timer_event(struct k_itimer *timr, int si_private);
// Re-arms the periodic timer whose signal is being taken (signal dequeue,
// the signal lock dropped around the call).
KAPI void do_schedule_next_timer(struct siginfo *info);
// Deletes every POSIX timer of a process (exit, exec).
KAPI void exit_itimers(struct signal_struct *sig);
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
KAPI int posix_cpu_timer_create(struct k_itimer *timer);
// 0, TIMER_RETRY (firing right now: unlock, retry) or -ESRCH.
KAPI int posix_cpu_timer_set(struct k_itimer *timer, int flags, struct itimerspec *new_setting,
			     struct itimerspec *old_setting);
KAPI void posix_cpu_timer_get(struct k_itimer *timer, struct itimerspec *itp);
KAPI int posix_cpu_timer_del(struct k_itimer *timer);
KAPI void posix_cpu_timer_schedule(struct k_itimer *timer);
KAPI int posix_cpu_nsleep(const clockid_t which_clock, int flags, struct timespec *rqtp, struct timespec *rmtp);
KAPI long posix_cpu_nsleep_restart(struct restart_block *restart_block);
// A thread's, or its whole process's, CPU-clock timers let go when it is
// released: each keeps what was left of its time.
KAPI void posix_cpu_timers_exit(struct task_struct *tsk);
KAPI void posix_cpu_timers_exit_group(struct task_struct *tsk);
// The profiling or virtual interval timer (or the CPU limit) of tsk's
// process: armed at *newval ticks from now; *oldval, when given, gets
// what was left. Signal lock held.
KAPI void set_process_cpu_timer(struct task_struct *tsk, unsigned int clock_idx, unsigned long *newval,
				unsigned long *oldval);
KAPI void run_posix_cpu_timers(struct task_struct *tsk);
KAPI void init_posix_cpu_timers(void);
KAPI void init_posix_timers(void);
#endif
