// A file's tree of mapping areas: areas with the same page range share one
// tree node through a list, and removing the tree node or the list head
// promotes the next member. The walk over a range must find every area
// overlapping it exactly once, whatever order the areas came and went in,
// including the copies fork adds right after an existing area.
#include <gtest/gtest.h>
#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "hosted.h"
#include <kavix/mm_types.h>
#include <kavix/rmap.h>

namespace {

class VmaTree : public ::testing::Test {
protected:
	static void SetUpTestSuite() { prio_tree_init(); }
};

void set_range(struct vm_area_struct *vma, unsigned long pgoff, unsigned long pages)
{
	vma->vm_pgoff = pgoff;
	vma->vm_start = 0x10000000UL;
	vma->vm_end = vma->vm_start + pages * PAGE_SIZE;
}

std::multiset<struct vm_area_struct *> walk(struct prio_tree_root *root, unsigned long a, unsigned long b)
{
	std::multiset<struct vm_area_struct *> out;
	struct vm_area_struct *vma;
	struct prio_tree_iter iter;
	vma_prio_tree_foreach(vma, &iter, root, a, b) {
		out.insert(vma);
		if (out.size() > 10000)
			break; // a cycle in a same-range list
	}
	return out;
}

bool overlaps(const struct vm_area_struct *v, unsigned long a, unsigned long b)
{
	unsigned long last = v->vm_pgoff + ((v->vm_end - v->vm_start) >> PAGE_SHIFT) - 1;
	return v->vm_pgoff <= b && last >= a;
}

TEST_F(VmaTree, SameRangeListPromotesOnRemoval)
{
	struct prio_tree_root root;
	INIT_PRIO_TREE_ROOT(&root);
	struct vm_area_struct a{}, b{}, c{}, d{};
	for (auto *v : {&a, &b, &c, &d})
		set_range(v, 4, 2);
	vma_prio_tree_insert(&a, &root); // the tree node
	vma_prio_tree_insert(&b, &root); // list head
	vma_prio_tree_insert(&c, &root);
	vma_prio_tree_add(&d, &c); // fork's copy next to c
	using S = std::multiset<struct vm_area_struct *>;
	EXPECT_EQ(walk(&root, 5, 5), (S{&a, &b, &c, &d}));
	EXPECT_TRUE(walk(&root, 6, 100).empty());

	vma_prio_tree_remove(&b, &root); // the head leaves
	EXPECT_EQ(walk(&root, 0, 4), (S{&a, &c, &d}));
	vma_prio_tree_remove(&a, &root); // the tree node leaves
	EXPECT_EQ(walk(&root, 0, 4), (S{&c, &d}));
	vma_prio_tree_remove(&c, &root);
	EXPECT_EQ(walk(&root, 0, 4), (S{&d}));
	vma_prio_tree_remove(&d, &root);
	EXPECT_TRUE(prio_tree_empty(&root));
}

// Random inserts, fork-style adds and removals over few distinct ranges (so
// that lists are long) and a few wide ones; every walk is checked against
// a scan of the linked areas.
TEST_F(VmaTree, RandomisedAgainstScan)
{
	for (unsigned seed = 1; seed <= 20; seed++) {
		std::mt19937 rng(seed);
		constexpr int N = 120;
		std::vector<struct vm_area_struct> pool(N);
		std::vector<bool> linked(N, false);
		struct prio_tree_root root;
		INIT_PRIO_TREE_ROOT(&root);
		for (int step = 0; step < 3000; step++) {
			int i = (int)(rng() % N);
			struct vm_area_struct *v = &pool[i];
			if (linked[i]) {
				vma_prio_tree_remove(v, &root);
				linked[i] = false;
			} else {
				static const unsigned long starts[] = {0, 3, 3, 7, 100, 1000};
				static const unsigned long lens[] = {1, 2, 2, 5, 64, 4096};
				set_range(v, starts[rng() % 6], lens[rng() % 6]);
				// A copy next to a linked area of the same range, as
				// fork makes, or a plain insert.
				int twin = -1;
				for (int j = 0; j < N && twin < 0; j++)
					if (linked[j] && pool[j].vm_pgoff == v->vm_pgoff && pool[j].vm_end == v->vm_end)
						twin = j;
				if (twin >= 0 && rng() % 2)
					vma_prio_tree_add(v, &pool[twin]);
				else
					vma_prio_tree_insert(v, &root);
				linked[i] = true;
			}
			unsigned long a = rng() % 1200, b = a + rng() % 50;
			std::multiset<struct vm_area_struct *> want;
			for (int j = 0; j < N; j++)
				if (linked[j] && overlaps(&pool[j], a, b))
					want.insert(&pool[j]);
			ASSERT_EQ(walk(&root, a, b), want) << "seed " << seed << " step " << step;
		}
	}
}

} // namespace
