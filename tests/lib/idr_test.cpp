// idr and ida as tables of operations against the expected ids, heights and
// results, plus a randomised run checked against a std::map.
#include <gtest/gtest.h>
#include <map>
#include <random>
#include "fake_slab.h"
#include "fake_printk.h"
#include "hosted.h"
#include <kavix/idr.h>
#include <kavix/errno.h>
#include <kavix/err.h>


namespace {

// Id 0 maps to 0x1000 and id 1 to 0x1008, so a stored pointer for id 0 differs from the nullptr
// that a failed idr_find returns.
void *tag(int id) { return (void *)(long)(id * 8 + 0x1000); }

enum Op { GET, GET_ABOVE, REMOVE, FIND, REPLACE, HEIGHT };
struct Step {
	Op op;
	int arg;
	// For GET and GET_ABOVE a negative value is the expected error code; for FIND it is only a
	// flag, non-zero when tag(arg) must be found.
	int want; // id, result, or height
	bool pre_get = true;
};

// The tree keeps its state between calls, so a test can run a second table on the same idr. A
// failing ASSERT leaves only this function, not the calling test.
void run(idr &r, const std::vector<Step> &steps)
{
	int line = 0;
	for (const Step &s : steps) {
		line++;
		int id = -1, rc;
		switch (s.op) {
		case GET:
		case GET_ABOVE:
			if (s.pre_get)
				ASSERT_TRUE(idr_pre_get(&r, GFP_KERNEL));
			// The entry goes in with a null pointer because its tag depends on the id, which is
			// known only after the call; idr_replace then stores it.
			rc = s.op == GET ? idr_get_new(&r, nullptr, &id) : idr_get_new_above(&r, nullptr, s.arg, &id);
			if (s.want < 0) {
				EXPECT_EQ(rc, s.want) << "step " << line;
			} else {
				ASSERT_EQ(rc, 0) << "step " << line;
				EXPECT_EQ(id, s.want) << "step " << line;
				idr_replace(&r, tag(id), id);
			}
			break;
		case REMOVE:
			idr_remove(&r, s.arg);
			break;
		case FIND:
			EXPECT_EQ(idr_find(&r, s.arg), s.want ? tag(s.arg) : nullptr) << "step " << line;
			break;
		case REPLACE:
			// Only failing replacements can be listed, as the result is compared with an encoded
			// error and a success would hand back the old pointer.
			EXPECT_EQ(idr_replace(&r, tag(0), s.arg), ERR_PTR(s.want)) << "step " << line;
			break;
		case HEIGHT:
			EXPECT_EQ(r.layers, s.want) << "step " << line;
			break;
		}
	}
}

TEST(Idr, GrowsAndShrinksAsTheSpecifiedTable)
{
	idr r;
	idr_init(&r);
	std::vector<Step> steps = {
		{GET, 0, -EAGAIN, false}, // no spare layers yet
		{GET, 0, 0},
		{HEIGHT, 0, 1},
		{FIND, 0, 1},
		{FIND, 32, 0}, // beyond the height
		{REPLACE, 1, -ENOENT},
		{REPLACE, 40, -EINVAL},
	};
	// Ids 1 to 31 fill the single 32-slot layer, so the next GET must add a level.
	for (int i = 1; i < 32; i++)
		steps.push_back({GET, 0, i});
	// Each level multiplies the range by 32: two levels reach id 1023, enough for 1001, while (1
	// << 30) - 1 is the last id of six levels.
	steps.insert(steps.end(), {
					  {HEIGHT, 0, 1},
					  {GET, 0, 32}, // the root gains a level
					  {HEIGHT, 0, 2},
					  {FIND, 32, 1},
					  {REMOVE, 32, 0},
					  {HEIGHT, 0, 1}, // and loses it again
					  {REMOVE, 5, 0},
					  {GET, 0, 5}, // the lowest free id
					  {GET_ABOVE, 1000, 1000},
					  {HEIGHT, 0, 2},
					  {GET_ABOVE, 999, 999},
					  {GET_ABOVE, 999, 1001},
					  {FIND, 1001, 1},
					  {FIND, 1002, 0},
					  {GET_ABOVE, (1 << 30) - 1, (1 << 30) - 1},
					  {HEIGHT, 0, 6},
					  {GET_ABOVE, (1 << 30) - 1, -ENOSPC},
					  {FIND, (1 << 30) - 1, 1},
					  {FIND, -1, 0}, // masked to 31 bits, beyond the tree
				  });
	run(r, steps);
	idr_remove_all(&r);
	EXPECT_EQ(r.top, nullptr);
	EXPECT_EQ(r.layers, 0);
	idr_destroy(&r);
	EXPECT_EQ(fakeslab::live(), 0);
}

TEST(Idr, StartAboveGrowsAnEmptyTree)
{
	idr r;
	idr_init(&r);
	// Starting at 33 needs two levels at once, yet a plain GET afterwards still returns 0, the
	// lowest free id.
	run(r, {{GET_ABOVE, 33, 33}, {HEIGHT, 0, 2}, {GET, 0, 0}, {REMOVE, 33, 0}, {REMOVE, 0, 0}, {HEIGHT, 0, 0}});
	idr_destroy(&r);
	EXPECT_EQ(fakeslab::live(), 0);
}

TEST(Idr, RemovingAnUnallocatedIdWarnsAndChangesNothing)
{
	idr r;
	idr_init(&r);
	run(r, {{GET, 0, 0}, {GET, 0, 1}, {REMOVE, 1, 0}});
	printk_log().clear();
	idr_remove(&r, 1);
	EXPECT_EQ(printk_log(), "idr_remove called for id=1 which is not allocated.\n");
	// Id 5000 lies beyond the one-level tree, whereas id 1 was an empty slot inside it.
	idr_remove(&r, 5000);
	EXPECT_NE(printk_log().find("id=5000"), std::string::npos);
	run(r, {{FIND, 0, 1}, {GET, 0, 1}});
	idr_remove_all(&r);
	idr_destroy(&r);
}

TEST(Idr, ForEachVisitsInIdOrderAndStopsOnNonZero)
{
	idr r;
	idr_init(&r);
	for (int id : {70, 3, 2000, 31}) {
		int got;
		ASSERT_TRUE(idr_pre_get(&r, GFP_KERNEL));
		ASSERT_EQ(idr_get_new_above(&r, tag(id), id, &got), 0);
		ASSERT_EQ(got, id);
	}
	std::vector<int> seen;
	// The lambda captures nothing so that it converts to a plain function pointer; the vector
	// travels through data. A wrong pointer returns -1, which would end the walk early and fail
	// the check for 7.
	auto collect = [](int id, void *p, void *data) {
		static_cast<std::vector<int> *>(data)->push_back(id);
		return p == tag(id) ? (id == 70 ? 7 : 0) : -1;
	};
	EXPECT_EQ(idr_for_each(&r, collect, &seen), 7);
	EXPECT_EQ(seen, (std::vector<int>{3, 31, 70}));
	idr_remove_all(&r);
	idr_destroy(&r);
	EXPECT_EQ(fakeslab::live(), 0);
}

TEST(Idr, RandomOperationsMatchAMap)
{
	idr r;
	idr_init(&r);
	std::map<int, void *> model;
	std::mt19937 rng(105);
	for (int i = 0; i < 20000; i++) {
		// About two thirds of the starts fall below 300, which makes collisions frequent; the rest
		// spread up to 39999 and force deeper trees.
		int start = rng() % 3 ? (int)(rng() % 300) : (int)(rng() % 40000);
		if (rng() % 3 == 0 && !model.empty()) {
			// Removes the first allocated id at or above start, wrapping to the smallest when
			// there is none.
			auto it = model.lower_bound(start);
			if (it == model.end())
				it = model.begin();
			idr_remove(&r, it->first);
			model.erase(it);
			continue;
		}
		ASSERT_TRUE(idr_pre_get(&r, GFP_KERNEL));
		int id;
		ASSERT_EQ(idr_get_new_above(&r, tag(start), start, &id), 0);
		// With 5 and 6 taken, a start of 5 must yield 7.
		int want = start;
		while (model.count(want))
			want++;
		ASSERT_EQ(id, want);
		model[id] = tag(start);
	}
	for (int probe = 0; probe < 41000; probe += 7)
		ASSERT_EQ(idr_find(&r, probe), model.count(probe) ? model[probe] : nullptr) << probe;
	// Removing the ids one by one, without idr_remove_all, must by itself bring the tree down to a
	// null top.
	for (auto &[id, p] : model)
		idr_remove(&r, id);
	EXPECT_EQ(r.top, nullptr);
	idr_destroy(&r);
	EXPECT_EQ(fakeslab::live(), 0);
}

TEST(Ida, ChunksOf992)
{
	ida a;
	ida_init(&a);
	int id;
	EXPECT_EQ(ida_get_new(&a, &id), -EAGAIN) << "no spare layer or chunk";
	ASSERT_TRUE(ida_pre_get(&a, GFP_KERNEL));
	// Id 1000 is offset 8 in the second chunk of 992, so the first chunk stays empty for the loop
	// below.
	ASSERT_EQ(ida_get_new_above(&a, 1000, &id), 0);
	EXPECT_EQ(id, 1000);
	for (int i = 0; i < 992; i++) {
		ASSERT_TRUE(ida_pre_get(&a, GFP_KERNEL));
		ASSERT_EQ(ida_get_new(&a, &id), 0);
		ASSERT_EQ(id, i);
	}
	ASSERT_TRUE(ida_pre_get(&a, GFP_KERNEL));
	ASSERT_EQ(ida_get_new(&a, &id), 0);
	EXPECT_EQ(id, 992) << "the first chunk is full";
	ASSERT_TRUE(ida_pre_get(&a, GFP_KERNEL));
	ASSERT_EQ(ida_get_new(&a, &id), 0);
	EXPECT_EQ(id, 993);

	ida_remove(&a, 500);
	ASSERT_TRUE(ida_pre_get(&a, GFP_KERNEL));
	ASSERT_EQ(ida_get_new(&a, &id), 0);
	EXPECT_EQ(id, 500);

	printk_log().clear();
	ida_remove(&a, 5000);
	// Id 995 belongs to the existing second chunk but is not set there; 5000 falls in a chunk that
	// was never created.
	ida_remove(&a, 995);
	EXPECT_EQ(printk_log(), "<4>ida_remove called for id=5000 which is not allocated.\n"
				"<4>ida_remove called for id=995 which is not allocated.\n");
	for (int i = 0; i <= 993; i++)
		ida_remove(&a, i);
	// The last id left, so the top becomes null only after this call.
	ida_remove(&a, 1000);
	EXPECT_EQ(a.idr.top, nullptr);
	ida_destroy(&a);
	EXPECT_EQ(fakeslab::live(), 0);
}

} // namespace
