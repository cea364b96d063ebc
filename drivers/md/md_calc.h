// The arithmetic of resync pacing and of the mdstat progress line, kept
// apart from the I/O so it can be checked on its own.
#pragma once

#include <kavix/types.h>

// Current resync speed in KB/s from the sectors done since the speed mark
// and the ticks (milliseconds) since it.
static constexpr unsigned long md_sync_speed(u64 sectors_since_mark, unsigned long ms_since_mark)
{
	return (unsigned long)(sectors_since_mark / 2 / (ms_since_mark / 1000 + 1)) + 1;
}

// The pacing decision: true when the resync must sleep before going on.
// Below the minimum it never waits; above the maximum it always does;
// between the two only other I/O on the members holds it back.
static constexpr bool md_sync_throttle(unsigned long speed, int speed_min, int speed_max, bool idle)
{
	if (speed <= (unsigned long)speed_min)
		return false;
	return speed > (unsigned long)speed_max || !idle;
}

// Per mille of a run done, scaled down so the products fit.
static constexpr unsigned md_per_milli(u64 done, u64 total)
{
	int scale = 10;
	while (total / 2 > ((u64)1 << (scale + 32)))
		scale++;
	return (unsigned)(((done >> scale) * 1000) / ((total >> scale) + 1));
}

// Seconds to go, from `dt` seconds over which `db` sectors were done.
static constexpr unsigned long md_finish_seconds(u64 total, u64 done, unsigned long dt, u64 db)
{
	return (unsigned long)(dt * ((total - done) / (db / 200 + 1)) / 100);
}
