// The two orders of a POSIX message queue: messages by priority, equal
// priorities oldest first; waiters by task priority, equal priorities
// longest-waiting first.
#include <gtest/gtest.h>
#include <vector>
#include "hosted.h"
#include "../../ipc/mq_order.h"

namespace {

TEST(MqOrder, MessagesLeaveByPriorityThenAge)
{
	struct {
		std::vector<long> sent;     // priorities, in sending order
		std::vector<int> received; // indices into sent, in receiving order
	} cases[] = {
		{{1, 5, 5, 3}, {1, 2, 3, 0}},
		{{0, 0, 0}, {0, 1, 2}},
		{{2, 1, 0}, {0, 1, 2}},
		{{0, 1, 2}, {2, 1, 0}},
		{{32767, 0, 32767, 5}, {0, 2, 3, 1}},
	};
	for (auto &c : cases) {
		std::vector<msg_msg> msgs(c.sent.size());
		std::vector<msg_msg *> slots(c.sent.size());
		long cur = 0;
		for (size_t i = 0; i < c.sent.size(); i++) {
			msgs[i].m_type = c.sent[i];
			mq_insert_msg(slots.data(), &cur, &msgs[i]);
		}
		EXPECT_EQ(cur, (long)c.sent.size());
		for (int want : c.received)
			EXPECT_EQ(mq_take_msg(slots.data(), &cur) - msgs.data(), want);
		EXPECT_EQ(cur, 0);
	}
}

TEST(MqOrder, InterleavedSendsAndReceives)
{
	msg_msg a{}, b{}, c{};
	a.m_type = 3;
	b.m_type = 3;
	c.m_type = 4;
	msg_msg *slots[3];
	long cur = 0;
	mq_insert_msg(slots, &cur, &a);
	mq_insert_msg(slots, &cur, &c);
	EXPECT_EQ(mq_take_msg(slots, &cur), &c);
	mq_insert_msg(slots, &cur, &b);
	EXPECT_EQ(mq_take_msg(slots, &cur), &a); // older than b
	EXPECT_EQ(mq_take_msg(slots, &cur), &b);
}

struct Waiter {
	int prio; // static priority value: lower is more important
	list_head link;
};

TEST(MqOrder, WaitersByTaskPriorityThenAge)
{
	struct {
		std::vector<int> arrivals;  // priority values, in arrival order
		std::vector<int> served;   // indices into arrivals, in serving order
	} cases[] = {
		{{130, 120}, {1, 0}},
		{{120, 130}, {0, 1}},
		{{125, 125, 125}, {0, 1, 2}},
		{{130, 110, 120, 110}, {1, 3, 2, 0}},
	};
	for (auto &c : cases) {
		std::vector<Waiter> w(c.arrivals.size());
		list_head head;
		INIT_LIST_HEAD(&head);
		for (size_t i = 0; i < w.size(); i++) {
			w[i].prio = c.arrivals[i];
			mq_add_waiter<Waiter, &Waiter::link>(&head, &w[i], [](Waiter *x) { return x->prio; });
		}
		for (int want : c.served) {
			ASSERT_FALSE(list_empty(&head));
			Waiter *next = list_entry(head.prev, Waiter, link); // the last is served next
			EXPECT_EQ(next - w.data(), want);
			list_del(&next->link);
		}
	}
}

} // namespace
