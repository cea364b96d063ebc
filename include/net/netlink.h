// Netlink on the kernel's side: the control data of a netlink buffer, the
// services kernel units use to serve a unit, deliver and dump (net/
// netlink/af_netlink.cpp), the message builders, and the attributes: the
// type-length-value records that follow a message's fixed header, the
// policies that validate them, and the routines that parse requests and
// append attributes to replies (net/netlink/attr.cpp), with the older
// routing attributes that share the layout.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/skbuff.h>
#include <kavix/string.h>
#include <kavix/capability.h>
#include <kavix/netlink.h>

// User ABI: header, then the payload padded to four bytes.
struct nlattr {
	u16 nla_len; // header and payload, without the padding
	u16 nla_type;
};
static_assert(sizeof(struct nlattr) == 4);

#define NLA_F_NESTED (1 << 15)
#define NLA_F_NET_BYTEORDER (1 << 14)
#define NLA_TYPE_MASK ~(NLA_F_NESTED | NLA_F_NET_BYTEORDER)
#define NLA_ALIGNTO 4
#define NLA_ALIGN(len) (((len) + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1))
#define NLA_HDRLEN ((int)NLA_ALIGN(sizeof(struct nlattr)))

// Policy kinds.
enum {
	NLA_UNSPEC,
	NLA_U8,
	NLA_U16,
	NLA_U32,
	NLA_U64,
	NLA_STRING,
	NLA_FLAG,
	NLA_MSECS,
	NLA_NESTED,
	NLA_NESTED_COMPAT,
	NLA_NUL_STRING,
	NLA_BINARY,
	__NLA_TYPE_MAX,
};
#define NLA_TYPE_MAX (__NLA_TYPE_MAX - 1)

struct nla_policy {
	u16 type;
	u16 len;
};

// The older routing attributes: the same layout.
struct rtattr {
	unsigned short rta_len;
	unsigned short rta_type;
};
#define RTA_ALIGN(len) NLA_ALIGN(len)
#define RTA_LENGTH(len) (RTA_ALIGN(sizeof(struct rtattr)) + (len))
#define RTA_DATA(rta) ((void *)(((char *)(rta)) + RTA_LENGTH(0)))
#define RTA_PAYLOAD(rta) ((int)((rta)->rta_len) - (int)RTA_LENGTH(0))

static inline int nla_type(const struct nlattr *nla) { return nla->nla_type & NLA_TYPE_MASK; }
static inline void *nla_data(const struct nlattr *nla) { return (char *)nla + NLA_HDRLEN; }
static inline int nla_len(const struct nlattr *nla) { return nla->nla_len - NLA_HDRLEN; }
static inline int nla_attr_size(int payload) { return NLA_HDRLEN + payload; }
static inline int nla_total_size(int payload) { return NLA_ALIGN(nla_attr_size(payload)); }
static inline int nla_padlen(int payload) { return nla_total_size(payload) - nla_attr_size(payload); }

// The stream walking rule.
static inline bool nla_ok(const struct nlattr *nla, int remaining)
{
	return remaining >= (int)sizeof(*nla) && nla->nla_len >= sizeof(*nla) && nla->nla_len <= remaining;
}
static inline struct nlattr *nla_next(const struct nlattr *nla, int *remaining)
{
	int totlen = NLA_ALIGN(nla->nla_len);
	*remaining -= totlen;
	return (struct nlattr *)((char *)nla + totlen);
}

KAPI const u16 nla_attr_minlen[NLA_TYPE_MAX + 1];

KAPI [[nodiscard]] int nla_validate(struct nlattr *head, int len, int maxtype, const struct nla_policy *policy);
KAPI [[nodiscard]] int nla_parse(struct nlattr *tb[], int maxtype, struct nlattr *head, int len,
				 const struct nla_policy *policy);
KAPI struct nlattr *nla_find(struct nlattr *head, int len, int attrtype);
KAPI size_t nla_strlcpy(char *dst, const struct nlattr *nla, size_t dstsize);
KAPI int nla_memcpy(void *dest, const struct nlattr *src, int count);
KAPI int nla_memcmp(const struct nlattr *nla, const void *data, size_t size);
KAPI int nla_strcmp(const struct nlattr *nla, const char *str);
KAPI struct nlattr *__nla_reserve(struct sk_buff *skb, int attrtype, int attrlen);
KAPI void *__nla_reserve_nohdr(struct sk_buff *skb, int attrlen);
KAPI struct nlattr *nla_reserve(struct sk_buff *skb, int attrtype, int attrlen);
KAPI void *nla_reserve_nohdr(struct sk_buff *skb, int attrlen);
KAPI void __nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data);
KAPI void __nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data);
KAPI int nla_put(struct sk_buff *skb, int attrtype, int attrlen, const void *data);
KAPI int nla_put_nohdr(struct sk_buff *skb, int attrlen, const void *data);

// Typed attributes; a put fails (-1) without room, as nla_put does.
template <typename T> static inline int nla_put_value(struct sk_buff *skb, int attrtype, T value)
{
	return nla_put(skb, attrtype, sizeof(T), &value);
}
static inline int nla_put_u16(struct sk_buff *skb, int attrtype, u16 value) { return nla_put_value(skb, attrtype, value); }
static inline int nla_put_u32(struct sk_buff *skb, int attrtype, u32 value) { return nla_put_value(skb, attrtype, value); }
static inline int nla_put_string(struct sk_buff *skb, int attrtype, const char *str)
{
	return nla_put(skb, attrtype, (int)strlen(str) + 1, str);
}
// Reads of attributes a policy has checked for length.
static inline u16 nla_get_u16(const struct nlattr *nla) { return *(const u16 *)nla_data(nla); }
static inline u32 nla_get_u32(const struct nlattr *nla) { return *(const u32 *)nla_data(nla); }

KAPI int rtattr_parse(struct rtattr *tb[], int maxattr, struct rtattr *rta, int len);
KAPI int __rtattr_parse_nested_compat(struct rtattr *tb[], int maxattr, struct rtattr *rta, int len);
KAPI void __rta_fill(struct sk_buff *skb, int attrtype, int attrlen, const void *data);
KAPI size_t rtattr_strlcpy(char *dest, const struct rtattr *rta, size_t size);

// Cuts a message under construction back to mark (the start of a nest or
// of the message); a non-linear buffer is only warned about.
KAPI void nlmsg_trim(struct sk_buff *skb, const void *mark);

// Nests: an empty attribute opened at the tail, closed over what follows.
static inline struct nlattr *nla_nest_start(struct sk_buff *skb, int attrtype)
{
	struct nlattr *start = (struct nlattr *)skb->tail;
	if (nla_put(skb, attrtype, 0, nullptr) < 0)
		return nullptr;
	return start;
}
static inline int nla_nest_end(struct sk_buff *skb, struct nlattr *start)
{
	start->nla_len = (u16)(skb->tail - (unsigned char *)start);
	return (int)skb->len;
}
static inline void nla_nest_cancel(struct sk_buff *skb, struct nlattr *start)
{
	if (start)
		nlmsg_trim(skb, start);
}

struct net;
struct sock;
struct module;
struct mutex;
struct notifier_block;
struct file;

// The connection state byte of a netlink socket.
#define NETLINK_UNCONNECTED 0
#define NETLINK_CONNECTED 1

// A running dump: the request (a reference held), the function that fills
// each reply buffer, the optional end, and cursor state it owns.
struct nl_dump_cb {
	struct sk_buff *skb;
	struct nlmsghdr *nlh;
	int (*dump)(struct sk_buff *skb, struct nl_dump_cb *cb);
	int (*done)(struct nl_dump_cb *cb);
	int family;
	long args[5];
};
#define netlink_callback nl_dump_cb

// The record the release chain gets (event NETLINK_URELEASE).
#define NETLINK_URELEASE 1
struct netlink_notify {
	struct net *net;
	int protocol;
	u32 pid;
};

KAPI struct sock *netlink_kernel_create(struct net *net, int unit, unsigned int groups,
					void (*input)(struct sk_buff *skb), struct mutex *cb_mutex,
					struct module *module);
KAPI int netlink_unicast(struct sock *ssk, struct sk_buff *skb, u32 pid, int nonblock);
// For a sender that keeps a port long after it heard from it: the inode
// number of the socket bound at pid now (0 for none), and a non-blocking
// unicast that only that socket may take (-ECONNREFUSED otherwise), so
// that a later socket on the same port gets nothing meant for the first.
KAPI unsigned long netlink_port_ino(struct sock *ssk, u32 pid);
KAPI int netlink_unicast_ino(struct sock *ssk, struct sk_buff *skb, u32 pid, unsigned long ino);
KAPI int netlink_broadcast(struct sock *ssk, struct sk_buff *skb, u32 pid, u32 group, gfp_t allocation);
KAPI void netlink_set_err(struct sock *ssk, u32 pid, u32 group, int code);
KAPI int netlink_has_listeners(struct sock *sk, unsigned int group);
KAPI int netlink_change_ngroups(struct sock *sk, unsigned int groups);
KAPI void netlink_clear_multicast_users(struct sock *sk, unsigned int group);
KAPI void netlink_set_nonroot(int protocol, unsigned int flags);
#define NL_NONROOT_RECV 0x1
#define NL_NONROOT_SEND 0x2
KAPI int netlink_dump_start(struct sock *ssk, struct sk_buff *skb, struct nlmsghdr *nlh,
			    int (*dump)(struct sk_buff *skb, struct nl_dump_cb *cb), int (*done)(struct nl_dump_cb *cb));
KAPI void netlink_ack(struct sk_buff *in_skb, struct nlmsghdr *nlh, int err);
KAPI int netlink_rcv_skb(struct sk_buff *skb, int (*cb)(struct sk_buff *, struct nlmsghdr *));
KAPI int nlmsg_notify(struct sock *sk, struct sk_buff *skb, u32 pid, unsigned int group, int report,
		      gfp_t flags);
// Delivery in steps, for a unit that prepares its message long before it
// sends it (message-queue notification): find the socket behind a file
// (a reference held), attach a buffer to it, then queue it, or detach it.
KAPI struct sock *netlink_getsockbyfilp(struct file *filp);
KAPI int netlink_attachskb(struct sock *sk, struct sk_buff *skb, long *timeo, struct sock *ssk);
KAPI int netlink_sendskb(struct sock *sk, struct sk_buff *skb);
KAPI void netlink_detachskb(struct sock *sk, struct sk_buff *skb);
KAPI int netlink_register_notifier(struct notifier_block *nb);
KAPI int netlink_unregister_notifier(struct notifier_block *nb);

// ---- building messages ----

static inline int nlmsg_msg_size(int payload) { return NLMSG_HDRLEN + payload; }
static inline int nlmsg_total_size(int payload) { return NLMSG_ALIGN(nlmsg_msg_size(payload)); }
static inline void *nlmsg_data(const struct nlmsghdr *nlh) { return (unsigned char *)nlh + NLMSG_HDRLEN; }
static inline int nlmsg_len(const struct nlmsghdr *nlh) { return (int)nlh->nlmsg_len - NLMSG_HDRLEN; }
static inline struct sk_buff *nlmsg_new(size_t payload, gfp_t flags)
{
	return alloc_skb((unsigned)nlmsg_total_size((int)payload), flags);
}
// A header and payload bytes at the tail, or none when they do not fit.
static inline struct nlmsghdr *nlmsg_put(struct sk_buff *skb, u32 pid, u32 seq, int type, int payload, int flags)
{
	int size = nlmsg_msg_size(payload);
	if (unlikely(skb_tailroom(skb) < nlmsg_total_size(payload)))
		return nullptr;
	struct nlmsghdr *nlh = (struct nlmsghdr *)skb_put(skb, (unsigned)NLMSG_ALIGN(size));
	nlh->nlmsg_type = (u16)type;
	nlh->nlmsg_len = (u32)size;
	nlh->nlmsg_flags = (u16)flags;
	nlh->nlmsg_pid = pid;
	nlh->nlmsg_seq = seq;
	memset((unsigned char *)nlmsg_data(nlh) + payload, 0, (size_t)(NLMSG_ALIGN(size) - size));
	return nlh;
}
static inline int nlmsg_end(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	nlh->nlmsg_len = (u32)(skb->tail - (unsigned char *)nlh);
	return (int)skb->len;
}
static inline void nlmsg_cancel(struct sk_buff *skb, struct nlmsghdr *nlh) { nlmsg_trim(skb, nlh); }
