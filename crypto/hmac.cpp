// The "hmac" template (RFC 2104): keyed hashes over any digest or hash,
// built on request ("hmac(sha1)") by the crypto manager. The transform's
// context holds the inner and outer pads, a digest's scratch and the
// inner transform's pointer.
#include "internal.h"
#include <kavix/scatterlist.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/init.h>
#include <kavix/err.h>

namespace {

// hmac_alloc builds an instance over the algorithm named in tb[1], and hmac_init_tfm gives each
// transform of that instance its own inner transform. hmac_setkey has to come before any hashing,
// since it leaves the two pads in the context. A message is then hashed behind the first pad, and
// that digest behind the second. The inner state and the scratch belong to the transform, so only
// one message can be in progress on it.
struct hmac_ctx {
	struct crypto_hash *child;
};

// The pads and the scratch from the aligned context start, then the
// inner transform's pointer at the next word.
struct hmac_layout {
	// The declaration order matters: members are initialised in it, and each pointer is computed
	// from those before it. With 64-byte blocks, a 20-byte digest, 8-byte pointers and a start
	// aligned to 8, opad is at 64, digest at 128 and ctx at 152.
	unsigned int bs, ds;
	char *ipad, *opad, *digest;
	struct hmac_ctx *ctx;
	explicit hmac_layout(struct crypto_hash *tfm)
		: bs(crypto_hash_blocksize(tfm)), ds(crypto_hash_digestsize(tfm)),
		  ipad((char *)crypto_tfm_ctx_aligned(crypto_hash_tfm(tfm))), opad(ipad + bs), digest(opad + bs),
		  ctx((struct hmac_ctx *)(((unsigned long)(digest + ds) + sizeof(void *) - 1) & ~(sizeof(void *) - 1)))
	{
	}
};

// Inner calls carry only the caller's may-sleep flag.
struct hash_desc inner_desc(struct hmac_ctx *ctx, u32 flags) { return {ctx->child, flags & CRYPTO_TFM_REQ_MAY_SLEEP}; }

int hmac_setkey(struct crypto_hash *parent, const u8 *inkey, unsigned int keylen)
{
	hmac_layout l(parent);
	if (keylen > l.bs) {
		// A long key is replaced by its digest, hashed through the pad
		// area in pieces.
		struct hash_desc desc = inner_desc(l.ctx, crypto_hash_get_flags(parent));
		int err = crypto_hash_init(&desc);
		if (err)
			return err;
		// Both pads and the scratch together serve as staging area, 148 bytes for 64-byte blocks
		// and a 20-byte digest; a 200-byte key goes through as 148 and then 52.
		unsigned int tmplen = l.bs * 2 + l.ds;
		struct scatterlist tmp;
		sg_init_one(&tmp, l.ipad, tmplen);
		for (; keylen > tmplen; inkey += tmplen, keylen -= tmplen) {
			memcpy(l.ipad, inkey, tmplen);
			err = crypto_hash_update(&desc, &tmp, tmplen);
			if (err)
				return err;
		}
		if (keylen) {
			memcpy(l.ipad, inkey, keylen);
			err = crypto_hash_update(&desc, &tmp, keylen);
			if (err)
				return err;
		}
		err = crypto_hash_final(&desc, (u8 *)l.digest);
		if (err)
			return err;
		inkey = (const u8 *)l.digest;
		keylen = l.ds;
	}
	// keylen is at most bs here, also after the swap, because crypto_init_hash_ops refuses a
	// digest longer than a block. The fill length below would wrap otherwise.
	memmove(l.ipad, inkey, keylen);
	memset(l.ipad + keylen, 0, l.bs - keylen);
	memcpy(l.opad, l.ipad, l.bs);
	// The pad bytes of RFC 2104: a key byte 0x0b becomes 0x3d in ipad and 0x57 in opad, and the
	// zero fill becomes the constants themselves.
	for (unsigned int i = 0; i < l.bs; i++) {
		l.ipad[i] ^= 0x36;
		l.opad[i] ^= 0x5c;
	}
	return 0;
}

int hmac_init(struct hash_desc *pdesc)
{
	hmac_layout l(pdesc->tfm);
	struct hash_desc desc = inner_desc(l.ctx, pdesc->flags);
	struct scatterlist tmp;
	// The keyed block is hashed ahead of the message, so hmac_update can pass the caller's data on
	// as it is.
	sg_init_one(&tmp, l.ipad, l.bs);
	int err = crypto_hash_init(&desc);
	if (unlikely(err))
		return err;
	return crypto_hash_update(&desc, &tmp, l.bs);
}

int hmac_update(struct hash_desc *pdesc, struct scatterlist *sg, unsigned int nbytes)
{
	hmac_layout l(pdesc->tfm);
	struct hash_desc desc = inner_desc(l.ctx, pdesc->flags);
	return crypto_hash_update(&desc, sg, nbytes);
}

int hmac_final(struct hash_desc *pdesc, u8 *out)
{
	hmac_layout l(pdesc->tfm);
	struct hash_desc desc = inner_desc(l.ctx, pdesc->flags);
	struct scatterlist tmp;
	// One entry spans opad and the digest right behind it, so the layout must keep them adjacent.
	// It is set up before the digest is written but read only afterwards.
	sg_init_one(&tmp, l.opad, l.bs + l.ds);
	int err = crypto_hash_final(&desc, (u8 *)l.digest);
	if (unlikely(err))
		return err;
	return crypto_hash_digest(&desc, &tmp, l.bs + l.ds, out);
}

int hmac_digest(struct hash_desc *pdesc, struct scatterlist *sg, unsigned int nbytes, u8 *out)
{
	hmac_layout l(pdesc->tfm);
	struct hash_desc desc = inner_desc(l.ctx, pdesc->flags);
	struct scatterlist sg1[2], sg2[1];
	// The second slot holds no data: sg_chain makes it the link to the caller's list, so the
	// message follows the pad without being copied.
	sg_init_table(sg1, 2);
	sg_set_buf(sg1, l.ipad, l.bs);
	sg_chain(sg1, 2, sg);
	sg_init_one(sg2, l.opad, l.bs + l.ds);
	int err = crypto_hash_digest(&desc, sg1, nbytes + l.bs, (u8 *)l.digest);
	if (unlikely(err))
		return err;
	return crypto_hash_digest(&desc, sg2, l.bs + l.ds, out);
}

int hmac_init_tfm(struct crypto_tfm *tfm)
{
	auto *spawn = (struct crypto_spawn *)crypto_instance_ctx(crypto_tfm_alg_instance(tfm));
	// An -EAGAIN passed up from here makes __crypto_alloc_tfm mark the instance as dying and
	// crypto_alloc_base look the name up again.
	struct crypto_tfm *child = crypto_spawn_tfm(spawn, CRYPTO_ALG_TYPE_HASH, CRYPTO_ALG_TYPE_HASH_MASK);
	if (IS_ERR(child))
		return (int)PTR_ERR(child);
	hmac_layout(__crypto_hash_cast(tfm)).ctx->child = __crypto_hash_cast(child);
	return 0;
}

// Needs the context intact, which holds because crypto_free_tfm calls cra_exit before it clears
// the memory.
void hmac_exit_tfm(struct crypto_tfm *tfm) { crypto_free_hash(hmac_layout(__crypto_hash_cast(tfm)).ctx->child); }

void hmac_free(struct crypto_instance *inst)
{
	// The spawn lies inside the instance, so it has to be dropped before that memory is freed.
	crypto_drop_spawn((struct crypto_spawn *)crypto_instance_ctx(inst));
	kfree(inst);
}

// cryptomgr_probe may call this again with the same tb after -EAGAIN, so the attributes must be
// left unchanged.
struct crypto_instance *hmac_alloc(struct rtattr **tb)
{
	int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_HASH);
	if (err)
		return (struct crypto_instance *)ERR_PTR(err);
	struct crypto_alg *alg = crypto_attr_alg(tb[1], CRYPTO_ALG_TYPE_HASH, CRYPTO_ALG_TYPE_HASH_MASK);
	if (IS_ERR(alg))
		return (struct crypto_instance *)alg;
	struct crypto_instance *inst = crypto_alloc_instance("hmac", alg);
	if (!IS_ERR(inst)) {
		inst->alg.cra_flags = CRYPTO_ALG_TYPE_HASH;
		inst->alg.cra_priority = alg->cra_priority;
		inst->alg.cra_blocksize = alg->cra_blocksize;
		inst->alg.cra_alignmask = alg->cra_alignmask;
		inst->alg.cra_type = &crypto_hash_type;
		// The size sits in a different member for each class, so the type found decides which one
		// to read.
		inst->alg.cra_hash.digestsize = (alg->cra_flags & CRYPTO_ALG_TYPE_MASK) == CRYPTO_ALG_TYPE_HASH
							? alg->cra_hash.digestsize
							: alg->cra_digest.dia_digestsize;
		unsigned int pads = inst->alg.cra_blocksize * 2 + inst->alg.cra_hash.digestsize;
		// Mirrors the sums in hmac_layout, and the two must change together: 148 bytes of pads and
		// digest round up to 152, plus an 8-byte pointer makes 160.
		inst->alg.cra_ctxsize = sizeof(struct hmac_ctx) + ((pads + sizeof(void *) - 1) & ~(sizeof(void *) - 1));
		inst->alg.cra_init = hmac_init_tfm;
		inst->alg.cra_exit = hmac_exit_tfm;
		inst->alg.cra_hash.init = hmac_init;
		inst->alg.cra_hash.update = hmac_update;
		inst->alg.cra_hash.final = hmac_final;
		inst->alg.cra_hash.digest = hmac_digest;
		inst->alg.cra_hash.setkey = hmac_setkey;
	}
	// The lookup's reference is given back on both outcomes; transforms reach the algorithm
	// through the instance's spawn.
	crypto_mod_put(alg);
	return inst;
}

struct crypto_template hmac_tmpl = {
	.list = LIST_HEAD_INIT(hmac_tmpl.list),
	.instances = HLIST_HEAD_INIT,
	.module = nullptr,
	.alloc = hmac_alloc,
	.free = hmac_free,
	.name = "hmac",
};

} // namespace

// Until this has run, cryptomgr_probe finds no template for "hmac(...)" and the request fails.
KAPI int __init hmac_module_init(void) { return crypto_register_template(&hmac_tmpl); }
device_initcall(hmac_module_init);

KAPI void hmac_module_exit(void) { crypto_unregister_template(&hmac_tmpl); }
