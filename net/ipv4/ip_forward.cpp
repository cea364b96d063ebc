// Forwarding a packet routed through this host: its hop count, the
// redirect to a better next hop on the same link, and the way out.
#include <kavix/netfilter.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/dst.h>
#include <kavix/netdevice.h>
#include <kavix/rtmsg.h>

// The hop count one lower, the checksum mended in place.
static void ip_decrease_ttl(struct iphdr *iph)
{
	u32 check = (u32)iph->check;
	check += (u32)htons(0x0100);
	iph->check = (__sum16)(check + (check >= 0xFFFF));
	iph->ttl--;
}

KAPI int ip_forward(struct sk_buff *skb)
{
	struct rtable *rt = skb_rtable(skb);
	struct net *net = dev_net(rt->dst.dev);
	if (skb->packet_kind != PACKET_HOST)
		goto drop;
	if (ip_hdr(skb)->ttl <= 1) {
		icmp_send(skb, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0);
		goto drop;
	}
	if (skb->len > rt->dst.metrics[RTAX_MTU - 1] && (ip_hdr(skb)->frag_off & htons(IP_DF))) {
		icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(rt->dst.metrics[RTAX_MTU - 1]));
		goto drop;
	}
	if ((skb_cloned(skb) || (int)skb_headroom(skb) < LL_RESERVED_SPACE(rt->dst.dev)) &&
	    pskb_expand_head(skb, (int)LL_RESERVED_SPACE(rt->dst.dev), 0, GFP_ATOMIC))
		goto drop;
	ip_decrease_ttl(ip_hdr(skb));
	if ((rt->rt_flags & RTCF_DOREDIRECT) && !IPCB(skb)->srr)
		ip_rt_send_redirect(skb);
	IPCB(skb)->flags |= IPSKB_FORWARDED;
	ipv4_count(net, IPSTATS_ForwDatagrams);
	return NF_HOOK(PF_INET, NF_IP_FORWARD, skb, skb->dev, rt->dst.dev, dst_output);
drop:
	ipv4_count(net, IPSTATS_InDiscards);
	kfree_skb(skb);
	return NET_RX_DROP;
}
