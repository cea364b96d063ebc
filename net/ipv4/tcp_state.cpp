// The connection state machine: segments for a socket that is not
// ESTABLISHED, the completion of active, simultaneous and passive opens,
// and the way through the closing states into time-wait or CLOSED. A
// result of 1 asks the caller to answer with a reset.
#include <net/tcp_conn.h>
#include <kavix/time.h>
#include <kavix/jiffies.h>
#include <kavix/errno.h>

// The FIN-WAIT-2 time of an orphan: the set time or the tunable, never
// below three and a half RTOs.
KAPI int tcp_fin_time(const struct sock *sk)
{
	// Zero means no time was set. A negative setting passes as nonzero and is then raised to the
	// floor below, so callers that treat it as "do not wait" test fin_wait2_time themselves.
	int t = tcp_sk(sk)->fin_wait2_time ? tcp_sk(sk)->fin_wait2_time : sysctl_tcp_fin_timeout;
	int rto = (int)inet_csk(sk)->cur_rto;
	// Shifts make three and a half RTOs: an RTO of 200 ticks gives 800 - 100 = 700.
	if (t < (rto << 2) - (rto >> 1))
		t = (rto << 2) - (rto >> 1);
	return t;
}

// The state a received FIN moves to.
KAPI void tcp_fin_transition(struct sock *sk)
{
	switch (sk->sk_state) {
	case TCP_SYN_RECV:
	case TCP_ESTABLISHED:
		tcp_set_state(sk, TCP_CLOSE_WAIT);
		// Makes the next late ACK reset its delay to TCP_ATO_MIN instead of doubling it, see
		// tcp_delack_timer.
		inet_csk(sk)->ack.interactive = 1;
		break;
	case TCP_FIN_WAIT1:
		// Our FIN is not acknowledged yet: both ends close at once.
		tcp_send_ack(sk);
		tcp_set_state(sk, TCP_CLOSING);
		break;
	case TCP_FIN_WAIT2:
		tcp_send_ack(sk);
		tcp_time_wait(sk, TCP_TIME_WAIT, 0);
		break;
	default:
		break;
	}
}

// An orphan whose FIN was acknowledged: kept for its FIN-WAIT-2 time.
KAPI void tcp_fin_wait2_orphan(struct sock *sk, bool keep)
{
	int t = tcp_fin_time(sk);
	// The full socket waits only for the part beyond TCP_TIMEWAIT_LEN: a time of that length plus
	// 100 arms the timer for 100 ticks. tcp_keepalive_timer then hands the socket to
	// tcp_time_wait.
	if (t > (int)TCP_TIMEWAIT_LEN)
		inet_csk_reset_keepalive_timer(sk, (unsigned long)t - TCP_TIMEWAIT_LEN);
	else if (keep)
		inet_csk_reset_keepalive_timer(sk, (unsigned long)t);
	else
		tcp_time_wait(sk, TCP_FIN_WAIT2, t);
}

// What a SYN-ACK or a crossed SYN taught: the options both ends use.
static void tcp_learn_syn(struct sock *sk, const struct tcphdr *th, bool ts)
{
	struct tcp_sock *tp = tcp_sk(sk);
	// Without scaling on both sides neither window is shifted, and the 16-bit header field cannot
	// announce more than 65535.
	if (!tp->rx_opt.wscale_on) {
		tp->rx_opt.peer_wscale = tp->rx_opt.own_wscale = 0;
		if (tp->rcv_wnd_clamp > 65535)
			tp->rcv_wnd_clamp = 65535;
	}
	if (ts) {
		tp->rx_opt.ts_on = 1;
		// The timestamp option rides on every later segment, so it counts as header and comes off
		// the MSS we advertise: 20 + 12 = 32 bytes of header, and 1460 becomes 1448.
		tp->tcp_hdr_bytes = sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
		tp->advmss -= TCPOLEN_TSTAMP_ALIGNED;
		tcp_input_store_ts_recent(tp);
	} else {
		tp->rx_opt.ts_on = 0;
		tp->tcp_hdr_bytes = sizeof(struct tcphdr);
	}
	if (tcp_is_sack(tp) && sysctl_tcp_fack)
		tp->rx_opt.sack_flags |= TCP_FACK_ON;
	(void)th;
	// Runs after the header size is settled, because an MSS is what the MTU leaves once the
	// headers are taken off.
	tcp_mtup_init(sk);
	tcp_sync_mss(sk, inet_csk(sk)->synced_pmtu ? inet_csk(sk)->synced_pmtu : dst_mtu(sk->sk_route_cache));
	tcp_initialize_rcv_mss(sk);
}

// The parameters of a connection that just became established.
static void tcp_finish_connect(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	tcp_init_metrics(sk);
	tcp_init_congestion_control(sk);
	// Starts the clock by which tcp_out_of_resources tells how long the socket has sent no data.
	tp->data_tx_time = tcp_time_stamp();
	tp->cwnd = tcp_init_cwnd(tp);
	tcp_init_buffer_space(sk);
	// tcp_set_keepalive arms nothing on a closed socket, so an option set before the connect gets
	// its timer here.
	if (sock_flag(sk, SOCK_KEEPOPEN))
		inet_csk_reset_keepalive_timer(sk, tp->ka_idle ? tp->ka_idle : (u32)sysctl_tcp_keepalive_time);
	// The window of a SYN-ACK is unscaled, so with a scale in use prediction stays off for now.
	// The SYN_RECV path turns it on itself once it has read a scaled window.
	if (!tp->rx_opt.peer_wscale)
		tcp_fast_path_on(tp);
	else
		tp->predict_word = 0;
}

static void undo_syn_options(struct tcp_sock *tp, u16 saved_mss)
{
	tp->rx_opt.ts_on = tp->rx_opt.saw_ts = 0;
	tp->rx_opt.sack_flags = 0;
	tp->rx_opt.wscale_on = 0;
	tp->rx_opt.peer_wscale = 0;
	tp->rx_opt.peer_mss = saved_mss;
}

static int tcp_rcv_synsent_state_process(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th, unsigned)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
	u16 saved_mss = tp->rx_opt.peer_mss;
	// Cleared so that a segment without an MSS option can be told from one that has it; the old
	// value then comes back.
	tp->rx_opt.peer_mss = 0;
	tcp_parse_options(skb, tp, 0);
	if (!tp->rx_opt.peer_mss)
		tp->rx_opt.peer_mss = saved_mss;

	if (th->flags & TCPH_ACK) {
		// Only our SYN is out, and it takes one sequence number: after an initial sequence of
		// 1000, only an acknowledgment of 1001 passes.
		if (tcb->ack_value != tp->send_next)
			goto reset_and_undo;
		// An echoed timestamp must lie between our first SYN and now. An echo of zero is not
		// checked.
		if (tp->rx_opt.saw_ts && tp->rx_opt.seg_tsecr &&
		    !between(tp->rx_opt.seg_tsecr, tp->first_rexmit_time, tcp_time_stamp())) {
			tcp_count(PAWSActive);
			goto reset_and_undo;
		}
		// Tested after the acknowledgment, so a reset ends the open only if it answers our SYN.
		// One without an ACK is dropped further down.
		if (th->flags & TCPH_RST) {
			tcp_input_reset(sk);
			goto discard;
		}
		if (!(th->flags & TCPH_SYN))
			goto discard_and_undo;
		// A SYN-ACK agrees to ECN with ECE alone, while a crossed SYN, below, asks for it with
		// both ECE and CWR.
		if ((tp->ecn_state & TCP_ECN_OK) && (!(th->flags & TCPH_ECE) || (th->flags & TCPH_CWR)))
			tp->ecn_state = 0;
		tp->wnd_update_seq = tcb->seg_start;
		tcp_ack(sk, skb, ACK_SLOWPATH);
		// The peer's SYN takes one sequence number, so its data starts one later. The window
		// beside a SYN is never scaled, hence no shift on the next line.
		tp->rcv_nxt = tp->rcv_wnd_base = tcb->seg_start + 1;
		tp->peer_window = ntohs(th->window);
		if (tp->peer_window > tp->max_peer_window)
			tp->max_peer_window = tp->peer_window;
		tp->wnd_update_seq = tcb->seg_start;
		tcp_learn_syn(sk, th, tp->rx_opt.saw_ts);
		tp->read_upto = tp->rcv_nxt;
		// What was set up above must be visible before another CPU can see ESTABLISHED without
		// taking the lock.
		smp_mb();
		tcp_set_state(sk, TCP_ESTABLISHED);
		tcp_finish_connect(sk);
		if (!sock_flag(sk, SOCK_DEAD)) {
			sk->sk_state_change(sk);
			sk_wake_async(sk, 0, POLL_OUT);
		}
		if (sk->sk_write_pending || icsk->accept_queue.defer_accept || icsk->ack.interactive) {
			// The ACK rides on the first data.
			icsk->ack.ack_sched |= ICSK_ACK_SCHED;
			icsk->ack.last_rx_time = jiffies;
			icsk->ack.ack_delay = TCP_ATO_MIN;
			tcp_enter_quickack_mode(sk);
			inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, TCP_DELACK_MAX, TCP_RTO_MAX);
			kfree_skb(skb);
			return 0;
		}
		tcp_send_ack(sk);
		// The caller still has to look at urgent data and free the segment. Results 0 and 1 end
		// the work there.
		return -1;
	}
	if (th->flags & TCPH_RST)
		goto discard_and_undo;
	if (tp->rx_opt.ts_to_echo && tp->rx_opt.saw_ts && tcp_input_paws_discard(sk, skb))
		goto discard_and_undo;
	if (th->flags & TCPH_SYN) {
		// Crossed SYNs: answer with a SYN-ACK of the same sequence.
		tcp_set_state(sk, TCP_SYN_RECV);
		tp->rcv_nxt = tp->rcv_wnd_base = tcb->seg_start + 1;
		tp->peer_window = tp->max_peer_window = ntohs(th->window);
		tp->wnd_update_seq = tcb->seg_start;
		if ((tp->ecn_state & TCP_ECN_OK) && (!(th->flags & TCPH_ECE) || !(th->flags & TCPH_CWR)))
			tp->ecn_state = 0;
		tcp_learn_syn(sk, th, tp->rx_opt.saw_ts);
		(void)tcp_send_synack(sk);
		// Leaves without the undo: the options just learned belong to the connection now in
		// SYN_RECV.
		goto discard;
	}
discard_and_undo:
	undo_syn_options(tp, saved_mss);
	goto discard;
discard:
	kfree_skb(skb);
	return 0;
reset_and_undo:
	undo_syn_options(tp, saved_mss);
	return 1;
}

KAPI int tcp_rcv_state_process(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th, unsigned len)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
	bool queued = false;
	// Keeps an earlier segment's timestamp from being taken for this one's.
	tp->rx_opt.saw_ts = 0;
	switch (sk->sk_state) {
	case TCP_CLOSE:
		goto discard;
	case TCP_LISTEN:
		if (th->flags & TCPH_ACK)
			return 1;
		if (th->flags & TCPH_RST)
			goto discard;
		if (th->flags & TCPH_SYN) {
			// Wherever the result is 1, as here, the segment is not freed and stays the caller's;
			// with 0 it was freed or queued.
			if (icsk->family_ops->conn_request(sk, skb) < 0)
				return 1;
			goto discard;
		}
		goto discard;
	case TCP_SYN_SENT: {
		int r = tcp_rcv_synsent_state_process(sk, skb, th, len);
		if (r >= 0)
			return r;
		tcp_input_urg(sk, skb, th);
		kfree_skb(skb);
		tcp_input_data_snd_check(sk);
		return 0;
	}
	default:
		break;
	}

	// An old timestamp costs a segment its place and draws a duplicate ACK, but a reset goes on to
	// the window check.
	if (tcp_fast_parse_options(skb, th, tp) && tp->rx_opt.saw_ts && tcp_input_paws_discard(sk, skb)) {
		if (!(th->flags & TCPH_RST)) {
			tcp_count(PAWSEstab);
			tcp_input_send_dupack(sk, skb);
			goto discard;
		}
	}
	// With rcv_nxt 1000 and a window of 500, a segment starting at 1500 still passes and one at
	// 1501 does not. A reset outside the window is dropped without an answer.
	if (before(tcb->seg_end, tp->rcv_wnd_base) ||
	    after(tcb->seg_start, tp->rcv_nxt + (u32)tcp_input_receive_window(tp))) {
		if (!(th->flags & TCPH_RST))
			tcp_input_send_dupack(sk, skb);
		goto discard;
	}
	if (th->flags & TCPH_RST) {
		tcp_input_reset(sk);
		goto discard;
	}
	// Comes after the window check, so a segment from outside the window cannot change the
	// remembered timestamp.
	tcp_input_replace_ts_recent(tp, tcb->seg_start);
	if ((th->flags & TCPH_SYN) && !before(tcb->seg_start, tp->rcv_nxt)) {
		tcp_count(TCPAbortOnSyn);
		tcp_input_reset(sk);
		return 1;
	}
	// The handshake's SYN, long taken, as on the established path: its
	// data starts one past the sequence the SYN holds, which the queues
	// cannot say, and it could reach past a FIN taken. A SYN_RECV socket
	// still takes its peer's SYN-ACK.
	if ((th->flags & TCPH_SYN) && sk->sk_state != TCP_SYN_RECV) {
		tcp_input_send_dupack(sk, skb);
		goto discard;
	}
	if (!(th->flags & TCPH_ACK))
		goto discard;
	{
		bool acceptable = tcp_ack(sk, skb, ACK_SLOWPATH) > 0;
		switch (sk->sk_state) {
		case TCP_SYN_RECV:
			if (!acceptable)
				return 1;
			tp->read_upto = tp->rcv_nxt;
			smp_mb();
			tcp_set_state(sk, TCP_ESTABLISHED);
			sk->sk_state_change(sk);
			if (sk->sk_socket)
				sk_wake_async(sk, 0, POLL_OUT);
			tp->send_unacked = tcb->ack_value;
			// From here on the field is scaled: 229 with a scale of 7 is a window of 29312 bytes.
			tp->peer_window = (u32)ntohs(th->window) << tp->rx_opt.peer_wscale;
			if (tp->peer_window > tp->max_peer_window)
				tp->max_peer_window = tp->peer_window;
			tp->wnd_update_seq = tcb->seg_start;
			if (!tp->srtt_x8)
				tcp_ack_saw_tstamp(sk);
			if (tp->rx_opt.ts_on)
				tp->advmss -= TCPOLEN_TSTAMP_ALIGNED;
			tcp_mtup_init(sk);
			tcp_initialize_rcv_mss(sk);
			tcp_finish_connect(sk);
			tcp_fast_path_on(tp);
			break;
		case TCP_FIN_WAIT1:
			// Everything written is acknowledged, and our FIN is the last of it.
			if (tp->send_unacked == tp->write_end) {
				tcp_set_state(sk, TCP_FIN_WAIT2);
				sk->sk_shutdown_bits |= SEND_SHUTDOWN;
				if (!sock_flag(sk, SOCK_DEAD)) {
					sk->sk_state_change(sk);
				} else {
					// Nobody is left to read an orphan's data, so new bytes abort it. The FIN's
					// own sequence number is taken off first: with rcv_nxt 1000, a bare FIN ends
					// at 1001 and counts as 1000, no data, while one byte and a FIN count as 1001.
					if (tp->fin_wait2_time < 0 ||
					    (tcb->seg_end != tcb->seg_start &&
					     after(tcb->seg_end - !!(th->flags & TCPH_FIN), tp->rcv_nxt))) {
						tcp_done(sk);
						tcp_count(TCPAbortOnData);
						return 1;
					}
					// A FIN in this segment is still to be handled below, and a process may be
					// using the socket; either way the full socket has to stay.
					bool keep = (th->flags & TCPH_FIN) || sock_owned_by_user(sk);
					int t = tcp_fin_time(sk);
					if (t > (int)TCP_TIMEWAIT_LEN || keep) {
						tcp_fin_wait2_orphan(sk, true);
					} else {
						tcp_time_wait(sk, TCP_FIN_WAIT2, t);
						goto discard;
					}
				}
			}
			break;
		case TCP_CLOSING:
			if (tp->send_unacked == tp->write_end) {
				tcp_time_wait(sk, TCP_TIME_WAIT, 0);
				goto discard;
			}
			break;
		case TCP_LAST_ACK:
			// The peer sent its FIN and now has ours acknowledged, so this end closes without
			// time-wait.
			if (tp->send_unacked == tp->write_end) {
				tcp_update_metrics(sk);
				tcp_done(sk);
				goto discard;
			}
			break;
		}
	}
	tcp_input_urg(sk, skb, th);
	switch (sk->sk_state) {
	case TCP_CLOSE_WAIT:
	case TCP_CLOSING:
	case TCP_LAST_ACK:
		// Nothing new can follow the peer's FIN, so such a segment is freed unqueued. Older ones
		// fall through as repeats.
		if (!before(tcb->seg_start, tp->rcv_nxt))
			break;
		[[fallthrough]];
	case TCP_FIN_WAIT1:
	case TCP_FIN_WAIT2:
		if ((sk->sk_shutdown_bits & RCV_SHUTDOWN) && tcb->seg_end != tcb->seg_start &&
		    after(tcb->seg_end - !!(th->flags & TCPH_FIN), tp->rcv_nxt)) {
			tcp_count(TCPAbortOnData);
			tcp_input_reset(sk);
			return 1;
		}
		[[fallthrough]];
	case TCP_ESTABLISHED:
		tcp_input_data_queue(sk, skb);
		// The segment now belongs to the data queue and must not be freed here.
		queued = true;
		break;
	}
	// The steps above can have closed the socket, which then has nothing to send or acknowledge.
	if (sk->sk_state != TCP_CLOSE) {
		tcp_input_data_snd_check(sk);
		tcp_input_ack_snd_check(sk);
	}
	if (!queued)
		goto discard;
	return 0;
discard:
	kfree_skb(skb);
	return 0;
}
