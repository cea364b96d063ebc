// TCP's receive path fuzzed from the wire: a seeded generator sends a
// listener with a small backlog SYN floods past its table (cookies),
// handshake ACKs right and wrong, resets and SYNs for open requests,
// data and FINs to children accepted or not, segments to time-wait
// sockets and orphans, and mutated headers, while the children are
// accepted, written to and closed into FIN-WAIT-1/2 and time-wait with
// data unsent, and the clock is moved so SYN-ACK retransmissions, the
// FIN-WAIT-2 time, time-wait expiry and orphan aborts happen. Every
// segment the card is given must be sound and each answer what the
// socket the segment met must send; after each seed everything is
// closed, the clock run out, and no socket, open request, time-wait
// socket, buffer or socket memory may be left.
#include <kavix/selftest.h>
#include <kavix/net.h>
#include <kavix/netdevice.h>
#include <kavix/etherdevice.h>
#include <kavix/inetdevice.h>
#include <kavix/rtnetlink.h>
#include <kavix/string.h>
#include <kavix/slab.h>
#include <kavix/vmalloc.h>
#include <kavix/errno.h>
#include "../support/seeded_rng.h"
#include <kavix/delay.h>
#include <kavix/smp.h>
#include <kavix/init.h>
#include <kavix/timer.h>
#include <kavix/time.h>
#include <kavix/jiffies.h>
#include <kavix/seqlock.h>
#include <kavix/printk.h>
#include <kavix/sprintf.h>
#include <asm/uaccess.h>
#include <net/tcp_conn.h>
#include <net/sock.h>
#include <net/snmp.h>
#include <kavix/beancounter.h>
#include "net_env.h"
#include "tcp_wire.h"
#include "klog.h"

namespace {

constexpr const char *LADDR = "10.3.0.1", *PADDR = "10.3.0.2";
constexpr u16 LPORT = 80, CLOSED_PORT = 81, PEER_BASE = 30000;
constexpr int NPEERS = 24;

using rng = SeededRng;

// What the peer knows of one of its connections.
struct peer {
	u32 isn;	 // of its last SYN
	u32 syns[32];	 // the numbers of its recent SYNs, which a SYN-ACK must answer
	unsigned nsyns;
	u32 nxt;	 // its next number past the SYN
	u32 tsval;	 // its time stamp clock; 0: it sends none
	struct socket *child;
};

// What the card was given: every segment checked, those sent while a
// segment was being received kept as its answers, and per peer port the
// listener's first and next numbers as the peer would learn them.
struct {
	int total, malformed, stray_synacks;
	const char *first_bad;
	bool capture;
	unsigned capture_cpu; // another processor's timers send meanwhile
	int n;
	struct wire_out ans[16];
	struct {
		u32 isn, nxt;
		u32 acked; // the last number the listener's side acknowledged
		bool ack_seen;
	} seen[NPEERS];
} card;

struct peer *peers; // NPEERS of them

// Buffers taken for the run only: the image also boots in 16 MB.
constexpr size_t PROC_SIZE = 32768, SCRATCH_SIZE = 6000;
char *proc_buf, *scratch;

struct peer *peer_of(u16 port)
{
	return port >= PEER_BASE && port < PEER_BASE + NPEERS ? &peers[port - PEER_BASE] : nullptr;
}

void card_record(const struct wire_out &o)
{
	if (o.saddr != in_aton(LADDR) || o.daddr != in_aton(PADDR)) {
		card.malformed++;
		card.first_bad = card.first_bad ? card.first_bad : "addresses";
		return;
	}
	if (card.capture && card.capture_cpu == smp_processor_id() && card.n < (int)ARRAY_SIZE(card.ans))
		card.ans[card.n++] = o;
	struct peer *p = peer_of(o.dport);
	if (!p || o.sport != LPORT)
		return;
	auto &s = card.seen[o.dport - PEER_BASE];
	if ((o.flags & (TCPH_SYN | TCPH_ACK)) == (TCPH_SYN | TCPH_ACK)) {
		bool known = false;
		for (unsigned i = 0; i < p->nsyns && i < ARRAY_SIZE(p->syns); i++)
			known |= o.ack == p->syns[i] + 1;
		if (!known) {
			card.stray_synacks++;
			printk(KERN_ERR "tcp_wire_fuzz: SYN-ACK to %u acks %u, no SYN of the peer's\n", o.dport, o.ack);
		}
		s.isn = o.seq;
		s.nxt = o.seq + 1;
		return;
	}
	if ((o.flags & TCPH_ACK) && !(o.flags & TCPH_RST)) {
		s.acked = o.ack;
		s.ack_seen = true;
	}
	u32 end = o.seq + o.len + !!(o.flags & TCPH_FIN);
	if (!(o.flags & TCPH_RST) && after(end, s.nxt))
		s.nxt = end;
}

int card_xmit(struct sk_buff *skb, struct net_device *)
{
	struct wire_out o;
	const char *bad;
	if (wire_tcp_out(skb, &o, &bad)) {
		card.total++;
		if (bad) {
			if (!card.malformed++)
				card.first_bad = bad;
			printk(KERN_ERR "tcp_wire_fuzz: malformed segment: %s\n", bad);
		} else {
			card_record(o);
		}
	}
	kfree_skb(skb);
	return NETDEV_TX_OK;
}

void card_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->hard_start_xmit = card_xmit;
	dev->destructor = free_netdev;
	dev->tx_queue_len = 100;
	dev->features |= NETIF_F_VIRTUAL;
	static const u8 addr[ETH_ALEN] = {0x02, 0, 0, 0, 0x45, 1};
	memcpy(dev->address, addr, ETH_ALEN);
}

struct test_env *envp; // taken for the run, like the buffers
struct net_device *dev;
struct socket *listener;

// The segment received as the card's driver passes it up; what the
// stack sends before the receive is over (before bottom halves run
// again, so no timer's segment among them) is its answer.
void segment_in(const struct wire_seg &s)
{
	struct sk_buff *skb = tcp_segment_build(PADDR, LADDR, s);
	if (!skb)
		return;
	struct peer *p = s.dport == LPORT ? peer_of(s.sport) : nullptr;
	if (p && (s.flags & TCPH_SYN))
		p->syns[p->nsyns++ % ARRAY_SIZE(p->syns)] = s.seq;
	skb->dev = dev;
	skb->protocol = htons(ETH_P_IP);
	skb->packet_kind = PACKET_HOST;
	local_bh_disable();
	card.n = 0;
	card.capture_cpu = smp_processor_id();
	card.capture = true;
	ip_rcv(skb, dev, nullptr, dev);
	card.capture = false;
	local_bh_enable();
}

unsigned long mib(int c) { return snmp_fold_field(&envp->ns->net_ns->ipv4->mib_ext, c); }
unsigned long tcp_mib_of(int c) { return snmp_fold_field(&envp->ns->net_ns->ipv4->mib_tcp, c); }

// What the segment will meet, looked up as the receive path does.
struct target {
	enum class kind : u8 { none, request, fin_wait2_tw, time_wait, full } k;
	u32 rcv_next, send_next; // of a time-wait socket
	bool ts_on;
	u32 req_isn, req_own_isn;
	bool acceptq_full, young_many, table_full;
	int pending;
	int state; // of a full socket
};

struct target look_up(u16 port, u16 lport = LPORT)
{
	struct target t = {};
	local_bh_disable();
	struct sock_common *sc = tcp_v4_lookup_established(&envp->ve, in_aton(PADDR), htons(port), in_aton(LADDR),
							   htons(lport), dev->ifindex);
	if (sc && sc->sk_state == TCP_TIME_WAIT) {
		struct tcp_timewait_sock *tw = tcp_twsk(sc);
		t.k = tw->tw_substate == TCP_TIME_WAIT ? target::kind::time_wait : target::kind::fin_wait2_tw;
		t.rcv_next = tw->tw_rcv_next;
		t.send_next = tw->tw_send_next;
		t.ts_on = tw->tw_ts_on;
		tcp_tw_put(tw);
	} else if (sc) {
		t.k = target::kind::full;
		t.state = sc->sk_state;
		sock_put(static_cast<struct sock *>(sc));
	}
	if (listener && lport == LPORT) {
		struct sock *l = listener->sk;
		struct listen_sock *lopt = inet_csk(l)->accept_queue.syn_table;
		struct request_sock **prev;
		struct request_sock *req =
			t.k == target::kind::none ? inet_csk_search_req(l, &prev, htons(port), in_aton(PADDR), in_aton(LADDR))
						  : nullptr;
		if (req) {
			t.k = target::kind::request;
			t.req_isn = tcp_rsk(req)->peer_isn;
			t.req_own_isn = tcp_rsk(req)->own_isn;
		}
		t.acceptq_full = sk_acceptq_is_full(l);
		t.young_many = lopt->pending_young > 1;
		t.table_full = inet_csk_reqsk_queue_is_full(l);
		t.pending = lopt->pending;
	}
	local_bh_enable();
	return t;
}

// The answers a segment must get from what it met, where the rules say
// exactly; ANY where the outcome hangs on state the peer cannot see.
enum class expect : u8 { any, nothing, reset_at_ack, synack, ack_of_tw };

expect rule_for(const struct target &t, const struct wire_seg &s, bool listening, bool may_be_cookie)
{
	u8 f = s.flags;
	if (f & TCPH_RST)
		return expect::nothing;
	if (!listening)
		return expect::any;
	bool syn = f & TCPH_SYN, ack = f & TCPH_ACK;
	switch (t.k) {
	case target::kind::none:
		if (ack)
			return may_be_cookie && !syn ? expect::any : expect::reset_at_ack;
		if (syn)
			return t.acceptq_full && t.young_many ? expect::nothing : expect::synack;
		return expect::nothing;
	case target::kind::request:
		if (ack && s.ack != t.req_own_isn + 1)
			return expect::reset_at_ack;
		if (syn && !ack && s.seq == t.req_isn)
			return expect::synack;
		return expect::any;
	case target::kind::time_wait: {
		if (t.ts_on)
			return expect::any;
		u32 end = s.seq + syn + !!(f & TCPH_FIN) + s.datalen;
		if (s.seq == t.rcv_next && end == s.seq)
			return expect::nothing;
		if (syn && !ack && after(s.seq, t.rcv_next))
			return t.acceptq_full && t.young_many ? expect::nothing : expect::synack;
		return expect::ack_of_tw;
	}
	default:
		return expect::any;
	}
}

bool answers_fit(expect e, const struct target &t, const struct wire_seg &s)
{
	switch (e) {
	case expect::any:
		return true;
	case expect::nothing:
		return card.n == 0;
	case expect::reset_at_ack:
		return card.n == 1 && card.ans[0].flags == TCPH_RST && card.ans[0].seq == s.ack;
	case expect::synack:
		return card.n == 1 && card.ans[0].flags == (TCPH_SYN | TCPH_ACK) && card.ans[0].ack == s.seq + 1;
	case expect::ack_of_tw:
		return card.n == 1 && card.ans[0].flags == TCPH_ACK && card.ans[0].ack == t.rcv_next &&
		       card.ans[0].seq == t.send_next;
	}
	return false;
}

const char *expect_name(expect e)
{
	static const char *const names[] = {"any", "nothing", "a reset at its ACK", "a SYN-ACK", "time-wait's ACK"};
	return names[(int)e];
}

unsigned ts_option(u8 *o, u32 tsval)
{
	const u8 ts[12] = {TCPOPT_NOP,	      TCPOPT_NOP,	 TCPOPT_TIMESTAMP, TCPOLEN_TIMESTAMP,
			   (u8)(tsval >> 24), (u8)(tsval >> 16), (u8)(tsval >> 8), (u8)tsval,
			   0,		      0,		 0,		   0};
	memcpy(o, ts, sizeof(ts));
	return sizeof(ts);
}

// Options a peer's SYN may carry, some of them odd.
unsigned syn_options(rng &r, const struct peer &p, u8 *o)
{
	unsigned n = 0;
	if (r.pct(80)) {
		static const u16 odd[] = {0, 1, 64, 535, 65535};
		u16 mss = r.pct(80) ? (u16)(536 + r.below(1000)) : odd[r.below(ARRAY_SIZE(odd))];
		const u8 m[4] = {TCPOPT_MSS, TCPOLEN_MSS, (u8)(mss >> 8), (u8)mss};
		memcpy(o + n, m, 4);
		n += 4;
	}
	if (r.pct(30)) {
		const u8 w[4] = {TCPOPT_NOP, TCPOPT_WINDOW, TCPOLEN_WINDOW, (u8)r.below(17)};
		memcpy(o + n, w, 4);
		n += 4;
	}
	if (r.pct(30)) {
		const u8 sp[4] = {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_SACK_PERM, TCPOLEN_SACK_PERM};
		memcpy(o + n, sp, 4);
		n += 4;
	}
	if (p.tsval)
		n += ts_option(o + n, p.tsval);
	return n;
}

int read_some(struct socket *s)
{
	struct kvec v = {scratch, 2000};
	struct msghdr m = {};
	return kernel_recvmsg(s, &m, &v, 1, v.iov_len, MSG_DONTWAIT);
}

// The first peer from idx on whose connection is of the kind; idx
// without one.
template <typename Fn> unsigned pick(unsigned idx, Fn fits)
{
	for (unsigned i = 0; i < NPEERS; i++) {
		unsigned j = (idx + i) % NPEERS;
		if (fits(look_up((u16)(PEER_BASE + j))))
			return j;
	}
	return idx;
}

unsigned pick(unsigned idx, target::kind k)
{
	return pick(idx, [k](const struct target &t) { return t.k == k; });
}

struct fuzz_row {
	u32 seed;
	int backlog;
	int steps;
	int max_orphans; // the orphan limit while the seed runs
	int fin_timeout; // seconds
};

// Seeds, each with its listener's backlog and the orphan and FIN-WAIT-2
// limits: a tiny backlog floods the table and queue at once, the low
// orphan limit kills orphans for memory, a FIN-WAIT-2 time under the
// time-wait length resets instead of waiting.
constexpr fuzz_row rows[] = {
	{1, 2, 700, 8192, 60},
	{7, 1, 700, 1, 90},
	{42, 4, 700, 8192, 20},
	{1234, 3, 700, 2, 75},
};


// Objects in use of a cache, from the run's own /proc mount.
long slab_in_use(struct kmem_cache *c) { return slab_in_use(c, "/tcpwire-proc/slabinfo", proc_buf, PROC_SIZE); }

struct kmem_cache *skb_cache, *req_cache;

struct leak_counts {
	int tw, orphans, socks, mem;
	long reqs, skbs, tw_socks;
};

struct leak_counts leak_counts_now()
{
	return {tcp_tw_count(),
		atomic_read(&tcp_orphan_count),
		atomic_read(&tcp_sockets_allocated),
		atomic_read(&tcp_memory_allocated),
		slab_in_use(req_cache),
		slab_in_use(skb_cache),
		slab_in_use(tcp_prot.twsk_prot->twsk_slab)};
}

struct socket *listen_on(u16 port, int backlog)
{
	struct socket *s = nullptr;
	int err = 0;
	in_env(envp, [&] {
		err = sock_create(AF_INET, SOCK_STREAM, 0, &s);
		if (err)
			return;
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_port = htons(port);
		err = s->ops->bind(s, (struct sockaddr *)&sin, sizeof(sin));
		if (!err)
			err = s->ops->listen(s, backlog);
	});
	if (err && s) {
		sock_release(s);
		s = nullptr;
	}
	return s;
}

// A segment from the peer's port with no options or data.
void plain_in(u16 sport, u32 seq, u32 ack, u8 flags)
{
	struct wire_seg s = {};
	s.sport = sport;
	s.dport = LPORT;
	s.seq = seq;
	s.ack = ack;
	s.flags = flags;
	segment_in(s);
}

// Segments to a time-wait socket of each kind, one made per case: a
// connection the listener's side closed first, its FIN acknowledged
// (FIN-WAIT-2 kept as time-wait) and then the peer's FIN (time-wait
// proper). No reset is ever answered; an acceptable one ends it.
void time_wait_cases(struct selftest_ctx *__kt)
{
	enum class after_it : u8 { stays, gone, request };
	static const struct {
		bool peer_fin; // the peer's FIN came: time-wait proper
		u8 flags;
		s32 off; // from the next number time-wait expects
		u8 answer; // flags of the one answer, 0 for none
		after_it then;
		int times = 1; // the segment sent again and again, answered alike
	} cases[] = {
		{false, TCPH_RST, 0, 0, after_it::gone},
		{false, TCPH_RST, 100000, 0, after_it::stays},
		{false, TCPH_RST | TCPH_ACK, -1, 0, after_it::stays},
		{false, TCPH_ACK | TCPH_PSH, 100000, TCPH_ACK, after_it::stays},
		{false, TCPH_ACK, 0, 0, after_it::stays, 3},
		{true, TCPH_RST, 0, 0, after_it::gone},
		{true, TCPH_RST, 100000, 0, after_it::stays},
		{true, TCPH_ACK, 0, 0, after_it::stays, 3},
		{true, TCPH_FIN | TCPH_ACK, -1, TCPH_ACK, after_it::stays},
		{true, TCPH_SYN, 100000, TCPH_SYN | TCPH_ACK, after_it::request},
		{true, TCPH_SYN, -100000, TCPH_ACK, after_it::stays},
	};
	int tw0 = tcp_tw_count();
	listener = listen_on(LPORT, 8);
	KT_EXPECT(listener != nullptr);
	if (!listener)
		return;
	u16 port = PEER_BASE;
	for (const auto &c : cases) {
		memset(peers, 0, NPEERS * sizeof(*peers));
		u32 isn = 1000000u * port;
		peers[0].syns[peers[0].nsyns++] = isn;
		plain_in(port, isn, 0, TCPH_SYN);
		KT_EXPECT(card.n == 1 && card.ans[0].flags == (TCPH_SYN | TCPH_ACK));
		u32 srv = card.ans[0].seq;
		plain_in(port, isn + 1, srv + 1, TCPH_ACK);
		struct socket *child = nullptr;
		KT_EXPECT(kernel_accept(listener, &child, O_NONBLOCK) == 0 && child);
		if (!child)
			continue;
		sock_release(child); // its FIN is srv + 1
		plain_in(port, isn + 1, srv + 2, TCPH_ACK);
		KT_EXPECT(look_up(port).k == target::kind::fin_wait2_tw);
		if (c.peer_fin) {
			plain_in(port, isn + 1, srv + 2, TCPH_FIN | TCPH_ACK);
			KT_EXPECT(card.n == 1 && card.ans[0].flags == TCPH_ACK && card.ans[0].ack == isn + 2);
		}
		struct target t = look_up(port);
		KT_EXPECT(t.k == (c.peer_fin ? target::kind::time_wait : target::kind::fin_wait2_tw));
		u32 seq = t.rcv_next + (u32)c.off;
		if (c.flags & TCPH_SYN)
			peers[0].syns[peers[0].nsyns++] = seq;
		int tws = tcp_tw_count();
		bool fit = true;
		for (int i = 0; i < c.times; i++) {
			plain_in(port, seq, srv + 2, c.flags);
			fit = fit && (c.answer ? card.n == 1 && card.ans[0].flags == c.answer : card.n == 0);
		}
		// The socket itself is counted until it goes.
		fit = fit && tcp_tw_count() == tws - (c.then == after_it::stays ? 0 : 1);
		if (fit && c.answer == TCPH_ACK)
			fit = card.ans[0].ack == t.rcv_next && card.ans[0].seq == t.send_next;
		if (fit && c.answer == (TCPH_SYN | TCPH_ACK))
			fit = card.ans[0].ack == seq + 1;
		target::kind then = look_up(port).k;
		fit = fit && then == (c.then == after_it::stays ? t.k
				      : c.then == after_it::gone ? target::kind::none
								 : target::kind::request);
		if (!fit)
			printk(KERN_ERR "tcp_wire_fuzz: time-wait case flags %02x off %d (%s): %d answers, first %02x, then %d\n",
			       c.flags, c.off, c.peer_fin ? "time-wait" : "FIN-WAIT-2", card.n, card.n ? card.ans[0].flags : 0,
			       (int)then);
		KT_EXPECT(fit);
		port++;
	}
	sock_release(listener);
	listener = nullptr;
	clock_forward(2 * TCP_TIMEWAIT_LEN, 5 * HZ);
	KT_EXPECT_EQ(tcp_tw_count(), tw0);
}

// A connection of the listener's closed by its side, the peer's ACK of
// its FIN taking it to FIN-WAIT-2: what is left of it. The child is the
// beancounter's, as a container's would be.
struct closed {
	target::kind k;
	u32 isn, srv;
};
struct closed close_one(struct selftest_ctx *__kt, u16 port, struct user_beancounter *ub)
{
	struct closed c = {target::kind::full, 1000000u * port, 0};
	plain_in(port, c.isn, 0, TCPH_SYN);
	KT_EXPECT(card.n == 1 && card.ans[0].flags == (TCPH_SYN | TCPH_ACK));
	c.srv = card.ans[0].seq;
	struct user_beancounter *saved = set_exec_ub(ub);
	plain_in(port, c.isn + 1, c.srv + 1, TCPH_ACK);
	set_exec_ub(saved);
	struct socket *child = nullptr;
	KT_EXPECT(kernel_accept(listener, &child, O_NONBLOCK) == 0 && child);
	if (!child)
		return c;
	KT_EXPECT(child->sk->sk_ub_charge.bc == ub);
	sock_release(child);
	plain_in(port, c.isn + 1, c.srv + 2, TCPH_ACK);
	c.k = look_up(port).k;
	return c;
}

// The limits on time-wait sockets: the host's number, and per beancounter
// a number and a share of its kmemsize. A close past a limit leaves no
// time-wait socket, says so with the beancounter's id, and the peer's
// late segment is answered with a reset; the others are not held back.
void time_wait_limits(struct selftest_ctx *__kt)
{
	struct user_beancounter *host = get_ub0(), *few = get_beancounter_byuid(4231, 1),
				*small = get_beancounter_byuid(4232, 1);
	KT_EXPECT(few && small);
	if (!few || !small) {
		put_beancounter(few);
		put_beancounter(small);
		return;
	}
	listener = listen_on(LPORT, 8);
	KT_EXPECT(listener != nullptr);
	int tw0 = tcp_tw_count(), host0 = host->tw_count, saved_max = tcp_death_row.max_buckets,
	    saved_ub = sysctl_tcp_max_tw_buckets_ub, saved_fraction = sysctl_tcp_max_tw_kmem_fraction;
	long objects0 = slab_in_use(tcp_prot.twsk_prot->twsk_slab);
	long objuse = kmem_cache_objuse(tcp_prot.twsk_prot->twsk_slab);
	struct ub_resource saved_kmem;
	{
		// Room for one socket's share at the lowest fraction: the second
		// is refused. Its connections still fit.
		SpinIrqSaveGuard g(&small->lock);
		saved_kmem = small->parms[UB_KMEMSIZE];
		small->parms[UB_KMEMSIZE].limit = small->parms[UB_KMEMSIZE].barrier = 1024 * (unsigned long)(objuse - 1);
	}
	static const struct {
		int set; // 0: the host's limit, 1: per beancounter, 2: kmemsize share
		int who; // 0: host, 1: few, 2: small
		bool refused;
	} cases[] = {
		{0, 0, true},  {0, 1, true},  // the host full: everyone is refused
		{1, 1, false}, {1, 1, true},  // one each
		{1, 0, false}, {1, 2, false}, // the others not held back
		{2, 2, true},  {2, 1, false}, {2, 0, false},
	};
	u16 port = PEER_BASE + 12;
	for (const auto &c : cases) {
		tcp_death_row.max_buckets = c.set == 0 ? tcp_tw_count() : saved_max;
		sysctl_tcp_max_tw_buckets_ub = c.set == 1 ? 1 : saved_ub;
		sysctl_tcp_max_tw_kmem_fraction = c.set == 2 ? 1 : saved_fraction;
		struct user_beancounter *ub = c.who == 0 ? host : c.who == 1 ? few : small;
		char line[64];
		snprintf(line, sizeof(line), "TCP: time wait bucket table overflow (CT%u)", ub->id);
		int logged = kt_log_count(line), count = ub->tw_count, tws = tcp_tw_count();
		struct closed cl = close_one(__kt, port, ub);
		bool fit = cl.k == (c.refused ? target::kind::none : target::kind::fin_wait2_tw) &&
			   kt_log_count(line) == logged + (c.refused ? 1 : 0) && ub->tw_count == count + !c.refused &&
			   tcp_tw_count() == tws + !c.refused;
		// The peer's FIN finds a reset, or the time-wait socket's ACK.
		plain_in(port, cl.isn + 1, cl.srv + 2, TCPH_FIN | TCPH_ACK);
		fit = fit && card.n == 1 && card.ans[0].flags == (c.refused ? TCPH_RST : TCPH_ACK);
		if (!fit)
			printk(KERN_ERR "tcp_wire_fuzz: time-wait limit %d for %u: left %d, %d answers, first %02x\n", c.set,
			       ub->id, (int)cl.k, card.n, card.n ? card.ans[0].flags : 0);
		KT_EXPECT(fit);
		port++;
	}
	tcp_death_row.max_buckets = saved_max;
	sysctl_tcp_max_tw_buckets_ub = saved_ub;
	sysctl_tcp_max_tw_kmem_fraction = saved_fraction;
	{
		SpinIrqSaveGuard g(&small->lock);
		small->parms[UB_KMEMSIZE].limit = saved_kmem.limit;
		small->parms[UB_KMEMSIZE].barrier = saved_kmem.barrier;
	}
	sock_release(listener);
	listener = nullptr;
	clock_forward(2 * TCP_TIMEWAIT_LEN, 5 * HZ);
	KT_EXPECT_EQ(tcp_tw_count(), tw0);
	KT_EXPECT_EQ(slab_in_use(tcp_prot.twsk_prot->twsk_slab), objects0);
	KT_EXPECT_EQ(host->tw_count, host0);
	KT_EXPECT_EQ(few->tw_count, 0);
	KT_EXPECT_EQ(small->tw_count, 0);
	put_beancounter(few);
	put_beancounter(small);
}

// The segments an open request meets after its SYN-ACK, each case with
// a request of its own: what is answered, whether it stays, and what the
// listener's user then accepts.
void request_cases(struct selftest_ctx *__kt)
{
	enum class child : u8 { none, established, close_wait };
	static const struct {
		const char *what;
		u32 syn_ts; // the SYN's time stamp, 0 for none
		u8 flags;
		s32 seq_off, ack_off; // from the numbers the handshake's ACK has
		u32 ts;		      // the segment's time stamp, 0 for none
		unsigned data;
		u8 answer; // flags of the one answer, 0 for none
		bool stays;
		child made;
		bool may_wait = false; // the answer may be a delayed ACK instead
	} cases[] = {
		{"the ACK", 0, TCPH_ACK, 0, 0, 0, 0, 0, false, child::established},
		{"the ACK, time stamped", 1000, TCPH_ACK, 0, 0, 1001, 0, 0, false, child::established},
		{"the ACK, an old stamp", 1000, TCPH_ACK, 0, 0, 10, 0, TCPH_ACK, true, child::none},
		{"a reset, an old stamp", 1000, TCPH_RST, 0, 0, 10, 0, 0, false, child::none},
		{"a wrong ACK", 0, TCPH_ACK, 0, 5, 0, 0, TCPH_RST, true, child::none},
		{"data and FIN in the ACK", 0, TCPH_ACK | TCPH_PSH | TCPH_FIN, 0, 0, 0, 20, TCPH_ACK, false,
		 child::close_wait, true},
		{"a reset", 0, TCPH_RST, 0, 0, 0, 0, 0, false, child::none},
		{"a reset past the window", 0, TCPH_RST, 0x40000000, 0, 0, 0, 0, true, child::none},
		{"a SYN in the window", 0, TCPH_SYN, 5, 0, 0, 0, TCPH_RST | TCPH_ACK, false, child::none},
		{"data below the window", 0, TCPH_ACK, -100, 0, 0, 10, TCPH_ACK, true, child::none},
	};
	listener = listen_on(LPORT, 8);
	KT_EXPECT(listener != nullptr);
	if (!listener)
		return;
	u16 port = PEER_BASE;
	for (const auto &c : cases) {
		memset(peers, 0, NPEERS * sizeof(*peers));
		u32 isn = 7000000u * port;
		u8 opt[12];
		struct wire_seg syn = {};
		syn.sport = port;
		syn.dport = LPORT;
		syn.seq = isn;
		syn.flags = TCPH_SYN;
		syn.opt = opt;
		syn.optlen = c.syn_ts ? ts_option(opt, c.syn_ts) : 0;
		segment_in(syn);
		KT_EXPECT(card.n == 1 && card.ans[0].flags == (TCPH_SYN | TCPH_ACK));
		u32 srv = card.n ? card.ans[0].seq : 0;
		struct wire_seg s = {};
		s.sport = port;
		s.dport = LPORT;
		s.seq = isn + 1 + (u32)c.seq_off;
		s.ack = srv + 1 + (u32)c.ack_off;
		s.flags = c.flags;
		s.opt = opt;
		s.optlen = c.ts ? ts_option(opt, c.ts) : 0;
		s.datalen = c.data;
		segment_in(s);
		bool fit = c.answer ? card.n == 1 && card.ans[0].flags == c.answer : card.n == 0;
		if (c.may_wait && !card.n)
			fit = true;
		if (fit && c.answer == TCPH_RST)
			fit = card.ans[0].seq == s.ack;
		bool stays = look_up(port).k == target::kind::request;
		struct socket *ch = nullptr;
		bool took = kernel_accept(listener, &ch, O_NONBLOCK) == 0 && ch;
		int state = took ? ch->sk->sk_state : -1;
		fit = fit && stays == c.stays &&
		      state == (c.made == child::none ? -1 : c.made == child::established ? TCP_ESTABLISHED : TCP_CLOSE_WAIT);
		if (!fit)
			printk(KERN_ERR "tcp_wire_fuzz: open request meets %s: %d answers, first %02x, %s, accepted state %d\n",
			       c.what, card.n, card.n ? card.ans[0].flags : 0, stays ? "stays" : "gone", state);
		KT_EXPECT(fit);
		if (ch) {
			if (c.data)
				KT_EXPECT_EQ(read_some(ch), (int)c.data);
			sock_release(ch);
			plain_in(port, s.seq + c.data + !!(c.flags & TCPH_FIN), srv + 2, TCPH_RST);
		}
		port++;
	}
	sock_release(listener);
	listener = nullptr;
}

// One seed's run; the counters it reached are added in moved[].
void fuzz_one(struct selftest_ctx *__kt, const fuzz_row &row)
{
	rng r(row.seed);
	memset(peers, 0, NPEERS * sizeof(*peers));
	memset(&card.seen, 0, sizeof(card.seen));
	int saved_orphans = sysctl_tcp_max_orphans, saved_fin = sysctl_tcp_fin_timeout;
	sysctl_tcp_max_orphans = row.max_orphans;
	sysctl_tcp_fin_timeout = row.fin_timeout * HZ;
	struct leak_counts before = leak_counts_now();
	KT_EXPECT(before.reqs >= 0 && before.skbs >= 0);
	listener = listen_on(LPORT, row.backlog);
	KT_EXPECT(listener != nullptr);
	if (!listener)
		return;
	int wrong = 0, tw_syns = 0;
	int kinds[5] = {};
	u16 flood_port = 40000;
	// The listener's user takes a child: the peer it talks to keeps it.
	auto accept_one = [&] {
		struct socket *c = nullptr;
		if (kernel_accept(listener, &c, O_NONBLOCK) || !c)
			return false;
		struct peer *q = peer_of(ntohs(inet_sk(c->sk)->dport));
		if (q && !q->child)
			q->child = c;
		else
			sock_release(c);
		return true;
	};
	// Receives the segment and checks its answers against what it met.
	auto inject = [&](const struct wire_seg &s, bool mutated, int step, bool cookie = false) {
	bool listening = s.dport == LPORT;
	struct target t = look_up(s.sport, s.dport);
	kinds[(int)t.k]++;
	const struct peer *p = listening ? peer_of(s.sport) : nullptr;
	// A cookie's low bits carry the MSS index: a few past the one sent
	// are still good ones.
	bool may_be_cookie = cookie || (p && s.ack - (card.seen[s.sport - PEER_BASE].isn + 1) < 8);
	expect e = mutated ? ((s.flags & TCPH_RST) ? expect::nothing : expect::any) : rule_for(t, s, listening, may_be_cookie);
	if (!listening && !mutated)
		e = expect::any;
	// A data offset under the header is an error, one past the
	// segment's end is dropped unread, a bad sum is an error.
	bool header_short = s.doff >= 0 && (unsigned)s.doff * 4 > sizeof(struct tcphdr) + s.optlen + s.datalen;
	bool header_bad = (s.doff >= 0 && s.doff < 5) || (s.bad_sum && !header_short);
	if (header_bad || header_short || s.bad_sum)
		e = expect::nothing;
	unsigned long in_errs = tcp_mib_of(TCP_InErrs);
	int malformed = card.malformed;
	segment_in(s);
	bool fit = answers_fit(e, t, s) && card.malformed == malformed;
	if (!mutated && !listening && !(s.flags & TCPH_RST)) // nobody listens: a reset
		fit = fit && card.n == 1 && (card.ans[0].flags & TCPH_RST) &&
		      ((s.flags & TCPH_ACK) ? card.ans[0].seq == s.ack
					    : card.ans[0].ack == s.seq + !!(s.flags & TCPH_SYN) +
									  !!(s.flags & TCPH_FIN) + s.datalen);
	if (header_bad)
		fit = fit && tcp_mib_of(TCP_InErrs) == in_errs + 1;
	if (!fit) {
		wrong++;
		printk(KERN_ERR "tcp_wire_fuzz: seed %u step %d: to %u:%u seq %u ack %u flags %02x doff %d opt %u "
				"data %u sum %s met %d, expected %s, got %d answers",
		       row.seed, step, s.dport, s.sport, s.seq, s.ack, s.flags, s.doff, s.optlen, s.datalen,
		       s.bad_sum ? "bad" : "good", (int)t.k, expect_name(e), card.n);
		for (int i = 0; i < card.n; i++)
			printk(" [%02x seq %u ack %u len %u]", card.ans[i].flags, card.ans[i].seq, card.ans[i].ack,
			       card.ans[i].len);
		printk("\n");
	}
	KT_EXPECT(fit);
	// The listener's queues within their limits.
	struct sock *l = listener->sk;
	struct listen_sock *lopt = inet_csk(l)->accept_queue.syn_table;
	KT_EXPECT(l->sk_ack_backlog <= l->sk_max_ack_backlog + 1);
	KT_EXPECT(lopt->pending >= 0 && lopt->pending_young >= 0 && lopt->pending_young <= lopt->pending);
	KT_EXPECT(lopt->pending <= (1 << lopt->limit_log) + tw_syns);
	};
	for (int step = 0; step < row.steps && wrong < 5; step++) {
		unsigned what = r.below(100);
		// Most segments go where the action means something: handshake
		// ACKs to open requests, data to connections, time-wait's
		// segments to time-wait sockets, a child's calls to a child.
		unsigned idx = r.below(NPEERS);
		if (r.pct(75)) {
			if (what < 12)
				idx = pick(idx, target::kind::none);
			else if (what >= 17 && what < 30)
				idx = pick(idx, target::kind::request);
			else if (what >= 40 && what < 56)
				idx = pick(idx, target::kind::full);
			else if (what >= 56 && what < 64)
				idx = pick(idx, [](const struct target &t) {
					return t.k == target::kind::time_wait || t.k == target::kind::fin_wait2_tw ||
					       (t.k == target::kind::full &&
						(t.state == TCP_FIN_WAIT1 || t.state == TCP_FIN_WAIT2));
				});
			else if (what >= 82 && what < 88)
				for (unsigned i = 0; i < NPEERS && !peers[idx].child; i++)
					idx = (idx + 1) % NPEERS;
		}
		struct peer &p = peers[idx];
		u16 port = (u16)(PEER_BASE + idx);
		auto &seen = card.seen[idx];
		// Where the peer's next data goes: what its connection last
		// acknowledged (its own count drifts with every byte dropped).
		u32 next = seen.ack_seen ? seen.acked : p.nxt;
		u8 opt[40];
		struct wire_seg s = {};
		s.sport = port;
		s.dport = LPORT;
		s.opt = opt;
		bool mutated = false;
		if (what < 12) { // a new SYN, sometimes with data
			p.isn = r.next();
			p.nxt = p.isn + 1;
			p.tsval = r.pct(40) ? (r.next() | 1) : 0;
			s.seq = p.isn;
			s.flags = TCPH_SYN;
			s.optlen = syn_options(r, p, opt);
			s.datalen = r.pct(10) ? 1 + r.below(32) : 0;
		} else if (what < 17) { // the SYN again
			s.seq = p.isn;
			s.flags = TCPH_SYN;
		} else if (what < 30) { // the handshake's ACK, its numbers right or not
			bool right = r.pct(70);
			s.seq = right ? p.isn + 1 : p.isn + 1 + (r.pct(50) ? r.below(100000) : -r.below(100000));
			s.ack = r.pct(75) ? seen.isn + 1 : seen.isn + 1 + (r.pct(50) ? 1 + r.below(7) : (r.next() | 1));
			s.flags = TCPH_ACK;
			s.datalen = r.pct(20) ? 1 + r.below(64) : 0;
			if (r.pct(15))
				s.flags |= TCPH_FIN;
			if (p.tsval)
				s.optlen = ts_option(opt, p.tsval += 1 + r.below(3));
			if (s.seq == p.isn + 1)
				p.nxt = s.seq + s.datalen + !!(s.flags & TCPH_FIN);
		} else if (what < 36) { // a reset, in the window or not
			static const u32 offs[] = {0, 1, 100, 8191, 70000, 0x80000000};
			s.seq = next + offs[r.below(ARRAY_SIZE(offs))];
			s.flags = TCPH_RST | (r.pct(50) ? TCPH_ACK : 0);
			s.ack = seen.nxt;
		} else if (what < 40) { // a SYN inside or below an open request's window
			s.seq = r.pct(60) ? p.isn + 1 + r.below(1000) : p.isn - 1 - r.below(1000);
			s.flags = TCPH_SYN | (r.pct(20) ? TCPH_ACK : 0);
			s.ack = seen.isn + 1;
		} else if (what < 56) { // data and FIN to a connection
			bool in_order = r.pct(85);
			s.seq = in_order ? next : next + (r.pct(50) ? r.below(200000) : -r.below(200000));
			s.ack = r.pct(85) ? seen.nxt : seen.nxt + (r.pct(50) ? r.below(5000) : -r.below(5000));
			s.flags = TCPH_ACK | (r.pct(30) ? TCPH_PSH : 0) | (r.pct(4) ? TCPH_FIN : 0);
			s.datalen = r.pct(70) ? r.below(400) : 0;
			s.window = r.pct(5) ? 0 : (u16)(1024 + r.below(64000));
			if (p.tsval)
				s.optlen = ts_option(opt, r.pct(10) ? p.tsval - 1000 - r.below(100000) : (p.tsval += 1 + r.below(3)));
			if (in_order)
				p.nxt = s.seq + s.datalen + !!(s.flags & TCPH_FIN);
		} else if (what < 64) { // a segment to a time-wait socket or an orphan
			struct target t = look_up(port);
			u32 base = t.k == target::kind::time_wait || t.k == target::kind::fin_wait2_tw ? t.rcv_next : next;
			u32 ack = t.k == target::kind::time_wait || t.k == target::kind::fin_wait2_tw ? t.send_next : seen.nxt;
			switch (r.below(7)) {
			case 0: // the peer's FIN again
				s.seq = base - 1;
				s.flags = TCPH_FIN | TCPH_ACK;
				s.ack = ack;
				break;
			case 1: // a new connection above the old numbers
			case 2: // and below
				p.isn = base + (r.below(7) == 1 ? 1 + r.below(1000000) : -1 - r.below(1000000));
				p.nxt = p.isn + 1;
				s.seq = p.isn;
				s.flags = TCPH_SYN;
				s.optlen = syn_options(r, p, opt);
				tw_syns++;
				break;
			case 3:
				s.seq = base + (r.pct(70) ? 0 : r.below(100000));
				s.flags = TCPH_RST;
				break;
			case 4: // data far outside the window
				s.seq = base + 0x40000000 + r.below(1000);
				s.ack = ack;
				s.flags = TCPH_ACK;
				s.datalen = 1 + r.below(100);
				break;
			case 5: // an old time stamp
				s.seq = base;
				s.ack = ack;
				s.flags = TCPH_ACK;
				s.optlen = ts_option(opt, p.tsval ? p.tsval - 1000 : 1);
				break;
			default: // the peer's FIN, acknowledging everything
				s.seq = base;
				s.ack = seen.nxt;
				s.flags = TCPH_FIN | TCPH_ACK;
				p.nxt = base + 1;
				break;
			}
		} else if (what < 74) { // a header mutated: offsets, option lengths, flags, sums
			mutated = true;
			s.seq = r.pct(50) ? p.nxt : r.next();
			s.ack = r.pct(50) ? seen.nxt : r.next();
			s.flags = (u8)r.next();
			s.optlen = 4 * r.below(11);
			for (unsigned i = 0; i < s.optlen; i++)
				opt[i] = (u8)r.next();
			if (s.optlen && r.pct(50)) { // a known kind with a length of its own
				static const u8 known[] = {TCPOPT_MSS, TCPOPT_WINDOW, TCPOPT_SACK_PERM, TCPOPT_SACK,
							   TCPOPT_TIMESTAMP, TCPOPT_MD5SIG};
				opt[0] = known[r.below(ARRAY_SIZE(known))];
				opt[1] = (u8)r.below(48);
			}
			s.datalen = r.below(3) ? 0 : r.below(80);
			if (r.pct(60))
				s.doff = (int)r.below(16);
			s.bad_sum = r.pct(10);
			if (r.pct(10))
				s.dport = CLOSED_PORT;
		} else if (what < 78) { // to the port nobody listens on
			s.dport = CLOSED_PORT;
			s.seq = r.next();
			s.ack = r.next();
			s.flags = (u8)(r.next() & ~TCPH_RST);
			s.datalen = r.below(40);
		} else if (what < 82) { // the listener's user accepts
			(void)accept_one();
			continue;
		} else if (what < 88) { // a child writes, reads or is closed
			if (!p.child)
				continue;
			unsigned how = r.below(4);
			if (how == 0) {
				struct kvec v = {scratch, 1 + r.below(SCRATCH_SIZE)};
				struct msghdr m = {};
				m.msg_flags = MSG_DONTWAIT;
				(void)kernel_sendmsg(p.child, &m, &v, 1, v.iov_len);
			} else if (how == 1) {
				read_some(p.child);
			} else {
				if (how == 2) // all read first: a FIN, not a reset
					while (read_some(p.child) > 0)
						;
				sock_release(p.child);
				p.child = nullptr;
			}
			continue;
		} else if (what < 91) { // a SYN flood from new ports once the accept queue is emptied
			while (accept_one())
				;
			for (int i = 0; i < 20; i++) {
				struct wire_seg f = {};
				f.sport = flood_port;
				flood_port = flood_port == 59999 ? 40000 : flood_port + 1;
				f.dport = LPORT;
				f.seq = r.next();
				f.flags = TCPH_SYN;
				f.opt = opt;
				const struct peer plain = {};
				f.optlen = syn_options(r, plain, opt);
				bool full = look_up(f.sport).table_full;
				inject(f, false, step);
				if (!full || card.n != 1 || card.ans[0].flags != (TCPH_SYN | TCPH_ACK) || r.pct(40))
					continue;
				// The cookie given back, or one forged or minted in
				// another minute.
				struct wire_seg c = {};
				c.sport = f.sport;
				c.dport = LPORT;
				c.seq = f.seq + 1;
				c.flags = TCPH_ACK;
				bool right = r.pct(70);
				c.ack = card.ans[0].seq + 1 + (right ? 0 : r.pct(50) ? 0x01000000u : (r.next() | 1));
				inject(c, false, step, right);
			}
			continue;
		} else { // time passes
			clock_forward(r.pct(90) ? (1 + r.below(15)) * HZ / 5 : (20 + r.below(50)) * HZ);
			continue;
		}
		inject(s, mutated, step);
	}
	KT_EXPECT_EQ(card.malformed, 0);
	KT_EXPECT_EQ(card.stray_synacks, 0);
	if (card.first_bad)
		printk(KERN_ERR "tcp_wire_fuzz: first malformed: %s\n", card.first_bad);
	// Everything closed, the listener with what it still queues, and
	// the clock run out past every orphan's retransmissions.
	for (struct peer *q = peers; q < peers + NPEERS; q++)
		if (q->child) {
			sock_release(q->child);
			q->child = nullptr;
		}
	sock_release(listener);
	listener = nullptr;
	clock_forward(900 * HZ, 5 * HZ); // nothing there needs to be on time
	struct leak_counts after = leak_counts_now();
	KT_EXPECT_EQ(after.tw, before.tw);
	KT_EXPECT_EQ(after.orphans, before.orphans);
	KT_EXPECT_EQ(after.socks, before.socks);
	KT_EXPECT_EQ(after.mem, before.mem);
	KT_EXPECT_EQ(after.reqs, before.reqs);
	KT_EXPECT_EQ(after.skbs, before.skbs);
	KT_EXPECT_EQ(after.tw_socks, before.tw_socks);
	printk(KERN_INFO "tcp_wire_fuzz: seed %u: met none %d, requests %d, FIN-WAIT-2 %d, time-wait %d, full %d; "
			 "%d segments sent\n",
	       row.seed, kinds[0], kinds[1], kinds[2], kinds[3], kinds[4], card.total);
	sysctl_tcp_max_orphans = saved_orphans;
	sysctl_tcp_fin_timeout = saved_fin;
}

void fuzz_all(struct selftest_ctx *__kt)
{
	proc_buf = (char *)vmalloc(PROC_SIZE);
	scratch = (char *)kzalloc(SCRATCH_SIZE, GFP_KERNEL);
	peers = (struct peer *)kzalloc(NPEERS * sizeof(*peers), GFP_KERNEL);
	envp = (struct test_env *)kzalloc(sizeof(*envp), GFP_KERNEL);
	KT_EXPECT(proc_buf && scratch && peers && envp);
	if (!proc_buf || !scratch || !peers || !envp) {
		vfree(proc_buf);
		kfree(scratch);
		kfree(peers);
		kfree(envp);
		return;
	}
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	(void)sys_mkdir("/tcpwire-proc", 0555);
	KT_EXPECT_EQ(sys_mount((char *)"proc", (char *)"/tcpwire-proc", (char *)"proc", 0, nullptr), 0L);
	KT_EXPECT(start_env(envp, 231, "/tcpwire"));
	dev = envp->ns ? env_dev(envp, card_setup, "tw0") : nullptr;
	KT_EXPECT(dev != nullptr);
	if (dev) {
		KT_EXPECT_EQ(add_addr(dev, LADDR, 24), 0);
		set_gateway_state(dev, PADDR, NUD_PERMANENT);
		int saved_cookies = sysctl_tcp_syncookies;
		sysctl_tcp_syncookies = 1;
		static const int reached[] = {SyncookiesSent, SyncookiesRecv,	 SyncookiesFailed, EmbryonicRsts,
					      ListenOverflows, ListenDrops,	 TW,		   TWKilled,
					      TCPAbortOnClose, TCPAbortOnTimeout, TCPAbortOnMemory, TCPAbortOnData};
		unsigned long start[ARRAY_SIZE(reached)];
		for (unsigned i = 0; i < ARRAY_SIZE(reached); i++)
			start[i] = mib(reached[i]);
		unsigned long rsts = tcp_mib_of(TCP_OutRsts), errs = tcp_mib_of(TCP_InErrs);
		// The caches of open requests and buffers, found from objects
		// of theirs.
		struct request_sock *req = reqsk_alloc(tcp_prot.rsk_prot);
		req_cache = req ? cache_of(req) : nullptr;
		if (req)
			__reqsk_free(req);
		struct sk_buff *skb = alloc_skb(0, GFP_KERNEL);
		skb_cache = skb ? cache_of(skb) : nullptr;
		kfree_skb(skb);
		request_cases(__kt);
		time_wait_cases(__kt);
		time_wait_limits(__kt);
		for (const auto &row : rows)
			fuzz_one(__kt, row);
		for (unsigned i = 0; i < ARRAY_SIZE(reached); i++) {
			if (mib(reached[i]) == start[i])
				printk(KERN_ERR "tcp_wire_fuzz: counter %d never moved\n", reached[i]);
			KT_EXPECT(mib(reached[i]) > start[i]);
		}
		KT_EXPECT(tcp_mib_of(TCP_OutRsts) > rsts);
		KT_EXPECT(tcp_mib_of(TCP_InErrs) > errs);
		sysctl_tcp_syncookies = saved_cookies;
		in_env(envp, [&] { unregister_netdev(dev); });
	}
	KT_EXPECT(stop_env(envp));
	finish_env(envp);
	(void)sys_umount((char *)"/tcpwire-proc", 0);
	(void)sys_rmdir("/tcpwire-proc");
	set_fs(old_fs);
	vfree(proc_buf);
	kfree(scratch);
	kfree(peers);
	kfree(envp);
}

} // namespace

// Its counts need caches of their own, and its clock moves the others'
// deadlines too: it runs only in a boot of its own.
KSELFTEST_THREADS(tcp_wire_fuzz)
{
	if (!strstr(saved_command_line, " slub_nomerge ")) {
		KT_SKIP("needs slub_nomerge and a boot of its own");
		return;
	}
	fuzz_all(KT_CTX);
}
