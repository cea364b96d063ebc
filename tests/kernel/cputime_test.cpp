// The tick's charges and the environments' CPU statistics: which counter a
// tick lands in for every context it can interrupt, the idle stretches of
// an environment with their I/O-wait booking and lockless reads, and the
// counts summed over CPUs.
#include <gtest/gtest.h>
#include "hosted.h"
#include "lock_fakes.h"
#include <kavix/kernel_stat.h>
#include <kavix/timer.h>
#include <kavix/sched.h>
#include <kavix/sched_rq.h>
#include <kavix/ve.h>
#include <kavix/preempt.h>
#include <asm/paravirt.h>

namespace {
u64 fake_cycles;
u64 read_tsc() { return fake_cycles; }
struct ve_cpu_stats host_stats[NR_CPUS], box_stats[NR_CPUS];
} // namespace

DEFINE_PER_CPU(struct rq, runqueues);
DEFINE_PER_CPU(struct kernel_stat, kstat);
extern "C" {
unsigned long __per_cpu_offset[NR_CPUS];
struct pv_cpu_ops pv_cpu_ops;
cpumask_t cpu_online_map = {{0x3}};
struct rq *task_rq_lock(struct task_struct *p, unsigned long *flags)
{
	struct rq *rq = task_rq(p);
	*flags = _spin_lock_irqsave(&rq->lock);
	return rq;
}
void task_rq_unlock(struct rq *rq, unsigned long *flags) { _spin_unlock_irqrestore(&rq->lock, *flags); }
struct rq *this_rq_lock(void)
{
	struct rq *rq = this_rq();
	_spin_lock_irq(&rq->lock);
	return rq;
}
u64 fake_rq_clock;
void update_rq_clock(struct rq *rq) { rq->clock = fake_rq_clock; }
}

namespace {

struct FakeTask {
	task_struct t{};
	thread_info ti{};
	FakeTask(struct ve_struct *ve, int nice = 0)
	{
		t.stack = &ti;
		ti.task = &t;
		t.static_priority = NICE_TO_PRIO(nice);
		t.ve_task_info.owner_env = ve;
	}
};

class CpuTime : public ::testing::Test {
protected:
	struct ve_struct host{}, box{};
	FakeTask idle{&host}, task{&box};
	struct rq *rq = &per_cpu__runqueues;
	struct cpu_usage_stat &cs = per_cpu__kstat.cpustat;
	void SetUp() override
	{
		pv_cpu_ops.read_tsc = read_tsc;
		__builtin_memset(rq, 0, sizeof(*rq));
		__builtin_memset(&cs, 0, sizeof(cs));
		__builtin_memset(host_stats, 0, sizeof(host_stats));
		__builtin_memset(box_stats, 0, sizeof(box_stats));
		host.cpu_stats = host_stats;
		box.cpu_stats = box_stats;
		rq->idle = &idle.t;
		fakes::caller.preempt_count = 0;
		fakes::set_current(&task.t, 0);
		fake_cycles = 0;
	}
	void TearDown() override { EXPECT_EQ(fakes::spin_depth, 0); }
};

// One tick in each context, as the timer interrupt (one hard-interrupt
// level itself) charges it.
TEST_F(CpuTime, EachTickLandsInTheCounterOfItsContext)
{
	enum Who { TASK, IDLE };
	struct Case {
		const char *what;
		Who who;
		int nice;
		bool user;
		int extra_count; // preemption count beyond the tick's own interrupt
		int iowait;
		unsigned vcpu;
		u64 cpu_usage_stat::*counter;
		u64 ve_cpu_stats::*ve_counter; // of the box, when the task is charged
	} cases[] = {
		{"user", TASK, 0, true, 0, 0, 0, &cpu_usage_stat::user, &ve_cpu_stats::user},
		{"nice user", TASK, 5, true, 0, 0, 0, &cpu_usage_stat::nice, &ve_cpu_stats::nice},
		{"negative nice is user", TASK, -5, true, 0, 0, 0, &cpu_usage_stat::user, &ve_cpu_stats::user},
		{"system", TASK, 0, false, 0, 0, 0, &cpu_usage_stat::system, &ve_cpu_stats::system},
		{"nested interrupt", TASK, 0, false, HARDIRQ_OFFSET, 0, 0, &cpu_usage_stat::irq, &ve_cpu_stats::system},
		{"softirq", TASK, 0, false, SOFTIRQ_OFFSET, 0, 0, &cpu_usage_stat::softirq, &ve_cpu_stats::system},
		{"softirq of the idle task", IDLE, 0, false, SOFTIRQ_OFFSET, 0, 0, &cpu_usage_stat::softirq, nullptr},
		{"idle", IDLE, 0, false, 0, 0, 0, &cpu_usage_stat::idle, nullptr},
		{"idle with I/O pending", IDLE, 0, false, 0, 1, 0, &cpu_usage_stat::iowait, nullptr},
		{"guest", TASK, 0, false, 0, 0, PF_VCPU, &cpu_usage_stat::guest, nullptr},
		{"the host's own interrupt in a guest", TASK, 0, false, SOFTIRQ_OFFSET, 0, PF_VCPU,
		 &cpu_usage_stat::softirq, &ve_cpu_stats::system},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		SetUp();
		FakeTask &t = c.who == TASK ? task : idle;
		t.t.static_priority = NICE_TO_PRIO(c.nice);
		t.t.flags = c.vcpu;
		t.t.utime = t.t.stime = t.t.gtime = t.t.utimescaled = t.t.stimescaled = 0;
		atomic_set(&rq->nr_iowait, c.iowait);
		fakes::set_current(&t.t, 0);
		fakes::caller.preempt_count = HARDIRQ_OFFSET + c.extra_count;
		account_process_tick(&t.t, c.user);

		// Exactly one kind of CPU time moved, by one tick (guest time
		// counts as user time as well).
		u64 total = cs.user + cs.nice + cs.system + cs.softirq + cs.irq + cs.idle + cs.iowait + cs.steal;
		EXPECT_EQ(cs.*c.counter, 1u);
		EXPECT_EQ(total, 1u);
		if (c.counter == &cpu_usage_stat::guest) {
			EXPECT_EQ(cs.user, 1u); // guest time is user time too
			EXPECT_EQ(t.t.gtime, 1u);
			EXPECT_EQ(t.t.utime, 1u);
		} else {
			EXPECT_EQ(c.user ? t.t.utime : t.t.stime, 1u);
			EXPECT_EQ(c.user ? t.t.utimescaled : t.t.stimescaled, 1u);
		}
		u64 ve_sum = box_stats[0].user + box_stats[0].nice + box_stats[0].system;
		if (c.ve_counter) {
			EXPECT_EQ(box_stats[0].*c.ve_counter, 1u);
			EXPECT_EQ(ve_sum, 1u);
		} else {
			EXPECT_EQ(ve_sum, 0u);
		}
	}
	fakes::caller.preempt_count = 0;
}

TEST_F(CpuTime, StolenTimeIsIdleForTheIdleTaskAndStealForOthers)
{
	account_steal_time(&task.t, 3);
	EXPECT_EQ(cs.steal, 3u);
	EXPECT_EQ(task.t.stime, 0u);
	account_steal_time(&idle.t, 2);
	EXPECT_EQ(cs.idle, 2u);
	atomic_set(&rq->nr_iowait, 1);
	account_steal_time(&idle.t, 1);
	EXPECT_EQ(cs.iowait, 1u);
	EXPECT_EQ(idle.t.stime, 3u);
}

TEST_F(CpuTime, AnIdleStretchIsBookedAsIdleOrIOWait)
{
	ve_strt_idle(&box, 0, 1000);
	ve_stop_idle(&box, 0, 5000);
	EXPECT_EQ(box_stats[0].idle_time, 4000u);
	EXPECT_EQ(box_stats[0].strt_idle_time, 0u);

	// A task of the box waits for I/O on the other CPU: the next stretch
	// is I/O wait.
	box_stats[1].nr_iowait = 1;
	ve_strt_idle(&box, 0, 6000);
	ve_stop_idle(&box, 0, 6500);
	EXPECT_EQ(box_stats[0].iowait_time, 500u);
	EXPECT_EQ(box_stats[0].idle_time, 4000u);

	// A stop before the start (another CPU's cycle counter) books nothing;
	// a stop without a stretch either.
	ve_strt_idle(&box, 0, 9000);
	ve_stop_idle(&box, 0, 8000);
	ve_stop_idle(&box, 0, 9500);
	EXPECT_EQ(box_stats[0].iowait_time, 500u);
	EXPECT_EQ(box_stats[0].seq.sequence % 2, 0u);
}

TEST_F(CpuTime, ReadingsIncludeTheOpenStretchOnlyWhenItCounts)
{
	box_stats[0].idle_time = 100;
	box_stats[0].iowait_time = 10;
	ve_strt_idle(&box, 0, 1000);
	fake_cycles = 1500;
	EXPECT_EQ(ve_sched_get_idle_time(&box, 0), 600u);
	EXPECT_EQ(ve_sched_get_iowait_time(&box, 0), 10u);

	// An uninterruptible sleeper anywhere: the CPU is not idle for the box.
	box_stats[1].nr_unint = 1;
	EXPECT_EQ(ve_sched_get_idle_time(&box, 0), 100u);
	// One waiting for I/O: the stretch is I/O wait so far.
	box_stats[0].nr_iowait = 1;
	EXPECT_EQ(ve_sched_get_iowait_time(&box, 0), 510u);
	// The other environment's records are its own.
	EXPECT_EQ(ve_sched_get_idle_time(&host, 0), 0u);
}

TEST_F(CpuTime, CountsSumOverOnlineCpusAndNeverGoNegative)
{
	box_stats[0].nr_unint = -2; // slept here, woke there
	box_stats[1].nr_unint = 3;
	box_stats[2].nr_unint = 5; // not online
	EXPECT_EQ(nr_uninterruptible_ve(&box), 1);
	box_stats[1].nr_unint = 1;
	EXPECT_EQ(nr_uninterruptible_ve(&box), 0);
	box_stats[0].nr_running = 2;
	box_stats[1].nr_running = 1;
	EXPECT_EQ(nr_running_ve(&box), 3);
	box_stats[1].nr_iowait = -1;
	EXPECT_EQ(nr_iowait_ve(&box), 0);
}

TEST_F(CpuTime, AttachingMovesTheRunningCountAndItsIdleStretches)
{
	// The current task of the host moves to the box, which was idle here.
	fakes::set_current(&idle.t, 0);
	idle.t.ve_task_info.owner_env = &host;
	host_stats[0].nr_running = 1;
	ve_strt_idle(&box, 0, 100);
	fake_cycles = 700;
	ve_sched_attach(&box);
	EXPECT_EQ(host_stats[0].nr_running, 0);
	EXPECT_EQ(host_stats[0].strt_idle_time, 700u);
	EXPECT_EQ(box_stats[0].nr_running, 1);
	EXPECT_EQ(box_stats[0].idle_time, 600u);
	EXPECT_EQ(box_stats[0].strt_idle_time, 0u);
}

TEST_F(CpuTime, RunTimeCountsTheCurrentSliceOfTheRunningTask)
{
	task.t.se.total_runtime = 5000;
	task.t.se.run_start = 2000;
	fake_rq_clock = 2600;
	rq->curr = &idle.t;
	EXPECT_EQ(task_sched_runtime(&task.t), 5000u);
	rq->curr = &task.t;
	EXPECT_EQ(task_sched_runtime(&task.t), 5600u);
	// A clock behind the slice's start adds nothing.
	fake_rq_clock = 1000;
	EXPECT_EQ(task_sched_runtime(&task.t), 5000u);
}

} // namespace
