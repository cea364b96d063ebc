// The registry's provider side: registering and unregistering algorithms,
// templates and their instances. A new algorithm satisfies the larvals
// waiting for its name and takes the place of instances built on an older
// one of no higher priority; unregistering tears down every instance built
// on the algorithm, instances of instances included. Also the template
// attributes, the request queues and the registry's notifier chain.
#include "internal.h"
#include <kavix/slab.h>
#include <kavix/mm.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/errno.h>
#include <kavix/init.h>
#include <asm/bug.h>

namespace {

LIST_HEAD(crypto_template_list);

int crypto_set_driver_name(struct crypto_alg *alg)
{
	static const char suffix[] = "-generic";
	char *driver_name = alg->cra_driver_name;
	if (*driver_name)
		return 0;
	size_t len = strlcpy(driver_name, alg->cra_name, CRYPTO_MAX_ALG_NAME);
	if (len + sizeof(suffix) > CRYPTO_MAX_ALG_NAME)
		return -ENAMETOOLONG;
	memcpy(driver_name + len, suffix, sizeof(suffix));
	return 0;
}

int crypto_check_alg(struct crypto_alg *alg)
{
	if (alg->cra_alignmask & (alg->cra_alignmask + 1))
		return -EINVAL;
	if (alg->cra_blocksize > PAGE_SIZE / 8)
		return -EINVAL;
	if (alg->cra_priority < 0)
		return -EINVAL;
	return crypto_set_driver_name(alg);
}

void crypto_destroy_instance(struct crypto_alg *alg)
{
	auto *inst = (struct crypto_instance *)alg;
	struct crypto_template *tmpl = inst->tmpl;
	tmpl->free(inst);
	crypto_tmpl_put(tmpl);
}

// crypto_alg_sem held for writing. The instance falls with its spawn; its
// own users are queued on secondary to fall in turn.
void crypto_remove_spawn(struct crypto_spawn *spawn, struct list_head *list, struct list_head *secondary)
{
	struct crypto_instance *inst = spawn->inst;
	struct crypto_template *tmpl = inst->tmpl;
	list_del_init(&spawn->list);
	spawn->alg = nullptr;
	if (crypto_is_dead(&inst->alg))
		return;
	inst->alg.cra_flags |= CRYPTO_ALG_DEAD;
	if (!tmpl || !crypto_tmpl_get(tmpl))
		return;
	crypto_notify(CRYPTO_MSG_ALG_UNREGISTER, &inst->alg);
	list_move(&inst->alg.cra_list, list);
	hlist_del(&inst->list);
	inst->alg.cra_destroy = crypto_destroy_instance;
	list_splice_init(&inst->alg.cra_users, secondary);
}

void crypto_remove_spawns(struct list_head *spawns, struct list_head *list, u32 new_type)
{
	LIST_HEAD(secondary);
	struct crypto_spawn *spawn, *n;
	list_for_each_entry_safe(spawn, n, spawns, list) {
		if ((spawn->alg->cra_flags ^ new_type) & spawn->mask)
			continue;
		crypto_remove_spawn(spawn, list, &secondary);
	}
	while (!list_empty(&secondary))
		list_for_each_entry_safe(spawn, n, &secondary, list)
			crypto_remove_spawn(spawn, list, &secondary);
}

// crypto_alg_sem held for writing; what falls to the new algorithm is
// moved to list, released by crypto_remove_final after the semaphore.
int __crypto_register_alg(struct crypto_alg *alg, struct list_head *list)
{
	if (crypto_is_dead(alg))
		return -EAGAIN;
	INIT_LIST_HEAD(&alg->cra_users);
	atomic_set(&alg->cra_refcnt, 1);
	for (struct crypto_alg *q : list_range<crypto_alg, &crypto_alg::cra_list>(&crypto_alg_list)) {
		if (q == alg)
			return -EEXIST;
		if (crypto_is_moribund(q))
			continue;
		if (crypto_is_larval(q)) {
			auto *larval = (struct crypto_larval *)q;
			if (strcmp(alg->cra_name, q->cra_name) && strcmp(alg->cra_driver_name, q->cra_name))
				continue;
			if (larval->adult)
				continue;
			if ((q->cra_flags ^ alg->cra_flags) & larval->mask)
				continue;
			if (!crypto_mod_get(alg))
				continue;
			larval->adult = alg;
			complete_all(&larval->completion);
			continue;
		}
		if (strcmp(alg->cra_name, q->cra_name))
			continue;
		if (strcmp(alg->cra_driver_name, q->cra_driver_name) && q->cra_priority > alg->cra_priority)
			continue;
		crypto_remove_spawns(&q->cra_users, list, alg->cra_flags);
	}
	list_add(&alg->cra_list, &crypto_alg_list);
	crypto_notify(CRYPTO_MSG_ALG_REGISTER, alg);
	return 0;
}

void crypto_remove_final(struct list_head *list)
{
	struct crypto_alg *alg, *n;
	list_for_each_entry_safe(alg, n, list, cra_list) {
		list_del_init(&alg->cra_list);
		crypto_alg_put(alg);
	}
}

int crypto_remove_alg(struct crypto_alg *alg, struct list_head *list)
{
	if (unlikely(list_empty(&alg->cra_list)))
		return -ENOENT;
	alg->cra_flags |= CRYPTO_ALG_DEAD;
	crypto_notify(CRYPTO_MSG_ALG_UNREGISTER, alg);
	list_del_init(&alg->cra_list);
	crypto_remove_spawns(&alg->cra_users, list, alg->cra_flags);
	return 0;
}

struct crypto_template *__crypto_lookup_template(const char *name)
{
	ReadSemGuard guard(&crypto_alg_sem);
	for (struct crypto_template *q : list_range<crypto_template, &crypto_template::list>(&crypto_template_list)) {
		if (strcmp(q->name, name))
			continue;
		if (unlikely(!crypto_tmpl_get(q)))
			continue;
		return q;
	}
	return nullptr;
}

} // namespace

KAPI void crypto_larval_error(const char *name, u32 type, u32 mask)
{
	struct crypto_alg *alg = crypto_alg_lookup(name, type, mask);
	if (alg) {
		if (crypto_is_larval(alg))
			complete_all(&((struct crypto_larval *)alg)->completion);
		crypto_mod_put(alg);
	}
}

KAPI int crypto_register_alg(struct crypto_alg *alg)
{
	int err = crypto_check_alg(alg);
	if (err)
		return err;
	LIST_HEAD(list);
	{
		WriteSemGuard guard(&crypto_alg_sem);
		err = __crypto_register_alg(alg, &list);
	}
	crypto_remove_final(&list);
	return err;
}

KAPI int crypto_unregister_alg(struct crypto_alg *alg)
{
	LIST_HEAD(list);
	int ret;
	{
		WriteSemGuard guard(&crypto_alg_sem);
		ret = crypto_remove_alg(alg, &list);
	}
	if (ret)
		return ret;
	BUG_ON(atomic_read(&alg->cra_refcnt) != 1);
	if (alg->cra_destroy)
		alg->cra_destroy(alg);
	crypto_remove_final(&list);
	return 0;
}

KAPI int crypto_register_template(struct crypto_template *tmpl)
{
	WriteSemGuard guard(&crypto_alg_sem);
	for (struct crypto_template *q : list_range<crypto_template, &crypto_template::list>(&crypto_template_list))
		if (q == tmpl)
			return -EEXIST;
	list_add(&tmpl->list, &crypto_template_list);
	crypto_notify(CRYPTO_MSG_TMPL_REGISTER, tmpl);
	return 0;
}

KAPI void crypto_unregister_template(struct crypto_template *tmpl)
{
	LIST_HEAD(users);
	struct hlist_head *list = &tmpl->instances;
	{
		WriteSemGuard guard(&crypto_alg_sem);
		BUG_ON(list_empty(&tmpl->list));
		list_del_init(&tmpl->list);
		for (struct hlist_node *p = list->first; p; p = p->next) {
			auto *inst = hlist_entry(p, struct crypto_instance, list);
			int err = crypto_remove_alg(&inst->alg, &users);
			BUG_ON(err);
		}
		crypto_notify(CRYPTO_MSG_TMPL_UNREGISTER, tmpl);
	}
	for (struct hlist_node *p = list->first, *n; p; p = n) {
		n = p->next;
		auto *inst = hlist_entry(p, struct crypto_instance, list);
		BUG_ON(atomic_read(&inst->alg.cra_refcnt) != 1);
		tmpl->free(inst);
	}
	crypto_remove_final(&users);
}

KAPI struct crypto_template *crypto_lookup_template(const char *name)
{
	struct crypto_template *tmpl = __crypto_lookup_template(name);
	if (!tmpl) {
		(void)request_module("%s", name);
		tmpl = __crypto_lookup_template(name);
	}
	return tmpl;
}

KAPI int crypto_register_instance(struct crypto_template *tmpl, struct crypto_instance *inst)
{
	int err = crypto_check_alg(&inst->alg);
	if (err)
		return err;
	inst->alg.cra_module = tmpl->module;
	LIST_HEAD(list);
	{
		WriteSemGuard guard(&crypto_alg_sem);
		err = __crypto_register_alg(&inst->alg, &list);
		if (!err) {
			hlist_add_head(&inst->list, &tmpl->instances);
			inst->tmpl = tmpl;
		}
	}
	crypto_remove_final(&list);
	return err;
}

KAPI int crypto_init_spawn(struct crypto_spawn *spawn, struct crypto_alg *alg, struct crypto_instance *inst, u32 mask)
{
	spawn->inst = inst;
	spawn->mask = mask;
	WriteSemGuard guard(&crypto_alg_sem);
	if (crypto_is_moribund(alg))
		return -EAGAIN;
	list_add(&spawn->list, &alg->cra_users);
	spawn->alg = alg;
	return 0;
}

KAPI void crypto_drop_spawn(struct crypto_spawn *spawn)
{
	WriteSemGuard guard(&crypto_alg_sem);
	list_del(&spawn->list);
}

KAPI struct crypto_tfm *crypto_spawn_tfm(struct crypto_spawn *spawn, u32 type, u32 mask)
{
	struct crypto_alg *alg, *got;
	{
		ReadSemGuard guard(&crypto_alg_sem);
		alg = spawn->alg;
		got = alg ? crypto_mod_get(alg) : nullptr;
	}
	if (!got) {
		if (alg)
			crypto_shoot_alg(alg);
		return (struct crypto_tfm *)ERR_PTR(-EAGAIN);
	}
	struct crypto_tfm *tfm = (struct crypto_tfm *)ERR_PTR(-EINVAL);
	if (!((alg->cra_flags ^ type) & mask)) {
		tfm = __crypto_alloc_tfm(alg, type, mask);
		if (!IS_ERR(tfm))
			return tfm;
	}
	crypto_mod_put(alg);
	return tfm;
}

KAPI struct crypto_instance *crypto_alloc_instance(const char *name, struct crypto_alg *alg)
{
	auto *inst = (struct crypto_instance *)kzalloc(sizeof(struct crypto_instance) + sizeof(struct crypto_spawn),
						       GFP_KERNEL);
	if (!inst)
		return (struct crypto_instance *)ERR_PTR(-ENOMEM);
	int err = -ENAMETOOLONG;
	if (snprintf(inst->alg.cra_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->cra_name) >= CRYPTO_MAX_ALG_NAME)
		goto err_free_inst;
	if (snprintf(inst->alg.cra_driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s)", name, alg->cra_driver_name) >=
	    CRYPTO_MAX_ALG_NAME)
		goto err_free_inst;
	err = crypto_init_spawn((struct crypto_spawn *)crypto_instance_ctx(inst), alg, inst,
				CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_ASYNC);
	if (err)
		goto err_free_inst;
	return inst;

err_free_inst:
	kfree(inst);
	return (struct crypto_instance *)ERR_PTR(err);
}

// ---- template attributes ---------------------------------------------------------------

KAPI struct crypto_attr_type *crypto_get_attr_type(struct rtattr **tb)
{
	struct rtattr *rta = tb[0];
	if (!rta)
		return (struct crypto_attr_type *)ERR_PTR(-ENOENT);
	if (RTA_PAYLOAD(rta) < (int)sizeof(struct crypto_attr_type) || rta->rta_type != CRYPTOA_TYPE)
		return (struct crypto_attr_type *)ERR_PTR(-EINVAL);
	return (struct crypto_attr_type *)RTA_DATA(rta);
}

KAPI int crypto_check_attr_type(struct rtattr **tb, u32 type)
{
	struct crypto_attr_type *algt = crypto_get_attr_type(tb);
	if (IS_ERR(algt))
		return (int)PTR_ERR(algt);
	if ((algt->type ^ type) & algt->mask)
		return -EINVAL;
	return 0;
}

KAPI struct crypto_alg *crypto_attr_alg(struct rtattr *rta, u32 type, u32 mask)
{
	if (!rta)
		return (struct crypto_alg *)ERR_PTR(-ENOENT);
	if (RTA_PAYLOAD(rta) < (int)sizeof(struct crypto_attr_alg_data) || rta->rta_type != CRYPTOA_ALG)
		return (struct crypto_alg *)ERR_PTR(-EINVAL);
	auto *alga = (struct crypto_attr_alg_data *)RTA_DATA(rta);
	alga->name[CRYPTO_MAX_ALG_NAME - 1] = 0;
	return crypto_alg_mod_lookup(alga->name, type, mask);
}

KAPI int crypto_attr_u32(struct rtattr *rta, u32 *num)
{
	if (!rta)
		return -ENOENT;
	if (RTA_PAYLOAD(rta) < (int)sizeof(struct crypto_attr_u32_data) || rta->rta_type != CRYPTOA_U32)
		return -EINVAL;
	*num = ((struct crypto_attr_u32_data *)RTA_DATA(rta))->num;
	return 0;
}

// ---- request queues --------------------------------------------------------------------

KAPI void crypto_init_queue(struct crypto_queue *queue, unsigned int max_qlen)
{
	INIT_LIST_HEAD(&queue->list);
	queue->backlog = &queue->list;
	queue->qlen = 0;
	queue->max_qlen = max_qlen;
}

KAPI int crypto_enqueue_request(struct crypto_queue *queue, struct crypto_async_request *request)
{
	int err = -EINPROGRESS;
	if (unlikely(queue->qlen >= queue->max_qlen)) {
		err = -EBUSY;
		if (!(request->flags & CRYPTO_TFM_REQ_MAY_BACKLOG))
			return err;
		if (queue->backlog == &queue->list)
			queue->backlog = &request->list;
	}
	queue->qlen++;
	list_add_tail(&request->list, &queue->list);
	return err;
}

KAPI struct crypto_async_request *crypto_dequeue_request(struct crypto_queue *queue)
{
	if (unlikely(!queue->qlen))
		return nullptr;
	queue->qlen--;
	if (queue->backlog != &queue->list)
		queue->backlog = queue->backlog->next;
	struct list_head *request = queue->list.next;
	list_del(request);
	return list_entry(request, struct crypto_async_request, list);
}

KAPI int crypto_tfm_in_queue(struct crypto_queue *queue, struct crypto_tfm *tfm)
{
	for (struct crypto_async_request *req : list_range<crypto_async_request, &crypto_async_request::list>(&queue->list))
		if (req->tfm == tfm)
			return 1;
	return 0;
}

// ---- notifier ------------------------------------------------------------------------

KAPI int crypto_register_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&crypto_chain, nb);
}

KAPI int crypto_unregister_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&crypto_chain, nb);
}

// The framework starts before its algorithms: the initcalls of this level
// run in the order of the link (this unit, the crypto manager, the HMAC
// template, MD5, SHA-1).
KAPI int __init crypto_algapi_init(void)
{
	crypto_init_proc();
	return 0;
}
device_initcall(crypto_algapi_init);

KAPI void crypto_algapi_exit(void) { crypto_exit_proc(); }
