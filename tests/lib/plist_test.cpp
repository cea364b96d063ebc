// Priority-sorted lists: ascending order, first-in first-out within one
// priority, and the priority list's one-entry-per-priority shape.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "fake_printk.h"
// Builds priority lists from stack and pool nodes and compares them with the expected order. Two
// helpers flatten a list, one over all nodes and one over the nodes linked in the priority list,
// and a third checks that the two views agree. The tests change a list, then compare these vectors
// with literal results or with a sorted model. Warnings are read from the shared log string, which
// outlives a single test, so a test clears it before relying on its content.
static std::string &logged = printk_log();


#include "hosted.h"
#include <kavix/plist.h>
#include "stubs.h"

namespace {

std::vector<plist_node *> nodes_of(plist_head *head)
{
	std::vector<plist_node *> out;
	plist_node *pos;
	plist_for_each(pos, head) out.push_back(pos);
	return out;
}

std::vector<plist_node *> prio_heads_of(plist_head *head)
{
	std::vector<plist_node *> out;
	plist_node *pos;
	list_for_each_entry(pos, &head->prio_list, prio_list) out.push_back(pos);
	return out;
}

// The priority list must hold exactly the first node of each priority run.
void expect_consistent(plist_head *head)
{
	// A node starts a run when it is the first of all or its priority differs from the one before;
	// any other node must have an empty prio_list link. For priorities 1, 3, 5, 5 the first three
	// nodes are collected.
	std::vector<plist_node *> firsts;
	int last = 0;
	bool any = false;
	for (plist_node *n : nodes_of(head)) {
		if (any)
			ASSERT_LE(last, n->prio);
		if (!any || n->prio != last)
			firsts.push_back(n);
		else
			ASSERT_TRUE(list_empty(&n->prio_list));
		last = n->prio;
		any = true;
	}
	ASSERT_EQ(prio_heads_of(head), firsts);
}

TEST(Plist, OrderAndHandOverOnDelete)
{
	plist_head head;
	plist_head_init(&head);
	plist_node a, b, c, d;
	plist_node_init(&a, 5);
	plist_node_init(&b, 1);
	plist_node_init(&c, 5);
	plist_node_init(&d, 3);
	for (plist_node *n : {&a, &b, &c, &d})
		plist_add(n, &head);

	EXPECT_EQ(nodes_of(&head), (std::vector<plist_node *>{&b, &d, &a, &c}));
	EXPECT_EQ(prio_heads_of(&head), (std::vector<plist_node *>{&b, &d, &a}));
	EXPECT_EQ(plist_first(&head), &b);
	EXPECT_EQ(plist_last(&head), &c);

	// a and c share priority 5 and only a is on the priority list, so removing a must put c there
	// in its place.
	plist_del(&a, &head);
	EXPECT_EQ(prio_heads_of(&head), (std::vector<plist_node *>{&b, &d, &c}));
	EXPECT_TRUE(plist_node_empty(&a));
	expect_consistent(&head);

	// Deleting the last node of the list, which heads its own priority.
	plist_del(&c, &head);
	EXPECT_EQ(nodes_of(&head), (std::vector<plist_node *>{&b, &d}));
	expect_consistent(&head);
	plist_del(&b, &head);
	plist_del(&d, &head);
	EXPECT_TRUE(plist_head_empty(&head));
	EXPECT_TRUE(list_empty(&head.prio_list));
	EXPECT_TRUE(logged.empty());
}

TEST(Plist, AddingALinkedNodeWarns)
{
	plist_head head;
	plist_head_init(&head);
	plist_node a;
	plist_node_init(&a, 2);
	plist_add(&a, &head);
	logged.clear();

	plist_head other;
	plist_head_init(&other);
	plist_del(&a, &head);
	plist_add(&a, &other);
	EXPECT_TRUE(logged.empty()) << "a removed node is clean again";

	plist_node b;
	plist_node_init(&b, 1);
	// Both links point away from b itself, so its list head no longer reads as empty, though no
	// list holds b.
	b.node_list.next = b.node_list.prev = &a.node_list; // looks linked
	plist_add(&b, &other);
	EXPECT_EQ(logged.rfind("WARNING: at ", 0), 0u) << logged;
	EXPECT_NE(logged.find(" plist_add()\n"), std::string::npos) << logged;
	EXPECT_EQ(stubs::dump_stack_calls, 1);
}

TEST(Plist, RandomisedAgainstStableSort)
{
	std::mt19937 rng(99);
	constexpr int N = 200;
	std::vector<plist_node> pool(N);
	std::vector<bool> linked(N, false);
	std::vector<plist_node *> model; // stable by insertion within a priority
	plist_head head;
	plist_head_init(&head);

	for (int step = 0; step < 3000; step++) {
		int i = rng() % N;
		if (!linked[i]) {
			// The cast comes before the subtraction to keep it signed; priorities run from -6 to
			// 5, few enough for 200 nodes to share them often.
			plist_node_init(&pool[i], int(rng() % 12) - 6);
			plist_add(&pool[i], &head);
			auto at = model.begin();
			// Stepping past equal priorities puts the new node behind its peers: adding 3 to 1, 3,
			// 3, 5 lands just before the 5.
			while (at != model.end() && (*at)->prio <= pool[i].prio)
				++at;
			model.insert(at, &pool[i]);
		} else {
			plist_del(&pool[i], &head);
			model.erase(std::find(model.begin(), model.end(), &pool[i]));
		}
		linked[i] = !linked[i];
		ASSERT_EQ(nodes_of(&head), model);
		if (step % 20 == 0)
			expect_consistent(&head);
	}
}

} // namespace
