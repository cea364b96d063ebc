// The IPv4 receive road: header checks, the route of each packet,
// option checks, reassembly of fragments for local delivery, and the
// hand-over to the transport protocols (or an ICMP "protocol
// unreachable" when none takes the packet).
#include <kavix/netfilter.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/dst.h>
#include <kavix/netdevice.h>
#include <kavix/if_ether.h>
#include <kavix/rtmsg.h>
#include <kavix/errno.h>
#include <kavix/string.h>
#include <asm/checksum.h>
#include <net/raw.h>

const struct net_protocol *inet_protos[MAX_INET_PROTOS];
static DEFINE_SPINLOCK(inet_proto_lock);

KAPI int inet_add_protocol(const struct net_protocol *prot, unsigned char num)
{
	SpinGuard g(&inet_proto_lock);
	if (inet_protos[num])
		return -1;
	inet_protos[num] = prot;
	return 0;
}

KAPI int inet_del_protocol(const struct net_protocol *prot, unsigned char num)
{
	{
		SpinGuard g(&inet_proto_lock);
		if (inet_protos[num] != prot)
			return -1;
		inet_protos[num] = nullptr;
	}
	synchronize_net();
	return 0;
}

// Option types.
#define IPOPT_END 0
#define IPOPT_NOOP 1
#define IPOPT_COPY 0x80
#define IPOPT_RR 7
#define IPOPT_TIMESTAMP 68
#define IPOPT_LSRR 131
#define IPOPT_SSRR 137
#define IPOPT_RA 148

KAPI int ip_options_compile(struct sk_buff *skb, int *pp)
{
	struct iphdr *iph = ip_hdr(skb);
	struct inet_skb_parm *cb = IPCB(skb);
	auto *base = (unsigned char *)iph;
	unsigned char *optptr = base + sizeof(struct iphdr);
	int l = (int)ip_hdrlen(skb) - (int)sizeof(struct iphdr);
	cb->optlen = (u16)l;
	for (; l > 0;) {
		switch (*optptr) {
		case IPOPT_END:
			// The rest of the header is padding.
			for (optptr++, l--; l > 0; optptr++, l--)
				*optptr = IPOPT_END;
			return 0;
		case IPOPT_NOOP:
			l--;
			optptr++;
			continue;
		}
		if (l < 2)
			goto error;
		int optlen = optptr[1];
		if (optlen < 2 || optlen > l) {
			*pp = (int)(optptr - base) + (optlen < 2 ? 1 : 0);
			return -EINVAL;
		}
		switch (*optptr) {
		case IPOPT_SSRR:
		case IPOPT_LSRR:
			if (optlen < 3 || optptr[2] < 4) {
				*pp = (int)(optptr - base) + 2;
				return -EINVAL;
			}
			if (cb->srr) {
				*pp = (int)(optptr - base);
				return -EINVAL;
			}
			cb->srr = (u16)(optptr - base);
			break;
		case IPOPT_RR:
			if (optlen < 3 || optptr[2] < 4) {
				*pp = (int)(optptr - base) + 2;
				return -EINVAL;
			}
			cb->rr = (u16)(optptr - base);
			break;
		case IPOPT_TIMESTAMP:
			if (optlen < 4 || optptr[2] < 5) {
				*pp = (int)(optptr - base) + 2;
				return -EINVAL;
			}
			cb->ts = (u16)(optptr - base);
			break;
		default:
			break;
		}
		l -= optlen;
		optptr += optlen;
	}
	return 0;
error:
	*pp = (int)(optptr - base);
	return -EINVAL;
}

KAPI void ip_options_fragment(struct sk_buff *skb)
{
	struct iphdr *iph = ip_hdr(skb);
	unsigned char *optptr = (unsigned char *)iph + sizeof(struct iphdr);
	int l = (int)ip_hdrlen(skb) - (int)sizeof(struct iphdr);
	while (l > 0) {
		if (*optptr == IPOPT_END)
			return;
		if (*optptr == IPOPT_NOOP) {
			l--;
			optptr++;
			continue;
		}
		int optlen = optptr[1];
		if (optlen < 2 || optlen > l)
			return;
		if (!(*optptr & IPOPT_COPY))
			memset(optptr, IPOPT_NOOP, (size_t)optlen);
		l -= optlen;
		optptr += optlen;
	}
}

static int ip_local_deliver_finish(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	__skb_pull(skb, ip_hdrlen(skb));
	skb_reset_transport_header(skb);
	int protocol = ip_hdr(skb)->protocol;
	// Raw sockets of the protocol see it first, each with a copy.
	int raw = raw_v4_input(skb, ip_hdr(skb), protocol);
	const struct net_protocol *ipprot = inet_protos[protocol];
	if (ipprot) {
		ipv4_count(net, IPSTATS_InDelivers);
		ipprot->handler(skb);
		return 0;
	}
	if (raw) {
		ipv4_count(net, IPSTATS_InDelivers);
	} else {
		ipv4_count(net, IPSTATS_InUnknownProtos);
		icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, 0);
	}
	kfree_skb(skb);
	return 0;
}

KAPI int ip_local_deliver(struct sk_buff *skb)
{
	if (ip_hdr(skb)->frag_off & htons(IP_MF | IP_OFFSET)) {
		skb = ip_defrag(skb);
		if (!skb)
			return 0;
	}
	return NF_HOOK(PF_INET, NF_IP_LOCAL_IN, skb, skb->dev, nullptr, ip_local_deliver_finish);
}

static int ip_rcv_finish(struct sk_buff *skb)
{
	const struct iphdr *iph = ip_hdr(skb);
	struct net *net = dev_net(skb->dev);
	if (!skb->dst) {
		int err = ip_route_input(skb, iph->daddr, iph->saddr, iph->tos, skb->dev);
		if (unlikely(err)) {
			if (err == -EHOSTUNREACH)
				ipv4_count(net, IPSTATS_InAddrErrors);
			goto drop;
		}
	}
	if (iph->ihl > 5) {
		int pp = 0;
		if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
			goto drop;
		if (ip_options_compile(skb, &pp)) {
			ipv4_count(net, IPSTATS_InHdrErrors);
			icmp_send(skb, ICMP_PARAMETERPROB, 0, htonl((u32)pp << 24));
			goto drop;
		}
		// Source-routed packets only where the device accepts them.
		if (IPCB(skb)->srr) {
			struct in_device *idev = __in_dev_get(skb->dev);
			if (idev && !IN_DEV_ORCONF(idev, accept_source_route) &&
			    !ipv4_devconf_all(net)->accept_source_route)
				goto drop;
		}
	}
	return skb->dst->input(skb);
drop:
	kfree_skb(skb);
	return NET_RX_DROP;
}

KAPI int ip_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *)
{
	struct net *net = dev_net(dev);
	if (skb->packet_kind == PACKET_OTHERHOST) {
		kfree_skb(skb);
		return NET_RX_DROP;
	}
	ipv4_count(net, IPSTATS_InReceives);
	if (skb_shared(skb)) {
		struct sk_buff *nskb = skb_clone(skb, GFP_ATOMIC);
		kfree_skb(skb);
		if (!(skb = nskb)) {
			ipv4_count(net, IPSTATS_InDiscards);
			return NET_RX_DROP;
		}
	}
	{
		if (!pskb_may_pull(skb, sizeof(struct iphdr)))
			goto inhdr_error;
		skb_reset_network_header(skb);
		const struct iphdr *iph = ip_hdr(skb);
		if (iph->ihl < 5 || iph->version != 4)
			goto inhdr_error;
		if (!pskb_may_pull(skb, iph->ihl * 4u))
			goto inhdr_error;
		skb_reset_network_header(skb);
		iph = ip_hdr(skb);
		if (unlikely(ip_fast_csum(iph, iph->ihl)))
			goto inhdr_error;
		unsigned len = ntohs(iph->tot_len);
		if (skb->len < len) {
			ipv4_count(net, IPSTATS_InTruncatedPkts);
			goto drop;
		}
		if (len < iph->ihl * 4u)
			goto inhdr_error;
		if (pskb_trim(skb, len)) {
			ipv4_count(net, IPSTATS_InDiscards);
			goto drop;
		}
		memset(IPCB(skb), 0, sizeof(struct inet_skb_parm));
		skb->transport_header = skb->network_header + iph->ihl * 4;
		return NF_HOOK(PF_INET, NF_IP_PRE_ROUTING, skb, dev, nullptr, ip_rcv_finish);
	}
inhdr_error:
	ipv4_count(net, IPSTATS_InHdrErrors);
drop:
	kfree_skb(skb);
	return NET_RX_DROP;
}
