// Block devices: one record per device number, allocated with its inode in
// the internal "bdev" file system; opening and closing whole disks and
// partitions (a partition keeps its whole disk open), exclusive claims,
// block sizes, and the links between device-file inodes and devices.
#include <kavix/blkdev.h>
#include <kavix/buffer_head.h>
#include <kavix/writeback.h>
#include <kavix/aio.h>
#include <kavix/splice.h>
#include <kavix/genhd.h>
#include <kavix/kobject.h>
#include <kavix/sysfs.h>
#include <kavix/mutex.h>
#include <kavix/list.h>
#include <kavix/fs.h>
#include <kavix/libfs.h>
#include <kavix/namei.h>
#include <kavix/mount.h>
#include <kavix/dcache.h>
#include <kavix/pagemap.h>
#include <kavix/mm.h>
#include <kavix/slab.h>
#include <kavix/module.h>
#include <kavix/smp_lock.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/err.h>
#include <kavix/init.h>
#include <kavix/kernel.h>
#include <kavix/devperms.h>
#include <asm/bug.h>
#include <asm/uaccess.h>

// Turns a device number into one shared record whose page cache holds the device's contents, and
// counts openers and exclusive holders on it. Record and inode sit in one slab object, so the
// inode's reference count governs both. bdget finds or creates the record, do_open binds it to its
// gendisk on the first open, and __blkdev_put flushes and unbinds it on the last close. bdev_lock
// guards the device list, the inode links and the claims; bd_mutex serialises opening, closing and
// the holder links. A failed open uses up the caller's record reference.
struct bdev_inode {
	struct block_device bdev;
	struct inode vfs_inode;
};

// Valid only for inodes that came from bdev_alloc_inode. A device file's inode on another file
// system is not embedded in a bdev_inode, so callers start from f_mapping->host or i_bdev instead.
static inline struct bdev_inode *BDEV_I(struct inode *inode) { return container_of(inode, struct bdev_inode, vfs_inode); }
KAPI struct block_device *I_BDEV(struct inode *inode) { return &BDEV_I(inode)->bdev; }

static struct kmem_cache *bdev_cachep;
// A spin lock, so nothing that may sleep runs under it: bdget and iput are called with it dropped.
static DEFINE_SPINLOCK(bdev_lock);
static LIST_HEAD(all_bdevs);
static struct vfsmount *bd_mnt;
struct super_block *blockdev_superblock;

// ---- the device mapping's page operations ----

static sector_t max_block(struct block_device *bdev)
{
	const loff_t sz = i_size_read(bdev->bd_inode);
	// A size of zero counts as unknown, not as empty: the limit becomes the largest sector_t.
	if (!sz)
		return ~(sector_t)0;
	// Rounds down, so a partial block at the end is out of reach: 10240 bytes in 4096-byte blocks
	// give 2, and the last 2048 bytes are not mapped.
	return (sector_t)(sz >> bdev->bd_inode->i_blkbits);
}

// A block device maps every block to itself; past the end there are only
// holes, and nothing can be written.
static int blkdev_get_block(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create)
{
	if (iblock >= max_block(I_BDEV(inode))) {
		if (create)
			return -EIO;
		// Success with the buffer left unmapped is how a get_block callback reports a hole.
		return 0;
	}
	bh->b_bdev = I_BDEV(inode);
	bh->b_blocknr = iblock;
	set_buffer_mapped(bh);
	return 0;
}

// A run of blocks for direct I/O, cut at the device end.
static int blkdev_get_blocks(struct inode *inode, sector_t iblock, struct buffer_head *bh, int create)
{
	const sector_t end_block = max_block(I_BDEV(inode));
	u64 max_blocks = bh->b_size >> inode->i_blkbits;
	// With an end of 5 blocks, a request for 4 from block 3 is cut to 2. From block 5 on the run
	// is 0 long, without the unsigned subtraction wrapping: a write then gets -EIO and a read an
	// unmapped buffer of size 0.
	if (iblock + max_blocks > end_block) {
		max_blocks = iblock < end_block ? end_block - iblock : 0;
		if (!max_blocks && create)
			return -EIO;
	}
	bh->b_bdev = I_BDEV(inode);
	bh->b_blocknr = iblock;
	bh->b_size = (size_t)(max_blocks << inode->i_blkbits);
	if (max_blocks)
		set_buffer_mapped(bh);
	return 0;
}

KAPI ssize_t blkdev_direct_IO(int rw, struct kiocb *iocb, const struct iovec *iov, loff_t offset,
			      unsigned long nr_segs)
{
	// do_open pointed f_mapping at the device's mapping, so this host is the device inode that
	// I_BDEV needs and not the inode of the opened path.
	struct inode *inode = iocb->ki_filp->f_mapping->host;
	return blockdev_direct_IO_no_locking(rw, iocb, inode, I_BDEV(inode), iov, offset, nr_segs, blkdev_get_blocks,
					     nullptr);
}

static int blkdev_writepage(struct page *page, struct writeback_control *wbc)
{
	return block_write_full_page(page, blkdev_get_block, wbc);
}

static int blkdev_readpage(struct file *, struct page *page) { return block_read_full_page(page, blkdev_get_block); }

static int blkdev_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			      unsigned flags, struct page **pagep, void **fsdata)
{
	*pagep = nullptr;
	return block_write_begin(file, mapping, pos, len, flags, pagep, fsdata, blkdev_get_block);
}

// The device's size is its disk's: writing never changes it.
static int blkdev_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			    unsigned copied, struct page *page, void *fsdata)
{
	const int ret = block_write_end(file, mapping, pos, len, copied, page, fsdata);
	// The page came from the write_begin step locked and referenced. The lock goes first, because
	// the reference keeps the page in existence while it is being unlocked.
	unlock_page(page);
	page_cache_release(page);
	return ret;
}

static const struct address_space_operations def_blk_aops = {
	.writepage = blkdev_writepage,
	.readpage = blkdev_readpage,
	.sync_page = block_sync_page,
	.writepages = generic_writepages,
	.write_begin = blkdev_write_begin,
	.write_end = blkdev_write_end,
	.direct_IO = blkdev_direct_IO,
};

static struct inode *bdev_alloc_inode(struct super_block *)
{
	auto *ei = (struct bdev_inode *)kmem_cache_alloc(bdev_cachep, GFP_KERNEL);
	return ei ? &ei->vfs_inode : nullptr;
}

static void bdev_destroy_inode(struct inode *inode)
{
	struct bdev_inode *bdi = BDEV_I(inode);
	bdi->bdev.bd_inode_backing_dev_info = nullptr;
	kmem_cache_free(bdev_cachep, bdi);
}

// Runs when a slab object is first set up, not at each allocation. A freed object must therefore
// go back with its lists empty and its locks released, and bdget resets the fields that a previous
// use may have left set.
static void init_once(struct kmem_cache *, void *foo)
{
	auto *ei = (struct bdev_inode *)foo;
	struct block_device *bdev = &ei->bdev;
	memset(bdev, 0, sizeof(*bdev));
	mutex_init(&bdev->bd_mutex);
	// A count of 1 makes this a lock, taken in freeze_bdev and given back in thaw_bdev. A
	// semaphore, unlike a mutex, may be released by a task other than the one that took it.
	sema_init(&bdev->bd_mount_sem, 1);
	INIT_LIST_HEAD(&bdev->bd_inodes);
	INIT_LIST_HEAD(&bdev->bd_list);
	INIT_LIST_HEAD(&bdev->bd_holder_list);
	inode_init_once(&ei->vfs_inode);
}

// Called with bdev_lock held. Pointing i_mapping back at the inode's own i_data keeps it from
// reaching into the mapping of a device it no longer refers to.
static void __bd_forget(struct inode *inode)
{
	list_del_init(&inode->i_devices);
	inode->i_bdev = nullptr;
	inode->i_mapping = &inode->i_data;
}

static void bdev_clear_inode(struct inode *inode)
{
	struct block_device *bdev = &BDEV_I(inode)->bdev;
	SpinGuard g(&bdev_lock);
	// Each pass unlinks the first entry, so the loop ends with no inode still pointing at a record
	// about to be freed.
	while (!list_empty(&bdev->bd_inodes))
		__bd_forget(list_entry(bdev->bd_inodes.next, struct inode, i_devices));
	// Off the list before the memory goes, or nr_blockdev_pages would walk into a freed record.
	// The init variant also restores the empty list head that init_once promised.
	list_del_init(&bdev->bd_list);
}

static const struct super_operations bdev_sops = {
	.alloc_inode = bdev_alloc_inode,
	.destroy_inode = bdev_destroy_inode,
	.drop_inode = generic_delete_inode,
	.statfs = simple_statfs,
	.clear_inode = bdev_clear_inode,
};

static int bd_get_sb(struct file_system_type *fs_type, int, const char *, void *, struct vfsmount *mnt)
{
	return get_sb_pseudo(fs_type, "bdev:", &bdev_sops, 0x62646576, mnt);
}

static struct file_system_type bd_type = {
	.name = "bdev",
	.get_sb = bd_get_sb,
	.kill_sb = kill_anon_super,
};

KAPI void __init bdev_cache_init(void)
{
	// The cache has to exist before the mount, since mounting allocates the root inode through
	// bdev_alloc_inode. Nothing can work without these steps, so a failure panics instead of being
	// returned.
	bdev_cachep = kmem_cache_create("bdev_cache", sizeof(struct bdev_inode), 0,
					SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_PANIC, init_once);
	if (register_filesystem(&bd_type))
		panic("Cannot register bdev pseudo-fs");
	bd_mnt = kern_mount(&bd_type);
	if (IS_ERR(bd_mnt))
		panic("Cannot create bdev pseudo-fs");
	blockdev_superblock = bd_mnt->mnt_sb;
}

// Collisions are harmless: 8:1 and 7:2 both give 9, and bdev_test tells them apart by the full
// device number.
static unsigned long hash(dev_t dev) { return MAJOR(dev) + MINOR(dev); }

static int bdev_test(struct inode *inode, void *data) { return BDEV_I(inode)->bdev.bd_dev == *(dev_t *)data; }

static int bdev_set(struct inode *inode, void *data)
{
	BDEV_I(inode)->bdev.bd_dev = *(dev_t *)data;
	return 0;
}

// Returns a referenced record, to be dropped with bdput, or null when no inode could be had. It
// does not open the device: bd_disk and bd_contains are filled in by do_open.
KAPI struct block_device *bdget(dev_t dev)
{
	struct inode *inode = iget5_locked(bd_mnt->mnt_sb, hash(dev), bdev_test, bdev_set, &dev);
	if (!inode)
		return nullptr;
	struct block_device *bdev = &BDEV_I(inode)->bdev;
	// I_NEW marks an inode just created and still locked. Another bdget for the same number sleeps
	// until unlock_new_inode, so it cannot see the fields half filled.
	if (inode->i_state & I_NEW) {
		bdev->bd_contains = nullptr;
		bdev->bd_inode = inode;
		bdev->bd_block_size = 1 << inode->i_blkbits;
		// The slab object outlives its inode: the new inode's size is 0.
		bdev->bd_nr_sectors = 0;
		bdev->bd_part_count = 0;
		bdev->bd_invalidated = 0;
		inode->i_mode = S_IFBLK;
		inode->i_rdev = dev;
		inode->i_bdev = bdev;
		inode->i_data.a_ops = &def_blk_aops;
		// GFP_USER leaves out high memory, so buffers in these pages have a directly usable kernel
		// address in b_data.
		inode->i_data.flags = GFP_USER;
		inode->i_data.backing_dev_info = &default_backing_dev_info;
		{
			SpinGuard g(&bdev_lock);
			list_add(&bdev->bd_list, &all_bdevs);
		}
		unlock_new_inode(inode);
	}
	return bdev;
}

KAPI void bdput(struct block_device *bdev) { iput(bdev->bd_inode); }

KAPI long nr_blockdev_pages(void)
{
	long ret = 0;
	SpinGuard g(&bdev_lock);
	for (auto *bdev : list_range<block_device, &block_device::bd_list>(&all_bdevs))
		ret += bdev->bd_inode->i_mapping->nrpages;
	return ret;
}

static struct block_device *bd_acquire(struct inode *inode)
{
	{
		SpinGuard g(&bdev_lock);
		struct block_device *bdev = inode->i_bdev;
		if (bdev) {
			// Counted while bdev_lock still holds off bd_forget, which clears i_bdev under the
			// same lock before it drops the inode's reference.
			atomic_inc(&bdev->bd_inode->i_count);
			return bdev;
		}
	}
	struct block_device *bdev = bdget(inode->i_rdev);
	if (bdev) {
		SpinGuard g(&bdev_lock);
		// The lock was dropped for bdget, so another task may have linked the inode meanwhile.
		// Testing again makes the link, and the extra reference behind it, happen once. Sharing
		// i_mapping then gives all device files of one number the same page cache.
		if (!inode->i_bdev) {
			// The inode keeps its own reference until it is cleared.
			atomic_inc(&bdev->bd_inode->i_count);
			inode->i_bdev = bdev;
			inode->i_mapping = bdev->bd_inode->i_mapping;
			list_add(&inode->i_devices, &bdev->bd_inodes);
		}
	}
	return bdev;
}

KAPI void bd_forget(struct inode *inode)
{
	struct block_device *bdev = nullptr;
	{
		SpinGuard g(&bdev_lock);
		if (inode->i_bdev) {
			// A device's own inode has i_bdev set by bdget without a counted reference, so there
			// is none to give back for it.
			if (inode->i_sb != blockdev_superblock)
				bdev = inode->i_bdev;
			__bd_forget(inode);
		}
	}
	// Done after the guard's scope has ended: the last iput leads to bdev_clear_inode, which takes
	// bdev_lock itself.
	if (bdev)
		iput(bdev->bd_inode);
}

// ---- claims ----

KAPI int bd_claim(struct block_device *bdev, void *holder)
{
	// The device must be open, because bd_contains is null otherwise. The address of bd_claim
	// serves as a marker on a whole disk, meaning that partitions of it are claimed: further
	// partition claims pass, while a claim on the disk itself finds a foreign holder and gets
	// -EBUSY.
	SpinGuard g(&bdev_lock);
	int res;
	if (bdev->bd_holder == holder)
		res = 0;
	else if (bdev->bd_holder != nullptr)
		res = -EBUSY;
	else if (bdev->bd_contains == bdev)
		res = 0;
	else if (bdev->bd_contains->bd_holder == (void *)bd_claim)
		res = 0;
	else if (bdev->bd_contains->bd_holder != nullptr)
		res = -EBUSY;
	else
		res = 0;
	// A partition claim adds 1 to the partition and 1 to its disk. For a whole disk both
	// increments hit the same record, so one claim counts 2 there. A repeated claim by the same
	// holder counts again and needs its own release.
	if (res == 0) {
		// The whole disk is marked held by partition claims; a whole
		// disk claimed for itself ends with the real holder.
		bdev->bd_contains->bd_holders++;
		bdev->bd_contains->bd_holder = (void *)bd_claim;
		bdev->bd_holders++;
		bdev->bd_holder = holder;
	}
	return res;
}

KAPI void bd_release(struct block_device *bdev)
{
	// Mirrors the two increments of bd_claim: on a whole disk claimed once, the first step goes
	// from 2 to 1 and the second to 0, which clears the holder. The holder is not checked, so
	// callers must own a claim, and must release it before the last close resets bd_contains.
	SpinGuard g(&bdev_lock);
	if (!--bdev->bd_contains->bd_holders)
		bdev->bd_contains->bd_holder = nullptr;
	if (!--bdev->bd_holders)
		bdev->bd_holder = nullptr;
}

// ---- holder links ----

// One holding directory's claims on a device and the two sysfs links
// that show them: sdir/<this device> -> sdev, hdir/<holder> -> hdev.
// Each of the four objects is referenced while the links exist.
struct bd_holder {
	struct list_head list;
	// Claims made through this directory; the links go when it reaches 0.
	int count;
	struct kobject *sdir; // the holder's directory, e.g. a disk's "slaves"
	struct kobject *hdev; // its parent, the holding disk
	struct kobject *hdir; // this device's "holders"
	struct kobject *sdev; // this device's own object
};

static struct kobject *bdev_kobj(struct block_device *bdev)
{
	// bd_part is set only while a partition is open, so null selects the whole disk. bd_disk must
	// be valid, which needs an open device.
	return bdev->bd_part ? &bdev->bd_part->kobj : &bdev->bd_disk->kobj;
}

static struct kobject *bdev_holder_dir(struct block_device *bdev)
{
	return bdev->bd_part ? bdev->bd_part->holder_dir : bdev->bd_disk->holder_dir;
}

static void put_bd_holder_refs(struct bd_holder *bo)
{
	kobject_put(bo->sdir);
	kobject_put(bo->hdev);
	kobject_put(bo->hdir);
	kobject_put(bo->sdev);
}

// With bd_mutex held.
[[nodiscard]] static int add_bd_holder(struct block_device *bdev, struct bd_holder *bo)
{
	// All four references are taken before any is checked, so the error path can return them in
	// one call.
	bo->sdir = kobject_get(bo->sdir);
	bo->hdev = kobject_get(bo->sdir ? bo->sdir->parent : nullptr);
	bo->sdev = kobject_get(bdev_kobj(bdev));
	bo->hdir = kobject_get(bdev_holder_dir(bdev));
	int err = -EBUSY;
	if (bo->sdir && bo->hdev && bo->sdev && bo->hdir) {
		err = sysfs_create_link(bo->sdir, bo->sdev, kobject_name(bo->sdev));
		if (!err) {
			err = sysfs_create_link(bo->hdir, bo->hdev, kobject_name(bo->hdev));
			// Without the second link the first is removed again, so sysfs shows both directions
			// or neither.
			if (err)
				sysfs_remove_link(bo->sdir, kobject_name(bo->sdev));
		}
	}
	if (err) {
		put_bd_holder_refs(bo);
		return err;
	}
	// Listed only once both links exist; find_bd_holder thus returns complete entries.
	list_add_tail(&bo->list, &bdev->bd_holder_list);
	return 0;
}

static void del_bd_holder_links(struct bd_holder *bo)
{
	// The links go first, because their names are read from the objects whose references are
	// dropped last.
	sysfs_remove_link(bo->sdir, kobject_name(bo->sdev));
	sysfs_remove_link(bo->hdir, kobject_name(bo->hdev));
	put_bd_holder_refs(bo);
}

static struct bd_holder *find_bd_holder(struct block_device *bdev, struct kobject *sdir)
{
	for (struct bd_holder *bo : list_range<struct bd_holder, &bd_holder::list>(&bdev->bd_holder_list))
		if (bo->sdir == sdir)
			return bo;
	return nullptr;
}

KAPI int bd_claim_by_kobject(struct block_device *bdev, void *holder, struct kobject *kobj)
{
	if (!kobj)
		return -EINVAL;
	// Allocated before the claim, so running out of memory leaves nothing to undo.
	auto *bo = (struct bd_holder *)kzalloc(sizeof(struct bd_holder), GFP_KERNEL);
	if (!bo)
		return -ENOMEM;
	MutexGuard g(&bdev->bd_mutex);
	int res = bd_claim(bdev, holder);
	if (res == 0) {
		// A directory that already has an entry only counts up, since a second link of the same
		// name could not be created.
		if (struct bd_holder *found = find_bd_holder(bdev, kobj)) {
			found->count++;
		} else {
			bo->count = 1;
			bo->sdir = kobj;
			res = add_bd_holder(bdev, bo);
			if (res)
				bd_release(bdev);
			else
				bo = nullptr;
		}
	}
	// Frees the spare entry after a failure or when an existing one was counted up. After a
	// successful add bo is null, because the list owns the entry.
	kfree(bo);
	return res;
}

KAPI void bd_release_from_kobject(struct block_device *bdev, struct kobject *kobj)
{
	if (!kobj)
		return;
	MutexGuard g(&bdev->bd_mutex);
	bd_release(bdev);
	struct bd_holder *bo = find_bd_holder(bdev, kobj);
	if (!bo)
		return;
	BUG_ON(bo->count <= 0);
	// With three claims through one directory, the first two releases stop here and the third
	// removes the links.
	if (--bo->count)
		return;
	list_del(&bo->list);
	del_bd_holder_links(bo);
	kfree(bo);
}

KAPI int bd_claim_by_disk(struct block_device *bdev, void *holder, struct gendisk *disk)
{
	// Each successful claim keeps one reference on the directory, which bd_release_from_disk puts
	// back; a failed claim returns it at once.
	struct kobject *sdir = kobject_get(disk->slave_dir);
	int res = bd_claim_by_kobject(bdev, holder, sdir);
	if (res)
		kobject_put(sdir);
	return res;
}

KAPI void bd_release_from_disk(struct block_device *bdev, struct gendisk *disk)
{
	bd_release_from_kobject(bdev, disk->slave_dir);
	kobject_put(disk->slave_dir);
}

// ---- sizes ----

KAPI void kill_bdev(struct block_device *bdev)
{
	if (bdev->bd_inode->i_mapping->nrpages == 0)
		return;
	// The per-CPU lookup caches hold buffer references, and a referenced buffer cannot be freed.
	// They are emptied first so that truncation can free the buffers with their pages.
	invalidate_bh_lrus();
	truncate_inode_pages(bdev->bd_inode->i_mapping, 0);
}

KAPI int sync_blockdev(struct block_device *bdev)
{
	if (!bdev)
		return 0;
	return filemap_write_and_wait(bdev->bd_inode->i_mapping);
}

KAPI int set_blocksize(struct block_device *bdev, int size)
{
	// The last test admits powers of two only: 1024 & 1023 is 0 and passes, 1536 & 1535 is 1024
	// and is refused.
	if (size > (int)PAGE_SIZE || size < 512 || (size & (size - 1)))
		return -EINVAL;
	if (size < (int)bdev_hardsect_size(bdev))
		return -EINVAL;
	if (bdev->bd_block_size != (unsigned)size) {
		// Order matters: dirty blocks are written while the old size still describes them, then
		// the size changes, then the pages go, since their buffers are cut to the old size.
		sync_blockdev(bdev);
		bdev->bd_block_size = size;
		bdev->bd_inode->i_blkbits = __builtin_ctz(size);
		kill_bdev(bdev);
	}
	return 0;
}

KAPI int sb_set_blocksize(struct super_block *sb, int size)
{
	// The return convention is the reverse of set_blocksize: 0 means failure and leaves the super
	// block untouched, and success returns the size itself.
	if (set_blocksize(sb->s_bdev, size))
		return 0;
	sb->s_blocksize = size;
	sb->s_blocksize_bits = __builtin_ctz(size);
	return sb->s_blocksize;
}

KAPI int sb_min_blocksize(struct super_block *sb, int size)
{
	const int minsize = bdev_hardsect_size(sb->s_bdev);
	return sb_set_blocksize(sb, size < minsize ? minsize : size);
}

KAPI void bd_size_write(struct block_device *bdev, loff_t size)
{
	i_size_write(bdev->bd_inode, size);
	bdev->bd_nr_sectors = (sector_t)(size >> 9);
}

KAPI void bd_set_size(struct block_device *bdev, loff_t size)
{
	unsigned bsize = bdev_hardsect_size(bdev);
	bd_size_write(bdev, size);
	// Doubles the block size while the device still divides evenly into it. With 512-byte sectors
	// and 10240 bytes, bits 512 and 1024 are clear but 2048 is set, so it stops at 2048, giving 5
	// whole blocks. PAGE_SIZE is the ceiling.
	while (bsize < PAGE_SIZE) {
		if (size & bsize)
			break;
		bsize <<= 1;
	}
	bdev->bd_block_size = bsize;
	bdev->bd_inode->i_blkbits = __builtin_ctz(bsize);
}

// ---- open and close ----

static int __blkdev_put(struct block_device *bdev, int for_part);
static int __blkdev_get(struct block_device *bdev, unsigned mode, unsigned flags, int for_part);

// The super block mounted from a device, referenced, or null.
static struct super_block *bdev_super(struct block_device *bdev) { return user_get_super(bdev->bd_dev); }

KAPI int fsync_bdev(struct block_device *bdev)
{
	// With a mounted file system its own dirty state has to be pushed out as well; otherwise the
	// device's cached pages are all there is.
	if (struct super_block *sb = bdev_super(bdev)) {
		int res = fsync_super(sb);
		drop_super(sb);
		return res;
	}
	return sync_blockdev(bdev);
}

// A frozen file system holds writers back at SB_FREEZE_WRITE while it is
// synced, then its own transactions too before the device is synced and
// the file system told to hold still. bd_mount_sem keeps a mount from
// starting under the freeze and a second freeze waiting for the thaw; the
// super block stays referenced, with s_umount held, until then.
KAPI struct super_block *freeze_bdev(struct block_device *bdev)
{
	down(&bdev->bd_mount_sem);
	struct super_block *sb = get_super(bdev);
	if (sb && !(sb->s_flags & MS_RDONLY)) {
		sb->s_frozen = SB_FREEZE_WRITE;
		smp_wmb();
		fsync_super(sb);
		sb->s_frozen = SB_FREEZE_TRANS;
		smp_wmb();
		sync_blockdev(sb->s_bdev);
		if (sb->s_op->write_super_lockfs)
			sb->s_op->write_super_lockfs(sb);
	}
	// Also reached with no file system or a read-only one. A null result still leaves bd_mount_sem
	// held, so thaw_bdev has to be called with it all the same.
	sync_blockdev(bdev);
	return sb;
}

KAPI void thaw_bdev(struct block_device *bdev, struct super_block *sb)
{
	if (sb) {
		BUG_ON(sb->s_bdev != bdev);
		// The steps of the freeze in reverse: the file system first, then the waiting writers,
		// then the super block reference. The semaphore comes last, so that the next freeze or
		// mount meets a thawed device.
		if (sb->s_op->unlockfs)
			sb->s_op->unlockfs(sb);
		sb->s_frozen = SB_UNFROZEN;
		smp_wmb();
		wake_up(&sb->s_wait_unfrozen);
		drop_super(sb);
	}
	up(&bdev->bd_mount_sem);
}

KAPI int __invalidate_device(struct block_device *bdev)
{
	int res = 0;
	if (struct super_block *sb = bdev_super(bdev)) {
		// Unused dentries pin inodes, so they are shrunk first; a nonzero result afterwards means
		// inodes were still busy.
		shrink_dcache_sb(sb);
		res = invalidate_inodes_check(sb, 1);
		drop_super(sb);
	}
	invalidate_bdev(bdev);
	return res;
}

KAPI int invalidate_partition(struct gendisk *disk, int index)
{
	int res = 0;
	struct block_device *bdev = bdget(MKDEV(disk->major, disk->first_minor + index));
	if (bdev) {
		// Written out before the caches are dropped. The record may have been created just for
		// this call, and bdput lets it go again.
		fsync_bdev(bdev);
		res = __invalidate_device(bdev);
		bdput(bdev);
	}
	return res;
}

KAPI int check_disk_change(struct block_device *bdev)
{
	struct gendisk *disk = bdev->bd_disk;
	const struct block_device_operations *bdops = disk->fops;
	if (!bdops->media_changed || !bdops->media_changed(disk))
		return 0;
	if (__invalidate_device(bdev))
		printk("VFS: busy inodes on changed media.\n");
	if (bdops->revalidate_disk)
		bdops->revalidate_disk(disk);
	// Only marks the record; do_open does the rescan. As do_open tests the mark after the driver's
	// open method, a driver that calls this from there gets the rescan within the same open. A
	// disk with one minor has no partitions to scan.
	if (bdev->bd_disk->minors > 1)
		bdev->bd_invalidated = 1;
	return 1;
}

static void bdev_closed(struct block_device *bdev)
{
	bdev->bd_disk = nullptr;
	bdev->bd_inode->i_data.backing_dev_info = &default_backing_dev_info;
	bdev->bd_contains = nullptr;
}

static int do_open(struct block_device *bdev, struct file *file, int for_part)
{
	struct module *owner = nullptr;
	int part;
	int ret = -ENXIO;

	file->f_mapping = bdev->bd_inode->i_mapping;
	lock_kernel();
	// On success this gives a disk reference with its module pinned, and part is 0 for the whole
	// disk.
	struct gendisk *disk = get_gendisk(bdev->bd_dev, &part);
	if (!disk) {
		unlock_kernel();
		bdput(bdev);
		return ret;
	}
	owner = disk->fops->owner;

	mutex_lock(&bdev->bd_mutex);
	if (!bdev->bd_openers) {
		bdev->bd_disk = disk;
		// Until a whole disk has been opened the record contains itself, which lets out_first see
		// whether there is one to close.
		bdev->bd_contains = bdev;
		if (!part) {
			if (disk->fops->open) {
				ret = disk->fops->open(bdev->bd_inode, file);
				if (ret)
					goto out_first;
			}
			if (!bdev->bd_openers) {
				bd_set_size(bdev, (loff_t)get_capacity(disk) << 9);
				struct backing_dev_info *bdi = blk_get_backing_dev_info(bdev);
				bdev->bd_inode->i_data.backing_dev_info = bdi ? bdi : &default_backing_dev_info;
			}
			if (bdev->bd_invalidated)
				rescan_partitions(disk, bdev);
		} else {
			ret = -ENOMEM;
			struct block_device *whole = bdget(MKDEV(disk->major, disk->first_minor));
			if (!whole)
				goto out_first;
			BUG_ON(for_part);
			// Recursion stops at one level, because the first minor yields part 0. On failure the
			// callee has already dropped the reference to whole, and bd_contains still names bdev,
			// so nothing is put twice.
			ret = __blkdev_get(whole, file->f_mode, file->f_flags, 1);
			if (ret)
				goto out_first;
			bdev->bd_contains = whole;
			bdev->bd_inode->i_data.backing_dev_info = whole->bd_inode->i_data.backing_dev_info;
			// Partitions count from 1 and the array from 0: part 3 is part[2]. A missing or empty
			// partition gives -ENXIO.
			struct hd_struct *p = disk->part[part - 1];
			if (!(disk->flags & GENHD_FL_UP) || !p || !p->nr_sects) {
				ret = -ENXIO;
				goto out_first;
			}
			// Pins the partition object until the last close, even if the table is rescanned
			// meanwhile.
			kobject_get(&p->kobj);
			bdev->bd_part = p;
			bd_set_size(bdev, (loff_t)p->nr_sects << 9);
		}
	} else {
		// The first open's disk and module references serve all later opens, so the pair just
		// taken is returned. An open partition needs nothing more, since the driver was opened
		// through its whole disk.
		put_disk(disk);
		module_put(owner);
		if (bdev->bd_contains == bdev) {
			if (bdev->bd_disk->fops->open) {
				ret = bdev->bd_disk->fops->open(bdev->bd_inode, file);
				if (ret)
					goto out;
			}
			if (bdev->bd_invalidated)
				rescan_partitions(bdev->bd_disk, bdev);
		}
	}
	bdev->bd_openers++;
	if (for_part)
		bdev->bd_part_count++;
	mutex_unlock(&bdev->bd_mutex);
	unlock_kernel();
	return 0;

out_first:
	bdev->bd_disk = nullptr;
	bdev->bd_inode->i_data.backing_dev_info = &default_backing_dev_info;
	// True only when the whole disk was opened and the partition then proved unusable. Passing 1
	// undoes the bd_part_count increment as well.
	if (bdev != bdev->bd_contains && bdev->bd_contains)
		__blkdev_put(bdev->bd_contains, 1);
	bdev->bd_contains = nullptr;
	put_disk(disk);
	module_put(owner);
out:
	mutex_unlock(&bdev->bd_mutex);
	unlock_kernel();
	bdput(bdev);
	return ret;
}

// Kernel users open through a scratch file and dentry that carry only the
// mode, the flags and the device inode.
static int __blkdev_get(struct block_device *bdev, unsigned mode, unsigned flags, int for_part)
{
	// Both objects live on this stack, so a driver's open method must not keep the file pointer.
	struct file fake_file = {};
	struct dentry fake_dentry = {};
	fake_file.f_mode = mode;
	fake_file.f_flags = flags;
	fake_file.f_path.dentry = &fake_dentry;
	fake_dentry.d_inode = bdev->bd_inode;
	return do_open(bdev, &fake_file, for_part);
}

KAPI int blkdev_get(struct block_device *bdev, unsigned mode, unsigned flags)
{
	return __blkdev_get(bdev, mode, flags, 0);
}

static int blkdev_open(struct inode *inode, struct file *filp)
{
	// An environment opens only the disks its records allow.
	int res = get_device_perms_ve(S_IFBLK, inode->i_rdev, filp->f_mode & (FMODE_READ | FMODE_WRITE));
	if (res)
		return res;
	filp->f_flags |= O_LARGEFILE;
	struct block_device *bdev = bd_acquire(inode);
	if (!bdev)
		return -ENOMEM;
	res = do_open(bdev, filp, 0);
	if (res)
		return res;
	// The file itself is the holder, which is how blkdev_close recognises a claim made here.
	if (!(filp->f_flags & O_EXCL))
		return 0;
	if (!(res = bd_claim(bdev, filp)))
		return 0;
	blkdev_put(bdev);
	return res;
}

static int __blkdev_put(struct block_device *bdev, int for_part)
{
	int ret = 0;
	struct inode *bd_inode = bdev->bd_inode;
	struct gendisk *disk = bdev->bd_disk;
	struct block_device *victim = nullptr;

	mutex_lock(&bdev->bd_mutex);
	lock_kernel();
	if (for_part)
		bdev->bd_part_count--;
	// The last close writes and drops the cached pages while the disk is still bound and the
	// driver not yet released.
	if (!--bdev->bd_openers) {
		sync_blockdev(bdev);
		kill_bdev(bdev);
	}
	// Closing a partition does not call the driver; that happens when its whole disk is closed
	// below.
	if (bdev->bd_contains == bdev && disk->fops->release)
		ret = disk->fops->release(bd_inode, nullptr);
	if (!bdev->bd_openers) {
		// Read before put_disk, which may free the disk; the module goes last, as the disk's
		// operations belong to it.
		struct module *owner = disk->fops->owner;
		put_disk(disk);
		module_put(owner);
		if (bdev->bd_contains != bdev) {
			kobject_put(&bdev->bd_part->kobj);
			bdev->bd_part = nullptr;
		}
		// Saved now because bdev_closed clears bd_contains. The whole disk is closed only after
		// this record's mutex is dropped.
		victim = bdev->bd_contains != bdev ? bdev->bd_contains : nullptr;
		bdev_closed(bdev);
	}
	unlock_kernel();
	mutex_unlock(&bdev->bd_mutex);
	// May free the record with the mutex inside it, so it follows the unlock.
	bdput(bdev);
	if (victim)
		__blkdev_put(victim, 1);
	return ret;
}

KAPI int blkdev_put(struct block_device *bdev) { return __blkdev_put(bdev, 0); }

static int blkdev_close(struct inode *inode, struct file *filp)
{
	struct block_device *bdev = I_BDEV(filp->f_mapping->host);
	// The claim goes before the close, since a last close clears the bd_contains that bd_release
	// follows.
	if (bdev->bd_holder == filp)
		bd_release(bdev);
	return blkdev_put(bdev);
}

KAPI struct block_device *open_by_devnum(dev_t dev, unsigned mode)
{
	struct block_device *bdev = bdget(dev);
	if (!bdev)
		return (struct block_device *)ERR_PTR(-ENOMEM);
	// A failed open has already dropped the bdget reference, so the error is returned without a
	// bdput.
	int err = blkdev_get(bdev, mode, mode & FMODE_WRITE ? O_RDWR : O_RDONLY);
	return err ? (struct block_device *)ERR_PTR(err) : bdev;
}

KAPI struct block_device *lookup_bdev(const char *path, int mask)
{
	if (!path || !*path)
		return (struct block_device *)ERR_PTR(-EINVAL);
	struct nameidata nd;
	int error = path_lookup(path, LOOKUP_FOLLOW, &nd);
	if (error)
		return (struct block_device *)ERR_PTR(error);
	struct inode *inode = nd.dentry->d_inode;
	struct block_device *bdev = nullptr;
	if (!inode)
		error = -ENOENT;
	else if (!S_ISBLK(inode->i_mode))
		error = -ENOTBLK;
	else if (nd.mnt->mnt_flags & MNT_NODEV)
		error = -EACCES;
	else
		error = get_device_perms_ve(S_IFBLK, inode->i_rdev, mask);
	// The record is acquired only after every check has passed. Its own reference keeps it valid
	// once the path is released; the result is a record or an error pointer, not null.
	if (!error && !(bdev = bd_acquire(inode)))
		error = -ENOMEM;
	path_release(&nd);
	return error ? (struct block_device *)ERR_PTR(error) : bdev;
}

KAPI struct block_device *open_bdev_excl(const char *path, int flags, void *holder)
{
	unsigned mode = FMODE_READ;
	if (!(flags & MS_RDONLY))
		mode |= FMODE_WRITE;
	struct block_device *bdev = lookup_bdev(path, mode);
	if (IS_ERR(bdev))
		return bdev;
	int error = blkdev_get(bdev, mode, 0);
	if (error)
		return (struct block_device *)ERR_PTR(error);
	// Refuses a writable open of a read-only device. From here on errors must close the device,
	// because the open has succeeded.
	error = -EACCES;
	if (!(flags & MS_RDONLY) && bdev_read_only(bdev))
		goto blkdev_put;
	error = bd_claim(bdev, holder);
	if (error)
		goto blkdev_put;
	return bdev;
blkdev_put:
	blkdev_put(bdev);
	return (struct block_device *)ERR_PTR(error);
}

KAPI void close_bdev_excl(struct block_device *bdev)
{
	bd_release(bdev);
	blkdev_put(bdev);
}

// ---- file operations ----

static loff_t block_llseek(struct file *file, loff_t offset, int origin)
{
	struct inode *bd_inode = file->f_mapping->host;
	MutexGuard g(&bd_inode->i_mutex);
	const loff_t size = i_size_read(bd_inode);
	// Origin 2 counts from the end, 1 from the current position, anything else from the start. On
	// a 10240-byte device, -512 from the end gives 9728; 10240 itself is allowed, 10241 is refused
	// and leaves f_pos alone.
	switch (origin) {
	case 2:
		offset += size;
		break;
	case 1:
		offset += file->f_pos;
		break;
	default:
		break;
	}
	if (offset < 0 || offset > size)
		return -EINVAL;
	if (offset != file->f_pos)
		file->f_pos = offset;
	return offset;
}

static int block_fsync(struct file *filp, struct dentry *, int) { return sync_blockdev(I_BDEV(filp->f_mapping->host)); }

static long block_ioctl(struct file *file, unsigned cmd, unsigned long arg)
{
	return blkdev_ioctl(file->f_mapping->host, file, cmd, arg);
}

// For kernel callers whose argument points at kernel memory.
KAPI int ioctl_by_bdev(struct block_device *bdev, unsigned cmd, unsigned long arg)
{
	// Raising the address limit lets the user-copy routines in the ioctl accept a kernel pointer.
	// The old limit is restored whatever the ioctl returns.
	mm_segment_t old_fs = get_fs();
	set_fs(KERNEL_DS);
	const int res = blkdev_ioctl(bdev->bd_inode, nullptr, cmd, arg);
	set_fs(old_fs);
	return res;
}

KAPI const struct file_operations def_blk_fops = {
	.llseek = block_llseek,
	.read = do_sync_read,
	.write = do_sync_write,
	.aio_read = generic_file_aio_read,
	.aio_write = generic_file_aio_write_nolock,
	.unlocked_ioctl = block_ioctl,
	.mmap = generic_file_mmap,
	.open = blkdev_open,
	.release = blkdev_close,
	.fsync = block_fsync,
	.splice_write = generic_file_splice_write,
	.splice_read = generic_file_splice_read,
};
