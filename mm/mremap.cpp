// mremap: shrinking a mapping in place, growing it in place when the space
// after it is free, or moving it (its page-table entries move with it). A
// grown or moved mapping is charged to the address space's beancounter like
// a new one.
#include <kavix/mm.h>
#include <kavix/fs.h>
#include <kavix/mman.h>
#include <kavix/sched.h>
#include <kavix/signal.h>
#include <kavix/capability.h>
#include <kavix/security.h>
#include <kavix/beancounter.h>
#include <kavix/syscalls.h>
#include <asm/tlbflush.h>
#include <asm/bug.h>

#define LATENCY_LIMIT (64 * PAGE_SIZE)

static pmd_t *get_old_pmd(struct mm_struct *mm, unsigned long addr)
{
	pmd_t *pmd = pmd_offset(pgd_offset(mm, addr), addr);
	if (pmd_none(*pmd))
		return nullptr;
	if (pmd_bad(*pmd)) {
		pmd_clear_bad(pmd);
		return nullptr;
	}
	return pmd;
}

static pmd_t *alloc_new_pmd(struct mm_struct *mm, unsigned long addr)
{
	pmd_t *pmd = pmd_offset(pgd_offset(mm, addr), addr);
	if (pte_alloc_needed(pmd) && __pte_alloc(mm, pmd, addr))
		return nullptr;
	return pmd;
}

// The new table's lock is taken only when it differs from the old one: not analysed.
static __no_lock_analysis void move_ptes(struct vm_area_struct *vma, pmd_t *old_pmd, unsigned long old_addr, unsigned long old_end,
		      struct vm_area_struct *new_vma, pmd_t *new_pmd, unsigned long new_addr)
{
	struct mm_struct *mm = vma->vm_mm;
	// A truncation of the file must not run between taking an entry out
	// of the old place and putting it in the new: it could miss it in
	// both. A truncation that already passed the new area redoes it.
	struct address_space *mapping = nullptr;
	if (vma->vm_file) {
		mapping = vma->vm_file->f_mapping;
		spin_lock(&mapping->i_mmap_lock);
		if (new_vma->vm_truncate_count && new_vma->vm_truncate_count != vma->vm_truncate_count)
			new_vma->vm_truncate_count = 0;
	}
	// mmap_sem held for writing rules out a concurrent lock of the other
	// table in the other order.
	spinlock_t *old_ptl;
	pte_t *old_pte = pte_offset_map_lock(mm, old_pmd, old_addr, &old_ptl);
	pte_t *new_pte = pte_offset_map_nested(new_pmd, new_addr);
	spinlock_t *new_ptl = pte_lockptr(mm, new_pmd);
	if (new_ptl != old_ptl)
		spin_lock(new_ptl);
	pte_t *old_first = old_pte, *new_first = new_pte;
	arch_enter_lazy_mmu_mode();
	for (; old_addr < old_end; old_pte++, old_addr += PAGE_SIZE, new_pte++, new_addr += PAGE_SIZE) {
		if (pte_none(*old_pte))
			continue;
		pte_t pte = ptep_get_and_clear(mm, old_addr, old_pte);
		flush_tlb_page(vma, old_addr);
		set_pte_at(mm, new_addr, new_pte, pte);
	}
	arch_leave_lazy_mmu_mode();
	if (new_ptl != old_ptl)
		spin_unlock(new_ptl);
	pte_unmap_nested(new_first);
	pte_unmap_unlock(old_first, old_ptl);
	if (mapping)
		spin_unlock(&mapping->i_mmap_lock);
}

KAPI unsigned long move_page_tables(struct vm_area_struct *vma, unsigned long old_addr,
				    struct vm_area_struct *new_vma, unsigned long new_addr, unsigned long len)
{
	unsigned long old_end = old_addr + len;
	unsigned long extent;
	for (; old_addr < old_end; old_addr += extent, new_addr += extent) {
		cond_resched();
		unsigned long next = (old_addr + PGDIR_SIZE) & PGDIR_MASK;
		if (next - 1 > old_end)
			next = old_end;
		extent = next - old_addr;
		pmd_t *old_pmd = get_old_pmd(vma->vm_mm, old_addr);
		if (!old_pmd)
			continue;
		pmd_t *new_pmd = alloc_new_pmd(vma->vm_mm, new_addr);
		if (!new_pmd)
			break;
		next = (new_addr + PGDIR_SIZE) & PGDIR_MASK;
		if (extent > next - new_addr)
			extent = next - new_addr;
		if (extent > LATENCY_LIMIT)
			extent = LATENCY_LIMIT;
		move_ptes(vma, old_pmd, old_addr, old_addr + extent, new_vma, new_pmd, new_addr);
	}
	// The bytes covered: all of them, or those before the failed table.
	return len - (old_end - old_addr);
}

static unsigned long move_vma(struct vm_area_struct *vma, unsigned long old_addr, unsigned long old_len,
			      unsigned long new_len, unsigned long new_addr)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long vm_flags = vma->vm_flags;
	unsigned long excess = 0;
	bool split = false;

	if (ub_memory_charge(mm, new_len, vm_flags, vma->vm_file, UB_BARRIER))
		return -ENOMEM;
	// Room for the splits of the unmap below.
	if (mm->map_count >= sysctl_max_map_count - 3) {
		ub_memory_uncharge(mm, new_len, vm_flags, vma->vm_file);
		return -ENOMEM;
	}

	unsigned long new_pgoff = vma->vm_pgoff + ((old_addr - vma->vm_start) >> PAGE_SHIFT);
	struct vm_area_struct *new_vma = copy_vma(&vma, new_addr, new_len, new_pgoff);
	if (!new_vma) {
		ub_memory_uncharge(mm, new_len, vm_flags, vma->vm_file);
		return -ENOMEM;
	}

	unsigned long moved_len = move_page_tables(vma, old_addr, new_vma, new_addr, old_len);
	unsigned long result = new_addr;
	bool failed = false;
	if (moved_len < old_len) {
		// Move back what did move, then take the new area down instead.
		move_page_tables(new_vma, new_addr, vma, old_addr, moved_len);
		vma = new_vma;
		old_len = new_len;
		old_addr = new_addr;
		new_addr = -ENOMEM;
		result = -ENOMEM;
		failed = true;
	}

	// The unmap below must not uncommit the reservation that moved.
	if (vm_flags & VM_ACCOUNT) {
		vma->vm_flags &= ~VM_ACCOUNT;
		excess = vma->vm_end - vma->vm_start - old_len;
		if (old_addr > vma->vm_start && old_addr + old_len < vma->vm_end)
			split = true;
	}

	unsigned long hiwater_vm = mm->hiwater_vm;
	mm->total_vm += new_len >> PAGE_SHIFT;
	vm_stat_account(mm, vma->vm_flags, vma->vm_file, (long)(new_len >> PAGE_SHIFT));
	// Removing the old range returns its charge with the area; after a
	// failed move that area is the new one, whose charge is the one taken
	// above, so nothing more is returned here.
	if (do_munmap(mm, old_addr, old_len) < 0) {
		vm_unacct_memory((long)(excess >> PAGE_SHIFT));
		excess = 0;
	}
	mm->hiwater_vm = hiwater_vm;

	if (excess) {
		vma->vm_flags |= VM_ACCOUNT;
		if (split)
			vma->vm_next->vm_flags |= VM_ACCOUNT;
	}
	if (!failed && (vm_flags & VM_LOCKED)) {
		mm->locked_vm += new_len >> PAGE_SHIFT;
		if (new_len > old_len)
			make_pages_present(new_addr + old_len, new_addr + new_len);
	}
	return result;
}

KAPI unsigned long do_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
			     unsigned long new_addr)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma;
	unsigned long ret = -EINVAL;
	unsigned long charged = 0;

	if (flags & ~(MREMAP_FIXED | MREMAP_MAYMOVE))
		goto out;
	if (addr & ~PAGE_MASK)
		goto out;
	old_len = PAGE_ALIGN(old_len);
	new_len = PAGE_ALIGN(new_len);
	// A new length that rounds to nothing (including one that wraps).
	if (!new_len)
		goto out;

	if (flags & MREMAP_FIXED) {
		if (new_addr & ~PAGE_MASK)
			goto out;
		if (!(flags & MREMAP_MAYMOVE))
			goto out;
		if (new_len > TASK_SIZE || new_addr > TASK_SIZE - new_len)
			goto out;
		// The two ranges must not overlap.
		if ((new_addr <= addr) && (new_addr + new_len) > addr)
			goto out;
		if ((addr <= new_addr) && (addr + old_len) > new_addr)
			goto out;
		ret = do_munmap(mm, new_addr, new_len);
		if (ret)
			goto out;
	}

	// Shrinking always works in place.
	if (old_len >= new_len) {
		ret = do_munmap(mm, addr + new_len, old_len - new_len);
		if (ret && old_len != new_len)
			goto out;
		ret = addr;
		if (!(flags & MREMAP_FIXED) || (new_addr == addr))
			goto out;
		old_len = new_len;
	}

	ret = -EFAULT;
	vma = find_vma(mm, addr);
	if (!vma || vma->vm_start > addr)
		goto out;
	if (is_vm_hugetlb_page(vma)) {
		ret = -EINVAL;
		goto out;
	}
	if (old_len > vma->vm_end - addr)
		goto out;
	if (vma->vm_flags & (VM_DONTEXPAND | VM_PFNMAP)) {
		if (new_len > old_len)
			goto out;
	}
	if (vma->vm_flags & VM_LOCKED) {
		unsigned long locked = mm->locked_vm << PAGE_SHIFT;
		locked += new_len - old_len;
		ret = -EAGAIN;
		if (locked > rlimit_cur(RLIMIT_MEMLOCK) && !capable(CAP_IPC_LOCK))
			goto out;
	}
	if (!may_expand_vm(mm, (new_len - old_len) >> PAGE_SHIFT)) {
		ret = -ENOMEM;
		goto out;
	}
	if (vma->vm_flags & VM_ACCOUNT) {
		charged = (new_len - old_len) >> PAGE_SHIFT;
		// A refused commit answers with the error pending above.
		if (cap_vm_enough_memory(mm, (long)charged))
			goto out_nc;
	}

	// Grow in place when the call is not a fixed move elsewhere and the
	// gap after the area holds the new length.
	if (old_len == vma->vm_end - addr && !((flags & MREMAP_FIXED) && (addr != new_addr)) &&
	    (old_len != new_len || !(flags & MREMAP_MAYMOVE))) {
		unsigned long max_addr = vma->vm_next ? vma->vm_next->vm_start : TASK_SIZE;
		if (max_addr - addr >= new_len) {
			unsigned long pages = (new_len - old_len) >> PAGE_SHIFT;
			ret = -ENOMEM;
			if (ub_memory_charge(mm, new_len - old_len, vma->vm_flags, vma->vm_file, UB_BARRIER))
				goto out;
			vma_adjust(vma, vma->vm_start, addr + new_len, vma->vm_pgoff, nullptr);
			mm->total_vm += pages;
			vm_stat_account(mm, vma->vm_flags, vma->vm_file, (long)pages);
			if (vma->vm_flags & VM_LOCKED) {
				mm->locked_vm += pages;
				make_pages_present(addr + old_len, addr + new_len);
			}
			ret = addr;
			goto out;
		}
	}

	ret = -ENOMEM;
	if (flags & MREMAP_MAYMOVE) {
		if (!(flags & MREMAP_FIXED)) {
			unsigned long map_flags = (vma->vm_flags & VM_MAYSHARE) ? MAP_SHARED : 0;
			new_addr = get_unmapped_area(vma->vm_file, 0, new_len, vma->vm_pgoff, map_flags);
			if (new_addr & ~PAGE_MASK) {
				ret = new_addr;
				goto out;
			}
		}
		ret = move_vma(vma, addr, old_len, new_len, new_addr);
	}
out:
	if (ret & ~PAGE_MASK)
		vm_unacct_memory((long)charged);
out_nc:
	return ret;
}

KAPI long sys_mremap(unsigned long addr, unsigned long old_len, unsigned long new_len, unsigned long flags,
		     unsigned long new_addr)
{
	struct mm_struct *mm = current->mm;
	down_write(&mm->mmap_sem);
	unsigned long ret = do_mremap(addr, old_len, new_len, flags, new_addr);
	up_write(&mm->mmap_sem);
	return (long)ret;
}
