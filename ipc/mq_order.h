// The two orders of a POSIX message queue: its messages by priority (the
// oldest of the highest priority is received first) and its waiting
// senders and receivers by task priority (the highest first, the longest
// waiting among equals).
#pragma once

#include <kavix/msg.h>
#include <kavix/list.h>

// A message array sorted by priority ascending; the next message to take
// is the last. Equal priorities leave the older message nearer the top.
static inline void mq_insert_msg(struct msg_msg **messages, long *curmsgs, struct msg_msg *msg)
{
	long k = *curmsgs - 1;
	while (k >= 0 && messages[k]->m_type >= msg->m_type) {
		messages[k + 1] = messages[k];
		k--;
	}
	messages[k + 1] = msg;
	(*curmsgs)++;
}

static inline struct msg_msg *mq_take_msg(struct msg_msg **messages, long *curmsgs)
{
	return messages[--(*curmsgs)];
}

// A waiter goes before the first one whose static priority value is at
// most its own: the list runs from the lowest priority to the highest,
// newest first among equals, and the last waiter is served next.
template <typename Waiter, list_head Waiter::*Link, typename Prio>
static inline void mq_add_waiter(struct list_head *waiters, Waiter *ewp, Prio prio)
{
	struct list_head *pos = waiters;
	for (Waiter *w : list_range<Waiter, Link>(waiters))
		if (prio(w) <= prio(ewp)) {
			pos = &(w->*Link);
			break;
		}
	list_add_tail(&(ewp->*Link), pos);
}
