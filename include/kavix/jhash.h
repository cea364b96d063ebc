// Bob Jenkins' lookup2 hash over 32-bit words: the word-array form and the
// fixed one-, two- and three-word forms, each with a caller's initial value.
#pragma once

#include <kavix/types.h>

#define JHASH_GOLDEN_RATIO 0x9e3779b9U

static inline void __jhash_mix(u32 &a, u32 &b, u32 &c)
{
	a -= b; a -= c; a ^= (c >> 13);
	b -= c; b -= a; b ^= (a << 8);
	c -= a; c -= b; c ^= (b >> 13);
	a -= b; a -= c; a ^= (c >> 12);
	b -= c; b -= a; b ^= (a << 16);
	c -= a; c -= b; c ^= (b >> 5);
	a -= b; a -= c; a ^= (c >> 3);
	b -= c; b -= a; b ^= (a << 10);
	c -= a; c -= b; c ^= (b >> 15);
}

// length words of k; the byte length is folded into c.
static inline u32 jhash2(const u32 *k, u32 length, u32 initval)
{
	u32 a = JHASH_GOLDEN_RATIO, b = JHASH_GOLDEN_RATIO, c = initval;
	u32 len = length;
	while (len >= 3) {
		a += k[0];
		b += k[1];
		c += k[2];
		__jhash_mix(a, b, c);
		k += 3;
		len -= 3;
	}
	c += length * 4;
	switch (len) {
	case 2:
		b += k[1];
		[[fallthrough]];
	case 1:
		a += k[0];
		break;
	}
	__jhash_mix(a, b, c);
	return c;
}

static inline u32 jhash_3words(u32 a, u32 b, u32 c, u32 initval)
{
	a += JHASH_GOLDEN_RATIO;
	b += JHASH_GOLDEN_RATIO;
	c += initval;
	__jhash_mix(a, b, c);
	return c;
}

static inline u32 jhash_2words(u32 a, u32 b, u32 initval) { return jhash_3words(a, b, 0, initval); }
static inline u32 jhash_1word(u32 a, u32 initval) { return jhash_3words(a, 0, 0, initval); }

// length bytes of k, read little-endian in 12-byte groups.
static inline u32 jhash(const void *key, u32 length, u32 initval)
{
	const u8 *k = (const u8 *)key;
	u32 a = JHASH_GOLDEN_RATIO, b = JHASH_GOLDEN_RATIO, c = initval;
	u32 len = length;
	auto word = [](const u8 *p) { return p[0] + ((u32)p[1] << 8) + ((u32)p[2] << 16) + ((u32)p[3] << 24); };
	while (len >= 12) {
		a += word(k);
		b += word(k + 4);
		c += word(k + 8);
		__jhash_mix(a, b, c);
		k += 12;
		len -= 12;
	}
	c += length;
	// The tail's bytes; c's lowest byte holds the length.
	for (u32 i = 0; i < len; i++) {
		u32 v = (u32)k[i] << (8 * (i % 4));
		if (i < 4)
			a += v;
		else if (i < 8)
			b += v;
		else
			c += v << 8;
	}
	__jhash_mix(a, b, c);
	return c;
}
