// The reduced MD4 transforms used for keyed hashes of network identifiers:
// three rounds over eight input words (half MD4) or over twelve (two
// thirds, for the IPv6 hashes).
#include <kavix/cryptohash.h>

namespace {
// n must stay within 1 to 31, since a shift by 32 is undefined; the rounds below use 3 to 19.
constexpr u32 rol32(u32 x, int n) { return x << n | x >> (32 - n); }
// Picks the bit of y where x has a 1 and the bit of z where x has a 0.
constexpr u32 F(u32 x, u32 y, u32 z) { return z ^ (x & (y ^ z)); }
// Majority of the three bits. The two terms never have the same bit set, so the addition carries
// nothing and acts as an OR.
constexpr u32 G(u32 x, u32 y, u32 z) { return (x & y) + ((x ^ y) & z); }
constexpr u32 H(u32 x, u32 y, u32 z) { return x ^ y ^ z; }
constexpr u32 K2 = 0x5a827999, K3 = 0x6ed9eba1;
} // namespace

// Updates only a. The calls shift the four variables by one place each time, so every step builds
// on the result of the one before.
#define ROUND(f, a, b, c, d, x, s) (a = rol32(a + f(b, c, d) + (x), s))

// buf is both input and output, so a longer message can be hashed by calling again with the same
// buf and the next eight words.
KAPI u32 half_md4_transform(u32 buf[4], const u32 in[8])
{
	u32 a = buf[0], b = buf[1], c = buf[2], d = buf[3];

	ROUND(F, a, b, c, d, in[0], 3);
	ROUND(F, d, a, b, c, in[1], 7);
	ROUND(F, c, d, a, b, in[2], 11);
	ROUND(F, b, c, d, a, in[3], 19);
	ROUND(F, a, b, c, d, in[4], 3);
	ROUND(F, d, a, b, c, in[5], 7);
	ROUND(F, c, d, a, b, in[6], 11);
	ROUND(F, b, c, d, a, in[7], 19);

	// Each round uses every input word once in a different order: here the odd words, then the
	// even ones.
	ROUND(G, a, b, c, d, in[1] + K2, 3);
	ROUND(G, d, a, b, c, in[3] + K2, 5);
	ROUND(G, c, d, a, b, in[5] + K2, 9);
	ROUND(G, b, c, d, a, in[7] + K2, 13);
	ROUND(G, a, b, c, d, in[0] + K2, 3);
	ROUND(G, d, a, b, c, in[2] + K2, 5);
	ROUND(G, c, d, a, b, in[4] + K2, 9);
	ROUND(G, b, c, d, a, in[6] + K2, 13);

	ROUND(H, a, b, c, d, in[3] + K3, 3);
	ROUND(H, d, a, b, c, in[7] + K3, 9);
	ROUND(H, c, d, a, b, in[2] + K3, 11);
	ROUND(H, b, c, d, a, in[6] + K3, 15);
	ROUND(H, a, b, c, d, in[1] + K3, 3);
	ROUND(H, d, a, b, c, in[5] + K3, 9);
	ROUND(H, c, d, a, b, in[0] + K3, 11);
	ROUND(H, b, c, d, a, in[4] + K3, 15);

	// Adding to the old state, not replacing it, keeps the rounds from simply being run backwards
	// to recover buf.
	buf[0] += a;
	buf[1] += b;
	buf[2] += c;
	buf[3] += d;
	return buf[1];
}

// Leaves buf untouched and gives back a single word, so one key can serve many calls.
KAPI u32 twothirdsMD4Transform(const u32 buf[4], const u32 in[12])
{
	u32 a = buf[0], b = buf[1], c = buf[2], d = buf[3];

	ROUND(F, a, b, c, d, in[0], 3);
	ROUND(F, d, a, b, c, in[1], 7);
	ROUND(F, c, d, a, b, in[2], 11);
	ROUND(F, b, c, d, a, in[3], 19);
	ROUND(F, a, b, c, d, in[4], 3);
	ROUND(F, d, a, b, c, in[5], 7);
	ROUND(F, c, d, a, b, in[6], 11);
	ROUND(F, b, c, d, a, in[7], 19);
	ROUND(F, a, b, c, d, in[8], 3);
	ROUND(F, d, a, b, c, in[9], 7);
	ROUND(F, c, d, a, b, in[10], 11);
	ROUND(F, b, c, d, a, in[11], 19);

	ROUND(G, a, b, c, d, in[1] + K2, 3);
	ROUND(G, d, a, b, c, in[3] + K2, 5);
	ROUND(G, c, d, a, b, in[5] + K2, 9);
	ROUND(G, b, c, d, a, in[7] + K2, 13);
	ROUND(G, a, b, c, d, in[9] + K2, 3);
	ROUND(G, d, a, b, c, in[11] + K2, 5);
	ROUND(G, c, d, a, b, in[0] + K2, 9);
	ROUND(G, b, c, d, a, in[2] + K2, 13);
	ROUND(G, a, b, c, d, in[4] + K2, 3);
	ROUND(G, d, a, b, c, in[6] + K2, 5);
	ROUND(G, c, d, a, b, in[8] + K2, 9);
	ROUND(G, b, c, d, a, in[10] + K2, 13);

	ROUND(H, a, b, c, d, in[3] + K3, 3);
	ROUND(H, d, a, b, c, in[7] + K3, 9);
	ROUND(H, c, d, a, b, in[11] + K3, 11);
	ROUND(H, b, c, d, a, in[2] + K3, 15);
	ROUND(H, a, b, c, d, in[6] + K3, 3);
	ROUND(H, d, a, b, c, in[10] + K3, 9);
	ROUND(H, c, d, a, b, in[1] + K3, 11);
	ROUND(H, b, c, d, a, in[5] + K3, 15);
	ROUND(H, a, b, c, d, in[9] + K3, 3);
	ROUND(H, d, a, b, c, in[0] + K3, 9);
	ROUND(H, c, d, a, b, in[4] + K3, 11);
	ROUND(H, b, c, d, a, in[8] + K3, 15);

	return buf[1] + b;
}
