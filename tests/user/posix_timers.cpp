// POSIX timers from user mode: creation and deletion with their errors,
// the signal each notification kind sends, overrun counting, timers that
// only count, thread-directed signals, another process's timer ids, timers
// on the CPU-time clocks with their overruns and a dead thread's residue,
// nanosleep on CPU clocks, the CPU-time limit, and the per-user signal
// limit that bounds timers, with nothing kept (not even a queued signal)
// after a timer is deleted or a process with armed timers exits or execs.
#include "runtime/ulib.h"
#include <kavix/time.h>
#include <kavix/posix-timers.h>
#include <kavix/resource.h>

namespace {

constexpr long BAD_PTR = 0xc0001000L;
constexpr long long MS = 1000000LL;
constexpr int USER_SI_TIMER = (short)SI_TIMER; // the code as user space reads it

u64 bit(int sig) { return 1ULL << (sig - 1); }
long block(int sig)
{
	u64 set = bit(sig);
	return sc(__NR_rt_sigprocmask, 0 /* SIG_BLOCK */, (long)&set, 0, 8);
}

long long ts_ns(const struct timespec &ts) { return (long long)ts.tv_sec * NSEC_PER_SEC + ts.tv_nsec; }
struct timespec ns_ts(long long ns) { return {(time_t)(ns / NSEC_PER_SEC), (long)(ns % NSEC_PER_SEC)}; }

long long now_ns(long clock)
{
	struct timespec ts;
	if (sc(__NR_clock_gettime, clock, (long)&ts))
		return -1;
	return ts_ns(ts);
}

void sleep_ms(long ms)
{
	struct timespec ts = ns_ts(ms * MS);
	sc(__NR_nanosleep, (long)&ts, 0);
}

// Spins until the clock has advanced by ms (or 20 s of wall time went by,
// so a clock that does not move cannot hang the test).
void burn_until(long clock, long ms, volatile int *stop = nullptr)
{
	long long start = now_ns(clock), wall = now_ns(CLOCK_MONOTONIC);
	while (now_ns(clock) - start < ms * MS && now_ns(CLOCK_MONOTONIC) - wall < 20000LL * MS && !(stop && *stop))
		uspin(1000);
}

struct sigevent sev(int notify, int signo, int value = 0, int tid = 0)
{
	struct sigevent ev;
	umemset(&ev, 0, sizeof(ev));
	ev.sigev_notify = notify;
	ev.sigev_signo = signo;
	ev.sigev_value.sival_int = value;
	ev.sigev_notify_thread_id = tid;
	return ev;
}

long tcreate(long clock, const struct sigevent *ev, timer_t *id)
{
	return sc(__NR_timer_create, clock, (long)ev, (long)id);
}

long tset(timer_t id, int flags, long long value_ns, long long interval_ns = 0, struct itimerspec *old = nullptr)
{
	struct itimerspec it = {ns_ts(interval_ns), ns_ts(value_ns)};
	return sc(__NR_timer_settime, id, flags, (long)&it, (long)old);
}

// The timer's remaining time in ns (its interval in *interval), or the error.
long long tget(timer_t id, long long *interval = nullptr)
{
	struct itimerspec cur;
	long r = sc(__NR_timer_gettime, id, (long)&cur);
	if (r)
		return r;
	if (interval)
		*interval = ts_ns(cur.it_interval);
	return ts_ns(cur.it_value);
}

long tdel(timer_t id) { return sc(__NR_timer_delete, id); }

long self_tid(void) { return sc(__NR_gettid); }

// Waits (up to 5 s) until a joined thread has been released: it no longer
// takes signals, so its process gets them.
void wait_released(long tid)
{
	long pid = sc(__NR_getpid);
	for (int i = 0; i < 5000 && sc(__NR_tgkill, pid, tid, 0) == 0; i++)
		sleep_ms(1);
}

// ---- creation, deletion and bad input ------------------------------------------------

void test_create_delete(void)
{
	group("create and delete");
	timer_t id = -1;
	CHECK_EQ(tcreate(CLOCK_MONOTONIC, nullptr, &id), 0);
	CHECK(id >= 0);
	long long iv = -1;
	CHECK_EQ(tget(id, &iv), 0); // created disarmed
	CHECK_EQ(iv, 0);
	CHECK_EQ(sc(__NR_timer_getoverrun, id), 0);
	CHECK_EQ(tdel(id), 0);
	// A deleted id, a negative one and one never handed out name nothing.
	static const long bad_ids[] = {0, -1, 0x7fffffff};
	for (long bad : bad_ids) {
		timer_t t = bad ? (timer_t)bad : id;
		struct itimerspec it = {};
		CHECK_EQ(tdel(t), -EINVAL);
		CHECK_EQ(sc(__NR_timer_gettime, t, (long)&it), -EINVAL);
		CHECK_EQ(sc(__NR_timer_settime, t, 0, (long)&it, 0), -EINVAL);
		CHECK_EQ(sc(__NR_timer_getoverrun, t), -EINVAL);
	}

	group("bad clocks and sigevents");
	static const long bad_clocks[] = {4, 15, 16, -1 /* kind 3 */, MAKE_PROCESS_CPUCLOCK(30000, CPUCLOCK_PROF),
					  MAKE_THREAD_CPUCLOCK(30000, CPUCLOCK_SCHED), MAKE_THREAD_CPUCLOCK(1, CPUCLOCK_SCHED)};
	for (long c : bad_clocks)
		CHECK_EQ(tcreate(c, nullptr, &id), -EINVAL);
	long me = self_tid();
	const struct sigevent bad_events[] = {
		sev(SIGEV_SIGNAL, 0),
		sev(SIGEV_SIGNAL, 65),
		sev(SIGEV_SIGNAL, -1),
		sev(SIGEV_THREAD_ID, SIGUSR1, 0, 30000),          // no such thread
		sev(SIGEV_THREAD_ID, SIGUSR1, 0, 1),              // not one of ours
		sev(SIGEV_THREAD_ID | SIGEV_NONE, SIGUSR1, 0, (int)me), // a thread id needs a signal
		sev(SIGEV_THREAD_ID, 0, 0, (int)me),
	};
	for (const struct sigevent &ev : bad_events)
		CHECK_EQ(tcreate(CLOCK_MONOTONIC, &ev, &id), -EINVAL);
	struct sigevent ok = sev(SIGEV_SIGNAL, SIGUSR1);
	CHECK_EQ(tcreate(CLOCK_MONOTONIC, (const struct sigevent *)BAD_PTR, &id), -EFAULT);
	CHECK_EQ(tcreate(CLOCK_MONOTONIC, &ok, (timer_t *)BAD_PTR), -EFAULT);
	// Good ones: no signal needs no signal number; a thread of ours.
	const struct sigevent good_events[] = {sev(SIGEV_NONE, 0), sev(SIGEV_THREAD_ID, SIGUSR1, 0, (int)me),
					       sev(SIGEV_SIGNAL, 64)};
	for (const struct sigevent &ev : good_events) {
		CHECK_EQ(tcreate(CLOCK_REALTIME, &ev, &id), 0);
		CHECK_EQ(tdel(id), 0);
	}

	group("settime errors");
	CHECK_EQ(tcreate(CLOCK_MONOTONIC, &ok, &id), 0);
	CHECK_EQ(sc(__NR_timer_settime, id, 0, 0, 0), -EINVAL);
	static const struct timespec bad_times[] = {{-1, 0}, {0, -1}, {0, 1000000000}};
	for (const struct timespec &b : bad_times) {
		struct itimerspec v = {{0, 0}, b}, i = {b, {1, 0}};
		CHECK_EQ(sc(__NR_timer_settime, id, 0, (long)&v, 0), -EINVAL);
		CHECK_EQ(sc(__NR_timer_settime, id, 0, (long)&i, 0), -EINVAL);
	}
	CHECK_EQ(sc(__NR_timer_settime, id, 0, BAD_PTR, 0), -EFAULT);
	CHECK_EQ(sc(__NR_timer_gettime, id, BAD_PTR), -EFAULT);
	CHECK_EQ(tget(id), 0); // nothing armed by the failures
	// The largest time is taken as far away, never wrapped into the past.
	const long huge_clocks[] = {CLOCK_MONOTONIC, CLOCK_REALTIME, CLOCK_PROCESS_CPUTIME_ID,
				    MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_PROF)};
	for (long c : huge_clocks) {
		timer_t h;
		struct itimerspec far = {{0x7fffffff, 999999999}, {0x7fffffff, 999999999}};
		CHECK_EQ(tcreate(c, &ok, &h), 0);
		long long iv = 0;
		CHECK_EQ(sc(__NR_timer_settime, h, 0, (long)&far, 0), 0);
		CHECK(tget(h, &iv) > 1000000LL * NSEC_PER_SEC);
		CHECK(iv > 1000000LL * NSEC_PER_SEC);
		CHECK_EQ(sc(__NR_timer_settime, h, TIMER_ABSTIME, (long)&far, 0), 0);
		CHECK(tget(h) > 1000000LL * NSEC_PER_SEC);
		CHECK_EQ(tdel(h), 0);
	}
	CHECK_EQ(tdel(id), 0);
}

// ---- signals --------------------------------------------------------------------------

void test_signals(void)
{
	group("default notification");
	block(SIGALRM);
	timer_t id;
	struct siginfo si;
	CHECK_EQ(tcreate(CLOCK_MONOTONIC, nullptr, &id), 0);
	CHECK_EQ(tset(id, 0, 10 * MS), 0);
	CHECK_EQ(take_signal(bit(SIGALRM), &si, 5), SIGALRM);
	CHECK_EQ(si.si_code, USER_SI_TIMER);
	CHECK_EQ(si.si_value.sival_int, id); // the timer id is the value
	CHECK_EQ(si.si_tid, id);
	CHECK_EQ(si.si_overrun, 0);
	CHECK_EQ(tget(id), 0); // a delivered one-shot is off
	CHECK_EQ(tdel(id), 0);

	group("absolute timer with a value");
	const int sig = SIGRTMIN + 1;
	block(sig);
	struct sigevent ev = sev(SIGEV_SIGNAL, sig, 0x1234);
	CHECK_EQ(tcreate(CLOCK_REALTIME, &ev, &id), 0);
	long long deadline = now_ns(CLOCK_REALTIME) + 20 * MS;
	CHECK_EQ(tset(id, TIMER_ABSTIME, deadline), 0);
	CHECK_EQ(take_signal(bit(sig), &si, 5), sig);
	CHECK(now_ns(CLOCK_REALTIME) >= deadline);
	CHECK_EQ(si.si_value.sival_int, 0x1234);
	CHECK_EQ(si.si_code, USER_SI_TIMER);

	group("reading and replacing a setting");
	long long iv;
	CHECK_EQ(tset(id, 0, 1000 * MS, 250 * MS), 0);
	long long left = tget(id, &iv);
	CHECK(left > 500 * MS && left <= 1000 * MS);
	CHECK_EQ(iv, 250 * MS);
	struct itimerspec old;
	CHECK_EQ(tset(id, 0, 0, 0, &old), 0); // a zero value disarms
	CHECK(ts_ns(old.it_value) > 500 * MS && ts_ns(old.it_value) <= left);
	CHECK_EQ(ts_ns(old.it_interval), 250 * MS);
	CHECK_EQ(tget(id, &iv), 0);
	CHECK_EQ(iv, 0);
	CHECK_EQ(take_signal(bit(sig), &si), 0);
	CHECK_EQ(tdel(id), 0);

	group("overruns");
	const int osig = SIGRTMIN + 2;
	block(osig);
	ev = sev(SIGEV_SIGNAL, osig, 7);
	CHECK_EQ(tcreate(CLOCK_MONOTONIC, &ev, &id), 0);
	CHECK_EQ(tset(id, 0, MS, MS), 0);
	sleep_ms(50);
	// The first expiry is queued; the timer waits for it to be taken and
	// counts the periods that passed meanwhile.
	CHECK_EQ(take_signal(bit(osig), &si, 5), osig);
	CHECK(si.si_overrun >= 40);
	CHECK_EQ(sc(__NR_timer_getoverrun, id), si.si_overrun);
	long long next = tget(id, &iv);
	CHECK(next > 0 && next <= MS);
	CHECK_EQ(iv, MS);
	// Taking the signal re-armed it.
	CHECK_EQ(take_signal(bit(osig), &si, 5), osig);
	CHECK_EQ(si.si_value.sival_int, 7);
	// Disarmed, a signal already queued is the last one.
	CHECK_EQ(tset(id, 0, 0), 0);
	(void)take_signal(bit(osig), &si);
	sleep_ms(5);
	CHECK_EQ(take_signal(bit(osig), &si), 0);
	// A 1 ns period whose signal waits 2.5 s skips billions of periods:
	// more than the count holds, which stops at its largest value
	// rather than wrapping negative.
	CHECK_EQ(tset(id, 0, 1, 1), 0);
	sleep_ms(2500);
	CHECK_EQ(take_signal(bit(osig), &si, 5), osig);
	CHECK(si.si_overrun > 2000);
	CHECK_EQ(sc(__NR_timer_getoverrun, id), si.si_overrun);
	CHECK_EQ(tset(id, 0, 0), 0);
	(void)take_signal(bit(osig), &si);
	CHECK_EQ(tdel(id), 0);

	group("timers without notification");
	ev = sev(SIGEV_NONE, 0);
	CHECK_EQ(tcreate(CLOCK_MONOTONIC, &ev, &id), 0);
	CHECK_EQ(tset(id, 0, 30 * MS), 0);
	left = tget(id);
	CHECK(left > 0 && left <= 30 * MS);
	sleep_ms(40);
	CHECK_EQ(tget(id), 0); // expired one-shot: off, never "1 ns left"
	CHECK_EQ(tset(id, 0, 10 * MS, 10 * MS), 0);
	sleep_ms(25);
	left = tget(id, &iv);
	CHECK(left > 0 && left <= 10 * MS);
	CHECK_EQ(iv, 10 * MS);
	CHECK(sc(__NR_timer_getoverrun, id) >= 0);
	// Disarmed, it reads as off, periodic or not.
	CHECK_EQ(tset(id, 0, 0), 0);
	CHECK_EQ(tget(id, &iv), 0);
	CHECK_EQ(tset(id, 0, 500 * MS), 0);
	CHECK_EQ(tset(id, 0, 0), 0);
	CHECK_EQ(tget(id), 0);
	CHECK_EQ(tdel(id), 0);
	CHECK_EQ(take_signal(bit(SIGALRM) | bit(sig) | bit(osig), &si), 0);
}

bool is_pending(int sig)
{
	u64 set = 0;
	return sc(__NR_rt_sigpending, (long)&set, 8) == 0 && (set & bit(sig));
}

// Waits (up to 5 s) for a blocked signal to become pending.
bool wait_pending(int sig)
{
	for (int i = 0; i < 5000 && !is_pending(sig); i++)
		sleep_ms(1);
	return is_pending(sig);
}

// A deleted timer takes back the signal it still has queued; another
// instance of that signal queued by someone else stays, with its record,
// whether it shares the timer's set or sits in the other one.
void test_delete_queued(void)
{
	group("deleting a timer with its signal queued");
	enum extra_kind { NONE, QUEUED_TO_PROCESS, QUEUED_TO_THREAD };
	struct delete_case {
		int sig;
		bool to_thread; // the timer signals this thread, not the process
		extra_kind extra;
	};
	static const delete_case cases[] = {
		{SIGRTMIN + 5, false, NONE},
		{SIGRTMIN + 5, false, QUEUED_TO_PROCESS},
		{SIGRTMIN + 5, false, QUEUED_TO_THREAD},
		{SIGRTMIN + 5, true, NONE},
		{SIGRTMIN + 5, true, QUEUED_TO_THREAD},
		{SIGRTMIN + 5, true, QUEUED_TO_PROCESS},
		{SIGUSR2, false, NONE},
		{SIGUSR2, true, NONE},
	};
	long pid = sc(__NR_getpid), me = self_tid();
	for (const delete_case &c : cases) {
		block(c.sig);
		struct sigevent ev = c.to_thread ? sev(SIGEV_THREAD_ID, c.sig, 0x55, (int)me) : sev(SIGEV_SIGNAL, c.sig, 0x55);
		timer_t id;
		CHECK_EQ(tcreate(CLOCK_MONOTONIC, &ev, &id), 0);
		CHECK_EQ(tset(id, 0, MS), 0);
		CHECK(wait_pending(c.sig));
		if (c.extra == QUEUED_TO_PROCESS) {
			struct siginfo info;
			umemset(&info, 0, sizeof(info));
			info.si_signo = c.sig;
			info.si_code = SI_QUEUE;
			info.si_int = 0x77;
			CHECK_EQ(sc(__NR_rt_sigqueueinfo, pid, c.sig, (long)&info), 0);
		} else if (c.extra == QUEUED_TO_THREAD) {
			CHECK_EQ(sc(__NR_tgkill, pid, me, c.sig), 0);
		}
		CHECK_EQ(tdel(id), 0);
		struct siginfo si;
		if (c.extra == NONE) {
			CHECK(!is_pending(c.sig));
		} else {
			CHECK(is_pending(c.sig));
			CHECK_EQ(take_signal(bit(c.sig), &si), c.sig);
			CHECK_EQ(si.si_code, c.extra == QUEUED_TO_PROCESS ? SI_QUEUE : SI_TKILL);
			if (c.extra == QUEUED_TO_PROCESS)
				CHECK_EQ(si.si_int, 0x77);
		}
		CHECK_EQ(take_signal(bit(c.sig), &si), 0);
		u64 set = bit(c.sig);
		CHECK_EQ(sc(__NR_rt_sigprocmask, 1 /* SIG_UNBLOCK */, (long)&set, 0, 8), 0);
	}
}

// ---- thread-directed signals and other processes --------------------------------------------

struct waiter {
	volatile int go;
	int sig;
	long got;
	struct siginfo si;
};

int take_when_told(void *arg)
{
	struct waiter *w = (struct waiter *)arg;
	while (!w->go) {
		sc(__NR_sched_yield);
		ucpu_relax();
	}
	w->got = take_signal(bit(w->sig), &w->si, 5);
	return 0;
}

// Another process's timer ids name nothing to this one.
int foreign_timer(void *arg)
{
	timer_t id = (timer_t)(long)arg;
	struct itimerspec it = {};
	int bad = 0;
	bad |= sc(__NR_timer_gettime, id, (long)&it) != -EINVAL;
	bad |= (sc(__NR_timer_settime, id, 0, (long)&it, 0) != -EINVAL) << 1;
	bad |= (sc(__NR_timer_getoverrun, id) != -EINVAL) << 2;
	bad |= (tdel(id) != -EINVAL) << 3;
	return bad;
}

void test_threads_and_processes(void)
{
	group("thread-directed signals");
	const int sig = SIGRTMIN + 5;
	block(sig); // the new thread inherits the mask
	static struct uthread t;
	static struct waiter w;
	w.sig = sig;
	CHECK_EQ(uthread_start(&t, take_when_told, &w), 0);
	timer_t id;
	struct sigevent ev = sev(SIGEV_THREAD_ID, sig, 42, (int)t.tid);
	CHECK_EQ(tcreate(CLOCK_MONOTONIC, &ev, &id), 0);
	CHECK_EQ(tset(id, 0, MS), 0);
	sleep_ms(30);
	struct siginfo si;
	CHECK_EQ(take_signal(bit(sig), &si), 0); // queued to the thread, not to us
	w.go = 1;
	uthread_join(&t);
	wait_released(t.tid);
	CHECK_EQ(w.got, sig);
	CHECK_EQ(w.si.si_value.sival_int, 42);
	// The thread is gone: the process takes its timer's signals now.
	CHECK_EQ(tset(id, 0, MS), 0);
	CHECK_EQ(take_signal(bit(sig), &si, 5), sig);
	CHECK_EQ(tdel(id), 0);

	group("another process's timers");
	CHECK_EQ(tcreate(CLOCK_MONOTONIC, nullptr, &id), 0);
	int status = run_child(foreign_timer, (void *)(long)id);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
	CHECK_EQ(tdel(id), 0);
}

// ---- CPU-time clocks ------------------------------------------------------------------------

// Burns pre_ms, says so, then burns ms once told to go. Its own clock at
// the two ends of the wait and at the end tells how much it used after
// being ready, however long the go took to come.
struct burner {
	volatile int go, stop, ready;
	int ms, pre_ms;
	long long ready_ns, end_ns;
};

int burn_when_told(void *arg)
{
	struct burner *b = (struct burner *)arg;
	burn_until(CLOCK_THREAD_CPUTIME_ID, b->pre_ms);
	b->ready_ns = now_ns(CLOCK_THREAD_CPUTIME_ID);
	b->ready = 1;
	while (!b->go && !b->stop) {
		sc(__NR_sched_yield);
		ucpu_relax();
	}
	burn_until(CLOCK_THREAD_CPUTIME_ID, b->ms, &b->stop);
	b->end_ns = now_ns(CLOCK_THREAD_CPUTIME_ID);
	return 0;
}

void test_cpu_timers(void)
{
	group("thread CPU-time timer");
	const int sig = SIGRTMIN + 3;
	block(sig);
	timer_t id;
	struct siginfo si;
	struct sigevent ev = sev(SIGEV_SIGNAL, sig, 3);
	CHECK_EQ(tcreate(CLOCK_THREAD_CPUTIME_ID, &ev, &id), 0);
	CHECK_EQ(tset(id, 0, 20 * MS), 0);
	sleep_ms(30); // sleeping uses none of it
	CHECK_EQ(take_signal(bit(sig), &si), 0);
	burn_until(CLOCK_THREAD_CPUTIME_ID, 40);
	CHECK_EQ(take_signal(bit(sig), &si), sig);
	CHECK_EQ(si.si_value.sival_int, 3);
	CHECK_EQ(tget(id), 0);
	CHECK_EQ(tdel(id), 0);

	group("CPU time already used");
	CHECK_EQ(tcreate(CLOCK_PROCESS_CPUTIME_ID, &ev, &id), 0);
	CHECK_EQ(tset(id, TIMER_ABSTIME, 1), 0);
	CHECK_EQ(take_signal(bit(sig), &si), sig); // queued before the call returned

	group("periodic CPU-time timer");
	CHECK_EQ(tset(id, 0, 2 * MS, 2 * MS), 0);
	burn_until(CLOCK_PROCESS_CPUTIME_ID, 30);
	CHECK_EQ(take_signal(bit(sig), &si), sig);
	CHECK(si.si_overrun >= 5);
	CHECK_EQ(sc(__NR_timer_getoverrun, id), si.si_overrun);
	long long iv;
	long long next = tget(id, &iv);
	CHECK(next > 0 && next <= 2 * MS); // caught up: the next expiry is ahead
	CHECK_EQ(iv, 2 * MS);
	struct itimerspec old;
	CHECK_EQ(tset(id, 0, 0, 0, &old), 0);
	CHECK_EQ(ts_ns(old.it_interval), 2 * MS); // the period replaced, not the new one
	CHECK(ts_ns(old.it_value) > 0 && ts_ns(old.it_value) <= 2 * MS);
	CHECK_EQ(tget(id, &iv), 0);
	CHECK_EQ(iv, 0);
	CHECK_EQ(tdel(id), 0);

	group("CPU-time timer without notification");
	ev = sev(SIGEV_NONE, 0);
	CHECK_EQ(tcreate(MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_PROF), &ev, &id), 0);
	CHECK_EQ(tset(id, 0, 1000 * MS), 0);
	long long before = tget(id);
	CHECK(before > 900 * MS && before <= 1002 * MS); // whole ticks, rounded up
	burn_until(CLOCK_PROCESS_CPUTIME_ID, 30);
	long long after = tget(id);
	CHECK(after > 0 && before - after >= 20 * MS);
	CHECK_EQ(tdel(id), 0);

	group("a dead thread's timer");
	static struct uthread t;
	static struct burner b;
	b = {0, 0, 0, 20, 200, 0, 0};
	CHECK_EQ(uthread_start(&t, burn_when_told, &b), 0);
	while (!b.ready) {
		sc(__NR_sched_yield);
		ucpu_relax();
	}
	ev = sev(SIGEV_SIGNAL, sig);
	CHECK_EQ(tcreate(MAKE_THREAD_CPUCLOCK(t.tid, CPUCLOCK_SCHED), &ev, &id), 0);
	CHECK_EQ(tset(id, 0, 10000 * MS), 0);
	long dead_tid = t.tid;
	b.go = 1;
	uthread_join(&t);
	wait_released(dead_tid);
	long long residue = tget(id);
	// What was left of 10 s after what it used once ready (at least the
	// 20 ms it burnt, more while it waited for the go): its 200 ms before
	// the timer was set do not count. A tick of slack for the exit.
	long long used = b.end_ns - b.ready_ns;
	CHECK(used >= 20 * MS);
	CHECK(residue >= 10000 * MS - used - 2 * MS && residue <= 10000 * MS - 20 * MS);
	CHECK(tget(id) == residue); // it no longer moves
	CHECK_EQ(tset(id, 0, MS), -ESRCH);
	CHECK_EQ(tdel(id), 0);
	CHECK_EQ(take_signal(bit(sig), &si), 0);
}

typedef void (*handler_t)(int, struct siginfo *, void *);
struct usigaction {
	handler_t handler;
	unsigned long flags;
	void (*restorer)(void);
	unsigned long mask[2];
};
static_assert(sizeof(struct usigaction) == 20);

volatile int signals_handled;
void on_signal(int, struct siginfo *, void *) { signals_handled = signals_handled + 1; }

// A handler taking the signal's record (null: the default action back).
long sigaction_siginfo(int sig, handler_t h)
{
	struct usigaction sa = {h, h ? 0x4UL /* SA_SIGINFO */ : 0, nullptr, {0, 0}};
	return sc(__NR_rt_sigaction, sig, (long)&sa, 0, 8);
}

void test_cpu_nanosleep(void)
{
	group("nanosleep on CPU-time clocks");
	static struct uthread t;
	static struct burner b;
	b = {1, 0, 0, 20000, 0, 0, 0};
	CHECK_EQ(uthread_start(&t, burn_when_told, &b), 0);
	long tclock = MAKE_THREAD_CPUCLOCK(t.tid, CPUCLOCK_SCHED);
	// Another thread's clock runs while this one sleeps.
	long long t0 = now_ns(tclock);
	struct timespec req = ns_ts(30 * MS), rem = {7, 7};
	CHECK_EQ(sc(__NR_clock_nanosleep, tclock, 0, (long)&req, (long)&rem), 0);
	CHECK(now_ns(tclock) - t0 >= 30 * MS);
	long long p0 = now_ns(CLOCK_PROCESS_CPUTIME_ID);
	CHECK_EQ(sc(__NR_clock_nanosleep, CLOCK_PROCESS_CPUTIME_ID, 0, (long)&req, 0), 0);
	CHECK(now_ns(CLOCK_PROCESS_CPUTIME_ID) - p0 >= 30 * MS);
	// Absolute: until the process has used that much.
	long long target = now_ns(CLOCK_PROCESS_CPUTIME_ID) + 20 * MS;
	struct timespec abs = ns_ts(target);
	CHECK_EQ(sc(__NR_clock_nanosleep, CLOCK_PROCESS_CPUTIME_ID, TIMER_ABSTIME, (long)&abs, 0), 0);
	CHECK(now_ns(CLOCK_PROCESS_CPUTIME_ID) >= target);
	// A deadline already passed returns at once.
	CHECK_EQ(sc(__NR_clock_nanosleep, MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_PROF), TIMER_ABSTIME, (long)&abs, 0), 0);

	// A handled signal (from a timer aimed at this thread) ends a long
	// sleep with what was left of it.
	CHECK_EQ(sigaction_siginfo(SIGUSR2, on_signal), 0);
	timer_t id;
	struct sigevent ev = sev(SIGEV_THREAD_ID, SIGUSR2, 0, (int)self_tid());
	CHECK_EQ(tcreate(CLOCK_MONOTONIC, &ev, &id), 0);
	CHECK_EQ(tset(id, 0, 30 * MS), 0);
	struct timespec lng = ns_ts(10000 * MS);
	rem = {0, 0};
	CHECK_EQ(sc(__NR_clock_nanosleep, CLOCK_PROCESS_CPUTIME_ID, 0, (long)&lng, (long)&rem), -EINTR);
	CHECK(ts_ns(rem) > 5000 * MS && ts_ns(rem) < 10000 * MS);
	CHECK_EQ(tset(id, 0, 30 * MS), 0);
	abs = ns_ts(now_ns(CLOCK_PROCESS_CPUTIME_ID) + 10000 * MS);
	CHECK_EQ(sc(__NR_clock_nanosleep, CLOCK_PROCESS_CPUTIME_ID, TIMER_ABSTIME, (long)&abs, 0), -EINTR);
	CHECK_EQ(tdel(id), 0);
	CHECK(signals_handled == 2);
	CHECK_EQ(sigaction_siginfo(SIGUSR2, nullptr), 0);
	b.stop = 1;
	uthread_join(&t);
	CHECK_EQ(sc(__NR_clock_nanosleep, CLOCK_THREAD_CPUTIME_ID, 0, (long)&req, 0), -EINVAL);
	CHECK_EQ(sc(__NR_clock_nanosleep, MAKE_THREAD_CPUCLOCK(self_tid(), CPUCLOCK_SCHED), 0, (long)&req, 0), -EINVAL);
	CHECK_EQ(sc(__NR_clock_nanosleep, MAKE_PROCESS_CPUCLOCK(0, 3), 0, (long)&req, 0), -EINVAL);
	CHECK_EQ(sc(__NR_clock_nanosleep, CLOCK_PROCESS_CPUTIME_ID, 0, BAD_PTR, 0), -EFAULT);
}

// The soft limit signals SIGXCPU, the hard one kills; each SIGXCPU's
// process time (ms) goes down the pipe.
int cpu_limit_child(void *arg)
{
	long fd = (long)arg;
	block(SIGXCPU);
	struct rlimit rl = {1, 2};
	if (sc(__NR_setrlimit, RLIMIT_CPU, (long)&rl))
		return 1;
	long long wall = now_ns(CLOCK_MONOTONIC);
	while (now_ns(CLOCK_MONOTONIC) - wall < 30000LL * MS) {
		struct siginfo si;
		if (take_signal(bit(SIGXCPU), &si) == SIGXCPU) {
			int ms = (int)(now_ns(CLOCK_PROCESS_CPUTIME_ID) / MS);
			sc(__NR_write, fd, (long)&ms, sizeof(ms));
		}
		uspin(1000);
	}
	return 2;
}

void test_cpu_limit(void)
{
	group("CPU-time limit");
	int fds[2];
	CHECK_EQ(sc(__NR_pipe, (long)fds), 0);
	int status = run_child(cpu_limit_child, (void *)(long)fds[1]);
	CHECK(WIFSIGNALED(status));
	CHECK_EQ(WTERMSIG(status), SIGKILL);
	sc(__NR_close, fds[1]);
	int at[4] = {};
	long n = sc(__NR_read, fds[0], (long)at, sizeof(at));
	CHECK_EQ(n, (long)sizeof(int)); // one SIGXCPU, at the soft limit
	CHECK(at[0] >= 900 && at[0] < 2000);
	sc(__NR_close, fds[0]);
}

// ---- limits and release -------------------------------------------------------------------------

// Timers that can be made before the per-user signal limit refuses one
// (each holds a queued-signal record); all deleted again.
int timers_until_refused(void)
{
	static timer_t ids[80];
	int n = 0;
	long r = 0;
	while (n < 80 && !(r = tcreate(CLOCK_MONOTONIC, nullptr, &ids[n])))
		n++;
	int result = r == -EAGAIN ? n : -1;
	while (n > 0)
		tdel(ids[--n]);
	return result;
}

// Exits with armed timers of every kind, some with signals queued.
int exit_with_timers(void *)
{
	const int sig = SIGRTMIN + 4;
	block(sig);
	struct sigevent ev = sev(SIGEV_SIGNAL, sig), tev = sev(SIGEV_THREAD_ID, sig, 0, (int)self_tid());
	timer_t id;
	for (int i = 0; i < 4; i++) {
		if (tcreate(CLOCK_MONOTONIC, i & 1 ? &tev : &ev, &id) || tset(id, 0, MS, MS))
			return 1;
		if (tcreate(CLOCK_PROCESS_CPUTIME_ID, &ev, &id) || tset(id, 0, MS, MS))
			return 2;
	}
	burn_until(CLOCK_PROCESS_CPUTIME_ID, 10);
	return 0;
}

// Execs this program with a timer armed and another one's signal queued
// (blocked, so the mask carries it over); the new image finds the first
// id empty and the signal gone with its timer.
constexpr int EXEC_SIG = SIGRTMIN + 6;
int exec_with_timer(void *)
{
	timer_t id, fired;
	struct sigevent ev = sev(SIGEV_SIGNAL, EXEC_SIG);
	block(EXEC_SIG);
	if (tcreate(CLOCK_MONOTONIC, &ev, &fired) || tset(fired, 0, MS) || !wait_pending(EXEC_SIG))
		return 5;
	if (tcreate(CLOCK_MONOTONIC, nullptr, &id) || tset(id, 0, 10000 * MS))
		return 1;
	char arg[12];
	int len = 0;
	for (long v = id; len == 0 || v; v /= 10)
		arg[len++] = (char)('0' + v % 10);
	arg[len] = 0;
	for (int i = 0; i < len / 2; i++) {
		char c = arg[i];
		arg[i] = arg[len - 1 - i];
		arg[len - 1 - i] = c;
	}
	const char *argv[] = {"posix_timers", "after-exec", arg, nullptr};
	const char *envp[] = {"HOME=/", nullptr};
	sc(__NR_execve, (long)"/bin/posix_timers", (long)argv, (long)envp);
	return 2;
}

void test_limits_and_release(void)
{
	group("signal limit and release at exit and exec");
	struct rlimit old, rl = {64, 64};
	CHECK_EQ(sc(__NR_getrlimit, RLIMIT_SIGPENDING, (long)&old), 0);
	CHECK_EQ(sc(__NR_setrlimit, RLIMIT_SIGPENDING, (long)&rl), 0);
	int room = timers_until_refused();
	CHECK(room > 12);
	int status = run_child(exit_with_timers, nullptr);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
	CHECK_EQ(timers_until_refused(), room);
	status = run_child(exec_with_timer, nullptr);
	CHECK(WIFEXITED(status));
	CHECK_EQ(WEXITSTATUS(status), 0);
	CHECK_EQ(timers_until_refused(), room);
	CHECK_EQ(sc(__NR_setrlimit, RLIMIT_SIGPENDING, (long)&old), 0);
}

// The image started by exec_with_timer: the old image's timer is gone.
void after_exec(const char *arg)
{
	long id = 0;
	for (; *arg; arg++)
		id = id * 10 + (*arg - '0');
	if (is_pending(EXEC_SIG))
		uexit(4);
	uexit(tget((timer_t)id) == -EINVAL ? 0 : 3);
}

} // namespace

int test_main(int argc, char **argv)
{
	if (argc == 3 && !umemcmp(argv[1], "after-exec", 11))
		after_exec(argv[2]);
	test_create_delete();
	test_signals();
	test_delete_queued();
	test_threads_and_processes();
	test_cpu_timers();
	test_cpu_nanosleep();
	test_cpu_limit();
	test_limits_and_release();
	return 0;
}
