// Configured queueing: the registry of discipline kinds, handles, creating,
// changing and grafting disciplines at a device's root, its ingress point or
// a parent class, and the routing-netlink messages for disciplines and
// classes with their dumps and notifications; also the shared rate tables,
// the discipline watchdog and /proc/net/psched. Configuration runs under
// RTNL (dumps too: the routing socket's dump mutex is RTNL); a device's
// discipline pointers and list change under both its locks.
#include <net/sch_generic.h>
#include <net/pkt_sched.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <kavix/netdevice.h>
#include <kavix/rtnetlink.h>
#include <kavix/hrtimer.h>
#include <kavix/module.h>
#include <kavix/seq_file.h>
#include <kavix/proc_fs.h>
#include <kavix/slab.h>
#include <kavix/init.h>
#include <kavix/ve.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/string.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <asm/bug.h>

// The request's buffer was made by the sending task, in its environment.
KAPI bool tc_request_from_host(struct sk_buff *request) { return ve_is_super(request->owner_env); }

// ---- the registry of kinds ---------------------------------------------------------------

static DEFINE_RWLOCK(qdisc_mod_lock);
static struct Qdisc_ops *qdisc_base __guarded_by(qdisc_mod_lock);

// A kind without its own queue operations behaves as "noop" there.
KAPI int register_qdisc(struct Qdisc_ops *qops)
{
	WriteGuard guard(&qdisc_mod_lock);
	struct Qdisc_ops **qp;
	for (qp = &qdisc_base; *qp; qp = &(*qp)->next)
		if (!strcmp(qops->id, (*qp)->id))
			return -EEXIST;
	if (!qops->enqueue)
		qops->enqueue = noop_qdisc_ops.enqueue;
	if (!qops->requeue)
		qops->requeue = noop_qdisc_ops.requeue;
	if (!qops->dequeue)
		qops->dequeue = noop_qdisc_ops.dequeue;
	qops->next = nullptr;
	*qp = qops;
	return 0;
}

KAPI int unregister_qdisc(struct Qdisc_ops *qops)
{
	WriteGuard guard(&qdisc_mod_lock);
	for (struct Qdisc_ops **qp = &qdisc_base; *qp; qp = &(*qp)->next) {
		if (*qp == qops) {
			*qp = qops->next;
			qops->next = nullptr;
			return 0;
		}
	}
	return -ENOENT;
}

// The kind the attribute names, with its module pinned.
static struct Qdisc_ops *qdisc_lookup_ops(const struct nlattr *kind)
{
	if (!kind)
		return nullptr;
	ReadGuard guard(&qdisc_mod_lock);
	for (struct Qdisc_ops *q = qdisc_base; q; q = q->next) {
		int len = (int)strlen(q->id) + 1;
		if (nla_len(kind) >= len && !memcmp(q->id, nla_data(kind), (size_t)len))
			return try_module_get(q->owner) ? q : nullptr;
	}
	return nullptr;
}

// ---- lookups -----------------------------------------------------------------------------

KAPI struct Qdisc *qdisc_lookup(struct net_device *dev, u32 handle)
{
	for (struct Qdisc *q : list_range<struct Qdisc, &Qdisc::list>(&dev->qdisc_list))
		if (q->handle == handle)
			return q;
	return nullptr;
}

KAPI struct Qdisc *qdisc_leaf(struct Qdisc *p, u32 classid)
{
	const struct Qdisc_class_ops *cops = p->ops->cl_ops;
	if (!cops)
		return nullptr;
	unsigned long cl = cops->get(p, classid);
	if (!cl)
		return nullptr;
	struct Qdisc *leaf = cops->leaf(p, cl);
	cops->put(p, cl);
	return leaf;
}

// The first free major from 8001 on; 0 when all are taken.
static u32 qdisc_alloc_handle(struct net_device *dev)
{
	static u32 autohandle = TC_H_MAKE(0x80000000U, 0);
	for (int i = 0; i < 0x10000; i++) {
		autohandle += TC_H_MAKE(0x10000U, 0);
		if (autohandle == TC_H_MAKE(TC_H_ROOT, 0))
			autohandle = TC_H_MAKE(0x80000000U, 0);
		if (!qdisc_lookup(dev, autohandle))
			return autohandle;
	}
	return 0;
}

KAPI void qdisc_tree_decrease_qlen(struct Qdisc *sch, unsigned int n)
{
	if (n == 0)
		return;
	u32 parentid;
	while ((parentid = sch->parent) != 0 && parentid != TC_H_ROOT) {
		sch = qdisc_lookup(sch->dev, TC_H_MAJ(parentid));
		if (!sch) {
			WARN_ON(parentid != TC_H_INGRESS);
			return;
		}
		const struct Qdisc_class_ops *cops = sch->ops->cl_ops;
		if (cops && cops->qlen_notify) {
			unsigned long cl = cops->get(sch, parentid);
			cops->qlen_notify(sch, cl);
			cops->put(sch, cl);
		}
		sch->q.qlen -= n;
	}
}

// ---- creating, changing, grafting ----------------------------------------------------------

static bool kind_differs(const struct nlattr *kind, const struct Qdisc *q)
{
	return kind && nla_strcmp(kind, q->ops->id) != 0;
}

// Asks the module loader for a kind's module; true when RTNL was dropped
// and the kind now exists, so the whole request must be replayed.
KAPI bool tc_load_kind(const char *fmt, const char *name, bool (*exists)(const char *))
{
	if (!net_module_name_ok(name))
		return false;
	rtnl_unlock();
	(void)request_module(fmt, name);
	rtnl_lock();
	return exists(name);
}

static bool qdisc_kind_exists(const char *name)
{
	ReadGuard guard(&qdisc_mod_lock);
	for (struct Qdisc_ops *q = qdisc_base; q; q = q->next)
		if (!strcmp(q->id, name))
			return true;
	return false;
}

static void qdisc_free_unlinked(struct Qdisc *sch)
{
	dev_put(sch->dev);
	kfree((char *)sch - sch->padded);
}

static struct Qdisc *qdisc_create(struct net_device *dev, u32 parent, u32 handle, struct nlattr **tca, int *errp)
{
	struct nlattr *kind = tca[TCA_KIND];
	struct Qdisc_ops *ops = qdisc_lookup_ops(kind);
	if (!ops) {
		char name[IFNAMSIZ];
		if (kind && nla_strlcpy(name, kind, IFNAMSIZ) < IFNAMSIZ)
			(void)tc_load_kind("sch_%s", name, qdisc_kind_exists);
		// Replay only when the same lookup now finds the kind: the copy
		// of a name without its terminator matches a kind the attribute
		// never names, and the replay would go on for ever.
		ops = qdisc_lookup_ops(kind);
		if (ops)
			module_put(ops->owner);
		*errp = ops ? -EAGAIN : -ENOENT;
		return nullptr;
	}
	struct Qdisc *sch = qdisc_alloc(dev, ops);
	int err;
	if (IS_ERR(sch)) {
		err = (int)PTR_ERR(sch);
		goto put_ops;
	}
	sch->parent = parent;
	if (handle == TC_H_INGRESS) {
		sch->flags |= TCQ_F_INGRESS;
		sch->stats_lock = &dev->ingress_lock;
		handle = TC_H_MAKE(TC_H_INGRESS, 0);
	} else {
		sch->stats_lock = &dev->queue_lock;
		if (handle == 0) {
			handle = qdisc_alloc_handle(dev);
			if (handle == 0) {
				err = -ENOMEM;
				goto free;
			}
		}
	}
	sch->handle = handle;
	err = ops->init ? ops->init(sch, tca[TCA_OPTIONS]) : 0;
	if (err)
		goto free;
	if (tca[TCA_RATE]) {
		err = gen_new_estimator(&sch->bstats, &sch->rate_est, sch->stats_lock, tca[TCA_RATE]);
		if (err) {
			if (ops->destroy)
				ops->destroy(sch);
			goto free;
		}
	}
	qdisc_lock_tree(dev);
	list_add_tail(&sch->list, &dev->qdisc_list);
	qdisc_unlock_tree(dev);
	return sch;
free:
	qdisc_free_unlinked(sch);
put_ops:
	module_put(ops->owner);
	*errp = err;
	return nullptr;
}

static int qdisc_change(struct Qdisc *sch, struct nlattr **tca)
{
	if (tca[TCA_OPTIONS]) {
		if (!sch->ops->change)
			return -EINVAL;
		int err = sch->ops->change(sch, tca[TCA_OPTIONS]);
		if (err)
			return err;
	}
	if (tca[TCA_RATE])
		return gen_replace_estimator(&sch->bstats, &sch->rate_est, sch->stats_lock, tca[TCA_RATE]);
	return 0;
}

// The device is the caller's: a built-in discipline has none.
static void qdisc_destroy_locked(struct net_device *dev, struct Qdisc *q)
{
	qdisc_lock_tree(dev);
	qdisc_destroy(q);
	qdisc_unlock_tree(dev);
}

// Swaps a discipline in at the device's root or ingress point with no CPU
// running the old one; the old one goes back to the caller to destroy.
static struct Qdisc *dev_graft_qdisc(struct net_device *dev, struct Qdisc *qdisc, bool ingress)
{
	bool up = dev->flags & IFF_UP;
	if (up)
		dev_deactivate(dev);
	qdisc_lock_tree(dev);
	struct Qdisc *old;
	if (ingress) {
		old = dev->qdisc_ingress;
		dev->qdisc_ingress = qdisc;
	} else {
		old = dev->qdisc_sleeping;
		dev->qdisc_sleeping = qdisc ? qdisc : &noop_qdisc;
		dev->qdisc = &noop_qdisc;
	}
	if (old && atomic_read(&old->refcnt) <= 1)
		qdisc_reset(old);
	qdisc_unlock_tree(dev);
	if (up)
		dev_activate(dev);
	return old;
}

// Puts new in place of *old (the one being removed, when deleting).
static int qdisc_graft(struct net_device *dev, struct Qdisc *parent, u32 classid, struct Qdisc *new_q,
		       struct Qdisc **old)
{
	if (!parent) {
		struct Qdisc *q = new_q ? new_q : *old;
		*old = dev_graft_qdisc(dev, new_q, q && (q->flags & TCQ_F_INGRESS));
		return 0;
	}
	const struct Qdisc_class_ops *cops = parent->ops->cl_ops;
	unsigned long cl = cops ? cops->get(parent, classid) : 0;
	if (!cl)
		return -EINVAL;
	int err = cops->graft(parent, cl, new_q, old);
	cops->put(parent, cl);
	return err;
}

struct check_loop_arg {
	struct qdisc_walker w;
	struct Qdisc *p;
	int depth;
};

static int check_loop(struct Qdisc *q, struct Qdisc *p, int depth);

static int check_loop_fn(struct Qdisc *q, unsigned long cl, struct qdisc_walker *w)
{
	auto *arg = container_of(w, struct check_loop_arg, w);
	struct Qdisc *leaf = q->ops->cl_ops->leaf(q, cl);
	if (!leaf)
		return 0;
	if (leaf == arg->p || arg->depth > 7)
		return -ELOOP;
	return check_loop(leaf, arg->p, arg->depth + 1);
}

// -ELOOP when p lies in q's subtree or the subtree is too deep.
static int check_loop(struct Qdisc *q, struct Qdisc *p, int depth)
{
	const struct Qdisc_class_ops *cops = q->ops->cl_ops;
	if (!cops)
		return 0;
	struct check_loop_arg arg = {{0, 0, 0, check_loop_fn}, p, depth};
	cops->walk(q, &arg.w);
	return arg.w.stop ? -ELOOP : 0;
}

// ---- messages ----------------------------------------------------------------------------

KAPI int tc_parse(struct nlmsghdr *n, struct nlattr **tca)
{
	if (nlmsg_len(n) < (int)sizeof(struct tcmsg))
		return -EINVAL;
	return nla_parse(tca, TCA_MAX, (struct nlattr *)((char *)nlmsg_data(n) + NLMSG_ALIGN(sizeof(struct tcmsg))),
			 nlmsg_len(n) - (int)NLMSG_ALIGN(sizeof(struct tcmsg)), nullptr);
}

static int put_kind(struct sk_buff *skb, const struct Qdisc *q)
{
	return nla_put(skb, TCA_KIND, IFNAMSIZ, q->ops->id);
}

static int tc_fill_qdisc(struct sk_buff *skb, struct Qdisc *q, u32 clid, u32 pid, u32 seq, int flags, int event)
{
	unsigned char *b = skb->tail;
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, event, sizeof(struct tcmsg), flags);
	if (!nlh)
		return -1;
	auto *tcm = (struct tcmsg *)nlmsg_data(nlh);
	*tcm = {0, 0, 0, q->dev->ifindex, q->handle, clid, (u32)atomic_read(&q->refcnt)};
	if (put_kind(skb, q) || (q->ops->dump && q->ops->dump(q, skb) < 0))
		goto fail;
	{
		q->qstats.qlen = q->q.qlen;
		struct stats_dump_state d;
		if (gnet_stats_start_copy_compat(skb, TCA_STATS2, TCA_STATS, TCA_XSTATS, q->stats_lock, &d) < 0)
			goto fail;
		if ((q->ops->dump_stats && q->ops->dump_stats(q, &d) < 0) || gnet_stats_copy_basic(&d, &q->bstats) < 0 ||
		    gnet_stats_copy_rate_est(&d, &q->rate_est) < 0 || gnet_stats_copy_queue(&d, &q->qstats) < 0 ||
		    gnet_stats_finish_copy(&d) < 0)
			goto fail;
	}
	nlh->nlmsg_len = (u32)(skb->tail - b);
	return (int)skb->len;
fail:
	nlmsg_trim(skb, b);
	return -1;
}

static constexpr unsigned TC_NOTIFY_SIZE = 3840;

static int qdisc_notify(struct sk_buff *oskb, struct nlmsghdr *n, u32 clid, struct Qdisc *old, struct Qdisc *new_q)
{
	u32 pid = NETLINK_CB(oskb).pid;
	struct sk_buff *skb = alloc_skb(TC_NOTIFY_SIZE, GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	if (old && old->handle && tc_fill_qdisc(skb, old, clid, pid, n->nlmsg_seq, 0, RTM_DELQDISC) < 0)
		goto fail;
	if (new_q &&
	    tc_fill_qdisc(skb, new_q, clid, pid, n->nlmsg_seq, old ? NLM_F_REPLACE : 0, RTM_NEWQDISC) < 0)
		goto fail;
	if (skb->len)
		return rtnetlink_send(skb, &init_net, pid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
fail:
	kfree_skb(skb);
	return -EINVAL;
}

// The discipline a parent handle names: the root, the ingress point or a
// class's leaf (with that class's discipline in *p).
static int qdisc_at_parent(struct net_device *dev, u32 clid, struct Qdisc **p, struct Qdisc **q)
{
	*p = nullptr;
	if (clid == TC_H_ROOT) {
		*q = dev->qdisc_sleeping;
	} else if (TC_H_MAJ(clid) == TC_H_MAJ(TC_H_INGRESS)) {
		*q = dev->qdisc_ingress;
	} else {
		*p = qdisc_lookup(dev, TC_H_MAJ(clid));
		if (!*p)
			return -ENOENT;
		*q = qdisc_leaf(*p, clid);
	}
	return 0;
}

static int tc_modify_qdisc(struct sk_buff *skb, struct nlmsghdr *n, void *)
{
	if (!tc_request_from_host(skb))
		return -EPERM;
	for (;;) {
		struct nlattr *tca[TCA_MAX + 1];
		int err = tc_parse(n, tca);
		if (err)
			return err;
		auto *tcm = (struct tcmsg *)nlmsg_data(n);
		u32 clid = tcm->tcm_parent, flags = n->nlmsg_flags;
		struct net_device *dev = __dev_get_by_index(&init_net, tcm->tcm_ifindex);
		if (!dev)
			return -ENODEV;
		struct Qdisc *q = nullptr, *p = nullptr;
		bool create = false, graft = false;
		if (clid) {
			err = qdisc_at_parent(dev, clid, &p, &q);
			if (err)
				return err;
			if (q && q->handle == 0) // a default discipline counts as none
				q = nullptr;
			if (!q || !tcm->tcm_handle || q->handle != tcm->tcm_handle) {
				if (tcm->tcm_handle) {
					if (q && !(flags & NLM_F_REPLACE))
						return -EEXIST;
					if (TC_H_MIN(tcm->tcm_handle))
						return -EINVAL;
					q = qdisc_lookup(dev, tcm->tcm_handle);
					if (!q) {
						create = true;
					} else {
						if (flags & NLM_F_EXCL)
							return -EEXIST;
						if (kind_differs(tca[TCA_KIND], q))
							return -EINVAL;
						if (q == p || (p && check_loop(q, p, 0)))
							return -ELOOP;
						atomic_inc(&q->refcnt);
						graft = true;
					}
				} else if (!q) {
					create = true;
				} else if ((flags & NLM_F_CREATE) && (flags & NLM_F_REPLACE) &&
					   ((flags & NLM_F_EXCL) || kind_differs(tca[TCA_KIND], q))) {
					create = true;
				}
			}
		} else {
			if (!tcm->tcm_handle)
				return -EINVAL;
			q = qdisc_lookup(dev, tcm->tcm_handle);
		}

		if (!create && !graft) {
			if (!q)
				return -ENOENT;
			if (flags & NLM_F_EXCL)
				return -EEXIST;
			if (kind_differs(tca[TCA_KIND], q))
				return -EINVAL;
			err = qdisc_change(q, tca);
			if (err == 0)
				(void)qdisc_notify(skb, n, clid, nullptr, q);
			return err;
		}
		if (create) {
			if (!(flags & NLM_F_CREATE))
				return -ENOENT;
			u32 handle = clid == TC_H_INGRESS ? tcm->tcm_parent : tcm->tcm_handle;
			q = qdisc_create(dev, tcm->tcm_parent, handle, tca, &err);
			if (!q) {
				if (err == -EAGAIN)
					continue; // RTNL was dropped: the device may be gone
				return err;
			}
		}
		struct Qdisc *old_q = nullptr;
		err = qdisc_graft(dev, p, clid, q, &old_q);
		if (err) {
			qdisc_destroy_locked(dev, q);
			return err;
		}
		(void)qdisc_notify(skb, n, clid, old_q, q);
		if (old_q)
			qdisc_destroy_locked(dev, old_q);
		return 0;
	}
}

// RTM_DELQDISC and RTM_GETQDISC.
static int tc_get_qdisc(struct sk_buff *skb, struct nlmsghdr *n, void *)
{
	if (!tc_request_from_host(skb))
		return -EPERM;
	struct nlattr *tca[TCA_MAX + 1];
	int err = tc_parse(n, tca);
	if (err)
		return err;
	auto *tcm = (struct tcmsg *)nlmsg_data(n);
	u32 clid = tcm->tcm_parent;
	struct net_device *dev = __dev_get_by_index(&init_net, tcm->tcm_ifindex);
	if (!dev)
		return -ENODEV;
	struct Qdisc *q, *p = nullptr;
	if (clid) {
		err = qdisc_at_parent(dev, clid, &p, &q);
		if (err)
			return err;
		if (!q)
			return -ENOENT;
		if (tcm->tcm_handle && q->handle != tcm->tcm_handle)
			return -EINVAL;
	} else {
		q = qdisc_lookup(dev, tcm->tcm_handle);
		if (!q)
			return -ENOENT;
	}
	if (kind_differs(tca[TCA_KIND], q))
		return -EINVAL;
	if (n->nlmsg_type != RTM_DELQDISC)
		return qdisc_notify(skb, n, clid, nullptr, q);
	if (!clid)
		return -EINVAL;
	if (q->handle == 0)
		return -ENOENT;
	err = qdisc_graft(dev, p, clid, nullptr, &q);
	if (err)
		return err;
	if (q) {
		(void)qdisc_notify(skb, n, clid, q, nullptr);
		qdisc_destroy_locked(dev, q);
	}
	return 0;
}

static int tc_dump_qdisc(struct sk_buff *skb, struct nl_dump_cb *cb)
{
	if (!tc_request_from_host(cb->skb))
		return -EPERM;
	int s_idx = (int)cb->args[0], s_q_idx = (int)cb->args[1];
	int idx = 0, q_idx = 0;
	struct net_device *dev;
	for_each_netdev(&init_net, dev) {
		if (idx < s_idx) {
			idx++;
			continue;
		}
		if (idx > s_idx)
			s_q_idx = 0;
		q_idx = 0;
		for (struct Qdisc *q : list_range<struct Qdisc, &Qdisc::list>(&dev->qdisc_list)) {
			if (q_idx >= s_q_idx && tc_fill_qdisc(skb, q, q->parent, NETLINK_CB(cb->skb).pid,
							      cb->nlh->nlmsg_seq, NLM_F_MULTI, RTM_NEWQDISC) <= 0)
				goto done;
			q_idx++;
		}
		idx++;
	}
done:
	cb->args[0] = idx;
	cb->args[1] = q_idx;
	return (int)skb->len;
}

// ---- classes -----------------------------------------------------------------------------

static int tc_fill_tclass(struct sk_buff *skb, struct Qdisc *q, unsigned long cl, u32 pid, u32 seq, int flags,
			  int event)
{
	unsigned char *b = skb->tail;
	const struct Qdisc_class_ops *cl_ops = q->ops->cl_ops;
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, event, sizeof(struct tcmsg), flags);
	if (!nlh)
		return -1;
	auto *tcm = (struct tcmsg *)nlmsg_data(nlh);
	*tcm = {0, 0, 0, q->dev->ifindex, q->handle, q->handle, 0};
	if (put_kind(skb, q) || (cl_ops->dump && cl_ops->dump(q, cl, skb, tcm) < 0))
		goto fail;
	{
		struct stats_dump_state d;
		if (gnet_stats_start_copy_compat(skb, TCA_STATS2, TCA_STATS, TCA_XSTATS, q->stats_lock, &d) < 0)
			goto fail;
		if ((cl_ops->dump_stats && cl_ops->dump_stats(q, cl, &d) < 0) || gnet_stats_finish_copy(&d) < 0)
			goto fail;
	}
	nlh->nlmsg_len = (u32)(skb->tail - b);
	return (int)skb->len;
fail:
	nlmsg_trim(skb, b);
	return -1;
}

static int tclass_notify(struct sk_buff *oskb, struct nlmsghdr *n, struct Qdisc *q, unsigned long cl, int event)
{
	u32 pid = NETLINK_CB(oskb).pid;
	struct sk_buff *skb = alloc_skb(TC_NOTIFY_SIZE, GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	if (tc_fill_tclass(skb, q, cl, pid, n->nlmsg_seq, 0, event) < 0) {
		kfree_skb(skb);
		return -EINVAL;
	}
	return rtnetlink_send(skb, &init_net, pid, RTNLGRP_TC, n->nlmsg_flags & NLM_F_ECHO);
}

// RTM_NEWTCLASS, RTM_DELTCLASS and RTM_GETTCLASS.
static int tc_ctl_tclass(struct sk_buff *skb, struct nlmsghdr *n, void *)
{
	if (!tc_request_from_host(skb))
		return -EPERM;
	struct nlattr *tca[TCA_MAX + 1];
	int err = tc_parse(n, tca);
	if (err)
		return err;
	auto *tcm = (struct tcmsg *)nlmsg_data(n);
	struct net_device *dev = __dev_get_by_index(&init_net, tcm->tcm_ifindex);
	if (!dev)
		return -ENODEV;
	// The discipline's major from the handle, the parent or the root.
	u32 pid = tcm->tcm_parent, clid = tcm->tcm_handle, qid = TC_H_MAJ(clid);
	if (pid != TC_H_ROOT) {
		u32 qid1 = TC_H_MAJ(pid);
		if (qid && qid1) {
			if (qid != qid1)
				return -EINVAL;
		} else if (qid1) {
			qid = qid1;
		} else if (qid == 0) {
			qid = dev->qdisc_sleeping->handle;
		}
		if (pid)
			pid = TC_H_MAKE(qid, pid);
	} else if (qid == 0) {
		qid = dev->qdisc_sleeping->handle;
	}
	struct Qdisc *q = qdisc_lookup(dev, qid);
	if (!q)
		return -ENOENT;
	const struct Qdisc_class_ops *cops = q->ops->cl_ops;
	if (!cops)
		return -EINVAL;
	if (clid == 0) {
		if (pid == TC_H_ROOT)
			clid = qid;
	} else {
		clid = TC_H_MAKE(qid, clid);
	}
	unsigned long cl = clid ? cops->get(q, clid) : 0;
	if (cl) {
		switch (n->nlmsg_type) {
		case RTM_NEWTCLASS:
			if (n->nlmsg_flags & NLM_F_EXCL) {
				err = -EEXIST;
				goto out;
			}
			break;
		case RTM_DELTCLASS:
			err = cops->delete_class(q, cl);
			if (err == 0)
				(void)tclass_notify(skb, n, q, cl, RTM_DELTCLASS);
			goto out;
		case RTM_GETTCLASS:
			err = tclass_notify(skb, n, q, cl, RTM_NEWTCLASS);
			goto out;
		default:
			err = -EINVAL;
			goto out;
		}
	} else if (n->nlmsg_type != RTM_NEWTCLASS || !(n->nlmsg_flags & NLM_F_CREATE)) {
		return -ENOENT;
	}
	{
		unsigned long new_cl = cl;
		err = cops->change(q, clid, pid, tca, &new_cl);
		if (err == 0)
			(void)tclass_notify(skb, n, q, new_cl, RTM_NEWTCLASS);
	}
out:
	if (cl)
		cops->put(q, cl);
	return err;
}

struct qdisc_dump_args {
	struct qdisc_walker w;
	struct sk_buff *skb;
	struct nl_dump_cb *cb;
};

static int qdisc_class_dump(struct Qdisc *q, unsigned long cl, struct qdisc_walker *arg)
{
	auto *a = container_of(arg, struct qdisc_dump_args, w);
	return tc_fill_tclass(a->skb, q, cl, NETLINK_CB(a->cb->skb).pid, a->cb->nlh->nlmsg_seq, NLM_F_MULTI,
			      RTM_NEWTCLASS);
}

static int tc_dump_tclass(struct sk_buff *skb, struct nl_dump_cb *cb)
{
	if (!tc_request_from_host(cb->skb))
		return -EPERM;
	if (nlmsg_len(cb->nlh) < (int)sizeof(struct tcmsg))
		return 0;
	auto *tcm = (struct tcmsg *)nlmsg_data(cb->nlh);
	struct net_device *dev = dev_get_by_index(&init_net, tcm->tcm_ifindex);
	if (!dev)
		return 0;
	int s_t = (int)cb->args[0], t = 0;
	for (struct Qdisc *q : list_range<struct Qdisc, &Qdisc::list>(&dev->qdisc_list)) {
		if (t < s_t || !q->ops->cl_ops || (tcm->tcm_parent && TC_H_MAJ(tcm->tcm_parent) != q->handle)) {
			t++;
			continue;
		}
		if (t > s_t)
			memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
		struct qdisc_dump_args arg = {{0, (int)cb->args[1], 0, qdisc_class_dump}, skb, cb};
		q->ops->cl_ops->walk(q, &arg.w);
		cb->args[1] = arg.w.count;
		if (arg.w.stop)
			break;
		t++;
	}
	cb->args[0] = t;
	dev_put(dev);
	return (int)skb->len;
}

// ---- rate tables -------------------------------------------------------------------------

static struct qdisc_rate_table *qdisc_rtab_list; // under RTNL

KAPI struct qdisc_rate_table *qdisc_get_rtab(const struct tc_ratespec *r, struct nlattr *tab)
{
	for (struct qdisc_rate_table *rtab = qdisc_rtab_list; rtab; rtab = rtab->next) {
		if (!memcmp(&rtab->rate, r, sizeof(*r))) {
			rtab->refcnt++;
			return rtab;
		}
	}
	if (!tab || nla_len(tab) != TC_RTAB_SIZE || r->rate == 0 || r->cell_log == 0)
		return nullptr;
	auto *rtab = (struct qdisc_rate_table *)kmalloc(sizeof(struct qdisc_rate_table), GFP_KERNEL);
	if (rtab) {
		rtab->rate = *r;
		rtab->refcnt = 1;
		memcpy(rtab->data, nla_data(tab), TC_RTAB_SIZE);
		rtab->next = qdisc_rtab_list;
		qdisc_rtab_list = rtab;
	}
	return rtab;
}

KAPI void qdisc_put_rtab(struct qdisc_rate_table *tab)
{
	if (!tab || --tab->refcnt)
		return;
	for (struct qdisc_rate_table **rtabp = &qdisc_rtab_list; *rtabp; rtabp = &(*rtabp)->next) {
		if (*rtabp == tab) {
			*rtabp = tab->next;
			kfree(tab);
			return;
		}
	}
}

// ---- the clock and the watchdog ----------------------------------------------------------

KAPI psched_time_t psched_get_time(void) { return PSCHED_NS2TICKS((u64)ktime_get()); }

static enum hrtimer_restart qdisc_watchdog_expired(struct hrtimer *timer)
{
	auto *wd = container_of(timer, struct qdisc_watchdog, timer);
	struct net_device *dev = wd->qdisc->dev;
	wd->qdisc->flags &= ~TCQ_F_THROTTLED;
	smp_wmb();
	if (!netif_queue_stopped(dev))
		netif_schedule(dev);
	return HRTIMER_NORESTART;
}

KAPI void qdisc_watchdog_init(struct qdisc_watchdog *wd, struct Qdisc *qdisc)
{
	hrtimer_init(&wd->timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	wd->timer.function = qdisc_watchdog_expired;
	wd->qdisc = qdisc;
}

KAPI void qdisc_watchdog_schedule(struct qdisc_watchdog *wd, psched_time_t expires)
{
	wd->qdisc->flags |= TCQ_F_THROTTLED;
	(void)hrtimer_start(&wd->timer, ns_to_ktime((u64)PSCHED_TICKS2NS(expires)), HRTIMER_MODE_ABS);
}

KAPI void qdisc_watchdog_cancel(struct qdisc_watchdog *wd)
{
	(void)hrtimer_cancel(&wd->timer);
	wd->qdisc->flags &= ~TCQ_F_THROTTLED;
}

static int psched_show(struct seq_file *seq, void *)
{
	struct timespec ts;
	(void)hrtimer_get_res(CLOCK_MONOTONIC, &ts);
	long res = ts.tv_nsec > 0 ? ts.tv_nsec : 1;
	seq_printf(seq, "%08x %08x %08x %08x\n", (u32)NSEC_PER_USEC, (u32)PSCHED_TICKS2NS(1), 1000000U,
		   (u32)(NSEC_PER_SEC / res));
	return 0;
}

static int psched_open(struct inode *, struct file *file) { return single_open(file, psched_show, nullptr); }

static const struct file_operations psched_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = psched_open,
	.release = single_release,
};

static int __init pktsched_init(void)
{
	if (register_qdisc(&pfifo_qdisc_ops) || register_qdisc(&bfifo_qdisc_ops))
		panic("pktsched_init: cannot register the FIFO kinds\n");
	(void)proc_net_fops_create(&init_net, "psched", 0, &psched_fops);
	rtnl_register(PF_UNSPEC, RTM_NEWQDISC, tc_modify_qdisc, nullptr);
	rtnl_register(PF_UNSPEC, RTM_DELQDISC, tc_get_qdisc, nullptr);
	rtnl_register(PF_UNSPEC, RTM_GETQDISC, tc_get_qdisc, tc_dump_qdisc);
	rtnl_register(PF_UNSPEC, RTM_NEWTCLASS, tc_ctl_tclass, nullptr);
	rtnl_register(PF_UNSPEC, RTM_DELTCLASS, tc_ctl_tclass, nullptr);
	rtnl_register(PF_UNSPEC, RTM_GETTCLASS, tc_ctl_tclass, tc_dump_tclass);
	return 0;
}
subsys_initcall(pktsched_init);
