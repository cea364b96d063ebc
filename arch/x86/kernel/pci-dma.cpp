// Coherent DMA allocation: from a window of the device's own memory when it
// declared one, else from system memory, whose low part is coherent here.
#include <kavix/dma-mapping.h>
#include <kavix/device.h>
#include <kavix/string.h>
#include <asm/irqflags.h>
#include <asm/page.h>
#include <kavix/printk.h>
#include <asm/bug.h>
#include <asm/pgtable.h>
#include <kavix/bitmap.h>
#include <kavix/slab.h>
#include <kavix/err.h>
#include <kavix/errno.h>

// The declared window; its bitmap has a bit per page. Drivers serialise
// allocations from their own device's window, so there is no lock.
struct dma_coherent_mem {
	void *virt_base;
	u32 device_base;
	int size; // pages
	int flags;
	unsigned long *bitmap;
};

namespace {
unsigned int size_order(size_t size)
{
	unsigned int order = 0;
	while ((PAGE_SIZE << order) < size)
		order++;
	return order;
}
} // namespace

KAPI void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp)
{
	unsigned int order = size_order(size);
	if (struct dma_coherent_mem *mem = dev ? dev->dma_mem : nullptr) {
		int page = bitmap_find_free_region(mem->bitmap, mem->size, (int)order);
		if (page >= 0) {
			*dma_handle = mem->device_base + ((u32)page << PAGE_SHIFT);
			void *ret = (char *)mem->virt_base + ((unsigned long)page << PAGE_SHIFT);
			memset(ret, 0, size);
			return ret;
		}
		if (mem->flags & DMA_MEMORY_EXCLUSIVE)
			return nullptr;
	}
	// The caller's zone choice does not apply: the device's mask decides.
	gfp &= ~(__GFP_DMA | __GFP_HIGHMEM);
	if (!dev || dev->coherent_dma_mask < 0xffffffffULL)
		gfp |= GFP_DMA;
	unsigned long addr = __get_free_pages(gfp, order);
	if (!addr)
		return nullptr;
	memset((void *)addr, 0, size);
	*dma_handle = __pa(addr);
	return (void *)addr;
}

KAPI void dma_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t)
{
	WARN_ON(irqs_disabled());
	unsigned int order = size_order(size);
	if (struct dma_coherent_mem *mem = dev ? dev->dma_mem : nullptr) {
		unsigned long off = (unsigned long)vaddr - (unsigned long)mem->virt_base;
		if ((unsigned long)vaddr >= (unsigned long)mem->virt_base && off < ((unsigned long)mem->size << PAGE_SHIFT)) {
			bitmap_release_region(mem->bitmap, (int)(off >> PAGE_SHIFT), (int)order);
			return;
		}
	}
	free_pages((unsigned long)vaddr, order);
}

KAPI int dma_declare_coherent_memory(struct device *dev, dma_addr_t bus_addr, dma_addr_t device_addr, size_t size,
				     int flags)
{
	int pages = (int)(size >> PAGE_SHIFT);
	if (!(flags & (DMA_MEMORY_MAP | DMA_MEMORY_IO)) || !size || dev->dma_mem)
		return 0;
	void *mem_base = __ioremap(bus_addr, size, 0);
	if (!mem_base)
		return 0;
	auto *mem = (struct dma_coherent_mem *)kzalloc(sizeof(struct dma_coherent_mem), GFP_KERNEL);
	auto *bitmap = (unsigned long *)kzalloc((size_t)(pages + 31) / 32 * sizeof(u32), GFP_KERNEL);
	if (!mem || !bitmap) {
		kfree(bitmap);
		kfree(mem);
		iounmap(mem_base);
		return 0;
	}
	mem->virt_base = mem_base;
	mem->device_base = device_addr;
	mem->size = pages;
	mem->flags = flags;
	mem->bitmap = bitmap;
	dev->dma_mem = mem;
	return (flags & DMA_MEMORY_MAP) ? DMA_MEMORY_MAP : DMA_MEMORY_IO;
}

KAPI void dma_release_declared_memory(struct device *dev)
{
	struct dma_coherent_mem *mem = dev->dma_mem;
	if (!mem)
		return;
	dev->dma_mem = nullptr;
	iounmap(mem->virt_base);
	kfree(mem->bitmap);
	kfree(mem);
}

KAPI void *dma_mark_declared_memory_occupied(struct device *dev, dma_addr_t device_addr, size_t size)
{
	struct dma_coherent_mem *mem = dev->dma_mem;
	if (!mem)
		return ERR_PTR(-EINVAL);
	int pages = (int)((size + (device_addr & ~PAGE_MASK) + PAGE_SIZE - 1) >> PAGE_SHIFT);
	int pos = (int)((device_addr - mem->device_base) >> PAGE_SHIFT);
	int order = 0;
	while ((1 << order) < pages)
		order++;
	// A region outside the window is as taken as one in use.
	if (pos < 0 || pos + (1 << order) > mem->size || bitmap_allocate_region(mem->bitmap, pos, order))
		return ERR_PTR(-EBUSY);
	return (char *)mem->virt_base + ((unsigned long)pos << PAGE_SHIFT);
}
