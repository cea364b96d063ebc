// What every port table shares: the environment fold of a bucket and the
// range automatic ports are drawn from; and on the tables a protocol
// keeps in an inet_hashinfo, the bind buckets, the choice of a local port
// for bind and listen or for a connect, and the listener lookup.
#include <net/inet_hashtables.h>
#include <net/tcp_conn.h>
#include <kavix/slab.h>
#include <kavix/ve.h>
#include <kavix/seqlock.h>
#include <kavix/sched.h>
#include <kavix/random32.h>
#include <kavix/random.h>
#include <kavix/errno.h>
#include <asm/byteorder.h>
#include <net/tcp.h>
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

// ---- local ports for connect ----

namespace {

unsigned int connect_hint; // where the next automatic search starts; a race only shifts it

bool tuple_match(struct sock_common *sc, __be32 faddr, __be16 fport, __be32 laddr, unsigned short lport, int dif,
		 const struct ve_struct *ve)
{
	if (sc->sk_state == TCP_TIME_WAIT) {
		struct tcp_timewait_sock *tw = tcp_twsk(sc);
		return tw->tw_daddr == faddr && tw->tw_rcv_saddr == laddr && tw->tw_dport == fport &&
		       tw->tw_num == lport && tw->tw_owner_env == ve &&
		       (!tw->sk_bound_ifindex || tw->sk_bound_ifindex == dif);
	}
	auto *sk = static_cast<struct sock *>(sc);
	struct inet_sock *inet = inet_sk(sk);
	return inet->peer_addr == faddr && inet->rcv_saddr == laddr && inet->dport == fport && inet->num == lport &&
	       sk->sk_owner_env == ve && (!sk->sk_bound_ifindex || sk->sk_bound_ifindex == dif);
}

// The socket enters the established table under its 4-tuple's hash.
void inet_hash_established(struct inet_hashinfo *hinfo, struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);
	unsigned int hash =
		inet_ehashfn(inet->rcv_saddr, inet->num, inet->peer_addr, inet->dport, sk->sk_owner_env) &
		(hinfo->ehash_size - 1);
	CONN_ASSERT(sk_unhashed(sk));
	sk->sk_hash = hash;
	WriteBhGuard g(inet_ehash_lockp(hinfo, hash));
	sk_add_node(sk, &inet_ehash_head(hinfo, hash)->chain);
	sk->sk_prot->inuse_add(sk->sk_prot, 1);
}

KAPI void inet_ehash_take(struct sock *sk, struct inet_ehash_bucket *head, unsigned int hash, unsigned short lport)
{
	struct inet_sock *inet = inet_sk(sk);
	inet->num = lport;
	inet->sport = htons(lport);
	CONN_ASSERT(sk_unhashed(sk));
	sk->sk_hash = hash;
	sk_add_node(sk, &head->chain);
	sk->sk_prot->inuse_add(sk->sk_prot, 1);
}

KAPI void inet_twsk_hand_over(struct inet_timewait_death_row *death_row, struct tcp_timewait_sock *tw,
			      struct tcp_timewait_sock **twp)
{
	if (!tw)
		return;
	tcp_count(TWRecycled);
	if (twp) {
		*twp = tw;
	} else {
		inet_twsk_deschedule(tw, death_row);
		tcp_tw_put(tw);
	}
}

// Whether sk may connect from lport: no live connection of its 4-tuple,
// and a time-wait one only when its protocol hands it over. When unique,
// the socket takes the port and enters the established table; a time-wait
// socket taken over goes to *twp, or is released here.
int __inet_check_established(struct inet_timewait_death_row *death_row, struct sock *sk, unsigned short lport,
			     struct tcp_timewait_sock **twp)
{
	struct inet_hashinfo *hinfo = death_row->hashinfo;
	struct inet_sock *inet = inet_sk(sk);
	struct ve_struct *ve = sk->sk_owner_env;
	int dif = sk->sk_bound_ifindex;
	unsigned int hash =
		inet_ehashfn(inet->rcv_saddr, lport, inet->peer_addr, inet->dport, ve) & (hinfo->ehash_size - 1);
	struct inet_ehash_bucket *head = inet_ehash_head(hinfo, hash);
	struct tcp_timewait_sock *tw = nullptr;
	{
		WriteBhGuard g(inet_ehash_lockp(hinfo, hash));
		struct hlist_node *n;
		hlist_for_each(n, &head->twchain) {
			struct sock_common *sc = hlist_entry(n, struct sock_common, sk_hash_link);
			if (!tuple_match(sc, inet->peer_addr, inet->dport, inet->rcv_saddr, lport, dif, ve))
				continue;
			if (!sk->sk_prot->twsk_prot->twsk_unique(sk, tcp_twsk(sc), twp != nullptr))
				return -EADDRNOTAVAIL;
			tw = tcp_twsk(sc);
			break;
		}
		hlist_for_each(n, &head->chain) {
			struct sock_common *sc = hlist_entry(n, struct sock_common, sk_hash_link);
			if (tuple_match(sc, inet->peer_addr, inet->dport, inet->rcv_saddr, lport, dif, ve)) {
				if (tw)
					tcp_tw_put(tw); // the take-over test's
				return -EADDRNOTAVAIL;
			}
		}
		inet_ehash_take(sk, head, hash, lport);
	}
	inet_twsk_hand_over(death_row, tw, twp);
	return 0;
}

enum class port_try { next, taken, failed };

// One candidate of the automatic search, under its bind head's lock. A
// port some socket bound stays its own; one a connect made is shared
// with connections whose 4-tuple differs.
port_try try_port(struct inet_timewait_death_row *death_row, struct sock *sk, unsigned short port,
		  struct tcp_timewait_sock **tw, inet_check_established_fn check, inet_hash_fn hash)
{
	struct inet_hashinfo *hinfo = death_row->hashinfo;
	struct ve_struct *ve = sk->sk_owner_env;
	struct inet_bind_hashbucket *head = &hinfo->bhash[inet_bhashfn(port, ve, hinfo->bhash_size)];
	SpinBhGuard g(&head->lock);
	struct inet_bind_bucket *tb = inet_bind_bucket_find(head, port, ve);
	if (tb) {
		CONN_ASSERT(!hlist_empty(&tb->owners));
		if (tb->fast_reuse >= 0 || check(death_row, sk, port, tw))
			return port_try::next;
	} else {
		tb = inet_bind_bucket_create(hinfo->bind_bucket_cachep, head, port, ve);
		if (!tb)
			return port_try::failed;
		tb->fast_reuse = -1;
	}
	inet_bind_hash(sk, tb, port);
	if (sk_unhashed(sk)) {
		inet_sk(sk)->sport = htons(port);
		hash(hinfo, sk);
	}
	return port_try::taken;
}

} // namespace

KAPI int __inet_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk, u32 port_offset,
			     inet_check_established_fn check, inet_hash_fn hash)
{
	struct inet_hashinfo *hinfo = death_row->hashinfo;
	struct inet_sock *inet = inet_sk(sk);
	if (unsigned short snum = inet->num) {
		struct inet_bind_bucket *tb = inet_csk(sk)->icsk_bind_hash;
		struct inet_bind_hashbucket *head = &hinfo->bhash[inet_bhashfn(snum, sk->sk_owner_env, hinfo->bhash_size)];
		{
			SpinBhGuard g(&head->lock);
			if (tb->owners.first == &sk->sk_bind_link && !sk->sk_bind_link.next) {
				hash(hinfo, sk);
				return 0;
			}
		}
		return check(death_row, sk, snum, nullptr);
	}

	int low, high;
	inet_get_local_port_range(&low, &high);
	unsigned int range = (unsigned int)(high - low + 1);
	unsigned int offset = connect_hint + port_offset;
	for (unsigned int i = 1; i <= range; i++) {
		auto port = (unsigned short)(low + (i + offset) % range);
		struct tcp_timewait_sock *tw = nullptr;
		port_try r = try_port(death_row, sk, port, &tw, check, hash);
		if (r == port_try::failed)
			break;
		if (r == port_try::next)
			continue;
		connect_hint += i;
		if (tw) {
			inet_twsk_deschedule(tw, death_row);
			tcp_tw_put(tw);
		}
		return 0;
	}
	return -EADDRNOTAVAIL;
}

KAPI int inet_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);
	// Each destination starts its search somewhere of its own, so one
	// peer's connects learn nothing of the ports used towards another.
	return __inet_hash_connect(death_row, sk,
				   secure_ipv4_port_ephemeral((u32)inet->rcv_saddr, (u32)inet->peer_addr, inet->dport),
				   __inet_check_established, inet_hash_established);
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
