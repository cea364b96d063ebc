// Interval timers and clocks from user mode: alarm and the three interval
// timers with their rounding, errors and the signal that ends a child which
// does not handle it; which time each kind counts; the wall, monotonic and
// CPU-time clocks with their errors; clock_nanosleep relative and absolute,
// and absolute real-time sleeps whose deadline the wall clock jumps past.
#include "runtime/ulib.h"
#include <kavix/time.h>
#include <kavix/posix-timers.h>

#define SIGALRM 14
#define SIGVTALRM 26
#define SIGPROF 27
#define BAD_PTR 0xc0001000L

static long long now_ns64(clockid_t clock)
{
	struct timespec ts;
	if (sc(__NR_clock_gettime, clock, (long)&ts))
		return -1;
	return (long long)ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec;
}

static void sleep_ms(long ms)
{
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
	sc(__NR_nanosleep, (long)&ts, 0);
}

static long setitimer_(int which, long sec, long usec, long isec = 0, long iusec = 0, struct itimerval *old = nullptr)
{
	struct itimerval it = {{isec, iusec}, {sec, usec}};
	return sc(__NR_setitimer, which, (long)&it, (long)old);
}

static long usecs(const struct timeval &tv) { return tv.tv_sec * 1000000L + tv.tv_usec; }

// Spins until the calling thread has used ms of CPU time (or 20 s of wall
// time went by, so a clock that does not move cannot hang the test).
static void burn_cpu_ms(long ms)
{
	long long start = now_ns64(CLOCK_THREAD_CPUTIME_ID), wall = now_ns64(CLOCK_MONOTONIC);
	while (now_ns64(CLOCK_THREAD_CPUTIME_ID) - start < ms * 1000000LL &&
	       now_ns64(CLOCK_MONOTONIC) - wall < 20000000000LL)
		uspin(1000);
}

// ---- alarm and the real timer --------------------------------------------------------

static int alarm_kills(void *)
{
	sc(__NR_alarm, 1);
	sleep_ms(5000);
	return 0; // not reached: SIGALRM ends the process
}

static int real_timer_kills(void *)
{
	setitimer_(ITIMER_REAL, 0, 20000);
	sleep_ms(5000);
	return 0;
}

// The alarm is blocked: a child slower than its first period (a loaded
// host) must still end by its own exit, with the timer armed.
static int exits_with_timer_armed(void *)
{
	unsigned long long alarm = 1ULL << (SIGALRM - 1);
	if (sc(__NR_rt_sigprocmask, 0 /* SIG_BLOCK */, (long)&alarm, 0, 8))
		return 2;
	return setitimer_(ITIMER_REAL, 0, 1000, 0, 1000) == 0 ? 0 : 1;
}

static volatile int alarms;
static void count_alarm(int) { alarms = alarms + 1; }

// A periodic real timer runs again only once its signal has been taken:
// with SIGALRM blocked it fires once and waits, rather than every period
// for nothing; the dequeue (here sigtimedwait, then delivery to a handler)
// starts the next period.
static int periodic_waits_for_its_signal(void *)
{
	const u64 alarm = 1ULL << (SIGALRM - 1);
	if (sc(__NR_rt_sigprocmask, 0 /* SIG_BLOCK */, (long)&alarm, 0, 8))
		return 1;
	struct itimerval it;
	if (setitimer_(ITIMER_REAL, 0, 1, 0, 1))
		return 2;
	sleep_ms(20);
	if (sc(__NR_getitimer, ITIMER_REAL, (long)&it) || usecs(it.it_value) != 0 || usecs(it.it_interval) != 1)
		return 3;
	setitimer_(ITIMER_REAL, 0, 0);
	drain_signals(alarm);

	if (setitimer_(ITIMER_REAL, 0, 1, 1, 0))
		return 4;
	sleep_ms(20);
	if (sc(__NR_getitimer, ITIMER_REAL, (long)&it) || usecs(it.it_value) != 0 || usecs(it.it_interval) != 1000000)
		return 5;
	struct siginfo si;
	if (take_signal(alarm, &si, 1) != SIGALRM)
		return 6;
	if (sc(__NR_getitimer, ITIMER_REAL, (long)&it) || usecs(it.it_value) <= 0 || usecs(it.it_value) > 1000000)
		return 7;

	struct uaction sa = {(unsigned long)count_alarm, 0, 0, {0, 0}};
	if (sc(__NR_rt_sigaction, SIGALRM, (long)&sa, 0, 8) || setitimer_(ITIMER_REAL, 0, 2000, 0, 2000))
		return 8;
	if (sc(__NR_rt_sigprocmask, 1 /* SIG_UNBLOCK */, (long)&alarm, 0, 8))
		return 9;
	long long until = now_ns64(CLOCK_MONOTONIC) + 5000000000LL;
	while (alarms < 5 && now_ns64(CLOCK_MONOTONIC) < until)
		sleep_ms(1);
	setitimer_(ITIMER_REAL, 0, 0);
	return alarms >= 5 ? 0 : 10;
}

static void test_alarm_and_real_timer(void)
{
	group("alarm");
	CHECK_EQ(sc(__NR_alarm, 0), 0);
	CHECK_EQ(sc(__NR_alarm, 5), 0);
	CHECK_EQ(sc(__NR_alarm, 0), 5); // 4.99 s left reads 5
	// 0.3 s left rounds up to 1, never to 0.
	CHECK_EQ(sc(__NR_alarm, 1), 0);
	sleep_ms(700);
	CHECK_EQ(sc(__NR_alarm, 0), 1);
	int status = run_child(alarm_kills, nullptr);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM);

	group("real interval timer");
	struct itimerval it;
	CHECK_EQ(sc(__NR_getitimer, ITIMER_REAL, (long)&it), 0);
	CHECK_EQ(usecs(it.it_value), 0);
	CHECK_EQ(setitimer_(ITIMER_REAL, 2, 0, 1, 0), 0);
	CHECK_EQ(sc(__NR_getitimer, ITIMER_REAL, (long)&it), 0);
	CHECK(usecs(it.it_value) > 1900000 && usecs(it.it_value) <= 2000000);
	CHECK_EQ(usecs(it.it_interval), 1000000);
	// A null new value disarms and hands back the old setting.
	struct itimerval old;
	CHECK_EQ(sc(__NR_setitimer, ITIMER_REAL, 0, (long)&old), 0);
	CHECK(usecs(old.it_value) > 1900000 && usecs(old.it_value) <= 2000000);
	CHECK_EQ(usecs(old.it_interval), 1000000);
	CHECK_EQ(sc(__NR_getitimer, ITIMER_REAL, (long)&it), 0);
	CHECK_EQ(usecs(it.it_value), 0);
	CHECK_EQ(usecs(it.it_interval), 0);
	status = run_child(real_timer_kills, nullptr);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM);
	// A process that ends with its timer armed leaves nothing to fire:
	// the next processes reuse its records while it would have.
	for (int i = 0; i < 4; i++)
		CHECK_EQ(run_child(exits_with_timer_armed, nullptr), 0);
	sleep_ms(50);
	CHECK_EQ(run_child(exits_with_timer_armed, nullptr), 0);
	status = run_child(periodic_waits_for_its_signal, nullptr);
	if (status)
		uprintf("  periodic timer: status %x\n", status);
	CHECK_EQ(status, 0);

	group("interval timer errors");
	CHECK_EQ(setitimer_(ITIMER_REAL, 0, 1000000), -EINVAL);
	CHECK_EQ(setitimer_(ITIMER_VIRTUAL, 1, 0, 0, 1000000), -EINVAL);
	CHECK_EQ(setitimer_(ITIMER_PROF, -1, 0), -EINVAL);
	CHECK_EQ(setitimer_(3, 1, 0), -EINVAL);
	CHECK_EQ(sc(__NR_getitimer, 3, (long)&it), -EINVAL);
	CHECK_EQ(sc(__NR_getitimer, ITIMER_REAL, 0), -EFAULT);
	CHECK_EQ(sc(__NR_getitimer, ITIMER_REAL, BAD_PTR), -EFAULT);
	CHECK_EQ(sc(__NR_setitimer, ITIMER_REAL, BAD_PTR, 0), -EFAULT);
	CHECK_EQ(sc(__NR_getitimer, ITIMER_REAL, (long)&it), 0); // nothing armed by the failures
	CHECK_EQ(usecs(it.it_value), 0);
}

// ---- CPU-time interval timers ----------------------------------------------------------

static int virtual_timer_kills_spinner(void *)
{
	setitimer_(ITIMER_VIRTUAL, 0, 30000);
	burn_cpu_ms(5000);
	return 1;
}

static int prof_timer_kills_spinner(void *)
{
	setitimer_(ITIMER_PROF, 0, 30000);
	burn_cpu_ms(5000);
	return 1;
}

// Sleeping uses no CPU time: the timer stays armed, nearly untouched.
static int virtual_timer_ignores_sleep(void *)
{
	setitimer_(ITIMER_VIRTUAL, 0, 50000);
	sleep_ms(200);
	struct itimerval it;
	sc(__NR_getitimer, ITIMER_VIRTUAL, (long)&it);
	return usecs(it.it_value) > 40000 ? 0 : 2;
}

// Every thread's time counts towards the process's timer. The timer is
// armed before the thread starts: once it runs, the spinner may keep this
// thread off a processor for as long as it burns (an emulator's round-robin
// of virtual processors did so for all of its 5 s), and a timer armed only
// afterwards would start counting when the spinner is done.
static int spinner_thread(void *) { burn_cpu_ms(5000); return 0; }
static int prof_timer_counts_threads(void *)
{
	static struct uthread t;
	setitimer_(ITIMER_PROF, 0, 60000);
	if (uthread_start(&t, spinner_thread, nullptr))
		return 3;
	sleep_ms(20000);
	return 4;
}

static void test_cpu_interval_timers(void)
{
	group("virtual and profiling timers");
	struct itimerval it, old;
	// 10 ms is 11 ticks, plus the tick in progress.
	CHECK_EQ(setitimer_(ITIMER_VIRTUAL, 0, 10000, 0, 10000), 0);
	CHECK_EQ(sc(__NR_getitimer, ITIMER_VIRTUAL, (long)&it), 0);
	CHECK(usecs(it.it_value) > 0 && usecs(it.it_value) <= 12000);
	CHECK(usecs(it.it_interval) >= 10000 && usecs(it.it_interval) < 11000);
	CHECK_EQ(setitimer_(ITIMER_VIRTUAL, 0, 0, 0, 0, &old), 0);
	CHECK(usecs(old.it_value) > 0 && usecs(old.it_value) <= 12000);
	CHECK_EQ(sc(__NR_getitimer, ITIMER_VIRTUAL, (long)&it), 0);
	CHECK_EQ(usecs(it.it_value), 0);
	CHECK_EQ(usecs(it.it_interval), 0);

	int status = run_child(virtual_timer_kills_spinner, nullptr);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGVTALRM);
	status = run_child(prof_timer_kills_spinner, nullptr);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGPROF);
	status = run_child(virtual_timer_ignores_sleep, nullptr);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	status = run_child(prof_timer_counts_threads, nullptr);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGPROF);
}

// ---- clocks ----------------------------------------------------------------------------

static int other_thread_clock(void *arg)
{
	burn_cpu_ms(20);
	*(volatile int *)arg = 1;
	while (*(volatile int *)arg != 2)
		uspin(1000);
	return 0;
}

static int parent_clock_is_foreign(void *arg)
{
	struct timespec ts;
	long ppid = (long)arg;
	long r1 = sc(__NR_clock_gettime, MAKE_THREAD_CPUCLOCK(ppid, CPUCLOCK_SCHED), (long)&ts);
	// A process clock of another process is readable; its thread clock is not.
	long r2 = sc(__NR_clock_gettime, MAKE_PROCESS_CPUCLOCK(ppid, CPUCLOCK_SCHED), (long)&ts);
	return (r1 == -EINVAL ? 0 : 1) | (r2 == 0 ? 0 : 2);
}

static void test_clocks(void)
{
	group("wall and monotonic clocks");
	struct timespec ts, res;
	long long m0 = now_ns64(CLOCK_MONOTONIC);
	sleep_ms(20);
	long long m1 = now_ns64(CLOCK_MONOTONIC);
	CHECK(m0 > 0 && m1 - m0 >= 20000000);
	struct timeval tv;
	CHECK_EQ(sc(__NR_gettimeofday, (long)&tv, 0), 0);
	CHECK_EQ(sc(__NR_clock_gettime, CLOCK_REALTIME, (long)&ts), 0);
	CHECK(ts.tv_sec - tv.tv_sec >= 0 && ts.tv_sec - tv.tv_sec <= 1);
	CHECK_EQ(sc(__NR_clock_getres, CLOCK_MONOTONIC, (long)&res), 0);
	CHECK(res.tv_sec == 0 && res.tv_nsec > 0 && res.tv_nsec <= 1000000);
	CHECK_EQ(sc(__NR_clock_getres, CLOCK_REALTIME, 0), 0); // only validates

	group("clock errors");
	static const long bad_clocks[] = {4, 15, 16, 1000, MAKE_PROCESS_CPUCLOCK(0, 3)};
	for (long c : bad_clocks) {
		CHECK_EQ(sc(__NR_clock_gettime, c, (long)&ts), -EINVAL);
		CHECK_EQ(sc(__NR_clock_getres, c, (long)&ts), -EINVAL);
	}
	CHECK_EQ(sc(__NR_clock_gettime, CLOCK_MONOTONIC, BAD_PTR), -EFAULT);
	CHECK_EQ(sc(__NR_clock_getres, CLOCK_MONOTONIC, BAD_PTR), -EFAULT);
	CHECK_EQ(sc(__NR_clock_settime, CLOCK_MONOTONIC, (long)&ts), -EINVAL);
	CHECK_EQ(sc(__NR_clock_settime, CLOCK_PROCESS_CPUTIME_ID, (long)&ts), -EINVAL);
	CHECK_EQ(sc(__NR_clock_settime, MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED), (long)&ts), -EPERM);
	CHECK_EQ(sc(__NR_clock_settime, CLOCK_REALTIME, BAD_PTR), -EFAULT);
	// No such thread or process.
	CHECK_EQ(sc(__NR_clock_gettime, MAKE_THREAD_CPUCLOCK(30000, CPUCLOCK_SCHED), (long)&ts), -EINVAL);
	CHECK_EQ(sc(__NR_clock_gettime, MAKE_PROCESS_CPUCLOCK(30000, CPUCLOCK_PROF), (long)&ts), -EINVAL);

	group("CPU-time clocks");
	long long p0 = now_ns64(CLOCK_PROCESS_CPUTIME_ID), t0 = now_ns64(CLOCK_THREAD_CPUTIME_ID);
	burn_cpu_ms(30);
	long long t1 = now_ns64(CLOCK_THREAD_CPUTIME_ID), p1 = now_ns64(CLOCK_PROCESS_CPUTIME_ID);
	CHECK(t1 - t0 >= 30000000);
	CHECK(p1 - p0 >= t1 - t0);
	CHECK(p1 >= t1);
	// Sleeping hardly moves them.
	sleep_ms(50);
	long long t2 = now_ns64(CLOCK_THREAD_CPUTIME_ID);
	CHECK(t2 - t1 < 20000000);
	// The tick clocks count whole ticks of user and system time.
	long self = (long)sc(__NR_set_tid_address, 0); // the main thread: the process id
	CHECK_EQ(sc(__NR_clock_gettime, MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_PROF), (long)&ts), 0);
	long long prof = (long long)ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec;
	CHECK_EQ(sc(__NR_clock_gettime, MAKE_PROCESS_CPUCLOCK(self, CPUCLOCK_VIRT), (long)&ts), 0);
	long long virt = (long long)ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec;
	CHECK(prof >= virt && virt > 0);
	CHECK_EQ(sc(__NR_clock_getres, MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_PROF), (long)&res), 0);
	CHECK(res.tv_sec == 0 && res.tv_nsec == 1000000);
	CHECK_EQ(sc(__NR_clock_getres, CLOCK_THREAD_CPUTIME_ID, (long)&res), 0);
	CHECK(res.tv_sec == 0 && res.tv_nsec == 1);

	// Another thread's clock, and the process clock covering both.
	static struct uthread t;
	static volatile int flag;
	flag = 0;
	CHECK_EQ(uthread_start(&t, other_thread_clock, (void *)&flag), 0);
	while (!flag) {
		sc(__NR_sched_yield);
		ucpu_relax();
	}
	CHECK_EQ(sc(__NR_clock_gettime, MAKE_THREAD_CPUCLOCK(t.tid, CPUCLOCK_SCHED), (long)&ts), 0);
	long long other = (long long)ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec;
	CHECK(other >= 20000000);
	long long mine = now_ns64(CLOCK_THREAD_CPUTIME_ID), all = now_ns64(CLOCK_PROCESS_CPUTIME_ID);
	CHECK(all >= mine + other - 1000000); // the other's slice may be open
	flag = 2;
	uthread_join(&t);
	// A finished thread's time stays in the process clock.
	CHECK(now_ns64(CLOCK_PROCESS_CPUTIME_ID) >= all);
	int status = run_child(parent_clock_is_foreign, (void *)self);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// ---- clock_nanosleep ---------------------------------------------------------------------

// With high-resolution timers on, the tick is programmed from the clock
// source's readings: a source that cannot serve that (the jiffies source,
// which only the tick advances) is refused, and sleeps keep ending.
static void test_clocksource_switch(void)
{
	group("clock source switch");
	struct timespec res;
	CHECK_EQ(sc(__NR_clock_getres, CLOCK_MONOTONIC, (long)&res), 0);
	CHECK_EQ(res.tv_nsec, 1); // high resolution
	long made = sc(__NR_mkdir, (long)"/sys", 0755);
	CHECK(made == 0 || made == -EEXIST);
	CHECK_EQ(sc(__NR_mount, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0), 0);
	const char *cur = "/sys/devices/system/clocksource/clocksource0/current_clocksource";
	char before[32], after[32];
	long n = uslurp(cur, before, sizeof(before));
	CHECK(n > 2 && umemcmp(before, "jiffies", 7));
	long fd = sc(__NR_open, (long)cur, 1 /* O_WRONLY */, 0);
	CHECK(fd >= 0);
	CHECK_EQ(sc(__NR_write, fd, (long)"jiffies\n", 8), -EINVAL);
	sc(__NR_close, fd);
	long long m0 = now_ns64(CLOCK_MONOTONIC);
	sleep_ms(20);
	CHECK(now_ns64(CLOCK_MONOTONIC) - m0 >= 20000000);
	CHECK_EQ(uslurp(cur, after, sizeof(after)), n);
	CHECK_EQ(umemcmp(before, after, (unsigned long)n), 0);
	CHECK_EQ(sc(__NR_umount2, (long)"/sys", 0), 0);
}

static void test_clock_nanosleep(void)
{
	group("clock_nanosleep");
	struct timespec req = {0, 30000000}, rem = {7, 7};
	long long m0 = now_ns64(CLOCK_MONOTONIC);
	CHECK_EQ(sc(__NR_clock_nanosleep, CLOCK_MONOTONIC, 0, (long)&req, (long)&rem), 0);
	CHECK(now_ns64(CLOCK_MONOTONIC) - m0 >= 30000000);

	// Absolute: until the deadline on that clock, whatever it is now.
	long long deadline = now_ns64(CLOCK_MONOTONIC) + 40000000;
	struct timespec abs = {(time_t)(deadline / NSEC_PER_SEC), (long)(deadline % NSEC_PER_SEC)};
	CHECK_EQ(sc(__NR_clock_nanosleep, CLOCK_MONOTONIC, TIMER_ABSTIME, (long)&abs, 0), 0);
	CHECK(now_ns64(CLOCK_MONOTONIC) >= deadline);
	// A deadline already past returns at once.
	long long before = now_ns64(CLOCK_MONOTONIC);
	CHECK_EQ(sc(__NR_clock_nanosleep, CLOCK_MONOTONIC, TIMER_ABSTIME, (long)&abs, 0), 0);
	CHECK(now_ns64(CLOCK_MONOTONIC) - before < 20000000);
	struct timespec wall;
	sc(__NR_clock_gettime, CLOCK_REALTIME, (long)&wall);
	wall.tv_nsec += 20000000;
	if (wall.tv_nsec >= NSEC_PER_SEC) {
		wall.tv_sec++;
		wall.tv_nsec -= NSEC_PER_SEC;
	}
	CHECK_EQ(sc(__NR_clock_nanosleep, CLOCK_REALTIME, TIMER_ABSTIME, (long)&wall, 0), 0);
	struct timespec after;
	sc(__NR_clock_gettime, CLOCK_REALTIME, (long)&after);
	CHECK(timespec_compare(&after, &wall) >= 0);
	// A wall-clock deadline before the machine started is past as well,
	// and no cause for a kernel warning (the boot test rejects one).
	static const struct timespec before_boot[] = {{0, 0}, {1, 500000000}};
	for (const struct timespec &t : before_boot) {
		before = now_ns64(CLOCK_MONOTONIC);
		CHECK_EQ(sc(__NR_clock_nanosleep, CLOCK_REALTIME, TIMER_ABSTIME, (long)&t, 0), 0);
		CHECK(now_ns64(CLOCK_MONOTONIC) - before < 20000000);
	}

	static const struct timespec bad[] = {{-1, 0}, {0, -1}, {0, 1000000000}};
	for (const struct timespec &b : bad)
		CHECK_EQ(sc(__NR_clock_nanosleep, CLOCK_MONOTONIC, 0, (long)&b, 0), -EINVAL);
	CHECK_EQ(sc(__NR_clock_nanosleep, CLOCK_MONOTONIC, 0, BAD_PTR, 0), -EFAULT);
	CHECK_EQ(sc(__NR_clock_nanosleep, 16, 0, (long)&req, 0), -EINVAL);
	// The calling thread's own CPU clock cannot advance while it sleeps.
	CHECK_EQ(sc(__NR_clock_nanosleep, CLOCK_THREAD_CPUTIME_ID, 0, (long)&req, 0), -EINVAL);
	CHECK_EQ(sc(__NR_clock_nanosleep, MAKE_THREAD_CPUCLOCK(0, CPUCLOCK_SCHED), 0, (long)&req, 0), -EINVAL);
}

// ---- the wall clock set past absolute deadlines ------------------------------------------

static struct timespec ns_to_ts(long long ns) { return {(time_t)(ns / NSEC_PER_SEC), (long)(ns % NSEC_PER_SEC)}; }

static void test_clock_set_past_deadlines(void)
{
	group("clock set past deadlines");
	// A real-time deadline before the boot: its monotonic expiry is below
	// zero, and it is as due as any other past one.
	struct timespec epoch = {1, 0};
	long long before = now_ns64(CLOCK_MONOTONIC);
	CHECK_EQ(sc(__NR_clock_nanosleep, CLOCK_REALTIME, TIMER_ABSTIME, (long)&epoch, 0), 0);
	CHECK(now_ns64(CLOCK_MONOTONIC) - before < 20000000);

	// A child sleeps until an hour from now on the wall clock, which then
	// moves a day ahead: the sleep is over at once.
	long long wall0 = now_ns64(CLOCK_REALTIME), mono0 = now_ns64(CLOCK_MONOTONIC);
	long pid = ufork();
	if (pid == 0) {
		struct timespec hour = ns_to_ts(wall0 + 3600LL * NSEC_PER_SEC);
		uexit(sc(__NR_clock_nanosleep, CLOCK_REALTIME, TIMER_ABSTIME, (long)&hour, 0) == 0 ? 0 : 1);
	}
	CHECK(pid > 0);
	sleep_ms(50);
	struct timespec day = ns_to_ts(wall0 + 86400LL * NSEC_PER_SEC);
	CHECK_EQ(sc(__NR_clock_settime, CLOCK_REALTIME, (long)&day), 0);
	int status = -1;
	CHECK_EQ(uwait(pid, &status), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	long long mono1 = now_ns64(CLOCK_MONOTONIC);
	CHECK(mono1 - mono0 < 2LL * NSEC_PER_SEC);
	struct timespec back = ns_to_ts(wall0 + (mono1 - mono0));
	CHECK_EQ(sc(__NR_clock_settime, CLOCK_REALTIME, (long)&back), 0);
}

int test_main(int, char **)
{
	test_alarm_and_real_timer();
	test_cpu_interval_timers();
	test_clocks();
	test_clock_nanosleep();
	test_clocksource_switch();
	test_clock_set_past_deadlines();
	return 0;
}
