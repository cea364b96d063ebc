// The TCP engine between two endpoints over an in-memory link: 16 MB with
// MSS 1448 and no loss, per data segment (both ends and the ACK), and
// the same with 1 % loss and SACK, per delivered segment. The endpoints
// start as a handshake with time stamps, SACK and window scaling leaves
// them; delayed ACKs go at the end of each round and a round in which
// no segment crosses the link stands for the retransmission time-out.
#include <kavix/bench.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/rtmsg.h>
#include <net/tcp.h>
#include <net/dst.h>
#include "../net/tcp_endpoint.h"

namespace {

constexpr unsigned kWire = 2048;
// The link's drops, drawn before the clock starts: more than a transfer's
// data segments, retransmissions included, take.
constexpr unsigned kDraws = 1 << 15;

struct Wire {
	struct sk_buff *q[kWire];
	unsigned head, tail;
};

struct Bench {
	struct tcp_sock *ep[2];
	Wire wire[2]; // towards endpoint i
	u32 seed;
	u32 loss_ppm;
	u32 drop[kDraws / 32]; // bit i: the i-th data segment sent is lost
	unsigned draws, dropped;
	unsigned next_drop; // the draw the table loses next, found ahead
	u32 to_send, written, delivered; // bytes: a transfer stays below 4 GB
	bool bad;
};

Bench *cur;
struct dst_entry route;

u32 random_ppm(Bench *b)
{
	b->seed = b->seed * 1103515245 + 12345;
	return (b->seed >> 8) % 1000000;
}

// The first draw from `from` on that the table loses, the table read
// round and round as the draws go past its end; ~0u for a table that
// loses none. A word at a time: it runs in the timed loop, once a drop.
unsigned drop_from(const Bench *b, unsigned from)
{
	unsigned first = from % kDraws / 32; // the word `from` falls in
	u32 word = b->drop[first] & (~0u << (from % 32));
	for (unsigned k = 0; k <= kDraws / 32; k++) {
		if (word)
			return from - from % kDraws + (first + k) * 32 + __builtin_ctz(word);
		word = b->drop[(first + k + 1) % (kDraws / 32)];
	}
	return ~0u;
}

// The segment the table loses: its draw is the one found ahead, and the
// next is found now. Out of line, as one segment in a hundred comes here.
noinline int drop(struct sk_buff *skb)
{
	cur->next_drop = drop_from(cur, cur->draws);
	cur->dropped++;
	kfree_skb(skb);
	return 0;
}

// A buffer dropped goes to kfree_skb, whose destructor call gives its
// owner the memory back, as the orphaning of one carried does; that
// orphaning comes last, so that nothing but the buffer is kept across
// its call. A data segment's draw is a compare with the drop known ahead.
int bench_xmit(struct sk_buff *skb, int)
{
	Bench *b = cur;
	Wire *w = &b->wire[0];
	if (skb->owner_sock == b->ep[0]) {
		if (b->loss_ppm && skb->len > tcp_hdr_len(tcp_hdr(skb)) && b->draws++ == b->next_drop)
			return drop(skb);
		w = &b->wire[1];
	}
	if (w->tail - w->head == kWire) {
		kfree_skb(skb);
		return 0;
	}
	w->q[w->tail++ % kWire] = skb;
	skb_orphan(skb);
	return 0;
}

void no_check(struct sock *, int, struct sk_buff *) {}
void no_event(struct sock *) {}
void no_data(struct sock *, int) {}

const struct inet_connection_sock_af_ops bench_ops = {
	.queue_xmit = bench_xmit,
	.send_check = no_check,
	.net_header_len = 20,
	.sockaddr_len = 16,
};

struct tcp_sock *endpoint(u32 iss, u32 peer_iss)
{
	auto *tp = static_cast<struct tcp_sock *>(kzalloc(sizeof(struct tcp_sock), GFP_KERNEL));
	if (!tp)
		return nullptr;
	// Buffers freed on the wire give no write space back to wake anyone.
	sock_set_flag(tp, SOCK_USE_WRITE_QUEUE);
	tcptest::establish(tp, {iss, peer_iss, true, true, true, false, 1500, 256 * 1024, 256 * 1024, &route,
				&bench_ops, no_event, no_data});
	tcp_init_congestion_control(tp);
	return tp;
}

void release(struct tcp_sock *tp)
{
	if (!tp)
		return;
	tcp_engine_release_sock(tp);
	kfree(tp);
}

void deliver(int to)
{
	// Only the other endpoint adds to this wire, and it does not run
	// while this one takes its segments: the ends are read once.
	Wire &w = cur->wire[to];
	struct tcp_sock *tp = cur->ep[to];
	unsigned tail = w.tail;
	for (unsigned head = w.head; head != tail; head++) {
		struct sk_buff *skb = w.q[head % kWire];
		const struct tcphdr *th = tcp_hdr(skb);
		struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
		tcb->seg_start = ntohl(th->seq);
		tcb->seg_end = tcb->seg_start + skb->len - tcp_hdr_len(th) + !!(th->flags & TCPH_FIN);
		tcb->ack_value = ntohl(th->ack_seq);
		tcb->tcp_flags = 0;
		skb->checksum_state = CHECKSUM_UNNECESSARY;
		tcp_rcv_established(tp, skb, th, skb->len);
	}
	w.head = tail;
}

void write(struct tcp_sock *tp)
{
	struct sock *sk = tp;
	Bench *b = cur;
	unsigned mss = tcp_current_mss(sk, 1);
	bool queued = false;
	while (b->to_send && sk->sk_wmem_queued < sk->sk_send_limit) {
		unsigned len = b->to_send < mss ? b->to_send : mss;
		// As the send calls allocate: the pair's companion is the transmit clone.
		struct sk_buff *skb = alloc_skb_fclone(272 + len, GFP_KERNEL);
		if (!skb)
			break;
		skb_reserve(skb, 272);
		memset(skb_put(skb, len), (u8)(b->written >> 10), len);
		// The fields the send call sets: the allocation has cleared the
		// rest of the control block already.
		struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
		tcb->tcp_flags = TCPH_ACK;
		tcb->sack_state = 0;
		tcb->sent_at = 0;
		tcb->seg_start = tp->write_end;
		tcb->seg_end = tcb->seg_start + len;
		skb_shinfo(skb)->gso_segs = 1;
		tcp_queue_skb(sk, skb);
		b->written += len;
		b->to_send -= len;
		queued = true;
	}
	if (queued)
		__tcp_push_pending_frames(sk, mss, tp->nagle_flags);
}

void read(struct tcp_sock *tp)
{
	struct sock *sk = tp;
	Bench *b = cur;
	struct sk_buff *skb;
	bool any = false;
	while ((skb = __skb_dequeue(&sk->sk_receive_queue))) {
		// Each segment is filled with its offset's kilobyte, and each
		// buffer here starts one as it was sent (none is cut: the sizes
		// never change): its first byte tells its place.
		if (skb->len && skb->data[0] != (u8)(b->delivered >> 10))
			b->bad = true;
		b->delivered += skb->len;
		tp->read_upto += skb->len;
		kfree_skb(skb);
		any = true;
	}
	if (any) {
		tcp_rcv_space_adjust(sk);
		s32 open = (s32)(tp->rcv_wnd_base + tp->rcv_wnd_sent - tp->rcv_nxt);
		u32 now_win = __tcp_select_window(sk);
		if (now_win && (open <= 0 || now_win >= 2 * (u32)open))
			tcp_send_ack(sk);
	}
}

Bench *prepare(u32 loss_ppm)
{
	Bench *b = static_cast<Bench *>(kzalloc(sizeof(Bench), GFP_KERNEL));
	if (!b)
		return nullptr;
	b->seed = 7;
	b->loss_ppm = loss_ppm;
	for (unsigned i = 0; loss_ppm && i < kDraws; i++)
		if (random_ppm(b) < loss_ppm)
			b->drop[i / 32] |= 1u << (i % 32);
	b->next_drop = loss_ppm ? drop_from(b, 0) : ~0u;
	return b;
}

// Moves bytes from endpoint 0 to 1 over b's link, and frees b; false
// when it stalls for good.
bool transfer(Bench *b, u32 bytes, unsigned *segments)
{
	cur = b;
	b->to_send = bytes;
	b->ep[0] = endpoint(1000, 50000);
	b->ep[1] = endpoint(50000, 1000);
	bool ok = b->ep[0] && b->ep[1];
	if (ok) {
		for (int i = 0; i < 2; i++)
			tcptest::learn_peer(b->ep[i], b->ep[1 - i], true);
	}
	unsigned idle = 0;
	while (ok && (b->delivered < bytes || b->ep[0]->packets_out)) {
		unsigned crossed = b->wire[0].tail + b->wire[1].tail;
		write(b->ep[0]);
		deliver(1);
		read(b->ep[1]);
		// The delayed-ACK timer's part: what is owed goes now.
		if (inet_csk(b->ep[1])->ack.ack_sched & ICSK_ACK_SCHED)
			tcp_send_ack(b->ep[1]);
		deliver(0);
		// No segment crossed the link: only a timer can move anything
		// now, the retransmission time-out's part. A round whose
		// segments moved neither the data delivered nor send_unacked is
		// no stall: its duplicate ACKs may just have sent the fast
		// retransmission, which a time-out would send again.
		if (b->wire[0].tail + b->wire[1].tail == crossed) {
			struct sock *sk = b->ep[0];
			if (++idle > 20 || !b->ep[0]->packets_out) {
				ok = false;
				break;
			}
			if (tcp_use_frto(sk))
				tcp_enter_frto(sk);
			else
				tcp_enter_loss(sk, 0);
			(void)tcp_retransmit_skb(sk, tcp_write_queue_head(sk));
		} else {
			idle = 0;
		}
	}
	*segments = b->delivered / 1448;
	ok = ok && b->delivered == bytes && !b->bad;
	// Each data segment the link drops goes again once, and nothing
	// else goes twice: a time-out that came early would resend what is
	// still on its way.
	unsigned needed = (bytes + 1447) / 1448;
	ok = ok && (!b->loss_ppm || b->draws == needed + b->dropped);
	for (int w = 0; w < 2; w++)
		while (b->wire[w].head != b->wire[w].tail)
			kfree_skb(b->wire[w].q[b->wire[w].head++ % kWire]);
	release(b->ep[0]);
	release(b->ep[1]);
	kfree(b);
	cur = nullptr;
	return ok;
}

} // namespace

KBENCH_THREADS(tcp)
{
	route.metrics[RTAX_MTU - 1] = 1500;
	struct {
		const char *what;
		u32 loss_ppm;
		u64 bound_milli;
	} runs[] = {
		{"16 MB, no loss, instructions per segment", 0, 1500000},
		{"16 MB, 1 % loss with SACK, instructions per delivered segment", 10000, 2250000},
	};
	for (auto &r : runs) {
		unsigned segs = 0;
		Bench *b = prepare(r.loss_ppm);
		u64 t0 = bench_cycles();
		bool ok = b && transfer(b, 16u << 20, &segs);
		u64 cycles = bench_cycles() - t0;
		if (!ok || !segs) {
			printk(KERN_INFO "bench tcp %s: transfer failed\n", r.what);
			continue;
		}
		bench_report("tcp", r.what, segs, cycles);
		bench_target("tcp", r.what, bench_milli_instructions(cycles, segs), r.bound_milli, true);
	}
}
