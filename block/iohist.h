// The arithmetic the anticipatory and CFQ schedulers share: the order of
// two requests in a sweep, and the running means of a task's think time and seek distance, as the
// anticipatory and CFQ schedulers keep them in their per-task records:
// seven eighths of the old value plus one eighth of the new sample, in
// units of 1/256, with a wild seek moving the mean only so far.
#pragma once

#include <kavix/types.h>

static inline unsigned long iohist_decay(unsigned long old, unsigned long sample) { return (7 * old + 256 * sample) / 8; }

// R has ttime_samples, ttime_total, ttime_mean.
template <class R> static inline void iohist_thinktime(R *r, unsigned long ttime)
{
	r->ttime_samples = (7 * r->ttime_samples + 256) / 8;
	r->ttime_total = iohist_decay(r->ttime_total, ttime);
	r->ttime_mean = (r->ttime_total + 128) / r->ttime_samples;
}

// R has seek_samples, seek_total (64-bit), seek_mean.
template <class R> static inline void iohist_seekdist(R *r, sector_t sdist)
{
	sector_t cap = r->seek_samples <= 60 ? 4 * r->seek_mean + 2 * 1024 * 1024 : 4 * r->seek_mean + 128 * 1024;
	if (sdist > cap)
		sdist = cap;
	r->seek_samples = (7 * r->seek_samples + 256) / 8;
	r->seek_total = (7 * r->seek_total + 256 * (u64)sdist) / 8;
	r->seek_mean = (r->seek_total + r->seek_samples / 2) / r->seek_samples;
}

// Distance of sector from the head at last: ahead costs its distance,
// up to back_max sectors behind costs penalty times it, further behind
// wraps to the next sweep.
static inline sector_t iosched_seek_cost(sector_t last, sector_t sector, sector_t back_max, unsigned int penalty,
				      bool *wrap)
{
	*wrap = false;
	if (sector >= last)
		return sector - last;
	if (sector + back_max >= last)
		return (last - sector) * penalty;
	*wrap = true;
	return 0;
}

// 1 when s1 should be served before s2, else 2 (both of one kind).
static inline int iosched_choose_sector(sector_t last, sector_t s1, sector_t s2, sector_t back_max, unsigned int penalty)
{
	bool w1, w2;
	const sector_t d1 = iosched_seek_cost(last, s1, back_max, penalty, &w1);
	const sector_t d2 = iosched_seek_cost(last, s2, back_max, penalty, &w2);
	if (!w1 && !w2) {
		if (d1 != d2)
			return d1 < d2 ? 1 : 2;
		return s1 >= s2 ? 1 : 2;
	}
	if (!w1)
		return 1;
	if (!w2)
		return 2;
	return s1 <= s2 ? 1 : 2;
}

