// Memory pools against fake element sources and a fake scheduler: the
// reserve serves a failing allocator, frees refill it first, non-waiting
// callers fail at once, waiting callers are woken by a free, resizing, and
// the allocation masks the pool passes down.
#include <gtest/gtest.h>
#include <cstdlib>
#include <functional>
#include <set>
#include <vector>
#include "hosted.h"
#include <kavix/mempool.h>
#include <kavix/slab.h>
#include <kavix/gfp.h>
#include <asm/paravirt.h>
#include <asm/thread_info.h>

#include "fake_cpu.h"
static struct thread_info &fake_ti = fakecpu::thread;

// The scheduler: sleeping runs whatever "another task" the test scheduled.
namespace sched {
std::function<void()> while_asleep;
int sleeps, wakes, waiters;
} // namespace sched

extern "C" {
void local_bh_disable(void) {}
void local_bh_enable(void) {}
void local_bh_enable_ip(unsigned long) {}
int printk(const char *, ...) { return 0; }
int cond_resched(void) { return 0; }
int autoremove_wake_function(wait_queue_t *, unsigned, int, void *) { return 1; }
void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int) { list_add(&wait->task_list, &q->task_list); sched::waiters++; }
void finish_wait(wait_queue_head_t *, wait_queue_t *wait) { list_del_init(&wait->task_list); sched::waiters--; }
long io_schedule_timeout(long timeout)
{
	EXPECT_EQ(timeout, 5000);
	sched::sleeps++;
	if (sched::while_asleep)
		sched::while_asleep();
	return 0;
}
void __wake_up(wait_queue_head_t *, unsigned int, int nr, void *)
{
	EXPECT_EQ(nr, 1);
	sched::wakes++;
}

// Slab and page sources used by the stock functions.
void *kmem_cache_alloc(struct kmem_cache *, gfp_t) { return malloc(32); }
void kmem_cache_free(struct kmem_cache *, void *p) { free(p); }
struct kmem_cache *kmem_mark_nocharge(struct kmem_cache *c)
{
	c->flags |= SLAB_NO_CHARGE;
	return c;
}
void *__kmalloc(size_t size, gfp_t gfp) { return gfp & __GFP_ZERO ? calloc(1, size) : malloc(size); }
void *kzalloc(size_t size, gfp_t) { return calloc(1, size); }
void kfree(const void *p) { free(const_cast<void *>(p)); }
struct page *alloc_pages(gfp_t, unsigned int) { return nullptr; }
void __free_pages(struct page *, unsigned int) {}
}

// An element source that can be told to fail, recording every mask it saw.
namespace src {
bool fail;
int fail_after = -1;
std::vector<gfp_t> masks;
std::set<void *> out; // elements made by alloc and not yet given to free
int frees;
} // namespace src

static void *test_alloc(gfp_t gfp, void *data)
{
	src::masks.push_back(gfp);
	if (src::fail || src::fail_after == 0)
		return nullptr;
	if (src::fail_after > 0)
		src::fail_after--;
	void *p = malloc(16);
	src::out.insert(p);
	return p;
}

static void test_free(void *p, void *data)
{
	EXPECT_EQ(src::out.erase(p), 1u);
	src::frees++;
	free(p);
}

class Mempool : public ::testing::Test {
protected:
	void SetUp() override
	{
		src::fail = false;
		src::fail_after = -1;
		src::masks.clear();
		src::frees = 0;
		sched::while_asleep = nullptr;
		sched::sleeps = sched::wakes = sched::waiters = 0;
	}
};

TEST_F(Mempool, ReserveServesAFailingSourceAndIsRefilledFirst)
{
	mempool_t *pool = mempool_create(3, test_alloc, test_free, nullptr);
	ASSERT_NE(pool, nullptr);
	EXPECT_EQ(pool->curr_nr, 3);
	EXPECT_EQ(src::out.size(), 3u);

	src::fail = true;
	void *a = mempool_alloc(pool, GFP_NOIO);
	void *b = mempool_alloc(pool, GFP_NOIO);
	EXPECT_TRUE(a && b && a != b);
	EXPECT_EQ(pool->curr_nr, 1);
	src::fail = false;
	void *c = mempool_alloc(pool, GFP_KERNEL); // the source works again: the reserve is kept
	EXPECT_EQ(pool->curr_nr, 1);

	mempool_free(a, pool);
	EXPECT_EQ(pool->curr_nr, 2);
	EXPECT_EQ(src::frees, 0) << "the reserve is refilled before the source gets anything back";
	EXPECT_EQ(sched::wakes, 1);
	mempool_free(b, pool);
	mempool_free(c, pool);
	EXPECT_EQ(pool->curr_nr, 3);
	EXPECT_EQ(src::frees, 1);
	mempool_free(nullptr, pool);
	mempool_destroy(pool);
	EXPECT_TRUE(src::out.empty());
}

// The masks the source sees: never charged, never the emergency reserve; the
// first try neither waits nor starts I/O.
TEST_F(Mempool, AllocationMasks)
{
	mempool_t *pool = mempool_create(1, test_alloc, test_free, nullptr);
	ASSERT_NE(pool, nullptr);
	src::masks.clear();
	void *e = mempool_alloc(pool, GFP_KERNEL_UBC);
	ASSERT_EQ(src::masks.size(), 1u);
	gfp_t m = src::masks[0];
	EXPECT_FALSE(m & (__GFP_UBC | __GFP_WAIT | __GFP_IO));
	EXPECT_EQ(m & (__GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN), __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN);
	EXPECT_TRUE(m & __GFP_FS);
	mempool_free(e, pool);
	mempool_destroy(pool);
}

TEST_F(Mempool, NonWaitingCallerWithEmptyReserveFailsAtOnce)
{
	mempool_t *pool = mempool_create(1, test_alloc, test_free, nullptr);
	src::fail = true;
	void *e = mempool_alloc(pool, GFP_ATOMIC);
	EXPECT_NE(e, nullptr);
	src::masks.clear();
	EXPECT_EQ(mempool_alloc(pool, GFP_ATOMIC), nullptr);
	EXPECT_EQ(src::masks.size(), 1u);
	EXPECT_EQ(sched::sleeps, 0);
	src::fail = false;
	mempool_free(e, pool);
	mempool_destroy(pool);
}

// A waiting caller sleeps on the pool until another task frees an element;
// after the first sleep the source is tried with the full mask.
TEST_F(Mempool, WaitingCallerIsServedByAFree)
{
	mempool_t *pool = mempool_create(2, test_alloc, test_free, nullptr);
	src::fail = true;
	void *held[2] = {mempool_alloc(pool, GFP_NOIO), mempool_alloc(pool, GFP_NOIO)};
	ASSERT_TRUE(held[0] && held[1]);
	src::masks.clear();
	int round = 0;
	sched::while_asleep = [&] {
		EXPECT_EQ(sched::waiters, 1);
		if (++round == 2) // the first sleep times out; then the holder frees
			mempool_free(held[0], pool);
	};
	void *got = mempool_alloc(pool, GFP_KERNEL);
	EXPECT_EQ(got, held[0]);
	EXPECT_EQ(sched::sleeps, 2);
	EXPECT_EQ(sched::waiters, 0);
	ASSERT_EQ(src::masks.size(), 3u);
	EXPECT_FALSE(src::masks[0] & __GFP_WAIT);
	EXPECT_TRUE(src::masks[1] & __GFP_WAIT);
	EXPECT_TRUE(src::masks[1] & __GFP_IO);
	src::fail = false;
	mempool_free(got, pool);
	mempool_free(held[1], pool);
	mempool_destroy(pool);
	EXPECT_TRUE(src::out.empty());
}

TEST_F(Mempool, CreateFailureGivesBackWhatItGot)
{
	src::fail_after = 2;
	EXPECT_EQ(mempool_create(5, test_alloc, test_free, nullptr), nullptr);
	EXPECT_TRUE(src::out.empty());
	EXPECT_EQ(src::frees, 2);
}

TEST_F(Mempool, Resize)
{
	mempool_t *pool = mempool_create(4, test_alloc, test_free, nullptr);
	ASSERT_NE(pool, nullptr);
	src::masks.clear();
	EXPECT_EQ(mempool_resize(pool, 4, GFP_KERNEL), 0);
	EXPECT_EQ(src::masks.size(), 0u);
	EXPECT_EQ(src::frees, 0);

	EXPECT_EQ(mempool_resize(pool, 2, GFP_KERNEL), 0);
	EXPECT_EQ(pool->min_nr, 2);
	EXPECT_EQ(pool->curr_nr, 2);
	EXPECT_EQ(src::frees, 2);

	EXPECT_EQ(mempool_resize(pool, 6, GFP_KERNEL_UBC), 0);
	EXPECT_EQ(pool->min_nr, 6);
	EXPECT_EQ(pool->curr_nr, 6);
	for (gfp_t m : src::masks)
		EXPECT_FALSE(m & __GFP_UBC);

	// A failing source leaves the grown reserve partly empty, and that is fine.
	src::fail_after = 1;
	EXPECT_EQ(mempool_resize(pool, 9, GFP_KERNEL), 0);
	EXPECT_EQ(pool->min_nr, 9);
	EXPECT_EQ(pool->curr_nr, 7);
	src::fail_after = -1;
	void *e[2] = {mempool_alloc(pool, GFP_KERNEL), mempool_alloc(pool, GFP_KERNEL)};
	mempool_free(e[0], pool);
	mempool_free(e[1], pool);
	EXPECT_EQ(pool->curr_nr, 9);
	mempool_destroy(pool);
	EXPECT_TRUE(src::out.empty());
}

TEST_F(Mempool, SlabPoolsAreNeverCharged)
{
	struct kmem_cache cache = {};
	cache.flags = SLAB_UBC;
	mempool_t *pool = mempool_create(2, mempool_alloc_slab, mempool_free_slab, &cache);
	ASSERT_NE(pool, nullptr);
	EXPECT_TRUE(cache.flags & SLAB_NO_CHARGE);
	mempool_destroy(pool);

	mempool_t *zp = mempool_create(1, mempool_kzalloc, mempool_kfree, (void *)40);
	ASSERT_NE(zp, nullptr);
	src::fail = true;
	auto z = (unsigned char *)mempool_alloc(zp, GFP_KERNEL);
	ASSERT_NE(z, nullptr);
	EXPECT_EQ(z[39], 0);
	mempool_free(z, zp);
	mempool_destroy(zp);
	EXPECT_EQ(mempool_alloc_pages(GFP_KERNEL, (void *)11), nullptr) << "orders above 10 do not exist";
}

TEST_F(Mempool, DestroyWithAnElementOutIsFatal)
{
	mempool_t *pool = mempool_create(1, test_alloc, test_free, nullptr);
	src::fail = true;
	void *e = mempool_alloc(pool, GFP_ATOMIC);
	ASSERT_NE(e, nullptr);
	EXPECT_DEATH(mempool_destroy(pool), "");
	mempool_free(e, pool);
	mempool_destroy(pool);
}
