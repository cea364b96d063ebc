// The timer wheel driven by a hand-moved jiffies: timers at every distance
// fire once, at their jiffy and in order, across all cascade levels and the
// 32-bit wrap; deletion, re-arming, rounding, next-expiry search, CPU
// migration and the load average.
#include <gtest/gtest.h>
#include <algorithm>
#include <csignal>
#include <vector>

#include "hosted.h"
#include "time_fakes.h"
#include <kavix/timer.h>
#include <kavix/sched.h>
#include <kavix/time.h>
#include <kavix/interrupt.h>
#include <kavix/notifier.h>
#include <kavix/start_kernel.h>
#include <kavix/errno.h>
#include <kavix/cpumask.h>
#include <kavix/preempt.h>
#include <kavix/ve.h>
#include <kavix/kstat_glob.h>

static unsigned long fake_nr_active, fake_nr_unint;
// One container whose tasks the load test sets; the host has none.
static struct ve_struct container;
static int container_running, container_unint;
extern "C" {
unsigned long nr_active(void) { return fake_nr_active; }
unsigned long nr_uninterruptible(void) { return fake_nr_unint; }
int nr_running_ve(struct ve_struct *ve) { return ve == &container ? container_running : 0; }
int nr_uninterruptible_ve(struct ve_struct *ve) { return ve == &container ? container_unint : 0; }
}

namespace {

struct Fired {
	unsigned long id;
	unsigned long at; // jiffies when it ran
};
std::vector<Fired> fired;

void record(unsigned long id) { fired.push_back({id, jiffies}); }

void run_softirq() { softirq_vec[TIMER_SOFTIRQ].action(&softirq_vec[TIMER_SOFTIRQ]); }

class Wheel : public ::testing::Test {
protected:
	void SetUp() override
	{
		static bool booted = (init_timers(), true);
		(void)booted;
		timefake::reset();
		fired.clear();
	}
	void TearDown() override { EXPECT_EQ(timefake::locks_held, 0); }

	// Restarts the wheel with jiffies at start.
	static void start_at(unsigned long start)
	{
		jiffies_64 = start;
		ASSERT_EQ(init_timers_cpu(0), 0);
	}
	// One softirq run per jiffy, as the tick would.
	static void step_to(unsigned long target)
	{
		while (jiffies != target) {
			jiffies_64++;
			run_softirq();
		}
	}
	// Jiffies jump (skipped ticks); one softirq run catches up.
	static void jump_to(unsigned long target)
	{
		jiffies_64 += (unsigned long)(target - jiffies);
		run_softirq();
	}
};

TEST_F(Wheel, TimersAtEveryDistanceFireOnceAtTheirJiffyAcrossCascades)
{
	// Start a little before a level-4 boundary and the 32-bit wrap, so
	// every level cascades within the run.
	const unsigned long start = 0xFFFFFFFFUL - 300;
	start_at(start);
	const unsigned long distances[] = {
		1, 2, 254, 255, 256, 257, 300, 301, 511, 512, 1000, 16383, 16384, 16385, 70000,
		(1UL << 20) - 1, 1UL << 20, (1UL << 20) + 1, 3000000, (1UL << 26) - 1, 1UL << 26, (1UL << 26) + 1,
	};
	std::vector<timer_list> timers(std::size(distances));
	for (size_t i = 0; i < timers.size(); i++) {
		setup_timer(&timers[i], record, i);
		timers[i].expires = start + distances[i];
		add_timer(&timers[i]);
		EXPECT_TRUE(timer_pending(&timers[i]));
	}

	// Step the first stretch jiffy by jiffy, then jump between timers.
	step_to(start + 20000);
	for (size_t i = 0; i < timers.size(); i++) {
		if (distances[i] <= 20000)
			continue;
		jump_to(start + distances[i] - 1);
		step_to(start + distances[i] + 2);
	}

	ASSERT_EQ(fired.size(), timers.size());
	for (size_t i = 0; i < fired.size(); i++) {
		EXPECT_EQ(fired[i].id, i) << "in order of expiry";
		EXPECT_EQ(fired[i].at, start + distances[i]) << "distance " << distances[i];
		EXPECT_FALSE(timer_pending(&timers[i]));
		EXPECT_EQ(timers[i].entry.prev, LIST_POISON2);
	}
}

TEST_F(Wheel, CatchingUpManyJiffiesRunsEverythingInOrder)
{
	const unsigned long start = 1000;
	start_at(start);
	std::vector<timer_list> timers(40);
	std::vector<unsigned long> want;
	for (size_t i = 0; i < timers.size(); i++) {
		// Spread over tv1..tv3 and deliberately not sorted by creation.
		unsigned long d = (i * 7919UL) % 300000 + 1;
		setup_timer(&timers[i], record, d);
		timers[i].expires = start + d;
		add_timer(&timers[i]);
		want.push_back(d);
	}
	jump_to(start + 300001);
	std::stable_sort(want.begin(), want.end());
	ASSERT_EQ(fired.size(), want.size());
	for (size_t i = 0; i < want.size(); i++)
		EXPECT_EQ(fired[i].id, want[i]);
}

TEST_F(Wheel, EqualExpiriesFireInInsertionOrderAndPastTimersAtTheNextJiffy)
{
	start_at(5000);
	timer_list a, b, c, past;
	setup_timer(&a, record, 1);
	setup_timer(&b, record, 2);
	setup_timer(&c, record, 3);
	setup_timer(&past, record, 4);
	mod_timer(&a, 5300);
	mod_timer(&b, 5300);
	mod_timer(&c, 5300);
	mod_timer(&past, 4000); // long gone
	step_to(5001);
	ASSERT_EQ(fired.size(), 1u);
	EXPECT_EQ(fired[0].id, 4u);
	EXPECT_EQ(fired[0].at, 5001u);
	step_to(5300);
	ASSERT_EQ(fired.size(), 4u);
	EXPECT_EQ(fired[1].id, 1u);
	EXPECT_EQ(fired[2].id, 2u);
	EXPECT_EQ(fired[3].id, 3u);
}

TEST_F(Wheel, ModTimerMovesAPendingTimerAndSkipsWorkForTheSameExpiry)
{
	start_at(100);
	timer_list t;
	setup_timer(&t, record, 9);
	EXPECT_EQ(mod_timer(&t, 400), 0) << "was not pending";
	long calls = timefake::lock_calls;
	EXPECT_EQ(mod_timer(&t, 400), 1);
	EXPECT_EQ(timefake::lock_calls, calls) << "same expiry: no locking";
	EXPECT_EQ(mod_timer(&t, 200), 1) << "was pending";
	step_to(199);
	EXPECT_TRUE(fired.empty());
	step_to(200);
	ASSERT_EQ(fired.size(), 1u);
	step_to(500);
	EXPECT_EQ(fired.size(), 1u) << "moved, not duplicated";
}

TEST_F(Wheel, DeletedTimersNeverFire)
{
	start_at(0);
	timer_list t, u;
	setup_timer(&t, record, 1);
	setup_timer(&u, record, 2);
	EXPECT_EQ(del_timer(&t), 0);
	mod_timer(&t, 50);
	mod_timer(&u, 20000); // in tv2: deleted before its cascade
	EXPECT_EQ(del_timer(&t), 1);
	EXPECT_FALSE(timer_pending(&t));
	EXPECT_EQ(del_timer(&t), 0);
	EXPECT_EQ(del_timer_sync(&u), 1);
	EXPECT_EQ(del_timer_sync(&u), 0);
	step_to(20100);
	EXPECT_TRUE(fired.empty());
}

timer_list self_timer;
int self_runs;
int try_del_result;

void periodic(unsigned long limit)
{
	record(limit);
	try_del_result = try_to_del_timer_sync(&self_timer);
	if (++self_runs < (int)limit)
		mod_timer(&self_timer, jiffies + 10);
}

TEST_F(Wheel, ATimerRearmsItselfAndCannotSyncDeleteItselfWhileRunning)
{
	start_at(77);
	self_runs = 0;
	setup_timer(&self_timer, periodic, 3);
	mod_timer(&self_timer, 80);
	step_to(200);
	ASSERT_EQ(fired.size(), 3u);
	EXPECT_EQ(fired[0].at, 80u);
	EXPECT_EQ(fired[1].at, 90u);
	EXPECT_EQ(fired[2].at, 100u);
	EXPECT_EQ(try_del_result, -1) << "its function is running";
	EXPECT_EQ(try_to_del_timer_sync(&self_timer), 0);
}

void unbalanced(unsigned long) { add_preempt_count(1); }

TEST_F(Wheel, AFunctionThatLeavesThePreemptionCountChangedStopsTheKernel)
{
	start_at(10);
	timer_list t;
	setup_timer(&t, unbalanced, 0);
	mod_timer(&t, 11);
	EXPECT_EXIT(step_to(11), ::testing::KilledBySignal(SIGILL), "");
}

TEST_F(Wheel, RoundingToWholeSeconds)
{
	start_at(10000);
	struct Case {
		unsigned long j;
		int cpu;
		unsigned long want;
	} cases[] = {
		{12249, 0, 12000},  // just under a quarter second past: down
		{12250, 0, 13000},  // a quarter second: up
		{12999, 0, 13000},
		{13000, 0, 13000},
		{10249, 0, 10249},  // rounding down would land in the past: unchanged
		{10000, 0, 10000},
		{12243, 2, 11994},  // CPU 2 rounds 6 jiffies earlier
		{12244, 2, 12994},
		{12999, 31, 12907},
	};
	for (auto &c : cases)
		EXPECT_EQ(__round_jiffies(c.j, c.cpu), c.want) << c.j << " cpu " << c.cpu;
	EXPECT_EQ(round_jiffies(12249), 12000u);
	EXPECT_EQ(__round_jiffies_relative(2249, 0), 2000u);
	EXPECT_EQ(round_jiffies_relative(2250), 3000u);
	EXPECT_EQ(round_jiffies_relative(100), 100u);

	// Across the wrap: "in the past" is judged in wrapping arithmetic.
	start_at(0xFFFFFF00UL);
	EXPECT_EQ(__round_jiffies(0xFFFFFF00UL + 2000, 0), (0xFFFFFF00UL + 2000) - ((0xFFFFFF00UL + 2000) % 1000) + 1000);
}

TEST_F(Wheel, NextTimerInterruptFindsTheEarliestNonDeferrableTimer)
{
	start_at(3000);
	EXPECT_EQ(get_next_timer_interrupt(3000), 3000 + 0x3FFFFFFFUL) << "nothing queued";

	timer_list lazy, near, far;
	init_timer_deferrable(&lazy);
	lazy.function = record;
	mod_timer(&lazy, 3010);
	EXPECT_EQ(get_next_timer_interrupt(3000), 3000 + 0x3FFFFFFFUL) << "deferrable timers do not wake";

	setup_timer(&far, record, 0);
	mod_timer(&far, 3000 + 5000); // tv2
	EXPECT_EQ(get_next_timer_interrupt(3000), 8000u);

	setup_timer(&near, record, 0);
	mod_timer(&near, 3100);
	EXPECT_EQ(get_next_timer_interrupt(3000), 3100u);
	EXPECT_EQ(get_next_timer_interrupt(3200), 3200u) << "already due: now";

	del_timer(&near);
	del_timer(&far);
	del_timer(&lazy);
}

TEST_F(Wheel, ADeadCpusTimersMoveToThisCpu)
{
	start_at(600);
	ASSERT_EQ(timer_cpu_notify(nullptr, 3 /* up-prepare */, (void *)1), NOTIFY_OK);
	timer_list a, b;
	setup_timer(&a, record, 1);
	setup_timer(&b, record, 2);
	a.expires = 610;
	b.expires = 600 + 40000;
	add_timer_on(&a, 1);
	add_timer_on(&b, 1);

	cpus_clear(cpu_online_map);
	cpu_set(0, cpu_online_map);
	ASSERT_EQ(timer_cpu_notify(nullptr, 7 /* dead */, (void *)1), NOTIFY_OK);
	step_to(610);
	ASSERT_EQ(fired.size(), 1u);
	EXPECT_EQ(fired[0].id, 1u);
	jump_to(600 + 40000);
	ASSERT_EQ(fired.size(), 2u);

	timefake::fail_alloc = true;
	EXPECT_EQ(init_timers_cpu(2), -ENOMEM);
	EXPECT_EQ(timer_cpu_notify(nullptr, 3, (void *)2), NOTIFY_BAD);
	timefake::fail_alloc = false;
	EXPECT_EQ(init_timers_cpu(2), 0);
}

TEST_F(Wheel, ProcessTimesRaiseTheTimerSoftirq)
{
	unsigned int before = local_softirq_pending();
	(void)before;
	update_process_times(0);
	EXPECT_TRUE(local_softirq_pending() & (1u << TIMER_SOFTIRQ));
}

TEST(LoadAverage, SamplesEvery5001TicksEvenWhenTicksAreSkipped)
{
	timekeeping_init();
	for (auto &a : avenrun)
		a = 0;
	fake_nr_active = 1;
	u64 j0 = jiffies_64;

	for (int i = 0; i < 5001; i++)
		do_timer(1);
	EXPECT_EQ(jiffies_64, j0 + 5001);
	EXPECT_EQ(avenrun[0], 0u) << "not yet";
	do_timer(1);
	EXPECT_EQ(avenrun[0], (unsigned long)(2048 * (2048 - 1884)) >> 11);
	EXPECT_EQ(avenrun[1], (unsigned long)(2048 * (2048 - 2014)) >> 11);
	EXPECT_EQ(avenrun[2], (unsigned long)(2048 * (2048 - 2037)) >> 11);

	// 10 ticks at a time: still one sample per 5001 ticks.
	unsigned long prev = avenrun[0];
	int samples = 0;
	for (int i = 0; i < 1500; i++) {
		do_timer(10);
		if (avenrun[0] != prev)
			samples++;
		prev = avenrun[0];
	}
	EXPECT_EQ(samples, 15000 / 5001);

	// A long idle gap of many periods samples once per period.
	for (auto &a : avenrun)
		a = 0;
	fake_nr_active = 4;
	do_timer(5001 * 3);
	unsigned long want = 0;
	for (int i = 0; i < 3; i++)
		want = calc_load_step(want, EXP_1, 4 * FIXED_1);
	EXPECT_EQ(avenrun[0], want);

	// Converges towards the number of active tasks.
	for (int i = 0; i < 200; i++)
		do_timer(5001);
	EXPECT_EQ(LOAD_INT(avenrun[0]), 3u);
	EXPECT_GE(LOAD_FRAC(avenrun[0]), 95u);
	fake_nr_active = 0;
}

} // namespace

// msleep asks for the time in jiffies plus the partly gone current tick, so
// even 0 ms sleeps one jiffy.
TEST(Msleep, AsksForOneJiffyMoreThanTheTime)
{
	struct {
		unsigned int ms;
		long expected;
	} cases[] = {{0, 1}, {1, 2}, {10, 11}, {1000, 1001}};
	for (auto c : cases) {
		timefake::reset();
		msleep(c.ms);
		ASSERT_EQ(timefake::sleeps, 1) << c.ms;
		EXPECT_EQ(timefake::slept_timeouts[0], c.expected) << c.ms;
	}
	// The interruptible form looks at the current task's pending signals.
	static task_struct task;
	task.stack = kt_current_thread_info;
	struct task_struct *saved = kt_current_thread_info->task;
	kt_current_thread_info->task = &task;
	timefake::reset();
	EXPECT_EQ(msleep_interruptible(10), 0UL);
	EXPECT_EQ(timefake::slept_timeouts[0], 11);
	set_tsk_thread_flag(&task, TIF_SIGPENDING);
	timefake::reset();
	EXPECT_EQ(msleep_interruptible(10), jiffies_to_msecs(11));
	EXPECT_EQ(timefake::sleeps, 0);
	clear_tsk_thread_flag(&task, TIF_SIGPENDING);
	kt_current_thread_info->task = saved;
}

TEST(LoadAverage, EnvironmentsAndUninterruptibleSleepersHaveTheirOwnAverages)
{
	timekeeping_init();
	for (auto &a : avenrun)
		a = 0;
	list_add(&ve0.ve_list, &ve_list_head);
	list_add_tail(&container.ve_list, &ve_list_head);
	fake_nr_active = 5;
	container_running = 2;
	container_unint = 1;
	fake_nr_unint = 4;

	do_timer(5001); // one sample, wherever the counter stood
	const unsigned long exp[3] = {EXP_1, EXP_5, EXP_15};
	for (int i = 0; i < 3; i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(container.avenrun[i], calc_load_step(0, exp[i], 3 * FIXED_1));
		EXPECT_EQ(ve0.avenrun[i], 0u) << "the host environment's tasks are not the container's";
		EXPECT_EQ(kstat_glob.nr_unint_avg[i], calc_load_step(0, exp[i], 4 * FIXED_1));
		EXPECT_EQ(avenrun[i], calc_load_step(0, exp[i], 5 * FIXED_1));
	}
	// The next sample decays from there.
	container_running = container_unint = 0;
	do_timer(5001);
	EXPECT_EQ(container.avenrun[0], calc_load_step(calc_load_step(0, EXP_1, 3 * FIXED_1), EXP_1, 0));
	EXPECT_EQ(timefake::locks_held, 0);

	list_del(&container.ve_list);
	list_del(&ve0.ve_list);
	fake_nr_active = fake_nr_unint = 0;
}
