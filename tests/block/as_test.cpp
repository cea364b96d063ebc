// The anticipatory scheduler's arithmetic: the next request of a sweep,
// when a request counts as close to the head, the running means of think
// time and seek distance with their caps, and the write batch size after
// short, long and idled write batches.
#include <gtest/gtest.h>
#include "hosted.h"
#include "../../block/as-iosched.h"

TEST(AsChoose, SweepOrderBackwardCostAndWrap)
{
	const sector_t M = AS_MAXBACK;
	const struct {
		sector_t last, s1, s2;
		int want;
	} cases[] = {
		{100, 150, 120, 2},		 // both ahead: the nearer
		{100, 110, 95, 1},		 // 10 ahead ties 5 behind (twice 5): the higher sector
		{100, 130, 80, 1},		 // 30 ahead beats 20 behind (costs 40)
		{100, 130, 90, 2},		 // 10 behind costs 20 < 30
		{M + 10, 10, M + 10 + 2 * M + 1, 1}, // exactly the limit behind still counts, doubled
		{M + 10, 9, M + 10 + 2 * M + 1, 2},	 // one more wraps: the other wins
		{5 * M, 200, 100, 2},		 // both wrap: the lower sector
		{5 * M, 100, 200, 1},
		{0, 0, 0, 1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(as_choose_sector(c.last, c.s1, c.s2), c.want) << c.last << " " << c.s1 << " " << c.s2;
}

TEST(AsClose, WindowGrowsWithTheWaitAndSeekMean)
{
	const sector_t last = 1000000;
	const struct {
		sector_t sector;
		unsigned long delay, antic_expire;
		sector_t seek_mean;
		bool want;
	} cases[] = {
		{last + 8192, 0, 6, 0, true},	    {last + 8193, 0, 6, 0, false}, {last - 4096, 0, 6, 0, true},
		{last - 4097, 0, 6, 0, false},	    {last + 65536, 3, 6, 0, true}, {last + 65537, 3, 6, 0, false},
		{last - 32768, 3, 6, 0, true},	    {last - 32769, 3, 6, 0, false},
		{last + 900000, 7, 6, 0, true},	    // waited past antic_expire: anything is close
		{last + 900000, 21, 100, 0, true},  // past 20 ticks likewise
		{last + 100000, 0, 6, 100001, true}, // within the task's mean seek
		{last - 100000, 0, 6, 100001, true}, {last + 100000, 0, 6, 100000, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(as_sector_close(last, c.sector, c.delay, c.antic_expire, c.seek_mean), c.want)
			<< c.sector - last << " delay " << c.delay;
}

TEST(AsStats, ThinkTimeMeanAndNewTaskEstimates)
{
	as_estimates est{};
	est.exit_prob = 256;
	as_io_context aic{};
	as_update_thinktime(&est, &aic, 10);
	// A task's first sample feeds the estimate for tasks without history
	// and lowers the exit probability; later samples do not.
	EXPECT_EQ(est.new_ttime_total, 320u);
	EXPECT_EQ(est.new_ttime_mean, 1u);
	EXPECT_EQ(est.exit_prob, 224u);
	EXPECT_EQ(aic.ttime_samples, 32u);
	for (int i = 0; i < 60; i++)
		as_update_thinktime(&est, &aic, 10);
	EXPECT_EQ(est.new_ttime_total, 320u);
	EXPECT_EQ(est.exit_prob, 224u);
	EXPECT_EQ(aic.ttime_samples, 256u - 7); // (7 s + 256) / 8 settles below 256
	EXPECT_EQ(aic.ttime_mean, 10u);
	// A task that starts thinking long stops being worth waiting for
	// (antic_expire 6) within a few samples, and back again.
	int n = 0;
	while (aic.ttime_mean <= 6 && n < 100)
		n++, as_update_thinktime(&est, &aic, AS_MAX_THINKTIME);
	EXPECT_GT(aic.ttime_mean, 6u);
	EXPECT_LE(n, 3);
	for (int i = 0; i < 60; i++)
		as_update_thinktime(&est, &aic, 0);
	EXPECT_LE(aic.ttime_mean, 1u);
}

TEST(AsStats, SeekDistanceCappedByHistory)
{
	as_estimates est{};
	as_io_context aic{};
	// A first wild seek counts as at most 2 Mi sectors; the estimate for
	// new tasks takes it whole.
	as_update_seekdist(&est, &aic, 10000000);
	EXPECT_EQ(aic.seek_mean, 2097152u);
	EXPECT_EQ(est.new_seek_mean, 1250000u);
	aic = {};
	for (int i = 0; i < 60; i++)
		as_update_seekdist(&est, &aic, 1000);
	// The samples settle at 249 of 256, the mean a little high.
	EXPECT_NEAR((double)aic.seek_mean, 1000, 30);
	EXPECT_GT(aic.seek_samples, 60u);
	// With a history the cap is 4 means plus 128 Ki sectors.
	u64 total = aic.seek_total, mean = aic.seek_mean;
	as_update_seekdist(&est, &aic, 100000000);
	EXPECT_EQ(aic.seek_total, (7 * total + 256 * (4 * mean + 131072)) / 8);
}

TEST(AsWriteBatch, AdaptsToBatchLength)
{
	const struct {
		long count, write_time;
		bool idled, used_all;
		long want;
	} cases[] = {
		{12, 40, false, true, 24},   // all writes in under a third of 125: doubled
		{12, 42, false, true, 13},   // under 125: one more
		{12, 100, false, false, 12}, // writes left: unchanged
		{12, 125, false, true, 12},  // exactly the budget
		{12, 300, false, false, 11}, // over the budget: one less
		{12, 400, false, false, 6},  // over three budgets: halved
		{12, 400, true, false, 12},  // no reads competed: not its fault
		{1, 400, false, false, 1},   // never below one
		{12, -50, false, true, 24},  // a clock before the batch counts as 0
	};
	for (const auto &c : cases)
		EXPECT_EQ(as_adapt_write_batch(c.count, c.write_time, 125, c.idled, c.used_all), c.want)
			<< c.count << " " << c.write_time;
}
