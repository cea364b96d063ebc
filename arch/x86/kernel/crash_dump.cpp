// The old kernel's memory after a crash: a frame is mapped through a
// per-processor atomic slot and copied out. A user buffer is filled from a
// bounce page after the slot is released, so that a fault in user memory is
// never taken while the atomic mapping is held.
#include <kavix/crash_dump.h>
#include <kavix/init.h>
#include <kavix/gfp.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/errno.h>
#include <kavix/mutex.h>
#include <asm/highmem.h>
#include <asm/uaccess.h>
#include <asm/page.h>

unsigned long long elfcorehdr_addr = ELFCORE_ADDR_MAX;

static char *kdump_buf_page;
// One bounce page for all readers: two of them at once would hand each
// other their pages.
static DEFINE_MUTEX(kdump_buf_lock);

KAPI ssize_t copy_oldmem_page(unsigned long pfn, char *buf, size_t csize, unsigned long offset, int userbuf)
{
	if (!csize)
		return 0;
	if (!userbuf) {
		void *vaddr = kmap_atomic_pfn(pfn, KM_PTE0);
		memcpy(buf, (char *)vaddr + offset, csize);
		kunmap_atomic(vaddr, KM_PTE0);
		return (ssize_t)csize;
	}
	if (!kdump_buf_page) {
		printk(KERN_WARNING "Kdump: Kdump buffer page not allocated\n");
		return -EFAULT;
	}
	MutexGuard guard(&kdump_buf_lock);
	void *vaddr = kmap_atomic_pfn(pfn, KM_PTE0);
	memcpy(kdump_buf_page, vaddr, PAGE_SIZE);
	kunmap_atomic(vaddr, KM_PTE0);
	if (copy_to_user(buf, kdump_buf_page + offset, csize))
		return -EFAULT;
	return (ssize_t)csize;
}

static int __init kdump_buf_page_init(void)
{
	kdump_buf_page = (char *)__get_free_pages(GFP_KERNEL, 0);
	if (!kdump_buf_page) {
		printk(KERN_WARNING "Kdump: Failed to allocate kdump buffer page\n");
		return -ENOMEM;
	}
	return 0;
}
late_initcall(kdump_buf_page_init);
