// Softirq processing order and its ten-pass limit, the interrupt-context
// brackets with their switch to the host environment and beancounter, bottom
// halves, and tasklets (rescheduling from their own function, disabling).
#include <gtest/gtest.h>
#include <functional>
#include <string>
#include <vector>

#include "fake_printk.h"
#include "hosted.h"
#include "irq_fakes.h"
#include <kavix/interrupt.h>
#include <kavix/hardirq.h>
#include <kavix/start_kernel.h>

namespace {

std::vector<int> ran;
// Optional hook that record() calls with the number of the running softirq, so a test can raise
// more work from inside a handler. Empty means the handler only records.
std::function<void(int)> during_softirq;
int container_env, container_ub; // only their addresses matter
void *env_seen;
void *ub_seen;
bool irqs_on_seen;

// Shared handler for the fixture's softirqs. The environment, beancounter and interrupt state are
// overwritten on each run, so after several softirqs they describe the last one only; ran keeps
// the full order.
void record(struct softirq_action *a)
{
	// The handler is not told its number, so it is derived from the entry's position:
	// &softirq_vec[4] gives 4.
	int nr = a - softirq_vec;
	ran.push_back(nr);
	env_seen = irqfake::task_env();
	ub_seen = irqfake::task_ub();
	irqs_on_seen = irqfake::irqs_on();
	if (during_softirq)
		during_softirq(nr);
}

class Softirq : public ::testing::Test {
protected:
	void SetUp() override
	{
		irqfake::reset();
		printk_log().clear();
		ran.clear();
		during_softirq = nullptr;
		// Pending bits are global state; one left by an earlier test would run a handler in this
		// one.
		irq_stat[0].__softirq_pending = 0;
		// Numbers 0 and 5 get no recorder, so raising them adds nothing to ran.
		for (int nr : { 1, 2, 3, 4, 6, 7 })
			open_softirq(nr, record, nullptr);
		softirq_init();
		// An interrupted task of some container.
		irqfake::set_task_context(&container_env, &container_ub);
	}
	void TearDown() override
	{
		// Checked after every test, derived fixtures included: each irq_enter() or
		// local_bh_disable() must have been balanced.
		EXPECT_EQ(irqfake::locks_held, 0);
		EXPECT_EQ(preempt_count(), 0);
	}
	// A hard interrupt that raises softirqs and leaves.
	static void interrupt_raising(std::initializer_list<int> nrs)
	{
		irqfake::set_irqs(false);
		irq_enter();
		for (int nr : nrs)
			raise_softirq_irqoff(nr);
		// Runs whatever is pending, not just what was raised above, so an empty list serves to
		// pick up earlier leftovers.
		irq_exit();
		// The handlers ran with interrupts enabled, so irq_exit() has to disable them again before
		// it returns.
		EXPECT_FALSE(irqfake::irqs_on());
		irqfake::set_irqs(true);
	}
};

TEST_F(Softirq, RunAtInterruptExitInNumberOrderForTheHost)
{
	interrupt_raising({ 7, 1, 4 });
	EXPECT_EQ(ran, (std::vector<int>{ 1, 4, 7 }));
	EXPECT_EQ(env_seen, irqfake::host_env());
	EXPECT_EQ(ub_seen, irqfake::host_ub());
	EXPECT_TRUE(irqs_on_seen) << "handlers run with interrupts enabled";
	EXPECT_EQ(local_softirq_pending(), 0u);
	EXPECT_EQ(irqfake::task_env(), &container_env) << "restored after";
	EXPECT_EQ(irqfake::task_ub(), &container_ub);
}

TEST_F(Softirq, RaisedDuringPassRunsInNextPassOfSameCall)
{
	during_softirq = [](int nr) {
		// Without this check the handler for 1 would raise itself again on every pass. As 1 is
		// below 4, it cannot be reached by going on upwards in the same pass.
		if (nr == 4)
			raise_softirq(1);
	};
	interrupt_raising({ 4 });
	EXPECT_EQ(ran, (std::vector<int>{ 4, 1 }));
}

TEST_F(Softirq, AtMostTenPassesThenLeftPending)
{
	// Each run raises its own bit again, so pending never empties. One run per pass makes ten
	// entries mean ten passes, and the tenth leaves bit 2 set.
	during_softirq = [](int nr) { raise_softirq(nr); };
	interrupt_raising({ 2 });
	EXPECT_EQ(ran.size(), 10u);
	EXPECT_EQ(local_softirq_pending(), 1u << 2) << "left for ksoftirqd";

	// The next exit takes up the rest.
	during_softirq = nullptr;
	ran.clear();
	interrupt_raising({});
	EXPECT_EQ(ran, (std::vector<int>{ 2 }));
}

TEST_F(Softirq, NestedInterruptsSwitchEnvironmentOnlyAtOutermostLevel)
{
	irqfake::set_irqs(false);
	irq_enter();
	EXPECT_EQ(irqfake::task_env(), irqfake::host_env());
	EXPECT_EQ(irqfake::task_ub(), irqfake::host_ub());
	irq_enter();
	raise_softirq_irqoff(3);
	irq_exit();
	EXPECT_TRUE(ran.empty()) << "still in the outer interrupt";
	EXPECT_EQ(irqfake::task_env(), irqfake::host_env()) << "the inner exit does not restore";
	irq_exit();
	EXPECT_EQ(ran, (std::vector<int>{ 3 }));
	EXPECT_EQ(irqfake::task_env(), &container_env);
	EXPECT_EQ(irqfake::task_ub(), &container_ub);
	irqfake::set_irqs(true);
}

TEST_F(Softirq, NotRunInsideBottomHalfDisabledSectionButAtItsEnd)
{
	local_bh_disable();
	interrupt_raising({ 6 });
	EXPECT_TRUE(ran.empty());
	local_bh_enable();
	EXPECT_EQ(ran, (std::vector<int>{ 6 }));
	EXPECT_EQ(printk_log(), "");

	// With interrupts disabled: warns once, runs them all the same.
	local_bh_disable();
	interrupt_raising({ 6 });
	irqfake::set_irqs(false);
	local_bh_enable();
	irqfake::set_irqs(true);
	// One run from the first section plus one from this one, as ran was not cleared in between.
	EXPECT_EQ(ran.size(), 2u);
	EXPECT_EQ(printk_log_masked(), "WARNING: at kernel/softirq.cpp:N local_bh_enable()\n");
	// The log is not cleared, so a second warning would show up as doubled text.
	local_bh_disable();
	irqfake::set_irqs(false);
	local_bh_enable();
	irqfake::set_irqs(true);
	EXPECT_EQ(printk_log_masked(), "WARNING: at kernel/softirq.cpp:N local_bh_enable()\n") << "once";
}

TEST_F(Softirq, RaisingFromTaskContextLeavesItPending)
{
	raise_softirq(1);
	EXPECT_EQ(local_softirq_pending(), 1u << 1);
	EXPECT_TRUE(ran.empty());
	do_softirq();
	EXPECT_EQ(ran, (std::vector<int>{ 1 }));
}

// ---- Tasklets ----

std::vector<unsigned long> tasklet_runs;
// Tasklet that tasklet_fn schedules again; null turns requeueing off and leaves requeue_left
// untouched.
struct tasklet_struct *self_requeue;
int requeue_left;

void tasklet_fn(unsigned long data)
{
	tasklet_runs.push_back(data);
	if (self_requeue && requeue_left-- > 0)
		tasklet_schedule(self_requeue);
}

class Tasklet : public Softirq {
protected:
	void SetUp() override
	{
		// Must come first: this override replaces the base version, which resets the fakes and
		// calls softirq_init().
		Softirq::SetUp();
		tasklet_runs.clear();
		self_requeue = nullptr;
		requeue_left = 0;
	}
};

TEST_F(Tasklet, RunsOnceEvenIfScheduledTwice)
{
	// The tasklet lives on the stack, so it must be off the queue before the test returns.
	struct tasklet_struct t;
	tasklet_init(&t, tasklet_fn, 7);
	tasklet_schedule(&t);
	// The scheduled bit is already set, so this call does not queue it a second time.
	tasklet_schedule(&t);
	interrupt_raising({});
	EXPECT_EQ(tasklet_runs, (std::vector<unsigned long>{ 7 }));
	EXPECT_EQ(t.state, 0ul);
}

TEST_F(Tasklet, HighPriorityRunBeforeNormalAndNewestFirst)
{
	struct tasklet_struct a, b, h;
	tasklet_init(&a, tasklet_fn, 1);
	tasklet_init(&b, tasklet_fn, 2);
	tasklet_init(&h, tasklet_fn, 3);
	tasklet_schedule(&a);
	tasklet_schedule(&b);
	tasklet_hi_schedule(&h);
	interrupt_raising({});
	EXPECT_EQ(tasklet_runs, (std::vector<unsigned long>{ 3, 2, 1 }));
}

TEST_F(Tasklet, ReschedulingFromItsOwnFunctionRunsItAgain)
{
	struct tasklet_struct t;
	tasklet_init(&t, tasklet_fn, 5);
	self_requeue = &t;
	// Three requeues after the first run make four runs. Each needs another pass, so the total
	// stays below the ten-pass limit and nothing is left pending.
	requeue_left = 3;
	tasklet_schedule(&t);
	interrupt_raising({});
	EXPECT_EQ(tasklet_runs, (std::vector<unsigned long>{ 5, 5, 5, 5 }));
	EXPECT_EQ(t.state, 0ul);
	EXPECT_EQ(local_softirq_pending(), 0u);
}

TEST_F(Tasklet, DisabledStaysQueuedAndPendingUntilEnabled)
{
	struct tasklet_struct t;
	tasklet_init(&t, tasklet_fn, 9);
	tasklet_disable(&t);
	tasklet_schedule(&t);
	interrupt_raising({});
	EXPECT_TRUE(tasklet_runs.empty());
	EXPECT_TRUE(t.state & (1ul << TASKLET_STATE_SCHED));
	EXPECT_EQ(local_softirq_pending(), 1u << TASKLET_SOFTIRQ);
	tasklet_enable(&t);
	// Raises nothing itself: the tasklet runs now only because its softirq stayed pending while it
	// was disabled.
	interrupt_raising({});
	EXPECT_EQ(tasklet_runs, (std::vector<unsigned long>{ 9 }));
	EXPECT_EQ(local_softirq_pending(), 0u);
}

TEST_F(Tasklet, RunningElsewhereIsRequeuedNotRunTwice)
{
	struct tasklet_struct t;
	tasklet_init(&t, tasklet_fn, 4);
	tasklet_schedule(&t);
	t.state |= 1ul << TASKLET_STATE_RUN; // another CPU runs it now
	irqfake::set_irqs(false);
	irq_enter();
	irq_exit();
	irqfake::set_irqs(true);
	EXPECT_TRUE(tasklet_runs.empty());
	// While the run bit is set the tasklet goes back on the queue; clearing it lets the next
	// interrupt run it, once.
	t.state &= ~(1ul << TASKLET_STATE_RUN);
	interrupt_raising({});
	EXPECT_EQ(tasklet_runs, (std::vector<unsigned long>{ 4 }));
}

TEST_F(Tasklet, KillLeavesItIdleAndComplainsInInterrupt)
{
	struct tasklet_struct t;
	tasklet_init(&t, tasklet_fn, 1);
	tasklet_kill(&t);
	EXPECT_EQ(t.state, 0ul);
	EXPECT_EQ(printk_log(), "");
	irqfake::set_irqs(false);
	irq_enter();
	// The tasklet is idle, so the call has nothing to wait for: it logs the message and returns.
	tasklet_kill(&t);
	irq_exit();
	irqfake::set_irqs(true);
	EXPECT_EQ(printk_log(), "Attempt to kill tasklet from interrupt\n");
}

TEST_F(Softirq, OnEachCpuRunsHereWithInterruptsOff)
{
	bool off = false;
	int calls = 0;
	// The callback is passed as a captureless lambda with a void pointer, so its results travel
	// through these pointers.
	struct Ctx {
		bool *off;
		int *calls;
	} ctx{ &off, &calls };
	EXPECT_EQ(on_each_cpu(
			  [](void *p) {
				  auto *c = static_cast<Ctx *>(p);
				  *c->off = !irqfake::irqs_on();
				  (*c->calls)++;
			  },
			  &ctx, 0, 1),
		  0);
	EXPECT_EQ(calls, 1);
	EXPECT_TRUE(off);
	EXPECT_TRUE(irqfake::irqs_on());
}

} // namespace
