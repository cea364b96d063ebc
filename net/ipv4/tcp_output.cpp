// TCP output: the segment size from the path MTU, the window this side
// offers, building and sending every segment (data, retransmissions, ACKs,
// FIN, RST), pushing the write queue within the congestion and peer
// windows with Nagle and cork, and retransmitting what the scoreboard
// marked lost. On a route that segments in hardware or in the device
// layer a buffer holds several segments, sent whole when the windows
// allow and kept back briefly when they do not.
#include <net/tcp.h>
#include <net/tcp_md5.h>
#include <net/dst.h>
#include <net/skb_clone.h>
#include <kavix/rtmsg.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <asm/bug.h>
#include <asm/checksum.h>
#include <kavix/beancounter.h>

#define MAX_TCP_HEADER 272

// The time-out backed off by shift, without overflowing, capped at limit.
static u32 min_rto_shift(u32 rto, unsigned shift, u32 limit)
{
	u64 v = (u64)rto << (shift < 32 ? shift : 32);
	return v < limit ? (u32)v : limit;
}

// ---- segment size ----

static u32 route_metric(const struct sock *sk, int rtax)
{
	const struct dst_entry *dst = sk->sk_route_cache;
	return dst ? dst->metrics[rtax - 1] : 0;
}

// The signature option's room in this socket's segments; out of line, so
// that a socket without keys pays one test.
static noinline __cold unsigned tcp_md5_header_room(struct sock *sk)
{
	return tcp_md5_peer_key(sk) ? TCPOLEN_MD5SIG_ALIGNED : 0;
}

extern "C" int tcp_mtu_to_mss(struct sock *sk, int pmtu)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	int mss = pmtu - icsk->family_ops->net_header_len - (int)sizeof(struct tcphdr);
	if (mss > tp->rx_opt.peer_mss)
		mss = tp->rx_opt.peer_mss;
	mss -= icsk->ip_opt_len;
	if (mss < 48)
		mss = 48;
	mss -= tp->tcp_hdr_bytes - (int)sizeof(struct tcphdr);
	// The signature's room is taken here, so mss_cache already leaves it
	// and the per-segment MSS pays nothing; key changes sync again.
	if (unlikely(tp->md5sig_info))
		mss -= (int)tcp_md5_header_room(sk);
	return mss;
}

extern "C" int tcp_mss_to_mtu(struct sock *sk, int mss)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	int mtu = mss + tcp_sk(sk)->tcp_hdr_bytes + icsk->ip_opt_len + icsk->family_ops->net_header_len;
	if (unlikely(tcp_sk(sk)->md5sig_info))
		mtu += (int)tcp_md5_header_room(sk);
	return mtu;
}

extern "C" void tcp_mtup_init(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	icsk->mtu_search.enabled = sysctl_tcp_mtu_probing > 1;
	icsk->mtu_search.search_high =
		tp->rx_opt.peer_mss + (int)sizeof(struct tcphdr) + icsk->family_ops->net_header_len;
	icsk->mtu_search.search_low = tcp_mss_to_mtu(sk, sysctl_tcp_base_mss);
	icsk->mtu_search.probe_size = 0;
}

// The probe arrived: the path carries its size, and the window keeps
// its size in bytes.
extern "C" void tcp_mtup_probe_success(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	tp->undo_ssthresh = tcp_current_ssthresh(sk);
	tp->cwnd = tp->cwnd * (u32)tcp_mss_to_mtu(sk, (int)tp->mss_cache) / (u32)icsk->mtu_search.probe_size;
	tp->cwnd_frac = 0;
	tp->cwnd_time = tcp_time_stamp();
	tp->ssthresh = tcp_current_ssthresh(sk);
	icsk->mtu_search.search_low = icsk->mtu_search.probe_size;
	icsk->mtu_search.probe_size = 0;
	tcp_sync_mss(sk, icsk->synced_pmtu);
}

extern "C" void tcp_mtup_probe_failed(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	icsk->mtu_search.search_high = icsk->mtu_search.probe_size - 1;
	icsk->mtu_search.probe_size = 0;
}

// Half the largest window the peer offered bounds the MSS, so that a
// window of two segments can still be filled.
static int tcp_bound_to_half_wnd(const struct tcp_sock *tp, int pktsize)
{
	if (tp->max_peer_window && pktsize > (int)(tp->max_peer_window >> 1)) {
		int half = (int)(tp->max_peer_window >> 1), floor = 68 - tp->tcp_hdr_bytes;
		return half > floor ? half : floor;
	}
	return pktsize;
}

extern "C" unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	if (icsk->mtu_search.search_high > (int)pmtu)
		icsk->mtu_search.search_high = (int)pmtu;
	int mss = tcp_bound_to_half_wnd(tp, tcp_mtu_to_mss(sk, (int)pmtu));
	icsk->synced_pmtu = pmtu;
	if (icsk->mtu_search.enabled) {
		int low = tcp_mtu_to_mss(sk, icsk->mtu_search.search_low);
		if (mss > low)
			mss = low;
	}
	tp->mss_cache = (u32)mss;
	return (unsigned)mss;
}

// Inline in the send check after an ACK, which runs it for every one.
static __always_inline unsigned current_mss(struct sock *sk, int large_allowed)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 mss = tp->mss_cache;
	u32 mtu = route_metric(sk, RTAX_MTU);
	if (mtu && mtu != inet_csk(sk)->synced_pmtu)
		mss = tcp_sync_mss(sk, mtu);
	if (tp->rx_opt.sack_blocks_out)
		mss -= TCPOLEN_SACK_BASE_ALIGNED + tp->rx_opt.sack_blocks_out * TCPOLEN_SACK_PERBLOCK;
	u32 goal = mss;
	if (large_allowed && sk_can_gso(sk) && !tp->urg_sending) {
		// One buffer per IPv4 datagram's worth of segments, bounded by
		// half the peer's largest window so that two still fit.
		struct inet_connection_sock *icsk = inet_csk(sk);
		goal = (u16)(65535 - icsk->family_ops->net_header_len - icsk->ip_opt_len - tp->tcp_hdr_bytes);
		if (tp->max_peer_window && goal > (tp->max_peer_window >> 1)) {
			u32 half = tp->max_peer_window >> 1, floor = 68u - tp->tcp_hdr_bytes;
			goal = half > floor ? half : floor;
		}
		goal -= goal % mss;
		if (!goal)
			goal = mss;
	}
	tp->send_goal = (u16)goal;
	return mss;
}

extern "C" unsigned int tcp_current_mss(struct sock *sk, int large_allowed) { return current_mss(sk, large_allowed); }

static u16 tcp_advertise_mss(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 m = route_metric(sk, RTAX_ADVMSS);
	if (m && m < tp->advmss)
		tp->advmss = (u16)m;
	return tp->advmss;
}

// ---- the window offered ----

extern "C" void tcp_select_initial_window(int space, u32 mss, u32 *rcv_wnd, u32 *window_clamp, int wscale_ok,
					  u8 *rcv_wscale)
{
	if (space < 0)
		space = 0;
	if (*window_clamp == 0)
		*window_clamp = 65535U << 14;
	if ((u32)space > *window_clamp)
		space = (int)*window_clamp;
	if ((u32)space > mss)
		space = (int)((space / mss) * mss);
	*rcv_wnd = (u32)space;
	if (sysctl_tcp_workaround_signed_windows && *rcv_wnd > 32767)
		*rcv_wnd = 32767;
	*rcv_wscale = 0;
	if (wscale_ok) {
		u32 s = (u32)(sysctl_tcp_rmem[2] > sysctl_rmem_max ? sysctl_tcp_rmem[2] : sysctl_rmem_max);
		if (s > *window_clamp)
			s = *window_clamp;
		while (s > 65535 && *rcv_wscale < TCP_MAX_WSCALE) {
			s >>= 1;
			(*rcv_wscale)++;
		}
	}
	if (mss > (1U << *rcv_wscale)) {
		u32 init = mss > 4380 ? 2 : mss > 1460 ? 3 : 4;
		if (*rcv_wnd > init * mss)
			*rcv_wnd = init * mss;
	}
	u32 top = 65535U << *rcv_wscale;
	if (*window_clamp > top)
		*window_clamp = top;
}

KAPI u32 __tcp_select_window(struct sock *sk) { return tcp_window_offer(sk); }

// What stays the same for every segment of one push of the write queue:
// nothing is received while it runs, so the send time, the receive space
// and the counter block are read once rather than once a segment.
struct push_state {
	// The environment current for the whole push: its clock and its
	// counters, read through one pointer.
	struct ve_struct *env;
	u32 now; // the TCP clock, which every segment's time stamp carries
	// Once a segment has offered a scaled window, the ones after it in
	// the push offer the same: nothing it depends on moves meanwhile.
	bool window_known;
	__be16 window; // that window field, in network order
	u32 in_flight; // of the segment about to go
	unsigned segs; // the segment count of the buffer about to go
	// The header's layout, the same for every segment of the push: the
	// option block (SACK blocks and signature key included) and the
	// headroom the headers below take change only with what is received,
	// and with the D-SACK block, which the first segment takes away.
	unsigned header_len;
	unsigned need; // headroom for this header, IP with options, the link
	struct tcp_md5sig_key *md5;
	u8 sack_blocks; // the SACK blocks it makes room for
	// Time stamps alone, no urgent data, ECN or signature: the header
	// is its fixed fields and the time stamps, with no test a segment.
	bool plain;
	// Quick ACKs were owed when the push began: each segment counts
	// them down. Without, the ACK-sent bookkeeping is two clears, done
	// once when the push ends (nothing in the loop reads them, and
	// every segment it sends carries an ACK).
	bool quick_acks;
	// The next segment still has events to note: the quick ACKs it
	// counts down, or its data sent. Once a data segment is noted, the
	// note of any later one would change nothing: the idle restart sees
	// the stamp just written, which is this push's clock, and the
	// interactive test reads the same clock, last arrival and ACK delay;
	// only quick ACKs running out move the delay meanwhile (to its
	// minimum), so a push that owes them notes every segment. One test
	// a segment for both.
	bool events_due;
};

// A segment's header length past the SYN, with the SACK blocks owed and
// the signature option, and the key (null without one). The signature
// option is never part of tcp_hdr_bytes: a key may come or go at any time
// (not while this runs: the socket is owned).
static __always_inline unsigned data_header_len(struct sock *sk, struct tcp_md5sig_key **md5)
{
	struct tcp_sock *tp = tcp_sk(sk);
	unsigned header_len = tp->tcp_hdr_bytes;
	if (tp->rx_opt.sack_blocks_out)
		header_len += TCPOLEN_SACK_BASE_ALIGNED + tp->rx_opt.sack_blocks_out * TCPOLEN_SACK_PERBLOCK;
	*md5 = tcp_md5_peer_key(sk);
	if (unlikely(*md5))
		header_len += TCPOLEN_MD5SIG_ALIGNED;
	return header_len;
}

// The headroom a header of header_len takes with IP's, its options and the
// link's below it.
static __always_inline unsigned header_room(struct sock *sk, unsigned header_len)
{
	return header_len + 20 + inet_csk(sk)->ip_opt_len + 14;
}

// The push's header layout, as transmit_skb() works it out for a lone
// segment.
static __always_inline void push_header_layout(struct sock *sk, struct push_state *ps)
{
	struct tcp_sock *tp = tcp_sk(sk);
	ps->header_len = data_header_len(sk, &ps->md5);
	ps->need = header_room(sk, ps->header_len);
	ps->sack_blocks = tp->rx_opt.sack_blocks_out;
	ps->plain = tp->rx_opt.ts_on && !tp->rx_opt.sack_blocks_out && !ps->md5 && !tp->urg_sending &&
		    !(tp->ecn_state & TCP_ECN_OK);
}

// The window a caller hands over: worked out already (its value), to
// work out here, or whatever tcp_sock::wnd_chosen says.
constexpr s64 kWindowToWork = -1, kWindowAsChosen = -2;

// Inline in the transmit path; the exported call is for everyone else.
// given: as for kWindowAsChosen.
static __always_inline u16 offer_window(struct sock *sk, bool *fresh = nullptr, s64 given = kWindowAsChosen)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 new_win;
	if (given >= 0) {
		new_win = (u32)given;
	} else if (given == kWindowAsChosen && tp->wnd_chosen) {
		tp->wnd_chosen = 0;
		new_win = tp->wnd_chosen_value;
	} else {
		new_win = tcp_window_offer(sk);
		if (fresh)
			*fresh = true;
	}
	// What is still open of the last offer, read only now: the choice
	// above moves none of it, and held across it it took three values.
	s32 cur = (s32)(tp->rcv_wnd_base + tp->rcv_wnd_sent - tp->rcv_nxt);
	u32 cur_win = cur > 0 ? (u32)cur : 0;
	if (new_win < cur_win) {
		// Never shrink what was offered: the peer may already be sending into it.
		u32 unit = 1U << tp->rx_opt.own_wscale;
		new_win = (cur_win + unit - 1) & ~(unit - 1);
	}
	tp->rcv_wnd_sent = new_win;
	tp->rcv_wnd_base = tp->rcv_nxt;
	// Capped after the shift: min(w, 65535 << s) >> s is min(w >> s, 65535).
	unsigned wscale = tp->rx_opt.own_wscale;
	new_win >>= wscale;
	u32 top = (!wscale && sysctl_tcp_workaround_signed_windows) ? 32767U : 65535U;
	if (new_win > top)
		new_win = top;
	if (new_win == 0)
		tp->predict_word = 0;
	return (u16)new_win;
}

extern "C" u16 tcp_select_window(struct sock *sk) { return offer_window(sk); }

// The offer of a push worked out, and kept for the next one (see
// push_window()) when the inputs it read settle the window alone. Out of
// line, and so without the push's state, which would then have to live
// in memory for every segment: the window field in the low half, and
// kKnownWindow when the rest of the push offers the same.
constexpr u32 kKnownWindow = 1u << 16;
static noinline u32 push_window_worked_out(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	auto &m = tp->wnd_memo;
	u32 limit = (u32)sk->sk_recv_limit, rmem = (u32)atomic_read(&sk->sk_rmem_alloc);
	int scale = ACCESS_ONCE(sysctl_tcp_adv_win_scale);
	bool settled = tp->rcv_wnd_base == tp->rcv_nxt;
	// Unscaled, the offer depends on the last one sent, so it is asked
	// again for each segment, as it is after a window chosen ahead.
	bool fresh = false;
	__be16 window = htons(offer_window(sk, &fresh));
	if (fresh && tp->rx_opt.own_wscale) {
		if (!settled)
			return window | kKnownWindow;
		int full = tcp_win_from_space((int)limit);
		if ((int)tp->rcv_wnd_clamp < full)
			full = (int)tp->rcv_wnd_clamp;
		// The offer read the receive memory and the tunable itself: what
		// is kept must be what it read.
		if (window && tcp_win_from_space((int)(limit - rmem)) >= full / 2 &&
		    (u32)atomic_read(&sk->sk_rmem_alloc) == rmem && ACCESS_ONCE(sysctl_tcp_adv_win_scale) == scale) {
			m.recv_limit = limit;
			m.rmem = rmem;
			m.clamp = tp->rcv_wnd_clamp;
			m.ceiling = tp->rcv_wnd_ceiling;
			m.sent = tp->rcv_wnd_sent;
			m.adv_win_scale = scale;
			m.wscale = (u8)tp->rx_opt.own_wscale;
			m.window = window;
		} else {
			m.window = 0;
		}
		return window | kKnownWindow;
	}
	return window;
}

// The window field of the first segment of a push, and of those after
// it when scaled. A sending side that receives nothing offers the same
// window push after push: what it was worked out from is kept and
// compared, half the cost of working it out again (and the state the offer
// leaves already holds the same values). Kept only when the offer
// stayed clear of its low-space branch, whose result and side effects
// depend on more, and only when nothing was received since the last
// offer: a push that follows data rarely meets the same inputs again,
// and keeping them would cost it more than it saves. Whatever is kept
// stays exact: the window follows from the inputs and the last offer.
static __always_inline __be16 push_window(struct sock *sk, struct push_state *ps)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const auto &m = tp->wnd_memo;
	if (tp->rcv_wnd_base == tp->rcv_nxt && m.window && m.sent == tp->rcv_wnd_sent &&
	    m.rmem == (u32)atomic_read(&sk->sk_rmem_alloc) && m.recv_limit == (u32)sk->sk_recv_limit &&
	    m.clamp == tp->rcv_wnd_clamp && m.ceiling == tp->rcv_wnd_ceiling &&
	    m.adv_win_scale == ACCESS_ONCE(sysctl_tcp_adv_win_scale) && m.wscale == tp->rx_opt.own_wscale &&
	    !tp->wnd_chosen) {
		ps->window = m.window;
		ps->window_known = true;
		return m.window;
	}
	u32 worked_out = push_window_worked_out(sk);
	if (worked_out & kKnownWindow) {
		ps->window = (__be16)worked_out;
		ps->window_known = true;
	}
	return (__be16)worked_out;
}

// ---- sending one segment ----

extern "C" u32 tcp_init_cwnd(struct tcp_sock *tp)
{
	u32 cwnd = route_metric(tp, RTAX_INITCWND);
	if (!cwnd)
		cwnd = tp->mss_cache > 1460 ? 2 : tp->mss_cache > 1095 ? 3 : 4;
	return cwnd < tp->cwnd_ceiling ? cwnd : tp->cwnd_ceiling;
}

static void tcp_cwnd_restart(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 now = tcp_time_stamp();
	u32 restart = tcp_init_cwnd(tp);
	if (restart > tp->cwnd)
		restart = tp->cwnd;
	tcp_ca_event(sk, CA_EVENT_CWND_RESTART);
	tp->ssthresh = tcp_current_ssthresh(sk);
	s32 delta = (s32)(now - tp->data_tx_time);
	u32 cwnd = tp->cwnd;
	u32 rto = inet_csk(sk)->cur_rto;
	while ((delta -= (s32)rto) > 0 && cwnd > restart)
		cwnd >>= 1;
	tp->cwnd = cwnd > restart ? cwnd : restart;
	tp->cwnd_time = now;
	tp->cwnd_app_used = 0;
}

// now: the segment's send time, which its time stamp carries.
static __always_inline void tcp_event_data_sent(struct sock *sk, u32 now)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	if (!tp->packets_out && sysctl_tcp_slow_start_after_idle && now - tp->data_tx_time > icsk->cur_rto)
		tcp_cwnd_restart(sk);
	tp->data_tx_time = now;
	if (now - icsk->ack.last_rx_time < icsk->ack.ack_delay)
		icsk->ack.interactive = 1;
}

static void tcp_event_ack_sent(struct sock *sk, unsigned pkts)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	if (icsk->ack.quick_acks) {
		if (pkts >= icsk->ack.quick_acks) {
			icsk->ack.quick_acks = 0;
			icsk->ack.ack_delay = TCP_ATO_MIN;
		} else {
			icsk->ack.quick_acks -= (u8)pkts;
		}
	}
	icsk->ack.ack_sched = 0;
	icsk->ack.ack_held = 0;
}

// The signature option closes the option block (the builders' order, left
// to this unsigned path so that theirs stays free of it), then the digest.
static noinline __cold int tcp_sign_segment(struct sock *sk, struct tcp_md5sig_key *md5, struct tcphdr *th,
					    unsigned header_len, unsigned len)
{
	u8 *opt = reinterpret_cast<u8 *>(th) + header_len - TCPOLEN_MD5SIG_ALIGNED;
	opt[0] = TCPOPT_NOP;
	opt[1] = TCPOPT_NOP;
	opt[2] = TCPOPT_MD5SIG;
	opt[3] = TCPOLEN_MD5SIG;
	return tcp_sk(sk)->md5_ops->calc_hash(opt + 4, md5, sk, nullptr, nullptr, th, sk->sk_protocol, len);
}

// Out of line, so that the send path of a connection without ECN keeps
// its registers.
static noinline __cold void tcp_ecn_mark(struct sock *sk, struct sk_buff *skb, struct tcphdr *th, unsigned header_len)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_sock *inet = inet_sk(sk);
	if (skb->len != header_len && !before(TCP_SKB_CB(skb)->seg_start, tp->send_next)) {
		inet->tos |= 0x2;
		if (tp->ecn_state & TCP_ECN_QUEUE_CWR) {
			tp->ecn_state &= (u8)~TCP_ECN_QUEUE_CWR;
			th->flags |= TCPH_CWR;
			if (skb_is_gso(skb))
				skb_shinfo(skb)->gso_type |= SKB_GSO_TCP_ECN;
		}
	} else {
		inet->tos &= (u8)~0x3;
	}
	if (tp->ecn_state & TCP_ECN_DEMAND_CWR)
		th->flags |= TCPH_ECE;
}

// Inline in the write loop and the ACK sender, which send nearly every
// segment: the call and its frame were a tenth of each one's cost.
// ps: the write loop's state of this push, null for everyone else.
// bare: skb is the ACK sender's bare ACK from tcp_control_seg(), whose
// headroom holds any headers; env, then, the environment its clock was
// read from, which takes the count too.
// window: a bare segment's, as offer_window() takes it.
static __always_inline int transmit_skb(struct sock *sk, struct sk_buff *skb, int clone_it, gfp_t gfp,
					struct push_state *ps = nullptr, bool bare = false,
					struct ve_struct *env = nullptr, s64 window_given = kWindowAsChosen)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct inet_sock *inet = inet_sk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	// The write loop has checked the count already.
	BUG_ON(!skb || (!ps && !bare && !tcp_skb_pcount(skb)));
	unsigned segs = ps ? ps->segs : bare ? 1 : tcp_skb_pcount(skb);

	if (clone_it) {
		// skb_set_owner_w below gives the clone its owner. The write
		// loop's buffer, the send head, is clean: every queued buffer is
		// a fresh allocation of this file's or of the send calls', and
		// only its clones and copies go below, where the references are
		// added (the test harness checks every queue).
		if (skb_cloned(skb))
			skb = pskb_copy(skb, gfp);
		else if (ps)
			skb = skb_clone_inline<true, true>(skb, gfp);
		else
			skb = skb_clone_inline<true>(skb, gfp);
		if (!skb)
			return -ENOBUFS;
	}
	struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
	// The write loop never meets the SYN: connecting queues it with no
	// send head, and it goes again only as a retransmission.
	bool syn = !ps && (tcb->tcp_flags & TCPH_SYN);
	unsigned header_len, need;
	struct tcp_md5sig_key *md5;
	if (ps) {
		header_len = ps->header_len;
		need = ps->need;
		md5 = ps->md5;
	} else if (syn) {
		header_len = sizeof(struct tcphdr) + TCPOLEN_MSS;
		if (sysctl_tcp_timestamps)
			header_len += TCPOLEN_TSTAMP_ALIGNED;
		if (sysctl_tcp_window_scaling)
			header_len += 4;
		if (sysctl_tcp_sack && !sysctl_tcp_timestamps)
			header_len += 4;
		md5 = tcp_md5_peer_key(sk);
		if (unlikely(md5))
			header_len += TCPOLEN_MD5SIG_ALIGNED;
		need = header_room(sk, header_len);
	} else {
		header_len = data_header_len(sk, &md5);
		need = header_room(sk, header_len);
	}
	if (!bare && skb_headroom(skb) < need) {
		unsigned more = (need - skb_headroom(skb) + 127) & ~127u;
		int err = pskb_expand_head(skb, (int)more, 0, GFP_ATOMIC);
		if (err) {
			if (clone_it) {
				// Not owned yet: its owner and
				// destructor are a former use's.
				skb->owner_sock = nullptr;
				skb->destructor = nullptr;
				kfree_skb(skb);
			}
			return err;
		}
	}
	if (bare) {
		// A bare ACK comes from a receiver, whose in-flight count is
		// nearly always nil: asking the module first leaves the sum to
		// the one that hears of events at all.
		const struct tcp_congestion_ops *ca = icsk->cong_ops;
		if (ca->cwnd_event && tcp_packets_in_flight(tp) == 0)
			ca->cwnd_event(sk, CA_EVENT_TX_START);
	} else if ((ps ? ps->in_flight : tcp_packets_in_flight(tp)) == 0) {
		tcp_ca_event(sk, CA_EVENT_TX_START);
	}

	// The window before any header byte is written: those stores may
	// alias the socket for the compiler, which would read the receive
	// state it works from all over again.
	__be16 window;
	if (syn)
		window = htons((u16)(tp->rcv_wnd_sent < 65535 ? tp->rcv_wnd_sent : 65535));
	else if (ps)
		window = ps->window_known ? ps->window : push_window(sk, ps);
	else
		window = htons(offer_window(sk, nullptr, window_given));

	struct tcphdr *th;
	if (ps || bare) {
		// The headroom test above made room for the header, or the
		// control segment's allocation did.
		skb->data -= header_len;
		skb->len += header_len;
		th = reinterpret_cast<struct tcphdr *>(skb->data);
	} else {
		th = reinterpret_cast<struct tcphdr *>(skb_push(skb, header_len));
	}
	skb_reset_transport_header(skb);
	skb_set_owner_w(skb, sk);
	th->source = inet->sport;
	th->dest = inet->dport;
	th->seq = htonl(tcb->seg_start);
	th->ack_seq = htonl(tp->rcv_nxt);
	th->doff_res = (u8)((header_len >> 2) << 4);
	// The header's stores may alias the control block for the compiler:
	// a bare ACK's flags are known without reading it back.
	u8 flags = bare ? (u8)TCPH_ACK : tcb->tcp_flags;
	th->flags = flags;
	th->window = window;
	th->check = 0;
	th->urg_ptr = 0;
	auto *opts = reinterpret_cast<__be32 *>(th + 1);
	if (ps && ps->plain) {
		tcp_put_tstamp_option(opts, tcb->sent_at, tp->rx_opt.ts_to_echo);
	} else {
		if (tp->urg_sending && between(tp->urg_send_ptr, tcb->seg_start + 1, tcb->seg_start + 0xFFFF)) {
			th->urg_ptr = htons((u16)(tp->urg_send_ptr - tcb->seg_start));
			th->flags |= TCPH_URG;
		}
		if (syn) {
			tcp_syn_build_options(opts, tcp_advertise_mss(sk), sysctl_tcp_timestamps, sysctl_tcp_sack,
					      sysctl_tcp_window_scaling, tp->rx_opt.own_wscale, tcb->sent_at,
					      tp->rx_opt.ts_to_echo, nullptr);
		} else {
			// Time stamps and no SACK blocks: the common segment needs no
			// call; nor does a bare ACK's SACK option.
			if (tp->rx_opt.ts_on && (!tp->rx_opt.sack_blocks_out || bare)) {
				opts = tcp_put_tstamp_option(opts, tcb->sent_at, tp->rx_opt.ts_to_echo);
				if (bare && tp->rx_opt.sack_blocks_out)
					tcp_put_sack_option(opts, tp);
			} else {
				tcp_build_and_update_options(opts, tp, tcb->sent_at, nullptr);
			}
			if (tp->ecn_state & TCP_ECN_OK)
				tcp_ecn_mark(sk, skb, th, header_len);
		}
		// A segment that cannot be signed is not sent: the peer would
		// drop it, and a zero signature must never leave. What is
		// queued goes again from the retransmission timer.
		if (unlikely(md5)) {
			int err = tcp_sign_segment(sk, md5, th, header_len, skb->len);
			if (err) {
				kfree_skb(skb);
				return err;
			}
		}
	}
	icsk->family_ops->send_check(sk, (int)skb->len, skb);
	if (ps) {
		if (ps->events_due) {
			if (ps->quick_acks && (flags & TCPH_ACK))
				tcp_event_ack_sent(sk, segs);
			if (skb->len != header_len) {
				tcp_event_data_sent(sk, tcb->sent_at);
				ps->events_due = ps->quick_acks;
			}
		}
	} else {
		if (flags & TCPH_ACK)
			tcp_event_ack_sent(sk, segs);
		if (!bare && skb->len != header_len) // a control segment has no data
			tcp_event_data_sent(sk, tcb->sent_at);
	}
	// A bare segment occupies no sequence space: it always counts. So
	// does all the write loop sends (the send head only, which starts at
	// send_next), counted once when the loop ends.
	if (bare)
		tcp_count_in(env, TCP_OutSegs);
	else if (!ps && (after(tcb->seg_end, tp->send_next) || tcb->seg_start == tcb->seg_end))
		tcp_count(TCP_OutSegs);

	int err = icsk->family_ops->queue_xmit(skb, 0);
	if (err <= 0)
		return err;
	tcp_enter_cwr(sk, 1); // the device is congested locally
	return err == 2 ? 0 : err;
}

extern "C" int tcp_transmit_skb(struct sock *sk, struct sk_buff *skb, int clone_it, gfp_t gfp)
{
	return transmit_skb(sk, skb, clone_it, gfp);
}

// ---- the write queue ----

extern "C" void tcp_set_skb_tso_segs(struct sock *sk, struct sk_buff *skb, unsigned int mss_now)
{
	struct skb_shared_info *sh = skb_shinfo(skb);
	if (skb->len <= mss_now || !sk_can_gso(sk)) {
		sh->gso_segs = 1;
		sh->gso_size = 0;
		sh->gso_type = 0;
	} else {
		sh->gso_segs = (u16)((skb->len + mss_now - 1) / mss_now);
		sh->gso_size = (u16)mss_now;
		sh->gso_type = (u16)sk->sk_gso_type;
	}
}

// The count is redone when unknown or when the buffer was cut for
// another MSS than the one now in use. Inline: the write loop asks it
// for every segment.
static __always_inline unsigned tcp_init_tso_segs(struct sock *sk, struct sk_buff *skb, unsigned mss_now)
{
	unsigned segs = tcp_skb_pcount(skb);
	if (!segs || (segs > 1 && skb_shinfo(skb)->gso_size != mss_now)) {
		tcp_set_skb_tso_segs(sk, skb, mss_now);
		segs = tcp_skb_pcount(skb);
	}
	return segs;
}

extern "C" void tcp_queue_skb(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	tp->write_end = TCP_SKB_CB(skb)->seg_end;
	__skb_queue_tail(&sk->sk_write_queue, skb);
	if (!sk->sk_send_head)
		sk->sk_send_head = skb;
	sk->sk_wmem_queued += (int)skb->truesize;
	sk->sk_forward_alloc -= (int)skb->truesize;
}

// Inline: the write loop runs it for every segment it sends.
// segs: the buffer's segment count.
static __always_inline void update_send_head(struct sock *sk, struct sk_buff *skb, unsigned segs)
{
	struct tcp_sock *tp = tcp_sk(sk);
	unsigned prior = tp->packets_out;
	sk->sk_send_head = tcp_write_queue_next(sk, skb);
	if (tp->frto_phase == 2)
		tp->frto_phase = 3;
	tp->send_next = TCP_SKB_CB(skb)->seg_end;
	tp->packets_out += segs;
	if (!prior) {
		u32 rto = inet_csk(sk)->cur_rto;
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, rto, TCP_RTO_MAX);
	}
}

// A buffer that stays queued while a clone of it goes out is the primary
// of a fast-clone pair (fclone set): its clone needs no allocation.
static struct sk_buff *tcp_alloc_seg(unsigned size, gfp_t gfp, int fclone = 0, unsigned headroom = MAX_TCP_HEADER)
{
	struct sk_buff *skb = __alloc_skb(headroom + size, gfp, fclone);
	if (skb) {
		skb_reserve(skb, headroom);
		skb->checksum_state = CHECKSUM_PARTIAL;
		skb_shinfo(skb)->gso_segs = 1;
	}
	return skb;
}

// A new buffer of the write queue, charged to the send buffer; without
// memory TCP enters memory pressure and an unfixed send buffer shrinks
// towards what is queued.
static struct sk_buff *tcp_alloc_queued_seg(struct sock *sk, unsigned size)
{
	struct sk_buff *skb = tcp_alloc_seg(size, GFP_ATOMIC, 1);
	if (!skb) {
		if (sk->sk_prot && sk->sk_prot->enter_memory_pressure)
			sk->sk_prot->enter_memory_pressure();
		if (!(sk->sk_user_locks & SOCK_SNDBUF_LOCK)) {
			int half = sk->sk_wmem_queued / 2;
			int limit = sk->sk_send_limit < half ? sk->sk_send_limit : half;
			sk->sk_send_limit = limit > 2048 ? limit : 2048;
		}
		return nullptr;
	}
	if (ub_sock_tcp_chargesend(sk, skb, UB_BARRIER)) {
		kfree_skb(skb);
		return nullptr;
	}
	return skb;
}

// skb, sent, now stands for decr segments fewer: so does the forward
// count while SACKed segments at or above it hold it, and so does the
// count of segments before the SACK fast path's buffer when that lies
// after it, whatever the SACK state: the next walk starts from it.
static void tcp_adjust_fackets_out(struct tcp_sock *tp, const struct sk_buff *skb, int decr)
{
	u32 start = TCP_SKB_CB(skb)->seg_start;
	if (tcp_is_sack(tp) && tp->sacked_out && !before(tp->highest_sacked_seq, start))
		tp->fack_out = (u32)((int)tp->fack_out - decr);
	if (tp->sack_fast_hint && after(TCP_SKB_CB(tp->sack_fast_hint)->seg_start, start))
		tp->sack_fast_count = (u32)((int)tp->sack_fast_count - decr);
}

extern "C" int tcp_fragment(struct sock *sk, struct sk_buff *skb, u32 len, unsigned int mss_now)
{
	struct tcp_sock *tp = tcp_sk(sk);
	BUG_ON(len > skb->len);
	// A clone in flight shares the fragment table the cut rewrites.
	if (unlikely(skb_is_nonlinear(skb)) && skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
		return -ENOMEM;
	u32 nsize = skb->len - len;
	// Of the tail, the linear bytes are copied and the pages move.
	u32 ncopy = skb_headlen(skb) > len ? skb_headlen(skb) - len : 0;
	struct sk_buff *buff = tcp_alloc_queued_seg(sk, (ncopy + 3) & ~3u);
	if (!buff)
		return -ENOMEM;
	tcp_clear_retrans_hints_partial(tp);
	sk->sk_wmem_queued += (int)buff->truesize;
	sk->sk_forward_alloc -= (int)buff->truesize;

	struct tcp_seg_cb *old = TCP_SKB_CB(skb), *nw = TCP_SKB_CB(buff);
	nw->seg_start = old->seg_start + len;
	nw->seg_end = old->seg_end;
	old->seg_end = nw->seg_start;
	if (tcp_is_sack(tp) && tp->sacked_out && old->seg_start == tp->highest_sacked_seq)
		tp->highest_sacked_seq = nw->seg_start;
	u8 flags = old->tcp_flags;
	old->tcp_flags = flags & (u8)~(TCPH_FIN | TCPH_PSH);
	nw->tcp_flags = flags;
	nw->sack_state = old->sack_state;
	old->sack_state &= (u8)~SEG_URG_AT_TAIL;
	if (likely(!skb_is_nonlinear(skb))) {
		memcpy(skb_put(buff, nsize), skb->data + len, nsize);
		__skb_trim(skb, len);
	} else {
		u32 moved = nsize - ncopy;
		skb_split(skb, buff, len);
		skb->truesize -= moved;
		buff->truesize += moved;
	}
	buff->checksum_state = skb->checksum_state;
	nw->sent_at = old->sent_at;
	nw->ack_value = old->ack_value;
	buff->stamp = skb->stamp;

	unsigned old_count = tcp_skb_pcount(skb);
	tcp_set_skb_tso_segs(sk, skb, mss_now);
	tcp_set_skb_tso_segs(sk, buff, mss_now);
	if (!before(tp->send_next, nw->seg_end)) {
		// Sent data: the counts follow the segments the halves now hold
		// (a cut off an MSS boundary makes one more).
		int diff = (int)old_count - (int)tcp_skb_pcount(skb) - (int)tcp_skb_pcount(buff);
		tcp_adjust_pcount(tp, old->sack_state, -diff);
		if (tcp_is_reno(tp) && diff > 0) {
			tp->sacked_out = tp->sacked_out > (u32)diff ? tp->sacked_out - (u32)diff : 0;
			WARN_ON(tcp_left_out(tp) > tp->packets_out);
		}
		tcp_adjust_fackets_out(tp, skb, diff);
	}
	__skb_queue_after(&sk->sk_write_queue, skb, buff);
	return 0;
}

// An unsent buffer, linear or paged, is cut as any other.
extern "C" int tso_fragment(struct sock *sk, struct sk_buff *skb, u32 len, unsigned int mss_now)
{
	return tcp_fragment(sk, skb, len, mss_now);
}

// Drops the whole linear part and the first len bytes of the pages after
// it: whole pages go, the first one left is entered further on. The
// fragment table must be the buffer's own.
static void __pskb_trim_head(struct sk_buff *skb, u32 len)
{
	struct skb_shared_info *shinfo = skb_shinfo(skb);
	u32 eat = len;
	int k = 0;
	for (int i = 0; i < shinfo->nr_frags; i++) {
		skb_frag_t *f = &shinfo->frags[i];
		if (f->size <= eat) {
			eat -= f->size;
			put_page(f->page);
			continue;
		}
		shinfo->frags[k] = *f;
		shinfo->frags[k].page_offset += eat;
		shinfo->frags[k].size -= eat;
		eat = 0;
		k++;
	}
	shinfo->nr_frags = (u16)k;
	skb->paged_len -= len;
	skb->data = skb->tail;
	skb->len = skb->paged_len;
}

// Drops the first len bytes: linear ones, then those of the pages.
static void trim_front(struct sk_buff *skb, u32 len)
{
	if (len <= skb_headlen(skb))
		__skb_pull(skb, len);
	else
		__pskb_trim_head(skb, len - skb_headlen(skb));
}

extern "C" int tcp_trim_head(struct sock *sk, struct sk_buff *skb, u32 len)
{
	if (unlikely(skb_is_nonlinear(skb)) && skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
		return -ENOMEM;
	tcp_clear_all_retrans_hints(tcp_sk(sk));
	trim_front(skb, len);
	TCP_SKB_CB(skb)->seg_start += len;
	skb->checksum_state = CHECKSUM_PARTIAL;
	skb->truesize -= len;
	sk->sk_wmem_queued -= (int)len;
	sk->sk_forward_alloc += (int)len;
	sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
	if (tcp_skb_pcount(skb) > 1)
		tcp_set_skb_tso_segs(sk, skb, tcp_current_mss(sk, 1));
	return 0;
}

// ---- the send tests ----

// The congestion window's quota for the send head: a FIN of one segment
// goes even into a full window.
static __always_inline unsigned tcp_cwnd_test(const struct tcp_sock *tp, const struct sk_buff *skb)
{
	if ((TCP_SKB_CB(skb)->tcp_flags & TCPH_FIN) && tcp_skb_pcount(skb) == 1)
		return 1;
	u32 in_flight = tcp_packets_in_flight(tp);
	return in_flight < tp->cwnd ? tp->cwnd - in_flight : 0;
}

// wnd_end: the first sequence number past the peer's window.
static __always_inline bool snd_wnd_fits(const struct sk_buff *skb, unsigned mss, u32 wnd_end)
{
	u32 end = TCP_SKB_CB(skb)->seg_end;
	if (skb->len > mss)
		end = TCP_SKB_CB(skb)->seg_start + mss;
	return !after(end, wnd_end);
}

static bool tcp_snd_wnd_test(const struct tcp_sock *tp, const struct sk_buff *skb, unsigned mss)
{
	return snd_wnd_fits(skb, mss, tp->send_unacked + tp->peer_window);
}

// A full segment, the common case, is asked first.
static __always_inline bool tcp_nagle_test(const struct tcp_sock *tp, const struct sk_buff *skb, unsigned mss, int nonagle)
{
	if (skb->len >= mss || (nonagle & TCP_NAGLE_PUSH))
		return true;
	if (tp->urg_sending || tp->frto_phase == 2 || (TCP_SKB_CB(skb)->tcp_flags & TCPH_FIN))
		return true;
	if (nonagle & TCP_NAGLE_CORK)
		return false;
	if (nonagle)
		return true;
	// Nagle: one small segment unacknowledged at a time.
	return !(tp->packets_out && after(tp->small_seg_end, tp->send_unacked) &&
		 !after(tp->small_seg_end, tp->send_next));
}

// The congestion quota for the send head skb, 0 when the congestion
// window, the peer's window or Nagle holds it back.
static unsigned tcp_snd_test(struct sock *sk, struct sk_buff *skb, unsigned mss, int nonagle)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	tcp_init_tso_segs(sk, skb, mss);
	if (!tcp_nagle_test(tp, skb, mss, nonagle))
		return 0;
	unsigned quota = tcp_cwnd_test(tp, skb);
	return quota && tcp_snd_wnd_test(tp, skb, mss) ? quota : 0;
}

// What of a buffer of several segments may go at once: the peer's
// window from its start, or quota segments.
static __always_inline u32 tcp_window_allows(const struct tcp_sock *tp, const struct sk_buff *skb, unsigned mss,
					     unsigned quota)
{
	u32 window = tp->send_unacked + tp->peer_window - TCP_SKB_CB(skb)->seg_start;
	u32 cwnd_len = mss * quota;
	return window < cwnd_len ? window : cwnd_len;
}

extern "C" bool tcp_may_send_now(struct sock *sk)
{
	struct sk_buff *skb = tcp_send_head(sk);
	if (!skb)
		return false;
	int nonagle = tcp_skb_is_last(sk, skb) ? (int)tcp_sk(sk)->nagle_flags : (int)TCP_NAGLE_PUSH;
	return tcp_snd_test(sk, skb, tcp_current_mss(sk, 1), nonagle) != 0;
}

extern "C" int tcp_tso_should_defer(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 now = (u32)jiffies & 0x7fffffffu;
	if (TCP_SKB_CB(skb)->tcp_flags & TCPH_FIN)
		goto send_now;
	if (inet_csk(sk)->cong_state != TCP_CA_Open)
		goto send_now;
	// Never hold a buffer back for more than about two ticks.
	if (tp->defer_start && now - (tp->defer_start >> 1) > 1)
		goto send_now;
	{
		u32 in_flight = tcp_packets_in_flight(tp);
		BUG_ON(tcp_skb_pcount(skb) <= 1 || tp->cwnd <= in_flight);
		u32 send_win = tp->send_unacked + tp->peer_window - TCP_SKB_CB(skb)->seg_start;
		u32 cong_win = (tp->cwnd - in_flight) * tp->mss_cache;
		u32 limit = send_win < cong_win ? send_win : cong_win;
		if (limit >= 65536)
			goto send_now;
		if (sysctl_tcp_tso_win_divisor) {
			u32 whole = tp->cwnd * tp->mss_cache;
			u32 chunk = tp->peer_window < whole ? tp->peer_window : whole;
			if (limit >= chunk / (u32)sysctl_tcp_tso_win_divisor)
				goto send_now;
		} else if (limit > tp->reorder_degree * tp->mss_cache) {
			goto send_now;
		}
	}
	// The first deferral's stamp stays: stamping each one afresh would let a
	// stream of calls under a tick apart hold the buffer back for good.
	if (!tp->defer_start)
		tp->defer_start = 1 | (now << 1);
	return 1;
send_now:
	tp->defer_start = 0;
	return 0;
}

// A whole RTO in which the application never filled the window: the
// window shrinks halfway to what it used, as it proved no more than that,
// unless a writer waits for send space (the buffer limited it, not the
// application). Inline in the check below, as it was written there.
static __always_inline void tcp_cwnd_application_limited(struct sock *sk, u32 now)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (inet_csk(sk)->cong_state == TCP_CA_Open && sk->sk_socket &&
	    !test_bit(SOCK_NOSPACE, &sk->sk_socket->flags)) {
		u32 used = tp->cwnd_app_used > tcp_init_cwnd(tp) ? tp->cwnd_app_used : tcp_init_cwnd(tp);
		if (used < tp->cwnd) {
			tp->ssthresh = tcp_current_ssthresh(sk);
			tp->cwnd = (tp->cwnd + used) >> 1;
		}
		tp->cwnd_app_used = 0;
	}
	tp->cwnd_time = now;
}

// now: the TCP clock the push that sent read. Inline: the call cost a
// push more than the common case's three tests.
static __always_inline void tcp_cwnd_validate(struct sock *sk, u32 now)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (tp->packets_out >= tp->cwnd) {
		tp->cwnd_app_used = 0;
		tp->cwnd_time = now;
		return;
	}
	if (tp->packets_out > tp->cwnd_app_used)
		tp->cwnd_app_used = tp->packets_out;
	if (sysctl_tcp_slow_start_after_idle && now - tp->cwnd_time >= inet_csk(sk)->cur_rto)
		tcp_cwnd_application_limited(sk, now);
}

static void tcp_queue_owed_fin(struct sock *sk);

// Sends one segment of twice the MSS built from queued data to learn
// whether the path carries it: -1 no probe, 0 wait for the window to
// drain, 1 sent.
static int tcp_send_mtu_probe(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	(void)tcp_current_mss(sk, 0);
	u32 probe_size = 2 * tp->mss_cache;
	u32 needed = probe_size + (tp->reorder_degree + 1u) * tp->mss_cache;
	if ((int)probe_size > tcp_mtu_to_mss(sk, icsk->mtu_search.search_high))
		return -1;
	if (tp->write_end - tp->send_next < needed || tp->peer_window < needed)
		return -1;
	if (after(tp->send_next + needed, tp->send_unacked + tp->peer_window))
		return 0;
	u32 in_flight = tcp_packets_in_flight(tp);
	if (in_flight + 2 > tp->cwnd)
		return in_flight ? 0 : -1;

	struct sk_buff *nskb = tcp_alloc_queued_seg(sk, probe_size);
	if (!nskb)
		return -1;
	sk->sk_wmem_queued += (int)nskb->truesize;
	sk->sk_forward_alloc -= (int)nskb->truesize;
	struct sk_buff *skb = tcp_send_head(sk);
	struct tcp_seg_cb *ncb = TCP_SKB_CB(nskb);
	ncb->seg_start = TCP_SKB_CB(skb)->seg_start;
	ncb->seg_end = ncb->seg_start + probe_size;
	ncb->tcp_flags = TCPH_ACK;
	ncb->sack_state = 0;
	ncb->sent_at = 0;
	nskb->checksum = 0;
	nskb->checksum_state = skb->checksum_state;
	__skb_insert(nskb, skb->prev, skb, &sk->sk_write_queue);
	sk->sk_send_head = nskb;
	// The scoreboard's hint may stand at the send head, which goes.
	tcp_clear_all_retrans_hints(tp);

	u32 len = 0;
	while (len < probe_size && skb) {
		struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
		u32 copy = skb->len < probe_size - len ? skb->len : probe_size - len;
		if (skb_copy_bits(skb, 0, skb_put(nskb, copy), (int)copy))
			BUG();
		len += copy;
		if (copy == skb->len) {
			ncb->tcp_flags |= tcb->tcp_flags;
			struct sk_buff *next = tcp_write_queue_next(sk, skb);
			__skb_unlink(skb, &sk->sk_write_queue);
			sk->sk_wmem_queued -= (int)skb->truesize;
			sk->sk_forward_alloc += (int)skb->truesize;
			kfree_skb(skb);
			skb = next;
		} else {
			ncb->tcp_flags |= tcb->tcp_flags & (u8)~(TCPH_FIN | TCPH_PSH);
			// Unsent, so never cloned: its pages are its own.
			trim_front(skb, copy);
			tcb->seg_start += copy;
			skb->checksum_state = CHECKSUM_PARTIAL;
		}
	}
	tcp_set_skb_tso_segs(sk, nskb, nskb->len);
	ncb->sent_at = tcp_time_stamp();
	if (tcp_transmit_skb(sk, nskb, 1, GFP_ATOMIC))
		return -1; // it stays queued as ordinary data
	tp->cwnd--; // the probe counts as two segments
	update_send_head(sk, nskb, tcp_skb_pcount(nskb));
	icsk->mtu_search.probe_size = tcp_mss_to_mtu(sk, (int)nskb->len);
	tp->mtu_probe_start = ncb->seg_start;
	tp->mtu_probe_end = ncb->seg_end;
	return 1;
}

// Whether a probe may go is asked before every send; the probe itself
// stays out of line.
static __always_inline int tcp_mtu_probe(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct inet_connection_sock *icsk = inet_csk(sk);
	if (!icsk->mtu_search.enabled || icsk->mtu_search.probe_size || icsk->cong_state != TCP_CA_Open ||
	    tp->cwnd < 11 || tp->rx_opt.sack_blocks_out)
		return -1;
	return tcp_send_mtu_probe(sk);
}

// What of a send head of several segments goes now, with quota
// segments of congestion window.
static __always_inline u32 tso_send_limit(const struct tcp_sock *tp, const struct sk_buff *skb, unsigned mss_now,
					  unsigned quota)
{
	u32 limit = tcp_window_allows(tp, skb, mss_now, quota);
	// A buffer that fits goes in whole segments, its short tail left
	// for Nagle.
	if (skb->len < limit && skb->len % mss_now)
		limit = skb->len - skb->len % mss_now;
	return limit;
}

// one: the send head alone (tcp_push_one), which the push that ends a
// send call follows: no MTU probe, nothing owed, gfp the socket's.
template <bool one>
static __always_inline int write_xmit(struct sock *sk, unsigned int mss_now, int nonagle, gfp_t gfp)
{
	struct tcp_sock *tp = tcp_sk(sk);
	unsigned sent = 0;
	if (!one) {
		if (sk->sk_state == TCP_CLOSE)
			return 0;
		if (tp->fin_owed)
			tcp_queue_owed_fin(sk);
		if (tcp_send_head(sk)) {
			int probe = tcp_mtu_probe(sk);
			if (!probe)
				return 0;
			if (probe > 0)
				sent = 1;
		}
	}
	// The probe counted itself; the loop's segments are counted at its end.
	const unsigned probed = sent;
	struct push_state ps;
	ps.window_known = false;
	ps.window = 0;
	ps.env = get_exec_env();
	ps.now = tcp_time_stamp_in(ps.env);
	// Only what the loop sends changes these while it runs: no ACK is
	// taken in, and sending new data leaves the scoreboard alone.
	ps.in_flight = tcp_packets_in_flight(tp);
	ps.quick_acks = inet_csk(sk)->ack.quick_acks != 0;
	ps.events_due = true;
	push_header_layout(sk, &ps);
	u32 wnd_end = tp->send_unacked + tp->peer_window;
	struct sk_buff *skb;
	while ((skb = tcp_send_head(sk))) {
		// The two limits that end a push before its segment count is
		// worked out, which neither needs: the congestion window's (a
		// FIN alone goes into a full one) and the peer's, which ends
		// each push of a stream that keeps up with its reader.
		if (ps.in_flight >= tp->cwnd &&
		    !((TCP_SKB_CB(skb)->tcp_flags & TCPH_FIN) && tcp_init_tso_segs(sk, skb, mss_now) == 1))
			break;
		if (!snd_wnd_fits(skb, mss_now, wnd_end))
			break;
		unsigned segs = tcp_init_tso_segs(sk, skb, mss_now);
		BUG_ON(!segs);
		u32 limit = mss_now;
		if (segs == 1) {
			if (skb->len < mss_now &&
			    !tcp_nagle_test(tp, skb, mss_now, tcp_skb_is_last(sk, skb) ? nonagle : (int)TCP_NAGLE_PUSH))
				break;
		} else {
			if (tcp_tso_should_defer(sk, skb))
				break;
			// Only a lone FIN got past a full congestion window
			// above: a buffer of several segments has room here.
			limit = tso_send_limit(tp, skb, mss_now, tp->cwnd - ps.in_flight);
		}
		if (skb->len > limit) {
			if (tso_fragment(sk, skb, limit, mss_now))
				break;
			segs = tcp_skb_pcount(skb);
		}
		TCP_SKB_CB(skb)->sent_at = ps.now;
		ps.segs = segs;
		if (transmit_skb(sk, skb, 1, gfp, &ps))
			break;
		update_send_head(sk, skb, segs);
		ps.in_flight += segs;
		// A D-SACK block goes on one segment: the rest of the push has a
		// block fewer to make room for.
		if (unlikely(!ps.plain) && tp->rx_opt.sack_blocks_out != ps.sack_blocks)
			push_header_layout(sk, &ps);
		if (skb->len < mss_now)
			tp->small_seg_end = TCP_SKB_CB(skb)->seg_end;
		sent++;
		if (one)
			break;
	}
	if (sent != probed) {
		tcp_count_in(ps.env, TCP_OutSegs, sent - probed);
		// A segment went, and so an ACK: see push_state.
		if (!ps.quick_acks) {
			struct inet_connection_sock *icsk = inet_csk(sk);
			icsk->ack.ack_sched = 0;
			icsk->ack.ack_held = 0;
		}
	}
	if (sent) {
		tcp_cwnd_validate(sk, ps.now);
		return 0;
	}
	return !tp->packets_out && tcp_send_head(sk);
}

extern "C" int tcp_write_xmit(struct sock *sk, unsigned int mss_now, int nonagle)
{
	return write_xmit<false>(sk, mss_now, nonagle, GFP_ATOMIC);
}

static __always_inline void push_pending_frames(struct sock *sk, unsigned int cur_mss, int nonagle)
{
	if (!tcp_send_head(sk) && !tcp_sk(sk)->fin_owed)
		return;
	struct inet_connection_sock *icsk = inet_csk(sk);
	if (write_xmit<false>(sk, cur_mss, nonagle, GFP_ATOMIC) && !tcp_sk(sk)->packets_out && !icsk->pending_timer)
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, icsk->cur_rto, TCP_RTO_MAX);
}

extern "C" void __tcp_push_pending_frames(struct sock *sk, unsigned int cur_mss, int nonagle)
{
	// A writer of a connection its congestion window holds back pushes
	// after every write, to find the window as full as it was: asked
	// here, not in the push that every ACK calls, which nearly always
	// finds room.
	if (tcp_push_cwnd_bound(tcp_sk(sk), tcp_send_head(sk)))
		return;
	push_pending_frames(sk, cur_mss, nonagle);
}

// A buffer the send calls filled goes at once and alone, Nagle or not:
// the MTU probe and the probe timer are for the push that ends the call.
extern "C" void tcp_push_one(struct sock *sk, unsigned int mss_now)
{
	const struct sk_buff *skb = tcp_send_head(sk);
	BUG_ON(!skb || skb->len < mss_now);
	(void)write_xmit<true>(sk, mss_now, TCP_NAGLE_PUSH, sk->sk_alloc_gfp);
}

// Every ACK that moves the window ends here: the segment size, the
// push and the write loop in one frame rather than four.
extern "C" void tcp_push_sendable(struct sock *sk)
{
	push_pending_frames(sk, current_mss(sk, 1), tcp_sk(sk)->nagle_flags);
}

// ---- retransmission ----

// Resends a small buffer together with the next one, so that a train of
// small writes lost together goes again in fewer segments.
static void tcp_retrans_try_collapse(struct sock *sk, struct sk_buff *skb, unsigned mss_now)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *next = skb->next;
	struct tcp_seg_cb *tcb = TCP_SKB_CB(skb), *ncb = TCP_SKB_CB(next);
	if (skb_cloned(skb) || skb_cloned(next))
		return;
	if ((ncb->sack_state & SEG_SACKED) || after(ncb->seg_end, tp->send_unacked + tp->peer_window))
		return;
	if ((int)next->len > skb_tailroom(skb) || skb->len + next->len > mss_now)
		return;
	BUG_ON(tcp_skb_pcount(skb) != 1 || tcp_skb_pcount(next) != 1);
	if (tcp_is_sack(tp) && tp->sacked_out && ncb->seg_start == tp->highest_sacked_seq) {
		WARN_ON(1);
		return;
	}
	__skb_unlink(next, &sk->sk_write_queue);
	tcp_clear_retrans_hints_partial(tp);
	// The merged pair holds one segment less before every later buffer;
	// a fast path that stood at the merged one goes on from the pair.
	tcp_adjust_fackets_out(tp, next, (int)tcp_skb_pcount(next));
	if (tp->sack_fast_hint == next) {
		tp->sack_fast_hint = skb;
		tp->sack_fast_count -= tcp_skb_pcount(skb);
	}
	unsigned offset = skb->len;
	memcpy(skb_put(skb, next->len), next->data, next->len);
	if (next->checksum_state == CHECKSUM_PARTIAL)
		skb->checksum_state = CHECKSUM_PARTIAL;
	if (skb->checksum_state != CHECKSUM_PARTIAL)
		skb->checksum = csum_block_add(skb->checksum, next->checksum, (int)offset);
	tcb->seg_end = ncb->seg_end;
	tcb->tcp_flags |= ncb->tcp_flags;
	tcb->sack_state |= ncb->sack_state & (SEG_EVER_RETRANS | SEG_URG_AT_TAIL);
	if (ncb->sack_state & SEG_RETRANS_OUT)
		tp->retrans_out -= tcp_skb_pcount(next);
	if (ncb->sack_state & SEG_LOST)
		tp->lost_out -= tcp_skb_pcount(next);
	if (tcp_is_reno(tp) && tp->sacked_out)
		tp->sacked_out--;
	tp->packets_out -= tcp_skb_pcount(next);
	sk->sk_wmem_queued -= (int)next->truesize;
	sk->sk_forward_alloc += (int)next->truesize;
	kfree_skb(next);
}

extern "C" int tcp_retransmit_skb(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
	unsigned cur_mss = tcp_current_mss(sk, 0);
	icsk->mtu_search.probe_size = 0;

	// The clones of earlier sends are still in the device's queue.
	int queued = sk->sk_wmem_queued + (sk->sk_wmem_queued >> 2);
	if (atomic_read(&sk->sk_wmem_alloc) > (queued < sk->sk_send_limit ? queued : sk->sk_send_limit))
		return -EAGAIN;
	if (before(tcb->seg_start, tp->send_unacked)) {
		BUG_ON(!after(tcb->seg_end, tp->send_unacked));
		if (tcp_trim_head(sk, skb, tp->send_unacked - tcb->seg_start))
			return -ENOMEM;
	}
	if (!before(tcb->seg_start, tp->send_unacked + tp->peer_window) && tcb->seg_start != tp->send_unacked)
		return -EAGAIN; // into a closed window only the first one goes, as a probe
	if (skb->len > cur_mss && tcp_fragment(sk, skb, cur_mss, cur_mss))
		return -ENOMEM;
	if (!(tcb->tcp_flags & TCPH_SYN) && skb->len < (cur_mss >> 1) && !tcp_skb_is_last(sk, skb) &&
	    skb->next != tcp_send_head(sk) && !skb_is_nonlinear(skb) && !skb_is_nonlinear(skb->next) &&
	    tcp_skb_pcount(skb) == 1 && tcp_skb_pcount(skb->next) == 1 && sysctl_tcp_retrans_collapse)
		tcp_retrans_try_collapse(sk, skb, cur_mss);
	if (icsk->family_ops->rebuild_header && icsk->family_ops->rebuild_header(sk))
		return -EHOSTUNREACH;
	if ((tcb->tcp_flags & TCPH_FIN) && skb->len && tp->send_unacked == tcb->seg_end - 1) {
		// All but the FIN arrived: send the bare FIN.
		if (__pskb_trim(skb, 0))
			return -ENOMEM;
		tcb->seg_start = tcb->seg_end - 1;
		skb->checksum_state = CHECKSUM_NONE;
		skb->checksum = 0;
	}
	tcb->sent_at = tcp_time_stamp();
	int err = tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC);
	if (err)
		return err;
	tcp_count(TCP_RetransSegs);
	tp->rexmit_total++;
	if (!tp->retrans_out)
		tp->retrans_low_mark = tp->send_next;
	tcb->sack_state |= SEG_RETRANS_OUT | SEG_EVER_RETRANS;
	tp->retrans_out += tcp_skb_pcount(skb);
	if (!tp->first_rexmit_time)
		tp->first_rexmit_time = tcb->sent_at;
	tp->undo_count++;
	tcb->ack_value = tp->send_next;
	return 0;
}

extern "C" void tcp_simple_retransmit(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	unsigned mss = tcp_current_mss(sk, 0);
	bool lost = false;
	tcp_clear_all_retrans_hints(tp);
	for (struct sk_buff *skb = tcp_write_queue_head(sk); skb && skb != tcp_send_head(sk);
	     skb = tcp_write_queue_next(sk, skb)) {
		struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
		if (skb->len <= mss || (tcb->sack_state & SEG_SACKED))
			continue;
		if (tcb->sack_state & SEG_RETRANS_OUT) {
			tcb->sack_state &= (u8)~SEG_RETRANS_OUT;
			tp->retrans_out -= tcp_skb_pcount(skb);
		}
		if (!(tcb->sack_state & SEG_LOST)) {
			tcb->sack_state |= SEG_LOST;
			tp->lost_out += tcp_skb_pcount(skb);
			lost = true;
		}
	}
	if (!lost)
		return;
	WARN_ON(tcp_left_out(tp) > tp->packets_out);
	if (icsk->cong_state != TCP_CA_Loss) {
		tp->recovery_point = tp->send_next;
		tp->ssthresh = tcp_current_ssthresh(sk);
		tp->undo_ssthresh = 0;
		tp->undo_seq = 0;
		tcp_set_ca_state(sk, TCP_CA_Loss);
	}
	tcp_xmit_retransmit_queue(sk);
}

extern "C" void tcp_xmit_retransmit_queue(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	// Each walk goes on from where the last one stopped.
	struct sk_buff *skb = tp->rexmit_hint;
	u32 counted = tp->rexmit_hint_count;
	if (!skb) {
		skb = tcp_write_queue_head(sk);
		counted = 0;
	}
	if (tp->lost_out) {
		for (; skb && skb != tcp_send_head(sk); skb = tcp_write_queue_next(sk, skb)) {
			tp->rexmit_hint = skb;
			tp->rexmit_hint_count = counted;
			if (tcp_packets_in_flight(tp) >= tp->cwnd)
				return;
			u8 s = TCP_SKB_CB(skb)->sack_state;
			if (s & SEG_LOST) {
				if (!(s & (SEG_SACKED | SEG_RETRANS_OUT))) {
					if (tcp_retransmit_skb(sk, skb)) {
						tp->rexmit_hint = nullptr;
						return;
					}
					tcp_count(icsk->cong_state != TCP_CA_Loss ? TCPFastRetrans : TCPSlowStartRetrans);
					if (skb == tcp_write_queue_head(sk))
						inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->cur_rto, TCP_RTO_MAX);
				}
				counted += tcp_skb_pcount(skb);
				if (counted >= tp->lost_out)
					break;
			}
		}
	}
	// A full window sends no hole, whatever new data could go: asked
	// first, it spares the send test the call and the segment size.
	if (icsk->cong_state != TCP_CA_Recovery || !tcp_is_sack(tp) || !tp->sacked_out ||
	    tcp_packets_in_flight(tp) >= tp->cwnd || tcp_may_send_now(sk))
		return;
	// Forward retransmission: holes below the highest SACKed segment.
	skb = tp->fwd_hint ? tp->fwd_hint : tcp_write_queue_head(sk);
	for (; skb && skb != tcp_send_head(sk); skb = tcp_write_queue_next(sk, skb)) {
		tp->fwd_hint = skb;
		if (after(TCP_SKB_CB(skb)->seg_start, tp->highest_sacked_seq))
			break;
		if (tcp_packets_in_flight(tp) >= tp->cwnd)
			break;
		if (TCP_SKB_CB(skb)->sack_state & SEG_TAG_MASK)
			continue;
		if (tcp_retransmit_skb(sk, skb)) {
			tp->fwd_hint = nullptr;
			break;
		}
		if (skb == tcp_write_queue_head(sk))
			inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->cur_rto, TCP_RTO_MAX);
		tcp_count(TCPForwardRetrans);
	}
}

// ---- control segments ----

extern "C" u32 tcp_acceptable_seq(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (!before(tp->send_unacked + tp->peer_window, tp->send_next))
		return tp->send_next;
	return tp->send_unacked + tp->peer_window;
}

// A segment without payload that goes out at once (ACK, reset, probe) is
// never grown in the queue: its headroom is what the headers take, rounded
// so that the area and its shared info fill a 512-byte block rather than
// leave most of a 1024-byte one unused. An ACK goes out for every second
// segment received, and the smaller blocks halve the slabs it cycles.
static constexpr unsigned kBareSegHeadroom = (512 - sizeof(struct skb_shared_info)) & ~127u;
// Options of TCP and of IP at their largest, and the link header.
static_assert(kBareSegHeadroom >= 60 + 60 + MAX_HEADER);
// What transmit_skb() asks at most: a full TCP header, the signature
// option past it, the IP header with full options, the link header.
static_assert(kBareSegHeadroom >= 60 + TCPOLEN_MD5SIG_ALIGNED + 60 + 14);
static_assert(kBareSegHeadroom + sizeof(struct skb_shared_info) <= 512);

// Inline in each sender of one: the ACK's is on every second segment.
// now: the TCP clock, for the time stamp. often: the ACK sender's, whose
// allocation goes in line too (the other senders are rare).
static_assert(CHECKSUM_NONE == 0);
template <bool often = false>
static __always_inline struct sk_buff *tcp_control_seg(u8 flags, u32 seq, gfp_t gfp, u32 now,
						       unsigned headroom = kBareSegHeadroom)
{
	// Allocation leaves the checksum state at none and the control
	// block clear: only what differs is written.
	struct sk_buff *skb = often ? alloc_skb_inline(headroom, gfp) : __alloc_skb(headroom, gfp, 0);
	if (!skb)
		return nullptr;
	skb_reserve(skb, (int)headroom);
	skb_shinfo(skb)->gso_segs = 1;
	struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
	tcb->tcp_flags = flags;
	tcb->seg_start = tcb->seg_end = seq;
	tcb->sent_at = now;
	return skb;
}

// A window the ACK decision chose is taken by the header's window, or
// dropped here when no ACK goes: the caller need not clear it.
// env: the environment of the clock and the counter, read once. window:
// as offer_window() takes it.
static __always_inline void send_ack(struct sock *sk, struct ve_struct *env, s64 window = kWindowAsChosen)
{
	struct sk_buff *skb =
		tcp_control_seg<true>(TCPH_ACK, tcp_acceptable_seq(sk), GFP_ATOMIC, tcp_time_stamp_in(env));
	if (!skb) {
		tcp_sk(sk)->wnd_chosen = 0;
		struct inet_connection_sock *icsk = inet_csk(sk);
		icsk->ack.ack_sched |= ICSK_ACK_SCHED;
		icsk->ack.ack_delay = TCP_ATO_MIN;
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, TCP_DELACK_MAX, TCP_RTO_MAX);
		return;
	}
	(void)transmit_skb(sk, skb, 0, GFP_ATOMIC, nullptr, true, env, window);
}

extern "C" void tcp_send_ack(struct sock *sk)
{
	if (sk->sk_state == TCP_CLOSE) {
		tcp_sk(sk)->wnd_chosen = 0;
		return;
	}
	send_ack(sk, get_exec_env());
}

// In line in the predicted receive path: its call and frame, the state
// test and the second read of the environment were a tenth of the ACK.
LINK_INLINE_BEGIN
KAPI __link_inline void tcp_send_ack_established(struct sock *sk, struct ve_struct *env, s64 window)
{
	send_ack(sk, env, window);
}
LINK_INLINE_END

extern "C" void tcp_send_active_reset(struct sock *sk, gfp_t priority)
{
	struct sk_buff *skb = tcp_control_seg(TCPH_ACK | TCPH_RST, tcp_acceptable_seq(sk), priority, tcp_time_stamp());
	if (!skb) {
		tcp_count(TCPAbortFailed);
		return;
	}
	if (tcp_transmit_skb(sk, skb, 0, priority))
		tcp_count(TCPAbortFailed);
}

static bool tcp_queue_fin_buffer(struct sock *sk, gfp_t gfp)
{
	struct tcp_sock *tp = tcp_sk(sk);
	// Queued like data, so with the room of any queued segment.
	struct sk_buff *skb = tcp_control_seg(TCPH_ACK | TCPH_FIN, tp->write_end, gfp, 0, MAX_TCP_HEADER);
	if (!skb)
		return false;
	skb->checksum_state = CHECKSUM_PARTIAL;
	TCP_SKB_CB(skb)->seg_end = tp->write_end + 1;
	tcp_queue_skb(sk, skb);
	return true;
}

static void tcp_queue_owed_fin(struct sock *sk)
{
	if (tcp_queue_fin_buffer(sk, GFP_ATOMIC))
		tcp_sk(sk)->fin_owed = 0;
}

extern "C" void tcp_send_fin(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *tail = tcp_write_queue_tail(sk);
	unsigned mss_now = tcp_current_mss(sk, 1);
	if (tcp_send_head(sk) && tail) {
		TCP_SKB_CB(tail)->tcp_flags |= TCPH_FIN;
		TCP_SKB_CB(tail)->seg_end++;
		tp->write_end++;
	} else if (!tcp_queue_fin_buffer(sk, GFP_KERNEL)) {
		// No memory now: owe the FIN to the next transmit or timer run
		// rather than spin for a buffer.
		tp->fin_owed = 1;
		return;
	}
	__tcp_push_pending_frames(sk, mss_now, TCP_NAGLE_OFF);
}

// ---- delayed ACKs ----

// ---- opening ----

extern "C" int tcp_send_synack(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb = tcp_write_queue_head(sk);
	if (!skb || !(TCP_SKB_CB(skb)->tcp_flags & TCPH_SYN)) {
		printk(KERN_DEBUG "tcp_send_synack: wrong queue state\n");
		return -EFAULT;
	}
	if (!(TCP_SKB_CB(skb)->tcp_flags & TCPH_ACK)) {
		if (skb_cloned(skb)) {
			struct sk_buff *nskb = skb_copy(skb, GFP_ATOMIC);
			if (!nskb)
				return -ENOMEM;
			if (ub_sock_tcp_chargesend(sk, nskb, UB_BARRIER)) {
				kfree_skb(nskb);
				return -ENOMEM;
			}
			__skb_unlink(skb, &sk->sk_write_queue);
			__skb_queue_head(&sk->sk_write_queue, nskb);
			tcp_clear_all_retrans_hints(tp);
			sk->sk_wmem_queued += (int)nskb->truesize - (int)skb->truesize;
			sk->sk_forward_alloc -= (int)nskb->truesize - (int)skb->truesize;
			kfree_skb(skb);
			skb = nskb;
		}
		struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
		tcb->tcp_flags |= TCPH_ACK;
		tcb->tcp_flags &= (u8)~TCPH_CWR;
		if (!(tp->ecn_state & TCP_ECN_OK))
			tcb->tcp_flags &= (u8)~TCPH_ECE;
	}
	TCP_SKB_CB(skb)->sent_at = tcp_time_stamp();
	return tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC);
}

// ---- window probes ----

static int tcp_xmit_probe_skb(struct sock *sk, int urgent)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb = tcp_control_seg(TCPH_ACK, tp->send_unacked - !urgent, GFP_ATOMIC, tcp_time_stamp());
	if (!skb)
		return -1;
	if (urgent)
		TCP_SKB_CB(skb)->sack_state = SEG_URG_AT_TAIL;
	return tcp_transmit_skb(sk, skb, 0, GFP_ATOMIC);
}

extern "C" int tcp_write_wakeup(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	if (sk->sk_state == TCP_CLOSE)
		return -1;
	struct sk_buff *skb = tcp_send_head(sk);
	if (skb && before(TCP_SKB_CB(skb)->seg_start, tp->send_unacked + tp->peer_window)) {
		struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
		unsigned mss = tcp_current_mss(sk, 0);
		u32 seg_size = tp->send_unacked + tp->peer_window - tcb->seg_start;
		if (before(tp->pushed_end, tcb->seg_end))
			tp->pushed_end = tcb->seg_end;
		if (seg_size < tcb->seg_end - tcb->seg_start || skb->len > mss) {
			u32 cut = seg_size < mss ? seg_size : mss;
			tcb->tcp_flags |= TCPH_PSH;
			if (cut < skb->len && tcp_fragment(sk, skb, cut, mss))
				return -1;
		} else if (!tcp_skb_pcount(skb)) {
			tcp_set_skb_tso_segs(sk, skb, mss);
		}
		tcb->tcp_flags |= TCPH_PSH;
		tcb->sent_at = tcp_time_stamp();
		int err = tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC);
		if (!err)
			update_send_head(sk, skb, tcp_skb_pcount(skb));
		return err;
	}
	if (tp->urg_sending && between(tp->urg_send_ptr, tp->send_unacked + 1, tp->send_unacked + 0xFFFF))
		tcp_xmit_probe_skb(sk, 1);
	return tcp_xmit_probe_skb(sk, 0);
}

extern "C" void tcp_send_probe0(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	int err = tcp_write_wakeup(sk);
	if (tp->packets_out || !tcp_send_head(sk)) {
		icsk->probes_unanswered = 0;
		icsk->backoff_shift = 0;
		return;
	}
	if (err <= 0) {
		if (icsk->backoff_shift < sysctl_tcp_retries2)
			icsk->backoff_shift++;
		icsk->probes_unanswered++;
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, min_rto_shift(icsk->cur_rto, icsk->backoff_shift, TCP_RTO_MAX),
					  TCP_RTO_MAX);
	} else {
		if (!icsk->probes_unanswered)
			icsk->probes_unanswered = 1;
		inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, min_rto_shift(icsk->cur_rto, icsk->backoff_shift, 500),
					  TCP_RTO_MAX);
	}
}
