// klists: iteration while the node under an iterator is deleted, early exit
// of an iterator on a deleted node, and the get/put callbacks' counts.
// Single-threaded: the interleavings are played out step by step, and a
// removal that would have to wait is seen as a completion not yet signalled.
#include <gtest/gtest.h>
#include <vector>
#include "hosted.h"
#include <kavix/klist.h>

extern "C" {
void complete(struct completion *x) { x->done++; }
void wait_for_completion(struct completion *x)
{
	// Nobody else can signal it here: a wait on an unsignalled completion
	// would hang the kernel.
	ASSERT_GT(x->done, 0u) << "klist_remove would wait forever";
	x->done--;
}
}

namespace {

struct Item {
	int id;
	struct klist_node node;
};

int gets, puts;
std::vector<int> put_ids;
void on_get(struct klist_node *) { gets++; }
void on_put(struct klist_node *n) { puts++, put_ids.push_back(container_of(n, Item, node)->id); }

class KlistTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		gets = puts = 0;
		put_ids.clear();
		klist_init(&list, on_get, on_put);
		for (int i = 0; i < 4; i++) {
			items[i].id = i;
			klist_add_tail(&items[i].node, &list);
		}
	}
	std::vector<int> walk()
	{
		std::vector<int> ids;
		struct klist_iter it;
		klist_iter_init(&list, &it);
		while (struct klist_node *n = klist_next(&it))
			ids.push_back(container_of(n, Item, node)->id);
		klist_iter_exit(&it);
		return ids;
	}
	struct klist list;
	Item items[4];
};

TEST_F(KlistTest, DeletingTheCurrentNodeKeepsTheWalkGoing)
{
	EXPECT_EQ(gets, 4);
	struct klist_iter it;
	klist_iter_init(&list, &it);
	ASSERT_EQ(klist_next(&it), &items[0].node);
	ASSERT_EQ(klist_next(&it), &items[1].node);
	// Deleted under the iterator: still linked, still seen by other walks.
	klist_del(&items[1].node);
	EXPECT_TRUE(klist_node_attached(&items[1].node));
	EXPECT_EQ(puts, 0);
	EXPECT_EQ(walk(), (std::vector<int>{0, 1, 2, 3}));
	// Moving on unlinks it and calls put once; the walk goes on correctly.
	ASSERT_EQ(klist_next(&it), &items[2].node);
	EXPECT_FALSE(klist_node_attached(&items[1].node));
	EXPECT_EQ(put_ids, (std::vector<int>{1}));
	EXPECT_EQ(items[1].node.n_removed.done, 1u) << "a remover waiting on it is let go";
	ASSERT_EQ(klist_next(&it), &items[3].node);
	EXPECT_EQ(klist_next(&it), nullptr);
	klist_iter_exit(&it);
	EXPECT_EQ(walk(), (std::vector<int>{0, 2, 3}));
}

TEST_F(KlistTest, ExitOnADeletedNodeReleasesIt)
{
	struct klist_iter it;
	klist_iter_init_node(&list, &it, &items[2].node);
	klist_del(&items[2].node);
	EXPECT_TRUE(klist_node_attached(&items[2].node));
	EXPECT_EQ(items[2].node.n_removed.done, 0u) << "klist_remove would still be waiting";
	klist_iter_exit(&it);
	EXPECT_FALSE(klist_node_attached(&items[2].node));
	EXPECT_EQ(put_ids, (std::vector<int>{2}));
	// With no walker on it a removal returns at once.
	klist_remove(&items[0].node);
	EXPECT_EQ(put_ids, (std::vector<int>{2, 0}));
	EXPECT_EQ(walk(), (std::vector<int>{1, 3}));
}

TEST_F(KlistTest, EmptyListAndHeadInsertion)
{
	struct klist empty;
	klist_init(&empty, nullptr, nullptr);
	struct klist_iter it;
	klist_iter_init(&empty, &it);
	EXPECT_EQ(klist_next(&it), nullptr);
	klist_iter_exit(&it);
	Item front{9, {}};
	klist_add_head(&front.node, &list);
	EXPECT_EQ(walk(), (std::vector<int>{9, 0, 1, 2, 3}));
	for (auto &i : items)
		klist_del(&i.node);
	klist_del(&front.node);
	EXPECT_EQ(walk(), (std::vector<int>{}));
	EXPECT_EQ(puts, 5);
}

} // namespace
