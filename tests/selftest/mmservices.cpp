// Small memory services on the booted kernel: zone iteration, the system
// memory summary, quick lists, per-CPU objects, page-block isolation, and
// congestion waits ended by a clear or by their timeout.
#include <kavix/selftest.h>
#include <kavix/mm.h>
#include <kavix/mmzone.h>
#include <kavix/gfp.h>
#include <kavix/errno.h>
#include <kavix/highmem.h>
#include <kavix/jiffies.h>
#include <kavix/timer.h>
#include <kavix/sysinfo.h>
#include <kavix/percpu.h>
#include <kavix/quicklist.h>
#include <kavix/preempt.h>
#include <asm/pgtable.h>
#include <kavix/page-isolation.h>
#include <kavix/backing-dev.h>

static bool whole_block_free(unsigned long pfn)
{
	struct page *page = pfn_to_page(pfn);
	return PageBuddy(page) && page_private(page) == pageblock_order;
}

KSELFTEST(mmservices)
{
	// One node, its zones in order.
	struct pglist_data *pgdat = first_online_pgdat();
	KT_EXPECT(pgdat == &contig_page_data && next_online_pgdat(pgdat) == nullptr);
	int n = 0;
	struct zone *zone;
	for_each_zone(zone) {
		KT_EXPECT(zone == &pgdat->node_zones[n]);
		n++;
	}
	KT_EXPECT_EQ(n, MAX_NR_ZONES);

	struct sysinfo si = {};
	si_meminfo(&si);
	KT_EXPECT_EQ(si.totalram, totalram_pages);
	KT_EXPECT(si.freeram > 0 && si.freeram <= si.totalram);
	KT_EXPECT_EQ(si.totalhigh, totalhigh_pages);
	KT_EXPECT(si.freehigh <= si.totalhigh && si.mem_unit == PAGE_SIZE && si.sharedram == 0);

	// Quick lists: pages come back zeroed at the link word; the floor keeps
	// a few pages from being trimmed. List 0 holds this processor's free
	// page directories, which a fork could take: plain pages stay on it
	// only while nothing here can sleep.
	void *pages[3];
	for (auto &p : pages) {
		p = (void *)get_zeroed_page(GFP_KERNEL);
		KT_EXPECT(p != nullptr);
	}
	pgd_t *fresh = pgd_alloc(nullptr);
	KT_EXPECT(fresh != nullptr);
	add_preempt_count(1);
	unsigned long before = quicklist_total_size();
	for (auto p : pages)
		if (p)
			quicklist_free(0, nullptr, p);
	KT_EXPECT_EQ(quicklist_total_size(), before + 3);
	quicklist_trim(0, nullptr, 0, 16);
	KT_EXPECT_EQ(quicklist_total_size(), before + 3);
	for (int i = 0; i < 3; i++) {
		void **p = (void **)quicklist_alloc(0, GFP_KERNEL, nullptr);
		KT_EXPECT(p && p[0] == nullptr);
		pages[i] = p;
	}
	KT_EXPECT_EQ(quicklist_total_size(), before);
	// A directory handed out again must be as a new one: no user entry
	// left from the address space it served, the kernel's entries current.
	// One just made and given back, and every one kept on this processor.
	if (fresh)
		pgd_free(fresh);
	long kept = __get_cpu_var(quicklist)[0].nr_pages, bad = 0;
	KT_EXPECT(kept >= 1);
	for (void *d = __get_cpu_var(quicklist)[0].page; d; d = *(void **)d) {
		const pgd_t *pgd = (const pgd_t *)d;
		for (unsigned i = 1; i < USER_PTRS_PER_PGD; i++) // entry 0 is the list link
			bad += pgd_val(pgd[i]) != 0;
		for (unsigned i = USER_PTRS_PER_PGD; i < PTRS_PER_PGD; i++)
			bad += pgd_val(pgd[i]) != pgd_val(swapper_pg_dir[i]);
	}
	KT_EXPECT_EQ(bad, 0L);
	sub_preempt_count(1);
	for (auto p : pages)
		if (p)
			free_page((unsigned long)p);

	// Per-CPU objects on the real allocator.
	int *pc = alloc_percpu(int);
	KT_EXPECT(pc != nullptr);
	if (pc) {
		int cpu;
		for_each_possible_cpu(cpu) {
			KT_EXPECT(percpu_ptr(pc, cpu) && *percpu_ptr(pc, cpu) == 0);
			*percpu_ptr(pc, cpu) = cpu + 1;
		}
		free_percpu(pc);
	}

	// Isolation: a wholly free Movable block becomes Isolate and tests
	// isolated; a range running into a non-Movable block is refused whole.
	unsigned long found = 0;
	for (unsigned long pfn = 0; pfn + pageblock_nr_pages <= max_mapnr; pfn += pageblock_nr_pages)
		if (get_pageblock_migratetype(pfn_to_page(pfn)) == MIGRATE_MOVABLE && whole_block_free(pfn)) {
			found = pfn;
			break;
		}
	// Memory exhausted earlier (another suite, a busy machine) leaves its
	// fallbacks' blocks unmovable: hand one wholly free block back to the
	// movable lists, as the allocator's own fallback moves blocks.
	if (!found && !page_group_by_mobility_disabled) {
		for (unsigned long pfn = 0; pfn + pageblock_nr_pages <= max_mapnr; pfn += pageblock_nr_pages) {
			struct page *page = pfn_to_page(pfn);
			if (!whole_block_free(pfn) || PageHighMem(page))
				continue;
			struct zone *z = page_zone(page);
			unsigned long flags;
			spin_lock_irqsave(&z->lock, flags);
			if (whole_block_free(pfn)) {
				list_move(&page->lru, &z->free_area[pageblock_order].free_list[MIGRATE_MOVABLE]);
				set_pageblock_migratetype(page, MIGRATE_MOVABLE);
				found = pfn;
			}
			spin_unlock_irqrestore(&z->lock, flags);
			if (found)
				break;
		}
	}
	KT_EXPECT(page_group_by_mobility_disabled || found != 0);
	if (found && !page_group_by_mobility_disabled) {
		unsigned long end = found + pageblock_nr_pages;
		KT_EXPECT_EQ(test_pages_isolated(found, end), -EBUSY);
		KT_EXPECT_EQ(start_isolate_page_range(found, end), 0);
		KT_EXPECT_EQ(get_pageblock_migratetype(pfn_to_page(found)), MIGRATE_ISOLATE);
		KT_EXPECT_EQ(test_pages_isolated(found, end), 0);
		KT_EXPECT_EQ(undo_isolate_page_range(found, end), 0);
		KT_EXPECT_EQ(get_pageblock_migratetype(pfn_to_page(found)), MIGRATE_MOVABLE);
	}
	// Looked for only now: the block handed back to the movable lists
	// above may be the one that would have ended such a range.
	unsigned long blocked = 0;
	for (unsigned long pfn = 2 * pageblock_nr_pages; pfn + pageblock_nr_pages <= max_mapnr && !blocked;
	     pfn += pageblock_nr_pages) {
		struct page *page = pfn_to_page(pfn);
		if (get_pageblock_migratetype(page) != MIGRATE_MOVABLE && !PageReserved(page) &&
		    get_pageblock_migratetype(pfn_to_page(pfn - pageblock_nr_pages)) == MIGRATE_MOVABLE &&
		    get_pageblock_migratetype(pfn_to_page(pfn - 2 * pageblock_nr_pages)) == MIGRATE_MOVABLE)
			blocked = pfn - 2 * pageblock_nr_pages;
	}
	if (blocked) {
		int third = get_pageblock_migratetype(pfn_to_page(blocked + 2 * pageblock_nr_pages));
		KT_EXPECT_EQ(start_isolate_page_range(blocked, blocked + 3 * pageblock_nr_pages), -EBUSY);
		for (int i = 0; i < 2; i++)
			KT_EXPECT_EQ(get_pageblock_migratetype(pfn_to_page(blocked + i * pageblock_nr_pages)),
				     MIGRATE_MOVABLE);
		KT_EXPECT_EQ(get_pageblock_migratetype(pfn_to_page(blocked + 2 * pageblock_nr_pages)), third);
	}
}

static struct backing_dev_info test_bdi;
static void clear_write(unsigned long) { clear_bdi_congested(&test_bdi, WRITE); }

KSELFTEST_THREADS(congestion)
{
	KT_EXPECT_EQ(bdi_init(&test_bdi), 0);
	// Nothing clears reads: the full timeout. Jiffies catch up at once
	// after the host stalls the guest, so the bound above is loose.
	unsigned long start = jiffies;
	KT_EXPECT_EQ(congestion_wait(READ, 5), 0);
	KT_EXPECT(jiffies - start >= 5 && jiffies - start < 50);

	// A clear of writes from a timer ends a write wait early.
	struct timer_list t;
	setup_timer(&t, clear_write, 0);
	set_bdi_congested(&test_bdi, WRITE);
	start = jiffies;
	mod_timer(&t, jiffies + 3);
	long left = congestion_wait(WRITE, 100);
	KT_EXPECT(left > 0 && left < 100);
	KT_EXPECT(jiffies - start < 50);
	KT_EXPECT(!bdi_write_congested(&test_bdi));
	del_timer_sync(&t);
	bdi_destroy(&test_bdi);
}
