// The object allocator on the real page allocator and beancounters: every
// general class plain and charged, several slabs per class, charges that
// balance after free, page-sized blocks, and a named cache with a constructor.
#include <kavix/selftest.h>
#include <kavix/slab.h>
#include <kavix/mm.h>
#include <kavix/gfp.h>
#include <kavix/string.h>
#include <kavix/sched.h>
#include <kavix/beancounter.h>

// kmemsize held by ub0, less the current task's reserve when ub0 is its own.
static long kmem_charged(void)
{
	long held = ub0.parms[UB_KMEMSIZE].held;
	if (current->task_bc.own_bc == &ub0)
		held -= current->task_bc.kmem_precharged;
	return held;
}

static const unsigned int class_sizes[] = {8, 16, 32, 64, 96, 128, 192, 256, 512, 1024, 2048};

KSELFTEST(slab)
{
	struct user_beancounter *old = set_exec_ub(&ub0);
	long base = kmem_charged();

	for (unsigned int size : class_sizes) {
		unsigned char *p = (unsigned char *)kmalloc(size, GFP_KERNEL);
		unsigned char *q = (unsigned char *)kmalloc(size, GFP_KERNEL_UBC);
		KT_EXPECT(p && q);
		if (!p || !q)
			continue;
		KT_EXPECT_EQ(ksize(p), (size_t)size);
		KT_EXPECT_EQ(ksize(q), (size_t)size);
		KT_EXPECT(strstr(kmem_cache_name((struct kmem_cache *)compound_head(virt_to_page(q))->private_), "-ubc"));
		KT_EXPECT(slab_ub(q) == &ub0);
		KT_EXPECT_EQ(kmem_charged() - base, (long)kmem_obj_objuse(q));
		memset(p, 0x5c, size);
		memset(q, 0xc5, size);
		kfree(p);
		kfree(q);
		KT_EXPECT_EQ(kmem_charged(), base);
	}

	// Several slabs of every class, charged and plain, written and freed.
	for (unsigned int size : class_sizes) {
		enum { N = 96 };
		void *objs[N];
		int got = 0;
		for (int i = 0; i < N; i++) {
			objs[i] = kzalloc(size, (i & 1) ? GFP_KERNEL_UBC : GFP_KERNEL);
			if (objs[i]) {
				got++;
				KT_EXPECT(((unsigned char *)objs[i])[size - 1] == 0);
				memset(objs[i], i, size);
			}
		}
		KT_EXPECT_EQ(got, N);
		bool intact = true;
		for (int i = 0; i < N; i++)
			if (objs[i])
				intact &= ((unsigned char *)objs[i])[size / 2] == (unsigned char)i;
		KT_EXPECT(intact);
		for (int i = 0; i < N; i++)
			kfree(objs[i]);
	}
	KT_EXPECT_EQ(kmem_charged(), base);

	// Past the largest class: whole pages, given back by page reference.
	void *big = kmalloc(3 * PAGE_SIZE, GFP_KERNEL);
	KT_EXPECT(big && ksize(big) == 4 * PAGE_SIZE);
	if (big) {
		memset(big, 1, 3 * PAGE_SIZE);
		KT_EXPECT(!PageSlab(virt_to_page(big)));
	}
	kfree(big);
	KT_EXPECT(kmalloc(0, GFP_KERNEL) == ZERO_SIZE_PTR);

	// The DMA twin of a class is made on first use, from the DMA zone.
	void *d = kmalloc(100, GFP_KERNEL | __GFP_DMA);
	KT_EXPECT(d != nullptr);
	if (d) {
		struct page *dp = compound_head(virt_to_page(d));
		KT_EXPECT_EQ(page_zonenum(dp), (int)ZONE_DMA);
		KT_EXPECT(!strcmp(kmem_cache_name((struct kmem_cache *)dp->private_), "kmalloc_dma-128"));
		kfree(d);
	}

	// A named cache: the constructor runs once per slot of each new slab.
	static int ctor_calls;
	ctor_calls = 0;
	struct kmem_cache *c = kmem_cache_create("selftest_ctor", 72, 0, SLAB_HWCACHE_ALIGN,
						 [](struct kmem_cache *, void *obj) {
							 ctor_calls++;
							 memset(obj, 0x3e, 72);
						 });
	KT_EXPECT(c != nullptr);
	if (c) {
		unsigned char *o = (unsigned char *)kmem_cache_alloc(c, GFP_KERNEL);
		KT_EXPECT(o && o[0] == 0x3e && o[71] == 0x3e);
		KT_EXPECT_EQ(ctor_calls, c->objects);
		KT_EXPECT(kmem_ptr_validate(c, o) && !kmem_ptr_validate(c, o + 1));
		kmem_cache_free(c, o);
		KT_EXPECT_EQ(kmem_cache_shrink(c), 0);
		kmem_cache_destroy(c);
	}

	// The charged twin of a cache charges; marking it uncharged stops that
	// for requests without the charge bit.
	struct kmem_cache *u = kmem_cache_create("selftest_ubc", 200, 0, SLAB_UBC, nullptr);
	KT_EXPECT(u != nullptr);
	if (u) {
		void *x = kmem_cache_alloc(u, GFP_KERNEL);
		KT_EXPECT(x && slab_ub(x) == &ub0);
		kmem_mark_nocharge(u);
		void *y = kmem_cache_alloc(u, GFP_KERNEL);
		KT_EXPECT(y && slab_ub(y) == nullptr);
		kmem_cache_free(u, x);
		kmem_cache_free(u, y);
		kmem_cache_destroy(u);
	}
	KT_EXPECT_EQ(kmem_charged(), base);
	set_exec_ub(old);
}
