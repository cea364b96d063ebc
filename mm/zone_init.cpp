// Boot-time construction of the node and its zones: the active frame ranges
// the architecture registers, zone boundaries (with the optional Movable
// zone), the page-record array, page-block bitmaps, bit-wait tables, free
// lists and per-CPU lists; the hand-over of boot frames to the buddy
// allocator, and the sizing of the kernel's large hash tables.
#include <kavix/mm.h>
#include <kavix/mm_sizing.h>
#include <kavix/bootmem.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/init.h>
#include <kavix/cmdline.h>
#include <kavix/errno.h>
#include <kavix/sort.h>
#include <kavix/string.h>
#include <kavix/wait.h>
#include <asm/bug.h>

// Also sizes the local array in zone_absent_pages_in_node, which may have to hold the whole table.
#define MAX_ACTIVE_REGIONS 256

// A half-open range of page frames on one node: 0 to 160 stands for frames 0 through 159, and end
// minus start is its size.
struct node_active_region {
	unsigned long start_pfn;
	unsigned long end_pfn; // first frame beyond
	int nid;
};

// This table and the other __initdata below are discarded once boot is over, so only __init code
// may use them.
static struct node_active_region early_node_map[MAX_ACTIVE_REGIONS] __initdata;
static int nr_nodemap_entries __initdata;
static unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES] __initdata;
static unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES] __initdata;
static unsigned long required_kernelcore __initdata;
static unsigned long required_movablecore __initdata;
// The first frame of the Movable zone on each node; 0 means that the node has none.
static unsigned long zone_movable_pfn[MAX_NUMNODES] __initdata;
static unsigned long dma_reserve __initdata;

// Index of the zone whose upper part is given to Movable, set by find_usable_zone_for_movable.
int movable_zone;
// Totals of present pages less their bookkeeping, the first without high memory.
// alloc_large_system_hash sizes its tables from them, so they must be complete by then.
unsigned long nr_kernel_pages, nr_all_pages;

// A nid equal to the number of nodes matches every node.
static bool nid_matches(int entry_nid, int nid) { return nid == MAX_NUMNODES || entry_nid == nid; }

// Records a range of memory, merging it into the first entry of the same node that it fits. Only
// that entry changes: with 0-100 and 200-300 known, adding 100-200 gives 0-200 and 200-300, still
// two entries.
KAPI void __init add_active_range(unsigned int nid, unsigned long start_pfn, unsigned long end_pfn)
{
	printk(KERN_DEBUG "Entering add_active_range(%d, %lu, %lu) %d entries of %d used\n", nid, start_pfn, end_pfn,
	       nr_nodemap_entries, MAX_ACTIVE_REGIONS);

	for (int i = 0; i < nr_nodemap_entries; i++) {
		struct node_active_region *r = &early_node_map[i];
		if (r->nid != (int)nid)
			continue;
		// Already covered, so registering the same range twice has no effect.
		if (start_pfn >= r->start_pfn && end_pfn <= r->end_pfn)
			return;
		// Extends the entry upward. A range that merely touches its end counts too: 0-100 and then
		// 100-200 become 0-200.
		if (start_pfn <= r->end_pfn && end_pfn > r->end_pfn) {
			r->end_pfn = end_pfn;
			return;
		}
		// Extends the entry downward: 100-200 and then 50-100 become 50-200.
		if (start_pfn < r->end_pfn && end_pfn >= r->start_pfn) {
			r->start_pfn = start_pfn;
			return;
		}
	}
	// With the table full the range is dropped, and the zones are built as if that memory did not
	// exist.
	if (nr_nodemap_entries >= MAX_ACTIVE_REGIONS) {
		printk(KERN_CRIT "More than %d memory regions, truncating\n", MAX_ACTIVE_REGIONS);
		return;
	}
	early_node_map[nr_nodemap_entries].nid = (int)nid;
	early_node_map[nr_nodemap_entries].start_pfn = start_pfn;
	early_node_map[nr_nodemap_entries].end_pfn = end_pfn;
	nr_nodemap_entries++;
}

// Finds the entry by its exact end frame and changes the first match only. If no entry ends at
// old_end_pfn, nothing happens.
KAPI void __init shrink_active_range(unsigned int nid, unsigned long old_end_pfn, unsigned long new_end_pfn)
{
	for (int i = 0; i < nr_nodemap_entries; i++)
		if (early_node_map[i].nid == (int)nid && early_node_map[i].end_pfn == old_end_pfn) {
			early_node_map[i].end_pfn = new_end_pfn;
			break;
		}
}

KAPI void __init remove_all_active_ranges(void)
{
	memset(early_node_map, 0, sizeof(early_node_map));
	nr_nodemap_entries = 0;
	memset(zone_movable_pfn, 0, sizeof(zone_movable_pfn));
}

// Compares instead of subtracting, because the difference of two unsigned longs may not fit the
// int that sort() expects.
static int __init cmp_node_active_region(const void *a, const void *b)
{
	const struct node_active_region *ra = (const struct node_active_region *)a;
	const struct node_active_region *rb = (const struct node_active_region *)b;
	if (ra->start_pfn > rb->start_pfn)
		return 1;
	if (ra->start_pfn < rb->start_pfn)
		return -1;
	return 0;
}

// find_zone_movable_pfns_for_nodes hands out kernel memory in table order, so the table must run
// from low to high frames by then.
static void __init sort_node_map(void)
{
	sort(early_node_map, (size_t)nr_nodemap_entries, sizeof(struct node_active_region), cmp_node_active_region,
	     nullptr);
}

static unsigned long __init find_min_pfn_for_node(int nid)
{
	// The highest value serves as the mark for "nothing found". A node without ranges gets a
	// warning and start frame 0.
	unsigned long min_pfn = ~0UL;
	for (int i = 0; i < nr_nodemap_entries; i++)
		if (nid_matches(early_node_map[i].nid, nid) && early_node_map[i].start_pfn < min_pfn)
			min_pfn = early_node_map[i].start_pfn;
	if (min_pfn == ~0UL) {
		printk(KERN_WARNING "Could not find start_pfn for node %lu\n", (unsigned long)nid);
		return 0;
	}
	return min_pfn;
}

KAPI unsigned long __init find_min_pfn_with_active_regions(void) { return find_min_pfn_for_node(MAX_NUMNODES); }

KAPI unsigned long __init find_max_pfn_with_active_regions(void)
{
	unsigned long highest = 0;
	for (int i = 0; i < nr_nodemap_entries; i++)
		if (early_node_map[i].end_pfn > highest)
			highest = early_node_map[i].end_pfn;
	return highest;
}

// A frame in no registered range, such as one in a hole, is reported as belonging to node 0.
KAPI int __init early_pfn_to_nid(unsigned long pfn)
{
	for (int i = 0; i < nr_nodemap_entries; i++)
		if (pfn >= early_node_map[i].start_pfn && pfn < early_node_map[i].end_pfn)
			return early_node_map[i].nid;
	return 0;
}

// Gives the registered memory below low_limit to the boot allocator. A range across the limit is
// cut: with 0-300000 and a limit of 225280, the first 225280 frames are freed. Frame numbers are
// turned into byte addresses and lengths for the call.
KAPI void __init free_bootmem_with_active_regions(int nid, unsigned long low_limit)
{
	for (int i = 0; i < nr_nodemap_entries; i++) {
		struct node_active_region *r = &early_node_map[i];
		if (!nid_matches(r->nid, nid) || r->start_pfn >= low_limit)
			continue;
		unsigned long end = min(r->end_pfn, low_limit);
		free_bootmem_node(NODE_DATA(r->nid), r->start_pfn << PAGE_SHIFT, (end - r->start_pfn) << PAGE_SHIFT);
	}
}

KAPI void __init set_dma_reserve(unsigned long new_dma_reserve) { dma_reserve = new_dma_reserve; }

// Returns the span from the lowest start to the highest end, holes included. A node without ranges
// yields 0 and 0, an empty span.
static void __init get_pfn_range_for_nid(int nid, unsigned long *start_pfn, unsigned long *end_pfn)
{
	*start_pfn = ~0UL;
	*end_pfn = 0;
	for (int i = 0; i < nr_nodemap_entries; i++) {
		if (!nid_matches(early_node_map[i].nid, nid))
			continue;
		*start_pfn = min(*start_pfn, early_node_map[i].start_pfn);
		*end_pfn = max(*end_pfn, early_node_map[i].end_pfn);
	}
	if (*start_pfn == ~0UL)
		*start_pfn = 0;
}

// Clips a zone's range to the node and carves the Movable zone out.
static void __init zone_range_in_node(int nid, int zone_type, unsigned long *zone_start, unsigned long *zone_end)
{
	unsigned long node_start, node_end;
	get_pfn_range_for_nid(nid, &node_start, &node_end);
	*zone_start = arch_zone_lowest_possible_pfn[zone_type];
	*zone_end = arch_zone_highest_possible_pfn[zone_type];

	// Say HighMem is 225280-262144 and Movable begins at 240640. HighMem then ends at 240640 and
	// Movable takes 240640-262144. A zone lying wholly above the Movable start becomes empty.
	if (zone_movable_pfn[nid]) {
		if (zone_type == ZONE_MOVABLE) {
			*zone_start = zone_movable_pfn[nid];
			*zone_end = min(node_end, arch_zone_highest_possible_pfn[movable_zone]);
		} else if (*zone_start < zone_movable_pfn[nid] && *zone_end > zone_movable_pfn[nid]) {
			*zone_end = zone_movable_pfn[nid];
		} else if (*zone_start >= zone_movable_pfn[nid]) {
			*zone_start = *zone_end;
		}
	}
	*zone_end = min(*zone_end, node_end);
	*zone_start = max(*zone_start, node_start);
	// Keeps the start from passing the end, as when a zone lies outside the node or rounding has
	// pushed the Movable start beyond memory. Callers subtract the two unsigned values, which
	// would otherwise wrap to a huge size.
	if (*zone_end < *zone_start)
		*zone_start = *zone_end;
}

static unsigned long __init zone_spanned_pages_in_node(int nid, int zone_type)
{
	unsigned long s, e;
	zone_range_in_node(nid, zone_type, &s, &e);
	return e - s;
}

// Counts the frames of the zone's range that no active range covers. Spanned minus absent pages is
// what the zone really has.
static unsigned long __init zone_absent_pages_in_node(int nid, int zone_type)
{
	unsigned long s, e;
	zone_range_in_node(nid, zone_type, &s, &e);
	mm_sizing::pfn_range ranges[MAX_ACTIVE_REGIONS];
	int n = 0;
	for (int i = 0; i < nr_nodemap_entries; i++)
		if (nid_matches(early_node_map[i].nid, nid))
			ranges[n++] = { early_node_map[i].start_pfn, early_node_map[i].end_pfn };
	return mm_sizing::absent_pages_in_range(ranges, n, s, e);
}

// Spanned pages include the holes and present pages do not: a node spanning 1000 frames with 96 in
// holes has 904 present.
static void __init calculate_node_totalpages(struct pglist_data *pgdat)
{
	unsigned long totalpages = 0, realtotalpages;
	for (int i = 0; i < MAX_NR_ZONES; i++)
		totalpages += zone_spanned_pages_in_node(pgdat->node_id, i);
	pgdat->node_spanned_pages = totalpages;
	realtotalpages = totalpages;
	for (int i = 0; i < MAX_NR_ZONES; i++)
		realtotalpages -= zone_absent_pages_in_node(pgdat->node_id, i);
	pgdat->node_present_pages = realtotalpages;
	printk(KERN_DEBUG "On node %d totalpages: %lu\n", pgdat->node_id, realtotalpages);
}

// Records for whole 1024-frame blocks, so every buddy of a free block has one.
static void __init alloc_node_mem_map(struct pglist_data *pgdat)
{
	// An empty node needs no records, and a map that has already been set is kept.
	if (!pgdat->node_spanned_pages || pgdat->node_mem_map)
		return;
	// For a node starting at frame 1500 and spanning 3000, the range 1500-4500 widens to
	// 1024-5120. That makes 4096 records, and node_mem_map points 476 records into the array, at
	// frame 1500.
	unsigned long start = pgdat->node_start_pfn & ~(MAX_ORDER_NR_PAGES - 1);
	unsigned long end = pgdat->node_start_pfn + pgdat->node_spanned_pages;
	end = ALIGN(end, MAX_ORDER_NR_PAGES);
	unsigned long size = (end - start) * sizeof(struct page);
	struct page *map = (struct page *)__alloc_bootmem_node(pgdat, size, SMP_CACHE_BYTES, 0x1000000UL);
	pgdat->node_mem_map = map + (pgdat->node_start_pfn - start);
	// Shifted so that a frame number is the index: mem_map[pfn] is the record of pfn. The pointer
	// itself may lie before the array and is meaningful only with the frame numbers covered above.
	mem_map = pgdat->node_mem_map - pgdat->node_start_pfn;
}

static int __init zone_wait_table_init(struct zone *zone, unsigned long zone_size_pages)
{
	zone->wait_table_hash_nr_entries = mm_sizing::wait_table_entries(zone_size_pages);
	// The lowest set bit is the base-2 logarithm only for a power of two, which the entry count
	// must therefore be: 4096 entries give 12 bits.
	zone->wait_table_bits = (unsigned long)__ffs(zone->wait_table_hash_nr_entries);
	// Only boot builds zones here; hot-added ones would take vmalloc.
	size_t alloc_size = zone->wait_table_hash_nr_entries * sizeof(wait_queue_head_t);
	// This form returns null on failure instead of panicking. The error goes up through
	// init_currently_empty_zone to the BUG_ON in free_area_init_core.
	zone->wait_table = (wait_queue_head_t *)__alloc_bootmem_nopanic(alloc_size, SMP_CACHE_BYTES, 0x1000000UL);
	if (!zone->wait_table)
		return -ENOMEM;
	for (unsigned long i = 0; i < zone->wait_table_hash_nr_entries; ++i)
		init_waitqueue_head(zone->wait_table + i);
	return 0;
}

// Before the zone is in use: nothing else can reach its lists yet.
static __no_lock_analysis void __init zone_init_free_lists(struct zone *zone)
{
	for (int order = 0; order < MAX_ORDER; order++) {
		for (int t = 0; t < MIGRATE_TYPES; t++)
			INIT_LIST_HEAD(&zone->free_area[order].free_list[t]);
		zone->free_area[order].nr_free = 0;
	}
}

// Every frame starts reserved; frames reach the allocator only through the
// boot allocator's hand-over and the architecture's release of high memory.
static void __init memmap_init_zone(unsigned long size, int nid, int zone, unsigned long start_pfn)
{
	unsigned long end_pfn = start_pfn + size;
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn++) {
		struct page *page = pfn_to_page(pfn);
		// Cleared first, because the zone link and the Reserved bit set below are both kept in the
		// flags.
		page->flags = 0;
		set_page_links(page, zone);
		init_page_count(page);
		reset_page_mapcount(page);
		__SetPageReserved(page);
		// The second frame of a block marks it Movable and the later frames repeat that. This
		// writes to the zone's block bitmap, which must therefore be allocated before this
		// function runs.
		if ((pfn & (pageblock_nr_pages - 1)) == 0)
			; // a block of which the zone holds only its first frame stays Unmovable
		else
			set_pageblock_migratetype(page, MIGRATE_MOVABLE);
		INIT_LIST_HEAD(&page->lru);
	}
}

static int __init init_currently_empty_zone(struct zone *zone, unsigned long zone_start_pfn, unsigned long size)
{
	struct pglist_data *pgdat = zone->zone_pgdat;
	int ret = zone_wait_table_init(zone, size);
	if (ret)
		return ret;
	// Zones are set up in rising order and empty ones do not get here, so the count ends as the
	// index of the highest zone with frames plus one. Empty zones below it are included.
	pgdat->nr_zones = zone_idx(zone) + 1;
	zone->zone_start_pfn = zone_start_pfn;
	memmap_init_zone(size, pgdat->node_id, zone_idx(zone), zone_start_pfn);
	zone_init_free_lists(zone);
	return 0;
}

static void __init zone_pcp_init(struct zone *zone)
{
	int batch = zone_batchsize(zone);
	// Covers all possible CPUs, not just those online now, so a CPU that comes up later finds its
	// lists set up.
	for (int cpu = 0; cpu < NR_CPUS; cpu++)
		setup_pageset(&zone->pageset[cpu], (unsigned long)batch);
	if (zone->present_pages)
		printk(KERN_DEBUG "  %s zone: %lu pages, LIFO batch:%lu\n", zone->name, zone->present_pages,
		       (unsigned long)batch);
}

// Fills in each zone of the node. Empty zones get their locks, lists and zeroed counters too, so
// code that walks all zones can read them; they get no bitmap or wait table.
static void __init free_area_init_core(struct pglist_data *pgdat)
{
	int nid = pgdat->node_id;
	unsigned long zone_start_pfn = pgdat->node_start_pfn;

	pgdat->nr_zones = 0;
	init_waitqueue_head(&pgdat->kswapd_wait);
	pgdat->kswapd_max_order = 0;

	for (int j = 0; j < MAX_NR_ZONES; j++) {
		struct zone *zone = pgdat->node_zones + j;
		unsigned long size = zone_spanned_pages_in_node(nid, j);
		unsigned long realsize = size - zone_absent_pages_in_node(nid, j);
		// The cost of the zone's page records, reckoned over its whole span: 4096 frames with
		// 32-byte records and 4 KB pages take 32 pages. Holes have records too, hence size and not
		// realsize.
		unsigned long memmap_pages = (size * sizeof(struct page)) >> PAGE_SHIFT;

		// A zone with large holes may have fewer pages than its records need. Subtracting would
		// then wrap below zero, so the figure is left alone and a warning printed.
		if (realsize >= memmap_pages) {
			realsize -= memmap_pages;
			printk(KERN_DEBUG "  %s zone: %lu pages used for memmap\n", zone_names[j], memmap_pages);
		} else {
			printk(KERN_WARNING "  %s zone: %lu pages exceeds realsize %lu\n", zone_names[j], memmap_pages,
			       realsize);
		}
		// The comparison keeps the unsigned subtraction from wrapping when the reserve is larger
		// than what is left of the zone.
		if (j == ZONE_DMA && realsize > dma_reserve) {
			realsize -= dma_reserve;
			printk(KERN_DEBUG "  %s zone: %lu pages reserved\n", zone_names[0], dma_reserve);
		}

		if (!is_highmem_idx(j))
			nr_kernel_pages += realsize;
		nr_all_pages += realsize;

		zone->spanned_pages = size;
		// Set before zone_pcp_init, which works out the batch size from the zone and prints this
		// figure.
		zone->present_pages = realsize;
		zone->name = zone_names[j];
		spin_lock_init(&zone->lock);
		spin_lock_init(&zone->lru_lock);
		zone->zone_pgdat = pgdat;
		zone->prev_priority = 12;
		zone_pcp_init(zone);
		INIT_LIST_HEAD(&zone->active_list);
		INIT_LIST_HEAD(&zone->inactive_list);
		zone->nr_scan_active = 0;
		zone->nr_scan_inactive = 0;
		for (int k = 0; k < NR_VM_ZONE_STAT_ITEMS; k++)
			atomic_set(&zone->vm_stat[k], 0);
		zone->flags = 0;
		if (!size)
			continue;

		// Allocated before init_currently_empty_zone, which already records block types in it
		// while setting up the page records.
		zone->pageblock_flags =
			(unsigned long *)__alloc_bootmem_node(pgdat, mm_sizing::usemap_bytes(size), SMP_CACHE_BYTES,
							      0x1000000UL);
		int ret = init_currently_empty_zone(zone, zone_start_pfn, size);
		BUG_ON(ret);
		// The zones of the node lie end to end, so the next one with frames starts where this one
		// stops.
		zone_start_pfn += size;
	}
}

// The order matters: the page totals give the size of the record array, and the array must be in
// place before the zones fill in its records.
static void __init free_area_init_node(int nid, struct pglist_data *pgdat, unsigned long node_start_pfn)
{
	pgdat->node_id = nid;
	pgdat->node_start_pfn = node_start_pfn;
	calculate_node_totalpages(pgdat);
	alloc_node_mem_map(pgdat);
	free_area_init_core(pgdat);
}

// The highest zone below Movable that has memory gives the Movable zone.
static void __init find_usable_zone_for_movable(void)
{
	// On a machine without high memory the HighMem range is empty, and the search goes on down to
	// the zone below it.
	for (int zone_index = ZONE_MOVABLE - 1; zone_index >= 0; zone_index--)
		if (arch_zone_highest_possible_pfn[zone_index] > arch_zone_lowest_possible_pfn[zone_index]) {
			movable_zone = zone_index;
			return;
		}
	movable_zone = 0;
}

// Works out where Movable begins by giving the kernel its share from the lowest frames up. A frame
// number of 0 left in movable_pfn means no Movable zone.
static void __init find_zone_movable_pfns_for_nodes(unsigned long *movable_pfn)
{
	unsigned long totalpages = 0;
	for (int i = 0; i < nr_nodemap_entries; i++)
		totalpages += early_node_map[i].end_pfn - early_node_map[i].start_pfn;

	if (required_movablecore) {
		// Rounding a request of all memory or more could wrap past zero.
		if (required_movablecore < totalpages)
			required_movablecore = ALIGN(required_movablecore, pageblock_nr_pages);
		unsigned long corepages = totalpages > required_movablecore ? totalpages - required_movablecore : 0;
		// movablecore is turned into the kernel share it leaves: 65536 of 262144 pages leave
		// 196608 for the kernel. If both options are given, the larger kernel share wins.
		required_kernelcore = max(required_kernelcore, corepages);
	}
	if (!required_kernelcore)
		return;

	find_usable_zone_for_movable();
	unsigned long usable_startpfn = arch_zone_lowest_possible_pfn[movable_zone];
	unsigned long kernelcore_remaining = required_kernelcore;
	int nid = 0;

	// Take ranges 0-160 and 256-262144, Movable allowed from 225280 and a share of 240000. The
	// first range gives 160 pages and the second 225024 below the limit, leaving 14816. Movable
	// begins at 225280 + 14816 = 240096, rounded up to 240640 for blocks of 1024.
	for (int i = 0; i < nr_nodemap_entries && kernelcore_remaining; i++) {
		if (early_node_map[i].nid != nid)
			continue;
		unsigned long start_pfn = max(early_node_map[i].start_pfn, movable_pfn[nid]);
		unsigned long end_pfn = early_node_map[i].end_pfn;
		if (start_pfn >= end_pfn)
			continue;

		// Memory below where Movable may begin is kernel memory regardless.
		if (start_pfn < usable_startpfn) {
			unsigned long kernel_pages = min(end_pfn, usable_startpfn) - start_pfn;
			// Capped at what is left, so the count stops at zero instead of wrapping. A share used
			// up here still sets the Movable start below, at the first usable frame.
			kernelcore_remaining -= min(kernel_pages, kernelcore_remaining);
			if (end_pfn <= usable_startpfn) {
				movable_pfn[nid] = end_pfn;
				continue;
			}
			start_pfn = usable_startpfn;
		}
		unsigned long size_pages = end_pfn - start_pfn;
		if (size_pages > kernelcore_remaining)
			size_pages = kernelcore_remaining;
		movable_pfn[nid] = start_pfn + size_pages;
		kernelcore_remaining -= size_pages;
	}
	// Rounded up so that no page block is split between Movable and the zone below it.
	movable_pfn[nid] = ALIGN(movable_pfn[nid], pageblock_nr_pages);
}

// Builds the zones from the registered ranges, so they must all have been added before.
// max_zone_pfn gives the end frame of each zone, the first one beyond it; its entry for Movable is
// not read.
KAPI void __init free_area_init_nodes(unsigned long *max_zone_pfn)
{
	memset(arch_zone_lowest_possible_pfn, 0, sizeof(arch_zone_lowest_possible_pfn));
	memset(arch_zone_highest_possible_pfn, 0, sizeof(arch_zone_highest_possible_pfn));
	sort_node_map();

	arch_zone_lowest_possible_pfn[0] = find_min_pfn_with_active_regions();
	arch_zone_highest_possible_pfn[0] = max_zone_pfn[0];
	for (int i = 1; i < MAX_NR_ZONES; i++) {
		if (i == ZONE_MOVABLE)
			continue;
		arch_zone_lowest_possible_pfn[i] = arch_zone_highest_possible_pfn[i - 1];
		// A zone whose given end lies below its start becomes empty, and the zone after it still
		// starts at the right frame.
		arch_zone_highest_possible_pfn[i] = max(max_zone_pfn[i], arch_zone_lowest_possible_pfn[i]);
	}
	arch_zone_lowest_possible_pfn[ZONE_MOVABLE] = 0;
	arch_zone_highest_possible_pfn[ZONE_MOVABLE] = 0;

	memset(zone_movable_pfn, 0, sizeof(zone_movable_pfn));
	// Needs the sorted table and the zone limits set above, and must come before the node is
	// built, since zone_range_in_node reads the result.
	find_zone_movable_pfns_for_nodes(zone_movable_pfn);

	printk("Zone PFN ranges:\n");
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		if (i == ZONE_MOVABLE)
			continue;
		printk("  %-8s %8lu -> %8lu\n", zone_names[i], arch_zone_lowest_possible_pfn[i],
		       arch_zone_highest_possible_pfn[i]);
	}
	printk("Movable zone start PFN for each node\n");
	if (zone_movable_pfn[0])
		printk("  Node %d: %lu\n", 0, zone_movable_pfn[0]);
	printk("early_node_map[%d] active PFN ranges\n", nr_nodemap_entries);
	for (int i = 0; i < nr_nodemap_entries; i++)
		printk("  %3d: %8lu -> %8lu\n", early_node_map[i].nid, early_node_map[i].start_pfn,
		       early_node_map[i].end_pfn);

	struct pglist_data *pgdat = NODE_DATA(0);
	free_area_init_node(0, pgdat, find_min_pfn_for_node(0));
}

// A size is bad input, not a kernel fault: one past what a page count holds
// is taken as all memory, with a line saying so.
static int __init cmdline_parse_core(const char *name, char *p, unsigned long *core)
{
	// The option was given without a value.
	if (!p)
		return -EINVAL;
	unsigned long long coremem = memparse(p, &p);
	// Kept in 64 bits so that a size too large for an unsigned long is noticed: with 4 KB pages,
	// 16 TB is 4294967296 pages, and the shift by 32 leaves 1.
	unsigned long long pages = coremem >> PAGE_SHIFT;
	if (pages >> 32) {
		printk(KERN_WARNING "%s: %llu pages is more than memory can hold, taking all of it\n", name, pages);
		pages = ~0UL;
	}
	*core = (unsigned long)pages;
	return 0;
}

static int __init cmdline_parse_kernelcore(char *p) { return cmdline_parse_core("kernelcore", p, &required_kernelcore); }
static int __init cmdline_parse_movablecore(char *p)
{
	return cmdline_parse_core("movablecore", p, &required_movablecore);
}
early_param("kernelcore", cmdline_parse_kernelcore);
early_param("movablecore", cmdline_parse_movablecore);

// ---- Hand-over of boot frames ----

KAPI void __init __free_pages_bootmem(struct page *page, unsigned int order)
{
	// A single page needs no walk over a block: it loses the Reserved mark set by
	// memmap_init_zone, gets one reference, and freeing drops it.
	if (order == 0) {
		__ClearPageReserved(page);
		set_page_count(page, 1);
		__free_page(page);
		return;
	}
	// Goes through 1 << order records, 8 for order 3. Each tail page must be unreserved with a
	// count of zero; only the first page holds the reference that __free_pages then drops.
	for (unsigned int loop = 0; loop < (1U << order); loop++) {
		struct page *p = &page[loop];
		__ClearPageReserved(p);
		set_page_count(p, 0);
	}
	set_page_count(page, 1);
	__free_pages(page, order);
}

// ---- Large hash tables ----

KAPI void *__init alloc_large_system_hash(const char *tablename, unsigned long bucketsize,
					  unsigned long numentries, int scale, int flags, unsigned int *_hash_shift,
					  unsigned int *_hash_mask, unsigned long limit)
{
	unsigned long long max = limit;
	unsigned long log2qty, size;
	void *table = nullptr;

	// Zero entries asks for a size based on memory. scale is the logarithm of the bytes per entry:
	// 225000 kernel pages of 4 KB round up to 225024, a whole number of megabytes, and scale 14
	// makes that 56256 entries, one per 16 KB.
	if (!numentries) {
		numentries = nr_kernel_pages;
		numentries += (1UL << (20 - PAGE_SHIFT)) - 1;
		numentries >>= 20 - PAGE_SHIFT;
		numentries <<= 20 - PAGE_SHIFT;
		if (scale > PAGE_SHIFT)
			numentries >>= (scale - PAGE_SHIFT);
		else
			numentries <<= (PAGE_SHIFT - scale);
		// Small machines still get enough entries to fill one page.
		if (unlikely((numentries * bucketsize) < PAGE_SIZE))
			numentries = PAGE_SIZE / bucketsize;
	}
	if (max == 0) {
		// Without a limit from the caller the table may take a sixteenth of memory: 64 MB of 1 GB,
		// or 8388608 buckets of 8 bytes. The cast comes before the shift because the size in bytes
		// may not fit 32 bits.
		max = ((unsigned long long)nr_all_pages << PAGE_SHIFT) >> 4;
		max /= bucketsize;
	}
	log2qty = mm_sizing::hash_table_log2(numentries, max);

	// Tries again with half the entries after each failure, until a table of one page or less has
	// failed too.
	do {
		size = bucketsize << log2qty;
		if (flags & HASH_EARLY) {
			table = __alloc_bootmem_nopanic(size, SMP_CACHE_BYTES, 0x1000000UL);
		} else {
			unsigned long order = 0;
			while ((PAGE_SIZE << order) < size)
				order++;
			// A size beyond the largest order skips the allocation, leaves table null and so goes
			// round again with a smaller one. The pages are not cleared, so the caller has to set
			// up the buckets.
			if (order < MAX_ORDER)
				table = (void *)__get_free_pages(GFP_ATOMIC, (unsigned)order);
			// Give back the pages beyond the table's end.
			if (table) {
				unsigned long alloc_end = (unsigned long)table + (PAGE_SIZE << order);
				unsigned long used = (unsigned long)table + PAGE_ALIGN(size);
				// Splitting makes each page of the block one that can be freed by itself. A 12 KB
				// table in a 16 KB block of order 2 gives back its last 4 KB page.
				split_page(virt_to_page(table), (unsigned)order);
				while (used < alloc_end) {
					free_page(used);
					used += PAGE_SIZE;
				}
			}
		}
	} while (!table && size > PAGE_SIZE && --log2qty);

	// Callers never get null, so they need not check for it.
	if (!table)
		panic("Failed to allocate %s hash table\n", tablename);

	printk(KERN_INFO "%s hash table entries: %d (order: %d, %lu bytes)\n", tablename, 1 << log2qty,
	       (int)__fls(size) - PAGE_SHIFT, size);
	if (_hash_shift)
		*_hash_shift = (unsigned int)log2qty;
	if (_hash_mask)
		*_hash_mask = (1U << log2qty) - 1;
	return table;
}
