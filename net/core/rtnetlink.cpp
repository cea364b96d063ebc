// Routing netlink: the mutex that serialises network configuration, each
// namespace's unit-0 kernel socket and its input, the dispatch table by
// family and message type, the link messages (get, dump, set, new and
// delete by kind), the registry of link kinds, and link notifications on
// device events. Handlers and rta_buf are used under rtnl_mutex only.
#include <kavix/rtnetlink.h>
#include <kavix/rtmsg.h>
#include <net/netlink.h>
#include <kavix/netdevice.h>
#include <kavix/if.h>
#include <kavix/mutex.h>
#include <kavix/notifier.h>
#include <kavix/module.h>
#include <kavix/capability.h>
#include <kavix/security.h>
#include <kavix/net.h>
#include <kavix/net_ratelimit.h>
#include <kavix/slab.h>
#include <kavix/init.h>
#include <kavix/printk.h>
#include <kavix/kernel.h>
#include <kavix/string.h>
#include <kavix/err.h>
#include <kavix/jiffies.h>
#include <net/dst.h>
#include <kavix/errno.h>
#include <asm/bug.h>
#include <net/sock.h>
#include <net/sch_generic.h>
#include <net/net_namespace.h>

// rtnetlink_rcv holds this across a whole received buffer, so the message handlers below run under
// it and can use the device lookups that take no reference. It is also given to the netlink socket
// at creation, which is why rtnetlink_rcv_msg lets go of it around starting a dump.
static DEFINE_MUTEX(rtnl_mutex);

KAPI void rtnl_lock(void) { mutex_lock(&rtnl_mutex); }

// For giving the lock up in the middle of an operation: unlike rtnl_unlock it does not run the
// pending device work.
KAPI void __rtnl_unlock(void) { mutex_unlock(&rtnl_mutex); }

KAPI void rtnl_unlock(void)
{
	mutex_unlock(&rtnl_mutex);
	// Runs after the mutex is free, so that work deferred while it was held can finish without it.
	netdev_run_todo();
}

KAPI int rtnl_trylock(void) { return mutex_trylock(&rtnl_mutex); }

KAPI int rtnl_is_locked(void) { return mutex_is_locked(&rtnl_mutex); }

KAPI void rtnl_assert_failed(const char *file, int line)
{
	printk(KERN_ERR "RTNL: assertion failed at %s (%d)\n", file, line);
	dump_stack();
}

// ---- the dispatch table ------------------------------------------------------------------

struct rtnl_link {
	// Answers a single request; dumpit produces a listing over several calls. Either may be null,
	// and the lookup then falls back to PF_UNSPEC for that one alone.
	rtnl_doit_func doit;
	rtnl_dumpit_func dumpit;
};
// Indexed by family, each table being allocated on first registration with one entry for every
// message type. PF_UNSPEC holds the defaults.
static struct rtnl_link *rtnl_msg_handlers[RTNL_FAMILY_MAX + 1];

// Per group of four types: the shortest message and the largest
// attribute pre-parsed (0: the handler parses itself).
static constexpr u8 rtm_min[RTM_NR_MSGTYPES / 4] = {32, 24, 28, 0, 28, 36, 36, 36, 20, 0, 17, 17, 0, 0};
static constexpr u8 rta_max[RTM_NR_MSGTYPES / 4] = {19, 7, 15, 0, 16, 7, 7, 7, 1, 0, 0, 0, 0, 0};
// The largest entry of rta_max. Attribute types 1 to 19 land in slots 0 to 18, so raising an entry
// there means raising this too.
static constexpr int RTA_BUF_SLOTS = 19;
// One buffer for all requests, cleared before each of them. Its pointers lead into the message
// being handled and are valid no longer than that.
static struct rtattr **rta_buf;

static rtnl_doit_func rtnl_get_doit(int family, int type)
{
	struct rtnl_link *tab = rtnl_msg_handlers[family];
	// A family with a table but no handler for this type falls back just like a family without any
	// table.
	if (!tab || !tab[type - RTM_BASE].doit)
		tab = rtnl_msg_handlers[PF_UNSPEC];
	return tab ? tab[type - RTM_BASE].doit : nullptr;
}

static rtnl_dumpit_func rtnl_get_dumpit(int family, int type)
{
	struct rtnl_link *tab = rtnl_msg_handlers[family];
	if (!tab || !tab[type - RTM_BASE].dumpit)
		tab = rtnl_msg_handlers[PF_UNSPEC];
	return tab ? tab[type - RTM_BASE].dumpit : nullptr;
}

KAPI int __rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit)
{
	// A bad family or type is a programming error in the caller and would index outside the
	// tables, so it stops the kernel instead of returning an error.
	BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
	BUG_ON(msgtype < RTM_BASE || msgtype > RTM_MAX);
	struct rtnl_link *tab = rtnl_msg_handlers[protocol];
	if (!tab) {
		tab = (struct rtnl_link *)kzalloc(sizeof(*tab) * RTM_NR_MSGTYPES, GFP_KERNEL);
		if (!tab)
			return -ENOBUFS;
		rtnl_msg_handlers[protocol] = tab;
	}
	// A null argument leaves the present entry alone, so the two handlers of one type can be
	// registered by separate calls.
	if (doit)
		tab[msgtype - RTM_BASE].doit = doit;
	if (dumpit)
		tab[msgtype - RTM_BASE].dumpit = dumpit;
	return 0;
}

KAPI void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit)
{
	// Meant for start-up code that cannot go on without its handler; others use the __ variant and
	// check the result.
	if (__rtnl_register(protocol, msgtype, doit, dumpit) < 0)
		panic("Unable to register rtnetlink message handler, protocol = %d, message type = %d\n", protocol,
		      msgtype);
}

KAPI int rtnl_unregister(int protocol, int msgtype)
{
	BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
	BUG_ON(msgtype < RTM_BASE || msgtype > RTM_MAX);
	if (!rtnl_msg_handlers[protocol])
		return -ENOENT;
	// Clears both handlers but keeps the table. Lookups for this family then reach the PF_UNSPEC
	// entry again.
	rtnl_msg_handlers[protocol][msgtype - RTM_BASE] = {nullptr, nullptr};
	return 0;
}

KAPI void rtnl_unregister_all(int protocol)
{
	BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
	kfree(rtnl_msg_handlers[protocol]);
	rtnl_msg_handlers[protocol] = nullptr;
}

// ---- link kinds --------------------------------------------------------------------------

static LIST_HEAD(link_ops);

// The caller holds rtnl_mutex. The structure is linked in, not copied, so it must live until it is
// unregistered.
KAPI int __rtnl_link_register(struct rtnl_link_ops *ops)
{
	// Filled in here so that rtnl_dellink and the unregister loop can call it without a test.
	if (!ops->dellink)
		ops->dellink = unregister_netdevice;
	list_add_tail(&ops->list, &link_ops);
	return 0;
}

KAPI int rtnl_link_register(struct rtnl_link_ops *ops)
{
	RtnlGuard rtnl;
	return __rtnl_link_register(ops);
}

// Deletes the devices of this kind in every namespace before the kind leaves the list, so no
// device is left pointing at ops.
KAPI void __rtnl_link_unregister(struct rtnl_link_ops *ops)
{
	struct net *net;
	for_each_net(net) {
	restart:
		struct net_device *dev;
		for_each_netdev(net, dev) {
			if (dev->rtnl_link_ops == ops) {
				ops->dellink(dev);
				// dellink takes the device off the list being walked, so the walk starts over. A
				// dellink that left its device on the list would make this loop endless.
				goto restart;
			}
		}
	}
	list_del(&ops->list);
}

KAPI void rtnl_link_unregister(struct rtnl_link_ops *ops)
{
	RtnlGuard rtnl;
	__rtnl_link_unregister(ops);
}

// The result stays valid only while rtnl_mutex is held, since the kind may be unregistered
// afterwards.
KAPI const struct rtnl_link_ops *rtnl_link_ops_get(const char *kind)
{
	for (struct rtnl_link_ops *ops : list_range<struct rtnl_link_ops, &rtnl_link_ops::list>(&link_ops))
		if (!strcmp(ops->kind, kind))
			return ops;
	return nullptr;
}

// ---- sending -----------------------------------------------------------------------------

KAPI int rtnetlink_send(struct sk_buff *skb, struct net *net, u32 pid, unsigned group, int echo)
{
	// Broadcasting and unicasting each consume one reference to the buffer, so an echo needs a
	// second one, taken before the broadcast can free it.
	struct sock *rtnl = net->rtnl;
	NETLINK_CB(skb).dst_group = group;
	if (echo)
		atomic_inc(&skb->users);
	(void)netlink_broadcast(rtnl, skb, pid, group, GFP_KERNEL);
	if (!echo)
		return 0;
	// The bytes delivered are no error: a request handler returns this,
	// and its acknowledgement must not carry the count.
	int err = netlink_unicast(rtnl, skb, pid, MSG_DONTWAIT);
	return err > 0 ? 0 : err;
}

// Metric i travels as attribute i + 1, because type 0 is not usable: metrics[1] becomes attribute
// 2. Zero means unset and is left out.
KAPI int rtnetlink_put_metrics(struct sk_buff *skb, const u32 *metrics)
{
	struct nlattr *mx = nla_nest_start(skb, RTA_METRICS);
	if (!mx)
		return -EMSGSIZE;
	bool any = false;
	for (int i = 0; i < RTAX_MAX; i++) {
		if (!metrics[i])
			continue;
		any = true;
		if (nla_put(skb, i + 1, sizeof(u32), &metrics[i]) < 0) {
			nla_nest_cancel(skb, mx);
			return -EMSGSIZE;
		}
	}
	// With nothing set the empty nest is removed again, and that counts as success.
	if (!any) {
		nla_nest_cancel(skb, mx);
		return 0;
	}
	return nla_nest_end(skb, mx);
}

KAPI int rtnl_put_cacheinfo(struct sk_buff *skb, struct dst_entry *dst, u32 id, u32 ts, u32 tsage, long expires,
			   u32 error)
{
	struct rta_cacheinfo ci = {};
	ci.rta_clntref = (u32)atomic_read(&dst->__refcnt);
	// Sent as the time since the last use, not as a point in time, because jiffies mean nothing to
	// user space.
	ci.rta_lastuse = (u32)jiffies_to_clock_t((long)(jiffies - dst->lastuse));
	// Zero stays zero, for an entry that does not expire.
	ci.rta_expires = expires ? (s32)jiffies_to_clock_t(expires) : 0;
	ci.rta_error = error;
	ci.rta_used = (u32)dst->__use;
	ci.rta_id = id;
	ci.rta_ts = ts;
	ci.rta_tsage = tsage;
	return nla_put(skb, RTA_CACHEINFO, sizeof(ci), &ci) < 0 ? -1 : 0;
}

KAPI int rtnl_unicast(struct sk_buff *skb, struct net *net, u32 pid)
{
	int err = netlink_unicast(net->rtnl, skb, pid, MSG_DONTWAIT);
	// A positive result is the number of bytes delivered, which callers would hand on as an error
	// code.
	return err > 0 ? 0 : err;
}

KAPI int rtnl_notify(struct sk_buff *skb, struct net *net, u32 pid, u32 group, struct nlmsghdr *nlh,
		     gfp_t flags)
{
	// The requester gets its own copy only if it asked for one with NLM_F_ECHO. Changes without a
	// request pass a null nlh.
	int report = nlh && (nlh->nlmsg_flags & NLM_F_ECHO);
	return nlmsg_notify(net->rtnl, skb, pid, group, report, flags);
}

KAPI void rtnl_set_sk_err(struct net *net, u32 group, int error) { netlink_set_err(net->rtnl, 0, group, error); }

// ---- link messages -----------------------------------------------------------------------

static const struct nla_policy ifla_policy[IFLA_MAX + 1] = {
	[IFLA_UNSPEC] = {},
	[IFLA_ADDRESS] = {NLA_BINARY, MAX_ADDR_LEN},
	[IFLA_BROADCAST] = {NLA_BINARY, MAX_ADDR_LEN},
	[IFLA_IFNAME] = {NLA_STRING, IFNAMSIZ - 1},
	[IFLA_MTU] = {NLA_U32, 0},
	[IFLA_LINK] = {},
	[IFLA_QDISC] = {},
	[IFLA_STATS] = {},
	[IFLA_COST] = {},
	[IFLA_PRIORITY] = {},
	[IFLA_MASTER] = {},
	[IFLA_WIRELESS] = {},
	[IFLA_PROTINFO] = {},
	[IFLA_TXQLEN] = {NLA_U32, 0},
	[IFLA_MAP] = {NLA_UNSPEC, sizeof(struct rtnl_link_ifmap)},
	[IFLA_WEIGHT] = {NLA_U32, 0},
	[IFLA_OPERSTATE] = {NLA_U8, 0},
	[IFLA_LINKMODE] = {NLA_U8, 0},
	[IFLA_LINKINFO] = {NLA_NESTED, 0},
	[IFLA_NET_NS_PID] = {NLA_U32, 0},
};

// Checks the attributes nested in IFLA_LINKINFO. The content of IFLA_INFO_DATA is checked later
// with the policy of the kind it names.
static const struct nla_policy ifla_info_policy[IFLA_INFO_MAX + 1] = {
	[IFLA_INFO_UNSPEC] = {},
	[IFLA_INFO_KIND] = {NLA_STRING, 0},
	[IFLA_INFO_DATA] = {NLA_NESTED, 0},
	[IFLA_INFO_XSTATS] = {},
};

// Has to cover what rtnl_link_fill writes, including each nest header. The kind "veth" takes 5
// bytes with its terminator, 9 with the attribute header and 12 after alignment.
static size_t rtnl_link_get_size(const struct net_device *dev)
{
	const struct rtnl_link_ops *ops = dev->rtnl_link_ops;
	if (!ops)
		return 0;
	size_t size = nla_total_size(sizeof(struct nlattr)) + nla_total_size((int)strlen(ops->kind) + 1);
	if (ops->get_size)
		size += nla_total_size(sizeof(struct nlattr)) + ops->get_size(dev);
	if (ops->get_xstats_size)
		size += ops->get_xstats_size(dev);
	return size;
}

// An upper bound for rtnl_fill_ifinfo, counting optional attributes as present. An attribute added
// there must be added here too, or the fill fails with -EMSGSIZE and the callers warn. The
// statistics take 23 * 4 = 92 bytes of payload.
static size_t if_nlmsg_size(const struct net_device *dev)
{
	return NLMSG_ALIGN(sizeof(struct ifinfomsg)) + nla_total_size(IFNAMSIZ) + nla_total_size(IFNAMSIZ) +
	       nla_total_size(sizeof(struct rtnl_link_ifmap)) + nla_total_size(sizeof(struct net_device_stats) / 
	       sizeof(unsigned long) * 4) + nla_total_size(MAX_ADDR_LEN) * 2 + nla_total_size(4) * 5 +
	       nla_total_size(1) * 2 + rtnl_link_get_size(dev);
}

// Call it only for a device with link ops. On failure the whole nest is cut off again, so no
// half-written one remains.
static int rtnl_link_fill(struct sk_buff *skb, const struct net_device *dev)
{
	const struct rtnl_link_ops *ops = dev->rtnl_link_ops;
	struct nlattr *linkinfo = nla_nest_start(skb, IFLA_LINKINFO);
	if (!linkinfo)
		return -EMSGSIZE;
	if (nla_put(skb, IFLA_INFO_KIND, (int)strlen(ops->kind) + 1, ops->kind) < 0)
		goto cancel;
	if (ops->fill_xstats && ops->fill_xstats(skb, dev) < 0)
		goto cancel;
	if (ops->fill_info) {
		struct nlattr *data = nla_nest_start(skb, IFLA_INFO_DATA);
		if (!data || ops->fill_info(skb, dev) < 0)
			goto cancel;
		nla_nest_end(skb, data);
	}
	nla_nest_end(skb, linkinfo);
	return 0;
cancel:
	nla_nest_cancel(skb, linkinfo);
	return -EMSGSIZE;
}

// Takes its value by copy, so constants and converted fields can be passed although nla_put needs
// an address.
template <typename T> static int put(struct sk_buff *skb, int type, T value) { return nla_put(skb, type, sizeof(T), &value); }

// Writes one link message and returns a positive length, or -EMSGSIZE with the message removed
// again. A dump can therefore stop at a full buffer that holds only whole messages.
static int rtnl_fill_ifinfo(struct sk_buff *skb, struct net_device *dev, int type, u32 pid, u32 seq, u32 change,
			    unsigned int flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct ifinfomsg), (int)flags);
	if (!nlh)
		return -EMSGSIZE;
	auto *ifm = (struct ifinfomsg *)nlmsg_data(nlh);
	*ifm = {AF_UNSPEC, 0, dev->type, dev->ifindex, dev_get_flags(dev), change};
	// The stored state may lag behind a device that has been taken down, so one that is not
	// running is reported as down.
	u8 operstate = netif_running(dev) ? dev->operstate : (u8)IF_OPER_DOWN;
	if (nla_put(skb, IFLA_IFNAME, (int)strlen(dev->name) + 1, dev->name) < 0 ||
	    put<u32>(skb, IFLA_TXQLEN, (u32)dev->tx_queue_len) < 0 || put<u8>(skb, IFLA_OPERSTATE, operstate) < 0 ||
	    put<u8>(skb, IFLA_LINKMODE, dev->link_mode) < 0 || put<u32>(skb, IFLA_MTU, dev->mtu) < 0)
		goto cancel;
	// Sent only for a device on top of another, whose iflink names the lower one.
	if (dev->ifindex != dev->iflink && put<u32>(skb, IFLA_LINK, (u32)dev->iflink) < 0)
		goto cancel;
	if (dev->master && put<u32>(skb, IFLA_MASTER, (u32)dev->master->ifindex) < 0)
		goto cancel;
	if (dev->qdisc_sleeping &&
	    nla_put(skb, IFLA_QDISC, (int)strlen(dev->qdisc_sleeping->ops->id) + 1, dev->qdisc_sleeping->ops->id) < 0)
		goto cancel;
	{
		struct rtnl_link_ifmap map = {dev->mem_start, dev->mem_end, dev->base_addr, (u16)dev->irq, dev->dma,
					      dev->if_port};
		if (put(skb, IFLA_MAP, map) < 0)
			goto cancel;
	}
	if (dev->addr_len && (nla_put(skb, IFLA_ADDRESS, dev->addr_len, dev->address) < 0 ||
			      nla_put(skb, IFLA_BROADCAST, dev->addr_len, dev->broadcast) < 0))
		goto cancel;
	if (dev->get_stats) {
		const struct net_device_stats *stats = dev->get_stats(dev);
		if (stats) {
			constexpr int n = sizeof(*stats) / sizeof(unsigned long);
			// The counters are copied by position, so the attribute has the fields of
			// net_device_stats in the same order. The assertion makes a change to that structure
			// show up here.
			static_assert(n == 23);
			struct nlattr *a = nla_reserve(skb, IFLA_STATS, n * 4);
			if (!a)
				goto cancel;
			const unsigned long *src = (const unsigned long *)stats;
			u32 *dst = (u32 *)nla_data(a);
			// Narrowed to 32 bits each: where long has 64 bits, a counter at 4294967297 is sent as
			// 1.
			for (int i = 0; i < n; i++)
				dst[i] = (u32)src[i];
		}
	}
	if (dev->rtnl_link_ops && rtnl_link_fill(skb, dev) < 0)
		goto cancel;
	return nlmsg_end(skb, nlh);
cancel:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// The namespace of the socket the buffer belongs to. In a dump that is the request in cb->skb, not
// the buffer being filled.
static struct net *skb_net(struct sk_buff *skb) { return skb->owner_sock->sk_net; }

// Resumes by position: args[0] counts the devices already sent. If ten exist and the buffer is
// full after three, it becomes 3 and the next call skips that many. Once all are sent a call adds
// nothing, and the length of 0 ends the dump.
static int rtnl_dump_ifinfo(struct sk_buff *skb, struct nl_dump_cb *cb)
{
	struct net *net = skb_net(cb->skb);
	int idx = 0, s_idx = (int)cb->args[0];
	struct net_device *dev;
	for_each_netdev(net, dev) {
		if (idx >= s_idx && rtnl_fill_ifinfo(skb, dev, RTM_NEWLINK, NETLINK_CB(cb->skb).pid,
						     cb->nlh->nlmsg_seq, 0, NLM_F_MULTI) <= 0)
			break;
		idx++;
	}
	cb->args[0] = idx;
	return (int)skb->len;
}

// Serves a dump for all families by calling each family's own handler in turn. It starts at 1,
// which keeps it from finding itself under PF_UNSPEC.
static int rtnl_dump_all(struct sk_buff *skb, struct nl_dump_cb *cb)
{
	int s_idx = cb->family ? cb->family : 1;
	int type = cb->nlh->nlmsg_type - RTM_BASE;
	int idx;
	for (idx = 1; idx <= RTNL_FAMILY_MAX; idx++) {
		if (idx < s_idx || idx == PF_PACKET)
			continue;
		if (!rtnl_msg_handlers[idx] || !rtnl_msg_handlers[idx][type].dumpit)
			continue;
		if (qz_security_family_check(idx))
			continue;
		// args belong to the family being resumed. A family reached after it must start from the
		// beginning, so they are cleared.
		if (idx > s_idx)
			memset(cb->args, 0, sizeof(cb->args));
		// Non-zero means the handler wrote something and may have more. The loop stops with idx on
		// that family, and the next call resumes there with its args intact. When a family returns
		// 0, the walk moves on.
		if (rtnl_msg_handlers[idx][type].dumpit(skb, cb))
			break;
	}
	cb->family = idx;
	return (int)skb->len;
}

// A positive index wins over the name, which then serves as the new name in do_setlink. ifname
// must hold IFNAMSIZ bytes and is set in any case, because the callers test its first byte
// afterwards.
static struct net_device *find_link(struct net *net, const struct ifinfomsg *ifm, struct nlattr **tb, char *ifname)
{
	if (tb[IFLA_IFNAME])
		nla_strlcpy(ifname, tb[IFLA_IFNAME], IFNAMSIZ);
	else
		ifname[0] = '\0';
	if (ifm->ifi_index > 0)
		return __dev_get_by_index(net, ifm->ifi_index);
	if (ifname[0])
		return __dev_get_by_name(net, ifname);
	return nullptr;
}

// The attribute table and the header pointer both lead into the message, so they last no longer
// than it does.
static int parse_link(struct nlmsghdr *nlh, struct nlattr **tb, struct ifinfomsg **ifm)
{
	if (nlmsg_len(nlh) < (int)sizeof(struct ifinfomsg))
		return -EINVAL;
	*ifm = (struct ifinfomsg *)nlmsg_data(nlh);
	return nla_parse(tb, IFLA_MAX, (struct nlattr *)((char *)*ifm + NLMSG_ALIGN(sizeof(**ifm))),
			 nlmsg_len(nlh) - NLMSG_ALIGN(sizeof(**ifm)), ifla_policy);
}

static int rtnl_getlink(struct sk_buff *skb, struct nlmsghdr *nlh, void *)
{
	struct nlattr *tb[IFLA_MAX + 1];
	struct ifinfomsg *ifm;
	int err = parse_link(nlh, tb, &ifm);
	if (err < 0)
		return err;
	// This request looks up by index alone; a name in it is ignored.
	if (ifm->ifi_index <= 0)
		return -EINVAL;
	struct net *net = skb_net(skb);
	struct net_device *dev = __dev_get_by_index(net, ifm->ifi_index);
	if (!dev)
		return -ENODEV;
	struct sk_buff *nskb = nlmsg_new(if_nlmsg_size(dev), GFP_KERNEL);
	if (!nskb)
		return -ENOBUFS;
	err = rtnl_fill_ifinfo(nskb, dev, RTM_NEWLINK, NETLINK_CB(skb).pid, nlh->nlmsg_seq, 0, 0);
	if (err < 0) {
		// Means that if_nlmsg_size has fallen behind rtnl_fill_ifinfo.
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(nskb);
		return err;
	}
	return rtnl_unicast(nskb, net, NETLINK_CB(skb).pid);
}

// Only some transitions are allowed from user space. Asking for UP on a device that is DOWN
// changes nothing; it works from DORMANT or UNKNOWN, and only once the device no longer counts as
// dormant. Other requested states are ignored.
static void set_operstate(struct net_device *dev, unsigned char transition)
{
	unsigned char operstate = dev->operstate;
	switch (transition) {
	case IF_OPER_UP:
		if ((operstate == IF_OPER_DORMANT || operstate == IF_OPER_UNKNOWN) && !netif_dormant(dev))
			operstate = IF_OPER_UP;
		break;
	case IF_OPER_DORMANT:
		if (operstate == IF_OPER_UP || operstate == IF_OPER_UNKNOWN)
			operstate = IF_OPER_DORMANT;
		break;
	}
	if (dev->operstate != operstate) {
		write_lock_bh(&dev_base_lock);
		dev->operstate = operstate;
		write_unlock_bh(&dev_base_lock);
		// Called after the lock is released and only for a real change, as it informs other parts
		// of the kernel.
		netdev_state_change(dev);
	}
}

// The setters copy addr_len bytes, so a shorter attribute would be read past its end. A longer one
// passes and its tail is ignored: with addr_len 6, four bytes are refused and eight give their
// first six.
static int check_addr_lengths(const struct net_device *dev, struct nlattr **tb)
{
	if ((tb[IFLA_ADDRESS] && nla_len(tb[IFLA_ADDRESS]) < dev->addr_len) ||
	    (tb[IFLA_BROADCAST] && nla_len(tb[IFLA_BROADCAST]) < dev->addr_len))
		return -EINVAL;
	return 0;
}

// Applies the changes one after the other and stops at the first error without undoing the earlier
// ones. The caller passes modified as true if it has already changed something, so that the
// warning at the end is right.
static int do_setlink(struct net_device *dev, const struct ifinfomsg *ifm, struct nlattr **tb, const char *ifname,
		      bool modified)
{
	bool send_addr_notify = false;
	int err = 0;
	// Refused before anything is touched, so this error leaves the device as it was.
	if (tb[IFLA_NET_NS_PID] || tb[IFLA_MAP]) {
		// Moves by pid and device maps are not served yet.
		err = -EOPNOTSUPP;
		goto out;
	}
	if (tb[IFLA_ADDRESS]) {
		if (!dev->set_mac_address) {
			err = -EOPNOTSUPP;
			goto out;
		}
		if (!netif_device_present(dev)) {
			err = -ENODEV;
			goto out;
		}
		struct sockaddr sa = {};
		sa.sa_family = dev->type;
		memcpy(sa.sa_data, nla_data(tb[IFLA_ADDRESS]), dev->addr_len);
		err = dev->set_mac_address(dev, &sa);
		if (err)
			goto out;
		send_addr_notify = true;
		modified = true;
	}
	if (tb[IFLA_MTU]) {
		err = dev_set_mtu(dev, (int)*(u32 *)nla_data(tb[IFLA_MTU]));
		if (err < 0)
			goto out;
		modified = true;
	}
	// With an index the name is a new one. Without an index the name was what found the device, so
	// there is nothing to rename.
	if (ifm->ifi_index > 0 && ifname[0]) {
		err = dev_change_name(dev, ifname);
		if (err < 0)
			goto out;
		modified = true;
	}
	if (tb[IFLA_BROADCAST]) {
		nla_memcpy(dev->broadcast, tb[IFLA_BROADCAST], dev->addr_len);
		send_addr_notify = true;
	}
	if (ifm->ifi_flags || ifm->ifi_change) {
		unsigned flags = ifm->ifi_flags;
		// ifi_change selects the bits to take from the request. With flags 0x1, change 0x1 and
		// device flags 0x1002 the result is 0x1003. A zero mask takes the requested flags as a
		// whole.
		if (ifm->ifi_change)
			flags = (flags & ifm->ifi_change) | (dev->flags & ~ifm->ifi_change);
		(void)dev_change_flags(dev, flags);
	}
	if (tb[IFLA_TXQLEN])
		dev->tx_queue_len = *(u32 *)nla_data(tb[IFLA_TXQLEN]);
	if (tb[IFLA_OPERSTATE])
		set_operstate(dev, *(u8 *)nla_data(tb[IFLA_OPERSTATE]));
	if (tb[IFLA_LINKMODE]) {
		write_lock_bh(&dev_base_lock);
		dev->link_mode = *(u8 *)nla_data(tb[IFLA_LINKMODE]);
		write_unlock_bh(&dev_base_lock);
	}
out:
	if (err < 0 && modified && net_ratelimit())
		printk(KERN_WARNING "A link change request failed with some changes comitted already. Interface %s "
				    "may have been left with an inconsistent configuration, please check.\n",
		       dev->name);
	// Sent after a later step's failure as well, because the address has changed by then and
	// listeners must learn of it.
	if (send_addr_notify)
		call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
	return err;
}


// The request's device, by positive index or else by name: -EINVAL
// without either, -ENODEV when there is none.
static int parse_existing_link(struct sk_buff *skb, struct nlmsghdr *nlh, struct nlattr **tb, struct ifinfomsg **ifm,
			       char *ifname, struct net_device **dev)
{
	int err = parse_link(nlh, tb, ifm);
	if (err < 0)
		return err;
	*dev = find_link(skb_net(skb), *ifm, tb, ifname);
	if (!*dev)
		return (*ifm)->ifi_index > 0 || ifname[0] ? -ENODEV : -EINVAL;
	return 0;
}

static int rtnl_setlink(struct sk_buff *skb, struct nlmsghdr *nlh, void *)
{
	struct nlattr *tb[IFLA_MAX + 1];
	struct ifinfomsg *ifm;
	char ifname[IFNAMSIZ];
	struct net_device *dev;
	int err = parse_existing_link(skb, nlh, tb, &ifm, ifname, &dev);
	if (err)
		return err;
	// Done before do_setlink, which would otherwise find out only after its first changes.
	err = check_addr_lengths(dev, tb);
	if (err)
		return err;
	return do_setlink(dev, ifm, tb, ifname, false);
}

static int rtnl_dellink(struct sk_buff *skb, struct nlmsghdr *nlh, void *)
{
	struct nlattr *tb[IFLA_MAX + 1];
	struct ifinfomsg *ifm;
	char ifname[IFNAMSIZ];
	struct net_device *dev;
	int err = parse_existing_link(skb, nlh, tb, &ifm, ifname, &dev);
	if (err)
		return err;
	const struct rtnl_link_ops *ops = dev->rtnl_link_ops;
	// Only devices made through a link kind can be deleted this way; a hardware device has no link
	// ops.
	if (!ops)
		return -EOPNOTSUPP;
	ops->dellink(dev);
	return 0;
}

// Builds a device without registering it and returns an error pointer, not null, on failure.
// Registration is left to rtnl_newlink, which also frees the device if that fails.
static struct net_device *rtnl_create_link(struct net *net, const char *ifname, const struct rtnl_link_ops *ops,
					   struct nlattr **tb)
{
	struct net_device *dev = alloc_netdev_mq((int)ops->priv_size, ifname, ops->setup, 1);
	if (!dev)
		return (struct net_device *)ERR_PTR(-ENOMEM);
	// A name such as "dummy%d" is a pattern; the first free number replaces the %d.
	if (strchr(dev->name, '%')) {
		int err = dev_alloc_name(dev, dev->name);
		if (err < 0) {
			free_netdev(dev);
			return (struct net_device *)ERR_PTR(err);
		}
	}
	dev->nd_net = net;
	// Set before registration, so that the message announcing the new device can already carry its
	// kind.
	dev->rtnl_link_ops = ops;
	if (tb[IFLA_MTU])
		dev->mtu = *(u32 *)nla_data(tb[IFLA_MTU]);
	// The attribute's own length is used, which ifla_policy limits to MAX_ADDR_LEN. The device is
	// not registered yet, so the fields are written directly instead of through the driver.
	if (tb[IFLA_ADDRESS])
		memcpy(dev->address, nla_data(tb[IFLA_ADDRESS]), (size_t)nla_len(tb[IFLA_ADDRESS]));
	if (tb[IFLA_BROADCAST])
		memcpy(dev->broadcast, nla_data(tb[IFLA_BROADCAST]), (size_t)nla_len(tb[IFLA_BROADCAST]));
	if (tb[IFLA_TXQLEN])
		dev->tx_queue_len = *(u32 *)nla_data(tb[IFLA_TXQLEN]);
	if (tb[IFLA_OPERSTATE])
		set_operstate(dev, *(u8 *)nla_data(tb[IFLA_OPERSTATE]));
	if (tb[IFLA_LINKMODE])
		dev->link_mode = *(u8 *)nla_data(tb[IFLA_LINKMODE]);
	return dev;
}

static int rtnl_newlink(struct sk_buff *skb, struct nlmsghdr *nlh, void *)
{
	struct net *net = skb_net(skb);
	// A second round happens only after a module was loaded. The lock was released meanwhile and
	// devices may have come or gone, so everything is parsed and looked up afresh.
	for (;;) {
		struct nlattr *tb[IFLA_MAX + 1];
		struct ifinfomsg *ifm;
		int err = parse_link(nlh, tb, &ifm);
		if (err < 0)
			return err;
		char ifname[IFNAMSIZ];
		struct net_device *dev = find_link(net, ifm, tb, ifname);

		struct nlattr *linkinfo[IFLA_INFO_MAX + 1] = {};
		if (tb[IFLA_LINKINFO]) {
			err = nla_parse(linkinfo, IFLA_INFO_MAX, (struct nlattr *)nla_data(tb[IFLA_LINKINFO]),
					nla_len(tb[IFLA_LINKINFO]), ifla_info_policy);
			if (err < 0)
				return err;
		}
		char kind[60] = "";
		if (linkinfo[IFLA_INFO_KIND])
			nla_strlcpy(kind, linkinfo[IFLA_INFO_KIND], sizeof(kind));
		const struct rtnl_link_ops *ops = kind[0] ? rtnl_link_ops_get(kind) : nullptr;

		struct nlattr *attr[32] = {};
		struct nlattr **data = nullptr;
		if (ops) {
			// attr has 32 entries for types 0 to 31, so a kind with a larger maxtype cannot be
			// parsed into it.
			if (ops->maxtype >= (int)(sizeof(attr) / sizeof(attr[0])))
				return -EINVAL;
			if (ops->maxtype && linkinfo[IFLA_INFO_DATA]) {
				err = nla_parse(attr, ops->maxtype, (struct nlattr *)nla_data(linkinfo[IFLA_INFO_DATA]),
						nla_len(linkinfo[IFLA_INFO_DATA]), ops->policy);
				if (err < 0)
					return err;
				data = attr;
			}
			// data is null when the request has no IFLA_INFO_DATA or the kind takes none, so
			// validate, newlink and changelink must cope with that.
			if (ops->validate && (err = ops->validate(tb, data)) < 0)
				return err;
		}

		// An existing device turns the request into a change of it, unless the flags ask for
		// exclusive creation or replacement.
		if (dev) {
			if (nlh->nlmsg_flags & NLM_F_EXCL)
				return -EEXIST;
			if (nlh->nlmsg_flags & NLM_F_REPLACE)
				return -EOPNOTSUPP;
			if ((err = check_addr_lengths(dev, tb)) != 0)
				return err;
			bool modified = false;
			if (linkinfo[IFLA_INFO_DATA]) {
				// Kind-specific data make sense only to the kind that made the device, so the
				// request has to name that same kind.
				if (!ops || ops != dev->rtnl_link_ops || !ops->changelink)
					return -EOPNOTSUPP;
				if ((err = ops->changelink(dev, tb, data)) < 0)
					return err;
				modified = true;
			}
			return do_setlink(dev, ifm, tb, ifname, modified);
		}

		if (!(nlh->nlmsg_flags & NLM_F_CREATE))
			return -ENODEV;
		// Index and flags cannot be chosen for a new device. A positive index that matched no
		// device also ends here when creation was asked for.
		if (ifm->ifi_index || ifm->ifi_flags || ifm->ifi_change)
			return -EOPNOTSUPP;
		if (tb[IFLA_MAP] || tb[IFLA_MASTER] || tb[IFLA_PROTINFO])
			return -EOPNOTSUPP;
		if (!ops) {
			// Only names the module loader may be asked for.
			if (kind[0] && net_module_name_ok(kind)) {
				// The module's start-up registers its kind through rtnl_link_register, which takes
				// this mutex, so holding it while loading would deadlock.
				__rtnl_unlock();
				(void)request_module("rtnl-link-%s", kind);
				rtnl_lock();
				// Repeats only if the kind is there now, so a module that fails to load or
				// provides something else cannot make this loop endless.
				if (rtnl_link_ops_get(kind))
					continue;
			}
			return -EOPNOTSUPP;
		}
		if (!ifname[0])
			snprintf(ifname, IFNAMSIZ, "%s%%d", ops->kind);
		// Without a given name the pattern was made from the kind, so "dummy" becomes "dummy%d"
		// and then, for the first one, "dummy0".
		dev = rtnl_create_link(net, ifname, ops, tb);
		if (IS_ERR(dev))
			return (int)PTR_ERR(dev);
		err = ops->newlink ? ops->newlink(dev, tb, data) : register_netdevice(dev);
		if (err < 0)
			free_netdev(dev);
		return err;
	}
}

// ---- input and notifications -------------------------------------------------------------

static int rtnetlink_rcv_msg(struct sk_buff *skb, struct nlmsghdr *nlh)
{
	int type = nlh->nlmsg_type;
	if (type > RTM_MAX)
		return -EOPNOTSUPP;
	type -= RTM_BASE;
	// Nothing to dispatch without the family byte.
	if (nlh->nlmsg_len < (u32)NLMSG_LENGTH(1))
		return 0;
	// The family is the first byte of the payload in each kind of routing message, so it can be
	// read before the type's own header is known.
	int family = ((unsigned char *)nlmsg_data(nlh))[0];
	if (family > RTNL_FAMILY_MAX || qz_security_family_check(family))
		return -EAFNOSUPPORT;
	// Types come in groups of four: new, delete, get and set. Offset 6 gives group 1 and kind 2, a
	// get.
	int sz_idx = type >> 2, kind = type & 3;
	if (kind == 2 && (nlh->nlmsg_flags & NLM_F_DUMP)) {
		rtnl_dumpit_func dumpit = rtnl_get_dumpit(family, type + RTM_BASE);
		if (!dumpit)
			return -EOPNOTSUPP;
		// The lock is dropped without running the pending device work and taken again before
		// returning, because rtnetlink_rcv expects to hold it for the next message and for its own
		// unlock.
		__rtnl_unlock();
		int err = netlink_dump_start(skb_net(skb)->rtnl, skb, nlh, dumpit, nullptr);
		rtnl_lock();
		return err;
	}
	// Reading is open to everyone; anything that changes the configuration needs the capability.
	if (kind != 2 && cap_netlink_recv(skb, CAP_VE_ADMIN))
		return -EPERM;
	// The slots still point into the previous message, so they are cleared before this one is
	// parsed.
	memset(rta_buf, 0, RTA_BUF_SLOTS * sizeof(struct rtattr *));
	int min_len = rtm_min[sz_idx];
	if (nlh->nlmsg_len < (u32)min_len)
		return -EINVAL;
	// A group without a minimum parses its messages itself: a walk from
	// offset 0 would take the header's length for an attribute.
	if (min_len && nlh->nlmsg_len > (u32)min_len) {
		// Can be negative: with a minimum of 17, aligned to 20, a message of 18 bytes gives -2 and
		// the loop does not start.
		int attrlen = (int)nlh->nlmsg_len - NLMSG_ALIGN(min_len);
		auto *attr = (struct rtattr *)((char *)nlh + NLMSG_ALIGN(min_len));
		// The lower limit on rta_len keeps a zero length from looping forever, and the upper one
		// keeps the walk inside the message.
		while (attrlen >= (int)sizeof(*attr) && attr->rta_len >= sizeof(*attr) && attr->rta_len <= attrlen) {
			unsigned flavor = attr->rta_type;
			if (flavor) {
				if (flavor > rta_max[sz_idx])
					return -EINVAL;
				// If a type occurs twice, the later attribute wins. Type 0 is skipped, as it has
				// no slot.
				rta_buf[flavor - 1] = attr;
			}
			attrlen -= RTA_ALIGN(attr->rta_len);
			attr = (struct rtattr *)((char *)attr + RTA_ALIGN(attr->rta_len));
		}
	}
	rtnl_doit_func doit = rtnl_get_doit(family, type + RTM_BASE);
	if (!doit)
		return -EOPNOTSUPP;
	return doit(skb, nlh, (void *)rta_buf);
}

// The whole buffer, which may hold several messages, is handled under one hold of the lock. The
// unlock then finishes device removals those messages began.
static void rtnetlink_rcv(struct sk_buff *skb)
{
	rtnl_lock();
	(void)netlink_rcv_skb(skb, rtnetlink_rcv_msg);
	rtnl_unlock();
}

// Only a message that could not be made is reported to the listeners: one
// that reached none of them was already counted as an overrun by those it
// missed, and their ENOBUFS must stay what they read.
KAPI void rtmsg_ifinfo(int type, struct net_device *dev, unsigned change)
{
	struct net *net = dev_net(dev);
	int err = -ENOBUFS;
	struct sk_buff *skb = nlmsg_new(if_nlmsg_size(dev), GFP_KERNEL);
	if (skb) {
		// Port and sequence number are zero because the message comes from the kernel and answers
		// no request.
		err = rtnl_fill_ifinfo(skb, dev, type, 0, 0, change, 0);
		if (err >= 0) {
			(void)rtnl_notify(skb, net, 0, RTNLGRP_LINK, nullptr, GFP_KERNEL);
			return;
		}
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
	}
	rtnl_set_sk_err(net, RTNLGRP_LINK, err);
}

// Turns device events into link messages; the last argument tells listeners which flags may have
// changed. It returns NOTIFY_DONE even if sending failed, so it never vetoes an event.
static int rtnetlink_event(struct notifier_block *, unsigned long event, void *ptr)
{
	auto *dev = (struct net_device *)ptr;
	switch (event) {
	case NETDEV_UNREGISTER:
		rtmsg_ifinfo(RTM_DELLINK, dev, ~0U);
		break;
	case NETDEV_REGISTER:
		rtmsg_ifinfo(RTM_NEWLINK, dev, ~0U);
		break;
	case NETDEV_UP:
	case NETDEV_DOWN:
		rtmsg_ifinfo(RTM_NEWLINK, dev, IFF_UP | IFF_RUNNING);
		break;
	case NETDEV_CHANGE:
	// These two events send nothing from here; for a device going down, the message follows with
	// NETDEV_DOWN.
	case NETDEV_GOING_DOWN:
		break;
	default:
		// Any other event, such as the address change reported by do_setlink, sends the current
		// state with no flag marked as changed.
		rtmsg_ifinfo(RTM_NEWLINK, dev, 0);
		break;
	}
	return NOTIFY_DONE;
}

static struct notifier_block rtnetlink_dev_notifier = {
	.notifier_call = rtnetlink_event,
	.next = nullptr,
	.priority = 0,
};

static int rtnetlink_net_init(struct net *net)
{
	struct sock *sk = netlink_kernel_create(net, NETLINK_ROUTE, RTNLGRP_LINK + 19, rtnetlink_rcv, &rtnl_mutex,
						nullptr);
	if (!sk)
		return -ENOMEM;
	// The socket must not keep its own namespace alive.
	put_net(net);
	net->rtnl = sk;
	return 0;
}

static void rtnetlink_net_exit(struct net *net)
{
	// The release drops a namespace reference: the initial one's.
	struct sock *sk = net->rtnl;
	sk->sk_net = get_net(&init_net);
	sock_release(sk->sk_socket);
	net->rtnl = nullptr;
}

static struct pernet_operations rtnetlink_net_ops = {
	.list = LIST_HEAD_INIT(rtnetlink_net_ops.list),
	.init = rtnetlink_net_init,
	.exit = rtnetlink_net_exit,
};

KAPI void __init rtnetlink_init(void)
{
	// Comes before the sockets are made, since from then on rtnetlink_rcv_msg may use the buffer.
	rta_buf = (struct rtattr **)kmalloc(RTA_BUF_SLOTS * sizeof(struct rtattr *), GFP_KERNEL);
	if (!rta_buf)
		panic("rtnetlink_init: cannot allocate rta_buf\n");
	if (register_pernet_subsys(&rtnetlink_net_ops))
		panic("rtnetlink_init: cannot initialize rtnetlink\n");
	// Lets unprivileged processes join the multicast groups and listen for notifications.
	netlink_set_nonroot(NETLINK_ROUTE, NL_NONROOT_RECV);
	register_netdevice_notifier(&rtnetlink_dev_notifier);
	rtnl_register(PF_UNSPEC, RTM_GETLINK, rtnl_getlink, rtnl_dump_ifinfo);
	rtnl_register(PF_UNSPEC, RTM_SETLINK, rtnl_setlink, nullptr);
	rtnl_register(PF_UNSPEC, RTM_NEWLINK, rtnl_newlink, nullptr);
	rtnl_register(PF_UNSPEC, RTM_DELLINK, rtnl_dellink, nullptr);
	// Defaults for a family without its own dump handler and for PF_UNSPEC requests: rtnl_dump_all
	// gathers what the individual families registered.
	rtnl_register(PF_UNSPEC, RTM_GETADDR, nullptr, rtnl_dump_all);
	rtnl_register(PF_UNSPEC, RTM_GETROUTE, nullptr, rtnl_dump_all);
}
