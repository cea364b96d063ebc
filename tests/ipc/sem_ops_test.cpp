// Semaphore arrays apply all at once or not at all (and undo every change
// of a failed one), and a set's sleepers are retried in their fixed order:
// from the head, the walk restarting after every altering one that
// finishes, each finished one woken with its result.
#include <gtest/gtest.h>
#include <vector>
#include "hosted.h"
#include "../../ipc/sem_ops.h"

namespace {
std::vector<task_struct *> woken;
}

extern "C" {
int wake_up_process(struct task_struct *p)
{
	woken.push_back(p);
	return 1;
}
unsigned long get_seconds(void) { return 1000; }
}

namespace {

struct Set {
	sem_array sma{};
	std::vector<sem> sems;
	std::vector<short> adj;
	sem_undo un{};
	explicit Set(std::vector<int> vals) : sems(vals.size()), adj(vals.size())
	{
		for (size_t i = 0; i < vals.size(); i++)
			sems[i].semval = vals[i];
		sma.sem_base = sems.data();
		sma.sem_nsems = (int)vals.size();
		sma.sem_pending_last = &sma.sem_pending;
		un.semadj = adj.data();
	}
	std::vector<int> values() const
	{
		std::vector<int> v;
		for (auto &s : sems)
			v.push_back(s.semval);
		return v;
	}
};

constexpr short NOWAIT = IPC_NOWAIT, UNDO = SEM_UNDO;

TEST(SemOps, ArraysApplyWholeOrNotAtAll)
{
	struct {
		std::vector<int> start;
		std::vector<sembuf> ops;
		int result;
		std::vector<int> after;
	} cases[] = {
		{{1, 0}, {{0, -1, 0}, {1, 0, 0}}, 0, {0, 0}},          // decrement and wait-for-zero together
		{{1, 1}, {{0, -1, 0}, {1, 0, 0}}, 1, {1, 1}},          // the wait blocks: nothing changes
		{{1, 1}, {{0, -1, 0}, {1, 0, NOWAIT}}, -EAGAIN, {1, 1}},
		{{1, 1}, {{0, -1, NOWAIT}, {1, 0, 0}}, 1, {1, 1}},     // only the blocking op's flag counts
		{{5}, {{0, -2, 0}, {0, -2, 0}, {0, -2, 0}}, 1, {5}},   // the third would go below 0
		{{0}, {{0, 1, 0}, {0, -1, 0}, {0, 0, 0}}, 0, {0}},     // ops see the earlier ones' values
		{{32767}, {{0, 1, 0}}, -ERANGE, {32767}},
		{{3, 32766}, {{0, -3, 0}, {1, 2, 0}}, -ERANGE, {3, 32766}},
		{{0, 0}, {{1, 5, 0}, {0, -1, 0}}, 1, {0, 0}},
	};
	for (auto &c : cases) {
		Set s(c.start);
		EXPECT_EQ(try_atomic_semop(&s.sma, c.ops.data(), (int)c.ops.size(), &s.un, 42), c.result);
		EXPECT_EQ(s.values(), c.after);
		int expect_pid = c.result == 0 ? 42 : 0;
		for (auto &op : c.ops)
			EXPECT_EQ(s.sems[op.sem_num].sempid, expect_pid);
	}
}

TEST(SemOps, UndoAdjustmentsStayInRange)
{
	struct {
		short adj_before;
		short op;
		int result;
		short adj_after;
	} cases[] = {
		{0, -1, 0, 1},
		{5, 3, 0, 2},
		{-32767, 1, 0, -32768},
		{-32768, 1, -ERANGE, -32768},
		{32767, -1, -ERANGE, 32767},
	};
	for (auto &c : cases) {
		Set s({100});
		s.adj[0] = c.adj_before;
		sembuf op = {0, c.op, UNDO};
		EXPECT_EQ(try_atomic_semop(&s.sma, &op, 1, &s.un, 1), c.result);
		EXPECT_EQ(s.adj[0], c.adj_after);
		EXPECT_EQ(s.sems[0].semval, c.result ? 100 : 100 + c.op);
	}
}

// A sleeper as semtimedop queues it.
struct Sleeper {
	task_struct task{};
	sembuf op;
	sem_queue q{};
	Sleeper(Set &s, sembuf o, bool head) : op(o)
	{
		q.sops = &op;
		q.nsops = 1;
		q.sleeper = &task;
		q.alter = op.sem_op != 0;
		q.undo = &s.un;
		q.status = -EINTR;
		q.pid = 7;
		if (head)
			prepend_to_queue(&s.sma, &q);
		else
			append_to_queue(&s.sma, &q);
	}
};

TEST(SemOps, AlteringSleeperRestartsTheWalk)
{
	// The wait-for-zero sleeper at the head fails first; the decrement
	// behind it succeeds, and the walk from the head again lets it through.
	Set s({1});
	Sleeper zero(s, {0, 0, 0}, true), down(s, {0, -1, 0}, false);
	woken.clear();
	update_queue(&s.sma);
	ASSERT_EQ(woken.size(), 2u);
	EXPECT_EQ(woken[0], &down.task);
	EXPECT_EQ(woken[1], &zero.task);
	EXPECT_EQ(zero.q.status, 0);
	EXPECT_EQ(down.q.status, 0);
	EXPECT_EQ(s.sma.sem_pending, nullptr);
	EXPECT_EQ(s.sma.sem_pending_last, &s.sma.sem_pending);
}

TEST(SemOps, SleepersAreTriedInQueueOrder)
{
	// Wait-for-zero arrays go to the head, altering ones to the tail; the
	// first altering sleeper takes the one unit.
	Set s({0});
	Sleeper a1(s, {0, -1, 0}, false), a2(s, {0, -1, 0}, false), z(s, {0, 0, 0}, true);
	woken.clear();
	update_queue(&s.sma); // value 0: only the wait for zero finishes
	ASSERT_EQ(woken.size(), 1u);
	EXPECT_EQ(woken[0], &z.task);
	s.sems[0].semval = 1;
	woken.clear();
	update_queue(&s.sma);
	ASSERT_EQ(woken.size(), 1u);
	EXPECT_EQ(woken[0], &a1.task);
	EXPECT_EQ(a2.q.status, -EINTR); // still asleep, still queued
	EXPECT_EQ(s.sma.sem_pending, &a2.q);
	EXPECT_EQ(s.sma.sem_pending_last, &a2.q.next);
}

TEST(SemOps, FailedSleeperLeavesWithItsError)
{
	Set s({32767});
	Sleeper zero(s, {0, 0, 0}, true);
	Sleeper up(s, {0, 1, 0}, false); // would overflow once tried
	woken.clear();
	update_queue(&s.sma);
	ASSERT_EQ(woken.size(), 1u);
	EXPECT_EQ(woken[0], &up.task);
	EXPECT_EQ(up.q.status, -ERANGE);
	EXPECT_EQ(zero.q.status, -EINTR);
	EXPECT_EQ(s.sma.sem_pending, &zero.q);
	EXPECT_EQ(s.sems[0].semval, 32767);
}

} // namespace
