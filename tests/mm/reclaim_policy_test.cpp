// Page reclaim's decisions: how much of a list one pass scans, when mapped
// pages may leave the active list and where each aged page goes, when a
// zone is given up as unreclaimable and how hard caches are trimmed.
#include <gtest/gtest.h>

#include "hosted.h"
#include <kavix/reclaim_policy.h>

using namespace reclaim_policy;

TEST(ScanQuota, SmallListsAreScannedNowAndThen)
{
	// 100 pages at the gentlest priority add 1 a pass: the 32nd pass
	// scans the batch at once, and the count starts again.
	unsigned long carried = 0;
	int passes_with_work = 0;
	for (int pass = 1; pass <= 64; pass++) {
		quota q = scan_quota(carried, 100, def_priority, cluster_max);
		carried = q.carried;
		if (q.now) {
			passes_with_work++;
			EXPECT_EQ(q.now, 32UL);
			EXPECT_EQ(pass % 32, 0) << pass;
			EXPECT_EQ(carried, 0UL);
		}
	}
	EXPECT_EQ(passes_with_work, 2);
}

TEST(ScanQuota, PriorityScalesTheShare)
{
	struct row {
		unsigned long carried, size;
		int priority;
		quota want;
	};
	const row rows[] = {
		{0, 1000, 0, {0, 1001}},     // priority 0 scans everything
		{0, 4096, 5, {0, 129}},      // 1/32 of the list, plus one
		{0, 4096, 12, {2, 0}},       // 1/4096: kept for later
		{30, 4096, 12, {0, 32}},     // ... until it makes a batch
		{0, 40000, 12, {10, 0}},     // 9 + 1 below a batch
	};
	for (const row &r : rows) {
		quota q = scan_quota(r.carried, r.size, r.priority, cluster_max);
		EXPECT_EQ(q.carried, r.want.carried) << r.size << " at " << r.priority;
		EXPECT_EQ(q.now, r.want.now) << r.size << " at " << r.priority;
	}
}

TEST(Ageing, WhenMappedPagesMayBeDeactivated)
{
	struct row {
		const char *what;
		ageing_input in;
		bool want;
	};
	// pages_scanned, active, inactive, prev_priority, priority, mapped_ratio, swappiness
	const row rows[] = {
		{"near out of memory: at once", {300, 50, 50, 12, 12, 0, 0}, true},
		{"gentle pass, little mapped", {0, 100, 100, 12, 12, 20, 60}, false},
		{"half the mapped ratio plus swappiness reaches 100", {0, 100, 100, 12, 12, 80, 60}, true},
		{"just below", {0, 100, 100, 12, 12, 78, 60}, false},
		{"distress at priority 0", {0, 100, 100, 12, 0, 0, 0}, true},
		{"an earlier hard pass counts", {0, 100, 100, 1, 12, 0, 60}, true},
		{"... not without swappiness", {0, 100, 100, 1, 12, 0, 0}, false},
		{"lopsided lists add imbalance", {0, 1000, 9, 12, 12, 50, 60}, true},
		{"less when little is mapped", {0, 1000, 9, 12, 12, 20, 60}, false},
		{"swappiness 100 always", {0, 10, 10, 12, 12, 0, 100}, true},
	};
	for (const row &r : rows)
		EXPECT_EQ(reclaim_mapped(r.in), r.want) << r.what;
	EXPECT_EQ(mapped_ratio(30, 100), 30UL);
	EXPECT_EQ(mapped_ratio(30, 0), 0UL);
}

TEST(Ageing, WhereAnAgedPageGoes)
{
	struct row {
		const char *what;
		bool mapped, reclaim_ok, have_swap, anon, referenced;
		bool active;
	};
	const row rows[] = {
		{"unmapped: inactive", false, false, false, true, true, false},
		{"mapped, mapped pages protected", true, false, true, false, false, true},
		{"anonymous without swap stays", true, true, false, true, false, true},
		{"mapped file page, unused", true, true, false, false, false, false},
		{"mapped file page, referenced", true, true, false, false, true, true},
		{"anonymous with swap, unused", true, true, true, true, false, false},
	};
	for (const row &r : rows)
		EXPECT_EQ(stays_active(r.mapped, r.reclaim_ok, r.have_swap, r.anon, r.referenced), r.active) << r.what;
}

TEST(Zone, GivenUpAfterSixScansWithoutProgress)
{
	EXPECT_TRUE(zone_unreclaimable(0, 600, 100));
	EXPECT_FALSE(zone_unreclaimable(0, 599, 100));
	EXPECT_FALSE(zone_unreclaimable(1, 100000, 100)); // caches still give
	EXPECT_TRUE(zone_unreclaimable(0, 0, 0));         // nothing on the lists at all
}

TEST(Shrinkers, ScanInProportionToTheLists)
{
	// 32 pages scanned of 999: 4 x 32 / 2 x 1000 / 1000.
	EXPECT_EQ(slab_delta(32, 2, 1000, 999), 64ULL);
	// Cheaper objects are scanned harder.
	EXPECT_EQ(slab_delta(32, 1, 1000, 999), 128ULL);
	// The product needs 64 bits.
	EXPECT_EQ(slab_delta(1UL << 20, 1, 1UL << 20, 0), 1ULL << 42);
}
