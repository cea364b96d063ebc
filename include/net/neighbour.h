// Neighbour tables: entries that map a next hop's protocol address on a
// device to its link-layer address, their resolution state machine and
// timers, proxy entries and the delayed proxy queue, per-device parameter
// blocks, and the per-environment tables a family (ARP) fills in
// (net/core/neighbour.cpp).
#pragma once

#include <kavix/types.h>
#include <kavix/list.h>
#include <kavix/spinlock.h>
#include <kavix/timer.h>
#include <kavix/skbuff.h>
#include <kavix/netdevice.h>
#include <kavix/neighbour.h>
#include <kavix/jiffies.h>
#include <kavix/seqlock.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <asm/atomic.h>
#include <net/net_namespace.h>

#define NUD_IN_TIMER (NUD_INCOMPLETE | NUD_REACHABLE | NUD_DELAY | NUD_PROBE)
#define NUD_VALID (NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE | NUD_PROBE | NUD_STALE | NUD_DELAY)
#define NUD_CONNECTED (NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE)
static_assert(NUD_IN_TIMER == 0x1b && NUD_VALID == 0xde && NUD_CONNECTED == 0xc2);

// Update flags of neigh_update.
#define NEIGH_UPDATE_F_OVERRIDE 0x00000001
#define NEIGH_UPDATE_F_WEAK_OVERRIDE 0x00000002
#define NEIGH_UPDATE_F_OVERRIDE_ISROUTER 0x00000004
#define NEIGH_UPDATE_F_ISROUTER 0x40000000
#define NEIGH_UPDATE_F_ADMIN 0x80000000

struct ctl_table_header;
struct ctl_table;
struct seq_file;
struct ve_struct;
struct user_beancounter;
struct proc_dir_entry;

struct neigh_parms {
	struct net_device *dev; // holds a reference (null: the default block)
	struct neigh_parms *next;
	int (*neigh_setup)(struct neighbour *neigh);
	void (*neigh_cleanup)(struct neighbour *neigh);
	struct neigh_table *tbl;
	void *sysctl_table;
	int dead;
	atomic_t refcnt;
	int base_reachable_time;
	int retrans_time;
	int gc_stale_time;
	int reachable_time;
	int delay_first_probe_time;
	int unres_qlen;
	int ucast_solicit;
	int app_solicit;
	int mcast_solicit;
	int anycast_delay;
	int proxy_delay;
	int proxy_qlen;
	int locktime;
};

struct neigh_statistics {
	unsigned long allocs;
	unsigned long destroys;
	unsigned long hash_grows;
	unsigned long res_failed;
	unsigned long lookups;
	unsigned long hits;
	unsigned long rcv_probes_mcast;
	unsigned long rcv_probes_ucast;
	unsigned long periodic_gc_runs;
	unsigned long forced_gc_runs;
};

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

struct pneigh_entry {
	struct pneigh_entry *next;
	struct net_device *dev; // null: every device
	u8 flags;
	u8 key[0];
};

// Where a proxied request waits: its processing time and whether it was
// queued here (the family answers those at once when they come back).
struct neighbour_cb {
	unsigned long sched_next;
	unsigned int flags;
};
#define LOCALLY_ENQUEUED 0x1
#define NEIGH_CB(skb) ((struct neighbour_cb *)(skb)->control_block)

#define PNEIGH_HASHMASK 0xF

struct neigh_table {
	struct neigh_table *next;
	int family;
	int entry_size;
	int key_len;
	u32 (*hash)(const void *pkey, const struct net_device *dev, u32 rnd);
	int (*constructor)(struct neighbour *neigh);
	int (*pconstructor)(struct pneigh_entry *pneigh);
	void (*pdestructor)(struct pneigh_entry *pneigh);
	void (*proxy_redo)(struct sk_buff *skb);
	const char *id;
	struct neigh_parms parms;
	// gc_interval and the thresholds follow the default block: its sysctl
	// directory reaches them from there.
	int gc_interval;
	int gc_thresh1;
	int gc_thresh2;
	int gc_thresh3;
	unsigned long last_flush;
	struct timer_list gc_timer;
	struct timer_list proxy_timer;
	struct sk_buff_head proxy_queue;
	atomic_t entries;
	rwlock_t lock; // guards the hashes, the blocks and the thresholds
	unsigned long last_rand;
	struct ve_struct *owner_env;
	struct user_beancounter *owner_ub;
	struct kmem_cache *kmem_cachep;
	struct neigh_statistics *stats; // per CPU
	struct neighbour **hash_buckets;
	unsigned int hash_mask;
	u32 hash_rnd;
	unsigned int hash_chain_gc;
	struct pneigh_entry **phash_buckets;
	struct proc_dir_entry *pde;
};

KAPI int neigh_table_init(struct neigh_table *tbl);
KAPI int neigh_table_clear(struct neigh_table *tbl);
KAPI struct neigh_parms *neigh_parms_alloc(struct net_device *dev, struct neigh_table *tbl);
KAPI void neigh_parms_release(struct neigh_table *tbl, struct neigh_parms *parms);
KAPI unsigned long neigh_rand_reach_time(unsigned long base);
KAPI int neigh_sysctl_register(struct net_device *dev, struct neigh_parms *p, int p_id, int pdev_id,
			       const char *p_name, void *handler, void *strategy);
KAPI void neigh_sysctl_unregister(struct neigh_parms *p);

KAPI struct neighbour *neigh_lookup(struct neigh_table *tbl, const void *pkey, struct net_device *dev);
KAPI struct neighbour *neigh_lookup_nodev(struct neigh_table *tbl, const void *pkey);
KAPI struct neighbour *neigh_create(struct neigh_table *tbl, const void *pkey, struct net_device *dev);
KAPI struct neighbour *neigh_event_ns(struct neigh_table *tbl, const u8 *lladdr, const void *saddr,
				      struct net_device *dev);
KAPI [[nodiscard]] int neigh_update(struct neighbour *neigh, const u8 *lladdr, u8 state, u32 flags);
KAPI int __neigh_event_send(struct neighbour *neigh, struct sk_buff *skb);
KAPI void neigh_destroy(struct neighbour *neigh);
KAPI void neigh_changeaddr(struct neigh_table *tbl, struct net_device *dev);
KAPI int neigh_ifdown(struct neigh_table *tbl, struct net_device *dev);
KAPI void neigh_for_each(struct neigh_table *tbl, void (*cb)(struct neighbour *, void *), void *cookie);
KAPI void __neigh_for_each_release(struct neigh_table *tbl, int (*cb)(struct neighbour *));
KAPI int neigh_resolve_output(struct sk_buff *skb);
KAPI int neigh_connected_output(struct sk_buff *skb);
KAPI int neigh_compat_output(struct sk_buff *skb);
KAPI int neigh_blackhole(struct sk_buff *skb);

KAPI struct pneigh_entry *pneigh_lookup(struct neigh_table *tbl, const void *pkey, struct net_device *dev,
					int creat);
KAPI int pneigh_delete(struct neigh_table *tbl, const void *pkey, struct net_device *dev);
KAPI void pneigh_enqueue(struct neigh_table *tbl, struct neigh_parms *p, struct sk_buff *skb);

// Iteration for the families' /proc files: the entries bucket by bucket,
// then (unless NEIGH_SEQ_NEIGH_ONLY) the proxy entries. The table's read
// lock is held from start to stop. The seq file's private record begins
// with this state.
#define NEIGH_SEQ_NEIGH_ONLY 0x00000001
#define NEIGH_SEQ_IS_PNEIGH 0x00000002
#define NEIGH_SEQ_SKIP_NOARP 0x00000004
struct neigh_seq_state : seq_net_private {
	struct neigh_table *tbl;
	unsigned int bucket;
	unsigned int flags;
};
KAPI void *neigh_seq_start(struct seq_file *seq, loff_t *pos, struct neigh_table *tbl, unsigned int flags);
KAPI void *neigh_seq_next(struct seq_file *seq, void *v, loff_t *pos);
KAPI void neigh_seq_stop(struct seq_file *seq, void *v);

static inline struct neighbour *neigh_clone(struct neighbour *neigh)
{
	if (neigh)
		atomic_inc(&neigh->refcnt);
	return neigh;
}
#define neigh_hold(n) atomic_inc(&(n)->refcnt)

static inline void neigh_release(struct neighbour *neigh)
{
	if (atomic_dec_and_test(&neigh->refcnt))
		neigh_destroy(neigh);
}

static inline struct neigh_parms *neigh_parms_clone(struct neigh_parms *parms)
{
	atomic_inc(&parms->refcnt);
	return parms;
}

static inline void neigh_parms_put(struct neigh_parms *parms)
{
	if (atomic_dec_and_test(&parms->refcnt))
		kfree(parms);
}

static inline void neigh_confirm(struct neighbour *neigh)
{
	if (neigh)
		neigh->confirmed = jiffies;
}

// Resolution before a send: 0 when the packet may go now.
static inline int neigh_event_send(struct neighbour *neigh, struct sk_buff *skb)
{
	neigh->used = jiffies;
	if (!(neigh->state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE)))
		return __neigh_event_send(neigh, skb);
	return 0;
}

// A packet through a route's cached link-layer header.
static inline int neigh_hh_output(struct hh_cache *hh, struct sk_buff *skb)
{
	unsigned seq, hh_len;
	do {
		seq = read_seqbegin(&hh->lock);
		hh_len = hh->len;
		unsigned hh_alen = HH_DATA_ALIGN(hh_len);
		memcpy(skb->data - hh_alen, hh->data, hh_alen);
	} while (read_seqretry(&hh->lock, seq));
	skb_push(skb, hh_len);
	return hh->output(skb);
}
