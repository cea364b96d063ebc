// ICMP: echo and timestamp answers, errors sent about received packets
// (rate-limited per destination by a token bucket), and received errors
// handed to route feedback and the transport they concern.
//
// Replies are built here directly and leave through ip_local_out; the
// per-processor control sockets and corked output that a later unit of
// the datagram sockets brings will take this over.
#include <net/raw.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/ip_fib.h>
#include <net/dst.h>
#include <kavix/netdevice.h>
#include <kavix/if_ether.h>
#include <kavix/rtmsg.h>
#include <kavix/errno.h>
#include <kavix/string.h>
#include <kavix/jiffies.h>
#include <kavix/time.h>
#include <kavix/inetdevice.h>
#include <kavix/net_ratelimit.h>
#include <kavix/printk.h>
#include <asm/checksum.h>
#include "internal.h"

#define XRLIM_BURST_FACTOR 6
#define IPTOS_TOS_MASK 0x1E
#define IPTOS_PREC_INTERNETCONTROL 0xc0

KAPI bool xrlim_allow(struct dst_entry *dst, int timeout)
{
	unsigned long now = jiffies;
	dst->rate_tokens += now - dst->rate_last;
	dst->rate_last = now;
	if (dst->rate_tokens > XRLIM_BURST_FACTOR * (unsigned long)timeout)
		dst->rate_tokens = XRLIM_BURST_FACTOR * (unsigned long)timeout;
	if (dst->rate_tokens >= (unsigned long)timeout) {
		dst->rate_tokens -= (unsigned long)timeout;
		return true;
	}
	return false;
}

static bool icmp_is_error(int type)
{
	return type == ICMP_DEST_UNREACH || type == ICMP_SOURCE_QUENCH || type == ICMP_REDIRECT ||
	       type == ICMP_TIME_EXCEEDED || type == ICMP_PARAMETERPROB;
}

static bool icmpv4_xrlim_allow(struct net *net, struct rtable *rt, int type, int code)
{
	if (type > NR_ICMP_TYPES)
		return true;
	if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED)
		return true;
	if (!((1 << type) & net_ipv4(net)->sysctl_icmp_ratemask))
		return true;
	if (rt->dst.dev && (rt->dst.dev->flags & IFF_LOOPBACK))
		return true;
	return xrlim_allow(&rt->dst, net_ipv4(net)->sysctl_icmp_ratelimit);
}

// The options a reply carries: the record and room for its bytes.
struct icmp_echo_opts {
	struct ipv4_options opt;
	unsigned char data[MAX_IPOPTLEN];
};

// Sends an ICMP message of hdr followed by len bytes of data along rt,
// with the echoed options opt.
static void icmp_push(struct net *net, struct rtable *rt, const struct icmphdr *hdr, const struct sk_buff *src,
		      int offset, int len, u8 tos, struct ipv4_options *opt)
{
	struct net_device *dev = rt->dst.dev;
	unsigned ll = LL_RESERVED_SPACE(dev);
	unsigned optlen = opt->opt_len;
	struct sk_buff *skb =
		alloc_skb(ll + sizeof(struct iphdr) + optlen + sizeof(struct icmphdr) + (unsigned)len, GFP_ATOMIC);
	if (!skb)
		return;
	skb_reserve(skb, (int)ll);
	skb_reset_network_header(skb);
	auto *iph = (struct iphdr *)skb_put(skb, sizeof(struct iphdr) + optlen);
	skb->transport_header = skb->tail;
	auto *icmph = (struct icmphdr *)skb_put(skb, sizeof(struct icmphdr));
	*icmph = *hdr;
	icmph->checksum = 0;
	if (len && skb_copy_bits(src, offset, skb_put(skb, (unsigned)len), len)) {
		kfree_skb(skb);
		return;
	}
	icmph->checksum = csum_fold(csum_partial(icmph, (int)sizeof(*icmph) + len, 0));
	iph->version = 4;
	iph->ihl = (u8)(5 + optlen / 4);
	iph->tos = tos;
	iph->frag_off = 0;
	iph->ttl = (u8)net_ipv4(net)->sysctl_ip_default_ttl;
	iph->protocol = IPPROTO_ICMP;
	iph->saddr = rt->rt_src;
	iph->daddr = rt->rt_dst;
	ip_select_ident(iph, &rt->dst, nullptr);
	// A source route's last slot names where the reply finally goes.
	if (optlen)
		ip_options_build(skb, opt, opt->srr_off ? ip_hdr(src)->saddr : rt->rt_dst, rt, 0);
	skb->dst = dst_clone(&rt->dst);
	skb->protocol = htons(ETH_P_IP);
	ipv4_count(net, ICMP_OutMsgs);
	icmpmsg_count(net, hdr->type, true);
	ip_local_out(skb);
}

KAPI void icmp_send(struct sk_buff *skb_in, int type, int code, __be32 info)
{
	struct rtable *rt = skb_rtable(skb_in);
	if (!rt || !skb_in->dev)
		return;
	struct net *net = dev_net(rt->dst.dev);
	struct iphdr *iph = ip_hdr(skb_in);
	// The header must lie within the buffer.
	if ((unsigned char *)iph < skb_in->head || (unsigned char *)(iph + 1) > skb_in->tail)
		return;
	if (skb_in->packet_kind != PACKET_HOST)
		return;
	if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))
		return;
	// Only about the first fragment, and never about an ICMP error.
	if (iph->frag_off & htons(IP_OFFSET))
		return;
	if (icmp_is_error(type) && iph->protocol == IPPROTO_ICMP) {
		u8 inner_type;
		int off = (int)((unsigned char *)iph - skb_in->data) + iph->ihl * 4;
		if (skb_copy_bits(skb_in, off, &inner_type, 1))
			return;
		if (inner_type > NR_ICMP_TYPES || icmp_is_error(inner_type))
			return;
	}
	__be32 saddr = iph->daddr;
	if (!(rt->rt_flags & RTCF_LOCAL)) {
		// A forwarded packet's error may come from the device it came in on.
		struct net_device *in = sysctl_icmp_errors_use_inbound_ifaddr && rt->fl.iif ?
						__dev_get_by_index(net, rt->fl.iif) : nullptr;
		saddr = in ? inet_select_addr(in, 0, RT_SCOPE_LINK) : 0;
	}
	struct icmp_echo_opts echo;
	if (ip_options_echo(&echo.opt, skb_in))
		return;
	u8 tos = icmp_is_error(type) ? (u8)((iph->tos & IPTOS_TOS_MASK) | IPTOS_PREC_INTERNETCONTROL) : iph->tos;
	struct flowi fl = {};
	fl.daddr = echo.opt.srr_off ? echo.opt.final_dst : iph->saddr;
	fl.saddr = saddr;
	fl.tos = RT_TOS(tos);
	fl.proto = IPPROTO_ICMP;
	struct rtable *rt2;
	if (ip_route_output_key(net, &rt2, &fl))
		return;
	if (!icmpv4_xrlim_allow(net, rt2, type, code)) {
		ipv4_count(net, ICMP_OutRateLimited);
		ip_rt_put(rt2);
		return;
	}
	// At most 576 bytes in all: the offending header and what fits of
	// its data.
	int room = (int)rt2->dst.metrics[RTAX_MTU - 1];
	if (room > 576)
		room = 576;
	room -= (int)(sizeof(struct iphdr) + echo.opt.opt_len + sizeof(struct icmphdr));
	int start = (int)((unsigned char *)iph - skb_in->data);
	int len = (int)skb_in->len - start;
	if (len > room)
		len = room;
	struct icmphdr hdr = {};
	hdr.type = (u8)type;
	hdr.code = (u8)code;
	hdr.un.gateway = info;
	icmp_push(net, rt2, &hdr, skb_in, start, len, tos, &echo.opt);
	ip_rt_put(rt2);
}

// Answers go back to the sender from the address it wrote to.
static void icmp_reply(struct sk_buff *skb, const struct icmphdr *hdr, int data_off, int data_len)
{
	struct rtable *rt = skb_rtable(skb);
	struct net *net = dev_net(rt->dst.dev);
	struct icmp_echo_opts echo;
	if (ip_options_echo(&echo.opt, skb))
		return;
	struct flowi fl = {};
	fl.daddr = echo.opt.srr_off ? echo.opt.final_dst : ip_hdr(skb)->saddr;
	fl.saddr = rt->rt_spec_dst;
	fl.tos = RT_TOS(ip_hdr(skb)->tos);
	fl.proto = IPPROTO_ICMP;
	struct rtable *rt2;
	if (ip_route_output_key(net, &rt2, &fl))
		return;
	if (icmpv4_xrlim_allow(net, rt2, hdr->type, hdr->code))
		icmp_push(net, rt2, hdr, skb, data_off, data_len, ip_hdr(skb)->tos, &echo.opt);
	else
		ipv4_count(net, ICMP_OutRateLimited);
	ip_rt_put(rt2);
}

static void icmp_echo(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	if (net_ipv4(net)->sysctl_icmp_echo_ignore_all)
		return;
	struct icmphdr hdr = *(struct icmphdr *)skb->transport_header;
	hdr.type = ICMP_ECHOREPLY;
	icmp_reply(skb, &hdr, (int)(skb->transport_header - skb->data) + (int)sizeof(hdr),
		   (int)skb->len - (int)(skb->transport_header - skb->data) - (int)sizeof(hdr));
}

// Milliseconds since midnight UT, as the timestamp answer gives them.
static __be32 icmp_ms_today(void)
{
	struct timespec ts;
	getnstimeofday(&ts);
	return htonl((u32)((ts.tv_sec % 86400) * 1000 + ts.tv_nsec / 1000000));
}

static void icmp_timestamp(struct sk_buff *skb)
{
	int off = (int)(skb->transport_header - skb->data);
	if ((int)skb->len - off < 20)
		return;
	__be32 times[3];
	if (skb_copy_bits(skb, off + 8, &times[0], 4))
		return;
	times[1] = times[2] = icmp_ms_today();
	struct icmphdr hdr = *(struct icmphdr *)skb->transport_header;
	hdr.type = ICMP_TIMESTAMPREPLY;
	// The reply's data is the three stamps: build them in place of the
	// request's.
	if (skb_store_bits(skb, off + 8, times, sizeof(times)))
		return;
	icmp_reply(skb, &hdr, off + 8, 12);
}

const struct icmp_err icmp_err_convert[16] = {
	{ENETUNREACH, 0}, {EHOSTUNREACH, 0}, {ENOPROTOOPT, 1}, {ECONNREFUSED, 1}, {EMSGSIZE, 0}, {EOPNOTSUPP, 0},
	{ENETUNREACH, 1}, {EHOSTDOWN, 1},    {ENONET, 1},      {ENETUNREACH, 1},  {EHOSTUNREACH, 1}, {ENETUNREACH, 0},
	{EHOSTUNREACH, 0}, {EHOSTUNREACH, 1}, {EHOSTUNREACH, 1}, {EHOSTUNREACH, 1},
};

// An error about a packet we sent: feedback for the route and the
// transport of the inner header.
static void icmp_unreach(struct sk_buff *skb, const struct icmphdr *icmph)
{
	struct net *net = dev_net(skb->dev);
	int off = (int)(skb->transport_header - skb->data) + (int)sizeof(struct icmphdr);
	if (!pskb_may_pull(skb, (unsigned)off + sizeof(struct iphdr)))
		goto bad;
	{
		auto *inner = (struct iphdr *)(skb->data + off);
		if (inner->ihl < 5)
			goto bad;
		u32 info = ntohl(icmph->un.gateway);
		if (icmph->type == ICMP_DEST_UNREACH) {
			switch (icmph->code & 15) {
			case ICMP_FRAG_NEEDED:
				if (sysctl_ip_no_pmtu_disc) {
					if (net_msg_warn && net_ratelimit())
						printk(KERN_INFO "ICMP: %u.%u.%u.%u: fragmentation needed and DF set.\n",
						       NIPQUAD(inner->daddr));
					info = 0;
				} else {
					info = ip_rt_frag_needed(net, inner, ntohs(icmph->un.frag.mtu));
					if (!info)
						return;
				}
				break;
			case ICMP_SR_FAILED:
				if (net_msg_warn && net_ratelimit())
					printk(KERN_INFO "ICMP: %u.%u.%u.%u: Source Route Failed.\n", NIPQUAD(inner->daddr));
				break;
			}
			if (icmph->code > NR_ICMP_UNREACH)
				return;
		}
		// Errors about datagrams sent to a broadcast are bogus
		// (RFC 1122): shown and dropped while the switch is clear.
		if (!sysctl_icmp_ignore_bogus_error_responses && inet_addr_type(net, inner->daddr) == RTN_BROADCAST) {
			if (net_ratelimit())
				printk(KERN_WARNING "%u.%u.%u.%u sent an invalid ICMP type %u, code %u error to a broadcast: "
						    "%u.%u.%u.%u on %s\n",
				       NIPQUAD(ip_hdr(skb)->saddr), icmph->type, icmph->code, NIPQUAD(inner->daddr),
				       skb->dev->name);
			return;
		}
		if (icmph->type == ICMP_REDIRECT) {
			if (icmph->code <= ICMP_REDIR_HOSTTOS)
				ip_rt_redirect(ip_hdr(skb)->saddr, inner->daddr, icmph->un.gateway, inner->saddr, skb->dev);
		}
		// The transport of the quoted datagram hears of it, with the
		// packet's data at the quoted header.
		unsigned quoted = inner->ihl * 4u + 8;
		int protocol = inner->protocol;
		if (!pskb_may_pull(skb, (unsigned)off + quoted))
			goto bad;
		__skb_pull(skb, (unsigned)off);
		raw_icmp_error(skb, protocol, info);
		const struct net_protocol *ipprot = inet_protos[protocol];
		if (ipprot && ipprot->err_handler)
			ipprot->err_handler(skb, info);
		return;
	}
bad:
	ipv4_count(net, ICMP_InErrors);
}

KAPI int icmp_rcv(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	struct rtable *rt = skb_rtable(skb);
	ipv4_count(net, ICMP_InMsgs);
	if (!pskb_may_pull(skb, sizeof(struct icmphdr)))
		goto error;
	if (skb->checksum_state != CHECKSUM_UNNECESSARY &&
	    csum_fold(skb_checksum(skb, 0, (int)skb->len, 0)))
		goto error;
	{
		struct icmphdr icmph = *(struct icmphdr *)skb->transport_header;
		if (icmph.type > NR_ICMP_TYPES)
			goto error;
		icmpmsg_count(net, icmph.type, false);
		// To a broadcast or multicast: only echo and timestamp, and
		// those only when broadcasts are not ignored.
		if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)) {
			if ((icmph.type == ICMP_ECHO || icmph.type == ICMP_TIMESTAMP) &&
			    net_ipv4(net)->sysctl_icmp_echo_ignore_broadcasts)
				goto drop;
			if (icmph.type != ICMP_ECHO && icmph.type != ICMP_TIMESTAMP && icmph.type != ICMP_ADDRESS &&
			    icmph.type != ICMP_ADDRESSREPLY)
				goto error;
		}
		switch (icmph.type) {
		case ICMP_ECHO:
			icmp_echo(skb);
			break;
		case ICMP_TIMESTAMP:
			icmp_timestamp(skb);
			break;
		case ICMP_DEST_UNREACH:
		case ICMP_SOURCE_QUENCH:
		case ICMP_REDIRECT:
		case ICMP_TIME_EXCEEDED:
		case ICMP_PARAMETERPROB:
			icmp_unreach(skb, &icmph);
			break;
		default:
			break;
		}
	}
drop:
	kfree_skb(skb);
	return 0;
error:
	ipv4_count(net, ICMP_InErrors);
	goto drop;
}

static const struct net_protocol icmp_protocol = {
	.handler = icmp_rcv,
	.err_handler = nullptr,
	.no_policy = 0,
};

KAPI void icmp_init(void)
{
	if (inet_add_protocol(&icmp_protocol, IPPROTO_ICMP) < 0)
		printk(KERN_CRIT "inet_init: Cannot add ICMP protocol\n");
}
