// The registry's lookup side: finding the best algorithm for a name by
// priority, loading a module or having the crypto manager build a template
// instance behind a larval placeholder when nothing matches, and the life
// of transforms (allocation with the class's operations, freeing).
#include "internal.h"
#include <kavix/kmod.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/jiffies.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <asm/bug.h>

// Lookups walk one registry list under crypto_alg_sem and return an algorithm with its reference
// count raised and its module pinned. crypto_alg_mod_lookup tries the list, then a module load,
// then enters a larval and notifies the chain; another requester with the same name, type and mask
// finds that larval and sleeps on its completion. crypto_alloc_base turns the result into a
// transform, starting over on -EAGAIN. The transform keeps the lookup's reference until
// crypto_free_tfm gives it back.
LIST_HEAD(crypto_alg_list);
DECLARE_RWSEM(crypto_alg_sem);
BLOCKING_NOTIFIER_HEAD(crypto_chain);

// The module is pinned first, so its code cannot be unloaded while the reference lasts. Null means
// the module is going away and nothing was taken.
KAPI struct crypto_alg *crypto_mod_get(struct crypto_alg *alg)
{
	return try_module_get(alg->cra_module) ? crypto_alg_get(alg) : nullptr;
}

KAPI void crypto_mod_put(struct crypto_alg *alg)
{
	// Read before the put, which may run cra_destroy and free alg.
	struct module *module = alg->cra_module;
	crypto_alg_put(alg);
	module_put(module);
}

// The newest exact driver-name match, else the best-priority generic-name
// match (the newest among equals: the walk starts at the newest).
KAPI struct crypto_alg *__crypto_alg_lookup(const char *name, u32 type, u32 mask)
{
	struct crypto_alg *alg = nullptr;
	// Below the -1 that a larval carries, so a placeholder can match by generic name yet loses to
	// anything of priority 0 or more.
	int best = -2;
	for (struct crypto_alg *q : list_range<crypto_alg, &crypto_alg::cra_list>(&crypto_alg_list)) {
		if (crypto_is_moribund(q))
			continue;
		if ((q->cra_flags ^ type) & mask)
			continue;
		// A larval stands for one particular request; what is built for a different mask might not
		// suit this caller.
		if (crypto_is_larval(q) && ((struct crypto_larval *)q)->mask != mask)
			continue;
		bool exact = !strcmp(q->cra_driver_name, name);
		bool fuzzy = !strcmp(q->cra_name, name);
		if (!exact && !(fuzzy && q->cra_priority > best))
			continue;
		// A match whose module is unloading is passed over before best changes, so one of lower
		// priority can still win.
		if (unlikely(!crypto_mod_get(q)))
			continue;
		best = q->cra_priority;
		if (alg)
			crypto_mod_put(alg);
		alg = q;
		if (exact)
			break;
	}
	return alg;
}

KAPI struct crypto_alg *crypto_alg_lookup(const char *name, u32 type, u32 mask)
{
	ReadSemGuard guard(&crypto_alg_sem);
	return __crypto_alg_lookup(name, type, mask);
}

namespace {

void crypto_larval_destroy(struct crypto_alg *alg)
{
	auto *larval = (struct crypto_larval *)alg;
	BUG_ON(!crypto_is_larval(alg));
	if (larval->adult)
		crypto_mod_put(larval->adult);
	kfree(larval);
}

// A new larval entered in the registry (with the registry's reference and
// the caller's), or what another requester registered meanwhile.
struct crypto_alg *crypto_larval_alloc(const char *name, u32 type, u32 mask, bool *ours)
{
	auto *larval = (struct crypto_larval *)kzalloc(sizeof(struct crypto_larval), GFP_KERNEL);
	*ours = false;
	if (!larval)
		return (struct crypto_alg *)ERR_PTR(-ENOMEM);
	larval->mask = mask;
	larval->alg.cra_flags = CRYPTO_ALG_LARVAL | type;
	larval->alg.cra_priority = -1;
	larval->alg.cra_destroy = crypto_larval_destroy;
	// One for the registry, dropped by crypto_larval_kill, and one for the caller, dropped by
	// crypto_larval_wait or when the request is refused.
	atomic_set(&larval->alg.cra_refcnt, 2);
	strlcpy(larval->alg.cra_name, name, CRYPTO_MAX_ALG_NAME);
	init_completion(&larval->completion);
	struct crypto_alg *alg;
	{
		WriteSemGuard guard(&crypto_alg_sem);
		// Looked up again under the write lock, since another requester may have registered
		// something after the first lookup; checking and adding in one hold prevents duplicate
		// larvals.
		alg = __crypto_alg_lookup(name, type, mask);
		if (!alg) {
			alg = &larval->alg;
			list_add(&alg->cra_list, &crypto_alg_list);
			*ours = true;
		}
	}
	if (!*ours)
		kfree(larval);
	return alg;
}

// The waiter's reference on the larval goes; the adult comes back with one.
struct crypto_alg *crypto_larval_wait(struct crypto_alg *alg)
{
	auto *larval = (struct crypto_larval *)alg;
	(void)wait_for_completion_interruptible_timeout(&larval->completion, 60 * HZ);
	// Only adult decides, not the wait's own result: if it is still null after a signal, 60
	// seconds or a failed build, the answer is -ENOENT.
	alg = larval->adult;
	if (alg) {
		if (!crypto_mod_get(alg))
			alg = (struct crypto_alg *)ERR_PTR(-EAGAIN);
	} else {
		alg = (struct crypto_alg *)ERR_PTR(-ENOENT);
	}
	// Comes last, since it may free the larval and with it the reference that kept adult alive.
	crypto_mod_put(&larval->alg);
	return alg;
}

struct crypto_alg *lookup_or_load(const char *name, u32 type, u32 mask)
{
	struct crypto_alg *alg = crypto_alg_lookup(name, type, mask);
	if (!alg) {
		(void)request_module("%s", name);
		alg = crypto_alg_lookup(name, type, mask);
	}
	return alg;
}

} // namespace

// Unlinks a larval from the registry, wakes its waiters and drops the
// registry's reference.
KAPI void crypto_larval_kill(struct crypto_alg *alg)
{
	auto *larval = (struct crypto_larval *)alg;
	{
		WriteSemGuard guard(&crypto_alg_sem);
		list_del(&alg->cra_list);
	}
	// The larval is unlinked before the wake-up, so no new lookup can find a finished one.
	// Sleepers hold their own references, so the put below does not free it under them.
	complete_all(&larval->completion);
	crypto_alg_put(alg);
}

KAPI struct crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask)
{
	// A name longer than any record holds matches nothing.
	if (!name || strnlen(name, CRYPTO_MAX_ALG_NAME) == CRYPTO_MAX_ALG_NAME)
		return (struct crypto_alg *)ERR_PTR(-ENOENT);
	// Without these bits in the mask a lookup can match a larval as well as a finished algorithm,
	// whatever the caller passed.
	mask &= ~(CRYPTO_ALG_LARVAL | CRYPTO_ALG_DEAD);
	type &= mask;
	struct crypto_alg *alg = lookup_or_load(name, type, mask);
	if (alg)
		return crypto_is_larval(alg) ? crypto_larval_wait(alg) : alg;

	bool ours;
	struct crypto_alg *larval = crypto_larval_alloc(name, type, mask, &ours);
	if (IS_ERR(larval))
		return larval;
	if (!ours)
		return crypto_is_larval(larval) ? crypto_larval_wait(larval) : larval;

	// NOTIFY_DONE means the request was not taken up, so the manager is loaded and asked once
	// more. NOTIFY_STOP means a thread is building the instance. Anything else is a refusal, as
	// for a plain name such as "foo" that is no template expression.
	int ok = crypto_notify(CRYPTO_MSG_ALG_REQUEST, larval);
	if (ok == NOTIFY_DONE) {
		(void)request_module("cryptomgr");
		ok = crypto_notify(CRYPTO_MSG_ALG_REQUEST, larval);
	}
	if (ok == NOTIFY_STOP) {
		alg = crypto_larval_wait(larval);
	} else {
		crypto_mod_put(larval);
		alg = (struct crypto_alg *)ERR_PTR(-ENOENT);
	}
	crypto_larval_kill(larval);
	return alg;
}

// Costs as much as a real lookup: it may load modules, start a template build and sleep until that
// ends.
KAPI int crypto_has_alg(const char *name, u32 type, u32 mask)
{
	struct crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
	if (IS_ERR(alg))
		return 0;
	crypto_mod_put(alg);
	return 1;
}

// The algorithm stays in the list, but __crypto_alg_lookup skips it from now on; existing
// transforms are not touched.
KAPI void crypto_shoot_alg(struct crypto_alg *alg)
{
	WriteSemGuard guard(&crypto_alg_sem);
	alg->cra_flags |= CRYPTO_ALG_DYING;
}

// ---- transforms ---------------------------------------------------------------------

KAPI unsigned int crypto_ctxsize(struct crypto_alg *alg, u32 type, u32 mask)
{
	// The context starts 4-byte aligned; a larger alignment needs room.
	unsigned int len = alg->cra_alignmask & ~3U;
	// An alignmask of 15 has added 12 bytes here, enough to move a 4-byte aligned start up to a
	// 16-byte boundary; 3 or less adds none.
	if (alg->cra_type)
		return len + alg->cra_type->ctxsize(alg, type, mask);
	switch (alg->cra_flags & CRYPTO_ALG_TYPE_MASK) {
	case CRYPTO_ALG_TYPE_CIPHER:
	case CRYPTO_ALG_TYPE_COMPRESS:
		return len + alg->cra_ctxsize;
	case CRYPTO_ALG_TYPE_DIGEST:
		return len + crypto_digest_ctxsize(alg);
	default:
		BUG();
	}
}

// Handles the same classes as crypto_ctxsize and crypto_exit_ops, and the three must stay in step:
// a type missing from a switch ends in BUG.
KAPI int crypto_init_ops(struct crypto_tfm *tfm, u32 type, u32 mask)
{
	const struct crypto_type *type_obj = tfm->__crt_alg->cra_type;
	if (type_obj)
		return type_obj->init(tfm, type, mask);
	switch (crypto_tfm_alg_type(tfm)) {
	case CRYPTO_ALG_TYPE_CIPHER:
		return crypto_init_cipher_ops(tfm);
	case CRYPTO_ALG_TYPE_DIGEST:
		return crypto_init_digest_ops(tfm);
	case CRYPTO_ALG_TYPE_COMPRESS:
		return crypto_init_compress_ops(tfm);
	default:
		BUG();
	}
}

KAPI void crypto_exit_ops(struct crypto_tfm *tfm)
{
	const struct crypto_type *type_obj = tfm->__crt_alg->cra_type;
	if (type_obj) {
		if (type_obj->exit)
			type_obj->exit(tfm);
		return;
	}
	switch (crypto_tfm_alg_type(tfm)) {
	case CRYPTO_ALG_TYPE_CIPHER:
		crypto_exit_cipher_ops(tfm);
		break;
	case CRYPTO_ALG_TYPE_DIGEST:
		crypto_exit_digest_ops(tfm);
		break;
	case CRYPTO_ALG_TYPE_COMPRESS:
		crypto_exit_compress_ops(tfm);
		break;
	default:
		BUG();
	}
}

// Takes over the caller's reference on alg when it succeeds.
KAPI struct crypto_tfm *__crypto_alloc_tfm(struct crypto_alg *alg, u32 type, u32 mask)
{
	unsigned int tfm_size = sizeof(struct crypto_tfm) + crypto_ctxsize(alg, type, mask);
	auto *tfm = (struct crypto_tfm *)kzalloc(tfm_size, GFP_KERNEL);
	if (!tfm)
		return (struct crypto_tfm *)ERR_PTR(-ENOMEM);
	tfm->__crt_alg = alg;
	int err = crypto_init_ops(tfm, type, mask);
	if (err)
		goto out_free;
	if (alg->cra_init && (err = alg->cra_init(tfm))) {
		// What it is built on is gone: the next lookup finds another.
		if (err == -EAGAIN)
			crypto_shoot_alg(alg);
		goto cra_init_failed;
	}
	return tfm;

// Only a cra_init failure needs the operations undone; a crypto_init_ops failure skips that.
// Either way the caller still owns its reference on alg.
cra_init_failed:
	crypto_exit_ops(tfm);
out_free:
	kfree(tfm);
	return (struct crypto_tfm *)ERR_PTR(err);
}

KAPI struct crypto_tfm *crypto_alloc_base(const char *alg_name, u32 type, u32 mask)
{
	for (;;) {
		struct crypto_alg *alg = crypto_alg_mod_lookup(alg_name, type, mask);
		int err;
		if (IS_ERR(alg)) {
			err = (int)PTR_ERR(alg);
		} else {
			struct crypto_tfm *tfm = __crypto_alloc_tfm(alg, type, mask);
			if (!IS_ERR(tfm))
				return tfm;
			crypto_mod_put(alg);
			err = (int)PTR_ERR(tfm);
		}
		// Another round helps only after -EAGAIN, for instance when crypto_shoot_alg has just
		// hidden the failed algorithm from lookups.
		if (err != -EAGAIN)
			return (struct crypto_tfm *)ERR_PTR(err);
		if (signal_pending(current))
			return (struct crypto_tfm *)ERR_PTR(-EINTR);
	}
}

KAPI void crypto_free_tfm(struct crypto_tfm *tfm)
{
	if (unlikely(!tfm))
		return;
	struct crypto_alg *alg = tfm->__crt_alg;
	// Worked out while alg is still held, because the put below may free it.
	unsigned int size = sizeof(*tfm) + alg->cra_ctxsize;
	if (alg->cra_exit)
		alg->cra_exit(tfm);
	crypto_exit_ops(tfm);
	crypto_mod_put(alg);
	memset(tfm, 0, size);
	kfree(tfm);
}
