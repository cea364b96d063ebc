// The special-memory pool: how many blocks one chunk serves, first fit over
// holes, newest chunk first, the fatal consistency checks of free and
// destroy, and that every lock is released with interrupts as they were.
#include <gtest/gtest.h>
#include <csignal>
#include <cstdlib>
#include <set>
#include <vector>

#include "hosted.h"
#include <kavix/genalloc.h>
#include <kavix/slab.h>

// ---- the kernel around the pool: allocator and locks ------------------------

namespace {
int allocs_left = -1; // kmalloc calls before one fails; -1 never
std::set<const void *> live;
bool irqs_on = true;
int spins_held, readers, writers;
bool spun_with_irqs_on;
} // namespace

extern "C" {
void *kmalloc(size_t size, gfp_t)
{
	if (allocs_left == 0)
		return nullptr;
	if (allocs_left > 0)
		allocs_left--;
	void *p = malloc(size);
	live.insert(p);
	return p;
}

void kfree(const void *p)
{
	if (p && live.erase(p) != 1)
		ADD_FAILURE() << "kfree of a pointer kmalloc did not return";
	free(const_cast<void *>(p));
}

static unsigned long irq_save_off()
{
	unsigned long f = irqs_on;
	irqs_on = false;
	return f;
}

unsigned long _spin_lock_irqsave(spinlock_t *l)
{
	unsigned long f = irq_save_off();
	EXPECT_EQ(l->slock, 1u) << "chunk lock taken twice";
	l->slock = 0;
	spins_held++;
	return f;
}
void _spin_unlock_irqrestore(spinlock_t *l, unsigned long f)
{
	l->slock = 1;
	spins_held--;
	irqs_on = f;
}
void _spin_lock(spinlock_t *l)
{
	spun_with_irqs_on |= irqs_on;
	l->slock = 0;
	spins_held++;
}
void _spin_unlock(spinlock_t *l)
{
	l->slock = 1;
	spins_held--;
}
unsigned long _read_lock_irqsave(rwlock_t *l)
{
	EXPECT_EQ(writers, 0);
	readers++;
	return irq_save_off();
}
void _read_unlock_irqrestore(rwlock_t *l, unsigned long f)
{
	readers--;
	irqs_on = f;
}
unsigned long _write_lock_irqsave(rwlock_t *l)
{
	EXPECT_EQ(readers + writers, 0);
	writers++;
	return irq_save_off();
}
void _write_unlock_irqrestore(rwlock_t *l, unsigned long f)
{
	writers--;
	irqs_on = f;
}
}

namespace {

constexpr unsigned long BASE = 0x100000;

class GenPool : public ::testing::Test {
protected:
	void SetUp() override
	{
		allocs_left = -1;
		spun_with_irqs_on = false;
	}
	void TearDown() override
	{
		EXPECT_EQ(spins_held + readers + writers, 0) << "a lock was left held";
		EXPECT_TRUE(irqs_on) << "interrupts were left off";
		EXPECT_FALSE(spun_with_irqs_on) << "a chunk lock was taken with interrupts on";
	}

	// A pool of 16-byte units with one chunk of `units` units at BASE.
	gen_pool *pool_of(unsigned units, int order = 4)
	{
		gen_pool *p = gen_pool_create(order, -1);
		EXPECT_NE(p, nullptr);
		EXPECT_EQ(gen_pool_add(p, BASE, (size_t)units << order, -1), 0);
		return p;
	}

	// Allocates size bytes until the pool refuses; the addresses in order.
	static std::vector<unsigned long> drain(gen_pool *p, size_t size)
	{
		std::vector<unsigned long> got;
		for (unsigned long a; (a = gen_pool_alloc(p, size)) != 0 && got.size() < 100;)
			got.push_back(a);
		return got;
	}

	static void free_all(gen_pool *p, const std::vector<unsigned long> &addrs, size_t size)
	{
		for (unsigned long a : addrs)
			gen_pool_free(p, a, size);
	}
};

TEST_F(GenPool, EightUnitChunkServesAtMostSixSingleUnits)
{
	gen_pool *p = pool_of(8);
	std::vector<unsigned long> got = drain(p, 1);
	std::vector<unsigned long> want;
	for (unsigned k = 0; k < 6; k++)
		want.push_back(BASE + 16 * k);
	EXPECT_EQ(got, want);

	// A freed unit is found again, and only that one.
	gen_pool_free(p, BASE + 32, 16);
	EXPECT_EQ(gen_pool_alloc(p, 16), BASE + 32);
	EXPECT_EQ(gen_pool_alloc(p, 16), 0u);
	free_all(p, got, 16);
	gen_pool_destroy(p);
	EXPECT_TRUE(live.empty()) << "destroy left chunk or pool records";
}

// A block of n units never starts in the last n + 1 units of its chunk.
TEST_F(GenPool, LastNPlusOnePositionsNeverStartABlock)
{
	struct Case {
		unsigned units;
		size_t size; // bytes, 16-byte units
		std::vector<unsigned> starts;
	} cases[] = {
		{8, 16, {0, 1, 2, 3, 4, 5}},
		{8, 17, {0, 2, 4}},   // rounds up to 2 units; 5 may not start one
		{8, 32, {0, 2, 4}},
		{8, 48, {0, 3}},
		{8, 96, {0}},	      // 6 units: only position 0 lies below 8 - 7
		{8, 112, {}},	      // 7 units in 8 never fit
		{8, 128, {}},
		{8, 1000, {}},	      // larger than the chunk
		{64, 16 * 31, {0, 31}}, // runs crossing a bitmap word
		{2, 16, {}},
	};
	for (const Case &c : cases) {
		gen_pool *p = pool_of(c.units);
		std::vector<unsigned long> want;
		for (unsigned s : c.starts)
			want.push_back(BASE + 16 * s);
		std::vector<unsigned long> got = drain(p, c.size);
		EXPECT_EQ(got, want) << c.units << " units, size " << c.size;
		free_all(p, got, c.size);
		gen_pool_destroy(p);
	}
}

TEST_F(GenPool, FirstFitSkipsHolesTooSmall)
{
	gen_pool *p = pool_of(32, 3); // 8-byte units
	unsigned long a = gen_pool_alloc(p, 8), b = gen_pool_alloc(p, 8), c = gen_pool_alloc(p, 8);
	ASSERT_EQ(c, BASE + 16);
	gen_pool_free(p, b, 8); // a one-unit hole at unit 1
	unsigned long d = gen_pool_alloc(p, 16);
	EXPECT_EQ(d, BASE + 24) << "a two-unit block was put in a one-unit hole";
	EXPECT_EQ(gen_pool_alloc(p, 1), BASE + 8) << "the hole is not reused";
	// Freeing a three-unit block clears all three units and nothing else.
	unsigned long e = gen_pool_alloc(p, 24);
	EXPECT_EQ(e, BASE + 40);
	gen_pool_free(p, e, 24);
	EXPECT_EQ(gen_pool_alloc(p, 24), BASE + 40);
	gen_pool_free(p, BASE + 40, 24);
	gen_pool_free(p, a, 8);
	gen_pool_free(p, BASE + 8, 1);
	gen_pool_free(p, c, 8);
	gen_pool_free(p, d, 16);
	gen_pool_destroy(p);
	EXPECT_TRUE(live.empty());
}

TEST_F(GenPool, NewestChunkServesFirstThenOlderOnes)
{
	gen_pool *p = pool_of(4); // units 0..1 may start single blocks
	ASSERT_EQ(gen_pool_add(p, 0x200000, 4 * 16, -1), 0);
	std::vector<unsigned long> got = drain(p, 16);
	std::vector<unsigned long> want = {0x200000, 0x200010, BASE, BASE + 16};
	EXPECT_EQ(got, want);
	// A free in the older chunk goes to that chunk's bitmap.
	gen_pool_free(p, BASE + 16, 16);
	EXPECT_EQ(gen_pool_alloc(p, 16), BASE + 16);
	free_all(p, got, 16);
	gen_pool_destroy(p);
	EXPECT_TRUE(live.empty());
}

TEST_F(GenPool, RecordAllocationFailuresAndEmptyRequests)
{
	allocs_left = 0;
	EXPECT_EQ(gen_pool_create(4, -1), nullptr);
	allocs_left = 1;
	gen_pool *p = gen_pool_create(4, -1);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(gen_pool_add(p, BASE, 256, -1), -1);
	allocs_left = -1;
	EXPECT_EQ(gen_pool_alloc(p, 16), 0u) << "a pool without chunks served a block";
	ASSERT_EQ(gen_pool_add(p, BASE, 256, -1), 0);
	EXPECT_EQ(gen_pool_alloc(p, 0), 0u);
	gen_pool_destroy(p);
	EXPECT_TRUE(live.empty());
}

// The consistency failures stop the machine through the invalid-opcode
// trap; here the test process dies of the same instruction.
TEST_F(GenPool, InconsistentFreesAndDestroyAreFatal)
{
	gen_pool *p = pool_of(8);
	unsigned long a = gen_pool_alloc(p, 16);
	ASSERT_EQ(a, BASE);

	EXPECT_EXIT(gen_pool_free(p, BASE + 7 * 16, 32), ::testing::KilledBySignal(SIGILL), "")
		<< "a block running past the chunk's end";
	EXPECT_EXIT(gen_pool_free(p, BASE + 8 * 16, 16), ::testing::KilledBySignal(SIGILL), "")
		<< "an address just past the chunk";
	EXPECT_EXIT(gen_pool_free(p, BASE - 16, 16), ::testing::KilledBySignal(SIGILL), "")
		<< "an address before the chunk";
	EXPECT_EXIT(gen_pool_destroy(p), ::testing::KilledBySignal(SIGILL), "") << "a unit still allocated";

	// The last unit's block, ending exactly at the chunk's end, is fine.
	gen_pool_free(p, BASE + 7 * 16, 16);
	gen_pool_free(p, a, 16);
	gen_pool_destroy(p);
}

} // namespace
