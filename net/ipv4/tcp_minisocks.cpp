// The small sockets beside full connections: open requests becoming
// children when their handshake completes, and time-wait sockets, which
// keep a closed connection's 4-tuple for its final minute to answer a
// retransmitted FIN and to refuse old duplicates.
#include <net/tcp_conn.h>
#include <net/tcp_md5.h>
#include <kavix/smp.h>
#include <kavix/slab.h>
#include <kavix/time.h>
#include <kavix/jiffies.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/beancounter.h>
#include <kavix/module.h>
#include <kavix/net_ratelimit.h>
#include <kavix/printk.h>

int sysctl_tcp_max_tw_buckets_ub = 16536, sysctl_tcp_max_tw_kmem_fraction = 384;

KAPI int tcp_tw_count(void) { return tcp_death_row.scheduled_count; }

// The copied key held the signing pool.
static void tcp_twsk_destructor(struct tcp_timewait_sock *tw)
{
	if (tw->tw_md5_key_len)
		tcp_free_md5sig_pool();
}

KAPI void tcp_tw_put(struct tcp_timewait_sock *tw)
{
	if (atomic_dec_and_test(&tw->sk_refcount)) {
		struct proto *prot = tw->sk_prot;
		struct module *owner = prot->owner;
		tcp_twsk_destructor(tw);
		put_net(tw->sk_net);
		put_beancounter(tw->tw_ub);
		kmem_cache_free(prot->twsk_prot->twsk_slab, tw);
		module_put(owner);
	}
}

// Whether one more time-wait socket fits the host's limit and that of
// the socket's beancounter, in number and in its share of kmemsize.
static bool tw_room(struct sock *sk)
{
	if (tcp_death_row.scheduled_count >= tcp_death_row.max_buckets)
		return false;
	struct user_beancounter *ub = sk->sk_ub_charge.bc;
	if (!tcp_death_row.ub_counting || !ub)
		return true;
	int c = ub->tw_count;
	if (c >= sysctl_tcp_max_tw_buckets_ub)
		return false;
	unsigned long objuse = (unsigned long)kmem_cache_objuse(sk->sk_prot->twsk_prot->twsk_slab);
	return (unsigned long)c * objuse <
	       (ub->parms[UB_KMEMSIZE].limit / 1024 + 1) * (unsigned long)sysctl_tcp_max_tw_kmem_fraction;
}

// The full socket ends here; a time-wait socket (when one can be had)
// takes over its 4-tuple for timeo ticks, or for the time-wait length.
KAPI void tcp_time_wait(struct sock *sk, int state, int timeo)
{
	struct tcp_sock *tp = tcp_sk(sk);
	// A peer whose time stamps are kept can be told from its old
	// segments by them, so the 4-tuple is freed early.
	bool recycle = tcp_death_row.recycle && tp->rx_opt.peer_ts_time && inet_csk(sk)->family_ops->remember_stamp &&
		       inet_csk(sk)->family_ops->remember_stamp(sk);
	struct tcp_timewait_sock *tw = tw_room(sk) ? inet_twsk_alloc(sk, state) : nullptr;
	if (tw) {
		tw->tw_rcv_wscale = tp->rx_opt.own_wscale;
		tw->tw_rcv_next = tp->rcv_nxt;
		tw->tw_send_next = tp->send_next;
		tw->tw_rcv_window = (u32)tcp_input_receive_window(tp);
		tw->tw_ts_on = tp->rx_opt.ts_on;
		tw->tw_ts_echo = tp->rx_opt.ts_to_echo;
		tw->tw_ts_time = tp->rx_opt.peer_ts_time;
		// Its last ACKs are signed too; without the pool the key stays
		// behind and they go unsigned.
		struct tcp_md5sig_key *key = tcp_md5_peer_key(sk);
		if (key && __tcp_get_md5sig_pool(smp_processor_id())) {
			tw->tw_md5_key_len = key->key_len;
			memcpy(tw->tw_md5_key, key->key_bytes, key->key_len);
		}
		__inet_twsk_hashdance(tw, sk, &tcp_hashinfo);
		int rto = (int)inet_csk(sk)->cur_rto;
		int minimum = (rto << 2) - (rto >> 1);
		if (timeo < minimum)
			timeo = minimum;
		tw->tw_length = recycle ? (u32)minimum : TCP_TIMEWAIT_LEN;
		if (state == TCP_TIME_WAIT && !recycle)
			timeo = TCP_TIMEWAIT_LEN;
		inet_twsk_schedule(tw, &tcp_death_row, (unsigned long)timeo, TCP_TIMEWAIT_LEN);
		tcp_tw_put(tw); // the allocation's
	} else if (net_msg_warn && net_ratelimit()) {
		struct user_beancounter *ub = sk->sk_ub_charge.bc;
		printk(KERN_INFO "TCP: time wait bucket table overflow (CT%d)\n", ub ? (int)top_beancounter(ub)->id : 0);
	}
	tcp_update_metrics(sk);
	tcp_done(sk);
}

// The segment's time stamp, read straight from its options (a time-wait
// socket has no option state to parse into).
static bool segment_tsval(const struct tcphdr *th, u32 *tsval)
{
	const u8 *p = reinterpret_cast<const u8 *>(th + 1);
	int left = (int)tcp_hdr_len(th) - (int)sizeof(*th);
	while (left > 0) {
		if (*p == TCPOPT_EOL)
			return false;
		if (*p == TCPOPT_NOP) {
			p++;
			left--;
			continue;
		}
		if (left < 2 || p[1] < 2 || p[1] > left)
			return false;
		if (p[0] == TCPOPT_TIMESTAMP && p[1] == TCPOLEN_TIMESTAMP) {
			*tsval = tcp_opt_be32(p + 2);
			return *tsval != 0;
		}
		left -= p[1];
		p += p[1];
	}
	return false;
}

// Whether a segment from seq to end falls in the window from s to e: it
// starts at s, or ends after s and starts before e, or is empty at e.
static bool in_window(u32 seq, u32 end, u32 s, u32 e)
{
	return seq == s || (after(end, s) && before(seq, e)) || (seq == e && seq == end);
}

KAPI enum tcp_tw_status tcp_timewait_state_process(struct tcp_timewait_sock *tw, struct sk_buff *skb,
						   const struct tcphdr *th)
{
	const struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
	bool paws_reject = false;
	u32 tsval = 0;
	if (tw->tw_ts_on && segment_tsval(th, &tsval))
		paws_reject = (s32)(tw->tw_ts_echo - tsval) > 1 && get_seconds() < tw->tw_ts_time + 24 * 24 * 3600;
	if (tw->tw_substate == TCP_FIN_WAIT2) {
		// Still waiting for the peer's FIN, with an acknowledged FIN of ours.
		// An unacceptable segment is answered with an ACK, but a reset
		// never is: it is dropped as in time-wait proper.
		if (paws_reject ||
		    !in_window(tcb->seg_start, tcb->seg_end, tw->tw_rcv_next, tw->tw_rcv_next + tw->tw_rcv_window)) {
			if (th->flags & TCPH_RST) {
				tcp_tw_put(tw);
				return TCP_TW_SUCCESS;
			}
			return TCP_TW_ACK;
		}
		if (th->flags & TCPH_RST)
			goto kill;
		if ((th->flags & TCPH_SYN) && !before(tcb->seg_start, tw->tw_rcv_next))
			goto kill_with_rst;
		if (!(th->flags & TCPH_ACK) || !after(tcb->seg_end, tw->tw_rcv_next) || tcb->seg_end == tcb->seg_start) {
			tcp_tw_put(tw);
			return TCP_TW_SUCCESS;
		}
		if (!(th->flags & TCPH_FIN) || tcb->seg_end != tw->tw_rcv_next + 1)
			goto kill_with_rst;
		tw->tw_substate = TCP_TIME_WAIT;
		tw->tw_rcv_next = tcb->seg_end;
		if (tsval) {
			tw->tw_ts_echo = tsval;
			tw->tw_ts_time = get_seconds();
		}
		if (tcp_death_row.recycle && tw->tw_ts_time && tw->sk_family == PF_INET && tcp_v4_tw_remember_stamp(tw))
			inet_twsk_schedule(tw, &tcp_death_row, tw->tw_length, TCP_TIMEWAIT_LEN);
		else
			inet_twsk_schedule(tw, &tcp_death_row, TCP_TIMEWAIT_LEN, TCP_TIMEWAIT_LEN);
		return TCP_TW_ACK;
	}
	// Real time-wait: only a retransmitted FIN or a new SYN means anything.
	if (!paws_reject && tcb->seg_start == tw->tw_rcv_next &&
	    (tcb->seg_start == tcb->seg_end || (th->flags & TCPH_RST))) {
		if (th->flags & TCPH_RST) {
			// RFC 1337 is off: a reset ends time-wait.
			inet_twsk_deschedule(tw, &tcp_death_row);
			tcp_count(TWKilled);
			tcp_tw_put(tw);
			return TCP_TW_SUCCESS;
		}
		inet_twsk_schedule(tw, &tcp_death_row, TCP_TIMEWAIT_LEN, TCP_TIMEWAIT_LEN);
		if (tsval) {
			tw->tw_ts_echo = tsval;
			tw->tw_ts_time = get_seconds();
		}
		tcp_tw_put(tw);
		return TCP_TW_SUCCESS;
	}
	// A new connection may start past what this one saw.
	if ((th->flags & TCPH_SYN) && !(th->flags & (TCPH_RST | TCPH_ACK)) && !paws_reject &&
	    (after(tcb->seg_start, tw->tw_rcv_next) || (tw->tw_ts_on && tsval && (s32)(tw->tw_ts_echo - tsval) < 0))) {
		u32 isn = tw->tw_send_next + 65535 + 2;
		TCP_SKB_CB(skb)->sent_at = isn ? isn : 1;
		return TCP_TW_SYN;
	}
	if (!(th->flags & TCPH_RST)) {
		if (th->flags & TCPH_FIN)
			inet_twsk_schedule(tw, &tcp_death_row, TCP_TIMEWAIT_LEN, TCP_TIMEWAIT_LEN);
		return TCP_TW_ACK;
	}
	tcp_tw_put(tw);
	return TCP_TW_SUCCESS;
kill_with_rst:
	inet_twsk_deschedule(tw, &tcp_death_row);
	return TCP_TW_RST;
kill:
	inet_twsk_deschedule(tw, &tcp_death_row);
	tcp_tw_put(tw);
	return TCP_TW_SUCCESS;
}

// ---- open requests ----

KAPI struct sock *tcp_create_openreq_child(struct sock *sk, struct request_sock *req, struct sk_buff *skb)
{
	struct sock *newsk = inet_csk_clone(sk, req, GFP_ATOMIC);
	if (!newsk)
		return nullptr;
	struct tcp_request_sock *treq = tcp_rsk(req);
	struct tcp_sock *newtp = tcp_sk(newsk);
	struct inet_connection_sock *newicsk = inet_csk(newsk);
	const struct tcp_congestion_ops *ca = inet_csk(sk)->cong_ops;
	int sndbuf = newsk->sk_send_limit, rcvbuf = newsk->sk_recv_limit;
	const struct tcp_sock *ltp = tcp_sk(sk);
	u16 user_mss = ltp->rx_opt.user_mss;
	u8 nagle = ltp->nagle_flags, ka_probes = ltp->ka_probes;
	u32 ka_idle = ltp->ka_idle, ka_interval = ltp->ka_interval;
	int fin_wait2_time = ltp->fin_wait2_time;
	const struct tcp_sock_af_ops *md5_ops = ltp->md5_ops;
	// The listener's engine state is none of the child's.
	char *from = reinterpret_cast<char *>(&newtp->tcp_hdr_bytes);
	memset(from, 0, (size_t)(reinterpret_cast<char *>(newtp + 1) - from));
	tcp_engine_init_sock(newsk);
	tcp_init_xmit_timers(newsk);
	newsk->sk_state = TCP_SYN_RECV;
	newsk->sk_send_limit = sndbuf;
	newsk->sk_recv_limit = rcvbuf;
	if (ca != &tcp_init_congestion_ops)
		newicsk->cong_ops = ca;
	newtp->rx_opt.user_mss = user_mss;
	newtp->nagle_flags = nagle;
	newtp->ka_probes = ka_probes;
	newtp->ka_idle = ka_idle;
	newtp->ka_interval = ka_interval;
	newtp->fin_wait2_time = fin_wait2_time;
	newtp->md5_ops = md5_ops; // the list, if any, is copied by the family
	newtp->rcv_nxt = newtp->rcv_wnd_base = newtp->read_upto = treq->peer_isn + 1;
	newtp->send_unacked = newtp->send_next = newtp->small_seg_end = newtp->pushed_end = newtp->write_end =
		treq->own_isn + 1;
	newtp->wnd_update_seq = treq->peer_isn;
	newtp->rx_opt.peer_wscale = (treq->req_flags & REQ_WSCALE_ON) ? treq->req_peer_wscale : 0;
	newtp->rx_opt.own_wscale = (treq->req_flags & REQ_WSCALE_ON) ? treq->req_own_wscale : 0;
	newtp->rx_opt.wscale_on = (treq->req_flags & REQ_WSCALE_ON) != 0;
	newtp->rcv_wnd_clamp = req->req_window_clamp;
	newtp->rcv_wnd_sent = newtp->rcv_wnd_ceiling = req->req_rcv_wnd;
	if (!newtp->rx_opt.wscale_on && newtp->rcv_wnd_clamp > 65535)
		newtp->rcv_wnd_clamp = 65535;
	newtp->peer_window = newtp->max_peer_window = (u32)ntohs(tcp_hdr(skb)->window) << newtp->rx_opt.peer_wscale;
	if (treq->req_flags & REQ_SACK_ON)
		newtp->rx_opt.sack_flags = TCP_SACK_ON | (sysctl_tcp_fack ? TCP_FACK_ON : 0);
	if (treq->req_flags & REQ_TS_ON) {
		newtp->rx_opt.ts_on = 1;
		newtp->rx_opt.ts_to_echo = req->req_ts_echo;
		newtp->rx_opt.peer_ts_time = get_seconds();
		newtp->tcp_hdr_bytes = sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
	}
	newtp->rx_opt.peer_mss = req->req_mss;
	newtp->ecn_state = (treq->req_flags & REQ_ECN_ON) ? TCP_ECN_OK : 0;
	newtp->ack_rx_time = newtp->data_tx_time = tcp_time_stamp();
	newtp->first_rexmit_time = newtp->data_tx_time;
	if (sock_flag(newsk, SOCK_KEEPOPEN))
		inet_csk_reset_keepalive_timer(newsk, newtp->ka_idle ? newtp->ka_idle : (u32)sysctl_tcp_keepalive_time);
	tcp_count(TCP_PassiveOpens, 1);
	return newsk;
}

KAPI struct sock *tcp_check_req(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				struct request_sock **prev)
{
	const struct tcphdr *th = tcp_hdr(skb);
	const struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
	struct tcp_request_sock *treq = tcp_rsk(req);
	u8 flg = th->flags & (TCPH_RST | TCPH_SYN | TCPH_ACK);
	struct sock *child;
	// A retransmitted SYN: the SYN-ACK again.
	if (tcb->seg_start == treq->peer_isn && flg == TCPH_SYN) {
		(void)req->rsk_ops->rtx_syn_ack(sk, req, nullptr);
		return nullptr;
	}
	if ((flg & TCPH_ACK) && tcb->ack_value != treq->own_isn + 1)
		return sk;
	// A stamp older than the SYN's is an old duplicate, refused as on an
	// established connection (a reset is not held to its stamp): the
	// child would refuse it too and wait in the accept queue half open.
	u32 tsval;
	if ((treq->req_flags & REQ_TS_ON) && !(flg & TCPH_RST) && segment_tsval(th, &tsval) &&
	    (s32)(req->req_ts_echo - tsval) > 1) {
		tcp_count(PAWSEstab);
		req->rsk_ops->send_ack(sk, skb, req);
		return nullptr;
	}
	if (tcb->seg_start == tcb->seg_end && tcb->seg_start == treq->peer_isn + 1) {
		// the usual handshake ACK
	} else if (before(tcb->seg_end, treq->peer_isn + 1) ||
		   after(tcb->seg_start, treq->peer_isn + 1 + req->req_rcv_wnd)) {
		if (!(flg & TCPH_RST))
			req->rsk_ops->send_ack(sk, skb, req);
		return nullptr;
	}
	if (flg & (TCPH_RST | TCPH_SYN))
		goto embryonic_reset;
	if (!(flg & TCPH_ACK))
		return nullptr;
	if (inet_csk(sk)->accept_queue.defer_accept && tcb->seg_end == treq->peer_isn + 1) {
		treq->req_flags |= REQ_ACKED;
		return nullptr;
	}
	child = inet_csk(sk)->family_ops->syn_recv_sock(sk, skb, req, nullptr);
	if (!child) {
		if (!sysctl_tcp_abort_on_overflow) {
			treq->req_flags |= REQ_ACKED;
			return nullptr;
		}
		goto embryonic_reset;
	}
	inet_csk_reqsk_queue_unlink(sk, req, prev);
	inet_csk_reqsk_queue_add(sk, req, child);
	return child;
embryonic_reset:
	tcp_count(EmbryonicRsts);
	if (!(flg & TCPH_RST))
		req->rsk_ops->send_reset(sk, skb);
	inet_csk_reqsk_queue_drop(sk, req, prev);
	return nullptr;
}

// The child of a listener takes the segment that completed its
// handshake (its owner spin lock held, as the lookup left it).
KAPI __no_lock_analysis int tcp_child_process(struct sock *parent, struct sock *child, struct sk_buff *skb)
{
	int ret = 0;
	int state = child->sk_state;
	if (!sock_owned_by_user(child)) {
		ret = tcp_rcv_state_process(child, skb, tcp_hdr(skb), skb->len);
		if (state == TCP_SYN_RECV && child->sk_state != state)
			parent->sk_data_ready(parent, 0);
	} else {
		// Its user is busy with it: the peer's retransmission comes back.
		kfree_skb(skb);
	}
	bh_unlock_sock(child);
	sock_put(child);
	return ret;
}
