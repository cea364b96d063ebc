// Reserve pools of bounce pages: a pool of pages from any zone, made at
// start-up when the machine has high memory, and a pool of ISA-reachable
// pages, made when the first ISA-limited device asks for it.
#include <kavix/bounce.h>
#include <kavix/mm.h>
#include <kavix/gfp.h>
#include <kavix/highmem.h>
#include <kavix/init.h>
#include <kavix/kernel.h>
#include <kavix/printk.h>
#include <kavix/sysinfo.h>
#include <asm/bug.h>

mempool_t *page_pool;
mempool_t *isa_page_pool;

static int __init init_emergency_pool(void)
{
	struct sysinfo i = {};
	si_meminfo(&i);
	si_swapinfo(&i);
	if (!i.totalhigh)
		return 0;
	page_pool = mempool_create(POOL_SIZE, mempool_alloc_pages, mempool_free_pages, (void *)0);
	BUG_ON(!page_pool);
	printk("highmem bounce pool size: %d pages\n", POOL_SIZE);
	return 0;
}
__initcall(init_emergency_pool);

KAPI void *mempool_alloc_pages_isa(gfp_t gfp_mask, void *data)
{
	return mempool_alloc_pages(gfp_mask | GFP_DMA, data);
}

// Callers set a queue's ISA limit from process context, one at a time.
KAPI int init_emergency_isa_pool(void)
{
	if (isa_page_pool)
		return 0;
	isa_page_pool = mempool_create(ISA_POOL_SIZE, mempool_alloc_pages_isa, mempool_free_pages, (void *)0);
	BUG_ON(!isa_page_pool);
	printk("isa bounce pool size: %d pages\n", ISA_POOL_SIZE);
	return 0;
}
