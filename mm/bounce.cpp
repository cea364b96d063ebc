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
#include <kavix/blkdev.h>
#include <kavix/bio.h>
#include <kavix/string.h>
#include <asm/bug.h>
#include <asm/irqflags.h>

// Replaces a block request's pages that lie beyond a device's reach with bounce pages the device
// can address. blk_queue_bounce picks a pool and __blk_queue_bounce builds a substitute bio,
// copying data in at once for a write. When the substitute completes, its end_io handler copies
// data back for a read, returns the bounce pages to their pool and completes the original bio.
// Both bios keep their segments at the same indexes, and a segment was bounced exactly when its
// two page pointers differ.
mempool_t *page_pool;
mempool_t *isa_page_pool;

static int __init init_emergency_pool(void)
{
	struct sysinfo i = {};
	si_meminfo(&i);
	si_swapinfo(&i);
	// Without high memory page_pool stays null.
	if (!i.totalhigh)
		return 0;
	page_pool = mempool_create(POOL_SIZE, mempool_alloc_pages, mempool_free_pages, (void *)0);
	BUG_ON(!page_pool);
	printk("highmem bounce pool size: %d pages\n", POOL_SIZE);
	return 0;
}
__initcall(init_emergency_pool);

// Adding GFP_DMA in the allocator itself keeps every page the pool obtains through it
// ISA-reachable, whatever mask the caller passes.
KAPI void *mempool_alloc_pages_isa(gfp_t gfp_mask, void *data)
{
	return mempool_alloc_pages(gfp_mask | GFP_DMA, data);
}

// Callers set a queue's ISA limit from process context, one at a time.
KAPI int init_emergency_isa_pool(void)
{
	// Later devices share the first pool, so repeated calls succeed without allocating.
	if (isa_page_pool)
		return 0;
	isa_page_pool = mempool_create(ISA_POOL_SIZE, mempool_alloc_pages_isa, mempool_free_pages, (void *)0);
	BUG_ON(!isa_page_pool);
	printk("isa bounce pool size: %d pages\n", ISA_POOL_SIZE);
	return 0;
}

// Copies the bounced segments of a finished read back into the caller's
// pages; runs at completion, in interrupt context.
static void copy_to_high_bio_irq(struct bio *to, struct bio *from)
{
	struct bio_vec *tovec, *fromvec;
	int i;
	__bio_for_each_segment(tovec, to, i, 0) {
		fromvec = from->bi_io_vec + i;
		if (tovec->bv_page == fromvec->bv_page)
			continue;
		// Offset and length come from the original segment, which still describes what the caller
		// asked for.
		char *vfrom = (char *)page_address(fromvec->bv_page) + tovec->bv_offset;
		unsigned long flags;
		// The atomic mapping slot belongs to the CPU; another completion interrupting here could
		// reuse KM_BOUNCE_READ and redirect the copy.
		local_irq_save(flags);
		char *vto = (char *)kmap_atomic(tovec->bv_page, KM_BOUNCE_READ);
		memcpy(vto + tovec->bv_offset, vfrom, tovec->bv_len);
		kunmap_atomic(vto, KM_BOUNCE_READ);
		local_irq_restore(flags);
	}
}

static void bounce_end_io(struct bio *bio, mempool_t *pool, int err)
{
	auto *bio_orig = (struct bio *)bio->bi_private;
	struct bio_vec *bvec, *org_vec;
	int i;
	if (test_bit(BIO_EOPNOTSUPP, &bio->bi_flags))
		set_bit(BIO_EOPNOTSUPP, &bio_orig->bi_flags);
	// This comparison needs the original's segments, so it must finish before bio_endio hands that
	// bio back to its owner.
	__bio_for_each_segment(bvec, bio, i, 0) {
		org_vec = bio_orig->bi_io_vec + i;
		if (bvec->bv_page == org_vec->bv_page)
			continue;
		mod_zone_page_state(page_zone(bvec->bv_page), NR_BOUNCE, -1);
		mempool_free(bvec->bv_page, pool);
	}
	bio_endio(bio_orig, err);
	bio_put(bio);
}

static void bounce_end_io_write(struct bio *bio, int err) { bounce_end_io(bio, page_pool, err); }
static void bounce_end_io_write_isa(struct bio *bio, int err) { bounce_end_io(bio, isa_page_pool, err); }

static void __bounce_end_io_read(struct bio *bio, mempool_t *pool, int err)
{
	// A failed read leaves nothing valid to copy. The copy comes first because bounce_end_io frees
	// the bounce pages.
	if (test_bit(BIO_UPTODATE, &bio->bi_flags))
		copy_to_high_bio_irq((struct bio *)bio->bi_private, bio);
	bounce_end_io(bio, pool, err);
}

static void bounce_end_io_read(struct bio *bio, int err) { __bounce_end_io_read(bio, page_pool, err); }
static void bounce_end_io_read_isa(struct bio *bio, int err) { __bounce_end_io_read(bio, isa_page_pool, err); }

static void __blk_queue_bounce(struct request_queue *q, struct bio **bio_orig, mempool_t *pool)
{
	struct bio *bio = nullptr;
	struct bio_vec *from, *to;
	const int rw = bio_data_dir(*bio_orig);
	int i;
	bio_for_each_segment(from, *bio_orig, i) {
		struct page *page = from->bv_page;
		// The limit is inclusive: with bounce_pfn 4095, page 4095 stays and page 4096 is bounced.
		if (page_to_pfn(page) <= q->bounce_pfn)
			continue;
		// Allocated at the first segment that needs it, so a request within reach passes
		// unchanged. GFP_NOIO keeps the allocation from starting I/O of its own.
		if (!bio)
			bio = bio_alloc(GFP_NOIO, (*bio_orig)->bi_vcnt);
		// Of three segments with only the second out of reach, slot 1 is filled here and slots 0
		// and 2 by the later loop.
		to = bio->bi_io_vec + i;
		to->bv_page = (struct page *)mempool_alloc(pool, q->bounce_gfp);
		to->bv_len = from->bv_len;
		to->bv_offset = from->bv_offset;
		mod_zone_page_state(page_zone(to->bv_page), NR_BOUNCE, 1);
		if (rw == WRITE) {
			char *vto = (char *)page_address(to->bv_page) + to->bv_offset;
			char *vfrom = (char *)kmap(from->bv_page) + from->bv_offset;
			memcpy(vto, vfrom, to->bv_len);
			kunmap(from->bv_page);
		}
	}
	if (!bio)
		return;

	// Segments left alone point at the caller's own pages.
	__bio_for_each_segment(from, *bio_orig, i, 0) {
		to = bio_iovec_idx(bio, i);
		if (!to->bv_page) {
			to->bv_page = from->bv_page;
			to->bv_len = from->bv_len;
			to->bv_offset = from->bv_offset;
		}
	}
	bio->bi_bdev = (*bio_orig)->bi_bdev;
	bio->bi_flags |= 1UL << BIO_BOUNCED;
	bio->bi_sector = (*bio_orig)->bi_sector;
	bio->bi_rw = (*bio_orig)->bi_rw;
	bio->bi_vcnt = (*bio_orig)->bi_vcnt;
	bio->bi_idx = (*bio_orig)->bi_idx;
	bio->bi_size = (*bio_orig)->bi_size;
	// The handler fixes which pool gets the pages back, so it must match the pool they came from.
	if (pool == page_pool)
		bio->bi_end_io = rw == WRITE ? bounce_end_io_write : bounce_end_io_read;
	else
		bio->bi_end_io = rw == WRITE ? bounce_end_io_write_isa : bounce_end_io_read_isa;
	// Completion finds the original through bi_private; the caller goes on with the substitute.
	bio->bi_private = *bio_orig;
	*bio_orig = bio;
}

KAPI void blk_queue_bounce(struct request_queue *q, struct bio **bio_orig)
{
	if (bio_empty_barrier(*bio_orig) || !blk_queue_may_bounce(q))
		return;
	mempool_t *pool = page_pool;
	if (q->bounce_gfp & GFP_DMA) {
		// init_emergency_isa_pool must have run before a GFP_DMA queue bounces anything.
		BUG_ON(!isa_page_pool);
		pool = isa_page_pool;
	}
	__blk_queue_bounce(q, bio_orig, pool);
}
