// What every port table shares: the environment fold of a bucket and the
// range automatic ports are drawn from; and the bind buckets on the
// tables a protocol keeps in an inet_hashinfo.
#include <net/inet_hashtables.h>
#include <net/tcp_conn.h>
#include <kavix/slab.h>
#include <kavix/ve.h>
#include <kavix/seqlock.h>
#include <kavix/sched.h>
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
