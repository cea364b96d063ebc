// Per-device IPv4 records: the addresses of each device (primaries and
// their secondaries), the switches a device starts with, the address
// notifier the FIB derives its routes from, and the address messages of
// routing netlink.
#include <kavix/inetdevice.h>
#include <kavix/netdevice.h>
#include <kavix/rtnetlink.h>
#include <kavix/rtmsg.h>
#include <kavix/notifier.h>
#include <kavix/slab.h>
#include <kavix/string.h>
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
#include <asm/uaccess.h>
#include "internal.h"

static BLOCKING_NOTIFIER_HEAD(inetaddr_chain);

// The switches of a fresh environment and of the host.
static constexpr struct ipv4_devconf devconf_boot = {
	.forwarding = 0,
	.rp_filter = 0,
	.accept_redirects = 1,
	.send_redirects = 1,
	.proxy_arp = 0,
	.arp_ignore = 0,
	.arp_announce = 0,
	.arp_filter = 0,
	.promote_secondaries = 0,
	.accept_source_route = 1,
};

KAPI struct ipv4_devconf *ipv4_devconf_all(struct net *net) { return &net_ipv4(net)->devconf_all; }
KAPI struct ipv4_devconf *ipv4_devconf_dflt(struct net *net) { return &net_ipv4(net)->devconf_dflt; }

void devinet_net_init(struct net *net)
{
	net_ipv4(net)->devconf_all = devconf_boot;
	net_ipv4(net)->devconf_dflt = devconf_boot;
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
	if (atomic_dec_and_test(&idev->refcnt)) {
		BUG_TRAP(idev->dead && !idev->ifa_list);
		dev_put(idev->dev);
		kfree(idev);
	}
}

KAPI struct in_ifaddr *inet_alloc_ifa(void) { return (struct in_ifaddr *)kzalloc(sizeof(struct in_ifaddr), GFP_KERNEL); }

static void inet_free_ifa(struct in_ifaddr *ifa)
{
	if (ifa->ifa_dev)
		in_dev_put(ifa->ifa_dev);
	kfree(ifa);
}

KAPI struct in_device *inetdev_init(struct net_device *dev)
{
	ASSERT_RTNL();
	auto *idev = (struct in_device *)kzalloc(sizeof(struct in_device), GFP_KERNEL);
	if (!idev)
		return nullptr;
	// A device starts with its own environment's "default" switches.
	idev->cnf = *ipv4_devconf_dflt(dev_net(dev));
	idev->dev = dev;
	if (arp_dev_parms_alloc(idev)) {
		kfree(idev);
		return nullptr;
	}
	dev_hold(dev);
	atomic_set(&idev->refcnt, 1);
	dev->ip_ptr = idev;
	return idev;
}

static void inetdev_destroy(struct in_device *idev)
{
	ASSERT_RTNL();
	idev->dead = 1;
	while (idev->ifa_list)
		inet_del_ifa(idev, &idev->ifa_list, 1);
	idev->dev->ip_ptr = nullptr;
	arp_dev_parms_release(idev);
	arp_ifdown(idev->dev);
	in_dev_put(idev);
}

static size_t inet_nlmsg_size(void)
{
	return NLMSG_ALIGN(sizeof(struct ifaddrmsg)) + nla_total_size(4) * 3 + nla_total_size(IFNAMSIZ);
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
	*ifap = ifa;
	rtmsg_ifa(RTM_NEWADDR, ifa, nlh, pid);
	blocking_notifier_call_chain(&inetaddr_chain, NETDEV_UP, ifa);
	return 0;
}

KAPI int inet_insert_ifa(struct in_ifaddr *ifa) { return __inet_insert_ifa(ifa, nullptr, 0); }

static void __inet_del_ifa(struct in_device *idev, struct in_ifaddr **ifap, int destroy, struct nlmsghdr *nlh,
			   u32 pid)
{
	ASSERT_RTNL();
	struct in_ifaddr *ifa1 = *ifap, *promote = nullptr;
	struct in_ifaddr **last_prim = &idev->ifa_list;
	// A primary takes its subnet's secondaries with it, unless the
	// first of them is promoted in its place.
	if (!(ifa1->ifa_flags & IFA_F_SECONDARY)) {
		bool do_promote = IN_DEV_ORCONF(idev, promote_secondaries);
		struct in_ifaddr **ifap1 = &ifa1->ifa_next, *ifa;
		while ((ifa = *ifap1) != nullptr) {
			if (!(ifa->ifa_flags & IFA_F_SECONDARY) && ifa1->ifa_scope <= ifa->ifa_scope)
				last_prim = &ifa->ifa_next;
			if (!(ifa->ifa_flags & IFA_F_SECONDARY) || ifa1->ifa_mask != ifa->ifa_mask ||
			    !inet_ifa_match(ifa1->ifa_address, ifa)) {
				ifap1 = &ifa->ifa_next;
				continue;
			}
			if (!do_promote) {
				*ifap1 = ifa->ifa_next;
				rtmsg_ifa(RTM_DELADDR, ifa, nlh, pid);
				blocking_notifier_call_chain(&inetaddr_chain, NETDEV_DOWN, ifa);
				inet_free_ifa(ifa);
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
		// Unlink it and put it after the last primary of its scope.
		struct in_ifaddr **pp = &idev->ifa_list;
		while (*pp != promote)
			pp = &(*pp)->ifa_next;
		*pp = promote->ifa_next;
		if (last_prim == &ifa1->ifa_next)
			last_prim = ifap;
		promote->ifa_next = *last_prim;
		*last_prim = promote;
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
		inet_free_ifa(ifa1);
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

static __be32 confirm_scope(struct in_device *idev, __be32 dst, int scope)
{
	for_primary_ifa(idev) {
		if (ifa->ifa_scope > scope)
			continue;
		if (!dst || inet_ifa_match(dst, ifa))
			return ifa->ifa_local;
	}
	return 0;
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
	if (addr || !dev)
		return addr;
	// Nothing on the device: any device's address of link scope or wider
	// serves (the loopback's host-scope one does not).
	struct net_device *d;
	read_lock(&dev_base_lock);
	for_each_netdev(dev_net(dev), d) {
		struct in_device *i = __in_dev_get(d);
		if (i && (addr = confirm_scope(i, 0, scope < RT_SCOPE_LINK ? scope : RT_SCOPE_LINK)) != 0)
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

KAPI struct net_device *ip_dev_find(struct net *net, __be32 addr)
{
	struct net_device *d, *found = nullptr;
	read_lock(&dev_base_lock);
	for_each_netdev(net, d) {
		struct in_device *idev = __in_dev_get(d);
		if (!idev)
			continue;
		for_ifa(idev) {
			if (ifa->ifa_local == addr) {
				found = d;
				dev_hold(d);
				goto out;
			}
		}
	}
out:
	read_unlock(&dev_base_lock);
	return found;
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
	struct in_device *idev = __in_dev_get(dev);
	if (!idev && !(idev = inetdev_init(dev)))
		return -ENOBUFS;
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
	struct net_device *dev = __dev_get_by_index(skb_sk_net(skb), (int)ifm->ifa_index);
	struct in_device *idev = dev ? __in_dev_get(dev) : nullptr;
	if (!idev)
		return -EADDRNOTAVAIL;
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

static int inetdev_event(struct notifier_block *, unsigned long event, void *ptr)
{
	auto *dev = (struct net_device *)ptr;
	struct in_device *idev = __in_dev_get(dev);
	ASSERT_RTNL();
	if (!idev) {
		if (event == NETDEV_REGISTER && !inetdev_init(dev))
			return NOTIFY_STOP_MASK | (1 + ENOMEM);
		return NOTIFY_DONE;
	}
	switch (event) {
	case NETDEV_UP:
		if (dev->flags & IFF_LOOPBACK && !idev->ifa_list)
			inetdev_add_loopback(dev, idev);
		break;
	case NETDEV_CHANGENAME:
		// Labels follow the device name; aliases ("eth0:1") keep theirs.
		for_ifa(idev) {
			if (!strchr(ifa->ifa_label, ':'))
				memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
		}
		arp_dev_parms_rename(idev);
		break;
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
			if (idev)
				idev->cnf.forwarding = on;
		}
	}
	rt_cache_flush(net, 0);
}
