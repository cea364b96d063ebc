// Per-CPU counters. A processor's delta is touched only by that processor
// (kernel code is not preempted), the shared count only under the counter's
// lock; a dead processor's delta is folded into the count by the hot-unplug
// callback.
#include <kavix/percpu_counter.h>
#include <kavix/percpu.h>
#include <kavix/mutex.h>
#include <kavix/notifier.h>
#include <kavix/init.h>
#include <kavix/smp.h>
#include <kavix/errno.h>
#include <kavix/gfp.h>

// Keeps a 64-bit count cheap to update by collecting small changes in a per-processor delta and
// folding them into fbc->count in batches. Init puts a counter on this list so that the hot-unplug
// callback can reach it, and destroy takes it off; percpu_counters_lock guards the list. Reading
// count alone gives an approximation, while __percpu_counter_sum adds the deltas.
static LIST_HEAD(percpu_counters);
static DEFINE_MUTEX(percpu_counters_lock);

KAPI void percpu_counter_set(struct percpu_counter *fbc, s64 amount)
{
	SpinGuard g(&fbc->lock);
	int cpu;
	for_each_possible_cpu(cpu)
		*percpu_ptr(fbc->counters, cpu) = 0;
	fbc->count = amount;
}

KAPI void __percpu_counter_add(struct percpu_counter *fbc, s64 amount, s32 batch)
{
	s32 *pcount = percpu_ptr(fbc->counters, smp_processor_id());
	s64 count = *pcount + amount;
	// With batch 32 and a delta of 30, adding 1 stays local as 31, while adding 5 moves 35 into
	// the shared count. Below the batch the value fits an s32, so the cast loses nothing.
	if (count >= batch || count <= -batch) {
		SpinGuard g(&fbc->lock);
		fbc->count += count;
		*pcount = 0;
	} else {
		*pcount = (s32)count;
	}
}

KAPI s64 __percpu_counter_sum(struct percpu_counter *fbc)
{
	SpinGuard g(&fbc->lock);
	s64 ret = fbc->count;
	int cpu;
	// Offline processors are left out because the callback folds a dead one's delta into count.
	for_each_online_cpu(cpu)
		ret += *percpu_ptr(fbc->counters, cpu);
	return ret;
}

KAPI int percpu_counter_init(struct percpu_counter *fbc, s64 amount)
{
	spin_lock_init(&fbc->lock);
	fbc->count = amount;
	fbc->counters = alloc_percpu(s32);
	if (!fbc->counters)
		return -ENOMEM;
	MutexGuard g(&percpu_counters_lock);
	list_add(&fbc->list, &percpu_counters);
	return 0;
}

KAPI int percpu_counter_init_irq(struct percpu_counter *fbc, s64 amount) { return percpu_counter_init(fbc, amount); }

KAPI void percpu_counter_destroy(struct percpu_counter *fbc)
{
	// Null after a failed init, which never listed the counter, or after an earlier destroy.
	if (!fbc->counters)
		return;
	free_percpu(fbc->counters);
	{
		MutexGuard g(&percpu_counters_lock);
		list_del(&fbc->list);
	}
	fbc->counters = nullptr;
}

KAPI int percpu_counter_hotcpu_callback(struct notifier_block *nb, unsigned long action, void *hcpu)
{
	if (action != CPU_DEAD)
		return NOTIFY_OK;
	int cpu = (int)(long)hcpu;
	MutexGuard g(&percpu_counters_lock);
	for (percpu_counter *fbc : list_range<percpu_counter, &percpu_counter::list>(&percpu_counters)) {
		SpinIrqSaveGuard lg(&fbc->lock);
		s32 *pcount = percpu_ptr(fbc->counters, cpu);
		fbc->count += *pcount;
		*pcount = 0;
	}
	return NOTIFY_OK;
}

KAPI int __init percpu_counter_startup(void)
{
	static struct notifier_block percpu_counter_nb = {percpu_counter_hotcpu_callback, nullptr, 0};
	return register_cpu_notifier(&percpu_counter_nb);
}
device_initcall(percpu_counter_startup);
