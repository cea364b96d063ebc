// Per-device IPv4 records: the addresses of each device (primaries and
// their secondaries), the switches a device starts with, the address
// notifier the FIB derives its routes from, and the address messages of
// routing netlink.
#include <kavix/inetdevice.h>
#include <kavix/igmp.h>
#include <kavix/netdevice.h>
#include <kavix/rtnetlink.h>
#include <kavix/rtmsg.h>
#include <kavix/notifier.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <kavix/if_arp.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/net_namespace.h>
#include <kavix/if.h>
#include <kavix/in.h>
#include <kavix/sockios.h>
#include <kavix/capability.h>
#include <kavix/sysctl.h>
#include <kavix/bitops.h>
#include <kavix/sched.h>
#include <kavix/ve.h>
#include <asm/uaccess.h>
#include "internal.h"

enum { NET_IPV4 = 5, NET_IPV4_CONF = 16 };
constexpr unsigned IPV4_MIN_MTU = 68;
static int devconf_index(int ipv4_devconf::*item);

static BLOCKING_NOTIFIER_HEAD(inetaddr_chain);

// The host's switches at start-up: "all" accepts no source routes,
// while a device (through "default") would.
static constexpr struct ipv4_devconf devconf_boot_all = {
	.sysctl = nullptr,
	.forwarding = 0,
	.mc_forwarding = 0,
	.proxy_arp = 0,
	.accept_redirects = 1,
	.secure_redirects = 1,
	.send_redirects = 1,
	.shared_media = 1,
	.rp_filter = 0,
	.accept_source_route = 0,
	.bootp_relay = 0,
	.log_martians = 0,
	.tag = 0,
	.arp_filter = 0,
	.medium_id = 0,
	.disable_xfrm = 0,
	.disable_policy = 0,
	.force_igmp_version = 0,
	.arp_announce = 0,
	.arp_ignore = 0,
	.promote_secondaries = 0,
	.arp_accept = 0,
	.state = 0,
};
static constexpr struct ipv4_devconf devconf_boot_dflt = [] {
	struct ipv4_devconf c = devconf_boot_all;
	c.accept_source_route = 1;
	return c;
}();

KAPI struct ipv4_devconf *ipv4_devconf_all(struct net *net) { return &net_ipv4(net)->devconf_all; }
KAPI struct ipv4_devconf *ipv4_devconf_dflt(struct net *net) { return &net_ipv4(net)->devconf_dflt; }

struct devinet_sysctl_table;
static struct devinet_sysctl_table *__devinet_sysctl_register(struct net *net, const char *name, int id,
							       struct ipv4_devconf *cnf);
static void devinet_sysctl_table_unregister(struct ipv4_devconf *cnf);
static void devinet_sysctl_table_free(struct ipv4_devconf *cnf);

// A new environment starts from the host's switches as they are now.
KAPI int devinet_sysctl_init(struct net *net)
{
	struct netns_ipv4 *n = net_ipv4(net);
	if (net == &init_net) {
		n->devconf_all = devconf_boot_all;
		n->devconf_dflt = devconf_boot_dflt;
	} else {
		n->devconf_all = *ipv4_devconf_all(&init_net);
		n->devconf_dflt = *ipv4_devconf_dflt(&init_net);
	}
	n->devconf_all.state = n->devconf_dflt.state = 0;
	n->devconf_all.sysctl = __devinet_sysctl_register(net, "all", NET_PROTO_CONF_ALL, &n->devconf_all);
	n->devconf_dflt.sysctl = n->devconf_all.sysctl ?
		__devinet_sysctl_register(net, "default", NET_PROTO_CONF_DEFAULT, &n->devconf_dflt) : nullptr;
	if (!n->devconf_dflt.sysctl) {
		devinet_sysctl_fini(net);
		devinet_sysctl_free(net);
		return -ENOMEM;
	}
	return 0;
}

// The directories go first, while the namespace is still whole, so no
// write reaches its devices or route cache as they are torn down; the
// tables themselves are freed once nothing else of IPv4 is left.
KAPI void devinet_sysctl_fini(struct net *net)
{
	devinet_sysctl_table_unregister(&net_ipv4(net)->devconf_dflt);
	devinet_sysctl_table_unregister(&net_ipv4(net)->devconf_all);
}

KAPI void devinet_sysctl_free(struct net *net)
{
	devinet_sysctl_table_free(&net_ipv4(net)->devconf_dflt);
	devinet_sysctl_table_free(&net_ipv4(net)->devconf_all);
}

KAPI struct in_device *in_dev_get(const struct net_device *dev)
{
	struct in_device *idev = __in_dev_get(dev);
	if (idev)
		atomic_inc(&idev->refcnt);
	return idev;
}

KAPI void in_dev_put(struct in_device *idev)
{
	if (atomic_dec_and_test(&idev->refcnt))
		in_dev_finish_destroy(idev);
}

// A record still attached to its device when its last reference goes is
// left allocated: the device's ip_ptr may still reach it.
KAPI void in_dev_finish_destroy(struct in_device *idev)
{
	BUG_TRAP(!idev->ifa_list);
	BUG_TRAP(!idev->mc_list);
	dev_put(idev->dev);
	if (!idev->dead) {
		printk("Freeing alive in_device %p\n", idev);
		return;
	}
	kfree(idev);
}

KAPI struct in_device *inetdev_by_index(int ifindex)
{
	ReadGuard g(&dev_base_lock);
	struct net_device *dev = __dev_get_by_index(current_net(), ifindex);
	return dev ? in_dev_get(dev) : nullptr;
}

KAPI struct in_ifaddr *inet_alloc_ifa(void) { return (struct in_ifaddr *)kzalloc(sizeof(struct in_ifaddr), GFP_KERNEL); }

static void inet_free_ifa(struct in_ifaddr *ifa)
{
	if (ifa->ifa_dev)
		in_dev_put(ifa->ifa_dev);
	kfree(ifa);
}

// The receive, route and ARP paths walk ifa_list under RCU alone: an
// address that was ever linked is freed only after a grace period.
static void inet_rcu_free_ifa(struct rcu_head *head)
{
	inet_free_ifa(container_of(head, struct in_ifaddr, rcu_head));
}

KAPI struct in_device *inetdev_init(struct net_device *dev)
{
	ASSERT_RTNL();
	auto *idev = (struct in_device *)kzalloc(sizeof(struct in_device), GFP_KERNEL);
	if (!idev)
		return nullptr;
	// A device starts with its own environment's "default" switches.
	idev->cnf = *ipv4_devconf_dflt(dev_net(dev));
	idev->cnf.sysctl = nullptr;
	idev->cnf.state = 0; // follows later writes to "default"
	idev->dev = dev;
	if (arp_dev_parms_alloc(idev)) {
		kfree(idev);
		return nullptr;
	}
	dev_hold(dev);
	atomic_set(&idev->refcnt, 1);
	(void)devinet_sysctl_register(idev);
	ip_mc_init_dev(idev);
	dev->ip_ptr = idev;
	if (dev->flags & IFF_UP)
		ip_mc_up(idev);
	return idev;
}

// The receive, route and ARP paths take the record from ip_ptr under RCU
// alone, without a reference: the one ip_ptr held goes only after a grace
// period, so no such reader can see it freed. Unregistering waits for this
// with rcu_barrier, not by polling the device's count.
static void in_dev_rcu_put(struct rcu_head *head)
{
	in_dev_put(container_of(head, struct in_device, cnf.rcu_head));
}

static void inetdev_destroy(struct in_device *idev)
{
	ASSERT_RTNL();
	idev->dead = 1;
	ip_mc_destroy_dev(idev);
	while (idev->ifa_list)
		inet_del_ifa(idev, &idev->ifa_list, 1);
	devinet_sysctl_unregister(&idev->cnf);
	idev->dev->ip_ptr = nullptr;
	arp_dev_parms_release(idev);
	arp_ifdown(idev->dev);
	// cnf.sysctl went with the directory above: the head may take its place.
	call_rcu(&idev->cnf.rcu_head, in_dev_rcu_put);
}

static size_t inet_nlmsg_size(void)
{
	return NLMSG_ALIGN(sizeof(struct ifaddrmsg)) + nla_total_size(4) * 4 + nla_total_size(IFNAMSIZ);
}

static int inet_fill_ifaddr(struct sk_buff *skb, const struct in_ifaddr *ifa, u32 pid, u32 seq, int event,
			    unsigned flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, event, sizeof(struct ifaddrmsg), (int)flags);
	if (!nlh)
		return -EMSGSIZE;
	auto *ifm = (struct ifaddrmsg *)nlmsg_data(nlh);
	*ifm = {AF_INET, ifa->ifa_prefixlen, (u8)(ifa->ifa_flags | IFA_F_PERMANENT), ifa->ifa_scope, (u32)ifa->ifa_dev->dev->ifindex};
	if ((ifa->ifa_address && nla_put(skb, IFA_ADDRESS, 4, &ifa->ifa_address) < 0) ||
	    (ifa->ifa_local && nla_put(skb, IFA_LOCAL, 4, &ifa->ifa_local) < 0) ||
	    (ifa->ifa_broadcast && nla_put(skb, IFA_BROADCAST, 4, &ifa->ifa_broadcast) < 0) ||
	    (ifa->ifa_anycast && nla_put(skb, IFA_ANYCAST, 4, &ifa->ifa_anycast) < 0) ||
	    (ifa->ifa_label[0] && nla_put(skb, IFA_LABEL, (int)strlen(ifa->ifa_label) + 1, ifa->ifa_label) < 0)) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	return nlmsg_end(skb, nlh);
}

static void rtmsg_ifa(int event, struct in_ifaddr *ifa, struct nlmsghdr *nlh, u32 pid)
{
	struct net *net = dev_net(ifa->ifa_dev->dev);
	struct sk_buff *skb = nlmsg_new(inet_nlmsg_size(), GFP_KERNEL);
	if (!skb) {
		rtnl_set_sk_err(net, RTNLGRP_IPV4_IFADDR, -ENOBUFS);
		return;
	}
	int err = inet_fill_ifaddr(skb, ifa, pid, nlh ? nlh->nlmsg_seq : 0, event, 0);
	if (err < 0) {
		kfree_skb(skb);
		rtnl_set_sk_err(net, RTNLGRP_IPV4_IFADDR, err);
		return;
	}
	rtnl_notify(skb, net, pid, RTNLGRP_IPV4_IFADDR, nlh, GFP_KERNEL);
}

static int __inet_insert_ifa(struct in_ifaddr *ifa, struct nlmsghdr *nlh, u32 pid)
{
	ASSERT_RTNL();
	struct in_device *idev = ifa->ifa_dev;
	if (!ifa->ifa_local) {
		inet_free_ifa(ifa);
		return 0;
	}
	ifa->ifa_flags &= ~IFA_F_SECONDARY;
	struct in_ifaddr **last_primary = &idev->ifa_list, **ifap;
	for (ifap = &idev->ifa_list; *ifap; ifap = &(*ifap)->ifa_next) {
		struct in_ifaddr *ifa1 = *ifap;
		if (!(ifa1->ifa_flags & IFA_F_SECONDARY) && ifa->ifa_scope <= ifa1->ifa_scope)
			last_primary = &ifa1->ifa_next;
		if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa)) {
			if (ifa1->ifa_local == ifa->ifa_local) {
				inet_free_ifa(ifa);
				return -EEXIST;
			}
			if (ifa1->ifa_scope != ifa->ifa_scope) {
				inet_free_ifa(ifa);
				return -EINVAL;
			}
			ifa->ifa_flags |= IFA_F_SECONDARY;
		}
	}
	if (!(ifa->ifa_flags & IFA_F_SECONDARY))
		ifap = last_primary;
	ifa->ifa_next = *ifap;
	rcu_assign_pointer(*ifap, ifa);
	rtmsg_ifa(RTM_NEWADDR, ifa, nlh, pid);
	blocking_notifier_call_chain(&inetaddr_chain, NETDEV_UP, ifa);
	// Reports of groups joined while the card had no address to send
	// them from went nowhere; a new source tells the routers again.
	if (!(ifa->ifa_flags & IFA_F_SECONDARY) && (idev->dev->flags & IFF_UP))
		for (struct ip_mc_list *im = idev->mc_list; im; im = im->next)
			ip_mc_rejoin_group(im);
	return 0;
}

KAPI int inet_insert_ifa(struct in_ifaddr *ifa) { return __inet_insert_ifa(ifa, nullptr, 0); }

static void __inet_del_ifa(struct in_device *idev, struct in_ifaddr **ifap, int destroy, struct nlmsghdr *nlh,
			   u32 pid)
{
	ASSERT_RTNL();
	struct in_ifaddr *ifa1 = *ifap, *promote = nullptr, *prev_prom = nullptr;
	struct in_ifaddr *last_prim = idev->ifa_list;
	// A primary takes its subnet's secondaries with it, unless the
	// first of them is promoted in its place.
	if (!(ifa1->ifa_flags & IFA_F_SECONDARY)) {
		bool do_promote = IN_DEV_ORCONF(idev, promote_secondaries);
		struct in_ifaddr **ifap1 = &ifa1->ifa_next, *ifa;
		while ((ifa = *ifap1) != nullptr) {
			if (!(ifa->ifa_flags & IFA_F_SECONDARY) && ifa1->ifa_scope <= ifa->ifa_scope)
				last_prim = ifa;
			if (!(ifa->ifa_flags & IFA_F_SECONDARY) || ifa1->ifa_mask != ifa->ifa_mask ||
			    !inet_ifa_match(ifa1->ifa_address, ifa)) {
				ifap1 = &ifa->ifa_next;
				prev_prom = ifa;
				continue;
			}
			if (!do_promote) {
				*ifap1 = ifa->ifa_next;
				rtmsg_ifa(RTM_DELADDR, ifa, nlh, pid);
				blocking_notifier_call_chain(&inetaddr_chain, NETDEV_DOWN, ifa);
				call_rcu(&ifa->rcu_head, inet_rcu_free_ifa);
			} else {
				promote = ifa;
				break;
			}
		}
	}
	*ifap = ifa1->ifa_next;
	rtmsg_ifa(RTM_DELADDR, ifa1, nlh, pid);
	blocking_notifier_call_chain(&inetaddr_chain, NETDEV_DOWN, ifa1);
	if (promote) {
		// Directly behind the old primary it takes that place as it
		// stands; otherwise it goes behind the last primary of the
		// old one's scope, the primaries before it keeping theirs.
		if (prev_prom) {
			prev_prom->ifa_next = promote->ifa_next;
			struct in_ifaddr **at = last_prim == ifa1 ? &idev->ifa_list : &last_prim->ifa_next;
			promote->ifa_next = *at;
			*at = promote;
		}
		promote->ifa_flags &= ~IFA_F_SECONDARY;
		rtmsg_ifa(RTM_NEWADDR, promote, nlh, pid);
		blocking_notifier_call_chain(&inetaddr_chain, NETDEV_UP, promote);
		// The subnet's other secondaries had their routes from the old
		// primary: they get them again from the new one.
		for (struct in_ifaddr *ifa = promote->ifa_next; ifa; ifa = ifa->ifa_next)
			if (ifa1->ifa_mask == ifa->ifa_mask && inet_ifa_match(ifa1->ifa_address, ifa))
				fib_add_ifaddr(ifa);
	}
	if (destroy)
		call_rcu(&ifa1->rcu_head, inet_rcu_free_ifa);
}

KAPI void inet_del_ifa(struct in_device *idev, struct in_ifaddr **ifap, int destroy)
{
	__inet_del_ifa(idev, ifap, destroy, nullptr, 0);
}

KAPI int register_inetaddr_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&inetaddr_chain, nb);
}

KAPI int unregister_inetaddr_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&inetaddr_chain, nb);
}

KAPI __be32 inet_select_addr(const struct net_device *dev, __be32 dst, int scope)
{
	__be32 addr = 0;
	struct in_device *idev = dev ? __in_dev_get(dev) : nullptr;
	if (idev) {
		for_primary_ifa(idev) {
			if (ifa->ifa_scope > scope)
				continue;
			if (!dst || inet_ifa_match(dst, ifa))
				return ifa->ifa_local;
			if (!addr)
				addr = ifa->ifa_local;
		}
	}
	if (addr)
		return addr;
	// Nothing on the device (or no device): another device's address
	// serves, unless it is good only on that device's own link.
	struct net *net = dev ? dev_net(dev) : get_exec_env()->ve_netns;
	struct net_device *d;
	read_lock(&dev_base_lock);
	for_each_netdev(net, d) {
		struct in_device *i = __in_dev_get(d);
		if (!i)
			continue;
		for_primary_ifa(i) {
			if (ifa->ifa_scope != RT_SCOPE_LINK && ifa->ifa_scope <= scope) {
				addr = ifa->ifa_local;
				goto out;
			}
		}
	}
out:
	read_unlock(&dev_base_lock);
	return addr;
}

static __be32 confirm_addr_indev(const struct in_device *idev, __be32 dst, __be32 local, int scope)
{
	bool same = false;
	__be32 addr = 0;
	for_ifa(idev) {
		if (!addr && (!local || ifa->ifa_local == local) && ifa->ifa_scope <= scope) {
			addr = ifa->ifa_local;
			if (same)
				break;
		}
		if (same)
			continue;
		same = (!local || inet_ifa_match(local, ifa)) && (!dst || inet_ifa_match(dst, ifa));
		if (same && addr) {
			if (local || !dst || inet_ifa_match(addr, ifa))
				break;
			// The address found lies off dst's subnet: this one
			// serves if its scope allows, else look further.
			if (ifa->ifa_scope <= scope) {
				addr = ifa->ifa_local;
				break;
			}
			same = false;
		}
	}
	return same ? addr : 0;
}

KAPI __be32 inet_confirm_addr(struct net *net, const struct net_device *dev, __be32 dst, __be32 local, int scope)
{
	if (dev) {
		const struct in_device *idev = __in_dev_get(dev);
		return idev ? confirm_addr_indev(idev, dst, local, scope) : 0;
	}
	__be32 addr = 0;
	struct net_device *d;
	read_lock(&dev_base_lock);
	for_each_netdev(net, d) {
		const struct in_device *idev = __in_dev_get(d);
		if (idev && (addr = confirm_addr_indev(idev, dst, local, scope)) != 0)
			break;
	}
	read_unlock(&dev_base_lock);
	return addr;
}

KAPI int inet_addr_onlink(struct in_device *idev, __be32 a, __be32 b)
{
	for_primary_ifa(idev) {
		if (inet_addr_onlink_one(ifa, a, b))
			return 1;
	}
	return 0;
}

KAPI struct in_ifaddr *inet_ifa_byprefix(struct in_device *idev, __be32 prefix, __be32 mask)
{
	ASSERT_RTNL();
	for_primary_ifa(idev) {
		if (ifa->ifa_mask == mask && inet_ifa_match(prefix, ifa))
			return ifa;
	}
	return nullptr;
}

// ---- routing netlink ----

static const struct nla_policy ifa_policy[IFA_MAX + 1] = {
	[IFA_UNSPEC] = {},
	[IFA_ADDRESS] = {NLA_U32, 0},
	[IFA_LOCAL] = {NLA_U32, 0},
	[IFA_LABEL] = {NLA_STRING, IFNAMSIZ - 1},
	[IFA_BROADCAST] = {NLA_U32, 0},
	[IFA_ANYCAST] = {NLA_U32, 0},
	[IFA_CACHEINFO] = {},
	[IFA_MULTICAST] = {},
};

static struct net *skb_sk_net(struct sk_buff *skb) { return skb->owner_sock->sk_net; }

static int parse_ifa(struct nlmsghdr *nlh, struct nlattr **tb, struct ifaddrmsg **ifm)
{
	if (nlmsg_len(nlh) < (int)sizeof(struct ifaddrmsg))
		return -EINVAL;
	*ifm = (struct ifaddrmsg *)nlmsg_data(nlh);
	return nla_parse(tb, IFA_MAX, (struct nlattr *)((char *)*ifm + NLMSG_ALIGN(sizeof(**ifm))),
			 nlmsg_len(nlh) - NLMSG_ALIGN(sizeof(**ifm)), ifa_policy);
}

static __be32 nla_be32(const struct nlattr *a)
{
	__be32 v;
	memcpy(&v, nla_data(a), 4);
	return v;
}

static int inet_rtm_newaddr(struct sk_buff *skb, struct nlmsghdr *nlh, void *)
{
	struct nlattr *tb[IFA_MAX + 1];
	struct ifaddrmsg *ifm;
	int err = parse_ifa(nlh, tb, &ifm);
	if (err < 0)
		return err;
	if (ifm->ifa_prefixlen > 32 || !tb[IFA_LOCAL])
		return -EINVAL;
	struct net_device *dev = __dev_get_by_index(skb_sk_net(skb), (int)ifm->ifa_index);
	if (!dev)
		return -ENODEV;
	// A device without IPv4 (its MTU too small for it) takes no address,
	// as with the ioctls: IPv4 comes back only with a new registration.
	struct in_device *idev = __in_dev_get(dev);
	if (!idev)
		return -ENOBUFS;
	ipv4_devconf_setall(idev);
	struct in_ifaddr *ifa = inet_alloc_ifa();
	if (!ifa)
		return -ENOBUFS;
	if (!tb[IFA_ADDRESS])
		tb[IFA_ADDRESS] = tb[IFA_LOCAL];
	ifa->ifa_prefixlen = ifm->ifa_prefixlen;
	ifa->ifa_mask = inet_make_mask(ifm->ifa_prefixlen);
	ifa->ifa_flags = ifm->ifa_flags;
	ifa->ifa_scope = ifm->ifa_scope;
	atomic_inc(&idev->refcnt);
	ifa->ifa_dev = idev;
	ifa->ifa_local = nla_be32(tb[IFA_LOCAL]);
	ifa->ifa_address = nla_be32(tb[IFA_ADDRESS]);
	if (tb[IFA_BROADCAST])
		ifa->ifa_broadcast = nla_be32(tb[IFA_BROADCAST]);
	if (tb[IFA_ANYCAST])
		ifa->ifa_anycast = nla_be32(tb[IFA_ANYCAST]);
	if (tb[IFA_LABEL])
		nla_strlcpy(ifa->ifa_label, tb[IFA_LABEL], IFNAMSIZ);
	else
		memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
	return __inet_insert_ifa(ifa, nlh, NETLINK_CB(skb).pid);
}

static int inet_rtm_deladdr(struct sk_buff *skb, struct nlmsghdr *nlh, void *)
{
	struct nlattr *tb[IFA_MAX + 1];
	struct ifaddrmsg *ifm;
	int err = parse_ifa(nlh, tb, &ifm);
	if (err < 0)
		return err;
	// RTNL keeps the record alive once the lookup's reference is gone.
	struct in_device *idev = inetdev_by_index((int)ifm->ifa_index);
	if (!idev)
		return -ENODEV;
	in_dev_put(idev);
	for (struct in_ifaddr **ifap = &idev->ifa_list, *ifa; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next) {
		if (tb[IFA_LOCAL] && ifa->ifa_local != nla_be32(tb[IFA_LOCAL]))
			continue;
		if (tb[IFA_LABEL] && nla_strcmp(tb[IFA_LABEL], ifa->ifa_label))
			continue;
		if (tb[IFA_ADDRESS] && (ifm->ifa_prefixlen != ifa->ifa_prefixlen ||
					!inet_ifa_match(nla_be32(tb[IFA_ADDRESS]), ifa)))
			continue;
		__inet_del_ifa(idev, ifap, 1, nlh, NETLINK_CB(skb).pid);
		return 0;
	}
	return -EADDRNOTAVAIL;
}

static int inet_dump_ifaddr(struct sk_buff *skb, struct nl_dump_cb *cb)
{
	struct net *net = skb_sk_net(cb->skb);
	int s_idx = (int)cb->args[0], s_ip_idx = (int)cb->args[1];
	int idx = 0, ip_idx = 0;
	struct net_device *dev;
	for_each_netdev(net, dev) {
		if (idx < s_idx)
			goto next;
		if (idx > s_idx)
			s_ip_idx = 0;
		{
			struct in_device *idev = __in_dev_get(dev);
			if (!idev)
				goto next;
			ip_idx = 0;
			for (struct in_ifaddr *ifa = idev->ifa_list; ifa; ifa = ifa->ifa_next, ip_idx++) {
				if (ip_idx < s_ip_idx)
					continue;
				if (inet_fill_ifaddr(skb, ifa, NETLINK_CB(cb->skb).pid, cb->nlh->nlmsg_seq,
						     RTM_NEWADDR, NLM_F_MULTI) <= 0)
					goto done;
			}
		}
	next:
		idx++;
	}
done:
	cb->args[0] = idx;
	cb->args[1] = ip_idx;
	return (int)skb->len;
}

// ---- the interface ioctls ----

// The prefix an address had before prefixes were given: -1 for the
// multicast and reserved classes.
static int inet_abc_len(__be32 addr)
{
	u32 a = ntohl(addr);
	if (ipv4_is_zeronet(addr))
		return 0;
	if (!(a & 0x80000000u))
		return 8;
	if ((a & 0xc0000000u) == 0x80000000u)
		return 16;
	if ((a & 0xe0000000u) == 0xc0000000u)
		return 24;
	return -1;
}

static bool net_admin_capable(void) { return capable(CAP_NET_ADMIN) || capable(CAP_VE_ADMIN); }

// Gives a device an address made by the ioctls: every switch of the
// device now counts as set, and a loopback-range address stays host-local.
static int inet_set_ifa(struct net_device *dev, struct in_ifaddr *ifa)
{
	struct in_device *idev = __in_dev_get(dev);
	if (!idev) {
		inet_free_ifa(ifa);
		return -ENOBUFS;
	}
	ipv4_devconf_setall(idev);
	if (ifa->ifa_dev != idev) {
		BUG_TRAP(!ifa->ifa_dev);
		atomic_inc(&idev->refcnt);
		ifa->ifa_dev = idev;
	}
	if (ipv4_is_loopback(ifa->ifa_local))
		ifa->ifa_scope = RT_SCOPE_HOST;
	return inet_insert_ifa(ifa);
}

static int devinet_ifa_ioctl(struct net_device *dev, unsigned int cmd, struct ifreq *ifr, const char *alias,
			     struct in_ifaddr **ifap, struct in_ifaddr *ifa)
{
	auto *sin = (struct sockaddr_in *)&ifr->ifr_addr;
	struct in_device *idev = __in_dev_get(dev);
	switch (cmd) {
	case SIOCGIFADDR:
		sin->sin_addr.s_addr = ifa->ifa_local;
		return 1;
	case SIOCGIFBRDADDR:
		sin->sin_addr.s_addr = ifa->ifa_broadcast;
		return 1;
	case SIOCGIFDSTADDR:
		sin->sin_addr.s_addr = ifa->ifa_address;
		return 1;
	case SIOCGIFNETMASK:
		sin->sin_addr.s_addr = ifa->ifa_mask;
		return 1;
	case SIOCSIFFLAGS:
		if (!alias)
			return dev_change_flags(dev, (unsigned)(unsigned short)ifr->ifr_flags);
		if (!ifa)
			return -EADDRNOTAVAIL;
		if (!(ifr->ifr_flags & IFF_UP))
			inet_del_ifa(idev, ifap, 1);
		return 0;
	case SIOCSIFADDR: {
		int len = inet_abc_len(sin->sin_addr.s_addr);
		if (len < 0)
			return -EINVAL;
		if (!ifa) {
			if (!(ifa = inet_alloc_ifa()))
				return -ENOBUFS;
			strlcpy(ifa->ifa_label, alias ? alias : dev->name, IFNAMSIZ);
		} else {
			if (ifa->ifa_local == sin->sin_addr.s_addr)
				return 0;
			inet_del_ifa(idev, ifap, 0);
			ifa->ifa_broadcast = 0;
			ifa->ifa_anycast = 0;
		}
		ifa->ifa_address = ifa->ifa_local = sin->sin_addr.s_addr;
		if (dev->flags & IFF_POINTOPOINT) {
			ifa->ifa_prefixlen = 32;
			ifa->ifa_mask = inet_make_mask(32);
		} else {
			ifa->ifa_prefixlen = (u8)len;
			ifa->ifa_mask = inet_make_mask(len);
			if ((dev->flags & IFF_BROADCAST) && len < 31)
				ifa->ifa_broadcast = ifa->ifa_address | ~ifa->ifa_mask;
		}
		return inet_set_ifa(dev, ifa);
	}
	case SIOCSIFBRDADDR:
		if (ifa->ifa_broadcast != sin->sin_addr.s_addr) {
			inet_del_ifa(idev, ifap, 0);
			ifa->ifa_broadcast = sin->sin_addr.s_addr;
			(void)inet_insert_ifa(ifa);
		}
		return 0;
	case SIOCSIFDSTADDR:
		if (ifa->ifa_address == sin->sin_addr.s_addr)
			return 0;
		if (inet_abc_len(sin->sin_addr.s_addr) < 0)
			return -EINVAL;
		inet_del_ifa(idev, ifap, 0);
		ifa->ifa_address = sin->sin_addr.s_addr;
		(void)inet_insert_ifa(ifa);
		return 0;
	case SIOCSIFNETMASK: {
		u32 mask = ntohl(sin->sin_addr.s_addr);
		if ((~mask + 1) & ~mask)
			return -EINVAL;
		if (ifa->ifa_mask == sin->sin_addr.s_addr)
			return 0;
		__be32 old_mask = ifa->ifa_mask;
		inet_del_ifa(idev, ifap, 0);
		ifa->ifa_mask = sin->sin_addr.s_addr;
		ifa->ifa_prefixlen = mask ? (u8)(32 - __builtin_ctz(mask)) : 0;
		if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31 &&
		    ifa->ifa_broadcast == (ifa->ifa_local | ~old_mask))
			ifa->ifa_broadcast = ifa->ifa_local | ~ifa->ifa_mask;
		(void)inet_insert_ifa(ifa);
		return 0;
	}
	}
	return -EINVAL;
}

KAPI int devinet_ioctl(struct net *net, unsigned int cmd, void *arg)
{
	struct ifreq ifr;
	if (copy_from_user(&ifr, arg, sizeof(ifr)))
		return -EFAULT;
	ifr.ifr_name[IFNAMSIZ - 1] = 0;
	auto *sin = (struct sockaddr_in *)&ifr.ifr_addr;
	struct sockaddr_in given = *sin;
	char *colon = strchr(ifr.ifr_name, ':');
	if (colon)
		*colon = 0;
	dev_load(net, ifr.ifr_name);
	bool match_peer = false;
	switch (cmd) {
	case SIOCGIFADDR:
	case SIOCGIFBRDADDR:
	case SIOCGIFDSTADDR:
	case SIOCGIFNETMASK:
		match_peer = given.sin_family == AF_INET;
		memset(sin, 0, sizeof(*sin));
		sin->sin_family = AF_INET;
		break;
	case SIOCSIFFLAGS:
		if (!net_admin_capable())
			return -EACCES;
		break;
	case SIOCSIFADDR:
	case SIOCSIFBRDADDR:
	case SIOCSIFDSTADDR:
	case SIOCSIFNETMASK:
		if (!net_admin_capable())
			return -EACCES;
		if (sin->sin_family != AF_INET)
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}
	int ret;
	{
		RtnlGuard rtnl;
		struct net_device *dev = __dev_get_by_name(net, ifr.ifr_name);
		if (!dev)
			return -ENODEV;
		if (colon)
			*colon = ':';
		struct in_device *idev = __in_dev_get(dev);
		struct in_ifaddr **ifap = nullptr, *ifa = nullptr;
		if (idev) {
			if (match_peer)
				for (ifap = &idev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next)
					if (!strcmp(ifr.ifr_name, ifa->ifa_label) &&
					    given.sin_addr.s_addr == ifa->ifa_address)
						break;
			if (!ifa)
				for (ifap = &idev->ifa_list; (ifa = *ifap) != nullptr; ifap = &ifa->ifa_next)
					if (!strcmp(ifr.ifr_name, ifa->ifa_label))
						break;
		}
		if (!ifa && cmd != SIOCSIFADDR && cmd != SIOCSIFFLAGS)
			return -EADDRNOTAVAIL;
		ret = devinet_ifa_ioctl(dev, cmd, &ifr, colon ? ifr.ifr_name : nullptr, ifap, ifa);
	}
	if (ret == 1)
		ret = copy_to_user(arg, &ifr, sizeof(ifr)) ? -EFAULT : 0;
	return ret;
}

// The IPv4 entries of the interface list: one per address, named by its
// label; without a buffer only the room they need.
static int inet_gifconf(struct net_device *dev, char *buf, int len)
{
	struct in_device *idev = __in_dev_get(dev);
	if (!idev)
		return 0;
	int done = 0;
	for (struct in_ifaddr *ifa = idev->ifa_list; ifa; ifa = ifa->ifa_next) {
		if (!buf) {
			done += (int)sizeof(struct ifreq);
			continue;
		}
		if (len < (int)sizeof(struct ifreq))
			break;
		struct ifreq ifr;
		memset(&ifr, 0, sizeof(ifr));
		strlcpy(ifr.ifr_name, ifa->ifa_label, IFNAMSIZ);
		auto *sin = (struct sockaddr_in *)&ifr.ifr_addr;
		sin->sin_family = AF_INET;
		sin->sin_addr.s_addr = ifa->ifa_local;
		if (copy_to_user(buf, &ifr, sizeof(ifr)))
			return -EFAULT;
		buf += sizeof(ifr);
		len -= (int)sizeof(ifr);
		done += (int)sizeof(ifr);
	}
	return done;
}

// ---- device events ----

static void inetdev_add_loopback(struct net_device *dev, struct in_device *idev)
{
	struct in_ifaddr *ifa = inet_alloc_ifa();
	if (!ifa)
		return;
	ifa->ifa_local = ifa->ifa_address = htonl(INADDR_LOOPBACK);
	ifa->ifa_prefixlen = 8;
	ifa->ifa_mask = inet_make_mask(8);
	atomic_inc(&idev->refcnt);
	ifa->ifa_dev = idev;
	ifa->ifa_scope = RT_SCOPE_HOST;
	memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
	(void)inet_insert_ifa(ifa);
}

// Every label takes the new device name. Only the first address keeps the
// plain name: the others keep their alias suffix (":1" of "eth0:1"), or,
// without one, get ":N" by their place in the list, so the plain name
// stays the first address's alone. A suffix that does not fit behind the
// name overwrites the name's end.
static void inetdev_changename(const struct net_device *dev, struct in_device *idev)
{
	int n = 0;
	for_ifa(idev) {
		char old[IFNAMSIZ];
		memcpy(old, ifa->ifa_label, IFNAMSIZ);
		memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
		if (++n == 1)
			continue;
		char suffix[IFNAMSIZ];
		const char *colon = strchr(old, ':');
		if (colon)
			strlcpy(suffix, colon, sizeof(suffix));
		else
			snprintf(suffix, sizeof(suffix), ":%d", n);
		size_t name_len = strlen(dev->name), suffix_len = strlen(suffix);
		size_t at = name_len + suffix_len < IFNAMSIZ ? name_len : IFNAMSIZ - 1 - suffix_len;
		memcpy(ifa->ifa_label + at, suffix, suffix_len + 1);
	}
}

static int inetdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	auto *dev = (struct net_device *)ptr;
	struct in_device *idev = __in_dev_get(dev);
	ASSERT_RTNL();
	if (!idev) {
		if (event != NETDEV_REGISTER)
			return NOTIFY_DONE;
		if (!(idev = inetdev_init(dev)))
			return NOTIFY_STOP_MASK | (1 + ENOMEM);
		// Nothing on loopback needs transforms or their policy checks.
		if (dev->flags & IFF_LOOPBACK) {
			idev->cnf.disable_xfrm = idev->cnf.disable_policy = 1;
			set_bit(devconf_index(&ipv4_devconf::disable_xfrm), &idev->cnf.state);
			set_bit(devconf_index(&ipv4_devconf::disable_policy), &idev->cnf.state);
		}
		return NOTIFY_DONE;
	}
	switch (event) {
	case NETDEV_UP:
		if (dev->mtu < IPV4_MIN_MTU)
			break;
		if (dev->flags & IFF_LOOPBACK && !idev->ifa_list)
			inetdev_add_loopback(dev, idev);
		ip_mc_up(idev);
		break;
	case NETDEV_DOWN:
		ip_mc_down(idev);
		break;
	case NETDEV_CHANGENAME:
		inetdev_changename(dev, idev);
		arp_dev_parms_rename(idev);
		devinet_sysctl_unregister(&idev->cnf);
		(void)devinet_sysctl_register(idev);
		break;
	case NETDEV_CHANGEMTU:
		// A link that cannot carry a whole IPv4 header with its options
		// loses IPv4 altogether; a larger MTU later does not bring it back.
		if (dev->mtu >= IPV4_MIN_MTU)
			break;
		[[fallthrough]];
	case NETDEV_UNREGISTER:
		inetdev_destroy(idev);
		break;
	}
	return NOTIFY_DONE;
}

static struct notifier_block ip_netdev_notifier = {
	.notifier_call = inetdev_event,
};

KAPI void devinet_init(void)
{
	if (register_netdevice_notifier(&ip_netdev_notifier))
		printk(KERN_ERR "IPv4: cannot watch devices\n");
	register_gifconf(PF_INET, inet_gifconf);
	rtnl_register(PF_INET, RTM_NEWADDR, inet_rtm_newaddr, nullptr);
	rtnl_register(PF_INET, RTM_DELADDR, inet_rtm_deladdr, nullptr);
	rtnl_register(PF_INET, RTM_GETADDR, nullptr, inet_dump_ifaddr);
}

void inet_forward_change(struct net *net)
{
	int on = ipv4_devconf_all(net)->forwarding;
	ipv4_devconf_dflt(net)->forwarding = on;
	{
		ReadGuard guard(&dev_base_lock);
		struct net_device *dev;
		for_each_netdev(net, dev) {
			struct in_device *idev = __in_dev_get(dev);
			if (idev) {
				set_bit(devconf_index(&ipv4_devconf::forwarding), &idev->cnf.state);
				idev->cnf.forwarding = on;
			}
		}
	}
	rt_cache_flush(net, 0);
}

// ---- net.ipv4.conf ----

// Item n is at index n - 1: its bit in the written-items map.
static int devconf_index(int ipv4_devconf::*item)
{
	static const struct ipv4_devconf probe = {};
	return (int)(&(probe.*item) - &probe.forwarding);
}

void ipv4_devconf_setall(struct in_device *idev) { idev->cnf.state = (1UL << IPV4_DEVCONF_MAX) - 1; }

// What a write does besides storing the value.
enum devconf_kind : u8 {
	CONF_PLAIN, // marks the item written; "default" passes it on
	CONF_FLUSH, // the routes made under the old value go
	CONF_FORWARD,
	CONF_READONLY,
};
struct devconf_entry {
	int ipv4_devconf::*item;
	const char *name;
	devconf_kind kind;
};
// In the order the directory lists them; the binary id is the item number.
static constexpr devconf_entry devconf_entries[IPV4_DEVCONF_MAX] = {
	{&ipv4_devconf::forwarding, "forwarding", CONF_FORWARD},
	{&ipv4_devconf::mc_forwarding, "mc_forwarding", CONF_READONLY},
	{&ipv4_devconf::accept_redirects, "accept_redirects", CONF_PLAIN},
	{&ipv4_devconf::secure_redirects, "secure_redirects", CONF_PLAIN},
	{&ipv4_devconf::shared_media, "shared_media", CONF_PLAIN},
	{&ipv4_devconf::rp_filter, "rp_filter", CONF_PLAIN},
	{&ipv4_devconf::send_redirects, "send_redirects", CONF_PLAIN},
	{&ipv4_devconf::accept_source_route, "accept_source_route", CONF_PLAIN},
	{&ipv4_devconf::proxy_arp, "proxy_arp", CONF_PLAIN},
	{&ipv4_devconf::medium_id, "medium_id", CONF_PLAIN},
	{&ipv4_devconf::bootp_relay, "bootp_relay", CONF_PLAIN},
	{&ipv4_devconf::log_martians, "log_martians", CONF_PLAIN},
	{&ipv4_devconf::tag, "tag", CONF_PLAIN},
	{&ipv4_devconf::arp_filter, "arp_filter", CONF_PLAIN},
	{&ipv4_devconf::arp_announce, "arp_announce", CONF_PLAIN},
	{&ipv4_devconf::arp_ignore, "arp_ignore", CONF_PLAIN},
	{&ipv4_devconf::arp_accept, "arp_accept", CONF_PLAIN},
	{&ipv4_devconf::disable_xfrm, "disable_xfrm", CONF_FLUSH},
	{&ipv4_devconf::disable_policy, "disable_policy", CONF_FLUSH},
	{&ipv4_devconf::force_igmp_version, "force_igmp_version", CONF_FLUSH},
	{&ipv4_devconf::promote_secondaries, "promote_secondaries", CONF_FLUSH},
};

struct devinet_sysctl_table {
	struct ctl_table_header *header;
	struct ctl_table vars[IPV4_DEVCONF_MAX + 1];
	struct ctl_table dev_dir[2], conf_dir[2], proto_dir[2], root_dir[2];
	char *dev_name;
};

static struct ipv4_devconf *table_conf(const struct ctl_table *t) { return (struct ipv4_devconf *)t->extra1; }
static struct net *table_net(const struct ctl_table *t) { return (struct net *)t->extra2; }

// A written item: the record marks it, and a write to the environment's
// "default" reaches each of its devices that never had it written.
static void devconf_mark(struct ctl_table *t)
{
	struct ipv4_devconf *cnf = table_conf(t);
	struct net *net = table_net(t);
	set_bit(t->ctl_name - 1, &cnf->state);
	if (cnf != ipv4_devconf_dflt(net))
		return;
	size_t off = (size_t)((char *)t->data - (char *)cnf);
	int val = *(int *)t->data;
	ReadGuard guard(&dev_base_lock);
	struct net_device *dev;
	for_each_netdev(net, dev) {
		struct in_device *idev = __in_dev_get(dev);
		if (idev && !test_bit(t->ctl_name - 1, &idev->cnf.state))
			*(int *)((char *)&idev->cnf + off) = val;
	}
}

static void devconf_changed(struct ctl_table *t, devconf_kind kind)
{
	struct ipv4_devconf *cnf = table_conf(t);
	struct net *net = table_net(t);
	if (kind == CONF_FLUSH) {
		rt_cache_flush(net, 0);
	} else if (kind == CONF_FORWARD) {
		if (cnf == ipv4_devconf_all(net))
			inet_forward_change(net);
		else if (cnf != ipv4_devconf_dflt(net))
			rt_cache_flush(net, 0);
	}
}

static int devinet_conf_proc(struct ctl_table *t, int write, struct file *filp, void *buffer, size_t *lenp,
			     loff_t *ppos)
{
	int ret = proc_dointvec(t, write, filp, buffer, lenp, ppos);
	if (write && !ret)
		devconf_mark(t);
	return ret;
}

// A text write that changed the value runs the item's action.
static int devconf_proc_changing(struct ctl_table *t, int write, struct file *filp, void *buffer, size_t *lenp,
				 loff_t *ppos, devconf_kind kind)
{
	int old = *(int *)t->data;
	int ret = proc_dointvec(t, write, filp, buffer, lenp, ppos);
	if (write && !ret && *(int *)t->data != old)
		devconf_changed(t, kind);
	return ret;
}

static int ipv4_doint_and_flush(struct ctl_table *t, int write, struct file *filp, void *buffer, size_t *lenp,
				loff_t *ppos)
{
	return devconf_proc_changing(t, write, filp, buffer, lenp, ppos, CONF_FLUSH);
}

// Forwarding is not marked as written: "all" sets it on every device.
static int devinet_sysctl_forward(struct ctl_table *t, int write, struct file *filp, void *buffer, size_t *lenp,
				  loff_t *ppos)
{
	return devconf_proc_changing(t, write, filp, buffer, lenp, ppos, CONF_FORWARD);
}

int sysctl_int_write(int *valp, void *oldval, size_t *oldlenp, void *newval, size_t newlen)
{
	if (!newval || !newlen)
		return 0;
	if (newlen != sizeof(int))
		return -EINVAL;
	int new_value;
	if (get_user(new_value, (int *)newval))
		return -EFAULT;
	if (new_value == *valp)
		return 0;
	if (oldval && oldlenp) {
		size_t len;
		if (get_user(len, oldlenp))
			return -EFAULT;
		if (len) {
			if (len > sizeof(int))
				len = sizeof(int);
			if (copy_to_user(oldval, valp, len) || put_user(len, oldlenp))
				return -EFAULT;
		}
	}
	*valp = new_value;
	return 1;
}

static int devinet_conf_sysctl(struct ctl_table *t, int *, int, void *oldval, size_t *oldlenp, void *newval,
			       size_t newlen)
{
	int ret = sysctl_int_write((int *)t->data, oldval, oldlenp, newval, newlen);
	if (ret > 0)
		devconf_mark(t);
	return ret;
}

static int ipv4_doint_and_flush_strategy(struct ctl_table *t, int *, int, void *oldval, size_t *oldlenp,
					 void *newval, size_t newlen)
{
	int ret = sysctl_int_write((int *)t->data, oldval, oldlenp, newval, newlen);
	if (ret > 0)
		devconf_changed(t, CONF_FLUSH);
	return ret;
}

static void dir_entry(struct ctl_table *e, int id, const char *name, struct ctl_table *child)
{
	e->ctl_name = id;
	e->procname = name;
	e->mode = 0555;
	e->child = child;
	e->owner_env = get_exec_env();
}

// The template copied and bound to the record, registered; none when
// memory ran out. The record's sysctl pointer is the caller's to set.
static struct devinet_sysctl_table *__devinet_sysctl_register(struct net *net, const char *name, int id,
							       struct ipv4_devconf *cnf)
{
	auto *t = (struct devinet_sysctl_table *)kzalloc(sizeof(struct devinet_sysctl_table), GFP_KERNEL);
	if (!t)
		return nullptr;
	for (int i = 0; i < IPV4_DEVCONF_MAX; i++) {
		const devconf_entry &d = devconf_entries[i];
		struct ctl_table &v = t->vars[i];
		v.ctl_name = devconf_index(d.item) + 1;
		v.procname = d.name;
		v.data = &(cnf->*d.item);
		v.maxlen = sizeof(int);
		v.mode = d.kind == CONF_READONLY ? 0444 : 0644;
		v.proc_handler = d.kind == CONF_FORWARD ? devinet_sysctl_forward :
				 d.kind == CONF_FLUSH	? ipv4_doint_and_flush :
							  devinet_conf_proc;
		v.strategy = d.kind == CONF_FLUSH ? ipv4_doint_and_flush_strategy : devinet_conf_sysctl;
		v.extra1 = cnf;
		v.extra2 = net;
		v.owner_env = get_exec_env();
	}
	t->dev_name = kstrdup(name, GFP_KERNEL);
	if (!t->dev_name) {
		kfree(t);
		return nullptr;
	}
	dir_entry(t->dev_dir, id, t->dev_name, t->vars);
	dir_entry(t->conf_dir, NET_IPV4_CONF, "conf", t->dev_dir);
	dir_entry(t->proto_dir, NET_IPV4, "ipv4", t->conf_dir);
	dir_entry(t->root_dir, CTL_NET, "net", t->proto_dir);
	t->header = register_sysctl_table(t->root_dir);
	if (!t->header) {
		kfree(t->dev_name);
		kfree(t);
		return nullptr;
	}
	return t;
}

int devinet_sysctl_register(struct in_device *idev)
{
	struct net_device *dev = idev->dev;
	idev->cnf.sysctl = __devinet_sysctl_register(dev_net(dev), dev->name, dev->ifindex, &idev->cnf);
	return idev->cnf.sysctl ? 0 : -ENOMEM;
}

static void devinet_sysctl_table_unregister(struct ipv4_devconf *cnf)
{
	auto *t = (struct devinet_sysctl_table *)cnf->sysctl;
	if (t && t->header) {
		unregister_sysctl_table(t->header);
		t->header = nullptr;
	}
}

static void devinet_sysctl_table_free(struct ipv4_devconf *cnf)
{
	auto *t = (struct devinet_sysctl_table *)cnf->sysctl;
	if (!t)
		return;
	cnf->sysctl = nullptr;
	kfree(t->dev_name);
	kfree(t);
}

void devinet_sysctl_unregister(struct ipv4_devconf *cnf)
{
	devinet_sysctl_table_unregister(cnf);
	devinet_sysctl_table_free(cnf);
}
