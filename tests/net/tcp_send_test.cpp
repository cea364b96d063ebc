// The send call on one engine against a scripted peer: how the bytes of a
// call are cut into buffers, when those buffers leave, and the urgent
// mark the segments carry.
#include <gtest/gtest.h>
#include <vector>
#include "fake_printk.h"
#include "hosted.h"
#include "fake_slab.h"
#include "tcp_fakes.h"
#include "net_fakes.h"
#include "tcp_harness.h"
#include <net/tcp_conn.h>
#include <kavix/socket.h>
#include <kavix/uio.h>

using namespace tcpharness;

namespace {

// A segment as it left, with how much the call had queued by then.
struct Left {
	WireSeg seg;
	u32 queued_end;
};

struct SendCase {
	const char *name;
	bool pages; // through the page road of sendfile, else copied
	int flags;
	unsigned full_buffers; // MSS-sized buffers before the tail
	unsigned tail;         // bytes after them
	bool all_queued_first; // no segment leaves before the call queued all
	bool urgent;           // every data segment points at the call's end
};

class TcpSendCall : public ::testing::TestWithParam<SendCase> {};

TEST_P(TcpSendCall, CutsThePushesAndMarksAsTheFlagsAsk)
{
	const SendCase &c = GetParam();
	Options o;
	Link l(o);
	l.isolated = true;
	struct sock *sk = l.sk(0);
	struct tcp_sock *tp = l.ep[0].tp;
	l.enter(0);
	// Room for every segment of the call at once.
	tp->cwnd = 16;
	std::vector<Left> left;
	l.on_send = [&](const Seg &, struct tcp_sock *from) { left.push_back({{}, from->write_end}); };
	unsigned mss = tcp_current_mss(sk, 0);
	unsigned size = c.full_buffers * mss + c.tail;
	std::vector<u8> bytes(size);
	for (unsigned k = 0; k < size; k++)
		bytes[k] = pattern(k);
	u32 start = tp->write_end, end = start + size;
	if (c.pages) {
		std::vector<struct page *> pages((size + PAGE_SIZE - 1) / PAGE_SIZE);
		for (size_t p = 0; p < pages.size(); p++) {
			pages[p] = netfake::new_page(0);
			for (unsigned k = 0; k < PAGE_SIZE && p * PAGE_SIZE + k < size; k++)
				netfake::page_bytes(pages[p])[k] = bytes[p * PAGE_SIZE + k];
		}
		lock_sock(sk);
		ASSERT_EQ(do_tcp_sendpages(sk, pages.data(), 0, size, c.flags), (ssize_t)size);
		release_sock(sk);
		for (struct page *pg : pages)
			put_page(pg);
	} else {
		struct iovec iov = {bytes.data(), size};
		struct msghdr msg = {};
		msg.msg_iov = &iov;
		msg.msg_iovlen = 1;
		msg.msg_flags = (unsigned)c.flags;
		ASSERT_EQ(tcp_sendmsg(nullptr, sk, &msg, size), (int)size);
	}
	ASSERT_EQ(tp->write_end, end);
	ASSERT_EQ(left.size(), l.out[0].size());
	std::vector<u8> wire;
	for (size_t k = 0; k < left.size(); k++) {
		const WireSeg &w = l.out[0][k];
		SCOPED_TRACE(k);
		ASSERT_EQ(w.seq, start + (u32)wire.size());
		wire.insert(wire.end(), w.data.begin(), w.data.end());
		if (c.all_queued_first)
			EXPECT_EQ(left[k].queued_end, end);
		EXPECT_EQ((w.flags & TCPH_URG) != 0, c.urgent);
		if (c.urgent)
			EXPECT_EQ(w.seq + w.urg, end);
	}
	EXPECT_EQ(wire, bytes);
	if (!c.all_queued_first)
		EXPECT_LT(left.front().queued_end, end);
}

const SendCase send_cases[] = {
	// Full buffers leave as they fill.
	{"PlainPushesEachFullBuffer", false, 0, 3, 100, false, false},
	{"PagesPushEachFullBuffer", true, 0, 3, 100, false, false},
	// The urgent call queues all its bytes before the first leaves, so
	// that every segment announces the mark at its end.
	{"UrgentQueuesAllThenMarksEverySegment", false, MSG_OOB, 3, 100, true, true},
	{"UrgentOfWholeBuffers", false, MSG_OOB, 2, 0, true, true},
	{"UrgentOneByte", false, MSG_OOB, 0, 1, true, true},
	{"UrgentPagesQueueAllThenMark", true, MSG_OOB, 3, 100, true, true},
};
INSTANTIATE_TEST_SUITE_P(Flags, TcpSendCall, ::testing::ValuesIn(send_cases),
			 [](const auto &i) { return std::string(i.param.name); });

} // namespace
