// The destination (route) cache's protocol-independent core: the entry
// that heads every IPv4 route and IPsec bundle, its family's operations,
// allocation, the deferred collection of entries unlinked while still
// referenced, and the re-pointing of entries whose device goes away
// (net/core/dst.cpp). Holders take one counted reference each.
#pragma once

#include <kavix/types.h>
#include <kavix/compiler.h>
#include <kavix/rcupdate.h>
#include <kavix/jiffies.h>
#include <asm/atomic.h>
#include <asm/byteorder.h>
#include <kavix/printk.h>
#include <asm/bug.h>

struct sk_buff;
struct net_device;
struct neighbour;
struct hh_cache;
struct xfrm_state;
struct kmem_cache;
struct dst_ops;

// Route metrics, indexed by the attribute number minus one.
#define RTAX_MAX 13

// Bits of flags.
#define DST_HOST 0x1
#define DST_NOXFRM 0x2
#define DST_NOPOLICY 0x4
#define DST_NOHASH 0x8 // not in a hash table: freed with its parent

struct dst_entry {
	struct rcu_head rcu_head;
	struct dst_entry *child;
	struct net_device *dev; // holds a reference
	short error;
	short obsolete; // 0 in use, 2 freed and waiting
	int flags;
	unsigned long expires;
	unsigned short header_len;
	unsigned short nfheader_len;
	unsigned short trailer_len;
	u32 metrics[RTAX_MAX];
	struct dst_entry *path;
	unsigned long rate_last; // ICMP rate limit
	unsigned long rate_tokens;
	struct neighbour *neighbour; // holds a reference
	struct hh_cache *hh;
	struct xfrm_state *xfrm;
	int (*input)(struct sk_buff *skb);
	int (*output)(struct sk_buff *skb);
	u32 tclassid;
	struct dst_ops *ops;
	unsigned long lastuse;
	atomic_t __refcnt;
	int __use;
	struct dst_entry *next;
};

struct dst_ops {
	unsigned short family;
	__be16 protocol;
	unsigned gc_thresh;
	int (*gc)(void);
	struct dst_entry *(*check)(struct dst_entry *dst, u32 cookie);
	void (*destroy)(struct dst_entry *dst);
	void (*ifdown)(struct dst_entry *dst, struct net_device *dev, int how);
	struct dst_entry *(*negative_advice)(struct dst_entry *dst);
	void (*link_failure)(struct sk_buff *skb);
	void (*update_pmtu)(struct dst_entry *dst, u32 mtu);
	int entry_size;
	atomic_t entries;
	struct kmem_cache *kmem_cachep;
};

// A further reference to the same route (none stays none).
static inline struct dst_entry *dst_clone(struct dst_entry *dst)
{
	if (dst)
		atomic_inc(&dst->__refcnt);
	return dst;
}
static inline void dst_hold(struct dst_entry *dst) { atomic_inc(&dst->__refcnt); }
// Drops one reference; none is accepted.
static inline void dst_release(struct dst_entry *dst)
{
	if (dst) {
		WARN_ON(atomic_read(&dst->__refcnt) < 1);
		smp_mb__before_atomic_dec();
		atomic_dec(&dst->__refcnt);
	}
}

KAPI void *dst_alloc(struct dst_ops *ops);
KAPI void __dst_free(struct dst_entry *dst);
KAPI struct dst_entry *dst_destroy(struct dst_entry *dst);
KAPI int dst_discard(struct sk_buff *skb);

// The network-event chain: neighbour and route changes.
#define NETEVENT_NEIGH_UPDATE 1
#define NETEVENT_PMTU_UPDATE 2
#define NETEVENT_REDIRECT 3

struct netevent_redirect {
	struct dst_entry *old;
	struct dst_entry *new_dst;
};

struct notifier_block;
KAPI int register_netevent_notifier(struct notifier_block *nb);
KAPI int unregister_netevent_notifier(struct notifier_block *nb);
KAPI int call_netevent_notifiers(unsigned long val, void *v);
