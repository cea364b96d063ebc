// The fragment-queue engine. Lookups run in parallel under the read lock;
// creation searches again under the write lock, so that two processors
// given the first pieces of one datagram at once still make one queue.
// The lock order is a queue's lock, then the engine's: killing a queue
// unlinks it under the write lock while its own lock is held.
#include <net/inet_frag.h>
#include <kavix/skbuff.h>
#include <kavix/slab.h>
#include <kavix/mm.h>
#include <kavix/jiffies.h>
#include <kavix/random.h>
#include <kavix/printk.h>
#include <kavix/sched.h>

// Keeps reassembly queues in a hash table, finds or creates one by key, and charges their memory
// to a shared counter. inet_frag_find falls through to an allocation and then to inet_frag_intern,
// which links the new queue or yields to one already there. A linked queue carries one reference
// for the table, one for its pending timer and one for each user; inet_frag_kill drops the first
// two, and inet_frag_destroy runs after the last is gone. COMPLETE marks a queue that is off the
// table and must be set before destruction. A periodic timer draws a new hash key and moves the
// queues to match.
KAPI void inet_frag_secret_rebuild(unsigned long data)
{
	auto *f = (struct inet_frags *)data;
	unsigned long now = jiffies;
	{
		WriteGuard g(&f->lock);
		// The key and the buckets change within one write section, so no lookup walks a half-moved
		// table.
		get_random_bytes(&f->rnd, sizeof(f->rnd));
		for (int i = 0; i < INETFRAGS_HASHSZ; i++) {
			struct inet_frag_queue *q;
			struct hlist_node *p, *n;
			hlist_for_each_entry_safe(q, p, n, &f->hash[i], list)
			{
				// A queue moved from bucket 3 to bucket 9 is met again at 9, where its hash equals
				// i and it stays put.
				unsigned int h = f->hashfn(q);
				if (h != (unsigned int)i) {
					hlist_del(&q->list);
					hlist_add_head(&q->list, &f->hash[h]);
				}
			}
		}
	}
	mod_timer(&f->secret_timer, now + (unsigned long)f->ctl->secret_interval);
}

KAPI void inet_frags_init(struct inet_frags *f)
{
	for (auto &h : f->hash)
		INIT_HLIST_HEAD(&h);
	INIT_LIST_HEAD(&f->lru_list);
	rwlock_init(&f->lock);
	f->rnd = (u32)((num_physpages ^ (num_physpages >> 7)) ^ (jiffies ^ (jiffies >> 6)));
	f->nqueues = 0;
	atomic_set(&f->mem, 0);
	setup_timer(&f->secret_timer, inet_frag_secret_rebuild, (unsigned long)f);
	// f->ctl is read here, so the caller must have set it before init.
	f->secret_timer.expires = jiffies + (unsigned long)f->ctl->secret_interval;
	add_timer(&f->secret_timer);
}

KAPI void inet_frags_fini(struct inet_frags *f) { del_timer(&f->secret_timer); }

static void fq_unlink(struct inet_frag_queue *fq, struct inet_frags *f)
{
	WriteGuard g(&f->lock);
	hlist_del(&fq->list);
	list_del(&fq->lru_list);
	f->nqueues--;
}

KAPI void inet_frag_kill(struct inet_frag_queue *fq, struct inet_frags *f)
{
	// The timer's reference is dropped only if the timer was still pending. The caller needs a
	// reference of its own, because neither decrement here tests for zero.
	if (del_timer(&fq->timer))
		atomic_dec(&fq->refcnt);
	// A second kill finds the bit set and neither unlinks nor drops the table's reference again.
	if (!(fq->last_in & COMPLETE)) {
		fq_unlink(fq, f);
		atomic_dec(&fq->refcnt);
		fq->last_in |= COMPLETE;
	}
}

static void frag_kfree_skb(struct inet_frags *f, struct sk_buff *skb, int *work)
{
	if (work)
		*work -= (int)skb->truesize;
	atomic_sub((int)skb->truesize, &f->mem);
	if (f->skb_free)
		f->skb_free(skb);
	kfree_skb(skb);
}

static void frag_assert(bool ok, const char *what, int line)
{
	if (!ok)
		printk(KERN_ERR "KERNEL: assertion (%s) failed at %s (%d)\n", what, __FILE__, line);
}

KAPI void inet_frag_destroy(struct inet_frag_queue *q, struct inet_frags *f, int *work)
{
	frag_assert(q->last_in & COMPLETE, "q->last_in & COMPLETE", __LINE__);
	// The timer is deleted while the argument is evaluated, so this happens whether or not the
	// check fails. A pending timer would still hold a reference.
	frag_assert(del_timer(&q->timer) == 0, "del_timer(&q->timer) == 0", __LINE__);
	for (struct sk_buff *fp = q->fragments, *n; fp; fp = n) {
		// The link is read first because fp is gone after the call.
		n = fp->next;
		frag_kfree_skb(f, fp, work);
	}
	if (work)
		*work -= f->qsize;
	atomic_sub(f->qsize, &f->mem);
	if (f->destructor)
		f->destructor(q);
	kfree(q);
}

KAPI int inet_frag_evictor(struct inet_frags *f)
{
	int evicted = 0;
	// The bytes to give back: with 300000 charged and a low mark of 200000, work starts at 100000.
	int work = atomic_read(&f->mem) - f->ctl->low_thresh;
	while (work > 0) {
		struct inet_frag_queue *q;
		{
			ReadGuard g(&f->lock);
			if (list_empty(&f->lru_list))
				break;
			// New queues join at the tail, so eviction takes the other end. The reference, taken
			// under the lock, keeps the queue alive once the lock is released.
			q = list_entry(f->lru_list.next, struct inet_frag_queue, lru_list);
			atomic_inc(&q->refcnt);
		}
		spin_lock(&q->lock);
		if (!(q->last_in & COMPLETE))
			inet_frag_kill(q, f);
		spin_unlock(&q->lock);
		// Only destruction lowers work. A queue that someone else still holds is unlinked but
		// stays charged, and the loop goes on to the next.
		if (atomic_dec_and_test(&q->refcnt))
			inet_frag_destroy(q, f, &work);
		evicted++;
	}
	return evicted;
}

static struct inet_frag_queue *inet_frag_intern(struct inet_frag_queue *qp_in, struct inet_frags *f, void *key,
						unsigned int hash)
{
	struct inet_frag_queue *found = nullptr;
	{
		WriteGuard g(&f->lock);
		// Another processor may have made the queue for this key meanwhile.
		struct inet_frag_queue *qp;
		struct hlist_node *n;
		hlist_for_each_entry(qp, n, &f->hash[hash], list)
		{
			if (f->match(qp, key)) {
				atomic_inc(&qp->refcnt);
				found = qp;
				break;
			}
		}
		if (!found) {
			// mod_timer returns 0 for a timer that was idle, so the timer gains its reference
			// here. With the one from allocation and the table's below, a new queue leaves with
			// three.
			if (!mod_timer(&qp_in->timer, jiffies + (unsigned long)f->ctl->timeout))
				atomic_inc(&qp_in->refcnt);
			atomic_inc(&qp_in->refcnt);
			hlist_add_head(&qp_in->list, &f->hash[hash]);
			list_add_tail(&qp_in->lru_list, &f->lru_list);
			f->nqueues++;
			return qp_in;
		}
	}
	// The new one never held a timer: its only reference goes.
	qp_in->last_in |= COMPLETE;
	inet_frag_put(qp_in, f);
	return found;
}

static struct inet_frag_queue *inet_frag_alloc(struct inet_frags *f, void *key)
{
	// qsize covers the protocol's whole structure, with the common queue at its start.
	auto *q = (struct inet_frag_queue *)kzalloc((size_t)f->qsize, GFP_ATOMIC);
	if (!q)
		return nullptr;
	f->constructor(q, key);
	atomic_add(f->qsize, &f->mem);
	setup_timer(&q->timer, f->frag_expire, (unsigned long)q);
	spin_lock_init(&q->lock);
	atomic_set(&q->refcnt, 1);
	q->owner_ve = get_exec_env();
	return q;
}

static struct inet_frag_queue *inet_frag_create(struct inet_frags *f, void *key, unsigned int hash)
{
	struct inet_frag_queue *q = inet_frag_alloc(f, key);
	return q ? inet_frag_intern(q, f, key, hash) : nullptr;
}

KAPI struct inet_frag_queue *inet_frag_find(struct inet_frags *f, void *key, unsigned int hash)
{
	{
		ReadGuard g(&f->lock);
		struct inet_frag_queue *q;
		struct hlist_node *n;
		hlist_for_each_entry(q, n, &f->hash[hash], list)
		{
			if (f->match(q, key)) {
				// Taken before the read lock is released; otherwise the queue could be killed and
				// freed before the caller uses it.
				atomic_inc(&q->refcnt);
				return q;
			}
		}
	}
	return inet_frag_create(f, key, hash);
}
