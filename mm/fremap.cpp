// remap_file_pages: a shared file area whose pages map arbitrary file
// offsets. Such an area leaves its file's priority tree for the file's
// nonlinear list, and each remapped page keeps its offset in a file entry
// while it is not present; the fault path, fork, unmapping, truncation and
// reclaim read those entries back. A file whose dirty pages are accounted
// cannot be cleaned through a nonlinear area, so there the request is
// carried out with ordinary linear areas instead.
#include <kavix/mm.h>
#include <kavix/mman.h>
#include <kavix/rmap.h>
#include <kavix/swap.h>
#include <kavix/pagemap.h>
#include <kavix/backing-dev.h>
#include <kavix/fs.h>
#include <kavix/sched.h>
#include <kavix/beancounter.h>
#include <kavix/err.h>
#include <kavix/errno.h>
#include <kavix/syscalls.h>
#include <asm/tlbflush.h>
#include <asm/bug.h>

// Removes whatever the entry holds; the caller holds its page-table lock.
static void zap_pte(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, pte_t *ptep)
{
	pte_t pte = *ptep;
	if (!pte_present(pte)) {
		if (!pte_file(pte))
			free_swap_and_cache(pte_to_swp_entry(pte));
		pte_clear(mm, addr, ptep);
		return;
	}
	pte = ptep_get_and_clear(mm, addr, ptep);
	flush_tlb_page(vma, addr);
	struct page *page = vm_normal_page(vma, addr, pte);
	if (!page)
		return;
	if (pte_dirty(pte))
		set_page_dirty(page);
	page_remove_rmap(page, vma);
	pb_remove_ref(page, mm);
	update_hiwater_rss(mm);
	// A forced write (ptrace) into a read-only shared area leaves a private
	// copy here: it is counted as anonymous memory.
	if (PageAnon(page))
		dec_mm_counter(mm, _anon_rss);
	else
		dec_mm_counter(mm, _file_rss);
	put_page(page);
}

[[nodiscard]] static int install_file_pte(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr,
					  unsigned long pgoff)
{
	spinlock_t *ptl;
	pte_t *pte = get_locked_pte(mm, addr, &ptl);
	if (!pte)
		return -ENOMEM;
	if (!pte_none(*pte)) {
		zap_pte(mm, vma, addr, pte);
		ub_unused_privvm_add(mm, vma, 1);
	}
	set_pte_at(mm, addr, pte, pgoff_to_pte(pgoff));
	pte_unmap_unlock(pte, ptl);
	return 0;
}

[[nodiscard]] static int populate_range(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr,
					unsigned long size, unsigned long pgoff)
{
	for (unsigned long end = addr + size; addr != end; addr += PAGE_SIZE, pgoff++) {
		int err = install_file_pte(mm, vma, addr, pgoff);
		if (err)
			return err;
	}
	return 0;
}

// Under i_mmap_lock the area leaves the tree, which is keyed by linear
// offsets, and its reclaim cursor starts at the beginning.
static void make_nonlinear(struct vm_area_struct *vma)
{
	struct address_space *mapping = vma->vm_file->f_mapping;
	SpinGuard g(&mapping->i_mmap_lock);
	vma->vm_flags |= VM_NONLINEAR;
	vma_prio_tree_remove(vma, &mapping->i_mmap);
	vma->shared.vm_set.parent = nullptr;
	list_add_tail(&vma->shared.vm_set.list, &mapping->i_mmap_nonlinear);
}

// Taken and released on the side the call ends up holding: not analysed.
KAPI __no_lock_analysis long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot,
						   unsigned long pgoff, unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	if (prot)
		return -EINVAL;
	start &= PAGE_MASK;
	size &= PAGE_MASK;
	if (start + size <= start)
		return -EINVAL;
	// File offsets must fit the 29 bits of a file entry.
	if (pgoff + (size >> PAGE_SHIFT) >= (1UL << PTE_FILE_MAX_BITS))
		return -EINVAL;
	unsigned long end = start + size;

	long err = -EINVAL;
	bool write_locked = false;
	down_read(&mm->mmap_sem);
retry:
	struct vm_area_struct *vma = find_vma(mm, start);
	// vm_private_data belongs to the driver of an area, except that a
	// nonlinear area keeps its reclaim cursor there.
	if (!vma || !(vma->vm_flags & VM_SHARED) || !(vma->vm_flags & VM_CAN_NONLINEAR) ||
	    (vma->vm_private_data && !(vma->vm_flags & VM_NONLINEAR)) || start < vma->vm_start ||
	    end > vma->vm_end)
		goto out;

	if (!(vma->vm_flags & VM_NONLINEAR)) {
		if (pgoff == linear_page_index(vma, start)) {
			err = 0;
			goto out;
		}
		// Changing the area's flags needs the write side; the area may
		// have changed while the semaphore was free.
		if (!write_locked) {
			up_read(&mm->mmap_sem);
			down_write(&mm->mmap_sem);
			write_locked = true;
			goto retry;
		}
		if (bdi_cap_account_dirty(vma->vm_file->f_mapping->backing_dev_info)) {
			// page_mkclean finds pages only through the tree:
			// map the range again as a linear area of its own.
			struct file *file = vma->vm_file;
			get_file(file);
			unsigned long addr =
				mmap_region(file, start, size, flags & MAP_NONBLOCK, vma->vm_flags, pgoff, 1);
			fput(file);
			if (IS_ERR_VALUE(addr)) {
				err = (long)addr;
			} else {
				BUG_ON(addr != start);
				err = 0;
			}
			goto out;
		}
		make_nonlinear(vma);
	}

	err = populate_range(mm, vma, start, size, pgoff);
	if (!err && !(flags & MAP_NONBLOCK)) {
		if (write_locked) {
			downgrade_write(&mm->mmap_sem);
			write_locked = false;
		}
		// Pages past the end of the file stay file entries: the fault
		// that reaches them later gets SIGBUS.
		(void)make_pages_present(start, end);
	}
out:
	if (write_locked)
		up_write(&mm->mmap_sem);
	else
		up_read(&mm->mmap_sem);
	return err;
}
