// Dirty pages: marking pages dirty and clean with their accounting, the
// writeback state, writing a mapping's dirty pages, the limits on dirty
// memory and the throttling of tasks that dirty too much, and the periodic
// and background writeback run on the flusher threads. A page that is
// thrown away dirty leaves the counts in the truncation code.
#include <kavix/buffer_head.h>
#include <kavix/writeback.h>
#include <kavix/fs.h>
#include <kavix/mm.h>
#include <kavix/pagemap.h>
#include <kavix/pagevec.h>
#include <kavix/backing-dev.h>
#include <kavix/rmap.h>
#include <kavix/sched.h>
#include <kavix/timer.h>
#include <kavix/jiffies.h>
#include <kavix/sysctl.h>
#include <kavix/syscalls.h>
#include <kavix/cpu.h>
#include <kavix/cpumask.h>
#include <kavix/notifier.h>
#include <kavix/percpu.h>
#include <kavix/kernel.h>
#include <kavix/highmem.h>
#include <kavix/start_kernel.h>
#include <kavix/beancounter.h>
#include <asm/bug.h>

// A chunk of background or periodic writeback, in pages.
#define MAX_WRITEBACK_PAGES 1024

int dirty_background_ratio = 5;
int vm_dirty_ratio = 10;
int dirty_writeback_interval = 5 * HZ;
int dirty_expire_interval = 30 * HZ;
int block_dump;
int laptop_mode;

// Pages a task may dirty between two looks at the limits.
static long ratelimit_pages = 32;

// Writeback completions per device: the share of a device sets its part of
// the dirty limit.
static struct prop_descriptor vm_completions;
// Pages dirtied per task: a task that dirtied much of late gets a smaller
// part of a device's limit than one that only starts, so the heavy writer
// is throttled first.
static struct prop_descriptor vm_dirties;

static void wb_timer_fn(unsigned long);
static void laptop_timer_fn(unsigned long);
static DEFINE_TIMER(wb_timer, wb_timer_fn, 0, 0);
static DEFINE_TIMER(laptop_mode_wb_timer, laptop_timer_fn, 0, 0);

// ---- limits -------------------------------------------------------------------------------

static unsigned long highmem_dirtyable_memory(unsigned long total)
{
	unsigned long x = 0;
	struct zone *zone;
	for_each_zone(zone) {
		if (!is_highmem(zone))
			continue;
		x += (unsigned long)(zone_page_state(zone, NR_FREE_PAGES) + zone_page_state(zone, NR_INACTIVE) +
				     zone_page_state(zone, NR_ACTIVE));
	}
	return x < total ? x : total;
}

static unsigned long determine_dirtyable_memory(void)
{
	unsigned long x = (unsigned long)(global_page_state(NR_FREE_PAGES) + global_page_state(NR_INACTIVE) +
					  global_page_state(NR_ACTIVE));
	x -= highmem_dirtyable_memory(x);
	return x + 1; // never 0
}

// Proportions age over a period of about the dirty limit's worth of pages.
static int calc_period_shift(void)
{
	unsigned long dirty_total = (unsigned long)vm_dirty_ratio * determine_dirtyable_memory() / 100;
	return dirty_total > 1 ? 2 + (int)__fls(dirty_total - 1) : 1;
}

static void bdi_writeout_fraction(struct backing_dev_info *bdi, long *numerator, long *denominator)
{
	if (bdi_cap_writeback_dirty(bdi)) {
		prop_fraction_percpu(&vm_completions, &bdi->completions, numerator, denominator);
	} else {
		*numerator = 0;
		*denominator = 1;
	}
}

static void task_dirty_inc(struct task_struct *tsk)
{
	unsigned long flags;
	local_irq_save(flags);
	__prop_inc_single(&vm_dirties, &tsk->dirties);
	local_irq_restore(flags);
}

// Up to an eighth of the device's limit goes, in proportion to the task's
// share of recent dirtying; never below half of it.
static long task_dirty_limit(struct task_struct *tsk, long bdi_dirty)
{
	long numerator, denominator;
	prop_fraction_single(&vm_dirties, &tsk->dirties, &numerator, &denominator);
	unsigned long long inv = (unsigned long long)(bdi_dirty >> 3) * (unsigned long)numerator;
	inv /= (unsigned long)(denominator ? denominator : 1);
	long dirty = bdi_dirty - (long)inv;
	return dirty < bdi_dirty / 2 ? bdi_dirty / 2 : dirty;
}

KAPI void get_dirty_limits(long *pbackground, long *pdirty, long *pbdi_dirty, struct backing_dev_info *bdi)
{
	unsigned long available_memory = determine_dirtyable_memory();
	int dirty_ratio = vm_dirty_ratio < 5 ? 5 : vm_dirty_ratio;
	int background_ratio = dirty_background_ratio;
	if (background_ratio >= dirty_ratio)
		background_ratio = dirty_ratio / 2;
	unsigned long background = (unsigned long)background_ratio * available_memory / 100;
	unsigned long dirty = (unsigned long)dirty_ratio * available_memory / 100;
	struct task_struct *tsk = current;
	if ((tsk->flags & PF_LESS_THROTTLE) || rt_prio(tsk->prio)) {
		background += background / 4;
		dirty += dirty / 4;
	}
	*pbackground = (long)background;
	*pdirty = (long)dirty;
	if (!bdi)
		return;
	long numerator, denominator;
	bdi_writeout_fraction(bdi, &numerator, &denominator);
	unsigned long long bdi_dirty = (unsigned long long)dirty * (unsigned long)numerator;
	bdi_dirty /= (unsigned long)(denominator ? denominator : 1);
	// No more than what is left globally plus what this device has.
	long avail_dirty = (long)dirty - (global_page_state(NR_FILE_DIRTY) + global_page_state(NR_WRITEBACK) +
					  global_page_state(NR_UNSTABLE_NFS));
	if (avail_dirty < 0)
		avail_dirty = 0;
	avail_dirty += bdi_stat(bdi, BDI_RECLAIMABLE) + bdi_stat(bdi, BDI_WRITEBACK);
	if (bdi_dirty > (unsigned long long)avail_dirty)
		bdi_dirty = (unsigned long long)avail_dirty;
	*pbdi_dirty = task_dirty_limit(tsk, (long)bdi_dirty);
}

// ---- throttling -------------------------------------------------------------------------

static void background_writeout(unsigned long _min_pages);

static void balance_dirty_pages(struct address_space *mapping)
{
	long write_chunk = ratelimit_pages + ratelimit_pages / 2;
	long pages_written = 0;
	long background_thresh, dirty_thresh, bdi_thresh;
	long bdi_nr_reclaimable = 0, bdi_nr_writeback = 0;
	struct backing_dev_info *bdi = mapping->backing_dev_info;

	for (;;) {
		struct writeback_control wbc = {};
		wbc.bdi = bdi;
		wbc.sync_mode = WB_SYNC_NONE;
		wbc.older_than_this = nullptr;
		wbc.nr_to_write = write_chunk;
		wbc.range_cyclic = 1;

		get_dirty_limits(&background_thresh, &dirty_thresh, &bdi_thresh, bdi);
		long nr_reclaimable = global_page_state(NR_FILE_DIRTY) + global_page_state(NR_UNSTABLE_NFS);
		long nr_writeback = global_page_state(NR_WRITEBACK);
		bdi_nr_reclaimable = bdi_stat(bdi, BDI_RECLAIMABLE);
		bdi_nr_writeback = bdi_stat(bdi, BDI_WRITEBACK);
		if (bdi_nr_reclaimable + bdi_nr_writeback <= bdi_thresh)
			break;
		// Well below the global limits: a device over its share of
		// them must not stall the writer.
		if (nr_reclaimable + nr_writeback < (background_thresh + dirty_thresh) / 2)
			break;
		if (!bdi->dirty_exceeded)
			bdi->dirty_exceeded = 1;

		if (bdi_nr_reclaimable) {
			writeback_inodes(&wbc);
			pages_written += write_chunk - wbc.nr_to_write;
			get_dirty_limits(&background_thresh, &dirty_thresh, &bdi_thresh, bdi);
		}
		bdi_nr_reclaimable = bdi_stat(bdi, BDI_RECLAIMABLE);
		bdi_nr_writeback = bdi_stat(bdi, BDI_WRITEBACK);
		if (bdi_nr_reclaimable + bdi_nr_writeback <= bdi_thresh)
			break;
		if (pages_written >= write_chunk)
			break; // done our share
		congestion_wait(WRITE, HZ / 10);
	}

	if (bdi_nr_reclaimable + bdi_nr_writeback < bdi_thresh && bdi->dirty_exceeded)
		bdi->dirty_exceeded = 0;
	if (writeback_in_progress(bdi))
		return; // a flusher is on it already
	// In laptop mode only what this writer pushed out is followed by a
	// background pass (the disk is spinning now anyway).
	if ((laptop_mode && pages_written) ||
	    (!laptop_mode &&
	     global_page_state(NR_FILE_DIRTY) + global_page_state(NR_UNSTABLE_NFS) > background_thresh))
		pdflush_operation(background_writeout, 0);
}

static DEFINE_PER_CPU(unsigned long, ratelimits);

KAPI void balance_dirty_pages_ratelimited_nr(struct address_space *mapping, unsigned long nr_pages_dirtied)
{
	unsigned long ratelimit = (unsigned long)ratelimit_pages;
	if (mapping->backing_dev_info->dirty_exceeded)
		ratelimit = 8;
	// The kernel is not preempted: the count stays this CPU's meanwhile.
	unsigned long *p = &__get_cpu_var(ratelimits);
	*p += nr_pages_dirtied;
	if (unlikely(*p >= ratelimit)) {
		*p = 0;
		balance_dirty_pages(mapping);
	}
}

KAPI void throttle_vm_writeout(gfp_t gfp_mask)
{
	for (;;) {
		long background_thresh, dirty_thresh, bdi_thresh;
		get_dirty_limits(&background_thresh, &dirty_thresh, &bdi_thresh, nullptr);
		// Let writeback that reclaim itself waits for get ahead a little.
		dirty_thresh += dirty_thresh / 10;
		if (global_page_state(NR_UNSTABLE_NFS) + global_page_state(NR_WRITEBACK) <= dirty_thresh)
			break;
		congestion_wait(WRITE, HZ / 10);
		if ((gfp_mask & (__GFP_FS | __GFP_IO)) != (__GFP_FS | __GFP_IO))
			break;
	}
}

// ---- background and periodic writeback ------------------------------------------------

static void background_writeout(unsigned long _min_pages)
{
	long min_pages = (long)_min_pages;
	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_NONE;
	wbc.nonblocking = 1;
	wbc.range_cyclic = 1;
	for (;;) {
		long background_thresh, dirty_thresh;
		get_dirty_limits(&background_thresh, &dirty_thresh, nullptr, nullptr);
		if (global_page_state(NR_FILE_DIRTY) + global_page_state(NR_UNSTABLE_NFS) < background_thresh &&
		    min_pages <= 0)
			break;
		wbc.encountered_congestion = 0;
		wbc.nr_to_write = MAX_WRITEBACK_PAGES;
		wbc.pages_skipped = 0;
		writeback_inodes(&wbc);
		min_pages -= MAX_WRITEBACK_PAGES - wbc.nr_to_write;
		if (wbc.nr_to_write > 0 || wbc.pages_skipped > 0) {
			// Wrote less than asked: done, unless congestion held
			// it up.
			if (wbc.encountered_congestion)
				congestion_wait(WRITE, HZ / 10);
			else
				break;
		}
	}
}

KAPI int wakeup_pdflush(long nr_pages)
{
	if (nr_pages == 0)
		nr_pages = global_page_state(NR_FILE_DIRTY) + global_page_state(NR_UNSTABLE_NFS);
	return pdflush_operation(background_writeout, (unsigned long)nr_pages);
}

static void wb_kupdate(unsigned long)
{
	unsigned long start_jif = jiffies;
	unsigned long oldest_jif = jiffies - (unsigned long)dirty_expire_interval;
	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_NONE;
	wbc.older_than_this = &oldest_jif;
	wbc.nonblocking = 1;
	wbc.for_kupdate = 1;
	wbc.range_cyclic = 1;

	sync_supers();
	long nr_to_write = global_page_state(NR_FILE_DIRTY) + global_page_state(NR_UNSTABLE_NFS) +
			   (inodes_stat.nr_inodes - inodes_stat.nr_unused);
	while (nr_to_write > 0) {
		wbc.encountered_congestion = 0;
		wbc.nr_to_write = MAX_WRITEBACK_PAGES;
		writeback_inodes(&wbc);
		if (wbc.nr_to_write > 0) {
			if (wbc.encountered_congestion)
				congestion_wait(WRITE, HZ / 10);
			else
				break; // all the old data is written
		}
		nr_to_write -= MAX_WRITEBACK_PAGES - wbc.nr_to_write;
	}
	if (dirty_writeback_interval) {
		unsigned long next = start_jif + (unsigned long)dirty_writeback_interval;
		if (time_before(next, jiffies + HZ))
			next = jiffies + HZ;
		mod_timer(&wb_timer, next);
	}
}

// A timer cannot write: it hands the pass to a flusher, or tries again in a
// second when none is idle.
static void wb_timer_fn(unsigned long)
{
	if (pdflush_operation(wb_kupdate, 0) < 0)
		mod_timer(&wb_timer, jiffies + HZ);
}

static void laptop_flush(unsigned long) { sys_sync(); }

static void laptop_timer_fn(unsigned long) { pdflush_operation(laptop_flush, 0); }

KAPI void laptop_io_completion(void) { mod_timer(&laptop_mode_wb_timer, jiffies + (unsigned long)laptop_mode); }

KAPI void laptop_sync_completion(void) { del_timer(&laptop_mode_wb_timer); }

KAPI int dirty_writeback_centisecs_handler(struct ctl_table *table, int write, struct file *file, void *buffer,
					   size_t *length, loff_t *ppos)
{
	int ret = proc_dointvec_userhz_jiffies(table, write, file, buffer, length, ppos);
	if (ret || !write)
		return ret;
	if (dirty_writeback_interval)
		mod_timer(&wb_timer, jiffies + (unsigned long)dirty_writeback_interval);
	else
		del_timer(&wb_timer);
	return 0;
}

KAPI int dirty_ratio_handler(struct ctl_table *table, int write, struct file *file, void *buffer, size_t *length,
			     loff_t *ppos)
{
	int old_ratio = vm_dirty_ratio;
	int ret = proc_dointvec_minmax(table, write, file, buffer, length, ppos);
	if (ret == 0 && write && vm_dirty_ratio != old_ratio) {
		int shift = calc_period_shift();
		prop_change_shift(&vm_completions, shift);
		prop_change_shift(&vm_dirties, shift);
	}
	return ret;
}

// ---- start-up ---------------------------------------------------------------------------

// About 1/32 of memory per CPU between two looks, within 16 pages and 4 MB.
static void set_ratelimit(void)
{
	ratelimit_pages = (long)(totalram_pages / ((unsigned long)num_online_cpus() * 32));
	if (ratelimit_pages < 16)
		ratelimit_pages = 16;
	if (ratelimit_pages * PAGE_SIZE > 4096 * 1024)
		ratelimit_pages = (4096 * 1024) / PAGE_SIZE;
}

static int ratelimit_handler(struct notifier_block *, unsigned long, void *)
{
	set_ratelimit();
	return NOTIFY_DONE;
}

static struct notifier_block ratelimit_nb = {ratelimit_handler, nullptr, 0};

KAPI void page_writeback_init(void)
{
	mod_timer(&wb_timer, jiffies + (unsigned long)dirty_writeback_interval);
	set_ratelimit();
	register_cpu_notifier(&ratelimit_nb);
	int shift = calc_period_shift();
	prop_descriptor_init(&vm_completions, shift);
	prop_descriptor_init(&vm_dirties, shift);
}

// ---- dirtying and cleaning pages ----------------------------------------------------------

KAPI int __set_page_dirty_nobuffers(struct page *page)
{
	if (TestSetPageDirty(page))
		return 0;
	struct address_space *mapping = page_mapping(page);
	if (!mapping)
		return 1;
	struct address_space *mapping2;
	bool accounted = false;
	{
		WriteIrqSaveGuard g(&mapping->tree_lock);
		mapping2 = page_mapping(page);
		if (mapping2) { // not truncated meanwhile
			BUG_ON(mapping2 != mapping);
			WARN_ON_ONCE(!PagePrivate(page) && !PageUptodate(page));
			if (bdi_cap_account_dirty(mapping->backing_dev_info)) {
				__inc_zone_state(page_zone(page), NR_FILE_DIRTY);
				inc_bdi_stat(mapping->backing_dev_info, BDI_RECLAIMABLE);
				accounted = true;
			}
			radix_tree_tag_set(&mapping->page_tree, page_index(page), PAGECACHE_TAG_DIRTY);
		}
	}
	if (accounted) {
		ub_io_save_context(page, PAGE_SIZE);
		current->ioac.write_bytes += PAGE_SIZE;
	}
	if (mapping->host)
		__mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
	return 1;
}

KAPI int redirty_page_for_writepage(struct writeback_control *wbc, struct page *page)
{
	wbc->pages_skipped++;
	return __set_page_dirty_nobuffers(page);
}

KAPI int set_page_dirty(struct page *page)
{
	struct address_space *mapping = page_mapping(page);
	if (likely(mapping)) {
		int (*spd)(struct page *) = mapping->a_ops->set_page_dirty;
		// Without an operation of its own a page is dirtied with its
		// buffers when it has them, else the plain way.
		if (!spd)
			spd = PagePrivate(page) ? __set_page_dirty_buffers : __set_page_dirty_nobuffers;
		int ret = (*spd)(page);
		if (ret)
			task_dirty_inc(current);
		return ret;
	}
	if (!PageDirty(page)) {
		if (!TestSetPageDirty(page)) {
			task_dirty_inc(current);
			return 1;
		}
	}
	return 0;
}

KAPI int set_page_dirty_lock(struct page *page)
{
	lock_page_nosync(page);
	int ret = set_page_dirty(page);
	unlock_page(page);
	return ret;
}

KAPI void set_page_dirty_balance(struct page *page, int page_mkwrite)
{
	if (set_page_dirty(page) || page_mkwrite) {
		struct address_space *mapping = page_mapping(page);
		if (mapping)
			balance_dirty_pages_ratelimited(mapping);
	}
}

KAPI int clear_page_dirty_for_io(struct page *page)
{
	struct address_space *mapping = page_mapping(page);
	BUG_ON(!PageLocked(page));
	ClearPageReclaim(page);
	if (mapping && bdi_cap_account_dirty(mapping->backing_dev_info)) {
		// A writable mapping could dirty the page again behind the
		// writer's back: write-protect it first and carry its dirty
		// bit over.
		if (page_mkclean(page))
			set_page_dirty(page);
		if (TestClearPageDirty(page)) {
			dec_zone_state(page_zone(page), NR_FILE_DIRTY);
			dec_bdi_stat(mapping->backing_dev_info, BDI_RECLAIMABLE);
			ub_io_release_context(page, PAGE_SIZE);
			return 1;
		}
		return 0;
	}
	return TestClearPageDirty(page);
}

KAPI int test_clear_page_writeback(struct page *page)
{
	struct address_space *mapping = page_mapping(page);
	int ret;
	if (mapping) {
		struct backing_dev_info *bdi = mapping->backing_dev_info;
		WriteIrqSaveGuard g(&mapping->tree_lock);
		ret = TestClearPageWriteback(page);
		if (ret) {
			radix_tree_tag_clear(&mapping->page_tree, page_index(page), PAGECACHE_TAG_WRITEBACK);
			if (bdi_cap_writeback_dirty(bdi)) {
				dec_bdi_stat(bdi, BDI_WRITEBACK);
				__prop_inc_percpu(&vm_completions, &bdi->completions);
			}
		}
	} else {
		ret = TestClearPageWriteback(page);
	}
	if (ret)
		__dec_zone_state(page_zone(page), NR_WRITEBACK);
	return ret;
}

KAPI int test_set_page_writeback(struct page *page)
{
	struct address_space *mapping = page_mapping(page);
	int ret;
	if (mapping) {
		struct backing_dev_info *bdi = mapping->backing_dev_info;
		WriteIrqSaveGuard g(&mapping->tree_lock);
		ret = TestSetPageWriteback(page);
		if (!ret) {
			radix_tree_tag_set(&mapping->page_tree, page_index(page), PAGECACHE_TAG_WRITEBACK);
			if (bdi_cap_writeback_dirty(bdi))
				inc_bdi_stat(bdi, BDI_WRITEBACK);
		}
		if (!PageDirty(page))
			radix_tree_tag_clear(&mapping->page_tree, page_index(page), PAGECACHE_TAG_DIRTY);
	} else {
		ret = TestSetPageWriteback(page);
	}
	if (!ret)
		__inc_zone_state(page_zone(page), NR_WRITEBACK);
	return ret;
}

KAPI int mapping_tagged(struct address_space *mapping, int tag)
{
	ReadIrqSaveGuard g(&mapping->tree_lock);
	return radix_tree_tagged(&mapping->page_tree, (unsigned)tag);
}

// ---- writing a mapping ------------------------------------------------------------------

// Cleans a locked page for I/O and writes it with its dirtier as the
// execution beancounter, so that what the write-back costs is charged to
// whoever dirtied the page. The switch comes first: cleaning releases the
// page's record of its dirtier. False: the page was clean, nothing was
// written.
template <typename Write> static bool write_as_dirtier(struct page *page, int *ret, Write write)
{
	struct user_beancounter *old = bc_io_switch_context(page);
	bool dirty = clear_page_dirty_for_io(page);
	if (dirty)
		*ret = write();
	bc_io_restore_context(old);
	return dirty;
}

KAPI int write_cache_pages(struct address_space *mapping, struct writeback_control *wbc, writepage_t writepage,
			   void *data)
{
	struct backing_dev_info *bdi = mapping->backing_dev_info;
	int ret = 0;
	bool done = false;
	struct pagevec pvec;
	unsigned long index, end;
	bool scanned = false;
	bool range_whole = false;

	if (wbc->nonblocking && bdi_write_congested(bdi)) {
		wbc->encountered_congestion = 1;
		return 0;
	}
	pagevec_init(&pvec, 0);
	if (wbc->range_cyclic) {
		index = mapping->writeback_index; // where the last pass stopped
		end = ~0UL;
	} else {
		index = (unsigned long)(wbc->range_start >> PAGE_SHIFT);
		end = (unsigned long)(wbc->range_end >> PAGE_SHIFT);
		if (wbc->range_start == 0 && wbc->range_end == LLONG_MAX)
			range_whole = true;
		scanned = true;
	}
retry:
	while (!done && index <= end) {
		unsigned long want = end - index < PAGEVEC_SIZE - 1 ? end - index + 1 : PAGEVEC_SIZE;
		unsigned nr_pages = pagevec_lookup_tag(&pvec, mapping, &index, PAGECACHE_TAG_DIRTY, (unsigned)want);
		if (!nr_pages)
			break;
		scanned = true;
		for (unsigned i = 0; i < nr_pages; i++) {
			struct page *page = pvec.pages[i];
			lock_page(page);
			if (unlikely(page->mapping != mapping)) {
				unlock_page(page);
				continue;
			}
			if (!wbc->range_cyclic && page->index > end) {
				done = true;
				unlock_page(page);
				continue;
			}
			if (wbc->sync_mode != WB_SYNC_NONE)
				wait_on_page_writeback(page);
			if (PageWriteback(page)) {
				unlock_page(page);
				continue;
			}
			int ret2;
			if (!write_as_dirtier(page, &ret2, [&] { return (*writepage)(page, wbc, data); })) {
				unlock_page(page);
				continue;
			}
			if (unlikely(ret2 == AOP_WRITEPAGE_ACTIVATE)) {
				unlock_page(page);
				ret2 = 0;
			}
			ret = ret2;
			if (ret || (--(wbc->nr_to_write) <= 0))
				done = true;
			if (wbc->nonblocking && bdi_write_congested(bdi)) {
				wbc->encountered_congestion = 1;
				done = true;
			}
		}
		pagevec_release(&pvec);
		cond_resched();
	}
	if (!scanned && !done) {
		// Nothing from the cyclic start to the end: once more from
		// the beginning of the file.
		scanned = true;
		index = 0;
		goto retry;
	}
	if (wbc->range_cyclic || (range_whole && wbc->nr_to_write > 0))
		mapping->writeback_index = index;
	return ret;
}

// The mapping's writepage, with its failures recorded on the mapping for
// the next wait to report.
static int __writepage(struct page *page, struct writeback_control *wbc, void *data)
{
	struct address_space *mapping = (struct address_space *)data;
	int ret = mapping->a_ops->writepage(page, wbc);
	mapping_set_error(mapping, ret);
	return ret;
}

KAPI int generic_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
	if (!mapping->a_ops->writepage)
		return 0;
	return write_cache_pages(mapping, wbc, __writepage, mapping);
}

KAPI int do_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
	if (wbc->nr_to_write <= 0)
		return 0;
	wbc->for_writepages = 1;
	int ret = mapping->a_ops->writepages ? mapping->a_ops->writepages(mapping, wbc)
					     : generic_writepages(mapping, wbc);
	wbc->for_writepages = 0;
	return ret;
}

KAPI int write_one_page(struct page *page, int wait)
{
	struct address_space *mapping = page->mapping;
	int ret = 0;
	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_ALL;
	wbc.nr_to_write = 1;
	BUG_ON(!PageLocked(page));
	if (wait)
		wait_on_page_writeback(page);
	get_page(page);
	if (write_as_dirtier(page, &ret, [&] { return mapping->a_ops->writepage(page, &wbc); })) {
		if (ret == 0 && wait) {
			wait_on_page_writeback(page);
			if (PageError(page))
				ret = -EIO;
		}
	} else {
		unlock_page(page);
	}
	put_page(page);
	return ret;
}
