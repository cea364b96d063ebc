// The neighbour tables: the generic engine under ARP. A table hashes
// entries by protocol address and device, grows its hash, collects idle
// entries from a periodic timer and by force when full, and holds proxy
// entries and the delayed proxy queue. Each entry runs the resolution
// state machine (incomplete, reachable, stale, delay, probe, failed) on
// its own timer, queues packets while it resolves and builds link-layer
// headers for what it sends. Every environment has its own copy of a
// table; its timers run in the owner's environment. Routing netlink reads
// and changes entries and tables here.
#include <net/neighbour.h>
#include <net/dst.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <kavix/rtnetlink.h>
#include <kavix/netlink_abi.h>
#include <kavix/netdevice.h>
#include <kavix/random32.h>
#include <kavix/percpu.h>
#include <kavix/proc_fs.h>
#include <kavix/seq_file.h>
#include <kavix/sched.h>
#include <kavix/ve.h>
#include <kavix/beancounter.h>
#include <kavix/smp.h>
#include <kavix/mm.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <kavix/bug.h>
#include <kavix/init.h>
#include <kavix/err.h>
#include <kavix/kernel.h>
#include <kavix/gfp.h>
#include <kavix/sysctl.h>

// Entries come from neigh_create, which links them into a hash bucket, and lookups return them
// with a reference taken. Packets leave through the entry's output pointer: unconfirmed entries
// pass __neigh_event_send, which queues packets and starts the entry timer; the timer solicits,
// and neigh_update records the answer and drains the queue. The hash, a pending timer and each
// borrower hold references, so unlinking an entry and freeing it are separate steps. Locks nest
// from the table list to the table to the entry.
static DEFINE_RWLOCK(neigh_tbl_lock);
static struct neigh_table *neigh_tables; // every table of every environment

// Each processor counts in its own copy, so counting shares no lock; neigh_stat_show prints the
// copies separately and neightbl_fill_info adds them up.
#define NEIGH_CACHE_STAT_INC(tbl, field) (percpu_ptr((tbl)->stats, smp_processor_id())->field++)

static void __neigh_notify(struct neighbour *n, int type, int flags);
static void neigh_update_notify(struct neighbour *neigh);
static void neigh_timer_handler(unsigned long arg);

// Runs a timer's work in the environment and beancounter that own it.
class OwnerScope {
public:
	// set_exec_ub hands back the beancounter it replaces, so ub_ holds the interrupted context's
	// one, not the argument; the destructor puts it back.
	OwnerScope(struct ve_struct *ve, struct user_beancounter *ub) : env_(ve), ub_(set_exec_ub(ub))
	{
		old_env_ = get_exec_env();
		set_exec_env(env_);
	}
	~OwnerScope()
	{
		set_exec_env(old_env_);
		set_exec_ub(ub_);
	}
	// A copy would restore the saved context a second time.
	OwnerScope(const OwnerScope &) = delete;
	OwnerScope &operator=(const OwnerScope &) = delete;

private:
	struct ve_struct *env_, *old_env_;
	struct user_beancounter *ub_;
};

// Both conversions round down: with HZ at 250, 3 jiffies become 12 ms, but 3 ms become 0 jiffies.
static unsigned long jiffies_ms(unsigned long j) { return j * 1000 / HZ; }
static unsigned long ms_jiffies(u64 ms) { return (unsigned long)(ms * HZ / 1000); }

// Spreads the result from half to just under one and a half times the base, so that entries do not
// all expire together: a base of 3000 gives 1500 to 4499. The test for zero also guards the
// modulo.
KAPI unsigned long neigh_rand_reach_time(unsigned long base)
{
	return base ? (random32() % base) + (base >> 1) : 0;
}

// Output of an entry that is not set up yet or already unlinked: it consumes the packet as any
// output function must, so callers need not free it.
KAPI int neigh_blackhole(struct sk_buff *skb)
{
	kfree_skb(skb);
	return -ENETDOWN;
}

// Called once the entry is out of the hash, without its lock. The callback and the notice still
// read the entry, so the release comes last: it drops the hash's reference and may free the entry.
static void neigh_cleanup_and_release(struct neighbour *neigh)
{
	if (neigh->parms->neigh_cleanup)
		neigh->parms->neigh_cleanup(neigh);
	__neigh_notify(neigh, RTM_DELNEIGH, 0);
	neigh_release(neigh);
}

// A pending timer owns one reference, dropped here only if del_timer really took the timer off. If
// the handler is already running, it drops that reference itself. The test reads the current
// state, so callers must come here before they store a new one.
static bool neigh_del_timer(struct neighbour *n)
{
	if ((n->state & NUD_IN_TIMER) && del_timer(&n->timer)) {
		neigh_release(n);
		return true;
	}
	return false;
}

// The reference is taken before the timer is armed, as the handler releases it when it ends. A
// nonzero mod_timer means a timer was already pending, which callers prevent by calling
// neigh_del_timer first or by arming only from states without a timer.
static void neigh_add_timer(struct neighbour *n, unsigned long when)
{
	neigh_hold(n);
	if (unlikely(mod_timer(&n->timer, when))) {
		printk("NEIGH: BUG, double timer add, state is %x\n", n->state);
		dump_stack();
	}
}

// ---- collection ----

// Unlinks from the hash every entry pick() chooses; table write lock held.
template <typename Pick> static bool neigh_unlink_if(struct neighbour **head, Pick pick)
{
	bool freed = false;
	// np points at the link that leads to n, so the first entry of a bucket is unlinked like any
	// other. It moves on only past an entry that stays; after a removal the same link already
	// leads to the next one.
	for (struct neighbour **np = head, *n; (n = *np) != nullptr;) {
		write_lock(&n->lock);
		if (pick(n)) {
			*np = n->next;
			// neigh_destroy refuses an entry that is not marked dead.
			n->dead = 1;
			freed = true;
			write_unlock(&n->lock);
			// The entry lock is dropped first because the delete notice takes it again to read the
			// state, and the release may free the entry along with its lock.
			neigh_cleanup_and_release(n);
			continue;
		}
		write_unlock(&n->lock);
		np = &n->next;
	}
	return freed;
}

// Frees at once whatever nobody uses. A count of 1 is the hash's own reference, so entries held by
// a route, a borrower or a pending timer stay, as do permanent ones. It takes the table lock
// itself, so the caller must not hold it.
static bool neigh_forced_gc(struct neigh_table *tbl)
{
	NEIGH_CACHE_STAT_INC(tbl, forced_gc_runs);
	bool freed = false;
	WriteBhGuard g(&tbl->lock);
	for (unsigned i = 0; i <= tbl->hash_mask; i++)
		freed |= neigh_unlink_if(&tbl->hash_buckets[i], [](struct neighbour *n) {
			return atomic_read(&n->refcnt) == 1 && !(n->state & NUD_PERMANENT);
		});
	// Set even when nothing was freed, so that above gc_thresh2 neigh_alloc waits five seconds
	// before it tries again.
	tbl->last_flush = jiffies;
	return freed;
}

// Each run scans a single bucket and then rearms itself, which keeps the time under the table lock
// short however large the hash is.
static void neigh_periodic_timer(unsigned long arg)
{
	auto *tbl = (struct neigh_table *)arg;
	OwnerScope owner(tbl->owner_env, tbl->owner_ub);
	unsigned long now = jiffies;
	unsigned long expire;
	{
		// Timer handlers run in softirq context, so the plain guard does here what the Bh guards
		// do in process context.
		WriteGuard g(&tbl->lock);
		NEIGH_CACHE_STAT_INC(tbl, periodic_gc_runs);
		// Every 300 seconds or so each parameter block, the table's own first, draws a new random
		// reachable time. A changed base_reachable_time takes effect here at the latest.
		if (time_after(now, tbl->last_rand + 300 * HZ)) {
			tbl->last_rand = now;
			for (struct neigh_parms *p = &tbl->parms; p; p = p->next)
				p->reachable_time = (int)neigh_rand_reach_time((unsigned long)p->base_reachable_time);
		}
		struct neighbour **head = &tbl->hash_buckets[tbl->hash_chain_gc];
		// The hash size is a power of two, so the mask wraps the cursor back to bucket 0.
		tbl->hash_chain_gc = (tbl->hash_chain_gc + 1) & tbl->hash_mask;
		neigh_unlink_if(head, [now](struct neighbour *n) {
			// Entries in a timer state are left to their own timer.
			if (n->state & (NUD_PERMANENT | NUD_IN_TIMER))
				return false;
			// A confirmation counts as use, so an entry confirmed recently is not judged by an
			// older packet.
			if (time_before(n->used, n->confirmed))
				n->used = n->confirmed;
			// With only the hash's reference left, a failed entry goes at once and another one
			// after gc_stale_time without use.
			return atomic_read(&n->refcnt) == 1 &&
			       ((n->state == NUD_FAILED) ||
				time_after(now, n->used + (unsigned long)n->parms->gc_stale_time));
		});
		// One bucket a run at this pace covers the whole hash in about half the base reachable
		// time: 30000 jiffies over 8 buckets give 15000 / 8 = 1875 jiffies between runs.
		expire = ((unsigned long)tbl->parms.base_reachable_time >> 1) / (tbl->hash_mask + 1);
	}
	// The division gives 0 for a short base time over many buckets; a timer set to now would fire
	// over and over.
	if (!expire)
		expire = 1;
	// Longer waits are rounded to whole seconds so that they expire together with other timers.
	if (expire > HZ)
		mod_timer(&tbl->gc_timer, round_jiffies(now + expire));
	else
		mod_timer(&tbl->gc_timer, now + expire);
}

// ---- entries ----

static struct neighbour *neigh_alloc(struct neigh_table *tbl)
{
	// Counts itself before looking, so that parallel creators see each other; entries is the
	// number before this one. With thresholds of 512 and 1024, the 600th entry triggers a
	// collection if the last was over five seconds ago and is created whatever that frees. From
	// 1024 on, each creation collects, and fails if nothing could be freed.
	int entries = atomic_inc_return(&tbl->entries) - 1;
	if (entries >= tbl->gc_thresh3 ||
	    (entries >= tbl->gc_thresh2 && time_after(jiffies, tbl->last_flush + 5 * HZ))) {
		if (!neigh_forced_gc(tbl) && entries >= tbl->gc_thresh3) {
			atomic_dec(&tbl->entries);
			return (struct neighbour *)ERR_PTR(-ENOBUFS);
		}
	}
	auto *n = (struct neighbour *)kmem_cache_zalloc(tbl->kmem_cachep, GFP_ATOMIC);
	if (!n) {
		atomic_dec(&tbl->entries);
		return (struct neighbour *)ERR_PTR(-ENOMEM);
	}
	skb_queue_head_init(&n->pending);
	rwlock_init(&n->lock);
	n->updated = n->used = jiffies;
	n->state = NUD_NONE;
	n->output = neigh_blackhole;
	n->parms = &tbl->parms;
	// The entry pins its parameter block until neigh_destroy puts it, so a block released in
	// between stays readable.
	atomic_inc(&n->parms->refcnt);
	setup_timer(&n->timer, neigh_timer_handler, (unsigned long)n);
	NEIGH_CACHE_STAT_INC(tbl, allocs);
	n->tbl = tbl;
	atomic_set(&n->refcnt, 1);
	// Dead until neigh_create links it, so that a plain neigh_release can dispose of an entry
	// whose set-up failed.
	n->dead = 1;
	return n;
}

// Table lock held, since neigh_hash_grow replaces both the seed and the mask. A bucket number is
// worthless once the lock has been dropped.
static unsigned bucket_of(const struct neigh_table *tbl, const void *key, const struct net_device *dev)
{
	return tbl->hash(key, dev, tbl->hash_rnd) & tbl->hash_mask;
}

// The smallest power-of-two run of pages that holds size: with 4096-byte pages, 10000 bytes take
// order 2, which is 16384 bytes.
static unsigned hash_order(size_t size)
{
	unsigned order = 0;
	while ((PAGE_SIZE << order) < size)
		order++;
	return order;
}

// Atomic, because neigh_hash_grow calls it under the table lock. The memory comes zeroed, which
// makes each bucket an empty list.
static struct neighbour **neigh_hash_alloc(unsigned entries)
{
	size_t size = entries * sizeof(struct neighbour *);
	if (size <= PAGE_SIZE)
		return (struct neighbour **)kzalloc(size, GFP_ATOMIC);
	return (struct neighbour **)__get_free_pages(GFP_ATOMIC | __GFP_ZERO, hash_order(size));
}

// Chooses the allocator by the same size test as neigh_hash_alloc, so entries must be the exact
// count that was allocated.
static void neigh_hash_free(struct neighbour **hash, unsigned entries)
{
	size_t size = entries * sizeof(struct neighbour *);
	if (size <= PAGE_SIZE)
		kfree(hash);
	else
		free_pages((unsigned long)hash, hash_order(size));
}

// Table write lock held.
static void neigh_hash_grow(struct neigh_table *tbl, unsigned new_entries)
{
	// The mask is the size less one, which selects buckets correctly only for a power of two.
	BUG_ON(new_entries & (new_entries - 1));
	NEIGH_CACHE_STAT_INC(tbl, hash_grows);
	struct neighbour **new_hash = neigh_hash_alloc(new_entries);
	// Growth is optional: without memory the old hash stays in use with longer chains.
	if (!new_hash)
		return;
	unsigned old_entries = tbl->hash_mask + 1;
	struct neighbour **old_hash = tbl->hash_buckets;
	tbl->hash_mask = new_entries - 1;
	// The new seed changes the hash of every key, so each entry is hashed afresh rather than split
	// between two buckets.
	tbl->hash_rnd = random32();
	for (unsigned i = 0; i < old_entries; i++) {
		for (struct neighbour *n = old_hash[i], *next; n; n = next) {
			// Saved first, since relinking overwrites n->next.
			next = n->next;
			unsigned h = bucket_of(tbl, n->key, n->dev);
			n->next = new_hash[h];
			new_hash[h] = n;
		}
	}
	tbl->hash_buckets = new_hash;
	neigh_hash_free(old_hash, old_entries);
}

// h is the full hash value; it is masked under the lock, where the size cannot change. match()
// decides what beyond the key must agree.
template <typename Match> static struct neighbour *neigh_find(struct neigh_table *tbl, const void *pkey, unsigned h,
							      Match match)
{
	NEIGH_CACHE_STAT_INC(tbl, lookups);
	ReadBhGuard g(&tbl->lock);
	for (struct neighbour *n = tbl->hash_buckets[h & tbl->hash_mask]; n; n = n->next) {
		if (!memcmp(n->key, pkey, (size_t)tbl->key_len) && match(n)) {
			// Taken while the table lock is held, so no one can unlink the entry and drop the last
			// reference in between. The caller owes a neigh_release.
			neigh_hold(n);
			NEIGH_CACHE_STAT_INC(tbl, hits);
			return n;
		}
	}
	return nullptr;
}

KAPI struct neighbour *neigh_lookup(struct neigh_table *tbl, const void *pkey, struct net_device *dev)
{
	u32 h = tbl->hash(pkey, dev, tbl->hash_rnd);
	return neigh_find(tbl, pkey, h, [dev](struct neighbour *n) { return n->dev == dev; });
}

// The first entry with the key wins, whichever device it belongs to, and is returned with a
// reference.
KAPI struct neighbour *neigh_lookup_nodev(struct neigh_table *tbl, const void *pkey)
{
	// Without a device every bucket may hold it.
	NEIGH_CACHE_STAT_INC(tbl, lookups);
	ReadBhGuard g(&tbl->lock);
	for (unsigned i = 0; i <= tbl->hash_mask; i++) {
		for (struct neighbour *n = tbl->hash_buckets[i]; n; n = n->next) {
			if (!memcmp(n->key, pkey, (size_t)tbl->key_len)) {
				neigh_hold(n);
				NEIGH_CACHE_STAT_INC(tbl, hits);
				return n;
			}
		}
	}
	return nullptr;
}

// Builds the entry without the table lock, as the set-up hooks may be slow, then looks for the key
// again under it. If another caller was faster, its entry is returned and this one dropped. The
// result carries a reference for the caller, or is an error pointer, never null.
KAPI struct neighbour *neigh_create(struct neigh_table *tbl, const void *pkey, struct net_device *dev)
{
	struct neighbour *n = neigh_alloc(tbl);
	if (IS_ERR(n))
		return n;
	memcpy(n->key, pkey, (size_t)tbl->key_len);
	n->dev = dev;
	dev_hold(dev);
	int err;
	if (tbl->constructor && (err = tbl->constructor(n)) < 0)
		goto release;
	if (n->parms->neigh_setup && (err = n->parms->neigh_setup(n)) < 0)
		goto release;
	// Far enough back to count as unconfirmed: a reachable time is below one and a half times the
	// base, and this lies two bases in the past.
	n->confirmed = jiffies - ((unsigned long)n->parms->base_reachable_time << 1);
	{
		struct neighbour *found = nullptr;
		{
			WriteBhGuard g(&tbl->lock);
			// Keeps about one entry to a bucket: with 2 buckets, the third entry doubles them to
			// 4. It must come before bucket_of, since growing changes the bucket.
			if ((unsigned)atomic_read(&tbl->entries) > tbl->hash_mask + 1)
				neigh_hash_grow(tbl, (tbl->hash_mask + 1) << 1);
			// The device's block was released after this entry had picked it; linking the entry
			// now would leave it behind in the hash.
			if (n->parms->dead) {
				err = -EINVAL;
			} else {
				unsigned h = bucket_of(tbl, pkey, dev);
				for (struct neighbour *o = tbl->hash_buckets[h]; o && !found; o = o->next)
					if (o->dev == dev && !memcmp(o->key, pkey, (size_t)tbl->key_len))
						found = o;
				if (found) {
					neigh_hold(found);
				} else {
					n->next = tbl->hash_buckets[h];
					tbl->hash_buckets[h] = n;
					// Alive from here on: neigh_destroy will refuse the entry until an unlinking
					// path marks it dead again.
					n->dead = 0;
					// The reference from neigh_alloc now belongs to the hash; this one is the
					// caller's.
					neigh_hold(n);
					return n;
				}
			}
		}
		if (found) {
			// Still dead and in no bucket, so this release frees it and gives back its count,
			// device and parameter block.
			neigh_release(n);
			return found;
		}
	}
release:
	neigh_release(n);
	return (struct neighbour *)ERR_PTR(err);
}

// Output of the entry and its cached headers: resolve again.
static void neigh_suspect(struct neighbour *neigh)
{
	neigh->output = neigh->ops->output;
	for (struct hh_cache *hh = neigh->hh_list; hh; hh = hh->next)
		hh->output = neigh->ops->output;
}

// Counterpart of neigh_suspect for a confirmed address: packets may go out without a state check,
// and cached headers are used as they are. Callers hold the entry's write lock, so the pointers
// change together with the state.
static void neigh_connect(struct neighbour *neigh)
{
	neigh->output = neigh->ops->connected_output;
	for (struct hh_cache *hh = neigh->hh_list; hh; hh = hh->next)
		hh->output = neigh->ops->hh_output;
}

// Runs when the last reference is gone, which for a linked entry cannot happen before it is
// unlinked. An entry still marked alive is reported and left in memory, because a bucket may still
// lead to it.
KAPI void neigh_destroy(struct neighbour *neigh)
{
	NEIGH_CACHE_STAT_INC(neigh->tbl, destroys);
	if (!neigh->dead) {
		printk(KERN_WARNING "Destroying alive neighbour %p\n", neigh);
		dump_stack();
		return;
	}
	// A pending timer holds a reference, so none should be found here.
	if (del_timer(&neigh->timer))
		printk(KERN_WARNING "Impossible event.\n");
	// Routes may keep a cached header longer than the entry lives. Each one is turned into a black
	// hole under its sequence lock and is freed here only if the entry's reference was the last.
	while (struct hh_cache *hh = neigh->hh_list) {
		neigh->hh_list = hh->next;
		hh->next = nullptr;
		local_bh_disable();
		write_seqlock(&hh->lock);
		hh->output = neigh_blackhole;
		write_sequnlock(&hh->lock);
		local_bh_enable();
		if (atomic_dec_and_test(&hh->refcnt))
			kfree(hh);
	}
	skb_queue_purge(&neigh->pending);
	struct neigh_table *tbl = neigh->tbl;
	if (neigh->dev)
		dev_put(neigh->dev);
	neigh_parms_put(neigh->parms);
	// The count falls when the entry is freed, not when it is unlinked, so entries that routes
	// still hold go on counting towards the thresholds.
	atomic_dec(&tbl->entries);
	kmem_cache_free(tbl->kmem_cachep, neigh);
}

// Entry write lock held; released and retaken around each error report.
static void neigh_fail_pending(struct neighbour *neigh) __requires(neigh->lock)
{
	struct sk_buff *skb;
	// error_report runs unlocked, as it may come back to this very entry. The state is therefore
	// tested again each time the lock is retaken: once an update has moved the entry on, no
	// further errors are reported.
	while (neigh->state == NUD_FAILED && (skb = __skb_dequeue(&neigh->pending)) != nullptr) {
		write_unlock(&neigh->lock);
		neigh->ops->error_report(neigh, skb);
		write_lock(&neigh->lock);
	}
	skb_queue_purge(&neigh->pending);
}

// Enters with the reference of the timer that fired and drops it at the very end; rearming takes a
// new one.
static void neigh_timer_handler(unsigned long arg)
{
	auto *neigh = (struct neighbour *)arg;
	struct net_device *dev = neigh->dev;
	OwnerScope owner(dev->owner_env, dev->dev_owner_ub);
	unsigned long now = jiffies, next = now + HZ;
	bool notify = false;
	write_lock(&neigh->lock);
	u8 state = neigh->state;
	// The state may have changed between the timer's firing and the lock; then only the reference
	// is left to drop.
	if (!(state & NUD_IN_TIMER))
		goto out;
	if (state & NUD_REACHABLE) {
		// The test order makes the policy. With a reachable time of 30 s and a first-probe delay
		// of 5 s, an entry confirmed 20 s ago stays reachable and wakes 10 s later. One confirmed
		// 31 s ago goes to delay if it was used 3 s ago, or to stale if last used 10 s ago; stale
		// needs no timer.
		if (time_before_eq(now, neigh->confirmed + (unsigned long)neigh->parms->reachable_time)) {
			next = neigh->confirmed + (unsigned long)neigh->parms->reachable_time;
		} else if (time_before_eq(now, neigh->used + (unsigned long)neigh->parms->delay_first_probe_time)) {
			neigh->state = NUD_DELAY;
			neigh->updated = now;
			neigh_suspect(neigh);
			next = now + (unsigned long)neigh->parms->delay_first_probe_time;
		} else {
			neigh->state = NUD_STALE;
			neigh->updated = now;
			neigh_suspect(neigh);
			notify = true;
		}
	} else if (state & NUD_DELAY) {
		// A confirmation that came in during the delay saves the probing. Otherwise the probe
		// count restarts at 0 and the first solicitation goes out below, in this same run.
		if (time_before_eq(now, neigh->confirmed + (unsigned long)neigh->parms->delay_first_probe_time)) {
			neigh->state = NUD_REACHABLE;
			neigh->updated = now;
			neigh_connect(neigh);
			notify = true;
			next = neigh->confirmed + (unsigned long)neigh->parms->reachable_time;
		} else {
			neigh->state = NUD_PROBE;
			neigh->updated = now;
			atomic_set(&neigh->probes, 0);
			next = now + (unsigned long)neigh->parms->retrans_time;
		}
	} else {
		next = now + (unsigned long)neigh->parms->retrans_time;
	}
	// Probing an address already known gets ucast_solicit tries. An incomplete entry starts its
	// count at ucast_solicit, so only the other kinds remain: with 3 unicast, 0 application and 3
	// multicast tries it solicits at counts 3, 4 and 5 and fails at 6.
	if ((neigh->state & (NUD_INCOMPLETE | NUD_PROBE)) &&
	    atomic_read(&neigh->probes) >= (neigh->state == NUD_PROBE
						    ? neigh->parms->ucast_solicit
						    : neigh->parms->ucast_solicit + neigh->parms->app_solicit +
							      neigh->parms->mcast_solicit)) {
		neigh->state = NUD_FAILED;
		neigh->updated = now;
		notify = true;
		NEIGH_CACHE_STAT_INC(neigh->tbl, res_failed);
		neigh_fail_pending(neigh);
	}
	// Tested again because neigh_fail_pending drops the lock, during which the state may have
	// changed.
	if (neigh->state & NUD_IN_TIMER) {
		// At least half a second between runs, so a tiny retrans_time cannot flood the link.
		if (time_before(next, now + HZ / 2))
			next = now + HZ / 2;
		// Zero means the timer was not pending, so it needs a reference of its own. Otherwise
		// someone armed it meanwhile and already took one.
		if (!mod_timer(&neigh->timer, next))
			neigh_hold(neigh);
	}
	if (neigh->state & (NUD_INCOMPLETE | NUD_PROBE)) {
		// The extra reference keeps the packet valid after the unlock, when another processor may
		// drain or purge the queue. skb is null when nothing is waiting.
		struct sk_buff *skb = skb_peek(&neigh->pending);
		if (skb)
			skb = skb_get(skb);
		write_unlock(&neigh->lock);
		neigh->ops->solicit(neigh, skb);
		atomic_inc(&neigh->probes);
		if (skb)
			kfree_skb(skb);
	} else {
	out:
		write_unlock(&neigh->lock);
	}
	// Done unlocked, as building the message takes the entry lock for reading.
	if (notify)
		neigh_update_notify(neigh);
	neigh_release(neigh);
}

// Returns 0 when the caller may send the packet now, and 1 when the packet was taken over, that is
// queued or freed, and must not be touched again.
KAPI int __neigh_event_send(struct neighbour *neigh, struct sk_buff *skb)
{
	int rc = 0;
	write_lock_bh(&neigh->lock);
	if (neigh->state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE))
		goto out;
	if (!(neigh->state & (NUD_STALE | NUD_INCOMPLETE))) {
		// A new or failed entry begins to resolve. With no address to probe by unicast, the count
		// starts past the unicast share, and the timer one jiffy ahead sends the first
		// solicitation. If no other kind of probe is configured, it fails right away and the
		// packet is freed.
		if (neigh->parms->mcast_solicit + neigh->parms->app_solicit) {
			atomic_set(&neigh->probes, neigh->parms->ucast_solicit);
			neigh->state = NUD_INCOMPLETE;
			neigh->updated = jiffies;
			neigh_add_timer(neigh, jiffies + 1);
		} else {
			neigh->state = NUD_FAILED;
			neigh->updated = jiffies;
			write_unlock_bh(&neigh->lock);
			if (skb)
				kfree_skb(skb);
			return 1;
		}
	} else if (neigh->state & NUD_STALE) {
		// A stale address is still used: the packet goes out now with rc 0, and probing begins
		// only if no confirmation arrives within the delay.
		neigh->state = NUD_DELAY;
		neigh->updated = jiffies;
		neigh_add_timer(neigh, jiffies + (unsigned long)neigh->parms->delay_first_probe_time);
	}
	if (neigh->state == NUD_INCOMPLETE) {
		if (skb) {
			// A full queue gives up its oldest packet for the newest: with unres_qlen at 3, the
			// fourth packet pushes out the first.
			if (skb_queue_len(&neigh->pending) >= (unsigned)neigh->parms->unres_qlen)
				kfree_skb(__skb_dequeue(&neigh->pending));
			__skb_queue_tail(&neigh->pending, skb);
		}
		rc = 1;
	}
out:
	write_unlock_bh(&neigh->lock);
	return rc;
}

// Rewrites each cached header after an address change. The sequence lock makes a sender that
// copies a header at that moment retry, and bottom halves stay off so that a sender on this
// processor cannot spin on a half-finished write. The entry's write lock keeps the list stable.
static void neigh_update_hhs(struct neighbour *neigh)
{
	auto update = neigh->dev->header_ops ? neigh->dev->header_ops->cache_update : nullptr;
	if (!update)
		return;
	for (struct hh_cache *hh = neigh->hh_list; hh; hh = hh->next) {
		local_bh_disable();
		write_seqlock(&hh->lock);
		update(hh, neigh->dev, neigh->hw_addr);
		write_sequnlock(&hh->lock);
		local_bh_enable();
	}
}

// Moves an entry to new_state, with lladdr as its address or null to keep the known one. Without
// the override flag a different address does not replace a valid one, and without the admin flag
// permanent and no-ARP entries are refused. The caller keeps its reference and must not hold the
// entry lock.
KAPI int neigh_update(struct neighbour *neigh, const u8 *lladdr, u8 new_state, u32 flags)
{
	struct net_device *dev = neigh->dev;
	bool notify = false;
	int err = 0;
	write_lock_bh(&neigh->lock);
	u8 old = neigh->state;
	if (!(flags & NEIGH_UPDATE_F_ADMIN) && (old & (NUD_NOARP | NUD_PERMANENT))) {
		err = -EPERM;
		goto out;
	}
	// States without a valid address need no lladdr, and the stored one stays as it is. Listeners
	// hear of the change only if the entry was valid before.
	if (!(new_state & NUD_VALID)) {
		// Comes before the new state is stored, since neigh_del_timer tests the old one.
		neigh_del_timer(neigh);
		if (old & NUD_CONNECTED)
			neigh_suspect(neigh);
		neigh->state = new_state;
		notify = old & NUD_VALID;
		goto out;
	}
	if (!dev->addr_len) {
		lladdr = neigh->hw_addr;
	} else if (lladdr) {
		// An equal address is replaced by a pointer to the stored one, so that below a plain
		// pointer comparison tells whether the address changes.
		if ((old & NUD_VALID) && !memcmp(lladdr, neigh->hw_addr, dev->addr_len))
			lladdr = neigh->hw_addr;
	} else {
		// Nothing given and nothing known: the entry cannot become valid.
		if (!(old & NUD_VALID)) {
			err = -EINVAL;
			goto out;
		}
		lladdr = neigh->hw_addr;
	}
	if (new_state & NUD_CONNECTED)
		neigh->confirmed = jiffies;
	neigh->updated = jiffies;
	if (old & NUD_VALID) {
		if (lladdr != neigh->hw_addr && !(flags & NEIGH_UPDATE_F_OVERRIDE)) {
			// A weak override does not believe the new address but doubts the old one: the entry
			// keeps its address and turns stale, so its next use has it verified. Without either
			// override flag the message changes neither address nor state.
			if ((flags & NEIGH_UPDATE_F_WEAK_OVERRIDE) && (old & NUD_CONNECTED)) {
				lladdr = neigh->hw_addr;
				new_state = NUD_STALE;
				flags &= ~NEIGH_UPDATE_F_OVERRIDE_ISROUTER;
			} else {
				goto out;
			}
		} else if (lladdr == neigh->hw_addr && new_state == NUD_STALE &&
			   ((flags & NEIGH_UPDATE_F_WEAK_OVERRIDE) || (old & NUD_CONNECTED))) {
			// Hearing the known address again is no reason to degrade a confirmed entry to stale.
			new_state = old;
		}
	}
	if (new_state != old) {
		neigh_del_timer(neigh);
		// A reachable entry wakes when its time runs out. The other timer states start with a
		// delay of 0, so that the handler acts at once.
		if (new_state & NUD_IN_TIMER)
			neigh_add_timer(neigh, jiffies + ((new_state & NUD_REACHABLE)
								 ? (unsigned long)neigh->parms->reachable_time
								 : 0));
		neigh->state = new_state;
	}
	if (lladdr != neigh->hw_addr) {
		memcpy(neigh->hw_addr, lladdr, dev->addr_len);
		neigh_update_hhs(neigh);
		// A new address that nobody confirmed must not profit from the old one's confirmation, or
		// the timer would promote it from delay to reachable without a probe.
		if (!(new_state & NUD_CONNECTED))
			neigh->confirmed = jiffies - ((unsigned long)neigh->parms->base_reachable_time << 1);
		notify = true;
	}
	// The output pointers and the queue depend on the state alone, so an address change within the
	// same state is finished here.
	if (new_state == old)
		goto out;
	if (new_state & NUD_CONNECTED)
		neigh_connect(neigh);
	else
		neigh_suspect(neigh);
	if (!(old & NUD_VALID)) {
		struct sk_buff *skb;
		// The lock is dropped for each send, so the state is tested again before the next packet.
		// Packets left over when the entry loses its validity are purged below.
		while ((neigh->state & NUD_VALID) && (skb = __skb_dequeue(&neigh->pending)) != nullptr) {
			struct neighbour *n1 = neigh;
			write_unlock_bh(&neigh->lock);
			// The packet's route may by now lead to another neighbour than the one it was queued
			// on.
			if (skb->dst && skb->dst->neighbour)
				n1 = skb->dst->neighbour;
			n1->output(skb);
			write_lock_bh(&neigh->lock);
		}
		skb_queue_purge(&neigh->pending);
	}
out:
	if (flags & NEIGH_UPDATE_F_OVERRIDE_ISROUTER)
		neigh->flags = (flags & NEIGH_UPDATE_F_ISROUTER) ? (u8)(neigh->flags | NTF_ROUTER)
								  : (u8)(neigh->flags & ~NTF_ROUTER);
	write_unlock_bh(&neigh->lock);
	if (notify)
		neigh_update_notify(neigh);
	return err;
}

// Learns a neighbour from a request it sent. Such a request shows the sender's address but not
// that it can hear us, hence stale rather than reachable. An unknown sender gets an entry only if
// its address is given or the device uses none. The result, if not null, carries a reference.
KAPI struct neighbour *neigh_event_ns(struct neigh_table *tbl, const u8 *lladdr, const void *saddr,
				      struct net_device *dev)
{
	struct neighbour *neigh = neigh_lookup(tbl, saddr, dev);
	if (!neigh && (lladdr || !dev->addr_len)) {
		neigh = neigh_create(tbl, saddr, dev);
		if (IS_ERR(neigh))
			return nullptr;
	}
	if (neigh)
		(void)neigh_update(neigh, lladdr, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE);
	return neigh;
}

// ---- output ----

// Entry write lock held.
static void neigh_hh_init(struct neighbour *n, struct dst_entry *dst, __be16 protocol)
{
	struct hh_cache *hh;
	// One cached header per protocol serves all routes through this entry.
	for (hh = n->hh_list; hh; hh = hh->next)
		if (hh->type == protocol)
			break;
	if (!hh) {
		hh = (struct hh_cache *)kzalloc(sizeof(*hh), GFP_ATOMIC);
		if (!hh)
			return;
		spin_lock_init(&hh->lock.lock); // the sequence starts zeroed
		hh->type = protocol;
		atomic_set(&hh->refcnt, 0);
		// A device that cannot cache this header leaves dst->hh null, and the header is built for
		// each packet.
		if (n->dev->header_ops->cache(n, hh)) {
			kfree(hh);
			return;
		}
		// This reference belongs to the entry's list and the one below to the route, so a new
		// header ends up with two and lives until both let go.
		atomic_inc(&hh->refcnt);
		hh->next = n->hh_list;
		n->hh_list = hh;
		// neigh_connect and neigh_suspect only reach headers already listed, so a new one must be
		// matched to the present state by hand.
		hh->output = (n->state & NUD_CONNECTED) ? n->ops->hh_output : n->ops->output;
	}
	atomic_inc(&hh->refcnt);
	dst->hh = hh;
}

// Callers hold the entry lock, at least for reading, so that neigh_update cannot change the
// address while it is copied.
static int neigh_build_header(struct sk_buff *skb, struct neighbour *neigh, struct net_device *dev)
{
	return dev_hard_header(skb, dev, ntohs(skb->protocol), neigh->hw_addr, nullptr, skb->len);
}

// The slow output path, used while the address may still need resolving or checking. It consumes
// the packet in each case, and a return of 0 may also mean that the packet waits in the queue.
KAPI int neigh_resolve_output(struct sk_buff *skb)
{
	struct dst_entry *dst = skb->dst;
	struct neighbour *neigh = dst ? dst->neighbour : nullptr;
	if (!dst || !neigh) {
		printk("neigh_resolve_output: dst=%p neigh=%p\n", dst, neigh);
		kfree_skb(skb);
		return -EINVAL;
	}
	// Drops a link header left by an earlier attempt, so that data starts at the network header
	// before a new one is put in front.
	__skb_pull(skb, (unsigned)(skb->network_header - skb->data));
	if (neigh_event_send(neigh, skb))
		return 0;
	struct net_device *dev = neigh->dev;
	int err;
	// Attaching a cached header changes the entry's list and the route, so this takes the write
	// lock, and tests dst->hh again since another sender may have been first. Once it is attached,
	// or without cache support, the read lock is enough.
	if (dev->header_ops && dev->header_ops->cache && !dst->hh) {
		write_lock_bh(&neigh->lock);
		if (!dst->hh)
			neigh_hh_init(neigh, dst, dst->ops->protocol);
		err = neigh_build_header(skb, neigh, dev);
		write_unlock_bh(&neigh->lock);
	} else {
		read_lock_bh(&neigh->lock);
		err = neigh_build_header(skb, neigh, dev);
		read_unlock_bh(&neigh->lock);
	}
	if (err < 0) {
		kfree_skb(skb);
		return -EINVAL;
	}
	return neigh->ops->queue_xmit(skb);
}

// Fast path of a confirmed entry: no state check and no event. It relies on a route with a
// neighbour, which neigh_resolve_output checks for itself.
KAPI int neigh_connected_output(struct sk_buff *skb)
{
	struct neighbour *neigh = skb->dst->neighbour;
	struct net_device *dev = neigh->dev;
	__skb_pull(skb, (unsigned)(skb->network_header - skb->data));
	read_lock_bh(&neigh->lock);
	int err = neigh_build_header(skb, neigh, dev);
	read_unlock_bh(&neigh->lock);
	if (err < 0) {
		kfree_skb(skb);
		return -EINVAL;
	}
	return neigh->ops->queue_xmit(skb);
}

KAPI int neigh_compat_output(struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	__skb_pull(skb, (unsigned)(skb->network_header - skb->data));
	// The header is built without a destination address. If that leaves it incomplete, rebuild is
	// asked to fill it in; when rebuild returns nonzero, the packet is not sent from here.
	if (dev_hard_header(skb, dev, ntohs(skb->protocol), nullptr, nullptr, skb->len) < 0 &&
	    dev->header_ops->rebuild(skb))
		return 0;
	return dev_queue_xmit(skb);
}

// ---- flushing ----

// Table write lock held.
static void neigh_flush_dev(struct neigh_table *tbl, struct net_device *dev)
{
	for (unsigned i = 0; i <= tbl->hash_mask; i++) {
		for (struct neighbour **np = &tbl->hash_buckets[i], *n; (n = *np) != nullptr;) {
			// A null device matches all entries, which is how neigh_table_clear empties the table.
			if (dev && n->dev != dev) {
				np = &n->next;
				continue;
			}
			*np = n->next;
			write_lock(&n->lock);
			// Before the state changes, because the timer's reference can only be recognised by
			// the old one. Dropping it here also lets the test below tell true holders apart from
			// the timer.
			neigh_del_timer(n);
			n->dead = 1;
			if (atomic_read(&n->refcnt) != 1) {
				// Held by routes: it stays, harmless, until they go.
				skb_queue_purge(&n->pending);
				n->output = neigh_blackhole;
				// Neither state runs a timer, so the entry stays quiet until its last holder
				// releases it.
				n->state = (n->state & NUD_VALID) ? NUD_NOARP : NUD_NONE;
			}
			write_unlock(&n->lock);
			neigh_cleanup_and_release(n);
		}
	}
}

// Only resolved entries go; the proxy entries and waiting proxy packets stay, unlike in
// neigh_ifdown.
KAPI void neigh_changeaddr(struct neigh_table *tbl, struct net_device *dev)
{
	WriteBhGuard g(&tbl->lock);
	neigh_flush_dev(tbl, dev);
}

static void pneigh_queue_purge(struct sk_buff_head *list)
{
	while (struct sk_buff *skb = skb_dequeue(list)) {
		// Each queued packet holds a device reference from pneigh_enqueue. It is dropped first, as
		// the device is read from the packet.
		dev_put(skb->dev);
		kfree_skb(skb);
	}
}

// Called with the table write lock held. Entries without a device serve all devices, so they
// survive one going down and leave only when dev is null.
static void pneigh_ifdown(struct neigh_table *tbl, struct net_device *dev)
{
	for (unsigned h = 0; h <= PNEIGH_HASHMASK; h++) {
		for (struct pneigh_entry **np = &tbl->phash_buckets[h], *n; (n = *np) != nullptr;) {
			if (dev && n->dev != dev) {
				np = &n->next;
				continue;
			}
			*np = n->next;
			if (tbl->pdestructor)
				tbl->pdestructor(n);
			if (n->dev)
				dev_put(n->dev);
			kfree(n);
		}
	}
}

KAPI int neigh_ifdown(struct neigh_table *tbl, struct net_device *dev)
{
	{
		WriteBhGuard g(&tbl->lock);
		neigh_flush_dev(tbl, dev);
		pneigh_ifdown(tbl, dev);
	}
	// Outside the table lock: this waits for a running handler, and a proxy_redo that needed the
	// lock would then never finish.
	del_timer_sync(&tbl->proxy_timer);
	pneigh_queue_purge(&tbl->proxy_queue);
	return 0;
}

// The callback runs under the table's read lock with bottom halves off, so it must neither sleep
// nor take that lock for writing. Entries are passed without an extra reference.
KAPI void neigh_for_each(struct neigh_table *tbl, void (*cb)(struct neighbour *, void *), void *cookie)
{
	ReadBhGuard g(&tbl->lock);
	for (unsigned i = 0; i <= tbl->hash_mask; i++)
		for (struct neighbour *n = tbl->hash_buckets[i]; n; n = n->next)
			cb(n, cookie);
}

// The caller holds the table write lock. The callback runs with the entry's write lock held, and a
// nonzero result unlinks the entry.
KAPI void __neigh_for_each_release(struct neigh_table *tbl, int (*cb)(struct neighbour *))
{
	for (unsigned i = 0; i <= tbl->hash_mask; i++)
		neigh_unlink_if(&tbl->hash_buckets[i], [cb](struct neighbour *n) { return cb(n) != 0; });
}

// ---- proxy entries and the proxy queue ----

static u32 pneigh_hash(const void *pkey, int key_len)
{
	// Uses the last four bytes of the key, so key_len must be at least 4. Reading byte by byte
	// gives the same value on any byte order. Key bytes 10, 0, 0, 5 make 0x0500000A, which the
	// three folds turn into 0x0555555F before the mask.
	const u8 *b = (const u8 *)pkey + key_len - 4;
	u32 w = b[0] | (u32)b[1] << 8 | (u32)b[2] << 16 | (u32)b[3] << 24;
	w ^= w >> 16;
	w ^= w >> 8;
	w ^= w >> 4;
	return w & PNEIGH_HASHMASK;
}

// Finds the proxy entry for a key, where an entry without a device matches any. With creat set, a
// missing one is added. The entry is returned without a reference, and null means not found or not
// created.
KAPI struct pneigh_entry *pneigh_lookup(struct neigh_table *tbl, const void *pkey, struct net_device *dev, int creat)
{
	int key_len = tbl->key_len;
	u32 h = pneigh_hash(pkey, key_len);
	{
		ReadBhGuard g(&tbl->lock);
		for (struct pneigh_entry *n = tbl->phash_buckets[h]; n; n = n->next)
			if (!memcmp(n->key, pkey, (size_t)key_len) && (n->dev == dev || !n->dev))
				return n;
	}
	if (!creat)
		return nullptr;
	// The table lock is not held between the search and the insertion, since the allocation may
	// sleep. RTNL keeps a second creator from adding the same key meanwhile.
	ASSERT_RTNL();
	auto *n = (struct pneigh_entry *)kmalloc(sizeof(struct pneigh_entry) + (size_t)key_len, GFP_KERNEL);
	if (!n)
		return nullptr;
	memcpy(n->key, pkey, (size_t)key_len);
	n->flags = 0;
	n->dev = dev;
	if (dev)
		dev_hold(dev);
	// Runs before the entry is linked, so a refusal needs no unlinking, only the device reference
	// and the memory given back.
	if (tbl->pconstructor && tbl->pconstructor(n)) {
		if (dev)
			dev_put(dev);
		kfree(n);
		return nullptr;
	}
	WriteBhGuard g(&tbl->lock);
	n->next = tbl->phash_buckets[h];
	tbl->phash_buckets[h] = n;
	return n;
}

// Unlike pneigh_lookup, the device must match exactly: an entry for all devices is deleted only
// with a null dev. The destructor runs after the unlock, when no lookup can find the entry any
// more.
KAPI int pneigh_delete(struct neigh_table *tbl, const void *pkey, struct net_device *dev)
{
	int key_len = tbl->key_len;
	u32 h = pneigh_hash(pkey, key_len);
	struct pneigh_entry *n = nullptr;
	{
		WriteBhGuard g(&tbl->lock);
		for (struct pneigh_entry **np = &tbl->phash_buckets[h]; (n = *np) != nullptr; np = &n->next) {
			if (!memcmp(n->key, pkey, (size_t)key_len) && n->dev == dev) {
				*np = n->next;
				break;
			}
		}
	}
	if (!n)
		return -ENOENT;
	if (tbl->pdestructor)
		tbl->pdestructor(n);
	if (n->dev)
		dev_put(n->dev);
	kfree(n);
	return 0;
}

// Handles each proxy packet whose delay is over and sets the timer for the earliest one left.
static void neigh_proxy_process(unsigned long arg)
{
	auto *tbl = (struct neigh_table *)arg;
	OwnerScope owner(tbl->owner_env, tbl->owner_ub);
	unsigned long now = jiffies;
	long sched_next = 0;
	spin_lock(&tbl->proxy_queue.lock);
	struct sk_buff *skb = tbl->proxy_queue.next;
	while (skb != (struct sk_buff *)&tbl->proxy_queue) {
		struct sk_buff *back = skb;
		// The signed difference stays right when jiffies wraps around.
		long tdif = (long)(NEIGH_CB(back)->sched_next - now);
		skb = skb->next;
		if (tdif <= 0) {
			// Kept aside because the packet is handed on or freed before the device reference is
			// dropped.
			struct net_device *dev = back->dev;
			__skb_unlink(back, &tbl->proxy_queue);
			spin_unlock(&tbl->proxy_queue.lock);
			if (tbl->proxy_redo && netif_running(dev))
				tbl->proxy_redo(back);
			else
				kfree_skb(back);
			dev_put(dev);
			spin_lock(&tbl->proxy_queue.lock);
			skb = tbl->proxy_queue.next; // the queue may have changed meanwhile
		} else if (!sched_next || tdif < sched_next) {
			sched_next = tdif;
		}
	}
	del_timer(&tbl->proxy_timer);
	// Waiting packets have a positive difference, so 0 means that none is left and the timer stays
	// off.
	if (sched_next)
		mod_timer(&tbl->proxy_timer, jiffies + (unsigned long)sched_next);
	spin_unlock(&tbl->proxy_queue.lock);
}

KAPI void pneigh_enqueue(struct neigh_table *tbl, struct neigh_parms *p, struct sk_buff *skb)
{
	unsigned long now = jiffies;
	// A zero delay sends the packet round on the next tick.
	unsigned long sched_next = now + (p->proxy_delay ? random32() % (unsigned)p->proxy_delay : 0);
	if (tbl->proxy_queue.qlen > (unsigned)p->proxy_qlen) {
		kfree_skb(skb);
		return;
	}
	NEIGH_CB(skb)->sched_next = sched_next;
	NEIGH_CB(skb)->flags |= LOCALLY_ENQUEUED;
	spin_lock_bh(&tbl->proxy_queue.lock);
	// A timer already set for an earlier packet keeps its time. If none was pending, expires is a
	// leftover value and is ignored.
	if (del_timer(&tbl->proxy_timer) && time_before(tbl->proxy_timer.expires, sched_next))
		sched_next = tbl->proxy_timer.expires;
	// While queued the packet gives up its route and holds only its device; whoever takes it off
	// the queue drops that reference.
	dst_release(skb->dst);
	skb->dst = nullptr;
	dev_hold(skb->dev);
	__skb_queue_tail(&tbl->proxy_queue, skb);
	mod_timer(&tbl->proxy_timer, sched_next);
	spin_unlock_bh(&tbl->proxy_queue.lock);
}

// ---- parameter blocks ----

KAPI struct neigh_parms *neigh_parms_alloc(struct net_device *dev, struct neigh_table *tbl)
{
	auto *p = (struct neigh_parms *)kmalloc(sizeof(struct neigh_parms), GFP_KERNEL);
	if (!p)
		return nullptr;
	// A new block starts with the table's current defaults. The fields that belong to one block
	// alone, such as the reference count, list link and sysctl tree, are set anew below.
	memcpy(p, &tbl->parms, sizeof(*p));
	p->tbl = tbl;
	atomic_set(&p->refcnt, 1);
	p->reachable_time = (int)neigh_rand_reach_time((unsigned long)p->base_reachable_time);
	if (dev) {
		// The device may adjust the values, or refuse with a nonzero result; no reference has been
		// taken yet, so freeing the block is enough.
		if (dev->neigh_setup && dev->neigh_setup(dev, p)) {
			kfree(p);
			return nullptr;
		}
		dev_hold(dev);
		p->dev = dev;
	}
	p->sysctl_table = nullptr;
	WriteBhGuard g(&tbl->lock);
	// Device blocks hang behind the table's embedded default block, which stays the head of the
	// list.
	p->next = tbl->parms.next;
	tbl->parms.next = p;
	return p;
}

KAPI void neigh_parms_release(struct neigh_table *tbl, struct neigh_parms *parms)
{
	// The default block lives inside the table and cannot be released on its own.
	if (!parms || parms == &tbl->parms)
		return;
	{
		WriteBhGuard g(&tbl->lock);
		for (struct neigh_parms **p = &tbl->parms.next; *p; p = &(*p)->next) {
			if (*p == parms) {
				*p = parms->next;
				// Makes neigh_create refuse entries that had already picked this block. Existing
				// entries keep it alive with their own references, though the device reference is
				// given up right away.
				parms->dead = 1;
				goto found;
			}
		}
	}
	printk("neigh_parms_release: not found\n");
	return;
found:
	if (parms->dev)
		dev_put(parms->dev);
	parms->dev = nullptr;
	neigh_parms_put(parms);
}

// ---- sysctl directories ----

enum {
	NET_NEIGH_MCAST_SOLICIT = 1,
	NET_NEIGH_UCAST_SOLICIT = 2,
	NET_NEIGH_APP_SOLICIT = 3,
	NET_NEIGH_RETRANS_TIME = 4,
	NET_NEIGH_REACHABLE_TIME = 5,
	NET_NEIGH_DELAY_PROBE_TIME = 6,
	NET_NEIGH_GC_STALE_TIME = 7,
	NET_NEIGH_UNRES_QLEN = 8,
	NET_NEIGH_PROXY_QLEN = 9,
	NET_NEIGH_ANYCAST_DELAY = 10,
	NET_NEIGH_PROXY_DELAY = 11,
	NET_NEIGH_LOCKTIME = 12,
	NET_NEIGH_GC_INTERVAL = 13,
	NET_NEIGH_GC_THRESH1 = 14,
	NET_NEIGH_GC_THRESH2 = 15,
	NET_NEIGH_GC_THRESH3 = 16,
	// These two are further views, in milliseconds, of the values that numbers 4 and 5 show in
	// other units.
	NET_NEIGH_RETRANS_TIME_MS = 17,
	NET_NEIGH_REACHABLE_TIME_MS = 18,
	NET_PROTO_CONF_DEFAULT = -3,
};

// One block's tree: net / proto / "neigh" / device or "default" / variables.
struct neigh_sysctl_table {
	struct ctl_table_header *sysctl_header;
	// Room for 18 variables and the zeroed entry that ends a sysctl directory; the levels below
	// need one entry and the same end mark.
	struct ctl_table neigh_vars[19];
	struct ctl_table neigh_dev[2];
	struct ctl_table neigh_neigh_dir[2];
	struct ctl_table neigh_proto_dir[2];
	struct ctl_table neigh_root_dir[2];
	// A copy owned by this tree and freed with it.
	char *dev_name;
};

KAPI int neigh_sysctl_register(struct net_device *dev, struct neigh_parms *p, int p_id, int pdev_id,
			       const char *p_name, void *handler, void *strategy)
{
	// The zeroed memory supplies the end mark of each directory level.
	auto *t = (struct neigh_sysctl_table *)kzalloc(sizeof(struct neigh_sysctl_table), GFP_KERNEL);
	if (!t)
		return -ENOBUFS;
	struct neigh_table *tbl = p->tbl;
	const struct {
		int ctl;
		const char *name;
		int *data;
		proc_handler *proc;
		ctl_handler *strat;
		bool time; // takes the caller's handler
	} vars[] = {
		{NET_NEIGH_MCAST_SOLICIT, "mcast_solicit", &p->mcast_solicit, proc_dointvec, nullptr, false},
		{NET_NEIGH_UCAST_SOLICIT, "ucast_solicit", &p->ucast_solicit, proc_dointvec, nullptr, false},
		{NET_NEIGH_APP_SOLICIT, "app_solicit", &p->app_solicit, proc_dointvec, nullptr, false},
		{NET_NEIGH_RETRANS_TIME, "retrans_time", &p->retrans_time, proc_dointvec_userhz_jiffies, nullptr, true},
		{NET_NEIGH_REACHABLE_TIME, "base_reachable_time", &p->base_reachable_time, proc_dointvec_jiffies,
		 sysctl_jiffies, true},
		{NET_NEIGH_DELAY_PROBE_TIME, "delay_first_probe_time", &p->delay_first_probe_time,
		 proc_dointvec_jiffies, sysctl_jiffies, false},
		{NET_NEIGH_GC_STALE_TIME, "gc_stale_time", &p->gc_stale_time, proc_dointvec_jiffies, sysctl_jiffies,
		 false},
		{NET_NEIGH_UNRES_QLEN, "unres_qlen", &p->unres_qlen, proc_dointvec, nullptr, false},
		{NET_NEIGH_PROXY_QLEN, "proxy_qlen", &p->proxy_qlen, proc_dointvec, nullptr, false},
		{NET_NEIGH_ANYCAST_DELAY, "anycast_delay", &p->anycast_delay, proc_dointvec_userhz_jiffies, nullptr,
		 false},
		{NET_NEIGH_PROXY_DELAY, "proxy_delay", &p->proxy_delay, proc_dointvec_userhz_jiffies, nullptr, false},
		{NET_NEIGH_LOCKTIME, "locktime", &p->locktime, proc_dointvec_userhz_jiffies, nullptr, false},
		{NET_NEIGH_RETRANS_TIME_MS, "retrans_time_ms", &p->retrans_time, proc_dointvec_ms_jiffies,
		 sysctl_ms_jiffies, true},
		{NET_NEIGH_REACHABLE_TIME_MS, "base_reachable_time_ms", &p->base_reachable_time,
		 proc_dointvec_ms_jiffies, sysctl_ms_jiffies, true},
		{NET_NEIGH_GC_INTERVAL, "gc_interval", &tbl->gc_interval, proc_dointvec_jiffies, sysctl_jiffies, false},
		{NET_NEIGH_GC_THRESH1, "gc_thresh1", &tbl->gc_thresh1, proc_dointvec, nullptr, false},
		{NET_NEIGH_GC_THRESH2, "gc_thresh2", &tbl->gc_thresh2, proc_dointvec, nullptr, false},
		{NET_NEIGH_GC_THRESH3, "gc_thresh3", &tbl->gc_thresh3, proc_dointvec, nullptr, false},
	};
	// A device's directory ends before the table-wide four.
	int n = dev ? 14 : 18;
	// The first slot not filled ends the directory: slot 14 for a device, slot 18 for the
	// defaults.
	for (int i = 0; i < n; i++) {
		struct ctl_table &v = t->neigh_vars[i];
		v.ctl_name = vars[i].ctl;
		v.procname = vars[i].name;
		v.data = vars[i].data;
		v.maxlen = sizeof(int);
		v.mode = 0644;
		v.proc_handler = vars[i].proc;
		v.strategy = vars[i].strat;
		// A protocol can watch the retransmit and reachable times by passing its own handlers,
		// which find the device in extra1. Without a strategy there is nothing to serve the binary
		// interface, so the variable's number is cleared.
		if (vars[i].time && (handler || strategy)) {
			v.proc_handler = (proc_handler *)handler;
			v.strategy = (ctl_handler *)strategy;
			v.extra1 = dev;
			if (!strategy)
				v.ctl_name = 0;
		}
	}
	const char *dev_name_source = dev ? dev->name : "default";
	t->neigh_dev[0].ctl_name = dev ? dev->ifindex : NET_PROTO_CONF_DEFAULT;
	size_t len = strlen(dev_name_source) + 1;
	// Copied so that the directory name does not depend on the device structure. p_name, by
	// contrast, is stored as a pointer and must stay valid until neigh_sysctl_unregister.
	t->dev_name = (char *)kmalloc(len, GFP_KERNEL);
	if (!t->dev_name) {
		kfree(t);
		return -ENOBUFS;
	}
	memcpy(t->dev_name, dev_name_source, len);
	t->neigh_dev[0].procname = t->dev_name;
	t->neigh_dev[0].mode = 0555;
	t->neigh_dev[0].child = t->neigh_vars;
	t->neigh_neigh_dir[0] = {};
	t->neigh_neigh_dir[0].ctl_name = pdev_id;
	t->neigh_neigh_dir[0].procname = "neigh";
	t->neigh_neigh_dir[0].mode = 0555;
	t->neigh_neigh_dir[0].child = t->neigh_dev;
	t->neigh_proto_dir[0].ctl_name = p_id;
	t->neigh_proto_dir[0].procname = p_name;
	t->neigh_proto_dir[0].mode = 0555;
	t->neigh_proto_dir[0].child = t->neigh_neigh_dir;
	t->neigh_root_dir[0].ctl_name = CTL_NET;
	t->neigh_root_dir[0].procname = "net";
	t->neigh_root_dir[0].mode = 0555;
	t->neigh_root_dir[0].child = t->neigh_proto_dir;
	t->sysctl_header = register_sysctl_table(t->neigh_root_dir);
	if (!t->sysctl_header) {
		kfree(t->dev_name);
		kfree(t);
		return -ENOBUFS;
	}
	p->sysctl_table = t;
	return 0;
}

KAPI void neigh_sysctl_unregister(struct neigh_parms *p)
{
	auto *t = (struct neigh_sysctl_table *)p->sysctl_table;
	// Does nothing for a block that was never registered.
	if (!t)
		return;
	p->sysctl_table = nullptr;
	// The registered tree lies inside t, so it has to be unregistered before anything is freed.
	unregister_sysctl_table(t->sysctl_header);
	kfree(t->dev_name);
	kfree(t);
}

// ---- tables ----

static int neigh_stat_show(struct seq_file *seq, void *)
{
	auto *tbl = (struct neigh_table *)seq->private_;
	seq_puts(seq, "entries  allocs destroys hash_grows  lookups hits  res_failed  rcv_probes_mcast "
		      "rcv_probes_ucast  periodic_gc_runs forced_gc_runs\n");
	int cpu;
	// One line for each possible processor; the first column is the table-wide entry count and
	// repeats on each line.
	for_each_possible_cpu(cpu) {
		const struct neigh_statistics *st = percpu_ptr(tbl->stats, cpu);
		seq_printf(seq, "%08x  %08lx %08lx %08lx  %08lx %08lx  %08lx  %08lx %08lx  %08lx %08lx\n",
			   atomic_read(&tbl->entries), st->allocs, st->destroys, st->hash_grows, st->lookups, st->hits,
			   st->res_failed, st->rcv_probes_mcast, st->rcv_probes_ucast, st->periodic_gc_runs,
			   st->forced_gc_runs);
	}
	return 0;
}

static int neigh_stat_open(struct inode *inode, struct file *file)
{
	return single_open(file, neigh_stat_show, PDE(inode)->data);
}

static const struct file_operations neigh_stat_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = neigh_stat_open,
	.release = single_release,
};

// Sets up all parts of a table but does not list it, so no lock is needed yet. On failure it
// undoes what it did.
static int neigh_table_init_no_netlink(struct neigh_table *tbl)
{
	unsigned long now = jiffies;
	atomic_set(&tbl->entries, 0);
	atomic_set(&tbl->parms.refcnt, 1);
	tbl->parms.next = nullptr;
	tbl->parms.dead = 0;
	tbl->parms.reachable_time = (int)neigh_rand_reach_time((unsigned long)tbl->parms.base_reachable_time);
	bool host = ve_is_super(get_exec_env());
	bool own_cache = false;
	// The caller may bring a cache along; own_cache makes sure that a failure destroys only one
	// created here.
	if (!tbl->kmem_cachep) {
		tbl->kmem_cachep = kmem_cache_create(tbl->id, (size_t)tbl->entry_size, 0, SLAB_HWCACHE_ALIGN | SLAB_UBC,
						     nullptr);
		if (!tbl->kmem_cachep)
			return -ENOMEM;
		own_cache = true;
	}
	tbl->stats = alloc_percpu(struct neigh_statistics);
	if (!tbl->stats)
		goto no_stats;
	// The timers run later in this environment and charge this beancounter, so both are held until
	// neigh_table_clear.
	tbl->owner_env = get_ve(get_exec_env());
	tbl->owner_ub = get_beancounter(get_exec_ub());
	tbl->pde = nullptr;
	// Only the host's table gets the statistics file.
	if (host) {
		tbl->pde = create_proc_entry(tbl->id, 0444, init_net.proc_net_stat);
		if (!tbl->pde)
			panic("cannot create neighbour proc dir entry");
		tbl->pde->proc_fops = &neigh_stat_fops;
		tbl->pde->data = tbl;
	}
	// Starts with two buckets and leaves it to neigh_create to double them.
	tbl->hash_mask = 1;
	tbl->hash_buckets = neigh_hash_alloc(tbl->hash_mask + 1);
	tbl->phash_buckets = (struct pneigh_entry **)kzalloc((PNEIGH_HASHMASK + 1) * sizeof(struct pneigh_entry *),
							     GFP_KERNEL);
	if (!tbl->hash_buckets || !tbl->phash_buckets) {
		// kfree is right here because two pointers fit in a page, so the hash came from kzalloc;
		// either pointer may be null.
		kfree(tbl->hash_buckets);
		kfree(tbl->phash_buckets);
		if (tbl->pde)
			remove_proc_entry(tbl->id, init_net.proc_net_stat);
		put_beancounter(tbl->owner_ub);
		put_ve(tbl->owner_env);
		free_percpu(tbl->stats);
		goto no_stats;
	}
	tbl->hash_rnd = random32();
	tbl->hash_chain_gc = 0;
	rwlock_init(&tbl->lock);
	setup_timer(&tbl->gc_timer, neigh_periodic_timer, (unsigned long)tbl);
	mod_timer(&tbl->gc_timer, now + 1);
	setup_timer(&tbl->proxy_timer, neigh_proxy_process, (unsigned long)tbl);
	skb_queue_head_init(&tbl->proxy_queue);
	tbl->last_flush = now;
	// Dated ahead, since the block has just drawn its reachable time: the periodic timer redraws
	// only 300 seconds after this point.
	tbl->last_rand = now + (unsigned long)tbl->parms.reachable_time * 20;
	return 0;
no_stats:
	if (own_cache) {
		kmem_cache_destroy(tbl->kmem_cachep);
		tbl->kmem_cachep = nullptr;
	}
	return -ENOMEM;
}

KAPI int neigh_table_init(struct neigh_table *tbl)
{
	int err = neigh_table_init_no_netlink(tbl);
	if (err)
		return err;
	WriteGuard g(&neigh_tbl_lock);
	for (struct neigh_table *t = neigh_tables; t; t = t->next) {
		// A second table for the same family and environment is reported but still listed. Since
		// new tables go to the front, neigh_find_table then returns the newer one.
		if (t->family == tbl->family && t->owner_env == tbl->owner_env) {
			printk(KERN_ERR "NEIGH: Registering multiple tables for family %d\n", tbl->family);
			dump_stack();
			break;
		}
	}
	tbl->next = neigh_tables;
	neigh_tables = tbl;
	return 0;
}

// Takes a table down in an order that matters: first the timers, which would run on freed memory,
// then the entries, then the list link and last the arrays. The caller must see to it that no one
// creates entries meanwhile.
KAPI int neigh_table_clear(struct neigh_table *tbl)
{
	del_timer_sync(&tbl->gc_timer);
	del_timer_sync(&tbl->proxy_timer);
	pneigh_queue_purge(&tbl->proxy_queue);
	neigh_ifdown(tbl, nullptr);
	// The count includes unlinked entries, so what remains here is still referenced somewhere.
	if (atomic_read(&tbl->entries))
		printk(KERN_CRIT "neighbour leakage\n");
	bool host = ve_is_super(tbl->owner_env);
	if (tbl->pde)
		remove_proc_entry(tbl->id, init_net.proc_net_stat);
	{
		// Dumps and netlink changes walk the tables under this lock, so once the table is off the
		// list none of them can reach the hash freed below.
		WriteGuard g(&neigh_tbl_lock);
		for (struct neigh_table **tp = &neigh_tables; *tp; tp = &(*tp)->next) {
			if (*tp == tbl) {
				*tp = tbl->next;
				break;
			}
		}
	}
	neigh_hash_free(tbl->hash_buckets, tbl->hash_mask + 1);
	tbl->hash_buckets = nullptr;
	kfree(tbl->phash_buckets);
	tbl->phash_buckets = nullptr;
	free_percpu(tbl->stats);
	tbl->stats = nullptr;
	if (host) {
		kmem_cache_destroy(tbl->kmem_cachep);
		tbl->kmem_cachep = nullptr;
	}
	put_beancounter(tbl->owner_ub);
	tbl->owner_ub = nullptr;
	put_ve(tbl->owner_env);
	tbl->owner_env = nullptr;
	return 0;
}

// ---- /proc walks ----

static bool neigh_seq_wanted(const struct neigh_seq_state *state, const struct neighbour *n)
{
	return !(state->flags & NEIGH_SEQ_SKIP_NOARP) || n->state != NUD_NOARP;
}

// The first wanted entry at or after n, moving on through the buckets.
static struct neighbour *neigh_seq_from(struct neigh_seq_state *state, struct neighbour *n)
{
	struct neigh_table *tbl = state->tbl;
	for (;;) {
		for (; n; n = n->next)
			if (neigh_seq_wanted(state, n))
				return n;
		// state->bucket is the bucket n came from, so it is raised before the next list is read.
		if (++state->bucket > tbl->hash_mask)
			return nullptr;
		n = tbl->hash_buckets[state->bucket];
	}
}

static struct neighbour *neigh_seq_first(struct neigh_seq_state *state)
{
	state->flags &= ~NEIGH_SEQ_IS_PNEIGH;
	state->bucket = 0;
	return neigh_seq_from(state, state->tbl->hash_buckets[0]);
}

static struct pneigh_entry *pneigh_seq_from(struct neigh_seq_state *state, struct pneigh_entry *pn)
{
	// An entry passed in is returned as it is; only at the end of a list does the search move on
	// to later buckets.
	while (!pn && ++state->bucket <= PNEIGH_HASHMASK)
		pn = state->tbl->phash_buckets[state->bucket];
	return pn;
}

// The proxy entries follow the entries unless the family wants entries only.
static struct pneigh_entry *pneigh_seq_first(struct neigh_seq_state *state)
{
	if (state->flags & NEIGH_SEQ_NEIGH_ONLY)
		return nullptr;
	// Tells neigh_seq_after which of the two entry types the next pointer has.
	state->flags |= NEIGH_SEQ_IS_PNEIGH;
	state->bucket = 0;
	return pneigh_seq_from(state, state->tbl->phash_buckets[0]);
}

static void *neigh_seq_after(struct neigh_seq_state *state, void *v)
{
	// The walk runs from the header through the entries to the proxy entries, and null ends it.
	if (v == SEQ_START_TOKEN) {
		if (struct neighbour *n = neigh_seq_first(state))
			return n;
		return pneigh_seq_first(state);
	}
	if (state->flags & NEIGH_SEQ_IS_PNEIGH)
		return pneigh_seq_from(state, ((struct pneigh_entry *)v)->next);
	if (struct neighbour *n = neigh_seq_from(state, ((struct neighbour *)v)->next))
		return n;
	return pneigh_seq_first(state);
}

// Position 0 is the header line; position k the k-th item.
KAPI __no_lock_analysis void *neigh_seq_start(struct seq_file *seq, loff_t *pos, struct neigh_table *tbl,
					     unsigned int flags)
{
	auto *state = (struct neigh_seq_state *)seq->private_;
	state->tbl = tbl;
	state->bucket = 0;
	state->flags = flags & ~NEIGH_SEQ_IS_PNEIGH;
	// Held until neigh_seq_stop, also when null is returned, since seq_file calls stop after each
	// start. The list therefore cannot change within one read, but it can between two.
	read_lock_bh(&tbl->lock);
	void *v = SEQ_START_TOKEN;
	// Replays the walk from the header, because no position survives between reads: *pos of 3
	// takes three steps and returns the third item.
	for (loff_t k = *pos; v && k > 0; k--)
		v = neigh_seq_after(state, v);
	return v;
}

KAPI void *neigh_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	++*pos;
	return neigh_seq_after((struct neigh_seq_state *)seq->private_, v);
}

KAPI __no_lock_analysis void neigh_seq_stop(struct seq_file *seq, void *)
{
	read_unlock_bh(&((struct neigh_seq_state *)seq->private_)->tbl->lock);
}

// ---- routing netlink: entries ----

static struct net *nl_sender_net(struct sk_buff *skb) { return skb->owner_sock->sk_net; }

// The first table of the family the calling environment owns.
static struct neigh_table *neigh_find_table(int family)
{
	ReadGuard g(&neigh_tbl_lock);
	// Compares the owner too, as all environments share one list.
	for (struct neigh_table *t = neigh_tables; t; t = t->next)
		if (t->family == family && t->owner_env == get_exec_env())
			return t;
	return nullptr;
}

static int neigh_fill_info(struct sk_buff *skb, struct neighbour *neigh, u32 pid, u32 seq, int type,
			   unsigned flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct ndmsg), (int)flags);
	if (!nlh)
		return -EMSGSIZE;
	auto *ndm = (struct ndmsg *)nlmsg_data(nlh);
	ndm->ndm_family = (u8)neigh->ops->family;
	ndm->ndm_pad1 = 0;
	ndm->ndm_pad2 = 0;
	ndm->ndm_flags = neigh->flags;
	ndm->ndm_type = neigh->type;
	ndm->ndm_ifindex = neigh->dev->ifindex;
	if (nla_put(skb, NDA_DST, neigh->tbl->key_len, neigh->key) < 0)
		goto cancel;
	{
		// State and address are read under one lock, so a message never pairs a valid state with
		// an address in the middle of an update.
		read_lock_bh(&neigh->lock);
		ndm->ndm_state = neigh->state;
		if ((neigh->state & NUD_VALID) && nla_put(skb, NDA_LLADDR, neigh->dev->addr_len, neigh->hw_addr) < 0) {
			read_unlock_bh(&neigh->lock);
			goto cancel;
		}
		unsigned long now = jiffies;
		// Times are sent as ages in clock ticks, and the hash's own reference is left out of the
		// count.
		struct nda_cacheinfo ci = {
			(u32)jiffies_to_clock_t(now - neigh->confirmed),
			(u32)jiffies_to_clock_t(now - neigh->used),
			(u32)jiffies_to_clock_t(now - neigh->updated),
			(u32)atomic_read(&neigh->refcnt) - 1,
		};
		read_unlock_bh(&neigh->lock);
		if (nla_put(skb, NDA_CACHEINFO, sizeof(ci), &ci) < 0 ||
		    nla_put_u32(skb, NDA_PROBES, (u32)atomic_read(&neigh->probes)) < 0)
			goto cancel;
	}
	return nlmsg_end(skb, nlh);
// Takes the partial message back out, so that a dump ends with the last complete one.
cancel:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

static void __neigh_notify(struct neighbour *n, int type, int flags)
{
	struct net *net = dev_net(n->dev);
	// Atomic, since notices also come from timers and with the table lock held.
	struct sk_buff *skb = nlmsg_new(128 - NLMSG_HDRLEN, GFP_ATOMIC);
	int err = -ENOBUFS;
	if (skb) {
		err = neigh_fill_info(skb, n, 0, 0, type, (unsigned)flags);
		if (err < 0) {
			WARN_ON(err == -EMSGSIZE);
			kfree_skb(skb);
		} else {
			rtnl_notify(skb, net, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC);
			return;
		}
	}
	// Listeners get a socket error instead, which tells them that they missed a change.
	rtnl_set_sk_err(net, RTNLGRP_NEIGH, err);
}

// Tells kernel listeners first, then netlink. The entry lock must not be held, but a reference
// must.
static void neigh_update_notify(struct neighbour *neigh)
{
	call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, neigh);
	__neigh_notify(neigh, RTM_NEWNEIGH, 0);
}

// Checks common to add and delete: the device and the table.
// Entry messages carry their attributes past the fixed header; types above
// the last one known here are passed over, not refused, so newer programs'
// extra attributes do no harm.
static int neigh_msg_target(struct sk_buff *skb, struct nlmsghdr *nlh, struct nlattr **tb, struct ndmsg **ndmp,
			    struct net_device **devp, struct neigh_table **tblp)
{
	if (nlh->nlmsg_len < (u32)NLMSG_LENGTH(sizeof(struct ndmsg)))
		return -EINVAL;
	const int hdrlen = NLMSG_ALIGN(sizeof(struct ndmsg));
	if (int err = nla_parse(tb, NDA_MAX, (struct nlattr *)((char *)nlmsg_data(nlh) + hdrlen),
				nlmsg_len(nlh) - hdrlen, nullptr))
		return err;
	if (!tb[NDA_DST])
		return -EINVAL;
	auto *ndm = (struct ndmsg *)nlmsg_data(nlh);
	struct net_device *dev = nullptr;
	// Index 0 leaves dev null, which only proxy requests accept. The lookup takes no reference;
	// the device stays because rtnetlink runs its handlers under RTNL.
	if (ndm->ndm_ifindex) {
		dev = __dev_get_by_index(nl_sender_net(skb), ndm->ndm_ifindex);
		if (!dev)
			return -ENODEV;
		// neigh_update copies addr_len bytes, so a shorter attribute would be read past its end;
		// the same goes for the key below.
		if (tb[NDA_LLADDR] && nla_len(tb[NDA_LLADDR]) < dev->addr_len)
			return -EINVAL;
	}
	struct neigh_table *tbl = neigh_find_table(ndm->ndm_family);
	if (!tbl)
		return -EAFNOSUPPORT;
	if (nla_len(tb[NDA_DST]) < tbl->key_len)
		return -EINVAL;
	*ndmp = ndm;
	*devp = dev;
	*tblp = tbl;
	return 0;
}

static int neigh_add(struct sk_buff *skb, struct nlmsghdr *nlh, void *)
{
	struct nlattr *tb[NDA_MAX + 1];
	struct ndmsg *ndm;
	struct net_device *dev;
	struct neigh_table *tbl;
	int err = neigh_msg_target(skb, nlh, tb, &ndm, &dev, &tbl);
	if (err)
		return err;
	const void *dst = nla_data(tb[NDA_DST]);
	const u8 *lladdr = tb[NDA_LLADDR] ? (const u8 *)nla_data(tb[NDA_LLADDR]) : nullptr;
	// A proxy request finds or creates the proxy entry and overwrites its flags; the create and
	// exclusive flags are not consulted.
	if (ndm->ndm_flags & NTF_PROXY) {
		struct pneigh_entry *pn = pneigh_lookup(tbl, dst, dev, 1);
		if (!pn)
			return -ENOBUFS;
		pn->flags = ndm->ndm_flags;
		return 0;
	}
	if (!dev)
		return -EINVAL;
	u32 flags = NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE;
	struct neighbour *neigh = neigh_lookup(tbl, dst, dev);
	if (!neigh) {
		if (!(nlh->nlmsg_flags & NLM_F_CREATE))
			return -ENOENT;
		neigh = neigh_create(tbl, dst, dev);
		if (IS_ERR(neigh))
			return (int)PTR_ERR(neigh);
	} else {
		// With the exclusive flag an existing entry is an error. Without the replace flag it may
		// be updated, but loses the override, so neigh_update leaves a different valid address as
		// it is.
		if (nlh->nlmsg_flags & NLM_F_EXCL) {
			neigh_release(neigh);
			return -EEXIST;
		}
		if (!(nlh->nlmsg_flags & NLM_F_REPLACE))
			flags &= ~NEIGH_UPDATE_F_OVERRIDE;
	}
	err = neigh_update(neigh, lladdr, (u8)ndm->ndm_state, flags);
	neigh_release(neigh);
	return err;
}

static int neigh_delete(struct sk_buff *skb, struct nlmsghdr *nlh, void *)
{
	struct nlattr *tb[NDA_MAX + 1];
	struct ndmsg *ndm;
	struct net_device *dev;
	struct neigh_table *tbl;
	int err = neigh_msg_target(skb, nlh, tb, &ndm, &dev, &tbl);
	if (err)
		return err;
	const void *dst = nla_data(tb[NDA_DST]);
	if (ndm->ndm_flags & NTF_PROXY)
		return pneigh_delete(tbl, dst, dev);
	if (!dev)
		return -EINVAL;
	struct neighbour *neigh = neigh_lookup(tbl, dst, dev);
	if (!neigh)
		return -ENOENT;
	// The entry is not unlinked here: it is marked failed, and collection takes it once nobody
	// holds it. The address may be null because a failed state needs none.
	err = neigh_update(neigh, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
	neigh_release(neigh);
	return err;
}

static int neigh_dump_table(struct neigh_table *tbl, struct sk_buff *skb, struct nl_dump_cb *cb)
{
	// args[1] and args[2] hold the bucket and the position in it where the last message ran full.
	int s_h = (int)cb->args[1], s_idx = (int)cb->args[2], idx = 0, h;
	int rc = 0;
	ReadBhGuard g(&tbl->lock);
	for (h = 0; h <= (int)tbl->hash_mask; h++) {
		if (h < s_h)
			continue;
		// The saved position applies only to the bucket where the dump stopped; later buckets
		// start at their first entry.
		if (h > s_h)
			s_idx = 0;
		idx = 0;
		for (struct neighbour *n = tbl->hash_buckets[h]; n; n = n->next, idx++) {
			if (idx < s_idx)
				continue;
			// The entry that did not fit is the one saved below, so it comes first in the next
			// message: a stop at bucket 3, position 2 resumes right there.
			if (neigh_fill_info(skb, n, NETLINK_CB(cb->skb).pid, cb->nlh->nlmsg_seq, RTM_NEWNEIGH,
					    NLM_F_MULTI) <= 0) {
				rc = -1;
				goto out;
			}
		}
	}
out:
	cb->args[1] = h;
	cb->args[2] = idx;
	return rc;
}

static int neigh_dump_info(struct sk_buff *skb, struct nl_dump_cb *cb)
{
	// The first payload byte is the family; 0 asks for all.
	int family = ((const u8 *)nlmsg_data(cb->nlh))[0];
	int s_t = (int)cb->args[0], t = 0;
	ReadGuard g(&neigh_tbl_lock);
	for (struct neigh_table *tbl = neigh_tables; tbl; tbl = tbl->next) {
		if (tbl->owner_env != get_exec_env())
			continue;
		// Passed-over tables count as well, so that t means the same table in the next call.
		if (t < s_t || (family && tbl->family != family)) {
			t++;
			continue;
		}
		// The bucket and position belong to the table where the last call stopped, so a later
		// table starts from zero.
		if (t > s_t)
			memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
		if (neigh_dump_table(tbl, skb, cb) < 0)
			break;
		t++;
	}
	cb->args[0] = t;
	// A length of 0 tells netlink that the dump is complete.
	return (int)skb->len;
}

// ---- routing netlink: tables ----

static int nla_put_msecs(struct sk_buff *skb, int type, unsigned long j)
{
	return nla_put_value(skb, type, (u64)jiffies_ms(j));
}

static int neightbl_fill_parms(struct sk_buff *skb, struct neigh_parms *parms)
{
	struct nlattr *nest = nla_nest_start(skb, NDTA_PARMS);
	if (!nest)
		return -ENOBUFS;
	// The default block has no device and sends no index, which neightbl_set_parms in turn reads
	// as the default block.
	if ((parms->dev && nla_put_u32(skb, NDTPA_IFINDEX, (u32)parms->dev->ifindex) < 0) ||
	    nla_put_u32(skb, NDTPA_REFCNT, (u32)atomic_read(&parms->refcnt)) < 0 ||
	    nla_put_u32(skb, NDTPA_QUEUE_LEN, (u32)parms->unres_qlen) < 0 ||
	    nla_put_u32(skb, NDTPA_PROXY_QLEN, (u32)parms->proxy_qlen) < 0 ||
	    nla_put_u32(skb, NDTPA_APP_PROBES, (u32)parms->app_solicit) < 0 ||
	    nla_put_u32(skb, NDTPA_UCAST_PROBES, (u32)parms->ucast_solicit) < 0 ||
	    nla_put_u32(skb, NDTPA_MCAST_PROBES, (u32)parms->mcast_solicit) < 0 ||
	    nla_put_msecs(skb, NDTPA_REACHABLE_TIME, (unsigned long)parms->reachable_time) < 0 ||
	    nla_put_msecs(skb, NDTPA_BASE_REACHABLE_TIME, (unsigned long)parms->base_reachable_time) < 0 ||
	    nla_put_msecs(skb, NDTPA_GC_STALETIME, (unsigned long)parms->gc_stale_time) < 0 ||
	    nla_put_msecs(skb, NDTPA_DELAY_PROBE_TIME, (unsigned long)parms->delay_first_probe_time) < 0 ||
	    nla_put_msecs(skb, NDTPA_RETRANS_TIME, (unsigned long)parms->retrans_time) < 0 ||
	    nla_put_msecs(skb, NDTPA_ANYCAST_DELAY, (unsigned long)parms->anycast_delay) < 0 ||
	    nla_put_msecs(skb, NDTPA_PROXY_DELAY, (unsigned long)parms->proxy_delay) < 0 ||
	    nla_put_msecs(skb, NDTPA_LOCKTIME, (unsigned long)parms->locktime) < 0) {
		nla_nest_cancel(skb, nest);
		return -EMSGSIZE;
	}
	return nla_nest_end(skb, nest);
}

static struct nlmsghdr *neightbl_put(struct sk_buff *skb, struct neigh_table *tbl, u32 pid, u32 seq, int type,
				     int flags)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct ndtmsg), flags);
	if (!nlh)
		return nullptr;
	auto *ndtmsg = (struct ndtmsg *)nlmsg_data(nlh);
	ndtmsg->ndtm_family = (u8)tbl->family;
	ndtmsg->ndtm_pad1 = 0;
	ndtmsg->ndtm_pad2 = 0;
	if (nla_put_string(skb, NDTA_NAME, tbl->id) < 0) {
		nlmsg_cancel(skb, nlh);
		return nullptr;
	}
	return nlh;
}

static int neightbl_fill_info(struct sk_buff *skb, struct neigh_table *tbl, u32 pid, u32 seq, int type, int flags)
{
	ReadBhGuard g(&tbl->lock);
	struct nlmsghdr *nlh = neightbl_put(skb, tbl, pid, seq, type, flags);
	if (!nlh)
		return -EMSGSIZE;
	unsigned long now = jiffies;
	// Filled by position, so the order must follow the fields of ndt_config. The table lock keeps
	// size, seed and collection cursor consistent with each other.
	struct ndt_config ndc = {
		(u16)tbl->key_len,
		(u16)tbl->entry_size,
		(u32)atomic_read(&tbl->entries),
		(u32)jiffies_ms(now - tbl->last_flush),
		(u32)jiffies_ms(now - tbl->last_rand),
		tbl->hash_rnd,
		tbl->hash_mask,
		tbl->hash_chain_gc,
		tbl->proxy_queue.qlen,
	};
	struct ndt_stats ndst = {};
	int cpu;
	// Other processors may go on counting meanwhile, so the sums are close rather than exact.
	for_each_possible_cpu(cpu) {
		const struct neigh_statistics *st = percpu_ptr(tbl->stats, cpu);
		ndst.ndts_allocs += st->allocs;
		ndst.ndts_destroys += st->destroys;
		ndst.ndts_hash_grows += st->hash_grows;
		ndst.ndts_res_failed += st->res_failed;
		ndst.ndts_lookups += st->lookups;
		ndst.ndts_hits += st->hits;
		ndst.ndts_rcv_probes_mcast += st->rcv_probes_mcast;
		ndst.ndts_rcv_probes_ucast += st->rcv_probes_ucast;
		ndst.ndts_periodic_gc_runs += st->periodic_gc_runs;
		ndst.ndts_forced_gc_runs += st->forced_gc_runs;
	}
	if (nla_put_msecs(skb, NDTA_GC_INTERVAL, (unsigned long)tbl->gc_interval) < 0 ||
	    nla_put_u32(skb, NDTA_THRESH1, (u32)tbl->gc_thresh1) < 0 ||
	    nla_put_u32(skb, NDTA_THRESH2, (u32)tbl->gc_thresh2) < 0 ||
	    nla_put_u32(skb, NDTA_THRESH3, (u32)tbl->gc_thresh3) < 0 ||
	    nla_put(skb, NDTA_CONFIG, sizeof(ndc), &ndc) < 0 || nla_put(skb, NDTA_STATS, sizeof(ndst), &ndst) < 0 ||
	    neightbl_fill_parms(skb, &tbl->parms) < 0) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	return nlmsg_end(skb, nlh);
}

// A device block travels in a message of its own that carries just the table name and the block;
// the table-wide values are sent once, by neightbl_fill_info.
static int neightbl_fill_param_info(struct sk_buff *skb, struct neigh_table *tbl, struct neigh_parms *parms,
				    u32 pid, u32 seq, int type, int flags)
{
	ReadBhGuard g(&tbl->lock);
	struct nlmsghdr *nlh = neightbl_put(skb, tbl, pid, seq, type, flags);
	if (!nlh)
		return -EMSGSIZE;
	if (neightbl_fill_parms(skb, parms) < 0) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	return nlmsg_end(skb, nlh);
}

static int neightbl_dump_info(struct sk_buff *skb, struct nl_dump_cb *cb)
{
	int family = ((const u8 *)nlmsg_data(cb->nlh))[0];
	int s_t = (int)cb->args[0], t = 0, s_p = (int)cb->args[1], p = 0;
	u32 pid = NETLINK_CB(cb->skb).pid, seq = cb->nlh->nlmsg_seq;
	ReadGuard g(&neigh_tbl_lock);
	for (struct neigh_table *tbl = neigh_tables; tbl; tbl = tbl->next) {
		if (tbl->owner_env != get_exec_env())
			continue;
		if (t < s_t || (family && tbl->family != family)) {
			t++;
			continue;
		}
		if (t > s_t)
			s_p = 0;
		p = 0;
		// Position 0 is the table's own message and position p its p-th device block, so 0 means
		// that the table has not been sent yet.
		if (s_p == 0) {
			if (neightbl_fill_info(skb, tbl, pid, seq, RTM_NEWNEIGHTBL, NLM_F_MULTI) <= 0)
				break;
			p = 1;
		} else {
			p = 1;
		}
		// Block p is the p-th device block after the default.
		int i = 1;
		bool full = false;
		for (struct neigh_parms *parms = tbl->parms.next; parms; parms = parms->next, i++) {
			if (i < s_p) {
				p = i + 1;
				continue;
			}
			// p still equals i here, so the block that did not fit is tried again: if blocks 1 and
			// 2 went out and 3 did not, the next call starts at 3.
			if (neightbl_fill_param_info(skb, tbl, parms, pid, seq, RTM_NEWNEIGHTBL, NLM_F_MULTI) <= 0) {
				full = true;
				break;
			}
			p = i + 1;
		}
		if (full)
			break;
		t++;
		s_p = 0;
	}
	cb->args[0] = t;
	cb->args[1] = p;
	return (int)skb->len;
}

// Types with an empty rule are not checked here, and neightbl_set does not read them.
static const struct nla_policy nl_neightbl_policy[NDTA_MAX + 1] = {
	[NDTA_UNSPEC] = {},
	[NDTA_NAME] = {NLA_STRING, 0},
	[NDTA_THRESH1] = {NLA_U32, 0},
	[NDTA_THRESH2] = {NLA_U32, 0},
	[NDTA_THRESH3] = {NLA_U32, 0},
	[NDTA_CONFIG] = {},
	[NDTA_PARMS] = {NLA_NESTED, 0},
	[NDTA_STATS] = {},
	[NDTA_GC_INTERVAL] = {NLA_U64, 0},
};

// The 64-bit rule makes sure of the eight bytes that nla_u64 copies.
static const struct nla_policy nl_ntbl_parm_policy[NDTPA_MAX + 1] = {
	[NDTPA_UNSPEC] = {},
	[NDTPA_IFINDEX] = {NLA_U32, 0},
	[NDTPA_REFCNT] = {},
	[NDTPA_REACHABLE_TIME] = {},
	[NDTPA_BASE_REACHABLE_TIME] = {NLA_U64, 0},
	[NDTPA_RETRANS_TIME] = {NLA_U64, 0},
	[NDTPA_GC_STALETIME] = {NLA_U64, 0},
	[NDTPA_DELAY_PROBE_TIME] = {NLA_U64, 0},
	[NDTPA_QUEUE_LEN] = {NLA_U32, 0},
	[NDTPA_APP_PROBES] = {NLA_U32, 0},
	[NDTPA_UCAST_PROBES] = {NLA_U32, 0},
	[NDTPA_MCAST_PROBES] = {NLA_U32, 0},
	[NDTPA_ANYCAST_DELAY] = {NLA_U64, 0},
	[NDTPA_PROXY_DELAY] = {NLA_U64, 0},
	[NDTPA_PROXY_QLEN] = {NLA_U32, 0},
	[NDTPA_LOCKTIME] = {NLA_U64, 0},
};

static u64 nla_u64(const struct nlattr *a)
{
	u64 v;
	// Attribute data is aligned to four bytes only, so a 64-bit value is copied rather than read
	// through a pointer.
	memcpy(&v, nla_data(a), sizeof(v));
	return v;
}

// Table write lock held.
static int neightbl_set_parms(struct neigh_table *tbl, struct nlattr *nest)
{
	struct nlattr *tbp[NDTPA_MAX + 1];
	int err = nla_parse(tbp, NDTPA_MAX, (struct nlattr *)nla_data(nest), nla_len(nest), nl_ntbl_parm_policy);
	if (err < 0)
		return err;
	int ifindex = tbp[NDTPA_IFINDEX] ? (int)nla_get_u32(tbp[NDTPA_IFINDEX]) : 0;
	struct neigh_parms *p;
	// Without an index, or with 0, this finds the first block that has no device, which begins
	// with the table's default.
	for (p = &tbl->parms; p; p = p->next)
		if ((!p->dev && !ifindex) || (p->dev && p->dev->ifindex == ifindex))
			break;
	if (!p)
		return -ENOENT;
	// Only attributes that are present change anything; the others keep their values.
	for (int i = 1; i <= NDTPA_MAX; i++) {
		if (!tbp[i])
			continue;
		switch (i) {
		case NDTPA_QUEUE_LEN: p->unres_qlen = (int)nla_get_u32(tbp[i]); break;
		case NDTPA_PROXY_QLEN: p->proxy_qlen = (int)nla_get_u32(tbp[i]); break;
		case NDTPA_APP_PROBES: p->app_solicit = (int)nla_get_u32(tbp[i]); break;
		case NDTPA_UCAST_PROBES: p->ucast_solicit = (int)nla_get_u32(tbp[i]); break;
		case NDTPA_MCAST_PROBES: p->mcast_solicit = (int)nla_get_u32(tbp[i]); break;
		// Changes the base only; reachable_time follows when neigh_periodic_timer next draws it.
		case NDTPA_BASE_REACHABLE_TIME: p->base_reachable_time = (int)ms_jiffies(nla_u64(tbp[i])); break;
		case NDTPA_GC_STALETIME: p->gc_stale_time = (int)ms_jiffies(nla_u64(tbp[i])); break;
		case NDTPA_DELAY_PROBE_TIME: p->delay_first_probe_time = (int)ms_jiffies(nla_u64(tbp[i])); break;
		case NDTPA_RETRANS_TIME: p->retrans_time = (int)ms_jiffies(nla_u64(tbp[i])); break;
		case NDTPA_ANYCAST_DELAY: p->anycast_delay = (int)ms_jiffies(nla_u64(tbp[i])); break;
		case NDTPA_PROXY_DELAY: p->proxy_delay = (int)ms_jiffies(nla_u64(tbp[i])); break;
		case NDTPA_LOCKTIME: p->locktime = (int)ms_jiffies(nla_u64(tbp[i])); break;
		default: break; // the reference count and reachable_time are read-only
		}
	}
	return 0;
}

static int neightbl_set(struct sk_buff *, struct nlmsghdr *nlh, void *)
{
	struct nlattr *tb[NDTA_MAX + 1];
	if (nlh->nlmsg_len < (u32)NLMSG_LENGTH(sizeof(struct ndtmsg)))
		return -EINVAL;
	int err = nla_parse(tb, NDTA_MAX, (struct nlattr *)((char *)nlmsg_data(nlh) + NLMSG_ALIGN(sizeof(struct ndtmsg))),
			    nlmsg_len(nlh) - NLMSG_ALIGN(sizeof(struct ndtmsg)), nl_neightbl_policy);
	if (err < 0)
		return err;
	if (!tb[NDTA_NAME])
		return -EINVAL;
	int family = ((struct ndtmsg *)nlmsg_data(nlh))->ndtm_family;
	// Held to the end, so that neigh_table_clear cannot take the table off the list and free it
	// while it is being changed.
	ReadGuard g(&neigh_tbl_lock);
	struct neigh_table *tbl;
	for (tbl = neigh_tables; tbl; tbl = tbl->next) {
		// With family 0 the name alone decides, among the caller's own tables.
		if (tbl->owner_env != get_exec_env() || (family && tbl->family != family))
			continue;
		if (!nla_strcmp(tb[NDTA_NAME], tbl->id))
			break;
	}
	if (!tbl)
		return -ENOENT;
	WriteBhGuard w(&tbl->lock);
	// Done first, so that a bad parameter block is reported before a threshold has changed.
	if (tb[NDTA_PARMS] && (err = neightbl_set_parms(tbl, tb[NDTA_PARMS])) < 0)
		return err;
	if (tb[NDTA_THRESH1])
		tbl->gc_thresh1 = (int)nla_get_u32(tb[NDTA_THRESH1]);
	if (tb[NDTA_THRESH2])
		tbl->gc_thresh2 = (int)nla_get_u32(tb[NDTA_THRESH2]);
	if (tb[NDTA_THRESH3])
		tbl->gc_thresh3 = (int)nla_get_u32(tb[NDTA_THRESH3]);
	if (tb[NDTA_GC_INTERVAL])
		tbl->gc_interval = (int)ms_jiffies(nla_u64(tb[NDTA_GC_INTERVAL]));
	return 0;
}

static int __init neigh_init(void)
{
	// Registered for the unspecified family, which serves families without a handler of their own;
	// the handlers pick the table by the family in the message. The third argument handles single
	// requests and the fourth dumps.
	rtnl_register(PF_UNSPEC, RTM_NEWNEIGH, neigh_add, nullptr);
	rtnl_register(PF_UNSPEC, RTM_DELNEIGH, neigh_delete, nullptr);
	rtnl_register(PF_UNSPEC, RTM_GETNEIGH, nullptr, neigh_dump_info);
	rtnl_register(PF_UNSPEC, RTM_GETNEIGHTBL, nullptr, neightbl_dump_info);
	rtnl_register(PF_UNSPEC, RTM_SETNEIGHTBL, neightbl_set, nullptr);
	return 0;
}
subsys_initcall(neigh_init);
