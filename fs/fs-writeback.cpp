// Writing dirty inodes back: each super block keeps its dirty inodes by age
// (s_dirty, newest at the head), picks the ones for a pass (s_io, taken
// from the tail) and parks the ones that need another (s_more_io). Writing
// one inode writes its pages through the page cache and then the inode
// itself through its super block. Background passes skip congested and
// memory-only devices and keep one flusher per device.
#include <kavix/fs.h>
#include <kavix/writeback.h>
#include <kavix/backing-dev.h>
#include <kavix/pagemap.h>
#include <kavix/dcache.h>
#include <kavix/sched.h>
#include <kavix/jiffies.h>
#include <kavix/printk.h>
#include <kavix/wait.h>
#include <kavix/kernel.h>
#include <kavix/string.h>
#include <asm/bug.h>

KAPI int writeback_acquire(struct backing_dev_info *bdi) { return !test_and_set_bit(BDI_pdflush, &bdi->state); }
KAPI int writeback_in_progress(struct backing_dev_info *bdi) { return test_bit(BDI_pdflush, &bdi->state); }
KAPI void writeback_release(struct backing_dev_info *bdi)
{
	BUG_ON(!writeback_in_progress(bdi));
	clear_bit(BDI_pdflush, &bdi->state);
}

static bool sb_is_blkdev_sb(struct super_block *sb) { return !strcmp(sb->s_type->name, "bdev"); }

KAPI void __mark_inode_dirty(struct inode *inode, int flags)
{
	struct super_block *sb = inode->i_sb;
	if (flags & (I_DIRTY_SYNC | I_DIRTY_DATASYNC)) {
		if (sb->s_op->dirty_inode)
			sb->s_op->dirty_inode(inode);
	}
	smp_mb();
	if ((inode->i_state & flags) == (unsigned long)flags)
		return;
	if (unlikely(block_dump) && (inode->i_ino || strcmp(sb->s_id, "bdev"))) {
		const char *name = "?";
		struct dentry *dentry = nullptr;
		if (!list_empty(&inode->i_dentry)) {
			dentry = list_entry(inode->i_dentry.next, struct dentry, d_alias);
			if (dentry && dentry->d_name.name)
				name = (const char *)dentry->d_name.name;
		}
		printk(KERN_DEBUG "%s(%d): dirtied inode %lu (%s) on %s\n", current->comm, current->pid,
		       inode->i_ino, name, sb->s_id);
	}
	SpinGuard g(&inode_lock);
	if ((inode->i_state & flags) == (unsigned long)flags)
		return;
	bool was_dirty = inode->i_state & I_DIRTY;
	inode->i_state |= flags;
	// The writer of an inode being written requeues it itself.
	if (inode->i_state & I_SYNC)
		return;
	// Pseudo files that are not hashed are never written back.
	if (!S_ISBLK(inode->i_mode) && hlist_unhashed(&inode->i_hash))
		return;
	if (inode->i_state & (I_FREEING | I_CLEAR))
		return;
	if (!was_dirty) {
		inode->dirtied_when = jiffies;
		list_move(&inode->i_list, &sb->s_dirty);
	}
}

static inline bool write_inode(struct inode *inode, int sync, int *err)
{
	if (inode->i_sb->s_op->write_inode && !is_bad_inode(inode)) {
		*err = inode->i_sb->s_op->write_inode(inode, sync);
		return true;
	}
	*err = 0;
	return false;
}

// Back to the dirty list as its newest member (inode_lock held): an inode
// that keeps getting dirty must not hold up the others.
static void redirty_tail(struct inode *inode) __requires(inode_lock)
{
	struct super_block *sb = inode->i_sb;
	if (!list_empty(&sb->s_dirty)) {
		struct inode *tail = list_entry(sb->s_dirty.next, struct inode, i_list);
		if ((long)(inode->dirtied_when - tail->dirtied_when) < 0)
			inode->dirtied_when = jiffies;
	}
	list_move(&inode->i_list, &sb->s_dirty);
}

static void requeue_io(struct inode *inode) __requires(inode_lock)
{
	list_move(&inode->i_list, &inode->i_sb->s_more_io);
}

static void inode_sync_complete(struct inode *inode)
{
	smp_mb();
	wake_up_bit(&inode->i_state, __I_SYNC);
}

// Moves the inodes dirtied before older_than_this (all when null) from the
// tail of s_dirty to s_io, after those left over from the last pass.
static void queue_io(struct super_block *sb, unsigned long *older_than_this) __requires(inode_lock)
{
	list_splice_init(&sb->s_more_io, sb->s_io.prev);
	while (!list_empty(&sb->s_dirty)) {
		struct inode *inode = list_entry(sb->s_dirty.prev, struct inode, i_list);
		if (older_than_this && (long)(inode->dirtied_when - *older_than_this) > 0)
			break;
		list_move(&inode->i_list, &sb->s_io);
	}
}

KAPI int sb_has_dirty_inodes(struct super_block *sb)
{
	return !list_empty(&sb->s_dirty) || !list_empty(&sb->s_io) || !list_empty(&sb->s_more_io);
}

// Writes the inode's pages, then the inode; inode_lock held, dropped inside.
static __no_lock_analysis int __sync_single_inode(struct inode *inode, struct writeback_control *wbc)
{
	struct address_space *mapping = inode->i_mapping;
	bool wait = wbc->sync_mode == WB_SYNC_ALL;
	unsigned dirty = inode->i_state & I_DIRTY;
	BUG_ON(inode->i_state & I_SYNC);
	inode->i_state |= I_SYNC;
	inode->i_state &= ~I_DIRTY;
	spin_unlock(&inode_lock);

	int ret = do_writepages(mapping, wbc);
	if (dirty & (I_DIRTY_SYNC | I_DIRTY_DATASYNC)) {
		int err;
		write_inode(inode, wait, &err);
		if (!ret)
			ret = err;
	}
	if (wait) {
		int err = filemap_fdatawait(mapping);
		if (!ret)
			ret = err;
	}

	spin_lock(&inode_lock);
	inode->i_state &= ~I_SYNC;
	if (!(inode->i_state & I_FREEING)) {
		if (!(inode->i_state & I_DIRTY) && mapping_tagged(mapping, PAGECACHE_TAG_DIRTY)) {
			// The file system left pages dirty (congestion, a full
			// request): try again later.
			inode->i_state |= I_DIRTY_PAGES;
			if (wbc->for_kupdate)
				requeue_io(inode);
			else
				redirty_tail(inode);
		} else if (inode->i_state & I_DIRTY) {
			redirty_tail(inode); // dirtied again while written
		} else if (atomic_read(&inode->i_count)) {
			list_move(&inode->i_list, &inode_in_use);
		} else {
			list_move(&inode->i_list, &inode_unused);
		}
	}
	inode_sync_complete(inode);
	return ret;
}

static __no_lock_analysis int __writeback_single_inode(struct inode *inode, struct writeback_control *wbc)
{
	if (!atomic_read(&inode->i_count))
		WARN_ON(!(inode->i_state & (I_WILL_FREE | I_FREEING)));
	else
		WARN_ON(inode->i_state & I_WILL_FREE);

	if ((wbc->sync_mode != WB_SYNC_ALL) && (inode->i_state & I_SYNC)) {
		// Being written already: start its pages anyway and look at it
		// again on the next pass.
		requeue_io(inode);
		spin_unlock(&inode_lock);
		int ret = do_writepages(inode->i_mapping, wbc);
		spin_lock(&inode_lock);
		return ret;
	}
	if (inode->i_state & I_SYNC) {
		DEFINE_WAIT_BIT(wq, &inode->i_state, __I_SYNC);
		wait_queue_head_t *wqh = bit_waitqueue(&inode->i_state, __I_SYNC);
		do {
			spin_unlock(&inode_lock);
			__wait_on_bit(wqh, &wq, inode_wait, TASK_UNINTERRUPTIBLE);
			spin_lock(&inode_lock);
		} while (inode->i_state & I_SYNC);
	}
	return __sync_single_inode(inode, wbc);
}

KAPI __no_lock_analysis void sync_sb_inodes(struct super_block *sb, struct writeback_control *wbc)
{
	const unsigned long start = jiffies;
	bool is_blkdev = sb_is_blkdev_sb(sb);
	if (!wbc->for_kupdate || list_empty(&sb->s_io))
		queue_io(sb, wbc->older_than_this);

	while (!list_empty(&sb->s_io)) {
		struct inode *inode = list_entry(sb->s_io.prev, struct inode, i_list);
		struct address_space *mapping = inode->i_mapping;
		struct backing_dev_info *bdi = mapping->backing_dev_info;

		if (!bdi_cap_writeback_dirty(bdi)) {
			redirty_tail(inode);
			if (is_blkdev)
				continue; // a RAM disk among real disks
			break; // every inode of this super block is memory-only
		}
		if (wbc->nonblocking && bdi_write_congested(bdi)) {
			wbc->encountered_congestion = 1;
			if (!is_blkdev)
				break;
			requeue_io(inode);
			continue;
		}
		if (wbc->bdi && bdi != wbc->bdi) {
			if (!is_blkdev)
				break;
			requeue_io(inode);
			continue;
		}
		// Dirtied after this pass began: leave it for the next.
		if ((long)(inode->dirtied_when - start) > 0)
			break;
		bool flusher = current->flags & PF_FLUSHER;
		if (flusher && !writeback_acquire(bdi))
			break;

		BUG_ON(inode->i_state & I_FREEING);
		__iget(inode);
		long pages_skipped = wbc->pages_skipped;
		__writeback_single_inode(inode, wbc);
		if (wbc->sync_mode == WB_SYNC_HOLD) {
			inode->dirtied_when = jiffies;
			list_move(&inode->i_list, &sb->s_dirty);
		}
		if (flusher)
			writeback_release(bdi);
		if (wbc->pages_skipped != pages_skipped)
			redirty_tail(inode);
		spin_unlock(&inode_lock);
		iput(inode);
		cond_resched();
		spin_lock(&inode_lock);
		if (wbc->nr_to_write <= 0)
			break;
	}
}

KAPI __no_lock_analysis void writeback_inodes(struct writeback_control *wbc)
{
	spin_lock(&sb_lock);
restart:
	for (struct list_head *pos = super_blocks.prev; pos != &super_blocks; pos = pos->prev) {
		struct super_block *sb = list_entry(pos, struct super_block, s_list);
		if (sb_has_dirty_inodes(sb)) {
			sb->s_count++;
			spin_unlock(&sb_lock);
			// Being unmounted: leave it.
			if (down_read_trylock(&sb->s_umount)) {
				if (sb->s_root) {
					spin_lock(&inode_lock);
					sync_sb_inodes(sb, wbc);
					spin_unlock(&inode_lock);
				}
				up_read(&sb->s_umount);
			}
			spin_lock(&sb_lock);
			if (__put_super_and_need_restart(sb))
				goto restart;
		}
		if (wbc->nr_to_write <= 0)
			break;
	}
	spin_unlock(&sb_lock);
}

KAPI void sync_inodes_sb(struct super_block *sb, int wait)
{
	struct writeback_control wbc = {};
	wbc.sync_mode = wait ? WB_SYNC_ALL : WB_SYNC_HOLD;
	wbc.range_start = 0;
	wbc.range_end = LLONG_MAX;
	long dirty = global_page_state(NR_FILE_DIRTY) + global_page_state(NR_UNSTABLE_NFS);
	long nr = dirty * 2;
	{
		SpinGuard g(&inode_lock);
		nr += inodes_stat.nr_inodes - inodes_stat.nr_unused;
		wbc.nr_to_write = nr + nr / 2;
		sync_sb_inodes(sb, &wbc);
	}
}

// Each super block once per pass: s_syncing marks the ones done.
static __no_lock_analysis void set_sb_syncing(int val)
{
	SpinGuard g(&sb_lock);
	for (struct list_head *pos = super_blocks.prev; pos != &super_blocks; pos = pos->prev)
		list_entry(pos, struct super_block, s_list)->s_syncing = val;
}

static __no_lock_analysis void __sync_inodes(int wait)
{
	spin_lock(&sb_lock);
restart:
	for (struct list_head *pos = super_blocks.next; pos != &super_blocks; pos = pos->next) {
		struct super_block *sb = list_entry(pos, struct super_block, s_list);
		if (sb->s_syncing)
			continue;
		sb->s_syncing = 1;
		sb->s_count++;
		spin_unlock(&sb_lock);
		down_read(&sb->s_umount);
		if (sb->s_root)
			sync_inodes_sb(sb, wait);
		up_read(&sb->s_umount);
		spin_lock(&sb_lock);
		if (__put_super_and_need_restart(sb))
			goto restart;
	}
	spin_unlock(&sb_lock);
}

KAPI void sync_inodes(int wait)
{
	set_sb_syncing(0);
	__sync_inodes(0);
	if (wait) {
		set_sb_syncing(0);
		__sync_inodes(1);
	}
}

KAPI int write_inode_now(struct inode *inode, int sync)
{
	struct writeback_control wbc = {};
	wbc.nr_to_write = LONG_MAX;
	wbc.sync_mode = WB_SYNC_ALL;
	wbc.range_start = 0;
	wbc.range_end = LLONG_MAX;
	if (!bdi_cap_writeback_dirty(inode->i_mapping->backing_dev_info))
		wbc.nr_to_write = 0;
	int ret;
	{
		SpinGuard g(&inode_lock);
		ret = __writeback_single_inode(inode, &wbc);
	}
	if (sync)
		out_of_line_wait_on_bit(&inode->i_state, __I_SYNC, inode_wait, TASK_UNINTERRUPTIBLE);
	return ret;
}

KAPI int sync_inode(struct inode *inode, struct writeback_control *wbc)
{
	SpinGuard g(&inode_lock);
	return __writeback_single_inode(inode, wbc);
}

KAPI int generic_osync_inode(struct inode *inode, struct address_space *mapping, int what)
{
	int err = 0;
	bool need_write_inode_now = false;
	if (what & OSYNC_DATA)
		err = filemap_fdatawrite(mapping);
	// No file system here keeps metadata buffers with its mappings.
	if (what & OSYNC_DATA) {
		int err2 = filemap_fdatawait(mapping);
		if (!err)
			err = err2;
	}
	{
		SpinGuard g(&inode_lock);
		if ((inode->i_state & I_DIRTY) && ((what & OSYNC_INODE) || (inode->i_state & I_DIRTY_DATASYNC)))
			need_write_inode_now = true;
	}
	if (need_write_inode_now) {
		int err2 = write_inode_now(inode, 1);
		if (!err)
			err = err2;
	} else {
		out_of_line_wait_on_bit(&inode->i_state, __I_SYNC, inode_wait, TASK_UNINTERRUPTIBLE);
	}
	return err;
}
