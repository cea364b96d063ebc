// Swap areas: the table of areas and their priority list, the per-slot use
// counts, slot allocation in clusters of 256, the extents that map slots to
// device blocks, the swap header checks and the totals sysinfo reports.
// Switching areas on and off is mm/swapon.cpp.
#include <kavix/swap.h>
#include <kavix/mm.h>
#include <kavix/fs.h>
#include <kavix/sched.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/sysinfo.h>
#include <kavix/blkdev.h>
#include <kavix/errno.h>
#include <kavix/beancounter.h>

// Gives out page-sized slots on swap areas and takes them back when their last use is dropped. A
// slot's state is its count in the area's swap_map: 0 is free, SWAP_MAP_BAD is unusable, other
// values count uses. get_swap_page picks an area from the priority list and scan_swap_map a slot
// in it; swap_duplicate and swap_free then move the count, and map_swap_page finds the slot's
// place on the device. swapon runs swap_header_check, swap_header_badpages and setup_swap_extents
// in that order before enable_swap_info lists the area. Counts, list and totals change under
// swap_lock.
unsigned long nr_swap_pages, total_swap_pages;

DEFINE_SPINLOCK(swap_lock);
// Taken inside swap_lock where both are needed, as drain_mmlist does.
DEFINE_SPINLOCK(mmlist_lock);
struct swap_info_struct swap_info[MAX_SWAPFILES];
// Both fields are indices into swap_info, -1 for none: head is the area of highest priority, next
// is where the following allocation starts looking.
struct swap_list_t swap_list = {-1, -1};
// One past the highest entry taken so far. It does not shrink at swapoff, so entries below it may
// be unused and need a flag check.
unsigned nr_swapfiles;
// Automatic priorities count down from here: -1, then -2, so areas added earlier are filled first.
int least_priority;
int swap_overflow;

namespace {

constexpr unsigned SWAPFILE_CLUSTER = 256;
// Slots examined with swap_lock dropped before the scan offers the CPU.
constexpr int LATENCY_LIMIT = 256;

const char Bad_file[] = "Bad swap file entry ";
const char Unused_file[] = "Unused swap file entry ";
const char Bad_offset[] = "Bad swap offset entry ";
const char Unused_offset[] = "Unused swap offset entry ";

// A free slot of si, or 0; may drop swap_lock during long searches, which
// the scan counter in flags announces to swapoff.
unsigned long scan_swap_map(struct swap_info_struct *si) __requires(swap_lock) __no_lock_analysis
{
	unsigned long offset, last_in_cluster;
	int latency_ration = LATENCY_LIMIT;

	// Added, not or-ed: the bits from SWP_SCANNING upwards count the scans in progress, and
	// swapoff waits for them to reach zero before it frees swap_map.
	si->flags += SWP_SCANNING;
	// A new cluster is due. The slot found now plus the 255 left in cluster_nr make 256
	// allocations before the next search.
	if (!si->cluster_nr) {
		si->cluster_nr = SWAPFILE_CLUSTER - 1;
		// With fewer than 256 free slots no free cluster can exist, so the search is skipped.
		if (si->pages - si->inuse_pages < SWAPFILE_CLUSTER)
			goto lowest;
		spin_unlock(&swap_lock);
		offset = si->lowest_bit;
		last_in_cluster = offset + SWAPFILE_CLUSTER - 1;
		// Looks for 256 free slots in a row; a used slot moves the goal. From lowest_bit 1 the
		// goal is 256; if slot 10 is used it becomes 266, and reaching 266 with no further used
		// slot sets cluster_next to 266 - 256 + 1 = 11.
		for (; last_in_cluster <= si->highest_bit; offset++) {
			if (si->swap_map[offset]) {
				last_in_cluster = offset + SWAPFILE_CLUSTER;
			} else if (offset == last_in_cluster) {
				spin_lock(&swap_lock);
				si->cluster_next = (unsigned)(offset - SWAPFILE_CLUSTER + 1);
				goto cluster;
			}
			if (--latency_ration < 0) {
				cond_resched();
				latency_ration = LATENCY_LIMIT;
			}
		}
		spin_lock(&swap_lock);
		goto lowest;
	}
	si->cluster_nr--;
cluster:
	offset = si->cluster_next;
	// The label lowest sits on the body of this if, so a jump to it takes lowest_bit without the
	// test.
	if (offset > si->highest_bit)
	lowest:
		offset = si->lowest_bit;
checks:
	// Tested again after each stretch without the lock, since swapoff may have cleared SWP_WRITEOK
	// or others may have filled the area, which leaves highest_bit at 0.
	if (!(si->flags & SWP_WRITEOK) || !si->highest_bit) {
		si->flags -= SWP_SCANNING;
		return 0;
	}
	if (!si->swap_map[offset]) {
		// The two bits are just bounds on where free slots can be; used slots may lie between
		// them.
		if (offset == si->lowest_bit)
			si->lowest_bit++;
		if (offset == si->highest_bit)
			si->highest_bit--;
		si->inuse_pages++;
		// A full area gets crossed bounds, so the first slot freed resets both. With max 1000,
		// freeing slot 500 passes 500 < 1000 and 500 > 0 in swap_entry_free, and both bounds
		// become 500.
		if (si->inuse_pages == si->pages) {
			si->lowest_bit = si->max;
			si->highest_bit = 0;
		}
		si->swap_map[offset] = 1;
		si->cluster_next = (unsigned)offset + 1;
		si->flags -= SWP_SCANNING;
		return offset;
	}
	// The slot was taken, so look further on without the lock. A hit is a hint until checks
	// confirms it under swap_lock; running off the end starts again from lowest_bit.
	spin_unlock(&swap_lock);
	while (++offset <= si->highest_bit) {
		if (!si->swap_map[offset]) {
			spin_lock(&swap_lock);
			goto checks;
		}
		if (--latency_ration < 0) {
			cond_resched();
			latency_ration = LATENCY_LIMIT;
		}
	}
	spin_lock(&swap_lock);
	goto lowest;
}

} // namespace

// Validates an entry and returns its area with swap_lock held, which the caller must release; on
// nullptr the lock is not held. The caller must own a use of the slot, because the checks read the
// map before the lock is taken. A zero entry is refused silently, other bad ones are logged.
KAPI struct swap_info_struct *swap_info_get(swp_entry_t entry) __no_lock_analysis
{
	if (!entry.val)
		return nullptr;
	const char *why = Bad_file;
	const unsigned type = swp_type(entry);
	if (type < nr_swapfiles) {
		struct swap_info_struct *p = &swap_info[type];
		const unsigned long offset = swp_offset(entry);
		if (!(p->flags & SWP_USED))
			why = Unused_file;
		else if (offset >= p->max)
			why = Bad_offset;
		else if (!p->swap_map[offset])
			why = Unused_offset;
		else {
			spin_lock(&swap_lock);
			return p;
		}
	}
	printk(KERN_ERR "swap_free: %s%08lx\n", why, entry.val);
	return nullptr;
}

// Drops one use and returns the count that remains. Needs swap_lock held, as after swap_info_get.
KAPI int swap_entry_free(struct swap_info_struct *p, unsigned long offset)
{
	unsigned count = p->swap_map[offset];
	// A count that reached SWAP_MAP_OVERFLOW no longer tells the true number of uses, so it stays
	// put until try_to_unuse resets it.
	if (count >= SWAP_MAP_OVERFLOW)
		return (int)count;
	p->swap_map[offset] = (unsigned short)--count;
	if (!count) {
		if (p->swap_ubs)
			ub_swapentry_dec(p, offset);
		if (offset < p->lowest_bit)
			p->lowest_bit = (unsigned)offset;
		if (offset > p->highest_bit)
			p->highest_bit = (unsigned)offset;
		// A slot freed in an area of higher priority brings the next allocation back up to that
		// area.
		if (swap_list.next < 0 || p->prio > swap_info[swap_list.next].prio)
			swap_list.next = (int)(p - swap_info);
		nr_swap_pages++;
		p->inuse_pages--;
	}
	return (int)count;
}

namespace {

// The cast keeps a top byte of 0x80 or more from being shifted into the sign bit of an int.
u32 le32(const unsigned char *b) { return b[0] | b[1] << 8 | b[2] << 16 | (u32)b[3] << 24; }

// Sets *sip on success only; a zero entry means no slot was found.
swp_entry_t alloc_swap_slot(struct swap_info_struct **sip)
{
	SpinGuard guard(&swap_lock);
	if (nr_swap_pages == 0)
		return swp_entry_t{0};
	// Reserved before the scan, which may drop swap_lock and let others allocate meanwhile; given
	// back below if no area yields a slot.
	nr_swap_pages--;
	int wrapped = 0, next;
	// First finishes the current priority group, then walks the whole list once from the head.
	// With A and B at priority 5, C at 1 and next at B, the areas tried are B, A, B, C.
	for (int type = swap_list.next; type >= 0 && wrapped < 2; type = next) {
		struct swap_info_struct *si = &swap_info[type];
		next = si->next;
		if (next < 0 || (!wrapped && si->prio != swap_info[next].prio)) {
			next = swap_list.head;
			wrapped++;
		}
		if ((si->flags & SWP_NOALLOC) || !si->highest_bit || !(si->flags & SWP_WRITEOK))
			continue;
		// Stored before the scan, so areas of equal priority take turns.
		swap_list.next = next;
		if (const unsigned long offset = scan_swap_map(si)) {
			*sip = si;
			return swp_entry((unsigned)type, offset);
		}
		// Read again because the list may have changed while the scan had the lock dropped.
		next = swap_list.next;
	}
	nr_swap_pages++;
	return swp_entry_t{0};
}

} // namespace

KAPI swp_entry_t get_swap_page(struct user_beancounter *ub)
{
	struct swap_info_struct *si;
	const swp_entry_t entry = alloc_swap_slot(&si);
	// The owner table lives until swapoff, which cannot finish while the
	// slot is in use.
	if (entry.val && si->swap_ubs)
		ub_swapentry_inc(si, swp_offset(entry), ub);
	return entry;
}

// Allocates from one given area, whatever its priority, and charges no beancounter. Areas marked
// SWP_NOALLOC are refused here too.
KAPI swp_entry_t get_swap_page_of_type(int type)
{
	SpinGuard guard(&swap_lock);
	if (type < 0 || (unsigned)type >= nr_swapfiles)
		return swp_entry_t{0};
	struct swap_info_struct *si = &swap_info[type];
	if ((si->flags & (SWP_WRITEOK | SWP_NOALLOC)) != SWP_WRITEOK || nr_swap_pages == 0)
		return swp_entry_t{0};
	nr_swap_pages--;
	if (const unsigned long offset = scan_swap_map(si))
		return swp_entry((unsigned)type, offset);
	nr_swap_pages++;
	return swp_entry_t{0};
}

// Adds a use to a slot already in use and returns 1, or 0 if the entry is invalid, free or bad.
KAPI int swap_duplicate(swp_entry_t entry)
{
	const unsigned type = swp_type(entry);
	if (type >= nr_swapfiles) {
		printk(KERN_ERR "swap_dup: %s%08lx\n", Bad_file, entry.val);
		return 0;
	}
	struct swap_info_struct *p = &swap_info[type];
	const unsigned long offset = swp_offset(entry);
	SpinGuard guard(&swap_lock);
	if (offset >= p->max || !p->swap_map[offset] || p->swap_map[offset] == SWAP_MAP_BAD)
		return 0;
	// Past SWAP_MAP_MAX the count sticks at SWAP_MAP_OVERFLOW instead of wrapping to a value that
	// would free the slot too early. The warning is limited to the first five overflows.
	if (p->swap_map[offset] < SWAP_MAP_MAX) {
		p->swap_map[offset]++;
	} else {
		if (p->swap_map[offset] != SWAP_MAP_OVERFLOW && swap_overflow++ < 5)
			printk(KERN_WARNING "swap_dup: swap entry overflow\n");
		p->swap_map[offset] = SWAP_MAP_OVERFLOW;
	}
	return 1;
}

KAPI void swap_free(swp_entry_t entry) __no_lock_analysis
{
	if (struct swap_info_struct *p = swap_info_get(entry)) {
		swap_entry_free(p, swp_offset(entry));
		spin_unlock(&swap_lock);
	}
}

// Starts at the extent that matched last, as neighbouring slots tend to follow each other, and
// goes round the circular list. Slot 25 in an extent with start_page 20 and start_block 500 gives
// 505, counted in pages.
KAPI unsigned long long map_swap_page(struct swap_info_struct *sis, unsigned long offset)
{
	struct swap_extent *start = sis->curr_swap_extent, *se = start;
	for (;;) {
		if (se->start_page <= offset && offset < (unsigned long)se->start_page + se->nr_pages)
			return se->start_block + (offset - se->start_page);
		struct list_head *lh = se->list.next;
		// The list head is not an extent and must be stepped over.
		if (lh == &sis->extent_list)
			lh = lh->next;
		se = list_entry(lh, struct swap_extent, list);
		sis->curr_swap_extent = se;
		BUG_ON(se == start); // no extent holds an allocated slot
	}
}

KAPI void destroy_swap_extents(struct swap_info_struct *sis)
{
	while (!list_empty(&sis->extent_list)) {
		struct swap_extent *se = list_entry(sis->extent_list.next, struct swap_extent, list);
		list_del(&se->list);
		kfree(se);
	}
	sis->curr_swap_extent = nullptr;
}

// Appends slots to the map and returns 1 for a new extent, 0 if the last one grew, or -ENOMEM.
// Ranges must arrive in slot order without gaps. The allocation may sleep, so no spinlock may be
// held.
KAPI int add_swap_extent(struct swap_info_struct *sis, unsigned long start_page, unsigned long nr_pages,
			 unsigned long long start_block)
{
	if (!list_empty(&sis->extent_list)) {
		struct swap_extent *last = list_entry(sis->extent_list.prev, struct swap_extent, list);
		BUG_ON((unsigned long)last->start_page + last->nr_pages != start_page);
		// If 10 slots start at block 500, a next slot at 510 extends that extent; one at 600 needs
		// its own.
		if (last->start_block + last->nr_pages == start_block) {
			last->nr_pages += (u32)nr_pages;
			return 0;
		}
	}
	auto *se = (struct swap_extent *)kmalloc(sizeof(struct swap_extent), GFP_KERNEL);
	if (!se)
		return -ENOMEM;
	se->start_page = (u32)start_page;
	se->nr_pages = (u32)nr_pages;
	se->start_block = start_block;
	list_add_tail(&se->list, &sis->extent_list);
	return 1;
}

// Returns the number of extents or a negative error, on which the caller must still call
// destroy_swap_extents. A block device maps one to one; a regular file is probed with bmap and its
// max, pages and highest_bit are cut to what was usable.
KAPI int setup_swap_extents(struct swap_info_struct *sis, unsigned long long *span)
{
	struct inode *inode = sis->swap_file->f_mapping->host;
	int ret;
	if (S_ISBLK(inode->i_mode)) {
		ret = add_swap_extent(sis, 0, sis->max, 0);
		*span = sis->pages;
		goto done;
	}
	{
		const unsigned blkbits = inode->i_blkbits;
		const unsigned long blocks_per_page = PAGE_SIZE >> blkbits;
		const unsigned long long last_block = (unsigned long long)i_size_read(inode) >> blkbits;
		unsigned long long probe_block = 0, lowest_block = ~0ull, highest_block = 0;
		unsigned long page_no = 0;
		ret = 0;
		while (probe_block + blocks_per_page <= last_block && page_no < sis->max) {
			const sector_t first_block = bmap(inode, (sector_t)probe_block);
			// bmap gives 0 for a hole, which has no place on the device to swap to.
			if (!first_block)
				goto bad_bmap;
			// Only whole pages of consecutive blocks make slots.
			if (first_block & (blocks_per_page - 1)) {
				probe_block++;
				continue;
			}
			bool contiguous = true;
			for (unsigned long off = 1; off < blocks_per_page; off++) {
				const sector_t block = bmap(inode, (sector_t)(probe_block + off));
				if (!block)
					goto bad_bmap;
				if (block != first_block + off) {
					contiguous = false;
					break;
				}
			}
			if (!contiguous) {
				probe_block++;
				continue;
			}
			const unsigned long long first_page = first_block >> (PAGE_SHIFT - blkbits);
			// Slot 0 holds the header, so it does not count towards the span.
			if (page_no) {
				if (first_page < lowest_block)
					lowest_block = first_page;
				if (first_page > highest_block)
					highest_block = first_page;
			}
			const int r = add_swap_extent(sis, page_no, 1, first_page);
			if (r < 0) {
				ret = r;
				goto out;
			}
			ret += r;
			page_no++;
			probe_block += blocks_per_page;
		}
		// Leaves pages at 0 when nothing was usable, which swapon then rejects as empty.
		if (!page_no)
			page_no = 1;
		sis->max = (unsigned)page_no;
		sis->pages = (unsigned)page_no - 1;
		sis->highest_bit = (unsigned)page_no - 1;
		*span = lowest_block <= highest_block ? 1 + highest_block - lowest_block : 0;
	}
done:
	if (!list_empty(&sis->extent_list))
		sis->curr_swap_extent = list_entry(sis->extent_list.prev, struct swap_extent, list);
out:
	return ret;
bad_bmap:
	printk(KERN_ERR "swapon: swapfile has holes\n");
	return -EINVAL;
}

// Sets *maxpages, the number of slots including the header's, only when it returns 0. A file_pages
// of 0 skips the size check.
KAPI int swap_header_check(const unsigned char *page, const char *path, unsigned long file_pages, bool regular_file,
			   unsigned *maxpages)
{
	const unsigned char *magic = page + swap_header::magic;
	if (!memcmp(magic, "SWAP-SPACE", 10)) {
		printk(KERN_ERR "version 0 swap is no longer supported. Use mkswap -v1 %s\n", path);
		return -EINVAL;
	}
	if (memcmp(magic, "SWAPSPACE2", 10)) {
		printk(KERN_ERR "Unable to find swap-space signature\n");
		return -EINVAL;
	}
	const u32 version = le32(page + swap_header::version);
	if (version != 1) {
		printk(KERN_WARNING "Unable to handle swap header version %d\n", (int)version);
		return -EINVAL;
	}
	const u32 last_page = le32(page + swap_header::last_page);
	const unsigned max = last_page < SWAP_MAX_SLOTS ? last_page : (unsigned)SWAP_MAX_SLOTS;
	if (!max)
		return -EINVAL;
	if (file_pages && file_pages < max) {
		printk(KERN_WARNING "Swap area shorter than signature indicates\n");
		return -EINVAL;
	}
	const u32 nr_bad = le32(page + swap_header::nr_badpages);
	// The upper limit keeps swap_header_badpages inside the list. Regular files may have no bad
	// pages, because setup_swap_extents recounts pages without them and may skip blocks, which
	// shifts slot numbers.
	if ((nr_bad && regular_file) || nr_bad > swap_header::max_badpages)
		return -EINVAL;
	*maxpages = max;
	return 0;
}

// Marks the bad slots in a zeroed map and returns the number of usable ones: 1000 slots with 3 bad
// give 996, the header taking one. On an error the map may be partly marked.
KAPI int swap_header_badpages(const unsigned char *page, unsigned short *map, unsigned maxpages)
{
	const u32 nr_bad = le32(page + swap_header::nr_badpages);
	int error = 0;
	for (u32 i = 0; i < nr_bad; i++) {
		const int bad = (int)le32(page + swap_header::badpages + 4 * i);
		if (bad <= 0 || (unsigned)bad >= maxpages)
			error = -EINVAL;
		else
			map[bad] = SWAP_MAP_BAD;
	}
	if (error)
		return error;
	const int good = (int)(maxpages - nr_bad - 1);
	if (good <= 0) {
		printk(KERN_WARNING "Empty swap-file\n");
		return -EINVAL;
	}
	map[0] = SWAP_MAP_BAD;
	return good;
}

// Needs swap_lock held. swapoff also calls it to put an area back after try_to_unuse fails.
KAPI void enable_swap_info(struct swap_info_struct *p, int prio, bool noalloc)
{
	p->prio = prio;
	p->flags = SWP_USED | SWP_WRITEOK | (noalloc ? (unsigned)SWP_NOALLOC : 0u);
	// Adds all slots, used ones included, which undoes exactly what disable_swap_info took away.
	nr_swap_pages += p->pages;
	total_swap_pages += p->pages;
	// Before the first area of no higher priority: the newer of equals
	// comes first.
	int prev = -1, i;
	for (i = swap_list.head; i >= 0; i = swap_info[i].next) {
		if (p->prio >= swap_info[i].prio)
			break;
		prev = i;
	}
	p->next = i;
	const int type = (int)(p - swap_info);
	// A new head also restarts allocation there, so a better area is used at once.
	if (prev < 0)
		swap_list.head = swap_list.next = type;
	else
		swap_info[prev].next = type;
}

// Needs swap_lock held. Slots in use stay valid and can still be freed; clearing SWP_WRITEOK stops
// new ones.
KAPI void disable_swap_info(struct swap_info_struct *p)
{
	const int type = (int)(p - swap_info);
	int prev = -1;
	for (int i = swap_list.head; i >= 0 && i != type; i = swap_info[i].next)
		prev = i;
	if (prev < 0)
		swap_list.head = p->next;
	else
		swap_info[prev].next = p->next;
	if (type == swap_list.next)
		swap_list.next = swap_list.head;
	// Takes off used slots too, so nr_swap_pages runs low by their number until swap_entry_free
	// has added each one back.
	nr_swap_pages -= p->pages;
	total_swap_pages -= p->pages;
	p->flags &= ~SWP_WRITEOK;
}

KAPI struct swap_info_struct *get_swap_info_struct(unsigned type) { return &swap_info[type]; }

KAPI unsigned long count_swap_pages(int type, int free)
{
	SpinGuard guard(&swap_lock);
	if (type < 0 || (unsigned)type >= nr_swapfiles || !(swap_info[type].flags & SWP_WRITEOK))
		return 0;
	const struct swap_info_struct *sis = &swap_info[type];
	return free ? sis->pages - sis->inuse_pages : sis->pages;
}

// Finds the area whose first extent, the one with the header, starts at offset on the device. A
// device of 0 accepts the first writable area that has a block device.
KAPI int swap_type_of(dev_t device, unsigned long long offset, struct block_device **bdev_p)
{
	SpinGuard guard(&swap_lock);
	for (unsigned i = 0; i < nr_swapfiles; i++) {
		struct swap_info_struct *sis = &swap_info[i];
		if (!(sis->flags & SWP_WRITEOK) || !sis->bdev)
			continue;
		if (device) {
			if (sis->bdev->bd_dev != device || list_empty(&sis->extent_list))
				continue;
			const struct swap_extent *se = list_entry(sis->extent_list.next, struct swap_extent, list);
			if (se->start_block != offset)
				continue;
		}
		if (bdev_p)
			*bdev_p = sis->bdev;
		return (int)i;
	}
	return -ENODEV;
}

// The offset must lie within the area, or map_swap_page goes full circle and hits its BUG_ON.
KAPI unsigned long long swapdev_block(int type, unsigned long offset)
{
	if (type < 0 || (unsigned)type >= nr_swapfiles || !(swap_info[type].flags & SWP_WRITEOK))
		return 0;
	return map_swap_page(&swap_info[type], offset);
}

KAPI void si_swapinfo(struct sysinfo *val)
{
	SpinGuard guard(&swap_lock);
	// Corrects for areas being switched off. With 100 slots and 30 in use, nr_swap_pages is 30 too
	// low, so adding 30 makes its free share 0 and its total share 30.
	unsigned long nr_to_be_unused = 0;
	for (unsigned i = 0; i < nr_swapfiles; i++)
		if ((swap_info[i].flags & (SWP_USED | SWP_WRITEOK)) == SWP_USED)
			nr_to_be_unused += swap_info[i].inuse_pages;
	val->freeswap = nr_swap_pages + nr_to_be_unused;
	val->totalswap = total_swap_pages + nr_to_be_unused;
}

