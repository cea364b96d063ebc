// The connection hash tables a transport protocol keeps in one
// inet_hashinfo: established chains with their time-wait chains, the bind
// buckets of its local ports and the listening chains. The protocol owns
// and sizes them; net/ipv4/inet_hashtables.cpp keeps the services every
// family shares on them.
#pragma once

#include <net/inet_sock.h>
#include <net/inet_timewait_sock.h>
#include <kavix/spinlock.h>
#include <kavix/list.h>
#include <kavix/wait.h>
#include <kavix/jhash.h>
#include <asm/atomic.h>

struct kmem_cache;
struct ve_struct;
struct tcp_timewait_sock;

// Owners of one local port in one environment.
struct inet_bind_bucket {
	struct ve_struct *owner_env;
	unsigned short port;
	// 1: every owner allows reuse and none listens; 0: not; -1: made by
	// a connect, which never shares a port with a bind.
	short fast_reuse;
	struct hlist_node node;
	struct hlist_head owners; // full and time-wait socks, by sk_bind_link
};

struct inet_ehash_bucket {
	struct hlist_head chain;   // full sockets
	struct hlist_head twchain; // time-wait sockets
};

struct inet_bind_hashbucket {
	spinlock_t lock;
	struct hlist_head chain __guarded_by(lock);
};

#define INET_LHTABLE_SIZE 32

struct inet_hashinfo {
	// Bucket h is guarded by ehash_locks[h & ehash_locks_mask].
	struct inet_ehash_bucket *ehash;
	rwlock_t *ehash_locks;
	unsigned int ehash_size; // a power of two
	unsigned int ehash_locks_mask;
	struct inet_bind_hashbucket *bhash;
	unsigned int bhash_size; // a power of two
	rwlock_t lhash_lock;
	struct hlist_head listening_hash[INET_LHTABLE_SIZE] __guarded_by(lhash_lock);
	// Walkers that may sleep between listeners count themselves here
	// instead of holding lhash_lock; writers wait on lhash_wait for 0.
	atomic_t lhash_users;
	wait_queue_head_t lhash_wait;
	struct kmem_cache *bind_bucket_cachep;
};

static inline rwlock_t *inet_ehash_lockp(struct inet_hashinfo *h, unsigned int hash)
{
	return &h->ehash_locks[hash & h->ehash_locks_mask];
}
static inline struct inet_ehash_bucket *inet_ehash_head(struct inet_hashinfo *h, unsigned int hash)
{
	return &h->ehash[hash & (h->ehash_size - 1)];
}

static inline unsigned int inet_bhashfn(unsigned short port, const struct ve_struct *ve, unsigned int bhash_size)
{
	return (port + inet_env_fold(ve)) & (bhash_size - 1);
}
static inline unsigned int inet_lhashfn(unsigned short port, const struct ve_struct *ve)
{
	return (port + inet_env_fold(ve)) & (INET_LHTABLE_SIZE - 1);
}

// The listening chains' writer side: lhash_lock for writing (bottom
// halves off) once no walker counts in lhash_users; sleeps until then, so
// only from process context. The unlock wakes the next writer or walker.
KAPI void inet_listen_wlock(struct inet_hashinfo *hashinfo) __acquires(hashinfo->lhash_lock);
KAPI void inet_listen_wunlock(struct inet_hashinfo *hashinfo) __releases(hashinfo->lhash_lock);

class __scoped_capability ListenWriteGuard {
public:
	explicit ListenWriteGuard(struct inet_hashinfo *h) __acquires(h->lhash_lock) : h_(h) { inet_listen_wlock(h); }
	~ListenWriteGuard() __releases() { inet_listen_wunlock(h_); }
	ListenWriteGuard(const ListenWriteGuard &) = delete;
	ListenWriteGuard &operator=(const ListenWriteGuard &) = delete;

private:
	struct inet_hashinfo *h_;
};

// A walker's announcement in lhash_users and its end.
KAPI void inet_listen_walk_begin(struct inet_hashinfo *hashinfo);
KAPI void inet_listen_walk_end(struct inet_hashinfo *hashinfo);

// The secret every established hash starts from: 0 until the first
// socket that can connect is made, then one draw that never changes.
KAPI u32 inet_ehash_secret;
KAPI void build_ehash_secret(void);

// The established hash of an IPv4 4-tuple in environment ve (the local
// port in host order, the foreign one as on the wire), before it is cut
// to a table's size.
static inline unsigned int inet_ehashfn(__be32 laddr, unsigned short lport, __be32 faddr, __be16 fport,
					const struct ve_struct *ve)
{
	return jhash_3words((u32)laddr, (u32)faddr, (u32)lport << 16 | ntohs(fport), inet_ehash_secret) +
	       inet_env_fold(ve);
}

// The bind bucket of (port, environment) in a chain, or null. The chain's
// lock is held.
static inline struct inet_bind_bucket *inet_bind_bucket_find(struct inet_bind_hashbucket *head, unsigned short port,
							     const struct ve_struct *ve) __requires(head->lock)
{
	struct hlist_node *n;
	hlist_for_each(n, &head->chain) {
		auto *tb = hlist_entry(n, struct inet_bind_bucket, node);
		if (tb->port == port && tb->owner_env == ve)
			return tb;
	}
	return nullptr;
}

KAPI struct inet_bind_bucket *inet_bind_bucket_create(struct kmem_cache *cachep, struct inet_bind_hashbucket *head,
						      unsigned short snum, struct ve_struct *ve)
	__requires(head->lock);
// Frees a bucket its last owner left; one with owners stays.
KAPI void inet_bind_bucket_destroy(struct kmem_cache *cachep, struct inet_bind_bucket *tb);
KAPI void inet_bind_hash(struct sock *sk, struct inet_bind_bucket *tb, unsigned short snum);

// Whether sk may not share the bucket's port: non-zero on a conflict.
KAPI int inet_csk_bind_conflict(struct sock *sk, struct inet_bind_bucket *tb);
// The local port of a bind or listen (0 = any in the local range): 0 with
// sk on the port's bucket, 1 when it is in use or none is free.
KAPI int inet_csk_get_port(struct inet_hashinfo *hashinfo, struct sock *sk, unsigned short snum,
			   int (*bind_conflict)(struct sock *sk, struct inet_bind_bucket *tb));
// The end of either family's uniqueness test, under the bucket's lock once
// no live connection has the 4-tuple: the socket takes lport and enters
// the chain.
KAPI void inet_ehash_take(struct sock *sk, struct inet_ehash_bucket *head, unsigned int hash, unsigned short lport);
// After the lock: a time-wait socket taken over (none when tw is null)
// goes to *twp, or is released here when the caller has no use for it.
KAPI void inet_twsk_hand_over(struct inet_timewait_death_row *death_row, struct tcp_timewait_sock *tw,
			      struct tcp_timewait_sock **twp);
// A connecting socket's local port and place in the established table:
// a bound port when no live connection (nor a time-wait one its protocol
// refuses to hand over) has its 4-tuple; otherwise the first free port of
// the local range from a start of the 4-tuple's own, or one that only
// other connects hold, towards other peers. 0 or -EADDRNOTAVAIL.
// The automatic port of a connect, for either family: the search starts
// at port_offset (the family's keyed hash of the destination); check
// tells whether the socket's 4-tuple is free on a port and takes it,
// hash enters a socket whose port is its own.
typedef int (*inet_check_established_fn)(struct inet_timewait_death_row *death_row, struct sock *sk,
					 unsigned short lport, struct tcp_timewait_sock **twp);
typedef void (*inet_hash_fn)(struct inet_hashinfo *hinfo, struct sock *sk);
KAPI [[nodiscard]] int __inet_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk, u32 port_offset,
					   inet_check_established_fn check, inet_hash_fn hash);
KAPI [[nodiscard]] int inet_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk);
// The best listener of daddr:hnum (host order) on device dif in
// environment ve, with a reference, or none.
KAPI struct sock *__inet_lookup_listener(struct inet_hashinfo *hashinfo, struct ve_struct *ve, __be32 daddr,
					 unsigned short hnum, int dif);
