// The generic write side of the page cache: where a write may go, the set-id
// bits it drops, the iterator over the writer's vector, buffered writes page
// by page through write_begin/write_end (or the older prepare_write and
// commit_write), direct writes, and the entry points with their O_SYNC
// handling. Writers hold the inode's mutex, or the _nolock callers do.
#include <kavix/security.h>
#include <kavix/blkdev.h>
#include <kavix/fs.h>
#include <kavix/aio.h>
#include <kavix/uio.h>
#include <kavix/pagemap.h>
#include <kavix/dcache.h>
#include <kavix/mm.h>
#include <kavix/gfp.h>
#include <kavix/highmem.h>
#include <kavix/writeback.h>
#include <kavix/backing-dev.h>
#include <kavix/swap.h>
#include <kavix/kernel.h>
#include <kavix/sched.h>
#include <kavix/errno.h>
#include <kavix/resource.h>
#include <kavix/signal.h>
#include <kavix/uaccess.h>
#include <kavix/capability.h>
#include <kavix/attr.h>
#include <kavix/string.h>
#include <asm/uaccess.h>
#include <asm/bug.h>
#include "filemap.h"

// ---- set-id bits ----------------------------------------------------------------------------

// The attribute bits a write must drop: set-user-id, and set-group-id
// when group execute marks it as such (not a mandatory-locking file),
// unless the writer may keep them.
KAPI int should_remove_suid(struct dentry *dentry)
{
	umode_t mode = dentry->d_inode->i_mode;
	int kill = 0;
	if (unlikely(mode & S_ISUID))
		kill = ATTR_KILL_SUID;
	if (unlikely((mode & S_ISGID) && (mode & S_IXGRP)))
		kill |= ATTR_KILL_SGID;
	if (unlikely(kill && !capable(CAP_FSETID)))
		return kill;
	return 0;
}

KAPI int __remove_suid(struct dentry *dentry, int kill)
{
	struct iattr newattrs = {};
	newattrs.ia_valid = ATTR_FORCE | (unsigned)kill;
	return notify_change(dentry, &newattrs);
}

// The inode's mutex is held.
KAPI int remove_suid(struct dentry *dentry)
{
	int kill = should_remove_suid(dentry);
	int killpriv = cap_inode_need_killpriv(dentry);
	int error = 0;
	if (killpriv)
		error = cap_inode_killpriv(dentry);
	if (!error && kill)
		error = __remove_suid(dentry, kill);
	return error;
}

// ---- where a write may go -------------------------------------------------------------------

// O_APPEND moves the write to the end; the writer's file-size limit, the
// 2 GiB limit of a file opened without O_LARGEFILE and the file system's
// largest size refuse it or cut it short; a block device cuts it at its
// size.
KAPI int generic_write_checks(struct file *file, loff_t *pos, size_t *count, int isblk)
{
	struct inode *inode = file->f_mapping->host;
	if (unlikely(*pos < 0))
		return -EINVAL;
	if (!isblk) {
		if (file->f_flags & O_APPEND)
			*pos = i_size_read(inode);
		unsigned long limit = rlimit_cur(RLIMIT_FSIZE);
		if (limit != RLIM_INFINITY) {
			if (*pos >= (loff_t)limit) {
				send_sig(SIGXFSZ, current, 0);
				return -EFBIG;
			}
			if (*count > limit - (unsigned long)*pos)
				*count = limit - (unsigned long)*pos;
		}
	}
	if (unlikely(*pos + (loff_t)*count > (loff_t)MAX_NON_LFS && !(file->f_flags & O_LARGEFILE))) {
		if (*pos >= (loff_t)MAX_NON_LFS)
			return -EFBIG;
		if (*count > MAX_NON_LFS - (unsigned long)*pos)
			*count = MAX_NON_LFS - (unsigned long)*pos;
	}
	if (!isblk) {
		loff_t maxbytes = (loff_t)inode->i_sb->s_maxbytes;
		if (unlikely(*pos >= maxbytes)) {
			// A write of nothing at the largest size is fine.
			if (*count || *pos > maxbytes)
				return -EFBIG;
		}
		if (unlikely(*pos + (loff_t)*count > maxbytes))
			*count = (size_t)(maxbytes - *pos);
	} else {
		// The device inode's size is the device's.
		if (bdev_read_only(I_BDEV(inode)))
			return -EPERM;
		loff_t isize = i_size_read(inode);
		if (*pos >= isize) {
			if (*count || *pos > isize)
				return -ENOSPC;
		}
		if (*pos + (loff_t)*count > isize)
			*count = (size_t)(isize - *pos);
	}
	return 0;
}

// ---- the iterator over the writer's vector ------------------------------------------------------

static inline const char *iov_iter_at(const struct iov_iter *i)
{
	return (const char *)i->iov->iov_base + i->iov_offset;
}

// Copies across segments from the iterator's place; the bytes not copied.
static size_t copy_from_segments(char *vaddr, const struct iov_iter *i, size_t bytes, bool atomic)
{
	const struct iovec *iov = i->iov;
	size_t base = i->iov_offset, left = 0;
	while (bytes) {
		size_t copy = min(bytes, iov->iov_len - base);
		const char *buf = (const char *)iov->iov_base + base;
		left = atomic ? __copy_from_user_inatomic(vaddr, buf, copy) : __copy_from_user(vaddr, buf, copy);
		size_t copied = copy - left;
		vaddr += copied;
		bytes -= copied; // the rest of this segment is in it when it fell short
		if (left)
			return bytes;
		iov++;
		base = 0;
	}
	return 0;
}

static __always_inline size_t iter_copy_atomic(struct page *page, struct iov_iter *i, unsigned long offset,
					       size_t bytes)
{
	BUG_ON(!in_atomic());
	char *kaddr = (char *)kmap_atomic(page, KM_USER0);
	size_t left;
	if (likely(i->nr_segs == 1)) // the common case, one segment
		left = __copy_from_user_inatomic(kaddr + offset, iov_iter_at(i), bytes);
	else
		left = copy_from_segments(kaddr + offset, i, bytes, true);
	kunmap_atomic(kaddr, KM_USER0);
	return bytes - left;
}

KAPI size_t iov_iter_copy_from_user_atomic(struct page *page, struct iov_iter *i, unsigned long offset, size_t bytes)
{
	return iter_copy_atomic(page, i, offset, bytes);
}

KAPI size_t iov_iter_copy_from_user(struct page *page, struct iov_iter *i, unsigned long offset, size_t bytes)
{
	char *kaddr = (char *)kmap(page);
	size_t left = copy_from_segments(kaddr + offset, i, bytes, false);
	kunmap(page);
	return bytes - left;
}

static void iter_advance_segments(struct iov_iter *i, size_t bytes)
{
	const struct iovec *iov = i->iov;
	size_t base = i->iov_offset;
	// Empty segments are skipped even for an advance of 0, so that the
	// next copy starts in a segment that has something.
	while (bytes || (!iov->iov_len && i->count)) {
		size_t copy = min(bytes, iov->iov_len - base);
		BUG_ON(!i->count || i->count < copy);
		i->count -= copy;
		bytes -= copy;
		base += copy;
		if (iov->iov_len == base) {
			iov++;
			base = 0;
			if (!i->count)
				break;
		}
	}
	i->iov = iov;
	i->iov_offset = base;
}

static __always_inline void iter_advance(struct iov_iter *i, size_t bytes)
{
	BUG_ON(i->count < bytes);
	if (likely(i->nr_segs == 1)) {
		i->iov_offset += bytes;
		i->count -= bytes;
		return;
	}
	iter_advance_segments(i, bytes);
}

KAPI void iov_iter_advance(struct iov_iter *i, size_t bytes) { iter_advance(i, bytes); }

static __always_inline int iter_fault_in_readable(struct iov_iter *i, size_t bytes)
{
	const char *buf = iov_iter_at(i);
	bytes = min(bytes, i->iov->iov_len - i->iov_offset);
	if (!bytes)
		return 0;
	char c;
	if (__get_user(c, buf))
		return -EFAULT;
	const char *last = buf + bytes - 1;
	if (((unsigned long)buf & PAGE_MASK) != ((unsigned long)last & PAGE_MASK) && __get_user(c, last))
		return -EFAULT;
	return 0;
}

KAPI int iov_iter_fault_in_readable(struct iov_iter *i, size_t bytes) { return iter_fault_in_readable(i, bytes); }

KAPI size_t iov_iter_single_seg_count(const struct iov_iter *i)
{
	return i->nr_segs == 1 ? i->count : min(i->count, i->iov->iov_len - i->iov_offset);
}

// ---- buffered writes ------------------------------------------------------------------------------

// A write that extended the file and failed leaves no blocks past the size.
static void truncate_back(struct inode *inode, loff_t pos, unsigned len)
{
	if (pos + (loff_t)len > inode->i_size)
		vmtruncate(inode, inode->i_size);
}

KAPI int pagecache_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			       unsigned flags, struct page **pagep, void **fsdata)
{
	const struct address_space_operations *aops = mapping->a_ops;
	if (aops->write_begin)
		return aops->write_begin(file, mapping, pos, len, flags, pagep, fsdata);
	unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
	unsigned offset = (unsigned)(pos & (PAGE_SIZE - 1));
	struct inode *inode = mapping->host;
	for (;;) {
		struct page *page = __grab_cache_page(mapping, index);
		*pagep = page;
		if (!page)
			return -ENOMEM;
		// A short copy into a page that is not up to date would leave
		// garbage around it: such a writer has the page read first.
		if ((flags & AOP_FLAG_UNINTERRUPTIBLE) && !PageUptodate(page)) {
			int ret = aops->readpage(file, page); // unlocks
			page_cache_release(page);
			if (ret == AOP_TRUNCATED_PAGE)
				continue;
			if (ret)
				return ret;
			continue;
		}
		int ret = aops->prepare_write(file, page, offset, offset + len);
		if (ret) {
			unlock_page(page);
			page_cache_release(page);
			truncate_back(inode, pos, len);
		}
		return ret;
	}
}

KAPI int pagecache_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
			     unsigned copied, struct page *page, void *fsdata)
{
	const struct address_space_operations *aops = mapping->a_ops;
	if (aops->write_end) {
		mark_page_accessed(page);
		return aops->write_end(file, mapping, pos, len, copied, page, fsdata);
	}
	unsigned offset = (unsigned)(pos & (PAGE_SIZE - 1));
	struct inode *inode = mapping->host;
	int ret = aops->commit_write(file, page, offset, offset + len);
	unlock_page(page);
	mark_page_accessed(page);
	page_cache_release(page);
	if (ret < 0) {
		truncate_back(inode, pos, len);
		return ret;
	}
	if (ret > 0 && (unsigned)ret < copied)
		return ret;
	return (int)copied;
}

// Page by page through write_begin and write_end. The source is faulted in
// first and copied with page faults disabled while the page is locked: a
// source in a mapping of the page being written would otherwise wait in its
// fault for the lock the writer holds.
static __always_inline ssize_t generic_perform_write(struct file *file, struct iov_iter *i, loff_t pos)
{
	struct address_space *mapping = file->f_mapping;
	const struct address_space_operations *a_ops = mapping->a_ops;
	unsigned flags = segment_eq(get_fs(), KERNEL_DS) ? AOP_FLAG_UNINTERRUPTIBLE : 0;
	ssize_t written = 0;
	long status = 0;
	do {
		unsigned long offset = (unsigned long)(pos & (PAGE_SIZE - 1));
		unsigned long bytes = min(PAGE_SIZE - offset, i->count);
	again:
		// Faulted in before the page is locked, as said above.
		if (unlikely(iter_fault_in_readable(i, bytes))) {
			status = -EFAULT;
			break;
		}
		struct page *page;
		void *fsdata;
		status = a_ops->write_begin(file, mapping, pos, (unsigned)bytes, flags, &page, &fsdata);
		if (unlikely(status))
			break;
		size_t copied;
		{
			PagefaultDisabledGuard nofault;
			copied = iter_copy_atomic(page, i, offset, bytes);
		}
			status = a_ops->write_end(file, mapping, pos, (unsigned)bytes, (unsigned)copied, page, fsdata);
		if (unlikely(status < 0))
			break;
		copied = (size_t)status;
		cond_resched();
		iter_advance(i, copied);
		if (unlikely(copied == 0)) {
			// The source left memory between the fault-in and the copy,
			// or spans segments that cannot be copied together: retry
			// with what is left of the current segment alone.
			bytes = min(PAGE_SIZE - offset, iov_iter_single_seg_count(i));
			goto again;
		}
		pos += (loff_t)copied;
		written += (ssize_t)copied;
		balance_dirty_pages_ratelimited(mapping);
	} while (i->count);
	return written ? written : status;
}

// The same through prepare_write and commit_write. A user source is copied
// into a temporary page first while the destination is unlocked, since a
// fault on it while the destination is locked could wait on that lock.
static ssize_t generic_perform_write_2copy(struct file *file, struct iov_iter *i, loff_t pos)
{
	struct address_space *mapping = file->f_mapping;
	const struct address_space_operations *a_ops = mapping->a_ops;
	struct inode *inode = mapping->host;
	ssize_t written = 0;
	long status = 0;
	do {
		unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
		unsigned long offset = (unsigned long)(pos & (PAGE_SIZE - 1));
		unsigned long bytes = min(PAGE_SIZE - offset, i->count);
		// Within one segment: the temporary copy and its retry need it.
		bytes = min(bytes, iov_iter_single_seg_count(i));
		if (unlikely(iter_fault_in_readable(i, bytes))) {
			status = -EFAULT;
			break;
		}
		struct page *page = __grab_cache_page(mapping, index);
		if (!page) {
			status = -ENOMEM;
			break;
		}
		struct page *src_page = nullptr;
		size_t copied;
		if (!PageUptodate(page) && !segment_eq(get_fs(), KERNEL_DS)) {
			unlock_page(page);
			src_page = alloc_page(GFP_KERNEL);
			if (!src_page) {
				page_cache_release(page);
				status = -ENOMEM;
				break;
			}
			copied = iov_iter_copy_from_user(src_page, i, offset, bytes);
			if (unlikely(copied == 0)) {
				page_cache_release(page);
				page_cache_release(src_page);
				status = -EFAULT;
				break;
			}
			bytes = copied;
			lock_page(page);
			// Truncated, or read in by someone else, meanwhile: again.
			if (unlikely(!page->mapping || PageUptodate(page))) {
				unlock_page(page);
				page_cache_release(page);
				page_cache_release(src_page);
				continue;
			}
		}
		status = a_ops->prepare_write(file, page, (unsigned)offset, (unsigned)(offset + bytes));
		if (unlikely(status))
			goto fs_write_aop_error;
		if (!src_page) {
			PagefaultDisabledGuard nofault;
			copied = iter_copy_atomic(page, i, offset, bytes);
		} else {
			char *src = (char *)kmap_atomic(src_page, KM_USER0);
			char *dst = (char *)kmap_atomic(page, KM_USER1);
			memcpy(dst + offset, src + offset, bytes);
			kunmap_atomic(dst, KM_USER1);
			kunmap_atomic(src, KM_USER0);
			copied = bytes;
		}
			status = a_ops->commit_write(file, page, (unsigned)offset, (unsigned)(offset + bytes));
		if (unlikely(status < 0))
			goto fs_write_aop_error;
		if (unlikely(status > 0)) // the file system took less
			copied = min(copied, (size_t)status);
		unlock_page(page);
		mark_page_accessed(page);
		page_cache_release(page);
		if (src_page)
			page_cache_release(src_page);
		iter_advance(i, copied);
		pos += (loff_t)copied;
		written += (ssize_t)copied;
		balance_dirty_pages_ratelimited(mapping);
		cond_resched();
		continue;
	fs_write_aop_error:
		unlock_page(page);
		page_cache_release(page);
		if (src_page)
			page_cache_release(src_page);
		truncate_back(inode, pos, (unsigned)bytes);
		break;
	} while (i->count);
	return written ? written : status;
}

static __always_inline ssize_t buffered_write(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs,
					      loff_t pos, loff_t *ppos, size_t count, ssize_t written)
{
	struct file *file = iocb->ki_filp;
	struct address_space *mapping = file->f_mapping;
	const struct address_space_operations *a_ops = mapping->a_ops;
	struct inode *inode = mapping->host;
	struct iov_iter i;
	iov_iter_init(&i, iov, nr_segs, count, (size_t)written);
	ssize_t status = a_ops->write_begin ? generic_perform_write(file, &i, pos)
					    : generic_perform_write_2copy(file, &i, pos);
	if (likely(status >= 0)) {
		written += status;
		*ppos = pos + status;
		// A synchronous request to a mapping that writes pages back is
		// synced over its range by the caller; otherwise here.
		if (unlikely((file->f_flags & O_SYNC) || IS_SYNC(inode))) {
			if (!a_ops->writepage || !is_sync_kiocb(iocb))
				status = generic_osync_inode(inode, mapping, OSYNC_METADATA | OSYNC_DATA);
		}
	}
	// O_DIRECT falling back here: the data reaches the device before the
	// call returns, as a direct write's would.
	if (unlikely(file->f_flags & O_DIRECT) && written)
		status = filemap_write_and_wait(mapping);
	return written ? written : status;
}

KAPI ssize_t generic_file_buffered_write(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs,
					 loff_t pos, loff_t *ppos, size_t count, ssize_t written)
{
	return buffered_write(iocb, iov, nr_segs, pos, ppos, count, written);
}

// ---- direct writes ------------------------------------------------------------------------------

KAPI ssize_t generic_file_direct_write(struct kiocb *iocb, const struct iovec *iov, unsigned long *nr_segs,
				       loff_t pos, loff_t *ppos, size_t count, size_t ocount)
{
	struct file *file = iocb->ki_filp;
	struct address_space *mapping = file->f_mapping;
	struct inode *inode = mapping->host;
	// The checks shortened the write: a vector of count bytes.
	if (count != ocount)
		*nr_segs = iov_shorten((struct iovec *)iov, *nr_segs, count);
	ssize_t written = generic_file_direct_IO(WRITE, iocb, iov, pos, *nr_segs);
	if (written > 0) {
		loff_t end = pos + written;
		if (end > i_size_read(inode) && !S_ISBLK(inode->i_mode)) {
			i_size_write(inode, end);
			mark_inode_dirty(inode);
		}
		*ppos = end;
	}
	if ((written >= 0 || written == -EIOCBQUEUED) && ((file->f_flags & O_SYNC) || IS_SYNC(inode))) {
		int err = generic_osync_inode(inode, mapping, OSYNC_METADATA);
		if (err < 0)
			written = err;
	}
	return written;
}

// ---- the entry points -----------------------------------------------------------------------------

static __always_inline ssize_t __generic_file_aio_write_nolock(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs,
					       loff_t *ppos)
{
	struct file *file = iocb->ki_filp;
	struct address_space *mapping = file->f_mapping;
	struct inode *inode = mapping->host;
	size_t ocount = 0;
	ssize_t err = segment_checks(iov, &nr_segs, &ocount, VERIFY_READ);
	if (err)
		return err;
	size_t count = ocount;
	loff_t pos = *ppos;
	vfs_check_frozen(inode->i_sb, SB_FREEZE_WRITE);
	// Reclaim may write this device's pages for us while we dirty them.
	current->backing_dev_info = mapping->backing_dev_info;
	ssize_t written = 0;
	err = generic_write_checks(file, &pos, &count, S_ISBLK(inode->i_mode));
	if (err || count == 0)
		goto out;
	err = remove_suid(file->f_path.dentry);
	if (err)
		goto out;
	file_update_time(file);
	if (unlikely(file->f_flags & O_DIRECT)) {
		written = generic_file_direct_write(iocb, iov, &nr_segs, pos, ppos, count, ocount);
		if (written < 0 || (size_t)written == count)
			goto out;
		// What the device did not take directly (a hole, say) goes
		// through the cache, which is then written and dropped so that
		// the file reads as if all of it had gone directly.
		pos += written;
		count -= (size_t)written;
		// The total so far: the direct bytes and the buffered ones.
		ssize_t total = generic_file_buffered_write(iocb, iov, nr_segs, pos, ppos, count, written);
		if (total < 0) {
			err = total;
			goto out;
		}
		loff_t endbyte = pos + total - written - 1;
		err = do_sync_mapping_range(file->f_mapping, pos, endbyte,
					    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
						    SYNC_FILE_RANGE_WAIT_AFTER);
		if (err == 0) {
			written = total;
			invalidate_mapping_pages(mapping, (unsigned long)(pos >> PAGE_SHIFT),
						 (unsigned long)(endbyte >> PAGE_SHIFT));
		}
		// A sync error leaves the directly written bytes as the result.
	} else {
		written = buffered_write(iocb, iov, nr_segs, pos, ppos, count, 0);
	}
out:
	current->backing_dev_info = nullptr;
	return written ? written : err;
}

// O_SYNC files and synchronous inodes have what was written, data and
// inode, on the device before the call returns.
static bool wants_sync(struct file *file, struct inode *inode)
{
	return (file->f_flags & O_SYNC) || IS_SYNC(inode);
}

KAPI ssize_t generic_file_aio_write_nolock(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs,
					   loff_t pos)
{
	struct file *file = iocb->ki_filp;
	struct address_space *mapping = file->f_mapping;
	struct inode *inode = mapping->host;
	BUG_ON(iocb->ki_pos != pos);
	ssize_t ret = __generic_file_aio_write_nolock(iocb, iov, nr_segs, &iocb->ki_pos);
	if (ret > 0 && wants_sync(file, inode)) {
		ssize_t err = sync_page_range_nolock(inode, mapping, pos, ret);
		if (err < 0)
			ret = err;
	}
	return ret;
}

KAPI ssize_t generic_file_aio_write(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos)
{
	struct file *file = iocb->ki_filp;
	struct address_space *mapping = file->f_mapping;
	struct inode *inode = mapping->host;
	BUG_ON(iocb->ki_pos != pos);
	mutex_lock(&inode->i_mutex);
	ssize_t ret = __generic_file_aio_write_nolock(iocb, iov, nr_segs, &iocb->ki_pos);
	mutex_unlock(&inode->i_mutex);
	if (ret > 0 && wants_sync(file, inode)) {
		ssize_t err = sync_page_range(inode, mapping, pos, ret);
		if (err < 0)
			ret = err;
	}
	return ret;
}
