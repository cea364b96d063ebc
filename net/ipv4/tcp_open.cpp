// The segments of the handshake: the SYN of an active open with the
// connection's starting state, and the SYN-ACK an open request answers
// with, built from what the peer's SYN offered.
#include <net/tcp_conn.h>
#include <net/tcp_md5.h>
#include <kavix/string.h>
#include <kavix/errno.h>

static constexpr unsigned SYN_HEADROOM = 272;

static struct sk_buff *syn_prepare(struct sk_buff *skb)
{
	if (skb) {
		skb_reserve(skb, SYN_HEADROOM);
		skb->checksum_state = CHECKSUM_NONE;
		skb_shinfo(skb)->gso_segs = 1;
	}
	return skb;
}

static struct sk_buff *syn_segment(gfp_t gfp) { return syn_prepare(alloc_skb(SYN_HEADROOM + 15, gfp)); }

static u16 own_mss(const struct tcp_sock *tp, struct dst_entry *dst)
{
	u32 mss = dst_mtu(dst) - 40;
	if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < mss)
		mss = tp->rx_opt.user_mss;
	return (u16)mss;
}

// The connection's starting state for an active open, from the route.
// The signature option's room is not in tcp_hdr_bytes: the segment
// builders add it while a key applies.
static void tcp_connect_init(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct dst_entry *dst = sk->sk_route_cache;
	tp->tcp_hdr_bytes = sizeof(struct tcphdr) + (sysctl_tcp_timestamps ? TCPOLEN_TSTAMP_ALIGNED : 0);
	if (tp->rx_opt.user_mss)
		tp->rx_opt.peer_mss = tp->rx_opt.user_mss;
	tp->max_peer_window = 0;
	tcp_mtup_init(sk);
	tcp_sync_mss(sk, dst_mtu(dst));
	u32 advmss = dst->metrics[RTAX_ADVMSS - 1];
	if (!advmss) {
		// A route always gets one when it is made: say so once.
		static bool reported;
		if (!reported) {
			reported = true;
			printk("Oops in connect_init! dst->advmss=%d\n", (int)advmss);
			printk("dst: pmtu=%u\n", dst_mtu(dst));
			printk("sk->state=%d, tp: ack.rcv_mss=%d, mss_cache=%d, advmss=%d, user_mss=%d\n", sk->sk_state,
			       icsk->ack.rcv_mss, (int)tp->mss_cache, tp->advmss, tp->rx_opt.user_mss);
		}
	}
	if (!tp->rcv_wnd_clamp)
		tp->rcv_wnd_clamp = dst->metrics[RTAX_WINDOW - 1];
	tp->advmss = (u16)(advmss ? advmss : 1460);
	tcp_initialize_rcv_mss(sk);
	// The time stamps take their room only from a peer known to use them.
	u8 ws = 0;
	tcp_select_initial_window(tcp_full_space(sk),
				  tp->advmss - (tp->rx_opt.peer_ts_time ? tp->tcp_hdr_bytes - sizeof(struct tcphdr) : 0),
				  &tp->rcv_wnd_sent, &tp->rcv_wnd_clamp, sysctl_tcp_window_scaling, &ws);
	tp->rx_opt.own_wscale = ws;
	tp->rcv_wnd_ceiling = tp->rcv_wnd_sent;
	sk->sk_err = 0;
	sock_reset_flag(sk, SOCK_DONE);
	tp->peer_window = 0;
	tp->wnd_update_seq = 0;
	tp->send_unacked = tp->small_seg_end = tp->write_end;
	tp->rcv_nxt = tp->rcv_wnd_base = tp->read_upto = 0;
	icsk->cur_rto = TCP_TIMEOUT_INIT;
	icsk->rexmit_count = 0;
	tcp_clear_retrans(tp);
}

KAPI int tcp_connect(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	tcp_connect_init(sk);
	tp->send_next = tp->write_end;

	struct sk_buff *skb = syn_segment(sk->sk_alloc_gfp);
	if (!skb)
		return -ENOBUFS;
	if (ub_sock_tcp_chargesend(sk, skb, UB_BARRIER)) {
		kfree_skb(skb);
		return -ENOBUFS;
	}
	struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
	tcb->tcp_flags = TCPH_SYN;
	tcb->sack_state = 0;
	tcb->seg_start = tp->write_end;
	tcb->seg_end = tp->write_end + 1;
	tcb->sent_at = tp->first_rexmit_time = tcp_time_stamp();
	tp->ecn_state = 0;
	if (sysctl_tcp_ecn) {
		tcb->tcp_flags |= TCPH_ECE | TCPH_CWR;
		tp->ecn_state = TCP_ECN_OK;
	}
	tp->data_tx_time = tcb->sent_at;
	tcp_queue_skb(sk, skb);
	sk->sk_send_head = nullptr;
	tp->packets_out += 1;
	(void)tcp_transmit_skb(sk, skb, 1, sk->sk_alloc_gfp);
	// Moved only now, so that the send counts the SYN as a new segment.
	tp->send_next = tp->pushed_end = tp->write_end;
	tcp_count(TCP_ActiveOpens, 1);
	inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->cur_rto, TCP_RTO_MAX);
	return 0;
}

KAPI struct sk_buff *tcp_make_synack(struct sock *sk, struct dst_entry *dst, struct request_sock *req)
{
	struct tcp_request_sock *treq = tcp_rsk(req);
	const struct tcp_sock *tp = tcp_sk(sk);
	// Charged to the listener's send memory, forced: a flood of SYN-ACKs
	// shows in the listener's write allocation until each is sent.
	struct sk_buff *skb = syn_prepare(sock_wmalloc(sk, SYN_HEADROOM + 15, 1, GFP_ATOMIC));
	if (!skb)
		return nullptr;
	bool ts = treq->req_flags & REQ_TS_ON, sack = treq->req_flags & REQ_SACK_ON,
	     wscale = treq->req_flags & REQ_WSCALE_ON;
	unsigned hlen = sizeof(struct tcphdr) + TCPOLEN_MSS + (ts ? TCPOLEN_TSTAMP_ALIGNED : 0) +
			(wscale ? 4 : 0) + (sack && !ts ? 4 : 0);
	struct tcp_md5sig_key *md5 =
		unlikely(tp->md5sig_info) && treq->md5_ops ? treq->md5_ops->peer_key_lookup(sk, req) : nullptr;
	u8 *md5_hash = nullptr;
	if (md5)
		hlen += TCPOLEN_MD5SIG_ALIGNED;
	u16 mss = own_mss(tp, dst);
	if (!req->req_rcv_wnd) {
		u8 ws = 0;
		// A route's window metric bounds the window when the listener
		// sets none of its own.
		req->req_window_clamp = tp->rcv_wnd_clamp ? tp->rcv_wnd_clamp : dst->metrics[RTAX_WINDOW - 1];
		tcp_select_initial_window(tcp_full_space(sk), mss - (ts ? TCPOLEN_TSTAMP_ALIGNED : 0), &req->req_rcv_wnd,
					  &req->req_window_clamp, wscale, &ws);
		treq->req_own_wscale = ws;
	}
	auto *th = (struct tcphdr *)skb_put(skb, hlen);
	memset(th, 0, hlen);
	skb_reset_transport_header(skb);
	th->source = inet_sk(sk)->sport;
	th->dest = treq->req_peer_port;
	th->seq = htonl(treq->own_isn);
	th->ack_seq = htonl(treq->peer_isn + 1);
	th->doff_res = (u8)((hlen / 4) << 4);
	th->flags = TCPH_SYN | TCPH_ACK;
	if (treq->req_flags & REQ_ECN_ON)
		th->flags |= TCPH_ECE;
	th->window = htons((u16)(req->req_rcv_wnd < 65535 ? req->req_rcv_wnd : 65535));
	tcp_syn_build_options(reinterpret_cast<__be32 *>(th + 1), mss, ts, sack, wscale, treq->req_own_wscale,
			      tcp_time_stamp(), req->req_ts_echo, md5 ? &md5_hash : nullptr);
	// Unsigned, the SYN-ACK would be dropped by the peer: none is sent and
	// the peer's SYN comes again.
	if (md5 && tp->md5_ops->calc_hash(md5_hash, md5, nullptr, dst, req, th, IPPROTO_TCP, skb->len)) {
		kfree_skb(skb);
		return nullptr;
	}
	TCP_SKB_CB(skb)->seg_start = treq->own_isn;
	TCP_SKB_CB(skb)->seg_end = treq->own_isn + 1;
	tcp_count(TCP_OutSegs, 1);
	return skb;
}
