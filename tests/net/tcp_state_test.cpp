// The connection state machine and the timers against a scripted peer:
// an active open answered by good, wrong, stale and crossed segments,
// the FIN-WAIT-2 time of an orphan, and the retransmission timer's
// doubling up to 120000 ticks and its giving up after tcp_retries2.
#include <gtest/gtest.h>
#include <map>
#include <vector>
#include "fake_printk.h"
#include "hosted.h"
#include "fake_slab.h"
#include "tcp_fakes.h"
#include "net_fakes.h"
#include "tcp_harness.h"
#include <net/tcp_conn.h>
#include <kavix/errno.h>
#include <kavix/string.h>

using namespace tcpharness;

// What the connection side records in these tests (tcp_state_fakes.cpp).
namespace statefake {
extern std::vector<int> time_waits;
extern int freed; // harness sockets that lost their last reference
} // namespace statefake

namespace {

constexpr u32 ISS = 1000, PEER_ISS = 90000;

std::vector<u8> be32(u32 v) { return {(u8)(v >> 24), (u8)(v >> 16), (u8)(v >> 8), (u8)v}; }

// A SYN-ACK's options: MSS 1400, SACK permitted, time stamps, scale 7.
std::vector<u8> synack_opts(u32 tsval, u32 tsecr)
{
	std::vector<u8> o = {2, 4, 0x05, 0x78, 4, 2, 8, 10};
	for (u8 b : be32(tsval))
		o.push_back(b);
	for (u8 b : be32(tsecr))
		o.push_back(b);
	for (u8 b : {1, 3, 3, 7})
		o.push_back(b);
	return o;
}

// Feeds one segment to the state machine as the IPv4 receive path would;
// the result, with the buffer freed when the caller would have.
int feed(struct sock *sk, u8 flags, u32 seq, u32 ack, std::vector<u8> opts, u16 window = 8192,
	 std::vector<u8> data = {})
{
	while (opts.size() % 4)
		opts.push_back(0);
	unsigned hlen = 20 + (unsigned)opts.size();
	struct sk_buff *skb = alloc_skb(128 + hlen + (unsigned)data.size(), GFP_KERNEL);
	skb_reserve(skb, 128);
	auto *th = reinterpret_cast<struct tcphdr *>(skb_put(skb, hlen));
	memset(th, 0, 20);
	th->source = inet_sk(sk)->dport;
	th->dest = inet_sk(sk)->sport;
	th->seq = htonl(seq);
	th->ack_seq = htonl(ack);
	th->doff_res = (u8)((hlen / 4) << 4);
	th->flags = flags;
	th->window = htons(window);
	memcpy(th + 1, opts.data(), opts.size());
	if (!data.empty())
		memcpy(skb_put(skb, (unsigned)data.size()), data.data(), data.size());
	skb_reset_transport_header(skb);
	struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
	tcb->seg_start = seq;
	tcb->seg_end = seq + (u32)data.size() + !!(flags & TCPH_SYN) + !!(flags & TCPH_FIN);
	tcb->ack_value = ack;
	tcb->tcp_flags = 0;
	tcb->sack_state = 0;
	tcb->sent_at = 0;
	skb->checksum_state = CHECKSUM_UNNECESSARY;
	// The IPv4 receive path's choice: a result other than 0 is answered
	// with a reset by the caller, who then frees the buffer.
	int r = sk->sk_state == TCP_ESTABLISHED ? tcp_rcv_established(sk, skb, th, skb->len)
						: tcp_rcv_state_process(sk, skb, th, skb->len);
	if (r)
		kfree_skb(skb);
	return r;
}

// Endpoint a of an isolated link, back to a closed socket that then
// connects: its SYN is the last segment out.
struct Opener {
	Link link;
	struct sock *sk;
	struct tcp_sock *tp;
	explicit Opener(Options o = Options()) : link(o)
	{
		link.isolated = true;
		link.enter(0);
		sk = link.sk(0);
		tp = tcp_sk(sk);
		tcp_engine_init_sock(sk);
		tcp_init_xmit_timers(sk);
		spin_lock_init(&sk->sk_owner_lock.slock);
		rwlock_init(&sk->sk_route_cache_lock);
		memset(&tp->rx_opt, 0, sizeof(tp->rx_opt));
		tp->rx_opt.peer_mss = 536;
		tp->tcp_hdr_bytes = 20;
		tp->advmss = 1460;
		tp->packets_out = 0;
		tp->write_end = ISS;
		statefake::time_waits.clear();
		EXPECT_EQ(tcp_connect(sk), 0);
		sk->sk_state = TCP_SYN_SENT;
	}
	const WireSeg &last() const { return link.out[0].back(); }
	u32 syn_tsval() const
	{
		const WireSeg &syn = link.out[0].front();
		for (size_t i = 0; i + 9 < syn.options.size(); i++)
			if (syn.options[i] == 8 && syn.options[i + 1] == 10)
				return (u32)syn.options[i + 2] << 24 | (u32)syn.options[i + 3] << 16 |
				       (u32)syn.options[i + 4] << 8 | syn.options[i + 5];
		return 0;
	}
};

TEST(TcpStates, SynAckCompletesTheActiveOpenWithItsOptions)
{
	Opener o;
	ASSERT_EQ(o.link.out[0].size(), 1u);
	EXPECT_EQ(o.last().flags, TCPH_SYN);
	EXPECT_EQ(o.last().seq, ISS);
	jiffies = jiffies + 5;
	EXPECT_EQ(feed(o.sk, TCPH_SYN | TCPH_ACK, PEER_ISS, ISS + 1, synack_opts(4242, o.syn_tsval())), 0);
	EXPECT_EQ(o.sk->sk_state, TCP_ESTABLISHED);
	EXPECT_EQ(o.tp->rcv_nxt, PEER_ISS + 1);
	EXPECT_EQ(o.tp->send_unacked, ISS + 1);
	EXPECT_EQ(o.tp->rx_opt.peer_wscale, 7);
	EXPECT_TRUE(o.tp->rx_opt.ts_on);
	EXPECT_TRUE(tcp_is_sack(o.tp));
	EXPECT_EQ(o.tp->tcp_hdr_bytes, 32);
	EXPECT_EQ(o.tp->rx_opt.ts_to_echo, 4242u);
	EXPECT_EQ(o.tp->mss_cache, 1400u - 12);
	// The handshake's ACK, echoing the peer's stamp.
	EXPECT_EQ(o.last().flags, TCPH_ACK);
	EXPECT_EQ(o.last().ack, PEER_ISS + 1);
	// The RTT from the SYN's stamp: five ticks.
	EXPECT_GT(o.tp->srtt_x8, 0u);
}

struct RefusedCase {
	const char *name;
	u8 flags;
	u32 ack;
	int tsecr_delta; // from the SYN's own stamp
	int result;
	enum linux_mib counter; // extended counter raised, LINUX_MIB_NUM none
};

class TcpSynSent : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(TcpSynSent, WrongOrStaleAnswersLeaveTheOpenAsItWas)
{
	const RefusedCase &c = GetParam();
	Opener o;
	size_t before_out = o.link.out[0].size();
	int r = feed(o.sk, c.flags, PEER_ISS, c.ack, synack_opts(1, o.syn_tsval() + c.tsecr_delta));
	EXPECT_EQ(r, c.result);
	EXPECT_EQ(o.sk->sk_state, TCP_SYN_SENT);
	// The options the segment offered are not kept.
	EXPECT_FALSE(o.tp->rx_opt.ts_on);
	EXPECT_FALSE(o.tp->rx_opt.wscale_on);
	EXPECT_FALSE(tcp_is_sack(o.tp));
	EXPECT_EQ(o.tp->rx_opt.peer_mss, 536);
	EXPECT_EQ(o.link.out[0].size(), before_out); // nothing answered by the socket itself
	if (c.counter != LINUX_MIB_NUM)
		EXPECT_EQ(o.link.counter(0, c.counter), 1);
	// The right SYN-ACK still completes the open afterwards.
	EXPECT_EQ(feed(o.sk, TCPH_SYN | TCPH_ACK, PEER_ISS, ISS + 1, synack_opts(2, o.syn_tsval())), 0);
	EXPECT_EQ(o.sk->sk_state, TCP_ESTABLISHED);
}

const RefusedCase refused_cases[] = {
	{"AckBelowTheSyn", TCPH_SYN | TCPH_ACK, ISS, 0, 1, LINUX_MIB_NUM},
	{"AckPastTheSyn", TCPH_SYN | TCPH_ACK, ISS + 2, 0, 1, LINUX_MIB_NUM},
	{"EchoBeforeTheSyn", TCPH_SYN | TCPH_ACK, ISS + 1, -1, 1, PAWSActive},
	{"EchoFromTheFuture", TCPH_SYN | TCPH_ACK, ISS + 1, 1000, 1, PAWSActive},
	{"AckWithoutSyn", TCPH_ACK, ISS + 1, 0, 0, LINUX_MIB_NUM},
	{"ResetWithoutAck", TCPH_RST, 0, 0, 0, LINUX_MIB_NUM},
};

INSTANTIATE_TEST_SUITE_P(Cases, TcpSynSent, ::testing::ValuesIn(refused_cases),
			 [](const ::testing::TestParamInfo<RefusedCase> &i) { return std::string(i.param.name); });

TEST(TcpStates, ResetAnsweringTheSynRefusesTheConnection)
{
	Opener o;
	EXPECT_EQ(feed(o.sk, TCPH_RST | TCPH_ACK, 0, ISS + 1, {}), 0);
	EXPECT_EQ(o.sk->sk_state, TCP_CLOSE);
	EXPECT_EQ(o.sk->sk_err, ECONNREFUSED);
}

TEST(TcpStates, CrossedSynsAnswerWithASynAckOfTheSameSequence)
{
	// ECN stays offered in the SYN-ACK only when both SYNs asked for it;
	// the SYN's CWR never repeats.
	struct Row {
		int ecn;
		u8 peer_flags, want_flags;
	} rows[] = {
		{0, TCPH_SYN, TCPH_SYN | TCPH_ACK},
		{1, TCPH_SYN | TCPH_ECE | TCPH_CWR, TCPH_SYN | TCPH_ACK | TCPH_ECE},
		{1, TCPH_SYN, TCPH_SYN | TCPH_ACK},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.peer_flags);
		sysctl_tcp_ecn = r.ecn;
		Opener o;
		sysctl_tcp_ecn = 0;
		EXPECT_EQ(feed(o.sk, r.peer_flags, PEER_ISS, 0, synack_opts(9, 0)), 0);
		EXPECT_EQ(o.sk->sk_state, TCP_SYN_RECV);
		EXPECT_EQ(o.tp->rcv_nxt, PEER_ISS + 1);
		ASSERT_EQ(o.link.out[0].size(), 2u);
		EXPECT_EQ(o.last().flags, r.want_flags);
		EXPECT_EQ(o.last().seq, ISS);
		EXPECT_EQ(o.last().ack, PEER_ISS + 1);
		// The peer's SYN-ACK, acknowledging ours, establishes the connection.
		EXPECT_EQ(feed(o.sk, TCPH_ACK, PEER_ISS + 1, ISS + 1, {}), 0);
		EXPECT_EQ(o.sk->sk_state, TCP_ESTABLISHED);
	}
}

// An established connection, its peer's stream at PEER_ISS + 1.
struct Established : Opener {
	Established()
	{
		EXPECT_EQ(feed(sk, TCPH_SYN | TCPH_ACK, PEER_ISS, ISS + 1, synack_opts(1, syn_tsval())), 0);
		EXPECT_EQ(sk->sk_state, TCP_ESTABLISHED);
	}
};

// A SYN in the window ends the connection with one reset: sent by the
// engine or asked of the caller, never both, and its buffer freed once.
TEST(TcpStates, SynInTheWindowEndsTheConnectionWithOneReset)
{
	struct Row {
		const char *name;
		int state; // set before the SYN arrives
		int err;
	} rows[] = {
		{"Established", TCP_ESTABLISHED, ECONNRESET},
		{"CloseWait", TCP_CLOSE_WAIT, EPIPE},
		{"FinWait1", TCP_FIN_WAIT1, ECONNRESET},
	};
	for (const Row &row : rows) {
		SCOPED_TRACE(row.name);
		long live = fakeslab::live();
		{
			Established e;
			e.sk->sk_state = (unsigned char)row.state;
			size_t out = e.link.out[0].size();
			int r = feed(e.sk, TCPH_SYN | TCPH_ACK, PEER_ISS + 11, ISS + 1, {});
			EXPECT_EQ(e.sk->sk_state, TCP_CLOSE);
			EXPECT_EQ(e.sk->sk_err, row.err);
			EXPECT_EQ(e.link.counter(0, TCPAbortOnSyn), 1);
			unsigned resets = r ? 1 : 0;
			for (size_t k = out; k < e.link.out[0].size(); k++)
				resets += (e.link.out[0][k].flags & TCPH_RST) != 0;
			EXPECT_EQ(resets, 1u);
			e.link.enter(0);
		}
		EXPECT_EQ(fakeslab::live(), live);
	}
}

// After the peer's FIN, a SYN below the window (the handshake's, long
// taken) with data and a FIN of its own reaching one past the first FIN
// is answered with a duplicate ACK and dropped, as on the established
// path: the stream ends at the FIN taken.
TEST(TcpStates, OldSynAfterThePeersFinQueuesNothing)
{
	for (int state : {TCP_CLOSE_WAIT, TCP_CLOSING, TCP_LAST_ACK}) {
		SCOPED_TRACE(state);
		long live = fakeslab::live();
		{
			Established e;
			EXPECT_EQ(feed(e.sk, TCPH_FIN | TCPH_ACK, PEER_ISS + 1, ISS + 1, {}), 0);
			ASSERT_EQ(e.sk->sk_state, TCP_CLOSE_WAIT);
			e.sk->sk_state = (unsigned char)state;
			u32 rcv_nxt = e.tp->rcv_nxt;
			int rmem = atomic_read(&e.sk->sk_rmem_alloc);
			size_t out = e.link.out[0].size();
			EXPECT_EQ(feed(e.sk, TCPH_SYN | TCPH_FIN | TCPH_ACK, rcv_nxt - 11, ISS + 1, {}, 8192,
				       std::vector<u8>(10, 'x')),
				  0);
			EXPECT_EQ(e.sk->sk_state, state);
			EXPECT_EQ(e.tp->rcv_nxt, rcv_nxt);
			EXPECT_EQ(atomic_read(&e.sk->sk_rmem_alloc), rmem);
			ASSERT_EQ(e.link.out[0].size(), out + 1);
			EXPECT_EQ(e.link.out[0].back().ack, rcv_nxt);
			EXPECT_EQ(e.link.counter(0, DelayedACKLost), 1);
			e.link.enter(0);
		}
		EXPECT_EQ(fakeslab::live(), live);
	}
}

TEST(TcpStates, FinWait2TimeIsAtLeastThreeAndAHalfRtos)
{
	Opener o;
	struct Row {
		int fin_timeout, rto, fin_wait2_time, want;
	} rows[] = {
		{60000, 200, 0, 60000},	   // the tunable
		{60000, 20000, 0, 70000},  // raised to 4 x 20000 - 10000
		{60000, 200, 90000, 90000}, // the socket's own time
	};
	int saved = sysctl_tcp_fin_timeout;
	for (const Row &r : rows) {
		sysctl_tcp_fin_timeout = r.fin_timeout;
		inet_csk(o.sk)->cur_rto = (u32)r.rto;
		o.tp->fin_wait2_time = r.fin_wait2_time;
		EXPECT_EQ(tcp_fin_time(o.sk), r.want);
	}
	sysctl_tcp_fin_timeout = saved;
}

// The write timer as its expiry would run it (the timer holds a reference).
void fire_write_timer(struct sock *sk)
{
	sock_hold(sk);
	jiffies = inet_csk(sk)->pending_expiry;
	inet_csk(sk)->rexmit_timer.function((unsigned long)sk);
}

TEST(TcpTimers, RetransmissionDoublesToTheMaximumAndGivesUp)
{
	Opener o;
	EXPECT_EQ(feed(o.sk, TCPH_SYN | TCPH_ACK, PEER_ISS, ISS + 1, synack_opts(1, o.syn_tsval())), 0);
	ASSERT_EQ(o.sk->sk_state, TCP_ESTABLISHED);
	// Retransmissions past tcp_retries1 drop the cached route: the
	// harness's shared one must survive that.
	atomic_set(&o.sk->sk_route_cache->__refcnt, 1 << 20);
	o.link.user_write(0, 1000);
	ASSERT_GT(o.tp->packets_out, 0u);
	inet_csk(o.sk)->cur_rto = 1000;
	std::vector<u32> rtos;
	unsigned retransmissions = 0;
	for (int i = 0; i < 40 && o.sk->sk_state == TCP_ESTABLISHED; i++) {
		size_t out = o.link.out[0].size();
		fire_write_timer(o.sk);
		if (o.link.out[0].size() > out)
			retransmissions++;
		rtos.push_back(inet_csk(o.sk)->cur_rto);
	}
	EXPECT_EQ(o.sk->sk_state, TCP_CLOSE);
	EXPECT_EQ(o.sk->sk_err, ETIMEDOUT);
	EXPECT_EQ(retransmissions, (unsigned)sysctl_tcp_retries2);
	EXPECT_EQ(o.link.counter(0, TCPAbortOnTimeout), 1);
	// 2000, 4000, ... doubling, then held at 120000.
	ASSERT_GE(rtos.size(), 8u);
	EXPECT_EQ(rtos[0], 2000u);
	EXPECT_EQ(rtos[1], 4000u);
	EXPECT_EQ(rtos[5], 64000u);
	EXPECT_EQ(rtos[6], TCP_RTO_MAX);
	EXPECT_EQ(rtos[7], TCP_RTO_MAX);
	EXPECT_EQ(statefake::freed, 0);
}

// Past tcp_retries1 unanswered retransmissions with tcp_mtu_probing on,
// the MTU search starts at the base MSS and then halves its floor down to
// the smallest segment; the retransmissions shrink with it.
TEST(TcpTimers, UnansweredRetransmissionsSearchBelowABlackHole)
{
	for (int probing : {0, 1}) {
		SCOPED_TRACE(probing);
		Opener o;
		EXPECT_EQ(feed(o.sk, TCPH_SYN | TCPH_ACK, PEER_ISS, ISS + 1, synack_opts(1, o.syn_tsval())), 0);
		ASSERT_EQ(o.sk->sk_state, TCP_ESTABLISHED);
		atomic_set(&o.sk->sk_route_cache->__refcnt, 1 << 20);
		o.link.user_write(0, 1000);
		inet_csk(o.sk)->cur_rto = 1000;
		u32 full = o.tp->mss_cache;
		int saved = sysctl_tcp_mtu_probing;
		sysctl_tcp_mtu_probing = probing;
		std::vector<u32> mss, sent;
		for (int i = 0; i < 9; i++) {
			size_t out = o.link.out[0].size();
			fire_write_timer(o.sk);
			mss.push_back(o.tp->mss_cache);
			sent.push_back(o.link.out[0].size() > out ? (u32)o.link.out[0][out].data.size() : 0);
		}
		sysctl_tcp_mtu_probing = saved;
		// The first tcp_retries1 firings keep the size.
		for (int i = 0; i < sysctl_tcp_retries1; i++)
			EXPECT_EQ(mss[i], full);
		std::vector<u32> want = probing ? std::vector<u32>{512, 256, 128, 64, 36, 36}
						: std::vector<u32>(6, full);
		EXPECT_EQ(std::vector<u32>(mss.begin() + sysctl_tcp_retries1, mss.end()), want);
		for (size_t i = 0; i < sent.size(); i++)
			EXPECT_LE(sent[i], mss[i]) << i;
	}
}

} // namespace
