// ICMP: echo and timestamp answers, errors sent about received packets
// (rate-limited per destination by a token bucket), and received errors
// handed to route feedback and the transport they concern.
//
// Replies and errors leave through corked output from a raw ICMP control
// socket of the processor's, held with bottom halves off and taken only
// when free: a message that sending another draws on the way out (a
// filter's reject) is dropped instead of waiting on itself.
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
#include <kavix/netfilter.h>
#include <kavix/kernel.h>
#include <kavix/percpu.h>
#include <kavix/smp.h>
#include <kavix/bottom_half.h>
#include <kavix/socket.h>
#include <kavix/net.h>
#include <net/sock.h>
#include <net/inet_sock.h>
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

// The error types, 1-7 and 9-12, and the unknown ones above 18: ICMP
// never answers one of them with another.
static bool icmp_is_error(int type)
{
	constexpr unsigned errors = 0x1EFE;
	return type > NR_ICMP_TYPES || (errors & (1u << type));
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

// One reply: the packet it answers or quotes and where in it (from its
// data) the quoted bytes start, the header (a timestamp answer's three
// words behind it) and the options to echo.
struct icmp_bxm {
	struct sk_buff *skb;
	int offset;
	int data_len;
	struct {
		struct icmphdr icmph;
		__be32 times[3];
	} data;
	int head_len;
	struct icmp_echo_opts replyopts;
};

static DEFINE_PER_CPU(struct socket *, icmp_socket);

// The processor's control socket, held with bottom halves off; sk() is
// null when it was busy.
class IcmpXmitGuard {
public:
	IcmpXmitGuard()
	{
		local_bh_disable();
		sk_ = __get_cpu_var(icmp_socket)->sk;
		if (unlikely(!spin_trylock(&sk_->sk_owner_lock.slock))) {
			local_bh_enable();
			sk_ = nullptr;
		}
	}
	~IcmpXmitGuard()
	{
		if (sk_)
			spin_unlock_bh(&sk_->sk_owner_lock.slock);
	}
	IcmpXmitGuard(const IcmpXmitGuard &) = delete;
	IcmpXmitGuard &operator=(const IcmpXmitGuard &) = delete;
	struct sock *sk() const { return sk_; }

private:
	struct sock *sk_;
};

// Copies quoted bytes of the packet, summing them; an error's packet
// belongs to the connection of the one it is about.
static int icmp_glue_bits(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	auto *p = (struct icmp_bxm *)from;
	u32 csum = skb_copy_and_csum_bits(p->skb, p->offset + offset, (u8 *)to, len, 0);
	skb->checksum = csum_block_add(skb->checksum, csum, odd);
	if (icmp_is_error(p->data.icmph.type))
		nf_ct_attach(skb, p->skb);
	return 0;
}

// The header goes into the first piece as the sum over every piece is
// finished.
static void icmp_push_reply(struct sock *sk, struct icmp_bxm *p, struct ipcm_cookie *ipc, struct rtable *rt)
{
	if (ip_append_data(sk, icmp_glue_bits, p, p->data_len + p->head_len, p->head_len, ipc, rt, MSG_DONTWAIT) < 0) {
		ip_flush_pending_frames(sk);
		return;
	}
	struct sk_buff *skb = skb_peek(&sk->sk_write_queue);
	if (!skb) {
		ip_flush_pending_frames(sk);
		return;
	}
	u32 csum = 0;
	for (struct sk_buff *q = skb; q != (struct sk_buff *)&sk->sk_write_queue; q = q->next)
		csum = csum_add(csum, q->checksum);
	auto *icmph = (struct icmphdr *)skb->transport_header;
	memcpy(icmph, &p->data, (size_t)p->head_len);
	icmph->checksum = 0;
	icmph->checksum = csum_fold(csum_partial(icmph, p->head_len, csum));
	skb->checksum_state = CHECKSUM_NONE;
	(void)ip_push_pending_frames(sk);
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
		if (icmp_is_error(inner_type))
			return;
	}
	IcmpXmitGuard ctl;
	struct sock *sk = ctl.sk();
	if (!sk)
		return;
	__be32 saddr = iph->daddr;
	if (!(rt->rt_flags & RTCF_LOCAL)) {
		// A forwarded packet's error may come from the device it came in on.
		struct net_device *in = sysctl_icmp_errors_use_inbound_ifaddr && rt->fl.in_ifindex ?
						__dev_get_by_index(net, rt->fl.in_ifindex) : nullptr;
		saddr = in ? inet_select_addr(in, 0, RT_SCOPE_LINK) : 0;
	}
	u8 tos = icmp_is_error(type) ? (u8)((iph->tos & IPTOS_TOS_MASK) | IPTOS_PREC_INTERNETCONTROL) : iph->tos;
	struct icmp_bxm p;
	if (ip_options_echo(&p.replyopts.opt, skb_in))
		return;
	p.data.icmph = {};
	p.data.icmph.type = (u8)type;
	p.data.icmph.code = (u8)code;
	p.data.icmph.un.gateway = info;
	p.skb = skb_in;
	p.offset = (int)((unsigned char *)iph - skb_in->data);
	inet_sk(sk)->tos = tos;
	struct ipcm_cookie ipc = {iph->saddr, 0, p.replyopts.opt.opt_len ? &p.replyopts.opt : nullptr};
	struct flowi fl = {};
	fl.daddr = p.replyopts.opt.srr_off ? p.replyopts.opt.final_dst : iph->saddr;
	fl.saddr = saddr;
	fl.tos = RT_TOS(tos);
	fl.proto = IPPROTO_ICMP;
	fl.fl_icmp_type = (u8)type;
	fl.fl_icmp_code = (u8)code;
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
	int room = (int)dst_mtu(&rt2->dst);
	if (room > 576)
		room = 576;
	room -= (int)(sizeof(struct iphdr) + p.replyopts.opt.opt_len + sizeof(struct icmphdr));
	p.data_len = (int)skb_in->len - p.offset;
	if (p.data_len > room)
		p.data_len = room;
	p.head_len = sizeof(struct icmphdr);
	icmp_push_reply(sk, &p, &ipc, rt2);
	ip_rt_put(rt2);
}

// Answers go back to the sender from the address it wrote to.
static void icmp_reply(struct icmp_bxm *p, struct sk_buff *skb)
{
	struct rtable *rt = skb_rtable(skb);
	struct net *net = dev_net(rt->dst.dev);
	if (ip_options_echo(&p->replyopts.opt, skb))
		return;
	IcmpXmitGuard ctl;
	struct sock *sk = ctl.sk();
	if (!sk)
		return;
	inet_sk(sk)->tos = ip_hdr(skb)->tos;
	struct ipcm_cookie ipc = {rt->rt_src, 0, p->replyopts.opt.opt_len ? &p->replyopts.opt : nullptr};
	struct flowi fl = {};
	fl.daddr = p->replyopts.opt.srr_off ? p->replyopts.opt.final_dst : rt->rt_src;
	fl.saddr = rt->rt_spec_dst;
	fl.tos = RT_TOS(ip_hdr(skb)->tos);
	fl.proto = IPPROTO_ICMP;
	struct rtable *rt2;
	if (ip_route_output_key(net, &rt2, &fl))
		return;
	if (icmpv4_xrlim_allow(net, rt2, p->data.icmph.type, p->data.icmph.code))
		icmp_push_reply(sk, p, &ipc, rt2);
	else
		ipv4_count(net, ICMP_OutRateLimited);
	ip_rt_put(rt2);
}

static void icmp_echo(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	if (net_ipv4(net)->sysctl_icmp_echo_ignore_all)
		return;
	struct icmp_bxm p;
	p.data.icmph = *(struct icmphdr *)skb->transport_header;
	p.data.icmph.type = ICMP_ECHOREPLY;
	p.skb = skb;
	p.offset = (int)(skb->transport_header - skb->data) + (int)sizeof(struct icmphdr);
	p.data_len = (int)skb->len - p.offset;
	p.head_len = sizeof(struct icmphdr);
	icmp_reply(&p, skb);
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
	int off = (int)(skb->transport_header - skb->data) + (int)sizeof(struct icmphdr);
	struct icmp_bxm p;
	if ((int)skb->len - off < 4 || skb_copy_bits(skb, off, &p.data.times[0], 4)) {
		ipv4_count(dev_net(skb->dev), ICMP_InErrors);
		return;
	}
	p.data.times[1] = p.data.times[2] = icmp_ms_today();
	p.data.icmph = *(struct icmphdr *)skb->transport_header;
	p.data.icmph.type = ICMP_TIMESTAMPREPLY;
	p.data.icmph.code = 0;
	p.skb = skb;
	p.offset = 0;
	p.data_len = 0;
	p.head_len = sizeof(struct icmphdr) + 12;
	icmp_reply(&p, skb);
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
				if (ipv4_config.no_pmtu_disc) {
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
		} else if (icmph->type == ICMP_PARAMETERPROB) {
			info = ntohl(icmph->un.gateway) >> 24;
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
		// The transport of the quoted datagram hears of it, with the
		// packet's data at the quoted header; a quote without the
		// transport's first 8 bytes is passed over uncounted, the
		// message itself being well formed.
		unsigned quoted = inner->ihl * 4u + 8;
		int protocol = inner->protocol;
		if (!pskb_may_pull(skb, (unsigned)off + quoted))
			return;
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

// A redirect changes the route cache only: no socket hears of it.
static void icmp_redirect(struct sk_buff *skb, const struct icmphdr *icmph)
{
	int off = (int)(skb->transport_header - skb->data) + (int)sizeof(struct icmphdr);
	if ((int)skb->len - off < (int)sizeof(struct iphdr)) {
		ipv4_count(dev_net(skb->dev), ICMP_InErrors);
		return;
	}
	if (!pskb_may_pull(skb, (unsigned)off + sizeof(struct iphdr)))
		return;
	auto *inner = (const struct iphdr *)(skb->data + off);
	if ((icmph->code & 7) <= ICMP_REDIR_HOSTTOS)
		ip_rt_redirect(ip_hdr(skb)->saddr, inner->daddr, icmph->un.gateway, inner->saddr, skb->dev);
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
				goto error;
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
		case ICMP_REDIRECT:
			icmp_redirect(skb, &icmph);
			break;
		case ICMP_DEST_UNREACH:
		case ICMP_SOURCE_QUENCH:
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
	int cpu;
	for_each_possible_cpu(cpu) {
		struct socket *sock;
		if (sock_create_kern(PF_INET, SOCK_RAW, IPPROTO_ICMP, &sock) < 0)
			panic("Failed to create the ICMP control socket.\n");
		per_cpu(icmp_socket, cpu) = sock;
		struct sock *sk = sock->sk;
		sk->sk_alloc_gfp = GFP_ATOMIC;
		// Room for two 64 KB replies with their buffer heads.
		sk->sk_send_limit = 131448;
		inet_sk(sk)->uc_ttl = -1;
		inet_sk(sk)->pmtudisc = IP_PMTUDISC_DONT;
		// It sends only; raw delivery would queue every ICMP packet to it.
		sk->sk_prot->unhash(sk);
	}
	if (inet_add_protocol(&icmp_protocol, IPPROTO_ICMP) < 0)
		printk(KERN_CRIT "inet_init: Cannot add ICMP protocol\n");
}
