// The zoned buddy allocator: page records, free lists per order and migrate
// type, per-CPU lists of single pages, the watermark test and the allocation
// slow path, the consistency checks on every page that enters or leaves it,
// and the numbers it runs on (zone lists, watermarks, reserves, list sizes).
// Boot-time zone construction lives in zone_init.cpp.
#include <kavix/nodemask.h>
#include <kavix/mm.h>
#include <kavix/cpuset.h>
#include <kavix/vmstat.h>
#include <kavix/swap.h>
#include <kavix/mm_sizing.h>
#include <kavix/highmem.h>
#include <kavix/bootmem.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/init.h>
#include <kavix/int_sqrt.h>
#include <kavix/jiffies.h>
#include <kavix/preempt.h>
#include <kavix/sched.h>
#include <kavix/spinlock.h>
#include <kavix/string.h>
#include <kavix/notifier.h>
#include <kavix/errno.h>
#include <kavix/sysctl.h>
#include <kavix/beancounter.h>
#include <kavix/start_kernel.h>
#include <kavix/sysinfo.h>
#include <kavix/backing-dev.h>
#include <kavix/calibrate.h>
#include <asm/bug.h>
#include <asm/irqflags.h>

#define ALLOC_NO_WATERMARKS 0x01
#define ALLOC_WMARK_MIN 0x02
#define ALLOC_WMARK_LOW 0x04
#define ALLOC_WMARK_HIGH 0x08
#define ALLOC_HARDER 0x10
#define ALLOC_HIGH 0x20
#define ALLOC_CPUSET 0x40
static_assert(ALLOC_HARDER == mm_sizing::ALLOC_HARDER_BIT && ALLOC_HIGH == mm_sizing::ALLOC_HIGH_BIT);

struct pglist_data contig_page_data;
nodemask_t node_online_map = {{1}};
const char *const zone_names[MAX_NR_ZONES] = { "DMA", "Normal", "HighMem", "Movable" };

unsigned long totalram_pages, totalhigh_pages;
unsigned long totalreserve_pages;
unsigned long vm_total_pages;
int page_group_by_mobility_disabled;
int min_free_kbytes = 1024;
int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES - 1] = { 256, 32, 32 };
int percpu_pagelist_fraction;
int alloc_fail_warn;
int current_zonelist_order = 2;
static const char *const zonelist_order_name[3] = { "Default", "Node", "Zone" };

atomic_long_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
struct vm_event_state vm_event_states[NR_CPUS];

// Allocation latency by category: 0 atomic, 1/2 low order 0/above, 3/4 high.
struct alloc_lat {
	u64 maxlat, totlat;
	u32 count;
};
static struct {
	struct alloc_lat lat[5];
	u32 fails[5];
} alloc_stats;
static DEFINE_SPINLOCK(alloc_stats_lock);

// ---- Page blocks ----

static __always_inline unsigned long pageblock_bitidx_pfn(struct zone *zone, unsigned long pfn)
{
	return ((pfn - zone->zone_start_pfn) >> pageblock_order) * NR_PAGEBLOCK_BITS;
}

static unsigned long pageblock_bitidx(struct zone *zone, struct page *page)
{
	return pageblock_bitidx_pfn(zone, page_to_pfn(page));
}

// A block's group of bits read at once: one shift and a mask, and the next
// word only when the group straddles two (a block has 3 bits, so some do).
static __always_inline unsigned long pageblock_group_pfn(struct zone *zone, unsigned long pfn, int start_bitidx,
							 int end_bitidx)
{
	const unsigned long *bitmap = zone->pageblock_flags;
	if (!bitmap)
		return 0;
	unsigned long bitidx = pageblock_bitidx_pfn(zone, pfn) + start_bitidx;
	unsigned int nbits = end_bitidx - start_bitidx + 1;
	const unsigned long *w = bitmap + bitidx / BITS_PER_LONG;
	unsigned int shift = bitidx % BITS_PER_LONG;
	unsigned long v = w[0] >> shift;
	if (shift + nbits > BITS_PER_LONG)
		v |= w[1] << (BITS_PER_LONG - shift);
	return v & ((1UL << nbits) - 1);
}

static __always_inline unsigned long pageblock_group(struct zone *zone, struct page *page, int start_bitidx,
						     int end_bitidx)
{
	return pageblock_group_pfn(zone, page_to_pfn(page), start_bitidx, end_bitidx);
}

KAPI unsigned long get_pageblock_flags_group(struct page *page, int start_bitidx, int end_bitidx)
{
	return pageblock_group(page_zone(page), page, start_bitidx, end_bitidx);
}

KAPI void set_pageblock_flags_group(struct page *page, unsigned long flags, int start_bitidx, int end_bitidx)
{
	struct zone *zone = page_zone(page);
	unsigned long *bitmap = zone->pageblock_flags;
	if (!bitmap)
		return;
	unsigned long bitidx = pageblock_bitidx(zone, page);
	unsigned long value = 1;
	for (int i = start_bitidx; i <= end_bitidx; i++, value <<= 1)
		if (flags & value)
			__set_bit((int)(bitidx + i), bitmap);
		else
			__clear_bit((int)(bitidx + i), bitmap);
}

KAPI void set_pageblock_migratetype(struct page *page, int migratetype)
{
	set_pageblock_flags_group(page, (unsigned long)migratetype, PB_migrate, PB_migrate_end);
}

// The type a frame freed into zone goes back as: its block's.
static __always_inline int pageblock_type_pfn(struct zone *zone, unsigned long pfn)
{
	return page_group_by_mobility_disabled ? MIGRATE_UNMOVABLE
					       : (int)pageblock_group_pfn(zone, pfn, PB_migrate, PB_migrate_end);
}

static __always_inline int pageblock_type(struct zone *zone, struct page *page)
{
	return pageblock_type_pfn(zone, page_to_pfn(page));
}

KAPI int allocflags_to_migratetype(gfp_t gfp_flags)
{
	if ((gfp_flags & GFP_MOVABLE_MASK) == GFP_MOVABLE_MASK) {
		printk("WARNING: at %s:%d %s()\n", "include/kavix/gfp", 115, "allocflags_to_migratetype");
		dump_stack();
		return MIGRATE_RESERVE;
	}
	if (page_group_by_mobility_disabled)
		return MIGRATE_UNMOVABLE;
	return ((gfp_flags & __GFP_MOVABLE) ? MIGRATE_MOVABLE : 0) |
	       ((gfp_flags & __GFP_RECLAIMABLE) ? MIGRATE_RECLAIMABLE : 0);
}

// ---- Consistency checks ----

#define PAGE_FREE_BAD_FLAGS                                                                          \
	((1UL << PG_locked) | (1UL << PG_lru) | (1UL << PG_active) | (1UL << PG_slab) |              \
	 (1UL << PG_reserved) | (1UL << PG_private) | (1UL << PG_writeback) | (1UL << PG_swapcache) | \
	 (1UL << PG_buddy))
#define PAGE_BAD_REPAIR_FLAGS                                                                       \
	((1UL << PG_locked) | (1UL << PG_dirty) | (1UL << PG_lru) | (1UL << PG_active) |            \
	 (1UL << PG_slab) | (1UL << PG_private) | (1UL << PG_writeback) | (1UL << PG_swapcache) | \
	 (1UL << PG_reclaim) | (1UL << PG_buddy))

static void report_bad_page(struct page *page)
{
	printk(KERN_EMERG "Bad page state in process '%s'\n" KERN_EMERG
			  "page:%p flags:0x%0*lx mapping:%p mapcount:%d count:%d\n" KERN_EMERG
			  "Trying to fix it up, but a reboot is needed\n" KERN_EMERG "Backtrace:\n",
	       current->comm, page, (int)(2 * sizeof(unsigned long)), page->flags, page->mapping,
	       page_mapcount(page), page_count(page));
	dump_stack();
	add_taint(TAINT_BAD_PAGE);
}

static void bad_page(struct page *page)
{
	report_bad_page(page);
	page->flags &= ~PAGE_BAD_REPAIR_FLAGS;
	set_page_count(page, 0);
	reset_page_mapcount(page);
	page->mapping = nullptr;
}

static __always_inline bool page_is_bad(struct page *page, unsigned long bad_flags)
{
	return page_mapcount(page) != 0 || page->mapping != nullptr || page_count(page) != 0 ||
	       (page->flags & bad_flags);
}

// The page every check passes without a word to say: not bad, not dirty and
// so (reserved being one of the bad bits) not reserved either. The common
// page takes this one test; any other runs the checks in full.
static __always_inline bool page_is_clean(struct page *page)
{
	static_assert(PAGE_FREE_BAD_FLAGS & (1UL << PG_reserved));
	return ((page->flags & (PAGE_FREE_BAD_FLAGS | (1UL << PG_dirty))) | (unsigned long)page->mapping |
		(unsigned long)page_mapcount(page) | (unsigned long)page_count(page)) == 0;
}

// The same test on the page's own count, for a page known not to lean on
// another's: a block's head off the free lists (which never carries tail
// marks), or a block's later page once its head passed. A compound tail's
// count is its head's, and the head was seen at 0 (or set to 0 when found
// bad); a tail whose own count is not 0 still takes the full checks.
static __always_inline bool page_is_clean_own(struct page *page)
{
	return ((page->flags & (PAGE_FREE_BAD_FLAGS | (1UL << PG_dirty))) | (unsigned long)page->mapping |
		(unsigned long)page_mapcount(page) | (unsigned long)atomic_read(&page->_count)) == 0;
}

// Returns whether the page is reserved and must not be freed.
static noinline int free_pages_check_slow(struct page *page)
{
	if (page_is_bad(page, PAGE_FREE_BAD_FLAGS))
		bad_page(page);
	if (PageDirty(page)) {
		ub_io_release_context(page, 0);
		__ClearPageDirty(page);
	}
	return PageReserved(page);
}

static __always_inline int free_pages_check(struct page *page)
{
	return likely(page_is_clean(page)) ? 0 : free_pages_check_slow(page);
}

// ---- Compound pages ----

// The stat argument of the paths that can move a zone counter of the
// caller's (a slab's pages) in the same interrupts-off stretch as their own
// counts: this for none.
constexpr int NO_STAT = -1;

static void free_compound_block(struct page *page, unsigned int order);

KAPI void free_compound_page(struct page *page) { free_compound_block(page, (unsigned int)compound_order(page)); }

static void prep_compound_page(struct page *page, unsigned long order)
{
	set_compound_page_dtor(page, free_compound_page);
	set_compound_order(page, order);
	__SetPageCompound(page);
	for (struct page *p = page + 1, *end = page + (1UL << order); p < end; p++) {
		__SetPageTail(p);
		set_page_private(p, (unsigned long)page);
	}
}

static __always_inline void destroy_compound_page(struct page *page, unsigned long order)
{
	unsigned long nr = 1UL << order;
	if (unlikely((unsigned long)compound_order(page) != order) || unlikely(!PageHead(page)))
		bad_page(page);
	__ClearPageCompound(page);
	for (unsigned long i = 1; i < nr; i++) {
		struct page *p = page + i;
		if (unlikely(!PageTail(p) || page_private(p) != (unsigned long)page))
			bad_page(page);
		__ClearPageTail(p);
	}
}

// ---- Freeing into the buddy system ----

static inline void set_page_order(struct page *page, unsigned long order)
{
	set_page_private(page, order);
	__SetPageBuddy(page);
}

static inline void rmv_page_order(struct page *page)
{
	__ClearPageBuddy(page);
	set_page_private(page, 0);
}

// Whether buddy heads a free block of the same order in the same zone. The
// zone's bits and the buddy bit share the flags word, so want (the zone's
// bits and the buddy bit) is one masked compare.
static __always_inline bool page_is_buddy(struct page *buddy, unsigned long want, unsigned long order)
{
	if ((buddy->flags & ((3UL << ZONES_PGSHIFT) | (1UL << PG_buddy))) != want || page_private(buddy) != order)
		return false;
	// A free block's head is never a compound tail (a freed compound page
	// loses its marks first), so its own count is the one to check, without
	// the tail test of page_count.
	BUG_ON(atomic_read(&buddy->_count) != 0);
	return true;
}

// Merges the block into the free lists of its type. The caller holds the lock
// and counts the freed pages into the zone, once for a whole batch.
static __always_inline void __free_one_page(struct page *page, unsigned long pfn, struct zone *zone,
					    unsigned long order, int migratetype) __requires(zone->lock)
{
	if (unlikely(PageCompound(page)))
		destroy_compound_page(page, order);

	const unsigned long want = (page->flags & (3UL << ZONES_PGSHIFT)) | (1UL << PG_buddy);
	unsigned long page_idx = pfn & ((1UL << MAX_ORDER) - 1);
	struct free_area *area = &zone->free_area[order];
	while (order < MAX_ORDER - 1) {
		unsigned long buddy_idx = mm_sizing::buddy_index(page_idx, (unsigned)order);
		struct page *buddy = page + (buddy_idx - page_idx);
		if (!page_is_buddy(buddy, want, order))
			break;
		list_del(&buddy->lru);
		area->nr_free--;
		rmv_page_order(buddy);
		unsigned long combined_idx = mm_sizing::combined_index(page_idx, (unsigned)order);
		page = page + (combined_idx - page_idx);
		page_idx = combined_idx;
		order++;
		area++;
	}
	set_page_order(page, order);
	list_add(&page->lru, &area->free_list[migratetype]);
	area->nr_free++;
}

// Any freeing restarts the count of pages scanned in vain. The verdict that
// reclaim cannot free anything here goes once the zone is above its high
// mark again (or when reclaim frees a page): tasks that fork and exit by
// the thousand free pages all the time without making any reclaimable,
// and a verdict every free took back would keep the allocator reclaiming
// for ever instead of reaching the killer.
static inline void zone_freed(struct zone *zone)
{
	zone->pages_scanned = 0;
	if (unlikely(test_bit(ZONE_ALL_UNRECLAIMABLE, &zone->flags)) &&
	    zone_page_state(zone, NR_FREE_PAGES) > (long)zone->pages_high)
		clear_bit(ZONE_ALL_UNRECLAIMABLE, &zone->flags);
}

// Frees count pages from the tail of list. They are cut off the list as one
// piece once all are merged, and the type of a run of pages from one block is
// read once: no block changes type while the zone lock is held.
static void free_pages_bulk(struct zone *zone, int count, struct list_head *list, unsigned long order)
{
	SpinGuard guard(&zone->lock);
	__mod_zone_page_state(zone, NR_FREE_PAGES, count << order);
	zone_freed(zone);
	struct list_head *pos = list->prev;
	unsigned long block = ~0UL;
	int migratetype = MIGRATE_UNMOVABLE;
	while (count--) {
		struct page *page = list_entry(pos, struct page, lru);
		pos = pos->prev;
		unsigned long pfn = page_to_pfn(page);
		unsigned long b = pageblock_bitidx_pfn(zone, pfn);
		if (b != block) {
			block = b;
			migratetype = pageblock_type_pfn(zone, pfn);
		}
		__free_one_page(page, pfn, zone, order, migratetype);
	}
	pos->next = list;
	list->prev = pos;
}

static __always_inline void free_one_page(struct zone *zone, int cpu, struct page *page, unsigned long pfn,
					  unsigned long order)
{
	SpinGuard guard(&zone->lock);
	__mod_zone_page_state_cpu(zone, cpu, NR_FREE_PAGES, 1 << order);
	zone_freed(zone);
	__free_one_page(page, pfn, zone, order, pageblock_type_pfn(zone, pfn));
}

// A block the allocator does not take back (reserved, or still used by
// someone else) is no longer the caller's all the same: its counter lets go.
static noinline void drop_block_stat(struct page *page, unsigned int order, int stat)
{
	if (stat != NO_STAT)
		mod_zone_page_state(page_zone(page), (enum zone_stat_item)stat, -(1 << order));
}

// Whether a compound tail fails the free check or does not belong to head:
// all of it in one compare (the tail's own count is the one to test, as for
// page_is_clean_own).
static __always_inline unsigned long tail_fault(const struct page *p, const struct page *head)
{
	return ((p->flags & (PAGE_FREE_BAD_FLAGS | (1UL << PG_dirty) | PG_head_tail_mask)) ^ PG_head_tail_mask) |
	       (unsigned long)p->mapping | (unsigned long)(atomic_read(&p->_mapcount) + 1) |
	       (unsigned long)atomic_read(&p->_count) | (p->private_ ^ (unsigned long)head);
}

// Takes apart a compound block whose pages all pass the free check and
// carry their marks, doing the checks and the undoing in one pass each
// rather than as the free check and then the zone lock's own. Anything else
// gets false and goes the full way, which reports what is wrong.
static __always_inline bool dissolve_sound_compound(struct page *page, unsigned int order)
{
	if (!PageHead(page) || (unsigned long)compound_order(page) != order || !page_is_clean_own(page))
		return false;
	struct page *end = page + (1UL << order);
	unsigned long fault = 0;
	for (struct page *p = page + 1; p < end; p++)
		fault |= tail_fault(p, page);
	if (unlikely(fault))
		return false;
	__ClearPageCompound(page);
	for (struct page *p = page + 1; p < end; p++)
		__ClearPageTail(p);
	return true;
}

// A caller that frees compound blocks as a rule has them taken apart as
// sound ones first (compound); the others go the full way at once.
static __always_inline void free_block(struct page *page, unsigned int order, int stat, bool compound)
{
	if (!compound || !dissolve_sound_compound(page, order)) {
		// A head of its own (the block's first page is one unless a
		// caller frees a tail) has its own count: every page takes the
		// short test.
		int reserved = 0;
		unsigned long i = 0;
		if (unlikely(PageTail(page))) {
			reserved = free_pages_check(page);
			i = 1;
		}
		for (; i < (1UL << order); i++)
			if (unlikely(!page_is_clean_own(page + i)))
				reserved += free_pages_check_slow(page + i);
		if (unlikely(reserved)) {
			drop_block_stat(page, order, stat);
			return;
		}
	}
	if (page->bc.page_ub)
		ub_page_uncharge_block(page, (int)order);

	struct zone *zone = page_zone(page);
	unsigned long pfn = page_to_pfn(page);
	unsigned long flags;
	local_irq_save(flags);
	int cpu = smp_processor_id();
	__count_cpu_vm_events(cpu, PGFREE, 1UL << order);
	if (stat != NO_STAT)
		__mod_zone_page_state_cpu(zone, cpu, (enum zone_stat_item)stat, -(1 << order));
	free_one_page(zone, cpu, page, pfn, order);
	local_irq_restore(flags);
}

// Order 1 has a way of its own: with the order a constant the page checks
// and the compound undoing are fixed-length loops and the first merge step
// needs no register for the order.
static noinline void free_block_order1(struct page *page) { free_block(page, 1, NO_STAT, false); }

static noinline void __free_pages_ok(struct page *page, unsigned int order)
{
	free_block(page, order, NO_STAT, false);
}
static noinline void free_compound_block(struct page *page, unsigned int order)
{
	free_block(page, order, NO_STAT, true);
}

// ---- Taking blocks out ----

// Splits a block of order `high` down to `low`, the upper halves going back.
static inline void expand(struct zone *zone, struct page *page, int low, int high, struct free_area *area,
			  int migratetype)
{
	unsigned long size = 1UL << high;
	while (high > low) {
		area--;
		high--;
		size >>= 1;
		list_add(&page[size].lru, &area->free_list[migratetype]);
		area->nr_free++;
		set_page_order(&page[size], (unsigned long)high);
	}
}

// The caller takes the pages out of the zone's free count, once for a whole
// batch.
static __always_inline struct page *__rmqueue_smallest(struct zone *zone, unsigned int order, int migratetype)
	__requires(zone->lock)
{
	for (unsigned int current_order = order; current_order < MAX_ORDER; current_order++) {
		struct free_area *area = &zone->free_area[current_order];
		struct list_head *head = &area->free_list[migratetype];
		if (list_empty(head))
			continue;
		struct page *page = list_entry(head->next, struct page, lru);
		list_del(&page->lru);
		rmv_page_order(page);
		area->nr_free--;
		expand(zone, page, (int)order, (int)current_order, area, migratetype);
		return page;
	}
	return nullptr;
}

// Reserve entries are skipped here; the Reserve lists are searched last.
static const int fallbacks[MIGRATE_TYPES][MIGRATE_TYPES - 1] = {
	[MIGRATE_UNMOVABLE] = { MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE, MIGRATE_RESERVE, MIGRATE_RESERVE },
	[MIGRATE_RECLAIMABLE] = { MIGRATE_UNMOVABLE, MIGRATE_MOVABLE, MIGRATE_RESERVE, MIGRATE_RESERVE },
	[MIGRATE_MOVABLE] = { MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE, MIGRATE_RESERVE, MIGRATE_RESERVE },
	[MIGRATE_RESERVE] = { MIGRATE_UNMOVABLE, MIGRATE_RESERVE, MIGRATE_RESERVE, MIGRATE_RESERVE },
	[MIGRATE_ISOLATE] = { MIGRATE_RESERVE, MIGRATE_RESERVE, MIGRATE_RESERVE, MIGRATE_RESERVE },
};

static int move_freepages(struct zone *zone, struct page *start_page, struct page *end_page, int migratetype)
{
	BUG_ON(page_zone(start_page) != page_zone(end_page));
	int pages_moved = 0;
	for (struct page *page = start_page; page <= end_page;) {
		if (!PageBuddy(page)) {
			page++;
			continue;
		}
		unsigned long order = page_private(page);
		list_del(&page->lru);
		list_add(&page->lru, &zone->free_area[order].free_list[migratetype]);
		page += 1UL << order;
		pages_moved += 1 << order;
	}
	return pages_moved;
}

static int move_freepages_block(struct zone *zone, struct page *page, int migratetype)
{
	unsigned long start_pfn = page_to_pfn(page) & ~(pageblock_nr_pages - 1);
	struct page *start_page = pfn_to_page(start_pfn);
	struct page *end_page = start_page + pageblock_nr_pages - 1;
	unsigned long end_pfn = start_pfn + pageblock_nr_pages - 1;

	if (start_pfn < zone->zone_start_pfn)
		start_page = page;
	if (end_pfn >= zone->zone_start_pfn + zone->spanned_pages)
		return 0;
	return move_freepages(zone, start_page, end_page, migratetype);
}

static struct page *__rmqueue_fallback(struct zone *zone, int order, int start_migratetype) __requires(zone->lock)
{
	for (int current_order = MAX_ORDER - 1; current_order >= order; --current_order) {
		for (int i = 0; i < MIGRATE_TYPES - 1; i++) {
			int migratetype = fallbacks[start_migratetype][i];
			if (migratetype == MIGRATE_RESERVE)
				continue;
			struct free_area *area = &zone->free_area[current_order];
			if (list_empty(&area->free_list[migratetype]))
				continue;
			struct page *page = list_entry(area->free_list[migratetype].next, struct page, lru);
			area->nr_free--;

			// A large piece is worth claiming the whole block for the
			// requested type, so later requests of that type find it.
			if (unlikely(current_order >= (pageblock_order >> 1)) ||
			    start_migratetype == MIGRATE_RECLAIMABLE) {
				int pages = move_freepages_block(zone, page, start_migratetype);
				if (pages >= (1 << (pageblock_order - 1)))
					set_pageblock_migratetype(page, start_migratetype);
				migratetype = start_migratetype;
			}

			list_del(&page->lru);
			rmv_page_order(page);
			if (current_order == pageblock_order)
				set_pageblock_migratetype(page, start_migratetype);
			expand(zone, page, order, current_order, area, migratetype);
			return page;
		}
	}
	return __rmqueue_smallest(zone, (unsigned)order, MIGRATE_RESERVE);
}

// Leaves the zone's free count to the caller, as __rmqueue_smallest does.
static __always_inline struct page *__rmqueue(struct zone *zone, unsigned int order, int migratetype)
	__requires(zone->lock)
{
	struct page *page = __rmqueue_smallest(zone, order, migratetype);
	if (unlikely(!page))
		page = __rmqueue_fallback(zone, (int)order, migratetype);
	return page;
}

// Pages keep the physical order in which splitting produced them: each is
// chained after the one before, and the chain goes in after list once.
//
// Taken one at a time, the smallest free block of the type is split and its
// lower halves are taken back one after another: from a block of order k found
// with every smaller list of the type empty, the next 2^(k - order) blocks are
// its own in address order, and they leave its upper part on those lists in
// the largest aligned pieces, one per order. The batch takes its share of
// such a block at once and puts the rest there directly, without the halves
// going on and off the lists; it falls back to one block at a time only when
// the type has nothing left.
static int rmqueue_bulk(struct zone *zone, unsigned int order, unsigned long count, struct list_head *list,
			int migratetype)
{
	SpinGuard guard(&zone->lock);
	struct list_head *last = list, *next = list->next;
	unsigned long taken = 0;
	auto chain = [&](struct page *page) {
		last->next = &page->lru;
		page->lru.prev = last;
		last = &page->lru;
		set_page_private(page, (unsigned long)migratetype);
	};
	while (taken < count) {
		unsigned int k = order;
		struct free_area *area = &zone->free_area[order];
		while (k < MAX_ORDER && list_empty(&area->free_list[migratetype])) {
			k++;
			area++;
		}
		if (unlikely(k == MAX_ORDER)) {
			struct page *page = __rmqueue_fallback(zone, (int)order, migratetype);
			if (!page)
				break;
			chain(page);
			taken++;
			continue;
		}

		struct page *block = list_entry(area->free_list[migratetype].next, struct page, lru);
		list_del(&block->lru);
		rmv_page_order(block);
		area->nr_free--;
		unsigned long n = min(1UL << (k - order), count - taken);
		taken += n;
		struct page *page = block;
		for (unsigned long j = 0; j < n; j++, page += 1UL << order)
			chain(page);
		for (unsigned long off = n << order; off < (1UL << k);) {
			unsigned int o = (unsigned int)__ffs(off);
			struct free_area *piece_area = &zone->free_area[o];
			list_add(&block[off].lru, &piece_area->free_list[migratetype]);
			piece_area->nr_free++;
			set_page_order(&block[off], o);
			off += 1UL << o;
		}
	}
	last->next = next;
	next->prev = last;
	__mod_zone_page_state(zone, NR_FREE_PAGES, -(int)(taken << order));
	return (int)taken;
}

// ---- Per-CPU lists ----

static void __drain_pages(unsigned int cpu)
{
	struct pglist_data *pgdat = &contig_page_data;
	for (int z = 0; z < MAX_NR_ZONES; z++) {
		struct zone *zone = &pgdat->node_zones[z];
		if (!populated_zone(zone))
			continue;
		struct per_cpu_pageset *pset = &zone->pageset[cpu];
		for (int i = 0; i < 2; i++) {
			struct per_cpu_pages *pcp = &pset->pcp[i];
			free_pages_bulk(zone, pcp->count, &pcp->list, 0);
			pcp->count = 0;
		}
	}
}

KAPI void drain_local_pages(void)
{
	unsigned long flags;
	local_irq_save(flags);
	__drain_pages(smp_processor_id());
	local_irq_restore(flags);
}

// Other processors empty their own lists once cross-CPU calls exist; until
// the secondary processors run there is nothing else to drain.
KAPI void smp_drain_local_pages(void *arg) { drain_local_pages(); }
KAPI void drain_all_local_pages(void) { drain_local_pages(); }

static __always_inline void free_hot_cold_page(struct page *page, int cold, int stat = NO_STAT)
{
	if (PageAnon(page))
		page->mapping = nullptr;
	if (free_pages_check(page)) {
		drop_block_stat(page, 0, stat);
		return;
	}
	if (page->bc.page_ub)
		ub_page_uncharge_block(page, 0);

	// The type is read before interrupts go off: the page is still ours,
	// and the block's bits are read without the zone lock either way.
	struct zone *zone = page_zone(page);
	set_page_private(page, (unsigned long)pageblock_type(zone, page));
	unsigned long flags;
	local_irq_save(flags);
	int cpu = smp_processor_id();
	vm_event_states[cpu].event[PGFREE]++;
	if (stat != NO_STAT)
		__mod_zone_page_state_cpu(zone, cpu, (enum zone_stat_item)stat, -1);
	struct per_cpu_pages *pcp = &zone->pageset[cpu].pcp[cold];
	list_add(&page->lru, &pcp->list);
	if (++pcp->count >= pcp->high) {
		free_pages_bulk(zone, pcp->batch, &pcp->list, 0);
		pcp->count -= pcp->batch;
	}
	local_irq_restore(flags);
}

KAPI void free_hot_page(struct page *page) { free_hot_cold_page(page, 0); }
KAPI void free_cold_page(struct page *page) { free_hot_cold_page(page, 1); }

// Gives every page of a non-compound block its own count.
KAPI void split_page(struct page *page, unsigned int order)
{
	for (unsigned long i = 1; i < (1UL << order); i++)
		set_page_count(page + i, 1);
}

static noinline void clear_new_block(struct page *page, int order)
{
	for (int i = 0; i < (1 << order); i++)
		clear_highpage(page + i);
}

// The allocation check of a page that is not clean: reports a bad one, and
// returns 1 when it is reserved.
static noinline int prep_new_page_check(struct page *page)
{
	if (page_is_bad(page, PAGE_FREE_BAD_FLAGS | (1UL << PG_dirty)))
		bad_page(page);
	return PageReserved(page);
}

// Returns 1 when the block must not be handed out (it is reserved). The clean
// page, the common one, takes one test.
static __always_inline int prep_new_page(struct page *page, int order, gfp_t gfp_flags)
{
	if (unlikely(!page_is_clean_own(page)) && prep_new_page_check(page))
		return 1;

	page->flags &= ~((1UL << PG_error) | (1UL << PG_referenced) | (1UL << PG_uptodate) | (1UL << PG_checked) |
			 (1UL << PG_arch_1) | (1UL << PG_mappedtodisk) | (1UL << PG_reclaim) | (1UL << PG_uncached));
	set_page_private(page, 0);
	init_page_count(page);

	if (unlikely(gfp_flags & __GFP_ZERO))
		clear_new_block(page, order);
	if ((gfp_flags & __GFP_COMP) && order)
		prep_compound_page(page, (unsigned long)order);
	return 0;
}

static __always_inline struct page *buffered_rmqueue(struct zone *zone, int order, gfp_t gfp_flags, int stat)
{
	int cold = !!(gfp_flags & __GFP_COLD);
	int migratetype = allocflags_to_migratetype(gfp_flags);
	unsigned long flags;
	struct page *page;

again:
	local_irq_save(flags);
	// Read once: the zone lock's and the list's stores would have it read
	// again for every count.
	int cpu = smp_processor_id();
	if (likely(order == 0)) {
		struct per_cpu_pages *pcp = &zone->pageset[cpu].pcp[cold];
		if (!pcp->count) {
			pcp->count = rmqueue_bulk(zone, 0, (unsigned long)pcp->batch, &pcp->list, migratetype);
			if (unlikely(!pcp->count))
				goto failed;
		}
		bool found = false;
		list_for_each_entry(page, &pcp->list, lru) {
			if (page_private(page) == (unsigned long)migratetype) {
				found = true;
				break;
			}
		}
		if (!found) {
			pcp->count += rmqueue_bulk(zone, 0, (unsigned long)pcp->batch, &pcp->list, migratetype);
			page = list_entry(pcp->list.next, struct page, lru);
		}
		list_del(&page->lru);
		pcp->count--;
	} else {
		{
			SpinGuard guard(&zone->lock);
			page = __rmqueue(zone, (unsigned)order, migratetype);
			if (page)
				__mod_zone_page_state_cpu(zone, cpu, NR_FREE_PAGES, -(1 << order));
		}
		if (!page)
			goto failed;
	}

	// The page's own zone bits give the zone's index without the division
	// that zone_idx takes.
	__count_cpu_vm_events(cpu, PGALLOC_DMA + page_zonenum(page), 1UL << order);
	if (stat != NO_STAT)
		__mod_zone_page_state_cpu(zone, cpu, (enum zone_stat_item)stat, 1 << order);
	local_irq_restore(flags);
	if (unlikely(prep_new_page(page, order, gfp_flags))) {
		drop_block_stat(page, (unsigned int)order, stat);
		goto again;
	}
	return page;

failed:
	local_irq_restore(flags);
	return nullptr;
}

// ---- The watermark test and the allocator ----

// Reads the free counts without the zone lock: a moment's snapshot is all
// the watermark test needs.
static __always_inline __no_lock_analysis bool zone_watermark_test(struct zone *z, int order, unsigned long mark,
								   unsigned long reserve, int alloc_flags)
{
	const struct free_area *area = z->free_area;
	return mm_sizing::watermark_ok_by(
		atomic_read(&z->vm_stat[NR_FREE_PAGES]), order, mark, reserve,
		[area](int o) { return area[o].nr_free; }, alloc_flags);
}

KAPI int zone_watermark_ok(struct zone *z, int order, unsigned long mark, int classzone_idx, int alloc_flags)
{
	return zone_watermark_test(z, order, mark, z->lowmem_reserve[classzone_idx], alloc_flags);
}

static struct page *get_page_from_freelist(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist,
					   int alloc_flags)
{
	struct zone **z = zonelist->zones;
	int classzone_idx = zone_idx(*z);
	for (; *z; z++) {
		struct zone *zone = *z;
		// With the top cpuset alone every task may use every node.
		if ((alloc_flags & ALLOC_CPUSET) && number_of_cpusets > 1 && !__cpuset_zone_allowed_softwall(zone, gfp_mask))
			continue;
		if (!(alloc_flags & ALLOC_NO_WATERMARKS)) {
			unsigned long mark;
			if (alloc_flags & ALLOC_WMARK_MIN)
				mark = zone->pages_min;
			else if (alloc_flags & ALLOC_WMARK_LOW)
				mark = zone->pages_low;
			else
				mark = zone->pages_high;
			// A single page needs no look at the larger free blocks.
			if (order == 0 ? !mm_sizing::watermark_ok(atomic_read(&zone->vm_stat[NR_FREE_PAGES]), 0, mark,
								   zone->lowmem_reserve[classzone_idx], nullptr,
								   alloc_flags)
				       : !zone_watermark_ok(zone, (int)order, mark, classzone_idx, alloc_flags))
				continue;
		}
		struct page *page = buffered_rmqueue(zone, (int)order, gfp_mask, NO_STAT);
		if (page)
			return page;
	}
	return nullptr;
}

static __always_inline int alloc_category(gfp_t gfp, unsigned int order)
{
	if (!(gfp & __GFP_WAIT))
		return 0;
	return (gfp & __GFP_HIGHMEM ? 3 : 1) + (order ? 1 : 0);
}

static noinline void alloc_collect_latency(gfp_t gfp_mask, unsigned int order, struct page *page,
					   unsigned long start)
{
	int ind = alloc_category(gfp_mask, order);
	struct alloc_lat *l = &alloc_stats.lat[ind];
	u64 cpj = cycles_per_jiffy;
	u64 lat = (u64)(jiffies - start) * cpj;
	SpinIrqSaveGuard guard(&alloc_stats_lock);
	__atomic_fetch_add(&l->count, 1, __ATOMIC_RELAXED);
	if (lat > l->maxlat)
		l->maxlat = lat;
	l->totlat += lat;
	if (!page)
		alloc_stats.fails[ind]++;
}

static __always_inline void __alloc_collect_stats(gfp_t gfp_mask, unsigned int order, struct page *page,
						  unsigned long start)
{
	// Most allocations finish within the tick they started in: they add
	// nothing to the latencies, only to the count, which needs no lock.
	if (likely(jiffies == start && page)) {
		__atomic_fetch_add(&alloc_stats.lat[alloc_category(gfp_mask, order)].count, 1, __ATOMIC_RELAXED);
		return;
	}
	alloc_collect_latency(gfp_mask, order, page, start);
}

KAPI u32 page_alloc_fail_count(int category) { return alloc_stats.fails[category]; }

// The common request, one page with nothing special asked of it (a charged
// one is charged afterwards, as on the full way): the page at the head of the
// CPU's list of the first zone, when that zone is above its low watermark (the
// full way's first pass) and the page is of the request's mobility type and
// sound. Anything else gets null and goes the full way, which starts over and
// takes, reports or skips the same page.
static __always_inline struct page *alloc_single_fast(gfp_t gfp_mask, struct zonelist *zonelist, int stat)
{
	struct zone *zone = zonelist->zones[0];
	if (unlikely(!zone || (gfp_mask & GFP_MOVABLE_MASK) == GFP_MOVABLE_MASK))
		return nullptr;
	unsigned long start = jiffies;
	// The first zone is the request's class zone, and a zone keeps nothing
	// back from its own class (setup_per_zone_lowmem_reserve sees to it).
	// The first pass's cpuset test is left out: the zone is on node 0,
	// which every task's nodes hold (a cpuset with tasks keeps a node, and
	// a task copies its cpuset's), so the hard wall never refuses it.
	if (!mm_sizing::watermark_ok(atomic_read(&zone->vm_stat[NR_FREE_PAGES]), 0, zone->pages_low, 0, nullptr,
				     ALLOC_WMARK_LOW | ALLOC_CPUSET))
		return nullptr;
	unsigned long migratetype = (unsigned long)allocflags_to_migratetype(gfp_mask);

	unsigned long flags;
	local_irq_save(flags);
	// Read once: the list's unlinking stores would make the event count
	// read it again.
	int cpu = smp_processor_id();
	struct per_cpu_pages *pcp = &zone->pageset[cpu].pcp[!!(gfp_mask & __GFP_COLD)];
	struct page *page = list_entry(pcp->list.next, struct page, lru);
	if (unlikely(!pcp->count || page_private(page) != migratetype || !page_is_clean(page))) {
		local_irq_restore(flags);
		return nullptr;
	}
	list_del(&page->lru);
	pcp->count--;
	__count_cpu_vm_events(cpu, PGALLOC_DMA + page_zonenum(page), 1);
	if (stat != NO_STAT)
		__mod_zone_page_state_cpu(zone, cpu, (enum zone_stat_item)stat, 1);
	local_irq_restore(flags);

	page->flags &= ~((1UL << PG_error) | (1UL << PG_referenced) | (1UL << PG_uptodate) | (1UL << PG_checked) |
			 (1UL << PG_arch_1) | (1UL << PG_mappedtodisk) | (1UL << PG_reclaim) | (1UL << PG_uncached));
	set_page_private(page, 0);
	init_page_count(page);
	__alloc_collect_stats(gfp_mask, 0, page, start);
	return page;
}

// Any other request as the full way's first pass tries the first zone: above
// its low watermark for the order, the block it gives. Anything else gets
// null and goes the full way, which starts over.
static __always_inline struct page *first_zone_block(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist,
						     int stat)
{
	struct zone *zone = zonelist->zones[0];
	if (unlikely(!zone || (gfp_mask & GFP_MOVABLE_MASK) == GFP_MOVABLE_MASK))
		return nullptr;
	unsigned long start = jiffies;
	// No reserve against the zone's own class and no cpuset test, as for
	// alloc_single_fast.
	if (!zone_watermark_test(zone, (int)order, zone->pages_low, 0, ALLOC_WMARK_LOW | ALLOC_CPUSET))
		return nullptr;
	struct page *page = buffered_rmqueue(zone, (int)order, gfp_mask, stat);
	if (page)
		__alloc_collect_stats(gfp_mask, order, page, start);
	return page;
}

static noinline struct page *alloc_first_zone(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist)
{
	return first_zone_block(gfp_mask, order, zonelist, NO_STAT);
}

// Order 1 with the order a constant: the watermark test's walk over the
// smaller orders and the compound set-up have fixed lengths.
static noinline struct page *alloc_first_zone_order1(gfp_t gfp_mask, struct zonelist *zonelist, int stat)
{
	return first_zone_block(gfp_mask, 1, zonelist, stat);
}

// A no-fail block is charged by force on the beancounter side; should a
// charge still come back refused, the caller keeps the block rather than
// seeing the NULL it was promised never to get.
static __always_inline struct page *charge_new_block(struct page *page, unsigned int order, gfp_t gfp_mask)
{
	if ((gfp_mask & __GFP_UBC) && ub_page_charge_block(page, (int)order, gfp_mask) && !(gfp_mask & __GFP_NOFAIL)) {
		__free_pages(page, order);
		return nullptr;
	}
	return page;
}

enum { FRUITLESS_RECLAIM_ROUNDS = 8 };

// The allocator past the common single page: the passes over the zone list,
// reclaim and the out-of-memory killer. Out of line, so that the common
// request does not pay for its frame.
static noinline struct page *alloc_pages_slow(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist)
{
	const gfp_t wait = gfp_mask & __GFP_WAIT;
	struct page *page;
	unsigned long start;
	int alloc_flags;
	unsigned long did_some_progress;
	// Reclaim rounds in a row that reported progress but left no page for
	// this request. Many tasks freeing and taking pages at once (a fork
	// bomb) keep every zone looking reclaimable, so that verdict alone
	// would retry for ever: after a bound the request counts as one that
	// reclaim cannot serve.
	unsigned int fruitless = 0;

restart:
	if (unlikely(!zonelist->zones[0]))
		return nullptr;
	start = jiffies;

	page = get_page_from_freelist(gfp_mask | __GFP_HARDWALL, order, zonelist, ALLOC_WMARK_LOW | ALLOC_CPUSET);
	if (page)
		goto got_pg;

	for (struct zone **z = zonelist->zones; *z; z++)
		wakeup_kswapd(*z, (int)order);

	alloc_flags = ALLOC_WMARK_MIN;
	if ((unlikely(current->prio < 100) && !in_interrupt()) || !wait)
		alloc_flags |= ALLOC_HARDER;
	if (gfp_mask & __GFP_HIGH)
		alloc_flags |= ALLOC_HIGH;
	if (wait)
		alloc_flags |= ALLOC_CPUSET;

	page = get_page_from_freelist(gfp_mask, order, zonelist, alloc_flags);
	if (page)
		goto got_pg;

rebalance:
	// A task being killed is treated as the killer's victim: waiting for
	// memory would keep it, and all it holds, from exiting (a killed fork
	// bomb otherwise sits in this loop a process at a time).
	if (((current->flags & PF_MEMALLOC) || test_bit(TIF_MEMDIE, &current_thread_info()->flags) ||
	     sigismember(&current->pending.signal, SIGKILL)) &&
	    !in_interrupt()) {
		if (!(gfp_mask & __GFP_NOMEMALLOC)) {
		nofail_alloc:
			page = get_page_from_freelist(gfp_mask, order, zonelist, ALLOC_NO_WATERMARKS);
			if (page)
				goto got_pg;
			if (gfp_mask & __GFP_NOFAIL) {
				congestion_wait(1, 20);
				goto nofail_alloc;
			}
		}
		goto nopage;
	}

	if (!wait)
		goto nopage;

	cond_resched();
	cpuset_memory_pressure_bump();
	{
		struct reclaim_state reclaim_state = {0};
		current->flags |= PF_MEMALLOC;
		current->reclaim_state = &reclaim_state;
		did_some_progress = try_to_free_pages(zonelist->zones, (int)order, gfp_mask);
		current->reclaim_state = nullptr;
		current->flags &= ~PF_MEMALLOC;
	}
	cond_resched();
	if (order != 0)
		drain_all_local_pages();

	if (likely(did_some_progress)) {
		page = get_page_from_freelist(gfp_mask, order, zonelist, alloc_flags);
		if (page)
			goto got_pg;
		if (++fruitless >= FRUITLESS_RECLAIM_ROUNDS)
			did_some_progress = 0;
	}
	if (!did_some_progress && (gfp_mask & __GFP_FS) && !(gfp_mask & __GFP_NORETRY)) {
		if (!try_set_zone_oom(zonelist)) {
			congestion_wait(1, 1);
			goto restart;
		}
		page = get_page_from_freelist(gfp_mask | __GFP_HARDWALL, order, zonelist,
					      ALLOC_WMARK_HIGH | ALLOC_CPUSET);
		if (page) {
			clear_zonelist_oom(zonelist);
			goto got_pg;
		}
		if (order > 3) {
			clear_zonelist_oom(zonelist);
			goto nopage;
		}
		out_of_memory(zonelist, gfp_mask, (int)order);
		clear_zonelist_oom(zonelist);
		oom_backoff();
		fruitless = 0;
		goto restart;
	}

	if (!(gfp_mask & __GFP_NORETRY) &&
	    (order <= 3 || (gfp_mask & __GFP_REPEAT) || (gfp_mask & __GFP_NOFAIL))) {
		if (total_swap_pages > 0 && nr_swap_pages == 0) {
			out_of_memory(zonelist, gfp_mask, (int)order);
			oom_backoff();
			goto restart;
		}
		congestion_wait(1, 20);
		goto rebalance;
	}

nopage:
	__alloc_collect_stats(gfp_mask, order, nullptr, start);
	if (alloc_fail_warn && !(gfp_mask & __GFP_NOWARN) && printk_ratelimit()) {
		printk(KERN_WARNING "%s: page allocation failure. order:%d, mode:0x%x\n", current->comm, order,
		       gfp_mask);
		dump_stack();
		show_mem();
	}
	return nullptr;

got_pg:
	__alloc_collect_stats(gfp_mask, order, page, start);
	return charge_new_block(page, order, gfp_mask);
}

// A slab's block by the same ways as any other (the request's frame is the
// one of the way it takes), counted where the allocator counts.
static noinline struct page *alloc_slab_slow(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist,
					     enum zone_stat_item item)
{
	struct page *page = alloc_pages_slow(gfp_mask, order, zonelist);
	if (page)
		mod_zone_page_state(page_zone(page), item, 1 << order);
	return page;
}

// The allocator proper, in the frame of each entry point. stat: the zone
// counter a slab's block moves in the allocator's own interrupts-off
// stretch (the slab's blocks are never charged: their objects are).
static __always_inline struct page *alloc_pages_zonelist(gfp_t gfp_mask, unsigned int order,
							 struct zonelist *zonelist, int stat = NO_STAT)
{
	// cond_resched does nothing without a pending reschedule: the flag's
	// test is the whole of it for the common request.
	if ((gfp_mask & __GFP_WAIT) && need_resched())
		cond_resched();
	// The single page is charged at its own constant size: the reserve's
	// size test and the shift by the order fold away.
	struct page *page;
	if (order == 0 && !(gfp_mask & __GFP_ZERO)) {
		page = alloc_single_fast(gfp_mask, zonelist, stat);
		if (likely(page))
			return charge_new_block(page, 0, gfp_mask);
	} else if (order == 1) {
		page = alloc_first_zone_order1(gfp_mask, zonelist, stat);
		if (likely(page))
			return charge_new_block(page, 1, gfp_mask);
	} else {
		page = stat == NO_STAT ? alloc_first_zone(gfp_mask, order, zonelist)
				       : first_zone_block(gfp_mask, order, zonelist, stat);
		if (likely(page))
			return charge_new_block(page, order, gfp_mask);
	}
	if (stat == NO_STAT)
		return alloc_pages_slow(gfp_mask, order, zonelist);
	return alloc_slab_slow(gfp_mask, order, zonelist, (enum zone_stat_item)stat);
}

KAPI struct page *__alloc_pages(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist)
{
	return alloc_pages_zonelist(gfp_mask, order, zonelist);
}

KAPI struct page *alloc_pages(gfp_t gfp_mask, unsigned int order)
{
	if (unlikely(order >= MAX_ORDER))
		return nullptr;
	return alloc_pages_zonelist(gfp_mask, order, &contig_page_data.node_zonelists[gfp_zone(gfp_mask)]);
}

// Only for requests that need no zeroing (alloc_slab_block sees to it).
static noinline struct page *alloc_slab_single(gfp_t gfp_mask, enum zone_stat_item item)
{
	if (gfp_mask & __GFP_ZERO)
		__builtin_unreachable();
	return alloc_pages_zonelist(gfp_mask, 0, &contig_page_data.node_zonelists[gfp_zone(gfp_mask)], item);
}

static noinline struct page *alloc_slab_pages(gfp_t gfp_mask, unsigned int order, enum zone_stat_item item)
{
	if (unlikely(order >= MAX_ORDER))
		return nullptr;
	return alloc_pages_zonelist(gfp_mask, order, &contig_page_data.node_zonelists[gfp_zone(gfp_mask)], item);
}

// Order 1 (the two-page slabs of the 2 KB class, which a stream takes and
// gives back every few segments) in one frame: alloc_pages_zonelist's way
// for that order with the first zone's pass in line, rather than a frame
// for the dispatch and another for the pass.
static noinline struct page *alloc_slab_order1(gfp_t gfp_mask, enum zone_stat_item item)
{
	if ((gfp_mask & __GFP_WAIT) && need_resched())
		cond_resched();
	struct zonelist *zonelist = &contig_page_data.node_zonelists[gfp_zone(gfp_mask)];
	struct page *page = first_zone_block(gfp_mask, 1, zonelist, item);
	if (likely(page))
		return charge_new_block(page, 1, gfp_mask);
	return alloc_slab_slow(gfp_mask, 1, zonelist, item);
}

// The slab's one call site takes this dispatch in line at link time (the
// exported copy serves nobody else).
LINK_INLINE_BEGIN
KAPI __link_inline struct page *alloc_slab_block(gfp_t gfp_mask, unsigned int order, enum zone_stat_item item)
{
	// A slab's block is never high memory (new_slab refuses the bit) nor
	// movable (new_slab keeps only what a slab may ask): with both bits
	// known clear the zone, the type and the reclaimable-and-movable test
	// fold to the DMA and reclaimable bits alone.
	gfp_mask &= ~(__GFP_UBC | __GFP_HIGHMEM | __GFP_MOVABLE);
	if (order == 0 && !(gfp_mask & __GFP_ZERO))
		return alloc_slab_single(gfp_mask, item);
	if (order == 1)
		return alloc_slab_order1(gfp_mask, item);
	return alloc_slab_pages(gfp_mask, order, item);
}
LINK_INLINE_END

KAPI unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order)
{
	// Callers get a kernel address, so high memory cannot be theirs.
	if (order >= MAX_ORDER)
		return 0;
	struct page *page = alloc_pages(gfp_mask & ~__GFP_HIGHMEM, order);
	if (!page)
		return 0;
	// Without the high-memory bit the zone list holds only directly
	// mapped zones (the movable one too needs that bit).
	return (unsigned long)lowmem_page_address(page);
}

KAPI unsigned long get_zeroed_page(gfp_t gfp_mask) { return __get_free_pages(gfp_mask | __GFP_ZERO, 0); }

KAPI void __free_pages(struct page *page, unsigned int order)
{
	// A block whose count is already 0 is free or was never handed out:
	// decrementing would hide a double free until the lists are corrupt.
	if (unlikely(atomic_read(&page->_count) <= 0)) {
		report_bad_page(page);
		return;
	}
	if (put_page_testzero(page)) {
		if (order == 0)
			free_hot_cold_page(page, 0);
		else if (order == 1)
			free_block_order1(page);
		else
			__free_pages_ok(page, order);
	}
}

// Drops the slab's use of its block: whether the pages are to be freed.
static __always_inline bool put_slab_use(struct page *page, unsigned int order, enum zone_stat_item item)
{
	if (unlikely(atomic_read(&page->_count) <= 0)) {
		report_bad_page(page);
		drop_block_stat(page, order, item);
		return false;
	}
	if (likely(put_page_testzero(page)))
		return true;
	// Someone else's use keeps the pages, no longer the slab's.
	drop_block_stat(page, order, item);
	return false;
}

static noinline void free_slab_single(struct page *page, enum zone_stat_item item)
{
	if (put_slab_use(page, 0, item))
		free_hot_cold_page(page, 0, item);
}

static noinline void free_slab_pages(struct page *page, unsigned int order, enum zone_stat_item item)
{
	if (put_slab_use(page, order, item))
		free_block(page, order, item, true);
}

// Order 1 with the order a constant, in one frame with the slab's use
// dropped: the page checks and the compound undoing are fixed-length loops
// and the first merge step needs no register for the order.
static noinline void free_slab_order1(struct page *page, enum zone_stat_item item)
{
	if (put_slab_use(page, 1, item))
		free_block(page, 1, item, true);
}

KAPI void free_slab_block(struct page *page, unsigned int order, enum zone_stat_item item)
{
	if (order == 0)
		free_slab_single(page, item);
	else if (order == 1)
		free_slab_order1(page, item);
	else
		free_slab_pages(page, order, item);
}

KAPI void free_pages(unsigned long addr, unsigned int order)
{
	if (addr != 0)
		__free_pages(virt_to_page(addr), order);
}

// ---- Page-block isolation ----

KAPI int set_migratetype_isolate(struct page *page)
{
	struct zone *zone = page_zone(page);
	int ret = -EBUSY;
	{
		SpinIrqSaveGuard guard(&zone->lock);
		if (!page_group_by_mobility_disabled && get_pageblock_migratetype(page) == MIGRATE_MOVABLE) {
			set_pageblock_migratetype(page, MIGRATE_ISOLATE);
			move_freepages_block(zone, page, MIGRATE_ISOLATE);
			ret = 0;
		}
	}
	if (!ret)
		drain_all_local_pages();
	return ret;
}

KAPI void unset_migratetype_isolate(struct page *page)
{
	struct zone *zone = page_zone(page);
	SpinIrqSaveGuard guard(&zone->lock);
	if (!page_group_by_mobility_disabled && get_pageblock_migratetype(page) == MIGRATE_ISOLATE) {
		set_pageblock_migratetype(page, MIGRATE_MOVABLE);
		move_freepages_block(zone, page, MIGRATE_MOVABLE);
	}
}

// ---- Zone lists, watermarks, reserves ----

static void build_zonelists(struct pglist_data *pgdat)
{
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zonelist *zl = &pgdat->node_zonelists[i];
		int j = 0;
		for (int k = i; k >= 0; k--)
			if (populated_zone(&pgdat->node_zones[k]))
				zl->zones[j++] = &pgdat->node_zones[k];
		zl->zones[j] = nullptr;
		zl->zlcache_ptr = nullptr;
	}
}

static unsigned int nr_free_zone_pages(int offset)
{
	unsigned int sum = 0;
	for (struct zone **z = contig_page_data.node_zonelists[offset].zones; *z; z++) {
		unsigned long size = (*z)->present_pages;
		unsigned long high = (*z)->pages_high;
		if (size > high)
			sum += (unsigned int)(size - high);
	}
	return sum;
}

KAPI unsigned int nr_free_buffer_pages(void) { return nr_free_zone_pages(ZONE_NORMAL); }
KAPI unsigned int nr_free_pagecache_pages(void) { return nr_free_zone_pages(ZONE_MOVABLE); }

KAPI unsigned long nr_free_lowpages(void)
{
	// Per-CPU deltas not yet folded in can leave the counter below zero.
	long free = zone_page_state(&contig_page_data.node_zones[ZONE_NORMAL], NR_FREE_PAGES);
	return free > 0 ? (unsigned long)free : 0;
}

KAPI void si_meminfo(struct sysinfo *val)
{
	long free = global_page_state(NR_FREE_PAGES);
	val->totalram = totalram_pages;
	val->sharedram = 0;
	val->freeram = free > 0 ? (unsigned long)free : 0;
	val->bufferram = nr_blockdev_pages();
	val->totalhigh = totalhigh_pages;
	val->freehigh = nr_free_highpages();
	val->mem_unit = PAGE_SIZE;
}

KAPI void build_all_zonelists(void)
{
	// Later rebuilds need every CPU stopped; until memory hot-add exists
	// the lists are built once, during boot.
	build_zonelists(&contig_page_data);
	if (system_state == SYSTEM_BOOTING)
		cpuset_init_current_mems_allowed();
	vm_total_pages = nr_free_pagecache_pages();
	page_group_by_mobility_disabled = vm_total_pages < pageblock_nr_pages * MIGRATE_TYPES;
	printk("Built %i zonelists in %s order, mobility grouping %s.  Total pages: %ld\n", 1,
	       zonelist_order_name[current_zonelist_order], page_group_by_mobility_disabled ? "off" : "on",
	       (long)vm_total_pages);
}

static void calculate_totalreserve_pages(void)
{
	unsigned long reserve_pages = 0;
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = &contig_page_data.node_zones[i];
		unsigned long max = 0;
		for (int j = i; j < MAX_NR_ZONES; j++)
			if (zone->lowmem_reserve[j] > max)
				max = zone->lowmem_reserve[j];
		max += zone->pages_high;
		if (max > zone->present_pages)
			max = zone->present_pages;
		reserve_pages += max;
	}
	totalreserve_pages = reserve_pages;
}

KAPI void setup_per_zone_lowmem_reserve(void)
{
	unsigned long present[MAX_NR_ZONES], reserve[MAX_NR_ZONES][MAX_NR_ZONES] = {};
	int ratio[MAX_NR_ZONES - 1];
	for (int i = 0; i < MAX_NR_ZONES; i++)
		present[i] = contig_page_data.node_zones[i].present_pages;
	for (int i = 0; i < MAX_NR_ZONES - 1; i++) {
		if (sysctl_lowmem_reserve_ratio[i] < 1)
			sysctl_lowmem_reserve_ratio[i] = 1;
		ratio[i] = sysctl_lowmem_reserve_ratio[i];
	}
	mm_sizing::lowmem_reserves(present, MAX_NR_ZONES, ratio, reserve);
	// The allocator's first pass leaves out the reserve of a zone against
	// its own class.
	for (int k = 0; k < MAX_NR_ZONES; k++)
		BUG_ON(reserve[k][k] != 0);
	for (int k = 0; k < MAX_NR_ZONES; k++)
		for (int j = k; j < MAX_NR_ZONES; j++)
			contig_page_data.node_zones[k].lowmem_reserve[j] = reserve[k][j];
	calculate_totalreserve_pages();
}

// Keeps pages_min worth of page blocks as Reserve, so high-order atomic
// allocations find contiguous memory after fragmentation.
static void setup_zone_migrate_reserve(struct zone *zone)
{
	unsigned long start_pfn = zone->zone_start_pfn;
	unsigned long end_pfn = start_pfn + zone->spanned_pages;
	long reserve = (long)((zone->pages_min + pageblock_nr_pages - 1) >> pageblock_order);

	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
		if (!pfn_valid(pfn))
			continue;
		struct page *page = pfn_to_page(pfn);
		if (PageReserved(page))
			continue;
		int block_migratetype = get_pageblock_migratetype(page);
		if (reserve > 0 && block_migratetype == MIGRATE_RESERVE) {
			reserve--;
			continue;
		}
		if (reserve > 0 && block_migratetype == MIGRATE_MOVABLE) {
			set_pageblock_migratetype(page, MIGRATE_RESERVE);
			move_freepages_block(zone, page, MIGRATE_RESERVE);
			reserve--;
			continue;
		}
		if (block_migratetype == MIGRATE_RESERVE) {
			set_pageblock_migratetype(page, MIGRATE_MOVABLE);
			move_freepages_block(zone, page, MIGRATE_MOVABLE);
		}
	}
}

KAPI void setup_per_zone_pages_min(void)
{
	unsigned long pages_min = (unsigned long)min_free_kbytes >> (PAGE_SHIFT - 10);
	unsigned long lowmem_pages = 0;
	for (int i = 0; i < MAX_NR_ZONES; i++)
		if (!is_highmem_idx(i))
			lowmem_pages += contig_page_data.node_zones[i].present_pages;

	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = &contig_page_data.node_zones[i];
		SpinIrqSaveGuard lru_guard(&zone->lru_lock);
		mm_sizing::watermarks w =
			mm_sizing::zone_watermarks(pages_min, zone->present_pages, lowmem_pages, is_highmem_idx(i));
		zone->pages_min = w.min;
		zone->pages_low = w.low;
		zone->pages_high = w.high;
		SpinGuard guard(&zone->lock);
		setup_zone_migrate_reserve(zone);
	}
	calculate_totalreserve_pages();
}

static int __init init_per_zone_pages_min(void)
{
	unsigned long lowmem_kbytes = nr_free_buffer_pages() * (PAGE_SIZE >> 10);
	min_free_kbytes = (int)int_sqrt(lowmem_kbytes * 16);
	if (min_free_kbytes < 128)
		min_free_kbytes = 128;
	if (min_free_kbytes > 65536)
		min_free_kbytes = 65536;
	setup_per_zone_pages_min();
	setup_per_zone_lowmem_reserve();
	return 0;
}
module_init(init_per_zone_pages_min);

KAPI int zone_batchsize(struct zone *zone) { return mm_sizing::zone_batch(zone->present_pages); }

KAPI void setup_pageset(struct per_cpu_pageset *p, unsigned long batch)
{
	memset(p, 0, sizeof(*p));
	mm_sizing::pcp_sizes s = mm_sizing::pageset_sizes(batch);
	p->pcp[0].high = s.hot_high;
	p->pcp[0].batch = s.hot_batch;
	INIT_LIST_HEAD(&p->pcp[0].list);
	p->pcp[1].high = s.cold_high;
	p->pcp[1].batch = s.cold_batch;
	INIT_LIST_HEAD(&p->pcp[1].list);
}

KAPI void setup_pagelist_highmark(struct per_cpu_pageset *p, unsigned long high)
{
	p->pcp[0].high = (int)high;
	p->pcp[0].batch = mm_sizing::highmark_batch(high);
}

// ---- Tunables ----

// A refused write changes nothing and reports the refusal. The minimum 0
// is kept: a negative amount reads as a huge one, every zone's watermark
// goes past its memory, and the next allocations kill all they can.
KAPI int min_free_kbytes_sysctl_handler(struct ctl_table *table, int write, struct file *file, void *buffer,
					size_t *length, loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, file, buffer, length, ppos);
	if (write && !ret)
		setup_per_zone_pages_min();
	return ret;
}

KAPI int lowmem_reserve_ratio_sysctl_handler(struct ctl_table *table, int write, struct file *file, void *buffer,
					     size_t *length, loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, file, buffer, length, ppos);
	setup_per_zone_lowmem_reserve();
	return ret;
}

KAPI int percpu_pagelist_fraction_sysctl_handler(struct ctl_table *table, int write, struct file *file,
						 void *buffer, size_t *length, loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, file, buffer, length, ppos);
	// A write that stores no number (empty, not numeric) leaves the boot
	// value 0, which keeps the batch-sized high marks: nothing to divide.
	if (!write || ret || !percpu_pagelist_fraction)
		return ret;
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = &contig_page_data.node_zones[i];
		unsigned long high = zone->present_pages / (unsigned long)percpu_pagelist_fraction;
		int cpu;
		for_each_online_cpu(cpu)
			setup_pagelist_highmark(&zone->pageset[cpu], high);
	}
	return 0;
}

// ---- Reports ----

KAPI void show_free_areas(void)
{
	struct pglist_data *pgdat = &contig_page_data;
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = &pgdat->node_zones[i];
		if (!populated_zone(zone))
			continue;
		printk("%s per-cpu:\n", zone->name);
		int cpu;
		for_each_cpu_mask(cpu, cpu_online_map) {
			struct per_cpu_pageset *p = &zone->pageset[cpu];
			printk("CPU %4d: Hot: hi:%5d, btch:%4d usd:%4d   Cold: hi:%5d, btch:%4d usd:%4d\n", cpu,
			       p->pcp[0].high, p->pcp[0].batch, p->pcp[0].count, p->pcp[1].high, p->pcp[1].batch,
			       p->pcp[1].count);
		}
	}

	printk("Active:%lu inactive:%lu dirty:%lu writeback:%lu unstable:%lu\n"
	       " free:%lu slab:%lu mapped:%lu pagetables:%lu bounce:%lu\n",
	       global_page_state(NR_ACTIVE), global_page_state(NR_INACTIVE), global_page_state(NR_FILE_DIRTY),
	       global_page_state(NR_WRITEBACK), global_page_state(NR_UNSTABLE_NFS), global_page_state(NR_FREE_PAGES),
	       global_page_state(NR_SLAB_RECLAIMABLE) + global_page_state(NR_SLAB_UNRECLAIMABLE),
	       global_page_state(NR_FILE_MAPPED), global_page_state(NR_PAGETABLE), global_page_state(NR_BOUNCE));

	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = &pgdat->node_zones[i];
		if (!populated_zone(zone))
			continue;
		printk("%s free:%lukB min:%lukB low:%lukB high:%lukB active:%lukB inactive:%lukB present:%lukB"
		       " pages_scanned:%lu all_unreclaimable? %s\n",
		       zone->name, zone_page_state(zone, NR_FREE_PAGES) * 4, zone->pages_min * 4, zone->pages_low * 4,
		       zone->pages_high * 4, zone_page_state(zone, NR_ACTIVE) * 4,
		       zone_page_state(zone, NR_INACTIVE) * 4, zone->present_pages * 4, zone->pages_scanned,
		       test_bit(ZONE_ALL_UNRECLAIMABLE, &zone->flags) ? "yes" : "no");
		printk("lowmem_reserve[]:");
		for (int j = 0; j < MAX_NR_ZONES; j++)
			printk(" %lu", zone->lowmem_reserve[j]);
		printk("\n");
	}

	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = &pgdat->node_zones[i];
		if (!populated_zone(zone))
			continue;
		unsigned long nr[MAX_ORDER], total = 0;
		printk("%s: ", zone->name);
		{
			SpinIrqSaveGuard guard(&zone->lock);
			for (int order = 0; order < MAX_ORDER; order++) {
				nr[order] = zone->free_area[order].nr_free;
				total += nr[order] << order;
			}
		}
		for (int order = 0; order < MAX_ORDER; order++)
			printk("%lu*%lukB ", nr[order], 4UL << order);
		printk("= %lukB\n", total * 4);
	}
	show_swap_cache_info();
}

// ---- CPU hot-unplug ----

static int page_alloc_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu)
{
	if (action == 7 || action == 0x17) { // CPU_DEAD, CPU_DEAD_FROZEN
		unsigned long flags;
		local_irq_save(flags);
		__drain_pages((unsigned int)(unsigned long)hcpu);
		int cpu = (int)(unsigned long)hcpu;
		vm_events_fold_cpu(cpu);
		refresh_cpu_vm_stats(cpu);
		local_irq_restore(flags);
	}
	return 1; // NOTIFY_OK
}

static struct notifier_block page_alloc_cpu_nb = { page_alloc_cpu_notify, nullptr, 0 };

KAPI void __init page_alloc_init(void)
{
	register_cpu_notifier(&page_alloc_cpu_nb);
}
