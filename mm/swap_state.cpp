// The swap cache: a page cache indexed by swap entry, where a page waits on
// its way out to a slot and lands on its way back in, so that every page
// table and tmpfs index holding one entry finds one page. Also the swap
// token, which spares one thrashing address space from reclaim.
#include <kavix/swap.h>
#include <kavix/mm.h>
#include <kavix/fs.h>
#include <kavix/pagemap.h>
#include <kavix/radix-tree.h>
#include <kavix/pagevec.h>
#include <kavix/writeback.h>
#include <kavix/backing-dev.h>
#include <kavix/buffer_head.h>
#include <kavix/blkdev.h>
#include <kavix/beancounter.h>
#include <kavix/sched.h>
#include <kavix/printk.h>
#include <kavix/err.h>

// Keeps pages findable by swap entry from the moment a slot is assigned until the last user lets
// go of it. A page in the cache holds one page reference and one use of its slot, and leaving the
// cache must give both back. Swap-out enters through add_to_swap, faults come in through
// lookup_swap_cache or read_swap_cache_async, and the freeing paths drop a copy once the cache is
// its only slot user. The page lock guards membership, swapper_space.tree_lock guards the tree,
// and where swap_lock is needed too it is taken before tree_lock.
DECLARE_RWSEM(swap_unplug_sem);

namespace {

const struct address_space_operations swap_aops = {
	.writepage = swap_writepage,
	.sync_page = block_sync_page,
	.set_page_dirty = __set_page_dirty_nobuffers,
};

// Kicks the queue of the device a swap-cache page is being read from, for
// a waiter on the page.
void swap_unplug_io_fn(struct backing_dev_info *, struct page *page)
{
	// Held for read from the cache check to the unplug call, so whoever takes it for write waits
	// until no unplug is using the device.
	down_read(&swap_unplug_sem);
	if (PageSwapCache(page)) {
		const swp_entry_t entry{page_private(page)};
		// The cache owns one reference and the waiter must own another, or the page could be freed
		// under it.
		WARN_ON(page_count(page) <= 1);
		struct swap_info_struct *sis = get_swap_info_struct(swp_type(entry));
		if (sis->bdev) {
			struct backing_dev_info *bdi = blk_get_backing_dev_info(sis->bdev);
			if (bdi && bdi->unplug_io_fn)
				bdi->unplug_io_fn(bdi, page);
		}
	}
	up_read(&swap_unplug_sem);
}

struct backing_dev_info swap_backing_dev_info = {
	.ra_pages = 0,
	.state = 0,
	.capabilities = BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_WRITEBACK,
	.bdi_stat = nullptr,
	.dirty_exceeded = 0,
	.completions = {},
	.unplug_io_fn = swap_unplug_io_fn,
	.unplug_io_data = nullptr,
};

// At most this many pages are released in one batch.
constexpr int FREE_PAGE_BATCH = 14;

} // namespace

// Not backed by an inode, hence the null host; the index is entry.val. Tree nodes are allocated
// atomically because inserts run under tree_lock with interrupts off.
struct address_space swapper_space = {
	.host = nullptr,
	.page_tree = RADIX_TREE_INIT(GFP_ATOMIC | __GFP_NOWARN),
	.tree_lock = RW_LOCK_UNLOCKED,
	.i_mmap_writable = 0,
	.i_mmap = {nullptr, 1, 0},
	.i_mmap_nonlinear = LIST_HEAD_INIT(swapper_space.i_mmap_nonlinear),
	.i_mmap_lock = __SPIN_LOCK_UNLOCKED(swapper_space.i_mmap_lock),
	.truncate_count = 1,
	.nrpages = 0,
	.writeback_index = 0,
	.a_ops = &swap_aops,
	.flags = 0,
	.backing_dev_info = &swap_backing_dev_info,
	.private_lock = __SPIN_LOCK_UNLOCKED(swapper_space.private_lock),
	.private_list = LIST_HEAD_INIT(swapper_space.private_list),
	.assoc_mapping = nullptr,
};

struct swap_cache_stats swap_cache_info;

KAPI void show_swap_cache_info(void)
{
	const struct swap_cache_stats &s = swap_cache_info;
	printk("Swap cache: add %lu, delete %lu, find %lu/%lu, race %lu+%lu+%lu\n", s.add_total, s.del_total,
	       s.find_success, s.find_total, s.noent_race, s.exist_race, s.remove_race);
	// Pages to kilobytes: with 4 KB pages PAGE_SHIFT is 12, the shift is 2, and 100 free slots
	// print as 400kB.
	printk("Free swap  = %lukB\n", nr_swap_pages << (PAGE_SHIFT - 10));
	printk("Total swap = %lukB\n", total_swap_pages << (PAGE_SHIFT - 10));
}

// Takes the cache's page reference but not its slot use: the caller must already hold a use to
// hand over, or take one afterwards as move_to_swap_cache does. On failure the page is unchanged.
KAPI int __add_to_swap_cache(struct page *page, swp_entry_t entry, gfp_t gfp_mask)
{
	BUG_ON(PageSwapCache(page));
	BUG_ON(PagePrivate(page));
	// Tree nodes are set aside here, while gfp_mask may still allow sleeping; under the spinning
	// tree_lock it would be too late.
	int error = radix_tree_preload(gfp_mask);
	if (error)
		return error;
	WriteIrqSaveGuard g(&swapper_space.tree_lock);
	error = radix_tree_insert(&swapper_space.page_tree, entry.val, page);
	if (!error) {
		get_page(page);
		SetPageSwapCache(page);
		set_page_private(page, entry.val);
		swapper_space.nrpages++;
		__inc_zone_state(page_zone(page), NR_FILE_PAGES);
	}
	return error;
}

KAPI int add_to_swap_cache(struct page *page, swp_entry_t entry)
{
	// The slot use comes first, so the slot cannot be freed and reused while the page goes in.
	// Failure means the entry was freed since the caller read it.
	if (!swap_duplicate(entry)) {
		swap_cache_info.noent_race++;
		return -ENOENT;
	}
	// Locked before it becomes visible in the tree, so a task that finds it there sees a locked
	// page, not one with contents ready.
	SetPageLocked(page);
	const int error = __add_to_swap_cache(page, entry, GFP_KERNEL);
	if (error) {
		ClearPageLocked(page);
		swap_free(entry);
		if (error == -EEXIST)
			swap_cache_info.exist_race++;
		return error;
	}
	swap_cache_info.add_total++;
	return 0;
}

KAPI int add_to_swap(struct page *page, gfp_t gfp_mask)
{
	BUG_ON(!PageLocked(page));
	for (;;) {
		struct user_beancounter *ub = pb_grab_page_ub(page);
		if (IS_ERR(ub))
			return 0; // nobody owns it: it stays
		// The slot arrives with one use counted, which becomes the cache's; both failure cases
		// below hand it back with swap_free.
		const swp_entry_t entry = get_swap_page(ub);
		put_beancounter(ub);
		if (!entry.val)
			return 0;
		switch (__add_to_swap_cache(page, entry, gfp_mask | __GFP_NOMEMALLOC | __GFP_NOWARN)) {
		case 0:
			SetPageUptodate(page);
			SetPageDirty(page);
			swap_cache_info.add_total++;
			return 1;
		// Another page already sits in the cache under this entry, so this slot is given up and
		// the loop tries a fresh one.
		case -EEXIST:
			swap_cache_info.exist_race++;
			swap_free(entry);
			continue;
		default:
			swap_free(entry);
			return 0;
		}
	}
}

// The caller holds tree_lock for writing and must afterwards drop the cache's slot use and page
// reference, having saved the entry first, since page_private is cleared here.
KAPI void __delete_from_swap_cache(struct page *page)
{
	BUG_ON(!PageLocked(page));
	BUG_ON(!PageSwapCache(page));
	BUG_ON(PageWriteback(page));
	BUG_ON(PagePrivate(page));
	radix_tree_delete(&swapper_space.page_tree, page_private(page));
	set_page_private(page, 0);
	ClearPageSwapCache(page);
	swapper_space.nrpages--;
	__dec_zone_state(page_zone(page), NR_FILE_PAGES);
	swap_cache_info.del_total++;
}

KAPI void delete_from_swap_cache(struct page *page)
{
	const swp_entry_t entry{page_private(page)};
	{
		WriteIrqSaveGuard g(&swapper_space.tree_lock);
		__delete_from_swap_cache(page);
	}
	swap_free(entry);
	page_cache_release(page);
}

KAPI int move_to_swap_cache(struct page *page, swp_entry_t entry)
{
	// The page joins the swap cache before it leaves the file, so a failure leaves it where it
	// was.
	const int err = __add_to_swap_cache(page, entry, GFP_ATOMIC);
	if (err) {
		if (err == -EEXIST)
			swap_cache_info.exist_race++;
		return err;
	}
	remove_from_page_cache(page);
	page_cache_release(page); // the file's cache reference
	// The file's index keeps its use of the slot; the cache takes another.
	BUG_ON(!swap_duplicate(entry));
	SetPageDirty(page);
	swap_cache_info.add_total++;
	return 0;
}

KAPI int move_from_swap_cache(struct page *page, unsigned long index, struct address_space *mapping)
{
	// Only after the file's cache has accepted the page does the swap copy go; on an error it
	// stays in the swap cache.
	const int err = add_to_page_cache(page, mapping, index, GFP_ATOMIC);
	if (!err) {
		delete_from_swap_cache(page);
		// Dirty again through the file's mapping, so its accounting
		// sees the page.
		ClearPageDirty(page);
		set_page_dirty(page);
	}
	return err;
}

KAPI struct page *lookup_swap_cache(swp_entry_t entry)
{
	struct page *page = find_get_page(&swapper_space, entry.val);
	if (page)
		swap_cache_info.find_success++;
	swap_cache_info.find_total++;
	return page;
}

// Returns the page with a reference for the caller, or null if the entry was freed or memory ran
// out. Losing the insert race to another reader gives -EEXIST, and the next pass normally finds
// that reader's page; the spare page is kept across passes and released at the end.
KAPI struct page *read_swap_cache_async(swp_entry_t entry, struct vm_area_struct *, unsigned long)
{
	struct page *found, *new_page = nullptr;
	do {
		found = find_get_page(&swapper_space, entry.val);
		if (found)
			break;
		if (!new_page) {
			new_page = alloc_page(GFP_HIGHUSER_MOVABLE);
			if (!new_page)
				break;
		}
		const int err = add_to_swap_cache(new_page, entry);
		if (!err) {
			lru_cache_add_active(new_page);
			swap_readpage(nullptr, new_page);
			return new_page;
		}
		if (err != -EEXIST)
			break; // freed meanwhile, or no memory
	} while (true);
	if (new_page)
		page_cache_release(new_page);
	return found;
}

KAPI void swapin_readahead(swp_entry_t entry, unsigned long addr, struct vm_area_struct *vma)
{
	unsigned long offset;
	int nr = valid_swaphandles(entry, &offset);
	for (; nr > 0; nr--, offset++) {
		struct page *page = read_swap_cache_async(swp_entry(swp_type(entry), offset), vma, addr);
		if (!page)
			break;
		// Only the read was wanted: the cache's own reference keeps the page for a later lookup.
		page_cache_release(page);
	}
	lru_add_drain();
}

namespace {

// Drops the swap copy of a page leaving a user mapping when only the cache
// still holds it; a busy page lock leaves the copy for later. Inline in
// both freeing paths, which run it on every page an unmap frees.
__always_inline void free_swap_cache(struct page *page)
{
	if (PageSwapCache(page)) {
		if (!TestSetPageLocked(page)) {
			remove_exclusive_swap_page(page);
			unlock_page(page);
		} else {
			swap_cache_info.remove_race++;
		}
	}
}

} // namespace

KAPI void free_page_and_swap_cache(struct page *page)
{
	free_swap_cache(page);
	page_cache_release(page);
}

KAPI void free_pages_and_swap_cache(struct page **pages, int nr)
{
	// Pages still waiting in this CPU's pagevecs carry an extra reference, which would fail the
	// count-of-2 test in remove_exclusive and leave their swap copies behind.
	lru_add_drain();
	while (nr) {
		const int todo = nr < FREE_PAGE_BATCH ? nr : FREE_PAGE_BATCH;
		for (int i = 0; i < todo; i++)
			free_swap_cache(pages[i]);
		release_pages(pages, todo, 0);
		pages += todo;
		nr -= todo;
	}
}

// ---- the swap token ------------------------------------------------------------------

struct mm_struct *swap_token_mm;
DEFINE_SPINLOCK(swap_token_lock);
namespace {
unsigned global_faults;
}

// Gives the token to the address space whose faults come closer and closer together. A shorter
// interval than last time raises its priority, a longer or equal one lowers it, never below 0.
// With the holder at 4, a challenger at 4 that speeds up reaches 5, takes the token and ends at 7.
KAPI void grab_swap_token(void) __no_lock_analysis
{
	global_faults++;
	struct mm_struct *mm = current->mm;
	const unsigned interval = global_faults - mm->faultstamp;
	// A fault does not wait for the token; if the lock is busy, faultstamp stays old and the next
	// interval counts from there.
	if (!spin_trylock(&swap_token_lock))
		return;
	if (!swap_token_mm) {
		mm->token_priority += 2;
		swap_token_mm = mm;
	} else if (mm == swap_token_mm) {
		mm->token_priority += 2;
	} else {
		if (interval < mm->last_interval)
			mm->token_priority++;
		else if (mm->token_priority)
			mm->token_priority--;
		if (mm->token_priority > swap_token_mm->token_priority) {
			mm->token_priority += 2;
			swap_token_mm = mm;
		}
	}
	mm->faultstamp = global_faults;
	mm->last_interval = interval;
	spin_unlock(&swap_token_lock);
}

KAPI void __put_swap_token(struct mm_struct *mm)
{
	// The token holds no reference on the mm, so it must be cleared before that mm goes away.
	SpinGuard guard(&swap_token_lock);
	if (mm == swap_token_mm)
		swap_token_mm = nullptr;
}

namespace {

// More than half the swap slots in use.
bool vm_swap_full() { return nr_swap_pages * 2 < total_swap_pages; }

unsigned page_swapcount(struct page *page) __no_lock_analysis
{
	const swp_entry_t entry{page_private(page)};
	unsigned count = 0;
	if (struct swap_info_struct *p = swap_info_get(entry)) {
		// swap_info_get returned with swap_lock held, which keeps the count steady; an entry it
		// rejects counts as 0.
		count = p->swap_map[swp_offset(entry)];
		spin_unlock(&swap_lock);
	}
	return count;
}

// The body of the exclusive removal for a locked swap-cache page whose
// slot p (swap_lock held) is known.
bool remove_exclusive_locked(struct page *page, struct swap_info_struct *p, unsigned long offset)
	__requires(swap_lock)
{
	// A count of 1 is the cache's own use; anything above means a page table or tmpfs index still
	// needs the slot.
	if (p->swap_map[offset] != 1)
		return false;
	WriteIrqSaveGuard g(&swapper_space.tree_lock);
	// Checked again under tree_lock, since a lookup may have taken a reference after the first
	// test. The 2 are the cache's and the caller's.
	if (page_count(page) != 2 || PageWriteback(page))
		return false;
	__delete_from_swap_cache(page);
	// The slot's copy is about to be given up, so memory holds the only one and reclaim must write
	// it out again.
	SetPageDirty(page);
	return true;
}

int remove_exclusive(struct page *page, bool only_when_full) __no_lock_analysis
{
	BUG_ON(PagePrivate(page));
	BUG_ON(!PageLocked(page));
	if (!PageSwapCache(page) || PageWriteback(page) || page_count(page) != 2)
		return 0;
	const swp_entry_t entry{page_private(page)};
	struct swap_info_struct *p = swap_info_get(entry);
	if (!p)
		return 0;
	// With swap at least half free on a normal writable area, the copy is kept to save a later
	// write. Of 1000 slots, 500 free keeps it and 499 does not.
	if (only_when_full && !vm_swap_full() &&
	    (p->flags & (SWP_USED | SWP_WRITEOK | SWP_NOALLOC)) == (SWP_USED | SWP_WRITEOK)) {
		spin_unlock(&swap_lock);
		return 0;
	}
	const bool done = remove_exclusive_locked(page, p, swp_offset(entry));
	spin_unlock(&swap_lock);
	if (done) {
		swap_free(entry);
		page_cache_release(page);
	}
	return done;
}

} // namespace

// Tells whether the caller is the only user, counting mappings plus swap entries less the cache's
// own use. One mapping and a slot count of 1 give 1, shareable; a slot count of 2 gives 2, so
// another holder would see the writes.
KAPI int can_share_swap_page(struct page *page)
{
	BUG_ON(!PageLocked(page));
	int count = page_mapcount(page);
	if (count <= 1 && PageSwapCache(page))
		count += (int)page_swapcount(page) - 1;
	return count == 1;
}

KAPI int remove_exclusive_swap_page(struct page *page) { return remove_exclusive(page, false); }

KAPI int try_to_remove_exclusive_swap_page(struct page *page) { return remove_exclusive(page, true); }

KAPI void free_swap_and_cache(swp_entry_t entry) __no_lock_analysis
{
	struct page *page = nullptr;
	struct swap_info_struct *p = swap_info_get(entry);
	if (!p)
		return;
	// One use left can be the cache's, so its page is looked up. The page lock is only tried,
	// because swap_lock is a spinlock and sleeping under it is not allowed.
	if (swap_entry_free(p, swp_offset(entry)) == 1) {
		page = find_get_page(&swapper_space, entry.val);
		if (page && TestSetPageLocked(page)) {
			page_cache_release(page);
			page = nullptr;
		}
	}
	spin_unlock(&swap_lock);
	if (!page)
		return;
	// Only the cache holds the copy now: keep it only while swap has room
	// and someone else still holds the page.
	if (PageSwapCache(page) && !PageWriteback(page) && (page_count(page) == 2 || vm_swap_full())) {
		delete_from_swap_cache(page);
		SetPageDirty(page);
	}
	unlock_page(page);
	page_cache_release(page);
}

// Finds the aligned window around the entry and returns how many slots from its start are in use
// without a gap. With page_cluster 3, offset 13 gives slots 8 to 15; if slot 10 is free the result
// is 2, and the entry itself is not covered.
KAPI int valid_swaphandles(swp_entry_t entry, unsigned long *offset)
{
	if (!page_cluster)
		return 0;
	const unsigned long window = 1ul << page_cluster;
	unsigned long toff = (swp_offset(entry) >> page_cluster) << page_cluster;
	unsigned long n = window;
	// Slot 0 is never read as a page, so the first window starts at 1 and is one shorter: offset 5
	// gives slots 1 to 7.
	if (!toff) {
		toff = 1;
		n--;
	}
	*offset = toff;
	SpinGuard guard(&swap_lock);
	const struct swap_info_struct *si = &swap_info[swp_type(entry)];
	int ret = 0;
	for (; n; n--, toff++, ret++)
		if (toff >= si->max || !si->swap_map[toff] || si->swap_map[toff] == SWAP_MAP_BAD)
			break;
	return ret;
}
