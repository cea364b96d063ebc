// Neighbour entries: what the link layers and the destination cache read of
// an entry that maps a next hop's protocol address on a device to its
// link-layer address. The tables, their state machine and their messages
// are the neighbour tables' own.
#pragma once

#include <kavix/types.h>
#include <kavix/list.h>
#include <kavix/spinlock.h>
#include <kavix/timer.h>
#include <kavix/skbuff.h>
#include <kavix/netdevice.h>
#include <asm/atomic.h>

struct neigh_table;
struct neigh_parms;

struct neigh_ops {
	int family;
	void (*solicit)(struct neighbour *neigh, struct sk_buff *skb);
	void (*error_report)(struct neighbour *neigh, struct sk_buff *skb);
	int (*output)(struct sk_buff *skb);
	int (*connected_output)(struct sk_buff *skb);
	int (*hh_output)(struct sk_buff *skb);
	int (*queue_xmit)(struct sk_buff *skb);
};

struct neighbour {
	struct neighbour *next;
	struct neigh_table *tbl;
	struct neigh_parms *parms;
	struct net_device *dev; // holds a reference
	unsigned long used;
	unsigned long confirmed;
	unsigned long updated;
	u8 flags;
	u8 state;
	u8 type;
	u8 dead;
	atomic_t probes;
	rwlock_t lock;
	unsigned char hw_addr[MAX_ADDR_LEN];
	struct hh_cache *hh_list;
	atomic_t refcnt;
	int (*output)(struct sk_buff *skb);
	struct sk_buff_head pending;
	struct timer_list timer;
	const struct neigh_ops *ops;
	u8 key[0];
};
