// Page reclaim on the booted kernel: clean page-cache
// pages on the inactive list are detached and freed by direct reclaim and
// by the whole-memory shrink, while dirty pages, pages someone else holds
// and pages locked by someone else all stay in their cache.
#include <kavix/selftest.h>
#include <kavix/mm.h>
#include <kavix/mmzone.h>
#include <kavix/gfp.h>
#include <kavix/fs.h>
#include <kavix/pagemap.h>
#include <kavix/backing-dev.h>
#include <kavix/radix-tree.h>
#include <kavix/swap.h>
#include <kavix/sched.h>
#include <kavix/string.h>
#include <kavix/vmstat.h>

namespace {

constexpr unsigned long nr_fixture = 96;

// A memory-only file's pages: no write-back, so a dirty page cannot go.
const struct address_space_operations no_writeback_aops = {};
struct backing_dev_info memory_only_bdi = {0, 0, BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_WRITEBACK, nullptr, 0};

struct fixture {
	struct address_space mapping;
	struct page *pages[nr_fixture];
	struct page *dirty, *held, *locked;
};

void init_mapping(struct address_space *m)
{
	memset(m, 0, sizeof(*m));
	INIT_RADIX_TREE(&m->page_tree, GFP_ATOMIC);
	rwlock_init(&m->tree_lock);
	spin_lock_init(&m->i_mmap_lock);
	spin_lock_init(&m->private_lock);
	INIT_LIST_HEAD(&m->private_list);
	INIT_LIST_HEAD(&m->i_mmap_nonlinear);
	INIT_PRIO_TREE_ROOT(&m->i_mmap);
	m->a_ops = &no_writeback_aops;
	m->backing_dev_info = &memory_only_bdi;
	m->flags = GFP_HIGHUSER;
}

// Fills the cache with clean pages on the inactive list, held by the cache
// alone, except three that reclaim must leave.
bool fill(struct selftest_ctx *__kt, struct fixture *f)
{
	init_mapping(&f->mapping);
	for (unsigned long i = 0; i < nr_fixture; i++) {
		struct page *page = alloc_page(GFP_HIGHUSER);
		if (!page)
			return false;
		f->pages[i] = page;
		KT_EXPECT_EQ(add_to_page_cache(page, &f->mapping, i, GFP_KERNEL), 0);
		SetPageUptodate(page);
		unlock_page(page);
		lru_cache_add(page);
		put_page(page); // the cache and the pagevec hold it now
	}
	lru_add_drain();
	f->dirty = find_get_page(&f->mapping, 1);
	SetPageDirty(f->dirty);
	put_page(f->dirty);
	f->held = find_get_page(&f->mapping, 2); // a reference kept by "someone"
	f->locked = find_get_page(&f->mapping, 3);
	lock_page(f->locked);
	put_page(f->locked);
	KT_EXPECT_EQ(f->mapping.nrpages, nr_fixture);
	return true;
}

void check_survivors(struct selftest_ctx *__kt, struct fixture *f)
{
	KT_EXPECT(find_get_page(&f->mapping, 1) == f->dirty);
	KT_EXPECT(find_get_page(&f->mapping, 2) == f->held);
	KT_EXPECT(find_get_page(&f->mapping, 3) == f->locked);
	struct page *const kept[] = {f->dirty, f->held, f->locked};
	for (struct page *p : kept) {
		KT_EXPECT(p->mapping == &f->mapping && PageLRU(p));
		put_page(p);
	}
	KT_EXPECT(PageDirty(f->dirty));
	// Every other page left its cache (and, freed, may belong to anyone now).
	for (unsigned long i = 4; i < nr_fixture; i++)
		KT_EXPECT(f->pages[i]->mapping != &f->mapping);
}

void empty(struct fixture *f)
{
	unlock_page(f->locked);
	truncate_inode_pages(&f->mapping, 0);
	put_page(f->held);
}

long free_now(void)
{
	drain_local_pages();
	return global_page_state(NR_FREE_PAGES);
}

unsigned long kswapd_steal(void)
{
	static unsigned long events[NR_VM_EVENT_ITEMS];
	all_vm_events(events);
	return events[KSWAPD_STEAL];
}

} // namespace

KSELFTEST_THREADS(vmscan)
{
	// Direct reclaim frees the clean pages in passes of growing strength.
	static struct fixture f;
	if (fill(__kt, &f)) {
		long before = free_now();
		struct zonelist *zl = &contig_page_data.node_zonelists[gfp_zone(GFP_HIGHUSER)];
		KT_EXPECT_EQ(try_to_free_pages(zl->zones, 0, GFP_KERNEL), 1UL);
		// Each pass stops once it has freed a batch; keep asking
		// until only the survivors are left.
		for (int i = 0; i < 8 && f.mapping.nrpages > 3; i++)
			(void)try_to_free_pages(zl->zones, 0, GFP_KERNEL);
		KT_EXPECT_EQ(f.mapping.nrpages, 3UL);
		// Freed, give or take what other processors did meanwhile.
		KT_EXPECT(free_now() - before >= (long)(nr_fixture - 3) * 3 / 4);
		check_survivors(__kt, &f);
		empty(&f);
	}
	KT_EXPECT_EQ(f.mapping.nrpages, 0UL);

	// The whole-memory shrink: asked for more than there is, it frees
	// every clean page and leaves the others.
	if (fill(__kt, &f)) {
		unsigned long freed = shrink_all_memory(4 * nr_fixture);
		KT_EXPECT(freed >= nr_fixture - 3);
		KT_EXPECT_EQ(f.mapping.nrpages, 3UL);
		check_survivors(__kt, &f);
		empty(&f);
	}
	KT_EXPECT_EQ(f.mapping.nrpages, 0UL);

	// The daemon: a zone below its low mark wakes kswapd0, which frees
	// clean cache pages until the zone is above its high mark again. The
	// marks are raised just above what is free, within what the fixture
	// alone can give back.
	// The self-tests may run before the boot's last initcalls start it;
	// a wake-up only reaches it once it sleeps on its queue.
	KT_EXPECT_EQ(kswapd_run(0), 0);
	for (int i = 0; i < 200 && !waitqueue_active(&contig_page_data.kswapd_wait); i++)
		schedule_timeout_uninterruptible(1);
	struct task_struct *daemon = contig_page_data.kswapd;
	KT_EXPECT(daemon && strcmp(daemon->comm, "kswapd0") == 0);
	if (daemon && fill(__kt, &f)) {
		struct zone *zone = page_zone(f.pages[nr_fixture - 1]);
		unsigned long low = zone->pages_low, high = zone->pages_high;
		unsigned long steal = kswapd_steal();
		drain_local_pages();
		unsigned long free = zone_page_state(zone, NR_FREE_PAGES);
		zone->pages_low = free + nr_fixture / 4;
		zone->pages_high = free + nr_fixture / 2;
		wakeup_kswapd(zone, 0);
		for (int i = 0; i < 200 && kswapd_steal() == steal; i++)
			schedule_timeout_uninterruptible(1);
		zone->pages_low = low;
		zone->pages_high = high;
		KT_EXPECT(kswapd_steal() > steal);
		KT_EXPECT(f.mapping.nrpages < nr_fixture);
		// What it could not take is still there.
		KT_EXPECT(find_get_page(&f.mapping, 1) == f.dirty);
		put_page(f.dirty);
		empty(&f);
	}
}
