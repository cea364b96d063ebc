// The zone counters' per-CPU deltas: increments and decrements stay with
// the CPU up to its threshold and then fold with half a threshold's
// overstep, a plain change folds whole, and a refresh empties the deltas.
// Run on a counter nothing else moves (bounce pages), interrupts off.
#include <kavix/selftest.h>
#include <kavix/mmzone.h>
#include <kavix/mm.h>
#include <kavix/vmstat.h>
#include <asm/irqflags.h>

KSELFTEST_THREADS(vmstat)
{
	struct zone *zone = nullptr, *z;
	for_each_zone(z)
		if (populated_zone(z))
			zone = z; // the last: the largest on these machines
	KT_EXPECT(zone != nullptr);
	if (!zone)
		return;
	const enum zone_stat_item item = NR_BOUNCE;
	// Thresholds are recomputed when a CPU dies, not when one comes up:
	// after the other suites' CPU cycles they are whatever the last death
	// left, so they are computed for the CPUs on line now.
	refresh_zone_stat_thresholds();
	unsigned long flags;
	local_irq_save(flags);
	int cpu = smp_processor_id();
	struct per_cpu_pageset *pcp = &zone->pageset[cpu];
	refresh_cpu_vm_stats(cpu);
	long total = atomic_read(&zone->vm_stat[item]), global = atomic_read(&vm_stat[item]);
	int t = pcp->stat_threshold;
	bool sane = t == calculate_threshold(zone) && t >= 2 && t <= 125 && pcp->vm_stat_diff[item] == 0;
	for (int i = 0; i < t; i++)
		__inc_zone_state(zone, item);
	bool held = atomic_read(&zone->vm_stat[item]) == total && pcp->vm_stat_diff[item] == t;
	__inc_zone_state(zone, item); // one past: folds t + 1 and half a threshold ahead
	bool folded = atomic_read(&zone->vm_stat[item]) == total + t + 1 + t / 2 &&
		      atomic_read(&vm_stat[item]) == global + t + 1 + t / 2 && pcp->vm_stat_diff[item] == -(t / 2);
	refresh_cpu_vm_stats(cpu);
	bool refreshed = atomic_read(&zone->vm_stat[item]) == total + t + 1 && pcp->vm_stat_diff[item] == 0;
	// Down again: the same in the other direction, then a change larger
	// than the threshold folds at once and whole.
	for (int i = 0; i <= t; i++)
		__dec_zone_state(zone, item);
	bool down = atomic_read(&zone->vm_stat[item]) == total - t / 2 && pcp->vm_stat_diff[item] == t / 2;
	__mod_zone_page_state(zone, item, -2 * t);
	__mod_zone_page_state(zone, item, 2 * t);
	bool whole = atomic_read(&zone->vm_stat[item]) == total && pcp->vm_stat_diff[item] == 0;
	local_irq_restore(flags);
	KT_EXPECT(sane);
	KT_EXPECT(held);
	KT_EXPECT(folded);
	KT_EXPECT(refreshed);
	KT_EXPECT(down);
	KT_EXPECT(whole);
	// 2 x fls(CPUs) x (1 + fls(size in 128 MB)), at most 125.
	unsigned long present = zone->present_pages;
	zone->present_pages = 32768 * 5; // 640 MB: fls(5) = 3
	KT_EXPECT_EQ(calculate_threshold(zone), 2 * fls((int)num_online_cpus()) * 4);
	zone->present_pages = 1000;
	KT_EXPECT_EQ(calculate_threshold(zone), 2 * fls((int)num_online_cpus()));
	zone->present_pages = present;
}

// A node's totals add its zones' counters, a zone's negative reading (a
// delta folded elsewhere first) counting as 0 rather than eating the others.
KSELFTEST_THREADS(vmstat_zone_counts)
{
	static struct pglist_data node;
	constexpr long counts[][3] = {{3, -2, 10}, {4, 6, -1}, {0, 0, 0}, {-9, 1, 5}}; // active, inactive, free
	static_assert(sizeof(counts) / sizeof(counts[0]) == MAX_NR_ZONES);
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		atomic_set(&node.node_zones[i].vm_stat[NR_ACTIVE], counts[i][0]);
		atomic_set(&node.node_zones[i].vm_stat[NR_INACTIVE], counts[i][1]);
		atomic_set(&node.node_zones[i].vm_stat[NR_FREE_PAGES], counts[i][2]);
	}
	unsigned long active = 1, inactive = 1, free = 1;
	__get_zone_counts(&active, &inactive, &free, &node);
	KT_EXPECT_EQ(active, 7UL);
	KT_EXPECT_EQ(inactive, 7UL);
	KT_EXPECT_EQ(free, 15UL);
}
