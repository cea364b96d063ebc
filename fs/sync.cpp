// The sync calls: sync writes every dirty inode and page of every file
// system, fsync and fdatasync one file, sync_file_range a byte range of
// one file with the caller choosing which waits to make.
#include <kavix/fs.h>
#include <kavix/writeback.h>
#include <kavix/blkdev.h>
#include <kavix/pagemap.h>
#include <kavix/dcache.h>
#include <kavix/syscalls.h>
#include <kavix/stat.h>
#include <kavix/printk.h>
#include <kavix/kernel.h>
#include <kavix/errno.h>
#include <kavix/quota.h>
#include <kavix/beancounter.h>

// Counts a sync call of the execution beancounter as started, and as
// done when it returns, however it ends, so that the difference is the
// calls running.
class SyncCount {
public:
	SyncCount(unsigned long ub_percpu_struct::*started, unsigned long ub_percpu_struct::*done) : done_(done)
	{
		if (struct ub_percpu_struct *st = ub_exec_stat())
			st->*started += 1;
	}
	~SyncCount()
	{
		// The task may have moved to another CPU meanwhile.
		if (struct ub_percpu_struct *st = ub_exec_stat())
			st->*done_ += 1;
	}
	SyncCount(const SyncCount &) = delete;
	SyncCount &operator=(const SyncCount &) = delete;

private:
	unsigned long ub_percpu_struct::*done_;
};

#define VALID_FLAGS (SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER)

// No block device has a cache of its own: the data, inodes and quota of
// the file systems are all there is to write.
static void do_sync(unsigned long wait)
{
	wakeup_pdflush(0);
	sync_inodes(0);
	sync_dquots(nullptr, -1);
	sync_supers();
	sync_filesystems(0);
	sync_filesystems((int)wait);
	sync_inodes((int)wait);
	if (!wait)
		printk("Emergency Sync complete\n");
	if (unlikely(laptop_mode))
		laptop_sync_completion();
}

KAPI long sys_sync(void)
{
	SyncCount count(&ub_percpu_struct::sync, &ub_percpu_struct::sync_done);
	do_sync(1);
	return 0;
}

KAPI void emergency_sync(void) { pdflush_operation(do_sync, 0); }

// fsync for block file systems: the inode, the super block, then the whole
// device written and waited on; the first error is the answer.
KAPI int file_fsync(struct file *, struct dentry *dentry, int)
{
	struct inode *inode = dentry->d_inode;
	struct super_block *sb = inode->i_sb;
	int ret = write_inode_now(inode, 0);
	lock_super(sb);
	if (sb->s_op->write_super)
		sb->s_op->write_super(sb);
	unlock_super(sb);
	int err = sync_blockdev(sb->s_bdev);
	return ret ? ret : err;
}

KAPI int do_fsync(struct file *file, int datasync)
{
	if (!file->f_op || !file->f_op->fsync)
		return -EINVAL;
	SyncCount count(datasync ? &ub_percpu_struct::fdsync : &ub_percpu_struct::fsync,
			datasync ? &ub_percpu_struct::fdsync_done : &ub_percpu_struct::fsync_done);
	struct address_space *mapping = file->f_mapping;
	int ret = filemap_fdatawrite(mapping);
	int err;
	mutex_lock(&mapping->host->i_mutex);
	err = file->f_op->fsync(file, file->f_path.dentry, datasync);
	if (!ret)
		ret = err;
	mutex_unlock(&mapping->host->i_mutex);
	err = filemap_fdatawait(mapping);
	if (!ret)
		ret = err;
	return ret;
}

static long do_fsync_fd(unsigned int fd, int datasync)
{
	struct file *file = fget(fd);
	if (!file)
		return -EBADF;
	long ret = do_fsync(file, datasync);
	fput(file);
	return ret;
}

KAPI long sys_fsync(unsigned int fd) { return do_fsync_fd(fd, 0); }
KAPI long sys_fdatasync(unsigned int fd) { return do_fsync_fd(fd, 1); }

KAPI int do_sync_mapping_range(struct address_space *mapping, loff_t offset, loff_t endbyte, unsigned int flags)
{
	if (!mapping)
		return -EINVAL;
	SyncCount count(&ub_percpu_struct::frsync, &ub_percpu_struct::frsync_done);
	int ret = 0;
	if (flags & SYNC_FILE_RANGE_WAIT_BEFORE) {
		ret = wait_on_page_writeback_range(mapping, (unsigned long)(offset >> PAGE_SHIFT),
						   (unsigned long)(endbyte >> PAGE_SHIFT));
		if (ret < 0)
			return ret;
	}
	if (flags & SYNC_FILE_RANGE_WRITE) {
		ret = __filemap_fdatawrite_range(mapping, offset, endbyte, WB_SYNC_NONE);
		if (ret < 0)
			return ret;
	}
	if (flags & SYNC_FILE_RANGE_WAIT_AFTER)
		ret = wait_on_page_writeback_range(mapping, (unsigned long)(offset >> PAGE_SHIFT),
						   (unsigned long)(endbyte >> PAGE_SHIFT));
	return ret;
}

KAPI long sys_sync_file_range(int fd, loff_t offset, loff_t nbytes, unsigned int flags)
{
	if (flags & ~VALID_FLAGS)
		return -EINVAL;
	loff_t endbyte = offset + nbytes;
	if ((long long)offset < 0 || (long long)endbyte < 0 || endbyte < offset)
		return -EINVAL;
	// Page indexes are 32 bits: nothing lies past 2^44 bytes.
	if ((unsigned long long)offset >= (0x100000000ULL << PAGE_SHIFT))
		return 0;
	if ((unsigned long long)endbyte >= (0x100000000ULL << PAGE_SHIFT))
		nbytes = 0; // to the end of the file
	if (nbytes == 0)
		endbyte = LLONG_MAX;
	else
		endbyte--; // inclusive
	int fput_needed;
	struct file *file = fget_light((unsigned)fd, &fput_needed);
	if (!file)
		return -EBADF;
	long ret = -ESPIPE;
	umode_t i_mode = file->f_path.dentry->d_inode->i_mode;
	if (S_ISREG(i_mode) || S_ISBLK(i_mode) || S_ISDIR(i_mode) || S_ISLNK(i_mode))
		ret = do_sync_mapping_range(file->f_mapping, offset, endbyte, flags);
	fput_light(file, fput_needed);
	return ret;
}
