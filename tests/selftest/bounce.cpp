// Bounce pools on the booted kernel: the highmem pool exists exactly when the
// machine has high memory and is filled; the ISA pool is made once, on
// demand, with pages from the DMA zone; a queue's bios bounce as its latest
// limit says.
#include <kavix/selftest.h>
#include <kavix/bounce.h>
#include <kavix/mm.h>
#include <kavix/gfp.h>
#include <kavix/highmem.h>
#include <kavix/mmzone.h>
#include <kavix/blkdev.h>
#include <kavix/string.h>
#include "blk_testdisk.h"

// A queue that reaches only the ISA zone gets a bio of a page above it
// through a bounce copy; one that reaches all of memory gets the bio itself.
// The data reads back either way, and the queue follows its latest limit.
// After the pools' own checks: a queue limited to the ISA zone makes the
// ISA pool.
static void bounce_limits(struct selftest_ctx *__kt)
{
	struct page *page = alloc_page(GFP_KERNEL);
	if (page)
		memset(page_address(page), 77, PAGE_SIZE);
	struct page *back = alloc_page(GFP_KERNEL);
	KT_EXPECT(page && back);
	if (!page || !back || page_zonenum(page) == ZONE_DMA) {
		if (page)
			__free_page(page);
		if (back)
			__free_page(back);
		return;
	}
	const struct {
		u64 limit;
		bool bounced;
	} cases[] = {{BLK_BOUNCE_ISA, true}, {BLK_BOUNCE_ANY, false}, {BLK_BOUNCE_ISA, true}};
	struct testdisk *td = testdisk_create(1024, "noop");
	KT_EXPECT(td != nullptr);
	for (unsigned i = 0; td && i < ARRAY_SIZE(cases); i++) {
		blk_queue_bounce_limit(td->q, cases[i].limit);
		td->hold = true;
		struct testdisk_io io;
		testdisk_submit(td, &io, WRITE, 8 * i, &page, 1);
		struct request *rq = td->q->last_merge;
		KT_EXPECT(rq != nullptr);
		KT_EXPECT_EQ(rq && rq->bio != io.bio, cases[i].bounced);
		testdisk_release(td);
		KT_EXPECT(io.done && io.error == 0);
		testdisk_io_put(&io);
		struct testdisk_io rd;
		testdisk_submit(td, &rd, READ | (1 << BIO_RW_SYNC), 8 * i, &back, 1);
		KT_EXPECT(rd.done && rd.error == 0 && !memcmp(page_address(back), page_address(page), PAGE_SIZE));
		testdisk_io_put(&rd);
	}
	if (td)
		testdisk_destroy(td);
	__free_page(page);
	__free_page(back);
}


KSELFTEST_THREADS(bounce)
{
	KT_EXPECT_EQ(page_pool != nullptr, totalhigh_pages != 0);
	if (page_pool) {
		KT_EXPECT(page_pool->min_nr == POOL_SIZE && page_pool->curr_nr == POOL_SIZE);
		struct page *p = (struct page *)mempool_alloc(page_pool, GFP_NOIO);
		KT_EXPECT(p != nullptr);
		if (p)
			mempool_free(p, page_pool);
		KT_EXPECT_EQ(page_pool->curr_nr, POOL_SIZE);
	}

	KT_EXPECT(isa_page_pool == nullptr);
	KT_EXPECT_EQ(init_emergency_isa_pool(), 0);
	mempool_t *isa = isa_page_pool;
	KT_EXPECT(isa && isa->curr_nr == ISA_POOL_SIZE);
	KT_EXPECT_EQ(init_emergency_isa_pool(), 0);
	KT_EXPECT(isa_page_pool == isa);
	if (isa) {
		// Every reserved page and a fresh one beyond the reserve are DMA pages.
		struct page *pages[ISA_POOL_SIZE + 1];
		for (auto &p : pages) {
			p = (struct page *)mempool_alloc(isa, GFP_NOIO);
			KT_EXPECT(p && page_zonenum(p) == ZONE_DMA);
		}
		for (auto p : pages)
			if (p)
				mempool_free(p, isa);
		KT_EXPECT_EQ(isa->curr_nr, ISA_POOL_SIZE);
	}
	bounce_limits(KT_CTX);
}
