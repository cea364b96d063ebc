// The boot-time memory allocator: one bitmap bit per low-memory frame
// (1 = reserved or allocated), byte-granular allocations that share a
// partly used last page, and the hand-over of every still-free frame (and of
// the bitmap itself) to the buddy allocator at mem_init.
#include <kavix/bootmem.h>
#include <kavix/mm.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/init.h>
#include <kavix/string.h>
#include <kavix/bitops.h>
#include <asm/bug.h>
#include <asm/page.h>

// Hands out physical memory before the buddy allocator runs, tracking each frame as a bit indexed
// from the node's start. Initialisation marks the whole range reserved and links the node into
// bdata_list; freeing ranges then opens them for allocation, and reserving closes them again. The
// allocation wrappers differ in which nodes they try, in the address limit and in whether failure
// panics, but share one core search. That core also keeps the end of the previous allocation in
// last_pos and last_offset, so small requests can be packed. Releasing everything to the buddy
// allocator drops the map, which ends allocation from that node.
#define PFN_UP(x) (((x) + PAGE_SIZE - 1) >> PAGE_SHIFT)
#define PFN_DOWN(x) ((x) >> PAGE_SHIFT)
#define PFN_PHYS(x) ((x) << PAGE_SHIFT)

unsigned long min_low_pfn, max_low_pfn, max_pfn;
bootmem_data_t bootmem_node_data[1];
static LIST_HEAD(bdata_list);

// Pages needed for a bitmap covering that many frames. With 4096-byte pages, 32769 frames take
// 4097 bytes and so 2 pages.
KAPI unsigned long bootmem_bootmap_pages(unsigned long pages)
{
	unsigned long mapsize = (pages + 7) / 8;
	mapsize = (mapsize + ~PAGE_MASK) & PAGE_MASK;
	return mapsize >> PAGE_SHIFT;
}

// Bitmap size in bytes, rounded up to whole longs because the map is scanned and released a word
// at a time.
static unsigned long get_mapsize(bootmem_data_t *bdata)
{
	unsigned long start = PFN_DOWN(bdata->node_boot_start);
	unsigned long mapsize = (bdata->node_low_pfn - start + 7) / 8;
	return ALIGN(mapsize, sizeof(long));
}

// Keeps bdata_list in ascending order of start address, so the wrappers that walk it try the
// lowest node first.
static void link_bootmem(bootmem_data_t *bdata)
{
	bootmem_data_t *ent;
	list_for_each_entry(ent, &bdata_list, list) {
		if (bdata->node_boot_start < ent->node_boot_start) {
			list_add_tail(&bdata->list, &ent->list);
			return;
		}
	}
	list_add_tail(&bdata->list, &bdata_list);
}

// mapstart, start and end are frame numbers, end being exclusive. The map's memory must already be
// reachable through __va, since it is filled here. A caller that later frees a range covering the
// map must reserve those frames again, or an allocation could overwrite it.
static unsigned long __init init_bootmem_core(struct pglist_data *pgdat, unsigned long mapstart,
					      unsigned long start, unsigned long end)
{
	bootmem_data_t *bdata = pgdat->bdata;
	bdata->node_bootmem_map = __va(mapstart << PAGE_SHIFT);
	bdata->node_boot_start = start << PAGE_SHIFT;
	bdata->node_low_pfn = end;
	bdata->last_offset = 0;
	bdata->last_pos = 0;
	bdata->last_success = 0;
	link_bootmem(bdata);

	// Everything starts reserved: the architecture frees the RAM it knows of.
	unsigned long mapsize = get_mapsize(bdata);
	memset(bdata->node_bootmem_map, 0xff, mapsize);
	return mapsize;
}

KAPI unsigned long __init init_bootmem_node(struct pglist_data *pgdat, unsigned long freepfn,
					    unsigned long startpfn, unsigned long endpfn)
{
	if (!pgdat->bdata)
		pgdat->bdata = &bootmem_node_data[0];
	return init_bootmem_core(pgdat, freepfn, startpfn, endpfn);
}

// Covers low memory from frame 0 up to pages; start says just where the bitmap is placed.
KAPI unsigned long __init init_bootmem(unsigned long start, unsigned long pages)
{
	max_low_pfn = pages;
	min_low_pfn = start;
	return init_bootmem_node(NODE_DATA(0), start, 0, pages);
}

static void __init reserve_bootmem_core(bootmem_data_t *bdata, unsigned long addr, unsigned long size)
{
	BUG_ON(!size);
	BUG_ON(PFN_DOWN(addr) >= bdata->node_low_pfn);
	BUG_ON(PFN_UP(addr + size) > bdata->node_low_pfn);

	// Rounds outward, so a partly covered frame is reserved whole. With 4096-byte pages and a node
	// starting at 0, address 0x1800 and size 0x1000 reserve frames 1 and 2, while freeing the same
	// range releases none. Reserving a frame twice is harmless.
	unsigned long sidx = PFN_DOWN(addr - bdata->node_boot_start);
	unsigned long eidx = PFN_UP(addr + size - bdata->node_boot_start);
	for (unsigned long i = sidx; i < eidx; i++)
		__set_bit((int)i, (unsigned long *)bdata->node_bootmem_map);
}

static void __init free_bootmem_core(bootmem_data_t *bdata, unsigned long addr, unsigned long size)
{
	BUG_ON(!size);
	BUG_ON(PFN_DOWN(addr + size) > bdata->node_low_pfn);

	if (addr < bdata->last_success)
		bdata->last_success = addr;

	// Only frames wholly inside the range are freed.
	unsigned long sidx = PFN_UP(addr) - PFN_DOWN(bdata->node_boot_start);
	unsigned long eidx = PFN_DOWN(addr + size - bdata->node_boot_start);
	// Unlike reserving, freeing is strict: a frame whose bit is already clear is a fatal error.
	for (unsigned long i = sidx; i < eidx; i++)
		BUG_ON(!__test_and_clear_bit((int)i, (unsigned long *)bdata->node_bootmem_map));
}

KAPI void __init reserve_bootmem_node(struct pglist_data *pgdat, unsigned long physaddr, unsigned long size)
{
	reserve_bootmem_core(pgdat->bdata, physaddr, size);
}

KAPI void __init reserve_bootmem(unsigned long addr, unsigned long size)
{
	reserve_bootmem_core(NODE_DATA(0)->bdata, addr, size);
}

KAPI void __init free_bootmem_node(struct pglist_data *pgdat, unsigned long physaddr, unsigned long size)
{
	free_bootmem_core(pgdat->bdata, physaddr, size);
}

KAPI void __init free_bootmem(unsigned long addr, unsigned long size)
{
	free_bootmem_core(NODE_DATA(0)->bdata, addr, size);
}

// First fit from the goal (or the last success), rounded to align; objects
// smaller than a page share the previous allocation's last page when they
// directly follow it.
static void *__init __alloc_bootmem_core(bootmem_data_t *bdata, unsigned long size, unsigned long align,
					 unsigned long goal, unsigned long limit)
{
	if (!size) {
		printk("__alloc_bootmem_core(): zero-sized request\n");
		BUG();
	}
	// The mask arithmetic below works just for powers of two.
	BUG_ON(align & (align - 1));

	// The map is null once the node has been handed to the buddy allocator.
	if (!bdata->node_bootmem_map)
		return nullptr;
	if (limit && bdata->node_boot_start >= limit)
		return nullptr;

	unsigned long *map = (unsigned long *)bdata->node_bootmem_map;
	unsigned long end_pfn = bdata->node_low_pfn;
	limit = PFN_DOWN(limit);
	if (limit && end_pfn > limit)
		end_pfn = limit;
	unsigned long eidx = end_pfn - PFN_DOWN(bdata->node_boot_start);

	unsigned long offset = 0;
	if (align && (bdata->node_boot_start & (align - 1UL)) != 0)
		offset = align - (bdata->node_boot_start & (align - 1UL));
	offset = PFN_DOWN(offset);

	unsigned long preferred = 0;
	if (goal && PFN_DOWN(goal) < end_pfn && goal >= bdata->node_boot_start) {
		preferred = goal - bdata->node_boot_start;
		if (bdata->last_success > preferred)
			if (!limit || (limit && limit > bdata->last_success))
				preferred = bdata->last_success;
	}
	preferred = PFN_DOWN(ALIGN(preferred, align)) + offset;

	// Size 5000 with 4096-byte pages needs 2 frames. Alignments below a page still step one frame
	// at a time; an alignment of 16384 steps four.
	unsigned long areasize = (size + PAGE_SIZE - 1) / PAGE_SIZE;
	unsigned long incr = align >> PAGE_SHIFT ? align >> PAGE_SHIFT : 1;
	unsigned long i, start = 0;

restart_scan:
	for (i = preferred; i < eidx;) {
		i = find_next_zero_bit(map, eidx, i);
		i = ALIGN(i, incr);
		if (i >= eidx)
			break;
		// Rounding up may have moved i from the free frame just found onto one in use, so the bit
		// is tested again.
		if (test_bit((int)i, map)) {
			i += incr;
			continue;
		}
		unsigned long j;
		for (j = i + 1; j < i + areasize; ++j) {
			if (j >= eidx)
				goto fail_block;
			if (test_bit((int)j, map))
				goto fail_block;
		}
		start = i;
		goto found;
	fail_block:
		// j is the frame that broke the run, so no run containing it can succeed. With a step of
		// 4, j = 6 resumes at 8; j = 8 is itself aligned but in use, so the scan resumes at 12.
		i = ALIGN(j, incr);
		if (i == j)
			i += incr;
	}

	// Nothing fitted above the preferred start, so search once more from the bottom. Lowering
	// preferred to offset makes this condition false next time, which prevents an endless loop.
	if (preferred > offset) {
		preferred = offset;
		goto restart_scan;
	}
	return nullptr;

found:
	bdata->last_success = PFN_PHYS(start);
	BUG_ON(start >= eidx);

	void *ret;
	// Share the partly used last page of the previous allocation.
	if (align < PAGE_SIZE && bdata->last_offset && bdata->last_pos + 1 == start) {
		// Example with 4096-byte pages: last_offset 100 and align 64 give offset 128, leaving 3968
		// bytes. A request for 200 bytes fits, claims no new frame and moves last_offset to 328.
		offset = ALIGN(bdata->last_offset, align);
		BUG_ON(offset > PAGE_SIZE);
		unsigned long remaining_size = PAGE_SIZE - offset;
		if (size < remaining_size) {
			areasize = 0;
			bdata->last_offset = offset + size;
			ret = __va(bdata->last_pos * PAGE_SIZE + offset + bdata->node_boot_start);
		} else {
			// The rest spills into the run found at start, which directly follows the shared page.
			// After offset 128, a request for 5000 bytes leaves 1032, so one new frame is claimed
			// and last_offset becomes 1032.
			remaining_size = size - remaining_size;
			areasize = (remaining_size + PAGE_SIZE - 1) / PAGE_SIZE;
			ret = __va(bdata->last_pos * PAGE_SIZE + offset + bdata->node_boot_start);
			bdata->last_pos = start + areasize - 1;
			bdata->last_offset = remaining_size;
		}
		// An end exactly on a page boundary becomes 0, which means there is no partly used page to
		// share.
		bdata->last_offset &= ~PAGE_MASK;
	} else {
		bdata->last_pos = start + areasize - 1;
		bdata->last_offset = size & ~PAGE_MASK;
		ret = __va(start * PAGE_SIZE + bdata->node_boot_start);
	}

	// When the request fitted into the shared page, areasize is 0 and no bit changes. A bit
	// already set here means the search and the map disagree.
	for (i = start; i < start + areasize; i++)
		BUG_ON(__test_and_set_bit((int)i, map));
	memset(ret, 0, size);
	return ret;
}

// Returns null when no node can satisfy the request; the panicking variant is built on this one.
KAPI void *__init __alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal)
{
	bootmem_data_t *bdata;
	list_for_each_entry(bdata, &bdata_list, list) {
		void *ptr = __alloc_bootmem_core(bdata, size, align, goal, 0);
		if (ptr)
			return ptr;
	}
	return nullptr;
}

KAPI void *__init __alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal)
{
	void *mem = __alloc_bootmem_nopanic(size, align, goal);
	if (mem)
		return mem;
	printk(KERN_ALERT "bootmem alloc of %lu bytes failed!\n", size);
	panic("Out of memory");
}

// The goal of 16 MiB is a preference: the core falls back to lower frames when nothing above it
// fits.
KAPI void *__init alloc_bootmem(unsigned long size) { return __alloc_bootmem(size, SMP_CACHE_BYTES, 0x1000000UL); }

KAPI void *__init __alloc_bootmem_node(struct pglist_data *pgdat, unsigned long size, unsigned long align,
				       unsigned long goal)
{
	void *ptr = __alloc_bootmem_core(pgdat->bdata, size, align, goal, 0);
	if (ptr)
		return ptr;
	// The given node is just the first choice; any linked node may serve the request, and failure
	// there panics.
	return __alloc_bootmem(size, align, goal);
}

#define LOW32LIMIT 0xffffffffUL

KAPI void *__init __alloc_bootmem_low(unsigned long size, unsigned long align, unsigned long goal)
{
	bootmem_data_t *bdata;
	list_for_each_entry(bdata, &bdata_list, list) {
		// The limit is rounded down to a frame number and is exclusive. With 4096-byte pages it
		// becomes 0xfffff, so the last frame below 4 GiB is not used.
		void *ptr = __alloc_bootmem_core(bdata, size, align, goal, LOW32LIMIT);
		if (ptr)
			return ptr;
	}
	printk(KERN_ALERT "low bootmem alloc of %lu bytes failed!\n", size);
	panic("Out of low memory");
}

KAPI void *__init __alloc_bootmem_low_node(struct pglist_data *pgdat, unsigned long size, unsigned long align,
					   unsigned long goal)
{
	// Tries this node alone and returns null on failure, so the caller has to check.
	return __alloc_bootmem_core(pgdat->bdata, size, align, goal, LOW32LIMIT);
}

// Returns the number of pages released, those of the bitmap included. Boot allocations must be
// finished by now, as the node can't serve them afterwards.
static unsigned long __init free_all_bootmem_core(struct pglist_data *pgdat)
{
	bootmem_data_t *bdata = pgdat->bdata;
	BUG_ON(!bdata->node_bootmem_map);

	unsigned long pfn = PFN_DOWN(bdata->node_boot_start);
	unsigned long idx = bdata->node_low_pfn - pfn;
	unsigned long *map = (unsigned long *)bdata->node_bootmem_map;
	unsigned long count = 0;

	// Whole free words go over as order-5 blocks when the alignment allows.
	int gofast = !bdata->node_boot_start || !(bdata->node_boot_start & ((1UL << (PAGE_SHIFT + 6)) - 1));
	for (unsigned long i = 0; i < idx;) {
		// Inverted, so a set bit in v means a free frame. i is always at a word boundary here.
		unsigned long v = ~map[i / BITS_PER_LONG];
		if (gofast && v == ~0UL && i + BITS_PER_LONG <= idx) {
			__free_pages_bootmem(pfn_to_page(pfn + i), 5);
			count += BITS_PER_LONG;
			i += BITS_PER_LONG;
		} else if (v) {
			// m shifts out to zero after the top bit, leaving i at the next word; the check
			// against idx keeps padding bits of the last word from being freed.
			for (unsigned long m = 1; m && i < idx; m <<= 1, i++)
				if (v & m) {
					count++;
					__free_pages_bootmem(pfn_to_page(pfn + i), 0);
				}
		} else {
			i += BITS_PER_LONG;
		}
	}

	// The bitmap itself goes last.
	struct page *page = virt_to_page(bdata->node_bootmem_map);
	// These frames must still be marked reserved in the map, otherwise the loop above has already
	// released them and they would be freed twice.
	unsigned long mapfree = (get_mapsize(bdata) + PAGE_SIZE - 1) >> PAGE_SHIFT;
	for (unsigned long i = 0; i < mapfree; i++, page++) {
		count++;
		__free_pages_bootmem(page, 0);
	}
	bdata->node_bootmem_map = nullptr;
	return count;
}

KAPI unsigned long __init free_all_bootmem_node(struct pglist_data *pgdat) { return free_all_bootmem_core(pgdat); }

KAPI unsigned long __init free_all_bootmem(void) { return free_all_bootmem_core(NODE_DATA(0)); }
