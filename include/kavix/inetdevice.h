// A device's IPv4 record (its addresses and configuration) and the
// address calls the rest of the stack uses (net/ipv4/devinet.cpp).
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/netdevice.h>
#include <kavix/in.h>
#include <asm/atomic.h>
#include <kavix/spinlock.h>
#include <kavix/timer.h>
#include <kavix/rcupdate.h>

struct notifier_block;
struct net;

// The per-device and per-environment switches ("all", "default" and each
// device), in the order of their item numbers (1 to 21); sysctl shows each
// record as a directory of net.ipv4.conf.
struct ipv4_devconf {
	union {
		void *sysctl; // the registered directory, none until registered
		// A device's record gives the space to the head of its release
		// once its directory is gone, as nothing reads sysctl after.
		struct rcu_head rcu_head;
	};
	int forwarding;
	int mc_forwarding; // only multicast routing sets it
	int proxy_arp;
	int accept_redirects;
	int secure_redirects;
	int send_redirects;
	int shared_media;
	int rp_filter;
	int accept_source_route;
	int bootp_relay;
	int log_martians;
	int tag;
	int arp_filter;
	int medium_id;
	int disable_xfrm;
	int disable_policy;
	int force_igmp_version; // 0: follow the routers heard
	int arp_announce;
	int arp_ignore;
	int promote_secondaries;
	int arp_accept;
	// Bit n-1: item n was written for this record, so a write to its
	// environment's "default" no longer reaches it.
	unsigned long state;
};
constexpr int IPV4_DEVCONF_MAX = 21;

struct in_ifaddr;

struct in_device {
	struct net_device *dev; // holds a reference
	atomic_t refcnt;
	struct in_ifaddr *ifa_list; // primaries first, each before its secondaries
	struct ipv4_devconf cnf;
	// The device's parameters in its environment's ARP table (null
	// when the table did not exist yet: the table's own then serve).
	struct neigh_parms *arp_parms;

	// Multicast groups (net/ipv4/igmp.cpp): the live records under their
	// lock, the left ones still to be reported, and what the routers heard
	// on the link asked for.
	struct ip_mc_list *mc_list;
	rwlock_t mc_list_lock;
	struct ip_mc_list *mc_tomb;
	spinlock_t mc_tomb_lock;
	unsigned long mr_v1_seen; // ticks, 0 = none
	unsigned long mr_v2_seen;
	unsigned long mr_maxdelay;
	u8 mr_qrv; // 0 = the default robustness
	u8 mr_gq_running;
	u8 mr_ifc_count;
	u8 dead; // the device's IPv4 is torn down
	struct timer_list mr_gq_timer;	// each holds a reference while pending
	struct timer_list mr_ifc_timer;
};
// One per device from the general cache: past 192 bytes it would move to
// the 256-byte class, which the hot paths' other records share, and their
// layout with it. The head of its deferred release lives in cnf for that.
static_assert(sizeof(struct in_device) <= 192, "in_device stays in its kmalloc class");

struct in_ifaddr {
	struct in_ifaddr *ifa_next;
	struct in_device *ifa_dev; // holds a reference
	struct rcu_head rcu_head;
	__be32 ifa_local;
	__be32 ifa_address; // the peer on point-to-point links, else ifa_local
	__be32 ifa_mask;
	__be32 ifa_broadcast;
	__be32 ifa_anycast;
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
// The release of the last reference in_dev_put drops.
KAPI void in_dev_finish_destroy(struct in_device *idev);
// The record of the caller's environment's device of that index, with a
// reference, or none.
KAPI struct in_device *inetdev_by_index(int ifindex);
// The environment's switches of that name; "all" and "default" records.
KAPI struct ipv4_devconf *ipv4_devconf_all(struct net *net);
KAPI struct ipv4_devconf *ipv4_devconf_dflt(struct net *net);
// An environment's "all" and "default" records, copied from the host's
// as they are, with their net.ipv4.conf directories (0 or -ENOMEM); at
// its end the directories are unregistered first (fini) and their tables
// freed last (free).
KAPI [[nodiscard]] int devinet_sysctl_init(struct net *net);
KAPI void devinet_sysctl_fini(struct net *net);
KAPI void devinet_sysctl_free(struct net *net);
// A device's switch combined with "all": either set counts.
// Multicast forwarding needs both the environment's and the device's.
#define IN_DEV_MFORWARD(idev) ((idev)->cnf.mc_forwarding && ipv4_devconf_all(dev_net((idev)->dev))->mc_forwarding)
#define IN_DEV_ORCONF(idev, field) ((idev)->cnf.field || ipv4_devconf_all(dev_net((idev)->dev))->field)
#define IN_DEV_MAXCONF(idev, field)                                              \
	((idev)->cnf.field > ipv4_devconf_all(dev_net((idev)->dev))->field ?      \
		 (idev)->cnf.field :                                               \
		 ipv4_devconf_all(dev_net((idev)->dev))->field)
// Both must be set.
#define IN_DEV_ANDCONF(idev, field) ((idev)->cnf.field && ipv4_devconf_all(dev_net((idev)->dev))->field)

// The primary address to send from on dev (or any device when none) to
// reach dst within scope; 0 when none.
KAPI __be32 inet_select_addr(const struct net_device *dev, __be32 dst, int scope);
// local (0: any) when dev (none: any device of net) has it within scope
// on a subnet that also holds dst (0: any), else 0. Without local, the
// address chosen is one on dst's subnet when there is one.
KAPI __be32 inet_confirm_addr(struct net *net, const struct net_device *dev, __be32 dst, __be32 local, int scope);
// Whether a and b (b may be 0) lie on one subnet of the device.
KAPI int inet_addr_onlink(struct in_device *idev, __be32 a, __be32 b);
// The first primary address of mask whose network holds prefix, or none.
// Under RTNL.
KAPI struct in_ifaddr *inet_ifa_byprefix(struct in_device *idev, __be32 prefix, __be32 mask);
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
