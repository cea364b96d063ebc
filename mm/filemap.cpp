// The page lock (PG_locked, with sleepers on the page's bit-wait queue) and
// the page cache as memory-only file systems need it: pages of a file by
// index in its mapping's radix tree, reading and writing through the
// mapping's operations, and truncation. Readahead, writeback, reclaim and
// file mappings come with the rest of memory management.
#include <kavix/fs.h>
#include <kavix/aio.h>
#include <kavix/pagemap.h>
#include <kavix/dcache.h>
#include <kavix/mm.h>
#include <kavix/gfp.h>
#include <kavix/highmem.h>
#include <kavix/radix-tree.h>
#include <kavix/wait.h>
#include <kavix/sched.h>
#include <kavix/errno.h>
#include <kavix/resource.h>
#include <kavix/signal.h>
#include <asm/siginfo.h>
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
}

namespace {

// Unlinks a page from its mapping: the tree holds one reference.
void remove_from_page_cache(struct page *page)
{
	{
		WriteIrqSaveGuard g(&page->mapping->tree_lock);
		__remove_from_page_cache(page);
	}
	ClearPageDirty(page);
	put_page(page);
}

} // namespace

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

KAPI void page_cache_release(struct page *page) { put_page(page); }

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

KAPI void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend)
{
	unsigned long start = (unsigned long)((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
	unsigned partial = (unsigned)(lstart & (PAGE_SIZE - 1));
	// Whole pages below this index go.
	unsigned long end = lend == (loff_t)-1 ? ~0UL : (unsigned long)((lend + 1) >> PAGE_SHIFT);
	struct page *pages[16];
	unsigned long next = start;
	while (next < end) {
		unsigned n;
		{
			ReadIrqSaveGuard g(&mapping->tree_lock);
			n = radix_tree_gang_lookup(&mapping->page_tree, (void **)pages, next, 16);
			for (unsigned i = 0; i < n; i++)
				get_page(pages[i]);
		}
		if (!n)
			break;
		for (unsigned i = 0; i < n; i++) {
			struct page *page = pages[i];
			if (page->index >= next)
				next = page->index + 1;
			lock_page(page);
			if (page->mapping == mapping && page->index < end)
				remove_from_page_cache(page);
			unlock_page(page);
			put_page(page);
		}
		if (!next)
			break;
	}
	if (partial && (lend == (loff_t)-1 || lstart <= lend)) {
		// The kept part of the first page stays; the rest of the range
		// in it reads as zeros.
		unsigned zero_end = PAGE_SIZE;
		if (lend != (loff_t)-1 && (unsigned long)(lend >> PAGE_SHIFT) == start - 1)
			zero_end = (unsigned)(lend & (PAGE_SIZE - 1)) + 1;
		struct page *page = find_lock_page(mapping, start - 1);
		if (page) {
			char *kaddr = (char *)kmap_atomic(page, KM_USER0);
			memset(kaddr + partial, 0, zero_end - partial);
			kunmap_atomic(kaddr, KM_USER0);
			unlock_page(page);
			put_page(page);
		}
	}
}

KAPI void truncate_inode_pages(struct address_space *mapping, loff_t lstart)
{
	truncate_inode_pages_range(mapping, lstart, (loff_t)-1);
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
		struct page *page = find_get_page(mapping, index);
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
	if (done)
		touch_atime(filp->f_path.mnt, filp->f_path.dentry);
	return (ssize_t)done;
}

KAPI ssize_t do_sync_write(struct file *filp, const char *buf, size_t len, loff_t *ppos)
{
	struct address_space *mapping = filp->f_mapping;
	struct inode *inode = mapping->host;
	const struct address_space_operations *a_ops = mapping->a_ops;
	mutex_lock(&inode->i_mutex);
	loff_t pos = (filp->f_flags & O_APPEND) ? i_size_read(inode) : *ppos;
	size_t done = 0;
	ssize_t err = 0;
	// The caller's file-size limit, then the file system's: a write that
	// starts beyond one fails, one that crosses it is cut short.
	unsigned long limit = rlimit_cur(RLIMIT_FSIZE);
	if (limit != RLIM_INFINITY) {
		if (pos >= (loff_t)limit) {
			mutex_unlock(&inode->i_mutex);
			send_sig(SIGXFSZ, current, 0);
			return -EFBIG;
		}
		if (len > limit - (unsigned long)pos)
			len = limit - (unsigned long)pos;
	}
	if ((unsigned long long)pos >= inode->i_sb->s_maxbytes) {
		mutex_unlock(&inode->i_mutex);
		return len ? -EFBIG : 0;
	}
	if ((unsigned long long)pos + len > inode->i_sb->s_maxbytes)
		len = (size_t)(inode->i_sb->s_maxbytes - (unsigned long long)pos);
	file_update_time(filp);
	while (done < len) {
		unsigned offset = (unsigned)(pos & (PAGE_SIZE - 1));
		unsigned bytes = PAGE_SIZE - offset;
		if (bytes > len - done)
			bytes = len - done;
		struct page *page;
		void *fsdata;
		err = a_ops->write_begin(filp, mapping, pos, bytes, 0, &page, &fsdata);
		if (err)
			break;
		char *kaddr = (char *)kmap(page);
		unsigned long left = copy_from_user(kaddr + offset, buf + done, bytes);
		kunmap(page);
		unsigned copied = bytes - left;
		err = a_ops->write_end(filp, mapping, pos, bytes, copied, page, fsdata);
		if (err < 0)
			break;
		done += copied;
		pos += copied;
		err = 0;
		if (left) {
			err = -EFAULT;
			break;
		}
	}
	mutex_unlock(&inode->i_mutex);
	*ppos = pos;
	return done ? (ssize_t)done : err;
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

KAPI ssize_t generic_file_aio_write(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos)
{
	return aio_by_segments(iocb, iov, nr_segs, pos,
			       [](struct file *f, char *b, size_t n, loff_t *p) { return do_sync_write(f, b, n, p); });
}

KAPI void file_ra_state_init(struct file_ra_state *ra, struct address_space *)
{
	ra->ra_pages = 32; // default readahead window, in pages
	ra->prev_pos = -1;
}

KAPI int __set_page_dirty_no_writeback(struct page *page)
{
	if (!PageDirty(page))
		SetPageDirty(page);
	return 0;
}

// ---- file mappings ----------------------------------------------------------------------

// The page of a mapped file at the faulting offset, read into the cache if
// it is not there; handed back locked. Past the end of the file is SIGBUS.
static int filemap_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	struct file *file = vma->vm_file;
	struct address_space *mapping = file->f_mapping;
	struct inode *inode = mapping->host;
	for (;;) {
		unsigned long size = (unsigned long)((i_size_read(inode) + PAGE_SIZE - 1) >> PAGE_SHIFT);
		if (vmf->pgoff >= size)
			return VM_FAULT_SIGBUS;
		struct page *page = find_lock_page(mapping, vmf->pgoff);
		int ret = VM_FAULT_LOCKED;
		if (!page) {
			ret |= VM_FAULT_MAJOR;
			page = alloc_page(mapping_gfp_mask(mapping));
			if (!page)
				return VM_FAULT_OOM;
			int err = add_to_page_cache(page, mapping, vmf->pgoff, GFP_KERNEL);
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
