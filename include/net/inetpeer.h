// Long-lived records of remote IPv4 hosts, one per address and
// environment: the next identification to send, the fragments received
// (for reassembly's distance test) and TCP's last timestamp seen. They
// outlive route cache entries, which hold references to them. An
// environment's records are its own, so one environment's time stamps
// never judge another's connections.
#pragma once

#include <kavix/compiler.h>
#include <kavix/list.h>
#include <kavix/types.h>
#include <asm/atomic.h>
#include <asm/byteorder.h>

struct ve_struct;

struct inet_peer {
	struct inet_peer *left, *right; // peer_fake_node stands for no child
	__be32 addr;                    // the key, compared as stored
	const struct ve_struct *owner_env; // with the address
	u16 height;
	u16 next_ip_id;
	struct list_head unused_link; // on unused_peers while nobody refers to it
	u32 unused_since;             // jiffies when the last reference went
	atomic_t refcount;            // the tree holds none
	atomic_t frag_rx_count;
	u32 last_ts;
	u32 last_ts_time; // seconds; 0 when none was recorded
};

// Settings (net.ipv4 sysctls): the store's size where reclaim starts,
// and the unused records' ages and collection intervals, in ticks.
KAPI int inet_peer_threshold;
KAPI int inet_peer_minttl;
KAPI int inet_peer_maxttl;
KAPI int inet_peer_gc_mintime;
KAPI int inet_peer_gc_maxtime;

// Sizes the store to memory, makes its cache and arms its collector.
KAPI void inet_initpeers(void);
// The record of addr with a reference for the caller; when none exists,
// a new one when create, else null (also when memory is short). The
// host environment's record; inet_getpeer_env for another's.
KAPI struct inet_peer *inet_getpeer(__be32 addr, int create);
KAPI struct inet_peer *inet_getpeer_env(const struct ve_struct *ve, __be32 addr, int create);
// The last reference puts the record on the unused list.
KAPI void inet_putpeer(struct inet_peer *p);
// Records in the store now.
KAPI int inet_peer_count(void);
// Runs one collection pass as the timer would (self-tests).
KAPI void inet_peer_collect(void);
