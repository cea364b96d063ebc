// Raw IPv4 sockets: one chain per protocol number; each received
// datagram goes to every matching socket before its protocol handler,
// ICMP through the socket's type filter. A send carries the caller's
// payload behind a header of ours, or the caller's whole datagram.
#include <kavix/mroute.h>
#include <kavix/igmp.h>
#include <net/raw.h>
#include <net/udp.h>
#include <net/net_namespace.h>
#include <net/xfrm.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/neighbour.h>
#include <kavix/in.h>
#include <kavix/sockios.h>
#include <kavix/netdevice.h>
#include <kavix/if_ether.h>
#include <kavix/ve.h>
#include <kavix/sched.h>
#include <kavix/capability.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <kavix/rtmsg.h>
#include <kavix/seq_file.h>
#include <kavix/proc_fs.h>
#include <kavix/fs.h>
#include <kavix/sprintf.h>
#include <asm/checksum.h>
#include <asm/uaccess.h>
#include "internal.h"

// The chain index is the protocol number under a mask, which needs RAW_HTABLE_SIZE to be a power
// of two. Chains and the in-use count change with raw_v4_lock held for writing; delivery, ICMP
// errors and the /proc listing walk the chains with it held for reading.
static struct hlist_head raw_v4_htable[RAW_HTABLE_SIZE];
static DEFINE_RWLOCK(raw_v4_lock);

static void raw_v4_hash(struct sock *sk)
{
	// Bottom halves stay off while the lock is held for writing: a datagram received on this CPU
	// in between would want it for reading and wait for itself.
	write_lock_bh(&raw_v4_lock);
	sk_add_node(sk, &raw_v4_htable[inet_sk(sk)->num & (RAW_HTABLE_SIZE - 1)]);
	sk->sk_prot->inuse_add(sk->sk_prot, 1);
	write_unlock_bh(&raw_v4_lock);
}

static void raw_v4_unhash(struct sock *sk)
{
	write_lock_bh(&raw_v4_lock);
	// sk_del_node_init tells whether the socket was on a chain, so unhashing twice, or unhashing a
	// socket that was not hashed, does not lower the count.
	if (sk_del_node_init(sk))
		sk->sk_prot->inuse_add(sk->sk_prot, -1);
	write_unlock_bh(&raw_v4_lock);
}

// A zero peer, local address or device in the socket matches anything; protocol number and
// environment must be equal. The addresses are seen from the socket: raw_v4_input passes the
// packet's source as raddr, raw_icmp_error the quoted header's destination.
static bool raw_v4_match(struct sock *sk, struct ve_struct *ve, unsigned short num, __be32 raddr, __be32 laddr,
			 int dif)
{
	struct inet_sock *inet = inet_sk(sk);
	return inet->num == num && !(inet->peer_addr && inet->peer_addr != raddr) &&
	       !(inet->rcv_saddr && inet->rcv_saddr != laddr) && !(sk->sk_bound_ifindex && sk->sk_bound_ifindex != dif) &&
	       sk->sk_owner_env == ve;
}

// The first socket from sk on along its chain that takes a datagram of
// protocol num from raddr to laddr on device dif in environment ve.
static __always_inline struct sock *__raw_v4_lookup(struct sock *sk, struct ve_struct *ve, unsigned short num,
						    __be32 raddr, __be32 laddr, int dif)
{
	for (; sk; sk = sk_next(sk))
		if (raw_v4_match(sk, ve, num, raddr, laddr, dif))
			return sk;
	return nullptr;
}

// Whether an ICMP socket's filter drops the message (types from 32 on
// pass always).
static bool icmp_filtered(struct sock *sk, struct sk_buff *skb)
{
	unsigned off = (unsigned)(skb->transport_header - skb->data);
	// A message too short to hold an ICMP header counts as filtered, as there is no type to judge
	// it by.
	if (!pskb_may_pull(skb, off + sizeof(struct icmphdr)))
		return true;
	int type = ((struct icmphdr *)skb->transport_header)->type;
	// A set bit drops its type: 1 << 8 stops echo requests and lets replies, type 0, through. The
	// test against 32 also keeps the shift within the word.
	return type < 32 && (raw_sk(sk)->icmp_filter & (1u << type));
}

// Uses up the buffer either way, queued or freed; the 1 merely reports the refusal. raw_prot also
// has it as backlog_rcv.
static int raw_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	if (sock_queue_rcv_skb(sk, skb) < 0) {
		kfree_skb(skb);
		return 1;
	}
	return 0;
}

KAPI void raw_rcv(struct sock *sk, struct sk_buff *skb)
{
	// Asked once per receiving socket, with that socket's own clone; a refused clone is freed
	// here, so raw_rcv uses up skb on both paths.
	if (!xfrm4_policy_check(sk, XFRM_POLICY_IN, skb)) {
		kfree_skb(skb);
		return;
	}
	// The reader gets the datagram from its IPv4 header on.
	skb_push(skb, (unsigned)(skb->data - skb->network_header));
	(void)raw_rcv_skb(sk, skb);
}

// hash is both the chain index and the protocol number to match, so it has to lie below
// RAW_HTABLE_SIZE. Each taker gets a clone and skb stays the caller's. The result is 1 as soon as
// a socket matches and its source filter agrees, even if its ICMP filter then drops the message or
// the clone cannot be made.
KAPI int raw_v4_input(struct sk_buff *skb, const struct iphdr *iph, int hash)
{
	struct net *net = dev_net(skb->dev);
	struct ve_struct *ve = net->owner_env;
	int dif = skb->dev->ifindex;
	int delivered = 0;
	ReadGuard guard(&raw_v4_lock);
	for (struct sock *sk = __raw_v4_lookup(sk_head(&raw_v4_htable[hash]), ve, (unsigned short)hash, iph->saddr,
					       iph->daddr, dif);
	     sk; sk = __raw_v4_lookup(sk_next(sk), ve, (unsigned short)hash, iph->saddr, iph->daddr, dif)) {
		if (!ip_mc_sf_allow(sk, iph->daddr, iph->saddr, dif))
			continue;
		delivered = 1;
		if (iph->protocol == IPPROTO_ICMP && icmp_filtered(sk, skb))
			continue;
		// The read lock is held here, so the allocation must not sleep.
		struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC);
		if (clone)
			raw_rcv(sk, clone);
	}
	return delivered;
}

static void raw_err(struct sock *sk, struct sk_buff *skb, u32 info)
{
	struct inet_sock *inet = inet_sk(sk);
	// Without IP_RECVERR an unconnected socket hears of no error, since sk_err could not say which
	// destination failed.
	if (!inet->recverr && sk->sk_state != TCP_ESTABLISHED)
		return;
	auto *icmph = (const struct icmphdr *)skb->transport_header;
	// The default, a soft error, covers the types without a case below, such as time exceeded, and
	// unreachable codes beyond the table.
	int err = EHOSTUNREACH;
	bool harderr = false;
	switch (icmph->type) {
	case ICMP_SOURCE_QUENCH:
		return;
	case ICMP_PARAMETERPROB:
		err = EPROTO;
		harderr = true;
		break;
	case ICMP_DEST_UNREACH:
		if (icmph->code < ARRAY_SIZE(icmp_err_convert)) {
			err = icmp_err_convert[icmph->code].errno_;
			harderr = icmp_err_convert[icmph->code].fatal;
			// Too big for the path is a hard EMSGSIZE, unless the socket turned path MTU discovery
			// off.
			if (icmph->code == ICMP_FRAG_NEEDED) {
				err = EMSGSIZE;
				harderr = inet->pmtudisc != IP_PMTUDISC_DONT;
			}
		}
		break;
	default:
		break;
	}
	if (inet->recverr) {
		// The quoted datagram from its payload on, or whole for a
		// socket that writes its own headers.
		auto *iph = (const struct iphdr *)skb->data;
		ip_icmp_error(sk, skb, err, 0, info, inet->hdrincl ? skb->data : skb->data + iph->ihl * 4);
	}
	// A connected socket without IP_RECVERR sees hard errors only; with it, soft ones reach sk_err
	// too.
	if (inet->recverr || harderr) {
		sk->sk_err = err;
		sk->sk_error_report(sk);
	}
}

// The header at skb->data is quoted from a datagram sent from here, so its destination is the peer
// and its source the local address: the two go into the lookup the other way round from
// raw_v4_input.
KAPI void raw_icmp_error(struct sk_buff *skb, int protocol, u32 info)
{
	struct net *net = dev_net(skb->dev);
	auto *iph = (const struct iphdr *)skb->data;
	struct ve_struct *ve = net->owner_env;
	unsigned short num = (unsigned short)protocol;
	int dif = skb->dev->ifindex;
	ReadGuard guard(&raw_v4_lock);
	for (struct sock *sk = __raw_v4_lookup(sk_head(&raw_v4_htable[protocol & (RAW_HTABLE_SIZE - 1)]), ve, num,
					       iph->daddr, iph->saddr, dif);
	     sk; sk = __raw_v4_lookup(sk_next(sk), ve, num, iph->daddr, iph->saddr, dif))
		raw_err(sk, skb, info);
}

// ---- sending ----

// An ICMP message the user built counts as sent, by its type.
static void raw_icmp_out_count(struct sock *sk, struct sk_buff *skb)
{
	// With no byte behind the header there is no type to read, so only the total goes up.
	if (skb->transport_header < skb->tail)
		icmp_out_count(sk->sk_net, skb->transport_header[0]);
	else
		ipv4_count(sk->sk_net, ICMP_OutMsgs);
}

static int raw_send_hdrinc(struct sock *sk, struct msghdr *msg, size_t length, struct rtable *rt, int flags)
{
	struct net_device *dev = rt->dst.dev;
	// Nothing is fragmented on this path: a datagram larger than the device's MTU is refused, and
	// the MTU is reported through the socket's error queue.
	if (length > dev->mtu) {
		ip_local_error(sk, EMSGSIZE, rt->rt_dst, inet_sk(sk)->dport, dev->mtu);
		return -EMSGSIZE;
	}
	if (length < sizeof(struct iphdr))
		return -EINVAL;
	unsigned hh = LL_RESERVED_SPACE(dev);
	int err;
	struct sk_buff *skb = sock_alloc_send_skb(sk, length + hh + 15, flags & MSG_DONTWAIT, &err);
	if (!skb)
		return err;
	skb_reserve(skb, (int)hh);
	skb->priority = sk->sk_priority;
	skb->dst = dst_clone(&rt->dst);
	skb_reset_network_header(skb);
	auto *iph = (struct iphdr *)skb_put(skb, (unsigned)length);
	skb->transport_header = skb->network_header;
	if (memcpy_fromiovec((unsigned char *)iph, msg->msg_iov, (int)length)) {
		kfree_skb(skb);
		return -EFAULT;
	}
	// A sane header is completed; anything else leaves as it is.
	unsigned ihl = iph->ihl * 4u;
	// ihl counts 32-bit words, so 5 is the 20 bytes a header has at least. tot_len is overwritten
	// whatever the caller wrote. The sum comes last, with check zeroed first, because it covers
	// saddr, tot_len and id; a change to them after it would make it wrong.
	if (iph->ihl >= 5 && ihl <= length) {
		if (!iph->saddr)
			iph->saddr = rt->rt_src;
		iph->tot_len = htons((u16)length);
		// With DF set an id of 0 may stay, as there will be no fragments to put together by it.
		if (!iph->id && !(iph->frag_off & htons(IP_DF)))
			ip_select_ident(iph, &rt->dst, nullptr);
		iph->check = 0;
		iph->check = ip_fast_csum(iph, iph->ihl);
		skb->transport_header = skb->network_header + ihl;
	}
	if (iph->protocol == IPPROTO_ICMP)
		raw_icmp_out_count(sk, skb);
	skb->protocol = htons(ETH_P_IP);
	err = skb->dst->output(skb);
	// A positive result is a queueing notice rather than an error, and the sender is told of
	// success.
	return err > 0 ? 0 : err;
}

// The caller's payload carries its own sums, if any: copied, not summed.
static int raw_getfrag(void *from, char *to, int offset, int len, int, struct sk_buff *)
{
	return memcpy_fromiovecend((unsigned char *)to, (struct iovec *)from, offset, len) ? -EFAULT : 0;
}

// The payload behind a header of ours, through corked output. A datagram
// that goes in one call while none is pending is built on a queue and
// record of its own, without the socket's lock; the push or the flush
// drops the caller's reference to rt either way.
static int raw_send_corked(struct sock *sk, struct msghdr *msg, size_t len, struct ipcm_cookie *ipc,
			   struct rtable *rt)
{
	unsigned flags = msg->msg_flags;
	int err;
	if (!(flags & MSG_MORE) && skb_queue_empty(&sk->sk_write_queue)) {
		struct ip_cork_own own;
		ip_cork_own_init(&own, rt);
		err = ip_append_data_to(sk, &own.queue, &own.cork, raw_getfrag, msg->msg_iov, (int)len, 0, ipc, rt, flags);
		if (err)
			ip_flush_frames_of(&own.queue, &own.cork);
		else
			err = ip_push_frames_of(sk, &own.queue, &own.cork);
		return err;
	}
	// A datagram in progress: this send adds to it, where it goes.
	SockGuard own(sk);
	// A failure throws away the whole pending datagram, the pieces of earlier sends included. With
	// MSG_MORE set nothing leaves yet.
	err = ip_append_data(sk, raw_getfrag, msg->msg_iov, (int)len, 0, ipc, rt, flags);
	if (err)
		ip_flush_pending_frames(sk);
	else if (!(flags & MSG_MORE))
		err = ip_push_pending_frames(sk);
	// The caller's reference to rt ends here on success and failure alike, as it does in the
	// branch above.
	ip_rt_put(rt);
	return err;
}

// An ICMP socket's flow carries the type and code the user's message
// starts with, for the transform policies.
static int raw_probe_proto_opt(struct flowi *fl, const struct msghdr *msg)
{
	// The two bytes may lie in different pieces of the vector: pieces of 1 and 7 bytes give one
	// each. What a shorter message lacks stays 0.
	u8 tc[2] = {};
	size_t got = 0;
	for (size_t i = 0; i < msg->msg_iovlen && got < sizeof(tc); i++) {
		const struct iovec *v = &msg->msg_iov[i];
		size_t n = v->iov_len < sizeof(tc) - got ? v->iov_len : sizeof(tc) - got;
		if (n && copy_from_user(tc + got, v->iov_base, (unsigned long)n))
			return -EFAULT;
		got += n;
	}
	fl->fl_icmp_type = tc[0];
	fl->fl_icmp_code = tc[1];
	return 0;
}

// Routes to daddr (or the first hop of a source route) from ipc and sends;
// ipc->addr is the source on entry.
static int raw_route_and_send(struct sock *sk, struct msghdr *msg, size_t len, __be32 daddr, struct ipcm_cookie *ipc)
{
	struct inet_sock *inet = inet_sk(sk);
	// Options that came with this send go before those set on the socket.
	struct ipv4_options *opt = ipc->opt ? ipc->opt : inet->ip_opts;
	struct flowi fl = {};
	fl.daddr = daddr;
	if (opt && opt->opt_len) {
		// A header the user writes has no room for ours.
		if (inet->hdrincl)
			return -EINVAL;
		if (opt->srr_off) {
			if (!daddr)
				return -EINVAL;
			fl.daddr = opt->final_dst;
		}
	}
	fl.out_ifindex = ipc->oif;
	fl.saddr = ipc->addr;
	fl.tos = (u8)((inet->tos & 0x1E) | sock_flag(sk, SOCK_LOCALROUTE) | ((msg->msg_flags & MSG_DONTROUTE) ? 1 : 0));
	fl.proto = inet->hdrincl ? IPPROTO_RAW : sk->sk_protocol;
	// Bit 0 of tos, set by the socket's local-route flag or MSG_DONTROUTE, asks for a directly
	// connected destination, so the lookup is narrowed to link scope.
	if (fl.tos & 1)
		fl.scope = RT_SCOPE_LINK;
	// The socket's multicast device and source fill in only what neither the binding nor a control
	// message has given.
	if (ipv4_is_multicast(daddr)) {
		if (!fl.out_ifindex)
			fl.out_ifindex = inet->mc_index;
		if (!fl.saddr)
			fl.saddr = inet->mc_addr;
	}
	if (!inet->hdrincl && sk->sk_protocol == IPPROTO_ICMP) {
		int err = raw_probe_proto_opt(&fl, msg);
		if (err)
			return err;
	}
	struct rtable *rt;
	int err = ip_route_output_flow(sk->sk_net, &rt, &fl, sk, !(msg->msg_flags & MSG_DONTWAIT));
	if (err)
		return err;
	if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST)) {
		ip_rt_put(rt);
		return -EACCES;
	}
	if ((msg->msg_flags & MSG_CONFIRM) && rt->dst.neighbour)
		neigh_confirm(rt->dst.neighbour);
	// An empty probe is done once the route is found and, with MSG_CONFIRM, the neighbour
	// confirmed; nothing is sent.
	if ((msg->msg_flags & MSG_PROBE) && !len) {
		ip_rt_put(rt);
		return 0;
	}
	// raw_send_hdrinc takes a reference of its own for the buffer, so ours is put here;
	// raw_send_corked uses ours up.
	if (inet->hdrincl) {
		err = raw_send_hdrinc(sk, msg, len, rt, (int)msg->msg_flags);
		ip_rt_put(rt);
	} else {
		// The options' last hop, or where the route took it.
		ipc->addr = daddr ? daddr : rt->rt_dst;
		ipc->opt = opt;
		err = raw_send_corked(sk, msg, len, ipc, rt);
	}
	return err < 0 ? err : (int)len;
}

static int raw_sendmsg(struct kiocb *, struct sock *sk, struct msghdr *msg, size_t len)
{
	struct inet_sock *inet = inet_sk(sk);
	if (len > 0xFFFF)
		return -EMSGSIZE;
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;
	__be32 daddr;
	if (msg->msg_name) {
		auto *usin = (struct sockaddr_in *)msg->msg_name;
		if (msg->msg_namelen < (int)sizeof(*usin))
			return -EINVAL;
		if (usin->sin_family != AF_INET) {
			static bool complained;
			if (!complained) {
				complained = true;
				printk(KERN_INFO "%s forgot to set AF_INET in raw sendmsg. Fix it!\n", current->comm);
			}
			// Family 0 passes after the complaint and is treated as AF_INET; any other wrong
			// family is refused.
			if (usin->sin_family)
				return -EAFNOSUPPORT;
		}
		daddr = usin->sin_addr.s_addr;
	} else {
		if (sk->sk_state != TCP_ESTABLISHED)
			return -EDESTADDRREQ;
		daddr = inet->peer_addr;
	}
	// Defaults that the control messages may replace: the socket's source, its bound device, no
	// options.
	struct ipcm_cookie ipc = {inet->saddr, sk->sk_bound_ifindex, nullptr};
	if (msg->msg_controllen) {
		int err = ip_cmsg_send(msg, &ipc);
		if (err) {
			kfree(ipc.opt);
			return err;
		}
	}
	// raw_route_and_send may store the socket's own options in ipc.opt. Freeing ipc.opt after the
	// call would then free what the socket still uses, hence the copy taken before it.
	struct ipv4_options *own_opt = ipc.opt; // the control messages', freed here
	int err = raw_route_and_send(sk, msg, len, daddr, &ipc);
	kfree(own_opt);
	return err;
}

// ---- receiving, binding, options ----

static int raw_recvmsg(struct kiocb *, struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags,
		       int *addr_len)
{
	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	if (addr_len)
		*addr_len = (int)sizeof(struct sockaddr_in);
	if (flags & MSG_ERRQUEUE)
		return ip_recv_error(sk, msg, (int)len);
	int err;
	struct sk_buff *skb = skb_recv_datagram(sk, (unsigned)flags, noblock, &err);
	if (!skb)
		return err;
	// Of a 100-byte datagram a 60-byte buffer gets 60 bytes and MSG_TRUNC in msg_flags. The result
	// is 60, or 100 if the caller passed MSG_TRUNC in flags.
	size_t copied = skb->len;
	if (len < copied) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	err = skb_copy_datagram_iovec(skb, 0, msg->msg_iov, (int)copied);
	if (!err) {
		if (msg->msg_name) {
			auto *sin = (struct sockaddr_in *)msg->msg_name;
			// Port and padding reach the caller as zeros.
			memset(sin, 0, sizeof(*sin));
			sin->sin_family = AF_INET;
			sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
		}
		if (inet_sk(sk)->cmsg_flags)
			ip_cmsg_recv(msg, skb);
		err = (int)((flags & MSG_TRUNC) ? skb->len : copied);
	}
	skb_free_datagram(sk, skb);
	return err;
}

static int raw_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	struct inet_sock *inet = inet_sk(sk);
	auto *addr = (struct sockaddr_in *)uaddr;
	if (sk->sk_state != TCP_CLOSE || addr_len < (int)sizeof(*addr))
		return -EINVAL;
	unsigned type = inet_addr_type(sk->sk_net, addr->sin_addr.s_addr);
	if (addr->sin_addr.s_addr && type != RTN_LOCAL && type != RTN_MULTICAST && type != RTN_BROADCAST)
		return -EADDRNOTAVAIL;
	// A group or broadcast address can be received on but not sent from, so it stays in rcv_saddr
	// while saddr goes back to 0, which leaves the source to routing.
	inet->rcv_saddr = inet->saddr = addr->sin_addr.s_addr;
	if (type == RTN_MULTICAST || type == RTN_BROADCAST)
		inet->saddr = 0;
	// The cached route was chosen for the old source address.
	dst_release(sk->sk_route_cache);
	sk->sk_route_cache = nullptr;
	return 0;
}

static void raw_close(struct sock *sk, long)
{
	// Off the router-alert chain, which gives up the routing socket too.
	(void)ip_ra_control(sk, 0, nullptr);
	// A datagram left corked by MSG_MORE holds the socket through its
	// pieces' charge.
	{
		SockGuard own(sk);
		ip_flush_pending_frames(sk);
	}
	sk_common_release(sk);
}

static int raw_init(struct sock *sk)
{
	if (inet_sk(sk)->num == IPPROTO_ICMP)
		raw_sk(sk)->icmp_filter = 0;
	return 0;
}

static int raw_setsockopt(struct sock *sk, int level, int optname, char *optval, int optlen)
{
	if (level != SOL_RAW)
		return ip_setsockopt(sk, level, optname, optval, optlen);
	if (optname != ICMP_FILTER)
		return -ENOPROTOOPT;
	if (inet_sk(sk)->num != IPPROTO_ICMP)
		return -EOPNOTSUPP;
	// Starting from the filter in force, a short option replaces just its leading bytes, and bytes
	// beyond the fourth are ignored.
	u32 filter = raw_sk(sk)->icmp_filter;
	if (optlen > (int)sizeof(filter))
		optlen = sizeof(filter);
	if (optlen > 0 && copy_from_user(&filter, optval, (unsigned long)optlen))
		return -EFAULT;
	raw_sk(sk)->icmp_filter = filter;
	return 0;
}

static int raw_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen)
{
	if (level != SOL_RAW)
		return ip_getsockopt(sk, level, optname, optval, optlen);
	if (optname != ICMP_FILTER)
		return -ENOPROTOOPT;
	if (inet_sk(sk)->num != IPPROTO_ICMP)
		return -EOPNOTSUPP;
	int len;
	if (get_user_val(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	// Asked for 10 bytes, the call returns 4 and writes 4 back to optlen; asked for 2, it copies
	// 2.
	if (len > 4)
		len = 4;
	if (put_user_val(len, optlen) || copy_to_user(optval, &raw_sk(sk)->icmp_filter, (unsigned long)len))
		return -EFAULT;
	return 0;
}

static int raw_ioctl(struct sock *sk, int cmd, unsigned long arg)
{
	if (cmd == SIOCGETVIFCNT || cmd == SIOCGETSGCNT)
		return ipmr_ioctl(sk, cmd, arg);
	return inet_dgram_queue_ioctl(sk, cmd, arg, 0);
}

struct proto raw_prot = {
	.close = raw_close,
	.connect = ip4_datagram_connect,
	.disconnect = udp_disconnect,
	.ioctl = raw_ioctl,
	.init = raw_init,
	.setsockopt = raw_setsockopt,
	.getsockopt = raw_getsockopt,
	.sendmsg = raw_sendmsg,
	.recvmsg = raw_recvmsg,
	.bind = raw_bind,
	.backlog_rcv = raw_rcv_skb,
	.hash = raw_v4_hash,
	.unhash = raw_v4_unhash,
	.obj_size = sizeof(struct raw_sock),
	.name = "RAW",
};

const struct proto_ops inet_sockraw_ops = {
	.family = PF_INET,
	.owner = nullptr,
	.release = inet_release,
	.bind = inet_bind,
	.connect = inet_dgram_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = inet_getname,
	.poll = datagram_poll,
	.ioctl = inet_ioctl,
	.listen = sock_no_listen,
	.shutdown = inet_shutdown,
	.setsockopt = sock_common_setsockopt,
	.getsockopt = sock_common_getsockopt,
	.sendmsg = inet_sendmsg,
	.recvmsg = sock_common_recvmsg,
	.mmap = sock_no_mmap,
	.sendpage = inet_sendpage,
};

// ---- /proc/net/raw ----

static int raw_seq_show(struct seq_file *seq, void *)
{
	inet_dgram_seq_header(seq);
	ReadGuard guard(&raw_v4_lock);
	for (int b = 0; b < RAW_HTABLE_SIZE; b++) {
		struct sock *sk;
		struct hlist_node *node;
		sk_chain_for_each(sk, node, &raw_v4_htable[b])
			if (inet_dgram_seq_shows(sk, PF_INET))
				inet_dgram_seq_sock(seq, b, sk, 0);
	}
	return 0;
}

static int raw_seq_open(struct inode *inode, struct file *file) { return ipv4_proc_open(inode, file, raw_seq_show); }

static const struct file_operations raw_seq_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = raw_seq_open,
	.release = ipv4_proc_release,
};

static int raw_net_init(struct net *net)
{
	return proc_net_fops_create(net, "raw", 0444, &raw_seq_fops) ? 0 : -ENOMEM;
}

static void raw_net_exit(struct net *net) { proc_net_remove(net, "raw"); }

static struct pernet_operations raw_net_ops = {
	.list = {},
	.init = raw_net_init,
	.exit = raw_net_exit,
};

int raw_proc_init(void) { return register_pernet_subsys(&raw_net_ops); }
void raw_proc_exit(void) { unregister_pernet_subsys(&raw_net_ops); }
