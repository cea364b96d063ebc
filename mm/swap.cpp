// The LRU lists and page release: pages enter their zone's active or
// inactive list through per-CPU pagevecs, the last put_page of a page takes
// it off its list before it is freed, and release_pages frees batches with
// one lock round per zone. Also the per-CPU batching of the committed-memory
// count.
#include <kavix/swap.h>
#include <kavix/pagevec.h>
#include <kavix/mm.h>
#include <kavix/pagemap.h>
#include <kavix/sched.h>
#include <kavix/spinlock.h>
#include <kavix/init.h>
#include <kavix/smp.h>
#include <kavix/cpu.h>
#include <kavix/notifier.h>
#include <asm/bug.h>
#include <asm/irqflags.h>
#include <asm/percpu.h>

int page_cluster;
atomic_t vm_committed_space = ATOMIC_INIT(0);

static struct pagevec lru_add_pvecs[NR_CPUS];
static struct pagevec lru_add_active_pvecs[NR_CPUS];
static struct pagevec lru_rotate_pvecs[NR_CPUS];
// This CPU's share of the committed count not yet in vm_committed_space,
// in its per-CPU copy: reached through the per-CPU segment with no lookup
// of the processor number.
static DEFINE_PER_CPU(long, committed_space);

// Only for a page whose last reference is gone: nobody else can touch its
// flags, so the plain bit operations are safe.
static void del_page_from_lru(struct zone *zone, struct page *page)
{
	list_del(&page->lru);
	if (PageActive(page)) {
		__ClearPageActive(page);
		__dec_zone_state(zone, NR_ACTIVE);
	} else {
		__dec_zone_state(zone, NR_INACTIVE);
	}
}

KAPI void __page_cache_release(struct page *page)
{
	if (PageLRU(page)) {
		struct zone *zone = page_zone(page);
		SpinIrqSaveGuard guard(&zone->lru_lock);
		BUG_ON(!PageLRU(page));
		__ClearPageLRU(page);
		del_page_from_lru(zone, page);
	}
	free_hot_page(page);
}

static void put_compound_page(struct page *page)
{
	page = compound_head(page);
	if (put_page_testzero(page))
		get_compound_page_dtor(page)(page);
}

KAPI void put_page(struct page *page)
{
	if (unlikely(PageCompound(page))) {
		put_compound_page(page);
		return;
	}
	if (put_page_testzero(page))
		__page_cache_release(page);
}

KAPI void put_pages_list(struct list_head *pages)
{
	while (!list_empty(pages)) {
		struct page *victim = list_entry(pages->prev, struct page, lru);
		list_del(&victim->lru);
		put_page(victim);
	}
}

// Holds one zone's LRU lock across pages of that zone, switching as the zone changes: not analysed.
KAPI __no_lock_analysis void release_pages(struct page **pages, int nr, int cold)
{
	struct pagevec pages_to_free;
	struct zone *zone = nullptr;
	unsigned long flags = 0;

	pagevec_init(&pages_to_free, cold);
	for (int i = 0; i < nr; i++) {
		struct page *page = pages[i];
		if (unlikely(PageCompound(page))) {
			if (zone) {
				spin_unlock_irqrestore(&zone->lru_lock, flags);
				zone = nullptr;
			}
			put_compound_page(page);
			continue;
		}
		if (!put_page_testzero(page))
			continue;
		if (PageLRU(page)) {
			struct zone *pagezone = page_zone(page);
			if (pagezone != zone) {
				if (zone)
					spin_unlock_irqrestore(&zone->lru_lock, flags);
				zone = pagezone;
				spin_lock_irqsave(&zone->lru_lock, flags);
			}
			BUG_ON(!PageLRU(page));
			__ClearPageLRU(page);
			del_page_from_lru(zone, page);
		}
		if (!pagevec_add(&pages_to_free, page)) {
			if (zone) {
				spin_unlock_irqrestore(&zone->lru_lock, flags);
				zone = nullptr;
			}
			__pagevec_free(&pages_to_free);
			pagevec_reinit(&pages_to_free);
		}
	}
	if (zone)
		spin_unlock_irqrestore(&zone->lru_lock, flags);
	pagevec_free(&pages_to_free);
}

KAPI void __pagevec_free(struct pagevec *pvec)
{
	for (unsigned i = pagevec_count(pvec); i-- > 0;) {
		struct page *page = pvec->pages[i];
		// Counts are already 0: straight back to the per-CPU lists.
		if (pvec->cold)
			free_cold_page(page);
		else
			free_hot_page(page);
	}
}

// Holds one zone's LRU lock across pages of that zone, switching as the zone changes: not analysed.
static __no_lock_analysis void pagevec_lru_add_list(struct pagevec *pvec, bool active)
{
	struct zone *zone = nullptr;
	for (unsigned i = 0; i < pagevec_count(pvec); i++) {
		struct page *page = pvec->pages[i];
		struct zone *pagezone = page_zone(page);
		if (pagezone != zone) {
			if (zone)
				spin_unlock_irq(&zone->lru_lock);
			zone = pagezone;
			spin_lock_irq(&zone->lru_lock);
		}
		BUG_ON(PageLRU(page));
		// The page is live: others lock it, dirty it and mark it
		// referenced without the LRU lock, so the flags change only
		// through locked operations. A plain read-modify-write here
		// could drop another CPU's page lock or bring a released one
		// back.
		SetPageLRU(page);
		if (active) {
			BUG_ON(PageActive(page));
			SetPageActive(page);
			list_add(&page->lru, &zone->active_list);
			__inc_zone_state(zone, NR_ACTIVE);
		} else {
			list_add(&page->lru, &zone->inactive_list);
			__inc_zone_state(zone, NR_INACTIVE);
		}
	}
	if (zone)
		spin_unlock_irq(&zone->lru_lock);
	release_pages(pvec->pages, (int)pvec->nr, (int)pvec->cold);
	pagevec_reinit(pvec);
}

KAPI void __pagevec_lru_add(struct pagevec *pvec) { pagevec_lru_add_list(pvec, false); }
KAPI void __pagevec_lru_add_active(struct pagevec *pvec) { pagevec_lru_add_list(pvec, true); }

KAPI void lru_cache_add(struct page *page)
{
	struct pagevec *pvec = &lru_add_pvecs[smp_processor_id()];
	get_page(page);
	if (!pagevec_add(pvec, page))
		__pagevec_lru_add(pvec);
}

KAPI void lru_cache_add_active(struct page *page)
{
	struct pagevec *pvec = &lru_add_active_pvecs[smp_processor_id()];
	get_page(page);
	if (!pagevec_add(pvec, page))
		__pagevec_lru_add_active(pvec);
}

KAPI void activate_page(struct page *page)
{
	struct zone *zone = page_zone(page);
	SpinIrqSaveGuard guard(&zone->lru_lock);
	if (PageLRU(page) && !PageActive(page)) {
		list_del(&page->lru);
		__dec_zone_state(zone, NR_INACTIVE);
		SetPageActive(page); // locked: the page is live, as in pagevec_lru_add_list
		list_add(&page->lru, &zone->active_list);
		__inc_zone_state(zone, NR_ACTIVE);
		count_vm_event(PGACTIVATE);
	}
}

KAPI void mark_page_accessed(struct page *page)
{
	if (!PageActive(page) && PageReferenced(page) && PageLRU(page)) {
		activate_page(page);
		ClearPageReferenced(page);
	} else if (!PageReferenced(page)) {
		SetPageReferenced(page);
	}
}

// Interrupts are off.
// Holds one zone's LRU lock across pages of that zone, switching as the zone changes: not analysed.
static __no_lock_analysis void pagevec_move_tail(struct pagevec *pvec)
{
	int pgmoved = 0;
	struct zone *zone = nullptr;
	for (unsigned i = 0; i < pagevec_count(pvec); i++) {
		struct page *page = pvec->pages[i];
		struct zone *pagezone = page_zone(page);
		if (pagezone != zone) {
			if (zone)
				spin_unlock(&zone->lru_lock);
			zone = pagezone;
			spin_lock(&zone->lru_lock);
		}
		if (PageLRU(page) && !PageActive(page)) {
			list_del(&page->lru);
			list_add_tail(&page->lru, &zone->inactive_list);
			pgmoved++;
		}
	}
	if (zone)
		spin_unlock(&zone->lru_lock);
	count_vm_events(PGROTATED, pgmoved);
	release_pages(pvec->pages, (int)pvec->nr, (int)pvec->cold);
	pagevec_reinit(pvec);
}

// Write-back of pages being reclaimed is not built yet, so the write-back
// bit is never set when this is reached: the check below then holds.
KAPI int rotate_reclaimable_page(struct page *page)
{
	if (PageLocked(page) || PageDirty(page) || PageActive(page) || !PageLRU(page))
		return 1;
	get_page(page);
	{
		IrqSaveGuard irqs;
		struct pagevec *pvec = &lru_rotate_pvecs[smp_processor_id()];
		if (!pagevec_add(pvec, page))
			pagevec_move_tail(pvec);
	}
	BUG_ON(!TestClearPageWriteback(page));
	return 0;
}

static void drain_cpu_pagevecs(int cpu)
{
	if (pagevec_count(&lru_add_pvecs[cpu]))
		__pagevec_lru_add(&lru_add_pvecs[cpu]);
	if (pagevec_count(&lru_add_active_pvecs[cpu]))
		__pagevec_lru_add_active(&lru_add_active_pvecs[cpu]);
	if (pagevec_count(&lru_rotate_pvecs[cpu])) {
		IrqSaveGuard irqs;
		pagevec_move_tail(&lru_rotate_pvecs[cpu]);
	}
}

KAPI void lru_add_drain(void) { drain_cpu_pagevecs(smp_processor_id()); }

KAPI int lru_add_drain_all(void)
{
	lru_add_drain();
	return 0;
}

KAPI void __pagevec_release(struct pagevec *pvec)
{
	lru_add_drain();
	release_pages(pvec->pages, (int)pagevec_count(pvec), (int)pvec->cold);
	pagevec_reinit(pvec);
}

KAPI void __pagevec_release_nonlru(struct pagevec *pvec)
{
	struct pagevec pages_to_free;
	pagevec_init(&pages_to_free, (int)pvec->cold);
	for (unsigned i = 0; i < pagevec_count(pvec); i++) {
		struct page *page = pvec->pages[i];
		BUG_ON(PageLRU(page));
		if (put_page_testzero(page))
			pagevec_add(&pages_to_free, page);
	}
	pagevec_free(&pages_to_free);
	pagevec_reinit(pvec);
}

// ---- committed memory ---------------------------------------------------------------

#define ACCT_THRESHOLD (NR_CPUS * 2 > 16 ? NR_CPUS * 2 : 16)

// Only system calls and their exits commit or release memory, never an
// interrupt, and kernel code is not preempted: nothing else runs on this
// CPU between the read of its slot and the write.
KAPI void vm_acct_memory(long pages)
{
	long local = x86_read_percpu(committed_space) + pages;
	if (local > ACCT_THRESHOLD || local < -ACCT_THRESHOLD) {
		atomic_add((int)local, &vm_committed_space);
		local = 0;
	}
	x86_write_percpu(committed_space, local);
}

// A CPU that went away leaves its share of the committed count and the
// pages it batched for the LRU lists; they go to the global count and the
// lists.
static int cpu_swap_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
	if (action == CPU_DEAD || action == CPU_DEAD_FROZEN) {
		int cpu = (int)(long)hcpu;
		{
			IrqSaveGuard irqs;
			atomic_add((int)per_cpu(committed_space, cpu), &vm_committed_space);
			per_cpu(committed_space, cpu) = 0;
		}
		drain_cpu_pagevecs(cpu);
	}
	return NOTIFY_OK;
}

static struct notifier_block cpu_swap_nb = {cpu_swap_callback, nullptr, 0};

// Called by the reclaim daemon's start-up.
KAPI void __init swap_setup(void)
{
	page_cluster = num_physpages < (16 << (20 - PAGE_SHIFT)) ? 2 : 3;
	register_cpu_notifier(&cpu_swap_nb);
}
