// Which beancounter pays for a piece of kernel memory: the page's slot for
// an address in the kernel virtual-area window, the object's owner slot for
// slab memory.
#include <kavix/beancounter.h>
#include <kavix/mm.h>
#include <kavix/vmalloc.h>
#include <asm/pgtable.h>

KAPI struct user_beancounter *vmalloc_ub(void *obj)
{
	pte_t *pte = lookup_address((unsigned long)obj);
	if (!pte || pte_huge(*pte) || !pte_present(*pte))
		return nullptr;
	unsigned long pfn = pte_pfn(*pte);
	if (!pfn_valid(pfn))
		return nullptr; // device memory has no page record
	return pfn_to_page(pfn)->bc.page_ub;
}

KAPI struct user_beancounter *mem_ub(void *obj)
{
	unsigned long addr = (unsigned long)obj;
	if (addr >= VMALLOC_START && addr < VMALLOC_END)
		return vmalloc_ub(obj);
	return slab_ub(obj);
}
