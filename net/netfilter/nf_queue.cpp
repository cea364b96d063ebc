// Handing packets to a family's queue handler (a user-space decision)
// and taking them back with the verdict.
#include "nf_internals.h"
#include <kavix/netdevice.h>
#include <kavix/if_ether.h>
#include <kavix/socket.h>
#include <kavix/mutex.h>
#include <kavix/module.h>
#include <kavix/slab.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <kavix/net_ratelimit.h>
#include <kavix/proc_fs.h>
#include <kavix/seq_file.h>
#include <kavix/fs.h>

static struct nf_queue_handler *queue_handler[NPROTO_NF];
static DEFINE_MUTEX(queue_handler_mutex);

KAPI int nf_register_queue_handler(int pf, struct nf_queue_handler *qh)
{
	if (pf < 0 || pf >= NPROTO_NF)
		return -EINVAL;
	MutexGuard g(&queue_handler_mutex);
	if (queue_handler[pf] == qh)
		return -EEXIST;
	if (queue_handler[pf])
		return -EBUSY;
	rcu_assign_pointer(queue_handler[pf], qh);
	return 0;
}

KAPI int nf_unregister_queue_handler(int pf, struct nf_queue_handler *qh)
{
	if (pf < 0 || pf >= NPROTO_NF)
		return -EINVAL;
	{
		MutexGuard g(&queue_handler_mutex);
		if (queue_handler[pf] != qh)
			return -EINVAL;
		rcu_assign_pointer(queue_handler[pf], nullptr);
	}
	synchronize_rcu();
	return 0;
}

KAPI void nf_unregister_queue_handlers(struct nf_queue_handler *qh)
{
	{
		MutexGuard g(&queue_handler_mutex);
		for (auto &h : queue_handler)
			if (h == qh)
				rcu_assign_pointer(h, nullptr);
	}
	synchronize_rcu();
}

static void nf_info_release(struct nf_info *info)
{
	if (info->indev)
		dev_put(info->indev);
	if (info->outdev)
		dev_put(info->outdev);
	module_put(info->elem->owner);
}

// Queues one packet: 1 when it was queued or dropped, 0 when the hook's
// module is going away.
static int __nf_queue(struct sk_buff *skb, struct list_head *elem, int pf, unsigned int hook,
		      struct net_device *indev, struct net_device *outdev, int (*okfn)(struct sk_buff *),
		      unsigned int queuenum)
{
	struct nf_queue_handler *qh = rcu_dereference(queue_handler[pf]);
	struct nf_afinfo *afinfo = rcu_dereference(nf_afinfo[pf]);
	if (!qh || !afinfo) {
		kfree_skb(skb);
		return 1;
	}
	struct nf_info *info = (struct nf_info *)kmalloc(sizeof(*info) + (size_t)afinfo->route_key_size, GFP_ATOMIC);
	if (!info) {
		if (net_ratelimit())
			printk(KERN_ERR "OOM queueing packet %p\n", (void *)skb);
		kfree_skb(skb);
		return 1;
	}
	*info = {list_entry(elem, struct nf_hook_ops, list), pf, hook, indev, outdev, okfn};
	if (!try_module_get(info->elem->owner)) {
		kfree(info);
		return 0;
	}
	if (indev)
		dev_hold(indev);
	if (outdev)
		dev_hold(outdev);
	afinfo->saveroute(skb, info);
	int status = qh->outfn(skb, info, queuenum, qh->data);
	if (status < 0) {
		nf_info_release(info);
		kfree(info);
		kfree_skb(skb);
	}
	return 1;
}

int nf_queue(struct sk_buff *skb, struct list_head *elem, int pf, unsigned int hook, struct net_device *indev,
	     struct net_device *outdev, int (*okfn)(struct sk_buff *), unsigned int queuenum)
{
	if (!skb_is_gso(skb))
		return __nf_queue(skb, elem, pf, hook, indev, outdev, okfn, queuenum);
	// A handler judges single packets: segment first.
	if (pf == PF_INET)
		skb->protocol = htons(ETH_P_IP);
	else if (pf == PF_INET6)
		skb->protocol = htons(ETH_P_IPV6);
	struct sk_buff *segs = skb_gso_segment(skb, 0);
	kfree_skb(skb);
	if (IS_ERR(segs) || !segs)
		return 1;
	while (segs) {
		struct sk_buff *nskb = segs->next;
		segs->next = nullptr;
		if (!__nf_queue(segs, elem, pf, hook, indev, outdev, okfn, queuenum))
			kfree_skb(segs);
		segs = nskb;
	}
	return 1;
}

KAPI void nf_reinject(struct sk_buff *skb, struct nf_info *info, unsigned int verdict)
{
	struct list_head *elem = &info->elem->list;
	rcu_read_lock();
	nf_info_release(info);
	nf_hook_table *hooks = get_exec_env()->_nf_hooks;
	struct list_head *head = hooks ? &(*hooks)[info->pf][info->hook] : nullptr;
	// The hook may have gone while the packet waited.
	bool present = false;
	if (head)
		for (struct list_head *i = rcu_dereference(head->next); i != head; i = rcu_dereference(i->next))
			present |= i == elem;
	if (!present)
		verdict = NF_DROP;
	if (verdict == NF_REPEAT) {
		elem = elem->prev;
		verdict = NF_ACCEPT;
	}
	if (verdict == NF_ACCEPT) {
		struct nf_afinfo *afinfo = rcu_dereference(nf_afinfo[info->pf]);
		if (!afinfo || afinfo->reroute(skb, info) < 0)
			verdict = NF_DROP;
	}
	if (verdict == NF_ACCEPT) {
	next_hook:
		verdict = nf_iterate(head, skb, info->hook, info->indev, info->outdev, &elem, info->okfn,
				     NF_IP_PRI_FIRST);
	}
	switch (verdict & NF_VERDICT_MASK) {
	case NF_ACCEPT:
	case NF_STOP:
		local_bh_disable();
		info->okfn(skb);
		local_bh_enable();
		break;
	case NF_STOLEN:
		break;
	case NF_QUEUE:
		if (!nf_queue(skb, elem, info->pf, info->hook, info->indev, info->outdev, info->okfn,
			      verdict >> NF_VERDICT_BITS))
			goto next_hook;
		break;
	default:
		kfree_skb(skb);
	}
	rcu_read_unlock();
	kfree(info);
}

struct proc_dir_entry *proc_net_netfilter;

static int seq_show(struct seq_file *s, void *)
{
	for (long long pf = 0; pf < NPROTO_NF; pf++) {
		struct nf_queue_handler *qh = rcu_dereference(queue_handler[pf]);
		if (qh)
			seq_printf(s, "%2lld %s\n", pf, qh->name);
		else
			seq_printf(s, "%2lld NONE\n", pf);
	}
	return 0;
}

static int nfqueue_open(struct inode *, struct file *file) { return single_open(file, seq_show, nullptr); }

static const struct file_operations nfqueue_file_ops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = nfqueue_open,
	.release = single_release,
};

int netfilter_queue_init(void)
{
	struct proc_dir_entry *pde = create_proc_entry("nf_queue", 0444, proc_net_netfilter);
	if (!pde)
		return -1;
	pde->proc_fops = &nfqueue_file_ops;
	return 0;
}
