// High-resolution timers against a fake clock: expiry order with ties in
// start order, the tick-granular low-resolution run, relative real-time
// timers, forwarding with overruns and saturation, cancelling from inside a
// callback, the next-event query, and high-resolution mode: device
// programming, already-expired starts, the interrupt with soft callbacks
// deferred and programming that keeps failing; nanosleep running out,
// interrupted with the time left and its restart, and its refusals.
#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_printk.h"
#include "hosted.h"
#include "lock_fakes.h"
#include <kavix/hrtimer.h>
#include <kavix/clockchips.h>
#include <kavix/interrupt.h>
#include <kavix/time.h>
#include <kavix/start_kernel.h>
#include <kavix/cpumask.h>
#include <kavix/errno.h>
#include <kavix/sched.h>
#include <asm/thread_info.h>

namespace {
// The fake clocks: monotonic time, and wall time = monotonic + wall_offset.
// The tick-granular wall clock (xtime) is what the low-resolution run sees.
ktime_t mono_now;
ktime_t wall_offset = 1000LL * NSEC_PER_SEC;
ktime_t xtime_now;
softirq_action hrtimer_softirq;
unsigned raised;
// The fake tick device of high-resolution mode.
std::vector<ktime_t> programmed;
int program_failures; // the next programmings fail as if the time had passed
int allow_switch;

std::vector<std::string> fired;

// The sleeping task: what schedule does while it sleeps is the test's.
void *const bad_user_ptr = reinterpret_cast<void *>(0xc0001000);
std::function<void()> on_schedule;
int schedules;

struct Named {
	hrtimer t;
	const char *name;
	enum hrtimer_restart ret = HRTIMER_NORESTART;
	ktime_t period = 0;
	int runs = 0;
};

enum hrtimer_restart note(hrtimer *t)
{
	auto *n = reinterpret_cast<Named *>(t);
	fired.push_back(n->name);
	n->runs++;
	if (n->period)
		hrtimer_forward(t, mono_now, n->period);
	return n->ret;
}

void init_named(Named &n, const char *name, clockid_t clock, enum hrtimer_mode mode,
		enum hrtimer_cb_mode cb = HRTIMER_CB_SOFTIRQ)
{
	hrtimer_init(&n.t, clock, mode);
	n.t.function = note;
	n.t.cb_mode = cb;
	n.name = name;
}

timespec to_ts(ktime_t k)
{
	timespec ts;
	ts.tv_sec = (time_t)(k / NSEC_PER_SEC);
	ts.tv_nsec = (long)(k % NSEC_PER_SEC);
	return ts;
}

// One low-resolution tick at monotonic time t: the softirq's view of time
// is t too.
void tick_at(ktime_t t)
{
	mono_now = t;
	xtime_now = t + wall_offset;
	hrtimer_run_queues();
}

hrtimer_cpu_base &cpu_base() { return per_cpu__hrtimer_bases; }
} // namespace

extern "C" {
unsigned long __per_cpu_offset[32];
cpumask_t cpu_online_map;
seqlock_t xtime_lock = __SEQLOCK_UNLOCKED(xtime_lock);
struct timespec wall_to_monotonic;
void getnstimeofday(struct timespec *ts) { *ts = to_ts(mono_now + wall_offset); }
ktime_t ktime_get(void) { return mono_now; }
void ktime_get_ts(struct timespec *ts) { *ts = to_ts(mono_now); }
struct timespec current_kernel_time(void) { return to_ts(xtime_now); }
void set_normalized_timespec(struct timespec *ts, time_t sec, long nsec)
{
	while (nsec >= NSEC_PER_SEC) {
		nsec -= NSEC_PER_SEC;
		sec++;
	}
	while (nsec < 0) {
		nsec += NSEC_PER_SEC;
		sec--;
	}
	ts->tv_sec = sec;
	ts->tv_nsec = nsec;
}
struct timespec ns_to_timespec(s64 nsec) { return to_ts(nsec); }
void open_softirq(int nr, void (*action)(struct softirq_action *), void *data)
{
	if (nr == HRTIMER_SOFTIRQ)
		hrtimer_softirq.action = action;
}
void raise_softirq_irqoff(unsigned int nr) { raised |= 1u << nr; }
void raise_softirq(unsigned int nr) { raised |= 1u << nr; }
unsigned long copy_from_user(void *to, const void *from, unsigned long n)
{
	if (from == bad_user_ptr)
		return n;
	__builtin_memcpy(to, from, n);
	return 0;
}
unsigned long copy_to_user(void *to, const void *from, unsigned long n)
{
	if (to == bad_user_ptr)
		return n;
	__builtin_memcpy(to, from, n);
	return 0;
}
void schedule(void)
{
	schedules++;
	if (on_schedule)
		on_schedule();
}
int wake_up_process(struct task_struct *p)
{
	p->state = TASK_RUNNING;
	return 1;
}
long do_no_restart_syscall(struct restart_block *) { return -EINTR; }

int tick_check_oneshot_change(int allow_nohz) { return allow_switch; }
int tick_init_highres(void) { return 0; }
// The tick emulation is the tick unit's; here high resolution runs without it.
void tick_setup_sched_timer(void) {}
void tick_cancel_sched_timer(int) {}
int tick_program_event(ktime_t expires, int force)
{
	if (!force && expires <= mono_now)
		return -ETIME;
	if (program_failures && !force) {
		program_failures--;
		// The handler reads the clock again: time has moved on.
		mono_now += 1000;
		return -ETIME;
	}
	programmed.push_back(expires);
	return 0;
}
}

class Hrtimer : public ::testing::Test {
protected:
	void SetUp() override
	{
		fakes::set_current(nullptr, 0);
		cpu_online_map = cpumask_of_cpu(0);
		wall_to_monotonic = to_ts(-wall_offset);
		// A fresh low-resolution base for CPU 0.
		for (auto &b : cpu_base().clock_base) {
			b.active = RB_ROOT;
			b.first = nullptr;
			b.resolution = TICK_NSEC;
			b.offset = 0;
		}
		hrtimers_init();
		mono_now = 5LL * NSEC_PER_SEC;
		xtime_now = mono_now + wall_offset;
		fired.clear();
		programmed.clear();
		raised = 0;
		program_failures = 0;
		allow_switch = 0;
		printk_log().clear();
	}
	void TearDown() override { EXPECT_EQ(fakes::spin_depth, 0); }
};

TEST_F(Hrtimer, LowResolutionFiresInExpiryOrderTiesInStartOrder)
{
	struct {
		const char *name;
		ktime_t rel;
	} table[] = {{"c", 3000000}, {"a", 1000000}, {"tie1", 2000000}, {"e", 50000000},
		     {"tie2", 2000000}, {"b", 1500000}, {"tie3", 2000000}, {"d", 10000000}};
	Named timers[8];
	for (int i = 0; i < 8; i++) {
		init_named(timers[i], table[i].name, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
		EXPECT_EQ(hrtimer_start(&timers[i].t, table[i].rel, HRTIMER_MODE_REL), 0);
		EXPECT_EQ(timers[i].t.expires, mono_now + table[i].rel);
		EXPECT_EQ(timers[i].t.state, (unsigned long)HRTIMER_STATE_ENQUEUED);
	}
	EXPECT_EQ(hrtimer_get_next_event(), 1000000);

	ktime_t start = mono_now;
	// A timer fires on the first tick strictly after its expiry.
	tick_at(start + 1000000);
	EXPECT_TRUE(fired.empty());
	tick_at(start + 1000001);
	EXPECT_EQ(fired, (std::vector<std::string>{"a"}));
	tick_at(start + 2500000);
	EXPECT_EQ(fired, (std::vector<std::string>{"a", "b", "tie1", "tie2", "tie3"}));
	tick_at(start + 100000000);
	EXPECT_EQ(fired, (std::vector<std::string>{"a", "b", "tie1", "tie2", "tie3", "c", "d", "e"}));
	for (auto &t : timers)
		EXPECT_EQ(t.t.state, (unsigned long)HRTIMER_STATE_INACTIVE);
	EXPECT_EQ(cpu_base().clock_base[CLOCK_MONOTONIC].first, nullptr);
	EXPECT_EQ(hrtimer_get_next_event(), KTIME_MAX);
}

TEST_F(Hrtimer, RelativeRealTimeTimersRunOnTheMonotonicClock)
{
	Named rel, abs;
	init_named(rel, "rel", CLOCK_REALTIME, HRTIMER_MODE_REL);
	init_named(abs, "abs", CLOCK_REALTIME, HRTIMER_MODE_ABS);
	EXPECT_EQ(rel.t.base, &cpu_base().clock_base[CLOCK_MONOTONIC]);
	EXPECT_EQ(abs.t.base, &cpu_base().clock_base[CLOCK_REALTIME]);

	hrtimer_start(&rel.t, 2000000, HRTIMER_MODE_REL);
	hrtimer_start(&abs.t, mono_now + wall_offset + 1000000, HRTIMER_MODE_ABS);
	EXPECT_EQ(hrtimer_get_remaining(&rel.t), 2000000);
	EXPECT_EQ(hrtimer_get_remaining(&abs.t), 1000000);
	EXPECT_EQ(hrtimer_get_next_event(), 1000000);

	tick_at(mono_now + 1500000);
	EXPECT_EQ(fired, (std::vector<std::string>{"abs"}));
	EXPECT_EQ(hrtimer_get_next_event(), 500000);
	tick_at(mono_now + 1000000);
	EXPECT_EQ(fired, (std::vector<std::string>{"abs", "rel"}));

	timespec res;
	EXPECT_EQ(hrtimer_get_res(CLOCK_MONOTONIC, &res), 0);
	EXPECT_EQ(res.tv_sec, 0);
	EXPECT_EQ(res.tv_nsec, 999848);
}

TEST_F(Hrtimer, ForwardCountsOverrunsAndSaturates)
{
	Named n;
	init_named(n, "f", CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	struct {
		ktime_t expires, now, interval;
		u64 overruns;
		ktime_t new_expires;
	} cases[] = {
		{1000, 999, 10, 0, 1000},                     // not expired yet
		{1000, 1000, 3000000, 1, 1000 + 3000000},     // just due: one interval
		{1000, 1000 + 10000000, 3000000, 4, 1000 + 12000000},
		{1000, 1000 + 9000000, 3000000, 4, 1000 + 12000000}, // landing on now moves once more
		{1000, 1000 + 5, 10, 1, 1000 + 999848},       // below the resolution: the resolution
		// More periods than 32 bits count (58 days at the resolution).
		{0, 5000000000000000LL, 10, 5000760116ULL, 5000760116LL * 999848},
		{KTIME_SAFE_MAX, KTIME_SAFE_MAX, KTIME_MAX - 5, 1, KTIME_SAFE_MAX},
		{KTIME_MAX - 1000, KTIME_MAX - 1000, 3000000, 1, KTIME_SAFE_MAX}, // overflow clamps
	};
	for (auto &c : cases) {
		n.t.expires = c.expires;
		EXPECT_EQ(hrtimer_forward(&n.t, c.now, c.interval), c.overruns) << c.expires << " " << c.now;
		EXPECT_EQ(n.t.expires, c.new_expires) << c.expires << " " << c.now;
	}
	EXPECT_EQ(KTIME_SAFE_MAX, 0x1dcd64ffc4653600LL);
}

namespace {
Named self_cancel;
int self_cancel_result = 99;
enum hrtimer_restart try_cancel_self(hrtimer *t)
{
	self_cancel_result = hrtimer_try_to_cancel(t);
	return HRTIMER_NORESTART;
}
} // namespace

TEST_F(Hrtimer, CancelAndRestart)
{
	Named n;
	init_named(n, "n", CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	EXPECT_EQ(hrtimer_try_to_cancel(&n.t), 0) << "not active";
	hrtimer_start(&n.t, 1000000, HRTIMER_MODE_REL);
	EXPECT_EQ(hrtimer_start(&n.t, 2000000, HRTIMER_MODE_REL), 1) << "restarting an active timer";
	EXPECT_EQ(hrtimer_cancel(&n.t), 1);
	EXPECT_FALSE(hrtimer_active(&n.t));
	tick_at(mono_now + 10000000);
	EXPECT_TRUE(fired.empty());

	// Its own callback cannot cancel it: -1, and it stops by returning
	// no-restart.
	hrtimer_init(&self_cancel.t, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	self_cancel.t.function = try_cancel_self;
	hrtimer_start(&self_cancel.t, 1000, HRTIMER_MODE_REL);
	tick_at(mono_now + 2000000);
	EXPECT_EQ(self_cancel_result, -1);
	EXPECT_FALSE(hrtimer_active(&self_cancel.t));

	// A periodic timer forwards itself and restarts: once per tick at most.
	Named p;
	init_named(p, "p", CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	p.ret = HRTIMER_RESTART;
	p.period = 1000000;
	hrtimer_start(&p.t, 1000000, HRTIMER_MODE_REL);
	ktime_t start = mono_now;
	for (int i = 1; i <= 5; i++)
		tick_at(start + i * 1000000 + 1);
	EXPECT_EQ(p.runs, 5);
	tick_at(start + 20000000 + 1);
	EXPECT_EQ(p.runs, 6) << "missed periods are overruns, not extra runs";
	EXPECT_EQ(p.t.expires, start + 21000000);
	EXPECT_EQ(hrtimer_cancel(&p.t), 1);
}

TEST_F(Hrtimer, HighResolutionProgramsTheDeviceAndRunsFromItsInterrupt)
{
	// The switch happens from the tick when the tick layer allows it.
	allow_switch = 1;
	tick_at(mono_now);
	ASSERT_EQ(cpu_base().hres_active, 1);
	EXPECT_EQ(printk_log(), "<7>Switched to high resolution mode on CPU 0\n");
	EXPECT_EQ(cpu_base().clock_base[CLOCK_MONOTONIC].resolution, 1);
	EXPECT_EQ(cpu_base().clock_base[CLOCK_REALTIME].offset, wall_offset);
	EXPECT_EQ(hrtimer_get_next_event(), KTIME_MAX) << "the device is programmed already";
	programmed.clear();

	Named late, soft, hard, later;
	init_named(later, "later", CLOCK_MONOTONIC, HRTIMER_MODE_ABS, HRTIMER_CB_IRQSAFE);
	init_named(soft, "soft", CLOCK_MONOTONIC, HRTIMER_MODE_ABS, HRTIMER_CB_SOFTIRQ);
	init_named(hard, "hard", CLOCK_REALTIME, HRTIMER_MODE_ABS, HRTIMER_CB_IRQSAFE);
	ktime_t t0 = mono_now;
	hrtimer_start(&later.t, t0 + 5000, HRTIMER_MODE_ABS);
	hrtimer_start(&soft.t, t0 + 3000, HRTIMER_MODE_ABS);
	hrtimer_start(&hard.t, t0 + wall_offset + 4000, HRTIMER_MODE_ABS);
	EXPECT_EQ(programmed, (std::vector<ktime_t>{t0 + 5000, t0 + 3000})) << "only earlier timers reprogram";
	EXPECT_EQ(cpu_base().expires_next, t0 + 3000);

	// Starting a time already past: an irq-safe no-restart callback runs at
	// once, a soft one waits for the softirq; neither programs the past.
	init_named(late, "late-direct", CLOCK_MONOTONIC, HRTIMER_MODE_ABS, HRTIMER_CB_IRQSAFE_NO_RESTART);
	hrtimer_start(&late.t, t0 - 1, HRTIMER_MODE_ABS);
	EXPECT_EQ(fired, (std::vector<std::string>{"late-direct"}));
	EXPECT_FALSE(hrtimer_active(&late.t));
	Named late_soft;
	init_named(late_soft, "late-soft", CLOCK_MONOTONIC, HRTIMER_MODE_ABS, HRTIMER_CB_SOFTIRQ);
	hrtimer_start(&late_soft.t, t0 - 1, HRTIMER_MODE_ABS);
	EXPECT_EQ(late_soft.t.state, (unsigned long)HRTIMER_STATE_PENDING);
	EXPECT_TRUE(raised & (1u << HRTIMER_SOFTIRQ));
	EXPECT_EQ(programmed.size(), 2u);

	// The interrupt at t0 + 4500 runs the hard timer, defers the soft one
	// and programs the device for the remaining one.
	clock_event_device dev{};
	mono_now = t0 + 4500;
	raised = 0;
	hrtimer_interrupt(&dev);
	EXPECT_EQ(fired, (std::vector<std::string>{"late-direct", "hard"}));
	EXPECT_EQ(soft.t.state, (unsigned long)HRTIMER_STATE_PENDING);
	EXPECT_TRUE(raised & (1u << HRTIMER_SOFTIRQ));
	EXPECT_EQ(programmed.back(), t0 + 5000);
	EXPECT_EQ(cpu_base().expires_next, t0 + 5000);

	// The softirq runs the deferred callbacks, oldest first.
	hrtimer_softirq.action(&hrtimer_softirq);
	EXPECT_EQ(fired, (std::vector<std::string>{"late-direct", "hard", "late-soft", "soft"}));

	// Programming fails while the time passes: the interrupt runs the
	// queue again until the device takes a time still ahead.
	Named last;
	init_named(last, "last", CLOCK_MONOTONIC, HRTIMER_MODE_ABS, HRTIMER_CB_IRQSAFE);
	mono_now = t0 + 4900;
	hrtimer_start(&last.t, t0 + 6500, HRTIMER_MODE_ABS);
	program_failures = 2; // +1000 ns each: now passes 5000 and then 6500
	hrtimer_interrupt(&dev);
	EXPECT_EQ(fired, (std::vector<std::string>{"late-direct", "hard", "late-soft", "soft", "later", "last"}));
	EXPECT_EQ(cpu_base().expires_next, KTIME_MAX);
	EXPECT_EQ(cpu_base().nr_events, 2ul);

	// Cancelling the earliest timer reprograms for the next one.
	Named x, y;
	init_named(x, "x", CLOCK_MONOTONIC, HRTIMER_MODE_ABS, HRTIMER_CB_IRQSAFE);
	init_named(y, "y", CLOCK_MONOTONIC, HRTIMER_MODE_ABS, HRTIMER_CB_IRQSAFE);
	hrtimer_start(&x.t, mono_now + 1000, HRTIMER_MODE_ABS);
	hrtimer_start(&y.t, mono_now + 2000, HRTIMER_MODE_ABS);
	programmed.clear();
	EXPECT_EQ(hrtimer_cancel(&x.t), 1);
	EXPECT_EQ(programmed, (std::vector<ktime_t>{mono_now + 2000}));
	EXPECT_EQ(hrtimer_cancel(&y.t), 1);
}

class Nanosleep : public Hrtimer {
protected:
	task_struct task{};
	void SetUp() override
	{
		Hrtimer::SetUp();
		task.stack = &fakes::caller;
		fakes::caller.flags = 0;
		fakes::caller.restart_block = {};
		fakes::set_current(&task, 0);
		schedules = 0;
		on_schedule = nullptr;
	}
	void TearDown() override
	{
		// No sleeper timer may stay queued once the call returns.
		EXPECT_EQ(cpu_base().clock_base[CLOCK_MONOTONIC].first, nullptr);
		EXPECT_EQ(task.state, TASK_RUNNING);
		on_schedule = nullptr;
		Hrtimer::TearDown();
	}
	// Ticks until the timer wakes the task, or until the tick `limit`.
	void tick_until_woken(ktime_t limit)
	{
		while (task.state != TASK_RUNNING && mono_now < limit)
			tick_at(mono_now + TICK_NSEC);
	}
	// Ticks up to `until`, then a signal arrives and wakes the task.
	void signal_at(ktime_t until)
	{
		while (mono_now + TICK_NSEC <= until)
			tick_at(mono_now + TICK_NSEC);
		set_tsk_thread_flag(&task, TIF_SIGPENDING);
		task.state = TASK_RUNNING;
	}
};

TEST_F(Nanosleep, RunsOutNoEarlierThanAsked)
{
	ktime_t start = mono_now;
	on_schedule = [&] { tick_until_woken(start + NSEC_PER_SEC); };
	timespec req = {0, 3500000}, rem = {7, 7};
	EXPECT_EQ(sys_nanosleep(&req, &rem), 0);
	EXPECT_GE(mono_now, start + 3500000);
	EXPECT_LT(mono_now, start + 3500000 + 2 * TICK_NSEC);
	EXPECT_EQ(schedules, 1);
	EXPECT_EQ(rem.tv_sec, 7); // untouched when the sleep ran out
	EXPECT_EQ(fakes::caller.restart_block.fn, nullptr);
}

TEST_F(Nanosleep, InterruptedRelativeSleepReportsTheRestAndRestartsAbsolute)
{
	ktime_t start = mono_now;
	ktime_t deadline = start + 10000000;
	on_schedule = [&] { signal_at(start + 4000000); };
	timespec req = {0, 10000000}, rem = {};
	EXPECT_EQ(sys_nanosleep(&req, &rem), -ERESTART_RESTARTBLOCK);
	EXPECT_EQ(rem.tv_sec, 0);
	EXPECT_EQ(rem.tv_nsec, deadline - mono_now); // ticks are 999848 ns: about 6 ms left
	EXPECT_GT(rem.tv_nsec, 5000000);

	restart_block *r = &fakes::caller.restart_block;
	EXPECT_EQ(r->fn, hrtimer_nanosleep_restart);
	EXPECT_EQ(r->arg0, (unsigned long)CLOCK_MONOTONIC);
	EXPECT_EQ(r->arg1, (unsigned long)&rem);
	EXPECT_EQ(((u64)r->arg3 << 32) | r->arg2, (u64)deadline); // above 2^32 ns: both words count

	// Interrupted again: the same deadline, the restart put back.
	clear_tsk_thread_flag(&task, TIF_SIGPENDING);
	bool fn_cleared_while_asleep = false;
	on_schedule = [&] {
		fn_cleared_while_asleep = r->fn == do_no_restart_syscall;
		signal_at(start + 7000000);
	};
	EXPECT_EQ(r->fn(r), -ERESTART_RESTARTBLOCK);
	EXPECT_TRUE(fn_cleared_while_asleep);
	EXPECT_EQ(r->fn, hrtimer_nanosleep_restart);
	EXPECT_EQ(rem.tv_nsec, deadline - mono_now);
	EXPECT_GT(rem.tv_nsec, 2000000);
	EXPECT_LT(rem.tv_nsec, 4000000);

	// Left alone, the restart runs out at the first deadline.
	clear_tsk_thread_flag(&task, TIF_SIGPENDING);
	on_schedule = [&] { tick_until_woken(start + NSEC_PER_SEC); };
	EXPECT_EQ(r->fn(r), 0);
	EXPECT_GE(mono_now, deadline);
	EXPECT_LT(mono_now, deadline + 2 * TICK_NSEC);
	EXPECT_EQ(r->fn, do_no_restart_syscall);
}

TEST_F(Nanosleep, InterruptedEdges)
{
	ktime_t start = mono_now;
	timespec req = {0, 5000000}, rem = {9, 9};

	// Absolute: issued again as it was, nothing stored.
	timespec abs_req = to_ts(start + 5000000);
	on_schedule = [&] { signal_at(start + 2000000); };
	EXPECT_EQ(hrtimer_nanosleep(&abs_req, &rem, HRTIMER_MODE_ABS, CLOCK_MONOTONIC), -ERESTARTNOHAND);
	EXPECT_EQ(rem.tv_sec, 9);
	EXPECT_EQ(fakes::caller.restart_block.fn, nullptr);

	// The signal came when no time was left: the call counts as done.
	clear_tsk_thread_flag(&task, TIF_SIGPENDING);
	start = mono_now;
	on_schedule = [&] {
		mono_now = start + 6000000; // no tick ran the timer yet
		set_tsk_thread_flag(&task, TIF_SIGPENDING);
		task.state = TASK_RUNNING;
	};
	EXPECT_EQ(sys_nanosleep(&req, &rem), 0);
	EXPECT_EQ(fakes::caller.restart_block.fn, nullptr);

	// The rest cannot be stored.
	clear_tsk_thread_flag(&task, TIF_SIGPENDING);
	start = mono_now;
	on_schedule = [&] { signal_at(start + 1000000); };
	EXPECT_EQ(sys_nanosleep(&req, (timespec *)bad_user_ptr), -EFAULT);
}

TEST_F(Nanosleep, RefusesBadRequestsWithoutSleeping)
{
	struct {
		timespec req;
		long result;
	} table[] = {{{0, 1000000000}, -EINVAL}, {{-1, 0}, -EINVAL}, {{0, -1}, -EINVAL}};
	for (auto &c : table)
		EXPECT_EQ(sys_nanosleep(&c.req, nullptr), c.result) << c.req.tv_sec << "." << c.req.tv_nsec;
	EXPECT_EQ(sys_nanosleep((timespec *)bad_user_ptr, nullptr), -EFAULT);
	EXPECT_EQ(schedules, 0);

	// The largest valid request sleeps.
	timespec max = {0, 999999999};
	ktime_t start = mono_now;
	on_schedule = [&] { tick_until_woken(start + 2 * NSEC_PER_SEC); };
	EXPECT_EQ(sys_nanosleep(&max, nullptr), 0);
	EXPECT_GE(mono_now, start + 999999999);
}
