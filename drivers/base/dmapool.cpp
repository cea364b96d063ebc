// DMA pools. Each pool page is one coherent allocation cut into blocks and
// tracked by a free bitmap (bit set = free). Pages are only added, never
// given back before the pool is destroyed: blocks are handed out and freed
// from interrupt context, where no coherent memory can be freed.
#include "base.h"
#include <kavix/dmapool.h>
#include <kavix/spinlock.h>
#include <kavix/mutex.h>
#include <kavix/wait.h>
#include <kavix/sched.h>
#include <kavix/slab.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/printk.h>
#include <kavix/kernel.h>
#include <asm/page.h>
#include <asm/bug.h>

// Hands out fixed-size blocks of coherent memory from a list of pages. dma_pool_alloc searches the
// bitmaps under the pool's lock, adds a page when no block is free and, if the caller may sleep,
// waits on waitq, which dma_pool_free wakes. The global pools_lock guards something else: a
// device's list of pools and the sysfs file that reports them, created with the first pool and
// removed with the last. The dmam_ functions tie a pool's life to its device through a devres
// record.
struct dma_pool {
	struct list_head page_list;
	spinlock_t lock;
	size_t blocks_per_page;
	size_t size;
	struct device *dev;
	size_t allocation;
	char name[32];
	wait_queue_head_t waitq;
	struct list_head pools; // in the device's dma_pools
};

namespace {

struct dma_page {
	struct list_head page_list;
	void *vaddr;
	dma_addr_t dma;
	unsigned in_use;
	// One word is declared; pool_alloc_page allocates any others behind the struct.
	u32 bitmap[1]; // blocks_per_page bits, whole words
};

constexpr unsigned BITS_PER_WORD = 32;
constexpr long POOL_TIMEOUT_JIFFIES = 100;

DEFINE_MUTEX(pools_lock);

using page_range = list_range<struct dma_page, &dma_page::page_list>;
using pool_range = list_range<struct dma_pool, &dma_pool::pools>;

// Rounds up: 40 blocks need 2 words, and the 24 spare bits of the second stand for no block.
size_t bitmap_words(const struct dma_pool *pool) { return (pool->blocks_per_page + BITS_PER_WORD - 1) / BITS_PER_WORD; }

ssize_t show_pools(struct device *dev, struct device_attribute *, char *buf)
{
	size_t size = PAGE_SIZE;
	char *next = buf;
	int temp = scnprintf(next, size, "poolinfo - 0.1\n");
	size -= temp;
	next += temp;
	MutexGuard g(&pools_lock);
	for (struct dma_pool *pool : pool_range(&dev->dma_pools)) {
		unsigned pages = 0, blocks = 0;
		{
			SpinIrqSaveGuard pg(&pool->lock);
			for (struct dma_page *page : page_range(&pool->page_list)) {
				pages++;
				blocks += page->in_use;
			}
		}
		// scnprintf returns what it stored, not what it wanted to store, so size cannot wrap and a
		// long list is cut at the end of the page.
		temp = scnprintf(next, size, "%-16s %4u %4zu %4zu %2u\n", pool->name, blocks,
				 (size_t)pages * pool->blocks_per_page, pool->size, pages);
		size -= temp;
		next += temp;
	}
	return PAGE_SIZE - size;
}

struct device_attribute dev_attr_pools = __ATTR(pools, 0444, show_pools, nullptr);

// The caller holds pool->lock, which guards the list the page is linked into.
struct dma_page *pool_alloc_page(struct dma_pool *pool, gfp_t mem_flags)
{
	size_t words = bitmap_words(pool);
	auto *page = (struct dma_page *)kmalloc(sizeof(struct dma_page) + (words - 1) * sizeof(u32), mem_flags);
	if (!page)
		return nullptr;
	page->vaddr = dma_alloc_coherent(pool->dev, pool->allocation, &page->dma, mem_flags);
	if (!page->vaddr) {
		kfree(page);
		return nullptr;
	}
	// This sets the spare bits too. take_block never clears them, so a page with no block in use
	// reads as all ones, which is what is_page_busy tests.
	memset(page->bitmap, 0xff, words * sizeof(u32));
	page->in_use = 0;
	list_add(&page->page_list, &pool->page_list);
	return page;
}

bool is_page_busy(const struct dma_pool *pool, const struct dma_page *page)
{
	for (size_t i = 0; i < bitmap_words(pool); i++)
		if (page->bitmap[i] != ~0u)
			return true;
	return false;
}

void pool_free_page(struct dma_pool *pool, struct dma_page *page)
{
	dma_free_coherent(pool->dev, pool->allocation, page->vaddr, page->dma);
	list_del(&page->page_list);
	kfree(page);
}

// Takes a free block of some page, or returns false.
bool take_block(struct dma_pool *pool, struct dma_page **pagep, size_t *offset)
{
	for (struct dma_page *page : page_range(&pool->page_list)) {
		for (size_t map = 0; map < bitmap_words(pool); map++) {
			if (!page->bitmap[map])
				continue;
			unsigned bit = __builtin_ctz(page->bitmap[map]);
			size_t block = map * BITS_PER_WORD + bit;
			// bit is the lowest one set, so if it is past the last block only spare bits are left
			// in this word. With 40 blocks, bit 8 of word 1 would be block 40 and is skipped.
			if (block >= pool->blocks_per_page)
				continue;
			page->bitmap[map] &= ~(1u << bit);
			*pagep = page;
			*offset = block * pool->size;
			return true;
		}
	}
	return false;
}

void dmam_pool_release(struct device *, void *res) { dma_pool_destroy(*(struct dma_pool **)res); }

// Compares the stored pointer without following it; dmam_pool_destroy needs that, as the pool is
// already freed by then.
int dmam_pool_match(struct device *, void *res, void *match_data) { return *(struct dma_pool **)res == match_data; }

} // namespace

KAPI struct dma_pool *dma_pool_create(const char *name, struct device *dev, size_t size, size_t align,
				      size_t allocation)
{
	if (size == 0)
		return nullptr;
	if (align == 0)
		align = 1;
	// Blocks lie end to end, so size must be a multiple of align: with align 16, a size of 10
	// becomes 16 and 20 becomes 32.
	if (size < align)
		size = align;
	else if (size % align)
		size = ALIGN(size, align);
	// An allocation that gets past here holds at least one block, so blocks_per_page is never 0.
	if (allocation == 0)
		allocation = size <= PAGE_SIZE ? PAGE_SIZE : size;
	else if (allocation < size)
		return nullptr;

	auto *retval = (struct dma_pool *)kmalloc(sizeof(struct dma_pool), GFP_KERNEL);
	if (!retval)
		return nullptr;
	strlcpy(retval->name, name, sizeof(retval->name));
	retval->dev = dev;
	INIT_LIST_HEAD(&retval->page_list);
	spin_lock_init(&retval->lock);
	retval->size = size;
	retval->allocation = allocation;
	// Whole blocks only: 4096 / 100 gives 40 and leaves 96 bytes unused.
	retval->blocks_per_page = allocation / size;
	init_waitqueue_head(&retval->waitq);
	// Self-linked, so the list_del in dma_pool_destroy also works for a pool without a device.
	INIT_LIST_HEAD(&retval->pools);

	if (dev) {
		MutexGuard g(&pools_lock);
		// The test and the list_add share one hold of pools_lock, so two pools created at once
		// cannot both try to add the file.
		if (list_empty(&dev->dma_pools) && device_create_file(dev, &dev_attr_pools)) {
			kfree(retval);
			return nullptr;
		}
		list_add(&retval->pools, &dev->dma_pools);
	}
	return retval;
}

KAPI void dma_pool_destroy(struct dma_pool *pool)
{
	{
		MutexGuard g(&pools_lock);
		list_del(&pool->pools);
		if (pool->dev && list_empty(&pool->dev->dma_pools))
			device_remove_file(pool->dev, &dev_attr_pools);
	}
	while (!list_empty(&pool->page_list)) {
		struct dma_page *page = list_entry(pool->page_list.next, struct dma_page, page_list);
		if (is_page_busy(pool, page)) {
			if (pool->dev)
				printk(KERN_ERR "%s %s: dma_pool_destroy %s, %p busy\n", dev_driver_string(pool->dev),
				       pool->dev->bus_id, pool->name, page->vaddr);
			else
				printk(KERN_ERR "dma_pool_destroy %s, %p busy\n", pool->name, page->vaddr);
			// Blocks still in use must stay valid: leak the memory.
			list_del(&page->page_list);
			kfree(page);
		} else {
			pool_free_page(pool, page);
		}
	}
	kfree(pool);
}

KAPI void *dma_pool_alloc(struct dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle)
{
	for (;;) {
		struct dma_page *page = nullptr;
		size_t offset = 0;
		{
			SpinIrqSaveGuard g(&pool->lock);
			if (!take_block(pool, &page, &offset)) {
				// GFP_ATOMIC whatever mem_flags says, because a spinlock is held here.
				page = pool_alloc_page(pool, GFP_ATOMIC);
				if (page) {
					// A new page has all its blocks free, so block 0 is taken without a search.
					page->bitmap[0] &= ~1u;
					offset = 0;
				}
			}
			if (page) {
				page->in_use++;
				*handle = page->dma + offset;
				return (char *)page->vaddr + offset;
			}
		}
		// With __GFP_WAIT the loop never returns null; it goes on until it has a block.
		if (!(mem_flags & __GFP_WAIT))
			return nullptr;
		// Wait for a free block (or memory) and look again.
		DECLARE_WAITQUEUE(wait, current);
		set_current_state(TASK_INTERRUPTIBLE);
		add_wait_queue(&pool->waitq, &wait);
		// The timeout makes the loop look again even if no block was freed, as memory for a new
		// page may have turned up.
		schedule_timeout(POOL_TIMEOUT_JIFFIES);
		remove_wait_queue(&pool->waitq, &wait);
	}
}

KAPI void dma_pool_free(struct dma_pool *pool, void *vaddr, dma_addr_t dma)
{
	SpinIrqSaveGuard g(&pool->lock);
	struct dma_page *found = nullptr;
	// The page is found by bus address alone; vaddr serves only the message.
	for (struct dma_page *page : page_range(&pool->page_list)) {
		if (dma >= page->dma && dma < page->dma + pool->allocation) {
			found = page;
			break;
		}
	}
	if (!found) {
		if (pool->dev)
			printk(KERN_ERR "%s %s: dma_pool_free %s, %p/%lx (bad dma)\n", dev_driver_string(pool->dev),
			       pool->dev->bus_id, pool->name, vaddr, (unsigned long)dma);
		else
			printk(KERN_ERR "dma_pool_free %s, %p/%lx (bad dma)\n", pool->name, vaddr, (unsigned long)dma);
		return;
	}
	// Offset 3300 in a pool of 100-byte blocks is block 33, which is bit 1 of word 1.
	size_t block = (dma - found->dma) / pool->size;
	found->in_use--;
	found->bitmap[block / BITS_PER_WORD] |= 1u << (block % BITS_PER_WORD);
	if (waitqueue_active(&pool->waitq))
		wake_up(&pool->waitq);
}

KAPI struct dma_pool *dmam_pool_create(const char *name, struct device *dev, size_t size, size_t align,
				       size_t allocation)
{
	auto **ptr = (struct dma_pool **)devres_alloc(dmam_pool_release, sizeof(struct dma_pool *), GFP_KERNEL);
	if (!ptr)
		return nullptr;
	struct dma_pool *pool = *ptr = dma_pool_create(name, dev, size, align, allocation);
	if (pool)
		devres_add(dev, ptr);
	else
		devres_free(ptr);
	return pool;
}

KAPI void dmam_pool_destroy(struct dma_pool *pool)
{
	// Read now, because the pool is gone after the next call.
	struct device *dev = pool->dev;
	dma_pool_destroy(pool);
	// This drops the record without running dmam_pool_release, so the pool is not destroyed a
	// second time.
	WARN_ON(devres_destroy(dev, dmam_pool_release, dmam_pool_match, pool));
}
