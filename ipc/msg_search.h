// Which queued message a System V receive takes: the requested type and
// flags make a search mode, and the queue is searched from its oldest
// message.
#pragma once

#include <kavix/msg.h>

enum msg_search {
	SEARCH_ANY = 1,
	SEARCH_EQUAL,
	SEARCH_NOTEQUAL,
	SEARCH_LESSEQUAL,
};

// Type 0: any; above 0: that type (another one with MSG_EXCEPT); below 0:
// the lowest type up to its magnitude, stored back in *msgtyp.
static inline int convert_mode(long *msgtyp, int msgflg)
{
	if (*msgtyp == 0)
		return SEARCH_ANY;
	if (*msgtyp < 0) {
		// The most negative bound is beyond every type: all qualify.
		*msgtyp = *msgtyp == -__LONG_MAX__ - 1 ? __LONG_MAX__ : -*msgtyp;
		return SEARCH_LESSEQUAL;
	}
	if (msgflg & MSG_EXCEPT)
		return SEARCH_NOTEQUAL;
	return SEARCH_EQUAL;
}

static inline bool testmsg(const struct msg_msg *msg, long type, int mode)
{
	switch (mode) {
	case SEARCH_ANY:
		return true;
	case SEARCH_LESSEQUAL:
		return msg->m_type <= type;
	case SEARCH_EQUAL:
		return msg->m_type == type;
	case SEARCH_NOTEQUAL:
		return msg->m_type != type;
	}
	return false;
}

// The message a receive takes, or null. In the lowest-type mode every
// match lowers the bound below itself, so the walk ends with the oldest
// message of the lowest qualifying type (type 1 cannot be beaten).
static inline struct msg_msg *find_msg(struct list_head *messages, long type, int mode)
{
	struct msg_msg *found = nullptr;
	for (struct msg_msg *m : list_range<struct msg_msg, &msg_msg::m_list>(messages)) {
		if (!testmsg(m, type, mode))
			continue;
		found = m;
		if (mode != SEARCH_LESSEQUAL || m->m_type == 1)
			break;
		type = m->m_type - 1;
	}
	return found;
}
