// Bounded priority heap: it keeps the smallest elements of a stream and hands
// back exactly the ones it drops.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "hosted.h"
#include <kavix/errno.h>
#include <kavix/prio_heap.h>
#include <kavix/slab.h>

// Feeds integers by address to a heap of fixed capacity and checks what it keeps and what it hands
// back. The allocator is replaced by malloc and free, with this flag forcing failure, so a test
// that sets it must clear it before the next successful heap_init.
static bool fail_alloc;
// A request for zero bytes is raised to one, since malloc(0) may return null and would then look
// like a failed allocation.
extern "C" void *kmalloc(size_t size, gfp_t) { return fail_alloc ? nullptr : malloc(size ? size : 1); }
extern "C" void kfree(const void *p) { free(const_cast<void *>(p)); }

namespace {

int int_gt(void *a, void *b) { return *static_cast<int *>(a) > *static_cast<int *>(b); }

TEST(PrioHeap, KeepsSmallestAndReturnsDropped)
{
	ptr_heap heap;
	ASSERT_EQ(heap_init(&heap, 3 * sizeof(void *), GFP_KERNEL, int_gt), 0);
	EXPECT_EQ(heap.max, 3);

	int v[] = {5, 1, 4, 2, 3};
	std::vector<int> dropped;
	for (int &x : v)
		if (void *d = heap_insert(&heap, &x))
			dropped.push_back(*static_cast<int *>(d));
	// 5, 1 and 4 fill the heap; 2 pushes out 5, then 3 pushes out 4. That leaves 3 at the root,
	// the largest kept and the next to go.
	EXPECT_EQ(dropped, (std::vector<int>{5, 4}));

	std::vector<int> kept;
	for (int i = 0; i < heap.size; i++)
		kept.push_back(*static_cast<int *>(heap.ptrs[i]));
	EXPECT_EQ(*static_cast<int *>(heap.ptrs[0]), 3);
	std::stable_sort(kept.begin(), kept.end());
	EXPECT_EQ(kept, (std::vector<int>{1, 2, 3}));
	heap_free(&heap);
}

TEST(PrioHeap, AllocationFailureAndZeroCapacity)
{
	ptr_heap heap;
	fail_alloc = true;
	EXPECT_EQ(heap_init(&heap, 64, GFP_KERNEL, int_gt), -ENOMEM);
	fail_alloc = false;

	// Room for no pointer at all: every element is dropped straight away.
	ASSERT_EQ(heap_init(&heap, 2, GFP_KERNEL, int_gt), 0);
	int x = 7;
	EXPECT_EQ(heap_insert(&heap, &x), &x);
	EXPECT_EQ(heap.size, 0);
	heap_free(&heap);
}

TEST(PrioHeap, RandomStreamKeepsTheSmallest)
{
	std::mt19937 rng(7);
	for (int cap : {1, 2, 7, 32}) {
		ptr_heap heap;
		ASSERT_EQ(heap_init(&heap, cap * sizeof(void *), GFP_KERNEL, int_gt), 0);
		std::vector<int> values(500);
		for (int &x : values)
			x = rng() % 200;
		std::vector<int> dropped;
		// The heap stores addresses, so the loop must bind references into the vector; a copy
		// would be gone after each pass.
		for (int &x : values)
			if (void *d = heap_insert(&heap, &x))
				dropped.push_back(*static_cast<int *>(d));

		std::vector<int> sorted = values, kept;
		std::stable_sort(sorted.begin(), sorted.end());
		for (int i = 0; i < heap.size; i++) {
			kept.push_back(*static_cast<int *>(heap.ptrs[i]));
			if (i > 0)
				EXPECT_FALSE(int_gt(heap.ptrs[i], heap.ptrs[(i - 1) / 2])) << "heap order at " << i;
		}
		std::stable_sort(kept.begin(), kept.end());
		// Values are compared rather than pointers: 500 draws from 200 values must repeat, and
		// either of two equal elements may be the one dropped.
		EXPECT_EQ(kept, std::vector<int>(sorted.begin(), sorted.begin() + cap));
		EXPECT_EQ(dropped.size() + kept.size(), values.size());
		heap_free(&heap);
	}
}

} // namespace
