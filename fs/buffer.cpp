// Buffer heads and the buffer cache: device blocks cached in the pages of
// the device mapping, one ring of buffers per page; the per-CPU cache of
// recent lookups; dirtying, the lists of metadata buffers an inode's fsync
// writes, and the release of a page's buffers. Buffer and page I/O over
// these buffers lives in buffer_io.cpp.
#include <kavix/beancounter.h>
#include <kavix/buffer_head.h>
#include <kavix/blkdev.h>
#include <kavix/fs.h>
#include <kavix/mm.h>
#include <kavix/pagemap.h>
#include <kavix/writeback.h>
#include <kavix/swap.h>
#include <kavix/slab.h>
#include <kavix/gfp.h>
#include <kavix/highmem.h>
#include <kavix/interrupt.h>
#include <kavix/notifier.h>
#include <kavix/cpu.h>
#include <kavix/sched.h>
#include <kavix/capability.h>
#include <kavix/string.h>
#include <kavix/printk.h>
#include <kavix/start_kernel.h>
#include <kavix/syscalls.h>
#include <asm/bug.h>
#include <asm/irqflags.h>
#include <asm/percpu.h>
#include <asm/processor.h>

// Finds or creates the in-memory copy of a disk block, as a buffer attached to a page of the
// device's page cache. A lookup tries the per-CPU array, then the page cache; __getblk adds a page
// of buffers when both miss, and __bread also reads the contents. Dirtying a buffer dirties its
// page too, and buffers tied to an inode queue on its private_list for fsync. The device mapping's
// private_lock guards the rings and those lists. A page's buffers are released together, once none
// is referenced, dirty or locked.
static struct kmem_cache *bh_cachep;
static int max_buffer_heads;
// A hint recomputed now and then by recalc_bh_state; alloc_buffer_head does not refuse anything
// because of it.
int buffer_heads_over_limit;

static_assert(sizeof(struct buffer_head) == 56, "73 buffer heads to a page");

// A head may be freed on another CPU than the one that allocated it, so a single nr can go
// negative; only the sum over CPUs means anything.
struct bh_accounting {
	int nr;        // live buffer heads
	int ratelimit; // calls since the last sum
};
static DEFINE_PER_CPU(struct bh_accounting, bh_accounting);

static void recalc_bh_state(void)
{
	// Summing over all CPUs is dear, so 4096 calls return here and the next one does it; the flag
	// may lag by that much. Callers have interrupts off, so the per-CPU counter stays the same one
	// throughout.
	if (__get_cpu_var(bh_accounting).ratelimit++ < 4096)
		return;
	__get_cpu_var(bh_accounting).ratelimit = 0;
	int tot = 0, i;
	for_each_online_cpu(i)
		tot += per_cpu(bh_accounting, i).nr;
	buffer_heads_over_limit = tot > max_buffer_heads;
}

KAPI struct buffer_head *alloc_buffer_head(gfp_t gfp_flags)
{
	auto *ret = (struct buffer_head *)kmem_cache_zalloc(bh_cachep, gfp_flags);
	if (ret) {
		INIT_LIST_HEAD(&ret->b_assoc_buffers);
		unsigned long flags;
		// Keeps the task on this CPU and stops an interrupt from changing nr halfway through the
		// update.
		local_irq_save(flags);
		__get_cpu_var(bh_accounting).nr++;
		recalc_bh_state();
		local_irq_restore(flags);
	}
	return ret;
}

KAPI void free_buffer_head(struct buffer_head *bh)
{
	// A head freed while still listed would leave its neighbours pointing at freed memory.
	BUG_ON(!list_empty(&bh->b_assoc_buffers));
	kmem_cache_free(bh_cachep, bh);
	unsigned long flags;
	local_irq_save(flags);
	__get_cpu_var(bh_accounting).nr--;
	recalc_bh_state();
	local_irq_restore(flags);
}

KAPI void init_buffer(struct buffer_head *bh, bh_end_io_t *handler, void *priv)
{
	bh->b_end_io = handler;
	bh->b_private = priv;
}

KAPI void set_bh_page(struct buffer_head *bh, struct page *page, unsigned long offset)
{
	bh->b_page = page;
	BUG_ON(offset >= PAGE_SIZE);
	// A high-memory page has no lasting kernel address, so b_data holds just the offset and users
	// must map the page themselves.
	if (PageHighMem(page))
		bh->b_data = (char *)offset;
	else
		bh->b_data = (char *)page_address(page) + offset;
}

// A waiter first starts the I/O it waits for, which may sit in a plugged
// queue.
static int sync_buffer(void *word)
{
	// The waiting code passes the address of b_state, from which the buffer is recovered.
	// Returning 0 tells it to go on waiting if the lock bit is still set.
	struct buffer_head *bh = container_of((unsigned long *)word, struct buffer_head, b_state);
	smp_mb();
	struct block_device *bd = bh->b_bdev;
	if (bd) {
		struct backing_dev_info *bdi = bd->bd_inode->i_mapping->backing_dev_info;
		if (bdi && bdi->unplug_io_fn)
			bdi->unplug_io_fn(bdi, bh->b_page);
	}
	io_schedule();
	return 0;
}

KAPI void __lock_buffer(struct buffer_head *bh)
{
	out_of_line_wait_on_bit_lock(&bh->b_state, BH_Lock, sync_buffer, TASK_UNINTERRUPTIBLE);
}

KAPI void unlock_buffer(struct buffer_head *bh)
{
	// The first barrier makes the buffer's contents visible before the lock appears free. The
	// second orders the clearing before the look for sleepers; without it a waiter could be missed
	// and sleep on.
	smp_mb();
	clear_buffer_locked(bh);
	smp_mb();
	wake_up_bit(&bh->b_state, BH_Lock);
}

KAPI void __wait_on_buffer(struct buffer_head *bh)
{
	out_of_line_wait_on_bit(&bh->b_state, BH_Lock, sync_buffer, TASK_UNINTERRUPTIBLE);
}

KAPI void __clear_page_buffers(struct page *page)
{
	// Undoes attach_page_buffers, including the page reference it took. The caller needs a
	// reference of its own to go on using the page.
	ClearPagePrivate(page);
	set_page_private(page, 0);
	put_page(page);
}

// Writeback threads write 1024 pages, then direct reclaim frees what it
// can: what a ring that must not fail waits for.
static void free_more_memory(void)
{
	wakeup_pdflush(1024);
	yield();
	struct pglist_data *pgdat;
	for_each_online_pgdat(pgdat) {
		// GFP_NOFS keeps reclaim from calling back into a file system whose locks the caller may
		// hold.
		struct zone **zones = pgdat->node_zonelists[gfp_zone(GFP_NOFS)].zones;
		if (*zones)
			try_to_free_pages(zones, 0, GFP_NOFS);
	}
}

KAPI struct buffer_head *alloc_page_buffers(struct page *page, unsigned long size, int retry)
{
	for (;;) {
		struct buffer_head *head = nullptr;
		long offset = PAGE_SIZE;
		bool failed = false;
		// Works from the page's end to its start, so the head ends up at offset 0: 1024-byte
		// buffers on a 4096-byte page are made at 3072, 2048, 1024 and 0. The chain ends in null;
		// callers close it into a ring with ring_tail.
		while ((offset -= size) >= 0) {
			struct buffer_head *bh = alloc_buffer_head(GFP_NOFS);
			if (!bh) {
				failed = true;
				break;
			}
			bh->b_bdev = nullptr;
			bh->b_this_page = head;
			// A placeholder until the buffer is mapped to a block.
			bh->b_blocknr = (sector_t)-1;
			head = bh;
			bh->b_state = 0;
			atomic_set(&bh->b_count, 0);
			bh->b_private = nullptr;
			bh->b_size = size;
			set_bh_page(bh, page, offset);
			init_buffer(bh, nullptr, nullptr);
		}
		if (!failed)
			return head;
		// A partial chain is useless, so it is freed before giving up or before waiting for
		// memory.
		while (head) {
			struct buffer_head *bh = head;
			head = head->b_this_page;
			free_buffer_head(bh);
		}
		if (!retry)
			return nullptr;
		// Asynchronous I/O must never fail for lack of buffer heads.
		free_more_memory();
	}
}

static struct buffer_head *ring_tail(struct buffer_head *head)
{
	struct buffer_head *bh = head;
	while (bh->b_this_page)
		bh = bh->b_this_page;
	return bh;
}

KAPI void create_empty_buffers(struct page *page, unsigned long blocksize, unsigned long b_state)
{
	// With retry set this does not return null, so the result goes unchecked.
	struct buffer_head *head = alloc_page_buffers(page, blocksize, 1);
	struct buffer_head *bh = head;
	do {
		bh->b_state |= b_state;
		bh = bh->b_this_page;
	} while (bh);
	ring_tail(head)->b_this_page = head;

	// __set_page_dirty_buffers takes the same lock. Copying the page's state and attaching the
	// ring in one step keeps the page from being dirtied in between, which would leave clean
	// buffers on a dirty page.
	SpinGuard g(&page->mapping->private_lock);
	if (PageUptodate(page) || PageDirty(page)) {
		bh = head;
		do {
			if (PageDirty(page))
				set_buffer_dirty(bh);
			if (PageUptodate(page))
				set_buffer_uptodate(bh);
			bh = bh->b_this_page;
		} while (bh != head);
	}
	attach_page_buffers(page, head);
}

// ---- finding blocks ----

static struct buffer_head *__find_get_block_slow(struct block_device *bdev, sector_t block)
{
	struct inode *bd_inode = bdev->bd_inode;
	struct address_space *bd_mapping = bd_inode->i_mapping;
	struct buffer_head *ret = nullptr;
	// With 1024-byte blocks and 4096-byte pages the shift is 2, so block 13 lies in page 3.
	const unsigned long index = (unsigned long)(block >> (PAGE_SHIFT - bd_inode->i_blkbits));
	struct page *page = find_get_page(bd_mapping, index);
	if (!page)
		return nullptr;
	{
		SpinGuard g(&bd_mapping->private_lock);
		if (page_has_buffers(page)) {
			struct buffer_head *head = page_buffers(page), *bh = head;
			bool all_mapped = true;
			do {
				if (bh->b_blocknr == block) {
					ret = bh;
					// The reference is taken under private_lock, where drop_buffers checks the
					// counts, so the buffer cannot be freed between finding and holding it.
					get_bh(bh);
					break;
				}
				// An unmapped buffer means the block may simply not be set up yet, which is an
				// ordinary miss and gets no message.
				if (!buffer_mapped(bh))
					all_mapped = false;
				bh = bh->b_this_page;
			} while (bh != head);
			// A mapped page without the block means a block size
			// changed under a user of the old one.
			if (!ret && all_mapped) {
				printk("__find_get_block_slow() failed. block=%llu, b_blocknr=%llu\n",
				       (unsigned long long)block, (unsigned long long)head->b_blocknr);
				printk("b_state=0x%08lx, b_size=%zu\n", head->b_state, head->b_size);
				printk("device blocksize: %d\n", 1 << bd_inode->i_blkbits);
			}
		}
	}
	page_cache_release(page);
	return ret;
}

// The per-CPU cache of recent lookups: eight buffers, most recent first,
// each holding a reference.
#define BH_LRU_SIZE 8
struct bh_lru {
	struct buffer_head *bhs[BH_LRU_SIZE];
};
static DEFINE_PER_CPU(struct bh_lru, bh_lrus);

// Puts a buffer in front of this CPU's array. The array is rebuilt in a local copy with interrupts
// off, because invalidate_bh_lru empties it from an interrupt sent by another CPU.
static void bh_lru_install(struct buffer_head *bh)
{
	struct buffer_head *evictee = nullptr;
	BUG_ON(irqs_disabled());
	local_irq_disable();
	struct bh_lru *lru = &__get_cpu_var(bh_lrus);
	if (lru->bhs[0] != bh) {
		struct buffer_head *bhs[BH_LRU_SIZE];
		int in, out = 0;
		// This reference belongs to the array; the caller keeps its own.
		get_bh(bh);
		bhs[out++] = bh;
		for (in = 0; in < BH_LRU_SIZE; in++) {
			struct buffer_head *bh2 = lru->bhs[in];
			if (bh2 == bh) {
				// The buffer was further down: its old slot's reference goes, while the new one
				// keeps the count above zero.
				__brelse(bh2);
			} else {
				// At most nine candidates compete for eight slots, so at most one falls out, and
				// none does if the buffer was already present.
				if (out >= BH_LRU_SIZE) {
					BUG_ON(evictee != nullptr);
					evictee = bh2;
				} else {
					bhs[out++] = bh2;
				}
			}
		}
		while (out < BH_LRU_SIZE)
			bhs[out++] = nullptr;
		memcpy(lru->bhs, bhs, sizeof(bhs));
	}
	local_irq_enable();
	if (evictee)
		__brelse(evictee);
}

static struct buffer_head *lookup_bh_lru(struct block_device *bdev, sector_t block, unsigned size)
{
	struct buffer_head *ret = nullptr;
	BUG_ON(irqs_disabled());
	local_irq_disable();
	struct bh_lru *lru = &__get_cpu_var(bh_lrus);
	for (int i = 0; i < BH_LRU_SIZE; i++) {
		struct buffer_head *bh = lru->bhs[i];
		// The size has to match as well, so a buffer left from another block size is not handed
		// out.
		if (bh && bh->b_bdev == bdev && bh->b_blocknr == block && bh->b_size == size) {
			// Moves the hit to the front: for slot 3, slots 0 to 2 shift to 1 to 3 and the buffer
			// goes to slot 0. The array's reference moves with it, and the caller gets a new one.
			while (i) {
				lru->bhs[i] = lru->bhs[i - 1];
				i--;
			}
			lru->bhs[0] = bh;
			get_bh(bh);
			ret = bh;
			break;
		}
	}
	local_irq_enable();
	return ret;
}

KAPI struct buffer_head *__find_get_block(struct block_device *bdev, sector_t block, unsigned size)
{
	struct buffer_head *bh = lookup_bh_lru(bdev, block, size);
	if (!bh) {
		bh = __find_get_block_slow(bdev, block);
		if (bh)
			bh_lru_install(bh);
	}
	if (bh)
		mark_page_accessed(bh->b_page);
	return bh;
}

static void init_page_buffers(struct page *page, struct block_device *bdev, sector_t block, int size)
{
	struct buffer_head *head = page_buffers(page), *bh = head;
	const int uptodate = PageUptodate(page);
	do {
		// Buffers already mapped keep their state, dirty data included, so this may run again over
		// an existing ring. The block passed in is the page's first and advances for mapped
		// buffers too.
		if (!buffer_mapped(bh)) {
			init_buffer(bh, nullptr, nullptr);
			bh->b_bdev = bdev;
			bh->b_blocknr = block;
			if (uptodate)
				set_buffer_uptodate(bh);
			set_buffer_mapped(bh);
		}
		block++;
		bh = bh->b_this_page;
	} while (bh != head);
}

static struct page *grow_dev_page(struct block_device *bdev, sector_t block, unsigned long index, int size)
{
	struct inode *inode = bdev->bd_inode;
	// Dropping __GFP_FS keeps an allocation made under file system locks from re-entering the file
	// system. The page comes back locked and referenced, and is returned that way.
	struct page *page = find_or_create_page(inode->i_mapping, index,
						(mapping_gfp_mask(inode->i_mapping) & ~__GFP_FS) | __GFP_MOVABLE);
	if (!page)
		return nullptr;
	BUG_ON(!PageLocked(page));
	if (page_has_buffers(page)) {
		struct buffer_head *bh = page_buffers(page);
		// Another task may have added a ring of this size since the lookup missed; then only its
		// unmapped buffers need filling in.
		if (bh->b_size == (size_t)size) {
			init_page_buffers(page, bdev, block, size);
			return page;
		}
		BUG_ON(!try_to_free_buffers(page));
	}
	struct buffer_head *bh = alloc_page_buffers(page, size, 0);
	BUG_ON(!bh);
	// Attaching and mapping under one hold of private_lock keeps __find_get_block_slow from seeing
	// the ring before its block numbers are set.
	SpinGuard g(&inode->i_mapping->private_lock);
	ring_tail(bh)->b_this_page = bh;
	attach_page_buffers(page, bh);
	init_page_buffers(page, bdev, block, size);
	return page;
}

static int grow_buffers(struct block_device *bdev, sector_t block, int size)
{
	int sizebits = -1;
	// Finds how many blocks share a page: for size 1024 sizebits ends at 2. Block 13 then has
	// index 3, and the page's first block is 3 << 2 = 12.
	do {
		sizebits++;
	} while ((size << sizebits) < (int)PAGE_SIZE);
	const sector_t index = block >> sizebits;
	// Where unsigned long is narrower than sector_t, a truncated index would name some other page.
	if (unlikely(index != (unsigned long)index)) {
		char b[BDEVNAME_SIZE];
		printk(KERN_ERR "%s: requested out-of-range block %llu for device %s\n", __func__,
		       (unsigned long long)block, bdevname(bdev, b));
		return -EIO;
	}
	block = index << sizebits;
	struct page *page = grow_dev_page(bdev, block, (unsigned long)index, size);
	if (!page)
		return 0;
	// The new page stays in the cache without a reference from here, so it may be reclaimed before
	// the next lookup.
	unlock_page(page);
	page_cache_release(page);
	return 1;
}

static unsigned bdev_hardsect(struct block_device *bdev)
{
	// A record without a bound disk or a sector size falls back to 512.
	struct request_queue *q = bdev->bd_disk ? bdev->bd_disk->queue : nullptr;
	return q && q->hardsect_size ? q->hardsect_size : 512;
}

static struct buffer_head *__getblk_slow(struct block_device *bdev, sector_t block, int size)
{
	if (unlikely(size & (bdev_hardsect(bdev) - 1) || size < 512 || size > (int)PAGE_SIZE)) {
		printk(KERN_ERR "getblk(): invalid block size %d requested\n", size);
		printk(KERN_ERR "hardsect size: %d\n", bdev_hardsect(bdev));
		dump_stack();
		return nullptr;
	}
	// Growing only puts the page into the cache; the next lookup takes the reference. If the page
	// has vanished by then, the loop grows it again. A negative result cannot be cured by
	// retrying, while 0 means no memory, so some is freed first.
	for (;;) {
		struct buffer_head *bh = __find_get_block(bdev, block, size);
		if (bh)
			return bh;
		const int ret = grow_buffers(bdev, block, size);
		if (ret < 0)
			return nullptr;
		if (ret == 0)
			free_more_memory();
	}
}

KAPI struct buffer_head *__getblk(struct block_device *bdev, sector_t block, unsigned size)
{
	struct buffer_head *bh = __find_get_block(bdev, block, size);
	return bh ? bh : __getblk_slow(bdev, block, size);
}

KAPI void __breadahead(struct block_device *bdev, sector_t block, unsigned size)
{
	struct buffer_head *bh = __getblk(bdev, block, size);
	if (likely(bh)) {
		ll_rw_block(READA, 1, &bh);
		brelse(bh);
	}
}

KAPI struct buffer_head *__bread(struct block_device *bdev, sector_t block, unsigned size)
{
	struct buffer_head *bh = __getblk(bdev, block, size);
	if (likely(bh) && !buffer_uptodate(bh)) {
		lock_buffer(bh);
		// Another reader may have filled the buffer while this one waited for the lock.
		if (buffer_uptodate(bh)) {
			unlock_buffer(bh);
			return bh;
		}
		// The extra reference is for the completion handler, so the caller's own survives the I/O.
		get_bh(bh);
		bh->b_end_io = end_buffer_read_sync;
		submit_bh(READ, bh);
		wait_on_buffer(bh);
		if (!buffer_uptodate(bh)) {
			// A failed read drops the lookup's reference as well, leaving callers nothing to
			// release when they get null.
			brelse(bh);
			return nullptr;
		}
	}
	return bh;
}

KAPI void write_boundary_block(struct block_device *bdev, sector_t bblock, unsigned blocksize)
{
	// Looks at the block after bblock, and only if it is already cached; nothing is read in for
	// this.
	struct buffer_head *bh = __find_get_block(bdev, bblock + 1, blocksize);
	if (bh) {
		if (buffer_dirty(bh))
			ll_rw_block(WRITE, 1, &bh);
		put_bh(bh);
	}
}

KAPI void unmap_underlying_metadata(struct block_device *bdev, sector_t block)
{
	struct buffer_head *old_bh = __find_get_block_slow(bdev, block);
	if (old_bh) {
		// For a block that has been given a new use. Clearing dirty stops further writes of the
		// old buffer, and the wait lets one already under way finish; otherwise stale contents
		// could land on top of the new data.
		clear_buffer_dirty(old_bh);
		wait_on_buffer(old_bh);
		clear_buffer_req(old_bh);
		__brelse(old_bh);
	}
}

// ---- releasing ----

KAPI void __brelse(struct buffer_head *buf)
{
	// Dropping a count that is already 0 would make it negative, so the call warns and leaves it
	// alone.
	if (atomic_read(&buf->b_count)) {
		put_bh(buf);
		return;
	}
	printk(KERN_ERR "VFS: brelse: Trying to free free buffer\n");
	WARN_ON(1);
}

// Called with the device mapping's private_lock held. A write error is copied to the owning
// mapping, since the buffer may be freed before anyone asks about it.
static void __remove_assoc_queue(struct buffer_head *bh)
{
	list_del_init(&bh->b_assoc_buffers);
	WARN_ON(!bh->b_assoc_map);
	if (buffer_write_io_error(bh))
		set_bit(AS_EIO, &bh->b_assoc_map->flags);
	bh->b_assoc_map = nullptr;
}

KAPI void __bforget(struct buffer_head *bh)
{
	// The contents are no longer wanted, so the dirty bit goes and, unlike in
	// __remove_assoc_queue, a write error is not passed on.
	clear_buffer_dirty(bh);
	if (!list_empty(&bh->b_assoc_buffers)) {
		struct address_space *buffer_mapping = bh->b_page->mapping;
		SpinGuard g(&buffer_mapping->private_lock);
		list_del_init(&bh->b_assoc_buffers);
		bh->b_assoc_map = nullptr;
	}
	__brelse(bh);
}

// ---- dirtying ----

static int __set_page_dirty(struct page *page, struct address_space *mapping, int warn)
{
	if (unlikely(!mapping))
		return !TestSetPageDirty(page);
	// Only the caller that turns the flag from clean to dirty goes on, so the counters are raised
	// once for each such change.
	if (TestSetPageDirty(page))
		return 0;
	bool counted = false;
	{
		WriteIrqSaveGuard g(&mapping->tree_lock);
		// A page truncated meanwhile has lost its mapping and must be neither counted nor tagged.
		if (page->mapping) {
			WARN_ON_ONCE(warn && !PageUptodate(page));
			if (bdi_cap_account_dirty(mapping->backing_dev_info)) {
				__inc_zone_state(page_zone(page), NR_FILE_DIRTY);
				inc_bdi_stat(mapping->backing_dev_info, BDI_RECLAIMABLE);
				counted = true;
			}
			radix_tree_tag_set(&mapping->page_tree, page_index(page), PAGECACHE_TAG_DIRTY);
		}
	}
	if (counted) {
		ub_io_save_context(page, PAGE_SIZE);
		current->ioac.write_bytes += PAGE_SIZE;
	}
	if (mapping->host)
		__mark_inode_dirty(mapping->host, I_DIRTY_PAGES);
	return 1;
}

KAPI void mark_buffer_dirty(struct buffer_head *bh)
{
	WARN_ON_ONCE(!buffer_uptodate(bh));
	// The plain test comes first to spare an atomic operation on a buffer that is already dirty;
	// the atomic one then picks a single winner.
	if (!buffer_dirty(bh) && !test_set_buffer_dirty(bh))
		__set_page_dirty(bh->b_page, page_mapping(bh->b_page), 0);
}

KAPI int __set_page_dirty_buffers(struct page *page)
{
	struct address_space *mapping = page_mapping(page);
	if (unlikely(!mapping))
		return !TestSetPageDirty(page);
	{
		// Buffers are dirtied before the page. In the other order writeback could meet a dirty
		// page with clean buffers, write nothing and mark it clean. The lock holds off a ring
		// being attached or dropped at the same time.
		SpinGuard g(&mapping->private_lock);
		if (page_has_buffers(page)) {
			struct buffer_head *head = page_buffers(page), *bh = head;
			do {
				set_buffer_dirty(bh);
				bh = bh->b_this_page;
			} while (bh != head);
		}
	}
	return __set_page_dirty(page, mapping, 1);
}

KAPI void mark_buffer_dirty_inode(struct buffer_head *bh, struct inode *inode)
{
	struct address_space *mapping = inode->i_mapping;
	struct address_space *buffer_mapping = bh->b_page->mapping;
	mark_buffer_dirty(bh);
	// All buffers on one inode's list must come from a single device mapping, because that
	// mapping's private_lock guards the list.
	if (!mapping->assoc_mapping)
		mapping->assoc_mapping = buffer_mapping;
	else
		BUG_ON(mapping->assoc_mapping != buffer_mapping);
	if (!bh->b_assoc_map) {
		SpinGuard g(&buffer_mapping->private_lock);
		// A move and not an add: a buffer waiting on the local list of fsync_buffers_list has no
		// b_assoc_map but is still linked there.
		list_move_tail(&bh->b_assoc_buffers, &mapping->private_list);
		bh->b_assoc_map = mapping;
	}
}

KAPI int inode_has_buffers(struct inode *inode) { return !list_empty(&inode->i_data.private_list); }

// Waits for a buffer's I/O outside the list lock, which is held on entry
// and on return: -EIO when it failed.
static __no_lock_analysis int wait_on_buffer_unlocked(spinlock_t *lock, struct buffer_head *bh)
{
	// The reference keeps the buffer alive while the lock is dropped. The list may change in that
	// time, so callers must not continue from a saved position.
	get_bh(bh);
	spin_unlock(lock);
	wait_on_buffer(bh);
	const int err = buffer_uptodate(bh) ? 0 : -EIO;
	brelse(bh);
	spin_lock(lock);
	return err;
}

// Waits for every buffer still locked on the list, from its tail.
static int osync_buffers_list(spinlock_t *lock, struct list_head *list)
{
	int err = 0;
	spin_lock(lock);
repeat:
	for (struct list_head *p = list->prev; p != list; p = p->prev) {
		struct buffer_head *bh = list_entry(p, struct buffer_head, b_assoc_buffers);
		if (buffer_locked(bh)) {
			if (wait_on_buffer_unlocked(lock, bh))
				err = -EIO;
			// The lock was dropped during the wait, so p may be stale and the walk starts over.
			goto repeat;
		}
	}
	spin_unlock(lock);
	return err;
}

static int fsync_buffers_list(spinlock_t *lock, struct list_head *list)
{
	LIST_HEAD(tmp);
	int err = 0;
	spin_lock(lock);
	while (!list_empty(list)) {
		struct buffer_head *bh = list_entry(list->next, struct buffer_head, b_assoc_buffers);
		__remove_assoc_queue(bh);
		// The first loop starts the writes and collects the buffers on tmp, so the waiting comes
		// after all writes are queued. A buffer that is locked but clean is already being written
		// and needs only the wait. SWRITE waits for the buffer lock, so data dirtied during
		// earlier I/O is written too.
		if (buffer_dirty(bh) || buffer_locked(bh)) {
			list_add(&bh->b_assoc_buffers, &tmp);
			if (buffer_dirty(bh)) {
				get_bh(bh);
				spin_unlock(lock);
				ll_rw_block(SWRITE, 1, &bh);
				brelse(bh);
				spin_lock(lock);
			}
		}
	}
	while (!list_empty(&tmp)) {
		// list_add put each buffer in front, so the tail is the write started first.
		struct buffer_head *bh = list_entry(tmp.prev, struct buffer_head, b_assoc_buffers);
		list_del_init(&bh->b_assoc_buffers);
		if (wait_on_buffer_unlocked(lock, bh))
			err = -EIO;
	}
	spin_unlock(lock);
	// Buffers dirtied again meanwhile may have moved back to the inode's list; those under I/O are
	// waited for here. An error from the first round takes precedence.
	const int err2 = osync_buffers_list(lock, list);
	return err ? err : err2;
}

KAPI int sync_mapping_buffers(struct address_space *mapping)
{
	struct address_space *buffer_mapping = mapping->assoc_mapping;
	if (buffer_mapping == nullptr || list_empty(&mapping->private_list))
		return 0;
	return fsync_buffers_list(&buffer_mapping->private_lock, &mapping->private_list);
}

KAPI void invalidate_inode_buffers(struct inode *inode)
{
	if (!inode_has_buffers(inode))
		return;
	struct address_space *mapping = &inode->i_data;
	struct address_space *buffer_mapping = mapping->assoc_mapping;
	SpinGuard g(&buffer_mapping->private_lock);
	// Only the tie to the inode is cut: dirty buffers stay dirty, and the device mapping can still
	// write them.
	while (!list_empty(&mapping->private_list))
		__remove_assoc_queue(list_entry(mapping->private_list.next, struct buffer_head, b_assoc_buffers));
}

KAPI int remove_inode_buffers(struct inode *inode)
{
	if (!inode_has_buffers(inode))
		return 1;
	struct address_space *mapping = &inode->i_data;
	struct address_space *buffer_mapping = mapping->assoc_mapping;
	SpinGuard g(&buffer_mapping->private_lock);
	while (!list_empty(&mapping->private_list)) {
		struct buffer_head *bh = list_entry(mapping->private_list.next, struct buffer_head, b_assoc_buffers);
		// Stops at the first dirty buffer; clean ones before it are already detached. A return of
		// 0 tells the caller that the inode still has metadata to write.
		if (buffer_dirty(bh))
			return 0;
		__remove_assoc_queue(bh);
	}
	return 1;
}

// ---- invalidation and freeing ----

static void bh_lru_drop(struct bh_lru *b)
{
	for (auto &slot : b->bhs) {
		brelse(slot);
		slot = nullptr;
	}
}

static void invalidate_bh_lru(void *) { bh_lru_drop(&__get_cpu_var(bh_lrus)); }

// Each array is handled by its own CPU, so the work is sent to all of them and waited for.
KAPI void invalidate_bh_lrus(void) { on_each_cpu(invalidate_bh_lru, nullptr, 1, 1); }

KAPI void invalidate_bdev(struct block_device *bdev)
{
	struct address_space *mapping = bdev->bd_inode->i_mapping;
	if (mapping->nrpages == 0)
		return;
	invalidate_bh_lrus();
	// Unlike the truncation in kill_bdev, this leaves dirty pages in the cache.
	invalidate_mapping_pages(mapping, 0, ~0UL);
}

static void discard_buffer(struct buffer_head *bh)
{
	// Taking the lock waits for I/O in progress, so the mapping is not cleared under a running
	// transfer.
	lock_buffer(bh);
	clear_buffer_dirty(bh);
	bh->b_bdev = nullptr;
	clear_buffer_mapped(bh);
	clear_buffer_req(bh);
	clear_buffer_new(bh);
	clear_buffer_delay(bh);
	clear_buffer_unwritten(bh);
	unlock_buffer(bh);
}

KAPI void block_invalidatepage(struct page *page, unsigned long offset)
{
	BUG_ON(!PageLocked(page));
	if (!page_has_buffers(page))
		return;
	struct buffer_head *head = page_buffers(page), *bh = head;
	unsigned int curr_off = 0;
	do {
		struct buffer_head *next = bh->b_this_page;
		const unsigned int next_off = curr_off + bh->b_size;
		// Only buffers wholly past the offset are discarded: for 1024-byte buffers and offset
		// 1500, those at 2048 and 3072 go, while the one at 1024 stays because its first part is
		// still valid.
		if (offset <= curr_off)
			discard_buffer(bh);
		curr_off = next_off;
		bh = next;
	} while (bh != head);
	if (offset == 0)
		try_to_release_page(page, 0);
}

static int buffer_busy(struct buffer_head *bh)
{
	return atomic_read(&bh->b_count) | (bh->b_state & ((1 << BH_Dirty) | (1 << BH_Lock)));
}

static int drop_buffers(struct page *page, struct buffer_head **buffers_to_free)
{
	struct buffer_head *head = page_buffers(page), *bh = head;
	// Every buffer is checked before anything changes, as the ring is released whole or not at
	// all.
	do {
		if (buffer_write_io_error(bh) && page->mapping)
			set_bit(AS_EIO, &page->mapping->flags);
		if (buffer_busy(bh))
			return 0;
		bh = bh->b_this_page;
	} while (bh != head);
	do {
		struct buffer_head *next = bh->b_this_page;
		if (bh->b_assoc_map)
			__remove_assoc_queue(bh);
		bh = next;
	} while (bh != head);
	*buffers_to_free = head;
	__clear_page_buffers(page);
	return 1;
}

KAPI int try_to_free_buffers(struct page *page)
{
	struct address_space *const mapping = page->mapping;
	struct buffer_head *buffers_to_free = nullptr;
	int ret;
	BUG_ON(!PageLocked(page));
	if (PageWriteback(page))
		return 0;
	if (mapping == nullptr) {
		ret = drop_buffers(page, &buffers_to_free);
	} else {
		// Held across dropping the ring and cleaning the page, so that __set_page_dirty_buffers
		// cannot dirty the page between the two.
		SpinGuard g(&mapping->private_lock);
		ret = drop_buffers(page, &buffers_to_free);
		// Buffers gone: the page may still be dirty only in its flag,
		// which nobody would ever write.
		if (ret)
			cancel_dirty_page(page, PAGE_SIZE);
	}
	// The ring is already off the page, so the heads are freed without the lock.
	if (buffers_to_free) {
		struct buffer_head *bh = buffers_to_free;
		do {
			struct buffer_head *next = bh->b_this_page;
			free_buffer_head(bh);
			bh = next;
		} while (bh != buffers_to_free);
	}
	return ret;
}

KAPI void block_sync_page(struct page *page)
{
	smp_mb();
	struct address_space *mapping = page_mapping(page);
	if (mapping && mapping->backing_dev_info && mapping->backing_dev_info->unplug_io_fn)
		mapping->backing_dev_info->unplug_io_fn(mapping->backing_dev_info, page);
}

static int msg_count;

KAPI asmlinkage long sys_bdflush(int func, long data)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (msg_count < 5) {
		msg_count++;
		printk(KERN_INFO "warning: process `%s' used the obsolete bdflush system call\n", current->comm);
		printk(KERN_INFO "Fix your initscripts?\n");
	}
	if (func == 1)
		do_exit(0);
	return 0;
}

static int buffer_cpu_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
	if (action == CPU_DEAD || action == CPU_DEAD_FROZEN) {
		const int cpu = (unsigned long)hcpu;
		// A dead CPU cannot empty its own array, and the references there would pin the buffers.
		bh_lru_drop(&per_cpu(bh_lrus, cpu));
		// Dead CPUs drop out of the online sum, so the count is carried over to the CPU running
		// this.
		__get_cpu_var(bh_accounting).nr += per_cpu(bh_accounting, cpu).nr;
		per_cpu(bh_accounting, cpu).nr = 0;
	}
	return NOTIFY_OK;
}

static struct notifier_block buffer_cpu_notifier = {buffer_cpu_notify, nullptr, 0};

KAPI void __init buffer_init(void)
{
	bh_cachep = kmem_cache_create("buffer_head", sizeof(struct buffer_head), 0,
				      SLAB_RECLAIM_ACCOUNT | SLAB_PANIC, nullptr);
	// 10 % of the memory usable for buffers, 73 heads to a page.
	const unsigned long nrpages = (nr_free_buffer_pages() * 10) / 100;
	// With 100000 usable pages, a tenth is 10000, and 73 heads to a page make the limit 730000.
	max_buffer_heads = nrpages * (PAGE_SIZE / sizeof(struct buffer_head));
	register_cpu_notifier(&buffer_cpu_notifier);
}
