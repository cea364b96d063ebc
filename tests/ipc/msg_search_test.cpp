// Which message a System V receive takes: the search mode made from the
// requested type and flags, and the walk from the oldest message, where a
// negative type finds the oldest of the lowest type within its bound.
#include <gtest/gtest.h>
#include <climits>
#include <vector>
#include "hosted.h"
#include "../../ipc/msg_search.h"

namespace {

// A queue of messages of the given types, oldest first.
struct Queue {
	std::vector<msg_msg> msgs;
	list_head head;
	explicit Queue(std::vector<long> types) : msgs(types.size())
	{
		INIT_LIST_HEAD(&head);
		for (size_t i = 0; i < types.size(); i++) {
			msgs[i].m_type = types[i];
			list_add_tail(&msgs[i].m_list, &head);
		}
	}
	// The index of the message a receive of (type, flags) takes, -1 for none.
	int take(long type, int flags)
	{
		int mode = convert_mode(&type, flags);
		msg_msg *m = find_msg(&head, type, mode);
		return m ? (int)(m - msgs.data()) : -1;
	}
};

TEST(MsgSearch, ModesFromTypeAndFlags)
{
	struct {
		long type;
		int flags;
		int mode;
		long bound;
	} cases[] = {
		{0, 0, SEARCH_ANY, 0},
		{0, MSG_EXCEPT, SEARCH_ANY, 0}, // MSG_EXCEPT with type 0 is "any"
		{4, 0, SEARCH_EQUAL, 4},
		{4, MSG_EXCEPT, SEARCH_NOTEQUAL, 4},
		{-4, 0, SEARCH_LESSEQUAL, 4},
		{-4, MSG_EXCEPT, SEARCH_LESSEQUAL, 4}, // a bound ignores MSG_EXCEPT
		{LONG_MIN, 0, SEARCH_LESSEQUAL, LONG_MAX},
	};
	for (auto &c : cases) {
		long t = c.type;
		EXPECT_EQ(convert_mode(&t, c.flags), c.mode) << c.type;
		EXPECT_EQ(t, c.bound) << c.type;
	}
}

TEST(MsgSearch, SelectionOnOneQueue)
{
	Queue q({5, 2, 3, 2, 7});
	struct {
		long type;
		int flags;
		int index;
	} cases[] = {
		{0, 0, 0},
		{0, MSG_EXCEPT, 0},
		{2, 0, 1},          // the oldest of that type
		{5, MSG_EXCEPT, 1}, // the oldest of another type
		{2, MSG_EXCEPT, 0},
		{-4, 0, 1},   // lowest type within 4: the first 2
		{-3, 0, 1},
		{-1, 0, -1},  // nothing of type 1
		{-100, 0, 1},
		{8, 0, -1},
		{7, 0, 4},
		{LONG_MIN, 0, 1},
	};
	for (auto &c : cases)
		EXPECT_EQ(q.take(c.type, c.flags), c.index) << c.type << " " << c.flags;
}

TEST(MsgSearch, TypeOneEndsTheLowestTypeWalk)
{
	Queue q({3, 1, 1, 2});
	EXPECT_EQ(q.take(-5, 0), 1); // the older type 1, not a later one
	Queue descending({9, 8, 7, 6});
	EXPECT_EQ(descending.take(-9, 0), 3);
	EXPECT_EQ(descending.take(-7, 0), 3);
	EXPECT_EQ(descending.take(-5, 0), -1);
	Queue empty({});
	EXPECT_EQ(empty.take(0, 0), -1);
}

} // namespace
