// The dentry cache: entries that name inodes under their parents, a hash
// of (parent, name) searched without locks under RCU, the LRU list of
// unused entries that pruning trims, and the beancounter charge of every
// entry in use. dcache_lock guards the hash, the LRU list, child and alias
// lists and the counts; an entry's d_lock guards its count at zero, flags,
// name and parent during a move.
#include <kavix/fs.h>
#include <kavix/dcache.h>
#include <kavix/blkdev.h>
#include <kavix/swap.h>
#include <kavix/fsnotify.h>
#include <kavix/namei.h>
#include <kavix/mount.h>
#include <kavix/fs_struct.h>
#include <kavix/sched.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/init.h>
#include <kavix/mm.h>
#include <kavix/mmzone.h>
#include <kavix/rculist.h>
#include <kavix/beancounter.h>
#include <kavix/rwsem.h>
#include <kavix/printk.h>
#include <kavix/cmdline.h>
#include <kavix/cdev.h>
#include <kavix/start_kernel.h>
#include <kavix/fdtable.h>
#include <kavix/err.h>
#include <kavix/sprintf.h>
#include <asm/bug.h>

// Carries an entry through its life: d_alloc creates it unhashed with one reference and a
// reference on its parent, d_instantiate ties it to an inode, d_rehash makes it findable, and the
// last dput parks it on the LRU list or kills it. d_kill hands back the parent, so dput and
// prune_one_dentry loop upwards instead of recursing. A lock-free lookup can raise a count from
// zero and leave the entry on the LRU list, so pruning rechecks the count under d_lock. Moves swap
// names and parents under rename_lock, and d_lookup repeats a miss that overlapped one. Where both
// are held, dcache_lock is taken before d_lock.
spinlock_t dcache_lock = __SPIN_LOCK_UNLOCKED(dcache_lock);
DEFINE_SEQLOCK(rename_lock);
struct dentry_stat_t dentry_stat = {0, 0, 45, 0, {0, 0}};
struct kmem_cache *dentry_cache;
struct kmem_cache *names_cachep;
int sysctl_vfs_cache_pressure = 100;

// Entries are parked at the head and pruned from the tail. nr_unused counts what is linked here,
// which can include entries that __d_lookup has taken into use again.
static struct list_head dentry_unused __guarded_by(dcache_lock) = LIST_HEAD_INIT(dentry_unused);
static unsigned int d_hash_mask, d_hash_shift;
static struct hlist_head *dentry_hashtable;
static unsigned long dhash_entries;

// Base 0 lets the number be given in decimal, octal or hex. Without the option dhash_entries stays
// 0 and alloc_large_system_hash picks the size.
static int __init set_dhash_entries(char *str)
{
	if (!str)
		return 0;
	dhash_entries = simple_strtoul(str, &str, 0);
	return 1;
}
__setup("dhash_entries=", set_dhash_entries);

namespace {

constexpr unsigned long GOLDEN_RATIO_PRIME = 0x9e370001UL;

// Mixes in the parent's address so that one name in many directories spreads over different
// chains. The bucket depends on d_parent and d_name.hash, so a hashed entry must be rechained when
// either changes.
struct hlist_head *d_hash(struct dentry *parent, unsigned long hash)
{
	hash += ((unsigned long)parent ^ GOLDEN_RATIO_PRIME) >> 7;
	hash = hash ^ ((hash ^ GOLDEN_RATIO_PRIME) >> d_hash_shift);
	return dentry_hashtable + (hash & d_hash_mask);
}

void d_callback(struct rcu_head *head)
{
	struct dentry *dentry = container_of(head, struct dentry, d_u.d_rcu);
	// A long name has its own buffer. It is freed together with the entry, after the RCU delay if
	// there is one, because a lookup may still compare the name of an entry just unhashed.
	if (dentry->d_name.name != dentry->d_iname)
		kfree(dentry->d_name.name);
	kmem_cache_free(dentry_cache, dentry);
}

// No locks held; the entry is unlinked from everything.
void d_free(struct dentry *dentry)
{
	if (dentry->d_op && dentry->d_op->d_release)
		dentry->d_op->d_release(dentry);
	// The charge goes back at once even if the memory waits for RCU. Uncharging comes before
	// put_beancounter, which may drop the last reference to the beancounter.
	if (ub_dentry_on && dentry->dentry_bc_ub) {
		uncharge_dcache(dentry->dentry_bc_ub, dentry->dentry_bc_size);
		put_beancounter(dentry->dentry_bc_ub);
		dentry->dentry_bc_ub = nullptr;
	}
	// Lock-free lookups may still be reading an entry that was ever hashed.
	if (hlist_unhashed(&dentry->d_hash))
		d_callback(&dentry->d_u.d_rcu);
	else
		call_rcu(&dentry->d_u.d_rcu, d_callback);
}

// Releases the inode of an entry that dies or becomes negative. Entered
// with d_lock and dcache_lock held; returns with both released.
void dentry_iput(struct dentry *dentry) __releases(dentry->d_lock, dcache_lock)
{
	struct inode *inode = dentry->d_inode;
	if (inode) {
		// The inode is detached while both locks are held, so alias walks no longer meet this
		// entry. The locks go before iput, which may sleep.
		dentry->d_inode = nullptr;
		list_del_init(&dentry->d_alias);
		spin_unlock(&dentry->d_lock);
		spin_unlock(&dcache_lock);
		// The last name of a deleted file: its watchers hear of it.
		if (!inode->i_nlink)
			fsnotify_inoderemove(inode);
		if (dentry->d_op && dentry->d_op->d_iput)
			dentry->d_op->d_iput(dentry, inode);
		else
			iput(inode);
	} else {
		spin_unlock(&dentry->d_lock);
		spin_unlock(&dcache_lock);
	}
}

void dentry_lru_remove(struct dentry *dentry) __requires(dcache_lock)
{
	// An empty d_lru means "not on the list", so removals must use list_del_init. After a plain
	// list_del this test would unlink the entry again and lower nr_unused twice.
	if (!list_empty(&dentry->d_lru)) {
		list_del_init(&dentry->d_lru);
		dentry_stat.nr_unused--;
	}
}

// Entered with d_lock and dcache_lock held; releases both. Returns the
// parent, whose reference the entry held, or null for a root.
struct dentry *d_kill(struct dentry *dentry) __releases(dentry->d_lock, dcache_lock)
{
	// Callers have already unhashed the entry and taken it off the LRU list. It leaves its
	// parent's child list while dcache_lock is still held, and d_parent is read before d_free,
	// which may free the entry at once.
	list_del(&dentry->d_u.d_child);
	dentry_stat.nr_dentry--;
	dentry_iput(dentry);
	struct dentry *parent = dentry->d_parent == dentry ? nullptr : dentry->d_parent;
	d_free(dentry);
	return parent;
}

void __d_drop(struct dentry *dentry) __requires(dcache_lock)
{
	// The flag makes a second drop harmless. hlist_del_rcu keeps the next pointer for readers
	// standing on the entry and leaves its back link set, which is how d_free can tell that it was
	// once hashed.
	if (!(dentry->d_flags & DCACHE_UNHASHED)) {
		dentry->d_flags |= DCACHE_UNHASHED;
		hlist_del_rcu(&dentry->d_hash);
	}
}

void _d_rehash(struct dentry *entry) __requires(dcache_lock)
{
	// There is no test for an entry that is already hashed: callers must pass an unhashed one, or
	// it is linked twice and the chain breaks.
	entry->d_flags &= ~DCACHE_UNHASHED;
	hlist_add_head_rcu(&entry->d_hash, d_hash(entry->d_parent, entry->d_name.hash));
}

inline void __dget_locked(struct dentry *dentry) __requires(dcache_lock)
{
	// Unlike dget, this may raise a count from zero: dcache_lock keeps pruning away, and the entry
	// leaves the LRU list in the same step. The charge is the variant that cannot fail, as there
	// is no way to report an error here.
	atomic_inc(&dentry->d_count);
	dentry_lru_remove(dentry);
	if (ub_dentry_on)
		__ub_dentry_charge_nofail(dentry);
}

} // namespace

KAPI struct dentry *dget(struct dentry *dentry)
{
	if (dentry) {
		// The caller must already hold a reference; an entry with count zero may be on its way to
		// being freed.
		BUG_ON(!atomic_read(&dentry->d_count));
		// dentry_bc_count starts at -1 for an uncharged entry, so reaching 0 here means that
		// nobody had charged it.
		if (ub_dentry_on && atomic_inc_return(&dentry->dentry_bc_count) == 0)
			BUG(); // an uncharged entry takes references through dget_locked
		atomic_inc(&dentry->d_count);
	}
	return dentry;
}

KAPI struct dentry *dget_locked(struct dentry *dentry) __requires(dcache_lock)
{
	__dget_locked(dentry);
	return dentry;
}

KAPI struct dentry *dget_parent(struct dentry *dentry)
{
	// Moves change d_parent under d_lock, so holding it keeps the parent in place until its
	// reference is taken. For a root this returns the entry itself.
	spin_lock(&dentry->d_lock);
	struct dentry *ret = dget(dentry->d_parent);
	spin_unlock(&dentry->d_lock);
	return ret;
}

KAPI void dput(struct dentry *dentry)
{
	if (!dentry)
		return;
repeat:
	// The count drops under dcache_lock, so pruning cannot free the entry between its reaching
	// zero and the decision below to park or kill it.
	if (ub_dentry_on) {
		spin_lock(&dcache_lock);
		if (!atomic_dec_and_test(&dentry->d_count)) {
			__ub_dentry_uncharge(dentry);
			spin_unlock(&dcache_lock);
			return;
		}
	} else {
		spin_lock(&dcache_lock);
		if (!atomic_dec_and_test(&dentry->d_count)) {
			spin_unlock(&dcache_lock);
			return;
		}
	}
	spin_lock(&dentry->d_lock);
	if (atomic_read(&dentry->d_count)) { // a lookup raced in
		spin_unlock(&dentry->d_lock);
		if (ub_dentry_on)
			__ub_dentry_uncharge(dentry);
		spin_unlock(&dcache_lock);
		return;
	}
	// A nonzero answer from the file system's d_delete means that the unused entry is not to be
	// kept.
	if (dentry->d_op && dentry->d_op->d_delete && dentry->d_op->d_delete(dentry)) {
		__d_drop(dentry);
		goto kill_it;
	}
	// An unhashed entry can no longer be found by name, so parking it would gain nothing.
	if (d_unhashed(dentry))
		goto kill_it;
	// An entry revived by __d_lookup is still linked; it keeps its place and is not counted twice.
	// DCACHE_REFERENCED buys a newly parked entry one extra round in prune_dcache.
	if (list_empty(&dentry->d_lru)) {
		dentry->d_flags |= DCACHE_REFERENCED;
		list_add(&dentry->d_lru, &dentry_unused);
		dentry_stat.nr_unused++;
	}
	spin_unlock(&dentry->d_lock);
	if (ub_dentry_on)
		__ub_dentry_uncharge(dentry); // an unused entry is not charged
	spin_unlock(&dcache_lock);
	return;

kill_it:
	dentry_lru_remove(dentry);
	// Still charged as in use: d_free returns the charge; the parent's
	// share is returned by the put of the parent below.
	dentry = d_kill(dentry);
	// The dead entry held a reference on its parent. Dropping it may kill the parent too, and so
	// on up the tree.
	if (dentry)
		goto repeat;
}

KAPI struct dentry *d_alloc(struct dentry *parent, const struct qstr *name)
{
	char *dname, *inline_name = nullptr;
	bool bracket = false;
	struct dentry *dentry = nullptr;

	// The inline array must also hold the terminator, so a name of exactly DNAME_INLINE_LEN_MIN
	// characters already needs its own buffer.
	if (name->len > DNAME_INLINE_LEN_MIN - 1) {
		dname = (char *)kmalloc(name->len + 1, GFP_KERNEL);
		if (!dname)
			return nullptr;
	} else {
		dname = nullptr;
	}
	if (ub_dentry_on) {
		// Remembers that the allocation bracket was opened, so both the success and the failure
		// path close it.
		bracket = true;
		__ub_dentry_alloc_start();
	}
	dentry = (struct dentry *)kmem_cache_alloc(dentry_cache, GFP_KERNEL);
	if (!dentry)
		goto fail;
	if (!dname)
		dname = inline_name = (char *)dentry->d_iname;
	dentry->d_name.name = (const unsigned char *)dname;
	dentry->d_name.len = name->len;
	dentry->d_name.hash = name->hash;
	if (ub_dentry_on && __ub_dentry_alloc(dentry)) {
		kmem_cache_free(dentry_cache, dentry);
		dentry = nullptr;
		goto fail;
	}
	if (bracket)
		__ub_dentry_alloc_end();
	memcpy(dname, name->name, name->len);
	dname[name->len] = 0;

	atomic_set(&dentry->d_count, 1);
	// A new entry is invisible to lookups until it is rehashed, so the caller can finish filling
	// it in first.
	dentry->d_flags = DCACHE_UNHASHED;
	spin_lock_init(&dentry->d_lock);
	dentry->d_inode = nullptr;
	dentry->d_parent = nullptr;
	dentry->d_sb = nullptr;
	dentry->d_op = nullptr;
	dentry->d_fsdata = nullptr;
	dentry->d_mounted = 0;
	dentry->d_cookie = nullptr;
	dentry->d_time = 0;
	INIT_HLIST_NODE(&dentry->d_hash);
	INIT_LIST_HEAD(&dentry->d_lru);
	INIT_LIST_HEAD(&dentry->d_subdirs);
	INIT_LIST_HEAD(&dentry->d_alias);
	if (!ub_dentry_on) {
		atomic_set(&dentry->dentry_bc_count, -1);
		dentry->dentry_bc_ub = nullptr;
	}

	if (parent) {
		// The child's reference on its parent also counts as a use of the parent in the
		// accounting. The caller must hold the parent, or the BUG below fires.
		if (ub_dentry_on && atomic_inc_return(&parent->dentry_bc_count) == 0)
			BUG();
		BUG_ON(!atomic_read(&parent->d_count));
		atomic_inc(&parent->d_count);
		dentry->d_parent = parent;
		dentry->d_sb = parent->d_sb;
	} else {
		// Without a parent the child link points to itself, so the list_del in d_kill works on a
		// root as well.
		INIT_LIST_HEAD(&dentry->d_u.d_child);
	}

	spin_lock(&dcache_lock);
	if (parent) {
		// Linking and inheriting the mark happen under one hold of dcache_lock, the lock
		// mark_tree_virtual holds too. A new child is therefore either met by that walk or copies
		// the mark from its parent.
		list_add(&dentry->d_u.d_child, &parent->d_subdirs);
		if (parent->d_flags & DCACHE_VIRTUAL)
			dentry->d_flags |= DCACHE_VIRTUAL;
	}
	dentry_stat.nr_dentry++;
	spin_unlock(&dcache_lock);
	return dentry;

fail:
	if (bracket)
		__ub_dentry_alloc_end();
	if (dname != inline_name)
		kfree(dname); // a separate name buffer; an inline one went with the entry
	return nullptr;
}

KAPI struct dentry *d_alloc_name(struct dentry *parent, const char *name)
{
	struct qstr q;
	q.name = (const unsigned char *)name;
	q.len = strlen(name);
	q.hash = full_name_hash(q.name, q.len);
	return d_alloc(parent, &q);
}

static void __d_instantiate(struct dentry *dentry, struct inode *inode) __requires(dcache_lock)
{
	// A null inode makes a negative entry, which records that the name does not exist and is on no
	// alias list.
	if (inode)
		list_add(&dentry->d_alias, &inode->i_dentry);
	dentry->d_inode = inode;
	inotify_d_instantiate(dentry, inode);
}

KAPI void d_instantiate(struct dentry *entry, struct inode *inode)
{
	// An entry already tied to an inode would be linked into a second alias list and damage the
	// first.
	BUG_ON(!list_empty(&entry->d_alias));
	spin_lock(&dcache_lock);
	__d_instantiate(entry, inode);
	spin_unlock(&dcache_lock);
}

// Looks for an alias of the inode with the same parent and name. If there is one it is returned
// with a new reference and the entry stays untouched; otherwise the entry gets the inode and null
// is returned.
static struct dentry *__d_instantiate_unique(struct dentry *entry, struct inode *inode) __requires(dcache_lock)
{
	if (!inode) {
		entry->d_inode = nullptr;
		return nullptr;
	}
	unsigned int len = entry->d_name.len;
	for (struct dentry *alias : list_range<struct dentry, &dentry::d_alias>(&inode->i_dentry)) {
		if (alias->d_name.hash != entry->d_name.hash || alias->d_parent != entry->d_parent ||
		    alias->d_name.len != len || memcmp(alias->d_name.name, entry->d_name.name, len))
			continue;
		__dget_locked(alias);
		return alias;
	}
	__d_instantiate(entry, inode);
	return nullptr;
}

KAPI struct dentry *d_instantiate_unique(struct dentry *entry, struct inode *inode)
{
	BUG_ON(!list_empty(&entry->d_alias));
	spin_lock(&dcache_lock);
	struct dentry *result = __d_instantiate_unique(entry, inode);
	spin_unlock(&dcache_lock);
	if (!result)
		return nullptr;
	// The alias must be unhashed, since a hashed one should have been found by lookup before a
	// second entry was made. The entry did not take the inode, so the caller's inode reference is
	// dropped.
	BUG_ON(!d_unhashed(result));
	iput(inode);
	return result;
}

KAPI struct dentry *d_alloc_root(struct inode *root_inode)
{
	if (!root_inode)
		return nullptr;
	static const struct qstr name = {0, 1, (const unsigned char *)"/"};
	struct dentry *res = d_alloc(nullptr, &name);
	if (res) {
		res->d_sb = root_inode->i_sb;
		// Being its own parent is what marks a root and what ends upward walks such as the one in
		// is_subdir.
		res->d_parent = res;
		d_instantiate(res, root_inode);
	}
	return res;
}

// dcache_lock held. A disconnected root alias is returned only when
// nothing better exists, or when the caller wants it.
static struct dentry *__d_find_alias(struct inode *inode, int want_discon) __requires(dcache_lock)
{
	struct dentry *discon_alias = nullptr;
	for (struct dentry *alias : list_range<struct dentry, &dentry::d_alias>(&inode->i_dentry)) {
		// For a non-directory, an unhashed alias no longer names the file and is passed over. A
		// directory alias counts even when unhashed, because a directory may have just one place
		// in the tree.
		if (!S_ISDIR(inode->i_mode) && d_unhashed(alias))
			continue;
		if (IS_ROOT(alias) && (alias->d_flags & DCACHE_DISCONNECTED)) {
			discon_alias = alias;
		} else if (!want_discon) {
			__dget_locked(alias);
			return alias;
		}
	}
	if (discon_alias)
		__dget_locked(discon_alias);
	return discon_alias;
}

KAPI struct dentry *d_find_alias(struct inode *inode)
{
	struct dentry *de = nullptr;
	// This unlocked test is a shortcut for inodes with no alias; the real search repeats under the
	// lock.
	if (!list_empty(&inode->i_dentry)) {
		spin_lock(&dcache_lock);
		de = __d_find_alias(inode, 0);
		spin_unlock(&dcache_lock);
	}
	return de;
}

KAPI void d_prune_aliases(struct inode *inode)
{
restart:
	spin_lock(&dcache_lock);
	for (struct dentry *dentry : list_range<struct dentry, &dentry::d_alias>(&inode->i_dentry)) {
		spin_lock(&dentry->d_lock);
		if (!atomic_read(&dentry->d_count)) {
			// The reference keeps the entry alive once the locks go, and the drop makes dput kill
			// it rather than park it. The alias list may change meanwhile, so the walk starts
			// over.
			__dget_locked(dentry);
			__d_drop(dentry);
			spin_unlock(&dentry->d_lock);
			spin_unlock(&dcache_lock);
			dput(dentry);
			goto restart;
		}
		spin_unlock(&dentry->d_lock);
	}
	spin_unlock(&dcache_lock);
}

KAPI struct dentry *d_alloc_anon(struct inode *inode)
{
	static const struct qstr anonstring = {0, 0, (const unsigned char *)""};
	struct dentry *res = d_find_alias(inode);
	if (res)
		goto out;
	{
		// Allocated without the lock because GFP_KERNEL may sleep. Another task may add an alias
		// meanwhile, so the search is repeated under the lock and the spare entry is put if it
		// lost. If the allocation fails, the inode reference stays with the caller.
		struct dentry *tmp = d_alloc(nullptr, &anonstring);
		if (!tmp)
			return nullptr;
		tmp->d_parent = tmp; // a root of its own
		spin_lock(&dcache_lock);
		res = __d_find_alias(inode, 0);
		if (!res) {
			res = tmp;
			tmp = nullptr;
			spin_lock(&res->d_lock);
			res->d_sb = inode->i_sb;
			res->d_parent = res;
			res->d_inode = inode;
			res->d_flags |= DCACHE_DISCONNECTED;
			// Cleared by hand because the entry goes on the super block's s_anon chain, not into
			// the hash table. With the flag still set, __d_drop would not take it off that chain
			// and the loop in shrink_dcache_for_umount would not end.
			res->d_flags &= ~DCACHE_UNHASHED;
			list_add(&res->d_alias, &inode->i_dentry);
			hlist_add_head(&res->d_hash, &inode->i_sb->s_anon);
			spin_unlock(&res->d_lock);
			inode = nullptr; // the entry holds it now
		}
		spin_unlock(&dcache_lock);
		if (tmp)
			dput(tmp);
	}
out:
	if (inode)
		iput(inode);
	return res;
}

KAPI struct dentry *__d_lookup(struct dentry *parent, struct qstr *name)
{
	unsigned int len = name->len, hash = name->hash;
	const unsigned char *str = name->name;
	struct hlist_head *head = d_hash(parent, hash);
	struct dentry *found = nullptr;

	rcu_read_lock();
	for (struct hlist_node *node = rcu_dereference(head->first); node; node = rcu_dereference(node->next)) {
		struct dentry *dentry = hlist_entry(node, struct dentry, d_hash);
		// A cheap test without d_lock that skips most of the chain; the parent is checked again
		// once the lock is held.
		if (dentry->d_name.hash != hash || dentry->d_parent != parent)
			continue;
		spin_lock(&dentry->d_lock);
		// A move may have changed it since we looked.
		if (dentry->d_parent != parent)
			goto next;
		if (parent->d_op && parent->d_op->d_compare) {
			if (parent->d_op->d_compare(parent, &dentry->d_name, name))
				goto next;
		} else {
			if (dentry->d_name.len != len || memcmp(dentry->d_name.name, str, len))
				goto next;
		}
		// The count rises under d_lock, where pruning also tests it, so an entry is either taken
		// here or freed there, not both. A match that is already unhashed counts as a miss.
		if (!d_unhashed(dentry)) {
			atomic_inc(&dentry->d_count);
			found = dentry;
		}
		if (found && ub_dentry_on && __ub_dentry_charge(found)) {
			// Over the beancounter's limit: behave as a miss so the
			// caller's fresh allocation can fail cleanly.
			spin_unlock(&dentry->d_lock);
			rcu_read_unlock();
			dput(found);
			return nullptr;
		}
		spin_unlock(&dentry->d_lock);
		break;
	next:
		spin_unlock(&dentry->d_lock);
	}
	rcu_read_unlock();
	return found;
}

KAPI struct dentry *d_lookup(struct dentry *parent, struct qstr *name)
{
	struct dentry *dentry;
	unsigned long seq;
	do {
		// A move can carry the entry a reader stands on into another chain, and the reader then
		// misses names further along the old one. A miss is trusted only if no move ran meanwhile;
		// a hit was checked under d_lock and needs no retry.
		seq = read_seqbegin(&rename_lock);
		dentry = __d_lookup(parent, name);
		if (dentry)
			break;
	} while (read_seqretry(&rename_lock, seq));
	return dentry;
}

KAPI struct dentry *d_hash_and_lookup(struct dentry *dir, struct qstr *name)
{
	// The caller's name->hash is overwritten, and the directory's own d_hash may change it again.
	// An error from that method looks the same as "not found".
	name->hash = full_name_hash(name->name, name->len);
	if (dir->d_op && dir->d_op->d_hash && dir->d_op->d_hash(dir, name) < 0)
		return nullptr;
	return d_lookup(dir, name);
}

KAPI int d_validate(struct dentry *dentry, struct dentry *dparent)
{
	if (!kmem_ptr_validate(dentry_cache, dentry))
		return 0;
	if (dentry->d_parent != dparent)
		return 0;
	struct hlist_head *base = d_hash(dparent, dentry->d_name.hash);
	SpinGuard g(&dcache_lock);
	// The pointer counts as valid only if it is met on the chain where it belongs. On success a
	// reference is taken, which the caller must put.
	for (struct hlist_node *lhp = base->first; lhp; lhp = lhp->next) {
		if (dentry == hlist_entry(lhp, struct dentry, d_hash)) {
			__dget_locked(dentry);
			return 1;
		}
	}
	return 0;
}

KAPI unsigned long find_inode_number(struct dentry *dir, struct qstr *name)
{
	// 0 covers both a name that is not cached and a negative entry.
	unsigned long ino = 0;
	struct dentry *dentry = d_hash_and_lookup(dir, name);
	if (dentry) {
		if (dentry->d_inode)
			ino = dentry->d_inode->i_ino;
		dput(dentry);
	}
	return ino;
}

KAPI void d_delete(struct dentry *dentry)
{
	spin_lock(&dcache_lock);
	spin_lock(&dentry->d_lock);
	// Read first, because dentry_iput clears d_inode. The entry must have an inode on entry.
	bool isdir = S_ISDIR(dentry->d_inode->i_mode);
	// With the caller as sole user the entry turns negative and stays hashed, so the next lookup
	// learns that the name is gone. Otherwise others still need the inode, and the entry is just
	// unhashed. dentry_iput has released both locks, hence the plain return.
	if (atomic_read(&dentry->d_count) == 1) {
		dentry_iput(dentry);
		fsnotify_nameremove(dentry, isdir);
		return;
	}
	__d_drop(dentry);
	spin_unlock(&dentry->d_lock);
	spin_unlock(&dcache_lock);
	fsnotify_nameremove(dentry, isdir);
}

KAPI void d_drop(struct dentry *dentry)
{
	SpinGuard g(&dcache_lock);
	SpinGuard d(&dentry->d_lock);
	__d_drop(dentry);
}

KAPI void dentry_unhash(struct dentry *dentry)
{
	// This reference is still held on return and is the caller's to put; it is one of the two
	// counted below.
	dget(dentry);
	shrink_dcache_parent(dentry);
	SpinGuard g(&dcache_lock);
	SpinGuard d(&dentry->d_lock);
	// Only the caller and its lookup hold it: nobody else may still find it.
	if (atomic_read(&dentry->d_count) == 2)
		__d_drop(dentry);
}

KAPI void d_rehash(struct dentry *entry)
{
	SpinGuard g(&dcache_lock);
	SpinGuard d(&entry->d_lock);
	_d_rehash(entry);
}

KAPI int d_invalidate(struct dentry *dentry)
{
	spin_lock(&dcache_lock);
	if (d_unhashed(dentry)) {
		spin_unlock(&dcache_lock);
		return 0;
	}
	// The lock is dropped because shrink_dcache_parent takes it itself. Freeing unused children
	// also returns their references on this entry, which would otherwise make the count below look
	// busy.
	if (!list_empty(&dentry->d_subdirs)) {
		spin_unlock(&dcache_lock);
		shrink_dcache_parent(dentry);
		spin_lock(&dcache_lock);
	}
	spin_lock(&dentry->d_lock);
	// A count above 1 means users besides the caller. A directory in use stays hashed and gives
	// -EBUSY; other entries are unhashed even while in use.
	if (atomic_read(&dentry->d_count) > 1 && dentry->d_inode && S_ISDIR(dentry->d_inode->i_mode)) {
		spin_unlock(&dentry->d_lock);
		spin_unlock(&dcache_lock);
		return -EBUSY;
	}
	__d_drop(dentry);
	spin_unlock(&dentry->d_lock);
	spin_unlock(&dcache_lock);
	return 0;
}

KAPI int is_subdir(struct dentry *new_dentry, struct dentry *old_dentry)
{
	int result;
	unsigned long seq;
	do {
		seq = read_seqbegin(&rename_lock);
		result = 0;
		// The climb starts at new_dentry itself, so an entry counts as lying under itself. A move
		// during the climb could lead it onto another branch, so the answer is then worked out
		// again.
		for (struct dentry *d = new_dentry;; d = d->d_parent) {
			if (d == old_dentry) {
				result = 1;
				break;
			}
			if (d->d_parent == d)
				break;
		}
	} while (read_seqretry(&rename_lock, seq));
	return result;
}

// ---- moves ---------------------------------------------------------------------------

namespace {

// The entry ends with the target's name; the target keeps a valid name.
void switch_names(struct dentry *dentry, struct dentry *target)
{
	// An inline name lies inside its own entry, so its pointer cannot be handed over: it would
	// dangle once the other entry is freed. Inline names are therefore copied, and just the
	// separate buffers change hands.
	bool d_inline = dentry->d_name.name == dentry->d_iname;
	bool t_inline = target->d_name.name == target->d_iname;
	if (!t_inline) {
		if (!d_inline) {
			const unsigned char *t = target->d_name.name;
			target->d_name.name = dentry->d_name.name;
			dentry->d_name.name = t;
		} else {
			// The entry takes the target's buffer, the target keeps
			// a copy of the entry's inline name.
			memcpy(target->d_iname, dentry->d_name.name, dentry->d_name.len + 1);
			dentry->d_name.name = target->d_name.name;
			target->d_name.name = target->d_iname;
		}
	} else {
		if (!d_inline) {
			// The target's short name is copied in, terminator included, before the target takes
			// over the entry's buffer.
			memcpy(dentry->d_iname, target->d_name.name, target->d_name.len + 1);
			target->d_name.name = dentry->d_name.name;
			dentry->d_name.name = dentry->d_iname;
		} else {
			unsigned char tmp[DNAME_INLINE_LEN_MIN];
			memcpy(tmp, dentry->d_iname, DNAME_INLINE_LEN_MIN);
			memcpy(dentry->d_iname, target->d_iname, DNAME_INLINE_LEN_MIN);
			memcpy(target->d_iname, tmp, DNAME_INLINE_LEN_MIN);
		}
	}
	unsigned int len = dentry->d_name.len;
	dentry->d_name.len = target->d_name.len;
	target->d_name.len = len;
	unsigned int h = dentry->d_name.hash;
	dentry->d_name.hash = target->d_name.hash;
	target->d_name.hash = h;
}

} // namespace

// dcache_lock held.
static void d_move_locked(struct dentry *dentry, struct dentry *target) __requires(dcache_lock)
{
	if (!dentry->d_inode)
		printk(KERN_WARNING "VFS: moving negative dcache entry\n");
	write_seqlock(&rename_lock);
	// Locking the lower address first gives both d_locks one fixed order, whichever way round the
	// pair is passed.
	if (target < dentry) {
		spin_lock(&target->d_lock);
		spin_lock(&dentry->d_lock);
	} else {
		spin_lock(&dentry->d_lock);
		spin_lock(&target->d_lock);
	}
	if (!d_unhashed(dentry))
		hlist_del_rcu(&dentry->d_hash);
	// The bucket must be found before switch_names, while the target still carries the new name
	// and parent.
	struct hlist_head *list = d_hash(target->d_parent, target->d_name.hash);
	hlist_add_head_rcu(&dentry->d_hash, list);
	dentry->d_flags &= ~DCACHE_UNHASHED;
	__d_drop(target);

	list_del(&dentry->d_u.d_child);
	list_del(&target->d_u.d_child);
	switch_names(dentry, target);

	if (IS_ROOT(dentry)) {
		// The entry takes over the reference that the target held on its parent. The target
		// becomes a root of its own and holds none.
		dentry->d_parent = target->d_parent;
		target->d_parent = target;
		INIT_LIST_HEAD(&target->d_u.d_child);
	} else {
		// The parents are swapped, and each entry takes over the reference the other held, so no
		// count changes.
		struct dentry *t = dentry->d_parent;
		dentry->d_parent = target->d_parent;
		target->d_parent = t;
		list_add(&target->d_u.d_child, &target->d_parent->d_subdirs);
	}
	list_add(&dentry->d_u.d_child, &dentry->d_parent->d_subdirs);
	inotify_d_move(dentry);
	spin_unlock(&target->d_lock);
	spin_unlock(&dentry->d_lock);
	write_sequnlock(&rename_lock);
}

KAPI void d_move(struct dentry *dentry, struct dentry *target)
{
	spin_lock(&dcache_lock);
	d_move_locked(dentry, target);
	spin_unlock(&dcache_lock);
}

KAPI struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry)
{
	struct dentry *new_d = nullptr;
	if (inode && S_ISDIR(inode->i_mode)) {
		spin_lock(&dcache_lock);
		// Asks for a disconnected alias alone. If there is one, it moves into the place of the
		// entry looked up and is returned for use instead; its own hold on the inode makes the
		// caller's reference surplus.
		new_d = __d_find_alias(inode, 1);
		if (new_d) {
			BUG_ON(!(new_d->d_flags & DCACHE_DISCONNECTED));
			spin_unlock(&dcache_lock);
			d_rehash(dentry);
			d_move(new_d, dentry);
			iput(inode);
		} else {
			__d_instantiate(dentry, inode);
			spin_unlock(&dcache_lock);
			d_rehash(dentry);
		}
	} else {
		d_add(dentry, inode);
	}
	return new_d;
}

// dcache_lock held: a directory alias elsewhere moves into the entry's place.
static struct dentry *__d_unalias(struct dentry *dentry, struct dentry *alias) __requires(dcache_lock)
{
	if (alias->d_parent == dentry->d_parent) {
		d_move_locked(alias, dentry);
		__dget_locked(alias);
		return alias;
	}
	// If the alias is an ancestor of the entry, moving it there would put a directory below itself
	// and cut a loop off the tree.
	if (is_subdir(dentry, alias))
		return (struct dentry *)ERR_PTR(-ELOOP);
	struct mutex *m1 = &dentry->d_sb->s_vfs_rename_mutex;
	// Trylock, because dcache_lock is a spinlock and sleeping under it is not allowed; a busy
	// mutex gives -EBUSY. The rename mutex comes first and is let go if the second fails.
	if (!mutex_trylock(m1))
		return (struct dentry *)ERR_PTR(-EBUSY);
	struct mutex *m2 = &alias->d_parent->d_inode->i_mutex;
	if (!mutex_trylock(m2)) {
		mutex_unlock(m1);
		return (struct dentry *)ERR_PTR(-EBUSY);
	}
	d_move_locked(alias, dentry);
	// A second reference on top of the one from __d_find_alias. The caller puts one of them, so
	// the returned alias keeps exactly one for its user.
	__dget_locked(alias);
	mutex_unlock(m2);
	mutex_unlock(m1);
	return alias;
}

// The entry that now names the inode is hashed; its d_lock and dcache_lock
// are held on entry and released here. Returns it when it is not the entry
// the caller passed (the caller's reference to the inode then goes).
static struct dentry *d_materialise_hash(struct dentry *actual, struct dentry *dentry, struct inode *inode)
	__releases(actual->d_lock, dcache_lock)
{
	_d_rehash(actual);
	spin_unlock(&actual->d_lock);
	spin_unlock(&dcache_lock);
	// Null tells the caller that its own entry is the one in use.
	if (actual == dentry)
		return nullptr;
	iput(inode);
	return actual;
}

// Returns null when the caller's entry was used, another entry when that one now stands in its
// place, or an error pointer from __d_unalias. On error the inode reference stays with the caller.
KAPI struct dentry *d_materialise_unique(struct dentry *dentry, struct inode *inode)
{
	BUG_ON(!d_unhashed(dentry));
	spin_lock(&dcache_lock);
	if (!inode) {
		dentry->d_inode = nullptr;
		// Taken because d_materialise_hash releases it. The entry is hashed as a negative one.
		spin_lock(&dentry->d_lock);
		return d_materialise_hash(dentry, dentry, inode);
	}
	if (S_ISDIR(inode->i_mode)) {
		struct dentry *alias = __d_find_alias(inode, 0);
		if (alias) {
			if (IS_ROOT(alias) && (alias->d_flags & DCACHE_DISCONNECTED)) {
				// The disconnected root takes the entry's place.
				spin_lock(&alias->d_lock);
				spin_lock(&dentry->d_lock);
				__d_drop(alias); // off the super block's anonymous chain
				switch_names(alias, dentry);
				struct dentry *parent = dentry->d_parent;
				dentry->d_parent = dentry;
				// The alias inherits the entry's parent and its reference on it; if the entry was
				// a root, the alias stays its own root. The new name and parent must be in place
				// before d_materialise_hash picks the bucket.
				alias->d_parent = parent == dentry ? alias : parent;
				list_del_init(&dentry->d_u.d_child);
				if (alias->d_parent != alias)
					list_add(&alias->d_u.d_child, &alias->d_parent->d_subdirs);
				alias->d_flags &= ~DCACHE_DISCONNECTED;
				inotify_d_move(alias);
				spin_unlock(&dentry->d_lock);
				return d_materialise_hash(alias, dentry, inode);
			}
			struct dentry *actual = __d_unalias(dentry, alias);
			spin_unlock(&dcache_lock);
			dput(alias); // __d_find_alias's reference
			if (IS_ERR(actual))
				return actual;
			iput(inode);
			return actual;
		}
	}
	// Reached for non-directories and for directories without an alias. An alias with the same
	// name and parent is used in place of the entry.
	struct dentry *actual = __d_instantiate_unique(dentry, inode);
	if (!actual)
		actual = dentry;
	else
		BUG_ON(!d_unhashed(actual));
	spin_lock(&actual->d_lock);
	return d_materialise_hash(actual, dentry, inode);
}

// ---- trimming -----------------------------------------------------------------------

// dcache_lock and d_lock held, count zero: frees the entry and every parent
// whose count drops to zero with it. Returns with dcache_lock held. An
// unused entry gave back its share of the parent's charge when it went on
// the LRU list, so dropping the parent's reference here returns no charge:
// uncharging again would leave a parent in use counted as unused.
static void prune_one_dentry(struct dentry *dentry) __requires(dcache_lock) __releases(dentry->d_lock)
{
	// The caller has already taken the entry off the LRU list and lowered nr_unused.
	__d_drop(dentry);
	dentry = d_kill(dentry);
	spin_lock(&dcache_lock);
	while (dentry) {
		if (!atomic_dec_and_test(&dentry->d_count))
			return;
		// The method is called but its answer is not used: a parent whose count reaches zero here
		// is freed, not parked.
		if (dentry->d_op && dentry->d_op->d_delete)
			dentry->d_op->d_delete(dentry);
		dentry_lru_remove(dentry);
		spin_lock(&dentry->d_lock);
		__d_drop(dentry);
		dentry = d_kill(dentry);
		spin_lock(&dcache_lock);
	}
}

static void prune_dcache(int count, struct super_block *sb)
{
	spin_lock(&dcache_lock);
	for (; count; count--) {
		struct list_head *tmp = dentry_unused.prev;
		if (sb) {
			// At most count entries of other file systems are passed over. After that the entry
			// reached is handled by the general path below, whichever file system it belongs to.
			int skip = count;
			while (skip && tmp != &dentry_unused &&
			       list_entry(tmp, struct dentry, d_lru)->d_sb != sb) {
				skip--;
				tmp = tmp->prev;
			}
		}
		if (tmp == &dentry_unused)
			break;
		struct dentry *dentry = list_entry(tmp, struct dentry, d_lru);
		list_del_init(tmp);
		dentry_stat.nr_unused--;
		spin_lock(&dentry->d_lock);
		// Taken into use by a lookup since it was parked. It simply leaves the list, and its last
		// dput parks it again.
		if (atomic_read(&dentry->d_count)) {
			spin_unlock(&dentry->d_lock);
			continue;
		}
		// One more trip through the list: the flag goes and the entry moves to the head. This
		// still uses up one of count.
		if (dentry->d_flags & DCACHE_REFERENCED) {
			dentry->d_flags &= ~DCACHE_REFERENCED;
			list_add(&dentry->d_lru, &dentry_unused);
			dentry_stat.nr_unused++;
			spin_unlock(&dentry->d_lock);
			continue;
		}
		if (sb && dentry->d_sb == sb) {
			prune_one_dentry(dentry);
			continue;
		}
		// Another file system's entry: only while it is not being unmounted.
		struct super_block *s = dentry->d_sb;
		// Trylock, since spinlocks are held. shrink_dcache_for_umount clears s_root before it
		// tears the tree down, so a null root means that the entry is left to the unmount and goes
		// back on the list.
		if (down_read_trylock(&s->s_umount)) {
			if (s->s_root) {
				prune_one_dentry(dentry);
				up_read(&s->s_umount);
				continue;
			}
			up_read(&s->s_umount);
		}
		spin_unlock(&dentry->d_lock);
		list_add(&dentry->d_lru, &dentry_unused);
		dentry_stat.nr_unused++;
	}
	spin_unlock(&dcache_lock);
}

KAPI void shrink_dcache_sb(struct super_block *sb)
{
	spin_lock(&dcache_lock);
	// Move this super block's unused entries to the tail, then free them.
	// The walk goes from the tail back, so an entry moved never comes up
	// again (a forward walk would meet the moved ones once more and chase
	// two of them round for ever).
	struct list_head *tmp, *next;
	for (tmp = dentry_unused.prev; tmp != &dentry_unused; tmp = next) {
		next = tmp->prev;
		struct dentry *dentry = list_entry(tmp, struct dentry, d_lru);
		if (dentry->d_sb != sb)
			continue;
		list_move_tail(tmp, &dentry_unused);
	}
repeat:
	for (tmp = dentry_unused.prev; tmp != &dentry_unused; tmp = tmp->prev) {
		struct dentry *dentry = list_entry(tmp, struct dentry, d_lru);
		if (dentry->d_sb != sb)
			continue;
		dentry_stat.nr_unused--;
		list_del_init(tmp);
		spin_lock(&dentry->d_lock);
		if (atomic_read(&dentry->d_count)) {
			spin_unlock(&dentry->d_lock);
			// Starts again from the tail because prune_one_dentry lets go of dcache_lock, which
			// can leave tmp stale. DCACHE_REFERENCED earns no extra round here.
			goto repeat;
		}
		prune_one_dentry(dentry);
		if (need_resched()) {
			spin_unlock(&dcache_lock);
			cond_resched();
			spin_lock(&dcache_lock);
		}
		goto repeat;
	}
	spin_unlock(&dcache_lock);
}

// Moves the subtree's unused entries to the LRU tail; returns how many.
static int select_parent(struct dentry *parent)
{
	int found = 0;
	SpinGuard g(&dcache_lock);
	for_each_descendant(parent, [&](struct dentry *dentry) __requires(dcache_lock) {
		// The entry is unlinked first in any case, so one still in use leaves the list and an
		// unused one moves to the tail, where prune_dcache looks first.
		dentry_lru_remove(dentry);
		if (!atomic_read(&dentry->d_count)) {
			list_add_tail(&dentry->d_lru, &dentry_unused);
			dentry_stat.nr_unused++;
			found++;
		}
		// The walk stops early only after finding something. Stopping with found at 0 would make
		// shrink_dcache_parent think it had finished.
		return found && need_resched();
	});
	return found;
}

KAPI void shrink_dcache_parent(struct dentry *parent)
{
	int found;
	// Repeats until nothing unused is left. With 3 unused entries all marked DCACHE_REFERENCED,
	// the first round clears the marks and moves them to the head; the next brings them back to
	// the tail and frees them.
	while ((found = select_parent(parent)) != 0)
		prune_dcache(found, parent->d_sb);
}

KAPI int have_submounts(struct dentry *parent)
{
	if (d_mountpoint(parent))
		return 1;
	bool found = false;
	SpinGuard g(&dcache_lock);
	for_each_descendant(parent, [&](struct dentry *dentry) {
		found = d_mountpoint(dentry);
		return found;
	});
	return found;
}

// Destroys one tree depth first at unmount; every entry must be unused.
static void shrink_dcache_for_umount_subtree(struct dentry *dentry)
{
	unsigned detached = 0;
	BUG_ON(!IS_ROOT(dentry));
	spin_lock(&dcache_lock);
	dentry_lru_remove(dentry);
	__d_drop(dentry);
	spin_unlock(&dcache_lock);
	for (;;) {
		// Descend to a leaf, unhashing on the way.
		while (!list_empty(&dentry->d_subdirs)) {
			struct dentry *loop;
			spin_lock(&dcache_lock);
			// Handles all the siblings under one hold of the lock, so lookups and pruning can no
			// longer reach them while the tree is taken apart.
			for (loop = list_entry(dentry->d_subdirs.next, struct dentry, d_u.d_child);
			     &loop->d_u.d_child != &dentry->d_subdirs;
			     loop = list_entry(loop->d_u.d_child.next, struct dentry, d_u.d_child)) {
				dentry_lru_remove(loop);
				__d_drop(loop);
			}
			spin_unlock(&dcache_lock);
			dentry = list_entry(dentry->d_subdirs.next, struct dentry, d_u.d_child);
		}
		for (;;) {
			// By now the children are gone and have returned their references, so a count other
			// than zero means that somebody still holds the entry.
			if (atomic_read(&dentry->d_count) != 0) {
				printk(KERN_ERR "BUG: Dentry %p{i=%lx,n=%s} still in use (%d) [unmount of %s %s]\n",
				       dentry, dentry->d_inode ? dentry->d_inode->i_ino : 0UL, dentry->d_name.name,
				       atomic_read(&dentry->d_count), dentry->d_sb->s_type->name, dentry->d_sb->s_id);
				BUG();
			}
			struct dentry *parent = nullptr;
			if (dentry->d_parent != dentry) {
				// Unused, so it holds no share of the parent's charge.
				parent = dentry->d_parent;
				atomic_dec(&parent->d_count);
				list_del(&dentry->d_u.d_child);
			}
			// d_kill is not used here, so nr_dentry is corrected once for the whole tree when its
			// root goes.
			detached++;
			struct inode *inode = dentry->d_inode;
			if (inode) {
				dentry->d_inode = nullptr;
				list_del_init(&dentry->d_alias);
				if (dentry->d_op && dentry->d_op->d_iput)
					dentry->d_op->d_iput(dentry, inode);
				else
					iput(inode);
			}
			d_free(dentry);
			if (!parent) {
				spin_lock(&dcache_lock);
				dentry_stat.nr_dentry -= detached;
				spin_unlock(&dcache_lock);
				return;
			}
			dentry = parent;
			// The parent still has other children: go back to the outer loop and descend again.
			// Otherwise the parent is the next leaf.
			if (!list_empty(&dentry->d_subdirs))
				break;
		}
	}
}

KAPI void shrink_dcache_for_umount(struct super_block *sb)
{
	struct dentry *dentry = sb->s_root;
	// Cleared first, so prune_dcache leaves this file system's entries alone. s_root must not be
	// null on entry.
	sb->s_root = nullptr;
	if (ub_dentry_on) {
		spin_lock(&dcache_lock);
		__ub_dentry_uncharge(dentry);
		spin_unlock(&dcache_lock);
	}
	// Gives up the super block's reference by hand; dput would park or kill the root instead of
	// leaving it for the walk.
	atomic_dec(&dentry->d_count);
	shrink_dcache_for_umount_subtree(dentry);
	// The subtree call unhashes its root, which takes it off s_anon, so the chain gets shorter on
	// each pass.
	while (!hlist_empty(&sb->s_anon)) {
		dentry = hlist_entry(sb->s_anon.first, struct dentry, d_hash);
		shrink_dcache_for_umount_subtree(dentry);
	}
}

KAPI void d_genocide(struct dentry *root)
{
	// Drops one reference from the hashed, positive entries below root but not from root itself,
	// and frees nothing. Unhashed and negative entries are passed over with whatever lies below
	// them.
	struct dentry *this_parent = root;
	spin_lock(&dcache_lock);
repeat:
	struct list_head *next = this_parent->d_subdirs.next;
resume:
	while (next != &this_parent->d_subdirs) {
		struct list_head *tmp = next;
		struct dentry *dentry = list_entry(tmp, struct dentry, d_u.d_child);
		next = tmp->next;
		if (d_unhashed(dentry) || !dentry->d_inode)
			continue;
		if (!list_empty(&dentry->d_subdirs)) {
			this_parent = dentry;
			goto repeat;
		}
		atomic_dec(&dentry->d_count);
		if (ub_dentry_on)
			__ub_dentry_uncharge(dentry);
	}
	if (this_parent != root) {
		// A directory gives up its reference after its children have been visited. Its next
		// sibling is read first, and the walk resumes there.
		next = this_parent->d_u.d_child.next;
		atomic_dec(&this_parent->d_count);
		if (ub_dentry_on)
			__ub_dentry_uncharge(this_parent);
		this_parent = this_parent->d_parent;
		goto resume;
	}
	spin_unlock(&dcache_lock);
}

KAPI int shrink_dcache_memory(int nr, gfp_t gfp_mask)
{
	if (nr) {
		// Freeing entries can release inodes and so call into file systems, which a caller without
		// __GFP_FS must not re-enter. -1 reports that nothing could be done.
		if (!(gfp_mask & __GFP_FS))
			return -1;
		prune_dcache(nr, nullptr);
	}
	// Dividing first avoids overflow but rounds down: 12345 unused at pressure 100 gives 12300, at
	// 50 gives 6150, and fewer than 100 unused give 0.
	return (dentry_stat.nr_unused / 100) * sysctl_vfs_cache_pressure;
}

// ---- start-up -----------------------------------------------------------------------

static void __init dcache_init_early(void)
{
	dentry_hashtable = (struct hlist_head *)alloc_large_system_hash(
		"Dentry cache", sizeof(struct hlist_head), dhash_entries, 13, HASH_EARLY, &d_hash_shift, &d_hash_mask,
		0);
	// alloc_large_system_hash sets d_hash_shift to the base-2 logarithm of the bucket count, so
	// this loop reaches the whole table.
	for (unsigned loop = 0; loop < (1U << d_hash_shift); loop++)
		INIT_HLIST_HEAD(&dentry_hashtable[loop]);
}

static struct shrinker dcache_shrinker = {shrink_dcache_memory, DEFAULT_SEEKS, {}, 0};

static void __init dcache_init(void)
{
	dentry_cache = kmem_cache_create("dentry", sizeof(struct dentry), 4,
					 SLAB_RECLAIM_ACCOUNT | SLAB_PANIC, nullptr);
	// From here on memory reclaim can call shrink_dcache_memory, so the cache it frees into is
	// created first.
	register_shrinker(&dcache_shrinker);
}

KAPI void __init vfs_caches_init_early(void)
{
	// The hash tables come from early boot memory; the slab caches have to wait for
	// vfs_caches_init.
	dcache_init_early();
	inode_init_early();
}

KAPI void __init vfs_caches_init(unsigned long mempages)
{
	// Leave room for what is already in use.
	unsigned long reserve = (mempages - (unsigned long)global_page_state(NR_FREE_PAGES)) * 3 / 2;
	// Takes off one and a half times the pages in use but leaves at least 1. With 1000 pages and
	// 800 free, reserve is 300 and 700 remain; with 200 free it would be 1200, so 999 is taken and
	// 1 remains.
	mempages -= reserve < mempages - 1 ? reserve : mempages - 1;
	names_cachep = kmem_cache_create("names_cache", PATH_MAX, 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	filp_cachep = kmem_cache_create("filp", sizeof(struct file), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
	dcache_init();
	inode_init();
	files_init(mempages);
	mnt_init();
	bdev_cache_init();
	chrdev_init();
}
