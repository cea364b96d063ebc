// The object allocator against a fake page allocator (pages from the host,
// a mem_map covering the whole 32-bit address space) and a fake beancounter
// that can refuse: cache geometry, merging, the general size classes, slab
// list moves, charged and plain caches, and the consistency checks.
#include <gtest/gtest.h>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>
#include "fake_printk.h"
#include "hosted.h"
#include <kavix/slab.h>
#include <kavix/mm.h>
#include <kavix/gfp.h>
#include <asm/thread_info.h>
#include <kavix/cpumask.h>
#include <kavix/string.h>
#include <kavix/sprintf.h>
#include <kavix/start_kernel.h>
#include <kavix/rcupdate.h>
#include <kavix/sched.h>
#include <kavix/beancounter.h>
#include <kavix/rwsem.h>
#include <kavix/kallsyms.h>
#include <asm/paravirt.h>
#include <asm/processor.h>

#include "fake_cpu.h"
static struct thread_info &fake_ti = fakecpu::thread;

extern "C" {
void local_bh_disable(void) {}
void local_bh_enable(void) {}
void local_bh_enable_ip(unsigned long) {}
struct cpuinfo_x86 boot_cpu_data;
cpumask_t cpu_possible_map, cpu_online_map;
volatile unsigned long jiffies;
struct pglist_data contig_page_data;
atomic_long_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
// Slab pages counted straight into the totals: no per-CPU deltas here.
void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, int delta) { zone_page_state_add(delta, zone, item); }
void __print_symbol(const char *, unsigned long) {}
// The cache list's lock: single-threaded here, so it must never be contended.
void down_read(struct rw_semaphore *s) { EXPECT_GE(atomic_add_return(1, &s->count), 1); }
void up_read(struct rw_semaphore *s) { atomic_sub(1, &s->count); }
void down_write(struct rw_semaphore *s) { EXPECT_EQ(atomic_cmpxchg(&s->count, 0, -1), 0); }
int down_write_trylock(struct rw_semaphore *s) { return atomic_cmpxchg(&s->count, 0, -1) == 0; }
void up_write(struct rw_semaphore *s) { atomic_set(&s->count, 0); }
}

// ---- fake page allocator ------------------------------------------------------
// One page record per 4 KB of the 32-bit space, so that the kernel's own
// address <-> record arithmetic works on host memory.

namespace pages {
std::vector<struct page> map(1u << 20);
std::map<struct page *, unsigned int> live; // head -> order
int fail_after = -1;			    // allocations left before failing; -1 never
int allocs, bad_frees;
gfp_t last_gfp;

void reset_record(struct page *p)
{
	memset(p, 0, sizeof(*p));
	atomic_set(&p->_mapcount, -1);
}
} // namespace pages

extern "C" {
struct page *mem_map = pages::map.data();
unsigned long max_mapnr = 1u << 20;

struct page *alloc_pages(gfp_t gfp, unsigned int order)
{
	pages::last_gfp = gfp;
	if (pages::fail_after == 0)
		return nullptr;
	if (pages::fail_after > 0)
		pages::fail_after--;
	// Aligned to its own size, as the buddy allocator hands out blocks.
	void *mem = aligned_alloc(PAGE_SIZE << order, PAGE_SIZE << order);
	if (!mem)
		return nullptr;
	if (gfp & __GFP_ZERO)
		memset(mem, 0, PAGE_SIZE << order);
	struct page *head = virt_to_page(mem);
	for (unsigned int i = 0; i < (1u << order); i++)
		pages::reset_record(head + i);
	set_page_count(head, 1);
	if (order && (gfp & __GFP_COMP)) {
		head->flags |= 1UL << PG_compound;
		set_compound_order(head, order);
		for (unsigned int i = 1; i < (1u << order); i++) {
			__SetPageTail(head + i);
			head[i].private_ = (unsigned long)head;
		}
	}
	pages::live[head] = order;
	pages::allocs++;
	return head;
}

void __free_pages(struct page *page, unsigned int order)
{
	auto it = pages::live.find(page);
	// What the real allocator's free checks would call a bad page.
	bool bad = it == pages::live.end() || it->second != order || atomic_read(&page->_mapcount) != -1 ||
		   (page->flags & ((1UL << PG_slab) | (1UL << PG_locked) | (1UL << PG_active) | (1UL << PG_error))) ||
		   page->bc.page_bc_word;
	if (bad) {
		pages::bad_frees++;
		return;
	}
	pages::live.erase(it);
	free(lowmem_page_address(page));
}

// The slab's blocks as the real allocator gives them: never charged, and
// counted in the zone's slab counter while the slab holds them.
struct page *alloc_slab_block(gfp_t gfp, unsigned int order, enum zone_stat_item item)
{
	struct page *page = alloc_pages(gfp & ~__GFP_UBC, order);
	if (page)
		mod_zone_page_state(page_zone(page), item, 1 << order);
	return page;
}

void free_slab_block(struct page *page, unsigned int order, enum zone_stat_item item)
{
	mod_zone_page_state(page_zone(page), item, -(1 << order));
	__free_pages(page, order);
}

void put_page(struct page *page)
{
	struct page *head = compound_head(page);
	if (put_page_testzero(head))
		__free_pages(head, compound_order(head));
}

unsigned long __get_free_pages(gfp_t gfp, unsigned int order)
{
	struct page *p = alloc_pages(gfp, order);
	return p ? (unsigned long)lowmem_page_address(p) : 0;
}

void free_pages(unsigned long addr, unsigned int order) { __free_pages(virt_to_page((void *)addr), order); }

void *page_address(struct page *page) { return lowmem_page_address(page); }

// Call-site lists name callers; the test image has no symbol table.
int sprint_symbol(char *buffer, unsigned long address) { return sprintf(buffer, "0x%lx", address); }
}

// ---- fake RCU: callbacks wait until the test ends the grace period ----------

namespace rcu {
std::vector<std::pair<struct rcu_head *, void (*)(struct rcu_head *)>> pending;
void grace_period()
{
	auto run = std::move(pending);
	pending.clear();
	for (auto &[head, func] : run)
		func(head);
}
} // namespace rcu

// The user-string copy shares mm/util.cpp; it is tested in services_test.
extern "C" long strnlen_user(const char *, long) { return 0; }
extern "C" unsigned long copy_from_user(void *, const void *, unsigned long n) { return n; }
extern "C" void call_rcu(struct rcu_head *head, void (*func)(struct rcu_head *)) { rcu::pending.push_back({head, func}); }

// ---- fake beancounter ---------------------------------------------------------

namespace bc {
struct user_beancounter *const owner = (struct user_beancounter *)0x1234;
long held;	  // kmemsize bytes charged
int charges, uncharges;
bool refuse;
} // namespace bc

// The charging task runs in the owner's beancounter but does not own it, so
// every charge and uncharge leaves the inline reserve path for these: the
// allocator hands over the owner slot it found from the object's slab, and
// the tests check it against the address lookup (slab_ub) afterwards.
static struct task_struct charging_task;

extern "C" int ub_slab_charge_slow(struct user_beancounter **slot, struct user_beancounter *ub, unsigned long size,
				   gfp_t)
{
	EXPECT_EQ(ub, bc::owner);
	if (bc::refuse)
		return -ENOMEM;
	EXPECT_EQ(*slot, nullptr) << "owner slot of a fresh object must be empty";
	*slot = bc::owner;
	bc::held += size;
	bc::charges++;
	return 0;
}

// The inline reserve path drops references; the task above never takes it.
extern "C" void __put_beancounter(struct user_beancounter *) { ADD_FAILURE() << "reserve path taken"; }

extern "C" void ub_slab_uncharge_slow(struct user_beancounter **slot, struct user_beancounter *ub, unsigned long size)
{
	EXPECT_EQ(ub, bc::owner);
	EXPECT_EQ(*slot, ub) << "the uncharge is for the slot's own owner";
	bc::held -= size;
	bc::uncharges++;
	*slot = nullptr;
}

// ---- fixture ---------------------------------------------------------------------

class Slub : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		charging_task.pid = 1;
		charging_task.task_bc.exec_bc = bc::owner;
		fake_ti.task = &charging_task;
		fake_ti.cpu = 0;
		boot_cpu_data.x86_cache_alignment = 64;
		cpu_set(0, cpu_possible_map);
		cpu_set(0, cpu_online_map);
		kmem_cache_init();
		boot_log = printk_log();
	}
	static inline std::string boot_log;
	void SetUp() override
	{
		printk_log().clear();
		bc::refuse = false;
		pages::fail_after = -1;
		pages::bad_frees = 0;
	}
	void TearDown() override { EXPECT_EQ(pages::bad_frees, 0) << "a page went back in a state the allocator rejects"; }
	static size_t live_pages() { return pages::live.size(); }
};

static struct page *head_of(const void *p) { return compound_head(virt_to_page(p)); }

TEST_F(Slub, BootOpensEveryGeneralClassPlainAndCharged)
{
	EXPECT_NE(boot_log.find("SLUB: Genslabs=11, HWalign=64, Order=0-1, MinObjects=4, CPUs=1, Nodes=1\n"),
		  std::string::npos)
		<< boot_log;
	static const struct {
		int index, size;
	} classes[] = {{1, 96}, {2, 192}, {3, 8}, {4, 16}, {5, 32}, {6, 64}, {7, 128}, {8, 256}, {9, 512},
		       {10, 1024}, {11, 2048}};
	for (auto c : classes) {
		SCOPED_TRACE(c.size);
		char name[32];
		snprintf(name, sizeof name, "kmalloc-%d", c.size);
		EXPECT_STREQ(kmalloc_caches[c.index].name, name);
		EXPECT_EQ(kmalloc_caches[c.index].objsize, c.size);
		EXPECT_EQ(kmalloc_caches[c.index].flags & (SLAB_UBC | SLAB_NO_CHARGE), 0u);
		snprintf(name, sizeof name, "kmalloc-%d-ubc", c.size);
		EXPECT_STREQ(ub_kmalloc_caches[c.index].name, name);
		EXPECT_EQ(ub_kmalloc_caches[c.index].flags & (SLAB_UBC | SLAB_NO_CHARGE), SLAB_UBC | SLAB_NO_CHARGE);
		EXPECT_EQ(kmem_cache_objuse(&ub_kmalloc_caches[c.index]),
			  ub_kmalloc_caches[c.index].size + (int)sizeof(struct page) / ub_kmalloc_caches[c.index].objects);
	}
	EXPECT_TRUE(slab_is_available());
}

// Geometry: slot size, free-pointer place, order and objects per slab.
TEST_F(Slub, CacheGeometry)
{
	static void (*const ctor)(struct kmem_cache *, void *) = [](struct kmem_cache *, void *) {};
	static const struct {
		size_t size, align;
		unsigned long flags;
		bool with_ctor;
		int slot, offset, inuse, order, objects;
	} cases[] = {
		{100, 0, 0, false, 104, 0, 100, 0, 39},
		{100, 0, SLAB_HWCACHE_ALIGN, false, 128, 0, 100, 0, 32}, // 64-byte lines
		{20, 0, SLAB_HWCACHE_ALIGN, false, 24, 0, 20, 0, 170},   // small objects ignore the line
		{100, 0, 0, true, 104, 100, 100, 0, 39},		  // constructed state survives: pointer behind
		{100, 0, SLAB_RED_ZONE, false, 112, 0, 104, 0, 36},	  // a word of red zone, a guard word
		{100, 0, SLAB_POISON, false, 104, 100, 100, 0, 39},
		{100, 0, SLAB_RED_ZONE | SLAB_STORE_USER | SLAB_POISON, false, 144, 104, 104, 0, 28},
		{3000, 0, 0, false, 3000, 0, 3000, 0, 1}, // no order up to 1 fits 2 well: one object a page
		{5000, 0, 0, false, 5000, 0, 5000, 1, 1},
		{30, 32, 0, false, 32, 0, 32, 0, 128}, // requested alignment
	};
	int n = 0;
	for (auto c : cases) {
		SCOPED_TRACE(n++);
		char name[16];
		snprintf(name, sizeof name, "geo%d", n);
		struct kmem_cache *s = kmem_cache_create(name, c.size, c.align, c.flags | SLAB_UBC /* never merge */,
							 c.with_ctor ? ctor : nullptr);
		ASSERT_NE(s, nullptr);
		EXPECT_EQ(s->size, c.slot);
		EXPECT_EQ(s->offset, c.offset);
		EXPECT_EQ(s->inuse, c.inuse);
		EXPECT_EQ(s->order, c.order);
		EXPECT_EQ(s->objects, c.objects);
		EXPECT_EQ(s->objects, (int)((PAGE_SIZE << s->order) / s->size));
		kmem_cache_destroy(s);
	}
}

// Every request size lands in the class the ladder names, and both twins
// hand out distinct, usable blocks.
TEST_F(Slub, GeneralSizesPickTheirClass)
{
	static const struct {
		size_t lo, hi;
		int cls;
	} ladder[] = {{1, 8, 3}, {9, 16, 4}, {17, 32, 5}, {33, 64, 6}, {65, 96, 1}, {97, 128, 7},
		      {129, 192, 2}, {193, 256, 8}, {257, 512, 9}, {513, 1024, 10}, {1025, 2048, 11}};
	for (auto r : ladder) {
		for (size_t size : {r.lo, r.hi}) {
			SCOPED_TRACE(size);
			void *p = __kmalloc(size, GFP_KERNEL);
			ASSERT_NE(p, nullptr);
			EXPECT_EQ((struct kmem_cache *)head_of(p)->private_, &kmalloc_caches[r.cls]);
			EXPECT_EQ(ksize(p), (size_t)kmalloc_caches[r.cls].size);
			memset(p, 0xab, size);
			void *q = __kmalloc(size, GFP_KERNEL | __GFP_UBC);
			ASSERT_NE(q, nullptr);
			EXPECT_EQ((struct kmem_cache *)head_of(q)->private_, &ub_kmalloc_caches[r.cls]);
			kfree(p);
			kfree(q);
		}
	}
}

TEST_F(Slub, ZeroSizeAndPageSizedRequests)
{
	EXPECT_EQ(__kmalloc(0, GFP_KERNEL), ZERO_SIZE_PTR);
	EXPECT_EQ(ksize(ZERO_SIZE_PTR), 0u);
	kfree(ZERO_SIZE_PTR);
	kfree(nullptr);

	size_t before = live_pages();
	static const struct {
		size_t size;
		unsigned int order;
	} big[] = {{2049, 0}, {4096, 0}, {4097, 1}, {65536, 4}, {1u << 22, 10}};
	for (auto b : big) {
		SCOPED_TRACE(b.size);
		void *p = __kmalloc(b.size, GFP_KERNEL | __GFP_UBC);
		ASSERT_NE(p, nullptr);
		EXPECT_EQ(pages::live[head_of(p)], b.order);
		EXPECT_TRUE(pages::last_gfp & __GFP_COMP);
		EXPECT_TRUE(pages::last_gfp & __GFP_UBC) << "the page allocator charges large blocks";
		EXPECT_EQ(ksize(p), PAGE_SIZE << b.order);
		memset(p, 1, b.size);
		kfree(p);
		EXPECT_EQ(live_pages(), before);
	}
	// Beyond the largest block, also where the block's size no longer fits
	// in a word.
	for (size_t size : {(size_t)(1u << 22) + 1, (size_t)0x80000001u, (size_t)0xfffff000u}) {
		SCOPED_TRACE(size);
		EXPECT_EQ(__kmalloc(size, GFP_KERNEL), nullptr);
	}
}

// Objects of a slab are distinct slots; writing every one disturbs no other.
TEST_F(Slub, FreePointerChainingKeepsObjectsApart)
{
	for (unsigned long flags : {0UL, SLAB_POISON, SLAB_RED_ZONE | SLAB_STORE_USER}) {
		SCOPED_TRACE(flags);
		struct kmem_cache *s = kmem_cache_create("chain", 52, 0, flags, nullptr);
		ASSERT_NE(s, nullptr);
		int n = s->objects * 3 + 1;
		std::vector<unsigned char *> objs;
		std::set<void *> seen;
		for (int i = 0; i < n; i++) {
			auto p = (unsigned char *)kmem_cache_alloc(s, GFP_KERNEL);
			ASSERT_NE(p, nullptr);
			EXPECT_TRUE(seen.insert(p).second);
			EXPECT_TRUE(kmem_ptr_validate(s, p));
			EXPECT_FALSE(kmem_ptr_validate(s, p + 1));
			memset(p, i & 0xff, 52);
			objs.push_back(p);
		}
		EXPECT_EQ(atomic_read(&s->local_node.nr_slabs), 4);
		for (int i = 0; i < n; i++)
			for (int b = 0; b < 52; b++)
				ASSERT_EQ(objs[i][b], i & 0xff);
		for (auto p : objs)
			kmem_cache_free(s, p);
		EXPECT_EQ(printk_log().find("BUG"), std::string::npos) << printk_log();
		kmem_cache_destroy(s);
		EXPECT_EQ(printk_log().find("WARNING"), std::string::npos);
	}
}

// A pair takes one object of each cache, the CPU lists' fast pops or (an
// empty list, a charge, zeroing) the general path: over several slabs of
// each, every object is its own cache's and none is handed out twice, the
// same cache twice included; charged caches charge, zeroed ones zero.
TEST_F(Slub, PairsTakeOneObjectOfEachCache)
{
	struct kmem_cache *a = kmem_cache_create("pair-a", 68, 0, 0, nullptr);
	struct kmem_cache *b = kmem_cache_create("pair-b", 12, 0, SLAB_POISON, nullptr);
	struct kmem_cache *charged = kmem_cache_create("pair-c", 200, 0, SLAB_UBC, nullptr);
	ASSERT_TRUE(a && b && charged);
	static const struct {
		int first, second; // 0 a, 1 b, 2 charged
		gfp_t gfp;
	} cases[] = {{0, 1, GFP_KERNEL}, {0, 0, GFP_KERNEL}, {1, 0, GFP_KERNEL | __GFP_ZERO}, {0, 2, GFP_KERNEL}};
	struct kmem_cache *caches[] = {a, b, charged};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.first << "," << c.second << "," << c.gfp);
		struct kmem_cache *s = caches[c.first], *t = caches[c.second];
		const long held0 = bc::held;
		std::vector<std::pair<void *, void *>> pairs;
		std::set<void *> seen;
		const int n = 3 * (s->objects > t->objects ? s->objects : t->objects) + 1;
		for (int i = 0; i < n; i++) {
			void *y = nullptr;
			void *x = kmem_cache_alloc_pair(s, t, c.gfp, &y);
			ASSERT_TRUE(x && y);
			EXPECT_TRUE(kmem_ptr_validate(s, x));
			EXPECT_TRUE(kmem_ptr_validate(t, y));
			EXPECT_TRUE(seen.insert(x).second);
			EXPECT_TRUE(seen.insert(y).second);
			if (c.gfp & __GFP_ZERO) {
				for (int k = 0; k < s->objsize; k++)
					ASSERT_EQ(((unsigned char *)x)[k], 0);
				for (int k = 0; k < t->objsize; k++)
					ASSERT_EQ(((unsigned char *)y)[k], 0);
			}
			memset(x, 0xa5, s->objsize);
			memset(y, 0x5a, t->objsize);
			pairs.emplace_back(x, y);
		}
		if (t == charged) {
			EXPECT_EQ(bc::held - held0, (long)n * kmem_cache_objuse(charged));
			EXPECT_EQ(slab_ub(pairs[0].second), bc::owner);
		}
		for (auto &[x, y] : pairs) {
			kmem_cache_free(s, x);
			kmem_cache_free(t, y);
		}
		EXPECT_EQ(bc::held, held0);
		EXPECT_EQ(printk_log().find("BUG"), std::string::npos) << printk_log();
	}
	kmem_cache_destroy(a);
	kmem_cache_destroy(b);
	kmem_cache_destroy(charged);
	EXPECT_EQ(printk_log().find("WARNING"), std::string::npos);
}

// An object with a general block: the block takes its size's class (the
// charged twin, the DMA twin or pages when the request says so), and both
// keep coming right across the chains running empty at different times;
// the free of both together gives back what the two frees do. A plain
// request may look its class up first and allocate from it: the same
// class, the same objects' life.
TEST_F(Slub, ObjectWithBlockTakesTheBlocksClass)
{
	struct kmem_cache *s = kmem_cache_create("with-block", 180, 0, 0, nullptr);
	ASSERT_TRUE(s);
	static const struct {
		size_t size;
		gfp_t gfp;
		int cls; // -1: a page block
		bool charged, dma;
	} cases[] = {
		{300, GFP_ATOMIC, 9, false, false},	      {2048, GFP_KERNEL, 11, false, false},
		{1, GFP_KERNEL, 3, false, false},	      {96, GFP_KERNEL, 1, false, false},
		{192, GFP_KERNEL, 2, false, false},	      {193, GFP_KERNEL, 8, false, false},
		{256, GFP_KERNEL, 8, false, false},	      {1024, GFP_ATOMIC, 10, false, false},
		{300, GFP_KERNEL | __GFP_ZERO, 9, false, false},
		{300, GFP_KERNEL | __GFP_UBC, 9, true, false}, {1000, GFP_KERNEL | __GFP_DMA, 10, false, true},
		{2049, GFP_KERNEL, -1, false, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.size << "," << c.gfp);
		const long held0 = bc::held;
		const size_t pages0 = live_pages();
		std::vector<std::pair<void *, void *>> pairs;
		std::set<void *> seen;
		const int n = 3 * (s->objects > 16 ? s->objects : 16) + 1;
		struct kmem_cache *cls = kmalloc_block_cache(c.size);
		EXPECT_EQ(cls, c.cls < 0 ? nullptr : &kmalloc_caches[c.cls]);
		const bool plain = cls && !c.charged && !c.dma;
		for (int i = 0; i < n; i++) {
			void *y = nullptr;
			void *x = plain && i % 2 ? kmem_cache_alloc_block_in(s, cls, c.gfp, &y, (void *)0x1)
						 : kmem_cache_alloc_block(s, c.size, c.gfp, &y, (void *)0x1);
			ASSERT_TRUE(x && y);
			EXPECT_TRUE(kmem_ptr_validate(s, x));
			EXPECT_TRUE(seen.insert(x).second);
			EXPECT_TRUE(seen.insert(y).second);
			struct kmem_cache *bs = (struct kmem_cache *)head_of(y)->private_;
			if (c.cls < 0) {
				EXPECT_FALSE(PageSlab(head_of(y)));
			} else if (c.dma) {
				EXPECT_TRUE(bs->flags & SLAB_CACHE_DMA);
				EXPECT_EQ(bs->size, kmalloc_caches[c.cls].size);
			} else {
				EXPECT_EQ(bs, c.charged ? &ub_kmalloc_caches[c.cls] : &kmalloc_caches[c.cls]);
			}
			if (c.gfp & __GFP_ZERO) {
				for (int k = 0; k < s->objsize; k++)
					ASSERT_EQ(((unsigned char *)x)[k], 0);
				for (size_t k = 0; k < c.size; k++)
					ASSERT_EQ(((unsigned char *)y)[k], 0);
			}
			memset(x, 0xa5, s->objsize);
			memset(y, 0x5a, c.size);
			pairs.emplace_back(x, y);
		}
		if (c.charged) {
			EXPECT_EQ(bc::held - held0, (long)n * kmem_cache_objuse(&ub_kmalloc_caches[c.cls]));
			EXPECT_EQ(slab_ub(pairs[0].second), bc::owner);
		}
		// Freed together and apart, in turn: either way every slab empties.
		for (size_t i = 0; i < pairs.size(); i++) {
			auto [x, y] = pairs[i];
			if (i % 2) {
				kmem_cache_free_block(s, x, y);
			} else {
				kfree(y);
				kmem_cache_free(s, x);
			}
		}
		EXPECT_EQ(bc::held, held0);
		EXPECT_LE(live_pages(), pages0 + 2) << "no more than the active slabs stay";
		EXPECT_EQ(printk_log().find("BUG"), std::string::npos) << printk_log();
	}
	kmem_cache_destroy(s);
	EXPECT_EQ(printk_log().find("WARNING"), std::string::npos);
}

// A full slab that gets a free object goes to the partial list; a slab whose
// last object goes is released unless it is some CPU's active slab.
TEST_F(Slub, PartialAndFullListMoves)
{
	struct kmem_cache *s = kmem_cache_create("lists", 1000, 0, SLAB_UBC, nullptr);
	ASSERT_NE(s, nullptr);
	const int per = s->objects; // 4 per order-0 slab
	std::vector<void *> a, b, c;
	for (int i = 0; i < per; i++)
		a.push_back(kmem_cache_alloc(s, GFP_KERNEL));
	for (int i = 0; i < per; i++)
		b.push_back(kmem_cache_alloc(s, GFP_KERNEL));
	c.push_back(kmem_cache_alloc(s, GFP_KERNEL)); // third slab is now the active one
	EXPECT_EQ(atomic_read(&s->local_node.nr_slabs), 3);
	EXPECT_EQ(s->local_node.nr_partial, 0u) << "full slabs are on no list";
	EXPECT_EQ(ub_cache_growth(s), 3u << s->order);

	kmem_cache_free(s, a[0]);
	EXPECT_EQ(s->local_node.nr_partial, 1u);
	struct page *pa = head_of(a[0]);
	EXPECT_EQ((void *)pa->index, a[0]) << "the slab's own chain starts at the freed object";
	EXPECT_EQ(atomic_read(&pa->_mapcount), per - 1);

	for (int i = 1; i < per; i++)
		kmem_cache_free(s, a[i]);
	EXPECT_EQ(s->local_node.nr_partial, 0u) << "an emptied slab leaves the partial list";
	EXPECT_EQ(atomic_read(&s->local_node.nr_slabs), 2);

	// The next allocation after the active slab runs dry picks a partial slab.
	kmem_cache_free(s, b[1]);
	for (int i = 1; i < per; i++)
		c.push_back(kmem_cache_alloc(s, GFP_KERNEL));
	void *again = kmem_cache_alloc(s, GFP_KERNEL);
	EXPECT_EQ(again, b[1]);
	EXPECT_EQ(s->local_node.nr_partial, 0u);
	b[1] = again;

	for (auto p : b)
		kmem_cache_free(s, p);
	for (auto p : c)
		kmem_cache_free(s, p);
	EXPECT_EQ(kmem_cache_shrink(s), 0);
	EXPECT_EQ(atomic_read(&s->local_node.nr_slabs), 0);
	EXPECT_EQ(s->local_node.nr_partial, 0u);
	kmem_cache_destroy(s);
	EXPECT_EQ(printk_log().find("WARNING"), std::string::npos);
}

TEST_F(Slub, MergingSharesCompatibleCaches)
{
	struct kmem_cache *a = kmem_cache_create("merge-a", 300, 0, SLAB_RECLAIM_ACCOUNT, nullptr);
	struct kmem_cache *b = kmem_cache_create("merge-b", 298, 0, SLAB_RECLAIM_ACCOUNT, nullptr);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a, b);
	EXPECT_EQ(a->refcount, 2);
	EXPECT_EQ(a->objsize, 300);
	struct kmem_cache *c = kmem_cache_create("merge-c", 300, 0, 0, nullptr); // other merge-same flags
	struct kmem_cache *d = kmem_cache_create("merge-d", 300, 0, SLAB_RECLAIM_ACCOUNT | SLAB_UBC, nullptr);
	struct kmem_cache *e = kmem_cache_create("merge-e", 280, 0, SLAB_RECLAIM_ACCOUNT, nullptr); // 8 bytes less
	EXPECT_NE(c, a);
	EXPECT_NE(d, a);
	EXPECT_NE(e, a);
	// A plain 64-byte cache shares the general class.
	struct kmem_cache *f = kmem_cache_create("merge-f", 64, 0, 0, nullptr);
	EXPECT_EQ(f, &kmalloc_caches[6]);
	kmem_cache_destroy(f);
	EXPECT_EQ(kmalloc_caches[6].refcount, 1);
	kmem_cache_destroy(b);
	EXPECT_EQ(a->refcount, 1);
	kmem_cache_destroy(a);
	kmem_cache_destroy(c);
	kmem_cache_destroy(d);
	kmem_cache_destroy(e);
}

// Charged caches charge the footprint per object and return it on free; a
// refused charge fails the allocation without leaking the object.
TEST_F(Slub, ChargedAndPlainCaches)
{
	struct kmem_cache *charged = kmem_cache_create("charged", 200, 0, SLAB_UBC, nullptr);
	struct kmem_cache *nocharge = kmem_cache_create("nocharge", 200, 0, SLAB_UBC | SLAB_NO_CHARGE, nullptr);
	struct kmem_cache *plain = kmem_cache_create("plain", 200, 0, SLAB_RECLAIM_ACCOUNT, nullptr);
	ASSERT_TRUE(charged && nocharge && plain);
	long held0 = bc::held;

	std::vector<void *> objs;
	for (int i = 0; i < 50; i++)
		objs.push_back(kmem_cache_alloc(charged, GFP_KERNEL));
	EXPECT_EQ(bc::held - held0, 50L * kmem_cache_objuse(charged));
	EXPECT_EQ(slab_ub(objs[7]), bc::owner);

	void *n1 = kmem_cache_alloc(nocharge, GFP_KERNEL);
	void *n2 = kmem_cache_alloc(nocharge, GFP_KERNEL | __GFP_UBC);
	void *p1 = kmem_cache_alloc(plain, GFP_KERNEL | __GFP_UBC);
	EXPECT_EQ(slab_ub(n1), nullptr);
	EXPECT_EQ(slab_ub(n2), bc::owner);
	EXPECT_EQ(bc::held - held0, 51L * kmem_cache_objuse(charged));

	// Refused: null, and the object goes back, so refusals never grow the cache.
	kfree(__kmalloc(100, GFP_KERNEL | __GFP_UBC)); // the class's first slab is not what is measured
	int slabs = atomic_read(&charged->local_node.nr_slabs);
	size_t live = live_pages();
	bc::refuse = true;
	for (int i = 0; i < 1000; i++) {
		ASSERT_EQ(kmem_cache_alloc(charged, GFP_KERNEL), nullptr);
		ASSERT_EQ(__kmalloc(100, GFP_KERNEL | __GFP_UBC), nullptr);
	}
	void *p2 = kmem_cache_alloc(plain, GFP_KERNEL);
	EXPECT_NE(p2, nullptr) << "plain caches never ask";
	bc::refuse = false;
	EXPECT_EQ(atomic_read(&charged->local_node.nr_slabs), slabs);
	EXPECT_EQ(live_pages(), live + (head_of(p2) != head_of(p1)));
	void *next = kmem_cache_alloc(charged, GFP_KERNEL);
	ASSERT_NE(next, nullptr);
	objs.push_back(next);
	kmem_cache_free(plain, p2);

	for (auto p : objs)
		kmem_cache_free(charged, p);
	kmem_cache_free(nocharge, n1);
	kmem_cache_free(nocharge, n2);
	kmem_cache_free(plain, p1);
	EXPECT_EQ(bc::held, held0) << "charges balance after free";
	EXPECT_EQ(kmem_mark_nocharge(charged), charged);
	EXPECT_TRUE(charged->flags & SLAB_NO_CHARGE);
	kmem_cache_destroy(charged);
	kmem_cache_destroy(nocharge);
	kmem_cache_destroy(plain);
}

// The charge is recorded in the allocated object's own owner slot whichever
// path the object took: the CPU's chain, a fresh or partial slab, or the
// checked path of a debug slab; frees into slabs that are no longer the
// CPU's active one find the same slot.
TEST_F(Slub, ChargedObjectsOwnTheirSlotOnEveryPath)
{
	static const struct {
		const char *name;
		size_t size;
		unsigned long flags;
	} cases[] = {
		{"owners-small", 200, SLAB_UBC},
		{"owners-order1", 1500, SLAB_UBC | SLAB_HWCACHE_ALIGN},
		{"owners-debug", 200, SLAB_UBC | SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		struct kmem_cache *s = kmem_cache_create(c.name, c.size, 0, c.flags, nullptr);
		ASSERT_NE(s, nullptr);
		long held0 = bc::held;
		std::vector<void *> objs;
		std::set<struct user_beancounter **> slots;
		for (int i = 0; i < 3 * s->objects + 1; i++) {
			void *p = kmem_cache_alloc(s, GFP_KERNEL);
			ASSERT_NE(p, nullptr);
			EXPECT_EQ(slab_ub(p), bc::owner);
			slots.insert(ub_slab_ptr(s, p));
			objs.push_back(p);
		}
		EXPECT_EQ(slots.size(), objs.size()) << "every object has a slot of its own";
		EXPECT_EQ(bc::held - held0, (long)objs.size() * kmem_cache_objuse(s));
		// Every other object first: those frees go to slabs the CPU gave up.
		for (size_t i = 0; i < objs.size(); i += 2)
			kmem_cache_free(s, objs[i]);
		for (size_t i = 1; i < objs.size(); i += 2)
			EXPECT_EQ(slab_ub(objs[i]), bc::owner);
		for (size_t i = 1; i < objs.size(); i += 2)
			kmem_cache_free(s, objs[i]);
		EXPECT_EQ(bc::held, held0);
		kmem_cache_destroy(s);
	}
}

// Every general class, charged through __GFP_UBC, balances after free.
TEST_F(Slub, GeneralClassesChargeBalance)
{
	long held0 = bc::held;
	std::vector<void *> objs;
	for (size_t size = 8; size <= 2048; size = size * 3 / 2 + 1) {
		objs.push_back(__kmalloc(size, GFP_KERNEL | __GFP_UBC));
		objs.push_back(kzalloc(size, GFP_KERNEL | __GFP_UBC));
		objs.push_back(kzalloc(size, GFP_KERNEL));
		for (size_t i = 0; i < size; i++)
			ASSERT_EQ(((unsigned char *)objs.back())[i], 0);
	}
	long expect = 0;
	for (size_t i = 0; i < objs.size(); i++) {
		ASSERT_NE(objs[i], nullptr);
		if (i % 3 != 2)
			expect += kmem_obj_objuse(objs[i]);
	}
	EXPECT_EQ(bc::held - held0, expect);
	for (auto p : objs)
		kfree(p);
	EXPECT_EQ(bc::held, held0);
}

TEST_F(Slub, PageAllocatorFailureFailsTheAllocation)
{
	struct kmem_cache *s = kmem_cache_create("nomem", 700, 0, SLAB_UBC, nullptr);
	ASSERT_NE(s, nullptr);
	std::vector<void *> objs;
	for (int i = 0; i < s->objects; i++)
		objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
	size_t live = live_pages();
	pages::fail_after = 0;
	EXPECT_EQ(kmem_cache_alloc(s, GFP_KERNEL), nullptr);
	EXPECT_EQ(__kmalloc(3000, GFP_KERNEL), nullptr);
	EXPECT_EQ(live_pages(), live);
	pages::fail_after = -1;
	void *p = kmem_cache_alloc(s, GFP_KERNEL);
	EXPECT_NE(p, nullptr);
	objs.push_back(p);
	for (auto o : objs)
		kmem_cache_free(s, o);
	kmem_cache_destroy(s);
}

TEST_F(Slub, ConstructorRunsOnEverySlotOfANewSlab)
{
	static int ctor_calls;
	ctor_calls = 0;
	struct kmem_cache *s = kmem_cache_create("ctor", 40, 0, 0, [](struct kmem_cache *, void *obj) {
		ctor_calls++;
		memset(obj, 0x77, 40);
	});
	ASSERT_NE(s, nullptr);
	auto p = (unsigned char *)kmem_cache_alloc(s, GFP_KERNEL);
	EXPECT_EQ(ctor_calls, s->objects);
	for (int i = 0; i < 40; i++)
		ASSERT_EQ(p[i], 0x77) << "the free pointer lies behind constructed objects";
	kmem_cache_free(s, p);
	kmem_cache_destroy(s);
}

// Slabs of an RCU cache stay memory of that cache until a grace period ends.
TEST_F(Slub, DestroyByRcuDefersThePages)
{
	struct kmem_cache *s = kmem_cache_create("rcu", 1000, 0, SLAB_DESTROY_BY_RCU, nullptr);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(s->offset, 1000) << "readers may still look at a freed object: the pointer goes behind it";
	std::vector<void *> objs;
	for (int i = 0; i < 10 * s->objects; i++)
		objs.push_back(kmem_cache_alloc(s, GFP_KERNEL));
	size_t live = live_pages();
	for (auto p : objs)
		kmem_cache_free(s, p);
	EXPECT_EQ(atomic_read(&s->local_node.nr_slabs), 1) << "all but the active slab were discarded";
	EXPECT_EQ(rcu::pending.size(), 9u);
	EXPECT_EQ(live_pages(), live) << "no page goes back before the grace period";
	rcu::grace_period();
	EXPECT_EQ(live_pages(), live - (9u << s->order));
	kmem_cache_destroy(s);
	rcu::grace_period();
	EXPECT_EQ(live_pages(), live - (10u << s->order));
}

TEST_F(Slub, DestroyWithObjectsStillAllocatedWarnsAndKeepsTheRecord)
{
	struct kmem_cache *s = kmem_cache_create("leaky", 64, 0, SLAB_UBC, nullptr);
	void *p = kmem_cache_alloc(s, GFP_KERNEL);
	kmem_cache_destroy(s);
	EXPECT_NE(printk_log().find("WARNING: at"), std::string::npos);
	EXPECT_EQ((struct kmem_cache *)head_of(p)->private_, s);

	// The kept cache still takes the outstanding objects back, and their
	// slabs return to the page allocator.
	size_t live = live_pages();
	void *q = p;
	kmem_cache_free(s, q);
	EXPECT_EQ(live_pages(), live - (1u << s->order));
	EXPECT_EQ(atomic_read(&s->local_node.nr_slabs), 0);
}

// ---- consistency checks ---------------------------------------------------------

TEST_F(Slub, DoubleFreeIsCaughtAndLeavesTheSlabConsistent)
{
	for (unsigned long flags : {0UL, SLAB_DEBUG_FREE, SLAB_POISON | SLAB_RED_ZONE | SLAB_STORE_USER}) {
		SCOPED_TRACE(flags);
		printk_log().clear();
		struct kmem_cache *s = kmem_cache_create("dfree", 48, 0, flags | SLAB_UBC, nullptr);
		void *a = kmem_cache_alloc(s, GFP_KERNEL);
		void *b = kmem_cache_alloc(s, GFP_KERNEL);
		kmem_cache_free(s, a);
		kmem_cache_free(s, a);
		EXPECT_NE(printk_log().find("BUG dfree: Object already free"), std::string::npos) << printk_log();
		EXPECT_NE(printk_log().find("FIX dfree: Object at 0x"), std::string::npos);
		// The slab still hands out each free slot once.
		void *c = kmem_cache_alloc(s, GFP_KERNEL);
		void *d = kmem_cache_alloc(s, GFP_KERNEL);
		EXPECT_EQ(c, a);
		EXPECT_NE(d, a);
		EXPECT_NE(d, b);
		kmem_cache_free(s, b);
		kmem_cache_free(s, c);
		kmem_cache_free(s, d);
		kmem_cache_destroy(s);
		EXPECT_EQ(printk_log().find("WARNING"), std::string::npos) << printk_log();
	}
}

TEST_F(Slub, FreeIntoTheWrongCacheIsRefused)
{
	struct kmem_cache *s = kmem_cache_create("right", 48, 0, SLAB_UBC, nullptr);
	struct kmem_cache *t = kmem_cache_create("wrong", 48, 0, SLAB_UBC, nullptr);
	void *p = kmem_cache_alloc(s, GFP_KERNEL);
	kmem_cache_free(t, p);
	EXPECT_NE(printk_log().find("BUG wrong: page slab pointer corrupt."), std::string::npos) << printk_log();
	EXPECT_NE(printk_log().find("not freed"), std::string::npos);
	EXPECT_EQ(atomic_read(&head_of(p)->_mapcount), s->objects) << "the object stays allocated";
	printk_log().clear();
	kmem_cache_free(s, p);
	EXPECT_EQ(printk_log(), "");
	// With a block: the object is refused the same way, the block still goes
	// (the next block of its class is the one just freed).
	void *block = nullptr;
	void *q = kmem_cache_alloc_block(s, 500, GFP_KERNEL, &block, nullptr);
	ASSERT_TRUE(q && block);
	kmem_cache_free_block(t, q, block);
	EXPECT_NE(printk_log().find("BUG wrong: page slab pointer corrupt."), std::string::npos) << printk_log();
	void *again = __kmalloc(500, GFP_KERNEL);
	EXPECT_EQ(again, block);
	kfree(again);
	printk_log().clear();
	kmem_cache_free(s, q);
	EXPECT_EQ(printk_log(), "");
	kmem_cache_destroy(s);
	kmem_cache_destroy(t);
}

TEST_F(Slub, RedZoneAndPoisonDamageIsReportedAndRepaired)
{
	struct kmem_cache *s = kmem_cache_create("rz", 30, 0, SLAB_RED_ZONE | SLAB_POISON, nullptr);
	ASSERT_NE(s, nullptr);
	auto p = (unsigned char *)kmem_cache_alloc(s, GFP_KERNEL);
	p[30] = 0; // one byte past the object
	kmem_cache_free(s, p);
	EXPECT_NE(printk_log().find("BUG rz: Redzone overwritten"), std::string::npos) << printk_log();
	EXPECT_NE(printk_log().find("FIX rz: Restoring"), std::string::npos);

	// Use after free: the poison check at the next allocation reports it.
	printk_log().clear();
	auto q = (unsigned char *)kmem_cache_alloc(s, GFP_KERNEL);
	kmem_cache_free(s, q);
	q[3] = 1;
	auto r = (unsigned char *)kmem_cache_alloc(s, GFP_KERNEL);
	EXPECT_NE(printk_log().find("Poison overwritten"), std::string::npos) << printk_log();
	if (r)
		kmem_cache_free(s, r);
	kmem_cache_destroy(s);
}

TEST_F(Slub, DmaTwinIsMadeOnFirstUse)
{
	void *a = __kmalloc(100, GFP_KERNEL | __GFP_DMA);
	ASSERT_NE(a, nullptr);
	EXPECT_TRUE(pages::last_gfp & __GFP_DMA);
	struct kmem_cache *s = (struct kmem_cache *)head_of(a)->private_;
	EXPECT_STREQ(s->name, "kmalloc_dma-128");
	EXPECT_TRUE(s->flags & SLAB_CACHE_DMA);
	void *b = __kmalloc(120, GFP_ATOMIC | __GFP_DMA);
	EXPECT_EQ((struct kmem_cache *)head_of(b)->private_, s) << "one twin per class";
	kfree(a);
	kfree(b);
}

TEST_F(Slub, DmaAndChargeTogetherIsFatal)
{
	EXPECT_DEATH(__kmalloc(32, GFP_KERNEL | __GFP_DMA | __GFP_UBC), "");
}

// ---- duplication helpers -----------------------------------------------------------

TEST_F(Slub, DuplicationAndRealloc)
{
	char *s = kstrdup("orvane", GFP_KERNEL);
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s, "orvane");
	EXPECT_EQ(ksize(s), 8u);
	EXPECT_EQ(kstrdup(nullptr, GFP_KERNEL), nullptr);
	char *n = kstrndup("containers", 4, GFP_KERNEL);
	EXPECT_STREQ(n, "cont");
	char *whole = kstrndup("ab", 10, GFP_KERNEL);
	EXPECT_STREQ(whole, "ab");
	const unsigned char bytes[5] = {1, 0, 2, 0, 3};
	auto m = (unsigned char *)kmemdup(bytes, 5, GFP_KERNEL);
	EXPECT_EQ(memcmp(m, bytes, 5), 0);

	// Growing within the slot keeps the block; beyond it moves the contents.
	EXPECT_EQ(krealloc(s, 8, GFP_KERNEL), s);
	char *t = (char *)krealloc(s, 100, GFP_KERNEL);
	ASSERT_NE(t, nullptr);
	EXPECT_STREQ(t, "orvane");
	EXPECT_EQ(ksize(t), 128u);
	EXPECT_EQ(krealloc(t, 0, GFP_KERNEL), ZERO_SIZE_PTR);
	void *fresh = krealloc(nullptr, 20, GFP_KERNEL);
	EXPECT_EQ(ksize(fresh), 32u);
	pages::fail_after = 0;
	char *big = kstrdup("x", GFP_KERNEL);
	void *bigger = krealloc(big, 5000, GFP_KERNEL);
	EXPECT_EQ(bigger, nullptr);
	EXPECT_STREQ(big, "x") << "a failed krealloc leaves the old block alone";
	pages::fail_after = -1;
	for (void *p : {(void *)n, (void *)whole, (void *)m, fresh, (void *)big})
		kfree(p);
}
