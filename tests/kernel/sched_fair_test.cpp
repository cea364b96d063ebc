// The fair class's entity level: weighted deltas, periods and slices, the
// timeline order, placement of new and waking entities, tick and wake-up
// preemption, yield, and a small simulated CPU that checks the CPU shares.
#include <gtest/gtest.h>
#include <cstdint>
#include <functional>
#include <vector>

#include "hosted.h"
#include <kavix/sched_fair.h>

namespace {

constexpr u64 MS = 1000000;

struct FairQueue : ::testing::Test {
	cfs_rq q;
	std::vector<sched_entity> se;
	u64 now = 1000 * MS;

	void SetUp() override
	{
		sysctl_sched_latency = 20000000;
		sysctl_sched_wakeup_granularity = 10000000;
		sysctl_sched_compat_yield = 0;
		init_cfs_rq(&q);
	}

	// Entities with the given nice levels, all queued as if they had just
	// been running (virtual runtime at the floor).
	void make(std::initializer_list<int> nices)
	{
		se.assign(nices.size(), sched_entity{});
		int i = 0;
		for (int nice : nices) {
			se[i].load = {prio_to_weight[nice + 20], prio_to_wmult[nice + 20]};
			se[i].queue = &q;
			se[i].virtual_runtime = q.min_virtual_runtime;
			enqueue_entity(&q, &se[i], 0, now);
			i++;
		}
	}

	// Runs the queue for total ns with a 1 ms tick, switching as the class
	// asks; returns how often the CPU switched.
	int run(u64 total)
	{
		int switches = 0;
		sched_entity *curr = pick_next_entity(&q, now);
		for (u64 t = 0; t < total; t += MS) {
			u64 floor = q.min_virtual_runtime;
			now += MS;
			if (entity_tick(&q, curr, now)) {
				put_prev_entity(&q, curr, now);
				curr = pick_next_entity(&q, now);
				switches++;
			}
			EXPECT_GE((int64_t)(q.min_virtual_runtime - floor), 0) << "the floor moved back";
		}
		put_prev_entity(&q, curr, now);
		return switches;
	}

	std::vector<sched_entity *> timeline_order()
	{
		std::vector<sched_entity *> v;
		for (rb_node *n = rb_first(&q.timeline); n; n = rb_next(n))
			v.push_back(rb_entry(n, sched_entity, tree_node));
		return v;
	}
};

TEST(CalcDeltaMine, ScalesByWeightRatioAndCaches)
{
	struct {
		unsigned long delta, weight, lw;
	} cases[] = {
		{1000000, 1024, 1024}, {1000000, 1024, 335},  {1000000, 1024, 88761},
		{1000000, 1024, 15},   {3000000, 1024, 2},    {10000000, 1024, 3121},
		{7, 1024, 1277},       {4000000, 335, 1024},
	};
	for (auto &c : cases) {
		load_weight lw = {c.lw, 0};
		double exact = (double)c.delta * c.weight / c.lw;
		unsigned long got = calc_delta_mine(c.delta, c.weight, &lw);
		EXPECT_NEAR((double)got, exact, exact * 1e-6 + 1) << c.delta << "*" << c.weight << "/" << c.lw;
		EXPECT_NE(lw.inverse_weight, 0u) << "the inverse is cached";
	}
	// The lazily made inverse agrees with the table.
	load_weight lw = {prio_to_weight[25], 0};
	calc_delta_mine(1, 1024, &lw);
	EXPECT_NEAR((double)lw.inverse_weight, (double)prio_to_wmult[25], 1.0);
}

TEST(CalcDeltaMine, NeverAboveLongMax)
{
	load_weight light = {2, 0};
	EXPECT_EQ(calc_delta_mine(0xFFFFFFFFUL, 1024, &light), 0x7FFFFFFFUL);
	EXPECT_EQ(calc_delta_mine(0x7FFFFFFFUL, 88761, &light), 0x7FFFFFFFUL);
	load_weight heavy = {88761, 0};
	EXPECT_LT(calc_delta_mine(0xFFFFFFFFUL, 1024, &heavy), 0x7FFFFFFFUL);
}

// The charge's and the preemption test's weighing with the multiplier
// fixed at NICE_0_LOAD gives calc_delta_mine's result exactly, on both sides
// of the 2^22 split and at the clamp.
TEST(CalcDeltaMine, FixedNiceZeroMultiplierGivesTheSameResult)
{
	const unsigned long deltas[] = {0,          1,          7,          1000,       (1UL << 22) - 1, 1UL << 22,
					(1UL << 22) + 1, 4000000, 10000000, 123456789,  0x7FFFFFFFUL, 0xFFFFFFDFUL,
					0xFFFFFFE0UL, 0xFFFFFFFFUL};
	std::vector<unsigned long> weights(std::begin(prio_to_weight), std::end(prio_to_weight));
	weights.insert(weights.end(), {2, 3, 1023, 1025, 2048, 177522});
	for (unsigned long w : weights)
		for (unsigned long d : deltas) {
			load_weight a = {w, 0}, b = {w, 0};
			EXPECT_EQ(cfs::calc_delta_nice0(d, &a), calc_delta_mine(d, NICE_0_LOAD, &b)) << d << "/" << w;
			EXPECT_EQ(a.inverse_weight, b.inverse_weight);
		}
}

TEST(SchedPeriod, StretchesBeyondFiveEntities)
{
	sysctl_sched_latency = 20000000;
	EXPECT_EQ(__sched_period(1), 20 * MS);
	EXPECT_EQ(__sched_period(5), 20 * MS);
	EXPECT_EQ(__sched_period(6), 24 * MS);
	EXPECT_EQ(__sched_period(10), 40 * MS);
	// One virtual slice on two nice-0 entities is half the period.
	EXPECT_EQ(__sched_vslice(2048, 2), 10 * MS);
}

// Power-of-two queue weights take a shift instead of the division: both
// must give the quotient, rounded down, on periods of every length.
TEST(SchedVslice, QuotientForEveryQueueWeight)
{
	const unsigned long weights[] = {1, 2, 3, 512, 1024, 1025, 1359, 2048, 3072, 4096, 1UL << 20, 177522 * 2, 0x80000000UL};
	// Both sides of the latency period's length (5 entities), and a latency
	// whose low bits a shift drops.
	for (unsigned int latency : {20000000U, 20000003U}) {
		sysctl_sched_latency = latency;
		for (unsigned long n : {1UL, 2UL, 5UL, 6UL, 7UL, 1000UL})
			for (unsigned long w : weights) {
				u64 expected = __sched_period(n) * NICE_0_LOAD / w;
				EXPECT_EQ(__sched_vslice(w, n), expected) << latency << " " << w << " " << n;
			}
	}
	sysctl_sched_latency = 20000003;
	EXPECT_EQ(__sched_vslice(4096, 2), 20000003ULL * 1024 / 4096);
	sysctl_sched_latency = 20000000;
}

TEST(SchedInitGranularity, ScalesWithLogOfCpus)
{
	struct {
		unsigned cpus;
		unsigned latency, gran;
	} cases[] = {{1, 20000000, 10000000}, {2, 40000000, 20000000}, {4, 60000000, 30000000},
		     {32, 120000000, 60000000}, {1024, 200000000, 110000000}};
	for (auto &c : cases) {
		sysctl_sched_latency = 20000000;
		sysctl_sched_wakeup_granularity = 10000000;
		sched_init_granularity(c.cpus);
		EXPECT_EQ(sysctl_sched_latency, c.latency) << c.cpus;
		EXPECT_EQ(sysctl_sched_wakeup_granularity, c.gran) << c.cpus;
	}
	sysctl_sched_latency = 20000000;
	sysctl_sched_wakeup_granularity = 10000000;
}

TEST_F(FairQueue, TwoEqualTasksShareTheCpuInTenMsSlices)
{
	make({0, 0});
	EXPECT_EQ(sched_slice(&q, &se[0]), 10 * MS);
	int switches = run(1000 * MS);
	EXPECT_NEAR((double)se[0].total_runtime, 500.0 * MS, 11.0 * MS);
	EXPECT_NEAR((double)se[1].total_runtime, 500.0 * MS, 11.0 * MS);
	EXPECT_NEAR(switches, 1000 / 11, 10) << "each runs about one 10 ms slice at a time";
}

TEST_F(FairQueue, SixTasksGetFourMsOfA24MsPeriod)
{
	make({0, 0, 0, 0, 0, 0});
	EXPECT_EQ(sched_slice(&q, &se[0]), 4 * MS);
	run(1200 * MS);
	for (auto &e : se)
		EXPECT_NEAR((double)e.total_runtime, 200.0 * MS, 6.0 * MS);
}

TEST_F(FairQueue, NiceNineteenAgainstNiceZeroGetsItsWeightShare)
{
	make({0, 19});
	run(10000 * MS);
	double share = (double)se[1].total_runtime / (se[0].total_runtime + se[1].total_runtime);
	EXPECT_NEAR(share, 15.0 / 1039.0, 0.005);
}

TEST_F(FairQueue, FloorWrapsThroughZeroWithoutOrderingFaults)
{
	EXPECT_EQ(q.min_virtual_runtime, 0xFFFFFFFFFFF00000ULL);
	make({0, 0, 5});
	run(50 * MS);
	EXPECT_LT(q.min_virtual_runtime, 100 * MS) << "the floor wrapped through zero";
	// The timeline is still ordered by virtual runtime across the wrap.
	auto order = timeline_order();
	for (size_t i = 1; i < order.size(); i++)
		EXPECT_LE((int64_t)(order[i - 1]->virtual_runtime - order[i]->virtual_runtime), 0);
	// And the CPU shares still follow the weights.
	double share = (double)se[2].total_runtime / (se[0].total_runtime + se[1].total_runtime + se[2].total_runtime);
	EXPECT_NEAR(share, 335.0 / (1024 + 1024 + 335), 0.05);
}

TEST_F(FairQueue, EqualKeysKeepInsertionOrderAndLeftmostFollowsErase)
{
	make({0, 0, 0, 0});
	auto order = timeline_order();
	ASSERT_EQ(order.size(), 4u);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(order[i], &se[i]);
	EXPECT_EQ(__pick_next_entity(&q), &se[0]);
	dequeue_entity(&q, &se[0], 1, now);
	EXPECT_EQ(__pick_next_entity(&q), &se[1]);
	EXPECT_EQ(q.nr_running, 3u);
	EXPECT_EQ(q.load.weight, 3 * NICE_0_LOAD);
	EXPECT_EQ(se[0].queued, 0u);
}

// The timeline empties and fills again through its one-node shortcuts; the
// tree grown on top of that one node must still be a red-black tree whose
// in-order walk and cached leftmost agree with the keys.
TEST_F(FairQueue, TimelineOfOneNodeStaysARedBlackTree)
{
	make({0, 0, 0, 0, 0, 0, 0, 0});
	auto check = [&](size_t queued) {
		std::function<int(rb_node *, rb_node *)> black_height = [&](rb_node *n, rb_node *parent) -> int {
			if (!n)
				return 1;
			EXPECT_EQ(rb_parent(n), parent);
			if (rb_is_red(n)) {
				EXPECT_TRUE(!n->rb_left || rb_is_black(n->rb_left)) << "red under red";
				EXPECT_TRUE(!n->rb_right || rb_is_black(n->rb_right)) << "red under red";
			}
			int l = black_height(n->rb_left, n), r = black_height(n->rb_right, n);
			EXPECT_EQ(l, r) << "unequal black heights";
			return l + rb_is_black(n);
		};
		if (q.timeline.rb_node)
			EXPECT_TRUE(rb_is_black(q.timeline.rb_node)) << "red root";
		black_height(q.timeline.rb_node, nullptr);
		auto order = timeline_order();
		ASSERT_EQ(order.size(), queued);
		for (size_t i = 1; i < order.size(); i++)
			EXPECT_LE((int64_t)(order[i - 1]->virtual_runtime - order[i]->virtual_runtime), 0);
		EXPECT_EQ(q.leftmost, order.empty() ? nullptr : &order[0]->tree_node);
	};
	for (auto &e : se)
		dequeue_entity(&q, &e, 1, now);
	check(0);
	for (int round = 0; round < 3; round++) {
		// In and out alone, then the rest on top of it, out of key order.
		se[0].virtual_runtime = q.min_virtual_runtime + 5 * MS;
		enqueue_entity(&q, &se[0], 0, now);
		check(1);
		dequeue_entity(&q, &se[0], 1, now);
		check(0);
		for (size_t i = 0; i < se.size(); i++) {
			se[i].virtual_runtime = q.min_virtual_runtime + ((i * 7) % se.size()) * MS;
			enqueue_entity(&q, &se[i], 0, now);
			check(i + 1);
		}
		for (size_t i = se.size(); i-- > 0;) {
			dequeue_entity(&q, &se[(i * 3) % se.size()], 1, now);
			check(i);
		}
	}
}

TEST_F(FairQueue, RunningEntityLeavesTheTimelineAndComesBackCharged)
{
	make({0, 0});
	sched_entity *curr = pick_next_entity(&q, now);
	EXPECT_EQ(curr, &se[0]);
	EXPECT_EQ(q.current_entity, curr);
	EXPECT_EQ(timeline_order().size(), 1u);
	EXPECT_EQ(q.nr_running, 2u) << "the running entity still counts";
	u64 before = curr->virtual_runtime;
	now += 3 * MS;
	put_prev_entity(&q, curr, now);
	EXPECT_EQ(curr->virtual_runtime - before, 3 * MS);
	EXPECT_EQ(curr->total_runtime, 3 * MS);
	EXPECT_EQ(q.current_entity, nullptr);
	EXPECT_EQ(__pick_next_entity(&q), &se[1]);
}

TEST_F(FairQueue, LightEntityAgesFasterInVirtualTime)
{
	make({5});
	sched_entity *curr = pick_next_entity(&q, now);
	u64 before = curr->virtual_runtime;
	now += 1 * MS;
	update_curr(&q, now);
	EXPECT_NEAR((double)(curr->virtual_runtime - before), 1e6 * 1024 / 335, 2);
}

TEST_F(FairQueue, WakingSleeperGetsAtMostOneLatencyOfCredit)
{
	make({0});
	q.min_virtual_runtime += 500 * MS;
	sched_entity sleeper{}, napper{};
	sleeper.load = napper.load = {NICE_0_LOAD, 0};
	sleeper.queue = napper.queue = &q;
	sleeper.virtual_runtime = q.min_virtual_runtime - 400 * MS; // slept long
	napper.virtual_runtime = q.min_virtual_runtime - 5 * MS;    // slept briefly
	u64 floor = q.min_virtual_runtime;
	enqueue_entity(&q, &sleeper, 1, now);
	enqueue_entity(&q, &napper, 1, now);
	EXPECT_EQ(sleeper.virtual_runtime, floor - 20 * MS);
	EXPECT_EQ(napper.virtual_runtime, floor - 5 * MS) << "a waking entity never moves back";
}

TEST_F(FairQueue, NewTaskStartsOneVirtualSliceAfterTheFloorAndRunsBeforeItsParent)
{
	make({0});
	sched_entity *parent = pick_next_entity(&q, now);
	u64 floor = q.min_virtual_runtime;
	sched_entity child{};
	child.load = {NICE_0_LOAD, 0};
	child.queue = &q;
	u64 expected = floor + sched_vslice_add(&q, &child);
	EXPECT_EQ(sched_vslice_add(&q, &child), 10 * MS);
	task_new_entity(&q, &child, 1, now);
	EXPECT_EQ(child.virtual_runtime, floor) << "swapped with the parent";
	EXPECT_EQ(parent->virtual_runtime, expected);
	EXPECT_EQ(__pick_next_entity(&q), &child);
	// The enqueue's charge sees the parent's value after the swap, with
	// the child not yet in the timeline.
	EXPECT_EQ(q.min_virtual_runtime, expected) << "the floor follows the parent";

	sched_entity remote{};
	remote.load = {NICE_0_LOAD, 0};
	remote.queue = &q;
	task_new_entity(&q, &remote, 0, now);
	EXPECT_GT((int64_t)(remote.virtual_runtime - parent->virtual_runtime), 0) << "made on another CPU: no swap";
}

TEST_F(FairQueue, WakeupPreemptionNeedsMoreThanTheGranularity)
{
	struct {
		int curr_nice;
		u64 lead;
		bool preempt;
	} cases[] = {
		{0, 10 * MS, false}, {0, 10 * MS + 1, true}, {0, 5 * MS, false},
		// heavier current: granularity scaled down by 1024/3121
		{-5, 4 * MS, true}, {-5, 3 * MS, false},
		// lighter current: not scaled up
		{5, 10 * MS + 1, true},
	};
	for (auto &c : cases) {
		sched_entity curr{}, woken{};
		curr.load = {prio_to_weight[c.curr_nice + 20], 0};
		woken.load = {NICE_0_LOAD, 0};
		curr.queue = woken.queue = &q;
		curr.virtual_runtime = 1000 * MS;
		woken.virtual_runtime = 1000 * MS - c.lead;
		EXPECT_EQ(wakeup_preempt_entity(&curr, &woken), c.preempt) << c.curr_nice << " " << c.lead;
	}
	// Across the wrap: the running entity is already past zero, the woken
	// one is 11 ms behind it, still below zero.
	sched_entity curr{}, woken{};
	curr.load = woken.load = {NICE_0_LOAD, 0};
	curr.queue = woken.queue = &q;
	curr.virtual_runtime = 5 * MS;
	woken.virtual_runtime = 0 - 6 * MS;
	EXPECT_TRUE(wakeup_preempt_entity(&curr, &woken));
	EXPECT_FALSE(wakeup_preempt_entity(&woken, &curr));
}

TEST_F(FairQueue, WakeupPreemptionComparesOnTheCommonQueue)
{
	cfs_rq group_a, group_b;
	init_cfs_rq(&group_a);
	init_cfs_rq(&group_b);
	sched_entity ga{}, gb{}, ta{}, tb{};
	ga.queue = gb.queue = &q;
	ga.load = gb.load = ta.load = tb.load = {NICE_0_LOAD, 0};
	ta.queue = &group_a, ta.parent = &ga;
	tb.queue = &group_b, tb.parent = &gb;
	ga.virtual_runtime = 100 * MS;
	gb.virtual_runtime = 50 * MS;
	ta.virtual_runtime = 0; // far behind, but in another group
	tb.virtual_runtime = 900 * MS;
	EXPECT_TRUE(wakeup_preempt_entity(&ta, &tb)) << "group b trails group a by 50 ms";
	EXPECT_FALSE(wakeup_preempt_entity(&tb, &ta));
}

TEST_F(FairQueue, TickPreemptsOnlyAfterTheSliceAndNotWhenAlone)
{
	make({0});
	sched_entity *curr = pick_next_entity(&q, now);
	now += 500 * MS;
	EXPECT_FALSE(entity_tick(&q, curr, now)) << "alone on the queue";
	put_prev_entity(&q, curr, now);

	init_cfs_rq(&q);
	make({0, 0});
	curr = pick_next_entity(&q, now);
	now += 10 * MS;
	EXPECT_FALSE(entity_tick(&q, curr, now)) << "exactly its slice";
	now += 1;
	EXPECT_TRUE(entity_tick(&q, curr, now));
}

TEST_F(FairQueue, YieldKeepsThePlaceUnlessCompatOrBatch)
{
	make({0, 0, 0});
	se[1].virtual_runtime += 7 * MS;
	se[2].virtual_runtime += 3 * MS;
	dequeue_entity(&q, &se[1], 0, now);
	enqueue_entity(&q, &se[1], 0, now);
	sched_entity *curr = pick_next_entity(&q, now);
	ASSERT_EQ(curr, &se[0]);
	u64 v = curr->virtual_runtime;
	yield_entity(&q, curr, 0, now);
	EXPECT_EQ(curr->virtual_runtime, v) << "compat_yield 0: nothing moves";

	yield_entity(&q, curr, 1, now);
	EXPECT_EQ(curr->virtual_runtime, se[1].virtual_runtime + 1) << "batch: behind the rightmost";

	curr->virtual_runtime = v;
	sysctl_sched_compat_yield = 1;
	yield_entity(&q, curr, 0, now);
	EXPECT_EQ(curr->virtual_runtime, se[1].virtual_runtime + 1);
	sysctl_sched_compat_yield = 0;
}

} // namespace
