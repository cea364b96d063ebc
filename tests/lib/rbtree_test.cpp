// Red-black tree: the balancing invariants after every change, checked against
// an ordered set under a randomised stream of inserts and erases.
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <vector>

#include "hosted.h"
#include <kavix/rbtree.h>

namespace {

// Drives the tree through its embedded nodes and keeps a std::set of the same keys as the model.
// The tree code leaves the search to its user, so insert() walks down by key, links the node and
// then has it rebalanced. After changes, expect_valid() checks colours and black heights
// recursively and compares walks in both directions with the set. Items belong to the tests, so a
// node must stay in place while it is linked.
struct item {
	int key;
	rb_node node;
};

int key_of(const rb_node *n) { return rb_entry(n, item, node)->key; }

bool insert(rb_root *root, item *it)
{
	// link addresses the pointer that will hold the new node, so the root and a child slot are
	// filled the same way.
	rb_node **link = &root->rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		if (it->key < key_of(parent))
			link = &parent->rb_left;
		else if (it->key > key_of(parent))
			link = &parent->rb_right;
		else
			return false;
	}
	// The node must hang in its place before the colours are repaired, since the repair works
	// upwards through its parent.
	rb_link_node(&it->node, parent, link);
	rb_insert_color(&it->node, root);
	return true;
}

// Returns the black height of the subtree, checking order, parent links and
// the colour rules on the way; -1 on any violation.
int check(const rb_node *n, const rb_node *parent, long long lo, long long hi)
{
	if (!n)
		return 1;
	// The bounds cover the whole subtree, not just the parent, and are exclusive, so a repeated
	// key fails as well.
	if (rb_parent(n) != parent || key_of(n) <= lo || key_of(n) >= hi)
		return -1;
	if (rb_is_red(n) && ((n->rb_left && rb_is_red(n->rb_left)) || (n->rb_right && rb_is_red(n->rb_right))))
		return -1;
	int l = check(n->rb_left, n, lo, key_of(n));
	int r = check(n->rb_right, n, key_of(n), hi);
	// Both sides must hold equally many black nodes. An empty side counts as 1, which keeps a
	// valid height above the -1 used for errors.
	if (l < 0 || r < 0 || l != r)
		return -1;
	return l + (rb_is_black(n) ? 1 : 0);
}

void expect_valid(const rb_root *root, const std::set<int> &model)
{
	if (root->rb_node) {
		ASSERT_TRUE(rb_is_black(root->rb_node));
	}
	// The limits lie outside the range of a 32-bit int, so no key can collide with them.
	ASSERT_GT(check(root->rb_node, nullptr, -1LL << 40, 1LL << 40), 0);

	std::vector<int> fwd, back;
	for (rb_node *n = rb_first(root); n; n = rb_next(n))
		fwd.push_back(key_of(n));
	for (rb_node *n = rb_last(root); n; n = rb_prev(n))
		back.insert(back.begin(), key_of(n));
	ASSERT_EQ(fwd, std::vector<int>(model.begin(), model.end()));
	ASSERT_EQ(back, fwd);
}

TEST(RbTree, AscendingInsertStaysBalanced)
{
	rb_root root = RB_ROOT;
	item items[7];
	std::set<int> model;
	// Ascending keys would make a plain search tree a chain, so the tree stays valid only by
	// rebalancing.
	for (int i = 0; i < 7; i++) {
		items[i].key = i + 1;
		ASSERT_TRUE(insert(&root, &items[i]));
		model.insert(i + 1);
		expect_valid(&root, model);
	}
	EXPECT_EQ(rb_next(&items[6].node), nullptr);
	EXPECT_EQ(rb_prev(&items[0].node), nullptr);
}

TEST(RbTree, EmptyTreeAndDetachedNode)
{
	rb_root root = RB_ROOT;
	EXPECT_EQ(rb_first(&root), nullptr);
	EXPECT_EQ(rb_last(&root), nullptr);

	item lone{5, {}};
	RB_CLEAR_NODE(&lone.node);
	EXPECT_TRUE(RB_EMPTY_NODE(&lone.node));
	EXPECT_EQ(rb_next(&lone.node), nullptr);
	EXPECT_EQ(rb_prev(&lone.node), nullptr);
}

TEST(RbTree, EraseOfNodeWithTwoChildrenKeepsOrder)
{
	rb_root root = RB_ROOT;
	item items[15];
	std::set<int> model;
	for (int i = 0; i < 15; i++) {
		items[i].key = i * 10;
		insert(&root, &items[i]);
		model.insert(i * 10);
	}
	item *top = rb_entry(root.rb_node, item, node);
	// Makes sure the erase below really meets a node with two children, the case where another
	// node has to move into its place.
	ASSERT_TRUE(top->node.rb_left && top->node.rb_right);
	rb_erase(&top->node, &root);
	model.erase(top->key);
	expect_valid(&root, model);

	// An inner node with two children that is not the root.
	item *inner = rb_entry(root.rb_node->rb_left, item, node);
	ASSERT_TRUE(inner->node.rb_left && inner->node.rb_right);
	rb_erase(&inner->node, &root);
	model.erase(inner->key);
	expect_valid(&root, model);
}

TEST(RbTree, ReplaceNodeTakesPlaceAndColour)
{
	rb_root root = RB_ROOT;
	item items[10];
	std::set<int> model;
	for (int i = 0; i < 10; i++) {
		items[i].key = i;
		insert(&root, &items[i]);
		model.insert(i);
	}
	// Covers a key from the middle and both ends, 0 and 9, where a stale first or last node would
	// show.
	for (int victim : {3, 0, 9}) {
		auto *sub = new item{victim, {}};
		unsigned long colour = rb_color(&items[victim].node);
		rb_replace_node(&items[victim].node, &sub->node, &root);
		EXPECT_EQ(rb_color(&sub->node), colour);
		expect_valid(&root, model);
		// the victim's neighbours now lead to the substitute
		if (victim > 0)
			EXPECT_EQ(rb_next(&items[victim - 1].node), &sub->node);
		// The original must be back in the tree before sub is freed, or the tree would keep a
		// pointer to released memory.
		rb_replace_node(&sub->node, &items[victim].node, &root);
		delete sub;
	}
	expect_valid(&root, model);
}

TEST(RbTree, RandomisedAgainstOrderedSet)
{
	std::mt19937 rng(12345);
	constexpr int N = 600;
	std::vector<item> pool(N);
	std::vector<bool> linked(N, false);
	rb_root root = RB_ROOT;
	std::set<int> model;

	for (int i = 0; i < N; i++)
		pool[i].key = i * 3;

	for (int step = 0; step < 6000; step++) {
		int i = rng() % N;
		if (!linked[i]) {
			ASSERT_TRUE(insert(&root, &pool[i]));
			model.insert(pool[i].key);
		} else {
			rb_erase(&pool[i].node, &root);
			model.erase(pool[i].key);
		}
		linked[i] = !linked[i];
		// A full check visits the whole tree, so it runs only on every 97th step.
		if (step % 97 == 0)
			expect_valid(&root, model);
	}
	expect_valid(&root, model);

	// Drain everything, validating as the tree shrinks to nothing.
	for (int i = 0; i < N; i++) {
		// Only linked nodes may be erased; the links of the others are stale or were never set by
		// the tree.
		if (!linked[i])
			continue;
		rb_erase(&pool[i].node, &root);
		model.erase(pool[i].key);
		if (i % 13 == 0)
			expect_valid(&root, model);
	}
	EXPECT_EQ(root.rb_node, nullptr);
}

} // namespace
