// Per-CPU counters (batch folding, exact sums over online processors, the
// hot-unplug fold) and floating proportions (lazy halving per missed half
// period, shift changes), with processors simulated through the current
// thread's CPU number.
#include <gtest/gtest.h>
#include <cstdlib>
#include "../kernel/lock_fakes.h"
#include "hosted.h"
#include <kavix/percpu_counter.h>
#include <kavix/proportions.h>
#include <kavix/percpu.h>
#include <kavix/notifier.h>
#include <asm/thread_info.h>

extern "C" {
cpumask_t cpu_possible_map = {{0xf}};
cpumask_t cpu_online_map = {{0xf}};
int nr_cpu_ids = 4;
void *__percpu_alloc_mask(size_t size, gfp_t, cpumask_t *)
{
	auto *pd = (percpu_data *)calloc(1, sizeof(void *) * NR_CPUS);
	for (int i = 0; i < NR_CPUS; i++)
		pd->ptrs[i] = calloc(1, size);
	return __percpu_disguise(pd);
}
void percpu_free(void *p)
{
	auto *pd = __percpu_disguise(p);
	for (int i = 0; i < NR_CPUS; i++)
		free(pd->ptrs[i]);
	free(pd);
}
void __mutex_init(struct mutex *, const char *) {}
void mutex_lock(struct mutex *) { fakes::spin_depth++; }
void mutex_unlock(struct mutex *) { fakes::spin_depth--; }
int synchronize_calls;
void synchronize_rcu(void) { synchronize_calls++; }
}

namespace {

void on_cpu(int cpu) { fakes::caller.cpu = cpu; }

TEST(PercpuCounter, FoldsAtTheBatchAndSumsOnlineProcessors)
{
	percpu_counter c;
	ASSERT_EQ(percpu_counter_init(&c, 10), 0);
	on_cpu(1);
	for (int i = 0; i < 63; i++)
		percpu_counter_inc(&c);
	EXPECT_EQ(percpu_counter_read(&c), 10) << "63 stay in the processor's delta";
	percpu_counter_inc(&c);
	EXPECT_EQ(percpu_counter_read(&c), 74) << "the 64th folds";
	on_cpu(2);
	percpu_counter_add(&c, -5);
	__percpu_counter_add(&c, -100, 64);
	EXPECT_EQ(percpu_counter_read(&c), 74 - 105) << "a negative batch folds too";
	percpu_counter_add(&c, 3);
	EXPECT_EQ(__percpu_counter_sum(&c), 74 - 105 + 3);
	EXPECT_EQ(percpu_counter_read_positive(&c), 1);

	// Processor 3 goes offline with a delta: the sum leaves it out until
	// the hot-unplug callback folds it.
	on_cpu(3);
	percpu_counter_add(&c, 7);
	cpu_clear(3, cpu_online_map);
	EXPECT_EQ(__percpu_counter_sum(&c), -28);
	percpu_counter_hotcpu_callback(nullptr, CPU_DEAD, (void *)3);
	EXPECT_EQ(percpu_counter_read(&c), -31 + 7);
	EXPECT_EQ(__percpu_counter_sum(&c), -21);
	cpu_set(3, cpu_online_map);

	percpu_counter_set(&c, 1000);
	EXPECT_EQ(__percpu_counter_sum(&c), 1000);
	percpu_counter_destroy(&c);
	percpu_counter_destroy(&c); // a second destroy does nothing
	EXPECT_EQ(fakes::spin_depth, 0);
	on_cpu(0);
}

TEST(Proportions, ShiftIsLimitedAndAChangeRescalesTheEvents)
{
	prop_descriptor pd;
	ASSERT_EQ(prop_descriptor_init(&pd, 30), 0);
	EXPECT_EQ(pd.pg[0].shift, PROP_MAX_SHIFT);
	prop_change_shift(&pd, 10);
	prop_local_single src;
	prop_local_init_single(&src);
	for (int i = 0; i < 300; i++)
		__prop_inc_single(&pd, &src);
	s64 before = percpu_counter_sum(&pd.pg[pd.index].events);
	int old_index = pd.index;
	synchronize_calls = 0;
	prop_change_shift(&pd, 11);
	EXPECT_NE(pd.index, old_index);
	EXPECT_EQ(percpu_counter_sum(&pd.pg[pd.index].events), 2 * before);
	EXPECT_EQ(synchronize_calls, 1) << "old readers are waited for";
	prop_change_shift(&pd, 11);
	EXPECT_EQ(synchronize_calls, 1) << "no change, no wait";
}

// The domain's events are themselves a per-CPU counter read approximately
// (batch 64), so the figures below use multiples of 64.
TEST(Proportions, IdleSourcesDecayByHalvesPerHalfPeriod)
{
	prop_descriptor pd;
	ASSERT_EQ(prop_descriptor_init(&pd, 8), 0); // half period: 128 events
	prop_local_single a, b, c;
	prop_local_init_single(&a);
	prop_local_init_single(&b);
	prop_local_init_single(&c);
	auto inc = [&](prop_local_single *s, int n) {
		for (int i = 0; i < n; i++)
			__prop_inc_single(&pd, s);
	};
	long num, den;
	inc(&a, 128);
	prop_fraction_single(&pd, &a, &num, &den);
	EXPECT_EQ(num, 64) << "a's own events closed one half period";
	EXPECT_EQ(den, 128) << "half a period plus the events of this half";
	inc(&b, 64);
	prop_fraction_single(&pd, &a, &num, &den);
	EXPECT_EQ(num, 64);
	EXPECT_EQ(den, 192);
	inc(&b, 192);
	prop_fraction_single(&pd, &a, &num, &den);
	EXPECT_EQ(num, 16) << "idle for two more half periods: divided by 4";

	inc(&c, 128);
	inc(&b, 128 * 33);
	prop_fraction_single(&pd, &c, &num, &den);
	EXPECT_EQ(num, 0) << "32 half periods and more: nothing left";

	// The per-CPU form folds its own count with a batch of
	// 8 * (1 + log2(4 ids)) = 24.
	prop_descriptor pd2;
	ASSERT_EQ(prop_descriptor_init(&pd2, 8), 0);
	prop_local_percpu p;
	ASSERT_EQ(prop_local_init_percpu(&p), 0);
	prop_local_single d;
	prop_local_init_single(&d);
	for (int i = 0; i < 96; i++)
		__prop_inc_percpu(&pd2, &p);
	for (int i = 0; i < 160; i++)
		__prop_inc_single(&pd2, &d);
	prop_fraction_percpu(&pd2, &p, &num, &den);
	EXPECT_EQ(num, 24) << "96 events halved twice";
	prop_local_destroy_percpu(&p);
	EXPECT_EQ(fakes::spin_depth, 0);
}

} // namespace
