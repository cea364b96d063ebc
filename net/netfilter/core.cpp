// Netfilter's hook lists and their traversal. Each environment has its
// own table of lists, so a hook registered inside one sees only the
// packets handled on its behalf; an environment's registration is a copy,
// so that every environment keeps its own list element.
#include <kavix/netfilter.h>
#include <kavix/netdevice.h>
#include <kavix/mutex.h>
#include <kavix/rculist.h>
#include <kavix/module.h>
#include <kavix/gfp.h>
#include <kavix/mm.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <kavix/kernel.h>
#include <asm/bug.h>
#include <asm/checksum.h>
#include "nf_internals.h"
#include <net/net_namespace.h>
#include <kavix/proc_fs.h>

static DEFINE_MUTEX(nf_hook_mutex);

static nf_hook_table *env_hooks(void) { return get_exec_env()->_nf_hooks; }

KAPI int nf_register_hook(struct nf_hook_ops *reg)
{
	struct nf_hook_ops *elem = reg;
	if (!ve_is_super(get_exec_env())) {
		elem = (struct nf_hook_ops *)kmalloc(sizeof(*elem), GFP_KERNEL);
		if (!elem)
			return -ENOMEM;
		*elem = *reg;
	}
	// An environment without a table (not started, or stopping) has
	// nowhere to keep the hook.
	nf_hook_table *hooks = env_hooks();
	int err = hooks ? mutex_lock_interruptible(&nf_hook_mutex) : -ENOPROTOOPT;
	if (err) {
		if (elem != reg)
			kfree(elem);
		return err;
	}
	struct list_head *head = &(*hooks)[reg->pf][reg->hooknum], *pos = head->next;
	for (; pos != head; pos = pos->next)
		if (reg->priority < list_entry(pos, struct nf_hook_ops, list)->priority)
			break;
	list_add_rcu(&elem->list, pos->prev);
	mutex_unlock(&nf_hook_mutex);
	return 0;
}

KAPI void nf_unregister_hook(struct nf_hook_ops *reg)
{
	nf_hook_table *hooks = env_hooks();
	if (!hooks)
		return;
	struct nf_hook_ops *elem = reg;
	mutex_lock(&nf_hook_mutex);
	if (!ve_is_super(get_exec_env())) {
		elem = nullptr;
		for (struct nf_hook_ops *o :
		     list_range<struct nf_hook_ops, &nf_hook_ops::list>(&(*hooks)[reg->pf][reg->hooknum])) {
			if (o->hook == reg->hook) {
				elem = o;
				break;
			}
		}
		if (!elem) {
			mutex_unlock(&nf_hook_mutex);
			return;
		}
	}
	list_del_rcu(&elem->list);
	mutex_unlock(&nf_hook_mutex);
	synchronize_net();
	if (elem != reg)
		kfree(elem);
}

KAPI int nf_register_hooks(struct nf_hook_ops *reg, unsigned int n)
{
	for (unsigned i = 0; i < n; i++) {
		int err = nf_register_hook(&reg[i]);
		if (err) {
			nf_unregister_hooks(reg, i);
			return err;
		}
	}
	return 0;
}

KAPI void nf_unregister_hooks(struct nf_hook_ops *reg, unsigned int n)
{
	while (n-- > 0)
		nf_unregister_hook(&reg[n]);
}

unsigned int nf_iterate(struct list_head *head, struct sk_buff *skb, unsigned int hook,
			const struct net_device *indev, const struct net_device *outdev, struct list_head **i,
			int (*okfn)(struct sk_buff *), int hook_thresh)
{
	for (*i = rcu_dereference((*i)->next); *i != head; *i = rcu_dereference((*i)->next)) {
		auto *elem = list_entry(*i, struct nf_hook_ops, list);
		if (hook_thresh > elem->priority)
			continue;
		for (;;) {
			unsigned verdict = elem->hook(hook, skb, indev, outdev, okfn);
			if (verdict == NF_REPEAT)
				continue;
			if (verdict != NF_ACCEPT)
				return verdict;
			break;
		}
	}
	return NF_ACCEPT;
}

KAPI int nf_hook_slow(int pf, unsigned int hook, struct sk_buff *skb, struct net_device *indev,
		      struct net_device *outdev, int (*okfn)(struct sk_buff *), int hook_thresh)
{
	nf_hook_table *hooks = env_hooks();
	if (!hooks)
		return 1;
	int ret;
	rcu_read_lock();
	struct list_head *head = &(*hooks)[pf][hook], *elem = head;
next_hook:
	unsigned verdict = nf_iterate(head, skb, hook, indev, outdev, &elem, okfn, hook_thresh);
	if (verdict == NF_ACCEPT || verdict == NF_STOP) {
		ret = 1;
	} else if (verdict == NF_DROP) {
		kfree_skb(skb);
		ret = -EPERM;
	} else if ((verdict & NF_VERDICT_MASK) == NF_QUEUE) {
		if (!nf_queue(skb, elem, pf, hook, indev, outdev, okfn, verdict >> NF_VERDICT_BITS))
			goto next_hook;
		ret = 0;
	} else {
		ret = 0;
	}
	rcu_read_unlock();
	return ret;
}

KAPI int skb_make_writable(struct sk_buff *skb, unsigned int writable_len)
{
	if (writable_len > skb->len)
		return 0;
	if (writable_len <= skb_headlen(skb) && (!skb_cloned(skb) || skb_clone_writable(skb, (int)writable_len)))
		return 1;
	if (writable_len <= skb_headlen(skb))
		writable_len = 0;
	else
		writable_len -= skb_headlen(skb);
	return __pskb_pull_tail(skb, (int)writable_len) != nullptr;
}

KAPI void nf_proto_csum_replace4(u16 *sum, struct sk_buff *skb, __be32 from, __be32 to, int pseudohdr)
{
	__wsum diff[] = {~from, to};
	if (skb->checksum_state != CHECKSUM_PARTIAL) {
		*sum = csum_fold(csum_partial(diff, sizeof(diff), ~(__wsum)*sum));
		if (skb->checksum_state == CHECKSUM_COMPLETE && pseudohdr)
			skb->checksum = ~csum_partial(diff, sizeof(diff), ~skb->checksum);
	} else if (pseudohdr) {
		*sum = (u16)~csum_fold(csum_partial(diff, sizeof(diff), (__wsum)*sum));
	}
}

KAPI int init_netfilter(void)
{
	static_assert(sizeof(nf_hook_table) <= PAGE_SIZE);
	auto *hooks = (nf_hook_table *)__get_free_page(GFP_KERNEL);
	if (!hooks)
		return -ENOMEM;
	for (auto &pf : *hooks)
		for (auto &h : pf)
			INIT_LIST_HEAD(&h);
	get_exec_env()->_nf_hooks = hooks;
	return 0;
}

KAPI void fini_netfilter(void)
{
	struct ve_struct *ve = get_exec_env();
	nf_hook_table *hooks = ve->_nf_hooks;
	ve->_nf_hooks = nullptr;
	if (hooks) {
		synchronize_net();
		free_page((unsigned long)hooks);
	}
}

KAPI void netfilter_init(void)
{
	if (init_netfilter())
		panic("cannot allocate the host's netfilter hooks");
	proc_net_netfilter = proc_mkdir("netfilter", init_net.proc_net);
	if (!proc_net_netfilter)
		panic("cannot create netfilter proc entry");
	if (netfilter_queue_init() < 0)
		panic("cannot initialize nf_queue");
	if (netfilter_log_init() < 0)
		panic("cannot initialize nf_log");
}
