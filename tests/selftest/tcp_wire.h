// TCP from the wire for the self-tests: a test card of an environment
// with its address, IPv4 packets handed to ip_rcv as a card's driver would, segments built with any header (options, data
// offset, flags, checksum), the check a test card makes of each segment
// the stack sends it, and the peer's neighbour entry a card needs before
// it is given anything to send.
#pragma once

#include <kavix/skbuff.h>
#include <kavix/netdevice.h>
#include <kavix/if_ether.h>
#include <kavix/inet.h>
#include <kavix/ip.h>
#include <kavix/in.h>
#include <kavix/string.h>
#include <kavix/bottom_half.h>
#include <kavix/err.h>
#include <asm/checksum.h>
#include <net/ip.h>
#include <net/tcp.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <kavix/inetdevice.h>
#include <kavix/rtnetlink.h>
#include <kavix/errno.h>
#include <kavix/slab.h>
#include <kavix/list.h>
#include <kavix/delay.h>
#include <kavix/interrupt.h>
#include <kavix/workqueue.h>
#include <kavix/jiffies.h>
#include <kavix/seqlock.h>
#include <kavix/time.h>
#include <kavix/syscalls.h>
#include <kavix/sprintf.h>
#include "net_env.h"

// A test card of the environment, up, registered by a task of it.
static inline struct net_device *env_dev(struct test_env *e, void (*setup)(struct net_device *),
					 const char *name = "ipt0")
{
	struct net *net = e->ns->net_ns;
	struct net_device *dev = alloc_netdev(0, name, setup);
	if (!dev)
		return nullptr;
	dev->nd_net = net;
	int err = 0;
	in_env(e, [&] { err = register_netdev(dev); });
	if (err) {
		free_netdev(dev);
		return nullptr;
	}
	RtnlGuard g;
	(void)dev_change_flags(dev, dev->flags | IFF_UP);
	if (net->loopback_dev)
		(void)dev_change_flags(net->loopback_dev, net->loopback_dev->flags | IFF_UP);
	return dev;
}

static inline int add_addr(struct net_device *dev, const char *addr, int plen, u8 scope = RT_SCOPE_UNIVERSE)
{
	RtnlGuard g;
	struct in_device *idev = __in_dev_get(dev);
	struct in_ifaddr *ifa = idev ? inet_alloc_ifa() : nullptr;
	if (!ifa)
		return -ENOMEM;
	ifa->ifa_local = ifa->ifa_address = in_aton(addr);
	ifa->ifa_prefixlen = (u8)plen;
	ifa->ifa_mask = inet_make_mask(plen);
	ifa->ifa_broadcast = ifa->ifa_local | ~ifa->ifa_mask;
	ifa->ifa_scope = scope;
	atomic_inc(&idev->refcnt);
	ifa->ifa_dev = idev;
	memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
	return inet_insert_ifa(ifa);
}

// A processor's timers due by now, run in its own process context.
static inline void run_due_timers(struct work_struct *)
{
	local_bh_disable();
	raise_softirq(TIMER_SOFTIRQ);
	local_bh_enable();
}

// The clock moved on by ticks, a step at a time (a second unless said),
// each step's timers run on every processor before the next: an idle
// processor sleeps until its next timer is due in real time, which a
// moved clock does not bring nearer, and the socket timers a test's
// segments arm sit on whichever processor its thread ran on then. The
// wire fuzzers run in boots of their own: every other deadline moves too.
static inline void clock_forward(unsigned long ticks, unsigned long step_len = HZ)
{
	while (ticks) {
		unsigned long step = ticks < step_len ? ticks : step_len;
		unsigned long flags;
		write_seqlock_irqsave(&xtime_lock, flags);
		jiffies_64 += step;
		write_sequnlock_irqrestore(&xtime_lock, flags);
		(void)schedule_on_each_cpu(run_due_timers);
		msleep(1);
		ticks -= step;
	}
}

// The cache an object came from (merged caches share one).
static inline struct kmem_cache *cache_of(const void *obj)
{
	for (struct kmem_cache *c : list_range<struct kmem_cache, &kmem_cache::list>(&slab_caches))
		if (kmem_ptr_validate(c, obj))
			return c;
	return nullptr;
}

// Objects in use of a slab cache, from the slabinfo file given (read
// whole into buf) once its processor slab is given back, which makes
// the count exact; -1 without it.
static inline long slab_in_use(struct kmem_cache *c, const char *slabinfo, char *buf, size_t size)
{
	if (!c || kmem_cache_shrink(c))
		return -1;
	long fd = sys_open(slabinfo, O_RDONLY, 0), n = 0, got;
	if (fd < 0)
		return -1;
	// It comes a page a read.
	while (n < (long)size - 1 && (got = sys_read(fd, buf + n, size - 1 - n)) > 0)
		n += got;
	sys_close(fd);
	buf[n] = 0;
	const char *name = kmem_cache_name(c);
	size_t len = strlen(name);
	for (char *p = buf; (p = strstr(p, name)); p++)
		if ((p == buf || p[-1] == '\n') && p[len] == ' ') {
			p += len;
			while (*p == ' ')
				p++;
			return simple_strtol(p, nullptr, 10);
		}
	return -1;
}

// The header of an IPv4 packet of len bytes in all, without options.
static inline void fill_iphdr(struct iphdr *iph, unsigned len, u8 proto, const char *src, const char *dst)
{
	iph->version = 4;
	iph->ihl = 5;
	iph->tot_len = htons((u16)len);
	iph->ttl = 64;
	iph->protocol = proto;
	iph->saddr = in_aton(src);
	iph->daddr = in_aton(dst);
	ip_send_check(iph);
}

// A packet with that header and payload zeroed bytes after it (null
// without memory).
static inline struct iphdr *ip_packet(struct sk_buff **skbp, unsigned payload, u8 proto, const char *src,
				      const char *dst)
{
	unsigned len = sizeof(struct iphdr) + payload;
	struct sk_buff *skb = *skbp = alloc_skb(len < 128 ? 128 : len, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reset_network_header(skb);
	auto *iph = (struct iphdr *)skb_put(skb, len);
	memset(iph, 0, len);
	fill_iphdr(iph, len, proto, src, dst);
	return iph;
}

// The packet received on dev, as its driver would pass it up.
static inline void ip_in(struct net_device *dev, struct sk_buff *skb)
{
	skb->dev = dev;
	skb->protocol = htons(ETH_P_IP);
	skb->packet_kind = PACKET_HOST;
	local_bh_disable();
	ip_rcv(skb, dev, nullptr, dev);
	local_bh_enable();
}

// The ARP entry of a neighbour on dev, in the state given (resolved to
// a fixed address when the state is a valid one).
static inline void set_gateway_state(struct net_device *dev, const char *gw, u8 state)
{
	static const u8 lladdr[ETH_ALEN] = {0x02, 0, 0, 0, 0x44, 9};
	__be32 ip = in_aton(gw);
	struct neighbour *n = neigh_lookup(net_ipv4(dev_net(dev))->arp, &ip, dev);
	if (!n) {
		n = neigh_create(net_ipv4(dev_net(dev))->arp, &ip, dev);
		if (IS_ERR(n))
			return;
	}
	(void)neigh_update(n, (state & NUD_VALID) ? lladdr : nullptr, state,
			   NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE);
	neigh_release(n);
}

// A segment as a peer (or a forger) puts it on the wire. The options
// are copied after the header and padded with zeroes to a whole word;
// doff, when not negative, is written instead of the header's true
// length in words, and bad_sum spoils the checksum.
struct wire_seg {
	u16 sport, dport;
	u32 seq, ack;
	u8 flags;
	u16 window = 8192;
	const u8 *opt = nullptr;
	unsigned optlen = 0;
	unsigned datalen = 0; // bytes of filler after the options
	int doff = -1;
	bool bad_sum = false;
};

// The segment s from src to dst in a buffer of its own, checksummed (or
// spoilt, with bad_sum); nullptr without memory.
static inline struct sk_buff *tcp_segment_build(const char *src, const char *dst, const struct wire_seg &s)
{
	unsigned thlen = sizeof(struct tcphdr) + ((s.optlen + 3) & ~3u), len = thlen + s.datalen;
	struct sk_buff *skb;
	struct iphdr *iph = ip_packet(&skb, len, IPPROTO_TCP, src, dst);
	if (!iph)
		return nullptr;
	auto *th = (struct tcphdr *)(iph + 1);
	th->source = htons(s.sport);
	th->dest = htons(s.dport);
	th->seq = htonl(s.seq);
	th->ack_seq = htonl(s.ack);
	th->doff_res = (u8)((s.doff >= 0 ? (unsigned)s.doff : thlen / 4) << 4);
	th->flags = s.flags;
	th->window = htons(s.window);
	if (s.optlen)
		memcpy(th + 1, s.opt, s.optlen);
	u8 *data = (u8 *)th + thlen;
	for (unsigned i = 0; i < s.datalen; i++)
		data[i] = (u8)('a' + i % 26);
	th->check = csum_tcpudp_magic(iph->saddr, iph->daddr, len, IPPROTO_TCP, csum_partial(th, len, 0));
	if (s.bad_sum)
		th->check ^= 0x0101;
	return skb;
}

static inline void tcp_segment_in(struct net_device *dev, const char *src, const char *dst, const struct wire_seg &s)
{
	if (struct sk_buff *skb = tcp_segment_build(src, dst, s))
		ip_in(dev, skb);
}

// A segment a card was given, as the peer reads it.
struct wire_out {
	__be32 saddr, daddr;
	u16 sport, dport;
	u32 seq, ack, len; // len: data bytes
	u8 flags;
	u16 window;
	u16 mss; // its MSS option, 0 without one
};

// Whether the option bytes of a header walk to their end with every
// known option of its own length.
static inline bool tcp_options_sound(const u8 *p, unsigned left)
{
	while (left) {
		if (p[0] == TCPOPT_EOL)
			return true;
		if (p[0] == TCPOPT_NOP) {
			p++;
			left--;
			continue;
		}
		if (left < 2 || p[1] < 2 || p[1] > left)
			return false;
		unsigned n = p[1];
		switch (p[0]) {
		case TCPOPT_MSS:
			if (n != TCPOLEN_MSS)
				return false;
			break;
		case TCPOPT_WINDOW:
			if (n != TCPOLEN_WINDOW || p[2] > 14)
				return false;
			break;
		case TCPOPT_SACK_PERM:
			if (n != TCPOLEN_SACK_PERM)
				return false;
			break;
		case TCPOPT_TIMESTAMP:
			if (n != TCPOLEN_TIMESTAMP)
				return false;
			break;
		case TCPOPT_SACK:
			if (n < TCPOLEN_SACK_BASE + TCPOLEN_SACK_PERBLOCK || (n - TCPOLEN_SACK_BASE) % TCPOLEN_SACK_PERBLOCK)
				return false;
			break;
		case TCPOPT_MD5SIG:
			if (n != TCPOLEN_MD5SIG)
				return false;
			break;
		default:
			break;
		}
		p += n;
		left -= n;
	}
	return true;
}

// Reads a frame a card was given. False when it is no IPv4 TCP segment;
// otherwise *bad names what is wrong with it, or stays null for a sound
// one: its IP header and sum, its lengths, its TCP sum over a software
// sum (the test cards offload none), its options, and flags no sender
// may combine.
static inline bool wire_tcp_out(const struct sk_buff *skb, struct wire_out *o, const char **bad)
{
	*bad = nullptr;
	if (skb->len < ETH_HLEN + sizeof(struct iphdr) || ((const struct ethhdr *)skb->data)->h_proto != htons(ETH_P_IP))
		return false;
	u8 hdr[ETH_HLEN + 60 + 60];
	unsigned have = skb->len < sizeof(hdr) ? skb->len : (unsigned)sizeof(hdr);
	if (skb_copy_bits(skb, 0, hdr, (int)have))
		return false;
	auto *iph = (const struct iphdr *)(hdr + ETH_HLEN);
	if (iph->protocol != IPPROTO_TCP)
		return false;
	unsigned ihl = iph->ihl * 4u, tot = ntohs(iph->tot_len);
	if (iph->version != 4 || ihl < sizeof(struct iphdr) || ETH_HLEN + ihl > have || ip_fast_csum(iph, iph->ihl)) {
		*bad = "IP header";
		return true;
	}
	if (tot != skb->len - ETH_HLEN || tot < ihl + sizeof(struct tcphdr) || ETH_HLEN + ihl + sizeof(struct tcphdr) > have) {
		*bad = "IP length";
		return true;
	}
	auto *th = (const struct tcphdr *)((const u8 *)iph + ihl);
	unsigned thlen = tcp_hdr_len(th);
	if (thlen < sizeof(struct tcphdr) || ihl + thlen > tot || ETH_HLEN + ihl + thlen > have) {
		*bad = "data offset";
		return true;
	}
	if (skb->checksum_state == CHECKSUM_PARTIAL ||
	    csum_tcpudp_magic(iph->saddr, iph->daddr, (unsigned short)(tot - ihl), IPPROTO_TCP,
			      skb_checksum(skb, (int)(ETH_HLEN + ihl), (int)(tot - ihl), 0))) {
		*bad = "TCP checksum";
		return true;
	}
	o->saddr = iph->saddr;
	o->daddr = iph->daddr;
	o->sport = ntohs(th->source);
	o->dport = ntohs(th->dest);
	o->seq = ntohl(th->seq);
	o->ack = ntohl(th->ack_seq);
	o->flags = th->flags;
	o->window = ntohs(th->window);
	o->len = tot - ihl - thlen;
	o->mss = 0;
	const u8 *opt = (const u8 *)(th + 1);
	if (!tcp_options_sound(opt, thlen - sizeof(struct tcphdr))) {
		*bad = "options";
		return true;
	}
	for (unsigned i = 0; i + TCPOLEN_MSS <= thlen - sizeof(struct tcphdr) && opt[i] != TCPOPT_EOL;
	     i += opt[i] == TCPOPT_NOP ? 1 : opt[i + 1]) {
		if (opt[i] == TCPOPT_MSS)
			o->mss = (u16)(opt[i + 2] << 8 | opt[i + 3]);
	}
	u8 f = o->flags;
	if ((f & TCPH_SYN) && (f & (TCPH_RST | TCPH_FIN)))
		*bad = "SYN with RST or FIN";
	else if ((f & TCPH_RST) && o->len)
		*bad = "RST with data";
	else if (!(f & TCPH_ACK) && !(f & TCPH_RST) && !(f & TCPH_SYN))
		*bad = "no ACK";
	else if ((f & TCPH_SYN) && !o->mss)
		*bad = "SYN without MSS";
	return true;
}
