// The text-search registry: algorithms register by name, configurations are
// prepared from a pattern through the algorithm's init, and searches over one
// contiguous buffer go through a block source that hands the buffer out once.
// The registry changes under ts_mod_lock; lookups walk it under RCU.
#include <kavix/textsearch.h>
#include <kavix/spinlock.h>
#include <kavix/rcupdate.h>
#include <kavix/string.h>
#include <kavix/module.h>

// An algorithm without an owner is built in and needs no reference.
static DEFINE_SPINLOCK(ts_mod_lock);
static LIST_HEAD(ts_ops_list); // ts_ops.list, in registration order

static bool get_owner(struct module *owner)
{
	return !owner || try_module_get(owner);
}

static void put_owner(struct module *owner)
{
	if (owner)
		module_put(owner);
}

// Publishes n at the tail: a lock-free reader sees it whole or not at all.
static void ts_list_add_tail_rcu(struct list_head *n, struct list_head *head)
{
	struct list_head *prev = head->prev;
	n->next = head;
	n->prev = prev;
	smp_wmb();
	prev->next = n;
	head->prev = n;
}

// A reader standing on entry still reaches the rest of the list through its
// next link; the entry may be reused only after a grace period.
static void ts_list_del_rcu(struct list_head *entry)
{
	__list_del(entry->prev, entry->next);
	entry->prev = LIST_POISON2;
}

// The algorithm of that name with a reference on its owner, or null.
static struct ts_ops *lookup_ts_algo(const char *name)
{
	struct ts_ops *o;
	rcu_read_lock();
	list_for_each_entry(o, &ts_ops_list, list) {
		if (!strcmp(name, o->name)) {
			struct ts_ops *found = get_owner(o->owner) ? o : nullptr;
			rcu_read_unlock();
			return found;
		}
	}
	rcu_read_unlock();
	return nullptr;
}

KAPI int textsearch_register(struct ts_ops *ops)
{
	if (!ops->name || !ops->find || !ops->init || !ops->get_pattern || !ops->get_pattern_len)
		return -EINVAL;

	SpinGuard guard(&ts_mod_lock);
	struct ts_ops *o;
	list_for_each_entry(o, &ts_ops_list, list) {
		if (!strcmp(ops->name, o->name))
			return -EEXIST;
	}
	ts_list_add_tail_rcu(&ops->list, &ts_ops_list);
	return 0;
}

KAPI int textsearch_unregister(struct ts_ops *ops)
{
	SpinGuard guard(&ts_mod_lock);
	struct ts_ops *o;
	list_for_each_entry(o, &ts_ops_list, list) {
		if (o == ops) {
			ts_list_del_rcu(&o->list);
			return 0;
		}
	}
	return -ENOENT;
}

// The block source of textsearch_find_continuous, kept in the state's cb.
struct ts_linear_state {
	unsigned int len;
	const void *data;
};
static_assert(sizeof(struct ts_linear_state) <= sizeof(((struct ts_state *)nullptr)->cb));

static unsigned int get_linear_data(unsigned int consumed, const u8 **dst, struct ts_config *conf,
				    struct ts_state *state)
{
	struct ts_linear_state *st = (struct ts_linear_state *)state->cb;
	if (likely(consumed < st->len)) {
		*dst = (const u8 *)st->data + consumed;
		return st->len - consumed;
	}
	return 0;
}

KAPI unsigned int textsearch_find_continuous(struct ts_config *conf, struct ts_state *state, const void *data,
					     unsigned int len)
{
	struct ts_linear_state *st = (struct ts_linear_state *)state->cb;
	conf->get_next_block = get_linear_data;
	st->data = data;
	st->len = len;
	return textsearch_find(conf, state);
}

KAPI struct ts_config *textsearch_prepare(const char *algo, const void *pattern, unsigned int len, gfp_t gfp_mask,
					  int flags)
{
	if (len == 0)
		return (struct ts_config *)ERR_PTR(-EINVAL);

	struct ts_ops *ops = lookup_ts_algo(algo);
	// The loader may sleep; asking for it is the caller's choice.
	if (!ops && (flags & TS_AUTOLOAD)) {
		request_module("ts_%s", algo);
		ops = lookup_ts_algo(algo);
	}
	if (!ops)
		return (struct ts_config *)ERR_PTR(-ENOENT);

	struct ts_config *conf = ops->init(pattern, len, gfp_mask);
	if (IS_ERR_OR_NULL(conf)) {
		put_owner(ops->owner);
		return (struct ts_config *)(conf ? conf : ERR_PTR(-ENOMEM));
	}
	conf->ops = ops;
	return conf;
}

KAPI void textsearch_destroy(struct ts_config *conf)
{
	if (conf->ops) {
		if (conf->ops->destroy)
			conf->ops->destroy(conf);
		put_owner(conf->ops->owner);
	}
	kfree(conf);
}
