// Clock events and the periodic tick: nanosecond-to-tick conversion and its
// clamps, programming in the past, the choice of a CPU's tick device, the
// periodic tick and its one-shot emulation with late ticks, the switch to
// one-shot mode and the hand-over of the jiffies job when a CPU dies.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "fake_printk.h"
#include "hosted.h"
#include "lock_fakes.h"
#include "tick_fakes.h"
#include <kavix/clockchips.h>
#include <kavix/tick.h>
#include <kavix/notifier.h>
#include <kavix/seqlock.h>
#include <kavix/cpumask.h>
#include <kavix/start_kernel.h>
#include <kavix/errno.h>
#include <asm/ptrace.h>

using namespace tickfake;

class ClockEvents : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// CPU 1 has its own copy of the tick device; every other per-CPU
		// variable here is CPU 0's.
		setup_two_cpus();
		tick_init();
	}
	void SetUp() override
	{
		fakes::set_current(nullptr, 0);
		cpu_online_map = cpumask_of_cpu(0);
		cpu_set(1, cpu_online_map);
		do_timer_calls = process_ticks = user_ticks = 0;
		affinity_settable = false;
		pinned.clear();
		interrupted = nullptr;
		printk_log().clear();
	}
	// Both CPUs die: their devices are dropped for good, the next test
	// starts with no tick devices and no tick owner.
	void TearDown() override
	{
		cpu_online_map = CPU_MASK_NONE;
		for (unsigned cpu = 0; cpu < 2; cpu++)
			clockevents_notify(CLOCK_EVT_NOTIFY_CPU_DEAD, &cpu);
		EXPECT_EQ(tick_do_timer_cpu, -1);
		EXPECT_EQ(fakes::spin_depth, 0);
	}
};

TEST_F(ClockEvents, Delta2nsConvertsAndClamps)
{
	clock_event_device pit{};
	pit.mult = 5124677;
	pit.shift = 32;
	struct {
		unsigned long latch, mult;
		int shift;
		unsigned long ns;
	} cases[] = {
		{0x7fff, 5124677, 32, (unsigned long)((0x7fffULL << 32) / 5124677)}, // the PIT's range
		{0xf, 5124677, 32, 12571},
		{1, 5124677, 32, 1000},            // never below a microsecond
		{0, 5124677, 32, 1000},
		{0xffffffff, 1, 8, 0x7fffffff},    // nor above 31 bits
		{3000, 3, 0, 1000},
		{3000000, 3, 0, 1000000},
	};
	for (auto &c : cases) {
		pit.mult = c.mult;
		pit.shift = c.shift;
		EXPECT_EQ(clockevent_delta2ns(c.latch, &pit), c.ns) << c.latch;
	}
	EXPECT_EQ((0x7fffULL << 32) / 5124677, 27461866ULL);
}

TEST_F(ClockEvents, ProgramEventConvertsClampsAndRefusesThePast)
{
	FakeDev *f = make_dev("prog", CLOCK_EVT_FEAT_ONESHOT, 1, CPU_MASK_NONE);
	clock_event_device *d = &f->dev;
	d->mode = CLOCK_EVT_MODE_ONESHOT;
	d->next_event = 42;

	EXPECT_EQ(clockevents_program_event(d, 1000, 1000), -ETIME) << "now is already too late";
	EXPECT_EQ(clockevents_program_event(d, 999, 1000), -ETIME);
	EXPECT_EQ(d->next_event, 42) << "a refused event is not stored";
	EXPECT_TRUE(f->programmed.empty());

	EXPECT_EQ(clockevents_program_event(d, -5, 0), -ETIME);
	EXPECT_EQ(clockevents_program_event(d, -6, 0), -ETIME);
	EXPECT_EQ(printk_log(), "WARNING: at kernel/time/clockevents:82 clockevents_program_event()\n")
		<< "warned once";

	struct {
		s64 delta;
		unsigned long ticks;
	} cases[] = {
		{1000000, (unsigned long)((1000000ULL * 5124677) >> 32)}, // 1 ms: 1193 ticks
		{1, (unsigned long)(((u64)d->min_delta_ns * 5124677) >> 32)},
		{1000000000, (unsigned long)(((u64)d->max_delta_ns * 5124677) >> 32)},
	};
	for (auto &c : cases) {
		f->programmed.clear();
		ASSERT_EQ(clockevents_program_event(d, 5000 + c.delta, 5000), 0);
		ASSERT_EQ(f->programmed.size(), 1u);
		EXPECT_EQ(f->programmed[0], c.ticks) << c.delta;
		EXPECT_EQ(d->next_event, 5000 + c.delta);
	}
	EXPECT_EQ(cases[0].ticks, 1193ul);
	EXPECT_EQ(cases[2].ticks, 0x7ffful - 1) << "the top of the range rounds down one tick";

	// A shut-down device only remembers the time.
	f->programmed.clear();
	d->mode = CLOCK_EVT_MODE_SHUTDOWN;
	EXPECT_EQ(clockevents_program_event(d, 9000, 5000), 0);
	EXPECT_EQ(d->next_event, 9000);
	EXPECT_TRUE(f->programmed.empty());
}

TEST_F(ClockEvents, FirstDeviceStartsThePeriodicTick)
{
	FakeDev *f = make_dev("pit", CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_ONESHOT, 0, cpumask_of_cpu(0));
	clockevents_register_device(&f->dev);

	struct tick_device *td = tick_get_device(0);
	EXPECT_EQ(td->evtdev, &f->dev);
	EXPECT_EQ(td->mode, TICKDEV_MODE_PERIODIC);
	EXPECT_EQ(f->modes, (std::vector<int>{CLOCK_EVT_MODE_SHUTDOWN, CLOCK_EVT_MODE_PERIODIC}));
	EXPECT_EQ(tick_do_timer_cpu, 0);
	EXPECT_EQ(tick_period, 1000000) << "the hardware period, not the conversions' 999848";
	EXPECT_EQ(tick_next_period, now_ns);
	EXPECT_TRUE(tick_is_oneshot_available());

	for (int i = 0; i < 3; i++)
		f->dev.event_handler(&f->dev);
	EXPECT_EQ(do_timer_calls, 3);
	EXPECT_EQ(process_ticks, 3);
	EXPECT_EQ(user_ticks, 0);
	// A tick that interrupted user mode is charged as such.
	pt_regs user{};
	user.xcs = 0x73;
	interrupted = &user;
	f->dev.event_handler(&f->dev);
	interrupted = nullptr;
	EXPECT_EQ(user_ticks, 1);
	EXPECT_EQ(tick_next_period, now_ns + 4 * 1000000);

	// CPU 1 takes no device of CPU 0, and does not own jiffies when it
	// gets its own.
	fakes::set_current(nullptr, 1);
	FakeDev *g = make_dev("lapic1", CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_ONESHOT, 100, cpumask_of_cpu(1));
	clockevents_register_device(&g->dev);
	EXPECT_EQ(tick_get_device(1)->evtdev, &g->dev);
	EXPECT_EQ(tick_get_device(0)->evtdev, &f->dev);
	g->dev.event_handler(&g->dev);
	EXPECT_EQ(do_timer_calls, 4);
	EXPECT_EQ(process_ticks, 5);

	// When CPU 0 dies the job passes to the first CPU still online.
	cpu_clear(0, cpu_online_map);
	unsigned cpu0 = 0;
	clockevents_notify(CLOCK_EVT_NOTIFY_CPU_DEAD, &cpu0);
	EXPECT_EQ(tick_do_timer_cpu, 1);
	EXPECT_EQ(tick_get_device(0)->evtdev, nullptr);
	EXPECT_EQ(f->dev.mode, CLOCK_EVT_MODE_UNUSED);
	EXPECT_EQ(f->modes.back(), CLOCK_EVT_MODE_PERIODIC) << "a dead CPU's hardware is not touched";
}

TEST_F(ClockEvents, BetterDeviceReplacesOnlyIfItCanDoAsMuch)
{
	cpumask_t cpu0 = cpumask_of_cpu(0);
	FakeDev *a = make_dev("a", CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_ONESHOT, 100, cpu0);
	FakeDev *b = make_dev("b-periodic-only", CLOCK_EVT_FEAT_PERIODIC, 300, cpu0);
	FakeDev *c = make_dev("c-equal", CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_ONESHOT, 100, cpu0);
	FakeDev *d = make_dev("d-better", CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_ONESHOT, 200, cpu0);

	clockevents_register_device(&a->dev);
	clockevents_register_device(&b->dev);
	clockevents_register_device(&c->dev);
	EXPECT_EQ(tick_get_device(0)->evtdev, &a->dev);
	// No tick device for want of one-shot mode, b is the best broadcast
	// device so far: taken, and stopped while no CPU needs it.
	EXPECT_TRUE(tick_is_broadcast_device(&b->dev));
	EXPECT_EQ(b->dev.mode, CLOCK_EVT_MODE_SHUTDOWN);

	clockevents_register_device(&d->dev);
	EXPECT_EQ(tick_get_device(0)->evtdev, &d->dev);
	EXPECT_EQ(d->dev.mode, CLOCK_EVT_MODE_PERIODIC);
	// The old one is given back, harmless, for a later user.
	EXPECT_EQ(a->dev.mode, CLOCK_EVT_MODE_UNUSED);
	EXPECT_EQ(a->dev.event_handler, clockevents_handle_noop);
	EXPECT_EQ(tick_do_timer_cpu, 0) << "the job stays";
}

TEST_F(ClockEvents, GlobalDeviceNeedsAMovableLineAndNoLocalDevice)
{
	// A device of several CPUs whose interrupt cannot be pinned would tick
	// wherever its line goes: not a tick device.
	cpumask_t both = cpumask_of_cpu(0);
	cpu_set(1, both);
	FakeDev *fixed = make_dev("global-fixed", CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_ONESHOT, 50, both);
	fixed->dev.irq = 8;
	clockevents_register_device(&fixed->dev);
	EXPECT_EQ(tick_get_device(0)->evtdev, nullptr);
	EXPECT_EQ(fixed->dev.mode, CLOCK_EVT_MODE_UNUSED);
	EXPECT_EQ(tick_do_timer_cpu, -1);

	// One whose line can move is taken and pinned to this CPU...
	affinity_settable = true;
	FakeDev *movable = make_dev("global", CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_ONESHOT, 50, both);
	movable->dev.irq = 2;
	clockevents_register_device(&movable->dev);
	EXPECT_EQ(tick_get_device(0)->evtdev, &movable->dev);
	EXPECT_EQ(pinned, (std::vector<std::pair<unsigned, unsigned long>>{{2u, 1ul}}));

	// ...and a local device replaces it, but never the other way round.
	FakeDev *local = make_dev("local", CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_ONESHOT, 60, cpumask_of_cpu(0));
	clockevents_register_device(&local->dev);
	EXPECT_EQ(tick_get_device(0)->evtdev, &local->dev);
	FakeDev *better = make_dev("global-better", CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_ONESHOT, 500, both);
	clockevents_register_device(&better->dev);
	EXPECT_EQ(tick_get_device(0)->evtdev, &local->dev);
}

TEST_F(ClockEvents, OneShotDeviceEmulatesThePeriodAndCountsLateTicks)
{
	FakeDev *f = make_dev("oneshot", CLOCK_EVT_FEAT_ONESHOT, 10, cpumask_of_cpu(0));
	clockevents_register_device(&f->dev);
	EXPECT_EQ(f->dev.mode, CLOCK_EVT_MODE_ONESHOT);
	// The first period would start now, too late to program: the device
	// is set for the one after.
	ASSERT_EQ(f->programmed.size(), 1u);
	EXPECT_EQ(f->programmed[0], 1193ul);
	ktime_t first = f->dev.next_event;
	EXPECT_EQ(first, now_ns + 1000000);

	now_ns = first;
	f->programmed.clear();
	f->dev.event_handler(&f->dev);
	EXPECT_EQ(do_timer_calls, 1);
	EXPECT_EQ(f->dev.next_event, first + 1000000);
	EXPECT_EQ(f->programmed.size(), 1u);

	// The next tick comes late: the programming fails twice; each missed
	// period is counted before the next one is programmed.
	now_ns = f->dev.next_event;
	f->fail_next = 2;
	f->dev.event_handler(&f->dev);
	EXPECT_EQ(do_timer_calls, 1 + 1 + 2);
	EXPECT_EQ(process_ticks, 4);
	EXPECT_EQ(f->dev.next_event, first + 4 * 1000000);
}

TEST_F(ClockEvents, SwitchToOneShotNeedsACapableDevice)
{
	EXPECT_EQ(tick_switch_to_oneshot(nullptr), -EINVAL);
	EXPECT_EQ(printk_log(), "<6>Clockevents: could not switch to one-shot mode: no tick device\n");

	FakeDev *p = make_dev("periodic", CLOCK_EVT_FEAT_PERIODIC, 10, cpumask_of_cpu(0));
	clockevents_register_device(&p->dev);
	printk_log().clear();
	EXPECT_EQ(tick_switch_to_oneshot(nullptr), -EINVAL);
	EXPECT_EQ(printk_log(),
		  "<6>Clockevents: could not switch to one-shot mode: periodic does not support one-shot mode.\n");
	EXPECT_FALSE(tick_is_oneshot_available());

	FakeDev *o = make_dev("capable", CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_ONESHOT, 20, cpumask_of_cpu(0));
	clockevents_register_device(&o->dev);
	ASSERT_EQ(tick_get_device(0)->evtdev, &o->dev);
	EXPECT_EQ(tick_init_highres(), 0);
	EXPECT_EQ(tick_get_device(0)->mode, TICKDEV_MODE_ONESHOT);
	EXPECT_EQ(o->dev.mode, CLOCK_EVT_MODE_ONESHOT);
	EXPECT_EQ(o->dev.event_handler, hrtimer_interrupt);

	// Forced programming of a time already past lands min_delta ahead.
	o->programmed.clear();
	EXPECT_EQ(tick_program_event(now_ns - 5, 0), -ETIME);
	EXPECT_EQ(tick_program_event(now_ns - 5, 1), 0);
	EXPECT_EQ(o->dev.next_event, now_ns + (ktime_t)o->dev.min_delta_ns);
	ASSERT_EQ(o->programmed.size(), 1u);
	EXPECT_EQ(o->programmed[0], 0xful - 1);

	// A device too slow to meet min_delta: each further forced retry
	// doubles the margin, so the loop ends (here at the fourth retry).
	o->programmed.clear();
	o->fail_next = 3;
	ktime_t start = now_ns;
	EXPECT_EQ(tick_program_event(now_ns - 5, 1), 0);
	EXPECT_EQ(now_ns, start + 3 * 1000000);
	EXPECT_EQ(o->dev.next_event, now_ns + 8 * (ktime_t)o->dev.min_delta_ns);
	EXPECT_EQ(o->programmed.size(), 1u);
}
