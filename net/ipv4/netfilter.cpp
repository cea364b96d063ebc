// IPv4's side of the packet filters. A rule that rewrites a locally sent
// packet's addresses or TOS leaves it on a route chosen for the old ones,
// so the route (and the transform bundle on it) is looked up again; a
// queued packet is re-routed only when user space changed those fields.
#include <kavix/netfilter_ipv4.h>
#include <kavix/skbuff.h>
#include <kavix/netdevice.h>
#include <kavix/rtmsg.h>
#include <kavix/init.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/xfrm.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <asm/checksum.h>

namespace {

// The headroom a new output device's link header needs.
int grow_headroom(struct sk_buff *skb)
{
	unsigned hh = skb->dst->dev->hard_header_len;
	if (skb_headroom(skb) < hh && pskb_expand_head(skb, (int)(hh - skb_headroom(skb)), 0, GFP_ATOMIC))
		return -1;
	return 0;
}

struct net *skb_net(const struct sk_buff *skb)
{
	if (skb->dst && skb->dst->dev)
		return dev_net(skb->dst->dev);
	if (skb->owner_sock)
		return skb->owner_sock->sk_net;
	return &init_net;
}

struct ip_route_key {
	u8 tos;
	__be32 daddr;
	__be32 saddr;
};

} // namespace

KAPI int ip_route_me_harder(struct sk_buff *skb, unsigned addr_type)
{
	const struct iphdr *iph = ip_hdr(skb);
	struct net *net = skb_net(skb);
	unsigned type = inet_addr_type(net, iph->saddr);
	if (!addr_type)
		addr_type = type;
	struct rtable *rt;
	if (addr_type == RTN_LOCAL) {
		struct flowi fl = {};
		fl.daddr = iph->daddr;
		if (type == RTN_LOCAL)
			fl.saddr = iph->saddr;
		fl.tos = (u8)(iph->tos & 0x1E);
		fl.out_ifindex = skb->owner_sock ? skb->owner_sock->sk_bound_ifindex : 0;
		fl.mark = skb->mark;
		if (ip_route_output_key(net, &rt, &fl))
			return -1;
		dst_release(skb->dst);
		skb->dst = &rt->dst;
	} else {
		// A foreign source (a reset sent for another host): route it as
		// if it came in on the device that leads to that source, so a
		// reverse-path check there holds.
		struct flowi fl = {};
		fl.daddr = iph->saddr;
		if (ip_route_output_key(net, &rt, &fl))
			return -1;
		struct dst_entry *odst = skb->dst;
		if (ip_route_input(skb, iph->daddr, iph->saddr, (u8)(iph->tos & 0x1E), rt->dst.dev)) {
			skb->dst = odst;
			ip_rt_put(rt);
			return -1;
		}
		ip_rt_put(rt);
		dst_release(odst);
	}
	if (skb->dst->error)
		return -1;
	// A transformed packet re-applying policy would be transformed again.
	if (!(IPCB(skb)->flags & IPSKB_XFRM_TRANSFORMED)) {
		struct flowi fl;
		if (xfrm_decode_session(skb, &fl, AF_INET) == 0 && xfrm_lookup(&skb->dst, &fl, skb->owner_sock, 0))
			return -1;
	}
	return grow_headroom(skb);
}

KAPI int ip_xfrm_me_harder(struct sk_buff *skb)
{
	if (IPCB(skb)->flags & IPSKB_XFRM_TRANSFORMED)
		return 0;
	struct flowi fl;
	if (xfrm_decode_session(skb, &fl, AF_INET) < 0)
		return -1;
	struct dst_entry *dst = skb->dst;
	if (dst->xfrm)
		dst = ((struct xfrm_dst *)dst)->route;
	dst_hold(dst);
	if (xfrm_lookup(&dst, &fl, skb->owner_sock, 0) < 0)
		return -1;
	dst_release(skb->dst);
	skb->dst = dst;
	return grow_headroom(skb);
}

KAPI u16 nf_ip_checksum(struct sk_buff *skb, unsigned int hook, unsigned int dataoff, u8 protocol)
{
	const struct iphdr *iph = ip_hdr(skb);
	switch (skb->checksum_state) {
	case CHECKSUM_UNNECESSARY:
	case CHECKSUM_PARTIAL:
		return 0;
	case CHECKSUM_COMPLETE:
		if (hook != NF_IP_PRE_ROUTING && hook != NF_IP_LOCAL_IN)
			return 0;
		if ((protocol == 0 && !csum_fold(skb->checksum)) ||
		    !csum_tcpudp_magic(iph->saddr, iph->daddr, (unsigned short)(skb->len - dataoff), protocol,
				       skb->checksum)) {
			skb->checksum_state = CHECKSUM_UNNECESSARY;
			return 0;
		}
		break;
	}
	skb->checksum = protocol ? csum_tcpudp_nofold(iph->saddr, iph->daddr, (unsigned short)(skb->len - dataoff),
						      protocol, 0)
				 : 0;
	return csum_fold(skb_checksum(skb, (int)dataoff, (int)(skb->len - dataoff), skb->checksum));
}

namespace {

static_assert(sizeof(struct ip_route_key) == 12, "the core keeps 12 bytes with a queued packet");

void nf_ip_saveroute(const struct sk_buff *skb, struct nf_info *info)
{
	if (info->hook != NF_IP_LOCAL_OUT)
		return;
	auto *key = (struct ip_route_key *)(info + 1);
	const struct iphdr *iph = ip_hdr(skb);
	key->tos = iph->tos;
	key->daddr = iph->daddr;
	key->saddr = iph->saddr;
}

int nf_ip_reroute(struct sk_buff *skb, const struct nf_info *info)
{
	if (info->hook != NF_IP_LOCAL_OUT)
		return 0;
	auto *key = (const struct ip_route_key *)(info + 1);
	const struct iphdr *iph = ip_hdr(skb);
	if (iph->tos == key->tos && iph->daddr == key->daddr && iph->saddr == key->saddr)
		return 0;
	return ip_route_me_harder(skb, 0);
}

struct nf_afinfo nf_ip_afinfo = {
	.family = AF_INET,
	.checksum = nf_ip_checksum,
	.saveroute = nf_ip_saveroute,
	.reroute = nf_ip_reroute,
	.route_key_size = sizeof(struct ip_route_key),
};

int ipv4_netfilter_initcall(void) { return ipv4_netfilter_init(); }
device_initcall(ipv4_netfilter_initcall);

} // namespace

KAPI int ipv4_netfilter_init(void) { return nf_register_afinfo(&nf_ip_afinfo); }
KAPI void ipv4_netfilter_fini(void) { nf_unregister_afinfo(&nf_ip_afinfo); }
