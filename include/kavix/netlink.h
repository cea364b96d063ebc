// What every netlink message buffer carries in its control block: who sent
// it, to which group, and with which capabilities, so a receiver deciding
// on a privileged request asks about the sender, not about itself.
#pragma once

#include <kavix/types.h>
#include <kavix/socket.h>
#include <kavix/skbuff.h>

struct nl_skb_cb {
	struct ucred creds;
	u32 pid;       // the sender's port id
	u32 dst_group; // 0 for unicast
	u32 eff_cap;   // the sender's effective set at send time
	u32 loginuid;  // always -1
	u32 sid;       // always 0
};
static_assert(sizeof(struct nl_skb_cb) == 32);
static_assert(sizeof(struct nl_skb_cb) <= sizeof(((struct sk_buff *)nullptr)->control_block));
static inline struct nl_skb_cb &NETLINK_CB(struct sk_buff *skb)
{
	return *reinterpret_cast<struct nl_skb_cb *>(skb->control_block);
}
