// Coherent DMA allocation from system memory. Devices that declare a
// window of their own memory are served from it once bus drivers that
// declare one exist; until then every buffer comes from the page allocator.
#include <kavix/dma-mapping.h>
#include <kavix/device.h>
#include <kavix/string.h>
#include <asm/irqflags.h>
#include <asm/page.h>
#include <kavix/printk.h>
#include <asm/bug.h>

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
	// The caller's zone choice does not apply: the device's mask decides.
	gfp &= ~(__GFP_DMA | __GFP_HIGHMEM);
	if (!dev || dev->coherent_dma_mask < 0xffffffffULL)
		gfp |= GFP_DMA;
	unsigned long addr = __get_free_pages(gfp, size_order(size));
	if (!addr)
		return nullptr;
	memset((void *)addr, 0, size);
	*dma_handle = __pa(addr);
	return (void *)addr;
}

KAPI void dma_free_coherent(struct device *, size_t size, void *vaddr, dma_addr_t)
{
	WARN_ON(irqs_disabled());
	free_pages((unsigned long)vaddr, size_order(size));
}
