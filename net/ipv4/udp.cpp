// UDP over IPv4: the port table every environment shares (a bucket
// mixes in the environment, so equal ports of two environments never
// meet), the scored lookup of the receiving socket, the receive road
// with its length and checksum checks, and the sending of one datagram
// per call.
#include <kavix/igmp.h>
#include <net/udp.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/xfrm.h>
#include <net/dst.h>
#include <kavix/udp.h>
#include <kavix/net_ratelimit.h>
#include <kavix/in.h>
#include <kavix/sockios.h>
#include <kavix/netdevice.h>
#include <kavix/if_ether.h>
#include <kavix/random32.h>
#include <kavix/ve.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <kavix/rtmsg.h>
#include <kavix/jiffies.h>
#include <kavix/seq_file.h>
#include <kavix/proc_fs.h>
#include <kavix/fs.h>
#include <kavix/sprintf.h>
#include <kavix/capability.h>
#include <kavix/sched.h>
#include <asm/checksum.h>
#include "internal.h"
#include <asm/uaccess.h>

struct hlist_head udp_hash[UDP_HTABLE_SIZE];
struct hlist_head udplite_hash[UDP_HTABLE_SIZE];
DEFINE_RWLOCK(udp_hash_lock);

static bool udp_is_lite(const struct sock *sk) { return udp_sk(const_cast<struct sock *>(sk))->pcflag & UDPLITE_BIT; }

// A counter of the socket's protocol.
static void udp_stat(struct net *net, bool lite, enum udp_mib c)
{
	if (lite)
		udplite_count(net, c);
	else
		ipv4_count(net, c);
}

// What a received datagram carries in its control block after the IPv4
// part: the bytes its checksum covers and whether that is less than all.
struct udp_skb_cb {
	struct inet_skb_parm header;
	u16 cscov;
	u8 partial_cov;
};
static_assert(sizeof(struct udp_skb_cb) <= sizeof(((struct sk_buff *)nullptr)->control_block));
static struct udp_skb_cb *UDP_SKB_CB(struct sk_buff *skb) { return (struct udp_skb_cb *)skb->control_block; }

static unsigned udp_bucket(unsigned port, const struct ve_struct *ve)
{
	return (port + inet_env_fold(ve)) & (UDP_HTABLE_SIZE - 1);
}

static struct net *udp_net(const struct sock *sk) { return sk->sk_net; }

// Two local addresses conflict unless both are given and differ.
static int ipv4_rcv_saddr_equal(const struct sock *a, const struct sock *b)
{
	__be32 x = inet_sk(const_cast<struct sock *>(a))->rcv_saddr;
	__be32 y = inet_sk(const_cast<struct sock *>(b))->rcv_saddr;
	return !x || !y || x == y;
}

using saddr_cmp_t = int (*)(const struct sock *, const struct sock *);

static bool udp_port_taken(const struct sock *sk, unsigned short port, const struct ve_struct *ve,
			   struct hlist_head *table, saddr_cmp_t saddr_cmp)
{
	struct sock *sk2;
	struct hlist_node *node;
	sk_chain_for_each(sk2, node, &table[udp_bucket(port, ve)]) {
		if (sk2 == sk || sk2->sk_owner_env != ve || inet_sk(sk2)->num != port)
			continue;
		if (sk->sk_reuse && sk2->sk_reuse)
			continue;
		if (sk->sk_bound_ifindex && sk2->sk_bound_ifindex && sk->sk_bound_ifindex != sk2->sk_bound_ifindex)
			continue;
		if (saddr_cmp(sk, sk2))
			return true;
	}
	return false;
}

// 0 with the port taken, 1 when it is in use (or none is left). One lock
// serves both protocols' tables.
static int __udp_lib_get_port(struct sock *sk, unsigned short snum, struct hlist_head *table, saddr_cmp_t saddr_cmp)
{
	struct ve_struct *ve = sk->sk_owner_env;
	WriteBhGuard g(&udp_hash_lock);
	if (!snum) {
		int low, high;
		inet_get_local_port_range(&low, &high);
		int remaining = high - low + 1;
		int rover = (int)(random32() % (u32)remaining) + low;
		int best = rover, best_size = 0x7fffffff;
		auto next = [&](int r, int step) {
			r += step;
			if (r > high)
				r = low + ((r - low) % UDP_HTABLE_SIZE);
			return r;
		};
		// The emptiest bucket first, then a free port of its chain.
		for (int i = 0; i < UDP_HTABLE_SIZE; i++, rover = next(rover, 1)) {
			struct hlist_head *list = &table[udp_bucket((unsigned)rover, ve)];
			if (hlist_empty(list)) {
				best = rover;
				goto found;
			}
			int size = 0;
			struct hlist_node *node;
			for (node = list->first; node && size < best_size; node = node->next)
				size++;
			if (size < best_size) {
				best_size = size;
				best = rover;
			}
		}
		rover = best;
		for (int i = 0; i < 65536 / UDP_HTABLE_SIZE; i++, rover = next(rover, UDP_HTABLE_SIZE)) {
			struct sock *sk2;
			struct hlist_node *node;
			bool used = false;
			sk_chain_for_each(sk2, node, &table[udp_bucket((unsigned)rover, ve)])
				if (sk2->sk_owner_env == ve && inet_sk(sk2)->num == rover)
					used = true;
			if (!used) {
				best = rover;
				goto found;
			}
		}
		return 1;
	found:
		snum = (unsigned short)best;
	} else if (udp_port_taken(sk, snum, ve, table, saddr_cmp)) {
		return 1;
	}
	inet_sk(sk)->num = snum;
	sk->sk_hash = snum;
	if (sk_unhashed(sk)) {
		sk_add_node(sk, &table[udp_bucket(snum, ve)]);
		sk->sk_prot->inuse_add(sk->sk_prot, 1);
	}
	return 0;
}

static int udp_get_port(struct sock *sk, unsigned short snum, saddr_cmp_t saddr_cmp)
{
	return __udp_lib_get_port(sk, snum, udp_hash, saddr_cmp);
}

static int udplite_get_port(struct sock *sk, unsigned short snum, saddr_cmp_t saddr_cmp)
{
	return __udp_lib_get_port(sk, snum, udplite_hash, saddr_cmp);
}

KAPI int udp_v4_get_port(struct sock *sk, unsigned short snum) { return udp_get_port(sk, snum, ipv4_rcv_saddr_equal); }

KAPI int udplite_v4_get_port(struct sock *sk, unsigned short snum)
{
	return udplite_get_port(sk, snum, ipv4_rcv_saddr_equal);
}

// Binding chains a socket; nothing else may.
static void udp_lib_hash(struct sock *) { BUG(); }

static void udp_lib_unhash(struct sock *sk)
{
	write_lock_bh(&udp_hash_lock);
	if (sk_del_node_init(sk)) {
		inet_sk(sk)->num = 0;
		sk->sk_prot->inuse_add(sk->sk_prot, -1);
	}
	write_unlock_bh(&udp_hash_lock);
}

KAPI struct sock *__udp4_lib_lookup(struct net *net, __be32 saddr, __be16 sport, __be32 daddr, __be16 dport,
				     int dif, struct hlist_head *table)
{
	struct ve_struct *ve = net->owner_env;
	unsigned short hnum = ntohs(dport);
	struct sock *result = nullptr, *sk;
	struct hlist_node *node;
	int badness = -1;
	ReadGuard guard(&udp_hash_lock);
	sk_chain_for_each(sk, node, &table[udp_bucket(hnum, ve)]) {
		struct inet_sock *inet = inet_sk(sk);
		if (inet->num != hnum || sk->sk_owner_env != ve)
			continue;
		int score = sk->sk_family == PF_INET ? 1 : 0;
		if (inet->rcv_saddr) {
			if (inet->rcv_saddr != daddr)
				continue;
			score += 2;
		}
		if (inet->peer_addr) {
			if (inet->peer_addr != saddr)
				continue;
			score += 2;
		}
		if (inet->dport) {
			if (inet->dport != sport)
				continue;
			score += 2;
		}
		if (sk->sk_bound_ifindex) {
			if (sk->sk_bound_ifindex != dif)
				continue;
			score += 2;
		}
		if (score == 9) {
			result = sk;
			break;
		}
		if (score > badness) {
			result = sk;
			badness = score;
		}
	}
	if (result)
		sock_hold(result);
	return result;
}

// ---- receiving ----

static int udp_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	struct net *net = udp_net(sk);
	bool lite = udp_is_lite(sk);
	struct udp_sock *up = udp_sk(sk);
	if (!xfrm4_policy_check(sk, XFRM_POLICY_IN, skb))
		goto drop;
	if (up->encap_type && skb->len > sizeof(struct udphdr) && up->encap_rcv) {
		int ret = up->encap_rcv(sk, skb);
		if (ret <= 0) {
			udp_stat(net, lite, UDP_InDatagrams);
			return -ret;
		}
	}
	// A UDP-Lite socket that asked for a least coverage takes no less.
	if ((up->pcflag & UDPLITE_RECV_CC) && UDP_SKB_CB(skb)->partial_cov) {
		unsigned cscov = UDP_SKB_CB(skb)->cscov;
		if (up->pcrlen == 0) {
			if (net_msg_warn && net_ratelimit())
				printk(KERN_WARNING "UDPLITE: partial coverage %d while full coverage %d requested\n",
				       cscov, skb->len);
			goto drop;
		}
		if (cscov < up->pcrlen) {
			if (net_msg_warn && net_ratelimit())
				printk(KERN_WARNING "UDPLITE: coverage %d too small, need min %d\n", cscov, up->pcrlen);
			goto drop;
		}
	}
	if (sock_queue_rcv_skb(sk, skb) < 0) {
		udp_stat(net, lite, UDP_RcvbufErrors);
		goto drop;
	}
	udp_stat(net, lite, UDP_InDatagrams);
	return 0;
drop:
	udp_stat(net, lite, UDP_InErrors);
	kfree_skb(skb);
	return -1;
}

// Whether a socket takes a broadcast or multicast datagram.
static bool udp_mc_match(struct sock *sk, struct ve_struct *ve, unsigned short hnum, __be32 raddr, __be16 rport,
			 __be32 laddr, int dif)
{
	struct inet_sock *inet = inet_sk(sk);
	return inet->num == hnum && sk->sk_owner_env == ve && !(inet->peer_addr && inet->peer_addr != raddr) &&
	       !(inet->dport && inet->dport != rport) && !(inet->rcv_saddr && inet->rcv_saddr != laddr) &&
	       !(sk->sk_bound_ifindex && sk->sk_bound_ifindex != dif);
}

// Every socket of the port gets its own copy; none at all is a silent drop.
static int udp_v4_mcast_deliver(struct net *net, struct sk_buff *skb, const struct udphdr *uh, __be32 saddr,
				__be32 daddr, struct hlist_head *table)
{
	struct ve_struct *ve = net->owner_env;
	unsigned short hnum = ntohs(uh->dest);
	int dif = skb->dev->ifindex;
	{
		ReadGuard guard(&udp_hash_lock);
		struct sock *sk;
		struct hlist_node *node;
		sk_chain_for_each(sk, node, &table[udp_bucket(hnum, ve)]) {
			if (!udp_mc_match(sk, ve, hnum, saddr, uh->source, daddr, dif) ||
			    !ip_mc_sf_allow(sk, daddr, saddr, dif))
				continue;
			struct sk_buff *copy = skb_clone(skb, GFP_ATOMIC);
			if (copy)
				(void)udp_queue_rcv_skb(sk, copy);
		}
	}
	kfree_skb(skb);
	return 0;
}

// The checks of a UDP-Lite header: its length field is the coverage,
// 0 for all of it; a zero checksum is not allowed.
static bool udplite_checksum_init(struct sk_buff *skb, const struct udphdr *uh)
{
	if (!uh->check) {
		if (net_msg_warn && net_ratelimit())
			printk(KERN_DEBUG "UDPLITE: zeroed checksum field\n");
		return false;
	}
	unsigned cscov = ntohs(uh->len);
	if (cscov == 0)
		return true;
	if (cscov < sizeof(struct udphdr) || cscov > skb->len) {
		if (net_msg_warn && net_ratelimit())
			printk(KERN_DEBUG "UDPLITE: bad csum coverage %d/%d\n", cscov, skb->len);
		return false;
	}
	if (cscov < skb->len) {
		UDP_SKB_CB(skb)->partial_cov = 1;
		UDP_SKB_CB(skb)->cscov = (u16)cscov;
		if (skb->checksum_state == CHECKSUM_COMPLETE)
			skb->checksum_state = CHECKSUM_NONE;
	}
	return true;
}

// A short or badly summed datagram, when network warnings are on.
static void udp_warn(bool short_packet, const char *name, const struct iphdr *iph, const struct udphdr *uh,
		     unsigned ulen, unsigned len)
{
	if (!net_msg_warn || !net_ratelimit())
		return;
	const unsigned char *s = (const unsigned char *)&iph->saddr, *d = (const unsigned char *)&iph->daddr;
	if (short_packet)
		printk(KERN_DEBUG "UDP%s: short packet: From %u.%u.%u.%u:%u %d/%d to %u.%u.%u.%u:%u\n", name, s[0], s[1],
		       s[2], s[3], ntohs(uh->source), ulen, len, d[0], d[1], d[2], d[3], ntohs(uh->dest));
	else
		printk(KERN_DEBUG "UDP%s: bad checksum. From %d.%d.%d.%d:%d to %d.%d.%d.%d:%d ulen %d\n", name, s[0],
		       s[1], s[2], s[3], ntohs(uh->source), d[0], d[1], d[2], d[3], ntohs(uh->dest), ulen);
}

static int __udp4_lib_rcv(struct sk_buff *skb, struct hlist_head *table, int proto)
{
	struct net *net = dev_net(skb->dev);
	bool lite = proto == IPPROTO_UDPLITE;
	const char *name = lite ? "-Lite" : "";
	if (!pskb_may_pull(skb, sizeof(struct udphdr))) {
		udp_stat(net, lite, UDP_InErrors);
		kfree_skb(skb);
		return 0;
	}
	auto *uh = (struct udphdr *)skb->data;
	const struct iphdr *iph = ip_hdr(skb);
	__be32 saddr = iph->saddr, daddr = iph->daddr;
	// UDP-Lite's length field is its coverage: the packet is all of it.
	unsigned ulen = lite ? skb->len : ntohs(uh->len);
	struct rtable *rt;
	struct sock *sk;
	if (ulen < sizeof(struct udphdr) || ulen > skb->len) {
		udp_warn(true, name, iph, uh, ulen, skb->len);
		goto drop;
	}
	if (ulen < skb->len && pskb_trim(skb, ulen))
		goto drop;
	uh = (struct udphdr *)skb->data;
	UDP_SKB_CB(skb)->partial_cov = 0;
	UDP_SKB_CB(skb)->cscov = (u16)ulen;
	if (lite && !udplite_checksum_init(skb, uh))
		goto csum_error;
	if ((uh->check || lite) && skb->checksum_state != CHECKSUM_UNNECESSARY &&
	    csum_tcpudp_magic(saddr, daddr, (unsigned short)ulen, (unsigned short)proto,
			      skb_checksum(skb, 0, (int)UDP_SKB_CB(skb)->cscov, 0)))
		goto csum_error;
	skb->checksum_state = CHECKSUM_UNNECESSARY;
	rt = dst_rtable(skb->dst);
	if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))
		return udp_v4_mcast_deliver(net, skb, uh, saddr, daddr, table);
	sk = __udp4_lib_lookup(net, saddr, uh->source, daddr, uh->dest, skb->dev->ifindex, table);
	if (sk) {
		(void)udp_queue_rcv_skb(sk, skb);
		sock_put(sk);
		return 0;
	}
	if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
		kfree_skb(skb);
		return 0;
	}
	udp_stat(net, lite, UDP_NoPorts);
	icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
	kfree_skb(skb);
	return 0;
csum_error:
	udp_warn(false, name, ip_hdr(skb), (const struct udphdr *)skb->data, ulen, skb->len);
drop:
	udp_stat(net, lite, UDP_InErrors);
	kfree_skb(skb);
	return 0;
}

KAPI int udp_rcv(struct sk_buff *skb) { return __udp4_lib_rcv(skb, udp_hash, IPPROTO_UDP); }
static int udplite_rcv(struct sk_buff *skb) { return __udp4_lib_rcv(skb, udplite_hash, IPPROTO_UDPLITE); }

// An ICMP error about a datagram of ours: the packet's data is at the
// quoted header, 8 bytes of the quoted UDP header after it.
static void __udp4_lib_err(struct sk_buff *skb, u32 info, struct hlist_head *table)
{
	struct net *net = dev_net(skb->dev);
	auto *iph = (const struct iphdr *)skb->data;
	auto *uh = (const struct udphdr *)(skb->data + iph->ihl * 4);
	auto *icmph = (const struct icmphdr *)skb->transport_header;
	struct sock *sk = __udp4_lib_lookup(net, iph->daddr, uh->dest, iph->saddr, uh->source, skb->dev->ifindex,
					    table);
	if (!sk) {
		ipv4_count(net, ICMP_InErrors);
		return;
	}
	int err = EHOSTUNREACH;
	bool harderr = false;
	switch (icmph->type) {
	case ICMP_SOURCE_QUENCH:
		goto out;
	case ICMP_PARAMETERPROB:
		err = EPROTO;
		harderr = true;
		break;
	case ICMP_DEST_UNREACH:
		if (icmph->code == ICMP_FRAG_NEEDED) {
			if (inet_sk(sk)->pmtudisc == IP_PMTUDISC_DONT)
				goto out;
			err = EMSGSIZE;
			harderr = true;
		} else if (icmph->code < ARRAY_SIZE(icmp_err_convert)) {
			err = icmp_err_convert[icmph->code].errno_;
			harderr = icmp_err_convert[icmph->code].fatal;
		}
		break;
	default:
		break;
	}
	// Without extended reports only a connected socket hears of it.
	if (!inet_sk(sk)->recverr) {
		if (!harderr || sk->sk_state != TCP_ESTABLISHED)
			goto out;
	} else {
		ip_icmp_error(sk, skb, err, uh->dest, info, (u8 *)(uh + 1));
	}
	sk->sk_err = err;
	sk->sk_error_report(sk);
out:
	sock_put(sk);
}

static void udp_err(struct sk_buff *skb, u32 info) { __udp4_lib_err(skb, info, udp_hash); }
static void udplite_err(struct sk_buff *skb, u32 info) { __udp4_lib_err(skb, info, udplite_hash); }

// ---- connecting and sending ----

KAPI int ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	struct inet_sock *inet = inet_sk(sk);
	auto *usin = (struct sockaddr_in *)uaddr;
	if (addr_len < (int)sizeof(*usin))
		return -EINVAL;
	if (usin->sin_family != AF_INET)
		return -EAFNOSUPPORT;
	dst_release(sk->sk_route_cache);
	sk->sk_route_cache = nullptr;
	struct flowi fl = {};
	fl.out_ifindex = sk->sk_bound_ifindex;
	fl.daddr = usin->sin_addr.s_addr;
	fl.saddr = inet->saddr;
	if (ipv4_is_multicast(fl.daddr)) {
		if (!fl.out_ifindex)
			fl.out_ifindex = inet->mc_index;
		if (!fl.saddr)
			fl.saddr = inet->mc_addr;
	}
	fl.tos = (u8)((inet->tos & 0x1E) | (sock_flag(sk, SOCK_LOCALROUTE) ? 1 : 0));
	fl.proto = sk->sk_protocol;
	fl.fl_ip_sport = inet->sport;
	fl.fl_ip_dport = usin->sin_port;
	struct rtable *rt;
	// Policies select on the addresses a route settles on, so an
	// unknown end is looked up plainly first.
	int err = 0;
	if (!fl.daddr || !fl.saddr) {
		err = ip_route_output_key(sk->sk_net, &rt, &fl);
		if (!err) {
			if (!fl.saddr)
				fl.saddr = rt->rt_src;
			if (!fl.daddr)
				fl.daddr = rt->rt_dst;
			ip_rt_put(rt);
		}
	}
	if (!err)
		err = ip_route_output_flow(sk->sk_net, &rt, &fl, sk, 1);
	if (err) {
		if (err == -ENETUNREACH)
			ipv4_count(sk->sk_net, IPSTATS_OutNoRoutes);
		return err;
	}
	if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) {
		ip_rt_put(rt);
		return -EACCES;
	}
	if (!inet->saddr)
		inet->saddr = rt->rt_src;
	if (!inet->rcv_saddr)
		inet->rcv_saddr = rt->rt_src;
	inet->peer_addr = rt->rt_dst;
	inet->dport = usin->sin_port;
	sk->sk_state = TCP_ESTABLISHED;
	inet->id = (u16)jiffies;
	sk->sk_route_cache = &rt->dst;
	return 0;
}

KAPI int udp_disconnect(struct sock *sk, int)
{
	struct inet_sock *inet = inet_sk(sk);
	sk->sk_state = TCP_CLOSE;
	inet->peer_addr = 0;
	inet->dport = 0;
	sk->sk_bound_ifindex = 0;
	if (!(sk->sk_user_locks & SOCK_BINDADDR_LOCK))
		inet->rcv_saddr = inet->saddr = 0;
	if (!(sk->sk_user_locks & SOCK_BINDPORT_LOCK)) {
		sk->sk_prot->unhash(sk);
		inet->sport = 0;
	}
	dst_release(sk->sk_route_cache);
	sk->sk_route_cache = nullptr;
	return 0;
}

// The largest UDP payload over IPv4.
static constexpr size_t UDP_MAX_PAYLOAD = 0xFFFF - sizeof(struct udphdr) - sizeof(struct iphdr);

// Where a send goes: the address given, or the connected peer.
static int udp_destination(struct sock *sk, const struct msghdr *msg, __be32 *daddr, __be16 *dport)
{
	struct inet_sock *inet = inet_sk(sk);
	if (msg->msg_name) {
		auto *usin = (struct sockaddr_in *)msg->msg_name;
		if (msg->msg_namelen < (int)sizeof(*usin))
			return -EINVAL;
		if (usin->sin_family != AF_INET) {
			if (usin->sin_family != AF_UNSPEC)
				return -EAFNOSUPPORT;
		}
		*daddr = usin->sin_addr.s_addr;
		*dport = usin->sin_port;
		if (!*dport)
			return -EINVAL;
	} else {
		if (sk->sk_state != TCP_ESTABLISHED)
			return -EDESTADDRREQ;
		*daddr = inet->peer_addr;
		*dport = inet->dport;
	}
	return 0;
}

// The datagram being built, dropped.
KAPI void udp_flush_pending_frames(struct sock *sk)
{
	struct udp_sock *up = udp_sk(sk);
	if (up->pending) {
		up->len = 0;
		up->pending = 0;
		ip_flush_pending_frames(sk);
	}
}

// The sum of the first cscov bytes of the queued datagram from its UDP
// header on: each piece holds its part from its transport header.
static u32 udp_queue_csum(struct sk_buff_head *queue, unsigned cscov)
{
	u32 csum = 0;
	unsigned pos = 0;
	for (struct sk_buff *skb = queue->next; skb != (struct sk_buff *)queue && pos < cscov; skb = skb->next) {
		int off = (int)(skb->transport_header - skb->data);
		unsigned n = skb->len - (unsigned)off, take = n < cscov - pos ? n : cscov - pos;
		csum = csum_block_add(csum, skb_checksum(skb, off, (int)take, 0), (int)pos);
		skb->checksum_state = CHECKSUM_NONE;
		pos += n;
	}
	return csum;
}

// The header and sum of the queued datagram of ulen bytes, then the
// datagram out; the record's route is dropped either way.
static int udp_push_queue(struct sock *sk, struct sk_buff_head *queue, struct inet_cork *cork, unsigned ulen)
{
	struct udp_sock *up = udp_sk(sk);
	struct sk_buff *skb = skb_peek(queue);
	bool lite = udp_is_lite(sk);
	const struct flowi *fl = &cork->cork_key;
	if (skb) {
		auto *uh = (struct udphdr *)skb->transport_header;
		uh->source = fl->fl_ip_sport;
		uh->dest = fl->fl_ip_dport;
		uh->len = htons((u16)ulen);
		uh->check = 0;
		// UDP-Lite always sums, over the coverage the socket asked
		// for; its length field carries that coverage when it is less
		// than all.
		unsigned cscov = ulen;
		if (lite && (up->pcflag & UDPLITE_SEND_CC) && up->pcslen < ulen) {
			uh->len = htons(up->pcslen);
			if (up->pcslen)
				cscov = up->pcslen;
		}
		bool one = skb->next == (struct sk_buff *)queue;
		if (!lite && sk->sk_no_check) {
			skb->checksum_state = CHECKSUM_NONE;
		} else if (!lite && skb->checksum_state == CHECKSUM_PARTIAL && one) {
			// The device finishes the sum from the pseudo-header's.
			uh->check = (u16)~csum_tcpudp_magic(fl->saddr, fl->daddr, (unsigned short)ulen, sk->sk_protocol, 0);
			skb->checksum_start = (u16)(skb->transport_header - skb->head);
			skb->checksum_offset = offsetof(struct udphdr, check);
		} else {
			u32 csum;
			if (lite || skb->checksum_state == CHECKSUM_PARTIAL) {
				csum = udp_queue_csum(queue, cscov);
			} else {
				// The pieces summed their data while it was copied.
				csum = csum_partial(uh, sizeof(*uh), 0);
				for (struct sk_buff *p = skb; p != (struct sk_buff *)queue; p = p->next)
					csum = csum_add(csum, p->checksum);
			}
			uh->check = csum_tcpudp_magic(fl->saddr, fl->daddr, (unsigned short)ulen, sk->sk_protocol, csum);
			if (!uh->check)
				uh->check = 0xFFFF;
		}
	}
	int err = ip_push_frames_of(sk, queue, cork);
	if (skb && !err)
		udp_stat(sk->sk_net, lite, UDP_OutDatagrams);
	return err;
}

// The corked datagram out.
KAPI int udp_push_pending_frames(struct sock *sk)
{
	struct udp_sock *up = udp_sk(sk);
	int err = udp_push_queue(sk, &sk->sk_write_queue, inet_sk(sk), (unsigned)up->len);
	ip_cork_release(inet_sk(sk));
	up->len = 0;
	up->pending = 0;
	return err;
}

// UDP-Lite sums at the push, over its coverage only.
static int udplite_getfrag(void *from, char *to, int offset, int len, int, struct sk_buff *)
{
	return memcpy_fromiovecend((unsigned char *)to, (struct iovec *)from, offset, len) ? -EFAULT : 0;
}

// The route of a new datagram to daddr:dport with ipc's source, interface
// and options (opt): 0 with *rtp set and ipc->addr the final destination.
static int udp_route(struct sock *sk, struct msghdr *msg, __be32 daddr, __be16 dport, struct ipcm_cookie *ipc,
		     struct ipv4_options *opt, struct rtable **rtp)
{
	bool connected = !msg->msg_name && !(opt && opt->srr_off);
	struct inet_sock *inet = inet_sk(sk);
	unsigned flags = msg->msg_flags;
	struct flowi fl = {};
	fl.out_ifindex = ipc->oif;
	fl.daddr = daddr;
	// A source route is routed to its first hop; the header names the
	// final destination at the end of the route.
	if (opt && opt->srr_off) {
		if (!daddr)
			return -EINVAL;
		fl.daddr = opt->final_dst;
	}
	fl.saddr = ipc->addr;
	fl.tos = RT_TOS(inet->tos);
	fl.proto = sk->sk_protocol;
	if (ipv4_is_multicast(daddr)) {
		if (!fl.out_ifindex)
			fl.out_ifindex = inet->mc_index;
		if (!fl.saddr)
			fl.saddr = inet->mc_addr;
	}
	fl.fl_ip_sport = inet->sport;
	fl.fl_ip_dport = dport;
	if (sock_flag(sk, SOCK_LOCALROUTE) || (flags & MSG_DONTROUTE) || (opt && opt->strict_route)) {
		fl.scope = RT_SCOPE_LINK;
		connected = false;
	}
	// A send to the connected peer as connect looked it up takes the
	// route connect cached.
	if (connected && (fl.daddr != daddr || ipv4_is_multicast(daddr) || fl.out_ifindex != sk->sk_bound_ifindex ||
			  fl.saddr != inet->saddr))
		connected = false;
	struct rtable *rt = connected ? (struct rtable *)sk_dst_check(sk, 0) : nullptr;
	if (!rt) {
		int err = ip_route_output_flow(sk->sk_net, &rt, &fl, sk, !(flags & MSG_DONTWAIT));
		if (err) {
			if (err == -ENETUNREACH)
				ipv4_count(sk->sk_net, IPSTATS_OutNoRoutes);
			return err;
		}
		if (connected) {
			write_lock(&sk->sk_route_cache_lock);
			struct dst_entry *old = sk->sk_route_cache;
			sk->sk_route_cache = dst_clone(&rt->dst);
			write_unlock(&sk->sk_route_cache_lock);
			dst_release(old);
		}
	}
	if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) {
		ip_rt_put(rt);
		return -EACCES;
	}
	// Where the datagram ends up: past a source route, or where the
	// route took it (a send to 0.0.0.0 goes to this host).
	ipc->addr = opt && opt->srr_off ? daddr : rt->rt_dst;
	*rtp = rt;
	return 0;
}

// One send's data onto the datagram (rt and transhdrlen for its first
// piece), then the datagram out unless it stays corked; under the
// socket's lock. The bytes sent or the error.
static int udp_append(struct sock *sk, struct msghdr *msg, size_t len, bool corkreq, struct ipcm_cookie *ipc,
		      struct rtable *rt, int transhdrlen)
{
	struct udp_sock *up = udp_sk(sk);
	bool lite = udp_is_lite(sk);
	int ulen = (int)len + transhdrlen;
	up->len += ulen;
	int err = ip_append_data(sk, lite ? udplite_getfrag : ip_generic_getfrag, msg->msg_iov, ulen, transhdrlen, ipc,
				 rt, corkreq ? msg->msg_flags | MSG_MORE : msg->msg_flags);
	if (err)
		udp_flush_pending_frames(sk);
	else if (!corkreq)
		err = udp_push_pending_frames(sk);
	else if (skb_queue_empty(&sk->sk_write_queue))
		up->pending = 0;
	if (!err)
		return (int)len;
	if (err == -ENOBUFS || err == -EAGAIN)
		udp_stat(sk->sk_net, lite, UDP_SndbufErrors);
	return err;
}

// A datagram that goes in one call is built on a queue and record of its
// own, without the socket's lock.
static int udp_send_one(struct sock *sk, struct msghdr *msg, size_t len, struct ipcm_cookie *ipc, struct rtable *rt,
			__be16 dport)
{
	bool lite = udp_is_lite(sk);
	struct ip_cork_own own;
	ip_cork_own_init(&own, rt);
	struct inet_cork &cork = own.cork;
	struct sk_buff_head &queue = own.queue;
	// Only the addresses and ports of the key are read, by the push.
	cork.cork_key.daddr = ipc->addr;
	cork.cork_key.saddr = rt->rt_src;
	cork.cork_key.fl_ip_sport = inet_sk(sk)->sport;
	cork.cork_key.fl_ip_dport = dport;
	unsigned ulen = (unsigned)len + sizeof(struct udphdr);
	int err = ip_append_data_to(sk, &queue, &cork, lite ? udplite_getfrag : ip_generic_getfrag, msg->msg_iov,
				    (int)ulen, sizeof(struct udphdr), ipc, rt, msg->msg_flags);
	if (err)
		ip_flush_frames_of(&queue, &cork);
	else
		err = udp_push_queue(sk, &queue, &cork, ulen);
	if (!err)
		return (int)len;
	if (err == -ENOBUFS || err == -EAGAIN)
		udp_stat(sk->sk_net, lite, UDP_SndbufErrors);
	return err;
}

// A send while corked (UDP_CORK or MSG_MORE) adds to the pending
// datagram; the first one fixes where it goes, the first one uncorked
// sends it.
static int udp_sendmsg(struct kiocb *, struct sock *sk, struct msghdr *msg, size_t len)
{
	if (len > UDP_MAX_PAYLOAD)
		return -EMSGSIZE;
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;
	struct udp_sock *up = udp_sk(sk);
	struct inet_sock *inet = inet_sk(sk);
	bool corkreq = up->corkflag || (msg->msg_flags & MSG_MORE);
	struct ipcm_cookie ipc = {inet->saddr, sk->sk_bound_ifindex, nullptr};
	// A datagram in progress is seen again under the lock; a send that
	// misses one that starts meanwhile finds it there and gives way.
	if (up->pending) {
		SockGuard own(sk);
		if (likely(up->pending))
			return udp_append(sk, msg, len, corkreq, &ipc, nullptr, 0);
	}
	__be32 daddr;
	__be16 dport;
	int err = udp_destination(sk, msg, &daddr, &dport);
	if (err)
		return err;
	if (msg->msg_controllen) {
		err = ip_cmsg_send(msg, &ipc);
		if (err) {
			kfree(ipc.opt);
			return err;
		}
	}
	struct ipv4_options *own_opt = ipc.opt; // the control messages', freed here
	struct ipv4_options *opt = ipc.opt ? ipc.opt : inet->ip_opts;
	unsigned hlen = sizeof(struct iphdr) + (opt ? opt->opt_len : 0);
	unsigned ulen = (unsigned)len + sizeof(struct udphdr);
	struct rtable *rt = nullptr;
	if (hlen + ulen > 0xFFFF)
		err = -EMSGSIZE;
	else
		err = udp_route(sk, msg, daddr, dport, &ipc, opt, &rt);
	if (!err && inet->pmtudisc == IP_PMTUDISC_DO && hlen + ulen > dst_mtu(&rt->dst)) {
		// A datagram that may not be fragmented and does not fit the
		// path.
		ip_local_error(sk, EMSGSIZE, ipc.addr, dport, dst_mtu(&rt->dst));
		err = -EMSGSIZE;
	}
	if (!err) {
		ipc.opt = opt;
		if (!corkreq) {
			err = udp_send_one(sk, msg, len, &ipc, rt, dport);
			rt = nullptr; // the datagram's now
		} else {
			SockGuard own(sk);
			if (unlikely(up->pending)) {
				err = -EINVAL; // another send started a datagram meanwhile
			} else {
				struct flowi *key = &inet->cork_key;
				*key = {};
				key->daddr = ipc.addr;
				key->saddr = rt->rt_src;
				key->fl_ip_sport = inet->sport;
				key->fl_ip_dport = dport;
				key->proto = sk->sk_protocol;
				up->pending = AF_INET;
				err = udp_append(sk, msg, len, corkreq, &ipc, rt, sizeof(struct udphdr));
			}
		}
	}
	if (rt)
		ip_rt_put(rt);
	kfree(own_opt);
	return err;
}

// A page onto the corked datagram, which an empty send with MSG_MORE starts
// when none is pending; a device that cannot take pages gets a copy.
static int udp_sendpage(struct sock *sk, struct page *page, int offset, size_t size, int flags)
{
	struct udp_sock *up = udp_sk(sk);
	if (!up->pending) {
		struct msghdr msg = {};
		msg.msg_flags = (unsigned)flags | MSG_MORE;
		int ret = udp_sendmsg(nullptr, sk, &msg, 0);
		if (ret < 0)
			return ret;
	}
	lock_sock(sk);
	if (unlikely(!up->pending)) {
		release_sock(sk);
		if (net_msg_warn && net_ratelimit())
			printk(KERN_DEBUG "udp cork app bug 3\n");
		return -EINVAL;
	}
	ssize_t ret = ip_append_page(sk, page, offset, size, flags);
	if (ret == -EOPNOTSUPP) {
		release_sock(sk);
		return (int)sock_no_sendpage(sk->sk_socket, page, offset, size, flags);
	}
	if (ret < 0) {
		udp_flush_pending_frames(sk);
	} else {
		up->len += (int)size;
		if (!(up->corkflag || (flags & MSG_MORE)))
			ret = udp_push_pending_frames(sk);
		if (!ret)
			ret = (ssize_t)size;
	}
	release_sock(sk);
	return (int)ret;
}

// ---- receiving into user space ----

static int udp_recvmsg(struct kiocb *, struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags,
		       int *addr_len)
{
	if (addr_len)
		*addr_len = (int)sizeof(struct sockaddr_in);
	if (flags & MSG_ERRQUEUE)
		return ip_recv_error(sk, msg, (int)len);
	int err;
	struct sk_buff *skb = skb_recv_datagram(sk, (unsigned)flags, noblock, &err);
	if (!skb)
		return err;
	size_t ulen = skb->len - sizeof(struct udphdr);
	size_t copied = len;
	if (copied > ulen)
		copied = ulen;
	else if (copied < ulen)
		msg->msg_flags |= MSG_TRUNC;
	err = skb_copy_datagram_iovec(skb, sizeof(struct udphdr), msg->msg_iov, (int)copied);
	if (!err) {
		if (msg->msg_name) {
			auto *sin = (struct sockaddr_in *)msg->msg_name;
			memset(sin, 0, sizeof(*sin));
			sin->sin_family = AF_INET;
			sin->sin_port = ((struct udphdr *)skb->transport_header)->source;
			sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
		}
		if (inet_sk(sk)->cmsg_flags)
			ip_cmsg_recv(msg, skb);
		err = (int)((flags & MSG_TRUNC) ? ulen : copied);
	}
	skb_free_datagram(sk, skb);
	return err;
}

int inet_dgram_queue_ioctl(struct sock *sk, int cmd, unsigned long arg, unsigned header)
{
	switch (cmd) {
	case SIOCOUTQ:
		return put_user_val(atomic_read(&sk->sk_wmem_alloc), (int *)arg);
	case SIOCINQ: {
		int amount = 0;
		spin_lock_bh(&sk->sk_receive_queue.lock);
		struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);
		if (skb)
			amount = (int)(skb->len - header);
		spin_unlock_bh(&sk->sk_receive_queue.lock);
		return put_user_val(amount, (int *)arg);
	}
	default:
		return -ENOIOCTLCMD;
	}
}

static int udp_ioctl(struct sock *sk, int cmd, unsigned long arg)
{
	return inet_dgram_queue_ioctl(sk, cmd, arg, sizeof(struct udphdr));
}

KAPI unsigned int udp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait)
{
	return datagram_poll(file, sock, wait);
}

static void udp_lib_close(struct sock *sk, long)
{
	udp_flush_pending_frames(sk);
	sk_common_release(sk);
}

// UDP's own level (either protocol's number) holds UDP-Lite's coverages;
// the rest are the IP options.
static bool udp_level(int level) { return level == IPPROTO_UDP || level == IPPROTO_UDPLITE; }

// The UDP and UDP-Lite options, for any caller that brings its own push
// of the corked datagram.
KAPI int udp_lib_setsockopt(struct sock *sk, int level, int optname, char *optval, int optlen,
			    int (*push_pending_frames)(struct sock *))
{
	if (optname != UDP_CORK && optname != UDPLITE_SEND_CSCOV && optname != UDPLITE_RECV_CSCOV &&
	    optname != UDP_ENCAP)
		return -ENOPROTOOPT;
	if (optlen < (int)sizeof(int))
		return -EINVAL;
	int val;
	if (get_user_val(val, (const int *)optval))
		return -EFAULT;
	if (optname == UDP_CORK) {
		// Uncorking sends what is pending.
		SockGuard own(sk);
		udp_sk(sk)->corkflag = val != 0;
		if (!val && udp_sk(sk)->pending)
			(void)push_pending_frames(sk);
		return 0;
	}
	if (optname == UDP_ENCAP) {
		struct udp_sock *up = udp_sk(sk);
		switch (val) {
		case 0:
		case UDP_ENCAP_ESPINUDP_NON_IKE:
		case UDP_ENCAP_ESPINUDP:
			up->encap_rcv = xfrm4_udp_encap_rcv;
			[[fallthrough]];
		case 3: // a type whose receiver is not built
			up->encap_type = (u16)val;
			return 0;
		default:
			return -ENOPROTOOPT;
		}
	}
	if (!udp_is_lite(sk))
		return -ENOPROTOOPT;
	// Less than the header is the header.
	if (val != 0 && val < 8)
		val = 8;
	struct udp_sock *up = udp_sk(sk);
	if (optname == UDPLITE_SEND_CSCOV) {
		up->pcslen = (u16)val;
		up->pcflag |= UDPLITE_SEND_CC;
	} else {
		up->pcrlen = (u16)val;
		up->pcflag |= UDPLITE_RECV_CC;
	}
	return 0;
}

KAPI int udp_lib_getsockopt(struct sock *sk, int, int optname, char *optval, int *optlen)
{
	int len;
	if (get_user_val(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	if (len > (int)sizeof(int))
		len = (int)sizeof(int);
	int val;
	switch (optname) {
	case UDP_CORK:
		val = udp_sk(sk)->corkflag;
		break;
	case UDPLITE_SEND_CSCOV:
		val = udp_sk(sk)->pcslen;
		break;
	case UDPLITE_RECV_CSCOV:
		val = udp_sk(sk)->pcrlen;
		break;
	case UDP_ENCAP:
		val = udp_sk(sk)->encap_type;
		break;
	default:
		return -ENOPROTOOPT;
	}
	if (put_user_val(len, optlen) || copy_to_user(optval, &val, (unsigned)len))
		return -EFAULT;
	return 0;
}

static int udp_setsockopt(struct sock *sk, int level, int optname, char *optval, int optlen)
{
	if (!udp_level(level))
		return ip_setsockopt(sk, level, optname, optval, optlen);
	return udp_lib_setsockopt(sk, level, optname, optval, optlen, udp_push_pending_frames);
}

static int udp_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen)
{
	if (!udp_level(level))
		return ip_getsockopt(sk, level, optname, optval, optlen);
	return udp_lib_getsockopt(sk, level, optname, optval, optlen);
}

struct proto udp_prot = {
	.close = udp_lib_close,
	.connect = ip4_datagram_connect,
	.disconnect = udp_disconnect,
	.ioctl = udp_ioctl,
	.setsockopt = udp_setsockopt,
	.getsockopt = udp_getsockopt,
	.sendmsg = udp_sendmsg,
	.recvmsg = udp_recvmsg,
	.sendpage = udp_sendpage,
	.backlog_rcv = udp_queue_rcv_skb,
	.hash = udp_lib_hash,
	.unhash = udp_lib_unhash,
	.get_port = udp_v4_get_port,
	.obj_size = sizeof(struct udp_sock),
	.name = "UDP",
};

static int udplite_sk_init(struct sock *sk)
{
	udp_sk(sk)->pcflag = UDPLITE_BIT;
	return 0;
}

struct proto udplite_prot = {
	.close = udp_lib_close,
	.connect = ip4_datagram_connect,
	.disconnect = udp_disconnect,
	.ioctl = udp_ioctl,
	.init = udplite_sk_init,
	.setsockopt = udp_setsockopt,
	.getsockopt = udp_getsockopt,
	.sendmsg = udp_sendmsg,
	.recvmsg = udp_recvmsg,
	.sendpage = udp_sendpage,
	.backlog_rcv = udp_queue_rcv_skb,
	.hash = udp_lib_hash,
	.unhash = udp_lib_unhash,
	.get_port = udplite_v4_get_port,
	.obj_size = sizeof(struct udp_sock),
	.name = "UDP-Lite",
};

static const struct net_protocol udp_protocol = {
	.handler = udp_rcv,
	.err_handler = udp_err,
	.no_policy = 1,
};

static const struct net_protocol udplite_protocol = {
	.handler = udplite_rcv,
	.err_handler = udplite_err,
	.no_policy = 1,
};

// ---- /proc/net/udp ----

// Kernel addresses only for the host's administrator.
static bool reader_sees_pointers(void) { return ve_is_super(get_exec_env()) && capable(CAP_SYS_ADMIN); }

void inet_dgram_seq_header(struct seq_file *seq)
{
	seq_printf(seq, "%-127s\n",
		   "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode");
}

bool inet_dgram_seq_shows(const struct sock *sk, int family)
{
	struct ve_struct *ve = get_exec_env();
	return sk->sk_family == family && (ve_is_super(ve) || sk->sk_owner_env == ve);
}

void inet_dgram_seq_sock(struct seq_file *seq, int bucket, struct sock *sk, unsigned rport)
{
	struct inet_sock *inet = inet_sk(sk);
	char line[160];
	snprintf(line, sizeof(line), "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %lu %d %p", bucket,
		 inet->rcv_saddr, inet->num, inet->peer_addr, rport, sk->sk_state, atomic_read(&sk->sk_wmem_alloc),
		 atomic_read(&sk->sk_rmem_alloc), 0, 0UL, 0, sock_i_uid(sk), 0, sock_i_ino(sk),
		 atomic_read(&sk->sk_refcount), reader_sees_pointers() ? (void *)sk : nullptr);
	seq_printf(seq, "%-127s\n", line);
}

// The whole table in one show call, under the hash lock for reading:
// the record (the entry's data) says which table and which family.
static int udp_seq_show(struct seq_file *seq, void *)
{
	auto *afinfo = (const struct udp_seq_afinfo *)seq->private_;
	inet_dgram_seq_header(seq);
	ReadGuard guard(&udp_hash_lock);
	for (int b = 0; b < UDP_HTABLE_SIZE; b++) {
		struct sock *sk;
		struct hlist_node *node;
		sk_chain_for_each(sk, node, &afinfo->hashtable[b])
			if (inet_dgram_seq_shows(sk, afinfo->family))
				inet_dgram_seq_sock(seq, b, sk, ntohs(inet_sk(sk)->dport));
	}
	return 0;
}

// An entry whose record is not set yet (registration still running)
// cannot be listed.
static int udp_seq_open(struct inode *inode, struct file *file)
{
	auto *afinfo = (struct udp_seq_afinfo *)PDE(inode)->data;
	if (!afinfo)
		return -EINVAL;
	return single_open(file, udp_seq_show, afinfo);
}

int udp_proc_register(struct net *net, struct udp_seq_afinfo *afinfo)
{
	if (!afinfo)
		return -EINVAL;
	afinfo->seq_fops.owner = nullptr;
	afinfo->seq_fops.open = udp_seq_open;
	afinfo->seq_fops.read = seq_read;
	afinfo->seq_fops.llseek = seq_lseek;
	afinfo->seq_fops.release = single_release;
	struct proc_dir_entry *p = proc_net_fops_create(net, afinfo->name, 0444, &afinfo->seq_fops);
	if (!p)
		return -ENOMEM;
	p->data = afinfo;
	return 0;
}

void udp_proc_unregister(struct net *net, struct udp_seq_afinfo *afinfo)
{
	proc_net_remove(net, afinfo->name);
}

static struct udp_seq_afinfo udp4_seq_afinfo = {
	.name = "udp",
	.family = AF_INET,
	.hashtable = udp_hash,
	.seq_fops = {},
};

static struct udp_seq_afinfo udplite4_seq_afinfo = {
	.name = "udplite",
	.family = AF_INET,
	.hashtable = udplite_hash,
	.seq_fops = {},
};

static int udp4_proc_net_init(struct net *net) { return udp_proc_register(net, &udp4_seq_afinfo); }
static void udp4_proc_net_exit(struct net *net) { udp_proc_unregister(net, &udp4_seq_afinfo); }
static int udplite4_proc_net_init(struct net *net) { return udp_proc_register(net, &udplite4_seq_afinfo); }
static void udplite4_proc_net_exit(struct net *net) { udp_proc_unregister(net, &udplite4_seq_afinfo); }

static struct pernet_operations udp4_proc_net_ops = {
	.list = {},
	.init = udp4_proc_net_init,
	.exit = udp4_proc_net_exit,
};

static struct pernet_operations udplite4_proc_net_ops = {
	.list = {},
	.init = udplite4_proc_net_init,
	.exit = udplite4_proc_net_exit,
};

int udp4_proc_init(void)
{
	int err = register_pernet_subsys(&udp4_proc_net_ops);
	if (!err && (err = register_pernet_subsys(&udplite4_proc_net_ops)) != 0)
		unregister_pernet_subsys(&udp4_proc_net_ops);
	return err;
}

void udp4_proc_exit(void)
{
	unregister_pernet_subsys(&udplite4_proc_net_ops);
	unregister_pernet_subsys(&udp4_proc_net_ops);
}

KAPI void udp_init(void)
{
	if (inet_add_protocol(&udp_protocol, IPPROTO_UDP) < 0)
		printk(KERN_CRIT "udp_init: Cannot add protocol\n");
	if (inet_add_protocol(&udplite_protocol, IPPROTO_UDPLITE) < 0)
		printk(KERN_ERR "udplite4_register: Cannot add UDP-Lite protocol.\n");
}
