// TCP input on a synchronised connection: acknowledgement processing with
// RTT sampling and the time-out, the SACK scoreboard on the write queue,
// loss recovery with fast retransmit, rate halving, F-RTO and undo, and the
// receive path with PAWS, the out-of-order queue, SACK and D-SACK blocks
// and ACK scheduling. Everything runs with the socket owned.
#include <net/tcp_conn.h>
#include <net/dst.h>
#include <net/neighbour.h>
#include <kavix/rtmsg.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <kavix/time.h>
#include <kavix/beancounter.h>
#include <kavix/wait.h>
#include <kavix/sched.h>
#include <kavix/bottom_half.h>
#include <asm/bug.h>

#define TCP_PAWS_24DAYS (60 * 60 * 24 * 24)
#define TCP_PAWS_WINDOW 1

static const char assert_fmt[] = KERN_ERR "KERNEL: assertion (%s) failed at %s (%d)\n";
#define TCP_ASSERT(cond)                                                                      \
	do {                                                                                  \
		if (!(cond))                                                                  \
			printk(assert_fmt, #cond, __FILE__, __LINE__);                       \
	} while (0)

static inline u32 min_u32(u32 a, u32 b) { return a < b ? a : b; }
static inline u32 max_u32(u32 a, u32 b) { return a > b ? a : b; }

// Left out exceeding packets_out would make packets in flight negative.
static void tcp_verify_left_out(const struct tcp_sock *tp) { WARN_ON(tcp_left_out(tp) > tp->packets_out); }

// now: the TCP clock, which the recovery work of an ACK reads once, when
// the ACK came in, rather than in each of its steps.
static inline void tcp_moderate_cwnd(struct tcp_sock *tp, u32 now)
{
	tp->cwnd = min_u32(tp->cwnd, tcp_packets_in_flight(tp) + tp->reorder_degree);
	tp->cwnd_time = now;
}

static bool tcp_skb_timedout(struct sock *sk, const struct sk_buff *skb, u32 now)
{
	return now - TCP_SKB_CB(skb)->sent_at > inet_csk(sk)->cur_rto;
}

static bool tcp_head_timedout(struct sock *sk, u32 now)
{
	return tcp_sk(sk)->packets_out && tcp_skb_timedout(sk, tcp_write_queue_head(sk), now);
}

#define for_each_sent_skb(sk, skb)                                                           \
	for (struct sk_buff *skb = tcp_write_queue_head(sk); skb && skb != tcp_send_head(sk);     \
	     skb = tcp_write_queue_next(sk, skb))

// ---- RTT and the time-out ----

// A locked route metric is the administrator's minimum, none included.
static u32 tcp_rto_min(struct sock *sk)
{
	const struct dst_entry *dst = sk->sk_route_cache;
	if (dst && (dst->metrics[RTAX_LOCK - 1] & (1 << RTAX_RTO_MIN)))
		return dst->metrics[RTAX_RTO_MIN - 1];
	return TCP_RTO_MIN;
}

// Inline in the RTT sample every ACK with progress takes.
static __always_inline void rtt_estimate(struct sock *sk, u32 mrtt)
{
	struct tcp_sock *tp = tcp_sk(sk);
	long m = mrtt ? (long)mrtt : 1;
	if (tp->srtt_x8) {
		m -= (long)(tp->srtt_x8 >> 3);
		tp->srtt_x8 += (u32)m;
		if (m < 0) {
			m = -m;
			m -= (long)(tp->mdev_x4 >> 2);
			if (m > 0)
				m >>= 3; // a falling RTT moves the deviation eight times slower
		} else {
			m -= (long)(tp->mdev_x4 >> 2);
		}
		tp->mdev_x4 += (u32)m;
		if (tp->mdev_x4 > tp->mdev_peak) {
			tp->mdev_peak = tp->mdev_x4;
			if (tp->mdev_peak > tp->rto_var)
				tp->rto_var = tp->mdev_peak;
		}
		if (after(tp->send_unacked, tp->rtt_epoch_seq)) {
			if (tp->mdev_peak < tp->rto_var)
				tp->rto_var -= (tp->rto_var - tp->mdev_peak) >> 2;
			tp->rtt_epoch_seq = tp->send_next;
			tp->mdev_peak = tcp_rto_min(sk);
		}
	} else {
		tp->srtt_x8 = (u32)m << 3;
		tp->mdev_x4 = (u32)m << 1;
		tp->mdev_peak = tp->rto_var = max_u32(tp->mdev_x4, tcp_rto_min(sk));
		tp->rtt_epoch_seq = tp->send_next;
	}
}

extern "C" void tcp_rtt_estimator(struct sock *sk, u32 mrtt) { rtt_estimate(sk, mrtt); }

static void tcp_set_rto(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	inet_csk(sk)->cur_rto = min_u32((tp->srtt_x8 >> 3) + tp->rto_var, TCP_RTO_MAX);
}

static __always_inline void tcp_rtt_sample(struct sock *sk, u32 rtt)
{
	rtt_estimate(sk, rtt);
	tcp_set_rto(sk);
	inet_csk(sk)->backoff_shift = 0;
}

// The sample an echoed time stamp gives, retransmitted or not; echo 0 is
// none. An echo after now was never sent: it would measure the clock
// instead of the path. false when it gave no sample. Inline in the ACK's
// walk, which may hand over the echo it parsed; the state machine's
// handshake goes through tcp_ack_saw_tstamp.
static __always_inline bool ack_saw_tstamp(struct sock *sk, u32 echo, u32 now)
{
	if (!echo || after(echo, now))
		return false;
	tcp_rtt_sample(sk, now - echo);
	return true;
}

extern "C" void tcp_ack_saw_tstamp(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	if (tp->rx_opt.saw_ts)
		(void)ack_saw_tstamp(sk, tp->rx_opt.seg_tsecr, tcp_time_stamp());
}

// Without a time stamp only a segment sent once measures the path: the
// ACK of a retransmitted one cannot tell which sending it answers.
static __always_inline void tcp_ack_no_tstamp(struct sock *sk, s32 seq_rtt, u32 flag)
{
	if (seq_rtt >= 0 && !(flag & ACK_RETRANS_DATA_ACKED))
		tcp_rtt_sample(sk, (u32)seq_rtt);
}

// The retransmission timer's reset inline: every ACK with progress runs it.
static __always_inline void tcp_rearm_rto(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	if (!tcp_sk(sk)->packets_out) {
		inet_csk_clear_xmit_timer(sk, ICSK_TIME_RETRANS);
		return;
	}
	icsk->pending_timer = ICSK_TIME_RETRANS;
	// Every writer of cur_rto bounds it by TCP_RTO_MAX already.
	icsk->pending_expiry = jiffies + icsk->cur_rto;
	if (icsk->rexmit_timer.function)
		sk_reset_timer(sk, &icsk->rexmit_timer, icsk->pending_expiry);
}

static void tcp_ack_probe(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	if (!after(TCP_SKB_CB(tcp_send_head(sk))->seg_end, tp->send_unacked + tp->peer_window)) {
		icsk->backoff_shift = 0;
		inet_csk_clear_xmit_timer(sk, ICSK_TIME_PROBE0);
	} else {
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, min_u32(icsk->cur_rto << icsk->backoff_shift, TCP_RTO_MAX),
					  TCP_RTO_MAX);
	}
}

// ---- path metrics in the route ----

static bool metric_locked(const struct dst_entry *dst, int m) { return dst->metrics[RTAX_LOCK - 1] & (1u << m); }
static u32 &metric(struct dst_entry *dst, int m) { return dst->metrics[m - 1]; }

extern "C" void tcp_update_metrics(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct dst_entry *dst = sk->sk_route_cache;
	if (sysctl_tcp_nometrics_save || !dst)
		return;
	neigh_confirm(dst->neighbour);
	if (!(dst->flags & DST_HOST))
		return;
	if (inet_csk(sk)->backoff_shift || !tp->srtt_x8) {
		// Samples taken through back-off say nothing about the path.
		if (!metric_locked(dst, RTAX_RTT))
			metric(dst, RTAX_RTT) = 0;
		return;
	}
	long m = (long)metric(dst, RTAX_RTT) - (long)tp->srtt_x8;
	if (!metric_locked(dst, RTAX_RTT)) {
		if (m <= 0)
			metric(dst, RTAX_RTT) = tp->srtt_x8;
		else
			metric(dst, RTAX_RTT) -= (u32)(m >> 3);
	}
	if (!metric_locked(dst, RTAX_RTTVAR)) {
		u32 v = (u32)((m < 0 ? -m : m) >> 1);
		if (v < tp->mdev_x4)
			v = tp->mdev_x4;
		u32 &var = metric(dst, RTAX_RTTVAR);
		if (v >= var)
			var = v;
		else
			var -= (var - v) >> 2;
	}
	u32 &ssthresh = metric(dst, RTAX_SSTHRESH), &cwnd = metric(dst, RTAX_CWND);
	if (tp->ssthresh >= 0xFFFF) {
		// Slow start never ended: what was reached is a lower bound.
		if (ssthresh && !metric_locked(dst, RTAX_SSTHRESH) && (tp->cwnd >> 1) > ssthresh)
			ssthresh = tp->cwnd >> 1;
		if (!metric_locked(dst, RTAX_CWND) && tp->cwnd > cwnd)
			cwnd = tp->cwnd;
	} else if (tp->cwnd > tp->ssthresh && inet_csk(sk)->cong_state == TCP_CA_Open) {
		if (!metric_locked(dst, RTAX_SSTHRESH))
			ssthresh = max_u32(tp->cwnd >> 1, tp->ssthresh);
		if (!metric_locked(dst, RTAX_CWND))
			cwnd = (cwnd + tp->cwnd) >> 1;
	} else {
		if (!metric_locked(dst, RTAX_CWND))
			cwnd = (cwnd + tp->ssthresh) >> 1;
		if (ssthresh && !metric_locked(dst, RTAX_SSTHRESH) && tp->ssthresh > ssthresh)
			ssthresh = tp->ssthresh;
	}
	u32 &reordering = metric(dst, RTAX_REORDERING);
	if (!metric_locked(dst, RTAX_REORDERING) && reordering < tp->reorder_degree &&
	    tp->reorder_degree != sysctl_tcp_reordering)
		reordering = tp->reorder_degree;
}

extern "C" void tcp_init_metrics(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct dst_entry *dst = sk->sk_route_cache;
	if (!dst)
		goto reset;
	neigh_confirm(dst->neighbour);
	if (metric_locked(dst, RTAX_CWND))
		tp->cwnd_ceiling = metric(dst, RTAX_CWND);
	if (metric(dst, RTAX_SSTHRESH))
		tp->ssthresh = min_u32(metric(dst, RTAX_SSTHRESH), tp->cwnd_ceiling);
	if (metric(dst, RTAX_REORDERING) && tp->reorder_degree != metric(dst, RTAX_REORDERING)) {
		tcp_disable_fack(tp);
		tp->reorder_degree = (u8)min_u32(metric(dst, RTAX_REORDERING), 127);
	}
	if (!metric(dst, RTAX_RTT))
		goto reset;
	// A guess from the route is only worth taking over the initial time-out.
	if (!tp->srtt_x8 && metric(dst, RTAX_RTT) < (TCP_TIMEOUT_INIT << 3))
		goto reset;
	if (metric(dst, RTAX_RTT) > tp->srtt_x8) {
		tp->srtt_x8 = metric(dst, RTAX_RTT);
		tp->rtt_epoch_seq = tp->send_next;
	}
	if (metric(dst, RTAX_RTTVAR) > tp->mdev_x4) {
		tp->mdev_x4 = metric(dst, RTAX_RTTVAR);
		tp->mdev_peak = tp->rto_var = max_u32(tp->mdev_x4, tcp_rto_min(sk));
	}
	tcp_set_rto(sk);
	if (inet_csk(sk)->cur_rto < TCP_TIMEOUT_INIT && !tp->rx_opt.saw_ts)
		goto reset;
	tp->cwnd = tcp_init_cwnd(tp);
	tp->cwnd_time = tcp_time_stamp();
	return;
reset:
	// Without time stamps a handshake RTT may be a retransmission's.
	if (!tp->rx_opt.saw_ts && tp->srtt_x8) {
		tp->srtt_x8 = 0;
		tp->mdev_x4 = tp->mdev_peak = tp->rto_var = TCP_TIMEOUT_INIT;
		inet_csk(sk)->cur_rto = TCP_TIMEOUT_INIT;
	}
}

// ---- window reduction ----

extern "C" void tcp_enter_cwr(struct sock *sk, int set_ssthresh)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	tp->undo_ssthresh = 0;
	tp->abc_bytes = 0;
	if (icsk->cong_state < TCP_CA_CWR) {
		tp->undo_seq = 0;
		if (set_ssthresh)
			tp->ssthresh = icsk->cong_ops->ssthresh(sk);
		tp->cwnd = min_u32(tp->cwnd, tcp_packets_in_flight(tp) + 1);
		tp->cwnd_frac = 0;
		tp->recovery_point = tp->send_next;
		tp->cwnd_time = tcp_time_stamp();
		if (tp->ecn_state & TCP_ECN_OK)
			tp->ecn_state |= TCP_ECN_QUEUE_CWR;
		tcp_set_ca_state(sk, TCP_CA_CWR);
	}
}

// ---- the scoreboard ----

static void tcp_update_reordering(struct sock *sk, u32 metric, bool ts)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (metric <= tp->reorder_degree)
		return;
	tp->reorder_degree = (u8)min_u32(metric, 127);
	if (ts)
		tcp_count(TCPTSReorder);
	else if (tcp_is_reno(tp))
		tcp_count(TCPRenoReorder);
	else if (tcp_is_fack(tp))
		tcp_count(TCPFACKReorder);
	else
		tcp_count(TCPSACKReorder);
	tcp_disable_fack(tp);
}

static void tcp_check_reno_reordering(struct sock *sk, u32 addend)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 holes = min_u32(max_u32(tp->lost_out, 1), tp->packets_out);
	if (tp->sacked_out + holes > tp->packets_out) {
		tp->sacked_out = tp->packets_out - holes;
		tcp_update_reordering(sk, tp->packets_out + addend, false);
	}
}

static void tcp_add_reno_sack(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	tp->sacked_out++;
	tcp_check_reno_reordering(sk, 0);
	tcp_verify_left_out(tp);
}

static void tcp_remove_reno_sacks(struct sock *sk, u32 acked)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (acked > 0) {
		// The first acknowledged segment filled the hole; each further one
		// consumed a duplicate.
		if (acked - 1 >= tp->sacked_out)
			tp->sacked_out = 0;
		else
			tp->sacked_out -= acked - 1;
	}
	tcp_check_reno_reordering(sk, acked);
	tcp_verify_left_out(tp);
}

// A buffer marked lost below the retransmit hint is one the retransmission
// walk already passed.
static void tcp_verify_retransmit_hint(struct tcp_sock *tp, struct sk_buff *skb)
{
	if (tp->rexmit_hint && before(TCP_SKB_CB(skb)->seg_start, TCP_SKB_CB(tp->rexmit_hint)->seg_start))
		tp->rexmit_hint = nullptr;
}

static void tcp_mark_skb_lost(struct tcp_sock *tp, struct sk_buff *skb)
{
	struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
	if (!(tcb->sack_state & (SEG_SACKED | SEG_LOST))) {
		tcb->sack_state |= SEG_LOST;
		tp->lost_out += tcp_skb_pcount(skb);
		tcp_verify_retransmit_hint(tp, skb);
	}
}

// Inline: the scoreboard runs it for every duplicate ACK of a recovery,
// where its walk from the hint takes a buffer or two and the call was a
// good part of that.
static __always_inline void tcp_mark_head_lost(struct sock *sk, u32 packets)
{
	struct tcp_sock *tp = tcp_sk(sk);
	TCP_ASSERT(packets <= tp->packets_out);
	struct sk_buff *skb = tp->lost_hint;
	u32 cnt = tp->lost_hint_count;
	if (!skb) {
		skb = tcp_write_queue_head(sk);
		cnt = 0;
	}
	for (; skb && skb != tcp_send_head(sk); skb = tcp_write_queue_next(sk, skb)) {
		tp->lost_hint = skb;
		tp->lost_hint_count = cnt;
		cnt += tcp_skb_pcount(skb);
		if (cnt > packets || after(TCP_SKB_CB(skb)->seg_end, tp->recovery_point))
			break;
		tcp_mark_skb_lost(tp, skb);
	}
	tcp_verify_left_out(tp);
}

static void tcp_update_scoreboard(struct sock *sk, u32 now)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (tcp_is_fack(tp)) {
		int lost = (int)tp->fack_out - tp->reorder_degree;
		tcp_mark_head_lost(sk, lost > 0 ? (u32)lost : 1);
	} else {
		tcp_mark_head_lost(sk, 1);
	}
	if (tcp_is_sack(tp) && tcp_head_timedout(sk, now)) {
		// The walk may stop at the end of the queue: the hint then
		// marks nothing more until a queue change clears it.
		struct sk_buff *end = reinterpret_cast<struct sk_buff *>(&sk->sk_write_queue);
		struct sk_buff *skb = tp->board_hint ? tp->board_hint : tcp_write_queue_head(sk);
		for (; skb != end && skb != tcp_send_head(sk); skb = skb->next) {
			if (!tcp_skb_timedout(sk, skb, now))
				break;
			tcp_mark_skb_lost(tp, skb);
		}
		tp->board_hint = skb;
		tcp_verify_left_out(tp);
	}
}

// Inline in both copies of the block walk: the usual one, without a
// D-SACK, drops the tests of the D-SACK's undo range.
static __always_inline bool tcp_is_sackblock_valid(struct tcp_sock *tp, bool is_dsack, u32 start, u32 end)
{
	if (after(end, tp->send_next) || !before(start, end) || !before(start, tp->send_next))
		return false;
	if (after(start, tp->send_unacked))
		return true;
	if (!is_dsack || !tp->undo_seq)
		return false;
	if (after(end, tp->send_unacked))
		return false;
	if (!before(start, tp->undo_seq))
		return true;
	if (!after(end, tp->undo_seq))
		return false;
	return !before(start, end - tp->max_peer_window);
}

// Inline in the SACK walk: every ACK with blocks asks, and nearly none has one.
static __always_inline bool tcp_check_dsack(struct sock *sk, u32 ack, const struct sack_range *sp, int num, u32 prior_una)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 s0 = sp[0].block_start, e0 = sp[0].end_seq;
	bool dup = false;
	if (before(s0, ack)) {
		dup = true;
		tcp_count(TCPDSACKRecv);
	} else if (num > 1 && !after(e0, sp[1].end_seq) && !before(s0, sp[1].block_start)) {
		dup = true;
		tcp_count(TCPDSACKOfoRecv);
	}
	if (dup) {
		tcp_dsack_seen(tp);
		if (tp->undo_seq && !after(e0, prior_una) && after(e0, tp->undo_seq))
			tp->undo_count--;
	}
	return dup;
}

static u32 tcp_mark_lost_retrans(struct sock *sk, u32 received_upto)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 cnt = 0, flag = 0, new_low = tp->send_next;
	for_each_sent_skb(sk, skb) {
		if (cnt >= tp->retrans_out)
			break;
		struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
		if (!after(tcb->seg_end, tp->send_unacked) || !(tcb->sack_state & SEG_RETRANS_OUT))
			continue;
		if (after(received_upto, tcb->ack_value) &&
		    (tcp_is_fack(tp) ||
		     !before(received_upto, tcb->ack_value + tp->reorder_degree * tp->mss_cache))) {
			tcb->sack_state &= (u8)~SEG_RETRANS_OUT;
			tp->retrans_out -= tcp_skb_pcount(skb);
			tp->rexmit_hint = nullptr;
			if (!(tcb->sack_state & (SEG_SACKED | SEG_LOST))) {
				tcb->sack_state |= SEG_LOST;
				tp->lost_out += tcp_skb_pcount(skb);
				flag |= ACK_DATA_SACKED;
				tcp_count(TCPLostRetransmit);
			}
		} else {
			if (before(tcb->ack_value, new_low))
				new_low = tcb->ack_value;
			cnt += tcp_skb_pcount(skb);
		}
	}
	if (tp->retrans_out)
		tp->retrans_low_mark = new_low;
	return flag;
}

// 1 when the buffer lies inside [start, end), 0 when it does not, an
// error when the cut that would bring part of it inside failed. A buffer
// of several segments reaching across an edge of the block is cut there,
// so that only the segments the peer reported change state.
static __always_inline int tcp_match_skb_to_sack(struct sock *sk, struct sk_buff *skb, u32 start, u32 end)
{
	struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
	if (!after(start, tcb->seg_start) && !before(end, tcb->seg_end))
		return 1;
	if (tcp_skb_pcount(skb) <= 1 || !after(tcb->seg_end, start))
		return 0;
	bool starts_inside = after(start, tcb->seg_start);
	u32 cut = (starts_inside ? start : end) - tcb->seg_start;
	int err = tcp_fragment(sk, skb, cut, skb_shinfo(skb)->gso_size);
	if (err)
		return err;
	return !starts_inside;
}

// Applies the SACK blocks of an ACK to the write queue. Inline in the
// checked ACK path, which runs it for every duplicate ACK of a recovery.
static __always_inline u32 tcp_sacktag_write_queue(struct sock *sk, struct sk_buff *ack_skb, u32 prior_una)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const u8 *opt = reinterpret_cast<const u8 *>(tcp_hdr(ack_skb)) + TCP_SKB_CB(ack_skb)->sack_state;
	int num = (opt[1] - TCPOLEN_SACK_BASE) >> 3;
	u32 ack = TCP_SKB_CB(ack_skb)->ack_value;
	struct sack_range sp[4];
	u32 flag = 0;

	for (int i = 0; i < num; i++) {
		const u8 *b = opt + 2 + 8 * i;
		sp[i].block_start = tcp_opt_be32(b);
		sp[i].end_seq = tcp_opt_be32(b + 4);
	}
	if (!tp->sacked_out) {
		if (WARN_ON(tp->fack_out))
			tp->fack_out = 0;
		tp->highest_sacked_seq = tp->send_unacked;
	}
	u32 prior_fack = tp->fack_out;
	u32 reord = tp->packets_out;
	u32 highest_end = tp->retrans_low_mark;

	bool dsack = tcp_check_dsack(sk, ack, sp, num, prior_una);
	if (dsack)
		flag |= ACK_DSACKING;
	if (before(ack, prior_una - tp->max_peer_window))
		return 0;
	if (!tp->packets_out)
		goto out;
	{
		// The usual ACK repeats the last one but for a first block that
		// grew at its end: that block alone is walked, from where the
		// last walk of it stopped. The blocks are kept as they came.
		bool repeat = true;
		struct sack_range *last = tp->last_sack_wire;
		for (int i = 0; i < num; i++) {
			struct sack_range w = {htonl(sp[i].block_start), htonl(sp[i].end_seq)};
			if (last[i].block_start != w.block_start || (i && last[i].end_seq != w.end_seq))
				repeat = false;
			last[i] = w;
		}
		// What a longer ACK left beyond this one's blocks goes, in
		// straight stores rather than a loop.
		switch (num) {
		case 0:
			last[0] = sack_range{0, 0};
			[[fallthrough]];
		case 1:
			last[1] = sack_range{0, 0};
			[[fallthrough]];
		case 2:
			last[2] = sack_range{0, 0};
			[[fallthrough]];
		case 3:
			last[3] = sack_range{0, 0};
			break;
		default:
			break;
		}
		int first = 0;
		if (repeat)
			num = 1;
		else
			tp->sack_fast_hint = nullptr;
		// Blocks in ascending order: each walk goes on from the last.
		// The walks stop at the queue itself or the send head: two
		// tests, where the queue's next-or-null helper adds a third.
		auto *const qend = reinterpret_cast<struct sk_buff *>(&sk->sk_write_queue);
		struct sk_buff *pos = tp->sack_fast_hint;
		u32 pos_fack = tp->sack_fast_count;
		if (!pos) {
			pos = sk->sk_write_queue.next; // the queue itself when empty
			pos_fack = 0;
		}
		// One block's walk, the i-th in the order of their starts.
		auto walk_block = [&](int i) __attribute__((always_inline)) {
			// Whether the buffer at hand is D-SACKed: all of this block
			// when it is the D-SACK, else decided per buffer below.
			bool dup = dsack && i == first;
			// A D-SACK lying inside a larger block sorts right after
			// it: its buffers are met in this block's walk, and its
			// own walk starts where this one stopped, past them.
			bool next_dup = dsack && i + 1 == first;
			u32 start = sp[i].block_start, end = sp[i].end_seq;
			if (!tcp_is_sackblock_valid(tp, dup, start, end)) {
				if (dup)
					tcp_count(tp->undo_seq ? TCPDSACKIgnoredOld : TCPDSACKIgnoredNoUndo);
				else if (!(ack != tp->send_unacked && !after(end, tp->send_unacked)))
					tcp_count(TCPSACKDiscard);
				return;
			}
			if (after(end, tp->recovery_point))
				flag |= ACK_DATA_LOST;
			u32 fack = pos_fack;
			struct sk_buff *skb;
			for (skb = pos; skb != qend && skb != tcp_send_head(sk); skb = skb->next) {
				struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
				pos = skb;
				pos_fack = fack;
				if (!before(tcb->seg_start, end))
					break;
				int in;
				if (unlikely(next_dup)) {
					const struct sack_range &d = sp[i + 1];
					dup = before(tcb->seg_start, d.end_seq) &&
					      (in = tcp_match_skb_to_sack(sk, skb, d.block_start, d.end_seq)) > 0;
					// A D-SACK that could not be applied is still a SACK.
					if (!dup)
						in = tcp_match_skb_to_sack(sk, skb, start, end);
				} else {
					in = tcp_match_skb_to_sack(sk, skb, start, end);
				}
				if (in < 0)
					break;
				u32 n = tcp_skb_pcount(skb);
				u8 s = tcb->sack_state;
				if (!in) {
					fack += n;
					continue;
				}
				if (dup && (s & SEG_RETRANS_MASK) && after(tcb->seg_end, tp->undo_seq))
					tp->undo_count--;
				if (!after(tcb->seg_end, tp->send_unacked)) {
					if ((s & SEG_RETRANS_MASK) && dup && (s & SEG_SACKED))
						reord = min_u32(fack, reord);
					fack += n;
					continue;
				}
				if (!(s & SEG_SACKED)) {
					if (s & SEG_RETRANS_OUT) {
						if (s & SEG_LOST) {
							tcb->sack_state &= (u8)~(SEG_LOST | SEG_RETRANS_OUT);
							tp->lost_out -= n;
							tp->retrans_out -= n;
							tp->rexmit_hint = nullptr;
						}
					} else {
						if (!(s & SEG_RETRANS_MASK)) {
							if (fack < prior_fack)
								reord = min_u32(fack, reord);
							if (!after(tcb->seg_end, tp->frto_high_seq))
								flag |= ACK_ONLY_ORIG_SACKED;
						}
						if (s & SEG_LOST) {
							tcb->sack_state &= (u8)~SEG_LOST;
							tp->lost_out -= n;
							tp->rexmit_hint = nullptr;
						}
					}
					tcb->sack_state |= SEG_SACKED;
					flag |= ACK_DATA_SACKED;
					tp->sacked_out += n;
					fack += n;
					if (fack > tp->fack_out)
						tp->fack_out = fack;
					if (after(tcb->seg_start, tp->highest_sacked_seq)) {
						tp->highest_sacked_seq = tcb->seg_start;
						highest_end = tcb->seg_end;
					}
				} else {
					if (dup && (s & SEG_RETRANS_MASK))
						reord = min_u32(fack, reord);
					fack += n;
				}
				if (dup && (tcb->sack_state & SEG_RETRANS_OUT)) {
					tcb->sack_state &= (u8)~SEG_RETRANS_OUT;
					tp->retrans_out -= n;
					tp->rexmit_hint = nullptr;
				}
			}
			// The first wire block's walk leaves the fast hint at the
			// last buffer it took up, stored once after the walk. The
			// only reader in between is a cut of the buffer at hand,
			// which moves the count of a hint lying past that buffer;
			// the walk starts at the hint (a repeat) or with none, so
			// no hint lies past it. A walk that took up no buffer
			// leaves pos at qend or the send head, the hint as it was.
			if (i == first && pos != qend && pos != tcp_send_head(sk)) {
				tp->sack_fast_hint = pos;
				tp->sack_fast_count = pos_fack;
			}
			// A walk that ran off the sent data leaves the end as the
			// position: a later block, the D-SACK met inside this one
			// among them, must not take the last buffer again.
			if (skb == qend || skb == tcp_send_head(sk)) {
				pos = skb;
				pos_fack = fack;
			}
			if (after(end, tp->frto_high_seq))
				flag &= ~ACK_ONLY_ORIG_SACKED;
		};
		if (repeat && !dsack) {
			// The usual ACK: one block and no D-SACK, in a walk of its
			// own with both known.
			walk_block(0);
		} else {
			// Sort by start, remembering where the first wire block went.
			for (int i = num - 1; i > 0; i--)
				for (int j = 0; j < i; j++)
					if (after(sp[j].block_start, sp[j + 1].block_start)) {
						struct sack_range t = sp[j];
						sp[j] = sp[j + 1];
						sp[j + 1] = t;
						if (first == j)
							first = j + 1;
						else if (first == j + 1)
							first = j;
					}
			for (int i = 0; i < num; i++)
				walk_block(i);
		}
	}
	if (tp->retrans_out && after(highest_end, tp->retrans_low_mark) &&
	    inet_csk(sk)->cong_state == TCP_CA_Recovery)
		flag |= tcp_mark_lost_retrans(sk, highest_end);
	tcp_verify_left_out(tp);
	if (reord < tp->fack_out && inet_csk(sk)->cong_state != TCP_CA_Loss &&
	    (!tp->frto_high_seq || after(tp->send_unacked, tp->frto_high_seq)))
		tcp_update_reordering(sk, tp->fack_out - reord, false);
out:
	// One test of the three signs; the asserts name the culprit.
	if (unlikely((int)(tp->sacked_out | tp->lost_out | tp->retrans_out) < 0)) {
		TCP_ASSERT((int)tp->sacked_out >= 0);
		TCP_ASSERT((int)tp->lost_out >= 0);
		TCP_ASSERT((int)tp->retrans_out >= 0);
	}
	TCP_ASSERT((int)tcp_packets_in_flight(tp) >= 0);
	return flag;
}

// An old ACK's blocks, read for a D-SACK: rare, so the walk's copy for
// it stays out of line.
static noinline u32 tcp_sacktag_old_ack(struct sock *sk, struct sk_buff *ack_skb, u32 prior_una)
{
	return tcp_sacktag_write_queue(sk, ack_skb, prior_una);
}

// ---- loss recovery ----

extern "C" void tcp_clear_retrans(struct tcp_sock *tp)
{
	tp->retrans_out = tp->lost_out = 0;
	tp->undo_seq = 0;
	tp->undo_count = 0;
	tp->fack_out = tp->sacked_out = 0;
}

static void tcp_clear_retrans_partial(struct tcp_sock *tp)
{
	tp->retrans_out = tp->lost_out = 0;
	tp->undo_seq = 0;
	tp->undo_count = 0;
}

extern "C" void tcp_enter_loss(struct sock *sk, int how)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	if (icsk->cong_state <= TCP_CA_Disorder || tp->send_unacked == tp->recovery_point ||
	    (icsk->cong_state == TCP_CA_Loss && !icsk->rexmit_count)) {
		tp->undo_ssthresh = tcp_current_ssthresh(sk);
		tp->ssthresh = icsk->cong_ops->ssthresh(sk);
		tcp_ca_event(sk, CA_EVENT_LOSS);
	}
	tp->cwnd = 1;
	tp->cwnd_frac = 0;
	tp->cwnd_time = tcp_time_stamp();
	tp->abc_bytes = 0;
	tcp_clear_retrans_partial(tp);
	if (tcp_is_reno(tp))
		tp->sacked_out = 0;
	if (!how) {
		tp->undo_seq = tp->send_unacked;
		tcp_clear_retrans_hints_partial(tp);
	} else {
		tp->sacked_out = tp->fack_out = 0;
		tcp_clear_all_retrans_hints(tp);
	}
	for_each_sent_skb(sk, skb) {
		struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
		if (tcb->sack_state & SEG_RETRANS_MASK)
			tp->undo_seq = 0;
		tcb->sack_state &= (u8)~(SEG_LOST | SEG_RETRANS_OUT);
		if (!(tcb->sack_state & SEG_SACKED) || how) {
			tcb->sack_state &= (u8)~SEG_SACKED;
			tcb->sack_state |= SEG_LOST;
			tp->lost_out += tcp_skb_pcount(skb);
		}
	}
	tcp_verify_left_out(tp);
	tp->reorder_degree = (u8)min_u32(tp->reorder_degree, (u32)sysctl_tcp_reordering);
	tcp_set_ca_state(sk, TCP_CA_Loss);
	tp->recovery_point = tp->send_next;
	if (tp->ecn_state & TCP_ECN_OK)
		tp->ecn_state |= TCP_ECN_QUEUE_CWR;
	tp->frto_phase = 0;
}

static bool tcp_check_sack_reneging(struct sock *sk)
{
	struct sk_buff *skb = tcp_write_queue_head(sk);
	if (skb && (TCP_SKB_CB(skb)->sack_state & SEG_SACKED)) {
		struct inet_connection_sock *icsk = inet_csk(sk);
		tcp_count(TCPSACKReneging);
		tcp_enter_loss(sk, 1);
		icsk->rexmit_count++;
		(void)tcp_retransmit_skb(sk, tcp_write_queue_head(sk));
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->cur_rto, TCP_RTO_MAX);
		return true;
	}
	return false;
}

static u32 tcp_fackets_out(const struct tcp_sock *tp)
{
	return tcp_is_reno(tp) ? tp->sacked_out + 1 : tp->fack_out;
}

static bool tcp_time_to_recover(struct sock *sk, u32 now)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (tp->frto_phase)
		return false;
	if (tp->lost_out)
		return true;
	if (tcp_fackets_out(tp) > tp->reorder_degree)
		return true;
	if (tcp_head_timedout(sk, now))
		return true;
	u32 packets_out = tp->packets_out;
	if (packets_out <= tp->reorder_degree &&
	    tp->sacked_out >= max_u32(packets_out / 2, (u32)sysctl_tcp_reordering) && !tcp_may_send_now(sk))
		return true;
	return false;
}

// Inline: rate halving runs it for every duplicate ACK of a recovery.
static __always_inline void tcp_cwnd_down(struct sock *sk, u32 flag, u32 now)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const struct tcp_congestion_ops *ca = inet_csk(sk)->cong_ops;
	if (!(flag & (ACK_ANY_PROGRESS | ACK_DSACKING)) && !(tcp_is_reno(tp) && !(flag & ACK_NOT_DUP)))
		return;
	u32 decr = tp->cwnd_frac + 1;
	tp->cwnd_frac = decr & 1;
	decr >>= 1;
	u32 limit = ca->min_cwnd ? ca->min_cwnd(sk) : tp->ssthresh;
	if (decr && tp->cwnd > limit)
		tp->cwnd -= decr;
	tp->cwnd = min_u32(tp->cwnd, tcp_packets_in_flight(tp) + 1);
	tp->cwnd_time = now;
}

static bool tcp_packet_delayed(const struct tcp_sock *tp)
{
	return !tp->first_rexmit_time ||
	       (tp->rx_opt.saw_ts && tp->rx_opt.seg_tsecr && before(tp->rx_opt.seg_tsecr, tp->first_rexmit_time));
}

static bool tcp_may_undo(const struct tcp_sock *tp)
{
	return tp->undo_seq && (!tp->undo_count || tcp_packet_delayed(tp));
}

static void tcp_undo_cwr(struct sock *sk, bool undo_ssthresh)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const struct tcp_congestion_ops *ca = inet_csk(sk)->cong_ops;
	if (tp->undo_ssthresh) {
		tp->cwnd = ca->undo_cwnd ? ca->undo_cwnd(sk) : max_u32(tp->cwnd, tp->ssthresh << 1);
		if (undo_ssthresh && tp->undo_ssthresh > tp->ssthresh) {
			tp->ssthresh = tp->undo_ssthresh;
			tp->ecn_state &= (u8)~TCP_ECN_DEMAND_CWR;
		}
	} else {
		tp->cwnd = max_u32(tp->cwnd, tp->ssthresh);
	}
	tcp_moderate_cwnd(tp, tcp_time_stamp());
	tcp_clear_all_retrans_hints(tp);
}

static bool tcp_try_undo_recovery(struct sock *sk, u32 now)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (tcp_may_undo(tp)) {
		tcp_undo_cwr(sk, true);
		tcp_count(inet_csk(sk)->cong_state == TCP_CA_Loss ? TCPLossUndo : TCPFullUndo);
		tp->undo_seq = 0;
	}
	if (tp->send_unacked == tp->recovery_point && tcp_is_reno(tp)) {
		// Holding the state keeps a false fast retransmit from following.
		tcp_moderate_cwnd(tp, now);
		return true;
	}
	tcp_set_ca_state(sk, TCP_CA_Open);
	return false;
}

static void tcp_try_undo_dsack(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (tp->undo_seq && !tp->undo_count) {
		tcp_undo_cwr(sk, true);
		tp->undo_seq = 0;
		tcp_count(TCPDSACKUndo);
	}
}

static bool tcp_try_undo_partial(struct sock *sk, u32 acked)
{
	struct tcp_sock *tp = tcp_sk(sk);
	bool failed = tcp_is_reno(tp) || tcp_fackets_out(tp) > tp->reorder_degree;
	if (tcp_may_undo(tp)) {
		if (!tp->retrans_out)
			tp->first_rexmit_time = 0;
		tcp_update_reordering(sk, tcp_fackets_out(tp) + acked, true);
		tcp_undo_cwr(sk, false);
		tcp_count(TCPPartialUndo);
		failed = false;
	}
	return failed;
}

static bool tcp_try_undo_loss(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (!tcp_may_undo(tp))
		return false;
	for_each_sent_skb(sk, skb) TCP_SKB_CB(skb)->sack_state &= (u8)~SEG_LOST;
	tcp_clear_all_retrans_hints(tp);
	tp->lost_out = 0;
	tcp_undo_cwr(sk, true);
	tcp_count(TCPLossUndo);
	inet_csk(sk)->rexmit_count = 0;
	tp->undo_seq = 0;
	if (tcp_is_sack(tp))
		tcp_set_ca_state(sk, TCP_CA_Open);
	return true;
}

static void tcp_complete_cwr(struct sock *sk, u32 now)
{
	struct tcp_sock *tp = tcp_sk(sk);
	tp->cwnd = min_u32(tp->cwnd, tp->ssthresh);
	tp->cwnd_time = now;
	tcp_ca_event(sk, CA_EVENT_COMPLETE_CWR);
}

static void tcp_try_to_open(struct sock *sk, u32 flag, u32 now)
{
	struct tcp_sock *tp = tcp_sk(sk);
	tcp_verify_left_out(tp);
	if (!tp->retrans_out)
		tp->first_rexmit_time = 0;
	if (flag & ACK_ECE)
		tcp_enter_cwr(sk, 1);
	if (inet_csk(sk)->cong_state != TCP_CA_CWR) {
		u8 state = (tcp_left_out(tp) || tp->retrans_out || tp->undo_seq) ? TCP_CA_Disorder : TCP_CA_Open;
		if (inet_csk(sk)->cong_state != state) {
			tcp_set_ca_state(sk, state);
			tp->recovery_point = tp->send_next;
		}
		tcp_moderate_cwnd(tp, now);
	} else {
		tcp_cwnd_down(sk, flag, now);
	}
}

static void tcp_fastretrans_alert(struct sock *sk, u32 acked, u32 flag, u32 now)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	bool is_dupack = !(flag & (ACK_UNA_ADVANCED | ACK_NOT_DUP));
	bool do_lost = is_dupack || ((flag & ACK_DATA_SACKED) && tp->fack_out > tp->reorder_degree);

	if (!tp->packets_out)
		tp->sacked_out = 0;
	if (WARN_ON(!tp->sacked_out && tp->fack_out))
		tp->fack_out = 0;
	if (flag & ACK_ECE)
		tp->undo_ssthresh = 0;
	if (tp->sacked_out && tcp_check_sack_reneging(sk))
		return;
	if ((flag & ACK_DATA_LOST) && before(tp->send_unacked, tp->recovery_point) &&
	    icsk->cong_state != TCP_CA_Open && tp->fack_out > tp->reorder_degree) {
		tcp_mark_head_lost(sk, tp->fack_out - tp->reorder_degree);
		tcp_count(TCPLoss);
	}
	tcp_verify_left_out(tp);

	if (icsk->cong_state == TCP_CA_Open) {
		TCP_ASSERT(tp->retrans_out == 0);
		tp->first_rexmit_time = 0;
	} else if (!before(tp->send_unacked, tp->recovery_point)) {
		switch (icsk->cong_state) {
		case TCP_CA_Loss:
			icsk->rexmit_count = 0;
			if (tcp_try_undo_recovery(sk, now))
				return;
			break;
		case TCP_CA_CWR:
			if (tp->send_unacked != tp->recovery_point) {
				tcp_complete_cwr(sk, now);
				tcp_set_ca_state(sk, TCP_CA_Open);
			}
			break;
		case TCP_CA_Disorder:
			tcp_try_undo_dsack(sk);
			if (!tp->undo_seq || tcp_is_reno(tp) || tp->send_unacked != tp->recovery_point) {
				tp->undo_seq = 0;
				tcp_set_ca_state(sk, TCP_CA_Open);
			}
			break;
		case TCP_CA_Recovery:
			if (tcp_is_reno(tp))
				tp->sacked_out = 0;
			if (tcp_try_undo_recovery(sk, now))
				return;
			tcp_complete_cwr(sk, now);
			break;
		}
	}

	switch (icsk->cong_state) {
	case TCP_CA_Recovery:
		if (!(flag & ACK_UNA_ADVANCED)) {
			if (tcp_is_reno(tp) && is_dupack)
				tcp_add_reno_sack(sk);
		} else {
			do_lost = tcp_try_undo_partial(sk, acked);
		}
		break;
	case TCP_CA_Loss:
		if (flag & ACK_DATA_ACKED)
			icsk->rexmit_count = 0;
		if (!tcp_try_undo_loss(sk)) {
			tcp_moderate_cwnd(tp, now);
			tcp_xmit_retransmit_queue(sk);
			return;
		}
		if (icsk->cong_state != TCP_CA_Open)
			return;
		[[fallthrough]];
	default:
		if (tcp_is_reno(tp)) {
			if (flag & ACK_UNA_ADVANCED)
				tp->sacked_out = 0;
			if (is_dupack)
				tcp_add_reno_sack(sk);
		}
		if (icsk->cong_state == TCP_CA_Disorder)
			tcp_try_undo_dsack(sk);
		if (!tcp_time_to_recover(sk, now)) {
			tcp_try_to_open(sk, flag, now);
			return;
		}
		if (icsk->cong_state < TCP_CA_CWR && icsk->mtu_search.probe_size &&
		    tp->send_unacked == tp->mtu_probe_start) {
			// The probe was too big for the path, not a sign of congestion.
			tcp_mtup_probe_failed(sk);
			tp->cwnd++;
			tcp_simple_retransmit(sk);
			return;
		}
		tcp_count(tcp_is_reno(tp) ? TCPRenoRecovery : TCPSackRecovery);
		tp->recovery_point = tp->send_next;
		tp->undo_ssthresh = 0;
		tp->undo_seq = tp->send_unacked;
		tp->undo_count = (int)tp->retrans_out;
		if (icsk->cong_state < TCP_CA_CWR) {
			if (!(flag & ACK_ECE))
				tp->undo_ssthresh = tcp_current_ssthresh(sk);
			tp->ssthresh = icsk->cong_ops->ssthresh(sk);
			if (tp->ecn_state & TCP_ECN_OK)
				tp->ecn_state |= TCP_ECN_QUEUE_CWR;
		}
		tp->abc_bytes = 0;
		tp->cwnd_frac = 0;
		tcp_set_ca_state(sk, TCP_CA_Recovery);
	}
	if (do_lost || tcp_head_timedout(sk, now))
		tcp_update_scoreboard(sk, now);
	tcp_cwnd_down(sk, flag, now);
	// Rate halving leaves the window full after every other duplicate
	// ACK, and a full window resends nothing: the walk would only find
	// that out, at the cost of its call.
	if (tcp_packets_in_flight(tp) < tp->cwnd)
		tcp_xmit_retransmit_queue(sk);
}

// ---- F-RTO ----

extern "C" bool tcp_use_frto(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	if (!sysctl_tcp_frto)
		return false;
	if (sysctl_tcp_frto == 2)
		return true;
	if (tp->retrans_out > 1)
		return false;
	struct sk_buff *skb = tcp_write_queue_head(sk);
	for (skb = skb ? tcp_write_queue_next(sk, skb) : nullptr; skb && skb != tcp_send_head(sk);
	     skb = tcp_write_queue_next(sk, skb)) {
		if (TCP_SKB_CB(skb)->sack_state & SEG_RETRANS_MASK)
			return false;
		if (!(TCP_SKB_CB(skb)->sack_state & SEG_SACKED))
			break;
	}
	return true;
}

extern "C" void tcp_enter_frto(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	if ((!tp->frto_phase && icsk->cong_state <= TCP_CA_Disorder) || tp->send_unacked == tp->recovery_point ||
	    ((icsk->cong_state == TCP_CA_Loss || tp->frto_phase) && !icsk->rexmit_count)) {
		tp->undo_ssthresh = tcp_current_ssthresh(sk);
		if (tp->frto_phase) {
			u32 cwnd = tp->cwnd;
			tp->cwnd = 2;
			tp->ssthresh = icsk->cong_ops->ssthresh(sk);
			tp->cwnd = cwnd;
		} else {
			tp->ssthresh = icsk->cong_ops->ssthresh(sk);
		}
		tcp_ca_event(sk, CA_EVENT_FRTO);
	}
	tp->undo_count = 0;
	struct sk_buff *skb = tcp_write_queue_head(sk);
	tp->undo_seq = tp->send_unacked;
	if (skb && (TCP_SKB_CB(skb)->sack_state & SEG_RETRANS_MASK))
		tp->undo_seq = 0;
	if (skb && (TCP_SKB_CB(skb)->sack_state & SEG_RETRANS_OUT)) {
		TCP_SKB_CB(skb)->sack_state &= (u8)~SEG_RETRANS_OUT;
		tp->retrans_out -= tcp_skb_pcount(skb);
	}
	tcp_verify_left_out(tp);
	tp->cwnd = min_u32(tp->cwnd, tcp_packets_in_flight(tp) + 1);
	if ((sysctl_tcp_frto == 2 || tp->frto_phase || icsk->cong_state == TCP_CA_Recovery ||
	     icsk->cong_state == TCP_CA_Loss) &&
	    after(tp->recovery_point, tp->send_unacked))
		tp->frto_high_seq = tp->recovery_point;
	else
		tp->frto_high_seq = tp->send_next;
	tcp_set_ca_state(sk, TCP_CA_Disorder);
	tp->recovery_point = tp->send_next;
	tp->frto_phase = 1;
}

static void tcp_enter_frto_loss(struct sock *sk, u32 allowed, u32 flag)
{
	struct tcp_sock *tp = tcp_sk(sk);
	tp->lost_out = 0;
	tp->retrans_out = 0;
	if (tcp_is_reno(tp))
		tp->sacked_out = 0;
	bool first = true;
	for_each_sent_skb(sk, skb) {
		struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
		tcb->sack_state &= (u8)~SEG_LOST;
		if (first && tp->frto_phase == 1 && !(flag & ACK_DATA_ACKED)) {
			if (tcb->sack_state & SEG_RETRANS_OUT)
				tp->retrans_out += tcp_skb_pcount(skb);
		} else {
			if (tcb->sack_state & SEG_RETRANS_MASK)
				tp->undo_seq = 0;
			tcb->sack_state &= (u8)~SEG_RETRANS_OUT;
		}
		first = false;
		if (!(tcb->sack_state & SEG_SACKED) && !after(tcb->seg_end, tp->frto_high_seq)) {
			tcb->sack_state |= SEG_LOST;
			tp->lost_out += tcp_skb_pcount(skb);
		}
	}
	tcp_verify_left_out(tp);
	tp->cwnd = tcp_packets_in_flight(tp) + allowed;
	tp->cwnd_frac = 0;
	tp->cwnd_time = tcp_time_stamp();
	tp->frto_phase = 0;
	tp->abc_bytes = 0;
	tp->reorder_degree = (u8)min_u32(tp->reorder_degree, (u32)sysctl_tcp_reordering);
	tcp_set_ca_state(sk, TCP_CA_Loss);
	tp->recovery_point = tp->frto_high_seq;
	if (tp->ecn_state & TCP_ECN_OK)
		tp->ecn_state |= TCP_ECN_QUEUE_CWR;
	tcp_clear_retrans_hints_partial(tp);
}

// The responses to a time-out F-RTO proved spurious, as the tunable
// picks one: halve the window by rate halving without a new threshold,
// keep the window below the threshold the time-out set, or undo the
// reduction altogether (not while the peer echoes congestion).
static void tcp_ratehalving_spur_to_response(struct sock *sk) { tcp_enter_cwr(sk, 0); }

static void tcp_undo_spur_to_response(struct sock *sk, u32 flag)
{
	if (flag & ACK_ECE)
		tcp_ratehalving_spur_to_response(sk);
	else
		tcp_undo_cwr(sk, true);
}

static void tcp_conservative_spur_to_response(struct tcp_sock *tp)
{
	tp->cwnd = min_u32(tp->cwnd, tp->ssthresh);
	tp->cwnd_frac = 0;
	tp->abc_bytes = 0;
	if (tp->ecn_state & TCP_ECN_OK)
		tp->ecn_state |= TCP_ECN_QUEUE_CWR;
	tcp_moderate_cwnd(tp, tcp_time_stamp());
}

static bool tcp_process_frto(struct sock *sk, u32 flag)
{
	struct tcp_sock *tp = tcp_sk(sk);
	tcp_verify_left_out(tp);
	if (flag & ACK_DATA_ACKED)
		inet_csk(sk)->rexmit_count = 0;
	if ((flag & ACK_NONHEAD_RETRANS_ACKED) || (tp->frto_phase >= 2 && (flag & ACK_RETRANS_DATA_ACKED)))
		tp->undo_seq = 0;
	if (!before(tp->send_unacked, tp->frto_high_seq)) {
		tcp_enter_frto_loss(sk, tp->frto_phase == 1 ? 2 : 3, flag);
		return true;
	}
	if (!tcp_is_sack(tp) || sysctl_tcp_frto == 1) {
		if (!(flag & ACK_ANY_PROGRESS) && (flag & ACK_NOT_DUP))
			return true;
		if (!(flag & ACK_DATA_ACKED)) {
			tcp_enter_frto_loss(sk, tp->frto_phase == 1 ? 0 : 3, flag);
			return true;
		}
	} else {
		if (!(flag & ACK_DATA_ACKED) && tp->frto_phase == 1) {
			tp->cwnd = min_u32(tp->cwnd, tcp_packets_in_flight(tp));
			return true;
		}
		if (tp->frto_phase >= 2 &&
		    (!(flag & ACK_FORWARD_PROGRESS) ||
		     ((flag & ACK_DATA_SACKED) && !(flag & ACK_ONLY_ORIG_SACKED)))) {
			if (!(flag & ACK_FORWARD_PROGRESS) && (flag & ACK_NOT_DUP))
				return true;
			tcp_enter_frto_loss(sk, 3, flag);
			return true;
		}
	}
	if (tp->frto_phase == 1) {
		tp->cwnd = tcp_packets_in_flight(tp) + 2;
		tp->frto_phase = 2;
		if (!tcp_may_send_now(sk))
			tcp_enter_frto_loss(sk, 2, flag);
		return true;
	}
	switch (sysctl_tcp_frto_response) {
	case 2:
		tcp_undo_spur_to_response(sk, flag);
		break;
	case 1:
		tcp_conservative_spur_to_response(tp);
		break;
	default:
		tcp_ratehalving_spur_to_response(sk);
		break;
	}
	tp->frto_phase = 0;
	tp->undo_seq = 0;
	tcp_count(TCPSpuriousRTOs);
	return false;
}

// ---- acknowledgements ----

// now: when the ACK came in.
static void tcp_cong_avoid(struct sock *sk, u32 ack, u32 in_flight, int good, u32 now)
{
	inet_csk(sk)->cong_ops->cong_avoid(sk, ack, in_flight, good);
	tcp_sk(sk)->cwnd_time = now;
}

static void tcp_fast_path_check(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (skb_queue_empty(&tp->ooo_queue) && tp->rcv_wnd_sent &&
	    atomic_read(&sk->sk_rmem_alloc) < sk->sk_recv_limit && !tp->urg_byte_state)
		tcp_fast_path_on(tp);
}

static __always_inline u32 tcp_ack_update_window(struct sock *sk, struct sk_buff *skb, u32 ack, u32 ack_seq)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const struct tcphdr *th = tcp_hdr(skb);
	u32 nwin = ntohs(th->window);
	u32 flag = 0;
	if (!(th->flags & TCPH_SYN))
		nwin <<= tp->rx_opt.peer_wscale;
	if (after(ack, tp->send_unacked) || after(ack_seq, tp->wnd_update_seq) ||
	    (ack_seq == tp->wnd_update_seq && nwin > tp->peer_window)) {
		flag |= ACK_WIN_UPDATE;
		tp->wnd_update_seq = ack_seq;
		if (tp->peer_window != nwin) {
			tp->peer_window = nwin;
			tp->predict_word = 0;
			tcp_fast_path_check(sk);
			if (nwin > tp->max_peer_window) {
				tp->max_peer_window = nwin;
				tcp_sync_mss(sk, inet_csk(sk)->synced_pmtu);
			}
		}
	}
	tp->send_unacked = ack;
	return flag;
}

// The whole segments a partial ACK covers leave the head of a buffer of
// several, and that many are acknowledged. The rest is recounted at
// today's segment size, which may have fallen since it was sent (a lower
// path MTU, more SACK blocks): the buffer's other marks follow that
// recount, so that the acknowledged number never goes negative.
static u32 tcp_tso_acked(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
	BUG_ON(!after(tcb->seg_end, tp->send_unacked));
	u32 size = skb_shinfo(skb)->gso_size;
	u32 acked = tp->send_unacked - tcb->seg_start;
	if (size)
		acked -= acked % size;
	u32 before_count = tcp_skb_pcount(skb);
	if (!acked || tcp_trim_head(sk, skb, acked))
		return 0;
	u32 n = acked / size;
	int rise = (int)tcp_skb_pcount(skb) - (int)(before_count - n);
	if (rise)
		tcp_adjust_pcount(tp, tcb->sack_state, rise);
	return n;
}

// now: when the ACK came in, the end of every RTT sample it gives.
// ts_given: tsecr is the echoed time stamp (0 for none) the caller has
// just parsed; read back from the socket after the walk, it was tested
// and loaded over again. confirm: the caller confirms the route's
// neighbour whenever data is acknowledged: done here, in the branch that
// knows it, the flag need not be kept for a test of its own.
static __always_inline u32 tcp_clean_rtx_queue(struct sock *sk, s32 *seq_rtt_p, u32 prior_fack, u32 now,
					       bool ts_given = false, u32 tsecr = 0, bool confirm = false)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	u32 flag = 0, pkts_acked = 0;
	u32 reord = tp->packets_out;
	s32 seq_rtt = -1, ca_seq_rtt = -1;
	int freed = 0; // truesize of the buffers unlinked, charged back once
	// The head against the queue itself and the send head: two tests,
	// where peeking would add a third for the empty queue.
	auto *const end = reinterpret_cast<struct sk_buff *>(&sk->sk_write_queue);
	struct sk_buff *skb;

	// What an acknowledged buffer, whole or in part, takes from the counts.
	auto take = [&](const struct tcp_seg_cb *tcb, u32 n) __attribute__((always_inline)) {
		u8 s = tcb->sack_state;
		if (likely(!s)) {
			// Sent once, never marked: every buffer of a clean stream.
			ca_seq_rtt = (s32)(now - tcb->sent_at);
			if (seq_rtt < 0)
				seq_rtt = ca_seq_rtt;
			// Reordering is measured only below what was SACKed
			// before this ACK: with nothing SACKed there is none.
			if (prior_fack)
				reord = min_u32(pkts_acked, reord);
		} else {
			if (s & SEG_RETRANS_MASK) {
				if (s & SEG_RETRANS_OUT)
					tp->retrans_out -= n;
				flag |= ACK_RETRANS_DATA_ACKED;
				ca_seq_rtt = -1;
				seq_rtt = -1;
				if ((flag & ACK_DATA_ACKED) || n > 1)
					flag |= ACK_NONHEAD_RETRANS_ACKED;
			} else {
				ca_seq_rtt = (s32)(now - tcb->sent_at);
				if (seq_rtt < 0)
					seq_rtt = ca_seq_rtt;
				if (!(s & SEG_SACKED))
					reord = min_u32(pkts_acked, reord);
			}
			if (s & SEG_SACKED)
				tp->sacked_out -= n;
			if (s & SEG_LOST)
				tp->lost_out -= n;
			if ((s & SEG_URG_AT_TAIL) && tp->urg_sending && !before(tcb->seg_end, tp->urg_send_ptr))
				tp->urg_sending = 0;
		}
		tp->packets_out -= n;
		pkts_acked += n;
	};

	while ((skb = sk->sk_write_queue.next) != end && skb != tcp_send_head(sk)) {
		struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
		u32 n = tcp_skb_pcount(skb);
		// A buffer acknowledged in part ends the walk: its own branch,
		// so that the whole ones' keep no flag across their accounting.
		if (after(tcb->seg_end, tp->send_unacked)) {
			if (n == 1 || !after(tp->send_unacked, tcb->seg_start))
				break;
			n = tcp_tso_acked(sk, skb);
			if (!n)
				break;
			take(tcb, n);
			flag |= ACK_DATA_ACKED;
			break;
		}
		take(tcb, n);
		if (icsk->mtu_search.probe_size && !before(tcb->seg_end, tp->mtu_probe_end))
			tcp_mtup_probe_success(sk);
		// A SYN is acknowledged once a connection: its branch goes
		// out of line, so that the walk's back edge is its loop test.
		if (unlikely(tcb->tcp_flags & TCPH_SYN)) {
			flag |= ACK_SYN_ACKED;
			tp->first_rexmit_time = 0;
		} else {
			flag |= ACK_DATA_ACKED;
		}
		__skb_unlink(skb, &sk->sk_write_queue);
		freed += (int)skb->truesize;
		kfree_skb_clean(skb);
	}
	if (freed) {
		tcp_clear_all_retrans_hints(tp);
		sk->sk_wmem_queued -= freed;
		sk->sk_forward_alloc += freed;
		sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
	}

	if (flag & ACK_ACKED) {
		u32 echo = ts_given ? tsecr : tp->rx_opt.saw_ts ? tp->rx_opt.seg_tsecr : 0;
		if (!ack_saw_tstamp(sk, echo, now))
			tcp_ack_no_tstamp(sk, seq_rtt, flag);
		tcp_rearm_rto(sk);
		if (tcp_is_reno(tp))
			tcp_remove_reno_sacks(sk, pkts_acked);
		// Nothing SACKed, before or by this ACK (every ACK of a clean
		// stream): no reordering to measure and no forward count to
		// lower. A first SACK that comes with the ACK set the count
		// from the old edge: it loses the acknowledged segments too.
		if (tp->fack_out) {
			if (!tcp_is_reno(tp) && reord < prior_fack)
				tcp_update_reordering(sk, tp->fack_out - reord, false);
			tp->fack_out = tp->fack_out > pkts_acked ? tp->fack_out - pkts_acked : 0;
		}
		// Read here, not kept across the sample: nothing between
		// changes the module, and a value kept is a value spilled.
		const struct tcp_congestion_ops *ca = icsk->cong_ops;
		if (ca->pkts_acked) {
			s32 rtt_us = -1;
			if (!(flag & ACK_RETRANS_DATA_ACKED) && ca_seq_rtt > 0)
				rtt_us = ca_seq_rtt * 1000;
			ca->pkts_acked(sk, pkts_acked, rtt_us);
		}
		if (confirm && sk->sk_route_cache)
			neigh_confirm(sk->sk_route_cache->neighbour);
	}
	// One test of the three signs; the asserts name the culprit.
	if (unlikely((int)(tp->sacked_out | tp->lost_out | tp->retrans_out) < 0)) {
		TCP_ASSERT((int)tp->sacked_out >= 0);
		TCP_ASSERT((int)tp->lost_out >= 0);
		TCP_ASSERT((int)tp->retrans_out >= 0);
	}
	if (!tp->packets_out && tcp_is_sack(tp)) {
		if (tp->lost_out) {
			printk(KERN_DEBUG "Leak l=%u %d\n", tp->lost_out, icsk->cong_state);
			tp->lost_out = 0;
		}
		if (tp->sacked_out) {
			printk(KERN_DEBUG "Leak s=%u %d\n", tp->sacked_out, icsk->cong_state);
			tp->sacked_out = 0;
		}
		if (tp->retrans_out) {
			printk(KERN_DEBUG "Leak r=%u %d\n", tp->retrans_out, icsk->cong_state);
			tp->retrans_out = 0;
		}
	}
	*seq_rtt_p = seq_rtt;
	return flag;
}

// An ACK on the predicted path that moves send_unacked on while the
// connection is open, F-RTO idle and data in flight: the window stays,
// no SACK block or ECN echo can come with it and recovery has nothing to
// say, so what is left is the clean-up, the RTT sample and the growth of
// the window. Inline in the pure ACK's path, where it is the whole of
// the work and a frame of its own cost a twentieth of it; the other
// callers share one copy.
static __always_inline int ack_advance(struct sock *sk, const struct sk_buff *skb, u32 flag, bool ts_given = false,
				       u32 tsecr = 0)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 ack = TCP_SKB_CB(skb)->ack_value;
	if (sysctl_tcp_abc)
		tp->abc_bytes += ack - tp->send_unacked;
	tp->wnd_update_seq = TCP_SKB_CB(skb)->seg_start;
	tp->send_unacked = ack;
	tcp_ca_event(sk, CA_EVENT_FAST_ACK);
	// One read of the environment for its counter and its clock.
	struct ve_struct *env = get_exec_env();
	tcp_count_in(env, TCPHPAcks);
	sk->sk_err_soft = 0;
	u32 now = tcp_time_stamp_in(env);
	tp->ack_rx_time = now;
	// Read after the event, which moves no count: one value to keep
	// across it rather than four.
	u32 prior_fack = tp->fack_out;
	u32 prior_in_flight = tcp_packets_in_flight(tp);
	// Summed here: one value kept across the walk, not its four parts.
	asm("" : "+r"(prior_in_flight));
	s32 seq_rtt;
	flag |= ACK_UNA_ADVANCED | ACK_WIN_UPDATE |
		tcp_clean_rtx_queue(sk, &seq_rtt, prior_fack, now, ts_given, tsecr, true);
	if (tp->frto_high_seq && before(tp->frto_high_seq, tp->send_unacked))
		tp->frto_high_seq = 0;
	// An advance past the handshake acknowledges data: the module's call
	// is the straight line, not a branch out and back. The walk leaves
	// send_unacked at ack: read back, it is one value less kept across.
	if (likely(flag & ACK_DATA_ACKED))
		tcp_cong_avoid(sk, tp->send_unacked, prior_in_flight, 1, now);
	return 1;
}

static noinline int tcp_ack_advance(struct sock *sk, const struct sk_buff *skb, u32 flag)
{
	return ack_advance(sk, skb, flag);
}

// Every other ACK: old, beyond what was sent, duplicate, from the
// checked path or while recovery, F-RTO or an empty queue has a say.
// An acceptable ACK heard: the peer is alive; the time it came.
static __always_inline u32 tcp_ack_heard(struct sock *sk)
{
	sk->sk_err_soft = 0;
	u32 now = tcp_time_stamp();
	tcp_sk(sk)->ack_rx_time = now;
	return now;
}

// The end of an ACK with nothing in flight: the probes answered, and a
// zero window probed again while data waits.
static __always_inline int tcp_ack_nothing_in_flight(struct sock *sk)
{
	inet_csk(sk)->probes_unanswered = 0;
	if (tcp_send_head(sk))
		tcp_ack_probe(sk);
	return 1;
}

static noinline int tcp_ack_checked(struct sock *sk, struct sk_buff *skb, int flag_in)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	u32 flag = (u32)flag_in;
	u32 prior_una = tp->send_unacked;
	u32 ack_seq = TCP_SKB_CB(skb)->seg_start;
	u32 ack = TCP_SKB_CB(skb)->ack_value;
	bool has_sack = TCP_SKB_CB(skb)->sack_state != 0;

	if (after(ack, tp->send_next))
		goto uninteresting;
	if (before(ack, prior_una)) {
		if (has_sack)
			tcp_sacktag_old_ack(sk, skb, prior_una);
		goto uninteresting;
	}
	{
		if (after(ack, prior_una))
			flag |= ACK_UNA_ADVANCED;
		if (sysctl_tcp_abc) {
			if (icsk->cong_state < TCP_CA_CWR)
				tp->abc_bytes += ack - prior_una;
			else if (icsk->cong_state == TCP_CA_Loss)
				tp->abc_bytes += min_u32(ack - prior_una, tp->mss_cache);
		}
		u32 prior_fack = tp->fack_out;
		u32 prior_in_flight = tcp_packets_in_flight(tp);
		asm("" : "+r"(prior_in_flight)); // one sum kept, not its four parts

		if (!(flag & ACK_SLOWPATH) && after(ack, prior_una)) {
			tp->wnd_update_seq = ack_seq;
			tp->send_unacked = ack;
			flag |= ACK_WIN_UPDATE;
			tcp_ca_event(sk, CA_EVENT_FAST_ACK);
			tcp_count(TCPHPAcks);
		} else {
			if (ack_seq != TCP_SKB_CB(skb)->seg_end)
				flag |= ACK_HAS_DATA;
			else
				tcp_count(TCPPureAcks);
			flag |= tcp_ack_update_window(sk, skb, ack, ack_seq);
			if (has_sack)
				flag |= tcp_sacktag_write_queue(sk, skb, prior_una);
			if ((tcp_hdr(skb)->flags & (TCPH_ECE | TCPH_SYN)) == TCPH_ECE && (tp->ecn_state & TCP_ECN_OK))
				flag |= ACK_ECE;
			tcp_ca_event(sk, CA_EVENT_SLOW_ACK);
		}
		u32 now = tcp_ack_heard(sk);
		if (!tp->packets_out)
			return tcp_ack_nothing_in_flight(sk);
		u32 prior_packets = tp->packets_out;
		// An ACK that moves send_unacked nowhere, as every duplicate
		// one, finds nothing on the queue that the last one left: the
		// walk would stop at the head, which that one cut to what it
		// acknowledged, if to anything.
		s32 seq_rtt = -1;
		if (flag & ACK_UNA_ADVANCED)
			flag |= tcp_clean_rtx_queue(sk, &seq_rtt, prior_fack, now);
		bool frto_cwnd = tp->frto_phase && tcp_process_frto(sk, flag);
		if (tp->frto_high_seq && before(tp->frto_high_seq, tp->send_unacked))
			tp->frto_high_seq = 0;

		// The module is handed send_unacked, which both branches above
		// set to ack and nothing since moves: one value fewer kept
		// across the walk.
		bool doubtful = !(flag & ACK_NOT_DUP) || (flag & ACK_CA_ALERT) || icsk->cong_state != TCP_CA_Open;
		if (doubtful) {
			if ((flag & ACK_DATA_ACKED) && !frto_cwnd &&
			    (!(flag & ACK_ECE) || tp->cwnd < tp->ssthresh) && icsk->cong_state != TCP_CA_CWR &&
			    icsk->cong_state != TCP_CA_Recovery)
				tcp_cong_avoid(sk, tp->send_unacked, prior_in_flight, 0, now);
			tcp_fastretrans_alert(sk, prior_packets - tp->packets_out, flag, now);
		} else if ((flag & ACK_DATA_ACKED) && !frto_cwnd) {
			tcp_cong_avoid(sk, tp->send_unacked, prior_in_flight, 1, now);
		}
		// Progress, or the peer repeating itself: either way it hears us
		// through the route's neighbour, which needs no probing then.
		if (((flag & ACK_FORWARD_PROGRESS) || !(flag & ACK_NOT_DUP)) && sk->sk_route_cache)
			neigh_confirm(sk->sk_route_cache->neighbour);
		return 1;
	}
uninteresting:
	if (sock_flag(sk, SOCK_DBG))
		printk(KERN_DEBUG "Ack %u out of %u:%u\n", ack, tp->send_unacked, tp->send_next);
	return 0;
}

// An ACK of the checked path that acknowledges nothing new while nothing
// is in flight, as a receiver's every segment carries (each one out of
// order among them): the peer's window and the clocks are all it moves,
// so none of the sender's state need be gathered for it. A SACK option
// goes to the checked path, which counts a D-SACK even then.
static __always_inline int tcp_ack_idle(struct sock *sk, struct sk_buff *skb)
{
	const struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
	if (tcb->seg_start == tcb->seg_end)
		tcp_count(TCPPureAcks);
	(void)tcp_ack_update_window(sk, skb, tcb->ack_value, tcb->seg_start);
	tcp_ca_event(sk, CA_EVENT_SLOW_ACK);
	(void)tcp_ack_heard(sk);
	return tcp_ack_nothing_in_flight(sk);
}

// The choice between them is all the predicted path pays before the
// work (the idle ACK's test folds away there, its flag being known): no
// frame is built for the general one. Inline there too.
// inline_advance: the advance inline too, for the pure ACK, which hands
// over the echoed time stamp it parsed (tsecr, 0 for none).
static __always_inline int ack_dispatch(struct sock *sk, struct sk_buff *skb, int flag, bool inline_advance = false,
					u32 tsecr = 0)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 ack = TCP_SKB_CB(skb)->ack_value;
	if (!(flag & ACK_SLOWPATH) && after(ack, tp->send_unacked) && !after(ack, tp->send_next) &&
	    inet_csk(sk)->cong_state == TCP_CA_Open && !tp->frto_phase && tp->packets_out)
		return inline_advance ? ack_advance(sk, skb, (u32)flag, true, tsecr) : tcp_ack_advance(sk, skb, (u32)flag);
	if ((flag & ACK_SLOWPATH) && !tp->packets_out && ack == tp->send_unacked && !after(ack, tp->send_next) &&
	    !TCP_SKB_CB(skb)->sack_state)
		return tcp_ack_idle(sk, skb);
	return tcp_ack_checked(sk, skb, flag);
}

extern "C" int tcp_ack(struct sock *sk, struct sk_buff *skb, int flag) { return ack_dispatch(sk, skb, flag); }

// ---- receive-side bookkeeping and ACK scheduling ----

static void tcp_incr_quickack(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	u32 q = tcp_sk(sk)->rcv_wnd_sent / (2 * icsk->ack.rcv_mss);
	if (q == 0)
		q = 2;
	if (q > 16)
		q = 16;
	if (q > icsk->ack.quick_acks)
		icsk->ack.quick_acks = (u8)q;
}

extern "C" void tcp_enter_quickack_mode(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	tcp_incr_quickack(sk);
	icsk->ack.interactive = 0;
	icsk->ack.ack_delay = TCP_ATO_MIN;
}

extern "C" void tcp_initialize_rcv_mss(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	u32 hint = min_u32(min_u32(tp->advmss, tp->mss_cache), min_u32(tp->rcv_wnd_sent / 2, 536));
	inet_csk(sk)->ack.rcv_mss = (u16)max_u32(hint, 88);
}

static __always_inline void tcp_measure_rcv_mss(struct sock *sk, const struct sk_buff *skb)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	u32 len = skb_shinfo(skb)->gso_size ? skb_shinfo(skb)->gso_size : skb->len;
	if (likely(len >= icsk->ack.rcv_mss)) {
		// A full segment: the last short one's size is of no more use.
		icsk->ack.rcv_mss = (u16)len;
		icsk->ack.last_rx_seg = 0;
		return;
	}
	u16 last = icsk->ack.last_rx_seg;
	icsk->ack.last_rx_seg = 0;
	len += skb->data - skb->transport_header;
	if (len >= 536 + sizeof(struct tcphdr) ||
	    // The header's flags from the buffer, which keeps the header in
	    // front of its data: a full segment never needs them.
	    (len >= 88 + sizeof(struct tcphdr) &&
	     !(tcp_hdr(skb)->flags & (TCPH_FIN | TCPH_URG | TCPH_SYN | TCPH_PSH)))) {
		len -= tcp_sk(sk)->tcp_hdr_bytes;
		icsk->ack.last_rx_seg = (u16)len;
		if (len == last) {
			icsk->ack.rcv_mss = (u16)len;
			return;
		}
	}
	// Read anew: the full segment's way, which needs none of it, would
	// otherwise keep the caller's copy for this one.
	u8 sched = ACCESS_ONCE(icsk->ack.ack_sched);
	if (sched & ICSK_ACK_PUSHED)
		sched |= ICSK_ACK_PUSHED2;
	icsk->ack.ack_sched = sched | ICSK_ACK_PUSHED;
}

static __always_inline void tcp_rcv_rtt_update(struct tcp_sock *tp, u32 sample, bool win_dep)
{
	// An echo of a time stamp we have not sent yet gives no sample.
	if (unlikely((s32)sample < 0))
		return;
	u32 m = sample ? sample : 1;
	if (unlikely(!tp->rx_rtt_x8)) {
		tp->rx_rtt_x8 = m << 3;
	} else if (!win_dep) {
		tp->rx_rtt_x8 += m - (tp->rx_rtt_x8 >> 3);
	} else if (m < (tp->rx_rtt_x8 >> 3)) {
		tp->rx_rtt_x8 = m << 3;
	}
}

// Buffers may grow: no memory pressure, TCP's memory below its first
// limit and the beancounter expanding.
static bool tcp_buffers_may_grow(struct sock *sk)
{
	const struct proto *prot = sk->sk_prot;
	if (tcp_under_memory_pressure(sk) || tcp_ub_rmem_state(sk) != UB_RMEM_EXPAND)
		return false;
	return !prot || !prot->memory_allocated || !prot->sysctl_mem ||
	       atomic_read(prot->memory_allocated) < prot->sysctl_mem[0];
}

// Raises the ceiling by incr (nothing for 0) while the buffer has room
// for it and memory allows. Out of line with the walk below: a steady
// stream reaches neither, and the checks before them keep fewer values
// live without.
static noinline void tcp_grow_window_by(struct sock *sk, u32 incr)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (!incr || (int)tp->rcv_wnd_ceiling >= tcp_space(sk) || tcp_under_memory_pressure(sk) ||
	    !tcp_ub_rmem_allows_expand(sk))
		return;
	tp->rcv_wnd_ceiling = min_u32(tp->rcv_wnd_ceiling + incr, tp->rcv_wnd_clamp);
	inet_csk(sk)->ack.quick_acks |= 1;
}

// What a segment whose true size is worth less window than its length
// holds raises the ceiling by: something only while the ceiling is low
// next to that worth, as the buffer would fill before the window. window:
// the growth bound the caller read.
static noinline u32 __tcp_grow_window(const struct sock *sk, const struct sk_buff *skb, int window)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	int truesize = tcp_win_from_space((int)skb->truesize) >> 1;
	while ((int)tp->rcv_wnd_ceiling <= window) {
		if (truesize <= (int)skb->len)
			return 2u * inet_csk(sk)->ack.rcv_mss;
		truesize >>= 1;
		window >>= 1;
	}
	return 0;
}

// The growth the segment earns comes first: once the ceiling stands above
// what a segment of its true size may raise it to, which a steady stream
// reaches early, that and the bound kept for the largest buffer are the
// tests each segment makes.
static __always_inline void tcp_grow_window(struct sock *sk, const struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (tp->rcv_wnd_ceiling >= tp->rcv_wnd_clamp)
		return;
	if (tcp_win_from_space((int)skb->truesize) <= (int)skb->len) {
		tcp_grow_window_by(sk, 2u * tp->advmss);
		return;
	}
	// A ceiling above half the largest buffer's window, as a long stream
	// reaches, earns nothing from such a segment. The ceiling read anew:
	// kept from the first test it costs a spill and its reload.
	int window = ACCESS_ONCE(tcp_grow_ceiling_max);
	if ((int)ACCESS_ONCE(tp->rcv_wnd_ceiling) <= window)
		tcp_grow_window_by(sk, __tcp_grow_window(sk, skb, window));
}

// Receive memory ran over: take what the buffer may still grow by, else
// shrink the ceiling to two segments.
static void tcp_clamp_window(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	inet_csk(sk)->ack.quick_acks = 0;
	int rmem = atomic_read(&sk->sk_rmem_alloc);
	if (sk->sk_recv_limit < sysctl_tcp_rmem[2] && !(sk->sk_user_locks & SOCK_RCVBUF_LOCK) &&
	    tcp_buffers_may_grow(sk))
		sk->sk_recv_limit = rmem < sysctl_tcp_rmem[2] ? rmem : sysctl_tcp_rmem[2];
	if (atomic_read(&sk->sk_rmem_alloc) > sk->sk_recv_limit)
		tp->rcv_wnd_ceiling = min_u32(tp->rcv_wnd_clamp, 2u * tp->advmss);
}

// The buffer one full segment takes: the MSS plus the per-buffer
// overhead, grown until its window share holds the MSS.
static int tcp_seg_buffer(const struct tcp_sock *tp)
{
	int m = tp->advmss + 476;
	while (tcp_win_from_space(m) < tp->advmss)
		m += 128;
	return m;
}

// At establishment, room for four full segments received, unless the
// user fixed the buffer; never less than it had.
static void tcp_fixup_rcvbuf(struct sock *sk)
{
	int rcv = 4 * tcp_seg_buffer(tcp_sk(sk));
	if (rcv > sysctl_tcp_rmem[2])
		rcv = sysctl_tcp_rmem[2];
	if (sk->sk_recv_limit < rcv)
		sk->sk_recv_limit = rcv;
}

// And for three full segments of the peer's size to send.
static void tcp_fixup_sndbuf(struct sock *sk)
{
	int snd = 3 * (tcp_sk(sk)->rx_opt.peer_mss + 476);
	if (snd > sysctl_tcp_wmem[2])
		snd = sysctl_tcp_wmem[2];
	if (sk->sk_send_limit < snd)
		sk->sk_send_limit = snd;
}

extern "C" void tcp_init_buffer_space(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (!(sk->sk_user_locks & SOCK_RCVBUF_LOCK))
		tcp_fixup_rcvbuf(sk);
	if (!(sk->sk_user_locks & SOCK_SNDBUF_LOCK))
		tcp_fixup_sndbuf(sk);
	tp->rx_space = tp->rcv_wnd_sent;
	u32 maxwin = (u32)tcp_full_space(sk), adv = tp->advmss;
	if (tp->rcv_wnd_clamp >= maxwin) {
		tp->rcv_wnd_clamp = maxwin;
		if (sysctl_tcp_app_win && maxwin > 4 * adv)
			tp->rcv_wnd_clamp = max_u32(maxwin - (maxwin >> sysctl_tcp_app_win), 4 * adv);
	}
	// Leave room for one segment the application has not read.
	if (sysctl_tcp_app_win && tp->rcv_wnd_clamp > 2 * adv && tp->rcv_wnd_clamp + adv > maxwin)
		tp->rcv_wnd_clamp = max_u32(2 * adv, maxwin - adv);
	tp->rcv_wnd_ceiling = min_u32(tp->rcv_wnd_ceiling, tp->rcv_wnd_clamp);
	tp->cwnd_time = tcp_time_stamp();
}

extern "C" void tcp_rcv_space_adjust(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 now = tcp_time_stamp();
	if (tp->rx_space_time == 0)
		goto new_measure;
	if (now - tp->rx_space_time < (tp->rx_rtt_x8 >> 3) || !tp->rx_rtt_x8)
		return;
	{
		u32 space = max_u32(tp->rx_space, 2 * (tp->read_upto - tp->rx_space_seq));
		if (space != tp->rx_space) {
			tp->rx_space = space;
			if (sysctl_tcp_moderate_rcvbuf && !(sk->sk_user_locks & SOCK_RCVBUF_LOCK)) {
				u32 segs = max_u32(space / tp->advmss, 1);
				u64 rcvmem = (u64)segs * (u64)tcp_seg_buffer(tp);
				if (rcvmem > (u64)sysctl_tcp_rmem[2])
					rcvmem = (u64)sysctl_tcp_rmem[2];
				if ((int)rcvmem > sk->sk_recv_limit) {
					sk->sk_recv_limit = (int)rcvmem;
					tp->rcv_wnd_clamp = space;
				}
			}
		}
	}
new_measure:
	tp->rx_space_seq = tp->read_upto;
	tp->rx_space_time = now;
}

// Congestion experienced on the path: every later ACK echoes it until the
// sender's CWR. A segment sent without ECN capability is acknowledged
// quickly instead.
static noinline void tcp_ecn_take_ce(struct sock *sk, const struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u8 ecn = TCP_SKB_CB(skb)->tcp_flags & 0x3; // the IP TOS on received segments
	if (ecn == 0x3)
		tp->ecn_state |= TCP_ECN_DEMAND_CWR;
	else if (!ecn)
		tcp_enter_quickack_mode(sk);
}

// Only the flag's test inline: a connection without ECN keeps no copy of
// the state for the rest of the path.
static __always_inline void tcp_ecn_check_ce(struct sock *sk, const struct sk_buff *skb)
{
	if (tcp_sk(sk)->ecn_state & TCP_ECN_OK)
		tcp_ecn_take_ce(sk, skb);
}

// now: the segment's arrival on the time-stamp clock. Inline, as is the
// ACK check after it: the predicted path runs both for every segment.
static __always_inline void tcp_event_data_recv(struct sock *sk, struct sk_buff *skb, u32 now)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	icsk->ack.ack_sched |= ICSK_ACK_SCHED;
	tcp_measure_rcv_mss(sk, skb);
	if (!tp->rx_rtt_time) {
		tp->rx_rtt_seq = tp->rcv_nxt + tp->rcv_wnd_sent;
		tp->rx_rtt_time = now;
	} else if (!before(tp->rcv_nxt, tp->rx_rtt_seq)) {
		tcp_rcv_rtt_update(tp, now - tp->rx_rtt_time, true);
		tp->rx_rtt_seq = tp->rcv_nxt + tp->rcv_wnd_sent;
		tp->rx_rtt_time = now;
	}
	if (!icsk->ack.ack_delay) {
		tcp_incr_quickack(sk);
		icsk->ack.ack_delay = TCP_ATO_MIN;
	} else {
		u32 m = (u32)(jiffies - icsk->ack.last_rx_time);
		if (m <= TCP_ATO_MIN / 2) {
			icsk->ack.ack_delay = (icsk->ack.ack_delay >> 1) + TCP_ATO_MIN / 2;
		} else if (m < icsk->ack.ack_delay) {
			icsk->ack.ack_delay = (icsk->ack.ack_delay >> 1) + m;
			if (icsk->ack.ack_delay > icsk->cur_rto)
				icsk->ack.ack_delay = icsk->cur_rto;
		} else if (m > icsk->cur_rto) {
			tcp_incr_quickack(sk);
		}
	}
	icsk->ack.last_rx_time = jiffies;
	tcp_ecn_check_ce(sk, skb);
	if (skb->len >= 128)
		tcp_grow_window(sk, skb);
}

// Inline in the ACK decision, which runs it for every other segment.
static __always_inline void send_delayed_ack(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	const struct tcp_sock *tp = tcp_sk(sk);
	u32 ato = icsk->ack.ack_delay;
	// Segments that come quickly hold the delay at its floor: the clamp
	// is for a slower peer's.
	if (unlikely(ato > TCP_DELACK_MIN)) {
		u32 max_ato = (icsk->ack.interactive || (icsk->ack.ack_sched & ICSK_ACK_PUSHED)) ? TCP_DELACK_MAX : 500;
		if (tp->srtt_x8) {
			u32 rtt = tp->srtt_x8 >> 3;
			if (rtt < TCP_DELACK_MIN)
				rtt = TCP_DELACK_MIN;
			if (rtt < max_ato)
				max_ato = rtt;
		}
		if (ato > max_ato)
			ato = max_ato;
	}
	unsigned long timeout = jiffies + ato;
	bool armed = icsk->ack.ack_sched & ICSK_ACK_TIMER;
	if (armed) {
		if (icsk->ack.ack_held || !time_after(icsk->ack.ack_due, jiffies + (ato >> 2))) {
			tcp_send_ack(sk);
			return;
		}
		if (!time_before(timeout, icsk->ack.ack_due)) {
			// The armed timer fires at that deadline already: a stream
			// of segments under one tick apart re-arms it no more.
			icsk->ack.ack_sched |= ICSK_ACK_SCHED;
			return;
		}
	}
	icsk->ack.ack_sched |= ICSK_ACK_SCHED | ICSK_ACK_TIMER;
	icsk->ack.ack_due = timeout;
	// An ACK sent leaves the timer running: one that fires no later than
	// this deadline finds it in ack_due then and re-arms for it, so only
	// one that would fire late, or not at all, moves now. The first
	// segment after each ACK would otherwise move it every time.
	struct timer_list *timer = &icsk->ack_timer;
	if (timer->function && (!timer_pending(timer) || time_after(timer->expires, timeout)))
		sk_reset_timer(sk, timer, timeout);
}

extern "C" void tcp_send_delayed_ack(struct sock *sk) { send_delayed_ack(sk); }

// An ACK is owed: now, or by the delayed-ACK timer. established: the
// caller runs on an established connection and holds env, the
// environment, already.
static __always_inline void __tcp_ack_snd_check(struct sock *sk, bool ofo_possible, bool established = false,
					     struct ve_struct *env = nullptr)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	bool computed = tp->rcv_nxt - tp->rcv_wnd_base > icsk->ack.rcv_mss;
	u32 win = computed ? tcp_window_offer(sk) : 0;
	if ((computed && win >= tp->rcv_wnd_sent) || (icsk->ack.quick_acks && !icsk->ack.interactive) ||
	    (ofo_possible && !skb_queue_empty(&tp->ooo_queue))) {
		// The sender takes the window chosen, or drops it when no ACK
		// goes: the established caller's hands it over directly.
		if (established) {
			tcp_send_ack_established(sk, env, computed ? (s64)win : -1);
		} else {
			tp->wnd_chosen = computed;
			tp->wnd_chosen_value = win;
			tcp_send_ack(sk);
		}
	} else {
		send_delayed_ack(sk);
	}
}

static __always_inline void tcp_ack_snd_check(struct sock *sk, bool ofo_possible)
{
	if (inet_csk(sk)->ack.ack_sched & ICSK_ACK_SCHED)
		__tcp_ack_snd_check(sk, ofo_possible);
}

// ---- SACK and D-SACK blocks to send ----

static void tcp_sack_blocks_out_update(struct tcp_sock *tp)
{
	u32 n = tp->rx_opt.sack_blocks + tp->rx_opt.dsack_pending;
	tp->rx_opt.sack_blocks_out = (u8)min_u32(n, 4 - tp->rx_opt.ts_on);
}

static void tcp_dsack_set(struct tcp_sock *tp, u32 seq, u32 end_seq)
{
	if (!tcp_is_sack(tp) || !sysctl_tcp_dsack)
		return;
	tcp_count(before(seq, tp->rcv_nxt) ? TCPDSACKOldSent : TCPDSACKOfoSent);
	tp->rx_opt.dsack_pending = 1;
	tp->dsack_block = {seq, end_seq};
	tp->rx_opt.sack_blocks_out = (u8)min_u32(tp->rx_opt.sack_blocks + 1u, 4u - tp->rx_opt.ts_on);
}

// Widens a block by a range that touches or overlaps it.
static bool tcp_sack_extend(struct sack_range *sp, u32 seq, u32 end_seq)
{
	if (!after(seq, sp->end_seq) && !after(sp->block_start, end_seq)) {
		if (before(seq, sp->block_start))
			sp->block_start = seq;
		if (after(end_seq, sp->end_seq))
			sp->end_seq = end_seq;
		return true;
	}
	return false;
}

static void tcp_dsack_extend(struct tcp_sock *tp, u32 seq, u32 end_seq)
{
	if (!tp->rx_opt.dsack_pending)
		tcp_dsack_set(tp, seq, end_seq);
	else
		(void)tcp_sack_extend(&tp->dsack_block, seq, end_seq);
}

// The first block was just widened and may now touch later ones: each
// such one merges into it and leaves the list.
static void tcp_sack_maybe_coalesce(struct tcp_sock *tp)
{
	struct sack_range *sp = tp->sack_tab;
	for (int j = 1; j < tp->rx_opt.sack_blocks;) {
		if (tcp_sack_extend(&sp[0], sp[j].block_start, sp[j].end_seq)) {
			for (int k = j; k + 1 < tp->rx_opt.sack_blocks; k++)
				sp[k] = sp[k + 1];
			tp->rx_opt.sack_blocks--;
		} else {
			j++;
		}
	}
	tcp_sack_blocks_out_update(tp);
}

static void tcp_sack_new_ofo_skb(struct tcp_sock *tp, u32 seq, u32 end_seq)
{
	struct sack_range *sp = tp->sack_tab;
	int n = tp->rx_opt.sack_blocks;
	for (int i = 0; i < n; i++) {
		if (tcp_sack_extend(&sp[i], seq, end_seq)) {
			struct sack_range hit = sp[i];
			for (int j = i; j > 0; j--)
				sp[j] = sp[j - 1];
			sp[0] = hit;
			tcp_sack_maybe_coalesce(tp);
			return;
		}
	}
	if (n >= 4)
		n = 3; // the oldest block falls off
	for (int j = n; j > 0; j--)
		sp[j] = sp[j - 1];
	sp[0] = {seq, end_seq};
	tp->rx_opt.sack_blocks = (u8)(n + 1);
	tcp_sack_blocks_out_update(tp);
}

static void tcp_sack_remove(struct tcp_sock *tp)
{
	if (skb_queue_empty(&tp->ooo_queue)) {
		tp->rx_opt.sack_blocks = 0;
		tp->rx_opt.sack_blocks_out = tp->rx_opt.dsack_pending;
		return;
	}
	int n = 0;
	for (int i = 0; i < tp->rx_opt.sack_blocks; i++) {
		if (!after(tp->sack_tab[i].block_start, tp->rcv_nxt)) {
			TCP_ASSERT(!before(tp->rcv_nxt, tp->sack_tab[i].end_seq));
			continue;
		}
		tp->sack_tab[n++] = tp->sack_tab[i];
	}
	if (n != tp->rx_opt.sack_blocks) {
		tp->rx_opt.sack_blocks = (u8)n;
		tcp_sack_blocks_out_update(tp);
	}
}

// ---- queueing received data ----

static s32 tcp_receive_window(const struct tcp_sock *tp)
{
	s32 win = (s32)(tp->rcv_wnd_base + tp->rcv_wnd_sent - tp->rcv_nxt);
	return win < 0 ? 0 : win;
}

static void tcp_queue_rcv(struct sock *sk, struct sk_buff *skb)
{
	__skb_queue_tail(&sk->sk_receive_queue, skb);
	skb_set_owner_r(skb, sk);
	tcp_sk(sk)->rcv_nxt = TCP_SKB_CB(skb)->seg_end;
}

// The end of the peer's data: acknowledged, and the state moves on (the
// state machine's part, which may hand the socket to time-wait).
static void tcp_fin(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	inet_csk(sk)->ack.ack_sched |= ICSK_ACK_SCHED;
	sk->sk_shutdown_bits |= RCV_SHUTDOWN;
	sock_set_flag(sk, SOCK_DONE);
	tcp_fin_transition(sk);
	__skb_queue_purge(&tp->ooo_queue);
	if (tcp_is_sack(tp)) {
		tp->rx_opt.sack_blocks = 0;
		tp->rx_opt.dsack_pending = 0;
		tp->rx_opt.sack_blocks_out = 0;
	}
	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_state_change(sk);
}

static void tcp_ofo_queue(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 dsack_high = tp->rcv_nxt;
	struct sk_buff *skb;
	while ((skb = skb_peek(&tp->ooo_queue))) {
		struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
		if (after(tcb->seg_start, tp->rcv_nxt))
			break;
		if (before(tcb->seg_start, dsack_high)) {
			u32 dsack = dsack_high;
			if (before(tcb->seg_end, dsack_high))
				dsack_high = tcb->seg_end;
			tcp_dsack_extend(tp, tcb->seg_start, dsack);
		}
		__skb_unlink(skb, &tp->ooo_queue);
		if (!after(tcb->seg_end, tp->rcv_nxt)) {
			kfree_skb(skb);
			continue;
		}
		// The header's flags: on received segments the control block's
		// flag byte holds the IP TOS.
		bool fin = tcp_hdr(skb)->flags & TCPH_FIN;
		__skb_queue_tail(&sk->sk_receive_queue, skb);
		tp->rcv_nxt = tcb->seg_end;
		if (fin)
			tcp_fin(sk);
	}
}

static bool tcp_rmem_ok(struct sock *sk)
{
	return atomic_read(&sk->sk_rmem_alloc) <= sk->sk_recv_limit;
}

static bool tcp_seg_has_syn_fin(const struct sk_buff *skb)
{
	return tcp_hdr(skb)->flags & (TCPH_SYN | TCPH_FIN);
}

static unsigned char *tcp_same_offset(const struct sk_buff *from, unsigned char *p, struct sk_buff *to)
{
	return p ? to->head + (p - from->head) : nullptr;
}

static struct sk_buff *tcp_collapse_drop(struct sk_buff *skb, struct sk_buff_head *list)
{
	struct sk_buff *next = skb->next;
	__skb_unlink(skb, list);
	kfree_skb(skb);
	tcp_count(TCPRcvCollapsed);
	return next;
}

// A buffer copied only in part keeps the rest from where the copy
// stopped, so that the fresh buffers before it leave the queue in the
// order of its starts. A copy that stopped past the buffer's linear part
// (the pieces of a reassembled datagram) leaves it whole instead, and the
// fresh buffers that start inside it, copies of its own bytes, go.
static void tcp_collapse_trim(struct sk_buff *skb, u32 start, struct sk_buff_head *list)
{
	struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
	if (!after(start, tcb->seg_start) || !before(start, tcb->seg_end))
		return;
	const u32 copied = start - tcb->seg_start;
	if (copied <= skb_headlen(skb)) {
		__skb_pull(skb, copied);
		tcb->seg_start = start;
		return;
	}
	auto *head = reinterpret_cast<struct sk_buff *>(list);
	while (skb->prev != head && after(TCP_SKB_CB(skb->prev)->seg_start, tcb->seg_start))
		tcp_collapse_drop(skb->prev, list);
}

// Copies the data [start, end) of the buffers from first up to stop into
// fresh buffers of at most a page each, freeing the ones it emptied, so
// that many small or half-empty segments cost their bytes and no more. A
// SYN or FIN ends the run: those keep their own buffers.
static void tcp_collapse(struct sock *sk, struct sk_buff_head *list, struct sk_buff *first, struct sk_buff *stop,
			 u32 start, u32 end)
{
	auto *head = reinterpret_cast<struct sk_buff *>(list);
	struct sk_buff *skb = first;
	// The first buffer worth compacting: one that wastes room, holds data
	// below start, or leaves a gap before the next.
	while (skb != head && skb != stop) {
		struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
		if (!after(tcb->seg_end, start)) {
			skb = tcp_collapse_drop(skb, list);
			continue;
		}
		if (!tcp_seg_has_syn_fin(skb) &&
		    (tcp_win_from_space((int)skb->truesize) > (int)skb->len || before(tcb->seg_start, start) ||
		     (skb->next != head && skb->next != stop && tcb->seg_end != TCP_SKB_CB(skb->next)->seg_start)))
			break;
		start = tcb->seg_end;
		skb = skb->next;
	}
	if (skb == head || skb == stop || tcp_seg_has_syn_fin(skb))
		return;

	while (before(start, end)) {
		int header = (int)skb_headroom(skb);
		int copy = 3840 - header;
		if (copy <= 0)
			break;
		if ((u32)copy > end - start)
			copy = (int)(end - start);
		struct sk_buff *nskb = alloc_skb((unsigned)(header + copy), GFP_ATOMIC);
		if (!nskb)
			break;
		if (ub_sock_tcp_chargerecv(sk, nskb, UB_RECV_FORCE)) {
			kfree_skb(nskb);
			break;
		}
		memcpy(nskb->head, skb->head, (size_t)header);
		nskb->data = nskb->head + header;
		nskb->tail = nskb->data;
		nskb->transport_header = tcp_same_offset(skb, skb->transport_header, nskb);
		nskb->network_header = tcp_same_offset(skb, skb->network_header, nskb);
		nskb->link_header = tcp_same_offset(skb, skb->link_header, nskb);
		memcpy(nskb->control_block, skb->control_block, sizeof(skb->control_block));
		TCP_SKB_CB(nskb)->seg_start = TCP_SKB_CB(nskb)->seg_end = start;
		__skb_insert(nskb, skb->prev, skb, list);
		skb_set_owner_r(nskb, sk);

		while (copy > 0) {
			struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
			int offset = (int)(start - tcb->seg_start);
			int size = (int)(tcb->seg_end - start);
			if (size > copy)
				size = copy;
			if (size > 0) {
				if (skb_copy_bits(skb, offset, skb_put(nskb, (unsigned)size), size))
					BUG();
				TCP_SKB_CB(nskb)->seg_end += (u32)size;
				copy -= size;
				start += (u32)size;
			}
			if (!before(start, tcb->seg_end)) {
				skb = tcp_collapse_drop(skb, list);
				if (skb == head || skb == stop || tcp_seg_has_syn_fin(skb))
					return;
			}
		}
	}
	tcp_collapse_trim(skb, start, list);
}

// Compacts each run of touching or overlapping out-of-order buffers.
static void tcp_collapse_ofo_queue(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	auto *head = reinterpret_cast<struct sk_buff *>(&tp->ooo_queue);
	struct sk_buff *first = skb_peek(&tp->ooo_queue);
	if (!first)
		return;
	u32 start = TCP_SKB_CB(first)->seg_start, end = TCP_SKB_CB(first)->seg_end;
	for (struct sk_buff *skb = first->next;; skb = skb->next) {
		if (skb == head || after(TCP_SKB_CB(skb)->seg_start, end) || before(TCP_SKB_CB(skb)->seg_end, start) ||
		    tcp_seg_has_syn_fin(skb)) {
			// A SYN or FIN keeps its buffer: the run stops short of
			// it, so that no fresh buffer starts past its start.
			if (skb != head && tcp_seg_has_syn_fin(skb) && before(TCP_SKB_CB(skb)->seg_start, end) &&
			    after(TCP_SKB_CB(skb)->seg_start, start))
				end = TCP_SKB_CB(skb)->seg_start;
			tcp_collapse(sk, &tp->ooo_queue, first, skb, start, end);
			if (skb == head)
				break;
			first = skb;
			start = TCP_SKB_CB(skb)->seg_start;
			end = TCP_SKB_CB(skb)->seg_end;
		} else {
			if (before(TCP_SKB_CB(skb)->seg_start, start))
				start = TCP_SKB_CB(skb)->seg_start;
			if (after(TCP_SKB_CB(skb)->seg_end, end))
				end = TCP_SKB_CB(skb)->seg_end;
		}
	}
}

// Frees receive memory under pressure: compacting both queues first, then
// dropping the out-of-order queue.
static int tcp_prune_queue(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	tcp_count(PruneCalled);
	if (atomic_read(&sk->sk_rmem_alloc) >= sk->sk_recv_limit)
		tcp_clamp_window(sk);
	else if (tcp_under_memory_pressure(sk) || tcp_ub_rmem_state(sk) != UB_RMEM_EXPAND)
		tp->rcv_wnd_ceiling = min_u32(tp->rcv_wnd_ceiling, 4u * tp->advmss);
	tcp_collapse_ofo_queue(sk);
	auto *rq_head = reinterpret_cast<struct sk_buff *>(&sk->sk_receive_queue);
	tcp_collapse(sk, &sk->sk_receive_queue, rq_head->next, rq_head, tp->read_upto, tp->rcv_nxt);
	if (tcp_rmem_ok(sk))
		return 0;
	if (!skb_queue_empty(&tp->ooo_queue)) {
		tcp_count(OfoPruned);
		__skb_queue_purge(&tp->ooo_queue);
		if (tcp_is_sack(tp)) {
			tp->rx_opt.sack_blocks = 0;
			tcp_sack_blocks_out_update(tp);
		}
	}
	if (tcp_rmem_ok(sk))
		return 0;
	tcp_count(RcvPruned);
	tp->predict_word = 0;
	return -1;
}

// The charge a segment's buffer makes to the beancounter's TCP receive
// memory, the soft way: refused above the barrier beyond the socket's
// share.
static bool tcp_rmem_charge(struct sock *sk, struct sk_buff *skb)
{
	return !sk->sk_ub_charge.bc || skb->charge_ub || !ub_sock_tcp_chargerecv(sk, skb, UB_RECV_SOFT);
}

// Memory above the receive buffer or a refused charge prunes before a
// segment is queued; the segment that crosses the limit is still taken.
// Inline: the two tests that usually settle it cost less than the call.
static __always_inline bool tcp_try_rmem_schedule(struct sock *sk, struct sk_buff *skb)
{
	if (tcp_rmem_ok(sk) && tcp_rmem_charge(sk, skb))
		return true;
	return tcp_prune_queue(sk) == 0 && tcp_rmem_charge(sk, skb);
}

// Puts an out-of-order segment in its place, dropping what it duplicates
// and reporting the duplicates as D-SACK, then updates the SACK blocks.
static void tcp_ofo_insert(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	auto *head = reinterpret_cast<struct sk_buff *>(&tp->ooo_queue);
	u32 seq = TCP_SKB_CB(skb)->seg_start, end_seq = TCP_SKB_CB(skb)->seg_end;

	if (skb_queue_empty(&tp->ooo_queue)) {
		if (tcp_is_sack(tp)) {
			tp->rx_opt.sack_blocks = 1;
			tp->rx_opt.dsack_pending = 0;
			tp->rx_opt.sack_blocks_out = 1;
			tp->sack_tab[0] = {seq, end_seq};
		}
		__skb_queue_head(&tp->ooo_queue, skb);
		return;
	}
	struct sk_buff *last = skb_peek_tail(&tp->ooo_queue);
	if (seq == TCP_SKB_CB(last)->seg_end) {
		__skb_queue_after(&tp->ooo_queue, last, skb);
		if (tp->rx_opt.sack_blocks && tp->sack_tab[0].end_seq == seq) {
			tp->sack_tab[0].end_seq = end_seq;
			return;
		}
	} else {
		// The last buffer that starts at or before this one.
		struct sk_buff *prev = last;
		while (prev != head && after(TCP_SKB_CB(prev)->seg_start, seq))
			prev = prev->prev;
		bool dup = false;
		if (prev != head && before(seq, TCP_SKB_CB(prev)->seg_end)) {
			if (!after(end_seq, TCP_SKB_CB(prev)->seg_end)) {
				kfree_skb(skb);
				tcp_dsack_set(tp, seq, end_seq);
				dup = true;
			} else if (after(seq, TCP_SKB_CB(prev)->seg_start)) {
				tcp_dsack_set(tp, seq, TCP_SKB_CB(prev)->seg_end);
			} else {
				prev = prev->prev; // same start: the new one goes before it
			}
		}
		if (!dup) {
			__skb_queue_after(&tp->ooo_queue, prev, skb);
			struct sk_buff *next;
			while ((next = skb->next) != head && after(end_seq, TCP_SKB_CB(next)->seg_start)) {
				if (before(end_seq, TCP_SKB_CB(next)->seg_end)) {
					tcp_dsack_extend(tp, TCP_SKB_CB(next)->seg_start, end_seq);
					break;
				}
				__skb_unlink(next, &tp->ooo_queue);
				tcp_dsack_extend(tp, TCP_SKB_CB(next)->seg_start, TCP_SKB_CB(next)->seg_end);
				kfree_skb(next);
			}
		}
	}
	if (tcp_is_sack(tp))
		tcp_sack_new_ofo_skb(tp, seq, end_seq);
}

// A segment's checksum left for later and no reader took its data: with
// the socket the user's (its backlog or prequeue, run by the reader),
// bottom halves run meanwhile, as the sum reads the whole segment. true
// when it is bad.
[[nodiscard]] static noinline bool __tcp_checksum_complete_user(struct sock *sk, struct sk_buff *skb)
{
	if (!sock_owned_by_user(sk))
		return __skb_checksum_complete(skb);
	local_bh_enable();
	bool bad = __skb_checksum_complete(skb);
	local_bh_disable();
	return bad;
}

[[nodiscard]] static __always_inline bool tcp_checksum_complete_user(struct sock *sk, struct sk_buff *skb)
{
	return unlikely(!skb_csum_unnecessary(skb)) && __tcp_checksum_complete_user(sk, skb);
}

// The reading task itself processes this segment (its backlog or its
// prequeue): in-order data may go straight into its buffer.
static bool tcp_reader_here(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	return tp->reader_task == current && tp->read_upto == tp->rcv_nxt && tp->reader_want &&
	       sock_owned_by_user(sk);
}

// Copies chunk bytes from offset (past the header, or 0 once it is
// pulled) to the waiting reader, with bottom halves on around the copy
// into user memory. A checksum not yet verified is summed during the
// copy of the whole segment; false when it is bad, and the data is not
// the reader's however much of its buffer was written.
static bool tcp_copy_to_iovec(struct sock *sk, struct sk_buff *skb, int offset, int chunk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	__set_current_state(TASK_RUNNING);
	local_bh_enable();
	bool ok;
	if (likely(skb_csum_unnecessary(skb)))
		ok = !skb_copy_datagram_iovec(skb, offset, tp->reader_iov, chunk);
	else if (offset + chunk == (int)skb->len)
		ok = !skb_copy_and_csum_datagram_iovec(skb, offset, tp->reader_iov);
	else
		ok = !__skb_checksum_complete(skb) && !skb_copy_datagram_iovec(skb, offset, tp->reader_iov, chunk);
	if (ok) {
		tp->reader_want -= chunk;
		tp->read_upto += (u32)chunk;
		tcp_rcv_space_adjust(sk);
	}
	local_bh_disable();
	return ok;
}

extern "C" void tcp_cleanup_rbuf(struct sock *sk, int copied)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	bool time_to_ack = false;
	if (icsk->ack.ack_sched & ICSK_ACK_SCHED) {
		if (icsk->ack.ack_held || tp->rcv_nxt - tp->rcv_wnd_base > icsk->ack.rcv_mss ||
		    (copied > 0 && (icsk->ack.ack_sched & ICSK_ACK_PUSHED) && !icsk->ack.interactive &&
		     !atomic_read(&sk->sk_rmem_alloc)))
			time_to_ack = true;
	}
	if (copied > 0 && !time_to_ack && !(sk->sk_shutdown_bits & RCV_SHUTDOWN)) {
		u32 now = (u32)tcp_receive_window(tp);
		if (2 * now <= tp->rcv_wnd_clamp) {
			u32 nw = __tcp_select_window(sk);
			if (nw && nw >= 2 * now)
				time_to_ack = true;
		}
	}
	if (time_to_ack)
		tcp_send_ack(sk);
}

extern "C" bool tcp_prequeue(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (sysctl_tcp_low_latency || !tp->reader_task)
		return false;
	__skb_queue_tail(&tp->reader_queue, skb);
	tp->reader_queue_mem += (int)skb->truesize;
	if (tp->reader_queue_mem > sk->sk_recv_limit) {
		// The reader is not keeping up: process it all here after all.
		struct sk_buff *s;
		while ((s = __skb_dequeue(&tp->reader_queue))) {
			sk->sk_backlog_rcv(sk, s);
			tcp_count(TCPPrequeueDropped);
		}
		tp->reader_queue_mem = 0;
	} else if (skb_queue_len(&tp->reader_queue) == 1) {
		if (sk->sk_sleep_queue)
			wake_up_interruptible(sk->sk_sleep_queue);
		if (!(inet_csk(sk)->ack.ack_sched & ICSK_ACK_SCHED))
			inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, (3 * TCP_RTO_MIN) / 4, TCP_RTO_MAX);
	}
	return true;
}

extern "C" void tcp_prequeue_process(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	tcp_count(TCPPrequeued);
	local_bh_disable();
	struct sk_buff *skb;
	while ((skb = __skb_dequeue(&tp->reader_queue)))
		sk->sk_backlog_rcv(sk, skb);
	local_bh_enable();
	tp->reader_queue_mem = 0;
}

// A segment that occupies sequence space (data or a FIN).
static void tcp_queue_segment(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
	const struct tcphdr *th = tcp_hdr(skb);
	u8 th_flags = th->flags;

	__skb_pull(skb, tcp_hdr_len(th));
	if (th_flags & TCPH_CWR)
		tp->ecn_state &= (u8)~TCP_ECN_DEMAND_CWR;
	tp->rx_opt.dsack_pending = 0;
	tcp_sack_blocks_out_update(tp);

	if (tcb->seg_start == tp->rcv_nxt) {
		if (tcp_receive_window(tp) == 0)
			goto out_of_window;
	queue_and_out:
		bool eaten = false, copied = false;
		if (tcp_reader_here(sk) && !tp->urg_byte_state) {
			int chunk = (int)skb->len < tp->reader_want ? (int)skb->len : tp->reader_want;
			if (chunk && tcp_copy_to_iovec(sk, skb, 0, chunk)) {
				copied = true;
				eaten = chunk == (int)skb->len && !(th_flags & TCPH_FIN);
			}
		}
		if (!copied && !tcp_try_rmem_schedule(sk, skb)) {
			kfree_skb(skb);
			return;
		}
		{
			bool fin = th_flags & TCPH_FIN;
			if (eaten)
				tp->rcv_nxt = tcb->seg_end;
			else
				tcp_queue_rcv(sk, skb);
			if (skb->len)
				tcp_event_data_recv(sk, skb, tcp_time_stamp());
			if (fin)
				tcp_fin(sk);
		}
		if (!skb_queue_empty(&tp->ooo_queue)) {
			tcp_ofo_queue(sk);
			if (skb_queue_empty(&tp->ooo_queue))
				inet_csk(sk)->ack.interactive = 0;
		}
		if (tp->rx_opt.sack_blocks)
			tcp_sack_remove(tp);
		tcp_fast_path_check(sk);
		if (eaten)
			kfree_skb(skb);
		else if (!sock_flag(sk, SOCK_DEAD))
			sk->sk_data_ready(sk, 0);
		return;
	}
	if (!after(tcb->seg_end, tp->rcv_nxt)) {
		tcp_count(DelayedACKLost);
		tcp_dsack_set(tp, tcb->seg_start, tcb->seg_end);
	out_of_window:
		tcp_enter_quickack_mode(sk);
		inet_csk(sk)->ack.ack_sched |= ICSK_ACK_SCHED;
		kfree_skb(skb);
		return;
	}
	if (!before(tcb->seg_start, tp->rcv_nxt + (u32)tcp_receive_window(tp)))
		goto out_of_window;
	tcp_enter_quickack_mode(sk);
	if (before(tcb->seg_start, tp->rcv_nxt)) {
		// Partly old: keep the new part, report the old one.
		tcp_dsack_set(tp, tcb->seg_start, tp->rcv_nxt);
		if (!tcp_receive_window(tp))
			goto out_of_window;
		__skb_pull(skb, tp->rcv_nxt - tcb->seg_start);
		tcb->seg_start = tp->rcv_nxt;
		goto queue_and_out;
	}

	// Out of order.
	tcp_ecn_check_ce(sk, skb);
	if (!tcp_try_rmem_schedule(sk, skb)) {
		kfree_skb(skb);
		return;
	}
	tp->predict_word = 0;
	inet_csk(sk)->ack.ack_sched |= ICSK_ACK_SCHED;
	skb_set_owner_r(skb, sk);
	tcp_ofo_insert(sk, skb);
}

// A segment without data is all the queueing would free: every duplicate
// ACK with SACK blocks is one, and so is tested before the call.
static __always_inline void tcp_data_queue(struct sock *sk, struct sk_buff *skb)
{
	const struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
	if (tcb->seg_start == tcb->seg_end)
		kfree_skb(skb);
	else
		tcp_queue_segment(sk, skb);
}

// ---- the established-state receive path ----

static void tcp_store_ts_recent(struct tcp_sock *tp)
{
	tp->rx_opt.ts_to_echo = tp->rx_opt.seg_tsval;
	tp->rx_opt.peer_ts_time = get_seconds();
}

static bool tcp_disordered_ack(struct sock *sk, const struct sk_buff *skb)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct tcphdr *th = tcp_hdr(skb);
	u32 seq = TCP_SKB_CB(skb)->seg_start, ack = TCP_SKB_CB(skb)->ack_value;
	return (th->flags & TCPH_ACK) && seq == TCP_SKB_CB(skb)->seg_end && seq == tp->rcv_nxt &&
	       ack == tp->send_unacked &&
	       !(after(ack, tp->send_unacked) || after(seq, tp->wnd_update_seq) ||
		 (seq == tp->wnd_update_seq && ((u32)ntohs(th->window) << tp->rx_opt.peer_wscale) > tp->peer_window)) &&
	       (s32)(tp->rx_opt.ts_to_echo - tp->rx_opt.seg_tsval) <=
		       (s32)(inet_csk(sk)->cur_rto * 1024 / HZ);
}

static noinline bool tcp_paws_stale(struct sock *sk, const struct sk_buff *skb)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	return get_seconds() < tp->rx_opt.peer_ts_time + TCP_PAWS_24DAYS && !tcp_disordered_ack(sk, skb);
}

// A time stamp no older than the one held, as nearly every segment has,
// is told without a call.
static __always_inline bool tcp_paws_discard(struct sock *sk, const struct sk_buff *skb)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	return (s32)(tp->rx_opt.ts_to_echo - tp->rx_opt.seg_tsval) > TCP_PAWS_WINDOW && tcp_paws_stale(sk, skb);
}

static void tcp_send_dupack(struct sock *sk, const struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
	if (tcb->seg_end != tcb->seg_start && before(tcb->seg_start, tp->rcv_nxt)) {
		tcp_count(DelayedACKLost);
		tcp_enter_quickack_mode(sk);
		u32 end = after(tcb->seg_end, tp->rcv_nxt) ? tp->rcv_nxt : tcb->seg_end;
		tcp_dsack_set(tp, tcb->seg_start, end);
	}
	tcp_send_ack(sk);
}

// The peer reset the connection: the error for the user, then the end.
static void tcp_reset(struct sock *sk)
{
	switch (sk->sk_state) {
	case TCP_SYN_SENT:
		sk->sk_err = ECONNREFUSED;
		break;
	case TCP_CLOSE_WAIT:
		sk->sk_err = EPIPE;
		break;
	case TCP_CLOSE:
		return;
	default:
		sk->sk_err = ECONNRESET;
	}
	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_error_report(sk);
	tcp_done(sk);
}

// The send buffer may grow: the user left it to us, memory allows, and
// the congestion window, not the buffer, has room for more in flight.
static bool tcp_should_expand_sndbuf(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	return !(sk->sk_user_locks & SOCK_SNDBUF_LOCK) && tcp_buffers_may_grow(sk) && tp->packets_out < tp->cwnd;
}

// ACKs freed send space: a writer that waits for it hears, and a sender
// the window no longer limits gets a send buffer for two windows.
static void tcp_new_space(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (tcp_should_expand_sndbuf(sk)) {
		u32 seg = max_u32(tp->rx_opt.peer_mss, tp->mss_cache) + 476;
		u32 demanded = max_u32(tp->cwnd, tp->reorder_degree + 1u);
		int sndmem = (int)min_u32(2 * demanded * seg, (u32)sysctl_tcp_wmem[2]);
		if (sndmem > sk->sk_send_limit)
			sk->sk_send_limit = sndmem;
		tp->cwnd_time = tcp_time_stamp();
	}
	sk->sk_write_space(sk);
}

static __always_inline void tcp_check_space(struct sock *sk)
{
	if (sock_flag(sk, SOCK_QUEUE_SHRUNK)) {
		sock_reset_flag(sk, SOCK_QUEUE_SHRUNK);
		if (sk->sk_socket && test_bit(SOCK_NOSPACE, &sk->sk_socket->flags))
			tcp_new_space(sk);
	}
}

static __always_inline void tcp_data_snd_check(struct sock *sk)
{
	tcp_push_sendable(sk);
	tcp_check_space(sk);
}

// A segment with URG: note where the urgent byte lies, unless the mark
// is one already known or lies in data the reader has passed.
static noinline void tcp_check_urg(struct sock *sk, const struct tcphdr *th)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 ptr = ntohs(th->urg_ptr);
	if (ptr && !sysctl_tcp_stdurg)
		ptr--;
	ptr += ntohl(th->seq);
	if (before(ptr, tp->read_upto) || before(ptr, tp->rcv_nxt) ||
	    (tp->urg_byte_state && !after(ptr, tp->peer_urg_seq)))
		return;
	sk_send_sigurg(sk);
	// A newer mark replaces an urgent byte the reader has not taken: skip
	// that byte in the stream, as it was never going to be read inline.
	if (tp->urg_byte_state && tp->peer_urg_seq == tp->read_upto && !sock_flag(sk, SOCK_URGINLINE) &&
	    tp->read_upto != tp->rcv_nxt) {
		struct sk_buff *first = skb_peek(&sk->sk_receive_queue);
		tp->read_upto++;
		if (first && !before(tp->read_upto, TCP_SKB_CB(first)->seg_end)) {
			__skb_unlink(first, &sk->sk_receive_queue);
			kfree_skb(first);
		}
	}
	tp->urg_byte_state = 0x200;
	tp->peer_urg_seq = ptr;
	tp->predict_word = 0;
}

// The urgent byte announced and not yet received: this segment may hold it.
static noinline void tcp_urg_take_byte(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 off = tp->peer_urg_seq - ntohl(th->seq) + tcp_hdr_len(th) - ((th->flags & TCPH_SYN) ? 1 : 0);
	if (off < skb->len) {
		u8 c;
		if (!skb_copy_bits(skb, (int)off, &c, 1)) {
			tp->urg_byte_state = (u16)(0x100 | c);
			if (!sock_flag(sk, SOCK_DEAD))
				sk->sk_data_ready(sk, 0);
		}
	}
}

// Most segments carry no urgent pointer and none is awaited: told inline.
static __always_inline void tcp_urg(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th)
{
	if (unlikely(th->flags & TCPH_URG))
		tcp_check_urg(sk, th);
	if (unlikely(tcp_sk(sk)->urg_byte_state == 0x200))
		tcp_urg_take_byte(sk, skb, th);
}

// The header word compared with predict_word: data offset, flags and
// window, without the reserved bits and PSH.
static inline __be32 tcp_flag_word(const struct tcphdr *th)
{
	return reinterpret_cast<const __be32 *>(th)[3] & ~htonl(0x0F000000 | 0x00080000);
}

// The predicted data segment once it is taken: eaten by a reader (or
// its DMA copy) or queued. Inline twice, so that the usual caller, with
// no reader, carries neither test. hlen: the predicted header length,
// a constant where the caller has just matched the time stamp, so that
// the tests on it fold away.
static __always_inline void tcp_rcv_predicted_data(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th,
						   unsigned len, unsigned hlen, bool eaten, bool dma_eaten)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
	if (hlen != sizeof(*th) && tp->rcv_nxt == tp->rcv_wnd_base)
		tcp_store_ts_recent(tp);
	// One read of the environment for its clock and its counter, which
	// is counted at once: the environment need not be kept for it.
	struct ve_struct *env = get_exec_env();
	u32 now = tcp_time_stamp_in(env);
	tcp_count_in(env, eaten ? TCPHPHitsToUser : TCPHPHits);
	// Here a header of options is the time stamp one, just read.
	if (likely(hlen != sizeof(*th) && tp->rx_opt.seg_tsecr && len - hlen >= inet_csk(sk)->ack.rcv_mss))
		tcp_rcv_rtt_update(tp, now - tp->rx_opt.seg_tsecr, false);
	__skb_pull(skb, hlen);
	if (eaten) {
		tp->rcv_nxt = tcb->seg_end;
		if (dma_eaten)
			tcp_cleanup_rbuf(sk, (int)skb->len);
	} else {
		tcp_queue_rcv(sk, skb);
	}
	tcp_event_data_recv(sk, skb, now);
	// The data just taken scheduled an ACK: only taking an ACK, which
	// may send one, can have settled it since. The acknowledgement is
	// read from the control block here, not kept across the work above.
	if (tcb->ack_value != tp->send_unacked) {
		tcb->sack_state = 0; // no SACK option on the predicted path
		ack_dispatch(sk, skb, ACK_HAS_DATA);
		tcp_data_snd_check(sk);
		tcp_ack_snd_check(sk, false);
	} else {
		// The predicted path runs on an established connection only.
		__tcp_ack_snd_check(sk, false, true, env);
	}
	if (dma_eaten)
		skb_queue_tail(&sk->sk_async_wait_queue, skb); // until its copy is done
	else if (eaten)
		kfree_skb(skb);
	else
		sk->sk_data_ready(sk, 0);
}

// A reader waits for exactly this data: copy it there (or start a DMA
// copy) while the segment is in hand; false sends it to the checked path
// when it was not eaten and memory is short.
static noinline bool tcp_rcv_predicted_reader(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th,
					      unsigned len)
{
	unsigned hlen = tcp_sk(sk)->tcp_hdr_bytes;
	bool dma_eaten = tcp_dma_try_early_copy(sk, skb, (int)hlen);
	bool eaten = dma_eaten || (tcp_reader_here(sk) && tcp_copy_to_iovec(sk, skb, (int)hlen, (int)(len - hlen)));
	if (!eaten) {
		if (tcp_checksum_complete_user(sk, skb)) {
			tcp_count(TCP_InErrs);
			kfree_skb(skb);
			return true;
		}
		if (!tcp_rmem_ok(sk) || !tcp_rmem_charge(sk, skb))
			return false;
	}
	tcp_rcv_predicted_data(sk, skb, th, len, hlen, eaten, dma_eaten);
	return true;
}

// A predicted segment with data, hlen its header length: taken by a
// reader, queued, or false for the checked path when memory is short.
static __always_inline bool tcp_rcv_predicted_segment(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th,
						      unsigned len, unsigned hlen)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (len < hlen) {
		tcp_count(TCP_InErrs);
		kfree_skb(skb);
		return true;
	}
	// Only a receive call installs a reader: the copy to it, or a DMA
	// copy for it, takes a path of its own, and without one nothing is
	// eaten.
	if (unlikely(tp->reader_task) && tp->read_upto == tp->rcv_nxt && (int)(len - hlen) <= tp->reader_want)
		return tcp_rcv_predicted_reader(sk, skb, th, len);
	if (tcp_checksum_complete_user(sk, skb)) {
		tcp_count(TCP_InErrs);
		kfree_skb(skb);
		return true;
	}
	if (!tcp_rmem_ok(sk) || !tcp_rmem_charge(sk, skb))
		return false; // memory is short: the checked path prunes
	tcp_rcv_predicted_data(sk, skb, th, len, hlen, false, false);
	return true;
}

// Header prediction: the segment is the next one expected, carries ACK
// and nothing unusual, and leaves the window as it was. Returns false
// when the checked path must take it. Inline in its one caller, however
// large the ACK sender in line in it makes it.
static __always_inline bool tcp_rcv_predicted(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th, unsigned len)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
	unsigned hlen = tp->tcp_hdr_bytes;
	if (tcp_flag_word(th) != tp->predict_word || tcb->seg_start != tp->rcv_nxt)
		return false;
	u32 tsecr = 0; // the echo when saw_ts, for a pure ACK's RTT sample
	// saw_ts is set on every way out: here, or by the checked path's
	// option parse when this returns false. The caller need not clear it.
	if (hlen == sizeof(*th) + TCPOLEN_TSTAMP_ALIGNED) {
		const u8 *p = reinterpret_cast<const u8 *>(th + 1);
		// The aligned lead-in as one word: one test rather than four.
		if (tcp_opt_be32(p) != TCPOPT_TSTAMP_LEAD)
			return false;
		tcp_take_aligned_ts(tp, p);
		tsecr = tp->rx_opt.seg_tsecr;
		if ((s32)(tp->rx_opt.seg_tsval - tp->rx_opt.ts_to_echo) < 0)
			return false; // PAWS would fail: let the checked path decide
		// Time stamps on, as nearly every connection has them: a copy of
		// its own with the length known, which spares it the tests on a
		// loaded one.
		if (len != sizeof(*th) + TCPOLEN_TSTAMP_ALIGNED)
			return tcp_rcv_predicted_segment(sk, skb, th, len, sizeof(*th) + TCPOLEN_TSTAMP_ALIGNED);
	} else {
		tp->rx_opt.saw_ts = 0;
		// Read anew: kept from the test above, the time-stamp way, which
		// knows it, would pay a spill for it.
		hlen = ACCESS_ONCE(tp->tcp_hdr_bytes);
		if (len != hlen)
			return tcp_rcv_predicted_segment(sk, skb, th, len, hlen);
	}
	// A pure ACK comes to a sender, whose last ACK covered all it
	// received: the time stamp is taken in the straight line.
	if (likely(hlen != sizeof(*th) && tp->rcv_nxt == tp->rcv_wnd_base))
		tcp_store_ts_recent(tp);
	tcb->sack_state = 0; // no SACK option on the predicted path
	ack_dispatch(sk, skb, 0, true, tsecr);
	kfree_skb(skb);
	tcp_data_snd_check(sk);
	return true;
}

extern "C" int tcp_rcv_established(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th, unsigned len)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);

	// Only taking an ACK reads sack_state, where the option parse leaves
	// the SACK option's place: the predicted path clears it before that.
	if (len >= sizeof(*th) && tcp_rcv_predicted(sk, skb, th, len))
		return 0;
	tcb->sack_state = 0;
	if (len < tcp_hdr_len(th) || tcp_hdr_len(th) < sizeof(*th) || tcp_checksum_complete_user(sk, skb)) {
		tp->rx_opt.saw_ts = 0;
		tcp_count(TCP_InErrs);
		kfree_skb(skb);
		return 0;
	}
	// In line: every segment out of order and every duplicate ACK of a
	// recovery comes here.
	(void)tcp_parse_established_options(skb, th, tp);
	if (tp->rx_opt.saw_ts && tcp_paws_discard(sk, skb)) {
		if (!(th->flags & TCPH_RST)) {
			tcp_count(PAWSEstab);
			tcp_send_dupack(sk, skb);
			kfree_skb(skb);
			return 0;
		}
	}
	// Acceptable: some part lies within the window offered.
	if (before(tcb->seg_end, tp->rcv_wnd_base) ||
	    after(tcb->seg_start, tp->rcv_nxt + (u32)tcp_receive_window(tp))) {
		if (!(th->flags & TCPH_RST))
			tcp_send_dupack(sk, skb);
		kfree_skb(skb);
		return 0;
	}
	if (th->flags & TCPH_RST) {
		tcp_reset(sk);
		kfree_skb(skb);
		return 0;
	}
	if (tp->rx_opt.saw_ts && !after(tcb->seg_start, tp->rcv_wnd_base) &&
	    (!before(tp->rx_opt.seg_tsval, tp->rx_opt.ts_to_echo) ||
	     get_seconds() >= tp->rx_opt.peer_ts_time + TCP_PAWS_24DAYS))
		tcp_store_ts_recent(tp);
	if (unlikely(th->flags & TCPH_SYN)) {
		// Answered here with the connection's own reset, and the
		// buffer freed: the caller must not answer or free it again.
		if (!before(tcb->seg_start, tp->rcv_nxt)) {
			tcp_count(TCP_InErrs);
			tcp_count(TCPAbortOnSyn);
			tcp_send_active_reset(sk, GFP_ATOMIC);
			tcp_reset(sk);
			kfree_skb(skb);
			return 0;
		}
		// The handshake's SYN, long taken: its data starts one past
		// the sequence the SYN holds, which the queues cannot say, so
		// the old part is reported and the rest must come without it.
		tcp_send_dupack(sk, skb);
		kfree_skb(skb);
		return 0;
	}
	// The dispatch in line, as on the predicted path: a receiver's ACK
	// of nothing new is taken here, without a call.
	if (th->flags & TCPH_ACK)
		ack_dispatch(sk, skb, ACK_SLOWPATH);
	if (tp->rx_opt.saw_ts && tp->rx_opt.seg_tsecr && tcb->seg_end - tcb->seg_start >= inet_csk(sk)->ack.rcv_mss)
		tcp_rcv_rtt_update(tp, tcp_time_stamp() - tp->rx_opt.seg_tsecr, false);
	tcp_urg(sk, skb, th);
	tcp_data_queue(sk, skb);
	// Nothing queued to send, no FIN owed: the push would work out the
	// segment size only to find that out. A receiver's every segment out
	// of order comes here. So does a sender's every duplicate ACK of a
	// recovery, which mostly finds the congestion window full: the push
	// then sends nothing either, unless the send head is a FIN, which
	// may go into a full one.
	struct sk_buff *head = tcp_send_head(sk);
	if ((head || tp->fin_owed) && !tcp_push_cwnd_bound(tp, head))
		tcp_push_sendable(sk);
	tcp_check_space(sk);
	// Every segment out of order owes its ACK at once: the sender in line,
	// handed the window, as on the predicted path. Only a state-change
	// callback could have closed the connection since its entry.
	if (inet_csk(sk)->ack.ack_sched & ICSK_ACK_SCHED) {
		if (likely(sk->sk_state != TCP_CLOSE))
			__tcp_ack_snd_check(sk, true, true, get_exec_env());
		else
			__tcp_ack_snd_check(sk, true);
	}
	return 0;
}

// ---- what the connection state machine shares with the receive path ----

extern "C" void tcp_input_reset(struct sock *sk) { tcp_reset(sk); }
extern "C" void tcp_input_urg(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th) { tcp_urg(sk, skb, th); }
extern "C" void tcp_input_data_queue(struct sock *sk, struct sk_buff *skb) { tcp_data_queue(sk, skb); }
extern "C" void tcp_input_data_snd_check(struct sock *sk) { tcp_data_snd_check(sk); }
extern "C" void tcp_input_ack_snd_check(struct sock *sk) { tcp_ack_snd_check(sk, true); }
extern "C" void tcp_input_send_dupack(struct sock *sk, const struct sk_buff *skb) { tcp_send_dupack(sk, skb); }
extern "C" bool tcp_input_paws_discard(struct sock *sk, const struct sk_buff *skb) { return tcp_paws_discard(sk, skb); }
extern "C" s32 tcp_input_receive_window(const struct tcp_sock *tp) { return tcp_receive_window(tp); }
// Replaces the stored time stamp when the segment may.
extern "C" void tcp_input_replace_ts_recent(struct tcp_sock *tp, u32 seq)
{
	if (tp->rx_opt.saw_ts && !after(seq, tp->rcv_wnd_base) &&
	    (!before(tp->rx_opt.seg_tsval, tp->rx_opt.ts_to_echo) ||
	     get_seconds() >= tp->rx_opt.peer_ts_time + TCP_PAWS_24DAYS))
		tcp_store_ts_recent(tp);
}
extern "C" void tcp_input_store_ts_recent(struct tcp_sock *tp) { tcp_store_ts_recent(tp); }
