// The page lock and a page's dirty state, as the fault and unmap paths use
// them. The page cache proper (lookups, address-space operations, read and
// write) builds on these.
#pragma once

#include <kavix/mm.h>

KAPI void __lock_page(struct page *page);
KAPI void unlock_page(struct page *page);
static inline void lock_page(struct page *page)
{
	if (TestSetPageLocked(page))
		__lock_page(page);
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
