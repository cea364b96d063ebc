// The arithmetic behind zones and the buddy allocator, kept free of state so
// that it reads in one place and is checked on the host: buddy indexes,
// per-CPU list sizes, the watermark test, watermarks and low-memory reserves,
// bit-wait and page-block bitmap sizes, and holes between active ranges.
#pragma once

#include <kavix/types.h>

namespace mm_sizing {

inline constexpr int max_order = 11;

// Buddy of the block at index idx (frame within its 2048-frame window).
constexpr unsigned long buddy_index(unsigned long idx, unsigned int order) { return idx ^ (1UL << order); }
constexpr unsigned long combined_index(unsigned long idx, unsigned int order) { return idx & ~(1UL << order); }

constexpr unsigned long rounddown_pow_of_two(unsigned long n)
{
	unsigned long p = 1;
	while (p <= n / 2)
		p <<= 1;
	return n ? p : 0;
}

constexpr unsigned long roundup_pow_of_two(unsigned long n)
{
	unsigned long p = 1;
	while (p < n)
		p <<= 1;
	return p;
}

// log2 of a large hash table's bucket count: the request rounded up to a
// power of two, then cut to the limit. Counted in 64 bits, since a request
// above 2^31 rounds up past what an unsigned long holds.
constexpr unsigned int hash_table_log2(unsigned long entries, unsigned long long limit)
{
	unsigned long long n = 1;
	while (n < entries)
		n <<= 1;
	if (n > limit)
		n = limit;
	unsigned int log2 = 0;
	while ((2ULL << log2) <= n)
		log2++;
	return log2;
}

// Pages moved per refill or drain of a per-CPU list: about a quarter of a
// thousandth of the zone, at most 32, one less than a power of two so that
// batches do not keep hitting the same cache colours.
constexpr int zone_batch(unsigned long present_pages)
{
	unsigned long b = present_pages / 1024;
	if (b * 4096 > 512 * 1024)
		b = (512 * 1024) / 4096;
	b /= 4;
	if (b < 1)
		b = 1;
	return (int)rounddown_pow_of_two(b + b / 2) - 1;
}

struct pcp_sizes {
	int hot_high, hot_batch, cold_high, cold_batch;
};
constexpr pcp_sizes pageset_sizes(unsigned long batch)
{
	long b = (long)batch;
	return { (int)(6 * b), (int)(b ? b : 1), (int)(2 * b), (int)(b / 2 > 1 ? b / 2 : 1) };
}
constexpr int highmark_batch(unsigned long high)
{
	unsigned long b = high / 4;
	if (b < 1)
		b = 1;
	if (b > 96)
		b = 96;
	return (int)b;
}

inline constexpr int ALLOC_HARDER_BIT = 0x10;
inline constexpr int ALLOC_HIGH_BIT = 0x20;

// Whether an order-`order` block may be taken leaving the zone above `mark`,
// counting only free blocks large enough to matter at each order; nr_free(o)
// gives the count of free blocks of order o, read where they are kept.
template <class NrFree>
constexpr bool watermark_ok_by(long free_pages, int order, unsigned long mark, unsigned long reserve,
			       NrFree nr_free, int alloc_flags)
{
	long min = (long)mark;
	long free = (free_pages < 0 ? 0 : free_pages) - (1L << order) + 1;
	if (alloc_flags & ALLOC_HIGH_BIT)
		min -= min / 2;
	if (alloc_flags & ALLOC_HARDER_BIT)
		min -= min / 4;
	if (free <= min + (long)reserve)
		return false;
	for (int o = 0; o < order; o++) {
		free -= (long)(nr_free(o) << o);
		min >>= 1;
		if (free <= min)
			return false;
	}
	return true;
}

constexpr bool watermark_ok(long free_pages, int order, unsigned long mark, unsigned long reserve,
			    const unsigned long *nr_free, int alloc_flags)
{
	return watermark_ok_by(free_pages, order, mark, reserve, [nr_free](int o) { return nr_free[o]; },
			       alloc_flags);
}

struct watermarks {
	unsigned long min, low, high;
};
// pages_min_total pages shared among the low zones by size; a high zone keeps
// a small fixed floor instead, since critical allocations rarely use it.
constexpr watermarks zone_watermarks(unsigned long pages_min_total, unsigned long present, unsigned long lowmem,
				     bool highmem)
{
	u64 share = lowmem ? (u64)pages_min_total * present / lowmem : 0;
	unsigned long min;
	if (highmem) {
		min = present / 1024;
		if (min < 32)
			min = 32;
		if (min > 128)
			min = 128;
	} else {
		min = (unsigned long)share;
	}
	return { min, min + (unsigned long)(share / 4), min + (unsigned long)(share / 2) };
}

// reserve[k][j]: pages zone k keeps back from allocations that could have used
// zone j (> k): the size of zones k+1..j divided by zone k's ratio.
constexpr void lowmem_reserves(const unsigned long *present, int nr_zones, const int *ratio,
			       unsigned long (*reserve)[4])
{
	for (int j = 0; j < nr_zones; j++) {
		unsigned long p = present[j];
		reserve[j][j] = 0;
		for (int k = j - 1; k >= 0; k--) {
			int r = ratio[k] < 1 ? 1 : ratio[k];
			reserve[k][j] = p / (unsigned long)r;
			p += present[k];
		}
	}
}

constexpr unsigned long wait_table_entries(unsigned long pages)
{
	unsigned long size = roundup_pow_of_two(pages / 256);
	if (size < 4)
		size = 4;
	if (size > 4096)
		size = 4096;
	return size;
}

// Bytes of the page-block bitmap of a zone: 3 bits per 1024 frames, whole words.
constexpr unsigned long usemap_bytes(unsigned long zonesize)
{
	unsigned long bits = ((zonesize + 1023) >> 10) * 3;
	return (bits + 31) / 32 * 4;
}

struct pfn_range {
	unsigned long start_pfn, end_pfn;
};

// Frames of [start, end) not covered by any of the ranges (sorted by start).
constexpr unsigned long absent_pages_in_range(const pfn_range *r, int n, unsigned long start, unsigned long end)
{
	if (start >= end)
		return 0;
	unsigned long present = 0;
	for (int i = 0; i < n; i++) {
		unsigned long s = r[i].start_pfn > start ? r[i].start_pfn : start;
		unsigned long e = r[i].end_pfn < end ? r[i].end_pfn : end;
		if (s < e)
			present += e - s;
	}
	return (end - start) - present;
}

} // namespace mm_sizing
