// Temporary kernel mappings of possibly high pages: the sleeping kmap through
// the shared pkmap pool, and kmap_atomic through this processor's own fixed
// slots, one per use type, usable from any context.
#include <kavix/highmem.h>
#include <kavix/mm.h>
#include <kavix/kernel.h>
#include <kavix/preempt.h>
#include <kavix/sched.h>
#include <kavix/smp.h>
#include <kavix/uaccess.h>
#include <asm/bug.h>
#include <asm/fixmap.h>
#include <asm/highmem.h>
#include <asm/pgtable.h>

KAPI void *kmap(struct page *page)
{
	cond_resched();
	if (!PageHighMem(page))
		return page_address(page);
	return kmap_high(page);
}

KAPI void kunmap(struct page *page)
{
	BUG_ON(in_interrupt());
	if (!PageHighMem(page))
		return;
	kunmap_high(page);
}

// Page faults stay off while an atomic mapping is held: the slot is per
// processor.
KAPI void *kmap_atomic_prot(struct page *page, int type, pgprot_t prot)
{
	pagefault_disable();
	if (!PageHighMem(page))
		return lowmem_page_address(page);

	int idx = type + KM_TYPE_NR * smp_processor_id();
	unsigned long vaddr = fix_to_virt((unsigned)(FIX_KMAP_BEGIN + idx));
	BUG_ON(!pte_none(*(kmap_pte - idx)));
	set_pte(kmap_pte - idx, mk_pte(page, prot));
	return (void *)vaddr;
}

KAPI void *kmap_atomic(struct page *page, int type) { return kmap_atomic_prot(page, type, kmap_prot); }

KAPI void kunmap_atomic(void *kvaddr, int type)
{
	unsigned long vaddr = (unsigned long)kvaddr & PAGE_MASK;
	// A low page was never given a slot; only the slot's own address is.
	if (vaddr >= FIXADDR_START) {
		int idx = type + KM_TYPE_NR * smp_processor_id();
		if (vaddr == fix_to_virt((unsigned)(FIX_KMAP_BEGIN + idx))) {
			pte_clear(nullptr, vaddr, kmap_pte - idx);
			__flush_tlb_one(vaddr);
		}
	}
	pagefault_enable();
}

KAPI void *kmap_atomic_pfn(unsigned long pfn, int type)
{
	pagefault_disable();
	int idx = type + KM_TYPE_NR * smp_processor_id();
	unsigned long vaddr = fix_to_virt((unsigned)(FIX_KMAP_BEGIN + idx));
	set_pte(kmap_pte - idx, pfn_pte(pfn, kmap_prot));
	return (void *)vaddr;
}

KAPI struct page *kmap_atomic_to_page(void *ptr)
{
	unsigned long vaddr = (unsigned long)ptr;
	if (vaddr < FIXADDR_START)
		return virt_to_page(ptr);
	int idx = (int)virt_to_fix(vaddr);
	pte_t *pte = kmap_pte - (idx - FIX_KMAP_BEGIN);
	return pte_page(*pte);
}
