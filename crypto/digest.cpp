// Digests through the hash interface: scatter lists fed to the algorithm
// page by page, each page mapped atomically; a page whose data starts
// unaligned for the algorithm gives its first bytes separately, and an
// unaligned result goes through a scratch area after the context.
#include "internal.h"
#include <crypto/scatterwalk.h>
#include <kavix/string.h>
#include <kavix/hardirq.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <asm/bug.h>

namespace {

// crypto_init_digest_ops installs these functions in a transform, so callers reach a plain digest
// through the hash operations: init, then updates, then final, or digest for the whole run. The
// running state belongs to the transform, not to the descriptor, so one transform can carry only
// one message at a time. final relies on room that crypto_digest_ctxsize has reserved.
int init(struct hash_desc *desc)
{
	struct crypto_tfm *tfm = crypto_hash_tfm(desc->tfm);
	tfm->__crt_alg->cra_digest.dia_init(tfm);
	return 0;
}

int update2(struct hash_desc *desc, struct scatterlist *sg, unsigned int nbytes)
{
	struct crypto_tfm *tfm = crypto_hash_tfm(desc->tfm);
	unsigned int alignmask = crypto_tfm_alg_alignmask(tfm);
	auto *update = tfm->__crt_alg->cra_digest.dia_update;
	if (!nbytes)
		return 0;
	for (;;) {
		struct page *pg = sg_page(sg);
		unsigned int offset = sg->offset;
		unsigned int l = sg->length;
		if (unlikely(l > nbytes))
			l = nbytes;
		nbytes -= l;
		while (l > 0) {
			// An entry may start beyond its first page: with 4096-byte pages, offset 5000 moves on
			// one page and leaves 904.
			pg += offset >> PAGE_SHIFT;
			offset &= ~PAGE_MASK;
			unsigned int bytes_from_page = l < PAGE_SIZE - offset ? l : (unsigned int)PAGE_SIZE - offset;
			char *src = (char *)crypto_kmap(pg, 0);
			char *p = src + offset;
			if (unlikely(offset & alignmask)) {
				// The bytes up to the next boundary: offset 5 with alignmask 3 gives 3, so the
				// main call starts at 8. If the piece ends before the boundary, the main call gets
				// length 0.
				unsigned int bytes = alignmask + 1 - (offset & alignmask);
				if (bytes > bytes_from_page)
					bytes = bytes_from_page;
				update(tfm, (const u8 *)p, bytes);
				p += bytes;
				bytes_from_page -= bytes;
				l -= bytes;
			}
			update(tfm, (const u8 *)p, bytes_from_page);
			crypto_kunmap(src, 0);
			// Must follow the unmapping, since a task may not sleep while it holds an atomic
			// mapping.
			crypto_yield(desc->flags);
			offset = 0;
			pg++;
			l -= bytes_from_page;
		}
		if (!nbytes)
			break;
		sg = sg_next(sg);
	}
	return 0;
}

int update(struct hash_desc *desc, struct scatterlist *sg, unsigned int nbytes)
{
	if (WARN_ON_ONCE(in_irq()))
		return -EDEADLK;
	return update2(desc, sg, nbytes);
}

int final(struct hash_desc *desc, u8 *out)
{
	struct crypto_tfm *tfm = crypto_hash_tfm(desc->tfm);
	unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
	struct digest_alg *digest = &tfm->__crt_alg->cra_digest;
	if (unlikely((unsigned long)out & alignmask)) {
		// Has to agree with the rounding in crypto_digest_ctxsize: a 92-byte context with
		// alignmask 15 puts the scratch at 96.
		unsigned long ctxsize = (tfm->__crt_alg->cra_ctxsize + alignmask) & ~alignmask;
		u8 *dst = (u8 *)crypto_tfm_ctx_aligned(tfm) + ctxsize;
		digest->dia_final(tfm, dst);
		memcpy(out, dst, digest->dia_digestsize);
	} else {
		digest->dia_final(tfm, out);
	}
	return 0;
}

int nosetkey(struct crypto_hash *, const u8 *, unsigned int) { return -ENOSYS; }

int setkey(struct crypto_hash *hash, const u8 *key, unsigned int keylen)
{
	struct crypto_tfm *tfm = crypto_hash_tfm(hash);
	crypto_hash_clear_flags(hash, CRYPTO_TFM_RES_MASK);
	return tfm->__crt_alg->cra_digest.dia_setkey(tfm, key, keylen);
}

int digest(struct hash_desc *desc, struct scatterlist *sg, unsigned int nbytes, u8 *out)
{
	if (WARN_ON_ONCE(in_irq()))
		return -EDEADLK;
	// update2 is called directly because the interrupt check is already done; both it and init
	// return 0 in every case.
	init(desc);
	update2(desc, sg, nbytes);
	return final(desc, out);
}

} // namespace

KAPI unsigned int crypto_digest_ctxsize(struct crypto_alg *alg)
{
	unsigned int len = alg->cra_ctxsize;
	// With alignmask 0 final never uses the scratch, so none is added. Otherwise 92 bytes,
	// alignmask 15 and a 20-byte digest give 96 + 20 = 116.
	if (alg->cra_alignmask)
		len = ((len + alg->cra_alignmask) & ~alg->cra_alignmask) + alg->cra_digest.dia_digestsize;
	return len;
}

KAPI int crypto_init_digest_ops(struct crypto_tfm *tfm)
{
	struct hash_tfm *ops = &tfm->crt_hash;
	struct digest_alg *dalg = &tfm->__crt_alg->cra_digest;
	// hmac_setkey depends on this bound: it puts a digest in place of a long key and zero-fills
	// the rest of the block.
	if (dalg->dia_digestsize > crypto_tfm_alg_blocksize(tfm))
		return -EINVAL;
	ops->init = init;
	ops->update = update;
	ops->final = final;
	ops->digest = digest;
	ops->setkey = dalg->dia_setkey ? setkey : nosetkey;
	ops->digestsize = dalg->dia_digestsize;
	return 0;
}

KAPI void crypto_exit_digest_ops(struct crypto_tfm *) {}
