// The IPv4 output road: the header of a socket's packet (connections
// and their handshake answers), its checksum and identification, the
// hand-over to the route's next hop (with a copy looped back for local
// broadcast and multicast), and fragmentation to the route's MTU.
#include <kavix/netfilter.h>
#include <net/sock.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/inet_sock.h>
#include <net/dst.h>
#include <net/neighbour.h>
#include <kavix/netdevice.h>
#include <kavix/if_ether.h>
#include <kavix/rtmsg.h>
#include <kavix/errno.h>
#include <kavix/string.h>
#include <asm/checksum.h>
#include "internal.h"

KAPI void ip_send_check(struct iphdr *iph)
{
	iph->check = 0;
	iph->check = ip_fast_csum(iph, iph->ihl);
}

KAPI void ip_select_ident_more(struct iphdr *iph, struct dst_entry *dst, struct sock *sk, int more)
{
	if (!(iph->frag_off & htons(IP_DF))) {
		__ip_select_ident(iph, dst, more);
		return;
	}
	struct inet_sock *inet = sk ? inet_sk(sk) : nullptr;
	if (inet && inet->peer_addr) {
		iph->id = htons(inet->id);
		inet->id = (u16)(inet->id + 1 + more);
	} else {
		iph->id = 0;
	}
}

static int ip_finish_output2(struct sk_buff *skb)
{
	struct dst_entry *dst = skb->dst;
	struct net_device *dev = dst->dev;
	unsigned hh_len = LL_RESERVED_SPACE(dev);
	if (unsigned type = ((struct rtable *)dst)->rt_type; type == RTN_MULTICAST)
		ipv4_count(dev_net(dev), IPSTATS_OutMcastPkts);
	else if (type == RTN_BROADCAST)
		ipv4_count(dev_net(dev), IPSTATS_OutBcastPkts);
	if (unlikely(skb_headroom(skb) < hh_len && dev->header_ops)) {
		struct sk_buff *skb2 = skb_realloc_headroom(skb, hh_len);
		kfree_skb(skb);
		if (!skb2)
			return -ENOMEM;
		skb = skb2;
	}
	if (dst->hh)
		return neigh_hh_output(dst->hh, skb);
	if (dst->neighbour)
		return dst->neighbour->output(skb);
	kfree_skb(skb);
	return -EINVAL;
}

static int ip_finish_output(struct sk_buff *skb)
{
	if (skb->len > dst_mtu(skb->dst) && !skb_is_gso(skb))
		return ip_fragment(skb, ip_finish_output2);
	return ip_finish_output2(skb);
}

KAPI int ip_output(struct sk_buff *skb)
{
	struct net_device *dev = skb->dst->dev;
	ipv4_count(dev_net(dev), IPSTATS_OutRequests);
	skb->dev = dev;
	skb->protocol = htons(ETH_P_IP);
	return NF_HOOK(PF_INET, NF_IP_POST_ROUTING, skb, nullptr, dev, ip_finish_output);
}

// The local copy of a broadcast or multicast this host listens to comes
// back through the receive road as if looped by the device.
static void ip_dev_loopback_xmit(struct sk_buff *skb)
{
	struct sk_buff *newskb = skb_clone(skb, GFP_ATOMIC);
	if (!newskb)
		return;
	skb_reset_link_header(newskb);
	newskb->link_header = newskb->network_header;
	__skb_pull(newskb, (unsigned)(newskb->network_header - newskb->data));
	newskb->packet_kind = PACKET_LOOPBACK;
	newskb->checksum_state = CHECKSUM_UNNECESSARY;
	netif_rx(newskb);
}

KAPI int ip_mc_output(struct sk_buff *skb)
{
	struct rtable *rt = skb_rtable(skb);
	struct net_device *dev = rt->dst.dev;
	ipv4_count(dev_net(dev), IPSTATS_OutRequests);
	skb->dev = dev;
	skb->protocol = htons(ETH_P_IP);
	if (rt->rt_flags & RTCF_MULTICAST) {
		// Members on this host hear it unless the sender turned loop off.
		if ((!skb->owner_sock || inet_sk(skb->owner_sock)->mc_loop) &&
		    ((rt->rt_flags & RTCF_LOCAL) || !(IPCB(skb)->flags & IPSKB_FORWARDED)))
			ip_dev_loopback_xmit(skb);
		if (ip_hdr(skb)->ttl == 0) {
			kfree_skb(skb);
			return 0;
		}
	}
	if ((rt->rt_flags & RTCF_BROADCAST) && !(rt->rt_flags & RTCF_LOCAL && dev->flags & IFF_LOOPBACK))
		ip_dev_loopback_xmit(skb);
	if (skb->len == 0) {
		kfree_skb(skb);
		return 0;
	}
	return NF_HOOK(PF_INET, NF_IP_POST_ROUTING, skb, nullptr, dev, ip_finish_output);
}

int dst_output(struct sk_buff *skb) { return skb->dst->output(skb); }

KAPI int ip_local_out(struct sk_buff *skb)
{
	struct iphdr *iph = ip_hdr(skb);
	iph->tot_len = htons((u16)skb->len);
	ip_send_check(iph);
	return NF_HOOK(PF_INET, NF_IP_LOCAL_OUT, skb, nullptr, skb->dst->dev, dst_output);
}

// Don't fragment: the socket asks for discovery, and wants it on a route
// whose MTU was not fixed by hand.
static bool ip_dont_fragment(const struct inet_sock *inet, const struct rtable *rt)
{
	return inet->pmtudisc == IP_PMTUDISC_DO ||
	       (inet->pmtudisc == IP_PMTUDISC_WANT && !(rt->dst.metrics[RTAX_LOCK - 1] & (1 << RTAX_MTU)));
}

// A route without a hop limit of its own takes its environment's.
static int ip_unicast_ttl(const struct inet_sock *inet, const struct rtable *rt)
{
	if (inet->uc_ttl >= 0)
		return inet->uc_ttl;
	if (u32 limit = rt->dst.metrics[RTAX_HOPLIMIT - 1])
		return (int)limit;
	return net_ipv4(dev_net(rt->dst.dev))->sysctl_ip_default_ttl;
}

static void ip_header(struct sk_buff *skb, struct sock *sk, const struct rtable *rt, int ttl, bool df)
{
	skb_push(skb, sizeof(struct iphdr));
	skb_reset_network_header(skb);
	auto *iph = (struct iphdr *)skb->data;
	iph->version = 4;
	iph->ihl = 5;
	iph->tos = inet_sk(sk)->tos;
	iph->tot_len = htons((u16)skb->len);
	iph->frag_off = df ? htons(IP_DF) : 0;
	iph->ttl = (u8)ttl;
	iph->protocol = sk->sk_protocol;
	iph->saddr = rt->rt_src;
	iph->daddr = rt->rt_dst;
	// A buffer of several segments takes one identification for each.
	int segs = skb_shinfo(skb)->gso_segs;
	ip_select_ident_more(iph, skb->dst, sk, segs > 1 ? segs - 1 : 0);
	skb->protocol = htons(ETH_P_IP);
}

// The same header followed by the socket's options on their way to its
// peer; kept apart so that packets without options pay nothing for them.
static noinline void ip_header_opts(struct sk_buff *skb, struct sock *sk, const struct rtable *rt, int ttl, bool df)
{
	struct ipv4_options *opt = inet_sk(sk)->ip_opts;
	skb_push(skb, opt->opt_len);
	ip_header(skb, sk, rt, ttl, df);
	ip_hdr(skb)->ihl = (u8)(5 + opt->opt_len / 4);
	ip_options_build(skb, opt, inet_sk(sk)->peer_addr, skb_rtable(skb), 0);
}

// The socket's flow: its device, its peer (or the first hop of its source
// route), its source, TOS, protocol and ports.
static struct rtable *ip_queue_route(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);
	const struct ipv4_options *opt = inet->ip_opts;
	struct flowi fl = {};
	fl.out_ifindex = sk->sk_bound_ifindex;
	fl.daddr = opt && opt->srr_off ? opt->final_dst : inet->peer_addr;
	fl.saddr = inet->saddr;
	fl.tos = RT_TOS(inet->tos);
	if (sock_flag(sk, SOCK_LOCALROUTE))
		fl.scope = RT_SCOPE_LINK;
	fl.proto = sk->sk_protocol;
	fl.uli_u.ports.sport = inet->sport;
	fl.uli_u.ports.dport = inet->dport;
	struct rtable *rt;
	return ip_route_output_flow(sk->sk_net, &rt, &fl, sk, 0) ? nullptr : rt;
}

// The soft error lets a connection that times out for want of a route
// say why.
KAPI int ip_queue_xmit(struct sk_buff *skb, int ipfragok)
{
	struct sock *sk = skb->owner_sock;
	struct inet_sock *inet = inet_sk(sk);
	struct rtable *rt = skb_rtable(skb);
	if (!rt) {
		struct dst_entry *dst = __sk_dst_check(sk, 0);
		if (!dst) {
			if (!(rt = ip_queue_route(sk)))
				goto no_route;
			sk_setup_caps(sk, &rt->dst);
			dst = &rt->dst;
		}
		skb->dst = dst_clone(dst);
		rt = dst_rtable(dst);
	}
	{
		int ttl = ip_unicast_ttl(inet, rt);
		bool df = !ipfragok && ip_dont_fragment(inet, rt);
		if (unlikely(inet->ip_opts && inet->ip_opts->opt_len)) {
			// A strict source route must reach its first hop directly.
			if (inet->ip_opts->strict_route && rt->rt_dst != rt->rt_gateway)
				goto no_route;
			ip_header_opts(skb, sk, rt, ttl, df);
		} else {
			ip_header(skb, sk, rt, ttl, df);
		}
	}
	skb->priority = sk->sk_priority;
	return ip_local_out(skb);
no_route:
	ipv4_count(sk->sk_net, IPSTATS_OutNoRoutes);
	sk->sk_err_soft = EHOSTUNREACH;
	kfree_skb(skb);
	return -EHOSTUNREACH;
}

// The header of a packet sent for a socket that has no connection of its
// own yet (a listener's SYN-ACK): the ends are the route's, the options,
// if any, lead to daddr.
KAPI int ip_build_and_send_pkt(struct sk_buff *skb, struct sock *sk, __be32, __be32 daddr, struct ipv4_options *opt)
{
	struct inet_sock *inet = inet_sk(sk);
	struct rtable *rt = skb_rtable(skb);
	unsigned optlen = opt ? opt->opt_len : 0;
	skb_push(skb, sizeof(struct iphdr) + optlen);
	skb_reset_network_header(skb);
	struct iphdr *iph = ip_hdr(skb);
	iph->version = 4;
	iph->ihl = 5;
	iph->tos = inet->tos;
	iph->frag_off = ip_dont_fragment(inet, rt) ? htons(IP_DF) : 0;
	iph->ttl = (u8)ip_unicast_ttl(inet, rt);
	iph->daddr = rt->rt_dst;
	iph->saddr = rt->rt_src;
	iph->protocol = sk->sk_protocol;
	ip_select_ident_more(iph, &rt->dst, sk, 0);
	if (optlen) {
		iph->ihl = (u8)(iph->ihl + optlen / 4);
		ip_options_build(skb, opt, daddr, rt, 0);
	}
	skb->protocol = htons(ETH_P_IP);
	skb->priority = sk->sk_priority;
	return ip_local_out(skb);
}

// What a fragment takes over from the datagram it is cut from.
static void ip_copy_metadata(struct sk_buff *to, const struct sk_buff *from)
{
	to->packet_kind = from->packet_kind;
	to->priority = from->priority;
	to->protocol = from->protocol;
	dst_release(to->dst);
	to->dst = dst_clone(from->dst);
	to->dev = from->dev;
	to->mark = from->mark;
	to->tc_index = from->tc_index;
	memcpy(IPCB(to), IPCB(from), sizeof(struct inet_skb_parm));
}

// The bytes of the head itself, without the buffers chained behind it.
static unsigned skb_own_len(const struct sk_buff *skb)
{
	unsigned len = skb_headlen(skb);
	const struct skb_shared_info *sh = skb_shinfo(skb);
	for (unsigned i = 0; i < sh->nr_frags; i++)
		len += sh->frags[i].size;
	return len;
}

// A datagram built by corked output comes as a head with its pieces
// chained behind it, each already the size of a fragment: each piece gets
// a copy of the header and goes as it is. False (nothing done) when the
// pieces do not fit as fragments.
static bool ip_fragment_chain(struct sk_buff *skb, unsigned hlen, int mtu, int (*output)(struct sk_buff *),
			      int *errp)
{
	struct iphdr *iph = ip_hdr(skb);
	unsigned first_len = skb_own_len(skb);
	if ((int)(first_len - hlen) > mtu || ((first_len - hlen) & 7) || (iph->frag_off & htons(IP_MF | IP_OFFSET)) ||
	    skb_cloned(skb))
		return false;
	for (struct sk_buff *frag = skb_shinfo(skb)->frag_list; frag; frag = frag->next)
		if ((int)frag->len > mtu || ((frag->len & 7) && frag->next) || skb_headroom(frag) < hlen ||
		    skb_shared(frag))
			return false;
	struct net *net = dev_net(skb_rtable(skb)->dst.dev);
	struct sk_buff *frag = skb_shinfo(skb)->frag_list;
	skb_shinfo(skb)->frag_list = nullptr;
	if (struct sock *sk = skb->owner_sock) {
		// Each piece is charged to the socket on its own from now.
		for (struct sk_buff *f = frag; f; f = f->next) {
			sock_hold(sk);
			f->owner_sock = sk;
			f->destructor = sock_wfree;
			skb->truesize -= f->truesize;
		}
	}
	skb->paged_len = first_len - skb_headlen(skb);
	skb->len = first_len;
	iph->tot_len = htons((u16)first_len);
	iph->frag_off = htons(IP_MF);
	ip_send_check(iph);
	int err, offset = 0;
	for (;;) {
		if (frag) {
			frag->checksum_state = CHECKSUM_NONE;
			skb_reset_transport_header(frag);
			skb_push(frag, hlen);
			skb_reset_network_header(frag);
			memcpy(frag->network_header, iph, hlen);
			iph = ip_hdr(frag);
			iph->tot_len = htons((u16)frag->len);
			ip_copy_metadata(frag, skb);
			if (offset == 0)
				ip_options_fragment(frag); // later pieces carry only the copied options
			offset += (int)(skb->len - hlen);
			iph->frag_off = htons((u16)(offset >> 3));
			if (frag->next)
				iph->frag_off |= htons(IP_MF);
			ip_send_check(iph);
		}
		err = output(skb);
		if (!err)
			ipv4_count(net, IPSTATS_FragCreates);
		if (err || !frag)
			break;
		skb = frag;
		frag = skb->next;
		skb->next = nullptr;
	}
	if (!err) {
		ipv4_count(net, IPSTATS_FragOKs);
		*errp = 0;
		return true;
	}
	while (frag) {
		struct sk_buff *next = frag->next;
		frag->next = nullptr;
		kfree_skb(frag);
		frag = next;
	}
	ipv4_count(net, IPSTATS_FragFails);
	*errp = err;
	return true;
}

// Every piece's payload starts on 8 bytes, as the datagram's did, so that
// the receiver's copy to an aligned user buffer takes the string-move road.
// Pieces of at most the route's MTU, each but the last a multiple of 8
// bytes of payload; options that are not copied go after the first.
KAPI int ip_fragment(struct sk_buff *skb, int (*output)(struct sk_buff *))
{
	struct rtable *rt = skb_rtable(skb);
	struct net_device *dev = rt->dst.dev;
	struct net *net = dev_net(dev);
	struct iphdr *iph = ip_hdr(skb);
	int err = 0;
	if (unlikely((iph->frag_off & htons(IP_DF)) && !skb->fragment_ok)) {
		icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(dst_mtu(&rt->dst)));
		kfree_skb(skb);
		ipv4_count(net, IPSTATS_FragFails);
		return -EMSGSIZE;
	}
	unsigned hlen = iph->ihl * 4u;
	int mtu = (int)dst_mtu(&rt->dst) - (int)hlen;
	if (mtu < 8) {
		kfree_skb(skb);
		ipv4_count(net, IPSTATS_FragFails);
		return -EMSGSIZE;
	}
	if (skb_shinfo(skb)->frag_list && ip_fragment_chain(skb, hlen, mtu, output, &err))
		return err;
	int left = (int)skb->len - (int)hlen, ptr = (int)hlen;
	unsigned ll_rs = LL_RESERVED_SPACE_EXTRA(dev, 0);
	int offset = (ntohs(iph->frag_off) & IP_OFFSET) << 3;
	bool not_last_frag = iph->frag_off & htons(IP_MF);
	while (left > 0) {
		int len = left;
		if (len > mtu)
			len = mtu;
		if (len < left)
			len &= ~7;
		struct sk_buff *skb2 = alloc_skb((unsigned)len + hlen + ll_rs + 7, GFP_ATOMIC);
		if (!skb2) {
			err = -ENOMEM;
			goto fail;
		}
		skb_reserve(skb2, (int)(ll_rs + transport_pad(skb2->data + ll_rs + hlen)));
		skb_put(skb2, (unsigned)len + hlen);
		skb_reset_network_header(skb2);
		skb2->transport_header = skb2->network_header + hlen;
		skb2->dst = dst_clone(skb->dst);
		skb2->dev = skb->dev;
		skb2->protocol = skb->protocol;
		skb2->priority = skb->priority;
		skb2->mark = skb->mark;
		memcpy(IPCB(skb2), IPCB(skb), sizeof(struct inet_skb_parm));
		memcpy(skb2->network_header, skb->network_header, hlen);
		if (skb_copy_bits(skb, ptr, skb2->transport_header, len)) {
			// The data is not there after all: nothing of this
			// datagram goes out any more.
			kfree_skb(skb2);
			err = -EFAULT;
			goto fail;
		}
		left -= len;
		struct iphdr *iph2 = ip_hdr(skb2);
		iph2->frag_off = htons((u16)(offset >> 3));
		if (offset == 0)
			ip_options_fragment(skb); // later pieces carry only the copied options
		if (left > 0 || not_last_frag)
			iph2->frag_off |= htons(IP_MF);
		ptr += len;
		offset += len;
		iph2->tot_len = htons((u16)(len + (int)hlen));
		ip_send_check(iph2);
		err = output(skb2);
		if (err)
			goto fail;
		ipv4_count(net, IPSTATS_FragCreates);
	}
	kfree_skb(skb);
	ipv4_count(net, IPSTATS_FragOKs);
	return err;
fail:
	kfree_skb(skb);
	ipv4_count(net, IPSTATS_FragFails);
	return err;
}
