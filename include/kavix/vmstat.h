// The memory counters' readers: the events summed over the online CPUs, and
// the /proc reports "buddyinfo", "pagetypeinfo", "zoneinfo" and "vmstat".
#pragma once

#include <kavix/compiler.h>

struct file_operations;

KAPI void all_vm_events(unsigned long *ret);
KAPI const struct file_operations fragmentation_file_operations;
KAPI const struct file_operations pagetypeinfo_file_ops;
KAPI const struct file_operations proc_zoneinfo_file_operations;
KAPI const struct file_operations proc_vmstat_file_operations;
