// What the framework's own units share: the registry and its semaphore,
// larvals, reference helpers and the per-class set-up of transforms.
#pragma once

#include <crypto/algapi.h>
#include <net/netlink.h>
#include <kavix/completion.h>
#include <kavix/rwsem.h>
#include <kavix/notifier.h>
#include <kavix/module.h>
#include <asm/page.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/errno.h>

// Template attributes are routing-attribute records (struct rtattr).
#define CRYPTOA_MAX (CRYPTOA_U32 + CRYPTO_MAX_ATTRS)

// A placeholder in the registry for an algorithm being built.
struct crypto_larval {
	struct crypto_alg alg;
	struct crypto_alg *adult; // with a reference, once registered
	struct completion completion;
	u32 mask; // the request's
};

// Guards the registry, the template list and every spawn link.
KAPI struct list_head crypto_alg_list;
KAPI struct rw_semaphore crypto_alg_sem;
KAPI struct blocking_notifier_head crypto_chain;

static inline struct crypto_alg *crypto_alg_get(struct crypto_alg *alg)
{
	atomic_inc(&alg->cra_refcnt);
	return alg;
}
static inline void crypto_alg_put(struct crypto_alg *alg)
{
	if (atomic_dec_and_test(&alg->cra_refcnt) && alg->cra_destroy)
		alg->cra_destroy(alg);
}
static inline bool crypto_is_larval(const struct crypto_alg *alg) { return alg->cra_flags & CRYPTO_ALG_LARVAL; }
static inline bool crypto_is_dead(const struct crypto_alg *alg) { return alg->cra_flags & CRYPTO_ALG_DEAD; }
static inline bool crypto_is_moribund(const struct crypto_alg *alg)
{
	return alg->cra_flags & (CRYPTO_ALG_DEAD | CRYPTO_ALG_DYING);
}
static inline int crypto_notify(unsigned long val, void *v) { return blocking_notifier_call_chain(&crypto_chain, val, v); }

// What the crypto manager hands its thread: the attributes of a template
// expression (tb[0] the type, then one per parameter, null-terminated).
struct cryptomgr_param {
	struct rtattr *tb[CRYPTOA_MAX];
	struct {
		struct rtattr attr;
		struct crypto_attr_type data;
	} type;
	union {
		struct rtattr attr;
		struct {
			struct rtattr attr;
			struct crypto_attr_alg_data data;
		} alg;
		struct {
			struct rtattr attr;
			struct crypto_attr_u32_data data;
		} nu32;
	} attrs[CRYPTO_MAX_ATTRS];
	char larval[CRYPTO_MAX_ALG_NAME];
	char tmpl_name[CRYPTO_MAX_ALG_NAME];
	u32 otype;
	u32 omask;
};
static_assert(sizeof(cryptomgr_param) <= PAGE_SIZE, "the parameters are one page");
static_assert(sizeof(cryptomgr_param{}.type) == 12 && sizeof(cryptomgr_param{}.attrs[0].alg) == 68 &&
		      sizeof(cryptomgr_param{}.attrs[0].nu32) == 8,
	      "attribute record sizes");
// The template expression name as attributes in a zeroed param: false when
// it is not one (no template, an empty or unbalanced parameter, more than
// 31 parameters, anything but "," or ")" after a parameter, anything after
// the closing parenthesis).
KAPI bool cryptomgr_parse(const char *name, struct cryptomgr_param *param);
KAPI void crypto_init_proc(void);
KAPI void crypto_exit_proc(void);
KAPI void crypto_larval_kill(struct crypto_alg *alg);
KAPI unsigned int crypto_ctxsize(struct crypto_alg *alg, u32 type, u32 mask);
KAPI int crypto_init_ops(struct crypto_tfm *tfm, u32 type, u32 mask);
KAPI void crypto_exit_ops(struct crypto_tfm *tfm);

// The built-in classes.
KAPI int crypto_init_cipher_ops(struct crypto_tfm *tfm);
KAPI void crypto_exit_cipher_ops(struct crypto_tfm *tfm);
KAPI int crypto_init_digest_ops(struct crypto_tfm *tfm);
KAPI void crypto_exit_digest_ops(struct crypto_tfm *tfm);
KAPI int crypto_init_compress_ops(struct crypto_tfm *tfm);
KAPI void crypto_exit_compress_ops(struct crypto_tfm *tfm);
KAPI unsigned int crypto_digest_ctxsize(struct crypto_alg *alg);

// A key whose address is not aligned for the algorithm goes to setkey
// through an aligned copy, which is wiped before it is freed.
template <typename Setkey>
static inline int crypto_setkey_aligned(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen, Setkey setkey)
{
	unsigned long alignmask = crypto_tfm_alg_alignmask(tfm);
	if (!((unsigned long)key & alignmask))
		return setkey(key);
	u8 *buffer = (u8 *)kmalloc(keylen + (alignmask & ~3UL), GFP_ATOMIC);
	if (!buffer)
		return -ENOMEM;
	u8 *alignbuffer = (u8 *)(((unsigned long)buffer + alignmask) & ~alignmask);
	memcpy(alignbuffer, key, keylen);
	int ret = setkey(alignbuffer);
	memset(alignbuffer, 0, keylen);
	kfree(buffer);
	return ret;
}

// The built-in algorithms' start-up and tear-down.
KAPI int hmac_module_init(void);
KAPI void hmac_module_exit(void);
KAPI int md5_mod_init(void);
KAPI void md5_mod_fini(void);
KAPI int sha1_generic_mod_init(void);
KAPI void sha1_generic_mod_fini(void);

static inline void crypto_tmpl_put(struct crypto_template *tmpl) { module_put(tmpl->module); }
static inline bool crypto_tmpl_get(struct crypto_template *tmpl) { return try_module_get(tmpl->module); }
