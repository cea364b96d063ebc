// The page cache: pages of a file by index in its mapping's radix tree, the
// page lock and the writeback wait, starting and waiting for a mapping's
// writeback, the lookups every reader and writer uses, reading through a
// filler, the generic buffered and direct read, and the fault of file
// mappings. The write side is mm/filemap_write.cpp.
#include <kavix/buffer_head.h>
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
#include "filemap.h"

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

// A waiter for a page's bit first lets the page's device start the I/O it
// may be holding back (an anonymous page has none), then sleeps.
static int sync_page(void *word)
{
	struct page *page = container_of((unsigned long *)word, struct page, flags);
	// The mapping is read after the bit the caller found set: a page
	// truncated meanwhile shows no mapping.
	smp_mb();
	struct address_space *mapping = page_mapping(page);
	if (mapping && mapping->a_ops && mapping->a_ops->sync_page)
		mapping->a_ops->sync_page(page);
	io_schedule();
	return 0;
}

static int sleep_on_page(void *)
{
	io_schedule();
	return 0;
}

KAPI void __lock_page(struct page *page)
{
	out_of_line_wait_on_bit_lock(&page->flags, PG_locked, sync_page, TASK_UNINTERRUPTIBLE);
}

KAPI void __lock_page_nosync(struct page *page)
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
		out_of_line_wait_on_bit(&page->flags, bit_nr, sync_page, TASK_UNINTERRUPTIBLE);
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
	return PagePrivate(page) ? try_to_free_buffers(page) : 0;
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

// The page at index, locked: found, or allocated with alloc_gfp and
// inserted with insert_gfp; null when either fails. Every buffered write
// page comes here: the lookup is find_lock_page's, inline. A new page goes
// on the LRU lists too, or reclaim would never see it: written files and
// block devices' buffers would hold their memory until truncated.
static struct page *find_or_add_page(struct address_space *mapping, unsigned long index, gfp_t alloc_gfp,
				     gfp_t insert_gfp)
{
	for (;;) {
		struct page *page = find_get_page(mapping, index);
		if (page) {
			lock_page(page);
			if (likely(page->mapping == mapping && page->index == index))
				return page;
			unlock_page(page); // truncated meanwhile
			put_page(page);
			continue;
		}
		page = alloc_page(alloc_gfp);
		if (!page)
			return nullptr;
		int err = add_to_page_cache_lru(page, mapping, index, insert_gfp);
		if (!err)
			return page; // locked, one reference for us and one for the tree
		put_page(page);
		if (err != -EEXIST)
			return nullptr;
	}
}

KAPI struct page *find_or_create_page(struct address_space *mapping, unsigned long index, gfp_t gfp_mask)
{
	return find_or_add_page(mapping, index, gfp_mask, gfp_mask);
}

KAPI struct page *__grab_cache_page(struct address_space *mapping, unsigned long index)
{
	return find_or_add_page(mapping, index, mapping_gfp_mask(mapping), GFP_KERNEL);
}

// For callers that must not wait: a page someone else holds locked is not
// theirs now, and the allocation does not enter the file system.
KAPI struct page *grab_cache_page_nowait(struct address_space *mapping, unsigned long index)
{
	struct page *page = find_get_page(mapping, index);
	if (page) {
		if (trylock_page(page))
			return page;
		page_cache_release(page);
		return nullptr;
	}
	page = alloc_page(mapping_gfp_mask(mapping) & ~__GFP_FS);
	if (page && add_to_page_cache_lru(page, mapping, index, GFP_KERNEL)) {
		page_cache_release(page);
		page = nullptr;
	}
	return page;
}

KAPI struct page *read_cache_page_async(struct address_space *mapping, unsigned long index, filler_t *filler,
					void *data)
{
	struct page *page;
	int err;
retry:
	page = find_get_page(mapping, index);
	if (!page) {
		page = alloc_page(mapping_gfp_mask(mapping) | __GFP_COLD);
		if (!page)
			return (struct page *)ERR_PTR(-ENOMEM);
		err = add_to_page_cache_lru(page, mapping, index, GFP_KERNEL);
		if (unlikely(err)) {
			page_cache_release(page);
			if (err == -EEXIST)
				goto retry;
			return (struct page *)ERR_PTR(err);
		}
		err = filler(data, page);
		if (err < 0) {
			page_cache_release(page);
			return (struct page *)ERR_PTR(err);
		}
		goto out;
	}
	if (PageUptodate(page))
		goto out;
	lock_page(page);
	if (!page->mapping) { // truncated meanwhile
		unlock_page(page);
		page_cache_release(page);
		goto retry;
	}
	if (PageUptodate(page)) {
		unlock_page(page);
		goto out;
	}
	err = filler(data, page);
	if (err < 0) {
		page_cache_release(page);
		return (struct page *)ERR_PTR(err);
	}
out:
	mark_page_accessed(page);
	return page;
}

KAPI struct page *read_cache_page(struct address_space *mapping, unsigned long index, filler_t *filler, void *data)
{
	struct page *page = read_cache_page_async(mapping, index, filler, data);
	if (IS_ERR(page))
		return page;
	// The filler's I/O ends with the page unlocked.
	wait_on_page_locked(page);
	if (!PageUptodate(page)) {
		page_cache_release(page);
		return (struct page *)ERR_PTR(-EIO);
	}
	return page;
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

// ---- reading ------------------------------------------------------------------------------

KAPI int generic_segment_checks(const struct iovec *iov, unsigned long *nr_segs, size_t *count, int access_flags)
{
	return segment_checks(iov, nr_segs, count, access_flags);
}

// Touches the first and the last byte of a user range by writing them, so
// that a copy into it with page faults disabled finds it mapped.
static int fault_in_pages_writeable(char *uaddr, size_t size)
{
	if (!size)
		return 0;
	if (__put_user((char)0, uaddr))
		return -EFAULT;
	char *last = uaddr + size - 1;
	if (((unsigned long)uaddr & PAGE_MASK) != ((unsigned long)last & PAGE_MASK) && __put_user((char)0, last))
		return -EFAULT;
	return 0;
}

static __always_inline int copy_page_to_reader(read_descriptor_t *desc, struct page *page, unsigned long offset,
						unsigned long size)
{
	unsigned long count = desc->count;
	if (size > count)
		size = count;
	unsigned long left = size;
	if (!PageHighMem(page)) {
		// Its atomic and its sleeping mapping are both the kernel's own
		// address of the page: one copy, which may fault.
		left = __copy_to_user(desc->arg.buf, (char *)page_address(page) + offset, size);
		if (left) {
			size -= left;
			desc->error = -EFAULT;
		}
		goto done;
	}
	// Atomically first: no sleeping mapping while the source page is
	// held; a fault there is retried with one.
	if (!fault_in_pages_writeable(desc->arg.buf, size)) {
		PagefaultDisabledGuard nofault;
		char *kaddr = (char *)kmap_atomic(page, KM_USER0);
		left = __copy_to_user_inatomic(desc->arg.buf, kaddr + offset, size);
		kunmap_atomic(kaddr, KM_USER0);
	}
	if (left) {
		char *kaddr = (char *)kmap(page);
		left = __copy_to_user(desc->arg.buf, kaddr + offset, size);
		kunmap(page);
		if (left) {
			size -= left;
			desc->error = -EFAULT;
		}
	}
done:
	desc->count = count - size;
	desc->written += size;
	desc->arg.buf += size;
	return (int)size;
}

KAPI int file_read_actor(read_descriptor_t *desc, struct page *page, unsigned long offset, unsigned long size)
{
	return copy_page_to_reader(desc, page, offset, size);
}

// A file whose pages fail to read gets smaller windows: less is wasted.
static void shrink_readahead_size_eio(struct file_ra_state *ra) { ra->ra_pages /= 4; }

static inline struct page *page_cache_alloc_cold(struct address_space *mapping)
{
	return alloc_page(mapping_gfp_mask(mapping) | __GFP_COLD);
}

// The body of do_generic_mapping_read, inlined where the actor is known so
// that the copy is a direct call.
template <typename Actor>
static __always_inline void mapping_read(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
					 loff_t *ppos, read_descriptor_t *desc, Actor actor)
{
	struct inode *inode = mapping->host;
	unsigned long index = (unsigned long)(*ppos >> PAGE_SHIFT);
	unsigned long offset = (unsigned long)(*ppos & ~PAGE_MASK);
	unsigned long prev_index = (unsigned long)(ra->prev_pos >> PAGE_SHIFT);
	unsigned long prev_offset = (unsigned long)(ra->prev_pos & (PAGE_SIZE - 1));
	unsigned long last_index = (unsigned long)((*ppos + (loff_t)desc->count + PAGE_SIZE - 1) >> PAGE_SHIFT);
	for (;;) {
		struct page *page;
		int error;
		cond_resched();
	find_page:
		page = find_get_page(mapping, index);
		if (!page) {
			page_cache_sync_readahead(mapping, ra, filp, index, last_index - index);
			page = find_get_page(mapping, index);
			if (unlikely(!page))
				goto no_cached_page;
		}
		if (PageReadahead(page))
			page_cache_async_readahead(mapping, ra, filp, page, index, last_index - index);
		if (!PageUptodate(page))
			goto page_not_up_to_date;
	page_ok: {
		// The size after the page: a truncation meanwhile shows here.
		loff_t isize = i_size_read(inode);
		unsigned long end_index = (unsigned long)((isize - 1) >> PAGE_SHIFT);
		if (unlikely(!isize || index > end_index)) {
			page_cache_release(page);
			goto out;
		}
		unsigned long nr = PAGE_SIZE;
		if (index == end_index) {
			nr = (unsigned long)((isize - 1) & ~PAGE_MASK) + 1;
			if (nr <= offset) {
				page_cache_release(page);
				goto out;
			}
		}
		nr -= offset;
		// A reader that takes one page in several pieces touches it once.
		if (prev_index != index || offset != prev_offset)
			mark_page_accessed(page);
		prev_index = index;
		unsigned long ret = (unsigned long)actor(desc, page, offset, nr);
		offset += ret;
		index += offset >> PAGE_SHIFT;
		offset &= ~PAGE_MASK;
		prev_offset = offset;
		page_cache_release(page);
		if (ret == nr && desc->count)
			continue;
		goto out;
	}
	page_not_up_to_date:
		lock_page(page);
		if (!page->mapping) { // truncated meanwhile
			unlock_page(page);
			page_cache_release(page);
			continue;
		}
		if (PageUptodate(page)) {
			unlock_page(page);
			goto page_ok;
		}
	readpage:
		error = mapping->a_ops->readpage(filp, page); // unlocks the page
		if (unlikely(error)) {
			if (error == AOP_TRUNCATED_PAGE) {
				page_cache_release(page);
				goto find_page;
			}
			goto readpage_error;
		}
		if (!PageUptodate(page)) {
			lock_page(page); // the read's end unlocks it
			if (!PageUptodate(page)) {
				if (!page->mapping) {
					unlock_page(page);
					page_cache_release(page);
					goto find_page;
				}
				unlock_page(page);
				shrink_readahead_size_eio(ra);
				error = -EIO;
				goto readpage_error;
			}
			unlock_page(page);
		}
		goto page_ok;
	readpage_error:
		desc->error = error;
		page_cache_release(page);
		goto out;
	no_cached_page:
		page = page_cache_alloc_cold(mapping);
		if (!page) {
			desc->error = -ENOMEM;
			goto out;
		}
		error = add_to_page_cache_lru(page, mapping, index, GFP_KERNEL);
		if (error) {
			page_cache_release(page);
			if (error == -EEXIST)
				goto find_page;
			desc->error = error;
			goto out;
		}
		goto readpage;
	}
out:
	ra->prev_pos = ((loff_t)prev_index << PAGE_SHIFT) | (loff_t)prev_offset;
	*ppos = ((loff_t)index << PAGE_SHIFT) + (loff_t)offset;
	if (filp)
		file_accessed(filp);
}

KAPI void do_generic_mapping_read(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
				  loff_t *ppos, read_descriptor_t *desc, read_actor_t actor)
{
	mapping_read(mapping, ra, filp, ppos, desc, actor);
}

KAPI ssize_t generic_file_direct_IO(int rw, struct kiocb *iocb, const struct iovec *iov, loff_t offset,
				    unsigned long nr_segs)
{
	struct file *file = iocb->ki_filp;
	struct address_space *mapping = file->f_mapping;
	ssize_t retval;
	size_t write_len = 0;
	// The range's cached and mapped pages go first: the device is read or
	// written under them.
	if (rw == WRITE) {
		write_len = iov_length(iov, nr_segs);
		if (mapping_mapped(mapping))
			unmap_mapping_range(mapping, offset, (loff_t)write_len, 0);
	}
	retval = filemap_write_and_wait(mapping);
	if (retval)
		return retval;
	// Pages never written back are the only copy (a RAM disk's, whose
	// direct transfers copy through them): they must not be dropped.
	const bool drop_cached = rw == WRITE && bdi_cap_writeback_dirty(mapping->backing_dev_info);
	unsigned long start = (unsigned long)(offset >> PAGE_SHIFT);
	unsigned long end = write_len ? (unsigned long)((offset + (loff_t)write_len - 1) >> PAGE_SHIFT) : start;
	if (drop_cached && mapping->nrpages) {
		retval = invalidate_inode_pages2_range(mapping, start, end);
		if (retval)
			return retval;
	}
	retval = mapping->a_ops->direct_IO(rw, iocb, iov, offset, nr_segs);
	// Pages read in meanwhile by faults or readahead are stale now.
	if (drop_cached && mapping->nrpages)
		(void)invalidate_inode_pages2_range(mapping, start, end);
	return retval;
}

KAPI ssize_t generic_file_aio_read(struct kiocb *iocb, const struct iovec *iov, unsigned long nr_segs, loff_t pos)
{
	struct file *filp = iocb->ki_filp;
	loff_t *ppos = &iocb->ki_pos;
	size_t count;
	ssize_t retval = segment_checks(iov, &nr_segs, &count, VERIFY_WRITE);
	if (retval)
		return retval;
	if (filp->f_flags & O_DIRECT) {
		if (!count)
			return 0;
		struct address_space *mapping = filp->f_mapping;
		if (pos < i_size_read(mapping->host)) {
			retval = generic_file_direct_IO(READ, iocb, iov, pos, nr_segs);
			if (retval > 0)
				*ppos = pos + retval;
		}
		if (retval) {
			file_accessed(filp);
			return retval;
		}
	}
	for (unsigned long seg = 0; seg < nr_segs; seg++) {
		read_descriptor_t desc;
		desc.written = 0;
		desc.arg.buf = (char *)iov[seg].iov_base;
		desc.count = iov[seg].iov_len;
		if (!desc.count)
			continue;
		desc.error = 0;
		mapping_read(filp->f_mapping, &filp->f_ra, filp, ppos, &desc, copy_page_to_reader);
		retval += (ssize_t)desc.written;
		if (desc.error) {
			if (!retval)
				retval = desc.error;
			break;
		}
		if (desc.count > 0)
			break;
	}
	return retval;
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

// Reads the page at offset into the cache without keeping it; -EEXIST
// (someone else put it there) counts as done.
static int page_cache_read(struct file *file, unsigned long offset)
{
	struct address_space *mapping = file->f_mapping;
	int ret;
	do {
		struct page *page = page_cache_alloc_cold(mapping);
		if (!page)
			return -ENOMEM;
		ret = add_to_page_cache_lru(page, mapping, offset, GFP_KERNEL);
		if (ret == 0)
			ret = mapping->a_ops->readpage(file, page);
		else if (ret == -EEXIST)
			ret = 0;
		page_cache_release(page);
	} while (ret == AOP_TRUNCATED_PAGE);
	return ret;
}

// The page of a mapped file at the faulting offset, read into the cache if
// it is not there; handed back locked. Past the end of the file is SIGBUS.
KAPI int filemap_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
	struct file *file = vma->vm_file;
	struct address_space *mapping = file->f_mapping;
	struct inode *inode = mapping->host;
	struct file_ra_state *ra = &file->f_ra;
	struct page *page;
	int error;
	bool did_readaround = false;
	int ret = 0;
	unsigned long size = (unsigned long)((i_size_read(inode) + PAGE_SIZE - 1) >> PAGE_SHIFT);
	if (vmf->pgoff >= size)
		return VM_FAULT_SIGBUS;
	// A mapping used at random reads just what it touches.
	if (vma->vm_flags & VM_RAND_READ)
		goto no_cached_page;
retry_find:
	page = find_lock_page(mapping, vmf->pgoff);
	if (vma->vm_flags & VM_SEQ_READ) {
		if (!page) {
			page_cache_sync_readahead(mapping, ra, file, vmf->pgoff, 1);
			page = find_lock_page(mapping, vmf->pgoff);
			if (!page)
				goto no_cached_page;
		}
		if (PageReadahead(page))
			page_cache_async_readahead(mapping, ra, file, page, vmf->pgoff, 1);
	}
	if (!page) {
		// Read around the fault while faults keep missing; a mapping
		// touched at random soon stops it.
		if (++ra->mmap_miss > MMAP_LOTSAMISS)
			goto no_cached_page;
		if (!did_readaround) {
			ret = VM_FAULT_MAJOR;
			count_vm_event(PGMAJFAULT);
		}
		did_readaround = true;
		unsigned long ra_pages = max_sane_readahead(ra->ra_pages);
		if (ra_pages) {
			unsigned long start = vmf->pgoff > ra_pages / 2 ? vmf->pgoff - ra_pages / 2 : 0;
			(void)do_page_cache_readahead(mapping, file, start, ra_pages);
		}
		page = find_lock_page(mapping, vmf->pgoff);
		if (!page)
			goto no_cached_page;
	}
	if (!did_readaround)
		ra->mmap_miss--;
	if (unlikely(!PageUptodate(page)))
		goto page_not_uptodate;
	// The file may have shrunk while the page was read.
	size = (unsigned long)((i_size_read(inode) + PAGE_SIZE - 1) >> PAGE_SHIFT);
	if (unlikely(vmf->pgoff >= size)) {
		unlock_page(page);
		page_cache_release(page);
		return VM_FAULT_SIGBUS;
	}
	mark_page_accessed(page);
	ra->prev_pos = (loff_t)page->index << PAGE_SHIFT;
	vmf->page = page;
	return ret | VM_FAULT_LOCKED;

no_cached_page:
	error = page_cache_read(file, vmf->pgoff);
	if (error >= 0)
		goto retry_find;
	return error == -ENOMEM ? VM_FAULT_OOM : VM_FAULT_SIGBUS;

page_not_uptodate:
	// The page's last read failed: once more, ourselves.
	if (!did_readaround) {
		ret = VM_FAULT_MAJOR;
		count_vm_event(PGMAJFAULT);
	}
	ClearPageError(page);
	error = mapping->a_ops->readpage(file, page);
	page_cache_release(page);
	if (!error || error == AOP_TRUNCATED_PAGE)
		goto retry_find;
	shrink_readahead_size_eio(ra);
	return VM_FAULT_SIGBUS;
}

static long do_readahead(struct address_space *mapping, struct file *file, unsigned long index, unsigned long nr)
{
	if (!mapping || !mapping->a_ops || !mapping->a_ops->readpage)
		return -EINVAL;
	(void)force_page_cache_readahead(mapping, file, index, max_sane_readahead(nr));
	return 0;
}

KAPI long sys_readahead(int fd, loff_t offset, size_t count)
{
	struct file *file = fget((unsigned)fd);
	if (!file)
		return -EBADF;
	long ret = -EBADF;
	if (file->f_mode & FMODE_READ) {
		unsigned long start = (unsigned long)(offset >> PAGE_SHIFT);
		unsigned long end = (unsigned long)((offset + (loff_t)count - 1) >> PAGE_SHIFT);
		ret = do_readahead(file->f_mapping, file, start, end - start + 1);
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
	file_accessed(file);
	vma->vm_ops = &generic_file_vm_ops;
	vma->vm_flags |= VM_CAN_NONLINEAR;
	return 0;
}

// For file systems that cannot write: a shared mapping that may be made
// writable would carry changes nowhere.
KAPI int generic_file_readonly_mmap(struct file *file, struct vm_area_struct *vma)
{
	if ((vma->vm_flags & VM_SHARED) && (vma->vm_flags & VM_MAYWRITE))
		return -EINVAL;
	return generic_file_mmap(file, vma);
}
