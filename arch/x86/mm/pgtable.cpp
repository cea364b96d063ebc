// Kernel page-table entries after boot: fixed slots, single entries and 4 MB
// entries, kernel page tables shared with every process directory, process
// directories and page tables themselves, and TLB flushes.
#include <kavix/mm.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/quicklist.h>
#include <kavix/beancounter.h>
#include <kavix/init.h>
#include <kavix/list.h>
#include <kavix/spinlock.h>
#include <kavix/string.h>
#include <asm/bug.h>
#include <asm/e820.h>
#include <asm/fixmap.h>
#include <asm/pgtable.h>

unsigned long __FIXADDR_TOP = 0xfffff000;
int fixmaps;

// Every process directory, so that new kernel entries reach all of them.
DEFINE_SPINLOCK(pgd_lock);
LIST_HEAD(pgd_list);



KAPI pte_t *lookup_address(unsigned long address)
{
	pgd_t *pgd = pgd_offset_k(address);
	pmd_t *pmd = pmd_offset(pgd, address);
	if (pmd_none(*pmd))
		return nullptr;
	if (pmd_large(*pmd))
		return (pte_t *)pmd;
	return pte_offset_kernel(pmd, address);
}

KAPI void set_pte_pfn(unsigned long vaddr, unsigned long pfn, pgprot_t flags)
{
	pmd_t *pmd = pmd_offset(pgd_offset_k(vaddr), vaddr);
	BUG_ON(pmd_none(*pmd));
	pte_t *pte = pte_offset_kernel(pmd, vaddr);
	if (pgprot_val(flags))
		set_pte(pte, pfn_pte(pfn, flags));
	else
		pte_clear(nullptr, vaddr, pte);
	__flush_tlb_one(vaddr);
}

KAPI void set_pmd_pfn(unsigned long vaddr, unsigned long pfn, pgprot_t flags)
{
	if (vaddr & (PGDIR_SIZE - 1)) {
		printk(KERN_WARNING "set_pmd_pfn: vaddr misaligned\n");
		return;
	}
	if (pfn & (PTRS_PER_PTE - 1)) {
		printk(KERN_WARNING "set_pmd_pfn: pfn misaligned\n");
		return;
	}
	pmd_t *pmd = pmd_offset(pgd_offset_k(vaddr), vaddr);
	set_pmd(pmd, __pmd((pfn << PAGE_SHIFT) | pgprot_val(flags)));
	__flush_tlb_one(vaddr);
}

KAPI void __set_fixmap(enum fixed_addresses idx, unsigned long phys, pgprot_t flags)
{
	unsigned long address = fix_to_virt(idx);
	BUG_ON(idx >= __end_of_fixed_addresses);
	set_pte_pfn(address, phys >> PAGE_SHIFT, flags);
	fixmaps++;
}

KAPI void reserve_top_address(unsigned long reserve)
{
	BUG_ON(fixmaps > 0);
	printk(KERN_INFO "Reserving virtual address space above 0x%08x\n", (unsigned int)-reserve);
	__FIXADDR_TOP = -reserve - PAGE_SIZE;
	__VMALLOC_RESERVE += (unsigned int)reserve;
}

// Writes a kernel directory entry in the master and in every process
// directory; the master's entry is written in one store, as a live entry.
KAPI void set_pmd_pte(pte_t *kpte, unsigned long address, pte_t pte)
{
	unsigned long idx = pgd_index(address);
	unsigned long flags;
	__atomic_store_n(&kpte->pte_low, pte.pte_low, __ATOMIC_SEQ_CST);
	spin_lock_irqsave(&pgd_lock, flags);
	struct page *page;
	list_for_each_entry(page, &pgd_list, lru) {
		pgd_t *pgd = (pgd_t *)page_address(page);
		set_pmd((pmd_t *)&pgd[idx], __pmd(pte.pte_low));
	}
	spin_unlock_irqrestore(&pgd_lock, flags);
}

static void set_kernel_pmd(unsigned long address, pmd_t value)
{
	set_pmd_pte((pte_t *)&swapper_pg_dir[pgd_index(address)], address, __pte(pmd_val(value)));
}

KAPI pte_t *pte_alloc_one_kernel(struct mm_struct *mm, unsigned long address)
{
	return (pte_t *)__get_free_page(GFP_KERNEL | __GFP_REPEAT | __GFP_ZERO);
}

// Quick list 0 holds process directories, list 1 emptied user page tables.
enum { PGD_QUICKLIST = 0, PTE_QUICKLIST = 1 };

// User page tables may live in high memory and are charged softly. A table
// the tear-down emptied is a zeroed page already: one from the quick list
// saves a fork or an exec a page of stores per table. It is charged here
// as a new page would be, since it went back uncharged.
KAPI struct page *pte_alloc_one(struct mm_struct *mm, unsigned long address)
{
	const gfp_t gfp = GFP_KERNEL | __GFP_HIGHMEM | __GFP_REPEAT | __GFP_ZERO | __GFP_UBC | __GFP_SOFT_UBC;
	void *table = quicklist_take(PTE_QUICKLIST);
	if (!table)
		return alloc_pages(gfp, 0);
	struct page *page = virt_to_page(table);
	if (likely(!ub_page_charge_block(page, 0, gfp)))
		return page;
	quicklist_free_page(PTE_QUICKLIST, nullptr, page);
	return nullptr;
}

// Only a table whose every entry was cleared may come here: the next
// pte_alloc_one hands it out as it is. The list links through the first
// word, so a high-memory table, which has no kernel address, goes back to
// the allocator like a table someone else still holds.
KAPI void pte_free_empty(struct page *table)
{
	if (PageHighMem(table) || page_count(table) != 1) {
		__free_page(table);
		return;
	}
	if (table->bc.page_ub)
		ub_page_uncharge_block(table, 0);
	quicklist_free_page(PTE_QUICKLIST, nullptr, table);
}

KAPI pte_t *pte_alloc_kernel(pmd_t *pmd, unsigned long address)
{
	if (pmd_none(*pmd)) {
		pte_t *new_table = pte_alloc_one_kernel(nullptr, address);
		if (!new_table)
			return nullptr;
		if (pmd_none(*pmd))
			set_kernel_pmd(address, __pmd(__pa(new_table) | _PAGE_TABLE));
		else
			free_page((unsigned long)new_table);
	}
	return pte_offset_kernel(pmd, address);
}

// ---- Process directories ----

static void pgd_ctor(void *p)
{
	pgd_t *pgd = (pgd_t *)p;
	memset(pgd, 0, USER_PTRS_PER_PGD * sizeof(pgd_t));
	unsigned long flags;
	spin_lock_irqsave(&pgd_lock, flags);
	memcpy(pgd + USER_PTRS_PER_PGD, swapper_pg_dir + USER_PTRS_PER_PGD, KERNEL_PGD_PTRS * sizeof(pgd_t));
	list_add(&virt_to_page(pgd)->lru, &pgd_list);
	spin_unlock_irqrestore(&pgd_lock, flags);
}

static void pgd_dtor(void *pgd)
{
	unsigned long flags;
	spin_lock_irqsave(&pgd_lock, flags);
	// The page served as a list link: it must look unused again.
	list_del_init(&virt_to_page(pgd)->lru);
	spin_unlock_irqrestore(&pgd_lock, flags);
}

// A directory comes back with its user entries cleared by the tear-down
// and its kernel entries kept current on pgd_list, so one from the quick
// list is ready as it is: a fork and an exec each save a page of stores.
KAPI pgd_t *pgd_alloc(struct mm_struct *mm)
{
	return (pgd_t *)quicklist_alloc(PGD_QUICKLIST, GFP_KERNEL, pgd_ctor);
}

KAPI void pgd_free(pgd_t *pgd) { quicklist_free(PGD_QUICKLIST, pgd_dtor, pgd); }

// Called after every gather: a list at or below its floor, the usual case,
// is left at a glance (the trim looks again with preemption off).
KAPI void check_pgt_cache(void)
{
	if (ACCESS_ONCE(__get_cpu_var(quicklist)[PGD_QUICKLIST].nr_pages) > 25)
		quicklist_trim(PGD_QUICKLIST, pgd_dtor, 25, 16);
	if (ACCESS_ONCE(__get_cpu_var(quicklist)[PTE_QUICKLIST].nr_pages) > 25)
		quicklist_trim(PTE_QUICKLIST, nullptr, 25, 16);
}

// Called once the secondary processors no longer need the identity map.
KAPI void zap_low_mappings(void)
{
	for (unsigned long i = 0; i < USER_PTRS_PER_PGD; i++)
		swapper_pg_dir[i] = __pgd(0);
	flush_tlb_all();
}
