// The route cache's arithmetic: when a deferred flush runs, which entry a
// full chain gives up, the expiry run's size, what a collection frees, and
// the error token bucket (times are ticks of 1 ms); and the growth of
// the routing table's zones.
#include <gtest/gtest.h>
#include "hosted.h"
#include <net/route_cache.h>
#include <net/fib_zone.h>

namespace {

constexpr long MIN = 2000, MAX = 10000;

TEST(RouteCacheFlush, DelayAgainstThePendingDeadline)
{
	struct Row {
		const char *what;
		long delay;
		bool pending;
		unsigned long deadline, now;
		bool user;
		long want;
	} rows[] = {
		{"negative means min_delay", -1, false, 0, 100, true, MIN},
		{"zero runs now", 0, true, 5000, 100, true, 0},
		{"nothing pending keeps the delay", 7000, false, 0, 100, false, 7000},
		{"a timer without deadline keeps it", 7000, true, 0, 100, false, 7000},
		// From the softirq: never past the deadline, but may wait there.
		{"softirq: capped by the time left", 7000, true, 5100, 100, false, 5000},
		{"softirq: a shorter delay stands", 1000, true, 5100, 100, false, 1000},
		// From a process: a flush pending for over min_delay runs now.
		{"user: pending a short while", 7000, true, 100 + MAX - 100, 100, true, 7000},
		{"user: exactly max - min left is no hurry", 9000, true, 100 + (MAX - MIN), 100, true, MAX - MIN},
		{"user: pending longer than min_delay", 7000, true, 100 + (MAX - MIN) - 1, 100, true, 0},
		{"user: deadline passed", 7000, true, 50, 100, true, 0},
		{"tick counter wrapped", 3000, true, 4000, ~0UL - 999, false, 3000},
	};
	for (const Row &r : rows)
		EXPECT_EQ(rt_flush_delay(r.delay, r.pending, r.deadline, r.now, r.user, MIN, MAX), r.want) << r.what;
}

TEST(RouteCacheChain, VictimScore)
{
	// Older is lower; the valuable bit outranks any age, then the
	// output/plain bit, so an idle input broadcast goes first.
	EXPECT_LT(rt_score(5000, false, false), rt_score(10, false, false));
	EXPECT_LT(rt_score(0, false, true), rt_score(1000000, true, false));
	EXPECT_LT(rt_score(0, false, false), rt_score(1000000, false, true));
	EXPECT_EQ(rt_score(0, false, false), 0x3fffffffU);
	EXPECT_EQ(rt_score(0, true, true), 0xffffffffU);
	// An age past 2^30 ticks must not reach the class bits.
	EXPECT_EQ(rt_score(0xc0000000UL, false, false), 0x3fffffffU);
	EXPECT_EQ(rt_score(1, false, false) >> 30, 0U);
}

TEST(RouteCacheExpiry, BucketsPerRun)
{
	struct Row {
		unsigned long interval;
		unsigned log;
		unsigned long timeout;
		u32 mask, want;
	} rows[] = {
		{60000, 10, 300000, 1023, 204},	 // a fifth of the table
		{60000, 10, 60000, 1023, 1024},	 // interval = timeout: all of it
		{60000, 10, 1000, 1023, 1024},	 // capped at the table
		{60000, 10, 1, 1023, 1024},	 // a timeout of 1 does not divide
		{60000, 10, 0, 1023, 1024},	 // nor does 0
		{3, 2, 1, 1023, 12},		 // undivided and under the cap
		{60000, 20, 300000, (1u << 20) - 1, 209715}, // no 32-bit overflow
	};
	for (const Row &r : rows)
		EXPECT_EQ(rt_expire_goal(r.interval, r.log, r.timeout, r.mask), r.want)
			<< r.interval << " " << r.log << " " << r.timeout;
}

TEST(RouteCacheCollect, GoalAndEquilibrium)
{
	// 1024 buckets (log 10), elasticity 8: the danger zone starts past
	// 8192 entries.
	struct Row {
		const char *what;
		int entries;
		u32 thresh, equilibrium;
		int goal;
		u32 eq;
	} rows[] = {
		{"dangerous: half the excess", 8192 + 4000, 1024, 0, 2000, 8192 + 2000},
		{"dangerous: at least a table", 8192 + 100, 1024, 0, 1024, 8192 + 100 - 1024},
		{"calm: under the floor frees nothing", 900, 1024, 0, 900 - 1024, 1024},
		{"calm: the floor rises by half the excess", 2024, 1024, 0, 500, 1524},
		{"calm: by at most a table", 6000, 1024, 1000, 3952, 2048},
		{"calm: an equilibrium above the floor holds", 1500, 1024, 1400, 50, 1450},
	};
	for (const Row &r : rows) {
		struct rt_gc_plan p = rt_gc_goal(r.entries, 8, 10, 1024, r.thresh, r.equilibrium);
		EXPECT_EQ(p.goal, r.goal) << r.what;
		EXPECT_EQ(p.equilibrium, r.eq) << r.what;
	}
}

TEST(RouteCacheErrors, TokenBucket)
{
	const unsigned long cost = 1000, burst = 5000;
	unsigned long tokens = 0, last = 0, now = 100000;
	// A long quiet fills the bucket to the burst: five errors, then none.
	int sent = 0;
	for (int i = 0; i < 8; i++)
		sent += rt_error_allow(&tokens, &last, now, cost, burst);
	EXPECT_EQ(sent, 5);
	EXPECT_EQ(tokens, 0UL);
	EXPECT_EQ(last, now);
	// Then one per cost ticks: 999 ticks are not enough, 1000 are.
	EXPECT_FALSE(rt_error_allow(&tokens, &last, now + 999, cost, burst));
	EXPECT_TRUE(rt_error_allow(&tokens, &last, now + 1000, cost, burst));
	EXPECT_EQ(tokens, 0UL);
	// A refusal still counts the time, so the next tick completes it.
	EXPECT_FALSE(rt_error_allow(&tokens, &last, now + 1999, cost, burst));
	EXPECT_TRUE(rt_error_allow(&tokens, &last, now + 2000, cost, burst));
}

} // namespace

// The routing table's zones: when one grows and to what size.
namespace {

TEST(FibZone, Growth)
{
	// 16 → 256 → 1024, then doubling up to 2097152 and no further.
	int d = 16, steps = 0;
	int seen[16] = {};
	while (d && steps < 16) {
		seen[steps++] = d;
		d = fn_next_divisor(d);
	}
	EXPECT_EQ(steps, 14);
	EXPECT_EQ(seen[1], 256);
	EXPECT_EQ(seen[2], 1024);
	EXPECT_EQ(seen[3], 2048);
	EXPECT_EQ(seen[13], FZ_MAX_DIVISOR);

	struct Row {
		int nent, divisor, plen;
		bool grow;
	} rows[] = {
		{33, 16, 24, true},	  // the 34th /24 route
		{32, 16, 24, false},	  // two a bucket is still fine
		{33, 16, 4, false},	  // a /4 zone has only 16 prefixes
		{33, 16, 5, true},
		{600, 256, 8, false},	  // nor a /8 more than 256
		{600, 256, 9, true},
		{3000, 1024, 31, true},	  // 2^31 prefixes, not a negative number
		{3000, 1024, 32, true},
		{5000000, FZ_MAX_DIVISOR, 32, false},
		{5, 1, 0, false},	  // the default zone has one key
	};
	for (const Row &r : rows)
		EXPECT_EQ(fn_zone_should_grow(r.nent, r.divisor, r.plen), r.grow)
			<< r.nent << " in " << r.divisor << " /" << r.plen;
}

} // namespace
