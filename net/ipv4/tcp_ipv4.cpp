// TCP bound to IPv4: the port, listening and connection tables, the
// receive handler every segment passes through, the replies for segments
// that belong to no full socket, the active and the passive open, the
// IPv4 output of a connection, a socket's set-up and end, and the
// /proc/net/tcp listing. Every lookup stays inside the environment that
// owns the receiving device.
#include <net/xfrm.h>
#include <net/tcp_conn.h>
#include <net/tcp_md5.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <net/inetpeer.h>
#include <net/route.h>
#include <net/ip.h>
#include <kavix/net.h>
#include <kavix/netdevice.h>
#include <kavix/if_ether.h>
#include <kavix/ip.h>
#include <kavix/random.h>
#include <kavix/slab.h>
#include <kavix/errno.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/kernel.h>
#include <kavix/sprintf.h>
#include <kavix/seq_file.h>
#include <kavix/proc_fs.h>
#include <kavix/fs.h>
#include <kavix/ve.h>
#include <kavix/capability.h>
#include <kavix/sched.h>
#include <asm/checksum.h>
#include "internal.h"

// ---- the tables ----

namespace {

constexpr unsigned EHASH_SIZE = 512, BHASH_SIZE = 512;
struct inet_ehash_bucket ehash[EHASH_SIZE];
struct inet_bind_hashbucket bhash[BHASH_SIZE];
// One lock for the connection chains; the listening chains have the
// table's lhash_lock and each port bucket its own.
DEFINE_RWLOCK(tcp_hash_lock);

unsigned ehash_fn(__be32 laddr, unsigned short lport, __be32 faddr, __be16 fport, const struct ve_struct *ve)
{
	return inet_ehashfn(laddr, lport, faddr, fport, ve) & (EHASH_SIZE - 1);
}
struct inet_bind_hashbucket *bind_head(unsigned short port, const struct ve_struct *ve)
{
	return &bhash[inet_bhashfn(port, ve, BHASH_SIZE)];
}

struct sock_common *chain_entry(struct hlist_node *n)
{
	return hlist_entry(n, struct sock_common, sk_hash_link);
}

bool is_tw(const struct sock_common *sk) { return sk->sk_state == TCP_TIME_WAIT; }
struct ve_struct *owner_env(struct sock_common *sk)
{
	return is_tw(sk) ? tcp_twsk(sk)->tw_owner_env : static_cast<struct sock *>(sk)->sk_owner_env;
}

} // namespace

// TCP's tables: the time-wait sockets' exchange and kill work on them too.
struct inet_hashinfo tcp_hashinfo = {
	.ehash = ehash,
	.ehash_locks = &tcp_hash_lock,
	.ehash_size = EHASH_SIZE,
	.ehash_locks_mask = 0,
	.bhash = bhash,
	.bhash_size = BHASH_SIZE,
	.lhash_lock = RW_LOCK_UNLOCKED,
	.listening_hash = {},
	.lhash_users = ATOMIC_INIT(0),
	.lhash_wait = __WAIT_QUEUE_HEAD_INITIALIZER(tcp_hashinfo.lhash_wait),
	.bind_bucket_cachep = nullptr,
};

KAPI void tcp_ehash_insert(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);
	sk->sk_hash = ehash_fn(inet->rcv_saddr, inet->num, inet->peer_addr, inet->dport, sk->sk_owner_env);
	WriteBhGuard g(&tcp_hash_lock);
	sk_add_node(sk, &ehash[sk->sk_hash].chain);
	sk->sk_prot->inuse_add(sk->sk_prot, 1);
}

KAPI void tcp_v4_hash(struct sock *sk)
{
	if (sk->sk_state == TCP_CLOSE)
		return;
	if (sk->sk_state != TCP_LISTEN) {
		tcp_ehash_insert(sk);
		return;
	}
	ListenWriteGuard g(&tcp_hashinfo);
	sk_add_node(sk, &tcp_hashinfo.listening_hash[inet_lhashfn(inet_sk(sk)->num, sk->sk_owner_env)]);
	sk->sk_prot->inuse_add(sk->sk_prot, 1);
}

KAPI void tcp_unhash(struct sock *sk)
{
	if (sk->sk_state == TCP_LISTEN) {
		ListenWriteGuard g(&tcp_hashinfo);
		if (sk_del_node_init(sk))
			sk->sk_prot->inuse_add(sk->sk_prot, -1);
		return;
	}
	WriteBhGuard g(&tcp_hash_lock);
	if (sk_del_node_init(sk))
		sk->sk_prot->inuse_add(sk->sk_prot, -1);
}


KAPI int tcp_v4_get_port(struct sock *sk, unsigned short snum)
{
	return inet_csk_get_port(&tcp_hashinfo, sk, snum, inet_csk_bind_conflict);
}

KAPI void inet_put_port(struct sock *sk)
{
	struct inet_bind_bucket *tb = inet_csk(sk)->icsk_bind_hash;
	if (!tb)
		return;
	struct inet_bind_hashbucket *head = bind_head(tb->port, tb->owner_env);
	SpinBhGuard g(&head->lock);
	hlist_del_init(&sk->sk_bind_link);
	inet_csk(sk)->icsk_bind_hash = nullptr;
	inet_sk(sk)->num = 0;
	inet_bind_bucket_destroy(tcp_hashinfo.bind_bucket_cachep, tb);
}

// A child joins its listener's port.
static void inherit_port(struct sock *child, struct sock *parent)
{
	struct inet_bind_bucket *tb = inet_csk(parent)->icsk_bind_hash;
	struct inet_bind_hashbucket *head = bind_head(tb->port, tb->owner_env);
	SpinBhGuard g(&head->lock);
	hlist_add_head(&child->sk_bind_link, &tb->owners);
	inet_csk(child)->icsk_bind_hash = tb;
}

KAPI struct sock_common *tcp_v4_lookup_established(struct ve_struct *ve, __be32 saddr, __be16 sport, __be32 daddr,
						   __be16 dport, int dif)
{
	unsigned short hnum = ntohs(dport);
	unsigned h = ehash_fn(daddr, hnum, saddr, sport, ve);
	ReadBhGuard g(&tcp_hash_lock);
	struct hlist_node *n;
	hlist_for_each(n, &ehash[h].chain) {
		auto *sk = static_cast<struct sock *>(chain_entry(n));
		struct inet_sock *inet = inet_sk(sk);
		if (inet->peer_addr == saddr && inet->rcv_saddr == daddr && inet->dport == sport && inet->num == hnum &&
		    sk->sk_owner_env == ve && (!sk->sk_bound_ifindex || sk->sk_bound_ifindex == dif)) {
			sock_hold(sk);
			return sk;
		}
	}
	hlist_for_each(n, &ehash[h].twchain) {
		struct tcp_timewait_sock *tw = tcp_twsk(chain_entry(n));
		if (tw->tw_daddr == saddr && tw->tw_rcv_saddr == daddr && tw->tw_dport == sport && tw->tw_num == hnum &&
		    tw->tw_owner_env == ve && (!tw->sk_bound_ifindex || tw->sk_bound_ifindex == dif)) {
			atomic_inc(&tw->sk_refcount);
			return tw;
		}
	}
	return nullptr;
}

static bool route_usable(struct dst_entry *dst) { return dst && !dst->obsolete; }

// ---- time stamps of peers ----

KAPI int tcp_twsk_unique(struct sock *sk, struct tcp_timewait_sock *tw, int reuse)
{
	if (!tw->tw_ts_time || (reuse && !(sysctl_tcp_tw_reuse && get_seconds() - tw->tw_ts_time > 1)))
		return 0;
	struct tcp_sock *tp = tcp_sk(sk);
	tp->write_end = tw->tw_send_next + 65535 + 2;
	if (!tp->write_end)
		tp->write_end = 1;
	tp->rx_opt.ts_to_echo = tw->tw_ts_echo;
	tp->rx_opt.peer_ts_time = tw->tw_ts_time;
	atomic_inc(&tw->sk_refcount);
	return 1;
}

// The peer takes the stamp when it is not older than the one it holds,
// or when what it holds is stale and not newer.
static void peer_take_stamp(struct inet_peer *peer, u32 echo, unsigned long when)
{
	if ((s32)(peer->last_ts - echo) <= 0 ||
	    (peer->last_ts_time + TCP_PAWS_MSL < get_seconds() && peer->last_ts_time <= when)) {
		peer->last_ts_time = (u32)when;
		peer->last_ts = echo;
	}
}

KAPI int tcp_v4_remember_stamp(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	auto *rt = route_usable(sk->sk_route_cache) ? (struct rtable *)sk->sk_route_cache : nullptr;
	struct inet_peer *peer = nullptr;
	bool release = false;
	if (rt && rt->rt_dst == inet->peer_addr) {
		if (!rt->peer)
			rt_bind_peer(rt, 1);
		peer = rt->peer;
	} else {
		peer = inet_getpeer_env(sk->sk_owner_env, inet->peer_addr, 1);
		release = true;
	}
	if (!peer)
		return 0;
	peer_take_stamp(peer, tp->rx_opt.ts_to_echo, tp->rx_opt.peer_ts_time);
	if (release)
		inet_putpeer(peer);
	return 1;
}

KAPI int tcp_v4_tw_remember_stamp(struct tcp_timewait_sock *tw)
{
	struct inet_peer *peer = inet_getpeer_env(tw->tw_owner_env, tw->tw_daddr, 1);
	if (!peer)
		return 0;
	peer_take_stamp(peer, tw->tw_ts_echo, tw->tw_ts_time);
	inet_putpeer(peer);
	return 1;
}

// ---- output ----

// Where a packet for daddr goes first: the first hop of a source route
// the options carry, or daddr itself.
static __be32 next_hop(const struct ipv4_options *opt, __be32 daddr)
{
	return opt && opt->srr_off ? opt->final_dst : daddr;
}

// The output route of the socket's flow to daddr.
static int tcp_route_to(struct sock *sk, __be32 daddr, struct rtable **rt)
{
	struct inet_sock *inet = inet_sk(sk);
	struct flowi fl = {};
	fl.out_ifindex = sk->sk_bound_ifindex;
	fl.daddr = daddr;
	fl.saddr = inet->saddr;
	fl.tos = RT_TOS(inet->tos);
	fl.proto = IPPROTO_TCP;
	if (sock_flag(sk, SOCK_LOCALROUTE))
		fl.scope = RT_SCOPE_LINK;
	return ip_route_output_key(sk->sk_net, rt, &fl);
}

void sk_setup_caps(struct sock *sk, struct dst_entry *dst)
{
	write_lock(&sk->sk_route_cache_lock);
	struct dst_entry *old = sk->sk_route_cache;
	sk->sk_route_cache = dst;
	write_unlock(&sk->sk_route_cache_lock);
	dst_release(old);
	u32 caps = dst->dev ? (u32)dst->dev->features : 0;
	// The device layer segments TCP in software for a device that lets it.
	if (caps & NETIF_F_GSO)
		caps |= NETIF_F_GSO_SOFTWARE;
	if (net_gso_ok((int)caps, sk->sk_gso_type)) {
		// Extra headers of a transform would not be cut with the rest.
		if (dst->header_len)
			caps &= 0xffffu;
		else
			caps |= NETIF_F_SG | NETIF_F_HW_CSUM;
	}
	// A signing socket builds every segment itself.
	if (unlikely(tcp_sk(sk)->md5sig_info))
		caps &= ~(u32)NETIF_F_GSO_MASK;
	sk->sk_route_caps = caps;
}

// The sum over the pseudo-header alone, left for the device (or the
// segmentation code) to finish over the segment.
static __always_inline void tcp_v4_check_partial(struct sk_buff *skb, struct tcphdr *th, __be32 saddr, __be32 daddr,
					unsigned len)
{
	th->check = (u16)~csum_tcpudp_magic(saddr, daddr, (unsigned short)len, IPPROTO_TCP, 0);
	skb->checksum_start = (u16)(skb->transport_header - skb->head);
	skb->checksum_offset = offsetof(struct tcphdr, check);
}

KAPI void tcp_v4_send_check(struct sock *sk, int len, struct sk_buff *skb)
{
	struct inet_sock *inet = inet_sk(sk);
	struct tcphdr *th = tcp_hdr(skb);
	struct dst_entry *dst = sk->sk_route_cache;
	__be32 saddr = inet->saddr, daddr = inet->peer_addr;
	if (route_usable(dst)) {
		saddr = dst_rtable(dst)->rt_src;
		// A source route's first hop is not the end the sum covers.
		if (likely(!inet->ip_opts) || !inet->ip_opts->srr_off)
			daddr = dst_rtable(dst)->rt_dst;
	}
	if (skb->checksum_state == CHECKSUM_PARTIAL) {
		tcp_v4_check_partial(skb, th, saddr, daddr, (unsigned)len);
	} else {
		th->check = 0;
		th->check = csum_tcpudp_magic(saddr, daddr, (unsigned short)len, IPPROTO_TCP,
					      csum_partial(th, len, 0));
	}
}

KAPI int tcp_v4_gso_send_check(struct sk_buff *skb)
{
	if (!pskb_may_pull(skb, sizeof(struct tcphdr)))
		return -EINVAL;
	const struct iphdr *iph = ip_hdr(skb);
	tcp_v4_check_partial(skb, tcp_hdr(skb), iph->saddr, iph->daddr, skb->len);
	skb->checksum_state = CHECKSUM_PARTIAL;
	return 0;
}

// Replies to segments that have no full socket of their own go from this
// one; it holds no port and hears nothing.
static struct socket *tcp_ctl_socket;

// A reply to a segment that has no full socket: the addresses and ports
// of the segment swapped, the segment's IP options echoed back, sent in
// the environment that received it.
static void tcp_v4_send_reply(struct sk_buff *in, const u8 *hdr, unsigned hlen, int oif)
{
	if (!tcp_ctl_socket)
		return;
	const struct iphdr *iph = ip_hdr(in);
	struct ip_reply_arg arg = {};
	arg.iov[0].iov_base = const_cast<u8 *>(hdr);
	arg.iov[0].iov_len = hlen;
	// The header's own sum is taken while it is copied.
	arg.csum = csum_tcpudp_nofold(iph->daddr, iph->saddr, (unsigned short)hlen, IPPROTO_TCP, 0);
	arg.csumoffset = offsetof(struct tcphdr, check) / 2;
	arg.bound_dev_if = oif;
	ip_send_reply(tcp_ctl_socket->sk, in, &arg, hlen);
	tcp_count(TCP_OutSegs, 1);
}

// Appends the signature option at opt, right after the reply's header
// and options (len bytes so far), signed as going back to the arriving
// segment's source. False: the digest failed and the reply must not go.
static bool tcp_v4_sign_reply(struct tcphdr *th, u8 *opt, unsigned *len, struct tcp_md5sig_key *key,
			      const struct sk_buff *in)
{
	opt[0] = TCPOPT_NOP;
	opt[1] = TCPOPT_NOP;
	opt[2] = TCPOPT_MD5SIG;
	opt[3] = TCPOLEN_MD5SIG;
	*len += TCPOLEN_MD5SIG_ALIGNED;
	th->doff_res = (u8)((*len / 4) << 4);
	const struct iphdr *iph = ip_hdr(in);
	return tcp_v4_do_calc_md5_hash(opt + 4, key, iph->daddr, iph->saddr, th, IPPROTO_TCP, *len) == 0;
}

KAPI void tcp_v4_send_reset(struct sock *sk, struct sk_buff *skb)
{
	const struct tcphdr *th = tcp_hdr(skb);
	if (th->flags & TCPH_RST)
		return;
	if (dst_rtable(skb->dst)->rt_type != RTN_LOCAL)
		return;
	struct {
		struct tcphdr th;
		u8 opt[TCPOLEN_MD5SIG_ALIGNED];
	} rep = {};
	static_assert(offsetof(decltype(rep), opt) == sizeof(struct tcphdr));
	unsigned len = sizeof(rep.th);
	rep.th.source = th->dest;
	rep.th.dest = th->source;
	rep.th.doff_res = 5 << 4;
	rep.th.flags = TCPH_RST;
	if (th->flags & TCPH_ACK) {
		rep.th.seq = th->ack_seq;
	} else {
		rep.th.flags |= TCPH_ACK;
		const struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
		rep.th.ack_seq = htonl(tcb->seg_end);
	}
	struct tcp_md5sig_key *key = sk ? tcp_v4_md5_do_lookup(sk, ip_hdr(skb)->saddr) : nullptr;
	if (unlikely(key) && !tcp_v4_sign_reply(&rep.th, rep.opt, &len, key, skb))
		return;
	tcp_v4_send_reply(skb, (const u8 *)&rep, len, 0);
	tcp_count(TCP_OutRsts, 1);
}

static void tcp_v4_send_ack(struct sk_buff *skb, u32 seq, u32 ack, u32 win, u32 ts, int oif,
			    struct tcp_md5sig_key *key)
{
	const struct tcphdr *th = tcp_hdr(skb);
	struct {
		struct tcphdr th;
		u8 opt[TCPOLEN_TSTAMP_ALIGNED + TCPOLEN_MD5SIG_ALIGNED];
	} rep = {};
	static_assert(offsetof(decltype(rep), opt) == sizeof(struct tcphdr));
	unsigned len = sizeof(struct tcphdr);
	rep.th.source = th->dest;
	rep.th.dest = th->source;
	rep.th.seq = htonl(seq);
	rep.th.ack_seq = htonl(ack);
	rep.th.flags = TCPH_ACK;
	rep.th.window = htons((u16)(win > 65535 ? 65535 : win));
	if (ts) {
		u32 now = tcp_time_stamp();
		const u8 o[12] = {TCPOPT_NOP,	  TCPOPT_NOP,	     TCPOPT_TIMESTAMP,	TCPOLEN_TIMESTAMP,
				  (u8)(now >> 24), (u8)(now >> 16), (u8)(now >> 8),	(u8)now,
				  (u8)(ts >> 24),  (u8)(ts >> 16),  (u8)(ts >> 8),	(u8)ts};
		memcpy(rep.opt, o, sizeof(o));
		len += 12;
	}
	rep.th.doff_res = (u8)((len / 4) << 4);
	if (unlikely(key) && !tcp_v4_sign_reply(&rep.th, rep.opt + (len - sizeof(rep.th)), &len, key, skb))
		return;
	tcp_v4_send_reply(skb, (const u8 *)&rep, len, oif);
}

static void tcp_v4_timewait_ack(struct tcp_timewait_sock *tw, struct sk_buff *skb)
{
	struct tcp_md5sig_key key = {tw->tw_md5_key, (u8)tw->tw_md5_key_len, tw->tw_daddr};
	tcp_v4_send_ack(skb, tw->tw_send_next, tw->tw_rcv_next, tw->tw_rcv_window >> tw->tw_rcv_wscale,
			tw->tw_ts_on ? tw->tw_ts_echo : 0, tw->sk_bound_ifindex, tw->tw_md5_key_len ? &key : nullptr);
	tcp_tw_put(tw);
}

// The handshake ACK a request repeats is signed with the listener's key.
static void tcp_v4_reqsk_send_ack(struct sock *sk, struct sk_buff *skb, struct request_sock *req)
{
	struct tcp_request_sock *treq = tcp_rsk(req);
	tcp_v4_send_ack(skb, treq->own_isn + 1, treq->peer_isn + 1, req->req_rcv_wnd,
			(treq->req_flags & REQ_TS_ON) ? req->req_ts_echo : 0, 0,
			tcp_v4_md5_do_lookup(sk, ip_hdr(skb)->saddr));
}

KAPI int tcp_v4_send_synack(struct sock *sk, struct request_sock *req, struct dst_entry *dst)
{
	struct tcp_request_sock *treq = tcp_rsk(req);
	if (!dst && !(dst = inet_csk_route_req(sk, req)))
		return -1;
	struct sk_buff *skb = tcp_make_synack(sk, dst, req);
	int err = -1;
	if (skb) {
		struct tcphdr *th = tcp_hdr(skb);
		th->check = 0;
		th->check = csum_tcpudp_magic(treq->req_local_addr, treq->req_peer_addr, (unsigned short)skb->len,
					      IPPROTO_TCP, csum_partial(th, (int)skb->len, 0));
		skb->dst = dst_clone(dst);
		err = ip_build_and_send_pkt(skb, sk, treq->req_local_addr, treq->req_peer_addr, treq->req_opts);
		if (err == 2 || err > 0)
			err = 0;
	}
	dst_release(dst);
	return err;
}

static void tcp_v4_reqsk_destructor(struct request_sock *req)
{
	kfree(tcp_rsk(req)->req_opts);
}

KAPI struct ipv4_options *tcp_v4_save_options(struct sk_buff *skb)
{
	const struct ipv4_options *opt = &IPCB(skb)->opt;
	if (!opt->opt_len)
		return nullptr;
	auto *dopt = (struct ipv4_options *)kmalloc(sizeof(struct ipv4_options) + opt->opt_len, GFP_ATOMIC);
	if (dopt && ip_options_echo(dopt, skb)) {
		kfree(dopt);
		dopt = nullptr;
	}
	return dopt;
}

static int tcp_v4_rtx_synack(struct sock *sk, struct request_sock *req, struct dst_entry *dst)
{
	return tcp_v4_send_synack(sk, req, dst);
}

static struct request_sock_ops tcp_request_sock_ops = {
	.family = PF_INET,
	.obj_size = sizeof(struct tcp_request_sock),
	.slab = nullptr,
	.rtx_syn_ack = tcp_v4_rtx_synack,
	.send_ack = tcp_v4_reqsk_send_ack,
	.send_reset = tcp_v4_send_reset,
	.destructor = tcp_v4_reqsk_destructor,
};

// ---- the passive open ----

static void syn_flood_warning(struct sk_buff *skb)
{
	// The first flood is told at once, whatever the clock's start value.
	static unsigned long warntime;
	static bool warned;
	if (!warned || time_after(jiffies, warntime + 60 * HZ)) {
		warned = true;
		warntime = jiffies;
		printk(KERN_INFO "possible SYN flooding on port %d. Sending cookies.\n", ntohs(tcp_hdr(skb)->dest));
	}
}

static bool paws_passive_reject(struct sock *sk, struct request_sock *req)
{
	struct dst_entry *dst = inet_csk_route_req(sk, req);
	if (!dst)
		return false;
	auto *rt = (struct rtable *)dst;
	if (!rt->peer)
		rt_bind_peer(rt, 1);
	struct inet_peer *peer = rt->peer;
	bool reject = peer && peer->addr == tcp_rsk(req)->req_peer_addr &&
		      get_seconds() < peer->last_ts_time + TCP_PAWS_MSL && (s32)(peer->last_ts - req->req_ts_echo) > 1;
	dst_release(dst);
	return reject;
}

KAPI int tcp_v4_conn_request(struct sock *sk, struct sk_buff *skb)
{
	const struct iphdr *iph = ip_hdr(skb);
	struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
	const struct tcphdr *th = tcp_hdr(skb);
	__be32 saddr = iph->saddr, daddr = iph->daddr;
	u32 isn = tcb->sent_at;
	bool want_cookie = false;
	if (dst_rtable(skb->dst)->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))
		goto drop;
	// A full SYN table: a cookie answers, or the peer retransmits later.
	if (inet_csk_reqsk_queue_is_full(sk) && !isn) {
		if (!sysctl_tcp_syncookies)
			goto drop;
		want_cookie = true;
	}
	if (sk_acceptq_is_full(sk) && inet_csk(sk)->accept_queue.syn_table->pending_young > 1)
		goto drop;
	{
		struct request_sock *req = reqsk_alloc(&tcp_request_sock_ops);
		if (!req)
			goto drop;
		struct tcp_request_sock *treq = tcp_rsk(req);
		// The SYN's options, parsed into a scratch record.
		struct tcp_sock *tmp = (struct tcp_sock *)kzalloc(sizeof(struct tcp_sock), GFP_ATOMIC);
		if (!tmp) {
			__reqsk_free(req);
			goto drop;
		}
		tmp->rx_opt.user_mss = tcp_sk(sk)->rx_opt.user_mss;
		tmp->rx_opt.peer_mss = 0;
		tcp_parse_options(skb, tmp, 0);
		if (want_cookie) {
			// A cookie has no room for what the options negotiate.
			tmp->rx_opt.saw_ts = 0;
			tmp->rx_opt.sack_flags = 0;
			tmp->rx_opt.wscale_on = 0;
		}
		if (tmp->rx_opt.saw_ts && !tmp->rx_opt.seg_tsval)
			tmp->rx_opt.saw_ts = 0;
		u16 mss = tmp->rx_opt.peer_mss ? tmp->rx_opt.peer_mss : 536;
		if (tmp->rx_opt.user_mss && tmp->rx_opt.user_mss < mss)
			mss = tmp->rx_opt.user_mss;
		req->req_mss = mss;
		req->req_rcv_wnd = 0;
		req->req_window_clamp = 0;
		req->req_ts_echo = tmp->rx_opt.saw_ts ? tmp->rx_opt.seg_tsval : 0;
		treq->req_flags = 0;
		if (tmp->rx_opt.saw_ts)
			treq->req_flags |= REQ_TS_ON;
		if (tmp->rx_opt.sack_flags & TCP_SACK_ON)
			treq->req_flags |= REQ_SACK_ON;
		if (tmp->rx_opt.wscale_on) {
			treq->req_flags |= REQ_WSCALE_ON;
			treq->req_peer_wscale = tmp->rx_opt.peer_wscale;
		} else {
			treq->req_peer_wscale = 0;
		}
		treq->req_own_wscale = 0;
		if (!want_cookie && sysctl_tcp_ecn && (th->flags & TCPH_ECE) && (th->flags & TCPH_CWR))
			treq->req_flags |= REQ_ECN_ON;
		kfree(tmp);
		treq->req_peer_port = th->source;
		treq->req_local_addr = daddr;
		treq->req_peer_addr = saddr;
		treq->req_opts = tcp_v4_save_options(skb);
		treq->md5_ops = &tcp_request_sock_ipv4_ops;
		treq->peer_isn = tcb->seg_start;
		if (want_cookie) {
			syn_flood_warning(skb);
			isn = cookie_v4_init_sequence(sk, skb, &req->req_mss);
		} else if (!isn) {
			// A recycled peer's SYN older than its last stamp is a
			// duplicate from the connection before.
			if (tcp_death_row.recycle && (treq->req_flags & REQ_TS_ON) && paws_passive_reject(sk, req)) {
				tcp_count(PAWSPassive);
				reqsk_free(req);
				goto drop;
			}
			isn = secure_tcp_sequence_number((u32)daddr, (u32)saddr, th->dest, th->source);
		}
		treq->own_isn = isn;
		if (tcp_v4_send_synack(sk, req, nullptr) || want_cookie) {
			reqsk_free(req);
			goto drop;
		}
		inet_csk_reqsk_queue_hash_add(sk, req, TCP_TIMEOUT_INIT);
		return 0;
	}
drop:
	return 0;
}

KAPI struct sock *tcp_v4_syn_recv_sock(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				       struct dst_entry *dst)
{
	struct tcp_request_sock *treq = tcp_rsk(req);
	struct sock *newsk;
	if (sk_acceptq_is_full(sk)) {
		tcp_count(ListenOverflows);
		goto exit;
	}
	if (!dst && !(dst = inet_csk_route_req(sk, req)))
		goto exit;
	newsk = tcp_create_openreq_child(sk, req, skb);
	if (!newsk)
		goto exit;
	{
		struct inet_sock *newinet = inet_sk(newsk);
		struct tcp_sock *newtp = tcp_sk(newsk);
		newsk->sk_gso_type = SKB_GSO_TCPV4;
		sk_setup_caps(newsk, dst);
		newinet->peer_addr = treq->req_peer_addr;
		newinet->rcv_saddr = newinet->saddr = treq->req_local_addr;
		newinet->mc_index = skb->dev ? skb->dev->ifindex : 0;
		newinet->mc_ttl = ip_hdr(skb)->ttl;
		newinet->ip_opts = treq->req_opts;
		treq->req_opts = nullptr;
		inet_csk(newsk)->ip_opt_len = newinet->ip_opts ? newinet->ip_opts->opt_len : 0;
		newinet->id = (u16)(newtp->write_end ^ jiffies);
		// The child signs with the listener's key for its peer (without
		// memory for a copy it has none); its MSS leaves the room.
		struct tcp_md5sig_key *key =
			unlikely(tcp_sk(sk)->md5sig_info) ? tcp_v4_md5_do_lookup(sk, newinet->peer_addr) : nullptr;
		if (key) {
			u8 *copy = (u8 *)kmemdup(key->key_bytes, key->key_len, GFP_ATOMIC);
			if (copy)
				(void)tcp_v4_md5_do_add(newsk, newinet->peer_addr, copy, key->key_len);
		}
		tcp_mtup_init(newsk);
		tcp_sync_mss(newsk, dst_mtu(dst));
		newtp->advmss = (u16)(dst_mtu(dst) - 40);
		if (newtp->rx_opt.user_mss && newtp->rx_opt.user_mss < newtp->advmss)
			newtp->advmss = newtp->rx_opt.user_mss;
		tcp_initialize_rcv_mss(newsk);
		tcp_ehash_insert(newsk);
		inherit_port(newsk, sk);
		return newsk;
	}
exit:
	tcp_count(ListenDrops);
	dst_release(dst);
	return nullptr;
}

// The listener's view of a segment: an open request it belongs to, a
// connection made meanwhile, or the listener itself. A child comes back
// with its owner spin lock held; tcp_child_process drops it.
static __no_lock_analysis struct sock *tcp_v4_hnd_req(struct sock *sk, struct sk_buff *skb)
{
	const struct tcphdr *th = tcp_hdr(skb);
	const struct iphdr *iph = ip_hdr(skb);
	struct request_sock **prev;
	struct request_sock *req = inet_csk_search_req(sk, &prev, th->source, iph->saddr, iph->daddr);
	if (req)
		return tcp_check_req(sk, skb, req, prev);
	struct sock_common *nsk = tcp_v4_lookup_established(sk->sk_owner_env, iph->saddr, th->source, iph->daddr,
							     th->dest, skb->dev ? skb->dev->ifindex : 0);
	if (nsk) {
		if (!is_tw(nsk)) {
			bh_lock_sock(static_cast<struct sock *>(nsk));
			return static_cast<struct sock *>(nsk);
		}
		tcp_tw_put(tcp_twsk(nsk));
		return nullptr;
	}
	if ((th->flags & (TCPH_ACK | TCPH_RST | TCPH_SYN)) == TCPH_ACK)
		return cookie_v4_check(sk, skb);
	return sk;
}

// ---- receiving ----

// A segment the device gave no verdict on, or a sum that does not hold:
// the pseudo-header's sum is kept for the later check, which for a short
// segment is made now. A longer one is verified by whoever takes its data
// first, in the copy to a waiting reader where it can: one pass over the
// data instead of two. Nonzero for a bad short one.
static __sum16 tcp_v4_checksum_init(struct sk_buff *skb)
{
	const struct iphdr *iph = ip_hdr(skb);
	if (skb->checksum_state == CHECKSUM_COMPLETE &&
	    !csum_tcpudp_magic(iph->saddr, iph->daddr, (unsigned short)skb->len, IPPROTO_TCP, skb->checksum)) {
		skb->checksum_state = CHECKSUM_UNNECESSARY;
		return 0;
	}
	skb->checksum = csum_tcpudp_nofold(iph->saddr, iph->daddr, (unsigned short)skb->len, IPPROTO_TCP, 0);
	if (skb->len <= 76)
		return __skb_checksum_complete(skb);
	return 0;
}

KAPI int tcp_v4_do_rcv(struct sock *sk, struct sk_buff *skb)
{
	const struct tcphdr *th = tcp_hdr(skb);
	struct sock *rsk;
	// Without keys only a header with room for a signature is looked at:
	// a signed segment is refused too.
	if (unlikely(tcp_sk(sk)->md5sig_info || tcp_hdr_len(th) >= sizeof(*th) + TCPOLEN_MD5SIG)) {
		if (tcp_v4_inbound_md5_hash(sk, skb))
			goto discard;
		th = tcp_hdr(skb);
	}
	if (sk->sk_state == TCP_ESTABLISHED) {
		if (tcp_rcv_established(sk, skb, th, skb->len)) {
			rsk = sk;
			goto reset;
		}
		return 0;
	}
	if (skb->len < tcp_hdr_len(th) || tcp_checksum_complete(skb))
		goto csum_err;
	if (sk->sk_state == TCP_LISTEN) {
		struct sock *nsk = tcp_v4_hnd_req(sk, skb);
		if (!nsk)
			goto discard;
		if (nsk != sk) {
			if (tcp_child_process(sk, nsk, skb)) {
				rsk = nsk;
				goto reset;
			}
			return 0;
		}
	}
	if (tcp_rcv_state_process(sk, skb, th, skb->len)) {
		rsk = sk;
		goto reset;
	}
	return 0;
reset:
	tcp_v4_send_reset(rsk, skb);
discard:
	kfree_skb(skb);
	return 0;
csum_err:
	tcp_count(TCP_InErrs, 1);
	goto discard;
}

static int __tcp_v4_rcv(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	struct ve_struct *ve = net->owner_env;
	const struct tcphdr *th;
	const struct iphdr *iph;
	struct sock_common *sc;
	struct sock *sk;
	int dif = skb->dev->ifindex;
	if (skb->packet_kind != PACKET_HOST)
		goto discard;
	tcp_count(TCP_InSegs, 1);
	if (!pskb_may_pull(skb, sizeof(struct tcphdr)))
		goto discard;
	th = tcp_hdr(skb);
	if (tcp_hdr_len(th) < sizeof(struct tcphdr))
		goto bad_packet;
	if (!pskb_may_pull(skb, tcp_hdr_len(th)))
		goto discard;
	th = tcp_hdr(skb);
	iph = ip_hdr(skb);
	if (!skb_csum_unnecessary(skb) && tcp_v4_checksum_init(skb))
		goto bad_packet;
	{
		struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
		tcb->seg_start = ntohl(th->seq);
		tcb->seg_end = tcb->seg_start + !!(th->flags & TCPH_SYN) + !!(th->flags & TCPH_FIN) + skb->len -
			       tcp_hdr_len(th);
		tcb->ack_value = ntohl(th->ack_seq);
		tcb->sent_at = 0;
		tcb->tcp_flags = iph->tos;
		tcb->sack_state = 0;
	}
	sc = tcp_v4_lookup_established(ve, iph->saddr, th->source, iph->daddr, th->dest, dif);
	if (!sc)
		sc = __inet_lookup_listener(&tcp_hashinfo, ve, iph->daddr, ntohs(th->dest), dif);
	if (!sc)
		goto no_tcp_socket;
process:
	if (is_tw(sc))
		goto do_time_wait;
	sk = static_cast<struct sock *>(sc);
	if (!xfrm4_policy_check(sk, XFRM_POLICY_IN, skb)) {
		sock_put(sk);
		goto discard;
	}
	skb->dev = nullptr;
	return sk_receive_skb(sk, skb, 0);

no_tcp_socket:
	if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb))
		goto discard;
	// Never a reset for a segment the wire damaged.
	if (tcp_checksum_complete(skb))
		goto bad_packet;
	tcp_v4_send_reset(nullptr, skb);
	goto discard;
bad_packet:
	tcp_count(TCP_InErrs, 1);
discard:
	kfree_skb(skb);
	return 0;

do_time_wait: {
	struct tcp_timewait_sock *tw = tcp_twsk(sc);
	if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
		tcp_tw_put(tw);
		goto discard;
	}
	if (tcp_checksum_complete(skb)) {
		tcp_tw_put(tw);
		goto bad_packet;
	}
	switch (tcp_timewait_state_process(tw, skb, th)) {
	case TCP_TW_SYN: {
		struct sock *sk2 = __inet_lookup_listener(&tcp_hashinfo, ve, iph->daddr, ntohs(th->dest), dif);
		if (sk2) {
			inet_twsk_deschedule(tw, &tcp_death_row);
			tcp_tw_put(tw);
			sc = sk2;
			goto process;
		}
		tcp_v4_timewait_ack(tw, skb);
		break;
	}
	case TCP_TW_ACK:
		tcp_v4_timewait_ack(tw, skb);
		break;
	case TCP_TW_RST:
		tcp_tw_put(tw);
		goto no_tcp_socket;
	case TCP_TW_SUCCESS: // the state machine has put the lookup's reference
		break;
	}
	goto discard;
}
}

// Segments and errors are handled as the environment that owns the
// device they came through: its sockets, its counters, its clock.
KAPI int tcp_v4_rcv(struct sk_buff *skb)
{
	ExecEnvGuard env(dev_net(skb->dev)->owner_env);
	return __tcp_v4_rcv(skb);
}

static void __tcp_v4_err(struct sk_buff *skb, u32 info);

// A smaller path MTU for the socket's route: the soft error when the
// socket may not fragment there, and a smaller MSS with the lost
// segments resent at once.
static void tcp_v4_pmtu(struct sock *sk, struct dst_entry *dst, u32 mtu)
{
	if (dst->ops->update_pmtu)
		dst->ops->update_pmtu(dst, mtu);
	int mode = inet_sk(sk)->pmtudisc;
	if (mtu < dst_mtu(dst) &&
	    (mode == IP_PMTUDISC_DO || (mode == IP_PMTUDISC_WANT && !(dst->metrics[RTAX_LOCK - 1] & (1 << RTAX_MTU)))))
		sk->sk_err_soft = EMSGSIZE;
	if (mode != IP_PMTUDISC_DONT && dst_mtu(dst) < inet_csk(sk)->synced_pmtu) {
		tcp_sync_mss(sk, dst_mtu(dst));
		tcp_simple_retransmit(sk);
	}
}

KAPI void tcp_v4_err(struct sk_buff *skb, u32 info)
{
	ExecEnvGuard env(dev_net(skb->dev)->owner_env);
	__tcp_v4_err(skb, info);
}

static void __tcp_v4_err(struct sk_buff *skb, u32 info)
{
	auto *iph = (const struct iphdr *)skb->data;
	if (skb->len < iph->ihl * 4u + 8) {
		ipv4_count(dev_net(skb->dev), ICMP_InErrors);
		return;
	}
	auto *th = (const struct tcphdr *)(skb->data + iph->ihl * 4);
	auto *icmph = (const struct icmphdr *)skb->transport_header;
	int type = icmph->type, code = icmph->code;
	struct ve_struct *ve = dev_net(skb->dev)->owner_env;
	struct sock_common *sc =
		tcp_v4_lookup_established(ve, iph->daddr, th->dest, iph->saddr, th->source, skb->dev->ifindex);
	if (!sc)
		sc = __inet_lookup_listener(&tcp_hashinfo, ve, iph->saddr, ntohs(th->source), skb->dev->ifindex);
	if (!sc) {
		ipv4_count(dev_net(skb->dev), ICMP_InErrors);
		return;
	}
	if (is_tw(sc)) {
		tcp_tw_put(tcp_twsk(sc));
		return;
	}
	struct sock *sk = static_cast<struct sock *>(sc);
	struct tcp_sock *tp = tcp_sk(sk);
	u32 seq = ntohl(th->seq);
	int err = 0;
	bh_lock_sock(sk);
	if (sock_owned_by_user(sk))
		tcp_count(LockDroppedIcmps);
	if (sk->sk_state == TCP_CLOSE)
		goto out;
	if (sk->sk_state != TCP_LISTEN && !between(seq, tp->send_unacked, tp->send_next)) {
		tcp_count(OutOfWindowIcmps);
		goto out;
	}
	switch (type) {
	case ICMP_PARAMETERPROB:
		err = EPROTO;
		break;
	case ICMP_TIME_EXCEEDED:
		err = EHOSTUNREACH;
		break;
	case ICMP_DEST_UNREACH:
		if (code > 15)
			goto out;
		if (code == ICMP_FRAG_NEEDED) {
			if (sk->sk_state != TCP_LISTEN && !sock_owned_by_user(sk) && route_usable(sk->sk_route_cache))
				tcp_v4_pmtu(sk, sk->sk_route_cache, info);
			goto out;
		}
		err = icmp_err_convert[code].errno_;
		break;
	default:
		goto out;
	}
	if (sk->sk_state == TCP_LISTEN) {
		// The SYN-ACK of an open request met the error: the request goes
		// when the quoted number is its own.
		if (sock_owned_by_user(sk))
			goto out;
		struct request_sock **prev;
		struct request_sock *req = inet_csk_search_req(sk, &prev, th->dest, iph->daddr, iph->saddr);
		if (!req)
			goto out;
		BUG_TRAP_TEXT(!req->req_child, "!req->sk"); // children leave the SYN table
		if (seq != tcp_rsk(req)->own_isn)
			tcp_count(OutOfWindowIcmps);
		else
			inet_csk_reqsk_queue_drop(sk, req, prev);
	} else if (sk->sk_state == TCP_SYN_SENT || sk->sk_state == TCP_SYN_RECV) {
		if (!sock_owned_by_user(sk)) {
			sk->sk_err = err;
			sk->sk_error_report(sk);
			tcp_done(sk);
		} else {
			sk->sk_err_soft = err;
		}
	} else if (!sock_owned_by_user(sk) && inet_sk(sk)->recverr) {
		sk->sk_err = err;
		sk->sk_error_report(sk);
	} else {
		sk->sk_err_soft = err;
	}
out:
	bh_unlock_sock(sk);
	sock_put(sk);
}

// ---- the active open ----

KAPI int tcp_v4_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	auto *usin = (struct sockaddr_in *)uaddr;
	struct inet_sock *inet = inet_sk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	if (addr_len < (int)sizeof(struct sockaddr_in))
		return -EINVAL;
	if (usin->sin_family != AF_INET)
		return -EAFNOSUPPORT;
	__be32 daddr = usin->sin_addr.s_addr, nexthop = next_hop(inet->ip_opts, daddr);
	bool routed = inet->ip_opts && inet->ip_opts->srr_off;
	if (routed && !daddr)
		return -EINVAL;
	struct rtable *rt;
	int err = tcp_route_to(sk, nexthop, &rt);
	if (err) {
		if (err == -ENETUNREACH)
			ipv4_count(sk->sk_net, IPSTATS_OutNoRoutes);
		return err;
	}
	if (rt->rt_flags & (RTCF_MULTICAST | RTCF_BROADCAST)) {
		ip_rt_put(rt);
		return -ENETUNREACH;
	}
	if (!inet->saddr)
		inet->saddr = rt->rt_src;
	inet->rcv_saddr = inet->saddr;
	if (!routed)
		daddr = rt->rt_dst;
	if (tp->rx_opt.peer_ts_time && inet->peer_addr != daddr) {
		tp->rx_opt.peer_ts_time = 0;
		tp->rx_opt.ts_to_echo = 0;
		tp->write_end = 0;
	}
	inet->dport = usin->sin_port;
	inet->peer_addr = daddr;
	if (tcp_death_row.recycle && !tp->rx_opt.peer_ts_time && rt->rt_dst == usin->sin_addr.s_addr) {
		// The peer's last stamp, when recent, lets its old segments be
		// told apart on the new connection too.
		if (!rt->peer)
			rt_bind_peer(rt, 1);
		struct inet_peer *peer = rt->peer;
		if (peer && peer->last_ts_time + TCP_PAWS_MSL >= get_seconds()) {
			tp->rx_opt.peer_ts_time = peer->last_ts_time;
			tp->rx_opt.ts_to_echo = peer->last_ts;
		}
	}
	inet_csk(sk)->ip_opt_len = inet->ip_opts ? inet->ip_opts->opt_len : 0;
	tp->rx_opt.peer_mss = 536;
	tcp_set_state(sk, TCP_SYN_SENT);
	err = inet_hash_connect(&tcp_death_row, sk);
	if (err)
		goto failure;
	sk->sk_gso_type = SKB_GSO_TCPV4;
	sk_setup_caps(sk, &rt->dst);
	rt = nullptr;
	if (!tp->write_end)
		tp->write_end =
			secure_tcp_sequence_number((u32)inet->saddr, (u32)inet->peer_addr, inet->sport, usin->sin_port);
	inet->id = (u16)(tp->write_end ^ jiffies);
	err = tcp_connect(sk);
	if (err)
		goto failure;
	return 0;
failure:
	tcp_set_state(sk, TCP_CLOSE);
	if (rt)
		ip_rt_put(rt);
	sk_dst_reset(sk);
	sk->sk_route_caps = 0;
	inet->dport = 0;
	return err;
}

// ---- a socket's set-up and end ----

KAPI int tcp_v4_init_sock(struct sock *sk)
{
	tcp_engine_init_sock(sk);
	tcp_init_xmit_timers(sk);
	sk->sk_write_space = sk_stream_write_space;
	sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
	inet_csk(sk)->family_ops = &ipv4_specific;
	inet_csk(sk)->mss_sync_fn = tcp_sync_mss;
	tcp_sk(sk)->md5_ops = &tcp_sock_ipv4_specific;
	tcp_sk(sk)->advmss = 65535;
	atomic_inc(&tcp_sockets_allocated);
	return 0;
}

KAPI int tcp_v4_destroy_sock(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	inet_csk_clear_xmit_timers(sk);
	tcp_cleanup_congestion_control(sk);
	struct sk_buff *skb;
	while ((skb = __skb_dequeue(&sk->sk_write_queue))) {
		sk->sk_wmem_queued -= (int)skb->truesize;
		sk->sk_forward_alloc += (int)skb->truesize;
		sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
		kfree_skb(skb);
	}
	sk->sk_send_head = nullptr;
	tcp_clear_all_retrans_hints(tp);
	if (sk->sk_forward_alloc >= SK_STREAM_MEM_QUANTUM)
		__sk_stream_mem_reclaim(sk);
	__skb_queue_purge(&tp->ooo_queue);
	if (tp->md5sig_info) {
		tcp_v4_clear_md5_list(sk);
		kfree(tp->md5sig_info);
		tp->md5sig_info = nullptr;
	}
	if (inet_csk(sk)->icsk_bind_hash)
		inet_put_port(sk);
	atomic_dec(&tcp_sockets_allocated);
	return 0;
}

// ---- the protocol records ----

const struct inet_connection_sock_af_ops ipv4_specific = {
	.queue_xmit = ip_queue_xmit,
	.send_check = tcp_v4_send_check,
	.rebuild_header = inet_sk_rebuild_header,
	.conn_request = tcp_v4_conn_request,
	.syn_recv_sock = tcp_v4_syn_recv_sock,
	.remember_stamp = tcp_v4_remember_stamp,
	.net_header_len = sizeof(struct iphdr),
	.sockaddr_len = sizeof(struct sockaddr_in),
	.setsockopt = ip_setsockopt,
	.getsockopt = ip_getsockopt,
	.compat_setsockopt = nullptr,
	.compat_getsockopt = nullptr,
	.addr2sockaddr = inet_csk_addr2sockaddr,
};

atomic_t tcp_orphan_count, tcp_memory_allocated, tcp_sockets_allocated;
int tcp_memory_pressure;
int sysctl_tcp_mem[3] = {768 * 8, 1024 * 8, 1536 * 8};
static struct timewait_sock_ops tcp_timewait_sock_ops = {
	.twsk_slab = nullptr,
	.twsk_obj_size = sizeof(struct tcp_timewait_sock),
	.twsk_unique = tcp_twsk_unique,
};

struct proto tcp_prot = {
	.close = tcp_close,
	.connect = tcp_v4_connect,
	.disconnect = tcp_disconnect,
	.accept = inet_csk_accept,
	.ioctl = tcp_ioctl,
	.init = tcp_v4_init_sock,
	.destroy = tcp_v4_destroy_sock,
	.shutdown = tcp_shutdown,
	.setsockopt = tcp_setsockopt,
	.getsockopt = tcp_getsockopt,
	.compat_setsockopt = nullptr,
	.compat_getsockopt = nullptr,
	.sendmsg = tcp_sendmsg,
	.recvmsg = tcp_recvmsg,
	.sendpage = nullptr,
	.bind = nullptr,
	.backlog_rcv = tcp_v4_do_rcv,
	.hash = tcp_v4_hash,
	.unhash = tcp_unhash,
	.get_port = tcp_v4_get_port,
	.inuse_add = nullptr,
	.inuse_getval = nullptr,
	.inuse_percpu = nullptr,
	.enter_memory_pressure = tcp_enter_memory_pressure,
	.memory_allocated = &tcp_memory_allocated,
	.sockets_allocated = &tcp_sockets_allocated,
	.memory_pressure = &tcp_memory_pressure,
	.sysctl_mem = sysctl_tcp_mem,
	.sysctl_wmem = sysctl_tcp_wmem,
	.sysctl_rmem = sysctl_tcp_rmem,
	.max_header = 272,
	.slab = nullptr,
	.obj_size = sizeof(struct tcp_sock),
	.orphan_count = &tcp_orphan_count,
	.rsk_prot = &tcp_request_sock_ops,
	.twsk_prot = &tcp_timewait_sock_ops,
	.owner = nullptr,
	.name = "TCP",
	.node = {},
};

static const struct net_protocol tcp_protocol = {
	.handler = tcp_v4_rcv,
	.err_handler = tcp_v4_err,
	.gso_send_check = tcp_v4_gso_send_check,
	.gso_segment = tcp_tso_segment,
	.no_policy = 1,
};

struct inet_timewait_death_row tcp_death_row;

// The death row starts idle on IPv4's tables, its limit the host's.
static void tcp_death_row_init(struct inet_timewait_death_row *dr)
{
	spin_lock_init(&dr->row_lock);
	SpinGuard g(&dr->row_lock);
	dr->cal_hand = -1;
	setup_timer(&dr->cal_timer, inet_twdr_twcal_tick, (unsigned long)dr);
	dr->wheel_period = (int)(TCP_TIMEWAIT_LEN / INET_TWDR_TWKILL_SLOTS);
	INIT_WORK(&dr->kill_work, inet_twdr_twkill_work);
	setup_timer(&dr->wheel_timer, inet_twdr_hangman, (unsigned long)dr);
	dr->hashinfo = &tcp_hashinfo;
	dr->max_buckets = 16384;
	dr->ub_counting = 1;
}

KAPI void tcp_v4_init(void)
{
	for (auto &head : bhash)
		spin_lock_init(&head.lock);
	tcp_hashinfo.bind_bucket_cachep =
		kmem_cache_create("tcp_bind_bucket", sizeof(struct inet_bind_bucket), 0, SLAB_HWCACHE_ALIGN, nullptr);
	if (!tcp_hashinfo.bind_bucket_cachep)
		panic("tcp_init: Cannot make the bind bucket cache\n");
	tcp_death_row_init(&tcp_death_row);
	init_syncookies();
	tcp_request_sock_ops.slab = kmem_cache_create("tcp_request_sock", sizeof(struct tcp_request_sock), 0,
						      SLAB_HWCACHE_ALIGN, nullptr);
	if (inet_add_protocol(&tcp_protocol, IPPROTO_TCP) < 0)
		printk(KERN_CRIT "tcp_init: Cannot add protocol\n");
	if (inet_csk_ctl_sock_create(&tcp_ctl_socket, PF_INET, SOCK_RAW, IPPROTO_TCP) < 0)
		panic("Failed to create the TCP control socket.\n");
}

// ---- /proc/net/tcp ----

// Kernel addresses only for the host's administrator.
static bool reader_sees_pointers(void) { return ve_is_super(get_exec_env()) && capable(CAP_SYS_ADMIN); }
static bool reader_sees(struct ve_struct *ve)
{
	struct ve_struct *me = get_exec_env();
	return ve_is_super(me) || me == ve;
}

static void tcp_seq_line(struct seq_file *seq, const char *line) { seq_printf(seq, "%-149s\n", line); }

static void tcp_seq_sock(struct seq_file *seq, int n, struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	int timer = 0;
	unsigned long when = jiffies;
	if (icsk->pending_timer == ICSK_TIME_RETRANS) {
		timer = 1;
		when = icsk->pending_expiry;
	} else if (icsk->pending_timer == ICSK_TIME_PROBE0) {
		timer = 4;
		when = icsk->pending_expiry;
	} else if (timer_pending(&sk->sk_timer)) {
		timer = 2;
		when = sk->sk_timer.expires;
	}
	long left = (long)(when - jiffies);
	char line[200];
	snprintf(line, sizeof(line),
		 "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %lu %d %p %u %u %u %u %d", n,
		 inet->rcv_saddr, inet->num, inet->peer_addr, ntohs(inet->dport), sk->sk_state,
		 tp->write_end - tp->send_unacked,
		 sk->sk_state == TCP_LISTEN ? sk->sk_ack_backlog : tp->rcv_nxt - tp->read_upto, timer,
		 (unsigned long)jiffies_to_clock_t(left > 0 ? left : 0), icsk->rexmit_count, sock_i_uid(sk),
		 icsk->probes_unanswered, sock_i_ino(sk), atomic_read(&sk->sk_refcount),
		 reader_sees_pointers() ? (void *)sk : nullptr, icsk->cur_rto, icsk->ack.ack_delay,
		 (icsk->ack.quick_acks << 1) | icsk->ack.interactive, tp->cwnd,
		 tp->ssthresh >= 0xFFFF ? -1 : (int)tp->ssthresh);
	tcp_seq_line(seq, line);
}

static void tcp_seq_req(struct seq_file *seq, int n, struct sock *sk, struct request_sock *req, int uid)
{
	struct tcp_request_sock *treq = tcp_rsk(req);
	long left = (long)(req->req_expires - jiffies);
	char line[200];
	snprintf(line, sizeof(line), "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %u %d %p", n,
		 treq->req_local_addr, inet_sk(sk)->num, treq->req_peer_addr, ntohs(treq->req_peer_port),
		 TCP_SYN_RECV, 0, 0, 1, (unsigned long)jiffies_to_clock_t(left > 0 ? left : 0), req->req_retrans, uid,
		 0, 0, atomic_read(&sk->sk_refcount), reader_sees_pointers() ? (void *)req : nullptr);
	tcp_seq_line(seq, line);
}

static void tcp_seq_tw(struct seq_file *seq, int n, struct tcp_timewait_sock *tw)
{
	long left = (long)(tw->tw_ttd - jiffies);
	char line[200];
	snprintf(line, sizeof(line), "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d %p", n,
		 tw->tw_rcv_saddr, tw->tw_num, tw->tw_daddr, ntohs(tw->tw_dport), tw->tw_substate, 0, 0, 3,
		 (unsigned long)jiffies_to_clock_t(left > 0 ? left : 0), 0, 0, 0, 0, atomic_read(&tw->sk_refcount),
		 reader_sees_pointers() ? (void *)tw : nullptr);
	tcp_seq_line(seq, line);
}

// The walk of one read: listeners (each followed by its open requests),
// then per established bucket its connections and its time-wait
// sockets. Between start and stop it holds one thing at most: the
// lhash_users count while in the listeners, a listener's syn_wait_lock
// while in its requests, or tcp_hash_lock while in a bucket.
enum tcp_walk_state { TCP_WALK_LISTENING, TCP_WALK_OPENREQ, TCP_WALK_ESTABLISHED, TCP_WALK_TIME_WAIT };

struct tcp_iter_state {
	sa_family_t family;
	int walk_state;
	struct sock *req_listener;
	int bucket;
	u32 syn_bucket;
	int line_no; // of the current item, among the items listed
	int req_uid; // the listener's owner, shown for its requests
	struct seq_operations seq_ops;
};

static struct tcp_iter_state *tcp_iter(struct seq_file *seq) { return (struct tcp_iter_state *)seq->private_; }

static struct sock *listen_sock_at(struct hlist_node *node)
{
	return node ? static_cast<struct sock *>(chain_entry(node)) : nullptr;
}

// From the listener's request cur (none: the first of its table) to the
// next one of the file's family; none left releases the table's lock.
static __no_lock_analysis struct request_sock *tcp_next_req(struct tcp_iter_state *st, struct request_sock *cur)
{
	struct listen_sock *lopt = inet_csk(st->req_listener)->accept_queue.syn_table;
	struct request_sock *req = cur ? cur->req_next : lopt->syn_table[st->syn_bucket];
	for (;;) {
		for (; req; req = req->req_next)
			if (req->rsk_ops->family == st->family)
				return req;
		if (++st->syn_bucket >= lopt->slot_count)
			break;
		req = lopt->syn_table[st->syn_bucket];
	}
	read_unlock_bh(&inet_csk(st->req_listener)->accept_queue.syn_wait_lock);
	return nullptr;
}

// Enters the listener's requests when it has any (their lock then held).
static __no_lock_analysis struct request_sock *tcp_first_req(struct tcp_iter_state *st, struct sock *sk)
{
	struct reqsk_queue *q = &inet_csk(sk)->accept_queue;
	read_lock_bh(&q->syn_wait_lock);
	if (!q->syn_table || !q->syn_table->pending) {
		read_unlock_bh(&q->syn_wait_lock);
		return nullptr;
	}
	st->req_listener = sk;
	st->req_uid = sock_i_uid(sk);
	st->syn_bucket = 0;
	return tcp_next_req(st, nullptr);
}

// The listening item after cur (none: the first); a visible listener of
// another family is no item, but its requests of this family are. The
// walk's count in lhash_users keeps the chains still without lhash_lock.
static __no_lock_analysis void *tcp_listening_next(struct tcp_iter_state *st, void *cur)
{
	struct sock *sk;
	if (!cur) {
		st->bucket = 0;
		sk = listen_sock_at(tcp_hashinfo.listening_hash[0].first);
	} else if (st->walk_state == TCP_WALK_OPENREQ) {
		if (struct request_sock *req = tcp_next_req(st, (struct request_sock *)cur))
			return req;
		st->walk_state = TCP_WALK_LISTENING;
		sk = listen_sock_at(st->req_listener->sk_hash_link.next);
	} else {
		auto *listener = (struct sock *)cur;
		if (struct request_sock *req = tcp_first_req(st, listener)) {
			st->walk_state = TCP_WALK_OPENREQ;
			return req;
		}
		sk = listen_sock_at(listener->sk_hash_link.next);
	}
	for (;;) {
		for (; sk; sk = listen_sock_at(sk->sk_hash_link.next)) {
			if (!reader_sees(sk->sk_owner_env))
				continue;
			if (sk->sk_family == st->family)
				return sk;
			if (struct request_sock *req = tcp_first_req(st, sk)) {
				st->walk_state = TCP_WALK_OPENREQ;
				return req;
			}
		}
		if (++st->bucket >= INET_LHTABLE_SIZE)
			return nullptr;
		sk = listen_sock_at(tcp_hashinfo.listening_hash[st->bucket].first);
	}
}

static bool tcp_est_shows(struct tcp_iter_state *st, struct sock_common *sc)
{
	return sc->sk_family == st->family && reader_sees(owner_env(sc));
}

static struct sock_common *tcp_chain_from(struct tcp_iter_state *st, struct hlist_node *node)
{
	for (; node; node = node->next)
		if (tcp_est_shows(st, chain_entry(node)))
			return chain_entry(node);
	return nullptr;
}

// The established item after cur (none: the bucket's first, the lock
// not yet taken); past the last bucket the lock is released.
static __no_lock_analysis void *tcp_established_next(struct tcp_iter_state *st, struct sock_common *cur)
{
	struct sock_common *sc;
	if (!cur) {
		read_lock_bh(&tcp_hash_lock);
		st->walk_state = TCP_WALK_ESTABLISHED;
		sc = tcp_chain_from(st, ehash[st->bucket].chain.first);
	} else {
		sc = tcp_chain_from(st, cur->sk_hash_link.next);
	}
	for (;;) {
		if (sc)
			return sc;
		if (st->walk_state == TCP_WALK_ESTABLISHED) {
			st->walk_state = TCP_WALK_TIME_WAIT;
			sc = tcp_chain_from(st, ehash[st->bucket].twchain.first);
			continue;
		}
		// Writers get the lock between two buckets.
		read_unlock_bh(&tcp_hash_lock);
		if (++st->bucket >= (int)EHASH_SIZE)
			return nullptr;
		read_lock_bh(&tcp_hash_lock);
		st->walk_state = TCP_WALK_ESTABLISHED;
		sc = tcp_chain_from(st, ehash[st->bucket].chain.first);
	}
}

// The item after cur (none: the very first); leaving the listeners lets
// the listening hash's writers in again.
static void *tcp_walk_next(struct tcp_iter_state *st, void *cur)
{
	if (!cur || st->walk_state <= TCP_WALK_OPENREQ) {
		if (!cur) {
			st->walk_state = TCP_WALK_LISTENING;
			inet_listen_walk_begin(&tcp_hashinfo);
		}
		if (void *v = tcp_listening_next(st, cur))
			return v;
		inet_listen_walk_end(&tcp_hashinfo);
		st->bucket = 0;
		return tcp_established_next(st, nullptr);
	}
	return tcp_established_next(st, (struct sock_common *)cur);
}

// Position 0 is the header; a seek restarts the walk and skips items.
static void *tcp_seq_start(struct seq_file *seq, loff_t *pos)
{
	if (!*pos)
		return SEQ_START_TOKEN;
	struct tcp_iter_state *st = tcp_iter(seq);
	st->line_no = 0;
	void *v = tcp_walk_next(st, nullptr);
	for (loff_t n = *pos - 1; v && n; n--) {
		v = tcp_walk_next(st, v);
		st->line_no++;
	}
	return v;
}

static void *tcp_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct tcp_iter_state *st = tcp_iter(seq);
	++*pos;
	if (v == SEQ_START_TOKEN) {
		st->line_no = 0;
		return tcp_walk_next(st, nullptr);
	}
	st->line_no++;
	return tcp_walk_next(st, v);
}

// Releases whatever the current item holds.
static __no_lock_analysis void tcp_seq_stop(struct seq_file *seq, void *v)
{
	struct tcp_iter_state *st = tcp_iter(seq);
	if (!v || v == SEQ_START_TOKEN)
		return;
	switch (st->walk_state) {
	case TCP_WALK_OPENREQ:
		read_unlock_bh(&inet_csk(st->req_listener)->accept_queue.syn_wait_lock);
		inet_listen_walk_end(&tcp_hashinfo);
		break;
	case TCP_WALK_LISTENING:
		inet_listen_walk_end(&tcp_hashinfo);
		break;
	default:
		read_unlock_bh(&tcp_hash_lock);
		break;
	}
}

static int tcp4_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN) {
		tcp_seq_line(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
				  "timeout inode");
		return 0;
	}
	struct tcp_iter_state *st = tcp_iter(seq);
	switch (st->walk_state) {
	case TCP_WALK_OPENREQ:
		tcp_seq_req(seq, st->line_no, st->req_listener, (struct request_sock *)v, st->req_uid);
		break;
	case TCP_WALK_TIME_WAIT:
		tcp_seq_tw(seq, st->line_no, tcp_twsk((struct sock_common *)v));
		break;
	default:
		tcp_seq_sock(seq, st->line_no, (struct sock *)v);
		break;
	}
	return 0;
}

// An entry whose record is not set yet (registration still running)
// cannot be listed.
int tcp_seq_open(struct inode *inode, struct file *file)
{
	auto *afinfo = (struct tcp_seq_afinfo *)PDE(inode)->data;
	if (!afinfo)
		return -EINVAL;
	auto *st = (struct tcp_iter_state *)kzalloc(sizeof(struct tcp_iter_state), GFP_KERNEL);
	if (!st)
		return -ENOMEM;
	st->family = afinfo->family;
	st->seq_ops.start = tcp_seq_start;
	st->seq_ops.stop = tcp_seq_stop;
	st->seq_ops.next = tcp_seq_next;
	st->seq_ops.show = afinfo->seq_show;
	int err = seq_open(file, &st->seq_ops);
	if (err) {
		kfree(st);
		return err;
	}
	((struct seq_file *)file->private_data)->private_ = st;
	return 0;
}

int tcp_proc_register(struct net *net, struct tcp_seq_afinfo *afinfo)
{
	if (!afinfo)
		return -EINVAL;
	afinfo->seq_fops.owner = nullptr;
	afinfo->seq_fops.open = tcp_seq_open;
	afinfo->seq_fops.read = seq_read;
	afinfo->seq_fops.llseek = seq_lseek;
	afinfo->seq_fops.release = seq_release_private;
	struct proc_dir_entry *p = proc_net_fops_create(net, afinfo->name, 0444, &afinfo->seq_fops);
	if (!p)
		return -ENOMEM;
	p->data = afinfo;
	return 0;
}

void tcp_proc_unregister(struct net *net, struct tcp_seq_afinfo *afinfo) { proc_net_remove(net, afinfo->name); }

static struct tcp_seq_afinfo tcp4_seq_afinfo = {
	.name = "tcp",
	.family = AF_INET,
	.seq_show = tcp4_seq_show,
	.seq_fops = {},
};

static int tcp4_proc_net_init(struct net *net) { return tcp_proc_register(net, &tcp4_seq_afinfo); }

static void tcp4_proc_net_exit(struct net *net) { tcp_proc_unregister(net, &tcp4_seq_afinfo); }

static struct pernet_operations tcp4_proc_net_ops = {
	.list = {},
	.init = tcp4_proc_net_init,
	.exit = tcp4_proc_net_exit,
};

KAPI int tcp4_proc_init(void) { return register_pernet_subsys(&tcp4_proc_net_ops); }

KAPI void tcp4_proc_exit(void) { unregister_pernet_subsys(&tcp4_proc_net_ops); }

// ---- an environment's end ----

// Resets and finishes the orphans an environment leaves behind; a socket
// that cannot be finished is passed over, so every bucket is walked once.
KAPI void tcp_v4_kill_ve_sockets(struct ve_struct *ve)
{
	static bool reported;
	local_bh_disable();
	for (unsigned b = 0; b < EHASH_SIZE; b++) {
		struct sock *skip = nullptr;
		for (;;) {
			struct sock *sk = nullptr;
			{
				WriteGuard g(&tcp_hash_lock);
				struct hlist_node *node;
				bool past = !skip;
				hlist_for_each(node, &ehash[b].chain) {
					struct sock_common *sc = chain_entry(node);
					if (!past) {
						past = sc == skip;
						continue;
					}
					if (owner_env(sc) == ve) {
						sk = static_cast<struct sock *>(sc);
						sock_hold(sk);
						break;
					}
				}
			}
			if (skip)
				sock_put(skip);
			if (!sk)
				break;
			bh_lock_sock(sk);
			bool finished = false;
			if (sk->sk_state != TCP_CLOSE && sock_flag(sk, SOCK_DEAD)) {
				tcp_send_active_reset(sk, GFP_ATOMIC);
				switch (sk->sk_state) {
				case TCP_FIN_WAIT2:
					tcp_time_wait(sk, TCP_FIN_WAIT2, 0);
					finished = true;
					break;
				case TCP_FIN_WAIT1:
				case TCP_CLOSING:
					tcp_time_wait(sk, TCP_CLOSE, 0);
					finished = true;
					break;
				case TCP_LAST_ACK:
					tcp_done(sk);
					finished = true;
					break;
				default:
					break;
				}
			}
			if (!finished && sk->sk_state != TCP_CLOSE && !reported) {
				reported = true;
				printk(KERN_DEBUG "Killing sk: dead %d, state %d, wrseq %u unseq %u, wrqu %d.\n",
				       sock_flag(sk, SOCK_DEAD), sk->sk_state, tcp_sk(sk)->write_end,
				       tcp_sk(sk)->send_unacked, !skb_queue_empty(&sk->sk_write_queue));
			}
			bh_unlock_sock(sk);
			// A finished socket left the chain: search the bucket again;
			// one left on it is passed over.
			if (finished) {
				sock_put(sk);
				skip = nullptr;
			} else {
				skip = sk;
			}
		}
	}
	local_bh_enable();
}
