// The inode cache: inodes hashed by (super block, number) or a file
// system's own key, the in-use and unused lists, the locked-new protocol by
// which one task fills an inode while others wait on its I_LOCK bit, and
// the final drop that keeps, writes out or deletes an inode. inode_lock
// guards the hash, the lists, i_state and the counts.
#include <kavix/fs.h>
#include <kavix/quotaops.h>
#include <kavix/net.h>
#include <kavix/blkdev.h>
#include <kavix/swap.h>
#include <kavix/dcache.h>
#include <kavix/inotify.h>
#include <kavix/mount.h>
#include <kavix/cdev.h>
#include <kavix/sched.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/init.h>
#include <kavix/mm.h>
#include <kavix/wait.h>
#include <kavix/printk.h>
#include <kavix/hexdump.h>
#include <kavix/backing-dev.h>
#include <kavix/cmdline.h>
#include <kavix/sprintf.h>
#include <kavix/time.h>
#include <asm/bug.h>

// Hands out reference-counted inodes and decides what becomes of one when its last reference goes.
// A lookup takes a reference on a cached inode, or get_new_inode adds one marked I_LOCK and I_NEW,
// which the caller fills and then releases to waiters with unlock_new_inode. The last iput leads
// to a drop routine that either parks the inode as unused or frees it. To free a live inode, the
// code marks it I_FREEING, empties its page cache, calls clear_inode and wakes waiters before
// destroy_inode; pruning and unmounting do this in batches through dispose_list.
spinlock_t inode_lock = __SPIN_LOCK_UNLOCKED(inode_lock);
struct inodes_stat_t inodes_stat;
struct kmem_cache *inode_cachep;

// Both lists link inodes by i_list. A clean inode moves to inode_unused when its count reaches
// zero and back when it is taken again; while it is dirty or being synced, its i_list is left
// where it is.
struct list_head inode_in_use __guarded_by(inode_lock) = LIST_HEAD_INIT(inode_in_use);
struct list_head inode_unused __guarded_by(inode_lock) = LIST_HEAD_INIT(inode_unused);
// Held by pruning and by invalidation until their batch is destroyed. Otherwise an unmount could
// finish while prune_icache still works on inodes that point to that super block.
static DEFINE_MUTEX(iprune_mutex);
// Set together with the table by inode_init_early: a shift of 10 goes with 1024 chains and a mask
// of 1023.
static unsigned int i_hash_mask, i_hash_shift;
static struct hlist_head *inode_hashtable;
static unsigned long ihash_entries;
static unsigned long last_ino __guarded_by(inode_lock); // new_inode's numbers
static unsigned long iunique_counter __guarded_by(inode_lock);

// alloc_inode points every new inode at these empty tables, so callers such as bmap can test one
// operation for null without testing the table first.
const struct inode_operations vfs_empty_iops = {};
const struct file_operations vfs_empty_fops = {};
const struct address_space_operations vfs_empty_aops = {};

static int __init set_ihash_entries(char *str)
{
	if (!str)
		return 0;
	// Base 0 accepts decimal, octal and 0x hexadecimal. Without the boot option the value stays 0,
	// and the size of the table is left to alloc_large_system_hash.
	ihash_entries = simple_strtoul(str, &str, 0);
	return 1;
}
__setup("ihash_entries=", set_ihash_entries);

// Inline in the time updates of every read and write, which most often
// find the time unchanged.
static __always_inline struct timespec fs_time_now(struct super_block *sb)
{
	// Cut down to the file system's granularity, so that a stored time compares equal until the
	// clock has moved by a step that the file system can record.
	return timespec_trunc(current_kernel_time(), sb->s_time_gran);
}

KAPI struct timespec current_fs_time(struct super_block *sb) { return fs_time_now(sb); }

namespace {

// The super block's address is mixed in so that equal numbers on different file systems tend to
// land in different chains. The mask keeps the result inside the table. A chain can still hold
// inodes of several super blocks, which is why the searches compare i_sb too.
unsigned long hash(struct super_block *sb, unsigned long hashval)
{
	unsigned long tmp = (hashval * (unsigned long)sb) ^ (0x9e370001UL + hashval) / 128;
	tmp = tmp ^ ((tmp ^ 0x9e370001UL) >> i_hash_shift);
	return tmp & i_hash_mask;
}

void wait_on_inode(struct inode *inode)
{
	out_of_line_wait_on_bit(&inode->i_state, __I_LOCK, inode_wait, TASK_UNINTERRUPTIBLE);
}

// With inode_lock held: waits (lock dropped) until an inode on its way
// out has gone.
void __wait_on_freeing_inode(struct inode *inode) __requires(inode_lock)
{
	DEFINE_WAIT_BIT(wait, &inode->i_state, __I_LOCK);
	wait_queue_head_t *wq = bit_waitqueue(&inode->i_state, __I_LOCK);
	// The task is queued before the lock is dropped. Whoever frees the inode must take inode_lock
	// before waking anybody, so the wake-up cannot slip in between and be lost.
	prepare_to_wait(wq, &wait.wait, TASK_UNINTERRUPTIBLE);
	spin_unlock(&inode_lock);
	schedule();
	finish_wait(wq, &wait.wait);
	spin_lock(&inode_lock);
}

// The first inode of the chain that matches; inode_lock held, dropped
// while waiting for a match on its way out (then the search restarts).
template <typename Match>
struct inode *find_in_chain(struct hlist_head *head, Match match) __requires(inode_lock)
{
repeat:
	for (struct hlist_node *node = head->first; node; node = node->next) {
		struct inode *inode = hlist_entry(node, struct inode, i_hash);
		if (!match(inode))
			continue;
		if (inode->i_state & (I_FREEING | I_CLEAR | I_WILL_FREE)) {
			__wait_on_freeing_inode(inode);
			// While the lock was dropped the chain may have changed and this inode may have been
			// freed, so its next pointer must not be followed.
			goto repeat;
		}
		return inode;
	}
	return nullptr;
}

// test runs with inode_lock held and so must not sleep; it sees only inodes of sb.
struct inode *find_inode(struct super_block *sb, struct hlist_head *head, int (*test)(struct inode *, void *),
			 void *data) __requires(inode_lock)
{
	return find_in_chain(head, [=](struct inode *inode) { return inode->i_sb == sb && test(inode, data); });
}

struct inode *find_inode_fast(struct super_block *sb, struct hlist_head *head, unsigned long ino) __requires(inode_lock)
{
	return find_in_chain(head, [=](struct inode *inode) { return inode->i_ino == ino && inode->i_sb == sb; });
}

void init_once(struct kmem_cache *, void *foo) { inode_init_once((struct inode *)foo); }

void truncate_if_pages(struct inode *inode)
{
	if (inode->i_data.nrpages)
		truncate_inode_pages(&inode->i_data, 0);
}

// Expects unreferenced inodes already marked I_FREEING and linked by i_list on a private list.
// They stay hashed while their contents are torn down, so a lookup for one of them waits instead
// of building a second inode beside it.
void dispose_list(struct list_head *head)
{
	int nr_disposed = 0;
	while (!list_empty(head)) {
		struct inode *inode = list_first_entry(head, struct inode, i_list);
		list_del(&inode->i_list);
		truncate_if_pages(inode);
		clear_inode(inode);
		spin_lock(&inode_lock);
		// Has to come before the wake-up, or a woken lookup would find the same inode again.
		hlist_del_init(&inode->i_hash);
		list_del_init(&inode->i_sb_list);
		spin_unlock(&inode_lock);
		wake_up_inode(inode);
		destroy_inode(inode);
		nr_disposed++;
	}
	spin_lock(&inode_lock);
	inodes_stat.nr_inodes -= nr_disposed;
	spin_unlock(&inode_lock);
}

int test_ino(struct inode *inode, void *data) { return inode->i_ino == *(unsigned long *)data; }

} // namespace

// Used as a slab constructor, so it runs when an object is first set up and not at each
// allocation. alloc_inode does not repeat the list heads and mutexes, so an inode must go back to
// its cache with those lists empty and those mutexes free.
KAPI void inode_init_once(struct inode *inode)
{
	memset(inode, 0, sizeof(*inode));
	INIT_HLIST_NODE(&inode->i_hash);
	INIT_LIST_HEAD(&inode->i_dentry);
	INIT_LIST_HEAD(&inode->i_devices);
	mutex_init(&inode->i_mutex);
	init_rwsem(&inode->i_alloc_sem);
	INIT_RADIX_TREE(&inode->i_data.page_tree, GFP_ATOMIC);
	rwlock_init(&inode->i_data.tree_lock);
	spin_lock_init(&inode->i_data.i_mmap_lock);
	INIT_LIST_HEAD(&inode->i_data.private_list);
	spin_lock_init(&inode->i_data.private_lock);
	INIT_LIST_HEAD(&inode->i_data.i_mmap_nonlinear);
	INIT_PRIO_TREE_ROOT(&inode->i_data.i_mmap);
	INIT_LIST_HEAD(&inode->inotify_watches);
	mutex_init(&inode->inotify_mutex);
	INIT_LIST_HEAD(&inode->i_list);
	INIT_LIST_HEAD(&inode->i_sb_list);
}

// The result holds one reference but is on no list and in no hash chain; new_inode and
// get_new_inode add it. An inode from a file system's own alloc_inode must have been through
// inode_init_once, as hugetlbfs ensures with its constructor.
KAPI struct inode *alloc_inode(struct super_block *sb)
{
	struct inode *inode;
	if (sb->s_op->alloc_inode)
		inode = sb->s_op->alloc_inode(sb);
	else
		inode = (struct inode *)kmem_cache_alloc(inode_cachep, GFP_KERNEL);
	if (!inode)
		return nullptr;
	struct address_space *const mapping = &inode->i_data;
	inode->i_sb = sb;
	inode->i_blkbits = sb->s_blocksize_bits;
	inode->i_flags = 0;
	atomic_set(&inode->i_count, 1);
	inode->i_op = &vfs_empty_iops;
	inode->i_fop = &vfs_empty_fops;
	inode->i_nlink = 1;
	atomic_set(&inode->i_writecount, 0);
	inode->i_size = 0;
	inode->i_blocks = 0;
	inode->i_bytes = 0;
	inode->i_generation = 0;
	inode->i_dquot[0] = inode->i_dquot[1] = nullptr;
	inode->i_pipe = nullptr;
	inode->i_rdev = 0;
	inode->dirtied_when = 0;
	inode->i_private = nullptr;
	inode->i_state = 0;
	spin_lock_init(&inode->i_lock);
	mapping->a_ops = &vfs_empty_aops;
	mapping->host = inode;
	mapping->flags = GFP_HIGHUSER_MOVABLE;
	mapping->assoc_mapping = nullptr;
	mapping->backing_dev_info = &default_backing_dev_info;
	inode->i_mapping = mapping;
	return inode;
}

KAPI void destroy_inode(struct inode *inode)
{
	// hugetlbfs keeps its reservation map on the same list, so that has to be empty by now as
	// well.
	BUG_ON(!list_empty(&inode->i_data.private_list)); // metadata buffers left
	if (inode->i_sb->s_op->destroy_inode)
		inode->i_sb->s_op->destroy_inode(inode);
	else
		kmem_cache_free(inode_cachep, inode);
}

KAPI struct inode *new_inode(struct super_block *sb)
{
	struct inode *inode = alloc_inode(sb);
	if (inode) {
		SpinGuard g(&inode_lock);
		inodes_stat.nr_inodes++;
		list_add(&inode->i_list, &inode_in_use);
		list_add(&inode->i_sb_list, &sb->s_inodes);
		// The number is not checked against inodes already in use. The inode is not hashed either,
		// so no lookup finds it unless the caller hashes it.
		inode->i_ino = ++last_ino;
		inode->i_state = 0;
	}
	return inode;
}

// For the task that received the inode with I_NEW set, once it has filled it in. Until then
// ilookup, ilookup5, iget_locked and iget5_locked hold other tasks in wait_on_inode.
KAPI void unlock_new_inode(struct inode *inode)
{
	// The filler's stores are complete before anybody sees the inode unlocked.
	smp_mb();
	inode->i_state &= ~(I_LOCK | I_NEW);
	wake_up_inode(inode);
}

// The sleep step of the bit waits; returning 0 makes the waiter test the bit again instead of
// giving up.
KAPI int inode_wait(void *) {
	schedule();
	return 0;
}

KAPI void wake_up_inode(struct inode *inode)
{
	// The cleared bit or new state must be visible before the wait queue is examined. Otherwise a
	// task about to sleep could still see the old bit while this side sees nobody waiting.
	smp_mb();
	wake_up_bit(&inode->i_state, __I_LOCK);
}

// inode_lock held: takes a reference; an unused clean inode becomes in use.
KAPI void __iget(struct inode *inode) __requires(inode_lock)
{
	if (atomic_read(&inode->i_count)) {
		atomic_inc(&inode->i_count);
		return;
	}
	atomic_inc(&inode->i_count);
	// A dirty or syncing inode keeps its place on its present list. nr_unused drops in either
	// case, because generic_forget_inode raised it in either case.
	if (!(inode->i_state & (I_DIRTY | I_SYNC)))
		list_move(&inode->i_list, &inode_in_use);
	inodes_stat.nr_unused--;
}

KAPI struct inode *igrab(struct inode *inode)
{
	SpinGuard g(&inode_lock);
	// An inode on its way out cannot be revived, even though its memory is still there.
	if (inode->i_state & (I_FREEING | I_CLEAR | I_WILL_FREE))
		return nullptr;
	__iget(inode);
	return inode;
}

// Allocation may sleep, so it is done before taking inode_lock, and the chain is searched again
// under the lock. If two tasks miss at the same time, the later one finds the other's inode,
// destroys its own and waits until the other is filled. Null means no memory or that set refused.
static struct inode *get_new_inode(struct super_block *sb, struct hlist_head *head,
				   int (*test)(struct inode *, void *), int (*set)(struct inode *, void *), void *data)
{
	struct inode *inode = alloc_inode(sb);
	if (!inode)
		return nullptr;
	spin_lock(&inode_lock);
	struct inode *old = find_inode(sb, head, test, data);
	if (!old) {
		// set has to give the inode the key that test looks for before it is hashed. It runs under
		// a spin lock and must not sleep.
		if (set && set(inode, data)) {
			spin_unlock(&inode_lock);
			destroy_inode(inode);
			return nullptr;
		}
		inodes_stat.nr_inodes++;
		list_add(&inode->i_list, &inode_in_use);
		list_add(&inode->i_sb_list, &sb->s_inodes);
		hlist_add_head(&inode->i_hash, head);
		inode->i_state = I_LOCK | I_NEW;
		spin_unlock(&inode_lock);
		return inode;
	}
	// Another task added it meanwhile.
	__iget(old);
	spin_unlock(&inode_lock);
	destroy_inode(inode);
	wait_on_inode(old);
	return old;
}

// A found inode (or none) with inode_lock held: a reference is taken, the
// lock dropped and, with wait, the inode's filling-in waited for.
static struct inode *hold_found(struct inode *inode, bool wait) __releases(inode_lock)
{
	// The reference is taken before the lock goes; without it the inode could be freed before
	// wait_on_inode or the caller touches it.
	if (inode)
		__iget(inode);
	spin_unlock(&inode_lock);
	if (inode && wait)
		wait_on_inode(inode);
	return inode;
}

static struct inode *ifind(struct super_block *sb, struct hlist_head *head, int (*test)(struct inode *, void *),
			   void *data, bool wait)
{
	spin_lock(&inode_lock);
	return hold_found(find_inode(sb, head, test, data), wait);
}

// The caller has to check I_NEW in the result: if set, it must fill the inode and call
// unlock_new_inode; if clear, the inode is ready. hashval only picks the chain and test decides
// the match, so different inodes may share a hashval.
KAPI struct inode *iget5_locked(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
				int (*set)(struct inode *, void *), void *data)
{
	struct hlist_head *head = inode_hashtable + hash(sb, hashval);
	struct inode *inode = ifind(sb, head, test, data, true);
	return inode ? inode : get_new_inode(sb, head, test, set, data);
}

static int set_ino(struct inode *inode, void *data)
{
	inode->i_ino = *(unsigned long *)data;
	return 0;
}

KAPI struct inode *iget_locked(struct super_block *sb, unsigned long ino)
{
	struct hlist_head *head = inode_hashtable + hash(sb, ino);
	spin_lock(&inode_lock);
	struct inode *inode = hold_found(find_inode_fast(sb, head, ino), true);
	return inode ? inode : get_new_inode(sb, head, test_ino, set_ino, &ino);
}

// The inode returned may still be in the middle of being filled by another task, so the caller has
// to allow for I_NEW.
KAPI struct inode *ilookup5_nowait(struct super_block *sb, unsigned long hashval,
				   int (*test)(struct inode *, void *), void *data)
{
	return ifind(sb, inode_hashtable + hash(sb, hashval), test, data, false);
}

KAPI struct inode *ilookup5(struct super_block *sb, unsigned long hashval, int (*test)(struct inode *, void *),
			    void *data)
{
	return ifind(sb, inode_hashtable + hash(sb, hashval), test, data, true);
}

// Looks only in the cache and never creates: null means that no such inode is hashed.
KAPI struct inode *ilookup(struct super_block *sb, unsigned long ino)
{
	return ifind(sb, inode_hashtable + hash(sb, ino), test_ino, &ino, true);
}

// hashval has to be the value that later lookups will use. Nothing checks for an inode already
// hashed under the same key.
KAPI void __insert_inode_hash(struct inode *inode, unsigned long hashval)
{
	SpinGuard g(&inode_lock);
	hlist_add_head(&inode->i_hash, inode_hashtable + hash(inode->i_sb, hashval));
}

// The node is left marked as unhashed, so a second call changes nothing. It also makes
// generic_forget_inode free the inode at its last reference instead of caching it.
KAPI void remove_inode_hash(struct inode *inode)
{
	SpinGuard g(&inode_lock);
	hlist_del_init(&inode->i_hash);
}

// The number is unique only among inodes hashed by their number; one that is unhashed, or hashed
// by another key, can go unnoticed.
KAPI unsigned long iunique(struct super_block *sb, unsigned long max_reserved)
{
	SpinGuard g(&inode_lock);
	for (;;) {
		// Stays clear of the reserved numbers, also after the counter has wrapped to zero. With
		// max_reserved at 2, a counter of 0 becomes 3; 3 is returned if no inode has it, and the
		// counter moves on to 4.
		if (iunique_counter <= max_reserved)
			iunique_counter = max_reserved + 1;
		unsigned long res = iunique_counter++;
		struct hlist_head *head = inode_hashtable + hash(sb, res);
		bool used = false;
		for (struct hlist_node *node = head->first; node; node = node->next) {
			struct inode *inode = hlist_entry(node, struct inode, i_hash);
			if (inode->i_ino == res && inode->i_sb == sb) {
				used = true;
				break;
			}
		}
		if (!used)
			return res;
	}
}

KAPI void clear_inode(struct inode *inode)
{
	// The caller must have emptied the page cache and set I_FREEING. A second call for the same
	// inode stops at these checks.
	BUG_ON(inode->i_data.nrpages);
	BUG_ON(!(inode->i_state & I_FREEING));
	BUG_ON(inode->i_state & I_CLEAR);
	// Write-back may still be at work on the inode and must finish before its quota and device
	// links are taken away.
	while (inode->i_state & I_SYNC)
		out_of_line_wait_on_bit(&inode->i_state, __I_SYNC, inode_wait, TASK_UNINTERRUPTIBLE);
	DQUOT_DROP(inode);
	if (inode->i_sb->s_op->clear_inode)
		inode->i_sb->s_op->clear_inode(inode);
	if (S_ISBLK(inode->i_mode) && inode->i_bdev)
		bd_forget(inode);
	if (S_ISCHR(inode->i_mode) && inode->i_cdev)
		cd_forget(inode);
	// Assigned rather than or-ed, so I_FREEING and all other bits go. iput and
	// generic_delete_inode compare against exactly this value.
	inode->i_state = I_CLEAR;
}

// inode_lock held; released here.
KAPI void generic_delete_inode(struct inode *inode) __releases(inode_lock)
{
	const struct super_operations *op = inode->i_sb->s_op;
	list_del_init(&inode->i_list);
	list_del_init(&inode->i_sb_list);
	// Set before the lock is dropped, while the inode is still hashed. A lookup for it then waits
	// until deletion is done instead of setting up a new inode for an object that is half gone.
	inode->i_state |= I_FREEING;
	inodes_stat.nr_inodes--;
	spin_unlock(&inode_lock);
	if (op->delete_inode) {
		if (!is_bad_inode(inode))
			DQUOT_INIT(inode);
		op->delete_inode(inode); // truncates and clears it itself
	} else {
		truncate_inode_pages(&inode->i_data, 0);
		clear_inode(inode);
	}
	spin_lock(&inode_lock);
	hlist_del_init(&inode->i_hash);
	spin_unlock(&inode_lock);
	wake_up_inode(inode);
	// Catches a file system's delete_inode that returned without calling clear_inode.
	BUG_ON(inode->i_state != I_CLEAR);
	destroy_inode(inode);
}

static int write_inode_now_sync(struct inode *inode)
{
	if (!(inode->i_state & I_DIRTY))
		return 0;
	inode->i_state &= ~I_DIRTY;
	if (inode->i_sb->s_op->write_inode)
		return inode->i_sb->s_op->write_inode(inode, 1);
	return 0;
}

// inode_lock held; released here.
KAPI void generic_forget_inode(struct inode *inode) __releases(inode_lock)
{
	struct super_block *sb = inode->i_sb;
	// A hashed inode on an active super block stays cached with a count of zero. Any other is
	// freed now: an unhashed one could not be found again, and an inactive super block is going
	// away.
	if (!hlist_unhashed(&inode->i_hash)) {
		if (!(inode->i_state & (I_DIRTY | I_SYNC)))
			list_move(&inode->i_list, &inode_unused);
		inodes_stat.nr_unused++;
		if (sb->s_flags & MS_ACTIVE) {
			spin_unlock(&inode_lock);
			return;
		}
		// Writing may sleep, so the lock is dropped; the flag makes igrab refuse the inode and
		// lookups wait meanwhile. The unused count raised above is taken back afterwards, since
		// the inode is freed and not kept.
		inode->i_state |= I_WILL_FREE;
		spin_unlock(&inode_lock);
		write_inode_now_sync(inode);
		spin_lock(&inode_lock);
		inode->i_state &= ~I_WILL_FREE;
		inodes_stat.nr_unused--;
		hlist_del_init(&inode->i_hash);
	}
	list_del_init(&inode->i_list);
	list_del_init(&inode->i_sb_list);
	inode->i_state |= I_FREEING;
	inodes_stat.nr_inodes--;
	spin_unlock(&inode_lock);
	truncate_if_pages(inode);
	clear_inode(inode);
	wake_up_inode(inode);
	destroy_inode(inode);
}

// inode_lock held; released here.
KAPI void generic_drop_inode(struct inode *inode) __releases(inode_lock)
{
	if (!inode->i_nlink)
		generic_delete_inode(inode);
	else
		generic_forget_inode(inode);
}

// inode_lock held; every drop routine releases it. A file system's own
// drop_inode is called through a pointer, which carries no annotation: not analysed.
static __no_lock_analysis void iput_final(struct inode *inode) __releases(inode_lock)
{
	const struct super_operations *op = inode->i_sb->s_op;
	if (op && op->drop_inode)
		op->drop_inode(inode);
	else
		generic_drop_inode(inode);
}

KAPI void iput(struct inode *inode)
{
	if (!inode)
		return;
	const struct super_operations *op = inode->i_sb->s_op;
	BUG_ON(inode->i_state == I_CLEAR);
	// Called at each iput, not just the last, and before the reference is given up.
	if (op && op->put_inode)
		op->put_inode(inode);
	// inode_lock is taken only when this was the last reference, and in one step with the count
	// reaching zero, so no lookup can pick the inode up in between.
	if (atomic_dec_and_lock(&inode->i_count, &inode_lock))
		iput_final(inode);
}

static void prune_icache(int nr_to_scan)
{
	LIST_HEAD(freeable);
	int nr_pruned = 0;
	MutexGuard mg(&iprune_mutex);
	spin_lock(&inode_lock);
	for (int nr_scanned = 0; nr_scanned < nr_to_scan; nr_scanned++) {
		if (list_empty(&inode_unused))
			break;
		// Inodes join at the head, so the tail has waited longest. One that cannot be freed now is
		// moved to the head, which lets the scan go on to the next.
		struct inode *inode = list_entry(inode_unused.prev, struct inode, i_list);
		if (inode->i_state || atomic_read(&inode->i_count)) {
			list_move(&inode->i_list, &inode_unused);
			continue;
		}
		if (inode->i_data.nrpages) {
			// The temporary reference keeps the inode while the lock is dropped. If nobody else
			// wanted it, iput puts it back at the head of inode_unused. The pointer is compared
			// with the head before it is used, because the inode may be gone by then.
			__iget(inode);
			spin_unlock(&inode_lock);
			truncate_inode_pages(&inode->i_data, 0);
			iput(inode);
			spin_lock(&inode_lock);
			if (inode != list_entry(inode_unused.next, struct inode, i_list))
				continue; // moved or gone meanwhile
			if (inode->i_state || atomic_read(&inode->i_count) || inode->i_data.nrpages)
				continue;
		}
		list_move(&inode->i_list, &freeable);
		inode->i_state |= I_FREEING;
		nr_pruned++;
	}
	inodes_stat.nr_unused -= nr_pruned;
	spin_unlock(&inode_lock);
	dispose_list(&freeable);
}

KAPI int shrink_icache_memory(int nr, gfp_t gfp_mask)
{
	if (nr) {
		// Pruning calls into file systems, which could deadlock if the allocating task is already
		// inside one. The -1 tells the shrinker that nothing can be done in this context.
		if (!(gfp_mask & __GFP_FS))
			return -1;
		prune_icache(nr);
	}
	// With nr at 0 this is only a query. The division comes first: 2550 unused inodes at pressure
	// 100 give 2500, and fewer than 100 give 0.
	return (inodes_stat.nr_unused / 100) * sysctl_vfs_cache_pressure;
}

static void dump_busy_inode(struct inode *inode)
{
	printk("inode=%p count=%d nlink=%u mode=%o state=%lx flags=%x ino=%lu\n", inode,
	       atomic_read(&inode->i_count), inode->i_nlink, inode->i_mode, inode->i_state, inode->i_flags,
	       inode->i_ino);
	printk("inode dump: ");
	print_hex_dump_bytes("", DUMP_PREFIX_NONE, inode, sizeof(*inode));
	for (struct dentry *d : list_range<struct dentry, &dentry::d_alias>(&inode->i_dentry)) {
		printk("  d_alias %s d_count=%d d_flags=%x\n", d->d_name.name, atomic_read(&d->d_count), d->d_flags);
		print_hex_dump_bytes("", DUMP_PREFIX_NONE, d, sizeof(*d));
	}
}

// Frees the super block's unreferenced inodes and returns 1 if others are still held, 0 if not.
// The walk follows i_sb_list while list_move changes i_list, so collecting inodes does not disturb
// it; dispose_list unlinks i_sb_list later.
KAPI int invalidate_inodes_check(struct super_block *sb, int check)
{
	int busy = 0;
	LIST_HEAD(throw_away);
	MutexGuard mg(&iprune_mutex);
	spin_lock(&inode_lock);
	inotify_unmount_inodes(&sb->s_inodes);
	struct list_head *tmp, *next;
	for (tmp = sb->s_inodes.next; tmp != &sb->s_inodes; tmp = next) {
		next = tmp->next;
		struct inode *inode = list_entry(tmp, struct inode, i_sb_list);
		if (!atomic_read(&inode->i_count)) {
			list_move(&inode->i_list, &throw_away);
			inode->i_state |= I_FREEING;
			inodes_stat.nr_unused--;
			continue;
		}
		if (check) {
			// The heading is printed once, before the first busy inode; the dump follows for each
			// of them.
			if (!busy)
				printk("VFS: Busy inodes after unmount. sb = %p, fs type = %s, sb count = %d, "
				       "sb->s_root = %s\n",
				       sb, sb->s_type ? sb->s_type->name : "", sb->s_count,
				       sb->s_root ? (const char *)sb->s_root->d_name.name : "(undefined)");
			dump_busy_inode(inode);
		}
		busy = 1;
	}
	spin_unlock(&inode_lock);
	dispose_list(&throw_away);
	return busy;
}

// ---- times, special files, locking pairs ----------------------------------------

KAPI void mark_inode_dirty_sync(struct inode *inode) { __mark_inode_dirty(inode, I_DIRTY_SYNC); }

KAPI void touch_atime(struct vfsmount *mnt, struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	if (inode->i_flags & S_NOATIME)
		return;
	// Most calls find the time unchanged at the clock's granularity:
	// then every rule below would leave it alone too, and is skipped.
	struct timespec now = fs_time_now(inode->i_sb);
	if (timespec_equal(&inode->i_atime, &now))
		return;
	if (inode->i_sb->s_flags & (MS_RDONLY | MS_NOATIME))
		return;
	if ((inode->i_sb->s_flags & MS_NODIRATIME) && S_ISDIR(inode->i_mode))
		return;
	if (mnt) {
		if (mnt->mnt_flags & MNT_NOATIME)
			return;
		if ((mnt->mnt_flags & MNT_NODIRATIME) && S_ISDIR(inode->i_mode))
			return;
		// With both other times at 10 and the access time at 20 nothing is written; once the
		// modification time is 30 the access time is updated again. Equal times lead to an update
		// too.
		if (mnt->mnt_flags & MNT_RELATIME) {
			// Only when the access time is not already later than
			// both the modification and the change time.
			if (timespec_compare(&inode->i_mtime, &inode->i_atime) < 0 &&
			    timespec_compare(&inode->i_ctime, &inode->i_atime) < 0)
				return;
		}
	}
	inode->i_atime = now;
	mark_inode_dirty_sync(inode);
}

// Writes within one step of the clock find both times current and do not dirty the inode again. If
// both times change, it is marked only once.
KAPI void file_update_time(struct file *file)
{
	struct inode *inode = file->f_path.dentry->d_inode;
	if ((inode->i_flags & S_NOCMTIME) || (inode->i_sb->s_flags & MS_RDONLY))
		return;
	struct timespec now = fs_time_now(inode->i_sb);
	bool sync_it = false;
	if (!timespec_equal(&inode->i_mtime, &now)) {
		inode->i_mtime = now;
		sync_it = true;
	}
	if (!timespec_equal(&inode->i_ctime, &now)) {
		inode->i_ctime = now;
		sync_it = true;
	}
	if (sync_it)
		mark_inode_dirty_sync(inode);
}

KAPI int inode_needs_sync(struct inode *inode)
{
	if ((inode->i_sb->s_flags & MS_SYNCHRONOUS) || (inode->i_flags & S_SYNC))
		return 1;
	// The directory-only flags have no effect on other kinds of inode.
	if (S_ISDIR(inode->i_mode) &&
	    ((inode->i_sb->s_flags & (MS_SYNCHRONOUS | MS_DIRSYNC)) || (inode->i_flags & (S_SYNC | S_DIRSYNC))))
		return 1;
	return 0;
}

// A mapping without a bmap operation answers 0 for every block.
KAPI sector_t bmap(struct inode *inode, sector_t block)
{
	if (inode->i_mapping->a_ops->bmap)
		return inode->i_mapping->a_ops->bmap(inode->i_mapping, block);
	return 0;
}

KAPI void init_special_inode(struct inode *inode, umode_t mode, dev_t rdev)
{
	inode->i_mode = mode;
	if (S_ISCHR(mode)) {
		inode->i_fop = &def_chr_fops;
		inode->i_rdev = rdev;
	} else if (S_ISBLK(mode)) {
		inode->i_fop = &def_blk_fops;
		inode->i_rdev = rdev;
	} else if (S_ISFIFO(mode)) {
		inode->i_fop = &def_fifo_fops;
	} else if (S_ISSOCK(mode)) {
		inode->i_fop = &bad_sock_fops;
	} else {
		// The inode keeps the empty file operations that alloc_inode gave it.
		printk(KERN_DEBUG "init_special_inode: bogus i_mode (%o)\n", mode);
	}
}

KAPI void inode_double_lock(struct inode *inode1, struct inode *inode2)
{
	if (!inode1 || !inode2 || inode1 == inode2) {
		if (inode1)
			mutex_lock(&inode1->i_mutex);
		else if (inode2)
			mutex_lock(&inode2->i_mutex);
		return;
	}
	// The lower address is locked first, whatever the order of the arguments. Two tasks passing
	// the same pair in opposite order then cannot each hold one mutex and wait for the other. The
	// case above locks a repeated or lone inode just once.
	if (inode1 < inode2) {
		mutex_lock(&inode1->i_mutex);
		mutex_lock(&inode2->i_mutex);
	} else {
		mutex_lock(&inode2->i_mutex);
		mutex_lock(&inode1->i_mutex);
	}
}

// Must get the same pair that was locked; a repeated inode is unlocked once, and the order of
// release does not matter.
KAPI void inode_double_unlock(struct inode *inode1, struct inode *inode2)
{
	if (inode1)
		mutex_unlock(&inode1->i_mutex);
	if (inode2 && inode2 != inode1)
		mutex_unlock(&inode2->i_mutex);
}

// Takes no lock of its own, so the caller has to keep other writers of dst's size away.
KAPI void fsstack_copy_inode_size(struct inode *dst, const struct inode *src)
{
	i_size_write(dst, i_size_read(src));
	dst->i_blocks = src->i_blocks;
}

// Size and block count are left to fsstack_copy_inode_size. get_nlinks is called last and with
// dest, so it sees the other attributes already copied.
KAPI void fsstack_copy_attr_all(struct inode *dest, const struct inode *src, int (*get_nlinks)(struct inode *))
{
	dest->i_mode = src->i_mode;
	dest->i_uid = src->i_uid;
	dest->i_gid = src->i_gid;
	dest->i_rdev = src->i_rdev;
	dest->i_atime = src->i_atime;
	dest->i_mtime = src->i_mtime;
	dest->i_ctime = src->i_ctime;
	dest->i_blkbits = src->i_blkbits;
	dest->i_flags = src->i_flags;
	dest->i_nlink = get_nlinks ? get_nlinks(dest) : src->i_nlink;
}

// ---- start-up -----------------------------------------------------------------------

KAPI void __init inode_init_early(void)
{
	// Sets the table, shift and mask together; no inode can be hashed or looked up before this has
	// run.
	inode_hashtable = (struct hlist_head *)alloc_large_system_hash(
		"Inode-cache", sizeof(struct hlist_head), ihash_entries, 14, HASH_EARLY, &i_hash_shift, &i_hash_mask,
		0);
	for (unsigned loop = 0; loop < (1U << i_hash_shift); loop++)
		INIT_HLIST_HEAD(&inode_hashtable[loop]);
}

static struct shrinker icache_shrinker = {shrink_icache_memory, DEFAULT_SEEKS, {}, 0};

KAPI void __init inode_init(void)
{
	// SLAB_PANIC stops the boot if the cache cannot be made, so the result is not tested. The
	// shrinker is registered afterwards, as it frees inodes back to this cache.
	inode_cachep = kmem_cache_create("inode_cache", sizeof(struct inode), 0, SLAB_RECLAIM_ACCOUNT | SLAB_PANIC,
					 init_once);
	register_shrinker(&icache_shrinker);
}
