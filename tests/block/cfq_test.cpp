// CFQ's numbers: slices and request budgets by level, the cost of a
// backward seek and where it wraps, the group turns by beancounter
// priority, and when a synchronous queue idles for its process.
#include <gtest/gtest.h>
#include "hosted.h"
#include <kavix/cfq-iosched.h>
#include "../../block/iohist.h"

TEST(CfqSlice, ByLevelAndKind)
{
	// Defaults: sync base 100 ms, async 40 ms, 2 requests per async slice.
	const struct {
		unsigned long base;
		int prio;
		unsigned long slice;
	} cases[] = {
		{100, 0, 180}, {100, 4, 100}, {100, 7, 40}, {40, 4, 40}, {40, 0, 72}, {40, 7, 16},
	};
	for (const auto &c : cases)
		EXPECT_EQ(cfq_prio_slice_len(c.base, c.prio), c.slice) << c.base << " level " << c.prio;
	EXPECT_EQ(cfq_prio_maxrq(2, 4), 16u);
	EXPECT_EQ(cfq_prio_maxrq(2, 0), 32u);
	EXPECT_EQ(cfq_prio_maxrq(2, 7), 4u);
}

TEST(CfqSeek, BackwardPenaltyAndWrap)
{
	const sector_t back_max = 16384 * 2; // 16 MB behind, in sectors
	const sector_t last = 100000;
	const struct {
		sector_t s1, s2;
		int want;
	} cases[] = {
		{last + 100, last - 100, 1},	       // the backward one costs 200
		{last + 300, last - 100, 2},	       // 200 beats 300
		{last + 200, last - 100, 1},	       // a tie goes to the higher sector
		{last - 32768, last + 65535, 2},       // 32768 behind still counts: 65536 > 65535
		{last - 32768, last + 65537, 1},
		{last - 32769, last + 900000, 2},      // one more wraps: anything ahead wins
		{last - 50000, last - 40000, 1},       // both wrap: the lower sector
		{last - 40000, last - 50000, 2},
	};
	for (const auto &c : cases)
		EXPECT_EQ(iosched_choose_sector(last, c.s1, c.s2, back_max, 2), c.want)
			<< (long long)(c.s1 - last) << " vs " << (long long)(c.s2 - last);
	bool wrap;
	EXPECT_EQ(iosched_seek_cost(last, last - 100, back_max, 2, &wrap), 200u);
	EXPECT_FALSE(wrap);
	iosched_seek_cost(last, last - 32769, back_max, 2, &wrap);
	EXPECT_TRUE(wrap);
}

TEST(CfqGroup, TurnByBeancounterPriority)
{
	EXPECT_EQ(cfq_bc_slice_len(500, 0), 500u);
	EXPECT_EQ(cfq_bc_slice_len(500, 4), 785u);
	EXPECT_EQ(cfq_bc_slice_len(500, 7), 1000u);
}

TEST(CfqPreempt, OnlyWithinTheGroupBeingServed)
{
	using F = struct cfq_preempt_facts;
	const struct {
		const char *what;
		F facts;
		bool want;
	} cases[] = {
		{"nothing special", {}, false},
		{"slice over", {.slice_used = true}, true},
		{"idle-class newcomer", {.new_idle_class = true, .sync_over_async = true}, false},
		{"idle-class active queue", {.active_idle_class = true}, true},
		{"sync over async", {.sync_over_async = true}, true},
		{"metadata", {.meta_over_plain = true}, true},
		{"close to an idling queue", {.waiting_close = true}, true},
		// A queue of another beancounter never takes its group's turn early.
		{"other group, slice over", {.other_group = true, .slice_used = true}, false},
		{"other group, sync over async", {.other_group = true, .sync_over_async = true}, false},
		{"other group, close", {.other_group = true, .waiting_close = true}, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(cfq_preempt_due(c.facts), c.want) << c.what;
}

TEST(CfqIdle, WindowRules)
{
	const struct {
		const char *what;
		bool exited;
		unsigned slice_idle;
		bool hw_tag;
		unsigned seek_samples;
		sector_t seek_mean;
		unsigned long ttime_samples, ttime_mean;
		int want;
	} cases[] = {
		{"thinks fast", false, 8, false, 0, 0, 81, 8, 1},
		{"thinks slowly", false, 8, false, 0, 0, 81, 9, 0},
		{"too few samples", false, 8, false, 0, 0, 80, 100, -1},
		{"exited", true, 8, false, 0, 0, 200, 1, 0},
		{"idling off", false, 0, false, 0, 0, 200, 0, 0},
		{"seeky on a queueing disk", false, 8, true, 81, 8193, 200, 1, 0},
		{"seeky on a plain disk", false, 8, false, 81, 8193, 200, 1, 1},
		{"near on a queueing disk", false, 8, true, 81, 8192, 200, 1, 1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(cfq_idle_window(c.exited, c.slice_idle, c.hw_tag, c.seek_samples, c.seek_mean, c.ttime_samples,
					  c.ttime_mean),
			  c.want)
			<< c.what;
}
