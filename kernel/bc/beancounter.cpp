// Beancounters: the records and their registry (hash and list), references
// with deferred release, the generic charge and uncharge of one level and of a
// parent chain, default limits, the shortage-message rate limiter and ub0.
#include <kavix/beancounter.h>
#include <kavix/cfq-iosched.h>
#include <kavix/start_kernel.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/jiffies.h>
#include <kavix/sched.h>
#include <kavix/mm.h>
#include <kavix/slab.h>
#include <kavix/idr.h>
#include <asm/page.h>

// Keeps a tree of resource accounts in which a charge to one record is also made to its ancestors.
// Lookups hash an identifier together with its parent and create the record on demand, copying a
// template for a top-level record and setting no limits for a child. Each level's counters are
// changed under that record's own lock, while the hash, the list and the final drop of a reference
// share ub_hash_lock. The last put only queues work, which unhashes the record, reports leftover
// charges, frees it after an RCU grace period and then drops its parent. ub_init_early has to run
// before ub_init_late.
const char *const ub_rnames[UB_RESOURCES_NAMED] = {
	"kmemsize",	"lockedpages",	"privvmpages",	"shmpages",	"dummy",	  "numproc",
	"physpages",	"vmguarpages",	"oomguarpages", "numtcpsock",	"numflock",	  "numpty",
	"numsiginfo",	"tcpsndbuf",	"tcprcvbuf",	"othersockbuf", "dgramrcvbuf",	  "numothersock",
	"dcachesize",	"numfile",	"dummy",	"dummy",	"dummy",	  "numiptent",
	"unused_privvmpages", "tmpfs_respages", "swap_pages", "held_pages",
};

struct user_beancounter ub0;
// The template for top-level records, filled in by ub_init_late and copied whole by
// alloc_beancounter. It is never hashed itself.
struct user_beancounter default_beancounter;
struct kmem_cache *ub_cachep;
LIST_HEAD(ub_list_head);
// Taken with interrupts off. A count reaches zero only under this lock, and the release work
// unhashes the record before letting go of it.
DEFINE_SPINLOCK(ub_hash_lock);
struct hlist_head ub_hash[UB_HASH_SIZE];

// Static because ub_init_early sets ub0 up before the record cache exists; other records get a
// kzalloc'ed array.
static struct ub_percpu_struct ub0_percpu[NR_CPUS];

// The mask picks a bucket evenly only while UB_HASH_SIZE is a power of two. Identifier 0x101 folds
// to 0x101 ^ 0x1 = 0x100 before masking.
static inline unsigned int ub_hash_fn(unsigned int id) { return (id ^ (id >> 8)) & (UB_HASH_SIZE - 1); }

// Mixing in the parent spreads equal child numbers of different parents. Child 0 of parent 101
// gives 0 * 17 + 101 = 101, the bucket of top-level 101, so a lookup must compare the parent as
// well as the identifier.
static inline unsigned int ub_subhash_fn(struct user_beancounter *parent, unsigned int id)
{
	return ub_hash_fn(id * 17 + parent->id);
}

// ---- record initialisers ---------------------------------------------------

static void init_ratelimit(struct ub_ratelimit_info *rl)
{
	rl->burst = UB_MSG_BURST;
	rl->interval = UB_MSG_INTERVAL;
}

// Leaves limits, held amounts and identifiers alone. It must run after any memset or memcpy of the
// record, since list heads point to themselves and a copied one would point into the template.
KAPI void init_beancounter_struct(struct user_beancounter *ub)
{
	ub->magic = UB_MAGIC;
	atomic_set(&ub->refcount, 1);
	spin_lock_init(&ub->lock);
	INIT_LIST_HEAD(&ub->tcp_wait_list);
	INIT_LIST_HEAD(&ub->other_wait_list);
	INIT_LIST_HEAD(&ub->io_prio.cfq_bc_head);
	rwlock_init(&ub->io_prio.cfq_bc_list_lock);
	ub->io_prio.ioprio = UB_IOPRIO_BASE;
}

// Snapshots parms, so it has to follow whichever function sets the limits.
KAPI void init_beancounter_store(struct user_beancounter *ub)
{
	for (int k = 0; k < UB_RESOURCES; k++)
		ub->store[k] = ub->parms[k];
}

// Sets limit and barrier only; held, failcnt and the limiter's printed count rely on the caller
// having zeroed the record.
KAPI void init_beancounter_nolimits(struct user_beancounter *ub)
{
	for (int k = 0; k < UB_RESOURCES; k++) {
		ub->parms[k].limit = UB_MAXVALUE;
		ub->parms[k].barrier = UB_MAXVALUE;
	}
	init_ratelimit(&ub->msg_limit);
}

// Half of the system's task limit, and never below 10: a max_threads of 8 is raised to 20 and
// gives 10.
static int ub_numproc_limit(void)
{
	// The fork code computes the system-wide task limit before ub_init_late.
	int threads = max_threads;
	if (threads < 20)
		threads = 20;
	return threads / 2;
}

KAPI void init_beancounter_syslimits(struct user_beancounter *ub)
{
	unsigned long mp = num_physpages;
	struct ub_resource *p = ub->parms;

	// Above 192 MB of memory the limit is a flat 32 MB, otherwise a sixth of memory: 96 MB gives
	// 16 MB. Both rules meet at 192 MB / 6 = 32 MB, so there is no jump.
	p[UB_KMEMSIZE].limit = mp > (192UL * 1024 * 1024 >> PAGE_SHIFT) ? 32UL * 1024 * 1024 : (mp << PAGE_SHIFT) / 6;
	p[UB_LOCKEDPAGES].limit = 8;
	p[UB_PRIVVMPAGES].limit = UB_MAXVALUE;
	p[UB_SHMPAGES].limit = 64;
	p[UB_NUMPROC].limit = ub_numproc_limit();
	p[UB_NUMTCPSOCK].limit = 1024;
	p[UB_NUMFLOCK].limit = 1024;
	p[UB_NUMPTY].limit = 16;
	p[UB_NUMSIGINFO].limit = 1024;
	p[UB_TCPSNDBUF].limit = 1024 * 4 * 1024;
	p[UB_TCPRCVBUF].limit = 1024 * 6 * 1024;
	p[UB_OTHERSOCKBUF].limit = 1024 * 2 * 1024;
	p[UB_DGRAMRCVBUF].limit = 1024 * 1 * 1024;
	p[UB_NUMOTHERSOCK].limit = 256;
	p[UB_DCACHESIZE].limit = 1024 * 1024;
	p[UB_NUMFILE].limit = 1024;

	// With barrier equal to limit, UB_BARRIER and UB_HARD charges are refused at the same point.
	// Resources not set above keep the limit they came with, which is zero in the template.
	for (int k = 0; k < UB_RESOURCES; k++)
		p[k].barrier = p[k].limit;

	init_ratelimit(&ub->msg_limit);
}

// ---- messages --------------------------------------------------------------

KAPI int print_ub_uid(struct user_beancounter *ub, char *buf, int size)
{
	// Child 5 of record 101 prints as "101.5". Only the immediate parent is shown.
	if (ub->parent)
		return snprintf(buf, size, "%u.%u", ub->parent->id, ub->id);
	return snprintf(buf, size, "%u", ub->id);
}

static DEFINE_SPINLOCK(ub_ratelimit_lock);

// Returns 1 when a message may be printed. Each full interval since the last permitted message
// takes one off printed: with 5 printed and 3 intervals gone, 2 remain and this message makes 3. A
// refusal leaves last untouched, so even under a steady flood one message gets through per
// interval.
KAPI int ub_ratelimit(struct ub_ratelimit_info *rl)
{
	SpinIrqSaveGuard guard(&ub_ratelimit_lock);
	unsigned long now = jiffies;
	unsigned long delta = now - rl->last;

	if (delta >= rl->interval) {
		long left = (long)rl->printed - (long)(delta / rl->interval);
		rl->printed = (left > 0 ? (int)left : 0) + 1;
		rl->last = now;
		return 1;
	}
	if (rl->printed < rl->burst) {
		rl->printed++;
		rl->last = now;
		return 1;
	}
	return 0;
}

// ---- charging --------------------------------------------------------------

KAPI void ub_adjust_maxheld(struct user_beancounter *ub, int resource)
{
	struct ub_resource *r = &ub->parms[resource];
	ub_set_held(r, r->held);
}

// The caller holds ub->lock. The amount is added first and then tested, each severity falling
// through to the weaker tests. With held 90, barrier 100 and limit 120, a charge of 20 makes 110:
// UB_BARRIER is refused and held returns to 90, while UB_HARD and UB_FORCE succeed.
KAPI int __charge_beancounter_locked(struct user_beancounter *ub, int resource, unsigned long val,
				     enum ub_severity strict)
{
	struct ub_resource *r = &ub->parms[resource];

	r->held += val;
	switch (strict) {
	case UB_BARRIER:
		if (r->held > r->barrier)
			break;
		[[fallthrough]];
	case UB_HARD:
		if (r->held > r->limit)
			break;
		[[fallthrough]];
	case UB_FORCE:
		// Reached only by accepted charges, so the provisional held of a refused one is not passed
		// on.
		ub_adjust_maxheld(ub, resource);
		return 0;
	default:
		BUG();
	}

	// The severity is tested first, so refused barrier charges do not use up the limiter's
	// allowance.
	if (strict == UB_HARD && ub_ratelimit(&ub->msg_limit))
		printk(KERN_INFO "Fatal resource shortage: %s, UB %d.\n", ub_rnames[resource], (int)ub->id);
	r->failcnt++;
	r->held -= val;
	return -ENOMEM;
}

KAPI void __uncharge_beancounter_locked(struct user_beancounter *ub, int resource, unsigned long val)
{
	struct ub_resource *r = &ub->parms[resource];

	// Held is unsigned and would wrap to a huge value, so the amount is cut down: uncharging 5
	// from 3 logs an error and leaves 0.
	if (unlikely(r->held < val)) {
		char id[64];
		print_ub_uid(ub, id, sizeof(id));
		printk(KERN_ERR "Uncharging too much %lu h %lu, res %s ub %s\n", val, r->held, ub_rnames[resource],
		       id);
		val = r->held;
	}
	r->held -= val;
}

KAPI int charge_beancounter(struct user_beancounter *ub, int resource, unsigned long val, enum ub_severity strict)
{
	IrqSaveGuard irqs;
	return charge_beancounter_irqsoff(ub, resource, val, strict);
}

// Charges ub and then each ancestor, holding one lock at a time; interrupts must already be off
// because the locks are taken plainly. The result is all or nothing, though others may briefly see
// the lower levels charged. A null ub charges nothing and returns 0.
KAPI int charge_beancounter_irqsoff(struct user_beancounter *ub, int resource, unsigned long val,
				    enum ub_severity strict)
{
	// An amount with the top bit set is refused before any level is touched.
	if ((long)val < 0)
		return -EINVAL;

	int ret = 0;
	for (struct user_beancounter *p = ub; p; p = p->parent) {
		spin_lock(&p->lock);
		ret = charge_level_locked(p, resource, val, strict);
		spin_unlock(&p->lock);
		if (ret) {
			// Undoes the levels below p only, since the level that refused has already taken its
			// own amount back.
			for (struct user_beancounter *q = ub; q != p; q = q->parent) {
				spin_lock(&q->lock);
				ub_uncharge_locked(q, resource, val);
				spin_unlock(&q->lock);
			}
			break;
		}
	}
	return ret;
}

// Stops before the record without a parent, so a top-level ub is not charged at all. UB_FORCE
// cannot be refused, hence no undo. Unlike the full-chain walk, this one needs a non-null ub.
KAPI void __charge_beancounter_notop(struct user_beancounter *ub, int resource, unsigned long val)
{
	IrqSaveGuard irqs;
	for (struct user_beancounter *p = ub; p->parent; p = p->parent) {
		spin_lock(&p->lock);
		(void)__charge_beancounter_locked(p, resource, val, UB_FORCE);
		spin_unlock(&p->lock);
	}
}

KAPI void uncharge_beancounter(struct user_beancounter *ub, int resource, unsigned long val)
{
	for (struct user_beancounter *p = ub; p; p = p->parent) {
		SpinIrqSaveGuard guard(&p->lock);
		ub_uncharge_locked(p, resource, val);
	}
}

// Mirrors __charge_beancounter_notop; a charge made there must be returned here, or the top level
// would lose an amount it never received.
KAPI void __uncharge_beancounter_notop(struct user_beancounter *ub, int resource, unsigned long val)
{
	IrqSaveGuard irqs;
	for (struct user_beancounter *p = ub; p->parent; p = p->parent) {
		spin_lock(&p->lock);
		__uncharge_beancounter_locked(p, resource, val);
		spin_unlock(&p->lock);
	}
}

// ---- release ---------------------------------------------------------------

// Decrements the count; only a drop to zero takes the lock (and returns true
// with it held), so a lookup under the lock never sees a dying record.
static bool ub_dec_and_lock(atomic_t *count, spinlock_t *lock) __try_acquires(true, lock)
{
	// Any count other than 1 is dropped without the lock, retrying if it changed in between. A
	// count already at zero goes negative this way, which __put_beancounter reports.
	for (;;) {
		int old = atomic_read(count);
		if (old == 1)
			break;
		if (atomic_cmpxchg(count, old, old - 1) == old)
			return false;
	}
	spin_lock(lock);
	// A lookup may have taken a reference while this waited for the lock: the count is then 2,
	// drops to 1, and the record lives on.
	if (atomic_dec_and_test(count))
		return true;
	spin_unlock(lock);
	return false;
}

static void verify_res(struct user_beancounter *ub, const char *name, unsigned long held)
{
	if (likely(!held))
		return;
	char id[64];
	print_ub_uid(ub, id, sizeof(id));
	printk(KERN_WARNING "Ub %s helds %lu in %s on put\n", id, held, name);
}

// The directory numbers; ub0 keeps 0.
static struct ida ub_dir_ida;
static DEFINE_SPINLOCK(ub_dir_ida_lock);

// Numbers start at 1 because zero in dir_index means that there is nothing to give back.
// ida_pre_get may sleep, so it runs outside the spinlock; if another caller uses up its
// preallocation first, -EAGAIN leads to another round.
[[nodiscard]] static int get_dir_index(struct user_beancounter *ub)
{
	for (;;) {
		if (!ida_pre_get(&ub_dir_ida, GFP_KERNEL))
			return -ENOMEM;
		int index, err;
		{
			SpinIrqSaveGuard guard(&ub_dir_ida_lock);
			err = ida_get_new_above(&ub_dir_ida, 1, &index);
		}
		if (err == -EAGAIN)
			continue;
		if (err)
			return err;
		ub->dir_index = (unsigned int)index;
		return 0;
	}
}

// Also takes a half-built record from alloc_beancounter: a zero dir_index is skipped and kfree
// accepts a null stat_percpu.
static void free_beancounter(struct user_beancounter *ub)
{
	if (ub->dir_index) {
		SpinIrqSaveGuard guard(&ub_dir_ida_lock);
		ida_remove(&ub_dir_ida, (int)ub->dir_index);
	}
	kfree(ub->stat_percpu);
	kmem_cache_free(ub_cachep, ub);
}

// The record is unhashed: nobody can find it any more. Freeing waits for
// readers that walk the lists without the lock.
static void ub_free_rcu(struct rcu_head *head)
{
	free_beancounter(container_of(head, struct user_beancounter, release.rcu));
}

static void delayed_release_beancounter(struct work_struct *work)
{
	struct user_beancounter *ub = container_of(work, struct user_beancounter, release.release_work);

	// Climbs the parent chain in a loop instead of recursing, and stops at the first record that
	// somebody else still references.
	while (ub) {
		unsigned long flags;
		local_irq_save(flags);
		if (!ub_dec_and_lock(&ub->refcount, &ub_hash_lock)) {
			local_irq_restore(flags);
			return;
		}
		hlist_del(&ub->hash);
		list_del(&ub->list);
		spin_unlock(&ub_hash_lock);
		local_irq_restore(flags);

		for (int k = 0; k < UB_RESOURCES; k++)
			verify_res(ub, ub_rnames[k], ub->parms[k].held);
		// These counters live outside parms but have their names in the same table, past the
		// ordinary resources.
		verify_res(ub, ub_rnames[UB_UNUSEDPRIVVM], ub->unused_privvmpages);
		verify_res(ub, ub_rnames[UB_TMPFSPAGES], ub->tmpfs_respages);
		verify_res(ub, ub_rnames[UB_SWAPPAGES], ub->swap_pages);
		verify_res(ub, ub_rnames[UB_HELDPAGES], (unsigned long)ub->held_pages);

		bc_fini_ioprio(&ub->io_prio);
		// Read before call_rcu, after which the record may be freed at any moment.
		struct user_beancounter *parent = ub->parent;
		call_rcu(&ub->release.rcu, ub_free_rcu);
		ub = parent; // drop the reference the child held
	}
}

// The rest of the release runs in process context: a put may come with
// interrupts off.
static void queue_release(struct user_beancounter *ub)
{
	INIT_WORK(&ub->release.release_work, delayed_release_beancounter);
	schedule_work(&ub->release.release_work);
}

KAPI void __put_beancounter(struct user_beancounter *ub)
{
	unsigned long flags;

	local_irq_save(flags);
	if (likely(!ub_dec_and_lock(&ub->refcount, &ub_hash_lock))) {
		int count = atomic_read(&ub->refcount);
		if (count < 0) {
			char id[64];
			print_ub_uid(ub, id, sizeof(id));
			printk(KERN_ERR "UB: Bad refcount (%d) on put of %s (%p)\n", count, id, ub);
		}
		local_irq_restore(flags);
		return;
	}

	// ub0 and its per-CPU array are static and must not reach the slab allocator, so the put is
	// logged and goes no further.
	if (unlikely(ub == get_ub0())) {
		printk(KERN_ERR "Trying to put ub0\n");
		spin_unlock(&ub_hash_lock);
		local_irq_restore(flags);
		return;
	}

	// Back to 1 for the release work, which decides again under the lock.
	atomic_inc(&ub->refcount);
	spin_unlock(&ub_hash_lock);
	local_irq_restore(flags);
	// The work now owns that single reference. If a lookup raises the count to 2 first, the work
	// drops it to 1 and returns, and the new holder's last put queues the release again.
	queue_release(ub);
}

// Waits for lockless readers before dropping.
KAPI void put_beancounter_safe(struct user_beancounter *ub)
{
	// This sleeps, so the caller must be in a context that allows it.
	synchronize_rcu();
	put_beancounter(ub);
}

// ---- lookup and creation ---------------------------------------------------

static struct user_beancounter *alloc_beancounter(struct user_beancounter *parent, unsigned int id)
{
	if (!ub_cachep)
		return nullptr;
	struct user_beancounter *ub =
		static_cast<struct user_beancounter *>(kmem_cache_alloc(ub_cachep, GFP_KERNEL));
	if (!ub)
		return nullptr;

	if (!parent) {
		memcpy(ub, &default_beancounter, sizeof(*ub));
	} else {
		memset(ub, 0, sizeof(*ub));
		init_beancounter_nolimits(ub);
		init_beancounter_store(ub);
	}
	// Gives the new record its own lock and list heads and a count of 1, replacing what the
	// template copy brought in.
	init_beancounter_struct(ub);
	ub->stat_percpu =
		static_cast<struct ub_percpu_struct *>(kzalloc(sizeof(struct ub_percpu_struct) * NR_CPUS, GFP_KERNEL));
	ub->dir_index = 0;
	if (!ub->stat_percpu || get_dir_index(ub)) {
		free_beancounter(ub);
		return nullptr;
	}
	ub->id = id;
	// The parent's reference is taken after the last step that can fail, so the failure path above
	// has none to drop.
	if (parent)
		ub->parent = get_beancounter(parent);
	return ub;
}

// The record was never hashed, so no reader can hold it and it is freed without a grace period.
static void discard_prepared(struct user_beancounter *ub)
{
	if (!ub)
		return;
	if (ub->parent)
		put_beancounter(ub->parent);
	free_beancounter(ub);
}

// Returns the record with a reference for the caller, or null if it is absent and create is zero,
// or if allocation fails. Creating may sleep.
static struct user_beancounter *lookup_or_create(struct user_beancounter *parent, unsigned int id, int create)
{
	struct hlist_head *bucket = &ub_hash[parent ? ub_subhash_fn(parent, id) : ub_hash_fn(id)];
	struct user_beancounter *prepared = nullptr;

	// Allocation needs the lock released, so a creating call makes a second pass with its record
	// prepared. If another caller inserted the same record meanwhile, that one is returned and the
	// prepared one discarded, which prevents duplicates.
	for (;;) {
		unsigned long flags;
		spin_lock_irqsave(&ub_hash_lock, flags);
		struct hlist_node *pos;
		hlist_for_each(pos, bucket) {
			struct user_beancounter *ub = hlist_entry(pos, struct user_beancounter, hash);
			if (ub->id == id && ub->parent == parent) {
				get_beancounter(ub);
				spin_unlock_irqrestore(&ub_hash_lock, flags);
				discard_prepared(prepared);
				return ub;
			}
		}
		if (!create) {
			spin_unlock_irqrestore(&ub_hash_lock, flags);
			return nullptr;
		}
		if (prepared) {
			list_add(&prepared->list, &ub_list_head);
			hlist_add_head(&prepared->hash, bucket);
			spin_unlock_irqrestore(&ub_hash_lock, flags);
			return prepared;
		}
		spin_unlock_irqrestore(&ub_hash_lock, flags);

		prepared = alloc_beancounter(parent, id);
		if (!prepared)
			return nullptr;
	}
}

// Identifier 0 finds ub0, which ub_init_early hashes with no parent.
KAPI struct user_beancounter *get_beancounter_byuid(unsigned int uid, int create)
{
	return lookup_or_create(nullptr, uid, create);
}

KAPI struct user_beancounter *get_subbeancounter_byid(struct user_beancounter *parent, int id, int create)
{
	return lookup_or_create(parent, (unsigned int)id, create);
}

// ---- start-up --------------------------------------------------------------

KAPI void __init ub_init_early(void)
{
	struct user_beancounter *ub = get_ub0();

	// Must come first: the initialisers below do not clear held amounts, the parent or the
	// identifier.
	memset(ub, 0, sizeof(*ub));
	init_beancounter_nolimits(ub);
	init_beancounter_store(ub);
	init_beancounter_struct(ub);
	ub->stat_percpu = ub0_percpu;

	struct task_beancounter *tbc = &current->task_bc;
	memset(tbc, 0, sizeof(*tbc));
	tbc->exec_bc = ub;
	tbc->own_bc = get_beancounter(ub);
	(void)charge_beancounter(ub, UB_NUMPROC, 1, UB_FORCE);
	tbc->fork_bc = get_beancounter(ub);
	ub_init_task_bc(tbc);

	// The boot address space's reference (init_mm is charged to ub0).
	get_beancounter(ub);

	hlist_add_head(&ub->hash, &ub_hash[ub_hash_fn(0)]);
	list_add(&ub->list, &ub_list_head);
}

KAPI void __init ub_init_late(void)
{
	ub_cachep = kmem_cache_create("user_beancounters", sizeof(struct user_beancounter), 0,
				      SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	if (!ub_cachep)
		panic("Can't create ubc caches\n");

	ida_init(&ub_dir_ida);
	memset(&default_beancounter, 0, sizeof(default_beancounter));
	// Derives limits from num_physpages and max_threads, so both must be final by now; the
	// snapshot that follows copies the result.
	init_beancounter_syslimits(&default_beancounter);
	init_beancounter_store(&default_beancounter);
	init_beancounter_struct(&default_beancounter);
}


