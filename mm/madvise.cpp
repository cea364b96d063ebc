// madvise: access-pattern advice, read-ahead, discarding pages and
// excluding areas from fork, applied area by area over a range; msync; and
// mincore, which reports the pages of a range that are resident.
#include <kavix/mm.h>
#include <kavix/mman.h>
#include <kavix/fs.h>
#include <kavix/pagemap.h>
#include <kavix/swap.h>
#include <kavix/sched.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/errno.h>
#include <kavix/syscalls.h>
#include <asm/uaccess.h>

static long madvise_behavior(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
			     unsigned long end, int behavior)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long new_flags = vma->vm_flags;
	int error = 0;

	switch (behavior) {
	case MADV_NORMAL:
		new_flags &= ~(VM_RAND_READ | VM_SEQ_READ);
		break;
	case MADV_SEQUENTIAL:
		new_flags = (new_flags & ~VM_RAND_READ) | VM_SEQ_READ;
		break;
	case MADV_RANDOM:
		new_flags = (new_flags & ~VM_SEQ_READ) | VM_RAND_READ;
		break;
	case MADV_DONTFORK:
		new_flags |= VM_DONTCOPY;
		break;
	case MADV_DOFORK:
		// I/O areas are never copied at fork.
		if (vma->vm_flags & VM_IO)
			return -EINVAL;
		new_flags &= ~VM_DONTCOPY;
		break;
	}
	if (new_flags == vma->vm_flags) {
		*prev = vma;
		return 0;
	}

	unsigned long pgoff = vma->vm_pgoff + ((start - vma->vm_start) >> PAGE_SHIFT);
	struct vm_area_struct *merged =
		vma_merge(mm, *prev, start, end, new_flags, vma->anon_vma, vma->vm_file, pgoff, nullptr);
	if (merged) {
		*prev = vma = merged;
		goto success;
	}
	*prev = vma;
	if (start != vma->vm_start) {
		error = split_vma(mm, vma, start, 1);
		if (error)
			goto out;
	}
	if (end != vma->vm_end) {
		error = split_vma(mm, vma, end, 0);
		if (error)
			goto out;
	}
success:
	vma->vm_flags = new_flags;
out:
	if (error == -ENOMEM)
		error = -EAGAIN;
	return error;
}

// Read-ahead of a file range; anonymous memory has nothing to read.
static long madvise_willneed(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
			     unsigned long end)
{
	*prev = vma;
	if (!vma->vm_file)
		return -EBADF;
	struct file *file = vma->vm_file;
	unsigned long first = ((start - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	if (end > vma->vm_end)
		end = vma->vm_end;
	unsigned long last = ((end - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
	force_page_cache_readahead(file->f_mapping, file, first, max_sane_readahead(last - first));
	return 0;
}

static long madvise_dontneed(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
			     unsigned long end)
{
	*prev = vma;
	if (vma->vm_flags & (VM_LOCKED | VM_HUGETLB | VM_PFNMAP))
		return -EINVAL;
	if (unlikely(vma->vm_flags & VM_NONLINEAR)) {
		// File entries stay file entries.
		struct zap_details details = {vma, nullptr, 0, ~0UL, nullptr, 0};
		zap_page_range(vma, start, end - start, &details);
	} else {
		zap_page_range(vma, start, end - start, nullptr);
	}
	return 0;
}

// Punching a hole needs a shared writable file mapping of a file system
// that can free a range.
static long madvise_remove(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
			   unsigned long end)
{
	*prev = vma;
	if (vma->vm_flags & (VM_LOCKED | VM_NONLINEAR | VM_HUGETLB))
		return -EINVAL;
	if (!vma->vm_file)
		return -EINVAL;
	struct address_space *mapping = vma->vm_file->f_mapping;
	if (!mapping || !mapping->host)
		return -EINVAL;
	if ((vma->vm_flags & (VM_SHARED | VM_WRITE)) != (VM_SHARED | VM_WRITE))
		return -EACCES;
	loff_t offset = (loff_t)(start - vma->vm_start) + ((loff_t)vma->vm_pgoff << PAGE_SHIFT);
	loff_t endoff = (loff_t)(end - 1 - vma->vm_start) + ((loff_t)vma->vm_pgoff << PAGE_SHIFT);
	// The hole punch takes the inode's mutex, which ranks above mmap_sem;
	// the area may be gone once the semaphore is back.
	struct mm_struct *mm = current->mm;
	up_read(&mm->mmap_sem);
	long error = vmtruncate_range(mapping->host, offset, endoff);
	down_read(&mm->mmap_sem);
	*prev = nullptr;
	return error;
}

static long madvise_vma(struct vm_area_struct *vma, struct vm_area_struct **prev, unsigned long start,
			unsigned long end, int behavior)
{
	switch (behavior) {
	case MADV_REMOVE:
		return madvise_remove(vma, prev, start, end);
	case MADV_WILLNEED:
		return madvise_willneed(vma, prev, start, end);
	case MADV_DONTNEED:
		return madvise_dontneed(vma, prev, start, end);
	case MADV_NORMAL:
	case MADV_SEQUENTIAL:
	case MADV_RANDOM:
	case MADV_DONTFORK:
	case MADV_DOFORK:
		return madvise_behavior(vma, prev, start, end, behavior);
	default:
		return -EINVAL;
	}
}

KAPI long sys_madvise(unsigned long start, size_t len_in, int behavior)
{
	struct mm_struct *mm = current->mm;
	bool write = !(behavior == MADV_REMOVE || behavior == MADV_WILLNEED || behavior == MADV_DONTNEED);
	long error = -EINVAL;
	long unmapped_error = 0;

	if (write)
		down_write(&mm->mmap_sem);
	else
		down_read(&mm->mmap_sem);

	if (start & ~PAGE_MASK)
		goto out;
	{
		size_t len = (len_in + ~PAGE_MASK) & PAGE_MASK;
		// A non-zero length that rounds to nothing wrapped.
		if (len_in && !len)
			goto out;
		unsigned long end = start + len;
		if (end < start)
			goto out;
		error = 0;
		if (end == start)
			goto out;

		struct vm_area_struct *prev;
		struct vm_area_struct *vma = find_vma_prev(mm, start, &prev);
		if (vma && start > vma->vm_start)
			prev = vma;
		for (;;) {
			error = -ENOMEM;
			if (!vma)
				goto out;
			// A hole before the area: note it and skip to the area.
			if (start < vma->vm_start) {
				unmapped_error = -ENOMEM;
				start = vma->vm_start;
				if (start >= end)
					goto out;
			}
			unsigned long tmp = vma->vm_end < end ? vma->vm_end : end;
			error = madvise_vma(vma, &prev, start, tmp, behavior);
			if (error)
				goto out;
			start = tmp;
			if (prev && start < prev->vm_end)
				start = prev->vm_end;
			error = unmapped_error;
			if (start >= end)
				goto out;
			if (prev)
				vma = prev->vm_next;
			else
				vma = find_vma(mm, start);
		}
	}
out:
	if (write)
		up_write(&mm->mmap_sem);
	else
		up_read(&mm->mmap_sem);
	return error;
}

// ---- msync --------------------------------------------------------------------------

// Only shared file areas have anything to write back: MS_SYNC writes and
// waits for their files; MS_ASYNC has nothing to start, since dirty mapped
// pages are already on their way through the dirty accounting.
KAPI long sys_msync(unsigned long start, size_t len, int flags)
{
	struct mm_struct *mm = current->mm;
	if (flags & ~(MS_ASYNC | MS_INVALIDATE | MS_SYNC))
		return -EINVAL;
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if ((flags & MS_ASYNC) && (flags & MS_SYNC))
		return -EINVAL;
	len = (len + ~PAGE_MASK) & PAGE_MASK;
	unsigned long end = start + len;
	if (end < start)
		return -ENOMEM;
	if (end == start)
		return 0;

	long error = -ENOMEM;
	int unmapped_error = 0;
	down_read(&mm->mmap_sem);
	struct vm_area_struct *vma = find_vma(mm, start);
	for (;;) {
		if (!vma)
			break;
		if (start < vma->vm_start) {
			start = vma->vm_start;
			if (start >= end)
				break;
			unmapped_error = -ENOMEM;
		}
		if ((flags & MS_INVALIDATE) && (vma->vm_flags & VM_LOCKED)) {
			error = -EBUSY;
			break;
		}
		struct file *file = vma->vm_file;
		start = vma->vm_end;
		if ((flags & MS_SYNC) && file && (vma->vm_flags & VM_SHARED)) {
			// The sync sleeps on the file: the area may be gone
			// when the semaphore is back.
			get_file(file);
			up_read(&mm->mmap_sem);
			error = do_fsync(file, 0);
			fput(file);
			if (error || start >= end)
				return error ? error : unmapped_error;
			down_read(&mm->mmap_sem);
			vma = find_vma(mm, start);
			continue;
		}
		if (start >= end) {
			error = 0;
			break;
		}
		vma = vma->vm_next;
	}
	up_read(&mm->mmap_sem);
	return error ? error : unmapped_error;
}

// ---- mincore ------------------------------------------------------------------------

// Whether the file's cache holds an up-to-date page at index.
static unsigned char mincore_page(struct address_space *mapping, unsigned long index)
{
	struct page *page = find_get_page(mapping, index);
	unsigned char present = 0;
	if (page) {
		present = PageUptodate(page) ? 1 : 0;
		page_cache_release(page);
	}
	return present;
}

// An unmapped page of an area: the file's cache at its linear offset, or
// nothing for anonymous memory.
static unsigned char mincore_linear(struct vm_area_struct *vma, unsigned long addr)
{
	if (!vma->vm_file)
		return 0;
	return mincore_page(vma->vm_file->f_mapping, linear_page_index(vma, addr));
}

// One step: at most the pages left in the area and in addr's page table.
static long do_mincore(unsigned long addr, unsigned char *vec, unsigned long pages)
{
	struct vm_area_struct *vma = find_vma(current->mm, addr);
	if (!vma || addr < vma->vm_start)
		return -ENOMEM;
	unsigned long nr = pages;
	unsigned long left = (vma->vm_end - addr) >> PAGE_SHIFT;
	if (nr > left)
		nr = left;
	left = PTRS_PER_PTE - pte_index(addr);
	if (nr > left)
		nr = left;

	// Without a page table nothing is mapped; a file area's pages may
	// still be in its page cache.
	pmd_t *pmd = pmd_offset(pgd_offset(vma->vm_mm, addr), addr);
	if (is_vm_hugetlb_page(vma)) {
		// The directory entry is the huge page's own entry.
		memset(vec, pmd_present(*pmd) ? 1 : 0, nr);
		return (long)nr;
	}
	if (pmd_none(*pmd) || unlikely(pmd_bad(*pmd))) {
		if (!pmd_none(*pmd))
			pmd_clear_bad(pmd);
		for (unsigned long i = 0; i < nr; i++)
			vec[i] = mincore_linear(vma, addr + i * PAGE_SIZE);
		return (long)nr;
	}
	spinlock_t *ptl;
	pte_t *ptep = pte_offset_map_lock(vma->vm_mm, pmd, addr, &ptl);
	for (unsigned long i = 0; i < nr; i++, ptep++) {
		pte_t pte = *ptep;
		if (pte_present(pte))
			vec[i] = 1;
		else if (pte_none(pte))
			vec[i] = mincore_linear(vma, addr + i * PAGE_SIZE);
		else if (pte_file(pte))
			vec[i] = vma->vm_file ? mincore_page(vma->vm_file->f_mapping, pte_to_pgoff(pte)) : 0;
		else // swapped out, maybe still in the swap cache
			vec[i] = mincore_page(&swapper_space, pte_to_swp_entry(pte).val);
	}
	pte_unmap_unlock(ptep - nr, ptl);
	return (long)nr;
}

KAPI long sys_mincore(unsigned long start, size_t len, unsigned char *vec)
{
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if (!access_ok(VERIFY_READ, (void *)start, len))
		return -ENOMEM;
	unsigned long pages = len >> PAGE_SHIFT;
	pages += (len & ~PAGE_MASK) != 0;
	if (!access_ok(VERIFY_WRITE, vec, pages))
		return -EFAULT;

	unsigned char *tmp = (unsigned char *)__get_free_page(GFP_USER);
	if (!tmp)
		return -EAGAIN;
	long retval = 0;
	while (pages) {
		down_read(&current->mm->mmap_sem);
		retval = do_mincore(start, tmp, pages > PAGE_SIZE ? PAGE_SIZE : pages);
		up_read(&current->mm->mmap_sem);
		if (retval <= 0)
			break;
		if (copy_to_user(vec, tmp, (unsigned long)retval)) {
			retval = -EFAULT;
			break;
		}
		pages -= (unsigned long)retval;
		vec += retval;
		start += (unsigned long)retval << PAGE_SHIFT;
		retval = 0;
	}
	free_page((unsigned long)tmp);
	return retval;
}
