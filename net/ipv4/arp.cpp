// ARP: next-hop IPv4 addresses to link-layer addresses on devices with
// link headers, as the IPv4 family of the neighbour tables. Routes bind
// an entry for their next hop; the table's state machine resolves it
// with the requests sent here, and received requests and replies confirm
// it. Requests for local addresses (and, with proxy_arp or a published
// proxy entry, for addresses routed elsewhere) are answered and teach the
// sender's address. Every environment has its own copy of the table.
#include <net/ip.h>
#include <kavix/netfilter.h>
#include <net/route.h>
#include <net/neighbour.h>
#include <net/dst.h>
#include <net/net_namespace.h>
#include <kavix/netdevice.h>
#include <kavix/etherdevice.h>
#include <kavix/inetdevice.h>
#include <kavix/if_arp.h>
#include <kavix/if_ether.h>
#include <kavix/rtmsg.h>
#include <kavix/jhash.h>
#include <kavix/seq_file.h>
#include <kavix/proc_fs.h>
#include <kavix/fs.h>
#include <kavix/notifier.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <kavix/jiffies.h>
#include <kavix/err.h>
#include <kavix/rtnetlink.h>
#include <kavix/uaccess.h>
#include <kavix/capability.h>
#include <kavix/sockios.h>
#include <kavix/in.h>
#include "internal.h"

static __be32 neigh_ip(const struct neighbour *n)
{
	__be32 ip;
	memcpy(&ip, n->key, 4);
	return ip;
}

static u32 arp_hash(const void *pkey, const struct net_device *dev, u32 rnd)
{
	u32 key;
	memcpy(&key, pkey, 4);
	return jhash_2words(key, (u32)dev->ifindex, rnd);
}

enum { NET_IPV4 = 5, NET_IPV4_NEIGH = 17 };

static int arp_constructor(struct neighbour *neigh);
static void parp_redo(struct sk_buff *skb);

// The record every environment's table is copied from.
static struct neigh_table arp_tbl = {
	.next = nullptr,
	.family = AF_INET,
	.entry_size = sizeof(struct neighbour) + 4,
	.key_len = 4,
	.hash = arp_hash,
	.constructor = arp_constructor,
	.pconstructor = nullptr,
	.pdestructor = nullptr,
	.proxy_redo = parp_redo,
	.id = "arp_cache",
	.parms = {
		.dev = nullptr,
		.next = nullptr,
		.neigh_setup = nullptr,
		.neigh_cleanup = nullptr,
		.tbl = &arp_tbl,
		.sysctl_table = nullptr,
		.dead = 0,
		.refcnt = {0},
		.base_reachable_time = 30 * HZ,
		.retrans_time = 1 * HZ,
		.gc_stale_time = 60 * HZ,
		.reachable_time = 30 * HZ,
		.delay_first_probe_time = 5 * HZ,
		.unres_qlen = 3,
		.ucast_solicit = 3,
		.app_solicit = 0,
		.mcast_solicit = 3,
		.anycast_delay = 1 * HZ,
		.proxy_delay = (8 * HZ) / 10,
		.proxy_qlen = 64,
		.locktime = 1 * HZ,
	},
	.gc_interval = 30 * HZ,
	.gc_thresh1 = 128,
	.gc_thresh2 = 512,
	.gc_thresh3 = 1024,
};

static void arp_solicit(struct neighbour *neigh, struct sk_buff *skb);
static void arp_error_report(struct neighbour *neigh, struct sk_buff *skb);

static const struct neigh_ops arp_generic_ops = {
	.family = AF_INET,
	.solicit = arp_solicit,
	.error_report = arp_error_report,
	.output = neigh_resolve_output,
	.connected_output = neigh_connected_output,
	.hh_output = dev_queue_xmit,
	.queue_xmit = dev_queue_xmit,
};

static const struct neigh_ops arp_hh_ops = {
	.family = AF_INET,
	.solicit = arp_solicit,
	.error_report = arp_error_report,
	.output = neigh_resolve_output,
	.connected_output = neigh_resolve_output,
	.hh_output = dev_queue_xmit,
	.queue_xmit = dev_queue_xmit,
};

static const struct neigh_ops arp_direct_ops = {
	.family = AF_INET,
	.solicit = nullptr,
	.error_report = nullptr,
	.output = dev_queue_xmit,
	.connected_output = dev_queue_xmit,
	.hh_output = dev_queue_xmit,
	.queue_xmit = dev_queue_xmit,
};

KAPI const struct neigh_ops arp_broken_ops = {
	.family = AF_INET,
	.solicit = arp_solicit,
	.error_report = arp_error_report,
	.output = neigh_compat_output,
	.connected_output = neigh_compat_output,
	.hh_output = dev_queue_xmit,
	.queue_xmit = dev_queue_xmit,
};

static struct neigh_table *arp_table_of_net(struct net *net) { return net_ipv4(net)->arp; }
static struct neigh_table *arp_table_of(const struct net_device *dev) { return arp_table_of_net(dev_net(dev)); }

KAPI int arp_mc_map(__be32 addr, u8 *haddr, struct net_device *dev, int dir)
{
	u32 a = ntohl(addr);
	switch (dev->type) {
	case ARPHRD_ETHER:
	case ARPHRD_IEEE802:
	case ARPHRD_FDDI:
		haddr[0] = 0x01;
		haddr[1] = 0x00;
		haddr[2] = 0x5e;
		haddr[3] = (u8)((a >> 16) & 0x7F);
		haddr[4] = (u8)(a >> 8);
		haddr[5] = (u8)a;
		return 0;
	case ARPHRD_IEEE802_TR: {
		static const u8 functional[6] = {0xc0, 0x00, 0x00, 0x04, 0x00, 0x00};
		memcpy(haddr, functional, 6);
		return 0;
	}
	case ARPHRD_INFINIBAND: {
		static const u8 prefix[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0x12, 0x40, 0x1b};
		memcpy(haddr, prefix, 8);
		memset(haddr + 8, 0, 8);
		haddr[16] = (u8)((a >> 24) & 0x0f);
		haddr[17] = (u8)(a >> 16);
		haddr[18] = (u8)(a >> 8);
		haddr[19] = (u8)a;
		return 0;
	}
	default:
		if (dir) {
			memcpy(haddr, dev->broadcast, dev->addr_len);
			return 0;
		}
	}
	return -EINVAL;
}

static int arp_constructor(struct neighbour *neigh)
{
	struct net_device *dev = neigh->dev;
	__be32 addr = neigh_ip(neigh);
	neigh->type = (u8)inet_addr_type(dev_net(dev), addr);
	struct in_device *idev = __in_dev_get(dev);
	if (!idev)
		return -EINVAL;
	if (idev->arp_parms) {
		neigh_parms_put(neigh->parms);
		neigh->parms = neigh_parms_clone(idev->arp_parms);
	}
	if (!dev->header_ops) {
		neigh->state = NUD_NOARP;
		neigh->ops = &arp_direct_ops;
		neigh->output = neigh->ops->queue_xmit;
		return 0;
	}
	if (dev->type == ARPHRD_AX25 || dev->type == ARPHRD_ROSE || dev->type == ARPHRD_NETROM) {
		neigh->ops = &arp_broken_ops;
		neigh->output = neigh->ops->output;
		return 0;
	}
	if (neigh->type == RTN_MULTICAST) {
		neigh->state = NUD_NOARP;
		(void)arp_mc_map(addr, neigh->hw_addr, dev, 1);
	} else if (dev->flags & (IFF_NOARP | IFF_LOOPBACK)) {
		neigh->state = NUD_NOARP;
		memcpy(neigh->hw_addr, dev->address, dev->addr_len);
	} else if (neigh->type == RTN_BROADCAST || (dev->flags & IFF_POINTOPOINT)) {
		neigh->state = NUD_NOARP;
		memcpy(neigh->hw_addr, dev->broadcast, dev->addr_len);
	}
	neigh->ops = dev->header_ops->cache ? &arp_hh_ops : &arp_generic_ops;
	neigh->output = (neigh->state & NUD_VALID) ? neigh->ops->connected_output : neigh->ops->output;
	return 0;
}

static void arp_error_report(struct neighbour *, struct sk_buff *skb)
{
	struct dst_entry *dst = skb->dst;
	if (dst && dst->ops->link_failure)
		dst->ops->link_failure(skb);
	kfree_skb(skb);
}

KAPI int arp_bind_neighbour(struct dst_entry *dst)
{
	struct net_device *dev = dst->dev;
	if (!dev)
		return -EINVAL;
	if (dst->neighbour)
		return 0;
	// No ATM module ever publishes a table here: such devices use the
	// environment's own table like every other.
	struct neigh_table *tbl = arp_table_of(dev);
	if (!tbl)
		return -EINVAL;
	__be32 nexthop = dst_rtable(dst)->rt_gateway;
	if (dev->flags & (IFF_LOOPBACK | IFF_POINTOPOINT))
		nexthop = 0;
	struct neighbour *n = neigh_lookup(tbl, &nexthop, dev);
	if (!n) {
		n = neigh_create(tbl, &nexthop, dev);
		if (IS_ERR(n))
			return (int)PTR_ERR(n);
	}
	dst->neighbour = n;
	return 0;
}

// For link layers that rebuild a header after the fact: the hardware
// address of the packet's next hop, or 1 when the packet waits on the
// entry (or was dropped) until it resolves.
KAPI int arp_find(unsigned char *haddr, struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	if (!skb->dst) {
		printk(KERN_DEBUG "arp_find is called with dst==NULL\n");
		kfree_skb(skb);
		return 1;
	}
	__be32 paddr = skb_rtable(skb)->rt_gateway;
	switch (inet_addr_type(dev_net(dev), paddr)) {
	case RTN_LOCAL:
		printk(KERN_DEBUG "ARP: arp called for own IP address\n");
		memcpy(haddr, dev->address, dev->addr_len);
		return 0;
	case RTN_MULTICAST:
		(void)arp_mc_map(paddr, haddr, dev, 1);
		return 0;
	case RTN_BROADCAST:
		memcpy(haddr, dev->broadcast, dev->addr_len);
		return 0;
	default:
		break;
	}
	struct neigh_table *tbl = arp_table_of(dev);
	struct neighbour *n = tbl ? neigh_lookup(tbl, &paddr, dev) : nullptr;
	if (!n && tbl) {
		n = neigh_create(tbl, &paddr, dev);
		if (IS_ERR(n))
			n = nullptr;
	}
	if (!n) {
		kfree_skb(skb);
		return 1;
	}
	n->used = jiffies;
	int pending = 1;
	if ((n->state & NUD_VALID) || !neigh_event_send(n, skb)) {
		ReadBhGuard g(&n->lock);
		memcpy(haddr, n->hw_addr, dev->addr_len);
		pending = 0;
	}
	neigh_release(n);
	return pending;
}

// ---- packets ----

static int arp_hdr_len(const struct net_device *dev) { return (int)sizeof(struct arphdr) + (dev->addr_len + 4) * 2; }

static struct sk_buff *arp_create(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
				  const unsigned char *dest_hw, const unsigned char *src_hw,
				  const unsigned char *target_hw)
{
	struct sk_buff *skb = alloc_skb((unsigned)arp_hdr_len(dev) + LL_RESERVED_SPACE(dev), GFP_ATOMIC);
	if (!skb)
		return nullptr;
	skb_reserve(skb, LL_RESERVED_SPACE(dev));
	skb_reset_network_header(skb);
	auto *arp = (struct arphdr *)skb_put(skb, (unsigned)arp_hdr_len(dev));
	skb->dev = dev;
	skb->protocol = htons(ETH_P_ARP);
	if (!src_hw)
		src_hw = dev->address;
	if (!dest_hw)
		dest_hw = dev->broadcast;
	if (dev_hard_header(skb, dev, (unsigned short)ptype, dest_hw, src_hw, skb->len) < 0) {
		kfree_skb(skb);
		return nullptr;
	}
	switch (dev->type) {
	case ARPHRD_FDDI:
		arp->ar_hrd = htons(ARPHRD_ETHER);
		break;
	case ARPHRD_IEEE802_TR:
		arp->ar_hrd = htons(ARPHRD_IEEE802);
		break;
	default:
		arp->ar_hrd = htons(dev->type);
	}
	arp->ar_pro = htons(ETH_P_IP);
	arp->ar_hln = dev->addr_len;
	arp->ar_pln = 4;
	arp->ar_op = htons((u16)type);
	auto *p = (unsigned char *)(arp + 1);
	memcpy(p, src_hw, dev->addr_len);
	p += dev->addr_len;
	memcpy(p, &src_ip, 4);
	p += 4;
	if (target_hw)
		memcpy(p, target_hw, dev->addr_len);
	else
		memset(p, 0, dev->addr_len);
	p += dev->addr_len;
	memcpy(p, &dest_ip, 4);
	return skb;
}

KAPI void arp_send(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
		   const unsigned char *dest_hw, const unsigned char *src_hw, const unsigned char *target_hw)
{
	if (dev->flags & IFF_NOARP)
		return;
	struct sk_buff *skb = arp_create(type, ptype, dest_ip, dev, src_ip, dest_hw, src_hw, target_hw);
	if (!skb)
		return;
	ipv4_count(dev_net(dev), type == ARPOP_REQUEST ? ARP_Requests : ARP_Replies);
	arp_xmit(skb);
}

KAPI void arp_xmit(struct sk_buff *skb) { NF_HOOK(NF_ARP, NF_ARP_OUT, skb, nullptr, skb->dev, dev_queue_xmit); }

// A request for the entry's address; skb is the packet waiting for it
// (or none). The first ucast_solicit probes of a known entry go to its
// cached address, the rest are broadcast.
static void arp_solicit(struct neighbour *n, struct sk_buff *skb)
{
	struct net_device *dev = n->dev;
	struct in_device *idev = __in_dev_get(dev);
	__be32 target = neigh_ip(n), saddr = 0;
	if (!idev)
		return;
	int announce = IN_DEV_MAXCONF(idev, arp_announce);
	__be32 src = skb ? ip_hdr(skb)->saddr : 0;
	if (src && announce != 2) {
		if (inet_addr_type(dev_net(dev), src) == RTN_LOCAL &&
		    (announce != 1 || inet_addr_onlink(idev, target, src)))
			saddr = src;
	}
	if (!saddr)
		saddr = inet_select_addr(dev, target, RT_SCOPE_LINK);
	int probes = atomic_read(&n->probes) - n->parms->ucast_solicit;
	unsigned char dst_ha[MAX_ADDR_LEN];
	const unsigned char *dst_hw = nullptr;
	if (probes < 0) {
		if (!(n->state & NUD_VALID))
			printk(KERN_DEBUG "trying to ucast probe in NUD_INVALID\n");
		read_lock_bh(&n->lock);
		memcpy(dst_ha, n->hw_addr, dev->addr_len);
		read_unlock_bh(&n->lock);
		dst_hw = dst_ha;
	} else if (probes - n->parms->app_solicit < 0) {
		return; // an application answers these
	}
	arp_send(ARPOP_REQUEST, ETH_P_ARP, target, dev, saddr, dst_hw, dev->address, nullptr);
}

// arp_filter: answer only when this device is the one the answer to the
// sender would leave by.
static bool arp_filter(__be32 sip, __be32 tip, struct net_device *dev)
{
	struct flowi fl = {};
	fl.daddr = sip;
	fl.saddr = tip;
	struct rtable *rt;
	if (ip_route_output_key(dev_net(dev), &rt, &fl))
		return true;
	bool other = rt->dst.dev != dev;
	if (other)
		linux_mib_count(dev_net(dev), ArpFilter);
	ip_rt_put(rt);
	return other;
}

// Proxy ARP between media: a medium_id of 0 always proxies, -1 never,
// any other only toward a device of another (known) medium.
static bool arp_fwd_proxy(struct in_device *idev, const struct rtable *rt)
{
	if (!IN_DEV_ORCONF(idev, proxy_arp))
		return false;
	int imi = idev->cnf.medium_id;
	if (imi == 0)
		return true;
	if (imi == -1)
		return false;
	const struct in_device *out = __in_dev_get(rt->dst.dev);
	int omi = out ? out->cnf.medium_id : 0;
	return omi != imi && omi != -1;
}

// Whether to stay silent about tip (arp_ignore 1: only for addresses of
// the receiving device; 2: and only from a sender on their subnet; 3: not
// for host-scope addresses of any device).
static bool arp_ignore(struct in_device *idev, __be32 sip, __be32 tip)
{
	const struct net_device *dev = idev->dev;
	int scope;
	switch (IN_DEV_MAXCONF(idev, arp_ignore)) {
	case 0:
		return false;
	case 1:
		sip = 0;
		scope = RT_SCOPE_HOST;
		break;
	case 2:
		scope = RT_SCOPE_HOST;
		break;
	case 3:
		sip = 0;
		scope = RT_SCOPE_LINK;
		dev = nullptr;
		break;
	case 8:
		return true;
	default:
		return false;
	}
	return !inet_confirm_addr(dev_net(idev->dev), dev, sip, tip, scope);
}

static int arp_process(struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	struct in_device *idev = in_dev_get(dev);
	auto *arp = (struct arphdr *)skb->network_header;
	if (!idev)
		goto out;
	{
		auto *p = (unsigned char *)(arp + 1);
		const unsigned char *sha = p, *tha;
		__be32 sip, tip;
		memcpy(&sip, p + dev->addr_len, 4);
		tha = p + dev->addr_len + 4;
		memcpy(&tip, tha + dev->addr_len, 4);
		u16 op = ntohs(arp->ar_op);
		if ((op != ARPOP_REQUEST && op != ARPOP_REPLY) || ipv4_is_loopback(tip) || ipv4_is_multicast(tip))
			goto drop;
		struct net *net = dev_net(dev);
		// Address probes (sender 0.0.0.0) get an answer, nothing more.
		if (sip == 0) {
			if (op == ARPOP_REQUEST && inet_addr_type(net, tip) == RTN_LOCAL && !arp_ignore(idev, sip, tip))
				arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->address, sha);
			goto out;
		}
		struct neigh_table *tbl = net_ipv4(net)->arp;
		if (op == ARPOP_REQUEST && ip_route_input(skb, tip, sip, 0, dev) == 0) {
			struct rtable *rt = skb_rtable(skb);
			if (rt->rt_type == RTN_LOCAL) {
				struct neighbour *n = neigh_event_ns(tbl, sha, &sip, dev);
				if (n) {
					if (!arp_ignore(idev, sip, tip) &&
					    !(IN_DEV_ORCONF(idev, arp_filter) && arp_filter(sip, tip, dev)))
						arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->address, sha);
					neigh_release(n);
				}
				goto out;
			}
			// Proxy: a unicast route for tip that leaves by another
			// device than the request came in on.
			if (idev->cnf.forwarding && rt->rt_type == RTN_UNICAST && rt->dst.dev != dev &&
			    (arp_fwd_proxy(idev, rt) || pneigh_lookup(tbl, &tip, dev, 0))) {
				struct neighbour *n = neigh_event_ns(tbl, sha, &sip, dev);
				if (n)
					neigh_release(n);
				if ((NEIGH_CB(skb)->flags & LOCALLY_ENQUEUED) || skb->packet_kind == PACKET_HOST ||
				    tbl->parms.proxy_delay == 0) {
					arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->address, sha);
				} else {
					pneigh_enqueue(tbl, &tbl->parms, skb);
					in_dev_put(idev);
					return 0;
				}
				goto out;
			}
		}
		// Anything else only updates an entry we already have (a request
		// for another host too: its sender may have moved); the lock
		// time keeps the first of several answers.
		struct neighbour *n = neigh_lookup(tbl, &sip, dev);
		// With arp_accept an unsolicited reply from a unicast sender is
		// learnt too.
		if (!n && op == ARPOP_REPLY && ipv4_devconf_all(net)->arp_accept &&
		    inet_addr_type(net, sip) == RTN_UNICAST) {
			n = neigh_create(tbl, &sip, dev);
			if (IS_ERR(n))
				n = nullptr;
		}
		if (n) {
			unsigned override = time_after(jiffies, n->updated + (unsigned long)n->parms->locktime);
			u8 state = (op == ARPOP_REPLY && skb->packet_kind == PACKET_HOST) ? NUD_REACHABLE : NUD_STALE;
			(void)neigh_update(n, sha, state, override ? NEIGH_UPDATE_F_OVERRIDE : 0);
			neigh_release(n);
		}
		goto out;
	}
drop:
	ipv4_count(dev_net(dev), ARP_Dropped);
out:
	if (idev)
		in_dev_put(idev);
	kfree_skb(skb);
	return 0;
}

KAPI int arp_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *)
{
	if (!pskb_may_pull(skb, (unsigned)arp_hdr_len(dev)))
		goto freeskb;
	{
		skb_reset_network_header(skb);
		auto *arp = (struct arphdr *)skb->network_header;
		if (arp->ar_hln != dev->addr_len || (dev->flags & IFF_NOARP) || skb->packet_kind == PACKET_OTHERHOST ||
		    skb->packet_kind == PACKET_LOOPBACK || arp->ar_pln != 4)
			goto freeskb;
		// Ethernet-like devices take either Ethernet or 802 hardware types.
		bool ethlike = dev->type == ARPHRD_ETHER || dev->type == ARPHRD_IEEE802 || dev->type == ARPHRD_FDDI ||
			       dev->type == ARPHRD_IEEE802_TR;
		u16 hrd = ntohs(arp->ar_hrd);
		if (arp->ar_pro != htons(ETH_P_IP) ||
		    (ethlike ? hrd != ARPHRD_ETHER && hrd != ARPHRD_IEEE802 : hrd != dev->type))
			goto freeskb;
		if (skb_shared(skb)) {
			struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
			kfree_skb(skb);
			if (!(skb = nskb))
				return NET_RX_DROP;
		}
		memset(IPCB(skb), 0, sizeof(struct inet_skb_parm));
		return NF_HOOK(NF_ARP, NF_ARP_IN, skb, dev, nullptr, arp_process);
	}
freeskb:
	ipv4_count(dev_net(dev), ARP_Dropped);
	kfree_skb(skb);
	return 0;
}

KAPI void arp_ifdown(struct net_device *dev)
{
	struct neigh_table *tbl = arp_table_of(dev);
	if (tbl)
		neigh_ifdown(tbl, dev);
}

// A proxied request back from the delay queue.
static void parp_redo(struct sk_buff *skb) { arp_process(skb); }

// ---- The administrative ioctls ----

namespace {

bool arp_admin_capable(void) { return capable(CAP_NET_ADMIN) || capable(CAP_VE_ADMIN); }

__be32 sin_addr_of(const struct sockaddr *sa) { return ((const struct sockaddr_in *)sa)->sin_addr.s_addr; }

// proxy_arp in the environment's "all" record, or on the device.
int arp_set_proxy_flag(struct net *net, struct net_device *dev, int on)
{
	if (!dev) {
		ipv4_devconf_all(net)->proxy_arp = on;
		return 0;
	}
	struct in_device *idev = in_dev_get(dev);
	if (!idev)
		return -ENXIO;
	idev->cnf.proxy_arp = on;
	in_dev_put(idev);
	return 0;
}

// The device a request for this address leaves by: an on-link route.
int arp_route_dev(struct net *net, __be32 ip, struct net_device **devp)
{
	struct flowi fl = {};
	fl.daddr = ip;
	fl.tos = 1; // on link
	struct rtable *rt;
	int err = ip_route_output_key(net, &rt, &fl);
	if (err)
		return err;
	*devp = rt->dst.dev;
	ip_rt_put(rt);
	return *devp ? 0 : -EINVAL;
}

int arp_req_set_public(struct net *net, struct arpreq *r, struct net_device *dev)
{
	__be32 ip = sin_addr_of(&r->arp_pa), mask = sin_addr_of(&r->arp_netmask);
	if (mask && mask != htonl(0xFFFFFFFF))
		return -EINVAL;
	if (!dev && (r->arp_flags & ATF_COM)) {
		dev = dev_getbyhwaddr(net, r->arp_ha.sa_family, r->arp_ha.sa_data);
		if (!dev)
			return -ENODEV;
	}
	if (mask)
		return pneigh_lookup(arp_table_of_net(net), &ip, dev, 1) ? 0 : -ENOBUFS;
	return arp_set_proxy_flag(net, dev, 1);
}

int arp_req_set(struct net *net, struct arpreq *r, struct net_device *dev)
{
	if (r->arp_flags & ATF_PUBL)
		return arp_req_set_public(net, r, dev);
	__be32 ip = sin_addr_of(&r->arp_pa);
	if (r->arp_flags & ATF_PERM)
		r->arp_flags |= ATF_COM;
	if (!dev) {
		int err = arp_route_dev(net, ip, &dev);
		if (err)
			return err;
	}
	switch (dev->type) {
	case ARPHRD_FDDI:
		// FDDI takes Ethernet and 802 addresses for its own.
		if (r->arp_ha.sa_family != ARPHRD_FDDI && r->arp_ha.sa_family != ARPHRD_ETHER &&
		    r->arp_ha.sa_family != ARPHRD_IEEE802)
			return -EINVAL;
		break;
	default:
		if (r->arp_ha.sa_family != dev->type)
			return -EINVAL;
		break;
	}
	struct neighbour *n = neigh_lookup(arp_table_of(dev), &ip, dev);
	if (!n) {
		n = neigh_create(arp_table_of(dev), &ip, dev);
		if (IS_ERR(n))
			return (int)PTR_ERR(n);
	}
	u8 state = (r->arp_flags & ATF_PERM) ? NUD_PERMANENT : NUD_STALE;
	int err = neigh_update(n, (r->arp_flags & ATF_COM) ? (const u8 *)r->arp_ha.sa_data : nullptr, state,
			       NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
	neigh_release(n);
	return err;
}

int arp_req_get(struct arpreq *r, struct net_device *dev)
{
	__be32 ip = sin_addr_of(&r->arp_pa);
	struct neighbour *n = neigh_lookup(arp_table_of(dev), &ip, dev);
	if (!n)
		return -ENXIO;
	{
		ReadBhGuard g(&n->lock);
		memcpy(r->arp_ha.sa_data, n->hw_addr, dev->addr_len);
		r->arp_flags = (n->state & NUD_PERMANENT) ? ATF_PERM | ATF_COM : (n->state & NUD_VALID) ? ATF_COM : 0;
	}
	neigh_release(n);
	r->arp_ha.sa_family = dev->type;
	strlcpy(r->arp_dev, dev->name, sizeof(r->arp_dev));
	return 0;
}

int arp_req_delete(struct net *net, struct arpreq *r, struct net_device *dev)
{
	__be32 ip = sin_addr_of(&r->arp_pa);
	if (r->arp_flags & ATF_PUBL) {
		__be32 mask = sin_addr_of(&r->arp_netmask);
		if (mask == htonl(0xFFFFFFFF))
			return pneigh_delete(arp_table_of_net(net), &ip, dev);
		if (mask)
			return -EINVAL;
		return arp_set_proxy_flag(net, dev, 0);
	}
	if (!dev) {
		int err = arp_route_dev(net, ip, &dev);
		if (err)
			return err;
	}
	struct neighbour *n = neigh_lookup(arp_table_of(dev), &ip, dev);
	if (!n)
		return -ENXIO;
	int err = -ENXIO;
	if (!(n->state & NUD_NOARP))
		err = neigh_update(n, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
	neigh_release(n);
	return err;
}

} // namespace

KAPI int arp_ioctl(struct net *net, unsigned int cmd, void *arg)
{
	switch (cmd) {
	case SIOCDARP:
	case SIOCSARP:
		if (!arp_admin_capable())
			return -EPERM;
		break;
	case SIOCGARP:
		break;
	default:
		return -EINVAL;
	}
	struct arpreq r;
	if (copy_from_user(&r, arg, sizeof(r)))
		return -EFAULT;
	if (r.arp_pa.sa_family != AF_INET)
		return -EPFNOSUPPORT;
	if (!(r.arp_flags & ATF_PUBL) && (r.arp_flags & (ATF_NETMASK | ATF_DONTPUB)))
		return -EINVAL;
	if (!(r.arp_flags & ATF_NETMASK))
		((struct sockaddr_in *)&r.arp_netmask)->sin_addr.s_addr = htonl(0xFFFFFFFF);

	RtnlGuard rtnl;
	struct net_device *dev = nullptr;
	r.arp_dev[sizeof(r.arp_dev) - 1] = 0;
	if (r.arp_dev[0]) {
		dev = __dev_get_by_name(net, r.arp_dev);
		if (!dev)
			return -ENODEV;
		if (!r.arp_ha.sa_family)
			r.arp_ha.sa_family = dev->type;
		if ((r.arp_flags & ATF_COM) && r.arp_ha.sa_family != dev->type)
			return -EINVAL;
	} else if (cmd == SIOCGARP) {
		return -ENODEV;
	}
	switch (cmd) {
	case SIOCDARP:
		return arp_req_delete(net, &r, dev);
	case SIOCSARP:
		return arp_req_set(net, &r, dev);
	default: {
		int err = arp_req_get(&r, dev);
		if (!err && copy_to_user(arg, &r, sizeof(r)))
			err = -EFAULT;
		return err;
	}
	}
}

// ---- /proc/net/arp ----

static void arp_format_hw(char *hbuf, size_t size, const unsigned char *ha, int len)
{
	int k = 0;
	hbuf[0] = 0;
	for (int j = 0; j < len && j < 9; j++)
		k += snprintf(hbuf + k, size - (size_t)k, "%s%02X", j ? ":" : "", ha[j]);
}

static void arp_show_entry(struct seq_file *seq, struct neighbour *n)
{
	char hbuf[3 * 9 + 1];
	read_lock(&n->lock);
	arp_format_hw(hbuf, sizeof(hbuf), n->hw_addr, n->dev->addr_len);
	unsigned flags = (n->state & NUD_PERMANENT) ? 0x06 : (n->state & NUD_VALID) ? 0x02 : 0;
	read_unlock(&n->lock);
	__be32 ip = neigh_ip(n);
	char tbuf[16];
	snprintf(tbuf, sizeof(tbuf), "%u.%u.%u.%u", NIPQUAD(ip));
	seq_printf(seq, "%-16s 0x%-10x0x%-10x%s     *        %s\n", tbuf, n->dev->type, flags, hbuf, n->dev->name);
}

static void arp_show_proxy(struct seq_file *seq, struct pneigh_entry *n)
{
	__be32 ip;
	memcpy(&ip, n->key, 4);
	char tbuf[16];
	snprintf(tbuf, sizeof(tbuf), "%u.%u.%u.%u", NIPQUAD(ip));
	seq_printf(seq, "%-16s 0x%-10x0x%-10x%s     *        %s\n", tbuf, n->dev ? n->dev->type : 0, 0x0cu,
		   "00:00:00:00:00:00", n->dev ? n->dev->name : "*");
}

static void *arp_seq_start(struct seq_file *seq, loff_t *pos)
{
	return neigh_seq_start(seq, pos, net_ipv4(seq_file_net(seq))->arp, NEIGH_SEQ_SKIP_NOARP);
}

static int arp_seq_show(struct seq_file *seq, void *v)
{
	auto *state = (struct neigh_seq_state *)seq->private_;
	if (v == SEQ_START_TOKEN)
		seq_puts(seq, "IP address       HW type     Flags       HW address            Mask     Device\n");
	else if (state->flags & NEIGH_SEQ_IS_PNEIGH)
		arp_show_proxy(seq, (struct pneigh_entry *)v);
	else
		arp_show_entry(seq, (struct neighbour *)v);
	return 0;
}

static const struct seq_operations arp_seq_ops = {
	.start = arp_seq_start,
	.stop = neigh_seq_stop,
	.next = neigh_seq_next,
	.show = arp_seq_show,
};

static int arp_seq_open(struct inode *inode, struct file *file)
{
	return seq_open_net(inode, file, &arp_seq_ops, sizeof(struct neigh_seq_state));
}

static const struct file_operations arp_seq_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = arp_seq_open,
	.release = seq_release_net,
};

// The environment's table: a copy of the host's record (of the template
// before the host has one), so copies share the host's entry cache.
KAPI int arp_net_init(struct net *net)
{
	struct neigh_table *from = init_net.ipv4 && init_net.ipv4->arp ? init_net.ipv4->arp : &arp_tbl;
	auto *tbl = (struct neigh_table *)kmalloc(sizeof(struct neigh_table), GFP_KERNEL);
	if (!tbl)
		return -ENOMEM;
	memcpy(tbl, from, sizeof(struct neigh_table));
	tbl->parms.tbl = tbl;
	int err = neigh_table_init(tbl);
	if (err) {
		kfree(tbl);
		return err;
	}
	net_ipv4(net)->arp = tbl;
	err = neigh_sysctl_register(nullptr, &tbl->parms, NET_IPV4, NET_IPV4_NEIGH, "ipv4", nullptr, nullptr);
	if (err) {
		neigh_table_clear(tbl);
		kfree(tbl);
		net_ipv4(net)->arp = nullptr;
		return err;
	}
	if (!proc_net_fops_create(net, "arp", 0444, &arp_seq_fops)) {
		neigh_sysctl_unregister(&tbl->parms);
		neigh_table_clear(tbl);
		kfree(tbl);
		net_ipv4(net)->arp = nullptr;
		return -ENOMEM;
	}
	return 0;
}

KAPI int arp_dev_parms_alloc(struct in_device *idev)
{
	struct neigh_table *tbl = arp_table_of(idev->dev);
	if (!tbl)
		return 0;
	idev->arp_parms = neigh_parms_alloc(idev->dev, tbl);
	if (!idev->arp_parms)
		return -ENOMEM;
	(void)neigh_sysctl_register(idev->dev, idev->arp_parms, NET_IPV4, NET_IPV4_NEIGH, "ipv4", nullptr, nullptr);
	return 0;
}

KAPI void arp_dev_parms_release(struct in_device *idev)
{
	struct neigh_parms *p = idev->arp_parms;
	if (!p)
		return;
	idev->arp_parms = nullptr;
	neigh_sysctl_unregister(p);
	neigh_parms_release(p->tbl, p);
}

KAPI void arp_dev_parms_rename(struct in_device *idev)
{
	if (!idev->arp_parms)
		return;
	neigh_sysctl_unregister(idev->arp_parms);
	(void)neigh_sysctl_register(idev->dev, idev->arp_parms, NET_IPV4, NET_IPV4_NEIGH, "ipv4", nullptr, nullptr);
}

KAPI void arp_net_exit(struct net *net)
{
	struct neigh_table *tbl = net_ipv4(net)->arp;
	proc_net_remove(net, "arp");
	neigh_sysctl_unregister(&tbl->parms);
	neigh_table_clear(tbl);
	net_ipv4(net)->arp = nullptr;
	kfree(tbl);
}

static int arp_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	auto *dev = (struct net_device *)ptr;
	if (event == NETDEV_CHANGEADDR) {
		struct neigh_table *tbl = arp_table_of(dev);
		if (tbl)
			neigh_changeaddr(tbl, dev);
		rt_cache_flush(dev_net(dev), 0);
	}
	return NOTIFY_DONE;
}

static struct notifier_block arp_netdev_notifier = {.notifier_call = arp_netdev_event};

static struct packet_type arp_packet_type = {
	.type = htons(ETH_P_ARP),
	.dev = nullptr,
	.func = arp_rcv,
	.gso_segment = nullptr,
	.gso_send_check = nullptr,
	.af_packet_priv = nullptr,
	.list = {},
};

KAPI void arp_init(void)
{
	dev_add_pack(&arp_packet_type);
	if (register_netdevice_notifier(&arp_netdev_notifier))
		printk(KERN_ERR "ARP: cannot watch devices\n");
}
