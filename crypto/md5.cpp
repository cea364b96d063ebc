// MD5 (RFC 1321) as the digest "md5". The block is kept as sixteen
// words in this machine's own little-endian order, which is MD5's.
#include "internal.h"
#include <kavix/string.h>
#include <kavix/init.h>

namespace {

// Computes a digest incrementally through three callbacks that share one md5_ctx in the
// transform's context. md5_init comes first; md5_update then gathers input in the block and runs
// md5_transform whenever 64 bytes are complete, so the way the data is cut into calls does not
// change the result. md5_final pads, adds the length, writes the digest and wipes the context,
// after which md5_init is needed again. md5_alg ties the callbacks to the name under which the
// module functions register them.
constexpr unsigned MD5_DIGEST_SIZE = 16;
constexpr unsigned MD5_HMAC_BLOCK_SIZE = 64;

struct md5_ctx {
	// The chaining value: md5_transform adds each block into it, and after the last block it is
	// the digest.
	u32 hash[4];
	// Between calls only the first byte_count % 64 bytes are pending input; the rest is stale. A
	// full block is compressed at once and never left waiting.
	u32 block[16];
	// Total bytes since md5_init; its low six bits are the fill level of the block.
	u64 byte_count;
};

// n must be 1 to 31, since a shift by 32 would be undefined; the steps below use 4 to 23.
constexpr u32 rol32(u32 x, int n) { return x << n | x >> (32 - n); }

// Takes the bits of y where x is set and those of z where it is clear, without needing a NOT.
#define F1(x, y, z) (z ^ (x & (y ^ z)))
#define F2(x, y, z) F1(z, x, y)
#define F3(x, y, z) (x ^ y ^ z)
#define F4(x, y, z) (y ^ (x | ~z))
// w is assigned twice and read in between, so it must be a plain variable. Sums wrap modulo 2^32,
// as the algorithm requires.
#define MD5STEP(f, w, x, y, z, in, s) (w += f(x, y, z) + in, w = rol32(w, s) + x)

// Runs 64 steps in four rounds of 16. Instead of moving values between variables, each line names
// them rotated by one place, so the order of the lines matters.
void md5_transform(u32 *hash, const u32 *in)
{
	u32 a = hash[0], b = hash[1], c = hash[2], d = hash[3];

	MD5STEP(F1, a, b, c, d, in[0] + 0xd76aa478, 7);
	MD5STEP(F1, d, a, b, c, in[1] + 0xe8c7b756, 12);
	MD5STEP(F1, c, d, a, b, in[2] + 0x242070db, 17);
	MD5STEP(F1, b, c, d, a, in[3] + 0xc1bdceee, 22);
	MD5STEP(F1, a, b, c, d, in[4] + 0xf57c0faf, 7);
	MD5STEP(F1, d, a, b, c, in[5] + 0x4787c62a, 12);
	MD5STEP(F1, c, d, a, b, in[6] + 0xa8304613, 17);
	MD5STEP(F1, b, c, d, a, in[7] + 0xfd469501, 22);
	MD5STEP(F1, a, b, c, d, in[8] + 0x698098d8, 7);
	MD5STEP(F1, d, a, b, c, in[9] + 0x8b44f7af, 12);
	MD5STEP(F1, c, d, a, b, in[10] + 0xffff5bb1, 17);
	MD5STEP(F1, b, c, d, a, in[11] + 0x895cd7be, 22);
	MD5STEP(F1, a, b, c, d, in[12] + 0x6b901122, 7);
	MD5STEP(F1, d, a, b, c, in[13] + 0xfd987193, 12);
	MD5STEP(F1, c, d, a, b, in[14] + 0xa679438e, 17);
	MD5STEP(F1, b, c, d, a, in[15] + 0x49b40821, 22);

	// Word order starts at 1 and goes up by 5 modulo 16: 1, 6, 11, 0 and so on.
	MD5STEP(F2, a, b, c, d, in[1] + 0xf61e2562, 5);
	MD5STEP(F2, d, a, b, c, in[6] + 0xc040b340, 9);
	MD5STEP(F2, c, d, a, b, in[11] + 0x265e5a51, 14);
	MD5STEP(F2, b, c, d, a, in[0] + 0xe9b6c7aa, 20);
	MD5STEP(F2, a, b, c, d, in[5] + 0xd62f105d, 5);
	MD5STEP(F2, d, a, b, c, in[10] + 0x02441453, 9);
	MD5STEP(F2, c, d, a, b, in[15] + 0xd8a1e681, 14);
	MD5STEP(F2, b, c, d, a, in[4] + 0xe7d3fbc8, 20);
	MD5STEP(F2, a, b, c, d, in[9] + 0x21e1cde6, 5);
	MD5STEP(F2, d, a, b, c, in[14] + 0xc33707d6, 9);
	MD5STEP(F2, c, d, a, b, in[3] + 0xf4d50d87, 14);
	MD5STEP(F2, b, c, d, a, in[8] + 0x455a14ed, 20);
	MD5STEP(F2, a, b, c, d, in[13] + 0xa9e3e905, 5);
	MD5STEP(F2, d, a, b, c, in[2] + 0xfcefa3f8, 9);
	MD5STEP(F2, c, d, a, b, in[7] + 0x676f02d9, 14);
	MD5STEP(F2, b, c, d, a, in[12] + 0x8d2a4c8a, 20);

	// Word order starts at 5 and goes up by 3 modulo 16.
	MD5STEP(F3, a, b, c, d, in[5] + 0xfffa3942, 4);
	MD5STEP(F3, d, a, b, c, in[8] + 0x8771f681, 11);
	MD5STEP(F3, c, d, a, b, in[11] + 0x6d9d6122, 16);
	MD5STEP(F3, b, c, d, a, in[14] + 0xfde5380c, 23);
	MD5STEP(F3, a, b, c, d, in[1] + 0xa4beea44, 4);
	MD5STEP(F3, d, a, b, c, in[4] + 0x4bdecfa9, 11);
	MD5STEP(F3, c, d, a, b, in[7] + 0xf6bb4b60, 16);
	MD5STEP(F3, b, c, d, a, in[10] + 0xbebfbc70, 23);
	MD5STEP(F3, a, b, c, d, in[13] + 0x289b7ec6, 4);
	MD5STEP(F3, d, a, b, c, in[0] + 0xeaa127fa, 11);
	MD5STEP(F3, c, d, a, b, in[3] + 0xd4ef3085, 16);
	MD5STEP(F3, b, c, d, a, in[6] + 0x04881d05, 23);
	MD5STEP(F3, a, b, c, d, in[9] + 0xd9d4d039, 4);
	MD5STEP(F3, d, a, b, c, in[12] + 0xe6db99e5, 11);
	MD5STEP(F3, c, d, a, b, in[15] + 0x1fa27cf8, 16);
	MD5STEP(F3, b, c, d, a, in[2] + 0xc4ac5665, 23);

	// Word order starts at 0 and goes up by 7 modulo 16.
	MD5STEP(F4, a, b, c, d, in[0] + 0xf4292244, 6);
	MD5STEP(F4, d, a, b, c, in[7] + 0x432aff97, 10);
	MD5STEP(F4, c, d, a, b, in[14] + 0xab9423a7, 15);
	MD5STEP(F4, b, c, d, a, in[5] + 0xfc93a039, 21);
	MD5STEP(F4, a, b, c, d, in[12] + 0x655b59c3, 6);
	MD5STEP(F4, d, a, b, c, in[3] + 0x8f0ccc92, 10);
	MD5STEP(F4, c, d, a, b, in[10] + 0xffeff47d, 15);
	MD5STEP(F4, b, c, d, a, in[1] + 0x85845dd1, 21);
	MD5STEP(F4, a, b, c, d, in[8] + 0x6fa87e4f, 6);
	MD5STEP(F4, d, a, b, c, in[15] + 0xfe2ce6e0, 10);
	MD5STEP(F4, c, d, a, b, in[6] + 0xa3014314, 15);
	MD5STEP(F4, b, c, d, a, in[13] + 0x4e0811a1, 21);
	MD5STEP(F4, a, b, c, d, in[4] + 0xf7537e82, 6);
	MD5STEP(F4, d, a, b, c, in[11] + 0xbd3af235, 10);
	MD5STEP(F4, c, d, a, b, in[2] + 0x2ad7d2bb, 15);
	MD5STEP(F4, b, c, d, a, in[9] + 0xeb86d391, 21);

	// Adding to the old value, not replacing it, chains this block to those before it.
	hash[0] += a;
	hash[1] += b;
	hash[2] += c;
	hash[3] += d;
}

#undef F1
#undef F2
#undef F3
#undef F4
#undef MD5STEP

void md5_init(struct crypto_tfm *tfm)
{
	auto *mctx = (struct md5_ctx *)crypto_tfm_ctx(tfm);
	mctx->hash[0] = 0x67452301;
	mctx->hash[1] = 0xefcdab89;
	mctx->hash[2] = 0x98badcfe;
	mctx->hash[3] = 0x10325476;
	// The block needs no clearing: a zero count marks all its bytes as stale.
	mctx->byte_count = 0;
}

void md5_update(struct crypto_tfm *tfm, const u8 *data, unsigned int len)
{
	auto *mctx = (struct md5_ctx *)crypto_tfm_ctx(tfm);
	// Free space in the block, from 1 to 64 and never 0. With 70 bytes counted, 6 are pending and
	// 58 are free.
	const u32 avail = sizeof(mctx->block) - (u32)(mctx->byte_count & 0x3f);
	mctx->byte_count += len;
	// Strictly greater: input that exactly fills the block must go on and be compressed.
	if (avail > len) {
		memcpy((char *)mctx->block + (sizeof(mctx->block) - avail), data, len);
		return;
	}
	memcpy((char *)mctx->block + (sizeof(mctx->block) - avail), data, avail);
	md5_transform(mctx->hash, mctx->block);
	data += avail;
	len -= avail;
	while (len >= sizeof(mctx->block)) {
		memcpy(mctx->block, data, sizeof(mctx->block));
		md5_transform(mctx->hash, mctx->block);
		data += sizeof(mctx->block);
		len -= sizeof(mctx->block);
	}
	// With 6 bytes pending and 200 arriving, 58 complete the first block, 128 make two more and 14
	// land here, which agrees with 206 % 64.
	memcpy(mctx->block, data, len);
}

void md5_final(struct crypto_tfm *tfm, u8 *out)
{
	auto *mctx = (struct md5_ctx *)crypto_tfm_ctx(tfm);
	const unsigned int offset = (unsigned int)(mctx->byte_count & 0x3f);
	char *p = (char *)mctx->block + offset;
	// Zero bytes between the 0x80 marker and the length field at byte 56. Offset 3 gives 52,
	// offset 55 gives 0, and offset 60 gives -5: no room for the length.
	int padding = 56 - (int)(offset + 1);
	*p++ = (char)0x80;
	if (padding < 0) {
		// The sum wraps to the bytes left after the marker: -5 + 8 clears the 3 bytes 61 to 63.
		// The length then goes in a further block.
		memset(p, 0x00, (size_t)padding + sizeof(u64));
		md5_transform(mctx->hash, mctx->block);
		p = (char *)mctx->block;
		padding = 56;
	}
	memset(p, 0, (size_t)padding);
	mctx->block[14] = (u32)(mctx->byte_count << 3);
	// The upper half of the bit count: shifting right by 29 equals multiplying by 8 and then
	// shifting by 32.
	mctx->block[15] = (u32)(mctx->byte_count >> 29);
	md5_transform(mctx->hash, mctx->block);
	memcpy(out, mctx->hash, sizeof(mctx->hash));
	memset(mctx, 0, sizeof(*mctx));
}

struct crypto_alg md5_alg = {
	.cra_list = LIST_HEAD_INIT(md5_alg.cra_list),
	.cra_users = LIST_HEAD_INIT(md5_alg.cra_users),
	.cra_flags = CRYPTO_ALG_TYPE_DIGEST,
	.cra_blocksize = MD5_HMAC_BLOCK_SIZE,
	.cra_ctxsize = sizeof(struct md5_ctx),
	.cra_name = "md5",
	.cra_u = {.digest = {
		.dia_digestsize = MD5_DIGEST_SIZE,
		.dia_init = md5_init,
		.dia_update = md5_update,
		.dia_final = md5_final,
	}},
};

} // namespace

KAPI int __init md5_mod_init(void) { return crypto_register_alg(&md5_alg); }
device_initcall(md5_mod_init);

KAPI void md5_mod_fini(void) { (void)crypto_unregister_alg(&md5_alg); }
