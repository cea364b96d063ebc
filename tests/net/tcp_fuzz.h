// What the fuzz tests of the TCP engine share: a seeded generator, the
// queue checks the harness's own leaves out, and the fuzzer that forges
// segments from the ones a peer could send and tames what no engine could
// tell from the peer's own.
#pragma once
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>
#include "tcp_harness.h"
#include "../support/seeded_rng.h"
#include <net/tcp_conn.h>

namespace tcpharness {

using Rng = SeededRng;

inline void put32(u8 *p, u32 v)
{
	p[0] = (u8)(v >> 24);
	p[1] = (u8)(v >> 16);
	p[2] = (u8)(v >> 8);
	p[3] = (u8)v;
}

inline u32 get32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

// Queue order and accounting the scoreboard check of the harness leaves out.
inline std::string queues(struct tcp_sock *tp)
{
	struct sock *sk = tp;
	if (tp->sacked_out + tp->lost_out > tp->packets_out)
		return "sacked " + std::to_string(tp->sacked_out) + " + lost " + std::to_string(tp->lost_out) +
		       " over packets_out " + std::to_string(tp->packets_out);
	bool sent = true;
	u32 prev_end = tp->send_unacked;
	for (struct sk_buff *skb = skb_peek(&sk->sk_write_queue); skb;
	     skb = tcp_write_queue_next(sk, skb)) {
		const struct tcp_seg_cb *cb = TCP_SKB_CB(skb);
		if (skb == sk->sk_send_head)
			sent = false;
		if (skb == skb_peek(&sk->sk_write_queue)) {
			if (after(cb->seg_start, tp->send_unacked) || !after(cb->seg_end, tp->send_unacked))
				return "write queue head does not hold snd_una";
		} else if (cb->seg_start != prev_end) {
			return "write queue not contiguous";
		}
		if (before(cb->seg_end, cb->seg_start))
			return "write queue buffer ends before it starts";
		if (sent && after(cb->seg_end, tp->send_next))
			return "sent buffer past snd_nxt";
		prev_end = cb->seg_end;
	}
	long rmem = 0;
	bool first = true;
	u32 start = 0;
	for (struct sk_buff *skb = skb_peek(&sk->sk_receive_queue); skb;
	     skb = skb->next == (struct sk_buff *)&sk->sk_receive_queue ? nullptr : skb->next) {
		const struct tcp_seg_cb *cb = TCP_SKB_CB(skb);
		if (!first && before(cb->seg_start, start))
			return "receive queue out of order";
		if (after(cb->seg_end, tp->rcv_nxt))
			return "receive queue past rcv_nxt";
		first = false;
		start = cb->seg_start;
		rmem += skb->truesize;
	}
	first = true;
	u32 end = 0;
	for (struct sk_buff *skb = skb_peek(&tp->ooo_queue); skb;
	     skb = skb->next == (struct sk_buff *)&tp->ooo_queue ? nullptr : skb->next) {
		const struct tcp_seg_cb *cb = TCP_SKB_CB(skb);
		if (!after(cb->seg_start, tp->rcv_nxt))
			return "out-of-order buffer at or below rcv_nxt";
		if (!first && before(cb->seg_start, start))
			return "out-of-order queue not ascending: [" + std::to_string(start) + ", " + std::to_string(end) +
			       ") then [" + std::to_string(cb->seg_start) + ", " + std::to_string(cb->seg_end) + ")";
		first = false;
		start = cb->seg_start;
		end = cb->seg_end;
		rmem += skb->truesize;
	}
	for (struct sk_buff *skb = skb_peek(&tp->reader_queue); skb;
	     skb = skb->next == (struct sk_buff *)&tp->reader_queue ? nullptr : skb->next)
		rmem += skb->truesize;
	if (rmem != atomic_read(&sk->sk_rmem_alloc))
		return "rmem_alloc " + std::to_string(atomic_read(&sk->sk_rmem_alloc)) + " queues " +
		       std::to_string(rmem);
	return "";
}

// One forged segment and the endpoint it goes to.
struct Forged {
	WireSeg w;
	int to;
};

class Fuzzer {
public:
	// state_rcv: the state machine's receive call, for connections that
	// go through their closes (see Link::state_rcv).
	Fuzzer(u32 seed, Options o, u32 loss_ppm, Link::StateRcv state_rcv = nullptr)
		: r(seed), g(0), o_(o), loss_ppm_(loss_ppm), state_rcv_(state_rcv)
	{
		for (const char *p = getenv("TCP_FUZZ_SKIP"); p && *p;) {
			char *end;
			skip.push_back((unsigned)strtoul(p, &end, 10));
			if (end == p || (*end && *end != ','))
				break;
			p = *end ? end + 1 : end;
		}
		start();
	}

	Rng r; // the schedule: which endpoint, duplicates, reordering
	Rng g; // one segment's making, drawn afresh from r for each
	bool trace = getenv("TCP_FUZZ_TRACE") != nullptr;
	std::unique_ptr<Link> l;
	std::string failure;
	unsigned episodes = 0, closes = 0, injected = 0, episode_start = 0;
	bool pausing = true; // off while the episode drains
	// The drops and answers the forged segments must reach, summed over
	// the episodes: a fuzzer that tames too much reaches none of them.
	struct Drop {
		Counter counter;
		bool needs_ts, needs_sack;
	};
	static constexpr Drop kDrops[] = {
		{TCP_InErrs, false, false},	       {PAWSEstab, true, false},      {TCPSACKDiscard, false, true},
		{TCPDSACKIgnoredNoUndo, false, true}, {DelayedACKLost, false, false}, {PruneCalled, false, false},
		{TCPRcvCollapsed, false, false},
	};
	int drops[std::size(kDrops)] = {};
	u64 bytes = 2 * 1000 * 1000; // each way, each episode
	// Forged FINs, RSTs and SYNs moved out of the window, in percent.
	unsigned refuse_closes_pct = 85;
	// The reader took endpoint i's peer's FIN.
	bool fin_read[2] = {};
	// The sequence of the FIN endpoint i sent, when it has closed.
	bool fin_sent[2] = {};
	u32 fin_seq[2] = {};

	void start()
	{
		l.reset(new Link(o_, r.next()));
		l->state_rcv = state_rcv_;
		// Both sides stream to each other for the whole episode.
		l->ep[0].to_send = l->ep[1].to_send = bytes;
		// Real losses and reordering keep a scoreboard for the forged
		// SACKs to meet.
		l->loss_ppm = loss_ppm_;
		l->reorder_ppm = loss_ppm_;
		// The harness reads every byte in order: an urgent byte stays
		// inline, so that a forged urgent pointer cannot take one out.
		for (auto &e : l->ep) {
			sock_set_flag(e.tp, SOCK_URGINLINE);
			e.reading = false; // read() below takes over
		}
		episodes++;
		episode_start = injected + 1;
		fin_read[0] = fin_read[1] = false;
		fin_sent[0] = fin_sent[1] = false;
		pause[0] = pause[1] = 0;
	}

	// Ends the episode: everything in flight arrives intact unless a
	// forged close ended the connection, and teardown frees it all.
	void finish(bool closed)
	{
		for (int i = 0; i < 2; i++)
			for (size_t c = 0; c < std::size(kDrops); c++)
				drops[c] += l->counter(i, kDrops[c].counter);
		pausing = false;
		pause[0] = pause[1] = 0;
		for (unsigned t = 0; !closed && t < 40000 && !done(); t++)
			tick();
		pausing = true;
		if (!closed && !done() && failure.empty())
			failure = "real traffic stalled (episode from segment " + std::to_string(episode_start) + "): delivered " + std::to_string(l->ep[1].delivered) + "/" +
				  std::to_string(l->ep[0].written) + " and " + std::to_string(l->ep[0].delivered) + "/" +
				  std::to_string(l->ep[1].written);
		for (int i = 0; i < 2; i++) {
			l->enter(i);
			tcp_engine_release_sock(l->ep[i].tp);
			struct sock *sk = l->ep[i].tp;
			if (failure.empty() && (atomic_read(&sk->sk_rmem_alloc) || sk->sk_wmem_queued))
				failure = "socket memory left after teardown: rmem " +
					  std::to_string(atomic_read(&sk->sk_rmem_alloc)) + " wmem " +
					  std::to_string(sk->sk_wmem_queued);
		}
		l.reset();
	}

	// One tick of the link and the two readers.
	void tick()
	{
		l->tick();
		for (int i = 0; i < 2; i++) {
			// Readers that stall fill the receive buffer: forged
			// segments then meet a closed window and a pruned queue.
			if (pause[i])
				pause[i]--;
			else if (pausing && r.pct(1))
				pause[i] = 20 + r.below(200);
			if (pause[i])
				continue;
			l->enter(i);
			read(i);
		}
	}

	// The reading user as the receive call is: a queued buffer may
	// start below what was read, when it overlapped what came before.
	void read(int i)
	{
		Endpoint &e = l->ep[i];
		struct sock *sk = e.tp;
		struct tcp_sock *tp = e.tp;
		bool any = false;
		// The stream ends at a FIN; what a forged one left after it
		// is no longer the peer's.
		while (struct sk_buff *skb = fin_read[i] ? nullptr : skb_peek(&sk->sk_receive_queue)) {
			u32 off = tp->read_upto - TCP_SKB_CB(skb)->seg_start;
			if (off > skb->len) {
				if (failure.empty())
					failure = "a gap before a queued buffer, endpoint " + std::to_string(i);
				off = skb->len;
			}
			for (u32 k = off; k < skb->len; k++)
				if (skb->data[k] != pattern(e.delivered + k - off)) {
					if (trace && !e.bad_data)
						printf("bad byte at %u of [%u, %u) len %u, read_upto %u rcv_nxt %u delivered %llu "
						       "got %u want %u\n",
						       k, TCP_SKB_CB(skb)->seg_start, TCP_SKB_CB(skb)->seg_end, skb->len, tp->read_upto,
						       tp->rcv_nxt, (unsigned long long)e.delivered, skb->data[k],
						       pattern(e.delivered + k - off));
					e.bad_data = true;
				}
			e.delivered += skb->len - off;
			// A FIN takes a sequence number of its own.
			fin_read[i] = tcp_hdr(skb)->flags & TCPH_FIN;
			tp->read_upto += skb->len - off + fin_read[i];
			__skb_unlink(skb, &sk->sk_receive_queue);
			kfree_skb(skb);
			any = true;
		}
		if (any)
			window_update_after_read(sk);
	}

	bool done() const
	{
		for (int i = 0; i < 2; i++) {
			const Endpoint &e = l->ep[i];
			if (e.to_send || l->ep[1 - i].delivered != e.written || e.tp->packets_out || tcp_send_head(e.tp))
				return false;
		}
		return true;
	}

	bool closed() const
	{
		for (int i = 0; i < 2; i++)
			if (l->ep[i].tp->sk_state != TCP_ESTABLISHED || (l->ep[i].tp->sk_shutdown_bits & RCV_SHUTDOWN))
				return true;
		return false;
	}

	// After every segment: both endpoints consistent and the data intact.
	bool check(const char *what)
	{
		for (int i = 0; i < 2 && failure.empty(); i++) {
			std::string c = l->check(i);
			if (c.empty())
				c = queues(l->ep[i].tp);
			if (c.empty() && l->ep[i].bad_data)
				c = "delivered data corrupted";
			if (c.empty() && !l->failures.empty())
				c = l->failures;
			if (!c.empty())
				failure = std::string(what) + " (segment " + std::to_string(injected) + ", episode from " +
					  std::to_string(episode_start) + "), endpoint " +
					  std::to_string(i) + ": " + c;
		}
		return failure.empty();
	}

	// A segment the peer of `to` could send now.
	WireSeg valid(int to)
	{
		const struct tcp_sock *rx = l->ep[to].tp, *peer = l->ep[1 - to].tp;
		WireSeg w;
		w.flags = TCPH_ACK;
		w.ack = peer->rcv_nxt;
		u32 win = peer->rcv_wnd_sent >> peer->rx_opt.own_wscale;
		w.window = (u16)(win < 0xffff ? win : 0xffff);
		u32 hi = l->ep[1 - to].highest_sent;
		// Data the peer sent and may still resend, or a pure ACK.
		u32 lo = rx->rcv_nxt - std::min<u32>(rx->rcv_nxt - stream_base(1 - to), 4000);
		if (after(hi, lo) && g.pct(60)) {
			w.seq = lo + g.below(hi - lo);
			u32 len = std::min<u32>(hi - w.seq, 1 + g.below(1448));
			data(w, 1 - to, len);
			if (g.pct(30))
				w.flags |= TCPH_PSH;
		} else {
			w.seq = peer->send_next;
		}
		if (o_.timestamps)
			w.options = ts(now(1 - to) - g.below(3), peer->rx_opt.ts_to_echo);
		return w;
	}

	// Mutates a valid segment, then takes back only what no peer could
	// be told apart from a real one by: forged data, ACKs, SACKs or time
	// stamps a true peer could send would break the stream for good, and
	// no engine can refuse them.
	Forged mutate(int to)
	{
		Forged f{valid(to), to};
		WireSeg &w = f.w;
		const struct tcp_sock *rx = l->ep[to].tp;
		unsigned n = 1 + g.below(3);
		for (unsigned k = 0; k < n; k++) {
			switch (g.below(10)) {
			case 0: // flags
				w.flags = g.pct(50) ? (u8)g.next() : (u8)(w.flags ^ (1u << g.below(8)));
				break;
			case 1: { // sequence near and far from the window
				static const s32 far[] = {-(1 << 30), 1 << 30, INT32_MIN, -65536, 65536, 1 << 20};
				u32 edge = rx->rcv_wnd_base + rx->rcv_wnd_sent;
				switch (g.below(4)) {
				case 0: w.seq = rx->rcv_nxt + (u32)(s32)(g.below(6000) - 3000); break;
				case 1: w.seq = edge + (u32)(s32)(g.below(5) - 2); break;
				case 2: w.seq = rx->rcv_nxt + (u32)far[g.below(6)]; break;
				default: w.seq = g.next(); break;
				}
				if (!w.data.empty())
					data(w, 1 - to, (u32)w.data.size());
				break;
			}
			case 2: { // ACK numbers near and far from what was sent
				switch (g.below(5)) {
				case 0: w.ack = rx->send_unacked - g.below(70000); break;
				case 1: w.ack = rx->send_next + g.below(70000); break;
				case 2: w.ack = rx->send_unacked + (1u << 31); break;
				case 3: w.ack = rx->send_unacked + g.below(rx->send_next - rx->send_unacked + 1); break;
				default: w.ack = g.next(); break;
				}
				break;
			}
			case 3: // data offsets 0-15
				w.doff = (u8)g.below(16);
				break;
			case 4:
				options(w);
				break;
			case 5:
				sack(w, rx);
				break;
			case 6: // an old time stamp: PAWS fails
				if (o_.timestamps)
					w.options = ts(now(1 - to) - 1000 - g.below(1u << 31), g.next());
				break;
			case 7: // urgent pointers, within the data or far past it
				w.flags |= TCPH_URG;
				w.urg = g.pct(50) ? (u16)g.below((u32)w.data.size() + 2) : (u16)g.next();
				break;
			case 8: // payload lengths
				if (g.pct(50) && !w.data.empty())
					w.data.resize(g.below((u32)w.data.size()));
				else
					w.data.resize(w.data.size() + g.below(3000), (u8)g.next());
				break;
			default: // window
				w.window = g.pct(30) ? 0 : (u16)g.next();
				break;
			}
		}
		return f;
	}

	std::vector<unsigned> skip; // TCP_FUZZ_SKIP=n,m,...: segments not sent, to cut a failure down
	// Tamed as the receiver stands when it arrives: a segment held back
	// may have come into the window meanwhile.
	void inject(Forged f)
	{
		injected++;
		if (std::find(skip.begin(), skip.end(), injected) != skip.end())
			return;
		defang(f);
		// TCP_FUZZ_TRACE=1 lists the segments, to cut a failure down.
		if (trace) {
			const struct tcp_sock *rx = l->ep[f.to].tp;
			printf("#%u to %d seq %+d ack %+d flags %02x doff %u win %u urg %u opts", injected, f.to,
			       (int)(f.w.seq - rx->rcv_nxt), (int)(f.w.ack - rx->send_unacked), f.w.flags, f.w.doff,
			       f.w.window, f.w.urg);
			for (u8 b : f.w.options)
				printf(" %u", b);
			printf(" data %zu [una %u nxt %u rcv %u edge %+d]\n", f.w.data.size(), rx->send_unacked,
			       rx->send_next, rx->rcv_nxt, (int)(rx->rcv_wnd_base + rx->rcv_wnd_sent - rx->rcv_nxt));
		}
		if (trace)
			dump_ofo(f.to);
		l->inject(f.to, f.w);
		if (trace)
			dump_ofo(f.to);
	}
	void dump_ofo(int i)
	{
		struct tcp_sock *tp = l->ep[i].tp;
		printf("  ofo %d (rcv_nxt %u, rmem %d, pruned %d):", i, tp->rcv_nxt, atomic_read(&tp->sk_rmem_alloc),
		       l->counter(i, PruneCalled));
		for (struct sk_buff *skb = skb_peek(&tp->ooo_queue); skb;
		     skb = skb->next == (struct sk_buff *)&tp->ooo_queue ? nullptr : skb->next)
			printf(" [%u,%u)", TCP_SKB_CB(skb)->seg_start, TCP_SKB_CB(skb)->seg_end);
		printf("\n");
	}

private:
	Options o_;
	u32 loss_ppm_;
	Link::StateRcv state_rcv_;
	unsigned pause[2] = {};

	u32 stream_base(int i) const { return (i ? o_.iss_b : o_.iss_a) + 1; }
	u32 now(int i) const { return tcp_time_stamp_in(l->ep[i].env); }

	// len bytes of endpoint i's stream at w.seq.
	void data(WireSeg &w, int i, u32 len)
	{
		w.data.resize(len);
		for (u32 k = 0; k < len; k++)
			w.data[k] = pattern((u32)(w.seq + k - stream_base(i)));
	}

	static std::vector<u8> ts(u32 val, u32 ecr)
	{
		std::vector<u8> o = {1, 1, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0};
		put32(&o[4], val);
		put32(&o[8], ecr);
		return o;
	}

	// Option bytes random, cut short, of length 0 or 1, running past the
	// header, or the SYN-only ones with values out of range.
	void options(WireSeg &w)
	{
		std::vector<u8> &o = w.options;
		switch (g.below(7)) {
		case 0:
			o.resize(g.below(41));
			for (auto &b : o)
				b = (u8)(g.pct(30) ? g.below(9) : g.next());
			break;
		case 1:
			if (!o.empty())
				o.resize(g.below((u32)o.size()));
			break;
		case 2:
			o.insert(o.begin() + g.below((u32)o.size() + 1), {(u8)(2 + g.below(7)), (u8)g.below(2)});
			break;
		case 3:
			o.insert(o.end(), {(u8)(2 + g.below(7)), (u8)(40 + g.below(216))});
			break;
		case 4:
			o.insert(o.end(), {1, 3, 3, (u8)(15 + g.below(241))});
			break;
		case 5:
			o.insert(o.end(), {2, 4, 0, (u8)g.below(2)});
			break;
		default:
			if (!o.empty())
				o[g.below((u32)o.size())] ^= (u8)(1u << g.below(8));
			break;
		}
	}

	// SACK blocks beyond send_next, below the acknowledged edge,
	// descending, overlapping, empty, D-SACKs for data never sent.
	void sack(WireSeg &w, const struct tcp_sock *rx)
	{
		u32 una = rx->send_unacked, nxt = rx->send_next, span = nxt - una + 1;
		unsigned nb = g.below(5);
		std::vector<u8> o = {1, 1, 5, (u8)(2 + 8 * nb)};
		for (unsigned b = 0; b < nb; b++) {
			u32 s, e;
			switch (g.below(7)) {
			case 0: s = nxt + g.below(5000); e = s + 1 + g.below(3000); break;
			case 1: s = una - 1 - g.below(5000); e = s + 1 + g.below(3000); break;
			case 2: s = una + g.below(span); e = s - g.below(3000); break;
			case 3: s = una + g.below(span); e = nxt + 1 + g.below(3000); break;
			case 4: s = una + g.below(span); e = s + g.below(span); break;
			case 5: s = g.next(); e = g.next(); break;
			default: s = nxt + (1u << 30); e = s + 1448; break;
			}
			u8 blk[8];
			put32(blk, s);
			put32(blk + 4, e);
			o.insert(o.end(), blk, blk + 8);
		}
		if (g.pct(20) && o.size() > 4)
			o.resize(4 + g.below((u32)o.size() - 4));
		if (o_.timestamps && g.pct(70))
			o.insert(o.begin(), w.options.begin(), w.options.end());
		w.options = o;
	}

	// Keeps the forgery to what a true peer could not have sent: data
	// that is not the peer's stream, ACKs or SACKs of what the peer never
	// received, time stamps from its future and sequence numbers past what
	// it sent (an accepted window update or RST from there is as good as
	// the peer's own) are moved far out of the window instead.
	void defang(Forged &f)
	{
		WireSeg &w = f.w;
		const int peer = 1 - f.to;
		const struct tcp_sock *rx = l->ep[f.to].tp, *ptp = l->ep[peer].tp;
		while (w.options.size() % 4)
			w.options.push_back(TCPOPT_EOL);
		if (w.options.size() > 40)
			w.options.resize(40);
		std::vector<u8> img(20, 0);
		img.insert(img.end(), w.options.begin(), w.options.end());
		img.insert(img.end(), w.data.begin(), w.data.end());
		unsigned hlen = w.doff ? w.doff * 4u : 20u + (unsigned)w.options.size();
		bool framed = hlen >= 20 && hlen <= img.size();
		if (framed) {
			// Walk the options as a receiver does and tame the claims.
			for (unsigned i = 20; i < hlen;) {
				u8 kind = img[i];
				if (kind == TCPOPT_EOL)
					break;
				if (kind == TCPOPT_NOP) {
					i++;
					continue;
				}
				if (i + 1 >= hlen || img[i + 1] < 2 || i + img[i + 1] > hlen)
					break;
				u8 len = img[i + 1];
				if (kind == TCPOPT_TIMESTAMP && len == TCPOLEN_TIMESTAMP && after(get32(&img[i + 2]), now(peer)))
					put32(&img[i + 2], now(peer));
				if (kind == TCPOPT_SACK)
					for (unsigned b = i + 2; b + 8 <= i + len; b += 8) {
						u32 e = get32(&img[b + 4]);
						if (after(e, ptp->rcv_nxt) && !after(e, rx->send_next))
							put32(&img[b + 4], ptp->rcv_nxt);
					}
				i += len;
			}
			w.options.assign(img.begin() + 20, img.begin() + 20 + (long)w.options.size());
			w.data.assign(img.begin() + 20 + (long)w.options.size(), img.end());
		}
		// A FIN sent is as real as the data before it.
		u32 sent_end = l->ep[f.to].highest_sent;
		if (fin_sent[f.to] && after(fin_seq[f.to] + 1, sent_end))
			sent_end = fin_seq[f.to] + 1;
		if ((w.flags & TCPH_ACK) && after(w.ack, ptp->rcv_nxt) && !after(w.ack, sent_end))
			w.ack = ptp->rcv_nxt;
		// What the receiver takes as data, and whether it is the stream.
		bool stream = framed;
		if (framed) {
			u32 len = (u32)img.size() - hlen;
			if (after(w.seq + len, l->ep[peer].highest_sent) && len)
				stream = false;
			for (u32 k = 0; stream && k < len; k++)
				stream = img[hlen + k] == pattern((u32)(w.seq + k - stream_base(peer)));
		}
		// The next expected segment is taken even past a closed window.
		u32 edge = rx->rcv_wnd_base + rx->rcv_wnd_sent;
		if (before(edge, rx->rcv_nxt))
			edge = rx->rcv_nxt;
		bool reachable = !after(w.seq, edge + 1) && after(w.seq + (u32)img.size() + 1, rx->rcv_nxt - 70000);
		bool from_future = after(w.seq, l->ep[peer].highest_sent);
		// Most forged closes go where they are refused, so that the
		// episodes last.
		bool closes = w.flags & (TCPH_RST | TCPH_SYN | TCPH_FIN);
		// Data past a FIN the receiver took is no peer's: the engine
		// must refuse it, so it stays in reach.
		bool past_fin = framed && fin_sent[peer] && fin_read[f.to] && img.size() > hlen &&
				after(w.seq + (u32)img.size() - hlen, fin_seq[peer]);
		if (reachable && !past_fin && (!stream || from_future || (closes && g.pct(refuse_closes_pct))))
			w.seq += 1u << 30;
	}
};

// One run of a fuzz target: the seed and the connection's options.
struct Seed {
	u32 seed;
	bool sack, timestamps;
	u32 loss_ppm;
	bool ecn = false;
};

inline Options seed_options(const Seed &s)
{
	Options o;
	o.sack = s.sack;
	o.timestamps = s.timestamps;
	o.ecn = s.ecn;
	o.rcvbuf = o.sndbuf = 64 * 1024;
	return o;
}

// TCP_FUZZ_SEED_OFFSET=n runs other seeds the same way.
inline u32 seed_value(const Seed &s)
{
	const char *offset = getenv("TCP_FUZZ_SEED_OFFSET");
	return s.seed + (offset ? (u32)atoi(offset) : 0);
}

inline std::string seed_name(const ::testing::TestParamInfo<Seed> &i) { return "Seed" + std::to_string(i.param.seed); }

} // namespace tcpharness
