// The IPv4 route cache and the route lookups: cached routes keyed by
// destination, source, device, TOS and mark (and environment), made on a
// miss from the FIB; their expiry and collection, per-environment
// flushes, and the feedback of redirects and path-MTU reports.
#include <net/route.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/dst.h>
#include <net/neighbour.h>
#include <kavix/netdevice.h>
#include <kavix/inetdevice.h>
#include <kavix/rtnetlink.h>
#include <kavix/if_ether.h>
#include <kavix/jhash.h>
#include <kavix/random32.h>
#include <kavix/mm.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <kavix/timer.h>
#include <kavix/init.h>
#include <kavix/net_ratelimit.h>
#include <kavix/sprintf.h>

#define IP_MAX_MTU 0xFFF0
static constexpr int ip_rt_min_pmtu = 512 + 20 + 20;
static constexpr unsigned long ip_rt_mtu_expires = 10 * 60 * HZ;
static constexpr int ip_rt_min_advmss = 256;
static constexpr int ip_rt_redirect_number = 9;
static constexpr unsigned long ip_rt_redirect_load = HZ / 50;
static constexpr unsigned long ip_rt_redirect_silence = (HZ / 50) << (9 + 1);
static constexpr unsigned long ip_rt_gc_timeout = 300 * HZ;
static constexpr unsigned long ip_rt_gc_interval = 60 * HZ;

struct rt_hash_bucket {
	struct rtable *chain;
};
static struct rt_hash_bucket *rt_hash_table;
static unsigned rt_hash_mask, rt_hash_log;
static spinlock_t rt_hash_locks[256];
static u32 rt_hash_rnd;
static int ip_rt_max_size;
static unsigned long rhash_entries;
static struct timer_list rt_expire_timer;

static spinlock_t *rt_hash_lock_addr(unsigned h) { return &rt_hash_locks[h & 255]; }

static unsigned rt_hash(__be32 daddr, __be32 saddr, int idx)
{
	return jhash_3words((u32)daddr, (u32)saddr, (u32)idx, rt_hash_rnd) & rt_hash_mask;
}

static int set_rhash_entries(char *str)
{
	if (!str)
		return 0;
	rhash_entries = simple_strtoul(str, &str, 0);
	return 1;
}
__setup("rhash_entries=", set_rhash_entries);

static int ipv4_dst_gc(void);
static struct dst_entry *ipv4_dst_check(struct dst_entry *dst, u32 cookie);
static void ipv4_dst_destroy(struct dst_entry *dst);
static void ipv4_dst_ifdown(struct dst_entry *dst, struct net_device *dev, int how);
static struct dst_entry *ipv4_negative_advice(struct dst_entry *dst);
static void ipv4_link_failure(struct sk_buff *skb);
static void ip_rt_update_pmtu(struct dst_entry *dst, u32 mtu);

static struct dst_ops ipv4_dst_ops = {
	.family = AF_INET,
	.protocol = htons(ETH_P_IP),
	.gc_thresh = 0,
	.gc = ipv4_dst_gc,
	.check = ipv4_dst_check,
	.destroy = ipv4_dst_destroy,
	.ifdown = ipv4_dst_ifdown,
	.negative_advice = ipv4_negative_advice,
	.link_failure = ipv4_link_failure,
	.update_pmtu = ip_rt_update_pmtu,
	.entry_size = sizeof(struct rtable),
	.entries = ATOMIC_INIT(0),
	.kmem_cachep = nullptr,
};

static bool rt_valuable(const struct rtable *rth)
{
	return (rth->rt_flags & (RTCF_REDIRECTED | RTCF_NOTIFY)) || rth->dst.expires;
}

// Unlinked and unused: the destination cache frees it once unreferenced.
static void rt_free(struct rtable *rt) { __dst_free(&rt->dst); }

static bool rt_may_expire(const struct rtable *rth, unsigned long tmo)
{
	if (atomic_read(&rth->dst.__refcnt))
		return false;
	if (rth->dst.expires && time_after_eq(jiffies, rth->dst.expires))
		return true;
	return time_after_eq(jiffies, rth->dst.lastuse + (rt_valuable(rth) ? tmo * 2 : tmo));
}

// Removes the environment's entries (none: every one) that match.
template <typename Pred> static int rt_remove_if(Pred pred)
{
	int removed = 0;
	for (unsigned h = 0; h <= rt_hash_mask; h++) {
		struct rtable *gone = nullptr;
		spin_lock_bh(rt_hash_lock_addr(h));
		for (struct rtable **rthp = &rt_hash_table[h].chain, *rth; (rth = *rthp) != nullptr;) {
			if (pred(rth)) {
				*rthp = (struct rtable *)rth->dst.next;
				rth->dst.next = (struct dst_entry *)gone;
				gone = rth;
				removed++;
			} else {
				rthp = (struct rtable **)&rth->dst.next;
			}
		}
		spin_unlock_bh(rt_hash_lock_addr(h));
		while (gone) {
			struct rtable *next = (struct rtable *)gone->dst.next;
			rt_free(gone);
			gone = next;
		}
	}
	return removed;
}

KAPI void rt_cache_flush(struct net *net, int)
{
	if (!rt_hash_table)
		return;
	rt_remove_if([net](struct rtable *rth) { return !net || rth->net == net; });
}

KAPI int rt_cache_entries(struct net *net)
{
	int n = 0;
	for (unsigned h = 0; h <= rt_hash_mask; h++) {
		spin_lock_bh(rt_hash_lock_addr(h));
		for (struct rtable *rth = rt_hash_table[h].chain; rth; rth = (struct rtable *)rth->dst.next)
			n += rth->net == net;
		spin_unlock_bh(rt_hash_lock_addr(h));
	}
	return n;
}

static void rt_check_expire(unsigned long)
{
	rt_remove_if([](struct rtable *rth) { return rt_may_expire(rth, ip_rt_gc_timeout); });
	mod_timer(&rt_expire_timer, jiffies + ip_rt_gc_interval);
}

// Over the threshold: drop the idle entries, then any unreferenced one;
// refuse a new entry (1) while the cache stays over its maximum.
static int ipv4_dst_gc(void)
{
	rt_remove_if([](struct rtable *rth) { return rt_may_expire(rth, HZ); });
	if (atomic_read(&ipv4_dst_ops.entries) < ip_rt_max_size)
		return 0;
	rt_remove_if([](struct rtable *rth) { return !atomic_read(&rth->dst.__refcnt); });
	if (atomic_read(&ipv4_dst_ops.entries) < ip_rt_max_size)
		return 0;
	if (net_ratelimit())
		printk(KERN_WARNING "dst cache overflow\n");
	return 1;
}

static struct dst_entry *ipv4_dst_check(struct dst_entry *dst, u32)
{
	return dst->obsolete ? nullptr : dst;
}

static void ipv4_dst_destroy(struct dst_entry *dst)
{
	struct rtable *rt = dst_rtable(dst);
	if (rt->idev) {
		in_dev_put(rt->idev);
		rt->idev = nullptr;
	}
}

static void ipv4_dst_ifdown(struct dst_entry *dst, struct net_device *dev, int how)
{
	struct rtable *rt = dst_rtable(dst);
	struct net_device *lo = dev_net(dev)->loopback_dev;
	if (rt->idev && rt->idev->dev == dev && lo && dev != lo && how) {
		struct in_device *loopback_idev = in_dev_get(lo);
		if (loopback_idev) {
			in_dev_put(rt->idev);
			rt->idev = loopback_idev;
		}
	}
}

static bool rt_key_equal(const struct flowi *a, const struct flowi *b)
{
	return a->daddr == b->daddr && a->saddr == b->saddr && a->iif == b->iif && a->oif == b->oif &&
	       a->mark == b->mark && a->tos == b->tos;
}

static void rt_del(unsigned hash, struct rtable *rt)
{
	spin_lock_bh(rt_hash_lock_addr(hash));
	for (struct rtable **rthp = &rt_hash_table[hash].chain, *aux; (aux = *rthp) != nullptr;
	     rthp = (struct rtable **)&aux->dst.next) {
		if (aux == rt) {
			*rthp = (struct rtable *)aux->dst.next;
			spin_unlock_bh(rt_hash_lock_addr(hash));
			ip_rt_put(rt);
			rt_free(rt);
			return;
		}
	}
	spin_unlock_bh(rt_hash_lock_addr(hash));
	ip_rt_put(rt);
}

// A socket's route that failed it: an expired or redirected route goes.
static struct dst_entry *ipv4_negative_advice(struct dst_entry *dst)
{
	struct rtable *rt = dst_rtable(dst);
	if (!rt)
		return nullptr;
	if (dst->obsolete) {
		ip_rt_put(rt);
		return nullptr;
	}
	if ((rt->rt_flags & RTCF_REDIRECTED) || rt->dst.expires) {
		rt_del(rt_hash(rt->fl.daddr, rt->fl.saddr, rt->fl.oif), rt);
		return nullptr;
	}
	return dst;
}

static void ipv4_link_failure(struct sk_buff *skb)
{
	icmp_send(skb, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, 0);
	if (skb->dst)
		skb->dst->expires = jiffies;
}


static void ip_rt_update_pmtu(struct dst_entry *dst, u32 mtu)
{
	if (dst_mtu(dst) > mtu && mtu >= 68 && !(dst->metrics[RTAX_LOCK - 1] & (1 << RTAX_MTU))) {
		if (mtu < (u32)ip_rt_min_pmtu) {
			mtu = ip_rt_min_pmtu;
			dst->metrics[RTAX_LOCK - 1] |= 1 << RTAX_MTU;
		}
		dst->metrics[RTAX_MTU - 1] = mtu;
		dst->expires = jiffies + ip_rt_mtu_expires;
		if (!dst->expires)
			dst->expires = 1;
		call_netevent_notifiers(NETEVENT_PMTU_UPDATE, dst);
	}
}

// Enters a new route; an equal entry made meanwhile wins. The caller's
// reference moves to the result.
static int rt_intern_hash(unsigned hash, struct rtable *rt, struct rtable **rp)
{
	if (rt->rt_type == RTN_UNICAST || rt->fl.iif == 0) {
		int err = arp_bind_neighbour(&rt->dst);
		if (err) {
			ip_rt_put(rt);
			rt_free(rt);
			return err;
		}
	}
	spin_lock_bh(rt_hash_lock_addr(hash));
	for (struct rtable **rthp = &rt_hash_table[hash].chain, *rth; (rth = *rthp) != nullptr;
	     rthp = (struct rtable **)&rth->dst.next) {
		if (rth->net == rt->net && rt_key_equal(&rth->fl, &rt->fl)) {
			// Move it to the front and use it.
			*rthp = (struct rtable *)rth->dst.next;
			rth->dst.next = (struct dst_entry *)rt_hash_table[hash].chain;
			rt_hash_table[hash].chain = rth;
			dst_hold(&rth->dst);
			rth->dst.__use++;
			rth->dst.lastuse = jiffies;
			spin_unlock_bh(rt_hash_lock_addr(hash));
			ip_rt_put(rt);
			rt_free(rt);
			*rp = rth;
			return 0;
		}
	}
	rt->dst.next = (struct dst_entry *)rt_hash_table[hash].chain;
	rt_hash_table[hash].chain = rt;
	spin_unlock_bh(rt_hash_lock_addr(hash));
	*rp = rt;
	return 0;
}

KAPI void ip_rt_put(struct rtable *rt)
{
	if (rt)
		dst_release(&rt->dst);
}

static struct rtable *rt_alloc(struct net *net, const struct flowi *key, struct net_device *dev)
{
	auto *rth = (struct rtable *)dst_alloc(&ipv4_dst_ops);
	if (!rth)
		return nullptr;
	atomic_set(&rth->dst.__refcnt, 1);
	rth->dst.flags = DST_HOST;
	rth->fl = *key;
	rth->net = net;
	rth->dst.dev = dev;
	dev_hold(dev);
	rth->idev = in_dev_get(dev);
	return rth;
}

static void rt_set_nexthop(struct rtable *rt, struct fib_result *res)
{
	struct fib_info *fi = res->fi;
	if (fi) {
		if (FIB_RES_GW(*res) && FIB_RES_NH(*res).nh_scope == RT_SCOPE_LINK)
			rt->rt_gateway = FIB_RES_GW(*res);
		memcpy(rt->dst.metrics, fi->fib_metrics, sizeof(rt->dst.metrics));
		if (fi->fib_mtu == 0) {
			rt->dst.metrics[RTAX_MTU - 1] = rt->dst.dev->mtu;
			if ((rt->dst.metrics[RTAX_LOCK - 1] & (1 << RTAX_MTU)) && rt->rt_gateway != rt->rt_dst &&
			    rt->dst.dev->mtu > 576)
				rt->dst.metrics[RTAX_MTU - 1] = 576;
		}
	} else {
		rt->dst.metrics[RTAX_MTU - 1] = rt->dst.dev->mtu;
	}
	if (rt->dst.metrics[RTAX_MTU - 1] > IP_MAX_MTU)
		rt->dst.metrics[RTAX_MTU - 1] = IP_MAX_MTU;
	if (rt->dst.metrics[RTAX_ADVMSS - 1] == 0) {
		u32 mss = rt->dst.dev->mtu - 40;
		rt->dst.metrics[RTAX_ADVMSS - 1] = mss < (u32)ip_rt_min_advmss ? ip_rt_min_advmss : mss;
	}
	if (rt->dst.metrics[RTAX_ADVMSS - 1] > 65535 - 40)
		rt->dst.metrics[RTAX_ADVMSS - 1] = 65535 - 40;
	rt->rt_type = res->type;
}

static int ip_rt_bug(struct sk_buff *skb)
{
	if (net_ratelimit())
		printk(KERN_DEBUG "ip_rt_bug: %u.%u.%u.%u -> %u.%u.%u.%u, %s\n", NIPQUAD(ip_hdr(skb)->saddr),
		       NIPQUAD(ip_hdr(skb)->daddr), skb->dev ? skb->dev->name : "?");
	kfree_skb(skb);
	return 0;
}

// A route with an error (unreachable, prohibited) answers with ICMP.
static int ip_error(struct sk_buff *skb)
{
	struct rtable *rt = skb_rtable(skb);
	int code;
	switch (rt->dst.error) {
	case EHOSTUNREACH:
		code = ICMP_HOST_UNREACH;
		break;
	case EACCES:
		code = ICMP_PKT_FILTERED;
		break;
	default:
		code = ICMP_NET_UNREACH;
		break;
	}
	if (xrlim_allow(&rt->dst, HZ))
		icmp_send(skb, ICMP_DEST_UNREACH, code, 0);
	kfree_skb(skb);
	return 0;
}

// ---- output ----

static int ip_route_output_slow(struct net *net, struct rtable **rp, const struct flowi *oldflp)
{
	struct flowi fl = {};
	fl.daddr = oldflp->daddr;
	fl.saddr = oldflp->saddr;
	fl.tos = RT_TOS(oldflp->tos);
	fl.scope = (oldflp->tos & 1) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE; // RTO_ONLINK
	fl.iif = net->loopback_dev ? net->loopback_dev->ifindex : 1;
	fl.oif = oldflp->oif;
	fl.mark = oldflp->mark;
	struct fib_result res = {};
	struct net_device *dev_out = nullptr;
	unsigned flags = 0;
	int err;
	bool free_res = false;

	if (oldflp->saddr) {
		if (ipv4_is_multicast(oldflp->saddr) || ipv4_is_lbcast(oldflp->saddr) ||
		    ipv4_is_zeronet(oldflp->saddr))
			return -EINVAL;
		dev_out = ip_dev_find(net, oldflp->saddr);
		if (!dev_out)
			return -EINVAL;
		if (!oldflp->oif && (ipv4_is_local_multicast(oldflp->daddr) || ipv4_is_lbcast(oldflp->daddr))) {
			fl.oif = dev_out->ifindex;
			goto make_route;
		}
		dev_put(dev_out);
		dev_out = nullptr;
	}
	if (oldflp->oif) {
		dev_out = dev_get_by_index(net, oldflp->oif);
		if (!dev_out)
			return -ENODEV;
		if (!__in_dev_get(dev_out)) {
			dev_put(dev_out);
			return -ENODEV;
		}
		if (ipv4_is_local_multicast(oldflp->daddr) || ipv4_is_lbcast(oldflp->daddr)) {
			if (!fl.saddr)
				fl.saddr = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
			goto make_route;
		}
		if (!fl.saddr) {
			if (ipv4_is_multicast(oldflp->daddr))
				fl.saddr = inet_select_addr(dev_out, 0, fl.scope);
			else if (!oldflp->daddr)
				fl.saddr = inet_select_addr(dev_out, 0, RT_SCOPE_HOST);
		}
	}
	if (!fl.daddr) {
		fl.daddr = fl.saddr;
		if (!fl.daddr)
			fl.daddr = fl.saddr = htonl(INADDR_LOOPBACK);
		if (dev_out)
			dev_put(dev_out);
		dev_out = net->loopback_dev;
		dev_hold(dev_out);
		fl.oif = dev_out->ifindex;
		res.type = RTN_LOCAL;
		flags |= RTCF_LOCAL;
		goto make_route;
	}
	if (fib_lookup(net, &fl, &res)) {
		res.fi = nullptr;
		if (oldflp->oif) {
			// No route but a device given: take the destination as
			// directly connected.
			if (!fl.saddr)
				fl.saddr = inet_select_addr(dev_out, 0, RT_SCOPE_LINK);
			res.type = RTN_UNICAST;
			goto make_route;
		}
		if (dev_out)
			dev_put(dev_out);
		return -ENETUNREACH;
	}
	free_res = true;
	if (res.type == RTN_LOCAL) {
		if (!fl.saddr)
			fl.saddr = fl.daddr;
		if (dev_out)
			dev_put(dev_out);
		dev_out = net->loopback_dev;
		dev_hold(dev_out);
		fl.oif = dev_out->ifindex;
		fib_res_put(&res);
		free_res = false;
		flags |= RTCF_LOCAL;
		goto make_route;
	}
	if (res.fi->fib_nhs > 1 && fl.oif == 0)
		fib_select_multipath(&fl, &res);
	if (!fl.saddr)
		fl.saddr = FIB_RES_PREFSRC(res);
	if (dev_out)
		dev_put(dev_out);
	dev_out = FIB_RES_DEV(res);
	dev_hold(dev_out);
	fl.oif = dev_out->ifindex;

make_route: {
	unsigned type = res.type;
	if (ipv4_is_loopback(fl.saddr) && !(dev_out->flags & IFF_LOOPBACK)) {
		err = -EINVAL;
		goto out;
	}
	if (ipv4_is_lbcast(fl.daddr))
		type = RTN_BROADCAST;
	else if (ipv4_is_multicast(fl.daddr))
		type = RTN_MULTICAST;
	else if (ipv4_is_zeronet(fl.daddr)) {
		err = -EINVAL;
		goto out;
	}
	if (dev_out->flags & IFF_LOOPBACK)
		flags |= RTCF_LOCAL;
	if (type == RTN_BROADCAST) {
		flags |= RTCF_BROADCAST | RTCF_LOCAL;
		if (free_res) {
			fib_res_put(&res);
			free_res = false;
		}
	} else if (type == RTN_MULTICAST) {
		flags |= RTCF_MULTICAST | RTCF_LOCAL;
	}
	struct rtable *rth = rt_alloc(net, oldflp, dev_out);
	err = -ENOBUFS;
	if (!rth)
		goto out;
	rth->rt_dst = fl.daddr;
	rth->rt_src = fl.saddr;
	rth->rt_iif = oldflp->oif ? oldflp->oif : dev_out->ifindex;
	rth->rt_gateway = fl.daddr;
	rth->rt_spec_dst = fl.saddr;
	rth->rt_flags = flags;
	rth->dst.output = ip_output;
	if (flags & RTCF_LOCAL) {
		rth->dst.input = ip_local_deliver;
		rth->rt_spec_dst = fl.daddr;
	}
	if ((flags & (RTCF_BROADCAST | RTCF_MULTICAST)) && !(dev_out->flags & IFF_LOOPBACK))
		rth->dst.output = ip_mc_output;
	res.type = (u8)type;
	rt_set_nexthop(rth, &res);
	err = rt_intern_hash(rt_hash(oldflp->daddr, oldflp->saddr, oldflp->oif), rth, rp);
}
out:
	if (free_res)
		fib_res_put(&res);
	if (dev_out)
		dev_put(dev_out);
	return err;
}

KAPI int ip_route_output_key(struct net *net, struct rtable **rp, struct flowi *flp)
{
	unsigned hash = rt_hash(flp->daddr, flp->saddr, flp->oif);
	spin_lock_bh(rt_hash_lock_addr(hash));
	for (struct rtable *rth = rt_hash_table[hash].chain; rth; rth = (struct rtable *)rth->dst.next) {
		if (rth->fl.iif == 0 && rth->net == net && rth->fl.daddr == flp->daddr && rth->fl.saddr == flp->saddr &&
		    rth->fl.oif == flp->oif && rth->fl.mark == flp->mark &&
		    !((rth->fl.tos ^ flp->tos) & (IPTOS_RT_MASK | 1))) {
			rth->dst.lastuse = jiffies;
			dst_hold(&rth->dst);
			rth->dst.__use++;
			spin_unlock_bh(rt_hash_lock_addr(hash));
			*rp = rth;
			return 0;
		}
	}
	spin_unlock_bh(rt_hash_lock_addr(hash));
	int err = ip_route_output_slow(net, rp, flp);
	if (err == 0) {
		if (!flp->saddr)
			flp->saddr = (*rp)->rt_src;
		if (!flp->daddr)
			flp->daddr = (*rp)->rt_dst;
	}
	return err;
}

// ---- input ----

static void ip_handle_martian_source(struct net_device *dev, __be32 daddr, __be32 saddr)
{
	if (net_ratelimit())
		printk(KERN_WARNING "martian source %u.%u.%u.%u from %u.%u.%u.%u, on dev %s\n", NIPQUAD(daddr),
		       NIPQUAD(saddr), dev->name);
}

static int ip_route_input_slow(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev)
{
	struct net *net = dev_net(dev);
	struct in_device *idev = in_dev_get(dev);
	struct flowi key = {};
	key.daddr = daddr;
	key.saddr = saddr;
	key.tos = tos;
	key.iif = dev->ifindex;
	key.mark = skb->mark;
	struct fib_result res = {};
	unsigned flags = 0;
	__be32 spec_dst = 0;
	int err = -EINVAL;
	bool free_res = false;
	struct rtable *rth;
	unsigned hash = rt_hash(daddr, saddr, dev->ifindex);

	if (!idev)
		return -EINVAL;
	if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr) || ipv4_is_loopback(saddr))
		goto martian_source;
	if (ipv4_is_lbcast(daddr) || (saddr == 0 && daddr == 0))
		goto brd_input;
	if (ipv4_is_zeronet(saddr))
		goto martian_source;
	if (ipv4_is_badclass(daddr) || ipv4_is_zeronet(daddr) || ipv4_is_loopback(daddr))
		goto martian_destination;
	if ((err = fib_lookup(net, &key, &res)) != 0) {
		if (!IN_DEV_ORCONF(idev, forwarding)) {
			err = -EHOSTUNREACH;
			goto done;
		}
		res.fi = nullptr;
		res.type = RTN_UNREACHABLE;
		spec_dst = inet_select_addr(dev, 0, RT_SCOPE_UNIVERSE);
		goto local_input;
	}
	free_res = true;
	if (res.type == RTN_BROADCAST)
		goto brd_input;
	if (res.type == RTN_LOCAL) {
		int r = fib_validate_source(saddr, daddr, tos, net->loopback_dev->ifindex, dev, &spec_dst);
		if (r < 0)
			goto martian_source;
		if (r)
			flags |= RTCF_DIRECTSRC;
		spec_dst = daddr;
		goto local_input;
	}
	if (!IN_DEV_ORCONF(idev, forwarding)) {
		err = -EHOSTUNREACH;
		goto done;
	}
	if (res.type != RTN_UNICAST)
		goto martian_destination;
	{
		// Forwarding.
		if (res.fi->fib_nhs > 1 && key.oif == 0)
			fib_select_multipath(&key, &res);
		struct net_device *out = FIB_RES_DEV(res);
		struct in_device *out_idev = __in_dev_get(out);
		if (!out_idev) {
			err = -EINVAL;
			goto done;
		}
		int r = fib_validate_source(saddr, daddr, tos, out->ifindex, dev, &spec_dst);
		if (r < 0)
			goto martian_source;
		if (r)
			flags |= RTCF_DIRECTSRC;
		if (out == dev && IN_DEV_ORCONF(out_idev, send_redirects) &&
		    inet_addr_onlink(out_idev, saddr, FIB_RES_GW(res)))
			flags |= RTCF_DOREDIRECT;
		rth = rt_alloc(net, &key, out);
		if (!rth) {
			err = -ENOBUFS;
			goto done;
		}
		rth->rt_gateway = daddr;
		rth->rt_dst = daddr;
		rth->rt_src = saddr;
		rth->rt_iif = dev->ifindex;
		rth->rt_spec_dst = spec_dst;
		rth->rt_flags = flags;
		rth->dst.input = ip_forward;
		rth->dst.output = ip_output;
		rt_set_nexthop(rth, &res);
		err = rt_intern_hash(hash, rth, (struct rtable **)&skb->dst);
		goto done;
	}

brd_input:
	if (skb->protocol != htons(ETH_P_IP))
		goto e_inval;
	if (ipv4_is_zeronet(saddr)) {
		spec_dst = inet_select_addr(dev, 0, RT_SCOPE_LINK);
	} else {
		int r = fib_validate_source(saddr, 0, tos, 0, dev, &spec_dst);
		if (r < 0)
			goto martian_source;
		if (r)
			flags |= RTCF_DIRECTSRC;
	}
	flags |= RTCF_BROADCAST;
	res.type = RTN_BROADCAST;

local_input:
	rth = rt_alloc(net, &key, net->loopback_dev);
	if (!rth) {
		err = -ENOBUFS;
		goto done;
	}
	rth->dst.output = ip_rt_bug;
	rth->rt_dst = daddr;
	rth->rt_src = saddr;
	rth->rt_iif = dev->ifindex;
	rth->rt_gateway = daddr;
	rth->rt_spec_dst = spec_dst;
	rth->dst.input = ip_local_deliver;
	rth->rt_flags = flags | RTCF_LOCAL;
	if (res.type == RTN_UNREACHABLE) {
		rth->dst.input = ip_error;
		rth->dst.error = (short)-err;
		rth->rt_flags &= ~RTCF_LOCAL;
	}
	rth->rt_type = res.type;
	rth->dst.metrics[RTAX_MTU - 1] = rth->dst.dev->mtu;
	err = rt_intern_hash(hash, rth, (struct rtable **)&skb->dst);
	goto done;

martian_destination:
	if (net_ratelimit())
		printk(KERN_WARNING "martian destination %u.%u.%u.%u from %u.%u.%u.%u, dev %s\n", NIPQUAD(daddr),
		       NIPQUAD(saddr), dev->name);
e_inval:
	err = -EINVAL;
	goto done;
martian_source:
	ip_handle_martian_source(dev, daddr, saddr);
	err = -EINVAL;
done:
	in_dev_put(idev);
	if (free_res)
		fib_res_put(&res);
	return err;
}

KAPI int ip_route_input(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev)
{
	int iif = dev->ifindex;
	struct net *net = dev_net(dev);
	tos &= IPTOS_RT_MASK;
	unsigned hash = rt_hash(daddr, saddr, iif);
	spin_lock_bh(rt_hash_lock_addr(hash));
	for (struct rtable *rth = rt_hash_table[hash].chain; rth; rth = (struct rtable *)rth->dst.next) {
		if (rth->fl.daddr == daddr && rth->fl.saddr == saddr && rth->fl.iif == iif && rth->fl.oif == 0 &&
		    rth->fl.mark == skb->mark && rth->fl.tos == tos && rth->net == net) {
			rth->dst.lastuse = jiffies;
			dst_hold(&rth->dst);
			rth->dst.__use++;
			spin_unlock_bh(rt_hash_lock_addr(hash));
			skb->dst = &rth->dst;
			return 0;
		}
	}
	spin_unlock_bh(rt_hash_lock_addr(hash));
	return ip_route_input_slow(skb, daddr, saddr, tos, dev);
}

// ---- feedback ----

KAPI void ip_rt_redirect(__be32 old_gw, __be32 daddr, __be32 new_gw, __be32 saddr, struct net_device *dev)
{
	struct in_device *idev = in_dev_get(dev);
	if (!idev)
		return;
	struct net *net = dev_net(dev);
	if (new_gw == old_gw || !IN_DEV_ORCONF(idev, accept_redirects) || ipv4_is_multicast(new_gw) ||
	    ipv4_is_lbcast(new_gw) || ipv4_is_zeronet(new_gw) || !inet_addr_onlink(idev, new_gw, old_gw) ||
	    inet_addr_type(net, new_gw) != RTN_UNICAST) {
		if (net_ratelimit())
			printk(KERN_INFO "Redirect from %u.%u.%u.%u on %s about %u.%u.%u.%u ignored.\n  "
					 "Advised path = %u.%u.%u.%u -> %u.%u.%u.%u\n",
			       NIPQUAD(old_gw), dev->name, NIPQUAD(new_gw), NIPQUAD(saddr), NIPQUAD(daddr));
		in_dev_put(idev);
		return;
	}
	// Each cached output route through old_gw to daddr gets a copy that
	// goes through new_gw instead.
	const int oifs[] = {dev->ifindex, 0};
	for (int oif : oifs) {
		unsigned hash = rt_hash(daddr, saddr, oif);
		struct rtable *old = nullptr;
		spin_lock_bh(rt_hash_lock_addr(hash));
		for (struct rtable *rth = rt_hash_table[hash].chain; rth; rth = (struct rtable *)rth->dst.next) {
			if (rth->fl.daddr == daddr && rth->fl.saddr == saddr && rth->fl.oif == oif && rth->fl.iif == 0 &&
			    rth->rt_gateway == old_gw && rth->dst.dev == dev && rth->net == net &&
			    !(rth->rt_flags & RTCF_LOCAL) && !rth->dst.error) {
				old = rth;
				dst_hold(&old->dst);
				break;
			}
		}
		spin_unlock_bh(rt_hash_lock_addr(hash));
		if (!old)
			continue;
		struct rtable *rt = rt_alloc(net, &old->fl, dev);
		if (!rt) {
			ip_rt_put(old);
			continue;
		}
		rt->rt_flags = old->rt_flags | RTCF_REDIRECTED;
		rt->rt_type = old->rt_type;
		rt->rt_dst = old->rt_dst;
		rt->rt_src = old->rt_src;
		rt->rt_iif = old->rt_iif;
		rt->rt_spec_dst = old->rt_spec_dst;
		rt->rt_gateway = new_gw;
		memcpy(rt->dst.metrics, old->dst.metrics, sizeof(rt->dst.metrics));
		rt->dst.input = old->dst.input;
		rt->dst.output = old->dst.output;
		rt_del(hash, old);
		struct rtable *res;
		if (rt_intern_hash(hash, rt, &res) == 0) {
			struct netevent_redirect ne = {&res->dst, &res->dst};
			call_netevent_notifiers(NETEVENT_REDIRECT, &ne);
			ip_rt_put(res);
		}
	}
	in_dev_put(idev);
}

KAPI unsigned short ip_rt_frag_needed(struct net *net, const struct iphdr *iph, unsigned short new_mtu)
{
	static constexpr unsigned short mtu_plateau[] = {32000, 17914, 8166, 4352, 2002, 1492};
	unsigned short old_mtu = ntohs(iph->tot_len), est_mtu = 0;
	unsigned short mtu = new_mtu;
	if (mtu < 68 || mtu >= old_mtu) {
		// An old router that gives none: the next plateau below.
		if (old_mtu >= 68) {
			mtu = 68;
			for (unsigned short p : mtu_plateau)
				if (old_mtu > p) {
					mtu = p;
					break;
				}
		}
	}
	for (unsigned h = 0; h <= rt_hash_mask; h++) {
		spin_lock_bh(rt_hash_lock_addr(h));
		for (struct rtable *rth = rt_hash_table[h].chain; rth; rth = (struct rtable *)rth->dst.next) {
			if (rth->fl.daddr == iph->daddr && rth->fl.saddr == iph->saddr && rth->fl.iif == 0 &&
			    rth->net == net && !(rth->dst.metrics[RTAX_LOCK - 1] & (1 << RTAX_MTU))) {
				if (mtu < dst_mtu(&rth->dst)) {
					u32 m = mtu < ip_rt_min_pmtu ? (u32)ip_rt_min_pmtu : mtu;
					if (mtu < ip_rt_min_pmtu)
						rth->dst.metrics[RTAX_LOCK - 1] |= 1 << RTAX_MTU;
					rth->dst.metrics[RTAX_MTU - 1] = m;
					rth->dst.expires = jiffies + ip_rt_mtu_expires;
					if (!rth->dst.expires)
						rth->dst.expires = 1;
				}
				est_mtu = (unsigned short)dst_mtu(&rth->dst);
			}
		}
		spin_unlock_bh(rt_hash_lock_addr(h));
	}
	return est_mtu ? est_mtu : new_mtu;
}

// Redirects back off: each one waits twice as long as the one before,
// and after the ninth nothing is sent until the host has been quiet.
KAPI void ip_rt_send_redirect(struct sk_buff *skb)
{
	struct rtable *rt = skb_rtable(skb);
	struct in_device *idev = in_dev_get(rt->dst.dev);
	if (!idev)
		return;
	bool on = IN_DEV_ORCONF(idev, send_redirects);
	in_dev_put(idev);
	if (!on)
		return;
	if (time_after(jiffies, rt->dst.rate_last + ip_rt_redirect_silence))
		rt->dst.rate_tokens = 0;
	if (rt->dst.rate_tokens >= (unsigned long)ip_rt_redirect_number) {
		rt->dst.rate_last = jiffies;
		return;
	}
	if (rt->dst.rate_tokens == 0 ||
	    time_after(jiffies, rt->dst.rate_last + (ip_rt_redirect_load << rt->dst.rate_tokens))) {
		icmp_send(skb, ICMP_REDIRECT, ICMP_REDIR_HOST, rt->rt_gateway);
		rt->dst.rate_last = jiffies;
		++rt->dst.rate_tokens;
	}
}

KAPI void ip_rt_init(void)
{
	rt_hash_rnd = (u32)((num_physpages ^ (num_physpages >> 8)) ^ (jiffies ^ (jiffies >> 7)));
	ipv4_dst_ops.kmem_cachep =
		kmem_cache_create("ip_dst_cache", sizeof(struct rtable), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	rt_hash_table = (struct rt_hash_bucket *)alloc_large_system_hash(
		"IP route cache", sizeof(struct rt_hash_bucket), rhash_entries, num_physpages >= 128 * 1024 ? 15 : 17,
		0, &rt_hash_log, &rt_hash_mask, 0);
	memset(rt_hash_table, 0, (rt_hash_mask + 1) * sizeof(struct rt_hash_bucket));
	for (auto &l : rt_hash_locks)
		spin_lock_init(&l);
	ipv4_dst_ops.gc_thresh = rt_hash_mask + 1;
	ip_rt_max_size = (int)(rt_hash_mask + 1) * 16;
	devinet_init();
	ip_fib_init();
	setup_timer(&rt_expire_timer, rt_check_expire, 0);
	mod_timer(&rt_expire_timer, jiffies + ip_rt_gc_interval + random32() % ip_rt_gc_interval);
}
