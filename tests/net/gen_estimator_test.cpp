// The rate estimator: its refusals, the rates it settles on per interval
// class and weight, one timer per class shared by its estimators, and
// removal that stops the timer and frees after the grace period.
#include <gtest/gtest.h>
#include <map>
#include "fake_slab.h"
#include "hosted.h"
#include "net_fakes.h"
#include <net/gen_stats.h>
#include <net/netlink.h>
#include <kavix/timer.h>
#include <kavix/spinlock.h>
#include <kavix/errno.h>

// A timer wheel the test turns by hand: armed timers and their expiry.
namespace {
std::map<struct timer_list *, unsigned long> armed;
} // namespace

extern "C" {
volatile unsigned long jiffies;
void init_timer(struct timer_list *timer) { timer->entry.next = nullptr; }
int mod_timer(struct timer_list *timer, unsigned long expires)
{
	bool was = armed.erase(timer) != 0;
	armed[timer] = expires;
	return was;
}
int del_timer(struct timer_list *timer) { return armed.erase(timer) != 0; }
}

namespace {

// An estimator's option attribute: header, interval, weight, and extra
// bytes (negative: the payload cut short).
struct option {
	unsigned char bytes[8] = {};
	option(signed char interval, unsigned char ewma, int cut = 0)
	{
		auto *nla = (struct nlattr *)bytes;
		nla->nla_len = (u16)(NLA_HDRLEN + 2 + cut);
		nla->nla_type = 1;
		bytes[4] = (unsigned char)interval;
		bytes[5] = ewma;
	}
	struct nlattr *nla() { return (struct nlattr *)bytes; }
};

// Turns the wheel by ticks jiffies, running the timers as they fall due.
void run_for(unsigned long ticks)
{
	for (unsigned long end = jiffies + ticks; jiffies != end;) {
		jiffies = jiffies + 1;
		for (auto it = armed.begin(); it != armed.end();) {
			if (it->second != jiffies) {
				++it;
				continue;
			}
			struct timer_list *t = it->first;
			armed.erase(it);
			t->function(t->data);
			it = armed.begin();
		}
	}
}

struct counted {
	struct gnet_stats_basic bstats = {};
	struct gnet_stats_rate_est rate = {};
	spinlock_t lock = __SPIN_LOCK_UNLOCKED(lock);
};

TEST(Estimator, RefusesBadOptions)
{
	struct row {
		signed char interval;
		int cut;
		int result;
	} rows[] = {
		{-3, 0, -EINVAL}, // under 250 ms
		{4, 0, -EINVAL},  // over 8 s
		{0, -1, -EINVAL}, // a one-byte payload
	};
	for (auto &r : rows) {
		counted c;
		option opt(r.interval, 0, r.cut);
		EXPECT_EQ(gen_new_estimator(&c.bstats, &c.rate, &c.lock, opt.nla()), r.result)
			<< "interval " << (int)r.interval << " cut " << r.cut;
	}
	EXPECT_TRUE(armed.empty());
}

// Traffic at a steady rate for a while: bytes and packets per period,
// and what the rates settle on.
TEST(Estimator, SettlesOnTheRate)
{
	struct row {
		signed char interval; // period 250 ms << (interval + 2)
		unsigned char ewma;
		u32 bytes, packets; // per period
		int periods;
		u32 bps, pps;
	} rows[] = {
		{-2, 0, 1000, 10, 1, 4000, 40},	 // 250 ms, no smoothing: the last period exactly
		{1, 0, 1000, 10, 1, 500, 5},	 // 2 s
		{3, 0, 8000, 800, 1, 1000, 100}, // 8 s
		{-2, 2, 1000, 10, 1, 1000, 10},	 // a quarter of the way there after one period
		{-2, 2, 1000, 10, 40, 4000, 40}, // and there after many
	};
	for (auto &r : rows) {
		long slab = fakeslab::live();
		counted c;
		option opt(r.interval, r.ewma);
		ASSERT_EQ(gen_new_estimator(&c.bstats, &c.rate, &c.lock, opt.nla()), 0);
		unsigned long period = (HZ << (r.interval + 2)) / 4;
		for (int i = 0; i < r.periods; i++) {
			c.bstats.bytes += r.bytes;
			c.bstats.packets += r.packets;
			run_for(period);
		}
		EXPECT_EQ(c.rate.bps, r.bps) << "interval " << (int)r.interval << " ewma " << (int)r.ewma;
		EXPECT_EQ(c.rate.pps, r.pps) << "interval " << (int)r.interval << " ewma " << (int)r.ewma;
		gen_kill_estimator(&c.bstats, &c.rate);
		EXPECT_TRUE(armed.empty());
		fakeslab::run_rcu();
		EXPECT_EQ(fakeslab::live(), slab);
	}
}

// Two estimators of one class share its timer; killing one keeps it
// running for the other, killing both stops it; a replaced estimator
// takes the new class.
TEST(Estimator, OneTimerPerClass)
{
	long slab = fakeslab::live();
	counted a, b;
	option quarter(-2, 0), second(0, 0);
	ASSERT_EQ(gen_new_estimator(&a.bstats, &a.rate, &a.lock, quarter.nla()), 0);
	ASSERT_EQ(gen_new_estimator(&b.bstats, &b.rate, &b.lock, quarter.nla()), 0);
	EXPECT_EQ(armed.size(), 1u);

	a.bstats.bytes = 250;
	b.bstats.bytes = 500;
	run_for(HZ / 4);
	EXPECT_EQ(a.rate.bps, 1000u);
	EXPECT_EQ(b.rate.bps, 2000u);

	gen_kill_estimator(&a.bstats, &a.rate);
	EXPECT_EQ(armed.size(), 1u);
	// The killed one samples no more; its memory waits for the grace period.
	a.bstats.bytes += 1000;
	b.bstats.bytes += 500;
	run_for(HZ / 4);
	EXPECT_EQ(a.rate.bps, 1000u);
	EXPECT_EQ(b.rate.bps, 2000u);
	EXPECT_EQ(fakeslab::live(), slab + 2);

	ASSERT_EQ(gen_replace_estimator(&b.bstats, &b.rate, &b.lock, second.nla()), 0);
	EXPECT_EQ(armed.size(), 1u);
	b.bstats.bytes += 3000;
	run_for(HZ);
	EXPECT_EQ(b.rate.bps, 3000u);

	gen_kill_estimator(&b.bstats, &b.rate);
	EXPECT_TRUE(armed.empty());
	fakeslab::run_rcu();
	EXPECT_EQ(fakeslab::live(), slab);
	EXPECT_EQ(netfake::bh_depth, 0);
}

} // namespace
