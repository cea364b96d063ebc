// Setting the wall clock once the continuous clock source runs: monotonic
// time stays where it was and the wall clock reads what was set, however
// long the time since the last accumulation. Run from the init thread, as
// the clock source only switches from the jiffies after the boot's calls.
#include <kavix/selftest.h>
#include <kavix/clocksource.h>
#include <kavix/hrtimer.h>
#include <kavix/ktime.h>
#include <kavix/time.h>
#include <kavix/delay.h>
#include <kavix/timer.h>
#include <asm/irqflags.h>

// Waits with interrupts off by reading the clock, not by mdelay: its
// pause at every turn stops an emulated processor each time, which made
// the rows' seconds cost the host several times their length.
static void spin_ms(unsigned int ms)
{
	if (!timekeeping_is_continuous()) {
		mdelay(ms); // the clock would not move here
		return;
	}
	// A reading that goes back (a product that overflowed) ends the wait
	// too: the rows' checks then fail instead of the boot hanging.
	const ktime_t start = ktime_get(), end = start + (ktime_t)ms * NSEC_PER_MSEC;
	for (ktime_t now = start; now >= start && now < end; now = ktime_get())
		barrier();
}

KSELFTEST_THREADS(clock_set)
{
	// The switch to the TSC comes with a tick after the boot's calls.
	for (int i = 0; i < 200 && !timekeeping_is_continuous(); i++)
		msleep(10);
	KT_EXPECT(timekeeping_is_continuous());

	// Each row first puts the wall time's fraction just under a second, so
	// that it and its monotonic offset carry a second between them, then
	// waits with interrupts off, so that no tick accumulates, and sets a
	// time with the row's fraction: the fractions and the unaccumulated
	// time then add up past what a long holds.
	static const struct {
		unsigned wait_ms;
		long fraction;
	} settings[] = {{0, 0}, {1200, 0}, {1200, 999999999}, {2300, 0}, {2300, 500000000}};
	struct timespec wall0;
	getnstimeofday(&wall0);
	ktime_t mono0 = ktime_get();
	for (const auto &row : settings) {
		ktime_t before, after;
		struct timespec set = {wall0.tv_sec + 100, row.fraction}, read;
		long carry;
		{
			IrqSaveGuard irqs;
			// Another processor's tick may accumulate between the reading
			// and the setting, and the fraction then lands past the second:
			// set it again until the carry is there.
			for (int tries = 0; tries < 10; tries++) {
				struct timespec now;
				getnstimeofday(&now);
				s64 unaccumulated = timespec_to_ns(&now) - timespec_to_ns(&xtime);
				struct timespec first = {now.tv_sec, (long)((999990000 + unaccumulated) % NSEC_PER_SEC)};
				KT_EXPECT_EQ(do_settimeofday(&first), 0);
				carry = xtime.tv_nsec + wall_to_monotonic.tv_nsec;
				if (carry >= NSEC_PER_SEC)
					break;
			}
			spin_ms(row.wait_ms);
			before = ktime_get();
			KT_EXPECT_EQ(do_settimeofday(&set), 0);
			after = ktime_get();
			getnstimeofday(&read);
		}
		KT_EXPECT(carry >= NSEC_PER_SEC);
		KT_EXPECT(after >= before && after - before < 10 * NSEC_PER_MSEC);
		s64 off = timespec_to_ns(&read) - timespec_to_ns(&set);
		KT_EXPECT(off >= 0 && off < 10 * NSEC_PER_MSEC);
	}
	struct timespec back = ns_to_timespec(timespec_to_ns(&wall0) + ktime_to_ns(ktime_sub(ktime_get(), mono0)));
	KT_EXPECT_EQ(do_settimeofday(&back), 0);
}
