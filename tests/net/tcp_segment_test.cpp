// One TCP engine against a scripted peer: segments in, segments out, the
// state after; and the engine's arithmetic (options, segment size, windows,
// RTT, CUBIC) against the figures it must produce.
#include <gtest/gtest.h>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>
#include "fake_printk.h"
#include "hosted.h"
#include "fake_slab.h"
#include "tcp_fakes.h"
#include "net_fakes.h"
#include <net/tcp_conn.h>
#include "tcp_harness.h"
#include "fake_dma.h"
#include <net/netdma.h>
#include <kavix/errno.h>
#include <kavix/string.h>
#include <kavix/rtmsg.h>
#include <net/dst.h>
#include <kavix/beancounter.h>
#include <kavix/net.h>
#include <kavix/netdevice.h>
#include <kavix/err.h>
#include <kavix/ip.h>
#include <asm/checksum.h>

using namespace tcpharness;

namespace {

std::vector<u8> be32(u32 v) { return {(u8)(v >> 24), (u8)(v >> 16), (u8)(v >> 8), (u8)v}; }

std::vector<u8> cat(std::initializer_list<std::vector<u8>> parts)
{
	std::vector<u8> r;
	for (auto &p : parts)
		r.insert(r.end(), p.begin(), p.end());
	return r;
}

std::vector<u8> ts_opt(u32 val, u32 ecr) { return cat({{1, 1, 8, 10}, be32(val), be32(ecr)}); }

std::vector<u8> sack_opt(std::vector<std::pair<u32, u32>> blocks)
{
	std::vector<u8> r = {1, 1, 5, (u8)(2 + 8 * blocks.size())};
	for (auto &b : blocks)
		r = cat({r, be32(b.first), be32(b.second)});
	return r;
}

// The SACK blocks a segment carries.
std::vector<std::pair<u32, u32>> sack_blocks(const WireSeg &w)
{
	std::vector<std::pair<u32, u32>> r;
	const auto &o = w.options;
	for (size_t i = 0; i + 1 < o.size();) {
		if (o[i] == TCPOPT_NOP) {
			i++;
			continue;
		}
		if (o[i] == TCPOPT_EOL || o[i + 1] < 2)
			break;
		if (o[i] == TCPOPT_SACK)
			for (size_t b = i + 2; b + 8 <= i + o[i + 1]; b += 8)
				r.push_back({(u32)o[b] << 24 | (u32)o[b + 1] << 16 | (u32)o[b + 2] << 8 | o[b + 3],
					     (u32)o[b + 4] << 24 | (u32)o[b + 5] << 16 | (u32)o[b + 6] << 8 | o[b + 7]});
		i += o[i + 1];
	}
	return r;
}

// A buffer holding a TCP header with the given flags and options.
struct sk_buff *header_skb(u8 flags, std::vector<u8> opts)
{
	while (opts.size() % 4)
		opts.push_back(0);
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	auto *th = reinterpret_cast<struct tcphdr *>(skb_put(skb, 20 + (unsigned)opts.size()));
	memset(th, 0, 20);
	th->doff_res = (u8)(((20 + opts.size()) / 4) << 4);
	th->flags = flags;
	memcpy(th + 1, opts.data(), opts.size());
	skb_reset_transport_header(skb);
	TCP_SKB_CB(skb)->sack_state = 0;
	return skb;
}

// ---- options ----

struct ParseCase {
	const char *name;
	u8 flags;
	int established;
	bool ts_on, sack_on;
	u16 user_mss;
	std::vector<u8> opts;
	u16 peer_mss;
	int wscale; // -1: no window scale taken
	bool sack_permitted, saw_ts;
	u8 sack_offset;
};

class TcpOptionParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(TcpOptionParse, ReadsWhatItMayAndStopsAtBrokenLengths)
{
	const ParseCase &c = GetParam();
	netfake::skb_caches();
	static struct tcp_sock tp;
	memset(&tp, 0, sizeof(tp));
	tp.rx_opt.peer_mss = 536;
	tp.rx_opt.user_mss = c.user_mss;
	tp.rx_opt.ts_on = c.ts_on;
	tp.rx_opt.sack_flags = c.sack_on ? TCP_SACK_ON : 0;
	struct sk_buff *skb = header_skb(c.flags, c.opts);
	printk_log().clear();
	tcp_parse_options(skb, &tp, c.established);
	EXPECT_EQ(tp.rx_opt.peer_mss, c.peer_mss);
	EXPECT_EQ(tp.rx_opt.wscale_on, c.wscale >= 0);
	if (c.wscale >= 0)
		EXPECT_EQ(tp.rx_opt.peer_wscale, c.wscale);
	EXPECT_EQ((tp.rx_opt.sack_flags & TCP_SACK_ON) != 0, c.sack_permitted || c.sack_on);
	EXPECT_EQ(tp.rx_opt.saw_ts, c.saw_ts);
	EXPECT_EQ(TCP_SKB_CB(skb)->sack_state, c.sack_offset);
	if (c.wscale == 14 && c.opts.size() > 7 && c.opts[7] > 14)
		EXPECT_EQ(printk_log(), "<6>tcp_parse_options: Illegal window scaling value 15 >14 received.\n");
	kfree_skb(skb);
}

const std::vector<u8> mss1460 = {2, 4, 0x05, 0xb4};
const ParseCase parse_cases[] = {
	{"MssOnSyn", TCPH_SYN, 0, false, false, 0, mss1460, 1460, -1, false, false, 0},
	{"MssZeroLeavesIt", TCPH_SYN, 0, false, false, 0, {2, 4, 0, 0}, 536, -1, false, false, 0},
	{"MssOnNonSynIgnored", TCPH_ACK, 1, false, false, 0, mss1460, 536, -1, false, false, 0},
	{"MssLoweredToTheUsers", TCPH_SYN, 0, false, false, 1000, mss1460, 1000, -1, false, false, 0},
	{"WscaleOver14TakenAs14", TCPH_SYN, 0, false, false, 0, cat({mss1460, {1, 3, 3, 15}}), 1460, 14, false, false, 0},
	{"WscaleOnNonSynIgnored", TCPH_ACK, 1, false, false, 0, {1, 3, 3, 7}, 536, -1, false, false, 0},
	{"SackPermittedOnSyn", TCPH_SYN, 0, false, false, 0, {1, 1, 4, 2}, 536, -1, true, false, 0},
	{"LengthOneStops", TCPH_SYN, 0, false, false, 0, cat({mss1460, {3, 1, 7, 1}}), 1460, -1, false, false, 0},
	{"LengthZeroStops", TCPH_SYN, 0, false, false, 0, cat({mss1460, {3, 0, 7, 1}}), 1460, -1, false, false, 0},
	{"LengthPastTheHeaderStops", TCPH_SYN, 0, false, false, 0, cat({mss1460, {1, 1, 8, 10, 0, 0, 0, 0}}), 1460, -1,
	 false, false, 0},
	{"EndOfListEnds", TCPH_SYN, 0, false, false, 0, cat({{0}, mss1460}), 536, -1, false, false, 0},
	{"TimestampWhenNegotiated", TCPH_ACK, 1, true, false, 0, ts_opt(5, 6), 536, -1, false, true, 0},
	{"TimestampWhenNotNegotiated", TCPH_ACK, 1, false, false, 0, ts_opt(5, 6), 536, -1, false, false, 0},
	{"SackBlocksFoundAtTheirOffset", TCPH_ACK, 1, false, true, 0, sack_opt({{1, 2}}), 536, -1, false, false, 22},
	{"SackOfBadLengthIgnored", TCPH_ACK, 1, false, true, 0, {1, 1, 5, 9, 0, 0, 0, 0, 0, 0, 0, 0}, 536, -1, false,
	 false, 0},
	{"SackWithoutSackIgnored", TCPH_ACK, 1, false, false, 0, sack_opt({{1, 2}}), 536, -1, false, false, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, TcpOptionParse, ::testing::ValuesIn(parse_cases),
			 [](const ::testing::TestParamInfo<ParseCase> &i) { return std::string(i.param.name); });

// The established connection's parse takes the time stamp, and the SACK
// option filling the rest after it, without the walk: it must find what
// the walk finds, and leave every other layout to it.
TEST(TcpOptionFastParse, FindsWhatTheFullWalkFinds)
{
	netfake::skb_caches();
	struct {
		const char *name;
		bool ts_on, sack_on;
		std::vector<u8> opts;
		bool saw_ts;
		u8 sack_offset;
	} cases[] = {
		{"TimestampAlone", true, true, ts_opt(5, 6), true, 0},
		{"TimestampThenOneBlock", true, true, cat({ts_opt(5, 6), sack_opt({{1, 2}})}), true, 34},
		{"TimestampThenThreeBlocks", true, true, cat({ts_opt(5, 6), sack_opt({{1, 2}, {3, 4}, {5, 6}})}), true, 34},
		{"SackNotNegotiated", true, false, cat({ts_opt(5, 6), sack_opt({{1, 2}})}), true, 0},
		{"SackOfBadLength", true, true, cat({ts_opt(5, 6), {1, 1, 5, 9, 0, 0, 0, 0, 0, 0, 0, 0}}), true, 0},
		{"TimestampNotNegotiated", false, true, cat({ts_opt(5, 6), sack_opt({{1, 2}})}), false, 34},
		{"PaddingAfterTheBlocks", true, true, cat({ts_opt(5, 6), sack_opt({{1, 2}}), {1, 1, 1, 1}}), true, 34},
		{"SackBeforeTheTimestamp", true, true, cat({sack_opt({{1, 2}}), ts_opt(5, 6)}), true, 22},
	};
	for (auto &c : cases) {
		static struct tcp_sock full, fast;
		for (struct tcp_sock *tp : {&full, &fast}) {
			memset(tp, 0, sizeof(*tp));
			tp->rx_opt.ts_on = c.ts_on;
			tp->rx_opt.sack_flags = c.sack_on ? TCP_SACK_ON : 0;
		}
		struct sk_buff *a = header_skb(TCPH_ACK, c.opts), *b = header_skb(TCPH_ACK, c.opts);
		tcp_parse_options(a, &full, 1);
		EXPECT_EQ(tcp_fast_parse_options(b, tcp_hdr(b), &fast), 1) << c.name;
		EXPECT_EQ(full.rx_opt.saw_ts, c.saw_ts) << c.name;
		EXPECT_EQ(fast.rx_opt.saw_ts, c.saw_ts) << c.name;
		EXPECT_EQ(TCP_SKB_CB(a)->sack_state, c.sack_offset) << c.name;
		EXPECT_EQ(TCP_SKB_CB(b)->sack_state, c.sack_offset) << c.name;
		if (c.saw_ts) {
			EXPECT_EQ(fast.rx_opt.seg_tsval, 5u) << c.name;
			EXPECT_EQ(fast.rx_opt.seg_tsecr, 6u) << c.name;
			EXPECT_EQ(full.rx_opt.seg_tsval, 5u) << c.name;
		}
		kfree_skb(a);
		kfree_skb(b);
	}
}

TEST(TcpOptionBuild, SynBlocksInOrderAndSize)
{
	struct {
		int ts, sack, ws;
		bool md5;
		std::vector<u8> expect;
	} cases[] = {
		{1, 1, 1, false,
		 cat({{2, 4, 0x05, 0xb4, 4, 2, 8, 10}, be32(77), be32(88), {1, 3, 3, 7}})},
		{0, 1, 1, false, {2, 4, 0x05, 0xb4, 1, 1, 4, 2, 1, 3, 3, 7}},
		{1, 0, 0, false, cat({{2, 4, 0x05, 0xb4, 1, 1, 8, 10}, be32(77), be32(88)})},
		{1, 1, 1, true,
		 cat({{2, 4, 0x05, 0xb4, 4, 2, 8, 10}, be32(77), be32(88), {1, 3, 3, 7, 1, 1, 19, 18}})},
	};
	for (auto &c : cases) {
		__be32 words[16] = {};
		__u8 *md5 = nullptr;
		__be32 *end = tcp_syn_build_options(words, 1460, c.ts, c.sack, c.ws, 7, 77, 88, c.md5 ? &md5 : nullptr);
		size_t len = (size_t)(end - words) * 4;
		std::vector<u8> got(reinterpret_cast<u8 *>(words), reinterpret_cast<u8 *>(words) + len);
		if (c.md5) {
			EXPECT_EQ(len, c.expect.size() + 16);
			EXPECT_EQ(md5, reinterpret_cast<u8 *>(words) + c.expect.size());
			got.resize(c.expect.size());
		}
		EXPECT_EQ(got, c.expect);
		// The header they make: 40 bytes with all three, 60 with a signature.
		if (c.ts && c.sack && c.ws)
			EXPECT_EQ(20 + len, c.md5 ? 60u : 40u);
	}
}

TEST(TcpOptionBuild, DsackGoesFirstAndOnce)
{
	static struct tcp_sock tp;
	memset(&tp, 0, sizeof(tp));
	tp.rx_opt.ts_on = 1;
	tp.rx_opt.ts_to_echo = 9;
	tp.rx_opt.dsack_pending = 1;
	tp.rx_opt.sack_blocks = 2;
	tp.rx_opt.sack_blocks_out = 3;
	tp.dsack_block = {10, 20};
	tp.sack_tab[0] = {30, 40};
	tp.sack_tab[1] = {50, 60};
	__be32 words[16] = {};
	__be32 *end = tcp_build_and_update_options(words, &tp, 5, nullptr);
	WireSeg w;
	w.options.assign(reinterpret_cast<u8 *>(words), reinterpret_cast<u8 *>(end));
	using B = std::vector<std::pair<u32, u32>>;
	EXPECT_EQ(sack_blocks(w), (B{{10, 20}, {30, 40}, {50, 60}}));
	EXPECT_EQ(tp.rx_opt.dsack_pending, 0);
	EXPECT_EQ(tp.rx_opt.sack_blocks_out, 2);
	end = tcp_build_and_update_options(words, &tp, 5, nullptr);
	w.options.assign(reinterpret_cast<u8 *>(words), reinterpret_cast<u8 *>(end));
	EXPECT_EQ(sack_blocks(w), (B{{30, 40}, {50, 60}}));
}

// ---- one endpoint against the scripted peer ----

class TcpPeer : public ::testing::Test {
protected:
	Options o;
	std::unique_ptr<Link> l;
	struct tcp_sock *a = nullptr;
	long slab_before = 0;

	void make()
	{
		if (l) {
			// A table's earlier row must give back what it took too.
			l.reset();
			EXPECT_EQ(fakeslab::live(), slab_before) << "buffers leaked";
		}
		slab_before = fakeslab::live();
		l.reset(new Link(o));
		l->isolated = true;
		a = l->ep[0].tp;
		l->enter(0);
		printk_log().clear();
	}
	void SetUp() override { make(); }
	void TearDown() override
	{
		l.reset();
		EXPECT_EQ(fakeslab::live(), slab_before) << "buffers leaked";
	}
	u32 peer_seq() const { return a->rcv_nxt; }
	// A segment from the peer at sequence seq with len bytes of data.
	WireSeg from_peer(u32 seq, u32 len = 0, u8 flags = TCPH_ACK)
	{
		WireSeg w;
		w.seq = seq;
		w.ack = a->send_unacked;
		w.flags = flags;
		u32 win = a->peer_window >> a->rx_opt.peer_wscale;
		w.window = (u16)(win < 0xffff ? win : 0xffff);
		w.data.assign(len, 0x5a);
		if (o.timestamps)
			w.options = ts_opt(tsval, a->data_tx_time);
		return w;
	}
	void in(const WireSeg &w)
	{
		l->out[0].clear();
		l->inject(0, w);
		l->enter(0);
	}
	// A pure ACK from the peer of ack with these SACK blocks.
	void sack_in(const std::vector<std::pair<u32, u32>> &blocks, u32 ack)
	{
		WireSeg w = from_peer(peer_seq());
		w.ack = ack;
		w.options = cat({w.options, sack_opt(blocks)});
		in(w);
	}
	void sack_in(const std::vector<std::pair<u32, u32>> &blocks) { sack_in(blocks, a->send_unacked); }
	// A plain ACK from the peer up to ack.
	void ack_in(u32 ack)
	{
		WireSeg w = from_peer(peer_seq());
		w.ack = ack;
		in(w);
	}
	// Ten full segments in flight, both windows open: the first one's
	// sequence.
	u32 ten_in_flight()
	{
		a->cwnd = 20;
		a->peer_window = 1 << 20;
		l->user_write(0, 10 * 1448);
		EXPECT_EQ(a->packets_out, 10u);
		return a->send_unacked;
	}
	const std::vector<WireSeg> &out() const { return l->out[0]; }
	int count(Counter c) const { return l->counter(0, c); }
	u32 tsval = 100;
};

TEST_F(TcpPeer, MssFromThePathWithTimestamps)
{
	EXPECT_EQ(a->mss_cache, 1448u);
	struct {
		int ip_opts;
		u32 max_peer_window;
		u16 hdr;
		unsigned mss;
	} cases[] = {
		{0, 0, 32, 1448},  // 1500 - 20 - 20 - 12
		{0, 0, 20, 1460},  // no time stamps
		{12, 0, 32, 1436}, // IP options
		{0, 1000, 32, 500}, // half the largest window ever offered
	};
	for (auto &c : cases) {
		inet_csk(a)->ip_opt_len = (u16)c.ip_opts;
		a->max_peer_window = c.max_peer_window;
		a->tcp_hdr_bytes = c.hdr;
		EXPECT_EQ(tcp_sync_mss(a, 1500), c.mss);
	}
}

// Probing from the base MSS: once the window allows, one segment of twice
// the MSS goes first; its ACK raises the MSS and keeps the window's bytes,
// its loss lowers the ceiling, resends it cut to size and is not counted
// as congestion.
TEST_F(TcpPeer, MtuProbeRaisesOrLowersTheSearch)
{
	for (bool lost : {false, true}) {
		sysctl_tcp_mtu_probing = 2;
		make();
		tcp_mtup_init(a);
		sysctl_tcp_mtu_probing = 0;
		ASSERT_EQ(tcp_sync_mss(a, 1500), 512u); // the base MSS, the time stamps taken off
		a->peer_window = 1 << 20;
		a->cwnd = 10;
		a->nagle_flags = TCP_NAGLE_OFF;
		l->user_write(0, 512);
		EXPECT_EQ(inet_csk(a)->mtu_search.probe_size, 0) << "no probe below 11 segments of window";
		WireSeg ack = from_peer(peer_seq());
		ack.ack = a->send_next;
		in(ack);
		a->cwnd = 12;
		u32 start = a->send_next;
		l->out[0].clear();
		int out_before = count(TCP_OutSegs);
		l->user_write(0, 20 * 512);
		ASSERT_GE(out().size(), 2u);
		// The probe and the segments the same push sent after it, each
		// counted once.
		EXPECT_EQ(count(TCP_OutSegs) - out_before, (int)out().size());
		EXPECT_EQ(out()[0].seq, start);
		EXPECT_EQ(out()[0].data.size(), 1024u);
		EXPECT_EQ(out()[1].data.size(), 512u);
		EXPECT_EQ(inet_csk(a)->mtu_search.probe_size, 1024 + 32 + 20);
		EXPECT_EQ(a->cwnd, 11u);
		EXPECT_EQ(l->check(0), "");
		if (!lost) {
			ack.ack = start + 1024;
			in(ack);
			EXPECT_EQ(inet_csk(a)->mtu_search.probe_size, 0);
			EXPECT_EQ(inet_csk(a)->mtu_search.search_low, 1076);
			EXPECT_EQ(a->mss_cache, 1024u);
			EXPECT_EQ(a->cwnd, 11u * 564 / 1076 + 1); // scaled, then slow start's one
		} else {
			// Four SACKed segments after the probe: time to recover.
			std::vector<WireSeg> sent;
			for (u32 n = 1; n <= 4; n++) {
				ack.ack = start;
				ack.options = cat({ts_opt(tsval, a->data_tx_time), {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_SACK, 10},
						   be32(start + 1024), be32(start + 1024 + n * 512)});
				in(ack);
				sent.insert(sent.end(), out().begin(), out().end());
			}
			EXPECT_EQ(inet_csk(a)->mtu_search.probe_size, 0);
			EXPECT_EQ(inet_csk(a)->mtu_search.search_high, 1075);
			EXPECT_EQ(count(TCPSackRecovery), 0);
			EXPECT_EQ(a->mss_cache, 512u);
			bool resent = false;
			for (const WireSeg &w : sent)
				if (w.seq == start && w.data.size() == 512)
					resent = true;
			EXPECT_TRUE(resent);
		}
		EXPECT_EQ(l->check(0), "");
	}
}

// The active open's SYN: the 40-byte header with MSS, time stamps, SACK
// and scale, ECE and CWR when ECN is offered; the simultaneous open's
// SYN-ACK keeps ECE only when ECN was offered and never CWR.
TEST_F(TcpPeer, ConnectSendsTheSynAndOffersEcn)
{
	struct Row {
		int ecn;
		int refusals;
		int result;
		u8 syn_flags, synack_flags;
	} rows[] = {
		{0, 0, 0, TCPH_SYN, TCPH_SYN | TCPH_ACK},
		{1, 0, 0, TCPH_SYN | TCPH_ECE | TCPH_CWR, TCPH_SYN | TCPH_ACK | TCPH_ECE},
		{0, 1, -ENOBUFS, 0, 0},
	};
	for (const Row &r : rows) {
		make();
		a->sk_state = TCP_SYN_SENT;
		a->write_end = 5000;
		a->rx_opt.ts_to_echo = 0;
		sysctl_tcp_ecn = r.ecn;
		tcpfake::ub_send_refusals = r.refusals;
		int opens = count(TCP_ActiveOpens);
		EXPECT_EQ(tcp_connect(a), r.result) << r.ecn;
		sysctl_tcp_ecn = 0;
		if (r.result) {
			EXPECT_TRUE(out().empty());
			EXPECT_EQ(a->packets_out, 0u);
			continue;
		}
		ASSERT_EQ(out().size(), 1u);
		const WireSeg &syn = out()[0];
		EXPECT_EQ(syn.flags, r.syn_flags);
		EXPECT_EQ(syn.seq, 5000u);
		EXPECT_EQ(syn.doff * 4, 40);
		EXPECT_EQ(syn.options[0], TCPOPT_MSS);
		EXPECT_EQ(syn.options[1], TCPOLEN_MSS);
		EXPECT_EQ(syn.options[2] << 8 | syn.options[3], 1460);
		EXPECT_EQ(a->ecn_state, r.ecn ? TCP_ECN_OK : 0);
		EXPECT_EQ(a->send_next, 5001u);
		EXPECT_EQ(a->packets_out, 1u);
		EXPECT_EQ(count(TCP_ActiveOpens), opens + 1);
		EXPECT_EQ(inet_csk(a)->pending_timer, ICSK_TIME_RETRANS);
		l->out[0].clear();
		ASSERT_EQ(tcp_send_synack(a), 0);
		ASSERT_EQ(out().size(), 1u);
		EXPECT_EQ(out()[0].flags, r.synack_flags);
		EXPECT_EQ(out()[0].seq, 5000u);
		EXPECT_EQ(l->check(0), "");
	}
}

// The active open's starting state comes from the route: its advertised
// MSS (1460 when it has none, which is reported once), its window as the
// clamp when the socket set none; a user's MSS bounds what is sent, not
// what is announced; the time stamps take room from the first window
// only when the peer is known to use them; and the SYN is a segment out.
TEST_F(TcpPeer, ConnectStartsFromTheRoute)
{
	struct Row {
		const char *name;
		u16 user_mss;
		u32 mtu, advmss, route_window, clamp, peer_ts_time, max_peer_window;
		u16 peer_mss;
		u32 mss_cache, syn_mss, rcv_wnd, rcv_wnd_clamp; // clamp 0: not checked
	} rows[] = {
		{"the route's MSS", 0, 1500, 1460, 0, 0, 0, 0, 536, 524, 1460, 4 * 1460, 0},
		{"a peer stamp remembered", 0, 1500, 1460, 0, 0, 1, 0, 536, 524, 1460, 4 * 1448, 0},
		{"a user MSS", 1000, 1500, 1460, 0, 0, 0, 0, 1000, 988, 1460, 4 * 1460, 0},
		{"the route's window as the clamp", 0, 1500, 1460, 20000, 0, 0, 0, 536, 524, 1460, 4 * 1460, 20000},
		{"the socket's own clamp", 0, 1500, 1460, 20000, 30000, 0, 0, 536, 524, 1460, 4 * 1460, 30000},
		{"an old peer's window forgotten", 0, 1500, 1460, 0, 0, 0, 3000, 536, 524, 1460, 4 * 1460, 0},
		{"no advertised MSS", 0, 1000, 0, 0, 0, 0, 0, 536, 524, 1460, 4 * 1460, 0},
	};
	for (const Row &r : rows) {
		make();
		u32 *metrics = a->sk_route_cache->metrics;
		metrics[RTAX_MTU - 1] = r.mtu;
		metrics[RTAX_ADVMSS - 1] = r.advmss;
		metrics[RTAX_WINDOW - 1] = r.route_window;
		// As the IPv4 connect leaves a fresh socket.
		a->sk_state = TCP_SYN_SENT;
		a->write_end = 5000;
		a->rx_opt.ts_to_echo = 0;
		a->rx_opt.peer_ts_time = r.peer_ts_time;
		a->rx_opt.user_mss = r.user_mss;
		a->rx_opt.peer_mss = 536;
		a->rcv_wnd_clamp = r.clamp;
		a->rcv_wnd_sent = 0;
		a->max_peer_window = r.max_peer_window;
		inet_csk(a)->ack.rcv_mss = 0;
		int out_segs = count(TCP_OutSegs);
		ASSERT_EQ(tcp_connect(a), 0) << r.name;
		metrics[RTAX_WINDOW - 1] = 0;
		EXPECT_EQ(a->rx_opt.peer_mss, r.peer_mss) << r.name;
		EXPECT_EQ(a->mss_cache, r.mss_cache) << r.name;
		EXPECT_EQ(a->max_peer_window, 0u) << r.name;
		EXPECT_EQ(a->advmss, r.syn_mss) << r.name;
		EXPECT_EQ(inet_csk(a)->ack.rcv_mss, 88) << r.name; // from a window not offered yet
		EXPECT_EQ(a->rcv_wnd_sent, r.rcv_wnd) << r.name;
		if (r.rcv_wnd_clamp)
			EXPECT_EQ(a->rcv_wnd_clamp, r.rcv_wnd_clamp) << r.name;
		EXPECT_EQ(a->send_unacked, 5000u) << r.name;
		EXPECT_EQ(a->send_next, 5001u) << r.name;
		EXPECT_EQ(count(TCP_OutSegs), out_segs + 1) << r.name;
		ASSERT_EQ(out().size(), 1u) << r.name;
		const WireSeg &syn = out()[0];
		ASSERT_GE(syn.options.size(), 4u) << r.name;
		EXPECT_EQ(syn.options[0], TCPOPT_MSS) << r.name;
		EXPECT_EQ((u32)(syn.options[2] << 8 | syn.options[3]), r.syn_mss) << r.name;
		EXPECT_EQ(syn.window, r.rcv_wnd) << r.name;
		if (!r.advmss) {
			// Reported once per boot, in three lines with the state then.
			const std::string &log = printk_log();
			EXPECT_EQ(log.rfind("Oops in connect_init! dst->advmss=0\ndst: pmtu=1000\n"
					    "sk->state=2, tp: ack.rcv_mss=0, mss_cache=524, advmss=",
					    0),
				  0u)
				<< log;
			make();
			a->sk_route_cache->metrics[RTAX_ADVMSS - 1] = 0;
			a->sk_state = TCP_SYN_SENT;
			ASSERT_EQ(tcp_connect(a), 0);
			EXPECT_EQ(printk_log().find("Oops"), std::string::npos) << printk_log();
		}
	}
}

TEST_F(TcpPeer, OfferedWindowScaledRoundedAndNeverShrunk)
{
	a->rx_opt.own_wscale = 7;
	a->rcv_wnd_clamp = a->rcv_wnd_ceiling = 1u << 20;
	inet_csk(a)->ack.rcv_mss = 1448;
	// 133336 bytes of buffer are worth 100002 of window: 782 units of 128.
	a->sk_recv_limit = 133336;
	EXPECT_EQ(__tcp_select_window(a), 782u * 128);
	EXPECT_EQ(tcp_select_window(a), 782);
	// Memory fills, the free space halves: the right edge stays.
	u32 edge = a->rcv_wnd_base + a->rcv_wnd_sent;
	atomic_set(&a->sk_rmem_alloc, 70000);
	a->rcv_nxt += 1000;
	tcp_select_window(a);
	EXPECT_FALSE(before(a->rcv_wnd_base + a->rcv_wnd_sent, edge));
	EXPECT_EQ(a->rcv_wnd_sent % 128, 0u);
	atomic_set(&a->sk_rmem_alloc, 0);
	// Unscaled, the workaround keeps the field positive as a signed 16-bit.
	a->rx_opt.own_wscale = 0;
	a->rcv_wnd_sent = 0;
	a->rcv_wnd_base = a->rcv_nxt;
	sysctl_tcp_workaround_signed_windows = 1;
	EXPECT_EQ(tcp_select_window(a), 32767);
	sysctl_tcp_workaround_signed_windows = 0;
	EXPECT_GT(tcp_select_window(a), 32767);
	// A window past what the field holds at its scale is offered as the
	// largest field, the workaround only for an unscaled one; the socket
	// remembers the whole window.
	struct {
		u8 wscale;
		int workaround;
		u16 field;
	} caps[] = {{0, 0, 65535}, {0, 1, 32767}, {1, 0, 65535}, {1, 1, 65535}, {3, 0, 65535}};
	a->rcv_wnd_clamp = a->rcv_wnd_ceiling = 1u << 22;
	a->sk_recv_limit = 4 << 20;
	for (const auto &c : caps) {
		SCOPED_TRACE(testing::Message() << +c.wscale << " " << c.workaround);
		a->rx_opt.own_wscale = c.wscale;
		a->rcv_wnd_sent = 0;
		a->rcv_wnd_base = a->rcv_nxt;
		sysctl_tcp_workaround_signed_windows = c.workaround;
		EXPECT_EQ(tcp_select_window(a), c.field);
		EXPECT_GT(a->rcv_wnd_sent, 65535u << c.wscale);
	}
	sysctl_tcp_workaround_signed_windows = 0;
}

// Every data segment of a push offers the window the socket holds after
// it, scaled or not, and the push after a change of the receive buffer
// offers the new one on all of its segments.
TEST_F(TcpPeer, EverySegmentOfAPushOffersTheCurrentWindow)
{
	for (u8 wscale : {0, 7}) {
		SCOPED_TRACE(wscale);
		make();
		a->rx_opt.own_wscale = wscale;
		a->rcv_wnd_clamp = a->rcv_wnd_ceiling = 1u << 20;
		inet_csk(a)->ack.rcv_mss = 1448;
		a->sk_recv_limit = 40000;
		a->peer_window = 1u << 20;
		u32 offered[2] = {};
		for (int push = 0; push < 2; push++) {
			if (push == 0) {
				l->user_write(0, 12 * 1448);
			} else {
				a->sk_recv_limit = 80000;
				WireSeg ack = from_peer(peer_seq());
				ack.ack = a->send_next;
				in(ack);
			}
			ASSERT_GE(out().size(), 2u) << "push " << push;
			offered[push] = a->rcv_wnd_sent >> wscale;
			for (const WireSeg &w : out()) {
				EXPECT_FALSE(w.data.empty());
				EXPECT_EQ(w.window, offered[push]) << "push " << push << " seq " << w.seq;
			}
			l->out[0].clear();
		}
		EXPECT_GT(offered[1], offered[0]);
	}
}

// A push offers what the receive space is worth when it runs: each
// input of the offer moved between two pushes shows in the second one's
// window (never below what was offered), and with none moved the window
// stays. A buffer gone short of half its space takes the quick ACKs away.
TEST_F(TcpPeer, EachPushOffersTheWindowOfItsTime)
{
	struct Row {
		const char *name;
		u32 ceiling, clamp;
		int rmem; // before the move
		void (*move)(struct tcp_sock *);
		bool short_of_space; // after it
	} rows[] = {
		{"nothing moved", 1u << 20, 1u << 20, 4000, [](struct tcp_sock *) {}, false},
		{"larger buffer", 1u << 20, 1u << 20, 4000, [](struct tcp_sock *tp) { tp->sk_recv_limit = 60000; }, false},
		{"reader freed space", 1u << 20, 1u << 20, 4000,
		 [](struct tcp_sock *tp) { atomic_set(&tp->sk_rmem_alloc, 0); }, false},
		{"higher ceiling", 20000, 1u << 20, 4000, [](struct tcp_sock *tp) { tp->rcv_wnd_ceiling = 1u << 20; }, false},
		{"smaller overhead share", 1u << 20, 1u << 20, 4000, [](struct tcp_sock *) {
			 sysctl_tcp_adv_win_scale = 3;
			 tcp_rmem_limits_changed();
		 },
		 false},
		{"less free space", 1u << 20, 1u << 20, 4000,
		 [](struct tcp_sock *tp) { atomic_set(&tp->sk_rmem_alloc, 20000); }, false},
		{"higher clamp", 1u << 20, 20000, 22000, [](struct tcp_sock *tp) { tp->rcv_wnd_clamp = 1u << 20; }, true},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.name);
		make();
		a->rx_opt.own_wscale = 7;
		a->rcv_wnd_clamp = r.clamp;
		a->rcv_wnd_ceiling = r.ceiling;
		inet_csk(a)->ack.rcv_mss = 1448;
		a->sk_recv_limit = 40000;
		atomic_set(&a->sk_rmem_alloc, r.rmem);
		a->peer_window = 1u << 20;
		l->user_write(0, 16 * 1448);
		ASSERT_GE(out().size(), 2u);
		u32 first = a->rcv_wnd_sent;
		l->out[0].clear();
		for (int push = 0; push < 2; push++) {
			if (push == 1)
				r.move(a);
			// Nothing is received meanwhile: the offer now, never below
			// what is still open of the last one.
			u32 offer = __tcp_select_window(a), open = a->rcv_wnd_sent;
			u32 want = (offer > open ? offer : open) >> 7;
			inet_csk(a)->ack.quick_acks = 100;
			WireSeg ack = from_peer(peer_seq());
			ack.ack = a->send_next;
			in(ack);
			ASSERT_GE(out().size(), 1u) << "push " << push;
			for (const WireSeg &w : out())
				EXPECT_EQ(w.window, want) << "push " << push << " seq " << w.seq;
			EXPECT_EQ(inet_csk(a)->ack.quick_acks == 0, push == 1 && r.short_of_space) << "push " << push;
		}
		if (r.move == rows[0].move)
			EXPECT_EQ(a->rcv_wnd_sent, first);
		sysctl_tcp_adv_win_scale = 2;
		tcp_rmem_limits_changed();
		atomic_set(&a->sk_rmem_alloc, 0);
	}
}

// What a connection owes beyond the time stamps goes on the segments a
// push sends: the urgent mark on the one it falls in, the ECN flags, the
// SACK blocks, a D-SACK block on the first segment only (the header of
// the others is that much shorter); without any of them each carries the
// time stamps alone.
TEST_F(TcpPeer, PushedSegmentsCarryWhatTheirConnectionOwes)
{
	enum { Plain, Urgent, Ecn, Sack, Dsack, DsackAlone };
	for (int c : {Plain, Urgent, Ecn, Sack, Dsack, DsackAlone}) {
		SCOPED_TRACE(c);
		make();
		a->rx_opt.ts_to_echo = 77;
		u32 start = a->write_end;
		if (c == Urgent) {
			a->urg_sending = 1;
			a->urg_send_ptr = start + 100;
		} else if (c == Ecn) {
			a->ecn_state = TCP_ECN_OK | TCP_ECN_QUEUE_CWR | TCP_ECN_DEMAND_CWR;
		} else if (c == Sack || c == Dsack) {
			a->sack_tab[0] = {peer_seq() + 1000, peer_seq() + 2000};
			a->rx_opt.sack_blocks = a->rx_opt.sack_blocks_out = 1;
		}
		if (c == Dsack || c == DsackAlone) {
			a->dsack_block = {peer_seq() - 2000, peer_seq() - 1000};
			a->rx_opt.dsack_pending = 1;
			a->rx_opt.sack_blocks_out++;
		}
		l->user_write(0, 3 * 1000);
		ASSERT_GE(out().size(), 2u);
		for (size_t n = 0; n < out().size(); n++) {
			const WireSeg &w = out()[n];
			SCOPED_TRACE(n);
			u8 want = TCPH_ACK;
			if (c == Urgent && n == 0)
				want |= TCPH_URG;
			if (c == Ecn)
				want |= TCPH_ECE | (n == 0 ? TCPH_CWR : 0);
			EXPECT_EQ(w.flags & ~TCPH_PSH, want);
			EXPECT_EQ(w.urg, c == Urgent && n == 0 ? 100 : 0);
			std::vector<u8> ts = ts_opt(a->data_tx_time, 77);
			ASSERT_GE(w.options.size(), ts.size());
			EXPECT_EQ(std::vector<u8>(w.options.begin(), w.options.begin() + (long)ts.size()), ts);
			using B = std::vector<std::pair<u32, u32>>;
			B blocks;
			if ((c == Dsack || c == DsackAlone) && n == 0)
				blocks.push_back({peer_seq() - 2000, peer_seq() - 1000});
			if (c == Sack || c == Dsack)
				blocks.push_back({peer_seq() + 1000, peer_seq() + 2000});
			EXPECT_EQ(sack_blocks(w), blocks);
			EXPECT_EQ((size_t)w.doff, blocks.empty() ? 8u : 8 + 1 + 2 * blocks.size());
		}
	}
}

TEST_F(TcpPeer, InitialWindowAndScale)
{
	struct {
		int space;
		u32 mss, clamp;
		int wscale_ok;
		u32 wnd, clamp_after;
		u8 scale;
	} cases[] = {
		{65535, 1460, 0, 0, 4 * 1460, 65535, 0},
		{200000, 1448, 0, 1, 4 * 1448, 65535u << 2, 2},
		{200000, 1448, 100000, 1, 4 * 1448, 100000, 1},
		{-5, 1460, 0, 0, 0, 65535, 0},
	};
	for (auto &c : cases) {
		u32 wnd = 0, clamp = c.clamp;
		u8 scale = 0;
		tcp_select_initial_window(c.space, c.mss, &wnd, &clamp, c.wscale_ok, &scale);
		EXPECT_EQ(wnd, c.wnd) << c.space;
		EXPECT_EQ(clamp, c.clamp_after) << c.space;
		EXPECT_EQ(scale, c.scale) << c.space;
	}
}

TEST_F(TcpPeer, DelayedAckEstimateFollowsArrivals)
{
	struct {
		unsigned gap;
		u32 ato;
	} cases[] = {{10, 70}, {30, 80}};
	for (auto &c : cases) {
		inet_csk(a)->ack.ack_delay = 100;
		inet_csk(a)->ack.last_rx_time = jiffies;
		jiffies = jiffies + c.gap;
		in(from_peer(peer_seq(), 100));
		EXPECT_EQ(inet_csk(a)->ack.ack_delay, c.ato) << c.gap;
	}
}

// Two short segments of one size teach the receive MSS unless the size
// is small and they carry a push, which marks the ACK as pushed (twice:
// both bits) instead. Measured by the learnt size, two of them are more
// than a segment and are acknowledged at once; else the ACK waits.
TEST_F(TcpPeer, ShortSegmentsTeachTheMssOrMarkThePush)
{
	struct {
		u32 len;
		u8 flags;
		u16 rcv_mss;
		u8 pushed;
		bool acked;
	} cases[] = {
		{300, TCPH_ACK, 300, 0, true},
		{300, TCPH_ACK | TCPH_PSH, 1448, ICSK_ACK_PUSHED | ICSK_ACK_PUSHED2, false},
		{600, TCPH_ACK | TCPH_PSH, 600, 0, true},
	};
	for (auto &c : cases) {
		make();
		l->ep[0].reading = false; // no window update from the reader either
		struct inet_connection_sock *icsk = inet_csk(a);
		icsk->ack.rcv_mss = 1448;
		icsk->ack.last_rx_seg = 0;
		icsk->ack.quick_acks = 0;
		icsk->ack.ack_delay = TCP_ATO_MIN;
		icsk->ack.last_rx_time = jiffies;
		a->rcv_wnd_ceiling = a->rcv_wnd_clamp; // no growth, which asks for quick ACKs
		in(from_peer(peer_seq(), c.len, c.flags));
		in(from_peer(peer_seq(), c.len, c.flags));
		EXPECT_EQ(icsk->ack.rcv_mss, c.rcv_mss) << c.len << " " << (int)c.flags;
		EXPECT_EQ(a->rcv_nxt == a->rcv_wnd_base, c.acked) << c.len << " " << (int)c.flags;
		EXPECT_EQ(out().size(), c.acked ? 1u : 0u) << c.len << " " << (int)c.flags;
		EXPECT_EQ(icsk->ack.ack_sched & (ICSK_ACK_PUSHED | ICSK_ACK_PUSHED2), c.pushed)
			<< c.len << " " << (int)c.flags;
	}
}

// The ACK a stream of full segments owes goes at its second segment with
// the window the decision worked out for it, and a quick ACK at the first
// one with the window the sender works out: either way the offer of the
// receive space when it goes, never an earlier one, and no choice is left
// behind for a later segment.
TEST_F(TcpPeer, AckOfAStreamOffersTheWindowOfItsTime)
{
	struct {
		u8 wscale;
		bool quick; // quick ACKs owed: the first segment is acknowledged
	} cases[] = {{0, false}, {7, false}, {0, true}, {7, true}};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << +c.wscale << " " << c.quick);
		make();
		l->ep[0].reading = false; // no window update from the reader
		struct inet_connection_sock *icsk = inet_csk(a);
		a->rx_opt.own_wscale = c.wscale;
		a->rcv_wnd_clamp = a->rcv_wnd_ceiling = 1u << 20; // no growth either
		a->sk_recv_limit = 40000;
		icsk->ack.rcv_mss = 1448;
		icsk->ack.quick_acks = 0;
		icsk->ack.interactive = 0;
		icsk->ack.ack_delay = TCP_ATO_MIN;
		icsk->ack.last_rx_time = jiffies;
		int hits = count(TCPHPHits);
		if (!c.quick) {
			in(from_peer(peer_seq(), 1448));
			EXPECT_TRUE(out().empty()) << "one segment waits for the next";
		}
		// Room grows before the segment acknowledged: its ACK offers it.
		a->sk_recv_limit = 80000;
		u32 before_offer = a->rcv_wnd_sent;
		icsk->ack.quick_acks = c.quick ? 2 : 0;
		in(from_peer(peer_seq(), 1448));
		EXPECT_EQ(count(TCPHPHits), hits + (c.quick ? 1 : 2)) << "the predicted path took them";
		ASSERT_EQ(out().size(), 1u);
		EXPECT_EQ(a->rcv_wnd_base, a->rcv_nxt);
		EXPECT_GT(a->rcv_wnd_sent, before_offer);
		EXPECT_EQ(a->rcv_wnd_sent, __tcp_select_window(a));
		EXPECT_EQ(out()[0].window, a->rcv_wnd_sent >> c.wscale);
		EXPECT_EQ(a->wnd_chosen, 0);
	}
}

// The delayed-ACK timer moves only when the deadline does: a later
// segment within the armed deadline leaves it, an earlier deadline moves it.
TEST_F(TcpPeer, DelayedAckTimerMovesOnlyWithItsDeadline)
{
	struct inet_connection_sock *icsk = inet_csk(a);
	icsk->ack_timer.function = [](unsigned long) {};
	icsk->ack.ack_sched = 0;
	icsk->ack.ack_held = 0;
	icsk->ack.ack_delay = TCP_DELACK_MIN;
	int resets = tcpfake::timer_resets;
	tcp_send_delayed_ack(a);
	unsigned long due = jiffies + TCP_DELACK_MIN;
	EXPECT_EQ(tcpfake::timer_resets, resets + 1);
	EXPECT_EQ(tcpfake::timer_expiry, due);
	EXPECT_EQ(icsk->ack.ack_sched & (ICSK_ACK_SCHED | ICSK_ACK_TIMER), ICSK_ACK_SCHED | ICSK_ACK_TIMER);

	struct {
		unsigned advance, ato;
		bool moved;
	} cases[] = {{0, TCP_DELACK_MIN, false}, {1, TCP_DELACK_MIN, false}, {0, TCP_DELACK_MIN / 2, true}};
	for (auto &c : cases) {
		jiffies = jiffies + c.advance;
		icsk->ack.ack_delay = c.ato;
		icsk->ack.ack_sched &= (u8)~ICSK_ACK_SCHED;
		resets = tcpfake::timer_resets;
		tcp_send_delayed_ack(a);
		if (c.moved)
			due = jiffies + c.ato;
		EXPECT_EQ(tcpfake::timer_resets, resets + c.moved) << c.advance << " " << c.ato;
		EXPECT_EQ(icsk->ack.ack_due, due) << c.advance << " " << c.ato;
		EXPECT_TRUE(icsk->ack.ack_sched & ICSK_ACK_SCHED) << c.advance << " " << c.ato;
	}
	EXPECT_EQ(tcpfake::timer_expiry, due);
	icsk->ack_timer.function = nullptr;
}

// After an ACK the timer still runs to its old deadline: a new deadline
// at or after it leaves the timer to re-arm itself when it fires, one
// before it (or no timer running) moves it.
TEST_F(TcpPeer, DelayedAckAfterAnAckMovesOnlyALateTimer)
{
	struct inet_connection_sock *icsk = inet_csk(a);
	struct timer_list *timer = &icsk->ack_timer;
	timer->function = [](unsigned long) {};
	struct {
		bool pending;
		long expires_from_due; // the running timer against the new deadline
		bool moved;
	} cases[] = {{false, 0, true}, {true, -5, false}, {true, 0, false}, {true, 1, true}};
	for (auto &c : cases) {
		icsk->ack.ack_sched = 0; // as an ACK sent leaves it
		icsk->ack.ack_held = 0;
		icsk->ack.ack_delay = TCP_DELACK_MIN;
		unsigned long due = jiffies + TCP_DELACK_MIN;
		timer->entry.next = c.pending ? &timer->entry : nullptr;
		timer->expires = due + c.expires_from_due;
		int resets = tcpfake::timer_resets;
		tcp_send_delayed_ack(a);
		EXPECT_EQ(tcpfake::timer_resets, resets + c.moved) << c.pending << " " << c.expires_from_due;
		if (c.moved)
			EXPECT_EQ(tcpfake::timer_expiry, due) << c.pending << " " << c.expires_from_due;
		EXPECT_EQ(icsk->ack.ack_due, due) << c.pending << " " << c.expires_from_due;
		EXPECT_EQ(icsk->ack.ack_sched & (ICSK_ACK_SCHED | ICSK_ACK_TIMER), ICSK_ACK_SCHED | ICSK_ACK_TIMER);
	}
	timer->entry.next = nullptr;
	timer->function = nullptr;
}

// The variance term starts at the minimum RTO at least: 200 ticks, or
// whatever the route locks, none included.
TEST_F(TcpPeer, FirstRttSampleSetsTheTimeout)
{
	struct Row {
		const char *name;
		u32 rtt, locks, rto_min;
		u32 mdev_x4, rto_var, rto;
	} rows[] = {
		{"100 ticks", 100, 0, 0, 200, 200, 300},
		{"10 ticks", 10, 0, 0, 20, 200, 210},
		{"unlocked metric ignored", 10, 0, 50, 20, 200, 210},
		{"locked 50", 10, 1u << RTAX_RTO_MIN, 50, 20, 50, 60},
		{"locked 300", 10, 1u << RTAX_RTO_MIN, 300, 20, 300, 310},
		{"locked none", 10, 1u << RTAX_RTO_MIN, 0, 20, 20, 30},
	};
	o.timestamps = false;
	for (const Row &r : rows) {
		make();
		u32 *metrics = a->sk_route_cache->metrics;
		metrics[RTAX_LOCK - 1] = r.locks;
		metrics[RTAX_RTO_MIN - 1] = r.rto_min;
		l->user_write(0, 1000);
		ASSERT_EQ(out().size(), 1u) << r.name;
		jiffies = jiffies + r.rtt;
		WireSeg ack = from_peer(peer_seq());
		ack.ack = a->send_next;
		in(ack);
		metrics[RTAX_LOCK - 1] = 0;
		metrics[RTAX_RTO_MIN - 1] = 0;
		EXPECT_EQ(a->srtt_x8, 8 * r.rtt) << r.name;
		EXPECT_EQ(a->mdev_x4, r.mdev_x4) << r.name;
		EXPECT_EQ(a->rto_var, r.rto_var) << r.name;
		EXPECT_EQ(inet_csk(a)->cur_rto, r.rto) << r.name;
	}
}

TEST_F(TcpPeer, RetransmittedSegmentGivesNoRttWithoutTimestamps)
{
	o.timestamps = false;
	make();
	l->user_write(0, 1000);
	ASSERT_EQ(tcp_retransmit_skb(a, tcp_write_queue_head(a)), 0);
	jiffies = jiffies + 100;
	WireSeg ack = from_peer(peer_seq());
	ack.ack = a->send_next;
	in(ack);
	EXPECT_EQ(a->packets_out, 0u);
	EXPECT_EQ(a->srtt_x8, 0u);
	EXPECT_EQ(inet_csk(a)->cur_rto, TCP_TIMEOUT_INIT);
}

// A pure ACK taken by header prediction measures the round trip from the
// time stamp it echoes, retransmitted segment or not; with a zero echo only
// a segment sent once gives a sample, from its send time.
TEST_F(TcpPeer, PredictedPureAckSamplesTheEchoedTimestamp)
{
	struct {
		const char *name;
		bool retransmitted;
		int echo_age; // ticks before the send the echo names; -1: a zero echo
		u32 srtt_x8;
	} cases[] = {
		{"older echo, sent once", false, 40, 8 * 140},
		{"echo of a retransmission", true, 0, 8 * 100},
		{"zero echo, sent once", false, -1, 8 * 100},
		{"zero echo, retransmitted", true, -1, 0},
	};
	for (const auto &c : cases) {
		make();
		l->user_write(0, 1000);
		ASSERT_EQ(out().size(), 1u) << c.name;
		if (c.retransmitted)
			ASSERT_EQ(tcp_retransmit_skb(a, tcp_write_queue_head(a)), 0) << c.name;
		u32 sent = a->data_tx_time;
		ASSERT_NE(sent, 40u) << c.name; // the older echo must not be zero
		a->srtt_x8 = 0; // the handshake's sample aside: this one is the first
		jiffies = jiffies + 100;
		WireSeg ack = from_peer(peer_seq());
		ack.ack = a->send_next;
		ack.options = ts_opt(tsval, c.echo_age < 0 ? 0 : sent - (u32)c.echo_age);
		int predicted = count(TCPHPAcks);
		in(ack);
		EXPECT_EQ(count(TCPHPAcks), predicted + 1) << c.name;
		EXPECT_EQ(a->packets_out, 0u) << c.name;
		EXPECT_EQ(a->srtt_x8, c.srtt_x8) << c.name;
	}
}

// What the congestion module hears of a pure ACK that acknowledges two
// of three segments, predicted or (its window moved) checked: one event
// of the path's kind, the two acknowledged, and one window growth step
// given the ACK's own value, the data in flight before it and the
// good-ACK mark.
namespace ackmod {
struct Heard {
	int events, fast_acks, slow_acks, growths, acked;
	u32 ack, in_flight;
	int good;
} heard;
void cong_avoid(struct sock *, u32 ack, u32 in_flight, int good)
{
	heard.growths++;
	heard.ack = ack;
	heard.in_flight = in_flight;
	heard.good = good;
}
void cwnd_event(struct sock *, enum tcp_ca_event ev)
{
	heard.events++;
	heard.fast_acks += ev == CA_EVENT_FAST_ACK;
	heard.slow_acks += ev == CA_EVENT_SLOW_ACK;
}
void pkts_acked(struct sock *, u32 n, s32) { heard.acked += (int)n; }
} // namespace ackmod

TEST_F(TcpPeer, PureAckTellsTheModuleItsAck)
{
	static struct tcp_congestion_ops rec = {
		.ssthresh = tcp_reno_ssthresh,
		.cong_avoid = ackmod::cong_avoid,
		.cwnd_event = ackmod::cwnd_event,
		.pkts_acked = ackmod::pkts_acked,
		.name = "recorder",
	};
	for (bool predicted : {true, false}) {
		SCOPED_TRACE(predicted ? "predicted" : "checked");
		make();
		a->nagle_flags = TCP_NAGLE_OFF;
		a->cwnd = 20;
		u32 u = a->send_unacked;
		for (int k = 0; k < 3; k++)
			l->user_write(0, 100);
		ASSERT_EQ(a->packets_out, 3u);
		const struct tcp_congestion_ops *was = inet_csk(a)->cong_ops;
		inet_csk(a)->cong_ops = &rec;
		ackmod::heard = {};
		jiffies = jiffies + 10;
		WireSeg ack = from_peer(peer_seq());
		ack.ack = u + 200;
		ack.options = ts_opt(tsval, a->data_tx_time);
		if (!predicted)
			ack.window = 0x7fff;
		int fast = count(TCPHPAcks);
		in(ack);
		inet_csk(a)->cong_ops = was;
		EXPECT_EQ(count(TCPHPAcks), fast + predicted);
		EXPECT_EQ(a->packets_out, 1u);
		EXPECT_EQ(ackmod::heard.events, 1);
		EXPECT_EQ(ackmod::heard.fast_acks, predicted ? 1 : 0);
		EXPECT_EQ(ackmod::heard.slow_acks, predicted ? 0 : 1);
		EXPECT_EQ(ackmod::heard.acked, 2);
		EXPECT_EQ(ackmod::heard.growths, 1);
		EXPECT_EQ(ackmod::heard.ack, u + 200);
		EXPECT_EQ(ackmod::heard.in_flight, 3u);
		EXPECT_EQ(ackmod::heard.good, 1);
	}
}

// Data segments carry an ACK: a push that sends any clears what the
// delayed ACK scheduled or held back, and counts quick ACKs down by
// what it sent (the last one's delay back at the minimum); a push that
// sends nothing leaves all of it.
TEST_F(TcpPeer, PushedSegmentsCountAsAcksSent)
{
	struct inet_connection_sock *icsk = inet_csk(a);
	struct {
		u8 quick; // owed when the push begins
		unsigned bytes;
		bool window_full; // the congestion window lets nothing go
	} cases[] = {{0, 3 * 1000, false}, {5, 2 * 1000, false}, {2, 3 * 1000, false}, {3, 1000, true}};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << +c.quick << " " << c.bytes << " " << c.window_full);
		a->peer_window = 1u << 20;
		a->cwnd = c.window_full ? a->packets_out : a->packets_out + 10;
		a->nagle_flags = TCP_NAGLE_OFF;
		icsk->ack.quick_acks = c.quick;
		icsk->ack.ack_delay = 4 * TCP_ATO_MIN;
		icsk->ack.ack_sched = ICSK_ACK_SCHED | ICSK_ACK_TIMER;
		icsk->ack.ack_held = 1;
		l->out[0].clear();
		l->user_write(0, c.bytes);
		unsigned sent = (unsigned)out().size();
		if (c.window_full) {
			EXPECT_EQ(sent, 0u);
			EXPECT_EQ(icsk->ack.quick_acks, c.quick);
			EXPECT_EQ(icsk->ack.ack_sched, ICSK_ACK_SCHED | ICSK_ACK_TIMER);
			EXPECT_EQ(icsk->ack.ack_held, 1);
			// What stayed queued goes once the window opens.
			a->cwnd = a->packets_out + 10;
			__tcp_push_pending_frames(a, tcp_current_mss(a, 1), a->nagle_flags);
			sent = (unsigned)out().size();
		}
		ASSERT_GE(sent, 1u);
		for (const WireSeg &w : out())
			EXPECT_TRUE(w.flags & TCPH_ACK);
		EXPECT_EQ(icsk->ack.ack_sched, 0);
		EXPECT_EQ(icsk->ack.ack_held, 0);
		EXPECT_EQ(icsk->ack.quick_acks, c.quick > sent ? c.quick - sent : 0u);
		EXPECT_EQ(icsk->ack.ack_delay, c.quick && c.quick <= sent ? TCP_ATO_MIN : 4 * TCP_ATO_MIN);
		WireSeg ack = from_peer(peer_seq());
		ack.ack = a->send_next;
		in(ack);
	}
}

// A push of several segments notes data as sent: after idle the window
// restarts once (halved per time-out of idle, not below the initial
// window), the send time is the push's clock, and the connection turns
// interactive when the last arrival is within the ACK delay, including
// a delay that quick ACKs running out mid-push raised to its minimum.
TEST_F(TcpPeer, PushNotesDataSentAsEachSegmentWould)
{
	struct {
		const char *name;
		u32 idle; // since the last data sent, in ticks
		u32 since_rx; // since the last arrival
		u32 ack_delay;
		u8 quick;
		u32 cwnd_after;
		bool interactive;
	} rows[] = {
		{"idle for three and a half time-outs", 350, 100, 10, 0, 5, false},
		{"arrival within the delay", 1, 5, 10, 0, 40, true},
		{"arrival past the delay", 1, 20, 10, 0, 40, false},
		{"delay raised by the second segment's quick ACK", 1, 20, 10, 2, 40, true},
		{"past even the raised delay", 1, 50, 10, 2, 40, false},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.name);
		make();
		struct inet_connection_sock *icsk = inet_csk(a);
		ASSERT_EQ(a->packets_out, 0u);
		a->peer_window = 1u << 20;
		a->cwnd = 40;
		a->nagle_flags = TCP_NAGLE_OFF;
		icsk->cur_rto = 100;
		u32 now = tcp_time_stamp();
		a->data_tx_time = now - r.idle;
		a->cwnd_time = now;
		icsk->ack.last_rx_time = now - r.since_rx;
		icsk->ack.ack_delay = r.ack_delay;
		icsk->ack.quick_acks = r.quick;
		icsk->ack.interactive = 0;
		l->out[0].clear();
		l->user_write(0, 3 * 1448);
		ASSERT_EQ(out().size(), 3u);
		EXPECT_EQ(a->cwnd, r.cwnd_after);
		EXPECT_EQ(a->data_tx_time, now);
		EXPECT_EQ(icsk->ack.interactive, r.interactive ? 1 : 0);
		EXPECT_EQ(icsk->ack.ack_delay, r.quick ? TCP_ATO_MIN : r.ack_delay);
	}
}

TEST_F(TcpPeer, NagleCorkAndFin)
{
	l->user_write(0, 100);
	EXPECT_EQ(out().size(), 1u);
	l->out[0].clear();
	l->user_write(0, 100); // a small segment is still unacknowledged
	EXPECT_EQ(out().size(), 0u);
	WireSeg ack = from_peer(peer_seq());
	ack.ack = a->send_next;
	in(ack);
	ASSERT_EQ(out().size(), 1u);
	EXPECT_EQ(out()[0].data.size(), 100u);

	ack.ack = a->send_next;
	in(ack);
	a->nagle_flags = TCP_NAGLE_CORK;
	l->out[0].clear();
	l->user_write(0, 100); // corked: a short buffer waits regardless
	EXPECT_EQ(out().size(), 0u);
	a->nagle_flags = TCP_NAGLE_OFF;
	__tcp_push_pending_frames(a, tcp_current_mss(a, 1), a->nagle_flags);
	EXPECT_EQ(out().size(), 1u);

	// A FIN leaves even into a full congestion window.
	a->cwnd = a->packets_out;
	l->out[0].clear();
	tcp_send_fin(a);
	ASSERT_EQ(out().size(), 1u);
	EXPECT_TRUE(out()[0].flags & TCPH_FIN);
}

// Small buffers lost together go again as one segment while the switch
// is on; one that is SACKed or would pass the window stays apart.
TEST_F(TcpPeer, SmallRetransmissionsMergeWithTheNext)
{
	struct Row {
		const char *name;
		int collapse;
		bool sack_second;
		u32 window;
		size_t first_len;
		u32 packets_out;
	} rows[] = {
		{"merged", 1, false, 1 << 20, 200, 2},
		{"switched off", 0, false, 1 << 20, 100, 3},
		{"next SACKed", 1, true, 1 << 20, 100, 3},
		{"next past the window", 1, false, 150, 100, 3},
	};
	for (const Row &r : rows) {
		make();
		sysctl_tcp_retrans_collapse = r.collapse;
		a->nagle_flags = TCP_NAGLE_OFF;
		a->cwnd = 10;
		for (int k = 0; k < 3; k++)
			l->user_write(0, 100);
		ASSERT_EQ(a->packets_out, 3u) << r.name;
		u32 una = a->send_unacked;
		if (r.sack_second) {
			WireSeg ack = from_peer(peer_seq());
			ack.options = cat({ack.options, {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_SACK, 10}, be32(una + 100),
					   be32(una + 200)});
			in(ack);
			ASSERT_EQ(a->sacked_out, 1u) << r.name;
		}
		a->peer_window = r.window;
		l->out[0].clear();
		ASSERT_EQ(tcp_retransmit_skb(a, tcp_write_queue_head(a)), 0) << r.name;
		ASSERT_EQ(out().size(), 1u) << r.name;
		EXPECT_EQ(out()[0].seq, una) << r.name;
		EXPECT_EQ(out()[0].data.size(), r.first_len) << r.name;
		EXPECT_EQ(a->packets_out, r.packets_out) << r.name;
		EXPECT_EQ(l->check(0), "") << r.name;
		// What was merged is acknowledged as one.
		WireSeg ack = from_peer(peer_seq());
		ack.ack = a->send_next;
		in(ack);
		EXPECT_EQ(a->packets_out, 0u) << r.name;
		EXPECT_EQ(l->check(0), "") << r.name;
		sysctl_tcp_retrans_collapse = 1;
	}
}

// Cutting a queued buffer needs a new one: a refused send-buffer charge
// fails the cut as no memory does, and no memory also shrinks the send
// buffer towards what is queued.
TEST_F(TcpPeer, CutWithoutMemoryOrChargeFailsAndShrinksTheBuffer)
{
	struct Row {
		const char *name;
		bool no_memory, refused;
	} rows[] = {{"cut", false, false}, {"charge refused", false, true}, {"no memory", true, false}};
	for (const Row &r : rows) {
		make();
		a->cwnd = 0; // nothing leaves: the buffer stays queued
		l->user_write(0, 1448);
		struct sk_buff *skb = tcp_send_head(a);
		ASSERT_NE(skb, nullptr);
		int queued = a->sk_wmem_queued, limit = a->sk_send_limit;
		tcpfake::ub_send_refusals = r.refused;
		if (r.no_memory)
			fakeslab::fail_next(1);
		int err = tcp_fragment(a, skb, 500, 500);
		bool cut = !r.no_memory && !r.refused;
		EXPECT_EQ(err, cut ? 0 : -ENOMEM) << r.name;
		EXPECT_EQ(skb_queue_len(&a->sk_write_queue), cut ? 2u : 1u) << r.name;
		EXPECT_EQ(skb->len, cut ? 500u : 1448u) << r.name;
		EXPECT_EQ(a->sk_wmem_queued > queued, cut) << r.name;
		EXPECT_EQ(a->sk_send_limit, r.no_memory ? std::max(std::min(limit, queued / 2), 2048) : limit) << r.name;
		EXPECT_EQ(tcpfake::ub_send_refusals, 0);
	}
}

// ---- offload: buffers of several segments ----

class TcpTso : public TcpPeer {
protected:
	static constexpr u32 mss = 1448;
	void SetUp() override
	{
		TcpPeer::SetUp();
		offload();
	}
	void offload()
	{
		a->sk_gso_type = SKB_GSO_TCPV4;
		a->sk_route_caps = NETIF_F_TSO | NETIF_F_SG | NETIF_F_HW_CSUM;
	}
	// Queues len bytes of the test stream in one unsent buffer.
	struct sk_buff *queue(u32 len, u8 flags = TCPH_ACK)
	{
		struct sk_buff *skb = alloc_skb(272 + len, GFP_KERNEL);
		skb_reserve(skb, 272);
		u8 *p = skb_put(skb, len);
		for (u32 k = 0; k < len; k++)
			p[k] = pattern(l->ep[0].written + k);
		struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
		*tcb = {};
		tcb->seg_start = a->write_end;
		tcb->seg_end = tcb->seg_start + len + !!(flags & TCPH_FIN);
		tcb->tcp_flags = flags;
		skb->checksum_state = CHECKSUM_PARTIAL;
		skb_shinfo(skb)->gso_segs = 0; // counted when it is sent
		tcp_queue_skb(a, skb);
		l->ep[0].written += len;
		return skb;
	}
	WireSeg sack(u32 ack, u32 start, u32 end)
	{
		WireSeg w = from_peer(peer_seq());
		w.ack = ack;
		w.options = cat({w.options, {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_SACK, 10}, be32(start), be32(end)});
		return w;
	}
};

TEST_F(TcpTso, SegmentCountsFollowTheRoute)
{
	struct Row {
		const char *name;
		int gso_type;
		u32 caps, len, mss;
		u16 segs, size, type;
	} rows[] = {
		{"one MSS", SKB_GSO_TCPV4, NETIF_F_TSO, 1448, 1448, 1, 0, 0},
		{"one byte more", SKB_GSO_TCPV4, NETIF_F_TSO, 1449, 1448, 2, 1448, SKB_GSO_TCPV4},
		{"three whole", SKB_GSO_TCPV4, NETIF_F_TSO, 3 * 1448, 1448, 3, 1448, SKB_GSO_TCPV4},
		{"smaller MSS", SKB_GSO_TCPV4, NETIF_F_TSO, 3 * 1448, 1000, 5, 1000, SKB_GSO_TCPV4},
		{"route cannot segment", SKB_GSO_TCPV4, NETIF_F_SG | NETIF_F_TSO6, 5000, 1448, 1, 0, 0},
		{"no type chosen", 0, NETIF_F_TSO, 5000, 1448, 1, 0, 0},
	};
	for (const Row &r : rows) {
		a->sk_gso_type = r.gso_type;
		a->sk_route_caps = r.caps;
		struct sk_buff *skb = alloc_skb(r.len, GFP_KERNEL);
		skb_put(skb, r.len);
		tcp_set_skb_tso_segs(a, skb, r.mss);
		EXPECT_EQ(skb_shinfo(skb)->gso_segs, r.segs) << r.name;
		EXPECT_EQ(skb_shinfo(skb)->gso_size, r.size) << r.name;
		EXPECT_EQ(skb_shinfo(skb)->gso_type, r.type) << r.name;
		kfree_skb(skb);
	}
	// A send call aims at whole segments up to one datagram's worth, or
	// half the peer's largest window, unless it sends urgent data.
	offload();
	a->max_peer_window = 1 << 20;
	EXPECT_EQ(tcp_current_mss(a, 1), mss);
	EXPECT_EQ(a->send_goal, (65535 - 20 - 32) / mss * mss);
	a->max_peer_window = 20000;
	(void)tcp_current_mss(a, 1);
	EXPECT_EQ(a->send_goal, 10000 / mss * mss);
	a->urg_sending = 1;
	(void)tcp_current_mss(a, 1);
	EXPECT_EQ(a->send_goal, mss);
	a->urg_sending = 0;
	(void)tcp_current_mss(a, 0);
	EXPECT_EQ(a->send_goal, mss);
}

TEST_F(TcpTso, DeferralRule)
{
	struct Row {
		const char *name;
		bool fin;
		u8 ca_state;
		int deferred_ago; // ticks since a deferral began, -1 none
		int divisor;
		u8 reordering;
		u32 cwnd, in_flight, peer_window;
		bool defers;
	} rows[] = {
		{"a tenth of the share defers", false, TCP_CA_Open, -1, 3, 3, 10, 9, 1 << 20, true},
		{"FIN sends now", true, TCP_CA_Open, -1, 3, 3, 10, 9, 1 << 20, false},
		{"recovery sends now", false, TCP_CA_Recovery, -1, 3, 3, 10, 9, 1 << 20, false},
		{"window reduced sends now", false, TCP_CA_CWR, -1, 3, 3, 10, 9, 1 << 20, false},
		{"64 KB sends", false, TCP_CA_Open, -1, 3, 3, 1000, 954, 1 << 20, false},
		{"just below 64 KB defers", false, TCP_CA_Open, -1, 3, 3, 1000, 956, 1 << 20, true},
		{"a third of the window sends", false, TCP_CA_Open, -1, 3, 3, 30, 20, 1 << 20, false},
		{"below a third defers", false, TCP_CA_Open, -1, 3, 3, 30, 21, 1 << 20, true},
		{"a third of the peer's window sends", false, TCP_CA_Open, -1, 3, 3, 30, 21, 30000, false},
		{"deferred two ticks ago sends", false, TCP_CA_Open, 2, 3, 3, 30, 21, 1 << 20, false},
		{"deferred one tick ago waits", false, TCP_CA_Open, 1, 3, 3, 30, 21, 1 << 20, true},
		{"divisor 0: more than the reordering sends", false, TCP_CA_Open, -1, 0, 3, 30, 21, 1 << 20, false},
		{"divisor 0: within the reordering defers", false, TCP_CA_Open, -1, 0, 10, 30, 21, 1 << 20, true},
	};
	for (const Row &r : rows) {
		make();
		offload();
		sysctl_tcp_tso_win_divisor = r.divisor;
		struct sk_buff *skb = queue(10 * mss, r.fin ? TCPH_ACK | TCPH_FIN : TCPH_ACK);
		tcp_set_skb_tso_segs(a, skb, mss);
		ASSERT_EQ(tcp_skb_pcount(skb), 10u) << r.name;
		inet_csk(a)->cong_state = r.ca_state;
		a->reorder_degree = r.reordering;
		a->cwnd = r.cwnd;
		a->packets_out = r.in_flight;
		a->peer_window = r.peer_window;
		u32 now = (u32)jiffies & 0x7fffffff;
		u32 began = r.deferred_ago < 0 ? 0 : 1 | ((now - (u32)r.deferred_ago) << 1);
		a->defer_start = began;
		EXPECT_EQ(tcp_tso_should_defer(a, skb), r.defers ? 1 : 0) << r.name;
		// A deferral in progress keeps its first stamp, so the bound holds
		// however often the write loop asks.
		EXPECT_EQ(a->defer_start, r.defers ? (began ? began : 1 | (now << 1)) : 0u) << r.name;
		a->packets_out = 0;
		inet_csk(a)->cong_state = TCP_CA_Open;
	}
	sysctl_tcp_tso_win_divisor = 3;
}

// The write loop sends whole segments of a buffer as the windows allow and
// cuts the rest off: flags at the end move with the tail.
TEST_F(TcpTso, WriteLoopCutsAtTheWindows)
{
	struct Row {
		const char *name;
		u32 len, cwnd, peer_window;
		u32 sent, segs;
	} rows[] = {
		{"quota of four", 10 * mss, 4, 1 << 20, 4 * mss, 4},
		{"short buffer goes in whole segments", 4 * mss + mss / 2, 8, 1 << 20, 4 * mss, 4},
		{"peer window", 10 * mss, 10, 3000, 3000, 3},
	};
	for (const Row &r : rows) {
		make();
		offload();
		a->nagle_flags = TCP_NAGLE_CORK; // a short tail waits
		a->cwnd = r.cwnd;
		a->peer_window = r.peer_window;
		u32 start = a->write_end;
		queue(r.len, TCPH_ACK | TCPH_PSH);
		__tcp_push_pending_frames(a, tcp_current_mss(a, 1), a->nagle_flags);
		ASSERT_EQ(out().size(), 1u) << r.name;
		const WireSeg &w = out()[0];
		EXPECT_EQ(w.seq, start) << r.name;
		ASSERT_EQ(w.data.size(), r.sent) << r.name;
		EXPECT_EQ(w.segs, r.segs) << r.name;
		EXPECT_FALSE(w.flags & TCPH_PSH) << r.name;
		for (u32 k = 0; k < r.sent; k++)
			if (w.data[k] != pattern(k)) {
				ADD_FAILURE() << r.name << ": byte " << k;
				break;
			}
		EXPECT_EQ(a->packets_out, r.segs) << r.name;
		struct sk_buff *rest = tcp_send_head(a);
		ASSERT_NE(rest, nullptr) << r.name;
		EXPECT_EQ(TCP_SKB_CB(rest)->seg_start, start + r.sent) << r.name;
		EXPECT_EQ(rest->len, r.len - r.sent) << r.name;
		EXPECT_TRUE(TCP_SKB_CB(rest)->tcp_flags & TCPH_PSH) << r.name;
		EXPECT_EQ(l->check(0), "") << r.name;
	}
}

// A buffer the send calls filled goes alone, cut as the write loop cuts
// it; what waits behind it and the MTU probe are left to the next push.
TEST_F(TcpTso, PushOneSendsTheSendHeadAlone)
{
	struct Row {
		const char *name;
		u32 head, behind, cwnd, peer_window;
		u8 nagle;
		u32 sent, segs; // 0: nothing goes
	} rows[] = {
		{"one segment, another waiting", mss, mss, 10, 1 << 20, 0, mss, 1},
		{"corked, a full segment goes", mss, mss, 10, 1 << 20, TCP_NAGLE_CORK, mss, 1},
		{"quota of four", 10 * mss, 0, 4, 1 << 20, 0, 4 * mss, 4},
		{"peer window", 10 * mss, mss, 10, 3000, 0, 3000, 3},
		{"no congestion window", 2 * mss, 0, 0, 1 << 20, 0, 0, 0},
		{"no peer window", mss, 0, 10, 0, 0, 0, 0},
	};
	for (const Row &r : rows) {
		make();
		offload();
		a->cwnd = r.cwnd;
		a->peer_window = r.peer_window;
		a->nagle_flags = r.nagle;
		u32 start = a->write_end;
		struct sk_buff *head = queue(r.head);
		if (r.behind)
			queue(r.behind);
		int out_before = count(TCP_OutSegs);
		tcp_push_one(a, mss);
		EXPECT_EQ(l->check(0), "") << r.name;
		if (!r.sent) {
			EXPECT_EQ(out().size(), 0u) << r.name;
			EXPECT_EQ(tcp_send_head(a), head) << r.name;
			EXPECT_EQ(a->packets_out, 0u) << r.name;
			continue;
		}
		ASSERT_EQ(out().size(), 1u) << r.name;
		EXPECT_EQ(count(TCP_OutSegs) - out_before, 1) << r.name;
		const WireSeg &w = out()[0];
		EXPECT_EQ(w.seq, start) << r.name;
		ASSERT_EQ(w.data.size(), r.sent) << r.name;
		EXPECT_EQ(w.segs, r.segs) << r.name;
		for (u32 k = 0; k < r.sent; k++)
			if (w.data[k] != pattern(k)) {
				ADD_FAILURE() << r.name << ": byte " << k;
				break;
			}
		EXPECT_EQ(a->packets_out, r.segs) << r.name;
		EXPECT_EQ(a->send_next, start + r.sent) << r.name;
		struct sk_buff *rest = tcp_send_head(a);
		ASSERT_NE(rest, nullptr) << r.name;
		EXPECT_EQ(TCP_SKB_CB(rest)->seg_start, start + r.sent) << r.name;
	}

	// With MTU probing on and room for a probe, the write loop would
	// send one; the send head alone keeps its size.
	sysctl_tcp_mtu_probing = 2;
	make();
	tcp_mtup_init(a);
	sysctl_tcp_mtu_probing = 0;
	ASSERT_EQ(tcp_sync_mss(a, 1500), 512u);
	a->peer_window = 1 << 20;
	a->cwnd = 12;
	u32 start = a->write_end;
	for (int k = 0; k < 20; k++)
		queue(512);
	tcp_push_one(a, 512);
	ASSERT_EQ(out().size(), 1u);
	EXPECT_EQ(out()[0].seq, start);
	EXPECT_EQ(out()[0].data.size(), 512u);
	EXPECT_EQ(inet_csk(a)->mtu_search.probe_size, 0);
	EXPECT_EQ(l->check(0), "");
}

// An acknowledged head goes from the linear bytes first, then from the
// pages: a page wholly consumed is released, the first one left is
// entered further on, and the rest of the stream stays in order.
TEST_F(TcpTso, TrimHeadDropsLinearBytesThenPages)
{
	struct Row {
		const char *name;
		u32 len;
		u32 headlen, frags, first_off, first_size;
	} rows[] = {
		{"inside the linear part", 60, 40, 3, 0, 1000},
		{"the linear part exactly", 100, 0, 3, 0, 1000},
		{"into the first page", 600, 0, 3, 500, 500},
		{"the first page exactly", 1100, 0, 2, 0, 1000},
		{"into the last page", 2300, 0, 1, 200, 300},
	};
	const u32 page_sizes[] = {1000, 1000, 500};
	for (const Row &r : rows) {
		make();
		offload();
		struct sk_buff *skb = queue(100);
		struct skb_shared_info *sh = skb_shinfo(skb);
		struct page *pages[3];
		u32 total = 100;
		for (int i = 0; i < 3; i++) {
			pages[i] = netfake::new_page(0);
			for (u32 k = 0; k < page_sizes[i]; k++)
				netfake::page_bytes(pages[i])[k] = pattern(total + k);
			get_page(pages[i]); // the test's own reference
			sh->frags[sh->nr_frags++] = {pages[i], 0, page_sizes[i]};
			skb->len += page_sizes[i];
			skb->paged_len += page_sizes[i];
			skb->truesize += page_sizes[i];
			a->sk_wmem_queued += (int)page_sizes[i];
			total += page_sizes[i];
		}
		u32 start = TCP_SKB_CB(skb)->seg_start;
		TCP_SKB_CB(skb)->seg_end = start + total;
		a->write_end = start + total;
		u32 truesize = skb->truesize;
		int queued = a->sk_wmem_queued, forward = a->sk_forward_alloc;

		ASSERT_EQ(tcp_trim_head(a, skb, r.len), 0) << r.name;
		EXPECT_EQ(skb->len, total - r.len) << r.name;
		EXPECT_EQ(skb_headlen(skb), r.headlen) << r.name;
		ASSERT_EQ(sh->nr_frags, r.frags) << r.name;
		EXPECT_EQ(sh->frags[0].page, pages[3 - r.frags]) << r.name;
		EXPECT_EQ(sh->frags[0].page_offset, r.first_off) << r.name;
		EXPECT_EQ(sh->frags[0].size, r.first_size) << r.name;
		EXPECT_EQ(TCP_SKB_CB(skb)->seg_start, start + r.len) << r.name;
		EXPECT_EQ(skb->truesize, truesize - r.len) << r.name;
		EXPECT_EQ(a->sk_wmem_queued, queued - (int)r.len) << r.name;
		EXPECT_EQ(a->sk_forward_alloc, forward + (int)r.len) << r.name;
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(page_count(pages[i]), i < 3 - (int)r.frags ? 1 : 2) << r.name << ": page " << i;
		std::vector<u8> rest(skb->len);
		ASSERT_EQ(skb_copy_bits(skb, 0, rest.data(), (int)skb->len), 0) << r.name;
		for (u32 k = 0; k < skb->len; k++)
			if (rest[k] != pattern(r.len + k)) {
				ADD_FAILURE() << r.name << ": byte " << k;
				break;
			}
		for (struct page *page : pages)
			put_page(page);
	}
}

// A full congestion window holds back everything but a FIN of one
// segment, whose count is still unknown when the push meets it.
TEST_F(TcpTso, FullCongestionWindowLetsOnlyALoneFinPass)
{
	struct Row {
		const char *name;
		u32 len;
		u8 flags;
		bool goes;
	} rows[] = {
		{"data", mss, TCPH_ACK, false},
		{"FIN of one segment", 100, TCPH_ACK | TCPH_FIN, true},
		{"FIN of three segments", 3 * mss, TCPH_ACK | TCPH_FIN, false},
	};
	for (const Row &r : rows) {
		make();
		offload();
		a->cwnd = 2;
		a->peer_window = 1 << 20;
		queue(2 * mss);
		__tcp_push_pending_frames(a, tcp_current_mss(a, 1), a->nagle_flags);
		ASSERT_EQ(a->packets_out, 2u) << r.name;
		l->out[0].clear();
		u32 start = a->write_end;
		struct sk_buff *skb = queue(r.len, r.flags);
		__tcp_push_pending_frames(a, tcp_current_mss(a, 1), a->nagle_flags);
		if (!r.goes) {
			EXPECT_EQ(out().size(), 0u) << r.name;
			EXPECT_EQ(tcp_send_head(a), skb) << r.name;
			EXPECT_EQ(a->packets_out, 2u) << r.name;
			continue;
		}
		ASSERT_EQ(out().size(), 1u) << r.name;
		EXPECT_EQ(out()[0].seq, start) << r.name;
		EXPECT_EQ(out()[0].data.size(), r.len) << r.name;
		EXPECT_TRUE(out()[0].flags & TCPH_FIN) << r.name;
		EXPECT_EQ(tcp_send_head(a), nullptr) << r.name;
		EXPECT_EQ(a->packets_out, 3u) << r.name;
		EXPECT_EQ(l->check(0), "") << r.name;
	}
}

// A SACK block inside a sent buffer cuts it at the block's edges; an ACK
// inside one drops the whole segments it covers.
TEST_F(TcpTso, SackAndAckInsideABuffer)
{
	a->cwnd = 10;
	a->peer_window = 1 << 20;
	a->nagle_flags = TCP_NAGLE_OFF;
	u32 start = a->write_end;
	queue(6 * mss);
	__tcp_push_pending_frames(a, tcp_current_mss(a, 1), a->nagle_flags);
	ASSERT_EQ(out().size(), 1u);
	ASSERT_EQ(out()[0].segs, 6);
	ASSERT_EQ(a->packets_out, 6u);

	a->reorder_degree = 10; // the SACK alone starts no recovery
	in(sack(start, start + 2 * mss, start + 4 * mss));
	EXPECT_EQ(a->sacked_out, 2u);
	EXPECT_EQ(a->packets_out, 6u);
	EXPECT_EQ(skb_queue_len(&a->sk_write_queue), 3u);
	EXPECT_EQ(l->check(0), "");

	in(sack(start + mss + 100, start + 2 * mss, start + 4 * mss));
	EXPECT_EQ(a->packets_out, 5u);
	EXPECT_EQ(a->send_unacked, start + mss + 100);
	struct sk_buff *head = tcp_write_queue_head(a);
	EXPECT_EQ(TCP_SKB_CB(head)->seg_start, start + mss);
	EXPECT_EQ(tcp_skb_pcount(head), 1u);
	EXPECT_EQ(l->check(0), "");

	WireSeg all = from_peer(peer_seq());
	all.ack = a->send_next;
	in(all);
	EXPECT_EQ(a->packets_out, 0u);
	EXPECT_EQ(a->sacked_out, 0u);
	EXPECT_EQ(l->check(0), "");
}

// A partial ACK recounts the rest of a buffer at today's segment size: a
// path MTU that fell since it was sent makes more segments of it, never a
// negative number acknowledged.
TEST_F(TcpTso, PartialAckAfterTheSegmentSizeFell)
{
	a->cwnd = 10;
	a->peer_window = 1 << 20;
	a->nagle_flags = TCP_NAGLE_OFF;
	a->reorder_degree = 10; // the SACK alone starts no recovery
	u32 start = a->write_end;
	queue(6 * mss);
	__tcp_push_pending_frames(a, tcp_current_mss(a, 1), a->nagle_flags);
	ASSERT_EQ(a->packets_out, 6u);
	in(sack(start, start + 5 * mss, start + 6 * mss));
	ASSERT_EQ(a->fack_out, 6u);
	a->sk_route_cache->metrics[RTAX_MTU - 1] = 576; // the path MTU fell
	u32 small = tcp_current_mss(a, 1);
	ASSERT_LT(small, mss);
	in(sack(start + mss, start + 5 * mss, start + 6 * mss));
	EXPECT_EQ(a->send_unacked, start + mss);
	EXPECT_EQ(a->packets_out, (4 * mss + small - 1) / small + 1);
	EXPECT_EQ(a->fack_out, 5u); // one segment acknowledged, not a negative number
	EXPECT_EQ(l->check(0), "");
	WireSeg all = from_peer(peer_seq());
	all.ack = a->send_next;
	in(all);
	EXPECT_EQ(a->packets_out, 0u);
	EXPECT_EQ(l->check(0), "");
}

// ---- segmentation in the device layer ----

// The Internet checksum of a TCP segment over IPv4 computed byte by byte,
// pseudo-header included: 0xffff for a segment whose checksum is right.
u16 tcp_sum(const u8 *saddr, const u8 *daddr, const u8 *seg, unsigned len)
{
	u32 sum = 0;
	auto add = [&](const u8 *p, unsigned n) {
		for (unsigned k = 0; k < n; k += 2)
			sum += (u32)p[k] << 8 | (k + 1 < n ? p[k + 1] : 0);
	};
	add(saddr, 4);
	add(daddr, 4);
	sum += IPPROTO_TCP + len;
	add(seg, len);
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (u16)sum;
}

struct GsoBuf {
	static constexpr unsigned link = 14, ip = 20;
	unsigned thlen, data;
	struct sk_buff *skb;
	u8 saddr[4] = {10, 0, 2, 15}, daddr[4] = {10, 0, 2, 2};

	// A buffer as the device layer hands it over: link and IP headers
	// before the data, the TCP header at it, the pseudo-header sum in its
	// checksum field (the send check's partial mode).
	GsoBuf(unsigned thlen_, unsigned data_, u16 size, u8 flags, unsigned doff = 0) : thlen(thlen_), data(data_)
	{
		skb = alloc_skb(128 + link + ip + thlen + data, GFP_KERNEL);
		skb_reserve(skb, 128);
		u8 *p = skb_put(skb, link + ip + thlen + data);
		memset(p, 0, link + ip + thlen);
		skb->link_header = p;
		skb->network_header = p + link;
		skb->transport_header = p + link + ip;
		auto *iph = reinterpret_cast<struct iphdr *>(p + link);
		iph->version = 4;
		iph->ihl = 5;
		iph->protocol = IPPROTO_TCP;
		memcpy(&iph->saddr, saddr, 4);
		memcpy(&iph->daddr, daddr, 4);
		auto *th = reinterpret_cast<struct tcphdr *>(p + link + ip);
		th->seq = htonl(1000);
		th->doff_res = (u8)((doff ? doff : thlen / 4) << 4);
		th->flags = flags;
		for (unsigned k = 20; k < thlen; k++)
			p[link + ip + k] = TCPOPT_NOP;
		for (unsigned k = 0; k < data; k++)
			p[link + ip + thlen + k] = (u8)(k * 13 + 1);
		th->check = (u16)~csum_tcpudp_magic(iph->saddr, iph->daddr, (unsigned short)(thlen + data), IPPROTO_TCP, 0);
		skb->checksum_state = CHECKSUM_PARTIAL;
		skb_shinfo(skb)->gso_size = size;
		skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
		skb_shinfo(skb)->gso_segs = 0;
		__skb_pull(skb, link + ip); // as the IPv4 handler leaves it
	}
	~GsoBuf() { kfree_skb(skb); }
};

TEST(TcpTsoSegment, ThreeSegmentsWithTheirOwnSequenceFlagsAndChecksum)
{
	netfake::skb_caches();
	for (int features : {0, NETIF_F_SG}) {
		SCOPED_TRACE(features ? "scatter-gather" : "copied and summed");
		GsoBuf b(32, 1300, 500, TCPH_ACK | TCPH_PSH | TCPH_FIN | TCPH_CWR);
		struct sk_buff *segs = tcp_tso_segment(b.skb, features);
		ASSERT_FALSE(IS_ERR_OR_NULL(segs));
		const unsigned lens[] = {500, 500, 300};
		unsigned n = 0, off = 0;
		while (struct sk_buff *seg = segs) {
			segs = seg->next;
			ASSERT_LT(n, 3u);
			const auto *th = reinterpret_cast<const struct tcphdr *>(seg->transport_header);
			unsigned tcp_len = seg->len - (unsigned)(seg->transport_header - seg->data);
			EXPECT_EQ(tcp_len, 32 + lens[n]);
			EXPECT_EQ(ntohl(th->seq), 1000 + off);
			u8 want = TCPH_ACK | (n == 0 ? TCPH_CWR : 0) | (n == 2 ? TCPH_PSH | TCPH_FIN : 0);
			EXPECT_EQ(th->flags, want) << "segment " << n;
			std::vector<u8> bytes(tcp_len);
			ASSERT_EQ(skb_copy_bits(seg, (int)(seg->transport_header - seg->data), bytes.data(), (int)tcp_len), 0);
			for (unsigned k = 0; k < lens[n]; k++)
				if (bytes[32 + k] != (u8)((off + k) * 13 + 1)) {
					ADD_FAILURE() << "segment " << n << " byte " << k;
					break;
				}
			if (features & NETIF_F_SG) {
				// Left to the device: the field holds the pseudo-header sum of
				// this segment's length (the sum over a zero-length segment).
				EXPECT_EQ(seg->checksum_state, CHECKSUM_PARTIAL);
				u16 pseudo = (u16)(bytes[16] << 8 | bytes[17]);
				u8 none = 0;
				u32 want = tcp_sum(b.saddr, b.daddr, &none, 0) + tcp_len;
				while (want >> 16)
					want = (want & 0xffff) + (want >> 16);
				EXPECT_EQ(pseudo, want) << "segment " << n;
			} else {
				EXPECT_EQ(tcp_sum(b.saddr, b.daddr, bytes.data(), tcp_len), 0xffff) << "segment " << n;
			}
			off += lens[n];
			n++;
			kfree_skb(seg);
		}
		EXPECT_EQ(n, 3u);
	}
}

TEST(TcpTsoSegment, BadBuffersRefusedAndDeviceSegmentingCounted)
{
	netfake::skb_caches();
	struct Row {
		const char *name;
		unsigned thlen, data;
		u16 size;
		unsigned doff;
		u16 type;
		int features;
		int err; // 0: none, the device cuts it
	} rows[] = {
		{"no segment size", 20, 1300, 0, 0, SKB_GSO_TCPV4, 0, -EINVAL},
		{"data offset 4", 20, 1300, 500, 4, SKB_GSO_TCPV4, 0, -EINVAL},
		{"header shorter than its offset", 20, 12, 500, 15, SKB_GSO_TCPV4, 0, -EINVAL},
		{"device segments it", 20, 1300, 500, 0, SKB_GSO_TCPV4, NETIF_F_TSO | NETIF_F_SG, 0},
		{"robust device, untrusted source", 20, 1300, 500, 0, SKB_GSO_TCPV4 | SKB_GSO_DODGY, NETIF_F_TSO, 0},
		{"UDP mixed in", 20, 1300, 500, 0, SKB_GSO_TCPV4 | SKB_GSO_UDP, NETIF_F_TSO | NETIF_F_UFO, -EINVAL},
		{"no TCP type", 20, 1300, 500, 0, SKB_GSO_DODGY, NETIF_F_TSO, -EINVAL},
	};
	for (const Row &r : rows) {
		GsoBuf b(r.thlen, r.data, r.size, TCPH_ACK, r.doff);
		skb_shinfo(b.skb)->gso_type = r.type;
		struct sk_buff *segs = tcp_tso_segment(b.skb, r.features);
		if (r.err) {
			EXPECT_EQ(segs, ERR_PTR(r.err)) << r.name;
		} else {
			EXPECT_EQ(segs, nullptr) << r.name;
			EXPECT_EQ(skb_shinfo(b.skb)->gso_segs, 3) << r.name;
		}
	}
}

TEST_F(TcpPeer, FinWithoutMemoryIsOwedNotSpunFor)
{
	fakeslab::fail_next(1);
	tcp_send_fin(a);
	EXPECT_EQ(out().size(), 0u);
	EXPECT_EQ(a->fin_owed, 1);
	__tcp_push_pending_frames(a, tcp_current_mss(a, 1), 0);
	ASSERT_EQ(out().size(), 1u);
	EXPECT_TRUE(out()[0].flags & TCPH_FIN);
	EXPECT_EQ(a->fin_owed, 0);
	EXPECT_EQ(a->write_end, a->send_next);
}

TEST_F(TcpPeer, UrgentPointerMarks)
{
	struct {
		u16 ptr;
		int stdurg;
		u32 mark; // from the segment's start
	} cases[] = {{5, 0, 4}, {5, 1, 5}, {0, 0, 0}};
	for (auto &c : cases) {
		a->urg_byte_state = 0;
		a->peer_urg_seq = 0;
		sysctl_tcp_stdurg = c.stdurg;
		u32 seq = peer_seq();
		WireSeg w = from_peer(seq, 10, TCPH_ACK | TCPH_URG);
		w.urg = c.ptr;
		in(w);
		EXPECT_EQ(a->peer_urg_seq, seq + c.mark) << c.ptr << " " << c.stdurg;
		EXPECT_EQ(a->urg_byte_state, 0x100 | 0x5a);
	}
	sysctl_tcp_stdurg = 0;
	// A pointer far past the data is only announced.
	a->urg_byte_state = 0;
	WireSeg w = from_peer(peer_seq(), 10, TCPH_ACK | TCPH_URG);
	w.urg = 60000;
	int signals = tcpfake::sigurgs;
	in(w);
	EXPECT_EQ(a->urg_byte_state, 0x200);
	EXPECT_EQ(tcpfake::sigurgs, signals + 1);
	// The same mark again signals nothing more.
	in(w);
	EXPECT_EQ(tcpfake::sigurgs, signals + 1);
	// A mark just past the data is taken from the next segment, which
	// carries no urgent flag: the byte at its own offset, no other.
	a->urg_byte_state = 0;
	a->peer_urg_seq = 0;
	u32 seq = peer_seq();
	WireSeg first = from_peer(seq, 10, TCPH_ACK | TCPH_URG);
	first.urg = 15; // byte seq + 14
	in(first);
	ASSERT_EQ(a->urg_byte_state, 0x200);
	WireSeg next = from_peer(seq + 10, 10);
	next.data[4] = 0x33;
	in(next);
	EXPECT_EQ(a->urg_byte_state, 0x100 | 0x33);
	EXPECT_EQ(a->peer_urg_seq, seq + 14);
}

// A new mark while the urgent byte still waits at the reader's position
// steps the reader over it (not inline), freeing a buffer that held only
// that byte; inline the byte stays in the stream.
TEST_F(TcpPeer, NewUrgentMarkSkipsTheUnreadUrgentByte)
{
	for (bool inline_urg : {false, true}) {
		make();
		if (inline_urg)
			sock_set_flag(a, SOCK_URGINLINE);
		u32 seq = peer_seq();
		WireSeg w = from_peer(seq, 1, TCPH_ACK | TCPH_URG);
		w.urg = 1; // the byte at seq
		in(w);
		ASSERT_EQ(a->urg_byte_state, 0x100 | 0x5a);
		in(from_peer(seq + 1, 10));
		WireSeg again = from_peer(seq + 11, 10, TCPH_ACK | TCPH_URG);
		again.urg = 5;
		int signals = tcpfake::sigurgs;
		in(again);
		EXPECT_EQ(tcpfake::sigurgs, signals + 1);
		EXPECT_EQ(a->peer_urg_seq, seq + 15);
		EXPECT_EQ(a->read_upto, inline_urg ? seq : seq + 1) << inline_urg;
		EXPECT_EQ(skb_queue_len(&a->sk_receive_queue), inline_urg ? 3u : 2u) << inline_urg;
	}
}

TEST_F(TcpPeer, OutOfOrderRunsBecomeSackBlocks)
{
	u32 base = peer_seq();
	auto seg = [&](u32 n) { return from_peer(base + n * 100, 100); };
	using B = std::vector<std::pair<u32, u32>>;
	// 1 missing; 3, 2, 4 arrive: one block covers 2 to 4.
	in(seg(3));
	in(seg(2));
	in(seg(4));
	ASSERT_EQ(out().size(), 1u);
	EXPECT_EQ(sack_blocks(out()[0]), (B{{base + 200, base + 500}}));
	// Four more disjoint runs: with time stamps three blocks fit, newest first.
	for (u32 n : {6u, 8u, 10u, 12u})
		in(seg(n));
	ASSERT_EQ(out().size(), 1u);
	EXPECT_EQ(sack_blocks(out()[0]), (B{{base + 1200, base + 1300}, {base + 1000, base + 1100}, {base + 800, base + 900}}));
	EXPECT_EQ(a->rx_opt.sack_blocks, 4); // the oldest run fell off the table
	// The hole fills: 0 to 5 go to the reader; the block that covered
	// 2 to 4 had already fallen off, the other four stay.
	in(seg(0));
	in(seg(1));
	EXPECT_EQ(a->rcv_nxt, base + 500);
	EXPECT_EQ(a->rx_opt.sack_blocks, 4);
	in(seg(5));
	EXPECT_EQ(a->rcv_nxt, base + 700);
	EXPECT_EQ(a->rx_opt.sack_blocks, 3);
	EXPECT_EQ(l->check(0), "");
}

// A FIN that arrives behind a hole ends the stream once the hole fills
// (the state change itself belongs to the state machine, faked here);
// out-of-order data whose IP TOS has bit 0 set (the FIN bit's place in the
// flag byte) ends nothing.
TEST_F(TcpPeer, FinBehindAHoleEndsTheStreamWhenTheHoleFills)
{
	for (u8 tos : {0x00, 0x01, 0x11}) {
		make();
		u32 base = peer_seq();
		WireSeg mid = from_peer(base + 100, 100);
		mid.tos = tos;
		in(mid);
		in(from_peer(base + 200, 100, TCPH_ACK | TCPH_FIN));
		EXPECT_FALSE(a->sk_shutdown_bits & RCV_SHUTDOWN) << int(tos);
		WireSeg first = from_peer(base, 100);
		first.tos = tos;
		in(first);
		EXPECT_EQ(a->rcv_nxt, base + 301) << int(tos);
		EXPECT_TRUE(a->sk_shutdown_bits & RCV_SHUTDOWN) << int(tos);
		EXPECT_TRUE(sock_flag(a, SOCK_DONE)) << int(tos);
		ASSERT_FALSE(out().empty()) << int(tos);
		EXPECT_EQ(out().back().ack, base + 301) << int(tos);
		EXPECT_EQ(l->check(0), "") << int(tos);
	}
	// Out-of-order data alone, with the bit set in its TOS, stays open.
	make();
	u32 base = peer_seq();
	WireSeg mid = from_peer(base + 100, 100);
	mid.tos = 0x01;
	in(mid);
	in(from_peer(base, 100));
	EXPECT_EQ(a->rcv_nxt, base + 200);
	EXPECT_FALSE(a->sk_shutdown_bits & RCV_SHUTDOWN);
	EXPECT_FALSE(sock_flag(a, SOCK_DONE));
}

// An echo of a time stamp not yet sent measures nothing: the ACK's
// sample is the one its queue's send times give, as with no echo.
TEST_F(TcpPeer, EchoFromTheFutureGivesNoRttSample)
{
	struct {
		const char *name;
		s32 echo_ahead; // of the time stamp sent, in ticks; 0: a true echo
	} rows[] = {{"TrueEcho", 0}, {"EchoAhead", 100000}, {"EchoHalfTheClockAhead", INT32_MAX}};
	u32 srtt = 0, rto = 0;
	for (auto &r : rows) {
		make();
		u32 u = ten_in_flight();
		jiffies = jiffies + 30;
		WireSeg w = from_peer(peer_seq());
		w.ack = u + 1448;
		w.options = ts_opt(tsval, a->data_tx_time + (u32)r.echo_ahead);
		in(w);
		EXPECT_EQ(a->send_unacked, u + 1448) << r.name;
		if (!r.echo_ahead) {
			srtt = a->srtt_x8;
			rto = inet_csk(a)->cur_rto;
			continue;
		}
		EXPECT_EQ(a->srtt_x8, srtt) << r.name;
		EXPECT_EQ(inet_csk(a)->cur_rto, rto) << r.name;
	}
}

// The receiver's own round-trip estimate (for receive buffer growth)
// takes no sample from an echo after now, on either path: a sample near
// 2^32 ticks would hold the buffer's growth back for good.
TEST_F(TcpPeer, EchoFromTheFutureLeavesTheReceiverEstimateAlone)
{
	struct {
		const char *name;
		bool slow; // a window change keeps the segment off the predicted path
	} rows[] = {{"Predicted", false}, {"SlowPath", true}};
	for (auto &r : rows) {
		make();
		l->user_write(0, 1448); // a time stamp for the peer to echo
		jiffies = jiffies + 20;
		in(from_peer(peer_seq(), 1448));
		u32 est = a->rx_rtt_x8;
		ASSERT_NE(est, 0u) << r.name;
		jiffies = jiffies + 30;
		tsval += 30;
		int hits = count(TCPHPHits);
		WireSeg w = from_peer(peer_seq(), 1448);
		w.options = ts_opt(tsval, a->data_tx_time + 100000);
		if (r.slow)
			w.window = (u16)(w.window - 1);
		u32 next = peer_seq() + 1448;
		in(w);
		ASSERT_EQ(peer_seq(), next) << r.name;
		EXPECT_EQ(count(TCPHPHits), hits + (r.slow ? 0 : 1)) << r.name;
		EXPECT_EQ(a->rx_rtt_x8, est) << r.name;
	}
}

// Compacting the out-of-order queue under memory pressure keeps it in
// the order of its starts when a FIN's buffer overlaps the data before
// it: a SYN or FIN keeps its buffer, and no fresh one may start past it.
TEST_F(TcpPeer, CollapseKeepsTheOutOfOrderQueueOrdered)
{
	u32 base = peer_seq() + 1000;
	// Buffers that waste room, so that they are compacted; the first fresh
	// buffer ends inside the last one, after the FIN's start.
	for (u32 k = 0; k < 6; k++)
		in(from_peer(base + k * 700, 700));
	in(from_peer(base + 3600, 999, TCPH_ACK | TCPH_FIN));
	a->sk_recv_limit = atomic_read(&a->sk_rmem_alloc) - 1; // the next one prunes
	int pruned = count(PruneCalled);
	in(from_peer(base - 500, 100));
	ASSERT_EQ(count(PruneCalled), pruned + 1);
	std::vector<std::pair<u32, u32>> q;
	for (struct sk_buff *skb = skb_peek(&a->ooo_queue); skb;
	     skb = skb->next == reinterpret_cast<struct sk_buff *>(&a->ooo_queue) ? nullptr : skb->next)
		q.push_back({TCP_SKB_CB(skb)->seg_start, TCP_SKB_CB(skb)->seg_end});
	ASSERT_FALSE(q.empty());
	for (size_t i = 1; i < q.size(); i++)
		EXPECT_FALSE(before(q[i].first, q[i - 1].first))
			<< "[" << q[i - 1].first - base << ", " << q[i - 1].second - base << ") then [" << q[i].first - base
			<< ", " << q[i].second - base << ")";
	EXPECT_EQ(l->check(0), "");
}

// A reassembled datagram's segment keeps most of its bytes in pieces
// past its linear part. A compaction that stops inside it must not cut
// its head there: it stays whole, and the fresh copy of its own bytes
// that would start inside it goes.
TEST_F(TcpPeer, CollapseStoppingInsideAPagedSegmentKeepsItWhole)
{
	u32 base = peer_seq() + 1000;
	a->rcv_wnd_sent = 60000; // room for the whole run
	for (u32 k = 0; k < 8; k++) // small buffers that waste room
		in(from_peer(base + k * 100, 100));
	// [800, 5800) with 100 bytes linear and the rest in a piece of its own.
	struct sk_buff *skb = l->make_seg(0, from_peer(base + 800, 5000));
	const u32 linear = (u32)(skb->len - 5000 + 100);
	struct sk_buff *piece = alloc_skb(5000 - 100, GFP_KERNEL);
	memcpy(skb_put(piece, 5000 - 100), skb->data + linear, 5000 - 100);
	skb->tail = skb->data + linear;
	skb->paged_len = piece->len;
	skb->truesize += piece->truesize;
	skb_shinfo(skb)->frag_list = piece;
	l->receive(0, skb);
	l->enter(0);
	in(from_peer(base + 5000, 999, TCPH_ACK | TCPH_FIN)); // ends the run inside it
	a->sk_recv_limit = atomic_read(&a->sk_rmem_alloc) - 1;
	int pruned = count(PruneCalled), ofo_pruned = count(OfoPruned);
	in(from_peer(base - 500, 100));
	ASSERT_EQ(count(PruneCalled), pruned + 1);
	ASSERT_EQ(count(OfoPruned), ofo_pruned);
	std::vector<std::pair<u32, u32>> q;
	for (struct sk_buff *b = skb_peek(&a->ooo_queue); b;
	     b = b->next == reinterpret_cast<struct sk_buff *>(&a->ooo_queue) ? nullptr : b->next)
		q.push_back({TCP_SKB_CB(b)->seg_start - base, TCP_SKB_CB(b)->seg_end - base});
	using B = std::vector<std::pair<u32, u32>>;
	EXPECT_EQ(q, (B{{0u - 500, 0u - 400}, {0, 3680}, {800, 5800}, {5000, 6000}}));
	EXPECT_EQ(l->check(0), "");
}

TEST_F(TcpPeer, OldSegmentGetsImmediateDsack)
{
	u32 base = peer_seq();
	in(from_peer(base, 100));
	in(from_peer(base, 100)); // a retransmission of what arrived
	ASSERT_EQ(out().size(), 1u);
	using B = std::vector<std::pair<u32, u32>>;
	EXPECT_EQ(sack_blocks(out()[0]), (B{{base, base + 100}}));
	EXPECT_EQ(count(DelayedACKLost), 1);
	EXPECT_EQ(count(TCPDSACKOldSent), 1);
}

// An ACK of nothing new while nothing is in flight, as a receiver's
// every segment out of order carries, still takes the peer's window and
// the clocks; with a SACK option it is still read for a D-SACK.
TEST_F(TcpPeer, AckWithNothingInFlightTakesTheWindowAndTheClocks)
{
	struct Case {
		const char *name;
		u32 at;   // segments past rcv_nxt
		u32 len;  // bytes of data
		int wdelta; // window change: a later segment may shrink it, the same one only grow it
		bool dsack;
		int pure; // TCPPureAcks counted
	} cases[] = {
		{"OutOfOrderData", 2, 100, -64, false, 0},
		{"PureDuplicate", 0, 0, 64, false, 1},
		{"PureWithDsack", 0, 0, 64, true, 1},
	};
	for (const Case &c : cases) {
		make();
		ASSERT_EQ(a->packets_out, 0u) << c.name;
		u32 base = peer_seq();
		WireSeg w = from_peer(base + c.at * 100, c.len);
		u32 win = (u32)((int)w.window + c.wdelta);
		w.window = (u16)win;
		if (c.dsack)
			w.options = cat({w.options, sack_opt({{a->send_unacked - 20, a->send_unacked - 10}})});
		a->sk_err_soft = 5;
		inet_csk(a)->probes_unanswered = 3;
		jiffies = jiffies + 7;
		int pure = count(TCPPureAcks), dsacks = count(TCPDSACKRecv);
		in(w);
		EXPECT_EQ(a->peer_window, win << a->rx_opt.peer_wscale) << c.name;
		EXPECT_EQ(a->wnd_update_seq, base + c.at * 100) << c.name;
		EXPECT_EQ(a->sk_err_soft, 0) << c.name;
		EXPECT_EQ(inet_csk(a)->probes_unanswered, 0) << c.name;
		EXPECT_EQ(a->ack_rx_time, tcp_time_stamp()) << c.name;
		EXPECT_EQ(count(TCPPureAcks) - pure, c.pure) << c.name;
		EXPECT_EQ(count(TCPDSACKRecv) - dsacks, c.dsack ? 1 : 0) << c.name;
		EXPECT_EQ(a->rcv_nxt, base) << c.name;
	}
}

// Segments a peer must not be able to hurt the connection with.
struct BadCase {
	const char *name;
	std::function<WireSeg(TcpPeer &, struct tcp_sock *)> seg;
	Counter counter;
	int state;      // sk_state after
	bool answered;  // an ACK (or RST) went back
	u32 rcv_nxt_delta;
};

class TcpBadInput : public TcpPeer, public ::testing::WithParamInterface<BadCase> {
public:
	WireSeg make_seg(u32 seq, u32 len, u8 flags) { return from_peer(seq, len, flags); }
	u32 next() const { return peer_seq(); }
	u32 &ts() { return tsval; }
};

TEST_P(TcpBadInput, DroppedCountedNeverCrashed)
{
	const BadCase &c = GetParam();
	tsval = 1000;
	a->peer_window = 1 << 20;
	a->cwnd = 10;
	l->user_write(0, 5 * 1448); // outstanding data for the ACKs to be about
	ASSERT_EQ(a->packets_out, 5u);
	in(from_peer(peer_seq(), 10)); // a time stamp to compare with
	u32 rcv_nxt = a->rcv_nxt;
	int before = count(c.counter);
	in(c.seg(*this, a));
	EXPECT_EQ(count(c.counter), before + 1);
	EXPECT_EQ(a->sk_state, c.state);
	EXPECT_EQ(!out().empty(), c.answered);
	EXPECT_EQ(a->rcv_nxt - rcv_nxt, c.rcv_nxt_delta);
	EXPECT_EQ(l->check(0), "");
}

const BadCase bad_cases[] = {
	{"DataOffsetUnder5",
	 [](TcpPeer &p, struct tcp_sock *a) {
		 auto w = static_cast<TcpBadInput &>(p).make_seg(a->rcv_nxt, 10, TCPH_ACK);
		 w.doff = 4;
		 return w;
	 },
	 TCP_InErrs, TCP_ESTABLISHED, false, 0},
	{"DataOffsetPastTheSegment",
	 [](TcpPeer &p, struct tcp_sock *a) {
		 auto w = static_cast<TcpBadInput &>(p).make_seg(a->rcv_nxt, 0, TCPH_ACK);
		 w.doff = 15;
		 return w;
	 },
	 TCP_InErrs, TCP_ESTABLISHED, false, 0},
	{"PawsFails",
	 [](TcpPeer &p, struct tcp_sock *a) {
		 auto &b = static_cast<TcpBadInput &>(p);
		 b.ts() = 500;
		 return b.make_seg(a->rcv_nxt, 10, TCPH_ACK);
	 },
	 PAWSEstab, TCP_ESTABLISHED, true, 0},
	{"OutOfWindowData",
	 [](TcpPeer &p, struct tcp_sock *a) {
		 return static_cast<TcpBadInput &>(p).make_seg(a->rcv_nxt + (1u << 30), 10, TCPH_ACK);
	 },
	 TCP_InSegs, TCP_ESTABLISHED, true, 0},
	{"OutOfWindowRst",
	 [](TcpPeer &p, struct tcp_sock *a) {
		 return static_cast<TcpBadInput &>(p).make_seg(a->rcv_nxt + (1u << 30), 0, TCPH_RST);
	 },
	 TCP_InSegs, TCP_ESTABLISHED, false, 0},
	{"RstFailingPawsStillResets",
	 [](TcpPeer &p, struct tcp_sock *a) {
		 auto &b = static_cast<TcpBadInput &>(p);
		 b.ts() = 500;
		 return b.make_seg(a->rcv_nxt, 0, TCPH_RST);
	 },
	 TCP_InSegs, TCP_CLOSE, false, 0},
	{"SynInTheWindow",
	 [](TcpPeer &p, struct tcp_sock *a) {
		 return static_cast<TcpBadInput &>(p).make_seg(a->rcv_nxt + 10, 0, TCPH_SYN | TCPH_ACK);
	 },
	 TCPAbortOnSyn, TCP_CLOSE, true, 0},
	// Its data would start one past the sequence the SYN takes: taken,
	// the stream would skip a byte the peer never sent.
	{"SynBelowTheWindowWithData",
	 [](TcpPeer &p, struct tcp_sock *a) {
		 return static_cast<TcpBadInput &>(p).make_seg(a->rcv_nxt - 10, 20, TCPH_SYN | TCPH_ACK);
	 },
	 DelayedACKLost, TCP_ESTABLISHED, true, 0},
	{"SackBeyondSendNext",
	 [](TcpPeer &p, struct tcp_sock *a) {
		 auto w = static_cast<TcpBadInput &>(p).make_seg(a->rcv_nxt, 0, TCPH_ACK);
		 w.options = cat({w.options, sack_opt({{a->send_next + 100, a->send_next + 200}})});
		 return w;
	 },
	 TCPSACKDiscard, TCP_ESTABLISHED, false, 0},
	{"SackDescendingAndOverlapping",
	 [](TcpPeer &p, struct tcp_sock *a) {
		 auto w = static_cast<TcpBadInput &>(p).make_seg(a->rcv_nxt, 0, TCPH_ACK);
		 u32 u = a->send_unacked;
		 w.options = sack_opt({{u + 3000, u + 4000}, {u + 1000, u + 3500}, {u - 10, u + 20}});
		 return w;
	 },
	 TCPSACKDiscard, TCP_ESTABLISHED, false, 0},
	{"DsackForDataNeverRetransmitted",
	 [](TcpPeer &p, struct tcp_sock *a) {
		 auto w = static_cast<TcpBadInput &>(p).make_seg(a->rcv_nxt, 0, TCPH_ACK);
		 w.options = cat({w.options, sack_opt({{a->send_unacked - 100, a->send_unacked}})});
		 return w;
	 },
	 TCPDSACKIgnoredNoUndo, TCP_ESTABLISHED, false, 0},
	{"UrgentPointerPastTheData",
	 [](TcpPeer &p, struct tcp_sock *a) {
		 auto w = static_cast<TcpBadInput &>(p).make_seg(a->rcv_nxt, 10, TCPH_ACK | TCPH_URG);
		 w.urg = 65535;
		 return w;
	 },
	 TCP_InSegs, TCP_ESTABLISHED, true, 10},
};

INSTANTIATE_TEST_SUITE_P(Cases, TcpBadInput, ::testing::ValuesIn(bad_cases),
			 [](const ::testing::TestParamInfo<BadCase> &i) { return std::string(i.param.name); });

TEST_F(TcpPeer, SackScoreboardAgainstCraftedAcks)
{
	o.rcvbuf = o.sndbuf = 1 << 20;
	make();
	u32 u = ten_in_flight();
	auto seg = [&](u32 n) { return u + n * 1448; };
	auto sack = [&](std::vector<std::pair<u32, u32>> b) { sack_in(b); };
	// Blocks in descending order are taken in ascending order.
	sack({{seg(5), seg(6)}, {seg(2), seg(3)}});
	EXPECT_EQ(a->sacked_out, 2u);
	EXPECT_EQ(a->fack_out, 6u);
	EXPECT_EQ(inet_csk(a)->cong_state, TCP_CA_Recovery); // fack 6 > reordering 3
	EXPECT_EQ(l->check(0), "");
	// Repeats and a flood of duplicates change nothing and never go negative.
	for (int i = 0; i < 50; i++)
		sack({{seg(5), seg(6)}, {seg(2), seg(3)}});
	EXPECT_EQ(a->sacked_out, 2u);
	EXPECT_GE((int)tcp_packets_in_flight(a), 0);
	EXPECT_EQ(l->check(0), "");
	// Cumulative ACK past a SACKed segment drops it from the counts.
	ack_in(seg(4));
	EXPECT_EQ(a->sacked_out, 1u);
	EXPECT_EQ(a->packets_out, 6u);
	EXPECT_EQ(l->check(0), "");
	// A D-SACK below the acknowledged edge for a retransmitted segment
	// proves it needless.
	int undo_before = a->undo_count;
	sack({{seg(0), seg(1)}});
	EXPECT_EQ(count(TCPDSACKRecv), 1);
	EXPECT_EQ(a->undo_count, undo_before - 1);
	// An ACK beyond anything sent is ignored.
	ack_in(a->send_next + 5000);
	EXPECT_EQ(a->send_unacked, seg(4));
}

// The first SACK of a stream may come with an ACK that moves the edge: the
// forward count is taken from the queue as the SACK found it, before the
// acknowledged segments leave, and must then lose them like any other.
// Left at the old edge's count, it outlived the SACKed segment it counted
// to (a warning in recovery with nothing SACKed, a lost mark too many).
TEST_F(TcpPeer, FirstSackWithAnAdvanceCountsFromTheNewEdge)
{
	o.rcvbuf = o.sndbuf = 1 << 20;
	make();
	u32 u = ten_in_flight();
	a->reorder_degree = 20; // the SACK alone starts no recovery
	auto seg = [&](u32 n) { return u + n * 1448; };
	sack_in({{seg(5), seg(6)}}, seg(2));
	EXPECT_EQ(a->sacked_out, 1u);
	EXPECT_EQ(a->fack_out, 4u); // segments 2 to 5
	EXPECT_EQ(l->check(0), "");
	ack_in(seg(6));
	EXPECT_EQ(a->packets_out, 4u);
	EXPECT_EQ(a->sacked_out, 0u);
	EXPECT_EQ(a->fack_out, 0u);
	EXPECT_EQ(l->check(0), "");
}

// The SACK fast path goes on from a remembered buffer and count: every
// change to the queue between two SACKs (a freed head, a freed hint, a
// merge by the retransmit collapse) must leave the hint on the queue and
// its count true, so that the grown block is counted as a fresh walk
// would count it.
TEST_F(TcpPeer, SackFastHintFollowsQueueChanges)
{
	struct Row {
		const char *name;
		u32 ack_to;   // cumulative ACK between the SACKs, in segments; 0 none
		bool collapse; // retransmit the head, merging it with the next
	} rows[] = {
		{"acked head freed", 3, false},
		{"hint's buffer freed", 7, false},
		{"head merged", 0, true},
	};
	for (const Row &r : rows) {
		make();
		a->nagle_flags = TCP_NAGLE_OFF;
		a->cwnd = 20;
		a->peer_window = 1 << 20;
		a->reorder_degree = 20; // the SACKs alone start no recovery
		for (int k = 0; k < 10; k++)
			l->user_write(0, 100);
		ASSERT_EQ(a->packets_out, 10u) << r.name;
		u32 u = a->send_unacked;
		auto seg = [&](u32 n) { return u + n * 100; };
		auto sack = [&](u32 ack, u32 start, u32 end) { sack_in({{start, end}}, ack); };
		sack(u, seg(5), seg(6));
		ASSERT_NE(a->sack_fast_hint, nullptr) << r.name;
		ASSERT_EQ(l->check(0), "") << r.name;
		u32 una = u;
		if (r.ack_to) {
			una = seg(r.ack_to);
			sack(una, seg(5), seg(6));
		}
		if (r.collapse) {
			ASSERT_EQ(tcp_retransmit_skb(a, tcp_write_queue_head(a)), 0) << r.name;
			ASSERT_EQ(a->packets_out, 9u) << r.name;
		}
		EXPECT_EQ(l->check(0), "") << r.name;
		// The same first block grown by two segments: the fast path.
		sack(una, seg(5), seg(8));
		EXPECT_EQ(l->check(0), "") << r.name;
		if (r.ack_to > 5)
			continue; // the block now lies below the acknowledged edge
		EXPECT_EQ(a->sacked_out, 3u) << r.name;
		// Forward acknowledgement counts up to the last SACKed segment.
		u32 fresh = 0;
		for (struct sk_buff *skb = tcp_write_queue_head(a); skb && before(TCP_SKB_CB(skb)->seg_start, seg(8));
		     skb = tcp_write_queue_next(a, skb))
			fresh += tcp_skb_pcount(skb);
		EXPECT_EQ(a->fack_out, fresh) << r.name;
	}
}

// A cut off the segment size makes one segment more before every later
// buffer: the fast path's count follows, and the grown block is counted
// from it as from the head.
TEST_F(TcpTso, SackFastHintFollowsACut)
{
	a->cwnd = 10;
	a->peer_window = 1 << 20;
	a->nagle_flags = TCP_NAGLE_OFF;
	a->reorder_degree = 20;
	u32 start = a->write_end;
	queue(6 * mss);
	__tcp_push_pending_frames(a, tcp_current_mss(a, 1), a->nagle_flags);
	ASSERT_EQ(a->packets_out, 6u);
	in(sack(start, start + 2 * mss, start + 4 * mss));
	ASSERT_NE(a->sack_fast_hint, nullptr);
	ASSERT_EQ(a->sack_fast_count, 4u);
	ASSERT_EQ(tcp_fragment(a, tcp_write_queue_head(a), mss / 2, mss), 0);
	ASSERT_EQ(a->packets_out, 7u);
	EXPECT_EQ(l->check(0), "");
	in(sack(start, start + 2 * mss, start + 5 * mss));
	EXPECT_EQ(l->check(0), "");
	EXPECT_EQ(a->sacked_out, 3u);
	EXPECT_EQ(a->fack_out, 6u); // 1 + 2 before the block, then 3 SACKed
}

// A D-SACK that lies inside a larger SACK block (the peer got a segment
// twice, and got the data around it too) proves its retransmission
// needless however the blocks sort: against a queue in recovery whose
// head hole and one later segment were resent, each row's ACK must leave
// the buffers cut at the blocks' edges with the marks shown, one undo per
// needless retransmission, and the counts consistent. A cut the D-SACK
// could not make leaves the buffer to the block around it.
TEST_F(TcpTso, DsackInsideASackBlock)
{
	using B = std::vector<std::pair<u32, u32>>;
	struct Row {
		const char *name;
		int resent;     // buffer resent besides the head, by index
		bool lost;      // it was resent as lost, not forward
		B before;       // an earlier ACK's blocks, in segments
		B blocks;       // the ACK's blocks in wire order, in segments
		bool no_memory; // the ACK's first cut finds no memory
		const char *queue; // buffers after it: segments and marks
		int undo;
		u32 retrans_out, lost_out;
		int reorder, ofo;
		int ignored; // D-SACKs ignored as old
	} rows[] = {
		{"D-SACK start cuts a buffer", 2, true, {}, {{3, 5}, {1, 8}}, false,
		 "0-1:86 1-3:01 3-4:01 4-5:81 5-7:01 7-8:01", 1, 1, 1, 3, 1, 0},
		{"D-SACK end cuts a buffer", 2, false, {}, {{4, 6}, {1, 8}}, false,
		 "0-1:86 1-4:01 4-5:81 5-6:01 6-7:01 7-8:01", 1, 1, 1, 3, 1, 0},
		{"SACKed resend is reordering", 2, false, {{1, 8}}, {{4, 5}, {1, 8}}, false,
		 "0-1:86 1-4:01 4-5:81 5-7:01 7-8:01", 1, 1, 1, 4, 1, 0},
		{"D-SACK sorted after a block outside it", 2, false, {}, {{4, 5}, {4, 8}, {1, 4}}, false,
		 "0-1:86 1-4:01 4-5:81 5-7:01 7-8:01", 1, 1, 1, 3, 1, 0},
		{"D-SACK on the last buffer taken once", 4, false, {}, {{7, 8}, {1, 8}}, false,
		 "0-1:86 1-4:01 4-5:01 5-7:01 7-8:81", 1, 1, 1, 3, 1, 0},
		{"first block starting before the second", 2, false, {}, {{3, 5}, {4, 8}, {1, 3}}, false,
		 "0-1:86 1-3:01 3-4:01 4-5:83 5-7:01 7-8:01", 2, 2, 1, 3, 0, 0},
		{"empty D-SACK ignored in its own turn", 2, false, {}, {{4, 4}, {1, 8}}, false,
		 "0-1:86 1-4:01 4-5:83 5-7:01 7-8:01", 2, 2, 1, 3, 1, 1},
		{"D-SACK cut without memory is still a SACK", 2, false, {}, {{3, 5}, {1, 8}}, true,
		 "0-1:86 1-4:01 4-5:81 5-7:01 7-8:01", 1, 1, 1, 3, 1, 0},
	};
	for (const Row &r : rows) {
		make();
		offload();
		a->cwnd = 20;
		a->peer_window = 1 << 20;
		a->nagle_flags = TCP_NAGLE_OFF;
		a->reorder_degree = 3;
		u32 start = a->write_end;
		for (u32 segs : {1, 3, 1, 2, 1})
			queue(segs * mss);
		__tcp_push_pending_frames(a, tcp_current_mss(a, 1), a->nagle_flags);
		ASSERT_EQ(a->packets_out, 8u) << r.name;
		ASSERT_EQ(skb_queue_len(&a->sk_write_queue), 5u) << r.name;
		ASSERT_TRUE(tcp_is_fack(a)) << r.name;

		// Recovery as entry leaves it, then the head and one more
		// resent; a window of one keeps anything else from leaving,
		// so only the ACK moves the marks.
		tcp_set_ca_state(a, TCP_CA_Recovery);
		a->recovery_point = a->send_next;
		a->undo_seq = a->send_unacked;
		a->undo_count = 0;
		auto nth = [&](int k) {
			struct sk_buff *skb = tcp_write_queue_head(a);
			while (k--)
				skb = tcp_write_queue_next(a, skb);
			return skb;
		};
		for (int k : {0, r.resent}) {
			struct sk_buff *skb = nth(k);
			if (k == 0 || r.lost) {
				TCP_SKB_CB(skb)->sack_state |= SEG_LOST;
				a->lost_out++;
			}
			ASSERT_EQ(tcp_retransmit_skb(a, skb), 0) << r.name;
		}
		ASSERT_EQ(a->undo_count, 2) << r.name;
		ASSERT_EQ(a->retrans_out, 2u) << r.name;
		ASSERT_EQ(l->check(0), "") << r.name;
		a->cwnd = 1;

		auto ack = [&](const B &blocks, bool no_memory) {
			B seqs;
			for (auto &b : blocks)
				seqs.push_back({start + b.first * mss, start + b.second * mss});
			WireSeg w = from_peer(peer_seq());
			w.options = cat({w.options, sack_opt(seqs)});
			l->out[0].clear();
			struct sk_buff *skb = l->make_seg(0, w);
			if (no_memory)
				fakeslab::fail_next(1);
			l->receive(0, skb);
			fakeslab::fail_next(0);
			l->enter(0);
		};
		if (!r.before.empty())
			ack(r.before, false);
		ack(r.blocks, r.no_memory);

		std::string q;
		for (struct sk_buff *skb = tcp_write_queue_head(a); skb; skb = tcp_write_queue_next(a, skb)) {
			const struct tcp_seg_cb *tcb = TCP_SKB_CB(skb);
			const char *hex = "0123456789abcdef";
			q += (q.empty() ? "" : " ") + std::to_string((tcb->seg_start - start) / mss) + "-" +
			     std::to_string((tcb->seg_end - start) / mss) + ":" + hex[tcb->sack_state >> 4] +
			     hex[tcb->sack_state & 15];
		}
		EXPECT_EQ(q, r.queue) << r.name;
		EXPECT_EQ(a->undo_count, r.undo) << r.name;
		EXPECT_EQ(a->retrans_out, r.retrans_out) << r.name;
		EXPECT_EQ(a->lost_out, r.lost_out) << r.name;
		EXPECT_EQ(a->reorder_degree, r.reorder) << r.name;
		EXPECT_EQ(count(TCPFACKReorder), r.reorder > 3) << r.name;
		EXPECT_EQ(count(TCPDSACKOfoRecv), r.ofo) << r.name;
		EXPECT_EQ(count(TCPDSACKRecv), 0) << r.name;
		EXPECT_EQ(count(TCPDSACKIgnoredOld), r.ignored) << r.name;
		EXPECT_EQ(count(TCPDSACKIgnoredNoUndo) + count(TCPSACKDiscard), 0) << r.name;
		EXPECT_EQ(inet_csk(a)->cong_state, TCP_CA_Recovery) << r.name;
		EXPECT_EQ(l->check(0), "") << r.name;
	}
}

// The retransmission walk goes on from where it stopped: a buffer below
// that point marked lost afterwards must still be resent, and the hint's
// count of lost segments before it must stay true.
TEST_F(TcpPeer, LossMarkedBelowTheRetransmitHintIsResent)
{
	u32 u = ten_in_flight();
	auto sack = [&]() { sack_in({{u + 8 * 1448, u + 9 * 1448}}); };
	a->reorder_degree = 20; // the first SACK starts no recovery
	sack();
	ASSERT_EQ(inet_csk(a)->cong_state, TCP_CA_Disorder);
	// One segment in the middle judged lost, as a lost retransmission is,
	// and resent: the walk stops there.
	struct sk_buff *mid = tcp_write_queue_head(a);
	for (int k = 0; k < 5; k++)
		mid = tcp_write_queue_next(a, mid);
	TCP_SKB_CB(mid)->sack_state |= SEG_LOST;
	a->lost_out = 1;
	tcp_xmit_retransmit_queue(a);
	ASSERT_EQ(a->rexmit_hint, mid);
	ASSERT_EQ(l->check(0), "");
	// Recovery marks the head up to the hole lost: all of it goes again.
	a->reorder_degree = 3;
	sack();
	ASSERT_EQ(inet_csk(a)->cong_state, TCP_CA_Recovery);
	EXPECT_EQ(l->check(0), "");
	// The head's six lost, then the two holes below the SACKed one.
	int k = 0;
	for (struct sk_buff *skb = tcp_write_queue_head(a); k < 8; skb = tcp_write_queue_next(a, skb), k++)
		EXPECT_TRUE(TCP_SKB_CB(skb)->sack_state & SEG_RETRANS_OUT) << "segment " << k;
	EXPECT_EQ(a->retrans_out, 8u);
	EXPECT_EQ(count(TCPForwardRetrans), 2);
}

// With nothing new to send, recovery resends the holes below the highest
// SACKed segment as far as the window goes: none into a full one, and each
// walk goes on past the holes the last one resent.
TEST_F(TcpPeer, ForwardRetransmissionFillsOnlyTheWindow)
{
	u32 u = ten_in_flight();
	a->reorder_degree = 20; // the SACK alone starts no recovery
	sack_in({{u + 8 * 1448, u + 9 * 1448}});
	ASSERT_EQ(inet_csk(a)->cong_state, TCP_CA_Disorder);
	ASSERT_EQ(a->lost_out, 0u);
	ASSERT_EQ(tcp_send_head(a), nullptr);
	tcp_set_ca_state(a, TCP_CA_Recovery);
	ASSERT_EQ(tcp_packets_in_flight(a), 9u);
	struct {
		u32 cwnd;
		int resent; // in all so far, from the head on
	} steps[] = {
		{8, 0},  // a window already overfull
		{9, 0},  // just full
		{10, 1}, // room for one: the head
		{10, 1}, // which fills it again
		{12, 3}, // two more, after the first
	};
	for (const auto &s : steps) {
		a->cwnd = s.cwnd;
		tcp_xmit_retransmit_queue(a);
		EXPECT_EQ(count(TCPForwardRetrans), s.resent) << "cwnd " << s.cwnd;
		EXPECT_EQ(a->retrans_out, (u32)s.resent) << "cwnd " << s.cwnd;
		struct sk_buff *skb = tcp_write_queue_head(a);
		for (u32 k = 0; k < 8; k++, skb = tcp_write_queue_next(a, skb))
			EXPECT_EQ(!!(TCP_SKB_CB(skb)->sack_state & SEG_RETRANS_OUT), k < (u32)s.resent)
				<< "cwnd " << s.cwnd << " segment " << k;
		EXPECT_EQ(l->check(0), "") << "cwnd " << s.cwnd;
	}
}

// A duplicate ACK sends what the windows let go once it is taken: new
// data into the room its SACK made, nothing into a full congestion window
// but a FIN, which goes into a full one too. The peer's window opens with
// the ACK, so that only the congestion window holds the segment back.
TEST_F(TcpPeer, DuplicateAckPushesWhatTheWindowsLetGo)
{
	struct {
		const char *name;
		u32 cwnd;
		bool fin;
		bool sent;
	} rows[] = {
		{"room the SACK made", 10, false, true},
		{"full window", 9, false, false},
		{"full window, FIN at the send head", 9, true, true},
	};
	for (const auto &r : rows) {
		make();
		u32 u = ten_in_flight();
		a->reorder_degree = 20; // the SACK alone starts no recovery
		a->peer_window = a->send_next - a->send_unacked;
		a->cwnd = r.cwnd;
		l->out[0].clear();
		l->user_write(0, 1448);
		if (r.fin)
			tcp_send_fin(a);
		ASSERT_NE(tcp_send_head(a), nullptr) << r.name;
		ASSERT_EQ(out().size(), 0u) << r.name;
		WireSeg w = from_peer(peer_seq());
		w.options = cat({w.options, sack_opt({{u + 8 * 1448, u + 9 * 1448}})});
		w.window = (u16)((20u * 1448) >> a->rx_opt.peer_wscale);
		in(w);
		EXPECT_EQ(inet_csk(a)->cong_state, TCP_CA_Disorder) << r.name;
		EXPECT_EQ(a->sacked_out, 1u) << r.name;
		ASSERT_EQ(out().size(), r.sent ? 1u : 0u) << r.name;
		if (r.sent) {
			EXPECT_EQ(out()[0].seq, u + 10 * 1448) << r.name;
			EXPECT_EQ(out()[0].data.size(), 1448u) << r.name;
			EXPECT_EQ(!!(out()[0].flags & TCPH_FIN), r.fin) << r.name;
		}
		EXPECT_EQ(l->check(0), "") << r.name;
	}
}

// A write into a full congestion window waits for the ACK that makes
// room, and leaves the timers as they were; a write into a window of none
// with nothing in flight, which no ACK will open, arms the probe instead.
TEST_F(TcpPeer, WriteIntoAFullCongestionWindowWaitsForRoom)
{
	u32 u = ten_in_flight();
	a->cwnd = 10;
	l->out[0].clear();
	int timer = inet_csk(a)->pending_timer;
	unsigned long expiry = inet_csk(a)->pending_expiry;
	l->user_write(0, 1448);
	EXPECT_EQ(out().size(), 0u);
	ASSERT_NE(tcp_send_head(a), nullptr);
	EXPECT_EQ(inet_csk(a)->pending_timer, timer);
	EXPECT_EQ(inet_csk(a)->pending_expiry, expiry);
	WireSeg ack = from_peer(peer_seq());
	ack.ack = u + 1448;
	in(ack);
	ASSERT_EQ(out().size(), 1u);
	EXPECT_EQ(out()[0].seq, u + 10 * 1448);

	make();
	a->cwnd = 0;
	ASSERT_EQ(a->packets_out, 0u);
	l->user_write(0, 1448);
	EXPECT_EQ(out().size(), 0u);
	EXPECT_EQ(inet_csk(a)->pending_timer, ICSK_TIME_PROBE0);
	EXPECT_EQ(l->check(0), "");
}

TEST_F(TcpPeer, HoleFilledOutOfOrderRaisesTheReordering)
{
	u32 u = ten_in_flight();
	auto sack = [&](std::vector<std::pair<u32, u32>> b) { sack_in(b); };
	sack({{u + 8 * 1448, u + 9 * 1448}});
	ASSERT_TRUE(tcp_is_fack(a));
	ASSERT_FALSE(TCP_SKB_CB(tcp_write_queue_next(a, tcp_write_queue_head(a)))->sack_state & SEG_RETRANS_MASK);
	// Segment 1 was never resent: it arrived late, seven segments out of
	// place.
	sack({{u + 1448, u + 2 * 1448}, {u + 8 * 1448, u + 9 * 1448}});
	EXPECT_EQ(a->reorder_degree, 8);
	EXPECT_FALSE(tcp_is_fack(a));
	EXPECT_EQ(count(TCPFACKReorder), 1);
	EXPECT_EQ(l->check(0), "");
}

TEST_F(TcpPeer, ReceiveMemoryRunningOutPrunesTheOutOfOrderQueue)
{
	o.rcvbuf = 16 * 1024;
	make();
	a->sk_user_locks |= SOCK_RCVBUF_LOCK; // the user fixed the buffer: it may not grow
	a->rcv_wnd_sent = 60000; // offered before memory ran short; never taken back
	u32 base = peer_seq();
	// Small segments with holes between them: their true size fills the
	// buffer long before the window does.
	for (u32 n = 1; n < 120; n += 2)
		in(from_peer(base + n * 100, 100));
	EXPECT_GE(count(PruneCalled), 1);
	EXPECT_GE(count(OfoPruned), 1);
	EXPECT_LE(atomic_read(&a->sk_rmem_alloc), a->sk_recv_limit + 4096);
	in(from_peer(base, 100)); // the hole is still taken
	EXPECT_GE(a->rcv_nxt, base + 100);
	EXPECT_EQ(l->check(0), "");
}

// Small segments, in order or out of it, are copied into page-sized
// buffers when memory runs short instead of being dropped; the bytes stay
// what the peer sent, in order.
TEST_F(TcpPeer, ReceiveMemoryShortCollapsesSmallSegments)
{
	o.rcvbuf = 16 * 1024;
	make();
	a->sk_user_locks |= SOCK_RCVBUF_LOCK;
	a->rcv_wnd_sent = 60000;
	int forced = tcpfake::ub_forced;
	u32 base = peer_seq();
	auto seg = [&](u32 n) {
		WireSeg w = from_peer(base + n * 100, 100);
		for (u32 k = 0; k < 100; k++)
			w.data[k] = pattern(n * 100 + k);
		return w;
	};
	// An in-order run that outgrows the buffer by its true size while the
	// reader is away, then an out-of-order run behind a hole.
	for (u32 n = 0; n < 60; n++)
		in(seg(n));
	EXPECT_EQ(a->rcv_nxt, base + 6000);
	for (u32 n = 61; n < 120; n++)
		in(seg(n));
	EXPECT_GE(count(TCPRcvCollapsed), 60);
	EXPECT_EQ(count(OfoPruned), 0);
	EXPECT_EQ(count(RcvPruned), 0);
	EXPECT_LE(atomic_read(&a->sk_rmem_alloc), a->sk_recv_limit + 4096);
	in(seg(60));
	EXPECT_EQ(a->rcv_nxt, base + 12000);
	std::vector<u8> got;
	auto *rq = reinterpret_cast<struct sk_buff *>(&a->sk_receive_queue);
	for (struct sk_buff *skb = rq->next; skb != rq; skb = skb->next)
		got.insert(got.end(), skb->data, skb->data + skb->len);
	ASSERT_EQ(got.size(), 12000u);
	for (u32 k = 0; k < got.size(); k++)
		ASSERT_EQ(got[k], pattern(k)) << k;
	EXPECT_GT(tcpfake::ub_forced, forced); // the new buffers are charged in any case
	EXPECT_EQ(l->check(0), "");
}

// A beancounter that refuses the receive charge: the segment goes the
// checked way, which prunes and tries again, and is dropped only when the
// charge is still refused; a beancounter under pressure shrinks the
// window's ceiling.
TEST_F(TcpPeer, BeancounterRefusalPrunesThenDrops)
{
	struct Row {
		int refusals;
		bool expand;
		u32 taken;
		bool accounted = true;
	} rows[] = {{1, true, 100}, {2, true, 100}, {3, true, 0}, {2, false, 100}, {3, true, 100, false}};
	for (const Row &r : rows) {
		make();
		if (!r.accounted)
			a->sk_ub_charge.bc = nullptr; // nobody to ask

		tcpfake::ub_refusals = r.refusals;
		tcpfake::ub_rmem_state = r.expand ? UB_RMEM_EXPAND : UB_RMEM_KEEP;
		a->rcv_wnd_ceiling = 100000;
		u32 rcv_nxt = peer_seq();
		int pruned = count(PruneCalled);
		in(from_peer(rcv_nxt, 100));
		EXPECT_EQ(a->rcv_nxt - rcv_nxt, r.taken) << r.refusals;
		EXPECT_EQ(count(PruneCalled), pruned + (r.accounted && r.refusals > 1)) << r.refusals;
		EXPECT_EQ(a->rcv_wnd_ceiling, r.expand || r.refusals < 2 ? 100000u : 4u * a->advmss) << r.refusals;
		EXPECT_EQ(tcpfake::ub_refusals, r.accounted ? 0 : r.refusals);
		tcpfake::ub_refusals = 0;
		tcpfake::ub_rmem_state = UB_RMEM_EXPAND;
	}
}

int write_space_calls;
void count_write_space(struct sock *) { write_space_calls++; }

// A writer waiting for room gets a send buffer for two windows once ACKs
// free space, unless the user fixed it or the beancounter's receive
// memory is not expanding; it hears of the room in every case.
TEST_F(TcpPeer, AckedSpaceGrowsTheSendBufferForAWaitingWriter)
{
	struct Row {
		const char *name;
		bool locked;
		int ub_state;
		bool grows;
	} rows[] = {
		{"grows", false, UB_RMEM_EXPAND, true},
		{"fixed by the user", true, UB_RMEM_EXPAND, false},
		{"beancounter keeping", false, UB_RMEM_KEEP, false},
	};
	for (const Row &r : rows) {
		make();
		struct socket sock = {};
		sock.flags = 1ul << SOCK_NOSPACE;
		a->sk_socket = &sock;
		a->sk_write_space = count_write_space;
		if (r.locked)
			a->sk_user_locks |= SOCK_SNDBUF_LOCK;
		tcpfake::ub_rmem_state = r.ub_state;
		a->cwnd = 20;
		a->nagle_flags = TCP_NAGLE_OFF;
		a->sk_send_limit = 64 * 1024;
		l->user_write(0, 4 * 1448);
		ASSERT_EQ(a->packets_out, 4u);
		WireSeg ack = from_peer(peer_seq());
		ack.ack = a->send_next;
		write_space_calls = 0;
		in(ack);
		int want = std::min(2 * 20 * (1460 + 476), sysctl_tcp_wmem[2]); // the peer's MSS is the larger
		EXPECT_EQ(a->sk_send_limit, r.grows ? want : 64 * 1024) << r.name;
		EXPECT_EQ(write_space_calls, 1) << r.name;
		a->sk_socket = nullptr;
		tcpfake::ub_rmem_state = UB_RMEM_EXPAND;
	}
}

// The beancounter's receive-memory state steers the window: growth of the
// ceiling only while expanding (or keeping within its threshold), and a
// ceiling of four segments in the shrink state once the buffer is half
// used.
TEST_F(TcpPeer, BeancounterReceiveStateSteersTheWindow)
{
	struct Row {
		const char *name;
		int state, thres;
		bool grows, capped;
	} rows[] = {
		{"expand", UB_RMEM_EXPAND, 0, true, false},
		{"keep within the threshold", UB_RMEM_KEEP, 1 << 30, true, false},
		{"keep above the threshold", UB_RMEM_KEEP, 0, false, false},
		{"shrink", UB_RMEM_SHRINK, 1 << 30, false, true},
	};
	for (const Row &r : rows) {
		make();
		tcpfake::ub_rmem_state = r.state;
		tcpfake::ub_rmem_thres = r.thres;
		a->rcv_wnd_ceiling = 8 * a->advmss;
		a->rcv_wnd_clamp = 1 << 20;
		u32 before = a->rcv_wnd_ceiling;
		in(from_peer(peer_seq(), 1448));
		EXPECT_EQ(a->rcv_wnd_ceiling > before, r.grows) << r.name;
		// Half the buffer taken: the shrink state caps the ceiling.
		atomic_add(a->sk_recv_limit * 3 / 4, &a->sk_rmem_alloc);
		(void)__tcp_select_window(a);
		atomic_sub(a->sk_recv_limit * 3 / 4, &a->sk_rmem_alloc);
		EXPECT_EQ(a->rcv_wnd_ceiling == 4u * a->advmss, r.capped) << r.name;
		tcpfake::ub_rmem_state = UB_RMEM_EXPAND;
	}
}

// A reader waiting in receive that processes the segment itself gets
// in-order data copied straight into its buffer: whole segments on the
// fast path, what it still wants on the checked one (the rest queued);
// segments for a socket nobody owns are queued. A checksum not yet
// verified is verified in the copy, or before the segment is queued; a
// damaged segment reaches neither the reader nor the queue.
TEST_F(TcpPeer, WaitingReaderGetsDataCopiedDirectly)
{
	struct Row {
		const char *name;
		bool owned, slow;
		int want;
		u32 len, copied;
		u32 queued;
		bool unverified = false, damaged = false;
	} rows[] = {
		{"fast path", true, false, 3000, 1000, 1000, 0},
		{"checked path, part", true, true, 500, 1000, 500, 1},
		{"not owned", false, false, 3000, 1000, 0, 1},
		{"checksum verified in the copy", true, false, 3000, 1000, 1000, 0, true},
		{"checksum verified, then queued", false, false, 3000, 1000, 0, 1, true},
		{"checksum verified, checked path", true, true, 500, 1000, 500, 1, true},
		{"damaged, for the reader", true, false, 3000, 1000, 0, 0, true, true},
		{"damaged, not owned", false, false, 3000, 1000, 0, 0, true, true},
		{"damaged, checked path", true, true, 500, 1000, 0, 0, true, true},
	};
	for (const Row &r : rows) {
		make();
		std::vector<u8> buf(4000, 0);
		struct iovec iov = {buf.data(), buf.size()};
		a->reader_task = current;
		a->reader_iov = &iov;
		a->reader_want = r.want;
		a->sk_owner_lock.owned = r.owned;
		if (r.slow)
			a->predict_word = 0;
		u32 start = peer_seq();
		WireSeg w = from_peer(start, r.len);
		for (u32 k = 0; k < r.len; k++)
			w.data[k] = pattern(k);
		int to_user = count(TCPHPHitsToUser), errors = count(TCP_InErrs);
		l->out[0].clear();
		struct sk_buff *skb = l->make_seg(0, w);
		l->checksum_unverified = r.unverified;
		l->checksum_damaged = r.damaged;
		l->receive(0, skb);
		l->checksum_unverified = l->checksum_damaged = false;
		EXPECT_EQ(a->rcv_nxt, start + (r.damaged ? 0 : r.len)) << r.name;
		EXPECT_EQ(count(TCP_InErrs), errors + r.damaged) << r.name;
		EXPECT_EQ(a->read_upto, start + r.copied) << r.name;
		EXPECT_EQ(a->reader_want, r.want - (int)r.copied) << r.name;
		EXPECT_EQ(skb_queue_len(&a->sk_receive_queue), r.queued) << r.name;
		for (u32 k = 0; k < r.copied; k++)
			ASSERT_EQ(buf[k], pattern(k)) << r.name << " " << k;
		EXPECT_EQ(buf[r.copied], 0) << r.name;
		EXPECT_EQ(count(TCPHPHitsToUser), to_user + (r.copied && !r.slow)) << r.name;
		a->sk_owner_lock.owned = 0;
		a->reader_task = nullptr;
	}
}

Link *prequeue_link;
int backlog_rcv(struct sock *, struct sk_buff *skb)
{
	prequeue_link->receive(0, skb);
	return 0;
}

// Segments for a waiting reader are left on the prequeue (the first wakes
// it and arms the delayed ACK); the reader runs them through the backlog
// handler and gets their data directly. Without a reader, or with the
// low-latency switch, nothing is prequeued; a prequeue above the receive
// buffer is processed at once.
TEST_F(TcpPeer, PrequeueLeavesSegmentsForTheReader)
{
	prequeue_link = l.get();
	a->sk_backlog_rcv = backlog_rcv;
	u32 start = peer_seq();
	struct sk_buff *skb = l->make_seg(0, from_peer(start, 100));
	EXPECT_FALSE(tcp_prequeue(a, skb)) << "no reader";
	sysctl_tcp_low_latency = 1;
	a->reader_task = current;
	EXPECT_FALSE(tcp_prequeue(a, skb)) << "low latency";
	sysctl_tcp_low_latency = 0;
	int woken = tcpfake::wakeups;
	wait_queue_head_t sleepers = {};
	a->sk_sleep_queue = &sleepers;
	ASSERT_TRUE(tcp_prequeue(a, skb));
	ASSERT_TRUE(tcp_prequeue(a, l->make_seg(0, from_peer(start + 100, 100))));
	EXPECT_EQ(skb_queue_len(&a->reader_queue), 2u);
	EXPECT_EQ(tcpfake::wakeups, woken + 1);
	EXPECT_TRUE(inet_csk(a)->ack.ack_sched & ICSK_ACK_TIMER);
	EXPECT_EQ(a->rcv_nxt, start); // nothing processed yet

	std::vector<u8> buf(300, 0);
	struct iovec iov = {buf.data(), buf.size()};
	a->reader_iov = &iov;
	a->reader_want = 300;
	a->sk_owner_lock.owned = 1;
	int prequeued = count(TCPPrequeued);
	tcp_prequeue_process(a);
	EXPECT_EQ(count(TCPPrequeued), prequeued + 1);
	EXPECT_EQ(a->rcv_nxt, start + 200);
	EXPECT_EQ(a->read_upto, start + 200);
	EXPECT_EQ(a->reader_queue_mem, 0);
	EXPECT_TRUE(skb_queue_empty(&a->sk_receive_queue));
	a->sk_owner_lock.owned = 0;

	// A reader that does not come back: past the receive buffer the
	// prequeue is processed here.
	a->sk_recv_limit = 1500;
	int dropped = count(TCPPrequeueDropped);
	for (u32 n = 0; n < 10 && count(TCPPrequeueDropped) == dropped; n++)
		ASSERT_TRUE(tcp_prequeue(a, l->make_seg(0, from_peer(start + 200 + n * 100, 100))));
	EXPECT_GT(count(TCPPrequeueDropped), dropped);
	EXPECT_TRUE(skb_queue_empty(&a->reader_queue));
	EXPECT_EQ(a->reader_queue_mem, 0);
	EXPECT_GT(a->rcv_nxt, start + 200);
	a->reader_task = nullptr;
	a->sk_sleep_queue = nullptr;
}

// The processors' channel table with four possible processors of their
// own: offers fill the free slots, the online processors are dealt out
// over the channels in slot order, and a removal is acknowledged only
// after a grace period, with no processor (online or not) left on the
// channel by then.
constexpr int TABLE_SLOTS = 32;

class NetDmaTable : public ::testing::Test {
protected:
	static constexpr int CPUS = 4;
	static struct softnet_data cpus[CPUS];
	static struct dma_chan chans[TABLE_SLOTS + 1];
	static struct dma_chan *leaving; // the channel being removed
	static bool held_at_grace;       // some processor still had it then
	cpumask_t saved_online = {}, saved_possible = {};

	static struct dma_chan *on(int cpu) { return per_cpu(softnet_data, cpu).net_dma; }
	static void check_holders()
	{
		for (int cpu = 0; cpu < CPUS; cpu++)
			held_at_grace |= on(cpu) == leaving;
	}
	enum dma_state_client remove(struct dma_chan *c)
	{
		leaving = c;
		return netdev_dma_event(nullptr, c, DMA_RESOURCE_REMOVED);
	}
	void SetUp() override
	{
		memset(cpus, 0, sizeof(cpus));
		for (int cpu = 0; cpu < CPUS; cpu++)
			__per_cpu_offset[cpu] = (unsigned long)((char *)&cpus[cpu] - (char *)&per_cpu__softnet_data);
		saved_online = cpu_online_map;
		saved_possible = cpu_possible_map;
		cpu_possible_map = {{0xf}};
		cpu_online_map = {{0x7}};
		fakedma::grace_periods = 0;
		fakedma::on_grace_period = check_holders;
		held_at_grace = false;
	}
	void TearDown() override
	{
		fakedma::on_grace_period = nullptr;
		cpu_online_map = saved_online;
		cpu_possible_map = saved_possible;
		for (int cpu = 0; cpu < CPUS; cpu++)
			__per_cpu_offset[cpu] = 0;
	}
};
struct softnet_data NetDmaTable::cpus[CPUS];
struct dma_chan NetDmaTable::chans[TABLE_SLOTS + 1];
struct dma_chan *NetDmaTable::leaving;
bool NetDmaTable::held_at_grace;

TEST_F(NetDmaTable, SlotsProcessorsAndRemovalAfterAGracePeriod)
{
	struct dma_chan *a = &chans[0], *b = &chans[1];
	ASSERT_EQ(netdev_dma_event(nullptr, a, DMA_RESOURCE_AVAILABLE), DMA_ACK);
	ASSERT_EQ(netdev_dma_event(nullptr, b, DMA_RESOURCE_AVAILABLE), DMA_ACK);
	EXPECT_EQ(netdev_dma_event(nullptr, b, DMA_RESOURCE_AVAILABLE), DMA_DUP);
	struct dma_chan *dealt[CPUS] = {a, a, b, nullptr}; // three online: the first slot takes two
	for (int cpu = 0; cpu < CPUS; cpu++)
		EXPECT_EQ(on(cpu), dealt[cpu]) << "processor " << cpu;
	EXPECT_EQ(fakedma::grace_periods, 0);

	// Processor 2 goes offline on b; b then goes away.
	cpu_online_map = {{0x3}};
	EXPECT_EQ(remove(b), DMA_ACK);
	EXPECT_EQ(fakedma::grace_periods, 1);
	EXPECT_FALSE(held_at_grace) << "a processor kept the removed channel";
	EXPECT_EQ(on(2), nullptr);
	EXPECT_EQ(on(0), a);
	EXPECT_EQ(remove(b), DMA_DUP) << "no longer known";
	EXPECT_EQ(fakedma::grace_periods, 1);

	// Every slot taken: one more is not.
	for (int i = 1; i < TABLE_SLOTS; i++)
		ASSERT_EQ(netdev_dma_event(nullptr, &chans[i], DMA_RESOURCE_AVAILABLE), DMA_ACK) << i;
	EXPECT_EQ(netdev_dma_event(nullptr, &chans[TABLE_SLOTS], DMA_RESOURCE_AVAILABLE), DMA_DUP);
	EXPECT_EQ(on(1), b);
	for (int i = 0; i < TABLE_SLOTS; i++)
		ASSERT_EQ(remove(&chans[i]), DMA_ACK) << i;
	EXPECT_EQ(fakedma::grace_periods, 1 + TABLE_SLOTS);
	EXPECT_FALSE(held_at_grace);
	for (int cpu = 0; cpu < CPUS; cpu++)
		EXPECT_EQ(on(cpu), nullptr) << "processor " << cpu;
}

// A reader's copies by a DMA engine, through the fake synchronous channel
// of fake_dma.cpp, offered to the processor's table as an engine would.
class TcpDma : public TcpPeer {
protected:
	static int ready; // data-ready calls
	static void count_ready(struct sock *, int) { ready++; }
	std::vector<u8> buf;
	struct iovec iov = {};

	void SetUp() override
	{
		TcpPeer::SetUp();
		ready = 0;
		a->sk_data_ready = count_ready;
		fakedma::hold = false;
		ASSERT_EQ(netdev_dma_event(nullptr, &fakedma::chan, DMA_RESOURCE_AVAILABLE), DMA_ACK);
		ASSERT_EQ(netdev_dma_event(nullptr, &fakedma::chan, DMA_RESOURCE_AVAILABLE), DMA_DUP);
	}
	void TearDown() override
	{
		netdev_dma_event(nullptr, &fakedma::chan, DMA_RESOURCE_REMOVED);
		EXPECT_EQ(atomic_read(&fakedma::chan.refcount), 1) << "channel reference kept";
		EXPECT_EQ(fakedma::pins, fakedma::unpins) << "pages left pinned";
		TcpPeer::TearDown();
	}
	// The receive call up to its sleep: pages pinned and the reader
	// installed for len bytes; the socket is then nobody's.
	void begin(size_t len, int target = -1, int flags = 0)
	{
		buf.assign(len + 1, 0);
		iov = {buf.data(), len};
		a->sk_owner_lock.owned = 1;
		tcp_dma_recv_begin(a, &iov, len, target < 0 ? (int)len : target, flags);
		if (a->dma_pinned)
			a->reader_want = (int)len;
		a->sk_owner_lock.owned = 0;
	}
	// len bytes of the pattern from stream offset off.
	void data(u32 off, u32 len, u8 flags = TCPH_ACK)
	{
		WireSeg w = from_peer(start + off, len, flags);
		for (u32 k = 0; k < len; k++)
			w.data[k] = pattern(off + k);
		in(w);
	}
	u32 start = 0;
};
int TcpDma::ready;

// In-order data for a reader with pinned pages is copied by the channel
// from the receive path, once: the read position, the reader's want and
// rcv_nxt move, the buffer waits on the asynchronous-wait queue, and the
// reader is woken only by a push. A wake-up pending stops further early
// copies; that data is queued and copied through the channel by the call,
// which at its end waits for the copies, frees the waiting buffers and
// lets go of channel and pages.
TEST_F(TcpDma, EarlyCopyDeliversOnceAndTheCallCleansUp)
{
	int pins = fakedma::pins, polls = fakedma::polls;
	size_t moved = fakedma::bytes;
	start = peer_seq();
	begin(6000);
	ASSERT_NE(a->dma_pinned, nullptr);
	EXPECT_EQ(fakedma::pins, pins + 1);
	EXPECT_EQ(a->reader_task, current);
	int to_user = count(TCPHPHitsToUser);
	for (u32 i = 1; i <= 3; i++) {
		data((i - 1) * 1000, 1000);
		EXPECT_EQ(a->rcv_nxt, start + i * 1000);
		EXPECT_EQ(a->read_upto, start + i * 1000);
		EXPECT_EQ(a->reader_want, 6000 - (int)i * 1000);
		EXPECT_EQ(skb_queue_len(&a->sk_async_wait_queue), i);
	}
	EXPECT_TRUE(skb_queue_empty(&a->sk_receive_queue));
	EXPECT_EQ(ready, 0) << "woken before a push";
	EXPECT_EQ(count(TCPHPHitsToUser), to_user + 3);
	EXPECT_EQ(a->dma_last_cookie, fakedma::chan.cookie);
	EXPECT_EQ(fakedma::bytes, moved + 3000);

	data(3000, 1000, TCPH_ACK | TCPH_PSH);
	EXPECT_EQ(ready, 1);
	EXPECT_TRUE(a->dma_wake);
	data(4000, 1000);
	EXPECT_EQ(a->read_upto, start + 4000) << "copied while a wake-up was pending";
	EXPECT_EQ(a->rcv_nxt, start + 5000);
	ASSERT_EQ(skb_queue_len(&a->sk_receive_queue), 1u);
	EXPECT_EQ(ready, 2);
	EXPECT_EQ(fakedma::bytes, moved + 4000);

	// The reader is back: what it finds queued goes through the channel
	// too, and the copies are still running when the call ends.
	a->sk_owner_lock.owned = 1;
	a->dma_wake = false;
	EXPECT_EQ(6000 - a->reader_want, 4000);
	fakedma::hold = true;
	struct sk_buff *skb = skb_peek(&a->sk_receive_queue);
	bool early = false;
	ASSERT_EQ(tcp_dma_recv_copy(a, skb, 0, 400, &early), 0);
	EXPECT_FALSE(early) << "part of a buffer";
	ASSERT_EQ(tcp_dma_recv_copy(a, skb, 400, 600, &early), 0);
	EXPECT_TRUE(early);
	__skb_unlink(skb, &a->sk_receive_queue);
	skb_queue_tail(&a->sk_async_wait_queue, skb);
	tcp_dma_recv_end(a);
	fakedma::hold = false;
	EXPECT_GT(fakedma::polls, polls) << "the call did not wait for its copies";
	EXPECT_TRUE(skb_queue_empty(&a->sk_async_wait_queue));
	EXPECT_EQ(a->dma_channel, nullptr);
	EXPECT_EQ(a->dma_pinned, nullptr);
	EXPECT_EQ(a->reader_task, nullptr);
	EXPECT_EQ(a->reader_want, 0);
	a->sk_owner_lock.owned = 0;
	for (u32 k = 0; k < 5000; k++)
		ASSERT_EQ(buf[k], pattern(k)) << k;
	EXPECT_EQ(buf[5000], 0);
}

// The call pins pages only for a read of at least the copy break that
// cannot be met from the queue, without peeking or low latency, on a
// processor with a channel.
TEST_F(TcpDma, PagesArePinnedOnlyWhenTheChannelCanServe)
{
	struct Row {
		const char *name;
		size_t len;
		int flags;
		bool low_latency, channel, queued;
		bool pinned;
	} rows[] = {
		{"large read", 4096, 0, false, true, false, true},
		{"below the copy break", 4095, 0, false, true, false, false},
		{"peek", 8192, MSG_PEEK, false, true, false, false},
		{"low latency", 8192, 0, true, true, false, false},
		{"no channel", 8192, 0, false, false, false, false},
		{"target already queued", 8192, 0, false, true, true, false},
	};
	for (const Row &r : rows) {
		make();
		ready = 0;
		a->sk_data_ready = count_ready;
		if (!r.channel)
			netdev_dma_event(nullptr, &fakedma::chan, DMA_RESOURCE_REMOVED);
		EXPECT_EQ(netdev_cpu_dma_present(), r.channel) << r.name;
		start = peer_seq();
		if (r.queued)
			data(0, 1000);
		sysctl_tcp_low_latency = r.low_latency;
		begin(r.len, r.queued ? 1000 : -1, r.flags);
		sysctl_tcp_low_latency = 0;
		EXPECT_EQ(a->dma_pinned != nullptr, r.pinned) << r.name;
		EXPECT_EQ(a->reader_task != nullptr, r.pinned) << r.name;
		a->sk_owner_lock.owned = 1;
		tcp_dma_recv_end(a);
		a->sk_owner_lock.owned = 0;
		if (!r.channel)
			netdev_dma_event(nullptr, &fakedma::chan, DMA_RESOURCE_AVAILABLE);
	}
}

// Who is woken from the receive path. Pinned pages and a channel: the
// reader when its want is met, on a push, or when receive memory is past
// half the buffer. Pinned pages without a usable channel (gone, or a
// checksum still to check): the reader, once, to copy itself. No pinned
// pages: nobody, from the early copy; a reader processing its own
// segments copies them as before.
TEST_F(TcpDma, WakeUpsFollowWhatTheCopyLeft)
{
	struct Row {
		const char *name;
		bool pin, channel, unverified, owned_reader;
		u8 flags;
		int want; // 0: the reader wants 8000
		bool rmem_high;
		bool dma_copied, woken_early;
		int ready;
	} rows[] = {
		{"copied, more wanted", true, true, false, false, TCPH_ACK, 0, false, true, false, 0},
		{"copied, push", true, true, false, false, TCPH_ACK | TCPH_PSH, 0, false, true, true, 1},
		{"copied, want met", true, true, false, false, TCPH_ACK, 1000, false, true, true, 1},
		{"copied, memory half full", true, true, false, false, TCPH_ACK, 0, true, true, true, 1},
		{"channel gone", true, false, false, false, TCPH_ACK, 0, false, false, true, 2},
		{"checksum unverified", true, true, true, false, TCPH_ACK, 0, false, false, true, 2},
		{"nothing pinned, own copy", false, true, false, true, TCPH_ACK, 0, false, false, false, 0},
	};
	for (const Row &r : rows) {
		make();
		ready = 0;
		a->sk_data_ready = count_ready;
		start = peer_seq();
		size_t moved = fakedma::bytes;
		if (r.pin) {
			begin(8000);
			ASSERT_NE(a->dma_pinned, nullptr) << r.name;
			if (r.want)
				a->reader_want = r.want;
		} else {
			buf.assign(8001, 0);
			iov = {buf.data(), 8000};
			a->reader_task = current;
			a->reader_iov = &iov;
			a->reader_want = 8000;
		}
		if (!r.channel)
			netdev_dma_event(nullptr, &fakedma::chan, DMA_RESOURCE_REMOVED);
		if (r.rmem_high)
			atomic_add(a->sk_recv_limit / 2 + 1, &a->sk_rmem_alloc);
		a->sk_owner_lock.owned = r.owned_reader;
		l->checksum_unverified = r.unverified;
		data(0, 1000, r.flags);
		l->checksum_unverified = false;
		if (r.rmem_high)
			atomic_sub(a->sk_recv_limit / 2 + 1, &a->sk_rmem_alloc);
		EXPECT_EQ(fakedma::bytes - moved, r.dma_copied ? 1000u : 0u) << r.name;
		EXPECT_EQ(a->dma_wake, r.woken_early) << r.name;
		EXPECT_EQ(ready, r.ready) << r.name;
		EXPECT_EQ(a->rcv_nxt, start + 1000) << r.name;
		bool direct = r.dma_copied || r.owned_reader;
		EXPECT_EQ(a->read_upto, direct ? start + 1000 : start) << r.name;
		EXPECT_EQ(skb_queue_len(&a->sk_receive_queue), direct ? 0u : 1u) << r.name;
		if (direct)
			for (u32 k = 0; k < 1000; k++)
				ASSERT_EQ(buf[k], pattern(k)) << r.name << " " << k;
		a->sk_owner_lock.owned = 1;
		tcp_dma_recv_end(a);
		a->sk_owner_lock.owned = 0;
		a->reader_task = nullptr;
		a->reader_want = 0;
		if (!r.channel)
			netdev_dma_event(nullptr, &fakedma::chan, DMA_RESOURCE_AVAILABLE);
	}
}

// A request's first SYN-ACK takes its window clamp from the listener,
// else from the route's window metric, else none; the window offered is
// whole segments of the route's MSS within it (four at most at first).
TEST_F(TcpPeer, SynAckWindowFollowsTheListenerOrTheRoute)
{
	static struct dst_entry route;
	struct Row {
		u32 listener_clamp, route_window, want_clamp, want_window;
	} rows[] = {
		{0, 0, 65535, 4 * 1460}, // no scaling asked: the largest plain window
		{0, 4000, 4000, 2 * 1460},
		{1500, 4000, 1500, 1460},
	};
	u32 saved_clamp = a->rcv_wnd_clamp;
	for (const Row &r : rows) {
		SCOPED_TRACE(r.route_window);
		memset(route.metrics, 0, sizeof(route.metrics));
		route.metrics[RTAX_MTU - 1] = 1500;
		route.metrics[RTAX_WINDOW - 1] = r.route_window;
		a->rcv_wnd_clamp = r.listener_clamp;
		struct tcp_request_sock req = {};
		req.own_isn = 5000;
		req.peer_isn = 7000;
		struct sk_buff *skb = tcp_make_synack(a, &route, &req);
		ASSERT_NE(skb, nullptr);
		const struct tcphdr *th = tcp_hdr(skb);
		EXPECT_EQ(th->flags, TCPH_SYN | TCPH_ACK);
		EXPECT_EQ(ntohl(th->seq), 5000u);
		EXPECT_EQ(ntohl(th->ack_seq), 7001u);
		EXPECT_EQ(req.req_window_clamp, r.want_clamp);
		EXPECT_EQ(ntohs(th->window), r.want_window);
		// The listener's send memory carries it until it is freed.
		EXPECT_EQ(skb->owner_sock, a);
		EXPECT_EQ(atomic_read(&a->sk_wmem_alloc), (int)skb->truesize);
		kfree_skb(skb);
		EXPECT_EQ(atomic_read(&a->sk_wmem_alloc), 0);
	}
	a->rcv_wnd_clamp = saved_clamp;
}

TEST_F(TcpPeer, PathMetricsSavedAndSeeded)
{
	static struct dst_entry route;
	a->sk_route_cache = &route;
	auto m = [](int rtax) -> u32 & { return route.metrics[rtax - 1]; };
	struct {
		const char *name;
		u32 srtt_x8, mdev_x4, cwnd, ssthresh, locks;
		u8 reorder, state, backoff;
		u32 rtt0, var0, cwnd0, ssthresh0;
		u32 rtt, var, cwnd_m, ssthresh_m, reordering;
	} cases[] = {
		// A first connection: its figures are taken; slow start never ended.
		{"First", 800, 200, 40, 0x7fffffff, 0, 3, 0, 0, 0, 0, 0, 0, 800, 400, 40, 0, 0},
		// A faster one: the RTT comes down an eighth of the way, the
		// variance a quarter.
		{"Faster", 400, 100, 30, 20, 0, 3, 0, 0, 800, 1000, 50, 10, 750, 800, 40, 20, 0},
		// A slower one: its RTT is taken at once.
		{"Slower", 1600, 100, 10, 20, 0, 9, 0, 0, 800, 100, 50, 30, 1600, 400, 35, 30, 9},
		{"LockedRtt", 400, 100, 30, 20, 1u << RTAX_RTT, 3, 0, 0, 800, 1000, 50, 10, 800, 800, 40, 20, 0},
		{"BackedOff", 400, 100, 30, 20, 0, 3, 0, 2, 800, 1000, 50, 10, 0, 1000, 50, 10, 0},
	};
	for (auto &c : cases) {
		memset(route.metrics, 0, sizeof(route.metrics));
		route.flags = DST_HOST;
		m(RTAX_LOCK) = c.locks;
		m(RTAX_RTT) = c.rtt0;
		m(RTAX_RTTVAR) = c.var0;
		m(RTAX_CWND) = c.cwnd0;
		m(RTAX_SSTHRESH) = c.ssthresh0;
		m(RTAX_MTU) = 1500;
		a->srtt_x8 = c.srtt_x8;
		a->mdev_x4 = c.mdev_x4;
		a->cwnd = c.cwnd;
		a->ssthresh = c.ssthresh;
		a->reorder_degree = c.reorder;
		inet_csk(a)->backoff_shift = c.backoff;
		tcp_update_metrics(a);
		EXPECT_EQ(m(RTAX_RTT), c.rtt) << c.name;
		EXPECT_EQ(m(RTAX_RTTVAR), c.var) << c.name;
		EXPECT_EQ(m(RTAX_CWND), c.cwnd_m) << c.name;
		EXPECT_EQ(m(RTAX_SSTHRESH), c.ssthresh_m) << c.name;
		EXPECT_EQ(m(RTAX_REORDERING), c.reordering) << c.name;
	}
	inet_csk(a)->backoff_shift = 0;

	// A new connection on the route starts from what it holds.
	memset(route.metrics, 0, sizeof(route.metrics));
	m(RTAX_MTU) = 1500;
	m(RTAX_RTT) = 8 * 500;
	m(RTAX_RTTVAR) = 4 * 500;
	m(RTAX_SSTHRESH) = 25;
	m(RTAX_REORDERING) = 10;
	m(RTAX_CWND) = 60;
	m(RTAX_LOCK) = 1u << RTAX_CWND;
	a->srtt_x8 = 8 * 50;
	a->mdev_x4 = 4 * 50;
	a->cwnd_ceiling = ~0u;
	a->ssthresh = 0x7fffffff;
	a->reorder_degree = 3;
	a->rx_opt.saw_ts = 1;
	ASSERT_TRUE(tcp_is_fack(a));
	tcp_init_metrics(a);
	EXPECT_EQ(a->cwnd_ceiling, 60u);
	EXPECT_EQ(a->ssthresh, 25u);
	EXPECT_EQ(a->reorder_degree, 10);
	EXPECT_FALSE(tcp_is_fack(a));
	EXPECT_EQ(a->srtt_x8, 8u * 500);
	EXPECT_EQ(inet_csk(a)->cur_rto, 500u + 2000);
	// Without time stamps a short route RTT is forgotten.
	m(RTAX_RTT) = 8 * 100;
	m(RTAX_RTTVAR) = 4 * 50;
	a->srtt_x8 = 8 * 50;
	a->mdev_x4 = 4 * 50;
	a->rx_opt.saw_ts = 0;
	tcp_init_metrics(a);
	EXPECT_EQ(a->srtt_x8, 0u);
	EXPECT_EQ(inet_csk(a)->cur_rto, TCP_TIMEOUT_INIT);
	a->sk_route_cache = nullptr;
}

// ---- congestion control ----

TEST(TcpCubic, CubeRoot)
{
	for (u32 x = 0; x < 5; x++)
		EXPECT_EQ(cubic_root((u64)x * x * x), x);
	EXPECT_EQ(cubic_root(8), 2u);
	EXPECT_EQ(cubic_root(27), 3u);
	EXPECT_NEAR(cubic_root(1000000), 100, 0.2);
	EXPECT_NEAR(cubic_root(1ull << 60), 1 << 20, (1 << 20) * 0.002);
	EXPECT_NEAR(cubic_root(2681735677ull * 20), 3770, 3770 * 0.002);
}

class TcpCong : public TcpPeer {};

TEST_F(TcpCong, CubicLossFastConvergenceAndUpdates)
{
	ASSERT_STREQ(inet_csk(a)->cong_ops->name, "cubic");
	u32 *ca = inet_csk(a)->cong_priv; // cnt, last_max, loss_cwnd, last_cwnd, last_time, ..., epoch_start 8, ack_cnt 9
	a->cwnd = 100;
	ca[1] = 120;
	EXPECT_EQ(inet_csk(a)->cong_ops->ssthresh(a), 79u);
	EXPECT_EQ(ca[1], 89u);
	EXPECT_EQ(ca[2], 100u);

	// Before any loss the count is 50 whatever the curve says.
	l.reset();
	make();
	ca = inet_csk(a)->cong_priv;
	a->cwnd = 20;
	a->ssthresh = 10;
	a->packets_out = 20;
	inet_csk(a)->cong_ops->cong_avoid(a, 0, 20, 1);
	EXPECT_EQ(ca[0], 50u * 16 / 32);
	// A second update within 31 ticks at the same window only counts.
	u32 cnt = ca[0], ack_cnt = ca[9];
	jiffies = jiffies + 20;
	inet_csk(a)->cong_ops->cong_avoid(a, 0, 20, 1);
	EXPECT_EQ(ca[0], cnt);
	EXPECT_EQ(ca[9], ack_cnt + 1);
	// RTT samples within a second of the epoch start are ignored.
	inet_csk(a)->cong_ops->pkts_acked(a, 1, 50000);
	EXPECT_EQ(ca[7], 0u);
	jiffies = jiffies + 1000;
	inet_csk(a)->cong_ops->pkts_acked(a, 1, 50000);
	EXPECT_EQ(ca[7], 400u);
	a->packets_out = 0;
}

TEST_F(TcpCong, RegistryRules)
{
	static struct tcp_congestion_ops broken = {.ssthresh = tcp_reno_ssthresh, .name = "broken"};
	EXPECT_EQ(tcp_register_congestion_control(&broken), -EINVAL);
	EXPECT_EQ(printk_log(), "<3>TCP broken does not implement required ops\n");
	EXPECT_EQ(tcp_register_congestion_control(&tcp_reno), -EEXIST);
	char buf[64];
	tcp_get_available_congestion_control(buf, sizeof(buf));
	EXPECT_STREQ(buf, "cubic reno");
	tcp_get_default_congestion_control(buf);
	EXPECT_STREQ(buf, "cubic");

	// A missing algorithm is asked of the loader as "tcp_NAME", and only
	// by a caller who may load modules.
	tcpfake::module_requests.clear();
	EXPECT_EQ(tcp_set_congestion_control(a, "vegas"), -ENOENT);
	EXPECT_EQ(tcpfake::module_requests, "tcp_vegas;");
	// A name that is no plain module name never reaches the loader, from
	// the socket option or the default's sysctl.
	for (const char *bad : {"../vegas", "a/b", "-v", "vegas x", "", "v\x01"}) {
		SCOPED_TRACE(bad);
		EXPECT_EQ(tcp_set_congestion_control(a, bad), -ENOENT);
		EXPECT_EQ(tcp_set_default_congestion_control(bad), -ENOENT);
	}
	EXPECT_EQ(tcp_set_default_congestion_control("westwood"), -ENOENT);
	EXPECT_EQ(tcpfake::module_requests, "tcp_vegas;tcp_westwood;");
	tcpfake::privileged = false;
	EXPECT_EQ(tcp_set_default_congestion_control("vegas"), -ENOENT);
	EXPECT_EQ(tcpfake::module_requests, "tcp_vegas;tcp_westwood;");

	// The allowed list: a bad name changes nothing; "" allows nothing,
	// and then only the privileged may choose.
	char reno_bad[] = "reno nosuch";
	EXPECT_EQ(tcp_set_allowed_congestion_control(reno_bad), -ENOENT);
	tcp_get_allowed_congestion_control(buf, sizeof(buf));
	EXPECT_STREQ(buf, "cubic reno");
	char none[] = "";
	EXPECT_EQ(tcp_set_allowed_congestion_control(none), 0);
	tcp_get_allowed_congestion_control(buf, sizeof(buf));
	EXPECT_STREQ(buf, "");
	EXPECT_EQ(tcp_set_congestion_control(a, "reno"), -EPERM);
	tcpfake::privileged = true;
	EXPECT_EQ(tcp_set_congestion_control(a, "reno"), 0);
	EXPECT_STREQ(inet_csk(a)->cong_ops->name, "reno");
	char both[] = "cubic reno";
	EXPECT_EQ(tcp_set_allowed_congestion_control(both), 0);
}

TEST(TcpReno, SlowStartLimitsAndByteCounting)
{
	static struct tcp_sock tp;
	memset(&tp, 0, sizeof(tp));
	tp.cwnd_ceiling = ~0u;
	tp.mss_cache = 1000;
	// Limited slow start: 50 segments per window of ACKs at 200.
	sysctl_tcp_max_ssthresh = 100;
	tp.cwnd = 200;
	for (int i = 0; i < 200; i++)
		tcp_slow_start(&tp);
	EXPECT_GE(tp.cwnd, 240u); // not the 400 of unlimited doubling
	EXPECT_LE(tp.cwnd, 250u);
	sysctl_tcp_max_ssthresh = 0;
	// With byte counting at 2, an ACK of two full segments counts double.
	sysctl_tcp_abc = 2;
	tp.cwnd = 10;
	tp.cwnd_frac = 0;
	tp.abc_bytes = 2000;
	tcp_slow_start(&tp);
	EXPECT_EQ(tp.cwnd_frac, 20u - 10);
	EXPECT_EQ(tp.cwnd, 11u);
	tp.abc_bytes = 500; // less than a segment: nothing
	tcp_slow_start(&tp);
	EXPECT_EQ(tp.cwnd, 11u);
	sysctl_tcp_abc = 0;
}

} // namespace
