// The clock discipline and time keeping: interval lengths, error growth,
// leap seconds, the adjtime slew, the phase-locked loop, adjtimex
// validation, and the wall clock following NTP's interval length when fed
// from a counter whose rate the test controls.
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_printk.h"
#include "hosted.h"
#include "time_fakes.h"
#include "stubs.h"
#include <kavix/time.h>
#include <kavix/timex.h>
#include <kavix/timer.h>
#include <kavix/clocksource.h>
#include <kavix/ktime.h>
#include <kavix/start_kernel.h>
#include <kavix/errno.h>
#include <kavix/sysdev.h>
#include <kavix/pm.h>

// Seconds the fake battery clock reports. Tests step it to set the start-up time and the length of
// a sleep: 1000100 at suspend and 1000130 at resume make 30 seconds asleep.
static unsigned long persistent_clock;
extern "C" unsigned long read_persistent_clock(void) { return persistent_clock; }

namespace {

// 999847467 ns. Spread over 1000 ticks it gives the tick_nsec of 999847, and halved it gives the
// length of one NTP interval.
constexpr s64 kSecondLength = 1000000000LL - 152533; // ns a second, as NTP counts

class Ntp : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The function-local static runs init_timers() once per process, at the first test; later
		// SetUp calls skip it.
		static bool wheel_ready = (init_timers(), true);
		(void)wheel_ready;
		timefake::reset();
		printk_log().clear();
		// Has to be set before timekeeping_init() below, which takes the start-up wall time from
		// it.
		persistent_clock = 0;
		// The NTP state is global and outlives a test, so it is put back by hand. STA_UNSYNC makes
		// adjtimex answer TIME_ERROR until a test writes a status without that bit.
		time_state = TIME_OK;
		time_status = STA_UNSYNC;
		time_constant = 2;
		time_freq = 0;
		tick_usec = 10000;
		timekeeping_init(); // clears the loop's offset and the slew
	}
	// Catches a path that returned without dropping a lock it took, whichever test ran it.
	void TearDown() override { EXPECT_EQ(timefake::locks_held, 0); }

	// Fields other than modes and offset are zero, so ADJ_STATUS through this helper writes status
	// 0. The filled-in timex is dropped; callers that need values back use their own or
	// read_state().
	static long adjtimex_modes(unsigned modes, long offset = 0)
	{
		timex tx = {};
		tx.modes = modes;
		tx.offset = offset;
		return do_adjtimex(&tx);
	}
	// With modes left at 0 the call changes nothing and just reports. It returns the clock state,
	// which is zero or more, or a negative error.
	static timex read_state()
	{
		timex tx = {};
		EXPECT_GE(do_adjtimex(&tx), 0);
		return tx;
	}
	// The system device time keeping registers: the machine's suspend
	// reaches time keeping only through its class's operations.
	static struct sys_device *timer_device()
	{
		// Registration happens once, at the first use, and the device is kept for later tests. The
		// stub's pointer is cleared first so that a device registered earlier by something else
		// cannot be taken for this one.
		static struct sys_device *dev = [] {
			stubs::last_sysdev = nullptr;
			EXPECT_EQ(timekeeping_init_device(), 0);
			return stubs::last_sysdev;
		}();
		return dev;
	}
	static int suspend()
	{
		struct sys_device *dev = timer_device();
		// A missing device or operation becomes -ENODEV, so the caller's assertion fails instead
		// of the test crashing.
		return dev && dev->cls->suspend ? dev->cls->suspend(dev, pm_message_t{PM_EVENT_SUSPEND}) : -ENODEV;
	}
	static int resume()
	{
		struct sys_device *dev = timer_device();
		return dev && dev->cls->resume ? dev->cls->resume(dev) : -ENODEV;
	}
	// Runs the tick's accumulation for n half-second intervals of jiffies.
	static void run_intervals(int n)
	{
		for (int i = 0; i < n; i++) {
			// The jiffies clock source reads this counter, so one cycles_per_tick step makes
			// exactly one interval due. With another clock source installed the step moves no time
			// and only the update_wall_time() call counts.
			jiffies_64 += clocksource_jiffies.cycles_per_tick;
			update_wall_time();
		}
	}
};

TEST_F(Ntp, IntervalLengthFollowsTheUserTickAndFrequency)
{
	// 999847467 / 1000, with the fraction dropped.
	EXPECT_EQ(tick_nsec, 999847ul);
	// Interval lengths are nanoseconds with 32 fraction bits, and one interval is half a second.
	EXPECT_EQ(tick_length, ((u64)kSecondLength << 32) / 2);
	EXPECT_EQ(current_tick_length(), tick_length);

	timex tx = {};
	tx.modes = ADJ_FREQUENCY;
	tx.freq = 100 << 16; // +100 ppm
	// TIME_ERROR is the expected success here: the fixture left STA_UNSYNC set, and a refused call
	// would return a negative error.
	ASSERT_EQ(do_adjtimex(&tx), TIME_ERROR);
	// 100 ppm is 100000 ns a second, kept with 12 fraction bits.
	EXPECT_EQ(time_freq, 100000L << 12);
	EXPECT_EQ(tx.freq, 100 << 16) << "reads back as given";
	// Shifting by 20 more brings the 12 fraction bits to 32. The second becomes 999847467 + 100000
	// = 999947467 ns, so tick_nsec reads 999947 at once while tick_length waits for
	// second_overflow().
	s64 second = ((s64)kSecondLength << 32) + ((s64)time_freq << 20);
	EXPECT_EQ(tick_nsec, (unsigned long)(((u64)second / 1000) >> 32));
	EXPECT_EQ(tick_length, ((u64)kSecondLength << 32) / 2) << "the interval changes at the next second";
	second_overflow(1);
	EXPECT_EQ(tick_length, (u64)second / 2);

	tx.freq = -(512 << 16); // the limit is accepted
	ASSERT_EQ(do_adjtimex(&tx), TIME_ERROR);
	EXPECT_EQ(tx.freq, -(512 << 16));

	tx = {};
	tx.modes = ADJ_TICK;
	tx.tick = 10100;
	ASSERT_EQ(do_adjtimex(&tx), TIME_ERROR);
	EXPECT_EQ(tx.tick, 10100);
	// The -512 ppm set above still applies: 10100 us * 100 is 1010000000 ns, less 152533 and
	// 512000 leaves 1009335467, a tick of 1009335 ns.
	EXPECT_GT(tick_nsec, 1009000ul);
}

TEST_F(Ntp, MaximumErrorGrowsUntilTheClockCountsAsUnsynchronised)
{
	timex tx = {};
	tx.modes = ADJ_MAXERROR | ADJ_STATUS;
	// Two steps below the limit, as the error grows by 512 us each second.
	tx.maxerror = 16384000 - 1024;
	tx.status = STA_PLL;
	// Writing STA_PLL alone drops STA_UNSYNC, hence TIME_OK rather than TIME_ERROR.
	ASSERT_EQ(do_adjtimex(&tx), TIME_OK);
	second_overflow(1);
	EXPECT_EQ(time_maxerror, 16384000 - 512);
	EXPECT_FALSE(time_status & STA_UNSYNC);
	second_overflow(2);
	EXPECT_FALSE(time_status & STA_UNSYNC) << "exactly at the limit";
	// The third step would pass the limit: the value is held at 16384000 and the clock is marked
	// unsynchronised.
	second_overflow(3);
	EXPECT_EQ(time_maxerror, 16384000);
	EXPECT_TRUE(time_status & STA_UNSYNC);
	EXPECT_EQ(read_state().status & STA_UNSYNC, STA_UNSYNC);
}

TEST_F(Ntp, AdjtimeSlewsAtMost500MicrosecondsASecond)
{
	// Taken before the slew starts; the slew's share of an interval is measured against it.
	u64 base = tick_length;
	timex tx = {};
	tx.modes = ADJ_OFFSET_SINGLESHOT;
	tx.offset = 1200;
	ASSERT_GE(do_adjtimex(&tx), 0);
	// On return the field holds what was left of the earlier slew, not the 1200 just given.
	EXPECT_EQ(tx.offset, 0) << "the previous slew";
	EXPECT_EQ(time_adjust, 1200);

	second_overflow(1);
	EXPECT_EQ(time_adjust, 700);
	// 500 us a second is 250 us for each half-second interval, again with 32 fraction bits.
	EXPECT_EQ(tick_length, base + (250000ULL << 32));
	second_overflow(2);
	EXPECT_EQ(time_adjust, 200);
	// Just 200 us remain, so this second is stretched by less: 100000 ns an interval.
	second_overflow(3);
	EXPECT_EQ(time_adjust, 0);
	EXPECT_EQ(tick_length, base + (100000ULL << 32));
	// The length returns to normal one second after time_adjust reached 0, since the last slice is
	// still being applied during the second in between.
	second_overflow(4);
	EXPECT_EQ(tick_length, base);

	// modes is still the single-shot form. The slices are -500, -500 and -100 us, the last being
	// -50000 ns an interval.
	tx.offset = -1100;
	ASSERT_GE(do_adjtimex(&tx), 0);
	second_overflow(5);
	EXPECT_EQ(tick_length, base - (250000ULL << 32));
	second_overflow(6);
	second_overflow(7);
	EXPECT_EQ(tick_length, base - (50000ULL << 32));
	EXPECT_EQ(time_adjust, 0);
}

TEST_F(Ntp, TheReadOnlySingleShotFormReportsTheSlewAndChangesNothing)
{
	ASSERT_GE(adjtimex_modes(ADJ_OFFSET_SINGLESHOT, 3000), 0);
	ASSERT_GE(adjtimex_modes(ADJ_STATUS, 0), 0);
	timex st = {};
	// The loop has to be on, or an offset wrongly passed to it could go unnoticed.
	st.modes = ADJ_STATUS;
	st.status = STA_PLL;
	ASSERT_GE(do_adjtimex(&st), 0);
	long freq_before = time_freq;
	long offset_before = read_state().offset;

	timex tx = {};
	tx.modes = ADJ_OFFSET_SS_READ;
	// It lies within the loop's range of +-511999, so a read form mistaken for ADJ_OFFSET would be
	// accepted and would disturb the loop's state.
	tx.offset = 300000; // whatever the caller left there
	ASSERT_GE(do_adjtimex(&tx), 0);
	EXPECT_EQ(tx.offset, 3000);
	EXPECT_EQ(time_adjust, 3000);
	EXPECT_EQ(time_freq, freq_before) << "not fed into the loop";
	EXPECT_EQ(read_state().offset, offset_before);
}

TEST_F(Ntp, SettingTheClockCancelsTheSlewAndUnsynchronises)
{
	timex st = {};
	st.modes = ADJ_STATUS | ADJ_OFFSET_SINGLESHOT;
	ASSERT_EQ(do_adjtimex(&st), -EINVAL) << "the single-shot form stands alone";
	ASSERT_GE(adjtimex_modes(ADJ_OFFSET_SINGLESHOT, 4000), 0);
	st.modes = ADJ_STATUS;
	// Clears STA_UNSYNC, so that finding it set after do_settimeofday() proves that call set it.
	st.status = STA_PLL;
	ASSERT_EQ(do_adjtimex(&st), TIME_OK);

	timespec ts = {1000, 0};
	ASSERT_EQ(do_settimeofday(&ts), 0);
	EXPECT_EQ(time_adjust, 0);
	EXPECT_TRUE(time_status & STA_UNSYNC);
	// The error goes straight to its limit, as nothing is known about how good the new time is.
	EXPECT_EQ(time_maxerror, 16384000);
}

TEST_F(Ntp, AdjtimexValidation)
{
	// One field is tried at a time, on both sides of its limits. The tick may stray a tenth from
	// 10000, and 0x2000001 is one past 512 ppm with 16 fraction bits. Accepted cases return
	// TIME_ERROR because no case touches the status, which starts as STA_UNSYNC.
	struct Case {
		unsigned modes;
		long offset, freq, maxerror, esterror, constant, tick;
		int want;
	} cases[] = {
		{ADJ_OFFSET, 512000, 0, 0, 0, 0, 0, -EINVAL},
		{ADJ_OFFSET, -512000, 0, 0, 0, 0, 0, -EINVAL},
		{ADJ_OFFSET, 511999, 0, 0, 0, 0, 0, TIME_ERROR},
		{ADJ_OFFSET, -511999, 0, 0, 0, 0, 0, TIME_ERROR},
		{ADJ_OFFSET_SINGLESHOT, 5000000, 0, 0, 0, 0, 0, TIME_ERROR}, // adjtime takes any size
		{0x8003, 0, 0, 0, 0, 0, 0, -EINVAL},
		{ADJ_TICK, 0, 0, 0, 0, 0, 8999, -EINVAL},
		{ADJ_TICK, 0, 0, 0, 0, 0, 9000, TIME_ERROR},
		{ADJ_TICK, 0, 0, 0, 0, 0, 11000, TIME_ERROR},
		{ADJ_TICK, 0, 0, 0, 0, 0, 11001, -EINVAL},
		{ADJ_FREQUENCY, 0, 0x2000001, 0, 0, 0, 0, -EINVAL},
		{ADJ_FREQUENCY, 0, -0x2000001, 0, 0, 0, 0, -EINVAL},
		{ADJ_MAXERROR, 0, 0, 16384000, 0, 0, 0, -EINVAL},
		{ADJ_MAXERROR, 0, 0, -1, 0, 0, 0, -EINVAL},
		{ADJ_ESTERROR, 0, 0, 0, 16384000, 0, 0, -EINVAL},
		{ADJ_ESTERROR, 0, 0, 0, 16383999, 0, 0, TIME_ERROR},
		{ADJ_TIMECONST, 0, 0, 0, 0, -1, 0, -EINVAL},
	};
	for (auto &c : cases) {
		// Built anew for each case, because do_adjtimex() writes the current state back into it.
		timex tx = {};
		tx.modes = c.modes;
		tx.offset = c.offset;
		tx.freq = c.freq;
		tx.maxerror = c.maxerror;
		tx.esterror = c.esterror;
		tx.constant = c.constant;
		tx.tick = c.tick;
		EXPECT_EQ(do_adjtimex(&tx), c.want) << std::hex << c.modes;
		// Undoes the accepted tick and single-shot cases, so that each case starts from the same
		// tick and no pending slew.
		tick_usec = 10000;
		time_adjust = 0;
	}

	timefake::privileged = false;
	EXPECT_EQ(adjtimex_modes(ADJ_STATUS), -EPERM);
	EXPECT_EQ(adjtimex_modes(0), TIME_ERROR) << "reading needs no privilege";
	// Needed again for the call below, which sets fields.
	timefake::privileged = true;

	// Fields before the invalid one stay applied.
	timex tx = {};
	tx.modes = ADJ_MAXERROR | ADJ_ESTERROR;
	tx.maxerror = 777;
	tx.esterror = 0x7fffffff;
	EXPECT_EQ(do_adjtimex(&tx), -EINVAL);
	EXPECT_EQ(time_maxerror, 777);
	EXPECT_EQ(tx.maxerror, 777);
}

TEST_F(Ntp, TimeConstantIsStoredWithTheLoopsOffsetAndCapped)
{
	struct Case {
		// The stored value is the given one plus 4, at most 10: 6 gives 10, and 7 would give 11
		// but is held at 10.
		long given, stored;
	} cases[] = {{0, 4}, {3, 7}, {6, 10}, {7, 10}, {100, 10}};
	for (auto &c : cases) {
		timex tx = {};
		tx.modes = ADJ_TIMECONST;
		tx.constant = c.given;
		ASSERT_GE(do_adjtimex(&tx), 0);
		EXPECT_EQ(time_constant, c.stored) << c.given;
		// Unlike the frequency, the constant does not read back as given but as stored.
		EXPECT_EQ(tx.constant, c.stored);
	}
}

TEST_F(Ntp, PhaseOffsetIsWorkedOffASliceEachSecond)
{
	timex tx = {};
	tx.modes = ADJ_STATUS;
	tx.status = STA_PLL;
	ASSERT_GE(do_adjtimex(&tx), 0);
	// time_constant is the 2 from SetUp(), written directly and so without the added 4. The shift
	// in the loop below is therefore 4 + 2 = 6.
	ASSERT_GE(adjtimex_modes(ADJ_OFFSET, 1000), 0);
	EXPECT_EQ(read_state().offset, 1000);

	// Internally ns/2 << 11; each second removes offset >> (4 + constant).
	s64 off = (1000000LL / 2) << 11;
	u64 base = tick_length;
	for (int s = 1; s <= 5; s++) {
		second_overflow(s);
		// The first slice is 1024000000 >> 6 = 16000000, which is 7812.5 ns for each half-second
		// interval.
		s64 adj = off >> (4 + 2);
		off -= adj;
		// The slice has 11 fraction bits and the interval length 32, hence the shift by 21.
		EXPECT_EQ(tick_length, base + ((u64)adj << 21)) << s;
		// Undoes the internal form: after the first second 1008000000 >> 11 is 492187, doubled
		// 984374 ns, read as 984 us.
		EXPECT_EQ(read_state().offset, (long)(((off >> 11) * 2) / 1000)) << s;
	}

	// A negative offset is worked off alike, the slices truncated towards
	// zero (the third one is the first that is not exact).
	ASSERT_GE(adjtimex_modes(ADJ_OFFSET, -1000), 0);
	// The new offset replaces what was left of the first one instead of adding to it, so the model
	// starts from the full -1000 us.
	s64 noff = -((1000000LL / 2) << 11);
	u64 prev_len = 0;
	s64 prev_adj = 0;
	for (int s = 1; s <= 4; s++) {
		second_overflow(s);
		// Shifting the negative value itself would round away from zero, so the magnitude is
		// shifted and the sign put back.
		s64 nadj = -((-noff) >> 6);
		noff -= nadj;
		// From the second slice on, two successive lengths are compared. Their common base
		// cancels, so the check needs no assumption about the frequency in force.
		if (s > 1)
			EXPECT_EQ((s64)(tick_length - prev_len), (nadj - prev_adj) * (1LL << 21)) << s;
		prev_len = tick_length;
		prev_adj = nadj;
	}
	// The shift rounds down and the division truncates: -961484437 gives -469475, then -938950 ns
	// and finally -938 us.
	EXPECT_EQ(read_state().offset, (long)(((noff >> 11) * 2) / 1000));
}

TEST_F(Ntp, PllStepsTheFrequencyByTheOffsetOverTheElapsedTime)
{
	timespec now = {100000, 0};
	ASSERT_EQ(do_settimeofday(&now), 0);
	timex tx = {};
	tx.modes = ADJ_STATUS | ADJ_TIMECONST;
	tx.status = STA_PLL;
	tx.constant = 0; // stored as 4
	ASSERT_GE(do_adjtimex(&tx), 0);
	ASSERT_GE(adjtimex_modes(ADJ_OFFSET, 0), 0); // sets the reference second

	// Setting the clock forward stands in for 64 seconds passing; the loop measures elapsed time
	// from the wall clock's seconds.
	now.tv_sec += 64;
	ASSERT_EQ(do_settimeofday(&now), 0);
	// Setting the clock marked it unsynchronised, so the status is written again. Clearing tx
	// drops ADJ_TIMECONST: the constant came back as 4, and giving that again would store 8.
	tx = {};
	tx.modes = ADJ_STATUS;
	tx.status = STA_PLL;
	ASSERT_GE(do_adjtimex(&tx), 0);
	long freq_before = time_freq;
	ASSERT_GE(adjtimex_modes(ADJ_OFFSET, 2000), 0);
	// 2000 us * 64 s >> (2 * 4)
	EXPECT_EQ(time_freq - freq_before, (2000000LL * 64) >> 8);

	// With the frequency-locked loop and a long interval the offset itself
	// contributes offset << 10 / elapsed.
	now.tv_sec += 300;
	// 300 seconds since the last ADJ_OFFSET, which moved the reference second.
	ASSERT_EQ(do_settimeofday(&now), 0);
	tx.status = STA_PLL | STA_FLL;
	ASSERT_GE(do_adjtimex(&tx), 0);
	freq_before = time_freq;
	ASSERT_GE(adjtimex_modes(ADJ_OFFSET, 300), 0);
	// The phase part is 90000000 >> 8 = 351562 and the frequency-locked part 307200000 / 300 =
	// 1024000.
	EXPECT_EQ(time_freq - freq_before, ((300000LL * 300) >> 8) + (300000LL << 10) / 300);

	// The result is clamped to the loop's limit.
	now.tv_sec += 2000;
	ASSERT_EQ(do_settimeofday(&now), 0);
	ASSERT_GE(do_adjtimex(&tx), 0);
	ASSERT_GE(adjtimex_modes(ADJ_OFFSET, 511999), 0);
	// This is 512000 << 12, or 512 ppm. The phase part alone would be nearly twice that.
	EXPECT_EQ(time_freq, 0x7d000000L);
}

TEST_F(Ntp, InsertedLeapSecondRepeatsTheLastSecondOfTheDay)
{
	const long midnight = 86400L * 15000;
	timespec ts = {midnight - 2, 0};
	ASSERT_EQ(do_settimeofday(&ts), 0);
	timex tx = {};
	tx.modes = ADJ_STATUS;
	tx.status = STA_PLL | STA_INS;
	// Comes after do_settimeofday(), which would otherwise leave the clock unsynchronised.
	ASSERT_GE(do_adjtimex(&tx), 0);

	std::vector<long> seconds;
	timespec mono_prev;
	ktime_get_ts(&mono_prev);
	// Twelve intervals are just under six seconds. Without the leap the last sample would read
	// midnight + 3; with it, midnight + 2.
	for (int i = 0; i < 12; i++) {
		run_intervals(1);
		timespec mono;
		ktime_get_ts(&mono);
		EXPECT_GE(timespec_to_ns(&mono), timespec_to_ns(&mono_prev)) << "monotonic time never goes back";
		mono_prev = mono;
		seconds.push_back((long)get_seconds());
	}
	EXPECT_NE(printk_log().find("<5>Clock: inserting leap second 23:59:60 UTC\n"), std::string::npos);
	// Sampled every half second: 23:59:59 lasts two seconds, and the
	// clock ends a second behind where it would be.
	int last_second = 0;
	for (size_t i = 0; i < seconds.size(); i++) {
		if (seconds[i] == midnight - 1)
			last_second++;
		if (i)
			EXPECT_LE(seconds[i] - seconds[i - 1], 1);
	}
	// Two samples from the ordinary second and two from its repeat.
	EXPECT_EQ(last_second, 4);
	EXPECT_EQ(seconds.back(), midnight + 2);
	// The state waits here while STA_INS stays set. It returns to TIME_OK at the first
	// second_overflow() after the caller has cleared the bit, so one request cannot insert two
	// seconds.
	EXPECT_EQ(time_state, TIME_WAIT);
	tx.status = STA_PLL;
	ASSERT_GE(do_adjtimex(&tx), 0);
	second_overflow(0);
	EXPECT_EQ(time_state, TIME_OK);
}

TEST_F(Ntp, DeletedLeapSecondSkipsTheLastSecondOfTheDay)
{
	const long midnight = 86400L * 15001;
	// One second earlier than for an insertion, because the jump comes when midnight - 1 would
	// begin, not at midnight.
	timespec ts = {midnight - 3, 0};
	ASSERT_EQ(do_settimeofday(&ts), 0);
	timex tx = {};
	tx.modes = ADJ_STATUS;
	tx.status = STA_PLL | STA_DEL;
	ASSERT_GE(do_adjtimex(&tx), 0);

	bool saw_skipped_second = false;
	long prev = (long)get_seconds();
	for (int i = 0; i < 12; i++) {
		run_intervals(1);
		long s = (long)get_seconds();
		if (s == midnight - 1)
			saw_skipped_second = true;
		EXPECT_GE(s, prev);
		prev = s;
	}
	EXPECT_FALSE(saw_skipped_second);
	// Twelve intervals from midnight - 3 plus the skipped second end just short of midnight + 4.
	EXPECT_GE(prev, midnight + 2);
	EXPECT_NE(printk_log().find("<5>Clock: deleting leap second 23:59:59 UTC\n"), std::string::npos);
}

TEST_F(Ntp, SecondsFollowTheTickNotTheSetting)
{
	run_intervals(1);
	// Starting at a quarter second leaves room for the half-second interval below: 5000.25 becomes
	// about 5000.75, still second 5000.
	timespec ts = {5000, 250000000};
	ASSERT_EQ(do_settimeofday(&ts), 0);
	EXPECT_NE((long)get_seconds(), 5000) << "the cache follows at the next tick";
	timespec ct = current_kernel_time();
	EXPECT_NE(ct.tv_sec, 5000);
	run_intervals(1);
	EXPECT_EQ((long)get_seconds(), 5000);

	// Nanoseconds must lie in 0..999999999; one past either end is tried.
	timespec bad = {1, 1000000000};
	EXPECT_EQ(do_settimeofday(&bad), -EINVAL);
	bad.tv_nsec = -1;
	EXPECT_EQ(do_settimeofday(&bad), -EINVAL);
}

TEST_F(Ntp, TheTimerDeviceIsDeviceZeroOfTheTimekeepingClass)
{
	struct sys_device *dev = timer_device();
	ASSERT_NE(dev, nullptr);
	EXPECT_EQ(dev->cls, stubs::last_sysdev_class) << "its class is registered before it";
	EXPECT_STREQ(dev->cls->kset.kobj.k_name, "timekeeping");
	EXPECT_EQ(dev->id, 0u);
	EXPECT_EQ(dev->cls->shutdown, nullptr);
}

TEST_F(Ntp, BootTimeAndMonotonicTimeAcrossSettingAndSleeping)
{
	persistent_clock = 1000000;
	// Run again after SetUp() so that it reads the persistent clock just set.
	timekeeping_init();
	timespec mono0;
	ktime_get_ts(&mono0);
	EXPECT_EQ(mono0.tv_sec, 0);
	timespec boot;
	getboottime(&boot);
	EXPECT_EQ(boot.tv_sec, 1000000);
	EXPECT_EQ(get_seconds(), 1000000ul);

	run_intervals(4); // about two seconds
	timespec ts = {2000000, 0};
	ASSERT_EQ(do_settimeofday(&ts), 0);
	timespec mono1;
	ktime_get_ts(&mono1);
	// Four intervals are about 1.9997 s, so whole seconds read 1.
	EXPECT_EQ(mono1.tv_sec, 1) << "monotonic time ignores the setting";
	getboottime(&boot);
	// 2000000 less 1.9997 s is 1999998.0003. The boot time moves with the setting, since uptime
	// does not.
	EXPECT_EQ(boot.tv_sec, 2000000 - 2);

	// Suspend for 30 seconds by the persistent clock.
	persistent_clock = 1000100;
	ASSERT_EQ(suspend(), 0);
	jiffies_64 += 12345; // whatever the counter did meanwhile is ignored
	run_intervals(1);
	persistent_clock = 1000130;
	ASSERT_EQ(resume(), 0);
	timeval tv;
	do_gettimeofday(&tv);
	EXPECT_EQ(tv.tv_sec, 2000030);
	timespec mono2;
	ktime_get_ts(&mono2);
	EXPECT_EQ(mono2.tv_sec, mono1.tv_sec) << "monotonic time stood still";
	// Adds the time slept, which the monotonic clock leaves out.
	monotonic_to_bootbased(&mono2);
	EXPECT_EQ(mono2.tv_sec, mono1.tv_sec + 30);
	getboottime(&boot);
	// Sleep moves wall time and boot-based time alike, so their difference, the boot time, stays.
	EXPECT_EQ(boot.tv_sec, 2000000 - 2);

	// A persistent clock that went backwards adds no sleep.
	ASSERT_EQ(suspend(), 0);
	persistent_clock = 5;
	ASSERT_EQ(resume(), 0);
	do_gettimeofday(&tv);
	EXPECT_EQ(tv.tv_sec, 2000030);
}

// ktime_get adds the counter's time to its own sum of xtime and the
// monotonic offset: after each kind of change of either it must read what
// the timespec form, which sums them on every read, reads.
TEST_F(Ntp, KtimeGetAgreesWithTheTimespecReadingAfterEveryChange)
{
	// Nothing moves the counter between the two readings, so they must match to the nanosecond.
	auto agrees = [] {
		timespec ts;
		ktime_get_ts(&ts);
		return ktime_get() == timespec_to_ns(&ts);
	};
	persistent_clock = 1000000;
	timekeeping_init();
	EXPECT_TRUE(agrees()) << "start-up";
	run_intervals(3);
	EXPECT_TRUE(agrees()) << "the tick";
	// A third of an interval with no tick, so part of the reading has to come from the counter.
	jiffies_64 += clocksource_jiffies.cycles_per_tick / 3;
	EXPECT_TRUE(agrees()) << "between ticks";

	const long midnight = 86400L * 15002;
	timespec ts = {midnight - 2, 0};
	ASSERT_EQ(do_settimeofday(&ts), 0);
	EXPECT_TRUE(agrees()) << "settimeofday";
	timex tx = {};
	tx.modes = ADJ_STATUS;
	tx.status = STA_PLL | STA_INS;
	ASSERT_GE(do_adjtimex(&tx), 0);
	run_intervals(8);
	// Without a leap having happened the next check would prove nothing.
	ASSERT_NE(printk_log().find("inserting leap second"), std::string::npos);
	EXPECT_TRUE(agrees()) << "a leap second";

	// Time the counter ran since the last tick goes into xtime at resume.
	jiffies_64 += clocksource_jiffies.cycles_per_tick / 3;
	persistent_clock = 1000100;
	ASSERT_EQ(suspend(), 0);
	persistent_clock = 1000130;
	ASSERT_EQ(resume(), 0);
	EXPECT_TRUE(agrees()) << "resume";
}

// A counter at 3.579545 MHz whose readings the test sets.
u64 fake_cycles;
// The count is returned whole, past 24 bits; fake_pm's mask is what makes it a wrapping counter.
cycle_t fake_read(void) { return fake_cycles; }
// In hertz, despite the name: it serves as cycles per second below.
constexpr u32 kHz = 3579545;

// Has static storage because the test registers it and never unregisters it, so it must outlive
// the test body.
struct clocksource fake_pm = {};

TEST_F(Ntp, TheWallClockFollowsNtpsIntervalLengthNotTheCountersNominalRate)
{
	fake_pm.name = "fake_pm";
	fake_pm.rating = 200;
	fake_pm.read = fake_read;
	// Wraps every 16777216 cycles, about 4.7 seconds at this rate.
	fake_pm.mask = CLOCKSOURCE_MASK(24);
	fake_pm.shift = 22;
	// Nanoseconds a cycle, about 279.4, scaled by 2^22; must use the same shift as the field
	// above.
	fake_pm.mult = clocksource_hz2mult(kHz, 22);
	fake_pm.flags = CLOCK_SOURCE_IS_CONTINUOUS;
	ASSERT_EQ(clocksource_register(&fake_pm), 0);
	run_intervals(1);
	EXPECT_EQ(printk_log().find("fake_pm clocksource has been installed"), std::string::npos)
		<< "not before booting finished";
	clocksource_done_booting();
	// The switch to the new source is made from the tick, so one more has to run.
	run_intervals(1);
	EXPECT_NE(printk_log().find("<6>Time: fake_pm clocksource has been installed.\n"), std::string::npos);
	EXPECT_TRUE(timekeeping_is_continuous());

	// 2000 seconds of counter time in uneven steps, wrapping the 24-bit
	// counter many times; NTP credits one interval's length per
	// cycles_per_tick cycles, whatever the counter's nominal rate.
	auto run = [](u64 total) {
		u64 done = 0;
		unsigned step = 0;
		while (done < total) {
			// Steps of 1000000 to 1740742 cycles, 0.28 to 0.49 seconds: they fall at changing
			// points of an interval and stay far below one wrap, beyond which a masked difference
			// would lose time.
			u64 d = 1000000 + (step++ % 7) * 123457;
			if (done + d > total)
				d = total - done;
			fake_cycles += d;
			done += d;
			update_wall_time();
		}
	};
	auto ntp_ns = [](u64 cycles) {
		return (s64)((long double)cycles / fake_pm.cycles_per_tick * (kSecondLength / 2.0L));
	};
	timespec start, mid, end;
	getnstimeofday(&start);
	run((u64)kHz * 1000);
	getnstimeofday(&mid);
	run((u64)kHz * 1000);
	getnstimeofday(&end);

	// Once the multiplier has settled the clock runs at NTP's rate...
	s64 second_half = timespec_to_ns(&end) - timespec_to_ns(&mid);
	EXPECT_LT(llabs(second_half - ntp_ns((u64)kHz * 1000)), 2000) << second_half;
	// NTP's second is 152533 ns short, which adds up to about 152 ms over 1000 seconds.
	EXPECT_GT(llabs(second_half - 1000000000000LL), 150000000) << "not the counter's nominal rate";
	// ...and the lag of the first intervals, while it settled, stays small.
	s64 elapsed = timespec_to_ns(&end) - timespec_to_ns(&start);
	EXPECT_LT(llabs(elapsed - ntp_ns((u64)kHz * 2000)), 200000) << elapsed;

	// Reads between ticks never go backwards and agree with xtime_cache.
	timespec a, b;
	getnstimeofday(&a);
	// No update_wall_time() follows, so the tenth of a second must come from the counter reading.
	fake_cycles += kHz / 10;
	getnstimeofday(&b);
	EXPECT_GT(timespec_to_ns(&b), timespec_to_ns(&a));
	s64 tenth = timespec_to_ns(&b) - timespec_to_ns(&a);
	EXPECT_NEAR((double)tenth, 1e8, 1e5);
}

TEST(KtimeArithmetic, AddSafeSaturatesAtTheLargestTimespec)
{
	// The largest second count of a signed 32-bit timespec, in nanoseconds.
	const s64 kMax = 2147483647LL * 1000000000LL;
	struct Case {
		s64 a, b, want;
	} cases[] = {
		{1, 2, 3},
		{kMax - 1, 1, kMax},
		{0x7fffffffffffffffLL, 1, kMax},
		{0x4000000000000000LL, 0x4000000000000000LL, kMax},
		{5, -3, kMax},  // smaller than an operand
		{-5, -3, kMax}, // negative
		{0, 0, 0},
	};
	// A sum that is negative or below an operand counts as overflow, so the function suits only
	// non-negative operands: 5 + -3 = 2 is below 5 and saturates.
	for (auto &c : cases)
		EXPECT_EQ(ktime_add_safe(c.a, c.b), c.want) << c.a << " + " << c.b;
}

TEST(KtimeArithmetic, DivnsShiftsWideDivisors)
{
	EXPECT_EQ(ktime_divns(10000000000LL, 1000), 10000000ULL);
	EXPECT_EQ(ktime_divns(999, 1000), 0ULL);
	// These divisors need more than 32 bits. The numbers are chosen so that dropping low bits from
	// both sides keeps the quotient exact: 30000000000 / 10000000000 is 7500000000 / 2500000000
	// after two bits.
	EXPECT_EQ(ktime_divns(1LL << 62, 1LL << 33), 1ULL << 29);
	EXPECT_EQ(ktime_divns(30000000000LL, 10000000000LL), 3ULL);
	EXPECT_EQ(ktime_set(1, 5), 1000000005LL);
	EXPECT_EQ(ktime_set(2147483647, 0), KTIME_MAX);
}

} // namespace
