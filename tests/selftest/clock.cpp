// The clocks in the booted image: the tick (HPET or PIT) at 1000 per second
// of guest time against the TSC and the CMOS clock, the HPET's counter rate,
// wheel timers of many distances run once and in order from the timer
// softirq, high-resolution timers in expiry order, the TSC as the best clock
// source and the CMOS date.
#include <kavix/selftest.h>
#include <kavix/clockchips.h>
#include <kavix/clocksource.h>
#include <kavix/tick.h>
#include <kavix/hrtimer.h>
#include <kavix/timer.h>
#include <kavix/time.h>
#include <kavix/jiffies.h>
#include <kavix/delay.h>
#include <kavix/sprintf.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/init.h>
#include <kavix/sched.h>
#include <asm/i8253.h>
#include <asm/hpet.h>
#include <asm/div64.h>
#include <asm/tsc.h>
#include <asm/msr.h>
#include <asm/mc146818rtc.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <asm/irqflags.h>

namespace {

// Seconds since the epoch that the CMOS clock was started at ("-rtc base=").
unsigned long expect_base;

int __init clock_expect_base_setup(char *str)
{
	expect_base = simple_strtoul(str, nullptr, 0);
	return 1;
}
__setup("clock_expect_base=", clock_expect_base_setup);

// Waits (interrupts on) until cond holds or about `ms` milliseconds passed;
// the result says whether cond held. Once the tick is seen to move the wait
// halts until the next interrupt instead of spinning, so that a guest whose
// clock follows its instructions skips the idle time; until then the delay
// loop paces it, and a tick that never comes still ends the wait.
template <typename F> bool wait_for(F cond, unsigned ms)
{
	unsigned long start = jiffies;
	for (unsigned spun = 0; !cond();) {
		if (jiffies == start || !boot_cpu_data.hlt_works_ok) {
			if (spun++ == ms)
				return false;
			mdelay(1);
		} else if (time_after(jiffies, start + ms)) {
			return cond();
		} else {
			safe_halt();
		}
	}
	return true;
}

bool within(unsigned long v, unsigned long want, unsigned long pct)
{
	unsigned long slack = want * pct / 100;
	return v >= want - slack && v <= want + slack;
}

u8 cmos_seconds(void) { return rtc_cmos_read(0); }

// ---- Wheel timers --------------------------------------------------------------

constexpr unsigned long distances[] = {1, 2, 3, 7, 64, 255, 256, 257, 300, 511, 512, 1100};
constexpr int NT = ARRAY_SIZE(distances);
struct timer_list wheel_timers[NT];
int wheel_fired[NT];
unsigned long wheel_at[NT];
int wheel_order[NT];
int wheel_count;

void wheel_fn(unsigned long i)
{
	wheel_fired[i]++;
	wheel_at[i] = jiffies;
	if (wheel_count < NT)
		wheel_order[wheel_count] = (int)i;
	wheel_count++;
}

// ---- hrtimers ----------------------------------------------------------------------

struct Named {
	struct hrtimer t;
	int id;
	ktime_t fired_at;
};
constexpr ktime_t hr_rel[] = {5000000, 1000000, 3000000, 3000000, 2000000, 7000000, 1500000};
constexpr int NH = ARRAY_SIZE(hr_rel);
Named hr[NH];
int hr_order[NH];
int hr_count;

enum hrtimer_restart hr_fn(struct hrtimer *t)
{
	Named *n = container_of(t, Named, t);
	n->fired_at = ktime_get();
	if (hr_count < NH)
		hr_order[hr_count] = n->id;
	hr_count++;
	return HRTIMER_NORESTART;
}

} // namespace

KSELFTEST(clock)
{
	KT_EXPECT(!irqs_disabled());

	// Until the local APIC timers start, the tick comes through the
	// clock-event layer from the HPET's timer 0 when the firmware names an
	// HPET, from the PIT otherwise ("hpet=disable"); periodic either way.
	struct tick_device *td = tick_get_device(0);
	KT_EXPECT(td->evtdev == global_clock_event);
	KT_EXPECT(global_clock_event->mode == CLOCK_EVT_MODE_PERIODIC);
	if (is_hpet_enabled()) {
		KT_EXPECT(!strcmp(global_clock_event->name, "hpet"));
		// The PIT is left stopped.
		KT_EXPECT(pit_clockevent.mode != CLOCK_EVT_MODE_PERIODIC);
		char buf[128];
		KT_EXPECT(sysfs_show_available_clocksources(buf) > 0);
		KT_EXPECT(strstr(buf, "hpet") != nullptr);
	} else {
		KT_EXPECT(global_clock_event == &pit_clockevent);
		KT_EXPECT_EQ(pit_clockevent.mult, 5124677ul);
	}
	KT_EXPECT_EQ(tick_period, 1000000LL);
	KT_EXPECT_EQ(tick_do_timer_cpu, 0);

	// The TSC was measured and is the best clock source on offer; without
	// one (-cpu ...,-tsc) the PIT is, and there is no TSC time to compare.
	if (!cpu_has_tsc) {
		printk(KERN_INFO "selftest clock: no TSC, its checks left out\n");
		char buf[128];
		KT_EXPECT(sysfs_show_available_clocksources(buf) > 0);
		KT_EXPECT(strstr(buf, "tsc") == nullptr);
	} else {
		KT_EXPECT(cpu_khz > 0);
		KT_EXPECT(tsc_enabled);
		KT_EXPECT_EQ(cyc2ns_scale, (1000000UL << 10) / cpu_khz);
		char buf[128];
		KT_EXPECT(sysfs_show_available_clocksources(buf) > 0);
		KT_EXPECT(!strncmp(buf, "tsc ", 4));

		// 1000 ticks per second of guest time, against the TSC: 200 ms.
		{
			u64 cycles = (u64)cpu_khz * 200;
			unsigned long j0 = jiffies;
			u64 t0 = read_tsc();
			while (read_tsc() - t0 < cycles)
				cpu_relax();
			unsigned long ticks = jiffies - j0;
			KT_EXPECT(within(ticks, 200, 25));
			if (!within(ticks, 200, 25))
				printk("clock: %lu ticks in 200 ms of TSC time\n", ticks);
		}

		// The HPET counts at the rate its period register gives.
		if (is_hpet_enabled()) {
			u64 cycles = (u64)cpu_khz * 20;
			unsigned long h0 = hpet_readl(HPET_COUNTER);
			u64 t0 = read_tsc();
			while (read_tsc() - t0 < cycles)
				cpu_relax();
			u64 counts = hpet_readl(HPET_COUNTER) - h0;
			u64 want = 20000000000000ULL; // 20 ms in fs
			do_div(want, hpet_readl(HPET_PERIOD));
			KT_EXPECT(counts > want - want / 20 && counts < want + want / 20);
		}
	}

	// ... and against the CMOS clock: two whole seconds between edges of
	// its seconds register.
	{
		u8 s = cmos_seconds();
		KT_EXPECT(wait_for([&] { return cmos_seconds() != s; }, 3000));
		unsigned long j0 = jiffies;
		s = cmos_seconds();
		KT_EXPECT(wait_for([&] { return cmos_seconds() != s; }, 3000));
		s = cmos_seconds();
		KT_EXPECT(wait_for([&] { return cmos_seconds() != s; }, 3000));
		unsigned long ticks = jiffies - j0;
		KT_EXPECT(within(ticks, 2000, 25));
		if (!within(ticks, 2000, 25))
			printk("clock: %lu ticks in 2 CMOS seconds\n", ticks);
	}

	// The wall clock came from the CMOS clock.
	if (expect_base) {
		unsigned long now = get_seconds();
		KT_EXPECT(now >= expect_base && now < expect_base + 600);
		unsigned long rtc = read_persistent_clock();
		KT_EXPECT(rtc >= now - 2 && rtc <= now + 2);
	}

	// Wheel timers of many distances, started in reverse: each runs once,
	// in expiry order, not before its time.
	{
		unsigned long start;
		{
			// No tick between reading start and the last start: on a
			// busy host one could make the nearest timers overdue.
			IrqSaveGuard still;
			start = jiffies;
			for (int i = NT - 1; i >= 0; i--) {
				setup_timer(&wheel_timers[i], wheel_fn, (unsigned long)i);
				mod_timer(&wheel_timers[i], start + distances[i]);
			}
		}
		KT_EXPECT(wait_for([] { return wheel_count >= NT; }, 3000));
		mdelay(20);
		KT_EXPECT_EQ(wheel_count, NT);
		for (int i = 0; i < NT; i++) {
			KT_EXPECT_EQ(wheel_fired[i], 1);
			KT_EXPECT_EQ(wheel_order[i], i);
			KT_EXPECT(time_after_eq(wheel_at[i], start + distances[i]));
			KT_EXPECT(!timer_pending(&wheel_timers[i]));
		}
	}

	// hrtimers, low resolution: expiry order, ties in start order, never
	// before their time.
	{
		{
			// No tick between the starts: while the clock is the tick
			// itself, one would move the later timers a whole period on.
			IrqSaveGuard still;
			for (int i = 0; i < NH; i++) {
				hrtimer_init(&hr[i].t, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
				hr[i].t.function = hr_fn;
				hr[i].id = i;
				hrtimer_start(&hr[i].t, hr_rel[i], HRTIMER_MODE_REL);
			}
		}
		KT_EXPECT(wait_for([] { return hr_count >= NH; }, 2000));
		KT_EXPECT_EQ(hr_count, NH);
		const int want[NH] = {1, 6, 4, 2, 3, 0, 5};
		for (int i = 0; i < NH; i++) {
			KT_EXPECT_EQ(hr_order[i], want[i]);
			KT_EXPECT(hr[i].fired_at >= hr[i].t.expires);
			KT_EXPECT(!hrtimer_active(&hr[i].t));
		}
	}

	// The scheduler clock follows the TSC.
	unsigned long long a = sched_clock();
	mdelay(10);
	unsigned long long b = sched_clock();
	KT_EXPECT(b - a >= 9000000ULL && b - a < 100000000ULL);

	// The monotonic readings are the wall clock plus its offset, summed in
	// one go: taken in turn with the two-step sum around them, each lies
	// between its neighbours, and the timespec comes out normalised. A lost
	// or doubled carry puts one a second off.
	int unnormalised = 0, out_of_order = 0, slow = 0;
	for (int i = 0; i < 1000; i++) {
		struct timespec wall, mono;
		unsigned seq;
		s64 two_step[2];
		ktime_t kt = 0;
		for (int j = 0; j < 2; j++) {
			struct timespec tomono;
			do {
				seq = read_seqbegin(&xtime_lock);
				getnstimeofday(&wall);
				tomono = wall_to_monotonic;
			} while (read_seqretry(&xtime_lock, seq));
			set_normalized_timespec(&wall, wall.tv_sec + tomono.tv_sec, wall.tv_nsec + tomono.tv_nsec);
			two_step[j] = timespec_to_ns(&wall);
			if (j == 0) {
				kt = ktime_get();
				ktime_get_ts(&mono);
			}
		}
		unnormalised += mono.tv_nsec < 0 || mono.tv_nsec >= NSEC_PER_SEC;
		out_of_order += !(two_step[0] <= ktime_to_ns(kt) && ktime_to_ns(kt) <= timespec_to_ns(&mono) &&
				  timespec_to_ns(&mono) <= two_step[1]);
		slow += two_step[1] - two_step[0] >= NSEC_PER_SEC / 2;
	}
	KT_EXPECT_EQ(unnormalised, 0);
	KT_EXPECT_EQ(out_of_order, 0);
	KT_EXPECT_EQ(slow, 0);
}
