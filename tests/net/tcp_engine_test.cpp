// Two TCP engines over the fake link: every row moves data through its
// impairments and checks that it arrives once, in order, intact, with the
// scoreboard consistent after every segment, and then what the row is about.
#include <gtest/gtest.h>
#include <functional>
#include <string>
#include "fake_printk.h"
#include "hosted.h"
#include "tcp_harness.h"

using namespace tcpharness;

namespace {

constexpr u32 kMss = 1448; // 1500-byte path, time stamps on

// The sequence number of data segment n from a.
u32 data_seq(const Options &o, u32 n, u32 mss = kMss) { return o.iss_a + 1 + n * mss; }

// Drops the first transmission of each listed data segment from a.
std::function<void(const Seg &, Verdict &)> drop_first(const Options &o, std::vector<u32> segs, u32 mss = kMss)
{
	return [=](const Seg &s, Verdict &v) {
		if (s.from != 0 || !s.len || s.retrans)
			return;
		for (u32 n : segs)
			if (s.seq == data_seq(o, n, mss))
				v.drop = true;
	};
}

// What the sender looked like when its first retransmission left.
struct FirstRetrans {
	bool seen = false;
	u32 sacked_out = 0, fack_out = 0, cwnd = 0, ssthresh = 0;
	u8 state = 0;
	void hook(Link &l)
	{
		l.on_send = [this](const Seg &s, struct tcp_sock *tp) {
			if (s.from == 0 && s.retrans && !seen) {
				seen = true;
				sacked_out = tp->sacked_out;
				fack_out = tp->fack_out;
				cwnd = tp->cwnd;
				ssthresh = tp->ssthresh;
				state = tp->cong_state;
			}
		};
	}
};

struct Row {
	const char *name;
	u64 bytes;
	std::function<void(Options &)> options;
	std::function<void(Link &, const Options &, FirstRetrans &)> setup;
	std::function<void(Link &, const FirstRetrans &)> expect;
	unsigned max_ticks = 200000;
};

void PrintTo(const Row &r, std::ostream *os) { *os << r.name; }

class TcpLinkRow : public ::testing::TestWithParam<Row> {};

TEST_P(TcpLinkRow, DeliversOnceInOrderWithAConsistentScoreboard)
{
	const Row &row = GetParam();
	Options o;
	if (row.options)
		row.options(o);
	Link l(o);
	FirstRetrans fr;
	fr.hook(l);
	if (row.setup)
		row.setup(l, o, fr);
	l.send(row.bytes);
	ASSERT_TRUE(l.run(row.max_ticks)) << "delivered " << l.ep[1].delivered << " of " << row.bytes;
	EXPECT_EQ(l.ep[1].delivered, row.bytes);
	EXPECT_FALSE(l.ep[1].bad_data);
	EXPECT_EQ(l.failures, "");
	EXPECT_EQ(l.check(0), "");
	if (row.expect)
		row.expect(l, fr);
}

const Row rows[] = {
	{"MtuProbingFindsABiggerSegment", 1u << 20, [](Options &o) { o.mtu_probing = true; }, nullptr,
	 [](Link &l, const FirstRetrans &fr) {
		 EXPECT_FALSE(fr.seen);
		 EXPECT_EQ(inet_csk(l.sk(0))->mtu_search.search_low, 1076);
		 EXPECT_EQ(l.ep[0].tp->mss_cache, 1024u);
	 }},
	{"MtuProbingThroughABlackHole", 1u << 20, [](Options &o) { o.mtu_probing = true; },
	 [](Link &l, const Options &, FirstRetrans &) {
		 l.rule = [](const Seg &s, Verdict &v) { v.drop = s.from == 0 && s.len > 1000; };
	 },
	 [](Link &l, const FirstRetrans &fr) {
		 EXPECT_TRUE(fr.seen);
		 EXPECT_EQ(inet_csk(l.sk(0))->mtu_search.search_high, 1075);
		 EXPECT_EQ(inet_csk(l.sk(0))->mtu_search.probe_size, 0);
		 EXPECT_EQ(l.ep[0].tp->mss_cache, 512u);
		 EXPECT_EQ(l.counter(0, TCPSackRecovery), 0);
		 EXPECT_EQ(l.ep[0].rtos, 0u);
	 }},
	{"NoLoss", 16u << 20, nullptr, nullptr,
	 [](Link &l, const FirstRetrans &fr) {
		 EXPECT_FALSE(fr.seen);
		 EXPECT_EQ(l.ep[0].rtos, 0u);
		 EXPECT_EQ(l.counter(0, TCP_RetransSegs), 0);
		 EXPECT_EQ(l.counter(1, TCPDSACKOldSent), 0);
		 // Header prediction took the common case on both sides.
		 EXPECT_GT(l.counter(1, TCPHPHits), 10000);
		 EXPECT_GT(l.counter(0, TCPHPAcks), 3000);
	 }},
	{"OneLossWithSack", 1u << 20, nullptr,
	 [](Link &l, const Options &o, FirstRetrans &) { l.rule = drop_first(o, {40}); },
	 [](Link &l, const FirstRetrans &fr) {
		 // Reordering 3: the hole and three SACKed segments above it.
		 ASSERT_TRUE(fr.seen);
		 EXPECT_EQ(fr.state, TCP_CA_Recovery);
		 EXPECT_EQ(fr.sacked_out, 3u);
		 EXPECT_EQ(fr.fack_out, 4u);
		 EXPECT_EQ(l.counter(0, TCPSackRecovery), 1);
		 EXPECT_EQ(l.counter(0, TCP_RetransSegs), 1);
		 EXPECT_EQ(l.ep[0].rtos, 0u);
	 }},
	{"OneLossWithoutSack", 1u << 20, [](Options &o) { o.sack = false; },
	 [](Link &l, const Options &o, FirstRetrans &) { l.rule = drop_first(o, {40}); },
	 [](Link &l, const FirstRetrans &fr) {
		 ASSERT_TRUE(fr.seen);
		 EXPECT_EQ(fr.state, TCP_CA_Recovery);
		 EXPECT_EQ(fr.sacked_out, 3u); // three duplicate ACKs
		 EXPECT_EQ(l.counter(0, TCPRenoRecovery), 1);
		 EXPECT_EQ(l.ep[0].rtos, 0u);
	 }},
	{"TailLoss", 200 * kMss, nullptr,
	 [](Link &l, const Options &o, FirstRetrans &) { l.rule = drop_first(o, {198, 199}); },
	 [](Link &l, const FirstRetrans &) {
		 // Nothing follows the lost tail to produce duplicates.
		 EXPECT_GE(l.ep[0].rtos, 1u);
	 }},
	{"BurstLoss", 1u << 20, nullptr,
	 [](Link &l, const Options &o, FirstRetrans &) {
		 l.rule = drop_first(o, {100, 101, 102, 103, 104, 105, 106, 107, 108, 109});
	 },
	 [](Link &l, const FirstRetrans &fr) {
		 ASSERT_TRUE(fr.seen);
		 EXPECT_GE(l.counter(0, TCP_RetransSegs), 10);
		 EXPECT_GE(l.counter(0, TCPSackRecovery), 1);
	 }},
	{"BurstLossWithoutSack", 1u << 20, [](Options &o) { o.sack = false; },
	 [](Link &l, const Options &o, FirstRetrans &) { l.rule = drop_first(o, {100, 101, 102, 103, 104}); },
	 [](Link &l, const FirstRetrans &) { EXPECT_GE(l.counter(0, TCP_RetransSegs), 5); }},
	{"SpuriousTimeoutUndoneByFrto", 1u << 20, nullptr,
	 [](Link &l, const Options &, FirstRetrans &fr) {
		 // ACKs stall for longer than the time-out, then all arrive: the
		 // data was never lost.
		 sysctl_tcp_frto_response = 2;
		 l.on_send = [&l, &fr](const Seg &s, struct tcp_sock *tp) {
			 if (s.from == 0 && !fr.seen && l.counter(0, TCPSpuriousRTOs)) {
				 fr.seen = true;
				 fr.cwnd = tp->cwnd;
				 fr.ssthresh = tp->ssthresh;
			 }
		 };
		 l.rule = [&l](const Seg &s, Verdict &v) {
			 if (s.from == 1 && jiffies >= 1010 && jiffies < 1300)
				 v.extra_delay = 600;
		 };
	 },
	 [](Link &l, const FirstRetrans &fr) {
		 sysctl_tcp_frto_response = 0;
		 EXPECT_EQ(l.ep[0].rtos, 1u);
		 EXPECT_EQ(l.counter(0, TCPSpuriousRTOs), 1);
		 EXPECT_EQ(l.counter(0, TCP_RetransSegs), 1); // only the head went again
		 // The window in force once the time-out proved spurious is the
		 // one before it, not the loss window of 1.
		 ASSERT_TRUE(fr.seen);
		 EXPECT_GE(fr.cwnd, l.ep[0].cwnd_at_rto);
		 EXPECT_GT(l.ep[0].cwnd_at_rto, 2u);
	 }},
	{"ReorderingUndoneByTimestamps", 1u << 20, nullptr,
	 [](Link &l, const Options &o, FirstRetrans &) {
		 l.delay = 5;
		 l.rule = [o](const Seg &s, Verdict &v) {
			 if (s.from == 0 && !s.retrans && s.seq == data_seq(o, 60))
				 v.extra_delay = 3; // late, but before the retransmission
		 };
	 },
	 [](Link &l, const FirstRetrans &fr) {
		 ASSERT_TRUE(fr.seen);
		 EXPECT_EQ(l.counter(0, TCPFullUndo), 1);
		 EXPECT_EQ(l.ep[0].tp->ssthresh, 0x7fffffffu); // slow start's threshold came back
		 EXPECT_GE(l.counter(1, TCPDSACKOldSent), 1);
		 EXPECT_GE(l.counter(0, TCPDSACKRecv), 1);
	 }},
	{"NeedlessRetransmissionUndoneByDsack", 1u << 20, [](Options &o) { o.timestamps = false; },
	 [](Link &l, const Options &o, FirstRetrans &) {
		 l.delay = 5;
		 l.rule = [o](const Seg &s, Verdict &v) {
			 if (s.from == 0 && !s.retrans && s.seq == data_seq(o, 60, 1460))
				 v.extra_delay = 8; // arrives after its retransmission
		 };
	 },
	 [](Link &l, const FirstRetrans &fr) {
		 ASSERT_TRUE(fr.seen);
		 EXPECT_GE(l.counter(1, TCPDSACKOldSent), 1);
		 EXPECT_GE(l.counter(0, TCPDSACKRecv), 1);
		 EXPECT_EQ(l.counter(0, TCPDSACKUndo) + l.counter(0, TCPFullUndo), 1);
		 EXPECT_EQ(l.ep[0].tp->ssthresh, 0x7fffffffu);
	 }},
	{"EcnEchoKeepsTheReduction", 1u << 20, [](Options &o) { o.ecn = true; },
	 [](Link &l, const Options &o, FirstRetrans &) {
		 l.delay = 5;
		 l.rule = [o](const Seg &s, Verdict &v) {
			 if (s.from == 0 && !s.retrans && s.seq == data_seq(o, 60))
				 v.extra_delay = 3;
			 if (s.from == 0 && !s.retrans && s.seq == data_seq(o, 61))
				 v.mark_ce = true;
		 };
	 },
	 [](Link &l, const FirstRetrans &fr) {
		 ASSERT_TRUE(fr.seen);
		 // The fast retransmission was needless and its recovery is undone,
		 // but the echo of the mark on the out-of-order segment keeps the
		 // threshold down: the congestion was real.
		 EXPECT_EQ(l.counter(0, TCPFullUndo), 1);
		 EXPECT_LT(l.ep[0].tp->ssthresh, 0x7fffffffu);
	 }},
	{"ReorderingAndDuplicationOnly", 4u << 20, nullptr,
	 [](Link &l, const Options &, FirstRetrans &) {
		 l.reorder_ppm = 20000;
		 l.reorder_delay = 4;
		 l.dup_ppm = 20000;
	 },
	 [](Link &l, const FirstRetrans &) {
		 EXPECT_GT(l.ep[0].tp->reorder_degree, 3); // the path's reordering was learnt
		 EXPECT_GE(l.counter(1, TCPDSACKOldSent), 1);
	 }},
	{"LossReorderingDuplication16MB", 16u << 20, nullptr,
	 [](Link &l, const Options &, FirstRetrans &) {
		 l.loss_ppm = 10000;
		 l.reorder_ppm = 10000;
		 l.dup_ppm = 5000;
	 },
	 [](Link &l, const FirstRetrans &) {
		 EXPECT_GT(l.drops, 100u);
		 EXPECT_GE(l.counter(0, TCP_RetransSegs), (int)l.drops);
	 }},
	// The route segments: buffers of several segments leave whole and
	// reach the wire cut; partial ACKs and SACK blocks inside a buffer
	// keep the counts right.
	{"OffloadNoLoss", 4u << 20, [](Options &o) { o.tso = true; }, nullptr,
	 [](Link &l, const FirstRetrans &fr) {
		 EXPECT_FALSE(fr.seen);
		 EXPECT_EQ(l.counter(0, TCP_RetransSegs), 0);
		 EXPECT_LT(l.counter(0, TCP_OutSegs), (int)((4u << 20) / kMss / 3));
	 }},
	{"OffloadLossReorderingDuplication", 4u << 20, [](Options &o) { o.tso = true; },
	 [](Link &l, const Options &, FirstRetrans &) {
		 l.loss_ppm = 10000;
		 l.reorder_ppm = 10000;
		 l.dup_ppm = 5000;
	 },
	 [](Link &l, const FirstRetrans &) {
		 EXPECT_GT(l.drops, 20u);
		 EXPECT_GT(l.counter(0, TCPSackRecovery), 0);
		 EXPECT_LT(l.counter(0, TCP_OutSegs), (int)((4u << 20) / kMss / 2)); // buffers left whole
	 }},
	{"OffloadLossWithoutSack", 2u << 20, [](Options &o) {
		 o.tso = true;
		 o.sack = false;
	 },
	 [](Link &l, const Options &, FirstRetrans &) { l.loss_ppm = 10000; },
	 [](Link &l, const FirstRetrans &) {
		 EXPECT_GT(l.drops, 0u);
		 EXPECT_LT(l.counter(0, TCP_OutSegs), (int)((2u << 20) / kMss / 2)); // buffers left whole
	 }},
	{"LossWithoutSackOrTimestamps", 2u << 20, [](Options &o) {
		 o.sack = false;
		 o.timestamps = false;
	 },
	 [](Link &l, const Options &, FirstRetrans &) {
		 l.loss_ppm = 10000;
		 l.reorder_ppm = 5000;
		 l.dup_ppm = 5000;
	 },
	 nullptr},
};

INSTANTIATE_TEST_SUITE_P(Rows, TcpLinkRow, ::testing::ValuesIn(rows),
			 [](const ::testing::TestParamInfo<Row> &i) { return std::string(i.param.name); });

TEST(TcpLink, ZeroWindowIsProbedUntilTheReaderReturns)
{
	Options o;
	o.rcvbuf = 64 * 1024;
	Link l(o);
	l.ep[1].reading = false;
	l.send(1u << 20);
	for (int t = 0; t < 3000; t++)
		l.tick();
	struct tcp_sock *a = l.ep[0].tp;
	EXPECT_EQ(a->peer_window, 0u);
	EXPECT_EQ(a->packets_out, 0u);
	EXPECT_NE(tcp_send_head(a), nullptr);
	// Probes back off while the window stays shut, and never carry data.
	EXPECT_GE(l.ep[0].probes, 2u);
	EXPECT_LE(l.ep[0].probes, 6u);
	EXPECT_EQ(l.counter(0, TCP_RetransSegs), 0);
	u64 before = l.ep[1].delivered;
	l.ep[1].reading = true;
	ASSERT_TRUE(l.run(200000));
	EXPECT_EQ(before, 0u);
	EXPECT_EQ(l.ep[1].delivered, 1u << 20);
	EXPECT_FALSE(l.ep[1].bad_data);
	EXPECT_EQ(l.failures, "");
}

// After one loss in congestion avoidance Reno halves the window and grows
// it by a segment every one or two round trips (the receiver acknowledges
// every other segment); CUBIC keeps 819/1024 of it and stays above Reno.
TEST(TcpLink, RenoAgainstCubicGrowth)
{
	struct Trace {
		u32 cwnd_at_loss = 0, ssthresh = 0;
		std::vector<u32> cwnd; // every 40 ticks after recovery
	} trace[2];
	const char *algs[2] = {"reno", "cubic"};
	int rmem_max = sysctl_tcp_rmem[2];
	sysctl_tcp_rmem[2] = 4 << 20; // the receive window must not be what limits
	tcp_rmem_limits_changed();
	for (int k = 0; k < 2; k++) {
		Options o;
		o.cong = algs[k];
		o.rcvbuf = o.sndbuf = 4 << 20;
		Link l(o);
		l.delay = 20; // 40-tick round trip
		l.ep[0].tp->ssthresh = 30;
		bool dropped = false;
		l.rule = [&](const Seg &s, Verdict &v) {
			if (s.from == 0 && s.len && !s.retrans && !dropped && l.ep[0].tp->cwnd >= 50) {
				dropped = true;
				v.drop = true;
			}
		};
		l.send(64u << 20);
		unsigned since = 0;
		u32 prev_cwnd = 0;
		for (int t = 0; t < 20000 && trace[k].cwnd.size() < 30; t++) {
			struct tcp_sock *a = l.ep[0].tp;
			prev_cwnd = a->cwnd;
			l.tick();
			if (dropped && !trace[k].ssthresh && a->cong_state == TCP_CA_Recovery) {
				trace[k].cwnd_at_loss = prev_cwnd;
				trace[k].ssthresh = a->ssthresh;
			}
			if (trace[k].ssthresh && a->cong_state == TCP_CA_Open && ++since % 40 == 0)
				trace[k].cwnd.push_back(a->cwnd);
		}
		EXPECT_EQ(l.failures, "");
		EXPECT_EQ(trace[k].cwnd.size(), 30u) << algs[k];
	}
	sysctl_tcp_rmem[2] = rmem_max;
	tcp_rmem_limits_changed();
	ASSERT_EQ(trace[0].cwnd.size(), 30u);
	ASSERT_EQ(trace[1].cwnd.size(), 30u);
	EXPECT_NEAR(trace[0].ssthresh, trace[0].cwnd_at_loss / 2.0, 1.0);
	EXPECT_NEAR(trace[1].ssthresh, trace[1].cwnd_at_loss * 819 / 1024.0, 1.0);
	u32 reno_growth = trace[0].cwnd.back() - trace[0].cwnd.front();
	EXPECT_GE(reno_growth, 12u);
	EXPECT_LE(reno_growth, 32u);
	for (size_t i = 0; i < 30; i++)
		EXPECT_GT(trace[1].cwnd[i], trace[0].cwnd[i]) << "round trip " << i;
}

// A small receive buffer grows with what the reader takes each round
// trip, never past the maximum.
TEST(TcpLink, ReceiveBufferFollowsTheReader)
{
	int rmem_max = sysctl_tcp_rmem[2];
	sysctl_tcp_rmem[2] = 1 << 20;
	tcp_rmem_limits_changed();
	Options o;
	o.rcvbuf = 16 * 1024;
	Link l(o);
	l.delay = 10;
	l.send(8u << 20);
	bool done = l.run(100000);
	int grown = l.ep[1].tp->sk_recv_limit;
	sysctl_tcp_rmem[2] = rmem_max;
	tcp_rmem_limits_changed();
	ASSERT_TRUE(done);
	EXPECT_GT(grown, 64 * 1024);
	EXPECT_LE(grown, 1 << 20);
	EXPECT_EQ(l.failures, "");
	EXPECT_FALSE(l.ep[1].bad_data);
}

// Every ACK that acknowledges or selectively acknowledges new data
// confirms the route's neighbour at that tick, losses or not.
TEST(TcpLink, ProgressConfirmsTheNeighbour)
{
	Options o;
	Link l(o);
	l.route_neighbour(true);
	l.rule = drop_first(o, {5, 40});
	l.send(512 * 1024);
	struct tcp_sock *a = l.ep[0].tp;
	unsigned progress = 0, sacked = 0;
	for (int t = 0; t < 5000 && l.ep[1].delivered < 512 * 1024; t++) {
		u32 una = a->send_unacked, sacked_out = a->sacked_out;
		l.tick();
		if (a->send_unacked != una || a->sacked_out > sacked_out) {
			progress++;
			sacked += a->sacked_out > sacked_out;
			EXPECT_EQ(l.neighbour_confirmed(), (unsigned long)jiffies) << "tick " << t;
		}
	}
	l.route_neighbour(false);
	EXPECT_EQ(l.ep[1].delivered, 512u * 1024);
	EXPECT_GT(progress, 20u);
	EXPECT_GT(sacked, 0u);
	EXPECT_EQ(l.failures, "");
}

// Endpoints in environments whose TCP clocks differ by almost 2^31 still
// measure the path's round trip, and count in their own statistics.
TEST(TcpLink, EnvironmentClockOffsetsAndStatistics)
{
	Options o;
	o.ts_offset_a = 0;
	o.ts_offset_b = 0x7ffff000;
	Link l(o);
	l.delay = 10;
	l.ep[1].to_send = 256 * 1024;
	l.send(1u << 20);
	ASSERT_TRUE(l.run(100000));
	for (int i = 0; i < 2; i++) {
		u32 srtt = l.ep[i].tp->srtt_x8 >> 3;
		EXPECT_GE(srtt, 20u) << i;
		EXPECT_LE(srtt, 30u) << i;
		// Nothing was lost: each side counted exactly what the other sent.
		EXPECT_EQ(l.counter(i, TCP_InSegs), l.counter(1 - i, TCP_OutSegs)) << i;
	}
	EXPECT_EQ(l.ep[0].delivered, 256u * 1024);
	EXPECT_FALSE(l.ep[0].bad_data);
}

} // namespace
