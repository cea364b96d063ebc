// The decisions of page reclaim, free of kernel state so that they read in
// one place and are checked on the host: how much of a list one pass scans,
// whether mapped pages may leave the active list, where an aged page goes,
// when a zone counts as unreclaimable and when a pass has done enough.
#pragma once

#include <kavix/types.h>

namespace reclaim_policy {

inline constexpr int def_priority = 12;   // the gentlest pass: 1/4096 of a list
inline constexpr int cluster_max = 32;    // pages a pass takes at a time
inline constexpr int default_swappiness = 60;

// Each pass adds (list size >> priority) + 1 to the zone's carried-over
// count; once that reaches a batch it is all scanned now and the count
// starts again, so small lists are still scanned now and then.
struct quota {
	unsigned long carried; // stays with the zone
	unsigned long now;     // to scan in this pass
};
constexpr quota scan_quota(unsigned long carried, unsigned long list_size, int priority, unsigned long batch)
{
	carried += (list_size >> priority) + 1;
	if (carried >= batch)
		return {0, carried};
	return {carried, 0};
}

// Percentage of memory that is mapped (file mapped + anonymous).
constexpr unsigned long mapped_ratio(unsigned long mapped_and_anon, unsigned long total_pages)
{
	return total_pages ? mapped_and_anon * 100 / total_pages : 0;
}

// Whether ageing may deactivate mapped pages: only when reclaim is in
// distress, much of memory is mapped, or the lists are lopsided enough;
// at once when the zone looks close to out of memory.
struct ageing_input {
	unsigned long pages_scanned, active, inactive;
	int prev_priority, priority;
	unsigned long mapped_ratio;
	int swappiness;
};
constexpr bool reclaim_mapped(const ageing_input &in)
{
	if (in.pages_scanned >= 3 * (in.active + in.inactive))
		return true;
	int p = in.prev_priority < in.priority ? in.prev_priority : in.priority;
	long distress = 100 >> p;
	// Integer steps in this order: each truncates.
	long imbalance = (long)(in.active / (in.inactive + 1));
	imbalance *= in.swappiness + 1;
	imbalance /= 100;
	imbalance *= (long)in.mapped_ratio;
	imbalance /= 100;
	long tendency = (long)in.mapped_ratio / 2 + distress + in.swappiness + imbalance;
	return tendency >= 100;
}

// Where ageing sends one page taken from the active list.
constexpr bool stays_active(bool mapped, bool reclaim_mapped_ok, bool have_swap, bool anon, bool referenced)
{
	if (!mapped)
		return false;
	return !reclaim_mapped_ok || (!have_swap && anon) || referenced;
}

// A zone whose lists were scanned six times over without anything freed.
constexpr bool zone_unreclaimable(unsigned long slab_freed, unsigned long pages_scanned, unsigned long lru_pages)
{
	return slab_freed == 0 && pages_scanned >= 6 * lru_pages;
}

// Cache objects to scan in proportion to the pages scanned: a cheap object
// (seeks small) is scanned harder. 64-bit, as the product overflows.
constexpr u64 slab_delta(unsigned long scanned, int seeks, unsigned long max_objects, unsigned long lru_pages)
{
	return (u64)(4 * scanned / (unsigned long)seeks) * max_objects / ((u64)lru_pages + 1);
}

} // namespace reclaim_policy
