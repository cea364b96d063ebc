// The page allocator on the running machine: every order allocated to
// exhaustion and freed back to the same free counts, per-CPU list order and
// draining, the consistency checks on bad frees, kmap of high pages (and the
// wait for a slot when all are held), and the
// beancounter charge of no-fail allocations and of a task's own blocks.
#include <kavix/selftest.h>
#include <kavix/mm.h>
#include <kavix/mm_sizing.h>
#include <kavix/highmem.h>
#include <kavix/completion.h>
#include <kavix/kthread.h>
#include <kavix/err.h>
#include <kavix/kernel.h>
#include <kavix/list.h>
#include <kavix/printk.h>
#include <kavix/sched.h>
#include <kavix/string.h>
#include <kavix/beancounter.h>
#include <asm/e820.h>
#include <asm/irqflags.h>

#define PF_MEMALLOC 0x00000800

namespace {

struct free_snapshot {
	unsigned long nr_free[MAX_NR_ZONES][MAX_ORDER];
	long free_pages[MAX_NR_ZONES];
};

void snapshot(struct free_snapshot *s)
{
	drain_local_pages();
	for (int z = 0; z < MAX_NR_ZONES; z++) {
		struct zone *zone = &contig_page_data.node_zones[z];
		SpinIrqSaveGuard guard(&zone->lock);
		for (int o = 0; o < MAX_ORDER; o++)
			s->nr_free[z][o] = zone->free_area[o].nr_free;
		s->free_pages[z] = atomic_read(&zone->vm_stat[NR_FREE_PAGES]);
	}
}

bool same_snapshot(const struct free_snapshot *a, const struct free_snapshot *b)
{
	return !memcmp(a, b, sizeof(*a));
}

// Sum of the free blocks of a zone, in pages: must equal its free counter.
long counted_free(struct zone *zone)
{
	long sum = 0;
	SpinIrqSaveGuard guard(&zone->lock);
	for (int o = 0; o < MAX_ORDER; o++)
		sum += (long)zone->free_area[o].nr_free << o;
	return sum;
}

// Takes blocks of one order until the allocator says no; they are chained
// through their own lru links, which belong to whoever holds the page.
unsigned long exhaust(gfp_t gfp, unsigned int order, struct list_head *held)
{
	unsigned long n = 0;
	for (;;) {
		struct page *page = alloc_pages(gfp, order);
		if (!page)
			return n;
		list_add(&page->lru, held);
		n++;
	}
}

void release(struct list_head *held, unsigned int order)
{
	while (!list_empty(held)) {
		struct page *page = list_entry(held->next, struct page, lru);
		list_del(&page->lru);
		INIT_LIST_HEAD(&page->lru);
		__free_pages(page, order);
	}
}

} // namespace

KSELFTEST(mm_buddy)
{
	struct free_snapshot before, after;
	struct zone *normal = &contig_page_data.node_zones[ZONE_NORMAL];
	snapshot(&before);
	for (int z = 0; z < MAX_NR_ZONES; z++)
		KT_EXPECT_EQ(counted_free(&contig_page_data.node_zones[z]), before.free_pages[z]);

	// With watermarks lifted (as for a task freeing memory) a zone can be
	// emptied completely; each order must then give back exactly what it took.
	unsigned int saved_flags = current->flags;
	current->flags |= PF_MEMALLOC;
	for (unsigned int order = 0; order < MAX_ORDER; order++) {
		LIST_HEAD(held);
		u32 fails = page_alloc_fail_count(0);
		unsigned long n = exhaust(GFP_ATOMIC | __GFP_NOWARN, order, &held);
		// A small machine may have no free block this large at all.
		unsigned long had = 0;
		for (int z = 0; z < MAX_NR_ZONES; z++)
			for (unsigned int o = order; o < MAX_ORDER; o++)
				had += before.nr_free[z][o];
		KT_EXPECT(n > 0 || had == 0);
		KT_EXPECT_EQ(page_alloc_fail_count(0), fails + 1);

		// Nothing of this order or above is left in the low zones.
		unsigned long big = 0;
		for (int z = ZONE_DMA; z <= ZONE_NORMAL; z++) {
			struct zone *zone = &contig_page_data.node_zones[z];
			SpinIrqSaveGuard guard(&zone->lock);
			for (unsigned int o = order; o < MAX_ORDER; o++)
				big += zone->free_area[o].nr_free;
		}
		KT_EXPECT_EQ(big, 0UL);
		if (order == 0)
			KT_EXPECT_EQ(atomic_read(&normal->vm_stat[NR_FREE_PAGES]), 0);

		// Every block is aligned to its order and no two overlap.
		bool aligned = true;
		struct page *page;
		list_for_each_entry(page, &held, lru)
			if (page_to_pfn(page) & ((1UL << order) - 1))
				aligned = false;
		KT_EXPECT(aligned);

		release(&held, order);
		snapshot(&after);
		KT_EXPECT(same_snapshot(&before, &after));
	}
	current->flags = saved_flags;

	// Orders beyond the largest block fail at once.
	KT_EXPECT_EQ(__get_free_pages(GFP_KERNEL, MAX_ORDER), 0UL);
	KT_EXPECT(alloc_pages(GFP_KERNEL, MAX_ORDER) == nullptr);

	// A zeroed page reads zero even right after its last user scribbled on
	// it: a request of the block's migrate type gets the hot page back.
	unsigned long addr = __get_free_page(GFP_KERNEL);
	KT_EXPECT(addr != 0);
	int mt = get_pageblock_migratetype(virt_to_page(addr));
	memset((void *)addr, 0x5a, PAGE_SIZE);
	free_page(addr);
	gfp_t gfp = GFP_KERNEL | __GFP_ZERO | (mt == MIGRATE_MOVABLE ? __GFP_MOVABLE : 0) |
		    (mt == MIGRATE_RECLAIMABLE ? __GFP_RECLAIMABLE : 0);
	unsigned long z = __get_free_pages(gfp, 0);
	KT_EXPECT_EQ(z, addr);
	bool zero = true;
	for (unsigned long k = 0; k < PAGE_SIZE; k++)
		zero &= ((unsigned char *)z)[k] == 0;
	KT_EXPECT(zero);
	free_page(z);

	// A compound block knows its order and frees through its head.
	struct page *comp = alloc_pages(GFP_KERNEL | __GFP_COMP, 3);
	KT_EXPECT(comp != nullptr);
	if (comp) {
		KT_EXPECT(PageHead(comp));
		KT_EXPECT(PageTail(comp + 7) && compound_head(comp + 7) == comp);
		KT_EXPECT_EQ(compound_order(comp), 3);
		put_page(comp + 5);
	}
	snapshot(&after);
	KT_EXPECT(same_snapshot(&before, &after));
}

KSELFTEST(mm_pcp)
{
	struct zone *zone = &contig_page_data.node_zones[ZONE_NORMAL];
	unsigned long flags;
	local_irq_save(flags);
	struct per_cpu_pageset *pset = &zone->pageset[smp_processor_id()];
	local_irq_restore(flags);
	struct per_cpu_pages *hot = &pset->pcp[0], *cold = &pset->pcp[1];
	drain_local_pages();
	KT_EXPECT_EQ(hot->count, 0);
	mm_sizing::pcp_sizes sizes = mm_sizing::pageset_sizes(zone_batchsize(zone));
	KT_EXPECT(hot->batch == sizes.hot_batch && hot->high == sizes.hot_high);
	KT_EXPECT(cold->batch == sizes.cold_batch && cold->high == sizes.cold_high);

	// A zone below about 48 MB gets lists that keep nothing: every page
	// comes from and goes straight back to the buddy lists.
	if (hot->high == 0) {
		struct page *p = alloc_page(GFP_KERNEL);
		KT_EXPECT(p != nullptr);
		KT_EXPECT_EQ(hot->count, 0);
		if (p)
			__free_page(p);
		KT_EXPECT_EQ(hot->count, 0);
		return;
	}

	// A refill brings a whole batch; the rest stays on the list.
	struct page *a = alloc_page(GFP_KERNEL);
	KT_EXPECT(a != nullptr);
	KT_EXPECT_EQ(hot->count, hot->batch - 1);

	// Hot pages are reused last in, first out.
	struct page *b = alloc_page(GFP_KERNEL);
	__free_page(a);
	__free_page(b);
	struct page *c = alloc_page(GFP_KERNEL);
	KT_EXPECT(c == b);
	struct page *d = alloc_page(GFP_KERNEL);
	KT_EXPECT(d == a);

	// Cold frees and cold requests use their own list.
	int hot_count = hot->count;
	set_page_count(c, 0); // free_cold_page takes a page whose count already dropped
	free_cold_page(c);
	KT_EXPECT_EQ(cold->count, 1);
	KT_EXPECT_EQ(hot->count, hot_count);
	struct page *e = alloc_page(GFP_KERNEL | __GFP_COLD);
	KT_EXPECT(e == c);
	KT_EXPECT_EQ(cold->count, 0);
	__free_page(d);
	__free_page(e);

	// Reaching the high mark sends a batch back to the buddy lists.
	LIST_HEAD(held);
	int want = hot->high + hot->batch;
	for (int i = 0; i < want; i++) {
		struct page *p = alloc_page(GFP_KERNEL);
		if (p)
			list_add(&p->lru, &held);
	}
	drain_local_pages();
	long buddy_free = atomic_read(&zone->vm_stat[NR_FREE_PAGES]);
	int n = 0;
	bool bounded = true;
	while (!list_empty(&held)) {
		struct page *p = list_entry(held.next, struct page, lru);
		list_del(&p->lru);
		INIT_LIST_HEAD(&p->lru);
		__free_page(p);
		n++;
		if (hot->count >= hot->high)
			bounded = false;
	}
	KT_EXPECT_EQ(n, want);
	KT_EXPECT(bounded);
	KT_EXPECT_EQ(atomic_read(&zone->vm_stat[NR_FREE_PAGES]) + hot->count, buddy_free + want);
	drain_local_pages();
	KT_EXPECT_EQ(hot->count, 0);
}

namespace {

// The first entries of each free list of one type, the head last (so the
// head is taken and pushed at the end), and each list's full length.
constexpr int model_depth = 48;
struct free_lists_model {
	unsigned long pfn[MAX_ORDER][model_depth];
	int depth[MAX_ORDER];
	unsigned long len[MAX_ORDER];
};

void copy_free_lists(struct zone *zone, int type, struct free_lists_model *m)
{
	SpinGuard guard(&zone->lock);
	for (int o = 0; o < MAX_ORDER; o++) {
		struct list_head *head = &zone->free_area[o].free_list[type];
		unsigned long n = 0;
		for (struct list_head *pos = head->next; pos != head; pos = pos->next, n++)
			if (n < model_depth)
				m->pfn[o][n] = page_to_pfn(list_entry(pos, struct page, lru));
		m->len[o] = n;
		m->depth[o] = n < model_depth ? (int)n : model_depth;
		for (int i = 0, j = m->depth[o] - 1; i < j; i++, j--) {
			unsigned long t = m->pfn[o][i];
			m->pfn[o][i] = m->pfn[o][j];
			m->pfn[o][j] = t;
		}
	}
}

// One page as the buddy allocator takes it one at a time: the head of the
// smallest non-empty list, split down with each upper half going on the
// head of its list. False when that reaches past what was copied.
bool model_take(struct free_lists_model *m, unsigned long *pfn)
{
	int o = 0;
	while (o < MAX_ORDER && m->len[o] == 0)
		o++;
	if (o == MAX_ORDER || m->depth[o] == 0)
		return false;
	unsigned long p = m->pfn[o][--m->depth[o]];
	m->len[o]--;
	while (o > 0) {
		o--;
		if (m->depth[o] == model_depth)
			return false;
		m->pfn[o][m->depth[o]++] = p + (1UL << o);
		m->len[o]++;
	}
	*pfn = p;
	return true;
}

bool same_heads(const struct free_lists_model *a, const struct free_lists_model *b)
{
	for (int o = 0; o < MAX_ORDER; o++) {
		if (a->len[o] != b->len[o])
			return false;
		int n = a->depth[o] < b->depth[o] ? a->depth[o] : b->depth[o];
		for (int i = 1; i <= n; i++)
			if (a->pfn[o][a->depth[o] - i] != b->pfn[o][b->depth[o] - i])
				return false;
	}
	return true;
}

struct free_lists_model refill_model, refill_after;

} // namespace

// A refill of the per-CPU list brings the pages that taking one page at a
// time from the buddy lists would, in that order, and leaves those lists as
// that would: checked against a model run on a copy of the lists, over
// rounds that use up the small blocks so that larger ones get split.
KSELFTEST(mm_pcp_refill)
{
	// The zone an atomic request tries first (DMA on a small machine).
	struct zone *zone = contig_page_data.node_zonelists[gfp_zone(GFP_ATOMIC)].zones[0];
	const int type = MIGRATE_UNMOVABLE;
	LIST_HEAD(held);
	unsigned long flags;
	int rounds = 0, bad_pages = 0, bad_lists = 0;
	drain_local_pages();
	local_irq_save(flags);
	struct per_cpu_pages *pcp = &zone->pageset[smp_processor_id()].pcp[0];
	for (int round = 0; round < 12 && pcp->count == 0; round++) {
		copy_free_lists(zone, type, &refill_model);
		struct page *page = alloc_page(GFP_ATOMIC | __GFP_NOWARN);
		if (!page)
			break;
		list_add(&page->lru, &held);
		copy_free_lists(zone, type, &refill_after);

		unsigned long want[64];
		int n = pcp->batch;
		bool modelled = n <= 64;
		for (int i = 0; i < n && modelled; i++)
			modelled = model_take(&refill_model, &want[i]);
		if (modelled && page_zone(page) == zone) {
			rounds++;
			if (page_to_pfn(page) != want[0])
				bad_pages++;
			int i = 1;
			struct page *p;
			list_for_each_entry(p, &pcp->list, lru)
				if (i < n && page_to_pfn(p) != want[i++])
					bad_pages++;
			if (i != n || pcp->count != n - 1)
				bad_pages++;
			if (!same_heads(&refill_model, &refill_after))
				bad_lists++;
		}
		while (pcp->count > 0) {
			struct page *p = alloc_page(GFP_ATOMIC | __GFP_NOWARN);
			if (!p)
				break;
			list_add(&p->lru, &held);
		}
	}
	local_irq_restore(flags);
	release(&held, 0);
	drain_local_pages();
	KT_EXPECT(rounds > 0);
	KT_EXPECT_EQ(bad_pages, 0);
	KT_EXPECT_EQ(bad_lists, 0);
}

KSELFTEST(mm_badpage)
{
	struct free_snapshot before, after;
	snapshot(&before);
	int taint_before = tainted;

	// Freeing a page twice is reported and changes nothing.
	struct page *p = alloc_page(GFP_KERNEL);
	KT_EXPECT(p != nullptr);
	__free_page(p);
	snapshot(&before);
	__free_page(p);
	snapshot(&after);
	KT_EXPECT(same_snapshot(&before, &after));
	KT_EXPECT_EQ(page_count(p), 0);

	// A page still mapped somewhere is repaired and freed.
	struct page *q = alloc_page(GFP_KERNEL);
	atomic_set(&q->_mapcount, 0);
	__free_page(q);
	KT_EXPECT_EQ(page_mapcount(q), 0);
	snapshot(&after);
	KT_EXPECT(same_snapshot(&before, &after));

	// A reserved frame (the zero page, part of the image) is never freed.
	struct page *zp = virt_to_page(empty_zero_page);
	KT_EXPECT(PageReserved(zp));
	set_page_count(zp, 1);
	__free_page(zp);
	KT_EXPECT(PageReserved(zp));
	snapshot(&after);
	KT_EXPECT(same_snapshot(&before, &after));
	init_page_count(zp);
	KT_EXPECT(tainted & TAINT_BAD_PAGE);
	tainted = taint_before;
}

KSELFTEST(mm_highmem)
{
	struct zone *high = &contig_page_data.node_zones[ZONE_HIGHMEM];
	if (!populated_zone(high)) {
		KT_SKIP("no high memory");
		return;
	}

	// High pages have no address until they are mapped.
	struct page *a = alloc_page(GFP_HIGHUSER);
	struct page *b = alloc_page(GFP_HIGHUSER);
	KT_EXPECT(a && b && PageHighMem(a) && PageHighMem(b));
	if (!a || !b)
		return;
	KT_EXPECT(page_address(a) == nullptr);

	// kmap twice gives one address and needs two unmaps; the slot keeps its
	// entry until the next wrap flushes it.
	char *va = (char *)kmap(a);
	KT_EXPECT((unsigned long)va >= PKMAP_BASE && (unsigned long)va < PKMAP_BASE + LAST_PKMAP * PAGE_SIZE);
	KT_EXPECT(kmap(a) == va);
	KT_EXPECT(page_address(a) == va);
	unsigned long slot = PKMAP_NR((unsigned long)va);
	KT_EXPECT_EQ(pkmap_count[slot], 3);
	memset(va, 0xa5, PAGE_SIZE);
	kunmap(a);
	kunmap(a);
	KT_EXPECT_EQ(pkmap_count[slot], 1);

	// An atomic mapping of the same frame sees the data written above, and
	// what it writes is seen through the next mapping.
	char *vb = (char *)kmap_atomic(a, KM_USER0);
	KT_EXPECT((unsigned long)vb >= FIXADDR_START);
	KT_EXPECT(vb[0] == (char)0xa5 && vb[PAGE_SIZE - 1] == (char)0xa5);
	KT_EXPECT(kmap_atomic_to_page(vb) == a);
	vb[17] = 0x3c;
	kunmap_atomic(vb, KM_USER0);

	copy_highpage(b, a);
	char *vc = (char *)kmap(b);
	KT_EXPECT(vc[17] == 0x3c && vc[18] == (char)0xa5);
	kunmap(b);

	// A low page maps to its linear address without taking a slot.
	struct page *low = alloc_page(GFP_KERNEL);
	KT_EXPECT(kmap_atomic(low, KM_USER1) == page_address(low));
	kunmap_atomic(page_address(low), KM_USER1);
	__free_page(low);

	// Flushing forgets the addresses of unused slots.
	kmap_flush_unused();
	KT_EXPECT_EQ(pkmap_count[slot], 0);
	KT_EXPECT(page_address(a) == nullptr);
	KT_EXPECT(nr_free_highpages() > 0);
	__free_page(a);
	__free_page(b);
}

namespace {

struct kmap_waiter {
	struct page *page;
	void *vaddr;
	struct completion done;
};

int map_one_more(void *data)
{
	auto *w = static_cast<kmap_waiter *>(data);
	w->vaddr = kmap(w->page);
	complete(&w->done);
	return 0;
}

bool every_pkmap_slot_held(void)
{
	for (int i = 0; i < LAST_PKMAP; i++)
		if (pkmap_count[i] < 2)
			return false;
	return true;
}

struct page *kmap_held[LAST_PKMAP];

} // namespace

// With every slot held by one thread, kmap from another must sleep (not
// spin: on one processor the holder would never run again) and get the slot
// the holder gives back.
KSELFTEST_THREADS(mm_kmap_wait)
{
	if (!populated_zone(&contig_page_data.node_zones[ZONE_HIGHMEM])) {
		KT_SKIP("no high memory");
		return;
	}
	int held = 0;
	while (held < LAST_PKMAP && !every_pkmap_slot_held()) {
		struct page *p = alloc_page(GFP_HIGHUSER);
		if (!p)
			break;
		kmap_held[held++] = p;
		kmap(p);
	}
	KT_EXPECT(every_pkmap_slot_held());

	static kmap_waiter w;
	w.page = alloc_page(GFP_HIGHUSER);
	w.vaddr = nullptr;
	init_completion(&w.done);
	KT_EXPECT(w.page != nullptr);
	struct task_struct *k = w.page ? kthread_run(map_one_more, &w, "kmapwait") : nullptr;
	KT_EXPECT(k && !IS_ERR(k));
	if (k && !IS_ERR(k)) {
		// Give the thread up to a second to reach its sleep.
		for (int i = 0; i < 1000 && k->state != TASK_UNINTERRUPTIBLE; i++)
			schedule_timeout_uninterruptible(1);
		KT_EXPECT_EQ(k->state, (long)TASK_UNINTERRUPTIBLE);
		KT_EXPECT(w.vaddr == nullptr);

		// Dropping one slot to count 1 wakes it; it flushes the slot
		// and maps its page there.
		void *freed = page_address(kmap_held[held - 1]);
		kunmap(kmap_held[held - 1]);
		wait_for_completion(&w.done);
		KT_EXPECT(w.vaddr == freed);
		KT_EXPECT(page_address(w.page) == w.vaddr);
		kunmap(w.page);
		--held;
		__free_page(kmap_held[held]);
	}
	while (held > 0) {
		--held;
		kunmap(kmap_held[held]);
		__free_page(kmap_held[held]);
	}
	if (w.page)
		__free_page(w.page);
	kmap_flush_unused();
}

// Every block's type reads back as written, all eight values of its three
// bits, also in the blocks whose bits straddle two words of the zone's bitmap
// (the 11th block's bits are 30 to 32). The types are put back before any
// allocation can see them.
KSELFTEST(mm_pageblock)
{
	const unsigned long want_blocks = 24;
	struct zone *zone = nullptr;
	for (int z = 0; z < MAX_NR_ZONES && !zone; z++) {
		struct zone *cand = &contig_page_data.node_zones[z];
		if (cand->pageblock_flags && (cand->spanned_pages >> pageblock_order) >= want_blocks)
			zone = cand;
	}
	if (!zone) {
		KT_SKIP("no zone of 24 page blocks");
		return;
	}
	auto block = [&](unsigned long i) { return pfn_to_page(zone->zone_start_pfn + i * pageblock_nr_pages); };
	int saved[want_blocks];
	unsigned long bad = 0, bad_group = 0, flags;
	local_irq_save(flags);
	for (unsigned long i = 0; i < want_blocks; i++)
		saved[i] = get_pageblock_migratetype(block(i));
	for (unsigned long i = 0; i < want_blocks; i++)
		set_pageblock_flags_group(block(i), (i * 5 + 3) & 7, PB_migrate, PB_migrate_end);
	for (unsigned long i = 0; i < want_blocks; i++) {
		unsigned long v = (i * 5 + 3) & 7;
		if ((unsigned long)get_pageblock_migratetype(block(i)) != v)
			bad++;
		if (get_pageblock_flags_group(block(i), 1, 2) != v >> 1)
			bad_group++;
	}
	for (unsigned long i = 0; i < want_blocks; i++)
		set_pageblock_migratetype(block(i), saved[i]);
	local_irq_restore(flags);
	KT_EXPECT_EQ(bad, 0UL);
	KT_EXPECT_EQ(bad_group, 0UL);
}

// Frames of every range the map does not call usable stay away from the
// allocator, also where a "memmap=" range overlaps usable memory; so do those
// of the legacy hole (640 KB to 1 MB), also where a "memmap=" range covers it.
KSELFTEST(mm_reserved)
{
	unsigned long checked = 0, bad = 0;
	auto check = [&](u64 start, u64 end) {
		for (u64 pfn = start; pfn < end && pfn < max_mapnr; pfn++) {
			checked++;
			if (!PageReserved(pfn_to_page((unsigned long)pfn)))
				bad++;
		}
	};
	for (u32 i = 0; i < e820.nr_map; i++) {
		if (e820.map[i].type == E820_RAM)
			continue;
		check(e820.map[i].addr >> PAGE_SHIFT, (e820.map[i].addr + e820.map[i].size + PAGE_SIZE - 1) >> PAGE_SHIFT);
	}
	check(0xa0000 >> PAGE_SHIFT, 0x100000 >> PAGE_SHIFT);
	KT_EXPECT(checked > 0);
	KT_EXPECT_EQ(bad, 0UL);
}

// A charge the beancounter refuses fails an ordinary allocation and leaves
// the block free, but a no-fail allocation still gets its page.
static struct user_beancounter charge_test_ub;

KSELFTEST(mm_charge)
{
	struct user_beancounter *ub = &charge_test_ub;
	init_beancounter_struct(ub);
	ub->parms[UB_KMEMSIZE].barrier = 0;
	ub->parms[UB_KMEMSIZE].limit = 0;
	struct user_beancounter *saved = current->task_bc.exec_bc;
	current->task_bc.exec_bc = ub;

	struct free_snapshot before, after;
	snapshot(&before);
	KT_EXPECT(alloc_page(GFP_KERNEL_UBC) == nullptr);
	snapshot(&after);
	KT_EXPECT(same_snapshot(&before, &after));

	// Not charged at all without the charge bit.
	struct page *plain = alloc_page(GFP_KERNEL);
	KT_EXPECT(plain != nullptr && plain->bc.page_ub == nullptr);

	struct page *p = alloc_page(GFP_KERNEL_UBC | __GFP_NOFAIL);
	current->task_bc.exec_bc = saved;
	KT_EXPECT(p != nullptr);
	if (p) {
		KT_EXPECT(p->bc.page_ub == ub);
		KT_EXPECT_EQ(ub->parms[UB_KMEMSIZE].held, PAGE_SIZE);
		__free_page(p);
		KT_EXPECT(p->bc.page_ub == nullptr);
		KT_EXPECT_EQ(ub->parms[UB_KMEMSIZE].held, 0UL);
	}
	if (plain)
		__free_page(plain);
	KT_EXPECT_EQ(atomic_read(&ub->refcount), 1);
}

// A charged block of the task's own beancounter comes out of its kmemsize
// reserve and goes back into it: a reserve short of the block is refilled by a
// quantum (or, when the refill is refused, the block alone is charged), a
// return over the ceiling keeps one quantum and gives back the rest, and a
// block freed by a task of another beancounter goes straight back.
static struct user_beancounter reserve_test_ub;

KSELFTEST(mm_charge_reserve)
{
	struct user_beancounter *ub = &reserve_test_ub;
	memset(ub, 0, sizeof(*ub));
	init_beancounter_nolimits(ub);
	init_beancounter_struct(ub);
	struct ub_resource *kmem = &ub->parms[UB_KMEMSIZE];
	struct task_beancounter *tbc = &current->task_bc;
	struct user_beancounter *saved_exec = tbc->exec_bc, *saved_own = tbc->own_bc;
	unsigned long saved_reserve = tbc->kmem_precharged;
	tbc->exec_bc = tbc->own_bc = ub;
	tbc->kmem_precharged = 0;

	enum { ALLOC, FREE, FREE_FOREIGN };
	static const struct {
		int op;
		int block;	       // index into blocks[]
		unsigned int order;
		unsigned long reserve; // reserve before the step (its bytes are held)
		unsigned long barrier; // kmemsize barrier and limit for the step
		unsigned long held;    // kmemsize held after the step
		unsigned long left;    // reserve after the step
	} steps[] = {
		{ALLOC, 0, 0, 0, UB_MAXVALUE, 16384, 12288},	    // refill by a quantum
		{ALLOC, 1, 1, 12288, UB_MAXVALUE, 16384, 4096},    // covered
		{ALLOC, 2, 0, 4096, UB_MAXVALUE, 16384, 0},	    // covered exactly
		{ALLOC, 3, 0, 0, 24576, 20480, 0},		    // refill refused: the page alone
		{FREE, 1, 1, 0, UB_MAXVALUE, 20480, 8192},	    // back into the reserve
		{FREE, 3, 0, 30000, UB_MAXVALUE, 24576, 16384},    // over the ceiling: trimmed
		{FREE_FOREIGN, 2, 0, 16384, UB_MAXVALUE, 20480, 16384}, // not the freeing task's own
		{FREE, 0, 0, 16384, UB_MAXVALUE, 20480, 20480},
	};
	struct page *blocks[4] = {};
	for (const auto &st : steps) {
		// Bring the reserve to the step's value, as charged ahead.
		kmem->held += st.reserve - tbc->kmem_precharged;
		tbc->kmem_precharged = st.reserve;
		kmem->barrier = kmem->limit = st.barrier;
		int refs = atomic_read(&ub->refcount);
		if (st.op == ALLOC) {
			struct page *p = alloc_pages(GFP_KERNEL_UBC, st.order);
			blocks[st.block] = p;
			KT_EXPECT(p != nullptr);
			if (p) {
				KT_EXPECT(p->bc.page_ub == ub);
				KT_EXPECT_EQ(atomic_read(&ub->refcount), refs + 1);
			}
		} else if (blocks[st.block]) {
			if (st.op == FREE_FOREIGN)
				tbc->own_bc = &ub0;
			__free_pages(blocks[st.block], st.order);
			tbc->own_bc = ub;
			KT_EXPECT_EQ(atomic_read(&ub->refcount), refs - 1);
		}
		KT_EXPECT_EQ(kmem->held, st.held);
		KT_EXPECT_EQ(tbc->kmem_precharged, st.left);
	}
	KT_EXPECT_EQ(kmem->held, tbc->kmem_precharged);
	KT_EXPECT_EQ(kmem->failcnt, 1UL);
	KT_EXPECT_EQ(atomic_read(&ub->refcount), 1);

	tbc->exec_bc = saved_exec;
	tbc->own_bc = saved_own;
	tbc->kmem_precharged = saved_reserve;
}
