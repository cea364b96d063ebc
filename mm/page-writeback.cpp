// Dirty-page throttling and writeback. Scaffolding: the start-up entry point
// below is empty until writeback is built. Marking a page dirty is here: a
// page without an address space (anonymous memory, the only kind user
// mappings have until the page cache exists) just carries the bit.
#include <kavix/start_kernel.h>
#include <kavix/pagemap.h>

KAPI void page_writeback_init(void) {}

KAPI int set_page_dirty(struct page *page)
{
	return !TestSetPageDirty(page);
}

KAPI int set_page_dirty_lock(struct page *page)
{
	lock_page(page);
	int ret = set_page_dirty(page);
	unlock_page(page);
	return ret;
}

// Throttling the dirtier comes with writeback.
KAPI void set_page_dirty_balance(struct page *page, int page_mkwrite)
{
	set_page_dirty(page);
}
