// The radix tree as tables of operations (inserts, lookups, deletes, tags,
// gang lookups, holes) with the tree's height after each, and a randomised
// run against a std::map; nodes are checked to come back through RCU.
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <vector>
#include "fake_slab.h"
#include "hosted.h"
#include <kavix/radix-tree.h>
#include <kavix/start_kernel.h>
#include <kavix/errno.h>
#include <kavix/notifier.h>

extern "C" {
// Runs rows of tree operations through one interpreter and checks the result of each row, then
// does the same with random operations against a map. Items are made from their index, so a
// pointer found in the tree tells where it belongs. The suite setup runs radix_tree_init once, and
// the notifier it registers is captured for the hot-unplug test. The slab fake counts live nodes:
// after each test the tree must be empty and the preload pool full, or the teardown check fails.
unsigned long __per_cpu_offset[32];
}

// The CPU-hotplug chain as radix_tree_init leaves it.
static struct notifier_block *cpu_nb;
KAPI int register_cpu_notifier(struct notifier_block *nb)
{
	cpu_nb = nb;
	return 0;
}

namespace {

// Index 0 gives 0x100 and index 1 gives 0x104: never null for the small indexes used here, low two
// bits clear, and reversible by subtracting 0x100 and shifting right by two.
void *item(unsigned long i) { return (void *)((i << 2) + 0x100); }

enum Op { INS, LOOK, DEL, TSET, TCLR, TAGGED, GANG, GANGT, HOLE, HEIGHT };
struct Step {
	Op op;
	unsigned long a;
	// For lookups, deletes and tag clears, 1 expects the item of index a and 0 expects null. Tag
	// sets and gang lookups ignore this field.
	long want;                         // result, found flag, height, hole
	std::vector<unsigned long> list{}; // gang lookups: the indexes found
	// For tagged gang lookups this is the tag, and the item limit is then fixed at 64.
	unsigned b = 0;                    // max items, tag, or scan length
};

class RadixTree : public ::testing::Test {
protected:
	static void SetUpTestSuite() { radix_tree_init(); }
	// Each test gets a new fixture object and so an empty root. The atomic mask matters: it lets
	// an insert fall back on the preload pool.
	radix_tree_root root = RADIX_TREE_INIT(GFP_ATOMIC);

	void run(const std::vector<Step> &steps)
	{
		int n = 0;
		for (const Step &s : steps) {
			n++;
			void *res[64];
			switch (s.op) {
			case INS:
				// Tops up the pool before each insert, which also leaves it full for the teardown
				// count.
				ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
				EXPECT_EQ(radix_tree_insert(&root, s.a, item(s.a)), s.want) << "step " << n;
				break;
			case LOOK:
				EXPECT_EQ(radix_tree_lookup(&root, s.a), s.want ? item(s.a) : nullptr) << "step " << n;
				break;
			case DEL:
				EXPECT_EQ(radix_tree_delete(&root, s.a), s.want ? item(s.a) : nullptr) << "step " << n;
				break;
			case TSET:
				EXPECT_EQ(radix_tree_tag_set(&root, s.a, s.b), item(s.a)) << "step " << n;
				break;
			case TCLR:
				EXPECT_EQ(radix_tree_tag_clear(&root, s.a, s.b), s.want ? item(s.a) : nullptr) << "step " << n;
				break;
			case TAGGED:
				EXPECT_EQ(!!radix_tree_tagged(&root, s.b), !!s.want) << "step " << n;
				break;
			case GANG:
			case GANGT: {
				unsigned got = s.op == GANG ? radix_tree_gang_lookup(&root, res, s.a, s.b)
							    : radix_tree_gang_lookup_tag(&root, res, s.a, 64, s.b);
				std::vector<void *> want;
				for (unsigned long i : s.list)
					want.push_back(item(i));
				// Building the vector from the returned count checks number, order and identity of
				// the items at once.
				EXPECT_EQ(std::vector<void *>(res, res + got), want) << "step " << n;
				break;
			}
			case HOLE:
				EXPECT_EQ(radix_tree_next_hole(&root, s.a, s.b), (unsigned long)s.want) << "step " << n;
				break;
			case HEIGHT:
				EXPECT_EQ(root.height, (unsigned)s.want) << "step " << n;
				break;
			}
		}
	}
	void TearDown() override
	{
		// Deleted nodes wait for their RCU callbacks, so these must run first or the nodes would
		// still count as live.
		fakeslab::run_rcu();
		EXPECT_EQ(fakeslab::live(), 6) << "only the preload pool may hold nodes";
	}
};

TEST_F(RadixTree, GrowsShrinksAndRefusesDuplicates)
{
	// Each level adds 6 index bits: height 1 reaches 63, height 2 reaches 4095, and 4096 needs a
	// third level. The full 32-bit index takes six levels. Deleting the high indexes must undo
	// this growth step by step.
	run({
		{INS, 0, 0},
		{HEIGHT, 0, 0}, // index 0 lives in the root itself
		{LOOK, 0, 1},
		{LOOK, 1, 0},
		{INS, 1, 0},
		{HEIGHT, 0, 1},
		{LOOK, 0, 1},
		{INS, 1, -EEXIST},
		{INS, 64, 0},
		{HEIGHT, 0, 2},
		{INS, 4095, 0},
		{HEIGHT, 0, 2},
		{INS, 4096, 0},
		{HEIGHT, 0, 3},
		{LOOK, 4095, 1},
		{LOOK, 4097, 0},
		{LOOK, 0xffffffffUL, 0},
		{DEL, 4096, 1},
		{DEL, 4096, 0},
		{DEL, 64, 1},
		{DEL, 4095, 1},
		{HEIGHT, 0, 1}, // shrinks back to one node
		{DEL, 1, 1},
		{HEIGHT, 0, 0}, // and the item at 0 back into the root
		{LOOK, 0, 1},
		{DEL, 0, 1},
		{LOOK, 0, 0},
		{INS, 0xffffffffUL, 0},
		{HEIGHT, 0, 6},
		{LOOK, 0xffffffffUL, 1},
		{HOLE, 0xffffffffUL, 0, {}, 10}, // the index wraps
		{DEL, 0xffffffffUL, 1},
		{HEIGHT, 0, 0},
	});
	EXPECT_EQ(root.rnode, nullptr);
}

TEST_F(RadixTree, TagsAreSummarisedUpTheTree)
{
	// Tag 0 goes on 300 and 70000 and tag 1 on 3 alone, so the two tags must be tracked apart.
	// Once 300 is cleared and 70000 deleted, no item is left with tag 0.
	run({
		{INS, 3, 0},
		{INS, 300, 0},
		{INS, 70000, 0},
		{TAGGED, 0, 0, {}, 0},
		{GANGT, 0, 0, {}, 0}, // nothing tagged: no walk needed
		{TSET, 300, 0, {}, 0},
		{TSET, 70000, 0, {}, 0},
		{TSET, 3, 0, {}, 1},
		{TAGGED, 0, 1, {}, 0},
		{TAGGED, 0, 1, {}, 1},
		{GANGT, 0, 0, {300, 70000}, 0},
		{GANGT, 301, 0, {70000}, 0},
		{GANGT, 0, 0, {3}, 1},
		{TCLR, 300, 1, {}, 0},
		{TCLR, 300, 1, {}, 0}, // already clear: still returns the item
		{TCLR, 301, 0, {}, 0},
		{TAGGED, 0, 1, {}, 0},
		{DEL, 70000, 1}, // deleting clears its tags
		{TAGGED, 0, 0, {}, 0},
		{GANGT, 0, 0, {}, 0},
		{DEL, 3, 1},
		{TAGGED, 0, 0, {}, 1},
		{DEL, 300, 1},
	});
}

TEST_F(RadixTree, GangLookupAndHoles)
{
	std::vector<Step> steps;
	// The indexes sit on both sides of node borders: 63 and 64 fall in different leaves, and
	// 262144 is 64 cubed, the first index to need a fourth level.
	for (unsigned long i : {5, 6, 7, 63, 64, 200, 5000, 262143, 262144})
		steps.push_back({INS, i, 0});
	// From 5 the run 5, 6, 7 ends at the hole 8. With a scan length of 2 the answer is 5 + 2 = 7,
	// even though 7 is occupied.
	steps.insert(steps.end(), {
					  {GANG, 0, 0, {5, 6, 7, 63, 64, 200, 5000, 262143, 262144}, 64},
					  {GANG, 6, 0, {6, 7, 63}, 3},
					  {GANG, 201, 0, {5000, 262143, 262144}, 64},
					  {GANG, 262145, 0, {}, 64},
					  {HOLE, 5, 8, {}, 100},
					  {HOLE, 5, 7, {}, 2}, // gives up after the scan length
					  {HOLE, 8, 8, {}, 100},
				  });
	for (unsigned long i : {5, 6, 7, 63, 64, 200, 5000, 262143, 262144})
		steps.push_back({DEL, i, 1});
	run(steps);

	radix_tree_root single = RADIX_TREE_INIT(GFP_ATOMIC);
	// Index 0 is held in the root without a node, so no preload is needed; a search from 1 must
	// not report it.
	ASSERT_EQ(radix_tree_insert(&single, 0, item(0)), 0);
	void *res[4];
	EXPECT_EQ(radix_tree_gang_lookup(&single, res, 0, 4), 1u);
	EXPECT_EQ(radix_tree_gang_lookup(&single, res, 1, 4), 0u);
	radix_tree_delete(&single, 0);
}

TEST_F(RadixTree, AtomicInsertsFallBackOnThePreloadPool)
{
	ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
	// 0x123456 has 21 significant bits and so needs four levels. Three allocations fail and the
	// fourth succeeds.
	fakeslab::fail_next(3);
	EXPECT_EQ(radix_tree_insert(&root, 0x123456, item(0x123456)), 0) << "three nodes taken from the pool";
	fakeslab::fail_next(0);
	EXPECT_EQ(radix_tree_lookup(&root, 0x123456), item(0x123456));
	EXPECT_EQ(radix_tree_delete(&root, 0x123456), item(0x123456));
	// Refills the pool after the nodes taken above, as the teardown check expects.
	ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);

	radix_tree_root sleeping = RADIX_TREE_INIT(GFP_KERNEL);
	fakeslab::fail_next(1);
	EXPECT_EQ(radix_tree_insert(&sleeping, 70, item(70)), -ENOMEM) << "a sleeping mask does not use the pool";
	fakeslab::fail_next(0);
	EXPECT_EQ(radix_tree_lookup(&sleeping, 70), nullptr);
}

TEST_F(RadixTree, ADeadProcessorsPreloadedNodesGoBackToTheCache)
{
	ASSERT_NE(cpu_nb, nullptr) << "radix_tree_init registers for CPU hot-unplug";
	// The pool outlives a single test, so it is expected to be full here before this test makes
	// any preload call.
	ASSERT_EQ(fakeslab::live(), 6);
	EXPECT_EQ(cpu_nb->notifier_call(cpu_nb, CPU_DOWN_PREPARE, (void *)0), NOTIFY_OK);
	EXPECT_EQ(fakeslab::live(), 6) << "only a dead processor gives its pool back";
	EXPECT_EQ(cpu_nb->notifier_call(cpu_nb, CPU_DEAD, (void *)0), NOTIFY_OK);
	// The count drops without running RCU callbacks, since pooled nodes were never visible in a
	// tree.
	EXPECT_EQ(fakeslab::live(), 0);
	ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0); // back to a full pool
}

TEST_F(RadixTree, RandomOperationsMatchAMap)
{
	std::map<unsigned long, bool> model; // index -> tag 0
	std::mt19937 rng(106);
	// Mixes a dense range, where indexes repeat often, with wider ones that make tall, sparse
	// trees.
	auto pick = [&] {
		switch (rng() % 3) {
		case 0:
			return (unsigned long)(rng() % 200);
		case 1:
			return (unsigned long)(rng() % 300000);
		default:
			return (unsigned long)(rng() % (1u << 29)); // item() stays invertible
		}
	};
	for (int i = 0; i < 20000; i++) {
		unsigned long idx = pick();
		switch (rng() % 4) {
		case 0:
		case 1:
			ASSERT_EQ(radix_tree_preload(GFP_KERNEL), 0);
			ASSERT_EQ(radix_tree_insert(&root, idx, item(idx)), model.count(idx) ? -EEXIST : 0);
			// emplace leaves an existing entry alone, so a refused duplicate keeps its tag in the
			// model as it must in the tree.
			model.emplace(idx, false);
			break;
		case 2:
			ASSERT_EQ(radix_tree_delete(&root, idx), model.count(idx) ? item(idx) : nullptr);
			model.erase(idx);
			break;
		case 3:
			if (!model.empty()) {
				// Takes the first stored index at or above idx and wraps to the lowest, so a
				// present item gets tagged.
				auto it = model.lower_bound(idx);
				if (it == model.end())
					it = model.begin();
				radix_tree_tag_set(&root, it->first, 0);
				it->second = true;
			}
			break;
		}
	}
	void *res[64];
	unsigned long first = 0;
	std::vector<void *> all, want;
	for (;;) {
		unsigned n = radix_tree_gang_lookup(&root, res, first, 64);
		all.insert(all.end(), res, res + n);
		if (n < 64)
			break;
		// Recovers the last index from its item and continues one past it. A last item of 0x104
		// means index 1, so the next search starts at 2. A full batch always leads to another
		// lookup, which may return nothing.
		first = (((unsigned long)res[63] - 0x100) >> 2) + 1;
	}
	for (auto &[idx, tagged] : model)
		want.push_back(item(idx));
	EXPECT_EQ(all, want);
	std::vector<void *> tagged_all, tagged_want;
	first = 0;
	for (;;) {
		unsigned n = radix_tree_gang_lookup_tag(&root, res, first, 64, 0);
		tagged_all.insert(tagged_all.end(), res, res + n);
		if (n < 64)
			break;
		first = (((unsigned long)res[63] - 0x100) >> 2) + 1;
	}
	for (auto &[idx, tagged] : model)
		if (tagged)
			tagged_want.push_back(item(idx));
	EXPECT_EQ(tagged_all, tagged_want);
	for (auto &[idx, tagged] : model)
		ASSERT_EQ(radix_tree_delete(&root, idx), item(idx));
	EXPECT_EQ(root.rnode, nullptr);
	EXPECT_EQ(root.height, 0u);
}

} // namespace
