// The TSC's set-up and trust against a fake measurement and clock-source
// registry: the frequency line and scales, a multi-socket non-Intel machine
// registering the TSC unusable, a missing or unmeasurable TSC, the one-time
// demotion, the scheduler clock before and after, and frequency changes with
// and without constant loops.
#include <gtest/gtest.h>
#include <string>

#include "fake_printk.h"
#include "hosted.h"
#include <asm/tsc.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/paravirt.h>
#include <kavix/clocksource.h>
#include <kavix/notifier.h>
#include <kavix/cpumask.h>
#include <kavix/jiffies.h>
#include <kavix/sched.h>
#include <kavix/string.h>

namespace {
unsigned long measured_khz;
u64 tsc_now;
int tsc_delay_used;
clocksource *registered;
int registrations;
std::string rating_changes;

unsigned long fake_khz(void) { return measured_khz; }
unsigned long long fake_sched_clock(void) { return native_sched_clock(); }
u64 fake_read_tsc(void) { return tsc_now; }

struct cpufreq_freqs {
	unsigned int cpu, old, new_;
	u8 flags;
};
} // namespace

DEFINE_PER_CPU(struct cpuinfo_x86, cpu_info);

extern "C" {
unsigned long __per_cpu_offset[32];
struct cpuinfo_x86 boot_cpu_data;
cpumask_t cpu_possible_map, cpu_online_map;
u64 jiffies_64 = INITIAL_JIFFIES;
struct pv_time_ops pv_time_ops;
struct pv_cpu_ops pv_cpu_ops;
unsigned long copy_from_user(void *to, const void *from, unsigned long n) { return n; }
void use_tsc_delay(void) { tsc_delay_used++; }
int clocksource_register(struct clocksource *cs)
{
	registered = cs;
	registrations++;
	return 0;
}
void clocksource_change_rating(struct clocksource *cs, int rating)
{
	rating_changes += std::string(cs->name) + "->" + std::to_string(rating) + ";";
	cs->rating = rating;
}
}

class Tsc : public ::testing::Test {
protected:
	void SetUp() override
	{
		pv_time_ops.get_cpu_khz = fake_khz;
		pv_time_ops.sched_clock = fake_sched_clock;
		pv_cpu_ops.read_tsc = fake_read_tsc;
		memset(&boot_cpu_data, 0, sizeof(boot_cpu_data));
		boot_cpu_data.x86_vendor = X86_VENDOR_INTEL;
		set_cpu_cap(&boot_cpu_data, X86_FEATURE_TSC);
		cpu_possible_map = cpumask_of_cpu(0);
		cpu_online_map = cpumask_of_cpu(0);
		cpu_khz = tsc_khz = 0;
		tsc_enabled = tsc_unstable = tsc_disable = 0;
		sched_clock_is_tsc = false;
		tsc_delay_used = registrations = 0;
		rating_changes.clear();
		measured_khz = 2096008;
		// The record keeps what an earlier set-up did to it: start afresh.
		if (registered) {
			registered->rating = 300;
			registered->flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_MUST_VERIFY;
			registered->mult = 0;
		}
		registered = nullptr;
		printk_log().clear();
	}
};

TEST_F(Tsc, MeasuredTscBecomesTheBestClockSource)
{
	tsc_init();
	EXPECT_EQ(printk_log(), "Detected 2096.008 MHz processor.\n");
	EXPECT_EQ(cpu_khz, 2096008u);
	EXPECT_EQ(tsc_khz, 2096008u);
	EXPECT_EQ(cyc2ns_scale, 1024000000ul / 2096008);
	EXPECT_EQ(tsc_delay_used, 1);
	EXPECT_EQ(tsc_enabled, 1);
	ASSERT_NE(registered, nullptr);
	EXPECT_STREQ(registered->name, "tsc");
	EXPECT_EQ(registered->rating, 300);
	EXPECT_EQ(registered->shift, 22u);
	EXPECT_EQ(registered->mult, (u32)(((1000000ULL << 22) + 2096008 / 2) / 2096008));
	EXPECT_EQ(registered->flags, (unsigned long)(CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_MUST_VERIFY));
	EXPECT_EQ(registered->mask, ~0ULL);
	tsc_now = 12345;
	EXPECT_EQ(registered->read(), 12345u);

	// One second of cycles is one second, to the scale's precision.
	tsc_now = 2096008000ULL;
	unsigned long long ns = sched_clock();
	EXPECT_NEAR((double)ns, 1e9, 1e9 / 488);

	// The first demotion is reported and goes through the registry; the
	// scheduler keeps using the counter.
	mark_tsc_unstable("a test");
	mark_tsc_unstable("again");
	EXPECT_EQ(printk_log(), "Detected 2096.008 MHz processor.\nMarking TSC unstable due to: a test.\n");
	EXPECT_EQ(rating_changes, "tsc->0;");
	EXPECT_EQ(tsc_enabled, 0);
	EXPECT_EQ(check_tsc_unstable(), 1);
	EXPECT_EQ(sched_clock(), ns);
}

TEST_F(Tsc, MultiSocketNonIntelRegistersAnUnusableTsc)
{
	boot_cpu_data.x86_vendor = 2; // AMD
	cpu_set(1, cpu_possible_map);
	tsc_init();
	ASSERT_NE(registered, nullptr);
	EXPECT_EQ(registered->rating, 0);
	EXPECT_EQ(registered->flags, (unsigned long)CLOCK_SOURCE_MUST_VERIFY);
	EXPECT_EQ(tsc_enabled, 0);
	EXPECT_EQ(tsc_unstable, 1);
	EXPECT_EQ(rating_changes, "") << "set in the record before registration";

	// An Intel machine of the same shape keeps it.
	SetUp();
	cpu_set(1, cpu_possible_map);
	tsc_init();
	EXPECT_EQ(registered->rating, 300);
	EXPECT_EQ(tsc_enabled, 1);
}

TEST_F(Tsc, WithoutAUsableTscTheTickCountsTime)
{
	struct {
		bool has_tsc;
		unsigned long khz;
	} cases[] = {{false, 2096008}, {true, 0}};
	for (auto &c : cases) {
		SetUp();
		if (!c.has_tsc)
			clear_cpu_cap(&boot_cpu_data, X86_FEATURE_TSC);
		measured_khz = c.khz;
		tsc_init();
		EXPECT_EQ(tsc_disable, 1);
		EXPECT_EQ(registrations, 0);
		EXPECT_EQ(tsc_delay_used, 0);
		EXPECT_EQ(printk_log(), "");
		jiffies_64 = INITIAL_JIFFIES + 1234;
		EXPECT_EQ(sched_clock(), 1234000000ULL);
	}
	// Demoted before any set-up: only the record changes.
	mark_tsc_unstable("early");
	EXPECT_EQ(rating_changes, "");
}

// The scheduler reads the counter itself only while its clock is
// native_sched_clock past the tick-count stage; each input may change
// before or after set-up.
TEST_F(Tsc, SchedulerCountsCyclesOnlyWithTheNativeClockOnAMeasuredTsc)
{
	enum Step { None, Unstable, Replaced };
	struct {
		const char *what;
		bool native, has_tsc, multi_amd;
		Step after;
		bool is_tsc;
	} cases[] = {
		{"measured", true, true, false, None, true},
		{"demoted at run time", true, true, false, Unstable, true},
		{"distrusted at set-up", true, true, true, None, true},
		{"no counter: ticks", true, false, false, None, false},
		{"hypervisor clock before set-up", false, true, false, None, false},
		{"hypervisor clock after set-up", true, true, false, Replaced, false},
	};
	for (const auto &c : cases) {
		SetUp();
		if (c.native) {
			pv_time_ops.sched_clock = native_sched_clock;
			sched_clock_changed();
		}
		if (!c.has_tsc)
			clear_cpu_cap(&boot_cpu_data, X86_FEATURE_TSC);
		if (c.multi_amd) {
			boot_cpu_data.x86_vendor = 2; // AMD
			cpu_set(1, cpu_possible_map);
		}
		EXPECT_FALSE(sched_clock_is_tsc) << c.what << ": not before set-up";
		tsc_init();
		if (c.after == Unstable)
			mark_tsc_unstable("a test");
		if (c.after == Replaced) {
			pv_time_ops.sched_clock = fake_sched_clock;
			sched_clock_changed();
		}
		EXPECT_EQ(sched_clock_is_tsc, c.is_tsc) << c.what;
	}
}

TEST_F(Tsc, FrequencyChangesRescaleUnlessLoopsAreConstant)
{
	tsc_init();
	per_cpu(cpu_info, 0).loops_per_jiffy = 1000000;
	cpufreq_freqs f{0, 2000000, 1000000, 0};

	// The first notification fixes the references; a post-change to a
	// lower speed acts.
	EXPECT_EQ(time_cpufreq_notifier(nullptr, 1, &f), 0);
	EXPECT_EQ(per_cpu(cpu_info, 0).loops_per_jiffy, 500000ul);
	EXPECT_EQ(cpu_khz, 1048004u);
	EXPECT_EQ(tsc_khz, 1048004u);
	EXPECT_EQ(cyc2ns_scale, 1024000000ul / 1048004);
	EXPECT_EQ(tsc_unstable, 1);
	EXPECT_EQ(rating_changes, "tsc->0;");

	// Speeding up acts before the change, not after it.
	cpufreq_freqs up{0, 1000000, 3000000, 0};
	time_cpufreq_notifier(nullptr, 1, &up);
	EXPECT_EQ(per_cpu(cpu_info, 0).loops_per_jiffy, 500000ul);
	time_cpufreq_notifier(nullptr, 0, &up);
	EXPECT_EQ(per_cpu(cpu_info, 0).loops_per_jiffy, 1500000ul);
	EXPECT_EQ(cpu_khz, 3144012u);

	// Constant loops: the delay loop and the TSC state stay.
	cpufreq_freqs cl{0, 3000000, 1000000, 0x02};
	time_cpufreq_notifier(nullptr, 1, &cl);
	EXPECT_EQ(per_cpu(cpu_info, 0).loops_per_jiffy, 1500000ul);
	EXPECT_EQ(tsc_khz, 3144012u);
	EXPECT_EQ(cpu_khz, 1048004u) << "the processor's own clock still follows";
}
