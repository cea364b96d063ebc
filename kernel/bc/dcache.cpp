// The beancounter side of dentries: each entry in use is charged (its
// object, an inode's and an out-of-line name's memory) to the beancounter
// of the task that brought it into use, and a chain of parents is charged
// with it; unused entries on the LRU list carry no charge.
#include <kavix/beancounter.h>
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/rculist.h>
#include <kavix/slab.h>
#include <kavix/sched.h>
#include <kavix/errno.h>
#include <asm/bug.h>

// ---- dentries ----------------------------------------------------------------

static unsigned long dentry_footprint(struct dentry *d)
{
	unsigned long size = kmem_cache_objuse(dentry_cache) + kmem_cache_objuse(inode_cachep);
	if (d->d_name.name != d->d_iname)
		size += kmem_dname_objuse((void *)d->d_name.name);
	return size;
}

KAPI int __ub_dentry_alloc(struct dentry *d)
{
	struct user_beancounter *ub = get_beancounter(get_exec_ub());
	atomic_set(&d->dentry_bc_count, 0);
	d->dentry_bc_size = dentry_footprint(d);
	if (charge_dcache(ub, d->dentry_bc_size, UB_BARRIER)) {
		put_beancounter(ub);
		d->dentry_bc_ub = nullptr;
		return -ENOMEM;
	}
	d->dentry_bc_ub = ub;
	return 0;
}

// Charges a chain of entries that come back into use, by force.
static void charge_chain_nofail(struct dentry *d)
{
	for (;;) {
		d->dentry_bc_ub = get_beancounter(get_exec_ub());
		(void)charge_dcache(d->dentry_bc_ub, d->dentry_bc_size, UB_FORCE);
		struct dentry *parent = d->d_parent;
		if (parent == d || atomic_inc_return(&parent->dentry_bc_count) != 0)
			return;
		d = parent;
	}
}

KAPI void __ub_dentry_charge_nofail(struct dentry *d)
{
	if (atomic_inc_return(&d->dentry_bc_count) != 0)
		return;
	charge_chain_nofail(d);
}

KAPI int __ub_dentry_charge(struct dentry *d)
{
	if (atomic_inc_return(&d->dentry_bc_count) != 0)
		return 0;
	struct user_beancounter *ub = get_beancounter(get_exec_ub());
	struct dentry *parent = d->d_parent;
	if (!charge_dcache(ub, d->dentry_bc_size, UB_HARD)) {
		d->dentry_bc_ub = ub;
		if (parent != d && atomic_inc_return(&parent->dentry_bc_count) == 0)
			BUG();
		return 0;
	}
	// Over the limit: account it anyway, and make the lookup miss when
	// nobody else holds the entry, so the caller allocates afresh and can
	// fail cleanly.
	(void)charge_dcache(ub, d->dentry_bc_size, UB_FORCE);
	d->dentry_bc_ub = ub;
	if (parent != d && atomic_inc_return(&parent->dentry_bc_count) == 0)
		BUG();
	if (atomic_read(&d->d_count) == 1 && spin_trylock(&dcache_lock)) {
		if (!d_unhashed(d)) {
			d->d_flags |= DCACHE_UNHASHED;
			hlist_del_rcu(&d->d_hash);
		}
		spin_unlock(&dcache_lock);
		return -1;
	}
	return 0;
}

KAPI void __ub_dentry_uncharge(struct dentry *d)
{
	while (atomic_add_negative(-1, &d->dentry_bc_count)) {
		struct user_beancounter *ub = d->dentry_bc_ub;
		d->dentry_bc_ub = nullptr;
		if (ub) {
			uncharge_dcache(ub, d->dentry_bc_size);
			put_beancounter(ub);
		}
		if (d->d_parent == d)
			return;
		d = d->d_parent;
	}
}
