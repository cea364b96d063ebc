// Hashes built by templates (the "hash" class): their operations are the
// algorithm's own, with an unaligned key staged like a cipher key.
#include "internal.h"
#include <kavix/seq_file.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/errno.h>

namespace {

// An algorithm whose cra_type is crypto_hash_type has its context sized and its transforms set up
// through the functions here instead of the switches in crypto_ctxsize and crypto_init_ops. Set-up
// copies the algorithm's operations into the transform, so later calls go straight to them, except
// setkey. Unlike for a digest, no scratch for the result is added to the context.
unsigned int crypto_hash_ctxsize(struct crypto_alg *alg, u32, u32) { return alg->cra_ctxsize; }

int hash_setkey(struct crypto_hash *crt, const u8 *key, unsigned int keylen)
{
	struct crypto_tfm *tfm = crypto_hash_tfm(crt);
	struct hash_alg *alg = &tfm->__crt_alg->cra_hash;
	return crypto_setkey_aligned(tfm, key, keylen, [&](const u8 *k) { return alg->setkey(crt, k, keylen); });
}

int crypto_init_hash_ops(struct crypto_tfm *tfm, u32, u32)
{
	struct hash_tfm *crt = &tfm->crt_hash;
	struct hash_alg *alg = &tfm->__crt_alg->cra_hash;
	// hmac_setkey needs a digest to fit in a block when it swaps a long key for its digest.
	if (alg->digestsize > crypto_tfm_alg_blocksize(tfm))
		return -EINVAL;
	crt->init = alg->init;
	crt->update = alg->update;
	crt->final = alg->final;
	crt->digest = alg->digest;
	crt->setkey = hash_setkey;
	crt->digestsize = alg->digestsize;
	return 0;
}

void crypto_hash_show(struct seq_file *m, struct crypto_alg *alg)
{
	seq_printf(m, "type         : hash\n");
	seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
	seq_printf(m, "digestsize   : %u\n", alg->cra_hash.digestsize);
}

} // namespace

// A null exit is allowed: crypto_exit_ops tests it before the call.
const struct crypto_type crypto_hash_type = {
	.ctxsize = crypto_hash_ctxsize,
	.init = crypto_init_hash_ops,
	.exit = nullptr,
	.show = crypto_hash_show,
};
