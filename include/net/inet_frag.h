// The fragment-queue engine: per protocol, a hashed and LRU-ordered set of
// reassembly queues with reference counts, a time-out per queue, memory
// accounting with eviction between two thresholds, and a hash seed drawn
// again every secret interval. The protocol gives the key, the hash and
// the match, and the queue record, which begins with inet_frag_queue.
#pragma once

#include <kavix/types.h>
#include <kavix/list.h>
#include <kavix/spinlock.h>
#include <kavix/timer.h>
#include <asm/atomic.h>

struct sk_buff;
struct ve_struct;

// Queue flags.
enum : u8 { LAST_IN = 1, FIRST_IN = 2, COMPLETE = 4 }; // COMPLETE: out of the chain and the LRU list

struct inet_frag_queue {
	struct hlist_node list;
	struct list_head lru_list;
	spinlock_t lock;
	atomic_t refcnt;
	struct timer_list timer;
	struct sk_buff *fragments; // in offset order, linked by next
	s64 stamp;		   // of the last fragment
	int len;		   // the datagram's end once known, else the highest seen
	int meat;		   // data bytes held
	u8 last_in;
	struct ve_struct *owner_ve; // the environment the first fragment came in for
};

// Changed through sysctl; the engine reads it at each use.
struct inet_frags_ctl {
	int high_thresh; // bytes
	int low_thresh;
	int timeout; // ticks
	int secret_interval;
};

constexpr int INETFRAGS_HASHSZ = 64;

struct inet_frags {
	struct list_head lru_list; // oldest first
	struct hlist_head hash[INETFRAGS_HASHSZ];
	rwlock_t lock; // chains, LRU list and counts
	u32 rnd;
	int nqueues;
	int qsize; // bytes of one queue record
	atomic_t mem; // queue records plus every queued fragment's truesize
	struct timer_list secret_timer;
	struct inet_frags_ctl *ctl;
	unsigned int (*hashfn)(struct inet_frag_queue *q);
	void (*constructor)(struct inet_frag_queue *q, void *key);
	void (*destructor)(struct inet_frag_queue *q); // may be null
	void (*skb_free)(struct sk_buff *skb);       // may be null
	int (*match)(struct inet_frag_queue *q, void *key);
	void (*frag_expire)(unsigned long q);
};

KAPI void inet_frags_init(struct inet_frags *f);
KAPI void inet_frags_fini(struct inet_frags *f);
// Found or made, with a reference for the caller; null when memory is short.
KAPI struct inet_frag_queue *inet_frag_find(struct inet_frags *f, void *key, unsigned int hash);
// The caller holds the queue's lock and a reference.
KAPI void inet_frag_kill(struct inet_frag_queue *q, struct inet_frags *f);
KAPI void inet_frag_destroy(struct inet_frag_queue *q, struct inet_frags *f, int *work);
KAPI int inet_frag_evictor(struct inet_frags *f);
KAPI void inet_frag_secret_rebuild(unsigned long f);

static inline void inet_frag_put(struct inet_frag_queue *q, struct inet_frags *f)
{
	if (atomic_dec_and_test(&q->refcnt))
		inet_frag_destroy(q, f, nullptr);
}
