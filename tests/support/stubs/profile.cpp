// Profiling for units tested without it: nothing is profiled, no profiler
// listens, and /proc/irq has no mask file.
#include "hosted.h"
#include <kavix/profile.h>

int prof_on;
void profile_tick(int type) {}
void profile_hits(int type, void *ip, unsigned int nr_hits) {}
void profile_munmap(unsigned long addr) {}
void create_prof_cpu_mask(struct proc_dir_entry *root_irq_dir) {}
