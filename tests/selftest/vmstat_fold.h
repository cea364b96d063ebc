// For self-tests that compare exact page counts: the zone counters' per-CPU
// deltas folded into the totals. Other CPUs' go through the events threads
// (early at start-up only this CPU runs); one CPU folds its own at once,
// which needs no memory, as a test at the edge of memory may have none.
#pragma once

#include <kavix/mmzone.h>
#include <kavix/workqueue.h>
#include <kavix/smp.h>

static void kt_fold_this_cpu(struct work_struct *) { refresh_cpu_vm_stats(smp_processor_id()); }

static inline void kt_fold_vm_stats(void)
{
	if (keventd_up() && num_online_cpus() > 1)
		schedule_on_each_cpu(kt_fold_this_cpu);
	else
		refresh_cpu_vm_stats(smp_processor_id());
}
