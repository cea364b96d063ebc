// Page reclaim and the reclaim daemon: the active lists are aged into the
// inactive ones, and inactive pages that nobody uses are unmapped from
// every process, detached from their cache and freed; caches outside the lists are trimmed through
// shrinkers in step. kswapd0 does this in the background once a zone falls
// below its low mark; an allocation that still finds nothing does it itself.
// Anonymous pages go out through the swap cache; without swap they stay.
#include <kavix/swap.h>
#include <kavix/reclaim_policy.h>
#include <kavix/mm.h>
#include <kavix/mmzone.h>
#include <kavix/pagemap.h>
#include <kavix/writeback.h>
#include <kavix/backing-dev.h>
#include <kavix/kernel.h>
#include <kavix/pagevec.h>
#include <kavix/rmap.h>
#include <kavix/fs.h>
#include <kavix/backing-dev.h>
#include <kavix/oom.h>
#include <kavix/sched.h>
#include <kavix/kthread.h>
#include <kavix/cpu.h>
#include <kavix/notifier.h>
#include <kavix/rwsem.h>
#include <kavix/wait.h>
#include <kavix/init.h>
#include <kavix/jiffies.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/printk.h>
#include <kavix/spinlock.h>
#include <kavix/cpuset.h>
#include <asm/bug.h>
#include <asm/irqflags.h>

using namespace reclaim_policy;

int vm_swappiness = default_swappiness;

namespace {

struct scan_control {
	unsigned long nr_scanned; // inactive pages looked at (mapped ones twice)
	gfp_t gfp_mask;
	int may_writepage;
	int may_swap; // mapped pages may be unmapped
	int swap_cluster_max;
	int swappiness;
	int all_unreclaimable;
	int order;
};

enum pageout_t { PAGE_KEEP, PAGE_ACTIVATE, PAGE_SUCCESS, PAGE_CLEAN };
enum { ISOLATE_INACTIVE, ISOLATE_ACTIVE, ISOLATE_BOTH };
enum { PAGEOUT_IO_ASYNC, PAGEOUT_IO_SYNC };

// Above this order, reclaim takes whole blocks and waits for write-back.
constexpr int costly_order = 3;

LIST_HEAD(shrinker_list);
DECLARE_RWSEM(shrinker_rwsem);

// The killer's victim stops reclaiming at once, and so does any task being
// killed: its exit frees more than its reclaim could, and a killed fork
// bomb would otherwise sit out whole reclaim passes, congestion waits
// included, a process at a time.
bool memdie(void)
{
	return test_thread_flag(TIF_MEMDIE) || sigismember(&current->pending.signal, SIGKILL);
}
bool current_is_kswapd(void) { return current->flags & PF_KSWAPD; }

struct page *lru_to_page(struct list_head *head) { return list_entry(head->prev, struct page, lru); }

void count_zone_events(int base, struct zone *zone, unsigned long n) { __count_vm_events(base + zone_idx(zone), n); }

unsigned long zone_lru_pages(struct zone *zone)
{
	return (unsigned long)(zone_page_state(zone, NR_ACTIVE) + zone_page_state(zone, NR_INACTIVE));
}

// The pages reclaim could ever free: with no swap at all an anonymous page
// has nowhere to go (ageing keeps it active), so counting those would let a
// zone full of them pass for reclaimable however often it is scanned, and
// the allocator would go on reclaiming instead of calling the killer. The
// counts include their CPU deltas, or a zone whose last pages are gone but
// not yet folded out of its total would never be found empty.
unsigned long zone_reclaimable_pages(struct zone *zone)
{
	unsigned long lru =
		(unsigned long)(zone_page_state_snapshot(zone, NR_ACTIVE) + zone_page_state_snapshot(zone, NR_INACTIVE));
	if (total_swap_pages)
		return lru;
	unsigned long anon = (unsigned long)zone_page_state_snapshot(zone, NR_ANON_PAGES);
	return anon < lru ? lru - anon : 0;
}

void note_zone_scanning_priority(struct zone *zone, int priority)
{
	if (priority < zone->prev_priority)
		zone->prev_priority = priority;
}

bool zone_all_unreclaimable(struct zone *zone) { return test_bit(ZONE_ALL_UNRECLAIMABLE, &zone->flags); }

} // namespace

// ---- shrinkers ----------------------------------------------------------------------

KAPI void register_shrinker(struct shrinker *shrinker)
{
	shrinker->nr = 0;
	down_write(&shrinker_rwsem);
	list_add_tail(&shrinker->list, &shrinker_list);
	up_write(&shrinker_rwsem);
}

KAPI void unregister_shrinker(struct shrinker *shrinker)
{
	down_write(&shrinker_rwsem);
	list_del(&shrinker->list);
	up_write(&shrinker_rwsem);
}

#define SHRINK_BATCH 128

KAPI unsigned long shrink_slab(unsigned long scanned, gfp_t gfp_mask, unsigned long lru_pages)
{
	unsigned long ret = 0;
	if (scanned == 0)
		scanned = cluster_max;
	if (memdie())
		return 1;
	// Never wait for a shrinker being registered: assume progress.
	if (!down_read_trylock(&shrinker_rwsem))
		return 1;
	struct shrinker *shrinker;
	list_for_each_entry(shrinker, &shrinker_list, list) {
		int max_pass = shrinker->shrink(0, gfp_mask);
		if (max_pass < 0)
			max_pass = 0;
		shrinker->nr += (long)slab_delta(scanned, shrinker->seeks, (unsigned long)max_pass, lru_pages);
		if (shrinker->nr < 0) {
			printk(KERN_ERR "%s: nr=%ld\n", "shrink_slab", shrinker->nr);
			shrinker->nr = max_pass;
		}
		if (shrinker->nr > 2L * max_pass)
			shrinker->nr = 2L * max_pass;
		long total_scan = shrinker->nr;
		shrinker->nr = 0;
		while (total_scan >= SHRINK_BATCH) {
			if (memdie())
				goto done;
			int nr_before = shrinker->shrink(0, gfp_mask);
			int shrink_ret = shrinker->shrink(SHRINK_BATCH, gfp_mask);
			if (shrink_ret == -1)
				break;
			if (shrink_ret < nr_before)
				ret += (unsigned long)(nr_before - shrink_ret);
			count_vm_events(SLABS_SCANNED, SHRINK_BATCH);
			total_scan -= SHRINK_BATCH;
			cond_resched();
		}
		shrinker->nr += total_scan;
	}
done:
	up_read(&shrinker_rwsem);
	return ret;
}

// ---- isolation ------------------------------------------------------------------------

namespace {

// 0 with a reference taken and PG_lru cleared; -EBUSY for a page being freed
// (count already 0); -EINVAL for one the mode does not take.
int __isolate_lru_page(struct page *page, int mode)
{
	if (!PageLRU(page))
		return -EINVAL;
	if (mode != ISOLATE_BOTH && (!PageActive(page) != !mode))
		return -EINVAL;
	if (!atomic_inc_not_zero(&page->_count))
		return -EBUSY;
	ClearPageLRU(page);
	return 0;
}

// The zone's lru_lock is held.
unsigned long isolate_lru_pages(unsigned long nr_to_scan, struct list_head *src, struct list_head *dst,
				unsigned long *scanned, int order, int mode)
{
	unsigned long nr_taken = 0, scan;
	for (scan = 0; scan < nr_to_scan && !list_empty(src); scan++) {
		struct page *page = lru_to_page(src);
		switch (__isolate_lru_page(page, mode)) {
		case 0:
			list_move(&page->lru, dst);
			nr_taken++;
			break;
		case -EBUSY:
			list_move(&page->lru, src); // its freer takes it off shortly
			continue;
		default:
			BUG();
		}
		if (!order)
			continue;
		// A large request wants the whole block around the page.
		struct zone *zone = page_zone(page);
		unsigned long pfn = page_to_pfn(page);
		unsigned long start = pfn & ~((1UL << order) - 1);
		for (unsigned long p = start; p < start + (1UL << order); p++) {
			if (p == pfn)
				continue;
			if (!pfn_valid(p))
				break;
			struct page *cursor = pfn_to_page(p);
			if (page_zone(cursor) != zone)
				continue;
			// A neighbour being freed stays on whichever list it is
			// on: moving it to src could put it on the wrong list.
			if (__isolate_lru_page(cursor, mode) == 0) {
				list_move(&cursor->lru, dst);
				nr_taken++;
				scan++;
			}
		}
	}
	*scanned = scan;
	return nr_taken;
}

unsigned long clear_active_flags(struct list_head *page_list)
{
	unsigned long nr_active = 0;
	struct page *page;
	list_for_each_entry(page, page_list, lru)
		if (PageActive(page)) {
			ClearPageActive(page);
			nr_active++;
		}
	return nr_active;
}

// ---- freeing pages ---------------------------------------------------------------------

// The cache's reference and the caller's: nobody else uses the page.
bool is_page_cache_freeable(struct page *page) { return page_count(page) - !!PagePrivate(page) == 2; }

// A write may wait on a congested device only for a task that may write to
// congested queues.
bool may_write_to_queue(struct backing_dev_info *bdi)
{
	return (current->flags & PF_SWAPWRITE) || !bdi_write_congested(bdi) || bdi == current->backing_dev_info;
}

void handle_write_error(struct address_space *mapping, struct page *page, int error)
{
	lock_page(page);
	if (page_mapping(page) == mapping)
		mapping_set_error(mapping, error);
	unlock_page(page);
}

// Starts writing a dirty page that only the cache and reclaim hold. A file
// system that cannot write it now (tmpfs without swap) hands it back to be
// activated.
pageout_t pageout(struct page *page, struct address_space *mapping, int mode)
{
	if (!is_page_cache_freeable(page))
		return PAGE_KEEP;
	if (!mapping)
		return PAGE_KEEP;
	if (!mapping->a_ops || !mapping->a_ops->writepage)
		return PAGE_ACTIVATE;
	if (!may_write_to_queue(mapping->backing_dev_info))
		return PAGE_KEEP;
	if (clear_page_dirty_for_io(page)) {
		struct writeback_control wbc = {};
		wbc.sync_mode = WB_SYNC_NONE;
		wbc.nr_to_write = cluster_max;
		wbc.range_start = 0;
		wbc.range_end = LLONG_MAX;
		wbc.nonblocking = 1;
		wbc.for_reclaim = 1;
		SetPageReclaim(page);
		int res = mapping->a_ops->writepage(page, &wbc);
		if (res < 0)
			handle_write_error(mapping, page, res);
		if (res == AOP_WRITEPAGE_ACTIVATE) {
			ClearPageReclaim(page);
			return PAGE_ACTIVATE;
		}
		if (mode == PAGEOUT_IO_SYNC)
			wait_on_page_writeback(page);
		if (!PageWriteback(page))
			ClearPageReclaim(page); // written at once: no rotation needed
		__inc_zone_state(page_zone(page), NR_VMSCAN_WRITE);
		return PAGE_SUCCESS;
	}
	return PAGE_CLEAN;
}

// A referenced page is worth keeping while a process may use it: it is
// mapped, waits in the swap cache, or belongs to a file someone maps.
bool page_mapping_inuse(struct page *page)
{
	if (page_mapped(page) || PageSwapCache(page))
		return true;
	struct address_space *mapping = page_mapping(page);
	return mapping && mapping_mapped(mapping);
}

unsigned long shrink_page_list(struct list_head *page_list, struct scan_control *sc, int mode)
{
	LIST_HEAD(ret_pages);
	struct pagevec freed_pvec;
	unsigned long nr_reclaimed = 0, pgactivate = 0;
	pagevec_init(&freed_pvec, 1);
	cond_resched();
	while (!list_empty(page_list)) {
		cond_resched();
		struct page *page = lru_to_page(page_list);
		list_del(&page->lru);
		struct address_space *mapping;
		int referenced;
		bool may_enter_fs;

		if (TestSetPageLocked(page))
			goto keep;
		BUG_ON(PageActive(page));
		sc->nr_scanned++;
		if (!sc->may_swap && page_mapped(page))
			goto keep_locked;
		if (page_mapped(page) || PageSwapCache(page))
			sc->nr_scanned++;
		may_enter_fs = (sc->gfp_mask & __GFP_FS) || (PageSwapCache(page) && (sc->gfp_mask & __GFP_IO));
		if (PageWriteback(page)) {
			// A large request in its second, synchronous pass
			// waits for the write to end; otherwise the page stays.
			if (mode != PAGEOUT_IO_SYNC || !may_enter_fs)
				goto keep_locked;
			wait_on_page_writeback(page);
		}

		referenced = page_referenced(page, 1);
		if (sc->order <= costly_order && referenced && page_mapping_inuse(page))
			goto activate_locked;
		// An anonymous page leaves memory only through a swap slot.
		if (PageAnon(page) && !PageSwapCache(page) && !add_to_swap(page, GFP_ATOMIC))
			goto activate_locked;

		mapping = page_mapping(page);
		if (page_mapped(page) && mapping) {
			switch (try_to_unmap(page, 0)) {
			case SWAP_FAIL:
				goto activate_locked;
			case SWAP_AGAIN:
				goto keep_locked;
			case SWAP_SUCCESS:
				break;
			}
		}

		if (PageDirty(page)) {
			if (sc->order <= costly_order && referenced)
				goto keep_locked;
			if (!may_enter_fs || !sc->may_writepage)
				goto keep_locked;
			switch (pageout(page, mapping, mode)) {
			case PAGE_KEEP:
				goto keep_locked;
			case PAGE_ACTIVATE:
				goto activate_locked;
			case PAGE_SUCCESS:
				// Unlocked by the write: still being written or
				// dirty again keeps it; otherwise it is clean now.
				if (PageWriteback(page) || PageDirty(page))
					goto keep;
				if (TestSetPageLocked(page))
					goto keep;
				if (PageDirty(page) || PageWriteback(page))
					goto keep_locked;
				mapping = page_mapping(page);
				break;
			case PAGE_CLEAN:
				break;
			}
		}

		if (PagePrivate(page)) {
			if (!try_to_release_page(page, sc->gfp_mask))
				goto activate_locked;
			if (!mapping && page_count(page) == 1)
				goto free_it;
		}
		if (!mapping || !remove_mapping(mapping, page))
			goto keep_locked;
	free_it:
		unlock_page(page);
		nr_reclaimed++;
		if (!pagevec_add(&freed_pvec, page))
			__pagevec_release_nonlru(&freed_pvec);
		continue;
	activate_locked:
		SetPageActive(page);
		pgactivate++;
	keep_locked:
		unlock_page(page);
	keep:
		list_add(&page->lru, &ret_pages);
	}
	list_splice(&ret_pages, page_list);
	if (pagevec_count(&freed_pvec))
		__pagevec_release_nonlru(&freed_pvec);
	count_vm_events(PGACTIVATE, pgactivate);
	return nr_reclaimed;
}

} // namespace

KAPI int remove_mapping(struct address_space *mapping, struct page *page)
{
	BUG_ON(!PageLocked(page));
	BUG_ON(mapping != page_mapping(page));
	swp_entry_t swapped{0};
	{
		WriteIrqSaveGuard g(&mapping->tree_lock);
		// Anyone else holding the page, or data not yet written, keeps it.
		if (page_count(page) != 2)
			return 0;
		smp_rmb();
		if (PageDirty(page))
			return 0;
		if (PageSwapCache(page)) {
			swapped = swp_entry_t{page_private(page)};
			__delete_from_swap_cache(page);
		} else {
			__remove_from_page_cache(page);
		}
	}
	if (swapped.val)
		swap_free(swapped); // swap_lock is never taken inside the tree lock
	put_page(page); // the cache's reference; the caller keeps its own
	return 1;
}

// ---- the lists --------------------------------------------------------------------------

namespace {

// Puts isolated pages back at the head of their zone's list, dropping the
// isolation references a pagevec at a time with the lock released.
__no_lock_analysis void putback_pages(struct zone *zone, struct list_head *pages, bool active)
{
	struct pagevec pvec;
	pagevec_init(&pvec, 1);
	unsigned long moved = 0;
	enum zone_stat_item item = active ? NR_ACTIVE : NR_INACTIVE;
	spin_lock_irq(&zone->lru_lock);
	while (!list_empty(pages)) {
		struct page *page = lru_to_page(pages);
		BUG_ON(PageLRU(page));
		SetPageLRU(page);
		if (active)
			SetPageActive(page);
		else
			ClearPageActive(page);
		list_move(&page->lru, active ? &zone->active_list : &zone->inactive_list);
		moved++;
		if (!pagevec_add(&pvec, page)) {
			__mod_zone_page_state(zone, item, (int)moved);
			moved = 0;
			spin_unlock_irq(&zone->lru_lock);
			__pagevec_release(&pvec);
			spin_lock_irq(&zone->lru_lock);
		}
	}
	__mod_zone_page_state(zone, item, (int)moved);
	spin_unlock_irq(&zone->lru_lock);
	pagevec_release(&pvec);
}

__no_lock_analysis void shrink_active_list(unsigned long nr_pages, struct zone *zone, struct scan_control *sc,
					   int priority)
{
	bool may_deactivate_mapped = false;
	if (sc->may_swap) {
		ageing_input in{};
		in.pages_scanned = zone->pages_scanned;
		in.active = zone_page_state(zone, NR_ACTIVE);
		in.inactive = zone_page_state(zone, NR_INACTIVE);
		in.prev_priority = zone->prev_priority;
		in.priority = priority;
		in.mapped_ratio = reclaim_policy::mapped_ratio(
			global_page_state(NR_FILE_MAPPED) + global_page_state(NR_ANON_PAGES), vm_total_pages);
		in.swappiness = sc->swappiness;
		may_deactivate_mapped = reclaim_mapped(in);
	}

	LIST_HEAD(l_hold);
	LIST_HEAD(l_inactive);
	LIST_HEAD(l_active);
	unsigned long pgscanned, pgmoved;
	lru_add_drain();
	spin_lock_irq(&zone->lru_lock);
	pgmoved = isolate_lru_pages(nr_pages, &zone->active_list, &l_hold, &pgscanned, sc->order, ISOLATE_ACTIVE);
	zone->pages_scanned += pgscanned;
	__mod_zone_page_state(zone, NR_ACTIVE, -(int)pgmoved);
	spin_unlock_irq(&zone->lru_lock);

	unsigned long pgdeactivate = 0;
	while (!list_empty(&l_hold)) {
		cond_resched();
		struct page *page = lru_to_page(&l_hold);
		list_del(&page->lru);
		bool mapped = page_mapped(page), anon = PageAnon(page), have_swap = total_swap_pages != 0;
		// Looking for references clears them: only when it decides.
		bool referenced = mapped && may_deactivate_mapped && (have_swap || !anon) && page_referenced(page, 0);
		if (stays_active(mapped, may_deactivate_mapped, have_swap, anon, referenced)) {
			list_add(&page->lru, &l_active);
		} else {
			list_add(&page->lru, &l_inactive);
			pgdeactivate++;
		}
	}
	putback_pages(zone, &l_inactive, false);
	putback_pages(zone, &l_active, true);

	IrqSaveGuard irqs;
	count_zone_events(PGREFILL_DMA, zone, pgscanned);
	__count_vm_events(PGDEACTIVATE, pgdeactivate);
}

__no_lock_analysis unsigned long shrink_inactive_list(unsigned long max_scan, struct zone *zone,
						      struct scan_control *sc)
{
	LIST_HEAD(page_list);
	unsigned long nr_scanned = 0, nr_reclaimed = 0;
	lru_add_drain();
	do {
		unsigned long nr_scan, nr_freed;
		spin_lock_irq(&zone->lru_lock);
		unsigned long nr_taken =
			isolate_lru_pages((unsigned long)sc->swap_cluster_max, &zone->inactive_list, &page_list, &nr_scan,
					  sc->order, sc->order > costly_order ? ISOLATE_BOTH : ISOLATE_INACTIVE);
		unsigned long nr_active = clear_active_flags(&page_list);
		__count_vm_events(PGDEACTIVATE, nr_active);
		__mod_zone_page_state(zone, NR_ACTIVE, -(int)nr_active);
		__mod_zone_page_state(zone, NR_INACTIVE, -(int)(nr_taken - nr_active));
		zone->pages_scanned += nr_scan;
		spin_unlock_irq(&zone->lru_lock);

		nr_scanned += nr_scan;
		nr_freed = shrink_page_list(&page_list, sc, PAGEOUT_IO_ASYNC);
		if (nr_freed < nr_taken && !current_is_kswapd() && sc->order > costly_order) {
			congestion_wait(WRITE, HZ / 10);
			nr_active = clear_active_flags(&page_list);
			count_vm_events(PGDEACTIVATE, nr_active);
			nr_freed += shrink_page_list(&page_list, sc, PAGEOUT_IO_SYNC);
		}
		nr_reclaimed += nr_freed;
		if (nr_freed)
			clear_bit(ZONE_ALL_UNRECLAIMABLE, &zone->flags);
		{
			IrqSaveGuard irqs;
			if (current_is_kswapd()) {
				count_zone_events(PGSCAN_KSWAPD_DMA, zone, nr_scan);
				__count_vm_events(KSWAPD_STEAL, nr_freed);
			} else {
				count_zone_events(PGSCAN_DIRECT_DMA, zone, nr_scan);
			}
			count_zone_events(PGSTEAL_DMA, zone, nr_freed);
		}
		if (nr_taken == 0)
			break;
		// What was not freed goes back by its active bit.
		LIST_HEAD(active);
		LIST_HEAD(inactive);
		while (!list_empty(&page_list)) {
			struct page *page = lru_to_page(&page_list);
			list_move(&page->lru, PageActive(page) ? &active : &inactive);
		}
		putback_pages(zone, &inactive, false);
		putback_pages(zone, &active, true);
	} while (nr_scanned < max_scan);
	return nr_reclaimed;
}

unsigned long shrink_zone(int priority, struct zone *zone, struct scan_control *sc)
{
	unsigned long batch = (unsigned long)sc->swap_cluster_max;
	quota qa = scan_quota(zone->nr_scan_active, zone_page_state(zone, NR_ACTIVE), priority, batch);
	zone->nr_scan_active = qa.carried;
	quota qi = scan_quota(zone->nr_scan_inactive, zone_page_state(zone, NR_INACTIVE), priority, batch);
	zone->nr_scan_inactive = qi.carried;
	unsigned long nr_active = qa.now, nr_inactive = qi.now, nr_reclaimed = 0;
	while (nr_active || nr_inactive) {
		if (nr_active) {
			if (memdie())
				break;
			unsigned long n = nr_active < batch ? nr_active : batch;
			nr_active -= n;
			shrink_active_list(n, zone, sc, priority);
		}
		if (nr_inactive) {
			if (memdie())
				break;
			unsigned long n = nr_inactive < batch ? nr_inactive : batch;
			nr_inactive -= n;
			nr_reclaimed += shrink_inactive_list(n, zone, sc);
		}
	}
	return nr_reclaimed;
}

unsigned long shrink_zones(int priority, struct zone **zones, struct scan_control *sc)
{
	unsigned long nr_reclaimed = 0;
	sc->all_unreclaimable = 1;
	for (int i = 0; zones[i]; i++) {
		struct zone *zone = zones[i];
		if (!populated_zone(zone) || !__cpuset_zone_allowed_hardwall(zone, GFP_KERNEL))
			continue;
		note_zone_scanning_priority(zone, priority);
		if (zone_all_unreclaimable(zone) && priority != def_priority)
			continue;
		sc->all_unreclaimable = 0;
		nr_reclaimed += shrink_zone(priority, zone, sc);
		// The reclaimer gives a zone up by the daemon's rule too: the
		// daemon stops at the first pass that finds the zones above
		// their marks at classzone 0, so a lower zone that only the
		// lowmem reserve keeps from this allocation is never given up
		// by it, and the allocation would retry for ever instead of
		// reaching the out-of-memory killer.
		if (zone_unreclaimable(0, zone->pages_scanned, zone_reclaimable_pages(zone)))
			set_bit(ZONE_ALL_UNRECLAIMABLE, &zone->flags);
		if (memdie())
			break;
	}
	return nr_reclaimed;
}

// The slab pages the task's trimmed caches gave back since the last look.
unsigned long take_reclaimed_slab(void)
{
	struct reclaim_state *rs = current->reclaim_state;
	if (!rs)
		return 0;
	unsigned long pages = rs->reclaimed_slab;
	rs->reclaimed_slab = 0;
	return pages;
}

} // namespace

// ---- direct reclaim ---------------------------------------------------------------------

// 1 when progress was made or is still possible; 0 when every zone is
// beyond reclaim and the out-of-memory killer should be considered.
KAPI unsigned long try_to_free_pages(struct zone **zones, int order, gfp_t gfp_mask)
{
	struct scan_control sc = {};
	sc.gfp_mask = gfp_mask;
	// In laptop mode dirty pages wait for the write-back threads first.
	sc.may_writepage = !laptop_mode;
	sc.swap_cluster_max = cluster_max;
	sc.may_swap = 1;
	sc.swappiness = vm_swappiness;
	sc.order = order;
	count_vm_event(ALLOCSTALL);
	// A victim dying from here on means this allocation should be tried
	// again rather than kill once more.
	current->task_bc.oom_generation = (unsigned long)oom_generation;

	unsigned long lru_pages = 0;
	for (int i = 0; zones[i]; i++)
		if (__cpuset_zone_allowed_hardwall(zones[i], GFP_KERNEL))
			lru_pages += zone_lru_pages(zones[i]);

	unsigned long ret = 0, nr_reclaimed = 0, total_scanned = 0;
	int priority;
	for (priority = def_priority; priority >= 0; priority--) {
		sc.nr_scanned = 0;
		if (!priority)
			disable_swap_token();
		nr_reclaimed += shrink_zones(priority, zones, &sc);
		shrink_slab(sc.nr_scanned, gfp_mask, lru_pages);
		nr_reclaimed += take_reclaimed_slab();
		total_scanned += sc.nr_scanned;
		if (nr_reclaimed >= (unsigned long)sc.swap_cluster_max) {
			ret = 1;
			goto out;
		}
		// Scanning without freeing: have dirty pages written, by the
		// write-back threads first (all of them in laptop mode).
		if (total_scanned > (unsigned long)(sc.swap_cluster_max + sc.swap_cluster_max / 2)) {
			wakeup_pdflush(laptop_mode ? 0 : (long)total_scanned);
			sc.may_writepage = 1;
		}
		if (memdie()) {
			ret = 1;
			goto out;
		}
		if (sc.nr_scanned && priority < def_priority - 2)
			congestion_wait(WRITE, HZ / 10);
	}
	ret = !sc.all_unreclaimable;
out:
	if (priority < 0)
		priority = 0;
	for (int i = 0; zones[i]; i++)
		zones[i]->prev_priority = priority;
	return ret;
}

// ---- the daemon -------------------------------------------------------------------------

namespace {

// Reclaims until every zone of the node is above its high mark, or what
// remains is beyond reclaim. Returns the pages freed.
unsigned long balance_pgdat(pg_data_t *pgdat, int order)
{
	struct scan_control sc = {};
	sc.gfp_mask = GFP_KERNEL;
	sc.may_swap = 1;
	sc.swap_cluster_max = cluster_max;
	sc.swappiness = vm_swappiness;
	sc.order = order;
	int temp_priority[MAX_NR_ZONES];
	unsigned long nr_reclaimed;
	bool all_zones_ok;
loop_again:
	unsigned long total_scanned = 0;
	nr_reclaimed = 0;
	sc.may_writepage = !laptop_mode;
	count_vm_event(PAGEOUTRUN);
	for (int i = 0; i < pgdat->nr_zones; i++)
		temp_priority[i] = def_priority;
	all_zones_ok = true;
	for (int priority = def_priority; priority >= 0; priority--) {
		int end_zone = -1;
		all_zones_ok = true;
		if (!priority)
			disable_swap_token();
		for (int i = pgdat->nr_zones - 1; i >= 0; i--) {
			struct zone *zone = pgdat->node_zones + i;
			if (!populated_zone(zone))
				continue;
			if (zone_all_unreclaimable(zone) && priority != def_priority)
				continue;
			if (!zone_watermark_ok(zone, order, zone->pages_high, 0, 0)) {
				end_zone = i;
				break;
			}
		}
		if (end_zone < 0)
			break;
		unsigned long lru_pages = 0;
		for (int i = 0; i <= end_zone; i++)
			lru_pages += zone_lru_pages(pgdat->node_zones + i);
		for (int i = 0; i <= end_zone; i++) {
			struct zone *zone = pgdat->node_zones + i;
			if (!populated_zone(zone))
				continue;
			if (zone_all_unreclaimable(zone) && priority != def_priority)
				continue;
			if (!zone_watermark_ok(zone, order, zone->pages_high, end_zone, 0))
				all_zones_ok = false;
			temp_priority[i] = priority;
			sc.nr_scanned = 0;
			note_zone_scanning_priority(zone, priority);
			if (!zone_watermark_ok(zone, order, 8 * zone->pages_high, end_zone, 0))
				nr_reclaimed += shrink_zone(priority, zone, &sc);
			(void)take_reclaimed_slab();
			unsigned long nr_slab = shrink_slab(sc.nr_scanned, GFP_KERNEL, lru_pages);
			nr_reclaimed += take_reclaimed_slab();
			total_scanned += sc.nr_scanned;
			if (zone_all_unreclaimable(zone))
				continue;
			if (zone_unreclaimable(nr_slab, zone->pages_scanned, zone_reclaimable_pages(zone)))
				set_bit(ZONE_ALL_UNRECLAIMABLE, &zone->flags);
			if (total_scanned > 2UL * cluster_max && total_scanned > nr_reclaimed + nr_reclaimed / 2)
				sc.may_writepage = 1;
		}
		if (all_zones_ok)
			break;
		if (total_scanned && priority < def_priority - 2)
			congestion_wait(WRITE, HZ / 10);
		if (nr_reclaimed >= (unsigned long)cluster_max)
			break;
	}
	for (int i = 0; i < pgdat->nr_zones; i++)
		pgdat->node_zones[i].prev_priority = temp_priority[i];
	if (!all_zones_ok) {
		cond_resched();
		goto loop_again;
	}
	return nr_reclaimed;
}

int kswapd(void *p)
{
	pg_data_t *pgdat = (pg_data_t *)p;
	// It frees memory: it may use the reserves, write to congested
	// queues, and is told apart from direct reclaimers.
	current->flags |= PF_MEMALLOC | PF_SWAPWRITE | PF_KSWAPD;
	struct reclaim_state reclaim_state = {0};
	current->reclaim_state = &reclaim_state;
	int order = 0;
	for (;;) {
		DEFINE_WAIT(wait);
		prepare_to_wait(&pgdat->kswapd_wait, &wait, TASK_INTERRUPTIBLE);
		int new_order = pgdat->kswapd_max_order;
		pgdat->kswapd_max_order = 0;
		if (order < new_order) {
			order = new_order; // a larger request came while it worked
		} else {
			schedule();
			order = pgdat->kswapd_max_order;
		}
		finish_wait(&pgdat->kswapd_wait, &wait);
		balance_pgdat(pgdat, order);
	}
	return 0;
}

} // namespace

KAPI void wakeup_kswapd(struct zone *zone, int order)
{
	if (!populated_zone(zone))
		return;
	pg_data_t *pgdat = zone->zone_pgdat;
	if (zone_watermark_ok(zone, order, zone->pages_low, 0, 0))
		return;
	if (pgdat->kswapd_max_order < order)
		pgdat->kswapd_max_order = order;
	if (!__cpuset_zone_allowed_hardwall(zone, GFP_KERNEL))
		return;
	if (!waitqueue_active(&pgdat->kswapd_wait))
		return;
	wake_up_interruptible(&pgdat->kswapd_wait);
}

KAPI int kswapd_run(int nid)
{
	pg_data_t *pgdat = NODE_DATA(nid);
	if (pgdat->kswapd)
		return 0;
	struct task_struct *k = kthread_run(kswapd, pgdat, "kswapd%d", nid);
	if (IS_ERR(k)) {
		printk("Failed to start kswapd on node %d\n", nid);
		return -1;
	}
	pgdat->kswapd = k;
	return 0;
}

// ---- memory for hibernation, and the start -------------------------------------------------

namespace {

unsigned long global_lru_pages(void)
{
	return (unsigned long)(global_page_state(NR_ACTIVE) + global_page_state(NR_INACTIVE));
}

unsigned long shrink_all_zones(unsigned long nr_pages, int prio, int pass, struct scan_control *sc)
{
	unsigned long ret = 0;
	for (struct zone *zone = contig_page_data.node_zones; zone < contig_page_data.node_zones + MAX_NR_ZONES; zone++) {
		if (!populated_zone(zone))
			continue;
		if (zone_all_unreclaimable(zone) && prio != def_priority)
			continue;
		if (pass > 0) {
			unsigned long active = zone_page_state(zone, NR_ACTIVE);
			zone->nr_scan_active += (active >> prio) + 1;
			if (zone->nr_scan_active >= nr_pages || pass > 3) {
				zone->nr_scan_active = 0;
				shrink_active_list(active < nr_pages ? active : nr_pages, zone, sc, prio);
			}
		}
		unsigned long inactive = zone_page_state(zone, NR_INACTIVE);
		zone->nr_scan_inactive += (inactive >> prio) + 1;
		if (zone->nr_scan_inactive >= nr_pages || pass > 3) {
			zone->nr_scan_inactive = 0;
			ret += shrink_inactive_list(inactive < nr_pages ? inactive : nr_pages, zone, sc);
			if (ret >= nr_pages)
				return ret;
		}
	}
	return ret;
}

} // namespace

// Frees up to nr_pages, trying caches first, then the lists ever harder.
KAPI unsigned long shrink_all_memory(unsigned long nr_pages)
{
	struct scan_control sc = {};
	sc.gfp_mask = GFP_KERNEL;
	sc.may_swap = 0;
	sc.swap_cluster_max = (int)nr_pages;
	sc.may_writepage = 1;
	sc.swappiness = vm_swappiness;
	unsigned long ret = 0;
	struct reclaim_state reclaim_state = {0};
	current->reclaim_state = &reclaim_state;

	while ((unsigned long)global_page_state(NR_SLAB_RECLAIMABLE) >= global_lru_pages()) {
		if (!shrink_slab(nr_pages, GFP_KERNEL, global_lru_pages()))
			break;
		ret += take_reclaimed_slab();
		if (ret >= nr_pages)
			goto out;
	}
	for (int pass = 0; pass < 5; pass++) {
		if (pass > 2) {
			sc.may_swap = 1;
			sc.swappiness = 100;
		}
		for (int prio = def_priority; prio >= 0; prio--) {
			unsigned long nr_to_scan = nr_pages - ret;
			sc.nr_scanned = 0;
			ret += shrink_all_zones(nr_to_scan, prio, pass, &sc);
			if (ret >= nr_pages)
				goto out;
			shrink_slab(sc.nr_scanned, GFP_KERNEL, global_lru_pages());
			ret += take_reclaimed_slab();
			if (ret >= nr_pages)
				goto out;
			if (sc.nr_scanned && prio < def_priority - 2)
				congestion_wait(WRITE, HZ / 10);
		}
	}
	if (!ret) {
		unsigned long freed;
		do {
			shrink_slab(nr_pages, GFP_KERNEL, global_lru_pages());
			freed = take_reclaimed_slab();
			ret += freed;
		} while (freed && ret < nr_pages);
	}
out:
	current->reclaim_state = nullptr;
	return ret;
}

namespace {

// The daemon runs on every online CPU of its node: one coming back is its
// again.
int cpu_callback(struct notifier_block *, unsigned long action, void *)
{
	if ((action == CPU_ONLINE || action == CPU_ONLINE_FROZEN) && contig_page_data.kswapd)
		set_cpus_allowed(contig_page_data.kswapd, cpu_online_map);
	return NOTIFY_OK;
}

struct notifier_block kswapd_cpu_nb = {cpu_callback, nullptr, 0};

int __init kswapd_init(void)
{
	swap_setup();
	register_cpu_notifier(&kswapd_cpu_nb);
	return 0;
}

// Nothing at boot needs reclaim before the last initcalls.
int __init kswapd_start(void) { return kswapd_run(0); }

} // namespace

module_init(kswapd_init);
late_initcall(kswapd_start);
