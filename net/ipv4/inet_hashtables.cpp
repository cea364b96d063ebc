// What every port table shares: the environment fold of a bucket and the
// range automatic ports are drawn from; and on the tables a protocol
// keeps in an inet_hashinfo, the bind buckets, the choice of a local port
// for bind and listen, and the listener lookup.
#include <net/inet_hashtables.h>
#include <net/tcp_conn.h>
#include <kavix/slab.h>
#include <kavix/ve.h>
#include <kavix/seqlock.h>
#include <kavix/sched.h>
#include <kavix/random32.h>
#include "internal.h"

KAPI unsigned inet_env_fold(const struct ve_struct *ve)
{
	u32 e = ve ? ve->veid : 0;
	return e ^ (e >> 16);
}

KAPI __no_lock_analysis void inet_listen_wlock(struct inet_hashinfo *hashinfo)
{
	write_lock_bh(&hashinfo->lhash_lock);
	if (likely(!atomic_read(&hashinfo->lhash_users)))
		return;
	DEFINE_WAIT(wait);
	for (;;) {
		prepare_to_wait_exclusive(&hashinfo->lhash_wait, &wait, TASK_UNINTERRUPTIBLE);
		if (!atomic_read(&hashinfo->lhash_users))
			break;
		write_unlock_bh(&hashinfo->lhash_lock);
		schedule();
		write_lock_bh(&hashinfo->lhash_lock);
	}
	finish_wait(&hashinfo->lhash_wait, &wait);
}

KAPI __no_lock_analysis void inet_listen_wunlock(struct inet_hashinfo *hashinfo)
{
	write_unlock_bh(&hashinfo->lhash_lock);
	wake_up(&hashinfo->lhash_wait);
}

// The count rises under the lock, so a writer inside sees it only once
// it has left; the last walker out lets the writers in.
KAPI void inet_listen_walk_begin(struct inet_hashinfo *hashinfo)
{
	ReadBhGuard g(&hashinfo->lhash_lock);
	atomic_inc(&hashinfo->lhash_users);
}

KAPI void inet_listen_walk_end(struct inet_hashinfo *hashinfo)
{
	if (atomic_dec_and_test(&hashinfo->lhash_users))
		wake_up(&hashinfo->lhash_wait);
}

int sysctl_local_port_range[2] = {32768, 61000};
static DEFINE_SEQLOCK(sysctl_port_range_lock);

void set_local_port_range(const int range[2])
{
	write_seqlock(&sysctl_port_range_lock);
	sysctl_local_port_range[0] = range[0];
	sysctl_local_port_range[1] = range[1];
	write_sequnlock(&sysctl_port_range_lock);
}

KAPI void inet_get_local_port_range(int *low, int *high)
{
	unsigned seq;
	do {
		seq = read_seqbegin(&sysctl_port_range_lock);
		*low = sysctl_local_port_range[0];
		*high = sysctl_local_port_range[1];
	} while (read_seqretry(&sysctl_port_range_lock, seq));
}

// ---- the services on a protocol's inet_hashinfo ----

u32 inet_ehash_secret;

KAPI struct inet_bind_bucket *inet_bind_bucket_create(struct kmem_cache *cachep, struct inet_bind_hashbucket *head,
						      unsigned short snum, struct ve_struct *ve)
{
	auto *tb = static_cast<struct inet_bind_bucket *>(kmem_cache_alloc(cachep, GFP_ATOMIC));
	if (tb) {
		tb->owner_env = ve;
		tb->port = snum;
		tb->fast_reuse = 0;
		INIT_HLIST_HEAD(&tb->owners);
		hlist_add_head(&tb->node, &head->chain);
	}
	return tb;
}

KAPI void inet_bind_bucket_destroy(struct kmem_cache *cachep, struct inet_bind_bucket *tb)
{
	if (hlist_empty(&tb->owners)) {
		hlist_del(&tb->node);
		kmem_cache_free(cachep, tb);
	}
}

KAPI void inet_bind_hash(struct sock *sk, struct inet_bind_bucket *tb, unsigned short snum)
{
	inet_sk(sk)->num = snum;
	hlist_add_head(&sk->sk_bind_link, &tb->owners);
	inet_csk(sk)->icsk_bind_hash = tb;
}

// ---- local ports for bind and listen ----

namespace {

// A time-wait owner keeps the local address its full socket was bound to.
__be32 owner_rcv_saddr(struct sock_common *sc)
{
	if (sc->sk_state == TCP_TIME_WAIT)
		return tcp_twsk(sc)->tw_rcv_saddr;
	return inet_sk(static_cast<struct sock *>(sc))->rcv_saddr;
}

bool shares_freely(const struct sock *sk) { return sk->sk_reuse && sk->sk_state != TCP_LISTEN; }

// The socket joins the bucket (made here when there is none yet); the
// bucket stays open to reuse only while every owner allows it and none
// listens.
int bind_bucket_join(struct inet_hashinfo *hashinfo, struct inet_bind_hashbucket *head, struct inet_bind_bucket *tb,
		     struct sock *sk, unsigned short snum) __requires(head->lock)
{
	if (!tb && !(tb = inet_bind_bucket_create(hashinfo->bind_bucket_cachep, head, snum, sk->sk_owner_env)))
		return 1;
	if (hlist_empty(&tb->owners))
		tb->fast_reuse = shares_freely(sk) ? 1 : 0;
	else if (!shares_freely(sk))
		tb->fast_reuse = 0;
	if (!inet_csk(sk)->icsk_bind_hash)
		inet_bind_hash(sk, tb, snum);
	CONN_ASSERT(inet_csk(sk)->icsk_bind_hash == tb);
	return 0;
}

} // namespace

// All owners of a bucket are of its environment: none is compared here.
KAPI int inet_csk_bind_conflict(struct sock *sk, struct inet_bind_bucket *tb)
{
	__be32 addr = inet_sk(sk)->rcv_saddr;
	struct hlist_node *n;
	hlist_for_each(n, &tb->owners) {
		struct sock_common *o = hlist_entry(n, struct sock_common, sk_bind_link);
		if (o == sk)
			continue;
		if (sk->sk_bound_ifindex && o->sk_bound_ifindex && sk->sk_bound_ifindex != o->sk_bound_ifindex)
			continue;
		if (sk->sk_reuse && o->sk_reuse && o->sk_state != TCP_LISTEN)
			continue;
		__be32 other = owner_rcv_saddr(o);
		if (!addr || !other || addr == other)
			return 1;
	}
	return 0;
}

// A reuse value above 1 is the kernel's own request (the option stores
// only 0 or 1) and skips every test.
KAPI int inet_csk_get_port(struct inet_hashinfo *hashinfo, struct sock *sk, unsigned short snum,
			   int (*bind_conflict)(struct sock *sk, struct inet_bind_bucket *tb))
{
	struct ve_struct *ve = sk->sk_owner_env;
	if (!snum) {
		int low, high;
		inet_get_local_port_range(&low, &high);
		int remaining = high - low + 1;
		int rover = (int)(random32() % (u32)remaining) + low;
		for (int i = 0; i < remaining; i++, rover = rover == high ? low : rover + 1) {
			auto port = (unsigned short)rover;
			struct inet_bind_hashbucket *head =
				&hashinfo->bhash[inet_bhashfn(port, ve, hashinfo->bhash_size)];
			SpinBhGuard g(&head->lock);
			if (!inet_bind_bucket_find(head, port, ve))
				return bind_bucket_join(hashinfo, head, nullptr, sk, port);
		}
		return 1;
	}
	struct inet_bind_hashbucket *head = &hashinfo->bhash[inet_bhashfn(snum, ve, hashinfo->bhash_size)];
	SpinBhGuard g(&head->lock);
	struct inet_bind_bucket *tb = inet_bind_bucket_find(head, snum, ve);
	if (tb && !hlist_empty(&tb->owners) && sk->sk_reuse <= 1 && !(tb->fast_reuse > 0 && shares_freely(sk)) &&
	    bind_conflict(sk, tb))
		return 1;
	return bind_bucket_join(hashinfo, head, tb, sk, snum);
}

// ---- listeners ----

// The common case, one socket in the port's chain that takes any device,
// is answered without scoring. Otherwise an IPv4 socket scores 1 (an IPv6
// one 0), a matching bound address or device 2 more each.
KAPI struct sock *__inet_lookup_listener(struct inet_hashinfo *hashinfo, struct ve_struct *ve, __be32 daddr,
					 unsigned short hnum, int dif)
{
	struct sock *result = nullptr;
	ReadBhGuard g(&hashinfo->lhash_lock);
	struct hlist_head *chain = &hashinfo->listening_hash[inet_lhashfn(hnum, ve)];
	struct hlist_node *n = chain->first;
	if (!n)
		return nullptr;
	if (!n->next) {
		auto *sk = static_cast<struct sock *>(hlist_entry(n, struct sock_common, sk_hash_link));
		struct inet_sock *inet = inet_sk(sk);
		if (inet->num == hnum && sk->sk_owner_env == ve && (!inet->rcv_saddr || inet->rcv_saddr == daddr) &&
		    !sk->sk_bound_ifindex) {
			sock_hold(sk);
			return sk;
		}
	}
	int best = -1;
	for (; n; n = n->next) {
		auto *sk = static_cast<struct sock *>(hlist_entry(n, struct sock_common, sk_hash_link));
		struct inet_sock *inet = inet_sk(sk);
		if (inet->num != hnum || sk->sk_owner_env != ve)
			continue;
		int score = sk->sk_family == PF_INET ? 1 : 0;
		if (inet->rcv_saddr) {
			if (inet->rcv_saddr != daddr)
				continue;
			score += 2;
		}
		if (sk->sk_bound_ifindex) {
			if (sk->sk_bound_ifindex != dif)
				continue;
			score += 2;
		}
		if (score > best) {
			best = score;
			result = sk;
			if (score == 5)
				break;
		}
	}
	if (result)
		sock_hold(result);
	return result;
}
