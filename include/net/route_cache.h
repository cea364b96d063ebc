// The route cache's arithmetic, apart from its table so that it can be
// checked on its own: when a deferred flush runs, which entry a full
// chain gives up, how much the periodic expiry visits and how much a
// collection must free, and the error token bucket of an entry.
#pragma once

#include <kavix/types.h>

// The delay a flush request runs after. A pending request whose deadline
// is set limits it to the time left; a request from a process finds a
// flush pending for longer than min_delay reason to run at once.
static inline long rt_flush_delay(long delay, bool pending, unsigned long deadline, unsigned long now, bool user,
				  long min_delay, long max_delay)
{
	if (delay < 0)
		delay = min_delay;
	if (pending && delay > 0 && deadline) {
		long tmo = (long)(deadline - now);
		if (user && tmo < max_delay - min_delay)
			tmo = 0;
		if (delay > tmo)
			delay = tmo;
	}
	return delay;
}

// The lower, the better a victim: old, neither valuable (redirected,
// notified or expiring) nor an output or ordinary route.
static inline u32 rt_score(unsigned long age, bool valuable, bool output_or_plain)
{
	u32 score = ~(u32)age & ~(3U << 30);
	if (valuable)
		score |= 1U << 31;
	if (output_or_plain)
		score |= 1U << 30;
	return score;
}

// Buckets one expiry run visits: interval << log spread over the
// timeout, at most the whole table.
static inline u32 rt_expire_goal(unsigned long interval, unsigned log, unsigned long timeout, u32 mask)
{
	u64 goal = (u64)interval << log;
	if (timeout > 1)
		goal /= timeout;
	if (goal > mask)
		goal = (u64)mask + 1;
	return (u32)goal;
}

// How many entries a collection frees (goal) and the size it settles at.
struct rt_gc_plan {
	int goal;
	u32 equilibrium;
};
static inline struct rt_gc_plan rt_gc_goal(int entries, int elasticity, unsigned log, u32 buckets, u32 gc_thresh,
					   u32 equilibrium)
{
	int goal = entries - (elasticity << log);
	if (goal > 0) {
		// Chains are too long on average: free at least a table's worth.
		if ((u32)(goal / 2) > buckets)
			goal /= 2;
		else
			goal = (int)buckets;
		equilibrium = (u32)(entries - goal);
	} else {
		if (equilibrium < gc_thresh)
			equilibrium = gc_thresh;
		goal = entries - (int)equilibrium;
		if (goal > 0) {
			equilibrium += (u32)(goal / 2) < buckets ? (u32)(goal / 2) : buckets;
			goal = entries - (int)equilibrium;
		}
	}
	return {goal, equilibrium};
}

// One ICMP error from an entry: tokens grow with the time since the last
// one up to the burst, and each error costs cost of them.
static inline bool rt_error_allow(unsigned long *tokens, unsigned long *last, unsigned long now, unsigned long cost,
				  unsigned long burst)
{
	*tokens += now - *last;
	if (*tokens > burst)
		*tokens = burst;
	*last = now;
	if (*tokens < cost)
		return false;
	*tokens -= cost;
	return true;
}
