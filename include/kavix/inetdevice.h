// A device's IPv4 record (its addresses and configuration) and the
// address calls the rest of the stack uses (net/ipv4/devinet.cpp).
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/netdevice.h>
#include <kavix/in.h>
#include <asm/atomic.h>

struct notifier_block;
struct net;

// The per-device and per-environment switches ("all", "default" and each
// device); only those the stack reads so far.
struct ipv4_devconf {
	int forwarding;
	int rp_filter;
	int accept_redirects;
	int send_redirects;
	int proxy_arp;
	int arp_ignore;
	int arp_announce;
	int arp_filter;
	int promote_secondaries;
	int accept_source_route;
};

struct in_ifaddr;

struct in_device {
	struct net_device *dev; // holds a reference
	atomic_t refcnt;
	int dead;
	struct in_ifaddr *ifa_list; // primaries first, each before its secondaries
	struct ipv4_devconf cnf;
	// The device's parameters in its environment's ARP table (null
	// when the table did not exist yet: the table's own then serve).
	struct neigh_parms *arp_parms;
};

struct in_ifaddr {
	struct in_ifaddr *ifa_next;
	struct in_device *ifa_dev;
	__be32 ifa_local;
	__be32 ifa_address; // the peer on point-to-point links, else ifa_local
	__be32 ifa_mask;
	__be32 ifa_broadcast;
	u8 ifa_scope;
	u8 ifa_flags;
	u8 ifa_prefixlen;
	char ifa_label[IFNAMSIZ];
};

static inline struct in_device *__in_dev_get(const struct net_device *dev)
{
	return (struct in_device *)dev->ip_ptr;
}
static inline bool inet_ifa_match(__be32 addr, const struct in_ifaddr *ifa)
{
	return !((addr ^ ifa->ifa_address) & ifa->ifa_mask);
}
static inline bool inet_addr_onlink_one(const struct in_ifaddr *ifa, __be32 a, __be32 b)
{
	return inet_ifa_match(a, ifa) && (!b || inet_ifa_match(b, ifa));
}
#define for_ifa(idev) for (struct in_ifaddr *ifa = (idev)->ifa_list; ifa; ifa = ifa->ifa_next)
#define for_primary_ifa(idev) \
	for (struct in_ifaddr *ifa = (idev)->ifa_list; ifa && !(ifa->ifa_flags & IFA_F_SECONDARY); ifa = ifa->ifa_next)

// The record of a device, with a reference (none without IPv4).
KAPI struct in_device *in_dev_get(const struct net_device *dev);
KAPI void in_dev_put(struct in_device *idev);
// The environment's switches of that name; "all" and "default" records.
KAPI struct ipv4_devconf *ipv4_devconf_all(struct net *net);
KAPI struct ipv4_devconf *ipv4_devconf_dflt(struct net *net);
// A device's switch combined with "all": either set counts.
#define IN_DEV_ORCONF(idev, field) ((idev)->cnf.field || ipv4_devconf_all(dev_net((idev)->dev))->field)
#define IN_DEV_MAXCONF(idev, field)                                              \
	((idev)->cnf.field > ipv4_devconf_all(dev_net((idev)->dev))->field ?      \
		 (idev)->cnf.field :                                               \
		 ipv4_devconf_all(dev_net((idev)->dev))->field)

// The primary address to send from on dev (or any device when none) to
// reach dst within scope; 0 when none.
KAPI __be32 inet_select_addr(const struct net_device *dev, __be32 dst, int scope);
// Whether a and b (b may be 0) lie on one subnet of the device.
KAPI int inet_addr_onlink(struct in_device *idev, __be32 a, __be32 b);
// The device that has the local address, with a reference, or none.
KAPI struct net_device *ip_dev_find(struct net *net, __be32 addr);
KAPI int register_inetaddr_notifier(struct notifier_block *nb);
KAPI int unregister_inetaddr_notifier(struct notifier_block *nb);
// Adds or removes an address under RTNL; the rtnetlink and ioctl roads.
KAPI [[nodiscard]] int inet_insert_ifa(struct in_ifaddr *ifa);
// destroy: free the address too (else the caller keeps it).
KAPI void inet_del_ifa(struct in_device *idev, struct in_ifaddr **ifap, int destroy);
KAPI struct in_ifaddr *inet_alloc_ifa(void);
KAPI struct in_device *inetdev_init(struct net_device *dev);
KAPI void devinet_init(void);
struct net;
// The interface-address ioctls of an IPv4 socket, on the caller's
// environment's devices.
KAPI int devinet_ioctl(struct net *net, unsigned int cmd, void *arg);
