// mprotect: new protections for a range of areas, splitting and merging them
// as needed, rewriting the present page-table entries, committing a private
// area the first time it becomes writable and moving its charge of not yet
// present pages in and out of privvmpages.
#include <kavix/mm.h>
#include <kavix/hugetlb.h>
#include <kavix/mman.h>
#include <kavix/zokelan.h>
#include <kavix/personality.h>
#include <kavix/sched.h>
#include <kavix/security.h>
#include <kavix/beancounter.h>
#include <kavix/syscalls.h>
#include <asm/tlbflush.h>
#include <asm/bug.h>

static void change_pte_range(struct mm_struct *mm, pmd_t *pmd, unsigned long addr, unsigned long end,
			     pgprot_t newprot, int dirty_accountable)
{
	spinlock_t *ptl;
	pte_t *pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
	pte_t *first = pte;
	arch_enter_lazy_mmu_mode();
	do {
		pte_t oldpte = *pte;
		if (pte_present(oldpte)) {
			pte_t ptent = ptep_get_and_clear(mm, addr, pte);
			PVOP_VCALL(pv_mmu_ops.pte_update, mm, addr, &pte->pte_low);
			ptent = pte_modify(ptent, newprot);
			// A dirty page need not fault again to be accounted.
			if (dirty_accountable && pte_dirty(ptent))
				ptent = pte_mkwrite(ptent);
			set_pte_at(mm, addr, pte, ptent);
		}
	} while (pte++, addr += PAGE_SIZE, addr != end);
	arch_leave_lazy_mmu_mode();
	pte_unmap_unlock(first, ptl);
}

KAPI void change_protection(struct vm_area_struct *vma, unsigned long addr, unsigned long end, pgprot_t newprot,
			    int dirty_accountable)
{
	struct mm_struct *mm = vma->vm_mm;
	BUG_ON(addr >= end);
	do {
		unsigned long next = pgd_addr_end(addr, end);
		pmd_t *pmd = pmd_offset(pgd_offset(mm, addr), addr);
		if (pmd_none(*pmd)) {
		} else if (pmd_bad(*pmd)) {
			pmd_clear_bad(pmd);
		} else {
			change_pte_range(mm, pmd, addr, next, newprot, dirty_accountable);
		}
		addr = next;
	} while (addr != end);
	flush_tlb_mm(mm);
}

KAPI int mprotect_fixup(struct vm_area_struct *vma, struct vm_area_struct **pprev, unsigned long start,
			unsigned long end, unsigned long newflags)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long oldflags = vma->vm_flags;
	long nrpages = (long)((end - start) >> PAGE_SHIFT);
	unsigned long charged = 0;
	int dirty_accountable = 0;
	int error;

	if (newflags == oldflags) {
		*pprev = vma;
		return 0;
	}

	unsigned long non_present = (unsigned long)nrpages - pages_in_vma_range(vma, start, end);
	int ub_result = ub_protected_charge(mm, non_present, newflags, vma);
	if (ub_result < 0)
		return -ENOMEM;

	// A private area that becomes writable commits its pages once; it
	// keeps the commit when made read-only again.
	if (newflags & VM_WRITE) {
		if (!(oldflags & (VM_ACCOUNT | VM_WRITE | VM_SHARED))) {
			charged = (unsigned long)nrpages;
			if (cap_vm_enough_memory(mm, (long)charged)) {
				error = -ENOMEM;
				goto fail_nocommit;
			}
			newflags |= VM_ACCOUNT;
		}
	}

	{
		unsigned long pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
		struct vm_area_struct *merged =
			vma_merge(mm, *pprev, start, end, newflags, vma->anon_vma, vma->vm_file, pgoff, nullptr);
		if (merged) {
			*pprev = vma = merged;
			goto success;
		}
	}
	*pprev = vma;
	if (start != vma->vm_start) {
		error = split_vma(mm, vma, start, 1);
		if (error)
			goto fail;
	}
	if (end != vma->vm_end) {
		error = split_vma(mm, vma, end, 0);
		if (error)
			goto fail;
	}

success:
	vma->vm_flags = newflags;
	vma->vm_page_prot = protection_map[newflags & (VM_READ | VM_WRITE | VM_EXEC | VM_SHARED)];
	if (vma_wants_writenotify(vma)) {
		vma->vm_page_prot = protection_map[newflags & (VM_READ | VM_WRITE | VM_EXEC)];
		dirty_accountable = 1;
	}
	if (is_vm_hugetlb_page(vma))
		hugetlb_change_protection(vma, start, end, vma->vm_page_prot);
	else
		change_protection(vma, start, end, vma->vm_page_prot, dirty_accountable);
	vm_stat_account(mm, oldflags, vma->vm_file, -nrpages);
	vm_stat_account(mm, newflags, vma->vm_file, nrpages);
	if (ub_result == 2)
		__ub_unused_privvm_dec(mm, (long)non_present);
	return 0;

fail:
	vm_unacct_memory((long)charged);
fail_nocommit:
	if (ub_result == 1)
		__ub_unused_privvm_dec(mm, (long)non_present);
	return error;
}

KAPI long sys_mprotect(unsigned long start, size_t len, unsigned long prot)
{
	const unsigned long grows = prot & (PROT_GROWSDOWN | PROT_GROWSUP);
	prot &= ~grows;
	if (grows == (PROT_GROWSDOWN | PROT_GROWSUP))
		return -EINVAL;
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if (!len)
		return 0;
	len = PAGE_ALIGN(len);
	unsigned long end = start + len;
	if (end <= start)
		return -ENOMEM;
	if (prot & ~(PROT_READ | PROT_WRITE | PROT_EXEC | PROT_SEM))
		return -EINVAL;

	// The executable bit of a readable mapping follows the personality.
	bool rier = (prot & PROT_READ) && (current->personality & READ_IMPLIES_EXEC);
	if (rier)
		prot |= PROT_EXEC;
	unsigned long vm_flags = prot & (VM_READ | VM_WRITE | VM_EXEC);

	struct mm_struct *mm = current->mm;
	long error;
	down_write(&mm->mmap_sem);

	struct vm_area_struct *prev;
	struct vm_area_struct *vma = find_vma_prev(mm, start, &prev);
	error = -ENOMEM;
	if (!vma)
		goto out;
	if (unlikely(grows & PROT_GROWSDOWN)) {
		if (vma->vm_start >= end)
			goto out;
		start = vma->vm_start;
		error = -EINVAL;
		if (!(vma->vm_flags & VM_GROWSDOWN))
			goto out;
	} else {
		if (vma->vm_start > start)
			goto out;
		if (unlikely(grows & PROT_GROWSUP)) {
			end = vma->vm_end;
			error = -EINVAL;
			if (!(vma->vm_flags & VM_GROWSUP))
				goto out;
		}
	}
	if (start > vma->vm_start)
		prev = vma;

	for (unsigned long nstart = start;;) {
		unsigned long newflags = vm_flags | (vma->vm_flags & ~(VM_READ | VM_WRITE | VM_EXEC));
		// The may-bits sit four above the access bits. Every mapping of
		// the range answers for its own file's directory.
		if ((newflags & ~(newflags >> 4)) & (VM_READ | VM_WRITE | VM_EXEC) ||
		    !zk_acl_handle_mprotect(vma->vm_file, prot)) {
			error = -EACCES;
			goto out;
		}
		unsigned long tmp = vma->vm_end < end ? vma->vm_end : end;
		error = mprotect_fixup(vma, &prev, nstart, tmp, newflags);
		if (error)
			goto out;
		nstart = tmp;
		if (nstart < prev->vm_end)
			nstart = prev->vm_end;
		if (nstart >= end)
			goto out;
		vma = prev->vm_next;
		if (!vma || vma->vm_start != nstart) {
			error = -ENOMEM;
			goto out;
		}
	}
out:
	up_write(&mm->mmap_sem);
	return error;
}
