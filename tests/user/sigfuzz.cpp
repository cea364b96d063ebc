// A seeded fuzzer of the signal, timer and clock calls: signals sent by
// every call to processes, threads and groups while blocked, judged by a
// model of the thread and process pending sets (classic signals coalesce,
// real-time ones queue in order with their records, up to the per-user
// limit) and by the order and records in which they are taken or handled;
// masks and actions against a model; interval, alarm and POSIX timers on
// every clock and notification kind, judged against the monotonic and CPU
// clocks (never early); clocks and sleeps with their errors and remaining
// times. Runs as init of its own initrd; blocking calls run under an alarm,
// and the run must leave no timer, child, queued signal or memory behind.
#include "runtime/ulib.h"
#include "runtime/fuzz.h"
#include <asm/siginfo.h>
#include <kavix/time.h>
#include <kavix/posix-timers.h>
#include <kavix/resource.h>
#include <kavix/mman.h>

namespace {

#define PROC "/sf_proc"
constexpr long long MS = 1000000LL, SEC = 1000000000LL;
// The waits that count ticks (of 1 ms) rather than the monotonic clock
// start from the tick under way, and an emulator that fell behind delivers
// the ticks it owes in a burst: they may end up to two ticks before the
// time. The high-resolution ones (sleeps, interval and POSIX timers) get
// no slack. A host that stalls the emulator longer makes a bigger burst:
// such a wait early once is tried again, and only one early on every try
// fails.
constexpr long long TICK_SLACK = 2 * MS;
constexpr int TICK_TRIES = 3;
constexpr int SIGKILL_ = 9, SIGUSR1_ = 10, SIGUSR2_ = 12, SIGALRM_ = 14, SIGCHLD_ = 17,
	      SIGCONT_ = 18, SIGSTOP_ = 19, SIGVTALRM_ = 26, SIGPROF_ = 27, SIGWINCH_ = 28, RTMIN = 32, NSIG = 64;
constexpr int USER_SI_TIMER = (short)SI_TIMER;
constexpr u32 NOBODY = 65534;

// ---- the user ABI of actions and stacks ----

typedef void (*handler_t)(int, siginfo_t *, void *);
struct usigaction {
	handler_t handler;
	unsigned long flags;
	void (*restorer)(void);
	unsigned long mask[2];
};
struct ustack {
	void *sp;
	int flags;
	unsigned long size;
};
static_assert(sizeof(usigaction) == 20 && sizeof(ustack) == 12);
enum : unsigned long {
	F_SIGINFO = 0x4,
	F_ONSTACK = 0x08000000,
	F_RESTART = 0x10000000,
	F_NODEFER = 0x40000000,
	F_RESETHAND = 0x80000000,
};
#define H_DFL ((handler_t)0)
#define H_IGN ((handler_t)1)

urng rng = {0x51671e5u};
// What the run did, in a shared page: the children count into it.
struct counts {
	unsigned long calls, deliveries, expiries;
};
counts *tally;
#define calls tally->calls
#define deliveries tally->deliveries
#define expiries tally->expiries

u64 bit(int sig) { return 1ULL << (sig - 1); }
constexpr u64 ALL = ~0ULL;

long getpid_() { return sc(__NR_getpid); }
long gettid_() { return sc(__NR_gettid); }
long action(int sig, handler_t h, unsigned long flags, u64 mask = 0)
{
	struct usigaction sa = {h, flags, nullptr, {(unsigned long)mask, (unsigned long)(mask >> 32)}};
	return sc(__NR_rt_sigaction, sig, (long)&sa, 0, 8);
}
long setmask(int how, u64 set, u64 *old = nullptr) { return sc(__NR_rt_sigprocmask, how, (long)&set, (long)old, 8); }
u64 blocked_now()
{
	u64 o = 0;
	sc(__NR_rt_sigprocmask, 0, 0, (long)&o, 8);
	return o;
}
u64 pending_now()
{
	u64 p = 0;
	sc(__NR_rt_sigpending, (long)&p, 8);
	return p;
}
long long ts_ns(const struct timespec &t) { return (long long)t.tv_sec * SEC + t.tv_nsec; }
struct timespec ns_ts(long long ns) { return {(time_t)(ns / SEC), (long)(ns % SEC)}; }
bool sane(const struct timespec &t) { return t.tv_sec >= 0 && t.tv_nsec >= 0 && t.tv_nsec < 1000000000; }
long long now_ns(long clock = CLOCK_MONOTONIC)
{
	struct timespec t;
	if (sc(__NR_clock_gettime, clock, (long)&t))
		return -1;
	return ts_ns(t);
}
long sleep_ns(long long ns)
{
	struct timespec t = ns_ts(ns);
	return sc(__NR_nanosleep, (long)&t, 0);
}
// Takes one signal of the set within ms milliseconds: its number or the error.
long take(u64 set, siginfo_t *si, long ms)
{
	struct timespec t = ns_ts(ms * MS);
	return sc(__NR_rt_sigtimedwait, (long)&set, (long)si, (long)&t, 8);
}
// A deadline for a child's blocking calls: SIGALRM (default action,
// fatal) ends it while it leaves SIGALRM unblocked; the parent's own
// deadline (child_result) covers the rest.
void watchdog(unsigned s) { sc(__NR_alarm, s); }
long set_ids(u32 uid)
{
	return sc(__NR_setresuid32, uid, uid, uid);
}
long set_sigpending_limit(unsigned long n)
{
	struct rlimit r = {n, n};
	return sc(__NR_setrlimit, RLIMIT_SIGPENDING, (long)&r);
}

// Checks a result the model predicts; prints the case when it differs.
#define EXPECT(call, want)                                                                          \
	do {                                                                                        \
		long __r = (long)(call), __w = (long)(want);                                        \
		calls++;                                                                            \
		if (__r != __w)                                                                     \
			uprintf("  %s = %ld, want %ld\n", #call, __r, __w);                         \
		check(__r == __w, #call, __FILE__, __LINE__);                                      \
	} while (0)

// The children: each reports by its exit code (0 for a clean run, the
// number of its failed checks otherwise).
// A child gets a minute: one that blocks every signal cannot be ended by
// its own alarm, so a hang is ended here and counted as a failure.
int child_result(long pid)
{
	int status = 0;
	long long end = now_ns() + 60 * SEC;
	long r;
	while ((r = sc(__NR_wait4, pid, (long)&status, 1 /* WNOHANG */, 0)) == 0 && now_ns() < end)
		sleep_ns(MS);
	if (r == 0) {
		uprintf("  child %ld hung: killed\n", pid);
		sc(__NR_kill, pid, SIGKILL_);
		sc(__NR_wait4, pid, (long)&status, 0, 0);
		return -1;
	}
	if (r != pid)
		return -1;
	if (!WIFEXITED(status)) {
		uprintf("  child %ld ended by signal %d\n", pid, WTERMSIG(status));
		return -1;
	}
	return WEXITSTATUS(status);
}
int in_child(int (*fn)(void *), void *arg = nullptr)
{
	long pid = ufork();
	if (pid == 0) {
		int before = checks_failed;
		int r = fn(arg);
		uexit(r ? r : (checks_failed - before > 255 ? 255 : checks_failed - before));
	}
	if (pid < 0)
		return -1;
	return child_result(pid);
}

// An alarm in us microseconds, then every 20 ms until alarm_off: a wait
// that a slow machine only enters after the first still gets one.
volatile int alarms;
void count_alarm(int) { alarms = alarms + 1; }
void alarm_in_us(long us)
{
	struct itimerval it = {{0, 20000}, {us / 1000000, us % 1000000}};
	sc(__NR_setitimer, ITIMER_REAL, (long)&it, 0);
}
void alarm_off()
{
	struct itimerval it = {};
	sc(__NR_setitimer, ITIMER_REAL, (long)&it, 0);
}

// ---- what the handlers saw ----

struct seen_rec {
	int sig, code, pid, value;
	unsigned uid;
	u64 blocked;
};
constexpr int MAX_SEEN = 512;
volatile int nseen;
seen_rec seen[MAX_SEEN];

void record(int sig, siginfo_t *si, void *)
{
	int n = nseen;
	if (n < MAX_SEEN) {
		seen[n].sig = sig;
		seen[n].code = si ? si->si_code : 0;
		seen[n].pid = si ? si->si_pid : 0;
		seen[n].uid = si ? si->si_uid : 0;
		seen[n].value = si ? si->si_int : 0;
		seen[n].blocked = blocked_now();
	}
	nseen = n + 1;
}
void handle_all(unsigned long flags = F_SIGINFO, u64 mask = ALL)
{
	for (int s = 1; s <= NSIG; s++)
		if (s != SIGKILL_ && s != SIGSTOP_)
			action(s, record, flags, mask);
}

// ---- the model of pending signals ----

struct entry {
	int sig, code, pid, value;
	unsigned uid;
	int set; // 0: the process's, 1: the main thread's, 2: the helper's
	bool record; // queued with a record (else only the bit is set)
};
struct pending_model {
	u64 bits[3];
	entry q[600];
	int n;
	int queued;  // records counted against the per-user limit
	long limit;  // RLIMIT_SIGPENDING
	int pid, uid;
	u64 ignored; // signals whose action ignores them (queued while blocked)
};

// Drops every pending instance of the signals in mask, in every set.
void model_drop(pending_model &m, u64 mask)
{
	int w = 0;
	for (int k = 0; k < m.n; k++) {
		if (mask & bit(m.q[k].sig)) {
			if (m.q[k].record)
				m.queued--;
			continue;
		}
		m.q[w++] = m.q[k];
	}
	m.n = w;
	for (u64 &b : m.bits)
		b &= ~mask;
}

constexpr u64 STOPS = (1ULL << (SIGSTOP_ - 1)) | (1ULL << 19) | (1ULL << 20) | (1ULL << 21);

// Whether a signal sent now lands and how: the result of the send call.
long model_send(pending_model &m, int set, int sig, int code, int pid, unsigned uid, int value)
{
	// A continue cancels the stops pending, a stop the continues, before
	// the signal itself is queued (or coalesces).
	if (sig == SIGCONT_)
		model_drop(m, STOPS);
	else if (STOPS & bit(sig))
		model_drop(m, bit(SIGCONT_));
	if (sig < RTMIN && (m.bits[set] & bit(sig)))
		return 0; // a classic signal coalesces
	bool room = m.queued + 1 <= m.limit;
	bool override = sig < RTMIN && code >= 0;
	bool rec = room || override;
	if (!rec && sig >= RTMIN && code != SI_USER)
		return -EAGAIN;
	entry &e = m.q[m.n++];
	e = {sig, rec ? code : 0, rec ? pid : 0, rec ? value : 0, rec ? uid : 0, set, rec};
	if (rec)
		m.queued++;
	m.bits[set] |= bit(sig);
	return 0;
}

// The next signal taken from the sets in order (its index in q), with mask
// the signals that may be taken; -1 when none.
int model_next(const pending_model &m, const int *sets, int nsets, u64 mask)
{
	for (int k = 0; k < nsets; k++) {
		u64 avail = m.bits[sets[k]] & mask;
		if (!avail)
			continue;
		int sig = __builtin_ctzll(avail) + 1;
		if (avail & bit(SIGKILL_))
			sig = SIGKILL_;
		// The first record queued for the signal; the bit alone when
		// every send found the queue full.
		int bare = -1;
		for (int i = 0; i < m.n; i++)
			if (m.q[i].set == sets[k] && m.q[i].sig == sig) {
				if (m.q[i].record)
					return i;
				if (bare < 0)
					bare = i;
			}
		return bare;
	}
	return -1;
}

void model_take(pending_model &m, int i)
{
	entry e = m.q[i];
	if (e.record)
		m.queued--;
	for (int k = i; k + 1 < m.n; k++)
		m.q[k] = m.q[k + 1];
	m.n--;
	// Once no record of the signal is left, its bit clears: sends that
	// found the queue full and only set the bit are gone with it.
	bool more = false;
	for (int k = 0; k < m.n; k++)
		more |= m.q[k].set == e.set && m.q[k].sig == e.sig && m.q[k].record;
	if (more)
		return;
	m.bits[e.set] &= ~bit(e.sig);
	int w = 0;
	for (int k = 0; k < m.n; k++)
		if (!(m.q[k].set == e.set && m.q[k].sig == e.sig))
			m.q[w++] = m.q[k];
	m.n = w;
}

bool same_record(const entry &e, int sig, int code, int pid, unsigned uid, int value)
{
	bool ok = e.sig == sig && e.code == code && (e.record ? (e.pid == pid && e.uid == uid) : pid == 0);
	if (ok && e.record && e.code < 0 && e.code != SI_TKILL)
		ok = e.value == value;
	if (!ok)
		uprintf("  took sig %d code %d pid %d uid %u value %d, model sig %d code %d pid %d uid %u value %d%s\n",
			sig, code, pid, uid, value, e.sig, e.code, e.pid, e.uid, e.value, e.record ? "" : " (no record)");
	return ok;
}

// The helper thread: blocks everything, then on each command takes all it
// can (its own signals first, then the process's) and reports them.
struct helper_box {
	volatile u32 cmd, done;
	volatile u64 pending;
	volatile int n;
	seen_rec got[MAX_SEEN];
} hbox;

int helper_main(void *)
{
	u64 all = ALL;
	sc(__NR_rt_sigprocmask, 2, (long)&all, 0, 8);
	for (u32 last = 0;;) {
		while (hbox.cmd == last)
			ufutex(&hbox.cmd, 0, last);
		last = hbox.cmd;
		if (last == 0xdead)
			return 0;
		hbox.pending = pending_now();
		int n = 0;
		siginfo_t si;
		for (long s; n < MAX_SEEN && (s = take(ALL, &si, 0)) > 0; n++)
			hbox.got[n] = {(int)s, si.si_code, si.si_pid, si.si_int, si.si_uid, 0};
		hbox.n = n;
		hbox.done = last;
		ufutex(&hbox.done, 1, 1);
	}
}
void helper_run(u32 cmd)
{
	hbox.cmd = cmd;
	ufutex(&hbox.cmd, 1, 1);
	long long end = now_ns() + 5 * SEC;
	// One read of the word for both the test and the wait: a word read
	// again for the wait could already hold the answer, and the wake
	// that came with it would be missed.
	for (u32 d; (d = hbox.done) != cmd && now_ns() < end;) {
		struct timespec t = {0, 100 * MS};
		ufutex(&hbox.done, 0, d, &t);
	}
}

// Signals the fuzz may send: all but the two that cannot be blocked.
int pick_sig()
{
	for (;;) {
		int s = 1 + (int)rng.below(NSIG);
		if (s != SIGKILL_ && s != SIGSTOP_)
			return s;
	}
}

// One send by a random call, with the model's prediction checked.
void fuzz_send(pending_model &m, long helper_tid)
{
	int sig = pick_sig();
	int value = (int)rng.next();
	long pid = m.pid, tid = gettid_();
	switch (rng.below(7)) {
	case 0:
		EXPECT(sc(__NR_kill, pid, sig), model_send(m, 0, sig, SI_USER, m.pid, m.uid, 0));
		break;
	case 1:
		EXPECT(sc(__NR_kill, rng.one_in(2) ? 0 : -pid, sig), model_send(m, 0, sig, SI_USER, m.pid, m.uid, 0));
		break;
	case 2:
		EXPECT(sc(__NR_tkill, tid, sig), model_send(m, 1, sig, SI_TKILL, m.pid, m.uid, 0));
		break;
	case 3:
		EXPECT(sc(__NR_tgkill, pid, tid, sig), model_send(m, 1, sig, SI_TKILL, m.pid, m.uid, 0));
		break;
	case 4:
		if (helper_tid) {
			EXPECT(sc(__NR_tgkill, pid, helper_tid, sig), model_send(m, 2, sig, SI_TKILL, m.pid, m.uid, 0));
			break;
		}
		[[fallthrough]];
	default: {
		// A forged record: any negative code but tkill's, any sender.
		static const int codes[] = {SI_QUEUE, -3, SI_ASYNCIO, SI_SIGIO, SI_DETHREAD, -2, -60, -32768};
		siginfo_t si;
		umemset(&si, 0, sizeof(si));
		si.si_signo = (int)rng.next(); // the call's argument wins
		si.si_code = rng.pick(codes);
		si.si_pid = rng.one_in(2) ? m.pid : (int)rng.below(100000);
		si.si_uid = rng.one_in(2) ? (unsigned)m.uid : rng.next();
		si.si_int = value;
		EXPECT(sc(__NR_rt_sigqueueinfo, pid, sig, (long)&si),
		       model_send(m, 0, sig, si.si_code, si.si_pid, si.si_uid, value));
		break;
	}
	}
}

// The calls that must fail, and change nothing.
void fuzz_send_error(pending_model &m)
{
	long pid = m.pid, tid = gettid_();
	int sig = pick_sig();
	int bad = 65 + (int)rng.below(rng.one_in(2) ? 4 : 100000);
	if (rng.one_in(4))
		bad = -(int)rng.below(1000) - 1;
	siginfo_t si;
	umemset(&si, 0, sizeof(si));
	si.si_code = SI_QUEUE;
	switch (rng.below(12)) {
	case 0: EXPECT(sc(__NR_kill, pid, bad), -EINVAL); break;
	case 1: EXPECT(sc(__NR_kill, 0, bad), -EINVAL); break;
	case 2: EXPECT(sc(__NR_tkill, tid, bad), -EINVAL); break;
	case 3: EXPECT(sc(__NR_tgkill, pid, tid, bad), -EINVAL); break;
	case 4: EXPECT(sc(__NR_rt_sigqueueinfo, pid, bad, (long)&si), -EINVAL); break;
	case 5:
		// The kernel's codes and tkill's belong to the kernel.
		si.si_code = rng.one_in(3) ? SI_TKILL : (rng.one_in(2) ? SI_USER : 1 + (int)rng.below(0x7fffffff));
		EXPECT(sc(__NR_rt_sigqueueinfo, pid, sig, (long)&si), -EPERM);
		break;
	case 6: EXPECT(sc(__NR_kill, 30000 + rng.below(30000), sig), -ESRCH); break;
	case 7: EXPECT(sc(__NR_kill, -(long)(30000 + rng.below(30000)), sig), -ESRCH); break;
	case 8: EXPECT(sc(__NR_tgkill, pid, 30000 + rng.below(30000), sig), -ESRCH); break;
	case 9: EXPECT(sc(__NR_tgkill, 30000 + rng.below(30000), tid, sig), -ESRCH); break;
	case 10: EXPECT(sc(rng.one_in(2) ? __NR_tkill : __NR_tgkill, -(long)rng.below(3), 1, sig), -EINVAL); break;
	default:
		EXPECT(sc(__NR_kill, pid, 0), 0);
		EXPECT(sc(__NR_tgkill, pid, tid, 0), 0);
		EXPECT(sc(__NR_rt_sigqueueinfo, 30000 + rng.below(30000), sig, (long)&si), -ESRCH);
		break;
	}
}

// Takes every signal the main thread can, by waits on random sets or by
// unblocking into the handlers, and checks order and records.
void drain_main(pending_model &m)
{
	const int mine[] = {1, 0};
	while (m.bits[0] | m.bits[1]) {
		u64 set = rng.one_in(3) ? ALL : rng.next() | ((u64)rng.next() << 32);
		set &= ~(bit(SIGKILL_) | bit(SIGSTOP_));
		int i = model_next(m, mine, 2, set);
		siginfo_t si;
		umemset(&si, 0, sizeof(si));
		long s = take(set, &si, 0);
		calls++;
		if (i < 0) {
			EXPECT(s, -EAGAIN);
			continue;
		}
		CHECK(same_record(m.q[i], (int)s, si.si_code, si.si_pid, si.si_uid, si.si_int));
		deliveries++;
		model_take(m, i);
	}
}

// The handlers' view: a copy of the model, unblocked at once.
void drain_by_handlers(pending_model &m)
{
	pending_model want = m;
	const int mine[] = {1, 0};
	nseen = 0;
	setmask(2, 0);
	setmask(2, ALL);
	int k = 0;
	for (int i; (i = model_next(want, mine, 2, ALL)) >= 0; model_take(want, i)) {
		// Taken once unblocked, an ignored signal runs no handler.
		if (want.ignored & bit(want.q[i].sig))
			continue;
		if (k >= nseen) {
			uprintf("  handler %d of sig %d did not run\n", k, want.q[i].sig);
			CHECK(false);
			break;
		}
		CHECK(same_record(want.q[i], seen[k].sig, seen[k].code, seen[k].pid, seen[k].uid, seen[k].value));
		// The handler's mask: the set the action asked for, the
		// signal's own bit included.
		CHECK(seen[k].blocked == (ALL & ~(bit(SIGKILL_) | bit(SIGSTOP_))));
		deliveries++;
		k++;
	}
	CHECK_EQ(nseen, k);
	m = want;
}

void check_pending(const pending_model &m)
{
	u64 want = m.bits[0] | m.bits[1];
	EXPECT(pending_now() == want, 1);
	u32 old = 0;
	EXPECT(sc(__NR_sigpending, (long)&old), 0);
	EXPECT(old, (u32)want);
}

struct send_round {
	int round;
	bool limited, thread;
};

pending_model model; // big: kept out of the stack

int send_child(void *arg)
{
	const send_round &r = *(const send_round *)arg;
	watchdog(20);
	sc(__NR_setsid);
	pending_model &m = model;
	umemset(&m, 0, sizeof(m));
	m.pid = (int)getpid_();
	m.limit = 1L << 30;
	u64 all = ALL;
	sc(__NR_rt_sigprocmask, 2, (long)&all, 0, 8);
	handle_all();
	// Some signals ignored, by SIG_IGN or by a default that ignores: while
	// blocked they queue all the same.
	for (int k = 0, n = (int)rng.below(6); k < n; k++) {
		static const int dfl_ignores[] = {SIGCHLD_, 23 /* SIGURG */, SIGWINCH_};
		int sig = rng.one_in(3) ? rng.pick(dfl_ignores) : pick_sig();
		if (sig == SIGCONT_)
			continue; // its default continues, and does not ignore
		bool dfl = sig == SIGCHLD_ || sig == 23 || sig == SIGWINCH_;
		CHECK_EQ(action(sig, dfl && rng.one_in(2) ? H_DFL : H_IGN, 0), 0);
		m.ignored |= bit(sig);
	}
	if (r.limited) {
		// A user of its own, so that the count starts at zero.
		m.limit = 1 + (long)rng.below(40);
		CHECK_EQ(set_sigpending_limit(m.limit), 0);
		m.uid = 20000 + r.round;
		CHECK_EQ(set_ids(m.uid), 0);
	}
	struct uthread helper;
	long helper_tid = 0;
	if (r.thread) {
		hbox.cmd = 0;
		hbox.done = 0;
		CHECK_EQ(uthread_start(&helper, helper_main, nullptr), 0);
		while (!helper.tid)
			ucpu_relax();
		helper_tid = helper.tid;
	}
	for (int step = 0, steps = 40 + (int)rng.below(400); step < steps; step++) {
		if (rng.one_in(5))
			fuzz_send_error(m);
		else
			fuzz_send(m, helper_tid);
		if (rng.one_in(16))
			check_pending(m);
	}
	check_pending(m);
	if (r.thread) {
		// The helper takes its own, then the process's signals.
		helper_run(1);
		u64 want_pending = m.bits[0] | m.bits[2];
		EXPECT(hbox.pending == want_pending, 1);
		const int its[] = {2, 0};
		int k = 0;
		for (int i; (i = model_next(m, its, 2, ALL)) >= 0; model_take(m, i), k++) {
			if (k >= hbox.n) {
				CHECK(false);
				break;
			}
			CHECK(same_record(m.q[i], hbox.got[k].sig, hbox.got[k].code, hbox.got[k].pid, hbox.got[k].uid,
					  hbox.got[k].value));
			deliveries++;
		}
		CHECK_EQ(hbox.n, k);
		hbox.cmd = 0xdead;
		ufutex(&hbox.cmd, 1, 1);
		uthread_join(&helper);
	}
	check_pending(m);
	if (rng.one_in(2))
		drain_by_handlers(m);
	else
		drain_main(m);
	drain_by_handlers(m);
	check_pending(m);
	CHECK_EQ(m.n, 0);
	CHECK_EQ(m.queued, 0);
	// Sending as another user: to the parent (root) is refused.
	if (r.limited) {
		EXPECT(sc(__NR_kill, 1, SIGUSR1_), -EPERM);
		EXPECT(sc(__NR_kill, 1, 0), -EPERM);
		EXPECT(sc(__NR_tkill, 1, SIGUSR1_), -EPERM);
		siginfo_t si;
		umemset(&si, 0, sizeof(si));
		si.si_code = SI_QUEUE;
		EXPECT(sc(__NR_rt_sigqueueinfo, 1, RTMIN + 1, (long)&si), -EPERM);
	}
	return 0;
}

void fuzz_sending(int rounds)
{
	group("sending against the pending model");
	for (int i = 0; i < rounds; i++) {
		send_round r = {i, rng.one_in(2), rng.one_in(2)};
		rng.next();
		CHECK_EQ(in_child(send_child, &r), 0);
	}
}

// ---- masks ----

int mask_child(void *)
{
	watchdog(20);
	u64 model_mask = 0;
	const u64 never = bit(SIGKILL_) | bit(SIGSTOP_);
	sc(__NR_rt_sigprocmask, 2, (long)&model_mask, 0, 8);
	for (int i = 0; i < 400; i++) {
		u64 set = rng.next() | ((u64)rng.next() << 32);
		if (rng.one_in(4))
			set |= never;
		int how = (int)rng.below(3);
		u64 old = 0x1234;
		u32 old32 = 0x1234, set32 = (u32)set;
		switch (rng.below(6)) {
		case 0:
		case 1:
			EXPECT(setmask(how, set, &old), 0);
			EXPECT(old == model_mask, 1);
			model_mask = how == 0 ? model_mask | set : how == 1 ? model_mask & ~set : set;
			break;
		case 2:
			EXPECT(sc(__NR_sigprocmask, how, (long)&set32, (long)&old32), 0);
			EXPECT(old32, (u32)model_mask);
			model_mask = how == 0 ? model_mask | set32 : how == 1 ? model_mask & ~(u64)set32
									   : (model_mask & ~0xffffffffULL) | set32;
			break;
		case 3:
			EXPECT((u32)sc(__NR_ssetmask, (long)set32), (u32)model_mask);
			model_mask = set32;
			break;
		case 4: {
			// A bad how or size changes nothing.
			int badhow = 3 + (int)rng.below(1000);
			if (rng.one_in(3))
				badhow = -1 - (int)rng.below(10);
			EXPECT(sc(__NR_rt_sigprocmask, badhow, (long)&set, (long)&old, 8), -EINVAL);
			long size = rng.one_in(2) ? (long)rng.below(8) : 9 + (long)rng.below(200);
			EXPECT(sc(__NR_rt_sigprocmask, how, (long)&set, (long)&old, size), -EINVAL);
			EXPECT(sc(__NR_sigprocmask, badhow, (long)&set32, 0), -EINVAL);
			EXPECT(sc(__NR_rt_sigpending, (long)&old, 9 + (long)rng.below(100)), -EINVAL);
			break;
		}
		default:
			EXPECT((u32)sc(__NR_sgetmask), (u32)model_mask);
			break;
		}
		model_mask &= ~never;
		EXPECT(blocked_now() == model_mask, 1);
	}
	return 0;
}

// ---- actions ----

volatile int restarted_reads;
void note(int) { nseen = nseen + 1; }

int actions_child(void *)
{
	watchdog(30);
	// Errors: numbers out of range, the two fixed actions, the size.
	EXPECT(action(0, record, F_SIGINFO), -EINVAL);
	EXPECT(action(65 + (int)rng.below(1000), record, F_SIGINFO), -EINVAL);
	EXPECT(action(SIGKILL_, H_IGN, 0), -EINVAL);
	EXPECT(action(SIGSTOP_, record, F_SIGINFO), -EINVAL);
	EXPECT(action(SIGSTOP_, H_DFL, 0), -EINVAL);
	struct usigaction old = {};
	EXPECT(sc(__NR_rt_sigaction, SIGKILL_, 0, (long)&old, 8), 0);
	EXPECT((long)old.handler, 0);
	struct usigaction sa = {record, F_SIGINFO, nullptr, {0, 0}};
	EXPECT(sc(__NR_rt_sigaction, SIGUSR1_, (long)&sa, 0, 4 + rng.below(4)), -EINVAL);
	EXPECT(sc(__NR_signal, SIGKILL_, (long)H_IGN), -EINVAL);
	EXPECT(sc(__NR_signal, 65, (long)H_IGN), -EINVAL);

	// Read-back of random actions (SIGKILL's and SIGSTOP's stay).
	static struct uaction want[64];
	for (int s = 0; s < 64; s++) {
		want[s].handler = rng.one_in(3) ? (unsigned long)record : rng.below(2);
		want[s].flags = rng.next() & (F_SIGINFO | F_ONSTACK | F_RESTART | F_NODEFER | F_RESETHAND);
		want[s].mask[0] = rng.next() & ~(unsigned long)(bit(SIGKILL_) | bit(SIGSTOP_));
		want[s].mask[1] = rng.next();
	}
	want[SIGKILL_ - 1] = want[SIGSTOP_ - 1] = {};
	uactions_set(want);
	CHECK_EQ(uactions_differ(want), 0);
	calls += 64;
	for (int s = 1; s <= NSIG; s++)
		if (s != SIGKILL_ && s != SIGSTOP_)
			action(s, H_DFL, 0);

	// signal(2) hands back the old handler and installs a one-shot one.
	EXPECT(sc(__NR_signal, SIGUSR2_, (long)note), 0);
	EXPECT(sc(__NR_signal, SIGUSR2_, (long)note), (long)note);
	u64 none = 0;
	sc(__NR_rt_sigprocmask, 2, (long)&none, 0, 8);
	nseen = 0;
	sc(__NR_kill, getpid_(), SIGUSR2_);
	EXPECT(nseen, 1);
	EXPECT(sc(__NR_rt_sigaction, SIGUSR2_, 0, (long)&old, 8), 0);
	EXPECT((long)old.handler, 0);

	// SA_RESETHAND and SA_NODEFER, and the action's mask in the handler.
	for (int i = 0; i < 16; i++) {
		int sig = rng.one_in(2) ? SIGUSR1_ : RTMIN + 2 + (int)rng.below(30);
		unsigned long flags = F_SIGINFO | (rng.one_in(2) ? F_RESETHAND : 0) | (rng.one_in(2) ? F_NODEFER : 0);
		u64 mask = (rng.next() | ((u64)rng.next() << 32)) & ~bit(sig);
		EXPECT(action(sig, record, flags, mask), 0);
		nseen = 0;
		EXPECT(sc(__NR_kill, getpid_(), sig), 0);
		EXPECT(nseen, 1);
		u64 in_handler = mask & ~(bit(SIGKILL_) | bit(SIGSTOP_));
		if (!(flags & F_NODEFER))
			in_handler |= bit(sig);
		EXPECT(seen[0].blocked == in_handler, 1);
		EXPECT(blocked_now() == 0, 1);
		EXPECT(sc(__NR_rt_sigaction, sig, 0, (long)&old, 8), 0);
		EXPECT(old.handler == ((flags & F_RESETHAND) ? H_DFL : record), 1);
	}

	// Ignoring a pending signal discards it; so does the default action
	// of a signal ignored by default.
	static const int discarded[] = {SIGUSR1_, SIGCHLD_, SIGWINCH_, RTMIN + 5};
	for (int sig : discarded) {
		u64 all = ALL;
		sc(__NR_rt_sigprocmask, 2, (long)&all, 0, 8);
		EXPECT(action(sig, record, F_SIGINFO), 0);
		EXPECT(sc(__NR_kill, getpid_(), sig), 0);
		EXPECT(sc(__NR_tkill, gettid_(), sig), 0);
		EXPECT(pending_now() == bit(sig), 1);
		bool ign = sig == SIGUSR1_ || sig == RTMIN + 5 || rng.one_in(2);
		EXPECT(action(sig, ign ? H_IGN : H_DFL, 0), 0);
		EXPECT(pending_now() == 0, 1);
		nseen = 0;
		sc(__NR_rt_sigprocmask, 2, (long)&none, 0, 8);
		EXPECT(nseen, 0);
	}
	// An ignored SIGCHLD would reap the children below unseen.
	action(SIGCHLD_, H_DFL, 0);

	// rt_sigsuspend: the handler runs under the temporary mask, and the
	// old one is back after it.
	for (int i = 0; i < 8; i++) {
		u64 keep = (rng.next() | ((u64)rng.next() << 32) | bit(SIGUSR1_)) & ~(bit(SIGKILL_) | bit(SIGSTOP_));
		EXPECT(setmask(2, keep), 0);
		EXPECT(action(SIGUSR1_, record, F_SIGINFO), 0);
		EXPECT(sc(__NR_kill, getpid_(), SIGUSR1_), 0);
		u64 temp = (rng.next() | ((u64)rng.next() << 32)) & ~bit(SIGUSR1_);
		nseen = 0;
		if (i % 2) {
			// The old call takes the first word; the rest is cleared.
			temp &= 0xffffffffULL;
			EXPECT(sc(__NR_sigsuspend, 0, 0, (long)(u32)temp), -EINTR);
		} else {
			EXPECT(sc(__NR_rt_sigsuspend, (long)&temp, 8), -EINTR);
		}
		EXPECT(nseen, 1);
		EXPECT(seen[0].blocked == ((temp | bit(SIGUSR1_)) & ~(bit(SIGKILL_) | bit(SIGSTOP_))), 1);
		EXPECT(blocked_now() == keep, 1);
		EXPECT(sc(__NR_rt_sigsuspend, (long)&temp, 4), -EINVAL);
	}
	setmask(2, 0);

	// rt_sigtimedwait: bad times and sizes, and a timeout never early.
	u64 usr1 = bit(SIGUSR1_);
	siginfo_t si;
	const struct timespec bad[] = {{0, 1000000000}, {0, -1}, {-1, 0}, {5, 0x7fffffff}, {-5, 5}};
	setmask(0, usr1);
	for (const struct timespec &t : bad)
		EXPECT(sc(__NR_rt_sigtimedwait, (long)&usr1, (long)&si, (long)&t, 8), -EINVAL);
	struct timespec zero = {0, 0};
	EXPECT(sc(__NR_rt_sigtimedwait, (long)&usr1, (long)&si, (long)&zero, 8), -EAGAIN);
	EXPECT(sc(__NR_rt_sigtimedwait, (long)&usr1, (long)&si, (long)&zero, 7), -EINVAL);
	for (int i = 0; i < 4; i++) {
		long long d = (1 + (long long)rng.below(15)) * MS + rng.below(1000000), took = 0;
		for (int tries = 0; tries < TICK_TRIES && took < d - TICK_SLACK; tries++) {
			struct timespec t = ns_ts(d);
			long long t0 = now_ns();
			EXPECT(sc(__NR_rt_sigtimedwait, (long)&usr1, (long)&si, (long)&t, 8), -EAGAIN);
			took = now_ns() - t0;
		}
		if (took < d - TICK_SLACK)
			uprintf("  sigtimedwait of %ld us took %ld us\n", (long)(d / 1000), (long)(took / 1000));
		CHECK(took >= d - TICK_SLACK);
	}
	setmask(2, 0);

	// SA_RESTART against a read of an empty pipe: a signal at 20 ms; a
	// restarted read ends with the data a child writes at 80 ms.
	for (int restart = 0; restart < 2; restart++) {
		int fds[2];
		EXPECT(sc(__NR_pipe, (long)fds), 0);
		EXPECT(action(SIGALRM_, record, F_SIGINFO | (restart ? F_RESTART : 0)), 0);
		long w = ufork();
		if (w == 0) {
			sleep_ns(80 * MS);
			sc(__NR_write, fds[1], (long)"x", 1);
			uexit(0);
		}
		nseen = 0;
		alarm_in_us(20000);
		char c = 0;
		EXPECT(sc(__NR_read, fds[0], (long)&c, 1), restart ? 1 : -EINTR);
		alarm_off();
		EXPECT(nseen >= 1, 1);
		EXPECT(child_result(w), 0);
		sc(__NR_close, fds[0]);
		sc(__NR_close, fds[1]);
	}
	action(SIGALRM_, H_DFL, 0);
	return 0;
}

// The alternate stack: sizes, flags, and the stack in use.
char altstack[16384] __attribute__((aligned(16)));
volatile long alt_disable_result, alt_set_result;
volatile unsigned long alt_local;
void on_alt(int, siginfo_t *, void *)
{
	int local;
	alt_local = (unsigned long)&local;
	struct ustack off = {nullptr, 2 /* SS_DISABLE */, 0};
	alt_disable_result = sc(__NR_sigaltstack, (long)&off, 0);
	struct ustack other = {altstack, 0, sizeof(altstack)};
	alt_set_result = sc(__NR_sigaltstack, (long)&other, 0);
	struct ustack cur;
	sc(__NR_sigaltstack, 0, (long)&cur);
	nseen = cur.flags;
}

int altstack_child(void *)
{
	watchdog(20);
	for (int i = 0; i < 40; i++) {
		unsigned long size = rng.below(2048);
		struct ustack ss = {altstack, 0, size};
		EXPECT(sc(__NR_sigaltstack, (long)&ss, 0), -ENOMEM);
		int flags = 3 + (int)rng.below(100000);
		ss = {altstack, flags, sizeof(altstack)};
		EXPECT(sc(__NR_sigaltstack, (long)&ss, 0), -EINVAL);
		ss = {altstack, 0, 2048 + rng.below(sizeof(altstack) - 2048)};
		EXPECT(sc(__NR_sigaltstack, (long)&ss, 0), 0);
		struct ustack cur = {};
		EXPECT(sc(__NR_sigaltstack, 0, (long)&cur), 0);
		EXPECT(cur.sp == altstack && cur.size == ss.size && cur.flags == 0, 1);
	}
	struct ustack ss = {altstack, 0, sizeof(altstack)};
	EXPECT(sc(__NR_sigaltstack, (long)&ss, 0), 0);
	EXPECT(action(SIGUSR1_, on_alt, F_SIGINFO | F_ONSTACK), 0);
	EXPECT(sc(__NR_kill, getpid_(), SIGUSR1_), 0);
	EXPECT(alt_local >= (unsigned long)altstack && alt_local < (unsigned long)altstack + sizeof(altstack), 1);
	EXPECT(alt_disable_result, -EPERM);
	EXPECT(alt_set_result, -EPERM);
	EXPECT(nseen, 1 /* SS_ONSTACK */);
	struct ustack off = {nullptr, 2, 0}, cur = {};
	EXPECT(sc(__NR_sigaltstack, (long)&off, 0), 0);
	EXPECT(sc(__NR_sigaltstack, 0, (long)&cur), 0);
	EXPECT(cur.flags, 2);
	return 0;
}

// ---- interval timers and alarms ----

long tick_ns; // the tick, as an interval of one microsecond reads back

long long tv_ns(const struct timeval &t) { return (long long)t.tv_sec * SEC + t.tv_usec * 1000LL; }

// No watchdog here: the alarm is the timer under test.
int itimer_child(void *)
{
	struct itimerval it = {}, old = {};
	// Unknown timers and bad times.
	for (int i = 0; i < 30; i++) {
		int which = 3 + (int)rng.below(1000);
		if (rng.one_in(3))
			which = -1 - (int)rng.below(100);
		EXPECT(sc(__NR_setitimer, which, (long)&it, 0), -EINVAL);
		EXPECT(sc(__NR_getitimer, which, (long)&old), -EINVAL);
		int w = (int)rng.below(3);
		struct itimerval bad = {{0, 0}, {0, 1000}};
		long badusec = rng.one_in(2) ? 1000000 + (long)rng.below(1u << 30) : -1 - (long)rng.below(1000);
		if (rng.one_in(2))
			bad.it_value.tv_usec = badusec;
		else
			bad.it_interval.tv_usec = badusec;
		if (rng.one_in(4))
			bad = {{0, 0}, {-1 - (long)rng.below(10), 0}};
		EXPECT(sc(__NR_setitimer, w, (long)&bad, 0), -EINVAL);
		EXPECT(sc(__NR_getitimer, w, (long)&old), 0);
		EXPECT(old.it_value.tv_sec | old.it_value.tv_usec, 0);
	}
	// The tick, then intervals rounded up to it, never down.
	struct itimerval one = {{0, 1}, {1000, 0}};
	EXPECT(sc(__NR_setitimer, ITIMER_VIRTUAL, (long)&one, 0), 0);
	EXPECT(sc(__NR_getitimer, ITIMER_VIRTUAL, (long)&old), 0);
	tick_ns = (long)tv_ns(old.it_interval);
	CHECK(tick_ns > 0 && tick_ns <= 10 * MS);
	for (int i = 0; i < 40; i++) {
		int w = 1 + (int)rng.below(2);
		long usec = 1 + (long)rng.below(200000);
		struct itimerval t = {{0, usec}, {(long)rng.below(100) + 1, (long)rng.below(1000000)}};
		EXPECT(sc(__NR_setitimer, w, (long)&t, 0), 0);
		EXPECT(sc(__NR_getitimer, w, (long)&old), 0);
		long long got = tv_ns(old.it_interval), asked = usec * 1000LL;
		if (got < asked || got >= asked + tick_ns)
			uprintf("  interval %ld us reads back as %ld us (tick %ld ns)\n", usec, (long)(got / 1000), tick_ns);
		CHECK(got >= asked && got < asked + tick_ns);
		got = tv_ns(old.it_value);
		CHECK(got >= tv_ns(t.it_value) - tick_ns && got <= tv_ns(t.it_value) + 2 * tick_ns);
		calls++;
	}
	it = {};
	sc(__NR_setitimer, ITIMER_VIRTUAL, (long)&it, 0);
	sc(__NR_setitimer, ITIMER_PROF, (long)&it, 0);

	// The real timer: never early against the monotonic clock.
	u64 alrm = bit(SIGALRM_) | bit(SIGVTALRM_) | bit(SIGPROF_);
	setmask(0, alrm);
	for (int i = 0; i < 12; i++) {
		long usec = 1 + (long)rng.below(30000);
		struct itimerval t = {{0, 0}, {0, usec}};
		long long t0 = now_ns();
		EXPECT(sc(__NR_setitimer, ITIMER_REAL, (long)&t, (long)&old), 0);
		EXPECT(old.it_value.tv_sec | old.it_value.tv_usec, 0);
		EXPECT(sc(__NR_getitimer, ITIMER_REAL, (long)&old), 0);
		CHECK(tv_ns(old.it_value) <= usec * 1000LL && tv_ns(old.it_value) >= 0);
		siginfo_t si;
		EXPECT(take(alrm, &si, 2000), SIGALRM_);
		long long late = now_ns() - t0;
		if (late < usec * 1000LL)
			uprintf("  real timer of %ld us fired after %ld us\n", usec, (long)(late / 1000));
		CHECK(late >= usec * 1000LL);
		EXPECT(si.si_code, SI_KERNEL);
		expiries++;
	}
	// A periodic one keeps its period.
	struct itimerval per = {{0, 3000}, {0, 3000}};
	long long t0 = now_ns();
	EXPECT(sc(__NR_setitimer, ITIMER_REAL, (long)&per, 0), 0);
	siginfo_t si;
	for (int i = 0; i < 5; i++)
		EXPECT(take(alrm, &si, 2000), SIGALRM_);
	CHECK(now_ns() - t0 >= 15 * MS);
	it = {};
	EXPECT(sc(__NR_setitimer, ITIMER_REAL, (long)&it, (long)&old), 0);
	CHECK_EQ(old.it_interval.tv_usec, 3000);
	take(alrm, &si, 0);

	// The CPU-time ones fire once the process has spent the time.
	static const int cpu_itimers[] = {ITIMER_VIRTUAL, ITIMER_PROF};
	for (int w : cpu_itimers) {
		long usec = 5000 + (long)rng.below(20000);
		struct itimerval t = {{0, 0}, {0, usec}};
		long long c0 = now_ns(CLOCK_PROCESS_CPUTIME_ID), w0 = now_ns();
		EXPECT(sc(__NR_setitimer, w, (long)&t, 0), 0);
		long got = 0;
		while (now_ns() - w0 < 5 * SEC && (got = take(alrm, &si, 0)) < 0)
			uspin(2000);
		EXPECT(got, w == ITIMER_VIRTUAL ? SIGVTALRM_ : SIGPROF_);
		CHECK(now_ns(CLOCK_PROCESS_CPUTIME_ID) - c0 >= usec * 1000LL - tick_ns);
		CHECK(now_ns() - w0 >= usec * 1000LL);
		expiries++;
	}

	// Armed with no value, every timer stays off; the real one drops the
	// interval (it lives with the running timer), the CPU-time ones keep
	// theirs, as the next call's old value shows too.
	for (int i = 0; i < 12; i++) {
		int w = i % 3;
		long sec = (long)rng.below(3), usec = 1 + (long)rng.below(999999);
		struct itimerval t = {{sec, usec}, {0, 0}}, got, prev;
		EXPECT(sc(__NR_setitimer, w, (long)&t, 0), 0);
		EXPECT(sc(__NR_getitimer, w, (long)&got), 0);
		long long asked = tv_ns(t.it_interval), iv = tv_ns(got.it_interval);
		bool ok = tv_ns(got.it_value) == 0 &&
			  (w == ITIMER_REAL ? iv == 0 : iv >= asked && iv < asked + tick_ns);
		if (!ok)
			uprintf("  itimer %d set 0/%ld.%06ld reads %ld.%06ld/%ld.%06ld\n", w, sec, usec, got.it_value.tv_sec,
				got.it_value.tv_usec, got.it_interval.tv_sec, got.it_interval.tv_usec);
		CHECK(ok);
		struct itimerval off = {};
		EXPECT(sc(__NR_setitimer, w, (long)&off, (long)&prev), 0);
		CHECK(tv_ns(prev.it_value) == 0 && tv_ns(prev.it_interval) == iv);
		EXPECT(sc(__NR_getitimer, w, (long)&got), 0);
		CHECK(tv_ns(got.it_value) == 0 && tv_ns(got.it_interval) == 0);
	}

	// alarm: the seconds left, a pending one never as 0.
	sc(__NR_alarm, 0);
	unsigned prev = 0;
	for (int i = 0; i < 10; i++) {
		unsigned s = 1 + rng.below(100);
		EXPECT(sc(__NR_alarm, s), prev);
		prev = s;
	}
	struct itimerval half = {{0, 0}, {0, 300000}};
	EXPECT(sc(__NR_setitimer, ITIMER_REAL, (long)&half, 0), 0);
	EXPECT(sc(__NR_alarm, 0), 1);
	struct itimerval more = {{0, 0}, {7, 600000}};
	EXPECT(sc(__NR_setitimer, ITIMER_REAL, (long)&more, 0), 0);
	EXPECT(sc(__NR_alarm, 0), 8);
	EXPECT(sc(__NR_alarm, 0), 0);
	take(alrm, &si, 0);
	setmask(2, 0);
	return 0;
}

// ---- POSIX timers ----

struct sigevent sev(int notify, int signo, int value, int tid = 0)
{
	struct sigevent ev;
	umemset(&ev, 0, sizeof(ev));
	ev.sigev_notify = notify;
	ev.sigev_signo = signo;
	ev.sigev_value.sival_int = value;
	ev.sigev_notify_thread_id = tid;
	return ev;
}
long timer_create_(long clock, struct sigevent *ev, int *id) { return sc(__NR_timer_create, clock, (long)ev, (long)id); }
long timer_settime_(int id, int flags, long long value, long long interval, struct itimerspec *old = nullptr)
{
	struct itimerspec t = {ns_ts(interval), ns_ts(value)};
	return sc(__NR_timer_settime, id, flags, (long)&t, (long)old);
}
long timer_delete_(int id) { return sc(__NR_timer_delete, id); }

long thread_cpuclock(long tid) { return MAKE_PROCESS_CPUCLOCK(tid, CPUCLOCK_SCHED) | CPUCLOCK_PERTHREAD_MASK; }

struct live_timer {
	int id, clock, notify, signo, value;
};

int timers_child(void *)
{
	watchdog(60);
	long pid = getpid_(), tid = gettid_();
	u64 all = ALL;
	sc(__NR_rt_sigprocmask, 2, (long)&all, 0, 8);
	const long clocks[] = {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_PROCESS_CPUTIME_ID, CLOCK_THREAD_CPUTIME_ID,
			       MAKE_PROCESS_CPUCLOCK(pid, CPUCLOCK_SCHED), MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_PROF),
			       thread_cpuclock(tid)};
	static live_timer live[64];
	int nlive = 0;
	for (int step = 0; step < 600; step++) {
		int op = (int)rng.below(10);
		if (op < 3 && nlive < 64) {
			long clock = rng.pick(clocks);
			int notify = rng.one_in(4) ? SIGEV_NONE : rng.one_in(3) ? SIGEV_SIGNAL | SIGEV_THREAD_ID : SIGEV_SIGNAL;
			int signo = RTMIN + (int)rng.below(33);
			int value = (int)rng.next();
			struct sigevent ev = sev(notify, signo, value, (int)tid);
			int id = -1;
			EXPECT(timer_create_(clock, &ev, &id), 0);
			for (int k = 0; k < nlive; k++)
				CHECK(live[k].id != id);
			live[nlive++] = {id, (int)clock, notify, signo, value};
		} else if (op == 3) {
			// Records the call refuses, and clocks it does not have; each
			// refusal gives back whatever id it took, so the lowest free
			// one is the next call's again.
			struct sigevent none = sev(SIGEV_NONE, 0, 0);
			int lowest = -1;
			EXPECT(timer_create_(CLOCK_MONOTONIC, &none, &lowest), 0);
			EXPECT(timer_delete_(lowest), 0);
			int id = -7;
			EXPECT(timer_create_(rng.pick(clocks), (struct sigevent *)0xc0000000, &id), -EFAULT);
			EXPECT(timer_create_(rng.pick(clocks), &none, (int *)0xc0000000), -EFAULT);
			struct sigevent ev = sev(SIGEV_SIGNAL, rng.one_in(2) ? 0 : 65 + (int)rng.below(1000), 0);
			EXPECT(timer_create_(CLOCK_MONOTONIC, &ev, &id), -EINVAL);
			ev = sev(SIGEV_SIGNAL | SIGEV_THREAD_ID, SIGUSR1_, 0, rng.one_in(2) ? 1 : 30000 + (int)rng.below(30000));
			EXPECT(timer_create_(CLOCK_MONOTONIC, &ev, &id), -EINVAL);
			ev = sev(SIGEV_NONE | SIGEV_THREAD_ID, SIGUSR1_, 0, (int)tid);
			EXPECT(timer_create_(CLOCK_MONOTONIC, &ev, &id), -EINVAL);
			long badclock = rng.one_in(2) ? 16 + (long)rng.below(1000) : MAKE_PROCESS_CPUCLOCK(30000 + rng.below(30000), rng.below(3));
			if (rng.one_in(4))
				badclock = MAKE_PROCESS_CPUCLOCK(pid, 3);
			ev = sev(SIGEV_NONE, 0, 0);
			EXPECT(timer_create_(badclock, &ev, &id), -EINVAL);
			int again = -1;
			EXPECT(timer_create_(CLOCK_MONOTONIC, &none, &again), 0);
			CHECK_EQ(again, lowest);
			EXPECT(timer_delete_(again), 0);
		} else if (op == 4 && nlive) {
			int k = (int)rng.below(nlive);
			int id = live[k].id;
			EXPECT(timer_delete_(id), 0);
			EXPECT(timer_delete_(id), -EINVAL);
			struct itimerspec cur;
			EXPECT(sc(__NR_timer_gettime, id, (long)&cur), -EINVAL);
			EXPECT(sc(__NR_timer_getoverrun, id), -EINVAL);
			EXPECT(timer_settime_(id, 0, MS, 0), -EINVAL);
			live[k] = live[--nlive];
		} else if (op == 5 && nlive) {
			// Bad times leave the timer as it was.
			live_timer &t = live[rng.below(nlive)];
			struct itimerspec bad = {{0, 0}, {0, 1000000000 + (long)rng.below(1u << 30)}};
			if (rng.one_in(2))
				bad = {{0, -1 - (long)rng.below(1000)}, {1, 0}};
			if (rng.one_in(4))
				bad = {{0, 0}, {-1, 0}};
			EXPECT(sc(__NR_timer_settime, t.id, rng.below(2), (long)&bad, 0), -EINVAL);
			EXPECT(sc(__NR_timer_settime, t.id, 0, 0, 0), -EINVAL);
		} else if (nlive) {
			// Arm one far off and read it back; disarm it again.
			live_timer &t = live[rng.below(nlive)];
			long long v = (1 + (long long)rng.below(1000)) * 1000 * MS, iv = (long long)rng.below(100) * MS;
			struct itimerspec old, cur;
			EXPECT(timer_settime_(t.id, 0, v, iv, &old), 0);
			if (ts_ns(old.it_value))
				uprintf("  timer %d on clock %d kind %d armed again\n", t.id, t.clock, t.notify);
			EXPECT(ts_ns(old.it_value) == 0, 1);
			EXPECT(sc(__NR_timer_gettime, t.id, (long)&cur), 0);
			// The clocks that count in ticks round up to a whole one.
			long long most = v + (t.clock < 0 && (t.clock & 3) != CPUCLOCK_SCHED ? 2 * MS : 0);
			if (ts_ns(cur.it_value) <= 0 || ts_ns(cur.it_value) > most)
				uprintf("  timer on clock %d kind %d armed for %ld us reads %ld us\n", t.clock, t.notify,
					(long)(v / 1000), (long)(ts_ns(cur.it_value) / 1000));
			CHECK(ts_ns(cur.it_value) > 0 && ts_ns(cur.it_value) <= most);
			EXPECT(ts_ns(cur.it_interval) >= iv, 1);
			EXPECT(timer_settime_(t.id, 0, 0, iv, &old), 0);
			CHECK(ts_ns(old.it_value) > 0 && ts_ns(old.it_value) <= most);
			EXPECT(sc(__NR_timer_gettime, t.id, (long)&cur), 0);
			if (ts_ns(cur.it_value))
				uprintf("  timer %d on clock %d kind %d still armed\n", t.id, t.clock, t.notify);
			EXPECT(ts_ns(cur.it_value) == 0, 1);
			EXPECT(sc(__NR_timer_getoverrun, t.id), 0);
		}
	}
	for (int k = 0; k < nlive; k++)
		EXPECT(timer_delete_(live[k].id), 0);
	EXPECT(pending_now() == 0, 1);

	// Expiries: never early on their own clock, with the record asked for.
	for (int i = 0; i < 24; i++) {
		int kind = (int)rng.below(4);
		long clock = kind == 0 ? CLOCK_MONOTONIC : kind == 1 ? CLOCK_REALTIME : kind == 2 ? CLOCK_PROCESS_CPUTIME_ID
											: thread_cpuclock(tid);
		int signo = RTMIN + (int)rng.below(33), value = (int)rng.next();
		struct sigevent ev = sev(rng.one_in(2) ? SIGEV_SIGNAL : SIGEV_SIGNAL | SIGEV_THREAD_ID, signo, value, (int)tid);
		int id = -1;
		EXPECT(timer_create_(clock, &ev, &id), 0);
		long long d = (1 + (long long)rng.below(20)) * MS + rng.below(1000000);
		bool abs = rng.one_in(2), past = abs && rng.one_in(4);
		long long start = now_ns(clock), mono0 = now_ns();
		long long at = past ? (start > 10 * MS ? start - 10 * MS : 1) : start + d;
		EXPECT(timer_settime_(id, abs ? TIMER_ABSTIME : 0, abs ? at : d, 0), 0);
		siginfo_t si;
		long got = -EAGAIN;
		while (now_ns() - mono0 < 5 * SEC && (got = take(bit(signo), &si, 0)) == -EAGAIN)
			if (kind >= 2)
				uspin(500);
			else
				sleep_ns(200000);
		long long when = now_ns(clock);
		EXPECT(got, signo);
		if (!past && when < start + d)
			uprintf("  timer on clock %ld fired %ld us early\n", clock, (long)((start + d - when) / 1000));
		CHECK(past || when >= start + d);
		if (past)
			CHECK(now_ns() - mono0 < 500 * MS);
		EXPECT(si.si_code, USER_SI_TIMER);
		EXPECT(si.si_int, value);
		EXPECT(si.si_tid, id);
		EXPECT(si.si_overrun, 0);
		EXPECT(timer_delete_(id), 0);
		expiries++;
	}

	// Overruns: a fast period while the signal stays queued.
	{
		struct sigevent ev = sev(SIGEV_SIGNAL, RTMIN + 3, 77);
		int id = -1;
		EXPECT(timer_create_(CLOCK_MONOTONIC, &ev, &id), 0);
		const long long armed = now_ns();
		EXPECT(timer_settime_(id, 0, MS, MS), 0);
		sleep_ns(40 * MS);
		EXPECT(pending_now() == bit(RTMIN + 3), 1);
		siginfo_t si;
		EXPECT(take(bit(RTMIN + 3), &si, 1000), RTMIN + 3);
		// No more periods can have been missed than have passed: a host
		// that let the sleep run long makes more of them, never fewer.
		const long passed = (long)((now_ns() - armed) / MS);
		long over = sc(__NR_timer_getoverrun, id);
		if (over < 20 || over > passed)
			uprintf("  overrun %ld after %ld periods\n", over, passed);
		CHECK(over >= 20 && over <= passed);
		EXPECT(si.si_overrun, over);
		// Disarmed, the timer sends nothing more.
		EXPECT(timer_settime_(id, 0, 0, 0), 0);
		take(bit(RTMIN + 3), &si, 5);
		sleep_ns(10 * MS);
		EXPECT(take(bit(RTMIN + 3), &si, 0), -EAGAIN);
		EXPECT(timer_delete_(id), 0);
		// Deleted with its signal queued, the signal goes with it.
		EXPECT(timer_create_(CLOCK_MONOTONIC, &ev, &id), 0);
		EXPECT(timer_settime_(id, 0, MS, 0), 0);
		sleep_ns(10 * MS);
		EXPECT(pending_now() == bit(RTMIN + 3), 1);
		EXPECT(timer_delete_(id), 0);
		EXPECT(pending_now() == 0, 1);
	}

	// The CPU clocks never run backwards.
	long long last[3] = {};
	for (int i = 0; i < 2000; i++) {
		long long p = now_ns(CLOCK_PROCESS_CPUTIME_ID), t = now_ns(CLOCK_THREAD_CPUTIME_ID),
			  o = now_ns(MAKE_PROCESS_CPUCLOCK(pid, CPUCLOCK_PROF));
		CHECK(p >= last[0] && t >= last[1] && o >= last[2]);
		last[0] = p, last[1] = t, last[2] = o;
		uspin(rng.below(200));
	}
	return 0;
}

// Timers aimed at another thread of the process: its signal goes to that
// thread alone; once the thread is gone, the timer may still fire, be
// read and be deleted, and nothing reaches the rest of the process.
int thread_timer_child(void *)
{
	watchdog(30);
	setmask(2, ALL);
	for (int round = 0; round < 8; round++) {
		struct uthread helper;
		hbox.cmd = 0;
		hbox.done = 0;
		CHECK_EQ(uthread_start(&helper, helper_main, nullptr), 0);
		while (!helper.tid)
			ucpu_relax();
		long htid = helper.tid;
		int signo = RTMIN + 6 + (int)rng.below(20), value = (int)rng.next();
		struct sigevent ev = sev(SIGEV_SIGNAL | SIGEV_THREAD_ID, signo, value, (int)htid);
		int id = -1, cid = -1;
		EXPECT(timer_create_(rng.one_in(2) ? CLOCK_MONOTONIC : CLOCK_REALTIME, &ev, &id), 0);
		struct sigevent cev = sev(rng.one_in(2) ? SIGEV_NONE : SIGEV_SIGNAL, signo, value);
		EXPECT(timer_create_(thread_cpuclock(htid), &cev, &cid), 0);
		EXPECT(timer_settime_(cid, 0, 1000 * SEC, 0), 0);
		EXPECT(timer_settime_(id, 0, (1 + (long long)rng.below(5)) * MS, 0), 0);
		sleep_ns(20 * MS);
		EXPECT((pending_now() & bit(signo)) == 0, 1);
		helper_run(1);
		bool got = false;
		for (int k = 0; k < hbox.n; k++)
			if (hbox.got[k].sig == signo && hbox.got[k].code == USER_SI_TIMER && hbox.got[k].value == value)
				got = true;
		EXPECT(got, 1);
		// A period running on past the thread's end.
		EXPECT(timer_settime_(id, 0, (long long)rng.below(10) * MS + 1, (1 + (long long)rng.below(3)) * MS), 0);
		if (rng.one_in(2))
			sleep_ns((long long)rng.below(10) * MS);
		hbox.cmd = 0xdead;
		ufutex(&hbox.cmd, 1, 1);
		uthread_join(&helper);
		sleep_ns((long long)rng.below(30) * MS);
		struct itimerspec cur;
		EXPECT(sc(__NR_timer_gettime, id, (long)&cur), 0);
		EXPECT(sane(cur.it_value) && sane(cur.it_interval), 1);
		EXPECT(sc(__NR_timer_gettime, cid, (long)&cur), 0);
		EXPECT(sane(cur.it_value), 1);
		// The thread's clock has stopped for good: re-arming it is
		// refused or kept, never a fault.
		long r = timer_settime_(cid, 0, SEC, 0);
		EXPECT(r == 0 || r == -ESRCH, 1);
		bool first = rng.one_in(2);
		EXPECT(timer_delete_(first ? id : cid), 0);
		EXPECT(timer_delete_(first ? cid : id), 0);
		EXPECT((pending_now() & bit(signo)) == 0, 1);
	}
	return 0;
}

// Process CPU timers while several threads spend the time: the group's
// clock must have reached the expiry when the signal comes.
volatile int spin_stop;
int spinner(void *)
{
	u64 all = ALL;
	sc(__NR_rt_sigprocmask, 2, (long)&all, 0, 8);
	while (!spin_stop)
		uspin(2000);
	return 0;
}

int group_cpu_child(void *)
{
	watchdog(60);
	setmask(2, ALL);
	for (int round = 0; round < 6; round++) {
		int nthreads = 1 + (int)rng.below(3);
		struct uthread th[3];
		spin_stop = 0;
		for (int k = 0; k < nthreads; k++)
			CHECK_EQ(uthread_start(&th[k], spinner, nullptr), 0);
		for (int i = 0; i < 4; i++) {
			bool prof = rng.one_in(3);
			long clock = prof ? MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_PROF) : CLOCK_PROCESS_CPUTIME_ID;
			int signo = RTMIN + 9, id = -1;
			struct sigevent ev = sev(SIGEV_SIGNAL, signo, i);
			EXPECT(timer_create_(clock, &ev, &id), 0);
			long long d = (5 + (long long)rng.below(40)) * MS, iv = rng.one_in(2) ? (2 + (long long)rng.below(5)) * MS : 0;
			long long c0 = now_ns(clock), w0 = now_ns();
			EXPECT(timer_settime_(id, 0, d, iv), 0);
			siginfo_t si;
			long got = -EAGAIN;
			for (int n = 0; n < (iv ? 3 : 1); n++) {
				while (now_ns() - w0 < 10 * SEC && (got = take(bit(signo), &si, 0)) == -EAGAIN)
					uspin(500);
				long long used = now_ns(clock) - c0;
				EXPECT(got, signo);
				long long want = d + n * iv - (prof ? 2 * MS : 0);
				if (used < want)
					uprintf("  process timer of %ld us (+%d x %ld us) on %d threads fired at %ld us\n",
						(long)(d / 1000), n, (long)(iv / 1000), nthreads + 1, (long)(used / 1000));
				CHECK(used >= want);
				expiries++;
			}
			EXPECT(timer_delete_(id), 0);
			drain_signals(bit(signo));
		}
		spin_stop = 1;
		for (int k = 0; k < nthreads; k++)
			uthread_join(&th[k]);
	}
	return 0;
}

// Too many timers: each holds a queue entry under the per-user limit.
int timer_limit_child(void *arg)
{
	watchdog(20);
	long n = 1 + (long)rng.below(30);
	CHECK_EQ(set_sigpending_limit(n), 0);
	CHECK_EQ(set_ids(30000 + (u32)(long)arg), 0);
	long made = 0;
	int id;
	for (; made < 100; made++) {
		struct sigevent ev = sev(rng.one_in(3) ? SIGEV_NONE : SIGEV_SIGNAL, RTMIN + 1, 0);
		long r = timer_create_(rng.one_in(2) ? CLOCK_MONOTONIC : CLOCK_PROCESS_CPUTIME_ID, &ev, &id);
		if (r) {
			EXPECT(r, -EAGAIN);
			break;
		}
	}
	EXPECT(made, n);
	// The timers leave with the process; its parent checks the ids.
	return 0;
}

// What an exec keeps: the mask, the pending signals with their records,
// the ignored actions and the interval timers; what it drops: handlers and
// POSIX timers (the new image's first gets the lowest id, which no one
// else holds).
constexpr int EXEC_VALUE = 0x5a5a1234;
constexpr u64 EXEC_MASK = (1ULL << (RTMIN + 1 - 1)) | (1ULL << (SIGUSR2_ - 1)) | (1ULL << 40);

int exec_child(void *)
{
	int id;
	for (int i = 0; i < 3; i++) {
		struct sigevent ev = sev(SIGEV_SIGNAL, RTMIN, 0);
		timer_create_(CLOCK_MONOTONIC, &ev, &id);
		timer_settime_(id, 0, 1000 * MS, MS);
	}
	setmask(2, EXEC_MASK);
	action(SIGUSR1_, H_IGN, 0);
	action(SIGUSR2_, record, F_SIGINFO);
	siginfo_t si;
	umemset(&si, 0, sizeof(si));
	si.si_code = SI_QUEUE;
	si.si_int = EXEC_VALUE;
	sc(__NR_rt_sigqueueinfo, getpid_(), RTMIN + 1, (long)&si);
	sc(__NR_kill, getpid_(), SIGUSR2_);
	struct itimerval it = {{0, 0}, {100, 0}};
	sc(__NR_setitimer, ITIMER_REAL, (long)&it, 0);
	const char *argv[] = {"/sigfuzz", "exec-probe", nullptr};
	const char *envp[] = {nullptr};
	sc(__NR_execve, (long)"/sigfuzz", (long)argv, (long)envp);
	return 99;
}

// The exec'd image's report: a bit for each thing not as it should be.
int exec_probe()
{
	int bad = 0;
	int id = -1;
	struct sigevent ev = sev(SIGEV_NONE, 0, 0);
	if (timer_create_(CLOCK_MONOTONIC, &ev, &id) || id != 0)
		bad |= 1;
	if (blocked_now() != EXEC_MASK)
		bad |= 2;
	if (pending_now() != (bit(RTMIN + 1) | bit(SIGUSR2_)))
		bad |= 4;
	struct usigaction old;
	if (sc(__NR_rt_sigaction, SIGUSR1_, 0, (long)&old, 8) || old.handler != H_IGN)
		bad |= 8;
	if (sc(__NR_rt_sigaction, SIGUSR2_, 0, (long)&old, 8) || old.handler != H_DFL)
		bad |= 16;
	siginfo_t si;
	if (take(bit(RTMIN + 1), &si, 0) != RTMIN + 1 || si.si_code != SI_QUEUE || si.si_int != EXEC_VALUE)
		bad |= 32;
	struct itimerval it;
	if (sc(__NR_getitimer, ITIMER_REAL, (long)&it) || it.it_value.tv_sec < 90 || it.it_value.tv_sec > 100)
		bad |= 64;
	return bad;
}

void fuzz_timers(int rounds)
{
	group("POSIX timers");
	for (int i = 0; i < rounds; i++)
		CHECK_EQ(in_child(timers_child), 0);
	for (int i = 0; i < rounds; i++)
		CHECK_EQ(in_child(timer_limit_child, (void *)(long)i), 0);
	group("process CPU timers on busy threads");
	CHECK_EQ(in_child(group_cpu_child), 0);
	group("timers aimed at threads that end");
	for (int i = 0; i < 2; i++)
		CHECK_EQ(in_child(thread_timer_child), 0);
	group("timers left at exit and exec");
	int id = -1;
	struct sigevent ev = sev(SIGEV_NONE, 0, 0);
	EXPECT(timer_create_(CLOCK_MONOTONIC, &ev, &id), 0);
	EXPECT(id, 0);
	EXPECT(timer_delete_(id), 0);
	CHECK_EQ(in_child(exec_child), 0);
}

// ---- clocks and sleeps ----


int sleeps_child(void *)
{
	watchdog(60);
	struct timespec t, rem;
	// Clocks the calls do not have; CPU clocks of missing processes.
	for (int i = 0; i < 40; i++) {
		long bad = rng.one_in(2) ? 16 + (long)rng.below(1u << 20)
					 : MAKE_PROCESS_CPUCLOCK(30000 + rng.below(30000), rng.below(3));
		EXPECT(sc(__NR_clock_gettime, bad, (long)&t), -EINVAL);
		EXPECT(sc(__NR_clock_getres, bad, (long)&t), -EINVAL);
		t = {0, 0};
		EXPECT(sc(__NR_clock_nanosleep, bad, 0, (long)&t, 0), -EINVAL);
		t = {0, 1000000000 + (long)rng.below(1u << 30)};
		if (rng.one_in(2))
			t = {-1 - (long)rng.below(100), 0};
		long clock = rng.below(2);
		EXPECT(sc(__NR_clock_nanosleep, clock, rng.below(2), (long)&t, 0), -EINVAL);
		EXPECT(sc(__NR_nanosleep, (long)&t, 0), -EINVAL);
	}
	EXPECT(sc(__NR_clock_getres, CLOCK_MONOTONIC, 0), 0);
	EXPECT(sc(__NR_clock_getres, CLOCK_MONOTONIC, (long)&t), 0);
	CHECK(t.tv_sec == 0 && t.tv_nsec > 0 && t.tv_nsec <= 10 * MS);

	// Sleeps: never short on their clock, absolute ones in the past at once.
	for (int i = 0; i < 24; i++) {
		long clock = rng.below(2);
		long long d = (long long)rng.below(8) * MS + rng.below(1000000);
		int how = (int)rng.below(4);
		long long t0 = now_ns(clock), m0 = now_ns();
		if (how == 0) {
			t = ns_ts(d);
			EXPECT(sc(__NR_nanosleep, (long)&t, 0), 0);
		} else if (how == 1) {
			t = ns_ts(d);
			EXPECT(sc(__NR_clock_nanosleep, clock, 0, (long)&t, 0), 0);
		} else if (how == 2) {
			t = ns_ts(t0 + d);
			EXPECT(sc(__NR_clock_nanosleep, clock, TIMER_ABSTIME, (long)&t, 0), 0);
		} else {
			t = ns_ts(t0 > 5 * SEC ? t0 - (long long)rng.below(5) * SEC : 0);
			EXPECT(sc(__NR_clock_nanosleep, clock, TIMER_ABSTIME, (long)&t, 0), 0);
			CHECK(now_ns() - m0 < 100 * MS);
			continue;
		}
		long long slept = now_ns(clock) - t0;
		if (slept < d)
			uprintf("  sleep %d of %ld us on clock %ld took %ld us\n", how, (long)(d / 1000), clock, (long)(slept / 1000));
		CHECK(slept >= d);
	}

	// Interrupted by a handler: the time left goes back for a relative
	// sleep only.
	EXPECT(action(SIGALRM_, (handler_t)count_alarm, 0), 0);
	for (int i = 0; i < 6; i++) {
		int how = i % 3;
		long long d = 200 * MS;
		rem = {-5, -5};
		alarms = 0;
		alarm_in_us(10000 + (long)rng.below(20000));
		long long m0 = now_ns();
		if (how == 0) {
			t = ns_ts(d);
			EXPECT(sc(__NR_nanosleep, (long)&t, (long)&rem), -EINTR);
		} else if (how == 1) {
			t = ns_ts(d);
			EXPECT(sc(__NR_clock_nanosleep, CLOCK_MONOTONIC, 0, (long)&t, (long)&rem), -EINTR);
		} else {
			t = ns_ts(m0 + d);
			EXPECT(sc(__NR_clock_nanosleep, CLOCK_MONOTONIC, TIMER_ABSTIME, (long)&t, (long)&rem), -EINTR);
		}
		long long took = now_ns() - m0;
		alarm_off();
		EXPECT(alarms >= 1, 1);
		if (how < 2) {
			CHECK(ts_ns(rem) > 0 && ts_ns(rem) < d);
			CHECK(ts_ns(rem) >= d - took - 2 * MS);
		} else {
			CHECK(rem.tv_sec == -5 && rem.tv_nsec == -5);
		}
	}
	action(SIGALRM_, H_DFL, 0);

	// A stop and continue in the middle of a sleep: it goes on to the end.
	for (int how = 0; how < 2; how++) {
		long c = ufork();
		if (c == 0) {
			long long m0 = now_ns();
			t = ns_ts(150 * MS);
			long r = how ? sc(__NR_clock_nanosleep, CLOCK_MONOTONIC, 0, (long)&t, 0) : sc(__NR_nanosleep, (long)&t, 0);
			uexit(r == 0 && now_ns() - m0 >= 150 * MS ? 0 : 1);
		}
		sleep_ns(30 * MS);
		EXPECT(sc(__NR_kill, c, SIGSTOP_), 0);
		int status;
		EXPECT(sc(__NR_wait4, c, (long)&status, 2 /* WUNTRACED */, 0), c);
		EXPECT(status & 0xff, 0x7f);
		sleep_ns(20 * MS);
		EXPECT(sc(__NR_kill, c, SIGCONT_), 0);
		EXPECT(child_result(c), 0);
	}

	// Waits on no descriptors: their timeouts, their written-back time,
	// and the masks the p-calls swap in.
	struct timeval tv = {-1, 0};
	EXPECT(sc(__NR__newselect, 0, 0, 0, 0, (long)&tv), -EINVAL);
	tv = {0, -1};
	EXPECT(sc(__NR__newselect, 0, 0, 0, 0, (long)&tv), -EINVAL);
	t = {-1, 0};
	EXPECT(sc(__NR_pselect6, 0, 0, 0, 0, (long)&t, 0), -EINVAL);
	t = {0, -1};
	EXPECT(sc(__NR_ppoll, 0, 0, (long)&t, 0, 8), -EINVAL);
	for (int i = 0; i < 8; i++) {
		long us = 1000 + (long)rng.below(15000);
		long long took = 0;
		for (int tries = 0; tries < TICK_TRIES && took < us * 1000LL - TICK_SLACK; tries++) {
			long long m0 = now_ns();
			switch (i % 4) {
			case 0:
				tv = {0, us};
				EXPECT(sc(__NR__newselect, 0, 0, 0, 0, (long)&tv), 0);
				EXPECT(tv.tv_sec | tv.tv_usec, 0);
				break;
			case 1:
				t = ns_ts(us * 1000LL);
				EXPECT(sc(__NR_pselect6, 0, 0, 0, 0, (long)&t, 0), 0);
				EXPECT(t.tv_sec | t.tv_nsec, 0);
				break;
			case 2:
				t = ns_ts(us * 1000LL);
				EXPECT(sc(__NR_ppoll, 0, 0, (long)&t, 0, 8), 0);
				EXPECT(t.tv_sec | t.tv_nsec, 0);
				break;
			default:
				EXPECT(sc(__NR_poll, 0, 0, (us + 999) / 1000), 0);
				us = (us + 999) / 1000 * 1000;
				break;
			}
			took = now_ns() - m0;
		}
		if (took < us * 1000LL - TICK_SLACK)
			uprintf("  wait %d of %ld us took %ld us\n", i % 4, us, (long)(took / 1000));
		CHECK(took >= us * 1000LL - TICK_SLACK);
	}
	// A signal pending under the swapped-in mask ends the wait at once.
	long ep = sc(__NR_epoll_create, 1);
	CHECK(ep >= 0);
	for (int i = 0; i < 6; i++) {
		setmask(2, bit(SIGUSR1_));
		EXPECT(action(SIGUSR1_, record, F_SIGINFO), 0);
		EXPECT(sc(__NR_kill, getpid_(), SIGUSR1_), 0);
		u64 open = 0;
		struct { u64 *set; long size; } psel = {&open, 8};
		nseen = 0;
		t = {5, 0};
		char evbuf[12];
		switch (i % 3) {
		case 0: EXPECT(sc(__NR_pselect6, 0, 0, 0, 0, (long)&t, (long)&psel), -EINTR); break;
		case 1: EXPECT(sc(__NR_ppoll, 0, 0, (long)&t, (long)&open, 8), -EINTR); break;
		default: EXPECT(sc(__NR_epoll_pwait, ep, (long)evbuf, 1, 5000, (long)&open, 8), -EINTR); break;
		}
		EXPECT(nseen, 1);
		EXPECT(blocked_now() == bit(SIGUSR1_), 1);
		// A mask of another size is refused before the wait, the signal
		// left pending and the mask as it was.
		long size = rng.one_in(2) ? (long)rng.below(8) : 9 + (long)rng.below(100);
		struct { u64 *set; long size; } badsel = {&open, size};
		EXPECT(sc(__NR_kill, getpid_(), SIGUSR1_), 0);
		nseen = 0;
		switch (i % 3) {
		case 0: EXPECT(sc(__NR_pselect6, 0, 0, 0, 0, (long)&t, (long)&badsel), -EINVAL); break;
		case 1: EXPECT(sc(__NR_ppoll, 0, 0, (long)&t, (long)&open, size), -EINVAL); break;
		default: EXPECT(sc(__NR_epoll_pwait, ep, (long)evbuf, 1, 5000, (long)&open, size), -EINVAL); break;
		}
		EXPECT(nseen, 0);
		EXPECT(pending_now() == bit(SIGUSR1_), 1);
		EXPECT(blocked_now() == bit(SIGUSR1_), 1);
		drain_signals(bit(SIGUSR1_));
	}
	sc(__NR_close, ep);
	setmask(2, 0);

	// Time of day: the timezone alone, and bad microseconds.
	long now = sc(__NR_time, 0);
	struct timeval day;
	// The first zone given moves the clock by it: give none first.
	struct { int minuteswest, dsttime; } tz = {0, 0}, tzback = {1, 1};
	EXPECT(sc(__NR_settimeofday, 0, (long)&tz), 0);
	tz = {-60, 0};
	EXPECT(sc(__NR_gettimeofday, (long)&day, 0), 0);
	CHECK(day.tv_sec - now >= 0 && day.tv_sec - now <= 5);
	EXPECT(sc(__NR_settimeofday, 0, (long)&tz), 0);
	EXPECT(sc(__NR_gettimeofday, (long)&day, (long)&tzback), 0);
	EXPECT(tzback.minuteswest, -60);
	struct timeval badtv = {day.tv_sec, 1000000 + (long)rng.below(1000)};
	EXPECT(sc(__NR_settimeofday, (long)&badtv, 0), -EINVAL);
	badtv.tv_usec = -1;
	EXPECT(sc(__NR_settimeofday, (long)&badtv, 0), -EINVAL);
	tz = {0, 0};
	EXPECT(sc(__NR_settimeofday, 0, (long)&tz), 0);
	t = {0, 0};
	EXPECT(sc(__NR_clock_settime, CLOCK_MONOTONIC, (long)&t), -EINVAL);
	return 0;
}

// Huge times: what reads back is never more than was asked (but for the
// tick the CPU clocks round up to), never negative or denormal; waits
// with huge timeouts end by a signal with the time left written back no
// larger than given.

struct timespec huge_ts()
{
	long sec = rng.one_in(2) ? 0x7fffffff - (long)rng.below(1000) : (long)(rng.next() & 0x7fffffff);
	return {sec, (long)rng.below(1000000000)};
}

int huge_child(void *)
{
	watchdog(60);
	long tid = gettid_(), pid = getpid_();
	setmask(2, ALL);
	const long clocks[] = {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_PROCESS_CPUTIME_ID, CLOCK_THREAD_CPUTIME_ID,
			       MAKE_PROCESS_CPUCLOCK(pid, CPUCLOCK_PROF), MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_VIRT),
			       thread_cpuclock(tid)};
	for (int i = 0; i < 60; i++) {
		long clock = rng.pick(clocks);
		struct sigevent ev = sev(rng.one_in(3) ? SIGEV_NONE : SIGEV_SIGNAL, RTMIN + 4, 0);
		int id = -1;
		EXPECT(timer_create_(clock, &ev, &id), 0);
		struct itimerspec t = {huge_ts(), huge_ts()}, old, cur;
		if (rng.one_in(3))
			t.it_interval = {0, 0};
		int flags = rng.one_in(4) ? TIMER_ABSTIME : 0;
		// An absolute time the clock has passed (the time of day is past
		// most of them) expires at once.
		bool past = flags && ts_ns(t.it_value) < now_ns(clock);
		EXPECT(sc(__NR_timer_settime, id, flags, (long)&t, 0), 0);
		EXPECT(sc(__NR_timer_gettime, id, (long)&cur), 0);
		bool ticks = clock < 0 && (clock & 3) != CPUCLOCK_SCHED;
		long long slack = ticks ? 2 * MS : 0;
		// The clocks that count ticks hold a time of a long's worth of
		// ticks at most (some twelve days), the others the whole range.
		long long least = ts_ns(t.it_interval);
		if (ticks && least > 1000000 * SEC)
			least = 1000000 * SEC;
		// Far beyond any clock's reach, the time reads back at most as
		// asked; a passed one as the rest of an interval, or as off (1 ns
		// until the tick that fires it).
		long long most = past ? (least ? ts_ns(t.it_interval) : 1) : ts_ns(t.it_value);
		bool ok = sane(cur.it_value) && sane(cur.it_interval) && ts_ns(cur.it_value) <= most + slack &&
			  (ts_ns(cur.it_value) > 0 || (past && !least && !ts_ns(cur.it_interval))) &&
			  ts_ns(cur.it_interval) <= ts_ns(t.it_interval) + slack &&
			  ts_ns(cur.it_interval) >= least - (least >> 20) - slack;
		if (!ok)
			uprintf("  clock %ld armed %ld.%09ld/%ld.%09ld reads %ld.%09ld/%ld.%09ld\n", clock, t.it_value.tv_sec,
				t.it_value.tv_nsec, t.it_interval.tv_sec, t.it_interval.tv_nsec, cur.it_value.tv_sec,
				cur.it_value.tv_nsec, cur.it_interval.tv_sec, cur.it_interval.tv_nsec);
		CHECK(ok);
		struct itimerspec zero = {};
		EXPECT(sc(__NR_timer_settime, id, 0, (long)&zero, (long)&old), 0);
		ok = sane(old.it_value) && ts_ns(old.it_value) <= most + slack && (ts_ns(old.it_value) > 0 || (past && !least));
		if (!ok)
			uprintf("  clock %ld armed %ld.%09ld/%ld.%09ld was %ld.%09ld\n", clock, t.it_value.tv_sec,
				t.it_value.tv_nsec, t.it_interval.tv_sec, t.it_interval.tv_nsec, old.it_value.tv_sec,
				old.it_value.tv_nsec);
		CHECK(ok);
		EXPECT(timer_delete_(id), 0);
		// A passed time's signal, if the tick fired it before the timer
		// was stopped.
		if (past) {
			EXPECT((pending_now() & ~bit(RTMIN + 4)) == 0, 1);
			drain_signals(bit(RTMIN + 4));
		}
		calls++;
	}
	EXPECT(pending_now() == 0, 1);

	// The interval timers and alarm at their largest.
	for (int i = 0; i < 10; i++) {
		int w = (int)rng.below(3);
		struct itimerval it = {{0x7fffffff - (long)rng.below(100), (long)rng.below(1000000)},
				       {0x7fffffff - (long)rng.below(100), (long)rng.below(1000000)}},
				 got;
		EXPECT(sc(__NR_setitimer, w, (long)&it, 0), 0);
		EXPECT(sc(__NR_getitimer, w, (long)&got), 0);
		bool ok = got.it_value.tv_sec >= 0 && got.it_value.tv_usec >= 0 && got.it_value.tv_usec < 1000000 &&
			  tv_ns(got.it_value) > 0 && (tv_ns(got.it_value) <= tv_ns(it.it_value) || w) &&
			  got.it_interval.tv_sec >= 0 && got.it_interval.tv_usec >= 0 && got.it_interval.tv_usec < 1000000;
		if (!ok)
			uprintf("  itimer %d set %ld.%06ld/%ld.%06ld reads %ld.%06ld/%ld.%06ld\n", w, it.it_value.tv_sec,
				it.it_value.tv_usec, it.it_interval.tv_sec, it.it_interval.tv_usec, got.it_value.tv_sec,
				got.it_value.tv_usec, got.it_interval.tv_sec, got.it_interval.tv_usec);
		CHECK(ok);
		struct itimerval off = {};
		EXPECT(sc(__NR_setitimer, w, (long)&off, 0), 0);
	}
	// The timers that count ticks convert a time to ticks saturating at
	// CAP_SEC seconds: every longer interval reads back as that one, and
	// seconds less still read back shorter, as asked to the last tick.
	constexpr long CAP_SEC = 1073578;
	const long tick_clocks[] = {MAKE_PROCESS_CPUCLOCK(0, CPUCLOCK_PROF), MAKE_PROCESS_CPUCLOCK(pid, CPUCLOCK_VIRT),
				    MAKE_PROCESS_CPUCLOCK(tid, CPUCLOCK_PROF) | CPUCLOCK_PERTHREAD_MASK};
	for (int i = 0; i < 12; i++) {
		int kind = i % 5; // the virtual and profiling itimers, then POSIX timers on tick clocks
		int id = -1;
		struct sigevent ev = sev(SIGEV_NONE, 0, 0);
		if (kind >= 2)
			EXPECT(timer_create_(tick_clocks[kind - 2], &ev, &id), 0);
		// The interval a timer keeps when armed far off with this one.
		auto kept = [&](long sec, long usec) {
			if (kind < 2) {
				struct itimerval it = {{sec, usec}, {1000, 0}}, got;
				EXPECT(sc(__NR_setitimer, 1 + kind, (long)&it, 0), 0);
				EXPECT(sc(__NR_getitimer, 1 + kind, (long)&got), 0);
				return tv_ns(got.it_interval);
			}
			struct itimerspec t = {{sec, usec * 1000}, {1000, 0}}, cur;
			EXPECT(sc(__NR_timer_settime, id, 0, (long)&t, 0), 0);
			EXPECT(sc(__NR_timer_gettime, id, (long)&cur), 0);
			return ts_ns(cur.it_interval);
		};
		long long cap = kept(CAP_SEC, 0);
		long beyond = CAP_SEC + (long)rng.below(0x7fffffff - CAP_SEC), below = CAP_SEC - 2 - (long)rng.below(1000000);
		long usec = (long)rng.below(1000000);
		long long far = kept(beyond, usec), near = kept(below, usec);
		bool ok = cap >= (CAP_SEC - 1) * SEC && far == cap && near < cap && near >= below * SEC + usec * 1000LL - MS;
		if (!ok)
			uprintf("  tick timer %d: interval %ld s reads %ld ms, %ld.%06ld s %ld ms, %ld.%06ld s %ld ms\n", kind,
				CAP_SEC, (long)(cap / MS), beyond, usec, (long)(far / MS), below, usec, (long)(near / MS));
		CHECK(ok);
		if (kind >= 2) {
			EXPECT(timer_delete_(id), 0);
		} else {
			struct itimerval off = {};
			EXPECT(sc(__NR_setitimer, 1 + kind, (long)&off, 0), 0);
		}
	}

	sc(__NR_alarm, 0);
	EXPECT(sc(__NR_alarm, 0xffffffffu), 0);
	EXPECT((unsigned long)sc(__NR_alarm, 0), 0x7fffffffUL);

	// Waits with huge timeouts, ended by a handled signal at 10 to 30 ms.
	EXPECT(action(SIGALRM_, (handler_t)count_alarm, 0), 0);
	setmask(2, 0);
	long ep = sc(__NR_epoll_create, 1);
	for (int i = 0; i < 24; i++) {
		struct timespec t = huge_ts(), given = t;
		struct timeval tv = {t.tv_sec, t.tv_nsec / 1000}, tvgiven = tv;
		u64 none = 0, usr2 = bit(SIGUSR2_);
		int how = (int)rng.below(9);
		alarms = 0;
		alarm_in_us(10000 + (long)rng.below(20000));
		long r;
		char evbuf[12];
		switch (how) {
		case 0: r = sc(__NR_nanosleep, (long)&given, (long)&t); break;
		case 1: r = sc(__NR_clock_nanosleep, rng.below(2), 0, (long)&given, (long)&t); break;
		case 2: r = sc(__NR__newselect, 0, 0, 0, 0, (long)&tv); break;
		case 3: {
			struct { u64 *set; long size; } psel = {&none, 8};
			r = sc(__NR_pselect6, 0, 0, 0, 0, (long)&t, (long)&psel);
			break;
		}
		case 4: r = sc(__NR_ppoll, 0, 0, (long)&t, (long)&none, 8); break;
		case 5: r = sc(__NR_epoll_pwait, ep, (long)evbuf, 1, -1 - (long)rng.below(1000), (long)&none, 8); break;
		case 6: r = sc(__NR_poll, 0, 0, 0x7fffffff - (long)rng.below(1000)); break;
		case 7: r = sc(__NR_rt_sigtimedwait, (long)&usr2, 0, (long)&given, 8); break;
		default: {
			// The process's own clock does not move while it sleeps.
			struct timespec cpu = {0, 0};
			cpu.tv_sec = (long)rng.below(100) + 1;
			given = cpu;
			r = sc(__NR_clock_nanosleep, CLOCK_PROCESS_CPUTIME_ID, 0, (long)&given, (long)&t);
			break;
		}
		}
		alarm_off();
		if (r != -EINTR)
			uprintf("  huge wait %d ended with %ld\n", how, r);
		CHECK_EQ(r, -EINTR);
		EXPECT(alarms >= 1, 1);
		if (how == 0 || how == 1 || how == 8) {
			CHECK(sane(t) && ts_ns(t) <= ts_ns(given) && ts_ns(t) >= ts_ns(given) - SEC);
		} else if (how == 2) {
			CHECK(tv.tv_sec >= 0 && tv.tv_usec >= 0 && tv.tv_usec < 1000000 && tv_ns(tv) <= tv_ns(tvgiven));
			CHECK(tv_ns(tv) >= tv_ns(tvgiven) - SEC);
		} else if (how == 3 || how == 4) {
			CHECK(sane(t) && ts_ns(t) <= ts_ns(given) && ts_ns(t) >= ts_ns(given) - SEC);
		}
		calls++;
	}
	sc(__NR_close, ep);
	action(SIGALRM_, H_DFL, 0);

	// CPU-clock sleeps: the caller's own thread clock is refused, an
	// absolute time already passed returns at once.
	struct timespec t = {0, 1000};
	EXPECT(sc(__NR_clock_nanosleep, CLOCK_THREAD_CPUTIME_ID, 0, (long)&t, 0), -EINVAL);
	EXPECT(sc(__NR_clock_nanosleep, thread_cpuclock(tid), 0, (long)&t, 0), -EINVAL);
	// The profiling clock counts ticks: a process that was never running
	// at one reads 0 on it, and its sleep to 1 ns would wait for itself.
	long prof = MAKE_PROCESS_CPUCLOCK(pid, CPUCLOCK_PROF);
	for (long long end = now_ns() + 20 * SEC; now_ns(prof) == 0 && now_ns() < end;)
		uspin(100000);
	CHECK(now_ns(prof) > 0);
	t = {0, 1};
	EXPECT(sc(__NR_clock_nanosleep, CLOCK_PROCESS_CPUTIME_ID, TIMER_ABSTIME, (long)&t, 0), 0);
	EXPECT(sc(__NR_clock_nanosleep, prof, TIMER_ABSTIME, (long)&t, 0), 0);
	return 0;
}

// Another process's clocks: its process clock may be read and timed, the
// clock of one of its threads is not the caller's to use.
int other_clock_child(void *)
{
	watchdog(20);
	long c = ufork();
	if (c == 0) {
		uspin(1000000);
		sleep_ns(300 * MS);
		uexit(0);
	}
	struct timespec t;
	EXPECT(sc(__NR_clock_gettime, MAKE_PROCESS_CPUCLOCK(c, CPUCLOCK_SCHED), (long)&t), 0);
	EXPECT(sc(__NR_clock_getres, MAKE_PROCESS_CPUCLOCK(c, CPUCLOCK_PROF), (long)&t), 0);
	EXPECT(sc(__NR_clock_gettime, thread_cpuclock(c), (long)&t), -EINVAL);
	int id = -1;
	struct sigevent ev = sev(SIGEV_NONE, 0, 0);
	EXPECT(timer_create_(thread_cpuclock(c), &ev, &id), -EINVAL);
	EXPECT(timer_create_(MAKE_PROCESS_CPUCLOCK(c, CPUCLOCK_SCHED), &ev, &id), 0);
	EXPECT(timer_settime_(id, 0, 1000 * SEC, 0), 0);
	struct itimerspec cur;
	EXPECT(sc(__NR_timer_gettime, id, (long)&cur), 0);
	CHECK(ts_ns(cur.it_value) > 0);
	t = {0, 0};
	EXPECT(sc(__NR_clock_settime, MAKE_PROCESS_CPUCLOCK(c, CPUCLOCK_SCHED), (long)&t), -EPERM);
	EXPECT(child_result(c), 0);
	// Its process gone and reaped, the timer reads as off and stays
	// deletable.
	EXPECT(sc(__NR_timer_gettime, id, (long)&cur), 0);
	EXPECT(sane(cur.it_value), 1);
	EXPECT(timer_delete_(id), 0);
	EXPECT(sc(__NR_clock_gettime, MAKE_PROCESS_CPUCLOCK(c, CPUCLOCK_SCHED), (long)&t), -EINVAL);
	return 0;
}

// Setting the real-time clock: absolute real-time timers and sleeps
// follow it at once; relative ones, the interval timer and the monotonic
// clock do not. The clock is put back from the monotonic time passed.
int clock_set_child(void *)
{
	watchdog(30);
	setmask(2, ALL);
	for (int round = 0; round < 6; round++) {
		long long r0 = now_ns(CLOCK_REALTIME), m0 = now_ns();
		bool forward = rng.one_in(2);
		long long jump = (5 + (long long)rng.below(20)) * SEC;
		int abs_id = -1, rel_id = -1;
		struct sigevent ev = sev(SIGEV_SIGNAL, RTMIN + 7, 1);
		EXPECT(timer_create_(CLOCK_REALTIME, &ev, &abs_id), 0);
		ev = sev(SIGEV_SIGNAL, RTMIN + 8, 2);
		EXPECT(timer_create_(CLOCK_REALTIME, &ev, &rel_id), 0);
		long long at = r0 + (forward ? jump / 2 : SEC / 2);
		EXPECT(timer_settime_(abs_id, TIMER_ABSTIME, at, 0), 0);
		EXPECT(timer_settime_(rel_id, 0, 400 * MS, 0), 0);
		struct itimerval it = {{0, 0}, {0, 400000}};
		EXPECT(sc(__NR_setitimer, ITIMER_REAL, (long)&it, 0), 0);
		// A sleeper until the same absolute time, in a child.
		long c = ufork();
		if (c == 0) {
			// Timed from when the clock read r0; the clock put back
			// from the monotonic time may be a little ahead.
			struct timespec t = ns_ts(at);
			long r = sc(__NR_clock_nanosleep, CLOCK_REALTIME, TIMER_ABSTIME, (long)&t, 0);
			long long took = now_ns() - m0;
			uexit(r != 0 ? 1 : forward ? (took < 300 * MS ? 0 : 2) : (took >= SEC / 2 - 2 * MS ? 0 : 3));
		}
		sleep_ns(50 * MS);
		struct timespec t = ns_ts(now_ns(CLOCK_REALTIME) + (forward ? jump : -jump));
		EXPECT(sc(__NR_clock_settime, CLOCK_REALTIME, (long)&t), 0);
		siginfo_t si;
		if (forward) {
			EXPECT(take(bit(RTMIN + 7), &si, 250), RTMIN + 7);
			CHECK(now_ns() - m0 < 350 * MS);
		} else {
			EXPECT(take(bit(RTMIN + 7), &si, 300), -EAGAIN);
		}
		EXPECT(take(bit(RTMIN + 8), &si, 2000), RTMIN + 8);
		CHECK(now_ns() - m0 >= 400 * MS);
		EXPECT(take(bit(SIGALRM_), &si, 2000), SIGALRM_);
		CHECK(now_ns() - m0 >= 400 * MS);
		// Back to where the clock would be (which ends the sleep that
		// a step back made longer).
		t = ns_ts(r0 + (now_ns() - m0));
		EXPECT(sc(__NR_clock_settime, CLOCK_REALTIME, (long)&t), 0);
		EXPECT(child_result(c), 0);
		EXPECT(timer_delete_(abs_id), 0);
		EXPECT(timer_delete_(rel_id), 0);
		drain_signals(bit(RTMIN + 7));
	}
	// stime and settimeofday set the same clock. time() reads the seconds
	// of the last tick's update, which a step leaves behind until the next
	// tick: a sleep, ended from a tick, lets it read the clock as put back
	// (else stime would set the stepped one).
	sleep_ns(2 * MS);
	long now = sc(__NR_time, 0);
	EXPECT(sc(__NR_stime, (long)&now), 0);
	long later = sc(__NR_time, 0);
	// time() reads the seconds of the last tick's update, which a step
	// leaves up to a tick behind the time it set: one second less is
	// right until the next tick.
	if (later - now < -1 || later - now > 5)
		uprintf("  time() %ld, stime to it, then time() %ld\n", now, later);
	CHECK(later - now >= -1 && later - now <= 5);
	struct timeval tv;
	EXPECT(sc(__NR_gettimeofday, (long)&tv, 0), 0);
	EXPECT(sc(__NR_settimeofday, (long)&tv, 0), 0);
	return 0;
}

// The same calls as nobody: changes refused, reads allowed.
int nobody_child(void *)
{
	watchdog(20);
	CHECK_EQ(set_ids(NOBODY), 0);
	struct timespec t;
	EXPECT(sc(__NR_clock_gettime, CLOCK_REALTIME, (long)&t), 0);
	EXPECT(sc(__NR_clock_settime, CLOCK_REALTIME, (long)&t), -EPERM);
	struct timeval tv;
	EXPECT(sc(__NR_gettimeofday, (long)&tv, 0), 0);
	EXPECT(sc(__NR_settimeofday, (long)&tv, 0), -EPERM);
	struct { int minuteswest, dsttime; } tz = {0, 0};
	EXPECT(sc(__NR_settimeofday, 0, (long)&tz), -EPERM);
	long now = tv.tv_sec;
	EXPECT(sc(__NR_stime, (long)&now), -EPERM);
	static long tx[64];
	umemset(tx, 0, sizeof(tx));
	long r = sc(__NR_adjtimex, (long)tx);
	CHECK(r >= 0 && r <= 5);
	for (int i = 0; i < 10; i++) {
		umemset(tx, 0, sizeof(tx));
		tx[0] = 1u << rng.below(6); // one of the mode bits that change state
		EXPECT(sc(__NR_adjtimex, (long)tx), -EPERM);
	}
	siginfo_t si;
	umemset(&si, 0, sizeof(si));
	si.si_code = SI_QUEUE;
	EXPECT(sc(__NR_rt_sigqueueinfo, 1, SIGUSR1_, (long)&si), -EPERM);
	return 0;
}

// How many real-time signals a process of the user may queue under a
// limit of 40: all 40 unless records of that user were never given back.
int queue_probe_child(void *arg)
{
	u32 uid = (u32)(long)arg;
	setmask(2, ALL);
	CHECK_EQ(set_sigpending_limit(40), 0);
	if (uid)
		CHECK_EQ(set_ids(uid), 0);
	siginfo_t si;
	umemset(&si, 0, sizeof(si));
	si.si_code = SI_QUEUE;
	long n = 0;
	while (n < 100 && sc(__NR_rt_sigqueueinfo, getpid_(), RTMIN + 1, (long)&si) == 0)
		n++;
	EXPECT(n, 40);
	EXPECT(drain_signals(bit(RTMIN + 1)), 40);
	return 0;
}

// A cache's objects in use, and (in *per_slab) how many a slab holds.
long slab_objects(const char *name, long *per_slab)
{
	static char text[65536];
	if (uslurp_all(PROC "/slabinfo", text, sizeof(text)) <= 0)
		return -1;
	unsigned long n = ustrlen(name);
	for (char *line = text; *line;) {
		if (!umemcmp(line, name, n) && line[n] == ' ') {
			// name, active objects, objects, object size, per slab
			long v[4] = {};
			char *p = line + n;
			for (int k = 0; k < 4; k++) {
				while (*p == ' ')
					p++;
				while (*p >= '0' && *p <= '9')
					v[k] = v[k] * 10 + (*p++ - '0');
			}
			*per_slab = v[3];
			return v[0];
		}
		while (*line && *line != '\n')
			line++;
		if (*line)
			line++;
	}
	return -1;
}

long meminfo(const char *key)
{
	static char text[8192];
	if (uslurp(PROC "/meminfo", text, sizeof(text)) <= 0)
		return -1;
	return unumber_after(text, key);
}

// Free memory with the pages the CPUs keep on their own lists, which
// MemFree leaves out and whose number moves with each allocation.
long free_kb()
{
	long free = meminfo("MemFree:"), lists = ucpu_lists_free_kb(PROC "/zoneinfo");
	return free < 0 || lists < 0 ? -1 : free + lists;
}

} // namespace

int test_main(int argc, char **argv)
{
	if (argc > 1 && !umemcmp(argv[1], "exec-probe", 11))
		uexit(exec_probe());
	group("set-up");
	long page = sc(__NR_mmap2, 0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK(is_addr(page));
	if (!is_addr(page))
		return 0;
	tally = (counts *)page;
	sc(__NR_mkdir, (long)PROC, 0755);
	CHECK_EQ(sc(__NR_mount, (long)"proc", (long)PROC, (long)"proc", 0, 0), 0);
	// A first round warms the caches the calls use.
	fuzz_sending(2);
	long per_slab = 0;
	// Slab bytes of slabinfo's first page, which the margin below was set
	// against; the exact sigqueue count and the per-user probes judge the
	// signal records themselves.
	long sigq_before = slab_objects("sigqueue", &per_slab), slab_before = uslab_bytes(PROC "/slabinfo", true),
	     free_before = free_kb();

	fuzz_sending(150);
	group("masks");
	for (int i = 0; i < 8; i++)
		CHECK_EQ(in_child(mask_child), 0);
	group("actions");
	for (int i = 0; i < 4; i++)
		CHECK_EQ(in_child(actions_child), 0);
	group("the alternate stack");
	CHECK_EQ(in_child(altstack_child), 0);
	group("interval timers and alarms");
	for (int i = 0; i < 2; i++)
		CHECK_EQ(in_child(itimer_child), 0);
	fuzz_timers(6);
	group("clocks and sleeps");
	CHECK_EQ(in_child(sleeps_child), 0);
	CHECK_EQ(in_child(nobody_child), 0);
	CHECK_EQ(in_child(clock_set_child), 0);
	group("huge times and other processes' clocks");
	for (int i = 0; i < 3; i++)
		CHECK_EQ(in_child(huge_child), 0);
	CHECK_EQ(in_child(other_clock_child), 0);
	fuzz_sending(40);

	group("nothing left behind");
	CHECK_EQ(sc(__NR_wait4, -1, 0, 1 /* WNOHANG */, 0), -ECHILD);
	int id = -1;
	struct sigevent ev = sev(SIGEV_NONE, 0, 0);
	CHECK_EQ(timer_create_(CLOCK_MONOTONIC, &ev, &id), 0);
	CHECK_EQ(id, 0);
	CHECK_EQ(timer_delete_(id), 0);
	// Every user's queued records came back: each may queue its whole
	// limit again.
	for (u32 uid = 0; uid < 3; uid++)
		CHECK_EQ(in_child(queue_probe_child, (void *)(long)(uid ? 20000 + uid : 0)), 0);
	long sigq_after = slab_objects("sigqueue", &per_slab), slab_after = uslab_bytes(PROC "/slabinfo", true),
	     free_after = free_kb();
	uprintf("sigfuzz: sigqueue objects %ld then %ld, slab bytes %ld then %ld, free kB %ld then %ld\n", sigq_before,
		sigq_after, slab_before, slab_after, free_before, free_after);
	// Another CPU's cached slab may hold a slab's worth more.
	CHECK(sigq_before >= 0 && sigq_after - sigq_before <= 2 * per_slab);
	CHECK(slab_before > 0 && slab_after - slab_before <= 64 * 1024);
	CHECK(free_before > 0 && free_before - free_after <= 512);
	uprintf("sigfuzz: %lu calls checked, %lu signals taken, %lu expiries\n", calls, deliveries, expiries);
	return 0;
}
