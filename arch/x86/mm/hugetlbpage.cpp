// Huge pages in the page tables: with two-level paging a 4 MB page is a
// page-directory entry with the large-page bit, and that entry serves as
// the huge page's page-table entry. Also where huge-page mappings may go.
#include <kavix/hugetlb.h>
#include <kavix/mm.h>
#include <kavix/mman.h>
#include <kavix/sched.h>
#include <kavix/err.h>
#include <kavix/errno.h>

KAPI pte_t *huge_pte_alloc(struct mm_struct *mm, unsigned long addr)
{
	// The directory is always there: nothing to allocate.
	return (pte_t *)pmd_offset(pgd_offset(mm, addr), addr);
}

KAPI pte_t *huge_pte_offset(struct mm_struct *mm, unsigned long addr)
{
	return (pte_t *)pmd_offset(pgd_offset(mm, addr), addr);
}

// A directory entry belongs to one address space here: nothing is shared.
KAPI int huge_pmd_unshare(struct mm_struct *, unsigned long *, pte_t *) { return 0; }

// Huge pages are found through their directory entry (pmd_huge), never by
// address alone.
KAPI struct page *follow_huge_addr(struct mm_struct *, unsigned long, int)
{
	return (struct page *)ERR_PTR(-EINVAL);
}

KAPI int pmd_huge(pmd_t pmd) { return (pmd.pmd & _PAGE_PSE) != 0; }

KAPI struct page *follow_huge_pmd(struct mm_struct *, unsigned long address, pmd_t *pmd, int)
{
	struct page *page = pte_page(*(pte_t *)pmd);
	return page + ((address & ~HPAGE_MASK) >> PAGE_SHIFT);
}

KAPI unsigned long hugetlb_get_unmapped_area(struct file *, unsigned long addr, unsigned long len, unsigned long,
					     unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	if (len & ~HPAGE_MASK)
		return -EINVAL;
	if (len > TASK_SIZE)
		return -ENOMEM;
	if (flags & MAP_FIXED)
		return (addr & ~HPAGE_MASK) ? -EINVAL : addr;
	if (addr) {
		addr = (addr + HPAGE_SIZE - 1) & HPAGE_MASK;
		struct vm_area_struct *vma = find_vma(mm, addr);
		if (addr <= TASK_SIZE - len && (!vma || addr + len <= vma->vm_start))
			return addr;
	}
	// The layout's own search, for a gap with room to align the start.
	unsigned long a = mm->get_unmapped_area(nullptr, 0, len + HPAGE_SIZE - PAGE_SIZE, 0, flags);
	if (IS_ERR_VALUE(a))
		return a;
	return (a + HPAGE_SIZE - 1) & HPAGE_MASK;
}
