// Mapping a physically contiguous range into the kernel's page tables, page
// by page, for device memory placed in the vmalloc area.
#include <kavix/mm.h>
#include <kavix/errno.h>
#include <kavix/vmalloc.h>
#include <asm/bug.h>
#include <asm/io.h>
#include <asm/pgtable.h>

static int ioremap_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, unsigned long phys_addr,
			     pgprot_t prot)
{
	pte_t *pte = pte_alloc_kernel(pmd, addr);
	if (!pte)
		return -ENOMEM;
	unsigned long pfn = phys_addr >> PAGE_SHIFT;
	do {
		// Overwriting a live entry would leak someone else's mapping.
		BUG_ON(!pte_none(*pte));
		set_pte(pte, pfn_pte(pfn, prot));
		pfn++;
		pte++;
		addr += PAGE_SIZE;
	} while (addr != end);
	return 0;
}

KAPI int ioremap_page_range(unsigned long addr, unsigned long end, unsigned long phys_addr, pgprot_t prot)
{
	BUG_ON(addr >= end);
	unsigned long start = addr;
	phys_addr -= addr;
	pgd_t *pgd = pgd_offset_k(addr);
	int err = 0;
	do {
		unsigned long next = pgd_addr_end(addr, end);
		err = ioremap_pte_range(pmd_offset(pgd, addr), addr, next, phys_addr + addr, prot);
		if (err)
			break;
		pgd++;
		addr = next;
	} while (addr != end);
	flush_tlb_kernel_range(start, end);
	return err;
}
