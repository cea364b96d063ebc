// The seeded generator (xorshift) the fuzz tests draw from, on the host
// and in the image alike: a seed names the same run wherever it fails.
#pragma once
#include <kavix/types.h>

struct SeededRng {
	u64 s;
	explicit SeededRng(u32 seed) : s(seed * 0x2545F4914F6CDD1Dull + 7) {}
	u32 next()
	{
		s ^= s << 13;
		s ^= s >> 7;
		s ^= s << 17;
		return (u32)(s >> 16);
	}
	u32 below(u32 n) { return n ? next() % n : 0; }
	bool pct(u32 p) { return below(100) < p; }
};
