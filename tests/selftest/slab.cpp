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

// The pages of one slab kind in every zone, with each CPU's delta not yet
// folded.
static long slab_pages(enum zone_stat_item item)
{
	long sum = 0;
	for (int z = 0; z < MAX_NR_ZONES; z++)
		sum += zone_page_state_snapshot(&contig_page_data.node_zones[z], item);
	return sum;
}

// The slab counters against caches of each kind and page order: a slab's
// pages join its zone's counter when the slab is made and leave it when
// the emptied slab goes back, also while someone else still holds the page.
static void slab_counters(struct selftest_ctx *__kt)
{
	static const struct {
		const char *name;
		unsigned int size;
		unsigned long flags;
		enum zone_stat_item item, other;
	} kinds[] = {
		{"selftest_cnt_200", 200, 0, NR_SLAB_UNRECLAIMABLE, NR_SLAB_RECLAIMABLE},
		{"selftest_cnt_2048", 2048, 0, NR_SLAB_UNRECLAIMABLE, NR_SLAB_RECLAIMABLE},
		{"selftest_cnt_r200", 200, SLAB_RECLAIM_ACCOUNT, NR_SLAB_RECLAIMABLE, NR_SLAB_UNRECLAIMABLE},
		{"selftest_cnt_r2048", 2048, SLAB_RECLAIM_ACCOUNT, NR_SLAB_RECLAIMABLE, NR_SLAB_UNRECLAIMABLE},
	};
	for (const auto &k : kinds) {
		// A constructor keeps the cache from merging with a general one,
		// whose slabs are already there.
		struct kmem_cache *c = kmem_cache_create(k.name, k.size, 0, k.flags, [](struct kmem_cache *, void *) {});
		KT_EXPECT(c != nullptr);
		if (!c)
			continue;
		enum { MAX_OBJS = 32 };
		void *objs[MAX_OBJS];
		int n = c->objects < MAX_OBJS ? c->objects : MAX_OBJS;
		KT_EXPECT(n == c->objects);
		long pages = 1L << c->order;

		// The first object makes the slab; all of them fill it.
		long before = slab_pages(k.item), other = slab_pages(k.other);
		objs[0] = kmem_cache_alloc(c, GFP_KERNEL);
		KT_EXPECT_EQ(slab_pages(k.item) - before, pages);
		KT_EXPECT_EQ(slab_pages(k.other), other);
		for (int i = 1; i < n; i++)
			objs[i] = kmem_cache_alloc(c, GFP_KERNEL);
		struct page *head = objs[0] ? compound_head(virt_to_page(objs[0])) : nullptr;
		KT_EXPECT(head != nullptr);
		if (!head) {
			kmem_cache_destroy(c);
			continue;
		}
		bool one_slab = true;
		for (int i = 0; i < n; i++)
			one_slab &= objs[i] && compound_head(virt_to_page(objs[i])) == head;
		KT_EXPECT(one_slab);

		// The full slab leaves the CPU for a new one; emptying it then
		// gives it back at once. A use taken on its page keeps the page
		// but not its place in the counter.
		void *extra = kmem_cache_alloc(c, GFP_KERNEL);
		KT_EXPECT(extra && compound_head(virt_to_page(extra)) != head);
		get_page(head);
		before = slab_pages(k.item);
		for (int i = 0; i < n; i++)
			kmem_cache_free(c, objs[i]);
		KT_EXPECT_EQ(slab_pages(k.item), before - pages);
		KT_EXPECT(!PageSlab(head));
		KT_EXPECT_EQ(page_count(head), 1);
		put_page(head);
		KT_EXPECT_EQ(page_count(head), 0);
		KT_EXPECT_EQ(slab_pages(k.item), before - pages);
		kmem_cache_free(c, extra);
		kmem_cache_destroy(c);
	}
}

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

	slab_counters(__kt);
}
