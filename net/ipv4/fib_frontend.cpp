// The FIB's front end: each environment's tables, the lookup through the
// rules, source validation, the routes an address brings with it, the
// reaction to devices going up and down, the route messages of routing
// netlink and the host's table lookups over netlink.
#include "internal.h"
#include <net/ip.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <kavix/rtnetlink.h>
#include <kavix/netlink_abi.h>
#include <kavix/netdevice.h>
#include <kavix/inetdevice.h>
#include <kavix/notifier.h>
#include <kavix/fs.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <kavix/route.h>
#include <kavix/sockios.h>
#include <kavix/capability.h>
#include <kavix/in.h>
#include <kavix/netlink.h>
#include <kavix/bottom_half.h>
#include <net/net_namespace.h>
#include <asm/uaccess.h>

// Id 0 stands for the main table. The low eight bits pick the bucket, so ids 1 and 257 share one
// and the full id has to be compared. Null means that no route has created the table yet.
KAPI struct fib_table *fib_get_table(struct net *net, u32 id)
{
	if (id == 0)
		id = RT_TABLE_MAIN;
	struct hlist_node *node;
	struct fib_table *tb;
	hlist_for_each_entry(tb, node, &net_ipv4(net)->fib_table_hash[id & 255], tb_hlist) {
		if (tb->tb_id == id)
			return tb;
	}
	return nullptr;
}

// Finds the table or creates it, so null means only that creating it failed. Route additions come
// through here, while deletions use fib_get_table and leave no empty table behind.
KAPI struct fib_table *fib_new_table(struct net *net, u32 id)
{
	if (id == 0)
		id = RT_TABLE_MAIN;
	struct fib_table *tb = fib_get_table(net, id);
	if (tb)
		return tb;
	tb = fib_hash_init(net, id);
	if (!tb)
		return nullptr;
	hlist_add_head(&tb->tb_hlist, &net_ipv4(net)->fib_table_hash[id & 255]);
	// Shortcut for inet_addr_type and ip_dev_find, which read this pointer instead of walking the
	// hash. It is null until the first local route is added, and both handle that.
	if (id == RT_TABLE_LOCAL)
		net_ipv4(net)->fib_local = tb;
	return tb;
}

KAPI unsigned inet_addr_type(struct net *net, __be32 addr)
{
	if (ipv4_is_zeronet(addr) || ipv4_is_lbcast(addr))
		return RTN_BROADCAST;
	if (ipv4_is_multicast(addr))
		return RTN_MULTICAST;
	// A miss in the local table leaves this value. RTN_UNICAST therefore means "not one of ours",
	// not that a route to the address exists.
	unsigned ret = RTN_UNICAST;
	struct fib_table *local = net_ipv4(net)->fib_local;
	if (local) {
		struct flowi fl = {};
		fl.daddr = addr;
		struct fib_result res = {};
		// Zero means a match, and the result then holds a reference that fib_res_put must drop
		// once the fields have been read.
		if (!fn_hash_lookup(local, &fl, &res)) {
			ret = res.type;
			fib_res_put(&res);
		}
	}
	return ret;
}

// By the local table, so that every address of a local range (all of
// 127/8 on lo) counts, not only the ones configured.
KAPI struct net_device *ip_dev_find(struct net *net, __be32 addr)
{
	struct fib_table *local = net_ipv4(net)->fib_local;
	if (!local)
		return nullptr;
	struct flowi fl = {};
	fl.daddr = addr;
	struct fib_result res = {};
	if (fn_hash_lookup(local, &fl, &res))
		return nullptr;
	// Only a local route gives a device; a broadcast entry in the same table gives null. The
	// device is held before the result is released, and the caller drops that hold with dev_put.
	struct net_device *dev = nullptr;
	if (res.type == RTN_LOCAL && (dev = FIB_RES_DEV(res)))
		dev_hold(dev);
	fib_res_put(&res);
	return dev;
}

// The source of a received packet must be reachable back through the
// device it came in on when reverse-path filtering is on; spec_dst is the
// address to answer from. 0 (or 1 for a source on a host route), or
// -EINVAL for a martian source or a failed reverse path.
KAPI int fib_validate_source(__be32 src, __be32 dst, u8 tos, int oif, struct net_device *dev, __be32 *spec_dst,
			     u32 *itag)
{
	*itag = 0;
	struct in_device *idev = __in_dev_get(dev);
	struct net *net = dev_net(dev);
	if (!idev)
		return -EINVAL;
	// A device without addresses cannot answer for a source anyway: only
	// the last resort can give it something to reply from.
	bool no_addr = !idev->ifa_list;
	bool rpf = IN_DEV_ANDCONF(idev, rp_filter);
	struct flowi fl = {};
	// The addresses are swapped: this looks up the route an answer would take, with the packet's
	// source as its destination.
	fl.daddr = src;
	fl.saddr = dst;
	fl.tos = tos;
	fl.in_ifindex = oif; // the way back as rules see it: arriving where it left
	struct fib_result res = {};
	if (!fib_lookup(net, &fl, &res)) {
		// Through a container link the host's own addresses come back
		// as sources of the containers' traffic.
		if (res.type != RTN_UNICAST && !(res.type == RTN_LOCAL && (dev->features & NETIF_F_VENET))) {
			fib_res_put(&res);
			return -EINVAL;
		}
		*spec_dst = FIB_RES_PREFSRC(res);
		// The way back names the realms the other way round: its
		// destination realm is where the packet came from.
		u32 rule_tag = fib_rules_tclass(&res);
		// A next hop's own realm wins over the rule's. With nh_tag 5 and rule_tag 0x00020003 the
		// result is 0x00050002; with nh_tag 0 the rule's low half moves up instead, giving
		// 0x00030002.
		u32 nh_tag = FIB_RES_NH(res).nh_tclassid;
		*itag = ((nh_tag ? nh_tag : rule_tag) << 16) | (rule_tag >> 16);
		// With several next hops the one chosen need not be the way
		// back, so the device is not held against the source.
		if (FIB_RES_DEV(res) == dev || res.fi->fib_nhs > 1) {
			// Read before the put, because the next hop belongs to the route that the result
			// holds. Scope host or narrower means the source is directly attached, which gives 1.
			int ret = FIB_RES_NH(res).nh_scope >= RT_SCOPE_HOST;
			fib_res_put(&res);
			return ret;
		}
		fib_res_put(&res);
		if (!no_addr) {
			if (rpf)
				return -EINVAL;
			// The best way back leaves by another device; one through
			// the arrival device still says whether the source is ours.
			fl.out_ifindex = dev->ifindex;
			// Reached only with the filter off, so the source is accepted even if this second
			// lookup fails. In that case spec_dst and itag keep the values from the first route.
			int ret = 0;
			res = {};
			if (!fib_lookup(net, &fl, &res)) {
				if (res.type == RTN_UNICAST) {
					*spec_dst = FIB_RES_PREFSRC(res);
					ret = FIB_RES_NH(res).nh_scope >= RT_SCOPE_HOST;
				}
				fib_res_put(&res);
			}
			return ret;
		}
	}
	// Reached when there is no way back at all, or when it leaves by another device and this one
	// has no address. The filter refuses both cases; without it, an address is selected for the
	// reply.
	if (rpf)
		return -EINVAL;
	*spec_dst = inet_select_addr(dev, 0, RT_SCOPE_UNIVERSE);
	return 0;
}

// ---- routing netlink ----

static struct net *skb_sk_net(struct sk_buff *skb) { return skb->owner_sock->sk_net; }

// A multipath attribute holds at least one next hop header; the table
// id is read as 32 bits, so it is checked as such too.
KAPI const struct nla_policy rtm_ipv4_policy[RTA_MAX + 1] = {
	[RTA_UNSPEC] = {},
	[RTA_DST] = {NLA_U32, 0},
	[RTA_SRC] = {NLA_U32, 0},
	[RTA_IIF] = {NLA_U32, 0},
	[RTA_OIF] = {NLA_U32, 0},
	[RTA_GATEWAY] = {NLA_U32, 0},
	[RTA_PRIORITY] = {NLA_U32, 0},
	[RTA_PREFSRC] = {NLA_U32, 0},
	[RTA_METRICS] = {NLA_NESTED, 0},
	[RTA_MULTIPATH] = {NLA_UNSPEC, sizeof(struct rtnexthop)},
	[RTA_PROTOINFO] = {NLA_U32, 0},
	[RTA_FLOW] = {NLA_U32, 0},
	[RTA_CACHEINFO] = {},
	[RTA_SESSION] = {},
	[RTA_MP_ALGO] = {},
	[RTA_TABLE] = {NLA_U32, 0},
};

// Reads exactly four bytes, so it may be used only on attributes that the policy above declares as
// NLA_U32, whose length nla_parse has checked.
static u32 nla_u32(const struct nlattr *a)
{
	u32 v;
	memcpy(&v, nla_data(a), 4);
	return v;
}

// Turns a route message into the description that the table code takes. Attributes that are absent
// leave their fields zero. The metrics and multipath fields point into the message itself, so cfg
// must not outlive skb.
static int rtm_to_fib_config(struct sk_buff *skb, struct nlmsghdr *nlh, struct fib_config *cfg)
{
	// The fixed header must be there in full before its fields are read and before the length of
	// the attributes is worked out by subtraction.
	if (nlmsg_len(nlh) < (int)sizeof(struct rtmsg))
		return -EINVAL;
	auto *rtm = (struct rtmsg *)nlmsg_data(nlh);
	struct nlattr *tb[RTA_MAX + 1];
	int err = nla_parse(tb, RTA_MAX, (struct nlattr *)((char *)rtm + NLMSG_ALIGN(sizeof(*rtm))),
			    nlmsg_len(nlh) - NLMSG_ALIGN(sizeof(*rtm)), rtm_ipv4_policy);
	if (err < 0)
		return err;
	*cfg = {};
	cfg->fc_dst_len = rtm->rtm_dst_len;
	cfg->fc_tos = rtm->rtm_tos;
	// The header has only eight bits for the table. RTA_TABLE, handled last, overrides it, so an
	// id such as 1000 can be given only by the attribute.
	cfg->fc_table = rtm->rtm_table;
	cfg->fc_protocol = rtm->rtm_protocol;
	cfg->fc_scope = rtm->rtm_scope;
	cfg->fc_type = rtm->rtm_type;
	cfg->fc_flags = rtm->rtm_flags;
	cfg->fc_nlflags = nlh->nlmsg_flags;
	cfg->fc_nlpid = NETLINK_CB(skb).pid;
	cfg->fc_nlseq = nlh->nlmsg_seq;
	if (tb[RTA_DST])
		cfg->fc_dst = nla_u32(tb[RTA_DST]);
	if (tb[RTA_OIF])
		cfg->fc_oif = (int)nla_u32(tb[RTA_OIF]);
	if (tb[RTA_GATEWAY])
		cfg->fc_gw = nla_u32(tb[RTA_GATEWAY]);
	if (tb[RTA_PRIORITY])
		cfg->fc_priority = nla_u32(tb[RTA_PRIORITY]);
	if (tb[RTA_PREFSRC])
		cfg->fc_prefsrc = nla_u32(tb[RTA_PREFSRC]);
	if (tb[RTA_FLOW])
		cfg->fc_flow = nla_u32(tb[RTA_FLOW]);
	if (tb[RTA_METRICS]) {
		cfg->fc_mx = (struct nlattr *)nla_data(tb[RTA_METRICS]);
		cfg->fc_mx_len = nla_len(tb[RTA_METRICS]);
	}
	if (tb[RTA_MULTIPATH]) {
		cfg->fc_mp = (struct rtnexthop *)nla_data(tb[RTA_MULTIPATH]);
		cfg->fc_mp_len = nla_len(tb[RTA_MULTIPATH]);
	}
	if (tb[RTA_TABLE])
		cfg->fc_table = nla_u32(tb[RTA_TABLE]);
	return 0;
}

static int inet_rtm_delroute(struct sk_buff *skb, struct nlmsghdr *nlh, void *)
{
	struct fib_config cfg;
	int err = rtm_to_fib_config(skb, nlh, &cfg);
	if (err < 0)
		return err;
	// Looks up without creating: deleting from a table that does not exist is -ESRCH, and so
	// differs from a failure to allocate one.
	struct fib_table *tb = fib_get_table(skb_sk_net(skb), cfg.fc_table);
	if (!tb)
		return -ESRCH;
	return fn_hash_delete(tb, &cfg);
}

static int inet_rtm_newroute(struct sk_buff *skb, struct nlmsghdr *nlh, void *)
{
	struct fib_config cfg;
	int err = rtm_to_fib_config(skb, nlh, &cfg);
	if (err < 0)
		return err;
	// The first route for a new id brings its table into being, so there is no separate request
	// for creating tables.
	struct fib_table *tb = fib_new_table(skb_sk_net(skb), cfg.fc_table);
	if (!tb)
		return -ENOBUFS;
	return fn_hash_insert(tb, &cfg);
}

// ---- the classic route ioctls ----

static __be32 sk_extract_addr(const struct sockaddr *addr) { return ((const struct sockaddr_in *)addr)->sin_addr.s_addr; }

// A route record of the ioctls as a route description; *mx gets the
// metrics area the caller frees.
static int rtentry_to_fib_config(struct net *net, int cmd, struct rtentry *rt, struct fib_config *cfg,
				 struct nlattr **mx)
{
	// Both outputs are set before the first return, so the caller can free *mx whatever the
	// result.
	memset(cfg, 0, sizeof(*cfg));
	*mx = nullptr;
	if (rt->rt_dst.sa_family != AF_INET)
		return -EAFNOSUPPORT;
	__be32 addr = sk_extract_addr(&rt->rt_dst);
	if (!(rt->rt_flags & RTF_HOST)) {
		__be32 mask = sk_extract_addr(&rt->rt_genmask);
		// A mask without an address family is accepted only when it is zero, as a caller leaves it
		// for a default route.
		if (rt->rt_genmask.sa_family != AF_INET && (mask || rt->rt_genmask.sa_family != AF_UNSPEC))
			return -EAFNOSUPPORT;
		u32 m = ntohl(mask);
		if (((~m + 1) & ~m) || (addr & ~mask))
			return -EINVAL;
		// For /24, m is 0xFFFFFF00 with eight trailing zeros, so 32 - 8 = 24. A zero mask is
		// handled apart because __builtin_ctz(0) is undefined.
		cfg->fc_dst_len = m ? (u8)(32 - __builtin_ctz(m)) : 0; // contiguous: its one bits
	} else {
		cfg->fc_dst_len = 32;
	}
	cfg->fc_dst = addr;
	if (cmd == SIOCDELRT) {
		cfg->fc_nlflags = 0;
	} else {
		cfg->fc_nlflags = NLM_F_CREATE;
		cfg->fc_protocol = RTPROT_BOOT;
	}
	cfg->fc_table = RT_TABLE_MAIN;
	// The metric of the ioctl counts from one, and zero means not given: 1 becomes priority 0 and
	// 5 becomes 4.
	if (rt->rt_metric)
		cfg->fc_priority = (u32)(rt->rt_metric - 1);
	// A reject route forwards nothing, so the function ends before device, gateway and metrics are
	// looked at.
	if (rt->rt_flags & RTF_REJECT) {
		cfg->fc_scope = RT_SCOPE_HOST;
		cfg->fc_type = RTN_UNREACHABLE;
		return 0;
	}
	// Stands for "not decided yet". A usable gateway makes it universe below, and an added route
	// without one gets link scope. A deletion keeps it if no gateway settled it.
	cfg->fc_scope = RT_SCOPE_NOWHERE;
	cfg->fc_type = RTN_UNICAST;
	if (rt->rt_dev) {
		char devname[IFNAMSIZ];
		if (strncpy_from_user(devname, rt->rt_dev, IFNAMSIZ - 1) < 0)
			return -EFAULT;
		devname[IFNAMSIZ - 1] = 0;
		// An alias name such as "eth0:1" is cut at the colon to find the device eth0. The colon is
		// then put back so that the whole name can be compared with the address labels, and the
		// matching address becomes the preferred source.
		char *colon = strchr(devname, ':');
		if (colon)
			*colon = 0;
		struct net_device *dev = __dev_get_by_name(net, devname);
		if (!dev)
			return -ENODEV;
		cfg->fc_oif = dev->ifindex;
		if (colon) {
			*colon = ':';
			struct in_device *idev = __in_dev_get(dev);
			if (!idev)
				return -ENODEV;
			struct in_ifaddr *ifa = idev->ifa_list;
			while (ifa && strcmp(ifa->ifa_label, devname))
				ifa = ifa->ifa_next;
			if (!ifa)
				return -ENODEV;
			cfg->fc_prefsrc = ifa->ifa_local;
		}
	}
	addr = sk_extract_addr(&rt->rt_gateway);
	if (rt->rt_gateway.sa_family == AF_INET && addr) {
		cfg->fc_gw = addr;
		// A gateway that is one of our own addresses, a broadcast or a multicast address does not
		// widen the scope.
		if ((rt->rt_flags & RTF_GATEWAY) && inet_addr_type(net, addr) == RTN_UNICAST)
			cfg->fc_scope = RT_SCOPE_UNIVERSE;
	}
	// The checks and metrics below matter only for a route being added, so a deletion stops here
	// and allocates nothing.
	if (cmd == SIOCDELRT)
		return 0;
	if ((rt->rt_flags & RTF_GATEWAY) && !cfg->fc_gw)
		return -EINVAL;
	if (cfg->fc_scope == RT_SCOPE_NOWHERE)
		cfg->fc_scope = RT_SCOPE_LINK;
	if (rt->rt_flags & (RTF_MTU | RTF_WINDOW | RTF_IRTT)) {
		// Room for all three attributes, whichever flags are set; len counts what is really filled
		// in.
		auto *area = (struct nlattr *)kzalloc(3 * nla_total_size(4), GFP_KERNEL);
		if (!area)
			return -ENOMEM;
		int len = 0;
		// Appends one 32-bit metric at offset len and moves len on by the padded size, so the
		// attributes lie end to end as a netlink parser expects.
		auto put = [&](u16 type, u32 value) {
			auto *nla = (struct nlattr *)((char *)area + len);
			nla->nla_type = type;
			nla->nla_len = (u16)nla_attr_size(4);
			memcpy(nla_data(nla), &value, 4);
			len += nla_total_size(4);
		};
		// The segment size is the MTU less 20 bytes each of IP and TCP header: 1500 gives 1460.
		if (rt->rt_flags & RTF_MTU)
			put(RTAX_ADVMSS, (u32)rt->rt_mtu - 40);
		if (rt->rt_flags & RTF_WINDOW)
			put(RTAX_WINDOW, (u32)rt->rt_window);
		// The round trip time is handed on in eighths, so 100 becomes 800.
		if (rt->rt_flags & RTF_IRTT)
			put(RTAX_RTT, (u32)rt->rt_irtt << 3);
		cfg->fc_mx = *mx = area;
		cfg->fc_mx_len = len;
	}
	return 0;
}

KAPI int ip_rt_ioctl(struct net *net, unsigned int cmd, void *arg)
{
	if (cmd != SIOCADDRT && cmd != SIOCDELRT)
		return -EINVAL;
	// Either capability will do: the host's network administrator or the administrator of an
	// environment, who acts on the tables of the net passed in.
	if (!capable(CAP_NET_ADMIN) && !capable(CAP_VE_ADMIN))
		return -EPERM;
	struct rtentry rt;
	if (copy_from_user(&rt, arg, sizeof(rt)))
		return -EFAULT;
	struct fib_config cfg;
	struct nlattr *mx;
	int err;
	{
		// The lock is held from the device lookup by name to the table change, so the index put
		// into cfg cannot go stale in between. The block ends it before the metrics are freed.
		RtnlGuard rtnl;
		err = rtentry_to_fib_config(net, (int)cmd, &rt, &cfg, &mx);
		if (!err) {
			if (cmd == SIOCDELRT) {
				struct fib_table *tb = fib_get_table(net, cfg.fc_table);
				err = tb ? fn_hash_delete(tb, &cfg) : -ESRCH;
			} else {
				struct fib_table *tb = fib_new_table(net, cfg.fc_table);
				err = tb ? fn_hash_insert(tb, &cfg) : -ENOBUFS;
			}
		}
	}
	// cfg points at this area, so it can go only after the insertion. For deletions, failures and
	// routes without metrics, mx is null and kfree does nothing.
	kfree(mx);
	return err;
}

// Writes the tables out in pieces, one buffer for each call. Between calls args[0] holds the
// bucket and args[1] the table's position in it; the remaining args belong to fn_hash_dump for its
// place inside the table.
static int inet_dump_fib(struct sk_buff *skb, struct nl_dump_cb *cb)
{
	struct net *net = skb_sk_net(cb->skb);
	// The length is checked before the flags are read. A request too short for an rtmsg gets the
	// tables, not the route cache.
	if (nlmsg_len(cb->nlh) >= (int)sizeof(struct rtmsg) &&
	    (((struct rtmsg *)nlmsg_data(cb->nlh))->rtm_flags & RTM_F_CLONED))
		return ip_rt_dump(skb, cb);
	long s_h = cb->args[0], s_e = cb->args[1];
	// The saved position counts only in the bucket where the last call stopped; s_e is cleared so
	// that later buckets start at their first table.
	for (long h = s_h; h < 256; h++, s_e = 0) {
		long e = 0;
		struct hlist_node *node;
		struct fib_table *tb;
		hlist_for_each_entry(tb, node, &net_ipv4(net)->fib_table_hash[h], tb_hlist) {
			if (e < s_e)
				goto next;
			// Past the table where the dump resumed, the inner position is stale. Without clearing
			// it, the next table would be started in the middle.
			if (h > s_h || e > s_e)
				memset(&cb->args[2], 0, sizeof(cb->args) - 2 * sizeof(cb->args[0]));
			if (fn_hash_dump(tb, skb, cb) < 0) {
				// The buffer is full. The position is saved so that the next call enters this same
				// table again.
				cb->args[0] = h;
				cb->args[1] = e;
				return (int)skb->len;
			}
		next:
			e++;
		}
	}
	// One past the last bucket: the next call finds nothing to add and returns the length of an
	// empty buffer, which ends the dump.
	cb->args[0] = 256;
	return (int)skb->len;
}

// ---- the routes of an address ----

static void fib_magic(int cmd, int type, __be32 dst, int dst_len, struct in_ifaddr *ifa)
{
	// Adds or removes one route on behalf of an address. Callers pass the primary, so the routes
	// of a secondary carry the primary's address as preferred source, and a deletion must be
	// described the same way to match.
	struct net *net = dev_net(ifa->ifa_dev->dev);
	struct fib_config cfg = {};
	cfg.fc_protocol = RTPROT_KERNEL;
	cfg.fc_type = (u8)type;
	cfg.fc_dst = dst;
	cfg.fc_dst_len = (u8)dst_len;
	cfg.fc_prefsrc = ifa->ifa_local;
	cfg.fc_oif = ifa->ifa_dev->dev->ifindex;
	cfg.fc_nlflags = NLM_F_CREATE | NLM_F_APPEND;
	// Subnet routes go to the main table, while local and broadcast ones go to the local table
	// that inet_addr_type consults. Only the host's own addresses get host scope; the rest are on
	// the link.
	cfg.fc_table = type == RTN_UNICAST ? RT_TABLE_MAIN : RT_TABLE_LOCAL;
	cfg.fc_scope = type == RTN_LOCAL ? RT_SCOPE_HOST : RT_SCOPE_LINK;
	struct fib_table *tb = cmd == RTM_NEWROUTE ? fib_new_table(net, cfg.fc_table) : fib_get_table(net, cfg.fc_table);
	if (!tb)
		return;
	// The result is dropped on purpose: the address change has already happened, and bringing a
	// device up adds local routes that may exist already.
	if (cmd == RTM_NEWROUTE)
		(void)fn_hash_insert(tb, &cfg);
	else
		(void)fn_hash_delete(tb, &cfg);
}

// The primary whose subnet a secondary address lies on.
static struct in_ifaddr *primary_of(struct in_device *idev, const struct in_ifaddr *sec)
{
	// Relies on the list keeping primaries ahead of secondaries: the walk ends at the first
	// secondary.
	for (struct in_ifaddr *p = idev->ifa_list; p && !(p->ifa_flags & IFA_F_SECONDARY); p = p->ifa_next)
		if (inet_ifa_match(sec->ifa_address, p))
			return p;
	return nullptr;
}

void fib_add_ifaddr(struct in_ifaddr *ifa)
{
	struct in_device *idev = ifa->ifa_dev;
	struct net_device *dev = idev->dev;
	struct in_ifaddr *prim = ifa;
	__be32 mask = ifa->ifa_mask, addr = ifa->ifa_local, prefix = ifa->ifa_address & mask;
	if (ifa->ifa_flags & IFA_F_SECONDARY) {
		prim = primary_of(idev, ifa);
		if (!prim) {
			printk(KERN_WARNING "fib_add_ifaddr: bug: prim == NULL\n");
			return;
		}
	}
	fib_magic(RTM_NEWROUTE, RTN_LOCAL, addr, 32, prim);
	if (!(dev->flags & IFF_UP))
		return;
	// The limited broadcast needs no route of its own, as inet_addr_type recognises it before
	// looking in any table.
	if (ifa->ifa_broadcast && ifa->ifa_broadcast != htonl(0xFFFFFFFF))
		fib_magic(RTM_NEWROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim);
	// A /32 whose prefix is the address itself is covered by the local route. With a peer address
	// the prefix differs from the local one, so the /32 route to the peer is still added.
	if (!ipv4_is_zeronet(prefix) && !(ifa->ifa_flags & IFA_F_SECONDARY) &&
	    (prefix != addr || ifa->ifa_prefixlen < 32)) {
		// On loopback the whole range is local, which is what makes every address of 127/8 answer.
		fib_magic(RTM_NEWROUTE, dev->flags & IFF_LOOPBACK ? RTN_LOCAL : RTN_UNICAST, prefix, ifa->ifa_prefixlen,
			  prim);
		// A /31 has just two addresses and both are hosts, so neither it nor a /32 has broadcast
		// addresses to add.
		if (ifa->ifa_prefixlen < 31) {
			fib_magic(RTM_NEWROUTE, RTN_BROADCAST, prefix, 32, prim);
			fib_magic(RTM_NEWROUTE, RTN_BROADCAST, prefix | ~mask, 32, prim);
		}
	}
}

// Called after fib_sync_down reports affected routes. The route cache is flushed only if some
// table really dropped an entry.
static void fib_flush(struct net *net)
{
	int flushed = 0;
	for (int h = 0; h < 256; h++) {
		struct hlist_node *node;
		struct fib_table *tb;
		hlist_for_each_entry(tb, node, &net_ipv4(net)->fib_table_hash[h], tb_hlist)
			flushed += fn_hash_flush(tb);
	}
	if (flushed)
		rt_cache_flush(net, -1);
}

static void fib_del_ifaddr(struct in_ifaddr *ifa)
{
	struct in_device *idev = ifa->ifa_dev;
	struct net_device *dev = idev->dev;
	struct in_ifaddr *prim = ifa;
	__be32 brd = ifa->ifa_address | ~ifa->ifa_mask, any = ifa->ifa_address & ifa->ifa_mask;
	enum { LOCAL_OK = 1, BRD_OK = 2, BRD0_OK = 4, BRD1_OK = 8 };
	unsigned ok = 0;
	if (!(ifa->ifa_flags & IFA_F_SECONDARY)) {
		// Only a primary added the subnet route, so only a primary takes it away.
		fib_magic(RTM_DELROUTE, dev->flags & IFF_LOOPBACK ? RTN_LOCAL : RTN_UNICAST, any, ifa->ifa_prefixlen,
			  prim);
	} else {
		prim = primary_of(idev, ifa);
		if (!prim)
			return;
	}
	// Routes other addresses of the device still need stay.
	for (struct in_ifaddr *ifa1 = idev->ifa_list; ifa1; ifa1 = ifa1->ifa_next) {
		if (ifa1 == ifa)
			continue;
		if (ifa->ifa_local == ifa1->ifa_local)
			ok |= LOCAL_OK;
		if (ifa->ifa_broadcast == ifa1->ifa_broadcast)
			ok |= BRD_OK;
		if (brd == ifa1->ifa_broadcast)
			ok |= BRD1_OK;
		if (any == ifa1->ifa_broadcast)
			ok |= BRD0_OK;
	}
	if (!(ok & BRD_OK))
		fib_magic(RTM_DELROUTE, RTN_BROADCAST, ifa->ifa_broadcast, 32, prim);
	if (!(ok & BRD1_OK))
		fib_magic(RTM_DELROUTE, RTN_BROADCAST, brd, 32, prim);
	if (!(ok & BRD0_OK))
		fib_magic(RTM_DELROUTE, RTN_BROADCAST, any, 32, prim);
	if (!(ok & LOCAL_OK)) {
		// Must come before the check below, since inet_addr_type looks in the local table and
		// would still find this very route.
		fib_magic(RTM_DELROUTE, RTN_LOCAL, ifa->ifa_local, 32, prim);
		// Another device may hold the same address: its route is back
		// only when that one changes, so drop what died with ours.
		if (inet_addr_type(dev_net(dev), ifa->ifa_local) != RTN_LOCAL &&
		    fib_sync_down(dev_net(dev), ifa->ifa_local, nullptr, 0))
			fib_flush(dev_net(dev));
	}
}

// Callers pass force 0 when the device goes down, 1 when it lost its last address and 2 when it is
// unregistered. The cache and the ARP entries are cleared even if no route was affected.
static void fib_disable_ip(struct net_device *dev, int force)
{
	if (fib_sync_down(dev_net(dev), 0, dev, force))
		fib_flush(dev_net(dev));
	rt_cache_flush(dev_net(dev), 0);
	arp_ifdown(dev);
}

static int fib_inetaddr_event(struct notifier_block *, unsigned long event, void *ptr)
{
	auto *ifa = (struct in_ifaddr *)ptr;
	struct net_device *dev = ifa->ifa_dev->dev;
	switch (event) {
	case NETDEV_UP:
		fib_add_ifaddr(ifa);
		// Cached routes may rest on what the tables said before the address arrived, so the flush
		// follows the change.
		rt_cache_flush(dev_net(dev), -1);
		break;
	case NETDEV_DOWN:
		fib_del_ifaddr(ifa);
		// The address must already be off the list when this event arrives, or the last one would
		// never be noticed.
		if (!ifa->ifa_dev->ifa_list)
			fib_disable_ip(dev, 1); // the device has no address left
		else
			rt_cache_flush(dev_net(dev), -1);
		break;
	}
	return NOTIFY_DONE;
}

static int fib_netdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	auto *dev = (struct net_device *)ptr;
	struct in_device *idev = __in_dev_get(dev);
	// Handled before the idev check, because routes through a vanishing device must go even if it
	// has no IPv4 state left.
	if (event == NETDEV_UNREGISTER) {
		fib_disable_ip(dev, 2);
		return NOTIFY_DONE;
	}
	if (!idev)
		return NOTIFY_DONE;
	switch (event) {
	case NETDEV_UP:
		for_ifa(idev) {
			fib_add_ifaddr(ifa);
		}
		// Comes after the addresses have their routes back, so that the local and subnet routes
		// exist when next hops are revived.
		fib_sync_up(dev);
		rt_cache_flush(dev_net(dev), -1);
		break;
	case NETDEV_DOWN:
		fib_disable_ip(dev, 0);
		break;
	// The tables stay as they are; only cached routes may hold values taken from the device's
	// former state.
	case NETDEV_CHANGEMTU:
	case NETDEV_CHANGE:
		rt_cache_flush(dev_net(dev), 0);
		break;
	}
	return NOTIFY_DONE;
}

static struct notifier_block fib_inetaddr_notifier = {.notifier_call = fib_inetaddr_event};
static struct notifier_block fib_netdev_notifier = {.notifier_call = fib_netdev_event};

// ---- per environment ----

KAPI int fib_net_init(struct net *net)
{
	// Only empty heads are set up. The tables themselves appear when fib_new_table is first asked
	// for them.
	for (auto &h : net_ipv4(net)->fib_table_hash)
		INIT_HLIST_HEAD(&h);
	INIT_LIST_HEAD(&net_ipv4(net)->fib_info_list);
	return 0;
}

// An environment's tables go with it.
KAPI void fib_net_exit(struct net *net)
{
	// Held over the whole teardown so that no route change meets a half-destroyed hash. The walk
	// keeps the next node aside because the current table is freed, and fib_local is cleared at
	// the end since it pointed at one of them.
	RtnlGuard g;
	for (auto &h : net_ipv4(net)->fib_table_hash) {
		struct hlist_node *node, *n;
		struct fib_table *tb;
		hlist_for_each_entry_safe(tb, node, n, &h, tb_hlist) {
			hlist_del(&tb->tb_hlist);
			fib_hash_destroy(tb);
		}
	}
	net_ipv4(net)->fib_local = nullptr;
}

// ---- lookups over netlink ----

static struct sock *fibnl;

static void nl_fib_lookup(struct fib_result_nl *frn, struct fib_table *tb)
{
	// The answer if there is no table, and also if the lookup returns a positive value, which is
	// not an error code and is not passed on.
	frn->err = -ENOENT;
	if (!tb)
		return;
	struct flowi fl = {};
	fl.daddr = frn->fl_addr;
	fl.mark = frn->fl_mark;
	fl.tos = frn->fl_tos;
	fl.scope = frn->fl_scope;
	struct fib_result res = {};
	frn->tb_id = (u8)tb->tb_id;
	// Bottom halves stay off until the result has been copied out and released.
	local_bh_disable();
	int err = fn_hash_lookup(tb, &fl, &res);
	if (err <= 0)
		frn->err = err;
	if (!err) {
		frn->prefixlen = res.prefixlen;
		frn->nh_sel = res.nh_sel;
		frn->type = res.type;
		frn->scope = res.scope;
		fib_res_put(&res);
	}
	local_bh_enable();
}

// The request comes back to its sender with the answer filled in.
static void nl_fib_input(struct sk_buff *skb)
{
	auto *nlh = (struct nlmsghdr *)skb->data;
	// The order matters: the buffer must hold a header before nlmsg_len is read, then all the
	// length it claims, and that length must cover the whole request structure.
	if (skb->len < NLMSG_HDRLEN || skb->len < nlh->nlmsg_len ||
	    nlh->nlmsg_len < NLMSG_LENGTH(sizeof(struct fib_result_nl)))
		return;
	struct sk_buff *reply = skb_clone(skb, GFP_KERNEL);
	if (!reply)
		return;
	nlh = (struct nlmsghdr *)reply->data;
	auto *frn = (struct fib_result_nl *)nlmsg_data(nlh);
	// Lookups go to the host's tables only, whoever asks, and a table id of 0 gives the main one.
	nl_fib_lookup(frn, fib_get_table(&init_net, frn->tb_id_in));
	// The sender's id comes from the request. The reply's own control block is then set to 0,
	// which in netlink marks the kernel as sender, and to no multicast group.
	u32 pid = NETLINK_CB(skb).pid;
	NETLINK_CB(reply).pid = 0;
	NETLINK_CB(reply).dst_group = 0;
	(void)netlink_unicast(fibnl, reply, pid, MSG_DONTWAIT);
}

static void nl_fib_lookup_init(void)
{
	// A failure is only logged. The input handler runs only for messages to this socket, so
	// routing itself goes on without it.
	fibnl = netlink_kernel_create(&init_net, NETLINK_FIB_LOOKUP, 0, nl_fib_input, nullptr, nullptr);
	if (!fibnl)
		printk(KERN_ERR "IPv4: cannot answer route lookups over netlink\n");
}

KAPI void ip_fib_init(void)
{
	// The rules are set up before any message handler or notifier that could reach the tables is
	// registered.
	fib4_rules_init();
	rtnl_register(PF_INET, RTM_NEWROUTE, inet_rtm_newroute, nullptr);
	rtnl_register(PF_INET, RTM_DELROUTE, inet_rtm_delroute, nullptr);
	rtnl_register(PF_INET, RTM_GETROUTE, nullptr, inet_dump_fib);
	if (register_netdevice_notifier(&fib_netdev_notifier) || register_inetaddr_notifier(&fib_inetaddr_notifier))
		printk(KERN_ERR "IPv4: cannot watch devices and addresses\n");
	nl_fib_lookup_init();
}
