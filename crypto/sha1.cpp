// SHA-1 (FIPS 180-1) as the digest "sha1", on the library's compression
// function: whole blocks are compressed straight from the caller's data.
#include "internal.h"
#include <kavix/cryptohash.h>
#include <kavix/string.h>
#include <kavix/init.h>

namespace {

// Computes a digest incrementally over a sha1_ctx in the transform's context. sha1_update
// compresses full 64-byte blocks and buffers the remainder; sha1_final sends the padding and
// length through that same path, writes the state and wipes the context. sha1_init must therefore
// run before each new message.
constexpr unsigned SHA1_DIGEST_SIZE = 20;
constexpr unsigned SHA1_HMAC_BLOCK_SIZE = 64;

struct sha1_ctx {
	// Bytes taken in so far; the low six bits tell how much of buffer is pending.
	u64 count;
	u32 state[5];
	u8 buffer[64];
};

void sha1_init(struct crypto_tfm *tfm)
{
	auto *sctx = (struct sha1_ctx *)crypto_tfm_ctx(tfm);
	sctx->count = 0;
	sha_init(sctx->state);
	memset(sctx->buffer, 0, sizeof(sctx->buffer));
}

void sha1_update(struct crypto_tfm *tfm, const u8 *data, unsigned int len)
{
	auto *sctx = (struct sha1_ctx *)crypto_tfm_ctx(tfm);
	unsigned int partial = (unsigned int)(sctx->count & 0x3f);
	sctx->count += len;
	unsigned int done = 0;
	const u8 *src = data;
	if (partial + len > 63) {
		u32 temp[SHA_WORKSPACE_WORDS];
		if (partial) {
			// Wraps on purpose: with 10 bytes pending, done + 64 is 54, the bytes needed to fill
			// the buffer, and after the loop's += 64 done is the 54 bytes of data used.
			done = -partial;
			memcpy(sctx->buffer + partial, data, done + 64);
			src = sctx->buffer;
		}
		do {
			sha_transform(sctx->state, (const char *)src, temp);
			done += 64;
			src = data + done;
		} while (done + 63 < len);
		// The work area holds message words: it does not outlive the call.
		memset(temp, 0, sizeof(temp));
		// Makes the compiler treat temp as read, so the clearing is not dropped as a dead store.
		__asm__ __volatile__("" : : "r"(temp) : "memory");
		partial = 0;
	}
	memcpy(sctx->buffer + partial, src, len - done);
}

void sha1_final(struct crypto_tfm *tfm, u8 *out)
{
	auto *sctx = (struct sha1_ctx *)crypto_tfm_ctx(tfm);
	static const u8 padding[64] = {0x80};
	// Taken before the padding goes in, because sha1_update adds the padding to count as well.
	u64 count = sctx->count << 3;
	u8 bits[8];
	for (int i = 0; i < 8; i++)
		bits[i] = (u8)(count >> (56 - 8 * i));
	unsigned int index = (unsigned int)(sctx->count & 0x3f);
	// Pads to byte 56 of a block, with at least one byte: index 55 gives 1, index 56 gives 64. The
	// 8 length bytes then complete the block.
	unsigned int padlen = index < 56 ? 56 - index : 64 + 56 - index;
	sha1_update(tfm, padding, padlen);
	sha1_update(tfm, bits, sizeof(bits));
	// The output is aligned for words (the alignment mask is 3).
	auto *dst = (u32 *)out;
	for (int i = 0; i < 5; i++)
		dst[i] = __builtin_bswap32(sctx->state[i]);
	memset(sctx, 0, sizeof(*sctx));
}

struct crypto_alg sha1_alg = {
	.cra_list = LIST_HEAD_INIT(sha1_alg.cra_list),
	.cra_users = LIST_HEAD_INIT(sha1_alg.cra_users),
	.cra_flags = CRYPTO_ALG_TYPE_DIGEST,
	.cra_blocksize = SHA1_HMAC_BLOCK_SIZE,
	.cra_ctxsize = sizeof(struct sha1_ctx),
	.cra_alignmask = 3,
	.cra_name = "sha1",
	.cra_driver_name = "sha1-generic",
	.cra_u = {.digest = {
		.dia_digestsize = SHA1_DIGEST_SIZE,
		.dia_init = sha1_init,
		.dia_update = sha1_update,
		.dia_final = sha1_final,
	}},
};

} // namespace

KAPI int __init sha1_generic_mod_init(void) { return crypto_register_alg(&sha1_alg); }
device_initcall(sha1_generic_mod_init);

KAPI void sha1_generic_mod_fini(void) { (void)crypto_unregister_alg(&sha1_alg); }
