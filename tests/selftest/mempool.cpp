// Memory pools on the real allocators: a pool whose source runs dry serves
// its reserve and then fails non-waiting callers, frees refill the reserve,
// and the slab, kmalloc and page sources hand out usable elements.
#include <kavix/selftest.h>
#include <kavix/mempool.h>
#include <kavix/slab.h>
#include <kavix/mm.h>
#include <kavix/gfp.h>
#include <kavix/string.h>

static bool source_dry;
static int source_frees;

static void *dry_kmalloc(gfp_t gfp, void *data) { return source_dry ? nullptr : mempool_kmalloc(gfp, data); }
static void counting_kfree(void *element, void *data)
{
	source_frees++;
	kfree(element);
}

KSELFTEST(mempool)
{
	enum { MIN = 8 };
	source_dry = false;
	source_frees = 0;
	mempool_t *pool = mempool_create(MIN, dry_kmalloc, counting_kfree, (void *)256);
	KT_EXPECT(pool != nullptr);
	if (pool) {
		void *got[MIN + 1];
		source_dry = true;
		int n = 0;
		for (; n < MIN + 1; n++) {
			got[n] = mempool_alloc(pool, GFP_ATOMIC);
			if (!got[n])
				break;
			memset(got[n], n, 256);
		}
		KT_EXPECT_EQ(n, MIN); // the whole reserve, then nothing
		KT_EXPECT_EQ(pool->curr_nr, 0);
		KT_EXPECT(mempool_alloc(pool, GFP_NOIO & ~__GFP_WAIT) == nullptr);
		for (int i = 0; i < n; i++)
			mempool_free(got[i], pool);
		KT_EXPECT_EQ(pool->curr_nr, MIN);
		KT_EXPECT_EQ(source_frees, 0);
		source_dry = false;
		void *extra = mempool_alloc(pool, GFP_KERNEL); // from the source again
		KT_EXPECT(extra && pool->curr_nr == MIN);
		mempool_free(extra, pool);
		KT_EXPECT_EQ(source_frees, 1);
		KT_EXPECT_EQ(mempool_resize(pool, 2, GFP_KERNEL), 0);
		KT_EXPECT_EQ(source_frees, 1 + MIN - 2);
		mempool_destroy(pool);
	}

	// Stock sources.
	struct kmem_cache *c = kmem_cache_create("selftest_pool", 120, 0, SLAB_UBC, nullptr);
	KT_EXPECT(c != nullptr);
	if (c) {
		mempool_t *sp = mempool_create(4, mempool_alloc_slab, mempool_free_slab, c);
		KT_EXPECT(sp && (c->flags & SLAB_NO_CHARGE));
		if (sp) {
			void *o = mempool_alloc(sp, GFP_KERNEL_UBC);
			KT_EXPECT(o && slab_ub(o) == nullptr); // pool memory is never charged
			mempool_free(o, sp);
			mempool_destroy(sp);
		}
		kmem_cache_destroy(c);
	}
	mempool_t *pp = mempool_create(2, mempool_alloc_pages, mempool_free_pages, (void *)1L);
	KT_EXPECT(pp != nullptr);
	if (pp) {
		struct page *pg = (struct page *)mempool_alloc(pp, GFP_KERNEL);
		KT_EXPECT(pg != nullptr);
		if (pg) {
			memset(page_address(pg), 0x11, 2 * PAGE_SIZE);
			mempool_free(pg, pp);
		}
		mempool_destroy(pp);
	}
	mempool_t *zp = mempool_create(1, mempool_kzalloc, mempool_kfree, (void *)100);
	KT_EXPECT(zp != nullptr);
	if (zp) {
		unsigned char *z = (unsigned char *)mempool_alloc(zp, GFP_KERNEL);
		KT_EXPECT(z && z[0] == 0 && z[99] == 0);
		mempool_free(z, zp);
		mempool_destroy(zp);
	}
}
