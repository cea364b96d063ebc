// How a zone of the hash-based routing table (one per prefix length)
// grows its bucket array.
#pragma once

constexpr int FZ_MAX_DIVISOR = 2 * 1024 * 1024;

// The divisor after d, or 0 past the largest.
static inline int fn_next_divisor(int d)
{
	if (d == 16)
		return 256;
	if (d == 256)
		return 1024;
	return d * 2 > FZ_MAX_DIVISOR ? 0 : d * 2;
}

// Grows once it holds more than two nodes a bucket, but never past the
// number of prefixes of its length.
static inline bool fn_zone_should_grow(int nent, int divisor, int plen)
{
	return nent > (divisor << 1) && divisor < FZ_MAX_DIVISOR &&
	       (plen == 32 || (1ULL << plen) > (unsigned long long)divisor);
}
