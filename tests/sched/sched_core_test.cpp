// The scheduling core without a processor switch: runqueues of two fake
// CPUs, a hand-driven sched_clock, and tasks whose thread_info records live
// in the test. Nothing here reaches the stack switch.
#include <gtest/gtest.h>
#include <cstring>
#include <algorithm>
#include <cstdint>
#include <vector>
#include <memory>
#include <sstream>
#include <string>
#include "hosted.h"
#include "../kernel/lock_fakes.h"
#include "fake_printk.h"
#include <kavix/jiffies.h>
#include <kavix/sched.h>
#include <kavix/sched_rq.h>
#include <kavix/rtmutex.h>
#include <kavix/hrtimer.h>
#include <kavix/completion.h>
#include <kavix/init.h>
#include <kavix/rcupdate.h>
#include <kavix/start_kernel.h>
#include <kavix/ve.h>
#include <kavix/kernel_stat.h>
#include <asm/tsc.h>
#include <kavix/err.h>
#include <kavix/slab.h>
#include <asm/paravirt.h>
#include <asm/smp.h>
#include <asm/switch_mm.h>

namespace {
u64 fake_clock;
u64 fake_tsc;
int ipis;
u64 read_tsc() { return ++fake_tsc; }
void nop() {}
} // namespace

DEFINE_PER_CPU(struct kernel_stat, kstat);
DEFINE_PER_CPU(struct tlb_state, cpu_tlbstate);
extern "C" {
unsigned long __per_cpu_offset[NR_CPUS];
unsigned long long sched_clock(void) { return fake_clock; }
// Its address in the time operations says the scheduler clock counts the
// cycle counter; the scheduler then reads the counter itself.
unsigned long long native_sched_clock(void)
{
	ADD_FAILURE() << "native_sched_clock called";
	return 0;
}
struct pv_time_ops pv_time_ops;
unsigned long cyc2ns_scale;
int tsc_enabled, tsc_unstable;
bool sched_clock_is_tsc;
struct pv_cpu_ops pv_cpu_ops;
struct smp_ops smp_ops;
cpumask_t cpu_possible_map = {{0x3}};
cpumask_t cpu_online_map = {{0x3}};
int system_state;
u64 jiffies_64;
volatile unsigned long jiffies;
struct rcu_data rcu_cpu_data[NR_CPUS];
struct task_struct init_task;
struct ve_struct ve0;
int in_lock_functions(unsigned long) { return 0; }
void init_timer(struct timer_list *) {}
int __mod_timer(struct timer_list *, unsigned long) { return 0; }
int del_timer_sync(struct timer_list *) { return 0; }
char *get_options(const char *str, int, int *ints)
{
	ints[0] = 0;
	return (char *)str;
}
unsigned long msecs_to_jiffies(unsigned int m) { return m; } // HZ 1000
void open_softirq(int, void (*)(struct softirq_action *), void *) {}
void raise_softirq(unsigned int) {}
void sched_migrate_task(struct task_struct *, int) {}
void __release_kernel_lock(void) {}
int __reacquire_kernel_lock(void) { return 0; }
void __put_task_struct(struct task_struct *) {}
struct task_struct *__switch_to(struct task_struct *prev, struct task_struct *) { return prev; }
// The fake tasks own no address spaces: the switch finds nothing to load,
// and the address-space switch inline in schedule() never runs.
void enter_lazy_tlb(struct mm_struct *, struct task_struct *) {}
struct pv_mmu_ops pv_mmu_ops;
void load_LDT(mm_context_t *) {}
void mmdrop(struct mm_struct *) {}
char __sched_text_start[1], __sched_text_end[1];
unsigned long copy_from_user(void *, const void *, unsigned long n) { return n; }
unsigned long copy_to_user(void *, const void *, unsigned long n) { return n; }
pid_t task_pid_vnr(struct task_struct *tsk) { return tsk->pid; }
pid_t task_pid_nr(struct task_struct *tsk) { return tsk->pid; }
// Only completions without waiters are completed here.
void __wake_up_common(wait_queue_head_t *q, unsigned int, int, int, void *) { EXPECT_TRUE(list_empty(&q->task_list)); }
// No lock here is taken with a timeout.
int hrtimer_start(struct hrtimer *, ktime_t, const enum hrtimer_mode) { return 0; }
int hrtimer_cancel(struct hrtimer *) { return 0; }
// Task groups' allocations; fail_allocs_after > 0 lets that many succeed
// first, 0 fails every one, a negative value none.
int fail_allocs_after = -1;
void *kzalloc(size_t n, gfp_t)
{
	if (fail_allocs_after == 0)
		return nullptr;
	if (fail_allocs_after > 0)
		fail_allocs_after--;
	return calloc(1, n);
}
void kfree(const void *p) { free(const_cast<void *>(p)); }
void call_rcu(struct rcu_head *head, void (*func)(struct rcu_head *)) { func(head); }
int _spin_trylock(spinlock_t *l)
{
	if ((signed char)l->slock <= 0)
		return 0;
	_spin_lock(l);
	return 1;
}
}

static void send_ipi(int) { ipis++; }

// CPU 1's copy of the per-CPU variables: a zeroed area spanning them all.
static void setup_second_cpu_area()
{
	struct span {
		const void *p;
		size_t n;
	} vars[] = {{&per_cpu__runqueues, sizeof(per_cpu__runqueues)},
		    {&per_cpu__kstat, sizeof(per_cpu__kstat)},
		    {&per_cpu__init_cfs_rq, sizeof(per_cpu__init_cfs_rq)},
		    {&per_cpu__init_sched_entity, sizeof(per_cpu__init_sched_entity)}};
	uintptr_t lo = UINTPTR_MAX, hi = 0;
	for (auto &v : vars) {
		lo = std::min(lo, (uintptr_t)v.p);
		hi = std::max(hi, (uintptr_t)v.p + v.n);
	}
	static std::vector<char> area;
	area.assign(hi - lo, 0);
	__per_cpu_offset[1] = (unsigned long)((uintptr_t)area.data() - lo);
}

struct fake_task {
	task_struct t{};
	thread_info ti{};
	fairsched_node node{}; // the node join() puts the task in
	fake_task(int cpu, int nice = 0)
	{
		t.stack = &ti;
		ti.task = &t;
		ti.cpu = cpu;
		t.lock_depth = -1;
		t.static_priority = t.normal_priority = t.prio = NICE_TO_PRIO(nice);
		t.policy = SCHED_NORMAL;
		t.sched_class = &fair_sched_class;
		t.cpus_allowed = CPU_MASK_ALL;
		t.fsched_node = &fairsched_init_node;
		// A task outside any group is in the root group (the idle tasks are
		// made before it and move to the CPU's own queue in init_idle).
		t.se.queue = init_task_group.cfs_rq[cpu] ? init_task_group.cfs_rq[cpu] : &cpu_rq(cpu)->cfs;
		t.se.parent = init_task_group.se[cpu];
		INIT_LIST_HEAD(&t.rt_link);
		INIT_LIST_HEAD(&t.preempt_notifiers);
		rt_mutex_init_task(&t);
		set_load_weight(&t);
	}
	void make_rt(int policy, int rtprio)
	{
		t.policy = policy;
		t.realtime_priority = rtprio;
		t.prio = t.normal_priority = MAX_RT_PRIO - 1 - rtprio;
		t.sched_class = &rt_sched_class;
		t.rr_slice = DEF_TIMESLICE;
		set_load_weight(&t);
	}
	bool need_resched() const { return ti.flags & (1UL << TIF_NEED_RESCHED); }
};

class Sched : public ::testing::Test {
protected:
	fake_task idle0{0}, idle1{1};
	void SetUp() override
	{
		setup_second_cpu_area();
		pv_cpu_ops.read_tsc = read_tsc;
		pv_cpu_ops.lazy_mode.enter = nop;
		pv_cpu_ops.lazy_mode.leave = nop;
		smp_ops.smp_send_reschedule = send_ipi;
		pv_time_ops.sched_clock = nullptr;
		tsc_enabled = tsc_unstable = 0;
		sched_clock_is_tsc = false;
		fake_clock = 1000;
		ipis = 0;
		printk_log().clear();
		init_task.stack = &fakes::caller;
		init_task.static_priority = 120;
		init_task.fsched_node = &fairsched_init_node;
		fakes::caller.task = &init_task;
		fakes::caller.cpu = 0;
		fakes::caller.flags = 0;
		sched_init();
		// Each CPU runs its idle task.
		init_idle(&idle0.t, 0);
		init_idle(&idle1.t, 1);
		fakes::set_current(&idle0.t, 0);
	}
	void TearDown() override { EXPECT_EQ(fakes::spin_depth, 0); }
};

// ---- the runqueue clock ---------------------------------------------------------------

// Places the clock and the last tick as the kernel's own steps would leave
// them, the cached headroom included.
static void set_rq_clock(struct rq *rq, u64 clock, u64 last_tick)
{
	rq->clock = clock;
	rq->last_tick_clock = last_tick;
	s64 room = (s64)(last_tick + 999848 - clock);
	rq->clock_headroom = room < 0 ? 0 : (u32)room + 1;
}

TEST_F(Sched, ClockNeverGoesBackAndNeverRunsMoreThanATickAhead)
{
	struct rq *rq = cpu_rq(0);
	set_rq_clock(rq, 5000000, 5000000);
	rq->prev_raw_clock = fake_clock = 10000000;

	fake_clock += 300000;
	__update_rq_clock(rq);
	EXPECT_EQ(rq->clock, 5300000u);

	fake_clock -= 1000000; // the raw clock jumps back
	__update_rq_clock(rq);
	EXPECT_EQ(rq->clock, 5300001u);
	EXPECT_EQ(rq->clock_backwards, 1u);

	fake_clock += 50000000; // and then far ahead
	__update_rq_clock(rq);
	EXPECT_EQ(rq->clock, 5000000u + 999848);
	EXPECT_EQ(rq->clock_clamps, 1u);
	fake_clock += 50000000; // already at the limit: one nanosecond more
	__update_rq_clock(rq);
	EXPECT_EQ(rq->clock, 5000000u + 999849);
	EXPECT_EQ(rq->clock_clamps, 2u);
	__update_rq_clock(rq); // past it, even a standstill counts as a clamp
	EXPECT_EQ(rq->clock, 5000000u + 999850);
	EXPECT_EQ(rq->clock_clamps, 3u);

	// Up to the limit exactly, in steps, then a standstill there: no clamp.
	set_rq_clock(rq, 5000000, 5000000);
	rq->clock_clamps = 0;
	fake_clock += 999000;
	__update_rq_clock(rq);
	fake_clock += 848;
	__update_rq_clock(rq);
	__update_rq_clock(rq);
	EXPECT_EQ(rq->clock, 5000000u + 999848);
	EXPECT_EQ(rq->clock_clamps, 0u);
	fake_clock += 1;
	__update_rq_clock(rq);
	EXPECT_EQ(rq->clock, 5000000u + 999849);
	EXPECT_EQ(rq->clock_clamps, 1u);

	// A tick (its own standstill step past the limit one more clamp) gives
	// the clock its full room again.
	scheduler_tick();
	EXPECT_EQ(rq->clock_clamps, 2u);
	fake_clock += 999848;
	__update_rq_clock(rq);
	EXPECT_EQ(rq->clock, rq->last_tick_clock + 999848);
	EXPECT_EQ(rq->clock_clamps, 2u);
}

// Steps whose low 32 bits alone would pass for a small forward step, with
// the clock itself above 32 bits.
TEST_F(Sched, ClockStepsAreJudgedOnAllSixtyFourBits)
{
	struct rq *rq = cpu_rq(0);
	const u64 base = (5ULL << 32) + 0xFFFFF000ULL; // the next steps carry into bit 32
	struct {
		s64 raw_step;
		u64 clock_after; // from base
		u32 backwards, clamps;
	} cases[] = {
		{999848, 999848, 0, 0},             // exactly to the limit: a step
		{999849, 999848, 0, 1},             // one past it: clamped
		{(1LL << 32) + 5, 999848, 0, 1},    // looks like +5
		{-(1LL << 32) + 5, 1, 1, 0},        // looks like +5, is backwards
		{-1, 1, 1, 0},
	};
	for (const auto &c : cases) {
		set_rq_clock(rq, base, base);
		rq->clock_backwards = rq->clock_clamps = 0;
		rq->prev_raw_clock = fake_clock = 1ULL << 40;
		fake_clock += (u64)c.raw_step;
		__update_rq_clock(rq);
		EXPECT_EQ(rq->clock - base, c.clock_after) << "raw step " << c.raw_step;
		EXPECT_EQ(rq->clock_backwards, c.backwards) << "raw step " << c.raw_step;
		EXPECT_EQ(rq->clock_clamps, c.clamps) << "raw step " << c.raw_step;
		EXPECT_EQ(rq->prev_raw_clock, fake_clock);
	}
	// Short steps add up exactly across the carry.
	set_rq_clock(rq, base, base);
	rq->prev_raw_clock = fake_clock;
	for (int i = 0; i < 3; i++) {
		fake_clock += 3000;
		__update_rq_clock(rq);
	}
	EXPECT_EQ(rq->clock, base + 9000);
	EXPECT_EQ(rq->max_clock_step, (s64)999848);

	// A short step of the raw clock across one of its own 2^32 boundaries
	// is a plain step, its headroom spent as any other's.
	set_rq_clock(rq, base, base);
	rq->clock_backwards = rq->clock_clamps = 0;
	rq->prev_raw_clock = fake_clock = (1ULL << 40) - 1000;
	fake_clock += 3000;
	__update_rq_clock(rq);
	EXPECT_EQ(rq->clock, base + 3000);
	EXPECT_EQ(rq->clock_headroom, 999848u + 1 - 3000);
	EXPECT_EQ(rq->clock_backwards + rq->clock_clamps, 0u);
	EXPECT_EQ(rq->prev_raw_clock, fake_clock);

	// A clock a long deep idle left 2^32 ns and a few past the last tick:
	// the low half of the distance looks like room for a short step.
	set_rq_clock(rq, base + (1ULL << 32) + 10, base);
	rq->clock_clamps = 0;
	fake_clock += 5;
	__update_rq_clock(rq);
	EXPECT_EQ(rq->clock, base + (1ULL << 32) + 11);
	EXPECT_EQ(rq->clock_clamps, 1u);
	EXPECT_EQ(rq->prev_raw_clock, fake_clock);
}

TEST_F(Sched, DeepIdleWakeUpAdvancesByExactlyTheReportedTime)
{
	struct rq *rq = cpu_rq(0);
	u64 before = rq->clock;
	fake_clock += 123456789; // whatever the raw clock did meanwhile
	sched_clock_idle_wakeup_event(7000000);
	EXPECT_EQ(rq->clock, before + 7000000);
	EXPECT_EQ(rq->prev_raw_clock, fake_clock);
	EXPECT_EQ(rq->deep_idle_time, 7000000u);
}

TEST_F(Sched, TickRaisesTheClockToOneTickPastTheLast)
{
	struct rq *rq = cpu_rq(0);
	u64 last = rq->last_tick_clock;
	scheduler_tick(); // the raw clock did not move
	EXPECT_EQ(rq->last_tick_clock, last + 999848);
	EXPECT_EQ(rq->clock, rq->last_tick_clock);
	EXPECT_EQ(rq->idle_at_last_tick, 1);
}

// A wake-up needs the clock and the counter: when the scheduler clock is
// the native one counting the counter (sched_clock_is_tsc, whose upkeep
// tsc_test checks), one read of it gives both, else the clock comes from
// sched_clock() and the counter from its own read.
TEST_F(Sched, AWakeUpTakesClockAndCounterFromOneReadWhenTheClockCountsIt)
{
	struct rq *rq = cpu_rq(0);
	struct {
		bool is_tsc;
		bool one_read;
	} cases[] = {
		{true, true},
		{false, false},
	};
	cyc2ns_scale = 1536; // 1.5 ns per cycle
	for (const auto &c : cases) {
		pv_time_ops.sched_clock = sched_clock;
		sched_clock_is_tsc = c.is_tsc;
		set_rq_clock(rq, 5000000, 5000000);
		rq->prev_raw_clock = fake_clock = 5997000;
		fake_clock += 4000;
		fake_tsc = 4000000; // read as 4000001: 6000001 ns, 3001 past the last raw clock
		fake_task p(0);
		p.t.state = TASK_INTERRUPTIBLE;
		ASSERT_EQ(wake_up_process(&p.t), 1);
		EXPECT_EQ(fake_tsc, 4000001u) << "one counter read either way";
		EXPECT_EQ(p.t.ve_task_info.wakeup_cycles, fake_tsc);
		u64 raw = c.one_read ? tsc_cycles_2_ns(fake_tsc, cyc2ns_scale) : fake_clock;
		EXPECT_EQ(rq->prev_raw_clock, raw) << c.is_tsc;
		EXPECT_EQ(rq->clock, c.one_read ? 5003001u : 5004000u) << c.is_tsc;
		spin_lock(&rq->lock);
		deactivate_task(rq, &p.t, 1);
		spin_unlock(&rq->lock);
	}
}

// ---- load averages and counters --------------------------------------------------------

TEST_F(Sched, CpuLoadRisesToAConstantLoadWithoutStickingShort)
{
	struct rq *rq = cpu_rq(0);
	rq->load.weight = 3000;
	update_cpu_load(rq);
	EXPECT_EQ(rq->cpu_load[0], 3000u); // index 0 is the instant load
	unsigned long prev[5] = {};
	for (int n = 0; n < 200; n++) {
		for (int i = 0; i < 5; i++) {
			EXPECT_LE(rq->cpu_load[i], 3000u);
			EXPECT_GE(rq->cpu_load[i], prev[i]);
			prev[i] = rq->cpu_load[i];
		}
		update_cpu_load(rq);
	}
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(rq->cpu_load[i], 3000u) << "index " << i;
	EXPECT_EQ(rq->load_updates, 201u);
}

TEST_F(Sched, CountersSumOverCpusAndClampNegativeSums)
{
	cpu_rq(0)->nr_uninterruptible = (unsigned long)-3; // slept here, woke elsewhere
	cpu_rq(1)->nr_uninterruptible = 1;
	EXPECT_EQ(nr_uninterruptible(), 0u);
	cpu_rq(1)->nr_uninterruptible = 5;
	EXPECT_EQ(nr_uninterruptible(), 2u);
	cpu_rq(0)->nr_running = 2;
	cpu_rq(1)->nr_running = 1;
	EXPECT_EQ(nr_running(), 3u);
	EXPECT_EQ(nr_active(), 5u);
}

// ---- priorities and weights ----------------------------------------------------------

TEST_F(Sched, WeightsFollowThePolicy)
{
	fake_task a(0, 5), b(0), c(0);
	EXPECT_EQ(a.t.se.load.weight, 335u);
	b.make_rt(SCHED_FIFO, 10);
	EXPECT_EQ(b.t.se.load.weight, 177522u);
	EXPECT_EQ(b.t.se.load.inverse_weight, 24194u);
	c.t.policy = SCHED_IDLE;
	set_load_weight(&c.t);
	EXPECT_EQ(c.t.se.load.weight, 2u);
	EXPECT_EQ(c.t.se.load.inverse_weight, 0x80000000u);
}

TEST_F(Sched, EffectivePriorityKeepsABoostAndForkDropsIt)
{
	fake_task parent(0, 0);
	parent.t.prio = 50; // boosted by priority inheritance
	EXPECT_EQ(effective_prio(&parent.t), 50);
	EXPECT_EQ(parent.t.normal_priority, 120);
	parent.t.prio = 130;
	EXPECT_EQ(effective_prio(&parent.t), 120);

	parent.t.prio = 50;
	fakes::set_current(&parent.t, 0);
	fake_task child(0);
	child.t = parent.t;
	child.t.stack = &child.ti;
	sched_fork(&child.t, 0);
	EXPECT_EQ(child.t.prio, 120);
	EXPECT_EQ(child.t.sched_class, &fair_sched_class);
	EXPECT_EQ(child.t.state, TASK_RUNNING);
	EXPECT_EQ(child.t.se.queued, 0u);
}

// ---- the real-time class -------------------------------------------------------------

TEST_F(Sched, RealTimePicksTheMostUrgentAndEqualPriorityNeverPreempts)
{
	struct rq *rq = cpu_rq(0);
	fake_task a(0), b(0), c(0);
	a.make_rt(SCHED_FIFO, 79); // prio 20
	b.make_rt(SCHED_FIFO, 89); // prio 10
	c.make_rt(SCHED_FIFO, 79); // prio 20
	spin_lock(&rq->lock);
	activate_task(rq, &a.t, 1);
	EXPECT_EQ(rt_sched_class.pick_next_task(rq), &a.t);
	rq->curr = &a.t;
	activate_task(rq, &c.t, 1);
	rt_sched_class.check_preempt_curr(rq, &c.t);
	EXPECT_FALSE(a.need_resched());
	activate_task(rq, &b.t, 1);
	rt_sched_class.check_preempt_curr(rq, &b.t);
	EXPECT_TRUE(a.need_resched());
	EXPECT_EQ(rt_sched_class.pick_next_task(rq), &b.t);

	// After the last task of a priority leaves, picking goes on below.
	deactivate_task(rq, &b.t, 1);
	EXPECT_EQ(rt_sched_class.pick_next_task(rq), &a.t);
	deactivate_task(rq, &a.t, 1);
	EXPECT_EQ(rt_sched_class.pick_next_task(rq), &c.t);
	deactivate_task(rq, &c.t, 1);
	EXPECT_EQ(rt_sched_class.pick_next_task(rq), nullptr); // the delimiter stops the search
	EXPECT_EQ(rq->nr_running, 0u);
	rq->curr = &idle0.t;
	spin_unlock(&rq->lock);
}

TEST_F(Sched, RoundRobinRotatesEveryHundredTicksUnlessAlone)
{
	struct rq *rq = cpu_rq(0);
	fake_task a(0), b(0);
	a.make_rt(SCHED_RR, 50);
	b.make_rt(SCHED_RR, 50);
	spin_lock(&rq->lock);
	activate_task(rq, &a.t, 1);
	rq->curr = &a.t;
	for (int i = 0; i < 100; i++) {
		EXPECT_FALSE(a.need_resched()) << "tick " << i;
		rt_sched_class.task_tick(rq, &a.t);
	}
	EXPECT_FALSE(a.need_resched()); // alone at its priority: keeps running
	EXPECT_EQ(a.t.rr_slice, 100u);

	activate_task(rq, &b.t, 1);
	for (int i = 0; i < 99; i++)
		rt_sched_class.task_tick(rq, &a.t);
	EXPECT_FALSE(a.need_resched());
	rt_sched_class.task_tick(rq, &a.t);
	EXPECT_TRUE(a.need_resched());
	EXPECT_EQ(rt_sched_class.pick_next_task(rq), &b.t); // a went to the tail
	rq->curr = &idle0.t;
	spin_unlock(&rq->lock);
}

TEST_F(Sched, RealTimeAheadOfFairAheadOfIdle)
{
	struct rq *rq = cpu_rq(0);
	fake_task f(0), r(0);
	r.make_rt(SCHED_FIFO, 1);
	EXPECT_EQ(rt_sched_class.next, &fair_sched_class);
	EXPECT_EQ(fair_sched_class.next, &idle_sched_class);
	EXPECT_EQ(idle_sched_class.next, nullptr);
	spin_lock(&rq->lock);
	EXPECT_EQ(idle_sched_class.pick_next_task(rq), &idle0.t);
	activate_task(rq, &f.t, 1);
	EXPECT_EQ(rq->nr_running, rq->cfs.nr_running);
	EXPECT_EQ(rq->rt.rt_nr_running, 0u);
	activate_task(rq, &r.t, 1);
	EXPECT_EQ(rq->nr_running, 2u);
	EXPECT_EQ(rq->cfs.nr_running, 1u);
	EXPECT_EQ(rq->rt.rt_nr_running, 1u);
	EXPECT_EQ(rq->load.weight, 1024u + 177522u);
	deactivate_task(rq, &r.t, 1);
	deactivate_task(rq, &f.t, 1);
	spin_unlock(&rq->lock);
}

// A lent priority moves a fair task into the real-time class and back; a
// policy change of a boosted task keeps the better of boost and policy.
TEST_F(Sched, PriorityInheritanceChangesTheClassNotThePolicy)
{
	struct rq *rq = cpu_rq(0);
	fake_task f(0), owner(0), curr(0);
	fakes::set_current(&curr.t, 0);
	spin_lock(&rq->lock);
	rq->curr = &curr.t;
	activate_task(rq, &owner.t, 1);
	activate_task(rq, &f.t, 1);
	spin_unlock(&rq->lock);

	rt_mutex_setprio(&owner.t, 40);
	EXPECT_EQ(owner.t.sched_class, &rt_sched_class);
	EXPECT_EQ(rq->rt.rt_nr_running, 1u); // the scheduler's fair-only shortcut is off
	EXPECT_EQ(owner.t.policy, (unsigned)SCHED_NORMAL);
	EXPECT_EQ(owner.t.normal_priority, 120);
	EXPECT_TRUE(curr.need_resched()); // it now beats the fair task running
	spin_lock(&rq->lock);
	EXPECT_EQ(rt_sched_class.pick_next_task(rq), &owner.t);
	spin_unlock(&rq->lock);

	// A waiter of priority 40 in its pi_waiters: raising the policy to
	// FIFO 10 (prio 89) leaves it at 40; only the unboost gives 89.
	struct rt_mutex_waiter w;
	plist_node_init(&w.pi_list_entry, 40);
	plist_add(&w.pi_list_entry, &owner.t.pi_waiters);
	struct sched_param sp = {10};
	EXPECT_EQ(sched_setscheduler(&owner.t, SCHED_FIFO, &sp), 0);
	EXPECT_EQ(owner.t.prio, 40);
	EXPECT_EQ(owner.t.normal_priority, 89);
	plist_del(&w.pi_list_entry, &owner.t.pi_waiters);
	rt_mutex_adjust_prio(&owner.t);
	EXPECT_EQ(owner.t.prio, 89);

	// Back to normal: the fair class again, queued on the fair timeline.
	sp.sched_priority = 0;
	EXPECT_EQ(sched_setscheduler(&owner.t, SCHED_NORMAL, &sp), 0);
	EXPECT_EQ(owner.t.prio, 120);
	EXPECT_EQ(owner.t.sched_class, &fair_sched_class);
	EXPECT_EQ(init_task_group.cfs_rq[0]->nr_running, 2u);
	EXPECT_EQ(rq->rt.rt_nr_running, 0u);
	spin_lock(&rq->lock);
	EXPECT_EQ(rt_sched_class.pick_next_task(rq), nullptr);
	deactivate_task(rq, &owner.t, 1);
	deactivate_task(rq, &f.t, 1);
	rq->curr = &idle0.t;
	spin_unlock(&rq->lock);
}

// ---- task groups -----------------------------------------------------------------------

// Puts p into tg the way the fair-share scheduler does: its node first.
static void join(fake_task &f, struct task_group *tg)
{
	f.node.group = tg;
	f.t.fsched_node = &f.node;
	sched_move_task(&f.t);
}

// Wakes the tasks onto rq, or puts them to sleep (leaving rq to its idle
// task), under its lock.
static void wake_all(struct rq *rq, std::initializer_list<fake_task *> tasks)
{
	spin_lock(&rq->lock);
	for (fake_task *f : tasks)
		activate_task(rq, &f->t, 1);
	spin_unlock(&rq->lock);
}

static void sleep_all(struct rq *rq, std::initializer_list<fake_task *> tasks, struct task_struct *idle)
{
	spin_lock(&rq->lock);
	for (fake_task *f : tasks)
		deactivate_task(rq, &f->t, 1);
	rq->curr = idle;
	spin_unlock(&rq->lock);
}

// Runs the fair class for n slices of 1 ms each, as the tick would.
static void run_fair(struct rq *rq, int n)
{
	for (int i = 0; i < n; i++) {
		spin_lock(&rq->lock);
		struct task_struct *p = fair_sched_class.pick_next_task(rq);
		ASSERT_NE(p, nullptr);
		rq->curr = p;
		rq->clock += 1000000;
		fair_sched_class.put_prev_task(rq, p);
		spin_unlock(&rq->lock);
	}
}

TEST_F(Sched, GroupsSplitTheCpuByTheirSharesWhateverTheirTaskCounts)
{
	struct rq *rq = cpu_rq(0);
	struct task_group *a = sched_create_group(), *b = sched_create_group();
	ASSERT_FALSE(IS_ERR(a) || IS_ERR(b));
	EXPECT_EQ(sched_group_set_shares(b, 512), 0);
	EXPECT_EQ(sched_group_shares(b), 512u);
	EXPECT_EQ(b->se[0]->load.weight, 512u);
	EXPECT_EQ(b->se[1]->load.inverse_weight, 8388608u);

	fake_task ta(0), tb[3] = {fake_task(0), fake_task(0), fake_task(0)};
	join(ta, a);
	for (auto &t : tb)
		join(t, b);
	EXPECT_EQ(ta.t.se.queue, a->cfs_rq[0]);
	EXPECT_EQ(ta.t.se.parent, a->se[0]);
	spin_lock(&rq->lock);
	activate_task(rq, &ta.t, 1);
	for (auto &t : tb)
		activate_task(rq, &t.t, 1);
	spin_unlock(&rq->lock);
	// The root queue holds the two groups, each group its own tasks.
	EXPECT_EQ(rq->cfs.nr_running, 2u);
	EXPECT_EQ(b->cfs_rq[0]->nr_running, 3u);
	EXPECT_EQ(rq->nr_running, 4u);

	run_fair(rq, 3000);
	u64 ra = ta.t.se.total_runtime, rb = 0;
	for (auto &t : tb)
		rb += t.t.se.total_runtime;
	EXPECT_EQ(ra + rb, 3000000000ull);
	EXPECT_NEAR((double)ra / (double)rb, 2.0, 0.05);
	// Within the group its tasks share equally.
	for (auto &t : tb)
		EXPECT_NEAR((double)t.t.se.total_runtime / (double)rb, 1.0 / 3, 0.02);

	spin_lock(&rq->lock);
	deactivate_task(rq, &ta.t, 1);
	for (auto &t : tb)
		deactivate_task(rq, &t.t, 1);
	rq->curr = &idle0.t;
	spin_unlock(&rq->lock);
	EXPECT_EQ(rq->cfs.nr_running, 0u);
	sched_destroy_group(a);
	sched_destroy_group(b);
}

// The killer's victim, behind two tasks that woke after it had run alone
// for a second, runs next once given its full slice; a round-robin task
// gets a second's slice.
TEST_F(Sched, AFullSliceGivesTheTaskTheNextTurn)
{
	struct rq *rq = cpu_rq(0);
	fake_task a(0), b(0), v(0);
	wake_all(rq, {&a, &b, &v});
	run_fair(rq, 30);
	sleep_all(rq, {&a, &b}, rq->curr);
	run_fair(rq, 1000);
	wake_all(rq, {&a, &b});
	spin_lock(&rq->lock);
	struct task_struct *next = fair_sched_class.pick_next_task(rq);
	fair_sched_class.put_prev_task(rq, next);
	rq->curr = &idle0.t; // v waits, queued
	spin_unlock(&rq->lock);
	ASSERT_NE(next, &v.t); // the woken ones come first

	sched_give_full_slice(&v.t);
	spin_lock(&rq->lock);
	EXPECT_EQ(fair_sched_class.pick_next_task(rq), &v.t);
	fair_sched_class.put_prev_task(rq, &v.t);
	spin_unlock(&rq->lock);
	sleep_all(rq, {&a, &b, &v}, &idle0.t);

	fake_task r(1);
	r.make_rt(SCHED_RR, 10);
	r.t.rr_slice = 3;
	sched_give_full_slice(&r.t);
	EXPECT_EQ(r.t.rr_slice, (unsigned)HZ);
}

// A group entity coming back to a CPU whose floor moved on while it was
// away (asleep, or its task on another CPU) gets a latency period of
// running in hand, not a latency period of its own virtual time: at fair-
// share weights (shares 512000 and 128000) that would be 500 periods, the
// neighbour starving meanwhile. A nice-0 task keeps the full period.
TEST_F(Sched, AWokenGroupGainsOneLatencyPeriodOfRunningNotOfVirtualTime)
{
	struct rq *rq = cpu_rq(0);
	struct task_group *heavy = sched_create_group(), *light = sched_create_group();
	ASSERT_FALSE(IS_ERR(heavy) || IS_ERR(light));
	EXPECT_EQ(sched_group_set_shares(heavy, 512000), 0);
	EXPECT_EQ(sched_group_set_shares(light, 128000), 0);
	fake_task th(0), tl(0), plain(0);
	join(th, heavy);
	join(tl, light);
	wake_all(rq, {&th, &tl});
	run_fair(rq, 100);
	// The heavy group sleeps while the light one runs alone for 10 s.
	sleep_all(rq, {&th}, rq->curr);
	run_fair(rq, 10000);
	// A task that slept for a hundred periods.
	plain.t.se.virtual_runtime = init_task_group.cfs_rq[0]->min_virtual_runtime - 100 * (u64)sysctl_sched_latency;
	spin_lock(&rq->lock);
	activate_task(rq, &th.t, 1);
	activate_task(rq, &plain.t, 1);
	spin_unlock(&rq->lock);
	EXPECT_EQ(plain.t.se.virtual_runtime, init_task_group.cfs_rq[0]->min_virtual_runtime - sysctl_sched_latency);
	u64 light_before = tl.t.se.total_runtime;
	run_fair(rq, 1000);
	// Over the next second the light group is owed a fifth of the root
	// queue's share (the plain task's group weighs next to nothing).
	double got = (double)(tl.t.se.total_runtime - light_before) / 1e9;
	EXPECT_NEAR(got, 0.2, 0.03);

	spin_lock(&rq->lock);
	for (fake_task *f : {&th, &tl, &plain})
		deactivate_task(rq, &f->t, 1);
	rq->curr = &idle0.t;
	spin_unlock(&rq->lock);
	th.t.fsched_node = tl.t.fsched_node = &fairsched_init_node;
	sched_destroy_group(heavy);
	sched_destroy_group(light);
}

// An entity's runtime since its slice started, as of the runqueue clock:
// what the tick's slice test sees once it has charged the entity.
static u64 slice_used(struct rq *rq, struct sched_entity *se)
{
	u64 pending = se->queue->current_entity == se ? rq->clock - se->run_start : 0;
	return se->total_runtime + pending - se->slice_start_runtime;
}

// One run of the fair class over two groups and the root group, with
// tasks of several weights sleeping and waking between uneven slices; the
// switch away from each task either goes through put_prev_task and
// pick_next_task or through the combined step schedule() takes (with
// preempted, the one of the return to user mode whenever the task leaving
// is still queued, as a preempted one is). With
// lone_group, all tasks but one are in the first group and the root group
// has none, so the root queue often holds one entity, and ticks come
// between the switches. With drain, tasks go to sleep at every other
// switch while another one is runnable, so a task often runs alone on its
// group's queue. Returns the picks, the ticks' preemptions and, at the end, every
// entity's times and every queue's floor; counts, when given, gets the
// switches made with one entity on the root queue, those made with one
// task on the first group's queue, and the ticks that preempted.
struct trace_counts {
	unsigned lone, lone_task, preempted;
};
enum class switch_step { apart, combined, preempted };
static std::vector<u64> fair_switch_trace(switch_step step, bool lone_group = false, trace_counts *counts = nullptr,
					  unsigned long a_shares = NICE_0_LOAD, bool drain = false)
{
	struct rq *rq = cpu_rq(0);
	struct task_group *a = sched_create_group(), *b = sched_create_group();
	EXPECT_FALSE(IS_ERR(a) || IS_ERR(b));
	EXPECT_EQ(sched_group_set_shares(a, a_shares), 0);
	EXPECT_EQ(sched_group_set_shares(b, 512), 0);
	fake_task t[6] = {fake_task(0), fake_task(0, 5), fake_task(0), fake_task(0, -3), fake_task(0), fake_task(0, 2)};
	join(t[0], a);
	join(t[1], a);
	join(t[2], lone_group ? a : b);
	join(t[3], lone_group ? a : b);
	if (lone_group) {
		join(t[4], a);
		join(t[5], b);
	}
	std::vector<u64> trace;
	struct task_struct *was = rq->curr;
	spin_lock(&rq->lock);
	for (auto &f : t)
		activate_task(rq, &f.t, 1);
	struct task_struct *curr = fair_sched_class.pick_next_task(rq);
	for (unsigned int i = 0; i < 600; i++) {
		rq->curr = curr;
		rq->clock += (i * 7919u) % 3000000u + 1000u;
		if (drain ? i % 2 == 0 && rq->nr_running > 1 : i % 7 == 3 && rq->nr_running > 2) {
			curr->state = TASK_INTERRUPTIBLE;
			deactivate_task(rq, curr, 1);
		}
		if (i % 5 == 1)
			for (auto &f : t)
				if (!f.t.se.queued && &f.t != curr) {
					activate_task(rq, &f.t, 1);
					f.t.state = TASK_RUNNING;
					break;
				}
		if (lone_group && i % 3 == 0) {
			fair_sched_class.task_tick(rq, curr);
			bool preempted = test_and_clear_tsk_thread_flag(curr, TIF_NEED_RESCHED);
			trace.push_back(preempted);
			if (counts)
				counts->preempted += preempted;
		}
		if (counts && rq->cfs.nr_running == 1) {
			counts->lone++;
			counts->lone_task += a->cfs_rq[0]->nr_running == 1;
		}
		struct task_struct *next;
		if (step == switch_step::preempted && curr->se.queued) {
			next = cfs::put_prev_pick_next<true>(rq, curr);
			EXPECT_NE(next, nullptr);
		} else if (step != switch_step::apart) {
			next = put_prev_pick_next_fair(rq, curr);
		} else {
			fair_sched_class.put_prev_task(rq, curr);
			next = fair_sched_class.pick_next_task(rq);
		}
		if (!next)
			break;
		for (u64 k = 0; k < 6; k++)
			if (next == &t[k].t)
				trace.push_back(k);
		// A slice starts at every pick, on every level. The floor of
		// the task's own queue moves at every switch alike; a group's
		// above may wait for its deferred charge.
		for (struct sched_entity *se = &next->se; se; se = se->parent)
			trace.push_back(slice_used(rq, se));
		trace.push_back(next->se.queue->min_virtual_runtime);
		curr = next;
	}
	fair_sched_class.put_prev_task(rq, curr);
	for (auto &f : t) {
		trace.push_back(f.t.se.virtual_runtime);
		trace.push_back(f.t.se.total_runtime);
		trace.push_back(f.t.se.slice_start_runtime);
		if (f.t.se.queued)
			deactivate_task(rq, &f.t, 1);
	}
	for (struct task_group *g : {a, b, &init_task_group}) {
		trace.push_back(g->se[0]->virtual_runtime);
		trace.push_back(g->se[0]->total_runtime);
		trace.push_back(g->se[0]->slice_start_runtime);
		trace.push_back(g->cfs_rq[0]->min_virtual_runtime);
	}
	trace.push_back(rq->cfs.min_virtual_runtime);
	rq->curr = was;
	spin_unlock(&rq->lock);
	for (auto &f : t)
		f.t.fsched_node = &fairsched_init_node;
	sched_destroy_group(a);
	sched_destroy_group(b);
	return trace;
}

TEST_F(Sched, TheCombinedSwitchStepPicksAndChargesAsPutAndPickDo)
{
	std::vector<u64> apart = fair_switch_trace(switch_step::apart);
	SetUp();
	std::vector<u64> combined = fair_switch_trace(switch_step::combined);
	EXPECT_EQ(apart, combined);
	SetUp();
	EXPECT_EQ(apart, fair_switch_trace(switch_step::preempted));
	// All 600 switches happened (a task and its group's entity each) and
	// every task ran, both groups' among them.
	ASSERT_EQ(apart.size(), 600u * 4 + 6 * 3 + 3 * 4 + 1);
	for (u64 k = 0; k < 6; k++) {
		unsigned int picks = 0;
		for (unsigned int i = 0; i < 600 * 4; i += 4)
			picks += apart[i] == k;
		EXPECT_GT(picks, 20u);
	}
}

// A group alone on the root queue keeps running there across its tasks'
// switches: whenever its charge is made, its runtimes, its slice and the
// floors come out as put and pick make them, and so do the ticks' slice
// tests; also at a weight whose virtual time is rounded per charge, and
// with a single task left on the group's queue.
TEST_F(Sched, ALoneGroupIsChargedAsPutAndPickChargeIt)
{
	struct {
		unsigned long shares;
		bool drain;
	} cases[] = {{NICE_0_LOAD, false}, {1000UL, false}, {NICE_0_LOAD, true}, {1000UL, true}};
	for (auto c : cases) {
		SetUp();
		std::vector<u64> apart = fair_switch_trace(switch_step::apart, true, nullptr, c.shares, c.drain);
		SetUp();
		trace_counts counts{};
		std::vector<u64> combined = fair_switch_trace(switch_step::combined, true, &counts, c.shares, c.drain);
		EXPECT_EQ(apart, combined) << c.shares << " " << c.drain;
		SetUp();
		EXPECT_EQ(apart, fair_switch_trace(switch_step::preempted, true, nullptr, c.shares, c.drain))
			<< c.shares << " " << c.drain;
		// The cases came up often: the group alone on the root queue;
		// ticks whose slice test preempted, or when draining, a task
		// alone on the group's queue as well.
		EXPECT_GT(counts.lone, 50u) << c.shares << " " << c.drain;
		if (c.drain)
			EXPECT_GT(counts.lone_task, 20u) << c.shares;
		else
			EXPECT_GT(counts.preempted, 0u) << c.shares;
	}
}

TEST_F(Sched, SharesNeverFallBelowTwo)
{
	struct task_group *g = sched_create_group();
	ASSERT_FALSE(IS_ERR(g));
	EXPECT_EQ(g->shares, 1024u);
	for (unsigned long v : {0ul, 1ul, 2ul}) {
		EXPECT_EQ(sched_group_set_shares(g, v), 0);
		EXPECT_EQ(sched_group_shares(g), 2u);
		EXPECT_EQ(g->se[0]->load.weight, 2u);
		EXPECT_EQ(g->se[1]->load.weight, 2u);
		EXPECT_EQ(g->se[0]->load.inverse_weight, 0x80000000u);
	}
	sched_destroy_group(g);
}

TEST_F(Sched, TheRunningTaskMovesGroupWithoutARescheduleAndChargesItsNewGroup)
{
	struct rq *rq = cpu_rq(0);
	struct task_group *g = sched_create_group();
	ASSERT_FALSE(IS_ERR(g));
	fake_task p(0);
	fakes::set_current(&p.t, 0);
	spin_lock(&rq->lock);
	update_rq_clock(rq);
	activate_task(rq, &p.t, 1);
	rq->curr = &p.t;
	fair_sched_class.set_curr_task(rq);
	spin_unlock(&rq->lock);
	EXPECT_EQ(init_task_group.cfs_rq[0]->current_entity, &p.t.se);

	u64 vruntime = p.t.se.virtual_runtime;
	join(p, g);
	EXPECT_FALSE(p.need_resched());
	EXPECT_EQ(rq->curr, &p.t);
	EXPECT_EQ(p.t.se.virtual_runtime, vruntime);
	EXPECT_EQ(g->cfs_rq[0]->current_entity, &p.t.se);
	EXPECT_EQ(rq->cfs.current_entity, g->se[0]);
	EXPECT_EQ(init_task_group.se[0]->queued, 0u);

	u64 before = g->se[0]->total_runtime;
	fake_clock += 500000;
	spin_lock(&rq->lock);
	update_rq_clock(rq);
	fair_sched_class.put_prev_task(rq, &p.t);
	deactivate_task(rq, &p.t, 1);
	rq->curr = &idle0.t;
	spin_unlock(&rq->lock);
	EXPECT_EQ(g->se[0]->total_runtime - before, 500000u);
	p.t.fsched_node = &fairsched_init_node;
	sched_destroy_group(g);
}

// Two CPUs with even task weights can still give each group a CPU of its
// own. Group a has twice b's shares; each row places tasks "a0" (group a
// on CPU 0), "b1n" (nice 5), "b1p" (pinned to CPU 1), "a0r" (running),
// spreads until nothing more moves, and runs both CPUs: a must then get
// its 2 : 1 wherever an exchange could keep the CPUs' weights even.
TEST_F(Sched, ExchangesSpreadEachGroupOverTheCpusWhileTheirWeightsStayEven)
{
	struct row {
		const char *tasks;
		int exchanges;
		double a_over_b;
	} rows[] = {
		{"a0 a0 b1 b1", 1, 2.0},
		{"a0 a0 a0 a0 b1 b1 b1 b1", 2, 2.0},
		{"a0r a0 b1r b1", 1, 2.0},
		{"a0 b0 a1 b1", 0, 2.0},
		{"a0 a0 a0 b1 b1 a1", 1, 2.0},
		{"a0 a0 a1 b1", 0, 5.0},
		{"a0 a0 b1n b1n", 0, 1.0},
		{"a0 a0 b1p b1p", 0, 1.0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.tasks);
		struct task_group *g[2] = {sched_create_group(), sched_create_group()};
		ASSERT_FALSE(IS_ERR(g[0]) || IS_ERR(g[1]));
		EXPECT_EQ(sched_group_set_shares(g[0], 2048), 0);
		std::vector<std::unique_ptr<fake_task>> tasks;
		std::vector<struct task_struct *> running;
		std::istringstream words(r.tasks);
		for (std::string w; words >> w;) {
			int grp = w[0] - 'a', cpu = w[1] - '0';
			char flag = w.size() > 2 ? w[2] : 0;
			tasks.push_back(std::make_unique<fake_task>(cpu, flag == 'n' ? 5 : 0));
			fake_task &f = *tasks.back();
			if (flag == 'p')
				f.t.cpus_allowed = cpumask_of_cpu(cpu);
			join(f, g[grp]);
			struct rq *rq = cpu_rq(cpu);
			spin_lock(&rq->lock);
			activate_task(rq, &f.t, 1);
			if (flag == 'r') {
				EXPECT_EQ(fair_sched_class.pick_next_task(rq), &f.t);
				rq->curr = &f.t;
				running.push_back(&f.t);
			}
			spin_unlock(&rq->lock);
		}
		struct sched_domain sd{};
		cpus_clear(sd.span);
		cpu_set(0, sd.span);
		cpu_set(1, sd.span);
		// Long enough since any task ran that none is cache-hot.
		cpu_rq(0)->clock += 10000000;
		cpu_rq(1)->clock += 10000000;
		int made = 0;
		while (made < 8 && spread_groups(0, cpu_rq(0), &sd))
			made++;
		EXPECT_EQ(made, r.exchanges);
		for (struct task_struct *p : running)
			EXPECT_EQ(cpu_rq(task_cpu(p))->curr, p);

		for (struct rq *rq : {cpu_rq(0), cpu_rq(1)}) {
			spin_lock(&rq->lock);
			if (rq->curr != rq->idle)
				fair_sched_class.put_prev_task(rq, rq->curr);
			spin_unlock(&rq->lock);
			run_fair(rq, 3000);
		}
		u64 run[2] = {};
		for (auto &f : tasks)
			run[f->t.se.parent == g[0]->se[task_cpu(&f->t)] ? 0 : 1] += f->t.se.total_runtime;
		EXPECT_NEAR((double)run[0] / (double)run[1], r.a_over_b, r.a_over_b * 0.03);

		for (auto &f : tasks) {
			struct rq *rq = cpu_rq(task_cpu(&f->t));
			spin_lock(&rq->lock);
			deactivate_task(rq, &f->t, 1);
			spin_unlock(&rq->lock);
			f->t.fsched_node = &fairsched_init_node;
		}
		cpu_rq(0)->curr = &idle0.t;
		cpu_rq(1)->curr = &idle1.t;
		sched_destroy_group(g[0]);
		sched_destroy_group(g[1]);
	}
}

TEST_F(Sched, AGroupIsLinkedOnEveryCpuOnlyOnceComplete)
{
	auto linked = [](int cpu) {
		size_t n = 0;
		for (struct list_head *l = cpu_rq(cpu)->group_queues.next; l != &cpu_rq(cpu)->group_queues; l = l->next)
			n++;
		return n;
	};
	EXPECT_EQ(linked(0), 1u); // the root group's queue
	EXPECT_EQ(linked(1), 1u);
	// The record and its two arrays, then CPU 0's queue and entity, then
	// CPU 1's queue fails.
	fail_allocs_after = 5;
	struct task_group *g = sched_create_group();
	fail_allocs_after = -1;
	EXPECT_EQ(PTR_ERR(g), -ENOMEM);
	EXPECT_EQ(linked(0), 1u);
	EXPECT_EQ(linked(1), 1u);

	g = sched_create_group();
	ASSERT_FALSE(IS_ERR(g));
	EXPECT_EQ(linked(0), 2u);
	EXPECT_EQ(linked(1), 2u);
	EXPECT_EQ(g->cfs_rq[1]->runqueue, cpu_rq(1));
	EXPECT_EQ(g->cfs_rq[1]->group, g);
	sched_destroy_group(g);
	EXPECT_EQ(linked(0), 1u);
	EXPECT_EQ(linked(1), 1u);
}

// ---- wake-ups -------------------------------------------------------------------------

TEST_F(Sched, WakeUpMatchesTheStateMask)
{
	fake_task p(0);
	p.t.state = TASK_UNINTERRUPTIBLE;
	EXPECT_EQ(try_to_wake_up(&p.t, TASK_INTERRUPTIBLE, 0), 0);
	EXPECT_EQ(p.t.state, TASK_UNINTERRUPTIBLE);
	EXPECT_EQ(cpu_rq(0)->nr_running, 0u);

	EXPECT_EQ(wake_up_process(&p.t), 1);
	EXPECT_EQ(p.t.state, TASK_RUNNING);
	EXPECT_EQ(p.t.se.queued, 1u);
	EXPECT_EQ(cpu_rq(0)->nr_running, 1u);
	EXPECT_TRUE(idle0.need_resched()); // any wake-up preempts the idle task

	// Already runnable: a racing sleep is cancelled, nothing queued twice.
	p.t.state = TASK_INTERRUPTIBLE;
	EXPECT_EQ(wake_up_process(&p.t), 0);
	EXPECT_EQ(p.t.state, TASK_RUNNING);
	EXPECT_EQ(cpu_rq(0)->nr_running, 1u);
	EXPECT_EQ(fakes::spin_depth, 0);
}

TEST_F(Sched, UninterruptibleSleepsAreCountedUntilTheWakeUp)
{
	struct rq *rq = cpu_rq(0);
	fake_task p(0);
	wake_up_process(&p.t);
	spin_lock(&rq->lock);
	p.t.state = TASK_UNINTERRUPTIBLE;
	deactivate_task(rq, &p.t, 1);
	spin_unlock(&rq->lock);
	EXPECT_EQ(rq->nr_uninterruptible, 1u);
	wake_up_process(&p.t);
	EXPECT_EQ(rq->nr_uninterruptible, 0u);
}

TEST_F(Sched, RemoteRescheduleSendsAnInterruptUnlessTheIdleTaskPolls)
{
	struct rq *rq1 = cpu_rq(1);
	spin_lock(&rq1->lock);
	resched_task(&idle1.t);
	EXPECT_TRUE(idle1.need_resched());
	EXPECT_EQ(ipis, 1);
	resched_task(&idle1.t); // already flagged: nothing more
	EXPECT_EQ(ipis, 1);
	spin_unlock(&rq1->lock);

	idle1.ti.flags = 0;
	idle1.ti.status |= 0x0002; // TS_POLLING
	wake_up_idle_cpu(1);
	EXPECT_TRUE(idle1.need_resched());
	EXPECT_EQ(ipis, 1);

	// A busy runqueue lock makes resched_cpu give up.
	idle1.ti.flags = 0;
	spin_lock(&rq1->lock);
	resched_cpu(1);
	spin_unlock(&rq1->lock);
	EXPECT_FALSE(idle1.need_resched());
}

// A woken task far behind the fair task running on its CPU preempts it: from
// another CPU the flag needs the interrupt, on the CPU itself the flag alone.
TEST_F(Sched, AWakeUpPreemptingAFairTaskInterruptsOnlyAnotherCpu)
{
	struct rq *rq1 = cpu_rq(1);
	fake_task running(1), woken(1);
	woken.t.cpus_allowed = cpumask_of_cpu(1);
	spin_lock(&rq1->lock);
	activate_task(rq1, &running.t, 1);
	ASSERT_EQ(fair_sched_class.pick_next_task(rq1), &running.t);
	rq1->curr = &running.t;
	spin_unlock(&rq1->lock);

	for (int waker_cpu : {0, 1}) {
		fakes::set_current(waker_cpu ? &running.t : &idle0.t, waker_cpu);
		running.ti.flags = 0;
		woken.t.state = TASK_INTERRUPTIBLE;
		woken.t.se.virtual_runtime = woken.t.se.queue->min_virtual_runtime - 2ULL * sysctl_sched_latency;
		EXPECT_EQ(wake_up_process(&woken.t), 1);
		EXPECT_EQ(task_cpu(&woken.t), 1u);
		EXPECT_TRUE(running.need_resched()) << "waker on CPU " << waker_cpu;
		EXPECT_EQ(ipis, 1) << "waker on CPU " << waker_cpu;
		spin_lock(&rq1->lock);
		woken.t.state = TASK_INTERRUPTIBLE;
		deactivate_task(rq1, &woken.t, 1);
		spin_unlock(&rq1->lock);
	}
}

// A wake-up on the CPU of the fair task running there preempts it for a
// real-time task wherever its virtual time stands, and for a fair one only
// when it trails by more than the granularity and is not a batch task.
TEST_F(Sched, AWakeUpPreemptsAFairTaskForRealTimeOrATrailingNonBatchTask)
{
	struct rq *rq1 = cpu_rq(1);
	fake_task running(1);
	spin_lock(&rq1->lock);
	activate_task(rq1, &running.t, 1);
	ASSERT_EQ(fair_sched_class.pick_next_task(rq1), &running.t);
	rq1->curr = &running.t;
	spin_unlock(&rq1->lock);
	fakes::set_current(&running.t, 1);

	struct {
		const char *what;
		int policy;
		s64 behind; // the woken task's virtual time before the running one's
		bool preempts;
	} cases[] = {
		{"fair, far behind", SCHED_NORMAL, 2LL * sysctl_sched_wakeup_granularity, true},
		{"fair, within the granularity", SCHED_NORMAL, sysctl_sched_wakeup_granularity / 2, false},
		{"batch, far behind", SCHED_BATCH, 2LL * sysctl_sched_wakeup_granularity, false},
		{"real-time, far ahead", SCHED_FIFO, -4LL * sysctl_sched_wakeup_granularity, true},
	};
	for (auto &c : cases) {
		fake_task woken(1);
		woken.t.cpus_allowed = cpumask_of_cpu(1);
		if (c.policy == SCHED_FIFO)
			woken.make_rt(SCHED_FIFO, 1);
		else
			woken.t.policy = c.policy;
		running.ti.flags = 0;
		woken.t.state = TASK_INTERRUPTIBLE;
		// Close to the running task, so that the sleeper's credit leaves
		// the value as it is.
		running.t.se.virtual_runtime = running.t.se.queue->min_virtual_runtime;
		woken.t.se.virtual_runtime = running.t.se.virtual_runtime - c.behind;
		EXPECT_EQ(wake_up_process(&woken.t), 1) << c.what;
		EXPECT_EQ(running.need_resched(), c.preempts) << c.what;
		EXPECT_EQ(ipis, 0) << c.what;
		spin_lock(&rq1->lock);
		woken.t.state = TASK_INTERRUPTIBLE;
		deactivate_task(rq1, &woken.t, 1);
		spin_unlock(&rq1->lock);
	}
}

TEST_F(Sched, NewTaskOfAnUnqueuedParentIsActivatedNormally)
{
	fakes::set_current(&idle0.t, 0); // the parent is not queued
	fake_task child(0);
	sched_fork(&child.t, 0);
	wake_up_new_task(&child.t, 0);
	EXPECT_EQ(child.t.se.queued, 1u);
	EXPECT_EQ(cpu_rq(0)->nr_running, 1u);
	EXPECT_EQ(child.t.se.queue->nr_running, 1u);
	EXPECT_EQ(cpu_rq(0)->cfs.nr_running, 1u); // its group's entity
}

// The parent was moved to another CPU while it forked: its child waits on
// the CPU fork gave it, where its group has nothing queued yet. The group's
// entity must join that CPU's root queue with the child, or the child is
// never picked there (and its first sleep would take the group's entity off
// a root queue it never joined).
TEST_F(Sched, ANewTaskOnAnotherCpuBringsItsGroupOntoThatCpu)
{
	struct task_group *g = sched_create_group();
	ASSERT_FALSE(IS_ERR(g));
	fake_task parent(0), child(1);
	join(parent, g);
	join(child, g);
	struct rq *rq0 = cpu_rq(0), *rq1 = cpu_rq(1);
	spin_lock(&rq0->lock);
	activate_task(rq0, &parent.t, 1);
	ASSERT_EQ(fair_sched_class.pick_next_task(rq0), &parent.t);
	rq0->curr = &parent.t;
	spin_unlock(&rq0->lock);
	fakes::set_current(&parent.t, 0);
	wake_up_new_task(&child.t, 0);
	EXPECT_EQ(g->se[1]->queued, 1u);
	EXPECT_EQ(rq1->cfs.nr_running, 1u);
	spin_lock(&rq1->lock);
	ASSERT_EQ(fair_sched_class.pick_next_task(rq1), &child.t);
	fair_sched_class.put_prev_task(rq1, &child.t);
	deactivate_task(rq1, &child.t, 1);
	EXPECT_EQ(rq1->cfs.nr_running, 0u);
	EXPECT_EQ(rq1->cfs.load.weight, 0u);
	spin_unlock(&rq1->lock);

	spin_lock(&rq0->lock);
	fair_sched_class.put_prev_task(rq0, &parent.t);
	deactivate_task(rq0, &parent.t, 1);
	rq0->curr = &idle0.t;
	spin_unlock(&rq0->lock);
	fakes::set_current(&idle0.t, 0);
	parent.t.fsched_node = child.t.fsched_node = &fairsched_init_node;
	sched_destroy_group(g);
}

// ---- completions and timed sleeps ----------------------------------------------------

TEST_F(Sched, CompletionSignalsAreConsumedOneByOne)
{
	struct completion c;
	init_completion(&c);
	complete(&c);
	complete(&c);
	EXPECT_EQ(wait_for_completion_timeout(&c, 10), 10ul);
	EXPECT_EQ(c.done, 1u);
	EXPECT_EQ(wait_for_completion_interruptible(&c), 0);
	EXPECT_EQ(c.done, 0u);
	complete_all(&c);
	EXPECT_EQ(c.done, 0x7fffffffu);
}

// A completion's signal wakes one waiter fully; a waiter already runnable
// does not use it up. The caller's interrupt state comes back.
TEST_F(Sched, ACompletionWakesOneWaiterPerSignal)
{
	struct completion c;
	init_completion(&c);
	fake_task a(0), b(0);
	DECLARE_WAITQUEUE(wa, &a.t);
	DECLARE_WAITQUEUE(wb, &b.t);
	wa.flags = wb.flags = WQ_FLAG_EXCLUSIVE;
	__add_wait_queue_tail(&c.wait, &wa);
	__add_wait_queue_tail(&c.wait, &wb);
	a.t.state = TASK_UNINTERRUPTIBLE;
	b.t.state = TASK_UNINTERRUPTIBLE;
	ASSERT_FALSE(irqs_disabled());
	complete(&c);
	EXPECT_FALSE(irqs_disabled());
	EXPECT_EQ(fakes::spin_depth, 0);
	EXPECT_EQ(a.t.state, TASK_RUNNING);
	EXPECT_EQ(a.t.se.queued, 1u);
	EXPECT_EQ(b.t.state, TASK_UNINTERRUPTIBLE);
	EXPECT_EQ(cpu_rq(0)->nr_running, 1u);
	EXPECT_TRUE(idle0.need_resched());
	EXPECT_NE(a.t.ve_task_info.wakeup_cycles, 0u);

	// The first waiter, still on the queue, is runnable already: the
	// signal goes to the next one.
	local_irq_disable();
	complete(&c);
	EXPECT_TRUE(irqs_disabled());
	local_irq_enable();
	EXPECT_EQ(b.t.state, TASK_RUNNING);
	EXPECT_EQ(cpu_rq(0)->nr_running, 2u);
	EXPECT_EQ(fakes::spin_depth, 0);
	EXPECT_EQ(c.done, 2u);
}

TEST_F(Sched, NegativeTimeoutReportsAndDoesNotSleep)
{
	current->state = TASK_INTERRUPTIBLE;
	EXPECT_EQ(schedule_timeout(-1), 0);
	EXPECT_EQ(current->state, TASK_RUNNING);
	EXPECT_NE(printk_log().find("<3>schedule_timeout: wrong timeout value ffffffff\n"), std::string::npos);
}
