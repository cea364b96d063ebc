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
	{"NoLoss", 16u << 20, nullptr, nullptr,
	 [](Link &l, const FirstRetrans &fr) {
		 EXPECT_FALSE(fr.seen);
		 EXPECT_EQ(l.ep[0].rtos, 0u);
		 EXPECT_EQ(l.counter(0, TCP_RetransSegs), 0);
		 EXPECT_EQ(l.counter(1, TCPDSACKOldSent), 0);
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
};

INSTANTIATE_TEST_SUITE_P(Rows, TcpLinkRow, ::testing::ValuesIn(rows),
			 [](const ::testing::TestParamInfo<Row> &i) { return std::string(i.param.name); });

} // namespace
