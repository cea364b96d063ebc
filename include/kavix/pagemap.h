// The page lock and a page's dirty state, as the fault and unmap paths use
// them. The page cache proper (lookups, address-space operations, read and
// write) builds on these.
#pragma once

#include <kavix/mm.h>

struct inode;

// The lock waits let the page's device start its held-back I/O first;
// the nosync forms leave the device alone.
KAPI void __lock_page(struct page *page);
KAPI void __lock_page_nosync(struct page *page);
KAPI void unlock_page(struct page *page);
static inline void lock_page(struct page *page)
{
	if (TestSetPageLocked(page))
		__lock_page(page);
}
static inline void lock_page_nosync(struct page *page)
{
	if (TestSetPageLocked(page))
		__lock_page_nosync(page);
}
static inline int trylock_page(struct page *page) { return !TestSetPageLocked(page); }

// The page offset of an address in an area (its file offset for a file area).
static inline unsigned long linear_page_index(struct vm_area_struct *vma, unsigned long address)
{
	return ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
}

KAPI int set_page_dirty(struct page *page);
KAPI int set_page_dirty_lock(struct page *page);
KAPI void set_page_dirty_balance(struct page *page, int page_mkwrite);

// Unlinks a page from its mapping's tree: the caller holds the tree lock for
// writing and then drops the tree's reference.
KAPI void __remove_from_page_cache(struct page *page);
// The same for a locked page, taking the tree lock.
KAPI void remove_from_page_cache(struct page *page);

// Errors of background writeback, kept in the mapping's flags until the
// next wait for its writeback reports them once.
#define AS_EIO 23
#define AS_ENOSPC 24
KAPI void mapping_set_error(struct address_space *mapping, int error);

// Starting a mapping's writeback (all: WB_SYNC_ALL; flush: without waiting
// for pages already under writeback) and waiting for it; the waits report
// -EIO or -ENOSPC met by writeback since the last wait.
KAPI int __filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end, int sync_mode);
KAPI int filemap_fdatawrite(struct address_space *mapping);
KAPI int filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end);
KAPI int filemap_flush(struct address_space *mapping);
KAPI int wait_on_page_writeback_range(struct address_space *mapping, unsigned long start, unsigned long end);
KAPI int filemap_fdatawait(struct address_space *mapping);
KAPI int filemap_write_and_wait(struct address_space *mapping);
KAPI int filemap_write_and_wait_range(struct address_space *mapping, loff_t lstart, loff_t lend);
KAPI int sync_page_range(struct inode *inode, struct address_space *mapping, loff_t pos, loff_t count);
KAPI int sync_page_range_nolock(struct inode *inode, struct address_space *mapping, loff_t pos, loff_t count);

// Sleeps while the page's flag bit is set (writeback, for one).
KAPI void wait_on_page_bit(struct page *page, int bit_nr);
static inline void wait_on_page_writeback(struct page *page)
{
	if (PageWriteback(page))
		wait_on_page_bit(page, PG_writeback);
}
static inline void wait_on_page_locked(struct page *page)
{
	if (PageLocked(page))
		wait_on_page_bit(page, PG_locked);
}

// Pages of a mapping with a reference each: up to nr_pages from start on;
// only a run of consecutive indices; only pages with a tree tag (moving
// *index past the last one).
KAPI unsigned find_get_pages(struct address_space *mapping, unsigned long start, unsigned nr_pages,
			    struct page **pages);
KAPI unsigned find_get_pages_contig(struct address_space *mapping, unsigned long index, unsigned nr_pages,
				   struct page **pages);
KAPI unsigned find_get_pages_tag(struct address_space *mapping, unsigned long *index, int tag, unsigned nr_pages,
				struct page **pages);

// Dropping a mapping's pages: truncation takes every page of the range,
// unmapping it first; invalidation takes only clean pages nobody maps or
// holds and returns how many went.
KAPI int try_to_release_page(struct page *page, gfp_t gfp_mask);
KAPI void cancel_dirty_page(struct page *page, unsigned int account_size);
KAPI void do_invalidatepage(struct page *page, unsigned long offset);
KAPI unsigned long invalidate_mapping_pages(struct address_space *mapping, unsigned long start, unsigned long end);
KAPI unsigned long __invalidate_mapping_pages(struct address_space *mapping, unsigned long start, unsigned long end,
					      bool be_atomic);
KAPI int invalidate_inode_pages2_range(struct address_space *mapping, unsigned long start, unsigned long end);
KAPI int invalidate_inode_pages2(struct address_space *mapping);

// Readahead. The window of an open file starts at its device's ra_pages;
// the synchronous entry runs on a cache miss, the asynchronous one when the
// reader meets a page carrying the readahead mark.
struct file;
struct file_ra_state;
struct backing_dev_info;
KAPI void file_ra_state_init(struct file_ra_state *ra, struct address_space *mapping);
KAPI void page_cache_sync_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
				   unsigned long offset, unsigned long req_size);
KAPI void page_cache_async_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
				    struct page *page, unsigned long offset, unsigned long req_size);
KAPI int __do_page_cache_readahead(struct address_space *mapping, struct file *filp, unsigned long offset,
				   unsigned long nr_to_read, unsigned long lookahead_size);
KAPI int force_page_cache_readahead(struct address_space *mapping, struct file *filp, unsigned long offset,
				   unsigned long nr_to_read);
KAPI int do_page_cache_readahead(struct address_space *mapping, struct file *filp, unsigned long offset,
				 unsigned long nr_to_read);
KAPI unsigned long max_sane_readahead(unsigned long nr);
KAPI int add_to_page_cache_lru(struct page *page, struct address_space *mapping, unsigned long index, gfp_t gfp);
KAPI int read_cache_pages(struct address_space *mapping, struct list_head *pages,
			  int (*filler)(void *, struct page *), void *data);
KAPI void default_unplug_io_fn(struct backing_dev_info *bdi, struct page *page);
