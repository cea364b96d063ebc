// Isolating ranges of page blocks, undoing it, and checking that every page
// of an isolated range is free.
#include <kavix/page-isolation.h>
#include <kavix/mm.h>
#include <kavix/mmzone.h>
#include <kavix/errno.h>
#include <asm/bug.h>

// Marks page blocks as isolated one at a time, unmarks them, and tests the result. The block walks
// reach each block through its first frame below max_mapnr and pass over blocks that have none.
// The test checks the type of every such block before looking at single frames.
static struct page *__first_valid_page(unsigned long pfn, unsigned long nr_pages)
{
	for (unsigned long i = 0; i < nr_pages; i++)
		if (pfn + i < max_mapnr)
			return pfn_to_page(pfn + i);
	return nullptr;
}

KAPI int start_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn)
{
	BUG_ON(start_pfn & (pageblock_nr_pages - 1));
	BUG_ON(end_pfn & (pageblock_nr_pages - 1));
	unsigned long pfn;
	for (pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
		struct page *page = __first_valid_page(pfn, pageblock_nr_pages);
		if (page && set_migratetype_isolate(page))
			goto undo;
	}
	return 0;
undo:
	// pfn still names the block that refused, so if the third block fails, only the first two are
	// unset.
	for (unsigned long undo_pfn = start_pfn; undo_pfn < pfn; undo_pfn += pageblock_nr_pages) {
		struct page *page = __first_valid_page(undo_pfn, pageblock_nr_pages);
		if (page)
			unset_migratetype_isolate(page);
	}
	return -EBUSY;
}

KAPI int undo_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn)
{
	BUG_ON(start_pfn & (pageblock_nr_pages - 1));
	BUG_ON(end_pfn & (pageblock_nr_pages - 1));
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
		struct page *page = __first_valid_page(pfn, pageblock_nr_pages);
		// Blocks not typed Isolate are left alone, so a range already partly undone is accepted.
		if (!page || page_group_by_mobility_disabled || get_pageblock_migratetype(page) != MIGRATE_ISOLATE)
			continue;
		unset_migratetype_isolate(page);
	}
	return 0;
}

// Every frame free: in a buddy block (skipped whole) or on a per-CPU list
// with the Isolate type recorded.
static int __test_page_isolated_in_pageblock(unsigned long pfn, unsigned long end_pfn)
{
	while (pfn < end_pfn) {
		if (pfn >= max_mapnr) {
			pfn++;
			continue;
		}
		struct page *page = pfn_to_page(pfn);
		// page_private has two meanings here: a buddy page's order, so order 3 skips 8 frames, or
		// else the recorded migrate type.
		if (PageBuddy(page))
			pfn += 1UL << page_private(page);
		else if (page_count(page) == 0 && page_private(page) == MIGRATE_ISOLATE)
			pfn += 1;
		else
			break;
	}
	// The last buddy block may reach past end_pfn; a frame in use leaves pfn below it.
	return pfn >= end_pfn;
}

KAPI int test_pages_isolated(unsigned long start_pfn, unsigned long end_pfn)
{
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
		struct page *page = __first_valid_page(pfn, pageblock_nr_pages);
		if (page && (page_group_by_mobility_disabled || get_pageblock_migratetype(page) != MIGRATE_ISOLATE))
			return -EBUSY;
	}
	return __test_page_isolated_in_pageblock(start_pfn, end_pfn) ? 0 : -EBUSY;
}
