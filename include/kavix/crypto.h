// The cryptographic framework as its users see it: the algorithm record a
// cipher, digest, hash or compressor registers, the transform a user
// allocates by name, and the hash interface that drives digests and
// template-built hashes over scatter lists.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/err.h>
#include <asm/atomic.h>

// Type bits (the class in the low four) and state bits of cra_flags.
#define CRYPTO_ALG_TYPE_MASK 0x0000000f
#define CRYPTO_ALG_TYPE_CIPHER 0x00000001
#define CRYPTO_ALG_TYPE_DIGEST 0x00000002
#define CRYPTO_ALG_TYPE_HASH 0x00000003
#define CRYPTO_ALG_TYPE_COMPRESS 0x00000005
// A hash request accepts digests (2) and hashes (3) alike.
#define CRYPTO_ALG_TYPE_HASH_MASK 0x0000000e
#define CRYPTO_ALG_LARVAL 0x00000010
#define CRYPTO_ALG_DEAD 0x00000020
#define CRYPTO_ALG_DYING 0x00000040
#define CRYPTO_ALG_ASYNC 0x00000080

// Transform flags: requests in the low bits, results in the top twelve.
#define CRYPTO_TFM_REQ_MASK 0x000fff00
#define CRYPTO_TFM_RES_MASK 0xfff00000
#define CRYPTO_TFM_REQ_MAY_SLEEP 0x00000200
#define CRYPTO_TFM_REQ_MAY_BACKLOG 0x00000400
#define CRYPTO_TFM_RES_BAD_KEY_LEN 0x00200000

#define CRYPTO_MAX_ALG_NAME 64

struct crypto_tfm;
struct crypto_hash;
struct crypto_type;
struct hash_desc;
struct module;
struct scatterlist;

struct cipher_alg {
	unsigned int cia_min_keysize;
	unsigned int cia_max_keysize;
	int (*cia_setkey)(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen);
	void (*cia_encrypt)(struct crypto_tfm *tfm, u8 *dst, const u8 *src);
	void (*cia_decrypt)(struct crypto_tfm *tfm, u8 *dst, const u8 *src);
};

struct digest_alg {
	unsigned int dia_digestsize;
	void (*dia_init)(struct crypto_tfm *tfm);
	void (*dia_update)(struct crypto_tfm *tfm, const u8 *data, unsigned int len);
	void (*dia_final)(struct crypto_tfm *tfm, u8 *out);
	int (*dia_setkey)(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen);
};

struct hash_alg {
	int (*init)(struct hash_desc *desc);
	int (*update)(struct hash_desc *desc, struct scatterlist *sg, unsigned int nbytes);
	int (*final)(struct hash_desc *desc, u8 *out);
	int (*digest)(struct hash_desc *desc, struct scatterlist *sg, unsigned int nbytes, u8 *out);
	int (*setkey)(struct crypto_hash *tfm, const u8 *key, unsigned int keylen);
	unsigned int digestsize;
};

struct compress_alg {
	int (*coa_compress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
	int (*coa_decompress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
			      unsigned int *dlen);
};

struct crypto_alg {
	struct list_head cra_list;  // in the registry, newest first
	struct list_head cra_users; // the spawns built on this algorithm
	u32 cra_flags;
	unsigned int cra_blocksize;
	unsigned int cra_ctxsize;
	unsigned int cra_alignmask; // 2^n - 1
	int cra_priority;
	atomic_t cra_refcnt;
	char cra_name[CRYPTO_MAX_ALG_NAME];
	char cra_driver_name[CRYPTO_MAX_ALG_NAME];
	const struct crypto_type *cra_type;
	union {
		struct cipher_alg cipher;
		struct digest_alg digest;
		struct hash_alg hash;
		struct compress_alg compress;
	} cra_u;
	int (*cra_init)(struct crypto_tfm *tfm);
	void (*cra_exit)(struct crypto_tfm *tfm);
	void (*cra_destroy)(struct crypto_alg *alg);
	struct module *cra_module;
};
#define cra_cipher cra_u.cipher
#define cra_digest cra_u.digest
#define cra_hash cra_u.hash
#define cra_compress cra_u.compress

// The class operations a transform carries.
struct cipher_tfm {
	int (*cit_setkey)(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen);
	void (*cit_encrypt_one)(struct crypto_tfm *tfm, u8 *dst, const u8 *src);
	void (*cit_decrypt_one)(struct crypto_tfm *tfm, u8 *dst, const u8 *src);
};

struct hash_tfm {
	int (*init)(struct hash_desc *desc);
	int (*update)(struct hash_desc *desc, struct scatterlist *sg, unsigned int nsg);
	int (*final)(struct hash_desc *desc, u8 *out);
	int (*digest)(struct hash_desc *desc, struct scatterlist *sg, unsigned int nsg, u8 *out);
	int (*setkey)(struct crypto_hash *tfm, const u8 *key, unsigned int keylen);
	unsigned int digestsize;
};

struct compress_tfm {
	int (*cot_compress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
	int (*cot_decompress)(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst,
			      unsigned int *dlen);
};

struct crypto_tfm {
	u32 crt_flags;
	union {
		struct cipher_tfm cipher;
		struct hash_tfm hash;
		struct compress_tfm compress;
	} crt_u;
	struct crypto_alg *__crt_alg;
	void *__crt_ctx[] __aligned(4);
};
#define crt_cipher crt_u.cipher
#define crt_hash crt_u.hash
#define crt_compress crt_u.compress
static_assert(sizeof(((struct crypto_tfm *)nullptr)->crt_u) == 6 * sizeof(void *), "six words of operations");

struct crypto_hash {
	struct crypto_tfm base;
};

// A caller's handle on a hash for one computation, on its stack.
struct hash_desc {
	struct crypto_hash *tfm;
	u32 flags;
};

// ---- allocation ----
KAPI struct crypto_tfm *crypto_alloc_base(const char *alg_name, u32 type, u32 mask);
KAPI struct crypto_tfm *__crypto_alloc_tfm(struct crypto_alg *alg, u32 type, u32 mask);
KAPI void crypto_free_tfm(struct crypto_tfm *tfm);
KAPI int crypto_has_alg(const char *name, u32 type, u32 mask);

static inline const char *crypto_tfm_alg_name(struct crypto_tfm *tfm) { return tfm->__crt_alg->cra_name; }
static inline const char *crypto_tfm_alg_driver_name(struct crypto_tfm *tfm)
{
	return tfm->__crt_alg->cra_driver_name;
}
static inline unsigned int crypto_tfm_alg_blocksize(struct crypto_tfm *tfm) { return tfm->__crt_alg->cra_blocksize; }
static inline unsigned int crypto_tfm_alg_alignmask(struct crypto_tfm *tfm) { return tfm->__crt_alg->cra_alignmask; }
static inline u32 crypto_tfm_alg_type(struct crypto_tfm *tfm) { return tfm->__crt_alg->cra_flags & CRYPTO_ALG_TYPE_MASK; }
static inline u32 crypto_tfm_get_flags(struct crypto_tfm *tfm) { return tfm->crt_flags; }
static inline void crypto_tfm_set_flags(struct crypto_tfm *tfm, u32 flags) { tfm->crt_flags |= flags; }
static inline void crypto_tfm_clear_flags(struct crypto_tfm *tfm, u32 flags) { tfm->crt_flags &= ~flags; }
static inline void *crypto_tfm_ctx(struct crypto_tfm *tfm) { return tfm->__crt_ctx; }
// The context from its start rounded up to the algorithm's alignment.
static inline void *crypto_tfm_ctx_aligned(struct crypto_tfm *tfm)
{
	unsigned long addr = (unsigned long)crypto_tfm_ctx(tfm);
	unsigned long align = crypto_tfm_alg_alignmask(tfm) + 1;
	return (void *)((addr + align - 1) & ~(align - 1));
}

// ---- single-block ciphers ----
struct crypto_cipher {
	struct crypto_tfm base;
};
static inline struct crypto_cipher *crypto_alloc_cipher(const char *alg_name, u32 type, u32 mask)
{
	type = (type & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_CIPHER;
	mask |= CRYPTO_ALG_TYPE_MASK;
	return (struct crypto_cipher *)crypto_alloc_base(alg_name, type, mask);
}
static inline struct crypto_tfm *crypto_cipher_tfm(struct crypto_cipher *tfm) { return &tfm->base; }
static inline void crypto_free_cipher(struct crypto_cipher *tfm) { crypto_free_tfm(crypto_cipher_tfm(tfm)); }
static inline int crypto_cipher_setkey(struct crypto_cipher *tfm, const u8 *key, unsigned int keylen)
{
	return tfm->base.crt_cipher.cit_setkey(&tfm->base, key, keylen);
}
static inline void crypto_cipher_encrypt_one(struct crypto_cipher *tfm, u8 *dst, const u8 *src)
{
	tfm->base.crt_cipher.cit_encrypt_one(&tfm->base, dst, src);
}
static inline void crypto_cipher_decrypt_one(struct crypto_cipher *tfm, u8 *dst, const u8 *src)
{
	tfm->base.crt_cipher.cit_decrypt_one(&tfm->base, dst, src);
}

// ---- the hash interface (digests and template hashes) ----
static inline struct crypto_hash *crypto_alloc_hash(const char *alg_name, u32 type, u32 mask)
{
	type = (type & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_HASH;
	mask = (mask & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_HASH_MASK;
	return (struct crypto_hash *)crypto_alloc_base(alg_name, type, mask);
}
static inline struct crypto_tfm *crypto_hash_tfm(struct crypto_hash *tfm) { return &tfm->base; }
static inline struct crypto_hash *__crypto_hash_cast(struct crypto_tfm *tfm) { return (struct crypto_hash *)tfm; }
static inline void crypto_free_hash(struct crypto_hash *tfm) { crypto_free_tfm(crypto_hash_tfm(tfm)); }
static inline unsigned int crypto_hash_digestsize(struct crypto_hash *tfm) { return tfm->base.crt_hash.digestsize; }
static inline unsigned int crypto_hash_blocksize(struct crypto_hash *tfm)
{
	return crypto_tfm_alg_blocksize(&tfm->base);
}
static inline u32 crypto_hash_get_flags(struct crypto_hash *tfm) { return tfm->base.crt_flags; }
static inline void crypto_hash_clear_flags(struct crypto_hash *tfm, u32 flags) { tfm->base.crt_flags &= ~flags; }
static inline int crypto_hash_init(struct hash_desc *desc) { return desc->tfm->base.crt_hash.init(desc); }
static inline int crypto_hash_update(struct hash_desc *desc, struct scatterlist *sg, unsigned int nbytes)
{
	return desc->tfm->base.crt_hash.update(desc, sg, nbytes);
}
static inline int crypto_hash_final(struct hash_desc *desc, u8 *out) { return desc->tfm->base.crt_hash.final(desc, out); }
static inline int crypto_hash_digest(struct hash_desc *desc, struct scatterlist *sg, unsigned int nbytes, u8 *out)
{
	return desc->tfm->base.crt_hash.digest(desc, sg, nbytes, out);
}
static inline int crypto_hash_setkey(struct crypto_hash *hash, const u8 *key, unsigned int keylen)
{
	return hash->base.crt_hash.setkey(hash, key, keylen);
}

// ---- compressors ----
KAPI int crypto_compress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
KAPI int crypto_decompress(struct crypto_tfm *tfm, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);
