// Dropping pages from a file's page cache: truncation of a byte range
// (mapped pages are unmapped first, a partial first page keeps its head and
// reads zeros after it), best-effort invalidation of clean pages nobody uses,
// and strict invalidation that writes dirty pages out through the file
// system's launder operation first.
#include <kavix/buffer_head.h>
#include <kavix/fs.h>
#include <kavix/mm.h>
#include <kavix/pagemap.h>
#include <kavix/pagevec.h>
#include <kavix/backing-dev.h>
#include <kavix/highmem.h>
#include <kavix/sched.h>
#include <kavix/swap.h>
#include <kavix/beancounter.h>
#include <kavix/smp.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <asm/bug.h>

KAPI void do_invalidatepage(struct page *page, unsigned long offset)
{
	void (*invalidatepage)(struct page *, unsigned long) = page->mapping->a_ops->invalidatepage;
	// Pages with buffers that bring no operation of their own drop them
	// the buffer cache's way.
	if (!invalidatepage && PagePrivate(page))
		invalidatepage = block_invalidatepage;
	if (invalidatepage)
		invalidatepage(page, offset);
}

static inline void truncate_partial_page(struct page *page, unsigned partial)
{
	char *kaddr = (char *)kmap_atomic(page, KM_USER0);
	memset(kaddr + partial, 0, PAGE_SIZE - partial);
	kunmap_atomic(kaddr, KM_USER0);
	if (PagePrivate(page))
		do_invalidatepage(page, partial);
}

// The data of a dirty page that is thrown away is never written: it leaves
// the dirty counts here.
KAPI void cancel_dirty_page(struct page *page, unsigned int account_size)
{
	if (!TestClearPageDirty(page))
		return;
	struct address_space *mapping = page->mapping;
	if (mapping && bdi_cap_account_dirty(mapping->backing_dev_info)) {
		dec_zone_state(page_zone(page), NR_FILE_DIRTY);
		dec_bdi_stat(mapping->backing_dev_info, BDI_RECLAIMABLE);
		// Bytes counted as written when the page was dirtied never
		// reach storage: the task that throws them away counts them
		// cancelled.
		if (account_size) {
			current->ioac.cancelled_write_bytes += account_size;
			if (struct ub_percpu_struct *st = ub_top_stat())
				st->bytes_cancelled += account_size;
		}
		// The record goes with the dirty bit, even when no bytes are
		// counted.
		ub_io_release_context(page, account_size);
	}
}

// The page is locked; one that left this mapping meanwhile is not touched.
static void truncate_complete_page(struct address_space *mapping, struct page *page)
{
	if (page->mapping != mapping)
		return;
	cancel_dirty_page(page, PAGE_SIZE);
	if (PagePrivate(page))
		do_invalidatepage(page, 0);
	remove_from_page_cache(page);
	ClearPageUptodate(page);
	ClearPageMappedToDisk(page);
	page_cache_release(page); // the cache's reference
}

static inline void unmap_one_page(struct address_space *mapping, struct page *page)
{
	if (page_mapped(page))
		unmap_mapping_range(mapping, (loff_t)page->index << PAGE_SHIFT, PAGE_SIZE, 0);
}

KAPI void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend)
{
	const unsigned long start = (unsigned long)((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
	const unsigned partial = (unsigned)(lstart & (PAGE_SIZE - 1));
	if (mapping->nrpages == 0)
		return;
	BUG_ON((lend & (PAGE_SIZE - 1)) != (PAGE_SIZE - 1));
	const unsigned long end = (unsigned long)(lend >> PAGE_SHIFT);

	// Fast pass: what can be had without waiting.
	struct pagevec pvec;
	pagevec_init(&pvec, 0);
	unsigned long next = start;
	while (next <= end && pagevec_lookup(&pvec, mapping, next, PAGEVEC_SIZE)) {
		for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
			struct page *page = pvec.pages[i];
			unsigned long page_index = page->index;
			if (page_index > end) {
				next = page_index;
				break;
			}
			if (page_index > next)
				next = page_index;
			next++;
			if (!trylock_page(page))
				continue;
			if (PageWriteback(page)) {
				unlock_page(page);
				continue;
			}
			unmap_one_page(mapping, page);
			truncate_complete_page(mapping, page);
			unlock_page(page);
		}
		pagevec_release(&pvec);
		cond_resched();
		if (!next)
			break; // the index wrapped past the largest offset
	}

	if (partial) {
		struct page *page = find_lock_page(mapping, start - 1);
		if (page) {
			wait_on_page_writeback(page);
			truncate_partial_page(page, partial);
			unlock_page(page);
			page_cache_release(page);
		}
	}

	// Thorough pass: wait for every page left (locked by a reader, under
	// writeback) until the range is empty.
	next = start;
	for (;;) {
		cond_resched();
		if (!pagevec_lookup(&pvec, mapping, next, PAGEVEC_SIZE)) {
			if (next == start)
				break;
			next = start;
			continue;
		}
		if (pvec.pages[0]->index > end) {
			pagevec_release(&pvec);
			break;
		}
		for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
			struct page *page = pvec.pages[i];
			if (page->index > end)
				break;
			lock_page(page);
			wait_on_page_writeback(page);
			unmap_one_page(mapping, page);
			if (page->index > next)
				next = page->index;
			next++;
			truncate_complete_page(mapping, page);
			unlock_page(page);
		}
		pagevec_release(&pvec);
		if (!next)
			break;
	}
}

KAPI void truncate_inode_pages(struct address_space *mapping, loff_t lstart)
{
	truncate_inode_pages_range(mapping, lstart, (loff_t)-1);
}

// ---- invalidation -------------------------------------------------------------------------

// A locked page of the mapping goes if it is clean and only the cache and
// the caller hold it.
static int invalidate_complete_page(struct address_space *mapping, struct page *page)
{
	if (page->mapping != mapping)
		return 0;
	if (PagePrivate(page) && !try_to_release_page(page, 0))
		return 0;
	return remove_mapping(mapping, page);
}

KAPI unsigned long __invalidate_mapping_pages(struct address_space *mapping, unsigned long start, unsigned long end,
					      bool be_atomic)
{
	struct pagevec pvec;
	unsigned long next = start;
	unsigned long ret = 0;
	pagevec_init(&pvec, 0);
	while (next <= end && pagevec_lookup(&pvec, mapping, next, PAGEVEC_SIZE)) {
		for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
			struct page *page = pvec.pages[i];
			// Read before the lock attempt, so a busy page still
			// moves the walk on.
			unsigned long index = page->index;
			bool lock_failed = !trylock_page(page);
			if (index > next)
				next = index;
			next++;
			if (lock_failed)
				continue;
			if (!PageDirty(page) && !PageWriteback(page) && !page_mapped(page))
				ret += invalidate_complete_page(mapping, page);
			unlock_page(page);
			if (next > end)
				break;
		}
		pagevec_release(&pvec);
		if (!be_atomic)
			cond_resched();
		if (!next)
			break;
	}
	return ret;
}

KAPI unsigned long invalidate_mapping_pages(struct address_space *mapping, unsigned long start, unsigned long end)
{
	return __invalidate_mapping_pages(mapping, start, end, false);
}

// Also takes pages that are dirty at the start (laundered first); only one
// redirtied under the tree lock stays.
static int invalidate_complete_page2(struct address_space *mapping, struct page *page)
{
	if (page->mapping != mapping)
		return 0;
	if (PagePrivate(page) && !try_to_release_page(page, GFP_KERNEL))
		return 0;
	{
		WriteIrqSaveGuard g(&mapping->tree_lock);
		if (PageDirty(page))
			return 0;
		BUG_ON(PagePrivate(page));
		__remove_from_page_cache(page);
	}
	ClearPageUptodate(page);
	page_cache_release(page);
	return 1;
}

static int do_launder_page(struct address_space *mapping, struct page *page)
{
	if (!PageDirty(page))
		return 0;
	if (page->mapping != mapping || mapping->a_ops->launder_page == nullptr)
		return 0;
	return mapping->a_ops->launder_page(page);
}

KAPI int invalidate_inode_pages2_range(struct address_space *mapping, unsigned long start, unsigned long end)
{
	struct pagevec pvec;
	unsigned long next = start;
	int ret = 0;
	bool wrapped = false;
	bool did_range_unmap = false;
	pagevec_init(&pvec, 0);
	while (next <= end && !wrapped) {
		unsigned long want = end - next < PAGEVEC_SIZE - 1 ? end - next : PAGEVEC_SIZE - 1;
		if (!pagevec_lookup(&pvec, mapping, next, (unsigned)want + 1))
			break;
		for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
			struct page *page = pvec.pages[i];
			lock_page(page);
			if (page->mapping != mapping) {
				unlock_page(page);
				continue;
			}
			unsigned long page_index = page->index;
			next = page_index + 1;
			if (next == 0)
				wrapped = true;
			if (page_index > end) {
				unlock_page(page);
				break;
			}
			wait_on_page_writeback(page);
			if (page_mapped(page)) {
				if (!did_range_unmap) {
					// The first mapped page unmaps the rest
					// of the range in one go.
					unmap_mapping_range(mapping, (loff_t)page_index << PAGE_SHIFT,
							    (loff_t)(end - page_index + 1) << PAGE_SHIFT, 0);
					did_range_unmap = true;
				} else {
					unmap_mapping_range(mapping, (loff_t)page_index << PAGE_SHIFT, PAGE_SIZE, 0);
				}
			}
			BUG_ON(page_mapped(page));
			int ret2 = do_launder_page(mapping, page);
			if (ret2 == 0 && !invalidate_complete_page2(mapping, page))
				ret2 = -EIO;
			if (ret2 < 0)
				ret = ret2;
			unlock_page(page);
		}
		pagevec_release(&pvec);
		cond_resched();
	}
	return ret;
}

KAPI int invalidate_inode_pages2(struct address_space *mapping)
{
	return invalidate_inode_pages2_range(mapping, 0, ~0UL);
}
