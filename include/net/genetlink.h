// Generic netlink on the kernel's side: families with their commands and
// multicast groups, registered with net/netlink/genetlink.cpp, which
// finds them by the message type of requests on netlink unit 16.
#pragma once

#include <kavix/types.h>
#include <kavix/list.h>
#include <kavix/genetlink.h>
#include <net/netlink.h>

struct genl_family;

struct genl_multicast_group {
	struct genl_family *family; // while registered
	struct list_head list;
	char name[GENL_NAMSIZ];
	u32 id; // the netlink group number
};

struct genl_family {
	unsigned int id; // GENL_ID_GENERATE asks for one
	unsigned int hdrsize;
	char name[GENL_NAMSIZ];
	unsigned int version;
	unsigned int maxattr;
	struct nlattr **attrbuf; // maxattr + 1, shared under genl_mutex
	struct list_head ops_list;
	struct list_head family_list;
	struct list_head mcast_groups;
};

// What doit learns of a request.
struct genl_info {
	u32 snd_seq;
	u32 snd_pid;
	struct nlmsghdr *nlhdr;
	struct genlmsghdr *genlhdr;
	void *userhdr; // the family's own header
	struct nlattr **attrs;
};

struct genl_ops {
	u8 cmd;
	unsigned int flags; // GENL_ADMIN_PERM; the others are set at registration
	const struct nla_policy *policy;
	int (*doit)(struct sk_buff *skb, struct genl_info *info);
	int (*dumpit)(struct sk_buff *skb, struct nl_dump_cb *cb);
	int (*done)(struct nl_dump_cb *cb);
	struct list_head ops_list;
};

KAPI [[nodiscard]] int genl_register_family(struct genl_family *family);
KAPI int genl_unregister_family(struct genl_family *family);
KAPI [[nodiscard]] int genl_register_ops(struct genl_family *family, struct genl_ops *ops);
KAPI int genl_unregister_ops(struct genl_family *family, struct genl_ops *ops);
KAPI [[nodiscard]] int genl_register_mc_group(struct genl_family *family, struct genl_multicast_group *grp);
KAPI void genl_unregister_mc_group(struct genl_family *family, struct genl_multicast_group *grp);

// The unit's kernel socket (initial namespace only), for replies and
// broadcasts.
KAPI struct sock *genl_sock;

// A message of the family at the buffer's tail: netlink header, generic
// header with cmd and the family's version, then the family header; its
// user header, or null without room.
static inline void *genlmsg_put(struct sk_buff *skb, u32 pid, u32 seq, const struct genl_family *family, int flags,
				u8 cmd)
{
	struct nlmsghdr *nlh =
		nlmsg_put(skb, pid, seq, (int)family->id, GENL_HDRLEN + (int)family->hdrsize, flags);
	if (!nlh)
		return nullptr;
	auto *hdr = (struct genlmsghdr *)nlmsg_data(nlh);
	hdr->cmd = cmd;
	hdr->version = (u8)family->version;
	hdr->reserved = 0;
	return (char *)hdr + GENL_HDRLEN;
}
// The message that genlmsg_put began, from its user header.
static inline struct nlmsghdr *genlmsg_nlhdr(void *user_hdr)
{
	return (struct nlmsghdr *)((char *)user_hdr - GENL_HDRLEN - NLMSG_HDRLEN);
}
static inline int genlmsg_end(struct sk_buff *skb, void *user_hdr)
{
	return nlmsg_end(skb, genlmsg_nlhdr(user_hdr));
}
static inline void genlmsg_cancel(struct sk_buff *skb, void *user_hdr)
{
	nlmsg_cancel(skb, genlmsg_nlhdr(user_hdr));
}
// 0 once delivered, so that a doit can return it as its result.
static inline int genlmsg_unicast(struct sk_buff *skb, u32 pid)
{
	int err = netlink_unicast(genl_sock, skb, pid, MSG_DONTWAIT);
	return err > 0 ? 0 : err;
}
static inline int genlmsg_multicast(struct sk_buff *skb, u32 pid, unsigned int group, gfp_t flags)
{
	return netlink_broadcast(genl_sock, skb, pid, group, flags);
}
