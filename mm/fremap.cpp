// remap_file_pages: a shared file area whose pages map arbitrary file
// offsets. Only areas of files that support it (VM_CAN_NONLINEAR) qualify;
// files cannot be mapped until the VFS provides them, so every request is
// checked and then refused as one for an area that does not qualify.
#include <kavix/mm.h>
#include <kavix/mman.h>
#include <kavix/sched.h>
#include <kavix/errno.h>
#include <kavix/syscalls.h>

KAPI long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot, unsigned long pgoff,
			       unsigned long flags)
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

	long err = -EINVAL;
	down_read(&mm->mmap_sem);
	struct vm_area_struct *vma = find_vma(mm, start);
	if (vma && (vma->vm_flags & VM_SHARED) && (vma->vm_flags & VM_CAN_NONLINEAR) &&
	    (!vma->vm_private_data || (vma->vm_flags & VM_NONLINEAR)) && start >= vma->vm_start &&
	    start + size <= vma->vm_end) {
		// Reached only by areas of files that can be mapped nonlinearly.
		err = -EINVAL;
	}
	up_read(&mm->mmap_sem);
	return err;
}
