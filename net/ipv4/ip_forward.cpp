// Forwarding a packet routed through this host: its hop count, the
// redirect to a better next hop on the same link, and the way out.
#include <kavix/netfilter.h>
#include <net/xfrm.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/dst.h>
#include <kavix/netdevice.h>
#include <kavix/rtmsg.h>

// Counted once past the hook; options record this hop and move a source
// route on before the packet leaves.
static int ip_forward_finish(struct sk_buff *skb)
{
	ipv4_count(dev_net(skb->dst->dev), IPSTATS_ForwDatagrams);
	if (unlikely(IPCB(skb)->opt.opt_len))
		ip_forward_options(skb);
	return dst_output(skb);
}

KAPI int ip_forward(struct sk_buff *skb)
{
	struct rtable *rt = skb_rtable(skb);
	struct net *net = dev_net(rt->dst.dev);
	// Refused by policy: not a discard the counters show.
	if (!xfrm4_policy_check(nullptr, XFRM_POLICY_FWD, skb))
		goto free;
	if (IPCB(skb)->opt.ra_off && ip_call_ra_chain(skb))
		return NET_RX_SUCCESS;
	if (skb->packet_kind != PACKET_HOST)
		goto drop;
	// The header changes: a device's sum over it no longer holds.
	if (skb->checksum_state == CHECKSUM_COMPLETE)
		skb->checksum_state = CHECKSUM_NONE;
	if (ip_hdr(skb)->ttl <= 1) {
		ipv4_count(net, IPSTATS_InHdrErrors);
		icmp_send(skb, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0);
		goto free;
	}
	if (!xfrm4_route_forward(skb))
		goto free;
	rt = skb_rtable(skb);
	// A strict route names every hop: the next one must be on this link.
	if (unlikely(IPCB(skb)->opt.strict_route) && rt->rt_gateway != rt->rt_dst) {
		icmp_send(skb, ICMP_DEST_UNREACH, ICMP_SR_FAILED, 0);
		goto free;
	}
	if (skb->len > rt->dst.metrics[RTAX_MTU - 1] && (ip_hdr(skb)->frag_off & htons(IP_DF)) && !skb->fragment_ok) {
		ipv4_count(net, IPSTATS_FragFails);
		icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(rt->dst.metrics[RTAX_MTU - 1]));
		goto free;
	}
	// A container's link hands the host packets that are still the
	// container's own hop: their hop count stays. Options still record
	// this hop, so a header carrying them is made ours (a tap or another
	// clone may share it) before it is written.
	if (const bool venet = skb->dev->features & NETIF_F_VENET; !venet || unlikely(IPCB(skb)->opt.opt_len)) {
		int room = (int)(LL_RESERVED_SPACE(rt->dst.dev) + rt->dst.header_len);
		if ((skb_cloned(skb) || (int)skb_headroom(skb) < room) && pskb_expand_head(skb, room, 0, GFP_ATOMIC))
			goto drop;
		if (!venet)
			ip_decrease_ttl(ip_hdr(skb));
	}
	if ((rt->rt_flags & RTCF_DOREDIRECT) && !IPCB(skb)->opt.srr_off && !skb->security_path)
		ip_rt_send_redirect(skb);
	IPCB(skb)->flags |= IPSKB_FORWARDED;
	skb->priority = rt_tos2priority(ip_hdr(skb)->tos);
	return NF_HOOK(PF_INET, NF_IP_FORWARD, skb, skb->dev, rt->dst.dev, ip_forward_finish);
drop:
	ipv4_count(net, IPSTATS_InDiscards);
free:
	kfree_skb(skb);
	return NET_RX_DROP;
}
