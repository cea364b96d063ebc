// Bounce pools on the booted kernel: the highmem pool exists exactly when the
// machine has high memory and is filled; the ISA pool is made once, on
// demand, with pages from the DMA zone.
#include <kavix/selftest.h>
#include <kavix/bounce.h>
#include <kavix/mm.h>
#include <kavix/gfp.h>
#include <kavix/highmem.h>
#include <kavix/mmzone.h>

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
}
