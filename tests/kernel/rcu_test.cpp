// RCU bookkeeping: batches start on request and complete when every CPU of
// their mask reported a quiescent state, callbacks move next -> current ->
// done -> run, the per-pass limit and its lifting under overload, tick-less
// CPUs, counters crossing zero, the hand-over of a dead CPU's callbacks, the
// tasklet that the tick raises and rcu_barrier.
#include <gtest/gtest.h>
#include <vector>
#include <functional>

#include "hosted.h"
#include "lock_fakes.h"
#include <kavix/rcupdate.h>
#include <kavix/sched.h>
#include <kavix/preempt.h>
#include <kavix/semaphore.h>
#include <kavix/moduleparam.h>
#include <kavix/interrupt.h>
#include <kavix/mutex.h>
#include <kavix/completion.h>
#include <asm/smp.h>

namespace {
std::vector<int> resched_ipis;
void send_reschedule(int cpu) { resched_ipis.push_back(cpu); }
// Tasklets raised and not yet run; softirq processing is the test's tick.
std::vector<tasklet_struct *> raised;
std::vector<tasklet_struct *> killed;
// rcu_barrier sleeps here: the fixture lets time pass until it is woken.
std::function<void(completion *)> sleep_until_done;
std::function<void(void (*)(void *), void *)> run_on_each_cpu;
int mutex_depth;
const int *runs_now;    // the fixture's count of callbacks run
int runs_at_complete; // its value when the barrier woke its caller
} // namespace

extern "C" {
struct smp_ops smp_ops = {nullptr, nullptr, nullptr, nullptr, nullptr, send_reschedule};
unsigned long copy_from_user(void *, const void *, unsigned long n) { return n; }
int param_set_int(const char *, const struct kernel_param *) { return 0; }
int param_get_int(char *, const struct kernel_param *) { return 0; }
void __down(struct semaphore *) { ADD_FAILURE() << "would sleep"; }
int __down_interruptible(struct semaphore *) { return 0; }
int __down_trylock(struct semaphore *) { return 1; }
void __up(struct semaphore *) {}
void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data)
{
	*t = {nullptr, 0, ATOMIC_INIT(0), func, data};
}
void __tasklet_schedule(struct tasklet_struct *t) { raised.push_back(t); }
void tasklet_kill_immediate(struct tasklet_struct *t, unsigned int) { killed.push_back(t); }
void mutex_lock(struct mutex *) { mutex_depth++; }
void mutex_unlock(struct mutex *) { mutex_depth--; }
void complete(struct completion *x)
{
	x->done++;
	runs_at_complete = *runs_now;
}
void wait_for_completion(struct completion *x)
{
	sleep_until_done(x);
	x->done--;
}
int on_each_cpu(void (*func)(void *), void *info, int, int)
{
	run_on_each_cpu(func, info);
	return 0;
}
}

namespace {

struct Counted {
	rcu_head head;
	int *runs;
};

void count_run(rcu_head *h) { ++*container_of(h, Counted, head)->runs; }

struct Rcu : ::testing::Test {
	task_struct tasks[NR_CPUS]{};
	std::vector<Counted> cbs = std::vector<Counted>(20000);
	size_t used = 0;
	int runs = 0;

	void SetUp() override
	{
		cpus_clear(cpu_online_map);
		cpus_clear(nohz_cpu_mask);
		resched_ipis.clear();
		raised.clear();
		killed.clear();
		// Every test starts from a freshly booted system.
		for (struct rcu_ctrlblk *rcp : {&rcu_ctrlblk, &rcu_bh_ctrlblk}) {
			rcp->cur = rcp->completed = -300;
			rcp->next_pending = rcp->signaled = 0;
			cpus_clear(rcp->cpumask);
		}
		for (int cpu = 0; cpu < NR_CPUS; cpu++) {
			tasks[cpu].pid = 100 + cpu; // busy in the kernel, not idle
			rcu_online_cpu(cpu);
		}
		online(0);
		online(1);
		on(0);
	}

	void online(int cpu) { cpu_set(cpu, cpu_online_map); }
	void on(int cpu) { fakes::set_current(&tasks[cpu], cpu); }

	void queue(int cpu, int n = 1, bool bh = false)
	{
		on(cpu);
		for (int i = 0; i < n; i++) {
			Counted &c = cbs[used++];
			c.runs = &runs;
			(bh ? call_rcu_bh : call_rcu)(&c.head, count_run);
		}
	}

	// One pass of each tasklet raised so far (one raised again while it
	// runs waits for the next pass).
	void run_tasklets()
	{
		std::vector<tasklet_struct *> now;
		now.swap(raised);
		for (tasklet_struct *t : now) {
			ASSERT_TRUE(test_and_clear_bit(TASKLET_STATE_SCHED, &t->state));
			t->func(t->data);
		}
	}

	// What the tick and then softirq processing do on cpu; user: the tick
	// came from user mode (a quiescent state of both flavours).
	void tick(int cpu, bool user)
	{
		on(cpu);
		if (rcu_pending(cpu))
			rcu_check_callbacks(cpu, user);
		run_tasklets();
	}

	void tick_all(bool user)
	{
		int cpu;
		for_each_online_cpu(cpu)
			tick(cpu, user);
	}
};

TEST_F(Rcu, CallbackWaitsForEveryOnlineCpu)
{
	long completed = rcu_batches_completed();
	EXPECT_EQ(completed, -300);
	queue(0);
	tick(0, false); // starts a batch; not a quiescent state
	EXPECT_EQ(rcu_ctrlblk.cur, completed + 1);
	EXPECT_TRUE(cpu_isset(0, rcu_ctrlblk.cpumask) && cpu_isset(1, rcu_ctrlblk.cpumask));
	tick(0, true);
	tick(0, true); // CPU 0 is quiet now, CPU 1 is not
	EXPECT_FALSE(cpu_isset(0, rcu_ctrlblk.cpumask));
	tick(1, false);
	tick(1, false);
	EXPECT_EQ(rcu_batches_completed(), completed) << "CPU 1 never passed a quiescent state";
	EXPECT_EQ(runs, 0);
	tick(1, true);
	tick(1, true);
	EXPECT_EQ(rcu_batches_completed(), completed + 1);
	EXPECT_EQ(runs, 0) << "runs from its own CPU's tasklet";
	tick(0, false);
	EXPECT_EQ(runs, 1);
	EXPECT_EQ(rcu_cpu_data[0].qlen, 0);
}

TEST_F(Rcu, QuiescentStateBeforeTheBatchDoesNotCount)
{
	rcu_qsctr_inc(1); // e.g. a context switch long ago
	queue(0);
	tick(0, false);
	tick(1, false); // notices the new batch: earlier states are forgotten
	tick(1, false);
	EXPECT_TRUE(cpu_isset(1, rcu_ctrlblk.cpumask));
}

TEST_F(Rcu, NothingQueuedNothingPending)
{
	for (int i = 0; i < 3; i++)
		tick_all(true);
	long cur = rcu_ctrlblk.cur;
	EXPECT_FALSE(rcu_pending(0));
	EXPECT_FALSE(rcu_pending(1));
	EXPECT_FALSE(rcu_needs_cpu(0));
	tick_all(true);
	EXPECT_EQ(rcu_ctrlblk.cur, cur) << "no batch without a request";
	queue(1);
	EXPECT_TRUE(rcu_pending(1));
	EXPECT_FALSE(rcu_pending(0));
}

TEST_F(Rcu, WhatCountsAsQuiescent)
{
	struct {
		int pid;
		int preempt;
		bool user;
		bool normal, bh;
	} cases[] = {
		{100, 0, true, true, true},                         // user mode
		{100, HARDIRQ_OFFSET, false, false, true},          // kernel code
		{0, HARDIRQ_OFFSET, false, true, true},             // the idle task
		{0, 2 * HARDIRQ_OFFSET, false, false, true},        // idle, nested interrupt
		{0, HARDIRQ_OFFSET + SOFTIRQ_OFFSET, false, false, false}, // softirq work
		{100, SOFTIRQ_OFFSET, false, false, false},
	};
	for (auto &c : cases) {
		rcu_cpu_data[0].passed_quiesc = rcu_bh_cpu_data[0].passed_quiesc = 0;
		tasks[0].pid = c.pid;
		fakes::caller.preempt_count = c.preempt;
		on(0);
		rcu_check_callbacks(0, c.user);
		EXPECT_EQ(rcu_cpu_data[0].passed_quiesc, c.normal) << c.pid << " " << c.preempt;
		EXPECT_EQ(rcu_bh_cpu_data[0].passed_quiesc, c.bh) << c.pid << " " << c.preempt;
	}
	fakes::caller.preempt_count = 0;
}

TEST_F(Rcu, BatchCountersCrossZero)
{
	cpu_clear(1, cpu_online_map);
	int queued = 0;
	while (rcu_batches_completed() < 5) {
		queue(0);
		queued++;
		for (int i = 0; i < 3; i++)
			tick(0, true);
		ASSERT_EQ(runs, queued) << "at batch " << rcu_batches_completed();
		ASSERT_LT(queued, 1000);
	}
}

TEST_F(Rcu, TicklessCpusOweNothing)
{
	cpu_set(1, nohz_cpu_mask);
	queue(0);
	for (int i = 0; i < 3; i++)
		tick(0, true);
	EXPECT_EQ(runs, 1);
}

TEST_F(Rcu, TenPerPassUntilOverloadLiftsTheLimit)
{
	cpu_clear(1, cpu_online_map);
	queue(0, 25);
	tick(0, true);
	tick(0, true);
	tick(0, true);
	EXPECT_EQ(runs, 10);
	tick(0, false);
	EXPECT_EQ(runs, 20);
	tick(0, false);
	EXPECT_EQ(runs, 25);

	// Overload: more than 10000 waiting on one CPU.
	runs = 0;
	online(1);
	online(2);
	queue(0, 1);
	tick(0, false); // a batch is running, CPUs 1 and 2 owe it
	queue(0, 10000);
	EXPECT_EQ(rcu_cpu_data[0].blimit, 0x7fffffffL);
	EXPECT_TRUE(fakes::caller.flags & (1UL << TIF_NEED_RESCHED));
	EXPECT_EQ(resched_ipis, (std::vector<int>{1, 2})) << "every other CPU the batch waits for";
	queue(0, 5);
	EXPECT_EQ(resched_ipis.size(), 2u) << "once per batch";
	for (int i = 0; i < 6; i++)
		tick_all(true);
	EXPECT_EQ(runs, 10006) << "no limit while overloaded";
	EXPECT_EQ(rcu_cpu_data[0].blimit, 10) << "back once 100 or fewer remain";
}

TEST_F(Rcu, DeadCpusCallbacksRunOnTheCpuHandlingItsDeath)
{
	online(2);
	queue(2, 3);
	tick(2, false); // its current list waits for a batch that also waits for it
	queue(2, 2);
	long cur = rcu_ctrlblk.cur;
	cpu_clear(2, cpu_online_map);
	on(0);
	rcu_cpu_notify(nullptr, CPU_DEAD, (void *)2);
	EXPECT_FALSE(cpu_isset(2, rcu_ctrlblk.cpumask)) << "the dead CPU is made quiet";
	EXPECT_EQ(rcu_cpu_data[0].qlen, 5);
	EXPECT_EQ(rcu_cpu_data[2].curlist, nullptr);
	for (int i = 0; i < 6; i++)
		tick_all(true);
	EXPECT_EQ(runs, 5);
	EXPECT_GT(rcu_batches_completed(), cur);
}

TEST_F(Rcu, BottomHalfFlavourIsIndependent)
{
	queue(0, 1, true);
	for (int i = 0; i < 3; i++) {
		// Kernel-mode ticks outside softirqs: quiescent for bh only.
		tick(0, false);
		tick(1, false);
	}
	EXPECT_EQ(runs, 1);
	EXPECT_EQ(rcu_batches_completed(), -300) << "the normal flavour did not move";
	EXPECT_GT(rcu_batches_completed_bh(), -300);
}

// A caller with interrupts off queues on the same list as call_rcu, behind
// what is there, and finds them still off.
TEST_F(Rcu, QueueingWithInterruptsOffJoinsTheNormalFlavour)
{
	queue(0);
	Counted &c = cbs[used++];
	c.runs = &runs;
	local_irq_disable();
	call_rcu_irqs_off(&c.head, count_run);
	EXPECT_TRUE(irqs_disabled());
	local_irq_enable();
	EXPECT_EQ(rcu_cpu_data[0].qlen, 2);
	EXPECT_EQ(rcu_cpu_data[0].nxtlist->next, &c.head) << "behind the earlier callback";
	EXPECT_EQ(rcu_cpu_data[0].nxttail, &c.head.next);
	EXPECT_EQ(rcu_bh_cpu_data[0].qlen, 0);
	for (int i = 0; i < 3; i++)
		tick_all(true);
	EXPECT_EQ(runs, 2);
}

TEST_F(Rcu, SynchronizeOnOneCpuReturnsAtOnce)
{
	cpu_clear(1, cpu_online_map);
	synchronize_rcu(); // __down would fail the test
	EXPECT_EQ(rcu_cpu_data[0].qlen, 0);
}

} // namespace

namespace {

TEST_F(Rcu, TickRaisesTheTaskletAndALeftoverPassRaisesItAgain)
{
	cpu_clear(1, cpu_online_map);
	tick(0, true);
	EXPECT_TRUE(raised.empty()) << "nothing pending, no tasklet";
	queue(0, 15);
	EXPECT_TRUE(raised.empty()) << "queueing alone does not raise it";
	on(0);
	rcu_check_callbacks(0, true);
	ASSERT_EQ(raised.size(), 1u);
	rcu_check_callbacks(0, true);
	EXPECT_EQ(raised.size(), 1u) << "raised once until it runs";
	run_tasklets();
	while (runs == 0 && rcu_batches_completed() < -290)
		tick(0, true);
	EXPECT_EQ(runs, 10);
	ASSERT_EQ(raised.size(), 1u) << "five left: the tasklet raised itself";
	run_tasklets(); // no tick in between
	EXPECT_EQ(runs, 15);
	EXPECT_TRUE(raised.empty());
}

TEST_F(Rcu, BarrierWaitsForCallbacksQueuedBeforeItOnEveryCpu)
{
	online(2);
	queue(0, 3);
	queue(2, 2);
	tick(2, false); // CPU 2's first ones wait on a batch already
	queue(2, 1);
	int ticks = 0;
	run_on_each_cpu = [&](void (*func)(void *), void *info) {
		int cpu;
		for_each_online_cpu(cpu) {
			on(cpu);
			func(info);
		}
	};
	sleep_until_done = [&](completion *x) {
		while (!x->done && ticks < 100) {
			tick_all(true);
			ticks++;
		}
	};
	runs_now = &runs;
	on(1);
	rcu_barrier();
	EXPECT_EQ(runs_at_complete, 6) << "woken before all had run";
	EXPECT_LT(ticks, 100);
	EXPECT_EQ(mutex_depth, 0);
	for (int cpu = 0; cpu < 3; cpu++)
		EXPECT_EQ(rcu_cpu_data[cpu].qlen, 0) << cpu;

	// The spare heads are reused by the next barrier.
	queue(1, 1);
	on(0);
	rcu_barrier();
	EXPECT_EQ(runs_at_complete, 7);
}

struct Ordered {
	rcu_head head;
	int id;
	std::vector<int> *order;
	rcu_head *requeue; // queued again from the callback when set
};

void ordered_run(rcu_head *h)
{
	Ordered *o = container_of(h, Ordered, head);
	o->order->push_back(o->id);
	if (o->requeue)
		call_rcu(o->requeue, count_run);
}

// One CPU online and a caller that may block: every callback has had its
// grace period, so the barrier runs what waits on the done, current and
// next lists at once and in that order, without a tick or a barrier head;
// what those callbacks queue comes after the call and waits.
TEST_F(Rcu, BarrierOnOneCpuRunsAllQueuedInOrderAtOnce)
{
	cpu_clear(1, cpu_online_map);
	sleep_until_done = [](completion *) { ADD_FAILURE() << "waited for ticks"; };
	run_on_each_cpu = [](void (*)(void *), void *) { ADD_FAILURE() << "queued a barrier head"; };
	rcu_cpu_data[0].blimit = 1; // one callback a pass leaves the done list full
	std::vector<int> order;
	std::vector<Ordered> cb(8);
	Counted later{{}, &runs};
	auto add = [&](int from, int to) {
		for (int i = from; i < to; i++) {
			cb[i] = {{}, i, &order, nullptr};
			call_rcu(&cb[i].head, ordered_run);
		}
	};
	on(0);
	add(0, 4);
	rcu_process_callbacks(0); // next -> current, a batch starts
	rcu_qsctr_inc(0);
	rcu_process_callbacks(0); // the batch completes
	rcu_process_callbacks(0); // current -> done, the first one runs
	add(4, 6);
	rcu_process_callbacks(0); // next -> current, the second one runs
	add(6, 8);
	cb[7].requeue = &later.head;
	ASSERT_EQ(order, (std::vector<int>{0, 1}));
	ASSERT_TRUE(rcu_cpu_data[0].donelist && rcu_cpu_data[0].curlist && rcu_cpu_data[0].nxtlist);

	rcu_barrier();
	EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
	EXPECT_EQ(runs, 0) << "queued after the call";
	EXPECT_EQ(rcu_cpu_data[0].qlen, 1);
	EXPECT_TRUE(!rcu_cpu_data[0].donelist && !rcu_cpu_data[0].curlist);
	EXPECT_EQ(rcu_cpu_data[0].nxtlist, &later.head);
	EXPECT_EQ(rcu_cpu_data[0].nxttail, &later.head.next) << "the next list takes more at its end";
	EXPECT_EQ(mutex_depth, 0);
}

TEST_F(Rcu, DeadCpusTaskletIsKilled)
{
	online(2);
	cpu_clear(2, cpu_online_map);
	on(0);
	rcu_cpu_notify(nullptr, CPU_DEAD, (void *)2);
	ASSERT_EQ(killed.size(), 1u);
	on(2);
	rcu_check_callbacks(2, true);
	EXPECT_EQ(killed[0], raised.empty() ? nullptr : raised[0]) << "CPU 2's own tasklet";
}

} // namespace
