// Compressors: the algorithm's two operations, called as they are.
#include "internal.h"

namespace {

// crypto_init_compress_ops points a transform at two wrappers that fetch the algorithm's operation
// on each call, and crypto_compress and crypto_decompress go through those pointers, so the
// transform must be set up first.
int crypto_compress_op(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
	return tfm->__crt_alg->cra_compress.coa_compress(tfm, src, slen, dst, dlen);
}

int crypto_decompress_op(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
	return tfm->__crt_alg->cra_compress.coa_decompress(tfm, src, slen, dst, dlen);
}

} // namespace

KAPI int crypto_init_compress_ops(struct crypto_tfm *tfm)
{
	struct compress_tfm *ops = &tfm->crt_compress;
	ops->cot_compress = crypto_compress_op;
	ops->cot_decompress = crypto_decompress_op;
	return 0;
}

// Nothing to undo, as set-up only stores two pointers.
KAPI void crypto_exit_compress_ops(struct crypto_tfm *) {}

// dlen goes to the algorithm as it came, and the algorithm's return value comes back unchanged.
KAPI int crypto_compress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
	return tfm->crt_compress.cot_compress(tfm, src, slen, dst, dlen);
}

KAPI int crypto_decompress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen)
{
	return tfm->crt_compress.cot_decompress(tfm, src, slen, dst, dlen);
}
