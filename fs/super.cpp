// Super blocks: finding or making one per file-system instance (sget and
// the no-device and single-instance constructors), pinning with active and
// passive references, shutting down, remounting and syncing, anonymous
// device numbers, and the kernel-internal mounts built on them. sb_lock
// guards the super-block list, s_count and the types' instance lists.
#include <kavix/acct.h>
#include <kavix/fs.h>
#include <kavix/quotaops.h>
#include <kavix/blkdev.h>
#include <kavix/genhd.h>
#include <kavix/devperms.h>
#include <kavix/dcache.h>
#include <kavix/mount.h>
#include <kavix/namei.h>
#include <kavix/stat.h>
#include <kavix/syscalls.h>
#include <kavix/idr.h>
#include <kavix/anon_dev.h>
#include <kavix/sched.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/err.h>
#include <kavix/init.h>
#include <kavix/printk.h>
#include <kavix/start_kernel.h>
#include <kavix/writeback.h>
#include <kavix/smp_lock.h>
#include <asm/uaccess.h>
#include <asm/bug.h>

LIST_HEAD(super_blocks);
spinlock_t sb_lock = __SPIN_LOCK_UNLOCKED(sb_lock);

static const struct super_operations default_op = {};
static DEFINE_MUTEX(sync_fs_mutex);

namespace {

struct super_block *alloc_super(struct file_system_type *)
{
	struct super_block *s = (struct super_block *)kzalloc(sizeof(struct super_block), GFP_USER);
	if (!s)
		return nullptr;
	INIT_LIST_HEAD(&s->s_dirty);
	INIT_LIST_HEAD(&s->s_io);
	INIT_LIST_HEAD(&s->s_more_io);
	INIT_LIST_HEAD(&s->s_files);
	INIT_LIST_HEAD(&s->s_instances);
	INIT_HLIST_HEAD(&s->s_anon);
	INIT_LIST_HEAD(&s->s_inodes);
	INIT_LIST_HEAD(&s->s_list);
	init_rwsem(&s->s_umount);
	mutex_init(&s->s_lock);
	down_write(&s->s_umount);
	s->s_count = S_BIAS;
	atomic_set(&s->s_active, 1);
	mutex_init(&s->s_vfs_rename_mutex);
	mutex_init(&s->s_dquot.dqio_mutex);
	mutex_init(&s->s_dquot.dqonoff_mutex);
	init_rwsem(&s->s_dquot.dqptr_sem);
	for (auto &info : s->s_dquot.info)
		INIT_LIST_HEAD(&info.dqi_dirty_list);
	s->dq_op = &dquot_operations;
	s->s_qcop = &vfs_quotactl_ops;
	init_waitqueue_head(&s->s_wait_unfrozen);
	s->s_maxbytes = MAX_NON_LFS;
	s->s_op = &default_op;
	s->s_time_gran = 1000000000;
	return s;
}

void destroy_super(struct super_block *s)
{
	kfree(s->s_subtype);
	kfree(s);
}

// sb_lock held.
int __put_super(struct super_block *sb) __requires(sb_lock)
{
	if (!--sb->s_count) {
		destroy_super(sb);
		return 1;
	}
	return 0;
}

// sb_lock held on entry, released inside. Pins a live super block.
int grab_super(struct super_block *s) __releases(sb_lock)
{
	s->s_count++;
	spin_unlock(&sb_lock);
	down_write(&s->s_umount);
	if (s->s_root) {
		spin_lock(&sb_lock);
		if (s->s_count > S_BIAS) {
			atomic_inc(&s->s_active);
			s->s_count--;
			spin_unlock(&sb_lock);
			return 1;
		}
		spin_unlock(&sb_lock);
	}
	up_write(&s->s_umount);
	put_super(s);
	yield();
	return 0;
}

struct idr unnamed_dev_idr;
spinlock_t unnamed_dev_lock = __SPIN_LOCK_UNLOCKED(unnamed_dev_lock);

int compare_single(struct super_block *, void *) { return 1; }

} // namespace

// Drops a passive reference taken under sb_lock for a walk of super_blocks:
// true when the walk must start over (this one was freed or left the list).
KAPI int __put_super_and_need_restart(struct super_block *sb)
{
	return __put_super(sb) || list_empty(&sb->s_list);
}

KAPI void put_super(struct super_block *sb)
{
	SpinGuard g(&sb_lock);
	__put_super(sb);
}

KAPI void drop_super(struct super_block *sb)
{
	up_read(&sb->s_umount);
	put_super(sb);
}

KAPI void lock_super(struct super_block *sb) { mutex_lock(&sb->s_lock); }
KAPI void unlock_super(struct super_block *sb) { mutex_unlock(&sb->s_lock); }

KAPI void deactivate_super(struct super_block *s)
{
	struct file_system_type *fs = s->s_type;
	if (atomic_dec_and_lock(&s->s_active, &sb_lock)) {
		s->s_count -= S_BIAS - 1;
		spin_unlock(&sb_lock);
		DQUOT_OFF(s);
		down_write(&s->s_umount);
		fs->kill_sb(s);
		put_filesystem(fs);
		put_super(s);
	}
}

KAPI struct super_block *sget(struct file_system_type *type, int (*test)(struct super_block *, void *),
			      int (*set)(struct super_block *, void *), void *data)
{
	struct super_block *s = nullptr;
	int err;
retry:
	spin_lock(&sb_lock);
	if (test) {
		for (struct super_block *old : list_range<struct super_block, &super_block::s_instances>(&type->fs_supers)) {
			if (!test(old, data))
				continue;
			if (!grab_super(old))
				goto retry;
			if (s) {
				up_write(&s->s_umount);
				destroy_super(s);
			}
			return old;
		}
	}
	if (!s) {
		spin_unlock(&sb_lock);
		s = alloc_super(type);
		if (!s)
			return (struct super_block *)ERR_PTR(-ENOMEM);
		goto retry;
	}
	err = set(s, data);
	if (err) {
		spin_unlock(&sb_lock);
		up_write(&s->s_umount);
		destroy_super(s);
		return (struct super_block *)ERR_PTR(err);
	}
	s->s_type = type;
	strlcpy(s->s_id, type->name, sizeof(s->s_id));
	list_add_tail(&s->s_list, &super_blocks);
	list_add(&s->s_instances, &type->fs_supers);
	spin_unlock(&sb_lock);
	get_filesystem(type);
	return s;
}

KAPI int fsync_super(struct super_block *sb)
{
	// No dirty-page writeback exists; what a file system keeps dirty in
	// its super block or inodes is written here.
	sync_dquots(sb, -1);
	lock_super(sb);
	if (sb->s_dirt && sb->s_op->write_super)
		sb->s_op->write_super(sb);
	unlock_super(sb);
	if (sb->s_op->sync_fs)
		sb->s_op->sync_fs(sb, 1);
	return 0;
}

KAPI void generic_shutdown_super(struct super_block *sb)
{
	const struct super_operations *sop = sb->s_op;
	if (sb->s_root) {
		shrink_dcache_for_umount(sb);
		fsync_super(sb);
		lock_super(sb);
		sb->s_flags &= ~MS_ACTIVE;
		invalidate_inodes_check(sb, 0);
		lock_kernel();
		if (sop->write_super && sb->s_dirt)
			sop->write_super(sb);
		if (sop->put_super)
			sop->put_super(sb);
		if (invalidate_inodes_check(sb, 1))
			printk("VFS: Busy inodes after unmount of %s. Self-destruct in 5 seconds.  Have a nice day...\n",
			       sb->s_id);
		unlock_kernel();
		unlock_super(sb);
	}
	spin_lock(&sb_lock);
	list_del_init(&sb->s_list); // walkers see that it left
	list_del(&sb->s_instances);
	spin_unlock(&sb_lock);
	up_write(&sb->s_umount);
}

KAPI void sync_supers(void)
{
	spin_lock(&sb_lock);
restart:
	for (struct super_block *sb : list_range<struct super_block, &super_block::s_list>(&super_blocks)) {
		if (!sb->s_dirt)
			continue;
		sb->s_count++;
		spin_unlock(&sb_lock);
		down_read(&sb->s_umount);
		lock_super(sb);
		if (sb->s_root && sb->s_dirt && sb->s_op->write_super)
			sb->s_op->write_super(sb);
		unlock_super(sb);
		up_read(&sb->s_umount);
		spin_lock(&sb_lock);
		if (__put_super(sb) || list_empty(&sb->s_list))
			goto restart;
	}
	spin_unlock(&sb_lock);
}

// SysRq's read-only remount: every file system on a block device is forced
// read-only so that a reset loses no more than its dirty data.
static void do_emergency_remount(unsigned long)
{
	spin_lock(&sb_lock);
restart:
	for (struct super_block *sb : list_range<struct super_block, &super_block::s_list>(&super_blocks)) {
		sb->s_count++;
		spin_unlock(&sb_lock);
		down_read(&sb->s_umount);
		if (sb->s_root && sb->s_bdev && !(sb->s_flags & MS_RDONLY)) {
			lock_kernel();
			(void)do_remount_sb(sb, MS_RDONLY, nullptr, 1);
			unlock_kernel();
		}
		up_read(&sb->s_umount);
		spin_lock(&sb_lock);
		if (__put_super(sb) || list_empty(&sb->s_list))
			goto restart;
	}
	spin_unlock(&sb_lock);
	printk("Emergency Remount complete\n");
}

KAPI void emergency_remount(void) { (void)pdflush_operation(do_emergency_remount, 0); }

KAPI void sync_filesystems(int wait)
{
	MutexGuard mg(&sync_fs_mutex);
	spin_lock(&sb_lock);
	for (struct super_block *sb : list_range<struct super_block, &super_block::s_list>(&super_blocks))
		if (sb->s_op->sync_fs && !(sb->s_flags & MS_RDONLY))
			sb->s_need_sync_fs = 1;
restart:
	for (struct super_block *sb : list_range<struct super_block, &super_block::s_list>(&super_blocks)) {
		if (!sb->s_need_sync_fs)
			continue;
		sb->s_need_sync_fs = 0;
		if (sb->s_flags & MS_RDONLY)
			continue;
		sb->s_count++;
		spin_unlock(&sb_lock);
		down_read(&sb->s_umount);
		if (sb->s_root && (wait || sb->s_dirt))
			sb->s_op->sync_fs(sb, wait);
		up_read(&sb->s_umount);
		spin_lock(&sb_lock);
		if (__put_super(sb) || list_empty(&sb->s_list))
			goto restart;
	}
	spin_unlock(&sb_lock);
}

// The mounted super block that test accepts, with a passive reference
// and s_umount held for reading; one losing its root meanwhile is passed
// over.
template <typename Match> static struct super_block *get_super_where(Match test)
{
	spin_lock(&sb_lock);
rescan:
	for (struct super_block *sb : list_range<struct super_block, &super_block::s_list>(&super_blocks)) {
		if (!test(sb))
			continue;
		sb->s_count++;
		spin_unlock(&sb_lock);
		down_read(&sb->s_umount);
		if (sb->s_root)
			return sb;
		up_read(&sb->s_umount);
		spin_lock(&sb_lock);
		if (__put_super(sb) || list_empty(&sb->s_list))
			goto rescan;
	}
	spin_unlock(&sb_lock);
	return nullptr;
}

KAPI struct super_block *get_super(struct block_device *bdev)
{
	if (!bdev)
		return nullptr;
	return get_super_where([bdev](struct super_block *sb) { return sb->s_bdev == bdev; });
}

KAPI struct super_block *user_get_super(dev_t dev)
{
	return get_super_where([dev](struct super_block *sb) { return sb->s_dev == dev; });
}

KAPI long sys_ustat(unsigned dev, struct ustat *ubuf)
{
	// The old user encoding: major in bits 8-19, minor in 0-7 and 20-31.
	dev_t kdev = MKDEV((dev >> 8) & 0xfff, (dev & 0xff) | ((dev >> 12) & 0xfff00));
	int err = get_device_perms_ve(S_IFBLK, kdev, MAY_DEV_READ);
	if (err)
		return err;
	struct super_block *s = user_get_super(kdev);
	if (!s)
		return -EINVAL;
	struct kstatfs sbuf;
	err = vfs_statfs(s->s_root, &sbuf);
	drop_super(s);
	if (err)
		return err;
	struct {
		u32 f_tfree;
		u32 f_tinode;
		char f_fname[6];
		char f_fpack[6];
	} tmp = {};
	static_assert(sizeof(tmp) == 20);
	tmp.f_tfree = (u32)sbuf.f_bfree;
	tmp.f_tinode = (u32)sbuf.f_ffree;
	return copy_to_user(ubuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

KAPI int do_remount_sb(struct super_block *sb, int flags, void *data, int force)
{
	if (flags & MS_RDONLY)
		acct_auto_close(sb);
	shrink_dcache_sb(sb);
	fsync_super(sb);
	if ((flags & MS_RDONLY) && !(sb->s_flags & MS_RDONLY)) {
		if (force) {
			// Take write access away from every open regular file.
			SpinGuard g(&files_lock);
			struct list_head *p;
			list_for_each(p, &sb->s_files) {
				struct file *f = list_entry(p, struct file, f_u.fu_list);
				if (S_ISREG(f->f_path.dentry->d_inode->i_mode) && atomic_read(&f->f_count))
					f->f_mode &= ~FMODE_WRITE;
			}
		} else if (!fs_may_remount_ro(sb)) {
			return -EBUSY;
		}
	}
	if (sb->s_op->remount_fs) {
		lock_super(sb);
		int retval = sb->s_op->remount_fs(sb, &flags, (char *)data);
		unlock_super(sb);
		if (retval)
			return retval;
	}
	sb->s_flags = (sb->s_flags & ~MS_RMT_MASK) | (flags & MS_RMT_MASK);
	return 0;
}

// ---- anonymous devices ------------------------------------------------------------

KAPI int set_anon_super(struct super_block *s, void *)
{
	int dev, error;
	for (;;) {
		if (idr_pre_get(&unnamed_dev_idr, GFP_ATOMIC) == 0)
			return -ENOMEM;
		spin_lock(&unnamed_dev_lock);
		error = idr_get_new(&unnamed_dev_idr, nullptr, &dev);
		spin_unlock(&unnamed_dev_lock);
		if (error != -EAGAIN)
			break;
	}
	if (error)
		return -EAGAIN;
	if (dev > MAX_ANON_ID) {
		spin_lock(&unnamed_dev_lock);
		idr_remove(&unnamed_dev_idr, dev);
		spin_unlock(&unnamed_dev_lock);
		return -EMFILE;
	}
	s->s_dev = anon_id_to_dev(dev);
	return 0;
}

KAPI void kill_anon_super(struct super_block *sb)
{
	int id = anon_dev_to_id(sb->s_dev);
	generic_shutdown_super(sb);
	if (id < 0) {
		// A number the allocator never gave out: no id to return.
		printk(KERN_WARNING "kill_anon_super: device %x is not anonymous\n", sb->s_dev);
		return;
	}
	SpinGuard g(&unnamed_dev_lock);
	idr_remove(&unnamed_dev_idr, id);
}

KAPI void kill_litter_super(struct super_block *sb)
{
	if (sb->s_root)
		d_genocide(sb->s_root);
	kill_anon_super(sb);
}

KAPI void __init unnamed_dev_init(void) { idr_init(&unnamed_dev_idr); }

// ---- constructors for file systems -------------------------------------------------

// Fills a new super block from sget and makes it active; on failure the
// block is released.
static int fill_new_super(struct super_block *s, int flags, void *data,
			  int (*fill_super)(struct super_block *, void *, int))
{
	s->s_flags = flags;
	int error = fill_super(s, data, flags & MS_SILENT ? 1 : 0);
	if (error) {
		up_write(&s->s_umount);
		deactivate_super(s);
		return error;
	}
	s->s_flags |= MS_ACTIVE;
	return 0;
}

KAPI int get_sb_nodev(struct file_system_type *fs_type, int flags, void *data,
		      int (*fill_super)(struct super_block *, void *, int), struct vfsmount *mnt)
{
	struct super_block *s = sget(fs_type, nullptr, set_anon_super, nullptr);
	if (IS_ERR(s))
		return PTR_ERR(s);
	int error = fill_new_super(s, flags, data, fill_super);
	return error ? error : simple_set_mnt(mnt, s);
}

KAPI int set_bdev_super(struct super_block *s, void *data)
{
	s->s_bdev = (struct block_device *)data;
	s->s_dev = s->s_bdev->bd_dev;
	return 0;
}

KAPI int test_bdev_super(struct super_block *s, void *data) { return (void *)s->s_bdev == data; }

KAPI int get_sb_bdev(struct file_system_type *fs_type, int flags, const char *dev_name, void *data,
		     int (*fill_super)(struct super_block *, void *, int), struct vfsmount *mnt)
{
	struct block_device *bdev = open_bdev_excl(dev_name, flags, fs_type);
	if (IS_ERR(bdev))
		return PTR_ERR(bdev);
	// The mount semaphore keeps a freeze from starting under the new
	// super block.
	down(&bdev->bd_mount_sem);
	struct super_block *s = sget(fs_type, test_bdev_super, set_bdev_super, bdev);
	up(&bdev->bd_mount_sem);
	if (IS_ERR(s)) {
		close_bdev_excl(bdev);
		return PTR_ERR(s);
	}
	if (s->s_root) {
		if ((flags ^ s->s_flags) & MS_RDONLY) {
			up_write(&s->s_umount);
			deactivate_super(s);
			close_bdev_excl(bdev);
			return -EBUSY;
		}
		close_bdev_excl(bdev); // the super block holds its own open
	} else {
		char b[BDEVNAME_SIZE];
		strlcpy(s->s_id, bdevname(bdev, b), sizeof(s->s_id));
		sb_set_blocksize(s, (int)bdev->bd_block_size);
		// On failure deactivate_super's kill_sb releases the device.
		if (int error = fill_new_super(s, flags, data, fill_super))
			return error;
	}
	return simple_set_mnt(mnt, s);
}

KAPI void kill_block_super(struct super_block *sb)
{
	struct block_device *bdev = sb->s_bdev;
	generic_shutdown_super(sb);
	sync_blockdev(bdev);
	close_bdev_excl(bdev);
}

KAPI int get_sb_single(struct file_system_type *fs_type, int flags, void *data,
		       int (*fill_super)(struct super_block *, void *, int), struct vfsmount *mnt)
{
	struct super_block *s = sget(fs_type, compare_single, set_anon_super, nullptr);
	if (IS_ERR(s))
		return PTR_ERR(s);
	if (!s->s_root) {
		int error = fill_new_super(s, flags, data, fill_super);
		if (error)
			return error;
	}
	(void)do_remount_sb(s, flags, data, 0);
	return simple_set_mnt(mnt, s);
}

KAPI struct vfsmount *vfs_kern_mount(struct file_system_type *type, int flags, const char *name, void *data)
{
	if (!type)
		return (struct vfsmount *)ERR_PTR(-ENODEV);
	struct vfsmount *mnt = alloc_vfsmnt(name);
	if (!mnt)
		return (struct vfsmount *)ERR_PTR(-ENOMEM);
	int error = type->get_sb(type, flags, name, data, mnt);
	if (error < 0) {
		free_vfsmnt(mnt);
		return (struct vfsmount *)ERR_PTR(error);
	}
	BUG_ON(!mnt->mnt_sb);
	mnt->mnt_mountpoint = mnt->mnt_root;
	mnt->mnt_parent = mnt;
	up_write(&mnt->mnt_sb->s_umount);
	return mnt;
}

static struct vfsmount *fs_set_subtype(struct vfsmount *mnt, const char *fstype)
{
	const char *subtype = strchr(fstype, '.');
	if (subtype) {
		subtype++;
		if (!subtype[0]) {
			mntput(mnt);
			return (struct vfsmount *)ERR_PTR(-EINVAL);
		}
	} else {
		subtype = "";
	}
	mnt->mnt_sb->s_subtype = kstrdup(subtype, GFP_KERNEL);
	if (!mnt->mnt_sb->s_subtype) {
		mntput(mnt);
		return (struct vfsmount *)ERR_PTR(-ENOMEM);
	}
	return mnt;
}

KAPI struct vfsmount *do_kern_mount(const char *fstype, int flags, const char *name, void *data)
{
	struct file_system_type *type = get_fs_type(fstype);
	if (!type)
		return (struct vfsmount *)ERR_PTR(-ENODEV);
	struct vfsmount *mnt = vfs_kern_mount(type, flags, name, data);
	if (!IS_ERR(mnt) && (type->fs_flags & FS_HAS_SUBTYPE) && !mnt->mnt_sb->s_subtype)
		mnt = fs_set_subtype(mnt, fstype);
	put_filesystem(type);
	return mnt;
}

KAPI struct vfsmount *kern_mount_data(struct file_system_type *type, void *data)
{
	return vfs_kern_mount(type, MS_KERNMOUNT, type->name, data);
}
