// The SHA-1 compression function (FIPS 180-1): one 64-byte block into a
// five-word state. Padding and clearing the workspace are the caller's.
#include <kavix/cryptohash.h>

namespace {
// n must be 1 to 31; 0 would shift right by the full 32 bits.
constexpr u32 rol32(u32 x, int n) { return x << n | x >> (32 - n); }
} // namespace

KAPI void sha_init(u32 *buf)
{
	buf[0] = 0x67452301;
	buf[1] = 0xefcdab89;
	buf[2] = 0x98badcfe;
	buf[3] = 0x10325476;
	buf[4] = 0xc3d2e1f0;
}

// Call sha_init once, then this for each block in order, as digest carries the chain. W needs room
// for 80 words.
KAPI void sha_transform(u32 *digest, const char *in, u32 *W)
{
	const unsigned char *p = (const unsigned char *)in;
	// Assembles big-endian words bytewise, so neither alignment nor host byte order matters.
	for (int i = 0; i < 16; i++)
		W[i] = (u32)p[4 * i] << 24 | (u32)p[4 * i + 1] << 16 | (u32)p[4 * i + 2] << 8 | p[4 * i + 3];
	for (int i = 16; i < 80; i++)
		W[i] = rol32(W[i - 3] ^ W[i - 8] ^ W[i - 14] ^ W[i - 16], 1);

	u32 a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];
	for (int i = 0; i < 80; i++) {
		u32 f, k;
		if (i < 20) {
			// Picks c where b's bit is set, otherwise d.
			f = d ^ (b & (c ^ d));
			k = 0x5a827999;
		} else if (i < 40) {
			f = b ^ c ^ d;
			k = 0x6ed9eba1;
		} else if (i < 60) {
			// Bitwise majority of b, c and d.
			f = (b & c) | (d & (b | c));
			k = 0x8f1bbcdc;
		} else {
			f = b ^ c ^ d;
			k = 0xca62c1d6;
		}
		u32 t = rol32(a, 5) + f + e + k + W[i];
		e = d;
		d = c;
		c = rol32(b, 30);
		b = a;
		a = t;
	}
	digest[0] += a;
	digest[1] += b;
	digest[2] += c;
	digest[3] += d;
	digest[4] += e;
}
