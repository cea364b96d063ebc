// High-memory mappings: the pool of 1024 long-lived kmap slots shared by all
// processors, with use counts and a lazily flushed TLB, and the hash that
// remembers the kernel address of every mapped high page.
#include <kavix/highmem.h>
#include <kavix/mm.h>
#include <kavix/kernel.h>
#include <kavix/list.h>
#include <kavix/spinlock.h>
#include <kavix/wait.h>
#include <kavix/sched.h>
#include <kavix/start_kernel.h>
#include <asm/bug.h>
#include <asm/processor.h>

int pkmap_count[LAST_PKMAP];
static unsigned int last_pkmap_nr;
static DEFINE_SPINLOCK(kmap_lock);
static DECLARE_WAIT_QUEUE_HEAD(pkmap_map_wait);

KAPI unsigned int nr_free_highpages(void)
{
	// Per-CPU deltas not yet folded in can leave a counter below zero.
	long high = zone_page_state(&contig_page_data.node_zones[ZONE_HIGHMEM], NR_FREE_PAGES);
	long pages = high > 0 ? high : 0;
	if (movable_zone == ZONE_HIGHMEM) {
		long movable = zone_page_state(&contig_page_data.node_zones[ZONE_MOVABLE], NR_FREE_PAGES);
		pages += movable > 0 ? movable : 0;
	}
	return (unsigned int)pages;
}

// Slots are reused only after one global flush, never one by one.
static void flush_all_zero_pkmaps(void)
{
	for (int i = 0; i < LAST_PKMAP; i++) {
		if (pkmap_count[i] != 1)
			continue;
		pkmap_count[i] = 0;
		BUG_ON(pte_none(pkmap_page_table[i]));
		struct page *page = pte_page(pkmap_page_table[i]);
		pte_clear(nullptr, PKMAP_ADDR((unsigned long)i), &pkmap_page_table[i]);
		set_page_address(page, nullptr);
	}
	flush_tlb_all();
}

KAPI void kmap_flush_unused(void)
{
	SpinGuard guard(&kmap_lock);
	flush_all_zero_pkmaps();
}

// kmap_lock held; it is dropped while waiting for a slot.
static __requires(kmap_lock) unsigned long map_new_virtual(struct page *page)
{
	unsigned long vaddr;
	int count;
start:
	count = LAST_PKMAP;
	for (;;) {
		last_pkmap_nr = (last_pkmap_nr + 1) & LAST_PKMAP_MASK;
		if (!last_pkmap_nr) {
			flush_all_zero_pkmaps();
			count = LAST_PKMAP;
		}
		if (!pkmap_count[last_pkmap_nr])
			break;
		if (--count)
			continue;

		// Every slot is busy: sleep until kunmap_high drops one to
		// count 1. Spinning here would starve the holder on one
		// processor; the wake-up cannot be lost because we are on the
		// queue before the lock is released.
		{
			DECLARE_WAITQUEUE(wait, current);
			__set_current_state(TASK_UNINTERRUPTIBLE);
			add_wait_queue(&pkmap_map_wait, &wait);
			spin_unlock(&kmap_lock);
			schedule();
			remove_wait_queue(&pkmap_map_wait, &wait);
			spin_lock(&kmap_lock);
		}
		if (page_address(page))
			return (unsigned long)page_address(page);
		goto start;
	}
	vaddr = PKMAP_ADDR((unsigned long)last_pkmap_nr);
	set_pte_at(nullptr, vaddr, &pkmap_page_table[last_pkmap_nr], mk_pte(page, kmap_prot));
	pkmap_count[last_pkmap_nr] = 1;
	set_page_address(page, (void *)vaddr);
	return vaddr;
}

KAPI void *kmap_high(struct page *page)
{
	spin_lock(&kmap_lock);
	unsigned long vaddr = (unsigned long)page_address(page);
	if (!vaddr)
		vaddr = map_new_virtual(page);
	pkmap_count[PKMAP_NR(vaddr)]++;
	BUG_ON(pkmap_count[PKMAP_NR(vaddr)] < 2);
	spin_unlock(&kmap_lock);
	return (void *)vaddr;
}

KAPI void kunmap_high(struct page *page)
{
	int need_wakeup = 0;
	spin_lock(&kmap_lock);
	unsigned long vaddr = (unsigned long)page_address(page);
	BUG_ON(!vaddr);
	unsigned long nr = PKMAP_NR(vaddr);
	switch (--pkmap_count[nr]) {
	case 0:
		BUG();
	case 1:
		need_wakeup = waitqueue_active(&pkmap_map_wait);
		break;
	default:
		break;
	}
	spin_unlock(&kmap_lock);
	if (need_wakeup)
		__wake_up(&pkmap_map_wait, TASK_NORMAL, 1, nullptr);
}

// ---- Addresses of high pages ----

#define PA_HASH_ORDER 7

struct page_address_map {
	struct page *page;
	void *virtual_;
	struct list_head list;
};

static struct page_address_slot {
	struct list_head lh;
	spinlock_t lock;
} ____cacheline_aligned page_address_htable[1 << PA_HASH_ORDER];

static struct list_head page_address_pool;
static DEFINE_SPINLOCK(pool_lock);
static struct page_address_map page_address_maps[LAST_PKMAP];

static struct page_address_slot *page_slot(struct page *page)
{
	return &page_address_htable[((u32)(unsigned long)page * 0x9e370001u) >> (32 - PA_HASH_ORDER)];
}

// Out of line, so that a low page's address costs no saved registers.
static noinline void *high_page_address(struct page *page)
{
	void *ret = nullptr;
	struct page_address_slot *pas = page_slot(page);
	SpinIrqSaveGuard guard(&pas->lock);
	struct page_address_map *pam;
	list_for_each_entry(pam, &pas->lh, list) {
		if (pam->page == page) {
			ret = pam->virtual_;
			break;
		}
	}
	return ret;
}

KAPI void *page_address(struct page *page)
{
	if (!PageHighMem(page))
		return lowmem_page_address(page);
	return high_page_address(page);
}

KAPI void set_page_address(struct page *page, void *virt)
{
	BUG_ON(!PageHighMem(page));
	struct page_address_slot *pas = page_slot(page);
	struct page_address_map *pam;
	unsigned long flags;

	if (virt) {
		spin_lock_irqsave(&pool_lock, flags);
		BUG_ON(list_empty(&page_address_pool));
		pam = list_entry(page_address_pool.next, struct page_address_map, list);
		list_del(&pam->list);
		spin_unlock_irqrestore(&pool_lock, flags);

		pam->page = page;
		pam->virtual_ = virt;
		spin_lock_irqsave(&pas->lock, flags);
		list_add_tail(&pam->list, &pas->lh);
		spin_unlock_irqrestore(&pas->lock, flags);
		return;
	}

	spin_lock_irqsave(&pas->lock, flags);
	list_for_each_entry(pam, &pas->lh, list) {
		if (pam->page == page) {
			list_del(&pam->list);
			spin_unlock_irqrestore(&pas->lock, flags);
			spin_lock_irqsave(&pool_lock, flags);
			list_add_tail(&pam->list, &page_address_pool);
			spin_unlock_irqrestore(&pool_lock, flags);
			return;
		}
	}
	spin_unlock_irqrestore(&pas->lock, flags);
}

KAPI void __init page_address_init(void)
{
	INIT_LIST_HEAD(&page_address_pool);
	for (int i = 0; i < LAST_PKMAP; i++)
		list_add(&page_address_maps[i].list, &page_address_pool);
	for (int i = 0; i < (1 << PA_HASH_ORDER); i++) {
		INIT_LIST_HEAD(&page_address_htable[i].lh);
		spin_lock_init(&page_address_htable[i].lock);
	}
	spin_lock_init(&pool_lock);
}
