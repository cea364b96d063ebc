// Conversions between jiffies, wall-clock units and user clock ticks at the
// tick's real length, the calendar, normalisation, and the time system calls
// against a faked privilege and user memory.
#include <gtest/gtest.h>
#include <ctime>
#include <cstdint>

#include "hosted.h"
#include "time_fakes.h"
#include <kavix/time.h>
#include <kavix/timex.h>
#include <kavix/jiffies.h>
#include <kavix/errno.h>
#include <kavix/start_kernel.h>

namespace {

// Nanoseconds in one tick. 1000 ticks make 999848000 ns, 152000 short of a second, which is why
// one second needs 1001 ticks in the cases below.
constexpr u64 kTick = 999848;

// The exact number of whole ticks covering ns, rounded up.
u64 ceil_ticks(u64 ns) { return (ns + kTick - 1) / kTick; }

TEST(TimeConversion, TimespecToJiffiesRoundsUpToWholeTicks)
{
	struct Case {
		long sec, nsec;
		unsigned long want;
	} cases[] = {
		{0, 0, 0},
		{0, 1, 1},
		{0, 999848, 1},     // exactly one tick
		{0, 999849, 2},     // one nanosecond more
		{1, 0, 1001},       // 1000 ticks fall short of a second
		{0, 999999999, 1001},
	};
	for (auto &c : cases) {
		timespec ts = {c.sec, c.nsec};
		EXPECT_EQ(timespec_to_jiffies(&ts), c.want) << c.sec << "s " << c.nsec << "ns";
	}
}

// Compares against exact 64-bit division. A result below it would let a timeout end early, so only
// one tick too many is accepted.
TEST(TimeConversion, TimespecToJiffiesStaysWithinOneTickOfExactAcrossTheRange)
{
	// The fixed-point factors may round the last tick up, never down.
	for (long sec : {0L, 1L, 59L, 3600L, 86400L, 1000000L, MAX_SEC_IN_JIFFIES - 1}) {
		for (long nsec : {0L, 1L, 499999L, 999847L, 999848L, 123456789L, 999999999L}) {
			timespec ts = {sec, nsec};
			// The cast comes before the multiplication because a 32-bit long would overflow from 3
			// seconds on.
			u64 exact = ceil_ticks((u64)sec * 1000000000ULL + nsec);
			unsigned long got = timespec_to_jiffies(&ts);
			EXPECT_GE(got, exact) << sec << "s " << nsec << "ns";
			EXPECT_LE(got, exact + 1) << sec << "s " << nsec << "ns";
		}
	}
}

// Beyond the largest convertible second count the result stays put. The inputs past the cap carry
// a full fraction while the cap has none, so equality also shows that the fraction is dropped
// there.
TEST(TimeConversion, LargeSecondsSaturate)
{
	timespec cap = {MAX_SEC_IN_JIFFIES, 0};
	unsigned long capped = timespec_to_jiffies(&cap);
	EXPECT_LE(capped, MAX_JIFFY_OFFSET + 1);
	EXPECT_GT(capped, MAX_JIFFY_OFFSET - 1000);
	timeval tcap = {MAX_SEC_IN_JIFFIES, 0};
	unsigned long tv_capped = timeval_to_jiffies(&tcap);
	// The difference is unsigned: a microsecond result below the nanosecond one would wrap to a
	// huge value and fail as well.
	EXPECT_LE(tv_capped - capped, 1ul) << "the microsecond rounding may add the last tick";
	for (long sec : {MAX_SEC_IN_JIFFIES + 1, 2000000000L, 0x7fffffffL}) {
		timespec ts = {sec, 999999999};
		EXPECT_EQ(timespec_to_jiffies(&ts), capped) << sec;
		timeval tv = {sec, 999999};
		EXPECT_EQ(timeval_to_jiffies(&tv), tv_capped) << sec;
	}
}

// 999 us is 999000 ns and fits in one tick of 999848 ns; 1000 us does not and needs two.
TEST(TimeConversion, TimevalToJiffies)
{
	struct Case {
		long sec, usec;
		unsigned long want;
	} cases[] = {
		{0, 0, 0}, {0, 1, 1}, {0, 999, 1}, {0, 1000, 2}, {1, 0, 1001}, {0, 999999, 1001},
	};
	for (auto &c : cases) {
		timeval tv = {c.sec, c.usec};
		EXPECT_EQ(timeval_to_jiffies(&tv), c.want) << c.sec << "s " << c.usec << "us";
	}
	for (long sec : {0L, 7L, 86400L, 1000000L}) {
		for (long usec : {0L, 1L, 999L, 1000L, 500000L, 999999L}) {
			timeval tv = {sec, usec};
			u64 exact = ceil_ticks(((u64)sec * 1000000ULL + usec) * 1000ULL);
			unsigned long got = timeval_to_jiffies(&tv);
			EXPECT_GE(got, exact) << sec << "s " << usec << "us";
			EXPECT_LE(got, exact + 1) << sec << "s " << usec << "us";
		}
	}
}

// The way back truncates instead of rounding up: 1001 ticks are 1000847848 ns, giving 1 s and
// 847848 ns, or 847 us.
TEST(TimeConversion, JiffiesToTimespecAndTimevalUseTheRealTick)
{
	struct Case {
		unsigned long j;
		long sec, nsec, usec;
	} cases[] = {
		{0, 0, 0, 0},
		{1, 0, 999848, 999},
		{1000, 0, 999848000, 999848},
		{1001, 1, 847848, 847},
		{0xFFFFFFFFUL, 4294314, 0, 0}, // filled in below from 64-bit arithmetic
	};
	// Taken by reference, since the last row's expected values are overwritten in place before
	// they are compared.
	for (auto &c : cases) {
		if (c.j == 0xFFFFFFFFUL) {
			u64 ns = (u64)c.j * kTick;
			c.sec = (long)(ns / 1000000000ULL);
			c.nsec = (long)(ns % 1000000000ULL);
			c.usec = c.nsec / 1000;
		}
		timespec ts;
		jiffies_to_timespec(c.j, &ts);
		EXPECT_EQ(ts.tv_sec, c.sec) << c.j;
		EXPECT_EQ(ts.tv_nsec, c.nsec) << c.j;
		timeval tv;
		jiffies_to_timeval(c.j, &tv);
		EXPECT_EQ(tv.tv_sec, c.sec) << c.j;
		EXPECT_EQ(tv.tv_usec, c.usec) << c.j;
	}
}

// Truncating to microseconds loses part of a tick, and the rounding up in the conversion back must
// recover it: tick 1 becomes 999 us, which is again 1 jiffy.
TEST(TimeConversion, JiffiesRoundTripNeverLosesATick)
{
	// Exact for short spans; the rounded-up factors may add the last tick.
	for (unsigned long j = 0; j < 4000; j += 7) {
		timespec ts;
		jiffies_to_timespec(j, &ts);
		EXPECT_EQ(timespec_to_jiffies(&ts), j);
	}
	for (unsigned long j : {4536ul, 100000ul, 86400000ul, 0x3fffffeul}) {
		timespec ts;
		jiffies_to_timespec(j, &ts);
		unsigned long back = timespec_to_jiffies(&ts);
		EXPECT_GE(back, j);
		EXPECT_LE(back, j + 1);
		timeval tv;
		jiffies_to_timeval(j, &tv);
		back = timeval_to_jiffies(&tv);
		EXPECT_GE(back, j);
		EXPECT_LE(back, j + 1);
	}
}

// These conversions count a jiffy as a nominal millisecond, unlike the timespec ones: 1500 ms
// gives 1500 jiffies. Microseconds round up, so 1001 us gives 2.
TEST(TimeConversion, MillisecondsAndMicroseconds)
{
	EXPECT_EQ(jiffies_to_msecs(1234), 1234u);
	EXPECT_EQ(msecs_to_jiffies(0), 0ul);
	EXPECT_EQ(msecs_to_jiffies(1500), 1500ul);
	EXPECT_EQ(msecs_to_jiffies(0x7fffffff), 0x7ffffffful);
	// Millisecond values with the top bit set, negative when seen as int, mean the longest
	// timeout. 0x7fffffff is the last one converted normally.
	EXPECT_EQ(msecs_to_jiffies((unsigned)-1), MAX_JIFFY_OFFSET);
	EXPECT_EQ(msecs_to_jiffies(0x80000000u), MAX_JIFFY_OFFSET);

	EXPECT_EQ(jiffies_to_usecs(5), 5000u);
	struct Case {
		unsigned u;
		unsigned long want;
	} cases[] = {
		{0, 0}, {1, 1}, {1000, 1}, {1001, 2}, {4294965296u, 4294966}, {4294965297u, MAX_JIFFY_OFFSET},
		{0xffffffffu, MAX_JIFFY_OFFSET},
	};
	for (auto &c : cases)
		EXPECT_EQ(usecs_to_jiffies(c.u), c.want) << c.u;
}

// A user clock tick is 10 ms and partial ones are dropped. 10 jiffies are 9998480 ns, just short
// of one, so they give 0, while 11 give 1.
TEST(TimeConversion, UserClockTicks)
{
	struct Case {
		long j;
		long want;
	} cases[] = {{0, 0}, {10, 0}, {11, 1}, {100, 9}, {1000, 99}, {1001, 100}, {100000, 9998}};
	for (auto &c : cases)
		EXPECT_EQ(jiffies_to_clock_t(c.j), c.want) << c.j;

	EXPECT_EQ(jiffies_64_to_clock_t(1ULL << 40), 109934450200ULL);
	EXPECT_EQ(jiffies_64_to_clock_t(1001), 100ULL);

	EXPECT_EQ(clock_t_to_jiffies(0), 0ul);
	// This direction is a plain factor of ten, so it is not the exact inverse of the one above.
	// 429496728 is the last value multiplied; from 429496729 on the result is all ones, even
	// though ten times that would still fit in 32 bits.
	EXPECT_EQ(clock_t_to_jiffies(7), 70ul);
	EXPECT_EQ(clock_t_to_jiffies(429496728), 4294967280ul);
	EXPECT_EQ(clock_t_to_jiffies(429496729), 0xfffffffful);
	EXPECT_EQ(clock_t_to_jiffies(0xffffffff), 0xfffffffful);

	EXPECT_EQ(nsec_to_clock_t(9999999), 0ULL);
	EXPECT_EQ(nsec_to_clock_t(1000000000ULL), 100ULL);
	EXPECT_EQ(nsec_to_clock_t(1ULL << 62), (1ULL << 62) / 10000000ULL);
}

// The dates surround leap days, including 2000, which has one, and 2100, which has none, and the
// last second a signed 32-bit time can hold.
TEST(TimeCalendar, MktimeMatchesTheProlepticCalendar)
{
	struct Case {
		unsigned y, mo, d, h, mi, s;
	} cases[] = {
		{1970, 1, 1, 0, 0, 0},   {1970, 1, 1, 0, 0, 1},  {1999, 12, 31, 23, 59, 59}, {2000, 1, 1, 0, 0, 0},
		{2000, 2, 28, 23, 59, 59}, {2000, 2, 29, 12, 0, 0}, {2000, 3, 1, 0, 0, 0},    {1900 + 104, 2, 29, 1, 2, 3},
		{2038, 1, 19, 3, 14, 7}, {2038, 1, 19, 3, 14, 8}, {2100, 2, 28, 0, 0, 0},    {2100, 3, 1, 0, 0, 0},
	};
	for (auto &c : cases) {
		// 32-bit time_t cannot hold the later cases: compute via days.
		long long days = 0;
		// Counts days the slow way. For 1 March 2000 the years give 10957 days and January and
		// February add 31 + 29; 11017 days times 86400 are 951868800 seconds.
		for (unsigned y = 1970; y < c.y; y++)
			days += (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) ? 366 : 365;
		static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
		for (unsigned m = 1; m < c.mo; m++)
			days += mdays[m - 1] + (m == 2 && (c.y % 4 == 0 && (c.y % 100 != 0 || c.y % 400 == 0)));
		days += c.d - 1;
		unsigned long want = (unsigned long)(((days * 24 + c.h) * 60 + c.mi) * 60 + c.s);
		EXPECT_EQ(mktime(c.y, c.mo, c.d, c.h, c.mi, c.s), want) << c.y << "-" << c.mo << "-" << c.d;
	}
	// Fixed results, so that a mistake shared by mktime and the day count above cannot go
	// unnoticed.
	EXPECT_EQ(mktime(2000, 3, 1, 0, 0, 0), 951868800ul);
	EXPECT_EQ(mktime(2100, 3, 1, 0, 0, 0), 4107542400ul);
}

// The nanoseconds may be several seconds off in either direction and must end up from 0 to
// 999999999. For {0, -2000000001} three seconds are borrowed, leaving -3 and 999999999.
TEST(TimeNormalise, SetNormalizedTimespecCarriesBothWays)
{
	struct Case {
		long sec, nsec, want_sec, want_nsec;
	} cases[] = {
		{5, 0, 5, 0},
		{5, 999999999, 5, 999999999},
		{5, 1000000000, 6, 0},
		{5, 2100000000, 7, 100000000},
		{5, -1, 4, 999999999},
		{5, -1000000000, 4, 0},
		{0, -2000000001, -3, 999999999},
		{-1, 1500000000, 0, 500000000},
	};
	for (auto &c : cases) {
		timespec ts;
		set_normalized_timespec(&ts, c.sec, c.nsec);
		EXPECT_EQ(ts.tv_sec, c.want_sec) << c.sec << "," << c.nsec;
		EXPECT_EQ(ts.tv_nsec, c.want_nsec) << c.sec << "," << c.nsec;
	}
}

// Seconds round towards minus infinity, not towards zero: -1 ns is second -1 plus 999999999 ns.
// The last two rows reach both ends of a signed 32-bit second count.
TEST(TimeNormalise, NsToTimespecKeepsTheFractionNonNegative)
{
	struct Case {
		s64 ns;
		long sec, nsec;
	} cases[] = {
		{0, 0, 0},
		{1, 0, 1},
		{-1, -1, 999999999},
		{999999999, 0, 999999999},
		{1000000000, 1, 0},
		{-1000000000, -1, 0},
		{-1000000001, -2, 999999999},
		{(s64)0x7fffffff * 1000000000LL + 5, 0x7fffffff, 5},
		{-(s64)0x7fffffff * 1000000000LL - 1, -0x7fffffff - 1, 999999999},
	};
	for (auto &c : cases) {
		timespec ts = ns_to_timespec(c.ns);
		EXPECT_EQ(ts.tv_sec, c.sec) << c.ns;
		EXPECT_EQ(ts.tv_nsec, c.nsec) << c.ns;
		timeval tv = ns_to_timeval(c.ns);
		EXPECT_EQ(tv.tv_sec, c.sec) << c.ns;
		// Microseconds are cut from the already non-negative nanoseconds, so -1 ns gives -1 s and
		// 999999 us.
		EXPECT_EQ(tv.tv_usec, c.nsec / 1000) << c.ns;
	}
}

TEST(TimeNormalise, TimespecTruncToGranularity)
{
	timespec t = {7, 123456789};
	// These granularities leave the time unchanged, including 0, which must not be used as a
	// divisor.
	for (unsigned gran : {0u, 1u, 1000u, 1000000u}) {
		timespec r = timespec_trunc(t, gran);
		EXPECT_EQ(r.tv_sec, 7);
		EXPECT_EQ(r.tv_nsec, 123456789) << gran;
	}
	EXPECT_EQ(timespec_trunc(t, 1000000000u).tv_nsec, 0);
	// Rounds down to a multiple: 123456789 holds 123 whole units of 1000001, which make 123000123.
	// The seconds stay untouched.
	EXPECT_EQ(timespec_trunc(t, 1000001u).tv_nsec, 123000123);
	EXPECT_EQ(timespec_trunc(t, 100000000u).tv_nsec, 100000000);
	EXPECT_EQ(timespec_trunc(t, 100000000u).tv_sec, 7);
}

// ---- The system calls over the real time keeping -----------------------------

class TimeCalls : public ::testing::Test {
protected:
	void SetUp() override
	{
		// A function-level static, so the timer wheel is set up once per process, while the fakes
		// and the time keeping are set up again before each test.
		static bool wheel_ready = (init_timers(), true); // adjtimex arms the CMOS timer
		(void)wheel_ready;
		timefake::reset();
		timekeeping_init();
	}
	// Runs after the failing calls too, so an error path that returns with a lock held is caught
	// here.
	void TearDown() override { EXPECT_EQ(timefake::locks_held, 0); }
};

TEST_F(TimeCalls, TimeStoresTheSecondsWhenAsked)
{
	timespec set = {1234567, 0};
	ASSERT_EQ(do_settimeofday(&set), 0);
	update_wall_time(); // get_seconds follows the tick
	EXPECT_EQ(sys_time(nullptr), 1234567);
	time_t out = 0;
	EXPECT_EQ(sys_time(&out), 1234567);
	EXPECT_EQ(out, 1234567);
	// The seconds are returned as well as stored, but a failed store must replace them with the
	// error.
	EXPECT_EQ(sys_time((time_t *)timefake::bad_user), -EFAULT);
}

// Each refusal is provoked alone: first a readable value without the privilege, then the privilege
// with an unreadable address. The final call has both and must change the clock.
TEST_F(TimeCalls, StimeNeedsThePrivilegeAndReadableMemory)
{
	time_t t = 5000000;
	timefake::privileged = false;
	EXPECT_EQ(sys_stime(&t), -EPERM);
	timefake::privileged = true;
	EXPECT_EQ(sys_stime((time_t *)timefake::bad_user), -EFAULT);
	EXPECT_EQ(sys_stime(&t), 0);
	timeval tv;
	do_gettimeofday(&tv);
	EXPECT_EQ(tv.tv_sec, 5000000);
}

TEST_F(TimeCalls, SettimeofdayValidatesBeforeItSets)
{
	// 1000000 is the first microsecond value out of range; 999999, used below, is the last valid
	// one.
	timeval tv = {100, 1000000};
	EXPECT_EQ(sys_settimeofday(&tv, nullptr), -EINVAL);
	tv = {-1, 0};
	EXPECT_EQ(sys_settimeofday(&tv, nullptr), -EINVAL);
	EXPECT_EQ(sys_settimeofday((timeval *)timefake::bad_user, nullptr), -EFAULT);
	// A valid time, so the refusal that follows can come only from the missing privilege.
	tv = {100, 999999};
	timefake::privileged = false;
	EXPECT_EQ(sys_settimeofday(&tv, nullptr), -EPERM);
	timefake::privileged = true;
	EXPECT_EQ(sys_settimeofday(&tv, nullptr), 0);

	timeval got;
	ASSERT_EQ(sys_gettimeofday(&got, nullptr), 0);
	EXPECT_EQ(got.tv_sec, 100);
	// An exact match works only because the clock does not advance between setting and reading.
	EXPECT_EQ(got.tv_usec, 999999);
	EXPECT_EQ(sys_gettimeofday((timeval *)timefake::bad_user, nullptr), -EFAULT);
}

// Kept last among the zone tests' effects: the warp happens once per boot.
TEST_F(TimeCalls, FirstZoneWithoutTimeWarpsTheClockOnce)
{
	timespec set = {1000000, 0};
	ASSERT_EQ(do_settimeofday(&set), 0);
	// Taken before the warp, since a wall clock step must be balanced in the monotonic offset.
	timespec mono_before;
	ktime_get_ts(&mono_before);

	struct timezone tz = {-60, 0}; // an hour east: the CMOS clock ran an hour ahead
	ASSERT_EQ(sys_settimeofday(nullptr, &tz), 0);
	timeval now;
	do_gettimeofday(&now);
	// The zone's -60 minutes west are added as seconds: 1000000 - 3600 = 996400.
	EXPECT_EQ(now.tv_sec, 1000000 - 3600);
	timespec mono_after;
	ktime_get_ts(&mono_after);
	EXPECT_EQ(mono_after.tv_sec, mono_before.tv_sec) << "monotonic time does not move";

	struct timezone got = {};
	ASSERT_EQ(sys_gettimeofday(nullptr, &got), 0);
	EXPECT_EQ(got.tz_minuteswest, -60);
	EXPECT_EQ(sys_gettimeofday(nullptr, (struct timezone *)timefake::bad_user), -EFAULT);

	// The second zone setting only stores the zone.
	tz = {120, 0};
	ASSERT_EQ(sys_settimeofday(nullptr, &tz), 0);
	do_gettimeofday(&now);
	// A second warp would have added 120 * 60 = 7200 seconds.
	EXPECT_EQ(now.tv_sec, 1000000 - 3600);
	// The zone is global and timefake::reset does not restore it, so it can outlast this test.
	EXPECT_EQ(sys_tz.tz_minuteswest, 120);
}

// Only the mode and maxerror are filled in. Tolerance and tick start at zero, so their values
// afterwards must have been copied back by the call.
TEST_F(TimeCalls, AdjtimexCopiesTheWholeRecordBothWays)
{
	timex tx = {};
	tx.modes = ADJ_MAXERROR;
	tx.maxerror = 1234;
	long ret = sys_adjtimex(&tx);
	// A positive clock state rather than a failure: the record is still copied out, unlike with
	// -EFAULT.
	EXPECT_EQ(ret, TIME_ERROR) << "unsynchronised after boot";
	EXPECT_EQ(tx.maxerror, 1234);
	EXPECT_EQ(tx.tolerance, 0x2000000);
	EXPECT_EQ(tx.tick, 10000);
	EXPECT_EQ(sys_adjtimex((timex *)timefake::bad_user), -EFAULT);
}

} // namespace
