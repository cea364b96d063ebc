// Tick broadcast on two fake CPUs: the choice of the broadcast device (never
// one that stops in deep idle), dummy per-CPU devices fed by the periodic
// broadcast, CPUs switching to it and back (and for good), an offline CPU
// refused, and the one-shot broadcast that wakes each sleeping CPU at its
// own next event, exactly-due ones included.
#include <gtest/gtest.h>

#include "fake_printk.h"
#include "hosted.h"
#include "lock_fakes.h"
#include "tick_fakes.h"
#include <kavix/clockchips.h>
#include <kavix/tick.h>
#include <kavix/start_kernel.h>

using namespace tickfake;

namespace {

constexpr unsigned LOCAL = CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_C3STOP;

cpumask_t both()
{
	cpumask_t m = cpumask_of_cpu(0);
	cpu_set(1, m);
	return m;
}

// One program, one machine: the broadcast device and its mode live for the
// whole run, so the cases build on each other in order.
class TickBroadcast : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		setup_two_cpus();
		tick_init();
	}
	void SetUp() override
	{
		fakes::set_current(nullptr, 0);
		cpu_online_map = both();
		printk_log().clear();
	}
	void TearDown() override { EXPECT_EQ(fakes::spin_depth, 0); }
	// A device of cpu's own, registered on that CPU.
	static FakeDev *local(int cpu, const char *name, unsigned features)
	{
		fakes::set_current(nullptr, cpu);
		FakeDev *d = make_dev(name, features, 100, cpumask_of_cpu(cpu));
		clockevents_register_device(&d->dev);
		fakes::set_current(nullptr, 0);
		return d;
	}
	static FakeDev *bc, *dummy0, *dummy1;
};
FakeDev *TickBroadcast::bc, *TickBroadcast::dummy0, *TickBroadcast::dummy1;

TEST_F(TickBroadcast, ChoiceOfTheDevice)
{
	// A global device whose line cannot move to a CPU is nobody's tick
	// device: it becomes the broadcast device, stopped while unneeded.
	affinity_settable = false;
	bc = make_dev("hpet", CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_ONESHOT, 50, both());
	clockevents_register_device(&bc->dev);
	EXPECT_TRUE(tick_is_broadcast_device(&bc->dev));
	EXPECT_EQ(bc->dev.mode, CLOCK_EVT_MODE_SHUTDOWN);

	// A better one that stops in deep idle is never taken; a worse one
	// neither.
	FakeDev *stops = make_dev("stops", LOCAL, 1000, both());
	clockevents_register_device(&stops->dev);
	FakeDev *worse = make_dev("pit", CLOCK_EVT_FEAT_PERIODIC, 10, both());
	clockevents_register_device(&worse->dev);
	EXPECT_TRUE(tick_is_broadcast_device(&bc->dev));
	EXPECT_FALSE(tick_is_broadcast_device(&stops->dev));
	EXPECT_FALSE(tick_is_broadcast_device(nullptr));
	EXPECT_EQ(stops->dev.mode, CLOCK_EVT_MODE_UNUSED);
}

TEST_F(TickBroadcast, DummyDevicesAreFedByThePeriodicBroadcast)
{
	dummy0 = local(0, "lapic0", LOCAL | CLOCK_EVT_FEAT_DUMMY);
	dummy1 = local(1, "lapic1", LOCAL | CLOCK_EVT_FEAT_DUMMY);
	EXPECT_EQ(tick_get_broadcast_mask()->bits[0], 3ul);
	EXPECT_EQ(bc->dev.mode, CLOCK_EVT_MODE_PERIODIC);
	EXPECT_EQ(dummy0->dev.event_handler, tick_handle_periodic);
	EXPECT_TRUE(dummy0->modes.empty() || dummy0->modes.back() != CLOCK_EVT_MODE_PERIODIC)
		<< "a dummy device is never started";

	// One broadcast tick on CPU 0: its own tick runs here, CPU 1's goes
	// through the broadcast operation; an offline CPU gets none.
	int ticks = do_timer_calls, processes = process_ticks;
	bc->dev.event_handler(&bc->dev);
	EXPECT_EQ(do_timer_calls, ticks + 1);
	EXPECT_EQ(process_ticks, processes + 1);
	EXPECT_EQ(dummy1->broadcasts, (std::vector<unsigned long>{2ul}));
	cpu_clear(1, cpu_online_map);
	bc->dev.event_handler(&bc->dev);
	EXPECT_EQ(dummy1->broadcasts.size(), 1u);
}

TEST_F(TickBroadcast, OnOffAndForce)
{
	// CPU 0 swaps its dummy for a working device that stops in deep idle.
	fakes::set_current(nullptr, 0);
	FakeDev *own0 = make_dev("c3stop0", LOCAL, 200, cpumask_of_cpu(0));
	clockevents_register_device(&own0->dev);
	ASSERT_EQ(tick_get_device(0)->evtdev, &own0->dev);
	EXPECT_EQ(own0->dev.mode, CLOCK_EVT_MODE_PERIODIC);
	// It may stop in deep idle: CPU 0 stays on the broadcast until told.
	EXPECT_EQ(tick_get_broadcast_mask()->bits[0], 3ul);

	int cpu = 0;
	clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_OFF, &cpu);
	EXPECT_EQ(tick_get_broadcast_mask()->bits[0], 2ul);
	EXPECT_EQ(own0->dev.mode, CLOCK_EVT_MODE_PERIODIC);
	clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_ON, &cpu);
	EXPECT_EQ(tick_get_broadcast_mask()->bits[0], 3ul);
	EXPECT_EQ(own0->dev.mode, CLOCK_EVT_MODE_SHUTDOWN);
	clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_OFF, &cpu);
	EXPECT_EQ(tick_get_broadcast_mask()->bits[0], 2ul);
	EXPECT_EQ(own0->dev.mode, CLOCK_EVT_MODE_PERIODIC);

	// Forced: for good, the device is a dummy from now on.
	clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_FORCE, &cpu);
	EXPECT_EQ(tick_get_broadcast_mask()->bits[0], 3ul);
	EXPECT_TRUE(own0->dev.features & CLOCK_EVT_FEAT_DUMMY);
	clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_OFF, &cpu);
	EXPECT_EQ(tick_get_broadcast_mask()->bits[0], 3ul) << "a dummy stays on the broadcast";

	// A CPU that is offline is refused.
	cpu_clear(1, cpu_online_map);
	int one = 1;
	clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_OFF, &one);
	EXPECT_EQ(printk_log(), "<3>tick-braodcast: ignoring broadcast for offline CPU #1\n");
}

TEST_F(TickBroadcast, OneShotWakesEachSleeperAtItsEvent)
{
	// Two CPUs with working one-shot devices that stop in deep idle.
	fakes::set_current(nullptr, 0);
	FakeDev *d0 = make_dev("os0", LOCAL, 300, cpumask_of_cpu(0));
	clockevents_register_device(&d0->dev);
	fakes::set_current(nullptr, 1);
	FakeDev *d1 = make_dev("os1", LOCAL, 300, cpumask_of_cpu(1));
	clockevents_register_device(&d1->dev);
	ASSERT_EQ(tick_get_device(0)->evtdev, &d0->dev);
	ASSERT_EQ(tick_get_device(1)->evtdev, &d1->dev);
	// CPU 0 switches itself; CPU 1's device is set up by name (this-CPU
	// variables are CPU 0's in unit tests).
	fakes::set_current(nullptr, 0);
	ASSERT_EQ(tick_switch_to_oneshot(count_event), 0);
	tick_get_device(1)->mode = TICKDEV_MODE_ONESHOT;
	d1->dev.event_handler = count_event;
	clockevents_set_mode(&d1->dev, CLOCK_EVT_MODE_ONESHOT);
	EXPECT_EQ(bc->dev.mode, CLOCK_EVT_MODE_ONESHOT);
	EXPECT_EQ(bc->dev.next_event, KTIME_MAX);

	// CPU 0 sleeps until +5 ms, CPU 1 until +10 ms: the broadcast device
	// is set for the earlier, and not moved for the later.
	ktime_t t0 = now_ns;
	fakes::set_current(nullptr, 0);
	ASSERT_EQ(tick_program_event(t0 + 5000000, 0), 0);
	clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_ENTER, nullptr);
	EXPECT_EQ(d0->dev.mode, CLOCK_EVT_MODE_SHUTDOWN);
	EXPECT_EQ(bc->dev.next_event, t0 + 5000000);
	fakes::set_current(nullptr, 1);
	ASSERT_EQ(clockevents_program_event(&d1->dev, t0 + 10000000, now_ns), 0);
	clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_ENTER, nullptr);
	EXPECT_EQ(bc->dev.next_event, t0 + 5000000);
	EXPECT_EQ(tick_get_broadcast_oneshot_mask()->bits[0], 3ul);

	// The broadcast interrupt (taken on CPU 1) exactly at +5 ms wakes
	// CPU 0 through the broadcast operation, and re-arms for CPU 1.
	fakes::set_current(nullptr, 1);
	now_ns = t0 + 5000000;
	bc->dev.event_handler(&bc->dev);
	EXPECT_EQ(d0->broadcasts, (std::vector<unsigned long>{1ul}));
	EXPECT_EQ(d1->handled, 0);
	EXPECT_EQ(bc->dev.next_event, t0 + 10000000);

	// CPU 0 wakes up: its device resumes and is programmed again.
	fakes::set_current(nullptr, 0);
	d0->programmed.clear();
	d0->dev.next_event = t0 + 6000000;
	clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_EXIT, nullptr);
	EXPECT_EQ(tick_get_broadcast_oneshot_mask()->bits[0], 2ul);
	EXPECT_EQ(d0->dev.mode, CLOCK_EVT_MODE_ONESHOT);
	EXPECT_EQ(d0->programmed.size(), 1u);

	// At +10 ms on CPU 1 its own handler runs here; nothing left to arm.
	fakes::set_current(nullptr, 1);
	now_ns = t0 + 10000000;
	bc->dev.event_handler(&bc->dev);
	EXPECT_EQ(d1->handled, 1);
	EXPECT_EQ(bc->dev.next_event, KTIME_MAX);

	// A dead CPU leaves both masks.
	unsigned one = 1;
	cpu_clear(1, cpu_online_map);
	clockevents_notify(CLOCK_EVT_NOTIFY_CPU_DEAD, &one);
	EXPECT_EQ(tick_get_broadcast_oneshot_mask()->bits[0], 0ul);
	EXPECT_FALSE(cpu_isset(1, *tick_get_broadcast_mask()));
}

} // namespace
