// The clock-source registry: rating order, selection held back until
// booting finished, the administrator's override by option and by the sysfs
// text, and the watchdog demoting a counter that drifts. The registry is
// global, so the tests run as one boot, in order.
#include <gtest/gtest.h>
#include <string>

#include "fake_printk.h"
#include "hosted.h"
#include "time_fakes.h"
#include <kavix/clocksource.h>
#include <kavix/tick.h>
#include <kavix/timer.h>
#include <kavix/time.h>
#include <kavix/interrupt.h>
#include <kavix/start_kernel.h>
#include <kavix/errno.h>

extern "C" int boot_override_clocksource(char *str);
extern "C" int boot_override_clock(char *str);

namespace {

// Counters at 1 GHz (mult 1, shift 0) whose values the test sets.
u64 counters[8];
template <int N> cycle_t read_counter(void) { return counters[N]; }

clocksource make(const char *name, int rating, cycle_t (*read)(void), unsigned long flags = 0)
{
	clocksource cs = {};
	cs.name = name;
	cs.rating = rating;
	cs.read = read;
	cs.mask = CLOCKSOURCE_MASK(64);
	cs.mult = 1;
	cs.shift = 0;
	cs.flags = flags;
	return cs;
}

clocksource tsc = make("tsc", 300, read_counter<0>, CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_MUST_VERIFY);
clocksource tsc2 = make("tsc2", 300, read_counter<1>, CLOCK_SOURCE_IS_CONTINUOUS);
clocksource pm = make("acpi_pm", 200, read_counter<2>, CLOCK_SOURCE_IS_CONTINUOUS);
clocksource hpet = make("hpet", 250, read_counter<3>, CLOCK_SOURCE_IS_CONTINUOUS);
clocksource hpet_b = make("hpet", 100, read_counter<4>, 0);

std::string available()
{
	char buf[4096];
	ssize_t n = sysfs_show_available_clocksources(buf);
	return std::string(buf, n);
}

std::string current()
{
	char buf[4096];
	ssize_t n = sysfs_show_current_clocksources(buf);
	return std::string(buf, n);
}

void run_softirq() { softirq_vec[TIMER_SOFTIRQ].action(&softirq_vec[TIMER_SOFTIRQ]); }

// Advances every counter as a real second ticks by in jiffies, the
// counter at index drifting by drift_ns over each watchdog period.
void run_jiffies(unsigned long n, int drifting = -1, long long drift_ns = 0)
{
	for (unsigned long i = 0; i < n; i++) {
		jiffies_64++;
		for (int c = 0; c < 8; c++)
			counters[c] += 1000000;
		if (drifting >= 0 && i % 500 == 0)
			counters[drifting] += drift_ns;
		run_softirq();
	}
}

class Registry : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		init_timers();
		timekeeping_init();
	}
	void SetUp() override
	{
		timefake::reset();
		printk_log().clear();
	}
	void TearDown() override { EXPECT_EQ(timefake::locks_held, 0); }
};

TEST_F(Registry, SourcesAreKeptByRatingAndSelectedOnlyAfterBooting)
{
	ASSERT_EQ(init_jiffies_clocksource(), 0);
	EXPECT_EQ(clocksource_register(&clocksource_jiffies), -EBUSY);
	EXPECT_EQ(clocksource_register(&pm), 0);
	EXPECT_EQ(clocksource_register(&tsc), 0);
	EXPECT_EQ(clocksource_register(&tsc2), 0); // same rating: after tsc
	EXPECT_EQ(clocksource_register(&tsc2), -EBUSY);
	EXPECT_EQ(available(), "tsc tsc2 acpi_pm jiffies \n");

	EXPECT_EQ(clocksource_get_next(), &clocksource_jiffies) << "booting has not finished";
	EXPECT_EQ(current(), "jiffies \n");
	clocksource_done_booting();
	EXPECT_EQ(clocksource_get_next(), &tsc) << "the first of equal ratings stays first";
	EXPECT_EQ(current(), "tsc \n");

	// The tick hands the choice to time keeping.
	update_wall_time();
	EXPECT_NE(printk_log().find("<6>Time: tsc clocksource has been installed.\n"), std::string::npos);
}

TEST_F(Registry, TheAdministratorsChoiceWinsOverRating)
{
	// Written through sysfs: a name matching nothing keeps the choice.
	EXPECT_EQ(sysfs_override_clocksource("acpi_pm\n", 8), 8);
	EXPECT_EQ(clocksource_get_next(), &pm);
	EXPECT_EQ(sysfs_override_clocksource("nosuch", 6), 6);
	EXPECT_EQ(clocksource_get_next(), &pm);
	EXPECT_EQ(sysfs_override_clocksource("tsc2", 4), 4);
	EXPECT_EQ(clocksource_get_next(), &tsc2);
	EXPECT_EQ(sysfs_override_clocksource("\n", 1), 1) << "an empty name clears the choice";
	EXPECT_EQ(clocksource_get_next(), &tsc);
	EXPECT_EQ(sysfs_override_clocksource("0123456789012345678901234567890\n", 32), -EINVAL);
	EXPECT_EQ(sysfs_override_clocksource("", 0), 0);
	EXPECT_EQ(clocksource_get_next(), &tsc);

	// The boot option names a source that registers later; a prefix of a
	// name does not match it.
	char hp[] = "hpe";
	EXPECT_EQ(boot_override_clocksource(hp), 1);
	EXPECT_EQ(clocksource_register(&hpet), 0);
	EXPECT_EQ(clocksource_get_next(), &tsc);
	char opt[] = "pmtmr";
	EXPECT_EQ(boot_override_clock(opt), 1);
	EXPECT_NE(printk_log().find("Warning: clock=pmtmr is deprecated. Use clocksource=acpi_pm.\n"), std::string::npos);
	char other[] = "hpet";
	EXPECT_EQ(boot_override_clock(other), 1);
	EXPECT_NE(printk_log().find("Warning! clock= boot option is deprecated. Use clocksource=xyz\n"), std::string::npos);
	// The stored name takes effect for a source registered under it.
	EXPECT_EQ(clocksource_register(&hpet_b), 0);
	EXPECT_FALSE(hpet_b.flags & CLOCK_SOURCE_VALID_FOR_HRES) << "not continuous";
	EXPECT_EQ(clocksource_get_next(), &hpet_b);
	EXPECT_EQ(sysfs_override_clocksource("\n", 1), 1);
	EXPECT_EQ(clocksource_get_next(), &tsc);
}

TEST_F(Registry, ContinuousSourcesAreValidForHighResolutionAtOnceUnlessVerified)
{
	EXPECT_TRUE(pm.flags & CLOCK_SOURCE_VALID_FOR_HRES) << "continuous, needs no verification";
	EXPECT_TRUE(tsc2.flags & CLOCK_SOURCE_VALID_FOR_HRES);
	EXPECT_FALSE(tsc.flags & CLOCK_SOURCE_VALID_FOR_HRES) << "waits for the watchdog";

	// tsc2, the best source needing no verification, is the watchdog; tsc's
	// first check takes its baseline and, both being continuous, makes it
	// valid.
	run_jiffies(501);
	EXPECT_TRUE(tsc.flags & CLOCK_SOURCE_VALID_FOR_HRES);
	EXPECT_TRUE(tsc.flags & CLOCK_SOURCE_WATCHDOG);
}

TEST_F(Registry, TheWatchdogDemotesADriftingCounterOnly)
{
	// Just under a sixteenth of a second per half second: kept.
	run_jiffies(1000, 0, 62499999);
	EXPECT_EQ(tsc.rating, 300);
	EXPECT_EQ(printk_log().find("unstable"), std::string::npos);

	run_jiffies(500, 0, 62500000);
	EXPECT_EQ(tsc.rating, 0);
	EXPECT_NE(printk_log().find("<4>Clocksource tsc unstable (delta = 62500000 ns)\n"), std::string::npos);
	EXPECT_FALSE(tsc.flags & (CLOCK_SOURCE_VALID_FOR_HRES | CLOCK_SOURCE_WATCHDOG));
	EXPECT_EQ(available(), "tsc2 hpet acpi_pm hpet jiffies tsc \n") << "demoted to the end, still registered";
	EXPECT_EQ(clocksource_get_next(), &tsc2);

	// Off the watchdog's list: further drift is not looked at.
	printk_log().clear();
	run_jiffies(1000, 0, 900000000);
	EXPECT_EQ(printk_log().find("unstable"), std::string::npos);
}

TEST_F(Registry, RatingChangesReselect)
{
	clocksource_change_rating(&pm, 400);
	EXPECT_EQ(available(), "acpi_pm tsc2 hpet hpet jiffies tsc \n");
	EXPECT_EQ(clocksource_get_next(), &pm);
	clocksource_change_rating(&pm, 200);
	EXPECT_EQ(clocksource_get_next(), &tsc2);
}

// While a tick runs in one-shot mode, a source that cannot serve high
// resolution is refused and the choice kept; in periodic mode it is taken.
TEST_F(Registry, OneShotTicksRefuseASourceUnfitForThem)
{
	cpumask_t online = cpu_online_map;
	cpu_online_map = cpumask_of_cpu(0);
	cpu_set(1, cpu_online_map);
	tick_get_device(1)->mode = TICKDEV_MODE_ONESHOT;
	ASSERT_FALSE(clocksource_jiffies.flags & CLOCK_SOURCE_VALID_FOR_HRES);
	EXPECT_EQ(sysfs_override_clocksource("jiffies\n", 8), -EINVAL);
	EXPECT_EQ(clocksource_get_next(), &tsc2);
	EXPECT_EQ(sysfs_override_clocksource("acpi_pm", 7), 7) << "valid for high resolution";
	EXPECT_EQ(clocksource_get_next(), &pm);
	EXPECT_EQ(sysfs_override_clocksource("\n", 1), 1);
	EXPECT_EQ(clocksource_get_next(), &tsc2);

	tick_get_device(1)->mode = TICKDEV_MODE_PERIODIC;
	EXPECT_EQ(sysfs_override_clocksource("jiffies\n", 8), 8);
	EXPECT_EQ(clocksource_get_next(), &clocksource_jiffies);
	EXPECT_EQ(sysfs_override_clocksource("\n", 1), 1);
	EXPECT_EQ(clocksource_get_next(), &tsc2);
	cpu_online_map = online;
}

TEST(ClocksourceInterval, HalfASecondOfCycles)
{
	clocksource c = make("c", 1, read_counter<5>);
	c.mult = clocksource_hz2mult(3579545, 22);
	c.shift = 22;
	clocksource_calculate_interval(&c, 500000000);
	EXPECT_EQ(c.cycles_per_tick, 1789772u);
	EXPECT_EQ(c.shifted_ns_per_tick, (u64)1789772 * c.mult);
	EXPECT_EQ(clocksource_khz2mult(1000000, 10), 1024u);
	EXPECT_EQ(clocksource_hz2mult(1000000000, 0), 1u);

	// A counter too slow for one cycle per interval still counts one.
	c.mult = 0xffffffff;
	c.shift = 0;
	clocksource_calculate_interval(&c, 500000000);
	EXPECT_EQ(c.cycles_per_tick, 1u);

	EXPECT_EQ(clocksource_jiffies.mult, 999847u << 8);
	EXPECT_EQ(clocksource_jiffies.rating, 1);
}

} // namespace
