// See tcp_harness.h.
#include <cstdlib>
#include <cstring>
#include "fake_printk.h"
#include "hosted.h"
#include "fake_cpu.h"
#include "net_fakes.h"
#include "tcp_harness.h"
#include "tcp_endpoint.h"
#include "fake_mib.h"
#include <net/ip.h>
#include <net/dst.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <kavix/rtmsg.h>
#include <kavix/sched.h>
#include <kavix/ve.h>
#include <kavix/beancounter.h>
#include <kavix/string.h>
#include <kavix/netdevice.h>
#include <kavix/err.h>
#include <net/tcp_conn.h>

extern "C" {
// Received buffers give their memory back to the reading socket.
void sock_rfree(struct sk_buff *skb) { atomic_sub((int)skb->truesize, &skb->owner_sock->sk_rmem_alloc); }
}

namespace tcpharness {

// The transmit hook in harness_ops gets only a buffer, so this pointer tells it which link to use.
// The constructor sets it and the destructor clears it, so two links must not be alive at once:
// the later one would take the earlier one's traffic.
static Link *current_link;

static int link_xmit(struct sk_buff *skb, int) { return current_link->xmit(skb); }
static void no_check(struct sock *, int, struct sk_buff *) {}
static void no_event(struct sock *) {}
static void no_data(struct sock *, int) {}

static const struct inet_connection_sock_af_ops harness_ops = {
	.queue_xmit = link_xmit,
	.send_check = no_check,
	.net_header_len = 20,
	.sockaddr_len = 16,
};

// Each endpoint lives in its own environment with its own statistics.
struct Env {
	// Must stay the first member: Link keeps only a pointer to it, which counter() casts back to
	// the whole Env and the destructor passes to free().
	struct ve_struct ve;
	struct net net;
	struct netns_ipv4 ipv4;
	FakeMib ext, tcp;
};

static void registry_once()
{
	// The registrations are process-wide, so a second Link in the same test binary must not repeat
	// them.
	static bool done;
	if (done)
		return;
	done = true;
	netfake::skb_caches();
	(void)tcp_register_congestion_control(&tcp_reno);
	(void)cubictcp_register();
	(void)tcp_set_default_congestion_control("cubic");
}

static struct tcp_sock *make_endpoint(const Options &o, bool is_a, struct dst_entry *dst, struct ve_struct *ve)
{
	// aligned_alloc wants a size that is a multiple of the alignment, hence the rounding up to 64:
	// 2100 bytes would become 2112. The destructor releases it with free().
	void *mem = aligned_alloc(64, (sizeof(struct tcp_sock) + 63) & ~size_t(63));
	memset(mem, 0, sizeof(struct tcp_sock));
	auto *tp = static_cast<struct tcp_sock *>(mem);
	// The two initial sequence numbers swap places for b, so with the defaults a gets {1000,
	// 50000} and b {50000, 1000}, and each side's view of its peer matches what that peer sends.
	tcptest::establish(tp, {is_a ? o.iss_a : o.iss_b, is_a ? o.iss_b : o.iss_a, o.timestamps, o.sack, o.wscale,
				o.ecn, o.mtu, o.rcvbuf, o.sndbuf, dst, &harness_ops, no_event, no_data});
	tp->sk_owner_env = ve;
	// Accounted, so that the engine asks the beancounter fakes.
	static struct user_beancounter accounted;
	tp->sk_ub_charge.bc = &accounted;
	tp->sport = htons(is_a ? 1111 : 2222);
	tp->dport = htons(is_a ? 2222 : 1111);
	(void)tcp_set_congestion_control(tp, o.cong);
	if (o.tso) {
		tp->sk_gso_type = SKB_GSO_TCPV4;
		tp->sk_route_caps = NETIF_F_TSO | NETIF_F_SG | NETIF_F_HW_CSUM;
	}
	if (o.mtu_probing) {
		inet_csk(tp)->mtu_search.enabled = 1;
		tcp_sync_mss(tp, (u32)o.mtu);
	}
	return tp;
}

// The same options and seed replay the same impairments. The added 1 keeps seed 0 from giving a
// zero state, which the shifts and xors in random_ppm() could not leave.
Link::Link(const Options &o, u32 seed) : rng_(seed * 0x9E3779B97F4A7C15ull + 1)
{
	registry_once();
	current_link = this;
	// One route serves both endpoints and outlives the link, so its metrics are written again for
	// each new one. Metric numbers start at 1, hence the index less one; an MTU of 1500 advertises
	// an MSS of 1460.
	static struct dst_entry route;
	route.metrics[RTAX_MTU - 1] = (u32)o.mtu;
	// As the routing layer fills it in.
	route.metrics[RTAX_ADVMSS - 1] = (u32)o.mtu - 40;
	for (int i = 0; i < 2; i++) {
		auto *e = static_cast<Env *>(calloc(1, sizeof(Env)));
		e->ve.ve_netns = &e->net;
		e->net.ipv4 = &e->ipv4;
		e->ext.attach(e->ipv4.mib_ext);
		e->tcp.attach(e->ipv4.mib_tcp);
		e->ve.tcp_ts_offset = i ? o.ts_offset_b : o.ts_offset_a;
		ep[i].env = &e->ve;
	}
	// The environment is switched before each endpoint is built, so that whatever the engine
	// counts or looks up during set-up lands with that endpoint.
	enter(0);
	ep[0].tp = make_endpoint(o, true, &route, ep[0].env);
	enter(1);
	ep[1].tp = make_endpoint(o, false, &route, ep[1].env);
	// A second loop, because each endpoint learns from the other and both must exist. Starting
	// highest_sent at send_next keeps the first data from passing for a retransmission.
	for (int i = 0; i < 2; i++) {
		tcptest::learn_peer(ep[i].tp, ep[1 - i].tp, o.wscale);
		ep[i].highest_sent = ep[i].tp->send_next;
	}
	jiffies = 1000;
}

Link::~Link()
{
	// Buffers still on the wire belong to the link alone, since wire_one() detached them from
	// their sender.
	for (auto &f : wire_)
		kfree_skb(f.skb);
	for (int i = 0; i < 2; i++) {
		enter(i);
		// The engine's release needs the socket's memory and its environment, so both are freed
		// only afterwards.
		tcp_engine_release_sock(ep[i].tp);
		free(ep[i].tp);
		free(ep[i].env);
	}
	current_link = nullptr;
}

void Link::enter(int i) const { fakecpu::thread.task->ve_task_info.exec_env = ep[i].env; }

int Link::counter(int i, Counter c) const
{
	const Env *e = reinterpret_cast<const Env *>(ep[i].env);
	return (c.ext ? e->ext : e->tcp).read(c.index);
}

u32 Link::random_ppm()
{
	// A 64-bit xorshift step. The result lies in 0 to 999999, so a rate of 1000000 hits each time.
	rng_ ^= rng_ << 13;
	rng_ ^= rng_ >> 7;
	rng_ ^= rng_ << 17;
	return (u32)(rng_ % 1000000);
}

int Link::xmit(struct sk_buff *skb)
{
	// Read the sender now: wire_one() orphans the buffer, after which it no longer names its
	// socket. The buffer is the link's from here on, on each path.
	struct tcp_sock *from_tp = tcp_sk(skb->owner_sock);
	if (isolated || !skb_is_gso(skb))
		return wire_one(skb, from_tp);
	// The segment starts at its TCP header: no link or IP header to copy.
	skb->link_header = skb->network_header = skb->data;
	struct sk_buff *segs = tcp_tso_segment(skb, NETIF_F_SG);
	// Segmentation builds new buffers and leaves the original to its caller, so it is freed
	// whether or not the cut succeeded.
	kfree_skb(skb);
	if (IS_ERR_OR_NULL(segs)) {
		failures += "segmentation refused a buffer\n";
		return 0;
	}
	while (struct sk_buff *seg = segs) {
		// The successor is taken before wire_one(), which may free the segment, and the link is
		// cut so that each segment travels alone.
		segs = seg->next;
		seg->next = nullptr;
		wire_one(seg, from_tp);
	}
	return 0;
}

int Link::wire_one(struct sk_buff *skb, struct tcp_sock *from_tp)
{
	int from = from_tp == ep[0].tp ? 0 : 1;
	// Gives the sender its memory charge back at once and drops the tie to its socket, so a
	// segment in flight does not depend on it.
	skb_orphan(skb);
	const struct tcphdr *th = tcp_hdr(skb);
	Seg s{from, ntohl(th->seq), ntohl(th->ack_seq), skb->len - tcp_hdr_len(th), th->flags, false};
	Endpoint &e = ep[from];
	// Compared before highest_sent moves; the other way round, new data would count as resent too.
	// With highest_sent at 3000, data at 2000 is a retransmission even if it runs past 3000, and
	// data at 3000 is new.
	if (s.len && before(s.seq, e.highest_sent))
		s.retrans = true;
	if (s.len && after(s.seq + s.len, e.highest_sent))
		e.highest_sent = s.seq + s.len;
	// A bare segment one below the oldest unacknowledged byte carries nothing new and serves to
	// draw an ACK: with send_unacked at 5000, one at 4999 counts.
	if (!s.len && !(s.flags & (TCPH_SYN | TCPH_FIN)) && s.seq == from_tp->send_unacked - 1)
		e.probes++;
	if (on_send)
		on_send(s, from_tp);
	if (isolated) {
		WireSeg w;
		w.seq = s.seq;
		w.ack = s.ack;
		w.window = ntohs(th->window);
		w.flags = th->flags;
		w.urg = ntohs(th->urg_ptr);
		w.doff = (u8)(tcp_hdr_len(th) / 4);
		// Options are the bytes between the fixed 20-byte header and the data offset: an offset of
		// 8 words leaves 12 of them.
		const u8 *p = reinterpret_cast<const u8 *>(th);
		w.options.assign(p + sizeof(*th), p + tcp_hdr_len(th));
		// Data the page road attached lies in fragments.
		w.data.resize(s.len);
		if (s.len && skb_copy_bits(skb, (int)tcp_hdr_len(th), w.data.data(), (int)s.len))
			failures += "a segment's data could not be read\n";
		w.segs = tcp_skb_pcount(skb);
		out[from].push_back(w);
		kfree_skb(skb);
		return 0;
	}
	Verdict v;
	if (rule)
		rule(s, v);
	// Pure ACKs and all of b's traffic skip the random table, and only the rule can disturb them.
	// The table adds to the rule's verdict and cannot undo a drop. A rate of zero draws no number,
	// so switching an impairment on changes the sequence the others see.
	if (from == 0 && s.len) {
		if (loss_ppm && random_ppm() < loss_ppm)
			v.drop = true;
		if (dup_ppm && random_ppm() < dup_ppm)
			v.duplicate = true;
		if (reorder_ppm && random_ppm() < reorder_ppm)
			v.extra_delay += reorder_delay;
	}
	// Dropping comes first, so a segment marked for both dropping and duplication yields nothing.
	if (v.drop) {
		drops++;
		kfree_skb(skb);
		return 0;
	}
	// Between here and deliver() the control block's flags byte carries the IP header's ECN bits,
	// not TCP flags: 3 is congestion experienced, 2 is ECN-capable. It is set before the copy
	// below, which takes the control block along.
	if (v.mark_ce)
		TCP_SKB_CB(skb)->tcp_flags = 0x3;
	else
		TCP_SKB_CB(skb)->tcp_flags = (from_tp->ecn_state & TCP_ECN_OK) && s.len ? 0x2 : 0;
	// Extra delay is what reorders: at tick 1000 with delay 1 and 5 extra the segment is due at
	// 1006, and one sent at 1001 overtakes it at 1002.
	unsigned at = (unsigned)jiffies + delay + v.extra_delay;
	if (v.duplicate) {
		// The duplicate comes one tick after the original. If the copy cannot be allocated, the
		// original still goes alone.
		struct sk_buff *copy = skb_copy(skb, GFP_ATOMIC);
		if (copy) {
			copy->transport_header = copy->data;
			wire_.push_back({at + 1, 1 - from, copy});
		}
	}
	wire_.push_back({at, 1 - from, skb});
	return 0;
}

void Link::deliver(const InFlight &f)
{
	struct sk_buff *skb = f.skb;
	struct tcp_sock *tp = ep[f.to].tp;
	enter(f.to);
	const struct tcphdr *th = tcp_hdr(skb);
	struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
	u8 tos = tcb->tcp_flags;
	// The control block may still hold the sender's values, so its sequence fields are rebuilt
	// from the header as on a real receive.
	tcb->seg_start = ntohl(th->seq);
	// What the IPv4 receive path fills in; a data offset past the segment
	// is left for the engine to refuse.
	unsigned hlen = tcp_hdr_len(th) <= skb->len ? tcp_hdr_len(th) : skb->len;
	// SYN and FIN each take one sequence number: a segment at 1000 with a 20-byte header, 100
	// bytes of data and FIN ends at 1101.
	tcb->seg_end = tcb->seg_start + skb->len - hlen + !!(th->flags & TCPH_SYN) + !!(th->flags & TCPH_FIN);
	tcb->ack_value = ntohl(th->ack_seq);
	tcb->tcp_flags = tos;
	tcb->sack_state = 0;
	skb->checksum_state = CHECKSUM_UNNECESSARY;
	if (checksum_unverified) {
		auto *wth = reinterpret_cast<struct tcphdr *>(skb->data);
		// The addresses need not be the socket's: the same pseudo-header sum goes into the
		// checksum and into skb->checksum, where the engine's own verification starts.
		__wsum pseudo = csum_tcpudp_nofold(0x0100000a, 0x0200000a, (unsigned short)skb->len, IPPROTO_TCP, 0);
		wth->check = 0;
		wth->check = csum_fold(skb_checksum(skb, 0, (int)skb->len, pseudo));
		// Damage is done after summing, so the stored checksum no longer fits the bytes.
		if (checksum_damaged && skb->len > tcp_hdr_len(wth))
			skb->data[skb->len - 1] ^= 0x5a;
		else if (checksum_damaged)
			wth->check ^= 0x0101;
		skb->checksum = pseudo;
		skb->checksum_state = CHECKSUM_NONE;
	}
	tcp_count(TCP_InSegs);
	if (!state_rcv) {
		tcp_rcv_established(tp, skb, th, skb->len);
		return;
	}
	int r;
	// The established path gets short segments as they are and must refuse them itself; for other
	// states the length is checked here, before the state machine sees the header.
	if (tp->sk_state == TCP_ESTABLISHED) {
		r = tcp_rcv_established(tp, skb, th, skb->len);
	} else if (skb->len < tcp_hdr_len(th)) {
		tcp_count(TCP_InErrs);
		kfree_skb(skb);
		return;
	} else {
		r = state_rcv(tp, skb, th, skb->len);
	}
	// A nonzero result leaves the buffer with the caller; on zero the engine has taken it.
	if (r) {
		resets_asked++;
		kfree_skb(skb);
	}
}

// Delivery is immediate: no delay, no rule, no random table, and no check() afterwards, so a
// caller that wants the counts verified asks for it.
void Link::inject(int to, const WireSeg &w) { receive(to, make_seg(to, w)); }

void Link::receive(int to, struct sk_buff *skb) { deliver({(unsigned)jiffies, to, skb}); }

struct sk_buff *Link::make_seg(int to, const WireSeg &w)
{
	std::vector<u8> opts = w.options;
	while (opts.size() % 4)
		opts.push_back(TCPOPT_EOL);
	unsigned hlen = sizeof(struct tcphdr) + (unsigned)opts.size();
	struct sk_buff *skb = alloc_skb(128 + hlen + (unsigned)w.data.size(), GFP_KERNEL);
	skb_reserve(skb, 128);
	auto *th = reinterpret_cast<struct tcphdr *>(skb_put(skb, hlen));
	// The segment poses as the other endpoint's, so the ports come from that side.
	th->source = ep[1 - to].tp->sport;
	th->dest = ep[1 - to].tp->dport;
	th->seq = htonl(w.seq);
	th->ack_seq = htonl(w.ack);
	// A forced offset changes only this field, not the bytes laid out, so the header can claim
	// more or less than is there. Otherwise 10 option bytes are padded to 12, and the 32-byte
	// header gives 8 words.
	th->doff_res = (u8)((w.doff ? w.doff : hlen / 4) << 4);
	th->flags = w.flags;
	th->window = htons(w.window);
	th->check = 0;
	th->urg_ptr = htons(w.urg);
	memcpy(th + 1, opts.data(), opts.size());
	if (!w.data.empty())
		memcpy(skb_put(skb, (unsigned)w.data.size()), w.data.data(), w.data.size());
	skb_reset_transport_header(skb);
	TCP_SKB_CB(skb)->tcp_flags = w.tos;
	return skb;
}

// What does not fit the send buffer stays in to_send, and later ticks write it. The environment is
// not switched here, so the caller enters endpoint i first.
void Link::user_write(int i, u32 len)
{
	ep[i].to_send += len;
	write(i);
}

// The sending user: fill the send buffer with MSS-sized buffers and push.
void Link::write(int i)
{
	Endpoint &e = ep[i];
	struct sock *sk = e.tp;
	if (!e.to_send)
		return;
	unsigned mss = tcp_current_mss(sk, 1);
	// Buffers of the send goal, as the send calls size them.
	unsigned goal = e.tp->send_goal > mss ? e.tp->send_goal : mss;
	bool queued = false;
	// The limit is tested before each buffer, so the last one may overshoot it. If allocation
	// fails, the rest waits for a later tick.
	while (e.to_send && sk->sk_wmem_queued < sk->sk_send_limit) {
		unsigned len = e.to_send < goal ? (unsigned)e.to_send : goal;
		struct sk_buff *skb = alloc_skb(272 + goal, GFP_KERNEL);
		if (!skb)
			break;
		skb_reserve(skb, 272);
		u8 *p = skb_put(skb, len);
		for (unsigned k = 0; k < len; k++)
			p[k] = pattern(e.written + k);
		struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
		*tcb = {};
		// tcp_queue_skb() moves write_end to this buffer's end, so each buffer must be queued
		// before the next one is numbered.
		tcb->seg_start = e.tp->write_end;
		tcb->seg_end = tcb->seg_start + len;
		tcb->tcp_flags = TCPH_ACK;
		skb_shinfo(skb)->gso_segs = 1;
		tcp_queue_skb(sk, skb);
		e.written += len;
		e.to_send -= len;
		queued = true;
	}
	if (queued)
		__tcp_push_pending_frames(sk, mss, e.tp->nagle_flags);
}

// The reading user: consume in order, check every byte, and announce the
// window once it opened by half again (the read calls' window update).
void Link::read(int i)
{
	Endpoint &e = ep[i];
	struct sock *sk = e.tp;
	struct tcp_sock *tp = e.tp;
	// A user that stops reading lets the receive queue fill, which is how a test closes the
	// window.
	if (!e.reading)
		return;
	struct sk_buff *skb;
	bool any = false;
	while ((skb = __skb_dequeue(&sk->sk_receive_queue))) {
		// The expected byte depends on its offset in the whole stream, so lost, repeated or
		// swapped data shows up as well as altered data. The n >> 11 term tells 2048-byte blocks
		// apart: offset 0 holds 0, offset 2048 holds 1.
		for (unsigned k = 0; k < skb->len; k++)
			if (skb->data[k] != pattern(e.delivered + k))
				e.bad_data = true;
		e.delivered += skb->len;
		tp->read_upto += skb->len;
		kfree_skb(skb);
		any = true;
	}
	if (any)
		window_update_after_read(sk);
}

void window_update_after_read(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	tcp_rcv_space_adjust(sk);
	// What is left of the last offer: base 1000, 3000 offered and rcv_nxt at 3500 leave 500, so a
	// new window is announced from 1000 up. The value can be negative, and testing cur <= 0 first
	// keeps the unsigned comparison from seeing that.
	s32 cur = (s32)(tp->rcv_wnd_base + tp->rcv_wnd_sent - tp->rcv_nxt);
	u32 now_win = __tcp_select_window(sk);
	if (now_win && (cur <= 0 || now_win >= 2 * (u32)cur))
		tcp_send_ack(sk);
}

// The timers as the engine recorded them: a time-out enters loss
// recovery (or F-RTO) and resends the head, probes and delayed ACKs go.
void Link::timers(int i)
{
	Endpoint &e = ep[i];
	struct sock *sk = e.tp;
	struct tcp_sock *tp = e.tp;
	struct inet_connection_sock *icsk = inet_csk(sk);
	if (icsk->pending_timer && !time_before(jiffies, icsk->pending_expiry)) {
		int what = icsk->pending_timer;
		// Cleared before acting, because the handlers may arm a timer again and clearing later
		// would lose it.
		icsk->pending_timer = 0;
		if (what == ICSK_TIME_RETRANS && tp->packets_out) {
			e.rtos++;
			// Recorded before loss recovery cuts the window.
			e.cwnd_at_rto = tp->cwnd;
			if (tcp_use_frto(sk))
				tcp_enter_frto(sk);
			else
				tcp_enter_loss(sk, 0);
			(void)tcp_retransmit_skb(sk, tcp_write_queue_head(sk));
			icsk->backoff_shift++;
			icsk->rexmit_count++;
			// The time-out doubles up to TCP_RTO_MAX: 200 ticks become 400, then 800. The timer is
			// set again even if the resend failed, so the head gets another try.
			icsk->cur_rto = icsk->cur_rto * 2 < TCP_RTO_MAX ? icsk->cur_rto * 2 : TCP_RTO_MAX;
			inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->cur_rto, TCP_RTO_MAX);
		} else if (what == ICSK_TIME_PROBE0) {
			tcp_send_probe0(sk);
		}
	}
	if ((icsk->ack.ack_sched & ICSK_ACK_TIMER) && !time_before(jiffies, icsk->ack.ack_due)) {
		icsk->ack.ack_sched &= (u8)~ICSK_ACK_TIMER;
		// The timer may outlive the need for it; with no ACK scheduled any more it just lapses.
		if (icsk->ack.ack_sched & ICSK_ACK_SCHED)
			tcp_send_ack(sk);
	}
}

std::string Link::check(int i) const
{
	struct sock *sk = ep[i].tp;
	const struct tcp_sock *tp = ep[i].tp;
	// The counts are unsigned, so one decremented below zero shows up as negative only through the
	// cast.
	if ((int)tp->sacked_out < 0 || (int)tp->lost_out < 0 || (int)tp->retrans_out < 0)
		return "negative count";
	if ((int)tcp_packets_in_flight(tp) < 0)
		return "negative packets in flight";
	// The queue's buffers, sent or not, are what the socket is charged for.
	// None holds a reference of the layers below, which only their clones
	// and copies reach: the push clones the send head taking none, and
	// the acknowledgement frees it without looking. Nor has it a
	// destructor (a charge may name the socket, for its uncharge).
	long charged = 0;
	for (struct sk_buff *skb = skb_peek(&sk->sk_write_queue); skb; skb = tcp_write_queue_next(sk, skb)) {
		charged += skb->truesize;
		if (skb->dst || skb->security_path || skb->conntrack || skb->conntrack_reasm || skb->bridge_info)
			return "a queued buffer holds a reference of the layers below";
		if (skb->destructor)
			return "a queued buffer has a destructor";
	}
	if (charged != sk->sk_wmem_queued)
		return "wmem_queued " + std::to_string(sk->sk_wmem_queued) + " queue " + std::to_string(charged);
	u32 out = 0, sacked = 0, lost = 0, retrans = 0;
	// Unlike the charge, the counts cover only what was sent, so this walk stops at the send head.
	// A buffer counts as its number of segments: one of three marked lost adds 3 to lost.
	for (struct sk_buff *skb = skb_peek(&sk->sk_write_queue); skb && skb != sk->sk_send_head;
	     skb = tcp_write_queue_next(sk, skb)) {
		u8 s = TCP_SKB_CB(skb)->sack_state;
		u32 n = tcp_skb_pcount(skb);
		out += n;
		sacked += (s & SEG_SACKED) ? n : 0;
		lost += (s & SEG_LOST) ? n : 0;
		retrans += (s & SEG_RETRANS_OUT) ? n : 0;
	}
	if (out != tp->packets_out)
		return "packets_out " + std::to_string(tp->packets_out) + " queue " + std::to_string(out);
	// Without SACK the engine counts duplicate ACKs in sacked_out and marks no buffer, so the two
	// can be compared only when SACK is on.
	if (tcp_is_sack(tp) && sacked != tp->sacked_out)
		return "sacked_out " + std::to_string(tp->sacked_out) + " marks " + std::to_string(sacked);
	if (lost != tp->lost_out)
		return "lost_out " + std::to_string(tp->lost_out) + " marks " + std::to_string(lost);
	if (retrans != tp->retrans_out)
		return "retrans_out " + std::to_string(tp->retrans_out) + " marks " + std::to_string(retrans);
	return check_hints(sk);
}

// Every hint is a buffer of the write queue at or before the send head
// (the scoreboard's may also stand at the end of the queue), and every
// count is what a fresh walk from the head finds before it.
std::string check_hints(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	struct Hint {
		const char *name;
		struct sk_buff *skb;
		const u32 *count;
		bool lost_only;
		bool found;
	} hints[] = {
		{"lost_hint", tp->lost_hint, &tp->lost_hint_count, false, false},
		{"board_hint", tp->board_hint, nullptr, false, false},
		{"rexmit_hint", tp->rexmit_hint, &tp->rexmit_hint_count, true, false},
		{"fwd_hint", tp->fwd_hint, nullptr, false, false},
		{"sack_fast_hint", tp->sack_fast_hint, &tp->sack_fast_count, false, false},
	};
	// The queue is a ring through its own head, so a walk that ran off the end leaves the head's
	// address, cast to a buffer.
	struct sk_buff *end = reinterpret_cast<struct sk_buff *>(&sk->sk_write_queue);
	u32 segs = 0, lost = 0;
	bool past_head = false;
	for (struct sk_buff *skb = skb_peek(&sk->sk_write_queue); skb; skb = tcp_write_queue_next(sk, skb)) {
		for (auto &h : hints) {
			if (h.skb != skb)
				continue;
			if (past_head)
				return std::string(h.name) + " after the send head";
			h.found = true;
			// Totals before this buffer, which is added only below. After buffers of 2 lost and 3
			// other segments, lost_hint_count must be 5 and rexmit_hint_count 2.
			u32 want = h.lost_only ? lost : segs;
			if (h.count && *h.count != want)
				return std::string(h.name) + " count " + std::to_string(*h.count) + " fresh " +
				       std::to_string(want);
		}
		if (skb == sk->sk_send_head)
			past_head = true;
		u32 n = tcp_skb_pcount(skb);
		segs += n;
		lost += (TCP_SKB_CB(skb)->sack_state & SEG_LOST) ? n : 0;
	}
	for (auto &h : hints) {
		// Hints are only compared as pointers, not followed, so one left on a freed buffer is
		// reported without touching that memory.
		if (!h.skb || h.found)
			continue;
		// Index 1 is board_hint, so this depends on the order of the table above.
		if (h.skb == end && &h == &hints[1])
			continue;
		return std::string(h.name) + " not on the write queue";
	}
	return "";
}

static struct neighbour route_neigh;

void Link::route_neighbour(bool on)
{
	// Clearing the entry also resets its confirmation time. Setting it through a's route is
	// enough, since both endpoints share that route.
	route_neigh = {};
	ep[0].tp->sk_route_cache->neighbour = on ? &route_neigh : nullptr;
}

unsigned long Link::neighbour_confirmed() const { return route_neigh.confirmed; }

void Link::tick()
{
	jiffies = jiffies + 1;
	// Due segments are taken off the wire first, because delivering one can make an endpoint
	// transmit, which grows wire_ under the loop. Replies therefore wait for a later tick even
	// with no delay, and segments due together keep their sending order.
	std::vector<InFlight> due;
	for (size_t k = 0; k < wire_.size();) {
		if (wire_[k].at <= (unsigned)jiffies) {
			due.push_back(wire_[k]);
			wire_.erase(wire_.begin() + (long)k);
		} else {
			k++;
		}
	}
	for (auto &f : due) {
		deliver(f);
		std::string c = check(f.to);
		if (!c.empty() && failures.empty())
			failures = "endpoint " + std::to_string(f.to) + ": " + c;
	}
	// Users and timers run after the arrivals, so an ACK that came this tick can still stop a
	// timer due now.
	for (int i = 0; i < 2; i++) {
		enter(i);
		timers(i);
		write(i);
		read(i);
		std::string c = check(i);
		if (!c.empty() && failures.empty())
			failures = "endpoint " + std::to_string(i) + ": " + c;
	}
}

bool Link::run(unsigned max_ticks)
{
	for (unsigned t = 0; t < max_ticks; t++) {
		tick();
		// Only the stream from a to b is awaited; data b still has to send does not hold this up.
		// The test follows a tick, so at least one runs unless the limit is zero.
		if (!ep[0].to_send && ep[1].delivered == ep[0].written && !ep[0].tp->packets_out &&
		    !tcp_send_head(ep[0].tp))
			return true;
	}
	return false;
}

} // namespace tcpharness
