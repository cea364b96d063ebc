// Huge pages in the page tables: with two-level paging a 4 MB page is a
// page-directory entry with the large-page bit, and that entry serves as
// the huge page's page-table entry. Also where huge-page mappings may go.
#include <kavix/hugetlb.h>
#include <kavix/mm.h>
#include <kavix/mman.h>
#include <kavix/sched.h>
#include <kavix/kernel.h>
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

// The legacy layout's search, upwards from the cache (or from the legacy
// base when a hole below the cache is known to be large enough), each
// candidate rounded up to a huge page past the area before it.
static unsigned long hugetlb_get_unmapped_area_bottomup(struct file *, unsigned long, unsigned long len,
							unsigned long, unsigned long)
{
	struct mm_struct *mm = current->mm;
	unsigned long start_addr;
	if (len > mm->cached_hole_size) {
		start_addr = mm->free_area_cache;
	} else {
		start_addr = TASK_UNMAPPED_BASE;
		mm->cached_hole_size = 0;
	}
	for (;;) {
		unsigned long addr = ALIGN(start_addr, HPAGE_SIZE);
		for (struct vm_area_struct *vma = find_vma(mm, addr);; vma = vma->vm_next) {
			if (addr > TASK_SIZE - len)
				break;
			if (!vma || addr + len <= vma->vm_start) {
				mm->free_area_cache = addr + len;
				return addr;
			}
			if (addr + mm->cached_hole_size < vma->vm_start)
				mm->cached_hole_size = vma->vm_start - addr;
			addr = ALIGN(vma->vm_end, HPAGE_SIZE);
		}
		// Past the top: once more from the legacy base, which the cache
		// may have skipped.
		if (start_addr == TASK_UNMAPPED_BASE)
			return -ENOMEM;
		start_addr = TASK_UNMAPPED_BASE;
		mm->cached_hole_size = 0;
	}
}

// The top-down layout's search, downwards from the cache below mmap_base;
// with no room below the base, the legacy search upwards from a third of
// the address space, leaving the top-down cache as it was.
static unsigned long hugetlb_get_unmapped_area_topdown(struct file *file, unsigned long addr0, unsigned long len,
						       unsigned long pgoff, unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	const unsigned long base = mm->mmap_base;
	unsigned long largest_hole = mm->cached_hole_size;
	if (mm->free_area_cache > base)
		mm->free_area_cache = base;
	if (len <= largest_hole) {
		largest_hole = 0;
		mm->free_area_cache = base;
	}
	for (int pass = 0; pass < 2; pass++) {
		if (pass) {
			mm->free_area_cache = base;
			largest_hole = 0;
		}
		if (mm->free_area_cache < len)
			continue;
		// The candidates go down on the grid; the first huge page is
		// never one (a mapping at 0 hides null pointers), as the
		// small-page search never gives page 0.
		for (unsigned long addr = (mm->free_area_cache - len) & HPAGE_MASK; addr;) {
			// find_vma gives the first area ending above addr, so the
			// area before it ends at or below addr.
			struct vm_area_struct *vma = find_vma(mm, addr);
			if (!vma || addr + len <= vma->vm_start) {
				mm->cached_hole_size = largest_hole;
				return mm->free_area_cache = addr;
			}
			if (mm->free_area_cache == vma->vm_end) {
				mm->free_area_cache = vma->vm_start;
				mm->cached_hole_size = largest_hole;
			}
			if (addr + largest_hole < vma->vm_start)
				largest_hole = vma->vm_start - addr;
			if (vma->vm_start < len)
				break;
			addr = (vma->vm_start - len) & HPAGE_MASK;
		}
	}
	mm->free_area_cache = TASK_UNMAPPED_BASE;
	mm->cached_hole_size = ~0UL;
	unsigned long addr = hugetlb_get_unmapped_area_bottomup(file, addr0, len, pgoff, flags);
	mm->free_area_cache = base;
	mm->cached_hole_size = ~0UL;
	return addr;
}

KAPI unsigned long hugetlb_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
					     unsigned long pgoff, unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	if (len & ~HPAGE_MASK)
		return -EINVAL;
	if (len > TASK_SIZE)
		return -ENOMEM;
	if (flags & MAP_FIXED)
		return (addr & ~HPAGE_MASK) ? -EINVAL : addr;
	// TASK_SIZE - len is a huge-page boundary, so a hint below it stays
	// below it rounded up (and a hint above it cannot wrap to 0).
	if (addr && addr <= TASK_SIZE - len) {
		addr = ALIGN(addr, HPAGE_SIZE);
		struct vm_area_struct *vma = find_vma(mm, addr);
		if (!vma || addr + len <= vma->vm_start)
			return addr;
	}
	if (mm->get_unmapped_area == arch_get_unmapped_area)
		return hugetlb_get_unmapped_area_bottomup(file, addr, len, pgoff, flags);
	return hugetlb_get_unmapped_area_topdown(file, addr, len, pgoff, flags);
}
