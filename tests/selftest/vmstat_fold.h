// For self-tests that compare exact page counts: the zone counters' per-CPU
// deltas folded into the totals, every online CPU's through the events
// threads once they run, else (early at start-up) this CPU's.
#pragma once

#include <kavix/mmzone.h>
#include <kavix/workqueue.h>
#include <kavix/smp.h>

static void kt_fold_this_cpu(struct work_struct *) { refresh_cpu_vm_stats(smp_processor_id()); }

static inline void kt_fold_vm_stats(void)
{
	if (keventd_up())
		schedule_on_each_cpu(kt_fold_this_cpu);
	else
		refresh_cpu_vm_stats(smp_processor_id());
}
