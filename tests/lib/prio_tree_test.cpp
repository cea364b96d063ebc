// Priority search tree: overlap queries compared with a brute-force scan over a
// randomised stream of inserts, duplicate inserts, removals and replacements,
// for raw interval trees and for trees of memory areas.
#include <gtest/gtest.h>
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "hosted.h"
#include <kavix/prio_tree.h>

namespace {

// A stand-in for the memory area: file page offset and length in pages.
struct fake_vma {
	unsigned long pgoff;
	// At least 1, because the last page is computed as pgoff + pages - 1; a zero length at page 0
	// would wrap to the highest value.
	unsigned long pages;
	prio_tree_node shared;
};

} // namespace

// Gives the tree both keys of a memory area: the first page as radix index and the last page,
// inclusive, as heap index. Offset 0 with 10 pages yields 0 and 9.
extern "C" void vma_prio_tree_index(const prio_tree_node *node, unsigned long *radix, unsigned long *heap)
{
	const fake_vma *v = container_of(node, fake_vma, shared);
	*radix = v->pgoff;
	*heap = v->pgoff + v->pages - 1;
}

namespace {

class PrioTree : public ::testing::Test {
protected:
	static void SetUpTestSuite() { prio_tree_init(); }
};

using interval = std::pair<unsigned long, unsigned long>;

// Collects the intervals that overlap a..b, both ends included. It casts to raw nodes, so it fits
// only trees set up with INIT_RAW_PRIO_TREE_ROOT. The multiset keeps repeats, so a node returned
// twice shows up as a mismatch.
std::multiset<interval> query(struct prio_tree_root *root, unsigned long a, unsigned long b)
{
	std::multiset<interval> out;
	prio_tree_iter it;
	prio_tree_iter_init(&it, root, a, b);
	while (prio_tree_node *n = prio_tree_next(&it)) {
		auto *r = container_of(n, raw_prio_tree_node, node);
		out.insert({r->start, r->last});
	}
	return out;
}

// Structure check: parent links, heap order on the interval end.
void check_tree(const prio_tree_node *n, unsigned long bound, size_t *count)
{
	auto *r = container_of(n, raw_prio_tree_node, node);
	// A child may end no later than its parent, so each level passes its own end down as the next
	// bound.
	ASSERT_LE(r->last, bound);
	++*count;
	if (!prio_tree_left_empty(n)) {
		ASSERT_EQ(n->left->parent, n);
		check_tree(n->left, r->last, count);
	}
	if (!prio_tree_right_empty(n)) {
		ASSERT_EQ(n->right->parent, n);
		check_tree(n->right, r->last, count);
	}
}

TEST_F(PrioTree, MemoryAreasOverlapQueryAndDuplicate)
{
	struct prio_tree_root root;
	INIT_PRIO_TREE_ROOT(&root);
	// a covers pages 0 to 9, while b and b2 both cover page 5 alone. a ends last and so stays at
	// the root, and b2 is turned away in favour of b and never linked.
	fake_vma a{0, 10, {}}, b{5, 1, {}}, b2{5, 1, {}};

	EXPECT_EQ(prio_tree_insert(&root, &a.shared), &a.shared);
	EXPECT_EQ(prio_tree_insert(&root, &b.shared), &b.shared);
	EXPECT_EQ(root.prio_tree_node, &a.shared);
	EXPECT_EQ(prio_tree_insert(&root, &b2.shared), &b.shared);

	prio_tree_iter it;
	prio_tree_iter_init(&it, &root, 6, 7);
	EXPECT_EQ(prio_tree_next(&it), &a.shared);
	EXPECT_EQ(prio_tree_next(&it), nullptr);

	prio_tree_iter_init(&it, &root, 5, 5);
	std::set<prio_tree_node *> hits;
	while (prio_tree_node *n = prio_tree_next(&it))
		hits.insert(n);
	EXPECT_EQ(hits, (std::set<prio_tree_node *>{&a.shared, &b.shared}));

	prio_tree_remove(&root, &a.shared);
	EXPECT_EQ(root.prio_tree_node, &b.shared);
	prio_tree_remove(&root, &b.shared);
	EXPECT_TRUE(prio_tree_empty(&root));
	// Emptying the tree must also bring the index width back to its smallest value.
	EXPECT_EQ(root.index_bits, 1);
}

TEST_F(PrioTree, EmptyTreeAndQueryPastAllIntervals)
{
	struct prio_tree_root root;
	INIT_RAW_PRIO_TREE_ROOT(&root);
	EXPECT_TRUE(query(&root, 0, ~0UL).empty());

	raw_prio_tree_node n{{}, 100, 200};
	prio_tree_insert(&root, &n.node);
	// Both ends of 100..200 are probed: 201 and 99 just miss, 200 and 100 just touch.
	EXPECT_TRUE(query(&root, 201, 300).empty());
	EXPECT_TRUE(query(&root, 0, 99).empty());
	EXPECT_EQ(query(&root, 200, 200).size(), 1u);
	EXPECT_EQ(query(&root, 0, 100).size(), 1u);
}

// One randomised run: value ranges chosen to hit every phase (few radix
// values force the size bits, huge ends force multi-bit expansion).
void randomised_run(unsigned seed, unsigned long radix_range, unsigned long max_len, bool huge)
{
	std::mt19937 rng(seed);
	constexpr int N = 400;
	std::vector<raw_prio_tree_node> pool(N);
	std::vector<bool> linked(N, false);
	std::multimap<interval, int> model; // interval -> index of the linked node

	struct prio_tree_root root;
	INIT_RAW_PRIO_TREE_ROOT(&root);

	auto draw = [&](raw_prio_tree_node *n) {
		unsigned long s = rng() % radix_range;
		unsigned long len = rng() % max_len;
		if (huge && rng() % 8 == 0) {
			// One draw in eight starts anywhere in the generator's 32-bit range, half of those
			// with the top bit forced on. A third of them reach up to the largest unsigned long,
			// the rest stay under 1000 long.
			s = rng() | (rng() % 2 ? 0x80000000UL : 0);
			len = rng() % 3 ? rng() % 1000 : ~0UL - s;
		}
		// Clamping keeps s + len from wrapping, which would give an interval that ends before it
		// starts.
		if (len > ~0UL - s)
			len = ~0UL - s;
		n->start = s;
		n->last = s + len;
	};

	for (int step = 0; step < 4000; step++) {
		int i = rng() % N;
		raw_prio_tree_node *n = &pool[i];
		if (!linked[i]) {
			draw(n);
			interval key{n->start, n->last};
			prio_tree_node *got = prio_tree_insert(&root, &n->node);
			auto found = model.find(key);
			if (found != model.end()) {
				ASSERT_EQ(got, &pool[found->second].node) << "duplicate must return the existing node";
				// The refused node stays unlinked and may be drawn again; this also skips the
				// periodic checks for the step.
				continue;
			}
			ASSERT_EQ(got, &n->node);
			model.insert({key, i});
			linked[i] = true;
		} else if (rng() % 4 == 0) {
			// Replace with an unlinked node carrying the same interval.
			int j = -1;
			for (int k = 0; k < N; k++)
				if (!linked[k]) {
					j = k;
					break;
				}
			if (j < 0)
				continue;
			// The substitute takes over the old node's position without a new search, so it must
			// carry the same interval.
			pool[j].start = n->start;
			pool[j].last = n->last;
			ASSERT_EQ(prio_tree_replace(&root, &n->node, &pool[j].node), &n->node);
			for (auto it = model.begin(); it != model.end(); ++it)
				if (it->second == i) {
					// The model is keyed by interval, which has not changed, so only the index of
					// the owning node moves.
					it->second = j;
					break;
				}
			linked[i] = false;
			linked[j] = true;
		} else {
			prio_tree_remove(&root, &n->node);
			for (auto it = model.begin(); it != model.end(); ++it)
				if (it->second == i) {
					model.erase(it);
					// The erased iterator is no longer valid, so the loop must stop here.
					break;
				}
			linked[i] = false;
		}

		if (step % 50 == 0) {
			size_t count = 0;
			if (!prio_tree_empty(&root)) {
				ASSERT_TRUE(prio_tree_is_root(root.prio_tree_node));
				check_tree(root.prio_tree_node, ~0UL, &count);
			}
			// A matching count shows that no linked node has become unreachable from the root.
			ASSERT_EQ(count, model.size());
		}

		if (step % 10 == 0) {
			unsigned long a = rng() % (radix_range + max_len);
			unsigned long b = a + rng() % (max_len + 1);
			if (huge && rng() % 4 == 0) {
				a = rng();
				b = rng() % 2 ? ~0UL : a + rng() % 100000;
				if (b < a)
					b = ~0UL;
			}
			std::multiset<interval> expect;
			for (auto &[iv, idx] : model)
				if (iv.first <= b && iv.second >= a)
					expect.insert(iv);
			ASSERT_EQ(query(&root, a, b), expect) << "query [" << a << ", " << b << "] at step " << step;
		}
	}
}

TEST_F(PrioTree, RandomisedSmallIndexes) { randomised_run(1, 64, 16, false); }
// Four start values shared by up to 400 nodes leave the ends to tell most intervals apart.
TEST_F(PrioTree, RandomisedSharedStartsUseSizeBits) { randomised_run(2, 4, 300, false); }
TEST_F(PrioTree, RandomisedWideAndHugeIntervals) { randomised_run(3, 1 << 20, 1 << 12, true); }

} // namespace
