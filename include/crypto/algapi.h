// The framework as algorithm providers see it: registration of algorithms
// and templates, the instances a template builds and the spawns that tie
// an instance to the algorithm it uses, template attributes, request
// queues and the registry's notifier chain.
#pragma once

#include <kavix/crypto.h>
#include <kavix/list.h>

struct notifier_block;
struct rtattr;
struct seq_file;

// A class with operations of its own (hashes built by templates).
struct crypto_type {
	unsigned int (*ctxsize)(struct crypto_alg *alg, u32 type, u32 mask);
	int (*init)(struct crypto_tfm *tfm, u32 type, u32 mask);
	void (*exit)(struct crypto_tfm *tfm);
	void (*show)(struct seq_file *m, struct crypto_alg *alg);
};
KAPI const struct crypto_type crypto_hash_type;

struct crypto_instance {
	struct crypto_alg alg;
	struct crypto_template *tmpl;
	struct hlist_node list; // in the template's instances
	void *__ctx[] __aligned(4);
};

struct crypto_template {
	struct list_head list;
	struct hlist_head instances;
	struct module *module;
	struct crypto_instance *(*alloc)(struct rtattr **tb);
	void (*free)(struct crypto_instance *inst);
	char name[CRYPTO_MAX_ALG_NAME];
};

struct crypto_spawn {
	struct list_head list; // in the used algorithm's cra_users
	struct crypto_alg *alg; // null once it is removed
	struct crypto_instance *inst;
	u32 mask; // flag bits that must keep matching
};

// Template attributes: kinds and payloads.
enum { CRYPTOA_UNSPEC, CRYPTOA_ALG, CRYPTOA_TYPE, CRYPTOA_U32 };
#define CRYPTO_MAX_ATTRS 32
struct crypto_attr_alg_data {
	char name[CRYPTO_MAX_ALG_NAME];
};
struct crypto_attr_type {
	u32 type;
	u32 mask;
};
struct crypto_attr_u32_data {
	u32 num;
};

// Registry events on crypto_chain.
enum {
	CRYPTO_MSG_ALG_REQUEST,
	CRYPTO_MSG_ALG_REGISTER,
	CRYPTO_MSG_ALG_UNREGISTER,
	CRYPTO_MSG_TMPL_REGISTER,
	CRYPTO_MSG_TMPL_UNREGISTER,
};

KAPI struct crypto_alg *crypto_mod_get(struct crypto_alg *alg);
KAPI void crypto_mod_put(struct crypto_alg *alg);
KAPI struct crypto_alg *__crypto_alg_lookup(const char *name, u32 type, u32 mask);
KAPI struct crypto_alg *crypto_alg_lookup(const char *name, u32 type, u32 mask);
KAPI struct crypto_alg *crypto_alg_mod_lookup(const char *name, u32 type, u32 mask);
KAPI void crypto_larval_error(const char *name, u32 type, u32 mask);
KAPI void crypto_shoot_alg(struct crypto_alg *alg);

KAPI [[nodiscard]] int crypto_register_alg(struct crypto_alg *alg);
KAPI int crypto_unregister_alg(struct crypto_alg *alg);
KAPI [[nodiscard]] int crypto_register_template(struct crypto_template *tmpl);
KAPI void crypto_unregister_template(struct crypto_template *tmpl);
KAPI struct crypto_template *crypto_lookup_template(const char *name);
KAPI [[nodiscard]] int crypto_register_instance(struct crypto_template *tmpl, struct crypto_instance *inst);
KAPI struct crypto_instance *crypto_alloc_instance(const char *name, struct crypto_alg *alg);
KAPI int crypto_init_spawn(struct crypto_spawn *spawn, struct crypto_alg *alg, struct crypto_instance *inst,
			   u32 mask);
KAPI void crypto_drop_spawn(struct crypto_spawn *spawn);
KAPI struct crypto_tfm *crypto_spawn_tfm(struct crypto_spawn *spawn, u32 type, u32 mask);

KAPI struct crypto_attr_type *crypto_get_attr_type(struct rtattr **tb);
KAPI int crypto_check_attr_type(struct rtattr **tb, u32 type);
KAPI struct crypto_alg *crypto_attr_alg(struct rtattr *rta, u32 type, u32 mask);
KAPI int crypto_attr_u32(struct rtattr *rta, u32 *num);

KAPI int crypto_register_notifier(struct notifier_block *nb);
KAPI int crypto_unregister_notifier(struct notifier_block *nb);

static inline void *crypto_instance_ctx(struct crypto_instance *inst) { return inst->__ctx; }
static inline struct crypto_instance *crypto_tfm_alg_instance(struct crypto_tfm *tfm)
{
	return container_of(tfm->__crt_alg, struct crypto_instance, alg);
}

// Requests of asynchronous algorithms.
struct crypto_async_request;
typedef void (*crypto_completion_t)(struct crypto_async_request *req, int err);
struct crypto_async_request {
	struct list_head list;
	crypto_completion_t complete;
	void *data;
	struct crypto_tfm *tfm;
	u32 flags;
};
struct crypto_queue {
	struct list_head list;
	struct list_head *backlog; // the first request queued beyond the limit
	unsigned int qlen;
	unsigned int max_qlen;
};
KAPI void crypto_init_queue(struct crypto_queue *queue, unsigned int max_qlen);
// -EINPROGRESS; -EBUSY at the limit (queued anyway with may-backlog).
KAPI int crypto_enqueue_request(struct crypto_queue *queue, struct crypto_async_request *request);
KAPI struct crypto_async_request *crypto_dequeue_request(struct crypto_queue *queue);
KAPI int crypto_tfm_in_queue(struct crypto_queue *queue, struct crypto_tfm *tfm);

// The registry's start-up, in the order of the link (initcall level 6).
KAPI int crypto_algapi_init(void);
KAPI void crypto_algapi_exit(void);
KAPI int cryptomgr_init(void);
KAPI void cryptomgr_exit(void);
