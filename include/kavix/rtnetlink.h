// The routing-netlink mutex: every change of a device, address, route,
// neighbour, rule or queueing discipline, and every routing-netlink
// request, runs under it; walkers of the namespace list may hold it too.
// Releasing it with rtnl_unlock completes the deferred device
// unregistrations (net/core/rtnetlink.cpp).
#pragma once

#include <kavix/compiler.h>

KAPI void rtnl_lock(void);
KAPI void rtnl_unlock(void);
KAPI void __rtnl_unlock(void); // without the deferred unregistrations
KAPI int rtnl_trylock(void);
KAPI int rtnl_is_locked(void);

// The check in front of every operation that needs the mutex: a report
// and a stack dump, then on.
KAPI void rtnl_assert_failed(const char *file, int line);
#define ASSERT_RTNL()                                        \
	do {                                                 \
		if (unlikely(!rtnl_is_locked()))             \
			rtnl_assert_failed(__FILE__, __LINE__); \
	} while (0)

// Holds RTNL for a scope; the release runs the deferred unregistrations.
class RtnlGuard {
public:
	RtnlGuard() { rtnl_lock(); }
	~RtnlGuard() { rtnl_unlock(); }
	RtnlGuard(const RtnlGuard &) = delete;
	RtnlGuard &operator=(const RtnlGuard &) = delete;
};

// ---- routing netlink ----

#include <kavix/types.h>
#include <kavix/list.h>
#include <kavix/if_link.h>

struct sk_buff;
struct nlmsghdr;
struct nl_dump_cb;
struct net;
struct net_device;
struct dst_entry;
struct nlattr;
struct nla_policy;

#define RTM_NR_MSGTYPES (RTM_MAX + 1 - RTM_BASE)
#define RTNL_FAMILY_MAX 33

typedef int (*rtnl_doit_func)(struct sk_buff *, struct nlmsghdr *, void *);
typedef int (*rtnl_dumpit_func)(struct sk_buff *, struct nl_dump_cb *);

KAPI int __rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit);
KAPI void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit);
KAPI int rtnl_unregister(int protocol, int msgtype);
KAPI void rtnl_unregister_all(int protocol);

// A kind of link that routing netlink creates and deletes (dummy, ...).
struct rtnl_link_ops {
	struct list_head list;
	const char *kind;
	size_t priv_size;
	void (*setup)(struct net_device *dev);
	int maxtype;
	const struct nla_policy *policy;
	int (*validate)(struct nlattr *tb[], struct nlattr *data[]);
	int (*newlink)(struct net_device *dev, struct nlattr *tb[], struct nlattr *data[]);
	int (*changelink)(struct net_device *dev, struct nlattr *tb[], struct nlattr *data[]);
	void (*dellink)(struct net_device *dev);
	size_t (*get_size)(const struct net_device *dev);
	int (*fill_info)(struct sk_buff *skb, const struct net_device *dev);
	size_t (*get_xstats_size)(const struct net_device *dev);
	int (*fill_xstats)(struct sk_buff *skb, const struct net_device *dev);
};
KAPI int __rtnl_link_register(struct rtnl_link_ops *ops);
KAPI int rtnl_link_register(struct rtnl_link_ops *ops);
KAPI void __rtnl_link_unregister(struct rtnl_link_ops *ops);
KAPI void rtnl_link_unregister(struct rtnl_link_ops *ops);
KAPI const struct rtnl_link_ops *rtnl_link_ops_get(const char *kind);

// Announces skb to group and, with echo, sends it to pid too: 0 or a
// negated error.
KAPI int rtnetlink_send(struct sk_buff *skb, struct net *net, u32 pid, unsigned group, int echo);
KAPI int rtnl_unicast(struct sk_buff *skb, struct net *net, u32 pid);
// A route's nonzero metrics as a nest (none when all are 0); -EMSGSIZE
// when it does not fit.
KAPI int rtnetlink_put_metrics(struct sk_buff *skb, const u32 *metrics);
// The cache-information attribute of a destination entry; expires is
// relative, in jiffies (0 for none). 0, or -1 when the buffer is full.
KAPI int rtnl_put_cacheinfo(struct sk_buff *skb, struct dst_entry *dst, u32 id, u32 ts, u32 tsage, long expires,
			   u32 error);
KAPI int rtnl_notify(struct sk_buff *skb, struct net *net, u32 pid, u32 group, struct nlmsghdr *nlh,
		     gfp_t flags);
KAPI void rtnl_set_sk_err(struct net *net, u32 group, int error);
KAPI void rtmsg_ifinfo(int type, struct net_device *dev, unsigned change);
KAPI void rtnetlink_init(void);
