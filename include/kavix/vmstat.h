// The memory counters' readers: the events summed over CPUs, and
// the /proc reports "buddyinfo", "pagetypeinfo", "zoneinfo" and "vmstat".
#pragma once

#include <kavix/compiler.h>

struct file_operations;

#include <kavix/cpumask.h>
#include <kavix/mmzone.h>

// The active, inactive and free pages of one node's zones and of all nodes
// (a counter that reads negative for a moment counts as 0).
KAPI void __get_zone_counts(unsigned long *active, unsigned long *inactive, unsigned long *free,
			    struct pglist_data *pgdat);
KAPI void get_zone_counts(unsigned long *active, unsigned long *inactive, unsigned long *free);

// Event counters summed over the CPUs of a mask, over the online ones, one
// event over the online ones; a dead CPU's counters moved to this CPU's.
KAPI void sum_vm_events(unsigned long *ret, const cpumask_t *cpumask);
KAPI void all_vm_events(unsigned long *ret);
KAPI unsigned long vm_events(enum vm_event_item item);
KAPI void vm_events_fold_cpu(int cpu);
KAPI const struct file_operations fragmentation_file_operations;
KAPI const struct file_operations pagetypeinfo_file_ops;
KAPI const struct file_operations proc_zoneinfo_file_operations;
KAPI const struct file_operations proc_vmstat_file_operations;
