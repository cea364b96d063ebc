// Routing netlink's link messages (user ABI): the message types, the
// link header, the link attributes and the device map attribute.
#pragma once

#include <kavix/types.h>

#define RTM_BASE 16
#define RTM_NEWLINK 16
#define RTM_DELLINK 17
#define RTM_GETLINK 18
#define RTM_SETLINK 19
#define RTM_GETADDR 22
#define RTM_GETROUTE 26
#define RTM_MAX 71
#define RTNLGRP_LINK 1

// The link message header.
struct ifinfomsg {
	unsigned char ifi_family;
	unsigned char __ifi_pad;
	unsigned short ifi_type;
	int ifi_index;
	unsigned ifi_flags;
	unsigned ifi_change;
};
static_assert(sizeof(struct ifinfomsg) == 16);

enum {
	IFLA_UNSPEC,
	IFLA_ADDRESS,
	IFLA_BROADCAST,
	IFLA_IFNAME,
	IFLA_MTU,
	IFLA_LINK,
	IFLA_QDISC,
	IFLA_STATS,
	IFLA_COST,
	IFLA_PRIORITY,
	IFLA_MASTER,
	IFLA_WIRELESS,
	IFLA_PROTINFO,
	IFLA_TXQLEN,
	IFLA_MAP,
	IFLA_WEIGHT,
	IFLA_OPERSTATE,
	IFLA_LINKMODE,
	IFLA_LINKINFO,
	IFLA_NET_NS_PID,
	__IFLA_MAX
};
#define IFLA_MAX (__IFLA_MAX - 1)
enum { IFLA_INFO_UNSPEC, IFLA_INFO_KIND, IFLA_INFO_DATA, IFLA_INFO_XSTATS, __IFLA_INFO_MAX };
#define IFLA_INFO_MAX (__IFLA_INFO_MAX - 1)

struct rtnl_link_ifmap {
	u64 mem_start;
	u64 mem_end;
	u64 base_addr;
	u16 irq;
	u8 dma;
	u8 port;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct rtnl_link_ifmap) == 28);
