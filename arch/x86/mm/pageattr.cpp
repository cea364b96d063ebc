// Caching attributes of the linear mapping: a page mapped uncached elsewhere
// must not stay cached here. 4 MB pages are split into a page table for the
// change and merged back once no page of the range is special any more.
#include <kavix/mm.h>
#include <kavix/kernel.h>
#include <kavix/errno.h>
#include <kavix/gfp.h>
#include <kavix/init.h>
#include <kavix/interrupt.h>
#include <kavix/list.h>
#include <kavix/spinlock.h>
#include <asm/bug.h>
#include <asm/cpufeature.h>
#include <asm/irqflags.h>
#include <asm/paravirt.h>
#include <asm/pgtable.h>
#include <asm/processor.h>


static DEFINE_SPINLOCK(cpa_lock);
// Page-table pages whose entries changed since the last global flush; a page
// is on it once, marked with PG_arch_1. A split table's private field counts
// its entries with non-standard attributes.
static LIST_HEAD(df_list);

// The range was mapped executable at boot when it holds kernel text.
static bool range_holds_kernel_text(unsigned long address)
{
	unsigned long start = address & LARGE_PAGE_MASK;
	return start <= (unsigned long)__init_end && start + (LARGE_PAGE_SIZE - 1) >= PAGE_OFFSET;
}

// Called with cpa_lock held; drops it around the allocation, which may sleep.
static __requires(cpa_lock) struct page *split_large_page(unsigned long address, pgprot_t prot, pgprot_t ref_prot,
				     unsigned long *flags)
{
	spin_unlock_irqrestore(&cpa_lock, *flags);
	struct page *base = alloc_pages(GFP_KERNEL, 0);
	spin_lock_irqsave(&cpa_lock, *flags);
	if (!base)
		return nullptr;
	set_page_private(base, 0);
	unsigned long phys = __pa(address);
	unsigned long addr = phys & LARGE_PAGE_MASK;
	PVOP_VCALL(pv_mmu_ops.alloc_pt, nullptr, (u32)page_to_pfn(base));
	pte_t *pbase = (pte_t *)page_address(base);
	for (int i = 0; i < PTRS_PER_PTE; i++, addr += PAGE_SIZE)
		set_pte(&pbase[i], pfn_pte(addr >> PAGE_SHIFT, addr == (phys & PAGE_MASK) ? prot : ref_prot));
	return base;
}

static void save_page(struct page *kpte_page)
{
	if (!__test_and_set_bit(PG_arch_1, &kpte_page->flags))
		list_add(&kpte_page->lru, &df_list);
}

static void revert_page(unsigned long address)
{
	pgprot_t ref_prot = range_holds_kernel_text(address) ? PAGE_KERNEL_LARGE_EXEC : PAGE_KERNEL_LARGE;
	pte_t *linear = (pte_t *)pmd_offset(pgd_offset_k(address), address);
	set_pmd_pte(linear, address, pfn_pte((__pa(address) & LARGE_PAGE_MASK) >> PAGE_SHIFT, ref_prot));
}

static __requires(cpa_lock) int change_one(struct page *page, pgprot_t prot, unsigned long *flags)
{
	BUG_ON(PageHighMem(page));
	unsigned long address = (unsigned long)page_address(page);
again:
	pte_t *kpte = lookup_address(address);
	if (!kpte)
		return -EINVAL;
	struct page *kpte_page = virt_to_page(kpte);
	if (pgprot_val(prot) != pgprot_val(PAGE_KERNEL)) {
		if (!pte_huge(*kpte)) {
			set_pte(kpte, mk_pte(page, prot));
		} else {
			pgprot_t ref_prot = range_holds_kernel_text(address) ? PAGE_KERNEL_EXEC : PAGE_KERNEL;
			struct page *split = split_large_page(address, prot, ref_prot, flags);
			if (!split)
				return -ENOMEM;
			// The lock was dropped: someone may have split the range meanwhile.
			if (!pte_huge(*lookup_address(address))) {
				PVOP_VCALL(pv_mmu_ops.release_pt, (u32)page_to_pfn(split));
				__free_page(split);
				goto again;
			}
			set_pmd_pte(kpte, address, mk_pte(split, __pgprot(_KERNPG_TABLE)));
			kpte_page = split;
		}
		set_page_private(kpte_page, page_private(kpte_page) + 1);
	} else if (!pte_huge(*kpte)) {
		set_pte(kpte, mk_pte(page, PAGE_KERNEL));
		BUG_ON(page_private(kpte_page) == 0);
		set_page_private(kpte_page, page_private(kpte_page) - 1);
	} else {
		BUG();
	}

	save_page(kpte_page);
	// Boot-time tables stay; a split table with nothing special left goes
	// back to one large page and is freed by the next global flush.
	if (!PageReserved(kpte_page) && cpu_has_pse && page_private(kpte_page) == 0) {
		PVOP_VCALL(pv_mmu_ops.release_pt, (u32)page_to_pfn(kpte_page));
		revert_page(address);
	}
	return 0;
}

KAPI int __change_page_attr(struct page *page, pgprot_t prot)
{
	unsigned long flags;
	spin_lock_irqsave(&cpa_lock, flags);
	int err = change_one(page, prot, &flags);
	spin_unlock_irqrestore(&cpa_lock, flags);
	return err;
}

KAPI int change_page_attr(struct page *page, int numpages, pgprot_t prot)
{
	int err = 0;
	unsigned long flags;
	spin_lock_irqsave(&cpa_lock, flags);
	for (int i = 0; i < numpages; i++, page++) {
		err = change_one(page, prot, &flags);
		if (err)
			break;
	}
	spin_unlock_irqrestore(&cpa_lock, flags);
	return err;
}

KAPI void cache_flush_page(struct page *p)
{
	unsigned long adr = (unsigned long)page_address(p);
	unsigned int size = boot_cpu_data.x86_clflush_size ? boot_cpu_data.x86_clflush_size : 64;
	for (unsigned long i = 0; i < PAGE_SIZE; i += size)
		__asm__ __volatile__("clflush (%0)" : : "r"(adr + i) : "memory");
}

KAPI void flush_kernel_map(void *arg)
{
	(void)arg;
	// Older processors may hold lines of the old type; flush them out.
	if (boot_cpu_data.x86_model >= 4)
		wbinvd();
	__flush_tlb_all();
}

KAPI void global_flush_tlb(void)
{
	BUG_ON(irqs_disabled());
	LIST_HEAD(l);
	spin_lock_irq(&cpa_lock);
	list_splice_init(&df_list, &l);
	spin_unlock_irq(&cpa_lock);
	on_each_cpu(flush_kernel_map, &l, 1, 1);

	struct page *pg, *next;
	list_for_each_entry_safe(pg, next, &l, lru) {
		list_del(&pg->lru);
		INIT_LIST_HEAD(&pg->lru);
		__clear_bit(PG_arch_1, &pg->flags);
		if (PageReserved(pg) || !cpu_has_pse || page_private(pg) != 0)
			continue;
		__free_page(pg);
	}
}
