// Execute-in-place files: the file system's own pages, which the processor
// addresses directly, are read, written and mapped where they lie, with no
// copy in the page cache. A file system opts in with get_xip_page and these
// read, write, mmap and truncate helpers. Holes read, and map, as one
// shared zeroed page until a write gives them storage.
#include <kavix/kernel.h>
#include <kavix/fs.h>
#include <kavix/mm.h>
#include <kavix/pagemap.h>
#include <kavix/highmem.h>
#include <kavix/rmap.h>
#include <kavix/sched.h>
#include <kavix/mutex.h>
#include <kavix/spinlock.h>
#include <kavix/beancounter.h>
#include <kavix/err.h>
#include <kavix/bug.h>
#include <kavix/uaccess.h>
#include <asm/uaccess.h>
#include <asm/tlbflush.h>

namespace {

// Supplies four exported entry points for files whose pages are used in place, all resting on the
// file system's get_xip_page, which takes a sector and a flag asking for storage and answers
// -ENODATA for a hole. Reads hand each page, or ZERO_PAGE for a hole, to an actor, while faults on
// a hole may map the page kept here. When a write or a shared writable fault gives a hole storage,
// __xip_unmap must follow, so that existing mappings fault again and find the new page.
struct page *__xip_sparse_page;
DEFINE_SPINLOCK(xip_alloc_lock);

// Made on first use and kept: every hole of every file maps it.
struct page *xip_sparse_page(void)
{
	// The page is allocated before the spinlock is taken, because GFP_HIGHUSER may sleep. Two
	// first users can therefore both allocate; the second to get the lock frees its own page.
	if (!__xip_sparse_page) {
		struct page *page = alloc_page(GFP_HIGHUSER | __GFP_ZERO);
		if (!page)
			return nullptr;
		SpinGuard g(&xip_alloc_lock);
		if (!__xip_sparse_page)
			__xip_sparse_page = page;
		else
			__free_page(page);
	}
	return __xip_sparse_page;
}

// Sectors are 512 bytes, so with 4096-byte pages index 3 gives sector 24. The cast comes first so
// that the product is computed in sector_t.
constexpr sector_t page_sector(unsigned long index) { return (sector_t)index * (PAGE_SIZE / 512); }

// Takes the sparse page out of every mapping of the file's page `index`,
// which has just been given storage of its own.
void __xip_unmap(struct address_space *mapping, unsigned long index) __no_lock_analysis
{
	struct page *page = __xip_sparse_page;
	// No sparse page yet means no hole was ever mapped.
	if (!page)
		return;
	struct vm_area_struct *vma;
	struct prio_tree_iter iter;
	SpinGuard g(&mapping->i_mmap_lock);
	vma_prio_tree_foreach(vma, &iter, &mapping->i_mmap, index, index)
	{
		struct mm_struct *mm = vma->vm_mm;
		// For a vm_pgoff of 10 and an index of 12, the address lies two pages past vm_start.
		const unsigned long address = vma->vm_start + ((index - vma->vm_pgoff) << PAGE_SHIFT);
		BUG_ON(address < vma->vm_start || address >= vma->vm_end);
		spinlock_t *ptl;
		// Returns with the entry mapped and its lock held only if this address maps the sparse
		// page; otherwise null, with nothing to unlock.
		pte_t *pte = page_check_address(page, mm, address, &ptl);
		if (!pte)
			continue;
		// The entry is cleared and the TLB flushed before the page's reference is dropped, so no
		// processor still reaches the page through this mapping.
		const pte_t old = ptep_get_and_clear(mm, address, pte);
		flush_tlb_page(vma, address);
		page_remove_rmap(page, vma);
		pb_remove_ref(page, mm);
		ub_unused_privvm_add(mm, vma, 1);
		dec_mm_counter(mm, _file_rss);
		// A dirty entry would mean a store reached the page that all holes share.
		BUG_ON(pte_dirty(old));
		pte_unmap_unlock(pte, ptl);
		page_cache_release(page);
	}
}

int xip_file_fault(struct vm_area_struct *area, struct vm_fault *vmf)
{
	struct file *file = area->vm_file;
	struct address_space *mapping = file->f_mapping;
	struct inode *inode = mapping->host;
	// Rounded up, so a file of 4097 bytes has two pages that may fault.
	const unsigned long size = (unsigned long)((i_size_read(inode) + PAGE_SIZE - 1) >> PAGE_SHIFT);
	if (vmf->pgoff >= size)
		return VM_FAULT_SIGBUS;
	struct page *page = mapping->a_ops->get_xip_page(mapping, page_sector(vmf->pgoff), 0);
	if (!IS_ERR(page))
		goto out;
	if (PTR_ERR(page) != -ENODATA)
		return VM_FAULT_OOM;
	// Even a read fault allocates storage if the mapping is shared and may become writable, as a
	// later store would otherwise land in the sparse page. Private mappings and read-only file
	// systems get the sparse page.
	if ((area->vm_flags & (VM_WRITE | VM_MAYWRITE)) && (area->vm_flags & (VM_SHARED | VM_MAYSHARE)) &&
	    !(inode->i_sb->s_flags & MS_RDONLY)) {
		page = mapping->a_ops->get_xip_page(mapping, page_sector(vmf->pgoff), 1);
		if (IS_ERR(page))
			return VM_FAULT_SIGBUS;
		__xip_unmap(mapping, vmf->pgoff);
	} else {
		page = xip_sparse_page();
		if (!page)
			return VM_FAULT_OOM;
	}
out:
	// The reference belongs to the new mapping; __xip_unmap drops it with page_cache_release.
	get_page(page);
	vmf->page = page;
	return 0;
}

const struct vm_operations_struct xip_file_vm_ops = {
	.fault = xip_file_fault,
};

void do_xip_mapping_read(struct address_space *mapping, struct file_ra_state *, struct file *filp, loff_t *ppos,
			 read_descriptor_t *desc, read_actor_t actor)
{
	struct inode *inode = mapping->host;
	BUG_ON(!mapping->a_ops->get_xip_page);
	unsigned long index = (unsigned long)(*ppos >> PAGE_SHIFT);
	unsigned long offset = (unsigned long)(*ppos & ~PAGE_MASK);
	const loff_t isize = i_size_read(inode);
	// An empty file leaves here, since isize - 1 below would be negative.
	if (!isize)
		goto out;
	{
		const unsigned long end_index = (unsigned long)((isize - 1) >> PAGE_SHIFT);
		for (;;) {
			if (index > end_index)
				goto out;
			unsigned long nr = PAGE_SIZE;
			if (index == end_index) {
				// Bytes valid in the last page: a size of 5000 gives (4999 & 4095) + 1 = 904.
				nr = (unsigned long)(((isize - 1) & ~PAGE_MASK) + 1);
				if (nr <= offset)
					goto out;
			}
			nr -= offset;
			struct page *page = mapping->a_ops->get_xip_page(mapping, page_sector(index), 0);
			if (!page) {
				desc->error = -EIO;
				goto out;
			}
			if (IS_ERR(page)) {
				if (PTR_ERR(page) != -ENODATA) {
					desc->error = (int)PTR_ERR(page);
					goto out;
				}
				page = ZERO_PAGE(0);
			}
			const unsigned long ret = (unsigned long)actor(desc, page, offset, nr);
			offset += ret;
			// Carries a full page into the index: offset 100 plus 3996 bytes becomes the next
			// index at offset 0.
			index += offset >> PAGE_SHIFT;
			offset &= ~PAGE_MASK;
			// A short copy or a satisfied request ends the loop; the position still counts what
			// was taken.
			if (ret != nr || !desc->count)
				break;
		}
	}
out:
	*ppos = ((loff_t)index << PAGE_SHIFT) + offset;
	if (filp)
		file_accessed(filp);
}

ssize_t __xip_file_write(struct file *filp, const char *buf, size_t count, loff_t pos, loff_t *ppos)
{
	struct address_space *mapping = filp->f_mapping;
	struct inode *inode = mapping->host;
	BUG_ON(!mapping->a_ops->get_xip_page);
	ssize_t written = 0;
	long status = 0;
	do {
		const unsigned long offset = (unsigned long)(pos & (PAGE_SIZE - 1));
		const unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
		const size_t bytes = min((size_t)(PAGE_SIZE - offset), count);
		struct page *page = mapping->a_ops->get_xip_page(mapping, page_sector(index), 0);
		if (IS_ERR(page) && PTR_ERR(page) == -ENODATA) {
			// A hole: give it storage, and take the zeroed page
			// out of the mappings that showed it.
			page = mapping->a_ops->get_xip_page(mapping, page_sector(index), 1);
			if (!IS_ERR(page))
				__xip_unmap(mapping, index);
		}
		if (IS_ERR(page)) {
			status = PTR_ERR(page);
			break;
		}
		char *kaddr = (char *)kmap_atomic(page, KM_USER0);
		// The atomic mapping forbids sleeping, so an absent source page makes the copy fall short
		// instead of being faulted in. The bytes that did arrive are counted before the loop stops
		// with -EFAULT.
		pagefault_disable();
		const size_t left = __copy_from_user_ll_nocache_nozero(kaddr + offset, buf, bytes);
		pagefault_enable();
		kunmap_atomic(kaddr, KM_USER0);
		const size_t copied = bytes - left;
		written += (ssize_t)copied;
		count -= copied;
		pos += (loff_t)copied;
		buf += copied;
		if (left) {
			status = -EFAULT;
			break;
		}
		cond_resched();
	} while (count);
	*ppos = pos;
	// The size grows only after the data is in place, and xip_file_write holds i_mutex around
	// this.
	if (pos > inode->i_size) {
		i_size_write(inode, pos);
		mark_inode_dirty(inode);
	}
	return written ? written : status;
}

} // namespace

KAPI ssize_t xip_file_read(struct file *filp, char *buf, size_t len, loff_t *ppos)
{
	if (!access_ok(VERIFY_WRITE, buf, len))
		return -EFAULT;
	read_descriptor_t desc = {};
	desc.count = len;
	desc.arg.buf = buf;
	do_xip_mapping_read(filp->f_mapping, &filp->f_ra, filp, ppos, &desc, file_read_actor);
	// An error is reported only when nothing was read.
	return desc.written ? (ssize_t)desc.written : desc.error;
}

KAPI int xip_file_mmap(struct file *file, struct vm_area_struct *vma)
{
	BUG_ON(!file->f_mapping->a_ops->get_xip_page);
	file_accessed(file);
	vma->vm_ops = &xip_file_vm_ops;
	vma->vm_flags |= VM_CAN_NONLINEAR;
	return 0;
}

KAPI ssize_t xip_file_write(struct file *filp, const char *buf, size_t len, loff_t *ppos)
{
	struct address_space *mapping = filp->f_mapping;
	struct inode *inode = mapping->host;
	MutexGuard g(&inode->i_mutex);
	if (!access_ok(VERIFY_READ, buf, len))
		return -EFAULT;
	loff_t pos = *ppos;
	size_t count = len;
	vfs_check_frozen(inode->i_sb, SB_FREEZE_WRITE);
	current->backing_dev_info = mapping->backing_dev_info;
	ssize_t ret = generic_write_checks(filp, &pos, &count, S_ISBLK(inode->i_mode));
	// A write cut to nothing returns 0 and leaves set-id bits, times and *ppos alone.
	if (!ret && count) {
		ret = remove_suid(filp->f_path.dentry);
		if (!ret) {
			file_update_time(filp);
			ret = __xip_file_write(filp, buf, count, pos, ppos);
		}
	}
	current->backing_dev_info = nullptr;
	return ret;
}

KAPI int xip_truncate_page(struct address_space *mapping, loff_t from)
{
	BUG_ON(!mapping->a_ops->get_xip_page);
	const unsigned blocksize = 1u << mapping->host->i_blkbits;
	const unsigned offset = (unsigned)(from & (PAGE_SIZE - 1));
	// With 1024-byte blocks, from = 5000 gives offset 904 and length 904, so the 120 bytes up to
	// the block's end are zeroed. A block-aligned from needs nothing.
	const unsigned length = offset & (blocksize - 1);
	if (!length)
		return 0;
	const unsigned rest = blocksize - length;
	struct page *page = mapping->a_ops->get_xip_page(mapping, page_sector((unsigned long)(from >> PAGE_SHIFT)), 0);
	if (!page)
		return -ENOMEM;
	if (IS_ERR(page))
		return PTR_ERR(page) == -ENODATA ? 0 : (int)PTR_ERR(page);
	// Holds as long as a block is no larger than a page.
	BUG_ON(offset + rest > PAGE_SIZE);
	char *kaddr = (char *)kmap_atomic(page, KM_USER0);
	memset(kaddr + offset, 0, rest);
	kunmap_atomic(kaddr, KM_USER0);
	return 0;
}
