// Route records: the next hops and metrics a route leads to, shared by
// every table entry with the same contents; their checks at creation,
// the choice among multipath next hops, the state changes when devices
// come and go, and the route messages.
#include "internal.h"
#include <net/ip.h>
#include <net/netlink.h>
#include <net/fib_rules.h>
#include <net/neighbour.h>
#include <kavix/rtnetlink.h>
#include <kavix/netdevice.h>
#include <kavix/inetdevice.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/jiffies.h>
#include <kavix/gfp.h>
#include <asm/page.h>

KAPI const struct fib_prop fib_props[RTN_MAX + 1] = {
	{0, RT_SCOPE_NOWHERE},	      // RTN_UNSPEC
	{0, RT_SCOPE_UNIVERSE},	      // RTN_UNICAST
	{0, RT_SCOPE_HOST},	      // RTN_LOCAL
	{0, RT_SCOPE_LINK},	      // RTN_BROADCAST
	{0, RT_SCOPE_LINK},	      // RTN_ANYCAST
	{0, RT_SCOPE_UNIVERSE},	      // RTN_MULTICAST
	{-EINVAL, RT_SCOPE_UNIVERSE}, // RTN_BLACKHOLE
	{-EHOSTUNREACH, RT_SCOPE_UNIVERSE}, // RTN_UNREACHABLE
	{-EACCES, RT_SCOPE_UNIVERSE}, // RTN_PROHIBIT
	{-EAGAIN, RT_SCOPE_UNIVERSE}, // RTN_THROW
	{-EINVAL, RT_SCOPE_NOWHERE},  // RTN_NAT
	{-EINVAL, RT_SCOPE_NOWHERE},  // RTN_XRESOLVE
};

// The smallest power-of-two number of pages holding size bytes.
static unsigned fib_hash_order(size_t size)
{
	unsigned order = 0;
	while (((size_t)PAGE_SIZE << order) < size)
		order++;
	return order;
}

void *fib_hash_alloc(size_t size)
{
	if (size <= PAGE_SIZE)
		return kmalloc(size, GFP_KERNEL);
	return (void *)__get_free_pages(GFP_KERNEL, fib_hash_order(size));
}

void fib_hash_free(void *hash, size_t size)
{
	if (!hash)
		return;
	if (size <= PAGE_SIZE)
		kfree(hash);
	else
		free_pages((unsigned long)hash, fib_hash_order(size));
}

static bool nh_equal(const struct fib_info *a, const struct fib_info *b)
{
	for (int i = 0; i < a->fib_nhs; i++) {
		const struct fib_nh &x = a->fib_nh[i], &y = b->fib_nh[i];
		if (x.nh_oif != y.nh_oif || x.nh_gw != y.nh_gw || x.nh_scope != y.nh_scope ||
		    x.nh_weight != y.nh_weight || x.nh_tclassid != y.nh_tclassid ||
		    ((x.nh_flags ^ y.nh_flags) & ~RTNH_F_DEAD))
			return false;
	}
	return true;
}

static struct fib_info *fib_find_info(struct net *net, const struct fib_info *nfi)
{
	struct fib_info *fi;
	list_for_each_entry(fi, &net_ipv4(net)->fib_info_list, fib_list) {
		if (fi->fib_nhs != nfi->fib_nhs || fi->fib_dead)
			continue;
		if (nfi->fib_protocol == fi->fib_protocol && nfi->fib_prefsrc == fi->fib_prefsrc &&
		    nfi->fib_priority == fi->fib_priority &&
		    !memcmp(nfi->fib_metrics, fi->fib_metrics, sizeof(fi->fib_metrics)) &&
		    ((nfi->fib_flags ^ fi->fib_flags) & ~RTNH_F_DEAD) == 0 && nh_equal(fi, nfi))
			return fi;
	}
	return nullptr;
}

static void free_fib_info(struct fib_info *fi)
{
	for (int i = 0; i < fi->fib_nhs; i++)
		if (fi->fib_nh[i].nh_dev)
			dev_put(fi->fib_nh[i].nh_dev);
	kfree(fi);
}

KAPI void fib_info_put(struct fib_info *fi)
{
	if (atomic_dec_and_test(&fi->fib_clntref))
		free_fib_info(fi);
}

KAPI int fib_detect_death(struct fib_info *fi, int order, struct fib_info **last_resort, int *last_idx, int dflt)
{
	const struct fib_nh *nh = &fi->fib_nh[0];
	struct neigh_table *tbl = nh->nh_dev ? net_ipv4(dev_net(nh->nh_dev))->arp : nullptr;
	struct neighbour *n = tbl ? neigh_lookup(tbl, &nh->nh_gw, nh->nh_dev) : nullptr;
	u8 state = NUD_NONE;
	if (n) {
		state = n->state;
		neigh_release(n);
	}
	if (state == NUD_REACHABLE)
		return 0;
	if ((state & NUD_VALID) && order != dflt)
		return 0;
	if ((state & NUD_VALID) || (*last_idx < 0 && order > dflt)) {
		*last_resort = fi;
		*last_idx = order;
	}
	return 1;
}

// Changes of the record lists (under RTNL) against the readers that
// cannot take RTNL: received redirects.
static DEFINE_RWLOCK(fib_info_lock);

KAPI int ip_fib_check_default(struct net *net, __be32 gw, struct net_device *dev)
{
	ReadBhGuard guard(&fib_info_lock);
	struct fib_info *fi;
	list_for_each_entry(fi, &net_ipv4(net)->fib_info_list, fib_list) {
		if (fi->fib_flags & RTNH_F_DEAD)
			continue;
		for (int i = 0; i < fi->fib_nhs; i++) {
			const struct fib_nh *nh = &fi->fib_nh[i];
			if (nh->nh_dev == dev && nh->nh_gw == gw && !(nh->nh_flags & RTNH_F_DEAD))
				return 0;
		}
	}
	return -1;
}

KAPI void fib_res_put(struct fib_result *res)
{
	if (res->fi)
		fib_info_put(res->fi);
	res->fi = nullptr;
	if (res->r)
		fib_rule_put(res->r);
	res->r = nullptr;
}

KAPI void fib_release_info(struct fib_info *fi)
{
	ASSERT_RTNL();
	if (--fi->fib_treeref == 0) {
		{
			WriteBhGuard guard(&fib_info_lock);
			list_del(&fi->fib_list);
		}
		fi->fib_dead = 1;
		fib_info_put(fi);
	}
}

static int fib_count_nexthops(struct rtnexthop *rtnh, int remaining)
{
	int n = 0;
	while (remaining >= (int)sizeof(*rtnh) && rtnh->rtnh_len >= sizeof(*rtnh) && rtnh->rtnh_len <= remaining) {
		n++;
		remaining -= RTNH_ALIGN(rtnh->rtnh_len);
		rtnh = (struct rtnexthop *)((char *)rtnh + RTNH_ALIGN(rtnh->rtnh_len));
	}
	return remaining > 0 ? 0 : n;
}

// A 32-bit attribute of a next-hop record, 0 when absent.
static u32 rtnh_u32(const struct rtnexthop *rtnh, int type)
{
	int len = rtnh->rtnh_len - (int)sizeof(*rtnh);
	auto *a = (struct nlattr *)((char *)rtnh + sizeof(*rtnh));
	if (len <= 0)
		return 0;
	struct nlattr *attr = nla_find(a, len, type);
	u32 v = 0;
	if (attr && nla_len(attr) >= 4)
		memcpy(&v, nla_data(attr), 4);
	return v;
}

// The next hop's device and scope: a gateway must be reachable on a
// directly connected route (or the hop be marked on-link).
static int fib_check_nh(struct net *net, struct fib_config *cfg, struct fib_info *fi, struct fib_nh *nh)
{
	if (nh->nh_gw) {
		if (nh->nh_flags & RTNH_F_ONLINK) {
			if (cfg->fc_scope >= RT_SCOPE_LINK)
				return -EINVAL;
			struct net_device *dev = __dev_get_by_index(net, nh->nh_oif);
			if (!dev)
				return -ENODEV;
			if (!(dev->flags & IFF_UP))
				return -ENETDOWN;
			nh->nh_dev = dev;
			dev_hold(dev);
			nh->nh_scope = RT_SCOPE_LINK;
			return 0;
		}
		struct flowi fl = {};
		fl.daddr = nh->nh_gw;
		fl.scope = (u8)(cfg->fc_scope + 1 > RT_SCOPE_LINK ? cfg->fc_scope + 1 : RT_SCOPE_LINK);
		fl.out_ifindex = nh->nh_oif;
		struct fib_result res = {};
		int err = fib_lookup(net, &fl, &res);
		if (err)
			return err == -ESRCH ? -ENETUNREACH : err;
		err = -EINVAL;
		if (res.type != RTN_UNICAST && res.type != RTN_LOCAL)
			goto out;
		nh->nh_scope = res.scope;
		nh->nh_oif = FIB_RES_NH(res).nh_oif;
		if (!(nh->nh_dev = FIB_RES_DEV(res)))
			goto out;
		dev_hold(nh->nh_dev);
		err = (nh->nh_dev->flags & IFF_UP) ? 0 : -ENETDOWN;
	out:
		fib_res_put(&res);
		return err;
	}
	if (nh->nh_flags & (RTNH_F_DEAD | RTNH_F_PERVASIVE))
		return -EINVAL;
	struct net_device *dev = __dev_get_by_index(net, nh->nh_oif);
	if (!dev || !__in_dev_get(dev))
		return -ENODEV;
	if (!(dev->flags & IFF_UP))
		return -ENETDOWN;
	nh->nh_dev = dev;
	dev_hold(dev);
	nh->nh_scope = RT_SCOPE_HOST;
	return 0;
}

KAPI struct fib_info *fib_create_info(struct net *net, struct fib_config *cfg, int *errp)
{
	int err = -EINVAL, nhs = 1;
	if (cfg->fc_type > RTN_MAX)
		goto failure;
	if (fib_props[cfg->fc_type].scope > cfg->fc_scope)
		goto failure;
	if (cfg->fc_mp) {
		nhs = fib_count_nexthops(cfg->fc_mp, cfg->fc_mp_len);
		if (nhs == 0)
			goto failure;
	}
	{
		auto *fi = (struct fib_info *)kzalloc(sizeof(struct fib_info) + nhs * sizeof(struct fib_nh), GFP_KERNEL);
		if (!fi) {
			err = -ENOBUFS;
			goto failure;
		}
		fi->fib_net = net;
		fi->fib_protocol = cfg->fc_protocol;
		fi->fib_flags = cfg->fc_flags;
		fi->fib_priority = cfg->fc_priority;
		fi->fib_prefsrc = cfg->fc_prefsrc;
		fi->fib_nhs = nhs;
		INIT_LIST_HEAD(&fi->fib_list);
		if (cfg->fc_mx) {
			struct nlattr *nla;
			int rem = cfg->fc_mx_len;
			for (nla = cfg->fc_mx; nla_ok(nla, rem); nla = nla_next(nla, &rem)) {
				int type = nla_type(nla);
				if (!type)
					continue;
				if (type > RTAX_MAX || nla_len(nla) < 4) {
					err = -EINVAL;
					goto free;
				}
				memcpy(&fi->fib_metrics[type - 1], nla_data(nla), 4);
			}
		}
		if (cfg->fc_mp) {
			struct rtnexthop *rtnh = cfg->fc_mp;
			for (int i = 0; i < nhs; i++) {
				struct fib_nh *nh = &fi->fib_nh[i];
				nh->nh_flags = (cfg->fc_flags & ~0xFFu) | rtnh->rtnh_flags;
				nh->nh_oif = rtnh->rtnh_ifindex;
				nh->nh_weight = rtnh->rtnh_hops + 1;
				nh->nh_gw = rtnh_u32(rtnh, RTA_GATEWAY);
				nh->nh_tclassid = rtnh_u32(rtnh, RTA_FLOW);
				if ((cfg->fc_oif && nh->nh_oif && cfg->fc_oif != nh->nh_oif) ||
				    (cfg->fc_gw && i == 0 && nh->nh_gw && cfg->fc_gw != nh->nh_gw) ||
				    (cfg->fc_flow && i == 0 && nh->nh_tclassid && cfg->fc_flow != nh->nh_tclassid)) {
					err = -EINVAL;
					goto free;
				}
				rtnh = (struct rtnexthop *)((char *)rtnh + RTNH_ALIGN(rtnh->rtnh_len));
			}
		} else {
			struct fib_nh *nh = fi->fib_nh;
			nh->nh_oif = cfg->fc_oif;
			nh->nh_gw = cfg->fc_gw;
			nh->nh_tclassid = cfg->fc_flow;
			nh->nh_flags = cfg->fc_flags;
			nh->nh_weight = 1;
		}
		if (fib_props[cfg->fc_type].error) {
			if (cfg->fc_gw || cfg->fc_oif || cfg->fc_mp)
				goto free;
			goto link_it;
		}
		if (cfg->fc_scope > RT_SCOPE_HOST)
			goto free;
		if (cfg->fc_scope == RT_SCOPE_HOST) {
			// A local route: one next hop, no gateway.
			struct fib_nh *nh = fi->fib_nh;
			if (nhs != 1 || nh->nh_gw)
				goto free;
			nh->nh_scope = RT_SCOPE_NOWHERE;
			nh->nh_dev = dev_get_by_index(net, nh->nh_oif);
			err = -ENODEV;
			if (!nh->nh_dev)
				goto free;
		} else {
			for (int i = 0; i < nhs; i++)
				if ((err = fib_check_nh(net, cfg, fi, &fi->fib_nh[i])) != 0)
					goto free;
		}
		if (fi->fib_prefsrc && (cfg->fc_type != RTN_LOCAL || cfg->fc_dst != fi->fib_prefsrc) &&
		    inet_addr_type(net, fi->fib_prefsrc) != RTN_LOCAL) {
			err = -EINVAL;
			goto free;
		}
	link_it: {
		struct fib_info *ofi = fib_find_info(net, fi);
		if (ofi) {
			fi->fib_dead = 1;
			free_fib_info(fi);
			ofi->fib_treeref++;
			return ofi;
		}
		fi->fib_treeref++;
		atomic_inc(&fi->fib_clntref);
		{
			WriteBhGuard guard(&fib_info_lock);
			list_add(&fi->fib_list, &net_ipv4(net)->fib_info_list);
		}
		return fi;
	}
	free:
		fi->fib_dead = 1;
		free_fib_info(fi);
	}
failure:
	*errp = err;
	return nullptr;
}

// The aliases of one prefix, best first: the first whose TOS, scope and
// next hops fit the flow gives the result (holding the record).
KAPI int fib_semantic_match(struct list_head *head, const struct flowi *flp, struct fib_result *res, __be32,
			    __be32, int prefixlen)
{
	struct fib_alias *fa;
	list_for_each_entry(fa, head, fa_list) {
		if (fa->fa_tos && fa->fa_tos != flp->tos)
			continue;
		if (fa->fa_scope < flp->scope)
			continue;
		fa->fa_state |= FA_S_ACCESSED;
		struct fib_info *fi = fa->fa_info;
		int err = fib_props[fa->fa_type].error;
		if (err == 0) {
			if (fi->fib_flags & RTNH_F_DEAD)
				continue;
			switch (fa->fa_type) {
			case RTN_UNICAST:
			case RTN_LOCAL:
			case RTN_BROADCAST:
			case RTN_ANYCAST:
			case RTN_MULTICAST:
				for (int sel = 0; sel < fi->fib_nhs; sel++) {
					const struct fib_nh *nh = &fi->fib_nh[sel];
					if (nh->nh_flags & RTNH_F_DEAD)
						continue;
					if (!flp->out_ifindex || flp->out_ifindex == nh->nh_oif) {
						res->nh_sel = (u8)sel;
						goto found;
					}
				}
				continue;
			default:
				return -EINVAL;
			}
		}
		return err;
	found:
		res->prefixlen = (u8)prefixlen;
		res->type = fa->fa_type;
		res->scope = fa->fa_scope;
		res->fi = fi;
		atomic_inc(&fi->fib_clntref);
		return 0;
	}
	return 1;
}

KAPI __be32 __fib_res_prefsrc(struct fib_result *res)
{
	return inet_select_addr(FIB_RES_DEV(*res), FIB_RES_GW(*res), res->scope);
}

// Weighted round robin: each next hop is chosen as often as its weight
// within a round of the record's total weight.
KAPI void fib_select_multipath(const struct flowi *, struct fib_result *res)
{
	struct fib_info *fi = res->fi;
	if (fi->fib_power <= 0) {
		int power = 0;
		for (int i = 0; i < fi->fib_nhs; i++) {
			struct fib_nh *nh = &fi->fib_nh[i];
			if (!(nh->nh_flags & RTNH_F_DEAD)) {
				power += nh->nh_weight;
				nh->nh_power = nh->nh_weight;
			}
		}
		fi->fib_power = power;
		if (power <= 0) {
			res->nh_sel = 0;
			return;
		}
	}
	int w = (int)(jiffies % (unsigned long)fi->fib_power);
	for (int i = 0; i < fi->fib_nhs; i++) {
		struct fib_nh *nh = &fi->fib_nh[i];
		if (!(nh->nh_flags & RTNH_F_DEAD) && nh->nh_power) {
			if ((w -= nh->nh_power) <= 0) {
				nh->nh_power--;
				fi->fib_power--;
				res->nh_sel = (u8)i;
				return;
			}
		}
	}
	res->nh_sel = 0;
}

// A device went down (or an address went away): its next hops die, and
// records with no live hop left die with them. Returns how many died.
KAPI int fib_sync_down(struct net *net, __be32 local, struct net_device *dev, int force)
{
	int ret = 0;
	int scope = force > 1 ? -1 : RT_SCOPE_NOWHERE;
	struct fib_info *fi;
	list_for_each_entry(fi, &net_ipv4(net)->fib_info_list, fib_list) {
		if (local && fi->fib_prefsrc == local) {
			fi->fib_flags |= RTNH_F_DEAD;
			ret++;
			continue;
		}
		if (!dev)
			continue;
		int dead = 0;
		for (int i = 0; i < fi->fib_nhs; i++) {
			struct fib_nh *nh = &fi->fib_nh[i];
			if (nh->nh_flags & RTNH_F_DEAD)
				dead++;
			else if (nh->nh_dev == dev && nh->nh_scope != scope) {
				nh->nh_flags |= RTNH_F_DEAD;
				fi->fib_power -= nh->nh_power;
				nh->nh_power = 0;
				dead++;
			}
			// The device goes: the record holding it must go, whatever
			// its other hops (a hop dead since the device went down
			// holds it too).
			if (force > 1 && nh->nh_dev == dev) {
				dead = fi->fib_nhs;
				break;
			}
		}
		if (dead == fi->fib_nhs) {
			fi->fib_flags |= RTNH_F_DEAD;
			ret++;
		}
	}
	return ret;
}

KAPI int fib_sync_up(struct net_device *dev)
{
	int ret = 0;
	if (!(dev->flags & IFF_UP))
		return 0;
	struct fib_info *fi;
	list_for_each_entry(fi, &net_ipv4(dev_net(dev))->fib_info_list, fib_list) {
		int alive = 0;
		for (int i = 0; i < fi->fib_nhs; i++) {
			struct fib_nh *nh = &fi->fib_nh[i];
			if (!(nh->nh_flags & RTNH_F_DEAD)) {
				alive++;
				continue;
			}
			if (nh->nh_dev == dev && __in_dev_get(dev)) {
				nh->nh_flags &= ~RTNH_F_DEAD;
				alive++;
			}
		}
		if (alive > 0 && (fi->fib_flags & RTNH_F_DEAD)) {
			fi->fib_flags &= ~RTNH_F_DEAD;
			fi->fib_power = 0;
			ret++;
		}
	}
	return ret;
}

template <typename T> static int put(struct sk_buff *skb, int type, T v) { return nla_put(skb, type, sizeof(T), &v); }

KAPI int fib_dump_info(struct sk_buff *skb, u32 pid, u32 seq, int event, u32 tb_id, u8 type, u8 scope, __be32 dst,
		       int dst_len, u8 tos, struct fib_info *fi, unsigned flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, event, sizeof(struct rtmsg), (int)flags);
	if (!nlh)
		return -EMSGSIZE;
	auto *rtm = (struct rtmsg *)nlmsg_data(nlh);
	*rtm = {AF_INET, (u8)dst_len, 0, tos, (u8)(tb_id < 256 ? tb_id : RT_TABLE_UNSPEC), (u8)fi->fib_protocol,
		scope, type, fi->fib_flags & RTNH_F_DEAD};
	if (put<u32>(skb, RTA_TABLE, tb_id) < 0 || (rtm->rtm_dst_len && put<__be32>(skb, RTA_DST, dst) < 0) ||
	    (fi->fib_priority && put<u32>(skb, RTA_PRIORITY, fi->fib_priority) < 0) ||
	    (fi->fib_prefsrc && put<__be32>(skb, RTA_PREFSRC, fi->fib_prefsrc) < 0))
		goto cancel;
	if (rtnetlink_put_metrics(skb, fi->fib_metrics) < 0)
		goto cancel;
	if (fi->fib_nhs == 1) {
		if (fi->fib_nh[0].nh_gw && put<__be32>(skb, RTA_GATEWAY, fi->fib_nh[0].nh_gw) < 0)
			goto cancel;
		if (fi->fib_nh[0].nh_oif && put<u32>(skb, RTA_OIF, (u32)fi->fib_nh[0].nh_oif) < 0)
			goto cancel;
		if (fi->fib_nh[0].nh_tclassid && put<u32>(skb, RTA_FLOW, fi->fib_nh[0].nh_tclassid) < 0)
			goto cancel;
	} else {
		struct nlattr *mp = nla_nest_start(skb, RTA_MULTIPATH);
		if (!mp)
			goto cancel;
		for (int i = 0; i < fi->fib_nhs; i++) {
			const struct fib_nh *nh = &fi->fib_nh[i];
			auto *rtnh = (struct rtnexthop *)nla_reserve_nohdr(skb, sizeof(struct rtnexthop));
			if (!rtnh)
				goto cancel;
			unsigned char *start = (unsigned char *)rtnh;
			rtnh->rtnh_flags = (u8)(nh->nh_flags & 0xFF);
			rtnh->rtnh_hops = (u8)(nh->nh_weight - 1);
			rtnh->rtnh_ifindex = nh->nh_dev ? nh->nh_dev->ifindex : 0;
			if (nh->nh_gw && put<__be32>(skb, RTA_GATEWAY, nh->nh_gw) < 0)
				goto cancel;
			if (nh->nh_tclassid && put<u32>(skb, RTA_FLOW, nh->nh_tclassid) < 0)
				goto cancel;
			rtnh->rtnh_len = (unsigned short)(skb->tail - start);
		}
		nla_nest_end(skb, mp);
	}
	return nlmsg_end(skb, nlh);
cancel:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

KAPI void rtmsg_fib(int event, __be32 key, int dst_len, u8 tos, u8 type, u8 scope, u32 tb_id, struct fib_info *fi,
		    struct fib_config *cfg, unsigned nlm_flags)
{
	struct net *net = fi->fib_net;
	struct sk_buff *skb = nlmsg_new(NLMSG_ALIGN(sizeof(struct rtmsg)) + 256 + fi->fib_nhs * 32, GFP_KERNEL);
	if (!skb) {
		rtnl_set_sk_err(net, RTNLGRP_IPV4_ROUTE, -ENOBUFS);
		return;
	}
	u32 seq = cfg ? cfg->fc_nlseq : 0, pid = cfg ? cfg->fc_nlpid : 0;
	int err = fib_dump_info(skb, pid, seq, event, tb_id, type, scope, key, dst_len, tos, fi, nlm_flags);
	if (err < 0) {
		kfree_skb(skb);
		rtnl_set_sk_err(net, RTNLGRP_IPV4_ROUTE, err);
		return;
	}
	rtnl_notify(skb, net, pid, RTNLGRP_IPV4_ROUTE, nullptr, GFP_KERNEL);
}
