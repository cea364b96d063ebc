// The classifier framework of traffic control: the registry of classifier
// kinds, the classification loop with its reclassification limit, filter
// extensions, and the routing-netlink filter messages that build a
// discipline's or class's chain. No classifier kind is built in. Runs
// under RTNL; chains are linked under the device's queue and ingress locks.
#include <net/cls_api.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <kavix/netdevice.h>
#include <kavix/if_ether.h>
#include <kavix/rtnetlink.h>
#include <kavix/netlink.h>
#include <kavix/module.h>
#include <kavix/slab.h>
#include <kavix/init.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <asm/byteorder.h>

// ---- the registry of kinds ---------------------------------------------------------------

static DEFINE_RWLOCK(cls_mod_lock);
static struct tcf_proto_ops *tcf_proto_base __guarded_by(cls_mod_lock);

KAPI int register_tcf_proto_ops(struct tcf_proto_ops *ops)
{
	WriteGuard guard(&cls_mod_lock);
	struct tcf_proto_ops **tp;
	for (tp = &tcf_proto_base; *tp; tp = &(*tp)->next)
		if (!strcmp(ops->kind, (*tp)->kind))
			return -EEXIST;
	ops->next = nullptr;
	*tp = ops;
	return 0;
}

KAPI int unregister_tcf_proto_ops(struct tcf_proto_ops *ops)
{
	WriteGuard guard(&cls_mod_lock);
	for (struct tcf_proto_ops **tp = &tcf_proto_base; *tp; tp = &(*tp)->next) {
		if (*tp == ops) {
			*tp = ops->next;
			return 0;
		}
	}
	return -ENOENT;
}

static struct tcf_proto_ops *tcf_proto_lookup_ops(const char *kind)
{
	ReadGuard guard(&cls_mod_lock);
	for (struct tcf_proto_ops *t = tcf_proto_base; t; t = t->next)
		if (!strcmp(kind, t->kind))
			return try_module_get(t->owner) ? t : nullptr;
	return nullptr;
}

static bool cls_kind_exists(const char *name)
{
	struct tcf_proto_ops *ops = tcf_proto_lookup_ops(name);
	if (ops)
		module_put(ops->owner);
	return ops != nullptr;
}

// ---- classification ----------------------------------------------------------------------

KAPI int tc_classify_compat(struct sk_buff *skb, struct tcf_proto *tp, struct tcf_result *res)
{
	u16 protocol = skb->protocol;
	for (; tp; tp = tp->next) {
		if (tp->protocol != protocol && tp->protocol != htons(ETH_P_ALL))
			continue;
		int err = tp->classify(skb, tp, res);
		if (err >= 0) {
			if (err != TC_ACT_RECLASSIFY && skb->tc_verdict)
				skb->tc_verdict = (u16)SET_TC_RECLASS(skb->tc_verdict, 0);
			return err;
		}
	}
	return -1;
}

// A chain that keeps asking to classify again is cut off after four rounds.
KAPI int tc_classify(struct sk_buff *skb, struct tcf_proto *tp, struct tcf_result *res)
{
	for (;;) {
		int err = tc_classify_compat(skb, tp, res);
		if (err != TC_ACT_RECLASSIFY)
			return err;
		u32 verd = G_TC_RECLASS(skb->tc_verdict);
		if (verd++ >= 4) {
			printk(KERN_NOTICE "rule prio %u protocol %02x reclassify loop, packet dropped\n", tp->prio,
			       ntohs(tp->protocol));
			return TC_ACT_SHOT;
		}
		skb->tc_verdict = (u16)SET_TC_RECLASS(skb->tc_verdict, verd);
	}
}

KAPI void tcf_destroy(struct tcf_proto *tp)
{
	tp->ops->destroy(tp);
	module_put(tp->ops->owner);
	kfree(tp);
}

KAPI void tcf_destroy_chain(struct tcf_proto *fl)
{
	while (fl) {
		struct tcf_proto *next = fl->next;
		tcf_destroy(fl);
		fl = next;
	}
}

// ---- extensions --------------------------------------------------------------------------

KAPI void tcf_exts_destroy(struct tcf_proto *, struct tcf_exts *exts)
{
	if (exts->action) {
		tcf_action_destroy(exts->action, TCA_ACT_UNBIND);
		exts->action = nullptr;
	}
}

KAPI int tcf_exts_validate(struct tcf_proto *, struct nlattr **tb, struct nlattr *rate_tlv, struct tcf_exts *exts,
			   const struct tcf_ext_map *map)
{
	*exts = {};
	int err;
	if (map->police && tb[map->police]) {
		struct tc_action *act = tcf_action_init_1(tb[map->police], rate_tlv, "police", TCA_ACT_NOREPLACE,
							  TCA_ACT_BIND, &err);
		if (!act)
			return err;
		act->type = TCA_OLD_COMPAT;
		exts->action = act;
	} else if (map->action && tb[map->action]) {
		struct tc_action *act =
			tcf_action_init(tb[map->action], rate_tlv, nullptr, TCA_ACT_NOREPLACE, TCA_ACT_BIND, &err);
		if (!act)
			return err;
		exts->action = act;
	}
	return 0;
}

KAPI void tcf_exts_change(struct tcf_proto *tp, struct tcf_exts *dst, struct tcf_exts *src)
{
	if (!src->action)
		return;
	struct net_device *dev = tp->q->dev;
	qdisc_lock_tree(dev);
	struct tc_action *act = dst->action;
	dst->action = src->action;
	qdisc_unlock_tree(dev);
	if (act)
		tcf_action_destroy(act, TCA_ACT_UNBIND);
}

KAPI int tcf_exts_dump(struct sk_buff *skb, struct tcf_exts *exts, const struct tcf_ext_map *map)
{
	if (!exts->action)
		return 0;
	unsigned char *b = skb->tail;
	if (map->action && exts->action->type != TCA_OLD_COMPAT) {
		struct nlattr *nest = nla_nest_start(skb, map->action);
		if (!nest || tcf_action_dump(skb, exts->action, 0, 0) < 0)
			goto fail;
		nla_nest_end(skb, nest);
	} else if (map->police) {
		struct nlattr *nest = nla_nest_start(skb, map->police);
		if (!nest || tcf_action_dump_old(skb, exts->action, 0, 0) < 0)
			goto fail;
		nla_nest_end(skb, nest);
	}
	return 0;
fail:
	nlmsg_trim(skb, b);
	return -1;
}

KAPI int tcf_exts_dump_stats(struct sk_buff *skb, struct tcf_exts *exts, const struct tcf_ext_map *)
{
	if (exts->action && tcf_action_copy_stats(skb, exts->action, 1) < 0)
		return -1;
	return 0;
}

// ---- messages ----------------------------------------------------------------------------

static int tcf_fill_node(struct sk_buff *skb, struct tcf_proto *tp, unsigned long fh, u32 pid, u32 seq, int flags,
			 int event)
{
	unsigned char *b = skb->tail;
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, event, sizeof(struct tcmsg), flags);
	if (!nlh)
		return -1;
	auto *tcm = (struct tcmsg *)nlmsg_data(nlh);
	*tcm = {0, 0, 0, tp->q->dev->ifindex, 0, tp->classid, TC_H_MAKE(tp->prio, tp->protocol)};
	if (nla_put(skb, TCA_KIND, (int)strlen(tp->ops->kind) + 1, tp->ops->kind))
		goto fail;
	if (event == RTM_DELTFILTER || !fh) {
		tcm->tcm_handle = (u32)fh;
	} else if (tp->ops->dump && tp->ops->dump(tp, fh, skb, tcm) < 0) {
		goto fail;
	}
	nlh->nlmsg_len = (u32)(skb->tail - b);
	return (int)skb->len;
fail:
	nlmsg_trim(skb, b);
	return -1;
}

static int tfilter_notify(struct sk_buff *oskb, struct nlmsghdr *n, struct tcf_proto *tp, unsigned long fh, int event)
{
	u32 pid = NETLINK_CB(oskb).pid;
	struct sk_buff *skb = alloc_skb(3840, GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	if (tcf_fill_node(skb, tp, fh, pid, n->nlmsg_seq, 0, event) <= 0) {
		kfree_skb(skb);
		return -EINVAL;
	}
	return rtnetlink_send(skb, &init_net, pid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
}

// The chain a message's parent names, with the class reference taken.
static int find_chain(struct net_device *dev, u32 *parent, struct Qdisc **qp, unsigned long *clp,
		      struct tcf_proto ***chain)
{
	struct Qdisc *q;
	if (!*parent) {
		q = dev->qdisc_sleeping;
		*parent = q->handle;
	} else {
		q = qdisc_lookup(dev, TC_H_MAJ(*parent));
	}
	if (!q)
		return -EINVAL;
	const struct Qdisc_class_ops *cops = q->ops->cl_ops;
	if (!cops)
		return -EINVAL;
	*clp = 0;
	if (TC_H_MIN(*parent)) {
		*clp = cops->get(q, *parent);
		if (!*clp)
			return -ENOENT;
	}
	*chain = cops->tcf_chain ? cops->tcf_chain(q, *clp) : nullptr;
	if (!*chain) {
		if (*clp)
			cops->put(q, *clp);
		*clp = 0;
		return -EINVAL;
	}
	*qp = q;
	return 0;
}

// Steps 1-6 of a filter request; the class reference is the caller's.
static int tfilter_request(struct sk_buff *skb, struct nlmsghdr *n, struct nlattr **tca, struct net_device *dev,
			   struct Qdisc *q, u32 parent, struct tcf_proto **chain, u32 prio, u16 protocol, bool *replay)
{
	auto *t = (struct tcmsg *)nlmsg_data(n);
	bool allocate = prio == 0;
	if (allocate)
		prio = TC_H_MAKE(0x80000000U, 0U);
	struct tcf_proto **back, *tp;
	for (back = chain; (tp = *back) != nullptr; back = &tp->next) {
		if (tp->prio >= prio) {
			if (tp->prio == prio) {
				if (allocate || (tp->protocol != protocol && protocol))
					return -EINVAL;
			} else {
				tp = nullptr;
			}
			break;
		}
	}
	if (!tp) {
		if (!tca[TCA_KIND] || !protocol)
			return -EINVAL;
		if (n->nlmsg_type != RTM_NEWTFILTER || !(n->nlmsg_flags & NLM_F_CREATE))
			return -ENOENT;
		char kind[IFNAMSIZ];
		if (nla_strlcpy(kind, tca[TCA_KIND], IFNAMSIZ) >= IFNAMSIZ)
			return -EINVAL;
		struct tcf_proto_ops *tp_ops = tcf_proto_lookup_ops(kind);
		if (!tp_ops) {
			*replay = tc_load_kind("cls_%s", kind, cls_kind_exists);
			return *replay ? -EAGAIN : -EINVAL;
		}
		tp = (struct tcf_proto *)kzalloc(sizeof(struct tcf_proto), GFP_KERNEL);
		if (!tp) {
			module_put(tp_ops->owner);
			return -ENOBUFS;
		}
		tp->ops = tp_ops;
		tp->protocol = protocol;
		tp->prio = allocate ? (*back ? (*back)->prio - 1 : 0xC0000000U) : prio;
		tp->q = q;
		tp->classify = tp_ops->classify;
		tp->classid = parent;
		int err = tp_ops->init(tp);
		if (err) {
			module_put(tp_ops->owner);
			kfree(tp);
			return err;
		}
		qdisc_lock_tree(dev);
		tp->next = *back;
		*back = tp;
		qdisc_unlock_tree(dev);
	} else if (tca[TCA_KIND] && nla_strcmp(tca[TCA_KIND], tp->ops->kind)) {
		return -EINVAL;
	}

	unsigned long fh = tp->ops->get(tp, t->tcm_handle);
	if (!fh) {
		if (n->nlmsg_type == RTM_DELTFILTER && t->tcm_handle == 0) {
			qdisc_lock_tree(dev);
			*back = tp->next;
			qdisc_unlock_tree(dev);
			(void)tfilter_notify(skb, n, tp, fh, RTM_DELTFILTER);
			tcf_destroy(tp);
			return 0;
		}
		if (n->nlmsg_type != RTM_NEWTFILTER || !(n->nlmsg_flags & NLM_F_CREATE))
			return -ENOENT;
	} else {
		int err;
		switch (n->nlmsg_type) {
		case RTM_NEWTFILTER:
			if (n->nlmsg_flags & NLM_F_EXCL)
				return -EEXIST;
			break;
		case RTM_DELTFILTER:
			err = tp->ops->delete_filter(tp, fh);
			if (err == 0)
				(void)tfilter_notify(skb, n, tp, fh, RTM_DELTFILTER);
			return err;
		case RTM_GETTFILTER:
			return tfilter_notify(skb, n, tp, fh, RTM_NEWTFILTER);
		default:
			return -EINVAL;
		}
	}
	unsigned long cl = (unsigned long)parent;
	int err = tp->ops->change(tp, cl, t->tcm_handle, tca, &fh);
	if (err == 0)
		(void)tfilter_notify(skb, n, tp, fh, RTM_NEWTFILTER);
	return err;
}

static int tc_ctl_tfilter(struct sk_buff *skb, struct nlmsghdr *n, void *)
{
	if (!tc_request_from_host(skb))
		return -EPERM;
	for (;;) {
		struct nlattr *tca[TCA_MAX + 1];
		int err = tc_parse(n, tca);
		if (err)
			return err;
		auto *t = (struct tcmsg *)nlmsg_data(n);
		u16 protocol = (u16)TC_H_MIN(t->tcm_info);
		u32 prio = TC_H_MAJ(t->tcm_info), parent = t->tcm_parent;
		if (prio == 0 && (n->nlmsg_type != RTM_NEWTFILTER || !(n->nlmsg_flags & NLM_F_CREATE)))
			return -ENOENT;
		struct net_device *dev = __dev_get_by_index(&init_net, t->tcm_ifindex);
		if (!dev)
			return -ENODEV;
		struct Qdisc *q;
		unsigned long cl;
		struct tcf_proto **chain;
		err = find_chain(dev, &parent, &q, &cl, &chain);
		if (err)
			return err;
		bool replay = false;
		err = tfilter_request(skb, n, tca, dev, q, parent, chain, prio, protocol, &replay);
		if (cl)
			q->ops->cl_ops->put(q, cl);
		if (!replay)
			return err;
	}
}

struct tcf_dump_args {
	struct tcf_walker w;
	struct sk_buff *skb;
	struct nl_dump_cb *cb;
};

static int tcf_node_dump(struct tcf_proto *tp, unsigned long n, struct tcf_walker *arg)
{
	auto *a = container_of(arg, struct tcf_dump_args, w);
	return tcf_fill_node(a->skb, tp, n, NETLINK_CB(a->cb->skb).pid, a->cb->nlh->nlmsg_seq, NLM_F_MULTI,
			     RTM_NEWTFILTER);
}

static int tc_dump_tfilter(struct sk_buff *skb, struct nl_dump_cb *cb)
{
	if (!tc_request_from_host(cb->skb))
		return -EPERM;
	if (nlmsg_len(cb->nlh) < (int)sizeof(struct tcmsg))
		return (int)skb->len;
	auto *tcm = (struct tcmsg *)nlmsg_data(cb->nlh);
	struct net_device *dev = dev_get_by_index(&init_net, tcm->tcm_ifindex);
	if (!dev)
		return (int)skb->len;
	u32 parent = tcm->tcm_parent;
	struct Qdisc *q;
	unsigned long cl;
	struct tcf_proto **chain;
	if (find_chain(dev, &parent, &q, &cl, &chain) == 0) {
		int s_t = (int)cb->args[0], t = 0;
		for (struct tcf_proto *tp = *chain; tp; tp = tp->next, t++) {
			if (t < s_t)
				continue;
			if ((TC_H_MAJ(tcm->tcm_info) && TC_H_MAJ(tcm->tcm_info) != tp->prio) ||
			    (TC_H_MIN(tcm->tcm_info) && TC_H_MIN(tcm->tcm_info) != tp->protocol))
				continue;
			if (t > s_t)
				memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
			if (cb->args[1] == 0) {
				if (tcf_fill_node(skb, tp, 0, NETLINK_CB(cb->skb).pid, cb->nlh->nlmsg_seq, NLM_F_MULTI,
						  RTM_NEWTFILTER) <= 0)
					break;
				cb->args[1] = 1;
			}
			if (!tp->ops->walk)
				continue;
			struct tcf_dump_args arg = {{0, (int)cb->args[1] - 1, 0, tcf_node_dump}, skb, cb};
			tp->ops->walk(tp, &arg.w);
			cb->args[1] = arg.w.count + 1;
			if (arg.w.stop)
				break;
		}
		cb->args[0] = t;
		if (cl)
			q->ops->cl_ops->put(q, cl);
	}
	dev_put(dev);
	return (int)skb->len;
}

static int __init tc_filter_init(void)
{
	rtnl_register(PF_UNSPEC, RTM_NEWTFILTER, tc_ctl_tfilter, nullptr);
	rtnl_register(PF_UNSPEC, RTM_DELTFILTER, tc_ctl_tfilter, nullptr);
	rtnl_register(PF_UNSPEC, RTM_GETTFILTER, tc_ctl_tfilter, tc_dump_tfilter);
	return 0;
}
subsys_initcall(tc_filter_init);
