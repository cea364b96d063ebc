// The page lock (PG_locked, with sleepers on the page's bit-wait queue) and
// the page cache as memory-only file systems need it: pages of a file by
// index in its mapping's radix tree, reading and writing through the
// mapping's operations, and truncation. Readahead, writeback, reclaim and
// file mappings come with the rest of memory management.
#include <kavix/security.h>
#include <kavix/fs.h>
#include <kavix/aio.h>
#include <kavix/pagemap.h>
#include <kavix/dcache.h>
#include <kavix/mm.h>
#include <kavix/gfp.h>
#include <kavix/highmem.h>
#include <kavix/radix-tree.h>
#include <kavix/pagevec.h>
#include <kavix/writeback.h>
#include <kavix/swap.h>
#include <kavix/kernel.h>
#include <kavix/syscalls.h>
#include <kavix/err.h>
#include <kavix/backing-dev.h>
#include <kavix/wait.h>
#include <kavix/sched.h>
#include <kavix/errno.h>
#include <kavix/resource.h>
#include <kavix/signal.h>
#include <asm/siginfo.h>
#include <kavix/uaccess.h>
#include <kavix/capability.h>
#include <kavix/attr.h>
#include <asm/uaccess.h>
#include <asm/bug.h>

// The caller holds the tree lock for writing and drops the tree's
// reference afterwards.
KAPI void __remove_from_page_cache(struct page *page)
{
	struct address_space *mapping = page->mapping;
	radix_tree_delete(&mapping->page_tree, page->index);
	page->mapping = nullptr;
	mapping->nrpages--;
	__dec_zone_state(page_zone(page), NR_FILE_PAGES);
	BUG_ON(page_mapped(page));
	// A dirty page leaving the cache is never written: out of the counts.
	if (PageDirty(page) && bdi_cap_account_dirty(mapping->backing_dev_info)) {
		__dec_zone_state(page_zone(page), NR_FILE_DIRTY);
		dec_bdi_stat(mapping->backing_dev_info, BDI_RECLAIMABLE);
	}
}

KAPI void remove_from_page_cache(struct page *page)
{
	BUG_ON(!PageLocked(page));
	WriteIrqSaveGuard g(&page->mapping->tree_lock);
	__remove_from_page_cache(page);
}

static int sleep_on_page(void *)
{
	io_schedule();
	return 0;
}

KAPI void __lock_page(struct page *page)
{
	out_of_line_wait_on_bit_lock(&page->flags, PG_locked, sleep_on_page, TASK_UNINTERRUPTIBLE);
}

KAPI void unlock_page(struct page *page)
{
	if (!TestClearPageLocked(page))
		BUG();
	wake_up_bit(&page->flags, PG_locked);
}

KAPI void wait_on_page_bit(struct page *page, int bit_nr)
{
	if (test_bit(bit_nr, &page->flags))
		out_of_line_wait_on_bit(&page->flags, bit_nr, sleep_on_page, TASK_UNINTERRUPTIBLE);
}

KAPI void page_cache_release(struct page *page) { put_page(page); }

KAPI void end_page_writeback(struct page *page)
{
	// Reclaim wanted this page: put it where reclaim looks next.
	if (!TestClearPageReclaim(page) || rotate_reclaimable_page(page)) {
		if (!test_clear_page_writeback(page))
			BUG();
	}
	smp_mb();
	wake_up_bit(&page->flags, PG_writeback);
}

KAPI void mapping_set_error(struct address_space *mapping, int error)
{
	if (unlikely(error)) {
		if (error == -ENOSPC)
			set_bit(AS_ENOSPC, &mapping->flags);
		else if (error != AOP_WRITEPAGE_ACTIVATE && error < 0)
			set_bit(AS_EIO, &mapping->flags);
	}
}

// ---- starting and waiting for writeback ------------------------------------------------------

KAPI int __filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end, int sync_mode)
{
	if (!bdi_cap_writeback_dirty(mapping->backing_dev_info))
		return 0;
	struct writeback_control wbc = {};
	wbc.sync_mode = (enum writeback_sync_modes)sync_mode;
	wbc.nr_to_write = (long)mapping->nrpages * 2;
	wbc.range_start = start;
	wbc.range_end = end;
	return do_writepages(mapping, &wbc);
}

KAPI int filemap_fdatawrite(struct address_space *mapping)
{
	return __filemap_fdatawrite_range(mapping, 0, LLONG_MAX, WB_SYNC_ALL);
}

KAPI int filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end)
{
	return __filemap_fdatawrite_range(mapping, start, end, WB_SYNC_ALL);
}

KAPI int filemap_flush(struct address_space *mapping)
{
	return __filemap_fdatawrite_range(mapping, 0, LLONG_MAX, WB_SYNC_NONE);
}

KAPI int wait_on_page_writeback_range(struct address_space *mapping, unsigned long start, unsigned long end)
{
	int ret = 0;
	if (end >= start) {
		struct pagevec pvec;
		unsigned long index = start;
		pagevec_init(&pvec, 0);
		while (index <= end) {
			unsigned long want = end - index < PAGEVEC_SIZE - 1 ? end - index + 1 : PAGEVEC_SIZE;
			unsigned nr = pagevec_lookup_tag(&pvec, mapping, &index, PAGECACHE_TAG_WRITEBACK, (unsigned)want);
			if (!nr)
				break;
			for (unsigned i = 0; i < nr; i++) {
				struct page *page = pvec.pages[i];
				if (page->index > end)
					continue;
				wait_on_page_writeback(page);
				if (PageError(page))
					ret = -EIO;
			}
			pagevec_release(&pvec);
			cond_resched();
		}
	}
	// Errors met by background writeback are reported once, here.
	if (test_and_clear_bit(AS_ENOSPC, &mapping->flags))
		ret = -ENOSPC;
	if (test_and_clear_bit(AS_EIO, &mapping->flags))
		ret = -EIO;
	return ret;
}

KAPI int filemap_fdatawait(struct address_space *mapping)
{
	loff_t i_size = i_size_read(mapping->host);
	if (i_size == 0)
		return 0;
	return wait_on_page_writeback_range(mapping, 0, (unsigned long)((i_size - 1) >> PAGE_SHIFT));
}

KAPI int filemap_write_and_wait(struct address_space *mapping)
{
	int err = 0;
	if (mapping->nrpages) {
		err = filemap_fdatawrite(mapping);
		// An I/O error already means the data is lost: waiting for the
		// rest changes nothing.
		if (err != -EIO) {
			int err2 = filemap_fdatawait(mapping);
			if (!err)
				err = err2;
		}
	}
	return err;
}

KAPI int filemap_write_and_wait_range(struct address_space *mapping, loff_t lstart, loff_t lend)
{
	int err = 0;
	if (mapping->nrpages) {
		err = __filemap_fdatawrite_range(mapping, lstart, lend, WB_SYNC_ALL);
		if (err != -EIO) {
			int err2 = wait_on_page_writeback_range(mapping, (unsigned long)(lstart >> PAGE_SHIFT),
							       (unsigned long)(lend >> PAGE_SHIFT));
			if (!err)
				err = err2;
		}
	}
	return err;
}

static int do_sync_page_range(struct inode *inode, struct address_space *mapping, loff_t pos, loff_t count,
			      bool take_mutex)
{
	if (!bdi_cap_writeback_dirty(mapping->backing_dev_info) || !count)
		return 0;
	unsigned long start = (unsigned long)(pos >> PAGE_SHIFT);
	unsigned long end = (unsigned long)((pos + count - 1) >> PAGE_SHIFT);
	int ret = __filemap_fdatawrite_range(mapping, pos, pos + count - 1, WB_SYNC_ALL);
	if (ret == 0) {
		if (take_mutex)
			mutex_lock(&inode->i_mutex);
		ret = generic_osync_inode(inode, mapping, OSYNC_METADATA);
		if (take_mutex)
			mutex_unlock(&inode->i_mutex);
	}
	if (ret == 0)
		ret = wait_on_page_writeback_range(mapping, start, end);
	return ret;
}

KAPI int sync_page_range(struct inode *inode, struct address_space *mapping, loff_t pos, loff_t count)
{
	return do_sync_page_range(inode, mapping, pos, count, true);
}

KAPI int sync_page_range_nolock(struct inode *inode, struct address_space *mapping, loff_t pos, loff_t count)
{
	return do_sync_page_range(inode, mapping, pos, count, false);
}

// Private data without a releasepage operation would be buffer heads,
// which no file system here has: such a page cannot be released.
KAPI int try_to_release_page(struct page *page, gfp_t gfp_mask)
{
	BUG_ON(!PageLocked(page));
	if (PageWriteback(page))
		return 0;
	struct address_space *mapping = page->mapping;
	if (mapping && mapping->a_ops && mapping->a_ops->releasepage)
		return mapping->a_ops->releasepage(page, gfp_mask);
	return 0;
}

KAPI int add_to_page_cache(struct page *page, struct address_space *mapping, unsigned long index, gfp_t gfp)
{
	int error = radix_tree_preload(gfp & ~__GFP_HIGHMEM);
	if (error)
		return error;
	WriteIrqSaveGuard g(&mapping->tree_lock);
	error = radix_tree_insert(&mapping->page_tree, index, page);
	if (!error) {
		get_page(page);
		SetPageLocked(page);
		page->mapping = mapping;
		page->index = index;
		mapping->nrpages++;
		__inc_zone_state(page_zone(page), NR_FILE_PAGES);
	}
	return error;
}

KAPI struct page *find_get_page(struct address_space *mapping, unsigned long index)
{
	ReadIrqSaveGuard g(&mapping->tree_lock);
	struct page *page = (struct page *)radix_tree_lookup(&mapping->page_tree, index);
	if (page)
		get_page(page);
	return page;
}

KAPI unsigned find_get_pages(struct address_space *mapping, unsigned long start, unsigned nr_pages,
			    struct page **pages)
{
	ReadIrqSaveGuard g(&mapping->tree_lock);
	unsigned ret = radix_tree_gang_lookup(&mapping->page_tree, (void **)pages, start, nr_pages);
	for (unsigned i = 0; i < ret; i++)
		get_page(pages[i]);
	return ret;
}

KAPI unsigned find_get_pages_contig(struct address_space *mapping, unsigned long index, unsigned nr_pages,
				   struct page **pages)
{
	ReadIrqSaveGuard g(&mapping->tree_lock);
	unsigned ret = radix_tree_gang_lookup(&mapping->page_tree, (void **)pages, index, nr_pages);
	unsigned i;
	for (i = 0; i < ret; i++) {
		if (pages[i]->mapping == nullptr || pages[i]->index != index)
			break;
		get_page(pages[i]);
		index++;
	}
	return i;
}

KAPI unsigned find_get_pages_tag(struct address_space *mapping, unsigned long *index, int tag, unsigned nr_pages,
				struct page **pages)
{
	ReadIrqSaveGuard g(&mapping->tree_lock);
	unsigned ret = radix_tree_gang_lookup_tag(&mapping->page_tree, (void **)pages, *index, nr_pages,
						  (unsigned)tag);
	for (unsigned i = 0; i < ret; i++)
		get_page(pages[i]);
	if (ret)
		*index = pages[ret - 1]->index + 1;
	return ret;
}

KAPI unsigned pagevec_lookup(struct pagevec *pvec, struct address_space *mapping, unsigned long start,
			     unsigned nr_pages)
{
	pvec->nr = find_get_pages(mapping, start, nr_pages, pvec->pages);
	return pagevec_count(pvec);
}

KAPI unsigned pagevec_lookup_tag(struct pagevec *pvec, struct address_space *mapping, unsigned long *index,
				 int tag, unsigned nr_pages)
{
	pvec->nr = find_get_pages_tag(mapping, index, tag, nr_pages, pvec->pages);
	return pagevec_count(pvec);
}

KAPI struct page *find_lock_page(struct address_space *mapping, unsigned long index)
{
	for (;;) {
		struct page *page = find_get_page(mapping, index);
		if (!page)
			return nullptr;
		lock_page(page);
		if (page->mapping == mapping && page->index == index)
			return page;
		unlock_page(page); // truncated meanwhile
		put_page(page);
	}
}

KAPI struct page *__grab_cache_page(struct address_space *mapping, unsigned long index)
{
	for (;;) {
		struct page *page = find_lock_page(mapping, index);
		if (page)
			return page;
		page = alloc_page(mapping_gfp_mask(mapping));
		if (!page)
			return nullptr;
		int err = add_to_page_cache(page, mapping, index, GFP_KERNEL);
		if (!err)
			return page; // locked, one reference for us and one for the tree
		put_page(page);
		if (err != -EEXIST)
			return nullptr;
	}
}

KAPI unsigned long copy_page_to_user(struct page *page, unsigned offset, char *buf, size_t nr)
{
	if (!page)
		return clear_user(buf, nr); // a hole reads as zeros
	char *kaddr = (char *)kmap(page);
	unsigned long left = copy_to_user(buf, kaddr + offset, nr);
	kunmap(page);
	return left;
}

// The up-to-date page at index for a reader that wants nr_wanted pages from
// there, read ahead as the file's window says; null for a hole that nothing
// reads in (memory-only files read it as zeros), or -EIO.
static struct page *find_cached_page(struct file *filp, unsigned long index, unsigned long nr_wanted)
{
	struct address_space *mapping = filp->f_mapping;
	for (;;) {
		struct page *page = find_get_page(mapping, index);
		if (!page) {
			page_cache_sync_readahead(mapping, &filp->f_ra, filp, index, nr_wanted);
			page = find_get_page(mapping, index);
			if (!page)
				return nullptr;
		}
		if (PageReadahead(page))
			page_cache_async_readahead(mapping, &filp->f_ra, filp, page, index, nr_wanted);
		if (PageUptodate(page))
			return page;
		// Readahead I/O still running or failed: wait, then read it
		// ourselves.
		lock_page(page);
		if (page->mapping != mapping) { // truncated meanwhile
			unlock_page(page);
			put_page(page);
			continue;
		}
		if (PageUptodate(page)) {
			unlock_page(page);
			return page;
		}
		ClearPageError(page);
		int err = mapping->a_ops->readpage(filp, page); // unlocks
		if (err == AOP_TRUNCATED_PAGE) {
			put_page(page);
			continue;
		}
		if (!err) {
			lock_page(page);
			bool ok = PageUptodate(page);
			bool gone = page->mapping != mapping;
			unlock_page(page);
			if (ok)
				return page;
			if (gone) {
				put_page(page);
				continue;
			}
		}
		put_page(page);
		// Reading this file fails: smaller windows waste less.
		filp->f_ra.ra_pages /= 4;
		return (struct page *)ERR_PTR(err < 0 ? err : -EIO);
	}
}

KAPI ssize_t do_sync_read(struct file *filp, char *buf, size_t len, loff_t *ppos)
{
	struct address_space *mapping = filp->f_mapping;
	struct inode *inode = mapping->host;
	size_t done = 0;
	loff_t pos = *ppos;
	while (done < len) {
		loff_t isize = i_size_read(inode);
		if (pos >= isize)
			break;
		unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
		unsigned offset = (unsigned)(pos & (PAGE_SIZE - 1));
		size_t nr = PAGE_SIZE - offset;
		if ((loff_t)nr > isize - pos)
			nr = (size_t)(isize - pos);
		if (nr > len - done)
			nr = len - done;
		struct page *page = find_cached_page(filp, index, (unsigned long)((pos + (loff_t)(len - done) + PAGE_SIZE - 1) >> PAGE_SHIFT) - index);
		if (IS_ERR(page)) {
			if (!done)
				return PTR_ERR(page);
			break;
		}
		unsigned long left = copy_page_to_user(page, offset, buf + done, nr);
		if (page)
			put_page(page);
		nr -= left;
		done += nr;
		pos += nr;
		if (left) {
			if (!done)
				return -EFAULT;
			break;
		}
	}
	*ppos = pos;
	filp->f_ra.prev_pos = pos;
	if (done)
		touch_atime(filp->f_path.mnt, filp->f_path.dentry);
	return (ssize_t)done;
}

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

// The inode's mutex is held. File capabilities go with the set-id bits.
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

// Where a write of *count bytes at *pos may go: O_APPEND moves it to the
// end; the writer's file-size limit, the 2 GiB limit of a file opened
// without O_LARGEFILE and the file system's largest size refuse it or cut
// it short.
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
	}
	return 0;
}

// Touches the first and the last byte of a user range so that a copy from
// it with page faults disabled finds it mapped.
static int fault_in_readable(const char *uaddr, size_t size)
{
	char c;
	if (!size)
		return 0;
	if (__get_user(c, uaddr))
		return -EFAULT;
	const char *last = uaddr + size - 1;
	if (((unsigned long)uaddr & PAGE_MASK) != ((unsigned long)last & PAGE_MASK) && __get_user(c, last))
		return -EFAULT;
	return 0;
}

// Page by page through the mapping's write_begin and write_end. The source
// is faulted in first and copied with page faults disabled while the page
// is locked: a source in a mapping of the page being written would
// otherwise wait in its fault for the lock the writer holds.
static ssize_t generic_perform_write(struct file *filp, const char *buf, size_t len, loff_t *ppos)
{
	struct address_space *mapping = filp->f_mapping;
	const struct address_space_operations *a_ops = mapping->a_ops;
	unsigned flags = segment_eq(get_fs(), KERNEL_DS) ? AOP_FLAG_UNINTERRUPTIBLE : 0;
	loff_t pos = *ppos;
	size_t done = 0;
	ssize_t err = 0;
	while (done < len) {
		unsigned offset = (unsigned)(pos & (PAGE_SIZE - 1));
		unsigned bytes = PAGE_SIZE - offset;
		if (bytes > len - done)
			bytes = (unsigned)(len - done);
		const char *src = buf + done;
		if (fault_in_readable(src, bytes)) {
			err = -EFAULT;
			break;
		}
		struct page *page;
		void *fsdata;
		err = a_ops->write_begin(filp, mapping, pos, bytes, flags, &page, &fsdata);
		if (err)
			break;
		unsigned long left;
		{
			PagefaultDisabledGuard nofault;
			char *kaddr = (char *)kmap_atomic(page, KM_USER0);
			left = __copy_from_user_inatomic(kaddr + offset, src, bytes);
			kunmap_atomic(kaddr, KM_USER0);
		}
		err = a_ops->write_end(filp, mapping, pos, bytes, bytes - (unsigned)left, page, fsdata);
		if (err < 0)
			break;
		unsigned copied = (unsigned)err;
		err = 0;
		cond_resched();
		// Nothing copied: the source left memory between the fault-in
		// and the copy; fault it in again.
		done += copied;
		pos += copied;
		balance_dirty_pages_ratelimited(mapping);
	}
	*ppos = pos;
	return done ? (ssize_t)done : err;
}

// One piece of a write, under the inode's mutex.
static ssize_t write_locked(struct file *filp, char *buf, size_t len, loff_t *ppos)
{
	struct inode *inode = filp->f_mapping->host;
	loff_t pos = *ppos;
	ssize_t ret = generic_write_checks(filp, &pos, &len, S_ISBLK(inode->i_mode));
	if (!ret && len) {
		ret = remove_suid(filp->f_path.dentry);
		if (!ret) {
			file_update_time(filp);
			ret = generic_perform_write(filp, buf, len, &pos);
			*ppos = pos;
		}
	}
	return ret;
}

// Synchronous files have their data and the inode on storage before the
// write returns.
static ssize_t sync_written(struct file *filp, loff_t end, ssize_t ret)
{
	struct address_space *mapping = filp->f_mapping;
	struct inode *inode = mapping->host;
	if (ret > 0 && ((filp->f_flags & O_SYNC) || IS_SYNC(inode))) {
		int err = sync_page_range(inode, mapping, end - ret, ret);
		if (err < 0)
			ret = err;
	}
	return ret;
}

KAPI ssize_t do_sync_write(struct file *filp, const char *buf, size_t len, loff_t *ppos)
{
	struct inode *inode = filp->f_mapping->host;
	mutex_lock(&inode->i_mutex);
	ssize_t ret = write_locked(filp, (char *)buf, len, ppos);
	mutex_unlock(&inode->i_mutex);
	return sync_written(filp, *ppos, ret);
}

// The synchronous copies run segment by segment; a short one ends it.
template <typename Op>
static ssize_t aio_by_segments(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos, Op op)
{
	ssize_t done = 0;
	for (unsigned long seg = 0; seg < nr_segs; seg++) {
		ssize_t n = op(iocb->ki_filp, (char *)iov[seg].iov_base, iov[seg].iov_len, &pos);
		if (n < 0) {
			if (!done)
				done = n;
			break;
		}
		done += n;
		if ((size_t)n < iov[seg].iov_len)
			break;
	}
	iocb->ki_pos = pos;
	return done;
}

KAPI ssize_t generic_file_aio_read(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos)
{
	return aio_by_segments(iocb, iov, nr_segs, pos, do_sync_read);
}

// The whole vector under one hold of the mutex: no other write lands
// between its segments.
KAPI ssize_t generic_file_aio_write(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos)
{
	struct inode *inode = iocb->ki_filp->f_mapping->host;
	mutex_lock(&inode->i_mutex);
	ssize_t ret = aio_by_segments(iocb, iov, nr_segs, pos, write_locked);
	mutex_unlock(&inode->i_mutex);
	return sync_written(iocb->ki_filp, iocb->ki_pos, ret);
}

KAPI int __set_page_dirty_no_writeback(struct page *page)
{
	if (!PageDirty(page))
		SetPageDirty(page);
	return 0;
}

// Faults that missed the cache (less those that hit) beyond which a
// mapping is taken as random and read-around stops.
#define MMAP_LOTSAMISS 100

// ---- file mappings ----------------------------------------------------------------------

// The page of a mapped file at the faulting offset, read into the cache if
// it is not there; handed back locked. Past the end of the file is SIGBUS.
static int filemap_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	struct file *file = vma->vm_file;
	struct address_space *mapping = file->f_mapping;
	struct inode *inode = mapping->host;
	struct file_ra_state *ra = &file->f_ra;
	bool did_readaround = false;
	for (;;) {
		unsigned long size = (unsigned long)((i_size_read(inode) + PAGE_SIZE - 1) >> PAGE_SHIFT);
		if (vmf->pgoff >= size)
			return VM_FAULT_SIGBUS;
		struct page *page = find_lock_page(mapping, vmf->pgoff);
		int ret = VM_FAULT_LOCKED;
		if (vma->vm_flags & VM_SEQ_READ) {
			if (!page) {
				page_cache_sync_readahead(mapping, ra, file, vmf->pgoff, 1);
				page = find_lock_page(mapping, vmf->pgoff);
			} else if (PageReadahead(page)) {
				page_cache_async_readahead(mapping, ra, file, page, vmf->pgoff, 1);
			}
		}
		if (!page && !did_readaround) {
			// Read around the fault while faults keep missing; a
			// mapping that is touched at random soon stops it.
			did_readaround = true;
			ret |= VM_FAULT_MAJOR;
			if (++ra->mmap_miss <= MMAP_LOTSAMISS && ra->ra_pages) {
				unsigned long window = max_sane_readahead(ra->ra_pages);
				unsigned long start = vmf->pgoff > window / 2 ? vmf->pgoff - window / 2 : 0;
				if (window)
					(void)do_page_cache_readahead(mapping, file, start, window);
			}
			page = find_lock_page(mapping, vmf->pgoff);
		} else if (page && !did_readaround && ra->mmap_miss > 0) {
			ra->mmap_miss--;
		}
		if (!page) {
			ret |= VM_FAULT_MAJOR;
			page = alloc_page(mapping_gfp_mask(mapping));
			if (!page)
				return VM_FAULT_OOM;
			// On the LRU lists like a page read ahead: reclaim
			// finds it there, and unmaps it when it ages.
			int err = add_to_page_cache_lru(page, mapping, vmf->pgoff, GFP_KERNEL);
			if (err) {
				put_page(page);
				if (err == -EEXIST)
					continue;
				return VM_FAULT_OOM;
			}
			err = mapping->a_ops->readpage(file, page); // unlocks the page
			if (err) {
				put_page(page);
				return VM_FAULT_SIGBUS;
			}
			lock_page(page);
			if (page->mapping != mapping) { // truncated while unlocked
				unlock_page(page);
				put_page(page);
				continue;
			}
		}
		if (!PageUptodate(page)) {
			unlock_page(page);
			put_page(page);
			return VM_FAULT_SIGBUS;
		}
		// The file may have shrunk while the page was read.
		size = (unsigned long)((i_size_read(inode) + PAGE_SIZE - 1) >> PAGE_SHIFT);
		if (vmf->pgoff >= size) {
			unlock_page(page);
			put_page(page);
			return VM_FAULT_SIGBUS;
		}
		vmf->page = page;
		return ret;
	}
}

KAPI long sys_readahead(int fd, loff_t offset, size_t count)
{
	struct file *file = fget((unsigned)fd);
	if (!file)
		return -EBADF;
	long ret = -EBADF;
	if (file->f_mode & FMODE_READ) {
		struct address_space *mapping = file->f_mapping;
		unsigned long start = (unsigned long)(offset >> PAGE_SHIFT);
		unsigned long end = (unsigned long)((offset + (loff_t)count - 1) >> PAGE_SHIFT);
		ret = -EINVAL;
		if (mapping && mapping->a_ops && mapping->a_ops->readpage) {
			(void)force_page_cache_readahead(mapping, file, start, max_sane_readahead(end - start + 1));
			ret = 0;
		}
	}
	fput(file);
	return ret;
}

static const struct vm_operations_struct generic_file_vm_ops = {
	.fault = filemap_fault,
};

KAPI int generic_file_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct address_space *mapping = file->f_mapping;
	if (!mapping->a_ops->readpage)
		return -ENOEXEC;
	if (!(file->f_flags & O_NOATIME))
		touch_atime(file->f_path.mnt, file->f_path.dentry);
	vma->vm_ops = &generic_file_vm_ops;
	vma->vm_flags |= VM_CAN_NONLINEAR;
	return 0;
}
